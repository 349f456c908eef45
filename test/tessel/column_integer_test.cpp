// The integer columns of column.*: IntegerColumn and IntNullColumn.
#include <tessel/column.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <tessel/exceptions.hpp>

#include "support/bptree_check.hpp"
#include "support/index_check.hpp"
#include "support/column_model.hpp"
#include "support/random_seed.hpp"
#include "support/table_double.hpp"

using namespace tessel;
using tessel::test::check_bptree;
using tessel::test::TableDouble;

namespace {

using Opt = util::Optional<int64_t>;
constexpr int64_t int_max = std::numeric_limits<int64_t>::max();
constexpr int64_t int_min = std::numeric_limits<int64_t>::min();

// Reads the column through get one row at a time, so the result doesn't depend on how rows are
// spread over leaves. For IntNullColumn the element type is Opt, so null and 0 stay different when
// vectors are compared.
template <class Col>
std::vector<typename Col::value_type> values(const Col& col)
{
    std::vector<typename Col::value_type> out;
    for (size_t i = 0; i < col.size(); ++i)
        out.push_back(col.get(i));
    return out;
}

// The third argument tells the checker how many elements of a leaf are not rows. It is 1 for a
// nullable column, whose leaves keep their null marker in element 0.
template <class Col>
test::BpTreeShape shape(const Col& col)
{
    return check_bptree(col.get_ref(), col.get_alloc(), col.is_nullable() ? 1 : 0);
}

std::vector<int64_t> rows(const IntegerColumn& col)
{
    return values(col);
}

// A column of its own in a table double, with a result column beside it.
template <class Col>
struct Fixture {
    TableDouble table;
    // Points at the column accessor inside table, so it is good just as long as the Fixture lives.
    // Tests must not destroy it themselves.
    Col* col;
    explicit Fixture(size_t num_rows = 0)
    {
        table.add_int_column(std::is_same_v<Col, IntNullColumn>, num_rows);
        col = &table.template get_column<Col>(0);
    }
};

} // namespace

// Builds trees straight from create, without a table, and checks size, default value, leaf flags
// and tree shape. The sizes are chosen to cross the 1000-row leaf limit: 2345 rows need three
// leaves.
TEST(IntegerColumn, CreateBuildsRowsOfTheDefault)
{
    Allocator& alloc = Allocator::get_default();
    IntegerColumn zeros(alloc, IntegerColumn::create(alloc, Array::type_Normal, 2345));
    EXPECT_EQ(zeros.size(), 2345u);
    EXPECT_EQ(zeros.get(2344), 0);
    EXPECT_FALSE(Array::get_hasrefs_from_header(zeros.get_tree().get_leaf(2344).first.get_addr()));
    auto s = shape(zeros);
    EXPECT_EQ(s.error, "");
    EXPECT_TRUE(s.all_compact);
    // With 1001 rows, row 1000 is the first row of the second leaf, so the check below shows that
    // the flag reaches leaves after the first.
    IntegerColumn refs(alloc, IntegerColumn::create(alloc, Array::type_HasRefs, 1001));
    // Every leaf of a refs column has refs.
    auto [leaf, ndx] = refs.get_tree().get_leaf(1000);
    EXPECT_TRUE(Array::get_hasrefs_from_header(leaf.get_addr()));
    IntNullColumn nulls(alloc, IntNullColumn::create(alloc, Array::type_Normal, 1500));
    EXPECT_EQ(nulls.size(), 1500u);
    EXPECT_TRUE(nulls.is_null(0));
    EXPECT_TRUE(nulls.is_null(1499));
    EXPECT_EQ(shape(nulls).error, "");
    // An explicit default replaces the null that the two-leaf column above was filled with.
    IntNullColumn sevens(alloc, IntNullColumn::create(alloc, Array::type_Normal, 3, Opt(7)));
    EXPECT_EQ(values(sevens), (std::vector<Opt>{7, 7, 7}));
    // No table holds these trees, so the test frees their nodes itself.
    for (ColumnBase* c : std::initializer_list<ColumnBase*>{&zeros, &refs, &nulls, &sevens})
        c->destroy();
}

TEST(IntegerColumn, AddAppendsAndCollectsMatches)
{
    Fixture<IntegerColumn> f;
    IntegerColumn& col = *f.col;
    // Rows 3, 13, ..., 2493 hold 3 and each other row holds its own index. A search for 3
    // therefore has exactly 250 hits, the last at row 2493.
    for (int64_t i = 0; i < 2500; ++i)
        col.add(i % 10 == 3 ? 3 : i);
    EXPECT_EQ(col.size(), 2500u);
    EXPECT_TRUE(shape(col).all_compact);
    // Growing past one leaf gives the tree a new root. The ref stored in the table must follow it,
    // or the table would still refer to the old node.
    EXPECT_EQ(f.table.columns().get_as_ref(0).unchecked(), col.get_ref());
    col.add();
    EXPECT_EQ(col.back(), 0);

    // The column is the collector of collect-all leaf searches.
    TableDouble results;
    results.add_int_column();
    IntegerColumn& result = results.get_column<IntegerColumn>(0);
    // What lands in result is row numbers, not the matched values. The 3 expected first below is
    // the index of the first hit.
    col.find_all(result, 3);
    ASSERT_EQ(result.size(), 250u);
    EXPECT_EQ(result.get(0), 3);
    EXPECT_EQ(result.get(249), 2493);
    // More than 1000 hits make a multi-leaf result.
    col.clear();
    // Odd rows hold 1, so 2100 rows give 1050 hits, and hit number i is row 2 * i + 1.
    for (int64_t i = 0; i < 2100; ++i)
        col.add(i % 2);
    result.clear();
    col.find_all(result, 1);
    EXPECT_EQ(result.size(), 1050u);
    EXPECT_FALSE(result.get_tree().root_is_leaf());
    EXPECT_EQ(shape(result).error, "");
    for (size_t i = 0; i < result.size(); ++i)
        ASSERT_EQ(result.get(i), int64_t(2 * i + 1));
}

TEST(IntegerColumn, InsertRowsAppendsAtThePriorRowCount)
{
    Fixture<IntegerColumn> f(1000);
    IntegerColumn& col = *f.col;
    // Arguments are the row, the count, the row count before the call, and whether the new rows
    // are null. Here the row equals the prior count, so the rows go into a new leaf and the full
    // first leaf is not split.
    col.insert_rows(1000, 5, 1000, false);
    EXPECT_EQ(col.size(), 1005u);
    EXPECT_TRUE(shape(col).all_compact); // an append, not an insertion at 1000
    // Row 3 lies in a leaf that already has 1000 rows, so this insertion has to split it, and the
    // tree stops being compact.
    col.insert_rows(3, 2, 1005, false);
    EXPECT_FALSE(shape(col).all_compact);
    EXPECT_EQ(col.size(), 1007u);
    // A death test runs its statement in a child process. The column here keeps its 1007 rows
    // whatever the child does.
    EXPECT_DEATH(col.insert_rows(1008, 1, 1007, false), "Assertion failed: row_ndx <= prior_num_rows");
    EXPECT_DEATH(col.insert_rows(0, 1, 1007, true), "Assertion failed: !is_null");

    // Starts as two nulls. Two more nulls go in at row 1, then one row is appended with is_null
    // false, which gives 0 rather than null.
    Fixture<IntNullColumn> n(2);
    n.col->insert_rows(1, 2, 2, true);
    n.col->insert_rows(4, 1, 4, false);
    EXPECT_EQ(values(*n.col), (std::vector<Opt>{Opt(), Opt(), Opt(), Opt(), Opt(0)}));
}

TEST(IntegerColumn, RowRemovalChecksItsArguments)
{
    Fixture<IntegerColumn> f;
    IntegerColumn& col = *f.col;
    for (int64_t i = 0; i < 10; ++i)
        col.add(i);
    // This limit must hold before the next one means anything: with unsigned sizes 10 - 11 wraps
    // to a huge number, and row 0 would pass the second check.
    EXPECT_DEATH(col.erase_rows(0, 11, 10, false), "Assertion failed: num_rows_to_erase <= prior_num_rows");
    // Three rows can start at row 7 at the latest, since 10 - 3 = 7, so 8 is one too far.
    EXPECT_DEATH(col.erase_rows(8, 3, 10, false),
                 "Assertion failed: row_ndx <= prior_num_rows - num_rows_to_erase");
    EXPECT_DEATH(col.move_last_row_over(10, 10, false), "Assertion failed: row_ndx < prior_num_rows");
    EXPECT_DEATH(col.move_last_over(5, 4), "Assertion failed: row_ndx <= last_row_ndx");
    // The expected text is a regular expression, hence the escaped parentheses here and the
    // escaped bars further down.
    EXPECT_DEATH(col.swap_rows(10, 1), "Assertion failed: row_ndx_1 < size\\(\\)");
    EXPECT_DEATH(col.swap_rows(1, 10), "Assertion failed: row_ndx_2 < size\\(\\)");
    EXPECT_DEATH(col.find_first(1, 11), "Assertion failed: begin <= size\\(\\)");
    EXPECT_DEATH(col.find_first(1, 5, 4),
                 "Assertion failed: end == npos \\|\\| \\(begin <= end && end <= size\\(\\)\\)");

    col.erase_rows(2, 3, 10, false);
    EXPECT_EQ(rows(col), (std::vector<int64_t>{0, 1, 5, 6, 7, 8, 9}));
    col.erase_rows(5, 2, 7, false);
    EXPECT_EQ(rows(col), (std::vector<int64_t>{0, 1, 5, 6, 7}));
    // The last value, 7, overwrites row 1 and the column shrinks by one. Order is not kept, unlike
    // with erase_rows.
    col.move_last_row_over(1, 5, false);
    EXPECT_EQ(rows(col), (std::vector<int64_t>{0, 7, 5, 6}));
    col.move_last_row_over(3, 4, false); // the last row itself
    EXPECT_EQ(rows(col), (std::vector<int64_t>{0, 7, 5}));
    col.swap_rows(0, 2);
    EXPECT_EQ(rows(col), (std::vector<int64_t>{5, 7, 0}));
    col.clear(3, false);
    EXPECT_EQ(col.size(), 0u);
}

TEST(IntegerColumn, AdjustWrapsAndRefusesNull)
{
    Fixture<IntegerColumn> f;
    IntegerColumn& col = *f.col;
    col.add(int_max);
    col.add(int_min);
    col.add(10);
    // The sum wraps as two's complement: int_max + 1 gives int_min, and int_min - 1 gives int_max
    // on the next line.
    col.adjust(0, 1);
    col.adjust(1, -1);
    col.adjust(2, -15);
    EXPECT_EQ(rows(col), (std::vector<int64_t>{int_min, int_max, -5}));

    Fixture<IntNullColumn> n;
    IntNullColumn& nullable = *n.col;
    nullable.add(Opt(int_max));
    nullable.add(Opt());
    // The wrapped result, int_min, must still read as a value and not as null.
    nullable.adjust(0, 1);
    EXPECT_EQ(nullable.get(0), Opt(int_min));
    // Caught by hand rather than with EXPECT_THROW because the kind and the message are checked as
    // well.
    try {
        nullable.adjust(1, 1);
        ADD_FAILURE() << "adjusted a null";
    }
    catch (const LogicError& e) {
        EXPECT_EQ(e.kind(), LogicError::illegal_combination);
        EXPECT_STREQ(e.message(), "Illegal combination");
    }
    // The refused call must leave the null in place and the other row untouched.
    EXPECT_EQ(values(nullable), (std::vector<Opt>{Opt(int_min), Opt()}));

    // set_null on a column that cannot hold null changes nothing.
    EXPECT_THROW(col.set_null(2), LogicError);
    EXPECT_EQ(col.get(2), -5);
}

TEST(IntNullColumn, StoringTheMarkerValuePicksANewMarker)
{
    // Leaf roots and leaves below an inner root; values that collide with
    // the marker of each width, set, inserted and appended.
    for (size_t n : {size_t(6), size_t(2600)}) {
        for (int64_t v : {int64_t(127), int64_t(32767), int64_t(15), int64_t(1), int_max}) {
            SCOPED_TRACE(testing::Message() << n << " " << v);
            Fixture<IntNullColumn> f;
            IntNullColumn& col = *f.col;
            std::vector<Opt> model;
            for (size_t i = 0; i < n; ++i) {
                Opt x = i % 3 == 0 ? Opt() : Opt(int64_t(i % 5));
                col.add(x);
                model.push_back(x);
            }
            // Element 0 of a leaf is its marker. The leaf is looked up again on each call because
            // a write can change the marker or replace the leaf.
            auto marker_of = [&](size_t row) {
                auto [leaf, ndx] = col.get_tree().get_leaf(row);
                return Array::get(leaf.get_addr(), 0);
            };
            // With 2600 rows these are rows 1, 1301 and 2599, one in each of the three leaves.
            // With 6 rows they are 1, 4 and 5 of the single leaf.
            for (size_t row : {size_t(1), n / 2 + 1, n - 1}) {
                int64_t m = marker_of(row);
                // A null is stored as the leaf's marker, so this value would read back as null if
                // the marker stayed. The leaf must take another marker and rewrite its nulls to
                // match, which the full comparison with model checks.
                col.set(row, Opt(m));
                model[row] = Opt(m);
                EXPECT_NE(marker_of(row), m);
                ASSERT_EQ(values(col), model);
            }
            col.set(2, Opt(v));
            model[2] = Opt(v);
            // Takes the marker of the very leaf that the insertion goes into. At 2600 rows that
            // leaf is full, so the collision and a split come together.
            Opt current = Opt(marker_of(n / 2));
            col.insert(n / 2, current);
            model.insert(model.begin() + std::ptrdiff_t(n / 2), current);
            ASSERT_EQ(values(col), model);
            // The last leaf has room in both sizes, with 7 or 600 rows, so the appended value
            // lands in the leaf whose marker it equals.
            int64_t last_marker = marker_of(col.size() - 1);
            col.add(Opt(last_marker));
            model.push_back(Opt(last_marker));
            ASSERT_EQ(values(col), model);
            EXPECT_EQ(shape(col).error, "");
        }
    }
}

TEST(IntNullColumn, SetsBelowAnInnerRootKeepRowsAndNullsApart)
{
    // Values that fit a leaf's width (taken in place), that widen it, and
    // that are its marker, at the first, a middle and the last row of
    // leaves below an inner root, among nulls.
    const size_t n = 2600;
    for (int64_t v : {int64_t(3), int64_t(-8), int64_t(100), int64_t(-40000), int64_t(1) << 40, int_min, int_max}) {
        SCOPED_TRACE(v);
        Fixture<IntNullColumn> f;
        IntNullColumn& col = *f.col;
        std::vector<Opt> model;
        // Even rows start as null and odd rows hold 0 to 6, so each leaf begins with small values
        // and nulls mixed.
        for (size_t i = 0; i < n; ++i) {
            Opt x = i % 2 == 0 ? Opt() : Opt(int64_t(i % 7));
            col.add(x);
            model.push_back(x);
        }
        // Rows 999 and 1000 sit on either side of the first leaf boundary.
        for (size_t row : {size_t(0), size_t(999), size_t(1000), size_t(1501), n - 1}) {
            col.set(row, Opt(v));
            model[row] = Opt(v);
            // row ^ 1 is the other row of an even/odd pair, such as 998 for 999 or 1001 for 1000.
            // It is in the same leaf, and one of the two was null before, so each round overwrites
            // both a null and a value.
            col.set(row ^ 1, Opt(v / 2));
            model[row ^ 1] = Opt(v / 2);
        }
        ASSERT_EQ(values(col), model);
        EXPECT_EQ(shape(col).error, "");
    }
}

TEST(IntNullColumn, LeafRootHoldsTheMarkerBesideItsRows)
{
    Fixture<IntNullColumn> f(4);
    IntNullColumn& col = *f.col;
    // Four rows plus the marker make five elements.
    EXPECT_EQ(col.get_tree().get_root_array().size(), 5u);
    col.set(1, Opt(3));
    col.set_null(1);
    EXPECT_TRUE(col.is_null(1));
    col.clear(4, false);
    EXPECT_EQ(col.size(), 0u);
    // The marker outlives the rows, so an empty nullable leaf has one element, not zero.
    EXPECT_EQ(col.get_tree().get_root_array().size(), 1u);
    // clear of an inner root leaves an empty nullable leaf too.
    for (int64_t i = 0; i < 1200; ++i)
        col.add(Opt(i));
    // Row 1100 is in the second leaf, so the row must be translated to a position in that leaf and
    // then moved past the marker. Row 1099 is checked for an off-by-one.
    col.set_null(1100);
    EXPECT_TRUE(col.is_null(1100));
    EXPECT_FALSE(col.is_null(1099));
    col.clear();
    EXPECT_EQ(col.size(), 0u);
    EXPECT_EQ(col.get_tree().get_root_array().size(), 1u);
    // The root went from leaf to inner node and back to leaf, and the table's ref must have
    // followed.
    EXPECT_EQ(f.table.columns().get_as_ref(0).unchecked(), col.get_ref());
}

TEST(IntegerColumns, CompareValuesPutsNullFirst)
{
    Fixture<IntNullColumn> f;
    IntNullColumn& col = *f.col;
    for (Opt v : {Opt(), Opt(5), Opt(3), Opt(), Opt(5)})
        col.add(v);
    struct Case {
        size_t a, b;
        // The result is 1 when row a sorts before row b, the reverse of strcmp. Null against 5
        // gives 1, 3 against 5 gives 1, and two nulls give 0.
        int result;
    } cases[] = {{0, 1, 1}, {1, 0, -1}, {2, 1, 1}, {1, 2, -1}, {0, 3, 0}, {1, 4, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(col.compare_values(c.a, c.b), c.result) << c.a << " " << c.b;
    Fixture<IntegerColumn> g;
    for (int64_t v : {int_min, int64_t(0), int_max})
        g.col->add(v);
    // The extremes would overflow a comparison done by subtraction.
    EXPECT_EQ(g.col->compare_values(0, 2), 1);
    EXPECT_EQ(g.col->compare_values(2, 1), -1);
    EXPECT_EQ(g.col->compare_values(1, 1), 0);
}

TEST(IntegerColumns, IndexDataIsTheLittleEndianImage)
{
    Fixture<IntNullColumn> f;
    f.col->add(Opt(0x0102030405060708));
    f.col->add(Opt());
    StringIndex::StringConversionBuffer buffer;
    StringData d = f.col->get_index_data(0, buffer);
    ASSERT_EQ(d.size(), 8u);
    const char expected[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(std::memcmp(d.data(), expected, 8), 0);
    // Null gives null data rather than eight bytes, so it can't be mistaken for the image of an
    // integer.
    EXPECT_TRUE(f.col->get_index_data(1, buffer).is_null());
    Fixture<IntegerColumn> g;
    g.col->add(-1);
    // In two's complement -1 has all bits set, so all eight bytes are 0xff.
    d = g.col->get_index_data(0, buffer);
    ASSERT_EQ(d.size(), 8u);
    EXPECT_EQ(std::string(d.data(), 8), std::string(8, '\xff'));
}

TEST(IntegerColumns, SearchIndexFollowsEveryRowOperation)
{
    // A column with rows gets an index over all of them; every later row
    // operation keeps it exact, and whole-column searches go to it.
    Fixture<IntNullColumn> f;
    IntNullColumn& col = *f.col;
    for (int64_t i = 0; i < 1500; ++i)
        col.add(i % 3 == 0 ? Opt() : Opt(i % 7));
    StringIndex* index = &f.table.add_search_index(0);
    ASSERT_EQ(col.get_search_index(), index);
    EXPECT_EQ(test::check_index(*index, col).error, "");
    col.insert_rows(col.size(), 2, col.size(), true); // appended: no row moves
    // Rows from 3 on move up by two, so the index has to renumber them. The new rows 3 and 4 hold
    // 0.
    col.insert_rows(3, 2, col.size(), false);
    col.set(0, Opt(40));
    col.set_null(1);
    // Row 2 held 2 % 7 = 2, so it becomes 102, which the search below finds there.
    col.adjust(2, 100);
    col.swap_rows(4, 1501);
    col.move_last_row_over(5, col.size(), false);
    // The last row moved over itself is a plain removal, with no other row to renumber.
    col.move_last_row_over(col.size() - 1, col.size(), false);
    col.erase_rows(10, 3, col.size(), false);
    EXPECT_EQ(test::check_index(*index, col).error, "");
    EXPECT_EQ(col.find_first(Opt(40)), 0u);
    // Row 0 was a null until it was set to 40, and row 1 was set to null after that, so the first
    // null is now row 1.
    EXPECT_EQ(col.find_first(Opt()), 1u);
    EXPECT_EQ(col.find_first(Opt(102)), 2u);

    // A value stored behind the index's back shows which path answers.
    Opt before = col.get(7);
    // Writes to the tree directly, so the index never hears of -9. The search with default bounds
    // misses it, while the one with explicit bounds scans the leaves and finds row 7.
    col.get_tree().set(7, Opt(-9));
    EXPECT_EQ(col.find_first(Opt(-9)), npos);
    EXPECT_EQ(col.find_first(Opt(-9), 0, col.size()), 7u);
    // The old value must go back before the index is checked against the column again.
    col.get_tree().set(7, before);
    EXPECT_EQ(test::check_index(*index, col).error, "");

    // Clearing keeps the index, empty, and the column appends into it.
    col.clear(col.size(), false);
    EXPECT_TRUE(index->is_empty());
    col.add(Opt(3));
    EXPECT_EQ(col.find_first(Opt(3)), 0u);

    Fixture<IntegerColumn> g;
    // The index is added while the column is empty, so here it is filled by the appends alone.
    g.table.add_search_index(0);
    for (int64_t i = 0; i < 10; ++i)
        g.col->add(i);
    g.col->move_last_over(9, 9);
    EXPECT_EQ(g.col->find_first(9), npos);
    // Row 9 is gone, so row 8 is the last one. Afterwards value 8 is at row 0 and value 0 at row
    // 8.
    g.col->swap_rows(0, 8);
    EXPECT_EQ(g.col->find_first(8), 0u);
    EXPECT_EQ(g.col->find_first(0), 8u);
    EXPECT_EQ(test::check_index(*g.col->get_search_index(), *g.col).error, "");
}

namespace {

template <class Col>
void check_searches(const Col& col, const std::vector<typename Col::value_type>& model, std::mt19937_64& rng)
{
    using T = typename Col::value_type;
    TableDouble results;
    results.add_int_column();
    IntegerColumn& result = results.get_column<IntegerColumn>(0);
    for (int round = 0; round < 20; ++round) {
        size_t b = rng() % (model.size() + 1);
        // The range is half open and may be empty, and b may equal the size, which is a legal
        // start.
        size_t e = b + rng() % (model.size() + 1 - b);
        // The empty test comes first because rng() % 0 is undefined. One round in four draws 0 to
        // 7, which may not occur at all. The others take a value from model, though it may lie
        // outside the range.
        T v = model.empty() || round % 4 == 0 ? T(int64_t(rng() % 8)) : model[rng() % model.size()];
        if constexpr (std::is_same_v<T, Opt>) {
            if (round % 5 == 1)
                v = Opt();
        }
        size_t first = npos;
        std::vector<int64_t> all;
        for (size_t i = b; i < e; ++i) {
            if (model[i] == v) {
                if (first == npos)
                    first = i;
                all.push_back(int64_t(i));
            }
        }
        // Every third round searches the whole column with an end of npos. The expected row is
        // then found again over all of model, and find_all is skipped.
        bool whole = round % 3 == 0;
        if (whole) {
            auto it = std::find(model.begin(), model.end(), v);
            first = it == model.end() ? npos : size_t(it - model.begin());
        }
        ASSERT_EQ(col.find_first(v, whole ? 0 : b, whole ? npos : e), first) << b << " " << e;
        if (whole)
            continue;
        result.clear();
        col.find_all(result, v, b, e);
        ASSERT_EQ(rows(result), all) << b << " " << e;
    }
}

// Random row operations on a column against a vector, through the
// table's interface, checking the raw nodes after every step. Starts from
// a tree built at a fixed height, so deep trees with single-child chains
// are exercised without millions of rows.
template <class Col>
void run_column_against_model(uint64_t seed, int steps)
{
    using T = typename Col::value_type;
    constexpr bool nullable = std::is_same_v<T, Opt>;
    std::mt19937_64 rng(seed);
    TableDouble table;
    Allocator& alloc = table.get_alloc();
    size_t initial = 1 + rng() % 3000;
    size_t height = 1 + rng() % 4;
    // The handler supplies the leaves that build puts together, each row holding 7.
    typename Col::CreateHandler handler(T(int64_t(7)), alloc, Array::type_Normal);
    // build counts this down by the rows it places. A tree of height 1 is one leaf, so from 2345
    // wanted rows 1000 are made and 1345 remain.
    size_t rest = initial;
    ref_type root = ColumnBase::build(rest, height, alloc, handler);
    // The height is kept even when few rows were asked for, and that is what yields chains of
    // single children.
    ASSERT_EQ(check_bptree(root, alloc, nullable ? 1 : 0).depth, height);
    size_t made = initial - rest;
    table.add_column(col_type_Int, nullable ? col_attr_Nullable : col_attr_None, root);
    Col& col = table.get_column<Col>(0);
    std::vector<T> model(made, T(int64_t(7)));

    auto value = [&]() -> T {
        if constexpr (nullable) {
            if (rng() % 6 == 0)
                return Opt();
        }
        // Mixes small values, full 64-bit values and small negatives, so that leaves have to
        // change width as the test runs.
        switch (rng() % 3) {
            case 0: return T(int64_t(rng() % 10));
            case 1: return T(int64_t(rng()));
            default: return T(-int64_t(rng() % 300));
        }
    };
    for (int step = 0; step < steps; ++step) {
        size_t n = model.size();
        unsigned op = unsigned(rng() % 100);
        // An empty column always takes this branch, because later branches compute rng() % n.
        if (op < 25 || n == 0) {
            size_t count = 1 + rng() % 300;
            for (size_t k = 0; k < count; ++k) {
                T v = value();
                col.add(v);
                model.push_back(v);
            }
        }
        else if (op < 40) {
            size_t pos = rng() % (n + 1);
            size_t count = 1 + rng() % 40;
            bool nulls = nullable && rng() % 2;
            col.insert_rows(pos, count, n, nulls);
            model.insert(model.begin() + std::ptrdiff_t(pos), count, nulls ? T() : T(int64_t(0)));
        }
        else if (op < 48) {
            size_t pos = rng() % (n + 1);
            size_t count = 1 + rng() % 3;
            T v = value();
            col.insert(pos, v, count);
            model.insert(model.begin() + std::ptrdiff_t(pos), count, v);
        }
        else if (op < 60) {
            for (int k = 0; k < 20; ++k) {
                size_t pos = rng() % n;
                T v = value();
                col.set(pos, v);
                model[pos] = v;
            }
        }
        else if (op < 64) {
            size_t pos = rng() % n;
            // For a plain column T() is 0, which can be adjusted, so control falls through to the
            // normal path. For a nullable one it is null: the call must throw, and the step ends
            // without the checks below.
            if (model[pos] == T()) {
                if constexpr (nullable) {
                    EXPECT_THROW(col.adjust(pos, 3), LogicError);
                    continue;
                }
            }
            int64_t diff = int64_t(rng());
            col.adjust(pos, diff);
            // Added as unsigned because signed overflow is undefined, while this wraps just as
            // adjust does. Wrapping in Opt lets the same dereference serve both value types.
            model[pos] = T(int64_t(uint64_t(*Opt(model[pos])) + uint64_t(diff)));
        }
        else if (op < 68 && nullable) {
            size_t pos = rng() % n;
            col.set_null(pos);
            model[pos] = T();
        }
        else if (op < 78) {
            test::erase_random_rows(col, model, rng, 200);
        }
        else if (op < 90) {
            test::move_last_rows_over(col, model, rng, 10);
        }
        else if (op < 98) {
            test::swap_random_rows(col, model, rng);
        }
        else {
            col.clear(n, false);
            model.clear();
        }

        // The nodes are checked before any row is read, so a damaged tree is reported as such and
        // not as a wrong value.
        auto s = shape(col);
        ASSERT_EQ(s.error, "") << "step " << step;
        ASSERT_EQ(s.size, model.size()) << "step " << step;
        ASSERT_EQ(col.size(), model.size()) << "step " << step;
        ASSERT_EQ(table.columns().get_as_ref(0).unchecked(), col.get_ref()) << "step " << step;
        ASSERT_EQ(table.size(), model.size());
        for (size_t i = 0; i < model.size(); ++i)
            ASSERT_EQ(col.get(i), model[i]) << "step " << step << " row " << i;
        if (step % 10 == 0)
            check_searches(col, model, rng);
    }
}

} // namespace

TEST(IntegerColumns, RandomRowOperationsMatchAVector)
{
    uint64_t seed = test::random_seed();
    // Each run gets its own seed: seed + 0 and seed + 1 for k = 0, up to seed + 6 and seed + 7 for
    // k = 3.
    for (uint64_t k = 0; k < 4; ++k) {
        run_column_against_model<IntegerColumn>(seed + 2 * k, 250);
        run_column_against_model<IntNullColumn>(seed + 2 * k + 1, 250);
    }
}
