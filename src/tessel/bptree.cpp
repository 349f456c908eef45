/*
 * Walks, changes and writes out B+trees whose inner nodes hold a first value, the child refs and a
 * count. An odd first value 2n + 1 means compact: the children before the last hold n elements
 * each. An even one is a ref to running totals for the children before the last. The count is
 * stored as 2n + 1 too. Changes descend recursively to a handler that acts on the leaf, and on the
 * way back each parent records the new counts, splits and emptied children. BpTreeBase swaps
 * roots, and slices are written bottom up, one level of inner nodes feeding the next.
 */
#include <tessel/bptree.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <tuple>

#include <tessel/bptree_tpl.hpp>
#include <tessel/impl/destroy_guard.hpp>
#include <tessel/impl/output_stream.hpp>
#include <tessel/util/backtrace.hpp>
#include <tessel/util/to_string.hpp>

namespace tessel {

void _impl::refuse_overfull_leaf(Allocator& alloc, ref_type leaf)
{
    alloc.refuse_damage(util::format("a B+tree leaf fuller than any this code writes (%1)", leaf));
}

void _impl::refuse_short_leaf(Allocator& alloc)
{
    alloc.refuse_damage("a B+tree leaf shorter than its inner nodes count");
}

void _impl::refuse_leaf_of_other_share(Allocator& alloc, ref_type leaf)
{
    alloc.refuse_damage(util::format("a B+tree leaf holding other than its inner nodes count (%1)", leaf));
}

// --- ArrayOffsets ---

void ArrayOffsets::adjust(size_t begin, int64_t diff)
{
    // The last child of a node has no entry in the offsets, so callers may pass its index as
    // begin: it equals n and there is nothing to change. With offsets {3, 6, 9}, adjust(1, 1)
    // gives {3, 7, 10}.
    size_t n = size();
    if (begin >= n || diff == 0)
        return;
    // The one store that may copy or widen the node.
    set(n - 1, get(n - 1) + diff);
    // Fetched after the set above, because that call may have changed the width and with it the
    // setter. The totals ascend, so a width that holds the last one holds the smaller ones stored
    // through this setter.
    Setter setter = m_vtable->setter;
    for (size_t i = begin; i + 1 < n; ++i)
        (this->*setter)(i, get(i) + diff);
}

// --- BpTreeNode: finding ---

namespace {
// The header of a leaf of no elements, width 0 and no refs: what a descent
// that met damage hands out, so that every reader of it reads nothing.
alignas(8) const char no_leaf_bytes[16] = {};
} // namespace

// The cast only fits the bytes to MemRef; they are constant, so nothing may be written through the
// result. Ref 0 goes with it, as the bytes belong to no allocator.
MemRef BpTreeNode::no_leaf() noexcept
{
    return MemRef(const_cast<char*>(no_leaf_bytes), 0);
}

// Ends a read that cannot throw: the damage is noted on the allocator, and the caller gets the
// empty leaf with index 0 in place of an element.
std::pair<MemRef, size_t> BpTreeNode::too_deep(const Allocator& alloc) noexcept
{
    const_cast<Allocator&>(alloc).note_damage();
    return {no_leaf(), 0};
}

// One step down for readers that cannot throw. On entry elem_ndx counts from the start of this
// node; on success it counts from the start of the child and covered is the child's share. With
// first value 2001, three children and a total of 2700, element 2500 gives child 2, index 500 and
// a share of 700. Whatever does not add up ends in no_child.
ref_type BpTreeNode::child_ref_and_span(const char* header, ref_type holder, size_t& elem_ndx, size_t& covered,
                                        const Allocator& alloc) noexcept
{
    size_t size = get_size_from_header(header);
    if (size >= 3) {
        size_t num_children = size - 2;
        size_t total = get_tree_size_from_header(header);
        int64_t first = Array::get(header, 0);
        // Starts one past the last child, so a zero share per child or offsets of the wrong length
        // fail the range test below without a test of their own.
        size_t child_ndx = num_children, child_begin = 0, child_end = 0;
        if ((first & 1) != 0) {
            size_t per_child = size_t(uint64_t(first) / 2);
            if (per_child != 0) {
                child_ndx = elem_ndx / per_child;
                child_begin = child_ndx * per_child;
                child_end = child_ndx + 1 == num_children ? total : child_begin + per_child;
            }
        }
        else {
            // Running totals of every child but the last.
            const char* offsets = held_child(const_cast<Allocator&>(alloc), holder, StoredRef(uint64_t(first)));
            // The search reads num_children - 1 values straight from the data, so the length must
            // match before it runs.
            if (get_size_from_header(offsets) == num_children - 1) {
                const char* data = get_data_from_header(offsets);
                size_t width = get_width_from_header(offsets);
                // Counts the totals that are at most elem_ndx. With offsets {3, 7}, element 3
                // gives 1: child 1, which covers 3 up to 7.
                child_ndx = dispatch_width(width, [&](auto w) {
                    return _impl::upper_bound_int<decltype(w)::value>(data, num_children - 1, int64_t(elem_ndx));
                });
                if (child_ndx != 0)
                    child_begin = size_t(tessel::get_direct(data, width, child_ndx - 1));
                child_end =
                    child_ndx + 1 == num_children ? total : size_t(tessel::get_direct(data, width, child_ndx));
            }
        }
        // This one test catches an index past the children, an element past the total and offsets
        // out of order, since in each case the range found does not hold the element.
        if (child_ndx < num_children && child_begin <= elem_ndx && elem_ndx < child_end) {
            elem_ndx -= child_begin;
            covered = child_end - child_begin;
            return held_child_ref(const_cast<Allocator&>(alloc), holder, get_as_ref(header, child_ndx + 1));
        }
    }
    return no_child(elem_ndx, covered);
}

bool BpTreeNode::counts_other_than(const char* inner_header, size_t covered) noexcept
{
    return get_tree_size_from_header(inner_header) != covered;
}

void BpTreeNode::refuse_too_deep() const
{
    m_alloc.refuse_damage("a B+tree deeper than any tree grows (a cycle of refs)");
}

// Holds an inner node to what its parent says of it before any child is looked up. The order
// matters: the size test comes before size - 1 is used as an index, and elem_ndx < covered proves
// covered is at least 1, which the division for the compact form needs.
BpTreeNode::CheckedInner BpTreeNode::check_inner(const char* header, ref_type ref, size_t covered,
                                                  size_t elem_ndx) const
{
    // An inner node keeps refs, bit-packed, its children and its count: a
    // leaf whose inner-node bit is set would have its values taken for
    // children.
    size_t size = get_size_from_header(header);
    if ((uint8_t(header[4]) & node_role::kind) != 0xC0 || size < 3)
        refuse_inner(ref, "without children");
    if (size_t(uint64_t(Array::get(header, size - 1)) / 2) != covered)
        refuse_inner(ref, "counting other than its parent says it covers");
    if (elem_ndx >= covered)
        refuse_inner(ref, "not holding the element its parent leads to");
    CheckedInner node;
    node.header = header;
    node.ref = ref;
    node.covered = covered;
    node.num_children = size - 2;
    int64_t first = Array::get(header, 0);
    if ((first & 1) != 0) {
        node.per_child = size_t(uint64_t(first) / 2);
        // The last element must fall in an existing child. For covered 2700 and 1000 per child,
        // 2699 / 1000 is 2, so three children pass and two are refused.
        if (node.per_child == 0 || (covered - 1) / node.per_child >= node.num_children)
            refuse_inner(ref, "whose children hold fewer than its count");
    }
    else {
        node.offsets = m_alloc.translate(checked_child_ref(m_alloc, ref, StoredRef(uint64_t(first))));
        // The last child's end is the node's count, so there is one total fewer than children. An
        // array of refs in this place would have its refs read as totals.
        if (get_size_from_header(node.offsets) != node.num_children - 1 || get_hasrefs_from_header(node.offsets))
            refuse_inner(ref, "whose offsets do not match its children");
    }
    return node;
}

// Picks the child by binary search, then checks the range it got. The search assumes ascending
// totals and gives some index even when they are not, so only the range shows whether the element
// is really there. The totals of other children are not looked at.
size_t BpTreeNode::child_by_offsets(const CheckedInner& node, size_t elem_ndx, size_t& begin, size_t& end) const
{
    const char* data = get_data_from_header(node.offsets);
    size_t width = get_width_from_header(node.offsets);
    size_t child_ndx = dispatch_width(width, [&](auto w) {
        return _impl::upper_bound_int<decltype(w)::value>(data, node.num_children - 1, int64_t(elem_ndx));
    });
    begin = child_ndx == 0 ? 0 : size_t(Array::get(node.offsets, child_ndx - 1));
    end = child_ndx + 1 == node.num_children ? node.covered : size_t(Array::get(node.offsets, child_ndx));
    if (child_ndx >= node.num_children || begin > elem_ndx || end <= elem_ndx || end > node.covered)
        refuse_inner(node.ref, "whose offsets do not match its children");
    return child_ndx;
}

// Callers go on after this as if the node were sound, for example by taking size - 2 as the number
// of children, so they rely on control not coming back.
void BpTreeNode::refuse_inner(ref_type ref, const char* what) const
{
    m_alloc.refuse_damage(util::format("a B+tree inner node %1 (%2)", what, ref));
}

// The checked descent, written as a loop: each round takes the child's range from its parent,
// makes elem_ndx relative to that child and demands that the child counts exactly that range. The
// result is the leaf, the index within it and the number of elements its parent gives it;
// comparing that number with the leaf's own size is left to the caller.
BpTreeNode::LeafSpan BpTreeNode::walk_to_leaf(size_t elem_ndx, LeafWalk* walk) const
{
    const char* header = get_header();
    ref_type ref = get_ref();
    size_t covered = get_tree_size();
    size_t begin = 0;
    for (unsigned depth = 1;; ++depth) {
        CheckedInner node = check_inner(header, ref, covered, elem_ndx);
        Child child = child_of(node, elem_ndx);
        char* child_header = m_alloc.translate(child.ref);
        elem_ndx -= child.begin;
        if (!get_is_inner_bptree_node_from_header(child_header)) {
            // Filled only once a leaf is reached. m_begin is the first element of the leaf's
            // parent, not of the leaf, because begin has not yet been moved on by child.begin.
            if (walk) {
                walk->m_root = get_header();
                walk->m_begin = begin;
                walk->m_parent = node;
            }
            return {MemRef(child_header, child.ref), elem_ndx, child.end - child.begin};
        }
        // A ref that leads back to a node above would keep this loop going for ever; the depth
        // limit ends it.
        if (depth == max_depth)
            refuse_too_deep();
        begin += child.begin;
        header = child_header;
        ref = child.ref;
        covered = child.end - child.begin;
    }
}

void BpTreeNode::refuse_leaf_span(Allocator& alloc, ref_type leaf)
{
    alloc.refuse_damage(util::format("a B+tree leaf holding other than its inner nodes count (%1)", leaf));
}

// Gives the child's index and the element's index within it, without checking that such a child
// exists. First value 2001 and element 2500 give {2, 500}; offsets {3, 7} and element 8 give {2,
// 1}.
std::pair<size_t, size_t> BpTreeNode::locate_child(int64_t first_element, size_t elem_ndx,
                                                   const Allocator& alloc) noexcept
{
    if ((first_element & 1) != 0) {
        size_t elems_per_child = size_t(first_element) / 2;
        if (elems_per_child == 0)
            return {0, elem_ndx};
        return {elem_ndx / elems_per_child, elem_ndx % elems_per_child};
    }
    // The offsets ensure_general_form made writable: a node this change holds.
    const char* header = alloc.translate(StoredRef(uint64_t(first_element)).unchecked());
    const char* data = get_data_from_header(header);
    size_t width = get_width_from_header(header);
    size_t n = get_size_from_header(header);
    // The result may be n, one past the last total, which stands for the last child.
    size_t child_ndx = dispatch_width(
        width, [&](auto w) { return _impl::upper_bound_int<decltype(w)::value>(data, n, int64_t(elem_ndx)); });
    if (child_ndx == 0)
        return {0, elem_ndx};
    return {child_ndx, elem_ndx - size_t(tessel::get_direct(data, width, child_ndx - 1))};
}

void BpTreeNode::update_element(size_t elem_ndx, UpdateHandler& handler)
{
    update_element(elem_ndx, npos, handler);
}

// The descent of a change takes each child's share from its parent, as a
// checked read does: the leaf is then held to that share, so a change never
// lands on a row of a leaf that holds other than its parent says. covered
// is npos at the root, whose count is the column's, to which the table's
// rows were held.
void BpTreeNode::update_element(size_t elem_ndx, size_t covered, UpdateHandler& handler)
{
    Child span;
    int64_t first = front();
    // Compact (every tree that only grew at its end): the child by the one
    // division the unchecked descent took. The count is read where it is
    // needed: below the root, and for the last child's share. A count past
    // what the children hold shows in a share its child does not hold.
    if (TESSEL_LIKELY((first & 1) != 0 && first != 1 && m_size >= 3 && m_has_refs)) {
        // Compact form: with 1000 per child, element 2500 gives child 2 and the range 2000 to
        // 3000. If that is the last child, its end is corrected to the count further down.
        size_t num_children = m_size - 2;
        size_t per_child = size_t(uint64_t(first) / 2);
        span.ndx = elem_ndx / per_child;
        span.begin = span.ndx * per_child;
        span.end = span.begin + per_child;
        if (covered != npos || span.ndx + 1 >= num_children) {
            size_t count = size_t(uint64_t(back()) / 2);
            if (covered == npos)
                covered = count;
            // Each of these three cases is one that check_inner refuses, so the slow path is taken
            // to report the damage with its reason.
            if (TESSEL_UNLIKELY(count != covered || elem_ndx >= covered || span.ndx >= num_children))
                span = child_of(check_inner(get_header(), get_ref(), covered, elem_ndx), elem_ndx);
            if (span.ndx + 1 == num_children)
                span.end = covered;
        }
        // Held to the file just below, as child_of holds its own.
        span.ref = get_as_ref(span.ndx + 1).unchecked();
    }
    else {
        // An empty node has no last value to read. Its share is taken as 0, and check_inner then
        // refuses it for its size.
        if (covered == npos)
            covered = m_size == 0 ? 0 : size_t(uint64_t(back()) / 2);
        span = child_of(check_inner(get_header(), get_ref(), covered, elem_ndx), elem_ndx);
    }
    // A node of the file names only nodes of the file.
    if (TESSEL_UNLIKELY(span.ref >= m_alloc.get_baseline() && get_ref() < m_alloc.get_baseline()))
        m_alloc.refuse_damage(
            util::format("a B+tree inner node naming a node past the file's committed part (%1)", get_ref()));
    char* child_header = m_alloc.translate(span.ref);
    MemRef child_mem(child_header, span.ref);
    size_t ndx_in_child = elem_ndx - span.begin;
    if (get_is_inner_bptree_node_from_header(child_header)) {
        BpTreeNode child(m_alloc);
        descend_to(child, child_mem, span.ndx + 1);
        child.update_element(ndx_in_child, span.end - span.begin, handler);
        return;
    }
    // Slot 0 holds the first value, so child i is in slot i + 1. The handler gets this node and
    // that slot as the leaf's parent, which lets a leaf that moves when written record its new
    // ref, and it gets the share to hold the leaf to.
    handler.update_in_leaf(child_mem, *this, span.ndx + 1, ndx_in_child, span.end - span.begin);
}

// --- BpTreeNode: inserting ---

void BpTreeNode::ensure_general_form(ArrayOffsets& offsets)
{
    // Turns a compact node into one with offsets, as an insertion or erasure in the middle leaves
    // children of unequal size. Three children of 1000 get the offsets {1000, 2000}; the last has
    // no entry.
    int64_t first = front();
    if ((first & 1) != 0) {
        size_t elems_per_child = size_t(first) / 2;
        size_t num_children = size() - 2;
        offsets.create(type_Normal);
        _impl::DeepDestroyGuard guard(offsets, false);
        for (size_t i = 1; i < num_children; ++i)
            offsets.add(int64_t(i * elems_per_child));
        set(0, int64_t(offsets.get_ref()));
        // Until slot 0 names the new offsets nothing else owns them, so the guard is let go only
        // after the set above has succeeded.
        guard.release();
    }
    else {
        offsets.init_from_ref(checked_ref(0));
    }
    // The parent is set before the copy, because copying moves the offsets and their new ref has
    // to be stored in slot 0 of this node.
    offsets.set_parent(this, 0);
    offsets.copy_on_write();
}

// Finds where a new element goes and leaves the offsets attached and writable for count_insert or
// insert_child_split. With offsets {3, 7}, an insertion at 3 goes to child 0 at index 3, its end,
// and one at 4 goes to child 1 at index 1.
std::pair<size_t, size_t> BpTreeNode::prepare_insert(size_t elem_ndx, ArrayOffsets& offsets)
{
    TESSEL_ASSERT_3(size(), >=, 1 + 1 + 1);
    ensure_general_form(offsets);
    size_t child_ndx = 0;
    size_t elem_ndx_in_child = 0;
    if (elem_ndx != 0) {
        // Lower bound: an index at a child's end goes to the end of that
        // child, not the front of the next.
        child_ndx = offsets.lower_bound_int(int64_t(elem_ndx));
        elem_ndx_in_child = child_ndx == 0 ? elem_ndx : elem_ndx - size_t(offsets.get(child_ndx - 1));
    }
    TESSEL_ASSERT_3(child_ndx, <, size() - 2);
    return {child_ndx, elem_ndx_in_child};
}

// For a child that took the element without splitting. The totals from that child on grow by one;
// the count grows by two, since it is stored as 2n + 1.
void BpTreeNode::count_insert(ArrayOffsets& offsets, size_t child_ndx)
{
    offsets.adjust(child_ndx, 1);
    set(size() - 1, back() + 2);
}

// Follows an append into the last child; a ref of 0 means that child did not split. Then only the
// count changes, because no total includes the last child. After a split, offsets left unattached
// tell insert_child_split that this node is compact.
ref_type BpTreeNode::append_to_last_child_done(ref_type new_sibling_ref, InsertState& state)
{
    if (!new_sibling_ref) {
        set(size() - 1, back() + 2);
        return 0;
    }
    ArrayOffsets offsets(m_alloc);
    if (!is_compact()) {
        offsets.init_from_ref(checked_ref(0));
        offsets.set_parent(this, 0);
    }
    return insert_child_split(offsets, size() - 3, new_sibling_ref, state);
}

// Records that a child has split. On entry state describes the child: split_offset elements stayed
// in it, and split_size is the number in both halves, the new element included. Returns 0 if the
// new sibling fits in this node. Otherwise this node splits as well, the ref of its own sibling is
// returned, and state then describes this node in the same terms for the level above.
ref_type BpTreeNode::insert_child_split(ArrayOffsets& offsets, size_t orig_child_ndx, ref_type new_sibling_ref,
                                        InsertState& state)
{
    size_t insert_ndx = orig_child_ndx + 2; // the new sibling's element index
    size_t num_children = size() - 2;
    bool general = offsets.is_attached();
    if (num_children < TESSEL_MAX_BPNODE_SIZE) {
        insert(insert_ndx, int64_t(new_sibling_ref));
        if (general) {
            int64_t before = orig_child_ndx == 0 ? 0 : offsets.get(orig_child_ndx - 1);
            // Say the offsets are {3, 7} and child 1 takes an element and splits 2 to 3. The new
            // end 3 + 2 goes in at index 1, giving {3, 5, 7}, and the old end behind it gains the
            // new element: {3, 5, 8}.
            offsets.insert(orig_child_ndx, before + int64_t(state.split_offset));
            offsets.adjust(orig_child_ndx + 1, 1);
        }
        set(size() - 1, back() + 2);
        return 0;
    }

    // This node is full and splits too: the new sibling S is built whole
    // before this node gives anything up.
    size_t elems_before; // in children 0 .. orig_child_ndx - 1
    if (general)
        elems_before = orig_child_ndx == 0 ? 0 : size_t(offsets.get(orig_child_ndx - 1));
    else
        elems_before = orig_child_ndx * (size_t(front()) / 2);
    BpTreeNode new_sibling(m_alloc);
    new_sibling.create(type_InnerBptreeNode);
    _impl::DeepDestroyGuard sibling_guard(new_sibling, false);
    ArrayOffsets new_offsets(m_alloc);
    _impl::DeepDestroyGuard new_offsets_guard(new_offsets, false);
    if (general) {
        new_offsets.create(type_Normal);
        new_sibling.add(int64_t(new_offsets.get_ref()));
        // Growth of the offsets below moves them.
        new_offsets.set_parent(&new_sibling, 0);
    }
    else {
        // The sibling keeps the same number of elements per child, so it stays compact like this
        // node.
        new_sibling.add(front());
    }

    size_t new_split_offset;
    size_t new_split_size;
    if (insert_ndx - 1 >= TESSEL_MAX_BPNODE_SIZE) {
        // The last child split, as in every append: S takes the sibling
        // alone and this node keeps all its children.
        TESSEL_ASSERT_3(insert_ndx - 1, ==, TESSEL_MAX_BPNODE_SIZE);
        // Say 3000 elements come before the last child, which splits into 1000 and 1. This node
        // then counts 4000, the sibling 1 and both together 4001. A sibling with one child needs
        // no totals, so its offsets, if it has them, stay empty.
        new_split_offset = elems_before + state.split_offset;
        new_split_size = elems_before + state.split_size;
        new_sibling.add(int64_t(new_sibling_ref));
        new_sibling.add(int64_t(2 * (new_split_size - new_split_offset) + 1));
        set(size() - 1, int64_t(2 * new_split_offset + 1));
    }
    else {
        // Say four children of 3, offsets {3, 6, 9}, and child 1 splits 2 to 2. This node ends
        // with children of 3, 2 and 2, so the split offset is 3 + 4 = 7. The sibling takes the
        // last two children, and both nodes together count 13.
        TESSEL_ASSERT(new_offsets.is_attached());
        // This node keeps children 0 .. orig_child_ndx and the new sibling,
        // that is the whole split child with the new element.
        new_split_offset = elems_before + state.split_size;
        new_split_size = get_tree_size() + 1;
        for (size_t i = orig_child_ndx + 1; i < num_children; ++i)
            new_sibling.add(get(i + 1));
        // The old totals do not include the new element while new_split_offset does, hence the 1
        // taken off. In the example the total 9 becomes 9 - 6 = 3, the end of the sibling's first
        // child.
        for (size_t j = orig_child_ndx + 1; j + 1 < num_children; ++j)
            new_offsets.add(offsets.get(j) - int64_t(new_split_offset - 1));
        new_sibling.add(int64_t(2 * (new_split_size - new_split_offset) + 1));

        // Drops the moved children and the old count; the two adds put the new sibling and the new
        // count in their place. In the example the offsets are cut to {3, 6}, and then 6, the old
        // end of the split child, becomes 3 + 2 = 5.
        truncate(orig_child_ndx + 2);
        add(int64_t(new_sibling_ref));
        add(int64_t(2 * new_split_offset + 1));
        offsets.truncate(orig_child_ndx + 1);
        offsets.set(orig_child_ndx, int64_t(elems_before + state.split_offset));
    }
    new_offsets_guard.release();
    sibling_guard.release();
    // Overwritten only now, because the steps above still read the values that describe the split
    // child.
    state.split_offset = new_split_offset;
    state.split_size = new_split_size;
    return new_sibling.get_ref();
}

// Puts a new root with two children over a root that has split; state describes that split. The
// old root node is kept as the first child. A null parent is allowed: then only the returned
// accessor knows the new root.
std::unique_ptr<BpTreeNode> BpTreeNode::make_root_over(const Array& old_root, ref_type new_sibling_ref,
                                                       const InsertState& state, bool is_append)
{
    Allocator& alloc = old_root.get_alloc();
    auto new_root = std::make_unique<BpTreeNode>(alloc);
    new_root->create(type_InnerBptreeNode);
    _impl::DeepDestroyGuard root_guard(*new_root, false);
    ArrayOffsets offsets(alloc);
    _impl::DeepDestroyGuard offsets_guard(offsets, false);
    // Compact needs a first child that an append left full, and one that is itself a leaf or
    // compact. A leaf of 1000 that splits on an append gives the first value 2001 and the count 2
    // * 1001 + 1 = 2003. In other cases the two children get a single total, split_offset.
    bool compact = is_append && (!old_root.is_inner_bptree_node() || (old_root.front() & 1) != 0);
    if (compact) {
        new_root->add(int64_t(2 * state.split_offset + 1));
    }
    else {
        offsets.create(type_Normal);
        offsets.add(int64_t(state.split_offset));
        new_root->add(int64_t(offsets.get_ref()));
    }
    new_root->add(int64_t(old_root.get_ref()));
    new_root->add(int64_t(new_sibling_ref));
    new_root->add(int64_t(2 * state.split_size + 1));

    // Published last: until here the parent names the old root, which
    // stays a whole tree.
    ArrayParent* parent = old_root.get_parent();
    size_t ndx_in_parent = old_root.get_ndx_in_parent();
    new_root->set_parent(parent, ndx_in_parent);
    if (parent)
        parent->update_child_ref(ndx_in_parent, new_root->get_ref());
    offsets_guard.release();
    root_guard.release();
    return new_root;
}

// --- BpTreeNode: erasing ---

void BpTreeNode::free_node(MemRef mem, Allocator& alloc) noexcept
{
    // Frees the node and the offsets it owns, but not its children. An odd first value is a number
    // and not a ref, so a compact node has no offsets to free.
    StoredRef first = Array::get_as_ref(mem.get_addr(), 0);
    if ((first.unchecked() & 1) == 0) {
        // Offsets the layer refuses (marked) are left where they are.
        if (ref_type offsets = held_child_ref(alloc, mem.get_ref(), first))
            alloc.free_(offsets, alloc.translate(offsets));
    }
    alloc.free_(mem);
}

// Follows only the first child, so it is meant for a subtree whose inner nodes have one child
// each. That is what erase_rec leaves: a node whose only child goes returns true and keeps the
// child in its slot.
void BpTreeNode::free_single_path(MemRef mem, Allocator& alloc, EraseHandler& handler) noexcept
{
    for (unsigned depth = 1; get_is_inner_bptree_node_from_header(mem.get_addr()); ++depth) {
        // Round a cycle the nodes already freed are met again: leave the rest.
        if (TESSEL_UNLIKELY(depth > max_depth)) {
            alloc.note_damage();
            return;
        }
        // Read before free_node, as the node's memory must not be touched afterwards.
        ref_type child_ref = Array::held_child_ref(alloc, mem.get_ref(), Array::get_as_ref(mem.get_addr(), 1));
        free_node(mem, alloc);
        // A child the layer refused (marked) is left where it is.
        if (TESSEL_UNLIKELY(child_ref == 0))
            return;
        mem = MemRef(alloc.translate(child_ref), child_ref);
    }
    handler.free_leaf(mem);
}

// Erases one element, with npos standing for the last one of the tree. Returns true when this node
// loses its only child; then neither its slots nor its count are updated, and the caller has to
// remove the node with everything below it. Otherwise the count drops by one here and false is
// returned.
bool BpTreeNode::erase_rec(size_t elem_ndx, EraseHandler& handler)
{
    size_t num_children = size() - 2;
    ArrayOffsets offsets(m_alloc);
    size_t child_ndx;
    size_t elem_ndx_in_child;
    // The offsets are made writable before anything changes, so that the
    // adjustments after the erasure below cannot fail.
    if (elem_ndx == npos) {
        child_ndx = num_children - 1;
        elem_ndx_in_child = npos;
        if (!is_compact()) {
            offsets.init_from_ref(checked_ref(0));
            offsets.set_parent(this, 0);
            offsets.copy_on_write();
        }
    }
    else {
        ensure_general_form(offsets);
        std::tie(child_ndx, elem_ndx_in_child) = locate_child(front(), elem_ndx, m_alloc);
    }

    ref_type child_ref = checked_ref(child_ndx + 1);
    char* child_header = m_alloc.translate(child_ref);
    bool child_goes;
    if (get_is_inner_bptree_node_from_header(child_header)) {
        BpTreeNode child(m_alloc);
        descend_to(child, MemRef(child_header, child_ref), child_ndx + 1);
        child_goes = child.erase_rec(elem_ndx_in_child, handler);
    }
    else {
        child_goes = handler.erase_in_leaf(MemRef(child_header, child_ref), *this, child_ndx + 1, elem_ndx_in_child);
    }

    if (!child_goes) {
        if (offsets.is_attached())
            offsets.adjust(child_ndx, -1);
        set(size() - 1, back() - 2);
        return false;
    }
    if (num_children == 1)
        return true;
    TESSEL_ASSERT_3(num_children, >=, 2);
    // Read again: a copy-on-write below may have moved the child.
    child_ref = checked_ref(child_ndx + 1);
    MemRef child_mem(m_alloc.translate(child_ref), child_ref);
    erase(child_ndx + 1);
    if (offsets.is_attached()) {
        // The last child has no total of its own, so the one before it goes, as that child is now
        // last. Offsets {3, 6} without child 2 become {3}. Without child 0, which held one
        // element, {1, 4} becomes {4} and then {3}.
        size_t removed = child_ndx == num_children - 1 ? child_ndx - 1 : child_ndx;
        offsets.erase(removed);
        offsets.adjust(removed, -1);
    }
    set(size() - 1, back() - 2);
    // The subtree is freed last, when neither the slots nor the offsets of this node refer to it
    // any longer.
    free_single_path(child_mem, m_alloc, handler);
    return false;
}

// --- BpTreeNode: visiting ---

bool BpTreeNode::visit_leaves_from(size_t elem_ndx_offset, size_t elems_in_tree, VisitHandler& handler,
                                   size_t start_offset)
{
    // Visits leaves in order, beginning with the one that holds start_offset. Offsets passed down
    // count from the start of the whole tree, while the node's own totals count from its first
    // element, so elem_ndx_offset is added or taken off between the two. A false from the handler
    // ends the visit on every level.
    size_t num_children = size() - 2;
    int64_t first = front();
    bool compact = (first & 1) != 0;
    size_t elems_per_child = 0;
    ArrayOffsets offsets(m_alloc);
    size_t child_ndx;
    size_t child_offset;
    size_t rel = start_offset - elem_ndx_offset;
    if (compact) {
        elems_per_child = size_t(first) / 2;
        child_ndx = elems_per_child == 0 ? 0 : std::min(rel / elems_per_child, num_children - 1);
        child_offset = elem_ndx_offset + child_ndx * elems_per_child;
    }
    else {
        offsets.init_from_ref(checked_ref(0));
        child_ndx = offsets.upper_bound_int(int64_t(rel));
        child_offset = elem_ndx_offset + (child_ndx == 0 ? 0 : size_t(offsets.get(child_ndx - 1)));
    }
    for (; child_ndx < num_children; ++child_ndx) {
        size_t next_offset;
        // No total gives the end of the last child; it comes from the size the caller passed for
        // this node.
        if (child_ndx + 1 == num_children)
            next_offset = elem_ndx_offset + elems_in_tree;
        else if (compact)
            next_offset = child_offset + elems_per_child;
        else
            next_offset = elem_ndx_offset + size_t(offsets.get(child_ndx));
        size_t child_size = next_offset - child_offset;
        ref_type child_ref = checked_ref(child_ndx + 1);
        char* child_header = m_alloc.translate(child_ref);
        MemRef child_mem(child_header, child_ref);
        if (get_is_inner_bptree_node_from_header(child_header)) {
            BpTreeNode child(m_alloc);
            descend_to(child, child_mem, child_ndx + 1);
            // After the first child visited, the start lies before the child. Raising it to
            // child_offset keeps the unsigned subtraction for rel from wrapping round.
            if (!child.visit_leaves_from(child_offset, child_size, handler, std::max(start_offset, child_offset)))
                return false;
        }
        else {
            VisitedLeaf leaf{child_mem, this, child_ndx + 1, child_offset, child_size};
            if (!handler.on_leaf(leaf))
                return false;
        }
        child_offset = next_offset;
    }
    return true;
}

// Visits every leaf below this node for changes to whole leaves. The handler gets index 0 and a
// share of npos, as no single element is meant and the leaf is not held to a count. The first
// child sets the level that its siblings must share.
void BpTreeNode::visit_leaves_rec(UpdateHandler& handler)
{
    const BpTreeNode& node = *this;
    TESSEL_ASSERT(node.is_inner_bptree_node());
    // The inner-node bit of a damaged node (of a search index's, say) can
    // name as inner a node of no children, or children of mixed levels,
    // whose values the visit would take as leaves or refs.
    if (TESSEL_UNLIKELY(node.size() < 3 || !node.has_refs()))
        m_alloc.refuse_damage(util::format("an inner B+tree node of no children (%1)", get_ref()));
    size_t num_children = node.size() - 2;
    bool inner_children = get_is_inner_bptree_node_from_header(m_alloc.translate(checked_ref(1)));
    for (size_t i = 1; i <= num_children; ++i) {
        ref_type child_ref = checked_ref(i);
        MemRef child_mem(m_alloc.translate(child_ref), child_ref);
        if (TESSEL_UNLIKELY(get_is_inner_bptree_node_from_header(child_mem.get_addr()) != inner_children))
            m_alloc.refuse_damage(util::format("children of one inner B+tree node on two levels (%1)", get_ref()));
        if (inner_children) {
            BpTreeNode child(m_alloc);
            descend_to(child, child_mem, i);
            child.visit_leaves_rec(handler);
        }
        else {
            handler.update_in_leaf(child_mem, *this, i, 0, npos);
        }
    }
}

// --- BpTreeBase ---

void BpTreeBase::init_from_mem(Allocator& alloc, MemRef mem)
{
    std::unique_ptr<Array> new_root = create_root_from_mem(alloc, mem);
    if (new_root) {
        replace_root(std::move(new_root));
        return;
    }
    // No new accessor was made, so m_root stays, and only the parent's slot has to be brought up
    // to date with mem.
    if (ArrayParent* parent = m_root->get_parent())
        parent->update_child_ref(m_root->get_ndx_in_parent(), mem.get_ref());
}

void BpTreeBase::init_from_parent()
{
    ArrayParent* parent = m_root->get_parent();
    TESSEL_ASSERT(parent);
    size_t ndx_in_parent = m_root->get_ndx_in_parent();
    ref_type ref = parent->get_child_ref(ndx_in_parent);
    if (ref == 0) {
        m_root->detach();
        return;
    }
    Allocator& alloc = get_alloc();
    std::unique_ptr<Array> new_root = create_root_from_mem(alloc, MemRef(alloc.translate(ref), ref));
    if (new_root) {
        // Only the link to the parent is set. The slot is left alone because the ref was just read
        // from it, unlike in replace_root_accessor, where the new root has yet to be recorded.
        new_root->set_parent(parent, ndx_in_parent);
        m_root = std::move(new_root);
    }
}

void BpTreeBase::replace_root(std::unique_ptr<Array> new_root)
{
    replace_root_accessor(m_root, std::move(new_root));
}

// The parent and slot are read from the old accessor before the last line destroys it. The parent
// is updated before the swap, so if that throws, root still holds the old accessor.
void BpTreeBase::replace_root_accessor(std::unique_ptr<Array>& root, std::unique_ptr<Array> new_root)
{
    ArrayParent* parent = root->get_parent();
    size_t ndx_in_parent = root->get_ndx_in_parent();
    new_root->set_parent(parent, ndx_in_parent);
    if (parent)
        parent->update_child_ref(ndx_in_parent, new_root->get_ref());
    root = std::move(new_root);
}

// The old accessor is destroyed by the assignment, but its node lives on as the first child of the
// new root.
void BpTreeBase::grow_root(ref_type new_sibling_ref, BpTreeNode::InsertState& state, bool is_append)
{
    m_root = BpTreeNode::make_root_over(*m_root, new_sibling_ref, state, is_append);
}

void BpTreeBase::destroy() noexcept
{
    if (m_root->is_attached())
        m_root->destroy_deep();
}

// Erases from a tree whose root is an inner node and then fits the root to the result: an empty
// leaf if the last element went, a lower node if one child is left, and no change otherwise. The
// accessor passed as root may be replaced on the way, so callers must not count on it afterwards.
void BpTreeBase::erase_element(Array* root, size_t elem_ndx, BpTreeNode::EraseHandler& handler)
{
    TESSEL_ASSERT(root->is_inner_bptree_node());
    TESSEL_ASSERT_3(root->size(), >=, 1 + 1 + 1);
    bool destroy_root = static_cast<BpTreeNode*>(root)->erase_rec(elem_ndx, handler);
    if (destroy_root) {
        // The last element goes: a new empty leaf is made and installed
        // before the old nodes are freed. `root` dies with the install.
        TESSEL_ASSERT_3(root->size(), >=, 2);
        Allocator& alloc = root->get_alloc();
        MemRef old_root = root->get_mem();
        // The one child the erasure walked: checked on the way down.
        ref_type first_child_ref = root->checked_ref(1);
        handler.root_to_empty_leaf();
        BpTreeNode::free_node(old_root, alloc);
        BpTreeNode::free_single_path(MemRef(alloc.translate(first_child_ref), first_child_ref), alloc, handler);
        return;
    }
    if (root->size() > 1 + 1 + 1)
        return;
    // A root with one child is a valid tree, so a failure to shorten the
    // tree is no failure of the erasure.
    try {
        drop_single_child_roots(root, handler);
    }
    catch (...) {
    }
}

// Looks down from the root's only child for the first node that is a leaf or has more than one
// child, and makes it the root. If the root leads to A with one child and A to B with five, B
// becomes the root, and the old root and A are freed.
void BpTreeBase::drop_single_child_roots(Array* root, BpTreeNode::EraseHandler& handler)
{
    // Taken at the start, because once the new root is installed this accessor no longer leads to
    // the old one, whose memory is needed for the freeing below.
    Allocator& alloc = root->get_alloc();
    MemRef old_root = root->get_mem();
    ref_type child_ref = root->checked_ref(1);
    char* child_header = alloc.translate(child_ref);
    // The root itself is level 1, so its child starts at 2.
    for (unsigned depth = 2; Array::get_is_inner_bptree_node_from_header(child_header) &&
                             Array::get_size_from_header(child_header) == 1 + 1 + 1;
         ++depth) {
        if (TESSEL_UNLIKELY(depth > BpTreeNode::max_depth))
            static_cast<BpTreeNode*>(root)->refuse_too_deep();
        child_ref = Array::checked_child_ref(alloc, child_ref, Array::get_as_ref(child_header, 1));
        child_header = alloc.translate(child_ref);
    }
    MemRef new_root_mem(child_header, child_ref);
    if (Array::get_is_inner_bptree_node_from_header(child_header)) {
        size_t child_size = Array::get_size_from_header(child_header);
        TESSEL_ASSERT_3(child_size, >=, 2);
        size_t num_grandchildren = child_size - 2;
        TESSEL_ASSERT_3(num_grandchildren, >=, 1);
        if (ArrayParent* parent = root->get_parent())
            parent->update_child_ref(root->get_ndx_in_parent(), child_ref);
        root->init_from_mem(new_root_mem);
    }
    else {
        handler.root_to_leaf(new_root_mem);
    }
    // Only now are the nodes passed over unreachable.
    MemRef mem = old_root;
    // Goes down the same path again and stops at the new root, which stays. The next ref is read
    // before its holder is freed.
    while (mem.get_ref() != child_ref) {
        // Each checked by the descent above.
        ref_type next = Array::get_as_ref(mem.get_addr(), 1).unchecked();
        BpTreeNode::free_node(mem, alloc);
        mem = MemRef(alloc.translate(next), next);
    }
}

void BpTreeBase::visit_leaves(Array& root, BpTreeNode::UpdateHandler& handler)
{
    static_cast<BpTreeNode&>(root).visit_leaves_rec(handler);
}

namespace {

class AdjustGeHandler : public BpTreeNode::UpdateHandler {
public:
    AdjustGeHandler(Allocator& alloc, int64_t limit, int64_t diff,
                    const std::function<void(const Array&)>& check) noexcept
        : m_leaf(alloc)
        , m_limit(limit)
        , m_diff(diff)
        , m_check(check)
    {
    }
    void update_in_leaf(MemRef leaf_mem, ArrayParent& parent, size_t leaf_ndx_in_parent, size_t, size_t) override
    {
        m_leaf.init_from_mem(leaf_mem);
        // An empty function means that no check is wanted. The check comes before the adjustment,
        // so it sees the leaf as stored.
        if (m_check)
            m_check(m_leaf);
        // The one accessor serves leaf after leaf, so its parent and slot are set anew each time.
        // They must be right before adjust_ge, since a leaf that is copied to be written has to
        // store its new ref there.
        m_leaf.set_parent(&parent, leaf_ndx_in_parent);
        m_leaf.adjust_ge(m_limit, m_diff);
    }

private:
    Array m_leaf;
    int64_t m_limit;
    int64_t m_diff;
    // A reference to the caller's function, so the handler must not outlive the call it was made
    // for.
    const std::function<void(const Array&)>& m_check;
};

} // namespace

void BpTreeBase::adjust_ge_in_leaves(Array& root, int64_t limit, int64_t diff,
                                     const std::function<void(const Array&)>& check)
{
    AdjustGeHandler handler(root.get_alloc(), limit, diff, check);
    visit_leaves(root, handler);
}

// --- Slice writing ---

namespace {

// One level of inner nodes being written: the node being filled and its
// offsets live in the heap until the node is full or the slice ends, then
// go to the output. Owned by the level below it (the first level by the
// write handler); one thread.
class SliceWriterLevel {
public:
    SliceWriterLevel(size_t max_elems_per_child, _impl::OutputStream& out)
        : m_max_elems_per_child(max_elems_per_child)
        , m_node(Allocator::get_default())
        , m_offsets(Allocator::get_default())
        , m_out(out)
    {
    }
    ~SliceWriterLevel() noexcept
    {
        // Frees only this level's own two arrays. The child refs in m_node name nodes already
        // written to the output.
        m_node.destroy();
        m_offsets.destroy();
    }
    SliceWriterLevel(const SliceWriterLevel&) = delete;
    SliceWriterLevel& operator=(const SliceWriterLevel&) = delete;

    // Adds a written child of count elements; leaf_or_compact says it may
    // sit in a compact node. After the last child, result holds the root.
    void add_child(ref_type ref, size_t count, bool leaf_or_compact, bool last, ref_type& result)
    {
        if (!m_node.is_attached()) {
            m_node.create(Array::type_InnerBptreeNode);
            m_offsets.create(Array::type_Normal);
        }
        // Until flush adds the count, the node holds the first value and the children, so the
        // children are one fewer than its size.
        size_t num_children = m_node.size() == 0 ? 0 : m_node.size() - 1;
        // A child of another size keeps a compact node only as its
        // 1000th child or as the slice's very last one.
        bool force_general = !leaf_or_compact ||
                             (count != m_max_elems_per_child && num_children != TESSEL_MAX_BPNODE_SIZE - 1 && !last);
        if (m_elems == 0) {
            // Holds the place of the first value, whose form is known only when flush runs.
            m_node.add(0);
            m_node.add(int64_t(ref));
            m_elems = count;
            m_general = force_general;
            // A first child that is also the last is not passed up bare but gets a node of its
            // own. This happens when the node before it was just filled, and it keeps all leaves
            // on the same level.
            if (!last)
                return;
        }
        else {
            if (!m_general && force_general) {
                // Makes up the totals left out while the node was compact. With two children of
                // 1000 already in, the loop adds 1000, and the line after the new child adds
                // m_elems, 2000, giving {1000, 2000} for three children.
                for (size_t k = 1; k < num_children; ++k)
                    m_offsets.add(int64_t(k * m_max_elems_per_child));
                m_general = true;
            }
            m_node.add(int64_t(ref));
            if (m_general)
                m_offsets.add(int64_t(m_elems));
            m_elems += count;
            if (!last && m_node.size() - 1 < TESSEL_MAX_BPNODE_SIZE)
                return;
        }
        flush(last, result);
    }

private:
    size_t m_max_elems_per_child;
    size_t m_elems = 0; // in the node being filled
    bool m_general = false;
    Array m_node;
    Array m_offsets;
    _impl::OutputStream& m_out;
    std::unique_ptr<SliceWriterLevel> m_parent;

    // Writes out the node being filled and hands it to the level above, which is made when first
    // needed. The offsets go first, because the node has to hold the ref they were written at. If
    // the last child is in and there is no level above, this node is the root of the slice.
    void flush(bool last, ref_type& result)
    {
        if (m_general)
            m_node.set(0, int64_t(m_offsets.write(m_out, false, false)));
        else
            m_node.set(0, int64_t(2 * m_max_elems_per_child + 1));
        m_node.add(int64_t(2 * m_elems + 1));
        ref_type written = m_node.write(m_out, false, false);
        if (last && !m_parent) {
            result = written;
            return;
        }
        if (!m_parent) {
            // Tested by division before the multiplication below, which could otherwise wrap
            // round.
            if (m_max_elems_per_child > std::numeric_limits<size_t>::max() / TESSEL_MAX_BPNODE_SIZE)
                throw util::ExceptionWithBacktrace<std::overflow_error>("Overflow in number of elements per child");
            m_parent = std::make_unique<SliceWriterLevel>(m_max_elems_per_child * TESSEL_MAX_BPNODE_SIZE, m_out);
        }
        // The parent takes the element count and form of this node, so both are reset only after
        // the call. A full parent flushes in turn, which carries the slice up as many levels as it
        // needs.
        m_parent->add_child(written, m_elems, !m_general, last, result);
        if (!last) {
            m_node.clear();
            m_offsets.clear();
            m_elems = 0;
            m_general = false;
        }
    }
};

} // namespace

// Writes the leaves of a slice as they are visited, whole or in part, and
// hands them to the first writer level. Lives for one write_slice.
class BpTreeBase::WriteSliceHandler : public BpTreeNode::VisitHandler {
public:
    WriteSliceHandler(size_t begin, size_t end, Allocator& alloc, BpTreeBase::SliceHandler& slice_handler,
                      _impl::OutputStream& out) noexcept
        : m_begin(begin)
        , m_end(end)
        , m_leaf(alloc)
        , m_slice_handler(slice_handler)
        , m_out(out)
    {
    }

    bool on_leaf(const BpTreeNode::VisitedLeaf& leaf) override
    {
        size_t leaf_begin = leaf.offset;
        size_t leaf_end = leaf.offset + leaf.size;
        TESSEL_ASSERT_3(leaf_begin, <=, m_end);
        TESSEL_ASSERT_3(leaf_end, >=, m_begin);
        ref_type ref;
        size_t count;
        // A leaf wholly inside the slice is written as it stands; one that crosses an edge is cut
        // down in a heap copy first. For the slice 1500 to 2600 over leaves of 1000, leaf 1 gives
        // 500 elements from index 500 and leaf 2 gives 600 from index 0.
        if (leaf_begin >= m_begin && leaf_end <= m_end) {
            m_leaf.init_from_mem(leaf.mem);
            ref = m_leaf.write(m_out, m_leaf.has_refs(), false);
            count = leaf.size;
        }
        else {
            size_t b = std::max(leaf_begin, m_begin);
            size_t e = std::min(leaf_end, m_end);
            Allocator& scratch = Allocator::get_default();
            Array copy(scratch);
            copy.init_from_mem(m_slice_handler.copy_leaf_range(leaf.mem, b - leaf_begin, e - b, scratch));
            _impl::DeepDestroyGuard guard(copy);
            ref = copy.write(m_out, copy.has_refs(), false);
            count = e - b;
        }
        bool done = leaf_end >= m_end;
        // The whole slice came from one leaf, so that leaf is the root and no inner node is
        // written.
        if (!m_level && done) {
            m_result = ref;
            return false;
        }
        if (!m_level)
            m_level = std::make_unique<SliceWriterLevel>(TESSEL_MAX_BPNODE_SIZE, m_out);
        // A cut first leaf is short without being the last, which makes its inner node use
        // offsets. A cut last leaf may still sit in a compact node.
        m_level->add_child(ref, count, true, done, m_result);
        return !done;
    }

    ref_type get_result() const noexcept
    {
        return m_result;
    }

private:
    size_t m_begin;
    size_t m_end;
    Array m_leaf;
    BpTreeBase::SliceHandler& m_slice_handler;
    _impl::OutputStream& m_out;
    std::unique_ptr<SliceWriterLevel> m_level;
    ref_type m_result = 0;
};

// Writes the elements from slice_offset on as a tree of its own and returns the ref of its root in
// the output. The root must be an inner node and table_size its true count, since the end of the
// last leaf is worked out from it.
ref_type BpTreeBase::write_slice(const Array& root, size_t slice_offset, size_t slice_size, size_t table_size,
                                 SliceHandler& handler, _impl::OutputStream& out)
{
    TESSEL_ASSERT(root.is_inner_bptree_node());
    TESSEL_ASSERT_EX(slice_offset <= table_size && slice_size <= table_size - slice_offset, slice_offset,
                     slice_size, table_size);
    // An empty slice is taken at element 0, because slice_offset may equal table_size, where there
    // is no leaf to visit. The first leaf is then cut to a range of no elements, and that empty
    // leaf is the result.
    size_t elem_ndx_offset = slice_size == 0 ? 0 : slice_offset;
    size_t elems_in_tree = table_size;
    TESSEL_ASSERT_3(elem_ndx_offset, <, elems_in_tree);
    Allocator& alloc = root.get_alloc();
    WriteSliceHandler writer(elem_ndx_offset, elem_ndx_offset + slice_size, alloc, handler, out);
    // A second accessor to the same node, as root is const and the visit is not a const method.
    BpTreeNode node(alloc);
    node.init_from_mem(root.get_mem());
    // The returned flag is of no use here: the writer itself stops the visit once it has reached
    // the end of the slice.
    node.visit_leaves_from(0, elems_in_tree, writer, elem_ndx_offset);
    return writer.get_result();
}

// Generates the members of BpTree for these two element types in this unit, so other code can link
// to them.
template class BpTree<int64_t>;
template class BpTree<util::Optional<int64_t>>;

} // namespace tessel
