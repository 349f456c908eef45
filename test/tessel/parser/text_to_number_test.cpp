/*
 * Pins down how text_to_number reads int, int64_t, float and double from text. Successful reads
 * are compared by value, while refusals go through expect_refused, which also fixes the error
 * text. Values sit on both sides of the type limits, so a change that clamps, wraps or yields
 * infinity instead of throwing shows up here.
 */
#include <tessel/parser/text_to_number.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

using tessel::query_builder::text_to_number;

namespace {

template <class T>
void expect_refused(const std::string& text)
{
    try {
        text_to_number<T>(text);
        // Records a failure without throwing invalid_argument, so the handler below cannot swallow
        // it.
        ADD_FAILURE() << "no error for '" << text << "'";
    }
    catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot convert string '" + text + "'");
    }
}

TEST(TextToNumber, IntReadsLikeAStreamAndIgnoresTheRest)
{
    EXPECT_EQ(text_to_number<int>("12"), 12);
    EXPECT_EQ(text_to_number<int>(" 7"), 7);
    EXPECT_EQ(text_to_number<int>("\t-7"), -7);
    EXPECT_EQ(text_to_number<int>("+3"), 3);
    EXPECT_EQ(text_to_number<int>("12abc"), 12);
    EXPECT_EQ(text_to_number<int>("2.5"), 2);
    EXPECT_EQ(text_to_number<int>("2147483647"), 2147483647);
    EXPECT_EQ(text_to_number<int>("-2147483648"), std::numeric_limits<int>::min());
    // The two ten-digit values lie one past the int limits and must throw rather than clamp. ".5"
    // has no digit before the point, unlike "2.5", which stops at the point and gives 2.
    for (const char* bad : {"abc", "", " ", "-", "99999999999", "2147483648", "-2147483649", ".5"})
        expect_refused<int>(bad);
}

TEST(TextToNumber, Int64LimitsAndDecimalPrefix)
{
    EXPECT_EQ(text_to_number<int64_t>("9223372036854775807"), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(text_to_number<int64_t>("-9223372036854775808"), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(text_to_number<int64_t>("-1.9"), -1);
    EXPECT_EQ(text_to_number<int64_t>("42"), 42);
    expect_refused<int64_t>("9223372036854775808");
    expect_refused<int64_t>("true");
}

TEST(TextToNumber, HexadecimalForEveryType)
{
    EXPECT_EQ(text_to_number<int>("0x1F"), 31);
    EXPECT_EQ(text_to_number<int>("-0x10"), -16);
    EXPECT_EQ(text_to_number<int>("0X7fffffff"), 2147483647);
    // The magnitude 2^31 fits int only with the minus sign, so the range check must take the sign
    // into account; the same digits without it are refused.
    EXPECT_EQ(text_to_number<int>("-0x80000000"), std::numeric_limits<int>::min());
    expect_refused<int>("0x80000000");
    EXPECT_EQ(text_to_number<int64_t>("0x7FFFFFFFFFFFFFFF"), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(text_to_number<int64_t>("-0x8000000000000000"), std::numeric_limits<int64_t>::min());
    expect_refused<int64_t>("0x8000000000000000");
    // This is 2^64, which would wrap to 0 in 64 unsigned bits.
    expect_refused<int64_t>("0x10000000000000000");
    EXPECT_EQ(text_to_number<float>("0x10"), 16.0f);
    EXPECT_EQ(text_to_number<double>("-0xff"), -255.0);
    EXPECT_EQ(text_to_number<double>("0x1FFFFFFFFFFFFF"), 9007199254740991.0);
    // Without a hex digit after it the "x" ends a decimal zero.
    EXPECT_EQ(text_to_number<int>("0xg"), 0);
}

TEST(TextToNumber, FloatingPoint)
{
    EXPECT_EQ(text_to_number<double>("2.5"), 2.5);
    EXPECT_EQ(text_to_number<double>("-.5"), -0.5);
    EXPECT_EQ(text_to_number<double>("1e3x"), 1000.0);
    EXPECT_EQ(text_to_number<float>("0.1"), 0.1f);
    EXPECT_EQ(text_to_number<double>("1.7976931348623157e308"), std::numeric_limits<double>::max());
    for (const char* bad : {"TRUE", "", "NULL", "B64\"AQID\""})
        expect_refused<double>(bad);
    // 1e39 fits a double but exceeds the largest float, about 3.4e38.
    expect_refused<float>("1e39");
    expect_refused<double>("1e309");
}

} // namespace
