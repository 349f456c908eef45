// The member templates of BpTree<T>. Included only by the source that
// instantiates a tree type (bptree.cpp for the integer trees), so that each
// is compiled once.
#ifndef TESSEL_BPTREE_TPL_HPP
#define TESSEL_BPTREE_TPL_HPP

#include <algorithm>
#include <memory>

#include <tessel/bptree.hpp>
#include <tessel/impl/destroy_guard.hpp>
#include <tessel/impl/output_stream.hpp>

namespace tessel {

// Reads, changes, searches and serializes a B+-tree whose root is either one leaf or an inner
// node. With a leaf root, the work goes straight to the accessor in m_root; otherwise most
// operations hand a handler or lambda to the inner-node code, which finds the leaf and calls back
// with its memory and place. Callbacks that modify a leaf attach it to its parent first, so that a
// leaf moved by the write can record its new ref there. An insertion that splits the root grows
// the tree, and erasing or clearing can swap the root for a leaf.
template <class T>
class BpTree<T>::UpdateHandler : public BpTreeNode::UpdateHandler {
public:
    UpdateHandler(BpTree& tree, T value)
        : m_leaf(tree.get_alloc())
        , m_value(value)
    {
    }
    void update_in_leaf(MemRef leaf_mem, ArrayParent& parent, size_t leaf_ndx_in_parent, size_t elem_ndx_in_leaf,
                        size_t covered) override
    {
        m_leaf.init_from_mem(leaf_mem);
        // Must come before the write: a leaf whose size disagrees with the count its parent keeps
        // is refused while still unchanged.
        _impl::refuse_leaf_of_other_share(m_leaf, covered);
        m_leaf.set_parent(&parent, leaf_ndx_in_parent);
        m_leaf.set(elem_ndx_in_leaf, m_value);
    }

private:
    LeafType m_leaf;
    T m_value;
};

// Differs from UpdateHandler only in the last step, where the static Leaf::set_null decides how a
// null is stored for this leaf type.
template <class T>
class BpTree<T>::SetNullHandler : public BpTreeNode::UpdateHandler {
public:
    explicit SetNullHandler(BpTree& tree)
        : m_leaf(tree.get_alloc())
    {
    }
    void update_in_leaf(MemRef leaf_mem, ArrayParent& parent, size_t leaf_ndx_in_parent, size_t elem_ndx_in_leaf,
                        size_t covered) override
    {
        m_leaf.init_from_mem(leaf_mem);
        _impl::refuse_leaf_of_other_share(m_leaf, covered);
        m_leaf.set_parent(&parent, leaf_ndx_in_parent);
        Leaf::set_null(m_leaf, elem_ndx_in_leaf);
    }

private:
    LeafType m_leaf;
};

// Tells the inner-node erase what became of a leaf, and swaps the tree's root when the erase
// leaves a single leaf or none.
template <class T>
class BpTree<T>::EraseHandler : public BpTreeNode::EraseHandler {
public:
    explicit EraseHandler(BpTree& tree)
        : m_tree(tree)
        , m_leaf(tree.get_alloc())
    {
    }

    // Returns true when the leaf's only element is to go. The leaf is then left untouched, and the
    // caller drops it whole. Otherwise the element is removed here and false is returned.
    bool erase_in_leaf(MemRef leaf_mem, ArrayParent& parent, size_t leaf_ndx_in_parent,
                       size_t elem_ndx_in_leaf) override
    {
        m_leaf.init_from_mem(leaf_mem);
        // An index of npos means the last element. It is checked as 0, which asks just whether the
        // leaf has an element at all, so that size() - 1 below cannot wrap.
        _impl::refuse_past_leaf(m_leaf, elem_ndx_in_leaf == npos ? 0 : elem_ndx_in_leaf);
        if (m_leaf.size() == 1) {
            // The tree may be about to lose its last leaf; its replacement
            // keeps the leaf's type.
            m_last_leaf_has_refs = m_leaf.has_refs();
            return true;
        }
        m_leaf.set_parent(&parent, leaf_ndx_in_parent);
        m_leaf.erase(elem_ndx_in_leaf == npos ? m_leaf.size() - 1 : elem_ndx_in_leaf);
        return false;
    }

    void free_leaf(MemRef leaf_mem) noexcept override
    {
        m_tree.get_alloc().free_(leaf_mem);
    }

    void root_to_leaf(MemRef leaf_mem) override
    {
        // The new root needs an accessor of its own on the heap, since replace_root takes
        // ownership and m_leaf dies with this handler.
        auto leaf = std::make_unique<LeafType>(m_tree.get_alloc());
        leaf->init_from_mem(leaf_mem);
        m_tree.replace_root(std::move(leaf));
    }

    void root_to_empty_leaf() override
    {
        // Relies on erase_in_leaf having run first and noted the type of the leaf that is going
        // away.
        m_tree.replace_root_with_empty_leaf(m_last_leaf_has_refs ? Array::type_HasRefs : Array::type_Normal);
    }

private:
    BpTree& m_tree;
    LeafType m_leaf;
    bool m_last_leaf_has_refs = false;
};

template <class T>
class BpTree<T>::SliceHandler : public BpTreeBase::SliceHandler {
public:
    explicit SliceHandler(Allocator& alloc)
        : m_leaf(alloc)
    {
    }
    // The copy is allocated in target_alloc, not in the tree's allocator, so it has to be freed
    // through target_alloc.
    MemRef copy_leaf_range(MemRef leaf_mem, size_t offset, size_t size, Allocator& target_alloc) override
    {
        m_leaf.init_from_mem(leaf_mem);
        return Leaf::slice(m_leaf, offset, size, target_alloc);
    }

private:
    LeafType m_leaf;
};

// The root starts as a leaf accessor with no memory attached, so m_root is never null when
// create_root_from_mem inspects it. Memory has to be attached before elements are used.
template <class T>
BpTree<T>::BpTree(Allocator& alloc)
    : BpTreeBase(std::make_unique<LeafType>(alloc))
{
}

template <class T>
void BpTree<T>::create(Array::Type leaf_type)
{
    Allocator& alloc = get_alloc();
    MemRef mem = Leaf::create(leaf_type, 0, T(Leaf::default_value), alloc);
    std::unique_ptr<Array> new_root = create_root_from_mem(alloc, mem);
    if (new_root) {
        // The place in the parent is read from the old accessor, so this has to precede the move
        // that destroys it.
        new_root->set_parent(m_root->get_parent(), m_root->get_ndx_in_parent());
        m_root = std::move(new_root);
    }
}

// Attaches mem to the present root accessor if that fits and returns null. Otherwise it returns a
// new accessor, leaving m_root as it was; the caller must then set its parent and install it.
template <class T>
std::unique_ptr<Array> BpTree<T>::create_root_from_mem(Allocator& alloc, MemRef mem)
{
    bool inner = Array::get_is_inner_bptree_node_from_header(mem.get_addr());
    bool root_is_node = dynamic_cast<BpTreeNode*>(m_root.get()) != nullptr;
    // An accessor is bound to one allocator and one kind of node, so it can be reused only if both
    // match.
    if (&m_root->get_alloc() == &alloc && inner == root_is_node) {
        if (inner)
            m_root->init_from_mem(mem);
        else
            root_as_leaf().init_from_mem(mem);
        return nullptr;
    }
    if (inner) {
        auto node = std::make_unique<BpTreeNode>(alloc);
        node->init_from_mem(mem);
        return node;
    }
    auto leaf = std::make_unique<LeafType>(alloc);
    leaf->init_from_mem(mem);
    return leaf;
}

template <class T>
void BpTree<T>::set(size_t ndx, T value)
{
    if (root_is_leaf()) {
        // The table's rows led here, the leaf's own size may say fewer.
        _impl::refuse_past_leaf(root_as_leaf(), ndx);
        root_as_leaf().set(ndx, value);
        return;
    }
    // A leaf this transaction has copied already takes the value in place,
    // found through the node headers: no accessor on the way. A copy of a
    // leaf that holds other than its parent says goes the checked way, which
    // refuses it.
    size_t covered;
    // Besides the leaf, this yields in covered the number of rows the inner nodes assign to it.
    auto [leaf_mem, ndx_in_leaf] = BpTreeNode::find_leaf(m_root->get_mem(), ndx, get_alloc(), covered);
    // The order of the tests matters, as set_in_place writes to the memory and must be reached
    // only for a writable leaf of the right size. With covered at 10 and a null_marker of 1, the
    // header must say 11. If any test fails, the handler below does the work.
    if (!get_alloc().is_read_only(leaf_mem.get_ref()) &&
        Array::get_size_from_header(leaf_mem.get_addr()) == covered + null_marker &&
        Leaf::set_in_place(leaf_mem.get_addr(), ndx_in_leaf, value))
        return;
    UpdateHandler handler(*this, value);
    root_as_node().update_element(ndx, handler);
}

template <class T>
void BpTree<T>::set_null(size_t ndx)
{
    if (root_is_leaf()) {
        _impl::refuse_past_leaf(root_as_leaf(), ndx);
        Leaf::set_null(root_as_leaf(), ndx);
        return;
    }
    SetNullHandler handler(*this);
    root_as_node().update_element(ndx, handler);
}

// Inserts one value, with npos meaning append. A nonzero ref from the insertion is a new sibling
// of the root, and state then carries what grow_root needs to put both under a new root.
template <class T>
void BpTree<T>::insert_one(size_t ndx, T value)
{
    BpTreeNode::InsertState state;
    ref_type new_sibling_ref;
    if (root_is_leaf()) {
        new_sibling_ref = root_as_leaf().bptree_leaf_insert(ndx, value, state);
    }
    else {
        Allocator& alloc = get_alloc();
        auto insert_in_leaf = [&](MemRef leaf_mem, ArrayParent& parent, size_t leaf_ndx_in_parent,
                                  size_t ndx_in_leaf) {
            LeafType leaf(alloc);
            leaf.init_from_mem(leaf_mem);
            // The leaf would take the row at its own end, where other rows'
            // places lie, and the inner nodes count it where they say.
            _impl::refuse_insert_past_leaf(leaf, ndx_in_leaf);
            leaf.set_parent(&parent, leaf_ndx_in_parent);
            return leaf.bptree_leaf_insert(ndx_in_leaf, value, state);
        };
        if (ndx == npos)
            new_sibling_ref = root_as_node().bptree_append(state, insert_in_leaf);
        else
            new_sibling_ref = root_as_node().bptree_insert(ndx, state, insert_in_leaf);
    }
    if (new_sibling_ref)
        grow_root(new_sibling_ref, state, ndx == npos);
}

// Rows not appended go in one by one at rising positions: row_ndx 7 with num_rows 3 inserts at 7,
// 8 and 9. Zero rows change nothing.
template <class T>
void BpTree<T>::insert(size_t row_ndx, T value, size_t num_rows)
{
    if (row_ndx == npos && num_rows > 1) {
        append_many(value, num_rows);
        return;
    }
    for (size_t i = 0; i < num_rows; ++i)
        insert_one(row_ndx == npos ? npos : row_ndx + i, value);
}

template <class T>
void BpTree<T>::append_many(T value, size_t num_rows)
{
    append_generated(num_rows, [&](size_t) {
        return value;
    });
}

template <class T>
void BpTree<T>::append(const T* values, size_t count)
{
    append_generated(count, [&](size_t i) {
        return values[i];
    });
}

// Calls value_at once for each index from 0 to num_rows - 1, in order. Each pass fills the last
// leaf, or starts a new one if it is full. With a limit of 4, a full leaf root and 6 rows,
// insert_one adds row 0, fill adds 1 to 3, insert_one adds 4 and fill adds 5.
template <class T>
template <class ValueAt>
void BpTree<T>::append_generated(size_t num_rows, ValueAt&& value_at)
{
    Allocator& alloc = get_alloc();
    BpTreeNode::InsertState state;
    size_t next = 0;
    auto fill = [&](LeafType& leaf) {
        size_t size = leaf.size();
        // num_rows is captured by reference and so is what remains to add. The inner min keeps the
        // subtraction from wrapping: at a limit of 4, a leaf of 5 gives 4 - 4 = 0.
        size_t added = std::min(num_rows, size_t(TESSEL_MAX_BPNODE_SIZE) - std::min(size, size_t(TESSEL_MAX_BPNODE_SIZE)));
        for (size_t i = 0; i < added; ++i)
            leaf.bptree_leaf_insert(npos, value_at(next + i), state); // never splits: there is room
        return added;
    };
    while (num_rows > 0) {
        size_t added;
        // Asked anew in each pass, because insert_one may have turned a leaf root into an inner
        // node.
        if (root_is_leaf()) {
            added = fill(root_as_leaf());
        }
        else {
            added = root_as_node().append_to_last_leaf([&](MemRef mem, ArrayParent& parent, size_t ndx_in_parent) {
                LeafType leaf(alloc);
                leaf.init_from_mem(mem);
                leaf.set_parent(&parent, ndx_in_parent);
                return fill(leaf);
            });
        }
        if (added == 0) {
            // A full last leaf: one insertion makes the next leaf.
            insert_one(npos, value_at(next));
            added = 1;
        }
        next += added;
        num_rows -= added;
    }
}

// For an inner root, is_last becomes npos, which erase_in_leaf reads as the last element. A leaf
// root uses ndx itself, so ndx must be a real index even when is_last is set.
template <class T>
void BpTree<T>::erase(size_t ndx, bool is_last)
{
    if (root_is_leaf()) {
        _impl::refuse_past_leaf(root_as_leaf(), ndx);
        root_as_leaf().erase(ndx);
        return;
    }
    EraseHandler handler(*this);
    erase_element(m_root.get(), is_last ? npos : ndx, handler);
}

// last_row_ndx must be the tree's last row. Its value is copied before the erase: with row 2 and
// last row 9, row 2 takes the value of row 9, then row 9 goes. If both are the same row, only the
// erase happens.
template <class T>
void BpTree<T>::move_last_over(size_t row_ndx, size_t last_row_ndx)
{
    if (row_ndx != last_row_ndx)
        set(row_ndx, get(last_row_ndx));
    erase(last_row_ndx, true);
}

template <class T>
void BpTree<T>::clear()
{
    if (root_is_leaf()) {
        Leaf::clear(root_as_leaf());
        return;
    }
    // The new leaf keeps the type of the tree's leaves, so that a tree of
    // refs stays one and refs stored later are freed and written with it.
    Allocator& alloc = get_alloc();
    const char* header = m_root->get_header();
    ref_type ref = m_root->get_ref();
    for (unsigned depth = 1; Array::get_is_inner_bptree_node_from_header(header); ++depth) {
        // Bounds the descent, so that refs leading back to an earlier node end in a refusal rather
        // than an endless loop.
        if (TESSEL_UNLIKELY(depth > BpTreeNode::max_depth))
            root_as_node().refuse_too_deep();
        // Slot 1 is followed at each level, which leads along a single path to one leaf. That
        // leaf's type stands for all of them.
        ref = Array::checked_child_ref(alloc, ref, Array::get_as_ref(header, 1));
        header = alloc.translate(ref);
    }
    Array::Type type = Array::get_hasrefs_from_header(header) ? Array::type_HasRefs : Array::type_Normal;
    // Taken before the swap, since the old accessor is gone afterwards. The old nodes are
    // destroyed last, so a failure while making the new leaf leaves the tree whole.
    MemRef old_root = m_root->get_mem();
    replace_root_with_empty_leaf(type);
    Array::destroy_deep(old_root, alloc);
}

template <class T>
void BpTree<T>::replace_root_with_empty_leaf(Array::Type leaf_type)
{
    Allocator& alloc = get_alloc();
    MemRef mem = Leaf::create(leaf_type, 0, T(Leaf::default_value), alloc);
    // Frees the new leaf if making the accessor or replacing the root throws. It is released only
    // once the tree refers to the leaf.
    _impl::RefDestroyGuard guard(mem.get_ref(), alloc);
    auto leaf = std::make_unique<LeafType>(alloc);
    leaf->init_from_mem(mem);
    replace_root(std::move(leaf));
    guard.release();
}

// Needs an inner root. Calls fn with the leaf, the tree index of its first row and the range to
// visit within it, until fn returns false. For begin 12, end 15 and a leaf holding rows 10 to 19,
// fn gets start 10 and range 2 to 5; begin then becomes 20 and the walk ends.
template <class T>
template <class Fn>
void BpTree<T>::for_each_leaf_below_root(size_t begin, size_t end, Fn&& fn) const
{
    LeafType leaf(get_alloc());
    BpTreeNode::LeafWalk walk;
    while (begin < end) {
        // A leaf that does not hold what its inner nodes count would send the
        // walk back to it for ever, past it, or over rows of the next.
        auto span = root_as_node().find_leaf_span(begin, walk);
        leaf.init_from_mem(span.mem);
        size_t leaf_size = leaf.size();
        BpTreeNode::check_leaf_span(get_alloc(), span, leaf_size, leaf_role);
        size_t leaf_start = begin - span.ndx_in_leaf;
        if (!fn(leaf, leaf_start, span.ndx_in_leaf, std::min(end - leaf_start, leaf_size)))
            return;
        begin = leaf_start + leaf_size;
    }
}

// The unchecked searches are the checked ones with a check that does nothing,
// which the compiler drops.
template <class T>
size_t BpTree<T>::find_first(T value, size_t begin, size_t end) const
{
    return find_first_checked(value, begin, end, [](const LeafType&, size_t, size_t) {});
}

template <class T>
void BpTree<T>::find_all(MatchCollector& result, T value, size_t begin, size_t end) const
{
    find_all_checked(result, value, begin, end, [](const LeafType&, size_t, size_t) {});
}

// check_leaf is given just the elements the answer depends on. For a range of 0 to 8 with a match
// at 3 it gets 0 to 4, without a match 0 to 8. It runs before the result is returned, so a check
// that throws withholds it.
template <class T>
template <class CheckLeaf>
size_t BpTree<T>::find_first_checked(T value, size_t begin, size_t end, CheckLeaf&& check_leaf) const
{
    if (root_is_leaf()) {
        const LeafType& leaf = root_as_leaf();
        size_t ndx = leaf.find_first(value, begin, end);
        check_leaf(leaf, begin, ndx == npos ? (end == npos ? leaf.size() : end) : ndx + 1);
        return ndx;
    }
    size_t found = npos;
    auto search_leaf = [&](LeafType& leaf, size_t leaf_start, size_t begin_in_leaf, size_t end_in_leaf) {
        size_t ndx = leaf.find_first(value, begin_in_leaf, end_in_leaf);
        check_leaf(leaf, begin_in_leaf, ndx == npos ? end_in_leaf : ndx + 1);
        if (ndx != npos)
            found = leaf_start + ndx;
        // False ends the walk, so leaves after the first match are not read.
        return ndx == npos;
    };
    // The walk compares plain indices, so npos has to become the real size or it would go on past
    // the last leaf.
    for_each_leaf_below_root(begin, end == npos ? size() : end, search_leaf);
    return found;
}

template <class T>
template <class CheckLeaf>
void BpTree<T>::find_all_checked(MatchCollector& result, T value, size_t begin, size_t end,
                                 CheckLeaf&& check_leaf) const
{
    if (root_is_leaf()) {
        const LeafType& leaf = root_as_leaf();
        // The 0 is the offset added for the leaf's place in the tree; a leaf root's indices are
        // already the tree's. Below an inner root, leaf_start takes that role.
        leaf.find_all(result, value, 0, begin, end);
        check_leaf(leaf, begin, end == npos ? leaf.size() : end);
        return;
    }
    auto search_leaf = [&](LeafType& leaf, size_t leaf_start, size_t begin_in_leaf, size_t end_in_leaf) {
        leaf.find_all(result, value, leaf_start, begin_in_leaf, end_in_leaf);
        // Runs when this leaf's matches are already in result, so a check that throws leaves them
        // there.
        check_leaf(leaf, begin_in_leaf, end_in_leaf);
        return true;
    };
    for_each_leaf_below_root(begin, end == npos ? size() : end, search_leaf);
}

// Writes the rows from slice_offset on as a tree of their own and returns its ref in the output.
// The bounds test subtracts rather than adds, so it cannot overflow: with table_size 10 and offset
// 8, a size of 3 fails as 3 > 2.
template <class T>
ref_type BpTree<T>::write(size_t slice_offset, size_t slice_size, size_t table_size, _impl::OutputStream& out) const
{
    if (!root_is_leaf()) {
        SliceHandler handler(get_alloc());
        return write_slice(*m_root, slice_offset, slice_size, table_size, handler, out);
    }
    // A slice reaching past the end would otherwise read beyond the leaf.
    TESSEL_ASSERT_EX(slice_offset <= table_size && slice_size <= table_size - slice_offset, slice_offset,
                     slice_size, table_size);
    Allocator& scratch = Allocator::get_default();
    Array copy(scratch);
    copy.init_from_mem(Leaf::slice(root_as_leaf(), slice_offset, slice_size, scratch));
    // The slice is a temporary in the default allocator. The guard destroys it with its children,
    // also when the write throws.
    _impl::DeepDestroyGuard guard(copy);
    return copy.write(out, copy.has_refs(), false);
}

} // namespace tessel

#endif // TESSEL_BPTREE_TPL_HPP
