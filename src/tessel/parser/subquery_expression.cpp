/*
 * Turns the list operand of a subquery into a chain of resolved steps and a query over the list's
 * target table. The constructor walks the key path from the outer query's table and checks the
 * steps; make_count later replays the chain and hands over a copy of the inner query. The
 * predicate must therefore be built into the inner query before make_count runs.
 */
#include <tessel/parser/subquery_expression.hpp>

#include <tessel/parser/parser_utils.hpp>
#include <tessel/query_links.hpp>
#include <tessel/table.hpp>
#include <tessel/util/to_string.hpp>

#include <stdexcept>

namespace tessel::parser {

SubqueryExpression::SubqueryExpression(Query& outer, const std::string& key_path, const std::string& variable,
                                       KeyPathAliasMap& mapping)
    : variable_name(variable)
    , query(&outer)
{
    TableRef table = outer.get_table();
    std::vector<std::string> elements = split_key_path(key_path);
    size_t index = 0;
    // An alias can change the number of elements: the size is read anew.
    while (index < elements.size()) {
        KeyPathStep step = mapping.resolve_next_step(table, elements, index);
        if (step.col_ndx == npos) {
            // A bare "@links" names the objects themselves, not a list of
            // one class: there is no table to run the inner query on.
            throw std::logic_error("A subquery must operate on a list property, but '@links' names no list");
        }
        // The resolver has moved index past this step, so elements left over mean it is not the
        // last. Without aliases, a and b of "a.b.c" take this branch and c the other.
        if (index < elements.size()) {
            if (step.col_type != type_Link && step.col_type != type_LinkList) {
                throw std::logic_error(util::format("Property '%1' is not a link in object of type '%2'",
                                                    step.table->get_column_name(step.col_ndx),
                                                    printable_table_name(*step.table)));
            }
            // A backlink leads to the table that owns the linking column, which the step already
            // carries; a forward link leads to its column's target.
            table = step.is_backlink ? step.table : table->get_link_target(step.col_ndx);
        }
        else {
            if (step.col_type != type_LinkList) {
                throw std::logic_error(util::format("A subquery must operate on a list property, but '%1' is type '%2'",
                                                    step.table->get_column_name(step.col_ndx),
                                                    data_type_to_str(step.col_type)));
            }
            TableRef target = step.is_backlink ? step.table : table->get_link_target(step.col_ndx);
            subquery = Query(*target);
        }
        link_chain.push_back(std::move(step));
    }
    // Reached only when the path splits into no elements. make_count relies on this check when it
    // takes the last step of the chain.
    if (link_chain.empty()) {
        throw std::logic_error(
            util::format("A subquery must operate on a list property, but '%1' is type '%2'", key_path, "type_Unknown"));
    }
}

Table* SubqueryExpression::link_chain_table() const
{
    TableRef table = query->get_table();
    return apply_link_chain(table, link_chain);
}

template <class T>
SubQueryCount SubqueryExpression::make_count() const
{
    Table* table = link_chain_table();
    // A copy, because the move below would otherwise empty the member and spoil a second count.
    Query inner(subquery);
    const KeyPathStep& last = link_chain.back();
    if (last.is_backlink) {
        TableRef origin = last.table;
        return table->column<Link>(*origin, last.col_ndx, std::move(inner)).count();
    }
    return table->column<Link>(last.col_ndx, std::move(inner)).count();
}

// The template's body is in this source file, so a further T needs a line here and an extern twin
// in the header.
template SubQueryCount SubqueryExpression::make_count<int64_t>() const;
template SubQueryCount SubqueryExpression::make_count<float>() const;
template SubQueryCount SubqueryExpression::make_count<double>() const;

} // namespace tessel::parser
