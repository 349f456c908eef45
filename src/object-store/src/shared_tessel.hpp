#ifndef TESSEL_OBJECT_STORE_SHARED_TESSEL_HPP
#define TESSEL_OBJECT_STORE_SHARED_TESSEL_HPP

#include <execution_context_id.hpp>
#include <schema.hpp>
#include <schema_mode.hpp>

#include <tessel/binary_data.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/string_data.hpp>
#include <tessel/table_ref.hpp>
#include <tessel/util/optional.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessel {

class AsyncOpenTask;
class BindingContext;
class Group;
class Replication;
class SharedGroup;
class Tessel;
class Table;
struct SyncConfig;

namespace _impl {
class DeliveryRound;
class TesselCoordinator;
} // namespace _impl

namespace sync {
class PermissionCache;
class TableInfoCache;
} // namespace sync

// Privileges of query-based synchronisation, as bit masks.
enum ComputedPrivileges : uint8_t {
    Read = 1,
    Update = 2,
    Delete = 4,
    SetPermissions = 8,
    Subscribe = 16,
    Create = 32,
    ModifySchema = 64,

    AllTessel = Read | Update | SetPermissions | ModifySchema,
    AllClass = Read | Update | SetPermissions | Subscribe | Create,
    AllObject = Read | Update | Delete | SetPermissions,
};

// A handle opened without a thread, passed to the thread that resolves it
// through `Tessel::get_shared_tessel(ThreadSafeReference<Tessel>, ...)`. Moves
// only; one thread at a time.
template <class T>
class ThreadSafeReference;

template <>
class ThreadSafeReference<Tessel> {
public:
    ThreadSafeReference() noexcept = default;
    explicit ThreadSafeReference(std::shared_ptr<Tessel> tessel) noexcept
        : m_tessel(std::move(tessel))
    {
    }
    ThreadSafeReference(ThreadSafeReference&&) noexcept = default;
    ThreadSafeReference& operator=(ThreadSafeReference&&) noexcept = default;
    ThreadSafeReference(const ThreadSafeReference&) = delete;
    ThreadSafeReference& operator=(const ThreadSafeReference&) = delete;

private:
    friend class Tessel;
    std::shared_ptr<Tessel> m_tessel;
};

// One thread's (or one binding context's) handle on one database file. Owns
// that thread's session on the file, the schema as the handle sees it and the
// binding's delegate. Held by shared pointers and made through the
// coordinator of the file's path; used by the thread or context it is bound
// to only, except `close()` and the two queries that read the stage.
// A child of fork() inherits handles that stay its parent's, with their
// coordinator, whose mutexes a parent thread may have held at the fork:
// every call on one refuses (std::runtime_error "A Tessel cannot be used in
// a child process that inherited it") before it touches the coordinator,
// but for notify(), which does nothing, and for closing and destruction,
// which let go of only what the child holds.
class Tessel : public std::enable_shared_from_this<Tessel> {
public:
    using MigrationFunction = std::function<void(std::shared_ptr<Tessel> old_tessel,
                                                 std::shared_ptr<Tessel> tessel, Schema&)>;
    using DataInitializationFunction = std::function<void(std::shared_ptr<Tessel> tessel)>;
    using ShouldCompactOnLaunchFunction = std::function<bool(uint64_t total_bytes, uint64_t used_bytes)>;

    // The open configuration. A plain value; the coordinator checks each
    // opener's against the first one's.
    struct Config {
        std::string path;
        // An image of a database file, attached without copying and without
        // ownership; only with SchemaMode::Immutable and `in_memory`.
        BinaryData data_buffer;
        // 64 bytes, or empty for a plain file.
        std::vector<char> encryption_key;
        // Where named pipes go when they cannot be made next to the file.
        std::string fifo_files_fallback_path;
        bool in_memory = false;
        SchemaMode schema_mode = SchemaMode::Automatic;
        // None takes whatever schema the file holds.
        util::Optional<Schema> schema;
        uint64_t schema_version = uint64_t(-1);
        MigrationFunction migration_function;
        DataInitializationFunction initialization_function;
        ShouldCompactOnLaunchFunction should_compact_on_launch_function;
        // The coordinator may hand out a live handle of the same context.
        bool cache = true;
        bool disable_format_upgrade = false;
        bool automatic_change_notifications = true;
        // None binds the handle to the opening thread.
        util::Optional<AbstractExecutionContextID> execution_context;
        std::shared_ptr<SyncConfig> sync_config;
        bool force_sync_history = false;

        bool immutable() const noexcept
        {
            return schema_mode == SchemaMode::Immutable;
        }
        bool read_only() const noexcept
        {
            return schema_mode == SchemaMode::Immutable || schema_mode == SchemaMode::ReadOnly;
        }
    };

    Tessel(const Tessel&) = delete;
    Tessel& operator=(const Tessel&) = delete;
    ~Tessel();

    // The cached handle of the calling thread or context, or a new one.
    static std::shared_ptr<Tessel> get_shared_tessel(Config config);
    // Resolves a handle opened unbound on the calling thread or context.
    static std::shared_ptr<Tessel> get_shared_tessel(ThreadSafeReference<Tessel> ref,
                                                     util::Optional<AbstractExecutionContextID> context = util::none);
    // Downloads a synchronised file completely before a handle opens it.
    static std::shared_ptr<AsyncOpenTask> get_synchronized_tessel(Config config);
    // Constructs a handle that opens the file; `coordinator` is null for the
    // handle's own temporary handles.
    static std::shared_ptr<Tessel> make_shared_tessel(Config config,
                                                      std::shared_ptr<_impl::TesselCoordinator> coordinator);
    // The file's schema version without keeping it open (and creating it when
    // missing); the live coordinator's when there is one.
    static uint64_t get_schema_version(const Config& config);
    // Opens the file as `config` says; `tessel` (may be null) only learns the
    // versions of a format upgrade. The out-parameters keep what they held
    // when this throws.
    static void open_with_config(const Config& config, std::unique_ptr<Replication>& history,
                                 std::unique_ptr<SharedGroup>& shared_group,
                                 std::unique_ptr<Group>& read_only_group, Tessel* tessel);
    // Inside a catch handler: rethrows the error in flight as a
    // TesselFileException, or unchanged when it is of no known kind.
    // `key_given`, when known, says whether the open that failed had an
    // encryption key: a file it could not read may want one, or another.
    [[noreturn]] static void translate_file_exception(StringData path, bool immutable = false,
                                                      util::Optional<bool> key_given = util::none);

    const Config& config() const noexcept
    {
        return m_config;
    }
    const Schema& schema() const noexcept
    {
        return m_schema;
    }
    uint64_t schema_version() const noexcept
    {
        return m_schema_version;
    }
    bool is_in_migration() const noexcept
    {
        return m_in_migration;
    }
    bool is_closed() const noexcept
    {
        return !m_read_only_group && !m_shared_group;
    }
    bool is_query_based() const noexcept;
    util::Optional<int> upgraded_from_file_format() const noexcept
    {
        if (m_upgrade_from_version != m_upgrade_to_version)
            return m_upgrade_from_version;
        return util::none;
    }

    // Usage checks; each throws and changes nothing. Both check_open() and
    // check_thread() refuse a handle the process inherited across fork().
    void check_open() const;
    void check_thread() const;
    void check_in_write() const;
    void check_transactions_allowed() const;
    void check_can_write() const;

    // Begins a read transaction at the newest version when none is open.
    Group& read_group();
    // The table of a class in the group read (null when it has none), for
    // code that finds it once per object. The group keeps the accessor
    // while the transaction lasts; no reference is counted for it.
    Table* table_for_object_type(StringData object_type);
    // Any thread: whether the handle is in a write transaction.
    bool is_in_transaction() const noexcept;
    bool is_in_read_transaction() const noexcept
    {
        return m_group != nullptr;
    }
    VersionID current_transaction_version() const;
    bool can_deliver_notifications() const noexcept;

    void begin_transaction();
    void commit_transaction();
    void cancel_transaction();
    void invalidate();
    // True when the handle may now see a newer version.
    bool refresh();
    // The run-loop signal's entry.
    void notify();

    // Applies `schema` at `version` by the schema mode; with `in_transaction`
    // the caller's write transaction holds the change, else the handle's own.
    void update_schema(Schema schema, uint64_t version, MigrationFunction migration_function = nullptr,
                       DataInitializationFunction initialization_function = nullptr, bool in_transaction = false);

    uint8_t get_privileges();
    uint8_t get_class_privileges(StringData object_type);
    uint8_t get_object_privileges(const Table& table, size_t row_ndx);

    // What kept compact() from compacting.
    enum class CompactRefusal {
        None,
        Listener,     // a collection or object listener of this handle is registered
        OtherSession, // another session has the file open: another handle, or another process
    };
    // True when the file was compacted; `why`, when given, says what kept it
    // from it otherwise. Ends the read transaction either way, and lets go of
    // the background updates of the results and objects that invalidates.
    bool compact(CompactRefusal* why = nullptr);
    void write_copy(StringData path, BinaryData key);
    // Any thread, more than once.
    void close();

    // The binding's delegate, set by the binding after opening; owned here.
    std::unique_ptr<BindingContext> m_binding_context;

    // For the coordinator and the transaction functions: the session, which a
    // callback may drop.
    std::unique_ptr<SharedGroup>& shared_group_ptr() noexcept
    {
        return m_shared_group;
    }
    SharedGroup* shared_group() noexcept
    {
        return m_shared_group.get();
    }
    // The coordinator of the path; null for the handle's own temporary handles.
    const std::shared_ptr<_impl::TesselCoordinator>& coordinator() const noexcept
    {
        return m_coordinator;
    }

private:
    struct PrivateTag {};

public:
    Tessel(Config config, std::shared_ptr<_impl::TesselCoordinator> coordinator, PrivateTag);

private:
    Config m_config;
    AnyExecutionContextID m_execution_context;
    bool m_auto_refresh = true;

    std::unique_ptr<Replication> m_history;
    std::unique_ptr<SharedGroup> m_shared_group;
    std::unique_ptr<Group> m_read_only_group;
    Group* m_group = nullptr;

    uint64_t m_schema_version = uint64_t(-1);
    Schema m_schema;
    util::Optional<Schema> m_pending_schema;
    // The schemas failed migrations ran under: objects and results made in a
    // migration name their classes by pointers into its schema, and may
    // outlive the migration as long as they hold the handle, also when the
    // app tries again and fails again. A list: its elements never move.
    std::list<Schema> m_failed_migration_schemas;
    uint64_t m_schema_transaction_version = uint64_t(-1);
    bool m_dynamic_schema = true;

    std::shared_ptr<_impl::TesselCoordinator> m_coordinator;

    // Where the group's table names last held the class looked for; any
    // group and any version may have another table there, so it is checked
    // by name on every use.
    size_t m_class_table_hint = npos;

    // Query-based sync: the local user's privileges, made on the first
    // privilege query and cleared whenever the version read may change.
    std::unique_ptr<sync::TableInfoCache> m_table_info_cache;
    std::unique_ptr<sync::PermissionCache> m_permissions_cache;

    int m_upgrade_from_version = 0;
    int m_upgrade_to_version = 0;
    bool m_delivering_notifications = false;
    bool m_in_migration = false;
    // The callbacks' round under way, which a callback's move of the
    // transaction finishes first.
    friend class _impl::DeliveryRound;
    _impl::DeliveryRound* m_delivery_round = nullptr;

    // Made by the parent of this forked process.
    bool inherited() const noexcept;
    void check_not_inherited() const;
    [[noreturn, gnu::cold, gnu::noinline]] void refuse_inherited() const;
    void begin_read(VersionID version);
    void end_read() noexcept;
    bool init_permission_cache();
    void clear_permission_cache() noexcept;

    // Schema tracking.
    Schema get_full_schema();
    void set_schema(const Schema& reference, Schema schema);
    bool schema_change_needs_write(Schema& schema, std::vector<SchemaChange>& changes, uint64_t version);
    // False, with nothing changed, while another session has the file open.
    bool reset_file(Schema& schema, std::vector<SchemaChange>& changes);
    void add_schema_change_handler();
    void reload_schema_if_needed();
    void refresh_schema_cache();
    [[noreturn]] void translate_schema_error();
};

// Misuse of a handle, each with its fixed text.
class ClosedTesselException : public std::logic_error {
public:
    ClosedTesselException()
        : std::logic_error("Cannot access tessel that has been closed.")
    {
    }
};

class IncorrectThreadException : public std::logic_error {
public:
    IncorrectThreadException()
        : std::logic_error("Tessel accessed from incorrect thread.")
    {
    }
};

class InvalidTransactionException : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

class InvalidEncryptionKeyException : public std::logic_error {
public:
    InvalidEncryptionKeyException()
        : std::logic_error("Encryption key must be 64 bytes.")
    {
    }
};

// A configuration that does not fit the handles already open on the path;
// "%1" of the template is the path.
class MismatchedConfigException : public std::logic_error {
public:
    MismatchedConfigException(const char* message, const std::string& path);
};

// The error of opening a database file, with the storage error that caused it.
class TesselFileException : public std::runtime_error {
public:
    enum class Kind {
        AccessError = 0,
        BadHistoryError = 1,
        PermissionDenied = 2,
        Exists = 3,
        NotFound = 4,
        IncompatibleLockFile = 5,
        FormatUpgradeRequired = 6,
        IncompatibleSyncedTessel = 7,
    };

    TesselFileException(Kind kind, std::string path, const std::string& message, std::string underlying)
        : std::runtime_error(message)
        , m_kind(kind)
        , m_path(std::move(path))
        , m_underlying(std::move(underlying))
    {
    }

    Kind kind() const noexcept
    {
        return m_kind;
    }
    const std::string& path() const noexcept
    {
        return m_path;
    }
    const std::string& underlying() const noexcept
    {
        return m_underlying;
    }

private:
    Kind m_kind;
    std::string m_path;
    std::string m_underlying;
};

} // namespace tessel

#endif // TESSEL_OBJECT_STORE_SHARED_TESSEL_HPP
