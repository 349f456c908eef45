/*
 * Builds and evaluates the parts of a query that follow links from one table to others. Column
 * calls turn the pending path of links into a LinkMap, and the link operand, the null test and the
 * sub-query count each hold one as their way from a base row to the rows it reaches. The operand
 * returns those rows as values, the null test finds base rows that reach none, and the count runs
 * its query on each reached row. Copies made with patches pass the same list on to the link map.
 */
#include <tessel/query_links.hpp>

#include <algorithm>
#include <stdexcept>

#include <tessel/table.hpp>
#include <tessel/util/backtrace.hpp>
#include <tessel/util/serializer.hpp>

namespace tessel {

template <>
Columns<Link> Table::column<Link>(size_t column_ndx)
{
    // The pending path is used up by this call, so the next column call does not inherit it. The
    // explicit clear is needed because a moved-from vector has no guaranteed content.
    std::vector<size_t> links = std::move(m_pending_links);
    m_pending_links.clear();
    Table* target = follow_link_path(links);
    TESSEL_ASSERT_3(column_ndx, <, target->get_spec().get_column_count());
    links.push_back(column_ndx);
    return Columns<Link>(this, std::move(links));
}

template <>
LinkSubQuery Table::column<Link>(size_t column_ndx, Query subquery)
{
    Columns<Link> links = column<Link>(column_ndx);
    // The sub-query is tested on the rows the links reach, so it must be over the table they end
    // in.
    TESSEL_ASSERT(links.link_map().target_table() == subquery.get_table().get());
    return LinkSubQuery(std::move(subquery), links.link_map());
}

template <>
LinkSubQuery Table::column<Link>(const Table& origin, size_t origin_col_ndx, Query subquery)
{
    Columns<Link> links = backlink(origin, origin_col_ndx);
    TESSEL_ASSERT(links.link_map().target_table() == subquery.get_table().get());
    return LinkSubQuery(std::move(subquery), links.link_map());
}

// --- The link operand ---

Columns<Link>::Columns(const Table* table, std::vector<size_t> links)
    : m_link_map(table, std::move(links))
{
}

Columns<Link>::Columns(const Columns& other, QueryNodeHandoverPatches* patches)
    : m_link_map(other.m_link_map, patches)
{
}

Query Columns<Link>::is_null() const
{
    // Only a path of one step can be tested for null. A longer one throws here, when the query is
    // built, and not when it runs.
    if (m_link_map.get_num_links() > 1)
        throw util::ExceptionWithBacktrace<std::runtime_error>(
            "Combining link() and is_null() is currently not supported");
    return Query(std::make_unique<UnaryLinkCompare<false>>(m_link_map));
}

std::unique_ptr<Subexpr> Columns<Link>::clone(QueryNodeHandoverPatches* patches) const
{
    return std::unique_ptr<Subexpr>(new Columns(*this, patches));
}

void Columns<Link>::set_base_table(const Table* table)
{
    m_link_map.set_base_table(table);
}

void Columns<Link>::verify_column() const
{
    m_link_map.verify_columns();
}

std::string Columns<Link>::description(util::serializer::DescriptionContext& state) const
{
    return state.describe_columns(m_link_map, npos);
}

void Columns<Link>::evaluate(size_t index, ValueBase& destination)
{
    std::vector<size_t> rows = m_link_map.reached_rows(index);
    Value<RowIndex> value;
    // A path of single links gives one value, which is npos when no row is reached. Any other path
    // gives one value per reached row: links to rows 4 and 7 give two values, and an empty list
    // gives none.
    if (m_link_map.m_only_unary_links) {
        TESSEL_ASSERT(rows.size() <= 1);
        value.init(false, 1, RowIndex(npos));
        if (!rows.empty())
            value.set(0, RowIndex(rows[0]));
    }
    else {
        value.init(true, rows.size(), RowIndex(npos));
        for (size_t i = 0; i < rows.size(); ++i)
            value.set(i, RowIndex(rows[i]));
    }
    destination.assign_from(value);
}

// --- The null test of one step ---

UnaryLinkCompare<false>::UnaryLinkCompare(const LinkMap& link_map)
    : m_link_map(link_map)
{
}

double UnaryLinkCompare<false>::init()
{
    return 50.0;
}

size_t UnaryLinkCompare<false>::find_first(size_t start, size_t end)
{
    for (size_t row = start; row < end; ++row) {
        FindNullLinks reached;
        m_link_map.map_links(0, row, reached);
        // A row matches when the walk over its links reaches nothing.
        if (!reached.m_found)
            return row;
    }
    return not_found;
}

void UnaryLinkCompare<false>::set_base_table(const Table* table)
{
    m_link_map.set_base_table(table);
}

void UnaryLinkCompare<false>::verify_column() const
{
    m_link_map.verify_columns();
}

std::string UnaryLinkCompare<false>::description(util::serializer::DescriptionContext& state) const
{
    return state.describe_columns(m_link_map, npos) + " == NULL";
}

std::unique_ptr<Expression> UnaryLinkCompare<false>::clone(QueryNodeHandoverPatches* patches) const
{
    auto copy = std::make_unique<UnaryLinkCompare>(*this);
    copy->m_link_map = LinkMap(m_link_map, patches);
    return copy;
}

// --- Sub-queries ---

LinkSubQuery::LinkSubQuery(Query query, const LinkMap& link_map)
    : m_query(std::move(query))
    , m_link_map(link_map)
{
}

SubQueryCount LinkSubQuery::count() const
{
    return SubQueryCount(m_query, m_link_map);
}

SubQueryCount::SubQueryCount(const Query& query, const LinkMap& link_map)
    : m_query(query)
    , m_link_map(link_map)
{
}

SubQueryCount::SubQueryCount(const SubQueryCount& other, QueryNodeHandoverPatches* patches)
    : m_link_map(other.m_link_map, patches)
{
    if (!patches) {
        m_query = other.m_query;
        return;
    }
    // With patches, the query is copied together with its own patch, and that patch goes on the
    // list inside a record of this class.
    auto patch = std::make_unique<SubQueryCountHandoverPatch>();
    m_query = Query(other.m_query, *patch->m_query_patch, PayloadMode::copy);
    patches->push_back(std::move(patch));
}

std::unique_ptr<Subexpr> SubQueryCount::clone(QueryNodeHandoverPatches* patches) const
{
    return std::unique_ptr<Subexpr>(new SubQueryCount(*this, patches));
}

void SubQueryCount::apply_handover_patch(QueryNodeHandoverPatches& patches, Group& group)
{
    TESSEL_ASSERT(!patches.empty());
    std::unique_ptr<QueryNodeHandoverPatch> entry = std::move(patches.back());
    patches.pop_back();
    auto* patch = dynamic_cast<SubQueryCountHandoverPatch*>(entry.get());
    TESSEL_ASSERT(patch);
    m_query.apply_patch(*patch->m_query_patch, group);
}

void SubQueryCount::set_base_table(const Table* table)
{
    m_link_map.set_base_table(table);
}

void SubQueryCount::verify_column() const
{
    m_link_map.verify_columns();
}

std::string SubQueryCount::description(util::serializer::DescriptionContext& state) const
{
    const Table* base = m_link_map.base_table();
    TESSEL_ASSERT(base);
    // The path is relative to an enclosing sub-query's variable, so it is
    // written before this one's variable is in use.
    std::string path = state.describe_columns(m_link_map, npos);
    std::string variable = state.get_variable_name(*base);
    state.add_subquery_variable(variable);
    // Takes the variable out of use on every way out, also when writing the sub-query's
    // description throws.
    struct PopVariable {
        util::serializer::DescriptionContext& state;
        ~PopVariable()
        {
            state.remove_subquery_variable();
        }
    } pop{state};
    std::string text = "SUBQUERY(";
    text += path;
    text += ", ";
    text += variable;
    text += ", ";
    text += m_query.get_description(state);
    text += ")";
    text += util::serializer::value_separator;
    text += "@count";
    return text;
}

void SubQueryCount::evaluate(size_t index, ValueBase& destination)
{
    std::vector<size_t> rows = m_link_map.reached_rows(index);
    // Sorting does not remove repeats, and each one counts. For reached rows 7, 2, 7 where only
    // row 7 matches, the sorted list 2, 7, 7 gives 0 + 1 + 1 = 2. Each count covers a single row
    // with a limit of one, so it adds 0 or 1.
    std::sort(rows.begin(), rows.end());
    int64_t count = 0;
    // The untimed count: the metrics would otherwise record the sub-query
    // once per reached row.
    for (size_t row : rows)
        count += int64_t(m_query.do_count(row, row + 1, 1));
    Value<int64_t> value(count);
    destination.assign_from(value);
}

} // namespace tessel
