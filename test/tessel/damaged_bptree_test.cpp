// Damaged B+trees: inner nodes that disagree with their leaves about what
// they hold, and the walks, reads, queries and changes that go through them.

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
#include <results.hpp>
#include <shared_tessel.hpp>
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

// Leaves of strings in a column of more than one leaf, shorter than the
// inner nodes count: the write over sets every 47th row, and a write to a
// row past a leaf ended the process. Of the rows past each leaf, the first
// it sets holds an empty name, which the search index finds.
TEST(DamagedFile, KeptCasesOfLeavesShortOfTheirRowsAreRefused)
{
    test::TempDir dir;
    const std::string base = make_session_file(dir.path(), 1500);
    // The first leaf of the target table's names, of strings in one blob
    // since the second commit set a longer one among its rows.
    auto names_leaf = [](RawImage& img) {
        uint64_t leaf = img.slot(inner_root_of_target(img, 2), 1);
        EXPECT_TRUE(Array::get_hasrefs_from_header(img.header(leaf)));
        EXPECT_FALSE(Array::get_context_flag_from_header(img.header(leaf)));
        EXPECT_EQ(Array::get_size_from_header(img.header(leaf)), 2u);
        return leaf;
    };
    expect_every_way_refuses_or_reads(base, {
        {"a leaf of values in one blob whose offsets end before row 987",
         [&](RawImage& img) {
             char* offsets = img.header(img.slot(names_leaf(img), 0));
             ASSERT_EQ(Array::get_size_from_header(offsets), 1000u);
             Array::set_header_size(980, offsets);
         }},
        {"a leaf of short strings that ends before row 1316",
         [&](RawImage& img) {
             char* leaf = img.header(img.slot(inner_root_of_target(img, 2), 2));
             ASSERT_FALSE(Array::get_hasrefs_from_header(leaf));
             ASSERT_EQ(Array::get_size_from_header(leaf), 500u);
             Array::set_header_size(300, leaf);
         }},
    });
}

// Nodes whose header gives them another kind than their role, below roots
// that are inner nodes: the target table's 1500 rows make trees of its
// columns, whose leaves a read reaches by a walk.
TEST(DamagedFile, KeptCasesOfTreeNodesOfAnotherKindThanTheirRoleAreRefused)
{
    test::TempDir dir;
    const std::string base = make_session_file(dir.path(), 1500);
    // The target's integers at slot 0, names at 2, backlink lists at 4.
    auto leaf = [](RawImage& img, size_t slot, size_t child) { return img.slot(inner_root_of_target(img, slot), child); };
    expect_every_way_refuses_or_reads(base, {
        {"an inner root flagged as holding no refs",
         [&](RawImage& img) { set_kind(img, inner_root_of_target(img, 0), has_refs_bit, 0); }},
        {"an inner root of byte-multiple width",
         [&](RawImage& img) { set_wtype(img, inner_root_of_target(img, 0), Array::wtype_Multiply); }},
        {"an inner root's child past the committed part",
         [&](RawImage& img) { img.set(inner_root_of_target(img, 0), 2, past_committed(img)); }},
        {"an integer leaf flagged as an inner node",
         [&](RawImage& img) { set_kind(img, leaf(img, 0, 2), inner_bit | has_refs_bit, inner_bit | has_refs_bit); }},
        {"an integer leaf flagged as holding refs",
         [&](RawImage& img) { set_kind(img, leaf(img, 0, 2), has_refs_bit, has_refs_bit); }},
        {"an integer leaf of no width type",
         [&](RawImage& img) { set_wtype(img, leaf(img, 0, 2), Array::wtype_Ignore); }},
        {"a leaf of short strings of bit-packed width",
         [&](RawImage& img) {
             uint64_t node = leaf(img, 2, 2);
             ASSERT_FALSE(Array::get_hasrefs_from_header(img.header(node)));
             set_wtype(img, node, Array::wtype_Bits);
         }},
        {"a leaf of short strings flagged as an inner node",
         [&](RawImage& img) { set_kind(img, leaf(img, 2, 2), inner_bit, inner_bit); }},
        {"a leaf of backlink lists flagged as an inner node",
         [&](RawImage& img) { set_kind(img, leaf(img, 4, 2), inner_bit, inner_bit); }},
        {"a leaf of short strings flagged as holding refs",
         [&](RawImage& img) { set_kind(img, leaf(img, 2, 2), has_refs_bit, has_refs_bit); }},
        {"a leaf of backlink lists flagged as holding no refs",
         [&](RawImage& img) { set_kind(img, leaf(img, 4, 2), has_refs_bit, 0); }},
    });
}

namespace {

// A file of a table of 20 rows and one of 5, each with an integer, a
// nullable integer and an indexed integer column, every value its row's.
// Written by a session with the in-file history.
std::string make_long_and_short_file(const std::string& dir)
{
    std::string path = util::File::resolve("lengths", dir);
    std::unique_ptr<Replication> repl = make_in_file_history(path);
    SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
    Group& group = sg.begin_write();
    for (std::pair<const char*, size_t> table : {std::pair<const char*, size_t>{"long", 20}, {"short", 5}}) {
        TableRef t = group.add_table(table.first);
        t->add_column(type_Int, "i");
        t->add_column(type_Int, "n", true);
        t->add_column(type_Int, "k");
        t->add_search_index(2);
        t->add_empty_row(table.second);
        for (size_t r = 0; r < table.second; ++r) {
            t->set_int(0, r, int64_t(r));
            t->set_int(1, r, int64_t(r));
            t->set_int(2, r, int64_t(r));
        }
    }
    sg.commit();
    return read_file_bytes(path);
}

// In a child, through a session, a free-standing group and the object
// store in turn: the change is refused, or the commit (the image) after
// it; the file stays as it was.
std::string refused_every_way(const RefusedChange& c, const std::string& path)
{
    const std::string before = read_file_bytes(path);
    {
        std::unique_ptr<Replication> repl = make_in_file_history(path);
        SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
        Group& group = sg.begin_write();
        try {
            c.change(group);
            sg.commit();
            return "a session committed the change";
        }
        catch (const InvalidDatabase&) {
        }
        sg.rollback();
        if (read_file_bytes(path) != before)
            return "the session's refused change changed the file";
    }
    {
        Group group(path);
        try {
            c.change(group);
            group.write_to_path(path + ".copy");
            return "a free-standing group wrote the change";
        }
        catch (const InvalidDatabase&) {
        }
        if (util::File::exists(path + ".copy"))
            return "the refused image was left";
    }
    test::CoordinatorCacheReset reset;
    Tessel::Config config;
    config.path = path;
    std::shared_ptr<Tessel> tessel = Tessel::get_shared_tessel(config);
    const std::string opened = read_file_bytes(path);
    tessel->begin_transaction();
    try {
        c.change(tessel->read_group());
        tessel->commit_transaction();
        return "the object store committed the change";
    }
    catch (const InvalidDatabase&) {
    }
    if (tessel->is_in_transaction())
        tessel->cancel_transaction();
    if (read_file_bytes(path) != opened)
        return "the object store's refused change changed the file";
    return "";
}

} // namespace

// A column of a table of 20 rows whose root is the leaf of 5 of another
// table's column: every change that reaches a row past the leaf's fifth,
// whichever way the file is written, is refused before it writes the leaf,
// whose own check of a row past its end would end the process.
TEST(DamagedFile, AChangePastTheLeafAColumnsRootWasRetargetedToIsRefused)
{
    test::TempDir dir;
    const std::string base = make_long_and_short_file(dir.path());
    // The long table's column at that slot of its columns made the short
    // table's: the indexed column keeps its own index, of 20.
    auto retargeted = [](size_t slot) {
        return [slot](std::string& b) {
            RawImage img{b};
            ASSERT_EQ(Array::get_size_from_header(img.header(img.slot(img.columns(1), slot))), slot == 1 ? 6u : 5u);
            img.set(img.columns(0), slot, img.slot(img.columns(1), slot));
            b = img.bytes;
        };
    };
    const std::vector<RefusedChange> cases = {
        {"set_int of row 5", retargeted(0), [](Group& g) { g.get_table("long")->set_int(0, 5, 1); }},
        {"set_int of the last row", retargeted(0), [](Group& g) { g.get_table("long")->set_int(0, 19, 1); }},
        {"add_int of row 7", retargeted(0), [](Group& g) { g.get_table("long")->add_int(0, 7, 1); }},
        {"set_int of a nullable row 7", retargeted(1), [](Group& g) { g.get_table("long")->set_int(1, 7, 1); }},
        {"set_null of row 7", retargeted(1), [](Group& g) { g.get_table("long")->set_null(1, 7); }},
        {"add_int of a nullable row 7", retargeted(1), [](Group& g) { g.get_table("long")->add_int(1, 7, 1); }},
        {"set_int of an indexed row 7", retargeted(2), [](Group& g) { g.get_table("long")->set_int(2, 7, 1); }},
        {"insert_empty_row at 7", retargeted(0), [](Group& g) { g.get_table("long")->insert_empty_row(7); }},
        {"add_empty_row", retargeted(0), [](Group& g) { g.get_table("long")->add_empty_row(); }},
        {"add_empty_row, nullable", retargeted(1), [](Group& g) { g.get_table("long")->add_empty_row(); }},
        {"add_empty_row, indexed", retargeted(2), [](Group& g) { g.get_table("long")->add_empty_row(); }},
        {"remove of row 7", retargeted(0), [](Group& g) { g.get_table("long")->remove(7); }},
        {"remove of row 2", retargeted(0), [](Group& g) { g.get_table("long")->remove(2); }},
        {"remove of row 2, indexed", retargeted(2), [](Group& g) { g.get_table("long")->remove(2); }},
        {"move_last_over of row 2", retargeted(0), [](Group& g) { g.get_table("long")->move_last_over(2); }},
        {"move_last_over of row 7", retargeted(0), [](Group& g) { g.get_table("long")->move_last_over(7); }},
        {"move_last_over of row 2, nullable", retargeted(1),
         [](Group& g) { g.get_table("long")->move_last_over(2); }},
        {"move_last_over of row 2, indexed", retargeted(2),
         [](Group& g) { g.get_table("long")->move_last_over(2); }},
        {"swap_rows of rows 2 and 7", retargeted(0), [](Group& g) { g.get_table("long")->swap_rows(2, 7); }},
        {"swap_rows of rows 7 and 9", retargeted(0), [](Group& g) { g.get_table("long")->swap_rows(7, 9); }},
        {"swap_rows of rows 2 and 7, indexed", retargeted(2),
         [](Group& g) { g.get_table("long")->swap_rows(2, 7); }},
        {"move_row of row 2 to 9", retargeted(0), [](Group& g) { g.get_table("long")->move_row(2, 9); }},
    };
    expect_each_case(base, cases, refused_every_way);

    // Below an inner root: the middle leaf of an integer (a nullable
    // integer) column's three, which the root counts as 1000, made a leaf
    // of 5.
    auto middle_leaf_of_five = [](size_t column) {
        return [column](std::string& b) {
            RawImage img{b};
            uint64_t leaf = child_of_column(img, column, 2);
            ASSERT_EQ(Array::get_size_from_header(img.header(leaf)), column == 1 ? 1001u : 1000u);
            Array::set_header_size(5, img.header(leaf));
            b = img.bytes;
        };
    };
    const std::vector<RefusedChange> inner = {
        {"set_int of row 1500", middle_leaf_of_five(0), [](Group& g) { g.get_table(0)->set_int(0, 1500, 1); }},
        {"add_int of row 1500", middle_leaf_of_five(0), [](Group& g) { g.get_table(0)->add_int(0, 1500, 1); }},
        {"set_null of row 1500", middle_leaf_of_five(1), [](Group& g) { g.get_table(0)->set_null(1, 1500); }},
        {"insert_empty_row at 1500", middle_leaf_of_five(0),
         [](Group& g) { g.get_table(0)->insert_empty_row(1500); }},
        {"insert_empty_row at 1500, strings", middle_leaf_of_five(3),
         [](Group& g) { g.get_table(0)->insert_empty_row(1500); }},
        {"remove of row 1500", middle_leaf_of_five(0), [](Group& g) { g.get_table(0)->remove(1500); }},
        {"move_last_over of row 1500", middle_leaf_of_five(0),
         [](Group& g) { g.get_table(0)->move_last_over(1500); }},
        {"swap_rows of rows 10 and 1500", middle_leaf_of_five(0),
         [](Group& g) { g.get_table(0)->swap_rows(10, 1500); }},
    };
    // Made a file a session has written, as the cases' sessions would.
    const std::string three_leaves = make_three_leaf_file(dir.path());
    const std::string path = dir.path("sessions");
    write_file(path, three_leaves);
    {
        std::unique_ptr<Replication> repl = make_in_file_history(path);
        SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
        sg.begin_write();
        sg.commit();
    }
    expect_each_case(read_file_bytes(path), inner, refused_every_way);
}

namespace {

// The damages a leaf under an inner node takes in the tests of walks: its
// size other than the inner node counts (from the leaf's own: a nullable
// leaf's holds its null marker), or its inner-node bit set.
struct LeafDamage {
    std::string what;
    std::function<void(char* leaf)> apply;
};

std::vector<LeafDamage> leaf_damages()
{
    std::vector<LeafDamage> damages;
    for (std::pair<const char*, size_t (*)(size_t)> size :
         {std::pair<const char*, size_t (*)(size_t)>{"half its size", [](size_t n) { return n / 2; }},
          {"no elements", [](size_t) { return size_t(0); }},
          {"one element fewer", [](size_t n) { return n - 1; }},
          {"one element more", [](size_t n) { return n + 1; }}}) {
        damages.push_back({size.first, [size](char* leaf) {
                               Array::set_header_size(size.second(Array::get_size_from_header(leaf)), leaf);
                           }});
    }
    damages.push_back({"the inner-node bit", [](char* leaf) { leaf[4] |= char(0x80); }});
    return damages;
}

} // namespace

// A leaf other than its inner node says it covers, under every read that
// walks the leaves: each refuses or reads on with the transaction marked;
// none reads past the leaf, ends the process or runs on without end.
TEST(DamagedFile, AggregatesAndQueriesOverALeafItsInnerNodeDoesNotCoverRefuseOrMark)
{
    test::TempDir dir;
    const std::string base = make_three_leaf_file(dir.path());
    const std::vector<LeafDamage> damages = leaf_damages();
    struct Read {
        size_t column;
        const char* what;
        // True when it read what the file was written with: reads row by row
        // pass over a leaf's extra element, and read right.
        std::function<bool(Table&)> run;
    } reads[] = {
        {0, "count of an integer condition", [](Table& t) { Query(t).greater(0, -1).count(); return false; }},
        {1, "count of a nullable integer condition", [](Table& t) { Query(t).greater(1, -1).count(); return false; }},
        {0, "count of an equal integer", [](Table& t) { Query(t).equal(0, 2999).count(); return false; }},
        {0, "sum_int", [](Table& t) { t.sum_int(0); return false; }},
        {1, "sum_int, nullable", [](Table& t) { t.sum_int(1); return false; }},
        {0, "maximum_int", [](Table& t) { t.maximum_int(0); return false; }},
        {1, "maximum_int, nullable", [](Table& t) { t.maximum_int(1); return false; }},
        {1, "minimum_int, nullable", [](Table& t) { t.minimum_int(1); return false; }},
        {0, "find_all_int", [](Table& t) { Query(t).equal(0, 2999).find_all(); return false; }},
        {0, "find_first_int", [](Table& t) { t.find_first_int(0, 2999); return false; }},
        {0, "a view's sum", [](Table& t) { Query(t).greater(0, 10).find_all().sum_int(0); return false; }},
        {1, "a query's find_all", [](Table& t) { Query(t).less(1, 2999).find_all(); return false; }},
        {0, "a sort", [](Table& t) { 
             ViewDescriptorChain sorted;
             sorted.append_sort(SortDescriptor(t, {{0}}, {true}));
             Query(t).find_all(sorted);
             return false;
         }},
        {2, "sum_double", [](Table& t) { t.sum_double(2); return false; }},
        {2, "count of a double condition", [](Table& t) { Query(t).greater(2, -1.0).count(); return false; }},
        {2, "a view's double sum", [](Table& t) { Query(t).greater(2, -1.0).find_all().sum_double(2); return false; }},
        {3, "count of an equal string", [](Table& t) { Query(t).equal(3, "row 2999").count(); return false; }},
        {3, "count of a contained string", [](Table& t) { Query(t).contains(3, "299").count(); return false; }},
        {4, "count of a later timestamp", [](Table& t) { Query(t).greater(4, Timestamp(1, 0)).count(); return false; }},
        {4, "maximum_timestamp", [](Table& t) { return t.maximum_timestamp(4) == Timestamp(2999, 0); }},
    };
    for (size_t column = 0; column < 5; ++column) {
        for (const LeafDamage& d : damages) {
            RawImage img{base};
            d.apply(img.header(child_of_column(img, column, 2)));
            Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
            Table& table = *group.get_table(0);
            for (const Read& read : reads) {
                SCOPED_TRACE(std::string("column ") + std::to_string(column) + ", " + d.what + ": " + read.what);
                bool refused = false, right = false;
                try {
                    right = read.run(table);
                }
                catch (const InvalidDatabase&) {
                    refused = true;
                }
                if (read.column == column)
                    EXPECT_TRUE(refused || table.get_alloc().met_damage() || right);
                else
                    EXPECT_FALSE(refused || table.get_alloc().met_damage());
                table.get_alloc().forget_damage();
            }
        }
    }
}

// A leaf of a tree of mixed cells, of link lists, of a list's rows or of
// backlinks that holds other than its inner node says it covers, under each
// read of those trees: each refuses, reads right, or reads a valid value
// with the transaction marked; none reads past the leaf or hands out a row
// past the table it names. Reads of the other trees read right, unmarked.
TEST(DamagedFile, ReadsOfMixedLinkAndBacklinkTreesOverALeafItsInnerNodeDoesNotCoverRefuseOrMark)
{
    test::TempDir dir;
    const std::string base = make_three_leaf_links_file(dir.path());
    enum Part { mixed_types, mixed_cells, list_refs, list_rows, backlinks, backlink_list, num_parts };
    const char* part_names[num_parts] = {"the mixed types",  "the mixed cells", "the link lists",
                                         "row 0's list",     "the backlinks",   "target row 0's backlink list"};
    // The inner root of each part's tree.
    auto root_of = [](RawImage& img, Part part) -> uint64_t {
        uint64_t t = img.columns(0), target = img.columns(1);
        switch (part) {
            case mixed_types:
                return img.slot(img.slot(t, 0), 0);
            case mixed_cells:
                return img.slot(img.slot(t, 0), 1);
            case list_refs:
                return img.slot(t, 1);
            case list_rows:
                return img.slot(img.slot(img.slot(t, 1), 1), 0);
            case backlinks:
                return img.slot(target, 1);
            case backlink_list:
                return img.slot(img.slot(img.slot(target, 2), 1), 0);
            default:
                return 0;
        }
    };
    const std::vector<LeafDamage> damages = leaf_damages();

    // A row handed out past its table is a fault whatever else the read did;
    // npos is the none a list's entry past its target reads as.
    auto row_of = [](size_t row, const Table& table) {
        EXPECT_TRUE(row == npos || row < table.size()) << row;
        return row;
    };
    // A cell read as a stand-in holds another type than the text.
    auto holds_text = [](const Mixed& m, const char* text) {
        return m.get_type() == type_String && m.get_string() == text;
    };
    auto bit = [](Part p) { return 1u << p; };
    const unsigned all_parts = (1u << num_parts) - 1;
    struct Read {
        unsigned parts; // the trees it reads
        const char* what;
        // True when it read what the file was written with.
        std::function<bool(Table& t, Table& target)> run;
    };
    const Read reads[] = {
        {bit(mixed_types) | bit(mixed_cells), "every row's mixed value",
         [](Table& t, Table&) {
             bool right = true;
             for (size_t r = 0; r < t.size(); ++r) {
                 Mixed m = t.get_mixed(0, r);
                 right &= m.get_type() == type_String && m.get_string() == "row " + std::to_string(r);
             }
             return right;
         }},
        {bit(list_refs) | bit(list_rows), "every row's list read whole",
         [&](Table& t, Table& target) {
             bool right = true;
             for (size_t r = 0; r < t.size(); ++r) {
                 ConstLinkViewRef list = t.get_linklist(1, r);
                 right &= list->size() == (r == 0 ? 3000 : 1);
                 for (size_t k = 0; k < list->size(); ++k)
                     right &= row_of(list->get_target_row_index(k), target) == (r == 0 ? k : r);
             }
             return right;
         }},
        {bit(list_refs) | bit(list_rows), "a find in the long list",
         [](Table& t, Table&) { return t.get_linklist(1, 0)->find(2999) == 2999; }},
        {bit(list_refs) | bit(list_rows), "a query of links to a row",
         [&](Table& t, Table& target) { return Query(t).links_to(1, Row(&target, 2500)).count() == 2; }},
        {bit(list_refs) | bit(list_rows), "a query through the lists",
         [](Table& t, Table&) {
             t.m_pending_links = {1};
             return Overloads<int64_t, int64_t>::create<Less>(2990, t.column<int64_t>(0)).count() == 10;
         }},
        {bit(list_refs) | bit(list_rows), "a query of the lists' sizes",
         [](Table& t, Table&) {
             LinkCount count(LinkMap(&t, {1}));
             return Overloads<int64_t, int64_t>::create<Less>(1, count).find_all().size() == 1;
         }},
        {bit(list_refs) | bit(list_rows), "a query over the long list",
         [&](Table& t, Table& target) {
             LinkViewRef list = t.get_linklist_mutable(1, 0);
             return Query(target, list).greater(0, int64_t(2990)).count() == 9;
         }},
        // The removals change the middle leaf of each tree, or walk the
        // long list whole; each reads back what it changed.
        {bit(list_refs) | bit(list_rows) | bit(backlinks), "a removal of a target row",
         [](Table& t, Table& target) {
             target.move_last_over(1500);
             ConstLinkViewRef all = t.get_linklist(1, 0);
             return target.get_int(0, 1500) == 2999 && t.get_linklist(1, 1500)->size() == 0 &&
                    t.get_linklist(1, 2999)->get_target_row_index(0) == 1500 && all->size() == 2999 &&
                    all->get_target_row_index(1500) == 1501 && all->get_target_row_index(2998) == 1500 &&
                    target.get_backlink_count(1500, t, 1) == 2 && target.get_backlink(1500, t, 1, 1) == 2999;
         }},
        {all_parts, "a removal of an origin row",
         [&](Table& t, Table& target) {
             t.move_last_over(1500);
             return holds_text(t.get_mixed(0, 1500), "row 2999") && t.get_int(3, 1500) == 2999 &&
                    t.get_linklist(1, 1500)->get_target_row_index(0) == 2999 &&
                    target.get_backlink_count(1500, t, 1) == 1 && target.get_backlink_count(2999, t, 1) == 2 &&
                    target.get_backlink(2999, t, 1, 1) == 1500 && target.get_backlink_count(0, t, 2) == 2999;
         }},
        {all_parts, "a removal of the long list's row",
         [&](Table& t, Table& target) {
             t.move_last_over(0);
             return holds_text(t.get_mixed(0, 0), "row 2999") && t.get_linklist(1, 0)->size() == 1 &&
                    target.get_backlink_count(0, t, 1) == 0 && target.get_backlink_count(1500, t, 1) == 1 &&
                    target.get_backlink(2999, t, 1, 0) == 0 && target.get_backlink_count(0, t, 2) == 2999;
         }},
        {bit(backlinks), "every target row's backlinks",
         [&](Table& t, Table& target) {
             bool right = true;
             for (size_t r = 0; r < target.size(); ++r) {
                 size_t n = target.get_backlink_count(r, t, 1);
                 right &= n == (r == 0 ? 1 : 2);
                 for (size_t k = 0; k < n; ++k)
                     right &= row_of(target.get_backlink(r, t, 1, k), t) == (k == 0 ? 0 : r);
             }
             return right;
         }},
        {bit(backlink_list), "the long backlink list",
         [&](Table& t, Table& target) {
             size_t n = target.get_backlink_count(0, t, 2);
             bool right = n == 3000;
             for (size_t k = 0; k < n; ++k)
                 right &= row_of(target.get_backlink(0, t, 2, k), t) == k;
             return right;
         }},
        {bit(backlinks) | bit(backlink_list), "a query of backlink counts",
         [](Table&, Table& target) {
             BacklinkCount<int64_t> count(LinkMap(&target, {}));
             return Overloads<int64_t, int64_t>::create<Less>(2, count).count() == 1;
         }},
        {bit(backlinks), "a query through the backlinks",
         [](Table&, Table& target) {
             target.m_pending_links = {1};
             return Overloads<int64_t, int64_t>::create<Less>(2990, target.column<int64_t>(3)).count() == 9;
         }},
        {bit(backlink_list), "a view of a row's backlinks",
         [](Table& t, Table& target) { return target.get_backlink_view(0, &t, 2).size() == 3000; }},
    };
    for (size_t p = 0; p < num_parts; ++p) {
        Part part = Part(p);
        for (const LeafDamage& d : damages) {
            RawImage img{base};
            uint64_t root = root_of(img, part);
            ASSERT_TRUE(Array::get_is_inner_bptree_node_from_header(img.header(root))) << part_names[p];
            ASSERT_EQ(Array::get_size_from_header(img.header(root)), 5u) << part_names[p];
            d.apply(img.header(img.slot(root, 2)));
            for (const Read& read : reads) {
                SCOPED_TRACE(std::string(part_names[p]) + ", " + d.what + ": " + read.what);
                // A group each, since some reads change it.
                Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
                bool refused = false, right = false;
                try {
                    right = read.run(*group.get_table(0), *group.get_table(1));
                }
                catch (const InvalidDatabase&) {
                    refused = true;
                }
                if ((read.parts & bit(part)) != 0)
                    EXPECT_TRUE(refused || group.get_alloc().met_damage() || right);
                else
                    EXPECT_FALSE(refused || group.get_alloc().met_damage());
            }
        }
    }
}

namespace {

// A file of a table of rows whose every column's tree is three leaves below
// an inner root, one column of each kind a single read reads, every value
// its row's, and a table of 3000 rows they link to. Appended, the roots are
// compact; with the first row of 3000 removed, they keep offsets.
std::string make_getters_file(const std::string& dir, bool with_offsets)
{
    std::string path = util::File::resolve(with_offsets ? "offsets" : "compact", dir);
    Group group;
    TableRef t = group.add_table("t");
    TableRef target = group.add_table("target");
    target->add_column(type_Int, "k");
    target->add_empty_row(3000);
    t->add_column(type_Int, "i");
    t->add_column(type_Int, "n", true);
    t->add_column(type_Bool, "b");
    t->add_column(type_Float, "f");
    t->add_column(type_Double, "d");
    t->add_column(type_String, "s");
    t->add_column(type_Binary, "bin");
    t->add_column(type_Timestamp, "ts");
    t->add_column_link(type_Link, "l", *target);
    t->add_column_link(type_LinkList, "ll", *target);
    t->add_column(type_Mixed, "m");
    t->add_empty_row(3000);
    if (with_offsets)
        t->remove(0);
    for (size_t r = 0; r < t->size(); ++r) {
        std::string text = "row " + std::to_string(r);
        // 64 bits wide, so that both ways an integer leaf is read are taken.
        t->set_int(0, r, int64_t(r) << 40 | int64_t(r));
        t->set_int(1, r, int64_t(r));
        t->set_bool(2, r, r % 3 == 0);
        t->set_float(3, r, float(r));
        t->set_double(4, r, double(r));
        t->set_string(5, r, text);
        t->set_binary(6, r, BinaryData(text.data(), text.size()));
        t->set_timestamp(7, r, Timestamp(int64_t(r), 0));
        t->set_link(8, r, r);
        t->get_linklist_mutable(9, r)->add(r);
        // The table writes a mixed cell as a string only.
        t->set_string(10, r, text);
    }
    group.write_to_path(path);
    return read_file_bytes(path);
}

// A file of one integer column of 1,000,001 rows: two levels of inner
// nodes. Only the rows a test reads hold their own number; the rest 0.
const size_t deep_rows[] = {0, 999, 1000, 499999, 500000, 999999, 1000000};

std::string make_deep_file(const std::string& dir)
{
    std::string path = util::File::resolve("deep", dir);
    Group group;
    TableRef t = group.add_table("t");
    t->add_column(type_Int, "i");
    t->add_empty_row(1000001);
    for (size_t r : deep_rows)
        t->set_int(0, r, int64_t(r));
    group.write_to_path(path);
    return read_file_bytes(path);
}

} // namespace

// An inner node whose count of rows per child, offsets or number of
// children disagree with its children's sizes leads a single value's read
// into another row's place in a child, or to a child it does not have:
// each getter reads its row's value, or a valid value of its type with the
// transaction marked; none reads past the node or ends anything.
TEST(DamagedFile, ASingleReadBelowAnInnerNodeThatDoesNotHoldItsRowReadsRightOrMarks)
{
    test::TempDir dir;
    // Each getter reads row r of its column; true when it read r's value.
    // Where the column's tree hangs below the column's slot, sub names it.
    struct Getter {
        const char* what;
        size_t column;
        size_t sub;
        std::function<bool(Table&, size_t)> right;
    } getters[] = {
        {"get_int", 0, npos, [](Table& t, size_t r) { return t.get_int(0, r) == (int64_t(r) << 40 | int64_t(r)); }},
        {"get_int, nullable", 1, npos,
         [](Table& t, size_t r) {
             util::Optional<int64_t> v = t.get<util::Optional<int64_t>>(1, r);
             return v && *v == int64_t(r);
         }},
        {"get_bool", 2, npos, [](Table& t, size_t r) { return t.get_bool(2, r) == (r % 3 == 0); }},
        {"get_float", 3, npos, [](Table& t, size_t r) { return t.get_float(3, r) == float(r); }},
        {"get_double", 4, npos, [](Table& t, size_t r) { return t.get_double(4, r) == double(r); }},
        {"get_string", 5, npos,
         [](Table& t, size_t r) {
             StringData s = t.get_string(5, r);
             EXPECT_FALSE(s.is_null());
             return s == "row " + std::to_string(r);
         }},
        {"get_binary", 6, npos,
         [](Table& t, size_t r) {
             BinaryData b = t.get_binary(6, r);
             EXPECT_FALSE(b.is_null());
             return std::string(b.data(), b.size()) == "row " + std::to_string(r);
         }},
        {"get_timestamp", 7, 0,
         [](Table& t, size_t r) {
             Timestamp ts = t.get_timestamp(7, r);
             EXPECT_FALSE(ts.is_null());
             return ts == Timestamp(int64_t(r), 0);
         }},
        {"get_link", 8, npos,
         [](Table& t, size_t r) {
             size_t link = t.get_link(8, r);
             EXPECT_TRUE(link == npos || link < 3000);
             return link == r;
         }},
        {"get_linklist", 9, npos,
         [](Table& t, size_t r) {
             ConstLinkViewRef list = t.get_linklist(9, r);
             return list->size() == 1 && list->get_target_row_index(0) == r;
         }},
        {"get_mixed", 10, 1,
         [](Table& t, size_t r) {
             Mixed m = t.get_mixed(10, r);
             return m.get_type() == type_String && m.get_string() == "row " + std::to_string(r);
         }},
    };
    struct Damage {
        const char* what;
        std::function<void(RawImage&, uint64_t root)> apply;
    };
    // Appended: 1000 rows a child; the last child holds the rest.
    const std::vector<Damage> compact = {
        {"500 rows a child", [](RawImage& img, uint64_t root) { img.set(root, 0, 2 * 500 + 1); }},
        {"750 rows a child", [](RawImage& img, uint64_t root) { img.set(root, 0, 2 * 750 + 1); }},
        {"one child fewer", [](RawImage& img, uint64_t root) { Array::set_header_size(4, img.header(root)); }},
    };
    // After the removal: children of 999, 1000 and 1000 rows, offsets 999
    // and 1999.
    const std::vector<Damage> offsets = {
        {"an offset 500 rows early", [](RawImage& img, uint64_t root) { img.set(img.slot(root, 0), 0, 499); }},
        {"an offset 500 rows late", [](RawImage& img, uint64_t root) { img.set(img.slot(root, 0), 1, 2499); }},
        {"one offset fewer",
         [](RawImage& img, uint64_t root) { Array::set_header_size(1, img.header(img.slot(root, 0))); }},
        {"one child fewer", [](RawImage& img, uint64_t root) { Array::set_header_size(4, img.header(root)); }},
    };
    auto each_read = [](RawImage& img, const std::string& what, const std::vector<size_t>& rows,
                        const std::function<bool(Table&, size_t)>& right) {
        Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
        TableRef table;
        try {
            table = group.get_table(0);
        }
        catch (const InvalidDatabase&) {
            // A column counting other than the others is refused.
            return;
        }
        for (size_t r : rows) {
            if (r >= table->size())
                continue;
            SCOPED_TRACE(what + ", row " + std::to_string(r));
            group.get_alloc().forget_damage();
            bool refused = false, read_right = false;
            try {
                read_right = right(*table, r);
            }
            catch (const InvalidDatabase&) {
                refused = true;
            }
            EXPECT_TRUE(read_right || refused || group.get_alloc().met_damage());
        }
    };
    const std::vector<size_t> rows = {0, 998, 999, 1000, 1500, 1999, 2000, 2500, 2998, 2999};
    for (bool with_offsets : {false, true}) {
        const std::string base = make_getters_file(dir.path(), with_offsets);
        for (const Damage& d : with_offsets ? offsets : compact) {
            for (const Getter& g : getters) {
                RawImage img{base};
                uint64_t root = img.slot(img.columns(0), g.column);
                if (g.sub != npos)
                    root = img.slot(root, g.sub);
                ASSERT_TRUE(Array::get_is_inner_bptree_node_from_header(img.header(root))) << g.what;
                ASSERT_EQ(Array::get_size_from_header(img.header(root)), 5u) << g.what;
                ASSERT_EQ(img.slot(root, 0) % 2, with_offsets ? 0u : 1u) << g.what;
                d.apply(img, root);
                each_read(img, std::string(d.what) + ": " + g.what, rows, g.right);
            }
        }
    }
    // Two levels: the root's children are inner nodes of a million rows
    // each at most, theirs leaves.
    const std::string deep = make_deep_file(dir.path());
    const std::vector<Damage> levels = {
        {"the root, 500,000 rows a child", [](RawImage& img, uint64_t root) { img.set(root, 0, 2 * 500000 + 1); }},
        {"the root, one child fewer",
         [](RawImage& img, uint64_t root) { Array::set_header_size(3, img.header(root)); }},
        {"the first inner child, 500 rows a child",
         [](RawImage& img, uint64_t root) { img.set(img.slot(root, 1), 0, 2 * 500 + 1); }},
        {"the first inner child, one child fewer",
         [](RawImage& img, uint64_t root) {
             uint64_t child = img.slot(root, 1);
             Array::set_header_size(Array::get_size_from_header(img.header(child)) - 1, img.header(child));
         }},
    };
    for (const Damage& d : levels) {
        RawImage img{deep};
        uint64_t root = img.slot(img.columns(0), 0);
        ASSERT_EQ(Array::get_size_from_header(img.header(root)), 4u);
        ASSERT_EQ(img.slot(root, 0), 2u * 1000000 + 1);
        ASSERT_TRUE(Array::get_is_inner_bptree_node_from_header(img.header(img.slot(root, 1))));
        d.apply(img, root);
        each_read(img, d.what, std::vector<size_t>(std::begin(deep_rows), std::end(deep_rows)),
                  [](Table& t, size_t r) { return t.get_int(0, r) == int64_t(r); });
    }
}

// A middle leaf one row shorter than its inner node counts: a change to
// its first row, which would copy it, and one to the row past its end,
// which would then find the copy writable, are refused, or read back;
// neither is written past the copy.
TEST(DamagedFile, AChangePastALeafAlreadyCopiedIsRefused)
{
    test::TempDir dir;
    const std::string base = make_three_leaf_file(dir.path());
    struct Change {
        const char* what;
        size_t column;
        std::function<void(Table&, size_t)> set;
        std::function<bool(Table&, size_t)> reads_back;
    } changes[] = {
        {"set_int", 0, [](Table& t, size_t r) { t.set_int(0, r, 7); },
         [](Table& t, size_t r) { return t.get_int(0, r) == 7; }},
        {"set_double", 2, [](Table& t, size_t r) { t.set_double(2, r, 0.5); },
         [](Table& t, size_t r) { return t.get_double(2, r) == 0.5; }},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        RawImage img{base};
        uint64_t leaf = child_of_column(img, c.column, 2);
        ASSERT_EQ(Array::get_size_from_header(img.header(leaf)), 1000u);
        Array::set_header_size(999, img.header(leaf));
        Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
        Table& t = *group.get_table(0);
        for (size_t r : {1000, 1999}) {
            bool refused = false;
            try {
                c.set(t, r);
            }
            catch (const InvalidDatabase&) {
                refused = true;
            }
            EXPECT_TRUE(refused || c.reads_back(t, r));
        }
    }
}

// A middle leaf that holds a row more or a row fewer than its inner node
// says, under a root of three leaves: a change of one of its rows, through
// each kind of column, is refused (the row the inner nodes count is not the
// leaf's own), never written to whichever row the leaf's own count gives.
// Undamaged, each change reads back.
TEST(DamagedFile, AChangeInALeafHoldingOtherThanItsParentCountsIsRefused)
{
    test::TempDir dir;
    std::string path = util::File::resolve("shares", dir.path());
    const size_t rows = 3000, row = 1500;
    {
        Group group;
        TableRef t = group.add_table("t");
        TableRef target = group.add_table("target");
        target->add_column(type_Int, "i");
        target->add_empty_row(3);
        t->add_column(type_Int, "i");
        t->add_column(type_Int, "n", true);
        t->add_column(type_Double, "d");
        t->add_column(type_String, "s");
        t->add_column(type_Binary, "b");
        t->add_column(type_Timestamp, "ts");
        t->add_column_link(type_Link, "link", *target);
        t->add_empty_row(rows);
        for (size_t r = 0; r < rows; ++r) {
            std::string value = "row " + std::to_string(r);
            t->set_int(0, r, int64_t(r));
            t->set_int(1, r, int64_t(r));
            t->set_double(2, r, double(r));
            t->set_string(3, r, value);
            t->set_binary(4, r, BinaryData(value.data(), value.size()));
            t->set_timestamp(5, r, Timestamp(int64_t(r), 0));
            t->set_link(6, r, r % 3);
        }
        group.write_to_path(path);
    }
    const std::string base = read_file_bytes(path);
    struct Change {
        const char* what;
        size_t column;
        std::function<void(Table&)> set;
        std::function<bool(const Table&)> reads_back;
    } changes[] = {
        {"set_int", 0, [](Table& t) { t.set_int(0, row, -7); }, [](const Table& t) { return t.get_int(0, row) == -7; }},
        {"set_int, nullable", 1, [](Table& t) { t.set_int(1, row, -7); },
         [](const Table& t) { return t.get<util::Optional<int64_t>>(1, row) == int64_t(-7); }},
        {"set_null", 1, [](Table& t) { t.set_null(1, row); }, [](const Table& t) { return t.is_null(1, row); }},
        {"set_double", 2, [](Table& t) { t.set_double(2, row, 0.5); },
         [](const Table& t) { return t.get_double(2, row) == 0.5; }},
        {"set_string", 3, [](Table& t) { t.set_string(3, row, "changed"); },
         [](const Table& t) { return t.get_string(3, row) == "changed"; }},
        {"set_string, a medium one", 3, [](Table& t) { t.set_string(3, row, std::string(40, 'm')); },
         [](const Table& t) { return t.get_string(3, row) == std::string(40, 'm'); }},
        {"set_binary", 4, [](Table& t) { t.set_binary(4, row, BinaryData("changed", 7)); },
         [](const Table& t) { return t.get_binary(4, row) == BinaryData("changed", 7); }},
        {"set_binary, a big one", 4,
         [](Table& t) {
             std::string big(100, 'b');
             t.set_binary(4, row, BinaryData(big.data(), big.size()));
         },
         [](const Table& t) { return t.get_binary(4, row).size() == 100; }},
        {"set_timestamp", 5, [](Table& t) { t.set_timestamp(5, row, Timestamp(7, 7)); },
         [](const Table& t) { return t.get_timestamp(5, row) == Timestamp(7, 7); }},
        {"set_link", 6, [](Table& t) { t.set_link(6, row, 2); }, [](const Table& t) { return t.get_link(6, row) == 2; }},
        {"nullify_link", 6, [](Table& t) { t.nullify_link(6, row); },
         [](const Table& t) { return t.get_link(6, row) == npos; }},
    };
    // The node that gives the middle leaf its count: the leaf, or the
    // offsets of a leaf of small binaries; for a timestamp, its seconds'.
    auto counted_node = [](RawImage& img, size_t column) {
        uint64_t root = img.slot(img.columns(0), column);
        if (column == 5)
            root = img.slot(root, 0);
        EXPECT_TRUE(Array::get_is_inner_bptree_node_from_header(img.header(root)));
        EXPECT_EQ(Array::get_size_from_header(img.header(root)), 5u);
        uint64_t leaf = img.slot(root, 2);
        return column == 4 ? img.slot(leaf, 0) : leaf;
    };
    for (const Change& c : changes) {
        for (int by : {0, +1, -1}) {
            SCOPED_TRACE(std::string(c.what) + (by == 0 ? ", undamaged" : by > 0 ? ", a row more" : ", a row fewer"));
            RawImage img{base};
            char* header = img.header(counted_node(img, c.column));
            size_t size = Array::get_size_from_header(header);
            ASSERT_EQ(size, c.column == 1 || c.column == 5 ? 1001u : 1000u);
            Array::set_header_size(size_t(int(size) + by), header);
            Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
            Table& t = *group.get_table(0);
            if (by == 0) {
                c.set(t);
                EXPECT_TRUE(c.reads_back(t));
                EXPECT_FALSE(group.met_damage());
                continue;
            }
            EXPECT_THROW(c.set(t), InvalidDatabase);
        }
    }
}

// A tree of strings and one of binaries, each three leaves under a root
// that counts a thousand leaves' rows more than it has children: every byte
// condition over the table refuses or reads with its transaction marked,
// and none reads the root's children past its end (the binary conditions
// took each row's child from its index alone, past the root and past the
// file's bytes); a single row's read past the children reads empty, marked.
TEST(DamagedFile, ByteConditionsOverARootCountingMoreThanItsChildrenRefuseOrMark)
{
    test::TempDir dir;
    std::string path = util::File::resolve("bytes", dir.path());
    {
        Group group;
        TableRef strings = group.add_table("strings");
        TableRef binaries = group.add_table("binaries");
        strings->add_column(type_String, "s");
        binaries->add_column(type_Binary, "b");
        strings->add_empty_row(3000);
        binaries->add_empty_row(3000);
        for (size_t r = 0; r < 3000; ++r) {
            std::string value = "row " + std::to_string(r);
            strings->set_string(0, r, value);
            binaries->set_binary(0, r, BinaryData(value.data(), value.size()));
        }
        group.write_to_path(path);
    }
    const std::string base = read_file_bytes(path);
    const BinaryData row("row", 3), nine("9", 1), upper("ROW 1*", 6);
    struct Condition {
        const char* what;
        std::function<size_t(Table&)> count;
    };
    const std::vector<Condition> string_conditions = {
        {"contains", [](Table& t) { return Query(t).contains(0, "w 2").count(); }},
        {"contains, any case", [](Table& t) { return Query(t).contains(0, "W 2", false).count(); }},
        {"begins with", [](Table& t) { return Query(t).begins_with(0, "row 1").count(); }},
        {"begins with, any case", [](Table& t) { return Query(t).begins_with(0, "ROW 1", false).count(); }},
        {"ends with", [](Table& t) { return Query(t).ends_with(0, "9").count(); }},
        {"ends with, any case", [](Table& t) { return Query(t).ends_with(0, "9", false).count(); }},
        {"like", [](Table& t) { return Query(t).like(0, "row 1*").count(); }},
        {"like, any case", [](Table& t) { return Query(t).like(0, "ROW 1*", false).count(); }},
        {"equal, any case", [](Table& t) { return Query(t).equal(0, "ROW 2999", false).count(); }},
        {"not equal", [](Table& t) { return Query(t).not_equal(0, "row 7").count(); }},
        {"not equal, any case", [](Table& t) { return Query(t).not_equal(0, "ROW 7", false).count(); }},
    };
    const std::vector<Condition> binary_conditions = {
        {"contains", [&](Table& t) { return Query(t).contains(0, row).count(); }},
        {"contains, any case", [&](Table& t) { return Query(t).contains(0, BinaryData("ROW", 3), false).count(); }},
        {"begins with", [&](Table& t) { return Query(t).begins_with(0, row).count(); }},
        {"ends with", [&](Table& t) { return Query(t).ends_with(0, nine).count(); }},
        {"like, any case", [&](Table& t) { return Query(t).like(0, upper, false).count(); }},
        {"equal", [&](Table& t) { return Query(t).equal(0, BinaryData("row 2999", 8)).count(); }},
        {"not equal", [&](Table& t) { return Query(t).not_equal(0, row).count(); }},
    };
    for (size_t table = 0; table < 2; ++table) {
        RawImage img{base};
        uint64_t root = img.slot(img.columns(table), 0);
        char* header = img.header(root);
        ASSERT_TRUE(Array::get_is_inner_bptree_node_from_header(header));
        size_t size = Array::get_size_from_header(header);
        ASSERT_EQ(size, 5u);
        ASSERT_EQ(img.slot(root, size - 1), 2 * 3000u + 1);
        img.set(root, size - 1, 2 * (3000 + 1000 * 1000) + 1);
        Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
        Table& t = *group.get_table(table);
        for (const Condition& c : table == 0 ? string_conditions : binary_conditions) {
            SCOPED_TRACE(std::string(table == 0 ? "strings, " : "binaries, ") + c.what);
            t.get_alloc().forget_damage();
            try {
                c.count(t);
                EXPECT_TRUE(t.get_alloc().met_damage());
            }
            catch (const InvalidDatabase&) {
            }
        }
        // A read of one row past the children takes its child by the row's
        // index alone.
        for (size_t r : {size_t(3000), size_t(3999), size_t(1002999)}) {
            SCOPED_TRACE(std::string(table == 0 ? "strings, " : "binaries, ") + "row " + std::to_string(r));
            t.get_alloc().forget_damage();
            if (table == 0)
                EXPECT_TRUE(t.get_string(0, r).is_null() || t.get_string(0, r).size() == 0);
            else
                EXPECT_EQ(t.get_binary(0, r).size(), 0u);
            EXPECT_TRUE(t.get_alloc().met_damage());
        }
    }
}

// A leaf root of elements of no width keeps any count in its header alone:
// a table whose first column is one, counting more than a leaf holds, has
// no rows, marked, rather than millions read one by one.
TEST(DamagedFile, ALeafRootCountingMoreThanALeafHoldsGivesItsTableNoRowsMarked)
{
    test::TempDir dir;
    std::string path = util::File::resolve("zero", dir.path());
    {
        Group group;
        TableRef t = group.add_table("t");
        t->add_column(type_Int, "i");
        t->add_empty_row(5);
        group.write_to_path(path);
    }
    RawImage img{read_file_bytes(path)};
    char* leaf = img.header(img.slot(img.columns(0), 0));
    ASSERT_FALSE(Array::get_is_inner_bptree_node_from_header(leaf));
    ASSERT_EQ(Array::get_width_from_header(leaf), 0u);
    Array::set_header_size(8978433, leaf);
    Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
    try {
        TableRef t = group.get_table(0);
        EXPECT_EQ(t->size(), 0u);
        EXPECT_TRUE(t->get_alloc().met_damage());
    }
    catch (const InvalidDatabase&) {
    }
}

namespace {

// A table "t" of 3000 rows, whose columns are trees of three leaves, and a
// table "other" of one leaf of as many rows as each of t's leaves: t's row
// r holds r, "row r", "row r" and is indexed by its string; every row of
// "other" holds 4242, "other", "other", indexed too. A table of one long
// value ahead of them puts t's nodes far enough into the file that the
// refs its inner nodes hold, and a ref past the file, take 32 bits.
constexpr size_t other_leaf_rows = 1000;
constexpr size_t t_ndx = 2;
std::string make_tree_and_other_leaf_file(const std::string& dir)
{
    std::string path = util::File::resolve("tree-and-other", dir);
    test::NoHistory repl(path);
    SharedGroup sg(repl, SessionOptions(Durability::NoSync));
    Group& group = sg.begin_write();
    TableRef pad = group.add_table("pad");
    pad->add_column(type_Binary, "b");
    pad->add_empty_row();
    const std::string long_value(64 * 1024, 'p');
    pad->set_binary(0, 0, BinaryData(long_value.data(), long_value.size()));
    TableRef other = group.add_table("other");
    TableRef t = group.add_table("t");
    for (TableRef table : {t, other}) {
        table->add_column(type_Int, "i");
        table->add_column(type_String, "s");
        table->add_column(type_Binary, "b");
        table->add_search_index(1);
    }
    t->add_empty_row(3000);
    for (size_t r = 0; r < 3000; ++r) {
        std::string s = "row " + std::to_string(r);
        t->set_int(0, r, int64_t(r));
        t->set_string(1, r, s);
        t->set_binary(2, r, BinaryData(s.data(), s.size()));
    }
    other->add_empty_row(other_leaf_rows);
    for (size_t r = 0; r < other_leaf_rows; ++r) {
        other->set_int(0, r, 4242);
        other->set_string(1, r, "other");
        other->set_binary(2, r, BinaryData("other", 5));
    }
    sg.commit();
    return read_file_bytes(path);
}

} // namespace

// A child of t's inner root that names a ref a little past the committed
// part: in a write transaction that changed "other" first, that is where
// the copy of other's leaf lands, of as many rows as t's leaf, and a read
// through the header-only walk handed out other's values, unmarked, after
// which the commit went through. The same for a slot of t's index that
// names such a ref: the lookup walked other's index nodes and missed a
// value t holds. Each read now reads nothing of "other" and marks or
// refuses, and the commit is refused with the file unchanged.
TEST(DamagedFile, AReadDuringAWriteNeverFollowsAChildPastTheCommittedPartIntoTheWritesNodes)
{
    test::TempDir dir;
    const std::string base = make_tree_and_other_leaf_file(dir.path());
    // t's slots in its columns: the integers, the strings, their index,
    // the binaries.
    auto child_of_root = [](size_t slot) {
        return [slot](RawImage& img, uint64_t past) {
            uint64_t root = img.slot(img.columns(t_ndx), slot);
            ASSERT_TRUE(Array::get_is_inner_bptree_node_from_header(img.header(root)));
            ASSERT_EQ(Array::get_size_from_header(img.header(root)), 5u);
            ASSERT_GE(Array::get_width_from_header(img.header(root)), 32u);
            img.set(root, 2, past);
        };
    };
    struct Read {
        const char* what;
        std::function<void(RawImage&, uint64_t past)> damage;
        // What the write changes in "other" first, which copies its leaf.
        std::function<void(Table& other)> change;
        // True when the read handed out a value of "other", or missed one
        // of t's, unmarked.
        std::function<bool(Table& t)> read_wrong;
    } reads[] = {
        {"get_int", child_of_root(0), [](Table& o) { o.set_int(0, 1, 4243); },
         [](Table& t) { return t.get_int(0, 1500) == 4242; }},
        {"get_string", child_of_root(1), [](Table& o) { o.set_string(1, 1, "othex"); },
         [](Table& t) { return t.get_string(1, 1500) == "other"; }},
        {"get_binary", child_of_root(3), [](Table& o) { o.set_binary(2, 1, BinaryData("othex", 5)); },
         [](Table& t) { return t.get_binary(2, 1500) == BinaryData("other", 5); }},
        // The index's root is a leaf of one key, "row ", whose sub-index,
        // an inner node, holds the rest of every value: each of its
        // children made that ref.
        {"find_first_string through the index",
         [](RawImage& img, uint64_t past) {
             uint64_t root = img.slot(img.columns(t_ndx), 2);
             ASSERT_EQ(Array::get_size_from_header(img.header(root)), 2u);
             uint64_t sub = img.slot(root, 1);
             ASSERT_TRUE(Array::get_is_inner_bptree_node_from_header(img.header(sub)));
             ASSERT_GE(Array::get_width_from_header(img.header(sub)), 32u);
             for (size_t child = 1; child < Array::get_size_from_header(img.header(sub)); ++child)
                 img.set(sub, child, past);
         },
         [](Table& o) { o.set_string(1, 1, "row 1500"); },
         [](Table& t) { return t.find_first_string(1, "row 1500") != 1500; }},
    };
    for (const Read& r : reads) {
        size_t met = 0, caught = 0;
        // Where the first node this transaction allocates starts: a little
        // past the committed part.
        for (uint64_t past = 0; past <= 64; past += 8) {
            SCOPED_TRACE(std::string(r.what) + ", " + std::to_string(past) + " past the committed part");
            test::TempDir case_dir;
            const std::string path = case_dir.path("case");
            write_file(path, base);
            uint64_t baseline;
            {
                test::NoHistory repl(path);
                SharedGroup sg(repl, SessionOptions(Durability::NoSync));
                baseline = sg.begin_write().get_alloc().get_baseline();
            }
            RawImage img{base};
            r.damage(img, baseline + past);
            write_file(path, img.bytes);
            test::NoHistory repl(path);
            SharedGroup sg(repl, SessionOptions(Durability::NoSync));
            Group& group = sg.begin_write();
            ASSERT_EQ(group.get_alloc().get_baseline(), baseline);
            r.change(*group.get_table("other"));
            try {
                EXPECT_FALSE(r.read_wrong(*group.get_table("t")));
            }
            catch (const InvalidDatabase&) {
                ++caught;
                continue;
            }
            EXPECT_TRUE(group.met_damage());
            met += group.met_damage();
            const std::string before = read_file_bytes(path);
            EXPECT_THROW(sg.commit(), InvalidDatabase);
            EXPECT_TRUE(read_file_bytes(path) == before) << "the file changed";
        }
        EXPECT_EQ(met + caught, 9u) << r.what;
    }
}
