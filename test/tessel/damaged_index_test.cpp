// Damaged search indexes: nodes of another kind, flipped inner flags and
// entries past their table; reads through the index read right or refuse.

#include <gtest/gtest.h>
#include <tessel/array.hpp>
#include <tessel/column_mixed.hpp>
#include <tessel/column_string.hpp>
#include <tessel/column_string_enum.hpp>
#include <tessel/column_type.hpp>
#include <tessel/descriptor.hpp>
#include <tessel/disable_sync_to_disk.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/history.hpp>
#include <tessel/image_check.hpp>
#include <tessel/index_string.hpp>
#include <tessel/link_view.hpp>
#include <tessel/query.hpp>
#include <tessel/query_builders.hpp>
#include <tessel/query_columns.hpp>
#include <tessel/query_compare.hpp>
#include <tessel/query_counts.hpp>
#include <tessel/query_links.hpp>
#include <tessel/sort_descriptor.hpp>
#include <tessel/table.hpp>
#include <tessel/table_view.hpp>
#include "support/accessor_support.hpp"
#include "support/child_processes.hpp"
#include "support/damaged_files.hpp"
#include "support/file_bytes.hpp"
#include "support/fuzz_budget.hpp"
#include "support/mixed_cells.hpp"
#include "support/random_seed.hpp"
#include "support/raw_image.hpp"
#include "support/session_support.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iomanip>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tessel;
using namespace tessel::test;

// Search indexes the fuzz found ending the process, each met by the lookup
// the reads make or by the changes a write over makes: refused where met,
// or read through. The target table's 1500 distinct numbers make its index
// root an inner node over leaves.
TEST(DamagedFile, KeptCasesOfSearchIndexesAreRefused)
{
    test::TempDir dir;
    const std::string base = make_session_file(dir.path(), 1500);
    // The index of the target table's first column, after the column.
    auto inner_root = [](RawImage& img) { return inner_root_of_target(img, 1); };
    expect_every_way_refuses_or_reads(base, {
        {"an inner index node naming itself, a cycle of refs",
         [&](RawImage& img) {
             uint64_t root = inner_root(img);
             img.set(root, 2, root);
         }},
        {"an index leaf naming the index's root in place of a row, a cycle through sub-indexes",
         [&](RawImage& img) {
             uint64_t root = inner_root(img);
             uint64_t leaf = img.slot(root, 2);
             ASSERT_EQ(img.slot(leaf, 1) % 2, 1u);
             img.set(leaf, 1, root);
         }},
        {"an index leaf whose keys array is one short of its slots",
         [&](RawImage& img) {
             uint64_t keys = img.slot(img.slot(inner_root(img), 1), 0);
             Array::set_header_size(Array::get_size_from_header(img.header(keys)) - 1, img.header(keys));
         }},
        {"the longest row list of an index whose width type is not bits",
         [&](RawImage& img) {
             // The rows of the target's empty names: the write over takes
             // one of them off the list.
             IndexNodes index;
             collect_index(Image{img.bytes}, img.slot(img.columns(0), 3), index);
             ASSERT_FALSE(index.list_leaves.empty());
             uint64_t longest = index.list_leaves[0];
             for (uint64_t leaf : index.list_leaves) {
                 if (Array::get_size_from_header(img.header(leaf)) > Array::get_size_from_header(img.header(longest)))
                     longest = leaf;
             }
             char* header = img.header(longest);
             header[4] = char((header[4] & ~0x18) | 0x08);
         }},
        {"an index node whose width type is not bits",
         [&](RawImage& img) {
             char* header = img.header(inner_root(img));
             header[4] = char((header[4] & ~0x18) | 0x08);
         }},
    });
}

// An index entry past its table's rows names no row: a removal that shifts
// it down would write it back as a row the table never had. The removal is
// refused; the file stays as it was.
TEST(DamagedFile, ARemovalNeverShiftsAnIndexEntryPastItsTable)
{
    test::TempDir dir;
    // The slot of row 7's value names row 25, of 20.
    auto entry_past = [](std::string& b) {
        uint64_t leaf = first_leaf_of(b, col_type_Int, true);
        bool found = false;
        for (size_t k = 1; k < Image{b}.size(leaf); ++k) {
            if (Image{b}.get(leaf, k) == 2 * 7 + 1) {
                set_element(b, leaf, k, 2 * 25 + 1);
                found = true;
            }
        }
        ASSERT_TRUE(found);
    };
    const std::vector<RefusedChange> linked = {
        {"an index entry of row 25 in a table of 20, then a removal before it", entry_past,
         [](Group& g) { g.get_table(0)->remove(2); }},
    };
    expect_each_case(make_linked_file(dir.path()), linked, change_refused);
    // A list of rows of the paired file's index, one of them past the table.
    const std::vector<RefusedChange> paired = {
        {"a list of two rows of the index whose second is row 25 of 20, then a removal before it",
         [](std::string& b) {
             // The list of rows 18 and 19, whose width holds 25.
             IndexNodes index;
             collect_index(Image{b}, first_leaf_of(b, col_type_Int, true), index);
             uint64_t last = 0;
             for (uint64_t list : index.list_leaves) {
                 if (Image{b}.get(list, 1) == 19)
                     last = list;
             }
             ASSERT_NE(last, 0u);
             ASSERT_GE(Array::get_width_from_header(b.data() + last), 8u);
             set_element(b, last, 1, 25);
         },
         [](Group& g) { g.get_table(0)->remove(0); }},
    };
    expect_each_case(make_paired_file(dir.path()), paired, change_refused);
}

namespace {

// The value of row r of the indexed file: rows 0-199 pair up on 100 keys
// whose values part at the fifth byte (a sub-index per key), rows 200-299
// each have a key of their own, and rows 300-303 share one value (a list
// of rows).
std::string indexed_value(size_t r)
{
    char buffer[16];
    if (r < 200)
        std::snprintf(buffer, sizeof buffer, "k%03zu-%zu", r / 2, r % 2);
    else if (r < 300)
        std::snprintf(buffer, sizeof buffer, "s%03zu", r - 200);
    else
        std::snprintf(buffer, sizeof buffer, "same");
    return buffer;
}

constexpr size_t indexed_rows = 304;

// A table "t" of one indexed string column of the values, whose index
// nodes hold at most four keys.
std::string make_indexed_file(const std::string& dir, const std::vector<std::string>& values)
{
    std::string path = util::File::resolve("indexed", dir);
    StringIndex::NodeSizeScope small_nodes(4);
    Group group;
    TableRef t = group.add_table("t");
    t->add_column(type_String, "s");
    t->add_empty_row(values.size());
    for (size_t r = 0; r < values.size(); ++r)
        t->set_string(0, r, values[r]);
    t->add_search_index(0);
    group.write_to_path(path);
    return read_file_bytes(path);
}

// The values of indexed_value: an index four levels deep, root to leaves.
std::vector<std::string> indexed_values()
{
    std::vector<std::string> values;
    for (size_t r = 0; r < indexed_rows; ++r)
        values.push_back(indexed_value(r));
    return values;
}

} // namespace

// An index node whose inner-node flag is flipped fits the index's role
// either way: a leaf read as an inner node, an inner node read as a leaf.
// Every lookup through it reads right or refuses, and so does every change
// that passes through it, where lookups missed rows without a word and
// changes wrote a wrong index.
TEST(DamagedFile, AnIndexNodeWhoseInnerFlagIsFlippedReadsRightOrRefuses)
{
    const std::vector<std::string> indexed = indexed_values();
    // Filed last, AAAA is the first key: the first leaf and the inner node
    // above it hold it alone, and its rows begin with AAAA twice, and then
    // with ~~~~.
    std::vector<std::string> one_key_first;
    for (size_t i = 0; i < 13; ++i) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "a%03zu", i);
        one_key_first.push_back(buffer);
    }
    one_key_first.push_back("AAAAAAAA");
    one_key_first.push_back("AAAA~~~~");
    auto index_root = [](RawImage& img) { return img.slot(img.columns(0), 1); };
    auto inner = [](RawImage& img, uint64_t node) { return Array::get_is_inner_bptree_node_from_header(img.header(node)); };
    struct Damage {
        const char* what;
        // The node to flip, and a row whose lookup and change pass through it.
        std::function<uint64_t(RawImage&)> node;
        size_t row;
        const std::vector<std::string>* values = nullptr; // the indexed values if none
    } damages[] = {
        {"the root, read as a leaf", [&](RawImage& img) { return index_root(img); }, 0},
        {"an inner node below the root, read as a leaf",
         [&](RawImage& img) {
             uint64_t node = img.slot(index_root(img), 1);
             EXPECT_TRUE(inner(img, node));
             return node;
         },
         0},
        {"the last inner node above leaves, read as a leaf",
         [&](RawImage& img) {
             uint64_t node = index_root(img);
             while (inner(img, img.slot(node, Array::get_size_from_header(img.header(node)) - 1)))
                 node = img.slot(node, Array::get_size_from_header(img.header(node)) - 1);
             return node;
         },
         indexed_rows - 1},
        {"the first leaf, its keys' rows in sub-indexes, read as an inner node",
         [&](RawImage& img) {
             uint64_t node = index_root(img);
             while (inner(img, node))
                 node = img.slot(node, 1);
             EXPECT_EQ(img.slot(node, 1) % 2, 0u);
             return node;
         },
         0},
        {"a sub-index of two rows, read as an inner node",
         [&](RawImage& img) {
             uint64_t node = index_root(img);
             while (inner(img, node))
                 node = img.slot(node, 1);
             return img.slot(node, 1);
         },
         1},
        // Taken for the sub-index of AAAA, that inner node ends on AAAA, and
        // its first row has AAAA 4 bytes on too: only its last row tells.
        {"the root above an inner node of one key, its rows' first 4 bytes repeated, read as a leaf",
         [&](RawImage& img) {
             uint64_t root = index_root(img);
             uint64_t first = img.slot(root, 1);
             EXPECT_TRUE(inner(img, first));
             EXPECT_EQ(Array::get_size_from_header(img.header(first)), 2u);
             EXPECT_EQ(Array::get_size_from_header(img.header(img.slot(first, 1))), 2u);
             return root;
         },
         14, &one_key_first},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        const std::vector<std::string>& values = d.values ? *d.values : indexed;
        test::TempDir dir;
        const std::string base = make_indexed_file(dir.path(), values);
        Group intact(BinaryData(base.data(), base.size()), false);
        TableRef want = intact.get_table(0);
        RawImage img{base};
        uint64_t node = d.node(img);
        set_kind(img, node, inner_bit, inner(img, node) ? 0 : inner_bit);
        Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
        TableRef t = group.get_table(0);
        size_t refused = 0;
        auto read_right_or_refused = [&](const char* what, auto read, auto right) {
            group.get_alloc().forget_damage();
            try {
                EXPECT_EQ(read(), right()) << what;
            }
            catch (const InvalidDatabase&) {
                ++refused;
            }
        };
        for (const std::string& value : values) {
            SCOPED_TRACE(value);
            StringData v = value;
            read_right_or_refused("find_first", [&] { return t->find_first_string(0, v); },
                                  [&] { return want->find_first_string(0, v); });
            read_right_or_refused("count", [&] { return Query(*t).equal(0, v).count(); },
                                  [&] { return Query(*want).equal(0, v).count(); });
            read_right_or_refused("find_all", [&] { return Query(*t).equal(0, v).find_all().size(); },
                                  [&] { return Query(*want).equal(0, v).find_all().size(); });
        }
        EXPECT_GT(refused, 0u);
        // A change through the node: it is refused, never written into a
        // wrong index.
        for (auto change : std::vector<std::function<void(Table&)>>{
                 [&](Table& t) { t.set_string(0, d.row, "k999-9"); },
                 [&](Table& t) { t.remove(d.row); },
                 [&](Table& t) { t.set_string(0, t.add_empty_row(), values[d.row]); },
             }) {
            Group writer(BinaryData(img.bytes.data(), img.bytes.size()), false);
            EXPECT_THROW(change(*writer.get_table(0)), InvalidDatabase);
        }
    }
}

// A leaf read as an inner node takes each of its sub-indexes for a child,
// and one whose last key, 4 bytes on, is the leaf's key for it passes for
// one. Where its first key is no greater than the key that the inner nodes
// put before it, in the leaf or in a node above, as no child's is, that
// tells. Where no key lies before it (the first leaf of a sub-index), or
// its keys lie above the one before, a lookup sent to it by the leaf's key
// reads the needle 4 bytes short below: the rows at either edge of a node
// it meets there do not have the node's keys at the offset it reads. Every
// lookup and change through the leaf reads right or refuses, where lookups
// of the sub-index's values missed them unmarked.
TEST(DamagedFile, AnIndexLeafReadAsAnInnerNodeWhoseSubIndexEndsOnTheLeafsKeyReadsRightOrRefuses)
{
    struct Case {
        const char* where;
        // Keys before the value's, the values that share its first 4 bytes,
        // and the leaf to flip: the one the first value's keys lead to,
        // through the sub-indexes of all but the last of them.
        size_t keys_before;
        std::vector<std::string> shared;
        size_t leaf_keys;
        // How many levels above the leaf the nearest key before it lies in
        // its tree (npos: none, the leaf is its tree's first), and how many
        // of the shared values' lookups meet the damage and are refused.
        size_t levels_up;
        size_t refusing;
    } cases[] = {
        // The rows of "mmmm" have the keys AAAA, BBBB and mmmm 4 bytes on.
        {"the key before it in the leaf", 5, {"mmmmAAAA", "mmmmBBBB", "mmmmmmmm"}, 1, 0, 3},
        {"the key before it in the inner node above", 4, {"mmmmAAAA", "mmmmBBBB", "mmmmmmmm"}, 1, 1, 3},
        {"the key before it in the root", 16, {"mmmmAAAA", "mmmmBBBB", "mmmmmmmm"}, 1, 2, 3},
        // The rows of "mmmmaaaa" have the keys X000 (the value's end) and
        // aaaa 8 bytes on, in the first leaf of the sub-index of "mmmm".
        {"no key before it, at a sub-index's left edge", 5,
         {"mmmmaaaa", "mmmmaaaaaaaa", "mmmmbbbb", "mmmmcccc", "mmmmdddd", "mmmmeeee"}, 2, npos, 4},
        // The sub-index of "mmmm" holds one key, mmmm: its rows begin alike
        // up to the next 4 bytes, where they have mmmm and zzzz.
        {"its keys above the one before, the next level parting later", 5, {"mmmmmmmmmmmm", "mmmmmmmmzzzz"}, 1, 0,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        std::vector<std::string> values;
        char buffer[24];
        for (size_t i = 0; i < c.keys_before; ++i) {
            std::snprintf(buffer, sizeof buffer, "a%03zu", i);
            values.push_back(buffer);
        }
        values.insert(values.end(), c.shared.begin(), c.shared.end());
        for (size_t i = 0; i < 12; ++i) {
            std::snprintf(buffer, sizeof buffer, "q%03zu", i);
            values.push_back(buffer);
        }
        test::TempDir dir;
        const std::string base = make_indexed_file(dir.path(), values);

        // The leaf, and the levels above it in its tree to the nearest slot
        // that is not its node's first.
        RawImage img{base};
        uint64_t node = img.slot(img.columns(0), 1);
        size_t levels_up = 0;
        bool left_edge = true;
        for (size_t offset = 0;;) {
            const int32_t key = StringIndex::create_key(c.shared[0], offset);
            const char* header = img.header(node);
            uint64_t keys = uint64_t(Array::get(header, 0));
            size_t g = 0;
            while (int32_t(Array::get(img.header(keys), g)) < key)
                ++g;
            levels_up = g != 0 ? 0 : levels_up + 1;
            left_edge = left_edge && g == 0;
            uint64_t next = uint64_t(Array::get(header, g + 1));
            if (Array::get_is_inner_bptree_node_from_header(header)) {
                node = next;
                continue;
            }
            ASSERT_EQ(int32_t(Array::get(img.header(keys), g)), key);
            offset += 4;
            if (offset == 4 * c.leaf_keys)
                break;
            node = next;
            levels_up = 0;
            left_edge = true;
        }
        ASSERT_EQ(left_edge ? npos : levels_up, c.levels_up);
        set_kind(img, node, inner_bit, inner_bit);

        Group intact(BinaryData(base.data(), base.size()), false);
        TableRef want = intact.get_table(0);
        Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
        TableRef t = group.get_table(0);
        size_t refused = 0;
        for (const std::string& value : values) {
            SCOPED_TRACE(value);
            StringData v = value;
            std::function<size_t(Table&)> reads[] = {
                [&](Table& t) { return t.find_first_string(0, v); },
                [&](Table& t) { return Query(t).equal(0, v).count(); },
                [&](Table& t) { return Query(t).equal(0, v, false).find_all().size(); },
            };
            for (auto& read : reads) {
                group.get_alloc().forget_damage();
                try {
                    EXPECT_EQ(read(*t), read(*want));
                }
                catch (const InvalidDatabase&) {
                    ++refused;
                }
            }
        }
        EXPECT_GE(refused, 3 * c.refusing);
        const size_t row = c.keys_before;
        const std::string other = c.shared[0] + "CCCC";
        for (auto change : std::vector<std::function<void(Table&)>>{
                 [&](Table& t) { t.set_string(0, row, other); },
                 [&](Table& t) { t.remove(row + 1); },
                 [&](Table& t) { t.set_string(0, t.add_empty_row(), c.shared[0]); },
             }) {
            Group writer(BinaryData(img.bytes.data(), img.bytes.size()), false);
            EXPECT_THROW(change(*writer.get_table(0)), InvalidDatabase);
        }
    }
}
