/*
 * Exercises results over tables, queries, link lists, backlinks and lists of values: reading,
 * sorting, filtering, aggregates, snapshots, clearing and change notification. Most tests fill
 * rows through a shared fixture and check both the answer and the mode the results end up in.
 * Notification tests commit through another handle, then pump the run loop until a recorder holds
 * the change set. A randomized part replays change sets over the rows last seen, and the last part
 * patches bytes of a stored file to check that calls meeting the damage throw while others still
 * read.
 */
#include <results.hpp>

#include <object_accessor.hpp>
#include <shared_tessel.hpp>

#include <impl/object_accessor_impl.hpp>
#include <impl/tessel_coordinator.hpp>
#include <util/run_loop.hpp>

#include <support/accessor_support.hpp>
#include <support/file_bytes.hpp>
#include <support/random_seed.hpp>

#include <tessel/array.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/link_view.hpp>
#include <tessel/query_expression.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <string>

using namespace tessel;
using tessel::test::indices;
using Idx = std::vector<size_t>;

namespace {

// The helpers rely on the rows that fill makes: values count down to 0, so fill(5) puts 4 3 2 1 0
// at rows 0 to 4. The expected numbers in the tests follow from that order.
class ResultsTest : public test::AccessorTest {
protected:
    // Reading rows may change the mode: on a query the size is only counted, and the first get
    // then builds the view. Check the mode before calling this if the test is about staying in
    // query mode.
    std::vector<int64_t> values(Results& r)
    {
        std::vector<int64_t> out;
        for (size_t i = 0, n = r.size(); i < n; ++i)
            out.push_back(r.get<Row>(i).get_table()->get_int(c_value, r.get<Row>(i).get_index()));
        return out;
    }
    // The bound is exclusive, so value_above(0) leaves out the row of value 0 and value_above(-1)
    // takes in every filled row.
    Query value_above(int64_t v)
    {
        return Query(*table("object")).greater(c_value, v);
    }
};

TEST_F(ResultsTest, EmptyResultsAnswerNothingAndNeverThrowOnClear)
{
    Results r;
    EXPECT_EQ(r.size(), 0u);
    try {
        // With no rows there is no greatest index to name, so the text differs from the "greater
        // than max" form used when the count is above zero.
        r.get<Row>(0);
        FAIL();
    }
    catch (const Results::OutOfBoundsIndexException& e) {
        EXPECT_EQ(e.requested, 0u);
        EXPECT_EQ(e.valid_count, 0u);
        EXPECT_STREQ(e.what(), "Requested index 0 in empty Results");
    }
    EXPECT_FALSE(r.first());
    EXPECT_EQ(r.index_of(int64_t(1)), npos);
    EXPECT_EQ(r.get_type(), PropertyType::Object);
    // Results without a table have nothing to delete, so clear needs no write transaction here;
    // over a real query the same call outside a write throws.
    EXPECT_NO_THROW(r.clear());
    EXPECT_EQ(r.snapshot().get_mode(), Results::Mode::Empty);
    // The three aggregates share one signature, so a pointer to member can run through them.
    // Average is checked apart from them.
    for (auto agg : {&Results::max, &Results::min, &Results::sum})
        EXPECT_FALSE((r.*agg)(0));
    EXPECT_FALSE(r.average(0));
    EXPECT_TRUE(r.get_object_type().is_null());
}

TEST_F(ResultsTest, EveryModeReadsItsRowsAndBuildsAViewOnlyWhenItMust)
{
    fill(5);
    tessel->begin_transaction(); // no notifier starts inside a write
    TableRef o = table("object");
    Results whole(tessel, *o);
    EXPECT_EQ(whole.size(), 5u);
    EXPECT_EQ(whole.get<Row>(2).get_index(), 2u);
    EXPECT_EQ(whole.get_mode(), Results::Mode::Table);
    EXPECT_TRUE(whole.is_in_table_order());

    Results query(tessel, value_above(1));
    EXPECT_EQ(query.size(), 3u);
    EXPECT_EQ(query.get_mode(), Results::Mode::Query); // counted without a view
    EXPECT_EQ(values(query), (std::vector<int64_t>{4, 3, 2}));
    EXPECT_EQ(query.get_mode(), Results::Mode::TableView);
    EXPECT_FALSE(query.has_background_notifier());

    ViewDescriptorChain distinct;
    distinct.append_distinct(ColumnsDescriptor(*o, {{c_link}}));
    Results distinct_results(tessel, Query(*o), std::move(distinct));
    // Five objects link targets 0 1 2 0 1, so three stay distinct. Unlike the plain query above,
    // this count depends on the descriptors, so size alone already builds the view.
    EXPECT_EQ(distinct_results.size(), 3u);
    EXPECT_EQ(distinct_results.get_mode(), Results::Mode::TableView);

    LinkViewRef lv = o->get_linklist_mutable(c_list, 0);
    lv->add(2);
    lv->add(0);
    lv->add(1);
    // The list holds target rows 2 0 1 in that order: position 0 reads row 2, and row 1 is found
    // at position 2. Positions are those of the list, not of the table.
    Results list(tessel, lv);
    EXPECT_EQ(list.get<Row>(0).get_index(), 2u);
    EXPECT_EQ(list.index_of_row(Row(table("target").get(), 1)), 2u);
    EXPECT_EQ(list.get_mode(), Results::Mode::LinkView);
    EXPECT_FALSE(list.is_in_table_order());
    // A query restricted to a list follows the list's order, so it does not count as table order
    // although it is a query on a table.
    EXPECT_FALSE(Results(tessel, Query(*table("target"), lv)).is_in_table_order());
    EXPECT_TRUE(Results(tessel, value_above(0)).is_in_table_order());
    EXPECT_FALSE(Results(tessel, value_above(0)).sort({{"value", true}}).is_in_table_order());

    Results sorted_list(tessel, lv, util::none, SortDescriptor(*table("target"), {{0}}, {false}));
    EXPECT_EQ(sorted_list.size(), 3u);
    EXPECT_EQ(sorted_list.get_mode(), Results::Mode::LinkView); // size from the list
    EXPECT_EQ(sorted_list.get<Row>(0).get_index(), 2u);          // value 20 first
    EXPECT_EQ(sorted_list.get_mode(), Results::Mode::TableView);

    // A view re-syncs when its table changed.
    o->set_int(c_value, 0, -1);
    // Row 0 held 4 and now holds -1, so it no longer matches and only 3 and 2 are left.
    EXPECT_EQ(values(query), (std::vector<int64_t>{3, 2}));
    tessel->cancel_transaction();
}

TEST_F(ResultsTest, ValuesOfAListOfPrimitivesReadAndFindByType)
{
    fill(1, 0);
    tessel->begin_transaction();
    TableRef ints = table("object")->get_subtable(c_ints, 0);
    for (int64_t v : {5, 7, 5})
        ints->set_int(0, ints->add_empty_row(), v);
    Results r(tessel, *ints);
    EXPECT_EQ(r.get_type(), PropertyType::Int);
    EXPECT_EQ(r.get<int64_t>(1), 7);
    EXPECT_EQ(r.index_of(int64_t(5)), 0u);
    EXPECT_EQ(r.index_of(int64_t(9)), npos);
    // Past the end, try_get answers with an empty optional where get would throw.
    EXPECT_FALSE(r.try_get<int64_t>(3));
    // The key path "self" stands for the value itself. Descending order is 7 5 5, so the first 5
    // moves from position 0 to position 1.
    Results desc = r.sort({{"self", false}});
    EXPECT_EQ(desc.get<int64_t>(0), 7);
    EXPECT_EQ(desc.index_of(int64_t(5)), 1u);
    EXPECT_EQ(r.sum(0)->get_int(), 17);
    tessel->cancel_transaction();
}

TEST_F(ResultsTest, MisuseThrowsItsOwnTexts)
{
    fill(3);
    Results r(tessel, Query(*table("object")));
    try {
        r.get<Row>(3);
        FAIL();
    }
    catch (const Results::OutOfBoundsIndexException& e) {
        EXPECT_STREQ(e.what(), "Requested index 3 greater than max 2");
        EXPECT_EQ(e.valid_count, 3u);
    }
    try {
        // A row of another table is refused outright, not reported as absent with npos: its index
        // 0 would also be a valid index in the object table.
        r.index_of_row(Row(table("target").get(), 0));
        FAIL();
    }
    catch (const Results::IncorrectTableException& e) {
        EXPECT_STREQ(e.what(), "Attempting to get the index of a Row of the wrong type");
        EXPECT_EQ(e.expected, "object");
        EXPECT_EQ(e.actual, "target");
    }
    EXPECT_THROW(r.index_of_row(Row()), Results::DetatchedAccessorException);
    try {
        r.clear();
        FAIL();
    }
    catch (const InvalidTransactionException& e) {
        EXPECT_STREQ(e.what(), "Must be in a write transaction");
    }
    // A fresh result: the reads above started a notifier already.
    Results fresh(tessel, Query(*table("object")));
    tessel->begin_transaction();
    try {
        fresh.add_notification_callback([](const CollectionChangeSet&, std::exception_ptr) {});
        FAIL();
    }
    catch (const InvalidTransactionException& e) {
        EXPECT_STREQ(e.what(), "Cannot create asynchronous query while in a write transaction");
    }
    tessel->cancel_transaction();
    // The write was cancelled first, so the refusal below comes from the snapshot and not from an
    // open transaction.
    Results snap = r.snapshot();
    try {
        snap.add_notification_callback([](const CollectionChangeSet&, std::exception_ptr) {});
        FAIL();
    }
    catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Cannot create asynchronous query for snapshotted Results.");
    }
    // The handle belongs to the thread that opened it, so even a size read elsewhere throws. The
    // join comes before r goes out of scope, since the lambda holds it by reference.
    std::thread([&] {
        EXPECT_THROW(r.size(), IncorrectThreadException);
    }).join();
}

TEST_F(ResultsTest, SnapshotsKeepTheirSizeAndReadDeletedEntriesAsDetached)
{
    fill(4);
    Results live(tessel, Query(*table("object")));
    Results snap = live.snapshot();
    TableRef ints_owner = table("object");
    tessel->begin_transaction();
    TableRef ints = ints_owner->get_subtable(c_ints, 0);
    ints->set_int(0, ints->add_empty_row(), 9);
    tessel->commit_transaction();
    // This snapshot is taken while the list holds its single 9, before the next write empties the
    // list.
    Results values_snap = Results(tessel, *table("object")->get_subtable(c_ints, 0)).snapshot();

    tessel->begin_transaction();
    // Row 3 moves into the place of row 1. The snapshot follows rows and not indices, so entry 1
    // ends up detached while entry 3 stays attached at its new place.
    table("object")->move_last_over(1);
    table("object")->get_subtable(c_ints, 0)->clear();
    tessel->commit_transaction();
    EXPECT_EQ(live.size(), 3u);
    EXPECT_EQ(snap.size(), 4u);
    EXPECT_FALSE(snap.get<Row>(1).is_attached());
    EXPECT_TRUE(snap.get<Row>(3).is_attached());
    // Read as a plain integer, the vanished value comes back as 0. Only the optional form below
    // tells it from a stored 0.
    EXPECT_EQ(values_snap.get<int64_t>(0), 0);
    auto entry = values_snap.try_get<util::Optional<int64_t>>(0);
    // The outer optional says that the index is within the snapshot, the inner one that no value
    // stands there any more.
    ASSERT_TRUE(entry);
    EXPECT_FALSE(*entry);

    // Clearing a snapshot deletes its rows and keeps its size.
    tessel->begin_transaction();
    // One of the four entries is detached already. Clearing has to skip it and delete the three
    // rows that are left.
    snap.clear();
    EXPECT_EQ(table("object")->size(), 0u);
    tessel->commit_transaction();
    EXPECT_EQ(snap.size(), 4u);
    EXPECT_EQ(snap.get_mode(), Results::Mode::TableView);
}

TEST_F(ResultsTest, ClearByModeDeletesObjectsNotJustLinks)
{
    fill(6);
    tessel->begin_transaction();
    TableRef o = table("object");
    LinkViewRef lv = o->get_linklist_mutable(c_list, 0);
    lv->add(0);
    lv->add(2);
    // Clearing results over a list deletes the linked targets themselves. Targets 0 and 2 go, and
    // the one left is the target whose column 1 reads 1, now at row 0.
    Results(tessel, lv).clear();
    EXPECT_EQ(table("target")->size(), 1u);
    EXPECT_EQ(table("target")->get_int(1, 0), 1);

    Results above(tessel, value_above(2)); // values 5 4 3 at rows 0 1 2
    above.clear();
    EXPECT_EQ(o->size(), 3u);
    std::vector<int64_t> left;
    for (size_t i = 0; i < o->size(); ++i)
        left.push_back(o->get_int(c_value, i));
    // Deleting rows can move others into their places, so the remaining values are sorted before
    // the comparison and only their set is checked.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<int64_t>{0, 1, 2}));
    Results(tessel, *o).clear();
    EXPECT_EQ(o->size(), 0u);
    tessel->cancel_transaction();
}

// A path is cut at its dots, and each piece must name a property of the type reached so far. A
// link may not come last, a plain value may not come earlier, and a list or data property cannot
// be sorted on. An empty piece anywhere, as in "link." or ".value", is a missing name.
TEST_F(ResultsTest, SortByKeyPathsChecksEveryStep)
{
    fill(3);
    Results r(tessel, *table("object"));
    struct Case {
        std::string path;
        std::string detail;
    } cases[] = {
        {"", "missing property name"},
        {"link.", "missing property name"},
        {".value", "missing property name"},
        {"link", "property 'object.link' of type 'object' cannot be the final property in the key path"},
        {"list", "property 'object.list' is of unsupported type 'array'"},
        {"data", "property 'object.data' is of unsupported type 'data'"},
        {"value.x", "property 'object.value' of type 'int' may only be the final property in the key path"},
        {"self", "property 'object.self' does not exist"},
        {"link.nope", "property 'target.nope' does not exist"},
    };
    for (auto& c : cases) {
        try {
            r.sort({{c.path, true}});
            // This records a failure without leaving the test, so the cases after a wrong one
            // still run.
            ADD_FAILURE() << c.path;
        }
        catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), "Cannot sort on key path '" + c.path + "': " + c.detail + ".");
        }
    }
    // Objects link targets 0 1 2 with values 0 10 20; descending by the
    // target's value, the sort runs nothing until read.
    Results by_link = r.sort({{"link.value", false}});
    EXPECT_EQ(by_link.get_mode(), Results::Mode::Query);
    // Rows 0 1 2 hold values 2 1 0 and link targets worth 0 10 20. Descending by target they read
    // from the last row to the first, giving 0 1 2.
    EXPECT_EQ(values(by_link), (std::vector<int64_t>{0, 1, 2}));
    // With no sort keys there is nothing to order by, so the results stay a plain table.
    EXPECT_EQ(r.sort(std::vector<std::pair<std::string, bool>>{}).get_mode(), Results::Mode::Table);

    Results ints(tessel, *table("object")->get_subtable(c_ints, 0));
    try {
        // A list of values has a single thing to sort on, so a second key is refused even though
        // both paths are valid alone.
        ints.sort({{"self", true}, {"self", false}});
        FAIL();
    }
    catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Cannot sort array of 'int' on more than one key path");
    }
    try {
        ints.sort({{"value", true}});
        FAIL();
    }
    catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Cannot sort on key path 'value': arrays of 'int' can only be sorted on 'self'");
    }
}

TEST_F(ResultsTest, ALaterSortLeadsExceptOnALinkListResult)
{
    fill(4, 2); // values 3 2 1 0, links 0 1 0 1
    Results r(tessel, *table("object"));
    Results twice = r.sort({{"value", true}}).sort({{"link.value", true}});
    // The later sort leads and the earlier one breaks its ties. Rows linking target 0 hold 3 and
    // 1, rows linking target 1 hold 2 and 0; each pair sorted by value gives 1 3, then 0 2.
    EXPECT_EQ(values(twice), (std::vector<int64_t>{1, 3, 0, 2}));

    tessel->begin_transaction();
    LinkViewRef lv = table("object")->get_linklist_mutable(c_list, 0);
    for (size_t t : {1, 0, 1})
        lv->add(t);
    tessel->commit_transaction();
    Results list(tessel, lv);
    Results sorted = list.sort(SortDescriptor(*table("target"), {{0}}, {false})).sort(
        SortDescriptor(*table("target"), {{1}}, {true}));
    // On a link list the second sort replaces the first, so one descriptor is left. The list 1 0 1
    // sorted upwards by column 1 starts with target 0; the first sort, descending by value, would
    // have started with target 1.
    EXPECT_EQ(sorted.get_descriptor_ordering().size(), 1u);
    EXPECT_EQ(sorted.get<Row>(0).get_index(), 0u);
}

TEST_F(ResultsTest, FilterAndApplyOrderingRunNothingAndCombineInOrder)
{
    fill(6);
    TableRef o = table("object");
    Results r(tessel, *o);
    // Both filters must hold: values above 1 and below 5 out of 5 to 0 leave 4 3 2. The mode below
    // shows that neither call has evaluated anything yet.
    Results f = r.filter(value_above(1)).filter(Query(Query(*o).less(c_value, int64_t(5))));
    EXPECT_EQ(f.get_mode(), Results::Mode::Query);
    EXPECT_EQ(f.size(), 3u);

    ViewDescriptorChain chain;
    // The chain runs in the order of its steps. Sorting 4 3 2 first and then keeping two gives 2
    // 3; with the limit first, 4 and 3 would be kept instead.
    chain.append_sort(SortDescriptor(*o, {{c_value}}, {true}));
    chain.append_limit(LimitDescriptor(2));
    Results limited = f.apply_ordering(std::move(chain));
    EXPECT_EQ(limited.get_mode(), Results::Mode::Query);
    // The size counts what the limit lets through, not the three rows that match the query.
    EXPECT_EQ(limited.size(), 2u);
    EXPECT_EQ(values(limited), (std::vector<int64_t>{2, 3}));
    try {
        // A further filter would have to act on the two rows the limit kept. Merged into the query
        // it would run before the limit and could let other rows in, so it is refused.
        limited.filter(value_above(0));
        FAIL();
    }
    catch (const Results::UnimplementedOperationException& e) {
        EXPECT_STREQ(e.what(), "Filtering a Results with a limit is not yet implemented");
    }
}

TEST_F(ResultsTest, AggregatesByColumnType)
{
    fill(4); // values 3 2 1 0, floats 0 .5 1 1.5
    TableRef o = table("object");
    Results whole(tessel, *o);
    EXPECT_EQ(whole.max(c_value)->get_int(), 3);
    EXPECT_EQ(whole.min(c_value)->get_int(), 0);
    EXPECT_EQ(whole.sum(c_value)->get_int(), 6);
    EXPECT_DOUBLE_EQ(*whole.average(c_value), 1.5);
    EXPECT_EQ(whole.get_mode(), Results::Mode::Table);
    // A sum over floats widens to double, while a maximum is one of the stored values and keeps
    // the column's type.
    EXPECT_EQ(whole.sum(c_fvalue)->get_type(), type_Double);
    EXPECT_EQ(whole.max(c_fvalue)->get_type(), type_Float);

    Results none(tessel, value_above(100));
    EXPECT_FALSE(none.max(c_value));
    EXPECT_FALSE(none.min(c_value));
    // Over no rows the sum is 0, while maximum, minimum and average have no value to give and come
    // back empty.
    EXPECT_EQ(none.sum(c_value)->get_int(), 0);
    EXPECT_FALSE(none.average(c_value));

    try {
        whole.max(c_name);
        FAIL();
    }
    catch (const Results::UnsupportedColumnTypeException& e) {
        EXPECT_STREQ(e.what(), "Cannot max property 'name': operation not supported for 'string' properties");
        EXPECT_EQ(e.column_index, size_t(c_name));
    }
    try {
        // Dates can be compared but not added, so the column that is refused here still answers
        // max further down.
        whole.sum(c_date);
        FAIL();
    }
    catch (const Results::UnsupportedColumnTypeException& e) {
        EXPECT_STREQ(e.what(), "Cannot sum property 'date': operation not supported for 'date' properties");
    }
    tessel->begin_transaction();
    o->set_timestamp(c_date, 2, Timestamp(5, 0));
    tessel->commit_transaction();
    EXPECT_EQ(whole.max(c_date)->get_timestamp(), Timestamp(5, 0));
    // The column count is the first index past the last column, so this checks the edge of the
    // range.
    EXPECT_THROW(whole.max(o->get_column_count()), Results::OutOfBoundsIndexException);

    tessel->begin_transaction();
    TableRef t = table("target");
    LinkViewRef lv = o->get_linklist_mutable(c_list, 0);
    lv->add(2);
    lv->add(1);
    Results list(tessel, lv);
    // The list holds targets worth 20 and 10. An aggregate over a list builds a view, as the next
    // check shows, whereas the one over a whole table above left the mode alone.
    EXPECT_EQ(list.max(0)->get_int(), 20);
    EXPECT_EQ(list.get_mode(), Results::Mode::TableView);
    TableRef strings_owner = o;
    tessel->cancel_transaction();
}

TEST_F(ResultsTest, AggregateOfAListOfStringsNamesTheArray)
{
    // A schema and a path of its own keep this test away from the file of the fixture, whose
    // object type has no list of strings.
    config.schema = Schema{ObjectSchema("holder", {{"strings", PropertyType::String | PropertyType::Array}})};
    config.path = dir.path("strings.tessel");
    auto t = Tessel::get_shared_tessel(config);
    t->begin_transaction();
    TableRef holder = ObjectStore::table_for_object_type(t->read_group(), "holder");
    holder->add_empty_row();
    Results r(t, *holder->get_subtable(0, 0));
    try {
        r.sum(0);
        FAIL();
    }
    catch (const Results::UnsupportedColumnTypeException& e) {
        // A list of values has no property name for its single column, so the text names the
        // element type and the array instead.
        EXPECT_STREQ(e.what(), "Cannot sum 'string' array: operation not supported");
    }
    t->cancel_transaction();
}

// --- The background notifier ---

TEST_F(ResultsTest, CallbacksGetAnEmptyFirstSetThenExactChangesAndTheViewIsInstalled)
{
    fill(4); // values 3 2 1 0
    Results r(tessel, value_above(0));
    test::ChangeRecorder rec;
    auto token = r.add_notification_callback(rec.callback());
    ASSERT_TRUE(run_until([&] { return rec.changes.size() == 1; }));
    EXPECT_TRUE(rec.changes[0].empty());
    EXPECT_EQ(r.get_mode(), Results::Mode::TableView);
    EXPECT_EQ(r.size(), 3u);

    // Removing row 0 by moving the last row (value 0, not matching) over it.
    write_elsewhere([](Group& g) {
        // A group knows its tables by their stored names, here the object type with "class_" in
        // front, unlike the fixture's table(), which takes the bare type.
        g.get_table("class_object")->move_last_over(0);
    });
    ASSERT_TRUE(run_until([&] { return rec.changes.size() == 2; }));
    // The results held 3 2 1, and the value 3 was at position 0. The row moved into its place has
    // value 0 and does not match, so there is a deletion without an insertion.
    EXPECT_EQ(indices(rec.changes[1].deletions), (Idx{0}));
    EXPECT_TRUE(rec.changes[1].insertions.empty());
    EXPECT_TRUE(rec.changes[1].modifications.empty());
    EXPECT_EQ(values(r), (std::vector<int64_t>{2, 1}));

    write_elsewhere([](Group& g) {
        TableRef o = g.get_table("class_object");
        o->set_int(0, 2, 7);                  // the row of value 1
        o->set_int(0, o->add_empty_row(), 9); // a new match at the end
    });
    ASSERT_TRUE(run_until([&] { return rec.changes.size() == 3; }));
    // The results were 2 1. The row of value 1 still matches as 7 and stays at position 1, so it
    // is a modification; the new 9 comes after it at position 2.
    EXPECT_EQ(indices(rec.changes[2].modifications), (Idx{1}));
    EXPECT_EQ(indices(rec.changes[2].insertions), (Idx{2}));
    EXPECT_EQ(values(r), (std::vector<int64_t>{2, 7, 9}));
}

// The initial notification comes at the version the notifier first ran,
// which may be past the rows the caller read at registration: it is empty
// and says nothing about how those rows became the delivered ones.
TEST_F(ResultsTest, TheInitialNotificationMayLandPastTheRowsReadAtRegistration)
{
    fill(4); // values 3 2 1 0
    // The listener is done with the fill, so the notifier the read below
    // registers first runs after the write elsewhere.
    const AnyExecutionContextID this_thread;
    EXPECT_TRUE(util::RunLoop::current()->run_until_idle(
        [&] { return _impl::TesselCoordinator::has_pending_notifier_run(this_thread); }));
    Results r(tessel, value_above(0));
    EXPECT_EQ(values(r), (std::vector<int64_t>{3, 2, 1}));
    ASSERT_TRUE(r.has_background_notifier());
    write_elsewhere([](Group& g) {
        TableRef o = g.get_table("class_object");
        o->set_int(0, o->add_empty_row(), 9);
        o->move_last_over(0);
    });
    test::ChangeRecorder rec;
    auto token = r.add_notification_callback(rec.callback());
    ASSERT_TRUE(run_until([&] { return rec.changes.size() == 1; }));
    EXPECT_TRUE(rec.changes[0].empty());
    // The write turned 3 2 1 0 into 9 2 1 0: 9 was added at the end and then moved over row 0. The
    // callback's empty set did not mention this, so the rows must be read again after the first
    // call.
    EXPECT_EQ(values(r), (std::vector<int64_t>{9, 2, 1}));
}

TEST_F(ResultsTest, TheLoopIsNotIdleWhileTheCoordinatorOwesItsHandlesANotifierRun)
{
    // A host that ends when its script thread is idle must still deliver the
    // first change set and the change of a commit made on another thread:
    // both come from the listener thread, which the loop cannot see.
    fill(2);
    Results r(tessel, value_above(0));
    test::ChangeRecorder rec;
    auto token = r.add_notification_callback(rec.callback());
    auto loop = util::RunLoop::current();
    const AnyExecutionContextID this_thread;
    // The loop treats itself as idle only once this returns false too. It has to be asked with the
    // id of the thread that owns the handle, taken outside the lambda.
    auto busy = [&] {
        return _impl::TesselCoordinator::has_pending_notifier_run(this_thread);
    };
    EXPECT_TRUE(loop->run_until_idle(busy));
    ASSERT_EQ(rec.changes.size(), 1u);

    write_elsewhere([](Group& g) {
        TableRef o = g.get_table("class_object");
        o->set_int(0, o->add_empty_row(), 5);
    });
    EXPECT_TRUE(loop->run_until_idle(busy));
    ASSERT_EQ(rec.changes.size(), 2u);
    // Of the two filled values 1 and 0 only 1 matches, so the added 5 lands at position 1.
    EXPECT_EQ(indices(rec.changes[1].insertions), (Idx{1}));
    EXPECT_FALSE(busy());
    // A thread without handles is never owed a run.
    std::thread([&] {
        EXPECT_FALSE(_impl::TesselCoordinator::has_pending_notifier_run(AnyExecutionContextID()));
    }).join();
}

TEST_F(ResultsTest, TableOrderChangesReplayExchangesAndReportMovedRowsThatChanged)
{
    fill(5); // values 4 3 2 1 0
    Results r(tessel, value_above(-1));
    test::ChangeRecorder rec;
    auto token = r.add_notification_callback(rec.callback());
    ASSERT_TRUE(run_until([&] { return rec.changes.size() == 1; }));

    // Two exchanges in one commit reverse the rows.
    write_elsewhere([](Group& g) {
        TableRef o = g.get_table("class_object");
        o->swap_rows(0, 4);
        o->swap_rows(1, 3);
    });
    ASSERT_TRUE(run_until([&] { return rec.changes.size() == 2; }));
    EXPECT_EQ(values(r), (std::vector<int64_t>{0, 1, 2, 3, 4}));
    const CollectionChangeSet& swapped = rec.changes[1];
    std::vector<int64_t> replay;
    for (int64_t v : {4, 3, 2, 1, 0})
        replay.push_back(v);
    // Deletions carry positions in the old rows. Going from the highest down keeps the lower
    // positions valid while elements are erased.
    for (size_t i = 5; i-- > 0;) {
        if (swapped.deletions.contains(i))
            replay.erase(replay.begin() + ptrdiff_t(i));
    }
    // Insertions carry positions in the new rows. Going upwards, each one finds everything before
    // it already in place.
    for (size_t i : indices(swapped.insertions))
        replay.insert(replay.begin() + ptrdiff_t(i), values(r)[i]);
    EXPECT_EQ(replay, values(r));

    // The last row changed and moved over the first.
    write_elsewhere([](Group& g) {
        TableRef o = g.get_table("class_object");
        o->set_int(c_value, 4, 40);
        o->move_last_over(0);
    });
    ASSERT_TRUE(run_until([&] { return rec.changes.size() == 3; }));
    EXPECT_EQ(values(r), (std::vector<int64_t>{40, 1, 2, 3}));
    const CollectionChangeSet& moved = rec.changes[2];
    // The rows were 0 1 2 3 4; the last one became 40 and took the place of the first. Position 0
    // is deleted and the move from 4 to 0 also counts 4 as deleted. The change is listed at the
    // old position 4 in modifications and at the new position 0 in modifications_new.
    EXPECT_EQ(moved.moves, (std::vector<CollectionChangeSet::Move>{{4, 0}}));
    EXPECT_EQ(indices(moved.deletions), (Idx{0, 4}));
    EXPECT_EQ(indices(moved.modifications), (Idx{4}));
    EXPECT_EQ(indices(moved.modifications_new), (Idx{0}));
}

TEST_F(ResultsTest, AnUnreadDeliveredViewStopsBackgroundRunsUntilACallbackComes)
{
    fill(3);
    Results r(tessel, value_above(-1));
    EXPECT_EQ(r.size(), 3u);
    EXPECT_EQ(r.get<Row>(0).get_index(), 0u); // the first read starts the notifier
    ASSERT_TRUE(r.has_background_notifier());
    for (int i = 0; i < 2; ++i) {
        // The version is taken before the commit, so the wait below ends only once this handle has
        // moved past it. The results are deliberately not read inside the loop.
        uint64_t before = tessel->current_transaction_version().version;
        write_elsewhere([](Group& g) {
            g.get_table("class_object")->add_empty_row();
        });
        ASSERT_TRUE(run_until([&] { return tessel->current_transaction_version().version > before; }));
        for (int pass = 0; pass < 5; ++pass) // let the delivery land
            util::RunLoop::current()->run_once(std::chrono::milliseconds(20));
    }
    // Nothing has read the delivered view and no callback is registered, so another run would
    // serve nobody. Reading r before this line would change what is being tested.
    EXPECT_FALSE(r.wants_background_updates());
    test::ChangeRecorder rec;
    auto token = r.add_notification_callback(rec.callback());
    ASSERT_TRUE(run_until([&] { return rec.changes.size() == 1; }));
    // Three filled rows and two added ones: the updates that were held back arrive with the first
    // callback.
    EXPECT_EQ(r.size(), 5u);
}

TEST_F(ResultsTest, ARemovedTableReportsEveryReportedRowDeletedOnceAndAnEmptyOneNothing)
{
    // Lists of values go with their owning rows: the results' table is gone.
    fill(2, 0);
    tessel->begin_transaction();
    TableRef ints = table("object")->get_subtable(c_ints, 0);
    for (int64_t v : {1, 2, 3})
        ints->set_int(0, ints->add_empty_row(), v);
    tessel->commit_transaction();
    Results full(tessel, Query(*table("object")->get_subtable(c_ints, 0)));
    Results empty(tessel, Query(*table("object")->get_subtable(c_ints, 1)));
    test::ChangeRecorder rec_full, rec_empty;
    auto t1 = full.add_notification_callback(rec_full.callback());
    auto t2 = empty.add_notification_callback(rec_empty.callback());
    ASSERT_TRUE(run_until([&] { return rec_full.changes.size() == 1 && rec_empty.changes.size() == 1; }));

    write_elsewhere([](Group& g) {
        g.get_table("class_object")->clear();
    });
    ASSERT_TRUE(run_until([&] { return rec_full.changes.size() == 2; }));
    EXPECT_EQ(indices(rec_full.changes[1].deletions), (Idx{0, 1, 2}));
    // An empty set is not delivered at all.
    EXPECT_EQ(rec_empty.changes.size(), 1u);
    // The list went with its owning row, so the results are invalid and do not read as an empty
    // collection.
    EXPECT_THROW(full.size(), Results::InvalidatedException);

    // Once: later commits report nothing more.
    write_elsewhere([](Group& g) {
        g.get_table("class_target")->add_empty_row();
    });
    for (int pass = 0; pass < 5; ++pass)
        util::RunLoop::current()->run_once(std::chrono::milliseconds(20));
    // Further calls are allowed as long as their sets are empty. The loop begins at 2 because set
    // 0 is the initial one and set 1 holds the deletions.
    for (size_t i = 2; i < rec_full.changes.size(); ++i)
        EXPECT_TRUE(rec_full.changes[i].empty());
}

// The rows of a list or of an object's backlinks stand on that object. Once
// it is gone, deleted, or back after the rollback of the write that deleted
// it (its accessors stay gone), every Results over those rows says invalid,
// as its List and its Object do; reading on as empty would never end.
TEST_F(ResultsTest, ResultsOverTheListOrBacklinksOfAGoneObjectAreInvalid)
{
    fill(3);
    tessel->begin_transaction();
    TableRef o = table("object");
    TableRef t = table("target");
    for (size_t target : {0, 2})
        o->get_linklist_mutable(c_list, 1)->add(target);
    o->get_linklist_mutable(c_list, 0)->add(1);
    tessel->commit_transaction();

    // Made from object 1's list, or over target 2's backlinks from lists.
    enum Origin { list_owner, linked_target };
    struct Case {
        const char* name;
        Origin origin;
        std::function<Results(const List&, Results)> make;
        size_t rows;
    };
    // This filter and the next accept every filled row, so the filtered cases keep the row counts
    // of their source and differ only in how the results are built.
    auto target_values = [&] { return Query(*t).greater_equal(0, 0); };
    auto object_values = [&] { return Query(*o).greater_equal(c_value, 0); };
    const Case cases[] = {
        {"list as results", list_owner, [](const List& l, Results) { return l.as_results(); }, 2},
        {"sorted list", list_owner, [](const List& l, Results) { return l.sort({{"value", false}}); }, 2},
        {"filtered list", list_owner, [&](const List& l, Results) { return l.filter(target_values()); }, 2},
        {"sorted filtered list", list_owner,
         [&](const List& l, Results) { return l.filter(target_values()).sort({{"value", false}}); }, 2},
        {"link view", list_owner,
         [&](const List&, Results) { return Results(tessel, o->get_linklist_mutable(c_list, 1)); }, 2},
        {"backlinks", linked_target, [](const List&, Results b) { return b; }, 1},
        {"sorted backlinks", linked_target, [](const List&, Results b) { return b.sort({{"value", true}}); }, 1},
        {"filtered backlinks", linked_target,
         [&](const List&, Results b) { return b.filter(object_values()); }, 1},
    };
    for (const Case& c : cases) {
        for (bool cancel : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.name << (cancel ? ", write cancelled" : ", in the write"));
            // List, backlinks and results are made anew in each round, because accessors of a
            // deleted object stay gone even when the write is rolled back.
            List list(tessel, *o, c_list, 1);
            // Only the list of object 1 holds target 2, so these backlinks have exactly one row,
            // the count that the backlink cases expect.
            Results backlinks(tessel, t->get_backlink_view(2, o.get(), c_list));
            Results r = c.make(list, backlinks);
            // Another object's list, untouched, and a snapshot keep their rows.
            Results kept = List(tessel, *o, c_list, 0).sort({{"value", false}});
            Results snapshot = r.snapshot();
            ASSERT_TRUE(r.is_valid());
            ASSERT_EQ(r.size(), c.rows);
            ASSERT_EQ(kept.size(), 1u);

            tessel->begin_transaction();
            // Each case removes the object its rows stand on: object 1 owns the list, target 2 is
            // what the backlinks lead to. Object 0 and its target 1 are not involved, so the kept
            // list must survive both.
            if (c.origin == list_owner)
                o->move_last_over(1);
            else
                t->move_last_over(2);
            // Half of the rounds roll back before the checks, which shows that the rollback does
            // not revive the results. The others check inside the open write and roll back at the
            // end of the round.
            if (cancel)
                tessel->cancel_transaction();
            EXPECT_FALSE(r.is_valid());
            EXPECT_THROW(r.size(), Results::InvalidatedException);
            if (c.origin == list_owner)
                EXPECT_FALSE(list.is_valid());
            else
                EXPECT_FALSE(backlinks.is_valid());
            EXPECT_TRUE(kept.is_valid());
            EXPECT_EQ(kept.size(), 1u);
            EXPECT_TRUE(snapshot.is_valid());
            EXPECT_EQ(snapshot.size(), c.rows);
            if (!cancel)
                tessel->cancel_transaction();
            // The object itself is back, and so are its rows, read anew.
            EXPECT_EQ(List(tessel, *o, c_list, 1).size(), 2u);
            EXPECT_EQ(t->get_backlink_count(2, *o, c_list), 1u);
        }
    }
}

// --- Randomized: delivered change sets replay the results ---

struct Elem {
    // The id stays with a row wherever it moves, while the value may change. Comparing ids tells
    // which row stands at a position, comparing values tells whether it was modified.
    int64_t id;
    int64_t value;
    bool operator==(const Elem& o) const
    {
        return id == o.id && value == o.value;
    }
};

std::vector<Elem> elements(Results& r, size_t id_col, size_t value_col)
{
    std::vector<Elem> out;
    for (size_t i = 0, n = r.size(); i < n; ++i) {
        Row row = r.get<Row>(i);
        out.push_back({row.get_table()->get_int(id_col, row.get_index()),
                       row.get_table()->get_int(value_col, row.get_index())});
    }
    return out;
}

// Rebuilds the new rows from the old ones and a change set: drop the deleted old positions, then
// insert at the new positions in rising order. Afterwards the ids must agree everywhere, and a
// value may differ only where a modification is reported. The fatal checks return from this
// function alone, so the caller carries on after one fails.
void check_replay(const std::vector<Elem>& before, const std::vector<Elem>& now, const CollectionChangeSet& c)
{
    std::vector<Elem> replay;
    for (size_t i = 0; i < before.size(); ++i) {
        if (!c.deletions.contains(i))
            replay.push_back(before[i]);
    }
    for (size_t i : indices(c.insertions)) {
        // A position equal to the current size is still allowed and appends. Anything beyond it
        // would mean that a row before it is missing from the change set.
        ASSERT_LE(i, replay.size());
        ASSERT_LT(i, now.size());
        replay.insert(replay.begin() + ptrdiff_t(i), now[i]);
    }
    ASSERT_EQ(replay.size(), now.size());
    for (size_t i = 0; i < now.size(); ++i) {
        ASSERT_EQ(replay[i].id, now[i].id) << i;
        // Inserted elements were copied from the new rows and so agree already. A difference can
        // only come from a row that was kept, which must then be listed at its new position.
        if (replay[i].value != now[i].value) {
            EXPECT_TRUE(c.modifications_new.contains(i)) << i;
        }
    }
    // A moved element is one element at both ends, reported modified at
    // both when its value changed.
    for (auto& move : c.moves) {
        ASSERT_LT(move.from, before.size());
        ASSERT_LT(move.to, now.size());
        EXPECT_EQ(before[move.from].id, now[move.to].id);
        if (before[move.from].value != now[move.to].value) {
            EXPECT_TRUE(c.modifications.contains(move.from)) << move.from;
            EXPECT_TRUE(c.modifications_new.contains(move.to)) << move.to;
        }
    }
}

// Random commits on another thread, delivered to results of every shape;
// with exchanges, several swaps per commit, some among changes and a
// move-over.
class ResultsReplay : public ResultsTest {
protected:
    void replay_random_writes(bool exchanges);
};

TEST_F(ResultsReplay, RandomWritesElsewhereDeliverChangeSetsThatReplayEveryShape)
{
    replay_random_writes(false);
}

TEST_F(ResultsReplay, RandomWritesWithExchangesDeliverChangeSetsThatReplayEveryShape)
{
    replay_random_writes(true);
}

// Registers a callback on results of several shapes, lets a second thread commit random changes
// through its own handle, and pumps the loop until every shape has caught up. Each callback
// replays its change set over the rows seen at the previous call. With exchanges set, row swaps
// join the operations the writer can draw.
void ResultsReplay::replay_random_writes(bool exchanges)
{
    uint64_t seed = test::random_seed();
    std::mt19937_64 rng(seed);
    tessel->begin_transaction();
    TableRef t = table("target");
    for (int64_t i = 0; i < 30; ++i) {
        size_t r = t->add_empty_row();
        // Thirty rows share twenty possible values, so some values must repeat. The distinct shape
        // and the sort without an id depend on such ties.
        t->set_int(0, r, int64_t(rng() % 20));
        t->set_int(1, r, i);
    }
    TableRef o = table("object");
    o->add_empty_row();
    LinkViewRef lv = o->get_linklist_mutable(c_list, 0);
    for (size_t i = 0; i < 10; ++i)
        lv->add(rng() % 30);
    tessel->commit_transaction();

    // Targets reached through the object's list: id is column 1, value 0.
    std::vector<Results> shapes;
    // A failure names its shape by position in this vector: 0 the table, 1 a query, 2 and 3 sorts
    // with and without an id, 4 distinct, 5 a sort with a limit, 6 the list, 7 a query on the
    // list. A new shape added at the end keeps these numbers.
    shapes.emplace_back(tessel, *t);
    shapes.emplace_back(tessel, Query(*t).greater(0, int64_t(9)));
    shapes.push_back(Results(tessel, *t).sort({{"value", true}, {"id", false}}));
    // Ties go by row: rows moved over removed ones reorder them.
    shapes.push_back(Results(tessel, *t).sort({{"value", true}}));
    {
        ViewDescriptorChain d;
        d.append_distinct(ColumnsDescriptor(*t, {{0}}));
        shapes.emplace_back(tessel, Query(*t), std::move(d));
    }
    {
        ViewDescriptorChain d;
        d.append_sort(SortDescriptor(*t, {{0}, {1}}, {false, true}));
        d.append_limit(LimitDescriptor(7));
        shapes.emplace_back(tessel, Query(*t), std::move(d));
    }
    shapes.emplace_back(tessel, lv);
    shapes.emplace_back(tessel, Query(*t, lv).and_query(Query(*t).less(0, int64_t(15))));

    std::vector<std::vector<Elem>> before;
    std::vector<test::ChangeRecorder> recs(shapes.size());
    std::vector<bool> first(shapes.size(), true);
    std::vector<NotificationToken> tokens;
    size_t deliveries = 0;
    for (size_t s = 0; s < shapes.size(); ++s) {
        // The rows are stored ahead of the registration, since the callback indexes before[s].
        // Reading them here also means that the results have been evaluated once before a callback
        // exists.
        before.push_back(elements(shapes[s], 1, 0));
        tokens.push_back(shapes[s].add_notification_callback(
            [&, s](const CollectionChangeSet& c, std::exception_ptr e) {
                ASSERT_FALSE(e);
                auto now = elements(shapes[s], 1, 0);
                SCOPED_TRACE("shape " + std::to_string(s));
                // The first call is the initial notification, at whatever
                // version it lands: its changes, if any, start from the
                // notifier's first run, which may already be past the rows
                // read at registration and was never seen here.
                if (!first[s])
                    check_replay(before[s], now, c);
                // Set after the replay check, so only the first call of each shape goes unchecked.
                // The comparison with a fresh run below applies to the first call too.
                first[s] = false;
                // The installed view equals a fresh run.
                Results fresh(tessel, shapes[s].get_query(), shapes[s].get_descriptor_ordering());
                EXPECT_EQ(elements(fresh, 1, 0), now) << "shape " << s << " seed " << seed;
                before[s] = now;
                ++deliveries;
            }));
    }
    std::atomic<bool> done{false};
    std::atomic<uint64_t> final_version{0};
    // The writer gets a generator of its own, because a standard engine must not be used from two
    // threads at once. Its seed comes from the first generator, so the one printed seed determines
    // both sequences.
    uint64_t wseed = rng();
    std::thread writer([&] {
        std::mt19937_64 wrng(wseed);
        auto w = Tessel::get_shared_tessel(config);
        // The first rows have ids 0 to 29, so counting from 100 keeps every id unique. The replay
        // check depends on that to recognise rows.
        int64_t next_id = 100;
        for (int commit = 0; commit < 60; ++commit) {
            w->begin_transaction();
            TableRef wt = ObjectStore::table_for_object_type(w->read_group(), "target");
            TableRef wo = ObjectStore::table_for_object_type(w->read_group(), "object");
            LinkViewRef wl = wo->get_linklist_mutable(c_list, 0);
            for (int op = int(wrng() % 3) + 1; op > 0; --op) {
                size_t n = wt->size();
                // Without exchanges the draw is 0 to 5 and the last two cases cannot come up.
                // Doubled case labels make an operation twice as likely, so value changes take two
                // of six draws.
                switch (wrng() % (exchanges ? 8 : 6)) {
                    case 0: {
                        size_t r = wt->add_empty_row();
                        wt->set_int(0, r, int64_t(wrng() % 20));
                        wt->set_int(1, r, next_id++);
                        break;
                    }
                    case 1:
                        // Rows are removed only while more than five are left, so the target table
                        // does not run empty during the test.
                        if (n > 5)
                            wt->move_last_over(wrng() % n);
                        break;
                    case 2:
                    case 3:
                        if (n)
                            wt->set_int(0, wrng() % n, int64_t(wrng() % 20));
                        break;
                    case 4:
                        // One more than the size gives every position including the end, so a link
                        // can be appended and an empty list can be filled.
                        if (n)
                            wl->insert(wrng() % (wl->size() + 1), wrng() % n);
                        break;
                    case 5:
                        if (wl->size())
                            wl->remove(wrng() % wl->size());
                        break;
                    case 6:
                    case 7:
                        // Several exchanges, some with a move-over and a
                        // change among them.
                        for (int k = int(wrng() % 3) + 1; n > 1 && k > 0; --k) {
                            // Both indices are drawn freely and may be equal, in which case the
                            // swap is left out but the change below may still happen.
                            size_t a = wrng() % n, b = wrng() % n;
                            if (a != b)
                                wt->swap_rows(a, b);
                            if (wrng() % 3 == 0)
                                wt->set_int(0, wrng() % n, int64_t(wrng() % 20));
                        }
                        if (n > 5 && wrng() % 2)
                            wt->move_last_over(wrng() % n);
                        break;
                }
            }
            w->commit_transaction();
            if (wrng() % 3 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // The version is stored before done is set. The test's thread looks at done first, so once
        // it sees true it also sees the final version and cannot compare against the initial 0.
        final_version = w->current_transaction_version().version;
        done = true;
    });
    // Reaching the last version is not enough, since a callback may still be due. The wait also
    // requires that the rows each callback last saw equal what the results read now.
    bool caught_up = run_until([&] {
        if (!done || tessel->current_transaction_version().version < final_version)
            return false;
        for (size_t s = 0; s < shapes.size(); ++s) {
            if (before[s] != elements(shapes[s], 1, 0))
                return false;
        }
        return true;
    });
    // A thread object destroyed before its join ends the process. For that reason a failed wait is
    // kept in a variable and reported after the join, not with a fatal check that would return
    // early.
    writer.join();
    EXPECT_TRUE(caught_up) << "seed " << seed;
    // This counts all shapes together, two deliveries each on average, so a single shape may have
    // had fewer.
    EXPECT_GE(deliveries, shapes.size() * 2);
}

// --- Damaged values ---

// Notes whose titles, and tags whose labels, are long enough that each has a
// node of its own; the title of note 7 and the label of tag 1 claim more
// bytes than the file holds, so that a read of either meets damage.
class DamagedValues : public ::testing::Test {
protected:
    static constexpr size_t notes = 20;
    static constexpr size_t tags = 3;
    static constexpr size_t damaged_note = 7;
    static constexpr size_t damaged_tag = 1;

    // Members are destroyed in reverse order: the context and the handle let go first, then the
    // directory, and this reset comes last. Moving tessel above dir would leave the handle open
    // while the directory object is destroyed.
    test::CoordinatorCacheReset reset;
    test::TempDir dir;
    Tessel::Config config;
    std::shared_ptr<Tessel> tessel;
    CppContext ctx;

    // All titles share the same beginning, so a query on that prefix has to read each one, the
    // damaged one included. The number and the repeated letter make every text unique, which the
    // search for its bytes depends on.
    static std::string title(size_t i)
    {
        return "title of note " + std::to_string(i) + std::string(80, char('a' + i));
    }
    static std::string label(size_t i)
    {
        return "label of tag " + std::to_string(i) + std::string(80, char('A' + i));
    }

    void SetUp() override
    {
        using P = PropertyType;
        config.path = dir.path("notes.tessel");
        config.schema_version = 1;
        config.schema = Schema{
            ObjectSchema("note", {{"title", P::String}, {"n", P::Int}, {"tag", P::Object | P::Nullable, "tag"}}),
            ObjectSchema("tag", {{"label", P::String}}),
        };
        {
            // The block ends the writer's life before the caches are cleared and the file's bytes
            // are changed, so the handle opened afterwards reads the patched file and not data
            // held from before.
            auto writer = Tessel::get_shared_tessel(config);
            writer->begin_transaction();
            TableRef t = table(*writer, "tag");
            for (size_t i = 0; i < tags; ++i)
                t->set_string(0, t->add_empty_row(), label(i));
            TableRef n = table(*writer, "note");
            for (size_t i = 0; i < notes; ++i) {
                size_t r = n->add_empty_row();
                n->set_string(0, r, title(i));
                n->set_int(1, r, int64_t(i));
                n->set_link(2, r, i % tags);
            }
            writer->commit_transaction();
        }
        _impl::TesselCoordinator::clear_all_caches();
        std::string bytes = test::read_file_bytes(config.path);
        damage_node_of(bytes, title(damaged_note));
        damage_node_of(bytes, label(damaged_tag));
        test::write_file_bytes(config.path, bytes);
        tessel = Tessel::get_shared_tessel(config);
        ctx = CppContext(tessel);
    }

    // The node of the text, not a copy of it in the history's log: the one
    // whose header counts the text and its terminating zero.
    static void damage_node_of(std::string& bytes, const std::string& text)
    {
        size_t node = std::string::npos;
        for (size_t pos = bytes.find(text); pos != std::string::npos; pos = bytes.find(text, pos + 1)) {
            // The header takes the eight bytes in front of the text, so a match nearer to the
            // start of the file cannot have one and is skipped before anything is read. If several
            // nodes fit, the last one is used.
            if (pos >= 8 && Array::get_size_from_header(&bytes[pos - 8]) == text.size() + 1)
                node = pos - 8;
        }
        ASSERT_NE(node, std::string::npos);
        // These are the last three of the eight header bytes. The text behind them is untouched;
        // only what the header says about it changes.
        bytes[node + 5] = bytes[node + 6] = bytes[node + 7] = char(0xff);
    }

    static TableRef table(Tessel& t, const char* type)
    {
        return ObjectStore::table_for_object_type(t.read_group(), type);
    }
    TableRef table(const char* type)
    {
        return table(*tessel, type);
    }
    Query titled()
    {
        return Query(*table("note")).begins_with(0, "title of note");
    }
    Object note(size_t i)
    {
        return Object(tessel, *tessel->schema().find("note"), Row(table("note").get(), i));
    }
    // Passes only if the call throws InvalidDatabase carrying the path of this file. Any other
    // exception is not caught here and ends the test as a failure.
    void expect_refused(const std::function<void()>& call, const char* what)
    {
        try {
            call();
            ADD_FAILURE() << what << " was not refused";
        }
        catch (const InvalidDatabase& e) {
            EXPECT_EQ(e.get_path(), config.path) << what;
        }
    }
    // What an app that caught the refusal reads next: the undamaged values.
    void expect_reads_on()
    {
        // Column 1 numbers the notes 0 to 19, so ten are above 9 and the sum is 20 * 19 / 2 = 190.
        // None of these reads touches a damaged text.
        EXPECT_EQ(Results(tessel, Query(*table("note")).greater(1, 9)).size(), 10u);
        EXPECT_EQ(util::any_cast<std::string>(note(3).get_property_value<util::Any>(ctx, "title")), title(3));
        EXPECT_EQ(Results(tessel, *table("note")).sum(1)->get_int(), int64_t(notes * (notes - 1) / 2));
    }
};

// Each call whose evaluation read a damaged value refuses, instead of
// counting, reading or sorting a stand-in; the app reads on after each.
TEST_F(DamagedValues, EveryCallThatMetTheDamageRefusesAndTheAppReadsOn)
{
    struct Case {
        const char* what;
        std::function<void()> call;
    };
    // Every call makes its own results or object, so a refusal cannot come from state left by the
    // case before it.
    const Case cases[] = {
        {"a count of a query over the value", [&] { Results(tessel, titled()).size(); }},
        {"the rows of that query", [&] { Results(tessel, titled()).get<Row>(0); }},
        {"a sort by the value", [&] { Results(tessel, *table("note")).sort({{"title", true}}).get<Row>(0); }},
        {"a sort through a link to the value", [&] { Results(tessel, *table("note")).sort({{"tag.label", true}}).get<Row>(0); }},
        {"a read of the value", [&] { note(damaged_note).get_property_value<util::Any>(ctx, "title"); }},
        {"a read through the link", [&] {
             // Note i links tag i % 3, so note 1 leads to tag 1, the damaged one. Fetching the
             // link itself succeeds; reading the label behind it is what must be refused.
             util::Any tag = note(damaged_tag).get_property_value<util::Any>(ctx, "tag");
             util::any_cast<Object>(tag).get_property_value<util::Any>(ctx, "label");
         }},
        {"a maximum over the query's rows", [&] { Results(tessel, titled()).max(1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_refused(c.call, c.what);
        expect_reads_on();
    }
}

// A refresh reports what the handle's reads met and did not report: the
// handle stays where it was, and the next refresh moves on.
TEST_F(DamagedValues, ARefreshReportsTheDamageMetAndTheNextMovesOn)
{
    // This low-level read meets the damage without throwing, and its result is dropped. The handle
    // remembers it, and the refresh below is the first call to report it.
    table("note")->get_string(0, damaged_note);
    test::write_elsewhere(config, [](Group& g) {
        TableRef n = g.get_table("class_note");
        n->set_int(1, n->add_empty_row(), 100);
    });
    expect_refused([&] { tessel->refresh(); }, "refresh");
    // The refused refresh did not advance the handle, so the note added elsewhere is not visible
    // yet. After the second refresh the count goes from 20 to 21.
    EXPECT_EQ(table("note")->size(), notes);
    EXPECT_TRUE(tessel->refresh());
    EXPECT_EQ(table("note")->size(), notes + 1);
}

// A notifier whose run met the damage hands its callbacks the refusal, never
// rows chosen by a stand-in; a notifier that met none delivers as before.
TEST_F(DamagedValues, ANotifierThatMetTheDamageDeliversTheRefusal)
{
    Results r(tessel, titled());
    test::ChangeRecorder rec;
    auto token = r.add_notification_callback(rec.callback());
    Results undamaged(tessel, Query(*table("note")).greater(1, 9));
    test::ChangeRecorder undamaged_rec;
    auto undamaged_token = undamaged.add_notification_callback(undamaged_rec.callback());
    // The wait accepts either outcome for the damaged query. If rows were delivered by mistake, it
    // ends at once and the checks below name the problem instead of a timeout.
    ASSERT_TRUE(test::run_until([&] { return (rec.error || !rec.changes.empty()) && !undamaged_rec.changes.empty(); }));
    EXPECT_FALSE(undamaged_rec.error);
    EXPECT_EQ(undamaged.size(), 10u);
    EXPECT_TRUE(rec.changes.empty());
    ASSERT_TRUE(rec.error);
    try {
        // An exception pointer does not reveal its type, so it is thrown again here and sorted out
        // by the handlers.
        std::rethrow_exception(rec.error);
    }
    catch (const InvalidDatabase& e) {
        EXPECT_EQ(e.get_path(), config.path);
    }
    catch (...) {
        ADD_FAILURE() << "another error was delivered";
    }
}

} // namespace
