/*
 * Tests the per-table sequence numbers and the collision records that map object ids to local ids.
 * The fixture hangs the state below a root array, and its helpers read the underlying arrays
 * directly, so the stored layout is checked as well as the returned values. A local id is normally
 * the low 63 bits of the object id. After a collision it is the top bit combined with the table's
 * next sequence number, so both features draw on the same counter.
 */
#include <tessel/noinst/object_id_history_state.hpp>

#include <gtest/gtest.h>

#include <vector>

using namespace tessel;
using _impl::ObjectIDHistoryState;
using sync::ObjectID;

namespace {

// The state hung below slot 0 of a root array in heap memory.
class IdentityState : public ::testing::Test {
protected:
    // Declared first because members are initialised in order of declaration and both root and
    // state are built from it.
    Allocator& alloc = Allocator::get_default();
    Array root{alloc};
    ObjectIDHistoryState state{alloc};

    // The ref has to be in slot 0 before the state is attached, since update_from_parent() picks
    // it up from there.
    void SetUp() override
    {
        root.create(Array::type_HasRefs);
        root.add(int64_t(ObjectIDHistoryState::create_empty(alloc).get_ref()));
        state.set_parent(&root, 0);
        state.update_from_parent();
    }
    void TearDown() override
    {
        // Destroying from the root also frees the arrays of the state, which hang below it.
        root.destroy_deep();
    }

    std::vector<int64_t> sequences() const
    {
        Array a(alloc);
        a.init_from_ref(state.top().get_as_ref(ObjectIDHistoryState::s_top_sequence_table).unchecked());
        std::vector<int64_t> v;
        for (size_t i = 0; i < a.size(); ++i)
            v.push_back(a.get(i));
        return v;
    }
    // Returns 0 both for a table beyond the end of the list and for a slot without a collision
    // table.
    ref_type collision_table(size_t table_ndx) const
    {
        Array list(alloc);
        list.init_from_ref(state.top().get_as_ref(ObjectIDHistoryState::s_top_collision_tables).unchecked());
        return table_ndx < list.size() ? list.get_as_ref(table_ndx).unchecked() : 0;
    }
    // (hi, lo, local identity) entries of a table's collisions, in order.
    std::vector<std::tuple<uint64_t, uint64_t, int64_t>> collisions(size_t table_ndx) const
    {
        std::vector<std::tuple<uint64_t, uint64_t, int64_t>> v;
        ref_type ref = collision_table(table_ndx);
        if (!ref)
            return v;
        // The entries are kept as three parallel arrays, in the order lo, hi, local. The tuples
        // put hi first because it is the leading sort key.
        Array top(alloc), lo(alloc), hi(alloc), local(alloc);
        top.init_from_ref(ref);
        lo.init_from_ref(top.get_as_ref(0).unchecked());
        hi.init_from_ref(top.get_as_ref(1).unchecked());
        local.init_from_ref(top.get_as_ref(2).unchecked());
        for (size_t i = 0; i < hi.size(); ++i)
            v.emplace_back(uint64_t(hi.get(i)), uint64_t(lo.get(i)), local.get(i));
        return v;
    }
};

constexpr int64_t top_bit = int64_t(uint64_t(1) << 63);

TEST_F(IdentityState, SequencesPerTable)
{
    EXPECT_EQ(state.allocate_sequence_number(3), 0);
    // The array holds the next number for each table. The first use of table 3 extends it to four
    // entries, filling the gap with zeros.
    EXPECT_EQ(sequences(), (std::vector<int64_t>{0, 0, 0, 1}));
    EXPECT_EQ(state.allocate_sequence_number(3), 1);
    EXPECT_EQ(state.allocate_sequence_number(0), 0);
    EXPECT_EQ(sequences(), (std::vector<int64_t>{1, 0, 0, 2}));
}

TEST_F(IdentityState, CollisionsChooseLocalIdentitiesAndStaySorted)
{
    // The lo parts of a and b differ only in the top bit, so both reduce to local id 1 and
    // collide.
    const ObjectID a(7, 0x8000000000000001), b(7, 1), c(uint64_t(-1), 5);
    EXPECT_EQ(state.local_id_for_hashed_object_id(2, a), 1) << "the low 63 bits by default";

    // One call records both ids: a gets the top bit with sequence number 0, and b is entered with
    // the local id 1 it already had.
    EXPECT_EQ(state.allocate_local_id_after_collision(2, a, b, 1), top_bit);
    EXPECT_EQ(state.local_id_for_hashed_object_id(2, a), top_bit);
    EXPECT_EQ(state.local_id_for_hashed_object_id(2, b), 1);
    EXPECT_EQ(state.local_id_for_hashed_object_id(1, a), 1) << "per table";

    // A later collision reuses the recorded colliding identity unchanged;
    // entries sort by hi as signed, then lo unsigned.
    EXPECT_EQ(state.allocate_local_id_after_collision(2, c, b, 1), top_bit | 1);
    using E = std::tuple<uint64_t, uint64_t, int64_t>;
    // Hi -1 sorts before 7 only when compared as signed, and lo 1 comes before 0x8000000000000001
    // only when compared as unsigned.
    EXPECT_EQ(collisions(2), (std::vector<E>{E{uint64_t(-1), 5, top_bit | 1}, E{7, 1, 1},
                                              E{7, 0x8000000000000001, top_bit}}));

    state.free_local_id_after_collision(2, ObjectID(7, 2)); // no entry
    state.free_local_id_after_collision(5, a);              // no table
    EXPECT_EQ(collisions(2).size(), 3u);
    state.free_local_id_after_collision(2, a);
    state.free_local_id_after_collision(2, b);
    state.free_local_id_after_collision(2, c);
    EXPECT_TRUE(collisions(2).empty());
    EXPECT_NE(collision_table(2), 0u) << "an emptied collision table stays";
    // With its entry gone, a falls back to its low 63 bits.
    EXPECT_EQ(state.local_id_for_hashed_object_id(2, a), 1);
}

TEST_F(IdentityState, ErasedTableShiftsLaterTablesDown)
{
    // Table t draws t + 1 numbers, which leaves the counters at 1, 2, 3 and 4.
    for (size_t t = 0; t < 4; ++t) {
        for (size_t n = 0; n <= t; ++n)
            state.allocate_sequence_number(t);
    }
    // Uses number 4 of table 3 and raises its counter to 5. Erasing table 1 then drops the 2 and
    // moves table 3 to index 2 together with its collision entries, so the local id with sequence
    // number 4 must be found there.
    state.allocate_local_id_after_collision(3, ObjectID(1, 1), ObjectID(1, 2), 2);
    state.table_erased(1);
    EXPECT_EQ(sequences(), (std::vector<int64_t>{1, 3, 5}));
    EXPECT_EQ(collision_table(3), 0u);
    EXPECT_EQ(collisions(2).size(), 2u);
    EXPECT_EQ(state.local_id_for_hashed_object_id(2, ObjectID(1, 1)), top_bit | 4);
}

} // namespace
