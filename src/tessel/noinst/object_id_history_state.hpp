// The persistent state behind object identities of a synchronised file:
// per-table sequences and the local identities chosen after string-key
// collisions. Lives in arrays of the file below the history root, so it
// commits and rolls back with the data. Owned by the history; used on the
// thread of its transaction.
#ifndef TESSEL_NOINST_OBJECT_ID_HISTORY_STATE_HPP
#define TESSEL_NOINST_OBJECT_ID_HISTORY_STATE_HPP

#include <tessel/array.hpp>
#include <tessel/sync/object_id.hpp>

namespace tessel::_impl {

class ObjectIDHistoryState {
public:
    static constexpr size_t s_top_sequence_table = 0;
    static constexpr size_t s_top_collision_tables = 1;

    // A new top array with an empty sequence table and collision list.
    static MemRef create_empty(Allocator& alloc);

    explicit ObjectIDHistoryState(Allocator& alloc) noexcept;

    // Where the top's ref is kept.
    void set_parent(ArrayParent* parent, size_t ndx_in_parent) noexcept;
    // Re-attaches after the ref in the parent may have changed.
    void update_from_parent() noexcept;

    int64_t allocate_sequence_number(size_t table_ndx);
    int64_t local_id_for_hashed_object_id(size_t table_ndx, sync::ObjectID id);
    int64_t allocate_local_id_after_collision(size_t table_ndx, sync::ObjectID incoming,
                                              sync::ObjectID colliding, int64_t colliding_local_id);
    void free_local_id_after_collision(size_t table_ndx, sync::ObjectID id);
    void table_erased(size_t table_ndx);

    const Array& top() const noexcept
    {
        return m_top;
    }

private:
    Allocator& m_alloc;
    Array m_top;
    Array m_sequence_table;
    Array m_collision_tables;
};

} // namespace tessel::_impl

#endif // TESSEL_NOINST_OBJECT_ID_HISTORY_STATE_HPP
