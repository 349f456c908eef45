// The operand of SUBQUERY(list, $x, predicate): the path to a list, resolved
// step by step, and the inner query over the list's target table that the
// predicate is built into. Made by an operand holder for one comparison; the
// outer query must outlive it. One thread.
#ifndef TESSEL_PARSER_SUBQUERY_EXPRESSION_HPP
#define TESSEL_PARSER_SUBQUERY_EXPRESSION_HPP

#include <tessel/parser/keypath_mapping.hpp>
#include <tessel/query.hpp>

#include <string>
#include <vector>

namespace tessel {
class SubQueryCount;
}

namespace tessel::parser {

class SubqueryExpression {
public:
    // Every step before the last must be a link or list, and the last a link
    // list or a backlink; otherwise std::logic_error.
    SubqueryExpression(Query& query, const std::string& key_path, const std::string& variable_name,
                       KeyPathAliasMap& mapping);

    Query& get_subquery() noexcept
    {
        return subquery;
    }
    // The outer query's table with the links of every step but the last
    // pending on it, for the list column the count is made of.
    Table* link_chain_table() const;

    // The per-row count of the list's entries that match the inner query,
    // for a comparison typed T (int64_t, float or double: the same node).
    // Takes the pending chain it prepares.
    template <class T>
    SubQueryCount make_count() const;

    std::string variable_name;
    Query* query;
    Query subquery;
    std::vector<KeyPathStep> link_chain;
};

extern template SubQueryCount SubqueryExpression::make_count<int64_t>() const;
extern template SubQueryCount SubqueryExpression::make_count<float>() const;
extern template SubQueryCount SubqueryExpression::make_count<double>() const;

} // namespace tessel::parser

#endif // TESSEL_PARSER_SUBQUERY_EXPRESSION_HPP
