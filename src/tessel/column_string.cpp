/*
 * Stores a column of strings in a B+-tree whose leaves come in three layouts, short, medium and
 * big, told apart by header flags. While the root is itself a leaf, the methods cast m_array to
 * the class of its kind; below an inner root, the tree finds the leaf and a temporary accessor is
 * attached to it. Before a value is stored, a leaf whose kind is too small for it is copied into a
 * larger kind, and storing or erasing single values does not convert it back. Changing methods
 * also keep the search index in step, if there is one, and the order matters: where the index must
 * read an old value from the column, it is updated first.
 */
#include <tessel/column_string.hpp>

#include <algorithm>
#include <string>
#include <tuple>

#include <tessel/array_blobs_big.hpp>
#include <tessel/array_string.hpp>
#include <tessel/array_string_long.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/impl/destroy_guard.hpp>
#include <tessel/impl/output_stream.hpp>
#include <tessel/unicode.hpp>

namespace tessel {

namespace {

using LeafType = StringColumn::LeafType;

// The smallest kind that holds a value of n bytes. A short leaf could take
// up to 63 bytes, but the column keeps it to 15.
LeafType kind_for_size(size_t n) noexcept
{
    // The limits are on the string's own length, without a zero byte: 15 bytes still give a short
    // leaf, 16 and 63 a medium one, 64 a big one.
    if (n < 16)
        return StringColumn::leaf_kind_Short;
    if (n < 64)
        return StringColumn::leaf_kind_Medium;
    return StringColumn::leaf_kind_Big;
}

// The view leaves out the zero byte that a big leaf keeps after the string. The calls that store
// or look for such a value pass true beside it, and from_blob takes the byte off again.
BinaryData as_binary(StringData value) noexcept
{
    return BinaryData(value.data(), value.size());
}

// A big-blob element holds the string and its zero byte; a chunked blob
// reads as null, and so does one without its zero byte, which is damage. A
// column without nulls stores none: there a null is damage, read as empty.
// Out of line, so that a read of a short or a medium string pays nothing
// for the long ones' checks.
[[gnu::noinline]] StringData from_blob(BinaryData blob, Allocator& alloc, bool nullable) noexcept
{
    if (blob.is_null()) {
        if (TESSEL_LIKELY(nullable))
            return StringData();
        alloc.note_damage();
        return StringData("", 0);
    }
    // Without this branch the subtraction below would wrap round to the largest size_t and give a
    // view of a huge string.
    if (TESSEL_UNLIKELY(blob.size() == 0)) {
        alloc.note_damage();
        return nullable ? StringData() : StringData("", 0);
    }
    // A stored "abc" is a blob of 4 bytes and gives size 3. An empty string is a blob of 1 byte
    // and gives size 0 with a non-null pointer, which is what keeps it apart from null.
    return StringData(blob.data(), blob.size() - 1);
}

// Reads one value straight from the leaf's memory, without building an accessor. The result is a
// view and not a copy, so it is good just as long as the leaf is neither changed nor freed.
StringData leaf_get(MemRef leaf, LeafType kind, size_t ndx, Allocator& alloc, bool nullable) noexcept
{
    switch (kind) {
        case StringColumn::leaf_kind_Short:
            return ArrayString::get(leaf.get_addr(), ndx, nullable, alloc);
        case StringColumn::leaf_kind_Medium:
            return ArrayStringLong::get_from_header(leaf, ndx, alloc, nullable);
        case StringColumn::leaf_kind_Big:
            break;
    }
    return from_blob(ArrayBigBlobs::get_from_header(leaf, ndx, alloc), alloc, nullable);
}

// The top array of a medium leaf holds the arrays the leaf is made of, not its values, so the
// number of values is read from its first child. Short and big leaves have one top element per
// value.
size_t leaf_size(MemRef leaf, LeafType kind, Allocator& alloc) noexcept
{
    if (kind == StringColumn::leaf_kind_Medium)
        return Array::get_size_from_header(Array::held_child(alloc, leaf, 0));
    return Array::get_size_from_header(leaf.get_addr());
}

// Builds the accessor class that fits the memory. The test for an inner node must come first,
// because leaf_kind looks at two flags alone and would name a leaf kind for an inner node as well.
// Later static_casts of m_array rely on the class chosen here. No parent is set; that is left to
// the caller.
std::unique_ptr<Array> make_accessor(Allocator& alloc, MemRef mem, bool nullable)
{
    const char* header = mem.get_addr();
    if (Array::get_is_inner_bptree_node_from_header(header)) {
        auto node = std::make_unique<BpTreeNode>(alloc);
        node->init_from_mem(mem);
        return node;
    }
    switch (StringColumn::leaf_kind(header)) {
        case StringColumn::leaf_kind_Short: {
            auto leaf = std::make_unique<ArrayString>(alloc, nullable);
            leaf->init_from_mem(mem);
            return leaf;
        }
        case StringColumn::leaf_kind_Medium: {
            auto leaf = std::make_unique<ArrayStringLong>(alloc, nullable);
            leaf->init_from_mem(mem);
            return leaf;
        }
        case StringColumn::leaf_kind_Big:
            break;
    }
    auto leaf = std::make_unique<ArrayBigBlobs>(alloc, nullable);
    leaf->init_from_mem(mem);
    return leaf;
}

// Being without refs is what makes leaf_kind take this array for a short leaf. The caller owns the
// memory until a parent or a root accessor takes it over.
MemRef create_empty_short_leaf(Allocator& alloc)
{
    return Array::create(Array::type_Normal, false, Array::wtype_Multiply, 0, 0, alloc);
}

// A new leaf of kind `to` holding every value of the leaf at old, in
// order; nothing names it yet, and on failure nothing is left of it.
MemRef copy_into_kind(MemRef old, LeafType from, LeafType to, Allocator& alloc, bool nullable)
{
    size_t n = leaf_size(old, from, alloc);
    // The count is checked before a new leaf exists, so that a refusal has nothing to undo.
    _impl::refuse_overfull_leaf(alloc, n, old.get_ref());
    if (to == StringColumn::leaf_kind_Medium) {
        ArrayStringLong leaf(alloc, nullable);
        leaf.create();
        // An add can fail halfway, and the guard then frees the new leaf with its children. It is
        // released after the last add, when ownership passes to the caller with the returned
        // memory.
        _impl::DeepDestroyGuard guard(leaf);
        for (size_t i = 0; i < n; ++i)
            leaf.add(leaf_get(old, from, i, alloc, nullable));
        guard.release();
        return leaf.get_mem();
    }
    // Conversions are asked for just when the needed kind is above the present one, so short
    // cannot be a target. A short leaf may skip a kind: a value of 100 bytes takes it straight to
    // big.
    TESSEL_ASSERT(to == StringColumn::leaf_kind_Big);
    ArrayBigBlobs leaf(alloc, nullable);
    leaf.create();
    _impl::DeepDestroyGuard guard(leaf);
    for (size_t i = 0; i < n; ++i)
        leaf.add(as_binary(leaf_get(old, from, i, alloc, nullable)), true);
    guard.release();
    return leaf.get_mem();
}

// Converts a leaf below the root to a kind for longer values. The new
// leaf is filled before its parent names it, so that a failure leaves the
// old leaf in place; the old one is freed last.
MemRef convert_leaf(MemRef old, LeafType from, LeafType to, ArrayParent& parent, size_t ndx_in_parent,
                    Allocator& alloc, bool nullable)
{
    MemRef mem = copy_into_kind(old, from, to, alloc, nullable);
    // Until the parent has taken the new ref, nothing but this guard would free the new leaf if
    // update_child_ref failed. Past that point the parent names the leaf, and the guard has to let
    // go of it.
    _impl::RefDestroyGuard guard(mem.get_ref(), alloc);
    parent.update_child_ref(ndx_in_parent, mem.get_ref());
    guard.release();
    Array::destroy_deep(old, alloc);
    return mem;
}

// Makes the leaf at mem, child ndx_in_parent of parent, hold values of
// value_size bytes; returns its (possibly new) memory and kind.
std::pair<MemRef, LeafType> leaf_for_value(MemRef mem, size_t value_size, ArrayParent& parent, size_t ndx_in_parent,
                                           Allocator& alloc, bool nullable)
{
    LeafType kind = StringColumn::leaf_kind(mem.get_addr());
    LeafType need = kind_for_size(value_size);
    // This relies on the kinds being ordered short, medium, big. A value of 20 bytes leaves a big
    // leaf as it is, but turns a short one into a medium one.
    if (need <= kind)
        return {mem, kind};
    // The conversion frees the memory passed in as mem, so callers must go on with the returned
    // pair and drop the old MemRef.
    return {convert_leaf(mem, kind, need, parent, ndx_in_parent, alloc, nullable), need};
}

// Calls f with an accessor of the leaf's kind attached to mem, with parent.
template <class F>
auto with_leaf(MemRef mem, LeafType kind, ArrayParent* parent, size_t ndx_in_parent, Allocator& alloc, bool nullable,
               F&& f)
{
    // The accessor lives on the stack for this one call, so f must not hand out references to it.
    // Its parent is set so that a leaf which moves while being written can have its new ref stored
    // there. The three calls of f must return the same type, since the auto return type is deduced
    // from each of them.
    switch (kind) {
        case StringColumn::leaf_kind_Short: {
            ArrayString leaf(alloc, nullable);
            leaf.init_from_mem(mem);
            leaf.set_parent(parent, ndx_in_parent);
            return f(leaf);
        }
        case StringColumn::leaf_kind_Medium: {
            ArrayStringLong leaf(alloc, nullable);
            leaf.init_from_mem(mem);
            leaf.set_parent(parent, ndx_in_parent);
            return f(leaf);
        }
        case StringColumn::leaf_kind_Big:
            break;
    }
    ArrayBigBlobs leaf(alloc, nullable);
    leaf.init_from_mem(mem);
    leaf.set_parent(parent, ndx_in_parent);
    return f(leaf);
}

// The leaf operations of the three kinds under one name each.
void leaf_set(ArrayString& leaf, size_t ndx, StringData value)
{
    leaf.set(ndx, value);
}
void leaf_set(ArrayStringLong& leaf, size_t ndx, StringData value)
{
    leaf.set(ndx, value);
}
void leaf_set(ArrayBigBlobs& leaf, size_t ndx, StringData value)
{
    leaf.set(ndx, as_binary(value), true);
}

// The three overloads return the ref of a new sibling if the leaf had to be split, and zero
// otherwise. In the first case state carries what the level above needs to take the sibling in.
ref_type leaf_insert(ArrayString& leaf, size_t ndx, StringData value, Array::TreeInsertState& state)
{
    return leaf.bptree_leaf_insert(ndx, value, state);
}
ref_type leaf_insert(ArrayStringLong& leaf, size_t ndx, StringData value, Array::TreeInsertState& state)
{
    return leaf.bptree_leaf_insert(ndx, value, state);
}
ref_type leaf_insert(ArrayBigBlobs& leaf, size_t ndx, StringData value, Array::TreeInsertState& state)
{
    return leaf.bptree_leaf_insert(ndx, as_binary(value), true, state);
}

// The result is an index within the leaf, or npos. The end passed in may itself be npos, since
// scan_leaves hands on the range of a leaf root unchanged.
size_t leaf_find_first(const ArrayString& leaf, StringData value, size_t begin, size_t end)
{
    return leaf.find_first(value, begin, end);
}
size_t leaf_find_first(const ArrayStringLong& leaf, StringData value, size_t begin, size_t end)
{
    return leaf.find_first(value, begin, end);
}
size_t leaf_find_first(const ArrayBigBlobs& leaf, StringData value, size_t begin, size_t end)
{
    return leaf.find_first(as_binary(value), true, begin, end);
}

// add_offset is the column row of the leaf's first element and turns leaf indexes into rows: with
// an offset of 2000, a match at index 5 is added to result as 2005.
void leaf_find_all(const ArrayString& leaf, IntegerColumn& result, StringData value, size_t add_offset, size_t begin,
                   size_t end)
{
    leaf.find_all(result, value, add_offset, begin, end);
}
void leaf_find_all(const ArrayStringLong& leaf, IntegerColumn& result, StringData value, size_t add_offset,
                   size_t begin, size_t end)
{
    leaf.find_all(result, value, add_offset, begin, end);
}
void leaf_find_all(const ArrayBigBlobs& leaf, IntegerColumn& result, StringData value, size_t add_offset,
                   size_t begin, size_t end)
{
    leaf.find_all(result, as_binary(value), true, add_offset, begin, end);
}

// Sets an element of a leaf below the root, converting the leaf first when
// the value is too long for its kind.
class SetStringLeafElem : public BpTreeNode::UpdateHandler {
public:
    SetStringLeafElem(Allocator& alloc, StringData value, bool nullable) noexcept
        : m_alloc(alloc)
        , m_value(value)
        , m_nullable(nullable)
    {
    }
    // covered is the number of rows the inner nodes count for this leaf. It is compared with the
    // leaf's own count before anything changes. Afterwards leaf_for_value may have replaced the
    // leaf, so the write goes through mem and no longer through leaf_mem.
    void update_in_leaf(MemRef leaf_mem, ArrayParent& parent, size_t leaf_ndx_in_parent, size_t elem_ndx_in_leaf,
                        size_t covered) override
    {
        // Before a conversion copies it.
        const char* header = leaf_mem.get_addr();
        _impl::refuse_leaf_of_other_share(m_alloc, leaf_size(leaf_mem, StringColumn::leaf_kind(header), m_alloc),
                                          covered, leaf_mem.get_ref());
        auto [mem, kind] =
            leaf_for_value(leaf_mem, m_value.size(), parent, leaf_ndx_in_parent, m_alloc, m_nullable);
        with_leaf(mem, kind, &parent, leaf_ndx_in_parent, m_alloc, m_nullable,
                  [&](auto& leaf) {
                      // copy_into_kind makes this check when it converts; here it also covers a
                      // leaf that was already of a sufficient kind.
                      _impl::refuse_overfull_leaf(leaf);
                      leaf_set(leaf, elem_ndx_in_leaf, m_value);
                  });
    }

private:
    Allocator& m_alloc;
    // A view, not a copy: its bytes must stay in place until the element is written, even if the
    // leaf is converted on the way. A value read from the same column therefore has to go through
    // StringCopy first.
    StringData m_value;
    bool m_nullable;
};

// A copy of a value that the column may move while it is being stored.
class StringCopy {
public:
    explicit StringCopy(StringData value)
        : m_null(value.is_null())
        , m_bytes(value.data(), value.size())
    {
    }
    // The view points into m_bytes, so the StringCopy has to outlive each use of it.
    StringData get() const noexcept
    {
        return m_null ? StringData() : StringData(m_bytes);
    }

private:
    // Kept apart because a std::string cannot tell null from the empty string; without it a null
    // would come back as "".
    bool m_null;
    std::string m_bytes;
};

} // namespace

// The erasure below the root, leaf by leaf of any kind.
class StringColumn::EraseLeafElem : public BpTreeNode::EraseHandler {
public:
    explicit EraseLeafElem(StringColumn& column) noexcept
        : m_column(column)
    {
    }
    // An index of npos stands for the leaf's last element. For a leaf with a single element the
    // answer is true and the element is left in place: the tree then drops the whole leaf, so that
    // no empty leaf stays below an inner node.
    bool erase_in_leaf(MemRef leaf_mem, ArrayParent& parent, size_t leaf_ndx_in_parent,
                       size_t elem_ndx_in_leaf) override
    {
        Allocator& alloc = m_column.get_alloc();
        return with_leaf(leaf_mem, leaf_kind(leaf_mem.get_addr()), &parent, leaf_ndx_in_parent, alloc,
                         m_column.m_nullable, [&](auto& leaf) {
                             // For npos, index 0 is checked in its place, which asks just that the
                             // leaf is not empty. Otherwise the size() - 1 below would wrap round.
                             _impl::refuse_past_leaf(leaf, elem_ndx_in_leaf == npos ? 0 : elem_ndx_in_leaf);
                             if (leaf.size() == 1)
                                 return true;
                             leaf.erase(elem_ndx_in_leaf == npos ? leaf.size() - 1 : elem_ndx_in_leaf);
                             return false;
                         });
    }
    void free_leaf(MemRef leaf_mem) noexcept override
    {
        Array::destroy_deep(leaf_mem, m_column.get_alloc());
    }
    // The one leaf that remains becomes the root. It may be of any of the three kinds, so the
    // accessor is made from its header.
    void root_to_leaf(MemRef leaf_mem) override
    {
        m_column.replace_root_array(make_accessor(m_column.get_alloc(), leaf_mem, m_column.m_nullable));
    }
    // The column starts over with a short leaf, whatever kinds its leaves had before.
    void root_to_empty_leaf() override
    {
        Allocator& alloc = m_column.get_alloc();
        MemRef mem = create_empty_short_leaf(alloc);
        // make_accessor allocates and can throw while nothing else owns the new leaf, hence the
        // guard up to the point where the root accessor has it.
        _impl::RefDestroyGuard guard(mem.get_ref(), alloc);
        m_column.replace_root_array(make_accessor(alloc, mem, m_column.m_nullable));
        guard.release();
    }

private:
    StringColumn& m_column;
};

// Like create_empty_short_leaf, but with its elements there from the start. The leaf begins as
// short and is converted when a longer value is stored in it.
ref_type StringColumn::CreateHandler::make_leaf(size_t size)
{
    return Array::create(Array::type_Normal, false, Array::wtype_Multiply, size, 0, m_alloc).get_ref();
}

// Copies size elements from offset on into a new leaf of the same kind. The source is read through
// m_alloc, the copy lies in target_alloc and belongs to the caller.
MemRef StringColumn::SliceHandler::copy_leaf_range(MemRef leaf_mem, size_t offset, size_t size,
                                                   Allocator& target_alloc)
{
    switch (leaf_kind(leaf_mem.get_addr())) {
        case leaf_kind_Short: {
            ArrayString leaf(m_alloc, m_nullable);
            leaf.init_from_mem(leaf_mem);
            return leaf.slice(offset, size, target_alloc);
        }
        // The top array of a medium leaf does not have an element per value, so the plain Array
        // slice used for big leaves would cut it in the wrong places. Its own class does the
        // slicing.
        case leaf_kind_Medium: {
            ArrayStringLong leaf(m_alloc, m_nullable);
            leaf.init_from_mem(leaf_mem);
            return leaf.slice(offset, size, target_alloc);
        }
        case leaf_kind_Big:
            break;
    }
    // The blobs are copied with their refs.
    Array leaf(m_alloc);
    leaf.init_from_mem(leaf_mem);
    return leaf.slice_and_clone_children(offset, size, target_alloc);
}

// --- Construction ---

StringColumn::StringColumn(Allocator& alloc, ref_type ref, bool nullable, size_t column_ndx)
    : ColumnBaseSimple(make_accessor(alloc, MemRef(alloc.translate(ref), ref), nullable), column_ndx)
    , m_nullable(nullable)
{
}

StringColumn::~StringColumn() noexcept = default;

// Makes the stored arrays alone, with short leaves throughout. To work with them, the returned ref
// is passed to the constructor, which attaches an accessor.
ref_type StringColumn::create(Allocator& alloc, size_t size)
{
    CreateHandler handler(alloc);
    size_t rest = size;
    return build(rest, 0, alloc, handler);
}

// The kind is held in two header flags: no refs is short, refs without the context flag is medium,
// refs with it is big. The header must be that of a leaf, as an inner node is not recognised here.
StringColumn::LeafType StringColumn::leaf_kind(const char* header) noexcept
{
    if (!Array::get_hasrefs_from_header(header))
        return leaf_kind_Short;
    if (!Array::get_context_flag_from_header(header))
        return leaf_kind_Medium;
    return leaf_kind_Big;
}

// --- Reading ---

size_t StringColumn::size() const noexcept
{
    if (!root_is_leaf())
        return root_as_node().get_tree_size();
    // Through the Array base, size() would count the arrays a medium leaf consists of and not its
    // values, so this kind needs the cast.
    if (root_kind() == leaf_kind_Medium)
        return static_cast<const ArrayStringLong&>(*m_array).size();
    return m_array->size();
}

StringData StringColumn::get(size_t row_ndx) const noexcept
{
    if (root_is_leaf()) {
        // The casts need m_array to be of the class make_accessor picks for this kind. That is why
        // a change of the root's kind has to replace the accessor along with the memory.
        switch (root_kind()) {
            case leaf_kind_Short:
                return static_cast<const ArrayString&>(*m_array).get(row_ndx);
            case leaf_kind_Medium:
                return static_cast<const ArrayStringLong&>(*m_array).get(row_ndx);
            case leaf_kind_Big:
                break;
        }
        return from_blob(static_cast<const ArrayBigBlobs&>(*m_array).get(row_ndx), get_alloc(), m_nullable);
    }
    Allocator& alloc = get_alloc();
    size_t covered;
    auto [mem, ndx_in_leaf] = BpTreeNode::find_leaf(m_array->get_mem(), row_ndx, alloc, covered);
    LeafType kind = leaf_kind(mem.get_addr());
    // This method is noexcept, so it cannot refuse a leaf that disagrees with its inner nodes, as
    // get_leaf and scan_leaves do. It notes the damage on the allocator and answers with null, or
    // with an empty string where null is not allowed.
    if (TESSEL_UNLIKELY(leaf_size(mem, kind, alloc) != covered)) {
        alloc.note_damage();
        return m_nullable ? StringData() : StringData("", 0);
    }
    return leaf_get(mem, kind, ndx_in_leaf, alloc, m_nullable);
}

bool StringColumn::is_null(size_t row_ndx) const noexcept
{
    // A column that is not nullable is answered without a read. In a nullable one, a row that get
    // finds damaged counts as null too.
    return m_nullable && get(row_ndx).is_null();
}

std::unique_ptr<Array> StringColumn::get_leaf(size_t row_ndx, size_t& ndx_in_leaf, LeafType& kind) const
{
    // The caller gets a new accessor of its own, with no parent set, so it serves for reading.
    // kind tells which leaf class it may be cast to, and ndx_in_leaf where row_ndx lies in it;
    // with a leaf root that is row_ndx itself.
    if (root_is_leaf()) {
        ndx_in_leaf = row_ndx;
        kind = root_kind();
        return make_accessor(get_alloc(), m_array->get_mem(), m_nullable);
    }
    // The leaf a scan reads on from holds just the rows its inner nodes
    // count.
    auto span = root_as_node().find_leaf_span(row_ndx);
    ndx_in_leaf = span.ndx_in_leaf;
    kind = leaf_kind(span.mem.get_addr());
    BpTreeNode::check_leaf_span(get_alloc(), span, leaf_size(span.mem, kind, get_alloc()),
                                node_role::string_leaf);
    return make_accessor(get_alloc(), span.mem, m_nullable);
}

// The conversion buffer stays unused, because a string needs no conversion to be indexed. The
// result is a view into the column.
StringData StringColumn::get_index_data(size_t row_ndx, StringIndex::StringConversionBuffer&) const noexcept
{
    return get(row_ndx);
}

int StringColumn::compare_values(size_t row_1, size_t row_2) const noexcept
{
    return compare_strings(get(row_1), get(row_2));
}

// The sign is the reverse of strcmp's: 1 means that a sorts before b, -1 that it sorts after, 0
// that they are equal. So "a" against "b" gives 1, and null against "a" gives 1 as well, because
// null sorts before other values.
int StringColumn::compare_strings(StringData a, StringData b) noexcept
{
    if (a.is_null() || b.is_null()) {
        if (a.is_null() && b.is_null())
            return 0;
        return a.is_null() ? 1 : -1;
    }
    if (a == b)
        return 0;
    // An installed comparer may hold different strings equivalent: the
    // bytes decide then, so that the order stays strict.
    if (utf8_compare(a, b))
        return 1;
    if (utf8_compare(b, a))
        return -1;
    // Equal strings have already returned 0, so one of the two is less here, and swapping the
    // arguments swaps the sign.
    return std::string_view(a) < std::string_view(b) ? 1 : -1;
}

// --- Searching ---

template <class Visit>
void StringColumn::scan_leaves(size_t begin, size_t end, Visit&& visit) const
{
    // Calls visit for the leaves of the range in row order, with the leaf, the column row of its
    // first element, and the begin and end within the leaf. A visit that returns false ends the
    // scan. With a leaf root there is one call, its result is ignored, and an end of npos is
    // passed on for the leaf to interpret.
    Allocator& alloc = get_alloc();
    if (root_is_leaf()) {
        switch (root_kind()) {
            case leaf_kind_Short:
                visit(static_cast<const ArrayString&>(*m_array), 0, begin, end);
                return;
            case leaf_kind_Medium:
                visit(static_cast<const ArrayStringLong&>(*m_array), 0, begin, end);
                return;
            case leaf_kind_Big:
                visit(static_cast<const ArrayBigBlobs&>(*m_array), 0, begin, end);
                return;
        }
        return;
    }
    // The walk below computes with end - begin, so npos has to become a real row number first.
    if (end == npos)
        end = size();
    // One accessor per kind, attached leaf by leaf.
    ArrayString short_leaf(alloc, m_nullable);
    ArrayStringLong medium_leaf(alloc, m_nullable);
    ArrayBigBlobs big_leaf(alloc, m_nullable);
    BpTreeNode::LeafWalk walk;
    while (begin < end) {
        // A leaf holding other than its inner nodes count would be read
        // past, or send the scan back to it.
        auto span = root_as_node().find_leaf_span(begin, walk);
        MemRef mem = span.mem;
        size_t ndx_in_leaf = span.ndx_in_leaf;
        LeafType kind = leaf_kind(mem.get_addr());
        size_t n = leaf_size(mem, kind, alloc);
        BpTreeNode::check_leaf_span(alloc, span, n, node_role::string_leaf);
        // Take rows 1500 to 2600 and leaves of 1000 rows. The first leaf found has ndx_in_leaf
        // 500, so end_in_leaf is min(500 + 1100, 1000) = 1000 and leaf_start is 1000. The scan
        // goes on at row 2000, where end_in_leaf is min(0 + 600, 1000) = 600, and ends at 2600.
        size_t end_in_leaf = std::min(ndx_in_leaf + (end - begin), n);
        size_t leaf_start = begin - ndx_in_leaf;
        bool go_on;
        switch (kind) {
            case leaf_kind_Short:
                short_leaf.init_from_mem(mem);
                go_on = visit(short_leaf, leaf_start, ndx_in_leaf, end_in_leaf);
                break;
            case leaf_kind_Medium:
                medium_leaf.init_from_mem(mem);
                go_on = visit(medium_leaf, leaf_start, ndx_in_leaf, end_in_leaf);
                break;
            default:
                big_leaf.init_from_mem(mem);
                go_on = visit(big_leaf, leaf_start, ndx_in_leaf, end_in_leaf);
                break;
        }
        if (!go_on)
            return;
        begin = leaf_start + end_in_leaf;
    }
}

size_t StringColumn::find_first(StringData value, size_t begin, size_t end) const
{
    TESSEL_ASSERT(begin <= size());
    TESSEL_ASSERT(end == npos || (begin <= end && end <= size()));
    // No row of a column that is not nullable holds null, whatever a short
    // leaf would match.
    if (value.is_null() && !m_nullable)
        return npos;
    // The index covers the whole column and knows nothing of ranges, so it answers just the
    // unrestricted search. An end given as size() is scanned leaf by leaf, though it means the
    // same rows.
    if (m_search_index && begin == 0 && end == npos)
        return m_search_index->find_first(value);
    size_t result = npos;
    // Leaves are visited in row order and the first hit stops the scan, so the result is the
    // lowest matching row. If no visit finds one, result keeps its npos.
    scan_leaves(begin, end, [&](const auto& leaf, size_t leaf_start, size_t b, size_t e) {
        size_t ndx = leaf_find_first(leaf, value, b, e);
        if (ndx == npos)
            return true;
        result = leaf_start + ndx;
        return false;
    });
    return result;
}

void StringColumn::find_all(IntegerColumn& result, StringData value, size_t begin, size_t end) const
{
    TESSEL_ASSERT(begin <= size());
    TESSEL_ASSERT(end == npos || (begin <= end && end <= size()));
    if (value.is_null() && !m_nullable)
        return;
    // As in find_first, the index serves just the search over the whole column. Matching rows are
    // added to result, which this method does not empty first.
    if (m_search_index && begin == 0 && end == npos) {
        m_search_index->find_all(result, value);
        return;
    }
    scan_leaves(begin, end, [&](const auto& leaf, size_t leaf_start, size_t b, size_t e) {
        leaf_find_all(leaf, result, value, leaf_start, b, e);
        return true;
    });
}

FindRes StringColumn::find_all_indexed(StringData value, InternalFindResult& result) const
{
    // A search index is a precondition here; there is no fallback to a scan. For null in a column
    // that is not nullable, result is left untouched.
    TESSEL_ASSERT(m_search_index);
    if (value.is_null() && !m_nullable)
        return FindRes_not_found;
    return m_search_index->find_all_no_copy(value, result);
}

// --- Changing ---

void StringColumn::set_string(size_t row_ndx, StringData value)
{
    // Null for a column that is not nullable is a broken precondition here, whereas set_null
    // reports it to its caller with a LogicError.
    TESSEL_ASSERT(!(value.is_null() && !m_nullable));
    set(row_ndx, value);
}

void StringColumn::set_null(size_t row_ndx)
{
    if (!m_nullable)
        throw LogicError(LogicError::null_into_non_nullable_column);
    set(row_ndx, StringData());
}

// The counterpart of leaf_for_value for a root that is a leaf: it returns the kind the root has
// afterwards. The old leaf is freed if a conversion takes place, so the value about to be stored
// must not point into it.
StringColumn::LeafType StringColumn::upgrade_root_leaf(size_t value_size)
{
    TESSEL_ASSERT(root_is_leaf());
    LeafType kind = root_kind();
    LeafType need = kind_for_size(value_size);
    if (need <= kind)
        return kind;
    Allocator& alloc = get_alloc();
    MemRef old = m_array->get_mem();
    MemRef mem = copy_into_kind(old, kind, need, alloc, m_nullable);
    // Both making the accessor and replacing the root can fail. In that case the guard frees the
    // copy and the column still has its old leaf, which is why old is destroyed last.
    _impl::RefDestroyGuard guard(mem.get_ref(), alloc);
    replace_root_array(make_accessor(alloc, mem, m_nullable));
    guard.release();
    Array::destroy_deep(old, alloc);
    return need;
}

// kind must be the root's present kind and large enough for value, because no conversion happens
// here. set gets it from upgrade_root_leaf.
void StringColumn::set_in_root_leaf(LeafType kind, size_t ndx, StringData value)
{
    switch (kind) {
        case leaf_kind_Short:
            leaf_set(static_cast<ArrayString&>(*m_array), ndx, value);
            return;
        case leaf_kind_Medium:
            leaf_set(static_cast<ArrayStringLong&>(*m_array), ndx, value);
            return;
        case leaf_kind_Big:
            leaf_set(static_cast<ArrayBigBlobs&>(*m_array), ndx, value);
            return;
    }
    TESSEL_ASSERT(false);
}

void StringColumn::set(size_t row_ndx, StringData value)
{
    // The index reads the old value from the column, so it goes first.
    if (m_search_index)
        m_search_index->set(row_ndx, value);
    if (!root_is_leaf()) {
        SetStringLeafElem handler(get_alloc(), value, m_nullable);
        root_as_node().update_element(row_ndx, handler);
        return;
    }
    // The upgrade may put another accessor into m_array, so the write has to follow it and use the
    // kind it returned, not one read earlier.
    LeafType kind = upgrade_root_leaf(value.size());
    set_in_root_leaf(kind, row_ndx, value);
}

// Inserts num_rows copies of value from row_ndx on, or at the end for npos. A row_ndx equal to
// size() is not accepted, so callers turn it into npos. The search index is not touched; that is
// up to the callers.
void StringColumn::bptree_insert(size_t row_ndx, StringData value, size_t num_rows)
{
    TESSEL_ASSERT(row_ndx == tessel::npos || row_ndx < size());
    Allocator& alloc = get_alloc();
    if (row_ndx == npos && num_rows > 1) {
        // Many appends: each leaf below an inner root is filled in one visit.
        while (num_rows > 0) {
            BpTreeNode::InsertState state;
            size_t added = root_is_leaf() ? 0 : root_as_node().append_to_last_leaf([&](MemRef leaf_mem, ArrayParent& parent,
                                                                  size_t ndx_in_parent) {
                auto [mem, kind] = leaf_for_value(leaf_mem, value.size(), parent, ndx_in_parent, alloc, m_nullable);
                return with_leaf(mem, kind, &parent, ndx_in_parent, alloc, m_nullable, [&](auto& leaf) {
                    size_t size = leaf.size();
                    // The room left in the leaf caps the batch: with 3 places free and 10 rows to
                    // add, n is 3 and 7 rows remain. The inner min keeps the subtraction from
                    // wrapping round if a leaf holds more than the maximum.
                    size_t n = std::min(num_rows, size_t(TESSEL_MAX_BPNODE_SIZE) -
                                                      std::min(size, size_t(TESSEL_MAX_BPNODE_SIZE)));
                    for (size_t i = 0; i < n; ++i)
                        leaf_insert(leaf, npos, value, state); // never splits: there is room
                    return n;
                });
            });
            // The call for a single row does not enter this branch again, so the recursion is one
            // level deep. Once it has split a full last leaf, the next turn finds a new last leaf
            // with room and fills that in one visit.
            if (added == 0) {
                // A leaf root, or a full last leaf: one insertion at a time.
                bptree_insert(npos, value, 1);
                added = 1;
            }
            num_rows -= added;
        }
        return;
    }
    for (size_t k = 0; k < num_rows; ++k) {
        // Three rows at row 5 go to 5, 6 and 7, each pushing the later rows up by one. For an
        // append the index stays npos.
        size_t row_ndx_2 = row_ndx == npos ? npos : row_ndx + k;
        BpTreeNode::InsertState state;
        ref_type new_sibling_ref;
        // Asked anew for each row, since the insertion before may have split a leaf root and put
        // an inner node above it.
        if (root_is_leaf()) {
            TESSEL_ASSERT(row_ndx_2 == tessel::npos || row_ndx_2 < 1000);
            // The upgrade runs before a case is chosen, so the casts below see the accessor it may
            // just have put into m_array.
            switch (upgrade_root_leaf(value.size())) {
                case leaf_kind_Short:
                    new_sibling_ref = leaf_insert(static_cast<ArrayString&>(*m_array), row_ndx_2, value, state);
                    break;
                case leaf_kind_Medium:
                    new_sibling_ref = leaf_insert(static_cast<ArrayStringLong&>(*m_array), row_ndx_2, value, state);
                    break;
                default:
                    new_sibling_ref = leaf_insert(static_cast<ArrayBigBlobs&>(*m_array), row_ndx_2, value, state);
                    break;
            }
        }
        else {
            // The tree picks the leaf and calls this with its place in the parent. The ref
            // returned tells the tree whether the leaf was split, and the split may then travel
            // upwards.
            auto insert_in_leaf = [&](MemRef leaf_mem, ArrayParent& parent, size_t leaf_ndx_in_parent,
                                      size_t ndx_in_leaf) {
                auto [mem, kind] =
                    leaf_for_value(leaf_mem, value.size(), parent, leaf_ndx_in_parent, alloc, m_nullable);
                return with_leaf(mem, kind, &parent, leaf_ndx_in_parent, alloc, m_nullable, [&](auto& leaf) {
                    // A leaf shorter than its inner nodes count would take
                    // the row at its own end, where other rows' places lie.
                    _impl::refuse_insert_past_leaf(leaf, ndx_in_leaf);
                    return leaf_insert(leaf, ndx_in_leaf, value, state);
                });
            };
            if (row_ndx_2 == npos)
                new_sibling_ref = root_as_node().bptree_append(state, insert_in_leaf);
            else
                new_sibling_ref = root_as_node().bptree_insert(row_ndx_2, state, insert_in_leaf);
        }
        // A ref here means that the root itself was split. A new inner root is then put above the
        // old one and its sibling, and rows still to come take the path for an inner root.
        if (new_sibling_ref)
            grow_root_array(new_sibling_ref, state, row_ndx_2 == npos);
    }
}

void StringColumn::do_insert(size_t row_ndx, StringData value)
{
    TESSEL_ASSERT(!(value.is_null() && !m_nullable));
    // The size is read before the insertion, since afterwards an append could no longer be
    // recognised. With 3 rows, row 3 goes to the tree as npos, while the index gets the real
    // number 3 with is_append set.
    size_t column_size = size();
    TESSEL_ASSERT(row_ndx <= column_size);
    bool is_append = row_ndx == column_size;
    bptree_insert(is_append ? npos : row_ndx, value, 1);
    if (m_search_index)
        m_search_index->insert(row_ndx, value, 1, is_append);
}

void StringColumn::do_insert(size_t row_ndx, StringData value, size_t num_rows)
{
    bptree_insert(row_ndx, value, num_rows);
    if (!m_search_index)
        return;
    // The column already holds the new rows here. If 4 rows were appended to 10, size() is 14 and
    // the first new row is 14 - 4 = 10. In this overload an append must be given as npos.
    if (row_ndx == npos)
        m_search_index->insert(size() - num_rows, value, num_rows, true);
    else
        m_search_index->insert(row_ndx, value, num_rows, false);
}

// The leaf keeps its kind even if its long values are gone, and a leaf root may become empty.
void StringColumn::erase_in_root_leaf(size_t ndx)
{
    switch (root_kind()) {
        case leaf_kind_Short:
            static_cast<ArrayString&>(*m_array).erase(ndx);
            return;
        case leaf_kind_Medium:
            static_cast<ArrayStringLong&>(*m_array).erase(ndx);
            return;
        case leaf_kind_Big:
            static_cast<ArrayBigBlobs&>(*m_array).erase(ndx);
            return;
    }
}

void StringColumn::do_erase(size_t row_ndx, bool is_last)
{
    size_t ndx = row_ndx;
    TESSEL_ASSERT(ndx < size());
    TESSEL_ASSERT(is_last == (ndx == size() - 1));
    // The index is given the row but not its value, so it has to go first, while the column still
    // holds the value to be looked up.
    if (m_search_index)
        m_search_index->erase(row_ndx, is_last);
    if (root_is_leaf()) {
        erase_in_root_leaf(row_ndx);
        return;
    }
    EraseLeafElem handler(*this);
    // The last row is passed as npos, which takes the tree to its last leaf, where the handler
    // erases the last element.
    BpTreeBase::erase_element(m_array.get(), is_last ? npos : row_ndx, handler);
}

void StringColumn::move_last_over(size_t row_ndx, size_t last_row_ndx)
{
    TESSEL_ASSERT(row_ndx <= last_row_ndx);
    TESSEL_ASSERT(last_row_ndx + 1 == size());
    // The set below may move the node the last value lies in.
    StringCopy copy(get(last_row_ndx));
    StringData value = copy.get();
    if (m_search_index) {
        // True is passed even though row_ndx need not be the last row: the rows above it keep
        // their numbers, so the index must not shift them. With rows 0 to 4 and row_ndx 1, the
        // entry for row 1 goes, that for row 4 is changed to 1, and rows 2 and 3 stay.
        m_search_index->erase(row_ndx, true);
        if (row_ndx != last_row_ndx)
            m_search_index->update_row_index(value, last_row_ndx, row_ndx);
    }
    if (root_is_leaf()) {
        // The value already lies in this leaf: no conversion is needed.
        if (row_ndx != last_row_ndx)
            set_in_root_leaf(root_kind(), row_ndx, value);
        erase_in_root_leaf(last_row_ndx);
        return;
    }
    if (row_ndx != last_row_ndx) {
        // Here the last value may come from another leaf, and the target leaf may be of a smaller
        // kind, so this handler has to be able to convert it.
        SetStringLeafElem set_handler(get_alloc(), value, m_nullable);
        root_as_node().update_element(row_ndx, set_handler);
    }
    // The erasure follows the overwriting, so that row_ndx still names the same row when it is
    // set. If row_ndx is the last row, this is the whole change.
    EraseLeafElem erase_handler(*this);
    BpTreeBase::erase_element(m_array.get(), npos, erase_handler);
}

void StringColumn::swap_rows(size_t row_ndx_1, size_t row_ndx_2)
{
    TESSEL_ASSERT(row_ndx_1 <= size());
    TESSEL_ASSERT(row_ndx_2 <= size());
    // A row equal to the size names no row.
    TESSEL_ASSERT_EX(row_ndx_1 < size() && row_ndx_2 < size(), row_ndx_1, row_ndx_2, size());
    StringData a = get(row_ndx_1);
    StringData b = get(row_ndx_2);
    if (a.is_null() && b.is_null())
        return;
    // Both values are copied before either is set. The first set may convert or move a leaf, after
    // which a view into the column could point at freed memory. set also brings the index up to
    // date.
    StringCopy copy_1(a);
    StringCopy copy_2(b);
    set(row_ndx_2, copy_1.get());
    set(row_ndx_1, copy_2.get());
}

void StringColumn::clear()
{
    // A tree is replaced by an empty short leaf, made before the old tree is freed, so that a
    // failure leaves the column as it was. A leaf root is emptied in place and keeps its kind: a
    // big leaf stays big.
    if (!root_is_leaf()) {
        Allocator& alloc = get_alloc();
        MemRef mem = create_empty_short_leaf(alloc);
        _impl::RefDestroyGuard guard(mem.get_ref(), alloc);
        MemRef old = m_array->get_mem();
        replace_root_array(make_accessor(alloc, mem, m_nullable));
        guard.release();
        Array::destroy_deep(old, alloc);
    }
    else {
        switch (root_kind()) {
            case leaf_kind_Short:
                m_array->truncate(0);
                break;
            // Medium and big leaves have child arrays, so they are cut by the truncate of their
            // own class and not by that of Array.
            case leaf_kind_Medium:
                static_cast<ArrayStringLong&>(*m_array).truncate(0);
                break;
            case leaf_kind_Big:
                static_cast<ArrayBigBlobs&>(*m_array).truncate(0);
                break;
        }
    }
    if (m_search_index)
        m_search_index->clear();
}

// --- Row operations of the table ---

void StringColumn::insert_rows(size_t row_ndx, size_t num_rows_to_insert, size_t prior_num_rows, bool insert_nulls)
{
    TESSEL_ASSERT(row_ndx <= prior_num_rows);
    TESSEL_ASSERT(!insert_nulls || m_nullable);
    // The new rows hold null in a nullable column and an empty string in another one. insert_nulls
    // is checked against m_nullable but does not choose the value.
    StringData value = m_nullable ? StringData() : StringData("", 0);
    bool is_append = row_ndx == prior_num_rows;
    bptree_insert(is_append ? npos : row_ndx, value, num_rows_to_insert);
    if (m_search_index)
        m_search_index->insert(row_ndx, value, num_rows_to_insert, is_append);
}

void StringColumn::erase_rows(size_t row_ndx, size_t num_rows_to_erase, size_t prior_num_rows, bool)
{
    // Going from the last row down keeps the numbers of the rows still to be erased unchanged: 3
    // rows from row 2 on are erased as 4, 3, 2.
    _impl::erase_rows_from_last(row_ndx, num_rows_to_erase, prior_num_rows, [this](size_t i, bool is_last) {
        do_erase(i, is_last);
    });
}

void StringColumn::move_last_row_over(size_t row_ndx, size_t prior_num_rows, bool)
{
    TESSEL_ASSERT(row_ndx < prior_num_rows);
    move_last_over(row_ndx, prior_num_rows - 1);
}

void StringColumn::clear(size_t, bool)
{
    clear();
}

void StringColumn::destroy() noexcept
{
    // The index has arrays of its own that the column's root does not lead to, so they are
    // destroyed separately.
    if (m_search_index)
        m_search_index->destroy();
    ColumnBaseSimple::destroy();
}

// --- Search index ---

StringIndex* StringColumn::create_search_index()
{
    TESSEL_ASSERT(!m_search_index);
    // m_search_index owns the index; the pointer returned to the caller does not. The callback
    // fills it from the rows the column already has.
    return _impl::create_filled_index(m_search_index, this, get_alloc(), [this] {
        populate_search_index();
    });
}

void StringColumn::populate_search_index()
{
    TESSEL_ASSERT(m_search_index);
    size_t n = size();
    // Rows go in by ascending number, so each one is an append for the index. This needs an index
    // that is empty at the start.
    for (size_t row_ndx = 0; row_ndx < n; ++row_ndx)
        m_search_index->insert(row_ndx, get(row_ndx), 1, true);
}

void StringColumn::destroy_search_index() noexcept
{
    // Just the accessor is let go. The index's own destroy() is not called here, as it is in
    // StringColumn::destroy().
    m_search_index.reset();
}

void StringColumn::set_search_index_ref(ref_type ref, ArrayParent* parent, size_t ndx_in_parent)
{
    TESSEL_ASSERT(!m_search_index);
    // Attaches to an index that is already stored at ref; nothing is filled in from the column.
    m_search_index = std::make_unique<StringIndex>(ref, parent, ndx_in_parent, this, get_alloc());
}

// --- Storage ---

ref_type StringColumn::write(size_t slice_offset, size_t slice_size, size_t table_size,
                             _impl::OutputStream& out) const
{
    // Writes the rows from slice_offset on and returns the ref of what was written. For an inner
    // root, write_inner does the work with the handler copying leaf ranges; for a leaf root, the
    // one slice is copied and written here.
    SliceHandler handler(get_alloc(), m_nullable);
    if (!root_is_leaf())
        return write_inner(m_array.get(), slice_offset, slice_size, table_size, handler, out);
    TESSEL_ASSERT(is_attached());
    // The size is compared with what is left after the offset, because adding the two could
    // overflow.
    TESSEL_ASSERT_EX(slice_offset <= table_size && slice_size <= table_size - slice_offset, slice_offset,
                     slice_size, table_size);
    Allocator& scratch = Allocator::get_default();
    Array copy(scratch);
    copy.init_from_mem(handler.copy_leaf_range(m_array->get_mem(), slice_offset, slice_size, scratch));
    // The guard is not released on purpose: the copy in the scratch allocator is temporary and is
    // freed after the write as well as on a failure.
    _impl::DeepDestroyGuard guard(copy);
    // A short leaf has no children to write; for the other kinds has_refs() is true, and their
    // child arrays are written along with the top one.
    return copy.write(out, copy.has_refs(), false);
}

void StringColumn::set_ndx_in_parent(size_t ndx_in_parent) noexcept
{
    m_array->set_ndx_in_parent(ndx_in_parent);
    // The index's ref lies in the parent directly after the column's: a column at 5 has its index
    // at 6.
    if (m_search_index)
        m_search_index->set_ndx_in_parent(ndx_in_parent + 1);
}

// Tells the kind by the class of the accessor and does not look at the memory. An inner node's
// accessor also ends up as short, so make_leaf_accessor tests for one separately.
StringColumn::LeafType StringColumn::accessor_kind() const noexcept
{
    if (dynamic_cast<const ArrayStringLong*>(m_array.get()))
        return leaf_kind_Medium;
    if (dynamic_cast<const ArrayBigBlobs*>(m_array.get()))
        return leaf_kind_Big;
    return leaf_kind_Short;
}

// Being noexcept, this cannot go through make_accessor, which allocates. An accessor of another
// class therefore has to wait for refresh_accessor_tree.
void StringColumn::update_from_parent(size_t old_baseline) noexcept
{
    // A medium leaf's children are attached apart from its root. A leaf of
    // another kind than the accessor's (a rollback undid a lengthening) is
    // left to refresh_accessor_tree, which the table runs next.
    if (m_array->update_from_parent(old_baseline) && root_is_leaf() && root_kind() == leaf_kind_Medium &&
        accessor_kind() == leaf_kind_Medium)
        static_cast<ArrayStringLong&>(*m_array).init_from_mem(m_array->get_mem());
    if (m_search_index)
        m_search_index->update_from_parent(old_baseline);
}

void StringColumn::refresh_accessor_tree(size_t new_col_ndx, const Spec& spec)
{
    m_column_ndx = new_col_ndx;
    // The ref is taken from the parent, since the one the accessor holds may be out of date.
    make_leaf_accessor(m_array->get_parent()->get_child_ref(m_array->get_ndx_in_parent()));
    if (m_search_index)
        m_search_index->refresh_accessor_tree(new_col_ndx, spec);
}

// Attaches the column to the root at ref, which may be an inner node despite the name. The
// accessor object is kept if its class still fits, and replaced otherwise.
void StringColumn::make_leaf_accessor(ref_type ref)
{
    Allocator& alloc = get_alloc();
    MemRef mem(alloc.translate(ref), ref);
    const char* header = mem.get_addr();
    bool inner = Array::get_is_inner_bptree_node_from_header(header);
    // The current accessor's kind is its class: after a rollback the memory
    // it was attached to was written by the abandoned write and may be
    // reused, and update_from_parent may have re-read the short leaf into it.
    bool current_inner = dynamic_cast<const BpTreeNode*>(m_array.get()) != nullptr;
    // Two inner nodes match without a look at leaf kinds, which mean nothing for them. Two leaves
    // must also agree in kind: a medium accessor over memory that is short again gives false and
    // is replaced.
    bool same_kind = inner == current_inner && (inner || leaf_kind(header) == accessor_kind());
    if (same_kind) {
        // The cast makes the medium leaf's own init_from_mem run, which attaches its child arrays
        // too; the one of Array would leave them at their old places.
        if (!inner && leaf_kind(header) == leaf_kind_Medium) {
            TESSEL_ASSERT(ref);
            static_cast<ArrayStringLong&>(*m_array).init_from_mem(mem);
        }
        else {
            m_array->init_from_mem(mem);
        }
        return;
    }
    std::unique_ptr<Array> accessor = make_accessor(alloc, mem, m_nullable);
    // The place in the parent is copied from the old accessor, so this has to come before the
    // assignment that destroys it. If make_accessor throws, the old accessor is still there.
    accessor->set_parent(m_array->get_parent(), m_array->get_ndx_in_parent());
    m_array = std::move(accessor);
}

} // namespace tessel
