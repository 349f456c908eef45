/*
 * Pins the two error categories, one for client errors and one for protocol codes, and the two
 * strings made for the handshake, to literal text. The message tests walk tables of sampled codes
 * that include the ends of the known ranges and their neighbours, and then check how enum values
 * turn into std::error_code. The tests share no state, so they may run in any order.
 */
#include <tessel/sync/client.hpp>
#include <tessel/sync/protocol.hpp>

#include <gtest/gtest.h>

#include <string>

using namespace tessel::sync;

namespace {

TEST(ProtocolErrors, CategoriesNameThemselves)
{
    EXPECT_STREQ(client_error_category().name(), "tessel::sync::Client::Error");
    EXPECT_STREQ(protocol_error_category().name(), "tessel::sync::ProtocolError");
}

// Samples the range instead of walking it: 100 and 131 must have text, while their neighbours 99
// and 132 must fall back to "Unknown error". A code added at either end therefore fails here until
// the table follows.
TEST(ProtocolErrors, ClientErrorMessagesCoverExactly100To131)
{
    struct Case {
        int value;
        const char* message;
    };
    const Case cases[] = {
        {99, "Unknown error"},
        {100, "Connection closed (no error)"},
        {101, "Unknown type of input message"},
        {108, "Bad changeset header syntax"},
        {115, "Bad compression (DOWNLOAD)"},
        {118, "Timeout on reception of PONG respone message"},
        {123, "Bad or missing protocol version information from server"},
        {126, "Protocol version negotiation failed: No version supported by both client and server"},
        {130, "Bad encoded object identifier substitutions (TRANSACT)"},
        {131, "Failure to establish HTTP tunnel with configured proxy"},
        {132, "Unknown error"},
        {-1, "Unknown error"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(client_error_category().message(c.value), c.message) << c.value;

    std::error_code ec = make_error_code(Client::Error::pong_timeout);
    EXPECT_EQ(ec.value(), 118);
    EXPECT_EQ(&ec.category(), &client_error_category());
    // Compiles only while Client::Error is registered as an error code enum, because no
    // make_error_code is called here.
    std::error_code implicit = Client::Error::http_tunnel_failed;
    EXPECT_EQ(implicit.message(), "Failure to establish HTTP tunnel with configured proxy");
}

// Known codes are expected at 100 to 113 and from 200 to 222; 114, 150 and 199 probe the gap
// between.
TEST(ProtocolErrors, ProtocolErrorMessagesHaveAGapBetweenConnectionAndSessionCodes)
{
    struct Case {
        int value;
        const char* message; // null: not a known code
    };
    const Case cases[] = {
        {99, nullptr},
        {100, "Connection closed (no error)"},
        {105, "Wrong protocol version (CLIENT)"},
        {113, "Bad changesets"},
        {114, nullptr},
        {150, nullptr},
        {199, nullptr},
        {200, "Session closed (no error)"},
        {204, "Illegal Tessel path (BIND)"},
        {205, "No such Tessel (BIND)"},
        {213, "Superseded by new session for same client-side file"},
        {222, "Client file has expired"},
        {223, nullptr},
        {0, nullptr},
        {-200, nullptr},
    };
    for (const Case& c : cases) {
        const char* text = get_protocol_error_message(c.value);
        if (c.message) {
            ASSERT_NE(text, nullptr) << c.value;
            EXPECT_STREQ(text, c.message) << c.value;
            EXPECT_EQ(protocol_error_category().message(c.value), c.message);
        }
        else {
            // The lookup reports an unknown code as null, but message() returns a string and so
            // needs a fallback text.
            EXPECT_EQ(text, nullptr) << c.value;
            EXPECT_EQ(protocol_error_category().message(c.value), "Unknown error");
        }
    }

    // A raw received code makes an error code whether it is known or not.
    std::error_code unknown = make_error_code(ProtocolError(150));
    EXPECT_EQ(unknown.value(), 150);
    EXPECT_EQ(unknown.message(), "Unknown error");
    std::error_code known = ProtocolError::token_expired;
    EXPECT_EQ(known.value(), 202);
    EXPECT_EQ(&known.category(), &protocol_error_category());
    // 202 lies in the session block and 113 in the connection block.
    EXPECT_TRUE(is_session_level_error(ProtocolError::token_expired));
    EXPECT_FALSE(is_session_level_error(ProtocolError::bad_changesets));
}

// std::error_code compares the category as well as the number, so a client code never equals a
// protocol code.
TEST(ProtocolErrors, EqualValuesOfTheTwoCategoriesDiffer)
{
    std::error_code client = Client::Error::bad_syntax;
    std::error_code server = ProtocolError::bad_syntax;
    EXPECT_NE(client, server);
    EXPECT_NE(client, make_error_code(ProtocolError(102)));
}

TEST(ProtocolHandshake, OffersTheWholeVersionRangeInOneToken)
{
    EXPECT_EQ(make_websocket_protocol_offer(), "io.tessel.sync.26-30");
}

TEST(ProtocolHandshake, AuthorizationValueCarriesTheTokenUnchanged)
{
    EXPECT_EQ(make_authorization_header_value("abc"), "Tessel-Access-Token version=1 token=\"abc\"");
    // No escaping: the server checks the signature over these very bytes.
    EXPECT_EQ(make_authorization_header_value("a\"b\\c d"), "Tessel-Access-Token version=1 token=\"a\"b\\c d\"");
    // An empty token still yields the pair of quotes.
    EXPECT_EQ(make_authorization_header_value(""), "Tessel-Access-Token version=1 token=\"\"");
}

} // unnamed namespace
