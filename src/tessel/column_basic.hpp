// Float and double columns: one IEEE 754 value or null per row, in a B+tree
// of BasicArray leaves. The column always reports itself nullable; the table
// decides whether new rows get null or 0.0 and keeps nulls out of columns it
// declares non-nullable. Float and double columns never carry a search
// index.
#ifndef TESSEL_COLUMN_BASIC_HPP
#define TESSEL_COLUMN_BASIC_HPP

#include <cmath>

#include <tessel/array_basic.hpp>
#include <tessel/column.hpp>

namespace tessel {

// What a tree of float or double values needs of its leaves. Such leaves
// never have refs.
template <class T>
struct BasicTreeLeaf {
    using type = BasicArray<T>;
    static constexpr T default_value = T(0);
    static T get(const char* header, size_t ndx) noexcept
    {
        return BasicArray<T>::get(header, ndx);
    }
    static MemRef create(Array::Type type, size_t size, T value, Allocator& alloc)
    {
        TESSEL_ASSERT(type == Array::type_Normal);
        MemRef mem = BasicArray<T>::create_array(size, alloc);
        char* data = Array::get_data_from_header(mem.get_addr());
        for (size_t i = 0; i < size; ++i)
            std::memcpy(data + i * sizeof(T), &value, sizeof(T));
        return mem;
    }
    // Sets element ndx of a writable leaf at header, as BasicArray<T>::set
    // would.
    static bool set_in_place(char* header, size_t ndx, T value) noexcept
    {
        std::memcpy(Array::get_data_from_header(header) + ndx * sizeof(T), &value, sizeof(T));
        return true;
    }
    static MemRef slice(const BasicArray<T>& leaf, size_t offset, size_t size, Allocator& target_alloc)
    {
        return leaf.slice(offset, size, target_alloc);
    }
    static void clear(BasicArray<T>& leaf)
    {
        leaf.clear();
    }
    static void set_null(BasicArray<T>& leaf, size_t ndx)
    {
        leaf.set_null(ndx);
    }
};

template <>
struct BpTreeLeaf<float> : BasicTreeLeaf<float> {
};
template <>
struct BpTreeLeaf<double> : BasicTreeLeaf<double> {
};

extern template class BpTree<float>;
extern template class BpTree<double>;

// The column class of both element types; Column<float> and Column<double>
// are it. Owns the tree's root accessor. One thread at a time.
template <class T>
class BasicColumn : public ColumnBaseWithIndex {
public:
    using value_type = T;
    using LeafType = BasicArray<T>;

    // Makes leaves of size copies of one value.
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
            return BasicTreeLeaf<T>::create(m_leaf_type, size, m_value, m_alloc).get_ref();
        }

    private:
        T m_value;
        Allocator& m_alloc;
        Array::Type m_leaf_type;
    };

    // Attached to the column at ref, without a parent and without an index.
    BasicColumn(Allocator& alloc, ref_type ref, size_t column_ndx = npos);
    ~BasicColumn() noexcept override;

    // The ref of a new column of size rows, all null when nullable, else 0.0.
    static ref_type create(Allocator& alloc, size_t size = 0, bool nullable = false);

    size_t size() const noexcept override
    {
        return m_tree.size();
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
    // There is no index key for these types: a fatal check.
    StringData get_index_data(size_t row_ndx, StringIndex::StringConversionBuffer& buffer) const
        noexcept override;
    bool supports_search_index() const noexcept override;
    StringIndex* create_search_index() override;
    // A stored column whose attributes name an index: no index of these
    // values can be kept in step, so the table is refused with LogicError
    // illegal_combination rather than read with an index that goes stale.
    void set_search_index_ref(ref_type ref, ArrayParent* parent, size_t ndx_in_parent) override;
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
    // Nulls first; NaNs before numbers, ordered among themselves by their
    // bits taken as unsigned integers.
    int compare_values(size_t row_1, size_t row_2) const noexcept override;
    // The same order over two values: 1 when a comes first.
    static int compare(T a, T b) noexcept
    {
        bool nan_a = std::isnan(a);
        bool nan_b = std::isnan(b);
        if (!nan_a && !nan_b)
            return a == b ? 0 : a < b ? 1 : -1;
        if (nan_a != nan_b)
            return nan_a ? 1 : -1;
        // Null is one of the NaNs: it orders by its bits like the others.
        auto bits_a = float_bits(a);
        auto bits_b = float_bits(b);
        return bits_a == bits_b ? 0 : bits_a < bits_b ? 1 : -1;
    }
    void refresh_accessor_tree(size_t new_col_ndx, const Spec& spec) override;
    void verify() const override {}
    void to_dot(std::ostream&, StringData) const override {}
    void do_dump_node_structure(std::ostream&, int) const override {}
    void leaf_to_dot(MemRef, ArrayParent*, size_t, std::ostream&) const override {}

    // Reads leaf memory only; a null row reads as the null pattern.
    T get(size_t row_ndx) const noexcept
    {
        return m_tree.get(row_ndx);
    }
    void set(size_t row_ndx, T value);
    void add(T value = T(0));
    // num_rows copies of value at row_ndx; row_ndx npos or size() appends.
    void insert(size_t row_ndx, T value = T(0), size_t num_rows = 1);
    void erase(size_t row_ndx, bool is_last);
    void move_last_over(size_t row_ndx, size_t last_row_ndx);
    void clear();

    // As BasicArray::find_first, over rows [begin, end).
    size_t find_first(T value, size_t begin = 0, size_t end = npos) const;
    void find_all(IntegerColumn& result, T value, size_t begin = 0, size_t end = npos) const;

    // Aggregates over rows [start, end) (end npos: to the end), taking at
    // most limit non-null values; a NaN is a value, which makes a sum NaN
    // and never becomes an extreme. return_ndx, when given, receives the
    // count (sum, average) or the extreme's row, npos when no value set it
    // (the result is then -infinity for a maximum, +infinity for a minimum).
    double sum(size_t start = 0, size_t end = npos, size_t limit = npos, size_t* return_ndx = nullptr) const;
    T maximum(size_t start = 0, size_t end = npos, size_t limit = npos, size_t* return_ndx = nullptr) const;
    T minimum(size_t start = 0, size_t end = npos, size_t limit = npos, size_t* return_ndx = nullptr) const;
    // 0.0 when no value was taken.
    double average(size_t start = 0, size_t end = npos, size_t limit = npos, size_t* return_ndx = nullptr) const;
    // The loops behind them; target is not read.
    double aggregate_sum(T target, size_t start, size_t end, size_t limit, size_t* return_ndx) const;
    T aggregate_maximum(T target, size_t start, size_t end, size_t limit, size_t* return_ndx) const;
    T aggregate_minimum(T target, size_t start, size_t end, size_t limit, size_t* return_ndx) const;
    size_t aggregate_count(T target, size_t start, size_t end, size_t limit, size_t* return_ndx) const;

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

template <>
class Column<float> : public BasicColumn<float> {
public:
    using BasicColumn::BasicColumn;
};

template <>
class Column<double> : public BasicColumn<double> {
public:
    using BasicColumn::BasicColumn;
};

using FloatColumn = Column<float>;
using DoubleColumn = Column<double>;

extern template class BasicColumn<float>;
extern template class BasicColumn<double>;

} // namespace tessel

#endif // TESSEL_COLUMN_BASIC_HPP
