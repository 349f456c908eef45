// The string enumeration column of column_string_enum.*.
#include <tessel/column_string_enum.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tessel/exceptions.hpp>

#include "support/index_check.hpp"
#include "support/table_double.hpp"

using namespace tessel;
using tessel::test::TableDouble;

namespace {

// An enumeration column of its own in a table double.
struct Fixture {
    TableDouble table;
    // Borrowed from the table, which owns the column accessor; it is valid only while `table`
    // lives, and the constructor sets it once the column exists.
    StringEnumColumn* col;
    explicit Fixture(bool nullable = false, bool indexed = false)
    {
        table.add_enum_column(nullable, indexed);
        col = &table.get_column<StringEnumColumn>(0);
    }
};

// Lists the keys in key index order, including those no row uses any more. Null is written as
// "<null>" so that it stays apart from the empty string.
std::vector<std::string> keys(const StringEnumColumn& col)
{
    std::vector<std::string> out;
    const StringColumn& list = col.get_keys();
    for (size_t i = 0; i < list.size(); ++i)
        out.push_back(list.get(i).is_null() ? "<null>" : std::string(list.get(i)));
    return out;
}

std::vector<size_t> key_ndxs(const StringEnumColumn& col)
{
    std::vector<size_t> out;
    for (size_t i = 0; i < col.size(); ++i)
        out.push_back(col.get_key_ndx(i));
    return out;
}

// Reads the rows as strings, where key_ndxs shows the indexes behind them: two rows with equal
// strings show here as two strings, there as one repeated index.
std::vector<std::string> strings(const StringEnumColumn& col)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < col.size(); ++i)
        out.push_back(col.get(i).is_null() ? "<null>" : std::string(col.get(i)));
    return out;
}

} // namespace

TEST(StringEnumColumn, KeysComeInOrderOfFirstUseAndOnlyGrow)
{
    Fixture f;
    StringEnumColumn& col = *f.col;
    // "b" takes key 0 and "a" key 1; the second "b" reuses key 0, so three rows need two keys.
    for (const char* v : {"b", "a", "b"})
        col.add(v);
    EXPECT_EQ(keys(col), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(key_ndxs(col), (std::vector<size_t>{0, 1, 0}));

    // New rows of insert_rows hold the empty string (null when nullable),
    // which enters the key list first.
    for (bool nullable : {false, true}) {
        Fixture g(nullable);
        // The last argument is false in both rounds, yet a nullable column still fills its new
        // rows with null: the filler follows from the column's nullability.
        g.col->insert_rows(0, 3, 0, false);
        // Every filler row is overwritten, but the filler keeps key 0. "b" and "a" therefore get 1
        // and 2, and the rows b, a, b read 1, 2, 1.
        for (size_t r = 0; r < 3; ++r)
            g.col->set(r, r == 1 ? "a" : "b");
        EXPECT_EQ(keys(*g.col), (std::vector<std::string>{nullable ? "<null>" : "", "b", "a"}));
        EXPECT_EQ(key_ndxs(*g.col), (std::vector<size_t>{1, 2, 1}));
    }

    // Erasing every row holding a string keeps it; setting it again
    // reuses its key index; inserting no rows adds no key.
    col.erase_rows(1, 1, 3, false);
    // The count passed is the size at that moment: three rows less the one just erased.
    col.clear(2, false);
    EXPECT_EQ(col.size(), 0u);
    EXPECT_EQ(keys(col), (std::vector<std::string>{"b", "a"}));
    col.insert(0, "c", 0, true);
    EXPECT_EQ(keys(col), (std::vector<std::string>{"b", "a"}));
    // No row holds "a" here, so index 1 can only come from the key kept since the start.
    col.add("a");
    EXPECT_EQ(key_ndxs(col), (std::vector<size_t>{1}));
}

TEST(StringEnumColumn, FindKeyAddsNothing)
{
    Fixture f;
    StringEnumColumn& col = *f.col;
    col.add("x");
    col.add("y");
    EXPECT_EQ(col.find_key("y"), 1u);
    // The miss must not leave "z" behind as a key: the key list is compared after all the failed
    // lookups, and only find_or_add_key then appends it, as key 2.
    EXPECT_EQ(col.find_key("z"), npos);
    EXPECT_EQ(col.find_first("z"), npos);
    EXPECT_EQ(col.find_first("z", 1, 2), npos);
    EXPECT_EQ(keys(col), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(col.find_or_add_key("z"), 2u);
    EXPECT_EQ(keys(col), (std::vector<std::string>{"x", "y", "z"}));
    // The range takes in row 1 alone. "y" is there; "x" is a known key, but its only row, 0, lies
    // before the range.
    EXPECT_EQ(col.find_first("y", 1, 2), 1u);
    EXPECT_EQ(col.find_first("x", 1, 2), npos);
}

TEST(StringEnumColumn, ANullNeedleFindsNothingInAColumnThatIsNotNullable)
{
    // Both rounds expect the same answers, so that a lookup through the search index and one
    // without it cannot drift apart on null.
    for (bool indexed : {false, true}) {
        Fixture f(false, indexed);
        StringEnumColumn& col = *f.col;
        // The key list is a short leaf holding the empty string, which a
        // leaf scan would match with null.
        col.insert_rows(0, 2, 0, false);
        col.add("e");
        EXPECT_EQ(col.find_key(StringData()), npos);
        EXPECT_EQ(col.find_first(StringData()), npos);
        EXPECT_EQ(col.find_first(StringData(), 0, 3), npos);
        // The empty string is in rows 0 and 1 and is found, so the misses above come from the
        // needle being null, not from the value being absent.
        EXPECT_EQ(col.find_first(""), 0u);
        TableDouble results;
        results.add_int_column();
        IntegerColumn& result = results.get_column<IntegerColumn>(0);
        // Both searches write to one result column; its size of 0 afterwards covers the
        // whole-column and the ranged form together.
        col.find_all(result, StringData());
        col.find_all(result, StringData(), 0, 3);
        EXPECT_EQ(result.size(), 0u);
        if (indexed) {
            InternalFindResult res;
            EXPECT_EQ(col.find_all_indexed(StringData(), res), FindRes_not_found);
        }
    }
}

TEST(StringEnumColumn, NullIsRefusedBeforeAnythingChanges)
{
    Fixture f(false, true);
    StringEnumColumn& col = *f.col;
    col.add("v");
    // The two rounds take the two ways to write a null: set_null, and set_string with a null
    // string.
    for (int k = 0; k < 2; ++k) {
        try {
            if (k == 0)
                col.set_null(0);
            else
                col.set_string(0, StringData());
            // Without this, a call that did not throw would pass unnoticed, since the only check
            // of the kind sits in the handler.
            FAIL() << "no throw";
        }
        catch (const LogicError& e) {
            EXPECT_EQ(e.kind(), LogicError::null_into_non_nullable_column);
        }
    }
    // A null key added, or the index entry of "v" dropped, before the throw would show in these
    // checks.
    EXPECT_EQ(keys(col), (std::vector<std::string>{"v"}));
    EXPECT_EQ(col.find_first("v"), 0u);
    EXPECT_FALSE(col.is_null(0));

    Fixture g(true, true);
    g.col->add("v");
    g.col->set_null(0);
    EXPECT_TRUE(g.col->is_null(0));
    EXPECT_EQ(g.col->find_first(StringData()), 0u);
    // Null becomes key 1 like any other new value, and "v" stays key 0 although its only row was
    // overwritten.
    EXPECT_EQ(keys(*g.col), (std::vector<std::string>{"v", "<null>"}));
}

TEST(StringEnumColumn, AppendGivenAsNposIsFiledFromTheOldEnd)
{
    Fixture f(false, true);
    StringEnumColumn& col = *f.col;
    // npos stands for the end, so the index has to be given the real row numbers: "a" fills rows 0
    // and 1, "b" rows 2 to 4, and the added "a" row 5.
    col.insert(npos, "a", 2, false);
    col.insert(npos, "b", 3, true);
    col.add("a");
    EXPECT_EQ(strings(col), (std::vector<std::string>{"a", "a", "b", "b", "b", "a"}));
    EXPECT_EQ(col.find_first("b"), 2u);
    TableDouble results;
    results.add_int_column();
    IntegerColumn& result = results.get_column<IntegerColumn>(0);
    col.find_all(result, "a");
    EXPECT_EQ(result.size(), 3u);
    // The matches are rows 0, 1 and 5, so the third result is 5.
    EXPECT_EQ(result.get(2), 5);
    EXPECT_EQ(test::check_index(*col.get_search_index(), col).error, "");
}

TEST(StringEnumColumn, SwapOfEqualStringsChangesNothing)
{
    Fixture f(false, true);
    StringEnumColumn& col = *f.col;
    for (const char* v : {"p", "q", "p"})
        col.add(v);
    // The refs of the tree and the index are kept to compare after the swap of rows 0 and 2, which
    // both hold "p".
    ref_type tree = col.get_ref();
    ref_type index = col.get_search_index()->get_ref();
    col.swap_rows(0, 2);
    EXPECT_EQ(col.get_ref(), tree);
    EXPECT_EQ(col.get_search_index()->get_ref(), index);
    col.swap_rows(0, 1);
    // Swapping "p" and "q" has to move the index entries too: "q" is now found at row 0 and "p"
    // first at row 1.
    EXPECT_EQ(strings(col), (std::vector<std::string>{"q", "p", "p"}));
    EXPECT_EQ(col.find_first("q"), 0u);
    EXPECT_EQ(col.find_first("p"), 1u);
    // Row 3 is one past the end. The parentheses are escaped because the expected message is a
    // regular expression.
    EXPECT_DEATH(col.swap_rows(0, 3), "Assertion failed: row_ndx_2 < size\\(\\)");
}

TEST(StringEnumColumn, CloneDeepGivesAPlainStringColumn)
{
    Fixture f(true, true);
    StringEnumColumn& col = *f.col;
    col.add("x");
    col.add(StringData());
    col.add("x");
    Allocator& alloc = Allocator::get_default();
    MemRef mem = col.clone_deep(alloc);
    // Opened as nullable, so that the null in row 1 can be told from an empty string.
    StringColumn copy(alloc, mem.get_ref(), true);
    ASSERT_EQ(copy.size(), 3u);
    EXPECT_EQ(copy.get(0), "x");
    EXPECT_TRUE(copy.get(1).is_null());
    EXPECT_EQ(copy.get(2), "x");
    EXPECT_FALSE(copy.has_search_index());
    // A leaf of strings, not of key indexes.
    EXPECT_FALSE(Array::get_hasrefs_from_header(mem.get_addr()));
    EXPECT_EQ(Array::get_wtype_from_header(mem.get_addr()), Array::wtype_Multiply);
    // No table owns the cloned nodes, so the test has to free them itself.
    copy.destroy();
}

TEST(StringEnumColumn, RefreshFindsTheKeyListAtItsPosition)
{
    TableDouble table;
    table.add_enum_column();
    table.add_int_column();
    table.add_enum_column(true, true);
    StringEnumColumn& first = table.get_column<StringEnumColumn>(0);
    StringEnumColumn& second = table.get_column<StringEnumColumn>(2);
    first.add("one");
    second.add("two");
    second.add(StringData());
    EXPECT_EQ(first.get_keys().get_ndx_in_parent(), 0u);
    // The key lists are numbered over the enumeration columns alone: the integer column between
    // has none, so column 2 has list 1.
    EXPECT_EQ(second.get_keys().get_ndx_in_parent(), 1u);

    // A new enumeration column in front moves both key lists by one; a new
    // integer column moves none.
    table.insert_column(0, col_type_StringEnum, col_attr_None, IntegerColumn::create(table.get_alloc()), 0,
                        StringColumn::create(table.get_alloc()));
    table.insert_column(1, col_type_Int, col_attr_None, IntegerColumn::create(table.get_alloc()));
    // The two insertions move this column from 0 to 2, but its key list only from 0 to 1.
    EXPECT_EQ(first.get_column_index(), 2u);
    EXPECT_EQ(first.get_keys().get_ndx_in_parent(), 1u);
    EXPECT_EQ(second.get_keys().get_ndx_in_parent(), 2u);
    // The ref of a search index sits in the slot right after that of its column, so both move
    // together.
    EXPECT_EQ(second.get_search_index()->get_ndx_in_parent(), second.get_ndx_in_parent() + 1);
    EXPECT_EQ(first.get(0), "one");
    EXPECT_EQ(second.get(0), "two");
    EXPECT_TRUE(second.get(1).is_null());
    // The lists still write through their parent.
    second.set(1, "three");
    EXPECT_EQ(table.enumkeys().get_as_ref(2).unchecked(), second.get_keys().get_ref());
    EXPECT_EQ(second.find_first("three"), 1u);
    // A new accessor opened from the stored ref sees "three" after "two" and null, which shows
    // that the key reached the list itself and not just the accessor held by the column.
    EXPECT_EQ(StringColumn(table.get_alloc(), table.enumkeys().get_as_ref(2).unchecked(), true).get(2), "three");
}

TEST(StringEnumColumn, CompareValuesUsesTheStringOrder)
{
    Fixture f(true);
    StringEnumColumn& col = *f.col;
    for (const char* v : {"b", "a", "A", "\xc1\x81"})
        col.add(v);
    col.add(StringData());
    // The sign is the reverse of strcmp: 1 means that the first row sorts before the second, -1
    // that it sorts after.
    EXPECT_EQ(col.compare_values(1, 0), 1);
    EXPECT_EQ(col.compare_values(0, 1), -1);
    EXPECT_EQ(col.compare_values(1, 2), 1); // a before A
    EXPECT_EQ(col.compare_values(4, 1), 1); // null first
    // Equivalent in the string order, apart by their bytes.
    EXPECT_EQ(col.compare_values(2, 3), 1);
    // The tie is broken by the bytes: 0x41 of "A" is below 0xc1, so row 2 comes first whichever
    // way round the rows are given.
    EXPECT_EQ(col.compare_values(3, 2), -1);
    EXPECT_EQ(col.compare_values(0, 0), 0);
}
