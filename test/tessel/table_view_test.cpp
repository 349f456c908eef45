// Table views over link lists, backlinks and distinct values: filling,
// versions, the in-place adjustments, clearing, copies and moves, and a
// randomized run against a model of every view's entries.
#include <tessel/table_view.hpp>

#include <support/random_seed.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <tessel/descriptor.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/link_view.hpp>
#include <tessel/table.hpp>

namespace tessel {
namespace {

// Builds small tables by hand, makes views over them, changes the tables and compares the listed
// rows with lists worked out in advance. Most cases read a view through entries_of(), where this
// constant stands for an entry whose row was removed, and a sync_if_needed() marks the point where
// such entries disappear. Two suites measure work instead, taking the difference of a step counter
// around the operations at two sizes. The last suite runs sums, extremes, averages and searches
// over a view, with null and detached entries among the rows.
constexpr int64_t detached = RowIndexes::detached_ref;

// Reads the entries one at a time as signed numbers. It relies on the npos of a detached entry
// becoming the value of detached in the cast.
std::vector<int64_t> entries_of(const TableViewBase& view)
{
    std::vector<int64_t> out;
    for (size_t i = 0; i < view.size(); ++i)
        out.push_back(int64_t(view.get_source_ndx(i)));
    return out;
}

// Runs the callable and returns the kind of the LogicError it throws. If nothing is thrown, it
// records a failure itself and returns a kind of -1, so the caller's comparison does not pass by
// accident. Exceptions of other types go through to the test.
template <class F>
LogicError::ErrorKind kind_of(F&& f)
{
    try {
        f();
    }
    catch (const LogicError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no LogicError";
    return LogicError::ErrorKind(-1);
}

// "t" {v: int, indexed}; "o" {l -> t, ll: list of t}; "u" {x}, unrelated.
struct Views : ::testing::Test {
    Group group;
    TableRef t = group.add_table("t");
    TableRef o = group.add_table("o");
    TableRef u = group.add_table("u");

    void SetUp() override
    {
        t->add_column(type_Int, "v");
        // get_distinct_view() refuses a column without a search index.
        t->add_search_index(0);
        o->add_column_link(type_Link, "l", *t);
        o->add_column_link(type_LinkList, "ll", *t);
        u->add_column(type_Int, "x");
        // The values of v come out as 0 1 2 0 1 2 0 1, which the distinct and sorting tests count
        // on.
        t->add_empty_row(8);
        for (size_t r = 0; r < 8; ++r)
            t->set_int(0, r, int64_t(r % 3));
        o->add_empty_row(3);
    }

    // A link-list view over o's list at the row, holding these targets.
    TableView list_view(size_t row, const std::vector<size_t>& targets)
    {
        // Targets are appended to what the list already holds, so a test that uses the same row
        // again has to empty the list first.
        LinkViewRef list = o->get_linklist_mutable(1, row);
        for (size_t target : targets)
            list->add(target);
        TableView view(t.get(), list);
        view.resync();
        return view;
    }
};

// get_rows and lists_rows read the list eight entries at a time: lists that
// span leaves and end inside a group of eight, with detached entries, read
// as entry by entry.
TEST_F(Views, WholeListReadsAsEntryByEntryAcrossLeaves)
{
    // Around the groups of eight: none, one short of a group, exactly one, 125 groups and 1 entry,
    // 312 groups and 7 entries.
    for (size_t size : {0, 7, 8, 1001, 2503}) {
        SCOPED_TRACE(size);
        LinkViewRef list = o->get_linklist_mutable(1, 2);
        list->clear();
        // As 5 and 8 share no factor, eight entries in a row name the eight rows once each: 0 5 2
        // 7 4 1 6 3. Row 7 therefore turns up in every group, at its fourth place, and so do the
        // detached entries once it is removed.
        for (size_t i = 0; i < size; ++i)
            list->add((i * 5) % 8);
        TableView view(t.get(), list);
        view.resync();
        if (size > 0)
            t->move_last_over(7); // entries of row 7 are detached
        // The stray element shows whether get_rows() replaces the contents or adds to them.
        std::vector<size_t> rows{42};
        view.get_rows(rows);
        ASSERT_EQ(rows.size(), view.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            size_t expected = view.get_source_ndx(i);
            ASSERT_EQ(rows[i], expected) << i;
        }
        if (size > 7) {
            EXPECT_EQ(std::count(rows.begin(), rows.end(), npos), std::ptrdiff_t(view.get_detached_count()));
        }
        // The same comparison finds the list again, and a difference at
        // either end or a length that differs.
        EXPECT_TRUE(view.lists_rows(rows));
        if (!rows.empty()) {
            // Changes one entry to 3, or to 4 where it was 3 already, so the copy is sure to
            // differ at that place. The two ends catch a comparison that skips the first group or
            // the remainder after the last.
            for (size_t at : {size_t(0), rows.size() - 1}) {
                std::vector<size_t> other = rows;
                other[at] = other[at] == 3 ? 4 : 3;
                EXPECT_FALSE(view.lists_rows(other)) << at;
            }
            EXPECT_FALSE(view.lists_rows(std::vector<size_t>(rows.begin(), rows.end() - 1)));
        }
        // One entry too many must be noticed as well, even against an empty list.
        rows.push_back(0);
        EXPECT_FALSE(view.lists_rows(rows));
        // Makes up for the removed row, so that targets 0 to 7 exist for the next list. The round
        // with size 0 removes nothing, so later rounds start with nine rows and have eight after
        // the removal.
        t->add_empty_row();
    }
}

TEST_F(Views, RemovedRowsLeaveCountedDetachedEntriesUntilTheNextFill)
{
    // Row 2 is listed twice, so its removal must detach two entries and count both.
    TableView view = list_view(0, {5, 2, 7, 2});
    EXPECT_TRUE(view.is_in_sync());
    EXPECT_EQ(entries_of(view), (std::vector<int64_t>{5, 2, 7, 2}));

    t->remove(2);
    // Rows above 2 move down by one, so 5 becomes 4 and 7 becomes 6. The entries of row 2 keep
    // their places.
    EXPECT_EQ(entries_of(view), (std::vector<int64_t>{4, detached, 6, detached}));
    EXPECT_EQ(view.get_detached_count(), 2u);
    EXPECT_EQ(view.num_attached_rows(), 2u);
    EXPECT_FALSE(view.is_row_attached(1));
    EXPECT_FALSE(view.is_in_sync());
    view.sync_if_needed();
    // The link list dropped its links to the removed row too, so the refill finds two targets.
    EXPECT_EQ(entries_of(view), (std::vector<int64_t>{4, 6}));
    EXPECT_EQ(view.get_detached_count(), 0u);
    EXPECT_TRUE(view.is_in_sync());
    EXPECT_EQ(view.get(1).get_index(), 6u);

    // The last row moves over a removed one.
    t->move_last_over(4);
    // Seven rows were left, so row 6 takes the number 4 and the entry that said 6 follows it,
    // while the entry that said 4 is detached.
    EXPECT_EQ(entries_of(view), (std::vector<int64_t>{detached, 4}));

    t->clear();
    EXPECT_EQ(entries_of(view), (std::vector<int64_t>{detached, detached}));
    EXPECT_EQ(view.get_detached_count(), 2u);
    view.sync_if_needed();
    EXPECT_EQ(view.size(), 0u);
}

TEST_F(Views, MovesAndSwapsRenameEveryEntry)
{
    // The second entry for row 2, at the end, shows that a renumbering reaches repeated entries
    // and does not stop at the first match.
    TableView view = list_view(0, {0, 1, 2, 3, 4, 5, 6, 7, 2});
    t->move_row(2, 5);
    // Row 2 goes to 5 and rows 3, 4 and 5 close up to 2, 3 and 4. The move back restores the first
    // list.
    EXPECT_EQ(entries_of(view), (std::vector<int64_t>{0, 1, 5, 2, 3, 4, 6, 7, 5}));
    t->move_row(5, 2);
    EXPECT_EQ(entries_of(view), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 2}));
    t->swap_rows(7, 2);
    EXPECT_EQ(entries_of(view), (std::vector<int64_t>{0, 1, 7, 3, 4, 5, 6, 2, 7}));
    // Two rows go in before row 3, so numbers from 3 up grow by two, as 7 to 9, while 2 stays.
    t->insert_empty_row(3, 2);
    EXPECT_EQ(entries_of(view), (std::vector<int64_t>{0, 1, 9, 5, 6, 7, 8, 2, 9}));
    // The link list followed the same changes.
    view.sync_if_needed();
    EXPECT_EQ(entries_of(view), (std::vector<int64_t>{0, 1, 9, 5, 6, 7, 8, 2, 9}));
}

TEST_F(Views, InSyncUntilTheSourceChanges)
{
    // Row 2 is linked before row 0 so that the backlinks, expected as 2 then 0, differ from table
    // order.
    o->set_link(0, 2, 4);
    o->set_link(0, 0, 4);
    TableView links = list_view(1, {3});
    TableView backlinks = t->get_backlink_view(4, o.get(), 0);
    ConstTableView distinct = t->get_distinct_view(0);
    EXPECT_EQ(entries_of(backlinks), (std::vector<int64_t>{2, 0}));
    EXPECT_EQ(entries_of(distinct).size(), 3u);
    for (TableViewBase* v : std::initializer_list<TableViewBase*>{&links, &backlinks, &distinct})
        EXPECT_TRUE(v->is_in_sync());

    // Another table's changes are no news.
    u->add_empty_row();
    for (TableViewBase* v : std::initializer_list<TableViewBase*>{&links, &backlinks, &distinct})
        EXPECT_TRUE(v->is_in_sync());

    // A link change in the origin table moves every view on.
    o->set_link(0, 1, 4);
    // Syncing one view must not bring the others up to date, so each is first checked to be out of
    // sync when its turn comes.
    for (TableViewBase* v : std::initializer_list<TableViewBase*>{&links, &backlinks, &distinct}) {
        EXPECT_FALSE(v->is_in_sync());
        v->sync_if_needed();
        EXPECT_TRUE(v->is_in_sync());
    }
    EXPECT_EQ(entries_of(backlinks), (std::vector<int64_t>{2, 0, 1}));

    // Nothing links to row 5.
    EXPECT_EQ(t->get_backlink_view(5, o.get(), 0).size(), 0u);
}

TEST_F(Views, AViewWhoseSourceWentIsEmptyAndStaysInSync)
{
    o->set_link(0, 1, 4);
    TableView backlinks = t->get_backlink_view(4, o.get(), 0);
    TableView links = list_view(2, {1, 1});
    // Row 4 of t is the target of the backlink view, and row 2 of o owns the list of the other
    // view, so both sources are gone after these two calls.
    t->remove(4);
    o->remove(2);
    for (TableViewBase* v : std::initializer_list<TableViewBase*>{&links, &backlinks}) {
        // The version turns to npos as soon as the source is gone, but the view has not seen that
        // version yet. Only the sync records it, which is why the view is out of sync before and
        // in sync after.
        EXPECT_EQ(v->source_version(), uint64_t(npos));
        EXPECT_FALSE(v->is_in_sync());
        EXPECT_EQ(v->sync_if_needed(), uint64_t(npos));
        EXPECT_EQ(v->size(), 0u);
        EXPECT_TRUE(v->is_in_sync());
    }
    // The version stays at npos whatever happens to the tables, so the empty views have nothing to
    // catch up with.
    t->add_empty_row();
    o->add_empty_row();
    EXPECT_TRUE(links.is_in_sync());
    EXPECT_TRUE(backlinks.is_in_sync());
}

TEST_F(Views, ClearingRemovesTheListedRowsAndKeepsTheSyncState)
{
    for (RowRemovalMode mode : {RowRemovalMode::ordered, RowRemovalMode::move_last_over}) {
        SCOPED_TRACE(int(mode));
        t->clear();
        t->add_empty_row(6);
        // Values equal to the row numbers show afterwards which rows survived and where they went.
        for (size_t r = 0; r < 6; ++r)
            t->set_int(0, r, int64_t(r));
        TableView other = list_view(1, {0, 4, 5});
        // Row 4 is listed twice but can be removed once, so six rows become four.
        TableView view = list_view(0, {4, 1, 4});
        view.clear(mode);
        EXPECT_EQ(view.size(), 0u);
        EXPECT_TRUE(view.is_in_sync());
        EXPECT_EQ(t->size(), 4u);
        std::vector<int64_t> left;
        for (size_t r = 0; r < t->size(); ++r)
            left.push_back(t->get_int(0, r));
        // Rows 1 and 4 go. Ordered removal closes the gaps and leaves 0 2 3 5. With the last row
        // moved over, value 5 ends up at row 1 whichever of the two goes first, which gives 0 5 2
        // 3.
        if (mode == RowRemovalMode::ordered)
            EXPECT_EQ(left, (std::vector<int64_t>{0, 2, 3, 5}));
        else
            EXPECT_EQ(left, (std::vector<int64_t>{0, 5, 2, 3}));
        // Other views were told of each removal.
        EXPECT_EQ(other.get_detached_count(), 1u);
        EXPECT_FALSE(other.is_in_sync());

        // An out-of-sync view removes what it lists and stays out of sync.
        other.clear(mode);
        // Of its targets 0, 4 and 5, the second is detached already, so this clear removes two
        // more rows and two remain.
        EXPECT_EQ(other.size(), 0u);
        EXPECT_FALSE(other.is_in_sync());
        EXPECT_EQ(t->size(), 2u);
        // Both lists are emptied because the next mode uses the same two rows of o.
        o->get_linklist_mutable(1, 0)->clear();
        o->get_linklist_mutable(1, 1)->clear();
    }
}

TEST_F(Views, DistinctViewsNeedAnIndexAndAnAttachedTable)
{
    ConstTableView distinct = t->get_distinct_view(0);
    std::vector<int64_t> values;
    for (size_t i = 0; i < distinct.size(); ++i)
        values.push_back(t->get_int(0, distinct.get_source_ndx(i)));
    // Sorted first, so the test does not depend on the order in which the view lists the values.
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, (std::vector<int64_t>{0, 1, 2}));
    EXPECT_TRUE(distinct.is_in_table_order());

    // Column 1 exists but has no index, which tells that refusal apart from the one for column 7,
    // which does not exist.
    u->add_column(type_String, "s");
    EXPECT_EQ(kind_of([&] { u->get_distinct_view(1); }), LogicError::column_has_no_search_index);
    EXPECT_EQ(kind_of([&] { u->get_distinct_view(7); }), LogicError::column_index_out_of_range);

    // An index removed after the view was made is refused at the next fill.
    t->remove_search_index(0);
    // Puts the view out of sync, so that sync_if_needed() attempts a fill and meets the missing
    // index.
    t->set_int(0, 0, 7);
    EXPECT_EQ(kind_of([&] { distinct.sync_if_needed(); }), LogicError::column_has_no_search_index);
    // The refused fill must not be recorded as a successful one, or the view would miss its refill
    // once the index is back.
    EXPECT_FALSE(distinct.is_in_sync());
    t->add_search_index(0);
    distinct.sync_if_needed();
    // The values are now 7 1 2 0 1 2 0 1, so there are four different ones.
    EXPECT_EQ(distinct.size(), 4u);

    // A table that went detaches its views; filling one is refused.
    u->add_search_index(0);
    ConstTableView of_u = u->get_distinct_view(0);
    // Tables are numbered in the order the fixture added them, so 2 is u.
    group.remove_table(2);
    EXPECT_FALSE(of_u.is_attached());
    EXPECT_FALSE(of_u.is_in_sync());
    EXPECT_EQ(kind_of([&] { of_u.sync_if_needed(); }), LogicError::detached_accessor);
    // A default view has no table and is refused with the same error as one whose table went.
    EXPECT_EQ(kind_of([&] { TableView().sync_if_needed(); }), LogicError::detached_accessor);
}

TEST_F(Views, DistinctViewOfADegenerateSubtableIsEmpty)
{
    TableRef owner = Table::create();
    DescriptorRef subdesc;
    owner->add_column(type_Table, "t", false, &subdesc);
    subdesc->add_column(type_Int, "x");
    // The index is declared on the subtable's descriptor, so the view is not refused for lacking
    // one and the test reaches the degenerate case.
    subdesc->add_search_index(0);
    owner->add_empty_row();
    TableRef sub = owner->get_subtable(0, 0);
    ASSERT_TRUE(sub->is_degenerate());
    ConstTableView view = sub->get_distinct_view(0);
    EXPECT_EQ(view.size(), 0u);
    EXPECT_TRUE(view.is_in_sync());
}

// A view whose rows stayed behind in a hand-over: its list has no nodes.
class RowlessView : public TableViewBase {
public:
    // The three constructors match the three ways a view gets its rows: a link list, a distinct
    // column, and backlinks to a target row.
    RowlessView(Table* target_table, LinkViewRef list)
        : TableViewBase(target_table, std::move(list))
    {
    }
    RowlessView(Table* table, size_t distinct_column_ndx)
        : TableViewBase(table, distinct_column_ndx)
    {
    }
    RowlessView(Table* origin_table, size_t link_column_ndx, size_t target_row_ndx)
        : TableViewBase(origin_table, link_column_ndx, target_row_ndx)
    {
    }
    std::unique_ptr<TableViewBase> clone() const override
    {
        return std::make_unique<RowlessView>(*this);
    }
    // Forgets the seen version along with the list. If it stayed, the view would still count as in
    // sync and sync_if_needed() would not fill it.
    void drop_rows()
    {
        m_row_indexes.destroy();
        m_seen_version = util::none;
    }
    bool has_rows() const
    {
        return m_row_indexes.is_attached();
    }
};

TEST_F(Views, EveryKindFillsAViewWhoseListHasNoNodes)
{
    o->set_link(0, 0, 3);
    LinkViewRef list = o->get_linklist_mutable(1, 1);
    list->add(2);
    list->add(2);
    std::vector<std::unique_ptr<RowlessView>> views;
    views.push_back(std::make_unique<RowlessView>(t.get(), list));
    // Backlinks of row 3 of t through column 0 of o, which the link set above makes non-empty.
    views.push_back(std::make_unique<RowlessView>(o.get(), 0, 3));
    views.push_back(std::make_unique<RowlessView>(t.get(), 0));
    for (auto& view : views) {
        view->resync();
        std::vector<int64_t> before = entries_of(*view);
        // An empty list here would make the comparison after the refill prove nothing.
        ASSERT_FALSE(before.empty());
        view->drop_rows();
        ASSERT_FALSE(view->has_rows());
        // A view without list nodes has to answer as an empty one instead of reading them.
        EXPECT_EQ(view->size(), 0u);
        EXPECT_FALSE(view->is_in_sync());
        // Row changes meanwhile find nothing to adjust.
        t->insert_empty_row(0);
        // Together the four changes cancel out: the new row goes in at 0, is swapped to 1, moved
        // back to 0 and removed. The rows keep their numbers, so the list taken before is still
        // the right one.
        t->swap_rows(0, 1);
        t->move_row(1, 0);
        t->remove(0);
        view->sync_if_needed();
        EXPECT_TRUE(view->has_rows());
        EXPECT_EQ(entries_of(*view), before);
    }
}

TEST_F(Views, CopiesAndMovesEachFollowTheTable)
{
    // Held by pointer so that the moved-from object can be destroyed while the views made from it
    // live on.
    auto view = std::make_unique<TableView>(list_view(0, {1, 3}));
    TableView copy(*view);
    TableView moved(std::move(*view));
    view.reset(); // the moved-from view is not registered any more
    std::unique_ptr<TableViewBase> clone = copy.clone();
    ConstTableView assigned;
    // Assigned twice on purpose: the second assignment must replace the rows and source of a
    // distinct view with those of a list view.
    assigned = ConstTableView(t->get_distinct_view(0));
    assigned = ConstTableView(std::move(moved));

    t->insert_empty_row(0);
    EXPECT_EQ(entries_of(copy), (std::vector<int64_t>{2, 4}));
    EXPECT_EQ(entries_of(assigned), (std::vector<int64_t>{2, 4}));
    EXPECT_EQ(entries_of(*clone), (std::vector<int64_t>{2, 4}));
    // Destroyed before the next removal, so the table must have dropped it from the views it
    // adjusts.
    clone.reset();
    t->remove(2);
    // Row 2 goes and row 4 becomes 3, in the copy and in the assigned view alike.
    EXPECT_EQ(entries_of(copy), (std::vector<int64_t>{detached, 3}));
    EXPECT_EQ(copy.get_detached_count(), 1u);
    EXPECT_EQ(entries_of(assigned), (std::vector<int64_t>{detached, 3}));
    // The distinct view assigned first was in table order; that property must not outlive its
    // replacement by a list view.
    EXPECT_FALSE(assigned.is_in_table_order());

    // A copy keeps its version, so it answers as its source did.
    TableView synced(copy);
    synced.sync_if_needed();
    TableView synced_copy = synced;
    EXPECT_TRUE(synced_copy.is_in_sync());
    EXPECT_EQ(entries_of(synced_copy), (std::vector<int64_t>{3}));
}

TEST_F(Views, DescriptorsApplyAfterEveryFill)
{
    TableView view = list_view(0, {0, 1, 2, 3, 4, 5, 6, 7});
    ViewDescriptorChain chain;
    chain.append_sort(SortDescriptor(*t, {{0}}, {false}));
    chain.append_limit(LimitDescriptor(5));
    view.apply_descriptors(chain);
    // Values 0 1 2 0 1 2 0 1: descending, ties in list order.
    EXPECT_EQ(entries_of(view), (std::vector<int64_t>{2, 5, 1, 4, 7}));
    EXPECT_EQ(view.get_rows_cut_by_limit(), 3u);
    EXPECT_EQ(view.get_descriptor_chain().get_description(*t), "SORT(v DESC) LIMIT(5)");
    EXPECT_FALSE(view.is_in_table_order());

    t->set_int(0, 0, 9);
    view.sync_if_needed();
    // Row 0 now sorts first with 9, which pushes row 7 over the limit. The descriptors were given
    // once and are applied again by the refill.
    EXPECT_EQ(entries_of(view), (std::vector<int64_t>{0, 2, 5, 1, 4}));
}

// --- Search and aggregates over a view ---

// A run of removals of single rows, each moving the last row over it, as a
// script deleting held objects one by one makes, with a list view holding
// every row twice and a sorted query view: every entry follows its row
// through the run and through a swap and an insertion halfway, and the
// adjustments' work grows with the rows, not with rows times removals
// (n * n entries searched here without the views' positions).
TEST(ViewRemovalRuns, RemovalsOneByOneFollowEveryEntryInWorkLinearInTheRows)
{
    // One total per table size, compared at the end of the test.
    std::vector<uint64_t> steps;
    for (size_t n : {1000, 4000}) {
        SCOPED_TRACE(n);
        Group group;
        TableRef w = group.add_table("w");
        TableRef lists = group.add_table("lists");
        w->add_column(type_Int, "id");
        lists->add_column_link(type_LinkList, "ll", *w);
        w->add_empty_row(n);
        for (size_t r = 0; r < n; ++r)
            w->set_int(0, r, int64_t(r));
        lists->add_empty_row();
        LinkViewRef list = lists->get_linklist_mutable(0, 0);
        // 7919 shares no factor with either size, so the 2n entries name each row exactly twice in
        // scattered order. For n = 1000 they begin 0, 919, 838.
        for (size_t k = 0; k < 2 * n; ++k)
            list->add((k * 7919) % n);
        TableView listed(w.get(), list);
        listed.resync();
        TableView sorted = Query(*w).find_all();
        ViewDescriptorChain chain;
        chain.append_sort(SortDescriptor(*w, {{0}}, {false}));
        sorted.apply_descriptors(chain);
        // What each entry should name, by id; -1 once the row went.
        auto ids = [&](const TableViewBase& view) {
            std::vector<int64_t> out;
            for (int64_t r : entries_of(view))
                out.push_back(r == detached ? -1 : w->get_int(0, size_t(r)));
            return out;
        };
        std::vector<int64_t> listed_ids = ids(listed), sorted_ids = ids(sorted);
        // Indexed by id. The extra slot is for id n, which the row inserted halfway receives.
        std::vector<bool> removed(n + 1, false);
        // Takes the starting ids by value and blanks the removed ones, so the saved lists can be
        // used again for the second check.
        auto expected = [&](std::vector<int64_t> from) {
            for (int64_t& id : from) {
                if (id >= 0 && removed[size_t(id)])
                    id = -1;
            }
            return from;
        };
        // After the first removal an id no longer tells its row number, so the row is looked up.
        // The flag is what expected() reads.
        auto remove_id = [&](int64_t id) {
            w->move_last_over(w->find_first_int(0, id));
            removed[size_t(id)] = true;
        };
        uint64_t before = TableViewBase::move_adjustment_steps();
        // Removes the odd ids of the lower half. For n = 1000 these are 1 to 499, 250 removals.
        for (int64_t id = 1; id < int64_t(n / 2); id += 2)
            remove_id(id);
        EXPECT_EQ(ids(listed), expected(listed_ids));
        EXPECT_EQ(ids(sorted), expected(sorted_ids));
        // Renumberings of other kinds, which the positions must not outlive.
        w->swap_rows(0, w->size() - 1);
        w->insert_empty_row(1);
        w->set_int(0, 1, int64_t(n));
        for (int64_t id = int64_t(n / 2) + 1; id < int64_t(n); id += 2)
            remove_id(id);
        steps.push_back(TableViewBase::move_adjustment_steps() - before);
        EXPECT_EQ(ids(listed), expected(listed_ids));
        EXPECT_EQ(ids(sorted), expected(sorted_ids));
        // n / 2 rows were removed in the two runs. The list view held each of them twice and the
        // sorted view once.
        EXPECT_EQ(listed.get_detached_count(), n);
        EXPECT_EQ(sorted.get_detached_count(), n / 2);
        // A fill agrees with the entries that stayed.
        sorted.sync_if_needed();
        // The n / 2 rows that stayed and the one inserted halfway, so 501 for n = 1000.
        EXPECT_EQ(sorted.size(), n / 2 + 1);
    }
    // Four times the rows: four times the work, give or take the searches
    // before the positions; a search per removal would make it sixteen.
    EXPECT_LE(steps[1], 6 * steps[0]) << steps[0] << " " << steps[1];
}

// A table keeps every view made over it, to adjust them when its rows move.
// An app that holds a view per object (its backlinks, say) has thousands;
// making, moving and dropping one of them must not search the others.
TEST(ViewRegistry, MakingMovingAndDroppingAViewCostTheSameWhateverTheViewsHeld)
{
    using Views = std::vector<std::unique_ptr<TableView>>;
    // The operations share one signature so that one loop can measure them all. An operation takes
    // its view from the middle of the vector, except for make, which appends.
    struct Op {
        const char* name;
        std::function<void(Table&, Views&)> run;
    };
    const Op ops[] = {
        {"make", [](Table& t, Views& held) { held.push_back(std::make_unique<TableView>(Query(t).find_all())); }},
        {"move", [](Table&, Views& held) {
             auto& middle = held[held.size() / 2];
             // Builds a view at a new address and destroys the old one, so the table has to
             // exchange the address it holds.
             middle = std::make_unique<TableView>(std::move(*middle));
         }},
        {"move-assign", [](Table& t, Views& held) { *held[held.size() / 2] = Query(t).find_all(); }},
        {"drop", [](Table&, Views& held) { held.erase(held.begin() + std::ptrdiff_t(held.size() / 2)); }},
    };
    for (const Op& op : ops) {
        SCOPED_TRACE(op.name);
        std::vector<uint64_t> steps;
        // The same operation with one view held and with 3000. In the larger case the middle one
        // is number 1500, far from both ends.
        for (size_t n : {1, 3000}) {
            Group group;
            TableRef t = group.add_table("t");
            t->add_column(type_Int, "v");
            t->add_empty_row();
            Views held;
            for (size_t i = 0; i < n; ++i)
                held.push_back(std::make_unique<TableView>(Query(*t).find_all()));
            // The counter runs on across tables and operations, so the difference is what counts.
            // It is taken before the insertions below, whose own work is left out.
            uint64_t before = Table::view_registry_steps();
            op.run(*t, held);
            steps.push_back(Table::view_registry_steps() - before);
            // Every view still registered follows the table, and only those.
            t->insert_empty_row(0);
            // The views listed the single row 0, which the insertion moved to 1. A view lost from
            // the registry would still say 0.
            for (const auto& view : held)
                EXPECT_EQ(entries_of(*view), (std::vector<int64_t>{1}));
            held.clear();
            // With the views destroyed, a registration left behind would make the table reach for
            // a view that no longer exists.
            t->insert_empty_row(0);
        }
        // Equal counts rule out a search that grows with the views held; the limit below also
        // keeps the fixed cost small.
        EXPECT_EQ(steps[0], steps[1]);
        EXPECT_LE(steps[1], 4u);
    }
}

// One table with a column per supported type, and a second table whose single link list supplies
// the rows of a view.
struct ViewAggregates : ::testing::Test {
    Group group;
    TableRef t = group.add_table("t");
    TableRef o = group.add_table("o");

    // The values serve as column numbers, so their order must match the add_column() calls in
    // SetUp().
    enum : size_t { c_int, c_int_null, c_float, c_double, c_timestamp, c_string, c_binary, c_bool_null };

    void SetUp() override
    {
        t->add_column(type_Int, "i");
        // From here on the columns are nullable, so an added row holds null in them until it is
        // set. Column c_int is the one that cannot hold null.
        t->add_column(type_Int, "ni", true);
        t->add_column(type_Float, "f", true);
        t->add_column(type_Double, "d", true);
        t->add_column(type_Timestamp, "ts", true);
        t->add_column(type_String, "s", true);
        t->add_column(type_Binary, "b", true);
        t->add_column(type_Bool, "nb", true);
        o->add_column_link(type_LinkList, "ll", *t);
        o->add_empty_row();
    }

    // Empties and reuses the one list. A view made earlier keeps its entries until it is synced,
    // but its source has then changed.
    TableView view_of(const std::vector<size_t>& rows)
    {
        LinkViewRef list = o->get_linklist_mutable(0, 0);
        list->clear();
        for (size_t r : rows)
            list->add(r);
        TableView view(t.get(), list);
        view.resync();
        return view;
    }
};

TEST_F(ViewAggregates, EmptyAllDetachedAndAllNullViewsGiveTheEmptyResults)
{
    t->add_empty_row(3);
    t->set_int(c_int, 0, 5);
    for (int shape = 0; shape < 3; ++shape) {
        SCOPED_TRACE(shape);
        // Shape 0 lists nothing, shape 1 lists two rows that are then removed, and shape 2 lists
        // two rows whose nullable columns are null.
        TableView view = view_of(shape == 0 ? std::vector<size_t>{} : std::vector<size_t>{1, 2});
        if (shape == 1) {
            // The higher row goes first, so the number of the other one does not shift.
            t->remove(2);
            t->remove(1);
            ASSERT_EQ(view.get_detached_count(), 2u);
        }
        // Starts with values no correct result has here, so a call that left them unwritten would
        // be noticed. They are set again before later calls.
        size_t ndx = 0, count = 7;
        EXPECT_EQ(view.sum_int(c_int_null), 0);
        EXPECT_EQ(view.sum_float(c_float), 0.0);
        EXPECT_EQ(view.sum_double(c_double), 0.0);
        EXPECT_EQ(view.maximum_int(c_int_null, &ndx), 0);
        EXPECT_EQ(ndx, npos);
        ndx = 0;
        EXPECT_EQ(view.minimum_float(c_float, &ndx), 0.0f);
        EXPECT_EQ(ndx, npos);
        ndx = 0;
        EXPECT_EQ(view.maximum_double(c_double, &ndx), 0.0);
        EXPECT_EQ(ndx, npos);
        EXPECT_EQ(view.average_int(c_int_null, &count), 0.0);
        EXPECT_EQ(count, 0u);
        count = 7;
        EXPECT_EQ(view.average_double(c_double, &count), 0.0);
        EXPECT_EQ(count, 0u);
        ndx = 0;
        EXPECT_TRUE(view.maximum_timestamp(c_timestamp, &ndx).is_null());
        EXPECT_EQ(ndx, npos);
        ndx = 0;
        EXPECT_TRUE(view.minimum_timestamp(c_timestamp, &ndx).is_null());
        EXPECT_EQ(ndx, npos);
        // Neither a null nor a detached entry may be taken for 0, and the next line asks the same
        // of an empty string.
        EXPECT_EQ(view.find_first<util::Optional<int64_t>>(c_int_null, 0), npos);
        EXPECT_EQ(view.find_first(c_string, StringData("")), npos);
        if (shape == 2) {
            // Found at once, since the first listed row is null in both columns.
            EXPECT_EQ(view.find_first<util::Optional<int64_t>>(c_int_null, util::none), 0u);
            EXPECT_EQ(view.find_first(c_string, StringData()), 0u);
        }
        // Gives the next shape three rows again, after shape 1 removed two.
        t->clear();
        t->add_empty_row(3);
    }
}

TEST_F(ViewAggregates, ExtremesKeepTheFirstPositionAndSkipDetachedEntries)
{
    t->add_empty_row(5);
    // The largest value, 9, is in the row removed below, and the smallest, 1, is in a row the view
    // does not list. Either one in a result shows that a wrong row was counted.
    const int64_t ints[] = {9, 5, 2, 5, 1};
    for (size_t r = 0; r < 5; ++r) {
        t->set_int(c_int, r, ints[r]);
        t->set_int(c_int_null, r, ints[r]);
        t->set_float(c_float, r, float(ints[r]));
        t->set_double(c_double, r, double(ints[r]) / 2);
    }
    // Rows 1 and 3 both hold 5: positions 1 and 3 of the view.
    TableView view = view_of({0, 1, 2, 3});
    t->remove(0);
    // The first entry is now detached; the others name rows 0, 1, 2.
    size_t ndx;
    EXPECT_EQ(view.maximum_int(c_int, &ndx), 5);
    EXPECT_EQ(ndx, 1u);
    EXPECT_EQ(view.maximum_int(c_int_null, &ndx), 5);
    EXPECT_EQ(ndx, 1u);
    // The minimum is 2, not the 1 that the table still holds outside the view.
    EXPECT_EQ(view.minimum_int(c_int, &ndx), 2);
    EXPECT_EQ(ndx, 2u);
    EXPECT_EQ(view.maximum_float(c_float, &ndx), 5.0f);
    EXPECT_EQ(ndx, 1u);
    EXPECT_EQ(view.minimum_double(c_double, &ndx), 1.0);
    EXPECT_EQ(ndx, 2u);
    EXPECT_EQ(view.sum_int(c_int), 12);
    size_t count;
    // The listed values are 5, 2 and 5: 12 over 3. The detached entry counts neither in the sum
    // nor in the divisor.
    EXPECT_EQ(view.average_int(c_int_null, &count), 4.0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(view.average_float(c_float, &count), 4.0);
    EXPECT_EQ(view.find_first<int64_t>(c_int, 5), 1u);
    EXPECT_EQ(view.find_first<float>(c_float, 2.0f), 2u);
    // NaN equals no value, itself included.
    EXPECT_EQ(view.find_first<float>(c_float, std::numeric_limits<float>::quiet_NaN()), npos);

    // A float sum adds in double.
    t->set_float(c_float, 0, 16777216.0f);
    t->set_float(c_float, 1, 1.0f);
    t->set_float(c_float, 2, 1.0f);
    EXPECT_EQ(view.sum_float(c_float), 16777218.0);

    // Integer averages: 1 and 2 give 1.5; a single null gives 0.0 of 0.
    t->set_int(c_int_null, 0, 1);
    t->set_int(c_int_null, 1, 2);
    // A null is left out of the divisor, so the average is 3 over 2 and not 3 over 3.
    t->set_null(c_int_null, 2);
    EXPECT_EQ(view.average_int(c_int_null, &count), 1.5);
    EXPECT_EQ(count, 2u);
    TableView null_only = view_of({2});
    EXPECT_EQ(null_only.average_int(c_int_null, &count), 0.0);
    EXPECT_EQ(count, 0u);
}

TEST_F(ViewAggregates, TimestampsByNanosecondsNullsNeverWin)
{
    t->add_empty_row(4);
    // The seconds are equal throughout, so the nanoseconds decide. Row 0 stays null, and the value
    // 5 occurs twice to show that the first position is reported.
    t->set_timestamp(c_timestamp, 1, Timestamp(10, 5));
    t->set_timestamp(c_timestamp, 2, Timestamp(10, 7));
    t->set_timestamp(c_timestamp, 3, Timestamp(10, 5));
    TableView view = view_of({0, 1, 2, 3});
    size_t ndx;
    EXPECT_EQ(view.maximum_timestamp(c_timestamp, &ndx), Timestamp(10, 7));
    EXPECT_EQ(ndx, 2u);
    EXPECT_EQ(view.minimum_timestamp(c_timestamp, &ndx), Timestamp(10, 5));
    EXPECT_EQ(ndx, 1u);
    EXPECT_EQ(view.find_first(c_timestamp, Timestamp()), 0u);
    EXPECT_EQ(view.find_first(c_timestamp, Timestamp(10, 5)), 1u);
    // Lies between two stored values, so a search that compared seconds alone would wrongly find a
    // row.
    EXPECT_EQ(view.find_first(c_timestamp, Timestamp(10, 6)), npos);
}

TEST_F(ViewAggregates, FindFirstTellsNullFromEmpty)
{
    t->add_empty_row(4);
    t->set_string(c_string, 1, "");
    t->set_string(c_string, 2, "x");
    // Row 1 is left null in this column while its string is empty, so the two searches for an
    // empty value must give different positions, 1 and 2.
    t->set_binary(c_binary, 2, BinaryData("", 0));
    t->set_bool(c_bool_null, 3, false);
    TableView view = view_of({0, 1, 2, 3});
    EXPECT_EQ(view.find_first(c_string, StringData()), 0u);
    EXPECT_EQ(view.find_first(c_string, StringData("", 0)), 1u);
    EXPECT_EQ(view.find_first(c_string, StringData("x")), 2u);
    EXPECT_EQ(view.find_first(c_binary, BinaryData()), 0u);
    EXPECT_EQ(view.find_first(c_binary, BinaryData("", 0)), 2u);
    EXPECT_EQ(view.find_first<util::Optional<bool>>(c_bool_null, false), 3u);
    EXPECT_EQ(view.find_first<util::Optional<bool>>(c_bool_null, util::none), 0u);
    EXPECT_EQ(view.find_first<util::Optional<double>>(c_double, util::none), 0u);
    // The float column is null throughout, and null must not match zero.
    EXPECT_EQ(view.find_first<util::Optional<float>>(c_float, 0.0f), npos);
}

} // namespace
} // namespace tessel
