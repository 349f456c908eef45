/*
 * Holds the process-wide sync state: configuration, client, file and metadata managers, users and
 * sessions. configure() comes first; it opens the metadata, finishes pending file actions and
 * loads the persisted users, while the client is created on first demand from the stored
 * configuration. m_mutex covers the configuration and client, m_file_system_mutex the two managers
 * in most methods, m_user_mutex the user maps and m_session_mutex the session map. Sessions are
 * found by file path, and callers get external references whose presence keeps a session
 * registered.
 */
#include <sync/sync_manager.hpp>

#include <shared_tessel.hpp>
#include <sync/impl/sync_client.hpp>
#include <sync/impl/sync_metadata.hpp>
#include <sync/sync_config.hpp>
#include <sync/sync_file.hpp>
#include <sync/sync_session.hpp>
#include <sync/sync_user.hpp>

#include <tessel/util/assert.hpp>
#include <tessel/util/exception_message.hpp>
#include <tessel/util/file.hpp>

#include <stdexcept>
#include <utility>

namespace tessel {

SyncManager& SyncManager::shared()
{
    // Never destroyed: sessions and the client thread may outlive static
    // destruction.
    static SyncManager& manager = *new SyncManager;
    return manager;
}

SyncManager::SyncManager() = default;
// Defined here, where the headers of the managers and the client are included, because destroying
// them through std::unique_ptr needs their complete types.
SyncManager::~SyncManager() = default;

// --- Configuration ---

void SyncManager::configure(SyncClientConfig config)
{
    // Plain values read from the metadata, kept so that the SyncUser objects can be made after the
    // file system mutex is released.
    struct UserCreationData {
        std::string identity;
        std::string user_token;
        std::string server_url;
        bool is_admin;
    };
    std::vector<UserCreationData> users_to_add;
    SyncClientConfig settings;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The new configuration is stored even if a client exists, but that client was built from
        // the earlier one, so the rest of the set-up is skipped.
        m_config = std::move(config);
        if (m_sync_client)
            return;
        // A copy, which lets the slow file work below run without holding m_mutex.
        settings = m_config;
    }
    {
        std::lock_guard<std::mutex> lock(m_file_system_mutex);
        if (m_file_manager)
            TESSEL_ASSERT(m_file_manager->base_path() == m_config.base_file_path);
        else
            m_file_manager = std::make_unique<SyncFileManager>(settings.base_file_path);

        // A repeated call stops here once metadata is open, so actions and users are not loaded
        // twice. Without metadata there is nothing to load, and m_client_uuid stays unset.
        if (m_metadata_manager || settings.metadata_mode == SyncClientConfig::MetadataMode::NoMetadata)
            return;

        const bool encrypt = settings.metadata_mode == SyncClientConfig::MetadataMode::Encryption;
        try {
            m_metadata_manager = std::make_unique<SyncMetadataManager>(m_file_manager->metadata_path(), encrypt,
                                                                       settings.custom_encryption_key);
        }
        catch (const TesselFileException&) {
            // The metadata is thrown away only when the configuration allows it. If that is off,
            // or the directory can't be removed, the error from opening it goes to the caller.
            if (!settings.reset_metadata_on_error || !m_file_manager->remove_metadata_tessel())
                throw;
            util::Optional<std::vector<char>> key;
            {
                std::lock_guard<std::mutex> config_lock(m_mutex);
                key = std::move(m_config.custom_encryption_key);
                // Cleared explicitly, because moving the value out need not leave the Optional
                // empty. After this retry client_config() no longer returns the key.
                m_config.custom_encryption_key = util::none;
            }
            m_metadata_manager =
                std::make_unique<SyncMetadataManager>(m_file_manager->metadata_path(), encrypt, std::move(key));
        }
        TESSEL_ASSERT(m_metadata_manager);
        m_client_uuid = m_metadata_manager->client_uuid();

        // Pending file actions. One that throws counts as not done: its row
        // stays for the next start, and the users below still load.
        {
            auto actions = m_metadata_manager->all_pending_actions();
            // Finished rows are collected here and removed after the loop, so that `actions` is
            // not shortened while it is walked by index.
            std::vector<SyncFileActionMetadata> completed;
            for (size_t i = 0; i < actions.size(); ++i) {
                auto action = actions.get(i);
                bool done = false;
                try {
                    done = run_file_action(action);
                }
                catch (const std::exception& e) {
                    util::Logger::get_fallback_logger().error("Pending file action for '%1' failed: %2",
                                                              action.original_name(), util::exception_message(e));
                }
                if (done)
                    completed.push_back(std::move(action));
            }
            for (auto& action : completed)
                action.remove();
        }

        // Persisted users, and the directories of those who logged out.
        {
            auto users = m_metadata_manager->all_unmarked_users();
            for (size_t i = 0; i < users.size(); ++i) {
                auto user = users.get(i);
                auto token = user.user_token();
                // A user stored without a token is not loaded, but the row stays in the metadata.
                if (!token)
                    continue;
                users_to_add.push_back({user.identity(), std::move(*token), user.auth_server_url(), user.is_admin()});
            }
            auto dead_users = m_metadata_manager->all_users_marked_for_removal();
            // A row goes only once its directory is gone. When removal fails with an AccessError
            // the row stays marked, and a later start tries again.
            std::vector<SyncUserMetadata> removed;
            for (size_t i = 0; i < dead_users.size(); ++i) {
                auto user = dead_users.get(i);
                try {
                    m_file_manager->remove_user_directory(user.local_uuid());
                    removed.push_back(std::move(user));
                }
                catch (const util::File::AccessError&) {
                }
            }
            for (auto& user : removed)
                user.remove();
        }
    }
    // Taken after the file system mutex is released. Code run from here may therefore reach
    // perform_metadata_update(), which would otherwise deadlock on that non-recursive mutex.
    std::lock_guard<std::mutex> lock(m_user_mutex);
    for (auto& data : users_to_add) {
        auto user = std::make_shared<SyncUser>(data.user_token, data.identity, data.server_url);
        user->set_is_admin(data.is_admin);
        // emplace() keeps an entry that already exists, so a user obtained earlier through
        // get_user() is not replaced by the stored one.
        m_users.emplace(SyncUserIdentifier{data.identity, data.server_url}, std::move(user));
    }
}

SyncClientConfig SyncManager::client_config() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_config;
}

void SyncManager::set_log_level(util::Logger::Level level) noexcept
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Changes only the stored configuration, which make_logger() reads when the client is created.
    m_config.log_level = level;
}

void SyncManager::set_user_agent(std::string user_agent)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config.user_agent_application_info = std::move(user_agent);
}

void SyncManager::enable_session_multiplexing()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Tested before the client check, so repeating the call after the client exists does nothing,
    // while a first call that late throws.
    if (m_config.multiplex_sessions)
        return;
    if (m_sync_client)
        throw std::logic_error("Cannot enable session multiplexing after creating the sync client");
    m_config.multiplex_sessions = true;
}

void SyncManager::set_client_factory_for_testing(ClientFactory factory)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_client_factory = std::move(factory);
}

// --- The client ---

std::unique_ptr<util::Logger> SyncManager::make_logger() const
{
    if (m_config.logger_factory)
        return m_config.logger_factory->make_logger(m_config.log_level);
    return std::make_unique<util::StderrLogger>(m_config.log_level);
}

std::unique_ptr<_impl::SyncClientBase> SyncManager::create_sync_client() const
{
    TESSEL_ASSERT(!m_mutex.try_lock());
    // The factory runs with m_mutex held, so it must not call back into methods that lock it, such
    // as client_config(). Setting a factory after the client exists has no effect on that client.
    if (m_client_factory)
        return m_client_factory(m_config);
    return std::make_unique<_impl::SyncClient>(make_logger(), m_config);
}

_impl::SyncClientBase& SyncManager::get_sync_client() const
{
    // Held over both the check and the creation, so that concurrent first callers share one
    // client. The returned reference outlives the lock and stays valid until reset_for_testing()
    // destroys the client.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_sync_client)
        m_sync_client = create_sync_client();
    return *m_sync_client;
}

void SyncManager::reconnect()
{
    // Called outside the sessions mutex: a waiting session calls its bind
    // handler, which may come back here.
    std::vector<std::shared_ptr<SyncSession>> sessions;
    {
        // The copied pointers keep each session alive during the calls below, even if it is
        // unregistered meanwhile.
        std::lock_guard<std::mutex> lock(m_session_mutex);
        sessions.reserve(m_sessions.size());
        for (auto& [path, session] : m_sessions)
            sessions.push_back(session);
    }
    for (auto& session : sessions)
        session->handle_reconnect();
}

// --- Metadata and files ---

bool SyncManager::perform_metadata_update(const std::function<void(const SyncMetadataManager&)>& update) const
{
    std::lock_guard<std::mutex> lock(m_file_system_mutex);
    if (!m_metadata_manager)
        return false;
    // Runs with the file system mutex held, so `update` must not call methods that take it, such
    // as path_for_tessel(). False means that no metadata is open and `update` was not called.
    update(*m_metadata_manager);
    return true;
}

// Returns true when the action needs no further attempt, which tells the caller to remove its row;
// false keeps the row. Exceptions pass through: configure() catches and logs them,
// immediately_run_file_actions() does not.
bool SyncManager::run_file_action(SyncFileActionMetadata& action)
{
    switch (action.action()) {
        case SyncFileActionMetadata::Action::Delete:
            m_file_manager->remove_tessel(action.original_name());
            return true;
        case SyncFileActionMetadata::Action::BackUpThenDelete: {
            const std::string original = action.original_name();
            // With the original gone there is nothing left to back up or delete, so the action
            // counts as done.
            if (!util::File::exists(original))
                return true;
            auto new_name = action.new_name();
            // The original is deleted only after copy_tessel_file() reports a complete copy.
            // Without a new name, or with one already taken, the file stays and the action remains
            // pending.
            if (new_name && !util::File::exists(*new_name) && m_file_manager->copy_tessel_file(original, *new_name)) {
                m_file_manager->remove_tessel(original);
                return true;
            }
            return false;
        }
    }
    return false;
}

bool SyncManager::immediately_run_file_actions(const std::string& path)
{
    if (!m_metadata_manager)
        return false;
    auto action = m_metadata_manager->get_file_action_metadata(path);
    if (!action)
        return false;
    // The row is removed only after success. The false below thus means a failed attempt, while
    // the earlier ones mean no metadata or no action for this path.
    if (run_file_action(*action)) {
        action->remove();
        return true;
    }
    return false;
}

std::string SyncManager::path_for_tessel(const SyncUser& user, const std::string& raw_tessel_url) const
{
    std::lock_guard<std::mutex> lock(m_file_system_mutex);
    // configure() must have run. The call below also creates the user's directory, so this is more
    // than a string computation.
    TESSEL_ASSERT(m_file_manager);
    return m_file_manager->path(user.local_identity(), raw_tessel_url);
}

std::string SyncManager::recovery_directory_path(util::Optional<std::string> custom_directory) const
{
    std::lock_guard<std::mutex> lock(m_file_system_mutex);
    TESSEL_ASSERT(m_file_manager);
    return m_file_manager->recovery_directory_path(custom_directory);
}

util::Optional<std::string>
SyncManager::configured_recovery_directory_path(util::Optional<std::string> custom_directory) const
{
    std::lock_guard<std::mutex> lock(m_file_system_mutex);
    // Unlike recovery_directory_path(), this may be called before configure() and then gives none
    // instead of asserting.
    if (!m_file_manager)
        return util::none;
    return m_file_manager->recovery_directory_path(custom_directory);
}

std::string SyncManager::client_uuid() const
{
    // Only set when configure() opens the metadata, so this asserts before that and in NoMetadata
    // mode.
    TESSEL_ASSERT(m_client_uuid);
    return *m_client_uuid;
}

// --- Users ---

std::shared_ptr<SyncUser> SyncManager::get_user(const SyncUserIdentifier& identifier, std::string refresh_token)
{
    // Covers the search and the insertion, so that two callers with the same identifier get the
    // same object.
    std::lock_guard<std::mutex> lock(m_user_mutex);
    auto it = m_users.find(identifier);
    if (it != m_users.end()) {
        auto& user = it->second;
        // A user in the error state is neither revived nor replaced; the caller gets null and the
        // new token is dropped.
        if (user->state() == SyncUser::State::Error)
            return nullptr;
        user->update_refresh_token(std::move(refresh_token));
        return user;
    }
    auto user = std::make_shared<SyncUser>(std::move(refresh_token), identifier.identity,
                                           identifier.auth_server_url);
    m_users.emplace(identifier, user);
    return user;
}

std::shared_ptr<SyncUser> SyncManager::get_admin_token_user(const std::string& server_url, std::string token,
                                                            util::Optional<std::string> old_identity)
{
    const std::string identity = "__auth";
    // The server URL makes the local identity, and so the user's directory, different for each
    // server although the identity itself is the same.
    const std::string local_identity = identity + server_url;
    std::shared_ptr<SyncUser> user;
    {
        std::lock_guard<std::mutex> lock(m_user_mutex);
        auto it = m_admin_token_users.find(server_url);
        // The first user made for a server is kept: on later calls the new token is ignored and no
        // directory is moved.
        if (it != m_admin_token_users.end())
            return it->second;
        user = std::make_shared<SyncUser>(std::move(token), identity, server_url, local_identity,
                                          SyncUser::TokenType::Admin);
        m_admin_token_users.emplace(server_url, user);
    }
    // Done after the user mutex is released, so the two locks are not nested here. The result is
    // ignored, because a false only says that there was no old directory to carry over.
    if (old_identity) {
        std::lock_guard<std::mutex> lock(m_file_system_mutex);
        if (m_file_manager)
            m_file_manager->move_user_directory(*old_identity, local_identity);
    }
    return user;
}

std::shared_ptr<SyncUser> SyncManager::get_existing_logged_in_user(const SyncUserIdentifier& identifier) const
{
    std::lock_guard<std::mutex> lock(m_user_mutex);
    auto it = m_users.find(identifier);
    // Admin token users live in a map of their own and are not found here.
    if (it == m_users.end() || it->second->state() != SyncUser::State::Active)
        return nullptr;
    return it->second;
}

std::vector<std::shared_ptr<SyncUser>> SyncManager::all_logged_in_users() const
{
    std::lock_guard<std::mutex> lock(m_user_mutex);
    std::vector<std::shared_ptr<SyncUser>> users;
    users.reserve(m_users.size() + m_admin_token_users.size());
    for (auto& [identifier, user] : m_users) {
        if (user->state() == SyncUser::State::Active)
            users.push_back(user);
    }
    // Added without a look at their state, unlike the users above.
    for (auto& [url, user] : m_admin_token_users)
        users.push_back(user);
    return users;
}

// --- Sessions ---

std::shared_ptr<SyncSession> SyncManager::get_session(const std::string& path, const SyncConfig& config,
                                                      bool force_client_resync)
{
    // Fetched before the sessions mutex is taken. reset_for_testing() locks m_mutex and then the
    // sessions mutex, so locking them the other way round here could deadlock.
    auto& client = get_sync_client();
    std::shared_ptr<SyncSession> session;
    std::shared_ptr<SyncSession> external_reference;
    {
        std::lock_guard<std::mutex> lock(m_session_mutex);
        auto it = m_sessions.find(path);
        if (it != m_sessions.end()) {
            // An existing session is shared as it is; of the arguments, only the user in `config`
            // still matters, for the registration below.
            session = it->second;
        }
        else {
            session = SyncSession::create(client, path, config, force_client_resync);
            m_sessions.emplace(path, session);
        }
        // Taken under the mutex, because unregister_session() checks for an external reference
        // under the same one and could otherwise drop the session before the caller holds it.
        external_reference = session->external_reference();
    }
    // Registered after the sessions mutex is released: a user's log-out
    // holds the user's mutex while its sessions unregister, which takes the
    // sessions mutex, and this may run on any thread.
    config.user->register_session(session);
    return external_reference;
}

std::shared_ptr<SyncSession> SyncManager::get_existing_active_session(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(m_session_mutex);
    auto it = m_sessions.find(path);
    if (it == m_sessions.end())
        return nullptr;
    // Still null when the session is registered but nobody outside holds a reference to it.
    return it->second->existing_external_reference();
}

bool SyncManager::has_existing_sessions()
{
    std::lock_guard<std::mutex> lock(m_session_mutex);
    for (auto& [path, session] : m_sessions) {
        // Sessions that are registered without an external reference don't count.
        if (session->has_external_reference())
            return true;
    }
    return false;
}

void SyncManager::unregister_session(const std::string& path)
{
    std::shared_ptr<SyncSession> unregistered;
    std::lock_guard<std::mutex> lock(m_session_mutex);
    auto it = m_sessions.find(path);
    // This overload requires a registered path; the one taking a session tolerates a missing
    // entry.
    TESSEL_ASSERT(it != m_sessions.end());
    // A get_session() call may have handed out a new reference before this lock was taken; the
    // session is then in use again and stays.
    if (it->second->has_external_reference())
        return;
    // Destroyed after the mutex is released.
    unregistered = std::move(it->second);
    m_sessions.erase(it);
}

void SyncManager::unregister_session(const SyncSession& session)
{
    std::shared_ptr<SyncSession> unregistered;
    std::lock_guard<std::mutex> lock(m_session_mutex);
    auto it = m_sessions.find(session.path());
    // Compares the object as well as the path: if another session has been registered for the same
    // path, the old one must not remove it.
    if (it == m_sessions.end() || it->second.get() != &session)
        return;
    if (it->second->has_external_reference())
        return;
    unregistered = std::move(it->second);
    m_sessions.erase(it);
}

// --- Tests ---

void SyncManager::reset_for_testing()
{
    // Held to the end, so nothing that needs this mutex sees a half-reset state. The client
    // factory is not cleared and applies to the next client too.
    std::lock_guard<std::mutex> file_system_lock(m_file_system_mutex);
    m_file_manager.reset();
    m_metadata_manager.reset();
    m_client_uuid = util::none;
    {
        std::lock_guard<std::mutex> lock(m_user_mutex);
        m_users.clear();
        m_admin_token_users.clear();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // The client is stopped before its sessions are dropped below, and destroyed only after them,
    // since they were created with a reference to it.
    if (m_sync_client)
        m_sync_client->stop();
    {
        std::lock_guard<std::mutex> session_lock(m_session_mutex);
        bool no_sessions = true;
        for (auto& [path, session] : m_sessions) {
            if (session->has_external_reference())
                no_sessions = false;
        }
        // A test must release its external references before the reset; one still held trips this
        // assertion.
        TESSEL_ASSERT(no_sessions);
        m_sessions.clear();
    }
    m_sync_client.reset();
    m_config = SyncClientConfig();
}

} // namespace tessel
