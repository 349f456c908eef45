#include <js_tessel.hpp>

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
    static std::string path;
    return path;
}

// The sync manager's files during tests; empty until the first reset.
// Touched from the script thread and the exit handler only.
std::string& test_directory()
{
    static std::string directory;
    return directory;
}

void remove_test_directory_at_exit()
{
    if (!test_directory().empty())
        util::try_remove_dir_recursive(test_directory());
}

} // unnamed namespace

std::string resolve_tessel_path(const std::string& path)
{
    if (path.empty() || path[0] == '/' || path[0] == '.')
        return path;
    return documents_directory() + "/" + path;
}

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
    if (number >= limit)
    {
        std::ostringstream text;
        text << number;
        throw std::invalid_argument("schemaVersion must be below 18446744073709551615, got (" + text.str() + ")");
    }
    return uint64_t(std::trunc(number));
}

void repair_dates_of_old_format(tessel::Tessel& tessel)
{
    auto is_single_date = [](const Property& property) {
        return !is_array(property.type) && base_type(property.type) == tessel::PropertyType::Date;
    };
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
            if (!table)
                continue;
            for (auto& property : object_schema.persisted_properties) {
                if (!is_single_date(property))
                    continue;
                size_t column = table->get_column_index(property.name);
                if (column == npos)
                    continue;
                for (size_t row = 0, size = table->size(); row < size; ++row) {
                    if (table->is_null(column, row))
                        continue;
                    // The old format stored milliseconds where seconds belong.
                    int64_t milliseconds = table->get_timestamp(column, row).get_seconds();
                    table->set_timestamp(column, row,
                                         Timestamp(milliseconds / 1000, int32_t(milliseconds % 1000) * 1000000));
                }
            }
        }
    }
    catch (...) {
        if (tessel.is_in_transaction())
            tessel.cancel_transaction();
        throw;
    }
    tessel.commit_transaction();
}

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

std::once_flag& sync_manager_setup_flag()
{
    static std::once_flag flag;
    return flag;
}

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

    std::string& directory = test_directory();
    if (!directory.empty())
        util::remove_dir_recursive(directory);
    else
        std::atexit(remove_test_directory_at_exit);
    directory = util::make_temp_dir();
    configure_sync_manager(directory, "");
}

std::string default_path()
{
    std::string& path = stored_default_path();
    if (path.empty())
        path = documents_directory() + "/default.tessel";
    return path;
}

void assign_default_path(std::string path)
{
    stored_default_path() = std::move(path);
}

std::string js_type_name_for_property_type(const Property& property)
{
    std::string name;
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

} // namespace tessel::js
