/*
 * Hands out per-table sequence numbers and remembers which object identities had to take a local
 * identity other than the one derived from their own bits. A top array refers to a list of
 * counters and a list of collision tables, both indexed by table and padded with zeros on demand;
 * a zero ref stands for a table without recorded collisions. A lookup searches the collision table
 * first and otherwise derives the answer. A collision draws its new number from the same counter
 * as allocate_sequence_number. Allocation needs set_parent and then update_from_parent to have
 * run.
 */
#include <tessel/noinst/object_id_history_state.hpp>

#include <tessel/impl/destroy_guard.hpp>
#include <tessel/util/assert.hpp>

namespace tessel::_impl {

using sync::ObjectID;

namespace {

// One collision table: three equal-length integer arrays sorted by hi
// (signed) and then lo (unsigned); an identity occurs at most once.
struct CollisionTable {
    // Slots in the top array. They do not follow the sort order: lo has slot 0 although hi is
    // compared first.
    enum { s_lo = 0, s_hi = 1, s_local_id = 2 };
    Array top;
    Array lo;
    Array hi;
    Array local_id;

    explicit CollisionTable(Allocator& alloc) noexcept
        : top(alloc)
        , lo(alloc)
        , hi(alloc)
        , local_id(alloc)
    {
        lo.set_parent(&top, s_lo);
        hi.set_parent(&top, s_hi);
        local_id.set_parent(&top, s_local_id);
    }

    // Top goes first, since the three other arrays read their refs out of its slots. Slot ndx of
    // the list must already hold a nonzero ref, which callers test for or create.
    void attach(Array& list, size_t ndx)
    {
        top.set_parent(&list, ndx);
        top.init_from_parent();
        lo.init_from_parent();
        hi.init_from_parent();
        local_id.init_from_parent();
    }

    // An entry is one index across all three arrays, so unequal lengths would pair an identity
    // with another one's local identity.
    size_t checked_size() const
    {
        const size_t num_entries = hi.size();
        TESSEL_ASSERT(lo.size() == num_entries);
        TESSEL_ASSERT(local_id.size() == num_entries);
        return num_entries;
    }

    // Where (id.hi, id.lo) is or would go.
    size_t position(ObjectID id, size_t num_entries) const noexcept
    {
        // Binary search on hi, then a linear step over equal hi. With entries (1,5), (1,9), (2,0),
        // the identity (1,9) starts at 0, steps over lo 5 and stops at 1; the absent (1,7) stops
        // at 1 too.
        size_t i = hi.lower_bound_int(int64_t(id.hi));
        while (i < num_entries && uint64_t(hi.get(i)) == id.hi && uint64_t(lo.get(i)) < id.lo)
            ++i;
        return i;
    }

    // position gives the insertion point for an absent identity, possibly num_entries, so its
    // result has to pass this test before the entry is read.
    bool holds(size_t i, ObjectID id, size_t num_entries) const noexcept
    {
        return i < num_entries && uint64_t(hi.get(i)) == id.hi && uint64_t(lo.get(i)) == id.lo;
    }

    void record(ObjectID id, int64_t new_local_id)
    {
        const size_t num_entries = checked_size();
        const size_t i = position(id, num_entries);
        // The colliding identity is already present when a further identity collides with it; its
        // local identity must then be the recorded one.
        if (holds(i, id, num_entries)) {
            TESSEL_ASSERT(new_local_id == local_id.get(i));
            return;
        }
        hi.insert(i, int64_t(id.hi));
        lo.insert(i, int64_t(id.lo));
        local_id.insert(i, new_local_id);
    }
};

} // namespace

MemRef ObjectIDHistoryState::create_empty(Allocator& alloc)
{
    Array top(alloc);
    top.create(Array::type_HasRefs);
    // Until the release below, an exception frees top together with the arrays it already refers
    // to.
    DeepDestroyGuard guard(top);
    MemRef sequences = Array::create_empty_array(Array::type_Normal, false, alloc);
    top.add(int64_t(sequences.get_ref()));
    MemRef collisions = Array::create_empty_array(Array::type_HasRefs, false, alloc);
    top.add(int64_t(collisions.get_ref()));
    guard.release();
    return top.get_mem();
}

ObjectIDHistoryState::ObjectIDHistoryState(Allocator& alloc) noexcept
    : m_alloc(alloc)
    , m_top(alloc)
    , m_sequence_table(alloc)
    , m_collision_tables(alloc)
{
    m_sequence_table.set_parent(&m_top, s_top_sequence_table);
    m_collision_tables.set_parent(&m_top, s_top_collision_tables);
}

void ObjectIDHistoryState::set_parent(ArrayParent* parent, size_t ndx_in_parent) noexcept
{
    m_top.set_parent(parent, ndx_in_parent);
}

void ObjectIDHistoryState::update_from_parent() noexcept
{
    m_top.init_from_parent();
    m_sequence_table.init_from_parent();
    m_collision_tables.init_from_parent();
}

int64_t ObjectIDHistoryState::allocate_sequence_number(size_t table_ndx)
{
    TESSEL_ASSERT(m_sequence_table.get_parent() != nullptr);
    TESSEL_ASSERT(m_sequence_table.get_ndx_in_parent() == s_top_sequence_table);
    // Tables without a counter yet start at 0. For table 2 and an empty list, three zeros are
    // added, 0 is returned and 1 is stored.
    while (m_sequence_table.size() <= table_ndx)
        m_sequence_table.add(0);
    const int64_t n = m_sequence_table.get(table_ndx);
    m_sequence_table.set(table_ndx, n + 1);
    return n;
}

int64_t ObjectIDHistoryState::local_id_for_hashed_object_id(size_t table_ndx, ObjectID id)
{
    if (m_collision_tables.is_attached() && table_ndx < m_collision_tables.size() &&
        m_collision_tables.get(table_ndx) != 0) {
        CollisionTable table(m_alloc);
        table.attach(m_collision_tables, table_ndx);
        const size_t num_entries = table.checked_size();
        const size_t i = table.position(id, num_entries);
        if (table.holds(i, id, num_entries))
            return table.local_id.get(i);
    }
    // Drops hi and the top bit of lo, so the result is never negative. Identities with lo 5 and lo
    // 0x8000000000000005 both give 5, which is a collision.
    return int64_t(id.lo & 0x7FFFFFFFFFFFFFFF);
}

int64_t ObjectIDHistoryState::allocate_local_id_after_collision(size_t table_ndx, ObjectID incoming,
                                                                ObjectID colliding, int64_t colliding_local_id)
{
    TESSEL_ASSERT(m_sequence_table.get_parent() != nullptr);
    TESSEL_ASSERT(m_sequence_table.get_ndx_in_parent() == s_top_sequence_table);
    TESSEL_ASSERT(m_collision_tables.get_parent() != nullptr);
    TESSEL_ASSERT(m_collision_tables.get_ndx_in_parent() == s_top_collision_tables);
    while (m_collision_tables.size() <= table_ndx)
        m_collision_tables.add(0);
    CollisionTable table(m_alloc);
    if (m_collision_tables.get(table_ndx) == 0) {
        Array top(m_alloc);
        top.create(Array::type_HasRefs);
        DeepDestroyGuard guard(top);
        // Placeholders, so that each ref can be set by slot while the arrays are created in a
        // different order.
        top.add(0);
        top.add(0);
        top.add(0);
        // The order of creation is the format's: hi, lo, local identity.
        for (size_t slot : {size_t(CollisionTable::s_hi), size_t(CollisionTable::s_lo),
                            size_t(CollisionTable::s_local_id)}) {
            MemRef mem = Array::create_empty_array(Array::type_Normal, false, m_alloc);
            top.set(slot, int64_t(mem.get_ref()));
        }
        guard.release();
        m_collision_tables.set(table_ndx, int64_t(top.get_ref()));
    }
    table.attach(m_collision_tables, table_ndx);
    // Checks the lengths before a sequence number is used up.
    table.checked_size();
    const uint64_t n = uint64_t(allocate_sequence_number(table_ndx));
    TESSEL_ASSERT(n < 0x8000000000000000);
    // The top bit makes the result negative, so it cannot equal a derived identity: n = 3 becomes
    // 0x8000000000000003.
    const int64_t local_id = int64_t(n | 0x8000000000000000);
    table.record(incoming, local_id);
    table.record(colliding, colliding_local_id);
    return local_id;
}

// Removes this identity's entry only: the other party to the collision keeps its own, and the
// sequence number is not given back. Later lookups of the freed identity return the derived value.
void ObjectIDHistoryState::free_local_id_after_collision(size_t table_ndx, ObjectID id)
{
    if (!m_collision_tables.is_attached() || table_ndx >= m_collision_tables.size() ||
        m_collision_tables.get(table_ndx) == 0)
        return;
    CollisionTable table(m_alloc);
    table.attach(m_collision_tables, table_ndx);
    const size_t num_entries = table.checked_size();
    const size_t i = table.position(id, num_entries);
    if (!table.holds(i, id, num_entries))
        return;
    table.hi.erase(i);
    table.lo.erase(i);
    table.local_id.erase(i);
}

// Erasing moves the entries of later tables down by one. Either list may be too short to have an
// entry here, as both grow only on demand.
void ObjectIDHistoryState::table_erased(size_t table_ndx)
{
    if (table_ndx < m_collision_tables.size()) {
        // The arrays below the ref are destroyed first, because erasing the entry loses the only
        // ref to them here.
        if (ref_type ref = m_collision_tables.checked_ref(table_ndx))
            Array::destroy_deep(ref, m_alloc);
        m_collision_tables.erase(table_ndx);
    }
    if (table_ndx < m_sequence_table.size())
        m_sequence_table.erase(table_ndx);
}

} // namespace tessel::_impl
