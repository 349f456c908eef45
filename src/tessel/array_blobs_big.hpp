// The leaf for long values: one ref per value, each to a blob of its own
// (plain or big); null is the ref 0, and an empty value is a blob of 0 bytes
// (1 for a string, whose zero byte is stored). The leaf owns the blobs its
// elements name. The accessor never owns its node; one thread at a time.
#ifndef TESSEL_ARRAY_BLOBS_BIG_HPP
#define TESSEL_ARRAY_BLOBS_BIG_HPP

#include <tessel/array_blob.hpp>
#include <tessel/binary_data.hpp>

namespace tessel {

class ArrayBigBlobs : public Array {
public:
    ArrayBigBlobs(Allocator& alloc, bool nullable) noexcept
        : Array(alloc)
        , m_nullable(nullable)
    {
    }

    bool is_nullable() const noexcept
    {
        return m_nullable;
    }

    // A new empty leaf, to which the accessor attaches.
    void create()
    {
        Array::create(type_HasRefs, true);
    }

    // The value as one run of bytes; null for a null value and for a
    // chunked one, which has no such run: read values that may be long with
    // get_at.
    BinaryData get(size_t ndx) const noexcept;
    static BinaryData get_from_header(MemRef leaf, size_t ndx, Allocator& alloc) noexcept;
    bool is_null(size_t ndx) const noexcept
    {
        return get_as_ref(ndx) == 0;
    }
    // Whether the blob at `ref` (its header at `blob`), value `ndx` of the
    // leaf whose header is at `leaf`, reaches over the leaf or over the
    // blobs of the values next to it. A blob's size is read from its own
    // header, which damage may have grown over the nodes after it, whose
    // bytes would then read as part of the value; no node overlaps another,
    // and these are the nodes at hand. Nodes it reaches that the leaf does
    // not name stay unseen.
    static bool reaches_over_neighbours(const char* leaf, size_t ndx, ref_type ref, const char* blob) noexcept;
    // Whether the node at `other` starts inside the blob at `ref` that
    // holds `size` bytes: refs are multiples of 8, so this is an overlap of
    // the two nodes.
    static bool reaches(ref_type ref, size_t size, uint64_t other) noexcept
    {
        return other - ref - 1 < size + header_size - 1;
    }
    // The piece of value ndx that starts at pos (see ArrayBlob::get_at).
    BinaryData get_at(size_t ndx, size_t& pos) const noexcept;

    void add(BinaryData value, bool add_zero_term = false);
    void insert(size_t ndx, BinaryData value, bool add_zero_term = false);
    void set(size_t ndx, BinaryData value, bool add_zero_term = false);
    void erase(size_t ndx);
    // Drops the values from new_size on, freeing their blobs.
    void truncate(size_t new_size);
    void clear()
    {
        truncate(0);
    }

    size_t find_first(BinaryData value, bool is_string, size_t begin = 0, size_t end = npos) const noexcept;
    template <class Column>
    void find_all(Column& result, BinaryData value, bool is_string, size_t add_offset = 0, size_t begin = 0,
                  size_t end = npos) const;

    // Inserts into a B+tree leaf; a full leaf splits, moving refs only.
    ref_type bptree_leaf_insert(size_t ndx, BinaryData value, bool add_zero_term, TreeInsertState& state);

private:
    // A new blob holding value, built whole; its ref.
    ref_type make_blob(BinaryData value, bool add_zero_term);
    // Every change starts here: refuses a leaf whose header says it holds
    // no refs, which only damage to the file makes.
    void refuse_leaf_without_refs() const;

    const bool m_nullable;
};

template <class Column>
void ArrayBigBlobs::find_all(Column& result, BinaryData value, bool is_string, size_t add_offset, size_t begin,
                             size_t end) const
{
    if (end == npos)
        end = m_size;
    for (;;) {
        size_t i = find_first(value, is_string, begin, end);
        if (i == npos)
            return;
        result.add(int64_t(add_offset + i));
        begin = i + 1;
    }
}

} // namespace tessel

#endif // TESSEL_ARRAY_BLOBS_BIG_HPP
