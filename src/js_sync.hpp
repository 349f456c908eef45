#ifndef TESSEL_JS_SYNC_HPP
#define TESSEL_JS_SYNC_HPP

#include <js_class.hpp>

#include <schema_mode.hpp>
#include <shared_tessel.hpp>
#include <sync/partial_sync.hpp>

#include <tessel/util/optional.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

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

// A subscription of query-based sync, with the name the script gave it.
// Owned by its script object; script thread only.
template <typename T>
class Subscription {
public:
    Subscription(partial_sync::Subscription subscription, util::Optional<std::string> name)
        : m_subscription(std::move(subscription))
        , m_name(std::move(name))
    {
    }

private:
    partial_sync::Subscription m_subscription;
    util::Optional<std::string> m_name;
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

    // Reads the configuration's "sync": a boolean asks for the sync history
    // (and true for additive schema changes, as a synchronised file needs).
    static void populate_sync_config(typename T::ContextType ctx, typename T::ObjectType tessel_constructor,
                                     typename T::ObjectType config_object, tessel::Tessel::Config& config);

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

template <typename T>
void SyncClass<T>::populate_sync_config(typename T::ContextType ctx, typename T::ObjectType,
                                        typename T::ObjectType config_object, tessel::Tessel::Config& config)
{
    static const String<T> sync_string("sync");
    auto value = Object<T>::get_property(ctx, config_object, sync_string);
    if (Value<T>::is_undefined(ctx, value))
        return;
    if (Value<T>::is_boolean(ctx, value)) {
        config.force_sync_history = Value<T>::to_boolean(ctx, value);
        if (config.force_sync_history)
            config.schema_mode = SchemaMode::Additive;
        return;
    }
    throw std::invalid_argument("A sync configuration object cannot be used: this build has no sync client.");
}

} // namespace tessel::js

#endif // TESSEL_JS_SYNC_HPP
