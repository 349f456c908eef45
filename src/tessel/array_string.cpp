#include <tessel/array_string.hpp>
#include <tessel/bptree.hpp>
#include <tessel/impl/destroy_guard.hpp>
#include <tessel/util/to_string.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tessel {

namespace {

// A change meets the value where the column's inner nodes count it: a leaf
// of the file that holds fewer values is refused before anything changes.
void refuse_past_leaf(Allocator& alloc, ref_type leaf, size_t ndx, size_t limit)
{
    if (TESSEL_UNLIKELY(ndx >= limit))
        alloc.refuse_damage(util::format("a change of a value past the end of its leaf (%1)", leaf));
}

// The slot width that holds a value of n bytes and its count byte.
size_t width_for_size(size_t n) noexcept
{
    if (n == 0)
        return 1;
    if (n == 1)
        return 2;
    size_t w = 4;
    while (w <= n)
        w *= 2;
    return w;
}

// Where a slot's zero byte lies, for each width (by its power of two) and
// count byte c: w - 1 - c, or for c from w up the count byte itself, so
// that the place lies in the slot whatever the file's bytes say.
struct EndPlaces {
    uint8_t at[7][256];
};

constexpr EndPlaces make_end_places() noexcept
{
    EndPlaces t{};
    for (size_t shift = 0; shift < 7; ++shift) {
        size_t w = size_t(1) << shift;
        for (size_t c = 0; c < 256; ++c)
            t.at[shift][c] = uint8_t(c < w ? w - 1 - c : w - 1);
    }
    return t;
}

constexpr EndPlaces end_places = make_end_places();

} // namespace

void ArrayString::create()
{
    init_from_mem(Array::create(type_Normal, false, wtype_Multiply, 0, 0, m_alloc));
}

size_t ArrayString::calc_byte_len(size_t num_items, size_t width) const
{
    refuse_other_kind(wtype_Multiply, false);
    return num_items * width + header_size;
}

size_t ArrayString::calc_item_count(size_t bytes, size_t width) const noexcept
{
    if (width == 0)
        return size_t(-1);
    return (bytes - header_size) / width;
}

StringData ArrayString::get(size_t ndx) const noexcept
{
    size_t w = m_width;
    if (TESSEL_UNLIKELY(ndx >= m_size))
        return damaged(m_alloc, m_nullable);
    if (w == 0)
        return m_nullable ? StringData() : StringData("", 0);
    const char* data = m_data + ndx * w;
    size_t c = uint8_t(data[w - 1]);
    if (c == w)
        return m_nullable ? StringData() : StringData("", 0);
    if (TESSEL_UNLIKELY(c > w || data[w - 1 - c] != 0))
        return damaged(m_alloc, m_nullable);
    return StringData(data, w - 1 - c);
}

StringData ArrayString::damaged(Allocator& alloc, bool nullable) noexcept
{
    alloc.note_damage();
    return nullable ? StringData() : StringData("", 0);
}

StringData ArrayString::get(const char* header, size_t ndx, bool nullable, Allocator& alloc) noexcept
{
    // The slot's last byte counts the unused bytes before it; the file's
    // bytes may say anything, and a slot that cannot hold what they say reads
    // as null (empty where no null belongs) in a transaction marked damaged.
    size_t w = get_width_from_header(header);
    if (TESSEL_UNLIKELY(ndx >= get_size_from_header(header)))
        return damaged(alloc, nullable);
    if (w == 0)
        return nullable ? StringData() : StringData("", 0);
    const char* p = get_data_from_header(header) + ndx * w;
    size_t c = uint8_t(p[w - 1]);
    if (c == w)
        return nullable ? StringData() : StringData("", 0);
    if (TESSEL_UNLIKELY(c > w || p[w - 1 - c] != 0))
        return damaged(alloc, nullable);
    return StringData(p, w - 1 - c);
}

void ArrayString::widen_for(size_t value_size)
{
    size_t old_w = m_width;
    size_t new_w = width_for_size(value_size);
    Array::alloc(m_size, new_w); // writable and large enough; may move the node
    char* base = m_data;
    if (old_w == 0) {
        for (size_t i = 0; i < m_size; ++i) {
            char* p = base + i * new_w;
            std::memset(p, 0, new_w - 1);
            p[new_w - 1] = char(new_w);
        }
    }
    else {
        // From the last slot down: a slot's new place starts at or after its
        // old one, so no slot is overwritten before it has been moved.
        for (size_t i = m_size; i-- > 0;) {
            const char* old_p = base + i * old_w;
            char* new_p = base + i * new_w;
            uint8_t count = uint8_t(old_p[old_w - 1]);
            std::memmove(new_p, old_p, old_w - 1);
            std::memset(new_p + old_w - 1, 0, new_w - old_w);
            new_p[new_w - 1] = char(count + (new_w - old_w));
        }
    }
    set_width(new_w);
}

void ArrayString::write_slot(size_t ndx, StringData value) noexcept
{
    size_t w = m_width;
    char* p = m_data + ndx * w;
    size_t n = value.size();
    if (n)
        std::memmove(p, value.data(), n); // value may be this very slot
    std::memset(p + n, 0, w - 1 - n);
    p[w - 1] = char(value.is_null() ? w : w - 1 - n);
}

StringData ArrayString::take_out_own_bytes(StringData value, char (&buffer)[max_width]) const noexcept
{
    uintptr_t from = uintptr_t(value.data());
    if (value.size() && m_data && from >= uintptr_t(m_data) && from < uintptr_t(m_data + m_size * m_width)) {
        std::memcpy(buffer, value.data(), value.size());
        return StringData(buffer, value.size());
    }
    return value;
}

void ArrayString::set(size_t ndx, StringData value)
{
    refuse_past_leaf(m_alloc, m_ref, ndx, m_size);
    TESSEL_ASSERT_3(value.size(), <, max_width);
    char own_copy[max_width];
    value = take_out_own_bytes(value, own_copy);
    if (m_width == 0 && reads_as_default(value))
        return; // every slot already reads as this value
    if (value.size() >= m_width) {
        widen_for(value.size());
    }
    else if (m_alloc.is_read_only(m_ref)) {
        // An unchanged value never copies a node of the file.
        StringData old = get(ndx);
        if (old.is_null() == value.is_null() && old == value)
            return;
        copy_on_write();
    }
    write_slot(ndx, value);
}

void ArrayString::insert(size_t ndx, StringData value)
{
    refuse_past_leaf(m_alloc, m_ref, ndx, m_size + 1);
    TESSEL_ASSERT_3(value.size(), <, max_width);
    char own_copy[max_width];
    value = take_out_own_bytes(value, own_copy);
    // Widen before opening the slot, so that a failed allocation leaves the
    // values as they were.
    if (needs_widening(value))
        widen_for(value.size());
    size_t w = m_width;
    Array::alloc(m_size + 1, w);
    if (w > 0) {
        std::memmove(m_data + (ndx + 1) * w, m_data + ndx * w, (m_size - ndx) * w);
        ++m_size;
        write_slot(ndx, value);
    }
    else {
        ++m_size;
    }
}

void ArrayString::add(StringData value)
{
    TESSEL_ASSERT(!(!m_nullable && value.is_null()));
    insert(m_size, value);
}

void ArrayString::erase(size_t ndx)
{
    refuse_past_leaf(m_alloc, m_ref, ndx, m_size);
    Array::erase(ndx, ndx + 1); // the width stays
}

size_t ArrayString::find_first(StringData value, size_t begin, size_t end) const noexcept
{
    if (end == npos)
        end = m_size;
    TESSEL_ASSERT(begin <= m_size && end <= m_size && begin <= end);
    size_t w = m_width;
    if (w == 0) {
        return begin < end && reads_as_default(value) ? begin : npos;
    }
    if (value.size() >= w)
        return npos;
    if (m_nullable && value.is_null()) {
        // Every slot passed on the way is read as get reads it: one whose
        // count byte says more than the slot holds, or whose value lacks its
        // terminating zero, reads as null, marked. A null slot has no value
        // to terminate: at width 1 its only byte is the count byte.
        for (size_t i = begin; i < end; ++i) {
            const char* data = m_data + i * w;
            size_t c = uint8_t(data[w - 1]);
            if (c == w)
                return i;
            if (TESSEL_UNLIKELY(c > w || data[w - 1 - c] != 0)) {
                m_alloc.note_damage();
                return i;
            }
        }
        return npos;
    }
    // A slot reads as damage, as get reads it, when its count byte c says
    // more than the slot holds or its value's zero byte is not 0, whether the
    // search passes it or, read as the empty string, matches it. Without a
    // compare a slot: the byte at the slot's end place is 0 in a sound value
    // and w, the count byte itself, in a null, so its xor with c & w is 0
    // just when the slot is sound; a count byte past w is read at its own
    // place and keeps a bit besides w's. `lost` gathers that xor and is
    // looked at only as the search ends: a store inside the loop would have
    // it read the leaf's width and flags again for every slot.
    uint8_t lost = 0;
    const size_t mask = w - 1;
    // The loops step from slot to slot by pointer; a width is a power of two.
    const size_t width_shift = size_t(__builtin_ctzll(w));
    const uint8_t* const end_at = end_places.at[width_shift];
    auto index_of = [&](const char* slot) noexcept {
        return size_t(slot - m_data) >> width_shift;
    };
    auto told = [&](size_t ndx) noexcept {
        if (TESSEL_UNLIKELY(lost != 0))
            m_alloc.note_damage();
        return ndx;
    };
    const char* const stop = m_data + end * w;
    const size_t n = value.size();
    if (n > 0) {
        const size_t match_count = w - 1 - n;
        auto matches = [&](const char* data) noexcept {
            size_t c = uint8_t(data[w - 1]);
            lost |= uint8_t(data[end_at[c]]) ^ uint8_t(c & w);
            // A match whose value lacks its zero byte is gathered above.
            return c == match_count && std::memcmp(data, value.data(), n) == 0 && data[n] == 0;
        };
        // Two slots a turn: the loop's own step and test, paid once for
        // both, make up for the look-up of each slot's zero byte.
        const char* data = m_data + begin * w;
        if ((end - begin) & 1) {
            if (matches(data))
                return told(index_of(data));
            data += w;
        }
        for (; data != stop; data += 2 * w) {
            if (matches(data))
                return told(index_of(data));
            if (matches(data + w))
                return told(index_of(data + w));
        }
        return told(npos);
    }
    // The empty string: count byte w - 1 and a zero byte. In a leaf without
    // nulls a null slot and a damaged one read as empty too: any count byte
    // from w - 1 up, or a value without its zero byte.
    const char* data = m_data + begin * w;
    if (m_nullable) {
        for (; data != stop; data += w) {
            size_t c = uint8_t(data[w - 1]);
            size_t end_byte = uint8_t(data[end_at[c]]);
            lost |= uint8_t(end_byte ^ (c & w));
            if (((c ^ mask) | end_byte) == 0)
                return told(index_of(data));
        }
    }
    else {
        // Every damaged slot matches here, so the slots passed are sound and
        // only the one matched is gathered.
        for (; data != stop; data += w) {
            size_t c = uint8_t(data[w - 1]);
            size_t end_byte = uint8_t(data[end_at[c]]);
            if (c >= mask || end_byte != 0) {
                lost = uint8_t(end_byte ^ (c & w));
                return told(index_of(data));
            }
        }
    }
    return told(npos);
}

ref_type ArrayString::bptree_leaf_insert(size_t ndx, StringData value, TreeInsertState& state)
{
    size_t leaf_size = m_size;
    _impl::refuse_overfull_leaf(m_alloc, leaf_size, m_ref);
    if (ndx > leaf_size)
        ndx = leaf_size;
    if (leaf_size < TESSEL_MAX_BPNODE_SIZE) {
        insert(ndx, value);
        return 0;
    }
    // The truncation below may copy this leaf and free the node the value
    // was read from.
    TESSEL_ASSERT_3(value.size(), <, max_width);
    char own_copy[max_width];
    value = take_out_own_bytes(value, own_copy);
    ArrayString sibling(m_alloc, m_nullable);
    sibling.create();
    _impl::DeepDestroyGuard guard(sibling);
    if (ndx == leaf_size) {
        sibling.add(value);
        state.split_offset = ndx;
    }
    else {
        for (size_t i = ndx; i < leaf_size; ++i)
            sibling.add(get(i));
        // Everything that may allocate happens before this leaf gives values
        // up: after the truncation the new value fits without growth.
        if (needs_widening(value))
            widen_for(value.size());
        truncate(ndx);
        add(value);
        state.split_offset = ndx + 1;
    }
    state.split_size = leaf_size + 1;
    guard.release();
    return sibling.get_ref();
}

MemRef ArrayString::slice(size_t offset, size_t slice_size, Allocator& target_alloc) const
{
    TESSEL_ASSERT(is_attached());
    ArrayString out(target_alloc, m_nullable);
    out.create();
    _impl::DeepDestroyGuard guard(out);
    for (size_t i = 0; i < slice_size; ++i)
        out.add(get(offset + i));
    guard.release();
    return out.get_mem();
}

} // namespace tessel
