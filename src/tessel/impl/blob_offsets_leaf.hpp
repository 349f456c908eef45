// The layout shared by the long-string and binary leaves: a has-refs top node
// naming an offsets node (the end of each value's stored bytes), one blob
// holding the stored bytes of all values back to back, and optionally a node
// of null flags. The leaves differ in how a value is stored (strings always
// carry a zero byte) and in what a null flag means; this class does the rest.
// The accessor never owns its nodes; one thread at a time.
#ifndef TESSEL_IMPL_BLOB_OFFSETS_LEAF_HPP
#define TESSEL_IMPL_BLOB_OFFSETS_LEAF_HPP

#include <tessel/array_blob.hpp>
#include <tessel/array_integer.hpp>
#include <tessel/binary_data.hpp>

namespace tessel::_impl {

class BlobOffsetsLeaf : public Array {
public:
    // The number of values (not the top node's element count).
    size_t size() const noexcept
    {
        return m_offsets.size();
    }
    bool has_null_flags() const noexcept
    {
        return m_nulls.is_attached();
    }

protected:
    // null_flag is the flag value that means null.
    BlobOffsetsLeaf(Allocator& alloc, int64_t null_flag) noexcept
        : Array(alloc)
        , m_offsets(alloc)
        , m_blob(alloc)
        , m_nulls(alloc)
        , m_null_flag(null_flag)
    {
        m_blob.keep_plain();
        m_offsets.set_parent(this, 0);
        m_blob.set_parent(this, 1);
        m_nulls.set_parent(this, 2);
    }

    // A new leaf of size values whose offsets are all 0, with a null-flags
    // node of size flags equal to flag_fill when with_nulls. Nothing is left
    // behind when an allocation fails.
    static MemRef create_leaf(Allocator& alloc, size_t size, bool with_nulls, int64_t flag_fill);

    // Attaches the top node and its children. A top whose parts the file
    // made of other kinds than their roles (offsets and flags of plain
    // integers, one blob of bytes) is attached as an empty leaf, marked: its
    // reads are of no value, and every change of it is refused.
    void attach(MemRef mem, bool with_nulls) noexcept;
    void attach_stand_in(MemRef mem) noexcept;
    // Whether the top at `top` names parts of their roles (or no node, which
    // reads marked): once per leaf an accessor attaches, and for each value
    // read from a header without one.
    static bool parts_fit(MemRef top, Allocator& alloc, bool with_nulls) noexcept;

    // A flags node shorter than the offsets is damage: the value reads as
    // null and the transaction is marked.
    bool flag_is_null(size_t ndx) const noexcept
    {
        if (!m_nulls.is_attached())
            return false;
        if (TESSEL_UNLIKELY(ndx >= m_nulls.size())) {
            m_alloc.note_damage();
            return true;
        }
        return m_nulls.get(ndx) == m_null_flag;
    }
    // The stored bytes of value ndx, terminator included.
    BinaryData stored(size_t ndx) const noexcept;
    static BinaryData stored_from_header(MemRef top, size_t ndx, Allocator& alloc) noexcept;
    // What a value whose bounds leave its leaf reads as: null, with the
    // transaction marked damaged.
    [[gnu::cold]] static BinaryData damaged(Allocator& alloc) noexcept;

    // The leaf's values where a change at ndx meets them (a value there, or
    // ndx == size when the change may add one) must be where the column's
    // counts say and lie inside the blob: a leaf of the file that disagrees
    // is refused before anything changes. Reads take such a leaf as null
    // value by value; a change would move bytes by the wrong offsets.
    void check_change_at(size_t ndx, bool may_add) const;
    // The number of values of a leaf a B+tree insert splits when full: no
    // leaf is written fuller, so one of the file that is is refused.
    size_t size_for_insert() const;

    // Each change either happens whole or, when an allocation fails, leaves
    // the values as they were: whatever can allocate (copy-on-write of the
    // three children, widening, growth) is done before the first value
    // changes. The blob's replace allocates before it moves a byte and is
    // the last step that may fail; after it the offsets and flags change in
    // place.
    void do_add(BinaryData value, bool zero_term);
    void do_set(size_t ndx, BinaryData value, bool zero_term);
    void do_insert(size_t ndx, BinaryData value, bool zero_term);
    void do_erase(size_t ndx);
    void do_truncate(size_t new_size);
    // Replaces values [ndx, size) by value alone: the second half of a split,
    // after the values have been copied to the sibling.
    void do_replace_tail(size_t ndx, BinaryData value, bool zero_term);
    // Adds diff to the offsets from ndx to the last.
    void shift_offsets(size_t ndx, int64_t diff);
    // The blob must stay a plain blob: were it to turn into a big blob, the
    // top node would go on naming the old node (or a freed one) and every
    // later read would return the wrong bytes. The columns keep far below
    // the limit; anything else reaching it is a broken precondition.
    static void check_blob_size(size_t new_blob_size)
    {
        TESSEL_ASSERT_3(new_blob_size, <=, ArrayBlob::max_binary_size);
    }

    int64_t flag_of(BinaryData value) const noexcept
    {
        return value.is_null() ? m_null_flag : 1 - m_null_flag;
    }

    ArrayInteger m_offsets;
    ArrayBlob m_blob;
    ArrayInteger m_nulls; // attached only when the leaf has null flags
    const int64_t m_null_flag;
    bool m_stand_in = false;
};

} // namespace tessel::_impl

#endif // TESSEL_IMPL_BLOB_OFFSETS_LEAF_HPP
