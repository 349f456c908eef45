// One side of a comparison as a typed operand: a value, a key path, or a
// collection operator over a key path. The comparison's type is deduced
// from the two holders of a comparison. Made for one comparison; the query,
// the parsed expression and the arguments must outlive it. One thread.
#ifndef TESSEL_PARSER_OPERAND_HOLDER_HPP
#define TESSEL_PARSER_OPERAND_HOLDER_HPP

#include <tessel/data_type.hpp>
#include <tessel/parser/arguments.hpp>
#include <tessel/parser/collection_operator_expression.hpp>
#include <tessel/parser/keypath_mapping.hpp>
#include <tessel/parser/parser.hpp>
#include <tessel/parser/property_expression.hpp>
#include <tessel/parser/subquery_expression.hpp>
#include <tessel/parser/value_expression.hpp>
#include <tessel/util/any.hpp>

#include <cstdint>

namespace tessel {
class Query;
}

namespace tessel::parser {

class OperandHolder {
public:
    // Sum is 4 and Avg 5 here, the reverse of the collection operators'
    // own numbering.
    enum class Kind : int32_t {
        Value = 0,
        Property = 1,
        Min = 2,
        Max = 3,
        Sum = 4,
        Avg = 5,
        Count = 6,
        SizeString = 7,
        SizeBinary = 8,
        BacklinkCount = 9,
        Subquery = 10,
    };

    // Resolves key paths and checks collection operators; converts no
    // value. A SUBQUERY operand builds its inner predicate here. "@count" and "@size" become a count of a link or list, or a
    // size of a string or binary, by the type of the path's last column.
    OperandHolder(Query& query, const Expression& e, query_builder::Arguments* arguments,
                  KeyPathAliasMap& mapping);

    // Each getter checks the class of the held operand, not the kind; the
    // wrong one throws a bad cast.
    ValueExpression& get_value();
    PropertyExpression& get_property();
    MinOperand& get_min();
    MaxOperand& get_max();
    SumOperand& get_sum();
    AvgOperand& get_avg();
    CountOperand& get_count();
    SizeStringOperand& get_size_string();
    SizeBinaryOperand& get_size_binary();
    BacklinkCountOperand& get_backlink_count();
    SubqueryExpression& get_subquery();
    const PropertyExpression& get_property() const;

    // A null literal or a null argument.
    bool is_null_value();

    // The type this operand compares as against an operand of the expected
    // type; throws std::runtime_error when the two cannot be compared.
    DataType check_comparable_type(DataType expected) const;

    // The type of the key path's last column, or of the aggregated column.
    DataType own_type() const;

    Kind kind;
    util::Any value;
};

// The type as which lhs is compared with rhs: the type of a key path or list
// aggregate on either side (the left one first), Int for counts and sizes;
// two values cannot be typed.
DataType deduce_comparison_type(const OperandHolder& lhs, const OperandHolder& rhs);

} // namespace tessel::parser

#endif // TESSEL_PARSER_OPERAND_HOLDER_HPP
