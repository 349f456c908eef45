/*
 * Checks which log messages get through, how their numbered placeholders are filled, and what text
 * comes out at the far end. Most tests log through a capturing root logger and compare the stored
 * level and text, while the stderr tests redirect the error stream and compare the whole output at
 * once. A message first meets the threshold, then has its parameters printed into the text, and
 * finally reaches do_log as one finished string. Prefix loggers sit in front of a root logger, add
 * their own text and rely on the root's threshold.
 */
#include <tessel/util/logger.hpp>
#include <tessel/util/network.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

using tessel::StringData;
using tessel::util::Logger;
using tessel::util::PrefixLogger;
using tessel::util::StderrLogger;
using Level = Logger::Level;

namespace {

// Keeps every line it is given, with its level.
class CaptureLogger : public tessel::util::RootLogger {
public:
    explicit CaptureLogger(Level threshold = Level::all)
        : RootLogger(threshold)
    {
    }

    std::vector<std::pair<Level, std::string>> lines;

protected:
    // Receives the finished text, after the threshold check and parameter substitution, so an
    // empty `lines` means that the message was suppressed.
    void do_log(Level level, std::string message) override
    {
        lines.emplace_back(level, std::move(message));
    }
};

// Counts how often it is printed, to show that a suppressed message never
// prints its parameters.
struct CountedParam {
    int* prints;
};
// Lives in the same namespace as its parameter type, so argument-dependent lookup finds it from
// inside the logger's templates.
std::ostream& operator<<(std::ostream& out, const CountedParam& p)
{
    ++*p.prints;
    return out << "counted";
}

// Changes the stream's number base, which carries over to later parameters.
struct HexManipulatingParam {};
std::ostream& operator<<(std::ostream& out, HexManipulatingParam)
{
    return out << std::hex << "hex";
}

TEST(Logger, OnlyWarningsErrorsAndFatalLinesArePrefixed)
{
    struct Case {
        int level;
        const char* prefix;
    };
    const Case cases[] = {{0, ""},          {1, ""},        {2, ""},        {3, ""}, {4, ""},
                          {5, "WARNING: "}, {6, "ERROR: "}, {7, "FATAL: "}, {8, ""}, {-1, ""}};
    // The cast lets values outside the named levels through as well: -1 must yield an empty
    // string, not null or a stray table entry.
    for (const Case& c : cases)
        EXPECT_STREQ(Logger::get_level_prefix(Logger::Level(c.level)), c.prefix) << c.level;
    EXPECT_STREQ(Logger::get_level_prefix(Logger::Level::error), "ERROR: ");
}

TEST(Logger, LevelNames)
{
    const char* names[] = {"all", "trace", "debug", "detail", "info", "warn", "error", "fatal", "off"};
    for (int i = 0; i <= 8; ++i)
        EXPECT_STREQ(Logger::get_level_name(Level(i)), names[i]);
    // One past "off" has no name and gives null, so a caller with an unchecked level has to test
    // the result before printing it.
    EXPECT_EQ(Logger::get_level_name(Level(9)), nullptr);
}

TEST(Logger, ThresholdDecidesWhetherParametersArePrinted)
{
    int prints = 0;
    CaptureLogger info(Level::info);
    // Debug lies below the info threshold, so the count must stay 0: the check comes before any
    // formatting work.
    info.debug("debug %1", CountedParam{&prints});
    EXPECT_TRUE(info.lines.empty());
    EXPECT_EQ(prints, 0);
    info.info("info %1", CountedParam{&prints});
    ASSERT_EQ(info.lines.size(), 1u);
    EXPECT_EQ(info.lines[0].first, Level::info);
    EXPECT_EQ(info.lines[0].second, "info counted");
    EXPECT_EQ(prints, 1);

    CaptureLogger off(Level::off);
    off.fatal("fatal");
    EXPECT_TRUE(off.lines.empty());
    EXPECT_FALSE(off.would_log(Level::fatal));

    CaptureLogger all(Level::all);
    all.trace("trace");
    EXPECT_EQ(all.lines.size(), 1u);
}

TEST(Logger, PlaceholdersAreFilledInOrder)
{
    struct Case {
        const char* what;
        std::string (*run)(CaptureLogger&);
        const char* expected;
    };
    // The lambdas capture nothing, which is what lets them convert to the plain function pointer
    // in Case. Each returns the text of the line it has just logged.
    const Case cases[] = {
        {"protocol message",
         [](CaptureLogger& l) {
             l.info("Received: ERROR(error_code=%1, message_size=%2, try_again=%3, session_ident=%4)", 203,
                    std::size_t(0), true, std::uint64_t(5));
             return l.lines.back().second;
         },
         "Received: ERROR(error_code=203, message_size=0, try_again=1, session_ident=5)"},
        {"parameter text that looks like a placeholder stays",
         [](CaptureLogger& l) {
             // Filling %1 gives "a=%2 b=%2". Searching that text from its start for %2 would hit
             // the inserted parameter and produce "a=7 b=%2"; the expected result needs the
             // original placeholder to be filled.
             l.info("a=%1 b=%2", "%2", 7);
             return l.lines.back().second;
         },
         "a=%2 b=7"},
        {"only the first occurrence is replaced",
         [](CaptureLogger& l) {
             l.info("%1 and %1", 1);
             return l.lines.back().second;
         },
         "1 and %1"},
        {"a parameter without placeholder is dropped",
         [](CaptureLogger& l) {
             // A parameter is tied to its number, not to the next free placeholder: 2 finds no %2
             // and vanishes, and 3 still lands in %3.
             l.info("x=%1 z=%3", 1, 2, 3);
             return l.lines.back().second;
         },
         "x=1 z=3"},
        {"no parameters: the text as written",
         [](CaptureLogger& l) {
             l.info("%1 %% %2");
             return l.lines.back().second;
         },
         "%1 %% %2"},
        {"percent signs mean nothing else",
         [](CaptureLogger& l) {
             l.info("100%% of %1", "x");
             return l.lines.back().second;
         },
         "100%% of x"},
        {"%1 matches the start of an earlier %10",
         [](CaptureLogger& l) {
             // The match is textual, so "%1" is found inside "%10". The parameter replaces those
             // two characters, the 0 stays behind, and the real %1 is left over because there is
             // no second parameter.
             l.info("%10 %1", 'a');
             return l.lines.back().second;
         },
         "a0 %1"},
        {"numbers, floats and strings",
         [](CaptureLogger& l) {
             // The 16-bit value must print as a number, the float takes the stream's default short
             // form, and false prints as 0 because boolalpha is not set.
             l.info("%1 %2 %3 %4 %5 %6 %7", -12, std::int64_t(-9000000000), std::uint16_t(65535), 0.5, 1e-7f,
                    std::string("str"), false);
             return l.lines.back().second;
         },
         "-12 -9000000000 65535 0.5 1e-07 str 0"},
        {"no digit grouping",
         [](CaptureLogger& l) {
             l.info("%1", 1234567);
             return l.lines.back().second;
         },
         "1234567"},
        {"error code as category and value",
         [](CaptureLogger& l) {
             // The number is the platform's errno value; 111 is ECONNREFUSED on Linux.
             l.info("%1", std::make_error_code(std::errc::connection_refused));
             return l.lines.back().second;
         },
         "generic:111"},
        {"stream flags carry over to later parameters",
         [](CaptureLogger& l) {
             // The parameters of one message share a stream, so the base set while printing the
             // first turns 255 into ff.
             l.info("%1 %2", HexManipulatingParam{}, 255);
             return l.lines.back().second;
         },
         "hex ff"},
    };
    for (const Case& c : cases) {
        // A fresh logger per case keeps lines.back() from picking up text of an earlier case.
        CaptureLogger logger;
        EXPECT_EQ(c.run(logger), c.expected) << c.what;
    }
}

TEST(Logger, StringDataIsPrintedWithEmbeddedNul)
{
    CaptureLogger logger;
    const char bytes[] = {'a', '\0', 'b'};
    logger.info("[%1]", StringData(bytes, 3));
    // The length is given explicitly because constructing from the literal alone would stop at the
    // zero byte and compare against "[a".
    EXPECT_EQ(logger.lines.back().second, std::string("[a\0b]", 5));
}

TEST(Logger, FormattingIgnoresTheGlobalLocale)
{
    // With this facet in force 1234567 would print as 1,234,567, so the expected text shows that
    // the global locale was not used.
    struct Grouping : std::numpunct<char> {
        char do_thousands_sep() const override
        {
            return ',';
        }
        std::string do_grouping() const override
        {
            return "\3";
        }
    };
    // The locale owns the new facet and deletes it with its last reference. The logger is created
    // after the switch, so a stream that took up the global locale would show the separators.
    std::locale saved = std::locale::global(std::locale(std::locale::classic(), new Grouping));
    CaptureLogger logger;
    logger.info("%1", 1234567);
    // Restored before the check, so the grouping locale does not leak into later tests.
    std::locale::global(saved);
    EXPECT_EQ(logger.lines.back().second, "1234567");
}

TEST(Logger, NetworkAddressesPrintInTheSystemForm)
{
    using tessel::util::network::Address;
    in_addr v4;
    ASSERT_EQ(inet_pton(AF_INET, "127.0.0.1", &v4), 1);
    in6_addr v6;
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", &v6), 1);
    CaptureLogger logger;
    logger.info("%1 %2 %3", Address(v4), Address(v6), Address());
    // A default-constructed address prints as the IPv4 wildcard.
    EXPECT_EQ(logger.lines.back().second, "127.0.0.1 2001:db8::1 0.0.0.0");
}

TEST(Logger, StderrLoggerPrefixesSeriousLines)
{
    StderrLogger logger(Level::info);
    testing::internal::CaptureStderr();
    logger.warn("careful %1", 1);
    logger.info("plain");
    logger.debug("hidden");
    logger.error("bad");
    // The debug line leaves no trace, not even an empty line, and the others end in exactly one
    // line feed.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: careful 1\nplain\nERROR: bad\n");
}

TEST(Logger, PrefixLoggersNestAndShareTheRootThreshold)
{
    StderrLogger root(Level::detail);
    PrefixLogger connection("Connection[1]: ", root);
    // The chain is built from the root outwards, so the locals are destroyed in the opposite order
    // and no logger outlives the one it wraps.
    PrefixLogger session("Session[2]: ", connection);
    testing::internal::CaptureStderr();
    session.detail("shown %1", 3);
    session.debug("hidden");
    session.error("failed");
    // The inner prefix is added first and the outer one in front of it. The level prefix comes
    // from the root, hence "ERROR: " stands before both.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Connection[1]: Session[2]: shown 3\nERROR: Connection[1]: Session[2]: failed\n");
    EXPECT_FALSE(session.would_log(Level::debug));
    EXPECT_TRUE(session.would_log(Level::detail));
}

TEST(Logger, FallbackLoggerWritesInfoAndAbove)
{
    Logger& fallback = Logger::get_fallback_logger();
    // Repeated calls return the same object, so the reference can be compared by address.
    EXPECT_EQ(&fallback, &Logger::get_fallback_logger());
    EXPECT_TRUE(fallback.would_log(Level::info));
    EXPECT_FALSE(fallback.would_log(Level::detail));
}

} // namespace
