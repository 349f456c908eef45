#ifndef TESSEL_SYNC_CLIENT_HPP
#define TESSEL_SYNC_CLIENT_HPP

// The sync side, from a script's session to the wire.
//
// What carries one synchronised file, outermost first:
//
//   SessionClass<T>            src/js_sync.hpp, members in js_sync_session.hpp.
//                              The script's Session object; holds a weak
//                              reference, so it never keeps a session alive.
//   SyncSession                src/object-store/src/sync/sync_session.hpp.
//                              The file's state machine (waiting for a token,
//                              active, dying, inactive), client reset and the
//                              error handler. Made by SyncManager, at most one
//                              per path; any thread, under its state mutex.
//   SyncManager, SyncClient    sync_manager.hpp, impl/sync_client.hpp. Own the
//                              process's one Client and the thread that runs
//                              it; SyncClient makes each SyncSessionHandle.
//   SyncSessionHandle          impl/sync_client.hpp. The seam the object store
//                              drives; its implementation wraps a Session.
//   sync::Session              this file. The public handle: any thread; every
//                              call after bind() only posts to the event loop.
//   SessionWrapper             src/tessel/noinst/client_impl.hpp. What stands
//                              behind a handle: its settings, callbacks and
//                              waits; actualized and finalized on the loop.
//   ClientImpl::SessionImpl    client_impl.hpp, deriving from
//   ClientImplBase::Session    client_impl_base.hpp: the protocol state of one
//                              file on one connection (BIND to UNBIND, marks,
//                              upload, download, the state download).
//   ClientImpl::ConnectionImpl client_impl.hpp, deriving from
//   ClientImplBase::Connection client_impl_base.hpp: one link to a server,
//                              shared by the sessions of that endpoint; owns
//                              the WebSocket, TLS stream and socket (util/).
//
// Three threads, each with its own event loop:
//
//   script thread   runs every binding call on its util::RunLoop. Everything
//                   a sync thread produces for the script (errors, progress,
//                   connection changes, completion waits, the asynchronous
//                   open) comes back through an EventLoopDispatcher made on
//                   this thread; the TLS certificate check blocks the sync
//                   thread until the script thread answers it.
//   sync thread     runs Client::run(): the util::network::Service that owns
//                   every connection, session, timer and socket. Nothing of
//                   ClientImplBase is touched from any other thread; other
//                   threads post to it.
//   listener thread one per file coordinator; its loop waits on the file's
//                   commit pipe. A DOWNLOAD integrated on the sync thread is
//                   a commit like any other: this thread computes the change
//                   notifications and signals the script thread's run loop.
//
// The Service also hands host lookups to a resolver thread of its own, which
// runs no loop: it answers one lookup at a time and posts the result back.

#include <tessel/util/optional.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>

namespace tessel {
struct VersionID;
namespace util {
class Logger;
}
namespace _impl {
class ClientImpl;
}
} // namespace tessel

namespace tessel::sync {

class ChangesetCooker;

// How a connection reaches its server; the URL scheme selects it. `tessels`
// and `wss` run over TLS.
enum class ProtocolEnvelope : std::int32_t {
    tessel = 0,
    tessels = 1,
    ws = 2,
    wss = 3,
};

constexpr bool is_ssl(ProtocolEnvelope envelope) noexcept
{
    return envelope == ProtocolEnvelope::tessels || envelope == ProtocolEnvelope::wss;
}

// The process's sync client: the event loop, every connection to a sync
// server, and the hand-over of session handles made on other threads. One
// thread calls run() for the client's life; the others only post to it. Its
// errors are the failures the client detects itself: bad input from the
// server, timeouts, failed negotiation, a rejected certificate.
class Client {
public:
    enum class Error : std::int32_t {
        connection_closed = 100,
        unknown_message = 101,
        bad_syntax = 102,
        limits_exceeded = 103,
        bad_session_ident = 104,
        bad_message_order = 105,
        bad_client_file_ident = 106,
        bad_progress = 107,
        bad_changeset_header_syntax = 108,
        bad_changeset_size = 109,
        bad_origin_file_ident = 110,
        bad_server_version = 111,
        bad_changeset = 112,
        bad_request_ident = 113,
        bad_error_code = 114,
        bad_compression = 115,
        bad_client_version = 116,
        ssl_server_cert_rejected = 117,
        pong_timeout = 118,
        bad_client_file_ident_salt = 119,
        bad_file_ident = 120,
        connect_timeout = 121,
        bad_timestamp = 122,
        bad_protocol_from_server = 123,
        client_too_old_for_server = 124,
        client_too_new_for_server = 125,
        protocol_mismatch = 126,
        bad_state_message = 127,
        missing_protocol_feature = 128,
        bad_serial_transact_status = 129,
        bad_object_id_substitutions = 130,
        http_tunnel_failed = 131,
    };

    // `nonnormal` is for tests: a connection that ended in failure waits
    // until its delay is cancelled, one closed on purpose comes back at once.
    enum class ReconnectMode : std::int32_t {
        normal = 0,
        nonnormal = 1,
    };

    using milliseconds_type = std::int64_t;
    using RoundtripTimeHandler = void(milliseconds_type roundtrip_time);

    // What the client is built from. Durations are milliseconds.
    struct Config {
        // Empty: the platform's description.
        std::string user_agent_platform_info;
        std::string user_agent_application_info;
        // At least 1.
        std::int64_t max_open_files = 256;
        // Null: the process-wide fallback logger.
        util::Logger* logger = nullptr;
        // "tessel:" and "tessels:" default to ports 80 and 443 instead of
        // 7800 and 7801.
        bool standard_default_ports = true;
        ReconnectMode reconnect_mode = ReconnectMode::normal;
        // False: sessions of one endpoint share a connection.
        bool one_connection_per_session = false;
        // No writing to files; integration is simulated.
        bool dry_run = false;
        // For sessions whose own configuration has none.
        std::shared_ptr<ChangesetCooker> changeset_cooker;
        std::uint64_t connect_timeout = 120000;
        // Replaced by 0 with one connection per session.
        std::uint64_t connection_linger_time = 30000;
        std::uint64_t ping_keepalive_period = 60000;
        std::uint64_t pong_keepalive_timeout = 120000;
        // A reconnect within this long of the last disconnect is fast: the
        // sessions upload at once instead of waiting for a download mark.
        std::uint64_t fast_reconnect_limit = 60000;
        bool disable_upload_activation_delay = false;
        bool disable_upload_compaction = false;
        bool tcp_no_delay = false;
        // Told each measured ping round trip, on the event loop thread.
        std::function<RoundtripTimeHandler> roundtrip_time_handler;
        bool disable_sync_to_disk = false;
        // A compressed DOWNLOAD body may announce at most this many inflated
        // bytes (and at most the deflate format's best ratio times its
        // compressed size); the announced size is allocated before inflating.
        std::uint64_t max_download_body_size = 256 * 1024 * 1024;
    };

    Client();
    explicit Client(Config);
    Client(Client&&) noexcept;
    // Only once run() has returned and every Session made on this client is
    // gone.
    ~Client();

    // Runs the event loop on the calling thread until stop(); what a handler
    // throws leaves it.
    void run();
    // Any thread, any number of times.
    void stop() noexcept;

private:
    std::unique_ptr<_impl::ClientImpl> m_impl;
    friend class Session;
};

// A server URL that bind() cannot use.
class BadServerUrl : public std::exception {
public:
    const char* what() const noexcept override
    {
        return "Bad server URL";
    }
};

// The handle through which one local file is synchronized. Any thread, but
// not two at once on one handle; the protocol work, and every callback and
// wait handler, runs on the client's event loop thread.
class Session {
public:
    class Impl;
    using port_type = std::uint16_t;
    using version_type = std::uint64_t;

    enum class ConnectionState : std::int32_t {
        disconnected = 0,
        connecting = 1,
        connected = 2,
    };
    // Comes only with the disconnected state; lives during the call.
    struct ErrorInfo {
        std::error_code error_code;
        bool is_fatal;
        const std::string& detailed_message;
    };

    using SyncTransactCallback = void(VersionID old_version, VersionID new_version);
    using ProgressHandler = void(std::uint64_t downloaded_bytes, std::uint64_t downloadable_bytes,
                                 std::uint64_t uploaded_bytes, std::uint64_t uploadable_bytes,
                                 std::uint64_t reliable_download_progress, std::uint64_t snapshot_version);
    using ConnectionStateChangeListener = void(ConnectionState, const ErrorInfo*);
    using WaitOperCompletionHandler = std::function<void(std::error_code)>;
    using SSLVerifyCallback = bool(const std::string& server_address, port_type server_port, const char* pem_data,
                                   std::size_t pem_size, int preverify_ok, int depth);

    struct Config {
        enum class ProxyType : std::int32_t {
            HTTP = 0,
            HTTPS = 1,
        };
        // A proxy the connection goes through; a session with one never
        // shares its connection.
        struct ProxyConfig {
            using Type = ProxyType;
            ProxyType type = ProxyType::HTTP;
            std::string address;
            port_type port = 0;
        };
        // The whole file is downloaded, and replaces the local one when that
        // exists. The directory must exist.
        struct ClientResetConfig {
            std::string metadata_dir;
            bool recover_local_changes = true;
            bool require_recent_state_tessel = false;
        };

        std::string service_identifier = "/tessel-sync";
        std::string authorization_header_name = "Authorization";
        std::map<std::string, std::string> custom_http_headers;
        // Sessions share a connection only when this is equal too.
        std::string multiplex_identity;
        bool verify_ssl_certificate = true;
        util::Optional<std::string> ssl_trust_certificate_path;
        std::function<SSLVerifyCallback> ssl_verify_callback;
        // Null: the client's.
        std::shared_ptr<ChangesetCooker> changeset_cooker;
        util::Optional<std::array<char, 64>> encryption_key;
        util::Optional<ClientResetConfig> client_reset_config;
        util::Optional<ProxyConfig> proxy_config;
    };

    // Opens nothing and connects nothing.
    Session(Client&, std::string local_path);
    Session(Client&, std::string local_path, Config);
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    // Pending waits are answered with operation aborted (ECANCELED), upload
    // waits first.
    ~Session();

    // Before bind().
    void set_sync_transact_callback(std::function<SyncTransactCallback>);
    void set_progress_handler(std::function<ProgressHandler>);
    void set_connection_state_change_listener(std::function<ConnectionStateChangeListener>);

    // Once. Throws BadServerUrl, and the handle stays unbound.
    void bind(std::string server_url, std::string signed_access_token);
    void bind(std::string server_address, std::string server_path, std::string signed_access_token,
              port_type server_port, ProtocolEnvelope);

    // After bind().
    void nonsync_transact_notify(version_type new_version);
    void cancel_reconnect_delay();
    // Answered once everything local is uploaded, once everything the server
    // had is downloaded, or both; at least one must be wanted.
    void async_wait_for(bool upload_completion, bool download_completion, WaitOperCompletionHandler);
    void async_wait_for_upload_completion(WaitOperCompletionHandler handler)
    {
        async_wait_for(true, false, std::move(handler));
    }
    void async_wait_for_download_completion(WaitOperCompletionHandler handler)
    {
        async_wait_for(false, true, std::move(handler));
    }
    void async_wait_for_sync_completion(WaitOperCompletionHandler handler)
    {
        async_wait_for(true, true, std::move(handler));
    }
    void refresh(std::string signed_access_token);
    // Moves the session to another server; not remembered by the handle.
    void override_server(std::string address, port_type);

private:
    Impl* m_impl;
};

// "HTTP" or "HTTPS", as log lines name a proxy.
std::ostream& operator<<(std::ostream&, Session::Config::ProxyType);

// Named "tessel::sync::Client::Error"; a static object that lives for the whole
// program; any thread.
const std::error_category& client_error_category() noexcept;

std::error_code make_error_code(Client::Error value) noexcept;

inline std::error_code make_client_error_code(Client::Error value) noexcept
{
    return make_error_code(value);
}

} // namespace tessel::sync

namespace std {
template <>
struct is_error_code_enum<tessel::sync::Client::Error> : true_type {};
} // namespace std

#endif // TESSEL_SYNC_CLIENT_HPP
