// A comparison operand that is a value: a literal of the query text or a
// positional argument, converted on demand to the comparison's type. Made
// for one comparison by its operand holder; the query, the parsed operand
// and the arguments must outlive it. One thread.
#ifndef TESSEL_PARSER_VALUE_EXPRESSION_HPP
#define TESSEL_PARSER_VALUE_EXPRESSION_HPP

#include <tessel/binary_data.hpp>
#include <tessel/parser/arguments.hpp>
#include <tessel/parser/parser.hpp>
#include <tessel/string_data.hpp>
#include <tessel/timestamp.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tessel {
class Query;
class Table;
} // namespace tessel

namespace tessel::parser {

class ValueExpression {
public:
    // Converts nothing and never throws.
    ValueExpression(Query& query, query_builder::Arguments* arguments, const Expression* value);

    // The null literal, or an argument that the arguments report as null.
    bool is_null();

    // The value as T (bool, int64_t, float, double, Timestamp, StringData,
    // BinaryData); each call converts again. A string or base64 literal is
    // decoded into a new buffer of the arguments, valid while they live.
    template <class T>
    T value_of_type();

    const Expression* value;
    query_builder::Arguments* arguments;
    std::function<Table*()> table_getter;

private:
    size_t argument_index() const;
};

template <>
bool ValueExpression::value_of_type<bool>();
template <>
int64_t ValueExpression::value_of_type<int64_t>();
template <>
float ValueExpression::value_of_type<float>();
template <>
double ValueExpression::value_of_type<double>();
template <>
Timestamp ValueExpression::value_of_type<Timestamp>();
template <>
StringData ValueExpression::value_of_type<StringData>();
template <>
BinaryData ValueExpression::value_of_type<BinaryData>();

// A checked timestamp: seconds and nanoseconds of one sign, nanoseconds
// within a second; otherwise std::runtime_error "Invalid timestamp format".
Timestamp make_timestamp(int64_t seconds, int32_t nanoseconds);
// The parts of a timestamp literal: (seconds, nanoseconds) or a UTC date
// (year, month, day, hour, minute, second[, nanoseconds]).
Timestamp convert_timestamp(const std::vector<std::string>& time_parts);
// A literal B64"..." decoded into out, which must not be shared by another
// value; the result points into it.
BinaryData decode_base64_operand(const std::string& text, query_builder::LiteralBuffer& out);
// The content of a string literal with its escape sequences resolved:
// \" \' \/ \\ \0 \b \f \n \r \t, and \uXXXX as UTF-8 with surrogate pairs
// joined (a lone surrogate becomes U+FFFD).
void decode_string_literal(const std::string& text, query_builder::LiteralBuffer& out);

} // namespace tessel::parser

#endif // TESSEL_PARSER_VALUE_EXPRESSION_HPP
