#ifndef TESSEL_JS_SUBSCRIPTION_HPP
#define TESSEL_JS_SUBSCRIPTION_HPP

#include <js_sync.hpp>
#include <js_tessel.hpp>

#include <sync/partial_sync.hpp>
#include <tessel/util/optional.hpp>

#include <exception>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

// The script class Subscription: one query subscription of a query-based
// file, with listeners for its state.
namespace tessel::js {

// A subscription with the name the script gave it and the script's
// listeners. Owned by its script object; script thread only. Members go in
// reverse order, so the listeners are unregistered before the subscription
// they refer to goes.
template <typename T>
class Subscription {
public:
    using FunctionType = typename T::FunctionType;

    Subscription(partial_sync::Subscription subscription, util::Optional<std::string> name)
        : m_subscription(std::move(subscription))
        , m_name(std::move(name))
    {
    }

    struct Listener {
        Protected<FunctionType> callback;
        partial_sync::SubscriptionNotificationToken token;
    };

    partial_sync::Subscription m_subscription;
    util::Optional<std::string> m_name;
    std::list<Listener> m_listeners;
};

template <typename T>
struct SubscriptionClass : ClassDefinition<T, Subscription<T>> {
    using ContextType = typename T::ContextType;
    using ObjectType = typename T::ObjectType;
    using Args = Arguments<T>;
    using Return = ReturnValue<T>;
    using Wrap = typename T::template ObjectWrap<SubscriptionClass<T>>;

    SubscriptionClass();

    static ObjectType create_instance(ContextType ctx, partial_sync::Subscription subscription,
                                      util::Optional<std::string> name)
    {
        return Wrap::create_instance(ctx, new Subscription<T>(std::move(subscription), std::move(name)));
    }
    static Subscription<T>& get(ContextType ctx, ObjectType object)
    {
        return *Wrap::get_internal(ctx, object);
    }

    static void get_state(ContextType, ObjectType, Return&);
    static void get_error(ContextType, ObjectType, Return&);
    static void get_name(ContextType, ObjectType, Return&);
    static void unsubscribe(ContextType, ObjectType, Args&, Return&);
    static void add_listener(ContextType, ObjectType, Args&, Return&);
    static void remove_listener(ContextType, ObjectType, Args&, Return&);
    static void remove_all_listeners(ContextType, ObjectType, Args&, Return&);
};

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
    Subscription<T>* target = &subscription;
    auto token = subscription.m_subscription.add_notification_callback([held_callback, held_object, target] {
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
        return listener.callback.context() == global && JSValueIsStrictEqual(ctx, listener.callback, callback);
    });
}

template <typename T>
void SubscriptionClass<T>::remove_all_listeners(ContextType ctx, ObjectType object, Args& args, Return&)
{
    args.validate_maximum(0);
    get(ctx, object).m_listeners.clear();
}

} // namespace tessel::js

#endif // TESSEL_JS_SUBSCRIPTION_HPP
