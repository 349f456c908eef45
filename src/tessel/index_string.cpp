#include <tessel/index_string.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include <tessel/bptree.hpp>
#include <tessel/column.hpp>
#include <tessel/impl/destroy_guard.hpp>
#include <tessel/unicode.hpp>
#include <tessel/util/buffer.hpp>

namespace tessel {

namespace {

// See StringIndex::NodeSizeScope.
thread_local size_t t_max_node_size = StringIndex::default_max_node_size;

using Buffer = StringIndex::StringConversionBuffer;

// What a damaged file shows the index code: refused, naming what was met,
// so that a lookup or a change never follows it past a node or round a
// cycle. The transaction is marked as well and cannot commit.
[[noreturn, gnu::cold, gnu::noinline]] void refuse_index(Allocator& alloc, const char* what)
{
    alloc.refuse_damage(std::string("the search index has ") + what);
}

// The most nodes one descent from an index's root passes through, counting
// inner nodes and sub-index roots alike. Splits may leave a node with one
// child, so the fan-out alone does not keep an index shallow; but the
// commit writer refuses any tree deeper than this from the file's top, so
// no index this code wrote reaches it, and a longer descent runs round a
// cycle of refs.
constexpr unsigned max_index_depth = 256;

// The depth of the changes that call themselves once per node on the way
// down (insert, erase, renumber); they share one count per thread, as one
// change of one index runs at a time on a thread.
thread_local unsigned t_index_depth = 0;

class IndexDepth {
public:
    explicit IndexDepth(Allocator& alloc)
    {
        if (TESSEL_UNLIKELY(t_index_depth >= max_index_depth))
            refuse_index(alloc, "a descent deeper than any index grows (a cycle of refs)");
        ++t_index_depth;
    }
    ~IndexDepth()
    {
        --t_index_depth;
    }
    IndexDepth(const IndexDepth&) = delete;
    IndexDepth& operator=(const IndexDepth&) = delete;
};

// Whether the change running on this thread went down below a node that may
// not be what it passes for: each node it meets there is checked (see
// check_rows_of_node) before it is changed.
thread_local bool t_suspect = false;

class SuspectBelow {
public:
    explicit SuspectBelow(bool suspect) noexcept
        : m_saved(t_suspect)
    {
        t_suspect = m_saved || suspect;
    }
    ~SuspectBelow()
    {
        t_suspect = m_saved;
    }
    SuspectBelow(const SuspectBelow&) = delete;
    SuspectBelow& operator=(const SuspectBelow&) = delete;

private:
    bool m_saved;
};

// For the lookups, which count in a local.
void check_depth(unsigned depth, Allocator& alloc)
{
    if (TESSEL_UNLIKELY(depth > max_index_depth))
        refuse_index(alloc, "a descent deeper than any index grows (a cycle of refs)");
}

// A slot that holds no row names a node by its ref: never 0, never odd.
bool names_child(int64_t slot) noexcept
{
    return slot != 0 && (slot & 1) == 0;
}

// The node a slot of holder without a row names, through the read layer:
// a slot of a node of the file that names a node past the file's committed
// part is refused as one that names no node.
MemRef node_of_slot(MemRef holder, int64_t slot, Allocator& alloc)
{
    if (TESSEL_UNLIKELY(!names_child(slot)))
        refuse_index(alloc, "a slot that names no node");
    ref_type ref = Array::checked_child_ref(alloc, holder.get_ref(), StoredRef(uint64_t(slot)));
    return MemRef(alloc.translate(ref), ref);
}

int32_t key_at(const char* keys_data, size_t ndx) noexcept
{
    int32_t key;
    std::memcpy(&key, keys_data + 4 * ndx, 4);
    return key;
}

// The keys of an index node: their count is the node's own size less one,
// so the search needs nothing more from the keys array's header.
struct NodeKeys {
    const char* data;
    size_t size;
};

// Every lookup and change meets a node through here, once per node on its
// way: the sizes that lead the reads (the node's slots, the keys the search
// halves, 4 bytes each) are held to the shape every node is built with
// before anything reads by them. A node of no slots fails the first test,
// its key count wrapping round.
NodeKeys keys_of_node(MemRef node, Allocator& alloc)
{
    const char* node_header = node.get_addr();
    size_t num_keys = Array::get_size_from_header(node_header) - 1;
    if (TESSEL_UNLIKELY(num_keys > TESSEL_MAX_BPNODE_SIZE || !Array::fits_role(node_header, node_role::index_node)))
        refuse_index(alloc, "a node out of shape");
    const char* keys_header = node_of_slot(node, Array::get(node_header, 0), alloc).get_addr();
    if (TESSEL_UNLIKELY(Array::get_size_from_header(keys_header) != num_keys ||
                        Array::get_width_from_header(keys_header) != 32 ||
                        Array::get_wtype_from_header(keys_header) != Array::wtype_Bits))
        refuse_index(alloc, "a keys array out of shape");
    return {Array::get_data_from_header(keys_header), num_keys};
}

// Makes node a new empty index node (an inner one unless is_leaf): the
// context flag marks it as index node, and its keys array is 32 bits wide
// from the start, so that lookups can read keys without asking the width.
void init_new_node(Array& node, bool is_leaf)
{
    node.create(is_leaf ? Array::type_HasRefs : Array::type_InnerBptreeNode, true);
    _impl::DeepDestroyGuard guard(node);
    Array keys(node.get_alloc());
    keys.create(Array::type_Normal);
    _impl::DeepDestroyGuard keys_guard(keys);
    keys.ensure_minimum_width(0x7FFFFFFF);
    node.add(int64_t(keys.get_ref()));
    keys_guard.release();
    guard.release();
}

// Frees a new index node and its keys array unless released, but not the
// subtrees its slots name: those may still belong to another node.
class NewNodeGuard {
public:
    explicit NewNodeGuard(Array& node) noexcept
        : m_node(&node)
    {
    }
    ~NewNodeGuard()
    {
        if (m_node && m_node->is_attached()) {
            Allocator& alloc = m_node->get_alloc();
            ref_type keys = m_node->get_as_ref(0).unchecked();
            alloc.free_(keys, alloc.translate(keys));
            m_node->destroy();
        }
    }
    NewNodeGuard(const NewNodeGuard&) = delete;
    NewNodeGuard& operator=(const NewNodeGuard&) = delete;
    void release() noexcept
    {
        m_node = nullptr;
    }

private:
    Array* m_node;
};

// Attaches keys to the keys array of an index node, the node's child 0,
// so that changes to the keys reach the node. Every slot after it has its
// key.
void attach_keys(Array& keys, Array& node)
{
    keys_of_node(node.get_mem(), node.get_alloc());
    keys.init_from_ref(node.checked_ref(0));
    keys.set_parent(&node, 0);
}

// A new index node with these keys and the slots after its keys array, each
// array made at its final size and width. Built up by appending, an array
// keeps up to twice the room it needs, and a commit sets aside file space for
// all of it: a whole index built that way made the file a fifth larger.
ref_type make_filled_node(Allocator& alloc, bool is_leaf, const std::vector<int32_t>& keys,
                          const std::vector<int64_t>& slots)
{
    TESSEL_ASSERT(keys.size() == slots.size());
    size_t n = keys.size();
    Array key_array(alloc);
    // Every keys array is 32 bits wide.
    key_array.init_from_mem(Array::create(Array::type_Normal, false, Array::wtype_Bits, n, 0x7FFFFFFF, alloc));
    _impl::DeepDestroyGuard key_guard(key_array);
    for (size_t i = 0; i < n; ++i)
        key_array.set(i, keys[i]);
    int64_t largest = int64_t(key_array.get_ref());
    for (int64_t slot : slots)
        largest = std::max(largest, slot);
    Array node(alloc);
    node.init_from_mem(Array::create(is_leaf ? Array::type_HasRefs : Array::type_InnerBptreeNode, true,
                                     Array::wtype_Bits, n + 1, largest, alloc));
    // Nothing below allocates: every value fits the width the node has.
    node.set(0, int64_t(key_array.get_ref()));
    for (size_t i = 0; i < n; ++i)
        node.set(i + 1, slots[i]);
    key_guard.release();
    return node.get_ref();
}

// --- Raw reads, for the lookups ---

// The number of keys less than key in a node's keys, found without
// branches on the keys, which a lookup could not predict. The keys that the
// next two steps may read are fetched while this one compares, and the
// node's slots near the answer as the search narrows, since the caller
// reads one of them next: a lookup waits for memory, not for comparisons.
size_t count_keys_less(NodeKeys keys, int32_t key, const char* node_header) noexcept
{
    const char* data = keys.data;
    size_t len = keys.size;
    if (len == 0)
        return 0;
    size_t first = 0;
    bool slots_fetched = false;
    while (len > 1) {
        size_t half = len / 2;
        size_t half_1 = (len - half) / 2;
        size_t half_2 = (len - half - half_1) / 2;
        if (half_1 != 0) {
            for (size_t base : {first, first + half}) {
                __builtin_prefetch(data + 4 * (base + half_1 - 1));
                if (half_2 != 0) {
                    __builtin_prefetch(data + 4 * (base + half_2 - 1));
                    __builtin_prefetch(data + 4 * (base + half_1 + half_2 - 1));
                }
            }
        }
        if (!slots_fetched && len <= 64) {
            // Slot g + 1 lies in [first + 1, first + len + 1].
            const char* slots = Array::get_data_from_header(node_header);
            size_t width = Array::get_width_from_header(node_header);
            const char* end = slots + ((first + len + 2) * width + 7) / 8;
            for (const char* p = slots + (first + 1) * width / 8; p < end; p += 64)
                __builtin_prefetch(p);
            slots_fetched = true;
        }
        first = key_at(data, first + half - 1) < key ? first + half : first;
        len -= half;
    }
    return first + (key_at(data, first) < key ? 1 : 0);
}

const char* keys_header_of(MemRef node, Allocator& alloc) noexcept
{
    return Array::held_child(alloc, node, 0);
}

int32_t last_key_of(MemRef node, Allocator& alloc)
{
    NodeKeys keys = keys_of_node(node, alloc);
    if (TESSEL_UNLIKELY(keys.size == 0))
        refuse_index(alloc, "a child node without keys");
    return key_at(keys.data, keys.size - 1);
}

// The rows of a row list, read through node memory without accessors. No
// list is kept empty, and an inner root holds at least its first element,
// one child and the count.
class RowListReader {
public:
    RowListReader(MemRef root, Allocator& alloc)
        : m_alloc(alloc)
        , m_root(root)
        , m_inner(Array::get_is_inner_bptree_node_from_header(root.get_addr()))
    {
        size_t n = Array::get_size_from_header(root.get_addr());
        if (TESSEL_UNLIKELY(n < (m_inner ? 3 : 1)))
            refuse_index(alloc, "a row list out of shape");
        m_size = m_inner ? size_t(Array::get(root.get_addr(), n - 1) / 2) : n;
        if (TESSEL_UNLIKELY(m_size == 0))
            refuse_index(alloc, "a row list out of shape");
    }
    size_t size() const noexcept
    {
        return m_size;
    }
    // The inner nodes' counts lead to the leaf and the index in it; the
    // leaf's own size bounds the read (the root's is m_size).
    size_t get(size_t ndx) const
    {
        if (!m_inner)
            return size_t(Array::get(m_root.get_addr(), ndx));
        auto [leaf, ndx_in_leaf] = BpTreeNode::find_leaf(m_root, ndx, m_alloc);
        if (TESSEL_UNLIKELY(ndx_in_leaf >= Array::get_size_from_header(leaf.get_addr())))
            refuse_index(m_alloc, "a row list whose leaves are shorter than its counts");
        return size_t(Array::get(leaf.get_addr(), ndx_in_leaf));
    }

private:
    Allocator& m_alloc;
    MemRef m_root;
    bool m_inner;
    size_t m_size;
};

// The first position in [begin, end) at which before(position) is false;
// before holds on a prefix of the range and nowhere after it.
template <class Before>
size_t partition_point(size_t begin, size_t end, Before&& before)
{
    while (begin < end) {
        size_t mid = begin + (end - begin) / 2;
        if (before(mid))
            begin = mid + 1;
        else
            end = mid;
    }
    return begin;
}

// The first position in [begin, end) of a row list whose row's image is
// not less than value (lower), or greater than value (upper).
// Only a damaged file has an index name a row past its column: such a row
// reads as null here and is never returned, so a lookup gives wrong rows
// at worst, never a row past the table.
bool row_in_column(size_t row, const ColumnBase& column) noexcept
{
    return row < column.size();
}

StringData image_of_row(size_t row, const ColumnBase& column, Buffer& buffer) noexcept
{
    return row_in_column(row, column) ? column.get_index_data(row, buffer) : StringData();
}

template <class List>
size_t lower_bound_image(const List& list, size_t begin, size_t end, StringData value, const ColumnBase& column)
{
    Buffer buffer;
    return partition_point(begin, end, [&](size_t pos) {
        return StringIndex::image_less(image_of_row(size_t(list.get(pos)), column, buffer), value);
    });
}

template <class List>
size_t upper_bound_image(const List& list, size_t begin, size_t end, StringData value, const ColumnBase& column)
{
    Buffer buffer;
    return partition_point(begin, end, [&](size_t pos) {
        return !StringIndex::image_less(value, image_of_row(size_t(list.get(pos)), column, buffer));
    });
}

template <class List>
bool image_at_equals(const List& list, size_t ndx, StringData value, const ColumnBase& column)
{
    Buffer buffer;
    size_t row = size_t(list.get(ndx));
    return row_in_column(row, column) && column.get_index_data(row, buffer) == value;
}

// What the keys at the tree's left edge are greater than: every key.
constexpr int64_t no_key_below = INT64_MIN;

// An inner node's key for a child is the child's last key, and the key
// before it (the node's key for the child before, or for the first child
// the one an inner node above puts before the node's subtree; none at the
// tree's left edge) is less than the child's first: a child that says
// otherwise is no child of that node (a leaf read as an inner node leads to
// sub-indexes and row lists, keyed further on).
void check_child(NodeKeys child_keys, int32_t key_in_parent, int64_t below, Allocator& alloc)
{
    if (TESSEL_UNLIKELY(child_keys.size == 0 || key_at(child_keys.data, child_keys.size - 1) != key_in_parent ||
                        key_at(child_keys.data, 0) <= below))
        refuse_index(alloc, "an inner node whose keys for a child are not the child's last and less than its first");
}

// What a child's keys are greater than: the key before it in its node, or
// what the node's own are.
int64_t below_child(NodeKeys keys, size_t ndx, int64_t below_node) noexcept
{
    return ndx == 0 ? below_node : key_at(keys.data, ndx - 1);
}
int64_t below_child(const Array& keys, size_t ndx, int64_t below_node)
{
    return ndx == 0 ? below_node : keys.get(ndx - 1);
}

// The row the leftmost path below an index node ends at (the rightmost,
// if last), or npos; and the key at that edge of the node's own tree's
// leaves, which that row's value has at the node's offset.
size_t edge_row_below(MemRef node, Allocator& alloc, bool last, int32_t& edge_key)
{
    bool in_own_tree = true;
    for (unsigned depth = 1;; ++depth) {
        check_depth(depth, alloc);
        NodeKeys keys = keys_of_node(node, alloc);
        if (keys.size == 0)
            return npos;
        size_t edge = last ? keys.size - 1 : 0;
        int64_t slot = Array::get(node.get_addr(), edge + 1);
        bool inner = Array::get_is_inner_bptree_node_from_header(node.get_addr());
        if (!inner && in_own_tree) {
            edge_key = key_at(keys.data, edge);
            in_own_tree = false;
        }
        if (!inner && (slot & 1) != 0)
            return size_t(uint64_t(slot) >> 1);
        MemRef below = node_of_slot(node, slot, alloc);
        if (!inner && !Array::get_context_flag_from_header(below.get_addr())) {
            RowListReader list(below, alloc);
            return list.get(last ? list.size() - 1 : 0);
        }
        node = below;
    }
}

[[gnu::noinline]] void check_rows_of_sub_index(MemRef sub, int32_t key, size_t offset, const ColumnBase& column,
                                               Allocator& alloc)
{
    int32_t first_key = 0;
    size_t row = edge_row_below(sub, alloc, false, first_key);
    if (row == npos)
        return;
    Buffer buffer;
    StringData image = image_of_row(row, column, buffer);
    if (StringIndex::create_key(image, offset) != key || StringIndex::create_key(image, offset + 4) != first_key)
        refuse_index(alloc, "an inner node read as a leaf (its inner-node flag lost)");
}

// An inner node read as a leaf names in each slot a child whose last key is
// the slot's key, keyed at the same offset; a leaf's sub-index is keyed 4
// bytes further on, and ends on the slot's key only where its values repeat
// those 4 bytes. Only then is one of its rows read: a sub-index's first row
// has the slot's key at the leaf's offset and the sub-index's first key 4
// bytes on, while a child's first row has the child's first key at the
// leaf's offset, which is less unless the child holds one key, and that key
// 4 bytes on only where its values repeat those bytes.
void check_sub_index(MemRef sub, NodeKeys sub_keys, int32_t key, size_t offset, const ColumnBase& column,
                     Allocator& alloc)
{
    if (TESSEL_UNLIKELY(sub_keys.size != 0 && key_at(sub_keys.data, sub_keys.size - 1) == key))
        check_rows_of_sub_index(sub, key, offset, column, alloc);
}

// A leaf's slot passed by a lookup that does not find its key: were the
// leaf an inner node read as one, the key would lie below this slot.
[[gnu::noinline]] void check_slot_passed(MemRef leaf, int64_t slot, int32_t key, size_t offset,
                                         const ColumnBase& column, Allocator& alloc)
{
    if (!names_child(slot))
        return;
    MemRef sub = node_of_slot(leaf, slot, alloc);
    if (Array::get_context_flag_from_header(sub.get_addr()))
        check_sub_index(sub, keys_of_node(sub, alloc), key, offset, column, alloc);
}

// A search that an inner node sends on to a child by the search's own key
// reaches, if the node is a leaf read as an inner node, the sub-index of
// that key: it passes for a child where its keys, 4 bytes further on, end
// on the same key and lie above the key before. The search then reads its
// value 4 bytes short at every level below and misses rows it should find:
// the rows it reaches on its way all have the key it looks for there. Only
// a search sent on by its own key can go astray so: sent on by a smaller
// key, it is after a value the leaf does not hold. The other way round, an
// inner node read as a leaf sends a search on to a child, taken for a
// sub-index, only by a key the child ends on, and the search reads its
// value 4 bytes too far on below; check_sub_index reads one row there, which
// passes where the values repeat their first 4 bytes.
//
// Every row below a node has at the node's offset one of the node's keys,
// so the first and the last row the node's edges lead to have its first
// and its last key. Below a sub-index taken for a child every row has at
// the search's offset the key it was sent on by: a node there passes only
// where it holds that one key, and then every row it leads to begins alike
// and the search reads right through it. So the walk below such a node
// (a suspect one: a child reached by the search's own key, or a sub-index
// that ends on its leaf's key) checks each node it meets, reading two rows
// per node: rarely (those keys are a node's last), and for a lookup only
// once it has missed (see confirm_miss).
[[gnu::noinline]] void check_rows_of_node(MemRef node, size_t offset, const ColumnBase& column, Allocator& alloc)
{
    for (bool last : {false, true}) {
        int32_t edge_key = 0;
        size_t row = edge_row_below(node, alloc, last, edge_key);
        if (row == npos)
            return;
        Buffer buffer;
        if (StringIndex::create_key(image_of_row(row, column, buffer), offset) != edge_key)
            refuse_index(alloc, "a node whose rows lack its edge keys (its inner-node flag flipped)");
    }
}

// Whether a sub-index ends on its leaf's key, as a child of an inner node
// read as a leaf does (see check_rows_of_node).
bool ends_on(NodeKeys keys, int32_t key) noexcept
{
    return keys.size != 0 && key_at(keys.data, keys.size - 1) == key;
}

// Where the exact walk from the root ends for one needle, and whether it
// passed a suspect node on the way (see check_rows_of_node).
struct WalkEnd {
    enum Kind { not_found, single, list } kind = not_found;
    size_t row = 0;
    ref_type list_ref = 0;
    bool suspect = false;
};

// With check_nodes, every node below a suspect one is checked: the walk
// again of a needle it missed, its path in cache.
WalkEnd walk_to(MemRef node, StringData value, const ColumnBase& column, Allocator& alloc,
                bool check_nodes = false)
{
    WalkEnd missed;
    size_t offset = 0;
    int32_t key = StringIndex::create_key(value, 0);
    NodeKeys keys = keys_of_node(node, alloc);
    // What every key of the node is greater than.
    int64_t below = no_key_below;
    for (unsigned depth = 1;; ++depth) {
        check_depth(depth, alloc);
        size_t g = count_keys_less(keys, key, node.get_addr());
        if (g == keys.size)
            return missed;
        int64_t slot = Array::get(node.get_addr(), g + 1);
        int32_t key_g = key_at(keys.data, g);
        if (Array::get_is_inner_bptree_node_from_header(node.get_addr())) {
            below = below_child(keys, g, below);
            node = node_of_slot(node, slot, alloc);
            keys = keys_of_node(node, alloc);
            check_child(keys, key_g, below, alloc);
            if (TESSEL_UNLIKELY(key_g == key))
                missed.suspect = true;
            if (TESSEL_UNLIKELY(check_nodes && missed.suspect))
                check_rows_of_node(node, offset, column, alloc);
            continue;
        }
        if (key_g != key) {
            check_slot_passed(node, slot, key_g, offset, column, alloc);
            return missed;
        }
        if ((slot & 1) != 0) {
            size_t row = size_t(uint64_t(slot) >> 1);
            Buffer buffer;
            if (!row_in_column(row, column) || column.get_index_data(row, buffer) != value)
                return missed;
            return {WalkEnd::single, row, 0};
        }
        MemRef sub = node_of_slot(node, slot, alloc);
        if (!Array::get_context_flag_from_header(sub.get_addr()))
            return {WalkEnd::list, 0, sub.get_ref(), missed.suspect};
        keys = keys_of_node(sub, alloc);
        check_sub_index(sub, keys, key, offset, column, alloc);
        if (TESSEL_UNLIKELY(ends_on(keys, key)))
            missed.suspect = true;
        below = no_key_below;
        offset += 4;
        key = StringIndex::create_key(value, offset);
        node = sub;
        if (TESSEL_UNLIKELY(check_nodes && missed.suspect))
            check_rows_of_node(node, offset, column, alloc);
    }
}

// A needle the walk from the root missed is refused if its walk went astray
// (see check_rows_of_node).
void confirm_miss(const WalkEnd& end, MemRef root, StringData value, const ColumnBase& column,
                  Allocator& alloc)
{
    if (TESSEL_UNLIKELY(end.suspect))
        walk_to(root, value, column, alloc, true);
}

// A row list hanging from slot ndx_in_parent of an index leaf, for changes.
struct RowList : BpTree<int64_t> {
    RowList(Allocator& alloc, ref_type ref, Array& parent, size_t ndx_in_parent)
        : BpTree<int64_t>(alloc)
    {
        attach_root_from_ref(alloc, ref);
        set_parent(&parent, ndx_in_parent);
    }
    // Inserts row at pos; pos equal to the size appends.
    void insert_at(size_t pos, size_t row)
    {
        insert(pos == size() ? npos : pos, int64_t(row), 1);
    }
};

// Joins row to the run of rows equal to value that starts at q, keeping
// the run ordered by row.
void add_to_equal_run(size_t row, StringData value, RowList& list, size_t q, const ColumnBase& column)
{
    size_t u = upper_bound_image(list, q, list.size(), value, column);
    size_t pos = u;
    if (int64_t(row) < list.get(u - 1)) {
        pos = partition_point(q, u, [&](size_t p) {
            return list.get(p) < int64_t(row);
        });
    }
    list.insert_at(pos, row);
}

void add_to_row_list(size_t row, StringData value, RowList& list, const ColumnBase& column)
{
    size_t q = lower_bound_image(list, 0, list.size(), value, column);
    if (q < list.size() && image_at_equals(list, q, value, column)) {
        add_to_equal_run(row, value, list, q, column);
        return;
    }
    list.insert_at(q, row);
}

// The index and its column disagree, which only a damaged file makes them
// do: the change that relies on them agreeing is refused.
[[noreturn]] void refuse_index_damage(Allocator& alloc, const char* what)
{
    alloc.refuse_damage(std::string("the search index disagrees with its column: ") + what);
}

size_t find_row_in_list(const RowList& list, size_t row)
{
    // A damaged root's count may run far past the leaves: the search walks
    // the leaves, and the first that does not hold what its inner nodes
    // lead to is refused, whether or not the allocator keeps a mark (the
    // heap keeps none).
    size_t found = list.find_first(int64_t(row));
    return found == npos ? list.size() : found;
}

} // namespace

// --- StringIndex: making and attaching ---

StringIndex::NodeSizeScope::NodeSizeScope(size_t size) noexcept
    : m_saved(t_max_node_size)
{
    TESSEL_ASSERT(size >= 2 && size <= TESSEL_MAX_BPNODE_SIZE);
    t_max_node_size = size;
}

StringIndex::NodeSizeScope::~NodeSizeScope() noexcept
{
    t_max_node_size = m_saved;
}

StringIndex::StringIndex(ColumnBase* target_column, Allocator& alloc)
    : m_array(create_node(alloc, true))
    , m_indexed_column(target_column)
{
}

StringIndex::StringIndex(ref_type ref, ArrayParent* parent, size_t ndx_in_parent, ColumnBase* target_column,
                         Allocator& alloc)
    : StringIndex(target_column, alloc, ref, parent, ndx_in_parent)
{
}

StringIndex::StringIndex(ColumnBase* target_column, Allocator& alloc, ref_type ref, ArrayParent* parent,
                         size_t ndx_in_parent)
    : m_array(std::make_unique<IndexArray>(alloc))
    , m_indexed_column(target_column)
{
    // A node without the flag is a row list, or no index node at all: a
    // slot of an inner node, or a column's index slot, that names one is
    // damage.
    check_node(alloc, ref);
    m_array->init_from_ref(ref);
    m_array->set_parent(parent, ndx_in_parent);
}

void StringIndex::check_node(Allocator& alloc, ref_type ref)
{
    if (!names_child(int64_t(ref)) || !Array::fits_role(alloc.translate(ref), node_role::index_node))
        refuse_index_damage(alloc, "an inner node names no index node");
}

std::unique_ptr<IndexArray> StringIndex::create_node(Allocator& alloc, bool is_leaf)
{
    auto node = std::make_unique<IndexArray>(alloc);
    init_new_node(*node, is_leaf);
    return node;
}

ref_type StringIndex::create_root(Allocator& alloc)
{
    IndexArray node(alloc);
    init_new_node(node, true);
    return node.get_ref();
}

void StringIndex::refresh_accessor_tree(size_t, const Spec&)
{
    // The root another transaction committed is checked as a new one is.
    ref_type ref = m_array->get_parent()->get_child_ref(m_array->get_ndx_in_parent());
    check_node(m_array->get_alloc(), ref);
    m_array->init_from_ref(ref);
}

int32_t StringIndex::create_key(StringData value, size_t offset) noexcept
{
    if (value.is_null() || offset > value.size())
        return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(value.data()) + offset;
    size_t rest = value.size() - offset;
    uint32_t key;
    if (rest >= 4) {
        key = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
    }
    else {
        unsigned char bytes[4] = {0, 0, 0, 0};
        std::memcpy(bytes, p, rest);
        bytes[rest] = 'X';
        key = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | uint32_t(bytes[3]);
    }
    return int32_t(key);
}

bool StringIndex::image_less(StringData a, StringData b) noexcept
{
    if (a.is_null() || b.is_null())
        return a.is_null() && !b.is_null();
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        signed char x = static_cast<signed char>(a[i]);
        signed char y = static_cast<signed char>(b[i]);
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

int32_t StringIndex::largest_key() const
{
    return last_key_of(m_array->get_mem(), m_array->get_alloc());
}

bool StringIndex::is_empty() const noexcept
{
    return Array::get_size_from_header(keys_header_of(m_array->get_mem(), m_array->get_alloc())) == 0;
}

StringData StringIndex::get_value_of_row(size_t row_ndx, StringConversionBuffer& buffer) const noexcept
{
    return m_indexed_column->get_index_data(row_ndx, buffer);
}

// --- Lookups ---

size_t IndexArray::find_first_in_index(StringData value, const ColumnBase& column) const
{
    WalkEnd end = walk_to(get_mem(), value, column, m_alloc);
    if (end.kind == WalkEnd::single)
        return end.row;
    if (end.kind == WalkEnd::list) {
        RowListReader list(MemRef(end.list_ref, m_alloc), m_alloc);
        size_t p = lower_bound_image(list, 0, list.size(), value, column);
        if (p != list.size() && image_at_equals(list, p, value, column))
            return list.get(p);
    }
    confirm_miss(end, get_mem(), value, column, m_alloc);
    return npos;
}

void IndexArray::find_all_in_index(Column<int64_t>& result, StringData value, const ColumnBase& column) const
{
    WalkEnd end = walk_to(get_mem(), value, column, m_alloc);
    if (end.kind == WalkEnd::single) {
        result.add(int64_t(end.row));
        return;
    }
    if (end.kind == WalkEnd::not_found) {
        confirm_miss(end, get_mem(), value, column, m_alloc);
        return;
    }
    RowListReader list(MemRef(end.list_ref, m_alloc), m_alloc);
    size_t p = lower_bound_image(list, 0, list.size(), value, column);
    if (p == list.size() || !image_at_equals(list, p, value, column)) {
        confirm_miss(end, get_mem(), value, column, m_alloc);
        return;
    }
    size_t q = upper_bound_image(list, p, list.size(), value, column);
    for (size_t i = p; i < q; ++i) {
        if (row_in_column(list.get(i), column))
            result.add(int64_t(list.get(i)));
    }
}

FindRes IndexArray::find_all_no_copy_in_index(StringData value, InternalFindResult& result,
                                              const ColumnBase& column) const
{
    WalkEnd end = walk_to(get_mem(), value, column, m_alloc);
    if (end.kind == WalkEnd::not_found) {
        confirm_miss(end, get_mem(), value, column, m_alloc);
        return FindRes_not_found;
    }
    if (end.kind == WalkEnd::single) {
        result.payload = end.row;
        return FindRes_single;
    }
    RowListReader list(MemRef(end.list_ref, m_alloc), m_alloc);
    size_t s = list.size();
    size_t p = lower_bound_image(list, 0, s, value, column);
    if (p == s || !image_at_equals(list, p, value, column)) {
        confirm_miss(end, get_mem(), value, column, m_alloc);
        return FindRes_not_found;
    }
    if (p == s - 1) {
        result.payload = list.get(p);
        return FindRes_single;
    }
    result.payload = end.list_ref;
    result.start_ndx = p;
    if (image_at_equals(list, s - 1, value, column))
        result.end_ndx = s;
    else
        result.end_ndx = upper_bound_image(list, p, s - 1, value, column);
    // The caller takes the rows of the range as they are.
    for (size_t i = p; i < result.end_ndx; ++i) {
        if (!row_in_column(list.get(i), column))
            return FindRes_not_found;
    }
    return FindRes_column;
}

void IndexArray::find_all_case_insensitive(Column<int64_t>& result, StringData value,
                                           const ColumnBase& column) const
{
    std::string upper = case_map_to_string(value, true);
    std::string lower = case_map_to_string(value, false);
    StringData u(upper);
    auto matches = [&](StringData image) {
        return !image.is_null() && image.size() == upper.size() && case_map_to_string(image, true) == upper;
    };

    // What the node above says of the node an item reaches: nothing (the
    // root), its last key (an inner node), or its rows' key at the offset
    // 4 bytes back (a leaf, of a sub-index); and the key that inner nodes
    // above put before its subtree, which its keys are greater than.
    enum class Above { nothing, inner, leaf };
    struct Item {
        MemRef node;
        size_t offset;
        int32_t key;
        unsigned depth;
        Above above;
        int32_t key_above;
        int64_t below = no_key_below;
        // Whether a node above is suspect: every node it meets is checked
        // (see check_rows_of_node).
        bool suspect = false;
    };
    std::vector<Item> stack;
    // Every key the needle can have at an offset in some mix of cases:
    // each of the four bytes from the upper or the lower copy.
    auto expand = [&](MemRef header, size_t offset, unsigned depth, Above above, int32_t key_above,
                      bool suspect) {
        if (above == Above::leaf && ends_on(keys_of_node(header, m_alloc), key_above))
            suspect = true;
        if (TESSEL_UNLIKELY(suspect))
            check_rows_of_node(header, offset, column, m_alloc);
        uint32_t ku = uint32_t(StringIndex::create_key(u, offset));
        uint32_t kl = uint32_t(StringIndex::create_key(StringData(lower), offset));
        uint32_t made[16];
        size_t num_made = 0;
        for (unsigned i = 0; i < 16; ++i) {
            uint32_t candidate = 0;
            for (unsigned j = 0; j < 4; ++j) {
                uint32_t mask = uint32_t(0xFF) << (8 * j);
                candidate |= ((i >> j) & 1) != 0 ? (kl & mask) : (ku & mask);
            }
            if (std::find(made, made + num_made, candidate) != made + num_made)
                continue;
            made[num_made++] = candidate;
            stack.push_back({header, offset, int32_t(candidate), depth, above, key_above, no_key_below, suspect});
        }
    };

    std::vector<size_t> rows;
    Buffer buffer;
    expand(get_mem(), 0, 1, Above::nothing, 0, false);
    while (!stack.empty()) {
        Item item = stack.back();
        stack.pop_back();
        check_depth(item.depth, m_alloc);
        NodeKeys keys = keys_of_node(item.node, m_alloc);
        if (item.above == Above::inner)
            check_child(keys, item.key_above, item.below, m_alloc);
        else if (item.above == Above::leaf)
            check_sub_index(item.node, keys, item.key_above, item.offset - 4, column, m_alloc);
        size_t g = count_keys_less(keys, item.key, item.node.get_addr());
        if (g == keys.size)
            continue;
        int64_t slot = Array::get(item.node.get_addr(), g + 1);
        int32_t key_g = key_at(keys.data, g);
        if (Array::get_is_inner_bptree_node_from_header(item.node.get_addr())) {
            MemRef child = node_of_slot(item.node, slot, m_alloc);
            bool suspect = item.suspect || key_g == item.key;
            if (TESSEL_UNLIKELY(suspect))
                check_rows_of_node(child, item.offset, column, m_alloc);
            stack.push_back({child, item.offset, item.key, item.depth + 1, Above::inner, key_g,
                             below_child(keys, g, item.below), suspect});
            continue;
        }
        if (key_g != item.key) {
            check_slot_passed(item.node, slot, key_g, item.offset, column, m_alloc);
            continue;
        }
        if ((slot & 1) != 0) {
            size_t row = size_t(uint64_t(slot) >> 1);
            if (row_in_column(row, column) && matches(column.get_index_data(row, buffer)))
                rows.push_back(row);
            continue;
        }
        MemRef sub = node_of_slot(item.node, slot, m_alloc);
        if (Array::get_context_flag_from_header(sub.get_addr())) {
            expand(sub, item.offset + 4, item.depth + 1, Above::leaf, item.key, item.suspect);
            continue;
        }
        RowListReader list(sub, m_alloc);
        size_t n = list.size();
        Buffer last_buffer;
        StringData first = image_of_row(list.get(0), column, buffer);
        if (first == image_of_row(list.get(n - 1), column, last_buffer)) {
            if (matches(first)) {
                for (size_t i = 0; i < n; ++i) {
                    if (row_in_column(list.get(i), column))
                        rows.push_back(list.get(i));
                }
            }
            continue;
        }
        for (size_t i = 0; i < n; ++i) {
            size_t row = list.get(i);
            if (row_in_column(row, column) && matches(column.get_index_data(row, buffer)))
                rows.push_back(row);
        }
    }
    std::sort(rows.begin(), rows.end());
    for (size_t row : rows)
        result.add(int64_t(row));
}

namespace {

void distinct_in_node(MemRef node, Column<int64_t>& result, const ColumnBase& column, Allocator& alloc,
                      unsigned depth, int64_t below = no_key_below)
{
    check_depth(depth, alloc);
    NodeKeys keys = keys_of_node(node, alloc);
    size_t n = keys.size + 1;
    bool inner = Array::get_is_inner_bptree_node_from_header(node.get_addr());
    for (size_t i = 1; i < n; ++i) {
        int64_t slot = Array::get(node.get_addr(), i);
        if (inner) {
            MemRef child = node_of_slot(node, slot, alloc);
            int64_t child_below = below_child(keys, i - 1, below);
            check_child(keys_of_node(child, alloc), key_at(keys.data, i - 1), child_below, alloc);
            distinct_in_node(child, result, column, alloc, depth + 1, child_below);
            continue;
        }
        if ((slot & 1) != 0) {
            if (row_in_column(size_t(slot >> 1), column))
                result.add(slot >> 1);
            continue;
        }
        MemRef sub = node_of_slot(node, slot, alloc);
        if (Array::get_context_flag_from_header(sub.get_addr())) {
            distinct_in_node(sub, result, column, alloc, depth + 1);
            continue;
        }
        RowListReader list(sub, alloc);
        size_t s = list.size();
        Buffer buffer;
        for (size_t p = 0; p < s;) {
            size_t row = list.get(p);
            if (!row_in_column(row, column))
                break;
            result.add(int64_t(row));
            if (p + 1 == s)
                break;
            p = upper_bound_image(list, p + 1, s, column.get_index_data(row, buffer), column);
        }
    }
}

} // namespace

void StringIndex::distinct(Column<int64_t>& result) const
{
    distinct_in_node(m_array->get_mem(), result, *m_indexed_column, m_array->get_alloc(), 1);
}

// --- Maintenance ---

void StringIndex::insert_image(size_t row_ndx, StringData value, size_t num_rows, bool is_append)
{
    TESSEL_ASSERT_EX(row_ndx != npos, row_ndx, npos);
    if (!is_append) {
        for (size_t i = 0; i < num_rows; ++i)
            adjust_row_indexes(row_ndx + i, 1);
    }
    for (size_t i = 0; i < num_rows; ++i)
        insert_with_offset(row_ndx + i, value, 0);
}

namespace {

// Sorts entries[0, n) (biased key << 32 | row) by key, keeping row order
// among equal keys: four stable byte passes, since the rows come in order.
// util::Buffer, not a vector: nothing to zero first, and large ones take
// few page faults.
void sort_by_key(util::Buffer<uint64_t>& entries, size_t n)
{
    util::Buffer<uint64_t> other(n);
    for (unsigned shift = 32; shift < 64; shift += 8) {
        size_t counts[257] = {};
        for (size_t i = 0; i < n; ++i)
            ++counts[((entries[i] >> shift) & 0xFF) + 1];
        for (size_t i = 1; i < 257; ++i)
            counts[i] += counts[i - 1];
        for (size_t i = 0; i < n; ++i)
            other[counts[(entries[i] >> shift) & 0xFF]++] = entries[i];
        std::swap(entries, other);
    }
}

} // namespace

void StringIndex::insert_all_rows(size_t num_rows)
{
    TESSEL_ASSERT(is_empty() && !m_array->is_inner_bptree_node());
    // Row numbers share a word with the key; larger tables, rarely
    // indexed all at once, go row by row.
    if (num_rows >= (uint64_t(1) << 32)) {
        Buffer buffer;
        for (size_t row = 0; row < num_rows; ++row)
            insert_with_offset(row, get_value_of_row(row, buffer), 0);
        return;
    }
    if (num_rows == 0)
        return;

    util::Buffer<uint64_t> entries(num_rows);
    {
        Buffer buffer;
        for (size_t row = 0; row < num_rows; ++row) {
            // Biased, so that unsigned order is the keys' signed order.
            uint32_t key = uint32_t(create_key(get_value_of_row(row, buffer), 0)) ^ 0x80000000u;
            entries[row] = (uint64_t(key) << 32) | row;
        }
    }
    sort_by_key(entries, num_rows);
    auto key_of = [](uint64_t e) {
        return int32_t(uint32_t(e >> 32) ^ 0x80000000u);
    };
    auto row_of = [](uint64_t e) {
        return size_t(uint32_t(e));
    };

    // The first row of each key takes the key's slot; the others join it
    // afterwards through the ordinary insertion, which makes the row lists
    // and sub-indexes that rows sharing a key need.
    std::vector<size_t> later_rows;
    Allocator& alloc = m_array->get_alloc();
    std::vector<ref_type> level; // the nodes made so far of the level being built
    auto destroy_level = [&]() noexcept {
        for (ref_type ref : level)
            Array::destroy_deep(ref, alloc);
    };
    try {
        std::vector<int32_t> keys;
        std::vector<int64_t> slots;
        keys.reserve(t_max_node_size);
        slots.reserve(t_max_node_size);
        size_t i = 0;
        while (i < num_rows) {
            keys.clear();
            slots.clear();
            while (i < num_rows && keys.size() < t_max_node_size) {
                int32_t key = key_of(entries[i]);
                keys.push_back(key);
                slots.push_back(int64_t(2 * row_of(entries[i]) + 1));
                for (++i; i < num_rows && key_of(entries[i]) == key; ++i)
                    later_rows.push_back(row_of(entries[i]));
            }
            level.push_back(make_filled_node(alloc, true, keys, slots));
        }
        entries = util::Buffer<uint64_t>();

        // Inner levels until one node holds everything; a full node takes
        // as many children as a node split by insertion would.
        while (level.size() > 1) {
            std::vector<ref_type> children;
            children.swap(level);
            size_t c = 0;
            try {
                while (c < children.size()) {
                    keys.clear();
                    slots.clear();
                    size_t first = c;
                    for (; keys.size() < t_max_node_size && c < children.size(); ++c) {
                        keys.push_back(last_key_of(MemRef(children[c], alloc), alloc));
                        slots.push_back(int64_t(children[c]));
                    }
                    try {
                        level.push_back(make_filled_node(alloc, false, keys, slots));
                    }
                    catch (...) {
                        c = first; // no node took them
                        throw;
                    }
                }
            }
            catch (...) {
                // The nodes made on this level free their children with
                // them; the children not yet in one go here.
                for (; c < children.size(); ++c)
                    Array::destroy_deep(children[c], alloc);
                throw;
            }
        }
    }
    catch (...) {
        destroy_level();
        throw;
    }

    // The new root replaces the empty leaf.
    ref_type new_ref = level.front();
    ArrayParent* parent = m_array->get_parent();
    size_t ndx_in_parent = m_array->get_ndx_in_parent();
    m_array->destroy_deep();
    if (parent)
        parent->update_child_ref(ndx_in_parent, new_ref);
    m_array->init_from_ref(new_ref);
    m_array->set_parent(parent, ndx_in_parent);

    Buffer buffer;
    for (size_t row : later_rows)
        insert_with_offset(row, get_value_of_row(row, buffer), 0);
}

void StringIndex::insert_with_offset(size_t row_ndx, StringData value, size_t offset)
{
    int32_t key = create_key(value, offset);
    InsertOutcome nc = insert_in_node(row_ndx, key, offset, value);
    if (nc.kind == InsertOutcome::none)
        return;
    Allocator& alloc = m_array->get_alloc();
    StringIndex new_root(m_indexed_column, alloc);
    NewNodeGuard root_guard(*new_root.m_array);
    new_root.m_array->set_type(Array::type_InnerBptreeNode);
    switch (nc.kind) {
        case InsertOutcome::new_before:
            new_root.append_child(nc.ref1);
            new_root.append_child(m_array->get_ref());
            break;
        case InsertOutcome::new_after:
            new_root.append_child(m_array->get_ref());
            new_root.append_child(nc.ref1);
            break;
        case InsertOutcome::split:
            new_root.append_child(nc.ref1);
            new_root.append_child(nc.ref2);
            break;
        default:
            TESSEL_ASSERT(false);
    }
    ArrayParent* parent = m_array->get_parent();
    size_t ndx_in_parent = m_array->get_ndx_in_parent();
    ref_type new_ref = new_root.m_array->get_ref();
    if (parent)
        parent->update_child_ref(ndx_in_parent, new_ref);
    root_guard.release();
    m_array->init_from_ref(new_ref);
}

StringIndex::InsertOutcome StringIndex::insert_in_node(size_t row_ndx, int32_t key, size_t offset, StringData value,
                                                       int64_t below)
{
    Allocator& alloc = m_array->get_alloc();
    IndexDepth depth(alloc);
    if (TESSEL_UNLIKELY(t_suspect))
        check_rows_of_node(m_array->get_mem(), offset, *m_indexed_column, alloc);
    InsertOutcome result;
    if (!m_array->is_inner_bptree_node()) {
        size_t old_offsets_size = keys_of_node(m_array->get_mem(), alloc).size;
        if (insert_in_leaf(row_ndx, key, offset, value, old_offsets_size >= t_max_node_size))
            return result;
        // A full leaf and a key it does not have: the key goes to a new leaf.
        StringIndex new_node(m_indexed_column, alloc);
        NewNodeGuard guard(*new_node.m_array);
        new_node.insert_in_leaf(row_ndx, key, offset, value, false);
        Array keys(alloc);
        attach_keys(keys, *m_array);
        size_t n = keys.size();
        size_t i = keys.lower_bound_int(key);
        if (i != 0 && i != n) {
            // The new leaf takes the new key and every larger one.
            Array new_keys(alloc);
            attach_keys(new_keys, *new_node.m_array);
            for (size_t j = i; j < n; ++j) {
                new_keys.add(keys.get(j));
                new_node.m_array->add(m_array->get(j + 1));
            }
            keys.truncate(i);
            m_array->truncate(i + 1);
        }
        guard.release();
        ref_type new_ref = new_node.m_array->get_ref();
        if (i == 0)
            return {InsertOutcome::new_before, new_ref, 0};
        if (i == n)
            return {InsertOutcome::new_after, new_ref, 0};
        return {InsertOutcome::split, m_array->get_ref(), new_ref};
    }

    Array keys(alloc);
    attach_keys(keys, *m_array);
    size_t n = keys.size();
    if (TESSEL_UNLIKELY(n == 0))
        refuse_index(alloc, "an inner node without children");
    size_t i = keys.lower_bound_int(key);
    if (i == n)
        i = n - 1; // the last child takes the keys beyond all
    StringIndex child(m_indexed_column, alloc, m_array->checked_ref(i + 1), m_array.get(), i + 1);
    int64_t child_below = below_child(keys, i, below);
    check_child(keys_of_node(child.m_array->get_mem(), alloc), int32_t(keys.get(i)), child_below, alloc);
    InsertOutcome nc;
    {
        SuspectBelow suspect(keys.get(i) == key);
        nc = child.insert_in_node(row_ndx, key, offset, value, child_below);
    }
    if (nc.kind == InsertOutcome::none) {
        keys.set(i, child.largest_key());
        return result;
    }
    if (nc.kind == InsertOutcome::new_after)
        ++i;
    if (n < t_max_node_size) {
        if (nc.kind == InsertOutcome::split)
            insert_split_sibling(i, nc.ref2);
        else
            insert_child(i, nc.ref1);
        return result;
    }

    // This node is full, or larger as nodes of older files may be: the new
    // child goes into a new sibling M, with the children after it when it
    // lands inside.
    StringIndex new_node(m_indexed_column, alloc);
    NewNodeGuard guard(*new_node.m_array);
    new_node.m_array->set_type(Array::type_InnerBptreeNode);
    if (nc.kind == InsertOutcome::split) {
        keys.set(i, child.largest_key());
        new_node.append_child(nc.ref2);
        ++i;
    }
    else {
        new_node.append_child(nc.ref1);
    }
    if (i == 0 || i == n)
        guard.release();
    ref_type new_ref = new_node.m_array->get_ref();
    if (i == 0)
        return {InsertOutcome::new_before, new_ref, 0};
    if (i == n) {
        if (nc.kind == InsertOutcome::split)
            return {InsertOutcome::split, m_array->get_ref(), new_ref};
        return {InsertOutcome::new_after, new_ref, 0};
    }
    for (size_t j = i + 1; j <= n; ++j)
        new_node.append_child(m_array->get_as_ref(j).unchecked());
    guard.release();
    keys.truncate(i);
    m_array->truncate(i + 1);
    return {InsertOutcome::split, m_array->get_ref(), new_node.m_array->get_ref()};
}

bool StringIndex::insert_in_leaf(size_t row_ndx, int32_t key, size_t offset, StringData value, bool noextend)
{
    TESSEL_ASSERT(!m_array->is_inner_bptree_node());
    Allocator& alloc = m_array->get_alloc();
    Array keys(alloc);
    attach_keys(keys, *m_array);
    size_t n = keys.size();
    size_t p = keys.lower_bound_int(key);
    const ColumnBase& column = *m_indexed_column;
    if (n != 0 && (p == n || keys.get(p) != key)) {
        size_t q = std::min(p, n - 1);
        check_slot_passed(m_array->get_mem(), m_array->get(q + 1), int32_t(keys.get(q)), offset, column, alloc);
    }
    int64_t single = int64_t(2 * row_ndx + 1);
    if (p == n) {
        if (noextend)
            return false;
        keys.add(key);
        m_array->add(single);
        return true;
    }
    if (keys.get(p) != key) {
        if (noextend)
            return false;
        keys.insert(p, key);
        m_array->insert(p + 1, single);
        return true;
    }

    // The key is here: the row joins its slot, even in a full leaf.
    int64_t slot = m_array->get(p + 1);
    size_t sub_offset = offset + 4;
    if ((slot & 1) != 0) {
        size_t other_row = size_t(uint64_t(slot) >> 1);
        Buffer buffer;
        StringData other = get_value_of_row(other_row, buffer);
        if (other == value || sub_offset > s_max_offset) {
            // Equal images stay in row order; at the deepest level the list
            // holds different images too, in image order.
            bool row_first = other == value ? row_ndx < other_row : image_less(value, other);
            Array list(alloc);
            list.create(Array::type_Normal);
            _impl::DeepDestroyGuard guard(list);
            list.add(int64_t(row_first ? row_ndx : other_row));
            list.add(int64_t(row_first ? other_row : row_ndx));
            m_array->set(p + 1, int64_t(list.get_ref()));
            guard.release();
            return true;
        }
        StringIndex sub(m_indexed_column, alloc);
        _impl::DeepDestroyGuard guard(*sub.m_array);
        sub.insert_with_offset(other_row, other, sub_offset);
        sub.insert_with_offset(row_ndx, value, sub_offset);
        m_array->set(p + 1, int64_t(sub.get_ref()));
        guard.release();
        return true;
    }

    MemRef slot_node = node_of_slot(m_array->get_mem(), slot, alloc);
    ref_type ref = slot_node.get_ref();
    if (!Array::get_context_flag_from_header(slot_node.get_addr())) {
        RowList list(alloc, ref, *m_array, p + 1);
        size_t q = lower_bound_image(list, 0, list.size(), value, column);
        if (q < list.size() && image_at_equals(list, q, value, column)) {
            add_to_equal_run(row_ndx, value, list, q, column);
            return true;
        }
        if (sub_offset <= s_max_offset) {
            // Above the deepest level a list holds one image: the new one
            // differs later, so the list and the row part one level down.
            StringIndex sub(m_indexed_column, alloc);
            Buffer buffer;
            sub.file_row_list(ref, sub_offset, get_value_of_row(size_t(list.get(0)), buffer));
            sub.insert_with_offset(row_ndx, value, sub_offset);
            m_array->set(p + 1, int64_t(sub.get_ref()));
            return true;
        }
        add_to_row_list(row_ndx, value, list, column);
        return true;
    }

    StringIndex sub(m_indexed_column, alloc, ref, m_array.get(), p + 1);
    NodeKeys sub_keys = keys_of_node(sub.m_array->get_mem(), alloc);
    check_sub_index(sub.m_array->get_mem(), sub_keys, key, offset, column, alloc);
    SuspectBelow suspect(ends_on(sub_keys, key));
    sub.insert_with_offset(row_ndx, value, sub_offset);
    return true;
}

void StringIndex::file_row_list(ref_type ref, size_t offset, StringData value)
{
    TESSEL_ASSERT(!m_array->is_inner_bptree_node());
    Array values(m_array->get_alloc());
    attach_keys(values, *m_array);
    int32_t key = create_key(value, offset);
    size_t p = values.lower_bound_int(key);
    values.insert(p, key);
    m_array->insert(p + 1, int64_t(ref));
}

void StringIndex::insert_child(size_t ndx, ref_type ref)
{
    TESSEL_ASSERT(ref);
    TESSEL_ASSERT(m_array->is_inner_bptree_node());
    Allocator& alloc = m_array->get_alloc();
    Array offsets(alloc);
    attach_keys(offsets, *m_array);
    TESSEL_ASSERT(ndx <= offsets.size());
    TESSEL_ASSERT(offsets.size() < 1000);
    offsets.insert(ndx, last_key_of(MemRef(ref, alloc), alloc));
    m_array->insert(ndx + 1, int64_t(ref));
}

void StringIndex::insert_split_sibling(size_t ndx, ref_type new_ref)
{
    TESSEL_ASSERT(m_array->is_inner_bptree_node());
    TESSEL_ASSERT(new_ref);
    Allocator& alloc = m_array->get_alloc();
    Array offsets(alloc);
    attach_keys(offsets, *m_array);
    TESSEL_ASSERT(ndx < offsets.size());
    TESSEL_ASSERT(offsets.size() < 1000);
    offsets.set(ndx, last_key_of(MemRef(m_array->checked_ref(ndx + 1), alloc), alloc));
    offsets.insert(ndx + 1, last_key_of(MemRef(new_ref, alloc), alloc));
    m_array->insert(ndx + 2, int64_t(new_ref));
}

void StringIndex::append_child(ref_type ref)
{
    TESSEL_ASSERT(ref);
    TESSEL_ASSERT(m_array->is_inner_bptree_node());
    Allocator& alloc = m_array->get_alloc();
    Array offsets(alloc);
    attach_keys(offsets, *m_array);
    TESSEL_ASSERT(offsets.size() < 1000 + 1);
    offsets.add(last_key_of(MemRef(ref, alloc), alloc));
    m_array->add(int64_t(ref));
}

void StringIndex::erase(size_t row_ndx, bool is_last)
{
    Buffer buffer;
    StringData value = get_value_of_row(row_ndx, buffer);
    erase_row_value(row_ndx, value, 0);

    // Only the top collapses: a root left with one child hands over to it.
    Allocator& alloc = m_array->get_alloc();
    while (m_array->is_inner_bptree_node()) {
        if (TESSEL_UNLIKELY(m_array->size() < 2))
            refuse_index(alloc, "an inner node without children");
        if (m_array->size() > 2)
            break;
        ref_type child_ref = m_array->checked_ref(1);
        ref_type keys_ref = m_array->checked_ref(0);
        MemRef old_root = m_array->get_mem();
        if (ArrayParent* parent = m_array->get_parent())
            parent->update_child_ref(m_array->get_ndx_in_parent(), child_ref);
        m_array->init_from_ref(child_ref);
        alloc.free_(keys_ref, alloc.translate(keys_ref));
        alloc.free_(old_root);
    }

    if (!is_last)
        adjust_row_indexes(row_ndx, -1);
}

void StringIndex::erase_row_value(size_t row_ndx, StringData value, size_t offset, int64_t below)
{
    Allocator& alloc = m_array->get_alloc();
    IndexDepth depth(alloc);
    if (TESSEL_UNLIKELY(t_suspect))
        check_rows_of_node(m_array->get_mem(), offset, *m_indexed_column, alloc);
    Array values(alloc);
    attach_keys(values, *m_array);
    int32_t key = create_key(value, offset);
    size_t pos = values.lower_bound_int(key);
    if (pos == values.size())
        refuse_index_damage(alloc, "a value of the column is missing");
    auto erase_slot = [&] {
        values.erase(pos);
        m_array->erase(pos + 1);
    };

    if (m_array->is_inner_bptree_node()) {
        StringIndex child(m_indexed_column, alloc, m_array->checked_ref(pos + 1), m_array.get(), pos + 1);
        int64_t child_below = below_child(values, pos, below);
        check_child(keys_of_node(child.m_array->get_mem(), alloc), int32_t(values.get(pos)), child_below, alloc);
        {
            SuspectBelow suspect(values.get(pos) == key);
            child.erase_row_value(row_ndx, value, offset, child_below);
        }
        if (!child.is_empty()) {
            int32_t last = child.largest_key();
            if (values.get(pos) != last)
                values.set(pos, last);
            return;
        }
        ref_type child_ref = child.get_ref();
        erase_slot();
        Array::destroy_deep(child_ref, alloc);
        return;
    }

    if (values.get(pos) != key)
        refuse_index_damage(alloc, "a value of the column is missing");
    int64_t slot = m_array->get(pos + 1);
    if ((slot & 1) != 0) {
        if ((uint64_t(slot) >> 1) != uint64_t(row_ndx))
            refuse_index_damage(alloc, "a value names another row");
        erase_slot();
        return;
    }
    MemRef slot_node = node_of_slot(m_array->get_mem(), slot, alloc);
    ref_type ref = slot_node.get_ref();
    if (Array::get_context_flag_from_header(slot_node.get_addr())) {
        StringIndex sub(m_indexed_column, alloc, ref, m_array.get(), pos + 1);
        NodeKeys sub_keys = keys_of_node(sub.m_array->get_mem(), alloc);
        check_sub_index(sub.m_array->get_mem(), sub_keys, key, offset, *m_indexed_column, alloc);
        {
            SuspectBelow suspect(ends_on(sub_keys, key));
            sub.erase_row_value(row_ndx, value, offset + 4);
        }
        if (!sub.is_empty())
            return;
        ref_type sub_ref = sub.get_ref();
        erase_slot();
        Array::destroy_deep(sub_ref, alloc);
        return;
    }
    RowList list(alloc, ref, *m_array, pos + 1);
    size_t sub_size = list.size();
    size_t r = find_row_in_list(list, row_ndx);
    if (r == sub_size)
        refuse_index_damage(alloc, "a row is missing from its value's list");
    if (sub_size == 1) {
        ref_type list_ref = list.get_ref();
        erase_slot();
        Array::destroy_deep(list_ref, alloc);
        return;
    }
    list.erase(r, r == sub_size - 1);
}

void StringIndex::set_image(size_t row_ndx, StringData new_value)
{
    Buffer buffer;
    StringData old_value = get_value_of_row(row_ndx, buffer);
    if (new_value == old_value)
        return;
    erase(row_ndx, true);
    insert_with_offset(row_ndx, new_value, 0);
}

void StringIndex::update_row_index_image(StringData value, size_t old_row_ndx, size_t new_row_ndx, size_t offset,
                                         int64_t below)
{
    Allocator& alloc = m_array->get_alloc();
    IndexDepth depth(alloc);
    if (TESSEL_UNLIKELY(t_suspect))
        check_rows_of_node(m_array->get_mem(), offset, *m_indexed_column, alloc);
    Array values(alloc);
    attach_keys(values, *m_array);
    int32_t key = create_key(value, offset);
    size_t pos = values.lower_bound_int(key);
    if (pos == values.size())
        refuse_index_damage(alloc, "a value of the column is missing");

    if (m_array->is_inner_bptree_node()) {
        StringIndex child(m_indexed_column, alloc, m_array->checked_ref(pos + 1), m_array.get(), pos + 1);
        int64_t child_below = below_child(values, pos, below);
        check_child(keys_of_node(child.m_array->get_mem(), alloc), int32_t(values.get(pos)), child_below, alloc);
        SuspectBelow suspect(values.get(pos) == key);
        child.update_row_index_image(value, old_row_ndx, new_row_ndx, offset, child_below);
        return;
    }
    if (values.get(pos) != key)
        refuse_index_damage(alloc, "a value of the column is missing");
    // A leaf's slot holds a row (odd) or names a node.
    int64_t slot = m_array->get(pos + 1);
    if ((slot & 1) != 0) {
        if ((uint64_t(slot) >> 1) != uint64_t(old_row_ndx))
            refuse_index_damage(alloc, "a value names another row");
        m_array->set(pos + 1, int64_t(2 * new_row_ndx + 1));
        return;
    }
    MemRef slot_node = node_of_slot(m_array->get_mem(), slot, alloc);
    ref_type ref = slot_node.get_ref();
    if (Array::get_context_flag_from_header(slot_node.get_addr())) {
        StringIndex sub(m_indexed_column, alloc, ref, m_array.get(), pos + 1);
        NodeKeys sub_keys = keys_of_node(sub.m_array->get_mem(), alloc);
        check_sub_index(sub.m_array->get_mem(), sub_keys, key, offset, *m_indexed_column, alloc);
        SuspectBelow suspect(ends_on(sub_keys, key));
        sub.update_row_index_image(value, old_row_ndx, new_row_ndx, offset + 4);
        return;
    }
    RowList list(alloc, ref, *m_array, pos + 1);
    size_t sub_size = list.size();
    size_t old_pos = find_row_in_list(list, old_row_ndx);
    if (old_pos == sub_size)
        refuse_index_damage(alloc, "a row is missing from its value's list");
    list.erase(old_pos, old_pos == sub_size - 1);
    add_to_row_list(new_row_ndx, value, list, *m_indexed_column);
}

namespace {

// A list's rows ascend, so its last tells; npos: no limit (an insertion).
void refuse_rows_past(const Array& list_leaf, size_t row_limit)
{
    size_t n = list_leaf.size();
    if (row_limit != npos && n != 0 && uint64_t(list_leaf.get(n - 1)) >= row_limit)
        refuse_index_damage(list_leaf.get_alloc(), "a list of rows names a row past its table");
}

} // namespace

void StringIndex::adjust_row_indexes(size_t min_row_ndx, int diff)
{
    TESSEL_ASSERT(diff == 1 || diff == -1);
    // A removal shifts the later rows' entries down. Each column erases a
    // row from its index before its values, so the column still counts the
    // removed row: an entry at or past that count names no row, and shifted
    // it would name one the table may have, or be written back past it.
    size_t row_limit = diff < 0 ? m_indexed_column->size() : npos;
    adjust_node(min_row_ndx, diff, row_limit);
}

void StringIndex::adjust_node(size_t min_row_ndx, int diff, size_t row_limit, int64_t below)
{
    Allocator& alloc = m_array->get_alloc();
    IndexDepth depth(alloc);
    NodeKeys keys = keys_of_node(m_array->get_mem(), alloc);
    size_t n = keys.size + 1;
    if (m_array->is_inner_bptree_node()) {
        for (size_t i = 1; i < n; ++i) {
            StringIndex child(m_indexed_column, alloc, m_array->checked_ref(i), m_array.get(), i);
            int64_t child_below = below_child(keys, i - 1, below);
            check_child(keys_of_node(child.m_array->get_mem(), alloc), key_at(keys.data, i - 1), child_below, alloc);
            child.adjust_node(min_row_ndx, diff, row_limit, child_below);
        }
        return;
    }
    for (size_t i = 1; i < n; ++i) {
        int64_t slot = m_array->get(i);
        if ((slot & 1) != 0) {
            size_t row = size_t(uint64_t(slot) >> 1);
            if (row >= min_row_ndx) {
                if (TESSEL_UNLIKELY(row >= row_limit))
                    refuse_index_damage(alloc, "an entry names a row past its table");
                m_array->set(i, int64_t(2 * (row + size_t(int64_t(diff))) + 1));
            }
            continue;
        }
        MemRef slot_node = node_of_slot(m_array->get_mem(), slot, alloc);
        ref_type ref = slot_node.get_ref();
        char* header = slot_node.get_addr();
        if (Array::get_context_flag_from_header(header)) {
            StringIndex sub(m_indexed_column, alloc, ref, m_array.get(), i);
            sub.adjust_node(min_row_ndx, diff, row_limit);
            continue;
        }
        // Shifting every number from the limit on keeps each list in order.
        if (!Array::get_is_inner_bptree_node_from_header(header)) {
            Array leaf(alloc);
            leaf.init_from_mem(MemRef(header, ref));
            leaf.set_parent(m_array.get(), i);
            refuse_rows_past(leaf, row_limit);
            leaf.adjust_ge(int64_t(min_row_ndx), diff);
            continue;
        }
        BpTreeNode root(alloc);
        root.init_from_mem(MemRef(header, ref));
        root.set_parent(m_array.get(), i);
        BpTreeBase::adjust_ge_in_leaves(root, int64_t(min_row_ndx), diff, [row_limit](const Array& list_leaf) {
            refuse_rows_past(list_leaf, row_limit);
        });
    }
}

void StringIndex::clear()
{
    Array values(m_array->get_alloc());
    attach_keys(values, *m_array);
    values.truncate(0);
    // An index cleared before already has the keys' full width.
    if (values.get_ubound() < 0x7FFFFFFF)
        values.ensure_minimum_width(0x7FFFFFFF);
    m_array->truncate_and_destroy_children(1);
    m_array->set_type(Array::type_HasRefs);
}

} // namespace tessel
