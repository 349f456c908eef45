// The search index of a column: a trie over 4-byte slices of each value's
// byte image, stored as a tree of index nodes whose root follows the
// column's own root in the table's columns array. It maps a value to the
// rows holding it without a scan. The index object owns its root accessor
// and names the column whose values it indexes (it never stores a value:
// it asks that column); the column owns the index object and tells it
// about every row change. One thread at a time, the thread of the owning
// table's transaction.
//
// Index node (every level, inner or leaf): a has-refs node with the context
// flag (inner nodes also with the inner-node flag):
//   element 0      the ref of the keys array: n signed 32-bit keys in
//                  strictly ascending order, always at width 32
//   elements 1..n  one slot per key. Inner node: the child's ref, whose
//                  largest key is the key. Leaf: 2r+1 for the single row r;
//                  or the ref of a sub-index (an index node, context flag
//                  set) over the rows whose images share this key and
//                  differ later, keyed 4 bytes further on; or the ref of a
//                  row list (an integer B+tree, no context flag) of rows
//                  ordered by image, then by row.
// The root works at byte offset 0; no sub-index is made past offset 200,
// so a row list hanging from that level may hold different images.
#ifndef TESSEL_INDEX_STRING_HPP
#define TESSEL_INDEX_STRING_HPP

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include <tessel/array.hpp>
#include <tessel/string_data.hpp>
#include <tessel/timestamp.hpp>
#include <tessel/util/optional.hpp>

namespace tessel {

class ColumnBase;
class Spec;
template <class T>
class Column;

// The answer of a lookup that copies no rows (find_all_no_copy).
enum FindRes {
    FindRes_not_found = 0,
    FindRes_single = 1,  // payload is the row
    FindRes_column = 2,  // payload is a row list's ref; rows [start_ndx, end_ndx) of it
};

struct InternalFindResult {
    size_t payload = 0;
    size_t start_ndx = 0;
    size_t end_ndx = 0;
};

// The accessor class of index nodes. The lookups walk node memory from it
// without making further accessors; the target column gives the images.
class IndexArray : public Array {
public:
    explicit IndexArray(Allocator& alloc) noexcept
        : Array(alloc)
    {
    }
    ~IndexArray() noexcept override = default;

    size_t find_first_in_index(StringData value, const ColumnBase& column) const;
    void find_all_in_index(Column<int64_t>& result, StringData value, const ColumnBase& column) const;
    void find_all_case_insensitive(Column<int64_t>& result, StringData value, const ColumnBase& column) const;
    FindRes find_all_no_copy_in_index(StringData value, InternalFindResult& result, const ColumnBase& column) const;
};

// The index of one column, owned by it; also, for one maintenance step,
// the view of one sub-index or node below the root. Owns its root accessor
// and reads every value it needs from the target column. One thread.
class StringIndex {
public:
    // Where a column writes a row's non-string image.
    using StringConversionBuffer = std::array<char, 12>;

    // The answer of one node to an insertion below it.
    struct InsertOutcome {
        enum Kind { none = 0, new_before = 1, new_after = 2, split = 3 };
        Kind kind = none;
        ref_type ref1 = 0; // the new sibling, or (split) the answering node
        ref_type ref2 = 0; // (split) the new sibling that goes after ref1
    };

    // No sub-index works at an offset beyond this one.
    static constexpr size_t s_max_offset = 200;

    // The most keys of a node this version builds or splits. Index nodes stay
    // smaller than column leaves: a new key lands in whichever leaf its value
    // sorts into, so each insert copies and writes a whole leaf and the inner
    // node above it, and at 256 keys a node is 2 KB of keys and slots rather
    // than 8 KB. Readers take nodes of up to TESSEL_MAX_BPNODE_SIZE keys, so
    // files written with either size stay readable both ways, and larger nodes
    // of older files split like any full node.
    static constexpr size_t default_max_node_size = 256;
    static_assert(default_max_node_size <= TESSEL_MAX_BPNODE_SIZE);

    // While one lives, index nodes this thread builds or splits hold up to
    // `size` keys (2 to TESSEL_MAX_BPNODE_SIZE): the shape older files have,
    // for tests.
    class NodeSizeScope {
    public:
        explicit NodeSizeScope(size_t size) noexcept;
        ~NodeSizeScope() noexcept;
        NodeSizeScope(const NodeSizeScope&) = delete;
        NodeSizeScope& operator=(const NodeSizeScope&) = delete;

    private:
        size_t m_saved;
    };

    // A new empty index (one empty leaf) in alloc, without a parent.
    StringIndex(ColumnBase* target_column, Allocator& alloc);
    // Attaches to the index whose root is at ref, which must carry the
    // context flag.
    StringIndex(ref_type ref, ArrayParent* parent, size_t ndx_in_parent, ColumnBase* target_column,
                Allocator& alloc);
    StringIndex(const StringIndex&) = delete;
    StringIndex& operator=(const StringIndex&) = delete;

    // A new index node with an empty keys array, owned by the caller.
    static std::unique_ptr<IndexArray> create_node(Allocator& alloc, bool is_leaf);
    // The ref of a new empty index: one empty leaf.
    static ref_type create_root(Allocator& alloc);
    // Refuses a ref that names no node of an index where one must stand.
    static void check_node(Allocator& alloc, ref_type ref);

    // The 32-bit key of value at a byte offset: the four bytes there read
    // big-endian; a shorter rest is followed by 'X' and zero bytes; null,
    // and an offset past the end, give 0.
    static int32_t create_key(StringData value, size_t offset) noexcept;

    // The byte images of typed values, written into buffer where needed:
    // integers as 8 bytes little-endian, timestamps as seconds (8 bytes)
    // then nanoseconds (4 bytes) little-endian; null stays null.
    static StringData to_image(StringData value, StringConversionBuffer&) noexcept
    {
        return value;
    }
    static StringData to_image(int64_t value, StringConversionBuffer& buffer) noexcept
    {
        // Every host this system runs on is little-endian (array_direct.hpp).
        std::memcpy(buffer.data(), &value, sizeof value);
        return StringData(buffer.data(), sizeof value);
    }
    static StringData to_image(const util::Optional<int64_t>& value, StringConversionBuffer& buffer) noexcept
    {
        return value ? to_image(*value, buffer) : StringData();
    }
    static StringData to_image(const Timestamp& value, StringConversionBuffer& buffer) noexcept
    {
        if (value.is_null())
            return StringData();
        int64_t seconds = value.get_seconds();
        int32_t nanoseconds = value.get_nanoseconds();
        std::memcpy(buffer.data(), &seconds, sizeof seconds);
        std::memcpy(buffer.data() + sizeof seconds, &nanoseconds, sizeof nanoseconds);
        return StringData(buffer.data(), sizeof seconds + sizeof nanoseconds);
    }

    // Image order of the row lists: null first, then bytes compared as
    // signed 8-bit numbers, a proper prefix before the longer image.
    static bool image_less(StringData a, StringData b) noexcept;

    ColumnBase* get_target_column() const noexcept
    {
        return m_indexed_column;
    }
    void set_target(ColumnBase* target_column) noexcept
    {
        m_indexed_column = target_column;
    }

    IndexArray& get_root_array() noexcept
    {
        return *m_array;
    }
    const IndexArray& get_root_array() const noexcept
    {
        return *m_array;
    }
    Allocator& get_alloc() const noexcept
    {
        return m_array->get_alloc();
    }
    ref_type get_ref() const noexcept
    {
        return m_array->get_ref();
    }
    bool is_attached() const noexcept
    {
        return m_array->is_attached();
    }
    void detach() noexcept
    {
        m_array->detach();
    }
    void set_parent(ArrayParent* parent, size_t ndx_in_parent) noexcept
    {
        m_array->set_parent(parent, ndx_in_parent);
    }
    size_t get_ndx_in_parent() const noexcept
    {
        return m_array->get_ndx_in_parent();
    }
    void set_ndx_in_parent(size_t ndx_in_parent) noexcept
    {
        m_array->set_ndx_in_parent(ndx_in_parent);
    }
    void update_from_parent(size_t old_baseline) noexcept
    {
        m_array->update_from_parent(old_baseline);
    }
    // Re-reads the root's ref from its parent and attaches to it.
    void refresh_accessor_tree(size_t column_ndx, const Spec& spec);

    // The last key of the root's keys array; the root holds a key.
    int32_t largest_key() const;
    bool is_empty() const noexcept;

    // The image the target column has for row; valid while buffer lives
    // and the column is unchanged.
    StringData get_value_of_row(size_t row_ndx, StringConversionBuffer& buffer) const noexcept;

    // --- Lookups (typed values are turned into their images first) ---

    // The lowest row holding value, or npos.
    template <class T>
    size_t find_first(T value) const
    {
        StringConversionBuffer buffer;
        return m_array->find_first_in_index(to_image(value, buffer), *m_indexed_column);
    }
    // Appends every row holding value to result, ascending. Case
    // insensitivity folds ASCII letters only (strings).
    template <class T>
    void find_all(Column<int64_t>& result, T value, bool case_insensitive = false) const
    {
        StringConversionBuffer buffer;
        StringData image = to_image(value, buffer);
        if (case_insensitive && !image.is_null())
            m_array->find_all_case_insensitive(result, image, *m_indexed_column);
        else
            m_array->find_all_in_index(result, image, *m_indexed_column);
    }
    template <class T>
    FindRes find_all_no_copy(T value, InternalFindResult& result) const
    {
        StringConversionBuffer buffer;
        return m_array->find_all_no_copy_in_index(to_image(value, buffer), result, *m_indexed_column);
    }
    // Appends the lowest row of every distinct value, in index order.
    void distinct(Column<int64_t>& result) const;

    // --- Maintenance; the column still holds the old cells when it calls ---

    // Files num_rows new rows row_ndx, row_ndx + 1, ... holding value. Unless
    // is_append, the rows from row_ndx on are renumbered up first.
    template <class T>
    void insert(size_t row_ndx, T value, size_t num_rows, bool is_append)
    {
        StringConversionBuffer buffer;
        insert_image(row_ndx, to_image(value, buffer), num_rows, is_append);
    }
    // Fills an empty index with rows [0, num_rows) of its column at once:
    // the same entries as inserting them one by one, the tree built level
    // by level from the sorted keys instead of through a search per row.
    void insert_all_rows(size_t num_rows);
    // Removes the entry of row_ndx, whose value is still in the column.
    // Unless is_last, the rows after it are renumbered down.
    void erase(size_t row_ndx, bool is_last);
    // Files row_ndx under a new value; nothing when the image is the same.
    // No other row is renumbered.
    template <class T>
    void set(size_t row_ndx, T new_value)
    {
        StringConversionBuffer buffer;
        set_image(row_ndx, to_image(new_value, buffer));
    }
    // The row filed as old_row_ndx under value gets the number new_row_ndx.
    template <class T>
    void update_row_index(T value, size_t old_row_ndx, size_t new_row_ndx, size_t offset = 0)
    {
        StringConversionBuffer buffer;
        update_row_index_image(to_image(value, buffer), old_row_ndx, new_row_ndx, offset);
    }
    // Every row number not less than min_row_ndx changes by diff (+1 or -1).
    void adjust_row_indexes(size_t min_row_ndx, int diff);
    // Removes every entry; the root keeps its ref.
    void clear();

    // Frees every node of the index and detaches the root accessor.
    void destroy() noexcept
    {
        if (m_array->is_attached())
            m_array->destroy_deep();
    }

private:
    // The root accessor; for a sub-index or a child node the index object
    // lives for one operation.
    std::unique_ptr<IndexArray> m_array;
    ColumnBase* m_indexed_column;

    // Attaches to an existing node, for one operation.
    StringIndex(ColumnBase* target_column, Allocator& alloc, ref_type ref, ArrayParent* parent,
                size_t ndx_in_parent);

    void insert_image(size_t row_ndx, StringData value, size_t num_rows, bool is_append);
    void set_image(size_t row_ndx, StringData new_value);
    // The changes' walks take below, what every key of the node is greater
    // than (a key of a node above; INT64_MIN for none), to check each child.
    void update_row_index_image(StringData value, size_t old_row_ndx, size_t new_row_ndx, size_t offset,
                                int64_t below = INT64_MIN);

    void insert_with_offset(size_t row_ndx, StringData value, size_t offset);
    InsertOutcome insert_in_node(size_t row_ndx, int32_t key, size_t offset, StringData value,
                                 int64_t below = INT64_MIN);
    bool insert_in_leaf(size_t row_ndx, int32_t key, size_t offset, StringData value, bool noextend);
    void insert_child(size_t ndx, ref_type ref);
    void insert_split_sibling(size_t ndx, ref_type new_ref);
    void append_child(ref_type ref);
    void file_row_list(ref_type ref, size_t offset, StringData value);
    void erase_row_value(size_t row_ndx, StringData value, size_t offset, int64_t below = INT64_MIN);
    // Entries at or past row_limit are refused before they are shifted.
    void adjust_node(size_t min_row_ndx, int diff, size_t row_limit, int64_t below = INT64_MIN);
};

} // namespace tessel

#endif // TESSEL_INDEX_STRING_HPP
