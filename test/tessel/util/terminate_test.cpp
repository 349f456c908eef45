/*
 * Runs failing and passing checks in a child process and compares what the child wrote to stderr.
 * run_in_child returns how the child ended and its text, and report_head cuts out the first part,
 * which holds place, version tag, message and values. Tests that compare the full head build the
 * expected place with here from a line number.
 */
#include <tessel/util/assert.hpp>

#include <support/fatal_report.hpp>

#include <gtest/gtest.h>

#include <string>

using tessel::test::report_head;
using tessel::test::run_in_child;

namespace {

const std::string tag = ": [tessel-core-5.23.8] ";
const std::string closing = "!!! IMPORTANT: Please send this log and info about Tessel SDK version and other "
                            "relevant reproduction info to help@tessel.dev.";

std::string here(int line)
{
    return "test/tessel/util/terminate_test.cpp:" + std::to_string(line) + tag;
}

TEST(FatalReport, PlainFormListsValuesUnquoted)
{
    // The macro reports the line it stands on, so the call has to stay on the line directly after
    // this one.
    const int line = __LINE__ + 1;
    auto outcome = run_in_child([] { TESSEL_TERMINATE("Bad thing", 7, size_t(8), true, "a\"b", std::string("s")); });
    EXPECT_TRUE(outcome.aborted);
    EXPECT_EQ(report_head(outcome.stderr_text), here(line) + "Bad thing [7, 8, true, a\"b, s]\n");
    // The closing request follows the last frame directly and nothing follows it.
    ASSERT_GE(outcome.stderr_text.size(), closing.size());
    EXPECT_EQ(outcome.stderr_text.substr(outcome.stderr_text.size() - closing.size()), closing);
    EXPECT_NE(outcome.stderr_text.substr(outcome.stderr_text.size() - closing.size() - 1, 1), "\n");
}

TEST(FatalReport, EmptyValueListHasNoBrackets)
{
    auto outcome = run_in_child([] { TESSEL_UNREACHABLE(); });
    EXPECT_TRUE(outcome.aborted);
    // The line number is not checked here, just that the message ends without a value list.
    auto head = report_head(outcome.stderr_text);
    EXPECT_NE(head.find(tag + "Unreachable code\n"), std::string::npos) << head;
}

TEST(FatalReport, NamesFormQuotesAndEscapesStrings)
{
    int size = 3;
    std::string path = "x\"y\\z";
    // Here too the call must follow on the very next line. The report puts a backslash before both
    // the quote and the backslash inside x"y\z.
    const int line = __LINE__ + 1;
    auto outcome = run_in_child([&] { TESSEL_ASSERT_EX(size == 4, size, path); });
    EXPECT_TRUE(outcome.aborted);
    EXPECT_EQ(report_head(outcome.stderr_text),
              here(line) + "Assertion failed: size == 4 with (size, path) =  [3, \"x\\\"y\\\\z\"]\n");
}

TEST(FatalReport, ChecksNameTheirCondition)
{
    auto outcome = run_in_child([] {
        size_t a = 5, b = 2;
        TESSEL_ASSERT(a < b);
    });
    EXPECT_TRUE(outcome.aborted);
    EXPECT_NE(outcome.stderr_text.find(tag + "Assertion failed: a < b\n"), std::string::npos);

    outcome = run_in_child([] {
        size_t a = 5, b = 2;
        // This form takes the operands and the operator apart, so the report can add the values 5
        // and 2.
        TESSEL_ASSERT_3(a, <, b);
    });
    EXPECT_TRUE(outcome.aborted);
    EXPECT_NE(outcome.stderr_text.find(tag + "Assertion failed: a < b with (a, b) =  [5, 2]\n"), std::string::npos);
}

TEST(FatalReport, PassingChecksDoNothing)
{
    auto outcome = run_in_child([] {
        int x = 1;
        TESSEL_ASSERT(x == 1);
        TESSEL_ASSERT_EX(x == 1, x);
        TESSEL_ASSERT_3(x, ==, 1);
    });
    // A check that holds lets the child end normally, with exit code 0 and nothing on stderr.
    EXPECT_FALSE(outcome.aborted);
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.stderr_text, "");
}

TEST(FatalReport, CarriesACallStack)
{
    auto outcome = run_in_child([] { TESSEL_TERMINATE("x"); });
    // At least one frame stands between the head line and the closing request.
    auto head = report_head(outcome.stderr_text);
    std::string rest = outcome.stderr_text.substr(head.size());
    EXPECT_GT(rest.size(), closing.size());
    EXPECT_NE(rest.find(closing), 0u);
}

} // namespace
