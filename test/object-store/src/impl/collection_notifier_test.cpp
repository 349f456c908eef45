/*
 * These tests follow a write from the transaction log to the app's callbacks. The first group
 * feeds a log observer single instructions and looks at the change information it fills. The later
 * ones register notifiers with the coordinator of a file, commit from another thread, another
 * process or the handle itself, and run this thread's loop until the callbacks have recorded their
 * change sets. The usual order is to open a handle, make the schema, build and register the
 * notifier, add callbacks, wait for the first delivery and then write. Several tests replay the
 * change sets over the old contents and compare the result with a fresh read. Tests that fork do
 * so before the process has threads.
 */
#include <impl/collection_notifier.hpp>

#include <binding_context.hpp>
#include <impl/external_commit_helper.hpp>
#include <impl/list_notifier.hpp>
#include <impl/object_notifier.hpp>
#include <impl/primitive_list_notifier.hpp>
#include <impl/tessel_coordinator.hpp>
#include <impl/transact_log_handler.hpp>
#include <results.hpp>
#include <shared_tessel.hpp>
#include <util/run_loop.hpp>

#include <tessel/descriptor.hpp>
#include <tessel/group.hpp>
#include <tessel/history.hpp>
#include <tessel/link_view.hpp>
#include <tessel/table.hpp>
#include <tessel/util/file.hpp>

#include <support/accessor_support.hpp>
#include <support/random_seed.hpp>
#include <support/temp_dir.hpp>
#include <support/tessel_support.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tessel;
using namespace tessel::_impl;

namespace {

// Spells out the half-open ranges of an index set one index at a time, so that expectations can be
// written as plain lists: the ranges [1, 3) and [5, 6) become 1, 2, 5.
std::vector<size_t> indices(const IndexSet& set)
{
    std::vector<size_t> out;
    for (auto& range : set) {
        for (size_t i = range.first; i < range.second; ++i)
            out.push_back(i);
    }
    return out;
}

using Idx = std::vector<size_t>;

// --- The log observer, fed instruction by instruction ---

struct Tracked {
    // The list entries put into info hold plain pointers to the builders in lists, so a Tracked
    // must stay where it is and outlive the observer that works on it.
    TransactionChangeInfo info;
    CollectionChangeBuilder lists[3];

    Tracked()
    {
        // The flags are indexed by table: table 0 is followed for modifications and for moves,
        // table 1 for neither. The test of plain sets relies on table 1 being untracked.
        info.table_modifications_needed = {true, false};
        info.table_moves_needed = {true, false};
    }
};

TEST(TransactLogObserver, OrderedEraseOfSeveralRowsErasesEveryRowAndRenumbersLists)
{
    Tracked t;
    // An entry names its table, row and column and the builder its changes go to. The three lists
    // sit on rows 1, 3 and 6, which puts one before, one inside and one after the rows erased
    // below.
    t.info.lists = {{0, 1, 0, &t.lists[0]}, {0, 3, 0, &t.lists[1]}, {0, 6, 0, &t.lists[2]}};
    TransactLogObserver observer(t.info);
    observer.select_table(0, 0, nullptr);
    // Rows 2, 3 and 4 of 10 go, and the order of the rest is kept. Row 1 stays where it is, the
    // list on row 3 disappears with its row, and row 6 becomes 6 - 3 = 3.
    observer.erase_rows(2, 3, 10, false);
    observer.parse_complete();
    EXPECT_EQ(indices(t.info.tables[0].deletions), (Idx{2, 3, 4}));
    ASSERT_EQ(t.info.lists.size(), 2u);
    EXPECT_EQ(t.info.lists[0].row_ndx, 1u);
    EXPECT_EQ(t.info.lists[1].row_ndx, 3u);
    // The row number alone proves too little, since the erased list was on row 3 as well. The
    // builder pointer shows that the entry left is the one that came from row 6.
    EXPECT_EQ(t.info.lists[1].changes, &t.lists[2]);
}

TEST(TransactLogObserver, MoveLastOverKeepsOneListEntryOnTheErasedRow)
{
    // Both orders of the entries are tried, because the outcome must not depend on whether the
    // erased row's entry or the last row's entry is met first.
    for (bool last_first : {false, true}) {
        Tracked t;
        ListChangeInfo erased{0, 2, 0, &t.lists[0]}, last{0, 9, 0, &t.lists[1]};
        t.info.lists = last_first ? std::vector<ListChangeInfo>{last, erased}
                                  : std::vector<ListChangeInfo>{erased, last};
        TransactLogObserver observer(t.info);
        observer.select_table(0, 0, nullptr);
        // With the unordered erase, row 9, the last of 10, takes the place of row 2. For a moment
        // two entries could claim row 2; the one that stays must be the one that came from row 9,
        // which the builder pointer tells.
        observer.erase_rows(2, 1, 10, true);
        ASSERT_EQ(t.info.lists.size(), 1u) << last_first;
        EXPECT_EQ(t.info.lists[0].row_ndx, 2u);
        EXPECT_EQ(t.info.lists[0].changes, &t.lists[1]);
    }
}

TEST(TransactLogObserver, OnlyPlainSetsModifyAndUntrackedTablesRecordNothing)
{
    Tracked t;
    TransactLogObserver observer(t.info);
    observer.select_table(0, 0, nullptr);
    // Default and unique sets touch row 1 here and must leave no trace, while the plain set in
    // column 1 marks row 2. Column 0 therefore ends up empty and column 1 holds just row 2.
    observer.set_int(0, 1, 5, instr_SetDefault, 3);
    observer.set_string(1, 1, "x", instr_SetUnique, 3);
    observer.set_int(1, 2, 5, instr_Set, 3);
    observer.select_table(1, 0, nullptr);
    observer.set_int(0, 0, 5, instr_Set, 3);
    observer.parse_complete();
    ASSERT_GE(t.info.tables.size(), 1u);
    EXPECT_EQ(indices(t.info.tables[0].modifications), (Idx{2}));
    ASSERT_GE(t.info.tables[0].columns.size(), 2u);
    EXPECT_TRUE(t.info.tables[0].columns[0].empty());
    EXPECT_EQ(indices(t.info.tables[0].columns[1]), (Idx{2}));
    // An untracked table may have no slot in the vector or an empty one; either counts as nothing
    // recorded.
    EXPECT_TRUE(t.info.tables.size() < 2 || t.info.tables[1].empty());
}

TEST(TransactLogObserver, ColumnInsertionIsTranslatedAndSubtableSwapsAreMoves)
{
    Tracked t;
    t.info.lists = {{0, 4, 2, &t.lists[0]}};
    TransactLogObserver observer(t.info);
    const size_t path[] = {0};
    observer.select_table(0, 0, path);
    observer.select_descriptor(0, path);
    observer.insert_column(1, type_Int, "new", false);
    EXPECT_TRUE(t.info.schema_changed);
    // The vector is indexed by the new column and holds the old one, with npos for a column that
    // did not exist. Inserting at 1 gives 0 to 0, 1 to npos and 2 to 1.
    EXPECT_EQ(t.info.column_indices[0], (std::vector<size_t>{0, npos, 1}));
    EXPECT_EQ(column_before_advance(t.info, 0, 1), npos);
    EXPECT_EQ(column_before_advance(t.info, 0, 2), 1u);
    // Column 3 lies past the end of the recorded vector, yet the translation must still count the
    // insertion before it: 3 - 1 = 2.
    EXPECT_EQ(column_before_advance(t.info, 0, 3), 2u);
    // The list's own column is renumbered too, from 2 to 3, so that the path selected below finds
    // it.
    EXPECT_EQ(t.info.lists[0].col_ndx, 3u);

    // The list of values in column 3 of row 4.
    const size_t cell[] = {3, 4};
    observer.select_table(0, 1, cell);
    observer.swap_rows(2, 5);
    observer.parse_complete();
    // A swap is reported as two moves, one for each row, so that either element can be followed
    // from its old position to its new one.
    EXPECT_EQ(t.lists[0].moves, (std::vector<CollectionChangeSet::Move>{{2, 5}, {5, 2}}));
}

TEST(TransactLogObserver, RemovalsAreRefusedExceptWhenARollbackReversesTheWrite)
{
    Tracked t;
    TransactLogObserver observer(t.info);
    // While going forward, removing a table or column or renaming a table throws, because a
    // notifier could no longer match what it watches to the schema.
    EXPECT_THROW(observer.erase_table(0, 2), UnsupportedSchemaChange);
    EXPECT_THROW(observer.erase_column(0), UnsupportedSchemaChange);
    EXPECT_THROW(observer.rename_table(0, "x"), UnsupportedSchemaChange);

    observer.set_reversing(true);
    t.info.lists = {{0, 1, 0, &t.lists[0]}, {1, 1, 0, &t.lists[1]}};
    // Table 0 of two goes, as when a rollback takes back an added table. Its list entry is dropped
    // and the entry on table 1 slides down to table 0.
    observer.erase_table(0, 2);
    ASSERT_EQ(t.info.lists.size(), 1u);
    EXPECT_EQ(t.info.lists[0].table_ndx, 0u);
    // Reversing lifts the ban on removals only as far as needed: renaming a column is refused even
    // then.
    EXPECT_THROW(observer.rename_column(0, "y"), UnsupportedSchemaChange);
    observer.select_table(0, 0, nullptr);
    EXPECT_TRUE(observer.merge_rows(3, 3));
}

// --- Notifiers through handles ---

class NotifierTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the config and the temporary directory are gone
    // before reset is.
    test::CoordinatorCacheReset reset;
    test::TempDir dir;
    Tessel::Config config;

    void SetUp() override
    {
        // No handle is opened here. A test can still change the config, or fork, before a
        // coordinator for the path exists.
        config.path = dir.path("db.tessel");
    }

public:
    // Tables "target" (value) and "origin" (n, list of links to target,
    // values as a list of ints), five targets and one origin row holding
    // targets 0, 1, 2 and the values 10, 20, 30.
    static void make_schema(Tessel& tessel)
    {
        // Static and public, so that the tests outside the fixture can build the same schema. The
        // handle must not be in a write already, because the whole schema goes into one
        // transaction of its own.
        tessel.begin_transaction();
        Group& g = tessel.read_group();
        TableRef target = g.add_table("target");
        target->add_column(type_Int, "value");
        // Value and id start out equal to the row index. The random test changes values but leaves
        // the ids of existing rows alone, so an object can still be recognised after a removal has
        // moved its row.
        target->add_column(type_Int, "id");
        TableRef origin = g.add_table("origin");
        origin->add_column(type_Int, "n");
        origin->add_column_link(type_LinkList, "list", *target);
        DescriptorRef sub;
        origin->add_column(type_Table, "values", false, &sub);
        // The list of ints is a subtable with this one column, so its rows are the list's elements
        // and a row insertion is an element insertion.
        sub->add_column(type_Int, "!ARRAY_VALUE");
        target->add_empty_row(5);
        for (size_t i = 0; i < 5; ++i) {
            target->set_int(0, i, int64_t(i));
            target->set_int(1, i, int64_t(i));
        }
        origin->add_empty_row();
        auto list = origin->get_linklist_mutable(1, 0);
        for (size_t i = 0; i < 3; ++i)
            list->add(i);
        TableRef values = origin->get_subtable(2, 0);
        values->add_empty_row(3);
        for (size_t i = 0; i < 3; ++i)
            values->set_int(0, i, int64_t(10 * (i + 1)));
        tessel.commit_transaction();
    }

    static TableRef table(Tessel& tessel, const char* name)
    {
        return tessel.read_group().get_table(name);
    }

    static bool run_until(const std::function<bool()>& done)
    {
        return test::run_until(done);
    }

protected:
    // Writes in a handle of another thread.
    void write_elsewhere(const std::function<void(Group&)>& write)
    {
        // The handle is opened, used and dropped on the writing thread. Because of the join, the
        // commit is in the file when this returns, and the callback passed in may capture locals
        // by reference. The test's own handle still has to refresh or run its loop to see the
        // change.
        std::thread([&] {
            auto tessel = Tessel::get_shared_tessel(config);
            tessel->begin_transaction();
            write(tessel->read_group());
            tessel->commit_transaction();
        }).join();
    }
};

// Keeps what a callback was told. The callback holds a pointer to the recorder, so the recorder
// must not move and must outlive the token; the tests declare it before the token for that reason.
struct Recorder {
    std::vector<CollectionChangeSet> changes;
    std::vector<std::thread::id> threads;
    std::exception_ptr error;
    // When set, what the list holds at each delivery.
    std::function<std::vector<size_t>()> snapshot;
    // Grows at each call when snapshot is set, also when an error arrives. It runs parallel to
    // changes only as long as no error was delivered, which is what replay counts on.
    std::vector<std::vector<size_t>> snapshots;

    CollectionChangeCallback callback()
    {
        return [this](const CollectionChangeSet& c, std::exception_ptr e) {
            if (e)
                error = e;
            else
                changes.push_back(c);
            if (snapshot)
                snapshots.push_back(snapshot());
            // Gets one entry for each call, with changes or with an error, and so also serves as
            // the number of calls.
            threads.push_back(std::this_thread::get_id());
        };
    }
};

TEST_F(NotifierTest, LinkListValuesAndRowDeliverExactChangesOnTheirThread)
{
    auto tessel = Tessel::get_shared_tessel(config);
    make_schema(*tessel);
    TableRef origin = table(*tessel, "origin");
    TableRef target = table(*tessel, "target");

    // Three kinds of notifier watch one file: a list of links, a list of values and a single
    // object. They are registered with the coordinator first and get their callbacks afterwards.
    CollectionNotifier::Handle list_notifier(
        std::make_shared<ListNotifier>(origin->get_linklist_mutable(1, 0), tessel));
    CollectionNotifier::Handle values_notifier(
        std::make_shared<PrimitiveListNotifier>(origin->get_subtable(2, 0), tessel));
    CollectionNotifier::Handle row_notifier(std::make_shared<ObjectNotifier>(Row(target.get(), 3), tessel));
    for (auto* n : {&list_notifier, &values_notifier, &row_notifier})
        TesselCoordinator::register_notifier(*n);

    Recorder list, values, row;
    NotificationToken t1(list_notifier, list_notifier->add_callback(list.callback()));
    NotificationToken t2(values_notifier, values_notifier->add_callback(values.callback()));
    NotificationToken t3(row_notifier, row_notifier->add_callback(row.callback()));

    // The first delivery comes without changes.
    ASSERT_TRUE(run_until([&] {
        return list.changes.size() == 1 && values.changes.size() == 1 && row.changes.size() == 1;
    }));
    EXPECT_TRUE(list.changes[0].empty());
    EXPECT_TRUE(row.changes[0].empty());

    // One commit holds changes for all three notifiers, so each of them is expected to deliver
    // exactly one more change set with its own share of it.
    write_elsewhere([](Group& g) {
        TableRef target = g.get_table("target");
        TableRef origin = g.get_table("origin");
        auto lv = origin->get_linklist_mutable(1, 0);
        lv->add(4);        // [0 1 2 4]
        lv->remove(0);     // [1 2 4]
        target->set_int(0, 2, 22);
        target->set_int(0, 3, 33);
        TableRef values = origin->get_subtable(2, 0);
        values->insert_empty_row(0);
        values->set_int(0, 0, 5);
        values->set_int(0, 3, 31, true); // a default write is no change
    });
    ASSERT_TRUE(run_until([&] {
        return list.changes.size() == 2 && values.changes.size() == 2 && row.changes.size() == 2;
    }));

    // Deletions and modifications use positions in the old list, insertions and modifications_new
    // those in the new one. Going from [0 1 2] to [1 2 4], target 2 has a new value and is found
    // at old position 2 and new position 1. Target 3 changed as well, but no entry links to it, so
    // it is not mentioned.
    auto& l = list.changes[1];
    EXPECT_EQ(indices(l.deletions), (Idx{0}));
    EXPECT_EQ(indices(l.insertions), (Idx{2}));
    EXPECT_EQ(indices(l.modifications), (Idx{2}));
    EXPECT_EQ(indices(l.modifications_new), (Idx{1}));

    // The values went from [10 20 30] to [5 10 20 30]. Setting the fresh element belongs to its
    // insertion and is not listed as a modification.
    auto& v = values.changes[1];
    EXPECT_EQ(indices(v.insertions), (Idx{0}));
    EXPECT_TRUE(v.deletions.empty());
    EXPECT_TRUE(v.modifications.empty());

    // An object counts as a collection of one, so its index is 0 and not its row 3. The sets per
    // column tell which property changed, here column 0.
    auto& r = row.changes[1];
    EXPECT_EQ(indices(r.modifications), (Idx{0}));
    ASSERT_GE(r.columns.size(), 1u);
    EXPECT_EQ(indices(r.columns[0]), (Idx{0}));

    // Although the commits were made on another thread, the callbacks must run on the thread that
    // owns the handle.
    for (auto* rec : {&list, &values, &row}) {
        for (auto id : rec->threads)
            EXPECT_EQ(id, std::this_thread::get_id());
    }

    // Deleting the owner reports every element deleted once; deleting the
    // object reports it once.
    write_elsewhere([](Group& g) {
        g.get_table("origin")->move_last_over(0);
        g.get_table("target")->move_last_over(3);
    });
    ASSERT_TRUE(run_until([&] {
        return list.changes.size() == 3 && values.changes.size() == 3 && row.changes.size() == 3;
    }));
    // The counts are those of the collections as last delivered: three links after one was added
    // and one removed, but four values after the insertion at the front.
    EXPECT_EQ(indices(list.changes[2].deletions), (Idx{0, 1, 2}));
    EXPECT_EQ(indices(values.changes[2].deletions), (Idx{0, 1, 2, 3}));
    EXPECT_EQ(indices(row.changes[2].deletions), (Idx{0}));

    // All three collections are gone by now, so this write to a remaining target must reach none
    // of the callbacks. The short run of the loop gives a stray delivery the time to show up.
    write_elsewhere([](Group& g) {
        g.get_table("target")->set_int(0, 0, 100);
    });
    tessel->refresh();
    util::RunLoop::current()->run_once(std::chrono::milliseconds(50));
    EXPECT_EQ(list.changes.size(), 3u);
    EXPECT_EQ(row.changes.size(), 3u);
}

// A callback that throws ends neither its notifier's walk nor the delivery
// to other notifiers; the exception leaves once everyone had its change, and
// later deliveries reach every callback again.
TEST_F(NotifierTest, ACallbackThatThrowsKeepsNoOtherFromItsChanges)
{
    auto tessel = Tessel::get_shared_tessel(config);
    make_schema(*tessel);
    TableRef origin = table(*tessel, "origin");
    TableRef target = table(*tessel, "target");
    CollectionNotifier::Handle list_notifier(
        std::make_shared<ListNotifier>(origin->get_linklist_mutable(1, 0), tessel));
    CollectionNotifier::Handle row_notifier(std::make_shared<ObjectNotifier>(Row(target.get(), 0), tessel));
    TesselCoordinator::register_notifier(list_notifier);
    TesselCoordinator::register_notifier(row_notifier);

    bool armed = false;
    std::vector<std::string> calls;
    // The name is captured by value because it is a parameter and gone when the callback runs;
    // calls and armed are shared by reference between the four callbacks.
    auto callback = [&](const char* name) {
        return [&, name](const CollectionChangeSet&, std::exception_ptr) {
            calls.push_back(name);
            if (armed)
                throw std::runtime_error(name);
        };
    };
    // Two callbacks on each notifier make it possible to see both that the second callback of a
    // notifier still runs after the first one threw, and that the other notifier is still reached.
    std::vector<NotificationToken> tokens;
    for (auto* notifier : {&list_notifier, &row_notifier}) {
        bool list = notifier == &list_notifier;
        tokens.emplace_back(*notifier, (*notifier)->add_callback(callback(list ? "list 1" : "row 1")));
        tokens.emplace_back(*notifier, (*notifier)->add_callback(callback(list ? "list 2" : "row 2")));
    }
    ASSERT_TRUE(run_until([&] { return calls.size() == 4; }));

    auto changed = [](Group& g) {
        // Target 0 is linked from the list and is also the watched row, so this single write gives
        // both notifiers something to deliver.
        g.get_table("target")->set_int(0, 0, 100);
    };
    for (bool throwing : {true, false}) {
        SCOPED_TRACE(throwing);
        armed = throwing;
        calls.clear();
        write_elsewhere(changed);
        int thrown = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The loop goes on until four calls are counted or ten seconds have passed. While armed,
        // all four callbacks throw, but a single exception may leave run_once, and it must be the
        // earliest one.
        while (calls.size() < 4 && std::chrono::steady_clock::now() < deadline) {
            try {
                util::RunLoop::current()->run_once(std::chrono::milliseconds(20));
            }
            catch (const std::runtime_error& e) {
                // The first callback of whichever notifier came first.
                EXPECT_TRUE(e.what() == std::string("list 1") || e.what() == std::string("row 1")) << e.what();
                ++thrown;
            }
        }
        // Sorted because the order in which the two notifiers deliver is left open; what counts is
        // that each name turns up once.
        std::sort(calls.begin(), calls.end());
        EXPECT_EQ(calls, (std::vector<std::string>{"list 1", "list 2", "row 1", "row 2"}));
        EXPECT_EQ(thrown, throwing ? 1 : 0);
    }
}

TEST_F(NotifierTest, CallbacksAddedOrRemovedDuringADeliveryAreNeitherSkippedNorRepeated)
{
    auto tessel = Tessel::get_shared_tessel(config);
    make_schema(*tessel);
    TableRef origin = table(*tessel, "origin");
    CollectionNotifier::Handle notifier(std::make_shared<ListNotifier>(origin->get_linklist_mutable(1, 0), tessel));
    TesselCoordinator::register_notifier(notifier);

    std::vector<std::string> calls;
    // Held by pointer so that a callback can destroy its own token or another one in the middle of
    // a delivery, which takes that callback off the notifier.
    std::unique_ptr<NotificationToken> first, second, third, added;
    first = std::make_unique<NotificationToken>(
        notifier, notifier->add_callback([&](const CollectionChangeSet&, std::exception_ptr) {
            calls.push_back("first");
            first.reset(); // removes itself
            // Added once every earlier callback went: it must still run.
            added = std::make_unique<NotificationToken>(
                notifier, notifier->add_callback([&](const CollectionChangeSet&, std::exception_ptr) {
                    calls.push_back("added");
                }));
        }));
    second = std::make_unique<NotificationToken>(
        notifier, notifier->add_callback([&](const CollectionChangeSet&, std::exception_ptr) {
            calls.push_back("second");
            third.reset(); // removes the next one before its call
        }));
    third = std::make_unique<NotificationToken>(
        notifier, notifier->add_callback([&](const CollectionChangeSet&, std::exception_ptr) {
            calls.push_back("third");
        }));

    ASSERT_TRUE(run_until([&] {
        return calls.size() >= 2;
    }));
    // The first callback removed itself and the second one took the third away before its turn, so
    // exactly these two calls are expected and "third" never appears.
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
    second.reset();
    EXPECT_TRUE(notifier->have_callbacks());
    // The callback added during the delivery is the only one left, so the next call has to be its
    // own.
    write_elsewhere([](Group& g) {
        g.get_table("origin")->get_linklist_mutable(1, 0)->add(3);
    });
    ASSERT_TRUE(run_until([&] {
        return calls.size() >= 3;
    }));
    EXPECT_EQ(calls.back(), "added");
}

TEST_F(NotifierTest, AListenerErrorReachesEachCallbackOnceAndTheListenerLivesOn)
{
    auto tessel = Tessel::get_shared_tessel(config);
    make_schema(*tessel);
    TableRef origin = table(*tessel, "origin");
    CollectionNotifier::Handle notifier(std::make_shared<ListNotifier>(origin->get_linklist_mutable(1, 0), tessel));
    TesselCoordinator::register_notifier(notifier);
    Recorder a, b;
    NotificationToken ta(notifier, notifier->add_callback(a.callback()));
    NotificationToken tb(notifier, notifier->add_callback(b.callback()));
    ASSERT_TRUE(run_until([&] {
        return a.changes.size() == 1 && b.changes.size() == 1;
    }));

    // Another writer removes a column: the listener cannot follow.
    write_elsewhere([](Group& g) {
        // The log observer refuses a removed column, so the listener fails while it reads this
        // commit and has an error to hand out instead of changes.
        g.get_table("target")->remove_column(0);
    });
    // The handle's own advance fails as well, after its callbacks had the
    // listener's error.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(a.error && b.error) && std::chrono::steady_clock::now() < deadline) {
        try {
            util::RunLoop::current()->run_once(std::chrono::milliseconds(20));
        }
        catch (const std::exception&) {
        }
    }
    ASSERT_TRUE(a.error && b.error);
    // Two calls in total: the first delivery without changes and then the error. The error also
    // takes the callbacks off the notifier, which is why it can't arrive twice.
    EXPECT_EQ(a.threads.size(), 2u);
    EXPECT_FALSE(notifier->have_callbacks());
    // An exception of another type is not caught here and would fail the test, so this checks the
    // type of the error.
    try {
        std::rethrow_exception(a.error);
    }
    catch (const UnsupportedSchemaChange&) {
    }
    // The process goes on: commits still wake the handles.
    auto coordinator = TesselCoordinator::get_existing_coordinator(config.path);
    // Waking the listener after its failure must neither throw on this thread nor lead to another
    // call; the number of calls is compared again below.
    coordinator->wake_listener();
    try {
        util::RunLoop::current()->run_once(std::chrono::milliseconds(50));
    }
    catch (const std::exception&) {
    }
    EXPECT_EQ(a.threads.size(), 2u);

    // A notifier that dies after the error is dropped without ending a read
    // that the listener's sessions no longer have.
    notifier.reset();
    coordinator->wake_listener();
    try {
        util::RunLoop::current()->run_once(std::chrono::milliseconds(50));
    }
    catch (const std::exception&) {
    }
}

TEST_F(NotifierTest, ObservedRowsHearOfAdvancesAndRollbacks)
{
    struct Observing : BindingContext {
        std::vector<ObserverState> observed;
        std::vector<std::vector<ObserverState>> did;
        std::vector<std::vector<void*>> invalidated;
        std::vector<bool> versions;
        std::vector<ObserverState> get_observed_rows() override
        {
            return observed;
        }
        void did_change(const std::vector<ObserverState>& rows, const std::vector<void*>& inv,
                        bool version_changed) override
        {
            did.push_back(rows);
            invalidated.push_back(inv);
            versions.push_back(version_changed);
        }
    };
    auto tessel = Tessel::get_shared_tessel(config);
    make_schema(*tessel);
    auto context = std::make_unique<Observing>();
    // The handle takes ownership of the context, so this reference is the way to reach it later.
    // It is valid as long as the handle keeps the context.
    auto& ctx = *context;
    tessel->m_binding_context = std::move(context);
    size_t target_ndx = table(*tessel, "target")->get_index_in_group();
    size_t origin_ndx = table(*tessel, "origin")->get_index_in_group();
    int a = 1, b = 2;
    // An observed row is given by table, row and a pointer of the observer's own. The pointer
    // comes back unchanged in the list of invalidated rows, as the last part of the test shows
    // with &c.
    ctx.observed = {{target_ndx, 1, &a, {}}, {origin_ndx, 0, &b, {}}};

    write_elsewhere([](Group& g) {
        g.get_table("target")->set_int(0, 1, 11);
        // Indices are reported as they stand after both insertions: [0 1 2] becomes [0 4 1 2] and
        // then [0 4 1 4 2], with the new entries at 1 and 3.
        g.get_table("origin")->get_linklist_mutable(1, 0)->insert(1, 4);
        g.get_table("origin")->get_linklist_mutable(1, 0)->insert(3, 4);
    });
    tessel->refresh();
    ASSERT_FALSE(ctx.did.empty());
    auto& rows = ctx.did.back();
    EXPECT_TRUE(ctx.versions.back());
    ASSERT_GE(rows[0].changes.size(), 1u);
    EXPECT_EQ(rows[0].changes[0].kind, BindingContext::ColumnInfo::Kind::Set);
    ASSERT_GE(rows[1].changes.size(), 2u);
    EXPECT_EQ(rows[1].changes[1].kind, BindingContext::ColumnInfo::Kind::Insert);
    EXPECT_EQ(indices(rows[1].changes[1].indices), (Idx{1, 3}));

    // A rollback after the write added a table and a column, merged nothing
    // and wrote an observed row: the write ends either way.
    tessel->begin_transaction();
    Group& g = tessel->read_group();
    g.add_table("extra")->add_column(type_Int, "x");
    g.get_table("target")->add_column(type_Int, "more");
    g.get_table("target")->set_int(0, 1, 99);
    tessel->cancel_transaction();
    EXPECT_FALSE(tessel->is_in_transaction());
    // A rollback restores the rows of the version the handle was already reading, so the observer
    // hears of the change with version_changed false. The value is again the 11 that was committed
    // before.
    EXPECT_FALSE(ctx.versions.back());
    EXPECT_EQ(table(*tessel, "target")->get_int(0, 1), 11);
    EXPECT_FALSE(tessel->read_group().has_table("extra"));

    // A row created and deleted by the rollback is reported invalidated.
    tessel->begin_transaction();
    // The row exists only inside this write, so undoing the write erases it, and an observer on it
    // can be told nothing except that the row is gone.
    size_t fresh = table(*tessel, "target")->add_empty_row();
    int c = 3;
    ctx.observed = {{target_ndx, fresh, &c, {}}};
    tessel->cancel_transaction();
    EXPECT_EQ(ctx.invalidated.back(), (std::vector<void*>{&c}));
}

// --- The pipe ---

TEST(ExternalCommitHelper, FallbackNameIsAFixedHashOfThePath)
{
    // FNV-1a of the empty string and of "a".
    EXPECT_EQ(ExternalCommitHelper::path_hash(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(ExternalCommitHelper::path_hash("a"), 0xaf63dc4c8601ec8cULL);
    // The number in the name is the hash of "a" checked above, written in decimal. The line after
    // it shows that a directory with a trailing slash gives the same name, without a doubled
    // slash.
    EXPECT_EQ(ExternalCommitHelper::fallback_pipe_name("/tmp", "a"), "/tmp/tessel_12638187200555641996.note");
    EXPECT_EQ(ExternalCommitHelper::fallback_pipe_name("/tmp/", "a"), "/tmp/tessel_12638187200555641996.note");
}

TEST_F(NotifierTest, APathWhoseNoteIsTakenFallsBackAndACommitterNeverBlocks)
{
    test::TempDir fallback;
    {
        // An ordinary file now sits under the name the coordinator would give its pipe, so no pipe
        // can be made there and the fallback directory has to serve.
        std::ofstream taken(config.path + ".note");
        taken << "x";
    }
    // Must be set before the handle is opened, because the pipe is made along with the
    // coordinator.
    config.fifo_files_fallback_path = fallback.path("");
    auto tessel = Tessel::get_shared_tessel(config);
    auto coordinator = TesselCoordinator::get_existing_coordinator(config.path);
    ASSERT_TRUE(coordinator);
    std::string expected = ExternalCommitHelper::fallback_pipe_name(config.fifo_files_fallback_path, config.path);
    EXPECT_TRUE(util::File::exists(expected));

    // Nobody drains the pipe: the writer makes room itself.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    // Both ends are non-blocking, so notify_fd can find the pipe full and read from the other end
    // without waiting. A call that blocked, or retried without making room, would hang the test in
    // this loop.
    for (int i = 0; i < 200000; ++i)
        ExternalCommitHelper::notify_fd(fds[1], fds[0]);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(ExternalCommitHelperProcess, ACommitInAnotherProcessReachesTheNotifiers)
{
    test::CoordinatorCacheReset reset;
    test::TempDir dir;
    Tessel::Config config;
    config.path = dir.path("db.tessel");

    // Fork before this process starts any thread.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    // The child comes into being with no handle open and waits on the pipe until the parent has
    // its schema and its first delivery. It opens the file for itself after that.
    pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        char c;
        if (::read(go[0], &c, 1) != 1)
            _exit(2);
        try {
            auto tessel = Tessel::get_shared_tessel(config);
            tessel->begin_transaction();
            Group& g = tessel->read_group();
            // The new entry turns [0 1 2] into [4 0 1 2]. Target 1, whose value changes in the
            // same commit, is therefore expected at new position 2.
            g.get_table("origin")->get_linklist_mutable(1, 0)->insert(0, 4);
            g.get_table("target")->set_int(0, 1, 7);
            tessel->commit_transaction();
        }
        catch (...) {
            // The exit codes tell the parent what went wrong: 2 for a missing go byte, 3 for an
            // exception. With _exit the child skips the exit handlers and the destructors of
            // static objects it inherited from the test program.
            _exit(3);
        }
        _exit(0);
    }

    auto tessel = Tessel::get_shared_tessel(config);
    NotifierTest::make_schema(*tessel);
    TableRef origin = tessel->read_group().get_table("origin");
    CollectionNotifier::Handle notifier(std::make_shared<ListNotifier>(origin->get_linklist_mutable(1, 0), tessel));
    TesselCoordinator::register_notifier(notifier);
    Recorder list;
    NotificationToken token(notifier, notifier->add_callback(list.callback()));
    ASSERT_TRUE(NotifierTest::run_until([&] {
        return list.changes.size() == 1;
    }));
    // Sent only after the first delivery, so that the child's commit arrives as a change set of
    // its own, the second one.
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(NotifierTest::run_until([&] {
        return list.changes.size() == 2;
    }));
    EXPECT_EQ(indices(list.changes[1].insertions), (Idx{0}));
    EXPECT_EQ(indices(list.changes[1].modifications_new), (Idx{2}));
    ::close(go[0]);
    ::close(go[1]);
}

// Passes on every change of one table, tracked with moves, as a results
// notifier over the whole table would see them.
class TableNotifier : public CollectionNotifier {
public:
    TableNotifier(TableRef table, std::shared_ptr<Tessel> tessel)
        : CollectionNotifier(std::move(tessel))
        , m_table_ndx(table->get_index_in_group())
    {
        set_table(*table);
    }

    // Called inside the listener's pass, so that a test can keep the pass
    // there.
    std::function<void()> on_run;

private:
    size_t m_table_ndx;
    // Set by add_source_change_info and read by run, so the two must be called in that order and
    // the info must still exist when run is called.
    TransactionChangeInfo* m_info = nullptr;
    CollectionChangeBuilder m_change;

    void release_data() noexcept override {}
    void attach_source(SharedGroup&) override {}
    void detach_source(SharedGroup&) override {}
    bool add_source_change_info(TransactionChangeInfo& info) override
    {
        // Asks the log observer to record both modifications and moves of this table. The vectors
        // are lengthened first, since they may end before this table's index, and flags set by
        // other notifiers are left as they are.
        for (auto* bits : {&info.table_modifications_needed, &info.table_moves_needed}) {
            if (bits->size() <= m_table_ndx)
                bits->resize(m_table_ndx + 1);
            (*bits)[m_table_ndx] = true;
        }
        m_info = &info;
        return false;
    }
    void run() override
    {
        if (on_run)
            on_run();
        // The vector of tables can be shorter than this index when nothing was recorded for the
        // table. The change set is then left as the last staging or forgetting made it, which is
        // empty.
        if (m_table_ndx < m_info->tables.size())
            m_change = m_info->tables[m_table_ndx];
    }
    void stage_for_handover(SharedGroup&) override
    {
        add_changes(std::move(m_change));
        // A moved-from object has no promised contents, so it is set to empty explicitly;
        // leftovers would be reported again by the next run.
        m_change = {};
    }
    void forget_run() noexcept override
    {
        // Drops what the run found without passing it to add_changes, so none of it can be staged
        // later.
        m_change = {};
    }
};

// One element of a collection: the id of its object and the object's value.
struct Element {
    int64_t id;
    int64_t value;
    bool operator==(const Element& o) const
    {
        return id == o.id && value == o.value;
    }
};

// Checks that `c` turns `before` into `now`: deletions and insertions replay
// it, a move names one element at both ends, and every element that changed
// and was neither inserted nor moved is reported at its old and new position.
void check_replay(const std::vector<Element>& before, const std::vector<Element>& now, const CollectionChangeSet& c,
                  bool elements_can_be_replaced)
{
    std::vector<Element> replay;
    // For each element of the replayed list its position in the old one, or npos if it was
    // inserted. It is edited in step with replay so that the two always line up.
    std::vector<size_t> old_position;
    for (size_t i = 0; i < before.size(); ++i) {
        if (!c.deletions.contains(i)) {
            replay.push_back(before[i]);
            old_position.push_back(i);
        }
    }
    // Insertions are positions in the final list and are applied in ascending order, so each one
    // must fit the list as built so far. With [A B C], deletion 0 and insertion 2, the survivors
    // [B C] become [B C X] and the old positions [1 2 npos].
    for (size_t i : indices(c.insertions)) {
        ASSERT_LE(i, replay.size()) << "deleted " << ::testing::PrintToString(indices(c.deletions)) << " inserted "
                                    << ::testing::PrintToString(indices(c.insertions)) << " from " << before.size()
                                    << " to " << now.size();
        ASSERT_LT(i, now.size());
        replay.insert(replay.begin() + ptrdiff_t(i), now[i]);
        old_position.insert(old_position.begin() + ptrdiff_t(i), npos);
    }
    ASSERT_EQ(replay.size(), now.size());
    for (size_t i = 0; i < now.size(); ++i) {
        if (old_position[i] == npos)
            continue;
        bool modified = c.modifications_new.contains(i);
        // Setting a list entry to another target replaces the element in place and is reported as
        // a modification. Where that can happen, the id is compared only for entries not marked
        // modified; rows of a table and single objects must keep their id in any case.
        if (!modified || !elements_can_be_replaced) {
            ASSERT_EQ(replay[i].id, now[i].id) << i;
        }
        if (replay[i].value != now[i].value || replay[i].id != now[i].id) {
            // An element with a new value has to be named twice, at its new position in
            // modifications_new and at its old one in modifications. Marking an unchanged element
            // as modified is not held against the notifier.
            EXPECT_TRUE(modified) << i;
            EXPECT_TRUE(c.modifications.contains(old_position[i])) << i;
        }
    }
    // The start of a move is a position in the old collection and its end one in the new, so the
    // two are checked against different sizes.
    for (auto& move : c.moves) {
        ASSERT_LT(move.from, before.size());
        ASSERT_LT(move.to, now.size());
        if (!elements_can_be_replaced || !c.modifications_new.contains(move.to)) {
            EXPECT_EQ(before[move.from].id, now[move.to].id);
        }
    }
}

// Random transactions on the target table, the link list (with repeated
// targets) and one object, a few per commit, `for_ms` long.
void random_writes(Tessel& w, std::mt19937_64& rng, int for_ms, const std::function<void(bool)>& half_way = nullptr)
{
    // Ids begin at 1000 or higher and so stay apart from the ids 0 to 4 made with the schema. This
    // way id 3 keeps meaning the watched object, even after that object was deleted.
    int64_t next_id = 1000 + int64_t(rng() % 1000) * 1000;
    auto start = std::chrono::steady_clock::now();
    auto until = start + std::chrono::milliseconds(for_ms);
    bool moves_started = false;
    while (std::chrono::steady_clock::now() < until) {
        // Once half the time is over the callback runs a single time, between two transactions, so
        // it may wait without holding a write open. From then on the list gets moves instead of
        // swaps and replaced entries.
        if (!moves_started && std::chrono::steady_clock::now() > start + std::chrono::milliseconds(for_ms / 2)) {
            if (half_way)
                half_way(true);
            moves_started = true;
        }
        w.begin_transaction();
        Group& g = w.read_group();
        TableRef target = g.get_table("target");
        TableRef origin = g.get_table("origin");
        for (int op = int(rng() % 4) + 1; op > 0; --op) {
            // Read again for each operation, because the one before it in the same transaction may
            // have changed the sizes. The list is null when its owner row is gone, and the list
            // operations below check for that.
            LinkViewRef lv = origin->size() ? origin->get_linklist_mutable(1, 0) : nullptr;
            size_t size = lv ? lv->size() : 0;
            size_t targets = target->size();
            switch (rng() % 10) {
                case 0: {
                    size_t row = target->add_empty_row();
                    target->set_int(1, row, next_id++);
                    break;
                }
                case 1:
                    // Both removals; the row holding id 3 is the watched object.
                    if (targets > 2) {
                        // The check above leaves at least two targets. The two ways to remove
                        // differ in what happens to the others: move_last_over puts the last row
                        // into the gap, remove shifts the later rows down by one.
                        size_t row = rng() % targets;
                        if (rng() % 2)
                            target->move_last_over(row);
                        else
                            target->remove(row);
                    }
                    break;
                case 2: {
                    if (!targets)
                        break;
                    size_t row = rng() % targets;
                    // Equal values too.
                    target->set_int(0, row, target->get_int(0, row) + int64_t(rng() % 2));
                    break;
                }
                case 3:
                case 4:
                    if (lv && targets)
                        lv->insert(rng() % (size + 1), rng() % targets);
                    break;
                case 5:
                    if (size)
                        lv->remove(rng() % size);
                    break;
                case 6:
                    // Moves in the second half only: a moved entry whose
                    // target is then replaced is reported as a bare move.
                    if (size && moves_started)
                        lv->move(rng() % size, rng() % size);
                    break;
                case 7:
                    if (size > 1 && !moves_started)
                        lv->swap(rng() % size, rng() % size);
                    break;
                case 8:
                    if (size && targets && !moves_started)
                        lv->set(rng() % size, rng() % targets);
                    break;
                case 9:
                    // Clearing is made six times rarer than the other operations, so that the list
                    // has time to grow between clears.
                    if (lv && rng() % 6 == 0)
                        lv->clear();
                    break;
            }
        }
        w.commit_transaction();
        // A pause after about one commit in four varies how many commits a pass of the listener
        // finds, so that both single and merged change sets occur.
        if (rng() % 4 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

TEST_F(NotifierTest, RandomWritesElsewhereDeliverChangeSetsThatReplay)
{
    uint64_t seed = test::random_seed();
    std::mt19937_64 rng(seed);

    // A forked writer first, briefly: fork before this process has threads.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    // Drawn from the main generator, like the seed of the writing thread further down, so that one
    // seed determines the random choices of both writers.
    uint64_t child_seed = rng();
    pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        char c;
        if (::read(go[0], &c, 1) != 1)
            _exit(2);
        try {
            std::mt19937_64 crng(child_seed);
            auto w = Tessel::get_shared_tessel(config);
            random_writes(*w, crng, 150);
        }
        catch (...) {
            _exit(3);
        }
        _exit(0);
    }

    auto tessel = Tessel::get_shared_tessel(config);
    make_schema(*tessel);

    auto table_snapshot = [&] {
        std::vector<Element> out;
        TableRef target = table(*tessel, "target");
        for (size_t i = 0; i < target->size(); ++i)
            out.push_back({target->get_int(1, i), target->get_int(0, i)});
        return out;
    };
    auto list_snapshot = [&] {
        std::vector<Element> out;
        TableRef origin = table(*tessel, "origin");
        if (origin->size() == 0)
            return out;
        auto lv = origin->get_linklist_mutable(1, 0);
        TableRef target = table(*tessel, "target");
        for (size_t i = 0; i < lv->size(); ++i) {
            size_t t = lv->get_target_row_index(i);
            out.push_back({target->get_int(1, t), target->get_int(0, t)});
        }
        return out;
    };
    // Looks for id 3 and not for row 3, since removals move rows around. The result has one
    // element while the object lives and none after it was deleted.
    auto object_snapshot = [&] {
        std::vector<Element> out;
        TableRef target = table(*tessel, "target");
        for (size_t i = 0; i < target->size(); ++i) {
            if (target->get_int(1, i) == 3)
                out.push_back({3, target->get_int(0, i)});
        }
        return out;
    };

    std::vector<Element> list_before = list_snapshot(), table_before = table_snapshot(),
                         object_before = object_snapshot();
    size_t deliveries = 0;
    std::atomic<uint64_t> delivered_version{0};
    // Builds a callback that checks a change set against what the collection held at the previous
    // call and then keeps the new contents for the next one. The vector is captured by reference,
    // so it must outlive the token; the snapshot function is copied.
    auto checked = [&](std::vector<Element>& before, std::function<std::vector<Element>()> snapshot,
                       bool replaced) {
        return [&before, snapshot, replaced, &deliveries, &delivered_version,
                this_tessel = tessel.get()](const CollectionChangeSet& c, std::exception_ptr e) {
            ASSERT_FALSE(e);
            auto now = snapshot();
            ++deliveries;
            check_replay(before, now, c, replaced);
            before = now;
            // Tells the writing thread how far this handle has come; the writer waits for it at
            // half time.
            delivered_version = this_tessel->current_transaction_version().version;
        };
    };

    TableRef target = table(*tessel, "target");
    CollectionNotifier::Handle list_notifier(
        std::make_shared<ListNotifier>(table(*tessel, "origin")->get_linklist_mutable(1, 0), tessel));
    CollectionNotifier::Handle table_notifier(std::make_shared<TableNotifier>(target, tessel));
    CollectionNotifier::Handle object_notifier(std::make_shared<ObjectNotifier>(Row(target.get(), 3), tessel));
    for (auto* n : {&list_notifier, &table_notifier, &object_notifier})
        TesselCoordinator::register_notifier(*n);
    // Only the list may have entries replaced in place, hence the true here and the false for the
    // table and the object.
    NotificationToken t1(list_notifier, list_notifier->add_callback(checked(list_before, list_snapshot, true)));
    NotificationToken t2(table_notifier, table_notifier->add_callback(checked(table_before, table_snapshot, false)));
    NotificationToken t3(object_notifier,
                         object_notifier->add_callback(checked(object_before, object_snapshot, false)));

    std::atomic<bool> done{false};
    std::atomic<uint64_t> final_version{0};
    uint64_t writer_seed = rng();
    std::thread writer([&] {
        // The child is let go first and waited for, and only then does this thread write. The
        // child's commits are thus over before the thread's own begin.
        int status = 0;
        ASSERT_EQ(::write(go[1], "g", 1), 1);
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::mt19937_64 wrng(writer_seed);
        auto w = Tessel::get_shared_tessel(config);
        // At half time the writer waits until a delivery has reached its own version, so that
        // swaps and replaced entries are not merged into one change set with the later moves. The
        // wait ends after five seconds, so a missing delivery can't hang the test.
        random_writes(*w, wrng, 600, [&](bool) {
            // The reader delivers the first half on its own.
            uint64_t reached = w->current_transaction_version().version;
            auto wait_until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (delivered_version < reached && std::chrono::steady_clock::now() < wait_until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        // Delete the list's owner at the end.
        w->begin_transaction();
        TableRef origin = w->read_group().get_table("origin");
        if (origin->size())
            origin->move_last_over(0);
        w->commit_transaction();
        final_version = w->current_transaction_version().version;
        done = true;
    });

    bool caught_up = run_until([&] {
        // Reaching the last version is not enough: each remembered state must also equal a fresh
        // read, which shows that the callbacks and not just the handle have caught up.
        return done && tessel->current_transaction_version().version >= final_version &&
               list_before == list_snapshot() && table_before == table_snapshot() &&
               object_before == object_snapshot();
    });
    writer.join();
    EXPECT_TRUE(caught_up);
    EXPECT_GE(deliveries, 3u);
    EXPECT_TRUE(list_before.empty());
    ::close(go[0]);
    ::close(go[1]);
}

TEST_F(NotifierTest, DestroyingTheCoordinatorWaitsForAPassUnderWay)
{
    auto tessel = Tessel::get_shared_tessel(config);
    make_schema(*tessel);
    // A weak pointer, so that the test can watch the coordinator end without keeping it alive
    // itself.
    std::weak_ptr<TesselCoordinator> coordinator = TesselCoordinator::get_existing_coordinator(config.path);
    auto notifier = std::make_shared<TableNotifier>(table(*tessel, "target"), tessel);
    std::atomic<bool> running{false};
    std::atomic<bool> finished{false};
    notifier->on_run = [&] {
        // Reports that the pass is under way and then keeps it there for 200 ms, long enough for
        // the handle to be closed in the meantime. The second flag is set only once the pass has
        // got through its wait.
        running = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        finished = true;
    };
    {
        CollectionNotifier::Handle handle(notifier);
        TesselCoordinator::register_notifier(handle);
        NotificationToken token(handle, handle->add_callback([](const CollectionChangeSet&, std::exception_ptr) {}));
        // Token and handle are let go only after the pass has entered run, so the destruction
        // below meets a running pass and not one yet to start.
        while (!running)
            std::this_thread::yield();
    }
    // The last handle takes the coordinator with it, on this thread.
    tessel->close();
    tessel.reset();
    EXPECT_TRUE(coordinator.expired());
    // The coordinator is gone and the pass has passed its wait, so the destruction did not return
    // ahead of the pass.
    EXPECT_TRUE(finished);
}

// Holds the first pass that runs a notifier until the test lets it go. Shared
// with the pass, which may outlive the test's frame.
struct PassGate {
    // Guards both flags. held says that a pass has arrived, open that it may go on; neither is
    // ever set back, so a gate works for one pass.
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool open = false;

    void hold_first()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Later passes find held set and walk through, because a second pass is what has to bring
        // the late delivery.
        if (held)
            return;
        held = true;
        changed.notify_all();
        // Waits on the flag and not on the signal alone, so a let_go that came first is not missed
        // and a spurious wakeup does not open the gate.
        changed.wait(lock, [&] {
            return open;
        });
    }
    bool wait_held()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Gives up after ten seconds and returns false, so that a pass that never comes fails the
        // test and does not block it.
        return changed.wait_for(lock, std::chrono::seconds(10), [&] {
            return held;
        });
    }
    void let_go()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

// A commit that wakes no listener, as the sync client's record of its
// progress is: one more target row.
void commit_unannounced(const std::string& path)
{
    // Writes through a SharedGroup of its own and not through a handle, since a commit by a handle
    // would wake the listener and bring an extra pass.
    auto history = make_in_file_history(path);
    SharedGroup sg(*history);
    sg.begin_write().get_table("target")->add_empty_row();
    sg.commit();
}

// The handle moves on while the first pass of its notifier runs: the pass
// hands over an older version than the handle's, and the notifier owes the
// handle its first delivery until a later pass catches up, whether the handle
// is still at the newest version or more commits came.
TEST_F(NotifierTest, AHandleThatMovedPastARunningPassStillGetsTheDelivery)
{
    // With no later commit the handle already reads the newest version when the pass is let go;
    // with one it is behind again. The delivery must arrive in both cases.
    for (int later_commits : {0, 1}) {
        SCOPED_TRACE(later_commits);
        Tessel::Config cfg = config;
        cfg.path = dir.path("moved_" + std::to_string(later_commits) + ".tessel");
        auto tessel = Tessel::get_shared_tessel(cfg);
        make_schema(*tessel);
        // The schema's own pass is over: the next pass is the held one, and
        // nothing asks for another.
        const AnyExecutionContextID this_thread;
        ASSERT_TRUE(util::RunLoop::current()->run_until_idle([&] {
            return TesselCoordinator::has_pending_notifier_run(this_thread);
        }));

        auto gate = std::make_shared<PassGate>();
        // Opens the gate also when a failed assertion leaves the loop body early. It is declared
        // after the Tessel handle and so destroyed before it, so the pass is free by the time the
        // handle goes. Opening the gate twice does no harm.
        struct LetGo {
            std::shared_ptr<PassGate> gate;
            ~LetGo()
            {
                gate->let_go();
            }
        } let_go{gate};
        auto notifier = std::make_shared<TableNotifier>(table(*tessel, "target"), tessel);
        notifier->on_run = [gate] {
            gate->hold_first();
        };
        CollectionNotifier::Handle handle(notifier);
        TesselCoordinator::register_notifier(handle);
        Recorder r;
        NotificationToken token(handle, handle->add_callback(r.callback()));
        ASSERT_TRUE(gate->wait_held());

        commit_unannounced(cfg.path);
        tessel->notify();
        // Five targets from the schema and one from the unannounced commit: the handle has moved
        // on while the held pass still works on the older version.
        ASSERT_EQ(table(*tessel, "target")->size(), 6u);
        for (int i = 0; i < later_commits; ++i)
            commit_unannounced(cfg.path);
        gate->let_go();

        EXPECT_TRUE(run_until([&] {
            return r.changes.size() == 1;
        }));
        EXPECT_EQ(table(*tessel, "target")->size(), size_t(6 + later_commits));
    }
}

} // namespace

namespace {

// Applies change sets to a list of targets, as a callback's owner would.
std::vector<size_t> replay(std::vector<size_t> list, const Recorder& r)
{
    // Change set k is applied with the contents recorded at the same delivery, because an
    // insertion gives a position and the new element has to be looked up in the list of that
    // moment.
    for (size_t k = 0; k < r.changes.size(); ++k) {
        auto& c = r.changes[k];
        auto& now = r.snapshots[k];
        std::vector<size_t> next;
        for (size_t i = 0; i < list.size(); ++i) {
            if (!c.deletions.contains(i))
                next.push_back(list[i]);
        }
        for (size_t i : indices(c.insertions))
            next.insert(next.begin() + ptrdiff_t(std::min(i, next.size())), now.at(i));
        list = next;
    }
    return list;
}

TEST_F(NotifierTest, NotifiersOfSeveralVersionsEachGetTheChangesSinceTheirOwn)
{
    auto tessel = Tessel::get_shared_tessel(config);
    make_schema(*tessel);
    auto targets = [&] {
        std::vector<size_t> out;
        auto lv = table(*tessel, "origin")->get_linklist_mutable(1, 0);
        for (size_t i = 0; i < lv->size(); ++i)
            out.push_back(lv->get_target_row_index(i));
        return out;
    };
    auto list_at = [&] {
        return CollectionNotifier::Handle(
            std::make_shared<ListNotifier>(table(*tessel, "origin")->get_linklist_mutable(1, 0), tessel));
    };
    Recorder ra, rb, rc;
    // All three recorders read the same list through the same handle, each at the time of its own
    // delivery.
    ra.snapshot = rb.snapshot = rc.snapshot = targets;
    std::vector<size_t> at_a = targets();
    auto a = list_at();
    auto b = list_at();
    TesselCoordinator::register_notifier(a);
    TesselCoordinator::register_notifier(b);
    NotificationToken ta(a, a->add_callback(ra.callback()));
    NotificationToken tb(b, b->add_callback(rb.callback()));

    write_elsewhere([](Group& g) {
        g.get_table("origin")->get_linklist_mutable(1, 0)->add(3); // [0 1 2 3]
    });
    ASSERT_TRUE(tessel->refresh());
    // After the refresh the handle reads [0 1 2 3], so the third notifier starts one version later
    // than the other two, which began at [0 1 2].
    std::vector<size_t> at_c = targets();
    auto c = list_at();
    TesselCoordinator::register_notifier(c);
    NotificationToken tc(c, c->add_callback(rc.callback()));
    write_elsewhere([](Group& g) {
        g.get_table("origin")->get_linklist_mutable(1, 0)->remove(0); // [1 2 3]
    });
    ASSERT_TRUE(run_until([&] {
        // How the two commits are spread over deliveries is left open, so the outcome of the
        // replay is compared and not the single change sets. From [0 1 2] as well as from [0 1 2
        // 3] it must end at [1 2 3].
        return targets().size() == 3 && replay(at_a, ra) == targets() && replay(at_a, rb) == targets() &&
               replay(at_c, rc) == targets();
    }));
    EXPECT_EQ(targets(), (std::vector<size_t>{1, 2, 3}));

    // Dropped notifiers go at the next pass; the others still deliver.
    size_t seen_by_a = ra.changes.size();
    size_t seen_by_c = rc.changes.size();
    a.reset();
    b.reset();
    write_elsewhere([](Group& g) {
        g.get_table("origin")->get_linklist_mutable(1, 0)->add(4);
    });
    ASSERT_TRUE(run_until([&] {
        return rc.changes.size() == seen_by_c + 1;
    }));
    // The list was [1 2 3] before this commit, so the added entry is at position 3.
    EXPECT_EQ(indices(rc.changes.back().insertions), (Idx{3}));
    EXPECT_EQ(ra.changes.size(), seen_by_a);
}

} // namespace

namespace {

TEST_F(NotifierTest, ListDeletedWithEntriesInsertedInTheSameCommitReportsOnlyItsOldEntries)
{
    auto tessel = Tessel::get_shared_tessel(config);
    make_schema(*tessel);
    TableRef origin = table(*tessel, "origin");
    CollectionNotifier::Handle list(std::make_shared<ListNotifier>(origin->get_linklist_mutable(1, 0), tessel));
    CollectionNotifier::Handle values(std::make_shared<PrimitiveListNotifier>(origin->get_subtable(2, 0), tessel));
    TesselCoordinator::register_notifier(list);
    TesselCoordinator::register_notifier(values);
    Recorder rl, rv;
    NotificationToken tl(list, list->add_callback(rl.callback()));
    NotificationToken tv(values, values->add_callback(rv.callback()));
    ASSERT_TRUE(run_until([&] {
        return rl.changes.size() == 1 && rv.changes.size() == 1;
    }));
    write_elsewhere([](Group& g) {
        TableRef origin = g.get_table("origin");
        // An entry and two values are added and then lost with their row in the same commit. The
        // callbacks never saw them, so reporting them would name positions the app's copy does not
        // have.
        origin->get_linklist_mutable(1, 0)->insert(0, 4);
        origin->get_subtable(2, 0)->add_empty_row(2);
        origin->move_last_over(0);
    });
    ASSERT_TRUE(run_until([&] {
        return rl.changes.size() == 2 && rv.changes.size() == 2;
    }));
    for (auto* r : {&rl, &rv}) {
        EXPECT_EQ(indices(r->changes[1].deletions), (Idx{0, 1, 2}));
        EXPECT_TRUE(r->changes[1].insertions.empty());
        EXPECT_TRUE(r->changes[1].modifications.empty());
    }
}

} // namespace

namespace {

// A list whose row goes in a commit made before its notifier's first run:
// the run that brings the new notifier up to that commit hands it on
// without its list, and it reports the entries gone, as a list of values
// does. The pass runs here, on this thread, when the test asks.
TEST_F(NotifierTest, ANewNotifierWhoseListWentBeforeItsFirstRunReportsTheEntriesGone)
{
    // Without automatic notifications nothing runs a pass after a commit, so the row can be
    // deleted before either notifier has had its first run.
    config.automatic_change_notifications = false;
    auto tessel = Tessel::get_shared_tessel(config);
    make_schema(*tessel);
    TableRef origin = table(*tessel, "origin");
    CollectionNotifier::Handle list(std::make_shared<ListNotifier>(origin->get_linklist_mutable(1, 0), tessel));
    CollectionNotifier::Handle values(std::make_shared<PrimitiveListNotifier>(origin->get_subtable(2, 0), tessel));
    TesselCoordinator::register_notifier(list);
    TesselCoordinator::register_notifier(values);
    Recorder rl, rv;
    NotificationToken tl(list, list->add_callback(rl.callback()));
    NotificationToken tv(values, values->add_callback(rv.callback()));
    write_elsewhere([](Group& g) {
        g.get_table("origin")->move_last_over(0);
    });
    auto coordinator = TesselCoordinator::get_existing_coordinator(config.path);
    ASSERT_TRUE(coordinator);
    // Runs the pass on this thread, and the refresh after it delivers what the pass found.
    coordinator->on_external_change();
    ASSERT_TRUE(tessel->refresh());
    for (auto* r : {&rl, &rv}) {
        EXPECT_FALSE(r->error);
        size_t deleted = 0;
        for (auto& c : r->changes) {
            // Added up over all deliveries, because the test does not ask in which call the three
            // deletions come, only that each entry is reported once.
            deleted += c.deletions.count();
            EXPECT_TRUE(c.insertions.empty());
        }
        EXPECT_EQ(deleted, 3u);
    }
}

TEST_F(NotifierTest, ACallbackReplacingItselfDuringDeliveryStillCounts)
{
    auto tessel = Tessel::get_shared_tessel(config);
    make_schema(*tessel);
    CollectionNotifier::Handle notifier(
        std::make_shared<ListNotifier>(table(*tessel, "origin")->get_linklist_mutable(1, 0), tessel));
    TesselCoordinator::register_notifier(notifier);
    // The first callback removes itself before it adds the other, so for a moment in the middle of
    // a delivery the notifier has no callbacks at all.
    std::unique_ptr<NotificationToken> only, replacement;
    int replacement_calls = 0;
    only = std::make_unique<NotificationToken>(
        notifier, notifier->add_callback([&](const CollectionChangeSet&, std::exception_ptr) {
            only.reset();
            replacement = std::make_unique<NotificationToken>(
                notifier, notifier->add_callback([&](const CollectionChangeSet&, std::exception_ptr) {
                    ++replacement_calls;
                }));
        }));
    ASSERT_TRUE(run_until([&] {
        return replacement != nullptr;
    }));
    // Waited for by a refresh, and called at the next delivery.
    EXPECT_TRUE(notifier->have_callbacks());
    // Nothing is written in between: the new callback is owed its first call even though there is
    // no change to report.
    ASSERT_TRUE(run_until([&] {
        return replacement_calls == 1;
    }));
}

TEST_F(NotifierTest, ObservedRowsHearOfChangesFoundWhenAWriteStarts)
{
    struct Observing : BindingContext {
        std::vector<ObserverState> observed;
        std::vector<std::string> calls;
        std::vector<ObserverState> last;
        std::vector<ObserverState> get_observed_rows() override
        {
            return observed;
        }
        void will_change(const std::vector<ObserverState>&, const std::vector<void*>&) override
        {
            calls.push_back("will_change");
        }
        void did_change(const std::vector<ObserverState>& rows, const std::vector<void*>&,
                        bool version_changed) override
        {
            calls.push_back(version_changed ? "did_change true" : "did_change false");
            last = rows;
        }
    };
    auto tessel = Tessel::get_shared_tessel(config);
    make_schema(*tessel);
    auto context = std::make_unique<Observing>();
    auto& ctx = *context;
    tessel->m_binding_context = std::move(context);
    size_t target_ndx = table(*tessel, "target")->get_index_in_group();
    int a = 1;
    ctx.observed = {{target_ndx, 2, &a, {}}};
    write_elsewhere([](Group& g) {
        g.get_table("target")->insert_empty_row(0); // row 2 moves to 3
        // The observed row is at 3 after the insertion before it, so this write to its id column
        // belongs to it. Column 0 must stay without a change and column 1 be marked as set.
        g.get_table("target")->set_int(1, 3, 42);
    });
    ctx.calls.clear();
    tessel->begin_transaction();
    // The handle moves to the newest version when the write starts. The observer has to hear of it
    // before begin_transaction returns, first with will_change and then with did_change and a new
    // version.
    EXPECT_EQ(ctx.calls, (std::vector<std::string>{"will_change", "did_change true"}));
    ASSERT_EQ(ctx.last.size(), 1u);
    ASSERT_GE(ctx.last[0].changes.size(), 2u);
    EXPECT_EQ(ctx.last[0].changes[0].kind, BindingContext::ColumnInfo::Kind::None);
    EXPECT_EQ(ctx.last[0].changes[1].kind, BindingContext::ColumnInfo::Kind::Set);
    tessel->cancel_transaction();
}

} // namespace

namespace {

// What a screen showing a collection holds: the ids and values it was told
// of, kept up by replaying each change set it is given over what it held.
struct Mirror {
    Results* results = nullptr;
    // Pairs of id and value, as last told. This is the state the next change set is applied to.
    std::vector<std::pair<int64_t, int64_t>> rows;
    bool started = false;
    int calls = 0;
    std::vector<std::string> faults;

    std::pair<int64_t, int64_t> read(size_t i)
    {
        Row row = results->get<Row>(i);
        return {row.get_table()->get_int(1, row.get_index()), row.get_table()->get_int(0, row.get_index())};
    }

    // In the callback: the replay must end where a fresh read of the
    // collection does.
    void replay(const CollectionChangeSet& c, const char* name)
    {
        ++calls;
        std::vector<std::pair<int64_t, int64_t>> now;
        for (size_t i = 0, size = results->size(); i < size; ++i)
            now.push_back(read(i));
        // The first call has nothing to be compared with and only fills the rows.
        if (started) {
            auto deleted = indices(c.deletions);
            // Goes from the back so that the positions still to be deleted stay valid: of [a b c]
            // with deletions 0 and 2, c goes first and then a.
            for (auto it = deleted.rbegin(); it != deleted.rend(); ++it) {
                if (*it < rows.size())
                    rows.erase(rows.begin() + std::ptrdiff_t(*it));
            }
            for (size_t i : indices(c.insertions))
                rows.insert(rows.begin() + std::ptrdiff_t(std::min(i, rows.size())), read(i));
            // Applied after the insertions, because these positions belong to the new collection.
            for (size_t i : indices(c.modifications_new)) {
                if (i < rows.size())
                    rows[i] = read(i);
            }
            if (rows != now) {
                std::string told, held;
                for (auto& row : rows)
                    told += std::to_string(row.first) + "=" + std::to_string(row.second) + " ";
                for (auto& row : now)
                    held += std::to_string(row.first) + "=" + std::to_string(row.second) + " ";
                // Faults are collected as text and looked at after the rounds, so that the message
                // shows both lists side by side.
                faults.push_back(std::string(name) + " told [" + told + "] holds [" + held + "]");
            }
        }
        started = true;
        // Takes the fresh read and not the replayed rows, so that one wrong change set is reported
        // once and does not spoil the comparisons after it.
        rows = std::move(now);
    }
};

// A callback that writes moves the version the handle reads. Every other
// callback of the same delivery, whether called before or after it, and on
// the same collection or another, must still be given the changes from what
// it read last to what it reads now, and never the same change twice.
TEST_F(NotifierTest, ACallbackThatWritesLeavesEveryOtherCallbackExactChanges)
{
    enum class Order { writer_first, writer_last, same_collection };
    enum class End { commit, cancel, left_open };
    struct Case {
        Order order;
        End end;
        const char* name;
    };
    const Case cases[] = {
        {Order::writer_first, End::commit, "writer first, commits"},
        {Order::writer_last, End::commit, "writer last, commits"},
        {Order::same_collection, End::commit, "writer on the reader's collection, commits"},
        {Order::writer_first, End::cancel, "writer first, cancels"},
        {Order::writer_last, End::cancel, "writer last, cancels"},
        {Order::writer_first, End::left_open, "writer first, the app commits its write"},
        {Order::same_collection, End::left_open, "writer on the reader's collection, the app commits its write"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The index of the case gives each one a file of its own, so no case starts with the
        // objects of an earlier one.
        config.path = dir.path(std::string("db") + std::to_string(&c - cases) + ".tessel");
        auto tessel = Tessel::get_shared_tessel(config);
        make_schema(*tessel);
        TableRef target = table(*tessel, "target");
        Results all(tessel, *target);
        Results above(tessel, Query(*target).greater(0, int64_t(10)));
        // The reader always shows the objects above 10.
        Mirror writer, reader;
        reader.results = &above;
        writer.results = c.order == Order::same_collection ? &above : &all;

        // Declared outside the loop because the writing callback uses it to pick the object it
        // raises.
        int round = 0;
        bool armed = false;
        auto write = [&] {
            // Cleared before the write starts, since beginning or committing a write can itself
            // deliver changes and call this callback again.
            armed = false;
            tessel->begin_transaction();
            target->set_int(0, size_t(round + 1) % 5, 50);
            if (c.end == End::commit)
                tessel->commit_transaction();
            else if (c.end == End::cancel)
                tessel->cancel_transaction();
        };
        // The mirror is captured by reference and lives until the end of the case, while the name
        // and the flag are copied. The change set is replayed before the write, when the handle
        // still reads the version the set leads to.
        auto listen = [&](Mirror& mirror, const char* name, bool writes) {
            return mirror.results->add_notification_callback([&, name, writes](const CollectionChangeSet& changes,
                                                                              std::exception_ptr error) {
                if (error)
                    mirror.faults.push_back(std::string(name) + " got an error");
                mirror.replay(changes, name);
                if (writes && armed)
                    write();
            });
        };
        std::vector<NotificationToken> tokens;
        // The order of adding the callbacks makes the order of the case: the reader's is added
        // first when the writer is to come last.
        if (c.order == Order::writer_last)
            tokens.push_back(listen(reader, "reader", false));
        tokens.push_back(listen(writer, "writer", true));
        if (c.order != Order::writer_last)
            tokens.push_back(listen(reader, "reader", false));
        ASSERT_TRUE(run_until([&] { return writer.calls > 0 && reader.calls > 0; }));

        for (round = 0; round < 20; ++round) {
            SCOPED_TRACE(round);
            // The app raises one object above 10 and lowers the rest; the
            // writing callback raises the next one in a write of its own.
            tessel->begin_transaction();
            // In round 7 object 2 gets 27 and the others get their index, which is below 10. The
            // value grows with the round, so the raised object never gets the same value twice.
            for (size_t i = 0; i < 5; ++i)
                target->set_int(0, i, i == size_t(round) % 5 ? 20 + round : int64_t(i));
            armed = true;
            tessel->commit_transaction();
            ASSERT_TRUE(run_until([&] { return !armed; }));
            // The callback returned with its write still open, so the app finds itself in a
            // transaction and has to commit it to make the change visible.
            if (c.end == End::left_open) {
                ASSERT_TRUE(tessel->is_in_transaction());
                tessel->commit_transaction();
            }
            // The app's object is above 10 in each case. The callback's object, set to 50, joins
            // it unless the write was cancelled, hence two or one.
            size_t expected = c.end == End::cancel ? 1 : 2;
            ASSERT_TRUE(run_until([&] { return reader.rows.size() == expected && above.size() == expected; }))
                << reader.rows.size();
            // Whatever is still on its way arrives before the next round.
            tessel->refresh();
        }
        EXPECT_EQ(writer.faults, std::vector<std::string>{});
        EXPECT_EQ(reader.faults, std::vector<std::string>{});
        tokens.clear();
        tessel->close();
    }
}

// The app's own write delivers what is pending as it begins, inside the
// write: a callback there that cannot begin a write of its own and throws
// leaves the app's call with its exception, and the app is not left in a
// write it was told did not begin.
TEST_F(NotifierTest, ACallbackThatThrowsAsTheAppsWriteBeginsLeavesNoWriteBegun)
{
    auto tessel = Tessel::get_shared_tessel(config);
    make_schema(*tessel);
    TableRef target = table(*tessel, "target");
    Results all(tessel, *target);
    int calls = 0;
    std::string seen;
    auto token = all.add_notification_callback([&](const CollectionChangeSet&, std::exception_ptr) {
        ++calls;
        // The first call is the delivery without changes and does nothing. The second comes from
        // inside the app's begin_transaction and tries to start a write of its own.
        if (calls < 2)
            return;
        try {
            tessel->begin_transaction();
        }
        catch (const InvalidTransactionException& e) {
            seen = e.what();
            throw;
        }
    });
    ASSERT_TRUE(run_until([&] { return calls == 1; }));
    write_elsewhere([](Group& g) {
        g.get_table("target")->set_int(0, 0, 7);
    });
    // The loop is not run after the other thread's commit, so its change is still pending when
    // this write begins. The callback's exception must come out of this very call.
    EXPECT_THROW(tessel->begin_transaction(), InvalidTransactionException);
    EXPECT_EQ(calls, 2);
    // The text shows why the callback's attempt was refused: the app's write was already open at
    // that point. The next check shows that it was given up again when the exception left.
    EXPECT_EQ(seen, "The Tessel is already in a write transaction");
    EXPECT_FALSE(tessel->is_in_transaction());
    // The next write begins and commits as any other.
    tessel->begin_transaction();
    target->set_int(0, 1, 8);
    tessel->commit_transaction();
    EXPECT_EQ(target->get_int(0, 1), 8);
}

} // namespace
