/*
 * Implements a leaf of binary values, null or present, on top of the storage steps of its base
 * class. Writes that bring a value run check_value before the base changes anything. Reads look at
 * the null flag before the stored bytes, because a null and an empty value both have size 0.
 * Splits and slices fill a fresh leaf through get and add.
 */
#include <tessel/array_binary.hpp>

#include <tessel/exceptions.hpp>
#include <tessel/impl/destroy_guard.hpp>

namespace tessel {

void ArrayBinary::init_from_mem(MemRef mem) noexcept
{
    size_t siz = get_size_from_header(mem.get_addr());
    if (TESSEL_LIKELY(siz == 2 || siz == 3)) {
        // Three elements mean that the last one holds the null flags; attach is told whether they
        // are there.
        attach(mem, siz == 3);
        return;
    }
    // A leaf the file's bytes made no pair or triple reads as empty.
    attach_stand_in(mem);
}

MemRef ArrayBinary::create_array(size_t size, Allocator& alloc, BinaryData values)
{
    TESSEL_ASSERT(values.size() == 0);
    // The true asks for null flags, and the last argument is the flag all the values start with.
    return create_leaf(alloc, size, true, values.is_null() ? 1 : 0);
}

BinaryData ArrayBinary::get(size_t ndx) const noexcept
{
    if (TESSEL_UNLIKELY(ndx >= m_offsets.size()))
        return damaged(m_alloc);
    if (flag_is_null(ndx))
        return BinaryData();
    return stored(ndx);
}

BinaryData ArrayBinary::get_from_header(MemRef leaf, size_t ndx, Allocator& alloc) noexcept
{
    if (get_size_from_header(leaf.get_addr()) == 3) {
        const char* nulls = held_child(alloc, leaf, 2);
        // Both the index and the node's kind have to hold before Array::get may read the flag.
        if (TESSEL_UNLIKELY(ndx >= get_size_from_header(nulls) || !fits_role(nulls, node_role::int_leaf)))
            return damaged(alloc);
        if (Array::get(nulls, ndx) == 1)
            return BinaryData();
    }
    return stored_from_header(leaf, ndx, alloc);
}

void ArrayBinary::check_value(BinaryData value) const
{
    TESSEL_ASSERT(value.size() == 0 || value.data() != 0);
    if (value.is_null() && !m_nulls.is_attached())
        throw LogicError(LogicError::null_into_non_nullable_column);
}

void ArrayBinary::add(BinaryData value, bool add_zero_term)
{
    check_value(value);
    do_add(value, add_zero_term);
}

void ArrayBinary::set(size_t ndx, BinaryData value, bool add_zero_term)
{
    check_value(value);
    do_set(ndx, value, add_zero_term);
}

void ArrayBinary::insert(size_t ndx, BinaryData value, bool add_zero_term)
{
    check_value(value);
    do_insert(ndx, value, add_zero_term);
}

void ArrayBinary::erase(size_t ndx)
{
    do_erase(ndx);
}

void ArrayBinary::truncate(size_t new_size)
{
    do_truncate(new_size);
}

ref_type ArrayBinary::bptree_leaf_insert(size_t ndx, BinaryData value, bool add_zero_term, TreeInsertState& state)
{
    size_t leaf_size = size_for_insert();
    if (ndx > leaf_size)
        ndx = leaf_size;
    if (leaf_size < TESSEL_MAX_BPNODE_SIZE) {
        insert(ndx, value, add_zero_term);
        return 0;
    }
    // On the path above insert checks the value; here it must happen before the sibling is used,
    // whose own null flags would let it accept a null that this leaf refuses.
    check_value(value);
    ArrayBinary sibling(m_alloc);
    sibling.create();
    _impl::DeepDestroyGuard guard(sibling);
    // An append leaves this leaf as it is: were the limit 4, ndx 4 would give split_offset 4 and
    // split_size 5.
    if (ndx == leaf_size) {
        sibling.add(value, add_zero_term);
        state.split_offset = ndx;
    }
    else {
        // The stored bytes already hold any terminator.
        for (size_t i = ndx; i < leaf_size; ++i)
            sibling.add(get(i), false);
        // The values leave together with the new value's arrival, in one
        // step that fails without changing anything.
        do_replace_tail(ndx, value, add_zero_term);
        state.split_offset = ndx + 1;
    }
    guard.release();
    state.split_size = leaf_size + 1;
    return sibling.get_ref();
}

MemRef ArrayBinary::slice(size_t offset, size_t slice_size, Allocator& target_alloc) const
{
    TESSEL_ASSERT(is_attached());
    ArrayBinary out(target_alloc);
    out.create();
    _impl::DeepDestroyGuard guard(out);
    // Adding one by one builds new offsets: values of 3, 5 and 2 bytes end at 3, 8 and 10, while
    // in slice(1, 2) the last two end at 5 and 7. Nulls carry over because create makes a leaf
    // with null flags.
    for (size_t i = 0; i < slice_size; ++i)
        out.add(get(offset + i), false);
    guard.release();
    return out.get_mem();
}

} // namespace tessel
