#ifndef TESSEL_OBJECT_STORE_SYNC_SYNC_MANAGER_HPP
#define TESSEL_OBJECT_STORE_SYNC_SYNC_MANAGER_HPP

#include <tessel/sync/client.hpp>
#include <tessel/util/logger.hpp>
#include <tessel/util/optional.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessel {

struct SyncConfig;
class SyncFileActionMetadata;
class SyncFileManager;
class SyncMetadataManager;
class SyncSession;
class SyncUser;

namespace _impl {
class SyncClientBase;
} // namespace _impl

// Makes the sync client's logger when a configuration names one.
class SyncLoggerFactory {
public:
    virtual std::unique_ptr<util::Logger> make_logger(util::Logger::Level level) = 0;

protected:
    ~SyncLoggerFactory() = default;
};

// How the process's sync client and its metadata are set up.
struct SyncClientConfig {
    enum class MetadataMode : std::int32_t {
        NoEncryption = 0,
        Encryption = 1,
        NoMetadata = 2,
    };
    using LogLevel = util::Logger::Level;
    using ReconnectMode = sync::Client::ReconnectMode;

    std::string base_file_path;
    MetadataMode metadata_mode = MetadataMode::Encryption;
    // Without one, an encrypted metadata database takes its key from the key file.
    util::Optional<std::vector<char>> custom_encryption_key;
    // Delete and remake a metadata database that cannot be opened.
    bool reset_metadata_on_error = false;
    // Not owned; must outlive the client.
    SyncLoggerFactory* logger_factory = nullptr;
    LogLevel log_level = LogLevel::info;
    ReconnectMode reconnect_mode = ReconnectMode::normal;
    bool multiplex_sessions = false;
    std::string user_agent_binding_info;
    std::string user_agent_application_info;
    std::chrono::milliseconds connect_timeout{120000};
    std::chrono::milliseconds connection_linger_time{30000};
    std::chrono::milliseconds ping_keepalive_period{60000};
    std::chrono::milliseconds pong_keepalive_timeout{120000};
    std::chrono::milliseconds fast_reconnect_limit{60000};
};

// The key of a user with a normal token.
struct SyncUserIdentifier {
    std::string identity;
    std::string auth_server_url;

    bool operator==(const SyncUserIdentifier& other) const
    {
        return identity == other.identity && auth_server_url == other.auth_server_url;
    }
};

struct SyncUserIdentifierHash {
    std::size_t operator()(const SyncUserIdentifier& k) const noexcept
    {
        std::hash<std::string> h;
        return (h(k.identity) ^ (h(k.auth_server_url) << 1)) >> 1;
    }
};

// The process's synchronisation: the client settings, the file layout, the
// metadata database, the users, the sessions and the sync client. One for the
// process, made on first use and never destroyed; any thread. Lock order,
// outer first: m_session_mutex, then a user's mutex, then a session's; the
// user-table mutex, then a user's, then the file-system mutex. m_mutex and
// the file-system mutex take no other of the manager's locks while held,
// except in `reset_for_testing`.
class SyncManager {
public:
    static SyncManager& shared();

    // Stores the settings. The first call that finds no client lays out the
    // files, opens the metadata database, runs pending file actions and loads
    // the persisted users; a later call with another base path is a failed
    // consistency check.
    void configure(SyncClientConfig config);
    // The settings of the last `configure`.
    SyncClientConfig client_config() const;

    // For a client made later only.
    void set_log_level(util::Logger::Level level) noexcept;
    void set_user_agent(std::string user_agent);
    // Throws std::logic_error once the client exists (unless already set).
    void enable_session_multiplexing();

    // Every registered session retries now.
    void reconnect();

    // Runs the file's pending action now; false when there is none or it
    // could not be done (its record stays).
    bool immediately_run_file_actions(const std::string& path);
    // False, without calling, when there is no metadata database.
    bool perform_metadata_update(const std::function<void(const SyncMetadataManager&)>& update) const;

    // The logged-in (or revived) user with that key, made when new; null for
    // an invalidated user.
    std::shared_ptr<SyncUser> get_user(const SyncUserIdentifier& identifier, std::string refresh_token);
    // One per server URL; a later call keeps the first token. Files kept
    // under `old_identity` move to the new local identity.
    std::shared_ptr<SyncUser> get_admin_token_user(const std::string& server_url, std::string token,
                                                   util::Optional<std::string> old_identity = util::none);
    std::shared_ptr<SyncUser> get_existing_logged_in_user(const SyncUserIdentifier& identifier) const;
    // Active normal-token users, then every administrator-token user.
    std::vector<std::shared_ptr<SyncUser>> all_logged_in_users() const;

    // The file of `user` for the server URL, under the user's directory.
    std::string path_for_tessel(const SyncUser& user, const std::string& raw_tessel_url) const;
    // Where files moved aside go: `custom_directory` under the sync root, or
    // the default recovery directory; made when missing.
    std::string recovery_directory_path(util::Optional<std::string> custom_directory = util::none) const;
    // The same, or none before the first `configure`: a file opened with the
    // sync history alone may meet a manager nothing has configured.
    util::Optional<std::string>
    configured_recovery_directory_path(util::Optional<std::string> custom_directory = util::none) const;

    // The session of `path`, made with the sync client on first use, and told
    // to the configuration's user; a new session gets `force_client_resync`.
    std::shared_ptr<SyncSession> get_session(const std::string& path, const SyncConfig& config,
                                             bool force_client_resync = false);
    // The session of `path` while something outside the manager holds it.
    std::shared_ptr<SyncSession> get_existing_active_session(const std::string& path) const;
    bool has_existing_sessions();
    // Forgets the session unless it is still referenced from outside.
    void unregister_session(const std::string& path);

    // This installation's UUID, kept in the metadata database.
    std::string client_uuid() const;

    // Stops the client and forgets every user, session and setting; no
    // session may be referenced from outside.
    void reset_for_testing();

    using ClientFactory = std::function<std::unique_ptr<_impl::SyncClientBase>(const SyncClientConfig&)>;
    // Makes later clients with `factory` instead of the real client (null
    // restores it). For tests that drive sessions without a server.
    void set_client_factory_for_testing(ClientFactory factory);

private:
    friend class SyncSession;

    SyncManager();
    ~SyncManager();
    SyncManager(const SyncManager&) = delete;
    SyncManager& operator=(const SyncManager&) = delete;

    _impl::SyncClientBase& get_sync_client() const;
    // Called with m_mutex held.
    std::unique_ptr<_impl::SyncClientBase> create_sync_client() const;
    std::unique_ptr<util::Logger> make_logger() const;
    bool run_file_action(SyncFileActionMetadata& action);
    // A session going inactive: forgets it only while it is the one
    // registered for its path. A session already forgotten (a callback held
    // it when it went inactive unreferenced) may be revived and go inactive
    // again; it must not remove a newer session of the path.
    void unregister_session(const SyncSession& session);

    mutable std::mutex m_mutex;
    mutable std::mutex m_user_mutex;
    // Guarded by m_user_mutex.
    std::unordered_map<SyncUserIdentifier, std::shared_ptr<SyncUser>, SyncUserIdentifierHash> m_users;
    std::unordered_map<std::string, std::shared_ptr<SyncUser>> m_admin_token_users;
    // Guarded by m_mutex.
    mutable std::unique_ptr<_impl::SyncClientBase> m_sync_client;
    SyncClientConfig m_config;
    ClientFactory m_client_factory;

    mutable std::mutex m_file_system_mutex;
    // Guarded by m_file_system_mutex.
    std::unique_ptr<SyncFileManager> m_file_manager;
    std::unique_ptr<SyncMetadataManager> m_metadata_manager;

    mutable std::mutex m_session_mutex;
    // Guarded by m_session_mutex.
    std::unordered_map<std::string, std::shared_ptr<SyncSession>> m_sessions;

    // Written under m_file_system_mutex by `configure` and the test reset only.
    util::Optional<std::string> m_client_uuid;
};

} // namespace tessel

#endif // TESSEL_OBJECT_STORE_SYNC_SYNC_MANAGER_HPP
