#include <tessel/array_string_long.hpp>

#include <tessel/impl/destroy_guard.hpp>

namespace tessel {

namespace {

// Every stored string ends with a zero byte; one that lacks it is damage,
// and so is a value out of its leaf's bounds (null, marked already): either
// reads as null, or as empty where no null belongs.
StringData with_terminator(BinaryData stored, Allocator& alloc, bool nullable) noexcept
{
    if (TESSEL_UNLIKELY(stored.size() == 0)) {
        if (!stored.is_null())
            alloc.note_damage();
        return nullable ? StringData() : StringData("", 0);
    }
    return StringData(stored.data(), stored.size() - 1);
}

} // namespace

StringData ArrayStringLong::get(size_t ndx) const noexcept
{
    if (TESSEL_UNLIKELY(ndx >= m_offsets.size()))
        return with_terminator(damaged(m_alloc), m_alloc, m_nullable);
    if (flag_is_null(ndx))
        return StringData();
    return with_terminator(stored(ndx), m_alloc, m_nullable);
}

StringData ArrayStringLong::get_from_header(MemRef leaf, size_t ndx, Allocator& alloc, bool nullable) noexcept
{
    if (nullable) {
        if (TESSEL_UNLIKELY(Array::get_size_from_header(leaf.get_addr()) < 3))
            return with_terminator(damaged(alloc), alloc, nullable);
        const char* nulls = held_child(alloc, leaf, 2);
        if (TESSEL_UNLIKELY(ndx >= Array::get_size_from_header(nulls) || !fits_role(nulls, node_role::int_leaf)))
            return with_terminator(damaged(alloc), alloc, nullable);
        if (Array::get(nulls, ndx) == 0)
            return StringData();
    }
    return with_terminator(stored_from_header(leaf, ndx, alloc), alloc, nullable);
}

void ArrayStringLong::add(StringData value)
{
    do_add(bytes(value), true);
}

void ArrayStringLong::set(size_t ndx, StringData value)
{
    do_set(ndx, bytes(value), true);
}

void ArrayStringLong::insert(size_t ndx, StringData value)
{
    do_insert(ndx, bytes(value), true);
}

void ArrayStringLong::erase(size_t ndx)
{
    do_erase(ndx);
}

void ArrayStringLong::truncate(size_t new_size)
{
    do_truncate(new_size);
}

size_t ArrayStringLong::find_first(StringData value, size_t begin, size_t end) const noexcept
{
    size_t n = size();
    if (end == npos)
        end = n;
    TESSEL_ASSERT(begin <= n && end <= n);
    TESSEL_ASSERT(begin <= end);
    for (size_t i = begin; i < end; ++i) {
        StringData v = get(i);
        if (v.is_null() == value.is_null() && v == value)
            return i;
    }
    return npos;
}

ref_type ArrayStringLong::bptree_leaf_insert(size_t ndx, StringData value, TreeInsertState& state)
{
    size_t leaf_size = size_for_insert();
    if (ndx > leaf_size)
        ndx = leaf_size;
    if (leaf_size < TESSEL_MAX_BPNODE_SIZE) {
        insert(ndx, value);
        return 0;
    }
    ArrayStringLong sibling(m_alloc, m_nullable);
    sibling.create();
    _impl::DeepDestroyGuard guard(sibling);
    if (ndx == leaf_size) {
        sibling.add(value);
        state.split_offset = ndx;
    }
    else {
        for (size_t i = ndx; i < leaf_size; ++i)
            sibling.add(get(i));
        // The sibling is whole before this leaf gives values up, and the
        // values leave together with the new value's arrival, in one step
        // that fails without changing anything; the guard frees the sibling
        // until then.
        do_replace_tail(ndx, bytes(value), true);
        state.split_offset = ndx + 1;
    }
    guard.release();
    state.split_size = leaf_size + 1;
    return sibling.get_ref();
}

MemRef ArrayStringLong::slice(size_t offset, size_t slice_size, Allocator& target_alloc) const
{
    TESSEL_ASSERT(is_attached());
    ArrayStringLong out(target_alloc, m_nullable);
    out.create();
    _impl::DeepDestroyGuard guard(out);
    for (size_t i = 0; i < slice_size; ++i)
        out.add(get(offset + i));
    guard.release();
    return out.get_mem();
}

} // namespace tessel
