// Damaged nodes: a header that gives a node another kind, shape or count
// than its role, a leaf or a spec of another shape, and the accessors built
// over them: each is refused where it is met and the group reads on.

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

namespace {

// Stores `type` as the type of the first cell of the mixed column of the
// table with a column of each type: in a leaf of nibbles, the low one.
void set_first_mixed_type(RawImage& img, int type)
{
    uint64_t types = img.slot(img.slot(img.columns(every), slot_of(7)), 0);
    ASSERT_FALSE(Array::get_is_inner_bptree_node_from_header(img.header(types)));
    size_t width = Array::get_width_from_header(img.header(types));
    ASSERT_TRUE(width == 4 || width == 8) << width;
    char& first = img.header(types)[8];
    first = char(width == 4 ? (first & 0xF0) | type : type);
}

} // namespace

// Damage the fuzz found ending the process, kept as files: each is refused
// where a way of opening meets it, or read through, and the process goes on.
TEST(DamagedFile, KeptCasesAreRefused)
{
    test::TempDir dir;
    const std::string base = make_session_file(dir.path(), 30);
    expect_every_way_refuses_or_reads(base, {
        {"a ref cycle, followed when the image is written",
         [&](RawImage& img) {
             // The subtable column's root names the columns array above it.
             img.set(img.columns(every), slot_of(6), img.columns(every));
         }},
        {"free space over a live node, reused by a commit",
         [&](RawImage& img) {
             uint64_t positions = img.slot(img.top, 3), lengths = img.slot(img.top, 4);
             ASSERT_GT(Array::get_size_from_header(img.bytes.data() + positions), 0u);
             img.set(positions, 0, img.columns(every));
             img.set(lengths, 0, 8);
         }},
        {"a ref past the end of the file",
         [&](RawImage& img) { img.set(img.columns(every), 0, img.bytes.size() + 64); }},
        {"a column type out of range",
         [&](RawImage& img) {
             // The first byte of the types holds the first column's type
             // (and the second's, when they are narrower than a byte).
             img.bytes[img.slot(img.spec(every), 0) + 8] = char(0xFF);
         }},
        {"a string past the mapping",
         [&](RawImage& img) {
             // A string's blob, whose size now reaches far past the end of
             // the file.
             uint64_t blob = img.first_long_string(every, slot_of(3));
             for (size_t i = 5; i < 8; ++i)
                 img.bytes[blob + i] = char(0xFF);
         }},
        {"a string's blob flagged as a value stored in chunks",
         [&](RawImage& img) {
             // Reading it as one piece ended the process.
             uint64_t blob = img.first_long_string(every, slot_of(3));
             img.bytes[blob + 4] |= char(0x20);
             ASSERT_TRUE(Array::get_context_flag_from_header(img.bytes.data() + blob));
         }},
        {"a string's blob emptied of its terminating zero",
         [&](RawImage& img) {
             // Its reader took all of it but one byte, of none.
             uint64_t blob = img.first_long_string(every, slot_of(3));
             Array::set_header_size(0, img.bytes.data() + blob);
         }},
        {"a mixed column's top naming a pool of timestamps at 0",
         [&](RawImage& img) {
             // Its accessor built the pool from whatever lies at 0.
             uint64_t top = img.slot(img.columns(every), slot_of(7));
             char* header = img.bytes.data() + top;
             ASSERT_EQ(Array::get_size_from_header(header), 3u);
             size_t bytes = Array::get_byte_size_from_header(header);
             Array::set_header_size(4, header);
             ASSERT_EQ(Array::get_byte_size_from_header(header), bytes);
             img.set(top, 3, 0);
         }},
        {"a negative link in a leaf's second slot",
         [&](RawImage& img) {
             // A sort through the link read past a leaf; a write over it
             // ended the process.
             uint64_t leaf = img.slot(img.columns(every), slot_of(12));
             ASSERT_FALSE(Array::get_is_inner_bptree_node_from_header(img.header(leaf)));
             img.set(leaf, 1, ~uint64_t(0));
         }},
        {"a tagged backlink past its origin table",
         [&](RawImage& img) {
             // A target row that one link names keeps that row tagged in
             // the target's backlink column, after its own columns.
             uint64_t cols = img.columns(0);
             for (size_t slot = 5; slot < Array::get_size_from_header(img.header(cols)); ++slot) {
                 uint64_t leaf = img.slot(cols, slot);
                 for (size_t k = 0; k < Array::get_size_from_header(img.header(leaf)); ++k) {
                     if (img.slot(leaf, k) % 2 == 1) {
                         img.set(leaf, k, 2 * 50 + 1);
                         return;
                     }
                 }
             }
             FAIL() << "no tagged backlink";
         }},
        {"a timestamp column that is not nullable holding the null marker",
         [&](RawImage& img) {
             // It read as null, whose seconds ended the process.
             uint64_t seconds = img.slot(img.slot(img.columns(every), slot_of(14)), 0);
             ASSERT_FALSE(Array::get_is_inner_bptree_node_from_header(img.header(seconds)));
             img.set(seconds, 2, img.slot(seconds, 0));
         }},
        {"a subtable's columns past the end of the file",
         [&](RawImage& img) {
             // They read as a node of no elements, and the nullable integer
             // column they then name as 2^64 - 1 rows, read one by one.
             uint64_t leaf = img.slot(img.columns(every), slot_of(6));
             ASSERT_FALSE(Array::get_is_inner_bptree_node_from_header(img.header(leaf)));
             for (size_t k = 0; k < Array::get_size_from_header(img.header(leaf)); ++k) {
                 if (img.slot(leaf, k) != 0) {
                     img.set(leaf, k, img.bytes.size() + 56);
                     return;
                 }
             }
             FAIL() << "no subtable with rows";
         }},
        {"the chunk flag on a small leaf's blob",
         [&](RawImage& img) {
             // It read right; the first write to the leaf ended the process.
             uint64_t blob = img.first_blob_of_small_leaf();
             ASSERT_NE(blob, 0u);
             img.header(blob)[4] |= context_bit;
         }},
        {"a mixed cell of a type no writer stores",
         [&](RawImage& img) {
             // Reading the cell ended the process. Type 3 names no kind of
             // value.
             set_first_mixed_type(img, 3);
         }},
        {"a mixed cell of a timestamp in a column that holds none",
         [&](RawImage& img) {
             // The column's top has no pool of timestamps: reading the cell
             // ended the process.
             uint64_t top = img.slot(img.columns(every), slot_of(7));
             ASSERT_EQ(Array::get_size_from_header(img.header(top)), 3u);
             set_first_mixed_type(img, 8);
         }},
        {"a timestamp column's nanoseconds shorter than its seconds",
         [&](RawImage& img) {
             // A row moved over the one erased reached past the nanoseconds.
             uint64_t nanoseconds = img.slot(img.slot(img.columns(every), slot_of(9)), 1);
             ASSERT_FALSE(Array::get_is_inner_bptree_node_from_header(img.header(nanoseconds)));
             ASSERT_GT(Array::get_size_from_header(img.header(nanoseconds)), 1u);
             Array::set_header_size(1, img.header(nanoseconds));
         }},
        {"a string column's root naming its table's columns, a leaf of values in one blob",
         [&](RawImage& img) {
             // Its offsets are then the integer column's leaf, as many as
             // the table's rows, the last far past its blob: a write of a
             // string there ended the process.
             img.set(img.columns(every), slot_of(3), img.columns(every));
         }},
        {"a mixed cell's subtable naming a table of the group, with its link columns",
         [&](RawImage& img) {
             // A link list of a table outside the group has no target: a
             // read of its first link ended the process.
             uint64_t data = img.slot(img.slot(img.columns(every), slot_of(7)), 1);
             ASSERT_FALSE(Array::get_is_inner_bptree_node_from_header(img.header(data)));
             ASSERT_EQ(img.slot(img.slot(img.slot(img.columns(every), slot_of(7)), 0), 6), 5u);
             img.set(data, 6, img.table(every));
         }},
    });
}

// A refused build of a table's accessors leaves none half built: the app
// reads on, the other table reads as it did and the damaged one refuses
// again. The two tables link both ways, so building either builds the
// other's accessors; a build refused after it had made or paired them left
// link columns without a target and backlinks without an origin, and the
// next read ended the process.
TEST(DamagedFile, KeptCasesOfRefusedAccessorBuildsReadOn)
{
    test::TempDir dir;
    const std::string base = make_session_file(dir.path(), 30);
    auto swap_slots = [](RawImage& img, uint64_t node_a, size_t a, uint64_t node_b, size_t b) {
        uint64_t ref_a = img.slot(node_a, a), ref_b = img.slot(node_b, b);
        img.set(node_a, a, ref_b);
        img.set(node_b, b, ref_a);
    };
    expect_every_way_refuses_or_reads(base, {
        {"two columns sharing a root node, of another table's rows",
         [&](RawImage& img) { img.set(img.columns(every), slot_of(2), img.slot(img.columns(0), 0)); }},
        {"alike nodes of the two tables swapped",
         [&](RawImage& img) { swap_slots(img, img.columns(every), slot_of(0), img.columns(0), 0); }},
        {"a subtable column's root swapped with the other table's list of links",
         [&](RawImage& img) { swap_slots(img, img.columns(every), slot_of(6), img.columns(0), 2); }},
        {"a table's columns one fewer than its spec's",
         [&](RawImage& img) {
             char* header = img.header(img.columns(every));
             Array::set_header_size(Array::get_size_from_header(header) - 1, header);
         }},
        {"a subtable's columns of no columns",
         [&](RawImage& img) {
             // Its size, counted from its nodes without an accessor, ended
             // the process.
             uint64_t leaf = img.slot(img.columns(every), slot_of(6));
             for (size_t k = 0; k < Array::get_size_from_header(img.header(leaf)); ++k) {
                 if (uint64_t columns = img.slot(leaf, k)) {
                     Array::set_header_size(0, img.header(columns));
                     return;
                 }
             }
             FAIL() << "no subtable with rows";
         }},
        {"a link column's root retargeted to its backlinks'",
         [&](RawImage& img) {
             uint64_t cols = img.columns(0);
             img.set(img.columns(every), slot_of(12), img.slot(cols, Array::get_size_from_header(img.header(cols)) - 1));
         }},
    });
}

// A refused build drops the accessors it made and no other: a table, a row
// and a view the app took before, over a table outside the refused build,
// stay attached and read as they did, however often the build is refused.
TEST(DamagedFile, ARefusedBuildLeavesTheAccessorsTheAppHeldOverOtherTables)
{
    test::TempDir dir;
    const std::string base = make_session_file(dir.path(), 30);
    const std::vector<std::pair<const char*, std::function<void(RawImage&)>>> damages = {
        {"a table's columns one fewer than its spec's",
         [](RawImage& img) {
             char* header = img.header(img.columns(every));
             Array::set_header_size(Array::get_size_from_header(header) - 1, header);
         }},
        {"a link column's root retargeted to its backlinks'",
         [](RawImage& img) {
             uint64_t cols = img.columns(0);
             img.set(img.columns(every), slot_of(12),
                     img.slot(cols, Array::get_size_from_header(img.header(cols)) - 1));
         }},
    };
    for (const auto& [name, damage] : damages) {
        SCOPED_TRACE(name);
        RawImage img{base};
        damage(img);
        std::string path = dir.path("case");
        write_file(path, img.bytes);
        Group group(path);
        TableRef extra = group.get_table("extra");
        Row row(extra.get(), 2);
        TableView view = Query(*extra).find_all();
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_THROW(group.get_table("every"), InvalidDatabase);
            EXPECT_THROW(group.get_table("target"), InvalidDatabase);
            ASSERT_TRUE(extra->is_attached());
            ASSERT_TRUE(row.is_attached());
            ASSERT_TRUE(view.is_attached());
            EXPECT_EQ(extra->get_string(1, 1), std::string(30, 'm'));
            EXPECT_EQ(row.get_index(), 2u);
            EXPECT_EQ(extra->get_string(0, row.get_index()), std::string(70, 'e'));
            view.sync_if_needed();
            EXPECT_EQ(view.size(), 3u);
        }
    }
}

// A leaf of no lists at all, elements of no width, holds any count its
// header gives in the same eight bytes: a list added in it sized the
// leaf's copy by that count, and the process ran out of memory.
TEST(DamagedFile, KeptCasesOfLeavesFullerThanAnyWrittenAreRefused)
{
    test::TempDir dir;
    const std::string base = make_written_file(dir.path(), 1500);
    expect_every_way_refuses_or_reads(base, {
        {"a leaf of the target's backlink lists holding 5146132",
         [&](RawImage& img) {
             // The second leaf: the first holds the one list of row 3.
             char* leaf = img.header(img.slot(inner_root_of_target(img, 4), 2));
             ASSERT_TRUE(Array::get_hasrefs_from_header(leaf));
             ASSERT_EQ(Array::get_width_from_header(leaf), 0u);
             ASSERT_EQ(Array::get_size_from_header(leaf), 500u);
             Array::set_header_size(5146132, leaf);
         }},
    });
}

namespace {

// The first element of a node of refs that names a node.
size_t first_child(RawImage& img, uint64_t node)
{
    for (size_t k = 0; k < Array::get_size_from_header(img.header(node)); ++k) {
        uint64_t v = img.slot(node, k);
        if (v != 0 && v % 2 == 0)
            return k;
    }
    ADD_FAILURE() << "no child";
    return 0;
}

// Nodes whose header gives them another kind than the role their parent
// gives them: a flag of refs, an inner node's flag, a width type, a count
// or a child ref changed, in the file make_session_file writes of 30 rows.
// Each column type's root (a leaf here: the table has 13 rows), the nodes
// below the roots of columns of more than one part, and a spec's parts.
std::vector<KeptCase> nodes_of_another_kind()
{
    auto root = [](RawImage& img, size_t column) { return img.slot(img.columns(every), slot_of(column)); };
    // The leaf of the extra table's medium strings: offsets, then a blob.
    auto medium_leaf = [](RawImage& img) {
        uint64_t leaf = img.slot(img.columns(2), 1);
        EXPECT_TRUE(Array::get_hasrefs_from_header(img.header(leaf)));
        EXPECT_FALSE(Array::get_context_flag_from_header(img.header(leaf)));
        return leaf;
    };
    return {
        {"an integer column's leaf root flagged as holding refs",
         [=](RawImage& img) { set_kind(img, root(img, 0), has_refs_bit, has_refs_bit); }},
        {"an integer column's leaf root flagged as an inner node without refs",
         [=](RawImage& img) { set_kind(img, root(img, 0), inner_bit, inner_bit); }},
        {"an integer column's leaf root flagged as an inner node",
         [=](RawImage& img) { set_kind(img, root(img, 0), inner_bit | has_refs_bit, inner_bit | has_refs_bit); }},
        {"an integer column's leaf root of no width type",
         [=](RawImage& img) { set_wtype(img, root(img, 0), Array::wtype_Ignore); }},
        {"an integer column's leaf root counting more than its bytes",
         [=](RawImage& img) { Array::set_header_size(0xFFFFFF, img.header(root(img, 0))); }},
        {"a nullable integer column's leaf root of byte-multiple width",
         [=](RawImage& img) { set_wtype(img, root(img, 1), Array::wtype_Multiply); }},
        {"a string column's leaf of blobs flagged as holding no refs",
         [=](RawImage& img) { set_kind(img, root(img, 3), has_refs_bit, 0); }},
        {"a nullable string column's leaf of blobs flagged as holding no refs",
         [=](RawImage& img) { set_kind(img, root(img, 4), has_refs_bit, 0); }},
        {"a nullable string column's leaf of blobs flagged as a leaf of medium strings",
         [=](RawImage& img) { set_kind(img, root(img, 4), context_bit, 0); }},
        {"a leaf of medium strings flagged as a leaf of blobs",
         [=](RawImage& img) { set_kind(img, medium_leaf(img), context_bit, context_bit); }},
        {"a leaf of medium strings flagged as holding no refs",
         [=](RawImage& img) { set_kind(img, medium_leaf(img), has_refs_bit, 0); }},
        {"a binary column's leaf of blobs flagged as a leaf of small values",
         [=](RawImage& img) { set_kind(img, root(img, 5), context_bit, 0); }},
        {"a string column's leaf of blobs flagged as an inner node",
         [=](RawImage& img) { set_kind(img, root(img, 4), inner_bit, inner_bit); }},
        {"a link list column's leaf flagged as an inner node",
         [=](RawImage& img) { set_kind(img, root(img, 13), inner_bit, inner_bit); }},
        {"a string column's leaf of blobs of byte-multiple width",
         [=](RawImage& img) { set_wtype(img, root(img, 3), Array::wtype_Multiply); }},
        {"a leaf of medium strings whose offsets hold refs",
         [=](RawImage& img) { set_kind(img, img.slot(medium_leaf(img), 0), has_refs_bit, has_refs_bit); }},
        {"a leaf of medium strings whose offsets are an inner node",
         [=](RawImage& img) {
             set_kind(img, img.slot(medium_leaf(img), 0), inner_bit | has_refs_bit, inner_bit | has_refs_bit);
         }},
        {"a leaf of medium strings whose blob is past the committed part",
         [=](RawImage& img) { img.set(medium_leaf(img), 1, past_committed(img)); }},
        {"a leaf of medium strings whose blob counts more than its bytes",
         [=](RawImage& img) { Array::set_header_size(0xFFFFF0, img.header(img.slot(medium_leaf(img), 1))); }},
        {"a binary column's leaf of blobs flagged as holding no refs",
         [=](RawImage& img) { set_kind(img, root(img, 5), has_refs_bit, 0); }},
        {"a binary column's leaf of blobs of no width type",
         [=](RawImage& img) { set_wtype(img, root(img, 5), Array::wtype_Ignore); }},
        {"a timestamp column's top flagged as an inner node",
         [=](RawImage& img) { set_kind(img, root(img, 9), inner_bit, inner_bit); }},
        {"a timestamp column's top flagged as holding no refs",
         [=](RawImage& img) { set_kind(img, root(img, 9), has_refs_bit, 0); }},
        {"a timestamp column's seconds past the committed part",
         [=](RawImage& img) { img.set(root(img, 9), 0, past_committed(img)); }},
        {"a timestamp column's seconds flagged as holding refs",
         [=](RawImage& img) { set_kind(img, img.slot(root(img, 9), 0), has_refs_bit, has_refs_bit); }},
        {"a timestamp column's nanoseconds of byte-multiple width",
         [=](RawImage& img) { set_wtype(img, img.slot(root(img, 9), 1), Array::wtype_Multiply); }},
        {"a link list column's leaf flagged as holding no refs",
         [=](RawImage& img) { set_kind(img, root(img, 13), has_refs_bit, 0); }},
        {"a link list column's list past the committed part",
         [=](RawImage& img) {
             uint64_t leaf = root(img, 13);
             img.set(leaf, first_child(img, leaf), past_committed(img));
         }},
        {"a link list column's list of no width type",
         [=](RawImage& img) {
             uint64_t leaf = root(img, 13);
             set_wtype(img, img.slot(leaf, first_child(img, leaf)), Array::wtype_Ignore);
         }},
        {"a subtable column's leaf flagged as holding no refs",
         [=](RawImage& img) { set_kind(img, root(img, 6), has_refs_bit, 0); }},
        {"a subtable column's leaf flagged as an inner node",
         [=](RawImage& img) { set_kind(img, root(img, 6), inner_bit, inner_bit); }},
        {"a subtable's columns flagged as an inner node",
         [=](RawImage& img) {
             uint64_t leaf = root(img, 6);
             set_kind(img, img.slot(leaf, first_child(img, leaf)), inner_bit, inner_bit);
         }},
        {"a subtable's columns flagged as holding no refs",
         [=](RawImage& img) {
             uint64_t leaf = root(img, 6);
             set_kind(img, img.slot(leaf, first_child(img, leaf)), has_refs_bit, 0);
         }},
        {"a spec's top flagged as an inner node",
         [=](RawImage& img) { set_kind(img, img.spec(every), inner_bit, inner_bit); }},
        {"a spec's names of bit-packed width",
         [=](RawImage& img) { set_wtype(img, img.slot(img.spec(every), 1), Array::wtype_Bits); }},
        {"a spec's names flagged as holding refs",
         [=](RawImage& img) { set_kind(img, img.slot(img.spec(every), 1), has_refs_bit, has_refs_bit); }},
        {"a spec's attributes of no width type",
         [=](RawImage& img) { set_wtype(img, img.slot(img.spec(every), 2), Array::wtype_Ignore); }},
        {"a spec's types flagged as an inner node",
         [=](RawImage& img) { set_kind(img, img.slot(img.spec(every), 0), inner_bit, inner_bit); }},
        {"a spec's names past the committed part",
         [=](RawImage& img) { img.set(img.spec(every), 1, past_committed(img)); }},
    };
}

// Of those, the nodes a read reaches below the accessors the group builds.
const std::set<std::string> reached_by_reads = {
    "a leaf of medium strings whose offsets hold refs",
    "a leaf of medium strings whose offsets are an inner node",
    "a leaf of medium strings whose blob is past the committed part",
    "a leaf of medium strings whose blob counts more than its bytes",
    "a leaf of medium strings flagged as a leaf of blobs",
    "a leaf of medium strings flagged as holding no refs",
    "a link list column's list past the committed part",
    "a link list column's list of no width type",
};

} // namespace

// Each is refused where a way of opening meets it, or read as the base
// reads.
TEST(DamagedFile, KeptCasesOfNodesOfAnotherKindThanTheirRoleAreRefused)
{
    test::TempDir dir;
    expect_every_way_refuses_or_reads(make_session_file(dir.path(), 30), nodes_of_another_kind());
}

// Each node an accessor is built on is checked against its role where the
// accessor is first built: the build refuses, before any value is read
// over a node of another kind, and the group reads on.
TEST(DamagedFile, ANodeOfAnotherKindThanItsRoleIsRefusedWhereItsAccessorIsBuilt)
{
    test::TempDir dir;
    const std::string base = make_session_file(dir.path(), 30);
    for (const KeptCase& c : nodes_of_another_kind()) {
        if (reached_by_reads.count(c.name))
            continue;
        SCOPED_TRACE(c.name);
        RawImage img{base};
        c.damage(img);
        std::string path = dir.path("case");
        write_file(path, img.bytes);
        Group group(path);
        auto build = [&] {
            for (size_t t = 0; t < group.size(); ++t) {
                TableRef table = group.get_table(t);
                if (table->get_name() != "every")
                    continue;
                for (size_t r = 0; r < table->size(); ++r)
                    table->get_subtable(6, r);
            }
        };
        EXPECT_THROW(build(), InvalidDatabase);
        // The other tables link to each other; this one stands alone.
        TableRef extra = group.get_table("extra");
        EXPECT_EQ(extra->size(), 3u);
        EXPECT_EQ(extra->get_string(0, 2), std::string(70, 'e'));
        EXPECT_FALSE(group.met_damage());
    }
}

// A table's spec and its relations to the columns and the other tables,
// which the accessors trust once attached: without the open's walk they
// ended the process (fatal checks, a logic error), now each is refused.
// A table of one column has no other column to tell its number of rows by:
// a leaf of nullable integers that reads with no null marker read as
// 2^64 - 1 rows, each then read one by one.
TEST(DamagedFile, AnOnlyColumnOfNullableIntegersWithoutItsLeafIsRefusedOrReadsEmpty)
{
    test::TempDir dir;
    std::string path = util::File::resolve("one-column", dir.path());
    {
        Group group;
        TableRef table = group.add_table("counts");
        table->add_column(type_Int, "n", true);
        table->add_empty_row(5);
        table->set_int(0, 1, 7);
        group.write_to_path(path);
    }
    const std::string base = read_file_bytes(path);
    auto leaf = [](RawImage& img) {
        uint64_t leaf = img.slot(img.columns(0), 0);
        EXPECT_EQ(Array::get_size_from_header(img.header(leaf)), 6u);
        return leaf;
    };
    expect_every_way_refuses_or_reads(base, {
        {"the column's leaf past the end of the file",
         [&](RawImage& img) { img.set(img.columns(0), 0, (img.bytes.size() + 7) / 8 * 8 + 64); }},
        {"the column's leaf emptied of its null marker",
         [&](RawImage& img) { Array::set_header_size(0, img.header(leaf(img))); }},
        {"the column's leaf at the file's header",
         [&](RawImage& img) { img.set(img.columns(0), 0, 0); }},
    });
}

TEST(DamagedFile, KeptCasesOfSpecsAreRefused)
{
    test::TempDir dir;
    const std::string base = make_session_file(dir.path(), 30);
    // Slot 3 of a spec: for "every" the subtable column's spec, then the
    // targets of the link and link list columns, then two entries per
    // backlink column; for "target" its link list's target, then the pairs.
    auto subspecs = [](RawImage& img, size_t table) { return img.slot(img.spec(table), 3); };
    auto cut = [](RawImage& img, uint64_t node) {
        Array::set_header_size(Array::get_size_from_header(img.header(node)) - 1, img.header(node));
    };
    expect_every_way_refuses_or_reads(base, {
        {"a spec's top cut to two slots",
         [&](RawImage& img) { Array::set_header_size(2, img.header(img.spec(every))); }},
        {"a spec's types one short of its names",
         [&](RawImage& img) { cut(img, img.slot(img.spec(every), 0)); }},
        {"a spec's names one short of its types",
         [&](RawImage& img) { cut(img, img.slot(img.spec(every), 1)); }},
        {"a spec's entries one short", [&](RawImage& img) { cut(img, subspecs(img, every)); }},
        {"a table's columns one short", [&](RawImage& img) { cut(img, img.columns(every)); }},
        {"a subtable column's spec entry tagged as a number",
         [&](RawImage& img) {
             uint64_t entries = subspecs(img, every);
             img.set(entries, 0, img.slot(entries, 0) | 1);
         }},
        {"a link column's target zero, no tagged number",
         [&](RawImage& img) { img.set(subspecs(img, every), 1, 0); }},
        {"a link column's target past the group's tables",
         [&](RawImage& img) { img.set(subspecs(img, every), 1, 2 * 7 + 1); }},
        {"a link column's target a table without its backlink column",
         [&](RawImage& img) { img.set(subspecs(img, every), 1, 2 * every + 1); }},
        {"a backlink column's origin column no link column",
         [&](RawImage& img) {
             // The first backlink pair of "target", after its link list's
             // target: origin table, origin column.
             ASSERT_EQ(img.slot(subspecs(img, 0), 1), uint64_t(2 * every + 1));
             img.set(subspecs(img, 0), 2, 2 * 0 + 1);
         }},
    });
    // A compact file, whose last table is the one with a column of each
    // type: the row an app adds after a refusal goes there.
    const std::string written = make_written_file(dir.path(), 30);
    expect_every_way_refuses_or_reads(written, {
        {"a spec's top of refs one bit wide",
         [&](RawImage& img) {
             // Its parts read as no nodes: a spec of no columns over a table
             // of columns. The row added after the refusal of the other
             // table's link was refused as the app's own misuse of a table
             // that has none.
             char* header = img.header(img.spec(every));
             header[4] = char((header[4] & ~7) | 1);
             ASSERT_EQ(Array::get_width_from_header(header), 1u);
         }},
    });
}

// A change over a node whose header says another shape than its tree
// counts on is refused before it changes the node, where it ended the
// process at a check of its own state.
TEST(DamagedFile, AChangeOverANodeOfAnotherShapeIsRefused)
{
    test::TempDir dir;
    const std::vector<RefusedChange> paired = {
        {"a search index's list of two rows with the inner-node bit, then a remove",
         [](std::string& b) {
             Image img{b};
             IndexNodes index;
             collect_index(img, first_leaf_of(b, col_type_Int, true), index);
             ASSERT_FALSE(index.list_leaves.empty());
             ASSERT_EQ(img.size(index.list_leaves.front()), 2u);
             b[index.list_leaves.front() + 4] |= char(0x80);
         },
         [](Group& g) { g.get_table(0)->remove(0); }},
    };
    expect_each_case(make_paired_file(dir.path()), paired, change_refused);

    // The root of the valued file's first integer column, a leaf of all
    // 20 rows, made a leaf of 5.
    auto five_elements = [](std::string& b) {
        uint64_t leaf = first_leaf_of(b, col_type_Int);
        ASSERT_EQ(Image{b}.size(leaf), 20u);
        Array::set_header_size(5, b.data() + leaf);
    };
    const std::vector<RefusedChange> valued = {
        {"an integer column's leaf root of 5 in a table of 20, then a set of row 5", five_elements,
         [](Group& g) { g.get_table(0)->set_int(0, 5, 1); }},
        {"an integer column's leaf root of 5 in a table of 20, then a remove of row 7", five_elements,
         [](Group& g) { g.get_table(0)->remove(7); }},
    };
    expect_each_case(make_valued_file(dir.path()), valued, change_refused);

    // The leaf of the extra table's medium strings: offsets and a blob
    // below a node of two refs, which a change copies, then tells of the
    // copies of its parts.
    auto parts_counted = [](size_t count) {
        return [count](std::string& b) {
            uint64_t leaf = column_places(b).back().root;
            ASSERT_EQ(Image{b}.size(leaf), 2u);
            ASSERT_TRUE(Array::get_hasrefs_from_header(b.data() + leaf));
            Array::set_header_size(count, &b[leaf]);
        };
    };
    const std::vector<RefusedChange> session = {
        {"a leaf of medium strings counting none of its parts, then a set", parts_counted(0),
         [](Group& g) { g.get_table("extra")->set_string(1, 1, "written"); }},
        {"a leaf of medium strings counting its offsets alone, then a set", parts_counted(1),
         [](Group& g) { g.get_table("extra")->set_string(1, 1, "written"); }},
        {"a leaf of medium strings counting none of its parts, then a row added", parts_counted(0),
         [](Group& g) { g.get_table("extra")->add_empty_row(); }},
    };
    expect_each_case(make_session_file(dir.path(), 30), session, change_refused);
}

namespace {

// A table of 3,000 rows with a subtable in every hundredth, so that its
// column of subtables has three leaves.
std::string make_three_leaf_subtables_file(const std::string& dir)
{
    std::string path = util::File::resolve("subtables", dir);
    Group group;
    TableRef t = group.add_table("t");
    DescriptorRef sub;
    t->add_column(type_Table, "sub", false, &sub);
    sub->add_column(type_Int, "x");
    t->add_empty_row(3000);
    for (size_t r = 0; r < 3000; r += 100)
        t->get_subtable(0, r)->add_empty_row(2);
    group.write_to_path(path);
    return read_file_bytes(path);
}

// A file in streaming form as a session's open leaves it, ready for its
// commits.
std::string opened_by_a_session(const std::string& bytes, const std::string& dir)
{
    std::string path = util::File::resolve("opened", dir);
    write_file(path, bytes);
    {
        std::unique_ptr<Replication> repl = make_in_file_history(path);
        SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
    }
    return read_file_bytes(path);
}

// The middle leaf of the first column of the type, of three.
std::function<void(std::string&)> middle_leaf_without_refs(int type)
{
    return [type](std::string& b) {
        for (const ColumnPlace& place : column_places(b)) {
            if (place.type != type)
                continue;
            std::vector<uint64_t> leaves;
            Image{b}.leaves(place.root, leaves);
            ASSERT_EQ(leaves.size(), 3u);
            ASSERT_TRUE(Array::get_hasrefs_from_header(b.data() + leaves[1]));
            b[leaves[1] + 4] &= char(~has_refs_bit);
            return;
        }
        ADD_FAILURE() << "no column of type " << type;
    };
}

} // namespace

// A leaf of a column whose cells name nodes of their own (lists of links,
// lists of backlinks, subtables) without its has-refs bit reads right, but
// a commit writes it alone, without the node a changed cell names: the
// change read as empty after the commit, and fresh as whatever the ref
// then named. Refused before the cell changes.
TEST(DamagedFile, AChangeBelowALeafOfRefsWithoutItsRefsBitIsRefused)
{
    test::TempDir dir;
    // Row r > 0 of t lists target row r, and row 0 lists them all: target
    // row r has a list of two backlinks.
    const std::vector<RefusedChange> links = {
        {"a leaf of lists of links without the bit, then a link added to a list",
         middle_leaf_without_refs(col_type_LinkList),
         [](Group& g) { g.get_table("t")->get_linklist_mutable(1, 1500)->add(3); }},
        {"a leaf of lists of links without the bit, then a link of a list set",
         middle_leaf_without_refs(col_type_LinkList),
         [](Group& g) { g.get_table("t")->get_linklist_mutable(1, 1500)->set(0, 3); }},
        {"a leaf of lists of links without the bit, then a list made where there was none",
         middle_leaf_without_refs(col_type_LinkList), [](Group& g) {
             TableRef t = g.get_table("t");
             t->get_linklist_mutable(1, 1500)->clear();
             t->get_linklist_mutable(1, 1500)->add(3);
         }},
        {"a leaf of backlinks without the bit, then a third link to a row", middle_leaf_without_refs(col_type_BackLink),
         [](Group& g) { g.get_table("t")->get_linklist_mutable(1, 1501)->add(1500); }},
    };
    expect_each_case(opened_by_a_session(make_three_leaf_links_file(dir.path()), dir.path()), links, change_refused);
    const std::vector<RefusedChange> subtables = {
        {"a leaf of subtables without the bit, then a row added to a subtable",
         middle_leaf_without_refs(col_type_Table),
         [](Group& g) { g.get_table("t")->get_subtable(0, 1500)->add_empty_row(); }},
        {"a leaf of subtables without the bit, then a subtable made where there was none",
         middle_leaf_without_refs(col_type_Table),
         [](Group& g) { g.get_table("t")->get_subtable(0, 1501)->add_empty_row(); }},
    };
    expect_each_case(opened_by_a_session(make_three_leaf_subtables_file(dir.path()), dir.path()), subtables,
                     change_refused);
}
