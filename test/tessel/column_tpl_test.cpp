// The leaf walk of column_tpl.hpp and the aggregates of the four numeric
// column kinds over it (integer loops in column_tpl.hpp, float and double
// loops in column_basic.cpp).
#include <tessel/column_tpl.hpp>

#include <cmath>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <tessel/column_basic.hpp>

#include "support/random_seed.hpp"
#include "support/table_double.hpp"

using namespace tessel;
using tessel::test::TableDouble;

namespace {

using Opt = util::Optional<int64_t>;
constexpr int64_t int_max = std::numeric_limits<int64_t>::max();
constexpr int64_t int_min = std::numeric_limits<int64_t>::min();

template <class T>
constexpr bool is_float = std::is_floating_point_v<T>;

template <class T>
T plain_nan()
{
    return float_from_bits<T>(sizeof(T) == 4 ? typename FloatNull<T>::bits_type(0x7FC00000)
                                             : typename FloatNull<T>::bits_type(0x7FF8000000000000));
}

// A column of one kind, filled from a vector of rows (an empty optional, or
// the null pattern, is null), in a table double.
template <class T>
struct Filled {
    using Col = Column<T>;
    TableDouble table;
    Col* col;
    explicit Filled(const std::vector<T>& rows)
    {
        Allocator& alloc = table.get_alloc();
        if constexpr (is_float<T>)
            table.add_column(sizeof(T) == 4 ? col_type_Float : col_type_Double, col_attr_Nullable,
                             Col::create(alloc));
        else
            table.add_int_column(!std::is_same_v<T, int64_t>);
        col = &table.template get_column<Col>(0);
        for (const T& v : rows)
            col->add(v);
    }
};

template <class T>
bool is_null_row(const T& v)
{
    if constexpr (is_float<T>)
        return is_null_float(v);
    else if constexpr (std::is_same_v<T, Opt>)
        return !v;
    else
        return false;
}

// The naive model: every row of [start, end) in turn, nulls passed over,
// at most limit values taken; the first value taken sets each extreme, a
// later one replaces it only when strictly better, and a NaN never does.
template <class T>
struct Expected {
    using Num = std::conditional_t<is_float<T>, T, int64_t>;
    using Sum = std::conditional_t<is_float<T>, double, int64_t>;
    Sum sum = 0;
    size_t count = 0;
    Num max, min;
    size_t max_row = npos, min_row = npos;
};

template <class T>
Expected<T> model_aggregate(const std::vector<T>& rows, size_t start, size_t end, size_t limit)
{
    using Num = typename Expected<T>::Num;
    Expected<T> r;
    if constexpr (is_float<T>) {
        r.max = -std::numeric_limits<T>::infinity();
        r.min = std::numeric_limits<T>::infinity();
    }
    else {
        r.max = int_min;
        r.min = int_max;
    }
    if (end == npos)
        end = rows.size();
    for (size_t i = start; i < end && r.count < limit; ++i) {
        if (is_null_row(rows[i]))
            continue;
        Num v;
        if constexpr (std::is_same_v<T, Opt>)
            v = *rows[i];
        else
            v = rows[i];
        if constexpr (is_float<T>)
            r.sum += double(v);
        else
            r.sum = int64_t(uint64_t(r.sum) + uint64_t(v));
        ++r.count;
        bool nan = false;
        if constexpr (is_float<T>)
            nan = std::isnan(v);
        if (nan)
            continue;
        if (r.max_row == npos || v > r.max) {
            r.max = v;
            r.max_row = i;
        }
        if (r.min_row == npos || v < r.min) {
            r.min = v;
            r.min_row = i;
        }
    }
    return r;
}

// Equal as values, NaN equal to NaN, and zeros by their sign.
template <class N>
::testing::AssertionResult same(N a, N b)
{
    if constexpr (std::is_floating_point_v<N>) {
        if ((std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b)))
            return ::testing::AssertionSuccess();
    }
    else if (a == b) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << a << " != " << b;
}

template <class T>
void check_aggregates(const Column<T>& col, const std::vector<T>& rows, size_t start, size_t end, size_t limit)
{
    SCOPED_TRACE(testing::Message() << "start " << start << " end " << end << " limit " << limit);
    Expected<T> e = model_aggregate(rows, start, end, limit);
    size_t ndx = 12345;
    EXPECT_TRUE(same(col.sum(start, end, limit, &ndx), e.sum));
    EXPECT_EQ(ndx, e.count);
    EXPECT_TRUE(same(col.maximum(start, end, limit, &ndx), e.max));
    EXPECT_EQ(ndx, e.max_row);
    EXPECT_TRUE(same(col.minimum(start, end, limit, &ndx), e.min));
    EXPECT_EQ(ndx, e.min_row);
    double avg = double(e.sum) / double(e.count == 0 ? 1 : e.count);
    EXPECT_TRUE(same(col.average(start, end, limit, &ndx), avg));
    EXPECT_EQ(ndx, e.count);
    EXPECT_EQ(col.aggregate_count(T(), start, end, limit, nullptr), e.count);
    // No return_ndx to write: nothing else changes.
    EXPECT_TRUE(same(col.sum(start, end, limit), e.sum));
}

// Rows for a column of kind T: blocks of about a leaf each, whose integers
// need one bit width per block (0 to 64), with nulls, and floating values
// with infinities, zeros of both signs and NaNs that are not null.
template <class T>
std::vector<T> random_rows(std::mt19937_64& rng, size_t n)
{
    std::vector<T> rows;
    static const int widths[] = {0, 1, 2, 4, 8, 16, 32, 64};
    int width = 0;
    unsigned null_share = unsigned(rng() % 4); // in eighths: none to some
    // Now and then mostly infinities and NaNs, so that short ranges hold
    // nothing else.
    unsigned special_one_in = rng() % 3 == 0 ? 2 : 50;
    for (size_t i = 0; i < n; ++i) {
        if (i % 900 == 0)
            width = widths[rng() % std::size(widths)];
        bool null = rng() % 8 < null_share;
        if constexpr (is_float<T>) {
            const T special[] = {std::numeric_limits<T>::infinity(), -std::numeric_limits<T>::infinity(), T(0.0),
                                 T(-0.0), plain_nan<T>()};
            if (null)
                rows.push_back(null_float<T>());
            else if (rng() % special_one_in == 0)
                rows.push_back(special[rng() % std::size(special)]);
            else
                rows.push_back(T(int(rng() % 20000) - 10000) / T(16));
        }
        else {
            int64_t v;
            if (width == 0)
                v = 0;
            else if (width < 8)
                v = int64_t(rng() % (uint64_t(1) << width));
            else if (width == 64)
                v = rng() % 5 == 0 ? (rng() % 2 ? int_max : int_min) : int64_t(rng());
            else
                v = int64_t(rng() % (uint64_t(1) << width)) - (int64_t(1) << (width - 1));
            if constexpr (std::is_same_v<T, Opt>)
                rows.push_back(null ? Opt() : Opt(v));
            else
                rows.push_back(v);
        }
    }
    return rows;
}

template <class T>
void run_aggregates_against_model(uint64_t seed)
{
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 5; ++round) {
        size_t n = round == 0 ? rng() % 40 : 1000 + rng() % 3000;
        std::vector<T> rows = random_rows<T>(rng, n);
        Filled<T> f(rows);
        for (int k = 0; k < 30; ++k) {
            size_t start = rng() % (n + 1);
            size_t end;
            switch (k % 5) {
                case 0: end = npos; break;
                case 1: end = rng() % (start + 1); break; // may end before it starts
                default: end = start + rng() % (n - start + 1); break;
            }
            for (size_t limit : {size_t(0), size_t(1), size_t(1 + rng() % 20), size_t(rng() % 2000), npos})
                check_aggregates(*f.col, rows, start, end, limit);
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

} // namespace

TEST(ColumnAggregates, EveryKindMatchesANaiveModel)
{
    uint64_t seed = test::random_seed();
    run_aggregates_against_model<int64_t>(seed);
    run_aggregates_against_model<Opt>(seed + 1);
    run_aggregates_against_model<float>(seed + 2);
    run_aggregates_against_model<double>(seed + 3);
}

TEST(ColumnAggregates, LimitZeroTakesNothing)
{
    // Integer leaves whose whole range would go to the leaf's own maximum,
    // and float leaves whose first value would be taken.
    Filled<int64_t> ints({5, 7, 1});
    Filled<Opt> opts({Opt(), Opt(3)});
    Filled<double> doubles({2.5, 1.0});
    size_t ndx = 0;
    EXPECT_EQ(ints.col->sum(0, npos, 0, &ndx), 0);
    EXPECT_EQ(ndx, 0u);
    EXPECT_EQ(ints.col->maximum(0, npos, 0, &ndx), int_min);
    EXPECT_EQ(ndx, npos);
    EXPECT_EQ(ints.col->minimum(1, 3, 0, &ndx), int_max);
    EXPECT_EQ(ndx, npos);
    EXPECT_EQ(opts.col->maximum(0, npos, 0, &ndx), int_min);
    EXPECT_EQ(ndx, npos);
    EXPECT_EQ(ints.col->average(0, npos, 0, &ndx), 0.0);
    EXPECT_EQ(ndx, 0u);
    EXPECT_EQ(doubles.col->sum(0, npos, 0, &ndx), 0.0);
    EXPECT_EQ(ndx, 0u);
    EXPECT_EQ(doubles.col->maximum(0, npos, 0, &ndx), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(ndx, npos);
    EXPECT_EQ(doubles.col->average(0, npos, 0, &ndx), 0.0);
}

TEST(ColumnAggregates, FloatExtremesTakeTheirFirstValue)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = plain_nan<float>();
    const float null = null_float<float>();
    struct Case {
        std::vector<float> rows;
        float max;
        size_t max_row;
        float min;
        size_t min_row;
    } cases[] = {
        {{-inf, -inf}, -inf, 0, -inf, 0},           // only the start value of the maximum
        {{null, inf}, inf, 1, inf, 1},               // only the start value of the minimum
        {{1, nan, 3, 3}, 3, 2, 1, 0},                // a NaN never wins; ties keep the first
        {{nan, nan}, -inf, npos, inf, npos},         // NaNs are taken but set nothing
        {{null, null}, -inf, npos, inf, npos},
        {{nan, 2, -1}, 2, 1, -1, 2},
        {{-0.0f, 0.0f}, -0.0f, 0, -0.0f, 0},
    };
    for (const auto& c : cases) {
        Filled<float> f(c.rows);
        size_t ndx;
        EXPECT_TRUE(same(f.col->maximum(0, npos, npos, &ndx), c.max));
        EXPECT_EQ(ndx, c.max_row);
        EXPECT_TRUE(same(f.col->minimum(0, npos, npos, &ndx), c.min));
        EXPECT_EQ(ndx, c.min_row);
    }
    // The integer kernels do the same for the extreme 64-bit values.
    Filled<int64_t> lows({int_min, int_min});
    size_t ndx;
    EXPECT_EQ(lows.col->maximum(0, npos, npos, &ndx), int_min);
    EXPECT_EQ(ndx, 0u);
    Filled<Opt> highs({Opt(), Opt(int_max)});
    EXPECT_EQ(highs.col->minimum(0, npos, npos, &ndx), int_max);
    EXPECT_EQ(ndx, 1u);
}

TEST(ColumnAggregates, SumsCountsAndAveragesOfSmallColumns)
{
    size_t ndx;
    Filled<float> f({1, plain_nan<float>(), 3, 3});
    EXPECT_TRUE(std::isnan(f.col->sum()));
    Filled<float> g({null_float<float>(), 2});
    EXPECT_EQ(g.col->sum(), 2.0);
    EXPECT_EQ(g.col->average(0, npos, npos, &ndx), 2.0);
    EXPECT_EQ(ndx, 1u);
    Filled<float> h({1, null_float<float>(), 2, 4});
    EXPECT_EQ(h.col->sum(0, npos, 2, &ndx), 3.0); // the null does not count towards the limit
    EXPECT_EQ(ndx, 2u);
    Filled<int64_t> ints({1, 2});
    EXPECT_EQ(ints.col->average(), 1.5);
    EXPECT_EQ(ints.col->average(1, 1), 0.0);
    Filled<int64_t> empty({});
    EXPECT_EQ(empty.col->sum(0, npos, npos, &ndx), 0);
    EXPECT_EQ(ndx, 0u);
    Filled<double> empty_doubles({});
    EXPECT_EQ(empty_doubles.col->sum(), 0.0);
    EXPECT_DEATH(ints.col->sum(0, 3), "Assertion failed: end <= column_size");
}

TEST(SequentialGetter, WalksLeavesWithOneAccessor)
{
    std::vector<int64_t> rows;
    for (int64_t i = 0; i < 2500; ++i)
        rows.push_back(i * 3);
    Filled<int64_t> f(rows);
    SequentialGetter<IntegerColumn> getter(*f.col);
    EXPECT_EQ(getter.cache_next(1500), 500u);
    EXPECT_EQ(getter.m_leaf_start, 1000u);
    EXPECT_EQ(getter.m_leaf_end, 2000u);
    const ArrayInteger* leaf = getter.m_leaf_ptr;
    EXPECT_EQ(getter.get_next(2100), 6300);
    EXPECT_EQ(getter.m_leaf_ptr, leaf); // re-attached, not remade
    EXPECT_EQ(getter.m_leaf_start, 2000u);
    EXPECT_EQ(getter.get_next(0), 0);
    Filled<int64_t> small({4, 5});
    SequentialGetter<IntegerColumn> root(*small.col);
    EXPECT_EQ(root.get_next(1), 5);
    EXPECT_EQ(root.m_leaf_ptr, &small.col->get_tree().root_as_leaf()); // a leaf root is read in place
}

// A cursor finds its next leaf from the inner node above the last one, when
// that node holds it: from either side of the boundary between two such
// nodes, in either direction, in a compact tree and in one whose insert in
// the middle made its nodes general, it must land on the leaf holding the
// row.
TEST(SequentialGetter, ReadsAnyOrderAcrossInnerNodes)
{
    std::vector<int64_t> rows;
    for (int64_t i = 0; i < 1000 * 1000 + 2500; ++i)
        rows.push_back(i * 3);
    for (bool general : {false, true}) {
        SCOPED_TRACE(general ? "general" : "compact");
        Filled<int64_t> f(rows);
        std::vector<int64_t> model = rows;
        if (general) {
            f.col->insert(437210, -5);
            model.insert(model.begin() + 437210, -5);
        }
        // Three levels: the root's children are inner nodes.
        const auto& tree = f.col->get_tree();
        ASSERT_FALSE(tree.root_is_leaf());
        const char* first_child = tree.get_alloc().translate(ref_type(tree.root_as_node().get(1)));
        ASSERT_TRUE(Array::get_is_inner_bptree_node_from_header(first_child));
        SequentialGetter<IntegerColumn> getter(*f.col);
        for (size_t row : {5, 437210, 999999, 1000000, 1000001, 1001700, 3, 1000999, 999000, 1002499, 1000000})
            EXPECT_EQ(getter.get_next(row), model[row]) << row;
        // And every row in order.
        for (size_t row = 0; row < model.size(); ++row)
            ASSERT_EQ(getter.get_next(row), model[row]) << row;
    }
}
