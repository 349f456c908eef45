#include <tessel/array.hpp>

#include <algorithm>
#include <memory>
#include <new>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <tessel/alloc_slab.hpp>
#include <tessel/impl/tree_depth.hpp>
#include <tessel/util/backtrace.hpp>

namespace tessel {

using _impl::TreeDepth;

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
        if (TESSEL_UNLIKELY(names_past_file(baseline, m_ref, uint64_t(get(i)))))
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

thread_local unsigned _impl::t_tree_depth = 0;

namespace {

thread_local unsigned t_destroy_depth = 0;
thread_local bool t_destroy_cut = false;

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

} // namespace tessel
