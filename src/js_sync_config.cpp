/*
 * Translates a script's sync settings into a SyncConfig, and calls back into the script when a
 * session needs a token. The settings the SyncConfig is constructed from, the user and the URL,
 * are read and checked first, and some others wait in locals until it exists. The file path can be
 * worked out only after that, since it depends on the user and the final URL. Script functions are
 * wrapped on the way in, because sessions hold them long after the configuring call has returned.
 * A setting that is refused leaves as a C++ exception from the configuring call.
 */
#include <js_sync.hpp>
#include <js_sync_errors.hpp>
#include <js_tessel.hpp>

#include <sync/sync_config.hpp>
#include <sync/sync_manager.hpp>
#include <sync/sync_session.hpp>
#include <sync/sync_user.hpp>
#include <util/event_loop_dispatcher.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

// A script configuration's "sync" key, and the bind handler through which a
// session asks the script for an access token.
namespace tessel::js {

namespace sync_config_detail {

// The enumerable property names of `object`, in the engine's order.
inline std::vector<std::string> property_names(JSContextRef ctx, JSObjectRef object)
{
    // The Copy in the call's name means the array belongs to this function, so it is released
    // below. The strings taken from it by index are borrowed from the array, so each is turned
    // into a std::string before the release.
    JSPropertyNameArrayRef names = JSObjectCopyPropertyNames(ctx, object);
    std::vector<std::string> result;
    for (size_t i = 0, count = JSPropertyNameArrayGetCount(names); i < count; ++i)
        result.push_back(String<JscTypes>(JSPropertyNameArrayGetNameAtIndex(names, i)).str());
    JSPropertyNameArrayRelease(names);
    return result;
}

// Runs the script bundle's User._refreshAccessToken for a session that needs
// a token. Made on the script thread and only ever run there.
template <typename T>
struct BindHandler {
    // Holds the Sync constructor and not the refresh function, which is looked up afresh at each
    // call. Copies of the handler share this one hold.
    std::shared_ptr<HeldFunction> sync_constructor;

    // The script function receives the user, the local path and the URL, in that order. The
    // session is not passed on, and the function's return value is ignored.
    void operator()(const std::string& path, const SyncConfig& config, std::shared_ptr<SyncSession>) const
    {
        auto ctx = sync_constructor->context();
        auto user_constructor = Object<T>::validated_get_object(ctx, sync_constructor->function(), "User");
        auto refresh = Object<T>::validated_get_function(ctx, user_constructor, "_refreshAccessToken");
        typename T::ValueType arguments[] = {
            UserClass<T>::create_instance(ctx, config.user),
            Value<T>::from_string(ctx, path),
            Value<T>::from_string(ctx, config.tessel_url()),
        };
        Function<T>::call(ctx, refresh, 3, arguments);
    }
};

} // namespace sync_config_detail

// The handler outlives this call, and the engine's collector does not see references stored in C++
// heap objects, so the constructor is wrapped in a hold and not kept as a bare reference.
template <typename T>
SyncBindSessionHandler SyncClass<T>::session_bind_callback(typename T::ContextType ctx,
                                                           typename T::ObjectType sync_constructor)
{
    using Dispatcher =
        util::EventLoopDispatcher<void(const std::string&, const SyncConfig&, std::shared_ptr<SyncSession>)>;
    return Dispatcher(sync_config_detail::BindHandler<T>{hold_for_sync_threads(ctx, sync_constructor)});
}

// Expects config.encryption_key to be filled in already, because the key is copied from there and
// not read from the script object. Script thread only, as the dispatchers made here deliver to the
// calling thread.
template <typename T>
void SyncClass<T>::populate_sync_config(typename T::ContextType ctx, typename T::ObjectType tessel_constructor,
                                        typename T::ObjectType config_object, tessel::Tessel::Config& config)
{
    using Value = js::Value<T>;
    using Object = js::Object<T>;
    using ValueType = typename T::ValueType;
    using ObjectType = typename T::ObjectType;
    using ErrorDispatcher = util::EventLoopDispatcher<void(std::shared_ptr<SyncSession>, SyncError)>;

    ValueType sync = Object::get_property(ctx, config_object, "sync");
    if (Value::is_boolean(ctx, sync)) {
        config.force_sync_history = Value::to_boolean(ctx, sync);
        // With false, just the history flag is written and the schema mode stays as the caller set
        // it.
        if (config.force_sync_history)
            config.schema_mode = SchemaMode::Additive;
        return;
    }
    if (Value::is_undefined(ctx, sync))
        return;
    ObjectType sync_object = Value::validated_to_object(ctx, sync);
    // Maps undefined to a null pointer, so the tests below ask whether a key is present and not
    // whether its value is truthy. For example, validate_ssl: false gives a non-null reference,
    // enters its branch and turns validation off.
    auto get = [&](const char* key) -> ValueType {
        ValueType value = Object::get_property(ctx, sync_object, key);
        return Value::is_undefined(ctx, value) ? nullptr : value;
    };

    auto sync_constructor = Object::validated_get_object(ctx, tessel_constructor, "Sync");
    SyncBindSessionHandler bind_handler = session_bind_callback(ctx, sync_constructor);

    // Stays empty when the script gives no "error" callback.
    SyncSessionErrorHandler error_handler;
    if (ValueType value = get("error"))
        error_handler = ErrorDispatcher(SyncSessionErrorHandlerFunctor<T>(ctx, Value::validated_to_function(ctx, value)));

    // Refused unless it is a User object: no other object's data is read as a user.
    std::shared_ptr<SyncUser> user =
        UserClass<T>::get_user(ctx, Value::validated_to_object(ctx, Object::get_property(ctx, sync_object, "user"), "user"));
    // Checked before the URL is read or a path is derived for this user.
    if (user->state() != SyncUser::State::Active)
        throw std::runtime_error("User is no longer valid.");

    std::string url = Value::validated_to_string(ctx, Object::get_property(ctx, sync_object, "url"), "url");
    // Replaces just the tilde and keeps both slashes: position is that of the first slash, so
    // position + 1 is the tilde. A URL ending in /~/db then ends in /__auth/db. Only the first
    // match changes, and a URL without one is left as it is.
    if (user->token_type() == SyncUser::TokenType::Admin) {
        auto position = url.find("/~/");
        if (position != std::string::npos)
            url.replace(position + 1, 1, "__auth");
    }

    bool validate_ssl = true;
    if (ValueType value = get("validate_ssl"))
        validate_ssl = Value::validated_to_boolean(ctx, value, "validate_ssl");
    util::Optional<std::string> ssl_trust_certificate_path;
    if (ValueType value = get("ssl_trust_certificate_path"))
        ssl_trust_certificate_path = std::string(Value::validated_to_string(ctx, value, "ssl_trust_certificate_path"));
    SSLVerifyCallback ssl_verify_callback;
    if (ValueType value = get("open_ssl_verify_callback"))
        ssl_verify_callback = SSLVerifyCallbackSyncThreadFunctor<T>(ctx, Value::validated_to_function(ctx, value));

    ValueType full_synchronization = get("fullSynchronization");
    ValueType partial = get("partial");
    // Presence alone decides, so the pair is refused even when both ask for the same thing, as
    // partial: true with fullSynchronization: false would.
    if (full_synchronization && partial)
        throw std::invalid_argument("'partial' and 'fullSynchronization' were both set. 'partial' has been "
                                    "deprecated, use only 'fullSynchronization'");
    // The two keys have opposite senses: partial: true and fullSynchronization: false both give
    // true here. With neither key the file is fully synchronised.
    bool query_based = false;
    if (partial)
        query_based = Value::validated_to_boolean(ctx, partial);
    else if (full_synchronization)
        query_based = !Value::validated_to_boolean(ctx, full_synchronization);

    bool disable_url_checks = false;
    if (ValueType value = get("_disableQueryBasedSyncUrlChecks"))
        disable_url_checks = Value::validated_to_boolean(ctx, value);
    std::shared_ptr<SyncConfig> sync_config;
    // Either way the URL used is the local one, already rewritten for an admin token. Here it goes
    // into reference_url and not through the constructor.
    if (disable_url_checks) {
        sync_config = std::make_shared<SyncConfig>(user, "");
        sync_config->reference_url = url;
    }
    else {
        sync_config = std::make_shared<SyncConfig>(user, url);
    }
    // Shared from here on, so the settings written through sync_config below reach config as well.
    config.sync_config = sync_config;
    sync_config->bind_handler = std::move(bind_handler);
    sync_config->error_handler = std::move(error_handler);
    sync_config->query_based = query_based;

    // Names must match exactly, case included. Without the key, the policy SyncConfig starts with
    // stands.
    if (ValueType value = get("_sessionStopPolicy")) {
        std::string policy = Value::validated_to_string(ctx, value, "_sessionStopPolicy");
        if (policy == "immediately")
            sync_config->stop_policy = SessionStopPolicy::immediately;
        else if (policy == "never")
            sync_config->stop_policy = SessionStopPolicy::never;
        else if (policy == "after-upload")
            sync_config->stop_policy = SessionStopPolicy::after_upload;
        else
            throw std::invalid_argument("Unknown argument for _sessionStopPolicy: " + policy);
    }

    if (ValueType value = get("customQueryBasedSyncIdentifier"))
        sync_config->custom_query_based_sync_identifier =
            std::string(Value::validated_to_string(ctx, value, "customQueryBasedSyncIdentifier"));

    // Collected in a local map first, so the headers are set together once every value has been
    // converted.
    if (ValueType value = get("custom_http_headers")) {
        ObjectType headers_object = Value::validated_to_object(ctx, value);
        std::map<std::string, std::string> headers;
        for (auto& name : sync_config_detail::property_names(ctx, headers_object))
            headers[name] = Value::validated_to_string(ctx, Object::get_property(ctx, headers_object, name)).str();
        sync_config->custom_http_headers = std::move(headers);
    }

    // The flat keys are written first so that the nested "ssl" object can override them one by
    // one. With validate_ssl: true and ssl.validate: false, validation ends up off; if
    // ssl.validate were a string, the flat value would stand.
    sync_config->validate_ssl = validate_ssl;
    sync_config->ssl_trust_certificate_path = std::move(ssl_trust_certificate_path);
    sync_config->ssl_verify_callback = std::move(ssl_verify_callback);
    ValueType ssl = Object::get_property(ctx, sync_object, "ssl");
    if (Value::is_object(ctx, ssl)) {
        // Values of another type are passed over without an error.
        ObjectType ssl_object = Value::to_object(ctx, ssl);
        ValueType validate = Object::get_property(ctx, ssl_object, "validate");
        if (Value::is_boolean(ctx, validate))
            sync_config->validate_ssl = Value::to_boolean(ctx, validate);
        ValueType path = Object::get_property(ctx, ssl_object, "certificatePath");
        if (Value::is_string(ctx, path))
            sync_config->ssl_trust_certificate_path = std::string(Value::to_string(ctx, path));
        ValueType callback = Object::get_property(ctx, ssl_object, "validateCallback");
        if (Value::is_function(ctx, callback))
            sync_config->ssl_verify_callback =
                SSLVerifyCallbackSyncThreadFunctor<T>(ctx, Value::to_object(ctx, callback));
    }

    config.schema_mode = SchemaMode::Additive;
    // Needs the final URL, so it comes after the admin rewrite and the choice of constructor. It
    // replaces any path config held before.
    config.path = syncManagerShared<T>(ctx).path_for_tessel(*user, sync_config->tessel_url());

    // Only a key of the one length a file takes; the open refuses any other.
    if (config.encryption_key.size() == 64) {
        std::array<char, 64> key;
        std::copy_n(config.encryption_key.begin(), 64, key.begin());
        sync_config->encryption_key = key;
    }

    if (ValueType value = get("clientResyncMode")) {
        std::string mode = Value::validated_to_string(ctx, value, "client_resync_mode");
        if (mode == "recover")
            sync_config->client_resync_mode = ClientResyncMode::recover;
        else if (mode == "manual")
            sync_config->client_resync_mode = ClientResyncMode::manual;
        else if (mode == "discard")
            sync_config->client_resync_mode = ClientResyncMode::discard;
        else
            throw std::invalid_argument("Unknown argument for clientResyncMode: " + mode);
        // Tested after the name is parsed, so an unknown name gets its own message whichever kind
        // of sync is in use.
        if (query_based && sync_config->client_resync_mode != ClientResyncMode::manual)
            throw std::invalid_argument("Only 'manual' resync mode is supported for query-based sync.");
    }
    else {
        // The default depends on the kind of sync so that it satisfies the rule above: recover
        // would be refused for a query-based file.
        sync_config->client_resync_mode = query_based ? ClientResyncMode::manual : ClientResyncMode::recover;
    }
}

// The rest of the class is instantiated with its other members.
template SyncBindSessionHandler SyncClass<jsc::Types>::session_bind_callback(JSContextRef, JSObjectRef);
template void SyncClass<jsc::Types>::populate_sync_config(JSContextRef, JSObjectRef, JSObjectRef,
                                                          tessel::Tessel::Config&);

} // namespace tessel::js
