#include <tessel/array_integer.hpp>

#include <tessel/alloc_slab.hpp>
#include <tessel/impl/destroy_guard.hpp>

namespace tessel {

void ArrayInteger::reserve(size_t new_size, int64_t value)
{
    size_t width = value < m_lbound || value > m_ubound ? bit_width(value) : m_width;
    if (new_size < m_size)
        new_size = m_size;
    if (width == m_width && new_size <= m_capacity && !is_read_only())
        return;
    Getter old_getter = m_getter;
    size_t old_width = m_width;
    // alloc writes new_size into the header; the elements beyond m_size do
    // not exist yet, so the count goes back at once.
    alloc(new_size, width);
    set_header_size(m_size, get_header());
    if (width != old_width) {
        set_width(width);
        // Downwards, as in every widening: each element's new place lies at
        // or after its old one.
        Setter setter = m_vtable->setter;
        for (size_t i = m_size; i-- > 0;)
            (this->*setter)(i, (this->*old_getter)(i));
    }
}

MemRef ArrayIntNull::create_array(Type type, bool context_flag, size_t size, value_type value, Allocator& alloc)
{
    int64_t fill = value.value_or(0);
    MemRef mem = Array::create(type, context_flag, wtype_Bits, size + 1, fill, alloc);
    if (!value)
        return mem; // all zero, the marker included: every value is null
    Array node(alloc);
    node.init_from_mem(mem);
    _impl::DeepDestroyGuard guard(node, false);
    int64_t marker;
    if (node.get_width() == 64) {
        marker = fill ^ 1;
    }
    else {
        marker = node.get_ubound();
        if (fill == marker)
            marker = ubound_for_width(bit_width(fill + 1));
    }
    node.set(0, marker);
    guard.release();
    return node.get_mem();
}

void ArrayIntNull::init_from_mem(MemRef mem)
{
    Array::init_from_mem(mem);
    if (m_size == 0) {
        // Every node of the file holds its null marker; one without it is
        // damage, and reads as empty. So does the node a ref past the file
        // leads to, which is never written.
        if (m_alloc.is_read_only(m_ref) || SlabAlloc::is_no_node(get_header())) {
            m_alloc.note_damage();
            return;
        }
        Array::insert(0, m_ubound);
    }
}

void ArrayIntNull::set(size_t ndx, value_type value)
{
    if (value) {
        choose_unused_null_value(*value);
        Array::set(ndx + 1, value.value());
    }
    else {
        Array::set(ndx + 1, null_value());
    }
}

void ArrayIntNull::insert(size_t ndx, value_type value)
{
    if (value) {
        choose_unused_null_value(*value);
        Array::insert(ndx + 1, value.value());
    }
    else {
        Array::insert(ndx + 1, null_value());
    }
}

bool ArrayIntNull::holds_value(int64_t v) const
{
    return find_first(value_type(v)) != npos;
}

size_t ArrayIntNull::find_first(value_type value, size_t begin, size_t end) const
{
    size_t n = size();
    if (end == npos || end > n)
        end = n;
    QueryState<long long> state;
    state.m_state = int64_t(npos);
    state.m_match_count = 0;
    state.m_limit = 1;
    state.m_minmax_index = uint64_t(npos);
    int64_t x = value.value_or(0);
    // The Equal first-match kernel of the leaf's width, entered directly.
    dispatch_width(m_width, [&](auto w) {
        find_kernel<Equal, action_FirstMatch, decltype(w)::value>(x, begin, end, 0, &state, FindCallback(), true,
                                                                  !value);
    });
    return size_t(state.m_state);
}

void ArrayIntNull::choose_unused_null_value(int64_t v)
{
    if (m_width == 64) {
        if (v != null_value())
            return;
    }
    else {
        if (m_lbound <= v && v < m_ubound)
            return;
        // Below width 64 the collision is resolved by moving the marker to
        // the bound of the width that the value needs anyway.
        size_t w = bit_width(v);
        int64_t u = ubound_for_width(w);
        if (w <= 63 && v == u) {
            w = w == 0 ? 1 : 2 * w;
            u = ubound_for_width(w);
        }
        if (w < 64) {
            replace_nulls_with(u);
            return;
        }
    }
    // Width 64: try candidates spread over the whole range until one is
    // held by no value. A leaf holds at most a few thousand values, so
    // this ends after a few probes.
    int local = 0;
    uint64_t candidate = uint64_t(reinterpret_cast<uintptr_t>(&local));
    for (;;) {
        candidate += 4294967291u; // 2^32 - 5, wrapping
        int64_t c = int64_t(candidate);
        if (c == v)
            continue;
        if (!holds_value(c)) {
            replace_nulls_with(c);
            return;
        }
    }
}

void ArrayIntNull::replace_nulls_with(int64_t m)
{
    int64_t old = null_value();
    // The first store is the only one that may copy or widen the node; if
    // it fails, nothing has changed.
    Array::set(0, m);
    if (m == old)
        return;
    // Element 0 first, then every null in order: afterwards exactly the
    // former nulls equal the new marker.
    for (size_t i = Array::find_first(old, 1); i != npos; i = Array::find_first(old, i + 1))
        Array::set(i, m);
}

ref_type ArrayIntNull::bptree_leaf_insert(size_t ndx, value_type value, TreeInsertState& state)
{
    size_t n = size();
    if (ndx > n)
        ndx = n;
    if (n < TESSEL_MAX_BPNODE_SIZE) {
        insert(ndx, value);
        return 0;
    }
    ArrayIntNull sibling(m_alloc);
    sibling.init_from_mem(create_array(type_Normal, false, 0, util::none, m_alloc));
    _impl::DeepDestroyGuard guard(sibling);
    if (ndx < n) {
        for (size_t i = ndx; i < n; ++i)
            sibling.add(get(i));
        // Everything that may allocate happens before this leaf gives
        // values up: the marker moves first, and after the truncation the
        // new value fits without growth.
        if (value) {
            choose_unused_null_value(*value);
            if (*value < m_lbound || *value > m_ubound)
                ensure_minimum_width(*value);
        }
        truncate(ndx);
        add(value);
        state.split_offset = ndx + 1;
    }
    else {
        sibling.add(value);
        state.split_offset = ndx;
    }
    guard.release();
    state.split_size = n + 1;
    return sibling.get_ref();
}

MemRef ArrayIntNull::slice(size_t offset, size_t slice_size, Allocator& target_alloc) const
{
    TESSEL_ASSERT(is_attached());
    TESSEL_ASSERT(!has_refs());
    Array out(target_alloc);
    out.create(m_is_inner_bptree_node ? type_InnerBptreeNode : type_Normal, m_context_flag);
    _impl::DeepDestroyGuard guard(out);
    out.add(null_value());
    for (size_t i = 0; i < slice_size; ++i)
        out.add(Array::get(offset + 1 + i));
    guard.release();
    return out.get_mem();
}

} // namespace tessel
