/*
 * Gives scripts a subscription object with its state, error and name as properties without
 * setters, and methods to end it and manage listeners. Each call first finds the native
 * subscription behind the script object. Adding a listener registers a closure with the
 * subscription and files the returned token beside the callback in a list; the removal methods
 * only erase entries from that list, so ending a notification rests on destroying its token.
 */
#include <js_subscription.hpp>

namespace tessel::js {

template <typename T>
SubscriptionClass<T>::SubscriptionClass()
{
    this->name = "Subscription";
    this->properties = {
        {"state", {wrap<&SubscriptionClass<T>::get_state>, nullptr}},
        {"error", {wrap<&SubscriptionClass<T>::get_error>, nullptr}},
        {"name", {wrap<&SubscriptionClass<T>::get_name>, nullptr}},
    };
    this->methods = {
        {"unsubscribe", wrap<&SubscriptionClass<T>::unsubscribe>},
        {"addListener", wrap<&SubscriptionClass<T>::add_listener>},
        {"removeListener", wrap<&SubscriptionClass<T>::remove_listener>},
        {"removeAllListeners", wrap<&SubscriptionClass<T>::remove_all_listeners>},
    };
}

template <typename T>
void SubscriptionClass<T>::get_state(ContextType ctx, ObjectType object, Return& result)
{
    result.set(double(get(ctx, object).m_subscription.state()));
}

// An exception_ptr cannot be looked into directly, so the error is rethrown and caught to get at
// its message. With no error the result is left unset.
template <typename T>
void SubscriptionClass<T>::get_error(ContextType ctx, ObjectType object, Return& result)
{
    std::exception_ptr error = get(ctx, object).m_subscription.error();
    if (!error)
        return;
    try {
        std::rethrow_exception(error);
    }
    catch (const std::exception& e) {
        result.set(Exception<T>::message(e));
    }
}

template <typename T>
void SubscriptionClass<T>::get_name(ContextType ctx, ObjectType object, Return& result)
{
    auto& name = get(ctx, object).m_name;
    if (name)
        result.set(*name);
}

template <typename T>
void SubscriptionClass<T>::unsubscribe(ContextType ctx, ObjectType object, Args& args, Return&)
{
    args.validate_maximum(0);
    partial_sync::unsubscribe(get(ctx, object).m_subscription);
}

template <typename T>
void SubscriptionClass<T>::add_listener(ContextType ctx, ObjectType object, Args& args, Return&)
{
    args.validate_maximum(1);
    auto callback = Value<T>::validated_to_function(ctx, args[0]);
    Subscription<T>& subscription = get(ctx, object);
    // The closure keeps the script object from the collector for as long as
    // it is registered: a listener is reason enough to keep a subscription.
    // It may be dropped by whatever thread lets the notifier go.
    auto held_callback = hold_for_sync_threads(ctx, callback);
    auto held_object = hold_for_sync_threads(ctx, object);
    // A raw pointer is enough, since held_object keeps the script object, and with it the
    // subscription behind it, for as long as the closure lives.
    Subscription<T>* target = &subscription;
    auto token = subscription.m_subscription.add_notification_callback([held_callback, held_object, target] {
        // The context comes from the held object because the one passed to add_listener may be
        // gone by now. The state, too, is read at the time of the call.
        ContextType ctx = held_object->context();
        typename T::ValueType arguments[] = {held_object->function(),
                                             Value<T>::from_number(ctx, double(target->m_subscription.state()))};
        Function<T>::call(ctx, held_callback->function(), held_object->function(), 2, arguments);
    });
    subscription.m_listeners.push_back({Protected<typename T::FunctionType>(ctx, callback), std::move(token)});
}

template <typename T>
void SubscriptionClass<T>::remove_listener(ContextType ctx, ObjectType object, Args& args, Return&)
{
    args.validate_maximum(1);
    auto callback = Value<T>::validated_to_function(ctx, args[0]);
    auto global = JSContextGetGlobalContext(ctx);
    get(ctx, object).m_listeners.remove_if([&](const typename Subscription<T>::Listener& listener) {
        // The contexts are compared first, so functions are compared only within one global
        // context. Each matching entry goes, so one call undoes repeated additions of a callback;
        // finding none is no error.
        return listener.callback.context() == global && JSValueIsStrictEqual(ctx, listener.callback, callback);
    });
}

template <typename T>
void SubscriptionClass<T>::remove_all_listeners(ContextType ctx, ObjectType object, Args& args, Return&)
{
    args.validate_maximum(0);
    get(ctx, object).m_listeners.clear();
}

template struct SubscriptionClass<jsc::Types>;

} // namespace tessel::js
