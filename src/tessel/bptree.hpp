// The B+tree of array nodes in which every column keeps its values. Leaves are
// typed leaf nodes; inner nodes hold their children's refs and the element
// counts that lead from an element index to its leaf.
//
// Inner node, n children (1 <= n <= TESSEL_MAX_BPNODE_SIZE):
//   element 0      compact form: 2e+1, e = elements in every child but the
//                  last (which holds at most e); general form: the ref of an
//                  offsets array of n-1 running totals (entry i = elements in
//                  children 0..i)
//   elements 1..n  the children's refs
//   element n+1    2t+1, t = elements in the whole subtree
// All leaves lie at one depth; a leaf below an inner node is never empty.
//
// A tree accessor owns its root accessor; nodes further down get temporary
// accessors for one operation, each the parent of the next, so that a
// copy-on-write anywhere on a path reaches up to the root's parent. One
// thread at a time.
#ifndef TESSEL_BPTREE_HPP
#define TESSEL_BPTREE_HPP

#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include <tessel/array.hpp>
#include <tessel/array_integer.hpp>
#include <tessel/util/optional.hpp>

namespace tessel {

namespace _impl {
class OutputStream;
}

// The offsets array of an inner node in the general form. It hangs under
// its node at index 0.
class ArrayOffsets : public Array {
public:
    explicit ArrayOffsets(Allocator& alloc) noexcept
        : Array(alloc)
    {
    }

    // Adds diff to every entry from begin on. Entries ascend, so after the
    // last entry has been stored every other one fits its width.
    void adjust(size_t begin, int64_t diff);
};

// The accessor of an inner node. Made for one operation on one level, or
// owned by its tree as the root accessor.
namespace _impl {
constexpr unsigned floor_log2(size_t n) noexcept
{
    return n < 2 ? 0 : 1 + floor_log2(n / 2);
}

// A leaf splits when full, so a fuller one is damage: its count, which a
// leaf of zero-width elements keeps in no more than its header, would size
// the copy a change makes of it.
[[noreturn, gnu::cold]] void refuse_overfull_leaf(Allocator& alloc, ref_type leaf);
inline void refuse_overfull_leaf(Allocator& alloc, size_t leaf_size, ref_type leaf)
{
    if (TESSEL_UNLIKELY(leaf_size > TESSEL_MAX_BPNODE_SIZE))
        refuse_overfull_leaf(alloc, leaf);
}
template <class Leaf>
void refuse_overfull_leaf(const Leaf& leaf)
{
    refuse_overfull_leaf(leaf.get_alloc(), leaf.size(), leaf.get_ref());
}

// The index the inner nodes led to lies past the leaf's own size: a change
// there would write past the node, an erase of an empty leaf undercount it.
// Every set and insertion passes here: the refusal is a call of its own, so
// that the checks inline as two compares.
[[noreturn, gnu::cold]] void refuse_short_leaf(Allocator& alloc);
template <class Leaf>
[[gnu::always_inline]] inline void refuse_past_leaf(const Leaf& leaf, size_t ndx)
{
    if (TESSEL_UNLIKELY(ndx >= leaf.size()))
        refuse_short_leaf(leaf.get_alloc());
    refuse_overfull_leaf(leaf);
}

// A change of one element of a leaf below an inner node: the leaf holds
// what its parent says it does, or the change would land on a row other
// than the one the parent counts.
[[noreturn, gnu::cold]] void refuse_leaf_of_other_share(Allocator& alloc, ref_type leaf);
inline void refuse_leaf_of_other_share(Allocator& alloc, size_t leaf_size, size_t covered, ref_type leaf)
{
    if (TESSEL_UNLIKELY(leaf_size != covered))
        refuse_leaf_of_other_share(alloc, leaf);
}
template <class Leaf>
[[gnu::always_inline]] inline void refuse_leaf_of_other_share(const Leaf& leaf, size_t covered)
{
    refuse_leaf_of_other_share(leaf.get_alloc(), leaf.size(), covered, leaf.get_ref());
    refuse_overfull_leaf(leaf);
}

// The same for an insertion, which may also go at the leaf's end; npos
// appends.
template <class Leaf>
[[gnu::always_inline]] inline void refuse_insert_past_leaf(const Leaf& leaf, size_t ndx)
{
    if (TESSEL_UNLIKELY(ndx != npos && ndx > leaf.size()))
        refuse_short_leaf(leaf.get_alloc());
    refuse_overfull_leaf(leaf);
}
} // namespace _impl

class BpTreeNode : public Array {
public:
    explicit BpTreeNode(Allocator& alloc) noexcept
        : Array(alloc)
    {
    }

    // The split fields tell the inserting level what the level below did:
    // split_offset elements stay in the left node, split_size is the left
    // node and its new sibling together.
    using InsertState = Array::TreeInsertState;

    struct VisitedLeaf {
        MemRef mem;
        BpTreeNode* parent;
        size_t ndx_in_parent;
        size_t offset; // element index of the leaf's first element
        size_t size;
    };

    class UpdateHandler {
    public:
        // covered: the elements the leaf's parent says it holds, which a
        // change of one element holds the leaf to (npos for a visit of
        // every leaf).
        virtual void update_in_leaf(MemRef leaf_mem, ArrayParent& parent, size_t leaf_ndx_in_parent,
                                    size_t elem_ndx_in_leaf, size_t covered) = 0;
        virtual ~UpdateHandler() noexcept = default;
    };

    class EraseHandler {
    public:
        // Erases one element (npos: the last). Returns true, changing
        // nothing, when it is the leaf's only element: the leaf must go.
        virtual bool erase_in_leaf(MemRef leaf_mem, ArrayParent& parent, size_t leaf_ndx_in_parent,
                                   size_t elem_ndx_in_leaf) = 0;
        virtual void free_leaf(MemRef leaf_mem) noexcept = 0;
        // Installs the leaf, or a new empty one, as the tree's root.
        virtual void root_to_leaf(MemRef leaf_mem) = 0;
        virtual void root_to_empty_leaf() = 0;
        virtual ~EraseHandler() noexcept = default;
    };

    class VisitHandler {
    public:
        // false stops the visit.
        virtual bool on_leaf(const VisitedLeaf& leaf) = 0;
        virtual ~VisitHandler() noexcept = default;
    };

    // An inner node holds its first element and its total at least: a
    // root of the file that holds fewer (a leaf whose inner-node bit was
    // set) holds no elements, marked.
    size_t get_tree_size() const noexcept
    {
        if (TESSEL_UNLIKELY(m_size < 2)) {
            m_alloc.note_damage();
            return 0;
        }
        return size_t(back()) / 2;
    }
    bool is_compact() const noexcept
    {
        return (front() & 1) != 0;
    }

    // From element 0 of an inner node: the child holding elem_ndx and the
    // index within that child.
    static std::pair<size_t, size_t> locate_child(int64_t first_element, size_t elem_ndx,
                                                  const Allocator& alloc) noexcept;
    // Calls f with the node's element width as a std::integral_constant,
    // switching on the header's 3-bit width code.
    template <class F>
    [[gnu::always_inline]] static decltype(auto) with_width_code(const char* header, F&& f)
    {
        unsigned code = uint8_t(header[4]) & 0x07;
        // Refs make inner nodes 32 or 64 bits wide; tested before the table.
        if (TESSEL_LIKELY(code == 7))
            return f(std::integral_constant<size_t, 64>());
        if (TESSEL_LIKELY(code == 6))
            return f(std::integral_constant<size_t, 32>());
        switch (code) {
            case 0: return f(std::integral_constant<size_t, 0>());
            case 1: return f(std::integral_constant<size_t, 1>());
            case 2: return f(std::integral_constant<size_t, 2>());
            case 3: return f(std::integral_constant<size_t, 4>());
            case 4: return f(std::integral_constant<size_t, 8>());
            default: return f(std::integral_constant<size_t, 16>());
        }
    }

    // From the header of an inner node and its ref: the ref of the child
    // holding elem_ndx, which becomes the index within that child, and the
    // elements the node says that child holds, always more than that index.
    // A reader holds the child to that count: a leaf longer than its share
    // would hand out another row's value. The child's ref is taken through
    // the read layer: one past the file's committed part, held by a node of
    // the file, reads as no node, marked.
    [[gnu::always_inline]] static ref_type child_ref_for(const char* header, ref_type holder, ref_type baseline,
                                                         size_t& elem_ndx, size_t& covered,
                                                         const Allocator& alloc) noexcept
    {
        // Refs make inner nodes 32 or 64 bits wide: those two are read
        // inline, at one width for element 0 and the child's ref.
        unsigned code = uint8_t(header[4]) & 0x07;
        if (TESSEL_LIKELY(code == 7))
            return compact_child_ref<64>(header, holder, baseline, elem_ndx, covered, alloc);
        if (TESSEL_LIKELY(code == 6))
            return compact_child_ref<32>(header, holder, baseline, elem_ndx, covered, alloc);
        return child_ref_and_span(header, holder, elem_ndx, covered, alloc);
    }
    template <size_t width>
    [[gnu::always_inline]] static ref_type compact_child_ref(const char* header, ref_type holder, ref_type baseline,
                                                             size_t& elem_ndx, size_t& covered,
                                                             const Allocator& alloc) noexcept
    {
        const char* data = get_data_from_header(header);
        // The nodes right above the leaves of an appended tree are compact
        // with 1000 per child: a constant divisor, and every child but the
        // last holds just that many; the last, which appends go to, the rest
        // of the node's count.
        if (TESSEL_LIKELY(tessel::get_direct<width>(data, 0) == 2 * TESSEL_MAX_BPNODE_SIZE + 1)) {
            size_t child_ndx = elem_ndx / TESSEL_MAX_BPNODE_SIZE;
            size_t size = get_size_from_header(header);
            if (TESSEL_LIKELY(child_ndx + 3 <= size)) {
                elem_ndx %= TESSEL_MAX_BPNODE_SIZE;
                covered = TESSEL_MAX_BPNODE_SIZE;
                if (child_ndx + 3 == size) {
                    covered = size_t(uint64_t(tessel::get_direct<width>(data, size - 1)) / 2) -
                              child_ndx * TESSEL_MAX_BPNODE_SIZE;
                    if (TESSEL_UNLIKELY(elem_ndx >= covered))
                        return no_child(elem_ndx, covered);
                }
                return held_child_ref(const_cast<Allocator&>(alloc), baseline, holder,
                                      StoredRef(uint64_t(tessel::get_direct<width>(data, child_ndx + 1))));
            }
        }
        return child_ref_and_span(header, holder, elem_ndx, covered, alloc);
    }
    // The same for any other form or width, and for a node whose counts
    // run past their children or disagree among themselves.
    static ref_type child_ref_and_span(const char* header, ref_type holder, size_t& elem_ndx, size_t& covered,
                                       const Allocator& alloc) noexcept;
    // Where such a node leads: a misaligned ref, which translates to no
    // node and marks, said to hold a row no node holds.
    static ref_type no_child(size_t& elem_ndx, size_t& covered) noexcept
    {
        elem_ndx = 0;
        covered = 1;
        return ref_type(1);
    }
    // The elements an inner node says its subtree holds.
    // An inner node of no elements (damage) says none: its parent's count
    // disagrees with it.
    static size_t get_tree_size_from_header(const char* header) noexcept
    {
        size_t n = get_size_from_header(header);
        return n == 0 ? 0 : size_t(uint64_t(Array::get(header, n - 1)) / 2);
    }
    // An inner node below another counts other than its parent says it
    // covers. Out of line: only trees of a million elements and more have
    // such a node on their paths, and the readers it sits in are inlined
    // everywhere.
    [[gnu::noinline]] static bool counts_other_than(const char* inner_header, size_t covered) noexcept;

    // The most levels of inner nodes a tree made here can have. A tree
    // gains a level only when its root holds TESSEL_MAX_BPNODE_SIZE
    // children, so n levels took at least (TESSEL_MAX_BPNODE_SIZE - 1)^(n - 1)
    // leaf splits, each an insertion; no count of insertions that fits in 64
    // bits takes a tree deeper. A longer descent runs round a cycle of refs,
    // or down nodes no tree made.
    static constexpr unsigned max_depth = 2 + 64 / _impl::floor_log2(TESSEL_MAX_BPNODE_SIZE - 1);

    // What a descent that went past max_depth, or met an inner node that
    // disagrees with its parent, reads as: a leaf of no elements, with the
    // transaction marked damaged.
    [[gnu::cold, gnu::noinline]] static std::pair<MemRef, size_t> too_deep(const Allocator& alloc) noexcept;
    // That leaf, for a reader whose leaf turned out not to hold its index.
    static MemRef no_leaf() noexcept;
    // The same for a descent that may throw: refuses it.
    [[noreturn, gnu::cold]] void refuse_too_deep() const;

    // Walks node headers down to the leaf holding elem_ndx; makes no
    // accessor. Returns the leaf and the index within it; covered receives
    // the elements the leaf's parent says it holds, which the caller holds
    // the leaf's own count of rows to. An inner node on the way that counts
    // other than its parent says reads as a leaf of no elements, marked.
    std::pair<MemRef, size_t> find_child_for_element(size_t elem_ndx) const noexcept
    {
        TESSEL_ASSERT(is_inner_bptree_node());
        size_t covered;
        return find_leaf(get_mem(), elem_ndx, m_alloc, covered);
    }
    static std::pair<MemRef, size_t> find_leaf(MemRef inner, size_t elem_ndx, const Allocator& alloc) noexcept
    {
        size_t covered;
        return find_leaf(inner, elem_ndx, alloc, covered);
    }
    [[gnu::always_inline]] static std::pair<MemRef, size_t> find_leaf(MemRef inner, size_t elem_ndx,
                                                                      const Allocator& alloc, size_t& covered) noexcept
    {
        const char* header = inner.get_addr();
        ref_type ref = inner.get_ref();
        const ref_type baseline = alloc.get_baseline();
        for (unsigned depth = 1;; ++depth) {
            ref = child_ref_for(header, ref, baseline, elem_ndx, covered, alloc);
            char* child_header = alloc.translate(ref);
            if (!get_is_inner_bptree_node_from_header(child_header))
                return {MemRef(child_header, ref), elem_ndx};
            if (TESSEL_UNLIKELY(depth == max_depth || counts_other_than(child_header, covered)))
                return too_deep(alloc);
            header = child_header;
        }
    }

private:
    // An inner node of a walk, checked against the elements its parent says
    // it covers: what finding its children takes.
    struct CheckedInner {
        const char* header = nullptr;
        ref_type ref = 0;
        size_t covered = 0;
        size_t num_children = 0;
        // Elements per child in the compact form; 0 in the general form,
        // whose running totals are at offsets.
        size_t per_child = 0;
        const char* offsets = nullptr;
    };
    // A child of such a node, and the node's elements [begin, end) it holds.
    struct Child {
        size_t ndx;
        ref_type ref;
        size_t begin;
        size_t end;
    };
    // Refuses an inner node without children, one counting other than
    // covered, not holding elem_ndx, or whose form does not fit its count.
    CheckedInner check_inner(const char* header, ref_type ref, size_t covered, size_t elem_ndx) const;
    // The child holding elem_ndx < node.covered. Refused: running totals
    // that disagree with the children, a node of the file naming one past
    // the file's committed part.
    Child child_of(const CheckedInner& node, size_t elem_ndx) const
    {
        Child child;
        size_t& child_ndx = child.ndx;
        if (node.per_child != 0) {
            child_ndx = elem_ndx / node.per_child;
            child.begin = child_ndx * node.per_child;
            child.end = child_ndx + 1 == node.num_children ? node.covered : child.begin + node.per_child;
        }
        else {
            child_ndx = child_by_offsets(node, elem_ndx, child.begin, child.end);
        }
        StoredRef stored = Array::get_as_ref(node.header, child_ndx + 1);
        // A node of the file names only nodes of the file, never this
        // transaction's own memory.
        if (TESSEL_UNLIKELY(stored.unchecked() >= m_alloc.get_baseline()) && node.ref < m_alloc.get_baseline())
            refuse_inner(node.ref, "naming a node past the file's committed part");
        child.ref = stored.unchecked();
        return child;
    }
    size_t child_by_offsets(const CheckedInner& node, size_t elem_ndx, size_t& begin, size_t& end) const;
    [[noreturn, gnu::cold]] void refuse_inner(ref_type ref, const char* what) const;

public:
    // The leaf holding elem_ndx, found by a walk that reads its leaves one
    // after another: elem_ndx's index in it and the elements the inner nodes
    // above it say it holds, which the caller holds the leaf's own size to.
    // Every inner node on the way is checked against what its parent says
    // it covers (an inner node with refs, its count, its children); a node
    // that disagrees is refused. Per leaf, not per value.
    struct LeafSpan {
        MemRef mem;
        size_t ndx_in_leaf;
        size_t covered;
    };
    LeafSpan find_leaf_span(size_t elem_ndx) const
    {
        return walk_to_leaf(elem_ndx, nullptr);
    }
    // Where a walk that reads leaves one after another left the tree: the
    // inner node above the last leaf it found, checked then, and the
    // elements [begin, begin + covered) of the tree below it. The next leaf
    // under the same node is found from it without checking again the
    // nodes above, whose bytes have not changed: a reader keeps one for as
    // long as it keeps its leaf, and starts a new one where it would read
    // its leaf anew.
    class LeafWalk {
    public:
        void reset() noexcept
        {
            m_root = nullptr;
        }

    private:
        friend class BpTreeNode;
        const char* m_root = nullptr; // the walk's root; null: none yet
        size_t m_begin = 0;
        CheckedInner m_parent;
    };
    LeafSpan find_leaf_span(size_t elem_ndx, LeafWalk& walk) const
    {
        if (walk.m_root == get_header() && elem_ndx - walk.m_begin < walk.m_parent.covered) {
            size_t ndx = elem_ndx - walk.m_begin;
            Child child = child_of(walk.m_parent, ndx);
            char* child_header = m_alloc.translate(child.ref);
            if (TESSEL_LIKELY(!get_is_inner_bptree_node_from_header(child_header)))
                return {MemRef(child_header, child.ref), ndx - child.begin, child.end - child.begin};
        }
        return walk_to_leaf(elem_ndx, &walk);
    }

private:
    // The walk from the root; records where it left the tree in walk.
    LeafSpan walk_to_leaf(size_t elem_ndx, LeafWalk* walk) const;

public:
    // The leaf of a walk holds other than its span says, or is of another
    // kind than its tree's leaves: refused. Once per leaf a walk attaches.
    [[noreturn, gnu::cold]] static void refuse_leaf_span(Allocator& alloc, ref_type leaf);
    static void check_leaf_span(Allocator& alloc, const LeafSpan& span, size_t leaf_size, const NodeRole& role)
    {
        if (TESSEL_UNLIKELY(leaf_size != span.covered))
            refuse_leaf_span(alloc, span.mem.get_ref());
        check_role(alloc, span.mem, role);
    }

    // Changes one element through the handler, the nodes on the way copied
    // first; every node on the way is checked as find_leaf_span checks it.
    void update_element(size_t elem_ndx, UpdateHandler& handler);

    // insert_in_leaf(leaf_mem, parent, leaf_ndx_in_parent, ndx_in_leaf)
    // inserts into a leaf (npos appends) and returns 0 or the ref of the
    // leaf's new sibling, with the split fields of state filled. Both
    // return 0 or the ref of this node's new sibling.
    template <class LeafInsert>
    ref_type bptree_insert(size_t elem_ndx, InsertState& state, LeafInsert&& insert_in_leaf);
    template <class LeafInsert>
    ref_type bptree_append(InsertState& state, LeafInsert&& insert_in_leaf);

    // Appends to the last leaf below this node: fill(leaf mem, parent,
    // index in parent) adds what fits without a split and returns how many
    // it added; every node on the path then counts that many more. Returns
    // the number added (0: the last leaf is full).
    template <class Fill>
    size_t append_to_last_leaf(Fill&& fill);

    // Links new_sibling_ref in after child orig_child_ndx, which split;
    // splits this node in turn when it is full. offsets is attached in the
    // general form, detached in the compact one.
    ref_type insert_child_split(ArrayOffsets& offsets, size_t orig_child_ndx, ref_type new_sibling_ref,
                                InsertState& state);

    // Erases elem_ndx (npos: the last element) below this node; true when
    // this node would be left without elements, in which case nothing
    // below has changed.
    bool erase_rec(size_t elem_ndx, EraseHandler& handler);

    // Visits the leaves from the one holding start_offset on;
    // elem_ndx_offset is this node's first element, elems_in_tree its
    // element count. false when the handler stopped the visit.
    bool visit_leaves_from(size_t elem_ndx_offset, size_t elems_in_tree, VisitHandler& handler,
                           size_t start_offset);
    void visit_leaves_rec(UpdateHandler& handler);

    // A new inner root over old_root and the sibling its split produced,
    // filled completely before its ref is written into old_root's parent;
    // when anything fails, whatever was made is freed and the parent still
    // names old_root. Compact when appending over a leaf or compact node.
    static std::unique_ptr<BpTreeNode> make_root_over(const Array& old_root, ref_type new_sibling_ref,
                                                      const InsertState& state, bool is_append);

    // Frees an inner node and its offsets array, not its children.
    static void free_node(MemRef mem, Allocator& alloc) noexcept;
    // Frees a subtree that holds one element: the inner nodes on the path
    // to its single leaf, then the leaf through the handler.
    static void free_single_path(MemRef mem, Allocator& alloc, EraseHandler& handler) noexcept;

private:
    // Levels from the root accessor down to this node, the root being 1.
    unsigned m_depth = 1;

    // Below a parent that says this node holds `covered` elements.
    void update_element(size_t elem_ndx, size_t covered, UpdateHandler& handler);

    // Attaches child to the inner node at mem below this one; a descent
    // past max_depth is refused.
    void descend_to(BpTreeNode& child, MemRef mem, size_t ndx_in_parent)
    {
        if (TESSEL_UNLIKELY(m_depth >= max_depth))
            refuse_too_deep();
        child.init_from_mem(mem);
        child.set_parent(this, ndx_in_parent);
        child.m_depth = m_depth + 1;
    }

    // Brings the node into the general form and attaches offsets to its
    // offsets array, made writable.
    void ensure_general_form(ArrayOffsets& offsets);
    // The child an insertion at elem_ndx goes to (general form): an index
    // equal to a child's end appends to that child.
    std::pair<size_t, size_t> prepare_insert(size_t elem_ndx, ArrayOffsets& offsets);
    // After an insertion below child_ndx that did not split.
    void count_insert(ArrayOffsets& offsets, size_t child_ndx);
    ref_type append_to_last_child_done(ref_type new_sibling_ref, InsertState& state);
};

// What a tree needs of its leaf class. One specialization per value type:
// the leaf accessor `type`, the type's default value, reading an element
// from a leaf's header without an accessor, the creation of a leaf of size
// copies of a value, the copy of a range into another allocator, clearing,
// and storing null.
template <class T>
struct BpTreeLeaf;

template <>
struct BpTreeLeaf<int64_t> {
    using type = ArrayInteger;
    static constexpr int64_t default_value = 0;
    // The element at ndx of the leaf at header.
    static int64_t get(const char* header, size_t ndx) noexcept
    {
        return BpTreeNode::with_width_code(header, [&](auto w) {
            return tessel::get_direct<decltype(w)::value>(Array::get_data_from_header(header), ndx);
        });
    }
    static MemRef create(Array::Type type, size_t size, int64_t value, Allocator& alloc)
    {
        return Array::create(type, false, Array::wtype_Bits, size, value, alloc);
    }
    // Sets element ndx of a writable leaf at header, as ArrayInteger::set
    // would, when the value fits the leaf's width; false otherwise.
    static bool set_in_place(char* header, size_t ndx, int64_t value) noexcept
    {
        size_t width = Array::get_width_from_header(header);
        if (value < tessel::lbound_for_width(width) || value > tessel::ubound_for_width(width))
            return false;
        char* data = Array::get_data_from_header(header);
        dispatch_width(width, [&](auto w) {
            tessel::set_direct<decltype(w)::value>(data, ndx, value);
        });
        return true;
    }
    static MemRef slice(const ArrayInteger& leaf, size_t offset, size_t size, Allocator& target_alloc)
    {
        return leaf.slice_and_clone_children(offset, size, target_alloc);
    }
    // Children of a has-refs leaf go with it.
    static void clear(ArrayInteger& leaf)
    {
        leaf.truncate_and_destroy_children(0);
    }
    static void set_null(ArrayInteger&, size_t)
    {
        TESSEL_ASSERT(false);
    }
};

template <>
struct BpTreeLeaf<util::Optional<int64_t>> {
    using type = ArrayIntNull;
    static constexpr util::None default_value = util::none;
    static util::Optional<int64_t> get(const char* header, size_t ndx) noexcept
    {
        return BpTreeNode::with_width_code(header, [&](auto w) {
            constexpr size_t width = decltype(w)::value;
            const char* data = Array::get_data_from_header(header);
            int64_t v = tessel::get_direct<width>(data, ndx + 1);
            return v == tessel::get_direct<width>(data, 0) ? util::Optional<int64_t>() : util::Optional<int64_t>(v);
        });
    }
    static MemRef create(Array::Type type, size_t size, util::Optional<int64_t> value, Allocator& alloc)
    {
        return ArrayIntNull::create_array(type, false, size, value, alloc);
    }
    // Sets element ndx of a writable leaf at header, as ArrayIntNull::set
    // would, when the value fits the leaf's width and is not its null
    // marker; false otherwise (a null, or a marker that has to move, goes
    // through the accessor).
    static bool set_in_place(char* header, size_t ndx, util::Optional<int64_t> value) noexcept
    {
        if (!value)
            return false;
        int64_t v = *value;
        size_t width = Array::get_width_from_header(header);
        char* data = Array::get_data_from_header(header);
        if (width == 64 ? v == tessel::get_direct<64>(data, 0)
                        : v < tessel::lbound_for_width(width) || v >= tessel::ubound_for_width(width))
            return false;
        dispatch_width(width, [&](auto w) {
            tessel::set_direct<decltype(w)::value>(data, ndx + 1, v);
        });
        return true;
    }
    static MemRef slice(const ArrayIntNull& leaf, size_t offset, size_t size, Allocator& target_alloc)
    {
        return leaf.slice(offset, size, target_alloc);
    }
    static void clear(ArrayIntNull& leaf)
    {
        leaf.clear();
    }
    static void set_null(ArrayIntNull& leaf, size_t ndx)
    {
        leaf.set_null(ndx);
    }
};

// Owns the root accessor: the leaf class when the root is a leaf, a
// BpTreeNode when it is inner. The root accessor carries the parent and
// index through which the tree hangs in its column's table; whenever the
// root node moves, its new ref is written there.
class BpTreeBase {
public:
    // Copies elements [offset, offset + size) of a leaf into a new leaf.
    class SliceHandler {
    public:
        virtual MemRef copy_leaf_range(MemRef leaf_mem, size_t offset, size_t size, Allocator& target_alloc) = 0;

    protected:
        ~SliceHandler() noexcept = default;
    };
    class WriteSliceHandler;

    explicit BpTreeBase(std::unique_ptr<Array> root) noexcept
        : m_root(std::move(root))
    {
    }
    virtual ~BpTreeBase() noexcept = default;
    BpTreeBase(const BpTreeBase&) = delete;
    BpTreeBase& operator=(const BpTreeBase&) = delete;

    Allocator& get_alloc() const noexcept { return m_root->get_alloc(); }
    Array& get_root_array() noexcept { return *m_root; }
    const Array& get_root_array() const noexcept { return *m_root; }
    bool root_is_leaf() const noexcept { return !m_root->is_inner_bptree_node(); }
    BpTreeNode& root_as_node() noexcept { return static_cast<BpTreeNode&>(*m_root); }
    const BpTreeNode& root_as_node() const noexcept { return static_cast<const BpTreeNode&>(*m_root); }

    ref_type get_ref() const noexcept { return m_root->get_ref(); }
    MemRef get_mem() const noexcept { return m_root->get_mem(); }
    bool is_attached() const noexcept { return m_root->is_attached(); }
    void detach() noexcept { m_root->detach(); }
    void set_parent(ArrayParent* parent, size_t ndx_in_parent) noexcept { m_root->set_parent(parent, ndx_in_parent); }
    ArrayParent* get_parent() const noexcept { return m_root->get_parent(); }
    size_t get_ndx_in_parent() const noexcept { return m_root->get_ndx_in_parent(); }
    void set_ndx_in_parent(size_t ndx) noexcept { m_root->set_ndx_in_parent(ndx); }
    bool update_from_parent(size_t old_baseline) noexcept { return m_root->update_from_parent(old_baseline); }

    // Attaches to the node at ref / mem and writes its ref into the parent.
    void attach_root_from_ref(Allocator& alloc, ref_type ref)
    {
        init_from_mem(alloc, MemRef(alloc.translate(ref), ref));
    }
    void init_from_mem(Allocator& alloc, MemRef mem);
    // Re-reads the root's ref from the parent, remaking the accessor when
    // the node's kind changed; a ref of 0 leaves the root detached.
    void init_from_parent();

    // The new accessor takes the old one's parent and index, its ref is
    // written there, and the old accessor goes (not its node). When the
    // write fails the new accessor is discarded and nothing has changed.
    void replace_root(std::unique_ptr<Array> new_root);
    // The same for any owner of a root accessor.
    static void replace_root_accessor(std::unique_ptr<Array>& root, std::unique_ptr<Array> new_root);
    void grow_root(ref_type new_sibling_ref, BpTreeNode::InsertState& state, bool is_append);

    // The leaf holding ndx (the root when it is a leaf) and ndx's index in it.
    std::pair<MemRef, size_t> get_leaf(size_t ndx) const noexcept
    {
        if (root_is_leaf())
            return {m_root->get_mem(), ndx};
        return root_as_node().find_child_for_element(ndx);
    }

    // Frees the whole tree and detaches the root accessor.
    void destroy() noexcept;

    // Exchanges the root accessors, with their parents, of two trees of
    // one value type.
    void swap_root(BpTreeBase& other) noexcept
    {
        std::swap(m_root, other.m_root);
    }

    static void erase_element(Array* root, size_t elem_ndx, BpTreeNode::EraseHandler& handler);
    static void visit_leaves(Array& root, BpTreeNode::UpdateHandler& handler);
    // Adds diff to every element at or above limit (signed) in each leaf of
    // an integer tree whose root is inner.
    // check, when given, sees each leaf before it changes, and may refuse it.
    static void adjust_ge_in_leaves(Array& root, int64_t limit, int64_t diff,
                                    const std::function<void(const Array&)>& check = {});
    // Writes elements [slice_offset, slice_offset + slice_size) of a tree
    // with an inner root as a new tree; returns the new root's ref in out.
    static ref_type write_slice(const Array& root, size_t slice_offset, size_t slice_size, size_t table_size,
                                SliceHandler& handler, _impl::OutputStream& out);

protected:
    // An accessor of the right class attached to mem: m_root itself when it
    // already is one (then null is returned), else a new one.
    virtual std::unique_ptr<Array> create_root_from_mem(Allocator& alloc, MemRef mem) = 0;

    std::unique_ptr<Array> m_root;

private:
    static void drop_single_child_roots(Array* root, BpTreeNode::EraseHandler& handler);
};

// A tree of T: int64_t with ArrayInteger leaves, util::Optional<int64_t>
// with ArrayIntNull leaves (a leaf of k rows has k+1 elements, element 0
// its null marker, and the tree counts rows).
template <class T>
class BpTree : public BpTreeBase {
public:
    using value_type = T;
    using Leaf = BpTreeLeaf<T>;
    using LeafType = typename Leaf::type;
    static constexpr const NodeRole& leaf_role =
        std::is_floating_point<T>::value ? node_role::float_leaf : node_role::int_leaf;

    class UpdateHandler;
    class SetNullHandler;
    class EraseHandler;
    class SliceHandler;

    // Detached: a leaf accessor attached to nothing.
    explicit BpTree(Allocator& alloc);

    // A new empty leaf root of the given leaf type; the parent is not told.
    void create(Array::Type leaf_type = Array::type_Normal);

    size_t size() const noexcept
    {
        if (root_is_leaf())
            return root_as_leaf().size();
        return root_as_node().get_tree_size();
    }
    bool is_empty() const noexcept { return size() == 0; }

    // Reads through node headers only; no accessor is made.
    T get(size_t ndx) const noexcept
    {
        // The root's header says both what the root is and, for a leaf
        // root, the width to read at.
        const char* header = m_root->get_header();
        if (!Array::get_is_inner_bptree_node_from_header(header))
            return get_in_leaf(header, ndx);
        return get_below_inner_root(header, ndx);
    }
    T back() const noexcept { return get(size() - 1); }

    void set(size_t ndx, T value);
    void set_null(size_t ndx);
    // num_rows copies of value at row_ndx; npos appends them.
    void insert(size_t row_ndx, T value, size_t num_rows = 1);
    void add(T value) { insert(npos, value); }
    // Appends values[0, count): each leaf is filled in one visit.
    void append(const T* values, size_t count);
    // is_last says that ndx is the last element, which lets every node on
    // the path keep its form.
    void erase(size_t ndx, bool is_last);
    void move_last_over(size_t row_ndx, size_t last_row_ndx);
    // Back to one empty leaf of the leaves' has-refs type.
    void clear();

    size_t find_first(T value, size_t begin = 0, size_t end = npos) const;
    // Appends every matching index, ascending.
    void find_all(MatchCollector& result, T value, size_t begin = 0, size_t end = npos) const;
    // The same searches, handing check_leaf(leaf, begin, end) each leaf and
    // the part of it that was searched, before the search goes on past it.
    template <class CheckLeaf>
    size_t find_first_checked(T value, size_t begin, size_t end, CheckLeaf&& check_leaf) const;
    template <class CheckLeaf>
    void find_all_checked(MatchCollector& result, T value, size_t begin, size_t end, CheckLeaf&& check_leaf) const;

    // Writes elements [slice_offset, slice_offset + slice_size) as a new
    // tree into out; table_size is the tree's size. The tree is unchanged.
    ref_type write(size_t slice_offset, size_t slice_size, size_t table_size, _impl::OutputStream& out) const;

    LeafType& root_as_leaf() noexcept { return static_cast<LeafType&>(*m_root); }
    const LeafType& root_as_leaf() const noexcept { return static_cast<const LeafType&>(*m_root); }

protected:
    std::unique_ptr<Array> create_root_from_mem(Allocator& alloc, MemRef mem) override;

private:
    // The descent and the leaf read in one loop, with nothing on the way
    // but the node headers: a child's flags byte says whether it is a leaf
    // and, for a leaf, the width to read it at.
    T get_below_inner_root(const char* header, size_t ndx) const noexcept
    {
        const Allocator& alloc = m_root->get_alloc();
        ref_type ref = m_root->get_ref();
        const ref_type baseline = alloc.get_baseline();
        for (unsigned depth = 1;; ++depth) {
            size_t covered;
            ref = BpTreeNode::child_ref_for(header, ref, baseline, ndx, covered, alloc);
            header = alloc.translate(ref);
            unsigned flags = uint8_t(header[4]);
            if constexpr (std::is_same_v<T, int64_t>) {
                // A leaf of 64-bit values, told by one test of the flags.
                if (TESSEL_LIKELY((flags & 0x87) == 0x07)) {
                    if (TESSEL_UNLIKELY(Array::get_size_from_header(header) != covered))
                        return past_leaf();
                    return tessel::get_direct<64>(Array::get_data_from_header(header), ndx);
                }
            }
            if ((flags & 0x80) == 0) {
                if (TESSEL_UNLIKELY(Array::get_size_from_header(header) != covered + null_marker))
                    return past_leaf();
                return Leaf::get(header, ndx);
            }
            if (TESSEL_UNLIKELY(depth == BpTreeNode::max_depth || BpTreeNode::counts_other_than(header, covered)))
                return past_leaf();
        }
    }
    // A nullable integer leaf keeps its null marker ahead of its rows.
    static constexpr size_t null_marker = std::is_same_v<T, util::Optional<int64_t>> ? 1 : 0;
    // The index comes from the table's rows, the leaf's size from its own
    // header: they disagree only in a damaged file.
    T get_in_leaf(const char* header, size_t ndx) const noexcept
    {
        if (TESSEL_UNLIKELY(ndx + null_marker >= Array::get_size_from_header(header)))
            return past_leaf();
        return Leaf::get(header, ndx);
    }
    [[gnu::cold, gnu::noinline]] T past_leaf() const noexcept
    {
        m_root->get_alloc().note_damage();
        return T(Leaf::default_value);
    }
    // Inserts into a leaf root or below an inner one; a split grows the root.
    void insert_one(size_t ndx, T value);
    // Appends num_rows copies of value: each leaf is filled in one visit,
    // the counts on its path raised once.
    void append_many(T value, size_t num_rows);
    // The same with value_at(i) for the i-th appended value.
    template <class ValueAt>
    void append_generated(size_t num_rows, ValueAt&& value_at);
    // Hands the part in [begin, end) of each leaf below an inner root to
    // fn(leaf, index of its first element, begin in leaf, end in leaf), in
    // order, until fn returns false. One leaf accessor serves the walk.
    template <class Fn>
    void for_each_leaf_below_root(size_t begin, size_t end, Fn&& fn) const;

public:
    // The leaf holding row for a reader that walks leaves in order: the root
    // when it is a leaf, else accessor attached to the leaf the walk finds,
    // checked against what its inner nodes count; leaf_start is the index of
    // its first element. A leaf shorter than its span would be read past, a
    // longer one skip rows; a leaf root short of row is refused too.
    const LeafType& checked_leaf_of(size_t row, LeafType& accessor, BpTreeNode::LeafWalk& walk,
                                    size_t& leaf_start) const
    {
        const LeafType* leaf = &accessor;
        if (root_is_leaf()) {
            leaf = &root_as_leaf();
            leaf_start = 0;
        }
        else {
            // The root's allocator, not the column's: the column's is a
            // virtual call, made for every leaf though it serves only a
            // refusal.
            const BpTreeNode& root = root_as_node();
            auto span = root.find_leaf_span(row, walk);
            accessor.init_from_mem(span.mem);
            BpTreeNode::check_leaf_span(root.get_alloc(), span, accessor.size(), leaf_role);
            leaf_start = row - span.ndx_in_leaf;
        }
        if (TESSEL_UNLIKELY(row >= leaf_start + leaf->size()))
            BpTreeNode::refuse_leaf_span(get_alloc(), leaf->get_ref());
        return *leaf;
    }

private:
    // Installs a new empty leaf of leaf_type as the root, through
    // replace_root; the old root's nodes are left to the caller.
    void replace_root_with_empty_leaf(Array::Type leaf_type);
};

// --- Templates of BpTreeNode ---

template <class LeafInsert>
ref_type BpTreeNode::bptree_insert(size_t elem_ndx, InsertState& state, LeafInsert&& insert_in_leaf)
{
    ArrayOffsets offsets(m_alloc);
    auto [child_ndx, elem_ndx_in_child] = prepare_insert(elem_ndx, offsets);
    ref_type child_ref = checked_ref(child_ndx + 1);
    char* child_header = m_alloc.translate(child_ref);
    ref_type new_sibling_ref;
    if (get_is_inner_bptree_node_from_header(child_header)) {
        BpTreeNode child(m_alloc);
        descend_to(child, MemRef(child_header, child_ref), child_ndx + 1);
        new_sibling_ref = child.bptree_insert(elem_ndx_in_child, state, insert_in_leaf);
    }
    else {
        TESSEL_ASSERT_3(elem_ndx_in_child, <=, TESSEL_MAX_BPNODE_SIZE);
        new_sibling_ref = insert_in_leaf(MemRef(child_header, child_ref), *this, child_ndx + 1, elem_ndx_in_child);
    }
    if (!new_sibling_ref) {
        count_insert(offsets, child_ndx);
        return 0;
    }
    return insert_child_split(offsets, child_ndx, new_sibling_ref, state);
}

template <class LeafInsert>
ref_type BpTreeNode::bptree_append(InsertState& state, LeafInsert&& insert_in_leaf)
{
    size_t child_ref_ndx = size() - 2;
    ref_type child_ref = checked_ref(child_ref_ndx);
    char* child_header = m_alloc.translate(child_ref);
    ref_type new_sibling_ref;
    if (get_is_inner_bptree_node_from_header(child_header)) {
        BpTreeNode child(m_alloc);
        descend_to(child, MemRef(child_header, child_ref), child_ref_ndx);
        new_sibling_ref = child.bptree_append(state, insert_in_leaf);
    }
    else {
        new_sibling_ref = insert_in_leaf(MemRef(child_header, child_ref), *this, child_ref_ndx, npos);
    }
    return append_to_last_child_done(new_sibling_ref, state);
}

template <class Fill>
size_t BpTreeNode::append_to_last_leaf(Fill&& fill)
{
    size_t child_ndx = size() - 2;
    ref_type child_ref = checked_ref(child_ndx);
    char* child_header = m_alloc.translate(child_ref);
    size_t added;
    if (get_is_inner_bptree_node_from_header(child_header)) {
        BpTreeNode child(m_alloc);
        descend_to(child, MemRef(child_header, child_ref), child_ndx);
        added = child.append_to_last_leaf(fill);
    }
    else {
        added = fill(MemRef(child_header, child_ref), *this, child_ndx);
    }
    // The count is the last element, tagged.
    if (added != 0)
        set(size() - 1, back() + int64_t(2 * added));
    return added;
}

extern template class BpTree<int64_t>;
extern template class BpTree<util::Optional<int64_t>>;

} // namespace tessel

#endif // TESSEL_BPTREE_HPP
