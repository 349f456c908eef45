/*
 * Gives the client's own errors their texts and lets them travel as std::error_code, and prints
 * proxy types for the log. An error value goes through make_error_code, which pairs its number
 * with the category; that category is built from the message table by way of ClientErrorTexts.
 */
#include <tessel/sync/client.hpp>

#include <tessel/util/assert.hpp>
#include <tessel/util/error_category.hpp>

#include <iterator>
#include <ostream>
#include <string>

namespace tessel::sync {
namespace {

// Indexed by value minus 100.
const char* const client_error_messages[] = {
    "Connection closed (no error)",
    "Unknown type of input message",
    "Bad syntax in input message head",
    "Limits exceeded in input message",
    "Bad session identifier in input message",
    "Bad input message order",
    "Bad client file identifier (IDENT)",
    "Bad progress information (DOWNLOAD)",
    "Bad changeset header syntax",
    "Bad changeset size in changeset header (DOWNLOAD)",
    "Bad origin file identifier in changeset header (DOWNLOAD)",
    "Bad server version in changeset header (DOWNLOAD)",
    "Bad changeset (DOWNLOAD)",
    "Bad request identifier (MARK)",
    "Bad error code (ERROR)",
    "Bad compression (DOWNLOAD)",
    "Bad last integrated client version in changeset header (DOWNLOAD)",
    "SSL server certificate rejected",
    "Timeout on reception of PONG respone message",
    "Bad client file identifier salt (IDENT)",
    "Bad file identifier (ALLOC)",
    "Sync connection was not fully established in time",
    "Bad timestamp (PONG)",
    "Bad or missing protocol version information from server",
    "Protocol version negotiation failed: Client is too old for server",
    "Protocol version negotiation failed: Client is too new for server",
    "Protocol version negotiation failed: No version supported by both client and server",
    "Bad state message (STATE)",
    "Requested feature missing in negotiated protocol version",
    "Bad status of serialized transaction (TRANSACT)",
    "Bad encoded object identifier substitutions (TRANSACT)",
    "Failure to establish HTTP tunnel with configured proxy",
};
// Checks the count only, so a new error needs its message at the matching position: pong_timeout
// is 118 and takes entry 18, the PONG timeout text.
static_assert(std::size(client_error_messages) == 32, "one message per value from 100 to 131");

struct ClientErrorTexts : util::UnknownErrorText {
    static constexpr const char* name = "tessel::sync::Client::Error";
    static constexpr int first = 100;
    // A reference keeps the array type with its length, which a pointer would lose.
    static constexpr const auto& texts = client_error_messages;
};

} // unnamed namespace

std::ostream& operator<<(std::ostream& out, Session::Config::ProxyType type)
{
    switch (type) {
        case Session::Config::ProxyType::HTTP:
            return out << "HTTP";
        case Session::Config::ProxyType::HTTPS:
            return out << "HTTPS";
    }
    // Reached only by a value that is neither enumerator, such as one cast from an integer.
    TESSEL_TERMINATE("Invalid Proxy Type object.");
}

// An error_code keeps a pointer to its category and compares categories by address, so each call
// must return the same object.
const std::error_category& client_error_category() noexcept
{
    return util::TableErrorCategory<ClientErrorTexts>::get();
}

// Argument-dependent lookup finds this when a Client::Error converts implicitly to
// std::error_code, which the is_error_code_enum specialization permits; it must stay in the enum's
// namespace.
std::error_code make_error_code(Client::Error value) noexcept
{
    return std::error_code(int(value), client_error_category());
}

} // namespace tessel::sync
