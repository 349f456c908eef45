#include <tessel/array.hpp>

#include <algorithm>
#include <memory>
#include <new>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <tessel/alloc_slab.hpp>
#include <tessel/array_blobs_big.hpp>
#include <tessel/impl/array_writer.hpp>
#include <tessel/index_string.hpp>
#include <tessel/util/backtrace.hpp>

#if defined(__x86_64__) && defined(__GNUC__)
#endif

namespace tessel {

// --- Per-width tables ---

// Constant-initialised: the tables exist before any code runs, so no
// accessor can see one half filled.
template <size_t width>
const Array::VTable Array::VTableForWidth<width>::vtable = {
    &Array::get<width>,
    &Array::get_chunk<width>,
    &Array::set<width>,
    &Array::find<Equal, action_FirstMatch, width>,
    &Array::find<NotEqual, action_FirstMatch, width>,
    &Array::find<Greater, action_FirstMatch, width>,
    &Array::find<Less, action_FirstMatch, width>,
};

template struct Array::VTableForWidth<0>;
template struct Array::VTableForWidth<1>;
template struct Array::VTableForWidth<2>;
template struct Array::VTableForWidth<4>;
template struct Array::VTableForWidth<8>;
template struct Array::VTableForWidth<16>;
template struct Array::VTableForWidth<32>;
template struct Array::VTableForWidth<64>;

void Array::set_width(size_t width) noexcept
{
    const VTable* vtable = dispatch_width(width, [](auto w) { return &VTableForWidth<decltype(w)::value>::vtable; });
    if (vtable == &VTableForWidth<0>::vtable)
        width = 0;
    m_width = uint8_t(width);
    m_lbound = lbound_for_width(width);
    m_ubound = ubound_for_width(width);
    m_vtable = vtable;
    m_getter = vtable->getter;
}

namespace {

template <size_t width>
void fill_direct(char* data, size_t size, int64_t value)
{
    if constexpr (width == 0) {
        static_cast<void>(data);
        static_cast<void>(size);
        static_cast<void>(value);
    }
    else if constexpr (width < 8) {
        // Whole bytes at once; the last partial byte element by element so
        // that bits past the last element are left alone.
        constexpr uint8_t pattern = width == 1 ? 0xFF : width == 2 ? 0x55 : 0x11;
        size_t full_bytes = size * width / 8;
        std::memset(data, int(uint8_t(pattern * uint8_t(value))), full_bytes);
        for (size_t i = full_bytes * 8 / width; i < size; ++i)
            set_direct<width>(data, i, value);
    }
    else if constexpr (width == 8) {
        std::memset(data, int(uint8_t(value)), size);
    }
    else {
        for (size_t i = 0; i < size; ++i)
            set_direct<width>(data, i, value);
    }
}

// Moves elements [ndx, size) up by one, from the top down.
template <size_t width>
void shift_up_one(char* data, size_t ndx, size_t size) noexcept
{
    for (size_t i = size; i > ndx; --i)
        set_direct<width>(data, i, get_direct<width>(data, i - 1));
}

} // namespace

// --- Header writers ---

void Array::set_header_width(size_t width, char* header)
{
    // The code is the width's bit length: 0, 1, 2, 3 for 4, ..., 7 for 64.
    size_t w = 0;
    for (size_t rest = width; rest != 0; rest >>= 1)
        ++w;
    TESSEL_ASSERT_EX(w < 8, w, 8);
    header[4] = char((uint8_t(header[4]) & ~0x07) | w);
}

void Array::set_header_size(size_t value, char* header)
{
    check_header_size(value);
    auto h = reinterpret_cast<uint8_t*>(header);
    h[5] = uint8_t(value >> 16);
    h[6] = uint8_t(value >> 8);
    h[7] = uint8_t(value);
}

void Array::set_header_capacity(size_t value, char* header)
{
    TESSEL_ASSERT_EX(value <= (0xffffff << 3), value, 0xffffff << 3);
    auto h = reinterpret_cast<uint8_t*>(header);
    size_t units = value >> 3;
    h[0] = uint8_t(units >> 16);
    h[1] = uint8_t(units >> 8);
    h[2] = uint8_t(units);
}

// --- Attaching ---

ref_type Array::child_past_file(Allocator& alloc) noexcept
{
    alloc.note_damage();
    return 0;
}

void Array::refuse_child_past_file(Allocator& alloc, ref_type holder)
{
    alloc.refuse_damage(util::format("a node naming a node past the file's committed part (%1)", holder));
}

void Array::check_role_slow(Allocator& alloc, MemRef mem, const NodeRole& role)
{
    const char* header = mem.get_addr();
    if (SlabAlloc::is_no_node(header))
        return;
    if (!fits_role(header, role))
        alloc.refuse_damage(util::format("a node of another kind than %1 (%2)", role.name, mem.get_ref()));
    if (!alloc.is_read_only(mem.get_ref()) || get_wtype_from_header(header) != wtype_Bits)
        return;
    for (size_t k = 0, n = get_size_from_header(header); k < n; ++k) {
        auto ref = uint64_t(get(header, k));
        if (ref % 2 == 0 && ref != 0 && (ref >= alloc.get_baseline() || ref % 8 != 0))
            alloc.refuse_damage(util::format("a node of the file naming a child past its committed part (%1)",
                                             mem.get_ref()));
    }
}

void Array::init_from_mem(MemRef mem) noexcept
{
    char* header = mem.get_addr();
    uint8_t flags = uint8_t(header[4]);
    m_is_inner_bptree_node = (flags & 0x80) != 0;
    m_has_refs = (flags & 0x40) != 0;
    m_context_flag = (flags & 0x20) != 0;
    size_t width = (size_t(1) << (flags & 0x07)) >> 1;
    m_size = get_size_from_header(header);
    // A read-only node's capacity bytes hold the file's marker word.
    if (m_alloc.is_read_only(mem.get_ref()))
        m_capacity = m_size;
    else
        m_capacity = calc_item_count(get_capacity_from_header(header), width);
    m_ref = mem.get_ref();
    m_data = header + header_size;
    set_width(width);
}

bool Array::update_from_parent(size_t old_baseline) noexcept
{
    ref_type new_ref = m_parent->get_child_ref(m_ndx_in_parent);
    if (new_ref < old_baseline && new_ref == m_ref)
        return false;
    init_from_mem(MemRef(m_alloc.translate(new_ref), new_ref));
    return true;
}

// --- Creating ---

MemRef Array::create(Type type, bool context_flag, WidthType width_type, size_t size, int64_t value,
                     Allocator& alloc)
{
    TESSEL_ASSERT_EX(value == 0 || width_type == wtype_Bits, value, 0, int(width_type), 0);
    TESSEL_ASSERT_EX(size == 0 || width_type != wtype_Ignore, size, 0, int(width_type), 2);
    check_header_size(size);

    size_t width = 0;
    size_t byte_size = initial_byte_size;
    if (value != 0) {
        width = bit_width(value);
        byte_size = std::max(calc_aligned_byte_size(size, width), initial_byte_size);
    }

    MemRef mem = alloc.alloc(byte_size);
    char* header = mem.get_addr();
    std::memset(header, 0, header_size);
    uint8_t flags = uint8_t(int(width_type) << 3);
    if (context_flag)
        flags |= 0x20;
    if (type == type_HasRefs)
        flags |= 0x40;
    else if (type == type_InnerBptreeNode)
        flags |= 0xC0;
    header[4] = char(flags);
    set_header_width(width, header);
    set_header_size(size, header);
    set_header_capacity(byte_size, header);

    if (value != 0)
        dispatch_width(width, [&](auto w) { fill_direct<decltype(w)::value>(header + header_size, size, value); });
    return mem;
}

void Array::create(Type type, bool context_flag)
{
    init_from_mem(create(type, context_flag, wtype_Bits, 0, 0, m_alloc));
}

void Array::set_type(Type type)
{
    TESSEL_ASSERT(is_attached());
    copy_on_write();
    bool inner = type == type_InnerBptreeNode;
    bool refs = inner || type == type_HasRefs;
    char* header = get_header();
    set_header_is_inner_bptree_node(inner, header);
    set_header_hasrefs(refs, header);
    m_is_inner_bptree_node = inner;
    m_has_refs = refs;
}

void Array::set_context_flag(bool value)
{
    TESSEL_ASSERT(is_attached());
    if (m_context_flag == value)
        return;
    copy_on_write();
    set_header_context_flag(value, get_header());
    m_context_flag = value;
}

// --- Growth and copy-on-write ---

void Array::replace_node(MemRef new_mem, size_t new_capacity_bytes, size_t width_for_capacity)
{
    if (m_parent) {
        try {
            m_parent->update_child_ref(m_ndx_in_parent, new_mem.get_ref());
        }
        catch (...) {
            m_alloc.free_(new_mem.get_ref(), new_mem.get_addr());
            throw;
        }
    }
    ref_type old_ref = m_ref;
    char* old_header = get_header();
    m_ref = new_mem.get_ref();
    m_data = new_mem.get_addr() + header_size;
    m_capacity = calc_item_count(new_capacity_bytes, width_for_capacity);
    m_alloc.free_(old_ref, old_header);
}

void Array::do_copy_on_write(size_t min_size)
{
    size_t byte_size = calc_byte_len(m_size, m_width);
    size_t new_size = (std::max(byte_size, min_size) + copy_on_write_spare + 7) & ~size_t(7);
    // A node of the file whose header reads as another kind of node than
    // its accessor makes (a flag or a width type changed): the copy would
    // keep a header that claims more bytes than the copy holds.
    if (TESSEL_UNLIKELY(get_byte_size_from_header(get_header()) > new_size))
        m_alloc.refuse_damage(util::format("a node whose size disagrees with its kind (%1)", m_ref));
    // Ref 0 is no node: the accessor stands on the empty node a read put in
    // place of one that damage made unreadable, and a change through it
    // would free what no allocator handed out.
    if (TESSEL_UNLIKELY(m_ref == 0))
        m_alloc.refuse_damage("a change of a node that damage made unreadable");
    // The copy is a node of the transaction, whose children may lie past the
    // file, so the read layer takes its refs as they stand: a ref past the
    // file that the original held is refused here, while it is still the
    // file's.
    if (m_has_refs)
        refuse_child_past_file_in_copy();
    MemRef mem = m_alloc.alloc(new_size);
    std::memcpy(mem.get_addr(), get_header(), byte_size);
    set_header_capacity(new_size, mem.get_addr());
    m_alloc.note_copy(m_ref, mem.get_ref());
    replace_node(mem, new_size, m_width);
}

void Array::refuse_child_past_file_in_copy() const
{
    const uint64_t baseline = m_alloc.get_baseline();
    for (size_t i = 0; i < m_size; ++i) {
        uint64_t v = uint64_t(get(i));
        if (TESSEL_UNLIKELY(v >= baseline && (v & 1) == 0))
            refuse_child_past_file(m_alloc, m_ref);
    }
}

void Array::alloc(size_t init_size, size_t new_width)
{
    TESSEL_ASSERT(is_attached());
    TESSEL_ASSERT_EX(init_size <= max_array_size, init_size, max_array_size);
    if (m_alloc.is_read_only(m_ref))
        do_copy_on_write(calc_byte_len(init_size, new_width));
    TESSEL_ASSERT(!m_alloc.is_read_only(m_ref));
    // No "room for at least one element" check here: a clone is cut to its
    // content, so a clone of an emptied leaf of a non-zero width has room
    // for no element at all and simply grows below.

    // Most insertions land here, in room the node has: its kind is checked
    // (by calc_byte_len) only where it is copied, widened or grown.
    char* header = get_header();
    if (m_capacity >= init_size && m_width == new_width) {
        set_header_size(init_size, header);
        return;
    }
    size_t needed = calc_byte_len(init_size, new_width);
    size_t old_bytes = get_capacity_from_header(header);
    if (old_bytes >= needed) {
        m_capacity = calc_item_count(old_bytes, new_width);
        set_header_width(new_width, header);
        set_header_size(init_size, header);
        return;
    }

    size_t doubled = old_bytes > max_growth_byte_size / 2 ? max_growth_byte_size : 2 * old_bytes;
    size_t new_bytes = doubled >= needed ? doubled : (needed + 7) & ~size_t(7);
    TESSEL_ASSERT_EX(new_bytes <= (0xffffff << 3), new_bytes, 0xffffff << 3);

    if (!m_parent) {
        // Nobody to tell: grow in place where the allocator can.
        MemRef mem = m_alloc.realloc_(m_ref, header, old_bytes, new_bytes);
        char* new_header = mem.get_addr();
        set_header_width(new_width, new_header);
        set_header_size(init_size, new_header);
        set_header_capacity(new_bytes, new_header);
        m_ref = mem.get_ref();
        m_data = new_header + header_size;
        m_capacity = calc_item_count(new_bytes, new_width);
        return;
    }
    // The old node stays intact until the parent has taken the new ref, so
    // a failure while telling the parent leaves it naming a live node.
    MemRef mem = m_alloc.alloc(new_bytes);
    char* new_header = mem.get_addr();
    std::memcpy(new_header, header, old_bytes);
    set_header_width(new_width, new_header);
    set_header_size(init_size, new_header);
    set_header_capacity(new_bytes, new_header);
    replace_node(mem, new_bytes, new_width);
}

// --- Sizes ---

void Array::refuse_other_kind(WidthType wtype, bool may_hold_refs) const
{
    const char* header = get_header_from_data(m_data);
    int stored = int(get_wtype_from_header(header));
    bool flags = !may_hold_refs && (get_hasrefs_from_header(header) || get_is_inner_bptree_node_from_header(header));
    if (TESSEL_LIKELY(stored == int(wtype) && !flags))
        return;
    // A bit-packed node may be such a copy already, made through another
    // accessor of the same node; a node this process made as what it is
    // always agrees.
    if (m_alloc.is_read_only(m_ref) || wtype != wtype_Bits)
        m_alloc.refuse_damage(util::format("a node whose header disagrees with its kind (%1)", m_ref));
    TESSEL_ASSERT_EX(stored == int(wtype), stored, int(wtype));
}

size_t Array::calc_byte_len(size_t num_items, size_t width) const
{
    refuse_other_kind(wtype_Bits, true);
    return header_size + (num_items * width + 7) / 8;
}

size_t Array::calc_item_count(size_t bytes, size_t width) const noexcept
{
    if (width == 0)
        return size_t(-1);
    // Every attach computes this: a shift for the power-of-two widths a
    // header can give, in place of a division.
    if (TESSEL_LIKELY((width & (width - 1)) == 0))
        return (8 * bytes - 64) >> __builtin_ctzll(width);
    return (8 * bytes - 64) / width;
}

size_t Array::calc_aligned_byte_size(size_t size, size_t width)
{
    TESSEL_ASSERT(width != 0 && (width & (width - 1)) == 0);
    size_t payload = 0;
    bool overflow;
    if (width >= 8) {
        size_t bytes_per_elem = width / 8;
        overflow = size > (size_t(-1) - 15) / bytes_per_elem;
        if (!overflow)
            payload = size * bytes_per_elem;
    }
    else {
        size_t elems_per_byte = 8 / width;
        payload = size / elems_per_byte + (size % elems_per_byte != 0 ? 1 : 0);
        overflow = payload >= size_t(-1) - 14;
    }
    if (overflow)
        throw util::ExceptionWithBacktrace<std::overflow_error>("Byte size overflow");
    size_t byte_size = header_size + ((payload + 7) & ~size_t(7));
    TESSEL_ASSERT(byte_size > 0);
    return byte_size;
}

// --- Element operations ---

std::pair<int64_t, int64_t> Array::get_two(const char* data, size_t width, size_t ndx) noexcept
{
    return dispatch_width(width, [&](auto w) {
        constexpr size_t W = decltype(w)::value;
        return std::pair<int64_t, int64_t>(tessel::get_direct<W>(data, ndx), tessel::get_direct<W>(data, ndx + 1));
    });
}

void Array::get_three(const char* data, size_t width, size_t ndx, ref_type& v0, ref_type& v1,
                      ref_type& v2) noexcept
{
    dispatch_width(width, [&](auto w) {
        constexpr size_t W = decltype(w)::value;
        v0 = ref_type(tessel::get_direct<W>(data, ndx));
        v1 = ref_type(tessel::get_direct<W>(data, ndx + 1));
        v2 = ref_type(tessel::get_direct<W>(data, ndx + 2));
    });
}

void Array::set(size_t ndx, int64_t value)
{
    TESSEL_ASSERT_EX(ndx < m_size, ndx, m_size);
    if ((this->*(m_vtable->getter))(ndx) == value)
        return;
    copy_on_write();
    if (value < m_lbound || value > m_ubound)
        ensure_minimum_width(value);
    (this->*(m_vtable->setter))(ndx, value);
}

void Array::ensure_minimum_width(int64_t value)
{
    size_t width = bit_width(value);
    TESSEL_ASSERT_EX(width > m_width, width, m_width);
    Getter old_getter = m_getter;
    alloc(m_size, width);
    set_width(width);
    // Downwards: at the wider width each element's new place lies at or
    // after its old one, so nothing is overwritten before it is read.
    Setter setter = m_vtable->setter;
    for (size_t i = m_size; i-- > 0;)
        (this->*setter)(i, (this->*old_getter)(i));
}

void Array::insert(size_t ndx, int64_t value)
{
    TESSEL_ASSERT_EX(ndx <= m_size, ndx, m_size);
    Getter old_getter = m_getter;
    bool widen = value < m_lbound || value > m_ubound;
    if (widen) {
        size_t width = bit_width(value);
        alloc(m_size + 1, width);
        set_width(width);
    }
    else if (m_size < m_capacity) {
        // Room at this width in a writable node (a read-only node's
        // capacity equals its size): only the header's count changes.
        set_header_size(m_size + 1, get_header());
    }
    else {
        alloc(m_size + 1, m_width);
    }
    Setter setter = m_vtable->setter;

    if (!widen) {
        if (ndx < m_size) {
            if (m_width >= 8) {
                size_t bytes = m_width / 8;
                char* base = m_data + ndx * bytes;
                std::memmove(base + bytes, base, (m_size - ndx) * bytes);
            }
            else {
                dispatch_width(m_width, [&](auto w) { shift_up_one<decltype(w)::value>(m_data, ndx, m_size); });
            }
        }
        (this->*setter)(ndx, value);
    }
    else {
        // Re-encode the tail one place up, then the head in place; both
        // downwards, reading each element at the old width before any
        // wider store can reach it.
        for (size_t i = m_size; i > ndx; --i)
            (this->*setter)(i, (this->*old_getter)(i - 1));
        (this->*setter)(ndx, value);
        for (size_t i = ndx; i-- > 0;)
            (this->*setter)(i, (this->*old_getter)(i));
    }
    ++m_size;
}

void Array::erase(size_t begin, size_t end)
{
    TESSEL_ASSERT_EX(begin <= end && end <= m_size, begin, end, m_size);
    if (begin == end)
        return;
    if (end < m_size)
        move(end, m_size, begin);
    else
        copy_on_write();
    m_size -= end - begin;
    set_header_size(m_size, get_header());
}

void Array::move(size_t begin, size_t end, size_t dest_begin)
{
    TESSEL_ASSERT_EX(begin <= end, begin, end);
    TESSEL_ASSERT_EX(end <= m_size, end, m_size);
    TESSEL_ASSERT_EX(dest_begin <= m_size, dest_begin, m_size);
    TESSEL_ASSERT_EX(end - begin <= m_size - dest_begin, end - begin, m_size - dest_begin);
    TESSEL_ASSERT(!(dest_begin >= begin && dest_begin < end));
    copy_on_write();

    size_t bits = m_width;
    if (get_wtype_from_header(get_header()) == wtype_Multiply)
        bits *= 8;
    if (bits == 0)
        return;
    if (bits < 8) {
        // Forwards is safe: the destination lies before the source or
        // wholly after it.
        Setter setter = m_vtable->setter;
        for (size_t i = begin; i < end; ++i)
            (this->*setter)(dest_begin + (i - begin), (this->*m_getter)(i));
        return;
    }
    size_t bytes = bits / 8;
    std::memmove(m_data + dest_begin * bytes, m_data + begin * bytes, (end - begin) * bytes);
}

void Array::truncate(size_t new_size)
{
    TESSEL_ASSERT(is_attached());
    TESSEL_ASSERT_EX(new_size <= m_size, new_size, m_size);
    if (new_size == m_size)
        return;
    copy_on_write();
    char* header = get_header();
    m_size = new_size;
    set_header_size(new_size, header);
    if (new_size == 0) {
        // The only way back to width 0; the memory is kept.
        m_capacity = calc_item_count(get_capacity_from_header(header), 0);
        set_width(0);
        set_header_width(0, header);
    }
}

void Array::truncate_and_destroy_children(size_t new_size)
{
    TESSEL_ASSERT(is_attached());
    TESSEL_ASSERT_EX(new_size <= m_size, new_size, m_size);
    if (new_size == m_size)
        return;
    copy_on_write();
    if (m_has_refs)
        destroy_children(new_size);
    truncate(new_size);
}

template <size_t width>
size_t Array::adjust_ge_run(size_t begin, size_t end, int64_t limit, int64_t diff)
{
    if constexpr (width == 0) {
        // Every element is 0.
        if (limit > 0)
            return end;
    }
    for (size_t i = begin; i < end; ++i) {
        int64_t v = get<width>(i);
        if (v < limit)
            continue;
        int64_t shifted = int64_t(uint64_t(v) + uint64_t(diff));
        copy_on_write();
        if (shifted < lbound_for_width<width>() || shifted > ubound_for_width<width>()) {
            // Continue at i under the new width.
            ensure_minimum_width(shifted);
            return i;
        }
        set<width>(i, shifted);
    }
    return end;
}

void Array::adjust_ge(int64_t limit, int64_t diff)
{
    if (diff == 0)
        return;
    size_t i = 0;
    while (i < m_size)
        i = dispatch_width(m_width, [&](auto w) { return adjust_ge_run<decltype(w)::value>(i, m_size, limit, diff); });
}

ref_type Array::bptree_leaf_insert(size_t ndx, int64_t value, TreeInsertState& state)
{
    size_t leaf_size = m_size;
    if (ndx > leaf_size)
        ndx = leaf_size;
    if (leaf_size < TESSEL_MAX_BPNODE_SIZE) {
        insert(ndx, value);
        return 0;
    }

    if (ndx < leaf_size) {
        // Everything that can allocate in this leaf happens before any
        // element leaves it, so a failure loses nothing: after truncation
        // the value fits without growing.
        copy_on_write();
        if (value < m_lbound || value > m_ubound)
            ensure_minimum_width(value);
    }
    Array sibling(m_alloc);
    sibling.create(m_has_refs ? type_HasRefs : type_Normal);
    try {
        if (ndx == leaf_size) {
            sibling.add(value);
            state.split_offset = ndx;
        }
        else {
            for (size_t i = ndx; i < leaf_size; ++i)
                sibling.add(get(i));
        }
    }
    catch (...) {
        sibling.destroy();
        throw;
    }
    if (ndx < leaf_size) {
        truncate(ndx);
        add(value);
        state.split_offset = ndx + 1;
    }
    state.split_size = leaf_size + 1;
    return sibling.get_ref();
}

ref_type Array::leaf_insert_from_mem(MemRef mem, ArrayParent& parent, size_t ndx_in_parent, Allocator& alloc,
                                     size_t insert_ndx, TreeInsertState& state)
{
    Array leaf(alloc);
    leaf.init_from_mem(mem);
    leaf.set_parent(&parent, ndx_in_parent);
    return leaf.bptree_leaf_insert(insert_ndx, state.value, state);
}

// --- Freeing ---

namespace {

// How deep the calls that follow every ref of a tree (writing, copying,
// destroying it) are on this thread. The deepest tree this code makes is a
// few levels per table nested in a subtable, each level a B+tree of a few
// levels; a ref cycle or a tree grown deeper in the file than that is
// damage, met here before the stack runs out.
constexpr unsigned max_tree_depth = 256;
thread_local unsigned t_tree_depth = 0;

thread_local unsigned t_destroy_depth = 0;
thread_local bool t_destroy_cut = false;

class TreeDepth {
public:
    // Throws InvalidDatabase past the bound.
    explicit TreeDepth(Allocator& alloc)
    {
        if (TESSEL_UNLIKELY(t_tree_depth >= max_tree_depth))
            alloc.refuse_damage("a tree deeper than any this code writes, or a ref cycle");
        ++t_tree_depth;
    }
    // For the calls that may not throw: ok() says whether to go deeper, and
    // the damage is noted when not.
    TreeDepth(Allocator& alloc, std::nothrow_t) noexcept
        : m_ok(t_tree_depth < max_tree_depth)
    {
        if (TESSEL_UNLIKELY(!m_ok))
            alloc.note_damage();
        ++t_tree_depth;
    }
    ~TreeDepth()
    {
        --t_tree_depth;
    }
    bool ok() const noexcept
    {
        return m_ok;
    }
    TreeDepth(const TreeDepth&) = delete;
    TreeDepth& operator=(const TreeDepth&) = delete;

private:
    bool m_ok = true;
};

} // namespace

void Array::destroy_children_of(ref_type holder, const char* data, size_t width, size_t begin, size_t end,
                                Allocator& alloc) noexcept
{
    // A cycle of refs that fans out would make the depth bound's work
    // exponential: once one descent is cut there, the whole free ends (the
    // transaction is marked and can only be rolled back, which lets go of
    // all it made).
    struct DestroyLevel {
        DestroyLevel() noexcept
        {
            ++t_destroy_depth;
        }
        ~DestroyLevel()
        {
            if (--t_destroy_depth == 0)
                t_destroy_cut = false;
        }
    } level;
    TreeDepth depth(alloc, std::nothrow);
    if (!depth.ok()) {
        t_destroy_cut = true;
        return;
    }
    for (size_t i = begin; i < end && !t_destroy_cut; ++i) {
        int64_t v = tessel::get_direct(data, width, i);
        // 0 is no child; odd values are tagged integers.
        if (v == 0 || (v & 1) != 0)
            continue;
        // A child past the file, named by a node of the file, is none: a
        // free of it would give back a node of this transaction that
        // another tree still holds.
        if (ref_type child = held_child_ref(alloc, holder, StoredRef(uint64_t(v))))
            destroy_deep(child, alloc);
    }
}

void Array::destroy() noexcept
{
    if (!m_data)
        return;
    m_alloc.free_(m_ref, get_header());
    m_data = nullptr;
}

void Array::destroy_deep() noexcept
{
    if (!m_data)
        return;
    if (m_has_refs)
        destroy_children(0);
    destroy();
}

void Array::destroy_deep(ref_type ref, Allocator& alloc) noexcept
{
    destroy_deep(MemRef(alloc.translate(ref), ref), alloc);
}

void Array::destroy_deep(MemRef mem, Allocator& alloc) noexcept
{
    const char* header = mem.get_addr();
    if (get_hasrefs_from_header(header))
        destroy_children_of(mem.get_ref(), get_data_from_header(header), get_width_from_header(header), 0,
                            get_size_from_header(header), alloc);
    alloc.free_(mem.get_ref(), mem.get_addr());
}

void Array::destroy_children(size_t offset) noexcept
{
    destroy_children_of(m_ref, m_data, m_width, offset, m_size, m_alloc);
}

// --- Copying and writing trees ---

MemRef Array::clone(MemRef mem, Allocator& from_alloc, Allocator& target_alloc)
{
    const char* header = mem.get_addr();
    if (!get_hasrefs_from_header(header)) {
        // A leaf is copied byte for byte, no larger than its content.
        size_t num_bytes = get_byte_size_from_header(header);
        MemRef copy = target_alloc.alloc(num_bytes);
        std::memcpy(copy.get_addr(), header, num_bytes);
        set_header_capacity(num_bytes, copy.get_addr());
        return copy;
    }

    // Refs are bit-packed; a node with refs of another width type is damage.
    if (TESSEL_UNLIKELY(get_wtype_from_header(header) != wtype_Bits))
        from_alloc.refuse_damage(util::format("a node of refs that are not bit-packed (%1)", mem.get_ref()));
    TreeDepth depth(from_alloc);
    Array source(from_alloc);
    source.init_from_mem(mem);
    return source.slice_and_clone_children(0, source.size(), target_alloc);
}

MemRef Array::slice(size_t offset, size_t slice_size, Allocator& target_alloc) const
{
    TESSEL_ASSERT(is_attached());
    TESSEL_ASSERT_EX(offset <= m_size && slice_size <= m_size - offset, offset, slice_size, m_size);
    Type type = m_is_inner_bptree_node ? type_InnerBptreeNode : m_has_refs ? type_HasRefs : type_Normal;
    Array copy(target_alloc);
    copy.create(type, m_context_flag);
    try {
        for (size_t i = offset; i < offset + slice_size; ++i)
            copy.add(get(i));
    }
    catch (...) {
        // Shallow: any refs in the slice still belong to this node's tree.
        copy.destroy();
        throw;
    }
    return copy.get_mem();
}

MemRef Array::slice_and_clone_children(size_t offset, size_t slice_size, Allocator& target_alloc) const
{
    TESSEL_ASSERT(is_attached());
    if (!m_has_refs)
        return slice(offset, slice_size, target_alloc);
    TESSEL_ASSERT_EX(offset <= m_size && slice_size <= m_size - offset, offset, slice_size, m_size);
    Array copy(target_alloc);
    copy.create(m_is_inner_bptree_node ? type_InnerBptreeNode : type_HasRefs, m_context_flag);
    try {
        for (size_t i = offset; i < offset + slice_size; ++i) {
            int64_t v = get(i);
            if (v == 0 || (v & 1) != 0) {
                copy.add(v);
                continue;
            }
            ref_type child_ref = checked_child_ref(m_alloc, m_ref, StoredRef(uint64_t(v)));
            MemRef child = clone(MemRef(m_alloc.translate(child_ref), child_ref), m_alloc, target_alloc);
            try {
                copy.add(int64_t(child.get_ref()));
            }
            catch (...) {
                destroy_deep(child, target_alloc);
                throw;
            }
        }
    }
    catch (...) {
        copy.destroy_deep();
        throw;
    }
    return copy.get_mem();
}

ref_type Array::write(_impl::ArrayWriterBase& out, bool deep, bool only_if_modified) const
{
    TESSEL_ASSERT(is_attached());
    if (only_if_modified && m_alloc.is_read_only(m_ref))
        return m_ref;
    if (!deep || !m_has_refs)
        return do_write_shallow(out);
    return write_deep(out, only_if_modified);
}

namespace {

// Every node of a file or buffer image went through a writer, which stored
// the marker in place of its first four bytes: a ref of the image to bytes
// that lack it leads to no node (zeros past the image's end, the middle of
// a value), however clean the bytes read there as a header. Checked where a
// node is copied, before what it names is followed or written out. Other
// allocators' read-only nodes (frozen ones of tests) never were written.
void refuse_unwritten_node(const Allocator& alloc, ref_type ref, const char* header)
{
    if (!alloc.is_read_only(ref))
        return;
    uint32_t first;
    std::memcpy(&first, header, 4);
    if (TESSEL_UNLIKELY(first != _impl::ArrayWriterBase::marker) && dynamic_cast<const SlabAlloc*>(&alloc))
        const_cast<Allocator&>(alloc).refuse_damage(util::format("a ref to no node of the image (%1)", ref));
}

[[noreturn, gnu::noinline, gnu::cold]] void refuse_reached_twice(const Allocator& alloc, ref_type ref)
{
    const_cast<Allocator&>(alloc).refuse_damage(
        util::format("it reads as damaged where a copy would read clean: a node reached twice or "
                     "nodes that overlap (%1)",
                     ref));
}

// A copy claims the extent of each node of its source's image as it
// writes it: a node reached twice, or nodes that overlap, are refused.
inline void claim_reached(_impl::ArrayWriterBase& out, const Allocator& alloc, ref_type ref, size_t bytes)
{
    _impl::ArrayWriterBase::Reached* reached = out.reached();
    if (!reached || reached->alloc != &alloc || ref >= reached->end)
        return;
    if (TESSEL_UNLIKELY(!reached->claim(ref, bytes)))
        refuse_reached_twice(alloc, ref);
}

// Writes the node at ref of alloc, whose header is at header, as it is.
ref_type write_node_shallow(_impl::ArrayWriterBase& out, Allocator& alloc, ref_type ref, const char* header)
{
    refuse_unwritten_node(alloc, ref, header);
    size_t num_bytes = Array::get_byte_size_from_header(header);
    claim_reached(out, alloc, ref, num_bytes);
    // A node of this transaction lies in a block of its capacity. One whose
    // header claims more was reached by a damaged ref of the file: past the
    // image, where it reads as no node, or into this process's own blocks.
    if (TESSEL_UNLIKELY(!alloc.is_read_only(ref) && num_bytes > Array::get_capacity_from_header(header)))
        alloc.refuse_damage(util::format("a ref to no node of the image (%1)", ref));
    ref_type new_ref = out.write_array(header, num_bytes, _impl::ArrayWriterBase::marker);
    TESSEL_ASSERT_EX(new_ref % 8 == 0, new_ref % 8, 0);
    return new_ref;
}

} // namespace

ref_type Array::do_write_shallow(_impl::ArrayWriterBase& out) const
{
    return write_node_shallow(out, m_alloc, m_ref, get_header());
}

namespace {

using Lasting = _impl::ArrayWriterBase::Lasting;

// A copy writes every parent anew, millions of them in a file of apps'
// size; a commit writes the few on the paths to its changes. Neither needs
// the heap for each: the new refs of a parent's children, and the parent
// as it goes out, are kept in buffers of the thread that the walk reuses.

// The children a parent has written anew, with their new refs, on one
// stack per thread: a child's walk pushes above its parent's entries and
// takes its own off before it returns, so each parent's stay together.
class WrittenChildren {
public:
    struct Entry {
        size_t first;  // the child's index
        int64_t second; // its new ref
    };
    WrittenChildren() noexcept
        : m_stack(stack())
        , m_base(m_stack.size)
    {
    }
    ~WrittenChildren()
    {
        m_stack.size = m_base;
    }
    WrittenChildren(const WrittenChildren&) = delete;
    WrittenChildren& operator=(const WrittenChildren&) = delete;
    void emplace_back(size_t ndx, int64_t ref)
    {
        // A copy pushes every child: the entry is stored field by field
        // (a pair built aside and copied whole waits on its own stores),
        // and the growth is kept out of line.
        if (TESSEL_UNLIKELY(m_stack.size == m_stack.capacity))
            m_stack.grow();
        Entry& e = m_stack.entries[m_stack.size++];
        e.first = ndx;
        e.second = ref;
    }
    // Valid until the next emplace_back, here or in a child's walk.
    const Entry* begin() const noexcept
    {
        return m_stack.entries.get() + m_base;
    }
    const Entry* end() const noexcept
    {
        return m_stack.entries.get() + m_stack.size;
    }

private:
    struct Stack {
        std::unique_ptr<Entry[]> entries;
        size_t size = 0;
        size_t capacity = 0;

        [[gnu::noinline]] void grow()
        {
            size_t more = std::max<size_t>(2 * capacity, 1024);
            std::unique_ptr<Entry[]> grown(new Entry[more]);
            std::copy(entries.get(), entries.get() + size, grown.get());
            entries = std::move(grown);
            capacity = more;
        }
    };
    static Stack& stack() noexcept
    {
        thread_local Stack entries;
        return entries;
    }
    Stack& m_stack;
    size_t m_base;
};

// Room for a parent being built, from its header on, 8-aligned: the
// thread's buffer, or one of its own for a node larger than a B+tree's
// widest (which the thread would keep) or where a write the buffer passed
// to came back into a walk (no writer does today).
class ParentScratch {
public:
    explicit ParentScratch(size_t bytes)
        : m_shared(!in_use() && bytes <= kept_bytes)
    {
        std::vector<uint64_t>& room = m_shared ? buffer() : m_own;
        if (room.size() < bytes / 8)
            room.resize(bytes / 8);
        m_data = reinterpret_cast<char*>(room.data());
        if (m_shared)
            in_use() = true;
    }
    ~ParentScratch()
    {
        if (m_shared)
            in_use() = false;
    }
    ParentScratch(const ParentScratch&) = delete;
    ParentScratch& operator=(const ParentScratch&) = delete;
    char* data() noexcept
    {
        return m_data;
    }

private:
    static std::vector<uint64_t>& buffer() noexcept
    {
        thread_local std::vector<uint64_t> room;
        return room;
    }
    static bool& in_use() noexcept
    {
        thread_local bool used = false;
        return used;
    }
    static constexpr size_t kept_bytes = 16 * 1024;
    bool m_shared;
    std::vector<uint64_t> m_own;
    char* m_data = nullptr;
};

// The entries of a B+tree leaf: a leaf with refs and without the context
// flag keeps them in parallel lists below it, the first of them the
// offsets or values.
size_t leaf_entries(const char* header, Allocator& alloc) noexcept
{
    size_t size = Array::get_size_from_header(header);
    if (!Array::get_hasrefs_from_header(header) || Array::get_context_flag_from_header(header) || size == 0)
        return size;
    int64_t first = Array::get(header, 0);
    if (first == 0 || (first & 1) != 0)
        return size;
    return Array::get_size_from_header(alloc.translate(ref_type(first)));
}

// A leaf of a search index carries the context flag and begins with the
// list of its keys, a plain list of integers; a leaf for long values, which
// carries the flag too, begins with a value or a null.
bool is_index_leaf(const char* header, Allocator& alloc) noexcept
{
    if (!Array::get_context_flag_from_header(header) || !Array::get_hasrefs_from_header(header) ||
        Array::get_is_inner_bptree_node_from_header(header) || Array::get_size_from_header(header) == 0)
        return false;
    int64_t first = Array::get(header, 0);
    if (first == 0 || (first & 1) != 0)
        return false;
    const char* keys = alloc.translate(ref_type(first));
    return !Array::get_hasrefs_from_header(keys) && Array::get_wtype_from_header(keys) == Array::wtype_Bits;
}

// Whether the last leaf of a search index still takes keys: keys that
// grow, as identities do, all fall into it, so it changes with every new
// one until it is full and the next key starts a leaf after it. Until then
// it goes with the nodes every commit writes anew, whose space it shares.
bool index_leaf_open(const char* header) noexcept
{
    return Array::get_size_from_header(header) <= StringIndex::default_max_node_size;
}

// Whether the plain children of a leaf may move when the leaf is written:
// an index leaf's keys, and the parts of a leaf of long strings or binary
// values (offsets, bytes, nulls), whose accessors live no longer than a
// call. Not the values below a leaf with the context flag: among them are
// the logs a history erases soon, and a moved one would leave its new place
// as a hole among lasting nodes.
bool children_move(const char* header, Allocator& alloc) noexcept
{
    if (!Array::get_hasrefs_from_header(header) || Array::get_is_inner_bptree_node_from_header(header))
        return false;
    if (Array::get_context_flag_from_header(header))
        return is_index_leaf(header, alloc);
    // Offsets, bytes and maybe nulls; nothing else of two or three refs
    // has bytes second (a list of links, a table's top, a spec).
    size_t size = Array::get_size_from_header(header);
    if (size < 2 || size > 3)
        return false;
    int64_t bytes = Array::get(header, 1);
    return bytes != 0 && (bytes & 1) == 0 &&
           Array::get_wtype_from_header(alloc.translate(ref_type(bytes))) == Array::wtype_Ignore;
}

// The flags that tell one kind of node from another.
int header_flags(const char* header) noexcept
{
    return int(Array::get_context_flag_from_header(header)) | int(Array::get_hasrefs_from_header(header)) << 1 |
           int(Array::get_is_inner_bptree_node_from_header(header)) << 2 |
           int(Array::get_wtype_from_header(header)) << 3;
}

// Why an unchanged node that moves lasts: it was not written for long.
Lasting lasting_kind(const char* header, Allocator& alloc) noexcept
{
    return is_index_leaf(header, alloc) ? Lasting::index_leaf : Lasting::closed_leaf;
}

// Passes every node of a subtree on as lasting, for the reason that the
// walk found at the subtree's root. Lives for one subtree's write.
class LastingWriter : public _impl::ArrayWriterBase {
public:
    LastingWriter(_impl::ArrayWriterBase& out, Lasting why) noexcept
        : m_out(out)
        , m_why(why)
    {
        moves_as(out);
    }
    ref_type write_array(const char* data, size_t size, uint32_t marker) override
    {
        return m_out.write_lasting(data, size, marker, m_why);
    }
    ref_type write_lasting(const char* data, size_t size, uint32_t marker, Lasting) override
    {
        return m_out.write_lasting(data, size, marker, m_why);
    }
    bool only_appended_to() const noexcept override
    {
        return m_out.only_appended_to();
    }
    bool would_move(ref_type ref) const override
    {
        return m_out.would_move(ref);
    }
    bool evacuated(ref_type ref) const override
    {
        return m_out.evacuated(ref);
    }
    bool forced(ref_type ref) const override
    {
        return m_out.forced(ref);
    }
    void moved(ref_type ref) override
    {
        m_out.moved(ref);
    }
    void refuse_if_listed_free(ref_type ref) const override
    {
        m_out.refuse_if_listed_free(ref);
    }
    void kept_children_tested(ref_type ref, ref_type original, const std::vector<ref_type>& removed,
                              const std::vector<ref_type>& added) override
    {
        m_out.kept_children_tested(ref, original, removed, added);
    }

private:
    _impl::ArrayWriterBase& m_out;
    Lasting m_why;
};

// What one vectorisable pass over a node of 32-bit entries tells its
// writer: values as wide as the lowest and the highest entry that stays
// (a child the commit changed, a ref at or past the baseline, counts as
// zero), and which blocks of entries hold a changed child or a ref that
// passes the filter of nodes that may move. A node of more blocks than
// the mask holds has every block visited.
struct Scan32 {
    static constexpr size_t block = 64;
    static constexpr size_t max_blocks = 64;
    int64_t lowest = 0;
    int64_t highest = 0;
    uint64_t to_visit = 0;

    bool visits(size_t b) const noexcept
    {
        return b >= max_blocks || ((to_visit >> b) & 1) != 0;
    }
};

// The parents a commit writes at a million objects hold a thousand entries
// each, and tests of each entry one at a time were most of what writing
// them cost.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("avx2", "default")))
#endif
Scan32 scan_children32(const char* data, size_t size, ref_type baseline, const uint64_t* filter) noexcept
{
    // A negative entry read as a ref lies past any baseline, as it does
    // read through a width of 64: unsigned, it is past INT32_MAX, which no
    // even entry reaches, so one compare tells both.
    const uint32_t limit = uint32_t(std::min<ref_type>(baseline, INT32_MAX));
    // The width an entry needs follows from the highest bit of its
    // magnitude (a negative one's complement), and is at least 8 for a
    // negative one: the OR of the magnitudes keeps that bit for all, and
    // the OR of the entries kept the sign, with no compare.
    uint32_t magnitudes = 0;
    uint32_t kept_bits = 0;
    Scan32 scan;
    auto scan_block = [&](size_t b, size_t n) {
        const char* entries = data + b * Scan32::block * 4;
        uint32_t visit = 0;
        for (size_t i = 0; i < n; ++i) {
            uint32_t v;
            std::memcpy(&v, entries + i * 4, 4);
            uint32_t changed = ((v & 1) - 1) & -uint32_t(v >= limit);
            uint32_t kept = v & ~changed;
            magnitudes |= kept ^ uint32_t(int32_t(kept) >> 31);
            kept_bits |= kept;
            visit |= changed;
        }
        // A block already visited, or past what the mask holds, needs no
        // test of its refs against the filter.
        if (filter && visit == 0 && b < Scan32::max_blocks) {
            for (size_t i = 0; i < n; ++i) {
                uint32_t v;
                std::memcpy(&v, entries + i * 4, 4);
                uint32_t bit = (v >> 3) & uint32_t(_impl::ArrayWriterBase::move_filter_bits - 1);
                // The filter's 64-bit words read as 32-bit halves, low half
                // first, as on the little-endian hosts Tessel builds for.
                uint32_t word;
                std::memcpy(&word, reinterpret_cast<const char*>(filter) + bit / 32 * 4, 4);
                visit |= (word >> (bit % 32)) & ~v & 1 & -uint32_t(v != 0);
            }
        }
        if (visit != 0 && b < Scan32::max_blocks)
            scan.to_visit |= uint64_t(1) << b;
    };
    size_t b = 0;
    for (; (b + 1) * Scan32::block <= size; ++b)
        scan_block(b, Scan32::block);
    scan_block(b, size - b * Scan32::block);
    scan.highest = int64_t(magnitudes);
    scan.lowest = (kept_bits >> 31) != 0 ? -1 : 0;
    return scan;
}

} // namespace

// Calls f(i) for each index below size where two runs of entries of one
// width differ: a block at a time, compared whole, and the blocks that
// differ entry by entry. A written parent differs from its original in
// one or two of a thousand.
template <size_t width, class F>
void for_each_differing(const char* a, const char* b, size_t size, F&& f)
{
    constexpr size_t block = 64;
    for (size_t begin = 0; begin < size; begin += block) {
        size_t end = std::min(size, begin + block);
        if constexpr (width >= 8) {
            size_t bytes = (end - begin) * (width / 8);
            if (std::memcmp(a + begin * (width / 8), b + begin * (width / 8), bytes) == 0)
                continue;
        }
        for (size_t i = begin; i < end; ++i) {
            if (get_direct<width>(a, i) != get_direct<width>(b, i))
                f(i);
        }
    }
}

ref_type Array::refuse_kept_in_listed_free(_impl::ArrayWriterBase& out, ref_type baseline, Differing& differing) const
{
    // Each kept child is tested whole, values and leaves of any size alike,
    // once while the map of the list is kept.
    const _impl::ArrayWriterBase::ListedFree& listed = *out.listed_free();
    if (ref_type original = listed.written_original(m_ref)) {
        const char* header = m_alloc.translate(original);
        if (!SlabAlloc::is_no_node(header) && get_width_from_header(header) == m_width &&
            get_wtype_from_header(header) == wtype_Bits && m_width >= 8) {
            const char* data = get_data_from_header(header);
            const size_t common = std::min(m_size, get_size_from_header(header));
            dispatch_width(m_width, [&](auto w) {
                constexpr size_t width = decltype(w)::value;
                auto test = [&](size_t i) {
                    int64_t v = get<width>(i);
                    if (v != 0 && (v & 1) == 0 && ref_type(v) < baseline)
                        out.refuse_if_listed_free(ref_type(v));
                };
                for_each_differing<width>(m_data, data, common, [&](size_t i) {
                    differing.add(i);
                    test(i);
                });
                for (size_t i = common; i < m_size; ++i)
                    test(i);
            });
            return original;
        }
    }
    dispatch_width(m_width, [&](auto w) {
        for (size_t i = 0; i < m_size; ++i) {
            int64_t v = get<decltype(w)::value>(i);
            if (v != 0 && (v & 1) == 0 && ref_type(v) < baseline)
                out.refuse_if_listed_free(ref_type(v));
        }
    });
    return 0;
}

template <class Children>
void Array::note_children_tested(_impl::ArrayWriterBase& out, ref_type written_at, const char* written,
                                 ref_type original, const Differing& differing,
                                 const Children& written_children) const
{
    const size_t written_width = get_width_from_header(written);
    const size_t written_size = get_size_from_header(written);
    const char* written_data = get_data_from_header(written);
    // Kept from node to node: a commit tells of every parent it writes.
    thread_local std::vector<ref_type> removed, added;
    removed.clear();
    added.clear();
    auto child = [](int64_t v) { return v != 0 && (v & 1) == 0; };
    const char* header = original ? m_alloc.translate(original) : nullptr;
    if (header && get_width_from_header(header) == written_width) {
        const char* data = get_data_from_header(header);
        const size_t old_size = get_size_from_header(header);
        const size_t common = std::min(old_size, written_size);
        dispatch_width(written_width, [&](auto w) {
            constexpr size_t width = decltype(w)::value;
            auto differ = [&](size_t i) {
                int64_t was = tessel::get_direct<width>(data, i);
                int64_t now = tessel::get_direct<width>(written_data, i);
                if (was == now)
                    return;
                if (child(was))
                    removed.push_back(ref_type(was));
                if (child(now))
                    added.push_back(ref_type(now));
            };
            if (differing.all || written_width != m_width) {
                for_each_differing<width>(written_data, data, common, differ);
            }
            else {
                // What is written differs from this node only where a
                // child was written anew; an index in both lists is
                // compared once.
                for (size_t k = 0; k < differing.count; ++k)
                    differ(differing.at[k]);
                for (const auto& child : written_children) {
                    size_t i = child.first;
                    if (i < common && std::find(differing.at, differing.at + differing.count, i) ==
                                          differing.at + differing.count)
                        differ(i);
                }
            }
            for (size_t i = common; i < old_size; ++i) {
                int64_t was = tessel::get_direct<width>(data, i);
                if (child(was))
                    removed.push_back(ref_type(was));
            }
            for (size_t i = common; i < written_size; ++i) {
                int64_t now = tessel::get_direct<width>(written_data, i);
                if (child(now))
                    added.push_back(ref_type(now));
            }
        });
    }
    else {
        // Of another width: compared as all gone, all new.
        if (header) {
            const size_t old_size = get_size_from_header(header);
            for (size_t i = 0; i < old_size; ++i) {
                int64_t was = get(header, i);
                if (child(was))
                    removed.push_back(ref_type(was));
            }
        }
        for (size_t i = 0; i < written_size; ++i) {
            int64_t now = get(written, i);
            if (child(now))
                added.push_back(ref_type(now));
        }
    }
    out.kept_children_tested(written_at, original, removed, added);
}

bool Array::has_plain_child_to_move(_impl::ArrayWriterBase& out) const
{
    // An index leaf's keys are its first child; the rest below it would
    // cost a read each.
    size_t n = get_context_flag() ? 1 : m_size;
    for (size_t i = 0; i < n; ++i) {
        int64_t v = get(i);
        if (v != 0 && (v & 1) == 0 && out.moves(ref_type(v)) &&
            !get_hasrefs_from_header(m_alloc.translate(ref_type(v))))
            return true;
    }
    return false;
}

ref_type Array::write_deep(_impl::ArrayWriterBase& out, bool only_if_modified) const
{
    refuse_unwritten_node(m_alloc, m_ref, get_header());
    claim_reached(out, m_alloc, m_ref, get_byte_size_from_header(get_header()));
    const ref_type baseline = only_if_modified ? m_alloc.get_baseline() : 0;
    // The children this node keeps stay where they are while the commit
    // writes into the listed chunks: one in a chunk, which a damaged list
    // gives out, would be written over. A pass of its own: the walk below
    // never looks at most of them.
    const bool tests_kept = out.listed_free() && baseline != 0;
    Differing differing;
    const ref_type original = tests_kept ? refuse_kept_in_listed_free(out, baseline, differing) : 0;
    TreeDepth depth(m_alloc);
    // The written parent holds the children's new refs, so it is built in
    // a scratch node; that node holds positions in the output, not refs of
    // any allocator, and is freed shallowly. Such parents, a thousand
    // children with one or two changed, are most of what a small commit
    // writes: the scan keeps the changed children's new refs apart, and
    // when the width that follows from the extremes is the parent's own,
    // the rest is copied in one go.
    WrittenChildren written_children;
    // The byte arrays below a leaf with the context flag are its values (a
    // leaf for long values, or the pieces of one value too long for a
    // single node).
    bool holds_values = m_context_flag && !m_is_inner_bptree_node;
    // Below an inner node of a tree only appended to, a full leaf is
    // closed. In any tree, so is a full last leaf: rows appended next go
    // to a new leaf, and left among the nodes that the commits after
    // write anew, the full one would stay there and cut their space.
    bool appended_only = out.only_appended_to();
    // An inner node of a search index (the context flag) ends with its
    // last child, one of a B+tree with the count of its elements.
    size_t last_child = m_is_inner_bptree_node ? m_size - (m_context_flag ? 1 : 2) : npos;
    // Whether unchanged children are looked at for moves at all: only for a
    // writer that moves nodes.
    bool moving = only_if_modified && out.moves_nodes();
    bool look_below = moving && m_is_inner_bptree_node;
    bool children_may_move = moving && !m_is_inner_bptree_node && children_move(get_header(), m_alloc);
    // Most children of a wide parent are unchanged and no candidate for a
    // move; the loop below settles those with a compare and a bit test, and
    // hands the rest to this.
    // The flags of the last sibling that was looked at and showed that its
    // children may move; -1: none yet.
    int looked_flags = -1;
    auto write_child = [&](size_t i, int64_t v, bool unchanged) -> int64_t {
        if (unchanged && moving) {
            // An unchanged child can move at the cost of its own bytes:
            // its parent is written anyway. Below an inner node it goes
            // as a node that lasts, which it has shown itself to be,
            // and what hangs below it stays; below a leaf, only a plain
            // node (an index leaf's keys, a long-string leaf's parts).
            ref_type ref = ref_type(v);
            ref_type moved_to = 0;
            Array child(m_alloc);
            if (out.forced(ref)) {
                child.init_from_ref(ref);
                LastingWriter lasting(out, lasting_kind(child.get_header(), m_alloc));
                moved_to = child.write_deep(lasting, true);
            }
            else if (out.evacuated(ref) || (m_is_inner_bptree_node && out.moves(ref))) {
                child.init_from_ref(ref);
                LastingWriter lasting(out, lasting_kind(child.get_header(), m_alloc));
                moved_to = child.do_write_shallow(lasting);
            }
            else if (look_below && out.looks_below(i)) {
                // Siblings are of one kind: once one shows that nothing
                // below it moves, none is read further; once one shows
                // that its children may move, the others' flags tell,
                // without a read of a child of each.
                child.init_from_ref(ref);
                const char* header = child.get_header();
                if (looked_flags < 0 || header_flags(header) != looked_flags) {
                    look_below = children_move(header, m_alloc);
                    looked_flags = look_below ? header_flags(header) : -1;
                }
                if (look_below && child.has_plain_child_to_move(out)) {
                    LastingWriter lasting(out, lasting_kind(child.get_header(), m_alloc));
                    moved_to = child.write_deep(lasting, true);
                }
            }
            else if (children_may_move && out.moves(ref) && !get_hasrefs_from_header(m_alloc.translate(ref))) {
                child.init_from_ref(ref);
                moved_to = child.do_write_shallow(out);
            }
            if (moved_to != 0) {
                out.moved(ref);
                v = int64_t(moved_to);
                written_children.emplace_back(i, v);
            }
        }
        else if (!unchanged) {
            // Most children of a copy are plain nodes written as they
            // are: an accessor is set up only for those walked further.
            Array child(m_alloc);
            const char* header = m_alloc.translate(ref_type(v));
            auto attached = [&]() -> Array& {
                child.init_from_mem(MemRef(const_cast<char*>(header), ref_type(v)));
                return child;
            };
            bool last = i == last_child;
            bool closes = m_is_inner_bptree_node && (appended_only || last);
            if (closes && !get_is_inner_bptree_node_from_header(header) &&
                leaf_entries(header, m_alloc) == TESSEL_MAX_BPNODE_SIZE) {
                LastingWriter closed(out, Lasting::closed_leaf);
                v = int64_t(attached().write(closed, true, only_if_modified));
            }
            else if (is_index_leaf(header, m_alloc) && !(last && index_leaf_open(header))) {
                LastingWriter index(out, Lasting::index_leaf);
                v = int64_t(attached().write(index, true, only_if_modified));
            }
            else if (get_hasrefs_from_header(header)) {
                v = int64_t(attached().write_deep(out, only_if_modified));
            }
            else if (holds_values && get_wtype_from_header(header) == wtype_Ignore) {
                refuse_unwritten_node(m_alloc, ref_type(v), header);
                // Written whole, a value grown over its neighbours would
                // carry their bytes into the copy as its own.
                if (TESSEL_UNLIKELY(ArrayBigBlobs::reaches_over_neighbours(get_header(), i, ref_type(v), header)))
                    m_alloc.refuse_damage(util::format("a value's node over the nodes next to it (%1)", v));
                claim_reached(out, m_alloc, ref_type(v), get_byte_size_from_header(header));
                v = int64_t(out.write_lasting(header, get_byte_size_from_header(header),
                                              _impl::ArrayWriterBase::marker, Lasting::value));
            }
            else {
                v = int64_t(write_node_shallow(out, m_alloc, ref_type(v), header));
            }
            written_children.emplace_back(i, v);
        }
        return v;
    };
    // What the walk settles without a call: the allocator's baseline, and
    // the writer's filter of refs that may move and its phase of looks.
    const uint64_t* filter = moving ? out.move_filter() : nullptr;
    const size_t look_phase = moving ? out.look_phase() : 0;
    // Whether the child ref at index stays as it is, unwritten: unchanged,
    // no candidate for a move and not looked below.
    auto settled = [&](size_t i, ref_type ref) {
        return ref < baseline && (!filter || (!_impl::ArrayWriterBase::in_filter(filter, ref) &&
                                              !(look_below && _impl::ArrayWriterBase::looked_at(i, look_phase))));
    };
    int64_t lowest = 0;
    int64_t highest = 0;
    dispatch_width(m_width, [&](auto w) {
        int64_t low = 0;
        int64_t high = 0;
        const size_t size = m_size;
        if constexpr (decltype(w)::value == 32) {
            // The refs of a file under 2 GiB. One pass settles the widths
            // of what stays and finds the blocks of entries where a child
            // changed or may move; the children are visited one by one
            // only there, and where they are looked below.
            if (baseline != 0) {
                Scan32 scan = scan_children32(m_data, size, baseline, filter);
                constexpr size_t every = _impl::ArrayWriterBase::look_mask + 1;
                const size_t first_look = (every - look_phase % every) % every;
                if (look_below) {
                    // Each look reads a child's header, which in a large
                    // file is seldom in the cache: asked for together, the
                    // reads overlap instead of following each other.
                    size_t looks = out.looks_to_read_ahead();
                    for (size_t i = first_look; i < size && looks != 0; i += every) {
                        int64_t v = get<32>(i);
                        if (v != 0 && (v & 7) == 0 && ref_type(v) < baseline) {
                            __builtin_prefetch(m_alloc.translate(ref_type(v)));
                            --looks;
                        }
                    }
                }
                bool moved = false;
                auto visit = [&](size_t i) {
                    int64_t v = get<32>(i);
                    if (v == 0 || (v & 1) != 0)
                        return;
                    ref_type ref = ref_type(v);
                    if (settled(i, ref))
                        return;
                    bool unchanged = ref < baseline;
                    moved |= write_child(i, v, unchanged) != v && unchanged;
                };
                for (size_t begin = 0; begin < size; begin += Scan32::block) {
                    size_t end = std::min(size, begin + Scan32::block);
                    if (scan.visits(begin / Scan32::block)) {
                        for (size_t i = begin; i < end; ++i)
                            visit(i);
                    }
                    else if (look_below) {
                        // Elsewhere only a look may write a child anew.
                        for (size_t i = begin + (first_look + every - begin % every) % every; i < end && look_below;
                             i += every)
                            visit(i);
                    }
                }
                if (moved) {
                    // A moved child's old ref is no entry any more.
                    auto next_written = written_children.begin();
                    for (size_t i = 0; i < size; ++i) {
                        int64_t v = get<32>(i);
                        if (next_written != written_children.end() && next_written->first == i)
                            v = (next_written++)->second;
                        low = std::min(low, v);
                        high = std::max(high, v);
                    }
                }
                else {
                    low = scan.lowest;
                    high = scan.highest;
                    for (const auto& [ndx, v] : written_children) {
                        low = std::min(low, v);
                        high = std::max(high, v);
                    }
                }
                lowest = low;
                highest = high;
                return;
            }
        }
        for (size_t i = 0; i < size; ++i) {
            int64_t v = get<decltype(w)::value>(i);
            if (v != 0 && (v & 1) == 0) {
                ref_type ref = ref_type(v);
                if (!settled(i, ref))
                    v = write_child(i, v, ref < baseline);
            }
            low = std::min(low, v);
            high = std::max(high, v);
        }
        lowest = low;
        highest = high;
    });
    uint_fast8_t width = std::max(bit_width(lowest), bit_width(highest));
    size_t used = header_size + (m_size * width + 7) / 8;
    size_t bytes = (used + 7) & ~size_t(7);
    ParentScratch scratch(bytes);
    char* header = scratch.data();
    std::memset(header, 0, header_size);
    uint8_t flags = m_is_inner_bptree_node ? 0xC0 : 0x40;
    if (m_context_flag)
        flags |= 0x20;
    header[4] = char(flags);
    set_header_width(width, header);
    set_header_size(m_size, header);
    set_header_capacity(bytes, header);
    char* data = header + header_size;
    if (width == m_width) {
        std::memcpy(data, m_data, (m_size * m_width + 7) / 8);
    }
    else {
        dispatch_width(width, [&](auto w) {
            for (size_t i = 0; i < m_size; ++i)
                set_direct<decltype(w)::value>(data, i, get(i));
        });
    }
    dispatch_width(width, [&](auto w) {
        for (const auto& [ndx, ref] : written_children)
            set_direct<decltype(w)::value>(data, ndx, ref);
    });
    // The scratch's padding holds what an earlier parent left: zeroed, so
    // that what goes out is the tree's content alone, the same every time.
    std::memset(header + used, 0, bytes - used);
    ref_type new_ref = out.write_array(header, bytes, _impl::ArrayWriterBase::marker);
    // A parent of a few children is looked up whole each time it is written:
    // a few searches of the list cost less than keeping it and its children
    // in the writer's tables from commit to commit.
    constexpr size_t fewest_kept_children = 8;
    if (tests_kept && out.listed_free()->written && m_size >= fewest_kept_children)
        note_children_tested(out, new_ref, header, original, differing, written_children);
    return new_ref;
}

} // namespace tessel
