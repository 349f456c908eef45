#include <impl/tessel_coordinator.hpp>

#include <binding_context.hpp>
#include <impl/collection_notifier.hpp>
#include <impl/transact_log_handler.hpp>
#include <object_store.hpp>
#include <sync/async_open_task.hpp>
#include <sync/sync_config.hpp>
#include <sync/sync_manager.hpp>
#include <sync/sync_session.hpp>

#include <tessel/util/assert.hpp>
#include <tessel/util/file.hpp>

#include <algorithm>
#include <unordered_map>

namespace tessel::_impl {

namespace {

// Made once and never destroyed, so that coordinators dying during static
// destruction still find them.
std::mutex& s_registry_mutex = *new std::mutex;
std::unordered_map<std::string, std::weak_ptr<TesselCoordinator>>& s_coordinators = [] {
    auto map = new std::unordered_map<std::string, std::weak_ptr<TesselCoordinator>>;
    map->max_load_factor(1.0);
    return std::ref(*map);
}();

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
    std::lock_guard<std::mutex> lock(s_registry_mutex);
    auto& weak = s_coordinators[std::string(path)];
    if (auto coordinator = weak.lock())
        return coordinator;
    auto coordinator = std::make_shared<TesselCoordinator>();
    weak = coordinator;
    return coordinator;
}

std::shared_ptr<TesselCoordinator> TesselCoordinator::get_existing_coordinator(StringData path)
{
    std::lock_guard<std::mutex> lock(s_registry_mutex);
    auto it = s_coordinators.find(std::string(path));
    return it == s_coordinators.end() ? nullptr : it->second.lock();
}

void TesselCoordinator::clear_cache()
{
    std::vector<std::weak_ptr<Tessel>> tessels;
    // A coordinator reference taken here may be the last one; it is released
    // only after the registry mutex, which the coordinator's destructor takes.
    std::vector<std::shared_ptr<TesselCoordinator>> coordinators;
    {
        std::lock_guard<std::mutex> lock(s_registry_mutex);
        for (auto& entry : s_coordinators) {
            auto coordinator = entry.second.lock();
            if (!coordinator)
                continue;
            std::lock_guard<std::mutex> handle_lock(coordinator->m_handle_mutex);
            for (auto& handle : coordinator->m_handles) {
                if (!handle.expired())
                    tessels.push_back(handle.weak_tessel());
            }
            coordinators.push_back(std::move(coordinator));
        }
        s_coordinators.clear();
    }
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
        std::lock_guard<std::mutex> lock(s_registry_mutex);
        for (auto& entry : s_coordinators)
            coordinators.push_back(entry.second);
    }
    for (auto& weak : coordinators) {
        if (auto coordinator = weak.lock()) {
            coordinator.reset();
            clear_cache();
        }
    }
}

TesselCoordinator::TesselCoordinator() = default;

TesselCoordinator::~TesselCoordinator()
{
    std::lock_guard<std::mutex> lock(s_registry_mutex);
    for (auto it = s_coordinators.begin(); it != s_coordinators.end();) {
        if (it->second.expired())
            it = s_coordinators.erase(it);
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
    if (config.schema && cached_version != ObjectStore::NotVersioned && cached_version != config.schema_version)
        throw MismatchedConfigException("Tessel at path '%1' already opened with different schema version.",
                                        config.path);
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

    auto tessel = Tessel::make_shared_tessel(std::move(config), shared_from_this());
    try {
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
        tessel->update_schema(std::move(*schema), schema_version, std::move(migration_function),
                              std::move(initialization_function));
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
    std::lock_guard<std::mutex> lock(m_handle_mutex);
    m_handles.erase(std::remove_if(m_handles.begin(), m_handles.end(),
                                   [&](auto& handle) {
                                       return handle.expired() || handle.is_for_tessel(tessel);
                                   }),
                    m_handles.end());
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

void TesselCoordinator::commit_write(Tessel& tessel)
{
    TESSEL_ASSERT(!m_config.immutable());
    TESSEL_ASSERT(tessel.is_in_transaction());
    transaction::commit(*tessel.shared_group());
    if (m_sync_session)
        m_sync_session->nonsync_transact_notify(tessel.shared_group()->latest_snapshot_version());
    if (tessel.m_binding_context)
        tessel.m_binding_context->did_change({}, {}, true);
    wake_listener();
}

void TesselCoordinator::advance_to_latest_ready(Tessel& tessel)
{
    NotifierPackage notifiers(nullptr, this);
    notifiers.prepare_and_wait(util::none);
    transaction::advance_with_notifiers(tessel.shared_group_ptr(), tessel.m_binding_context.get(), notifiers);
}

bool TesselCoordinator::advance_to_latest(Tessel& tessel)
{
    NotifierPackage notifiers(nullptr, this);
    notifiers.prepare_and_wait(tessel.shared_group()->latest_snapshot_version());
    uint64_t old_version = tessel.shared_group()->get_version_of_current_transaction().version;
    transaction::advance_with_notifiers(tessel.shared_group_ptr(), tessel.m_binding_context.get(), notifiers);
    return !tessel.is_closed() && tessel.shared_group()->get_version_of_current_transaction().version != old_version;
}

void TesselCoordinator::begin_write_with_notifications(Tessel& tessel)
{
    TESSEL_ASSERT(!tessel.is_in_transaction());
    NotifierPackage notifiers(nullptr, this);
    transaction::begin(tessel.shared_group_ptr(), tessel.m_binding_context.get(), notifiers);
}

void TesselCoordinator::deliver_ready_notifiers(Tessel& tessel)
{
    TESSEL_ASSERT(!tessel.is_in_transaction());
    // No collection notifier is registered with a coordinator yet.
}

// --- Listener side ---

void TesselCoordinator::on_external_change()
{
    std::lock_guard<std::mutex> lock(m_handle_mutex);
    for (auto& handle : m_handles)
        handle.notify();
}

void TesselCoordinator::wake_listener()
{
    // Until the commit-notification pipe wakes listeners across processes,
    // the committing thread runs this process's pass itself.
    if (m_config.automatic_change_notifications && !m_config.immutable())
        on_external_change();
}

} // namespace tessel::_impl
