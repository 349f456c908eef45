// Walking a column leaf by leaf: the column cursor of aggregates and query
// nodes, and the aggregates of the integer columns, which hand each leaf's
// part of a row range to the leaf search kernels. Included by the sources
// that instantiate column classes (column.cpp, column_basic.cpp) and by
// readers that walk columns.
#ifndef TESSEL_COLUMN_TPL_HPP
#define TESSEL_COLUMN_TPL_HPP

#include <algorithm>
#include <limits>
#include <optional>
#include <type_traits>

#include <tessel/column.hpp>

namespace tessel {

class SequentialGetterBase {
public:
    virtual ~SequentialGetterBase() noexcept = default;
};

// A cursor over the leaves of one column: the leaf holding a row and the
// rows it covers. A leaf root is read in place; leaves below an inner root
// are read through one accessor of the cursor's own, re-attached for every
// leaf, so a walk allocates nothing. Valid while the column is unchanged.
// Owned by its user; one thread.
template <class ColType>
class SequentialGetter : public SequentialGetterBase {
public:
    using LeafType = typename ColType::LeafType;
    using value_type = typename ColType::value_type;

    SequentialGetter() noexcept = default;
    explicit SequentialGetter(const ColType& column)
    {
        init(column);
    }

    void init(const ColType& column)
    {
        m_array.reset();
        m_array.emplace(column.get_alloc());
        m_column = &column;
        m_leaf_ptr = nullptr;
        m_leaf_start = 0;
        m_leaf_end = 0;
        m_walk.reset();
    }

    // Makes the leaf holding row the cached one, unless it already is, and
    // returns row's index in it.
    size_t cache_next(size_t row)
    {
        if (TESSEL_UNLIKELY(row < m_leaf_start || row >= m_leaf_end))
            cache_leaf_of(row);
        return row - m_leaf_start;
    }

    value_type get_next(size_t row)
    {
        size_t ndx = cache_next(row);
        return m_leaf_ptr->get(ndx);
    }

    size_t m_leaf_start = 0; // row of the cached leaf's first value
    size_t m_leaf_end = 0;   // row after its last; 0 when nothing is cached
    const ColType* m_column = nullptr;
    const LeafType* m_leaf_ptr = nullptr;

private:
    // Out of line: readers call cache_next for every row, and the walk and
    // its checks inlined there would make every row save and restore the
    // registers they use.
    [[gnu::noinline]] void cache_leaf_of(size_t row)
    {
        m_leaf_ptr = &m_column->get_tree().checked_leaf_of(row, *m_array, m_walk, m_leaf_start);
        m_leaf_end = m_leaf_start + m_leaf_ptr->size();
    }

    std::optional<LeafType> m_array;
    BpTreeNode::LeafWalk m_walk;
};

namespace _impl {

// Hands each leaf's part of rows [start, end) to
// fn(leaf, begin in leaf, end in leaf, row of the leaf's first value), in
// row order, until fn returns false. Always inlined: a caller's loop over a
// leaf keeps what it captures by reference (a running pointer, a sum) in
// registers only where this walk is part of the caller; called apart, every
// value went through memory and the loops lost their vector form.
template <class ColType, class Fn>
[[gnu::always_inline]] inline void for_each_leaf_range(const ColType& column, size_t start, size_t end, Fn&& fn)
{
    SequentialGetter<ColType> getter(column);
    while (start < end) {
        size_t ndx = getter.cache_next(start);
        size_t stop = std::min(getter.m_leaf_end, end);
        if (!fn(*getter.m_leaf_ptr, ndx, stop - getter.m_leaf_start, getter.m_leaf_start))
            return;
        start = stop;
    }
}

// The range an aggregate covers: end npos is the column's end. A start
// past the end covers nothing.
inline size_t aggregate_end(size_t end, size_t column_size)
{
    if (end == npos)
        return column_size;
    TESSEL_ASSERT_3(end, <=, column_size);
    return end;
}

inline int64_t search_value(int64_t value) noexcept
{
    return value;
}
inline int64_t search_value(const util::Optional<int64_t>& value) noexcept
{
    return value.value_or(0);
}

// One leaf search of every leaf of rows [start, end) of an integer column
// with one state. Nullable leaves are searched in nullable form (never for
// null), so NonNull passes over their nulls.
template <class T>
QueryState<long long> aggregate_integer(const Column<T>& column, int cond, Action action, int64_t initial,
                                        int64_t value, size_t start, size_t end, size_t limit)
{
    constexpr bool nullable = !std::is_same_v<T, int64_t>;
    QueryState<long long> state;
    state.m_state = initial;
    state.m_match_count = 0;
    state.m_limit = limit;
    state.m_minmax_index = npos;
    end = aggregate_end(end, column.size());
    for_each_leaf_range(column, start, end, [&](const auto& leaf, size_t begin, size_t stop, size_t leaf_start) {
        return leaf.Array::find(cond, action, value, begin, stop, leaf_start, &state, nullable, false);
    });
    return state;
}

template <class T>
constexpr int sum_condition = std::is_same_v<T, int64_t> ? cond_AnyValue : cond_NonNull;

// The average of a column's rows [start, end), taking at most limit
// values: the sum over the count of the same walk, which counts exactly the
// values the sum takes (the non-null ones); 0.0 when it took none.
template <class ColType>
double aggregate_average(const ColType& column, size_t start, size_t end, size_t limit, size_t* return_ndx)
{
    size_t count;
    auto total = column.aggregate_sum(typename ColType::value_type(0), start, end, limit, &count);
    if (return_ndx)
        *return_ndx = count;
    return double(total) / double(count == 0 ? 1 : count);
}

} // namespace _impl

template <class T>
int64_t Column<T>::aggregate_sum(T target, size_t start, size_t end, size_t limit, size_t* return_ndx) const
{
    auto state = _impl::aggregate_integer(*this, _impl::sum_condition<T>, action_Sum, 0, _impl::search_value(target),
                                          start, end, limit);
    if (return_ndx)
        *return_ndx = size_t(state.m_match_count);
    return state.m_state;
}

template <class T>
int64_t Column<T>::aggregate_maximum(T target, size_t start, size_t end, size_t limit, size_t* return_ndx) const
{
    auto state = _impl::aggregate_integer(*this, cond_NonNull, action_Max, std::numeric_limits<int64_t>::min(),
                                          _impl::search_value(target), start, end, limit);
    if (return_ndx)
        *return_ndx = size_t(state.m_minmax_index);
    return state.m_state;
}

template <class T>
int64_t Column<T>::aggregate_minimum(T target, size_t start, size_t end, size_t limit, size_t* return_ndx) const
{
    auto state = _impl::aggregate_integer(*this, cond_NonNull, action_Min, std::numeric_limits<int64_t>::max(),
                                          _impl::search_value(target), start, end, limit);
    if (return_ndx)
        *return_ndx = size_t(state.m_minmax_index);
    return state.m_state;
}

template <class T>
size_t Column<T>::aggregate_count(T target, size_t start, size_t end, size_t limit, size_t* return_ndx) const
{
    auto state = _impl::aggregate_integer(*this, cond_NonNull, action_Count, 0, _impl::search_value(target), start,
                                          end, limit);
    if (return_ndx)
        *return_ndx = size_t(state.m_match_count);
    return size_t(state.m_state);
}

template <class T>
int64_t Column<T>::sum(size_t start, size_t end, size_t limit, size_t* return_ndx) const
{
    return aggregate_sum(T(0), start, end, limit, return_ndx);
}

template <class T>
int64_t Column<T>::maximum(size_t start, size_t end, size_t limit, size_t* return_ndx) const
{
    return aggregate_maximum(T(0), start, end, limit, return_ndx);
}

template <class T>
int64_t Column<T>::minimum(size_t start, size_t end, size_t limit, size_t* return_ndx) const
{
    return aggregate_minimum(T(0), start, end, limit, return_ndx);
}

template <class T>
double Column<T>::average(size_t start, size_t end, size_t limit, size_t* return_ndx) const
{
    return _impl::aggregate_average(*this, start, end, limit, return_ndx);
}

} // namespace tessel

#endif // TESSEL_COLUMN_TPL_HPP
