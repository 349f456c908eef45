#include <tessel/impl/blob_offsets_leaf.hpp>

#include <tessel/alloc_slab.hpp>
#include <tessel/bptree.hpp>
#include <tessel/impl/destroy_guard.hpp>
#include <tessel/util/to_string.hpp>

namespace tessel::_impl {

MemRef BlobOffsetsLeaf::create_leaf(Allocator& alloc, size_t size, bool with_nulls, int64_t flag_fill)
{
    Array top(alloc);
    top.create(type_HasRefs);
    DeepDestroyGuard top_guard(top);
    auto add_child = [&](MemRef child) {
        RefDestroyGuard child_guard(child.get_ref(), alloc);
        top.add(int64_t(child.get_ref()));
        child_guard.release();
    };
    add_child(Array::create(type_Normal, false, wtype_Bits, size, 0, alloc));
    add_child(ArrayBlob::create_blob(alloc));
    if (with_nulls)
        add_child(Array::create(type_Normal, false, wtype_Bits, size, flag_fill, alloc));
    top_guard.release();
    return top.get_mem();
}

bool BlobOffsetsLeaf::parts_fit(MemRef top_mem, Allocator& alloc, bool with_nulls) noexcept
{
    const char* top = top_mem.get_addr();
    if (TESSEL_UNLIKELY(!fits_role(top, node_role::top) ||
                        get_size_from_header(top) < (with_nulls ? size_t(3) : size_t(2))))
        return false;
    auto fits = [&](size_t k, const NodeRole& role) {
        StoredRef ref = Array::get_as_ref(top, k);
        if (ref.is_null() || ref.unchecked() % 8 != 0)
            return false;
        const char* header = held_child(alloc, top_mem.get_ref(), ref);
        return fits_role(header, role) || SlabAlloc::is_no_node(header);
    };
    return fits(0, node_role::int_leaf) && fits(1, node_role::blob) && (!with_nulls || fits(2, node_role::int_leaf));
}

void BlobOffsetsLeaf::attach_stand_in(MemRef mem) noexcept
{
    alignas(8) static const char empty_header[8] = {};
    m_alloc.note_damage();
    Array::init_from_mem(mem);
    MemRef empty(const_cast<char*>(empty_header), 0);
    m_offsets.init_from_mem(empty);
    m_blob.init_from_mem(empty);
    m_nulls.detach();
    m_stand_in = true;
}

void BlobOffsetsLeaf::attach(MemRef mem, bool with_nulls) noexcept
{
    if (TESSEL_UNLIKELY(!parts_fit(mem, m_alloc, with_nulls))) {
        attach_stand_in(mem);
        return;
    }
    m_stand_in = false;
    Array::init_from_mem(mem);
    m_offsets.init_from_ref(get_child_ref(0));
    m_blob.init_from_ref(get_child_ref(1));
    if (with_nulls)
        m_nulls.init_from_ref(get_child_ref(2));
    else
        m_nulls.detach();
}

BinaryData BlobOffsetsLeaf::stored(size_t ndx) const noexcept
{
    // The offsets come from the file: a value lies inside the blob, or it
    // reads as null and the transaction is marked damaged.
    if (TESSEL_UNLIKELY(ndx >= m_offsets.size()))
        return damaged(m_alloc);
    size_t begin = ndx ? size_t(m_offsets.get(ndx - 1)) : 0;
    size_t end = size_t(m_offsets.get(ndx));
    if (TESSEL_UNLIKELY(begin > end || end > ArrayBlob::bytes_from_header(m_blob.get_header())))
        return damaged(m_alloc);
    return BinaryData(m_blob.get(begin), end - begin);
}

BinaryData BlobOffsetsLeaf::stored_from_header(MemRef top, size_t ndx, Allocator& alloc) noexcept
{
    if (TESSEL_UNLIKELY(Array::get_size_from_header(top.get_addr()) < 2))
        return damaged(alloc);
    const char* offsets = held_child(alloc, top, 0);
    const char* blob = held_child(alloc, top, 1);
    if (TESSEL_UNLIKELY(ndx >= Array::get_size_from_header(offsets) || !fits_role(offsets, node_role::int_leaf) ||
                        !fits_role(blob, node_role::blob)))
        return damaged(alloc);
    size_t begin = 0, end;
    if (ndx == 0) {
        end = size_t(Array::get(offsets, 0));
    }
    else {
        auto two = Array::get_two(offsets, ndx - 1);
        begin = size_t(two.first);
        end = size_t(two.second);
    }
    if (TESSEL_UNLIKELY(begin > end || end > ArrayBlob::bytes_from_header(blob)))
        return damaged(alloc);
    return BinaryData(get_data_from_header(blob) + begin, end - begin);
}

BinaryData BlobOffsetsLeaf::damaged(Allocator& alloc) noexcept
{
    alloc.note_damage();
    return BinaryData();
}

void BlobOffsetsLeaf::check_change_at(size_t ndx, bool may_add) const
{
    if (TESSEL_UNLIKELY(m_stand_in))
        m_alloc.refuse_damage(util::format("a leaf whose parts are of other kinds than theirs (%1)", get_ref()));
    // Reads take the parts from their slots whatever the top counts; a
    // change tells the top of each part it copies, in a slot the top must
    // have, and a commit writes what the top counts.
    if (TESSEL_UNLIKELY(Array::size() != (m_nulls.is_attached() ? 3 : 2)))
        m_alloc.refuse_damage(util::format("a leaf that counts other parts than its kind has (%1)", get_ref()));
    size_t n = m_offsets.size();
    if (TESSEL_UNLIKELY(ndx >= n + (may_add ? 1 : 0)))
        m_alloc.refuse_damage(util::format("a change of a value past the end of its leaf (%1)", get_ref()));
    // A change takes the bytes it moves from the value's bounds and the last
    // offset; the offsets after the value it only shifts, and a read of one
    // out of place meets it then.
    size_t last = n ? size_t(m_offsets.back()) : 0;
    size_t begin = ndx ? size_t(m_offsets.get(ndx - 1)) : 0;
    size_t end = ndx < n ? size_t(m_offsets.get(ndx)) : last;
    bool flags_agree = !m_nulls.is_attached() || m_nulls.size() == n;
    size_t blob_bytes = ArrayBlob::bytes_from_header(m_blob.get_header());
    if (TESSEL_UNLIKELY(begin > end || end > last || last > blob_bytes || !flags_agree))
        m_alloc.refuse_damage(util::format("a leaf whose offsets, flags and blob disagree (%1)", get_ref()));
}

size_t BlobOffsetsLeaf::size_for_insert() const
{
    if (TESSEL_UNLIKELY(m_stand_in))
        m_alloc.refuse_damage(util::format("a leaf whose parts are of other kinds than theirs (%1)", get_ref()));
    size_t n = m_offsets.size();
    refuse_overfull_leaf(m_alloc, n, get_ref());
    return n;
}

namespace {

size_t stored_size(BinaryData value, bool zero_term) noexcept
{
    return value.size() + (zero_term ? 1 : 0);
}

} // namespace

void BlobOffsetsLeaf::do_add(BinaryData value, bool zero_term)
{
    check_change_at(m_offsets.size(), true);
    size_t n = m_offsets.size();
    size_t last = n ? size_t(m_offsets.back()) : 0;
    int64_t new_end = int64_t(last + stored_size(value, zero_term));
    check_blob_size(size_t(new_end));
    int64_t flag = flag_of(value);
    m_offsets.reserve(n + 1, new_end);
    if (m_nulls.is_attached())
        m_nulls.reserve(n + 1, flag);
    m_blob.add(value.data(), value.size(), zero_term);
    m_offsets.add(new_end);
    if (m_nulls.is_attached())
        m_nulls.add(flag);
}

void BlobOffsetsLeaf::do_set(size_t ndx, BinaryData value, bool zero_term)
{
    check_change_at(ndx, false);
    size_t begin = ndx ? size_t(m_offsets.get(ndx - 1)) : 0;
    size_t end = size_t(m_offsets.get(ndx));
    size_t new_end = begin + stored_size(value, zero_term);
    int64_t diff = int64_t(new_end) - int64_t(end);
    check_blob_size(size_t(m_offsets.back() + diff));
    int64_t flag = flag_of(value);
    // Only nodes that will change are prepared, so that writing a value
    // equal to the stored one copies nothing of a file's leaf.
    if (diff != 0)
        m_offsets.reserve(m_offsets.size(), m_offsets.back() + diff);
    bool flag_changes = m_nulls.is_attached() && m_nulls.get(ndx) != flag;
    if (flag_changes)
        m_nulls.reserve(m_nulls.size(), flag);
    m_blob.replace(begin, end, value.data(), value.size(), zero_term);
    if (diff != 0)
        shift_offsets(ndx, diff);
    if (flag_changes)
        m_nulls.set(ndx, flag);
}

void BlobOffsetsLeaf::do_insert(size_t ndx, BinaryData value, bool zero_term)
{
    check_change_at(ndx, true);
    size_t n = m_offsets.size();
    size_t pos = ndx ? size_t(m_offsets.get(ndx - 1)) : 0;
    size_t last = n ? size_t(m_offsets.back()) : 0;
    size_t stored = stored_size(value, zero_term);
    check_blob_size(last + stored);
    int64_t flag = flag_of(value);
    // The largest offset afterwards is the last one moved up by the value.
    m_offsets.reserve(n + 1, int64_t(last + stored));
    if (m_nulls.is_attached())
        m_nulls.reserve(n + 1, flag);
    m_blob.insert(pos, value.data(), value.size(), zero_term);
    m_offsets.insert(ndx, int64_t(pos + stored));
    if (stored != 0)
        shift_offsets(ndx + 1, int64_t(stored));
    if (m_nulls.is_attached())
        m_nulls.insert(ndx, flag);
}

void BlobOffsetsLeaf::do_erase(size_t ndx)
{
    check_change_at(ndx, false);
    size_t begin = ndx ? size_t(m_offsets.get(ndx - 1)) : 0;
    size_t end = size_t(m_offsets.get(ndx));
    // Removal only narrows values, so copy-on-write is all there is to do
    // ahead.
    m_offsets.copy_on_write();
    if (m_nulls.is_attached())
        m_nulls.copy_on_write();
    m_blob.erase(begin, end);
    m_offsets.erase(ndx);
    if (begin != end)
        shift_offsets(ndx, -int64_t(end - begin));
    if (m_nulls.is_attached())
        m_nulls.erase(ndx);
}

void BlobOffsetsLeaf::do_replace_tail(size_t ndx, BinaryData value, bool zero_term)
{
    check_change_at(ndx, false);
    size_t pos = ndx ? size_t(m_offsets.get(ndx - 1)) : 0;
    size_t blob_end = size_t(m_offsets.back());
    int64_t new_end = int64_t(pos + stored_size(value, zero_term));
    check_blob_size(size_t(new_end));
    int64_t flag = flag_of(value);
    // The nodes keep at least the room they had for n elements, so after
    // the truncation the one new element fits without growth.
    m_offsets.reserve(ndx + 1, new_end);
    if (m_nulls.is_attached())
        m_nulls.reserve(ndx + 1, flag);
    m_blob.replace(pos, blob_end, value.data(), value.size(), zero_term);
    m_offsets.truncate(ndx);
    m_offsets.add(new_end);
    if (m_nulls.is_attached()) {
        m_nulls.truncate(ndx);
        m_nulls.add(flag);
    }
}

void BlobOffsetsLeaf::shift_offsets(size_t ndx, int64_t diff)
{
    // Offsets only grow along the node, so widening for the last one
    // (the largest) first lets the loop run without re-encoding.
    size_t n = m_offsets.size();
    if (ndx >= n)
        return;
    m_offsets.set(n - 1, m_offsets.get(n - 1) + diff);
    for (size_t i = ndx; i + 1 < n; ++i)
        m_offsets.set(i, m_offsets.get(i) + diff);
}

void BlobOffsetsLeaf::do_truncate(size_t new_size)
{
    // Truncating to the current size is a harmless no-op, not a misuse.
    check_change_at(new_size, true);
    if (new_size == m_offsets.size())
        return;
    size_t blob_size = new_size ? size_t(m_offsets.get(new_size - 1)) : 0;
    m_offsets.copy_on_write();
    m_blob.copy_on_write();
    if (m_nulls.is_attached())
        m_nulls.copy_on_write();
    m_offsets.truncate(new_size);
    m_blob.truncate(blob_size);
    if (m_nulls.is_attached())
        m_nulls.truncate(new_size);
}

} // namespace tessel::_impl
