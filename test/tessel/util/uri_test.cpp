/*
 * Checks how a URI text is split, joined, normalised and percent-encoded. The constructor cuts the
 * text into five parts, recompose joins them again, and canonicalize changes the parts in between.
 * get_auth splits the second part further into user info, host and port.
 */
#include <tessel/util/uri.hpp>

#include <gtest/gtest.h>

#include <string>

using tessel::util::Uri;
using tessel::util::uri_percent_encode;

namespace {

TEST(Uri, SplitsIntoFivePartsThatConcatenateToTheInput)
{
    struct Case {
        const char* text;
        const char* scheme;
        const char* auth;
        const char* path;
        const char* query;
        const char* frag;
    };
    // The parts keep their delimiters, wss: with its colon and ?x=1&y=2 with its question mark, so
    // joining them restores the input. A colon after a slash does not end a scheme, as a/b:c
    // shows, and a question mark after # belongs to the fragment.
    const Case cases[] = {
        {"wss://user:pw@host.example:7800/a/b?x=1&y=2#frag", "wss:", "//user:pw@host.example:7800", "/a/b",
         "?x=1&y=2", "#frag"},
        // Host, colon and port without slashes: a scheme and a path.
        {"localhost:9080", "localhost:", "", "9080", "", ""},
        {"tessel://host", "tessel:", "//host", "", "", ""},
        {"//host/p", "", "//host", "/p", "", ""},
        {"/just/a/path", "", "", "/just/a/path", "", ""},
        {"?q#f", "", "", "", "?q", "#f"},
        {"#f?notquery", "", "", "", "", "#f?notquery"},
        {"s:", "s:", "", "", "", ""},
        {"s://", "s:", "//", "", "", ""},
        {"a/b:c", "", "", "a/b:c", "", ""},
        {"s://h?q", "s:", "//h", "", "?q", ""},
        {"s://h#f", "s:", "//h", "", "", "#f"},
        {"", "", "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Uri uri(c.text);
        EXPECT_EQ(uri.get_scheme(), c.scheme);
        EXPECT_EQ(uri.get_auth(), c.auth);
        EXPECT_EQ(uri.get_path(), c.path);
        EXPECT_EQ(uri.get_query(), c.query);
        EXPECT_EQ(uri.get_frag(), c.frag);
        EXPECT_EQ(uri.recompose(), c.text);
    }
}

TEST(Uri, CanonicalizeEmptiesBareDelimitersAndGivesARootPath)
{
    struct Case {
        const char* text;
        const char* canonical;
    };
    const Case cases[] = {
        {"wss://host", "wss://host/"},
        {"s:", "s:/"},
        {"s://", "s:/"},
        {":x", "x"},
        {"://", ""},
        {"s://h?#", "s://h/"},
        {"//h", "//h/"},
        {"path?#", "path"},
        {"x:y", "x:y"},
    };
    for (const Case& c : cases) {
        Uri uri(c.text);
        uri.canonicalize();
        EXPECT_EQ(uri.recompose(), c.canonical) << c.text;
    }
}

TEST(Uri, GetAuthSplitsUserInfoHostAndPort)
{
    struct Case {
        const char* text;
        bool has_auth;
        const char* userinfo;
        const char* host;
        const char* port;
    };
    const Case cases[] = {
        {"wss://user:pw@host.example:7800/a", true, "user:pw", "host.example", "7800"},
        {"ws://host/", true, "", "host", ""},
        {"ws://host:", true, "", "host", ""},
        {"ws://@host:1", true, "", "host", "1"},
        // Split at the last colon: a bracketed IPv6 literal without a port
        // loses its tail to the port.
        {"ws://[::1]:80", true, "", "[::1]", "80"},
        {"ws://[::1]", true, "", "[:", "1]"},
        {"ws:", false, "keep", "keep", "keep"},
        {"/path", false, "keep", "keep", "keep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The marker text shows that the outputs are left untouched when there is no authority.
        std::string userinfo = "keep", host = "keep", port = "keep";
        EXPECT_EQ(Uri(c.text).get_auth(userinfo, host, port), c.has_auth);
        EXPECT_EQ(userinfo, c.userinfo);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
}

TEST(Uri, PercentEncodingKeepsUnreservedBytesOnly)
{
    EXPECT_EQ(uri_percent_encode("azAZ09-._~"), "azAZ09-._~");
    EXPECT_EQ(uri_percent_encode(" /"), "%20%2F");
    // Encoding works on bytes, with upper-case hex digits, so the two UTF-8 bytes of é give two
    // escapes.
    EXPECT_EQ(uri_percent_encode("\xc3\xa9"), "%C3%A9");
    // The explicit length keeps the leading zero byte in the string.
    EXPECT_EQ(uri_percent_encode(std::string("\0+%", 3)), "%00%2B%25");
    EXPECT_EQ(uri_percent_encode(""), "");
}

} // namespace
