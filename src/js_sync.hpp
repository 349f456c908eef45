#ifndef TESSEL_JS_SYNC_HPP
#define TESSEL_JS_SYNC_HPP

#include <js_class.hpp>

#include <memory>

namespace tessel {
class AsyncOpenTask;
class SyncSession;
class SyncUser;
} // namespace tessel

// The script classes of synchronisation. Their members come with the sync
// integration; here they are the classes the global constructor carries.
namespace tessel::js {

template <typename T>
struct UserClass : ClassDefinition<T, std::shared_ptr<SyncUser>> {
    UserClass()
    {
        this->name = "User";
    }
};

template <typename T>
struct SessionClass : ClassDefinition<T, std::weak_ptr<SyncSession>> {
    SessionClass()
    {
        this->name = "Session";
    }
};

// A subscription of query-based sync with its error text and listeners.
template <typename T>
class Subscription {
};

template <typename T>
struct SubscriptionClass : ClassDefinition<T, Subscription<T>> {
    SubscriptionClass()
    {
        this->name = "Subscription";
    }
};

template <typename T>
struct AsyncOpenTaskClass : ClassDefinition<T, std::shared_ptr<AsyncOpenTask>> {
    AsyncOpenTaskClass()
    {
        this->name = "AsyncOpenTask";
    }
};

// Static members only.
template <typename T>
struct SyncClass : ClassDefinition<T, void> {
    SyncClass()
    {
        this->name = "Sync";
    }

    // The Sync constructor with the User and Session constructors on it.
    static typename T::ObjectType create_constructor(typename T::ContextType ctx)
    {
        using Object = js::Object<T>;
        const auto attributes = PropertyAttributes::ReadOnly | PropertyAttributes::DontEnum |
                                PropertyAttributes::DontDelete;
        auto sync = T::template ObjectWrap<SyncClass<T>>::create_constructor(ctx);
        Object::set_property(ctx, sync, "User", T::template ObjectWrap<UserClass<T>>::create_constructor(ctx),
                             attributes);
        Object::set_property(ctx, sync, "Session",
                             T::template ObjectWrap<SessionClass<T>>::create_constructor(ctx), attributes);
        return sync;
    }
};

} // namespace tessel::js

#endif // TESSEL_JS_SYNC_HPP
