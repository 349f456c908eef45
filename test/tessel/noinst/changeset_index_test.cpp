/*
 * Exercises an index that tells which instructions of a batch of changesets may conflict.
 * Positions are collected as ranges for each changeset, while links and link columns join objects
 * and classes into conflict groups; a query returns the ranges of the group that an object or
 * class belongs to. The helpers build changesets, scan all of them before adding the incoming
 * ones, and flatten ranges into plain slot numbers for comparison. Further tests cover destructive
 * schema changes, erasing during a walk, string buffers that move, and misuse that must abort.
 */
#include <tessel/noinst/changeset_index.hpp>

#include <tessel/sync/changeset.hpp>

#include <support/fatal_report.hpp>

#include "support/changeset_builder.hpp"

#include <gtest/gtest.h>

#include <string>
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

// The iterator is put together by hand and points into the slot storage, so the changeset needs
// all its slots before this is called. A slot equal to the number of slots gives the end position.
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
    // Ends are exclusive, and m_pos is dropped: ranges that begin at different elements of one
    // list slot look alike here, so tests about list elements read m_pos themselves.
    for (const auto& r : found->second)
        v.emplace_back(size_t(r.begin.m_inner - cs.slots().data()), size_t(r.end.m_inner - cs.slots().data()));
    return v;
}

using P = std::vector<std::pair<size_t, size_t>>;

TEST(ChangesetIndexRanges, PositionsMergeWithTheRangesTheyTouch)
{
    Changeset cs = with_slots(10, 1);
    ChangesetIndex::Ranges ranges;
    // Slots 5 and 2 arrive out of order and must come out sorted. Slot 3 then extends {2, 3} to
    // {2, 4}, and slot 4 closes the gap, so that {2, 4} and {5, 6} become {2, 6}.
    ChangesetIndex::add_instruction_at(ranges, cs, at(cs, 5));
    ChangesetIndex::add_instruction_at(ranges, cs, at(cs, 2));
    EXPECT_EQ(slots_of(cs, ranges), (P{{2, 3}, {5, 6}}));
    ChangesetIndex::add_instruction_at(ranges, cs, at(cs, 3));
    EXPECT_EQ(slots_of(cs, ranges), (P{{2, 4}, {5, 6}}));
    ChangesetIndex::add_instruction_at(ranges, cs, at(cs, 4));
    EXPECT_EQ(slots_of(cs, ranges), (P{{2, 6}}));
    ChangesetIndex::add_instruction_at(ranges, cs, at(cs, 3));
    EXPECT_EQ(slots_of(cs, ranges), (P{{2, 6}})) << "a position added twice changes nothing";
    // Neither slot touches {2, 6}, since slot 1 and slots 6 to 8 lie between, so each becomes a
    // range of its own.
    ChangesetIndex::add_instruction_at(ranges, cs, at(cs, 9));
    ChangesetIndex::add_instruction_at(ranges, cs, at(cs, 0));
    EXPECT_EQ(slots_of(cs, ranges), (P{{0, 1}, {2, 6}, {9, 10}}));
    EXPECT_EQ(ranges.find(&cs)->second.back().end, cs.end());
}

TEST(ChangesetIndexRanges, ChangesetsAreOrderedByVersion)
{
    Changeset late = with_slots(2, 9), early = with_slots(2, 3);
    ChangesetIndex::Ranges ranges;
    // The newer changeset goes in first, so finding the older one at the front shows that version,
    // not insertion, sets the order.
    ChangesetIndex::add_instruction_at(ranges, late, at(late, 0));
    ChangesetIndex::add_instruction_at(ranges, early, at(early, 1));
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges.begin()->first, &early);
}

TEST(ChangesetIndexRanges, PositionsInsideListSlots)
{
    Changeset cs = with_slots(3, 1);
    // Slot 1 now holds two instructions, so a position in it needs an element index besides the
    // slot.
    cs.slots()[1].insert(1, Instruction::ClearTable{});
    ChangesetIndex::Ranges ranges;
    ChangesetIndex::add_instruction_at(ranges, cs, at(cs, 1, 1));
    const auto& r = ranges.find(&cs)->second.at(0);
    EXPECT_EQ(r.begin.m_pos, 1u);
    EXPECT_EQ(r.end, at(cs, 2, 0)) << "the next position after a list's last element";
    // Element 0 lies directly before the range, which grows backwards from (1, 1) to (1, 0). The
    // slot pair is {1, 2} either way, so only m_pos shows the change.
    ChangesetIndex::add_instruction_at(ranges, cs, at(cs, 1, 0));
    EXPECT_EQ(slots_of(cs, ranges), (P{{1, 2}}));
    // Looked up again, because the addition above may have moved or replaced the range that r
    // refers to.
    EXPECT_EQ(ranges.find(&cs)->second.at(0).begin.m_pos, 0u);

    // The end position names no instruction, so adding it fails an assertion. The abort happens in
    // a child process, whose error output is then searched for the message.
    auto outcome = test::run_in_child([&] { ChangesetIndex::add_instruction_at(ranges, cs, cs.end()); });
    EXPECT_TRUE(outcome.aborted);
    EXPECT_NE(outcome.stderr_text.find("Assertion failed: pos != changeset.end()"), std::string::npos)
        << outcome.stderr_text;
}

// --- Conflict groups ---

using test::oid;

// A changeset of the given version, built instruction by instruction.
struct Builder : test::ChangesetBuilder {
    explicit Builder(uint64_t version)
    {
        cs.version = version;
    }
};

// The slots a walk over the ranges visits, as (changeset version, slot).
std::vector<std::pair<uint64_t, size_t>> walk(ChangesetIndex::Ranges* ranges)
{
    std::vector<std::pair<uint64_t, size_t>> v;
    // Iterators compare only when both belong to the same ranges, so the end is made from the same
    // pointer as the start.
    ChangesetIndex::RangeIterator end(ranges, true);
    for (ChangesetIndex::RangeIterator it(ranges); it != end; ++it)
        v.emplace_back(it.m_outer->first->version, size_t(it.m_pos.m_inner - it.m_outer->first->slots().data()));
    return v;
}

using W = std::vector<std::pair<uint64_t, size_t>>;

ChangesetIndex::GlobalID gid(const char* table, uint64_t object)
{
    return ChangesetIndex::GlobalID{StringData(table), oid(object)};
}

// Indexes the incoming changesets after scanning them and the local ones.
void index_batch(ChangesetIndex& index, std::vector<Changeset*> incoming, std::vector<Changeset*> local)
{
    // All scans come before the first add, because a link in any changeset, even a local one, can
    // decide which group an incoming instruction belongs to. Local changesets are scanned but not
    // added, so a walk shows incoming instructions alone.
    for (Changeset* cs : incoming)
        index.scan_changeset(*cs);
    for (Changeset* cs : local)
        index.scan_changeset(*cs);
    for (Changeset* cs : incoming)
        index.add_changeset(*cs);
}

TEST(ChangesetIndexGroups, EachObjectWalksItsOwnInstructionsWithTheirSelectTable)
{
    // 0 SelectTable A, 1 Create 1, 2 Set 1, 3 Create 2, 4 Set 1, 5 SelectTable B, 6 Create 1
    Builder in(7);
    in.table("A").create(1).set(1, 5).create(2).set(1, 6).table("B").create(1);
    Builder in2(4);
    in2.table("A").set(2, 1);
    ChangesetIndex index;
    index_batch(index, {&in.cs, &in2.cs}, {});
    // The groups are A.1, A.2 and B.1; A.2 is touched by both changesets but counts once.
    EXPECT_EQ(index.get_num_conflict_groups(), 3u);
    // Two ranges in one changeset: the selection of the first carries over.
    EXPECT_EQ(walk(index.get_modifications_for_object(gid("A", 1))), (W{{7, 0}, {7, 1}, {7, 2}, {7, 4}}));
    // Changesets walked by version, not by the order they were added.
    EXPECT_EQ(walk(index.get_modifications_for_object(gid("A", 2))), (W{{4, 0}, {4, 1}, {7, 0}, {7, 3}}));
    // This object has the same number as A.1 but is in another table, so it has its own group and
    // its own SelectTable.
    EXPECT_EQ(walk(index.get_modifications_for_object(gid("B", 1))), (W{{7, 5}, {7, 6}}));
    EXPECT_TRUE(walk(index.get_modifications_for_object(gid("B", 2))).empty());
    EXPECT_TRUE(walk(index.get_schema_changes_for_class("A")).empty());
    EXPECT_EQ(walk(&index.everything()).size(), 7u + 2u);
}

TEST(ChangesetIndexGroups, ALocalLinkJoinsTheGroupsOfBothObjects)
{
    Builder in(3);
    // Slots: 0 SelectTable A, 1 Set A.1, 2 SelectTable B, 3 Set B.2, 4 Set B.3.
    in.table("A").set(1, 1).table("B").set(2, 1).set(3, 1);
    Builder local(1);
    // Only the local changeset links A.1 to B.2, yet the incoming instructions on both objects
    // must end up in one group.
    local.table("A").set_link(1, "B", 2);
    ChangesetIndex index;
    index_batch(index, {&in.cs}, {&local.cs});
    EXPECT_EQ(index.get_num_conflict_groups(), 2u);
    ChangesetIndex::Ranges* a1 = index.get_modifications_for_object(gid("A", 1));
    EXPECT_EQ(a1, index.get_modifications_for_object(gid("B", 2)));
    EXPECT_EQ(walk(a1), (W{{3, 0}, {3, 1}, {3, 2}, {3, 3}}));
    // SelectTable B at slot 2 is in the ranges of both groups, as each needs it to give its own
    // Set a table.
    EXPECT_EQ(walk(index.get_modifications_for_object(gid("B", 3))), (W{{3, 2}, {3, 4}}));
    // An object that no changeset mentions gets an empty set of ranges, not a null pointer.
    EXPECT_TRUE(index.get_modifications_for_object(gid("A", 9))->empty());
}

TEST(ChangesetIndexGroups, ListLinksJoinTheListOwnerAndTheTargetWithTheSelectField)
{
    // 0 SelectTable A, 1 SelectField A.1 -> B, 2 ArrayInsert link B.5, 3 SelectTable B, 4 Set B.5
    Builder in(2);
    in.table("A").field(1, "list", "B").list_insert_link(0, 5).table("B").set(5, 1);
    ChangesetIndex index;
    index_batch(index, {&in.cs}, {});
    ChangesetIndex::Ranges* r = index.get_modifications_for_object(gid("A", 1));
    EXPECT_EQ(r, index.get_modifications_for_object(gid("B", 5)));
    // The SelectField at slot 1 is part of the walk, since the insert after it depends on the
    // owner and list selected there.
    EXPECT_EQ(walk(r), (W{{2, 0}, {2, 1}, {2, 2}, {2, 3}, {2, 4}}));
}

TEST(ChangesetIndexGroups, LinkColumnsJoinSchemaGroupsAndTheLargerGroupAbsorbs)
{
    Builder in(5);
    Instruction::AddTable at;
    at.table = in.s("X");
    in.add(at).table("X").add_column("c", type_Int).add_column("to_y", type_Link, "Y").table("Z").add_column(
        "i", type_Int);
    ChangesetIndex index;
    index_batch(index, {&in.cs}, {});
    // The link column puts X and Y in one group although Y has no instruction of its own. The
    // integer columns join nothing, so Z stays apart.
    EXPECT_EQ(index.get_num_conflict_groups(), 2u);
    ChangesetIndex::Ranges* x = index.get_schema_changes_for_class("X");
    EXPECT_EQ(x, index.get_schema_changes_for_class("Y"));
    EXPECT_EQ(walk(x), (W{{5, 0}, {5, 1}, {5, 2}, {5, 3}}));
    EXPECT_EQ(walk(index.get_schema_changes_for_class("Z")), (W{{5, 4}, {5, 5}}));

    ChangesetIndex groups;
    auto& big = groups.object_conflict_group(gid("A", 1));
    groups.merge_conflict_groups(big, groups.object_conflict_group(gid("A", 2)));
    auto& small = groups.object_conflict_group(gid("A", 3));
    // The group of two is passed second here and still survives, so size decides and not the order
    // of the arguments. The reference small is not used afterwards, because its group has been
    // absorbed.
    groups.merge_conflict_groups(small, big);
    EXPECT_EQ(groups.get_num_conflict_groups(), 1u);
    EXPECT_EQ(&groups.object_conflict_group(gid("A", 3)), &big) << "the larger group absorbs the smaller";
    EXPECT_EQ(big.size, 3u);
    EXPECT_EQ(big.objects.at("A").size(), 3u);
    // Merging a group with itself must change nothing; absorbing its own contents would lose or
    // double them.
    groups.merge_conflict_groups(big, big);
    EXPECT_EQ(groups.get_num_conflict_groups(), 1u);
}

TEST(ChangesetIndexGroups, DestructiveChangesOnEitherSideMakeEveryQueryAnswerEverything)
{
    for (Instruction destructive : {Instruction(Instruction::ClearTable{}), Instruction(Instruction::EraseColumn{}),
                                    Instruction(Instruction::EraseTable{})}) {
        // A destructive change has the same effect when it is seen only by scanning a local
        // changeset, so each kind is tried on both sides.
        for (bool local_side : {true, false}) {
            Builder in(2), local(1), tombstones(3);
            in.table("A").set(1, 1);
            local.table("A").set(2, 1);
            (local_side ? local : in).add(destructive);
            tombstones.table("A").set(1, 1);
            // Erasing the single instruction of each slot leaves the slots in place but empty.
            tombstones.cs.slots()[0].erase(0);
            tombstones.cs.slots()[1].erase(0);
            ChangesetIndex index;
            index_batch(index, {&in.cs, &tombstones.cs}, {&local.cs});
            SCOPED_TRACE(int(destructive.type));
            EXPECT_TRUE(index.contains_destructive_schema_changes());
            // No groups are kept in this state. The queries below name an object and a class that
            // no changeset mentions, and still get the very same ranges as everything().
            EXPECT_EQ(index.get_num_conflict_groups(), 0u);
            EXPECT_EQ(index.get_modifications_for_object(gid("B", 7)), &index.everything());
            EXPECT_EQ(index.get_schema_changes_for_class("Q"), &index.everything());
            EXPECT_EQ(index.everything().size(), 1u) << "a changeset of tombstones has no entry";
            // That is two instructions when the destructive one is local and three when it is
            // incoming.
            EXPECT_EQ(walk(&index.everything()).size(), in.cs.size());
        }
    }
}

TEST(ChangesetIndexGroups, ErasingMovesToTheNextRangeChangesetOrEnd)
{
    // Object A.1: version 1 slots 0..1 and 3; version 2 slots 0..1.
    Builder first(1), second(2);
    first.table("A").set(1, 1).set(2, 1).set(1, 2);
    second.table("A").set(1, 3);
    ChangesetIndex index;
    index_batch(index, {&first.cs, &second.cs}, {});
    ChangesetIndex::Ranges* r = index.get_modifications_for_object(gid("A", 1));
    ASSERT_EQ(walk(r), (W{{1, 0}, {1, 1}, {1, 3}, {2, 0}, {2, 1}}));
    ChangesetIndex::RangeIterator end(r, true);

    ChangesetIndex::RangeIterator it(r);
    ++it; // version 1, slot 1: the last of its range
    // The returned iterator replaces the old one, so a loop that erases must not advance as well,
    // or it would pass over an instruction.
    it = index.erase_instruction(it);
    EXPECT_EQ(it.m_pos.m_inner, first.cs.slots().data() + 3) << "on to the next range";
    it = index.erase_instruction(it);
    EXPECT_EQ(it.m_outer->first, &second.cs) << "on to the next changeset";
    EXPECT_EQ(it.m_pos.m_inner, second.cs.slots().data());
    ++it;
    it = index.erase_instruction(it);
    EXPECT_TRUE(it == end);
    // The size counts live instructions, not slots: the first changeset lost slots 1 and 3 of its
    // four, the second lost slot 1 of its two.
    EXPECT_EQ(first.cs.size(), 2u);
    EXPECT_EQ(second.cs.size(), 1u);
    // The ranges stay; a walk passes over the tombstones' positions.
    EXPECT_EQ(walk(r).size(), 5u);

    // Inside a list the next element takes the erased one's place.
    Builder listy(3);
    listy.table("A").set(1, 1);
    listy.cs.slots()[1].insert(1, Instruction::EraseObject{oid(1)});
    ChangesetIndex li;
    index_batch(li, {&listy.cs}, {});
    ChangesetIndex::RangeIterator lit(li.get_modifications_for_object(gid("A", 1)));
    ++lit;
    auto next = li.erase_instruction(lit);
    // Erasing element 0 moves EraseObject from index 1 to index 0, so the position is unchanged
    // but names another instruction.
    EXPECT_EQ(next.m_pos, lit.m_pos);
    EXPECT_EQ(next.m_pos->type, Instruction::Type::EraseObject);
}

// A merge adds strings to the changesets it indexed; names keep finding
// their groups after every changeset's string buffer has moved.
TEST(ChangesetIndexGroups, NamesOutliveTheStringBuffersTheyWereReadFrom)
{
    Builder in(2), local(1);
    in.table("A").set(1, 1).add_column("to_b", type_Link, "B");
    local.table("C").set(2, 1).table("A").set(3, 1);
    ChangesetIndex index;
    index_batch(index, {&in.cs}, {&local.cs});
    const size_t groups = index.get_num_conflict_groups();
    for (Builder* b : {&in, &local}) {
        const char* before = b->cs.string_buffer().data();
        // A string twice as long as the capacity cannot fit, which forces a new buffer. The
        // assertion below confirms the move, as the lookups would prove nothing without it.
        b->cs.intern_string(std::string(2 * b->cs.string_buffer().capacity(), 'x'));
        ASSERT_NE(b->cs.string_buffer().data(), before);
    }
    EXPECT_EQ(walk(index.get_modifications_for_object(gid("A", 1))), (W{{2, 0}, {2, 1}}));
    EXPECT_EQ(walk(index.get_schema_changes_for_class("A")), (W{{2, 0}, {2, 2}}));
    EXPECT_EQ(index.get_schema_changes_for_class("B"), index.get_schema_changes_for_class("A"));
    ChangesetIndex::ConflictGroup& c2 = index.object_conflict_group(gid("C", 2));
    // Asking for a group creates it when the name is not found, so an unchanged count shows that
    // C.2 was found.
    EXPECT_EQ(index.get_num_conflict_groups(), groups) << "no group is made afresh";
    index.merge_conflict_groups(c2, index.object_conflict_group(gid("A", 3)));
    EXPECT_EQ(&index.object_conflict_group(gid("C", 2)), &index.object_conflict_group(gid("A", 3)));
    EXPECT_EQ(index.get_num_conflict_groups(), groups - 1);
}

TEST(ChangesetIndexGroups, IteratorsOverDifferentRangesDoNotCompare)
{
    ChangesetIndex::Ranges a, b;
    // Both sets are empty, so their iterators could pass for equal; the check aborts instead of
    // giving an answer.
    auto outcome = test::run_in_child([&] {
        bool equal = ChangesetIndex::RangeIterator(&a) == ChangesetIndex::RangeIterator(&b);
        (void)equal;
    });
    EXPECT_TRUE(outcome.aborted);
    EXPECT_NE(outcome.stderr_text.find("Assertion failed: m_ranges == other.m_ranges"), std::string::npos);
}

} // namespace
