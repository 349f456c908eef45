#ifndef TESSEL_OBJECT_STORE_SYNC_IMPL_SYNC_CLIENT_HPP
#define TESSEL_OBJECT_STORE_SYNC_IMPL_SYNC_CLIENT_HPP

#include <sync/impl/network_reachability.hpp>
#include <sync/sync_config.hpp>

#include <tessel/util/optional.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>

namespace tessel {

struct SyncClientConfig;
struct VersionID;

namespace util {
class Logger;
} // namespace util

namespace _impl {

// What a session asks of a client handle when it makes one.
using SyncSessionHandleConfig = sync::Session::Config;

// The sync client's handle of one file as a `SyncSession` drives it. Owned by
// that session and used under its state mutex; every call after `bind` only
// posts work, so no callback runs inside one. Callbacks and wait handlers run
// on the client's thread.
class SyncSessionHandle {
public:
    using ConnectionState = sync::Session::ConnectionState;
    using ErrorInfo = sync::Session::ErrorInfo;

    using TransactCallback = std::function<void(VersionID old_version, VersionID new_version)>;
    using ProgressHandler = std::function<void(std::uint64_t downloaded, std::uint64_t downloadable,
                                               std::uint64_t uploaded, std::uint64_t uploadable,
                                               std::uint64_t reliable_download_progress,
                                               std::uint64_t snapshot_version)>;
    using ConnectionStateListener = std::function<void(ConnectionState, const ErrorInfo*)>;
    using WaitHandler = std::function<void(std::error_code)>;

    virtual ~SyncSessionHandle() = default;

    // Before `bind` only.
    virtual void set_sync_transact_callback(TransactCallback) = 0;
    virtual void set_progress_handler(ProgressHandler) = 0;
    virtual void set_connection_state_change_listener(ConnectionStateListener) = 0;

    // Once; throws when the URL does not parse, leaving the handle unbound.
    virtual void bind(std::string server_url, std::string access_token) = 0;
    // The rest only after `bind`.
    virtual void refresh(std::string access_token) = 0;
    virtual void cancel_reconnect_delay() = 0;
    virtual void override_server(std::string address, std::uint16_t port) = 0;
    virtual void nonsync_transact_notify(std::uint64_t version) = 0;
    virtual void async_wait_for(bool upload_completion, bool download_completion, WaitHandler handler) = 0;
};

// What makes the handles of the sync sessions and runs them. The sync manager
// owns the one of the process; any thread.
class SyncClientBase {
public:
    virtual ~SyncClientBase() = default;
    virtual std::unique_ptr<SyncSessionHandle> make_session(const std::string& path,
                                                            SyncSessionHandleConfig config) = 0;
    // Ends the client's event loop and waits for its thread; final. Not from
    // the client's own thread.
    virtual void stop() = 0;
};

// The client settings made from the manager's: the user-agent texts joined by
// one blank, and each timeout only past its floor (else the client default).
sync::Client::Config make_client_config(const SyncClientConfig& config, util::Logger* logger);

// The process's sync client on a thread of its own, with the observer that
// makes every session reconnect when the network comes back. Made by the sync
// manager on first need and destroyed only by its test reset.
class SyncClient final : public SyncClientBase {
public:
    // `reachability` is the service the observer uses (a test's stand-in).
    SyncClient(std::unique_ptr<util::Logger> logger, const SyncClientConfig& config,
               const SystemConfiguration& reachability = SystemConfiguration::shared());
    ~SyncClient() override;

    std::unique_ptr<SyncSessionHandle> make_session(const std::string& path, SyncSessionHandleConfig config) override;
    void stop() override;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace _impl
} // namespace tessel

#endif // TESSEL_OBJECT_STORE_SYNC_IMPL_SYNC_CLIENT_HPP
