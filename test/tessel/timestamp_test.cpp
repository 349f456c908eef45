/*
 * Checks which pairs of seconds and nanoseconds Timestamp accepts, how it fails on a broken rule,
 * and how null and ordinary values compare and print. The tests share no state. Accepted pairs are
 * built in the test process; bodies expected to abort run in a child, so the abort does not end
 * the test program.
 */
#include <tessel/timestamp.hpp>

#include <support/fatal_report.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>

using tessel::Timestamp;

namespace {

// Both parts count in the same direction: five seconds and seven nanoseconds before zero is (-5,
// -7), and a zero part goes with either sign.
TEST(Timestamp, ValidPartsShareASignAndStayInsideASecond)
{
    const int64_t min64 = std::numeric_limits<int64_t>::min();
    const int64_t max64 = std::numeric_limits<int64_t>::max();
    struct {
        int64_t seconds;
        int32_t nanoseconds;
        bool valid;
    } cases[] = {
        {0, 0, true},
        {0, 999999999, true},
        {0, -999999999, true},
        {5, 7, true},
        {-5, -7, true},
        {-5, 0, true},
        {max64, 999999999, true},
        {min64, -999999999, true},
        {0, 1000000000, false},
        {0, -1000000000, false},
        {1, -1, false},
        {-1, 1, false},
        {0, std::numeric_limits<int32_t>::min(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.seconds << ", " << c.nanoseconds);
        EXPECT_EQ(Timestamp::is_valid(c.seconds, c.nanoseconds), c.valid);
        // Rejected pairs stop at is_valid, because constructing one aborts.
        if (c.valid) {
            Timestamp t(c.seconds, c.nanoseconds);
            EXPECT_FALSE(t.is_null());
            EXPECT_EQ(t.get_seconds(), c.seconds);
            EXPECT_EQ(t.get_nanoseconds(), c.nanoseconds);
        }
    }
}

TEST(Timestamp, BrokenRulesAndNullPartsFailTheirChecks)
{
    struct {
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*body)();
        const char* text;
    } cases[] = {
        {[] { Timestamp(0, 1000000000); },
         "Assertion failed: -nanoseconds_per_second < nanoseconds && nanoseconds < nanoseconds_per_second"},
        {[] { Timestamp(1, -1); }, "Assertion failed: both_non_negative || both_non_positive"},
        {[] { Timestamp(-1, 1); }, "Assertion failed: both_non_negative || both_non_positive"},
        {[] { (void)Timestamp().get_seconds(); }, "Assertion failed: !m_is_null"},
        {[] { (void)Timestamp().get_nanoseconds(); }, "Assertion failed: !m_is_null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto outcome = tessel::test::run_in_child(c.body);
        EXPECT_TRUE(outcome.aborted);
        // The abort alone would not show which check fired; (1, -1), for one, must pass the range
        // check and fail on the signs.
        EXPECT_NE(tessel::test::report_head(outcome.stderr_text).find(c.text), std::string::npos)
            << outcome.stderr_text;
    }
}

TEST(Timestamp, NullEqualsOnlyNullAndValuesOrderBySecondsThenNanoseconds)
{
    EXPECT_TRUE(Timestamp().is_null());
    EXPECT_EQ(Timestamp(), Timestamp());
    EXPECT_NE(Timestamp(), Timestamp(0, 0));
    EXPECT_EQ(Timestamp(3, 4), Timestamp(3, 4));
    EXPECT_NE(Timestamp(3, 4), Timestamp(3, 5));
    // Negative nanoseconds reach further back, so -1.000000005 s comes before -1 s.
    EXPECT_LT(Timestamp(-1, -5), Timestamp(-1, 0));
    EXPECT_LT(Timestamp(0, -1), Timestamp(0, 0));
    EXPECT_LT(Timestamp(2, 999999999), Timestamp(3, 0));
    EXPECT_GT(Timestamp(3, 1), Timestamp(3, 0));
    EXPECT_LE(Timestamp(3, 1), Timestamp(3, 1));
    std::ostringstream out;
    // Integer -0 is plain 0, so no minus sign is printed.
    out << Timestamp(5, -0) << ' ' << Timestamp();
    EXPECT_EQ(out.str(), "Timestamp(5, 0) null");
}

} // namespace
