// Links at the level of group-level tables (table.*): link columns and their
// backlink columns through column changes, what link writes and cascading
// removals log and in which order, backlink counts, and the cascade
// notification handler.
#include <tessel/table.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <tessel/cascade_state.hpp>
#include <tessel/column_link.hpp>
#include <tessel/column_linklist.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/history.hpp>
#include <tessel/link_view.hpp>
#include <tessel/query.hpp>
#include <tessel/sort_descriptor.hpp>
#include <tessel/table_view.hpp>

#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"
#include "support/transact_log_support.hpp"

namespace tessel {
namespace {

using _impl::Instruction;
using _impl::LoggedTable;

// Records the calls whose timing matters with what the tables show at that
// moment, and keeps the encoded log.
class TimingRecorder : public test::LogKeepingReplication {
public:
    std::vector<std::string> calls;

    void set_link(const LoggedTable& t, size_t col, size_t row, size_t target, Instruction variant) override
    {
        auto& table = static_cast<const Table&>(t);
        size_t old = table.get_link(col, row);
        calls.push_back("set_link " + std::to_string(row) + " was " + (old == npos ? "null" : std::to_string(old)));
        LogKeepingReplication::set_link(t, col, row, target, variant);
    }
    void erase_rows(const LoggedTable& t, size_t row, size_t num_rows, size_t prior_num_rows,
                    bool unordered) override
    {
        auto& table = static_cast<const Table&>(t);
        const Spec& spec = table.get_spec();
        calls.push_back("erase_rows " + std::to_string(row) + " of " + std::to_string(prior_num_rows) +
                        " public " + std::to_string(table.get_column_base(0).size()) + " backlinks " +
                        std::to_string(table.get_column_base(spec.get_column_count() - 1).size()));
        LogKeepingReplication::erase_rows(t, row, num_rows, prior_num_rows, unordered);
    }
    void clear_table(const LoggedTable& t, size_t prior_num_rows) override
    {
        calls.push_back("clear_table " + std::to_string(prior_num_rows) + " now " + std::to_string(t.size()));
        LogKeepingReplication::clear_table(t, prior_num_rows);
    }
};

// Table "o" (origin, 0) with an int column and a strong link column into
// table "t" (target, 1), which has an int column numbering its rows.
struct Linked : ::testing::Test {
    Group group;
    TimingRecorder repl;
    TableRef origin = group.add_table("o");
    TableRef target = group.add_table("t");

    Linked()
    {
        origin->add_column(type_Int, "x");
        origin->add_column_link(type_Link, "l", *target, link_Strong);
        target->add_column(type_Int, "n");
        origin->add_empty_row(4);
        target->add_empty_row(8);
        for (size_t i = 0; i < 8; ++i)
            target->set_int(0, i, int64_t(i));
    }
    ~Linked() override
    {
        group.get_alloc().set_replication(nullptr);
    }
    void start_logging()
    {
        group.get_alloc().set_replication(&repl);
        repl.begin_write();
    }
    std::vector<std::string> log()
    {
        std::vector<std::string> calls = test::parse_log(repl.commit());
        repl.begin_write();
        return calls;
    }
    std::string targets_left() const
    {
        std::string s;
        for (size_t i = 0; i < target->size(); ++i)
            s += std::to_string(target->get_int(0, i));
        return s;
    }
};

TEST_F(Linked, LinkColumnsComeWithABacklinkColumnInTheirTarget)
{
    const Spec& spec = target->get_spec();
    ASSERT_EQ(target->get_column_count(), 1u);
    ASSERT_EQ(spec.get_column_count(), 2u);
    EXPECT_EQ(target->get_real_column_type(1), col_type_BackLink);
    EXPECT_EQ(spec.get_link_target_table_ndx(1), 0u);
    EXPECT_EQ(spec.get_backlink_origin_column(1), 1u);

    start_logging();
    // A self-link gets its backlink column in its own table, after the
    // public columns.
    origin->add_column_link(type_LinkList, "self", *origin, link_Weak);
    target->add_column_link(type_Link, "back", *origin);
    EXPECT_EQ(origin->get_column_count(), 3u);
    EXPECT_EQ(origin->get_spec().get_column_count(), 5u);
    EXPECT_EQ(origin->get_spec().find_backlink_column(0, 2), 3u);
    EXPECT_EQ(origin->get_spec().find_backlink_column(1, 1), 4u);
    EXPECT_EQ(target->get_spec().find_backlink_column(0, 1), 2u);
    EXPECT_EQ(log(), (std::vector<std::string>{"select_table(0, 0, [])", "select_descriptor(0, [])",
                                               "insert_link_column(2, type 13, \"self\", 0, 3)",
                                               "select_table(1, 0, [])", "select_descriptor(0, [])",
                                               "insert_link_column(1, type 12, \"back\", 0, 4)"}));

    origin->remove_column(2);
    EXPECT_EQ(origin->get_spec().get_column_count(), 3u);
    EXPECT_EQ(origin->get_spec().find_backlink_column(1, 1), 2u);
    EXPECT_EQ(log(), (std::vector<std::string>{"select_table(0, 0, [])", "select_descriptor(0, [])",
                                               "erase_link_column(2, 0, 3)"}));
}

TEST_F(Linked, ColumnChangesKeepTheBacklinkOriginsRight)
{
    origin->set_link(1, 0, 5);
    origin->set_link(1, 2, 5);
    origin->set_link(1, 3, 1);
    auto check = [&](size_t link_col) {
        EXPECT_EQ(target->get_backlink_count(5, *origin, link_col), 2u);
        EXPECT_EQ(target->get_backlink(1, *origin, link_col, 0), 3u);
        EXPECT_EQ(origin->get_link(link_col, 2), 5u);
    };
    origin->insert_column(0, type_String, "s");
    check(2);
    target->insert_column(0, type_Bool, "b");
    target->add_column(type_Int, "m");
    check(2);
    origin->remove_column(0);
    target->remove_column(0);
    check(1);
    EXPECT_EQ(target->get_spec().get_backlink_origin_column(2), 1u);
    origin->set_link(1, 0, npos);
    EXPECT_EQ(target->get_backlink_count(5, *origin, 1), 1u);
}

TEST_F(Linked, BacklinkCountsWithStrongLinksOnlySkipWeakColumns)
{
    origin->add_column_link(type_LinkList, "weak", *target, link_Weak);
    origin->set_link(1, 0, 2);
    origin->get_linklist_mutable(2, 1)->add(2);
    origin->get_linklist_mutable(2, 1)->add(2);
    EXPECT_EQ(target->get_backlink_count(2, false), 3u);
    EXPECT_EQ(target->get_backlink_count(2, true), 1u);
    EXPECT_EQ(target->get_backlink_count(3, false), 0u);
    origin->set_link_type(1, link_Weak);
    EXPECT_EQ(target->get_backlink_count(2, true), 0u);
}

TEST_F(Linked, SetLinkLogsFirstAndTheCascadeRemovesWhatLostItsLastLink)
{
    origin->set_link(1, 0, 3);
    origin->set_link(1, 1, 3);
    origin->set_link(1, 2, 7);
    start_logging();
    origin->set_link(1, 0, 4); // 3 is still linked from row 1
    EXPECT_EQ(targets_left(), "01234567");
    origin->set_link(1, 2, npos);
    EXPECT_EQ(targets_left(), "0123456");
    EXPECT_EQ(repl.calls, (std::vector<std::string>{"set_link 0 was 3", "set_link 2 was 7",
                                                    "erase_rows 7 of 8 public 8 backlinks 7"}));
    EXPECT_EQ(log(), (std::vector<std::string>{"select_table(0, 0, [])", "set_link(1, 0, 4, 1, instr 6, 0)",
                                               "set_link(1, 2, 18446744073709551615, 1, instr 6, 0)",
                                               "select_table(1, 0, [])", "erase_rows(7, 1, 8, true)"}));

    // Out of range: refused before anything is logged.
    repl.calls.clear();
    try {
        origin->set_link(1, 0, 7);
        ADD_FAILURE();
    }
    catch (const LogicError& e) {
        EXPECT_EQ(e.kind(), LogicError::target_row_index_out_of_range);
    }
    EXPECT_TRUE(repl.calls.empty());
}

TEST_F(Linked, CollectedRowsGoHighestFirstAndTheClearIsLoggedLast)
{
    // Rows 3 and 7 each have their one strong link from a row of the
    // origin table; rows 2 and 6 a weak one too.
    origin->add_column_link(type_LinkList, "weak", *target, link_Weak);
    origin->set_link(1, 0, 7);
    origin->set_link(1, 1, 3);
    origin->get_linklist_mutable(2, 2)->add(6);
    origin->get_linklist_mutable(2, 2)->add(2);
    start_logging();
    origin->clear();
    EXPECT_EQ(targets_left(), "012645");
    EXPECT_EQ(repl.calls, (std::vector<std::string>{"erase_rows 7 of 8 public 8 backlinks 7",
                                                    "erase_rows 3 of 7 public 7 backlinks 6", "clear_table 4 now 0"}));
    // The weak links took nothing along.
    EXPECT_EQ(target->get_backlink_count(2, false), 0u);
}

TEST_F(Linked, TheHandlerIsToldOnceBeforeAnythingGoes)
{
    std::vector<std::string> seen;
    group.set_cascade_notification_handler([&](const CascadeState& state) {
        std::string s = "sizes " + std::to_string(origin->size()) + " " + std::to_string(target->size()) + ":";
        for (const CascadeRow& r : state.rows)
            s += " row " + std::to_string(r.table_ndx()) + "." + std::to_string(r.row_ndx) +
                 (r.is_ordered_removal() ? " ordered" : "");
        for (const auto& n : state.nullified_links)
            s += " link " + std::to_string(n.origin_column) + "." + std::to_string(n.origin_row) + "->" +
                 std::to_string(n.target_row);
        seen.push_back(s);
    });
    origin->set_link(1, 0, 3);
    origin->set_link(1, 1, 3);
    origin->set_link(1, 2, 5);
    origin->set_link(1, 0, npos); // no cascade: not told
    EXPECT_TRUE(seen.empty());
    origin->set_link(1, 1, 2);
    origin->remove(2);
    target->remove(2);
    target->clear();
    EXPECT_EQ(seen, (std::vector<std::string>{"sizes 4 8: row 1.3",
                                              "sizes 4 7: row 0.2 ordered row 1.5",
                                              "sizes 3 6: row 1.2 ordered link 1.1->2",
                                              "sizes 3 5:"}));
    EXPECT_EQ(origin->get_link(1, 1), npos);
}

TEST(TableLinks, ClearingAFreeStandingTableRunsNoCascade)
{
    TableRef table = Table::create();
    table->add_column(type_Int, "i");
    table->add_empty_row(3);
    table->clear();
    EXPECT_EQ(table->size(), 0u);
}

// Every way of reading a list's entries as rows of its target, in bulk or
// one by one, either refuses the read (InvalidDatabase) or hands out only
// rows the target has.
void expect_no_row_past(Table& target, const LinkViewRef& entries)
{
    size_t target_size = target.size();
    auto expect_rows = [&](const TableView& view) {
        for (size_t i = 0; i < view.size(); ++i) {
            size_t row = view.get_source_ndx(i);
            EXPECT_TRUE(row == npos || row < target_size) << row;
        }
    };
    ViewDescriptorChain sorted;
    sorted.append_sort(SortDescriptor(target, {{0}}, {false}));
    struct Read {
        const char* what;
        std::function<void()> read;
    } reads[] = {
        {"query restricted by the list: find",
         [&] {
             size_t row = Query(target, entries).find();
             EXPECT_TRUE(row == npos || row < target_size) << row;
         }},
        {"query restricted by the list: find with a condition",
         [&] {
             size_t row = Query(target, entries).greater_equal(0, 0).find();
             EXPECT_TRUE(row == npos || row < target_size) << row;
         }},
        {"query restricted by the list: find all", [&] { expect_rows(Query(target, entries).find_all()); }},
        {"query restricted by the list: find all, sorted",
         [&] { expect_rows(Query(target, entries).find_all(sorted)); }},
        {"query restricted by the list: count",
         [&] { EXPECT_LE(Query(target, entries).greater_equal(0, 0).count(), target_size); }},
        {"view of the list",
         [&] {
             TableView view(&target, entries);
             view.sync_if_needed();
             expect_rows(view);
         }},
        {"view of the list, sorted",
         [&] {
             TableView view(&target, entries);
             view.apply_descriptors(sorted);
             expect_rows(view);
         }},
        {"aggregate over the view of the list",
         [&] {
             TableView view(&target, entries);
             view.sync_if_needed();
             view.sum_int(0);
             view.maximum_int(0);
         }},
        {"the list's rows read whole",
         [&] {
             std::vector<size_t> rows;
             static_cast<RowIndexes&>(*entries).get_rows(rows);
             for (size_t row : rows)
                 EXPECT_LT(row, target_size);
         }},
        {"the list sorted as it is",
         [&] {
             static_cast<RowIndexes&>(*entries).apply_descriptor_chain(sorted);
             for (size_t i = 0; i < entries->size(); ++i) {
                 size_t row = entries->get_target_row_index(i);
                 EXPECT_TRUE(row == npos || row < target_size) << row;
             }
         }},
    };
    for (const Read& r : reads) {
        SCOPED_TRACE(r.what);
        try {
            r.read();
        }
        catch (const InvalidDatabase&) {
        }
    }
}

// A link its target's backlinks do not name (damage) is not renumbered when
// the target's rows move, and a removal can leave it naming no row. Whether
// a single link or a list entry, and whichever way the row goes: the
// removal or the commit is refused, the file stays as it was, and the
// session reads the snapshot it began from and writes on.
TEST(TableLinks, ACommitNeverWritesALinkOrListEntryPastItsTargetsRows)
{
    const size_t single = 0, list = 1;
    for (size_t column : {single, list}) {
        for (bool ordered : {false, true}) {
            for (bool keep_reading : {false, true}) {
                SCOPED_TRACE(std::string(column == single ? "single link" : "list entry") +
                             (ordered ? ", ordered removal" : ", moved over") + (keep_reading ? ", kept reading" : ""));
                test::TempDir dir;
                std::string path = dir.path() + "/links.tessel";
                std::unique_ptr<Replication> repl = make_in_file_history(path);
                SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
                {
                    Group& g = sg.begin_write();
                    TableRef target = g.add_table("target");
                    target->add_column(type_Int, "v");
                    target->add_empty_row(3);
                    TableRef origin = g.add_table("origin");
                    origin->add_column_link(type_Link, "one", *target);
                    origin->add_column_link(type_LinkList, "many", *target);
                    origin->add_empty_row(2);
                    origin->set_link(single, 0, 0);
                    origin->get_linklist_mutable(list, 0)->add(0);
                    sg.commit();
                }
                {
                    // The lie: origin row 1 names the target's last row, row 0's
                    // list names it after its true entry; no backlink says so.
                    Group& g = sg.begin_write();
                    TableRef origin = g.get_table("origin");
                    if (column == single) {
                        origin->get_column_link(single).set(1, 1 + 2);
                    }
                    else {
                        LinkListColumn& lists = origin->get_column_link_list(list);
                        IntegerColumn entries(lists.get_alloc(), lists.get_child_ref(0));
                        entries.add(2);
                        lists.update_child_ref(0, entries.get_ref());
                    }
                    sg.commit();
                }
                const std::string before = test::read_file_bytes(path);
                Group& g = sg.begin_write();
                try {
                    if (ordered)
                        g.get_table("target")->remove(0);
                    else
                        g.get_table("target")->move_last_over(0);
                }
                catch (const InvalidDatabase&) {
                }
                // Reads between the removal and the commit hand out no row
                // past the table: a null link, or a refusal.
                TableRef origin = g.get_table("origin");
                size_t target_size = g.get_table("target")->size();
                for (size_t row = 0; row < origin->size(); ++row) {
                    size_t linked = origin->get_link(single, row);
                    EXPECT_TRUE(linked == npos || linked < target_size) << linked;
                    // Getting the list may throw: after a refused removal it
                    // refuses.
                    LinkViewRef entries;
                    try {
                        entries = origin->get_linklist_mutable(list, row);
                    }
                    catch (const InvalidDatabase&) {
                        continue;
                    }
                    for (size_t i = 0; i < entries->size(); ++i) {
                        try {
                            EXPECT_LT(entries->get_target_row(i).get_index(), target_size);
                        }
                        catch (const InvalidDatabase&) {
                        }
                        // The index alone cannot refuse: a row past the
                        // table reads as no row.
                        size_t index = entries->get_target_row_index(i);
                        EXPECT_TRUE(index == npos || index < target_size) << index;
                    }
                    expect_no_row_past(*g.get_table("target"), entries);
                }
                if (keep_reading)
                    EXPECT_THROW(sg.commit_keep_reading(), InvalidDatabase);
                else
                    EXPECT_THROW(sg.commit(), InvalidDatabase);
                EXPECT_EQ(test::read_file_bytes(path), before);
                Group& r = keep_reading ? g : const_cast<Group&>(sg.begin_read());
                EXPECT_EQ(r.get_table("target")->size(), 3u);
                sg.end_read();
                sg.begin_write().get_table("target")->set_int(0, 1, 7);
                sg.commit();
                EXPECT_EQ(const_cast<Group&>(sg.begin_read()).get_table("target")->get_int(0, 1), 7);
                sg.end_read();
            }
        }
    }
}

// After a removal left a list entry naming no row, a change of the list that
// would take that entry for a row (set or remove it, clear the list, remove
// its targets) is refused before it touches anything; the commit is refused
// too and the file stays as it was.
TEST(TableLinks, AChangeThroughAListEntryLeftPastItsTargetsRowsIsRefused)
{
    struct Change {
        const char* what;
        std::function<void(Table& origin, LinkView&)> change;
    };
    const Change changes[] = {
        {"set the entry", [](Table&, LinkView& l) { l.set(1, 0); }},
        {"remove the entry", [](Table&, LinkView& l) { l.remove(1); }},
        {"clear the list", [](Table&, LinkView& l) { l.clear(); }},
        {"remove the list's targets", [](Table&, LinkView& l) { l.remove_all_target_rows(); }},
        {"remove the list's row", [](Table& origin, LinkView&) { origin.move_last_over(0); }},
        {"remove the list's row in order", [](Table& origin, LinkView&) { origin.remove(0); }},
        {"clear the list's table", [](Table& origin, LinkView&) { origin.clear(); }},
    };
    for (bool weak : {false, true}) {
        for (const Change& c : changes) {
            SCOPED_TRACE(std::string(c.what) + (weak ? ", weak links" : ""));
            test::TempDir dir;
            std::string path = dir.path() + "/links.tessel";
            std::unique_ptr<Replication> repl = make_in_file_history(path);
            SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
            {
                Group& g = sg.begin_write();
                TableRef target = g.add_table("target");
                target->add_column(type_Int, "v");
                target->add_empty_row(3);
                TableRef origin = g.add_table("origin");
                origin->add_column_link(type_LinkList, "many", *target, weak ? link_Weak : link_Strong);
                origin->add_empty_row(1);
                origin->get_linklist_mutable(0, 0)->add(0);
                sg.commit();
            }
            {
                // The lie: the list names the target's last row; no backlink says so.
                Group& g = sg.begin_write();
                LinkListColumn& lists = g.get_table("origin")->get_column_link_list(0);
                IntegerColumn entries(lists.get_alloc(), lists.get_child_ref(0));
                entries.add(2);
                lists.update_child_ref(0, entries.get_ref());
                sg.commit();
            }
            const std::string before = test::read_file_bytes(path);
            Group& g = sg.begin_write();
            g.get_table("target")->move_last_over(1);
            LinkViewRef list = g.get_table("origin")->get_linklist_mutable(0, 0);
            bool refused = false;
            try {
                c.change(*g.get_table("origin"), *list);
            }
            catch (const InvalidDatabase&) {
                refused = true;
            }
            if (!refused) {
                // Only a change that drops the lying entry without reading it
                // (clearing a table of weak lists) may go through, and then
                // nothing past the rows is left to commit.
                EXPECT_TRUE(weak && g.get_table("origin")->is_empty());
                sg.commit();
                continue;
            }
            EXPECT_THROW(sg.commit(), InvalidDatabase);
            EXPECT_EQ(test::read_file_bytes(path), before);
            EXPECT_EQ(const_cast<Group&>(sg.begin_read()).get_table("target")->size(), 3u);
            sg.end_read();
        }
    }
}

} // namespace
} // namespace tessel
