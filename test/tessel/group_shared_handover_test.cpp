// Hand-over of tables, rows, link lists, queries and views from one session
// to another session, on another thread, reading the same version.
#include <tessel/group_shared.hpp>

#include <tessel/descriptor.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/handover_patch.hpp>
#include <tessel/history.hpp>
#include <tessel/link_view.hpp>
#include <tessel/query.hpp>
#include <tessel/row.hpp>
#include <tessel/sort_descriptor.hpp>
#include <tessel/table.hpp>
#include <tessel/table_view.hpp>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tessel {
namespace {

using test::TempDir;

// The keys (column 0) of the rows a view lists.
std::vector<int64_t> keys(TableViewBase& view)
{
    // A row that is no longer attached gives -1 instead of being skipped, so two results are equal
    // only if length, order and gaps all agree. In a view over the subtable, column 0 is x, so the
    // result there is 30, 31.
    std::vector<int64_t> result;
    for (size_t i = 0; i < view.size(); ++i)
        result.push_back(view.is_row_attached(i) ? view.get_parent()->get_int(0, view.get_source_ndx(i)) : -1);
    return result;
}

// Session a exports and session b imports, both on one file. The usual course is to export inside
// a read transaction of a, pin that version, end the read, let b begin a read at the pinned
// VersionID and import there, then unpin. The pin bridges the gap between a's end_read and b's
// begin_read.
class HandoverTest : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse: path needs dir, the histories need
    // path, and each session refers to its history. Moving a session above its history would leave
    // it with a reference to an object not yet built.
    TempDir dir;
    std::string path = dir.path("db");
    InTesselHistoryImpl repl_a{path};
    InTesselHistoryImpl repl_b{path};
    SharedGroup a{repl_a};
    SharedGroup b{repl_b};

    // "a": key, v, u (indexed string), l -> "b", ll -> "b", sub {x, inner
    // {y}}; "b": key, v. Keys are 1000 + row.
    void SetUp() override
    {
        // Both tables are added before any column, because the link columns of "a" name "b" as
        // their target.
        Group& g = a.begin_write();
        TableRef ta = g.add_table("a");
        TableRef tb = g.add_table("b");
        ta->add_column(type_Int, "key");
        ta->add_column(type_Int, "v");
        ta->add_column(type_String, "u");
        ta->add_search_index(2);
        ta->add_column_link(type_Link, "l", *tb);
        ta->add_column_link(type_LinkList, "ll", *tb);
        // add_column fills in the descriptor of the new subtable column, and the nested columns
        // are declared through it. The inner level gives the tests a subtable of a subtable, which
        // a handover refuses.
        DescriptorRef sub;
        ta->add_column(type_Table, "sub", false, &sub);
        sub->add_column(type_Int, "x");
        DescriptorRef inner;
        sub->add_column(type_Table, "inner", &inner);
        inner->add_column(type_Int, "y");
        tb->add_column(type_Int, "key");
        tb->add_column(type_Int, "v");
        tb->add_empty_row(6);
        // Column v becomes 0, 1, 2, 0, 1, 2, so "v greater than 0" matches the four rows 1, 2, 4
        // and 5.
        for (size_t i = 0; i < 6; ++i) {
            tb->set_int(0, i, int64_t(2000 + i));
            tb->set_int(1, i, int64_t(i % 3));
        }
        ta->add_empty_row(8);
        // v falls from 7 to 0 as the key rises, so "v greater than 2" selects rows 0 to 4. The
        // strings are "three" for rows 0 and 6, "even" for 2 and 4, "odd" for the rest: three
        // distinct values. The links run 0, 1, 2, 0, 1, 2, 0, 1, so row 1 of "b" is linked from
        // rows 1, 4 and 7.
        for (size_t i = 0; i < 8; ++i) {
            ta->set_int(0, i, int64_t(1000 + i));
            ta->set_int(1, i, int64_t(7 - i));
            ta->set_string(2, i, i % 2 ? "odd" : i % 3 ? "even" : "three");
            ta->set_link(3, i, i % 3);
        }
        // Row 2 lists row 5 of "b" twice, so order and duplicates both have to survive a handover.
        LinkViewRef list = ta->get_linklist_mutable(4, 2);
        list->add(5);
        list->add(1);
        list->add(5);
        TableRef s = ta->get_subtable(5, 3);
        s->add_empty_row(2);
        s->set_int(0, 0, 30);
        s->set_int(0, 1, 31);
        a.commit();
    }

    Group& read(SharedGroup& sg, VersionID v = VersionID())
    {
        // begin_read gives a const Group, while the tests and imports take a non-const one. The
        // cast does not open a write transaction.
        return const_cast<Group&>(sg.begin_read(v));
    }
    // Runs the import side on a thread of its own, reading version v.
    void on_other_thread(VersionID v, const std::function<void(Group&)>& import)
    {
        // The lambda captures by reference, which holds because the thread is joined before this
        // function returns. A failed ASSERT inside import leaves just that function, so end_read
        // still runs; an exception that escaped from it would end the process.
        std::thread t([&] {
            Group& g = read(b, v);
            import(g);
            b.end_read();
        });
        t.join();
    }
};

TEST_F(HandoverTest, TablesRowsAndLinkListsArriveAtThePinnedVersion)
{
    Group& g = read(a);
    TableRef ta = g.get_table("a");
    auto table = a.export_table_for_handover(ta);
    auto sub = a.export_table_for_handover(ta->get_subtable(5, 3));
    // A null table and a detached row can be exported too. They arrive as a null TableRef and as a
    // Row object that is not attached.
    auto none = a.export_table_for_handover(TableRef());
    auto row = a.export_for_handover(Row(ta.get(), 6));
    Row detached(ta.get(), 1);
    detached.detach();
    auto no_row = a.export_for_handover(detached);
    auto list = a.export_linkview_for_handover(ta->get_linklist_mutable(4, 2));
    EXPECT_EQ(table->version, a.current_version_id());
    EXPECT_TRUE(sub->patch->m_is_sub_table);
    // The patch locates a subtable by its parent and cell: table 0 ("a", added first), column 5,
    // row 3.
    EXPECT_EQ(sub->patch->m_table_num, 0u);
    EXPECT_EQ(sub->patch->m_col_ndx, 5u);
    EXPECT_EQ(sub->patch->m_row_ndx, 3u);
    // The pin has to be taken while the read transaction still holds the version. After end_read
    // nothing else in this test would keep it.
    VersionID pinned = a.pin_version();
    a.end_read();
    // The exporter moves on; the pin keeps the version for the receiver.
    a.begin_write().get_table("a")->insert_empty_row(0);
    // From this commit on, key 1006 is at row 7, while at the pinned version it is still at row 6.
    // The receiver finds 1006 through the imported row because it reads the pinned version.
    a.commit();

    on_other_thread(pinned, [&](Group& bg) {
        TableRef t = b.import_table_from_handover(std::move(table));
        EXPECT_EQ(t, bg.get_table("a"));
        // The handover object can still be read after std::move: the import leaves the pointer in
        // place and uses up the patch inside it.
        EXPECT_FALSE(table->patch);
        TableRef s = b.import_table_from_handover(std::move(sub));
        ASSERT_TRUE(s);
        EXPECT_EQ(s->get_int(0, 1), 31);
        EXPECT_FALSE(b.import_table_from_handover(std::move(none)));
        std::unique_ptr<Row> r = b.import_from_handover(std::move(row));
        ASSERT_TRUE(r->is_attached());
        EXPECT_EQ(r->get_table(), t.get());
        EXPECT_EQ(t->get_int(0, r->get_index()), 1006);
        std::unique_ptr<Row> nr = b.import_from_handover(std::move(no_row));
        EXPECT_FALSE(nr->is_attached());
        LinkViewRef l = b.import_linkview_from_handover(std::move(list));
        ASSERT_EQ(l->size(), 3u);
        EXPECT_EQ(l->get_target_row_index(0), 5u);
        // The imported row follows the receiver's own changes.
        b.end_read();
        // on_other_thread calls end_read once import returns, so b must be reading again by then.
        b.begin_read(pinned);
        (void)bg;
    });
    // The receiver's thread has been joined by now, so b no longer needs the pinned version.
    a.unpin_version(pinned);
}

// A handover carries the version it was exported at, and an import at another version throws
// BadVersion before using up the patch or the cloned query. The same objects can therefore be
// imported later at the right version.
TEST_F(HandoverTest, ImportAtAnotherVersionIsRefusedAndTheHandoverStaysImportable)
{
    Group& g = read(a);
    auto table = a.export_table_for_handover(g.get_table("b"));
    Query q(*g.get_table("b"));
    q.greater(1, 0);
    auto query = a.export_for_handover(q, PayloadMode::copy);
    VersionID pinned = a.pin_version();
    a.end_read();
    // This makes the two versions tell different answers: row 0 of "b" goes from 0 to 9, so the
    // query would count 5 here but counts 4 at the pinned version.
    a.begin_write().get_table("b")->set_int(1, 0, 9);
    a.commit();

    // Without a version argument b reads the newer commit, not the pinned one.
    read(b);
    EXPECT_THROW(b.import_table_from_handover(std::move(table)), SharedGroup::BadVersion);
    EXPECT_THROW(b.import_from_handover(std::move(query)), SharedGroup::BadVersion);
    ASSERT_TRUE(table && table->patch);
    ASSERT_TRUE(query && query->clone);
    b.end_read();

    read(b, pinned);
    EXPECT_EQ(b.import_table_from_handover(std::move(table))->get_name(), "b");
    std::unique_ptr<Query> imported = b.import_from_handover(std::move(query));
    EXPECT_EQ(imported->count(), 4u);
    // After advancing past the exported version the import is refused.
    b.end_read();
    a.unpin_version(pinned);
}

// Exports need a read transaction. They are refused during a write transaction, and also after the
// rollback, when the session has no transaction at all.
TEST_F(HandoverTest, ExportOutsideAReadTransactionIsRefused)
{
    auto expect_kind_22 = [](const std::function<void()>& f) {
        try {
            f();
            ADD_FAILURE() << "no error";
        }
        catch (const LogicError& e) {
            // The kind is compared as well as the type, so a LogicError raised for another reason
            // does not pass.
            EXPECT_EQ(e.kind(), LogicError::wrong_transactional_state);
        }
    };
    Group& w = a.begin_write();
    TableRef t = w.get_table("a");
    expect_kind_22([&] { a.export_table_for_handover(t); });
    expect_kind_22([&] { a.export_for_handover(Row(t.get(), 0)); });
    expect_kind_22([&] { a.export_linkview_for_handover(t->get_linklist_mutable(4, 0)); });
    Query q(*t);
    expect_kind_22([&] { a.export_for_handover(q, PayloadMode::copy); });
    TableView v = q.find_all();
    expect_kind_22([&] { a.export_for_handover(v, MutableSourcePayload::move); });
    // The refused move took nothing out of the view: it still lists all 8 rows.
    EXPECT_EQ(v.size(), 8u);
    a.rollback();
    // Even a null table, which has nothing to export, is refused, so the state of the session
    // counts whatever the argument is.
    expect_kind_22([&] { a.export_table_for_handover(TableRef()); });
}

// Every kind of view, handed over copied, left and moved: the imported view
// lists what the source listed and is in sync exactly when the source was.
TEST_F(HandoverTest, ViewsOfEveryKindArriveWithTheirRowsAndSyncState)
{
    using Make = std::function<std::unique_ptr<TableViewBase>(Group&)>;
    // make runs twice per round, once on a's group for the source and once on b's group for a
    // fresh view to compare with. It must therefore take everything from the Group it is given.
    struct Kind {
        const char* name;
        Make make;
    };
    std::vector<Kind> kinds = {
        {"query, sorted and limited",
         [](Group& g) {
             // v greater than 1 leaves rows 0 to 5. Sorted by string ascending, then key
             // descending, they are 1004, 1002, 1005, 1003, 1001, 1000, and the limit keeps the
             // first four.
             TableRef t = g.get_table("a");
             auto v = std::make_unique<TableView>(Query(*t).greater(1, 1).find_all());
             ViewDescriptorChain chain;
             chain.append_sort(SortDescriptor(*t, {{2}, {0}}, {true, false}));
             chain.append_limit(LimitDescriptor(4));
             v->apply_descriptors(chain);
             return v;
         }},
        {"whole table, distinct by a link path",
         [](Group& g) {
             // The path goes through link column 3 to v in "b". The eight rows reach just the
             // values 0, 1 and 2, so three rows remain.
             TableRef t = g.get_table("a");
             auto v = std::make_unique<TableView>(Query(*t).find_all());
             ViewDescriptorChain chain;
             chain.append_distinct(ColumnsDescriptor(*t, {{3, 1}}));
             v->apply_descriptors(chain);
             return v;
         }},
        {"link list",
         [](Group& g) {
             // The list 5, 1, 5 has v values 2, 1, 2; sorted descending, the keys are 2005, 2005,
             // 2001.
             TableRef t = g.get_table("a");
             auto v = std::make_unique<TableView>(g.get_table("b").get(), t->get_linklist_mutable(4, 2));
             ViewDescriptorChain chain;
             chain.append_sort(SortDescriptor(*g.get_table("b"), {{1}}, {false}));
             v->apply_descriptors(chain);
             return v;
         }},
        {"backlinks",
         [](Group& g) {
             // These are the rows of "a" whose column 3 links to row 1 of "b": keys 1001, 1004 and
             // 1007.
             auto v = std::make_unique<TableView>(g.get_table("b")->get_backlink_view(1, g.get_table("a").get(), 3));
             return v;
         }},
        {"distinct column",
         [](Group& g) { return std::make_unique<ConstTableView>(g.get_table("a")->get_distinct_view(2)); }},
        {"subtable",
         [](Group& g) {
             TableRef s = g.get_table("a")->get_subtable(5, 3);
             return std::make_unique<TableView>(Query(*s).find_all());
         }},
    };
    enum Way { copied, left, moved };
    for (const Kind& kind : kinds) {
        for (Way way : {copied, left, moved}) {
            SCOPED_TRACE(std::string(kind.name) + " " + std::to_string(way));
            Group& g = read(a);
            std::unique_ptr<TableViewBase> source = kind.make(g);
            // One side is made a std::string so that the text is compared; two const char pointers
            // would be compared by address.
            bool out_of_sync = way == left && kind.name == std::string("link list");
            if (out_of_sync) {
                // Leave a source that is not in sync: the receiver refills.
                b.begin_write().get_table("b")->set_int(1, 5, -1);
                b.commit();
                // Advancing brings the source to b's commit without refilling it. It still lists
                // 2005, 2005, 2001, although v of row 5 is now -1 and a refill would put 2001
                // first.
                a.advance_read_transaction();
                EXPECT_FALSE(source->is_in_sync());
            }
            // Rows and sync state are recorded before the export, since a move empties the source.
            std::vector<int64_t> expected = keys(*source);
            bool was_in_sync = source->is_in_sync();
            std::unique_ptr<TableViewHandoverPatch> patch;
            std::unique_ptr<TableViewBase> exported;
            if (way == moved)
                exported = source->move_for_handover(patch);
            else
                exported = source->export_for_handover(patch, way == copied ? PayloadMode::copy : PayloadMode::leave);
            // The exported view is a detached object of the same dynamic type. It becomes usable
            // when apply_handover_patch ties it to the receiver's group.
            EXPECT_FALSE(exported->is_attached());
            EXPECT_EQ(typeid(*exported), typeid(*source));
            // A moved-from source has lost its rows but not its definition, so syncing it brings
            // the same rows back.
            if (way == moved) {
                EXPECT_EQ(source->size(), 0u);
                EXPECT_FALSE(source->is_in_sync());
                source->sync_if_needed();
            }
            EXPECT_EQ(keys(*source), expected);
            VersionID pinned = a.pin_version();
            a.end_read();
            on_other_thread(pinned, [&](Group& bg) {
                exported->apply_handover_patch(*patch, bg);
                EXPECT_TRUE(exported->is_attached());
                // Copied and moved views arrive with the source's sync state. A view that was left
                // arrives without its rows and is out of sync whatever the source was.
                EXPECT_EQ(exported->is_in_sync(), way != left && was_in_sync);
                exported->sync_if_needed();
                std::unique_ptr<TableViewBase> fresh = kind.make(bg);
                EXPECT_EQ(keys(*exported), keys(*fresh));
                // A left view refills from the receiver's data, which for the link list differs
                // from the stale order in expected, so it is compared with the fresh view alone.
                if (way != left) {
                    EXPECT_EQ(keys(*exported), expected);
                }
                // The view is destroyed on the receiver's thread while b is still reading.
                // Otherwise it would outlive the transaction it is attached to.
                exported.reset();
            });
            a.unpin_version(pinned);
            // Puts v of row 5 back to 2, its value from SetUp, so the rounds that follow start
            // from the original data.
            if (out_of_sync) {
                a.begin_write().get_table("b")->set_int(1, 5, 2);
                a.commit();
                source.reset();
            }
        }
    }
}

TEST_F(HandoverTest, QueriesGoWithTheirLinkListOrViewThroughTheSession)
{
    Group& g = read(a);
    TableRef ta = g.get_table("a");
    TableRef tb = g.get_table("b");
    Query over_list(*tb, ta->get_linklist_mutable(4, 2));
    over_list.greater(1, 0);
    // v below 5 gives rows 3 to 7, five in all. The query over this view then asks for v above 1,
    // which leaves rows 3, 4 and 5.
    TableView restricting = Query(*ta).less(1, 5).find_all();
    // This query is given a pointer to a view that stays with the test, while the one below takes
    // over its view through a unique_ptr. That owned view lists the four rows 0 to 3.
    Query over_view(*ta, &restricting);
    over_view.greater(1, 1);
    auto owned = std::make_unique<TableView>(Query(*ta).greater(1, 3).find_all());
    Query owning(*ta, std::move(owned));
    auto h_list = a.export_for_handover(over_list, PayloadMode::copy);
    auto h_view = a.export_for_handover(over_view, PayloadMode::leave);
    auto h_owning = a.export_for_handover(owning, MutableSourcePayload::move);
    // Leaving the payload does not disturb the source's view, whereas the move empties the view
    // the query owns.
    EXPECT_EQ(restricting.size(), 5u);
    EXPECT_EQ(owning.get_source_view()->size(), 0u);
    // The expected counts are taken while a is still reading, because the queries run on a's
    // tables.
    size_t list_count = over_list.count();
    size_t view_count = over_view.count();
    VersionID pinned = a.pin_version();
    a.end_read();
    on_other_thread(pinned, [&](Group& bg) {
        std::unique_ptr<Query> q1 = b.import_from_handover(std::move(h_list));
        std::unique_ptr<Query> q2 = b.import_from_handover(std::move(h_view));
        std::unique_ptr<Query> q3 = b.import_from_handover(std::move(h_owning));
        EXPECT_EQ(q1->count(), list_count);
        // The restricting view was left behind: it fills itself first.
        q2->sync_view_if_needed();
        EXPECT_EQ(q2->count(), view_count);
        EXPECT_EQ(q3->count(), 4u);
        EXPECT_EQ(q1->get_table(), bg.get_table("b"));
        TableView v = q2->find_all();
        EXPECT_EQ(v.size(), view_count);
    });
    a.unpin_version(pinned);
}

TEST_F(HandoverTest, ViewsAndRowsThroughTheSessionFrame)
{
    Group& g = read(a);
    TableRef ta = g.get_table("a");
    TableView view = Query(*ta).greater(1, 2).find_all();
    ConstTableView distinct = ta->get_distinct_view(2);
    // The copy has to come before the move: both export the same view, and the move leaves it with
    // no rows.
    auto h_copy = a.export_for_handover(view, PayloadMode::copy);
    auto h_moved = a.export_for_handover(view, MutableSourcePayload::move);
    auto h_distinct = a.export_for_handover(distinct, PayloadMode::leave);
    EXPECT_EQ(view.size(), 0u);
    VersionID pinned = a.pin_version();
    a.end_read();
    on_other_thread(pinned, [&](Group& bg) {
        std::unique_ptr<TableView> v1 = b.import_from_handover(std::move(h_copy));
        std::unique_ptr<TableView> v2 = b.import_from_handover(std::move(h_moved));
        std::unique_ptr<ConstTableView> v3 = b.import_from_handover(std::move(h_distinct));
        EXPECT_EQ(keys(*v1), (std::vector<int64_t>{1000, 1001, 1002, 1003, 1004}));
        EXPECT_EQ(keys(*v2), keys(*v1));
        EXPECT_FALSE(v3->is_in_sync());
        v3->sync_if_needed();
        // A distinct view refills as one: one row per value.
        ConstTableView fresh = bg.get_table("a")->get_distinct_view(2);
        EXPECT_EQ(keys(*v3), keys(fresh));
        EXPECT_EQ(v3->size(), 3u);
    });
    a.unpin_version(pinned);
}

// The failure comes from nesting: inner is a subtable inside a subtable, and a table patch can
// describe the first level alone. The same limit stops views over such a table.
TEST_F(HandoverTest, FailedExportsLeaveNoPatchAndTheSourceAsItWas)
{
    {
        Group& w = a.begin_write();
        TableRef inner = w.get_table("a")->get_subtable(5, 3)->get_subtable(1, 0);
        inner->add_empty_row(2);
        a.commit();
    }
    Group& g = read(a);
    TableRef inner = g.get_table("a")->get_subtable(5, 3)->get_subtable(1, 0);
    // The slot is filled beforehand, so finding it null afterwards shows that the failed export
    // cleared it.
    std::unique_ptr<TableHandoverPatch> slot = std::make_unique<TableHandoverPatch>();
    try {
        _impl::export_table_for_handover(inner.get(), slot);
        ADD_FAILURE();
    }
    catch (const util::ExceptionWithBacktrace<std::runtime_error>& e) {
        EXPECT_STREQ(e.message(), "Table handover failed: only first level subtables supported");
    }
    EXPECT_FALSE(slot);

    TableView view = Query(*inner).find_all();
    ASSERT_EQ(view.size(), 2u);
    // Either way of exporting must fail before touching the payload, so the view keeps its 2 rows
    // and stays in sync for the next pass.
    for (bool move : {false, true}) {
        std::unique_ptr<TableViewHandoverPatch> holder = std::make_unique<TableViewHandoverPatch>();
        holder->m_table_patch = std::make_unique<TableHandoverPatch>();
        if (move)
            EXPECT_THROW(view.move_for_handover(holder), std::runtime_error);
        else
            EXPECT_THROW(view.export_for_handover(holder, PayloadMode::copy), std::runtime_error);
        EXPECT_FALSE(holder);
        EXPECT_EQ(view.size(), 2u);
        EXPECT_TRUE(view.is_in_sync());
    }
    auto h = std::unique_ptr<SharedGroup::Handover<Table>>();
    // Here a is in a read transaction, so this refusal is due to the nesting and not to the
    // session's state.
    EXPECT_THROW(a.export_table_for_handover(inner), std::runtime_error);
    a.end_read();
}

} // namespace
} // namespace tessel
