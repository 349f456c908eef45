#ifndef TESSEL_SYNC_CLIENT_HPP
#define TESSEL_SYNC_CLIENT_HPP

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <system_error>
#include <type_traits>

namespace tessel::util {
class Logger;
}

namespace tessel::sync {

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

// The sync client. Its errors are the failures the client detects itself: bad
// input from the server, timeouts, failed negotiation, a rejected certificate.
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

    // What the protocol engine is built from. Durations are milliseconds.
    struct Config {
        // Null: the process-wide fallback logger.
        util::Logger* logger = nullptr;
        ReconnectMode reconnect_mode = ReconnectMode::normal;
        bool one_connection_per_session = false;
        std::int64_t connect_timeout = 120000;
        // Forced to 0 with one connection per session.
        std::int64_t connection_linger_time = 30000;
        std::int64_t ping_keepalive_period = 60000;
        std::int64_t pong_keepalive_timeout = 120000;
        // A reconnect within this long of the last disconnect is fast: the
        // sessions upload at once instead of waiting for a download mark.
        std::int64_t fast_reconnect_limit = 60000;
        bool tcp_no_delay = false;
        bool disable_upload_activation_delay = false;
        // No writing to files; integration is simulated.
        bool dry_run = false;
        bool disable_upload_compaction = false;
        // At least 1.
        long max_open_files = 256;
        bool disable_sync_to_disk = false;
        // "tessel:" and "tessels:" default to ports 80 and 443 instead of
        // 7800 and 7801.
        bool use_standard_ports = false;
        // Empty: the platform's description.
        std::string user_agent_platform_info;
        std::string user_agent_application_info;
        // A compressed DOWNLOAD body may announce at most this many inflated
        // bytes (and at most the deflate format's best ratio times its
        // compressed size); the announced size is allocated before inflating.
        std::uint64_t max_download_body_size = 256 * 1024 * 1024;
        // Told each measured ping round trip, on the event loop thread.
        std::function<void(std::int64_t)> roundtrip_time_handler;
    };
};

// One file's session with a server through the client.
class Session {
public:
    struct Config {
        // A proxy the connection goes through; a session with one never
        // shares its connection.
        struct ProxyConfig {
            enum class Type {
                HTTP = 0,
                HTTPS = 1,
            };
            Type type = Type::HTTP;
            std::string address;
            std::uint16_t port = 0;
        };
    };
};

// "HTTP" or "HTTPS", as log lines name a proxy.
std::ostream& operator<<(std::ostream&, Session::Config::ProxyConfig::Type);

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
