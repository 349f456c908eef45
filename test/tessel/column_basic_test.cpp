// The float and double columns of column_basic.*.
#include <tessel/column_basic.hpp>

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <tessel/exceptions.hpp>

#include "support/bptree_check.hpp"
#include "support/image_alloc.hpp"
#include "support/column_model.hpp"
#include "support/random_seed.hpp"
#include "support/table_double.hpp"

using namespace tessel;
using tessel::test::check_bptree;
using tessel::test::TableDouble;
using tessel::test::write_slice_of;

namespace {

// An unsigned view of T's bytes. The tests compare these and not the floats, since a NaN never
// equals itself and -0.0 == 0.0.
template <class T>
using Bits = typename FloatNull<T>::bits_type;

template <class T>
T from_bits(Bits<T> b)
{
    return float_from_bits<T>(b);
}

// An ordinary quiet NaN (not null), and one with the sign bit set.
template <class T>
T plain_nan()
{
    // Both arms compile for both types, so the explicit Bits<T> cast is needed: for float the
    // 64-bit constant is cut down, but that arm is not the one chosen.
    return from_bits<T>(sizeof(T) == 4 ? Bits<T>(0x7FC00000) : Bits<T>(0x7FF8000000000000));
}
template <class T>
T negative_nan()
{
    return from_bits<T>(sizeof(T) == 4 ? Bits<T>(0xFFC00000) : Bits<T>(0xFFF8000000000000));
}

// Reads every row through get and keeps the bits, so that two columns, or a column and a model,
// can be compared exactly even where they hold NaNs or zeros of either sign.
template <class Col>
std::vector<Bits<typename Col::value_type>> bits_of(const Col& col)
{
    std::vector<Bits<typename Col::value_type>> out;
    for (size_t i = 0; i < col.size(); ++i)
        out.push_back(float_bits(col.get(i)));
    return out;
}

// A column of its own in a table double.
template <class T>
struct Fixture {
    TableDouble table;
    // Points at the accessor that the table hands out, so it is only usable while the table lives.
    Column<T>* col;
    // The nullable flag sets the column attribute and also the value of the first rows: null when
    // true, +0.0 when false.
    explicit Fixture(size_t num_rows = 0, bool nullable = true)
    {
        table.add_column(sizeof(T) == 4 ? col_type_Float : col_type_Double, nullable ? col_attr_Nullable : 0,
                         Column<T>::create(table.get_alloc(), num_rows, nullable));
        col = &table.template get_column<Column<T>>(0);
    }
};

template <class T>
class BasicColumnTest : public testing::Test {
};
using FloatTypes = testing::Types<float, double>;
TYPED_TEST_SUITE(BasicColumnTest, FloatTypes);

} // namespace

TYPED_TEST(BasicColumnTest, CreateAndInsertRowsGiveNullOrZero)
{
    using T = TypeParam;
    Fixture<T> nulls(2500, true);
    // A leaf takes at most 1000 rows, so 2500 rows make two full leaves and one of 500.
    EXPECT_EQ(test::leaf_sizes(nulls.col->get_ref(), nulls.table.get_alloc()),
              (std::vector<size_t>{1000, 1000, 500}));
    EXPECT_EQ(nulls.table.size(), 2500u);
    // The first row, the rows on both sides of the first leaf boundary, and the last row.
    for (size_t row : {size_t(0), size_t(999), size_t(1000), size_t(2499)})
        EXPECT_TRUE(nulls.col->is_null(row)) << row;
    Fixture<T> zeros(3, false);
    EXPECT_EQ(bits_of(*zeros.col), std::vector<Bits<T>>(3, 0)); // +0.0, not -0.0
    EXPECT_TRUE(zeros.col->is_nullable()); // the column always can; the table decides

    // The arguments are the row, the count, the size before the call and whether to insert nulls.
    // Three zeros with two nulls put in at row 1 give {0, null, null, 0, 0}; the next call has row
    // 5 equal to the prior size 5, which appends.
    zeros.col->insert_rows(1, 2, 3, true);
    zeros.col->insert_rows(5, 1, 5, false);
    const Bits<T> null = FloatNull<T>::bits;
    EXPECT_EQ(bits_of(*zeros.col), (std::vector<Bits<T>>{0, null, null, 0, 0, 0}));
    // The column now has 6 rows: row 6 would still append, row 7 is past the end.
    EXPECT_DEATH(zeros.col->insert_rows(7, 1, 6, false), "Assertion failed: row_ndx <= prior_num_rows");
}

// Null is one particular NaN bit pattern, so is_null has to look at the bits. A test for NaN in
// general would turn the first two rows here into nulls.
TYPED_TEST(BasicColumnTest, OnlyTheExactNullPatternIsNull)
{
    using T = TypeParam;
    Fixture<T> f;
    Column<T>& col = *f.col;
    for (T v : {plain_nan<T>(), negative_nan<T>(), null_float<T>(), T(1)})
        col.add(v);
    EXPECT_FALSE(col.is_null(0));
    EXPECT_FALSE(col.is_null(1));
    EXPECT_TRUE(col.is_null(2));
    EXPECT_FALSE(col.is_null(3));
    col.set_null(3);
    EXPECT_TRUE(col.is_null(3));
    EXPECT_EQ(float_bits(col.get(3)), FloatNull<T>::bits);
}

TYPED_TEST(BasicColumnTest, StringsAndIndexesAreRefused)
{
    using T = TypeParam;
    Fixture<T> f(2);
    Column<T>& col = *f.col;
    try {
        col.set_string(0, "1.5");
        // Reached only if set_string returns, which would otherwise pass unnoticed because the
        // catch block would simply not run.
        ADD_FAILURE() << "stored a string";
    }
    catch (const LogicError& e) {
        EXPECT_EQ(e.kind(), LogicError::data_type_mismatch);
    }
    EXPECT_FALSE(col.supports_search_index());
    EXPECT_EQ(col.create_search_index(), nullptr);
    EXPECT_FALSE(col.has_search_index());
    StringIndex::StringConversionBuffer buffer;
    // The death test runs its statement in a child process, so the column here is still usable
    // afterwards.
    EXPECT_DEATH(col.get_index_data(0, buffer), "Assertion failed: false");

    // A stored table whose attributes give such a column an index is
    // refused, and the column stays as it was.
    ref_type index = StringIndex::create_root(f.table.get_alloc());
    try {
        col.set_search_index_ref(index, &f.table.columns(), 1);
        ADD_FAILURE() << "took an index";
    }
    catch (const LogicError& e) {
        EXPECT_EQ(e.kind(), LogicError::illegal_combination);
    }
    EXPECT_FALSE(col.has_search_index());
    EXPECT_EQ(col.size(), 2u);
    // The refused column did not take the index over, so the test still owns it and has to free
    // it.
    Array::destroy_deep(index, f.table.get_alloc());
}

// compare_values gives 1 when the first row orders before the second, -1 when it orders after, and
// 0 when they tie. The cases below fix the row order 3, then 0 and 8, then 4, 5, then 6 and 7,
// then 1, 2: NaNs and null by their bits, then numbers by value, with the two zeros equal.
TYPED_TEST(BasicColumnTest, CompareValuesPutsNullsAndNaNsFirst)
{
    using T = TypeParam;
    Fixture<T> f;
    Column<T>& col = *f.col;
    const T inf = std::numeric_limits<T>::infinity();
    //             0                 1     2     3              4                 5       6     7     8
    for (T v : {null_float<T>(), T(1), T(2), plain_nan<T>(), negative_nan<T>(), -inf, T(0.0), T(-0.0), null_float<T>()})
        col.add(v);
    struct Case {
        size_t a, b;
        int result;
    } cases[] = {
        {0, 1, 1}, {1, 0, -1}, {0, 8, 0}, // null before a number, equal to null
        {1, 2, 1}, {2, 1, -1}, {5, 1, 1}, {6, 7, 0},
        {3, 0, 1}, {0, 3, -1}, // NaNs by their bits: 0x7FC00000 before the null pattern
        {0, 4, 1}, {4, 3, -1}, // a negative NaN after the positive ones
        {3, 3, 0}, {3, 5, 1}, {5, 4, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(col.compare_values(c.a, c.b), c.result) << c.a << " " << c.b;
}

// Since -0.0 == 0.0, a write that skipped values equal to the stored one would lose the sign. Each
// write path is therefore checked by its bits.
TYPED_TEST(BasicColumnTest, ZerosOfEitherSignAreStoredThroughEveryWrite)
{
    using T = TypeParam;
    const Bits<T> pos = float_bits(T(0.0)), neg = float_bits(T(-0.0));
    // A leaf root and a column whose rows sit in different leaves.
    for (size_t n : {size_t(4), size_t(2100)}) {
        SCOPED_TRACE(n);
        Fixture<T> f(n, false);
        Column<T>& col = *f.col;
        // With 2100 rows, row 1 is in the first leaf while rows 2098 and 2099 are in the third, so
        // the swap crosses leaves.
        size_t a = 1, b = n - 2, last = n - 1;
        col.set(a, T(-0.0));
        EXPECT_EQ(float_bits(col.get(a)), neg);
        col.set(a, T(0.0));
        EXPECT_EQ(float_bits(col.get(a)), pos);
        col.set(b, T(-0.0));
        col.swap_rows(a, b);
        EXPECT_EQ(float_bits(col.get(a)), neg);
        EXPECT_EQ(float_bits(col.get(b)), pos);
        col.set(last, T(-0.0));
        // Row b holds +0.0 after the swap and the last row -0.0, so the sign shows that the value
        // was really moved.
        col.move_last_row_over(b, n, false);
        EXPECT_EQ(float_bits(col.get(b)), neg);
        EXPECT_EQ(col.size(), n - 1);
    }
}

// Null is searched for by its bit pattern and every other value with ==. So null can be found
// although it is a NaN, an ordinary NaN matches nothing, and the zeros match each other.
TYPED_TEST(BasicColumnTest, FindFirstFindsNullsAndKeepsNumericEquality)
{
    using T = TypeParam;
    Fixture<T> f(2600, false);
    Column<T>& col = *f.col;
    col.set(10, plain_nan<T>());
    col.set(1500, null_float<T>());
    col.set(2400, null_float<T>());
    col.set(2000, T(-0.0));
    col.set(5, T(7));
    EXPECT_EQ(col.find_first(null_float<T>()), 1500u);
    EXPECT_EQ(col.find_first(null_float<T>(), 1501), 2400u);
    // The end is exclusive, so the null in row 1500 is just outside this range.
    EXPECT_EQ(col.find_first(null_float<T>(), 0, 1500), npos);
    // Row 10 holds exactly this pattern, yet no row matches, because the NaN is compared as a
    // number.
    EXPECT_EQ(col.find_first(plain_nan<T>()), npos);
    // Row 0 holds +0.0 and comes before the -0.0 in row 2000.
    EXPECT_EQ(col.find_first(T(-0.0)), 0u);
    EXPECT_EQ(col.find_first(T(0.0), 1999, 2001), 1999u);
    EXPECT_EQ(col.find_first(T(7), 6), npos);
    EXPECT_EQ(col.find_first(T(7), 5, 6), 5u);

    TableDouble results;
    results.add_int_column();
    IntegerColumn& result = results.get_column<IntegerColumn>(0);
    col.find_all(result, null_float<T>(), 1000);
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result.get(0), 1500);
    EXPECT_EQ(result.get(1), 2400);
    // A begin equal to the size, 2600, would pass this check; 2601 does not.
    EXPECT_DEATH(col.find_first(T(1), 2601), "Assertion failed: begin <= size\\(\\)");
}

// Inserting into the middle of a full leaf splits it at the insertion point, and the new value
// ends the left half: 500 + 1 and 500. Appending to a full leaf moves nothing and starts a new
// leaf of one row.
TYPED_TEST(BasicColumnTest, LeafSplitsAndClearFollowTheLeafRules)
{
    using T = TypeParam;
    Fixture<T> f(1000, false);
    Column<T>& col = *f.col;
    col.insert(500, T(5));
    EXPECT_EQ(test::leaf_sizes(col.get_ref(), f.table.get_alloc()), (std::vector<size_t>{501, 500}));
    EXPECT_EQ(col.get(500), T(5));
    // The split replaced the leaf root by an inner node, so the parent's slot must hold the new
    // ref, or the table would still lead to the old root.
    EXPECT_EQ(f.table.columns().get_as_ref(0).unchecked(), col.get_ref());

    Fixture<T> g(1000, false);
    g.col->add(T(6));
    EXPECT_EQ(test::leaf_sizes(g.col->get_ref(), g.table.get_alloc()), (std::vector<size_t>{1000, 1}));

    // Clearing a leaf root keeps its node; an inner root gives way to an
    // empty leaf.
    Fixture<T> h(10, false);
    ref_type leaf = h.col->get_ref();
    h.col->clear(10, false);
    EXPECT_EQ(h.col->get_ref(), leaf);
    EXPECT_EQ(h.col->size(), 0u);
    col.clear(col.size(), false);
    EXPECT_TRUE(col.get_tree().root_is_leaf());
    EXPECT_EQ(col.size(), 0u);
    EXPECT_EQ(f.table.columns().get_as_ref(0).unchecked(), col.get_ref());
    // This header byte differs between float and double leaves, so the new empty leaf must be made
    // for the column's own type.
    EXPECT_EQ(uint8_t(col.get_tree().get_root_array().get_header()[4]), sizeof(T) == 4 ? 0x0B : 0x0C);
}

TYPED_TEST(BasicColumnTest, RefreshFollowsANewRoot)
{
    using T = TypeParam;
    Fixture<T> f(5, false);
    Column<T>& col = *f.col;
    Allocator& alloc = f.table.get_alloc();
    // Another transaction's version of the column: an inner root.
    ref_type other = Column<T>::create(alloc, 1500, true);
    ref_type old = col.get_ref();
    // Writing the slot directly goes round the accessor, which keeps its old root until the
    // refresh.
    f.table.columns().set(0, int64_t(other));
    f.table.refresh_accessor_tree();
    EXPECT_EQ(col.size(), 1500u);
    EXPECT_FALSE(col.get_tree().root_is_leaf());
    EXPECT_TRUE(col.is_null(1499));
    // Overwriting the slot did not free the old tree, so the test does, once the accessor has left
    // it.
    Array::destroy_deep(old, alloc);
}

namespace {

// Random row operations on a column against a vector of bit patterns,
// through the table's interface, with the tree checked after every step.
template <class T>
void run_column_against_model(uint64_t seed, int steps)
{
    std::mt19937_64 rng(seed);
    size_t initial = rng() % 2500;
    Fixture<T> f(initial, rng() % 2 == 0);
    Column<T>& col = *f.col;
    // The model starts from what the column reads, so the initial fill is not checked here.
    std::vector<Bits<T>> model = bits_of(col);
    const T special[] = {null_float<T>(), plain_nan<T>(), negative_nan<T>(), T(0.0), T(-0.0),
                         std::numeric_limits<T>::infinity(), -std::numeric_limits<T>::infinity()};
    auto value = [&]() -> T {
        if (rng() % 4 == 0)
            return special[rng() % std::size(special)];
        // Multiples of 1/8 from -125 to 124.875, which float and double both hold exactly. The
        // small set of 2000 values makes duplicates likely.
        return T(int(rng() % 2000) - 1000) / T(8);
    };
    for (int step = 0; step < steps; ++step) {
        size_t n = model.size();
        unsigned op = unsigned(rng() % 100);
        // An empty column always gets rows here, because most branches below take rng() % n and
        // would divide by zero.
        if (op < 25 || n == 0) {
            for (size_t k = 1 + rng() % 300; k > 0; --k) {
                T v = value();
                col.add(v);
                model.push_back(float_bits(v));
            }
        }
        else if (op < 40) {
            // The position may be n itself, which appends.
            size_t pos = rng() % (n + 1);
            size_t count = 1 + rng() % 40;
            bool nulls = rng() % 2;
            col.insert_rows(pos, count, n, nulls);
            model.insert(model.begin() + std::ptrdiff_t(pos), count, nulls ? FloatNull<T>::bits : Bits<T>(0));
        }
        else if (op < 60) {
            for (int k = 0; k < 20; ++k) {
                size_t pos = rng() % n;
                T v = value();
                col.set(pos, v);
                model[pos] = float_bits(v);
            }
        }
        else if (op < 64) {
            size_t pos = rng() % n;
            col.set_null(pos);
            model[pos] = FloatNull<T>::bits;
        }
        else if (op < 76) {
            test::erase_random_rows(col, model, rng, 200);
        }
        else if (op < 88) {
            test::move_last_rows_over(col, model, rng, 10);
        }
        else if (op < 97) {
            test::swap_random_rows(col, model, rng);
        }
        else {
            col.clear(n, false);
            model.clear();
        }

        auto shape = check_bptree(col.get_ref(), f.table.get_alloc());
        ASSERT_EQ(shape.error, "") << "step " << step;
        ASSERT_EQ(shape.size, model.size()) << "step " << step;
        // Splits, merges and clear may replace the root at any step, and the parent has to follow
        // each time.
        ASSERT_EQ(f.table.columns().get_as_ref(0).unchecked(), col.get_ref()) << "step " << step;
        ASSERT_EQ(bits_of(col), model) << "step " << step;
        if (step % 10 != 0 || model.empty())
            continue;
        // Searches, and a written slice read back bit for bit.
        size_t b = rng() % model.size();
        // The range [b, e) lies within the rows and may be empty: with 10 rows and b = 4, e is 4
        // to 10.
        size_t e = b + rng() % (model.size() - b + 1);
        // Taken from the middle of the range, so that a search usually has a hit: b = 4 and e = 8
        // give row 6. An ordinary NaN as needle still expects npos.
        T needle = from_bits<T>(model[b + (e - b) / 2 < model.size() ? b + (e - b) / 2 : 0]);
        size_t expected = npos;
        for (size_t i = b; i < e && expected == npos; ++i) {
            T v = from_bits<T>(model[i]);
            // The same rule as find_first: null by its bits, everything else with ==.
            bool hit = is_null_float(needle) ? model[i] == FloatNull<T>::bits : v == needle;
            if (hit)
                expected = i;
        }
        ASSERT_EQ(col.find_first(needle, b, e), expected) << "step " << step;
        // The slice is written out as bytes and opened through an allocator over them, so the copy
        // is read without the original column's memory.
        auto [bytes, ref] = write_slice_of(col, b, e - b);
        test::ImageAlloc image(bytes);
        Column<T> written(image, ref);
        ASSERT_EQ(bits_of(written), std::vector<Bits<T>>(model.begin() + std::ptrdiff_t(b),
                                                         model.begin() + std::ptrdiff_t(e)))
            << "step " << step;
        ASSERT_EQ(check_bptree(ref, image).error, "");
    }
}

} // namespace

TYPED_TEST(BasicColumnTest, RandomRowOperationsMatchAVectorOfBits)
{
    // The four runs use consecutive seeds, and each run draws all its choices from its own seed,
    // so a failing run can be repeated from that number.
    uint64_t seed = test::random_seed();
    for (uint64_t k = 0; k < 4; ++k)
        run_column_against_model<TypeParam>(seed + k, 300);
}
