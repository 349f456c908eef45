/*
 * Lets a script watch and steer one sync session. The script object owns only a weak pointer, so a
 * member that needs the session locks it first; when the session is gone, getters give a fixed
 * answer or leave the result unset, and the methods do nothing beyond checking arguments.
 * Registrations turn a script function into a held callback inside a dispatcher, hand that to the
 * session, and then mark the function with the session and, where there is one, a token. The
 * removal methods work from those marks alone, so they find the registration without the object it
 * was made on.
 */
#include <js_sync_session.hpp>

// The members of the script class Session, with its waits and notifications.
// Results that sync threads produce reach the script through dispatchers
// made on the script thread.
namespace tessel::js {

template <typename T>
SessionClass<T>::SessionClass()
{
    this->name = "Session";
    // The second slot of a pair is the setter; null there means the property has a getter and no
    // setter.
    this->properties = {
        {"config", {wrap<&SessionClass<T>::get_config>, nullptr}},
        {"user", {wrap<&SessionClass<T>::get_user>, nullptr}},
        {"url", {wrap<&SessionClass<T>::get_url>, nullptr}},
        {"state", {wrap<&SessionClass<T>::get_state>, nullptr}},
        {"connectionState", {wrap<&SessionClass<T>::get_connection_state>, nullptr}},
    };
    // Both wait methods are one template, instantiated per direction, so a change to the waiting
    // logic reaches the two script names together.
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

// Puts a weak pointer on the heap as the wrapper's internal data, so a script object that lives on
// does not keep the session alive. A null session is accepted and gives an empty weak pointer,
// which `lock` later reports exactly like a session that has ended.
template <typename T>
typename T::ObjectType SessionClass<T>::create_instance(ContextType ctx, const std::shared_ptr<SyncSession>& session)
{
    return T::template ObjectWrap<SessionClass<T>>::create_instance(
        ctx, new std::weak_ptr<SyncSession>(session ? session->weak_from_this() : std::weak_ptr<SyncSession>()));
}

// Gives a strong pointer for the length of one member call, or null once the session is gone.
// Callers must test it, and must keep it in a local while they use the session.
template <typename T>
std::shared_ptr<SyncSession> SessionClass<T>::lock(ContextType ctx, ObjectType object)
{
    return T::template ObjectWrap<SessionClass<T>>::get_internal(ctx, object)->lock();
}

// Builds a fresh object on each read, so changes a script makes to it do not reach the session.
// The result stays unset when the session is gone.
template <typename T>
void SessionClass<T>::get_config(ContextType ctx, ObjectType object, Return& result)
{
    using Value = js::Value<T>;
    using ErrorDispatcher = util::EventLoopDispatcher<void(std::shared_ptr<SyncSession>, SyncError)>;
    auto session = lock(ctx, object);
    if (!session)
        return;
    // Bound by reference: `session` has to stay locked for as long as `config` is read.
    const SyncConfig& config = session->config();
    auto config_object = Object<T>::create_empty(ctx);
    Object<T>::set_property(ctx, config_object, "user", UserClass<T>::create_instance(ctx, config.user));
    Object<T>::set_property(ctx, config_object, "url", Value::from_string(ctx, config.tessel_url()));
    // Only the handler a script configured is a script function to give back.
    if (auto dispatcher = config.error_handler.template target<ErrorDispatcher>()) {
        // Two layers are peeled off here. The stored handler must be a dispatcher, and the
        // dispatcher must wrap the script functor; `target` gives null at either layer if another
        // kind of handler is stored, and "error" is then left off.
        if (auto functor = dispatcher->function().template target<SyncSessionErrorHandlerFunctor<T>>())
            Object<T>::set_property(ctx, config_object, "error", functor->callback());
    }
    // With no custom headers the property is absent rather than an empty object.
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
    // A session may have no server URL yet; the result is then left unset.
    if (auto url = session->server_url())
        result.set(*url);
}

// Folds the session's states into three words. Only Inactive reads "inactive", so a session that
// is Dying still reads "active", and "invalid" is kept for a session that no longer exists.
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
    // A session that is gone reads as entry 0, "disconnected", so a script gets one of the three
    // known words in either case.
    result.set(session ? sync_session_detail::connection_state_name(session->connection_state())
                       : sync_session_detail::connection_state_names[0]);
}

template <typename T>
void SessionClass<T>::simulate_error(ContextType ctx, ObjectType object, Args& args, Return&)
{
    using Value = js::Value<T>;
    args.validate_count(2);
    // The lock comes before the arguments are converted, so on a session that is gone wrongly
    // typed arguments raise no error; only their count is checked.
    auto session = lock(ctx, object);
    if (!session)
        return;
    // The code is cut, not refused: 7.9 becomes 7, NaN becomes 0 and 1e12 becomes 2147483647.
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
    // An explicit undefined counts as left out, so the prefix the session already has is kept.
    if (args.count == 4 && !Value::is_undefined(ctx, args[3]))
        session->set_url_prefix(Value::validated_to_string(ctx, args[3], "urlPrefix"));
    // The token goes in last, after the label and prefix, so both are set on the session by the
    // time `update_access_token` runs.
    std::string token = Value::validated_to_string(ctx, args[0], "accessToken");
    std::string url = Value::validated_to_string(ctx, args[1], "tesselUrl");
    session->update_access_token(std::move(token), std::move(url));
}

template <typename T>
void SessionClass<T>::override_server(ContextType ctx, ObjectType object, Args& args, Return&)
{
    using Value = js::Value<T>;
    args.validate_count(2);
    // Address and port are checked before the lock, unlike in `simulate_error`: bad arguments
    // throw even if the session is gone.
    std::string address = Value::validated_to_string(ctx, args[0], "address");
    double port = sync_session_detail::script_number<T>(ctx, args[1], "port");
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    // The range is tested first because converting a double outside the int32 range is undefined.
    // 80.5 passes the range but differs from its cut value 80, so it is refused; 443 equals its
    // cut value and passes.
    if (!(port >= 1 && port <= 65535) || port != double(std::int32_t(port))) {
        // A stream prints 80.5 as "80.5", where `std::to_string` would give "80.500000".
        std::ostringstream text;
        text << port;
        throw std::invalid_argument("Invalid port number. Expected an integer in the range 1-65,535, got '" +
                                    text.str() + "'");
    }
    if (auto session = lock(ctx, object))
        session->override_server(std::move(address), std::uint16_t(port));
}

// The direction is a template argument because the method table needs a distinct function for each
// script name. The callback runs once the session reports completion, with undefined on success or
// an object holding "message" and "errorCode".
template <typename T>
template <typename SessionClass<T>::Direction direction>
void SessionClass<T>::wait_for_completion(ContextType ctx, ObjectType object, Args& args, Return&)
{
    args.validate_count(1);
    auto session = lock(ctx, object);
    if (!session)
        return;
    auto callback = Value<T>::validated_to_function(ctx, args[0]);
    // Built once for both branches and moved into whichever runs. Making the dispatcher here ties
    // it to the script thread, on which the callback must run whatever thread completes the wait.
    std::function<void(std::error_code)> completion = util::EventLoopDispatcher<void(std::error_code)>(
        sync_session_detail::CompletionCallback<T>{hold_for_sync_threads(ctx, callback)});
    if (direction == Direction::download)
        session->wait_for_download_completion(std::move(completion));
    else
        session->wait_for_upload_completion(std::move(completion));
    // No token key is passed, so the function is marked with its session only; a wait has no token
    // to remove it by.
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
    // Strings, their allowed values and the callback are all checked before the registration, so a
    // call that throws for a bad argument has registered nothing.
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
    // The token is what `remove_progress_notification` reads back, under the same key; the two
    // strings must stay equal.
    sync_session_detail::mark_registration<T>(ctx, callback, session, "_registrationToken", token);
}

template <typename T>
void SessionClass<T>::remove_progress_notification(ContextType ctx, ObjectType, Args& args, Return&)
{
    // The helper finds the session through the function passed in and calls the lambda only if
    // that session is still alive.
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
    // The session reports the old state and then the new one, but `ConnectionCallback` swaps them:
    // the script function receives the new state first.
    auto token = session->register_connection_change_callback(
        util::EventLoopDispatcher<void(ConnectionState, ConnectionState)>(
            sync_session_detail::ConnectionCallback<T>{hold_for_sync_threads(ctx, callback)}));
    sync_session_detail::mark_registration<T>(ctx, callback, session, "_connectionNotificationToken", token);
}

template <typename T>
void SessionClass<T>::remove_connection_notification(ContextType ctx, ObjectType, Args& args, Return&)
{
    // The key differs from the one for progress, so a function registered for both kinds carries
    // both tokens and each removal picks its own.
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
        // Being connected needs both a live session and an open connection. Dying counts as live
        // here, so a session winding down still answers true while its connection is up.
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
    // The answer is false whether or not a session was revived; it carries no information about
    // success.
    result.set(false);
}

template <typename T>
void SessionClass<T>::pause(ContextType ctx, ObjectType object, Args& args, Return& result)
{
    args.validate_count(0);
    if (auto session = lock(ctx, object))
        session->log_out();
    // As in `resume`, false is returned in every case, also when the session is gone.
    result.set(false);
}

// The member templates are defined in a source file, so other sources can link to them only
// through this instantiation.
template struct SessionClass<jsc::Types>;

} // namespace tessel::js
