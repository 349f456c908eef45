#ifndef TESSEL_JS_SYNC_HPP
#define TESSEL_JS_SYNC_HPP

#include <js_class.hpp>
#include <jsc/jsc_types.hpp>

#include <schema_mode.hpp>
#include <shared_tessel.hpp>
#include <sync/sync_config.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace tessel {
class AsyncOpenTask;
class SyncSession;
class SyncUser;
} // namespace tessel

// The script classes of synchronisation, declared for the global
// constructor; their members are defined in js_sync_user.cpp,
// js_sync_session.cpp, js_sync_class.cpp and js_sync_config.cpp.
namespace tessel::js {

template <typename T>
class SyncSessionErrorHandlerFunctor;
template <typename T>
class SSLVerifyCallbackSyncThreadFunctor;

// A sync user as scripts see it: its server, identity, token and flags, and
// the static members that find or make users through the sync manager. An
// instance owns one shared reference to its user. Script thread only.
template <typename T>
struct UserClass : ClassDefinition<T, std::shared_ptr<SyncUser>> {
    using ContextType = typename T::ContextType;
    using ObjectType = typename T::ObjectType;
    using Args = Arguments<T>;
    using Return = ReturnValue<T>;

    UserClass();

    static ObjectType create_instance(ContextType ctx, std::shared_ptr<SyncUser> user);
    // The user of `object`, refused unless it is a User object.
    static const std::shared_ptr<SyncUser>& get_user(ContextType ctx, ObjectType object);

    static void create_user(ContextType, ObjectType, Args&, Return&);
    static void admin_user(ContextType, ObjectType, Args&, Return&);
    static void get_existing_user(ContextType, ObjectType, Args&, Return&);
    static void all_users(ContextType, ObjectType, Return&);

    static void get_server(ContextType, ObjectType, Return&);
    static void get_identity(ContextType, ObjectType, Return&);
    static void get_token(ContextType, ObjectType, Return&);
    static void is_admin(ContextType, ObjectType, Return&);
    static void is_admin_token(ContextType, ObjectType, Return&);
    static void logout(ContextType, ObjectType, Args&, Return&);
    static void session_for_on_disk_path(ContextType, ObjectType, Args&, Return&);
};

// A sync session as scripts see it. An instance holds a weak reference: it
// never keeps its session alive, and every member gives a neutral answer
// once the session is gone. Script thread only.
template <typename T>
struct SessionClass : ClassDefinition<T, std::weak_ptr<SyncSession>> {
    using ContextType = typename T::ContextType;
    using ObjectType = typename T::ObjectType;
    using Args = Arguments<T>;
    using Return = ReturnValue<T>;

    enum class Direction { upload = 0, download = 1 };

    SessionClass();

    // Follows the session itself, not the external reference `session` may
    // be: the object answers as long as the session lives.
    static ObjectType create_instance(ContextType ctx, const std::shared_ptr<SyncSession>& session);
    // The session of `object` while it lives, else null; refused unless
    // `object` is a Session object.
    static std::shared_ptr<SyncSession> lock(ContextType ctx, ObjectType object);

    static void get_config(ContextType, ObjectType, Return&);
    static void get_user(ContextType, ObjectType, Return&);
    static void get_url(ContextType, ObjectType, Return&);
    static void get_state(ContextType, ObjectType, Return&);
    static void get_connection_state(ContextType, ObjectType, Return&);
    static void simulate_error(ContextType, ObjectType, Args&, Return&);
    static void refresh_access_token(ContextType, ObjectType, Args&, Return&);
    static void override_server(ContextType, ObjectType, Args&, Return&);
    template <Direction direction>
    static void wait_for_completion(ContextType, ObjectType, Args&, Return&);
    static void add_progress_notification(ContextType, ObjectType, Args&, Return&);
    static void remove_progress_notification(ContextType, ObjectType, Args&, Return&);
    static void add_connection_notification(ContextType, ObjectType, Args&, Return&);
    static void remove_connection_notification(ContextType, ObjectType, Args&, Return&);
    static void is_connected(ContextType, ObjectType, Args&, Return&);
    static void resume(ContextType, ObjectType, Args&, Return&);
    static void pause(ContextType, ObjectType, Args&, Return&);
};

// Subscriptions of query-based sync (js_subscription.hpp) and asynchronous
// opens (js_async_open.hpp).
template <typename T>
class Subscription;
template <typename T>
struct SubscriptionClass;
template <typename T>
struct AsyncOpenTaskClass;

// Static members only.
template <typename T>
struct SyncClass : ClassDefinition<T, void> {
    using ContextType = typename T::ContextType;
    using ObjectType = typename T::ObjectType;
    using Args = Arguments<T>;
    using Return = ReturnValue<T>;

    // With the static members of js_sync_class.cpp.
    SyncClass();

    static void has_existing_sessions(ContextType, ObjectType, Args&, Return&);
    static void initiate_client_reset(ContextType, ObjectType, Args&, Return&);
    static void reconnect(ContextType, ObjectType, Args&, Return&);
    static void set_log_level(ContextType, ObjectType, Args&, Return&);
    static void enable_session_multiplexing(ContextType, ObjectType, Args&, Return&);
    static void set_user_agent(ContextType, ObjectType, Args&, Return&);
    static void initialize_sync_manager(ContextType, ObjectType, Args&, Return&);

    // Reads the configuration's "sync": a boolean asks for the sync history
    // (and true for additive schema changes, as a synchronised file needs);
    // an object becomes the configuration's SyncConfig and its path.
    static void populate_sync_config(typename T::ContextType ctx, typename T::ObjectType tessel_constructor,
                                     typename T::ObjectType config_object, tessel::Tessel::Config& config);

    // The handler a session calls for an access token: a dispatcher of the
    // calling thread that runs the script's User._refreshAccessToken there.
    static SyncBindSessionHandler session_bind_callback(typename T::ContextType ctx,
                                                        typename T::ObjectType sync_constructor);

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

extern template struct UserClass<jsc::Types>;
extern template struct SessionClass<jsc::Types>;
extern template struct SyncClass<jsc::Types>;

} // namespace tessel::js

#endif // TESSEL_JS_SYNC_HPP
