// The string index of index_string.*: node format, keys, lookups, and its
// maintenance by every indexed column kind, against a std::multimap model.
#include <tessel/index_string.hpp>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tessel/column_string.hpp>
#include <tessel/column_string_enum.hpp>
#include <tessel/column_timestamp.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/unicode.hpp>

#include "support/index_check.hpp"
#include "support/random_seed.hpp"
#include "support/table_double.hpp"

using namespace tessel;
using tessel::test::check_index;
using tessel::test::elements;
using tessel::test::TableDouble;

namespace {

using Opt = util::Optional<int64_t>;

std::vector<int64_t> rows_of(const IntegerColumn& col)
{
    std::vector<int64_t> out;
    for (size_t i = 0; i < col.size(); ++i)
        out.push_back(col.get(i));
    return out;
}

// A result column of its own.
struct Result {
    TableDouble table;
    IntegerColumn* col;
    Result()
    {
        table.add_int_column();
        col = &table.get_column<IntegerColumn>(0);
    }
    std::vector<int64_t> take()
    {
        auto out = rows_of(*col);
        col->clear();
        return out;
    }
};

// An indexed string column in a table double.
struct Strings {
    TableDouble table;
    StringColumn* col;
    explicit Strings(bool nullable = true)
    {
        table.add_string_column(nullable, 0, true);
        col = &table.get_column<StringColumn>(0);
    }
    StringIndex& index()
    {
        return *col->get_search_index();
    }
    const char* root() const
    {
        return col->get_search_index()->get_root_array().get_header();
    }
};

std::vector<int32_t> keys_of(const Allocator& alloc, const char* node)
{
    std::vector<int32_t> out;
    for (int64_t k : elements(alloc, ref_type(Array::get(node, 0))))
        out.push_back(int32_t(k));
    return out;
}

// An integer whose image has key k at offset 0.
int64_t with_key(uint32_t k)
{
    return int64_t(__builtin_bswap32(k));
}

std::vector<int64_t> list_rows(const Allocator& alloc, ref_type ref)
{
    IntegerColumn list(const_cast<Allocator&>(alloc), ref);
    return rows_of(list);
}

} // namespace

// --- Keys and node format ---

TEST(StringIndex, KeysAreFourBytesBigEndianWithAnXTerminator)
{
    struct Case {
        StringData value;
        size_t offset;
        uint32_t key;
    } cases[] = {
        {StringData(), 0, 0},
        {"", 0, 0x58000000},
        {"a", 0, 0x61580000},
        {"ab", 0, 0x61625800},
        {"abc", 0, 0x61626358},
        {"abcX", 0, 0x61626358}, // shares its key with "abc"
        {"abcd", 0, 0x61626364},
        {"abcd", 4, 0x58000000},
        {"abcd", 5, 0},          // past the end
        {"abcdefg", 4, 0x65666758},
        {StringData("\0\0\0\0", 4), 0, 0}, // shares its key with null
        {"\x80zzz", 0, 0x807A7A7A},        // a negative key
    };
    for (const Case& c : cases)
        EXPECT_EQ(uint32_t(StringIndex::create_key(c.value, c.offset)), c.key) << c.value << " at " << c.offset;
    EXPECT_LT(StringIndex::create_key("\x80zzz", 0), StringIndex::create_key("", 0));

    // Image order of row lists: null first, bytes signed, prefix first.
    EXPECT_TRUE(StringIndex::image_less(StringData(), ""));
    EXPECT_FALSE(StringIndex::image_less("", StringData()));
    EXPECT_TRUE(StringIndex::image_less("\x80", "\x7f"));
    EXPECT_TRUE(StringIndex::image_less("ab", "abc"));
    EXPECT_FALSE(StringIndex::image_less("abc", "abc"));

    // Integers: the low 32 bits byte-swapped, then the high ones, then X.
    StringIndex::StringConversionBuffer buffer;
    StringData image = StringIndex::to_image(int64_t(0x0102030405060708), buffer);
    EXPECT_EQ(uint32_t(StringIndex::create_key(image, 0)), 0x08070605u);
    EXPECT_EQ(uint32_t(StringIndex::create_key(image, 4)), 0x04030201u);
    EXPECT_EQ(uint32_t(StringIndex::create_key(image, 8)), 0x58000000u);
    // Timestamps: 12 bytes, seconds then nanoseconds, little-endian.
    image = StringIndex::to_image(Timestamp(1, 2), buffer);
    EXPECT_EQ(std::string(image), std::string("\1\0\0\0\0\0\0\0\2\0\0\0", 12));
    EXPECT_TRUE(StringIndex::to_image(Timestamp(), buffer).is_null());
    EXPECT_TRUE(StringIndex::to_image(Opt(), buffer).is_null());
}

TEST(StringIndex, NodesCarryTheContextFlagAndThirtyTwoBitKeys)
{
    Allocator& alloc = Allocator::get_default();
    std::unique_ptr<IndexArray> inner = StringIndex::create_node(alloc, false);
    EXPECT_TRUE(inner->is_inner_bptree_node());
    EXPECT_TRUE(inner->has_refs());
    EXPECT_TRUE(inner->get_context_flag());
    ASSERT_EQ(inner->size(), 1u);
    const char* keys = alloc.translate(inner->get_as_ref(0).unchecked());
    EXPECT_EQ(uint8_t(keys[4]) & 0xE0, 0); // a plain node
    EXPECT_EQ(Array::get_width_from_header(keys), 32u);
    EXPECT_EQ(Array::get_size_from_header(keys), 0u);
    inner->destroy_deep();

    ref_type root = StringIndex::create_root(alloc);
    const char* header = alloc.translate(root);
    EXPECT_FALSE(Array::get_is_inner_bptree_node_from_header(header));
    EXPECT_TRUE(Array::get_context_flag_from_header(header));
    Array::destroy_deep(root, alloc);

    // Slots: 2r+1 for a single row, a list without the flag for equal
    // values; keys stay 32 bits wide even for small keys.
    Strings s;
    for (const char* v : {"b", "a", "b", ""})
        s.col->add(v);
    EXPECT_EQ(keys_of(alloc, s.root()), (std::vector<int32_t>{0x58000000, 0x61580000, 0x62580000}));
    auto slots = elements(alloc, s.index().get_ref());
    EXPECT_EQ(slots[1], 2 * 3 + 1);
    EXPECT_EQ(slots[2], 2 * 1 + 1);
    const char* list = alloc.translate(ref_type(slots[3]));
    EXPECT_FALSE(Array::get_context_flag_from_header(list));
    EXPECT_EQ(list_rows(alloc, ref_type(slots[3])), (std::vector<int64_t>{0, 2}));
    EXPECT_EQ(Array::get_width_from_header(alloc.translate(ref_type(slots[0]))), 32u);
    EXPECT_EQ(check_index(s.index(), *s.col).error, "");
}

TEST(StringIndex, EqualValuesShareARowListInRowOrder)
{
    Strings s;
    for (int i = 0; i < 8; ++i)
        s.col->add("x");
    for (size_t r : {0, 1, 2, 3, 4, 5, 6, 7})
        s.col->set(r, r == 7 || r == 3 || r == 5 ? "v" : "w");
    // Filed in the order 3, 5, 7: the list is still ascending.
    Result result;
    s.index().find_all(*result.col, StringData("v"));
    EXPECT_EQ(result.take(), (std::vector<int64_t>{3, 5, 7}));
    EXPECT_EQ(s.index().find_first(StringData("v")), 3u);

    // A third equal value with a row between the two is filed between them.
    Strings t;
    for (const char* v : {"p", "q", "q", "q", "p"})
        t.col->add(v);
    t.col->set(2, "p");
    auto slots = elements(t.table.get_alloc(), t.index().get_ref());
    EXPECT_EQ(list_rows(t.table.get_alloc(), ref_type(slots[1])), (std::vector<int64_t>{0, 2, 4}));
    EXPECT_EQ(check_index(t.index(), *t.col).error, "");
}

TEST(StringIndex, SharedFirstBytesMakeASubIndexOneLevelDown)
{
    Allocator& alloc = Allocator::get_default();
    Strings s;
    s.col->add("abcd1234");
    s.col->add("abcd5678");
    auto slots = elements(alloc, s.index().get_ref());
    ASSERT_EQ(slots.size(), 2u);
    const char* sub = alloc.translate(ref_type(slots[1]));
    EXPECT_TRUE(Array::get_context_flag_from_header(sub));
    EXPECT_EQ(keys_of(alloc, sub), (std::vector<int32_t>{0x31323334, 0x35363738}));
    auto sub_slots = elements(alloc, ref_type(slots[1]));
    EXPECT_EQ(std::vector<int64_t>(sub_slots.begin() + 1, sub_slots.end()), (std::vector<int64_t>{1, 3}));

    // A third row equal to one of them makes that slot a row list.
    s.col->add("abcd5678");
    sub = alloc.translate(ref_type(elements(alloc, s.index().get_ref())[1]));
    int64_t slot = Array::get(sub, 2);
    ASSERT_EQ(slot & 1, 0);
    EXPECT_EQ(list_rows(alloc, ref_type(slot)), (std::vector<int64_t>{1, 2}));

    // abc and abcX share the key at offset 0 and part one level down.
    s.col->add("abc");
    s.col->add("abcX");
    EXPECT_EQ(s.col->find_first("abc"), 3u);
    EXPECT_EQ(s.col->find_first("abcX"), 4u);
    EXPECT_EQ(s.col->find_first("abcd"), npos);
    // A needle whose first 4 bytes match a single row but differ later.
    s.col->add("wxyz1");
    EXPECT_EQ(s.col->find_first("wxyz2"), npos);
    EXPECT_EQ(s.col->find_first("wxyz"), npos);
    EXPECT_EQ(check_index(s.index(), *s.col).error, "");
}

TEST(StringIndex, ValuesAlikeForTwoHundredBytesShareOneRowList)
{
    Allocator& alloc = Allocator::get_default();
    Strings s;
    std::string prefix(204, 'p');
    // Filed out of order, with a byte of 0x80 or more (which orders first).
    std::vector<std::string> values = {prefix + "b", prefix + "a", prefix + "\x90", prefix + "a", prefix};
    for (const std::string& v : values)
        s.col->add(v);
    test::IndexShape shape = check_index(s.index(), *s.col);
    EXPECT_EQ(shape.error, "");
    EXPECT_EQ(shape.deepest_offset, 200u);
    EXPECT_EQ(shape.row_lists, 1u);
    // Walk down to the list: one slot per level.
    const char* node = s.root();
    for (size_t offset = 0; offset < 200; offset += 4)
        node = alloc.translate(ref_type(Array::get(node, 1)));
    int64_t slot = Array::get(node, 1);
    ASSERT_EQ(slot & 1, 0);
    // Image order (prefix first, signed bytes), then row order.
    EXPECT_EQ(list_rows(alloc, ref_type(slot)), (std::vector<int64_t>{4, 2, 1, 3, 0}));
    for (size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(s.col->find_first(values[i]), values[i] == prefix + "a" ? 1u : i);
    EXPECT_EQ(s.col->find_first(prefix + "c"), npos);
}

TEST(StringIndex, AFullLeafSplitsOnANewKeyOnly)
{
    Allocator& alloc = Allocator::get_default();
    TableDouble table;
    table.add_int_column(false, 0, true);
    IntegerColumn& col = table.get_column<IntegerColumn>(0);
    const uint32_t full = uint32_t(StringIndex::default_max_node_size);
    for (uint32_t i = 0; i < full + 1; ++i)
        col.add(with_key(2 * i + 2));
    const char* root = col.get_search_index()->get_root_array().get_header();
    ASSERT_TRUE(Array::get_is_inner_bptree_node_from_header(root));
    std::vector<int32_t> root_keys = keys_of(alloc, root);
    ASSERT_EQ(root_keys.size(), 2u);
    const char* left = alloc.translate(ref_type(Array::get(root, 1)));
    const char* right = alloc.translate(ref_type(Array::get(root, 2)));
    EXPECT_EQ(keys_of(alloc, left).size(), full);
    EXPECT_EQ(keys_of(alloc, right).size(), 1u);
    EXPECT_EQ(root_keys[0], keys_of(alloc, left).back());
    EXPECT_EQ(root_keys[1], int32_t(2 * full + 2));

    // A row joining an existing key of the full leaf splits nothing.
    col.add(with_key(2));
    EXPECT_EQ(keys_of(alloc, col.get_search_index()->get_root_array().get_header()).size(), 2u);
    // A key below every key of the full left leaf goes to a new leaf before it.
    col.add(with_key(1));
    root = col.get_search_index()->get_root_array().get_header();
    ASSERT_EQ(keys_of(alloc, root).size(), 3u);
    EXPECT_EQ(keys_of(alloc, alloc.translate(ref_type(Array::get(root, 1)))), (std::vector<int32_t>{1}));
    // A key inside the range of a full leaf splits it: the new leaf holds
    // the new key and every larger one.
    const uint32_t inside = full / 2 + 1; // odd: between 2 * (full / 4) and the next even key
    col.add(with_key(inside));
    root = col.get_search_index()->get_root_array().get_header();
    ASSERT_EQ(keys_of(alloc, root).size(), 4u);
    std::vector<int32_t> split = keys_of(alloc, alloc.translate(ref_type(Array::get(root, 3))));
    EXPECT_EQ(split.front(), int32_t(inside));
    EXPECT_EQ(split.size(), full - full / 4 + 1);
    EXPECT_EQ(keys_of(alloc, alloc.translate(ref_type(Array::get(root, 2)))).back(), int32_t(inside - 1));
    EXPECT_EQ(check_index(*col.get_search_index(), col).error, "");
    EXPECT_EQ(col.find_first(with_key(inside)), size_t(full + 3));
    EXPECT_EQ(col.find_first(with_key(2)), 0u);
}

// Files from versions with larger index nodes: their nodes hold more keys
// than this version puts in one, and take new keys by splitting, at every
// position and level, without losing or misplacing a row.
TEST(StringIndex, NodesLargerThanTodaysSplitLikeFullOnes)
{
    const uint32_t rows = 400;
    auto value_at = [](uint32_t k) { return with_key(1000 + k); };
    // Where the new keys go: before all, after all, or into the gaps from
    // one gap on, so that the first split of each old node happens at every
    // position of it.
    std::vector<int64_t> placements{-1, -2};
    for (int64_t gap = 0; gap < int64_t(rows); gap += 5)
        placements.push_back(gap);
    for (int64_t at : placements) {
        SCOPED_TRACE(testing::Message() << "placement " << at);
        TableDouble table;
        table.add_int_column(false, 0, false);
        IntegerColumn& col = table.get_column<IntegerColumn>(0);
        std::vector<int64_t> values;
        for (uint32_t i = 0; i < rows; ++i) {
            values.push_back(value_at(4 * i + 8));
            col.add(values.back());
        }
        {
            // Leaves and inner nodes of 16: three levels.
            StringIndex::NodeSizeScope older(16);
            col.create_search_index();
        }
        ASSERT_EQ(check_index(*col.get_search_index(), col).error, "");
        StringIndex::NodeSizeScope today(4);
        for (uint32_t i = 0; i < 8; ++i) {
            uint32_t k = at == -1 ? 7 - i : at == -2 ? 4 * rows + 8 + i : 4 * uint32_t((at + i) % rows) + 9;
            values.push_back(value_at(k));
            col.add(values.back());
            ASSERT_EQ(check_index(*col.get_search_index(), col).error, "") << "after key " << k;
        }
        for (int64_t v : values) {
            size_t found = col.find_first(v);
            ASSERT_NE(found, npos) << v;
            EXPECT_EQ(col.get(found), v);
        }
        // Made through the column, the index hangs from no table slot.
        col.get_search_index()->destroy();
        col.destroy_search_index();
    }
}

// An index made at once over a table's rows: every node and keys array has
// the room its contents need and no more (but the smallest room any new array
// has), since a commit sets aside file space for every byte the transaction
// holds.
TEST(StringIndex, AnIndexMadeAtOnceHasNoSpareRoom)
{
    Allocator& alloc = Allocator::get_default();
    TableDouble table;
    table.add_int_column(false, 0, false);
    IntegerColumn& col = table.get_column<IntegerColumn>(0);
    const size_t rows = 20 * StringIndex::default_max_node_size + 7;
    for (size_t i = 0; i < rows; ++i)
        col.add(int64_t(i * 3));
    col.create_search_index();
    size_t nodes = 0;
    std::vector<const char*> pending{col.get_search_index()->get_root_array().get_header()};
    while (!pending.empty()) {
        const char* node = pending.back();
        pending.pop_back();
        ++nodes;
        const char* keys = alloc.translate(ref_type(Array::get(node, 0)));
        for (const char* array : {node, keys}) {
            EXPECT_EQ(Array::get_capacity_from_header(array),
                      std::max(Array::get_byte_size_from_header(array), Array::initial_byte_size));
        }
        if (Array::get_is_inner_bptree_node_from_header(node)) {
            for (size_t i = 1; i < Array::get_size_from_header(node); ++i)
                pending.push_back(alloc.translate(ref_type(Array::get(node, i))));
        }
    }
    EXPECT_EQ(nodes, 21u + 1u); // 21 leaves under one root
    EXPECT_EQ(check_index(*col.get_search_index(), col).error, "");
    col.get_search_index()->destroy();
    col.destroy_search_index();
}

TEST(StringIndex, ErasureCollapsesOnlyTheTop)
{
    Allocator& alloc = Allocator::get_default();
    TableDouble table;
    table.add_int_column(false, 0, true);
    IntegerColumn& col = table.get_column<IntegerColumn>(0);
    const uint32_t full = uint32_t(StringIndex::default_max_node_size);
    for (uint32_t i = 0; i < full + 1; ++i)
        col.add(with_key(i + 1));
    StringIndex& index = *col.get_search_index();
    ref_type inner_root = index.get_ref();
    ASSERT_TRUE(index.get_root_array().is_inner_bptree_node());
    // The right leaf holds one key; erasing its row leaves one child,
    // which becomes the root, and the columns array names it.
    col.erase(full, true);
    EXPECT_FALSE(index.get_root_array().is_inner_bptree_node());
    EXPECT_NE(index.get_ref(), inner_root);
    EXPECT_EQ(table.columns().get_as_ref(1).unchecked(), index.get_ref());
    // A leaf root is never collapsed, even when empty.
    while (col.size() > 0)
        col.erase(col.size() - 1, true);
    EXPECT_EQ(keys_of(alloc, index.get_root_array().get_header()).size(), 0u);
    EXPECT_TRUE(index.get_root_array().get_context_flag());

    // Erasing the only row of a sub-index removes the sub-index and its key;
    // erasing one of two rows of a row list leaves a list of one.
    Strings s;
    for (const char* v : {"abcd1", "abcd2", "zz", "zz"})
        s.col->add(v);
    s.col->do_erase(1, false);
    s.col->do_erase(0, false);
    EXPECT_EQ(keys_of(alloc, s.root()), (std::vector<int32_t>{0x7A7A5800}));
    s.col->do_erase(1, true);
    int64_t slot = elements(alloc, s.index().get_ref())[1];
    ASSERT_EQ(slot & 1, 0);
    EXPECT_EQ(list_rows(alloc, ref_type(slot)), (std::vector<int64_t>{0}));
    EXPECT_EQ(check_index(s.index(), *s.col).error, "");
}

// A cycle of refs among index nodes, which only a damaged file holds: each
// lookup and each change that meets it refuses it and marks the
// transaction, where it went round until the stack or the time ran out.
TEST(StringIndex, EveryWalkOfTheNodesRefusesACycle)
{
    StringIndex::NodeSizeScope small(4);
    Strings s;
    for (int i = 0; i < 40; ++i)
        s.col->add((i < 10 ? "v0" : "v") + std::to_string(i));
    Allocator& alloc = s.table.get_alloc();
    IndexArray& root = s.index().get_root_array();
    ASSERT_TRUE(root.is_inner_bptree_node());
    // The last child, over the largest keys, becomes the root itself.
    size_t last = root.size() - 1;
    int64_t child = root.get(last);
    root.set(last, int64_t(root.get_ref()));

    Result result;
    InternalFindResult range;
    const std::pair<const char*, std::function<void()>> walks[] = {
        {"find_first", [&] { s.col->find_first("v39"); }},
        {"find_all", [&] { s.index().find_all(*result.col, StringData("v39")); }},
        {"find_all_no_copy", [&] { s.index().find_all_no_copy(StringData("v39"), range); }},
        {"find_all, case insensitive", [&] { s.index().find_all(*result.col, StringData("V39"), true); }},
        {"distinct", [&] { s.index().distinct(*result.col); }},
        {"insert after the others", [&] { s.col->add("v40"); }},
        {"insert before them, which renumbers every row", [&] { s.col->do_insert(0, "a"); }},
        {"set", [&] { s.col->set(0, "v41"); }},
    };
    // Refused where it is met: the heap the index lives on keeps no mark.
    for (const auto& [name, walk] : walks) {
        SCOPED_TRACE(name);
        EXPECT_THROW(walk(), InvalidDatabase);
        EXPECT_FALSE(alloc.met_damage());
    }
    // The refused changes are left half made, as a transaction would roll
    // back; the tree is whole again for the table's teardown.
    alloc.forget_damage();
    root.set(last, child);
}

// A value's list of rows as a tree whose root counts far more rows than its
// leaves hold, and a row taken off the list: the change that looks for it
// ends at the first read past the leaves, refused, where it went on reading
// the stand-in zero for 2^40 rows.
TEST(StringIndex, ARowListThatCountsPastItsLeavesEndsTheSearchForAMissingRow)
{
    Strings s;
    for (int i = 0; i < 1100; ++i)
        s.col->add("same");
    Allocator& alloc = s.table.get_alloc();
    IndexArray& root = s.index().get_root_array();
    ASSERT_FALSE(root.is_inner_bptree_node());
    Array list(alloc);
    list.init_from_ref(ref_type(root.get(1)));
    ASSERT_TRUE(list.is_inner_bptree_node());
    size_t count_slot = list.size() - 1;
    int64_t count = list.get(count_slot);
    list.set(count_slot, 2 * (int64_t(1) << 40) + 1);
    Array leaf(alloc);
    leaf.init_from_ref(ref_type(list.get(2)));
    ASSERT_EQ(leaf.get(50), 1050);
    leaf.set(50, 5000);

    EXPECT_THROW(s.col->set(1050, "other"), InvalidDatabase);
    leaf.set(50, 1050);
    list.set(count_slot, count);
}

TEST(StringIndex, ClearKeepsTheRootRef)
{
    TableDouble table;
    table.add_int_column(false, 0, true);
    IntegerColumn& col = table.get_column<IntegerColumn>(0);
    for (int64_t i = 0; i < 2500; ++i)
        col.add(i % 1700);
    StringIndex& index = *col.get_search_index();
    ref_type root = index.get_ref();
    ASSERT_TRUE(index.get_root_array().is_inner_bptree_node());
    col.clear();
    EXPECT_EQ(index.get_ref(), root);
    EXPECT_FALSE(index.get_root_array().is_inner_bptree_node());
    EXPECT_TRUE(index.get_root_array().get_context_flag());
    EXPECT_TRUE(index.is_empty());
    const char* keys = index.get_alloc().translate(index.get_root_array().get_as_ref(0).unchecked());
    EXPECT_EQ(Array::get_width_from_header(keys), 32u);
    col.add(-5);
    EXPECT_EQ(col.find_first(-5), 0u);
}

TEST(StringIndex, ClearingAnEmptyIndexAgainKeepsItUsable)
{
    TableDouble table;
    table.add_int_column(false, 0, true);
    IntegerColumn& col = table.get_column<IntegerColumn>(0);
    StringIndex& index = *col.get_search_index();
    // The keys array already has its full width after the first clear.
    index.clear();
    index.clear();
    col.add(7);
    col.clear();
    col.clear();
    col.add(9);
    EXPECT_EQ(col.find_first(9), 0u);
}

TEST(StringIndex, AdjustAcceptsOnlyOneStep)
{
    TableDouble table;
    table.add_int_column(false, 0, true);
    IntegerColumn& col = table.get_column<IntegerColumn>(0);
    col.add(1);
    EXPECT_DEATH(col.get_search_index()->adjust_row_indexes(0, 2), "Assertion failed: diff == 1 \\|\\| diff == -1");
}

// --- Lookups ---

TEST(StringIndex, FindAllNoCopyReportsOneRowOrARange)
{
    Strings s;
    for (const char* v : {"k", "k", "m", "k", "m"})
        s.col->add(v);
    InternalFindResult res;
    EXPECT_EQ(s.col->find_all_indexed("none", res), FindRes_not_found);
    EXPECT_EQ(s.col->find_all_indexed("k", res), FindRes_column);
    EXPECT_EQ(res.start_ndx, 0u);
    EXPECT_EQ(res.end_ndx, 3u);
    EXPECT_EQ(list_rows(s.table.get_alloc(), ref_type(res.payload)), (std::vector<int64_t>{0, 1, 3}));

    // At the deepest level one list holds several values: one held only by
    // the last entry is one row; one held by one entry before it, a range.
    Strings d;
    std::string prefix(210, 'q');
    for (const std::string& v : {prefix + "b", prefix + "a", prefix + "c", prefix + "c"})
        d.col->add(v);
    EXPECT_EQ(d.col->find_all_indexed(prefix + "a", res), FindRes_column);
    EXPECT_EQ(res.end_ndx - res.start_ndx, 1u);
    EXPECT_EQ(d.col->find_all_indexed(prefix + "c", res), FindRes_column);
    EXPECT_EQ(res.end_ndx, 4u); // the list's size
    d.col->do_erase(3, true);
    EXPECT_EQ(d.col->find_all_indexed(prefix + "c", res), FindRes_single);
    EXPECT_EQ(res.payload, 2u);
    EXPECT_EQ(d.col->find_all_indexed(prefix + "z", res), FindRes_not_found);
    EXPECT_EQ(s.col->find_all_indexed("m", res), FindRes_column);
    s.col->set(4, "n");
    EXPECT_EQ(s.col->find_all_indexed("n", res), FindRes_single);
    EXPECT_EQ(res.payload, 4u);
}

TEST(StringIndex, CaseInsensitiveSearchFoldsAsciiLettersOnly)
{
    Strings s;
    std::vector<std::string> values = {"ABC", "abc", "Abc", "abd", "aBcd", "\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\xa9",
                                       "\xc3\x89T\xc3\x89", "abc"};
    for (const std::string& v : values)
        s.col->add(v);
    Result result;
    s.index().find_all(*result.col, StringData("aBc"), true);
    EXPECT_EQ(result.take(), (std::vector<int64_t>{0, 1, 2, 8}));
    // An accented capital is another byte sequence than its small letter.
    s.index().find_all(*result.col, StringData("\xc3\x89t\xc3\xa9"), true);
    EXPECT_EQ(result.take(), (std::vector<int64_t>{5}));
    s.index().find_all(*result.col, StringData("\xc3\x89T\xc3\x89"), true);
    EXPECT_EQ(result.take(), (std::vector<int64_t>{7}));
    // Null is searched exactly; the empty needle finds the empty string only.
    s.col->add(StringData());
    s.col->add("");
    s.index().find_all(*result.col, StringData(), true);
    EXPECT_EQ(result.take(), (std::vector<int64_t>{9}));
    s.index().find_all(*result.col, StringData(""), true);
    EXPECT_EQ(result.take(), (std::vector<int64_t>{10}));
    // Values that collide at the deepest level share a list of mixed values.
    std::string prefix(220, 'x');
    s.col->add(prefix + "A");
    s.col->add(prefix + "b");
    s.col->add(prefix + "a");
    s.index().find_all(*result.col, StringData(prefix + "a"), true);
    EXPECT_EQ(result.take(), (std::vector<int64_t>{11, 13}));
}

TEST(StringIndex, DistinctGivesTheLowestRowOfEachValueInKeyOrder)
{
    Strings s;
    for (const char* v : {"b", "a", "b"})
        s.col->add(v);
    Result result;
    s.index().distinct(*result.col);
    EXPECT_EQ(result.take(), (std::vector<int64_t>{1, 0}));

    // Null and empty differ; equal runs and deep lists give one row each.
    std::string prefix(210, 'd');
    for (std::string v : {prefix + "2", prefix + "1", prefix + "2", prefix + "1"})
        s.col->add(v);
    s.col->add(StringData());
    s.col->add("");
    s.col->add(StringData());
    s.index().distinct(*result.col);
    EXPECT_EQ(result.take(), (std::vector<int64_t>{7, 8, 1, 0, 4, 3}));
}

// --- Maintenance by the columns ---

TEST(StringIndex, InsertInsideRenumbersEachMovedRowOnce)
{
    // Rows move once, by the number of new rows, whichever column files
    // them; a re-filed row moves no other row.
    TableDouble table;
    table.add_int_column(false, 0, true);
    table.add_int_column(true, 0, true);
    table.add_timestamp_column(true, 0, true);
    IntegerColumn& ints = table.get_column<IntegerColumn>(0);
    IntNullColumn& nulls = table.get_column<IntNullColumn>(1);
    TimestampColumn& times = table.get_column<TimestampColumn>(2);
    for (int64_t i = 0; i < 10; ++i) {
        ints.add(100 + i);
        nulls.add(Opt(100 + i));
        times.add(Timestamp(100 + i, 0));
    }
    ints.insert(5, 7, 3);
    nulls.insert(5, Opt(7), 3);
    times.insert_rows(5, 3, 10, false);
    for (int64_t i = 0; i < 10; ++i) {
        size_t row = size_t(i < 5 ? i : i + 3);
        EXPECT_EQ(ints.find_first(100 + i), row);
        EXPECT_EQ(nulls.find_first(Opt(100 + i)), row);
        EXPECT_EQ(times.find_first(Timestamp(100 + i, 0)), row);
        EXPECT_EQ(times.get_search_index()->find_first(Timestamp(100 + i, 0)), row);
    }
    Result result;
    ints.find_all(*result.col, 7);
    EXPECT_EQ(result.take(), (std::vector<int64_t>{5, 6, 7}));
    times.get_search_index()->find_all(*result.col, Timestamp(0, 0));
    EXPECT_EQ(result.take(), (std::vector<int64_t>{5, 6, 7}));

    // Re-filing a row under a new value leaves every other row in place.
    ints.set(2, 555);
    nulls.set_null(3);
    nulls.set(4, Opt(444));
    times.set(6, Timestamp(66, 6));
    times.set_null(9);
    EXPECT_EQ(ints.find_first(555), 2u);
    EXPECT_EQ(ints.find_first(103), 3u);
    EXPECT_EQ(nulls.find_first(Opt()), 3u);
    EXPECT_EQ(nulls.find_first(Opt(444)), 4u);
    EXPECT_EQ(nulls.find_first(Opt(105)), 8u);
    EXPECT_EQ(times.get_search_index()->find_first(Timestamp(66, 6)), 6u);
    EXPECT_EQ(times.get_search_index()->find_first(Timestamp()), 9u);
    EXPECT_EQ(times.get_search_index()->find_first(Timestamp(107, 0)), 10u);
    for (ColumnBase* col : std::initializer_list<ColumnBase*>{&ints, &nulls, &times})
        EXPECT_EQ(check_index(*col->get_search_index(), *col).error, "");
}

TEST(StringIndex, RowListsPastOneLeafAreRenumbered)
{
    TableDouble table;
    table.add_int_column(false, 0, true);
    IntegerColumn& col = table.get_column<IntegerColumn>(0);
    for (int64_t i = 0; i < 2300; ++i)
        col.add(i % 2 == 0 ? 42 : i);
    test::IndexShape shape = check_index(*col.get_search_index(), col);
    EXPECT_EQ(shape.error, "");
    EXPECT_EQ(shape.inner_row_lists, 1u);
    // Inserting at the front moves every row of the long list.
    col.insert(0, 9, 1);
    col.erase(1, false);
    col.insert(1, 42, 1);
    Result result;
    col.find_all(*result.col, 42);
    std::vector<int64_t> rows = result.take();
    ASSERT_EQ(rows.size(), 1150u);
    for (size_t i = 0; i < rows.size(); ++i)
        ASSERT_EQ(rows[i], int64_t(2 * i + 1));
    EXPECT_EQ(check_index(*col.get_search_index(), col).error, "");
}

TEST(StringIndex, SwapsKeepADeepRowListInOrder)
{
    // Rows of one list at the deepest level hold different values; a swap
    // re-files two of them, and the list's order is read from the column,
    // which must hold each row's value as it is filed.
    std::string prefix(206, 'r');
    TableDouble table;
    table.add_enum_column(false, true);
    table.add_string_column(false, 0, true);
    StringEnumColumn& en = table.get_column<StringEnumColumn>(0);
    StringColumn& str = table.get_column<StringColumn>(1);
    std::mt19937_64 rng(7);
    for (int i = 0; i < 24; ++i) {
        std::string v = prefix + char('a' + rng() % 6);
        en.add(v);
        str.add(v);
    }
    for (size_t a = 0; a < 24; ++a) {
        for (size_t b = 0; b < 24; b += 5) {
            en.swap_rows(a, b);
            str.swap_rows(a, b);
            ASSERT_EQ(check_index(*en.get_search_index(), en).error, "") << a << " " << b;
            ASSERT_EQ(check_index(*str.get_search_index(), str).error, "") << a << " " << b;
        }
    }
}

// --- Randomized: every indexed column kind against a multimap ---

namespace {

// One indexed column kind under test. Values are named by their position in
// a pool: a few that collide on purpose, then many distinct ones.
class Subject {
public:
    virtual ~Subject() = default;
    virtual ColumnBase& column() = 0;
    virtual size_t pool_size() const = 0;
    // The pool value that new rows of insert_rows hold.
    virtual size_t default_value(bool insert_nulls) const = 0;
    virtual bool nullable() const = 0;
    virtual void set(size_t row, size_t v) = 0;
    // Inserts num_rows rows holding v at row (the size appends).
    virtual void insert(size_t row, size_t v, size_t num_rows) = 0;
    virtual size_t find_first(size_t v) = 0;        // whole column
    virtual size_t scan_first(size_t v) = 0;        // a ranged search
    virtual void find_all(IntegerColumn& out, size_t v) = 0;
    virtual FindRes find_no_copy(size_t v, InternalFindResult& res) = 0;
    virtual std::string text(size_t v) const = 0;   // for case-insensitive checks; "" when none
    StringIndex& index()
    {
        return *column().get_search_index();
    }
};

// Colliding integers: shared low 32 bits, negative keys, extremes.
std::vector<int64_t> int_pool()
{
    std::vector<int64_t> pool = {0,
                                 1,
                                 -1,
                                 5,
                                 5 + (int64_t(1) << 32),
                                 5 + (int64_t(2) << 32),
                                 int64_t(1) << 32,
                                 std::numeric_limits<int64_t>::min(),
                                 std::numeric_limits<int64_t>::max(),
                                 0x80,
                                 -0x80000000LL,
                                 0x58};
    for (int64_t i = 0; i < 1200; ++i)
        pool.push_back(1000003 * i + 17);
    return pool;
}

std::vector<std::string> string_pool()
{
    std::string p(210, 'p');
    std::string q(202, 'q');
    std::vector<std::string> pool = {"",
                                     "a",
                                     "abc",
                                     "abcX",
                                     "abcd",
                                     "abcdX",
                                     "ABCD",
                                     "aBcD",
                                     "abcdefgh",
                                     "abcdefgi",
                                     std::string("\0\0\0\0", 4),
                                     "\x80neg",
                                     "\xff\xfe",
                                     p + "a",
                                     p + "b",
                                     p + "A",
                                     p + "a" + "zz",
                                     p,
                                     q + "x",
                                     q + "xy",
                                     std::string(40, 'm'),
                                     std::string(40, 'm') + "n",
                                     std::string(70, 'b')};
    // Distinct values whose first four bytes mostly differ.
    for (uint32_t i = 0; i < 1200; ++i) {
        std::string v;
        for (uint32_t x = i * 2654435761u, j = 0; j < 4; ++j, x /= 26)
            v += char('a' + x % 26);
        pool.push_back(v + std::to_string(i));
    }
    return pool;
}

std::vector<Timestamp> timestamp_pool()
{
    std::vector<Timestamp> pool = {Timestamp(0, 0),
                                   Timestamp(1, 2),
                                   Timestamp(1, 3),
                                   Timestamp(-1, -500),
                                   Timestamp(-1, 0),
                                   Timestamp(1 + (int64_t(1) << 32), 2),
                                   Timestamp(5, 999999999),
                                   Timestamp(std::numeric_limits<int64_t>::max(), 0),
                                   Timestamp(std::numeric_limits<int64_t>::min(), -1)};
    for (int64_t i = 0; i < 1200; ++i)
        pool.push_back(Timestamp(1000 + i * 7, int32_t(i)));
    return pool;
}

class IntSubject : public Subject {
public:
    explicit IntSubject(bool nullable)
        : m_nullable(nullable)
        , m_pool(int_pool())
    {
        m_table.add_int_column(nullable, 0, true);
        if (nullable)
            m_nulls = &m_table.get_column<IntNullColumn>(0);
        else
            m_ints = &m_table.get_column<IntegerColumn>(0);
    }
    ColumnBase& column() override
    {
        return m_nullable ? static_cast<ColumnBase&>(*m_nulls) : *m_ints;
    }
    size_t pool_size() const override
    {
        return m_pool.size() + (m_nullable ? 1 : 0);
    }
    size_t default_value(bool insert_nulls) const override
    {
        return insert_nulls ? m_pool.size() : 0;
    }
    bool nullable() const override
    {
        return m_nullable;
    }
    Opt value(size_t v) const
    {
        return v == m_pool.size() ? Opt() : Opt(m_pool[v]);
    }
    void set(size_t row, size_t v) override
    {
        if (!m_nullable)
            m_ints->set(row, m_pool[v]);
        else if (value(v))
            m_nulls->set(row, value(v));
        else
            m_nulls->set_null(row);
    }
    void insert(size_t row, size_t v, size_t num_rows) override
    {
        if (m_nullable)
            m_nulls->insert(row, value(v), num_rows);
        else if (num_rows == 1 && row == m_ints->size())
            m_ints->add(m_pool[v]);
        else
            m_ints->insert(row, m_pool[v], num_rows);
    }
    size_t find_first(size_t v) override
    {
        return m_nullable ? m_nulls->find_first(value(v)) : m_ints->find_first(m_pool[v]);
    }
    size_t scan_first(size_t v) override
    {
        size_t n = column().size();
        return m_nullable ? m_nulls->find_first(value(v), 0, n) : m_ints->find_first(m_pool[v], 0, n);
    }
    void find_all(IntegerColumn& out, size_t v) override
    {
        if (m_nullable)
            m_nulls->find_all(out, value(v));
        else
            m_ints->find_all(out, m_pool[v]);
    }
    FindRes find_no_copy(size_t v, InternalFindResult& res) override
    {
        return index().find_all_no_copy(value(v), res);
    }
    std::string text(size_t) const override
    {
        return "";
    }

private:
    TableDouble m_table;
    bool m_nullable;
    std::vector<int64_t> m_pool;
    IntegerColumn* m_ints = nullptr;
    IntNullColumn* m_nulls = nullptr;
};

class StringSubject : public Subject {
public:
    StringSubject(bool nullable, bool enumerated)
        : m_nullable(nullable)
        , m_pool(string_pool())
    {
        if (enumerated) {
            m_table.add_enum_column(nullable, true);
            m_enum = &m_table.get_column<StringEnumColumn>(0);
        }
        else {
            m_table.add_string_column(nullable, 0, true);
            m_strings = &m_table.get_column<StringColumn>(0);
        }
    }
    ColumnBase& column() override
    {
        return m_enum ? static_cast<ColumnBase&>(*m_enum) : *m_strings;
    }
    size_t pool_size() const override
    {
        return m_pool.size() + (m_nullable ? 1 : 0);
    }
    size_t default_value(bool) const override
    {
        return m_nullable ? m_pool.size() : 0;
    }
    bool nullable() const override
    {
        return m_nullable;
    }
    StringData value(size_t v) const
    {
        return v == m_pool.size() ? StringData() : StringData(m_pool[v]);
    }
    void set(size_t row, size_t v) override
    {
        if (m_enum)
            m_enum->set(row, value(v));
        else
            m_strings->set(row, value(v));
    }
    void insert(size_t row, size_t v, size_t num_rows) override
    {
        if (m_enum) {
            m_enum->insert(row == m_enum->size() && num_rows > 1 ? npos : row, value(v), num_rows,
                           row == m_enum->size());
        }
        else if (num_rows == 1) {
            m_strings->do_insert(row, value(v));
        }
        else {
            m_strings->do_insert(row == m_strings->size() ? npos : row, value(v), num_rows);
        }
    }
    size_t find_first(size_t v) override
    {
        return m_enum ? m_enum->find_first(value(v)) : m_strings->find_first(value(v));
    }
    size_t scan_first(size_t v) override
    {
        size_t n = column().size();
        return m_enum ? m_enum->find_first(value(v), 0, n) : m_strings->find_first(value(v), 0, n);
    }
    void find_all(IntegerColumn& out, size_t v) override
    {
        if (m_enum)
            m_enum->find_all(out, value(v));
        else
            m_strings->find_all(out, value(v));
    }
    FindRes find_no_copy(size_t v, InternalFindResult& res) override
    {
        return m_enum ? m_enum->find_all_indexed(value(v), res) : m_strings->find_all_indexed(value(v), res);
    }
    std::string text(size_t v) const override
    {
        return v == m_pool.size() ? std::string() : m_pool[v];
    }

private:
    TableDouble m_table;
    bool m_nullable;
    std::vector<std::string> m_pool;
    StringColumn* m_strings = nullptr;
    StringEnumColumn* m_enum = nullptr;
};

class TimestampSubject : public Subject {
public:
    explicit TimestampSubject(bool nullable)
        : m_nullable(nullable)
        , m_pool(timestamp_pool())
    {
        m_table.add_timestamp_column(nullable, 0, true);
        m_col = &m_table.get_column<TimestampColumn>(0);
    }
    ColumnBase& column() override
    {
        return *m_col;
    }
    size_t pool_size() const override
    {
        return m_pool.size() + (m_nullable ? 1 : 0);
    }
    size_t default_value(bool insert_nulls) const override
    {
        return insert_nulls ? m_pool.size() : 0;
    }
    bool nullable() const override
    {
        return m_nullable;
    }
    Timestamp value(size_t v) const
    {
        return v == m_pool.size() ? Timestamp() : m_pool[v];
    }
    void set(size_t row, size_t v) override
    {
        m_col->set(row, value(v));
    }
    void insert(size_t row, size_t v, size_t num_rows) override
    {
        if (num_rows == 1 && row == m_col->size()) {
            m_col->add(value(v));
            return;
        }
        m_col->insert_rows(row, num_rows, m_col->size(), value(v).is_null());
        for (size_t i = 0; i < num_rows; ++i)
            m_col->set(row + i, value(v));
    }
    size_t find_first(size_t v) override
    {
        return index().find_first(value(v));
    }
    size_t scan_first(size_t v) override
    {
        return m_col->find_first(value(v));
    }
    void find_all(IntegerColumn& out, size_t v) override
    {
        index().find_all(out, value(v));
    }
    FindRes find_no_copy(size_t v, InternalFindResult& res) override
    {
        return index().find_all_no_copy(value(v), res);
    }
    std::string text(size_t) const override
    {
        return "";
    }

private:
    TableDouble m_table;
    bool m_nullable;
    std::vector<Timestamp> m_pool;
    TimestampColumn* m_col;
};

constexpr size_t num_colliding = 24; // pool values below this collide on purpose

class ModelCheck {
public:
    ModelCheck(Subject& subject, std::vector<size_t>& model)
        : m_subject(subject)
        , m_model(model)
    {
        // Values equal ignoring case share a class; null and non-strings
        // have none (-1).
        std::map<std::string, int> classes;
        for (size_t v = 0; v < subject.pool_size(); ++v) {
            std::string t = subject.text(v);
            bool is_null = subject.nullable() && v + 1 == subject.pool_size();
            m_fold_class.push_back(t.empty() || is_null
                                       ? -1
                                       : classes.emplace(case_map_to_string(t, true), int(classes.size()))
                                             .first->second);
        }
    }

    // The index holds exactly the model, by the node check and by every
    // lookup of the values listed.
    void check(const std::vector<size_t>& values, const std::string& step)
    {
        ColumnBase& col = m_subject.column();
        ASSERT_EQ(col.size(), m_model.size()) << step;
        test::IndexShape shape = check_index(m_subject.index(), col);
        ASSERT_EQ(shape.error, "") << step;
        reached.inner_nodes = std::max(reached.inner_nodes, shape.inner_nodes);
        reached.sub_indexes = std::max(reached.sub_indexes, shape.sub_indexes);
        reached.inner_row_lists = std::max(reached.inner_row_lists, shape.inner_row_lists);
        reached.deepest_offset = std::max(reached.deepest_offset, shape.deepest_offset);
        std::multimap<size_t, size_t> by_value;
        for (size_t r = 0; r < m_model.size(); ++r)
            by_value.emplace(m_model[r], r);
        for (size_t v : values) {
            std::vector<int64_t> expected;
            auto [b, e] = by_value.equal_range(v);
            for (auto it = b; it != e; ++it)
                expected.push_back(int64_t(it->second));
            std::sort(expected.begin(), expected.end());
            size_t first = expected.empty() ? npos : size_t(expected[0]);
            ASSERT_EQ(m_subject.find_first(v), first) << step << ", value " << v;
            ASSERT_EQ(m_subject.scan_first(v), first) << step << ", value " << v;
            m_subject.find_all(*m_result.col, v);
            ASSERT_EQ(m_result.take(), expected) << step << ", value " << v;
            InternalFindResult res;
            FindRes kind = m_subject.find_no_copy(v, res);
            std::vector<int64_t> got;
            if (kind == FindRes_single)
                got.push_back(int64_t(res.payload));
            if (kind == FindRes_column) {
                std::vector<int64_t> list = list_rows(col.get_alloc(), ref_type(res.payload));
                ASSERT_LE(res.end_ndx, list.size());
                ASSERT_LT(res.start_ndx, res.end_ndx);
                got.assign(list.begin() + std::ptrdiff_t(res.start_ndx), list.begin() + std::ptrdiff_t(res.end_ndx));
            }
            ASSERT_EQ(got, expected) << step << ", value " << v << ", kind " << kind;
            if (m_fold_class[v] >= 0 && (v < num_colliding || values.size() < 100)) {
                std::vector<int64_t> folded;
                for (size_t r = 0; r < m_model.size(); ++r) {
                    if (m_fold_class[m_model[r]] == m_fold_class[v])
                        folded.push_back(int64_t(r));
                }
                m_subject.index().find_all(*m_result.col, StringData(m_subject.text(v)), true);
                ASSERT_EQ(m_result.take(), folded) << step << ", value " << v << " ignoring case";
            }
        }
        // One lowest row per distinct value.
        m_subject.index().distinct(*m_result.col);
        std::vector<int64_t> distinct = m_result.take();
        std::sort(distinct.begin(), distinct.end());
        std::vector<int64_t> expected;
        std::vector<bool> seen(m_subject.pool_size());
        for (size_t r = 0; r < m_model.size(); ++r) {
            if (!seen[m_model[r]]) {
                seen[m_model[r]] = true;
                expected.push_back(int64_t(r));
            }
        }
        ASSERT_EQ(distinct, expected) << step;
    }

    // The most of each shape seen, so that a run can tell what it reached.
    test::IndexShape reached;

private:
    Subject& m_subject;
    std::vector<size_t>& m_model;
    std::vector<int> m_fold_class;
    Result m_result;
};

void run_against_model(Subject& subject, uint64_t seed, size_t steps)
{
    std::mt19937_64 rng(seed);
    std::vector<size_t> model;
    ModelCheck checker(subject, model);
    ColumnBase& col = subject.column();
    size_t pool = subject.pool_size();
    size_t null_v = subject.nullable() ? pool - 1 : npos;
    auto pick = [&]() -> size_t {
        if (null_v != npos && rng() % 8 == 0)
            return null_v;
        if (rng() % 2 == 0)
            return size_t(rng() % num_colliding);
        return num_colliding + size_t(rng() % (pool - num_colliding - (null_v != npos ? 1 : 0)));
    };
    auto row_in = [&](size_t n) { return size_t(rng() % n); };

    // Values every step checks: the colliding ones, null, and a sample.
    std::vector<size_t> always;
    for (size_t v = 0; v < num_colliding; ++v)
        always.push_back(v);
    if (null_v != npos)
        always.push_back(null_v);

    for (size_t step = 0; step < steps; ++step) {
        std::string what;
        size_t n = model.size();
        unsigned op = unsigned(rng() % 100);
        if (step == 1) {
            what = "every colliding value";
            for (size_t v = 0; v < num_colliding; ++v) {
                subject.insert(n + v, v, 1);
                model.push_back(v);
            }
        }
        else if (step == 5) {
            // Many distinct values: index leaves split.
            what = "bulk distinct";
            for (size_t i = 0; i < 1100; ++i) {
                size_t v = num_colliding + (i * 37 + step) % (pool - num_colliding - (null_v != npos ? 1 : 0));
                size_t row = n + i;
                subject.insert(row, v, 1);
                model.push_back(v);
            }
        }
        else if (step == 10) {
            // An equal run past one leaf of a row list.
            what = "equal run";
            size_t row = n == 0 ? 0 : row_in(n + 1);
            size_t v = size_t(rng() % num_colliding);
            subject.insert(row, v, 1050);
            model.insert(model.begin() + std::ptrdiff_t(row), 1050, v);
        }
        else if (op < 25 || n == 0) {
            size_t v = pick();
            size_t row = rng() % 3 == 0 ? n : row_in(n + 1);
            size_t count = rng() % 4 == 0 ? 1 + rng() % 3 : 1;
            what = "insert " + std::to_string(count) + " of " + std::to_string(v) + " at " + std::to_string(row);
            subject.insert(row, v, count);
            model.insert(model.begin() + std::ptrdiff_t(row), count, v);
        }
        else if (op < 35) {
            size_t row = rng() % 3 == 0 ? n : row_in(n + 1);
            size_t count = 1 + rng() % 3;
            bool nulls = subject.nullable() && rng() % 2 == 0;
            what = "insert_rows " + std::to_string(count) + " at " + std::to_string(row);
            col.insert_rows(row, count, n, nulls);
            model.insert(model.begin() + std::ptrdiff_t(row), count, subject.default_value(nulls));
        }
        else if (op < 50) {
            size_t row = row_in(n);
            size_t count = std::min(n - row, size_t(1 + rng() % 3));
            if (rng() % 3 == 0) {
                count = std::min(n, count);
                row = n - count; // the last rows
            }
            what = "erase " + std::to_string(count) + " at " + std::to_string(row);
            col.erase_rows(row, count, n, false);
            model.erase(model.begin() + std::ptrdiff_t(row), model.begin() + std::ptrdiff_t(row + count));
        }
        else if (op < 62) {
            size_t row = rng() % 4 == 0 ? n - 1 : row_in(n);
            what = "move last over " + std::to_string(row);
            col.move_last_row_over(row, n, false);
            model[row] = model.back();
            model.pop_back();
        }
        else if (op < 72) {
            size_t a = row_in(n);
            size_t b = rng() % 4 == 0 ? n - 1 : row_in(n);
            what = "swap " + std::to_string(a) + " " + std::to_string(b);
            col.swap_rows(a, b);
            std::swap(model[a], model[b]);
        }
        else if (op < 99) {
            size_t row = row_in(n);
            size_t v = rng() % 5 == 0 ? model[row_in(n)] : pick();
            what = "set " + std::to_string(row) + " to " + std::to_string(v);
            subject.set(row, v);
            model[row] = v;
        }
        else {
            what = "clear";
            col.clear(n, false);
            model.clear();
        }
        std::vector<size_t> values = always;
        for (int i = 0; i < 6; ++i)
            values.push_back(num_colliding + size_t(rng() % (pool - num_colliding)));
        if (!model.empty())
            values.push_back(model[row_in(model.size())]);
        bool full = step == steps / 2 || step + 1 == steps;
        if (full) {
            values.clear();
            for (size_t v = 0; v < pool; ++v)
                values.push_back(v);
        }
        checker.check(values, "step " + std::to_string(step) + ": " + what);
        if (::testing::Test::HasFatalFailure())
            return;
    }
    // The run went through split index nodes, sub-indexes and a row list
    // past one leaf; strings also down to the deepest level.
    EXPECT_GT(checker.reached.inner_nodes, 0u);
    EXPECT_GT(checker.reached.sub_indexes, 0u);
    EXPECT_GT(checker.reached.inner_row_lists, 0u);
    if (!subject.text(0).empty() || subject.text(1) == "a") {
        EXPECT_EQ(checker.reached.deepest_offset, StringIndex::s_max_offset);
    }
}

} // namespace

// An index made over rows already there is built at once, level by level:
// every shape it can take (a single leaf, full leaves, inner levels, and rows
// sharing a key, which join their slot afterwards) must hold exactly the
// rows, as one built row by row would.
TEST(StringIndex, IndexOverFilledRowsHoldsEveryRow)
{
    std::mt19937_64 rng(test::random_seed());
    for (bool nullable : {false, true}) {
        for (size_t n : {size_t(0), size_t(1), size_t(999), size_t(1000), size_t(1001), size_t(4000)}) {
            SCOPED_TRACE(testing::Message() << "nullable " << nullable << ", rows " << n);
            IntSubject subject(nullable);
            subject.column().destroy_search_index(); // its nodes stay with the table
            std::vector<size_t> model;
            size_t pool = subject.pool_size();
            for (size_t r = 0; r < n; ++r) {
                // Mostly the colliding values when few rows, to share keys.
                size_t v = rng() % 3 == 0 ? size_t(rng() % num_colliding) : size_t(rng() % pool);
                subject.insert(r, v, 1);
                model.push_back(v);
            }
            subject.column().create_search_index();
            ModelCheck checker(subject, model);
            std::vector<size_t> values;
            for (size_t v = 0; v < pool; ++v)
                values.push_back(v);
            checker.check(values, "indexed at once");
            // It goes on as any index does.
            subject.insert(n / 2, 3, 2);
            model.insert(model.begin() + std::ptrdiff_t(n / 2), 2, 3);
            checker.check(values, "rows inserted after");
            if (n == 4000) {
                EXPECT_GT(checker.reached.sub_indexes, 0u);
            }
            // Made through the column, the index hangs from no table slot.
            subject.index().destroy();
            subject.column().destroy_search_index();
        }
    }

    // Past a million keys: three levels.
    IntSubject subject(false);
    auto& col = static_cast<IntegerColumn&>(subject.column());
    col.destroy_search_index();
    const size_t n = 1000 * 1000 + 1500;
    for (size_t r = 0; r < n; ++r)
        col.add(int64_t(r * 7));
    col.create_search_index();
    test::IndexShape shape = check_index(subject.index(), col);
    EXPECT_EQ(shape.error, "");
    EXPECT_EQ(shape.rows, n);
    EXPECT_GT(shape.inner_nodes, 1u);
    for (size_t r : {size_t(0), size_t(1), size_t(999999), n - 1})
        EXPECT_EQ(col.find_first(int64_t(r * 7)), r);
    EXPECT_EQ(col.find_first(int64_t(3)), npos);
    subject.index().destroy();
    col.destroy_search_index();
}

// One test per column kind, each with its own seed.
TEST(StringIndexRandomized, IntegerColumnMatchesAMultimap)
{
    IntSubject subject(false);
    run_against_model(subject, test::random_seed(), 80);
}

TEST(StringIndexRandomized, NullableIntegerColumnMatchesAMultimap)
{
    IntSubject subject(true);
    run_against_model(subject, test::random_seed(), 80);
}

TEST(StringIndexRandomized, StringColumnMatchesAMultimap)
{
    StringSubject subject(false, false);
    run_against_model(subject, test::random_seed(), 80);
}

TEST(StringIndexRandomized, NullableStringColumnMatchesAMultimap)
{
    StringSubject subject(true, false);
    run_against_model(subject, test::random_seed(), 80);
}

TEST(StringIndexRandomized, EnumerationColumnMatchesAMultimap)
{
    StringSubject subject(false, true);
    run_against_model(subject, test::random_seed(), 80);
}

TEST(StringIndexRandomized, NullableEnumerationColumnMatchesAMultimap)
{
    StringSubject subject(true, true);
    run_against_model(subject, test::random_seed(), 80);
}

TEST(StringIndexRandomized, TimestampColumnMatchesAMultimap)
{
    TimestampSubject subject(false);
    run_against_model(subject, test::random_seed(), 80);
}

TEST(StringIndexRandomized, NullableTimestampColumnMatchesAMultimap)
{
    TimestampSubject subject(true);
    run_against_model(subject, test::random_seed(), 80);
}
