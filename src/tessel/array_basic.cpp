/*
 * Creates, edits, searches, splits and copies leaves of raw float or double values. create_array
 * builds a bare node, while the other methods work through an accessor attached to one. Writers
 * get a writable node first, a step that can fail or move the payload, and only then touch values
 * and counts. The count is kept in both m_size and the node header, and the two must agree.
 */
#include <tessel/array_basic.hpp>

#include <algorithm>
#include <stdexcept>

#include <tessel/impl/destroy_guard.hpp>
#include <tessel/util/backtrace.hpp>

namespace tessel {

template <class T>
MemRef BasicArray<T>::create_array(size_t size, Allocator& alloc)
{
    // (2^64 - 16) / w: the largest count whose bytes, header included and
    // rounded up to 8, still fit a size_t.
    if (size > (size_t(0) - 16) / sizeof(T))
        throw util::ExceptionWithBacktrace<std::overflow_error>("Byte size overflow");
    // Adding 7 and clearing the low three bits rounds up to a multiple of 8: with an 8-byte
    // header, three floats give 8 + 12 + 7 = 27, cut to 24.
    size_t byte_size = (header_size + size * sizeof(T) + 7) & ~size_t(7);
    TESSEL_ASSERT(byte_size > 0);
    byte_size = std::max(byte_size, initial_byte_size);
    TESSEL_ASSERT_3(size, <=, max_array_size);

    MemRef mem = alloc.alloc(byte_size);
    char* header = mem.get_addr();
    std::memset(header, 0, header_size);
    header[4] = char(wtype_Multiply << 3);
    set_header_width(sizeof(T), header);
    set_header_size(size, header);
    set_header_capacity(byte_size, header);
    return mem;
}

template <class T>
void BasicArray<T>::set(size_t ndx, T value)
{
    TESSEL_ASSERT_3(ndx, <, m_size);
    if (float_bits(get(ndx)) == float_bits(value))
        return;
    copy_on_write();
    put(ndx, value);
}

template <class T>
void BasicArray<T>::insert(size_t ndx, T value)
{
    TESSEL_ASSERT_3(ndx, <=, m_size);
    size_t n = m_size;
    // Copy-on-write and growth, both told to the parent; nothing has moved
    // yet when they fail.
    alloc(n + 1, sizeof(T));
    // The ranges overlap, so memcpy would not do: with n = 5 and ndx = 2, values 2 to 4 move to 3
    // to 5.
    std::memmove(m_data + (ndx + 1) * sizeof(T), m_data + ndx * sizeof(T), (n - ndx) * sizeof(T));
    put(ndx, value);
    // alloc has already put the new count in the header; this brings the accessor level with it.
    m_size = n + 1;
}

template <class T>
void BasicArray<T>::erase(size_t ndx)
{
    TESSEL_ASSERT_3(ndx, <, m_size);
    Array::erase(ndx, ndx + 1);
}

template <class T>
void BasicArray<T>::truncate(size_t to_size)
{
    TESSEL_ASSERT(is_attached());
    TESSEL_ASSERT_3(to_size, <=, m_size);
    if (to_size == m_size)
        return;
    copy_on_write();
    m_size = to_size;
    set_header_size(to_size, get_header());
}

template <class T>
size_t BasicArray<T>::find_first(T value, size_t begin, size_t end) const
{
    if (end == npos)
        end = m_size;
    TESSEL_ASSERT(begin <= m_size && end <= m_size && begin <= end);
    if (is_null_float(value)) {
        for (size_t i = begin; i < end; ++i) {
            if (is_null_float(get(i)))
                return i;
        }
        return npos;
    }
    for (size_t i = begin; i < end; ++i) {
        if (get(i) == value)
            return i;
    }
    return npos;
}

template <class T>
void BasicArray<T>::find_all(MatchCollector& result, T value, size_t add_offset, size_t begin, size_t end) const
{
    if (end == npos)
        end = m_size;
    // Searching [1, 2, 1] for 1 with add_offset 100 yields 100 and 102; begin is then 3, which
    // ends the loop.
    while (begin < end) {
        size_t i = find_first(value, begin, end);
        if (i == npos)
            return;
        result.add(int64_t(add_offset + i));
        begin = i + 1;
    }
}

template <class T>
ref_type BasicArray<T>::bptree_leaf_insert(size_t ndx, T value, TreeInsertState& state)
{
    size_t leaf_size = m_size;
    TESSEL_ASSERT_3(leaf_size, <=, TESSEL_MAX_BPNODE_SIZE);
    if (ndx > leaf_size)
        ndx = leaf_size;
    if (leaf_size < TESSEL_MAX_BPNODE_SIZE) {
        insert(ndx, value);
        return 0;
    }
    // If the limit were 4, inserting x at 1 into [a, b, c, d] would move 3 values: the sibling
    // gets [b, c, d], this leaf becomes [a, x], split_offset is 2 and split_size 5.
    size_t moved = leaf_size - ndx;
    BasicArray sibling(m_alloc);
    sibling.init_from_mem(create_array(moved == 0 ? 1 : moved, m_alloc));
    // The accessor does not free its node, so the guard does if copy_on_write below throws.
    _impl::DeepDestroyGuard guard(sibling);
    if (moved == 0) {
        sibling.put(0, value);
        state.split_offset = ndx;
    }
    else {
        std::memcpy(sibling.m_data, m_data + ndx * sizeof(T), moved * sizeof(T));
        // The last step that can fail; the leaf had room for all its values,
        // so the new one fits in place after the cut.
        copy_on_write();
        put(ndx, value);
        m_size = ndx + 1;
        set_header_size(m_size, get_header());
        state.split_offset = ndx + 1;
    }
    guard.release();
    state.split_size = leaf_size + 1;
    return sibling.get_ref();
}

template <class T>
MemRef BasicArray<T>::slice(size_t offset, size_t slice_size, Allocator& target_alloc) const
{
    TESSEL_ASSERT(is_attached());
    // Subtracting, rather than adding offset and slice_size, keeps a huge slice_size from wrapping
    // round and passing.
    TESSEL_ASSERT_EX(offset <= m_size && slice_size <= m_size - offset, offset, slice_size, m_size);
    MemRef mem = create_array(slice_size, target_alloc);
    std::memcpy(get_data_from_header(mem.get_addr()), m_data + offset * sizeof(T), slice_size * sizeof(T));
    return mem;
}

// The header declares both instantiations extern and the member bodies are here, so users link to
// these.
template class BasicArray<float>;
template class BasicArray<double>;

} // namespace tessel
