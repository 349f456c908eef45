// The link column of column_link.* (with the shared base of
// column_linkbase.*): its cells, the backlinks it keeps in step through row
// changes, what the backlink column asks of it, and its cascade step.
#include <tessel/column_link.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tessel/cascade_state.hpp>

#include "support/fatal_report.hpp"
#include "support/link_columns.hpp"

namespace tessel {
namespace {

struct LinkColumns : ::testing::Test {
    test::PairedLinkColumns<LinkColumn> p{6, 4, false};
    LinkColumn& links = *p.links;

    // The raw cells: target + 1, 0 for none.
    std::vector<int64_t> cells() const
    {
        std::vector<int64_t> out;
        for (size_t r = 0; r < links.size(); ++r)
            out.push_back(links.get(r));
        return out;
    }
};

TEST_F(LinkColumns, CellsHoldTargetPlusOneAndEveryLinkHasItsBacklink)
{
    EXPECT_EQ(links.set_link(0, 2), npos);
    EXPECT_EQ(links.set_link(1, 2), npos);
    EXPECT_EQ(links.set_link(3, 0), npos);
    EXPECT_EQ(cells(), (std::vector<int64_t>{3, 3, 0, 1, 0, 0}));
    EXPECT_EQ(p.all_origins(), "0:3 1:- 2:0,1 3:-");
    EXPECT_EQ(links.get_link(2), npos);
    EXPECT_TRUE(links.is_null(2));

    // The same target, and npos on a null link, change nothing.
    EXPECT_EQ(links.set_link(0, 2), 2u);
    EXPECT_EQ(links.set_link(2, npos), npos);
    EXPECT_EQ(p.all_origins(), "0:3 1:- 2:0,1 3:-");

    EXPECT_EQ(links.set_link(0, 3), 2u);
    links.set_null(3);
    EXPECT_EQ(cells(), (std::vector<int64_t>{4, 3, 0, 0, 0, 0}));
    EXPECT_EQ(p.all_origins(), "0:- 1:- 2:1 3:0");
}

TEST_F(LinkColumns, InsertedRowsAreNullAndRenumberTheBacklinksOfLaterRows)
{
    links.set_link(1, 0);
    links.set_link(4, 0);
    links.set_link(5, 3);
    links.insert_rows(6, 2, 6, true);
    EXPECT_EQ(p.all_origins(), "0:1,4 1:- 2:- 3:5");
    links.insert_rows(2, 3, 8, true);
    EXPECT_EQ(cells(), (std::vector<int64_t>{0, 1, 0, 0, 0, 0, 0, 1, 4, 0, 0}));
    EXPECT_EQ(p.all_origins(), "0:1,7 1:- 2:- 3:8");
}

TEST_F(LinkColumns, ErasedRowsDropTheirBacklinksUnlessAlreadyBroken)
{
    links.set_link(0, 1);
    links.set_link(1, 1);
    links.set_link(2, 2);
    links.set_link(5, 3);
    links.erase_rows(1, 2, 6, false);
    EXPECT_EQ(p.all_origins(), "0:- 1:0 2:- 3:3");
    // With the backlinks already broken, only later rows are renumbered.
    p.backlinks->remove_one_backlink(1, 0);
    links.erase_rows(0, 1, 4, true);
    EXPECT_EQ(p.all_origins(), "0:- 1:- 2:- 3:2");
    EXPECT_EQ(cells(), (std::vector<int64_t>{0, 0, 4}));
}

TEST_F(LinkColumns, MovingTheLastRowOverKeepsItsTargetsBacklinks)
{
    links.set_link(1, 0);
    links.set_link(5, 0);
    links.set_link(4, 2);
    links.move_last_row_over(1, 6, false);
    EXPECT_EQ(cells(), (std::vector<int64_t>{0, 1, 0, 0, 3}));
    EXPECT_EQ(p.all_origins(), "0:1 1:- 2:4 3:-");
    // The last row itself: its backlink goes, nothing is renumbered.
    links.move_last_row_over(4, 5, false);
    EXPECT_EQ(p.all_origins(), "0:1 1:- 2:- 3:-");
}

TEST_F(LinkColumns, SwappingRowsMovesTheirBacklinks)
{
    links.set_link(0, 1);
    links.set_link(3, 1);
    links.set_link(4, 2);
    // Both link one target: its backlinks stay as they were.
    links.swap_rows(0, 3);
    EXPECT_EQ(p.all_origins(), "0:- 1:0,3 2:4 3:-");
    // A null and a link: the backlink moves to the other row.
    links.swap_rows(2, 4);
    EXPECT_EQ(cells(), (std::vector<int64_t>{2, 0, 3, 2, 0, 0}));
    EXPECT_EQ(p.all_origins(), "0:- 1:0,3 2:2 3:-");
}

TEST_F(LinkColumns, ClearRemovesEveryBacklinkOfThePair)
{
    links.set_link(0, 1);
    links.set_link(1, 1);
    links.set_link(2, 3);
    links.clear(6, false);
    EXPECT_EQ(links.size(), 0u);
    EXPECT_EQ(p.all_origins(), "0:- 1:- 2:- 3:-");
}

TEST_F(LinkColumns, TheBacklinkColumnNullifiesRenumbersAndSwapsLinks)
{
    links.set_link(0, 1);
    links.set_link(1, 2);
    links.nullify_link(0, 1);
    links.update_link(1, 2, 0);
    EXPECT_EQ(cells(), (std::vector<int64_t>{0, 1, 0, 0, 0, 0}));
    links.swap_link(1, 0, 3);
    EXPECT_EQ(links.get_link(1), 3u);
    links.swap_link(1, 0, 3);
    EXPECT_EQ(links.get_link(1), 0u);
    links.swap_link(1, 2, 3); // neither target: unchanged
    EXPECT_EQ(links.get_link(1), 0u);
    // None of these touches the backlinks: the backlink column does that.
    EXPECT_EQ(p.all_origins(), "0:- 1:0 2:1 3:-");
}

// Cascades through a target table without backlink columns of its own: a
// target the cascade reaches has no other backlink to count.
TEST_F(LinkColumns, CascadeStepSchedulesTargetsOnceAndStopsWhereAsked)
{
    links.set_link(0, 2);
    links.set_link(1, 2);
    links.set_link(2, 3);
    CascadeState state;
    state.strong_only = true;
    links.cascade_row(0, state);
    links.cascade_row(1, state);
    ASSERT_EQ(state.rows.size(), 1u);
    EXPECT_EQ(state.rows[0].row_ndx, 2u);
    EXPECT_FALSE(state.rows[0].is_ordered_removal());
    EXPECT_EQ(p.all_origins(), "0:- 1:- 2:- 3:2");

    // Weak links break their backlink but schedule nothing, unless every
    // link counts.
    links.set_weak_links(true);
    links.cascade_row(2, state);
    EXPECT_EQ(state.rows.size(), 1u);
    EXPECT_EQ(p.all_origins(), "0:- 1:- 2:- 3:-");
    p.backlinks->add_backlink(3, 2);
    state.strong_only = false;
    links.cascade_row(2, state);
    EXPECT_EQ(state.rows.size(), 2u);

    links.set_weak_links(false);
    links.set_link(3, 1);
    state.stop_table = p.target.get();
    links.cascade_row(3, state);
    EXPECT_EQ(state.rows.size(), 2u);
    EXPECT_EQ(p.all_origins(), "0:- 1:- 2:- 3:-");
}

TEST_F(LinkColumns, CascadeOverAllRowsFollowsStrongLinksOnly)
{
    links.set_link(0, 1);
    links.set_link(4, 3);
    CascadeState state;
    links.set_weak_links(true);
    links.cascade_all_rows(6, state);
    EXPECT_TRUE(state.rows.empty());
    EXPECT_EQ(p.all_origins(), "0:- 1:- 2:- 3:-");

    links.set_weak_links(false);
    p.backlinks->add_backlink(1, 0);
    p.backlinks->add_backlink(3, 4);
    links.cascade_all_rows(6, state);
    ASSERT_EQ(state.rows.size(), 2u);
    EXPECT_EQ(state.rows[0].row_ndx, 1u);
    EXPECT_EQ(state.rows[1].row_ndx, 3u);
}

TEST_F(LinkColumns, StrengthFollowsTheSpecAndReplayedChangesMarkTheTarget)
{
    links.mark(1 | 4);
    EXPECT_FALSE(p.target->is_marked());
    links.adjust_acc_merge_rows(0, 1);
    EXPECT_FALSE(p.target->is_marked());
    links.mark(2);
    EXPECT_TRUE(p.target->is_marked());
    p.target->set_mark(false);
    links.adjust_acc_swap_rows(0, 1);
    EXPECT_TRUE(p.target->is_marked());
}

TEST(LinkColumnsDeath, RowOperationsCheckTheirRowsFirst)
{
    test::PairedLinkColumns<LinkColumn> p{3, 2, false};
    p.links->set_link(2, 1);
    EXPECT_DEATH(p.links->insert_rows(0, 1, 3, false), "Assertion failed: insert_nulls");
    EXPECT_DEATH(p.links->insert_rows(4, 1, 3, true), "Assertion failed: row_ndx <= prior_num_rows");
    EXPECT_DEATH(p.links->erase_rows(2, 2, 3, false),
                 "Assertion failed: row_ndx <= prior_num_rows - num_rows_to_erase");
    // One past the last row has no cell to read: the check comes before
    // anything is read or changed.
    auto outcome = test::run_in_child([&] { p.links->move_last_row_over(3, 3, false); });
    EXPECT_TRUE(outcome.aborted);
    EXPECT_NE(test::report_head(outcome.stderr_text)
                  .find("src/tessel/column_link.cpp"),
              std::string::npos)
        << outcome.stderr_text;
    EXPECT_NE(outcome.stderr_text.find("Assertion failed: row_ndx < prior_num_rows"), std::string::npos);
    EXPECT_DEATH(p.links->set_target_table(*p.target), "Assertion failed: !m_target_table");
}

} // namespace
} // namespace tessel
