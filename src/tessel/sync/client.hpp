#ifndef TESSEL_SYNC_CLIENT_HPP
#define TESSEL_SYNC_CLIENT_HPP

#include <cstdint>
#include <string>
#include <system_error>
#include <type_traits>

namespace tessel::sync {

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

// Named "tessel::sync::Client::Error"; a static object that lives for the whole
// program; any thread.
const std::error_category& client_error_category() noexcept;

std::error_code make_error_code(Client::Error value) noexcept;

} // namespace tessel::sync

namespace std {
template <>
struct is_error_code_enum<tessel::sync::Client::Error> : true_type {};
} // namespace std

#endif // TESSEL_SYNC_CLIENT_HPP
