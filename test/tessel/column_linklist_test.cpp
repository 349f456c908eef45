// The link-list column of column_linklist.*: its cells, the backlinks it
// keeps in step for every element, what the backlink column asks of it, and
// its cache of shared list accessors through row changes.
#include <tessel/column_linklist.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <tessel/cascade_state.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/link_view.hpp>

#include "support/fatal_report.hpp"
#include "support/link_columns.hpp"
#include "support/random_seed.hpp"

namespace tessel {
namespace {

// Weak links: no cascade reaches for a group.
struct LinkLists : ::testing::Test {
    test::PairedLinkColumns<LinkListColumn> p{5, 6, true};
    LinkListColumn& lists = *p.links;

    void fill(size_t row, std::vector<size_t> targets)
    {
        LinkViewRef view = lists.get_linkview(row);
        for (size_t t : targets)
            view->add(t);
    }
    // The targets of every row's list, "-" for an empty one: "0:1,1 1:-".
    std::string all_lists()
    {
        std::string s;
        for (size_t r = 0; r < lists.size(); ++r) {
            s += (r ? " " : "") + std::to_string(r) + ":";
            LinkViewRef view = lists.get_linkview(r);
            if (view->is_empty())
                s += "-";
            for (size_t i = 0; i < view->size(); ++i)
                s += (i ? "," : "") + std::to_string(view->get_target_row_index(i));
        }
        return s;
    }
};

TEST_F(LinkLists, CellsHoldTheRefOfAListOfTargetsWithRepeats)
{
    EXPECT_EQ(lists.get(2), 0);
    fill(2, {4, 1, 4});
    ref_type ref = ref_type(lists.get(2));
    ASSERT_NE(ref, 0u);
    IntegerColumn list(p.alloc, ref);
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(list.get(0), 4);
    EXPECT_EQ(list.get(1), 1);
    EXPECT_EQ(lists.get_link_count(2), 3u);
    EXPECT_EQ(lists.get_link_count(3), 0u);
    EXPECT_EQ(p.all_origins(), "0:- 1:2 2:- 3:- 4:2,2 5:-");
    EXPECT_FALSE(lists.is_nullable());
    EXPECT_THROW(lists.set_null(3), LogicError);
}

TEST_F(LinkLists, ManyLinksMakeATreeWhoseRootFollowsIntoTheCell)
{
    LinkViewRef view = lists.get_linkview(1);
    for (size_t i = 0; i < 2100; ++i)
        view->add(i % 6);
    EXPECT_EQ(lists.get_link_count(1), 2100u);
    IntegerColumn list(p.alloc, ref_type(lists.get(1)));
    EXPECT_TRUE(list.get_tree().get_root_array().is_inner_bptree_node());
    EXPECT_EQ(p.backlinks->get_backlink_count(5), 350u);
    view->clear();
    EXPECT_EQ(lists.get(1), 0);
    EXPECT_EQ(p.all_origins(), "0:- 1:- 2:- 3:- 4:- 5:-");
}

TEST_F(LinkLists, OneAccessorPerListWhileHeldAndDeadSlotsAreReused)
{
    LinkViewRef a = lists.get_linkview(3);
    EXPECT_EQ(lists.get_linkview(3), a);
    EXPECT_EQ(a->get_origin_row_index(), 3u);
    EXPECT_EQ(&a->get_origin_table(), p.origin.get());
    EXPECT_EQ(&a->get_target_table(), p.target.get());
    a.reset();
    LinkViewRef b = lists.get_linkview(3);
    EXPECT_TRUE(b->is_attached());
    EXPECT_EQ(lists.num_live_accessors(), 1u);
    LinkViewRef c = lists.get_linkview(1);
    LinkViewRef d = lists.get_linkview(4);
    c.reset();
    LinkViewRef e = lists.get_linkview(2);
    EXPECT_EQ(lists.num_live_accessors(), 3u);
    EXPECT_EQ(e->get_origin_row_index(), 2u);
    EXPECT_EQ(lists.get_linkview(4), d);
    EXPECT_EQ(lists.get_linkview(3), b);
}

TEST_F(LinkLists, InsertedRowsRenumberBacklinksAndMoveAccessors)
{
    fill(1, {2, 2, 5});
    fill(3, {2});
    LinkViewRef view = lists.get_linkview(3);
    lists.insert_rows(5, 2, 5, false); // appending touches nothing
    EXPECT_EQ(p.all_origins(), "0:- 1:- 2:1,1,3 3:- 4:- 5:1");
    lists.insert_rows(1, 2, 7, false);
    EXPECT_EQ(p.all_origins(), "0:- 1:- 2:3,3,5 3:- 4:- 5:3");
    EXPECT_EQ(view->get_origin_row_index(), 5u);
    EXPECT_EQ(view->size(), 1u);
    EXPECT_EQ(all_lists(), "0:- 1:- 2:- 3:2,2,5 4:- 5:2 6:- 7:- 8:-");
}

TEST_F(LinkLists, ErasedRowsFreeTheirListsAndDetachTheirAccessors)
{
    fill(0, {1});
    fill(1, {1, 3});
    fill(4, {3});
    LinkViewRef gone = lists.get_linkview(1);
    LinkViewRef later = lists.get_linkview(4);
    lists.erase_rows(1, 2, 5, false);
    EXPECT_FALSE(gone->is_attached());
    EXPECT_EQ(gone->size(), 0u);
    EXPECT_THROW(gone->move(0, 0), LogicError);
    EXPECT_EQ(later->get_origin_row_index(), 2u);
    EXPECT_EQ(p.all_origins(), "0:- 1:0 2:- 3:2 4:- 5:-");
    EXPECT_EQ(all_lists(), "0:1 1:- 2:3");
}

TEST_F(LinkLists, MovingTheLastRowOverHandsItsAccessorOn)
{
    fill(1, {0});
    fill(4, {5, 5});
    LinkViewRef over = lists.get_linkview(1);
    LinkViewRef last = lists.get_linkview(4);
    lists.move_last_row_over(1, 5, false);
    EXPECT_FALSE(over->is_attached());
    EXPECT_EQ(last->get_origin_row_index(), 1u);
    EXPECT_EQ(lists.get_linkview(1), last);
    EXPECT_EQ(p.all_origins(), "0:- 1:- 2:- 3:- 4:- 5:1,1");
    // The last row itself: its list goes, nothing is renumbered.
    lists.move_last_row_over(3, 4, false);
    lists.move_last_row_over(1, 3, false);
    EXPECT_FALSE(last->is_attached());
    EXPECT_EQ(p.all_origins(), "0:- 1:- 2:- 3:- 4:- 5:-");
    EXPECT_EQ(all_lists(), "0:- 1:-");
}

TEST_F(LinkLists, SwappedRowsExchangeBacklinksAndAccessors)
{
    fill(0, {2, 3});
    fill(2, {3, 3});
    LinkViewRef a = lists.get_linkview(0);
    LinkViewRef b = lists.get_linkview(2);
    lists.swap_rows(0, 2);
    EXPECT_EQ(a->get_origin_row_index(), 2u);
    EXPECT_EQ(b->get_origin_row_index(), 0u);
    EXPECT_EQ(p.all_origins(), "0:- 1:- 2:2 3:2,0,0 4:- 5:-");
    // One live accessor moves to the other row.
    b.reset();
    lists.swap_rows(2, 4);
    EXPECT_EQ(a->get_origin_row_index(), 4u);
    EXPECT_EQ(lists.get_linkview(4), a);
    EXPECT_EQ(all_lists(), "0:3,3 1:- 2:- 3:- 4:2,3");
}

TEST_F(LinkLists, ClearFreesEveryListAndDetachesEveryAccessor)
{
    fill(0, {2});
    fill(3, {2, 4});
    LinkViewRef a = lists.get_linkview(3);
    lists.clear(5, false);
    EXPECT_FALSE(a->is_attached());
    EXPECT_EQ(lists.size(), 0u);
    EXPECT_TRUE(lists.get_tree().get_root_array().has_refs());
    EXPECT_EQ(p.all_origins(), "0:- 1:- 2:- 3:- 4:- 5:-");
}

TEST_F(LinkLists, TheBacklinkColumnNullifiesRenumbersAndSwapsElements)
{
    fill(0, {1, 4, 1});
    fill(2, {4});
    lists.update_link(0, 1, 3);
    EXPECT_EQ(all_lists(), "0:3,4,1 1:- 2:4 3:- 4:-");
    lists.swap_link(0, 1, 3);
    EXPECT_EQ(all_lists(), "0:1,4,3 1:- 2:4 3:- 4:-");
    // The first equal element goes; the last one frees the node.
    lists.nullify_link(0, 4);
    EXPECT_EQ(all_lists(), "0:1,3 1:- 2:4 3:- 4:-");
    lists.nullify_link(2, 4);
    EXPECT_EQ(lists.get(2), 0);
}

// A list entry its target's backlinks do not name is not renumbered when
// the target's rows move, and may be left naming no row: what a commit
// after a removal looks for, in the lists the removal changed through their
// backlinks (short ones and one long enough to be a tree, narrow and wide
// leaves, a negative entry), each looked at once. A list no backlink of a
// removed or moved row names is left to the reads, which refuse the entry.
TEST_F(LinkLists, LinksPastLooksInTheListsRemovalsChangedOnce)
{
    EXPECT_FALSE(lists.links_past(0));
    fill(0, {1, 0});
    fill(3, {5, 2, 5});
    std::vector<size_t> many(2500, 2);
    fill(4, many);
    ASSERT_TRUE(Array::get_is_inner_bptree_node_from_header(p.alloc.translate(ref_type(lists.get(4)))));
    // Changed through a backlink, as a removal of a target does: the first
    // link to the row renumbered to itself, which leaves the list as it was.
    auto touch = [&](size_t row, size_t target = 2) {
        lists.update_link(row, target, target);
    };
    EXPECT_FALSE(lists.links_past(5));
    touch(3);
    EXPECT_TRUE(lists.links_past(5));
    EXPECT_FALSE(lists.links_past(5));
    touch(4);
    EXPECT_TRUE(lists.links_past(2));
    touch(0, 1);
    touch(3);
    touch(4);
    EXPECT_FALSE(lists.links_past(6));

    // Entries written behind the backlinks' back, each alone.
    const struct {
        size_t row, entry;
        int64_t value;
    } lies[] = {{0, 1, 1000}, {0, 0, 7}, {4, 2100, 6}, {4, 0, 1u << 20}, {3, 2, -1}};
    for (const auto& lie : lies) {
        IntegerColumn list(p.alloc, ref_type(lists.get(lie.row)));
        int64_t was = list.get(lie.entry);
        list.set(lie.entry, lie.value);
        lists.update_child_ref(lie.row, list.get_ref());
        EXPECT_FALSE(lists.links_past(6)) << lie.row << " " << lie.value;
        // A target the lie left in its list.
        size_t kept = lie.row != 0 ? 2 : lie.entry == 1 ? 1 : 0;
        if (lie.row == 0)
            touch(3);
        else
            touch(0, 1);
        EXPECT_FALSE(lists.links_past(6)) << lie.row << " " << lie.value;
        touch(lie.row, kept);
        EXPECT_TRUE(lists.links_past(6)) << lie.row << " " << lie.value;
        if (lie.value >= 0) {
            touch(lie.row, kept);
            EXPECT_FALSE(lists.links_past(size_t(lie.value) + 1)) << lie.row << " " << lie.value;
        }
        list.set(lie.entry, was);
        lists.update_child_ref(lie.row, list.get_ref());
        touch(lie.row, kept);
        EXPECT_FALSE(lists.links_past(6));
    }
}

TEST_F(LinkLists, ReplayedChangesMoveTheCacheAndMarkTheTarget)
{
    LinkViewRef a = lists.get_linkview(1);
    LinkViewRef b = lists.get_linkview(3);
    lists.adjust_acc_insert_rows(0, 1);
    EXPECT_TRUE(p.target->is_marked());
    EXPECT_EQ(lists.get_linkview(2), a);
    EXPECT_EQ(lists.get_linkview(4), b);
    lists.adjust_acc_move_row(2, 4); // the moved row's accessor is detached
    EXPECT_FALSE(a->is_attached());
    EXPECT_EQ(lists.get_linkview(3), b);
    p.target->set_mark(false);
    lists.adjust_acc_merge_rows(3, 0);
    EXPECT_FALSE(p.target->is_marked());
    EXPECT_EQ(lists.get_linkview(0), b);
    EXPECT_EQ(b->get_origin_row_index(), 0u);
    lists.adjust_acc_clear();
    EXPECT_FALSE(b->is_attached());
}

// The cache against a model of which row each held accessor names, through
// random row changes with accessors held, dropped and asked for again.
TEST_F(LinkLists, HeldAccessorsFollowTheirRowsThroughRandomRowChanges)
{
    std::mt19937_64 random(test::random_seed());
    std::vector<int> ids = {0, 1, 2, 3, 4};
    int next_id = 5;
    std::map<int, LinkViewRef> held;
    std::vector<LinkViewRef> gone;
    auto position = [&](int id) { return size_t(std::find(ids.begin(), ids.end(), id) - ids.begin()); };
    auto remove_id = [&](int id) {
        auto it = held.find(id);
        if (it != held.end()) {
            gone.push_back(it->second);
            held.erase(it);
        }
    };
    for (int step = 0; step < 2000; ++step) {
        SCOPED_TRACE(step);
        size_t size = ids.size();
        switch (random() % 6) {
            case 0: {
                size_t r = random() % (size + 1), n = 1 + random() % 3;
                lists.insert_rows(r, n, size, false);
                for (size_t i = 0; i < n; ++i)
                    ids.insert(ids.begin() + ptrdiff_t(r), next_id++);
                break;
            }
            case 1: {
                if (size == 0)
                    break;
                size_t r = random() % size, n = 1 + random() % std::min<size_t>(3, size - r);
                lists.erase_rows(r, n, size, false);
                for (size_t i = 0; i < n; ++i)
                    remove_id(ids[r + i]);
                ids.erase(ids.begin() + ptrdiff_t(r), ids.begin() + ptrdiff_t(r + n));
                break;
            }
            case 2: {
                if (size == 0)
                    break;
                size_t r = random() % size;
                lists.move_last_row_over(r, size, false);
                remove_id(ids[r]);
                ids[r] = ids.back();
                ids.pop_back();
                break;
            }
            case 3: {
                if (size < 2)
                    break;
                size_t a = random() % size, b = random() % size;
                if (a == b)
                    break;
                lists.swap_rows(a, b);
                std::swap(ids[a], ids[b]);
                break;
            }
            case 4:
                if (size != 0) {
                    size_t r = random() % size;
                    held[ids[r]] = lists.get_linkview(r);
                }
                break;
            case 5:
                if (!held.empty())
                    held.erase(std::next(held.begin(), ptrdiff_t(random() % held.size())));
                break;
        }
        for (auto& [id, view] : held) {
            ASSERT_TRUE(view->is_attached()) << id;
            ASSERT_EQ(view->get_origin_row_index(), position(id)) << id;
            ASSERT_EQ(lists.get_linkview(position(id)), view) << id;
        }
        for (auto& view : gone)
            ASSERT_FALSE(view->is_attached());
        ASSERT_EQ(lists.size(), ids.size());
    }
}

// A replayed run of removals moves the cache as the removals one at a time,
// the last first, would.
TEST_F(LinkLists, AReplayedRunOfRemovalsMovesTheCacheOnce)
{
    std::vector<LinkViewRef> views;
    for (size_t r = 0; r < 5; ++r)
        views.push_back(lists.get_linkview(r));
    lists.adjust_acc_erase_rows(1, 3);
    EXPECT_TRUE(p.target->is_marked());
    for (size_t r : {1, 2, 3})
        EXPECT_FALSE(views[r]->is_attached()) << r;
    EXPECT_EQ(lists.get_linkview(0), views[0]);
    EXPECT_EQ(lists.get_linkview(1), views[4]);
    EXPECT_EQ(lists.num_live_accessors(), 2u);
}

// Accessors the script let go die between removals, one or more per
// removal: the cache drops the dead entries in walks that add up to a
// bounded number of visits per entry, not a walk of every held accessor per
// removal (n * n / 4 visits here).
TEST(LinkListsCache, DeadAccessorsBetweenRemovalsCostBoundedWalks)
{
    const size_t n = 4000;
    for (size_t dying_per_removal : {1, 3}) {
        SCOPED_TRACE(dying_per_removal);
        test::PairedLinkColumns<LinkListColumn> p{n, 1, true};
        std::vector<LinkViewRef> held;
        for (size_t r = 0; r < n; ++r)
            held.push_back(p.links->get_linkview(r));
        uint64_t steps = LinkListColumn::accessor_cache_steps();
        size_t size = n, dropped = 0;
        // Row 0 goes each time, the last row moving over it; the views
        // that die are of rows that stay where they are.
        while (size > n / 2) {
            for (size_t k = 0; k < dying_per_removal && dropped + 1 < size; ++k)
                held[++dropped].reset();
            p.links->move_last_row_over(0, size, false);
            --size;
        }
        steps = LinkListColumn::accessor_cache_steps() - steps;
        EXPECT_LE(steps, 8 * n);
        // The cache still hands out the one accessor of each row held.
        for (const LinkViewRef& view : held) {
            if (view && view->is_attached()) {
                EXPECT_EQ(p.links->get_linkview(view->get_origin_row_index()), view);
            }
        }
    }
}

// Cascades through a target table without backlink columns of its own.
TEST_F(LinkLists, CascadeBreaksEveryLinkAndStopsAtTheListBeingCleared)
{
    fill(1, {3, 0, 3});
    lists.set_weak_links(false);
    CascadeState state;
    state.strong_only = true;
    state.stop_list_column = &lists;
    state.stop_list_row = 1;
    lists.cascade_row(1, state);
    EXPECT_TRUE(state.rows.empty());
    EXPECT_EQ(p.all_origins(), "0:1 1:- 2:- 3:1,1 4:- 5:-");
    state.stop_list_column = nullptr;
    lists.cascade_row(1, state);
    ASSERT_EQ(state.rows.size(), 2u);
    EXPECT_EQ(state.rows[0].row_ndx, 0u);
    EXPECT_EQ(state.rows[1].row_ndx, 3u);
    EXPECT_EQ(p.all_origins(), "0:- 1:- 2:- 3:- 4:- 5:-");
}

TEST(LinkListsDeath, ChecksComeBeforeAnythingIsReadOrChanged)
{
    test::PairedLinkColumns<LinkListColumn> p{3, 2, true};
    p.links->get_linkview(2)->add(1);
    // The column cannot tell a row past its end from a table whose row
    // count the file's bytes set apart from the column's.
    EXPECT_THROW(p.links->get_linkview(3), InvalidDatabase);
    EXPECT_DEATH(p.links->insert_rows(0, 1, 3, true), "Assertion failed: !insert_nulls");
    auto outcome = test::run_in_child([&] { p.links->move_last_row_over(3, 3, false); });
    EXPECT_TRUE(outcome.aborted);
    EXPECT_NE(test::report_head(outcome.stderr_text).find("src/tessel/column_linklist.cpp"), std::string::npos)
        << outcome.stderr_text;
    EXPECT_NE(outcome.stderr_text.find("Assertion failed: row_ndx < prior_num_rows"), std::string::npos);
}

} // namespace
} // namespace tessel
