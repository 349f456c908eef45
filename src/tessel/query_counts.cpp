/*
 * Evaluates the counting operands of a query for one row at a time. The two link counters walk
 * their LinkMap with a small counting function and hand the total to the comparison as one
 * integer, while SizeOperator evaluates its operand into a temporary list and writes one size per
 * value. A base table has to be set before evaluate, as the walks and the operand read through it.
 * Cloning passes the handover patches down to the link map or the operand.
 */
#include <tessel/query_counts.hpp>

#include <tessel/table.hpp>
#include <tessel/util/serializer.hpp>

#include <typeinfo>

namespace tessel {

namespace {

// One integer, not from a list: it needs no heap.
void import_count(size_t count, ValueBase& destination)
{
    Value<int64_t> value{int64_t(count)};
    destination.assign_from(value);
}

} // namespace

bool CountBacklinks::consume(size_t row_ndx)
{
    // A row reached along two paths comes here twice, and its backlinks are added twice.
    m_link_count += m_table->get_backlink_count(row_ndx, false);
    return true;
}

LinkCount::LinkCount(const LinkMap& link_map)
    : m_link_map(link_map)
{
}

LinkCount::LinkCount(const LinkCount& other, QueryNodeHandoverPatches* patches)
    : Subexpr2<int64_t>()
    , m_link_map(other.m_link_map, patches)
{
}

std::unique_ptr<Subexpr> LinkCount::clone(QueryNodeHandoverPatches* patches) const
{
    return std::make_unique<LinkCount>(*this, patches);
}

void LinkCount::set_base_table(const Table* table)
{
    m_link_map.set_base_table(table);
}

void LinkCount::verify_column() const
{
    m_link_map.verify_columns();
}

std::string LinkCount::description(util::serializer::DescriptionContext& state) const
{
    // The text ends at the links themselves, so npos stands where the index of a value column
    // would go.
    return state.describe_columns(m_link_map, npos) + util::serializer::value_separator + "@count";
}

void LinkCount::evaluate(size_t index, ValueBase& destination)
{
    // A new counter for each row starts at zero, so nothing carries over from the row before, and
    // a path that reaches no row gives 0 rather than null.
    CountLinks counter;
    m_link_map.map_links(0, index, counter);
    import_count(counter.m_link_count, destination);
}

template <class T>
BacklinkCount<T>::BacklinkCount(const LinkMap& link_map)
    : m_link_map(link_map)
{
}

template <class T>
BacklinkCount<T>::BacklinkCount(const BacklinkCount& other, QueryNodeHandoverPatches* patches)
    : Subexpr2<T>()
    , m_link_map(other.m_link_map, patches)
{
}

template <class T>
std::unique_ptr<Subexpr> BacklinkCount<T>::clone(QueryNodeHandoverPatches* patches) const
{
    return std::make_unique<BacklinkCount>(*this, patches);
}

template <class T>
void BacklinkCount<T>::set_base_table(const Table* table)
{
    m_link_map.set_base_table(table);
}

template <class T>
void BacklinkCount<T>::verify_column() const
{
    m_link_map.verify_columns();
}

template <class T>
std::string BacklinkCount<T>::description(util::serializer::DescriptionContext& state) const
{
    std::string text;
    // Without links there is no path to name, so the text starts at "@links" with no separator in
    // front.
    if (m_link_map.links_exist())
        text = state.describe_columns(m_link_map, npos) + util::serializer::value_separator;
    return text + "@links.@count";
}

template <class T>
void BacklinkCount<T>::evaluate(size_t index, ValueBase& destination)
{
    // Without links the row index is looked up directly in this table, so the target must then be
    // the base table itself.
    const Table* target = m_link_map.target_table();
    TESSEL_ASSERT(target);
    size_t count;
    if (!m_link_map.links_exist()) {
        count = target->get_backlink_count(index, false);
    }
    else {
        // One counter sums over the whole walk: reached rows with 2 and 3 backlinks give 5.
        CountBacklinks counter(target);
        m_link_map.map_links(0, index, counter);
        count = counter.m_link_count;
    }
    import_count(count, destination);
}

template class BacklinkCount<int64_t>;

template <class Oper, class TExpr>
SizeOperator<Oper, TExpr>::SizeOperator(std::unique_ptr<TExpr> operand)
    : m_expr(std::move(operand))
{
}

template <class Oper, class TExpr>
SizeOperator<Oper, TExpr>::SizeOperator(const SizeOperator& other, QueryNodeHandoverPatches* patches)
    : Subexpr2<int64_t>()
    , m_expr(other.m_expr ? other.m_expr->clone(patches) : nullptr)
{
}

template <class Oper, class TExpr>
std::unique_ptr<Subexpr> SizeOperator<Oper, TExpr>::clone(QueryNodeHandoverPatches* patches) const
{
    return std::make_unique<SizeOperator>(*this, patches);
}

template <class Oper, class TExpr>
void SizeOperator<Oper, TExpr>::apply_handover_patch(QueryNodeHandoverPatches& patches, Group& group)
{
    if (m_expr)
        m_expr->apply_handover_patch(patches, group);
}

template <class Oper, class TExpr>
void SizeOperator<Oper, TExpr>::set_base_table(const Table* table)
{
    if (m_expr)
        m_expr->set_base_table(table);
}

template <class Oper, class TExpr>
void SizeOperator<Oper, TExpr>::verify_column() const
{
    if (m_expr)
        m_expr->verify_column();
}

template <class Oper, class TExpr>
std::string SizeOperator<Oper, TExpr>::description(util::serializer::DescriptionContext& state) const
{
    if (!m_expr)
        return Oper::description();
    return m_expr->description(state) + util::serializer::value_separator + Oper::description();
}

template <class Oper, class TExpr>
const Table* SizeOperator<Oper, TExpr>::get_base_table() const
{
    return m_expr ? m_expr->get_base_table() : nullptr;
}

// Needs an operand, although the other methods accept a missing one. The values "ab", null and ""
// become 2, null and 0, so an empty value stays distinct from a null one.
template <class Oper, class TExpr>
void SizeOperator<Oper, TExpr>::evaluate(size_t index, ValueBase& destination)
{
    using T = std::conditional_t<std::is_same_v<Oper, Size<StringData>>, StringData, BinaryData>;
    Value<T> values;
    m_expr->evaluate(index, values);

    // Written in place when the comparison reads integers, as it does.
    Value<int64_t> local;
    // The exact dynamic type is compared because the static_cast below depends on it; a
    // destination of another type receives the finished list through assign_from after the loop.
    bool direct = typeid(destination) == typeid(Value<int64_t>);
    Value<int64_t>& sizes = direct ? static_cast<Value<int64_t>&>(destination) : local;
    // The list flag and the count are taken over before the first element is written, so the
    // comparison still knows whether the sizes came through a link list.
    sizes.init(values.m_from_link_list, values.m_count);
    for (size_t i = 0; i < values.m_count; ++i) {
        T value = values.get(i);
        if (value.is_null())
            sizes.set_null(i);
        else
            sizes.set(i, Oper()(value));
    }
    if (!direct)
        destination.assign_from(local);
}

// The header declares these instances extern, so their code has to be produced here.
template class SizeOperator<Size<StringData>>;
template class SizeOperator<Size<BinaryData>>;

} // namespace tessel
