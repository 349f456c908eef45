#include <tessel/parser/parser.hpp>

#include <tessel/parser/parse_state.hpp>
#include <tessel/parser/query_grammar.hpp>
#include <tessel/parser/syntax_error.hpp>

#include <utility>

namespace tessel::parser {

namespace {

// The one place where the grammar library's error becomes the language's own
// text, for both entry points.
template <typename Run>
void with_syntax_errors(Run&& run)
{
    try {
        run();
    }
    catch (const tao::pegtl::parse_error& e) {
        throw SyntaxError(e);
    }
}

} // namespace

ParsedQuery parse_query(StringData query)
{
    Predicate top(Predicate::Kind::And);
    ParseState state(top);
    with_syntax_errors([&] {
        run_query_grammar(query, state);
    });
    // Only the implicit top-level group is unwrapped, never a written one.
    if (top.kind == Predicate::Kind::And && top.children.size() == 1) {
        Predicate only = std::move(top.children.front());
        return ParsedQuery{std::move(only), std::move(state.ordering)};
    }
    return ParsedQuery{std::move(top), std::move(state.ordering)};
}

ParsedQuery parse_query(const std::string& query)
{
    return parse_query(StringData(query));
}

OrderingClauses parse_include_keypaths(StringData key_path)
{
    Predicate top(Predicate::Kind::And);
    ParseState state(top);
    with_syntax_errors([&] {
        run_include_grammar(key_path, state);
    });
    state.clause.type = OrderingClause::Type::Include;
    state.ordering.push_back(std::move(state.clause));
    return std::move(state.ordering);
}

} // namespace tessel::parser
