// The query object of query.*: the trees that groups, alternatives and
// negation build, its validity texts and query text, searches with and without
// conditions, restrictions to a link list, refusals of detached and missing
// tables, the integer builders with their bounds, copies and hand-over.
#include <tessel/query.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <tessel/descriptor.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/link_view.hpp>
#include <tessel/sort_descriptor.hpp>
#include <tessel/table.hpp>
#include <tessel/table_view.hpp>

namespace tessel {
namespace {

// Checks the query object case by case on a ten-row table that the fixture builds anew for each
// test, so a test may change it freely. Conditions are built with chained calls and then read back
// as text, through get_description and validate, or as rows, through find, count and find_all.
// rows_of runs a query and lists its rows, while view_rows lists those of a view that already
// exists. The expected rows and counts follow from the fixture's formulas, so changing its data
// means working them out again.
constexpr int64_t int_min = std::numeric_limits<int64_t>::min();
constexpr int64_t int_max = std::numeric_limits<int64_t>::max();

// Columns a, b and c (integers), n (nullable integer), s (string); rows
// 0..9 with a = row, b = row % 2, c = row % 3, n = row or null for every
// third row.
class QueryTest : public ::testing::Test {
protected:
    // Columns are addressed by index throughout the tests: a is 0, b is 1, c is 2, n is 3 and s is
    // 4. A column added later by a test starts at 5.
    QueryTest()
    {
        t = g.add_table("t");
        t->add_column(type_Int, "a");
        t->add_column(type_Int, "b");
        t->add_column(type_Int, "c");
        t->add_column(type_Int, "n", true);
        t->add_column(type_String, "s");
        t->add_empty_row(10);
        for (size_t r = 0; r < 10; ++r) {
            t->set_int(0, r, int64_t(r));
            t->set_int(1, r, int64_t(r % 2));
            t->set_int(2, r, int64_t(r % 3));
            // Skips rows 0, 3, 6 and 9, which keep the null of a new row, so n has six values and
            // four nulls.
            if (r % 3)
                t->set_int(3, r, int64_t(r));
        }
    }

    // Runs the query and turns view positions into table rows. The order and repeats of the view
    // are kept, which the tests with link lists and sorted views rely on.
    std::vector<size_t> rows_of(Query& q, size_t start = 0, size_t end = npos, size_t limit = npos)
    {
        TableView view = q.find_all(start, end, limit);
        std::vector<size_t> rows;
        for (size_t i = 0; i < view.size(); ++i)
            rows.push_back(view.get_source_ndx(i));
        return rows;
    }

    // Expects f to throw a LogicError of the given kind. Returning normally is a failure, and an
    // exception of another type passes through to the test framework.
    static void expect_kind(const std::function<void()>& f, LogicError::ErrorKind kind)
    {
        try {
            f();
            ADD_FAILURE() << "no exception";
        }
        catch (const LogicError& e) {
            EXPECT_EQ(e.kind(), kind);
        }
    }

    Group g;
    TableRef t;
};

// Pins down the text and the validity message of each tree. The two are independent: a query with
// an error still gives a description of the conditions that reached its tree.
TEST_F(QueryTest, GroupsAlternativesAndNegationsBuildTheirTrees)
{
    struct Case {
        std::function<void(Query&)> build;
        std::string description;
        std::string error;
    };
    // Or binds looser than the implied AND: a == 1, Or, b == 2, c == 3 reads as a == 1 or (b == 2
    // and c == 3), and the text shows it without inner brackets. A group that is still open
    // contributes nothing to the text, hence TRUEPREDICATE for the unclosed one.
    const Case cases[] = {
        {[](Query& q) { q.Not().equal(0, 1).equal(1, 2); }, "!(a == 1) and b == 2", ""},
        {[](Query& q) { q.Not().group().equal(0, 1).Or().equal(1, 2).end_group(); }, "!((a == 1 or b == 2))", ""},
        {[](Query& q) { q.equal(0, 1).Or().equal(1, 2).equal(2, 3); }, "(a == 1 or b == 2 and c == 3)", ""},
        {[](Query& q) { q.equal(0, 1).equal(1, 2).Or().equal(2, 3); }, "(a == 1 and b == 2 or c == 3)", ""},
        {[](Query& q) { q.equal(0, 1).Or().equal(1, 2).Or().equal(2, 3); }, "(a == 1 or b == 2 or c == 3)", ""},
        // A second Or in a row changes nothing.
        {[](Query& q) { q.equal(0, 1).Or().Or().equal(1, 2); }, "(a == 1 or b == 2)", ""},
        {[](Query& q) { q.Not().Not().equal(0, 1); }, "!(!(a == 1))", ""},
        {[](Query& q) { q.Not().group().Not().equal(0, 1).end_group().equal(1, 2); }, "!(!(a == 1)) and b == 2",
         ""},
        {[](Query& q) { q.group().equal(0, 1).Or().end_group().equal(1, 2); }, "a == 1 and b == 2",
         "Missing right-hand side of OR"},
        {[](Query& q) { q.Or().equal(0, 1); }, "a == 1", "Missing right-hand side of OR"},
        {[](Query& q) { q.Or().equal(0, 1).Or().equal(1, 2); }, "(a == 1 or b == 2)", ""},
        // A negation closed before any condition reached it leaves nothing.
        {[](Query& q) { q.Not().end_group().equal(0, 1); }, "a == 1", ""},
        {[](Query& q) { q.Not().group().end_group(); }, "!()", "Missing argument to Not"},
        {[](Query& q) { q.end_group().equal(0, 1); }, "a == 1", "Unbalanced group"},
        {[](Query& q) { q.group().equal(0, 1); }, "TRUEPREDICATE", "Syntax error"},
        {[](Query&) {}, "TRUEPREDICATE", "Syntax error"},
    };
    for (const Case& c : cases) {
        // A new query for each case, since conditions and a recorded error would otherwise carry
        // over to the next.
        Query q(*t);
        c.build(q);
        SCOPED_TRACE(c.description);
        EXPECT_EQ(q.get_description(), c.description);
        EXPECT_EQ(q.validate(), c.error);
    }
}

// Checks by row counts that the trees mean what their text says. count and find_all are both run,
// so that the two searches have to agree.
TEST_F(QueryTest, TreesMatchWhatTheyDescribe)
{
    const std::pair<std::function<void(Query&)>, size_t> cases[] = {
        // (not a == 1) and b == 1: the odd rows but 1.
        {[](Query& q) { q.Not().equal(0, 1).equal(1, 1); }, 4},
        // a == 1 or (b == 0 and c == 0): 1, 0, 6.
        {[](Query& q) { q.equal(0, 1).Or().equal(1, 0).equal(2, 0); }, 3},
        // not (a == 2 or b == 1): the even rows but 2.
        {[](Query& q) { q.Not().group().equal(0, 2).Or().equal(1, 1).end_group(); }, 4},
        {[](Query& q) { q.Not().Not().greater(0, 6); }, 3},
        // not (b == 0 and c == 0): all but 0 and 6.
        {[](Query& q) { q.Not().group().equal(1, 0).equal(2, 0).end_group(); }, 8},
    };
    for (const auto& [build, count] : cases) {
        Query q(*t);
        build(q);
        SCOPED_TRACE(q.get_description());
        EXPECT_EQ(q.count(), count);
        EXPECT_EQ(rows_of(q).size(), count);
    }
}

TEST_F(QueryTest, SearchesWithoutConditionsTakeEveryRowOfTheRange)
{
    // Removes from the end, so each index is that of the last row and the rows 0 to 4 keep their
    // values.
    t->remove(9);
    t->remove(8);
    t->remove(7);
    t->remove(6);
    t->remove(5);
    Query q(*t);
    EXPECT_EQ(q.find(0), 0u);
    EXPECT_EQ(q.find(4), 4u);
    // Row 5 is one past the end: a start equal to the table size finds nothing and is not an
    // error.
    EXPECT_EQ(q.find(5), npos);
    EXPECT_EQ(q.count(), 5u);
    EXPECT_EQ(rows_of(q), (std::vector<size_t>{0, 1, 2, 3, 4}));
    // The range holds rows 1, 2 and 3, and the limit of 2 cuts off the last.
    EXPECT_EQ(rows_of(q, 1, 4, 2), (std::vector<size_t>{1, 2}));
    EXPECT_EQ(rows_of(q, 0, npos, 0), std::vector<size_t>());
    EXPECT_EQ(q.count(1, 4), 3u);
    EXPECT_EQ(q.count(0, npos, 3), 3u);
    // An empty or reversed range counts nothing.
    EXPECT_EQ(q.count(3, 3), 0u);
    EXPECT_EQ(q.count(4, 2), 0u);
    EXPECT_EQ(q.count(5), 0u);
}

TEST_F(QueryTest, CountsStopAtTheirLimit)
{
    Query q(*t);
    // Matches rows 3 to 9, seven in number, from which the counts below follow.
    q.greater(0, int64_t(2));
    EXPECT_EQ(q.count(), 7u);
    EXPECT_EQ(q.count(0, npos, 4), 4u);
    EXPECT_EQ(q.count(0, npos, 100), 7u);
    // The end is exclusive: of rows 0 to 4, just 3 and 4 match.
    EXPECT_EQ(q.count(0, 5), 2u);
    // Rows 4 to 8 match within the range, and the limit keeps the first three.
    EXPECT_EQ(rows_of(q, 4, 9, 3), (std::vector<size_t>{4, 5, 6}));
    EXPECT_EQ(q.find(8), 8u);
}

TEST_F(QueryTest, ALinkListRestrictsTheQueryToItsRowsInItsOrder)
{
    TableRef origin = g.add_table("origin");
    origin->add_column_link(type_LinkList, "list", *t);
    origin->add_empty_row();
    LinkViewRef list = origin->get_linklist_mutable(0, 0);
    // Row 7 is in the list twice and comes before row 3, so both order and repeats show in the
    // results.
    for (size_t r : {7, 3, 7})
        list->add(r);
    Query all(*t, list);
    EXPECT_EQ(rows_of(all), (std::vector<size_t>{7, 3, 7}));
    // The first entry of the list whose row is at least 4. start is compared with the table row,
    // not with the position in the list.
    EXPECT_EQ(all.find(4), 7u);
    EXPECT_EQ(all.find(8), npos);
    EXPECT_EQ(all.count(), 3u);
    // Rows of the list within [start, end), duplicates counted.
    EXPECT_EQ(all.count(4, 8), 2u);
    EXPECT_EQ(all.count(4, 8, 1), 1u);
    EXPECT_EQ(all.count(8), 0u);
    // Row 3 is the one entry below 5; both entries for row 7 fall outside.
    EXPECT_EQ(all.count(0, 5), 1u);
    EXPECT_EQ(rows_of(all, 0, npos, 2), (std::vector<size_t>{7, 3}));
    // Without conditions the restriction does not show in the text. With a condition, as in the
    // next query, asking for the text throws.
    EXPECT_EQ(all.get_description(), "TRUEPREDICATE");

    Query odd(*t, list);
    odd.equal(1, 1);
    EXPECT_EQ(rows_of(odd, 5), (std::vector<size_t>{7, 7}));
    // Rows 3 and 7 are both odd, but the end of 7 shuts row 7 out.
    EXPECT_EQ(odd.count(0, 7), 1u);
    try {
        odd.get_description();
        ADD_FAILURE();
    }
    catch (const SerialisationError& e) {
        EXPECT_STREQ(e.what(), "Serialisation of a query constrianed by a view is not currently supported");
    }
    // A list whose row went restricts to nothing.
    origin->remove(0);
    // The query was built while the list's row existed. Afterwards it gives no rows and does not
    // throw.
    EXPECT_EQ(all.count(), 0u);
    EXPECT_EQ(all.find(), npos);
}

// Searches, builders, construction and set_table all refuse a detached table with the same error
// kind. A limit of 0 is answered before the table is looked at.
TEST_F(QueryTest, DetachedOrMissingTablesAreRefused)
{
    TableRef gone = g.add_table("gone");
    gone->add_column(type_Int, "x");
    gone->add_empty_row(3);
    // The query has to be built while the table is still attached, as the constructor refuses a
    // detached one.
    Query q(*gone);
    q.equal(0, 0);
    g.remove_table("gone");
    ASSERT_FALSE(gone->is_attached());
    expect_kind([&] { q.find(); }, LogicError::detached_accessor);
    expect_kind([&] { rows_of(q); }, LogicError::detached_accessor);
    expect_kind([&] { q.count(); }, LogicError::detached_accessor);
    expect_kind([&] { q.equal(0, 1); }, LogicError::detached_accessor);
    expect_kind([&] { q.Or(); }, LogicError::detached_accessor);
    // With a limit of 0 the answer is 0 whatever the table holds, so even the detached table
    // raises no error.
    EXPECT_EQ(q.count(0, npos, 0), 0u);
    // Nothing is asked for: nothing is refused.
    TableView empty;
    q.find_all(empty, 0, npos, 0);
    EXPECT_EQ(empty.size(), 0u);
    expect_kind([&] { q.find_all(empty, 0, npos, 1); }, LogicError::detached_accessor);
    expect_kind([&] { Query other(*gone); }, LogicError::detached_accessor);
    Query later;
    expect_kind([&] { later.set_table(gone); }, LogicError::detached_accessor);

    // A query that never had a table has nothing to search either.
    Query none;
    expect_kind([&] { none.find(); }, LogicError::detached_accessor);
    expect_kind([&] { none.count(); }, LogicError::detached_accessor);
    expect_kind([&] { rows_of(none); }, LogicError::detached_accessor);
    expect_kind([&] { none.equal(0, 1); }, LogicError::detached_accessor);
    EXPECT_EQ(none.validate(), "Syntax error");
    none.set_table(t);
    // The refused calls above leave the query usable: once it has a table, conditions can be added
    // and searched.
    none.equal(0, 4);
    EXPECT_EQ(none.find(), 4u);
}

TEST_F(QueryTest, BuildersCheckTheColumnType)
{
    Query q(*t);
    q.equal(0, int64_t(3));
    // Kept to show that the refused builders below add nothing to the tree.
    std::string before = q.get_description();
    expect_kind([&] { q.equal(4, int64_t(1)); }, LogicError::data_type_mismatch);
    // The bounds at the limits of int64_t are checked for the column type too, although they would
    // match any integer.
    expect_kind([&] { q.greater_equal(4, int_min); }, LogicError::data_type_mismatch);
    expect_kind([&] { q.less_equal(4, int_max); }, LogicError::data_type_mismatch);
    // Only a nullable integer column holds nulls.
    expect_kind([&] { q.equal(0, null()); }, LogicError::data_type_mismatch);
    EXPECT_EQ(q.get_description(), before);
    EXPECT_EQ(q.count(), 1u);

    t->add_column(type_Bool, "flag");
    t->set_bool(5, 4, true);
    Query flags(*t);
    // A boolean column takes an integer needle; 7 equals neither 0 nor 1, so no row matches.
    flags.equal(5, 7);
    EXPECT_EQ(flags.count(), 0u);
    Query ones(*t);
    // The other way round, true is compared with an integer column as 1 and finds the five odd
    // rows.
    ones.equal(1, true);
    EXPECT_EQ(ones.count(), 5u);
    Query flag(*t);
    flag.equal(5, true);
    EXPECT_EQ(flag.find(), 4u);

    Query bounds(*t);
    bounds.greater_equal(0, 5).less_equal(0, 7);
    // Inclusive bounds are turned into strict ones by moving the value one step: >= 5 becomes > 4,
    // and <= 7 becomes < 8. Rows 5, 6 and 7 match.
    EXPECT_EQ(bounds.get_description(), "a > 4 and a < 8");
    EXPECT_EQ(bounds.count(), 3u);
}

// One step below int_min or above int_max does not fit in int64_t, so these two bounds cannot be
// turned into strict ones and keep their own form in the text.
TEST_F(QueryTest, TheLimitsOfTheInclusiveBoundsMatchEveryValue)
{
    // Nullable: every non-null value, whichever it is.
    t->set_int(3, 1, int_min);
    t->set_int(3, 2, int_max);
    Query lower(*t);
    lower.greater_equal(3, int_min);
    EXPECT_EQ(lower.get_description(), "n >= -9223372036854775808");
    EXPECT_EQ(lower.count(), 6u);
    Query upper(*t);
    upper.less_equal(3, int_max);
    EXPECT_EQ(upper.get_description(), "n <= 9223372036854775807");
    EXPECT_EQ(upper.count(), 6u);
    // Not nullable: every row.
    Query plain(*t);
    plain.greater_equal(0, int_min).less_equal(1, int_max);
    EXPECT_EQ(plain.count(), 10u);
    // The negation opened before applies to the bound, not to what follows.
    Query nulls(*t);
    // Negating the bound leaves the null rows 0, 3, 6 and 9, and b == 1 keeps 3 and 9.
    nulls.Not().greater_equal(3, int_min).equal(1, 1);
    EXPECT_EQ(nulls.get_description(), "!(n >= -9223372036854775808) and b == 1");
    EXPECT_EQ(nulls.count(), 2u);
    EXPECT_EQ(nulls.find(), 3u);
}

// The three equalities are joined before column a has an index. Adding one afterwards must not
// change what the same query object finds.
TEST_F(QueryTest, MergedNeedlesStayASetWhenTheColumnGainsAnIndex)
{
    Query q(*t);
    q.equal(0, 2).Or().equal(0, 7).Or().equal(0, 8);
    EXPECT_EQ(q.count(), 3u);
    t->add_search_index(0);
    EXPECT_EQ(q.count(), 3u);
    EXPECT_EQ(rows_of(q), (std::vector<size_t>{2, 7, 8}));
    // An indexed equality leads from its index result.
    Query indexed(*t);
    indexed.equal(1, 1).equal(0, 7);
    EXPECT_EQ(indexed.count(), 1u);
    // The root holds b == 1, so m_next is the condition on the indexed column a. It is compared
    // with exactly 0.0, not with a small value.
    EXPECT_EQ(indexed.root_node()->m_next->m_dT, 0.0);
}

TEST_F(QueryTest, CopiesAreIndependentAndMovesLeaveNothingBehind)
{
    Query q(*t);
    q.greater(0, int64_t(4));
    Query copy(q);
    // Narrows the copy alone: rows 5 to 9 match the original, and of these 6 and 8 are even.
    copy.equal(1, 0);
    EXPECT_EQ(q.count(), 5u);
    EXPECT_EQ(copy.count(), 2u);
    EXPECT_EQ(q.get_description(), "a > 4");
    EXPECT_EQ(copy.get_description(), "a > 4 and b == 0");

    Query moved(std::move(copy));
    EXPECT_EQ(moved.count(), 2u);
    Query assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.count(), 2u);
    // Copy assignment replaces the conditions the target had, so the count goes from 2 back to 5.
    assigned = q;
    EXPECT_EQ(assigned.count(), 5u);

    // and_query with nothing changes nothing; with conditions ANDs them.
    Query empty(*t);
    q.and_query(Query(empty));
    EXPECT_EQ(q.get_description(), "a > 4");
    Query odd(*t);
    odd.equal(1, 1);
    // The conditions are appended behind the existing ones, which leaves rows 5, 7 and 9.
    q.and_query(std::move(odd));
    EXPECT_EQ(q.get_description(), "a > 4 and b == 1");
    EXPECT_EQ(q.count(), 3u);
}

// Exports a query into a patch and binds it again through a group. Until apply_patch has run, the
// exported query has no table.
TEST_F(QueryTest, HandoverRebindsTheConditionsInTheImportingTransaction)
{
    TableRef origin = g.add_table("origin");
    origin->add_column_link(type_LinkList, "list", *t);
    origin->add_column_link(type_Link, "link", *t);
    origin->add_column(type_Int, "v");
    origin->add_empty_row(4);
    // Rows 1, 2 and 3 each satisfy a different alternative: the list, the link and the value. Row
    // 0 satisfies none.
    origin->get_linklist_mutable(0, 1)->add(5);
    origin->set_link(1, 2, 5);
    origin->set_int(2, 3, 1);

    Query q(*origin);
    q.equal(2, 1).Or().links_to(0, Row(t.get(), 5)).Or().links_to(1, Row(t.get(), 5));
    // Closes a group that was not opened. This records an error in q, to show later that the
    // export does not carry it along.
    q.end_group();
    QueryHandoverPatch patch;
    Query exported(q, patch, PayloadMode::copy);
    // Two entries for three conditions: the two links_to conditions need data to be bound again,
    // the integer comparison does not.
    EXPECT_EQ(patch.m_node_data.size(), 2u);
    EXPECT_EQ(exported.get_table(), TableRef());

    // The source transaction goes on: a matching row is added.
    origin->add_empty_row();
    // Row 4 did not exist at the export. The exported query finds it all the same, since it
    // searches the table as it is when the search runs.
    origin->set_int(2, 4, 1);
    exported.apply_patch(patch, g);
    // apply_patch uses up the node data, so a patch serves for one import.
    EXPECT_TRUE(patch.m_node_data.empty());
    EXPECT_EQ(exported.get_table(), origin);
    EXPECT_EQ(rows_of(exported), (std::vector<size_t>{1, 2, 3, 4}));
    EXPECT_EQ(rows_of(q), (std::vector<size_t>{1, 2, 3, 4}));
    // The recorded error stays behind.
    EXPECT_EQ(q.validate(), "Unbalanced group");
    EXPECT_EQ(exported.validate(), "");

    // Without a table nothing is bound.
    Query unbound;
    QueryHandoverPatch empty_patch;
    Query exported_unbound(unbound, empty_patch, PayloadMode::copy);
    exported_unbound.apply_patch(empty_patch, g);
    EXPECT_EQ(exported_unbound.get_table(), TableRef());

    // A link list is re-created from its patch.
    Query restricted(*t, origin->get_linklist_mutable(0, 1));
    restricted.greater(0, int64_t(3));
    QueryHandoverPatch list_patch;
    Query exported_restricted(restricted, list_patch, PayloadMode::copy);
    EXPECT_NE(list_patch.m_link_list_patch, nullptr);
    exported_restricted.apply_patch(list_patch, g);
    EXPECT_EQ(rows_of(exported_restricted), (std::vector<size_t>{5}));
}

// Handing over can fail at either end: at the import when the group is not attached, and at the
// export when the table belongs to no group.
TEST_F(QueryTest, HandoverNeedsATableTheGroupCanName)
{
    Query q(*t);
    q.equal(0, 1);
    QueryHandoverPatch patch;
    Query exported(q, patch, PayloadMode::leave);
    Group detached((Group::unattached_tag()));
    expect_kind([&] { exported.apply_patch(patch, detached); }, LogicError::detached_accessor);

    // Table::create makes a table outside any group, so the export has no group-level table to
    // refer to and throws in the constructor.
    TableRef free_standing = Table::create();
    free_standing->add_column(type_Int, "x");
    Query loose(*free_standing);
    QueryHandoverPatch loose_patch;
    try {
        Query failed(loose, loose_patch, PayloadMode::copy);
        ADD_FAILURE();
    }
    catch (const util::ExceptionWithBacktrace<std::runtime_error>& e) {
        EXPECT_STREQ(e.message(), "Table handover failed: not a group level table");
    }
}

// Reads the view as it stands, without running a query or syncing, so a test can look at it before
// and after a sync.
std::vector<size_t> view_rows(const TableViewBase& view)
{
    std::vector<size_t> rows;
    for (size_t i = 0; i < view.size(); ++i)
        rows.push_back(view.get_source_ndx(i));
    return rows;
}

TEST_F(QueryTest, ConditionsAddedBeforeASubtableHadColumnsAreBoundAtTheSearch)
{
    DescriptorRef subdesc;
    size_t col = t->add_column(type_Table, "sub", false, &subdesc);
    subdesc->add_column(type_Int, "x");
    TableRef sub = t->get_subtable(col, 2);
    // The test depends on this state: the subtable has a column in its descriptor but no storage
    // of its own yet.
    ASSERT_TRUE(sub->is_degenerate());
    Query q(*sub);
    q.equal(0, 5);
    EXPECT_EQ(q.find(), npos);
    EXPECT_EQ(q.count(), 0u);
    sub->add_empty_row(3);
    sub->set_int(0, 1, 5);
    // The same query, with no condition added again, now finds the row that got its value after
    // the search above.
    EXPECT_EQ(q.find(), 1u);
    EXPECT_EQ(q.sync_view_if_needed(), sub->get_content_version());
    EXPECT_EQ(Query().sync_view_if_needed(), std::nullopt);
}

TEST_F(QueryTest, QueryViewsRunTheirQueryAgainWhenTheTableMovesOn)
{
    Query q(*t);
    q.greater(0, int64_t(6));
    // The end of 9 keeps row 9 out although it matches. The view remembers the range, so row 9
    // stays out after the sync below as well.
    TableView view = q.find_all(1, 9, 5);
    EXPECT_EQ(view_rows(view), (std::vector<size_t>{7, 8}));
    EXPECT_TRUE(view.is_in_sync());
    EXPECT_TRUE(view.is_in_table_order());
    // The view keeps a copy: the query changing later does not reach it.
    q.equal(1, 0);
    // Makes row 2 match a > 6. Its b is 0, so it also passes the condition just added to q,
    // whereas row 7 no longer does.
    t->set_int(0, 2, 100);
    EXPECT_FALSE(view.is_in_sync());
    view.sync_if_needed();
    EXPECT_TRUE(view.is_in_sync());
    EXPECT_EQ(view_rows(view), (std::vector<size_t>{2, 7, 8}));
    EXPECT_EQ(view_rows(q.find_all()), (std::vector<size_t>{2, 8}));

    // A view over a view: the outer one re-runs over the inner one's fresh
    // rows, in the inner one's order.
    Query odd(*t);
    odd.equal(1, 1);
    TableView inner = odd.find_all();
    ViewDescriptorChain descending;
    descending.append_sort(SortDescriptor(*t, {{0}}, {false}));
    inner.apply_descriptors(descending);
    EXPECT_EQ(view_rows(inner), (std::vector<size_t>{9, 7, 5, 3, 1}));
    Query restricted(*t, &inner);
    // c is 2 in row 5, which drops out; 9, 7, 3 and 1 remain in the descending order of the inner
    // view.
    restricted.less(2, int64_t(2));
    TableView outer = restricted.find_all();
    EXPECT_EQ(view_rows(outer), (std::vector<size_t>{9, 7, 3, 1}));
    EXPECT_FALSE(outer.is_in_table_order());
    // Row 4 now has b == 1, and its c is 1, so it belongs in both views. By its value of a it
    // comes between 5 and 3.
    t->set_int(1, 4, 1);
    EXPECT_FALSE(inner.is_in_sync());
    EXPECT_FALSE(outer.is_in_sync());
    // Syncing the outer view brings the inner one up to date first; otherwise row 4 would be
    // absent from the rows it searches.
    outer.sync_if_needed();
    EXPECT_TRUE(inner.is_in_sync());
    EXPECT_TRUE(outer.is_in_sync());
    EXPECT_EQ(view_rows(outer), (std::vector<size_t>{9, 7, 4, 3, 1}));
    // Copies of the restricted query share the restriction.
    Query copy(restricted);
    EXPECT_EQ(copy.count(), 5u);
}

// Follows one view through three changes to the table that owns the list: another column, the list
// itself, and the removal of the row that holds it.
TEST_F(QueryTest, AViewOverALinkListFollowsTheListsTable)
{
    TableRef origin = g.add_table("origin");
    origin->add_column_link(type_LinkList, "list", *t);
    origin->add_column(type_Int, "v");
    origin->add_empty_row();
    LinkViewRef list = origin->get_linklist_mutable(0, 0);
    list->add(4);
    list->add(2);
    Query q(*t, list);
    q.greater(0, int64_t(1));
    TableView view = q.find_all();
    EXPECT_EQ(view_rows(view), (std::vector<size_t>{4, 2}));
    EXPECT_TRUE(view.is_in_sync());
    // The view depends on the list's table, even on a column of it that is
    // not the list.
    origin->set_int(1, 0, 5);
    EXPECT_FALSE(view.is_in_sync());
    view.sync_if_needed();
    EXPECT_TRUE(view.is_in_sync());
    list->add(9);
    EXPECT_FALSE(view.is_in_sync());
    view.sync_if_needed();
    EXPECT_EQ(view_rows(view), (std::vector<size_t>{4, 2, 9}));
    // The list's row goes: nothing to depend on.
    origin->remove(0);
    view.sync_if_needed();
    EXPECT_EQ(view_rows(view), std::vector<size_t>());
    // With the list gone the view is empty and still counts as in sync, so it does not ask to be
    // run again and again.
    EXPECT_TRUE(view.is_in_sync());
}

TEST_F(QueryTest, OrderingsSortLimitAndMakeTheMatchesDistinct)
{
    Query q(*t);
    q.greater(0, int64_t(2));
    ViewDescriptorChain limits;
    // Two limits in a row: the smaller one decides, whichever comes first.
    limits.append_limit(LimitDescriptor(10));
    limits.append_limit(LimitDescriptor(3));
    TableView limited = q.find_all(limits);
    EXPECT_EQ(view_rows(limited), (std::vector<size_t>{3, 4, 5}));
    EXPECT_EQ(q.count(limits), 3u);

    ViewDescriptorChain sorted;
    // Sorts by c ascending, then by a descending. Rows 9, 6 and 3 have c == 0 and come first, then
    // 7 and 4 with c == 1; the limit of 4 cuts after 7.
    sorted.append_sort(SortDescriptor(*t, {{2}, {0}}, {true, false}));
    sorted.append_limit(LimitDescriptor(4));
    EXPECT_EQ(view_rows(q.find_all(sorted)), (std::vector<size_t>{9, 6, 3, 7}));
    EXPECT_EQ(q.count(sorted), 4u);

    ViewDescriptorChain distinct;
    // Keeps the first row for each value of c among rows 3 to 9: 3 for 0, 4 for 1 and 5 for 2.
    distinct.append_distinct(ColumnsDescriptor(*t, {{2}}));
    EXPECT_EQ(view_rows(q.find_all(distinct)), (std::vector<size_t>{3, 4, 5}));
    EXPECT_EQ(q.count(distinct), 3u);
    // An empty chain changes nothing, so the seven matches remain.
    EXPECT_EQ(q.count(ViewDescriptorChain()), 7u);
    EXPECT_EQ(view_rows(q.find_all(ViewDescriptorChain())).size(), 7u);
    ViewDescriptorChain none;
    none.append_limit(LimitDescriptor(0));
    EXPECT_EQ(q.count(none), 0u);
}

TEST_F(QueryTest, TheFirstNullOfAnIntegerColumnIsFoundByAQuery)
{
    EXPECT_EQ(t->find_first_via_query(3), 0u);
    // Fills the first two nulls, in rows 0 and 3, so the next one is in row 6.
    t->set_int(3, 0, 1);
    t->set_int(3, 3, 1);
    EXPECT_EQ(t->find_first_via_query(3), 6u);
    // Column a is not nullable, so there is no null to find; the call gives npos and does not
    // throw.
    EXPECT_EQ(t->find_first_via_query(0), npos);
}

} // namespace
} // namespace tessel
