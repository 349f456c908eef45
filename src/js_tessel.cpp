/*
 * Opens, configures and manages databases for scripts. A constructor call turns its argument into
 * a configuration, opens the shared database, attaches a delegate that carries listeners, defaults
 * and constructors, and only then fills the script object's holder; the other members reach the
 * database through that holder. Several script objects may share one database and so one delegate.
 * The sync manager is configured once per process, either on first use from a script or by the
 * reset for tests, and both routes go through the same once-flag.
 */
#include <js_tessel.hpp>

#include <js_async_open.hpp>
#include <js_list.hpp>
#include <js_object.hpp>
#include <js_results.hpp>
#include <js_subscription.hpp>
#include <platform.hpp>

#include <impl/tessel_coordinator.hpp>
#include <object_store.hpp>
#include <property.hpp>
#include <shared_tessel.hpp>
#include <sync/sync_manager.hpp>
#include <sync/sync_user.hpp>
#include <tessel/disable_sync_to_disk.hpp>
#include <tessel/group.hpp>
#include <tessel/table.hpp>
#include <tessel/timestamp.hpp>
#include <tessel/util/assert.hpp>
#include <tessel/util/file.hpp>

#include <cmath>
#include <cstdlib>
#include <sstream>

namespace tessel::js {

namespace {

// Touched from the script thread only.
std::string& stored_default_path()
{
    // Empty means "not chosen yet"; `default_path` fills it in on the next read.
    static std::string path;
    return path;
}

// The sync manager's files during tests; empty until the first reset.
// Touched from the script thread and the exit handler only.
std::string& test_directory()
{
    // Constructed on the first call. `clear_test_state` makes that call before it registers the
    // exit handler, and statics are destroyed in reverse order of registration, so the string
    // still exists when the handler runs.
    static std::string directory;
    return directory;
}

// Registered with `std::atexit`, where an escaping exception would end the process through
// `std::terminate`.
void remove_test_directory_at_exit()
{
    if (!test_directory().empty())
        util::try_remove_dir_recursive(test_directory());
}

} // unnamed namespace

// Places a plain relative path under the documents directory: "data/a.tessel" gets that directory
// and a slash in front. Paths that begin with a slash or a dot stay as they are, which covers
// "./a.tessel", "../a.tessel" and also a name like ".hidden". An empty path stays empty, and the
// test for it must come first because `path[0]` is looked at next.
std::string resolve_tessel_path(const std::string& path)
{
    if (path.empty() || path[0] == '/' || path[0] == '.')
        return path;
    return documents_directory() + "/" + path;
}

// Turns a script number into a version by cutting the fraction: 3.9 gives 3, while 0.5 and -1 give
// 0. Too large a number is refused, not clamped, since the greatest 64-bit value has a meaning of
// its own.
uint64_t schema_version_from_number(double number)
{
    // NaN compares false everywhere and so reads as 0, as truncation of a
    // non-number does.
    if (!(number > 0))
        return 0;
    // 2^64 - 1 is the object store's "no version"; no double lies strictly
    // between 2^64 - 2048 and 2^64, so this refuses exactly the values that
    // cannot be a version.
    constexpr double limit = 18446744073709551615.0; // rounds to 2^64
    // Infinity ends here too. Without this test the conversion below would be undefined for values
    // of 2^64 and above.
    if (number >= limit)
    {
        // The stream prints six significant digits, so 2^64 shows as 1.84467e+19 in the message.
        std::ostringstream text;
        text << number;
        throw std::invalid_argument("schemaVersion must be below 18446744073709551615, got (" + text.str() + ")");
    }
    return uint64_t(std::trunc(number));
}

// Rewrites each single, non-null date in one transaction; lists of dates are not touched.
// `construct` calls it right after an opening that upgraded a file of format 4 or lower. It must
// run only once on given data, because a second pass would divide correct seconds by 1000 again.
void repair_dates_of_old_format(tessel::Tessel& tessel)
{
    auto is_single_date = [](const Property& property) {
        return !is_array(property.type) && base_type(property.type) == tessel::PropertyType::Date;
    };
    // A first pass over the schema only, so that a database without date properties is spared a
    // write transaction.
    bool any = false;
    for (auto& object_schema : tessel.schema())
        for (auto& property : object_schema.persisted_properties)
            any = any || is_single_date(property);
    if (!any)
        return;

    tessel.begin_transaction();
    try {
        Group& group = tessel.read_group();
        for (auto& object_schema : tessel.schema()) {
            TableRef table = ObjectStore::table_for_object_type(group, object_schema.name);
            // A type may be in the schema without having a table, and below a property without a
            // column; both are skipped, as they have no rows to repair.
            if (!table)
                continue;
            for (auto& property : object_schema.persisted_properties) {
                if (!is_single_date(property))
                    continue;
                size_t column = table->get_column_index(property.name);
                if (column == npos)
                    continue;
                // The row count can be read once because the loop changes values and neither adds
                // nor removes rows.
                for (size_t row = 0, size = table->size(); row < size; ++row) {
                    // A null date has no seconds to convert and must stay null.
                    if (table->is_null(column, row))
                        continue;
                    // The old format stored milliseconds where seconds belong.
                    int64_t milliseconds = table->get_timestamp(column, row).get_seconds();
                    // A stored 1500000000123 becomes 1500000000 seconds and 123 * 1000000 =
                    // 123000000 nanoseconds. Division and remainder both cut toward zero, so a
                    // date before 1970 gets two parts of the same sign: -1500 becomes -1 second
                    // and -500000000 nanoseconds. The remainder is at most 999 in size, so the
                    // product fits in 32 bits.
                    table->set_timestamp(column, row,
                                         Timestamp(milliseconds / 1000, int32_t(milliseconds % 1000) * 1000000));
                }
            }
        }
    }
    catch (...) {
        // Asked first because a failing step may already have ended the transaction; the caller
        // should receive the original exception and not one from a needless cancel.
        if (tessel.is_in_transaction())
            tessel.cancel_transaction();
        throw;
    }
    // Outside the try block, so an exception from the commit itself goes straight to the caller
    // without passing through the cancel above.
    tessel.commit_transaction();
}

// Holds the settings common to real use and tests, which differ only in base path and user agent
// text. The durations are in milliseconds: two minutes to connect, 30 seconds of linger, a ping
// period of one minute, two minutes to wait for a pong, and one minute as the fast reconnect
// limit.
void configure_sync_manager(const std::string& base_path, const std::string& user_agent)
{
    SyncClientConfig config;
    config.base_file_path = base_path;
    config.metadata_mode = SyncClientConfig::MetadataMode::NoEncryption;
    config.reset_metadata_on_error = false;
    config.log_level = SyncClientConfig::LogLevel::info;
    config.reconnect_mode = SyncClientConfig::ReconnectMode::normal;
    config.multiplex_sessions = false;
    config.user_agent_binding_info = user_agent;
    config.connect_timeout = std::chrono::milliseconds(120000);
    config.connection_linger_time = std::chrono::milliseconds(30000);
    config.ping_keepalive_period = std::chrono::milliseconds(60000);
    config.pong_keepalive_timeout = std::chrono::milliseconds(120000);
    config.fast_reconnect_limit = std::chrono::milliseconds(60000);
    SyncManager::shared().configure(std::move(config));
}

// One flag for the whole process, shared by `syncManagerShared` and `clear_test_state`. It sits
// outside the function template because a static inside a template would exist once per
// instantiation.
std::once_flag& sync_manager_setup_flag()
{
    static std::once_flag flag;
    return flag;
}

// Returns the process to a fresh state between tests. The order matters: cached databases are let
// go before their files are removed, users are logged out while the manager still knows them, and
// the manager is reset before it is configured again.
void clear_test_state()
{
    _impl::TesselCoordinator::clear_all_caches();
    remove_tessel_files_from_directory(documents_directory());
    for (auto& user : SyncManager::shared().all_logged_in_users())
        user->log_out();
    SyncManager::shared().reset_for_testing();
    // The manager is configured below: a later set-up from a script would
    // configure it again with another base path, which it refuses.
    std::call_once(sync_manager_setup_flag(), [] {});

    // A reference, so the assignment below also changes what the exit handler sees.
    std::string& directory = test_directory();
    // On the first reset the string is empty, so nothing is removed and the exit handler is
    // registered. Later resets find the previous directory, remove it and do not register the
    // handler again.
    if (!directory.empty())
        util::remove_dir_recursive(directory);
    else
        std::atexit(remove_test_directory_at_exit);
    // A new directory for each reset, so no metadata of the previous test can be picked up.
    directory = util::make_temp_dir();
    configure_sync_manager(directory, "");
}

// Computed on the first read and then remembered. Storing an empty string through
// `assign_default_path` brings the built-in default back on the next read.
std::string default_path()
{
    std::string& path = stored_default_path();
    if (path.empty())
        path = documents_directory() + "/default.tessel";
    return path;
}

// Stores the path unresolved and unchecked. A relative one is returned to scripts as it was given,
// and is placed under the documents directory only when a configuration is built from it.
void assign_default_path(std::string path)
{
    stored_default_path() = std::move(path);
}

// Gives the type name in the notation scripts use. The base type supplies the word and the flags
// add suffixes, "?" before "[]", so a list of nullable integers reads "number?[]".
std::string js_type_name_for_property_type(const Property& property)
{
    std::string name;
    // The mask keeps the low six bits, the base type. The nullable and array marks lie above them
    // and would otherwise keep a nullable or list type from matching its case; they are read from
    // the unmasked type below.
    switch (uint8_t(property.type) & 0x3f) {
        case uint8_t(tessel::PropertyType::Int):
        case uint8_t(tessel::PropertyType::Float):
        case uint8_t(tessel::PropertyType::Double):
            name = "number";
            break;
        case uint8_t(tessel::PropertyType::Bool):
            name = "boolean";
            break;
        case uint8_t(tessel::PropertyType::String):
            name = "string";
            break;
        case uint8_t(tessel::PropertyType::Data):
            name = "binary";
            break;
        case uint8_t(tessel::PropertyType::Date):
            name = "date";
            break;
        // Links have no word of their own; the name of the linked type stands in. A nullable link
        // to "Dog" reads "Dog?".
        case uint8_t(tessel::PropertyType::Object):
        case uint8_t(tessel::PropertyType::LinkingObjects):
            name = property.object_type;
            break;
        case uint8_t(tessel::PropertyType::Any):
            throw std::runtime_error("'Any' type is not supported");
        default:
            TESSEL_UNREACHABLE();
    }
    if (is_nullable(property.type))
        name += "?";
    if (is_array(property.type))
        name += "[]";
    return name;
}

void apply_disable_sync_to_disk_switch()
{
    // Set at all, even to nothing, turns syncing off for the process.
    if (std::getenv("TESSEL_DISABLE_SYNC_TO_DISK"))
        disable_sync_to_disk();
}

// Calls each listener with the database object as `this` and as first argument, then the event
// name, then `value` if there is one. An exception from a listener passes through, so the
// listeners after it are not called.
template <typename T>
void TesselDelegate<T>::notify(const Listeners& list, const char* name, ValueType value)
{
    // A copy, because a listener may add or remove listeners while the loop runs, which would
    // invalidate iterators into the original. One added during delivery first hears the next
    // event; one removed during delivery is still called this time.
    Listeners listeners = list;
    // Checked before the lock: with nobody listening, a database that has gone away is no error.
    if (listeners.empty())
        return;
    // The delegate belongs to the database, so it refers back through a weak pointer; a strong one
    // would keep both alive for ever.
    auto tessel = m_tessel.lock();
    if (!tessel)
        throw std::runtime_error("Tessel no longer exists");
    ContextType ctx = m_context;
    typename T::ObjectType tessel_object = TesselClass<T>::create_instance(ctx, tessel);
    ValueType arguments[] = {tessel_object, Value<T>::from_string(ctx, String<T>(name)), value};
    // A null `value` means the event has no third argument. The array still holds the null, but
    // the count of 2 keeps it from being passed.
    size_t count = value ? 3 : 2;
    for (auto& listener : listeners)
        Function<T>::call(ctx, listener, tessel_object, count, arguments);
}
// Gives the manager, configuring it on the first call. If the set-up throws, for example because
// the script's function does, `call_once` leaves the flag unset and the next call tries again.
// Once `clear_test_state` has used up the flag, the set-up is skipped.
template <typename T>
SyncManager& syncManagerShared(typename T::ContextType ctx)
{
    std::call_once(sync_manager_setup_flag(), [ctx] {
        static const String<T> tessel_string("Tessel");
        static const String<T> describe_string("_createUserAgentDescription");
        auto constructor = Value<T>::validated_to_object(
            ctx, Object<T>::get_property(ctx, Object<T>::global(ctx), tessel_string));
        std::string user_agent;
        auto describe = Object<T>::get_property(ctx, constructor, describe_string);
        // The description is optional: without such a function the user agent text stays empty. If
        // the function exists, it must return a string.
        if (Value<T>::is_function(ctx, describe)) {
            auto description = Function<T>::call(ctx, Value<T>::to_object(ctx, describe), constructor, 0, nullptr);
            user_agent = Value<T>::validated_to_string(ctx, description).str();
        }
        // The base directory has to be prepared before the manager is given a path in it.
        std::string documents = documents_directory();
        ensure_directory_exists_for_file(documents);
        configure_sync_manager(documents, user_agent);
    });
    return SyncManager::shared();
}

// Fills the tables from which the script constructor is built. The names are the script interface,
// so renaming one breaks scripts even though the C++ still compiles.
template <typename T>
TesselClass<T>::TesselClass()
{
    this->name = "Tessel";
    this->constructor = &TesselClass<T>::construct;
    // `_asyncOpen` comes from another class but is listed here so that scripts find it on the
    // Tessel constructor.
    this->static_methods = {
        {"schemaVersion", wrap<&TesselClass<T>::schema_version>},
        {"clearTestState", wrap<&TesselClass<T>::clear_test_state>},
        {"copyBundledTesselFiles", wrap<&TesselClass<T>::copy_bundled_tessel_files>},
        {"deleteFile", wrap<&TesselClass<T>::delete_file>},
        {"exists", wrap<&TesselClass<T>::tessel_file_exists>},
        {"_createUserAgentDescription", wrap<&TesselClass<T>::create_user_agent_description>},
        {"_extendQueryBasedSchema", wrap<&TesselClass<T>::extend_query_based_schema>},
        {"_asyncOpen", wrap<&AsyncOpenTaskClass<T>::async_open>},
    };
    // The one property in these tables that has a setter as well as a getter.
    this->static_properties = {
        {"defaultPath", {wrap<&TesselClass<T>::get_default_path>, wrap<&TesselClass<T>::set_default_path>}},
    };
    this->methods = {
        {"write", wrap<&TesselClass<T>::write>},
        {"beginTransaction", wrap<&TesselClass<T>::begin_transaction>},
        {"commitTransaction", wrap<&TesselClass<T>::commit_transaction>},
        {"cancelTransaction", wrap<&TesselClass<T>::cancel_transaction>},
        {"addListener", wrap<&TesselClass<T>::add_listener>},
        {"removeListener", wrap<&TesselClass<T>::remove_listener>},
        {"removeAllListeners", wrap<&TesselClass<T>::remove_all_listeners>},
        {"close", wrap<&TesselClass<T>::close>},
        {"compact", wrap<&TesselClass<T>::compact>},
        {"writeCopyTo", wrap<&TesselClass<T>::write_copy_to>},
        {"deleteModel", wrap<&TesselClass<T>::delete_model>},
        {"privileges", wrap<&TesselClass<T>::privileges>},
        {"_updateSchema", wrap<&TesselClass<T>::update_schema>},
        {"create", wrap<&TesselClass<T>::create>},
        {"objectForPrimaryKey", wrap<&TesselClass<T>::object_for_primary_key>},
        {"delete", wrap<&TesselClass<T>::delete_one>},
        {"deleteAll", wrap<&TesselClass<T>::delete_all>},
        {"objects", wrap<&TesselClass<T>::objects>},
        {"_objectForObjectId", wrap<&TesselClass<T>::object_for_object_id>},
        {"_schemaName", wrap<&TesselClass<T>::get_schema_name_from_object>},
    };
    this->properties = {
        {"empty", {wrap<&TesselClass<T>::get_empty>, nullptr}},
        {"path", {wrap<&TesselClass<T>::get_path>, nullptr}},
        {"schemaVersion", {wrap<&TesselClass<T>::get_schema_version>, nullptr}},
        {"schema", {wrap<&TesselClass<T>::get_schema>, nullptr}},
        {"inMemory", {wrap<&TesselClass<T>::get_in_memory>, nullptr}},
        {"readOnly", {wrap<&TesselClass<T>::get_read_only>, nullptr}},
        {"isInTransaction", {wrap<&TesselClass<T>::get_is_in_transaction>, nullptr}},
        {"isClosed", {wrap<&TesselClass<T>::get_is_closed>, nullptr}},
        {"syncSession", {wrap<&TesselClass<T>::get_sync_session>, nullptr}},
        {"_isPartialTessel", {wrap<&TesselClass<T>::get_is_partial_tessel>, nullptr}},
        {"whyNotCompacted", {wrap<&TesselClass<T>::get_why_not_compacted>, nullptr}},
    };
}

// Translates the constructor's argument into `config` and reports whether a schema was given,
// which `set_binding_context` needs later. No argument means the default path, a string is a path,
// and an object is read option by option. The options are read in a fixed order because later ones
// depend on earlier ones: sync settings may supply the path, and the conflict checks look at the
// schema mode set so far. More than one argument is refused.
template <typename T>
bool TesselClass<T>::get_tessel_config(ContextType ctx, size_t argc, const ValueType arguments[],
                                       tessel::Tessel::Config& config, ObjectDefaultsMap<T>& defaults,
                                       ConstructorMap<T>& constructors)
{
    using Value = js::Value<T>;
    using Object = js::Object<T>;
    // The property names are static so that their script strings are built once and not on every
    // opening.
    static const String<T> encryption_key_string("encryptionKey");
    static const String<T> path_string("path");
    static const String<T> fifo_string("fifoFilesFallbackPath");
    static const String<T> in_memory_string("inMemory");
    static const String<T> read_only_string("readOnly");
    static const String<T> delete_string("deleteTesselIfMigrationNeeded");
    static const String<T> schema_string("schema");
    static const String<T> schema_version_string("schemaVersion");
    static const String<T> compact_string("shouldCompactOnLaunch");
    static const String<T> migration_string("migration");
    static const String<T> cache_string("_cache");
    static const String<T> notifications_string("_automaticChangeNotifications");
    static const String<T> disable_upgrade_string("disableFormatUpgrade");
    static const String<T> tessel_string("Tessel");
    static const String<T> extend_string("_extendQueryBasedSchema");

    bool schema_given = false;
    if (argc > 1)
        throw std::runtime_error("Invalid arguments when constructing 'Tessel'");
    if (argc == 0) {
        config.path = default_path();
    }
    else if (Value::is_string(ctx, arguments[0])) {
        config.path = Value::to_string(ctx, arguments[0]).str();
    }
    else if (Value::is_object(ctx, arguments[0])) {
        ObjectType object = Value::to_object(ctx, arguments[0]);
        // Maps undefined to a null pointer, so an option set to undefined counts as absent. A
        // script null is passed on, and it is up to each option's validator to accept or refuse
        // it.
        auto get = [&](const String<T>& key) -> ValueType {
            ValueType value = Object::get_property(ctx, object, key);
            return Value::is_undefined(ctx, value) ? nullptr : value;
        };

        // The key is copied into the configuration before the sync settings are populated, since
        // that step receives `config` and can then see it.
        if (ValueType value = get(encryption_key_string)) {
            auto key = Value::validated_to_binary(ctx, value, "encryptionKey");
            config.encryption_key.assign(key.data.get(), key.data.get() + key.size);
        }

        ObjectType tessel_constructor =
            Value::validated_to_object(ctx, Object::get_property(ctx, Object::global(ctx), tessel_string));
        // Runs before "path" is read because it may fill in `config.path`. An explicit path then
        // replaces that value, and the default applies only if neither gave one.
        SyncClass<T>::populate_sync_config(ctx, tessel_constructor, object, config);

        if (ValueType value = get(path_string))
            config.path = Value::validated_to_string(ctx, value, "path").str();
        else if (config.path.empty())
            config.path = default_path();

        if (ValueType value = get(fifo_string))
            config.fifo_files_fallback_path = Value::validated_to_string(ctx, value, "fifoFilesFallbackPath").str();

        if (ValueType value = get(in_memory_string)) {
            if (Value::validated_to_boolean(ctx, value, "inMemory"))
                config.in_memory = true;
        }
        // Only true changes the mode. With false, the mode stays as it was, including one that the
        // sync settings may have chosen.
        if (ValueType value = get(read_only_string)) {
            if (Value::validated_to_boolean(ctx, value, "readOnly"))
                config.schema_mode = SchemaMode::Immutable;
        }
        // Must come after "readOnly", since the conflict is recognised by the mode set there.
        // Swapped, the second option would silently overwrite the first.
        if (ValueType value = get(delete_string)) {
            if (Value::validated_to_boolean(ctx, value, "deleteTesselIfMigrationNeeded")) {
                if (config.schema_mode == SchemaMode::Immutable)
                    throw std::invalid_argument("Cannot set 'deleteTesselIfMigrationNeeded' when 'readOnly' is set.");
                config.schema_mode = SchemaMode::ResetFile;
            }
        }
        if (ValueType value = get(schema_string)) {
            ObjectType array = Value::validated_to_array(ctx, value, "schema");
            // For a query-based database the extending function gets the very array that is parsed
            // next, so classes it appends become part of the schema. It has to run before
            // `parse_schema`.
            if (config.sync_config && config.sync_config->query_based) {
                ValueType argument = array;
                Function<T>::call(ctx, Object::validated_get_function(ctx, tessel_constructor, extend_string),
                                  tessel_constructor, 1, &argument);
            }
            config.schema = Schema<T>::parse_schema(ctx, array, defaults, constructors);
            schema_given = true;
        }
        // A schema without a version counts as version 0. With neither given, the version in
        // `config` keeps its initial value, so an opening without a schema does not ask for
        // version 0.
        if (ValueType value = get(schema_version_string))
            config.schema_version =
                schema_version_from_number(Value::validated_to_number(ctx, value, "schemaVersion"));
        else if (schema_given)
            config.schema_version = 0;

        if (ValueType value = get(compact_string)) {
            if (config.schema_mode == SchemaMode::Immutable)
                throw std::invalid_argument("Cannot set 'shouldCompactOnLaunch' when 'readOnly' is set.");
            FunctionType function = Value::validated_to_function(ctx, value, "shouldCompactOnLaunch");
            // Held through a shared pointer because `std::function` needs a copyable target:
            // copies of the configuration then share one held function.
            auto held = std::make_shared<HeldFunction>(ctx, function);
            config.should_compact_on_launch_function = [held](uint64_t total, uint64_t used) {
                ContextType ctx = held->context();
                // Script numbers are doubles, so sizes are exact up to 2^53 bytes.
                ValueType arguments[] = {Value::from_number(ctx, double(total)),
                                         Value::from_number(ctx, double(used))};
                // The result is converted, not validated: a function that returns nothing gives
                // undefined, which reads as false, so no compaction.
                return Value::to_boolean(ctx, Function<T>::call(ctx, held->function(), 2, arguments));
            };
        }
        if (ValueType value = get(migration_string)) {
            FunctionType function = Value::validated_to_function(ctx, value, "migration");
            // A database that is deleted when its schema differs never has old data to migrate, so
            // asking for both is refused.
            if (config.schema_mode == SchemaMode::ResetFile)
                throw std::invalid_argument("Cannot include 'migration' when 'deleteTesselIfMigrationNeeded' is set.");
            auto held = std::make_shared<HeldFunction>(ctx, function);
            // Runs while the database is being opened. The script gets the old and the new
            // database as two temporary objects that are emptied afterwards, whether the function
            // returns or throws.
            config.migration_function = [held](SharedTessel old_tessel, SharedTessel tessel, tessel::Schema&) {
                ContextType ctx = held->context();
                // `set_binding_context` runs only after the opening has returned, so a migration
                // during the opening finds no delegate yet. The one made here is kept and reused
                // by that later call.
                if (!tessel->m_binding_context)
                    tessel->m_binding_context = std::make_unique<TesselDelegate<T>>(tessel, held->context());
                // Protected until both are emptied below: a collection while the
                // function runs must not finalize them.
                Protected<ObjectType> old_object(ctx, create_instance(ctx, old_tessel));
                Protected<ObjectType> new_object(ctx, create_instance(ctx, tessel));
                // Closes the old database and empties both holders, so an object that the script
                // kept beyond the migration reports itself closed instead of reaching a database
                // whose migration is over.
                auto finish = [&] {
                    old_tessel->close();
                    Wrap::get_holder(ctx, old_object).reset(nullptr);
                    Wrap::get_holder(ctx, new_object).reset(nullptr);
                };
                ValueType arguments[] = {old_object, new_object};
                try {
                    Function<T>::call(ctx, held->function(), 2, arguments);
                }
                catch (...) {
                    // The clean-up must not depend on success; the script's exception then goes on
                    // and makes the opening fail.
                    finish();
                    throw;
                }
                finish();
            };
        }
        if (ValueType value = get(cache_string))
            config.cache = Value::validated_to_boolean(ctx, value, "_cache");
        if (ValueType value = get(notifications_string))
            config.automatic_change_notifications =
                Value::validated_to_boolean(ctx, value, "_automaticChangeNotifications");
        if (ValueType value = get(disable_upgrade_string))
            config.disable_format_upgrade = Value::validated_to_boolean(ctx, value, "disableFormatUpgrade");
    }

    // Applies to every way the path was found, so a relative default path is resolved here as
    // well. The directory is made now because the opening that follows expects it to exist.
    config.path = resolve_tessel_path(config.path);
    ensure_directory_exists_for_file(config.path);
    return schema_given;
}

// Sets up a script object in a strict order: empty holder, configuration, opening, date repair,
// filled holder. If a step throws, the holder is still empty, and the object answers as closed.
template <typename T>
void TesselClass<T>::construct(ContextType ctx, ObjectType this_object, Args& args)
{
    // Emptied first because the steps below can run script code and can throw; until the last line
    // the object must not seem to hold a database.
    auto& holder = Wrap::get_holder(ctx, this_object);
    holder.reset(nullptr);

    tessel::Tessel::Config config;
    ObjectDefaultsMap<T> defaults;
    ConstructorMap<T> constructors;
    bool schema_given = get_tessel_config(ctx, args.count, args.values, config, defaults, constructors);
    SharedTessel tessel =
        create_shared_tessel(ctx, config, schema_given, std::move(defaults), std::move(constructors));

    // The value is empty unless this opening upgraded the file, so the repair runs at the upgrade
    // and not on later openings.
    if (auto from = tessel->upgraded_from_file_format(); from && *from <= 4)
        repair_dates_of_old_format(*tessel);

    holder.reset(new TesselOpening<T>(std::move(tessel), true));
}

// Opens or joins the shared database and makes sure it has a delegate. `config` is taken by value
// because the execution context is written into it here.
template <typename T>
typename TesselClass<T>::SharedTessel
TesselClass<T>::create_shared_tessel(ContextType ctx, tessel::Tessel::Config config, bool schema_given,
                                     ObjectDefaultsMap<T>&& defaults, ConstructorMap<T>&& constructors)
{
    // The identifier comes from the global context, the same one `set_binding_context` checks the
    // delegate against, so a database is not shared between two script contexts.
    config.execution_context = AbstractExecutionContextID(JSContextGetGlobalContext(ctx));
    SharedTessel tessel;
    try {
        tessel = tessel::Tessel::get_shared_tessel(config);
    }
    catch (const TesselFileException& e) {
        // This call throws on both of its paths, so `tessel` cannot be null after the catch block.
        throw_incompatible_synced_tessel_error<T>(ctx, config, e);
    }
    set_binding_context(ctx, tessel, schema_given, std::move(defaults), std::move(constructors));
    return tessel;
}

// Attaches a delegate if the database has none and decides whose defaults and constructors it
// carries. A database joined by a second opening already has one, perhaps with listeners, and
// keeps it.
template <typename T>
void TesselClass<T>::set_binding_context(ContextType ctx, const SharedTessel& tessel, bool schema_given,
                                         ObjectDefaultsMap<T>&& defaults, ConstructorMap<T>&& constructors)
{
    static const String<T> tessel_string("Tessel");
    static const String<T> extend_string("_extendQueryBasedSchema");
    auto global_context = JSContextGetGlobalContext(ctx);
    if (!tessel->m_binding_context)
        tessel->m_binding_context = std::make_unique<TesselDelegate<T>>(tessel, global_context);
    // The cast fails if some other kind of binding context is attached; the assertions stop there,
    // as going on would mean using a foreign delegate or calling functions in the wrong context.
    auto delegate = dynamic_cast<TesselDelegate<T>*>(tessel->m_binding_context.get());
    TESSEL_ASSERT(delegate);
    TESSEL_ASSERT(delegate->context() == global_context);

    // Without a schema, the maps of an earlier opening are left in place; replacing them with
    // empty ones would take the constructors from objects already in use. The exception is a
    // query-based database that has no constructors yet, for which an empty array is extended and
    // parsed.
    if (!schema_given) {
        if (!tessel->is_query_based() || !delegate->m_constructors.empty())
            return;
        ObjectType constructor = Value<T>::validated_to_object(
            ctx, Object<T>::get_property(ctx, Object<T>::global(ctx), tessel_string));
        // The JavaScriptCore C interface reports script exceptions through this out-parameter; the
        // next call but one turns a set one into a C++ exception.
        JSValueRef exception = nullptr;
        ObjectType array = JSObjectMakeArray(ctx, 0, nullptr, &exception);
        jsc::throw_if_exception(ctx, exception);
        ValueType argument = array;
        Function<T>::call(ctx, Object<T>::validated_get_function(ctx, constructor, extend_string), constructor, 1,
                          &argument);
        // The schema it returns is dropped: only the two maps it fills are wanted, as the database
        // is already open.
        Schema<T>::parse_schema(ctx, array, defaults, constructors);
    }
    // Replaces what an earlier opening set, so for a shared database the latest opening with a
    // schema decides for all of them.
    delegate->m_defaults = std::move(defaults);
    delegate->m_constructors = std::move(constructors);
}

// Throws in every case. Errors of another kind pass on as they are; an incompatible synced file
// becomes a script object that carries a configuration with which the script can open the file
// read-only.
template <typename T>
void throw_incompatible_synced_tessel_error(typename T::ContextType ctx, const tessel::Tessel::Config& config,
                                            const TesselFileException& e)
{
    if (e.kind() != TesselFileException::Kind::IncompatibleSyncedTessel)
        throw e;
    using Object = js::Object<T>;
    using Value = js::Value<T>;
    auto configuration = Object::create_empty(ctx);
    // The path is taken from the exception and not from `config`, because the two may name
    // different files.
    Object::set_property(ctx, configuration, "path", Value::from_string(ctx, String<T>(e.path())));
    Object::set_property(ctx, configuration, "readOnly", Value::from_boolean(ctx, true));
    // Added only if the database was opened with a key, so the script can reuse the configuration
    // without supplying it again.
    if (!config.encryption_key.empty())
        Object::set_property(ctx, configuration, "encryption_key",
                             Value::from_binary(ctx, config.encryption_key.data(), config.encryption_key.size()));
    auto error = Object::create_empty(ctx);
    Object::set_property(ctx, error, "name", Value::from_string(ctx, String<T>("IncompatibleSyncedTesselError")));
    Object::set_property(ctx, error, "configuration", configuration);
    throw Exception<T>(ctx, error);
}

// Finds the path that a configuration object refers to, for the static members that work on files
// without opening them. It follows the same precedence as `get_tessel_config`: explicit path, then
// sync settings, then default. Unlike that function it creates no directory and reads no other
// option.
template <typename T>
tessel::Tessel::Config TesselClass<T>::validate_and_normalize_config(ContextType ctx, ValueType value)
{
    static const String<T> path_string("path");
    static const String<T> sync_string("sync");
    static const String<T> tessel_string("Tessel");
    if (!Value<T>::is_object(ctx, value))
        throw std::runtime_error("Invalid argument, expected a Tessel configuration object");
    ObjectType object = Value<T>::to_object(ctx, value);
    tessel::Tessel::Config config;
    ValueType path = Object<T>::get_property(ctx, object, path_string);
    if (Value<T>::is_undefined(ctx, path)) {
        // The sync settings are populated only when there is no path but there is a "sync" value,
        // since they are needed here for nothing but deriving the path.
        if (!Value<T>::is_undefined(ctx, Object<T>::get_property(ctx, object, sync_string))) {
            ObjectType constructor = Value<T>::to_object(
                ctx, Object<T>::get_property(ctx, Object<T>::global(ctx), tessel_string));
            SyncClass<T>::populate_sync_config(ctx, constructor, object, config);
        }
        if (config.path.empty())
            config.path = default_path();
    }
    else {
        config.path = Value<T>::validated_to_string(ctx, path, "path").str();
    }
    config.path = resolve_tessel_path(config.path);
    return config;
}

template <typename T>
void TesselClass<T>::schema_version(ContextType ctx, ObjectType, Args& args, Return& result)
{
    args.validate_maximum(2);
    tessel::Tessel::Config config;
    // The path is resolved as the constructor does it, so the same string names the same file in
    // both places.
    config.path = resolve_tessel_path(Value<T>::validated_to_string(ctx, args[0]).str());
    if (args.count == 2) {
        auto key = Value<T>::validated_to_binary(ctx, args[1], "encryptionKey");
        config.encryption_key.assign(key.data.get(), key.data.get() + key.size);
    }
    uint64_t version = tessel::Tessel::get_schema_version(config);
    // The object store marks "no version" with the greatest 64-bit value, which as a double would
    // read as 2^64; scripts get -1 instead.
    result.set(version == ObjectStore::NotVersioned ? -1.0 : double(version));
}

template <typename T>
void TesselClass<T>::clear_test_state(ContextType, ObjectType, Args& args, Return&)
{
    args.validate_maximum(0);
    // The qualifier is needed: inside the class the plain name would find a member and not the
    // free function of the namespace.
    js::clear_test_state();
}

template <typename T>
void TesselClass<T>::copy_bundled_tessel_files(ContextType, ObjectType, Args& args, Return&)
{
    args.validate_maximum(0);
    js::copy_bundled_tessel_files();
}

// Removes the database and the files beside it. For "/d/a.tessel" these are "/d/a.tessel.lock",
// "/d/a.tessel.note" and the directory "/d/a.tessel.management".
template <typename T>
void TesselClass<T>::delete_file(ContextType ctx, ObjectType, Args& args, Return&)
{
    args.validate_maximum(1);
    // Only the path of the configuration is used; options such as a schema or a key play no part
    // in the deletion.
    std::string path = validate_and_normalize_config(ctx, args[0]).path;
    remove_file(path);
    remove_file(path + ".lock");
    remove_file(path + ".note");
    remove_directory(path + ".management");
}

template <typename T>
void TesselClass<T>::tessel_file_exists(ContextType ctx, ObjectType, Args& args, Return& result)
{
    args.validate_maximum(1);
    result.set(util::File::exists(validate_and_normalize_config(ctx, args[0]).path));
}

// `syncManagerShared` looks this function up by name on the global constructor when it first sets
// up the manager, and passes the text on as the user agent's binding information.
template <typename T>
void TesselClass<T>::create_user_agent_description(ContextType, ObjectType, Args&, Return& result)
{
    result.set("TesselJS/RPC");
}

// Leaves the array as it is. It has to exist nonetheless: `get_tessel_config` and
// `set_binding_context` fetch a function of this name from the constructor and call it for
// query-based databases.
template <typename T>
void TesselClass<T>::extend_query_based_schema(ContextType, ObjectType, Args&, Return&)
{
}

template <typename T>
void TesselClass<T>::get_default_path(ContextType, ObjectType, Return& result)
{
    result.set(default_path());
}

template <typename T>
void TesselClass<T>::set_default_path(ContextType ctx, ObjectType, ValueType value)
{
    assign_default_path(Value<T>::validated_to_string(ctx, value, "defaultPath").str());
}

// Runs the callback inside a transaction, with the database object as `this` and no arguments. A
// return commits and an exception cancels; the callback's return value is ignored.
template <typename T>
void TesselClass<T>::write(ContextType ctx, ObjectType this_object, Args& args, Return&)
{
    args.validate_maximum(1);
    SharedTessel tessel = get_tessel(ctx, this_object);
    // Validated before the transaction begins, so a wrong argument leaves no transaction open.
    FunctionType callback = Value<T>::validated_to_function(ctx, args[0]);
    // Outside the try block: if beginning fails, for example because a transaction is already
    // open, the handler must not cancel a transaction that this call did not start.
    tessel->begin_transaction();
    try {
        Function<T>::call(ctx, callback, this_object, 0, nullptr);
    }
    catch (...) {
        // The callback may have ended the transaction itself; the caller
        // gets the callback's exception either way.
        if (tessel->is_in_transaction())
            tessel->cancel_transaction();
        throw;
    }
    tessel->commit_transaction();
}

template <typename T>
void TesselClass<T>::begin_transaction(ContextType ctx, ObjectType this_object, Args& args, Return&)
{
    args.validate_maximum(0);
    get_tessel(ctx, this_object)->begin_transaction();
}

template <typename T>
void TesselClass<T>::commit_transaction(ContextType ctx, ObjectType this_object, Args& args, Return&)
{
    args.validate_maximum(0);
    SharedTessel tessel = get_tessel(ctx, this_object);
    // A closed database says so before anything about its transaction.
    tessel->check_open();
    tessel->commit_transaction();
}

template <typename T>
void TesselClass<T>::cancel_transaction(ContextType ctx, ObjectType this_object, Args& args, Return&)
{
    args.validate_maximum(0);
    SharedTessel tessel = get_tessel(ctx, this_object);
    // A closed database says so before anything about its transaction.
    tessel->check_open();
    tessel->cancel_transaction();
}

template <typename T>
void TesselClass<T>::add_listener(ContextType ctx, ObjectType this_object, Args& args, Return&)
{
    args.validate_maximum(2);
    std::string name = Value<T>::validated_to_string(ctx, args[0], "notification name").str();
    FunctionType callback = Value<T>::validated_to_function(ctx, args[1]);
    SharedTessel tessel = get_tessel(ctx, this_object);
    // Listeners live on the delegate, which openings of one database share, so they are not tied
    // to the script object they were added through.
    TesselDelegate<T>* delegate = get_delegate(*tessel);
    auto list = listeners_for(*delegate, name);
    if (!list)
        throw_unknown_event(name, true);
    // Found by comparing addresses: listeners for the schema event have an append function of
    // their own, and adding one through the general path would bypass it.
    if (list == &delegate->m_schema)
        delegate->append_schema_listener(callback);
    else
        delegate->append_listener(*list, callback);
}

template <typename T>
void TesselClass<T>::remove_listener(ContextType ctx, ObjectType this_object, Args& args, Return&)
{
    args.validate_maximum(2);
    std::string name = Value<T>::validated_to_string(ctx, args[0], "notification name").str();
    FunctionType callback = Value<T>::validated_to_function(ctx, args[1]);
    SharedTessel tessel = get_tessel(ctx, this_object);
    TesselDelegate<T>* delegate = get_delegate(*tessel);
    auto list = listeners_for(*delegate, name);
    if (!list)
        throw_unknown_event(name, false);
    // Needs the context because script functions are compared as script values. The callback must
    // be the same function object that was added.
    TesselDelegate<T>::drop_listener(ctx, *list, callback);
}

// Clears the listeners of a single event, "change" if no name is given. Listeners for other events
// stay, so a script that wants all of them gone has to name each event.
template <typename T>
void TesselClass<T>::remove_all_listeners(ContextType ctx, ObjectType this_object, Args& args, Return&)
{
    args.validate_maximum(1);
    std::string name = "change";
    if (args.count > 0)
        name = Value<T>::validated_to_string(ctx, args[0], "notification name").str();
    SharedTessel tessel = get_tessel(ctx, this_object);
    TesselDelegate<T>* delegate = get_delegate(*tessel);
    auto list = listeners_for(*delegate, name);
    if (!list)
        throw_unknown_event(name, false);
    list->clear();
}

template <typename T>
void TesselClass<T>::close(ContextType ctx, ObjectType this_object, Args& args, Return&)
{
    args.validate_maximum(0);
    // The returned handle is dropped. The next line dereferences the holder's pointer without a
    // test and relies on this call to turn away an object whose handle is gone.
    get_handle(ctx, this_object);
    // Goes through the holder and not the shared database, because what is closed is this object's
    // opening; other openings of the same database may go on.
    Wrap::get_holder(ctx, this_object).get()->close();
}

// Tries to compact the file and returns whether it did. A refusal is no exception: the result is
// false and the reason is kept on the delegate for `whyNotCompacted`. Only an open transaction
// throws.
template <typename T>
void TesselClass<T>::compact(ContextType ctx, ObjectType this_object, Args& args, Return& result)
{
    args.validate_maximum(0);
    SharedTessel tessel = get_tessel(ctx, this_object);
    if (tessel->is_in_transaction())
        throw std::runtime_error("Cannot compact a Tessel within a transaction.");
    TesselDelegate<T>* delegate = get_delegate(*tessel);
    // Another opening holds results and objects that the compaction's
    // ended read would invalidate: refused before anything is touched.
    if (delegate->m_openings > 1) {
        delegate->m_why_not_compacted = "database";
        result.set(false);
        return;
    }
    tessel::Tessel::CompactRefusal why = tessel::Tessel::CompactRefusal::None;
    bool compacted = tessel->compact(&why);
    // A success stores a null pointer as well, which clears the reason of an earlier refusal. A
    // false result with no reason listed here also reads as null.
    delegate->m_why_not_compacted = why == tessel::Tessel::CompactRefusal::Listener       ? "listener"
                                    : why == tessel::Tessel::CompactRefusal::OtherSession ? "session"
                                                                                          : nullptr;
    result.set(compacted);
}

template <typename T>
void TesselClass<T>::write_copy_to(ContextType ctx, ObjectType this_object, Args& args, Return&)
{
    args.validate_maximum(2);
    // The arguments are checked by hand in this method so that its messages speak of
    // 'writeCopyTo'; the general validators would give other wording.
    if (args.count == 0)
        throw std::runtime_error("At least path has to be provided for 'writeCopyTo'");
    if (!Value<T>::is_string(ctx, args[0]))
        throw std::runtime_error("Argument to 'writeCopyTo' must be a String.");
    // Used exactly as given: it is not resolved against the documents directory, unlike the path
    // of an opening.
    std::string path = Value<T>::to_string(ctx, args[0]).str();
    SharedTessel tessel = get_tessel(ctx, this_object);
    if (args.count == 1) {
        // An empty key asks for a copy without encryption, even if this database is encrypted.
        tessel->write_copy(path, BinaryData());
        return;
    }
    if (!Value<T>::is_binary(ctx, args[1]))
        throw std::runtime_error("Encryption key for 'writeCopyTo' must be a Binary.");
    auto key = Value<T>::to_binary(ctx, args[1]);
    // `key` owns the bytes and must stay in scope until the copy is written.
    tessel->write_copy(path, BinaryData(key.data.get(), key.size));
}

template <typename T>
void TesselClass<T>::delete_model(ContextType ctx, ObjectType this_object, Args& args, Return&)
{
    args.validate_maximum(1);
    SharedTessel tessel = get_tessel(ctx, this_object);
    // Additive is the mode of synced databases, hence the wording of the message below; removing a
    // type is no additive change.
    SchemaMode mode = tessel->config().schema_mode;
    if (mode == SchemaMode::Immutable || mode == SchemaMode::ReadOnly || mode == SchemaMode::Additive)
        throw std::runtime_error("Cannot delete model for a read-only or a synced Tessel.");
    // Comes before the transaction test so that a closed database is reported as closed and not as
    // lacking a transaction.
    tessel->check_open();
    if (!tessel->is_in_transaction())
        throw std::runtime_error("Can only delete objects within a transaction.");
    std::string name = Value<T>::validated_to_string(ctx, args[0], "deleteModel").str();
    Group& group = tessel->read_group();
    ObjectStore::delete_data_for_object(group, name);
    // The stored schema no longer matches the open one, so it is read back from the file and set
    // with the next version, 4 becoming 5. During a migration this is left out, because the
    // migration itself sets schema and version when it ends.
    if (!tessel->is_in_migration())
        tessel->update_schema(ObjectStore::schema_from_group(group), tessel->schema_version() + 1, nullptr,
                              nullptr, true);
}

// Answers for the whole database without an argument, for one stored object if given one, and
// otherwise for the class that the argument names. The object test must come first, as anything
// that is not a stored object is taken as a class.
template <typename T>
void TesselClass<T>::privileges(ContextType ctx, ObjectType this_object, Args& args, Return& result)
{
    args.validate_maximum(1);
    SharedTessel tessel = get_tessel(ctx, this_object);
    if (!tessel->is_query_based())
        throw std::runtime_error("Wrong Tessel type. 'privileges()' is only available for Query-based Tessels.");
    // Each level reports the bits that mean something at that level.
    struct Bit {
        const char* name;
        uint8_t value;
    };
    auto report = [&](uint8_t bits, std::initializer_list<Bit> names) {
        auto object = Object<T>::create_empty(ctx);
        // With bits 3 and the names of the object level, read (1) and update (2) become true,
        // delete (4) and setPermissions (8) false. Names that have no meaning at a level are
        // absent instead of false.
        for (const Bit& bit : names)
            Object<T>::set_property(ctx, object, bit.name, Value<T>::from_boolean(ctx, (bits & bit.value) != 0));
        result.set(object);
    };
    constexpr Bit read{"read", 1}, update{"update", 2}, remove{"delete", 4}, set_permissions{"setPermissions", 8},
        subscribe{"subscribe", 16}, create{"create", 32}, modify_schema{"modifySchema", 64};
    if (args.count == 0) {
        report(tessel->get_privileges(), {read, update, modify_schema, set_permissions});
        return;
    }
    if (T::template ObjectWrap<TesselObjectClass<T>>::has_instance(ctx, args[0])) {
        auto& object = *T::template ObjectWrap<TesselObjectClass<T>>::get_internal(ctx,
                                                                                 Value<T>::to_object(ctx, args[0]));
        // The row may have been deleted since the script got the object, so validity is checked
        // before the row's table and index are used.
        object.check_valid();
        const auto& row = object.row();
        report(tessel->get_object_privileges(*row.get_table(), row.get_index()),
               {read, update, remove, set_permissions});
        return;
    }
    const ObjectSchema& object_schema = object_schema_for_argument(ctx, *tessel, args[0]);
    report(tessel->get_class_privileges(object_schema.name), {read, update, create, subscribe, set_permissions});
}

template <typename T>
void TesselClass<T>::update_schema(ContextType ctx, ObjectType this_object, Args& args, Return&)
{
    args.validate_count(1);
    SharedTessel tessel = get_tessel(ctx, this_object);
    ObjectType array = Value<T>::validated_to_array(ctx, args[0], "schema");
    ObjectDefaultsMap<T> defaults;
    ConstructorMap<T> constructors;
    // Parsed before the transaction test, so a malformed schema is reported even outside a
    // transaction. Parsing changes nothing in the database.
    tessel::Schema schema = Schema<T>::parse_schema(ctx, array, defaults, constructors);
    if (!tessel->is_in_transaction())
        throw std::runtime_error("Can only create object schema within a transaction.");
    // Each call raises the version by one, for example from 2 to 3, so the changed schema is never
    // stored under the old number.
    tessel->update_schema(std::move(schema), tessel->schema_version() + 1, nullptr, nullptr, true);
}

template <typename T>
void TesselClass<T>::get_empty(ContextType ctx, ObjectType this_object, Return& result)
{
    // Uses `get_tessel`, not `get_handle` as the getters below do, because the answer has to be
    // read from the data.
    SharedTessel tessel = get_tessel(ctx, this_object);
    result.set(ObjectStore::is_empty(tessel->read_group()));
}

// The getters below answer on a closed database too; a migration's objects
// have no handle left and answer as a closed one would where they can.
template <typename T>
void TesselClass<T>::get_path(ContextType ctx, ObjectType this_object, Return& result)
{
    result.set(get_handle(ctx, this_object)->config().path);
}

template <typename T>
void TesselClass<T>::get_schema_version(ContextType ctx, ObjectType this_object, Return& result)
{
    uint64_t version = get_handle(ctx, this_object)->schema_version();
    result.set(version == ObjectStore::NotVersioned ? -1.0 : double(version));
}

template <typename T>
void TesselClass<T>::get_schema(ContextType ctx, ObjectType this_object, Return& result)
{
    result.set(Schema<T>::object_for_schema(ctx, get_handle(ctx, this_object)->schema()));
}

template <typename T>
void TesselClass<T>::get_in_memory(ContextType ctx, ObjectType this_object, Return& result)
{
    result.set(get_handle(ctx, this_object)->config().in_memory);
}

template <typename T>
void TesselClass<T>::get_read_only(ContextType ctx, ObjectType this_object, Return& result)
{
    result.set(get_handle(ctx, this_object)->config().immutable());
}

// Tells three cases apart. An object without a handle throws, a closed opening answers false, and
// otherwise the database is asked. The middle test matters because the shared database can be in a
// transaction of another opening.
template <typename T>
void TesselClass<T>::get_is_in_transaction(ContextType ctx, ObjectType this_object, Return& result)
{
    TesselOpening<T>* tessel = Wrap::get_holder(ctx, this_object).get();
    if (!tessel || !*tessel)
        throw ClosedTesselException();
    result.set(!tessel->is_closed_opening() && (*tessel)->is_in_transaction());
}

template <typename T>
void TesselClass<T>::get_is_closed(ContextType ctx, ObjectType this_object, Return& result)
{
    TesselOpening<T>* tessel = Wrap::get_holder(ctx, this_object).get();
    // Never throws for a missing handle; that simply counts as closed. The order of the tests is
    // needed, since each one dereferences what the one before it has checked.
    result.set(!tessel || !*tessel || tessel->is_closed_opening() || (*tessel)->is_closed());
}

template <typename T>
void TesselClass<T>::get_why_not_compacted(ContextType ctx, ObjectType this_object, Return& result)
{
    SharedTessel tessel = get_handle(ctx, this_object);
    // The delegate is not asked for on a closed database; the answer is then null, as it is when
    // nothing was refused.
    auto* delegate = tessel->is_closed() ? nullptr : get_delegate(*tessel);
    if (delegate && delegate->m_why_not_compacted)
        result.set(delegate->m_why_not_compacted);
    else
        result.set_null();
}

template <typename T>
void TesselClass<T>::get_sync_session(ContextType ctx, ObjectType this_object, Return& result)
{
    SharedTessel tessel = get_handle(ctx, this_object);
    // Looks up a session by path and creates none. It goes to the manager directly, so reading
    // this property does not trigger the one-time set-up of `syncManagerShared`.
    if (auto session = SyncManager::shared().get_existing_active_session(tessel->config().path))
        result.set(SessionClass<T>::create_instance(ctx, session));
    else
        result.set_null();
}

template <typename T>
void TesselClass<T>::get_is_partial_tessel(ContextType ctx, ObjectType this_object, Return& result)
{
    result.set(get_handle(ctx, this_object)->is_query_based());
}

// Builds the constructors and hangs the others on the Tessel constructor, with fixed attributes so
// that scripts cannot replace them. Publishing it as a global comes last.
template <typename T>
typename T::ObjectType TesselClass<T>::create_constructor(typename T::ContextType ctx)
{
    using Object = js::Object<T>;
    auto tessel_constructor = T::template ObjectWrap<TesselClass<T>>::create_constructor(ctx);
    auto collection_constructor = T::template ObjectWrap<CollectionClass<T>>::create_constructor(ctx);
    auto list_constructor = T::template ObjectWrap<ListClass<T>>::create_constructor(ctx);
    auto results_constructor = T::template ObjectWrap<ResultsClass<T>>::create_constructor(ctx);
    auto object_constructor = T::template ObjectWrap<TesselObjectClass<T>>::create_constructor(ctx);

    Object::set_property(ctx, tessel_constructor, "Collection", collection_constructor, fixed_property_attributes);
    Object::set_property(ctx, tessel_constructor, "List", list_constructor, fixed_property_attributes);
    Object::set_property(ctx, tessel_constructor, "Results", results_constructor, fixed_property_attributes);
    Object::set_property(ctx, tessel_constructor, "Object", object_constructor, fixed_property_attributes);
    Object::set_property(ctx, tessel_constructor, "Sync", SyncClass<T>::create_constructor(ctx),
                         fixed_property_attributes);

    // Applied before the constructor becomes visible, so no script can open a database with
    // syncing to disk still on when the variable is set.
    apply_disable_sync_to_disk_switch();

    // The configuration code and `syncManagerShared` look this global up by name, so opening a
    // database depends on it and not only scripts do.
    Object::set_property(ctx, Object::global(ctx), "Tessel", tessel_constructor, fixed_property_attributes);
    return tessel_constructor;
}

template class TesselDelegate<jsc::Types>;
// The members that create, find and delete stored objects are instantiated
// with the stored-object class, in js_object.cpp.
template struct TesselClass<jsc::Types>;
// Called from other sources, such as the one for User, which see only the declaration; without
// this instantiation they would not link.
template SyncManager& syncManagerShared<jsc::Types>(JSContextRef);
template void throw_incompatible_synced_tessel_error<jsc::Types>(JSContextRef, const tessel::Tessel::Config&,
                                                                 const TesselFileException&);

} // namespace tessel::js
