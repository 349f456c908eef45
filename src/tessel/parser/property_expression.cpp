/*
 * Walks a dotted key path from the query's table to the column it names, recording one resolved
 * step per link. The constructor only resolves and checks; the links are put on the table accessor
 * later, when an operand is about to be built from the chain.
 */
#include <tessel/parser/property_expression.hpp>

#include <tessel/parser/parser_utils.hpp>
#include <tessel/query.hpp>
#include <tessel/table.hpp>
#include <tessel/util/to_string.hpp>

#include <stdexcept>

namespace tessel::parser {

PropertyExpression::PropertyExpression(Query& query, const std::string& key_path, KeyPathAliasMap& mapping)
    : query(&query)
{
    TableRef current = query.get_table();
    std::vector<std::string> path = split_key_path(key_path);
    size_t index = 0;
    // An alias can lengthen or shorten the path: its size is read anew.
    while (index < path.size()) {
        // The loop has no increment of its own: this call must move index past the elements it
        // consumed, and may rewrite path.
        KeyPathStep step = mapping.resolve_next_step(current, path, index);
        // Elements remain, so this step is not the last and has to lead to another table.
        if (index < path.size()) {
            if (step.col_type != type_Link && step.col_type != type_LinkList) {
                throw std::logic_error(util::format("Property '%1' is not a link in object of type '%2'",
                                                    step.table->get_column_name(step.col_ndx),
                                                    printable_table_name(*step.table)));
            }
            if (step.is_backlink)
                current = step.table; // the origin of the links
            else if (step.col_ndx != npos)
                current = current->get_link_target(step.col_ndx);
        }
        link_chain.push_back(std::move(step));
    }
}

Table* PropertyExpression::link_chain_table() const
{
    TableRef table = query->get_table();
    return apply_link_chain(table, link_chain);
}

} // namespace tessel::parser
