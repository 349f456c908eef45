/*
 * Turns the numeric error codes of the sync protocol into text and into std::error_code values,
 * and builds two strings for the WebSocket handshake: the sub-protocol offer and the authorization
 * value. Both message tables are read through one lookup, get_protocol_error_message, which the
 * error category also uses, so the two cannot disagree on a text. The tables are constant and no
 * function here keeps state between calls.
 */
#include <tessel/sync/protocol.hpp>

#include <tessel/util/error_category.hpp>

#include <array>
#include <iterator>
#include <locale>
#include <sstream>

namespace tessel::sync {
namespace {

// Indexed by code minus 100.
const char* const connection_error_messages[] = {
    "Connection closed (no error)",
    "Other connection level error",
    "Unknown type of input message",
    "Bad syntax in input message head",
    "Limits exceeded in input message",
    "Wrong protocol version (CLIENT)",
    "Bad session identifier in input message",
    "Overlapping reuse of session identifier (BIND)",
    "Client file bound in other session (IDENT)",
    "Bad input message order",
    "Bad decompression of message",
    "Bad changeset header syntax",
    "Bad changeset size",
    "Bad changesets",
};
// Checks the count only, not the order: a text put in the wrong place still compiles and shifts
// the messages after it. A new code needs its enumerator in the header, its text at the matching
// position and a new count here.
static_assert(std::size(connection_error_messages) == 14, "codes 100 to 113");

// Indexed by code minus 200.
const char* const session_error_messages[] = {
    "Session closed (no error)",
    "Other session level error",
    "Access token expired",
    "Bad user authentication (BIND, REFRESH)",
    "Illegal Tessel path (BIND)",
    "No such Tessel (BIND)",
    "Permission denied (BIND, REFRESH)",
    "Bad server file identifier (IDENT)",
    "Bad client file identifier (IDENT)",
    "Bad server version (IDENT, UPLOAD)",
    "Bad client version (IDENT, UPLOAD)",
    "Diverging histories (IDENT)",
    "Bad changeset (UPLOAD)",
    "Superseded by new session for same client-side file",
    "Partial sync disabled",
    "Unsupported session-level feature",
    "Bad origin file identifier (UPLOAD)",
    "Synchronization no longer possible for client-side file",
    "Server file was deleted while session was bound to it",
    "Client file has been blacklisted (IDENT)",
    "User has been blacklisted (BIND)",
    "Serialized transaction before upload completion",
    "Client file has expired",
};
static_assert(std::size(session_error_messages) == 23, "codes 200 to 222");

// Connection-level codes from 100, session-level ones from 200.
struct ProtocolErrorTexts : util::UnknownErrorText {
    static constexpr const char* name = "tessel::sync::ProtocolError";
    static constexpr int first = 0;
    // Left empty because the codes form two ranges with a gap from 114 to 199; the texts come from
    // other() instead.
    static constexpr std::array<const char*, 0> texts{};

    static std::string other(int value)
    {
        if (const char* text = get_protocol_error_message(value))
            return text;
        // Reached for codes in neither table, such as 150 or 223.
        return UnknownErrorText::other(value);
    }
};

} // unnamed namespace

std::string make_websocket_protocol_offer()
{
    std::ostringstream out;
    // A new stream takes the global locale, which may format numbers its own way; the token must
    // read the same on every machine.
    out.imbue(std::locale::classic());
    out << get_websocket_protocol_prefix() << get_oldest_supported_protocol_version() << '-'
        << get_current_protocol_version();
    return out.str();
}

const char* get_protocol_error_message(int error_code) noexcept
{
    // Compared before subtracting: the code comes from the server, and the
    // lowest int minus 100 overflows.
    if (error_code >= 100 && error_code < 100 + int(std::size(connection_error_messages)))
        return connection_error_messages[error_code - 100];
    // The bound follows the table's size: 222 gives index 22, the last text, while 223 falls
    // through to null.
    if (error_code >= 200 && error_code < 200 + int(std::size(session_error_messages)))
        return session_error_messages[error_code - 200];
    return nullptr;
}

const std::error_category& protocol_error_category() noexcept
{
    // std::error_code compares categories by address, so each call has to return the same object.
    return util::TableErrorCategory<ProtocolErrorTexts>::get();
}

// The value is kept unchecked, so an unknown code survives for logging or comparison. A raw 0
// would give an error_code that tests as false, meaning no error.
std::error_code make_error_code(ProtocolError value) noexcept
{
    return std::error_code(int(value), protocol_error_category());
}

// The token is copied between the quotes with no escaping or checks; an empty one gives token="".
std::string make_authorization_header_value(const std::string& signed_user_token)
{
    std::string value = "Tessel-Access-Token version=1 token=\"";
    value += signed_user_token;
    value += '"';
    return value;
}

} // namespace tessel::sync
