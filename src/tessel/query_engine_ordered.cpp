// The float, double and timestamp condition nodes: values with a total order
// and a null of their own, compared under the six order conditions; and the
// column pairs of integers, floats and doubles.
#include <tessel/query_engine.hpp>

#include <algorithm>

#include <tessel/array_find_tpl.hpp>
#include <tessel/column_timestamp.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/table.hpp>
#include <tessel/util/assert.hpp>

namespace tessel {

namespace {

// The plain IEEE comparison of a condition: a NaN on either side makes every
// order false and NotEqual true.
template <class Cond, class T>
inline bool ieee_compare(T v, T x) noexcept
{
    if constexpr (std::is_same_v<Cond, Equal>)
        return v == x;
    else if constexpr (std::is_same_v<Cond, NotEqual>)
        return v != x;
    else if constexpr (std::is_same_v<Cond, Greater>)
        return v > x;
    else if constexpr (std::is_same_v<Cond, GreaterEqual>)
        return v >= x;
    else if constexpr (std::is_same_v<Cond, Less>)
        return v < x;
    else {
        // The last branch asserts its condition, so instantiating this with a seventh condition
        // type fails to compile instead of being compared as LessEqual.
        static_assert(std::is_same_v<Cond, LessEqual>);
        return v <= x;
    }
}

} // namespace

// --- Float and double nodes ---

template <class ColType, class Cond>
FloatDoubleNode<ColType, Cond>::FloatDoubleNode(T value, size_t column_ndx)
    : m_value(value)
{
    // Only the index is known here. The column itself is bound in table_changed, once the node has
    // a table to look the index up in.
    m_column_index = column_ndx;
    m_dT = 1.0;
}

// A plain copy binds to the same column but through a cursor of its own, so the two nodes do not
// share a cached leaf. A copy made with patches takes only the column's current index and leaves
// its cursor unbound, so that table_changed can find the column by that index in the table the
// copy is given.
template <class ColType, class Cond>
FloatDoubleNode<ColType, Cond>::FloatDoubleNode(const FloatDoubleNode& from, QueryNodeHandoverPatches* patches)
    : ParentNode(from, patches)
    , m_value(from.m_value)
    , m_condition_column_id(from.m_condition_column_id)
{
    if (const ColType* column = from.m_condition_column.m_column) {
        if (patches)
            m_column_index = column->get_column_index();
        else
            m_condition_column.init(*column);
    }
}

template <class ColType, class Cond>
void FloatDoubleNode<ColType, Cond>::init()
{
    init_base();
    m_dD = 100.0;
    // The index is read back from the column because it may have moved since it was bound, and
    // find_first_local asks the table for nullability by this index.
    if (const ColType* column = m_condition_column.m_column) {
        // A fresh cursor: the column may have changed since the last search.
        m_column_index = column->get_column_index();
        m_condition_column.init(*column);
    }
}

template <class ColType, class Cond>
void FloatDoubleNode<ColType, Cond>::table_changed()
{
    // Without a table there is nothing to look the index up in, so the node keeps the index and
    // stays as it was.
    if (!m_table)
        return;
    const ColumnBase* column = m_table->column_accessor_at(m_column_index);
    TESSEL_ASSERT(dynamic_cast<const ColType*>(column));
    m_condition_column.init(*static_cast<const ColType*>(column));
    // The id is recorded together with the pointer. verify_column passes both on, so a binding is
    // judged by more than an address.
    m_condition_column_id = column->get_accessor_id();
}

template <class ColType, class Cond>
void FloatDoubleNode<ColType, Cond>::verify_column() const
{
    // A node with no table or no column index has no binding to check, and passes.
    if (!m_table || m_column_index == npos)
        return;
    if (!column_is_in_table(m_condition_column.m_column, m_condition_column_id, m_column_index))
        throw LogicError(LogicError::column_does_not_exist);
}

// Returns the first row in [start, end) whose value satisfies pred, or npos. It walks leaf by
// leaf, so the cursor is moved once per leaf and not once per row. With a leaf ending at row 1000,
// a search of [998, 1003) tests rows 998 and 999, then calls cache_next(1000) and tests 1000 to
// 1002 in the next leaf.
template <class ColType, class Cond>
template <class Pred>
size_t FloatDoubleNode<ColType, Cond>::scan(size_t start, size_t end, Pred pred)
{
    while (start < end) {
        size_t i = m_condition_column.cache_next(start);
        const auto& leaf = *m_condition_column.m_leaf_ptr;
        // The leaf may reach past the end of the search, or end before it; the smaller bound keeps
        // i inside the leaf and start inside the range.
        size_t stop = std::min(m_condition_column.m_leaf_end, end);
        for (; start < stop; ++start, ++i) {
            if (pred(leaf.get(i)))
                return start;
        }
    }
    return npos;
}

// Chooses the predicate once, before the scan, from the column's nullability and the needle.
// find_matches_local makes the same choices, and the two must stay in step or a query would give
// different rows depending on which one runs.
template <class ColType, class Cond>
size_t FloatDoubleNode<ColType, Cond>::find_first_local(size_t start, size_t end)
{
    const bool nullable = m_table->is_nullable(m_column_index);
    if (start >= end)
        return npos;
    constexpr bool not_equal = std::is_same_v<Cond, NotEqual>;
    const T x = m_value;
    // A column without null gets the plain comparison even when the needle is a NaN: Equal and the
    // four orders then match no row, and NotEqual matches each one.
    if (!nullable)
        return scan(start, end, [x](T v) { return ieee_compare<Cond>(v, x); });
    // With a null needle, Equal, GreaterEqual and LessEqual match the null rows, NotEqual matches
    // the rows that are not null, and the strict orders match nothing, since null is neither above
    // nor below null.
    if (is_null_float(x)) {
        if constexpr (std::is_same_v<Cond, Greater> || std::is_same_v<Cond, Less>)
            return npos;
        else
            return scan(start, end, [](T v) { return is_null_float(v) != not_equal; });
    }
    // With a real needle, a null row matches NotEqual alone. It is tested before the comparison so
    // that the answer comes from the null rule and not from how the stored marker compares.
    return scan(start, end, [x](T v) { return is_null_float(v) ? not_equal : ieee_compare<Cond>(v, x); });
}

// Writes the matching rows to out in ascending order and returns how many there are, at most cap.
// A result equal to cap can mean that the scan stopped before end.
template <class ColType, class Cond>
template <class Pred>
size_t FloatDoubleNode<ColType, Cond>::collect(size_t start, size_t end, size_t* out, size_t cap, Pred pred)
{
    size_t n = 0;
    while (start < end && n < cap) {
        size_t i = m_condition_column.cache_next(start);
        const auto& leaf = *m_condition_column.m_leaf_ptr;
        size_t stop = std::min(m_condition_column.m_leaf_end, end);
        // Branch-free: every row is written, the count moves on a match.
        size_t room = cap - n;
        // Decides whether the output can fill up inside this leaf. With cap 4 and one match so
        // far, room is 3. If four rows are left and the first three match, n reaches 4 and writing
        // the fourth row would touch out[4], past the buffer, so this loop also tests n.
        if (stop - start > room) {
            for (; start < stop && n < cap; ++start, ++i) {
                out[n] = start;
                n += pred(leaf.get(i));
            }
        }
        else {
            // Here the rows left do not exceed room, so even if each one matches, the last write
            // lands at out[cap - 1] at the latest and n needs no test.
            for (; start < stop; ++start, ++i) {
                out[n] = start;
                n += pred(leaf.get(i));
            }
        }
    }
    return n;
}

template <class ColType, class Cond>
size_t FloatDoubleNode<ColType, Cond>::find_matches_local(size_t start, size_t end, size_t* out, size_t cap)
{
    const bool nullable = m_table->is_nullable(m_column_index);
    // A zero cap leaves no slot to write, and collect writes a row before it knows whether it
    // matches.
    if (start >= end || cap == 0)
        return 0;
    constexpr bool not_equal = std::is_same_v<Cond, NotEqual>;
    const T x = m_value;
    if (!nullable)
        return collect(start, end, out, cap, [x](T v) { return ieee_compare<Cond>(v, x); });
    if (is_null_float(x)) {
        if constexpr (std::is_same_v<Cond, Greater> || std::is_same_v<Cond, Less>)
            return 0;
        else
            return collect(start, end, out, cap, [](T v) { return is_null_float(v) != not_equal; });
    }
    return collect(start, end, out, cap,
                   [x](T v) { return is_null_float(v) ? not_equal : ieee_compare<Cond>(v, x); });
}

template <class ColType, class Cond>
std::string FloatDoubleNode<ColType, Cond>::describe(util::serializer::DescriptionContext& state) const
{
    TESSEL_ASSERT(m_condition_column.m_column != nullptr);
    // The null marker is written as the query language's null, which reads
    // back as the same condition; a NaN text would not.
    std::string needle = is_null_float(m_value) ? util::serializer::print_value(null())
                                                : util::serializer::print_value(m_value);
    return state.describe_column(m_table, m_condition_column.m_column->get_column_index()) + " " +
           describe_condition() + " " + needle;
}

#define TESSEL_FLOAT_NODES(ColType)                                                                                \
    template class FloatDoubleNode<ColType, Equal>;                                                                \
    template class FloatDoubleNode<ColType, NotEqual>;                                                             \
    template class FloatDoubleNode<ColType, Greater>;                                                              \
    template class FloatDoubleNode<ColType, GreaterEqual>;                                                         \
    template class FloatDoubleNode<ColType, Less>;                                                                 \
    template class FloatDoubleNode<ColType, LessEqual>;
// The member templates are defined in this source file, so each column type and condition used
// elsewhere has to be instantiated here; a missing pair shows up as a link error.
TESSEL_FLOAT_NODES(Column<float>)
TESSEL_FLOAT_NODES(Column<double>)
#undef TESSEL_FLOAT_NODES

// --- Timestamp nodes ---

TimestampNodeBase::TimestampNodeBase(Timestamp value, size_t column_ndx)
    : m_value(value)
{
    // For a null value m_needle_seconds stays empty, and that emptiness is how the searches below
    // recognise a null needle.
    if (!value.is_null())
        m_needle_seconds = value.get_seconds();
    m_column_index = column_ndx;
    m_dT = 0.0;
}

// The leaf caches and their row windows are not copied; init builds them for each node. With
// patches the index is refreshed from the column, so that table_changed can look it up in the
// table the copy is given.
TimestampNodeBase::TimestampNodeBase(const TimestampNodeBase& from, QueryNodeHandoverPatches* patches)
    : ParentNode(from, patches)
    , m_value(from.m_value)
    , m_needle_seconds(from.m_needle_seconds)
    , m_condition_column(from.m_condition_column)
    , m_condition_column_id(from.m_condition_column_id)
    , m_column_nullable(from.m_column_nullable)
{
    if (patches && m_condition_column)
        m_column_index = m_condition_column->get_column_index();
}

void TimestampNodeBase::init()
{
    init_base();
    if (m_condition_column)
        m_column_index = m_condition_column->get_column_index();
    m_dD = 100.0;
    // The caches are rebuilt with the allocator of the current table, so the table must be set
    // before init runs.
    m_seconds_leaf_cache.reset();
    m_seconds_leaf_cache.emplace(m_table->get_alloc());
    m_nanoseconds_leaf_cache.reset();
    m_nanoseconds_leaf_cache.emplace(m_table->get_alloc());
    // A window that ends at 0 contains no row, so the first seconds_at or nanoseconds_at call
    // loads a leaf whatever row it asks for.
    m_seconds_leaf_end = 0;
    m_nanoseconds_leaf_end = 0;
    m_column_nullable = m_condition_column->is_nullable();
}

void TimestampNodeBase::table_changed()
{
    if (!m_table)
        return;
    const ColumnBase* column = m_table->column_accessor_at(m_column_index);
    TESSEL_ASSERT(dynamic_cast<const TimestampColumn*>(column));
    m_condition_column = static_cast<const TimestampColumn*>(column);
    m_condition_column_id = column->get_accessor_id();
    // Leaves read from the previous column must not answer for the new one, so both windows are
    // emptied along with the rebinding.
    m_seconds_leaf_end = 0;
    m_nanoseconds_leaf_end = 0;
}

void TimestampNodeBase::verify_column() const
{
    if (!m_table || m_column_index == npos)
        return;
    if (!column_is_in_table(m_condition_column, m_condition_column_id, m_column_index))
        throw LogicError(LogicError::column_does_not_exist);
}

// Returns the seconds of a row, empty for null, and leaves the leaf holding that row loaded with
// its window set. scan_seconds calls it for that side effect alone.
util::Optional<int64_t> TimestampNodeBase::seconds_at(size_t row)
{
    if (row < m_seconds_leaf_start || row >= m_seconds_leaf_end) {
        size_t ndx;
        TimestampColumn::LeafInfo<ArrayIntNull> info{&m_seconds_leaf, &*m_seconds_leaf_cache};
        m_condition_column->get_seconds_leaf(row, ndx, info);
        // ndx is the row's offset in its leaf, which gives the leaf's first row: row 1005 at
        // offset 5 means the leaf starts at 1000, and with 1000 entries it covers rows 1000 to
        // 1999.
        m_seconds_leaf_start = row - ndx;
        m_seconds_leaf_end = m_seconds_leaf_start + m_seconds_leaf->size();
        // The leaf scans pass over a null, which a column without null holds
        // only when damaged: the query would count it as no row at all.
        if (!m_column_nullable)
            m_condition_column->refuse_null_in_seconds_leaf(*m_seconds_leaf);
    }
    return m_seconds_leaf->get(row - m_seconds_leaf_start);
}

// Seconds and nanoseconds lie in separate leaves, so each has its own window and one may be loaded
// without the other. The searches call this only for a row whose seconds are not null and equal
// the needle's, which spares most nanosecond reads when seconds differ.
int32_t TimestampNodeBase::nanoseconds_at(size_t row)
{
    if (row < m_nanoseconds_leaf_start || row >= m_nanoseconds_leaf_end) {
        size_t ndx;
        TimestampColumn::LeafInfo<ArrayInteger> info{&m_nanoseconds_leaf, &*m_nanoseconds_leaf_cache};
        m_condition_column->get_nanoseconds_leaf(row, ndx, info);
        m_nanoseconds_leaf_start = row - ndx;
        m_nanoseconds_leaf_end = m_nanoseconds_leaf_start + m_nanoseconds_leaf->size();
    }
    return int32_t(m_nanoseconds_leaf->get(row - m_nanoseconds_leaf_start));
}

// Finds the first row whose seconds satisfy LeafCond against the needle's seconds, or npos.
// Nanoseconds are not looked at, so for a needle with a value the callers must settle equal
// seconds themselves.
template <class LeafCond>
size_t TimestampNodeBase::scan_seconds(size_t start, size_t end)
{
    // The 0 for a null needle is only a filler; find_null tells the leaf search that null is
    // wanted, so that it is not taken for a search for second 0.
    const int64_t needle = m_needle_seconds ? *m_needle_seconds : 0;
    const bool find_null = !m_needle_seconds;
    while (start < end) {
        seconds_at(start); // positions the leaf
        size_t k = std::min(m_seconds_leaf_end, end) - m_seconds_leaf_start;
        QueryState<long long> state;
        state.m_state = int64_t(npos);
        state.m_match_count = 0;
        state.m_limit = 1;
        state.m_minmax_index = npos;
        const Array& leaf = *m_seconds_leaf;
        // The bounds and the result are offsets in the leaf. With a leaf at rows 1000 to 1999 and
        // a search of [1005, 1500), offsets 5 to 499 are searched, and a hit at offset 7 is
        // returned as row 1007.
        leaf.find<LeafCond, action_FirstMatch>(needle, start - m_seconds_leaf_start, k, 0, &state, FindCallback(),
                                               true, find_null);
        if (state.m_match_count != 0 && size_t(state.m_state) != npos)
            return m_seconds_leaf_start + size_t(state.m_state);
        // This may step past end when the leaf is longer than the range, which simply ends the
        // loop.
        start = m_seconds_leaf_end;
    }
    return npos;
}

std::string TimestampNodeBase::describe_with(util::serializer::DescriptionContext& state, const char* op) const
{
    TESSEL_ASSERT(m_condition_column != nullptr);
    return state.describe_column(m_table, m_condition_column->get_column_index()) + " " + op + " " +
           util::serializer::print_value(m_value);
}

template <class Cond>
size_t TimestampNode<Cond>::find_first_local(size_t start, size_t end)
{
    TESSEL_ASSERT(this->m_table);
    if (start >= end)
        return npos;
    const bool null_needle = !m_needle_seconds;
    if constexpr (std::is_same_v<Cond, Equal>) {
        // A column without null has no row equal to null, so no leaf is read.
        if (null_needle)
            return m_column_nullable ? scan_seconds<Equal>(start, end) : npos;
        const int32_t n = m_value.get_nanoseconds();
        while (start < end) {
            size_t r = scan_seconds<Equal>(start, end);
            if (r == npos)
                return npos;
            // Equal seconds make only a candidate. For a needle of 10 s and 500 ns, a row of 10 s
            // and 400 ns is passed over and the search resumes one row later.
            if (nanoseconds_at(r) == n)
                return r;
            start = r + 1;
        }
        return npos;
    }
    else if constexpr (std::is_same_v<Cond, NotEqual>) {
        // In a column without null each row differs from null, so the first row of the range is
        // the answer.
        if (null_needle)
            return m_column_nullable ? scan_seconds<NonNull>(start, end) : start;
        const int64_t s = *m_needle_seconds;
        const int32_t n = m_value.get_nanoseconds();
        // This goes row by row because a leaf search for different seconds would miss a row with
        // the same seconds and other nanoseconds. The order of the tests matters: a null row
        // matches at once, before its seconds are dereferenced or its nanoseconds read.
        for (size_t r = start; r < end; ++r) {
            util::Optional<int64_t> v = seconds_at(r);
            if (!v || *v != s || nanoseconds_at(r) != n)
                return r;
        }
        return npos;
    }
    else {
        // The four orders share one loop: up picks the direction, and strict says whether an equal
        // timestamp is left out. The leaf search includes equal seconds even for a strict order,
        // because the nanoseconds can still decide in the row's favour.
        constexpr bool up = std::is_same_v<Cond, Greater> || std::is_same_v<Cond, GreaterEqual>;
        constexpr bool strict = std::is_same_v<Cond, Greater> || std::is_same_v<Cond, Less>;
        using LeafCond = std::conditional_t<up, GreaterEqual, LessEqual>;
        // Null is neither greater nor less than null, and no value is ordered against it, so a
        // strict order with a null needle matches nothing.
        if (null_needle && strict)
            return npos;
        const int64_t s = m_needle_seconds ? *m_needle_seconds : 0;
        const int32_t n = null_needle ? 0 : m_value.get_nanoseconds();
        while (start < end) {
            size_t r = scan_seconds<LeafCond>(start, end);
            if (r == npos)
                return npos;
            util::Optional<int64_t> v = seconds_at(r);
            if (!v)
                return r; // a null candidate comes only from a null needle
            // Seconds strictly beyond the needle settle the order alone. For Greater than 10 s and
            // 500 ns, a row of 11 s and 0 ns matches here, while one of 10 s and 600 ns needs the
            // nanosecond test below and one of 10 s and 500 ns fails it.
            if (up ? *v > s : *v < s)
                return r;
            int32_t rn = nanoseconds_at(r);
            bool ok = up ? (strict ? rn > n : rn >= n) : (strict ? rn < n : rn <= n);
            if (ok)
                return r;
            start = r + 1;
        }
        return npos;
    }
}

// --- Column pairs ---

template <class ColType, class Cond>
TwoColumnsNode<ColType, Cond>::TwoColumnsNode(size_t column_ndx_1, size_t column_ndx_2)
    : m_condition_column_idx1(column_ndx_1)
    , m_condition_column_idx2(column_ndx_2)
{
    m_dT = 100.0;
}

// As in the single-column node, a plain copy gets its own cursors on the same columns, and a copy
// with patches keeps only the refreshed indexes until table_changed binds them. Each side is
// handled separately, since one may be bound without the other.
template <class ColType, class Cond>
TwoColumnsNode<ColType, Cond>::TwoColumnsNode(const TwoColumnsNode& from, QueryNodeHandoverPatches* patches)
    : ParentNode(from, patches)
    , m_condition_column_idx1(from.m_condition_column_idx1)
    , m_condition_column_idx2(from.m_condition_column_idx2)
    , m_column_id1(from.m_column_id1)
    , m_column_id2(from.m_column_id2)
{
    if (const ColType* left = from.m_getter1.m_column) {
        if (patches)
            m_condition_column_idx1 = left->get_column_index();
        else
            m_getter1.init(*left);
    }
    if (const ColType* right = from.m_getter2.m_column) {
        if (patches)
            m_condition_column_idx2 = right->get_column_index();
        else
            m_getter2.init(*right);
    }
}

template <class ColType, class Cond>
void TwoColumnsNode<ColType, Cond>::table_changed()
{
    if (!m_table)
        return;
    // Binds one side: the cursor is set to the column found at ndx and the accessor id is stored
    // for verify_column. The static_cast relies on the column having the type the node was
    // instantiated for.
    auto bind = [&](SequentialGetter<ColType>& getter, size_t ndx, uint64_t& id) {
        const ColumnBase* column = m_table->column_accessor_at(ndx);
        TESSEL_ASSERT(dynamic_cast<const ColType*>(column));
        getter.init(*static_cast<const ColType*>(column));
        id = column->get_accessor_id();
    };
    bind(m_getter1, m_condition_column_idx1, m_column_id1);
    bind(m_getter2, m_condition_column_idx2, m_column_id2);
}

template <class ColType, class Cond>
void TwoColumnsNode<ColType, Cond>::init()
{
    init_base();
    m_dD = 100.0;
    // Fresh cursors: what they cached belongs to the last search.
    if (const ColType* left = m_getter1.m_column) {
        m_condition_column_idx1 = left->get_column_index();
        m_getter1.init(*left);
    }
    if (const ColType* right = m_getter2.m_column) {
        m_condition_column_idx2 = right->get_column_index();
        m_getter2.init(*right);
    }
}

template <class ColType, class Cond>
void TwoColumnsNode<ColType, Cond>::verify_column() const
{
    // Either side failing the check is enough to throw; a side whose index is npos is skipped.
    if (!m_table)
        return;
    if ((m_condition_column_idx1 != npos &&
         !column_is_in_table(m_getter1.m_column, m_column_id1, m_condition_column_idx1)) ||
        (m_condition_column_idx2 != npos &&
         !column_is_in_table(m_getter2.m_column, m_column_id2, m_condition_column_idx2)))
        throw LogicError(LogicError::column_does_not_exist);
}

// Integer pairs are compared a stretch of rows at a time, a stretch being the rows for which
// neither column changes leaf. Float and double pairs are compared row by row.
template <class ColType, class Cond>
size_t TwoColumnsNode<ColType, Cond>::find_first_local(size_t start, size_t end)
{
    if constexpr (std::is_same_v<ColType, IntegerColumn>) {
        while (start < end) {
            size_t i1 = m_getter1.cache_next(start);
            size_t i2 = m_getter2.cache_next(start);
            // The stretch ends at the nearest of the three bounds: with leaves ending at 2000 and
            // 1500 and end at 1800, it runs to 1500, and the next round loads a new leaf for the
            // second column only.
            size_t e = std::min({end, m_getter1.m_leaf_end, m_getter2.m_leaf_end});
            const Array& left = *m_getter1.m_leaf_ptr;
            const Array& right = *m_getter2.m_leaf_ptr;
            // Both offsets belong to the same row, so equal offsets mean that both leaves start at
            // the same row, and one pair of bounds is valid in each. With leaves starting at 1000
            // and 900, row 1003 has offsets 3 and 103, and the leaves cannot be compared position
            // by position.
            if (i1 == i2) {
                QueryState<long long> state;
                state.m_state = int64_t(npos);
                state.m_match_count = 0;
                state.m_limit = 1;
                state.m_minmax_index = npos;
                const size_t base = m_getter1.m_leaf_start;
                // A false return means the comparison stopped at a match, whose offset in the leaf
                // is then in m_state; adding base turns it into a row of the column.
                if (!left.compare_leafs<Cond, action_FirstMatch>(&right, start - base, e - base, 0, &state,
                                                                  FindCallback()))
                    return base + size_t(state.m_state);
            }
            else {
                // The two columns' leaves split at different rows: row r of
                // one against row r of the other, one at a time.
                for (size_t r = start; r < e; ++r) {
                    if (_impl::pair_holds<Cond>(left.get(r - m_getter1.m_leaf_start),
                                                right.get(r - m_getter2.m_leaf_start)))
                        return r;
                }
            }
            start = e;
        }
        return npos;
    }
    else {
        for (size_t r = start; r < end; ++r) {
            // Both cursors are asked for the same row and each follows its own leaves, so
            // differing leaf splits need no care here. A NaN on either side fails every condition
            // but NotEqual.
            if (ieee_compare<Cond>(m_getter1.get_next(r), m_getter2.get_next(r)))
                return r;
        }
        return npos;
    }
}

template <class ColType, class Cond>
std::string TwoColumnsNode<ColType, Cond>::describe(util::serializer::DescriptionContext& state) const
{
    // The description reads the indexes from the bound columns, so both sides must be bound before
    // it is asked for.
    TESSEL_ASSERT(m_getter1.m_column != nullptr && m_getter2.m_column != nullptr);
    return state.describe_column(m_table, m_getter1.m_column->get_column_index()) + " " + describe_condition() +
           " " + state.describe_column(m_table, m_getter2.m_column->get_column_index());
}

#define TESSEL_PAIR_NODES(ColType)                                                                                 \
    template class TwoColumnsNode<ColType, Equal>;                                                                 \
    template class TwoColumnsNode<ColType, NotEqual>;                                                              \
    template class TwoColumnsNode<ColType, Less>;                                                                  \
    template class TwoColumnsNode<ColType, Greater>;                                                               \
    template class TwoColumnsNode<ColType, GreaterEqual>;                                                          \
    template class TwoColumnsNode<ColType, LessEqual>;
// Integer pairs are instantiated for IntegerColumn only, the type that find_first_local tests for
// to choose the leaf comparison; another column type added here would take the row-by-row branch
// and ieee_compare.
TESSEL_PAIR_NODES(IntegerColumn)
TESSEL_PAIR_NODES(Column<float>)
TESSEL_PAIR_NODES(Column<double>)
#undef TESSEL_PAIR_NODES

template class TimestampNode<Equal>;
template class TimestampNode<NotEqual>;
template class TimestampNode<Greater>;
template class TimestampNode<GreaterEqual>;
template class TimestampNode<Less>;
template class TimestampNode<LessEqual>;

} // namespace tessel
