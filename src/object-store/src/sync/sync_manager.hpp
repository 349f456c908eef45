#ifndef TESSEL_OBJECT_STORE_SYNC_SYNC_MANAGER_HPP
#define TESSEL_OBJECT_STORE_SYNC_SYNC_MANAGER_HPP

#include <tessel/util/optional.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessel {

struct SyncConfig;
class SyncSession;
class SyncUser;

// How the process's sync client and its metadata are set up.
struct SyncClientConfig {
    enum class MetadataMode {
        NoEncryption = 0,
        Encryption = 1,
        NoMetadata = 2,
    };
    enum class LogLevel {
        all,
        trace,
        debug,
        detail,
        info,
        warn,
        error,
        fatal,
        off,
    };
    enum class ReconnectMode {
        normal,
        testing,
    };

    std::string base_file_path;
    MetadataMode metadata_mode = MetadataMode::NoEncryption;
    util::Optional<std::vector<char>> custom_encryption_key;
    bool reset_metadata_on_error = false;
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

// The process's synchronisation: its sessions, users and files. One for the
// process, made on first use; any thread.
class SyncManager {
public:
    static SyncManager& shared();

    // Takes the client settings and sets up file and metadata management.
    void configure(SyncClientConfig config);
    // The settings of the last `configure`.
    SyncClientConfig client_config() const;
    std::vector<std::shared_ptr<SyncUser>> all_logged_in_users() const;
    // The session of `path` while something outside the manager holds it.
    std::shared_ptr<SyncSession> get_existing_active_session(const std::string& path) const;
    // This installation's UUID, kept in the metadata database.
    std::string client_uuid() const;
    // Stops the client and forgets every user, session and setting; no session
    // may be alive.
    void reset_for_testing();

    // The session of `path`, made with the sync client on first use; a new
    // session gets `force_client_resync`.
    std::shared_ptr<SyncSession> get_session(const std::string& path, const SyncConfig& config,
                                             bool force_client_resync = false);

    // Where files moved aside go: `custom_directory` under the sync root, or
    // the default recovery directory.
    std::string recovery_directory_path(util::Optional<std::string> custom_directory = util::none) const;

private:
    SyncManager() = default;

    mutable std::mutex m_mutex;
    // Guarded by m_mutex.
    SyncClientConfig m_config;
};

} // namespace tessel

#endif // TESSEL_OBJECT_STORE_SYNC_SYNC_MANAGER_HPP
