#ifndef TESSEL_JS_SYNC_SESSION_HPP
#define TESSEL_JS_SYNC_SESSION_HPP

#include <js_sync.hpp>
#include <js_sync_errors.hpp>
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

// What the members of the script class Session (declared in js_sync.hpp,
// defined in js_sync_session.cpp) and the asynchronous open share: the
// script callbacks that sync threads hold, and the marks of registrations.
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

} // namespace tessel::js

#endif // TESSEL_JS_SYNC_SESSION_HPP
