/*
 * Implements the defaults shared by columns, the reading of row counts from raw node headers, the
 * bottom-up building of trees, and the integer column in its plain and nullable forms. An integer
 * column pairs a B+-tree of values with an optional search index, and a row change must reach
 * both. The order matters because the index reads values back from its column: set, erase and
 * move_last_over tell the index first, while insert fills the tree first. The counting functions
 * work from a ref and an allocator, without a column object, and damaged nodes they recognise
 * count as holding no rows.
 */
#include <tessel/column.hpp>
#include <tessel/column_tpl.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>

#include <tessel/exceptions.hpp>
#include <tessel/impl/destroy_guard.hpp>
#include <tessel/impl/output_stream.hpp>

namespace tessel {

// Ids start at 1. Relaxed order is enough, since the counter has to give distinct values and
// publishes no other data between threads.
uint64_t ColumnBase::next_accessor_id() noexcept
{
    static std::atomic<uint64_t> last_id{0};
    return last_id.fetch_add(1, std::memory_order_relaxed) + 1;
}

// --- ColumnBase ---

void ColumnBase::set_string(size_t, StringData)
{
    throw LogicError(LogicError::data_type_mismatch);
}

bool ColumnBase::is_nullable() const noexcept
{
    return false;
}

bool ColumnBase::is_null(size_t) const noexcept
{
    return false;
}

// Goes with is_nullable above: a column type that overrides one to allow nulls has to override the
// other two as well.
void ColumnBase::set_null(size_t)
{
    throw LogicError(LogicError::null_into_non_nullable_column);
}

// The default follows nothing. A column whose rows link to others must override this and
// cascade_all_rows, or a cascade would miss the rows its links lead to.
void ColumnBase::cascade_row(size_t, CascadeState&) const {}

void ColumnBase::cascade_all_rows(size_t, CascadeState&) const {}

Table* ColumnBase::get_subtable_accessor(size_t) const noexcept
{
    return nullptr;
}

void ColumnBase::drop_subtable_accessor(size_t) noexcept {}

// The adjust hooks from here to adjust_acc_clear do nothing by default. A column that keeps
// accessors or other state tied to row numbers has to override them, or that state goes stale when
// rows are inserted, erased or moved.
void ColumnBase::adjust_acc_insert_rows(size_t, size_t) noexcept {}

void ColumnBase::adjust_acc_erase_row(size_t) noexcept {}

void ColumnBase::adjust_acc_move_over(size_t, size_t) noexcept {}

void ColumnBase::adjust_acc_swap_rows(size_t, size_t) noexcept {}

void ColumnBase::adjust_acc_move_row(size_t, size_t) noexcept {}

void ColumnBase::adjust_acc_merge_rows(size_t, size_t) noexcept {}

void ColumnBase::adjust_acc_clear() noexcept {}

void ColumnBase::mark(int) noexcept {}

void ColumnBase::bump_link_origin_version() noexcept {}

// An override has to call this one too, as ColumnBaseWithIndex does, or the cached column index no
// longer matches the table.
void ColumnBase::refresh_accessor_tree(size_t new_col_ndx, const Spec&)
{
    m_column_ndx = new_col_ndx;
}

void ColumnBase::verify_in_table(const Table&, size_t column_ndx) const
{
    verify();
    // Catches a column whose cached index was not refreshed after columns were inserted, removed
    // or moved.
    TESSEL_ASSERT_3(column_ndx, ==, m_column_ndx);
}

void ColumnBase::discard_child_accessors() noexcept {}

// Makes the first leaf, then puts inner nodes over what exists until done, lowering rest_size by
// the elements placed. With fixed_height 0 it grows until nothing is left; otherwise it stops at
// exactly that height, even with elements remaining. With a node maximum of 4 and 10 elements, the
// first leaf takes 4, and the root made over it gets two more leaves, of 4 and 2.
ref_type ColumnBase::build(size_t& rest_size, size_t fixed_height, Allocator& alloc, CreateHandler& handler)
{
    size_t rest = rest_size;
    // A size of 0 still makes one empty leaf, so the result is a real root.
    size_t leaf_size = std::min(rest, size_t(TESSEL_MAX_BPNODE_SIZE));
    // Holds the tree made so far; freed with everything below it when a
    // later step fails.
    _impl::RefDestroyGuard node(handler.make_leaf(leaf_size), alloc);
    rest -= leaf_size;
    size_t made = leaf_size;
    size_t height = 1;
    size_t elems_per_child = TESSEL_MAX_BPNODE_SIZE; // of a node over subtrees of this height
    for (;;) {
        // A subtree of fixed height that runs out of elements keeps gaining levels, with
        // single-child nodes if need be, so that the leaves of the whole tree lie at one depth.
        if (fixed_height != 0 ? fixed_height == height : rest == 0) {
            rest_size = rest;
            return node.release();
        }
        Array inner(alloc);
        inner.create(Array::type_InnerBptreeNode);
        _impl::DeepDestroyGuard inner_guard(inner);
        // The first slot holds the elements per full child and the last the total, both stored as
        // 2 * n + 1. In the example of 4 and 10 these are 9 and 21.
        inner.add(int64_t(2 * elems_per_child + 1));
        inner.add(int64_t(node.get()));
        // Ownership passes only once the add has succeeded. Releasing earlier would leak the
        // subtree if add throws; not releasing would free it twice, since the guard on inner frees
        // its children too.
        node.release(); // now below inner
        for (size_t num_children = 1; rest != 0 && num_children < TESSEL_MAX_BPNODE_SIZE; ++num_children) {
            size_t before = rest;
            // The recursion builds a sibling as tall as the first child and lowers rest itself, so
            // the difference from before is the number of elements in that child.
            _impl::RefDestroyGuard child(build(rest, height, alloc, handler), alloc);
            inner.add(int64_t(child.get()));
            child.release();
            made += before - rest;
        }
        inner.add(int64_t(2 * made + 1));
        inner_guard.release();
        // The new inner node becomes the tree made so far, and the next round either returns it or
        // puts another level over it.
        node.reset(inner.get_ref());
        ++height;
        // With a maximum of 4, a child holds 4 elements in the first inner level, 16 in the next
        // and 64 in the one after.
        elems_per_child *= TESSEL_MAX_BPNODE_SIZE;
    }
}

namespace {

// A leaf splits when full: a leaf root counting more holds damage (a leaf of
// zero-width elements keeps any count in its header alone), and holds no
// rows, marked.
size_t leaf_rows(size_t n, const Allocator& alloc) noexcept
{
    if (TESSEL_UNLIKELY(n > TESSEL_MAX_BPNODE_SIZE)) {
        const_cast<Allocator&>(alloc).note_damage();
        return 0;
    }
    return n;
}

// The element count of a tree without leaf overhead: an inner root's
// total, else the leaf's size.
size_t tree_size(const char* header, const Allocator& alloc) noexcept
{
    if (Array::get_is_inner_bptree_node_from_header(header)) {
        // The smallest inner node has three slots: elements per child, one child, and the total. A
        // stored total of 21 halves to 10.
        size_t n = Array::get_size_from_header(header);
        // An inner node too short for its count is damage: it holds nothing.
        return n < 3 ? 0 : size_t(Array::get(header, n - 1) / 2);
    }
    return leaf_rows(Array::get_size_from_header(header), alloc);
}

// Rows of a nullable integer tree: its leaves hold a null marker each.
size_t nullable_tree_size(const char* header, const Allocator& alloc) noexcept
{
    if (Array::get_is_inner_bptree_node_from_header(header))
        return tree_size(header, alloc);
    // A leaf without its null marker holds no rows.
    size_t n = Array::get_size_from_header(header);
    // The marker takes one slot, so a leaf of 5 slots holds 4 rows. Zero is tested first because 0
    // - 1 would wrap around to a huge count.
    return n == 0 ? 0 : leaf_rows(n - 1, alloc);
}

// The header of a top array's first child. A top of no children, or of no
// refs, is damage: it reads as itself, a node of no rows, and marks.
const char* first_child(MemRef top, Allocator& alloc) noexcept
{
    const char* header = top.get_addr();
    if (Array::get_size_from_header(header) == 0 || !Array::get_hasrefs_from_header(header)) {
        alloc.note_damage();
        return header;
    }
    return Array::held_child(alloc, top, 0);
}

// Rows of a string or binary leaf: a leaf with refs and without the
// context flag keeps its values' ends in its first child.
size_t blob_leaf_size(MemRef leaf, Allocator& alloc) noexcept
{
    const char* header = leaf.get_addr();
    // The size of such a leaf counts its child arrays, not its rows, so the count is taken from
    // the array of ends.
    if (Array::get_hasrefs_from_header(header) && !Array::get_context_flag_from_header(header))
        return leaf_rows(Array::get_size_from_header(first_child(leaf, alloc)), alloc);
    return leaf_rows(Array::get_size_from_header(header), alloc);
}

} // namespace

// Counts the slots of a leaf root as they are. A nullable integer leaf, whose marker takes a slot,
// has to go through column_size_from_ref instead.
size_t ColumnBase::get_size_from_ref(ref_type root_ref, Allocator& alloc) noexcept
{
    return tree_size(alloc.translate(root_ref), alloc);
}

// Finds the row count by column type, since the types keep it in different places. The nullable
// flag matters to the three integer-stored types alone; timestamp seconds are counted as nullable
// whatever it says.
size_t ColumnBase::column_size_from_ref(ColumnType type, ref_type root_ref, Allocator& alloc, bool nullable)
{
    const MemRef root(alloc.translate(root_ref), root_ref);
    const char* header = root.get_addr();
    switch (type) {
        case col_type_Int:
        case col_type_Bool:
        case col_type_OldDateTime:
            return nullable ? nullable_tree_size(header, alloc) : tree_size(header, alloc);
        case col_type_String:
            if (Array::get_is_inner_bptree_node_from_header(header))
                return tree_size(header, alloc);
            return blob_leaf_size(root, alloc);
        case col_type_Binary:
            if (Array::get_is_inner_bptree_node_from_header(header))
                return tree_size(header, alloc);
            // Binary leaves always have refs: the context flag tells a
            // big-blob leaf from a small-binary one.
            if (Array::get_context_flag_from_header(header))
                return leaf_rows(Array::get_size_from_header(header), alloc);
            return leaf_rows(Array::get_size_from_header(first_child(root, alloc)), alloc);
        case col_type_Mixed:
            // The types column, first in the mixed column's top array.
            return tree_size(first_child(root, alloc), alloc);
        case col_type_Timestamp:
            // The seconds, a nullable integer tree, first in the top array.
            return nullable_tree_size(first_child(root, alloc), alloc);
        case col_type_Reserved4:
            return 0;
        case col_type_StringEnum:
        case col_type_Table:
        case col_type_Float:
        case col_type_Double:
        case col_type_Link:
        case col_type_LinkList:
        case col_type_BackLink:
            return tree_size(header, alloc);
    }
    return 0;
}

// --- ColumnBaseSimple ---

void ColumnBaseSimple::destroy() noexcept
{
    // Destroying a detached column does nothing.
    if (m_array->is_attached())
        m_array->destroy_deep();
}

bool ColumnBaseSimple::supports_search_index() const noexcept
{
    TESSEL_ASSERT(!has_search_index());
    return false;
}

bool ColumnBaseSimple::has_search_index() const noexcept
{
    return get_search_index() != nullptr;
}

StringIndex* ColumnBaseSimple::create_search_index()
{
    return nullptr;
}

void ColumnBaseSimple::destroy_search_index() noexcept {}

const StringIndex* ColumnBaseSimple::get_search_index() const noexcept
{
    return nullptr;
}

StringIndex* ColumnBaseSimple::get_search_index() noexcept
{
    return nullptr;
}

void ColumnBaseSimple::set_search_index_ref(ref_type, ArrayParent*, size_t) {}

Allocator& ColumnBaseSimple::get_alloc() const noexcept
{
    return m_array->get_alloc();
}

ref_type ColumnBaseSimple::get_ref() const noexcept
{
    return m_array->get_ref();
}

MemRef ColumnBaseSimple::get_mem() const noexcept
{
    return m_array->get_mem();
}

void ColumnBaseSimple::replace_root_array(std::unique_ptr<Array> new_root)
{
    BpTreeBase::replace_root_accessor(m_array, std::move(new_root));
}

MemRef ColumnBaseSimple::clone_deep(Allocator& target_alloc) const
{
    return Array::clone(m_array->get_mem(), m_array->get_alloc(), target_alloc);
}

void ColumnBaseSimple::detach() noexcept
{
    m_array->detach();
}

bool ColumnBaseSimple::is_attached() const noexcept
{
    return m_array->is_attached();
}

void ColumnBaseSimple::set_parent(ArrayParent* parent, size_t ndx_in_parent) noexcept
{
    m_array->set_parent(parent, ndx_in_parent);
}

size_t ColumnBaseSimple::get_ndx_in_parent() const noexcept
{
    return m_array->get_ndx_in_parent();
}

void ColumnBaseSimple::set_ndx_in_parent(size_t ndx_in_parent) noexcept
{
    m_array->set_ndx_in_parent(ndx_in_parent);
}

void ColumnBaseSimple::update_from_parent(size_t old_baseline) noexcept
{
    m_array->update_from_parent(old_baseline);
}

// The old root accessor is replaced in the assignment, so no reference to it may be kept across
// this call.
void ColumnBaseSimple::grow_root_array(ref_type new_sibling_ref, BpTreeNode::InsertState& state, bool is_append)
{
    m_array = BpTreeNode::make_root_over(*m_array, new_sibling_ref, state, is_append);
}

ref_type ColumnBaseSimple::write_inner(const Array* root, size_t slice_offset, size_t slice_size, size_t table_size,
                                       BpTreeBase::SliceHandler& handler, _impl::OutputStream& out)
{
    // Takes inner roots only; a column whose root is a leaf has to write its slice another way.
    TESSEL_ASSERT(root->is_inner_bptree_node());
    return BpTreeBase::write_slice(*root, slice_offset, slice_size, table_size, handler, out);
}

// --- ColumnBaseWithIndex ---

void ColumnBaseWithIndex::destroy() noexcept
{
    // The accessor stays in place, so has_search_index still answers true afterwards.
    if (m_search_index)
        m_search_index->destroy();
}

bool ColumnBaseWithIndex::supports_search_index() const noexcept
{
    return true;
}

bool ColumnBaseWithIndex::has_search_index() const noexcept
{
    return bool(m_search_index);
}

void ColumnBaseWithIndex::destroy_search_index() noexcept
{
    m_search_index.reset();
}

const StringIndex* ColumnBaseWithIndex::get_search_index() const noexcept
{
    return m_search_index.get();
}

StringIndex* ColumnBaseWithIndex::get_search_index() noexcept
{
    return m_search_index.get();
}

void ColumnBaseWithIndex::set_search_index_ref(ref_type ref, ArrayParent* parent, size_t ndx_in_parent)
{
    // An index is attached once; a column that already has one must drop it first.
    TESSEL_ASSERT(!m_search_index);
    // The index checks that ref is an index root: anything else at this
    // position means the columns array and the spec disagree.
    m_search_index = std::make_unique<StringIndex>(ref, parent, ndx_in_parent, this, get_alloc());
}

void ColumnBaseWithIndex::set_ndx_in_parent(size_t ndx_in_parent) noexcept
{
    // The index ref sits in the parent slot right after the column's own: a column at slot 5 has
    // its index at slot 6.
    if (m_search_index)
        m_search_index->set_ndx_in_parent(ndx_in_parent + 1);
}

void ColumnBaseWithIndex::update_from_parent(size_t old_baseline) noexcept
{
    if (m_search_index)
        m_search_index->update_from_parent(old_baseline);
}

void ColumnBaseWithIndex::refresh_accessor_tree(size_t new_col_ndx, const Spec& spec)
{
    ColumnBase::refresh_accessor_tree(new_col_ndx, spec);
    if (m_search_index)
        m_search_index->refresh_accessor_tree(new_col_ndx, spec);
}

// Ends this column's own index, then moves the other's in, which leaves the other column without
// one.
void ColumnBaseWithIndex::take_over(ColumnBaseWithIndex& other) noexcept
{
    destroy();
    m_search_index = std::move(other.m_search_index);
    // An index reads the values of its target column, which is now this one.
    if (m_search_index)
        m_search_index->set_target(this);
}

// --- Column<T> ---

namespace {

// The value type alone decides whether a column can hold nulls: any T other than int64_t counts as
// nullable here and is expected to have an empty state.
template <class T>
constexpr bool is_nullable_value = !std::is_same_v<T, int64_t>;

inline int64_t value_of(int64_t v) noexcept
{
    return v;
}
// Requires a value to be present; callers test is_null_value first.
inline int64_t value_of(const util::Optional<int64_t>& v) noexcept
{
    return *v;
}
inline bool is_null_value(int64_t) noexcept
{
    return false;
}
inline bool is_null_value(const util::Optional<int64_t>& v) noexcept
{
    return !v;
}

} // namespace

template <class T>
Column<T>::Column(Allocator& alloc, ref_type ref, size_t column_ndx)
    : ColumnBaseWithIndex(column_ndx)
    , m_tree(alloc)
{
    m_tree.attach_root_from_ref(alloc, ref);
}

template <class T>
Column<T>::Column(Allocator& alloc)
    : m_tree(alloc)
{
}

template <class T>
Column<T>::~Column() noexcept = default;

// A fixed height of 0 lets the tree grow as tall as the size needs. The caller owns the returned
// ref.
template <class T>
ref_type Column<T>::create(Allocator& alloc, Array::Type leaf_type, size_t size, T value)
{
    CreateHandler handler(value, alloc, leaf_type);
    size_t rest = size;
    return build(rest, 0, alloc, handler);
}

template <class T>
size_t Column<T>::size_from_ref(ref_type ref, Allocator& alloc) noexcept
{
    const char* header = alloc.translate(ref);
    if (Array::get_is_inner_bptree_node_from_header(header))
        return BpTreeNode::get_tree_size_from_header(header);
    size_t n = Array::get_size_from_header(header);
    // Takes the null marker of a nullable leaf off the count. An inner root needs no such step, as
    // its total counts elements and not leaf slots.
    return is_nullable_value<T> ? n - 1 : n;
}

template <class T>
bool Column<T>::is_nullable() const noexcept
{
    return is_nullable_value<T>;
}

template <class T>
bool Column<T>::is_null(size_t row_ndx) const noexcept
{
    return is_null_value(get(row_ndx));
}

template <class T>
void Column<T>::set_null(size_t row_ndx)
{
    // Decided at compile time: the plain integer column throws and leaves the row as it was.
    if constexpr (!is_nullable_value<T>) {
        throw LogicError(LogicError::null_into_non_nullable_column);
    }
    else {
        // T() is an empty Optional in this branch, so the index files the row under null before
        // the tree gives up the old value.
        if (m_search_index)
            m_search_index->set(row_ndx, T());
        m_tree.set_null(row_ndx);
    }
}

template <class T>
void Column<T>::insert_rows(size_t row_ndx, size_t num_rows_to_insert, size_t prior_num_rows, bool insert_nulls)
{
    TESSEL_ASSERT_3(row_ndx, <=, prior_num_rows);
    // This is 0 for a plain column and null for a nullable one, which is why a nullable column
    // asked for non-null rows must switch to T(0), a real zero.
    T value = T();
    if constexpr (!is_nullable_value<T>) {
        // Asking a plain column for null rows is a caller error that ends the process rather than
        // throwing.
        if (insert_nulls)
            TESSEL_TERMINATE("Assertion failed: !is_null");
    }
    else {
        if (!insert_nulls)
            value = T(0);
    }
    insert(row_ndx == prior_num_rows ? npos : row_ndx, value, num_rows_to_insert);
}

template <class T>
void Column<T>::erase_rows(size_t row_ndx, size_t num_rows_to_erase, size_t prior_num_rows, bool)
{
    // Rows go one at a time through erase, so that the index, if there is one, drops each row
    // along with the tree.
    _impl::erase_rows_from_last(row_ndx, num_rows_to_erase, prior_num_rows, [this](size_t i, bool is_last) {
        erase(i, is_last);
    });
}

template <class T>
void Column<T>::move_last_row_over(size_t row_ndx, size_t prior_num_rows, bool)
{
    // Also rules out a count of 0, for which the subtraction below would wrap. With 10 rows, the
    // last row passed on is 9.
    TESSEL_ASSERT_3(row_ndx, <, prior_num_rows);
    move_last_over(row_ndx, prior_num_rows - 1);
}

template <class T>
void Column<T>::clear(size_t, bool)
{
    clear();
}

template <class T>
void Column<T>::swap_rows(size_t row_ndx_1, size_t row_ndx_2)
{
    TESSEL_ASSERT_3(row_ndx_1, <, size());
    TESSEL_ASSERT_3(row_ndx_2, <, size());
    // Both values are read before either row is written. A row swapped with itself just gets its
    // own value back twice.
    T value_1 = get(row_ndx_1);
    T value_2 = get(row_ndx_2);
    // Each row is re-filed in place (no other row moves) and stored before
    // the other one is, so that the column always holds what is filed.
    if (m_search_index)
        m_search_index->set(row_ndx_1, value_2);
    m_tree.set(row_ndx_1, value_2);
    if (m_search_index)
        m_search_index->set(row_ndx_2, value_1);
    m_tree.set(row_ndx_2, value_1);
}

template <class T>
void Column<T>::destroy() noexcept
{
    ColumnBaseWithIndex::destroy();
    m_tree.destroy();
}

// A null row gives a default StringData. Otherwise the result points into the caller's buffer and
// holds only until that buffer changes. The value 258 becomes the bytes 2 and 1 followed by six
// zeros.
template <class T>
StringData Column<T>::get_index_data(size_t row_ndx, StringIndex::StringConversionBuffer& buffer) const noexcept
{
    T value = get(row_ndx);
    if (is_null_value(value))
        return StringData();
    int64_t v = value_of(value);
    // Little-endian on every host this system runs on (array_direct.hpp).
    std::memcpy(buffer.data(), &v, sizeof v);
    return StringData(buffer.data(), sizeof v);
}

template <class T>
StringIndex* Column<T>::create_search_index()
{
    TESSEL_ASSERT(!has_search_index());
    TESSEL_ASSERT(supports_search_index());
    // The callback relies on m_search_index being set by the time it runs, as
    // populate_search_index asserts.
    return _impl::create_filled_index(m_search_index, this, m_tree.get_alloc(), [this] {
        populate_search_index();
    });
}

template <class T>
void Column<T>::populate_search_index()
{
    TESSEL_ASSERT(has_search_index());
    m_search_index->insert_all_rows(size());
}

template <class T>
void Column<T>::replace_root_array(std::unique_ptr<Array> new_root)
{
    m_tree.replace_root(std::move(new_root));
}

template <class T>
MemRef Column<T>::clone_deep(Allocator& target_alloc) const
{
    // Copies the tree of values alone; a search index is not part of the clone.
    return Array::clone(m_tree.get_mem(), m_tree.get_alloc(), target_alloc);
}

template <class T>
ref_type Column<T>::write(size_t slice_offset, size_t slice_size, size_t table_size, _impl::OutputStream& out) const
{
    return m_tree.write(slice_offset, slice_size, table_size, out);
}

template <class T>
void Column<T>::set_ndx_in_parent(size_t ndx_in_parent) noexcept
{
    // The base class moves the index to the slot after the column's, and the tree takes the slot
    // itself, so both follow when columns shift.
    ColumnBaseWithIndex::set_ndx_in_parent(ndx_in_parent);
    m_tree.set_ndx_in_parent(ndx_in_parent);
}

template <class T>
void Column<T>::update_from_parent(size_t old_baseline) noexcept
{
    ColumnBaseWithIndex::update_from_parent(old_baseline);
    m_tree.update_from_parent(old_baseline);
}

// The sign is the reverse of strcmp: 1 means that the first row holds the smaller value. Null
// ranks below any number and equal to another null, so 3 against 7 gives 1, 7 against 3 gives -1,
// and null against 3 gives 1.
template <class T>
int Column<T>::compare_values(size_t row_1, size_t row_2) const noexcept
{
    T value_1 = get(row_1);
    T value_2 = get(row_2);
    bool null_1 = is_null_value(value_1);
    bool null_2 = is_null_value(value_2);
    if (null_1 || null_2) {
        if (null_1 && null_2)
            return 0;
        return null_1 ? 1 : -1;
    }
    int64_t a = value_of(value_1);
    int64_t b = value_of(value_2);
    return a == b ? 0 : a < b ? 1 : -1;
}

template <class T>
void Column<T>::refresh_accessor_tree(size_t new_col_ndx, const Spec& spec)
{
    // The tree picks up its current root first, so the column is readable again by the time the
    // index refreshes.
    m_tree.init_from_parent();
    ColumnBaseWithIndex::refresh_accessor_tree(new_col_ndx, spec);
}

template <class T>
void Column<T>::set(size_t row_ndx, T value)
{
    // The index reads the old value from the column, so it goes first.
    if (m_search_index)
        m_search_index->set(row_ndx, value);
    m_tree.set(row_ndx, value);
}

// Adds in unsigned arithmetic, where overflow wraps instead of being undefined, so the largest
// int64_t plus 1 becomes the smallest. Storing through set keeps the index in step.
template <class T>
void Column<T>::adjust(size_t row_ndx, int64_t diff)
{
    T value = get(row_ndx);
    // A null has nothing to add to, and the throw comes before any change.
    if (is_null_value(value))
        throw LogicError(LogicError::illegal_combination);
    set(row_ndx, T(int64_t(uint64_t(value_of(value)) + uint64_t(diff))));
}

template <class T>
void Column<T>::add(T value)
{
    insert(npos, value, 1);
}

template <class T>
void Column<T>::append(const T* values, size_t count)
{
    // The bulk append writes to the tree alone, so an indexed column takes the slower path and
    // files the values one by one through add.
    if (m_search_index) {
        for (size_t i = 0; i < count; ++i)
            add(values[i]);
        return;
    }
    m_tree.append(values, count);
}

template <class T>
void Column<T>::insert(size_t row_ndx, T value, size_t num_rows)
{
    size_t old_size = size();
    // Both npos and the current size mean an append. The tree is told npos, but the index needs
    // the real row number, hence old_size, read before the tree grows. Appending 2 values to 10
    // rows files them as rows 10 and 11.
    bool is_append = row_ndx == npos || row_ndx == old_size;
    m_tree.insert(is_append ? npos : row_ndx, value, num_rows);
    // The index renumbers the rows from row_ndx on once, then files the new
    // ones where they now are.
    if (m_search_index)
        m_search_index->insert(is_append ? old_size : row_ndx, value, num_rows, is_append);
}

template <class T>
void Column<T>::erase(size_t row_ndx, bool is_last)
{
    // The index goes first, while the tree still holds the value under which the row is filed.
    if (m_search_index)
        m_search_index->erase(row_ndx, is_last);
    m_tree.erase(row_ndx, is_last);
}

template <class T>
void Column<T>::move_last_over(size_t row_ndx, size_t last_row_ndx)
{
    TESSEL_ASSERT_3(row_ndx, <=, last_row_ndx);
    // Only the last row changes its number, so the index is told is_last even for a row in the
    // middle, to keep it from renumbering the rows behind. Removing row 2 of 10 drops the entry of
    // row 2, then turns the entry of row 9 into 2. The value of the last row has to be read before
    // the tree moves it.
    if (m_search_index) {
        m_search_index->erase(row_ndx, true);
        if (row_ndx != last_row_ndx)
            m_search_index->update_row_index(get(last_row_ndx), last_row_ndx, row_ndx);
    }
    m_tree.move_last_over(row_ndx, last_row_ndx);
}

template <class T>
void Column<T>::clear()
{
    if (m_search_index)
        m_search_index->clear();
    m_tree.clear();
}

// Adds diff to the values at or above limit: with limit 5 and diff 1, the values 3, 5, 8 become 3,
// 6, 9. The nullable column does not support it.
template <class T>
void Column<T>::adjust_ge(int64_t limit, int64_t diff)
{
    if constexpr (std::is_same_v<T, int64_t>) {
        if (diff == 0)
            return;
        if (m_search_index) {
            // The index must hear of every changed value.
            size_t n = size();
            // Each row is visited once, so a value that was raised is not raised again.
            for (size_t i = 0; i < n; ++i) {
                int64_t v = get(i);
                if (v >= limit)
                    set(i, int64_t(uint64_t(v) + uint64_t(diff)));
            }
            return;
        }
        // A leaf root is the whole tree and is adjusted directly; with an inner root the values
        // lie in the leaves below it.
        if (m_tree.root_is_leaf()) {
            m_tree.get_root_array().adjust_ge(limit, diff);
            return;
        }
        BpTreeBase::adjust_ge_in_leaves(m_tree.get_root_array(), limit, diff);
    }
    else {
        TESSEL_ASSERT(false);
        // The casts keep the unused parameters from drawing warnings in this branch.
        static_cast<void>(limit);
        static_cast<void>(diff);
    }
}

template <class T>
size_t Column<T>::find_first(T value, size_t begin, size_t end) const
{
    TESSEL_ASSERT_3(begin, <=, size());
    TESSEL_ASSERT(end == npos || (begin <= end && end <= size()));
    // The index lookup takes no row range, so it serves only a search of the whole column. An end
    // given as the size, rather than npos, scans the tree.
    if (m_search_index && begin == 0 && end == npos)
        return m_search_index->find_first(value);
    return m_tree.find_first(value, begin, end);
}

template <class T>
void Column<T>::find_all(Column<int64_t>& result, T value, size_t begin, size_t end) const
{
    TESSEL_ASSERT_3(begin, <=, size());
    TESSEL_ASSERT(end == npos || (begin <= end && end <= size()));
    if (m_search_index && begin == 0 && end == npos) {
        m_search_index->find_all(result, value);
        // Returns here so that the scan below does not report the matches a second time.
        return;
    }
    m_tree.find_all(result, value, begin, end);
}

// Makes this column read the other's tree and index. The index is already aimed at this column
// while the old root is still in place, so nothing may read through it until the swap is done. The
// other column ends up detached and has no rows to offer.
template <class T>
void Column<T>::take_over(Column& other) noexcept
{
    ColumnBaseWithIndex::take_over(other);
    m_tree.swap_root(other.m_tree);
    other.m_tree.detach();
}

// The member templates are defined in this source file, so a further value type needs its own
// instantiation here to link.
template class Column<int64_t>;
template class Column<util::Optional<int64_t>>;

} // namespace tessel
