// Column accessors. A table keeps one accessor per column; the accessor turns
// row indexes into operations on the column's nodes, whose root hangs in the
// table's columns array (a column with a search index takes two entries: its
// root at k, the index root at k+1). Every column class keeps the virtual
// operations of ColumnBase in the same order.
#ifndef TESSEL_COLUMN_HPP
#define TESSEL_COLUMN_HPP

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <type_traits>

#include <tessel/array_integer.hpp>
#include <tessel/bptree.hpp>
#include <tessel/column_type.hpp>
#include <tessel/index_string.hpp>
#include <tessel/string_data.hpp>

namespace tessel {

class Table;
class Spec;
struct CascadeState;

namespace _impl {
class OutputStream;
}

// The abstract column accessor. Made, refreshed and deleted by its table;
// used by the one thread that runs the table's transaction.
class ColumnBase {
public:
    // Supplies the leaves of a tree built bottom up (build).
    class CreateHandler {
    public:
        // The ref of a new leaf of size default elements.
        virtual ref_type make_leaf(size_t size) = 0;

    protected:
        ~CreateHandler() noexcept = default;
    };

    explicit ColumnBase(size_t column_ndx = npos) noexcept
        : m_column_ndx(column_ndx)
    {
    }
    ColumnBase(const ColumnBase&) = delete;
    ColumnBase& operator=(const ColumnBase&) = delete;

    virtual size_t size() const noexcept = 0;
    // Throws LogicError data_type_mismatch: the column holds no strings.
    virtual void set_string(size_t row_ndx, StringData value);
    virtual bool is_nullable() const noexcept;
    virtual bool is_null(size_t row_ndx) const noexcept;
    // Throws LogicError null_into_non_nullable_column.
    virtual void set_null(size_t row_ndx);
    // prior_num_rows is the table's row count before the change;
    // insert_nulls asks for null instead of the type's default.
    virtual void insert_rows(size_t row_ndx, size_t num_rows_to_insert, size_t prior_num_rows,
                             bool insert_nulls) = 0;
    virtual void erase_rows(size_t row_ndx, size_t num_rows_to_erase, size_t prior_num_rows,
                            bool broken_reciprocal_backlinks) = 0;
    // Removes row_ndx by moving the last row into it.
    virtual void move_last_row_over(size_t row_ndx, size_t prior_num_rows, bool broken_reciprocal_backlinks) = 0;
    virtual void clear(size_t num_rows, bool broken_reciprocal_backlinks) = 0;
    virtual void swap_rows(size_t row_ndx_1, size_t row_ndx_2) = 0;
    // Frees the column's nodes.
    virtual void destroy() noexcept = 0;
    virtual ~ColumnBase() noexcept = default;
    // The key under which the row is indexed; non-string images go into
    // buffer.
    virtual StringData get_index_data(size_t row_ndx, StringIndex::StringConversionBuffer& buffer) const
        noexcept = 0;
    virtual bool supports_search_index() const noexcept = 0;
    virtual bool has_search_index() const noexcept = 0;
    virtual StringIndex* create_search_index() = 0;
    // Deletes the index object and its root accessor, not its nodes.
    virtual void destroy_search_index() noexcept = 0;
    virtual const StringIndex* get_search_index() const noexcept = 0;
    virtual StringIndex* get_search_index() noexcept = 0;
    virtual void set_search_index_ref(ref_type ref, ArrayParent* parent, size_t ndx_in_parent) = 0;
    virtual Allocator& get_alloc() const noexcept = 0;
    virtual ref_type get_ref() const noexcept = 0;
    virtual MemRef get_mem() const noexcept = 0;
    virtual void replace_root_array(std::unique_ptr<Array> new_root) = 0;
    virtual MemRef clone_deep(Allocator& target_alloc) const = 0;
    virtual void detach() noexcept = 0;
    virtual bool is_attached() const noexcept = 0;
    // Writes rows [slice_offset, slice_offset + slice_size) as a new column;
    // returns its root's ref in out.
    virtual ref_type write(size_t slice_offset, size_t slice_size, size_t table_size,
                           _impl::OutputStream& out) const = 0;
    virtual void set_parent(ArrayParent* parent, size_t ndx_in_parent) noexcept = 0;
    virtual size_t get_ndx_in_parent() const noexcept = 0;
    virtual void set_ndx_in_parent(size_t ndx_in_parent) noexcept = 0;
    virtual void update_from_parent(size_t old_baseline) noexcept = 0;
    virtual void cascade_row(size_t row_ndx, CascadeState& state) const;
    virtual void cascade_all_rows(size_t num_rows, CascadeState& state) const;
    virtual Table* get_subtable_accessor(size_t row_ndx) const noexcept;
    virtual void drop_subtable_accessor(size_t row_ndx) noexcept;
    virtual void adjust_acc_insert_rows(size_t row_ndx, size_t num_rows) noexcept;
    virtual void adjust_acc_erase_row(size_t row_ndx) noexcept;
    virtual void adjust_acc_move_over(size_t from_row_ndx, size_t to_row_ndx) noexcept;
    virtual void adjust_acc_swap_rows(size_t row_ndx_1, size_t row_ndx_2) noexcept;
    virtual void adjust_acc_move_row(size_t from_ndx, size_t to_ndx) noexcept;
    virtual void adjust_acc_merge_rows(size_t old_row_ndx, size_t new_row_ndx) noexcept;
    virtual void adjust_acc_clear() noexcept;
    virtual void mark(int mask) noexcept;
    virtual void bump_link_origin_version() noexcept;
    // 1 when row_1 orders first, 0 when equal, -1 otherwise; null first.
    virtual int compare_values(size_t row_1, size_t row_2) const noexcept = 0;
    virtual void refresh_accessor_tree(size_t new_col_ndx, const Spec& spec);
    virtual void verify() const = 0;
    virtual void verify_in_table(const Table& table, size_t column_ndx) const;
    virtual void to_dot(std::ostream& out, StringData title) const = 0;
    virtual void do_dump_node_structure(std::ostream& out, int level) const = 0;
    virtual void discard_child_accessors() noexcept;
    virtual void leaf_to_dot(MemRef leaf_mem, ArrayParent* parent, size_t ndx_in_parent,
                             std::ostream& out) const = 0;

    size_t get_column_index() const noexcept
    {
        return m_column_ndx;
    }
    // Different for every accessor made in the process, so whoever keeps a
    // pointer to an accessor can tell it from a later one made at the same
    // address.
    uint64_t get_accessor_id() const noexcept
    {
        return m_accessor_id;
    }

    // A new tree of rest_size default elements, made bottom up from leaves
    // of 1000 (the last one smaller), compact on every level; rest_size is
    // decreased by what was made. fixed_height 0 grows the tree until every
    // element is made; a nonzero height (used by the recursion) makes a
    // subtree of exactly that height. On failure nothing is left behind.
    static ref_type build(size_t& rest_size, size_t fixed_height, Allocator& alloc, CreateHandler& handler);

    // The row count of a column of a type, from its root ref alone.
    static size_t column_size_from_ref(ColumnType type, ref_type root_ref, Allocator& alloc, bool nullable);
    // The element count of a tree of one integer per element, from its
    // root's header alone.
    static size_t get_size_from_ref(ref_type root_ref, Allocator& alloc) noexcept;

protected:
    size_t m_column_ndx; // npos for a column of no table

private:
    const uint64_t m_accessor_id = next_accessor_id();

    static uint64_t next_accessor_id() noexcept;
};

// A column made of one root array, whose accessor it owns.
class ColumnBaseSimple : public ColumnBase {
public:
    void destroy() noexcept override;
    bool supports_search_index() const noexcept override;
    bool has_search_index() const noexcept override;
    StringIndex* create_search_index() override;
    void destroy_search_index() noexcept override;
    const StringIndex* get_search_index() const noexcept override;
    StringIndex* get_search_index() noexcept override;
    void set_search_index_ref(ref_type ref, ArrayParent* parent, size_t ndx_in_parent) override;
    Allocator& get_alloc() const noexcept override;
    ref_type get_ref() const noexcept override;
    MemRef get_mem() const noexcept override;
    void replace_root_array(std::unique_ptr<Array> new_root) override;
    MemRef clone_deep(Allocator& target_alloc) const override;
    void detach() noexcept override;
    bool is_attached() const noexcept override;
    void set_parent(ArrayParent* parent, size_t ndx_in_parent) noexcept override;
    size_t get_ndx_in_parent() const noexcept override;
    void set_ndx_in_parent(size_t ndx_in_parent) noexcept override;
    void update_from_parent(size_t old_baseline) noexcept override;

    Array* get_root_array() noexcept
    {
        return m_array.get();
    }
    const Array* get_root_array() const noexcept
    {
        return m_array.get();
    }

    // The root growth of a tree whose root is this column's root array: a
    // new inner root over it and new_sibling_ref, published once complete.
    void grow_root_array(ref_type new_sibling_ref, BpTreeNode::InsertState& state, bool is_append);

protected:
    explicit ColumnBaseSimple(std::unique_ptr<Array> root, size_t column_ndx = npos) noexcept
        : ColumnBase(column_ndx)
        , m_array(std::move(root))
    {
    }

    // The write of a column whose root is inner.
    static ref_type write_inner(const Array* root, size_t slice_offset, size_t slice_size, size_t table_size,
                                BpTreeBase::SliceHandler& handler, _impl::OutputStream& out);

    std::unique_ptr<Array> m_array;
};

// A column that may own a search index; the index root follows the
// column's root in the columns array.
class ColumnBaseWithIndex : public ColumnBase {
public:
    // Frees the index's nodes; the column class frees its own after.
    void destroy() noexcept override;
    bool supports_search_index() const noexcept override;
    bool has_search_index() const noexcept override;
    void destroy_search_index() noexcept override;
    const StringIndex* get_search_index() const noexcept override;
    StringIndex* get_search_index() noexcept override;
    void set_search_index_ref(ref_type ref, ArrayParent* parent, size_t ndx_in_parent) override;
    void set_ndx_in_parent(size_t ndx_in_parent) noexcept override;
    void update_from_parent(size_t old_baseline) noexcept override;
    void refresh_accessor_tree(size_t new_col_ndx, const Spec& spec) override;

    // Frees this column's nodes and takes over the other column's index
    // object, which then indexes this column.
    void take_over(ColumnBaseWithIndex& other) noexcept;

protected:
    using ColumnBase::ColumnBase;

    std::unique_ptr<StringIndex> m_search_index;
};

namespace _impl {
// The table's erase of rows [row_ndx, row_ndx + num_rows_to_erase) from a
// column of prior_num_rows rows, through erase_row(row, is_last) one row
// at a time from the last, so that no row is renumbered before it goes;
// is_last says that the rows end the column.
template <class EraseRow>
void erase_rows_from_last(size_t row_ndx, size_t num_rows_to_erase, size_t prior_num_rows, EraseRow&& erase_row)
{
    TESSEL_ASSERT_3(num_rows_to_erase, <=, prior_num_rows);
    TESSEL_ASSERT_3(row_ndx, <=, prior_num_rows - num_rows_to_erase);
    bool is_last = row_ndx + num_rows_to_erase == prior_num_rows;
    for (size_t i = row_ndx + num_rows_to_erase; i-- > row_ndx;)
        erase_row(i, is_last);
}

// Makes index a new index of column and fills it through populate(). A
// half-filled index would answer wrongly: when filling fails, the index's
// nodes are freed and index is left empty.
template <class Populate>
StringIndex* create_filled_index(std::unique_ptr<StringIndex>& index, ColumnBase* column, Allocator& alloc,
                                 Populate&& populate)
{
    index = std::make_unique<StringIndex>(column, alloc);
    try {
        populate();
    }
    catch (...) {
        index->destroy();
        index.reset();
        throw;
    }
    return index.get();
}

// The integer column is what collect-all searches append their rows to.
template <class T>
struct ColumnCollector {
};
template <>
struct ColumnCollector<int64_t> : MatchCollector {
};
} // namespace _impl

// A column over one B+tree of T: IntegerColumn (int64_t, also the base of
// the link, backlink, subtable and enumeration columns) and IntNullColumn
// (util::Optional<int64_t>, the integer leaves with a null marker). Owns
// the tree's root accessor and the index object. One thread at a time.
template <class T>
class Column : public ColumnBaseWithIndex, public _impl::ColumnCollector<T> {
public:
    using value_type = T;
    using LeafType = typename BpTree<T>::LeafType;

    // Makes leaves of a leaf type, every element holding one value.
    class CreateHandler : public ColumnBase::CreateHandler {
    public:
        CreateHandler(T value, Allocator& alloc, Array::Type leaf_type) noexcept
            : m_value(value)
            , m_alloc(alloc)
            , m_leaf_type(leaf_type)
        {
        }
        ref_type make_leaf(size_t size) override
        {
            return BpTreeLeaf<T>::create(m_leaf_type, size, m_value, m_alloc).get_ref();
        }

    private:
        T m_value;
        Allocator& m_alloc;
        Array::Type m_leaf_type;
    };

    // Attached to the column at ref, without a parent and without an index.
    Column(Allocator& alloc, ref_type ref, size_t column_ndx = npos);
    // Attached to nothing.
    explicit Column(Allocator& alloc);
    ~Column() noexcept override;

    // The ref of a new column of size rows holding value (the type's
    // default: 0, or null for the nullable column).
    static ref_type create(Allocator& alloc, Array::Type leaf_type = Array::type_Normal, size_t size = 0,
                           T value = T());
    // The row count of the column at ref.
    static size_t size_from_ref(ref_type ref, Allocator& alloc) noexcept;

    size_t size() const noexcept override
    {
        return m_tree.size();
    }
    bool is_empty() const noexcept
    {
        return size() == 0;
    }
    bool is_nullable() const noexcept override;
    bool is_null(size_t row_ndx) const noexcept override;
    void set_null(size_t row_ndx) override;
    void insert_rows(size_t row_ndx, size_t num_rows_to_insert, size_t prior_num_rows, bool insert_nulls) override;
    void erase_rows(size_t row_ndx, size_t num_rows_to_erase, size_t prior_num_rows,
                    bool broken_reciprocal_backlinks) override;
    void move_last_row_over(size_t row_ndx, size_t prior_num_rows, bool broken_reciprocal_backlinks) override;
    void clear(size_t num_rows, bool broken_reciprocal_backlinks) override;
    void swap_rows(size_t row_ndx_1, size_t row_ndx_2) override;
    void destroy() noexcept override;
    StringData get_index_data(size_t row_ndx, StringIndex::StringConversionBuffer& buffer) const
        noexcept override;
    StringIndex* create_search_index() override;
    Allocator& get_alloc() const noexcept override
    {
        return m_tree.get_alloc();
    }
    ref_type get_ref() const noexcept override
    {
        return m_tree.get_ref();
    }
    MemRef get_mem() const noexcept override
    {
        return m_tree.get_mem();
    }
    void replace_root_array(std::unique_ptr<Array> new_root) override;
    MemRef clone_deep(Allocator& target_alloc) const override;
    void detach() noexcept override
    {
        m_tree.detach();
    }
    bool is_attached() const noexcept override
    {
        return m_tree.is_attached();
    }
    ref_type write(size_t slice_offset, size_t slice_size, size_t table_size,
                   _impl::OutputStream& out) const override;
    void set_parent(ArrayParent* parent, size_t ndx_in_parent) noexcept override
    {
        m_tree.set_parent(parent, ndx_in_parent);
    }
    size_t get_ndx_in_parent() const noexcept override
    {
        return m_tree.get_ndx_in_parent();
    }
    void set_ndx_in_parent(size_t ndx_in_parent) noexcept override;
    void update_from_parent(size_t old_baseline) noexcept override;
    int compare_values(size_t row_1, size_t row_2) const noexcept override;
    void refresh_accessor_tree(size_t new_col_ndx, const Spec& spec) override;
    void verify() const override {}
    void to_dot(std::ostream&, StringData) const override {}
    void do_dump_node_structure(std::ostream&, int) const override {}
    void leaf_to_dot(MemRef, ArrayParent*, size_t, std::ostream&) const override {}

    // Reads leaf memory only; makes no accessor.
    T get(size_t row_ndx) const noexcept
    {
        return m_tree.get(row_ndx);
    }
    T back() const noexcept
    {
        return m_tree.back();
    }
    void set(size_t row_ndx, T value);
    // Adds diff in two's-complement arithmetic: an overflow wraps. A null
    // row of the nullable column throws LogicError illegal_combination.
    void adjust(size_t row_ndx, int64_t diff);
    void add(T value);
    // Appends values[0, count) as count calls of add would.
    void append(const T* values, size_t count);
    void add()
    {
        add(T());
    }
    // num_rows copies of value at row_ndx; row_ndx npos or size() appends.
    void insert(size_t row_ndx, T value = T(), size_t num_rows = 1);
    void erase(size_t row_ndx, bool is_last);
    void move_last_over(size_t row_ndx, size_t last_row_ndx);
    void clear();
    // Adds diff to every value at or above limit, compared signed, leaf by
    // leaf (integer column only).
    void adjust_ge(int64_t limit, int64_t diff);

    // Files every row in the index, in row order.
    void populate_search_index();

    // The first row in [begin, end) holding value, or npos; an empty value
    // of the nullable column finds the first null. The whole column (begin
    // 0, end npos) is searched through the index when there is one.
    size_t find_first(T value, size_t begin = 0, size_t end = npos) const;
    // Appends every such row to result, ascending.
    void find_all(Column<int64_t>& result, T value, size_t begin = 0, size_t end = npos) const;

    // Aggregates over rows [start, end) (end npos: to the end), taking at
    // most limit non-null values (column_tpl.hpp). return_ndx, when given,
    // receives the count (sum, average) or the extreme's row, npos when no
    // value was taken (the result is then the smallest or largest value).
    int64_t sum(size_t start = 0, size_t end = npos, size_t limit = npos, size_t* return_ndx = nullptr) const;
    int64_t maximum(size_t start = 0, size_t end = npos, size_t limit = npos, size_t* return_ndx = nullptr) const;
    int64_t minimum(size_t start = 0, size_t end = npos, size_t limit = npos, size_t* return_ndx = nullptr) const;
    // 0.0 when no value was taken.
    double average(size_t start = 0, size_t end = npos, size_t limit = npos, size_t* return_ndx = nullptr) const;
    // The loops behind them; target is the leaf searches' value, which
    // their conditions do not read.
    int64_t aggregate_sum(T target, size_t start, size_t end, size_t limit, size_t* return_ndx) const;
    int64_t aggregate_maximum(T target, size_t start, size_t end, size_t limit, size_t* return_ndx) const;
    int64_t aggregate_minimum(T target, size_t start, size_t end, size_t limit, size_t* return_ndx) const;
    size_t aggregate_count(T target, size_t start, size_t end, size_t limit, size_t* return_ndx) const;

    // Frees this column's nodes and takes over the other column's index
    // and tree, leaving the other detached.
    void take_over(Column& other) noexcept;

    BpTree<T>& get_tree() noexcept
    {
        return m_tree;
    }
    const BpTree<T>& get_tree() const noexcept
    {
        return m_tree;
    }

protected:
    BpTree<T> m_tree;
};

using IntegerColumn = Column<int64_t>;
using IntNullColumn = Column<util::Optional<int64_t>>;

// The float and double columns (column_basic.hpp).
template <>
class Column<float>;
template <>
class Column<double>;

extern template class Column<int64_t>;
extern template class Column<util::Optional<int64_t>>;

} // namespace tessel

#endif // TESSEL_COLUMN_HPP
