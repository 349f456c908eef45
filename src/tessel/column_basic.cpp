/*
 * Keeps float and double rows in one B+tree and puts the column interface on top of it, for just
 * those two element types. Row operations check their indexes and translate them into the forms
 * the tree takes, such as npos for an append, then hand over; the values, nulls included, live in
 * the tree alone. The aggregates share one loop over the leaves, specialised at compile time by
 * action, whose result struct carries sum, extreme, count and row, and each public aggregate picks
 * the fields it returns. Search indexes are refused throughout.
 */
#include <tessel/column_basic.hpp>

#include <cmath>
#include <limits>

#include <tessel/bptree_tpl.hpp>
#include <tessel/column_tpl.hpp>
#include <tessel/exceptions.hpp>

namespace tessel {

// The header declares these extern, so other translation units rely on the code made here; without
// these two lines they would not link.
template class BpTree<float>;
template class BpTree<double>;

template <class T>
BasicColumn<T>::BasicColumn(Allocator& alloc, ref_type ref, size_t column_ndx)
    : ColumnBaseWithIndex(column_ndx)
    , m_tree(alloc)
{
    m_tree.attach_root_from_ref(alloc, ref);
}

template <class T>
BasicColumn<T>::~BasicColumn() noexcept = default;

template <class T>
ref_type BasicColumn<T>::create(Allocator& alloc, size_t size, bool nullable)
{
    // One handler fills every leaf that build asks for, so all rows start out with the same bit
    // pattern.
    CreateHandler handler(nullable ? null_float<T>() : T(0), alloc, Array::type_Normal);
    size_t rest = size;
    return build(rest, 0, alloc, handler);
}

template <class T>
bool BasicColumn<T>::is_nullable() const noexcept
{
    // No nullability flag is kept here, so set_null and is_null work the same whatever the table
    // declared.
    return true;
}

template <class T>
bool BasicColumn<T>::is_null(size_t row_ndx) const noexcept
{
    // Null is a bit pattern within the value itself, so the test has to read the value. An
    // ordinary NaN is a value and not null.
    return is_null_float(get(row_ndx));
}

template <class T>
void BasicColumn<T>::set_null(size_t row_ndx)
{
    m_tree.set_null(row_ndx);
}

template <class T>
void BasicColumn<T>::insert_rows(size_t row_ndx, size_t num_rows_to_insert, size_t prior_num_rows,
                                 bool insert_nulls)
{
    TESSEL_ASSERT_3(row_ndx, <=, prior_num_rows);
    T value = insert_nulls ? null_float<T>() : T(0);
    // With 5 rows before the insert, row_ndx 5 is passed on as npos and appends, while 4 goes in
    // ahead of the last row.
    insert(row_ndx == prior_num_rows ? npos : row_ndx, value, num_rows_to_insert);
}

template <class T>
void BasicColumn<T>::erase_rows(size_t row_ndx, size_t num_rows_to_erase, size_t prior_num_rows, bool)
{
    // The helper hands over one row at a time, with the flag by which the tree tells the column's
    // last row from the others.
    _impl::erase_rows_from_last(row_ndx, num_rows_to_erase, prior_num_rows, [this](size_t i, bool is_last) {
        erase(i, is_last);
    });
}

template <class T>
void BasicColumn<T>::move_last_row_over(size_t row_ndx, size_t prior_num_rows, bool)
{
    TESSEL_ASSERT_3(row_ndx, <, prior_num_rows);
    // The tree wants the index of the last row, not the row count: with 10 rows that is 9.
    move_last_over(row_ndx, prior_num_rows - 1);
}

template <class T>
void BasicColumn<T>::clear(size_t, bool)
{
    clear();
}

template <class T>
void BasicColumn<T>::swap_rows(size_t row_ndx_1, size_t row_ndx_2)
{
    TESSEL_ASSERT_3(row_ndx_1, <, size());
    TESSEL_ASSERT_3(row_ndx_2, <, size());
    // Both values are read before either is written; otherwise the second write would copy the
    // first one back.
    T value_1 = get(row_ndx_1);
    T value_2 = get(row_ndx_2);
    m_tree.set(row_ndx_1, value_2);
    m_tree.set(row_ndx_2, value_1);
}

template <class T>
void BasicColumn<T>::destroy() noexcept
{
    ColumnBaseWithIndex::destroy();
    m_tree.destroy();
}

template <class T>
StringData BasicColumn<T>::get_index_data(size_t row_ndx, StringIndex::StringConversionBuffer&) const noexcept
{
    static_cast<void>(get(row_ndx));
    TESSEL_ASSERT(false);
    return StringData();
}

template <class T>
bool BasicColumn<T>::supports_search_index() const noexcept
{
    return false;
}

template <class T>
StringIndex* BasicColumn<T>::create_search_index()
{
    return nullptr;
}

template <class T>
void BasicColumn<T>::set_search_index_ref(ref_type, ArrayParent*, size_t)
{
    throw LogicError(LogicError::illegal_combination);
}

template <class T>
void BasicColumn<T>::replace_root_array(std::unique_ptr<Array> new_root)
{
    m_tree.replace_root(std::move(new_root));
}

template <class T>
MemRef BasicColumn<T>::clone_deep(Allocator& target_alloc) const
{
    // Reads through the tree's own allocator and allocates from the target, so the copy shares no
    // memory with this column.
    return Array::clone(m_tree.get_mem(), m_tree.get_alloc(), target_alloc);
}

template <class T>
ref_type BasicColumn<T>::write(size_t slice_offset, size_t slice_size, size_t table_size,
                               _impl::OutputStream& out) const
{
    return m_tree.write(slice_offset, slice_size, table_size, out);
}

template <class T>
void BasicColumn<T>::set_ndx_in_parent(size_t ndx_in_parent) noexcept
{
    ColumnBaseWithIndex::set_ndx_in_parent(ndx_in_parent);
    m_tree.set_ndx_in_parent(ndx_in_parent);
}

template <class T>
void BasicColumn<T>::update_from_parent(size_t old_baseline) noexcept
{
    ColumnBaseWithIndex::update_from_parent(old_baseline);
    m_tree.update_from_parent(old_baseline);
}

template <class T>
int BasicColumn<T>::compare_values(size_t row_1, size_t row_2) const noexcept
{
    return compare(get(row_1), get(row_2));
}

template <class T>
void BasicColumn<T>::refresh_accessor_tree(size_t new_col_ndx, const Spec& spec)
{
    // The root is found again through its parent, so the parent must be set and must already hold
    // the current ref.
    m_tree.init_from_parent();
    ColumnBaseWithIndex::refresh_accessor_tree(new_col_ndx, spec);
}

template <class T>
void BasicColumn<T>::set(size_t row_ndx, T value)
{
    m_tree.set(row_ndx, value);
}

template <class T>
void BasicColumn<T>::add(T value)
{
    m_tree.add(value);
}

template <class T>
void BasicColumn<T>::insert(size_t row_ndx, T value, size_t num_rows)
{
    bool is_append = row_ndx == npos || row_ndx == size();
    m_tree.insert(is_append ? npos : row_ndx, value, num_rows);
}

template <class T>
void BasicColumn<T>::erase(size_t row_ndx, bool is_last)
{
    m_tree.erase(row_ndx, is_last);
}

template <class T>
void BasicColumn<T>::move_last_over(size_t row_ndx, size_t last_row_ndx)
{
    // Equality is allowed: move_last_row_over passes it when the row to remove is itself the last.
    TESSEL_ASSERT_3(row_ndx, <=, last_row_ndx);
    m_tree.move_last_over(row_ndx, last_row_ndx);
}

template <class T>
void BasicColumn<T>::clear()
{
    m_tree.clear();
}

template <class T>
size_t BasicColumn<T>::find_first(T value, size_t begin, size_t end) const
{
    // begin may equal size(), so a search of an empty column from row 0 passes the check.
    TESSEL_ASSERT_3(begin, <=, size());
    TESSEL_ASSERT(end == npos || (begin <= end && end <= size()));
    return m_tree.find_first(value, begin, end);
}

template <class T>
void BasicColumn<T>::find_all(IntegerColumn& result, T value, size_t begin, size_t end) const
{
    TESSEL_ASSERT_3(begin, <=, size());
    TESSEL_ASSERT(end == npos || (begin <= end && end <= size()));
    m_tree.find_all(result, value, begin, end);
}

// --- Aggregates ---

namespace {

// What a float or double aggregate has taken so far. The extreme starts at
// the infinity every value beats, but only a taken value sets its row.
template <class T>
struct FloatAggregate {
    // Double even for float columns: in float, 16777216 + 1 stays 16777216, whereas here it gives
    // 16777217.
    double sum = 0.0;
    // Left unset here because the start depends on the action; aggregate_floats fills it before
    // anything reads it.
    T extreme;
    // Values taken, NaNs included and nulls not; this is what the limit is compared with.
    size_t count = 0;
    size_t row = npos;
};

// One plain loop per leaf over rows [start, end): nulls are passed over
// without counting towards the limit; every other value is counted, and
// the walk stops once limit values have been taken.
template <Action action, class T>
FloatAggregate<T> aggregate_floats(const BasicColumn<T>& column, size_t start, size_t end, size_t limit)
{
    FloatAggregate<T> r;
    r.extreme = action == action_Min ? std::numeric_limits<T>::infinity() : -std::numeric_limits<T>::infinity();
    end = _impl::aggregate_end(end, column.size());
    // Must return before the loop: the count is compared after a value is taken, so it would run
    // 1, 2, 3 and never meet a limit of 0.
    if (limit == 0)
        return r;
    _impl::for_each_leaf_range(column, start, end,
                               [&](const BasicArray<T>& leaf, size_t begin, size_t stop, size_t leaf_start) {
                                   // begin and stop are positions within the leaf; leaf_start
                                   // turns them into column rows, so position 3 of a leaf starting
                                   // at row 1000 is row 1003.
                                   for (size_t i = begin; i < stop; ++i) {
                                       T v = leaf.get(i);
                                       if (is_null_float(v))
                                           continue;
                                       // The action is a template argument, so the sum and count
                                       // loops carry no comparison code; counting needs only the
                                       // null test and the counter.
                                       if constexpr (action == action_Sum) {
                                           r.sum += double(v);
                                       }
                                       else if constexpr (action == action_Max || action == action_Min) {
                                           // A NaN never wins; the first other value always does.
                                           bool better = action == action_Max ? v > r.extreme : v < r.extreme;
                                           // The row test lets an infinity win when it comes
                                           // first: for a maximum over NaN, -infinity, 5 the NaN
                                           // is passed by, -infinity takes row 1 although it beats
                                           // nothing, then 5 takes row 2. The comparisons are
                                           // strict, so of equal extremes the first row is kept.
                                           if (!std::isnan(v) && (better || r.row == npos)) {
                                               r.extreme = v;
                                               r.row = leaf_start + i;
                                           }
                                       }
                                       // Returning false ends the whole walk, not just this leaf.
                                       // With limit 2 over null, 1.5, null, 2.0, 9.0 it stops at
                                       // row 3 with a sum of 3.5.
                                       if (++r.count == limit)
                                           return false;
                                   }
                                   return true;
                               });
    return r;
}

} // namespace

template <class T>
double BasicColumn<T>::aggregate_sum(T, size_t start, size_t end, size_t limit, size_t* return_ndx) const
{
    auto r = aggregate_floats<action_Sum>(*this, start, end, limit);
    if (return_ndx)
        *return_ndx = r.count;
    return r.sum;
}

template <class T>
T BasicColumn<T>::aggregate_maximum(T, size_t start, size_t end, size_t limit, size_t* return_ndx) const
{
    auto r = aggregate_floats<action_Max>(*this, start, end, limit);
    if (return_ndx)
        *return_ndx = r.row;
    return r.extreme;
}

template <class T>
T BasicColumn<T>::aggregate_minimum(T, size_t start, size_t end, size_t limit, size_t* return_ndx) const
{
    auto r = aggregate_floats<action_Min>(*this, start, end, limit);
    if (return_ndx)
        *return_ndx = r.row;
    return r.extreme;
}

template <class T>
size_t BasicColumn<T>::aggregate_count(T, size_t start, size_t end, size_t limit, size_t* return_ndx) const
{
    auto r = aggregate_floats<action_Count>(*this, start, end, limit);
    if (return_ndx)
        *return_ndx = r.count;
    return r.count;
}

template <class T>
double BasicColumn<T>::sum(size_t start, size_t end, size_t limit, size_t* return_ndx) const
{
    return aggregate_sum(T(0), start, end, limit, return_ndx);
}

template <class T>
T BasicColumn<T>::maximum(size_t start, size_t end, size_t limit, size_t* return_ndx) const
{
    return aggregate_maximum(T(0), start, end, limit, return_ndx);
}

template <class T>
T BasicColumn<T>::minimum(size_t start, size_t end, size_t limit, size_t* return_ndx) const
{
    return aggregate_minimum(T(0), start, end, limit, return_ndx);
}

template <class T>
double BasicColumn<T>::average(size_t start, size_t end, size_t limit, size_t* return_ndx) const
{
    return _impl::aggregate_average(*this, start, end, limit, return_ndx);
}

// These have to stay below the member definitions: an explicit instantiation covers only the
// members defined before it.
template class BasicColumn<float>;
template class BasicColumn<double>;

} // namespace tessel
