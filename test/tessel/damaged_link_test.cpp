// Damaged links, link lists and backlinks: entries past their target's or
// origin's rows are never handed on as rows nor written on by a commit.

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

// A link whose target's backlinks do not name it is not renumbered when its
// target's rows move: a removal can leave it past the target's last row.
// The removal that meets the lie is refused, or the commit that would write
// such a link is; the file stays as it was, and the session reads on and
// writes what meets no damage.
TEST(DamagedFile, ACommitNeverWritesALinkPastItsTargetsRows)
{
    test::TempDir dir;
    const std::string base = make_linked_file(dir.path());
    const size_t target = 0;
    const std::vector<RefusedChange> cases = {
        {"a link to the last row, its target's first row moved over",
         [](std::string& b) { set_element(b, first_leaf_of(b, col_type_Link), 2, 1 + 19); },
         [](Group& g) { g.get_table(target)->move_last_over(0); }},
        {"a link to the last row, its target's first row removed in order",
         [](std::string& b) { set_element(b, first_leaf_of(b, col_type_Link), 2, 1 + 19); },
         [](Group& g) { g.get_table(target)->remove(0); }},
    };
    expect_each_case(base, cases, [](const RefusedChange& c, const std::string& path) -> std::string {
        const std::string before = read_file_bytes(path);
        std::unique_ptr<Replication> repl = make_in_file_history(path);
        SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
        for (bool keep_reading : {false, true}) {
            Group& group = sg.begin_write();
            try {
                c.change(group);
            }
            catch (const InvalidDatabase&) {
            }
            try {
                if (keep_reading)
                    sg.commit_keep_reading();
                else
                    sg.commit();
                return "a link past its target's rows was committed";
            }
            catch (const InvalidDatabase&) {
            }
            if (read_file_bytes(path) != before)
                return "the refused commit changed the file";
            if (!keep_reading)
                sg.begin_read();
            if (group.get_table(target)->size() != 20)
                return "the session does not read the snapshot it began from";
            sg.end_read();
        }
        Group& group = sg.begin_write();
        group.get_table(target)->set_string(1, 3, "written after");
        sg.commit();
        return "";
    });
}

namespace {

// The leaf of the target's backlinks from the origin's link column
// (column 0) or its list column (1): the target's 20 rows fit one leaf.
uint64_t backlink_leaf(const std::string& b, size_t origin_col)
{
    std::vector<uint64_t> roots;
    for (const ColumnPlace& place : column_places(b)) {
        if (place.type == col_type_BackLink)
            roots.push_back(place.root);
    }
    EXPECT_EQ(roots.size(), 2u);
    EXPECT_FALSE(Image{b}.inner(roots.at(origin_col)));
    return roots.at(origin_col);
}

// Each target row's backlinks from each origin column, one line a row, as
// read; marked says whether a read met one past its origin table.
std::vector<std::string> backlinks_of(Group& group, bool& marked)
{
    std::vector<std::string> lines;
    TableRef target = group.get_table(linked_target);
    TableRef origin = group.get_table(linked_origin);
    for (size_t col = 0; col < 2; ++col) {
        for (size_t r = 0; r < target->size(); ++r) {
            std::string line = std::to_string(col) + "." + std::to_string(r) + ":";
            for (size_t k = 0; k < target->get_backlink_count(r, *origin, col); ++k)
                line += " " + std::to_string(target->get_backlink(r, *origin, col, k));
            lines.push_back(line);
        }
    }
    marked = group.met_damage();
    return lines;
}

// In a child: the change over a backlink past its origin table, then a
// commit, plain and going on reading. Either the change or the commit is
// refused, the file stays as it was and the session reads the snapshot it
// began from and writes on; or the commit goes through (the change took the
// damage away) and a fresh open reads what the session reads, every
// backlink a row of its origin.
std::string no_commit_writes_a_backlink_past_its_origin(const RefusedChange& c, const std::string& path)
{
    for (bool keep_reading : {false, true}) {
        const std::string before = read_file_bytes(path);
        std::vector<std::string> read_after;
        {
            std::unique_ptr<Replication> repl = make_in_file_history(path);
            SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
            Group& group = sg.begin_write();
            bool refused = false;
            try {
                c.change(group);
            }
            catch (const InvalidDatabase&) {
            }
            try {
                if (keep_reading)
                    sg.commit_keep_reading();
                else
                    sg.commit();
            }
            catch (const InvalidDatabase&) {
                refused = true;
            }
            if (!keep_reading)
                sg.begin_read();
            if (refused) {
                if (read_file_bytes(path) != before)
                    return "the refused commit changed the file";
                if (group.get_table(linked_target)->size() != 20 || group.get_table(linked_origin)->size() != 20)
                    return "the session does not read the snapshot it began from";
                sg.end_read();
                sg.begin_write().get_table(linked_target)->set_string(1, 1, "written after");
                sg.commit();
                continue;
            }
            bool marked = false;
            read_after = backlinks_of(group, marked);
            if (marked)
                return "the commit wrote a backlink past its origin table";
        }
        Group fresh(path);
        bool marked = false;
        if (backlinks_of(fresh, marked) != read_after || marked)
            return "a fresh open reads other backlinks than the session after its commit";
        return "";
    }
    return "";
}

} // namespace

// A backlink past its origin table names no row: a change that writes the
// node holding it (a backlink added beside it, one taken from its list, a
// row of the leaf moved) would commit it as a backlink of a row the origin
// never had. The change or the commit is refused and the file stays as it
// was; the same for a link list's backlinks, and for a backlink in a list.
TEST(DamagedFile, ACommitNeverWritesABacklinkPastItsOriginsRows)
{
    const size_t target = linked_target, origin = linked_origin;
    // Target row 3's backlink from origin row 3's link (from origin row
    // 16's list) names origin row 25, of 20.
    auto single_past = [](size_t origin_col) {
        return [origin_col](std::string& b) {
            uint64_t leaf = backlink_leaf(b, origin_col);
            ASSERT_EQ(Image{b}.get(leaf, 3), int64_t(2 * (origin_col == 0 ? 3 : 16) + 1));
            set_element(b, leaf, 3, 2 * 25 + 1);
        };
    };
    const std::vector<RefusedChange> single = {
        {"a backlink of row 25 of 20, then a link set to its row",
         single_past(0), [](Group& g) { g.get_table(origin)->set_link(0, 5, 3); }},
        {"a backlink of row 25 of 20, then a row of the origin moved over",
         single_past(0), [](Group& g) { g.get_table(origin)->move_last_over(0); }},
        {"a backlink of row 25 of 20, then a row of the origin removed in order",
         single_past(0), [](Group& g) { g.get_table(origin)->remove(0); }},
        {"a backlink of row 25 of 20, then a row of the target moved over",
         single_past(0), [](Group& g) { g.get_table(target)->move_last_over(0); }},
        {"a backlink of row 25 of 20, then a row of the target removed in order",
         single_past(0), [](Group& g) { g.get_table(target)->remove(0); }},
        {"a backlink of row 25 of 20, then two target rows swapped",
         single_past(0), [](Group& g) { g.get_table(target)->swap_rows(0, 1); }},
        {"a backlink of row 25 of 20, then the origin cleared",
         single_past(0), [](Group& g) { g.get_table(origin)->clear(); }},
        {"a backlink of row 25 of 20, then the target cleared",
         single_past(0), [](Group& g) { g.get_table(target)->clear(); }},
        {"a list's backlink of row 25 of 20, then a link added to its row",
         single_past(1), [](Group& g) { g.get_table(origin)->get_linklist_mutable(1, 5)->add(3); }},
        {"a list's backlink of row 25 of 20, then a row of the origin moved over",
         single_past(1), [](Group& g) { g.get_table(origin)->move_last_over(0); }},
    };
    {
        test::TempDir dir;
        expect_each_case(make_linked_file(dir.path()), single, no_commit_writes_a_backlink_past_its_origin);
    }

    // Origin rows 2t and 2t + 1 link, and list, target row t: target row
    // 8's backlinks, from origin rows 16 and 17, are a list of two, the
    // second made row 25.
    auto list_past = [](size_t origin_col) {
        return [origin_col](std::string& b) {
            uint64_t list = uint64_t(Image{b}.get(backlink_leaf(b, origin_col), 8));
            ASSERT_EQ(list % 2, 0u);
            ASSERT_EQ(Image{b}.size(list), 2u);
            ASSERT_EQ(Image{b}.get(list, 1), 17);
            set_element(b, list, 1, 25);
        };
    };
    const std::vector<RefusedChange> listed = {
        {"a list of backlinks naming row 25 of 20, then a link set to its row",
         list_past(0), [](Group& g) { g.get_table(origin)->set_link(0, 0, 8); }},
        {"a list of backlinks naming row 25 of 20, then the link of its other row set elsewhere",
         list_past(0), [](Group& g) { g.get_table(origin)->set_link(0, 16, 0); }},
        {"a list of backlinks naming row 25 of 20, then the link of its other row nullified",
         list_past(0), [](Group& g) { g.get_table(origin)->nullify_link(0, 16); }},
        {"a list of backlinks naming row 25 of 20, then its other row moved over",
         list_past(0), [](Group& g) { g.get_table(origin)->move_last_over(16); }},
        {"a list of backlinks naming row 25 of 20, then a row of the origin removed in order",
         list_past(0), [](Group& g) { g.get_table(origin)->remove(0); }},
        {"a list of backlinks naming row 25 of 20, then origin rows swapped",
         list_past(0), [](Group& g) { g.get_table(origin)->swap_rows(16, 18); }},
        {"a list of backlinks naming row 25 of 20, then its row of the target moved over",
         list_past(0), [](Group& g) { g.get_table(target)->move_last_over(8); }},
        {"a list of backlinks naming row 25 of 20, then a row of the target removed in order",
         list_past(0), [](Group& g) { g.get_table(target)->remove(0); }},
        {"a link list's backlinks naming row 25 of 20, then a link added to its row",
         list_past(1), [](Group& g) { g.get_table(origin)->get_linklist_mutable(1, 0)->add(8); }},
        {"a link list's backlinks naming row 25 of 20, then its other row's link removed",
         list_past(1), [](Group& g) { g.get_table(origin)->get_linklist_mutable(1, 16)->remove(0); }},
        {"a link list's backlinks naming row 25 of 20, then its other row's list cleared",
         list_past(1), [](Group& g) { g.get_table(origin)->get_linklist_mutable(1, 16)->clear(); }},
    };
    test::TempDir dir;
    expect_each_case(make_linked_file(dir.path(), [](size_t r) { return r / 2; }), listed,
                     no_commit_writes_a_backlink_past_its_origin);
}

// A link list's entry naming row 120 of a 100-row target table is handed on
// as no row of the target: a query through the lists refuses, and so does
// one over the list.
TEST(DamagedFile, ALinkListEntryPastItsTargetsRowsIsNotHandedOnAsARow)
{
    test::TempDir dir;
    std::string path = util::File::resolve("lists", dir.path());
    {
        Group group;
        TableRef origin = group.add_table("origin");
        TableRef target = group.add_table("target");
        target->add_column(type_Int, "i");
        target->add_column(type_String, "s");
        target->add_empty_row(100);
        for (size_t r = 0; r < 100; ++r) {
            target->set_int(0, r, int64_t(r));
            target->set_string(1, r, "row " + std::to_string(r));
        }
        origin->add_column_link(type_LinkList, "links", *target);
        origin->add_empty_row(3);
        for (size_t r = 0; r < 3; ++r) {
            origin->get_linklist_mutable(0, r)->add(99);
            origin->get_linklist_mutable(0, r)->add(r);
        }
        group.write_to_path(path);
    }
    RawImage img{read_file_bytes(path)};
    uint64_t list = img.slot(img.slot(img.columns(0), 0), 1);
    ASSERT_EQ(Array::get_width_from_header(img.header(list)), 8u);
    ASSERT_EQ(img.slot(list, 0), 99u);
    set_element(img.bytes, list, 0, 120);
    Group group(BinaryData(img.bytes.data(), img.bytes.size()), false);
    auto origin = [](Group& g) { return g.get_table(0); };
    expect_refused_or_marked(group, {
        {"a query of integers through the lists", true,
         [=](Group& g) {
             TableRef t = origin(g);
             t->m_pending_links = {0};
             return Overloads<int64_t, int64_t>::create<Greater>(-1, t->column<int64_t>(0)).count() == 3;
         }},
        {"a query of strings through the lists", true,
         [=](Group& g) {
             TableRef t = origin(g);
             t->m_pending_links = {0};
             return string_compare_constant<Contains, ContainsIns, StringData>(t->column<StringData>(1), "row", true)
                        .count() == 3;
         }},
        {"a query over the list", true,
         [=](Group& g) {
             LinkViewRef list = origin(g)->get_linklist_mutable(0, 1);
             return Query(*g.get_table(1), list).greater(0, int64_t(-1)).count() == 2;
         }},
    });
}
