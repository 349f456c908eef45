// The string column of column_string.*.
#include <tessel/column_string.hpp>

#include <algorithm>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tessel/alloc_slab.hpp>
#include <tessel/array_string.hpp>
#include <tessel/array_string_long.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/unicode.hpp>

#include "support/bptree_check.hpp"
#include "support/frozen_alloc.hpp"
#include "support/image_alloc.hpp"
#include "support/index_check.hpp"
#include "support/random_seed.hpp"
#include "support/table_double.hpp"

using namespace tessel;
using tessel::test::TableDouble;
using Kind = StringColumn::LeafType;

namespace {

// The tests pick a leaf's kind by the longest value it has taken: up to 15 bytes stays short, 16
// bytes makes it medium and 64 bytes makes it big. Lengths such as 20 and 70 below are chosen to
// land in a given kind.
constexpr Kind kShort = StringColumn::leaf_kind_Short;
constexpr Kind kMedium = StringColumn::leaf_kind_Medium;
constexpr Kind kBig = StringColumn::leaf_kind_Big;

// A column of its own in a table double.
struct Fixture {
    TableDouble table;
    // Points at the column that the table double holds, so it is good only as long as this
    // fixture's table.
    StringColumn* col;
    explicit Fixture(bool nullable = false, size_t num_rows = 0, bool indexed = false)
    {
        table.add_string_column(nullable, num_rows, indexed);
        col = &table.get_column<StringColumn>(0);
    }
};

// The kinds of a column's leaves, left to right.
std::vector<Kind> leaf_kinds(const StringColumn& col)
{
    // Visits one row per leaf: get_leaf() yields the leaf that holds the row and the row's place
    // in it, and the step at the end of the loop jumps to the first row of the next leaf.
    std::vector<Kind> out;
    for (size_t row = 0; row < col.size();) {
        size_t ndx_in_leaf;
        Kind kind;
        std::unique_ptr<Array> leaf = col.get_leaf(row, ndx_in_leaf, kind);
        out.push_back(kind);
        // A medium leaf is asked for its count as an ArrayStringLong, the other two kinds through
        // the plain Array.
        size_t n = kind == kMedium ? static_cast<ArrayStringLong&>(*leaf).size() : leaf->size();
        // Adding the rows left in the leaf keeps the walk right wherever it enters. With 1000 rows
        // and place 0 it adds 1000.
        row += n - ndx_in_leaf;
    }
    // An empty column never enters the loop, yet its root is still a leaf with a kind, so that is
    // read from the root's header.
    if (out.empty())
        out.push_back(StringColumn::leaf_kind(col.get_root_array()->get_header()));
    return out;
}

// A model value: a string or null.
struct Value {
    // A default value is null; s is then left empty and plays no part in comparisons.
    bool null = true;
    std::string s;
    Value() = default;
    Value(const char* c)
        : null(false)
        , s(c)
    {
    }
    Value(std::string v)
        : null(false)
        , s(std::move(v))
    {
    }
    StringData data() const
    {
        return null ? StringData() : StringData(s);
    }
    // Two nulls are equal whatever s holds, while null and the empty string differ. Model checks
    // rely on this to catch a column that turns one into the other.
    friend bool operator==(const Value& a, const Value& b)
    {
        return a.null == b.null && (a.null || a.s == b.s);
    }
};

// Copies the column into the form the models use. The null test comes before the conversion to
// std::string, which could not tell null from an empty string.
std::vector<Value> values(const StringColumn& col)
{
    std::vector<Value> out;
    for (size_t i = 0; i < col.size(); ++i) {
        StringData v = col.get(i);
        out.push_back(v.is_null() ? Value() : Value(std::string(v)));
    }
    return out;
}

// Gives the ref of the leaf that holds the row. Comparing it before and after a change tells
// whether the leaf was replaced.
ref_type leaf_ref(const StringColumn& col, size_t row)
{
    size_t ndx_in_leaf;
    Kind kind;
    return col.get_leaf(row, ndx_in_leaf, kind)->get_ref();
}

// find_all() writes its hits to an integer column, so a throwaway table supplies one and the row
// numbers are copied out. With the default range the call counts as a whole-column search, which
// an indexed column answers from its index; an explicit end makes it a scan.
std::vector<int64_t> found(const StringColumn& col, StringData value, size_t begin = 0, size_t end = npos)
{
    TableDouble t;
    t.add_int_column();
    IntegerColumn& result = t.get_column<IntegerColumn>(0);
    col.find_all(result, value, begin, end);
    std::vector<int64_t> out;
    for (size_t i = 0; i < result.size(); ++i)
        out.push_back(result.get(i));
    return out;
}

} // namespace

TEST(StringColumn, CreateGivesNullsOrEmptyStrings)
{
    Allocator& alloc = Allocator::get_default();
    ref_type ref = StringColumn::create(alloc, 1500);
    // Both accessors sit on the same ref. Whether a cell reads as null or as an empty string
    // depends on the flag given to the accessor, not on what create() wrote.
    StringColumn nullable(alloc, ref, true);
    StringColumn plain(alloc, ref, false);
    EXPECT_EQ(nullable.size(), 1500u);
    EXPECT_TRUE(nullable.get(1499).is_null());
    EXPECT_TRUE(nullable.is_null(0));
    EXPECT_EQ(plain.get(0), StringData(""));
    EXPECT_FALSE(plain.is_null(0));
    EXPECT_EQ(test::check_bptree(ref, alloc).error, "");
    // The row counts in these tests go with leaves of 1000 rows: 1500 rows take two leaves, 2500
    // take three.
    EXPECT_EQ(leaf_kinds(plain), (std::vector<Kind>{kShort, kShort}));
    EXPECT_EQ(ColumnBase::column_size_from_ref(col_type_String, ref, alloc, true), 1500u);
    // Only one accessor destroys the tree. The other shares the ref, so a second destroy would
    // free the same memory again.
    plain.destroy();
}

TEST(StringColumn, LeavesOnlyGrowToKindsForLongerValues)
{
    Fixture f;
    StringColumn& col = *f.col;
    col.add("short");
    // 15 bytes is the longest value a short leaf takes; one byte more, below, converts the leaf.
    col.add(std::string(15, 'x'));
    EXPECT_EQ(leaf_kinds(col), (std::vector<Kind>{kShort}));
    col.add(std::string(16, 'm'));
    EXPECT_EQ(leaf_kinds(col), (std::vector<Kind>{kMedium}));
    EXPECT_EQ(f.table.columns().get_as_ref(0).unchecked(), col.get_ref()); // the table names the new leaf
    // Takes the medium leaf straight to big, although the other values in it are short.
    col.set(0, std::string(64, 'b'));
    EXPECT_EQ(leaf_kinds(col), (std::vector<Kind>{kBig}));
    // Shorter values, erasure and clearing keep the kind.
    col.set(0, "s");
    // The flag says that the erased row is the last one: row 2 of three.
    col.do_erase(2, true);
    EXPECT_EQ(leaf_kinds(col), (std::vector<Kind>{kBig}));
    col.clear();
    EXPECT_EQ(leaf_kinds(col), (std::vector<Kind>{kBig}));
    EXPECT_EQ(col.size(), 0u);

    // In a tree, only the leaf that takes the value changes kind.
    Fixture g;
    for (int i = 0; i < 2500; ++i)
        g.col->add(std::to_string(i));
    EXPECT_EQ(leaf_kinds(*g.col), (std::vector<Kind>{kShort, kShort, kShort}));
    // Row 1500 is in the second leaf and row 2100 in the third, so each conversion touches one
    // leaf. The 15 bytes set at row 10 still fit the short first leaf.
    g.col->set(1500, std::string(20, 'm'));
    g.col->do_insert(2100, std::string(100, 'b'));
    g.col->set(10, std::string(15, 's'));
    EXPECT_EQ(leaf_kinds(*g.col), (std::vector<Kind>{kShort, kMedium, kBig}));
    EXPECT_EQ(g.col->get(1500), StringData(std::string(20, 'm')));
    EXPECT_EQ(g.col->get(2100), StringData(std::string(100, 'b')));
    // The insertion at 2100 pushed the old row 2100, holding its own number as text, one place
    // down.
    EXPECT_EQ(g.col->get(2101), "2100");
    // Moving the last row over another and erasing keep the leaves' kinds.
    g.col->move_last_row_over(0, g.col->size(), false);
    // Both calls take the row count before the change. These 50 rows all come from the middle
    // leaf, which keeps most of its rows.
    g.col->erase_rows(1200, 50, g.col->size(), false);
    std::vector<Kind> kinds = leaf_kinds(*g.col);
    EXPECT_EQ(kinds.front(), kShort);
    EXPECT_EQ(kinds.back(), kBig);
    // Erasing row by row leaves an empty leaf of the last leaf's kind;
    // clearing an inner root leaves an empty short leaf.
    Fixture h;
    // Rows 0 to 999 fill a short leaf, and the 200 longer ones make a medium leaf after it.
    for (int i = 0; i < 1200; ++i)
        h.col->add(i < 1000 ? "a" : std::string(30, 'm').c_str());
    // Row 0 is also the last row only when one row is left, hence the flag. The short leaf drains
    // first, so the medium one is what remains at the end.
    while (h.col->size() > 0)
        h.col->do_erase(0, h.col->size() == 1);
    EXPECT_EQ(leaf_kinds(*h.col), (std::vector<Kind>{kMedium}));
    // Refills the empty medium leaf past 1000 rows so that the root is an inner node again when
    // clear() runs.
    for (int i = 0; i < 1200; ++i)
        h.col->add(std::string(30, 'm'));
    h.col->clear();
    EXPECT_EQ(leaf_kinds(*h.col), (std::vector<Kind>{kShort}));
    // After conversions, an erasure and a clear, the table's entry must still name the current
    // root; a stale one would point at a freed leaf.
    EXPECT_EQ(f.table.columns().get_as_ref(0).unchecked(), f.col->get_ref());
}

TEST(StringColumn, NullAndEmptyDifferInANullableColumn)
{
    // The same expectations run with and without an index, so the index and the leaf scan have to
    // agree on null against empty.
    for (bool indexed : {false, true}) {
        SCOPED_TRACE(indexed);
        for (size_t length : {1, 20, 80}) {
            // Every leaf kind, by the longest value.
            Fixture f(true, 0, indexed);
            StringColumn& col = *f.col;
            // The rows are null, "", the long value, null, "". Each of the two look-alikes occurs
            // twice, so searches can also be started past the first hit.
            col.add(StringData());
            col.add("");
            col.add(std::string(length, 'z'));
            col.add(StringData());
            col.add("");
            EXPECT_TRUE(col.get(0).is_null());
            EXPECT_FALSE(col.get(1).is_null());
            EXPECT_TRUE(col.is_null(3));
            EXPECT_FALSE(col.is_null(4));
            EXPECT_EQ(col.find_first(StringData()), 0u);
            EXPECT_EQ(col.find_first(""), 1u);
            EXPECT_EQ(col.find_first(StringData(), 1), 3u);
            EXPECT_EQ(col.find_first("", 2), 4u);
            EXPECT_EQ(found(col, StringData()), (std::vector<int64_t>{0, 3}));
            EXPECT_EQ(found(col, ""), (std::vector<int64_t>{1, 4}));
            // A result of 1 means that the first row sorts before the second, -1 that it sorts
            // after, the reverse of strcmp's sign.
            EXPECT_EQ(col.compare_values(0, 1), 1); // null sorts first
            EXPECT_EQ(col.compare_values(1, 0), -1);
            EXPECT_EQ(col.compare_values(0, 3), 0);
            col.swap_rows(0, 3); // two nulls: nothing happens
            col.set_null(1);
            EXPECT_TRUE(col.is_null(1));
            // The arguments are the row, the number of rows, the size before the insertion and
            // insert_nulls.
            col.insert_rows(5, 2, 5, false); // null even without insert_nulls
            EXPECT_TRUE(col.is_null(6));
            if (indexed) {
                // By now the index has been through appends, a swap, set_null() and an insertion,
                // and must still match the column.
                EXPECT_EQ(test::check_index(*col.get_search_index(), col).error, "");
            }
        }
    }
}

TEST(StringColumn, ANullNeedleFindsNothingInAColumnThatIsNotNullable)
{
    // A short leaf matches null and the empty string alike; the column
    // must not, on any path, for it holds no null.
    for (size_t length : {1, 20, 80}) {
        for (bool indexed : {false, true}) {
            Fixture f(false, 0, indexed);
            StringColumn& col = *f.col;
            col.add("");
            col.add(std::string(length, 'y'));
            col.add("");
            SCOPED_TRACE(std::to_string(length) + (indexed ? " indexed" : ""));
            // The first search covers the whole column, the second gives an end. On an indexed
            // column these go different ways, so each is checked.
            EXPECT_EQ(col.find_first(StringData()), npos);
            EXPECT_EQ(col.find_first(StringData(), 0, 3), npos);
            EXPECT_EQ(found(col, StringData()), std::vector<int64_t>{});
            EXPECT_EQ(found(col, StringData(), 1, 3), std::vector<int64_t>{});
            EXPECT_EQ(col.find_first(""), 0u);
            EXPECT_EQ(found(col, "", 0, 3), (std::vector<int64_t>{0, 2}));
            if (indexed) {
                InternalFindResult res;
                EXPECT_EQ(col.find_all_indexed(StringData(), res), FindRes_not_found);
            }
        }
    }
    // Across leaves of every kind.
    Fixture g;
    // Every seventh row is empty, and the other lengths change at rows 1000 and 2000, which gives
    // a short, a medium and a big leaf.
    for (int i = 0; i < 3000; ++i)
        g.col->add(i % 7 == 0 ? "" : std::string(i < 1000 ? 3 : i < 2000 ? 30 : 90, 'k').c_str());
    EXPECT_EQ(g.col->find_first(StringData()), npos);
    EXPECT_EQ(found(*g.col, StringData()).size(), 0u);
    // Multiples of 7 below 3000 run from 0 to 2996 = 7 * 428, which makes 429 with row 0 counted.
    EXPECT_EQ(found(*g.col, "").size(), 429u);
    EXPECT_EQ(g.col->find_first("", 1), 7u);
}

TEST(StringColumn, SetNullNeedsANullableColumn)
{
    Fixture f;
    f.col->add("keep");
    try {
        f.col->set_null(0);
        // Reached only if set_null() returns, which would mean that the null was accepted.
        FAIL() << "no throw";
    }
    catch (const LogicError& e) {
        EXPECT_EQ(e.kind(), LogicError::null_into_non_nullable_column);
    }
    EXPECT_EQ(f.col->get(0), "keep");
    // Here a null is a broken precondition that ends the process, not an exception. The statement
    // runs in a child process, and the pattern is a regular expression, hence the escaped
    // brackets.
    EXPECT_DEATH(f.col->set_string(0, StringData()), "Assertion failed: !\\(value.is_null\\(\\) && !m_nullable\\)");
}

TEST(StringColumn, WholeColumnSearchesUseTheIndexRangedOnesScan)
{
    Fixture f(false, 0, true);
    StringColumn& col = *f.col;
    for (const char* v : {"a", "b", "a", "c"})
        col.add(v);
    // A value changed behind the index's back shows which path answers:
    // the index does not know it.
    static_cast<ArrayString*>(col.get_root_array())->set(2, "q");
    // No range is given, so the index answers, and it still has "a" for row 2.
    EXPECT_EQ(col.find_first("q"), npos);
    EXPECT_EQ(found(col, "q"), std::vector<int64_t>{});
    // Naming the end selects the scan, even though the range covers the same rows as a
    // whole-column search.
    EXPECT_EQ(col.find_first("q", 0, col.size()), 2u);
    EXPECT_EQ(col.find_first("q", 1), 2u);
    EXPECT_EQ(found(col, "q", 0, 4), (std::vector<int64_t>{2}));
    // Puts back the value the index knows, so that the check below compares an index and a column
    // that agree.
    static_cast<ArrayString*>(col.get_root_array())->set(2, "a");
    EXPECT_EQ(test::check_index(*col.get_search_index(), col).error, "");
}

TEST(StringColumn, CompareValuesIsAStrictOrderEvenForEquivalentStrings)
{
    Fixture f(true);
    StringColumn& col = *f.col;
    // An overlong encoding of "A" and truncated sequences decode to equal
    // code points (or none): the string order holds them equivalent.
    std::vector<std::string> texts = {"A", "\xc1\x81", "\xc3", "\xe0", "a", "b", "", "\xc3\xa4", "z"};
    // Neither string is less than the other, though their bytes differ. An order built on
    // utf8_compare() alone would report such rows as equal.
    ASSERT_FALSE(utf8_compare("A", "\xc1\x81"));
    ASSERT_FALSE(utf8_compare("\xc1\x81", "A"));
    for (const std::string& t : texts)
        col.add(t);
    col.add(StringData());
    size_t n = col.size();
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(col.compare_values(i, i), 0);
        for (size_t j = 0; j < n; ++j) {
            if (i == j)
                continue;
            // Swapping the rows must flip the sign, and as all the texts differ in their bytes, no
            // two distinct rows may compare as 0.
            EXPECT_EQ(col.compare_values(i, j), -col.compare_values(j, i)) << i << " " << j;
            EXPECT_NE(col.compare_values(i, j), 0) << i << " " << j;
        }
    }
    // Sorting by it gives one order whatever the start.
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i)
        order[i] = i;
    // compare_values() is positive when its first row sorts first, so "less" is a result above 0.
    // std::sort needs a strict weak order here; with an inconsistent one its behaviour is
    // undefined.
    auto less = [&](size_t a, size_t b) { return col.compare_values(a, b) > 0; };
    std::sort(order.begin(), order.end(), less);
    // Strict steps between neighbours show that no two rows tie in the sorted result.
    for (size_t i = 0; i + 1 < n; ++i)
        EXPECT_TRUE(less(order[i], order[i + 1]));
    // The null was added last, so it is row n - 1, here row 9.
    EXPECT_EQ(order.front(), n - 1); // null first
    EXPECT_EQ(col.compare_values(4, 0), 1); // a before A
    EXPECT_EQ(col.compare_values(0, 1), 1); // equivalent: the bytes decide
}

TEST(StringColumn, AFailedConversionLeavesTheOldLeafInPlace)
{
    for (bool root : {true, false}) {
        for (size_t length : {20, 70}) {
            SCOPED_TRACE(std::to_string(length) + (root ? " at the root" : " below the root"));
            // Has no end condition: each round lets the allocator fail a little later, until set()
            // gets through and the break is reached.
            for (size_t fail_at = 1;; ++fail_at) {
                // Every round builds its allocator and table afresh, so nothing left by an earlier
                // failure affects the next.
                test::FrozenAlloc alloc;
                TableDouble table(alloc);
                table.add_string_column(true);
                StringColumn& col = table.get_column<StringColumn>(0);
                // Five rows keep the leaf as the root, where a conversion changes the table's
                // entry; 1500 rows put it under an inner node, where the parent's entry changes.
                size_t n = root ? 5 : 1500;
                for (size_t i = 0; i < n; ++i)
                    col.add(i % 3 == 0 ? StringData() : StringData(std::to_string(i)));
                std::vector<Value> before = values(col);
                // Row 3 or row 1498, in the last leaf in both cases.
                size_t row = n - 2;
                ref_type leaf_before = leaf_ref(col, row);
                Kind target = length < 64 ? kMedium : kBig;
                // Armed only now, so that building the column cannot fail. The later call with 0
                // disarms it before the column is read back.
                alloc.fail_after(fail_at);
                try {
                    col.set(row, std::string(length, 'q'));
                }
                catch (const std::bad_alloc&) {
                    alloc.fail_after(0);
                    // Whichever step failed, no value may have changed, including that of the row
                    // being set.
                    ASSERT_EQ(values(col), before) << fail_at;
                    // Either the conversion failed and the old leaf is in
                    // place, or it was done and the store after it failed.
                    size_t ndx_in_leaf;
                    Kind kind;
                    ref_type leaf_now = col.get_leaf(row, ndx_in_leaf, kind)->get_ref();
                    ASSERT_TRUE(leaf_now == leaf_before ? kind == kShort : kind == target) << fail_at;
                    // If the root itself was replaced before the failure, the table must already
                    // name the new one.
                    ASSERT_EQ(table.columns().get_as_ref(0).unchecked(), col.get_ref());
                    continue;
                }
                alloc.fail_after(0);
                before[row] = Value(std::string(length, 'q'));
                EXPECT_EQ(values(col), before);
                // Success in the first round would mean that set() was never made to fail and the
                // test had shown nothing.
                EXPECT_GT(fail_at, 1u);
                break;
            }
        }
    }
}

// A leaf of empty short strings keeps its count in its header alone: one
// fuller than any leaf is written is refused before a set sizes a widened
// or converted copy of it by that count.
TEST(StringColumn, ASetInALeafFullerThanAnyWrittenIsRefused)
{
    for (size_t length : {3, 70}) {
        SCOPED_TRACE(length);
        test::FrozenAlloc alloc;
        TableDouble table(alloc);
        table.add_string_column(false);
        StringColumn& col = table.get_column<StringColumn>(0);
        for (size_t i = 0; i < 1500; ++i)
            col.add(StringData(""));
        // Row 1200 is in the second leaf, so the damaged header is below the root, which stays
        // intact.
        char* header = alloc.translate(leaf_ref(col, 1200));
        ASSERT_EQ(Array::get_width_from_header(header), 0u);
        // The leaf really holds 500 rows, 1000 to 1499. The false count is written straight into
        // its header, past the column's own methods.
        Array::set_header_size(5146132, header);
        EXPECT_THROW(col.set(1200, std::string(length, 'q')), InvalidDatabase);
        EXPECT_TRUE(alloc.met_damage());
    }
}

TEST(StringColumn, WrittenSlicesReadBack)
{
    uint64_t seed = test::random_seed();
    std::mt19937_64 rng(seed);
    struct Shape {
        const char* name;
        size_t rows;
        std::vector<size_t> lengths; // cycled through
    } shapes[] = {
        {"short leaf", 40, {0, 3, 15}},
        {"medium leaf", 40, {0, 3, 40}},
        {"big leaf", 40, {0, 3, 100}},
        {"empty", 0, {1}},
        {"mixed tree", 2600, {1, 2, 3}},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        for (bool nullable : {false, true}) {
            Fixture f(nullable);
            StringColumn& col = *f.col;
            for (size_t i = 0; i < shape.rows; ++i) {
                size_t length = shape.lengths[i % shape.lengths.size()];
                if (shape.rows > 1000)
                    length = i < 1000 ? 5 : i < 2000 ? 30 : 80; // one leaf of each kind
                // Rows 4, 9, 14 and so on are null in a nullable column.
                if (nullable && i % 5 == 4)
                    col.add(StringData());
                else
                    col.add(std::string(length, char('a' + i % 26)) + std::to_string(i % 3));
            }
            std::vector<Value> model = values(col);
            // The whole column comes first, and for the empty shape it is the only slice: the loop
            // below is skipped, as a remainder by a size of 0 is undefined.
            std::vector<std::pair<size_t, size_t>> slices = {{0, model.size()}};
            for (int k = 0; k < 8 && !model.empty(); ++k) {
                size_t offset = rng() % model.size();
                // The + 1 lets a slice reach the column's end, and it can also be empty: from
                // offset 30 of 40 rows the size is 0 to 10.
                slices.emplace_back(offset, rng() % (model.size() - offset + 1));
            }
            for (auto [offset, size] : slices) {
                // The slice is read back through an allocator over the written bytes, so its refs
                // have to resolve inside them and cannot lean on the source column.
                auto [bytes, ref] = test::write_slice_of(col, offset, size);
                test::ImageAlloc image(bytes);
                StringColumn copy(image, ref, nullable);
                ASSERT_EQ(copy.size(), size) << offset;
                for (size_t i = 0; i < size; ++i)
                    ASSERT_EQ(copy.get(i), model[offset + i].data()) << offset << " " << size << " " << i;
            }
            EXPECT_EQ(values(col), model); // the source is unchanged
        }
    }
}

// Appending many rows fills each leaf in one visit, whatever its kind; the
// leaves and the counts above them come out as row-by-row appends make them.
TEST(StringColumn, AppendingManyRowsFillsLeavesOfEveryKind)
{
    for (bool nullable : {false, true}) {
        // Length 0 leaves the last leaf short, 30 makes it medium and 100 makes it big before the
        // rows are appended.
        for (size_t long_length : {size_t(0), size_t(30), size_t(100)}) {
            SCOPED_TRACE(testing::Message() << "nullable " << nullable << ", length " << long_length);
            Fixture bulk(nullable);
            Fixture single(nullable);
            for (Fixture* f : {&bulk, &single}) {
                for (size_t i = 0; i < 1500; ++i)
                    f->col->add(std::to_string(i));
                // The last leaf turns medium or big.
                f->col->set(1400, std::string(long_length, 'x'));
            }
            size_t n = 1500;
            // The new rows first fill the 500 free places of the second leaf; the other 2100 need
            // two full leaves and one of 100.
            bulk.col->insert_rows(n, 2600, n, false);
            // Each call passes the size as it stands at that moment, which grows by one per row.
            for (size_t i = 0; i < 2600; ++i)
                single.col->insert_rows(n + i, 1, n + i, false);
            EXPECT_EQ(values(*bulk.col), values(*single.col));
            EXPECT_EQ(leaf_kinds(*bulk.col), leaf_kinds(*single.col));
            EXPECT_EQ(bulk.col->get(4099), nullable ? StringData() : StringData("", 0));
        }
    }
}

TEST(StringColumn, RowOperationsMatchAVector)
{
    uint64_t seed = test::random_seed();
    std::mt19937_64 rng(seed);
    for (bool nullable : {false, true}) {
        Fixture f(nullable);
        StringColumn& col = *f.col;
        std::vector<Value> model;
        // The lengths sit on both sides of the limits between kinds, 15 and 16 as well as 63 and
        // 64, so that leaves convert during the run.
        auto value = [&]() -> Value {
            if (nullable && rng() % 6 == 0)
                return Value();
            size_t length = std::vector<size_t>{0, 1, 7, 15, 16, 40, 63, 64, 200}[rng() % 9];
            return Value(std::string(length, char('a' + rng() % 26)));
        };
        bool was_inner = false;
        for (int step = 0; step < 5000; ++step) {
            size_t n = model.size();
            // Of 100 draws 50 insert a row, 5 set, 15 erase, 12 move the last row over, 12 swap, 5
            // insert up to 20 rows and one does nothing. On average that adds about 0.75 rows a
            // step, some 3000 by step 4000, enough for a tree of several leaves.
            unsigned op = unsigned(rng() % 100);
            // An empty model forces an insertion, since the other branches draw a row with rng() %
            // n.
            if (op < 50 || n == 0) {
                // Half of the insertions append; the rest go anywhere, the end included.
                size_t row = rng() % 2 ? n : rng() % (n + 1);
                Value v = value();
                col.do_insert(row, v.data());
                model.insert(model.begin() + std::ptrdiff_t(row), v);
            }
            else if (op < 55) {
                size_t row = rng() % n;
                Value v = value();
                col.set(row, v.data());
                model[row] = v;
            }
            else if (op < 70) {
                size_t row = rng() % n;
                col.erase_rows(row, 1, n, false);
                model.erase(model.begin() + std::ptrdiff_t(row));
            }
            else if (op < 82) {
                size_t row = rng() % n;
                // The row may be the last one itself, in which case this just removes it, as the
                // model does.
                col.move_last_row_over(row, n, false);
                model[row] = model.back();
                model.pop_back();
            }
            else if (op < 94) {
                // Both draws can give the same row, and then the swap must change nothing.
                size_t a = rng() % n;
                size_t b = rng() % n;
                col.swap_rows(a, b);
                std::swap(model[a], model[b]);
            }
            else if (op < 99) {
                size_t row = rng() % (n + 1);
                size_t count = 1 + rng() % 20;
                col.insert_rows(row, count, n, false);
                model.insert(model.begin() + std::ptrdiff_t(row), count, nullable ? Value() : Value(""));
            }
            // Comes after the operation, so the size is taken from the model: n is the count from
            // before the step. The remaining steps build the column up again from nothing.
            if (step == 4000) {
                col.clear(model.size(), false);
                model.clear();
            }
            // Remembers whether the root was an inner node at some step, so that the check at the
            // end can reject a run that stayed within one leaf.
            was_inner = was_inner || !col.root_is_leaf();
            // A comparison reads every row, so it is made once in 100 steps and after the last.
            if (step % 100 == 99 || step == 4999) {
                ASSERT_EQ(values(col), model) << "step " << step;
                ASSERT_EQ(col.size(), model.size());
            }
        }
        EXPECT_TRUE(was_inner);
    }
}
