#include <shared_tessel.hpp>

#include <binding_context.hpp>
#include <impl/collection_notifier.hpp>
#include <impl/tessel_coordinator.hpp>
#include <impl/transact_log_handler.hpp>
#include <object_store.hpp>
#include <sync/permissions.hpp>
#include <sync/sync_config.hpp>
#include <sync/sync_file.hpp>
#include <sync/sync_manager.hpp>
#include <sync/sync_user.hpp>

#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/history.hpp>
#include <tessel/sync/history.hpp>
#include <tessel/sync/object.hpp>
#include <tessel/util/assert.hpp>
#include <tessel/util/file.hpp>
#include <tessel/util/to_string.hpp>

#include <cstring>

namespace tessel {

namespace {

// Set for the life of a scope, cleared on every way out.
class FlagSetter {
public:
    explicit FlagSetter(bool& flag) noexcept
        : m_flag(flag)
    {
        m_flag = true;
    }
    ~FlagSetter()
    {
        m_flag = false;
    }
    FlagSetter(const FlagSetter&) = delete;
    FlagSetter& operator=(const FlagSetter&) = delete;

private:
    bool& m_flag;
};

Group& group_of(SharedGroup& sg) noexcept
{
    return _impl::SharedGroupFriend::get_group(sg);
}

} // namespace

MismatchedConfigException::MismatchedConfigException(const char* message, const std::string& path)
    : std::logic_error(util::format(message, path))
{
}

// --- Opening ---

Tessel::Tessel(Config config, std::shared_ptr<_impl::TesselCoordinator> coordinator, PrivateTag)
    : m_config(std::move(config))
    , m_execution_context(m_config.execution_context)
{
    open_with_config(m_config, m_history, m_shared_group, m_read_only_group, this);

    if (m_read_only_group) {
        m_group = m_read_only_group.get();
        m_schema_version = ObjectStore::get_schema_version(*m_group);
        m_schema = ObjectStore::schema_from_group(*m_group);
        // Kept so that the handle leaves the coordinator's list when it
        // closes, and so that the coordinator's cache can hand it out again.
        m_coordinator = std::move(coordinator);
        return;
    }

    if (coordinator && coordinator->get_cached_schema(m_schema, m_schema_version, m_schema_transaction_version)) {
        m_coordinator = std::move(coordinator);
        return;
    }

    // An in-memory file cannot be compacted: it lives only while sessions
    // have it open, and the first opener has just cleared it anyway.
    if (m_config.should_compact_on_launch_function && !m_config.in_memory) {
        Group* group = nullptr;
        if (m_shared_group->try_begin_write(group)) {
            m_shared_group->commit();
            uint64_t used = m_shared_group->get_used_space();
            uint64_t total = m_shared_group->get_free_space() + used;
            if (m_config.should_compact_on_launch_function(total, used))
                compact();
        }
    }

    read_group();
    if (coordinator)
        coordinator->cache_schema(m_schema, m_schema_version, m_schema_transaction_version);
    end_read();

    m_coordinator = std::move(coordinator);
}

Tessel::~Tessel()
{
    if (m_coordinator)
        m_coordinator->unregister_tessel(this);
}

std::shared_ptr<Tessel> Tessel::make_shared_tessel(Config config,
                                                   std::shared_ptr<_impl::TesselCoordinator> coordinator)
{
    return std::make_shared<Tessel>(std::move(config), std::move(coordinator), PrivateTag{});
}

std::shared_ptr<Tessel> Tessel::get_shared_tessel(Config config)
{
    auto coordinator = _impl::TesselCoordinator::get_coordinator(config.path);
    return coordinator->get_tessel(std::move(config));
}

std::shared_ptr<Tessel> Tessel::get_shared_tessel(ThreadSafeReference<Tessel> ref,
                                                  util::Optional<AbstractExecutionContextID> context)
{
    TESSEL_ASSERT(ref.m_tessel);
    std::shared_ptr<Tessel> tessel = std::move(ref.m_tessel);
    tessel->check_not_inherited();
    // The handle's own coordinator holds its entry, even when the registry
    // has been cleared since it was opened.
    auto coordinator = tessel->m_coordinator;
    if (!coordinator)
        coordinator = _impl::TesselCoordinator::get_coordinator(tessel->config().path);
    AnyExecutionContextID id(context);
    if (auto cached = coordinator->find_cached_tessel(tessel->config(), id))
        return cached;
    coordinator->bind_to_context(*tessel, id);
    tessel->m_execution_context = id;
    return tessel;
}

std::shared_ptr<AsyncOpenTask> Tessel::get_synchronized_tessel(Config config)
{
    auto coordinator = _impl::TesselCoordinator::get_coordinator(config.path);
    return coordinator->get_synchronized_tessel(std::move(config));
}

uint64_t Tessel::get_schema_version(const Config& config)
{
    if (auto coordinator = _impl::TesselCoordinator::get_existing_coordinator(config.path))
        return coordinator->get_schema_version();
    Tessel tessel(config, nullptr, PrivateTag{});
    return ObjectStore::get_schema_version(tessel.read_group());
}

namespace {

// The sync manager's recovery directory. Before anything configured the
// manager (a file opened with the sync history alone needs no manager), the
// one of the layout a manager based in the file's own directory would have,
// which is where a script's manager puts it for a file in its Documents
// directory.
std::string recovery_directory_for(const Tessel::Config& config)
{
    util::Optional<std::string> directory;
    if (config.sync_config)
        directory = config.sync_config->recovery_directory;
    if (auto configured = SyncManager::shared().configured_recovery_directory_path(directory))
        return *configured;
    size_t slash = config.path.rfind('/');
    std::string base = slash == std::string::npos ? "." : config.path.substr(0, slash == 0 ? 1 : slash);
    return SyncFileManager(std::move(base)).recovery_directory_path(directory);
}

// The file cannot be read by this version and will never be: it goes where
// the application can still open it read-only to rescue its pending changes,
// and the next open downloads the data afresh. Its lock file and management
// directory stay.
[[noreturn]] void move_aside_incompatible_synced_file(const Tessel::Config& config, const std::string& underlying)
{
    std::string recovery_path;
    try {
        recovery_path = util::reserve_unique_file_name(recovery_directory_for(config), "synced-tessel-XXXXXXX");
        util::File::move(config.path, recovery_path);
    }
    catch (const std::logic_error&) {
        throw;
    }
    catch (...) {
        Tessel::translate_file_exception(config.path, config.immutable());
    }
    throw TesselFileException(
        TesselFileException::Kind::IncompatibleSyncedTessel, recovery_path,
        "The local copy of this synced Tessel was created with an incompatible version of Tessel. It has been moved "
        "aside, and the Tessel will be re-downloaded the next time it is opened. You should write a handler for this "
        "error that uses the provided configuration to open the old Tessel in read-only mode to recover any pending "
        "changes and then remove the Tessel file.",
        underlying);
}

} // namespace

void Tessel::open_with_config(const Config& config, std::unique_ptr<Replication>& history,
                              std::unique_ptr<SharedGroup>& shared_group, std::unique_ptr<Group>& read_only_group,
                              Tessel* tessel)
{
    const char* key = config.encryption_key.empty() ? nullptr : config.encryption_key.data();
    try {
        if (config.immutable()) {
            std::unique_ptr<Group> group;
            if (config.data_buffer.data())
                group = std::make_unique<Group>(config.data_buffer, false);
            else
                group = std::make_unique<Group>(config.path, key, Group::mode_ReadOnly);
            read_only_group = std::move(group);
            return;
        }

        // The session would report a missing directory as a failure to make
        // its management directory; it is the file's directory that is
        // missing.
        size_t slash = config.path.rfind('/');
        if (slash != std::string::npos && slash > 0 && !util::File::exists(config.path.substr(0, slash)))
            throw util::File::NotFound("No such file or directory", config.path);
        // A synchronised file records every local commit as a changeset.
        std::unique_ptr<Replication> new_history;
        if (config.sync_config || config.force_sync_history)
            new_history = sync::create_client_history(config.path);
        else
            new_history = make_in_file_history(config.path);

        SessionOptions options;
        options.durability = config.in_memory ? Durability::MemoryOnly : Durability::Full;
        if (!config.fifo_files_fallback_path.empty()) {
            options.temp_dir = config.fifo_files_fallback_path;
            if (options.temp_dir.back() != '/')
                options.temp_dir += '/';
        }
        options.encryption_key = key;
        // Notifiers and the sessions they deliver to move to versions that
        // another session read, which they do not pin.
        options.keep_newer_versions_while_reading = true;
        options.allow_file_format_upgrade =
            !config.disable_format_upgrade && config.schema_mode != SchemaMode::ResetFile;
        if (tessel) {
            options.upgrade_callback = [tessel](int from_version, int to_version) {
                tessel->m_upgrade_from_version = from_version;
                tessel->m_upgrade_to_version = to_version;
            };
        }
        auto new_shared_group = std::make_unique<SharedGroup>(*new_history, options);
        // The old session goes before the history it was opened over.
        shared_group = std::move(new_shared_group);
        history = std::move(new_history);
    }
    catch (const FileFormatUpgradeRequired&) {
        if (config.schema_mode != SchemaMode::ResetFile)
            translate_file_exception(config.path, config.immutable(), key != nullptr);
        try {
            util::File::remove(config.path);
        }
        catch (...) {
            translate_file_exception(config.path, config.immutable(), key != nullptr);
        }
        open_with_config(config, history, shared_group, read_only_group, tessel);
    }
    catch (const IncompatibleHistories& e) {
        const bool synchronised = config.sync_config || config.force_sync_history;
        const std::string detail = e.what();
        if (!synchronised || detail.find("Incompatible histories. Nonupgradable history schema") == std::string::npos)
            translate_file_exception(config.path, config.immutable(), key != nullptr);
        move_aside_incompatible_synced_file(config, detail);
    }
    catch (const std::logic_error&) {
        throw;
    }
    catch (...) {
        translate_file_exception(config.path, config.immutable(), key != nullptr);
    }
}

void Tessel::translate_file_exception(StringData path, bool immutable, util::Optional<bool> key_given)
{
    using Kind = TesselFileException::Kind;
    try {
        throw;
    }
    catch (const util::File::PermissionDenied& ex) {
        throw TesselFileException(
            Kind::PermissionDenied, ex.get_path(),
            util::format("Unable to open a tessel at path '%1'. Please use a path where your app has %2 permissions.",
                         ex.get_path(), immutable ? "read" : "read-write"),
            ex.what());
    }
    catch (const util::File::Exists& ex) {
        throw TesselFileException(Kind::Exists, ex.get_path(),
                                  util::format("File at path '%1' already exists.", ex.get_path()), ex.what());
    }
    catch (const util::File::NotFound& ex) {
        // A read-only open creates nothing: what is missing is the file.
        throw TesselFileException(Kind::NotFound, ex.get_path(),
                                  util::format(immutable ? "File at path '%1' does not exist."
                                                         : "Directory at path '%1' does not exist.",
                                               ex.get_path()),
                                  ex.what());
    }
    catch (const util::File::AccessError& ex) {
        // A refusal made before the file's path was known names the path
        // opened.
        const std::string error_path = ex.get_path().empty() ? std::string(path) : ex.get_path();
        // The message goes to scripts and users: the error's own text,
        // without the native call stack and without the " Path: " and path
        // that the error's message appends, as the message names the file
        // already. A path inside the text is cut out with the quotes or
        // separators around it. The underlying text keeps it all, for logs.
        const char* bare = ex.std::runtime_error::what();
        std::string detail = bare;
        size_t pos = error_path.empty() ? std::string::npos : detail.find(error_path);
        if (pos != std::string::npos && pos > 0)
            detail.erase(pos - 1, error_path.size() + 2);
        // The file's contents refused: say so, not only what the check met.
        // An encrypted file read without its key or with another one reads
        // as damage from its first bytes on, and the core says so after its
        // refusal: the handle names the key first in its own words, so that
        // an app does not take a file it can still open for a lost one.
        if (dynamic_cast<const InvalidDatabase*>(&ex) && detail != "Read-only access to empty Tessel file") {
            size_t key_said = detail.find(": the encryption key may be");
            const bool names_key = key_said != std::string::npos;
            if (names_key && key_given) {
                size_t end = detail.find(". ", key_said);
                detail.erase(key_said, end == std::string::npos ? std::string::npos : end - key_said);
            }
            const bool decryption_failed = detail == "Tessel file decryption failed";
            const bool header_unreadable = detail.compare(0, 16, "Invalid mnemonic") == 0;
            const bool key_may_be_at_fault = names_key || header_unreadable;
            const char* what = "The database file is damaged";
            if (key_given && !*key_given && key_may_be_at_fault)
                what = "The database file may be encrypted and no encryption key was given, or it is damaged";
            else if (key_given && *key_given && key_may_be_at_fault)
                what = "The encryption key may be wrong, or the database file is damaged";
            else if (decryption_failed)
                what = "The database file is damaged or the encryption key is wrong";
            // Without word of a key, the core's own text names it already.
            if (!names_key || key_given)
                detail = util::format("%1 (%2)", what, detail);
        }
        Kind kind =
            std::strcmp(bare, "Bad or incompatible history type") == 0 ? Kind::BadHistoryError : Kind::AccessError;
        throw TesselFileException(kind, error_path,
                                  util::format("Unable to open a tessel at path '%1': %2.", error_path, detail),
                                  ex.what());
    }
    catch (const IncompatibleLockFile& ex) {
        throw TesselFileException(Kind::IncompatibleLockFile, std::string(path),
                                  "Tessel file is currently open in another process which cannot share access with "
                                  "this process. All processes sharing a single file must be the same architecture.",
                                  ex.what());
    }
    catch (const FileFormatUpgradeRequired& ex) {
        throw TesselFileException(Kind::FormatUpgradeRequired, std::string(path),
                                  "The Tessel file format must be allowed to be upgraded in order to proceed.",
                                  ex.what());
    }
}

// --- Queries and checks ---

bool Tessel::is_query_based() const noexcept
{
    return m_config.sync_config && m_config.sync_config->query_based;
}

bool Tessel::inherited() const noexcept
{
    return m_coordinator && m_coordinator->inherited();
}

// Every property read passes here: the refusal's message is built apart, so
// that the test stays a load and a compare.
void Tessel::check_not_inherited() const
{
    if (TESSEL_UNLIKELY(inherited()))
        refuse_inherited();
}

void Tessel::refuse_inherited() const
{
    throw std::runtime_error(m_config.path + ": A Tessel cannot be used in a child process that inherited it");
}

void Tessel::check_open() const
{
    if (is_closed())
        throw ClosedTesselException();
    check_not_inherited();
}

void Tessel::check_thread() const
{
    check_not_inherited();
    if (m_execution_context.kind() == AnyExecutionContextID::Kind::Thread &&
        m_execution_context.value() != AnyExecutionContextID::thread_value(::pthread_self()))
        throw IncorrectThreadException();
}

void Tessel::check_in_write() const
{
    if (!is_in_transaction())
        throw InvalidTransactionException("Cannot modify managed objects outside of a write transaction.");
}

void Tessel::check_transactions_allowed() const
{
    if (m_config.immutable())
        throw InvalidTransactionException("Can't perform transactions on read-only Tessels.");
}

void Tessel::check_can_write() const
{
    if (m_config.read_only())
        throw InvalidTransactionException("Can't perform transactions on read-only Tessels.");
}

bool Tessel::is_in_transaction() const noexcept
{
    return m_shared_group && m_shared_group->get_transact_stage() == SharedGroup::transact_Writing;
}

Group& Tessel::read_group()
{
    check_open();
    if (!m_group)
        begin_read(VersionID());
    return *m_group;
}

Table* Tessel::table_for_object_type(StringData object_type)
{
    Group& group = read_group();
    if (m_class_table_hint < group.size()) {
        // Table names are unique: a name that matches is the table a
        // search by name would find.
        StringData type = ObjectStore::object_type_for_table_name(group.get_table_name(m_class_table_hint));
        if (!type.is_null() && type == object_type)
            return group.get_table_accessor(m_class_table_hint);
    }
    Table* table = ObjectStore::table_for_object_type(group, object_type).get();
    m_class_table_hint = table ? table->get_index_in_group() : npos;
    return table;
}

VersionID Tessel::current_transaction_version() const
{
    check_thread();
    check_open();
    check_transactions_allowed();
    return m_shared_group->get_version_of_current_transaction();
}

bool Tessel::can_deliver_notifications() const noexcept
{
    if (m_config.immutable() || !m_config.automatic_change_notifications)
        return false;
    if (m_binding_context && !m_binding_context->can_deliver_notifications())
        return false;
    return true;
}

// --- Transactions ---

void Tessel::begin_read(VersionID version)
{
    TESSEL_ASSERT(!m_group);
    m_shared_group->begin_read(version);
    m_group = &group_of(*m_shared_group);
    add_schema_change_handler();
    reload_schema_if_needed();
}

void Tessel::end_read() noexcept
{
    if (m_shared_group && m_group)
        m_shared_group->end_read();
    m_group = nullptr;
}

void Tessel::begin_transaction()
{
    check_can_write();
    check_thread();
    check_open();
    if (is_in_transaction())
        throw InvalidTransactionException("The Tessel is already in a write transaction");

    // A callback may drop the last other owner of the handle or of its
    // coordinator.
    auto self = weak_from_this().lock();
    auto coordinator = m_coordinator;

    if (m_delivering_notifications || !coordinator) {
        // A callback's write: the rest of its round first, at the version
        // their changes lead to. They may close the handle or write.
        if (m_delivery_round) {
            _impl::DeliveryRound::finish(*this);
            check_open();
            if (is_in_transaction())
                throw InvalidTransactionException("The Tessel is already in a write transaction");
        }
        read_group();
        _impl::NotifierPackage no_notifiers;
        _impl::transaction::begin(m_shared_group, m_binding_context.get(), no_notifiers);
        return;
    }

    read_group();
    {
        FlagSetter delivering(m_delivering_notifications);
        try {
            coordinator->begin_write_with_notifications(*this);
        }
        catch (const _impl::UnsupportedSchemaChange&) {
            translate_schema_error();
        }
        catch (...) {
            // A callback threw after the write had begun. The caller hears
            // that the write did not begin, so none is left open.
            if (is_in_transaction()) {
                try {
                    cancel_transaction();
                }
                catch (...) {
                }
            }
            throw;
        }
    }
    refresh_schema_cache();
}

void Tessel::commit_transaction()
{
    check_can_write();
    check_thread();
    if (!is_in_transaction())
        throw InvalidTransactionException("Can't commit a non-existing write transaction");
    if (m_delivery_round) {
        _impl::DeliveryRound::finish(*this);
        if (!is_in_transaction())
            throw InvalidTransactionException("Can't commit a non-existing write transaction");
    }

    if (auto coordinator = m_coordinator)
        coordinator->commit_write(*this);
    else
        _impl::transaction::commit(*m_shared_group);
    refresh_schema_cache();
    clear_permission_cache();
}

void Tessel::cancel_transaction()
{
    check_can_write();
    check_thread();
    if (!is_in_transaction())
        throw InvalidTransactionException("Can't cancel a non-existing write transaction");
    if (m_delivery_round) {
        _impl::DeliveryRound::finish(*this);
        if (!is_in_transaction())
            throw InvalidTransactionException("Can't cancel a non-existing write transaction");
    }
    _impl::transaction::cancel(*m_shared_group, m_binding_context.get());
    clear_permission_cache();
    if (auto coordinator = m_coordinator)
        coordinator->end_write_notifiers(*this);
}

void Tessel::invalidate()
{
    check_open();
    check_thread();
    check_transactions_allowed();
    if (m_delivering_notifications)
        return;
    if (is_in_transaction())
        cancel_transaction();
    if (m_group) {
        // Both caches read the group that is going away.
        m_permissions_cache.reset();
        m_table_info_cache.reset();
    }
    end_read();
}

bool Tessel::refresh()
{
    check_thread();
    check_transactions_allowed();
    if (is_in_transaction() || m_delivering_notifications)
        return false;
    clear_permission_cache();

    auto self = weak_from_this().lock();
    auto coordinator = m_coordinator;
    FlagSetter delivering(m_delivering_notifications);

    if (m_binding_context) {
        m_binding_context->before_notify();
        // The binding may have closed the handle.
        if (is_closed())
            return false;
    }

    if (m_group) {
        bool changed;
        try {
            if (coordinator) {
                changed = coordinator->advance_to_latest(*this);
            }
            else {
                uint64_t old_version = m_shared_group->get_version_of_current_transaction().version;
                _impl::NotifierPackage no_notifiers;
                _impl::transaction::advance_with_notifiers(m_shared_group, m_binding_context.get(), no_notifiers);
                changed = m_shared_group &&
                          m_shared_group->get_version_of_current_transaction().version != old_version;
            }
        }
        catch (const _impl::UnsupportedSchemaChange&) {
            translate_schema_error();
        }
        refresh_schema_cache();
        return changed;
    }

    read_group();
    if (coordinator)
        coordinator->deliver_ready_notifiers(*this);
    return true;
}

void Tessel::notify()
{
    // The parent's signal, if it reaches here at all, is the parent's.
    if (is_closed() || is_in_transaction() || inherited())
        return;
    check_thread();
    clear_permission_cache();

    auto self = weak_from_this().lock();
    auto coordinator = m_coordinator;
    if (!coordinator)
        return;

    if (m_binding_context) {
        m_binding_context->before_notify();
        if (is_closed() || is_in_transaction())
            return;
    }

    if (!m_shared_group->has_changed()) {
        FlagSetter delivering(m_delivering_notifications);
        coordinator->deliver_ready_notifiers(*this);
        return;
    }

    if (m_binding_context) {
        m_binding_context->changes_available();
        if (is_closed() || !m_shared_group->has_changed())
            return;
    }

    FlagSetter delivering(m_delivering_notifications);
    if (!m_auto_refresh)
        return;
    if (m_group) {
        try {
            coordinator->advance_to_latest_ready(*this);
        }
        catch (const _impl::UnsupportedSchemaChange&) {
            translate_schema_error();
        }
        catch (const InvalidDatabase&) {
            // Called from the event loop, which nobody can catch for: the
            // handle reads on at its snapshot. The notifiers' run meets the
            // same snapshot and hands their callbacks the refusal, and the
            // next refresh() refuses again.
        }
        refresh_schema_cache();
    }
    else {
        if (m_binding_context)
            m_binding_context->did_change({}, {}, true);
        if (!is_closed())
            coordinator->deliver_ready_notifiers(*this);
    }
}

// --- Schema ---

Schema Tessel::get_full_schema()
{
    // An immutable handle reads the coordinator's cache without a refresh.
    check_not_inherited();
    if (!m_config.immutable())
        refresh();
    if (m_dynamic_schema)
        return m_schema;
    if (m_config.immutable())
        return ObjectStore::schema_from_group(*m_read_only_group);
    Schema cached;
    uint64_t cached_version, cached_transaction;
    if (m_coordinator && m_coordinator->get_cached_schema(cached, cached_version, cached_transaction) &&
        cached_transaction == m_shared_group->get_version_of_current_transaction().version)
        return cached;
    return ObjectStore::schema_from_group(read_group());
}

void Tessel::set_schema(const Schema& reference, Schema schema)
{
    m_dynamic_schema = false;
    schema.copy_table_columns_from(reference);
    m_schema = std::move(schema);
    if (m_binding_context)
        m_binding_context->schema_did_change(m_schema);
}

bool Tessel::schema_change_needs_write(Schema& schema, std::vector<SchemaChange>& changes, uint64_t version)
{
    const uint64_t file = m_schema_version;
    if (file == version && changes.empty())
        return false;

    switch (m_config.schema_mode) {
        case SchemaMode::Automatic:
            if (file > version && file != ObjectStore::NotVersioned)
                throw InvalidSchemaVersionException(file, version);
            return true;
        case SchemaMode::Immutable:
            if (version != file)
                throw InvalidSchemaVersionException(file, version);
            ObjectStore::verify_compatible_for_read_only(changes);
            return false;
        case SchemaMode::ReadOnly:
            ObjectStore::verify_compatible_for_read_only(changes);
            return false;
        case SchemaMode::ResetFile:
            if (file == ObjectStore::NotVersioned)
                return true;
            if (file == version && !ObjectStore::needs_migration(changes))
                return true;
            if (!reset_file(schema, changes)) {
                // Others have the file open and would lose their commits:
                // what cannot be done in place is refused instead.
                ObjectStore::verify_no_migration_required(changes);
            }
            return true;
        case SchemaMode::Additive: {
            bool will_apply = ObjectStore::verify_valid_additive_changes(changes, file < version);
            return will_apply || file != version;
        }
        case SchemaMode::Manual:
            if (file > version && file != ObjectStore::NotVersioned)
                throw InvalidSchemaVersionException(file, version);
            if (file == version)
                ObjectStore::verify_no_migration_required(changes);
            return true;
    }
    TESSEL_UNREACHABLE();
}

bool Tessel::reset_file(Schema& schema, std::vector<SchemaChange>& changes)
{
    // A reset decided inside the write transaction of a schema update gives
    // the write lock up first and takes it again on the new file.
    bool was_writing = is_in_transaction();
    if (was_writing)
        _impl::transaction::cancel(*m_shared_group, nullptr);
    end_read();
    if (!m_shared_group->remove_file_if_alone()) {
        if (was_writing) {
            read_group();
            _impl::transaction::begin_without_notifications(*m_shared_group);
        }
        return false;
    }

    // The caches read the group of the session that goes.
    m_permissions_cache.reset();
    m_table_info_cache.reset();
    m_group = nullptr;
    m_shared_group.reset();
    m_history.reset();
    open_with_config(m_config, m_history, m_shared_group, m_read_only_group, this);

    m_schema_transaction_version = uint64_t(-1);
    m_pending_schema = util::none;
    Group& group = read_group();
    m_schema = ObjectStore::schema_from_group(group);
    m_schema_version = ObjectStore::get_schema_version(group);
    changes = m_schema.compare(schema);
    if (m_coordinator)
        m_coordinator->clear_schema_cache(m_schema_version);
    if (was_writing)
        _impl::transaction::begin_without_notifications(*m_shared_group);
    return true;
}

void Tessel::add_schema_change_handler()
{
    if (m_config.immutable())
        return;
    m_group->set_schema_change_notification_handler([this] {
        m_pending_schema = ObjectStore::schema_from_group(*m_group);
        m_schema_version = ObjectStore::get_schema_version(*m_group);
        if (m_dynamic_schema)
            m_schema = *m_pending_schema;
        else
            m_schema.copy_table_columns_from(*m_pending_schema);
        if (m_binding_context)
            m_binding_context->schema_did_change(m_schema);
    });
}

void Tessel::reload_schema_if_needed()
{
    TESSEL_ASSERT(!m_read_only_group);
    uint64_t version = m_shared_group->get_version_of_current_transaction().version;
    if (version == m_schema_transaction_version)
        return;
    m_schema_transaction_version = version;
    m_schema_version = ObjectStore::get_schema_version(*m_group);
    Schema schema = ObjectStore::schema_from_group(*m_group);
    if (m_coordinator)
        m_coordinator->cache_schema(schema, m_schema_version, version);

    if (m_dynamic_schema) {
        if (m_schema == schema)
            m_schema.copy_table_columns_from(schema);
        else
            m_schema = std::move(schema);
    }
    else {
        ObjectStore::verify_valid_external_changes(m_schema.compare(schema, true));
        m_schema.copy_table_columns_from(schema);
    }
    if (m_binding_context)
        m_binding_context->schema_did_change(m_schema);
}

void Tessel::refresh_schema_cache()
{
    if (!m_shared_group)
        return;
    uint64_t version = m_shared_group->get_version_of_current_transaction().version;
    if (m_coordinator) {
        if (m_pending_schema)
            m_coordinator->cache_schema(*m_pending_schema, m_schema_version, version);
        else
            m_coordinator->advance_schema_cache(m_schema_transaction_version, version);
    }
    m_schema_transaction_version = version;
    m_pending_schema = util::none;
}

void Tessel::translate_schema_error()
{
    Config config = m_config;
    config.schema = util::none;
    config.should_compact_on_launch_function = nullptr;
    auto current = make_shared_tessel(std::move(config), nullptr);
    ObjectStore::verify_valid_external_changes(m_schema.compare(current->schema(), true));
    throw;
}

void Tessel::update_schema(Schema schema, uint64_t version, MigrationFunction migration_function,
                           DataInitializationFunction initialization_function, bool in_transaction)
{
    schema.validate();
    Schema actual = get_full_schema();
    std::vector<SchemaChange> changes = actual.compare(schema);
    if (!schema_change_needs_write(schema, changes, version)) {
        set_schema(actual, std::move(schema));
        return;
    }

    if (!in_transaction) {
        read_group();
        _impl::transaction::begin_without_notifications(*m_shared_group);
        // Another writer may have changed the schema before the write lock
        // was ours.
        if (m_pending_schema) {
            actual = *m_pending_schema;
            changes = actual.compare(schema);
            bool needs_write;
            try {
                needs_write = schema_change_needs_write(schema, changes, version);
            }
            catch (...) {
                if (is_in_transaction())
                    _impl::transaction::cancel(*m_shared_group, nullptr);
                throw;
            }
            if (!needs_write) {
                _impl::transaction::cancel(*m_shared_group, nullptr);
                refresh_schema_cache();
                set_schema(actual, std::move(schema));
                return;
            }
        }
        refresh_schema_cache();
    }

    try {
        uint64_t old_version = m_schema_version;
        if (migration_function && m_config.schema_mode != SchemaMode::Additive) {
            // The handle shows the target schema and version while the
            // migration runs, and the old ones again on every way out.
            std::swap(m_schema, schema);
            std::swap(m_schema_version, version);
            m_in_migration = true;
            try {
                auto migrate = [&] {
                    Config old_config = m_config;
                    old_config.should_compact_on_launch_function = nullptr;
                    auto old_tessel = make_shared_tessel(std::move(old_config), nullptr);
                    // Reads the last committed version and refuses every
                    // transaction.
                    old_tessel->m_config.schema_mode = SchemaMode::Immutable;
                    migration_function(old_tessel, shared_from_this(), m_schema);
                };
                ObjectStore::apply_schema_changes(read_group(), version, m_schema, m_schema_version,
                                                  m_config.schema_mode, changes, util::none, migrate);
            }
            catch (...) {
                std::swap(m_schema, schema);
                std::swap(m_schema_version, version);
                m_in_migration = false;
                // Moved, not copied: the pointers into it stay valid.
                m_failed_migration_schemas.push_back(std::move(schema));
                throw;
            }
            std::swap(m_schema, schema);
            std::swap(m_schema_version, version);
            m_in_migration = false;
        }
        else {
            // A query-based file gets its subscription table, default
            // permissions and the user's roles with the schema.
            util::Optional<std::string> sync_user_id;
            if (is_query_based() && m_config.sync_config->user)
                sync_user_id = m_config.sync_config->user->identity();
            ObjectStore::apply_schema_changes(read_group(), m_schema_version, schema, version,
                                              m_config.schema_mode, changes, std::move(sync_user_id), nullptr);
        }

        if (initialization_function && old_version == ObjectStore::NotVersioned) {
            uint64_t stored_version = ObjectStore::get_schema_version(read_group());
            std::swap(m_schema, schema);
            std::swap(m_schema_version, stored_version);
            try {
                initialization_function(shared_from_this());
            }
            catch (...) {
                std::swap(m_schema, schema);
                std::swap(m_schema_version, stored_version);
                throw;
            }
            std::swap(m_schema, schema);
            std::swap(m_schema_version, stored_version);
        }

        if (!in_transaction)
            commit_transaction();
    }
    catch (...) {
        if (!in_transaction && is_in_transaction())
            _impl::transaction::cancel(*m_shared_group, nullptr);
        throw;
    }

    m_schema = std::move(schema);
    m_schema_version = ObjectStore::get_schema_version(read_group());
    m_dynamic_schema = false;
    if (m_coordinator)
        m_coordinator->clear_schema_cache(version);
    if (m_binding_context)
        m_binding_context->schema_did_change(m_schema);
}

// --- Privileges ---

void Tessel::clear_permission_cache() noexcept
{
    if (m_permissions_cache)
        m_permissions_cache->clear();
}

bool Tessel::init_permission_cache()
{
    check_thread();
    if (m_permissions_cache) {
        // Inside a write transaction every query may follow a change.
        if (is_in_transaction())
            m_permissions_cache->clear();
        return true;
    }
    // Only a query-based synchronised file, opened by a user who is no
    // administrator, keeps a permission cache.
    if (!is_query_based())
        return false;
    const auto& user = m_config.sync_config->user;
    if (!user || user->token_type() == SyncUser::TokenType::Admin || user->is_admin())
        return false;
    Group& group = read_group();
    m_table_info_cache = std::make_unique<sync::TableInfoCache>(group);
    m_permissions_cache = std::make_unique<sync::PermissionCache>(group, *m_table_info_cache, user->identity());
    return true;
}

namespace {

// What the privileges of a containing level leave of a contained one: nothing
// without Read, reading alone without Update, else `all`.
uint8_t limit_by(uint32_t outer, uint8_t read_only, uint8_t all)
{
    if (!(outer & Read))
        return 0;
    if (!(outer & Update))
        return read_only;
    return all;
}

} // namespace

uint8_t Tessel::get_privileges()
{
    if (!init_permission_cache())
        return AllTessel;
    return uint8_t(AllTessel & m_permissions_cache->get_tessel_privileges());
}

uint8_t Tessel::get_class_privileges(StringData object_type)
{
    if (!init_permission_cache())
        return AllClass;
    const uint8_t file_mask = limit_by(m_permissions_cache->get_tessel_privileges(), Read | Subscribe, AllClass);
    return uint8_t(m_permissions_cache->get_class_privileges(object_type) & file_mask);
}

uint8_t Tessel::get_object_privileges(const Table& table, size_t row_ndx)
{
    if (!init_permission_cache())
        return AllObject;
    const std::string object_type(ObjectStore::object_type_for_table_name(table.get_name()));
    // The handle's table-info cache may describe an older version of the
    // file than the row's.
    sync::TableInfoCache table_info(read_group());
    const sync::ObjectID id = sync::object_id_for_row(table_info, table, row_ndx);
    const uint8_t file_mask = limit_by(m_permissions_cache->get_tessel_privileges(), Read, AllObject);
    const uint8_t class_mask = limit_by(m_permissions_cache->get_class_privileges(object_type), Read, AllObject);
    return uint8_t(file_mask & class_mask & m_permissions_cache->get_object_privileges(object_type, id));
}

// --- File operations ---

bool Tessel::compact(CompactRefusal* why)
{
    check_thread();
    if (m_config.read_only())
        throw InvalidTransactionException("Can't compact a read-only Tessel");
    if (is_in_transaction())
        throw InvalidTransactionException("Can't compact a Tessel within a write transaction");
    check_open();
    end_read();
    auto refuse = [&](CompactRefusal reason) {
        if (why)
            *why = reason;
        return false;
    };
    // The coordinator's sessions, which its notifiers run on, are sessions
    // on the file like any other.
    if (m_coordinator && !m_coordinator->inherited()) {
        // Held: the notifiers let go of their references to this handle.
        auto self = shared_from_this();
        using HelperSessions = _impl::TesselCoordinator::HelperSessions;
        switch (m_coordinator->end_helper_sessions_for(*this)) {
            case HelperSessions::Ended:
                break;
            case HelperSessions::Listener:
                return refuse(CompactRefusal::Listener);
            case HelperSessions::OtherHandle:
                return refuse(CompactRefusal::OtherSession);
        }
    }
    if (!m_shared_group->compact(false, util::none))
        return refuse(CompactRefusal::OtherSession);
    if (why)
        *why = CompactRefusal::None;
    return true;
}

void Tessel::write_copy(StringData path, BinaryData key)
{
    if (key.data() && key.size() != 64)
        throw InvalidEncryptionKeyException();
    check_thread();
    try {
        read_group().write_to_path(std::string(path), key.data(), 0, true);
    }
    catch (...) {
        translate_file_exception(path);
    }
}

void Tessel::close()
{
    if (m_coordinator)
        m_coordinator->unregister_tessel(this);
    m_permissions_cache.reset();
    m_table_info_cache.reset();
    m_group = nullptr;
    m_shared_group.reset();
    m_history.reset();
    m_read_only_group.reset();
    m_binding_context.reset();
    m_coordinator.reset();
}

} // namespace tessel
