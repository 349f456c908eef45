/*
 * Exercises List over link lists and value lists on a real Tessel, together with the rows,
 * queries, snapshots and Results reached through it. Tests change data between begin_transaction
 * and either commit_transaction or cancel_transaction, using a List built on one object row and
 * the target table its links point into. The notification tests register ChangeRecorder callbacks,
 * then turn the run loop through run_until until the expected number of calls has arrived, since
 * delivery is asynchronous. Commits that must not come from the test's own handle go through
 * write_elsewhere.
 */
#include <list.hpp>

#include <functional>

#include <support/accessor_support.hpp>

#include <tessel/exceptions.hpp>
#include <tessel/column_linklist.hpp>
#include <tessel/link_view.hpp>

using namespace tessel;
using tessel::test::indices;
using Idx = std::vector<size_t>;

namespace {

// The tests rely on what fill(2, 4) leaves: object rows 0 and 1 with empty lists, and four target
// rows whose column 0 starts 0, 10, 20. Changing those arguments breaks the row numbers and sums
// written out below.
class ListTest : public test::AccessorTest {
protected:
    void SetUp() override
    {
        AccessorTest::SetUp();
        fill(2, 4);
    }
    // Each call builds a new List on the stored list of that object row, so two calls with the
    // same row edit the same links. The row must exist already.
    List links(size_t row = 0)
    {
        return List(tessel, *table("object"), c_list, row);
    }
    List ints(size_t row = 0)
    {
        return List(tessel, *table("object"), c_ints, row);
    }
};

// An entry its target's backlinks do not name (damage) stays behind when
// the target's rows move: after the removal, until the commit refuses it,
// the list never hands out a row past its table.
TEST_F(ListTest, AnEntryLeftPastItsTargetsRowsIsRefusedNotHandedOut)
{
    tessel->begin_transaction();
    links(0).add(size_t(1));
    LinkListColumn& lists = table("object")->get_column_link_list(c_list);
    // Wraps the list's stored array directly, so the add below skips the backlink that List::add
    // records in the target. That is how the entry 3 becomes unknown to row 3.
    IntegerColumn entries(lists.get_alloc(), lists.get_child_ref(0));
    entries.add(3); // the last target, unknown to its backlinks
    // Adding to the array can move it to a new ref. Without writing the ref back, the list column
    // would still point at the array as it was before the add.
    lists.update_child_ref(0, entries.get_ref());
    tessel->commit_transaction();

    tessel->begin_transaction();
    // Row 3 moves into row 0 and the table shrinks to rows 0 to 2. Had the backlink existed, the
    // entry 3 would have been rewritten to 0; now it stays 3, equal to the new size and so one
    // past the end. The entry 1 is not affected.
    table("target")->move_last_over(0);
    List l = links(0);
    size_t targets = table("target")->size();
    ASSERT_EQ(l.size(), 2u);
    // The try sits inside the loop so that a refusal of one entry does not hide the check of the
    // other. Only InvalidDatabase is accepted; another exception type fails the test.
    for (size_t i = 0; i < l.size(); ++i) {
        try {
            EXPECT_LT(l.get<Row>(i).get_index(), targets) << i;
        }
        catch (const InvalidDatabase&) {
        }
    }
    // Every way through the list to its rows: refused, or only rows the
    // target has.
    auto expect_rows = [&](Results r) {
        for (size_t i = 0; i < r.size(); ++i) {
            // A detached Row is accepted as well, because it points at no row of the table.
            Row row = r.get<Row>(i);
            EXPECT_TRUE(!row.is_attached() || row.get_index() < targets) << i;
        }
    };
    // Each read is a closure with a label, so it runs under its own try and a failure names the
    // read that caused it. Results of max and sum are dropped: for these it is enough that they
    // finish or throw InvalidDatabase.
    struct Read {
        const char* what;
        std::function<void()> read;
    } reads[] = {
        {"results of the list", [&] { expect_rows(l.as_results()); }},
        {"results of the list, sorted", [&] { expect_rows(l.sort({{"value", false}})); }},
        {"results of the list, filtered",
         [&] { expect_rows(l.filter(Query(*table("target")).greater_equal(0, int64_t(0)))); }},
        {"a snapshot of the list", [&] { expect_rows(l.snapshot()); }},
        {"the list's largest value", [&] { l.max(0); }},
        {"the list's sum", [&] { l.sum(0); }},
        {"the list's query",
         [&] {
             size_t row = l.get_query().find();
             EXPECT_TRUE(row == npos || row < targets) << row;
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
    // The refused commit also undoes the write: the table is back to four rows, where it had three
    // inside the transaction.
    EXPECT_THROW(tessel->commit_transaction(), InvalidDatabase);
    EXPECT_EQ(table("target")->size(), 4u);
}

// The first half runs with no write transaction open, so a wrong argument has two reasons to be
// refused and the text shows which check came first. The second half opens a transaction to reach
// the bounds checks of the editing calls.
TEST_F(ListTest, ChecksRunInOrderWithTheirTexts)
{
    List l = links();
    // The object check comes before the transaction check.
    try {
        l.add(Row(table("object").get(), 0));
        FAIL();
    }
    catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Object of type (object) does not match List type (target)");
    }
    try {
        // A detached Row gets its own text, since it has no table whose type could be compared,
        // and it too is refused before the transaction check.
        l.add(Row());
        FAIL();
    }
    catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Object has been deleted or invalidated");
    }
    try {
        // A plain index carries no table to check, so here the missing transaction is the first
        // thing to be refused.
        l.add(size_t(0));
        FAIL();
    }
    catch (const InvalidTransactionException& e) {
        EXPECT_STREQ(e.what(), "Cannot modify managed objects outside of a write transaction.");
    }
    try {
        // Reading needs no write transaction and gets as far as the bounds check. An empty list
        // has no greatest index to name, hence the separate text and a valid_count of 0.
        l.get<Row>(0);
        FAIL();
    }
    catch (const List::OutOfBoundsIndexException& e) {
        EXPECT_EQ(e.requested, 0u);
        EXPECT_EQ(e.valid_count, 0u);
        EXPECT_STREQ(e.what(), "Requested index 0 in empty List");
    }
    // The List may be used only on the thread of its Tessel. Joining at once keeps the two threads
    // from using l at the same time.
    std::thread([&] {
        EXPECT_THROW(l.size(), IncorrectThreadException);
    }).join();
    // A List built from nothing is refused with the same exception type as one whose object has
    // been deleted.
    EXPECT_THROW(List().size(), List::InvalidatedException);

    tessel->begin_transaction();
    l.add(size_t(1));
    l.add(size_t(2));
    l.insert(2, size_t(3)); // insert at size appends
    // The list holds three entries. Insert accepts 0 to 3, because 3 appends, so its first bad
    // index is 4; set, remove and get accept 0 to 2, so theirs is 3.
    struct Case {
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {[&] { l.insert(4, size_t(0)); }, "Requested index 4 greater than max 3"},
        {[&] { l.set(3, size_t(0)); }, "Requested index 3 greater than max 2"},
        {[&] { l.remove(3); }, "Requested index 3 greater than max 2"},
        {[&] { l.get<Row>(3); }, "Requested index 3 greater than max 2"},
    };
    // ADD_FAILURE records a missing exception and goes on to the next case, where FAIL would leave
    // the test.
    for (auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.text;
        }
        catch (const List::OutOfBoundsIndexException& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    // Removes the object that owns the list. After that is_valid answers false without throwing,
    // while other calls such as size throw.
    table("object")->move_last_over(0);
    EXPECT_FALSE(l.is_valid());
    try {
        l.size();
        FAIL();
    }
    catch (const List::InvalidatedException& e) {
        EXPECT_STREQ(e.what(), "Access to invalidated List object");
    }
    tessel->cancel_transaction();
}

TEST_F(ListTest, LinkOperationsEditTheLinkViewAndDeleteAllDeletesObjects)
{
    tessel->begin_transaction();
    List l = links();
    TableRef t = table("target");
    // The list grows as [2], [1 2], [1 2 3], and set_row then replaces the 3 with 0. That is why
    // searching for row 3 finds nothing although the row still exists.
    l.add(Row(t.get(), 2));
    l.insert_row(0, Row(t.get(), 1));
    l.add(size_t(3));
    l.set_row(2, Row(t.get(), 0)); // [1 2 0]
    EXPECT_EQ(l.get<Row>(2).get_index(), 0u);
    EXPECT_EQ(l.find_row(Row(t.get(), 2)), 1u);
    EXPECT_EQ(l.find_row(Row(t.get(), 3)), npos);
    EXPECT_EQ(l.get<int64_t>(0), 10); // the target's column 0
    EXPECT_EQ(l.get_type(), PropertyType::Object);
    EXPECT_EQ(l.get_object_schema().name, "target");
    // Leaves [2 0], with the values 20 and 0. So the ascending sort starts with row 0, one value
    // exceeds 5, and both the maximum and the sum are 20.
    l.remove(0);
    EXPECT_EQ(l.size(), 2u);

    Results r = l.as_results();
    EXPECT_EQ(r.get_mode(), Results::Mode::LinkView);
    EXPECT_EQ(l.sort({{"value", true}}).get<Row>(0).get_index(), 0u);
    EXPECT_EQ(l.filter(Query(Query(*t).greater(0, int64_t(5)))).size(), 1u);
    EXPECT_EQ(l.max(0)->get_int(), 20);
    EXPECT_EQ(l.sum(0).get_int(), 20);
    // Taken while the list has two entries; the snapshot keeps that count through the deletions
    // that follow.
    Results snap = l.snapshot();

    // A deleted object: find_row answers npos, add refuses.
    Row doomed(t.get(), 2);
    // Row 3 moves to index 2 and the list loses its entry for the deleted row, leaving [0]. The
    // accessor doomed is detached and does not pass to the row that now has its index.
    t->move_last_over(2);
    EXPECT_EQ(l.find_row(doomed), npos);
    EXPECT_THROW(l.add(doomed), std::invalid_argument);

    // Deletes the linked target as well as the link, taking the table from three rows to two. The
    // remove_all further down only unlinks, so the table stays at two.
    l.delete_all();
    EXPECT_EQ(l.size(), 0u);
    EXPECT_EQ(t->size(), 2u);
    EXPECT_EQ(snap.size(), 2u);
    l.add(size_t(0));
    l.remove_all();
    EXPECT_EQ(t->size(), 2u);
    tessel->cancel_transaction();
}

// Runs the editing calls on one element type. Values must not be empty, since back() is used. With
// [1 2 3] the list becomes [3 1 2 3] after the insert, [3 3 2 3] after the set and [3 2 3] after
// the remove, which is what the caller finds afterwards.
template <class T>
void round_trip(List& l, const std::vector<T>& values)
{
    l.remove_all();
    for (size_t i = 0; i < values.size(); ++i)
        l.add(T(values[i]));
    l.insert(0, T(values.back()));
    l.set(1, T(values.back()));
    ASSERT_EQ(l.size(), values.size() + 1);
    EXPECT_TRUE(l.get<T>(0) == values.back());
    EXPECT_TRUE(l.get<T>(1) == values.back());
    // The value stands at positions 0 and 1, and find reports the first. Where the last value is
    // null, this also shows that null can be searched for.
    EXPECT_EQ(l.find(values.back()), 0u);
    l.remove(0);
    EXPECT_EQ(l.size(), values.size());
}

TEST_F(ListTest, ValueOperationsForEveryElementType)
{
    config.path = dir.path("values.tessel");
    using P = PropertyType;
    // The order of these properties matters: list(col) below addresses them by column index, from
    // 0 for "b" to 10 for "od".
    config.schema = Schema{ObjectSchema("v", {
                                                 {"b", P::Bool | P::Array},
                                                 {"i", P::Int | P::Array},
                                                 {"f", P::Float | P::Array},
                                                 {"d", P::Double | P::Array},
                                                 {"s", P::String | P::Array},
                                                 {"data", P::Data | P::Array},
                                                 {"t", P::Date | P::Array},
                                                 {"ob", P::Bool | P::Nullable | P::Array},
                                                 {"oi", P::Int | P::Nullable | P::Array},
                                                 {"of", P::Float | P::Nullable | P::Array},
                                                 {"od", P::Double | P::Nullable | P::Array},
                                             })};
    auto t = Tessel::get_shared_tessel(config);
    t->begin_transaction();
    TableRef v = ObjectStore::table_for_object_type(t->read_group(), "v");
    v->add_empty_row();
    auto list = [&](size_t col) {
        return List(t, *v, col, 0);
    };
    {
        List l = list(0);
        round_trip<bool>(l, {true, false});
    }
    {
        List l = list(1);
        round_trip<int64_t>(l, {1, 2, 3});
    }
    {
        List l = list(2);
        round_trip<float>(l, {1.5f, 2.5f});
    }
    {
        List l = list(3);
        round_trip<double>(l, {1.5, 2.5});
    }
    {
        List l = list(4);
        round_trip<StringData>(l, {"a", "b"});
    }
    {
        List l = list(5);
        round_trip<BinaryData>(l, {BinaryData("a", 1), BinaryData("bc", 2)});
    }
    {
        List l = list(6);
        round_trip<Timestamp>(l, {Timestamp(1, 0), Timestamp(2, 0)});
    }
    {
        List l = list(7);
        round_trip<util::Optional<bool>>(l, {true, util::none});
    }
    {
        List l = list(8);
        round_trip<util::Optional<int64_t>>(l, {5, util::none});
        EXPECT_EQ(l.get_type(), P::Int | P::Nullable);
        // The round trip of [5 null] ends as [null null], because the 5 is overwritten. A maximum
        // over nulls alone has no value; once 7 is added the nulls are skipped.
        EXPECT_FALSE(l.max());
        l.add(util::Optional<int64_t>(7));
        EXPECT_EQ(l.max()->get_int(), 7);
    }
    {
        List l = list(9);
        round_trip<util::Optional<float>>(l, {1.5f, util::none});
    }
    {
        List l = list(10);
        round_trip<util::Optional<double>>(l, {2.5, util::none});
    }
    // A refused value leaves the list as it was.
    {
        // The list holds [3 2 3] from its round trip. Its elements are not nullable, so an empty
        // Optional must be refused before a slot is made for it.
        List l = list(1);
        size_t before = l.size();
        EXPECT_ANY_THROW(l.add(util::Optional<int64_t>()));
        EXPECT_ANY_THROW(l.insert(0, util::Optional<int64_t>()));
        EXPECT_EQ(l.size(), before);
        List s = list(4);
        before = s.size();
        // A default StringData is null, which is not the same as an empty string, and "s" does not
        // take null.
        EXPECT_ANY_THROW(s.add(StringData()));
        EXPECT_EQ(s.size(), before);
        // Emptied first to show that the refusal depends on the element type and not on there
        // being elements to add up.
        s.remove_all();
        try {
            s.sum();
            FAIL();
        }
        catch (const Results::UnsupportedColumnTypeException& e) {
            EXPECT_STREQ(e.what(), "Cannot sum 'string' array: operation not supported");
        }
    }
    t->cancel_transaction();
}

TEST_F(ListTest, AggregatesOfAnEmptyLinkList)
{
    tessel->begin_transaction();
    List l = links();
    // With nothing to add up the sum is still a number, 0, while average and min have no value to
    // give.
    EXPECT_EQ(l.sum(0).get_int(), 0);
    EXPECT_FALSE(l.average(0));
    EXPECT_FALSE(l.min(0));
    tessel->cancel_transaction();
}

TEST_F(ListTest, ANotifierLeftWithoutCallbacksIsReplacedAndCopiesGetTheirOwn)
{
    List l = links();
    test::ChangeRecorder a, b, c;
    {
        // The token ends with this block and takes the callback with it, so l keeps a notifier
        // nobody listens to. The next registration must still get its first call, and a must stay
        // at one call to the end.
        auto token = l.add_notification_callback(a.callback());
        ASSERT_TRUE(run_until([&] { return a.changes.size() == 1; }));
    }
    auto token_b = l.add_notification_callback(b.callback());
    ASSERT_TRUE(run_until([&] { return b.changes.size() == 1; }));
    EXPECT_TRUE(b.changes[0].empty());

    // The copy refers to the same stored list and compares equal, yet both b and c must hear of
    // the one write below.
    List copy = l;
    auto token_c = copy.add_notification_callback(c.callback());
    ASSERT_TRUE(run_until([&] { return c.changes.size() == 1; }));
    write_elsewhere([](Group& g) {
        g.get_table("class_object")->get_linklist_mutable(c_list, 0)->add(1);
    });
    ASSERT_TRUE(run_until([&] { return b.changes.size() == 2 && c.changes.size() == 2; }));
    EXPECT_EQ(indices(b.changes[1].insertions), (Idx{0}));
    EXPECT_EQ(indices(c.changes[1].insertions), (Idx{0}));
    EXPECT_EQ(a.changes.size(), 1u);
    EXPECT_TRUE(l == copy);
}

// A notifier made inside a write transaction starts from the version the
// write leaves: committed, the list's later changes; rolled back, a list
// whose row went with the write reports nothing of what it held.
TEST_F(ListTest, ListsTakeCallbacksInsideAWriteTransaction)
{
    test::ChangeRecorder links_before, values_before, dropped_links, dropped_values;
    tessel->begin_transaction();
    List l = links();
    List v = ints();
    l.add(size_t(1));
    auto t1 = l.add_notification_callback(links_before.callback());
    auto t2 = v.add_notification_callback(values_before.callback());
    // Added after the callback was registered but before the commit, while the link was added
    // before it. Neither shows up as an insertion, because the first call reports against the
    // committed state.
    v.add(int64_t(4));
    tessel->commit_transaction();
    ASSERT_TRUE(run_until([&] { return links_before.changes.size() == 1 && values_before.changes.size() == 1; }));
    EXPECT_TRUE(links_before.changes[0].empty());
    EXPECT_TRUE(values_before.changes[0].empty());

    // Each list has one element by now, so both additions are reported at index 1.
    write_elsewhere([](Group& g) {
        TableRef o = g.get_table("class_object");
        o->get_linklist_mutable(c_list, 0)->add(2);
        o->get_subtable(c_ints, 0)->add_empty_row();
    });
    ASSERT_TRUE(run_until([&] { return links_before.changes.size() == 2 && values_before.changes.size() == 2; }));
    EXPECT_EQ(indices(links_before.changes[1].insertions), (Idx{1}));
    EXPECT_EQ(indices(values_before.changes[1].insertions), (Idx{1}));

    tessel->begin_transaction();
    // The object itself is created in this write, so the rollback takes away the row that owns
    // both lists. The callbacks still get their one first call, with no changes and no error.
    size_t row = table("object")->add_empty_row();
    List new_links = links(row);
    List new_values = ints(row);
    new_links.add(size_t(0));
    new_values.add(int64_t(1));
    auto t3 = new_links.add_notification_callback(dropped_links.callback());
    auto t4 = new_values.add_notification_callback(dropped_values.callback());
    tessel->cancel_transaction();
    ASSERT_TRUE(run_until([&] { return dropped_links.changes.size() == 1 && dropped_values.changes.size() == 1; }));
    EXPECT_TRUE(dropped_links.changes[0].empty());
    EXPECT_TRUE(dropped_values.changes[0].empty());
    EXPECT_FALSE(dropped_links.error || dropped_values.error);
}

// A notifier waiting for its write to end goes quietly when its list goes
// first, or when the handle closes during the write.
TEST_F(ListTest, NotifiersWaitingForTheirWriteGoWithTheirListOrHandle)
{
    test::ChangeRecorder kept, dropped;
    tessel->begin_transaction();
    List l = links();
    auto token = l.add_notification_callback(kept.callback());
    {
        // Locals go in reverse order, so the token and then the List end while the write is still
        // open, before the notifier could start.
        List gone = links(1);
        auto gone_token = gone.add_notification_callback(dropped.callback());
    }
    tessel->commit_transaction();
    ASSERT_TRUE(run_until([&] { return kept.changes.size() == 1; }));
    EXPECT_TRUE(dropped.changes.empty());

    tessel->begin_transaction();
    List closing = links();
    auto closing_token = closing.add_notification_callback(dropped.callback());
    tessel->close();
    // Silence cannot be waited for, so a few short turns of the run loop give an unwanted call
    // time to arrive.
    for (int i = 0; i < 5; ++i)
        util::RunLoop::current()->run_once(std::chrono::milliseconds(20));
    EXPECT_TRUE(dropped.changes.empty());
}

// Results over a list follow it while its object lives; when the object
// goes, in this handle or another, every element they reported goes once,
// and the Results are invalid from then on.
TEST_F(ListTest, ResultsOfAListReportItsElementsGoneWithItsObject)
{
    // Each pass makes its own object in the last row, so removing it moves no other row.
    for (bool elsewhere : {false, true}) {
        SCOPED_TRACE(elsewhere);
        tessel->begin_transaction();
        size_t row = table("object")->add_empty_row();
        List l = links(row);
        l.add(size_t(0));
        l.add(size_t(2));
        tessel->commit_transaction();
        // Descending by value. Both linked targets have values of at least 0, so the filter below
        // keeps both, and each Results starts with two elements.
        Results sorted = l.sort({{"value", false}});
        Results filtered = l.filter(Query(*table("target")).greater_equal(0, int64_t(0)));
        test::ChangeRecorder by_sort, by_filter;
        auto t1 = sorted.add_notification_callback(by_sort.callback());
        auto t2 = filtered.add_notification_callback(by_filter.callback());
        ASSERT_TRUE(run_until([&] { return by_sort.changes.size() == 1 && by_filter.changes.size() == 1; }));

        if (elsewhere) {
            write_elsewhere([&](Group& g) {
                g.get_table("class_object")->move_last_over(row);
            });
        }
        else {
            tessel->begin_transaction();
            table("object")->move_last_over(row);
            tessel->commit_transaction();
        }
        ASSERT_TRUE(run_until([&] { return by_sort.changes.size() == 2 && by_filter.changes.size() == 2; }));
        // The target rows themselves still exist; the deletions name positions 0 and 1 within each
        // Results.
        EXPECT_EQ(indices(by_sort.changes[1].deletions), (Idx{0, 1}));
        EXPECT_EQ(indices(by_filter.changes[1].deletions), (Idx{0, 1}));
        // Gone with the object, as the list is.
        EXPECT_FALSE(sorted.is_valid());
        EXPECT_FALSE(filtered.is_valid());
        EXPECT_FALSE(l.is_valid());

        // Later commits report nothing more.
        write_elsewhere([](Group& g) {
            g.get_table("class_target")->set_int(0, 0, 5);
        });
        for (int i = 0; i < 10; ++i)
            util::RunLoop::current()->run_once(std::chrono::milliseconds(20));
        EXPECT_EQ(by_sort.changes.size(), 2u);
        EXPECT_FALSE(by_sort.error || by_filter.error);
    }
}

} // namespace
