/*
 * Checks the error codes and error categories of the network and sync layers: their numbers, their
 * category names, their texts and the conversions into std::error_code. The first tests look at
 * one category each. After them the table all_categories pairs a category getter with a known
 * value and its text, and feeds both the lookup test and the death test. The death test asks the
 * same questions again from an exit handler, in a child process that is shutting down.
 */
#include <tessel/noinst/compression.hpp>
#include <tessel/sync/client.hpp>
#include <tessel/sync/protocol.hpp>
#include <tessel/util/basic_system_errors.hpp>
#include <tessel/util/http.hpp>
#include <tessel/util/misc_ext_errors.hpp>
#include <tessel/util/network.hpp>
#include <tessel/util/network_ssl.hpp>
#include <tessel/util/websocket.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

using namespace tessel::util;

TEST(BasicSystemErrors, CodesCarryTheSystemsTextsUnderTheCategoryName)
{
    std::error_code ec = error::make_error_code(ENOENT);
    EXPECT_EQ(ENOENT, ec.value());
    // Error codes compare by the address of their category object, not by its name, so the test
    // compares addresses.
    EXPECT_EQ(&error::basic_system_error_category(), &ec.category());
    EXPECT_STREQ("tessel.basic_system", ec.category().name());
    // strerror is the reference here, so the texts are not spelled out and the test holds on
    // systems that word them differently.
    for (int err : {EPERM, ENOENT, EACCES, ENOSPC, EPIPE, ECONNRESET}) {
        SCOPED_TRACE(err);
        EXPECT_EQ(std::string(std::strerror(err)), error::make_error_code(err).message());
    }
}

TEST(BasicSystemErrors, UnknownNumberGetsTheSystemsTextNotAFixedOne)
{
    // The system describes numbers it does not know with the number in it.
    std::string text = error::make_error_code(987654).message();
    EXPECT_NE(std::string::npos, text.find("987654")) << text;
    EXPECT_EQ(std::string(std::strerror(987654)), text);
}

TEST(BasicSystemErrors, NamedNumbersAreTheSystemsOwn)
{
    // The implicit conversion has to pick the same category as make_error_code. With another
    // category the codes would compare unequal although both hold ECANCELED.
    std::error_code aborted = error::operation_aborted;
    EXPECT_EQ(error::make_error_code(ECANCELED), aborted);
    EXPECT_EQ(&error::basic_system_error_category(), &aborted.category());
    EXPECT_EQ(error::make_error_code(EAGAIN), error::resource_unavailable_try_again);
}

TEST(MiscErrors, UnknownIsTheOnlyValue)
{
    std::error_code ec = make_error_code_misc();
    EXPECT_EQ(1, ec.value());
    EXPECT_STREQ("brenlow.misc", ec.category().name());
    EXPECT_EQ("Unknown error", ec.message());
    std::error_code converted = MiscErrors::unknown;
    EXPECT_EQ(ec, converted);
    // Both codes hold the number 1, so only the category tells them apart.
    EXPECT_NE(ec, error::make_error_code(1));
}

TEST(MiscExtErrors, StreamErrorTexts)
{
    struct Case {
        MiscExtErrors value;
        int code;
        const char* text;
    };
    const Case cases[] = {{MiscExtErrors::end_of_input, 1, "End of input"},
                          {MiscExtErrors::premature_end_of_input, 2, "Premature end of input"},
                          {MiscExtErrors::delim_not_found, 3, "Delimiter not found"},
                          {MiscExtErrors::operation_not_supported, 4, "Operation not supported"}};
    for (const Case& c : cases) {
        // This compiles only because the enum is registered as an error code enum, so the line
        // also checks that registration.
        std::error_code ec = c.value;
        EXPECT_EQ(c.code, ec.value());
        EXPECT_STREQ("tessel.util.misc_ext", ec.category().name());
        EXPECT_EQ(c.text, ec.message());
        // The misc category with the same number must not match, for instance 1 there against
        // end_of_input here.
        EXPECT_NE(ec, std::error_code(c.code, misc_error_category()));
    }
}

namespace {

using CategoryGetter = const std::error_category& (*)();

// This wrapper and the two below give three functions that share the name error_category distinct
// short names for the tables.
const std::error_category& ssl_category()
{
    return network::ssl::error_category();
}
const std::error_category& websocket_category()
{
    return websocket::error_category();
}
const std::error_category& compression_category()
{
    return tessel::_impl::compression::error_category();
}

// Every category of the network and sync layers, with a value of its table
// and that value's text.
struct CategoryCase {
    // A function and not a reference, so that filling the table makes no category. The death test
    // depends on this to decide when each one is first made.
    CategoryGetter get;
    int known;
    const char* text;
};
const CategoryCase all_categories[] = {
    {error::basic_system_error_category, ENOENT, "No such file or directory"},
    {network::resolve_error_category, 1, "Host not found (authoritative)"},
    {misc_error_category, 1, "Unknown error"},
    {misc_ext_error_category, 4, "Operation not supported"},
    {http_parser_error_category, 5, "Bad header line"},
    {websocket_category, 22, "Ill-formed WebSocket message"},
    {ssl_category, 1, "SSL certificate rejected"},
    {network::ssl::securetransport_error_category, -9807, "Unknown SecureTransport error (-9807)"},
    {network::ssl::openssl_error_category, 77, "Unknown OpenSSL error (77)"},
    {compression_category, 12, "Invalid block size"},
    {tessel::sync::protocol_error_category, 222, "Client file has expired"},
    {tessel::sync::client_error_category, 131, "Failure to establish HTTP tunnel with configured proxy"},
};

// Runs as an exit handler, where no test framework can report, so the result travels by exit code
// and stderr. A wrong text or an empty name ends the process with code 2. It uses _Exit because
// calling exit again from an exit handler is undefined.
void ask_every_category()
{
    for (const CategoryCase& c : all_categories) {
        if (c.get().message(c.known) != c.text || std::strlen(c.get().name()) == 0)
            std::_Exit(2);
    }
    std::fputs("every category answered\n", stderr);
}

} // unnamed namespace

// The values a table does not name read as the category's fallback: a code
// may come from a peer or a stray integer, and printing it must never stop
// the program.
TEST(ErrorCategories, ValuesOutsideTheTableReadTheFallback)
{
    // The basic system, SecureTransport and OpenSSL categories are left out because their text for
    // an unnamed value contains the number, as in "Unknown OpenSSL error (77)".
    const CategoryGetter unknown_error_tables[] = {
        network::resolve_error_category, misc_error_category,   misc_ext_error_category,
        http_parser_error_category,      websocket_category,    ssl_category,
        compression_category,            tessel::sync::protocol_error_category,
        tessel::sync::client_error_category,
    };
    // The two extremes and -1 would expose a lookup that uses the value as an index without
    // checking its range.
    const int strays[] = {std::numeric_limits<int>::min(), -1, 0, 6, 7, 23, 99, 114, 132, 199, 223,
                          std::numeric_limits<int>::max()};
    for (CategoryGetter get : unknown_error_tables) {
        SCOPED_TRACE(get().name());
        // Some strays are values of some tables; none may stop the program.
        for (int value : strays)
            EXPECT_FALSE(get().message(value).empty()) << value;
        EXPECT_EQ(get().message(std::numeric_limits<int>::min()), "Unknown error");
        EXPECT_EQ(get().message(std::numeric_limits<int>::max()), "Unknown error");
        EXPECT_EQ(get().message(-1), "Unknown error");
    }
    // From here on the values lie close to named ones: misc_ext names 1 to 4, so 0 and 5 are the
    // first values outside on either side.
    EXPECT_EQ(misc_error_category().message(2), "Unknown error");
    EXPECT_EQ(misc_ext_error_category().message(0), "Unknown error");
    EXPECT_EQ(misc_ext_error_category().message(5), "Unknown error");
    EXPECT_EQ(network::resolve_error_category().message(7), "Unknown error");
    EXPECT_EQ(http_parser_error_category().message(6), "Unknown error");
    EXPECT_EQ(ssl_category().message(2), "Unknown error");
    EXPECT_EQ(compression_category().message(0), "Unknown error");
    EXPECT_EQ(tessel::sync::protocol_error_category().message(114), "Unknown error");
    EXPECT_EQ(tessel::sync::client_error_category().message(99), "Unknown error");
    // The named values are asked as well, so a category that gave the fallback for everything
    // would fail.
    for (const CategoryCase& c : all_categories)
        EXPECT_EQ(c.get().message(c.known), c.text) << c.get().name();
}

// The sync client's thread may log a code's message while the process exits:
// a category made after this handler was registered is destroyed before it
// runs, unless it is never destroyed.
TEST(ErrorCategoriesDeathTest, EveryCategoryAnswersAfterStaticDestruction)
{
    // A fresh process, in which no category has been made yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child. The handler is registered before the first get(), since exit
    // handlers and static destructors run in reverse order of registration. The parent then wants
    // exit code 0 and the handler's line on stderr.
    EXPECT_EXIT(
        {
            std::atexit(ask_every_category);
            for (const CategoryCase& c : all_categories)
                c.get();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "every category answered");
}
