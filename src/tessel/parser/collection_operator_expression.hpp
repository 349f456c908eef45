// The operand of a key path followed by a collection operator: @min, @max,
// @sum and @avg of a property over a list, @count of a link or list, @size
// of a string or binary, and @links.@count. Made by an operand holder for
// one comparison; the query must outlive it. One thread.
#ifndef TESSEL_PARSER_COLLECTION_OPERATOR_EXPRESSION_HPP
#define TESSEL_PARSER_COLLECTION_OPERATOR_EXPRESSION_HPP

#include <tessel/parser/keypath_mapping.hpp>
#include <tessel/parser/parser.hpp>
#include <tessel/parser/property_expression.hpp>
#include <tessel/query_aggregates.hpp>
#include <tessel/query_counts.hpp>

#include <functional>
#include <string>

namespace tessel::parser {

// The expression node an operator builds when its comparison is typed T
// (int64_t, float or double; sizes int64_t only). Counts are the same node
// for every T: the comparison converts the integer.
template <Expression::KeyPathOp OP, class T>
struct CollectionOperatorNode;
template <class T>
struct CollectionOperatorNode<Expression::KeyPathOp::Min, T> {
    using type = SubColumnAggregate<T, aggregate_operations::Minimum<T>>;
};
template <class T>
struct CollectionOperatorNode<Expression::KeyPathOp::Max, T> {
    using type = SubColumnAggregate<T, aggregate_operations::Maximum<T>>;
};
template <class T>
struct CollectionOperatorNode<Expression::KeyPathOp::Sum, T> {
    using type = SubColumnAggregate<T, aggregate_operations::Sum<T>>;
};
template <class T>
struct CollectionOperatorNode<Expression::KeyPathOp::Avg, T> {
    using type = SubColumnAggregate<T, aggregate_operations::Average<T>>;
};
template <class T>
struct CollectionOperatorNode<Expression::KeyPathOp::Count, T> {
    using type = LinkCount;
};
template <class T>
struct CollectionOperatorNode<Expression::KeyPathOp::BacklinkCount, T> {
    using type = BacklinkCount<int64_t>;
};
template <class T>
struct CollectionOperatorNode<Expression::KeyPathOp::SizeString, T> {
    using type = SizeOperator<Size<StringData>>;
};
template <class T>
struct CollectionOperatorNode<Expression::KeyPathOp::SizeBinary, T> {
    using type = SizeOperator<Size<BinaryData>>;
};

template <Expression::KeyPathOp OP>
class CollectionOperatorExpression {
public:
    // The suffix is the property after @min, @max, @sum and @avg, a direct
    // property of the list's target table; the other operators take none.
    // Building the operand leaves the query's table as it found it.
    CollectionOperatorExpression(PropertyExpression&& pe, std::string suffix_path, KeyPathAliasMap& mapping);

    // The operator's expression node for a comparison typed T, over the
    // query's table. It prepares that table's pending link chain and takes
    // it again, also when it fails; the operand itself is unchanged.
    template <class T>
    typename CollectionOperatorNode<OP, T>::type make_aggregate() const;

    // The query's table with the key path's links before the list (or
    // before the counted or measured column) pending on it; each call
    // prepares the chain anew for one expression.
    std::function<Table*()> table_getter;
    PropertyExpression pe;
    // The aggregated column of the list's target table; npos for counts
    // and sizes.
    size_t post_link_col_ndx;
    // The aggregated column's type; for counts and sizes the type of the
    // key path's last step.
    DataType post_link_col_type;
};

using MinOperand = CollectionOperatorExpression<Expression::KeyPathOp::Min>;
using MaxOperand = CollectionOperatorExpression<Expression::KeyPathOp::Max>;
using SumOperand = CollectionOperatorExpression<Expression::KeyPathOp::Sum>;
using AvgOperand = CollectionOperatorExpression<Expression::KeyPathOp::Avg>;
using CountOperand = CollectionOperatorExpression<Expression::KeyPathOp::Count>;
using SizeStringOperand = CollectionOperatorExpression<Expression::KeyPathOp::SizeString>;
using SizeBinaryOperand = CollectionOperatorExpression<Expression::KeyPathOp::SizeBinary>;
using BacklinkCountOperand = CollectionOperatorExpression<Expression::KeyPathOp::BacklinkCount>;

extern template class CollectionOperatorExpression<Expression::KeyPathOp::Min>;
extern template class CollectionOperatorExpression<Expression::KeyPathOp::Max>;
extern template class CollectionOperatorExpression<Expression::KeyPathOp::Sum>;
extern template class CollectionOperatorExpression<Expression::KeyPathOp::Avg>;
extern template class CollectionOperatorExpression<Expression::KeyPathOp::Count>;
extern template class CollectionOperatorExpression<Expression::KeyPathOp::SizeString>;
extern template class CollectionOperatorExpression<Expression::KeyPathOp::SizeBinary>;
extern template class CollectionOperatorExpression<Expression::KeyPathOp::BacklinkCount>;

} // namespace tessel::parser

#endif // TESSEL_PARSER_COLLECTION_OPERATOR_EXPRESSION_HPP
