/*
 * Computes one aggregate per parent row over a column of the rows its list reaches, and compares
 * such numbers with constants. SubColumns pairs the link path with the column; its min, max, sum
 * and average copy both into a SubColumnAggregate, whose evaluate follows the links, fetches the
 * values and feeds them to the Operation. Binding, verifying and describing go through the path
 * first and then the column, because the column belongs to the table where the path ends. The
 * macros at the end generate the comparisons with a constant on the left and instantiate the
 * templates for int64_t, float and double.
 */
#include <tessel/query_aggregates.hpp>

#include <tessel/query_compare.hpp>
#include <tessel/query_links.hpp>
#include <tessel/table.hpp>
#include <tessel/util/serializer.hpp>

#include <algorithm>
#include <vector>

namespace tessel {

Columns<Link> Table::backlink(const Table& origin, size_t origin_col_ndx)
{
    // Taken first, so that a failure leaves no chain behind.
    std::vector<size_t> links = std::exchange(m_pending_links, {});
    Table* target = follow_link_path(links);
    // The backlink column is looked up in the table the path has reached so far, not in this one,
    // and becomes the last step: a path of column 2 whose target has the backlink column at 5
    // becomes 2, 5.
    links.push_back(target->get_spec().find_backlink_column(origin.get_group_level_index(), origin_col_ndx));
    return Columns<Link>(this, std::move(links));
}

template <class T>
SubColumns<T>::SubColumns(Columns<T> column, LinkMap link_map)
    : m_column(std::move(column))
    , m_link_map(std::move(link_map))
{
}

template <class T>
SubColumns<T>::SubColumns(const SubColumns& other)
    : Subexpr()
    , m_column(other.m_column)
    , m_link_map(other.m_link_map)
{
}

template <class T>
std::unique_ptr<Subexpr> SubColumns<T>::clone(QueryNodeHandoverPatches*) const
{
    return std::make_unique<SubColumns>(*this);
}

template <class T>
void SubColumns<T>::set_base_table(const Table* table)
{
    // The link map goes first: target_table() is asked of the rebound map, and in the reverse
    // order the column would be bound to the old target.
    m_link_map.set_base_table(table);
    m_column.set_base_table(m_link_map.target_table());
}

template <class T>
void SubColumns<T>::verify_column() const
{
    m_link_map.verify_columns();
    m_column.verify_column();
}

template <class T>
void SubColumns<T>::evaluate(size_t, ValueBase&)
{
    TESSEL_ASSERT(false);
}

// The aggregate takes copies of the column and the path, so it does not depend on this object's
// lifetime.
template <class T>
SubColumnAggregate<T, aggregate_operations::Minimum<T>> SubColumns<T>::min() const
{
    return {m_column, m_link_map};
}
template <class T>
SubColumnAggregate<T, aggregate_operations::Maximum<T>> SubColumns<T>::max() const
{
    return {m_column, m_link_map};
}
template <class T>
SubColumnAggregate<T, aggregate_operations::Sum<T>> SubColumns<T>::sum() const
{
    return {m_column, m_link_map};
}
template <class T>
SubColumnAggregate<T, aggregate_operations::Average<T>> SubColumns<T>::average() const
{
    return {m_column, m_link_map};
}

template <class T, class Operation>
SubColumnAggregate<T, Operation>::SubColumnAggregate(const Columns<T>& column, const LinkMap& link_map)
    : m_column(column)
    , m_link_map(link_map)
{
}

// m_rows is left out because evaluate refills it on each call.
template <class T, class Operation>
SubColumnAggregate<T, Operation>::SubColumnAggregate(const SubColumnAggregate& other,
                                                     QueryNodeHandoverPatches* patches)
    : Subexpr2<typename Operation::ResultType>()
    , m_column(other.m_column, patches)
    , m_link_map(other.m_link_map, patches)
{
}

template <class T, class Operation>
std::unique_ptr<Subexpr> SubColumnAggregate<T, Operation>::clone(QueryNodeHandoverPatches* patches) const
{
    // The patches are passed on to both members that refer to tables, the column and the link map.
    return std::make_unique<SubColumnAggregate>(*this, patches);
}

template <class T, class Operation>
void SubColumnAggregate<T, Operation>::set_base_table(const Table* table)
{
    m_link_map.set_base_table(table);
    m_column.set_base_table(m_link_map.target_table());
}

template <class T, class Operation>
void SubColumnAggregate<T, Operation>::verify_column() const
{
    m_link_map.verify_columns();
    m_column.verify_column();
}

template <class T, class Operation>
std::string SubColumnAggregate<T, Operation>::description(util::serializer::DescriptionContext& state) const
{
    // The column belongs to the list's rows, never to a subquery variable.
    util::serializer::DescriptionContext plain;
    // With npos in place of a column, only the path is asked for. A path written as items and a
    // column price give items, @sum and price, joined by the separator.
    return state.describe_columns(m_link_map, npos) + util::serializer::value_separator +
           Operation::description() + util::serializer::value_separator +
           plain.describe_columns(m_column.link_map(), m_column.column_ndx());
}

template <class T, class Operation>
void SubColumnAggregate<T, Operation>::evaluate(size_t index, ValueBase& destination)
{
    std::vector<size_t>& rows = m_rows;
    rows.clear();
    MakeLinkVector collect(rows);
    m_link_map.map_links(0, index, collect);
    // Ascending order fixes the rounding of sums and lets one fetch serve
    // every listed row among the next 8.
    std::sort(rows.begin(), rows.end());

    using Fetched = std::conditional_t<std::is_floating_point_v<T>, Value<T>, Value<int64_t>>;
    Fetched fetched;
    // A new operation for each call, so nothing carries over from one parent row to the next.
    Operation operation;
    size_t p = 0;
    while (p < rows.size()) {
        // With rows 3, 3, 5, 12 and fetches of 8 values, the fetch at 3 serves offsets 0, 0 and 2;
        // 12 - 3 = 9 is past it, so 12 starts a second fetch.
        const size_t first = rows[p];
        m_column.evaluate(first, fetched);
        const size_t fetched_count = fetched.m_count;
        // The row that started the fetch is taken before the count is tested, so p advances on
        // each pass and the outer loop ends.
        do {
            // Cannot wrap below zero, since the rows are sorted. Nulls are skipped, so an average
            // divides by the non-null values only: 2, null, 4 gives 3.
            size_t offset = rows[p] - first;
            if (!fetched.is_null(offset))
                operation.accumulate(T(fetched.get(offset)));
            ++p;
        } while (p < rows.size() && rows[p] - first < fetched_count);
    }

    Value<typename Operation::ResultType> result;
    // Asked before result(), which for an average of no values would divide 0 by 0 and for a
    // minimum or maximum would give the initial 0. A sum is not null even when the list is empty.
    if (operation.is_null())
        result.set_null(0);
    else
        result.set(0, operation.result());
    destination.assign_from(result);
}

namespace {

// Compared in V, the constant converted when the comparison evaluates it.
template <class Cond, class V, class T, class U>
Query constant_first(U constant, const Subexpr2<T>& expression)
{
    // The comparison owns its operands, hence the clone of the caller's expression. The constant
    // is the left operand, so Less with 3 matches rows where 3 is less than the aggregate.
    return Query(make_expression<Compare<Cond, V, Subexpr, Subexpr>>(std::make_unique<Value<U>>(constant),
                                                                       expression.clone()));
}

} // namespace

// The first template<> specialises Overloads for T and U, the second its member template create
// for one condition.
#define TESSEL_CONSTANT_FIRST(T, U, V, Cond)                                                                       \
    template <>                                                                                                    \
    template <>                                                                                                    \
    Query Overloads<T, U>::create<Cond>(U constant, const Subexpr2<T>& expression)                                 \
    {                                                                                                              \
        return constant_first<Cond, V>(constant, expression);                                                      \
    }
#define TESSEL_CONSTANT_FIRST_ALL(T, U, V)                                                                         \
    TESSEL_CONSTANT_FIRST(T, U, V, Equal)                                                                          \
    TESSEL_CONSTANT_FIRST(T, U, V, NotEqual)                                                                       \
    TESSEL_CONSTANT_FIRST(T, U, V, Less)                                                                           \
    TESSEL_CONSTANT_FIRST(T, U, V, LessEqual)                                                                      \
    TESSEL_CONSTANT_FIRST(T, U, V, Greater)                                                                        \
    TESSEL_CONSTANT_FIRST(T, U, V, GreaterEqual)
// V is the type C++ arithmetic would convert the two operands to. An int64_t against a float is
// therefore compared in float, where 16777217 rounds to 16777216.
TESSEL_CONSTANT_FIRST_ALL(double, float, double)
TESSEL_CONSTANT_FIRST_ALL(double, int64_t, double)
TESSEL_CONSTANT_FIRST_ALL(int64_t, double, double)
TESSEL_CONSTANT_FIRST_ALL(int64_t, float, float)
#undef TESSEL_CONSTANT_FIRST_ALL
#undef TESSEL_CONSTANT_FIRST

#define TESSEL_AGGREGATE_INSTANCES(T)                                                                              \
    template class SubColumns<T>;                                                                                  \
    template class SubColumnAggregate<T, aggregate_operations::Minimum<T>>;                                        \
    template class SubColumnAggregate<T, aggregate_operations::Maximum<T>>;                                        \
    template class SubColumnAggregate<T, aggregate_operations::Sum<T>>;                                            \
    template class SubColumnAggregate<T, aggregate_operations::Average<T>>;
TESSEL_AGGREGATE_INSTANCES(int64_t)
TESSEL_AGGREGATE_INSTANCES(float)
TESSEL_AGGREGATE_INSTANCES(double)
#undef TESSEL_AGGREGATE_INSTANCES

} // namespace tessel
