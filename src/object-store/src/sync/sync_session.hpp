#ifndef TESSEL_OBJECT_STORE_SYNC_SYNC_SESSION_HPP
#define TESSEL_OBJECT_STORE_SYNC_SYNC_SESSION_HPP

#include <sync/impl/sync_progress_notifier.hpp>
#include <sync/sync_config.hpp>

#include <tessel/group_shared.hpp>
#include <tessel/util/optional.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace tessel {

class SyncManager;

namespace _impl {
class SyncClientBase;
class SyncSessionHandle;
namespace sync_session_states {
struct WaitingForAccessToken;
struct WithHandle;
struct Active;
struct Dying;
struct Inactive;
} // namespace sync_session_states
} // namespace _impl

// What the sync client calls once it has written downloaded changes into the
// file: the versions before and after.
using SyncSessionTransactCallback = void(VersionID old_version, VersionID new_version);

// The synchronisation of one file with its server: waits for an access token,
// binds the client's handle, stays active, lingers until its changes are
// uploaded, and goes inactive. Made by the sync manager, at most one per path,
// and always owned through shared pointers; any thread. The state mutex is
// taken after the sync manager's session mutex and a user's mutex, and is
// released before any callback, the bind handler or the manager is called.
class SyncSession : public std::enable_shared_from_this<SyncSession> {
public:
    enum class PublicState {
        WaitingForAccessToken = 0,
        Active = 1,
        Dying = 2,
        Inactive = 3,
    };

    // The numbering of the client's connection states.
    enum class ConnectionState : std::int32_t {
        disconnected = 0,
        connecting = 1,
        connected = 2,
    };

    enum class ShouldBackup {
        yes = 0,
        no = 1,
    };

    using NotifierType = _impl::SyncProgressNotifier::NotifierType;
    using ProgressNotifierCallback = void(std::uint64_t transferred, std::uint64_t transferrable);
    using ConnectionStateCallback = void(ConnectionState old_state, ConnectionState new_state);
    using CompletionCallback = std::function<void(std::error_code)>;

    SyncSession(const SyncSession&) = delete;
    SyncSession& operator=(const SyncSession&) = delete;
    ~SyncSession();

    PublicState state() const;
    ConnectionState connection_state() const;

    const std::string& path() const noexcept
    {
        return m_path;
    }
    // The session's own copy; only `set_url_prefix` changes it.
    const SyncConfig& config() const noexcept
    {
        return m_config;
    }

    // A callback waits in the session until it is active; it gets success,
    // the error that cancelled it, or ECANCELED when the session went
    // inactive.
    void wait_for_upload_completion(CompletionCallback callback);
    void wait_for_download_completion(CompletionCallback callback);

    // 0 when the callback's work was already done (it has been called once).
    std::uint64_t register_progress_notifier(std::function<ProgressNotifierCallback> callback,
                                             NotifierType direction, bool is_streaming);
    void unregister_progress_notifier(std::uint64_t token);

    // Tokens count from 0. Callbacks may register and remove callbacks,
    // themselves included, while being called.
    std::uint64_t register_connection_change_callback(std::function<ConnectionStateCallback> callback);
    void unregister_connection_change_callback(std::uint64_t token);

    // Asks the bind handler for a token when the session was inactive.
    void revive_if_needed();
    // Retry now instead of after the reconnect delay.
    void handle_reconnect();
    void log_out();
    // A local commit of `version` waits to be uploaded.
    void nonsync_transact_notify(std::uint64_t version);
    // Without a server URL, given now or with an earlier token, the token is
    // dropped. The first URL serves every later bind.
    void update_access_token(std::string token, util::Optional<std::string> server_url = util::none);
    void override_server(std::string address, int port);

    // Sorts an error of the client (or a simulated one): ignore it, ask for a
    // new token, invalidate the user, mark the file, reset the client, cancel
    // the waits; then tell the error handler.
    void handle_error(SyncError error);

    // Replaces the callback given before.
    void set_sync_transact_callback(std::function<SyncSessionTransactCallback> callback);
    // For the next handle made.
    void set_multiplex_identifier(std::string multiplex_identity);
    void set_url_prefix(std::string url_prefix);

    // A pointer to the session that keeps it open; when the last one goes the
    // session closes by its stop policy.
    std::shared_ptr<SyncSession> external_reference();
    // The same while one is alive, else null.
    std::shared_ptr<SyncSession> existing_external_reference();

    class ExternalReference;
    class ConnectionChangeNotifier {
    public:
        std::uint64_t add_callback(std::function<ConnectionStateCallback> callback);
        void remove_callback(std::uint64_t token);
        void invoke_callbacks(ConnectionState old_state, ConnectionState new_state);

    private:
        struct Callback {
            std::function<ConnectionStateCallback> fn;
            std::uint64_t token;
        };
        // The place of one running invocation: the callback being called
        // and how many of those registered when it began are left to call.
        struct Invocation {
            std::size_t index;
            std::size_t count;
        };
        std::mutex m_callback_mutex;
        std::vector<Callback> m_callbacks;
        std::vector<Invocation*> m_invocations;
        std::uint64_t m_next_token = 0;
    };

    // The state objects; one of each for the program.
    struct State;

private:
    friend class SyncManager;
    friend struct _impl::sync_session_states::WaitingForAccessToken;
    friend struct _impl::sync_session_states::WithHandle;
    friend struct _impl::sync_session_states::Active;
    friend struct _impl::sync_session_states::Dying;
    friend struct _impl::sync_session_states::Inactive;

    struct ServerOverride {
        std::string address;
        int port;
    };

    // Whether an external reference is alive; unlike taking one, this can
    // never end up dropping the last one under the caller's locks.
    bool has_external_reference() const;

    // Called by the sync manager with its session mutex held.
    static std::shared_ptr<SyncSession> create(_impl::SyncClientBase& client, std::string path, SyncConfig config,
                                               bool force_client_reset);
    SyncSession(_impl::SyncClientBase& client, std::string path, SyncConfig config, bool force_client_reset);

    // Each with m_state_mutex held by `lock`.
    void advance_state(std::unique_lock<std::mutex>& lock, const State& state);
    void create_sync_session();
    void add_completion_callback(const std::unique_lock<std::mutex>& lock, NotifierType direction);
    void add_completion_callback_locked(NotifierType direction);
    void cancel_pending_waits(std::unique_lock<std::mutex>& lock, std::error_code error);
    void unregister(std::unique_lock<std::mutex>& lock);
    void did_drop_external_reference();

    void handle_progress_update(std::uint64_t downloaded, std::uint64_t downloadable, std::uint64_t uploaded,
                                std::uint64_t uploadable, std::uint64_t reliable_download_progress,
                                std::uint64_t snapshot_version);
    void update_error_and_mark_file_for_deletion(SyncError& error, ShouldBackup should_backup);
    std::string get_recovery_file_path();
    void call_bind_handler();

    std::weak_ptr<SyncSession> m_weak_self;
    std::function<SyncSessionTransactCallback> m_sync_transact_callback;

    mutable std::mutex m_state_mutex;
    // Guarded by m_state_mutex (S) from here ...
    const State* m_state;
    ConnectionState m_connection_state = ConnectionState::disconnected;
    std::uint64_t m_death_count = 0;

    SyncConfig m_config;
    bool m_force_client_reset;
    const std::string m_path;
    _impl::SyncClientBase& m_client;

    std::vector<CompletionCallback> m_download_completion_callbacks;
    std::vector<CompletionCallback> m_upload_completion_callbacks;
    std::int32_t m_client_reset_count = 0;
    util::Optional<ServerOverride> m_server_override;
    std::unique_ptr<_impl::SyncSessionHandle> m_session;
    bool m_session_has_been_bound = false;
    util::Optional<std::uint64_t> m_deferred_commit_notification;
    bool m_deferred_close = false;
    util::Optional<std::string> m_server_url;
    std::string m_multiplex_identity;
    // ... to here, and m_external_reference.

    _impl::SyncProgressNotifier m_progress_notifier;
    ConnectionChangeNotifier m_connection_change_notifier;

    std::weak_ptr<ExternalReference> m_external_reference;
};

} // namespace tessel

#endif // TESSEL_OBJECT_STORE_SYNC_SYNC_SESSION_HPP
