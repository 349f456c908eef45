#include <tessel/array_blobs_big.hpp>

#include <cstdint>
#include <cstring>

#include <tessel/impl/destroy_guard.hpp>

namespace tessel {

ref_type ArrayBigBlobs::make_blob(BinaryData value, bool add_zero_term)
{
    ArrayBlob blob(m_alloc);
    blob.create();
    _impl::DeepDestroyGuard guard(blob);
    ref_type ref = blob.replace(0, 0, value.data(), value.size(), add_zero_term);
    guard.release();
    return ref;
}

namespace {

// A chunked value has no single run of bytes to show. Only the histories
// write one, and read theirs through get_at: met here, the flag is damage,
// read as null.
BinaryData get_from_blob(const char* header, Allocator& alloc) noexcept
{
    if (TESSEL_UNLIKELY(Array::get_context_flag_from_header(header) || !ArrayBlob::bytes_fit_header(header))) {
        alloc.note_damage();
        return BinaryData();
    }
    return BinaryData(Array::get_data_from_header(header), Array::get_size_from_header(header));
}

} // namespace

bool ArrayBigBlobs::reaches_over_neighbours(const char* leaf, size_t ndx, ref_type ref, const char* blob) noexcept
{
    size_t size = get_size_from_header(blob);
    // The leaf, by address: both lie in mapped memory, and a node lies
    // inside one mapping, so only an overlap in the file puts one inside
    // the other.
    if (uintptr_t(leaf) - uintptr_t(blob) - 1 < size + header_size - 1)
        return true;
    size_t n = get_size_from_header(leaf);
    const char* data = get_data_from_header(leaf);
    return dispatch_width(get_width_from_header(leaf), [&](auto w) {
        constexpr size_t W = decltype(w)::value;
        return (ndx + 1 < n && reaches(ref, size, uint64_t(tessel::get_direct<W>(data, ndx + 1)))) ||
               (ndx > 0 && reaches(ref, size, uint64_t(tessel::get_direct<W>(data, ndx - 1))));
    });
}

BinaryData ArrayBigBlobs::get(size_t ndx) const noexcept
{
    return get_from_header(get_mem(), ndx, m_alloc);
}

BinaryData ArrayBigBlobs::get_from_header(MemRef leaf, size_t ndx, Allocator& alloc) noexcept
{
    const char* header = leaf.get_addr();
    size_t n = Array::get_size_from_header(header);
    if (TESSEL_UNLIKELY(ndx >= n)) {
        alloc.note_damage();
        return BinaryData();
    }
    // The value's ref and its neighbours', in one read of the leaf: the
    // blob is held to them and to the leaf (see reaches_over_neighbours).
    const char* data = get_data_from_header(header);
    uint64_t ref = 0, prev = 0, next = 0;
    dispatch_width(get_width_from_header(header), [&](auto w) {
        constexpr size_t W = decltype(w)::value;
        ref = uint64_t(tessel::get_direct<W>(data, ndx));
        if (ndx > 0)
            prev = uint64_t(tessel::get_direct<W>(data, ndx - 1));
        if (ndx + 1 < n)
            next = uint64_t(tessel::get_direct<W>(data, ndx + 1));
    });
    if (ref == 0)
        return BinaryData();
    const char* blob = held_child(alloc, leaf.get_ref(), StoredRef(ref));
    size_t size = get_size_from_header(blob);
    if (TESSEL_UNLIKELY(reaches(ref, size, next) || reaches(ref, size, prev) ||
                        uintptr_t(header) - uintptr_t(blob) - 1 < size + header_size - 1)) {
        alloc.note_damage();
        return BinaryData();
    }
    return get_from_blob(blob, alloc);
}

BinaryData ArrayBigBlobs::get_at(size_t ndx, size_t& pos) const noexcept
{
    ref_type ref = get_child_ref(ndx);
    if (ref == 0)
        return BinaryData();
    ArrayBlob blob(m_alloc);
    blob.init_from_ref(ref);
    return blob.get_at(pos);
}

void ArrayBigBlobs::refuse_leaf_without_refs() const
{
    // Its values are refs whatever the header says; but a commit writes a
    // node that claims to hold none without the nodes its slots name, so a
    // new blob would be left behind in memory this process frees, and a
    // later change would free what a stale slot names. Refused where the
    // leaf is first changed, before it names anything.
    if (TESSEL_UNLIKELY(!has_refs()))
        m_alloc.refuse_damage("a leaf of large values whose header says it holds no refs");
}

void ArrayBigBlobs::add(BinaryData value, bool add_zero_term)
{
    insert(m_size, value, add_zero_term);
}

void ArrayBigBlobs::insert(size_t ndx, BinaryData value, bool add_zero_term)
{
    refuse_leaf_without_refs();
    TESSEL_ASSERT(ndx <= size());
    TESSEL_ASSERT(value.size() == 0 || value.data() != 0);
    if (value.is_null()) {
        Array::insert(ndx, 0);
        return;
    }
    // The blob is complete before the leaf names it.
    _impl::RefDestroyGuard guard(make_blob(value, add_zero_term), m_alloc);
    Array::insert(ndx, int64_t(guard.get()));
    guard.release();
}

void ArrayBigBlobs::set(size_t ndx, BinaryData value, bool add_zero_term)
{
    refuse_leaf_without_refs();
    TESSEL_ASSERT(ndx < size());
    TESSEL_ASSERT(value.size() == 0 || value.data() != 0);
    ref_type old = checked_ref(ndx);
    if (old == 0) {
        if (value.is_null())
            return;
        _impl::RefDestroyGuard guard(make_blob(value, add_zero_term), m_alloc);
        Array::set(ndx, int64_t(guard.get()));
        guard.release();
        return;
    }
    if (value.is_null()) {
        Array::set(ndx, 0);
        destroy_deep(old, m_alloc);
        return;
    }
    ArrayBlob blob(m_alloc);
    blob.init_from_ref(old);
    size_t stored = value.size() + (add_zero_term ? 1 : 0);
    // The limit in force, not the largest plain blob: under a chunk limit a
    // blob changed in place would turn chunked in a new node, whose ref
    // this leaf would never learn while the old node was freed.
    if (!blob.is_big() && stored <= ArrayBlob::chunk_limit_in_force()) {
        // Stays a plain blob: changed in place (equal bytes in a blob of the
        // file are not even copied); moves are told to this leaf.
        blob.set_parent(this, ndx);
        blob.replace(0, blob.blob_size(), value.data(), value.size(), add_zero_term);
        return;
    }
    // The value changes form, or replaces a chunked value: the new blob is
    // built whole and published before the old one is freed.
    _impl::RefDestroyGuard guard(make_blob(value, add_zero_term), m_alloc);
    Array::set(ndx, int64_t(guard.get()));
    guard.release();
    destroy_deep(old, m_alloc);
}

void ArrayBigBlobs::erase(size_t ndx)
{
    refuse_leaf_without_refs();
    TESSEL_ASSERT(ndx < size());
    ref_type old = checked_ref(ndx);
    Array::erase(ndx);
    if (old)
        destroy_deep(old, m_alloc);
}

void ArrayBigBlobs::truncate(size_t new_size)
{
    refuse_leaf_without_refs();
    Array::truncate_and_destroy_children(new_size);
}

size_t ArrayBigBlobs::find_first(BinaryData value, bool is_string, size_t begin, size_t end) const noexcept
{
    if (end == npos)
        end = m_size;
    TESSEL_ASSERT(begin <= m_size && end <= m_size && begin <= end);
    size_t n = value.size();
    size_t stored = n + (is_string ? 1 : 0);
    if (value.is_null()) {
        for (size_t i = begin; i < end; ++i) {
            if (get_as_ref(i).is_null())
                return i;
        }
        return npos;
    }
    // Each blob is held to its neighbours (see reaches_over_neighbours),
    // whose refs the walk carries along; only held_child follows one.
    const uintptr_t leaf = uintptr_t(get_header());
    ref_type prev = begin > 0 ? get_as_ref(begin - 1).unchecked() : 0;
    ref_type ref = begin < end ? get_as_ref(begin).unchecked() : 0;
    for (size_t i = begin; i < end; ++i) {
        ref_type next = i + 1 < m_size ? get_as_ref(i + 1).unchecked() : 0;
        if (ref != 0) {
            const char* header = held_child(m_alloc, m_ref, StoredRef(ref));
            size_t size = get_size_from_header(header);
            if (TESSEL_UNLIKELY(reaches(ref, size, next) || reaches(ref, size, prev) ||
                                leaf - uintptr_t(header) - 1 < size + header_size - 1)) {
                m_alloc.note_damage();
            }
            // A chunked value is never equal to a value that fits one blob.
            else if (size == stored && !get_context_flag_from_header(header) &&
                     (n == 0 || std::memcmp(get_data_from_header(header), value.data(), n) == 0)) {
                return i;
            }
        }
        prev = ref;
        ref = next;
    }
    return npos;
}

ref_type ArrayBigBlobs::bptree_leaf_insert(size_t ndx, BinaryData value, bool add_zero_term,
                                           TreeInsertState& state)
{
    refuse_leaf_without_refs();
    size_t leaf_size = m_size;
    TESSEL_ASSERT(leaf_size <= TESSEL_MAX_BPNODE_SIZE);
    if (ndx > leaf_size)
        ndx = leaf_size;
    if (leaf_size < TESSEL_MAX_BPNODE_SIZE) {
        insert(ndx, value, add_zero_term);
        return 0;
    }
    ArrayBigBlobs sibling(m_alloc, m_nullable);
    sibling.create();
    if (ndx == leaf_size) {
        _impl::DeepDestroyGuard guard(sibling);
        sibling.add(value, add_zero_term);
        guard.release();
        state.split_offset = ndx;
    }
    else {
        // The sibling takes the refs. The new value's ref goes into slot
        // ndx (whose ref the sibling now holds) before this leaf lets the
        // others go, so the truncation after it cannot fail; until then only
        // the sibling's node, not the blobs, is freed on failure.
        _impl::DeepDestroyGuard node(sibling, false);
        for (size_t i = ndx; i < leaf_size; ++i)
            sibling.Array::add(Array::get(i));
        {
            _impl::RefDestroyGuard blob(value.is_null() ? 0 : make_blob(value, add_zero_term), m_alloc);
            copy_on_write();
            Array::set(ndx, int64_t(blob.get()));
            blob.release();
        }
        node.release();
        Array::truncate(ndx + 1); // the other blobs now belong to the sibling
        state.split_offset = ndx + 1;
    }
    state.split_size = leaf_size + 1;
    return sibling.get_ref();
}

} // namespace tessel
