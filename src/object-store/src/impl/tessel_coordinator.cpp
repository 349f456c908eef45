#include <impl/tessel_coordinator.hpp>

#include <binding_context.hpp>
#include <impl/collection_notifier.hpp>
#include <impl/external_commit_helper.hpp>
#include <impl/transact_log_handler.hpp>
#include <object_store.hpp>
#include <sync/async_open_task.hpp>
#include <sync/partial_sync.hpp>
#include <sync/sync_config.hpp>
#include <sync/sync_manager.hpp>
#include <sync/sync_session.hpp>

#include <tessel/alloc_slab.hpp>
#include <tessel/group.hpp>
#include <tessel/replication.hpp>
#include <tessel/util/assert.hpp>
#include <tessel/util/file.hpp>

#include <algorithm>
#include <string>
#include <unordered_map>

#include <pthread.h>

namespace tessel::_impl {

std::atomic<uint64_t> s_fork_generation{0};

namespace {

// Made once and never destroyed, so that coordinators dying during static
// destruction still find them. A forked child gets a new mutex and an empty
// registry: the parent's coordinators are bound to sessions the child did not
// inherit, and the mutex or the map may have been held or half-changed by a
// parent thread at the fork. The parent's are left as they are, never freed.
using Registry = std::unordered_map<std::string, std::weak_ptr<TesselCoordinator>>;

Registry* new_registry()
{
    auto map = new Registry;
    map->max_load_factor(1.0);
    return map;
}

std::mutex* s_registry_mutex_ptr = new std::mutex;
Registry* s_coordinators_ptr = new_registry();

// What a child forgot, kept reachable: it is the parent's, not the child's to
// free, and a leak checker in the child would otherwise report it.
struct Forgotten {
    std::mutex* mutex;
    Registry* registry;
    Forgotten* older;
};
Forgotten* s_forgotten = nullptr;

// Coordinators a child inherited and let go of, kept for the same reason.
struct ForgottenCoordinator {
    TesselCoordinator* coordinator;
    ForgottenCoordinator* older;
};
std::atomic<ForgottenCoordinator*> s_forgotten_coordinators{nullptr};

// What a child takes in the place of the registry, made before the fork: a
// child of a multithreaded process may only store until it execs, and the
// parent may allocate. Guarded by s_spare_mutex, which a fork holds from
// the preparation to the parent's or the child's handler; kept for the next
// fork when the parent's goes unused.
std::mutex s_spare_mutex;
struct Spare {
    std::mutex* mutex = nullptr;
    Registry* registry = nullptr;
    Forgotten* forgotten = nullptr;
};
Spare s_spare;

void make_spare_for_fork() noexcept
{
    s_spare_mutex.lock();
    try {
        if (!s_spare.mutex)
            s_spare.mutex = new std::mutex;
        if (!s_spare.registry)
            s_spare.registry = new_registry();
        if (!s_spare.forgotten)
            s_spare.forgotten = new Forgotten{nullptr, nullptr, nullptr};
    }
    catch (...) {
        // Without its spare the child keeps the registry it inherited.
    }
}

void keep_spare_in_parent() noexcept
{
    s_spare_mutex.unlock();
}

void take_spare_in_child() noexcept
{
    s_fork_generation.fetch_add(1, std::memory_order_relaxed);
    if (s_spare.mutex && s_spare.registry && s_spare.forgotten) {
        *s_spare.forgotten = Forgotten{s_registry_mutex_ptr, s_coordinators_ptr, s_forgotten};
        s_forgotten = s_spare.forgotten;
        s_registry_mutex_ptr = s_spare.mutex;
        s_coordinators_ptr = s_spare.registry;
        s_spare = Spare();
    }
    s_spare_mutex.unlock();
}

const int s_fork_handler = [] {
    ::pthread_atfork(&make_spare_for_fork, &keep_spare_in_parent, &take_spare_in_child);
    return 0;
}();

std::mutex& registry_mutex() noexcept
{
    return *s_registry_mutex_ptr;
}

Registry& registry() noexcept
{
    return *s_coordinators_ptr;
}

// The last release of a coordinator. One a child inherited is never torn
// down there: that would stop the parent's listener through the pipe they
// share, wait for threads the child does not have and take mutexes a parent
// thread may have held at the fork. It is kept reachable instead.
void release_coordinator(TesselCoordinator* coordinator) noexcept
{
    if (!coordinator->inherited()) {
        delete coordinator;
        return;
    }
    auto forgotten = new ForgottenCoordinator{coordinator, s_forgotten_coordinators.load(std::memory_order_relaxed)};
    while (!s_forgotten_coordinators.compare_exchange_weak(forgotten->older, forgotten, std::memory_order_release,
                                                           std::memory_order_relaxed)) {
    }
}

bool same_key(const std::vector<char>& a, const std::vector<char>& b) noexcept
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

void check_sync_configs(const SyncConfig& open, const SyncConfig& opener, const std::string& path)
{
    if (open.user != opener.user)
        throw MismatchedConfigException("Tessel at path '%1' already opened with different sync user.", path);
    if (open.tessel_url() != opener.tessel_url())
        throw MismatchedConfigException("Tessel at path '%1' already opened with different sync server URL.", path);
    if (open.transformer != opener.transformer)
        throw MismatchedConfigException("Tessel at path '%1' already opened with different transformer.", path);
    if (open.encryption_key != opener.encryption_key)
        throw MismatchedConfigException("Tessel at path '%1' already opened with sync session encryption key.",
                                        path);
}

} // namespace

// --- Registry ---

std::shared_ptr<TesselCoordinator> TesselCoordinator::get_coordinator(StringData path)
{
    std::lock_guard<std::mutex> lock(registry_mutex());
    auto& weak = registry()[std::string(path)];
    if (auto coordinator = weak.lock())
        return coordinator;
    std::shared_ptr<TesselCoordinator> coordinator(new TesselCoordinator, &release_coordinator);
    weak = coordinator;
    return coordinator;
}

std::shared_ptr<TesselCoordinator> TesselCoordinator::get_existing_coordinator(StringData path)
{
    std::lock_guard<std::mutex> lock(registry_mutex());
    auto it = registry().find(std::string(path));
    return it == registry().end() ? nullptr : it->second.lock();
}

void TesselCoordinator::clear_cache()
{
    std::vector<std::weak_ptr<Tessel>> tessels;
    // A coordinator reference taken here may be the last one; it is released
    // only after the registry mutex, which the coordinator's destructor takes.
    std::vector<std::shared_ptr<TesselCoordinator>> coordinators;
    // A coordinator may outlive the cache through other references; its
    // listener must not.
    std::vector<std::unique_ptr<ExternalCommitHelper>> pipes;
    {
        std::lock_guard<std::mutex> lock(registry_mutex());
        for (auto& entry : registry()) {
            auto coordinator = entry.second.lock();
            if (!coordinator)
                continue;
            {
                std::lock_guard<std::mutex> handle_lock(coordinator->m_handle_mutex);
                for (auto& handle : coordinator->m_handles) {
                    if (!handle.expired())
                        tessels.push_back(handle.weak_tessel());
                }
                std::lock_guard<std::mutex> pipe_lock(coordinator->m_commit_pipe_mutex);
                pipes.push_back(std::move(coordinator->m_commit_pipe));
            }
            coordinators.push_back(std::move(coordinator));
        }
        registry().clear();
    }
    // A delivery waiting for the listener stops waiting: none will come.
    for (auto& coordinator : coordinators) {
        // Taken once, so that a waiter that saw the pipe is waiting by now.
        std::unique_lock<std::mutex> lock(coordinator->m_notifier_mutex);
        lock.unlock();
        coordinator->m_notifier_condition.notify_all();
    }
    pipes.clear();
    coordinators.clear();

    // Closing re-enters the coordinator, so it runs outside every lock.
    for (auto& weak : tessels) {
        if (auto tessel = weak.lock())
            tessel->close();
    }
}

void TesselCoordinator::clear_all_caches()
{
    std::vector<std::weak_ptr<TesselCoordinator>> coordinators;
    {
        std::lock_guard<std::mutex> lock(registry_mutex());
        for (auto& entry : registry())
            coordinators.push_back(entry.second);
    }
    for (auto& weak : coordinators) {
        if (auto coordinator = weak.lock()) {
            coordinator.reset();
            clear_cache();
        }
    }
}

TesselCoordinator::TesselCoordinator()
    : m_made_in_generation(s_fork_generation.load(std::memory_order_relaxed))
    , m_partial_sync_work_queue(std::make_unique<partial_sync::WorkQueue>())
{
}

TesselCoordinator::~TesselCoordinator()
{
    // Lets a running subscription job finish before anything else goes.
    m_partial_sync_work_queue.reset();
    // Waits for a pass under way.
    m_commit_pipe.reset();
    std::lock_guard<std::mutex> lock(registry_mutex());
    for (auto it = registry().begin(); it != registry().end();) {
        if (it->second.expired())
            it = registry().erase(it);
        else
            ++it;
    }
}

// --- Configuration checks ---

void TesselCoordinator::set_config(const Tessel::Config& config)
{
    if (!config.encryption_key.empty() && config.encryption_key.size() != 64)
        throw InvalidEncryptionKeyException();

    switch (config.schema_mode) {
        case SchemaMode::Immutable:
            if (config.sync_config)
                throw std::logic_error("Synchronized Tessels cannot be opened in immutable mode");
            if (config.migration_function)
                throw std::logic_error("Tessels opened in immutable mode do not use a migration function");
            if (config.initialization_function)
                throw std::logic_error("Tessels opened in immutable mode do not use an initialization function");
            break;
        case SchemaMode::ReadOnly:
            if (config.migration_function)
                throw std::logic_error("Tessels opened in read-only mode do not use a migration function");
            if (config.initialization_function)
                throw std::logic_error("Tessels opened in read-only mode do not use an initialization function");
            break;
        case SchemaMode::Additive:
            if (config.migration_function)
                throw std::logic_error("Tessels opened in Additive-only schema mode do not use a migration function");
            break;
        default:
            break;
    }
    if (config.schema && config.schema_version == ObjectStore::NotVersioned)
        throw std::logic_error("A schema version must be specified when the schema is specified");
    if (config.data_buffer.data()) {
        if (config.schema_mode != SchemaMode::Immutable || !config.in_memory)
            throw std::logic_error(
                "In-memory tessels initialized from memory buffers can only be opened in read-only mode");
        if (!config.path.empty())
            throw std::logic_error("Specifying both memory buffer and path is invalid");
        if (!config.encryption_key.empty())
            throw std::logic_error("Memory buffers do not support encryption");
    }

    // Liveness is tested on the weak references: a strong one taken here
    // could be the last, and its release would unregister under this mutex.
    bool any_alive = std::any_of(m_handles.begin(), m_handles.end(), [](auto& handle) {
        return !handle.expired();
    });
    if (!any_alive) {
        m_config = config;
        return;
    }

    if (m_config.immutable() != config.immutable())
        throw MismatchedConfigException("Tessel at path '%1' already opened with different read permissions.",
                                        config.path);
    if (m_config.in_memory != config.in_memory)
        throw MismatchedConfigException("Tessel at path '%1' already opened with different inMemory settings.",
                                        config.path);
    if (!same_key(m_config.encryption_key, config.encryption_key))
        throw MismatchedConfigException("Tessel at path '%1' already opened with a different encryption key.",
                                        config.path);
    if (m_config.schema_mode != config.schema_mode)
        throw MismatchedConfigException("Tessel at path '%1' already opened with a different schema mode.",
                                        config.path);
    uint64_t cached_version = get_schema_version();
    if (config.schema && cached_version != ObjectStore::NotVersioned && cached_version != config.schema_version) {
        // Named with both versions: the open one may have been opened by a
        // part of the app other than the one asking.
        std::string message = "Tessel at path '%1' already opened with different schema version: open at version " +
                              std::to_string(cached_version) + ", asked for version " +
                              std::to_string(config.schema_version) + "; close the open database first.";
        throw MismatchedConfigException(message.c_str(), config.path);
    }
    if (bool(m_config.sync_config) != bool(config.sync_config))
        throw MismatchedConfigException("Tessel at path '%1' already opened with different sync configurations.",
                                        config.path);
    if (config.sync_config)
        check_sync_configs(*m_config.sync_config, *config.sync_config, config.path);

    m_config.cache = config.cache;
}

// --- Handles ---

std::shared_ptr<Tessel> TesselCoordinator::get_tessel(Tessel::Config config)
{
    // Declared before the lock, so that handles the lookup touched are
    // released after it.
    std::vector<std::shared_ptr<Tessel>> keep_alive;
    std::unique_lock<std::mutex> lock(m_handle_mutex);
    set_config(config);
    AnyExecutionContextID id(config.execution_context);
    if (auto tessel = find_cached_tessel_locked(config, id, keep_alive))
        return tessel;
    return open_tessel(lock, std::move(config), true);
}

std::shared_ptr<Tessel> TesselCoordinator::get_unbound_tessel()
{
    std::unique_lock<std::mutex> lock(m_handle_mutex);
    return open_tessel(lock, m_config, false);
}

std::shared_ptr<AsyncOpenTask> TesselCoordinator::get_synchronized_tessel(Tessel::Config config)
{
    if (!config.sync_config)
        throw std::logic_error("This method is only available for fully synchronized Tessels.");
    std::unique_lock<std::mutex> lock(m_handle_mutex);
    set_config(config);
    bool exists = util::File::exists(m_config.path);
    create_sync_session(!exists && !m_config.sync_config->query_based, exists);
    return std::make_shared<AsyncOpenTask>(shared_from_this(), m_sync_session);
}

std::shared_ptr<Tessel> TesselCoordinator::find_cached_tessel(const Tessel::Config& config,
                                                             const AnyExecutionContextID& id)
{
    std::vector<std::shared_ptr<Tessel>> keep_alive;
    std::lock_guard<std::mutex> lock(m_handle_mutex);
    return find_cached_tessel_locked(config, id, keep_alive);
}

std::shared_ptr<Tessel>
TesselCoordinator::find_cached_tessel_locked(const Tessel::Config& config, const AnyExecutionContextID& id,
                                             std::vector<std::shared_ptr<Tessel>>& keep_alive)
{
    if (!config.cache)
        return nullptr;
    for (auto& handle : m_handles) {
        if (!handle.is_cached_for_execution_context(id))
            continue;
        auto tessel = handle.tessel();
        if (!tessel)
            continue;
        keep_alive.push_back(tessel);
        // A handle that found no schema in the file is not reused: a new one
        // runs the schema set-up.
        if (tessel->schema_version() == ObjectStore::NotVersioned)
            return nullptr;
        if (!config.schema || tessel->schema() == *config.schema)
            return tessel;
        throw MismatchedConfigException(
            "Tessel at path '%1' already opened on current thread with different schema.", config.path);
    }
    return nullptr;
}

std::shared_ptr<Tessel> TesselCoordinator::open_tessel(std::unique_lock<std::mutex>& lock, Tessel::Config config,
                                                      bool bind)
{
    util::Optional<Schema> schema = std::move(config.schema);
    config.schema = util::none;
    auto migration_function = std::move(config.migration_function);
    config.migration_function = nullptr;
    auto initialization_function = std::move(config.initialization_function);
    config.initialization_function = nullptr;
    uint64_t schema_version = config.schema_version;
    bool cache = config.cache;

    bool wants_pipe = !config.immutable() && config.automatic_change_notifications;
    auto tessel = Tessel::make_shared_tessel(std::move(config), shared_from_this());
    try {
        if (wants_pipe && !has_commit_pipe()) {
            try {
                auto pipe = std::make_unique<ExternalCommitHelper>(*this);
                std::lock_guard<std::mutex> pipe_lock(m_commit_pipe_mutex);
                m_commit_pipe = std::move(pipe);
            }
            catch (const std::system_error& e) {
                throw TesselFileException(TesselFileException::Kind::AccessError, m_config.path, e.what(),
                                          e.what());
            }
        }
        m_handles.emplace_back(tessel, cache, bind);
        if (tessel->config().sync_config)
            create_sync_session(false, false);
    }
    catch (...) {
        // The handle unregisters when it goes, which takes this mutex.
        lock.unlock();
        throw;
    }
    lock.unlock();

    if (schema) {
        try {
            tessel->update_schema(std::move(*schema), schema_version, std::move(migration_function),
                                  std::move(initialization_function));
        }
        catch (...) {
            // The open failed, but whatever the migration or initialization
            // function made from the handle (results, objects, a copy of it)
            // may keep it alive: closed, it no longer counts as open on the
            // path, so a corrected open can follow at once, and those
            // objects fail as on a closed database.
            tessel->close();
            throw;
        }
    }
    else if (tessel->is_query_based()) {
        partial_sync::update_schema(*tessel);
    }
    return tessel;
}

void TesselCoordinator::bind_to_context(const Tessel& tessel, AnyExecutionContextID id)
{
    std::lock_guard<std::mutex> lock(m_handle_mutex);
    for (auto& handle : m_handles) {
        if (handle.is_for_tessel(&tessel)) {
            handle.bind_to_execution_context(id);
            return;
        }
    }
    TESSEL_TERMINATE("Invalid Tessel passed to bind_to_context()");
}

void TesselCoordinator::unregister_tessel(const Tessel* tessel)
{
    // A parent thread may have held any of the mutexes below at the fork;
    // an inherited coordinator is never torn down, so nothing needs undoing.
    if (inherited())
        return;
    bool has_listener;
    {
        std::lock_guard<std::mutex> lock(m_handle_mutex);
        has_listener = has_commit_pipe();
        m_handles.erase(std::remove_if(m_handles.begin(), m_handles.end(),
                                       [&](auto& handle) {
                                           return handle.expired() || handle.is_for_tessel(tessel);
                                       }),
                        m_handles.end());
    }
    // The two mutexes are never held together. A write that ends with the
    // handle enters nothing; what is dropped goes unlocked (declared first).
    std::vector<std::shared_ptr<CollectionNotifier>> dropped;
    std::lock_guard<std::mutex> lock(m_notifier_mutex);
    auto first = std::stable_partition(m_write_notifiers.begin(), m_write_notifiers.end(), [&](auto& notifier) {
        return notifier->is_alive() && !notifier->is_for_tessel(*tessel);
    });
    dropped.assign(std::make_move_iterator(first), std::make_move_iterator(m_write_notifiers.end()));
    m_write_notifiers.erase(first, m_write_notifiers.end());
    // Without a listener no pass drops the dead notifiers.
    if (!has_listener)
        drop_dead_notifiers();
}

void TesselCoordinator::create_sync_session(bool force_client_resync, bool validate_sync_history)
{
    if (m_sync_session)
        return;

    const auto& sync_key = m_config.sync_config->encryption_key;
    const auto& key = m_config.encryption_key;
    if (key.empty() && sync_key)
        throw std::logic_error("A tessel encryption key was specified in SyncConfig but not in Tessel::Config");
    if (!key.empty() && sync_key && !std::equal(key.begin(), key.end(), sync_key->begin(), sync_key->end()))
        throw std::logic_error("The tessel encryption key specified in SyncConfig does not match the one in "
                               "Tessel::Config");
    if (!key.empty() && !sync_key)
        throw std::logic_error("A tessel encryption key was specified in Tessel::Config but not in SyncConfig");

    SyncConfig sync_config = *m_config.sync_config;
    sync_config.validate_sync_history = validate_sync_history;
    m_sync_session = SyncManager::shared().get_session(m_config.path, sync_config, force_client_resync);

    std::weak_ptr<TesselCoordinator> weak_self = shared_from_this();
    m_sync_session->set_sync_transact_callback([weak_self](VersionID, VersionID) {
        if (auto self = weak_self.lock())
            self->wake_listener();
    });
}

// --- Schema cache ---

uint64_t TesselCoordinator::get_schema_version() const noexcept
{
    std::lock_guard<std::mutex> lock(m_schema_cache_mutex);
    return m_cached_schema_version;
}

bool TesselCoordinator::get_cached_schema(Schema& schema, uint64_t& schema_version, uint64_t& transaction) const
{
    std::lock_guard<std::mutex> lock(m_schema_cache_mutex);
    if (!m_cached_schema)
        return false;
    schema = *m_cached_schema;
    schema_version = m_cached_schema_version;
    transaction = m_schema_transaction_version_max;
    return true;
}

void TesselCoordinator::cache_schema(const Schema& new_schema, uint64_t new_schema_version,
                                     uint64_t transaction_version)
{
    std::lock_guard<std::mutex> lock(m_schema_cache_mutex);
    if (transaction_version < m_schema_transaction_version_max)
        return;
    if (new_schema_version == ObjectStore::NotVersioned || new_schema.empty())
        return;
    m_cached_schema = new_schema;
    m_cached_schema_version = new_schema_version;
    m_schema_transaction_version_min = transaction_version;
    m_schema_transaction_version_max = transaction_version;
}

void TesselCoordinator::clear_schema_cache(uint64_t schema_version)
{
    std::lock_guard<std::mutex> lock(m_schema_cache_mutex);
    m_cached_schema = util::none;
    m_cached_schema_version = schema_version;
}

void TesselCoordinator::advance_schema_cache(uint64_t previous, uint64_t next)
{
    std::lock_guard<std::mutex> lock(m_schema_cache_mutex);
    if (!m_cached_schema)
        return;
    TESSEL_ASSERT(previous <= m_schema_transaction_version_max);
    if (next < m_schema_transaction_version_min)
        return;
    m_schema_transaction_version_min = std::min(previous, m_schema_transaction_version_min);
    m_schema_transaction_version_max = std::max(next, m_schema_transaction_version_max);
}

// --- Delivery on the owning thread ---

void TesselCoordinator::register_notifier(std::shared_ptr<CollectionNotifier> notifier)
{
    auto tessel = notifier->get_tessel();
    auto& self = *tessel->coordinator();
    std::lock_guard<std::mutex> lock(self.m_notifier_mutex);
    if (notifier->waits_for_write_end()) {
        self.m_write_notifiers.push_back(std::move(notifier));
        return;
    }
    self.hold_notifier_version(notifier->version());
    self.m_new_notifiers.push_back(std::move(notifier));
}

void TesselCoordinator::end_write_notifiers(const Tessel& tessel)
{
    std::vector<std::shared_ptr<CollectionNotifier>> ended;
    {
        std::lock_guard<std::mutex> lock(m_notifier_mutex);
        if (m_write_notifiers.empty())
            return;
        auto first = std::stable_partition(m_write_notifiers.begin(), m_write_notifiers.end(), [&](auto& notifier) {
            return !notifier->is_for_tessel(tessel) && notifier->is_alive();
        });
        ended.assign(std::make_move_iterator(first), std::make_move_iterator(m_write_notifiers.end()));
        m_write_notifiers.erase(first, m_write_notifiers.end());
    }
    // Not yet seen by the listener: the sources are handed over unlocked.
    bool any = false;
    for (auto& notifier : ended) {
        if (notifier->is_alive()) {
            notifier->end_write();
            any = true;
        }
    }
    if (!any)
        return;
    {
        std::lock_guard<std::mutex> lock(m_notifier_mutex);
        for (auto& notifier : ended) {
            if (!notifier->is_alive())
                continue;
            hold_notifier_version(notifier->version());
            m_new_notifiers.push_back(std::move(notifier));
        }
    }
    wake_listener();
}

void TesselCoordinator::hold_notifier_version(VersionID version)
{
    if (m_notifier_error)
        return;
    if (!m_advancer_sg) {
        try {
            std::unique_ptr<Group> read_only_group;
            Tessel::open_with_config(m_config, m_advancer_history, m_advancer_sg, read_only_group, nullptr);
            TESSEL_ASSERT(!read_only_group);
            m_advancer_sg->begin_read(version);
        }
        catch (...) {
            m_notifier_error = std::current_exception();
            m_advancer_sg.reset();
            m_advancer_history.reset();
        }
        return;
    }
    if (m_new_notifiers.empty()) {
        TESSEL_ASSERT(m_advancer_sg->get_transact_stage() == SharedGroup::transact_Ready);
        m_advancer_sg->begin_read(version);
        return;
    }
    TESSEL_ASSERT(m_advancer_sg->get_transact_stage() == SharedGroup::transact_Reading);
    if (version.version < m_advancer_sg->get_version_of_current_transaction().version) {
        m_advancer_sg->end_read();
        m_advancer_sg->begin_read(version);
    }
}

std::vector<std::shared_ptr<CollectionNotifier>> TesselCoordinator::notifiers_for_tessel(const Tessel& tessel)
{
    std::vector<std::shared_ptr<CollectionNotifier>> notifiers;
    for (auto& notifier : m_new_notifiers) {
        if (notifier->is_for_tessel(tessel))
            notifiers.push_back(notifier);
    }
    for (auto& notifier : m_notifiers) {
        if (notifier->is_for_tessel(tessel))
            notifiers.push_back(notifier);
    }
    return notifiers;
}

NotifierPackage TesselCoordinator::make_package(Tessel& tessel)
{
    std::lock_guard<std::mutex> lock(m_notifier_mutex);
    return NotifierPackage(m_notifier_error, notifiers_for_tessel(tessel), this, &tessel);
}

void TesselCoordinator::commit_write(Tessel& tessel)
{
    TESSEL_ASSERT(!m_config.immutable());
    TESSEL_ASSERT(tessel.is_in_transaction());
    {
        std::unique_lock<std::mutex> lock(m_notifier_mutex);
        try {
            transaction::commit(*tessel.shared_group());
        }
        catch (...) {
            // A refused commit reads on where the write began: the notifiers
            // that waited for the write's end run again from there.
            lock.unlock();
            if (!tessel.is_in_transaction())
                end_write_notifiers(tessel);
            throw;
        }
        bool has_notifiers = std::any_of(m_notifiers.begin(), m_notifiers.end(), [&](auto& notifier) {
            return notifier->is_for_tessel(tessel);
        });
        if (has_notifiers)
            m_skip_version = tessel.shared_group()->get_version_of_current_transaction();
    }
    end_write_notifiers(tessel);
    if (m_sync_session)
        m_sync_session->nonsync_transact_notify(tessel.shared_group()->latest_snapshot_version());
    if (tessel.m_binding_context)
        tessel.m_binding_context->did_change({}, {}, true);
    wake_listener();
}

// The listener failed: the callbacks hear of it before the handle moves, as
// the handle's own move may fail for the same reason.
bool TesselCoordinator::deliver_error_first(Tessel& tessel, NotifierPackage& notifiers)
{
    if (!notifiers.has_error() || !notifiers.has_notifiers())
        return true;
    auto context = tessel.m_binding_context.get();
    if (context)
        context->will_send_notifications();
    if (tessel.is_closed())
        return false;
    notifiers.deliver(*tessel.shared_group());
    if (context && !tessel.is_closed())
        context->did_send_notifications();
    notifiers = NotifierPackage();
    return !tessel.is_closed();
}

void TesselCoordinator::advance_to_latest_ready(Tessel& tessel)
{
    auto notifiers = make_package(tessel);
    if (!deliver_error_first(tessel, notifiers))
        return;
    notifiers.prepare_and_wait(util::none);
    auto& sg = tessel.shared_group_ptr();
    if (notifiers.has_notifiers() && notifiers.version()) {
        uint64_t current = sg->get_version_of_current_transaction().version;
        uint64_t ready = notifiers.version()->version;
        if (ready < current) {
            // The handle moved past the pass that ran them, to a commit that
            // need not have woken the listener (the sync client's record of
            // its progress does not): a pass at the newest version owes them.
            wake_listener();
            return;
        }
        if (ready == current) {
            auto context = tessel.m_binding_context.get();
            if (context)
                context->will_send_notifications();
            if (!sg)
                return;
            notifiers.deliver(*sg);
            notifiers.call_after();
            if (context && sg)
                context->did_send_notifications();
            return;
        }
    }
    transaction::advance_with_notifiers(sg, tessel.m_binding_context.get(), notifiers);
}

bool TesselCoordinator::advance_to_latest(Tessel& tessel)
{
    auto notifiers = make_package(tessel);
    if (!deliver_error_first(tessel, notifiers))
        return false;
    notifiers.prepare_and_wait(tessel.shared_group()->latest_snapshot_version());
    uint64_t old_version = tessel.shared_group()->get_version_of_current_transaction().version;
    transaction::advance_with_notifiers(tessel.shared_group_ptr(), tessel.m_binding_context.get(), notifiers);
    return !tessel.is_closed() && tessel.shared_group()->get_version_of_current_transaction().version != old_version;
}

void TesselCoordinator::begin_write_with_notifications(Tessel& tessel)
{
    TESSEL_ASSERT(!tessel.is_in_transaction());
    auto notifiers = make_package(tessel);
    transaction::begin(tessel.shared_group_ptr(), tessel.m_binding_context.get(), notifiers);
}

void TesselCoordinator::deliver_ready_notifiers(Tessel& tessel)
{
    TESSEL_ASSERT(!tessel.is_in_transaction());
    std::unique_lock<std::mutex> lock(m_notifier_mutex);
    auto notifiers = notifiers_for_tessel(tessel);
    if (notifiers.empty())
        return;
    auto context = tessel.m_binding_context.get();

    if (m_notifier_error) {
        auto error = m_notifier_error;
        lock.unlock();
        if (context)
            context->will_send_notifications();
        for_each_notifier(notifiers, [&](CollectionNotifier& notifier) {
            notifier.deliver_error(error);
        });
        if (context && !tessel.is_closed())
            context->did_send_notifications();
        return;
    }

    bool in_read = tessel.is_in_read_transaction();
    VersionID version = in_read ? tessel.shared_group()->get_version_of_current_transaction() : VersionID();
    // A notifier that ran for an older version than the handle's, which
    // moved on while the pass ran, would otherwise wait for a commit that
    // wakes the listener; not every commit does.
    bool behind = false;
    notifiers.erase(std::remove_if(notifiers.begin(), notifiers.end(),
                                   [&](auto& notifier) {
                                       if (!notifier->has_run())
                                           return true;
                                       if (in_read && notifier->version().version != version.version) {
                                           behind = behind || (notifier->version().version < version.version &&
                                                               notifier->have_callbacks());
                                           return true;
                                       }
                                       return !notifier->package_for_delivery();
                                   }),
                    notifiers.end());
    if (behind)
        wake_listener();
    if (notifiers.empty())
        return;
    lock.unlock();

    if (context) {
        context->will_send_notifications();
        if (tessel.is_closed())
            return;
    }
    if (in_read) {
        for (auto& notifier : notifiers)
            notifier->deliver(*tessel.shared_group());
    }
    DeliveryRound(&tessel, notifiers).run();
    if (context && !tessel.is_closed())
        context->did_send_notifications();
}

// --- Listener side ---

namespace {

// The change information of one advance over notifiers whose versions may
// differ: one record per version, each ending up with the changes from its
// version to the target. The records are reserved up front because the
// notifiers keep pointers into them.
class IncrementalChangeInfo {
public:
    IncrementalChangeInfo(SharedGroup& sg, std::vector<std::shared_ptr<CollectionNotifier>>& notifiers)
        : m_sg(sg)
    {
        if (notifiers.empty())
            return;
        std::stable_sort(notifiers.begin(), notifiers.end(), [](auto& a, auto& b) {
            return a->version().version < b->version().version;
        });
        size_t distinct = 1;
        for (size_t i = 1; i < notifiers.size(); ++i) {
            if (notifiers[i - 1]->version().version < notifiers[i]->version().version)
                ++distinct;
        }
        m_info.reserve(distinct);
        m_info.emplace_back();
        m_current = &m_info.back();
    }

    TransactionChangeInfo& current() const noexcept
    {
        return *m_current;
    }

    // A new record for the next version; the lists go with it, since only
    // the newest record is fed by the tracker.
    void add_record()
    {
        TESSEL_ASSERT(m_info.size() < m_info.capacity());
        TransactionChangeInfo next;
        next.table_modifications_needed = m_current->table_modifications_needed;
        next.table_moves_needed = m_current->table_moves_needed;
        next.lists = std::move(m_current->lists);
        m_current->lists.clear();
        m_info.push_back(std::move(next));
        m_current = &m_info.back();
    }

    void advance_incremental(VersionID version)
    {
        transaction::advance_read_tracking(m_sg, *m_current, version);
    }

    void advance_to(VersionID version)
    {
        if (!m_current) {
            transaction::advance(m_sg, version);
            return;
        }
        transaction::advance_read_tracking(m_sg, *m_current, version);

        for (size_t k = m_info.size() - 1; k > 0; --k) {
            auto& earlier = m_info[k - 1].tables;
            auto& later = m_info[k].tables;
            if (later.empty())
                continue;
            if (earlier.empty()) {
                earlier = later;
                continue;
            }
            size_t common = std::min(earlier.size(), later.size());
            for (size_t i = 0; i < common; ++i)
                earlier[i].merge(CollectionChangeBuilder(later[i]));
            for (size_t i = common; i < later.size(); ++i)
                earlier.push_back(later[i]);
        }

        // A list entered again for a newer version took the changes from
        // there on; the older entry gets them as well.
        auto& lists = m_current->lists;
        for (size_t i = 1; i < lists.size(); ++i) {
            for (size_t j = i; j > 0; --j) {
                auto& older = lists[j - 1];
                if (older.table_ndx == lists[i].table_ndx && older.row_ndx == lists[i].row_ndx &&
                    older.col_ndx == lists[i].col_ndx)
                    older.changes->merge(CollectionChangeBuilder(*lists[i].changes));
            }
        }
    }

private:
    std::vector<TransactionChangeInfo> m_info;
    TransactionChangeInfo* m_current = nullptr;
    SharedGroup& m_sg;
};

} // namespace

void TesselCoordinator::open_helper_shared_groups()
{
    if (!m_notifier_sg) {
        try {
            std::unique_ptr<Group> read_only_group;
            Tessel::open_with_config(m_config, m_notifier_history, m_notifier_sg, read_only_group, nullptr);
            TESSEL_ASSERT(!read_only_group);
            m_notifier_sg->begin_read();
        }
        catch (...) {
            m_notifier_error = std::current_exception();
            m_notifier_sg.reset();
            m_notifier_history.reset();
        }
    }
    else if (m_notifiers.empty()) {
        m_notifier_sg->begin_read();
    }
}

void TesselCoordinator::drop_dead_notifiers()
{
    auto drop = [](std::vector<std::shared_ptr<CollectionNotifier>>& list) {
        bool dropped = false;
        for (size_t i = 0; i < list.size();) {
            if (list[i]->is_alive()) {
                ++i;
                continue;
            }
            list[i]->release_data();
            list[i] = std::move(list.back());
            list.pop_back();
            dropped = true;
        }
        return dropped;
    };
    // After a failure the helper sessions read nothing: test before ending.
    if (drop(m_notifiers) && m_notifiers.empty() && m_notifier_sg) {
        if (m_notifier_sg->get_transact_stage() == SharedGroup::transact_Reading)
            m_notifier_sg->end_read();
        m_skip_version = VersionID(0, 0);
    }
    if (drop(m_new_notifiers) && m_advancer_sg) {
        if (m_new_notifiers.empty() && m_advancer_sg->get_transact_stage() == SharedGroup::transact_Reading)
            m_advancer_sg->end_read();
    }
    // Each helper session is a session on the file, which keeps the file
    // from being compacted: with no notifier they go, and the next notifier
    // opens them again. A pass that is running closes them when it ends.
    if (m_notifiers.empty() && m_new_notifiers.empty() && !m_pass_running)
        close_helper_sessions();
}

void TesselCoordinator::close_helper_sessions() noexcept
{
    m_notifier_sg.reset();
    m_notifier_history.reset();
    m_advancer_sg.reset();
    m_advancer_history.reset();
    m_skip_version = VersionID(0, 0);
}

TesselCoordinator::HelperSessions TesselCoordinator::end_helper_sessions_for(const Tessel& tessel)
{
    std::vector<std::shared_ptr<CollectionNotifier>> retired;
    std::unique_lock<std::mutex> lock(m_notifier_mutex);
    m_notifier_condition.wait(lock, [&] {
        return !m_pass_running;
    });
    drop_dead_notifiers();
    bool listener = false;
    bool other = false;
    for (auto* list : {&m_new_notifiers, &m_notifiers, &m_write_notifiers}) {
        for (auto& notifier : *list) {
            if (!notifier->is_alive())
                continue;
            if (!notifier->is_for_tessel(tessel))
                other = true;
            else if (notifier->have_callbacks())
                listener = true;
        }
    }
    if (listener)
        return HelperSessions::Listener;
    if (other)
        return HelperSessions::OtherHandle;
    for (auto* list : {&m_new_notifiers, &m_notifiers, &m_write_notifiers}) {
        for (auto& notifier : *list) {
            notifier->unregister();
            notifier->release_data();
        }
        retired.insert(retired.end(), list->begin(), list->end());
        list->clear();
    }
    close_helper_sessions();
    lock.unlock();
    // The notifiers go unlocked, where their targets let go of them.
    retired.clear();
    return HelperSessions::Ended;
}

void TesselCoordinator::end_helper_reads() noexcept
{
    if (m_notifier_sg && m_notifier_sg->get_transact_stage() == SharedGroup::transact_Reading)
        m_notifier_sg->end_read();
    if (m_advancer_sg && m_advancer_sg->get_transact_stage() == SharedGroup::transact_Reading)
        m_advancer_sg->end_read();
    m_skip_version = VersionID(0, 0);
}

void TesselCoordinator::run_notifier(CollectionNotifier& notifier)
{
    // A run that read stand-ins would deliver results over them: its
    // callbacks get the refusal instead, and the other notifiers run on.
    // Reported, the mark of the helper's read transaction is gone.
    try {
        notifier.run();
        m_notifier_sg->report_damage_met();
    }
    catch (const InvalidDatabase&) {
        notifier.run_met_damage(std::current_exception());
    }
}

void TesselCoordinator::run_notifiers()
{
    std::unique_lock<std::mutex> lock(m_notifier_mutex);
    drop_dead_notifiers();
    if ((m_notifiers.empty() && m_new_notifiers.empty()) || m_notifier_error) {
        // After a failure nothing runs again; the owning threads hand every
        // notifier the error.
        for (auto& notifier : m_new_notifiers)
            m_notifiers.push_back(std::move(notifier));
        m_new_notifiers.clear();
        m_notifier_condition.notify_all();
        return;
    }

    open_helper_shared_groups();
    if (m_notifier_error) {
        for (auto& notifier : m_new_notifiers)
            m_notifiers.push_back(std::move(notifier));
        m_new_notifiers.clear();
        m_notifier_condition.notify_all();
        return;
    }

    auto new_notifiers = std::move(m_new_notifiers);
    m_new_notifiers.clear();
    VersionID version;
    VersionID skip_version;
    std::vector<std::shared_ptr<CollectionNotifier>> notifiers;
    try {
        IncrementalChangeInfo new_info(*m_advancer_sg, new_notifiers);
        if (new_notifiers.empty()) {
            m_advancer_sg->begin_read();
        }
        else {
            TESSEL_ASSERT(m_advancer_sg->get_transact_stage() == SharedGroup::transact_Reading);
            TESSEL_ASSERT(m_advancer_sg->get_version_of_current_transaction().version <=
                          new_notifiers.front()->version().version);
            transaction::advance(*m_advancer_sg, new_notifiers.front()->version());
            for (auto& notifier : new_notifiers) {
                if (notifier->version().version != m_advancer_sg->get_version_of_current_transaction().version) {
                    new_info.advance_incremental(notifier->version());
                    new_info.add_record();
                }
                notifier->attach_to(*m_advancer_sg);
                notifier->add_required_change_info(new_info.current());
            }
            new_info.advance_to(VersionID());
            for (auto& notifier : new_notifiers)
                notifier->detach();
        }
        version = m_advancer_sg->get_version_of_current_transaction();
        m_advancer_sg->end_read();
        TESSEL_ASSERT(m_advancer_sg->get_transact_stage() == SharedGroup::transact_Ready);

        skip_version = m_skip_version;
        m_skip_version = VersionID(0, 0);
        notifiers = m_notifiers;
        m_notifiers.insert(m_notifiers.end(), new_notifiers.begin(), new_notifiers.end());
        m_pass_running = true;
        lock.unlock();

        if (skip_version.version) {
            TESSEL_ASSERT(!notifiers.empty());
            TESSEL_ASSERT(version.version >= skip_version.version);
            IncrementalChangeInfo info(*m_notifier_sg, notifiers);
            for (auto& notifier : notifiers)
                notifier->add_required_change_info(info.current());
            info.advance_to(skip_version);
            for (auto& notifier : notifiers)
                run_notifier(*notifier);
            lock.lock();
            for (auto& notifier : notifiers)
                notifier->prepare_handover();
            lock.unlock();
        }

        IncrementalChangeInfo info(*m_notifier_sg, notifiers);
        for (auto& notifier : notifiers)
            notifier->add_required_change_info(info.current());
        info.advance_to(version);
        for (auto& notifier : new_notifiers) {
            notifier->attach_to(*m_notifier_sg);
            run_notifier(*notifier);
        }
        for (auto& notifier : notifiers)
            run_notifier(*notifier);

        lock.lock();
        for (auto& notifier : new_notifiers)
            notifier->prepare_handover();
        for (auto& notifier : notifiers)
            notifier->prepare_handover();
        m_pass_running = false;
        drop_dead_notifiers();
        m_notifier_condition.notify_all();
    }
    catch (...) {
        // Another writer changed the schema beyond what can be followed, or
        // a version went away: every callback gets the error once, and the
        // listener lives on.
        if (!lock.owns_lock())
            lock.lock();
        m_pass_running = false;
        m_notifier_error = std::current_exception();
        for (auto& notifier : new_notifiers) {
            if (std::find(m_notifiers.begin(), m_notifiers.end(), notifier) == m_notifiers.end())
                m_notifiers.push_back(notifier);
        }
        end_helper_reads();
        m_notifier_condition.notify_all();
    }
}

void TesselCoordinator::on_external_change()
{
    // A wake-up counted after this read writes its byte after the listener
    // read the pipe, so another pass follows for it.
    uint64_t seen = m_wakes_requested.load(std::memory_order_acquire);
    run_notifiers();
    {
        std::lock_guard<std::mutex> lock(m_handle_mutex);
        for (auto& handle : m_handles)
            handle.notify();
    }
    uint64_t done = m_wakes_done.load(std::memory_order_relaxed);
    while (done < seen && !m_wakes_done.compare_exchange_weak(done, seen, std::memory_order_acq_rel))
        ;
}

void TesselCoordinator::wake_listener()
{
    std::lock_guard<std::mutex> lock(m_commit_pipe_mutex);
    if (m_commit_pipe) {
        m_wakes_requested.fetch_add(1, std::memory_order_acq_rel);
        m_commit_pipe->notify_others();
    }
}

bool TesselCoordinator::has_commit_pipe() const
{
    std::lock_guard<std::mutex> lock(m_commit_pipe_mutex);
    return m_commit_pipe != nullptr;
}

namespace {

// Every live coordinator, to be used after the registry mutex is released:
// a coordinator's destructor takes it.
std::vector<std::shared_ptr<TesselCoordinator>> live_coordinators()
{
    std::vector<std::shared_ptr<TesselCoordinator>> coordinators;
    std::lock_guard<std::mutex> lock(registry_mutex());
    for (auto& entry : registry()) {
        if (auto coordinator = entry.second.lock())
            coordinators.push_back(std::move(coordinator));
    }
    return coordinators;
}

} // unnamed namespace

void TesselCoordinator::drop_cached_handles()
{
    for (auto& coordinator : live_coordinators()) {
        std::lock_guard<std::mutex> handle_lock(coordinator->m_handle_mutex);
        for (auto& handle : coordinator->m_handles)
            handle.uncache();
    }
}

bool TesselCoordinator::has_pending_notifier_run(const AnyExecutionContextID& context)
{
    for (auto& coordinator : live_coordinators()) {
        if (coordinator->m_wakes_done.load(std::memory_order_acquire) >=
            coordinator->m_wakes_requested.load(std::memory_order_acquire))
            continue;
        std::lock_guard<std::mutex> handle_lock(coordinator->m_handle_mutex);
        for (auto& handle : coordinator->m_handles) {
            if (!handle.expired() && handle.is_bound_to(context))
                return true;
        }
    }
    return false;
}

} // namespace tessel::_impl
