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

extern template struct SubscriptionClass<jsc::Types>;

} // namespace tessel::js

#endif // TESSEL_JS_SUBSCRIPTION_HPP
