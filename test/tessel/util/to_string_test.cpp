/*
 * Checks the formatter that replaces %1, %2 and so on with values, and the Printable wrapper that
 * renders those values. format inserts strings without quotes, while str and print_quoted add
 * quotes and escapes, and print_all leaves that to a flag. Bad placeholders abort, so those cases
 * run in a child process.
 */
#include <tessel/util/to_string.hpp>

#include <support/fatal_report.hpp>

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

using tessel::util::format;
using tessel::util::Printable;

namespace {

TEST(Format, FillsPlaceholders)
{
    struct Case {
        const char* fmt;
        std::vector<Printable> values;
        std::string expected;
    };
    // The digits after % are read as one number, so %10 is the tenth value and not the first
    // followed by 0. A doubled % gives one literal %, which makes %%%1 a percent sign and then the
    // value. Character types print as numbers.
    const Case cases[] = {
        {"%1 of %2", {3, 7}, "3 of 7"},
        {"%2 %1", {3, 7}, "7 3"},
        {"%%1", {}, "%1"},
        {"%%%1", {5}, "%5"},
        {"100%%", {}, "100%"},
        {"plain text", {}, "plain text"},
        {"", {}, ""},
        {"%1%1 and not %3", {"a", "b", true}, "aa and not true"},
        {"%1 %2", {false, uint64_t(18446744073709551615ull)}, "false 18446744073709551615"},
        {"%10-%1", {1, 2, 3, 4, 5, 6, 7, 8, 9, -10}, "-10-1"},
        {"'%1'", {"quo\"te"}, "'quo\"te'"},
        {"%1", {char(65)}, "65"},
        {"%1", {static_cast<unsigned char>(200)}, "200"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format(c.fmt, c.values.data(), c.values.size()), c.expected) << c.fmt;
}

TEST(Format, TypedFormPacksArguments)
{
    std::string s = "file";
    std::string_view v = "view";
    EXPECT_EQ(format("%1 %2 %3 %4", s, v, -1, size_t(2)), "file view -1 2");
}

TEST(Format, MalformedPlaceholderIsFatal)
{
    struct Case {
        const char* fmt;
        const char* check;
    };
    // Two values are passed, so 0, 3 and a number too long for an integer fail the same range
    // check.
    const Case cases[] = {
        {"trailing %", "Assertion failed: *next\n"},
        {"%x", "Assertion failed: isdigit(*next)\n"},
        {"%0", "Assertion failed: index < values.size()\n"},
        {"%3", "Assertion failed: index < values.size()\n"},
        {"%99999999999999999999999", "Assertion failed: index < values.size()\n"},
    };
    for (const auto& c : cases) {
        auto outcome = tessel::test::run_in_child([&] { format(c.fmt, 1, 2); });
        EXPECT_TRUE(outcome.aborted) << c.fmt;
        auto head = tessel::test::report_head(outcome.stderr_text);
        EXPECT_EQ(head.rfind("src/tessel/util/to_string.cpp:", 0), 0u) << head;
        EXPECT_NE(head.find(c.check), std::string::npos) << head;
    }
}

TEST(Printable, RenderingsQuoteOnlyWhereAsked)
{
    EXPECT_EQ(Printable("a\"b").str(), "\"a\\\"b\"");
    EXPECT_EQ(Printable(true).str(), "true");
    EXPECT_EQ(Printable(uint64_t(1234567)).str(), "1234567"); // no grouping
    EXPECT_EQ(Printable(int64_t(-5)).str(), "-5");

    std::ostringstream out;
    // With no values nothing is written, not even brackets, so the stream is still empty for the
    // next check.
    Printable::print_all(nullptr, 0, out, true);
    EXPECT_EQ(out.str(), "");

    const Printable values[] = {1, "x"};
    Printable::print_all(values, 2, out, false);
    EXPECT_EQ(out.str(), " [1, x]");
}

TEST(Printable, QuotingEscapesDelimiterAndEscape)
{
    std::ostringstream out;
    tessel::util::print_quoted(out, "a\"b");
    EXPECT_EQ(out.str(), "\"a\\\"b\"");
    out.str("");
    // Delimiter and escape can be chosen: the two characters \' become \\\' between single quotes.
    tessel::util::print_quoted(out, "\\'", '\'', '\\');
    EXPECT_EQ(out.str(), "'\\\\\\''");
}

} // namespace
