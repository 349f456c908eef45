#ifndef TESSEL_JS_SYNC_SESSION_HPP
#define TESSEL_JS_SYNC_SESSION_HPP

#include <js_sync.hpp>
#include <js_sync_errors.hpp>
#include <js_sync_user.hpp>
#include <js_tessel.hpp>

#include <sync/sync_config.hpp>
#include <sync/sync_session.hpp>
#include <tessel/sync/protocol.hpp>
#include <util/event_loop_dispatcher.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

// The members of the script class Session (declared in js_sync.hpp), with
// its waits and notifications. Results that sync threads produce reach the
// script through dispatchers made on the script thread.
namespace tessel::js {

namespace sync_session_detail {

// Indexed by the numeric connection state.
constexpr const char* connection_state_names[] = {"disconnected", "connecting", "connected"};

inline const char* connection_state_name(SyncSession::ConnectionState state)
{
    return connection_state_names[static_cast<int>(state)];
}

// A script number as a signed 32-bit integer: cut toward zero, held to the
// range, NaN giving 0.
inline std::int32_t truncate_to_int32(double number)
{
    if (std::isnan(number))
        return 0;
    if (number <= double(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (number >= double(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return std::int32_t(number);
}

// Whether the session tells the server URL it was bound with; until it does,
// Session.url reads undefined.
template <typename S, typename = void>
struct tells_server_url : std::false_type {};
template <typename S>
struct tells_server_url<S, std::void_t<decltype(std::declval<const S&>().server_url())>> : std::true_type {};

// A script number, NaN included (the binding's number check refuses NaN,
// which these members read as a number like any other).
template <typename T>
double script_number(typename T::ContextType ctx, typename T::ValueType value, const char* name = nullptr)
{
    if (!Value<T>::is_number(ctx, value))
        throw TypeErrorException(name, "number", Value<T>::to_string(ctx, value).str());
    return JSValueToNumber(ctx, value, nullptr);
}

// A registration token back from a script number: cut toward zero, negative
// and NaN giving 0.
inline std::uint64_t token_from_number(double number)
{
    if (!(number > 0))
        return 0;
    if (number >= 18446744073709551615.0) // rounds to 2^64
        return std::numeric_limits<std::uint64_t>::max();
    return std::uint64_t(number);
}

// Script callbacks that sync threads hold: each calls its function on the
// script thread with no `this`, ignoring the result; a script exception
// leaves the dispatcher's delivery.
template <typename T>
struct CompletionCallback {
    std::shared_ptr<HeldFunction> held;

    void operator()(std::error_code error) const
    {
        using Value = js::Value<T>;
        auto ctx = held->context();
        typename T::ValueType argument = Value::from_undefined(ctx);
        if (error) {
            auto object = Object<T>::create_empty(ctx);
            Object<T>::set_property(ctx, object, "message", Value::from_string(ctx, error.message()));
            Object<T>::set_property(ctx, object, "errorCode", Value::from_number(ctx, error.value()));
            argument = object;
        }
        Function<T>::call(ctx, held->function(), 1, &argument);
    }
};

template <typename T>
struct ProgressCallback {
    std::shared_ptr<HeldFunction> held;

    void operator()(std::uint64_t transferred, std::uint64_t transferable) const
    {
        auto ctx = held->context();
        typename T::ValueType arguments[] = {Value<T>::from_number(ctx, double(transferred)),
                                             Value<T>::from_number(ctx, double(transferable))};
        Function<T>::call(ctx, held->function(), 2, arguments);
    }
};

template <typename T>
struct ConnectionCallback {
    std::shared_ptr<HeldFunction> held;

    void operator()(SyncSession::ConnectionState old_state, SyncSession::ConnectionState new_state) const
    {
        auto ctx = held->context();
        typename T::ValueType arguments[] = {
            Value<T>::from_string(ctx, connection_state_name(new_state)),
            Value<T>::from_string(ctx, connection_state_name(old_state)),
        };
        Function<T>::call(ctx, held->function(), 2, arguments);
    }
};

// Marks `callback` with the session it was registered with (and, with a
// key, its token): read-only, so a second registration keeps the first
// marks; hidden from enumeration and never deleted, also not by removal.
template <typename T>
void mark_registration(typename T::ContextType ctx, typename T::ObjectType callback,
                       const std::shared_ptr<SyncSession>& session, const char* token_key = nullptr,
                       std::uint64_t token = 0)
{
    Object<T>::set_property(ctx, callback, "_syncSession", SessionClass<T>::create_instance(ctx, session),
                            fixed_property_attributes);
    if (token_key)
        Object<T>::set_property(ctx, callback, token_key, Value<T>::from_number(ctx, double(token)),
                                fixed_property_attributes);
}

// The removal of a registration through the marks on its function; `this`
// plays no part. Unregistered functions are let be.
template <typename T, typename Unregister>
void remove_registration(typename T::ContextType ctx, Arguments<T>& args, const char* token_key,
                         Unregister unregister)
{
    using Value = js::Value<T>;
    args.validate_count(1);
    auto callback = Value::validated_to_function(ctx, args[0], "callback");
    auto mark = Object<T>::get_property(ctx, callback, "_syncSession");
    if (Value::is_undefined(ctx, mark) || Value::is_null(ctx, mark))
        return;
    auto session_object = Value::validated_to_object(ctx, mark);
    auto token = Object<T>::get_property(ctx, callback, token_key);
    // A mark that is no Session object is refused here, never read as one.
    auto session = SessionClass<T>::lock(ctx, session_object);
    if (!session)
        return;
    unregister(*session, token_from_number(script_number<T>(ctx, token)));
}

} // namespace sync_session_detail

template <typename T>
SessionClass<T>::SessionClass()
{
    this->name = "Session";
    this->properties = {
        {"config", {wrap<&SessionClass<T>::get_config>, nullptr}},
        {"user", {wrap<&SessionClass<T>::get_user>, nullptr}},
        {"url", {wrap<&SessionClass<T>::get_url>, nullptr}},
        {"state", {wrap<&SessionClass<T>::get_state>, nullptr}},
        {"connectionState", {wrap<&SessionClass<T>::get_connection_state>, nullptr}},
    };
    this->methods = {
        {"_simulateError", wrap<&SessionClass<T>::simulate_error>},
        {"_refreshAccessToken", wrap<&SessionClass<T>::refresh_access_token>},
        {"_overrideServer", wrap<&SessionClass<T>::override_server>},
        {"_waitForDownloadCompletion", wrap<&SessionClass<T>::template wait_for_completion<Direction::download>>},
        {"_waitForUploadCompletion", wrap<&SessionClass<T>::template wait_for_completion<Direction::upload>>},
        {"addProgressNotification", wrap<&SessionClass<T>::add_progress_notification>},
        {"removeProgressNotification", wrap<&SessionClass<T>::remove_progress_notification>},
        {"addConnectionNotification", wrap<&SessionClass<T>::add_connection_notification>},
        {"removeConnectionNotification", wrap<&SessionClass<T>::remove_connection_notification>},
        {"isConnected", wrap<&SessionClass<T>::is_connected>},
        {"resume", wrap<&SessionClass<T>::resume>},
        {"pause", wrap<&SessionClass<T>::pause>},
    };
}

template <typename T>
typename T::ObjectType SessionClass<T>::create_instance(ContextType ctx, const std::shared_ptr<SyncSession>& session)
{
    return T::template ObjectWrap<SessionClass<T>>::create_instance(
        ctx, new std::weak_ptr<SyncSession>(session ? session->weak_from_this() : std::weak_ptr<SyncSession>()));
}

template <typename T>
std::shared_ptr<SyncSession> SessionClass<T>::lock(ContextType ctx, ObjectType object)
{
    return T::template ObjectWrap<SessionClass<T>>::get_internal(ctx, object)->lock();
}

template <typename T>
void SessionClass<T>::get_config(ContextType ctx, ObjectType object, Return& result)
{
    using Value = js::Value<T>;
    using ErrorDispatcher = util::EventLoopDispatcher<void(std::shared_ptr<SyncSession>, SyncError)>;
    auto session = lock(ctx, object);
    if (!session)
        return;
    const SyncConfig& config = session->config();
    auto config_object = Object<T>::create_empty(ctx);
    Object<T>::set_property(ctx, config_object, "user", UserClass<T>::create_instance(ctx, config.user));
    Object<T>::set_property(ctx, config_object, "url", Value::from_string(ctx, config.tessel_url()));
    // Only the handler a script configured is a script function to give back.
    if (auto dispatcher = config.error_handler.template target<ErrorDispatcher>()) {
        if (auto functor = dispatcher->function().template target<SyncSessionErrorHandlerFunctor<T>>())
            Object<T>::set_property(ctx, config_object, "error", functor->callback());
    }
    if (!config.custom_http_headers.empty()) {
        auto headers = Object<T>::create_empty(ctx);
        for (auto& [name, value] : config.custom_http_headers)
            Object<T>::set_property(ctx, headers, name, Value::from_string(ctx, value));
        Object<T>::set_property(ctx, config_object, "custom_http_headers", headers);
    }
    result.set(config_object);
}

template <typename T>
void SessionClass<T>::get_user(ContextType ctx, ObjectType object, Return& result)
{
    if (auto session = lock(ctx, object))
        result.set(UserClass<T>::create_instance(ctx, session->config().user));
}

template <typename T>
void SessionClass<T>::get_url(ContextType ctx, ObjectType object, Return& result)
{
    auto session = lock(ctx, object);
    if (!session)
        return;
    if constexpr (sync_session_detail::tells_server_url<SyncSession>::value) {
        if (auto url = session->server_url())
            result.set(*url);
    }
}

template <typename T>
void SessionClass<T>::get_state(ContextType ctx, ObjectType object, Return& result)
{
    auto session = lock(ctx, object);
    if (!session)
        result.set("invalid");
    else if (session->state() == SyncSession::PublicState::Inactive)
        result.set("inactive");
    else
        result.set("active");
}

template <typename T>
void SessionClass<T>::get_connection_state(ContextType ctx, ObjectType object, Return& result)
{
    auto session = lock(ctx, object);
    result.set(session ? sync_session_detail::connection_state_name(session->connection_state())
                       : sync_session_detail::connection_state_names[0]);
}

template <typename T>
void SessionClass<T>::simulate_error(ContextType ctx, ObjectType object, Args& args, Return&)
{
    using Value = js::Value<T>;
    args.validate_count(2);
    auto session = lock(ctx, object);
    if (!session)
        return;
    int code = sync_session_detail::truncate_to_int32(sync_session_detail::script_number<T>(ctx, args[0]));
    std::string message = Value::validated_to_string(ctx, args[1]);
    session->handle_error(SyncError(std::error_code(code, sync::protocol_error_category()), std::move(message), false));
}

template <typename T>
void SessionClass<T>::refresh_access_token(ContextType ctx, ObjectType object, Args& args, Return&)
{
    using Value = js::Value<T>;
    args.validate_between(3, 4);
    auto session = lock(ctx, object);
    if (!session)
        return;
    // Each takes effect at once: a later type error leaves these in place.
    session->set_multiplex_identifier(Value::validated_to_string(ctx, args[2], "syncLabel"));
    if (args.count == 4 && !Value::is_undefined(ctx, args[3]))
        session->set_url_prefix(Value::validated_to_string(ctx, args[3], "urlPrefix"));
    std::string token = Value::validated_to_string(ctx, args[0], "accessToken");
    std::string url = Value::validated_to_string(ctx, args[1], "tesselUrl");
    session->update_access_token(std::move(token), std::move(url));
}

template <typename T>
void SessionClass<T>::override_server(ContextType ctx, ObjectType object, Args& args, Return&)
{
    using Value = js::Value<T>;
    args.validate_count(2);
    std::string address = Value::validated_to_string(ctx, args[0], "address");
    double port = sync_session_detail::script_number<T>(ctx, args[1], "port");
    if (!(port >= 1 && port <= 65535) || port != double(std::int32_t(port))) {
        std::ostringstream text;
        text << port;
        throw std::invalid_argument("Invalid port number. Expected an integer in the range 1-65,535, got '" +
                                    text.str() + "'");
    }
    if (auto session = lock(ctx, object))
        session->override_server(std::move(address), std::uint16_t(port));
}

template <typename T>
template <typename SessionClass<T>::Direction direction>
void SessionClass<T>::wait_for_completion(ContextType ctx, ObjectType object, Args& args, Return&)
{
    args.validate_count(1);
    auto session = lock(ctx, object);
    if (!session)
        return;
    auto callback = Value<T>::validated_to_function(ctx, args[0]);
    std::function<void(std::error_code)> completion = util::EventLoopDispatcher<void(std::error_code)>(
        sync_session_detail::CompletionCallback<T>{hold_for_sync_threads(ctx, callback)});
    if (direction == Direction::download)
        session->wait_for_download_completion(std::move(completion));
    else
        session->wait_for_upload_completion(std::move(completion));
    sync_session_detail::mark_registration<T>(ctx, callback, session);
}

template <typename T>
void SessionClass<T>::add_progress_notification(ContextType ctx, ObjectType object, Args& args, Return&)
{
    using Value = js::Value<T>;
    using NotifierType = _impl::SyncProgressNotifier::NotifierType;
    args.validate_count(3);
    auto session = lock(ctx, object);
    if (!session)
        return;
    std::string direction = Value::validated_to_string(ctx, args[0], "direction");
    std::string mode = Value::validated_to_string(ctx, args[1], "mode");
    NotifierType type;
    if (direction == "download")
        type = NotifierType::download;
    else if (direction == "upload")
        type = NotifierType::upload;
    else
        throw std::invalid_argument("Invalid argument 'direction'. Only 'download' and 'upload' progress "
                                    "notification directions are supported");
    bool streaming;
    if (mode == "reportIndefinitely")
        streaming = true;
    else if (mode == "forCurrentlyOutstandingWork")
        streaming = false;
    else
        throw std::invalid_argument("Invalid argument 'mode'. Only 'reportIndefinitely' and "
                                    "'forCurrentlyOutstandingWork' progress notification modes are supported");
    auto callback = Value::validated_to_function(ctx, args[2], "callback");
    // A registration already complete may call the script inside this call,
    // before the marks are on its function.
    auto token = session->register_progress_notifier(
        util::EventLoopDispatcher<void(std::uint64_t, std::uint64_t)>(
            sync_session_detail::ProgressCallback<T>{hold_for_sync_threads(ctx, callback)}),
        type, streaming);
    sync_session_detail::mark_registration<T>(ctx, callback, session, "_registrationToken", token);
}

template <typename T>
void SessionClass<T>::remove_progress_notification(ContextType ctx, ObjectType, Args& args, Return&)
{
    sync_session_detail::remove_registration<T>(ctx, args, "_registrationToken",
                                                [](SyncSession& session, std::uint64_t token) {
                                                    session.unregister_progress_notifier(token);
                                                });
}

template <typename T>
void SessionClass<T>::add_connection_notification(ContextType ctx, ObjectType object, Args& args, Return&)
{
    using ConnectionState = SyncSession::ConnectionState;
    args.validate_count(1);
    auto session = lock(ctx, object);
    if (!session)
        return;
    auto callback = Value<T>::validated_to_function(ctx, args[0], "callback");
    auto token = session->register_connection_change_callback(
        util::EventLoopDispatcher<void(ConnectionState, ConnectionState)>(
            sync_session_detail::ConnectionCallback<T>{hold_for_sync_threads(ctx, callback)}));
    sync_session_detail::mark_registration<T>(ctx, callback, session, "_connectionNotificationToken", token);
}

template <typename T>
void SessionClass<T>::remove_connection_notification(ContextType ctx, ObjectType, Args& args, Return&)
{
    sync_session_detail::remove_registration<T>(ctx, args, "_connectionNotificationToken",
                                                [](SyncSession& session, std::uint64_t token) {
                                                    session.unregister_connection_change_callback(token);
                                                });
}

template <typename T>
void SessionClass<T>::is_connected(ContextType ctx, ObjectType object, Args& args, Return& result)
{
    args.validate_count(0);
    auto session = lock(ctx, object);
    bool connected = false;
    if (session) {
        auto state = session->state();
        connected = (state == SyncSession::PublicState::Active || state == SyncSession::PublicState::Dying) &&
                    session->connection_state() == SyncSession::ConnectionState::connected;
    }
    result.set(connected);
}

template <typename T>
void SessionClass<T>::resume(ContextType ctx, ObjectType object, Args& args, Return& result)
{
    args.validate_count(0);
    if (auto session = lock(ctx, object))
        session->revive_if_needed();
    result.set(false);
}

template <typename T>
void SessionClass<T>::pause(ContextType ctx, ObjectType object, Args& args, Return& result)
{
    args.validate_count(0);
    if (auto session = lock(ctx, object))
        session->log_out();
    result.set(false);
}

} // namespace tessel::js

#endif // TESSEL_JS_SYNC_SESSION_HPP
