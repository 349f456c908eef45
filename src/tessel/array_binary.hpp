// The binary leaf: the values of one B+tree leaf stored back to back in one
// blob, with an offsets node giving the end of each and null flags (1 null,
// 0 present). New leaves always have null flags; a leaf found without them
// (a top node of two elements) refuses nulls. A value may be stored with a
// zero byte after it, which is read back as part of the value. The accessor
// never owns its nodes; one thread at a time.
#ifndef TESSEL_ARRAY_BINARY_HPP
#define TESSEL_ARRAY_BINARY_HPP

#include <tessel/impl/blob_offsets_leaf.hpp>

namespace tessel {

class ArrayBinary : public _impl::BlobOffsetsLeaf {
public:
    explicit ArrayBinary(Allocator& alloc) noexcept
        : BlobOffsetsLeaf(alloc, 1)
    {
    }

    void init_from_mem(MemRef mem) noexcept;
    template <class T, if_element<T> = 0>
    void init_from_ref(T element) = delete;
    void init_from_ref(ref_type ref) noexcept
    {
        init_from_mem(MemRef(m_alloc.translate(ref), ref));
    }
    void init_from_parent() noexcept
    {
        init_from_ref(m_parent->get_child_ref(m_ndx_in_parent));
    }

    // A new leaf of size values, all null when values is null and all empty
    // otherwise; values must be of size 0.
    static MemRef create_array(size_t size, Allocator& alloc, BinaryData values);
    void create()
    {
        init_from_mem(create_array(0, m_alloc, BinaryData()));
    }

    BinaryData get(size_t ndx) const noexcept;
    bool is_null(size_t ndx) const noexcept
    {
        return get(ndx).is_null();
    }
    static BinaryData get_from_header(MemRef leaf, size_t ndx, Allocator& alloc) noexcept;

    // A null value given to a leaf without null flags throws LogicError
    // (null_into_non_nullable_column) before anything changes.
    void add(BinaryData value, bool add_zero_term = false);
    void set(size_t ndx, BinaryData value, bool add_zero_term = false);
    void insert(size_t ndx, BinaryData value, bool add_zero_term = false);
    void erase(size_t ndx);
    void truncate(size_t new_size);
    void clear()
    {
        truncate(0);
    }

    ref_type bptree_leaf_insert(size_t ndx, BinaryData value, bool add_zero_term, TreeInsertState& state);
    MemRef slice(size_t offset, size_t slice_size, Allocator& target_alloc) const;

private:
    void check_value(BinaryData value) const;
};

} // namespace tessel

#endif // TESSEL_ARRAY_BINARY_HPP
