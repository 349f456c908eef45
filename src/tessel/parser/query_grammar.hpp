#ifndef TESSEL_PARSER_QUERY_GRAMMAR_HPP
#define TESSEL_PARSER_QUERY_GRAMMAR_HPP

#include <tessel/parser/parse_state.hpp>
#include <tessel/string_data.hpp>

namespace tessel::parser {

// The grammar of the query language, kept to one source file because its
// instantiation is heavy. Both runs build into `state` through its actions and
// throw the grammar library's tao::pegtl::parse_error, positioned in `text`,
// on a syntax error; the entry points of parser.hpp turn that into the
// language's own text. Any thread, one state per run.

// A predicate with its ordering clauses, then the end of the text.
void run_query_grammar(StringData text, ParseState& state);

// Exactly one include key path, appended to state.clause.properties.
void run_include_grammar(StringData text, ParseState& state);

} // namespace tessel::parser

#endif // TESSEL_PARSER_QUERY_GRAMMAR_HPP
