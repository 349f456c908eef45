// The table's own searches and aggregates over whole columns, and link
// paths.
#include <tessel/table.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <exception>
#include <limits>

#include <tessel/descriptor.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/table_view.hpp>

namespace tessel {
namespace {

// A minimum over no values answers int_max and a maximum int_min. The two also mark the point
// where the integer sum wraps around.
constexpr int64_t int_max = std::numeric_limits<int64_t>::max();
constexpr int64_t int_min = std::numeric_limits<int64_t>::min();

// Gives each test a fresh table without rows. The enumerators are used as column numbers and so
// must keep the order of the add_column calls. The plain and nullable versions of int and bool let
// a test tell a stored zero or false from a null.
struct Columns : ::testing::Test {
    TableRef t = Table::create();

    enum : size_t { c_int, c_int_null, c_bool, c_bool_null, c_float, c_double, c_timestamp, c_string, c_binary,
                    c_indexed };

    void SetUp() override
    {
        t->add_column(type_Int, "i");
        t->add_column(type_Int, "ni", true);
        t->add_column(type_Bool, "b");
        t->add_column(type_Bool, "nb", true);
        t->add_column(type_Float, "f", true);
        t->add_column(type_Double, "d", true);
        t->add_column(type_Timestamp, "ts", true);
        t->add_column(type_String, "s", true);
        t->add_column(type_Binary, "bin", true);
        t->add_column(type_Int, "x");
        t->add_search_index(c_indexed);
    }
};

TEST_F(Columns, SearchesFindTheLowestRowOrNothing)
{
    t->add_empty_row(4);
    // The plain and the indexed column get the same values, so a scan and an index lookup must
    // agree: 1 stands in rows 1 and 2, and row 1 is the answer.
    const int64_t values[] = {3, 1, 1, 4};
    for (size_t r = 0; r < 4; ++r) {
        t->set_int(c_int, r, values[r]);
        t->set_int(c_indexed, r, values[r]);
    }
    t->set_int(c_int_null, 2, 1);
    t->set_bool(c_bool, 3, true);
    t->set_bool(c_bool_null, 1, false);
    EXPECT_EQ(t->find_first<int64_t>(c_int, 1), 1u);
    EXPECT_EQ(t->find_first<int64_t>(c_int, 7), npos);
    EXPECT_EQ(t->find_first<int64_t>(c_indexed, 1), 1u);
    EXPECT_EQ(t->find_first<int64_t>(c_indexed, 7), npos);
    EXPECT_EQ(t->find_first_int(c_indexed, 4), 3u);
    EXPECT_EQ(t->find_first_int(c_int_null, 1), 2u);
    EXPECT_EQ(t->find_first<util::Optional<int64_t>>(c_int_null, util::none), 0u);
    EXPECT_EQ(t->find_first<bool>(c_bool, true), 3u);
    EXPECT_EQ(t->find_first<bool>(c_bool, false), 0u);
    EXPECT_EQ(t->find_first<util::Optional<bool>>(c_bool_null, false), 1u);
    EXPECT_EQ(t->find_first<util::Optional<bool>>(c_bool_null, util::none), 0u);
    EXPECT_EQ(t->find_first<util::Optional<bool>>(c_bool_null, true), npos);
}

TEST_F(Columns, NullIsNeverEqualToAValue)
{
    t->add_empty_row(4);
    t->set_float(c_float, 1, 2.5f);
    // Doubles are compared by value and not by bits, so the search for 0.0 below finds this -0.0.
    t->set_double(c_double, 2, -0.0);
    t->set_timestamp(c_timestamp, 1, Timestamp(0, 0));
    t->set_string(c_string, 2, "");
    t->set_binary(c_binary, 3, BinaryData("", 0));
    t->set_null(c_float, 0);

    EXPECT_EQ(t->find_first_float(c_float, 2.5f), 1u);
    EXPECT_EQ(t->find_first_float(c_float, util::none), 0u);
    EXPECT_EQ(t->find_first<float>(c_float, std::numeric_limits<float>::quiet_NaN()), npos);
    float null_pattern;
    // The exponent bits are all set and the mantissa is not zero, so this is a NaN. Passed as a
    // plain float it must match nothing, not even the null rows; util::none is the way to ask for
    // those.
    uint32_t bits = 0x7FC000AA;
    std::memcpy(&null_pattern, &bits, sizeof bits);
    EXPECT_EQ(t->find_first<float>(c_float, null_pattern), npos);
    EXPECT_EQ(t->find_first_double(c_double, 0.0), 2u);
    EXPECT_EQ(t->find_first_double(c_double, util::none), 0u);

    EXPECT_EQ(t->find_first(c_timestamp, Timestamp()), 0u);
    EXPECT_EQ(t->find_first(c_timestamp, Timestamp(0, 0)), 1u);
    EXPECT_EQ(t->find_first(c_timestamp, Timestamp(0, 1)), npos);

    EXPECT_EQ(t->find_first_string(c_string, StringData("", 0)), 2u);
    EXPECT_EQ(t->find_first_string(c_string, StringData()), 0u);
    EXPECT_EQ(t->find_first(c_binary, BinaryData("", 0)), 3u);
    EXPECT_EQ(t->find_first(c_binary, BinaryData()), 0u);
    // Row 3 already holds an empty value. Filling the other three leaves no null in the column,
    // and the empty values must not be taken for one.
    t->set_binary(c_binary, 0, BinaryData("", 0));
    t->set_binary(c_binary, 1, BinaryData("", 0));
    t->set_binary(c_binary, 2, BinaryData("", 0));
    EXPECT_EQ(t->find_first(c_binary, BinaryData()), npos);
    EXPECT_EQ(t->find_first_via_query(c_string), 0u);
    EXPECT_EQ(t->find_first_via_query(c_binary), npos);
}

TEST_F(Columns, AggregatesOfEmptyAndNullColumns)
{
    size_t count = 9, ndx = 9;
    EXPECT_EQ(t->sum_int(c_int), 0);
    EXPECT_EQ(t->average_int(c_int_null, &count), 0.0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(t->minimum_int(c_int, &ndx), int_max);
    EXPECT_EQ(ndx, npos);
    EXPECT_EQ(t->maximum_int(c_int_null, &ndx), int_min);
    EXPECT_EQ(t->minimum_float(c_float, &ndx), std::numeric_limits<float>::infinity());
    EXPECT_EQ(t->maximum_double(c_double, &ndx), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(ndx, npos);
    // ndx still holds npos from the call above, so it is reset; otherwise a call that left it
    // alone would pass.
    ndx = 9;
    EXPECT_TRUE(t->maximum_timestamp(c_timestamp, &ndx).is_null());
    EXPECT_EQ(ndx, npos);

    // The nullable columns now have three nulls each, which must give the same results as no rows
    // at all.
    t->add_empty_row(3);
    EXPECT_EQ(t->sum_double(c_double), 0.0);
    EXPECT_EQ(t->average_float(c_float, &count), 0.0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(t->minimum_int(c_int_null, &ndx), int_max);
    EXPECT_EQ(ndx, npos);
    EXPECT_TRUE(t->minimum_timestamp(c_timestamp, &ndx).is_null());
    EXPECT_EQ(ndx, npos);
    // A plain integer column has no nulls: its three zeros count.
    EXPECT_EQ(t->average_int(c_int, &count), 0.0);
    EXPECT_EQ(count, 3u);
}

TEST_F(Columns, AggregatesSkipNullsAndKeepTheFirstExtreme)
{
    t->add_empty_row(3);
    t->set_int(c_int_null, 0, 1);
    t->set_int(c_int_null, 2, 4);
    const int64_t values[] = {3, 1, 1};
    for (size_t r = 0; r < 3; ++r) {
        t->set_int(c_int, r, values[r]);
        t->set_float(c_float, r, float(values[r]));
        t->set_double(c_double, r, double(values[r]));
    }
    size_t count, ndx;
    // Row 1 is null and left out of both the sum and the count: (1 + 4) / 2 = 2.5, where counting
    // it would give 5 / 3.
    EXPECT_EQ(t->average_int(c_int_null, &count), 2.5);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(t->sum_int(c_int_null), 5);
    // Rows 1 and 2 both hold the minimum 1; the first of them is reported.
    EXPECT_EQ(t->minimum_int(c_int, &ndx), 1);
    EXPECT_EQ(ndx, 1u);
    EXPECT_EQ(t->maximum_int(c_int, &ndx), 3);
    EXPECT_EQ(ndx, 0u);
    EXPECT_EQ(t->minimum_float(c_float, &ndx), 1.0f);
    EXPECT_EQ(ndx, 1u);
    EXPECT_EQ(t->minimum_double(c_double, &ndx), 1.0);
    EXPECT_EQ(ndx, 1u);
    EXPECT_EQ(t->average_double(c_double, &count), 5.0 / 3);
    EXPECT_EQ(count, 3u);

    // Sums wrap as two's complement; float sums add in double.
    t->set_int(c_int, 0, int_max);
    t->set_int(c_int, 1, 1);
    t->set_int(c_int, 2, 0);
    EXPECT_EQ(t->sum_int(c_int), int_min);
    t->set_float(c_float, 0, 16777216.0f);
    t->set_float(c_float, 1, 1.0f);
    t->set_float(c_float, 2, 1.0f);
    // 16777216 is 2^24, above which a float cannot hold each whole number. Added as floats,
    // 16777216 + 1 would stay 16777216 both times; in double the total is exact.
    EXPECT_EQ(t->sum_float(c_float), 16777218.0);

    // The first cell null, the others set: the latest of those.
    t->set_timestamp(c_timestamp, 1, Timestamp(5, 1));
    t->set_timestamp(c_timestamp, 2, Timestamp(5, 3));
    EXPECT_EQ(t->maximum_timestamp(c_timestamp, &ndx), Timestamp(5, 3));
    EXPECT_EQ(ndx, 2u);
    EXPECT_EQ(t->minimum_timestamp(c_timestamp, &ndx), Timestamp(5, 1));
    EXPECT_EQ(ndx, 1u);
}

TEST(TableSearch, ADegenerateSubtableFindsNothingAndLeavesOutParameters)
{
    TableRef owner = Table::create();
    DescriptorRef subdesc;
    owner->add_column(type_Table, "t", false, &subdesc);
    subdesc->add_column(type_Int, "i");
    subdesc->add_column(type_Float, "f");
    subdesc->add_column(type_Timestamp, "ts", nullptr, true);
    subdesc->add_column(type_String, "s");
    owner->add_empty_row();
    TableRef sub = owner->get_subtable(0, 0);
    ASSERT_TRUE(sub->is_degenerate());

    EXPECT_EQ(sub->find_first<int64_t>(0, 0), npos);
    EXPECT_EQ(sub->find_first_string(3, ""), npos);
    // Unlike an empty table with columns, a degenerate one gives 0 rather than int_max or an
    // infinity, and it writes neither npos nor a count. The 42 has to survive the calls that take
    // its address.
    size_t out = 42;
    EXPECT_EQ(sub->sum_int(0), 0);
    EXPECT_EQ(sub->average_int(0, &out), 0.0);
    EXPECT_EQ(sub->minimum_int(0, &out), 0);
    EXPECT_EQ(sub->maximum_float(1, &out), 0.0f);
    EXPECT_EQ(sub->average_float(1, &out), 0.0);
    EXPECT_TRUE(sub->maximum_timestamp(2, &out).is_null());
    EXPECT_EQ(out, 42u);
    // Searching must not create the columns, as adding a row would.
    EXPECT_TRUE(sub->is_degenerate());
}

TEST(TableSearch, LinkPathsLeadThroughLinksListsAndBacklinks)
{
    Group group;
    TableRef a = group.add_table("a");
    TableRef b = group.add_table("b");
    a->add_column(type_Int, "i");
    a->add_column_link(type_Link, "l", *b);
    a->add_column_link(type_LinkList, "ll", *b);
    b->add_column(type_Int, "j");
    // The spec of b also counts its hidden backlink columns, which follow the public j. With three
    // in all, 3 - 2 = 1 is the one for a.l.
    size_t b_backlink = b->get_spec().get_column_count() - 2; // from a.l, then a.ll

    EXPECT_EQ(a->follow_link_path({}), a.get());
    EXPECT_EQ(a->follow_link_path({1, 0}), b.get());
    EXPECT_EQ(a->follow_link_path({2}), b.get());
    // From a through l to b, back through the backlink to a, then through ll to b. The final 0 is
    // a plain column, which may end a path and leads nowhere further.
    EXPECT_EQ(a->follow_link_path({1, b_backlink, 2, 0}), b.get());
    EXPECT_EQ(a->follow_link_path({0}), a.get());

    // A plain column before the end is refused with an exception that a
    // handler of any standard exception stops.
    try {
        a->follow_link_path({0, 1});
        ADD_FAILURE() << "no exception";
    }
    catch (const std::exception& e) {
        // The handler catches std::exception, so a cast is needed to reach kind(). A null result
        // means that another exception was thrown.
        auto* logic = dynamic_cast<const LogicError*>(&e);
        ASSERT_TRUE(logic);
        EXPECT_EQ(logic->kind(), LogicError::data_type_mismatch);
    }
}

} // namespace
} // namespace tessel
