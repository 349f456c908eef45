/*
 * Stores one byte string or null per row, either in a single root leaf or in a B+tree of leaves. A
 * leaf is either small, with the bytes of its values packed together, or big, with a blob of its
 * own for each value; a flag in its header tells which. Setting or inserting a value too large for
 * a small leaf first converts that leaf, and no leaf is converted back. The root accessor's
 * concrete type follows the root node's kind, so each operation asks for the kind before it casts,
 * and whatever changes the kind must replace the accessor. Values kept in chunks are read piece by
 * piece through get_at, on which read_whole and the comparison are built.
 */
#include <tessel/column_binary.hpp>

#include <algorithm>
#include <string>
#include <tuple>

#include <tessel/exceptions.hpp>
#include <tessel/impl/destroy_guard.hpp>
#include <tessel/impl/output_stream.hpp>

namespace tessel {

namespace {

// Only meaningful for a leaf: make_accessor rules out an inner node before it asks.
bool is_big_leaf(const char* header) noexcept
{
    return Array::get_context_flag_from_header(header);
}

// The bytes a value takes once stored: a zero byte added to it is part of
// it, and counts towards the small-leaf limit.
size_t stored_size(BinaryData value, bool add_zero_term) noexcept
{
    // "abc" with a zero byte takes 4 bytes, so a value of exactly the small-leaf limit fits
    // without the zero byte but forces a big leaf with it.
    return value.size() + (add_zero_term ? 1 : 0);
}

// The rows a leaf holds: a small leaf keeps them in its offsets.
size_t rows_of_leaf(MemRef leaf, Allocator& alloc) noexcept
{
    const char* header = leaf.get_addr();
    if (is_big_leaf(header))
        return Array::get_size_from_header(header);
    // A small leaf's own size counts its child arrays, not its rows, so the rows are read from
    // child 0. The header is checked before the child is followed; a node without such children
    // counts as 0 rows, which callers then find at odds with what the parent says.
    if (Array::get_size_from_header(header) >= 2 && Array::get_hasrefs_from_header(header))
        return Array::get_size_from_header(Array::held_child(alloc, leaf, 0));
    return 0;
}

// The leaf below an inner root that holds row_ndx, and the row's index in
// it; null, marked, when the leaf holds other than its parent says, whose
// index would be another row's.
MemRef leaf_holding(MemRef root, size_t row_ndx, Allocator& alloc, size_t& ndx_in_leaf) noexcept
{
    // Set by find_leaf to the number of rows the parent gives this leaf.
    size_t covered;
    MemRef leaf;
    std::tie(leaf, ndx_in_leaf) = BpTreeNode::find_leaf(root, row_ndx, alloc, covered);
    if (TESSEL_UNLIKELY(rows_of_leaf(leaf, alloc) != covered)) {
        // This runs under noexcept readers, so the damage is noted rather than thrown. Callers
        // test get_addr() and read the row as having no value.
        alloc.note_damage();
        return MemRef();
    }
    return leaf;
}

// Whether the leaf's entry is null, without reading the value: get takes a
// chunked one for null.
bool entry_is_null(MemRef leaf, size_t ndx, Allocator& alloc) noexcept
{
    // A big leaf has one ref per row, and 0 stands for null. Testing the ref tells a null from a
    // chunked value, which is present although get returns nothing for it.
    if (is_big_leaf(leaf.get_addr()))
        return Array::get(leaf.get_addr(), ndx) == 0;
    return ArrayBinary::get_from_header(leaf, ndx, alloc).is_null();
}

// The bytes of one value in order, piece by piece as get_at hands them out,
// so that a chunked value is read where it lies.
class PieceCursor {
public:
    PieceCursor(const BinaryColumn& column, size_t row_ndx) noexcept
        : m_column(column)
        , m_row_ndx(row_ndx)
    {
    }
    // Bytes at hand, loading the next piece when the current one is used
    // up; 0 at the end of the value.
    size_t available() noexcept
    {
        // A loop, not a single test, because an empty piece may be followed by more. The first
        // call enters it too, as offset and piece size both start at 0, and so loads the first
        // piece.
        while (m_offset == m_piece.size() && m_more) {
            m_piece = m_column.get_at(m_row_ndx, m_pos);
            m_offset = 0;
            // get_at sets the position to 0 after the last piece, and 0 is also where a value
            // starts. Without this flag the next call would begin the value again.
            m_more = m_pos != 0;
        }
        return m_piece.size() - m_offset;
    }
    const char* data() const noexcept
    {
        return m_piece.data() + m_offset;
    }
    void skip(size_t n) noexcept
    {
        // n must not exceed what available() last returned; the loading test looks for an offset
        // equal to the piece size and would miss one beyond it.
        m_offset += n;
    }

private:
    const BinaryColumn& m_column;
    size_t m_row_ndx;
    size_t m_pos = 0;
    // A view into the column's memory, so the column must not change while the cursor is in use.
    BinaryData m_piece;
    size_t m_offset = 0;
    bool m_more = true;
};

// The same values in a new big-blob leaf, published in the small leaf's
// place (parent may be null at the root) once complete; only then is the
// small leaf freed. When anything fails the new leaf is freed and the
// parent still names the small leaf. Returns the new leaf.
MemRef convert_to_big_leaf(MemRef small_mem, ArrayParent* parent, size_t ndx_in_parent, Allocator& alloc,
                           bool nullable)
{
    ArrayBinary small(alloc);
    small.init_from_mem(small_mem);
    _impl::refuse_overfull_leaf(small);
    ArrayBigBlobs big(alloc, nullable);
    big.create();
    // In place before the first add, so that a failure halfway also frees the blobs already
    // copied.
    _impl::DeepDestroyGuard guard(big);
    // The stored bytes already hold any zero byte.
    for (size_t i = 0; i < small.size(); ++i)
        big.add(small.get(i), false);
    if (parent)
        parent->update_child_ref(ndx_in_parent, big.get_ref());
    // Once the parent names the new leaf, the guard must let go, or it would free a leaf in use.
    guard.release();
    // Views into the small leaf's bytes end here, as does small_mem itself; callers go on with the
    // returned leaf. At a root without a parent nothing else records the new ref, so the caller
    // must install it.
    Array::destroy_deep(small_mem, alloc);
    return big.get_mem();
}

// Sets one value in a leaf below an inner root.
class SetLeafElem : public BpTreeNode::UpdateHandler {
public:
    SetLeafElem(Allocator& alloc, BinaryData value, bool add_zero_term, bool nullable) noexcept
        : m_alloc(alloc)
        , m_value(value)
        , m_add_zero_term(add_zero_term)
        , m_nullable(nullable)
    {
    }

    // Takes one of three ways: a small value into a small leaf, a large value into a small leaf
    // converted first, or any value into a leaf that is already big.
    void update_in_leaf(MemRef leaf_mem, ArrayParent& parent, size_t leaf_ndx_in_parent, size_t elem_ndx_in_leaf,
                        size_t covered) override
    {
        bool fits_small = stored_size(m_value, m_add_zero_term) <= BinaryColumn::small_value_max_size;
        // Both conditions are needed: a big leaf accepts short values as well and stays big.
        if (!is_big_leaf(leaf_mem.get_addr()) && fits_small) {
            ArrayBinary leaf(m_alloc);
            leaf.init_from_mem(leaf_mem);
            // The row count is compared with the parent's share before anything is written, so a
            // mismatch leaves the leaf as it was.
            _impl::refuse_leaf_of_other_share(leaf, covered);
            // A write can give the leaf a new ref, which reaches the tree only through the parent
            // set here.
            leaf.set_parent(&parent, leaf_ndx_in_parent);
            leaf.set(elem_ndx_in_leaf, m_value, m_add_zero_term);
            return;
        }
        if (!is_big_leaf(leaf_mem.get_addr())) {
            // Before the conversion copies it.
            _impl::refuse_leaf_of_other_share(m_alloc, rows_of_leaf(leaf_mem, m_alloc), covered,
                                              leaf_mem.get_ref());
            // The old leaf is gone after this call, so leaf_mem must take the new one. The parent
            // has already been given its ref.
            leaf_mem = convert_to_big_leaf(leaf_mem, &parent, leaf_ndx_in_parent, m_alloc, m_nullable);
        }
        ArrayBigBlobs leaf(m_alloc, m_nullable);
        leaf.init_from_mem(leaf_mem);
        // For a leaf that was big from the start this is the first check of its row count.
        _impl::refuse_leaf_of_other_share(leaf, covered);
        leaf.set_parent(&parent, leaf_ndx_in_parent);
        leaf.set(elem_ndx_in_leaf, m_value, m_add_zero_term);
    }

private:
    Allocator& m_alloc;
    BinaryData m_value;
    bool m_add_zero_term;
    bool m_nullable;
};

} // namespace

// The erasing side of the tree walk. The tree does the descent and the bookkeeping of inner nodes;
// this handler knows the two leaf kinds and installs a new root accessor when the tree shrinks to
// a single leaf or to nothing.
class BinaryColumn::EraseLeafElem : public BpTreeNode::EraseHandler {
public:
    explicit EraseLeafElem(BinaryColumn& column) noexcept
        : m_column(column)
    {
    }

    // Returns true, with the leaf untouched, when its only row is the one to go: the leaf as a
    // whole is then to be dropped. Otherwise the row is erased and the result is false.
    bool erase_in_leaf(MemRef leaf_mem, ArrayParent& parent, size_t leaf_ndx_in_parent,
                       size_t elem_ndx_in_leaf) override
    {
        Allocator& alloc = m_column.get_alloc();
        if (is_big_leaf(leaf_mem.get_addr())) {
            ArrayBigBlobs leaf(alloc, m_column.m_nullable);
            leaf.init_from_mem(leaf_mem);
            return erase(leaf, parent, leaf_ndx_in_parent, elem_ndx_in_leaf);
        }
        ArrayBinary leaf(alloc);
        leaf.init_from_mem(leaf_mem);
        return erase(leaf, parent, leaf_ndx_in_parent, elem_ndx_in_leaf);
    }

    void free_leaf(MemRef leaf_mem) noexcept override
    {
        // Deep, because both leaf kinds keep their bytes in child arrays that would otherwise
        // leak.
        Array::destroy_deep(leaf_mem, m_column.get_alloc());
    }

    void root_to_leaf(MemRef leaf_mem) override
    {
        // The remaining leaf may be of either kind, so the accessor is chosen from its header.
        m_column.replace_root_array(m_column.make_accessor(leaf_mem));
    }

    void root_to_empty_leaf() override
    {
        Allocator& alloc = m_column.get_alloc();
        MemRef mem = ArrayBinary::create_array(0, alloc, BinaryData());
        // Until the root accessor owns the new leaf, a failure in making or installing that
        // accessor would leak it; hence the release comes last.
        _impl::RefDestroyGuard guard(mem.get_ref(), alloc);
        m_column.replace_root_array(m_column.make_accessor(mem));
        guard.release();
    }

private:
    template <class Leaf>
    static bool erase(Leaf& leaf, ArrayParent& parent, size_t leaf_ndx_in_parent, size_t elem_ndx_in_leaf)
    {
        // npos means the last row, for which index 0 is checked instead: that refuses an empty
        // leaf, whose size() - 1 below would wrap around.
        _impl::refuse_past_leaf(leaf, elem_ndx_in_leaf == npos ? 0 : elem_ndx_in_leaf);
        if (leaf.size() == 1)
            return true;
        leaf.set_parent(&parent, leaf_ndx_in_parent);
        // For npos in a leaf of 5 rows this erases index 4.
        leaf.erase(elem_ndx_in_leaf == npos ? leaf.size() - 1 : elem_ndx_in_leaf);
        return false;
    }

    BinaryColumn& m_column;
};

// Makes small leaves only: the default is null or empty, and both fit.
class BinaryColumn::CreateHandler : public ColumnBase::CreateHandler {
public:
    CreateHandler(Allocator& alloc, BinaryData default_value) noexcept
        : m_alloc(alloc)
        , m_default(default_value)
    {
    }
    ref_type make_leaf(size_t size) override
    {
        return ArrayBinary::create_array(size, m_alloc, m_default).get_ref();
    }

private:
    Allocator& m_alloc;
    // A view, not a copy. What create passes is null or a string literal, and both outlast the
    // handler.
    BinaryData m_default;
};

// Copies a range of rows from one leaf into another allocator. m_alloc is where the source leaf
// lives; the target comes with each call.
class BinaryColumn::SliceHandler : public BpTreeBase::SliceHandler {
public:
    explicit SliceHandler(Allocator& alloc) noexcept
        : m_alloc(alloc)
    {
    }
    MemRef copy_leaf_range(MemRef leaf_mem, size_t offset, size_t size, Allocator& target_alloc) override
    {
        if (is_big_leaf(leaf_mem.get_addr())) {
            // A plain Array will do for a big leaf: its entries are refs, one per row, and the
            // blobs they name are cloned along. A small leaf needs its own type, since its rows
            // are ranges within shared bytes.
            Array leaf(m_alloc);
            leaf.init_from_mem(leaf_mem);
            return leaf.slice_and_clone_children(offset, size, target_alloc);
        }
        ArrayBinary leaf(m_alloc);
        leaf.init_from_mem(leaf_mem);
        return leaf.slice(offset, size, target_alloc);
    }

private:
    Allocator& m_alloc;
};

// --- Accessors ---

BinaryColumn::BinaryColumn(Allocator& alloc, ref_type ref, bool nullable, size_t column_ndx)
    : ColumnBaseSimple(nullptr, column_ndx)
    , m_nullable(nullable)
{
    // No root accessor exists before this line, so the allocator is passed along instead of being
    // asked of the column.
    m_array = make_accessor(MemRef(alloc.translate(ref), ref), alloc);
}

BinaryColumn::~BinaryColumn() noexcept = default;

std::unique_ptr<Array> BinaryColumn::make_accessor(MemRef mem) const
{
    return make_accessor(mem, get_alloc());
}

// The concrete type chosen here is what the casts to BpTreeNode, small root and big root elsewhere
// rely on. The accessor returned has no parent yet.
std::unique_ptr<Array> BinaryColumn::make_accessor(MemRef mem, Allocator& alloc) const
{
    const char* header = mem.get_addr();
    // Inner nodes are sorted out first, because the flag tested below tells apart leaves only.
    if (Array::get_is_inner_bptree_node_from_header(header)) {
        auto node = std::make_unique<BpTreeNode>(alloc);
        node->init_from_mem(mem);
        return node;
    }
    if (is_big_leaf(header)) {
        auto leaf = std::make_unique<ArrayBigBlobs>(alloc, m_nullable);
        leaf->init_from_mem(mem);
        return leaf;
    }
    auto leaf = std::make_unique<ArrayBinary>(alloc);
    leaf->init_from_mem(mem);
    return leaf;
}

ref_type BinaryColumn::create(Allocator& alloc, size_t size, bool nullable)
{
    // BinaryData() is null, whereas a pointer with length 0 is an empty value that is present.
    // Non-nullable columns start with the latter.
    CreateHandler handler(alloc, nullable ? BinaryData() : BinaryData("", 0));
    size_t rest = size;
    return build(rest, 0, alloc, handler);
}

size_t BinaryColumn::size() const noexcept
{
    if (!root_is_leaf())
        return static_cast<const BpTreeNode&>(*m_array).get_tree_size();
    if (root_is_big())
        return big_root().size();
    return small_root().size();
}

// Stores the string with a zero byte after it, so "abc" takes 4 bytes. A null is refused in a
// non-nullable column before anything changes.
void BinaryColumn::set_string(size_t row_ndx, StringData value)
{
    if (value.is_null() && !m_nullable)
        throw LogicError(LogicError::null_into_non_nullable_column);
    // A null has no bytes to end with a zero byte.
    set(row_ndx, BinaryData(value.data(), value.size()), !value.is_null());
}

bool BinaryColumn::is_nullable() const noexcept
{
    return m_nullable;
}

bool BinaryColumn::is_null(size_t row_ndx) const noexcept
{
    // Agrees with get, which returns an empty value for a null found in a non-nullable column.
    if (!m_nullable)
        return false;
    if (root_is_leaf())
        return root_is_big() ? big_root().is_null(row_ndx) : small_root().is_null(row_ndx);
    Allocator& alloc = get_alloc();
    size_t ndx_in_leaf;
    MemRef leaf = leaf_holding(m_array->get_mem(), row_ndx, alloc, ndx_in_leaf);
    // A row whose leaf does not match its parent counts as null.
    return !leaf.get_addr() || entry_is_null(leaf, ndx_in_leaf, alloc);
}

void BinaryColumn::set_null(size_t row_ndx)
{
    set(row_ndx, BinaryData(), false);
}

// --- Reading ---

BinaryData BinaryColumn::get(size_t row_ndx) const noexcept
{
    // A chunked value comes out of this method as null, or as empty when the column is not
    // nullable; read_whole and get_at return its bytes.
    BinaryData value;
    if (root_is_leaf()) {
        value = root_is_big() ? big_root().get(row_ndx) : small_root().get(row_ndx);
    }
    else {
        Allocator& alloc = get_alloc();
        size_t ndx_in_leaf;
        MemRef leaf = leaf_holding(m_array->get_mem(), row_ndx, alloc, ndx_in_leaf);
        if (leaf.get_addr())
            value = is_big_leaf(leaf.get_addr()) ? ArrayBigBlobs::get_from_header(leaf, ndx_in_leaf, alloc)
                                                 : ArrayBinary::get_from_header(leaf, ndx_in_leaf, alloc);
    }
    // Whatever the root, so that a direct caller reads the same value once
    // the column has grown an inner root.
    if (!m_nullable && value.is_null())
        return BinaryData("", 0);
    return value;
}

// Finds the leaf once so that leaf_get can read several of its rows without a new descent.
// leaf_rows tells the caller how far the leaf reaches.
MemRef BinaryColumn::get_leaf(size_t row_ndx, size_t& ndx_in_leaf, size_t& leaf_rows) const
{
    ndx_in_leaf = row_ndx;
    // In a root leaf the row is its own index. With 10 rows and row 12 asked for, leaf_rows
    // becomes 13, so the requested row still lies inside the range handed out.
    if (root_is_leaf()) {
        // A row past the root leaf reads as damage, value by value.
        leaf_rows = std::max(size(), row_ndx + 1);
        return m_array->get_mem();
    }
    Allocator& alloc = get_alloc();
    auto span = static_cast<const BpTreeNode&>(*m_array).find_leaf_span(row_ndx);
    size_t rows = rows_of_leaf(span.mem, alloc);
    // The leaf's real row count is held against the span its parent gives before the leaf is
    // handed out, because leaf_get makes no such check.
    BpTreeNode::check_leaf_span(alloc, span, rows, node_role::binary_tree);
    ndx_in_leaf = span.ndx_in_leaf;
    leaf_rows = rows;
    return span.mem;
}

// Takes a leaf and index from get_leaf, which hold only until the column changes, and returns what
// get would for the same row.
BinaryData BinaryColumn::leaf_get(MemRef leaf, size_t ndx) const noexcept
{
    Allocator& alloc = get_alloc();
    BinaryData value = is_big_leaf(leaf.get_addr()) ? ArrayBigBlobs::get_from_header(leaf, ndx, alloc)
                                                    : ArrayBinary::get_from_header(leaf, ndx, alloc);
    if (!m_nullable && value.is_null())
        return BinaryData("", 0);
    return value;
}

// Start with pos 0 and call again with the pos handed back until it is 0 once more. The caller
// must not alter pos in between.
BinaryData BinaryColumn::get_at(size_t row_ndx, size_t& pos) const noexcept
{
    size_t ndx = row_ndx;
    TESSEL_ASSERT_3(ndx, <, size());
    Allocator& alloc = get_alloc();
    MemRef leaf_mem = m_array->get_mem();
    size_t ndx_in_leaf = ndx;
    if (!root_is_leaf()) {
        leaf_mem = leaf_holding(m_array->get_mem(), ndx, alloc, ndx_in_leaf);
        if (!leaf_mem.get_addr()) {
            // Ends the caller's loop: a pos left as it was would make read_whole ask for the same
            // row again and again.
            pos = 0;
            return m_nullable ? BinaryData() : BinaryData("", 0);
        }
    }
    const char* header = leaf_mem.get_addr();
    if (is_big_leaf(header)) {
        ArrayBigBlobs leaf(alloc, m_nullable);
        leaf.init_from_mem(leaf_mem);
        return leaf.get_at(ndx_in_leaf, pos);
    }
    // A value in a small leaf is a single piece, so there is nothing left to ask for.
    pos = 0;
    return ArrayBinary::get_from_header(leaf_mem, ndx_in_leaf, alloc);
}

bool BinaryColumn::read_whole(size_t row_ndx, std::string& buffer) const
{
    size_t pos = 0;
    BinaryData piece = get_at(row_ndx, pos);
    // A null leaves the buffer as it was and returns false; an empty value returns true with an
    // emptied buffer.
    if (piece.is_null())
        return false;
    buffer.assign(piece.data(), piece.size());
    while (pos != 0) {
        piece = get_at(row_ndx, pos);
        buffer.append(piece.data(), piece.size());
    }
    return true;
}

// --- Changing ---

bool BinaryColumn::upgrade_root_leaf(size_t value_size)
{
    TESSEL_ASSERT(root_is_leaf());
    // The result tells the caller which cast is right afterwards: true for a big root, false for a
    // small one that the value fits.
    if (root_is_big())
        return true;
    if (value_size <= small_value_max_size)
        return false;
    Allocator& alloc = get_alloc();
    // Made first: once the new leaf is published nothing may fail.
    auto big = std::make_unique<ArrayBigBlobs>(alloc, m_nullable);
    // Parent and index are taken from the old accessor, which is replaced below.
    ArrayParent* parent = m_array->get_parent();
    size_t ndx_in_parent = m_array->get_ndx_in_parent();
    // This frees the leaf m_array still points to, so the old accessor must not be used for
    // reading before it is replaced.
    MemRef mem = convert_to_big_leaf(m_array->get_mem(), parent, ndx_in_parent, alloc, m_nullable);
    big->init_from_mem(mem);
    big->set_parent(parent, ndx_in_parent);
    m_array = std::move(big);
    return true;
}

void BinaryColumn::set(size_t row_ndx, BinaryData value, bool add_zero_term)
{
    size_t ndx = row_ndx;
    TESSEL_ASSERT_3(ndx, <, size());
    if (root_is_leaf()) {
        // The size tested includes the zero byte, and the answer decides which kind of root is
        // written.
        if (upgrade_root_leaf(stored_size(value, add_zero_term)))
            big_root().set(ndx, value, add_zero_term);
        else
            small_root().set(ndx, value, add_zero_term);
        return;
    }
    // Below an inner root the handler converts the one leaf concerned; the other leaves and the
    // root accessor keep their kind.
    SetLeafElem handler(get_alloc(), value, add_zero_term, m_nullable);
    static_cast<BpTreeNode&>(*m_array).update_element(ndx, handler);
}

// Inserts into one leaf below an inner root, converting it first when the value is too large.
// Returns the ref of a new sibling when the leaf was split, otherwise 0; state then holds what the
// parent needs to link it.
ref_type BinaryColumn::leaf_insert(MemRef leaf_mem, ArrayParent& parent, size_t ndx_in_parent, size_t ndx_in_leaf,
                                   BinaryData value, bool add_zero_term, BpTreeNode::InsertState& state)
{
    Allocator& alloc = get_alloc();
    if (!is_big_leaf(leaf_mem.get_addr())) {
        if (stored_size(value, add_zero_term) <= small_value_max_size) {
            ArrayBinary leaf(alloc);
            leaf.init_from_mem(leaf_mem);
            _impl::refuse_insert_past_leaf(leaf, ndx_in_leaf);
            leaf.set_parent(&parent, ndx_in_parent);
            return leaf.bptree_leaf_insert(ndx_in_leaf, value, add_zero_term, state);
        }
        // The ref and memory of the old leaf are dead after this, so everything below works on the
        // new one.
        leaf_mem = convert_to_big_leaf(leaf_mem, &parent, ndx_in_parent, alloc, m_nullable);
    }
    ArrayBigBlobs leaf(alloc, m_nullable);
    leaf.init_from_mem(leaf_mem);
    _impl::refuse_insert_past_leaf(leaf, ndx_in_leaf);
    leaf.set_parent(&parent, ndx_in_parent);
    return leaf.bptree_leaf_insert(ndx_in_leaf, value, add_zero_term, state);
}

void BinaryColumn::do_insert(size_t row_ndx, BinaryData value, bool add_zero_term, size_t num_rows)
{
    TESSEL_ASSERT(row_ndx == tessel::npos || row_ndx < size());
    for (size_t k = 0; k < num_rows; ++k) {
        // Each copy goes in after the previous one: 3 rows at row 4 use 4, 5 and 6, and the old
        // row 4 ends up at 7. Appends keep npos throughout.
        size_t row_ndx_2 = row_ndx == npos ? npos : row_ndx + k;
        BpTreeNode::InsertState state;
        ref_type new_sibling_ref;
        // Asked anew for every row, because a split in an earlier round turns a root leaf into an
        // inner node.
        if (root_is_leaf()) {
            TESSEL_ASSERT(row_ndx_2 == tessel::npos || row_ndx_2 < TESSEL_MAX_BPNODE_SIZE);
            if (upgrade_root_leaf(stored_size(value, add_zero_term)))
                new_sibling_ref = big_root().bptree_leaf_insert(row_ndx_2, value, add_zero_term, state);
            else
                new_sibling_ref = small_root().bptree_leaf_insert(row_ndx_2, value, add_zero_term, state);
        }
        else {
            // Captures state by reference, so what the leaf insert records about a split is there
            // for grow_root_array.
            auto insert_in_leaf = [&](MemRef leaf_mem, ArrayParent& parent, size_t ndx_in_parent,
                                      size_t ndx_in_leaf) {
                return leaf_insert(leaf_mem, parent, ndx_in_parent, ndx_in_leaf, value, add_zero_term, state);
            };
            auto& root = static_cast<BpTreeNode&>(*m_array);
            if (row_ndx_2 == npos)
                new_sibling_ref = root.bptree_append(state, insert_in_leaf);
            else
                new_sibling_ref = root.bptree_insert(row_ndx_2, state, insert_in_leaf);
        }
        // A ref here means the root itself was split; a new root above both halves takes its place
        // before the next row goes in.
        if (new_sibling_ref)
            grow_root_array(new_sibling_ref, state, row_ndx_2 == npos);
    }
}

void BinaryColumn::do_erase(size_t row_ndx, bool is_last)
{
    size_t ndx = row_ndx;
    TESSEL_ASSERT_3(ndx, <, size());
    // The flag must match the row, since below an inner root it replaces the index by npos.
    TESSEL_ASSERT(is_last == (ndx == size() - 1));
    if (root_is_leaf()) {
        // A root leaf may shrink to no rows and stays in place, in the kind it had.
        if (root_is_big())
            big_root().erase(ndx);
        else
            small_root().erase(ndx);
        return;
    }
    EraseLeafElem handler(*this);
    // The handler can install another root during this call, so the root has to be looked up
    // afresh afterwards.
    BpTreeBase::erase_element(m_array.get(), is_last ? npos : ndx, handler);
}

void BinaryColumn::move_last_over(size_t row_ndx, size_t last_row_ndx)
{
    TESSEL_ASSERT(row_ndx <= last_row_ndx);
    TESSEL_ASSERT(last_row_ndx + 1 == size());
    // When the row to remove is the last one there is nothing to move, only the erase below.
    if (row_ndx != last_row_ndx) {
        // Read whole, piece by piece: a chunked value has no single piece.
        std::string buffer;
        // The bytes are copied out because the set may move or free the leaf they lie in. They
        // already include any zero byte, so none is added again.
        bool present = read_whole(last_row_ndx, buffer);
        set(row_ndx, present ? BinaryData(buffer.data(), buffer.size()) : BinaryData(), false);
    }
    do_erase(last_row_ndx, true);
}

void BinaryColumn::swap_rows(size_t row_ndx_1, size_t row_ndx_2)
{
    TESSEL_ASSERT_3(row_ndx_1, <=, size());
    TESSEL_ASSERT_3(row_ndx_2, <=, size());
    // A row equal to the size passes the checks above but names no row;
    // reading it would run past the leaf.
    TESSEL_ASSERT_3(row_ndx_1, <, size());
    TESSEL_ASSERT_3(row_ndx_2, <, size());
    // Both values are held in buffers before the first write, which could overwrite or move either
    // of them.
    std::string buffer_1, buffer_2;
    bool present_1 = read_whole(row_ndx_1, buffer_1);
    bool present_2 = read_whole(row_ndx_2, buffer_2);
    // Two nulls are already swapped; this spares both leaves a write.
    if (!present_1 && !present_2)
        return;
    set(row_ndx_2, present_1 ? BinaryData(buffer_1.data(), buffer_1.size()) : BinaryData(), false);
    set(row_ndx_1, present_2 ? BinaryData(buffer_2.data(), buffer_2.size()) : BinaryData(), false);
}

void BinaryColumn::clear()
{
    if (root_is_leaf()) {
        // Clearing a big root keeps it big, whereas a tree with an inner root starts over with a
        // small leaf.
        if (root_is_big())
            big_root().clear();
        else
            small_root().clear();
        return;
    }
    Allocator& alloc = get_alloc();
    MemRef mem = ArrayBinary::create_array(0, alloc, BinaryData());
    _impl::RefDestroyGuard guard(mem.get_ref(), alloc);
    // Noted before the replacement, after which m_array names the new leaf and the old tree could
    // no longer be found.
    MemRef old_root = m_array->get_mem();
    replace_root_array(make_accessor(mem));
    guard.release();
    // Freed last: if making or installing the new leaf fails, the old tree is still whole.
    Array::destroy_deep(old_root, alloc);
}

// --- Row operations ---

void BinaryColumn::insert_rows(size_t row_ndx, size_t num_rows_to_insert, size_t prior_num_rows, bool insert_nulls)
{
    TESSEL_ASSERT(row_ndx <= prior_num_rows);
    // Nulls may be asked for only where the column can hold them.
    TESSEL_ASSERT(!insert_nulls || m_nullable);
    // The fill follows the column's own nullability: null where allowed, otherwise an empty value.
    BinaryData value = m_nullable ? BinaryData() : BinaryData("", 0);
    do_insert(row_ndx == prior_num_rows ? npos : row_ndx, value, false, num_rows_to_insert);
}

void BinaryColumn::erase_rows(size_t row_ndx, size_t num_rows_to_erase, size_t prior_num_rows, bool)
{
    _impl::erase_rows_from_last(row_ndx, num_rows_to_erase, prior_num_rows, [this](size_t i, bool is_last) {
        do_erase(i, is_last);
    });
}

void BinaryColumn::move_last_row_over(size_t row_ndx, size_t prior_num_rows, bool)
{
    TESSEL_ASSERT(row_ndx < prior_num_rows);
    move_last_over(row_ndx, prior_num_rows - 1);
}

void BinaryColumn::clear(size_t, bool)
{
    clear();
}

StringData BinaryColumn::get_index_data(size_t, StringIndex::StringConversionBuffer&) const noexcept
{
    TESSEL_ASSERT(false && "Index not implemented for BinaryColumn.");
    return StringData();
}

// --- Writing and keeping accessors current ---

ref_type BinaryColumn::write(size_t slice_offset, size_t slice_size, size_t table_size,
                             _impl::OutputStream& out) const
{
    if (!root_is_leaf()) {
        SliceHandler handler(get_alloc());
        // With an inner root the tree code cuts out the slice and calls the handler for the leaf
        // ranges it needs copied.
        return write_inner(m_array.get(), slice_offset, slice_size, table_size, handler, out);
    }
    TESSEL_ASSERT(is_attached());
    // A slice reaching past the end would otherwise read beyond the leaf.
    TESSEL_ASSERT_EX(slice_offset <= table_size && slice_size <= table_size - slice_offset, slice_offset,
                     slice_size, table_size);
    // The slice is built in the default allocator, so writing leaves the column's own memory as it
    // is.
    Allocator& scratch = Allocator::get_default();
    SliceHandler handler(get_alloc());
    Array copy(scratch);
    copy.init_from_mem(handler.copy_leaf_range(m_array->get_mem(), slice_offset, slice_size, scratch));
    // Frees the temporary copy once written, and also when writing fails.
    _impl::DeepDestroyGuard guard(copy);
    return copy.write(out, true, false);
}

// Follows a root that has moved but kept its kind; a change of kind is dealt with in
// make_leaf_accessor.
void BinaryColumn::update_from_parent(size_t old_baseline) noexcept
{
    // A small root's accessor also covers its child arrays, so after a move it is set up again as
    // a whole. The other kinds need only their own node.
    if (root_is_leaf() && !root_is_big()) {
        // The children moved with the top node, if at all.
        if (m_array->update_from_parent(old_baseline))
            small_root().init_from_mem(m_array->get_mem());
        return;
    }
    m_array->update_from_parent(old_baseline);
}

void BinaryColumn::refresh_accessor_tree(size_t new_col_ndx, const Spec& spec)
{
    ColumnBaseSimple::refresh_accessor_tree(new_col_ndx, spec);
    // Takes the current ref from the parent, so the column must have one by the time of this call.
    make_leaf_accessor(m_array->get_parent()->get_child_ref(m_array->get_ndx_in_parent()));
}

void BinaryColumn::make_leaf_accessor(ref_type ref)
{
    Allocator& alloc = get_alloc();
    MemRef mem(alloc.translate(ref), ref);
    const char* header = mem.get_addr();
    bool inner = Array::get_is_inner_bptree_node_from_header(header);
    // The accessor is kept when the kind is unchanged: inner as before, or a leaf with the same
    // big flag. A small root that has meanwhile become an inner node, or a big leaf, gets a new
    // accessor.
    if (inner == !root_is_leaf() && (inner || is_big_leaf(header) == root_is_big())) {
        // Set up through its own type, so that the child arrays are taken up along with the top
        // node.
        if (!inner && !is_big_leaf(header))
            small_root().init_from_mem(mem);
        else
            m_array->init_from_mem(mem);
        return;
    }
    std::unique_ptr<Array> new_root = make_accessor(mem);
    // make_accessor leaves the parent unset; it is copied from the old accessor while that still
    // exists.
    new_root->set_parent(m_array->get_parent(), m_array->get_ndx_in_parent());
    m_array = std::move(new_root);
}

// --- Ordering ---

int BinaryColumn::compare_values(size_t row_ndx_1, size_t row_ndx_2) const noexcept
{
    // Returns 1 when the first row orders first, -1 when the second does and 0 for equal values.
    // Nulls come before all values, the empty one included.
    bool null_1 = is_null(row_ndx_1);
    bool null_2 = is_null(row_ndx_2);
    if (null_1 || null_2) {
        if (null_1 && null_2)
            return 0;
        return null_1 ? 1 : -1;
    }
    // Through the pieces, not get, which reads a chunked value as null.
    PieceCursor a(*this, row_ndx_1);
    PieceCursor b(*this, row_ndx_2);
    for (;;) {
        size_t n_a = a.available();
        size_t n_b = b.available();
        // 0 means the value has ended, not merely the piece. For "ab" and "abc" two bytes match,
        // then the first has ended and the result is 1.
        if (n_a == 0 || n_b == 0) {
            if (n_a == n_b)
                return 0;
            return n_a == 0 ? 1 : -1; // the prefix orders first
        }
        // The pieces of the two values need not line up: with 10 bytes at hand against 4, 4 are
        // compared and the first keeps 6 for the next round.
        size_t n = std::min(n_a, n_b);
        const char* x = a.data();
        const char* y = b.data();
        for (size_t i = 0; i < n; ++i) {
            // Bytes compare as signed, so 0xFF counts as -1 and orders before 0x01. Comparing them
            // unsigned would change the sort order of values with bytes above 0x7F.
            auto c_x = static_cast<signed char>(x[i]);
            auto c_y = static_cast<signed char>(y[i]);
            if (c_x != c_y)
                return c_x < c_y ? 1 : -1;
        }
        a.skip(n);
        b.skip(n);
    }
}

} // namespace tessel
