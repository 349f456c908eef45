// The string column: one string or null per row, in a B+tree whose leaves
// come in three kinds chosen by the longest value a leaf has had to hold:
//
//   flags (inner, refs, context)  leaf                 holds
//   0 0 0                         short  ArrayString   0 to 15 bytes
//   0 1 0                         medium ArrayStringLong 0 to 63 bytes
//   0 1 1                         big    ArrayBigBlobs  any length
//
// A leaf is converted to a kind for longer values before it takes one and
// never goes back. A column may carry a string index, kept in step with
// every change and used by searches over the whole column.
#ifndef TESSEL_COLUMN_STRING_HPP
#define TESSEL_COLUMN_STRING_HPP

#include <memory>

#include <tessel/column.hpp>

namespace tessel {

// Owned by its table (or by an enumeration column, as its key list); one
// thread at a time. Null and the empty string differ in a nullable column;
// a column that is not nullable holds no null anywhere.
class StringColumn : public ColumnBaseSimple {
public:
    enum LeafType {
        leaf_kind_Short = 0,
        leaf_kind_Medium = 1,
        leaf_kind_Big = 2,
    };

    // Makes short leaves of n rows of width 0: null (nullable) or empty.
    class CreateHandler : public ColumnBase::CreateHandler {
    public:
        explicit CreateHandler(Allocator& alloc) noexcept
            : m_alloc(alloc)
        {
        }
        ref_type make_leaf(size_t size) override;

    private:
        Allocator& m_alloc;
    };

    // Copies a range of a leaf of any kind into a new leaf of that kind.
    class SliceHandler : public BpTreeBase::SliceHandler {
    public:
        SliceHandler(Allocator& alloc, bool nullable) noexcept
            : m_alloc(alloc)
            , m_nullable(nullable)
        {
        }
        MemRef copy_leaf_range(MemRef leaf_mem, size_t offset, size_t size, Allocator& target_alloc) override;

    private:
        Allocator& m_alloc;
        bool m_nullable;
    };

    class EraseLeafElem;

    // Attached to the column at ref, without a parent and without an index.
    StringColumn(Allocator& alloc, ref_type ref, bool nullable = false, size_t column_ndx = npos);
    ~StringColumn() noexcept override;

    // The ref of a new column of size rows.
    static ref_type create(Allocator& alloc, size_t size = 0);

    size_t size() const noexcept override;
    void set_string(size_t row_ndx, StringData value) override;
    bool is_nullable() const noexcept override
    {
        return m_nullable;
    }
    bool is_null(size_t row_ndx) const noexcept override;
    // Throws LogicError null_into_non_nullable_column unless nullable.
    void set_null(size_t row_ndx) override;
    // New rows hold null when the column is nullable, else the empty string.
    void insert_rows(size_t row_ndx, size_t num_rows_to_insert, size_t prior_num_rows, bool insert_nulls) override;
    void erase_rows(size_t row_ndx, size_t num_rows_to_erase, size_t prior_num_rows,
                    bool broken_reciprocal_backlinks) override;
    void move_last_row_over(size_t row_ndx, size_t prior_num_rows, bool broken_reciprocal_backlinks) override;
    void clear(size_t num_rows, bool broken_reciprocal_backlinks) override;
    void swap_rows(size_t row_ndx_1, size_t row_ndx_2) override;
    void destroy() noexcept override;
    StringData get_index_data(size_t row_ndx, StringIndex::StringConversionBuffer& buffer) const
        noexcept override;
    bool supports_search_index() const noexcept override
    {
        return true;
    }
    StringIndex* create_search_index() override;
    void destroy_search_index() noexcept override;
    const StringIndex* get_search_index() const noexcept override
    {
        return m_search_index.get();
    }
    StringIndex* get_search_index() noexcept override
    {
        return m_search_index.get();
    }
    void set_search_index_ref(ref_type ref, ArrayParent* parent, size_t ndx_in_parent) override;
    ref_type write(size_t slice_offset, size_t slice_size, size_t table_size,
                   _impl::OutputStream& out) const override;
    void set_ndx_in_parent(size_t ndx_in_parent) noexcept override;
    void update_from_parent(size_t old_baseline) noexcept override;
    // 1 when row_1 sorts first: null before every string, then the
    // engine's string order, then the bytes.
    int compare_values(size_t row_1, size_t row_2) const noexcept override;
    void refresh_accessor_tree(size_t new_col_ndx, const Spec& spec) override;
    void verify() const override {}
    void verify_in_table(const Table&, size_t) const override {}
    void to_dot(std::ostream&, StringData) const override {}
    void do_dump_node_structure(std::ostream&, int) const override {}
    void leaf_to_dot(MemRef, ArrayParent*, size_t, std::ostream&) const override {}

    // Points into node memory, valid until the column next changes.
    StringData get(size_t row_ndx) const noexcept;

    // The order of compare_values over two values.
    static int compare_strings(StringData a, StringData b) noexcept;

    // A new accessor, owned by the caller, of the leaf holding row_ndx;
    // ndx_in_leaf and kind say where in it and what it is.
    std::unique_ptr<Array> get_leaf(size_t row_ndx, size_t& ndx_in_leaf, LeafType& kind) const;
    // The kind of the leaf at header (which must be a leaf).
    static LeafType leaf_kind(const char* header) noexcept;
    // The kind of the root leaf accessor, by its class.
    LeafType accessor_kind() const noexcept;

    // The first row in [begin, end) holding value (end npos: the size), or
    // npos. The whole column is searched through the index when there is
    // one; a null needle finds nothing in a column that is not nullable.
    size_t find_first(StringData value, size_t begin = 0, size_t end = npos) const;
    // Appends every such row to result, ascending.
    void find_all(IntegerColumn& result, StringData value, size_t begin = 0, size_t end = npos) const;
    // The index's answer without copying rows; needs an index.
    FindRes find_all_indexed(StringData value, InternalFindResult& result) const;

    void set(size_t row_ndx, StringData value);
    void add(StringData value = StringData())
    {
        do_insert(size(), value);
    }
    // Inserts value at row_ndx; row_ndx equal to the size appends.
    void do_insert(size_t row_ndx, StringData value);
    // num_rows copies of value at row_ndx, or at the end when row_ndx is npos.
    void do_insert(size_t row_ndx, StringData value, size_t num_rows);
    // The tree part of the inserts: row_ndx is npos or a row below the size.
    void bptree_insert(size_t row_ndx, StringData value, size_t num_rows);
    void do_erase(size_t row_ndx, bool is_last);
    void move_last_over(size_t row_ndx, size_t last_row_ndx);
    void clear();

    // Makes room in the root leaf for a value of value_size bytes; returns
    // the leaf kind it has afterwards.
    LeafType upgrade_root_leaf(size_t value_size);

    void populate_search_index();
    // Re-attaches the root accessor to the node at ref, remaking it when
    // the node is of another kind.
    void make_leaf_accessor(ref_type ref);

    bool root_is_leaf() const noexcept
    {
        return !m_array->is_inner_bptree_node();
    }

private:
    std::unique_ptr<StringIndex> m_search_index;
    bool m_nullable;

    LeafType root_kind() const noexcept
    {
        return leaf_kind(m_array->get_header());
    }
    BpTreeNode& root_as_node() noexcept
    {
        return static_cast<BpTreeNode&>(*m_array);
    }
    const BpTreeNode& root_as_node() const noexcept
    {
        return static_cast<const BpTreeNode&>(*m_array);
    }
    // Calls visit(leaf, row of its first element, begin in leaf, end in
    // leaf) for the leaves over [begin, end) in order, until it returns
    // false; a leaf root is visited once with the range as given.
    template <class Visit>
    void scan_leaves(size_t begin, size_t end, Visit&& visit) const;
    void set_in_root_leaf(LeafType kind, size_t ndx, StringData value);
    void erase_in_root_leaf(size_t ndx);
};

} // namespace tessel

#endif // TESSEL_COLUMN_STRING_HPP
