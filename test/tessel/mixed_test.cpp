/*
 * Checks a value that carries one of several types together with a type tag. Each constructor must
 * choose the right tag, and the matching getter must give the value back. Equality is shown to
 * need both the same tag and the same bits. A getter for another type aborts the process, so that
 * case runs in a child and is judged by its error output.
 */
#include <tessel/mixed.hpp>

#include <support/fatal_report.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

using namespace tessel;

namespace {

TEST(Mixed, HoldsEachTypeWithItsValue)
{
    const char bytes[] = {'a', '\0', 'b'};
    EXPECT_EQ(Mixed().get_type(), type_Int);
    EXPECT_EQ(Mixed().get_int(), 0);
    EXPECT_EQ(Mixed(7).get_int(), 7); // an int is an integer, not a bool or a double
    EXPECT_EQ(Mixed(std::numeric_limits<int64_t>::min()).get_int(), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(Mixed(true).get_type(), type_Bool);
    EXPECT_TRUE(Mixed(true).get_bool());
    EXPECT_EQ(Mixed(1.5f).get_float(), 1.5f);
    EXPECT_EQ(Mixed(-2.5).get_double(), -2.5);
    EXPECT_EQ(Mixed("text").get_type(), type_String); // a literal is a string, not a bool
    EXPECT_EQ(Mixed("text").get_string(), "text");
    EXPECT_EQ(Mixed(BinaryData(bytes, 3)).get_binary(), BinaryData(bytes, 3));
    EXPECT_EQ(Mixed(OldDateTime(-9)).get_olddatetime(), OldDateTime(-9));
    EXPECT_EQ(Mixed(Timestamp(4, 5)).get_timestamp(), Timestamp(4, 5));
    EXPECT_TRUE(Mixed(Timestamp()).get_timestamp().is_null());
    EXPECT_EQ(Mixed(Mixed::subtable_tag()).get_type(), type_Table);
    // Null and empty stay apart.
    EXPECT_TRUE(Mixed(StringData()).get_string().is_null());
    EXPECT_FALSE(Mixed(StringData("")).get_string().is_null());
}

TEST(Mixed, EqualityNeedsTheSameTypeAndBits)
{
    // The strings differ only after an embedded zero byte, so a comparison that stopped there
    // would call them equal.
    const std::string a("x\0y", 3), b("x\0z", 3);
    // The copy sits at another address, so equality has to come from the contents and not from the
    // pointer.
    EXPECT_EQ(Mixed(StringData(a)), Mixed(StringData(std::string(a))));
    EXPECT_NE(Mixed(StringData(a)), Mixed(StringData(b)));
    EXPECT_NE(Mixed(StringData(a)), Mixed(BinaryData(a.data(), a.size())));
    EXPECT_NE(Mixed(int64_t(1)), Mixed(true));
    EXPECT_NE(Mixed(int64_t(1)), Mixed(OldDateTime(1)));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Comparing bits departs from the usual floating-point rules: this NaN equals itself, while
    // 0.0 and -0.0 differ by their sign bit.
    EXPECT_EQ(Mixed(nan), Mixed(nan));
    EXPECT_NE(Mixed(0.0), Mixed(-0.0));
    EXPECT_NE(Mixed(Timestamp()), Mixed(Timestamp(0, 0)));
    EXPECT_EQ(Mixed(Mixed::subtable_tag()), Mixed(Mixed::subtable_tag()));
}

TEST(Mixed, ReadingAnotherTypeFailsTheCheck)
{
    auto outcome = tessel::test::run_in_child([] { (void)Mixed(true).get_int(); });
    EXPECT_TRUE(outcome.aborted);
    EXPECT_NE(tessel::test::report_head(outcome.stderr_text).find("Assertion failed: m_type == type_Int"),
              std::string::npos)
        << outcome.stderr_text;
}

} // namespace
