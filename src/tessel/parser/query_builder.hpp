// The query builder of the query language: a parsed predicate becomes the
// conditions of a Query, each comparison a classic condition of the query or
// an expression node chosen by its operands' kinds and its type, and the
// ordering clauses become view descriptors. Single-threaded, on the thread
// that builds the query; no state is kept between calls.
#ifndef TESSEL_PARSER_QUERY_BUILDER_HPP
#define TESSEL_PARSER_QUERY_BUILDER_HPP

#include <tessel/binary_data.hpp>
#include <tessel/data_type.hpp>
#include <tessel/parser/arguments.hpp>
#include <tessel/parser/keypath_mapping.hpp>
#include <tessel/parser/parser.hpp>
#include <tessel/string_data.hpp>

#include <cstdint>

namespace tessel {
class Query;
class ViewDescriptorChain;
template <class T>
class Columns;
} // namespace tessel

namespace tessel::parser {
class OperandHolder;
class PropertyExpression;
} // namespace tessel::parser

namespace tessel::query_builder {

// Adds the predicate's conditions to the query, bound to its table, under the
// query's current group, and validates the result (std::logic_error with the
// query's complaint). A lone TRUEPREDICATE leaves the query untouched. The
// mapping is the caller's copy: aliases added here never reach the caller.
// On failure the query holds what was added before it; discard it.
void build_predicate(Query& query, const parser::Predicate& predicate, Arguments& arguments,
                     parser::KeyPathAliasMap mapping);
void add_predicate_node(Query& query, const parser::Predicate& predicate, Arguments& arguments,
                        parser::KeyPathAliasMap& mapping);
void add_comparison(Query& query, const parser::Predicate& predicate, Arguments& arguments,
                    parser::KeyPathAliasMap& mapping);

// Appends one descriptor per clause to the ordering, in the order written.
// Descriptors appended before a failing clause stay; discard the ordering.
void build_ordering(ViewDescriptorChain& ordering, TableRef table, const parser::OrderingClauses& clauses,
                    parser::KeyPathAliasMap mapping);
void add_ordering_clauses(ViewDescriptorChain& ordering, TableRef& table, const parser::OrderingClauses& clauses,
                          parser::KeyPathAliasMap& mapping);

// Which side of a comparison is the null literal or a null argument.
enum class NullLocation : int32_t { NullOnLHS = 0, NullOnRHS = 1 };

// A comparison of the other side with null: equality and inequality for
// numbers, bools, timestamps and single links; every string and binary
// operator with the null needle.
void add_null_comparison(Query& query, parser::Predicate::Comparison comparison, parser::OperandHolder& other,
                         NullLocation location);

// The string and binary comparisons of a column with a constant; with the
// constant first only equality and inequality are meaningful.
void add_string_constraint(Query& query, parser::Predicate::Operator op, parser::Predicate::Option option,
                           Columns<StringData>& column, StringData value);
void add_binary_constraint(Query& query, parser::Predicate::Operator op, parser::Predicate::Option option,
                           Columns<BinaryData>& column, BinaryData value);
void check_keypath_substring_operator(Query& query, parser::Predicate::Operator op,
                                      parser::Predicate::Option option, StringData value,
                                      Columns<StringData>& column);
void add_binary_constraint_value_first(Query& query, parser::Predicate::Operator op, BinaryData value,
                                       Columns<BinaryData>& column);

// The condition that a single link of the query's table refers to the object
// passed as argument $N (N the value's text), or its negation. The argument
// is read first; an object outside the link's target table is refused.
void add_link_constraint(Query& query, parser::Predicate::Operator op, const parser::PropertyExpression& property,
                         const parser::Expression* value, Arguments* arguments);

[[noreturn]] void raise_aggregate_null_comparison();
// type: the comparison's type; op_text: "@min", "@count", "@size" ...
[[noreturn]] void raise_aggregate_type_error(DataType type, const char* op_text);
[[noreturn]] void raise_object_comparison_error();

// One comparison whose left operand is of class L (ValueExpression,
// PropertyExpression, a CollectionOperatorExpression or SubqueryExpression),
// typed by the comparison type: one condition ANDed into the query.
template <class L>
void do_add_comparison(Query& query, L& lhs, parser::Predicate::Comparison comparison, parser::OperandHolder& rhs,
                       DataType type);

} // namespace tessel::query_builder

#endif // TESSEL_PARSER_QUERY_BUILDER_HPP
