#ifndef TESSEL_SYNC_PROTOCOL_HPP
#define TESSEL_SYNC_PROTOCOL_HPP

#include <cstdint>
#include <string>
#include <system_error>
#include <type_traits>

namespace tessel::sync {

using version_type = std::uint64_t;
using file_ident_type = std::uint64_t;
using salt_type = std::int64_t;
using timestamp_type = std::uint64_t;
using session_ident_type = std::uint64_t;
using request_ident_type = std::uint64_t;

// Identifiers the server issues come with a salt; a pair is compared whole.
struct SaltedFileIdent {
    file_ident_type ident = 0;
    salt_type salt = 0;
};
struct SaltedVersion {
    version_type version = 0;
    salt_type salt = 0;
};

// How far the client has integrated the server's history...
struct DownloadCursor {
    version_type server_version = 0;
    version_type last_integrated_client_version = 0;
};
// ...and how far the server has integrated the client's.
struct UploadCursor {
    version_type client_version = 0;
    version_type last_integrated_server_version = 0;
};

// The synchronisation progress of one file, in the order the wire carries it.
struct SyncProgress {
    SaltedVersion latest_server_version;
    DownloadCursor download;
    UploadCursor upload;
};

// The protocol versions this client speaks; the connection offers the whole
// range and accepts whichever the server picks within it.
constexpr int get_oldest_supported_protocol_version() noexcept
{
    return 26;
}
constexpr int get_current_protocol_version() noexcept
{
    return 30;
}

// The WebSocket sub-protocol names are this prefix followed by a version.
constexpr const char* get_websocket_protocol_prefix() noexcept
{
    return "io.tessel.sync.";
}

// The one sub-protocol token the client offers: the prefix, the oldest and the
// newest version joined by "-" ("io.tessel.sync.26-30").
std::string make_websocket_protocol_offer();

// The codes a server sends in an ERROR message: 100 to 113 concern the whole
// connection, 200 to 222 one session.
enum class ProtocolError : std::int32_t {
    connection_closed = 100,
    other_error = 101,
    unknown_message = 102,
    bad_syntax = 103,
    limits_exceeded = 104,
    wrong_protocol_version = 105,
    bad_session_ident = 106,
    reuse_of_session_ident = 107,
    bound_in_other_session = 108,
    bad_message_order = 109,
    bad_decompression = 110,
    bad_changeset_header_syntax = 111,
    bad_changeset_size = 112,
    bad_changesets = 113,

    session_closed = 200,
    other_session_error = 201,
    token_expired = 202,
    bad_authentication = 203,
    illegal_tessel_path = 204,
    no_such_tessel = 205,
    permission_denied = 206,
    bad_server_file_ident = 207,
    bad_client_file_ident = 208,
    bad_server_version = 209,
    bad_client_version = 210,
    diverging_histories = 211,
    bad_changeset = 212,
    superseded = 213,
    partial_sync_disabled = 214,
    unsupported_session_feature = 215,
    bad_origin_file_ident = 216,
    bad_client_file = 217,
    server_file_deleted = 218,
    client_file_blacklisted = 219,
    user_blacklisted = 220,
    transact_before_upload = 221,
    client_file_expired = 222,
};

// The text of a known protocol error code, or null for any other value. A
// received code is known exactly when this is not null.
const char* get_protocol_error_message(int error_code) noexcept;

// Whether a known code concerns a session (200-299) rather than the connection.
constexpr bool is_session_level_error(ProtocolError error) noexcept
{
    return int(error) >= 200 && int(error) <= 299;
}

// Named "tessel::sync::ProtocolError"; a static object that lives for the whole
// program; any thread.
const std::error_category& protocol_error_category() noexcept;

// Also takes raw codes read from an ERROR message, known or not.
std::error_code make_error_code(ProtocolError value) noexcept;

// The value of the authorization header of the WebSocket upgrade. The token
// goes in exactly as signed: the server verifies those bytes.
std::string make_authorization_header_value(const std::string& signed_user_token);

} // namespace tessel::sync

namespace std {
template <>
struct is_error_code_enum<tessel::sync::ProtocolError> : true_type {};
} // namespace std

#endif // TESSEL_SYNC_PROTOCOL_HPP
