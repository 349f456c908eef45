#include <tessel/noinst/changeset_index.hpp>

#include <tessel/sync/changeset.hpp>

#include <support/fatal_report.hpp>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

using namespace tessel;
using _impl::ChangesetIndex;
using sync::Changeset;
using sync::Instruction;

namespace {

Changeset with_slots(size_t n, uint64_t version)
{
    Changeset cs;
    cs.version = version;
    for (size_t i = 0; i < n; ++i)
        cs.push_back(Instruction::ClearTable{});
    return cs;
}

Changeset::iterator at(Changeset& cs, size_t slot, size_t pos = 0)
{
    Changeset::iterator it = cs.begin();
    it.m_inner = cs.slots().data() + slot;
    it.m_pos = pos;
    return it;
}

// Ranges as (first slot, index) .. (end slot, index) pairs.
std::vector<std::pair<size_t, size_t>> slots_of(Changeset& cs, const ChangesetIndex::Ranges& ranges)
{
    std::vector<std::pair<size_t, size_t>> v;
    auto found = ranges.find(&cs);
    if (found == ranges.end())
        return v;
    for (const auto& r : found->second)
        v.emplace_back(size_t(r.begin.m_inner - cs.slots().data()), size_t(r.end.m_inner - cs.slots().data()));
    return v;
}

using P = std::vector<std::pair<size_t, size_t>>;

TEST(ChangesetIndexRanges, PositionsMergeWithTheRangesTheyTouch)
{
    Changeset cs = with_slots(10, 1);
    ChangesetIndex::Ranges ranges;
    ChangesetIndex::add_instruction_at(ranges, cs, at(cs, 5));
    ChangesetIndex::add_instruction_at(ranges, cs, at(cs, 2));
    EXPECT_EQ(slots_of(cs, ranges), (P{{2, 3}, {5, 6}}));
    ChangesetIndex::add_instruction_at(ranges, cs, at(cs, 3));
    EXPECT_EQ(slots_of(cs, ranges), (P{{2, 4}, {5, 6}}));
    ChangesetIndex::add_instruction_at(ranges, cs, at(cs, 4));
    EXPECT_EQ(slots_of(cs, ranges), (P{{2, 6}}));
    ChangesetIndex::add_instruction_at(ranges, cs, at(cs, 3));
    EXPECT_EQ(slots_of(cs, ranges), (P{{2, 6}})) << "a position added twice changes nothing";
    ChangesetIndex::add_instruction_at(ranges, cs, at(cs, 9));
    ChangesetIndex::add_instruction_at(ranges, cs, at(cs, 0));
    EXPECT_EQ(slots_of(cs, ranges), (P{{0, 1}, {2, 6}, {9, 10}}));
    EXPECT_EQ(ranges.find(&cs)->second.back().end, cs.end());
}

TEST(ChangesetIndexRanges, ChangesetsAreOrderedByVersion)
{
    Changeset late = with_slots(2, 9), early = with_slots(2, 3);
    ChangesetIndex::Ranges ranges;
    ChangesetIndex::add_instruction_at(ranges, late, at(late, 0));
    ChangesetIndex::add_instruction_at(ranges, early, at(early, 1));
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges.begin()->first, &early);
}

TEST(ChangesetIndexRanges, PositionsInsideListSlots)
{
    Changeset cs = with_slots(3, 1);
    cs.slots()[1].insert(1, Instruction::ClearTable{});
    ChangesetIndex::Ranges ranges;
    ChangesetIndex::add_instruction_at(ranges, cs, at(cs, 1, 1));
    const auto& r = ranges.find(&cs)->second.at(0);
    EXPECT_EQ(r.begin.m_pos, 1u);
    EXPECT_EQ(r.end, at(cs, 2, 0)) << "the next position after a list's last element";
    ChangesetIndex::add_instruction_at(ranges, cs, at(cs, 1, 0));
    EXPECT_EQ(slots_of(cs, ranges), (P{{1, 2}}));
    EXPECT_EQ(ranges.find(&cs)->second.at(0).begin.m_pos, 0u);

    auto outcome = test::run_in_child([&] { ChangesetIndex::add_instruction_at(ranges, cs, cs.end()); });
    EXPECT_TRUE(outcome.aborted);
    EXPECT_NE(outcome.stderr_text.find("Assertion failed: pos != changeset.end()"), std::string::npos)
        << outcome.stderr_text;
}

} // namespace
