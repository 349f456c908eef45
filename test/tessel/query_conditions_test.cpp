// The condition tags of query_conditions.hpp: the operator texts, the codes of
// the kernel conditions and the rules of the ordered conditions over values
// that may be null.
#include <tessel/query_conditions.hpp>

#include <gtest/gtest.h>

#include <string>

#include <tessel/timestamp.hpp>

namespace tessel {
namespace {

TEST(QueryConditions, EveryConditionHasItsOperatorText)
{
    const std::pair<std::string, std::string> texts[] = {
        {Equal::description(), "=="},
        {NotEqual::description(), "!="},
        {Greater::description(), ">"},
        {Less::description(), "<"},
        {GreaterEqual::description(), ">="},
        {LessEqual::description(), "<="},
        {EqualIns::description(), "==[c]"},
        {NotEqualIns::description(), "!=[c]"},
        {BeginsWith::description(), "BEGINSWITH"},
        {BeginsWithIns::description(), "BEGINSWITH[c]"},
        {EndsWith::description(), "ENDSWITH"},
        {EndsWithIns::description(), "ENDSWITH[c]"},
        {Contains::description(), "CONTAINS"},
        {ContainsIns::description(), "CONTAINS[c]"},
        {Like::description(), "LIKE"},
        {LikeIns::description(), "LIKE[c]"},
    };
    for (const auto& [text, expected] : texts)
        EXPECT_EQ(text, expected);
    EXPECT_EQ(Equal::condition, 0);
    EXPECT_EQ(NotEqual::condition, 1);
    EXPECT_EQ(Greater::condition, 2);
    EXPECT_EQ(Less::condition, 3);
}

// Value v against needle x, each possibly null: one row per case, the
// expected answer of Equal, NotEqual, Greater, GreaterEqual, Less, LessEqual.
struct OrderedCase {
    bool x_null;
    bool v_null;
    int v;
    int x;
    bool eq, ne, gt, ge, lt, le;
};

template <class T>
void check_ordered(const OrderedCase& c, T v, T x)
{
    SCOPED_TRACE(testing::Message() << "v " << (c.v_null ? "null" : std::to_string(c.v)) << " x "
                                    << (c.x_null ? "null" : std::to_string(c.x)));
    EXPECT_EQ(Equal::compare(v, x, c.v_null, c.x_null), c.eq);
    EXPECT_EQ(NotEqual::compare(v, x, c.v_null, c.x_null), c.ne);
    EXPECT_EQ(Greater::compare(v, x, c.v_null, c.x_null), c.gt);
    EXPECT_EQ(GreaterEqual::compare(v, x, c.v_null, c.x_null), c.ge);
    EXPECT_EQ(Less::compare(v, x, c.v_null, c.x_null), c.lt);
    EXPECT_EQ(LessEqual::compare(v, x, c.v_null, c.x_null), c.le);
}

TEST(QueryConditions, OrderedConditionsTreatNullAsOneValueOutsideTheOrder)
{
    const OrderedCase cases[] = {
        // Two nulls are equal and satisfy the non-strict orders only.
        {true, true, 0, 0, true, false, false, true, false, true},
        // A null needle against a value.
        {true, false, 5, 0, false, true, false, false, false, false},
        // A null value against a needle, also one whose stored bits are equal.
        {false, true, 5, 5, false, true, false, false, false, false},
        {false, false, 5, 5, true, false, false, true, false, true},
        {false, false, 6, 5, false, true, true, true, false, false},
        {false, false, -6, 5, false, true, false, false, true, true},
    };
    for (const OrderedCase& c : cases) {
        check_ordered<int64_t>(c, c.v, c.x);
        check_ordered<double>(c, c.v, c.x);
        check_ordered<Timestamp>(c, Timestamp(c.v, 0), Timestamp(c.x, 0));
    }
    // Timestamps order by seconds before nanoseconds.
    EXPECT_TRUE(Greater::compare(Timestamp(2, 0), Timestamp(1, 999999999), false, false));
    EXPECT_FALSE(Equal::compare(Timestamp(1, 0), Timestamp(2, 0), false, false));
}

} // namespace
} // namespace tessel
