// A key path operand: the path resolved step by step into links that end in
// one column. Made by an operand holder for one comparison; the query must
// outlive it. One thread, and one query built per table accessor at a time,
// since it prepares that accessor's pending link chain.
#ifndef TESSEL_PARSER_PROPERTY_EXPRESSION_HPP
#define TESSEL_PARSER_PROPERTY_EXPRESSION_HPP

#include <tessel/parser/keypath_mapping.hpp>

#include <string>
#include <vector>

namespace tessel {
class Query;
class Table;
} // namespace tessel

namespace tessel::parser {

class PropertyExpression {
public:
    // Every step but the last leads to another table: a link, a list or a
    // backlink; the last names the column read. Throws for a path that does
    // not resolve.
    PropertyExpression(Query& query, const std::string& key_path, KeyPathAliasMap& mapping);

    // The query's table with the links of every step but the last pending
    // on it. Call it right before making the column operand of the last
    // step, which takes the chain.
    Table* link_chain_table() const;

    const KeyPathStep& last_step() const noexcept
    {
        return link_chain.back();
    }
    size_t get_dest_ndx() const noexcept
    {
        return last_step().col_ndx;
    }
    DataType get_dest_type() const noexcept
    {
        return last_step().col_type;
    }
    bool dest_type_is_backlink() const noexcept
    {
        return last_step().is_backlink;
    }

    Query* query;
    std::vector<KeyPathStep> link_chain;
};

} // namespace tessel::parser

#endif // TESSEL_PARSER_PROPERTY_EXPRESSION_HPP
