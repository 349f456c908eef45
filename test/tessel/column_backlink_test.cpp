// The backlink column of column_backlink.*: its three cell forms, the changes
// its origin column makes, and what it tells the origin column when rows of
// its own table change.
#include <tessel/column_backlink.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <tessel/alloc_slab.hpp>
#include <tessel/cascade_state.hpp>
#include <tessel/column_linkbase.hpp>
#include <tessel/table.hpp>

namespace tessel {
namespace {

// An origin column that records what the backlink column asks of it, with
// a row for every origin the tests name (a backlink past the origin table is
// damage).
class RecordingOrigin : public LinkColumnBase {
public:
    explicit RecordingOrigin(Allocator& alloc)
        : LinkColumnBase(alloc, IntegerColumn::create(alloc, Array::type_Normal, 16), nullptr, 3)
    {
    }
    ~RecordingOrigin() noexcept override
    {
        destroy();
    }

    std::vector<std::string> calls;

    void nullify_link(size_t row, size_t old_target) override
    {
        calls.push_back("nullify " + std::to_string(row) + " " + std::to_string(old_target));
    }
    void update_link(size_t row, size_t old_target, size_t new_target) override
    {
        calls.push_back("update " + std::to_string(row) + " " + std::to_string(old_target) + "->" +
                        std::to_string(new_target));
    }
    void swap_link(size_t row, size_t target_1, size_t target_2) override
    {
        calls.push_back("swap " + std::to_string(row) + " " + std::to_string(target_1) + "<->" +
                        std::to_string(target_2));
    }
    bool links_past(size_t) const override
    {
        return false;
    }
};

// A backlink column of some target rows paired with a recording origin.
template <class Alloc>
struct BacklinksOn : ::testing::Test {
    Alloc alloc;
    RecordingOrigin origin{alloc};
    BacklinkColumn col{alloc, IntegerColumn::create(alloc, Array::type_HasRefs, 8), 0};

    BacklinksOn()
    {
        col.set_origin_column(origin);
    }
    ~BacklinksOn() override
    {
        col.destroy();
    }

    std::vector<size_t> origins(size_t row)
    {
        std::vector<size_t> out;
        for (size_t i = 0; i < col.get_backlink_count(row); ++i)
            out.push_back(col.get_backlink(row, i));
        return out;
    }
    // The stored cell, with a list shown as its entries.
    std::string cell(size_t row)
    {
        int64_t v = col.get(row);
        if (v == 0 || (v & 1) != 0)
            return std::to_string(v);
        std::string s = "list";
        IntegerColumn list(alloc, ref_type(v));
        for (size_t i = 0; i < list.size(); ++i)
            s += " " + std::to_string(list.get(i));
        return s;
    }
    std::vector<std::string> take_calls()
    {
        return std::exchange(origin.calls, {});
    }
};

using Backlinks = BacklinksOn<DefaultAllocator>;

// A file's allocator, attached before the columns are made on it: unlike
// the heap, it keeps the damage mark.
struct FileAlloc : SlabAlloc {
    FileAlloc()
    {
        attach_empty();
    }
};
using BacklinksOnAFile = BacklinksOn<FileAlloc>;

TEST_F(Backlinks, CellsHoldNothingOneTaggedOriginOrAList)
{
    EXPECT_EQ(cell(5), "0");
    col.add_backlink(5, 3);
    EXPECT_EQ(cell(5), "7");
    col.add_backlink(5, 8);
    EXPECT_EQ(cell(5), "list 3 8");
    col.add_backlink(5, 3);
    EXPECT_EQ(cell(5), "list 3 8 3");
    EXPECT_EQ(col.get_backlink_count(5), 3u);

    // The first of two equal origins goes; a list of one is tagged again.
    col.remove_one_backlink(5, 3);
    EXPECT_EQ(cell(5), "list 8 3");
    col.remove_one_backlink(5, 3);
    EXPECT_EQ(cell(5), "17");
    col.remove_one_backlink(5, 8);
    EXPECT_EQ(cell(5), "0");
    EXPECT_EQ(col.get_backlink_count(5), 0u);
    // Every root keeps its refs flag, so lists are freed with the column.
    EXPECT_TRUE(col.get_tree().get_root_array().has_refs());
}

TEST_F(Backlinks, UpdateAndSwapTouchTheNamedOrigins)
{
    col.add_backlink(1, 4);
    col.add_backlink(2, 4);
    col.add_backlink(2, 6);
    col.add_backlink(2, 4);
    col.update_backlink(1, 4, 9);
    col.update_backlink(2, 4, 5);
    EXPECT_EQ(cell(1), "19");
    EXPECT_EQ(cell(2), "list 5 6 4");

    col.swap_backlinks(1, 0, 2); // neither origin: unchanged
    EXPECT_EQ(cell(1), "19");
    col.swap_backlinks(1, 2, 9);
    EXPECT_EQ(cell(1), "5");
    col.swap_backlinks(2, 4, 6); // every occurrence of both
    EXPECT_EQ(cell(2), "list 5 4 6");
}

TEST_F(Backlinks, ManyBacklinksOfOneRowGrowAListTree)
{
    for (size_t i = 0; i < 2500; ++i)
        col.add_backlink(3, i % 7);
    EXPECT_EQ(col.get_backlink_count(3), 2500u);
    EXPECT_EQ(col.get_backlink(3, 2499), 2499u % 7);
    for (size_t i = 0; i < 2499; ++i)
        col.remove_one_backlink(3, i % 7);
    EXPECT_EQ(cell(3), std::to_string(2 * (2499 % 7) + 1));
}

TEST_F(Backlinks, RemovingAllBacklinksFreesEveryList)
{
    col.add_backlink(0, 1);
    col.add_backlink(2, 1);
    col.add_backlink(2, 2);
    col.remove_all_backlinks(8);
    for (size_t r = 0; r < 8; ++r)
        EXPECT_EQ(cell(r), "0");
    EXPECT_TRUE(take_calls().empty());
}

TEST_F(Backlinks, InsertingRowsRenumbersLinksFromTheTop)
{
    col.add_backlink(1, 0);
    col.add_backlink(3, 2);
    col.add_backlink(3, 5);
    col.add_backlink(7, 1);
    col.insert_rows(8, 2, 8, false);
    EXPECT_TRUE(take_calls().empty());
    col.insert_rows(2, 1, 10, false);
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"update 1 7->8", "update 2 3->4", "update 5 3->4"}));
    EXPECT_EQ(cell(4), "list 2 5");
    EXPECT_EQ(cell(2), "0");
    EXPECT_EQ(col.size(), 11u);
}

TEST_F(Backlinks, ErasingRowsNullifiesTheirLinksAndRenumbersLaterOnes)
{
    col.add_backlink(2, 0);
    col.add_backlink(2, 4);
    col.add_backlink(3, 1);
    col.add_backlink(5, 6);
    col.add_backlink(5, 6);
    // The flag changes nothing: links into going rows are always nullified.
    col.erase_rows(2, 2, 8, true);
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"nullify 0 2", "nullify 4 2", "nullify 1 3", "update 6 5->3",
                                                       "update 6 5->3"}));
    EXPECT_EQ(col.size(), 6u);
    EXPECT_EQ(cell(3), "list 6 6");
}

TEST_F(Backlinks, MovingTheLastRowOverNullifiesAndRenumbers)
{
    col.add_backlink(1, 3);
    col.add_backlink(7, 4);
    col.add_backlink(7, 2);
    col.move_last_row_over(1, 8, false);
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"nullify 3 1", "update 4 7->1", "update 2 7->1"}));
    EXPECT_EQ(cell(1), "list 4 2");
    // The last row itself renumbers nothing.
    col.move_last_row_over(6, 7, false);
    EXPECT_TRUE(take_calls().empty());
    col.move_last_row_over(1, 6, true);
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"nullify 4 1", "nullify 2 1"}));
}

TEST_F(Backlinks, SwappingRowsTellsEachDistinctOriginOnce)
{
    col.add_backlink(1, 5);
    col.add_backlink(1, 2);
    col.add_backlink(4, 5);
    col.add_backlink(4, 5);
    col.swap_rows(1, 4);
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"swap 2 1<->4", "swap 5 1<->4"}));
    EXPECT_EQ(cell(1), "list 5 5");
    EXPECT_EQ(cell(4), "list 5 2");
}

TEST_F(Backlinks, ClearNullifiesEveryLinkAndKeepsTheRefsFlag)
{
    for (size_t i = 0; i < 1500; ++i)
        col.insert_rows(col.size(), 1, col.size(), false);
    col.add_backlink(0, 1);
    col.add_backlink(1200, 2);
    col.add_backlink(1200, 3);
    ASSERT_TRUE(col.get_tree().get_root_array().is_inner_bptree_node());
    col.clear(col.size(), true);
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"nullify 1 0", "nullify 2 1200", "nullify 3 1200"}));
    EXPECT_EQ(col.size(), 0u);
    EXPECT_TRUE(col.get_tree().get_root_array().has_refs());
    col.insert_rows(0, 1, 0, false);
    col.add_backlink(0, 1);
    col.add_backlink(0, 2);
    EXPECT_EQ(cell(0), "list 1 2");
}

TEST_F(Backlinks, CascadeRecordsNullificationsOnlyWhenAsked)
{
    col.add_backlink(2, 0);
    col.add_backlink(2, 6);
    col.add_backlink(4, 1);
    CascadeState state;
    col.cascade_row(2, state);
    col.cascade_all_rows(8, state);
    EXPECT_TRUE(state.nullified_links.empty());

    state.record_nullifications = true;
    col.cascade_row(2, state);
    ASSERT_EQ(state.nullified_links.size(), 2u);
    EXPECT_EQ(state.nullified_links[1].origin_row, 6u);
    EXPECT_EQ(state.nullified_links[1].target_row, 2u);
    EXPECT_EQ(state.nullified_links[1].origin_column, 3u);
    state.nullified_links.clear();
    col.cascade_all_rows(8, state);
    EXPECT_EQ(state.nullified_links.size(), 3u);
    EXPECT_EQ(state.nullified_links[2].target_row, 4u);
    EXPECT_EQ(cell(2), "list 0 6");
    EXPECT_TRUE(take_calls().empty());
}

// Only a damaged file makes an origin's change disagree with the backlinks,
// or a backlink name a row past the origin table: refused where it is met.
// The column lives on the heap, which keeps no damage mark (a file's
// allocator marks the transaction as one that can only be rolled back).
TEST_F(Backlinks, DisagreementWithTheOriginIsRefusedAsDamage)
{
    col.add_backlink(1, 3);
    col.add_backlink(2, 3);
    col.add_backlink(2, 4);
    col.add_backlink(3, 20);
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"a link without a backlink", [&] { col.remove_one_backlink(0, 3); }},
        {"a backlink naming another row", [&] { col.remove_one_backlink(1, 4); }},
        {"a list without the origin", [&] { col.remove_one_backlink(2, 5); }},
        {"renumbering a backlink naming another row", [&] { col.update_backlink(1, 4, 5); }},
        {"renumbering a missing backlink", [&] { col.update_backlink(2, 5, 6); }},
        {"a swap without a backlink", [&] { col.swap_backlinks(0, 1, 2); }},
        {"a backlink past the origin table", [&] { col.move_last_row_over(3, 8, false); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        alloc.forget_damage();
        try {
            change();
            ADD_FAILURE() << "not refused";
        }
        catch (const InvalidDatabase& e) {
            EXPECT_NE(std::string(e.message()).find("links and backlinks disagree"), std::string::npos);
        }
        EXPECT_FALSE(alloc.met_damage());
    }
    EXPECT_TRUE(take_calls().empty());
}

// A stored origin row past the origin's rows, alone in its cell or in a
// list: the caller reads that row next, so the read hands out a row the
// origin has (row 0), marked.
TEST_F(BacklinksOnAFile, AnOriginRowPastTheOriginReadsAsARowOfItAndMarks)
{
    col.add_backlink(1, 20);
    col.add_backlink(2, 3);
    col.add_backlink(2, 16);
    alloc.forget_damage();
    EXPECT_EQ(col.get_backlink(2, 0), 3u);
    EXPECT_FALSE(alloc.met_damage());
    for (auto [row, ndx] : {std::pair<size_t, size_t>{1, 0}, {2, 1}}) {
        EXPECT_EQ(col.get_backlink(row, ndx), 0u);
        EXPECT_TRUE(alloc.met_damage());
        alloc.forget_damage();
    }
}

using BacklinksDeath = Backlinks;

TEST_F(BacklinksDeath, DisagreementWithTheOriginIsFatal)
{
    col.add_backlink(1, 3);
    col.add_backlink(2, 3);
    col.add_backlink(2, 4);
    EXPECT_DEATH(col.get_backlink(0, 0), "Assertion failed: value != 0");
    EXPECT_DEATH(col.get_backlink(1, 1), "Assertion failed: backlink_ndx == 0");
    EXPECT_DEATH(col.get_backlink(2, 2),
                 "Assertion failed: backlink_ndx < ColumnBase::get_size_from_ref\\(ref, get_alloc\\(\\)\\)");
    EXPECT_DEATH(col.insert_rows(0, 1, 8, true), "Assertion failed: !insert_nulls");
    EXPECT_DEATH(col.move_last_row_over(8, 8, false), "Assertion failed: row_ndx < prior_num_rows");
    EXPECT_DEATH(col.compare_values(1, 2), "Assertion failed: false");
}

} // namespace
} // namespace tessel
