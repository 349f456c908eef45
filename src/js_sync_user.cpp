/*
 * Gives scripts the users that the sync manager knows. The static members obtain users from the
 * manager, which they reach through `syncManagerShared` so that its one-time set-up has happened
 * first, and wrap them in script objects. Each wrapper owns a strong pointer to its user, and the
 * instance members read that pointer on every call, so they show the user's present state rather
 * than a copy. The step from a user to a sync session is a lookup by file path.
 */
#include <js_sync.hpp>
#include <js_tessel.hpp>

#include <sync/sync_manager.hpp>
#include <sync/sync_user.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

// The members of the script class User (declared in js_sync.hpp).
namespace tessel::js {

template <typename T>
UserClass<T>::UserClass()
{
    this->name = "User";
    // These hang on the constructor and need no User object; they are the ways a script gets one.
    this->static_methods = {
        {"createUser", wrap<&UserClass<T>::create_user>},
        {"_adminUser", wrap<&UserClass<T>::admin_user>},
        {"_getExistingUser", wrap<&UserClass<T>::get_existing_user>},
    };
    this->static_properties = {
        {"all", {wrap<&UserClass<T>::all_users>, nullptr}},
    };
    this->properties = {
        {"server", {wrap<&UserClass<T>::get_server>, nullptr}},
        {"identity", {wrap<&UserClass<T>::get_identity>, nullptr}},
        {"token", {wrap<&UserClass<T>::get_token>, nullptr}},
        {"isAdmin", {wrap<&UserClass<T>::is_admin>, nullptr}},
        {"isAdminToken", {wrap<&UserClass<T>::is_admin_token>, nullptr}},
    };
    this->methods = {
        {"_logout", wrap<&UserClass<T>::logout>},
        {"_sessionForOnDiskPath", wrap<&UserClass<T>::session_for_on_disk_path>},
    };
}

// The wrapper's data is a heap-allocated shared pointer, so the user lives at least as long as the
// script object. Session objects differ: they hold a weak pointer.
template <typename T>
typename T::ObjectType UserClass<T>::create_instance(ContextType ctx, std::shared_ptr<SyncUser> user)
{
    return T::template ObjectWrap<UserClass<T>>::create_instance(ctx, new std::shared_ptr<SyncUser>(std::move(user)));
}

// Returns a reference to the pointer stored in the wrapper, valid only while the script object
// lives. Copy it if the user must outlast the call.
template <typename T>
const std::shared_ptr<SyncUser>& UserClass<T>::get_user(ContextType ctx, ObjectType object)
{
    return *T::template ObjectWrap<UserClass<T>>::get_internal(ctx, object);
}

// Takes the server first and the identity second, but converts the identity first, so when both
// have the wrong type the error names "identity".
template <typename T>
void UserClass<T>::create_user(ContextType ctx, ObjectType, Args& args, Return& result)
{
    using Value = js::Value<T>;
    args.validate_between(3, 5);
    std::string identity = Value::validated_to_string(ctx, args[1], "identity");
    std::string server_url = Value::validated_to_string(ctx, args[0], "authServerUrl");
    // The first use configures the manager and may call into the script for the user agent text,
    // so this line can throw a script exception.
    SyncManager& manager = syncManagerShared<T>(ctx);
    std::string token = Value::validated_to_string(ctx, args[2], "refreshToken");
    auto user = manager.get_user(SyncUserIdentifier{std::move(identity), std::move(server_url)}, std::move(token));
    // The manager hands out no user that its server rejected; a User object
    // without one would fail on its first use instead.
    if (!user)
        throw std::runtime_error("User is no longer valid.");
    // The flag is touched only with exactly five arguments. With three or four, a user the manager
    // already knew keeps the admin setting it had.
    if (args.count == 5)
        user->set_is_admin(Value::validated_to_boolean(ctx, args[4], "isAdmin"));
    result.set(create_instance(ctx, std::move(user)));
}

template <typename T>
void UserClass<T>::admin_user(ContextType ctx, ObjectType, Args& args, Return& result)
{
    using Value = js::Value<T>;
    args.validate_count(2);
    SyncManager& manager = syncManagerShared<T>(ctx);
    std::string server_url = Value::validated_to_string(ctx, args[0], "authServerUrl");
    std::string token = Value::validated_to_string(ctx, args[1], "refreshToken");
    // No identity is asked for: a user of this kind is looked up by server and token alone.
    result.set(create_instance(ctx, manager.get_admin_token_user(server_url, std::move(token))));
}

template <typename T>
void UserClass<T>::get_existing_user(ContextType ctx, ObjectType, Args& args, Return& result)
{
    using Value = js::Value<T>;
    args.validate_count(2);
    SyncManager& manager = syncManagerShared<T>(ctx);
    std::string identity = Value::validated_to_string(ctx, args[1], "identity");
    std::string server_url = Value::validated_to_string(ctx, args[0], "authServerUrl");
    // No match is not an error; the result stays unset. Unlike `create_user`, this takes no token,
    // so it can find a user but not log one in.
    if (auto user = manager.get_existing_logged_in_user(SyncUserIdentifier{std::move(identity), std::move(server_url)}))
        result.set(create_instance(ctx, std::move(user)));
}

// Builds an object that maps identities to User objects, made anew on each read, so it does not
// follow later logins or logouts.
template <typename T>
void UserClass<T>::all_users(ContextType ctx, ObjectType, Return& result)
{
    auto users = Object<T>::create_empty(ctx);
    for (auto& user : syncManagerShared<T>(ctx).all_logged_in_users()) {
        // Users that came from an admin token are left out; only those with a normal token are
        // listed.
        if (user->token_type() != SyncUser::TokenType::Normal)
            continue;
        // The attributes guard the entries against reassignment and deletion but leave them
        // enumerable, so a script can still loop over the users.
        Object<T>::set_property(ctx, users, user->identity(), create_instance(ctx, user),
                                PropertyAttributes::ReadOnly | PropertyAttributes::DontDelete);
    }
    result.set(users);
}

template <typename T>
void UserClass<T>::get_server(ContextType ctx, ObjectType object, Return& result)
{
    result.set(get_user(ctx, object)->server_url());
}

template <typename T>
void UserClass<T>::get_identity(ContextType ctx, ObjectType object, Return& result)
{
    result.set(get_user(ctx, object)->identity());
}

template <typename T>
void UserClass<T>::get_token(ContextType ctx, ObjectType object, Return& result)
{
    result.set(get_user(ctx, object)->refresh_token());
}

template <typename T>
void UserClass<T>::is_admin(ContextType ctx, ObjectType object, Return& result)
{
    result.set(get_user(ctx, object)->is_admin());
}

template <typename T>
void UserClass<T>::is_admin_token(ContextType ctx, ObjectType object, Return& result)
{
    // Concerns the kind of token the user was made with, while `is_admin` reads a flag on the
    // user; the two can differ.
    result.set(get_user(ctx, object)->token_type() == SyncUser::TokenType::Admin);
}

template <typename T>
void UserClass<T>::logout(ContextType ctx, ObjectType object, Args&, Return&)
{
    // Only the user's login ends. The wrapper keeps its pointer, so its properties can still be
    // read afterwards.
    get_user(ctx, object)->log_out();
}

template <typename T>
void UserClass<T>::session_for_on_disk_path(ContextType ctx, ObjectType object, Args& args, Return& result)
{
    args.validate_count(1);
    std::string path = Value<T>::validated_to_string(ctx, args[0]);
    // The path goes to the user as given, without being resolved against the documents directory.
    // If the user has no session for it, the result stays unset.
    if (auto session = get_user(ctx, object)->session_for_on_disk_path(path))
        result.set(SessionClass<T>::create_instance(ctx, session));
}

// Makes the members available to the other sources, which see only their declarations.
template struct UserClass<jsc::Types>;

} // namespace tessel::js
