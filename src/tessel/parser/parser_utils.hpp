// The names the query language prints in its messages (data types,
// collection operators, quantifiers, value types, object types) and the
// splitting of key paths at their dots. Stateless; any thread.
#ifndef TESSEL_PARSER_PARSER_UTILS_HPP
#define TESSEL_PARSER_PARSER_UTILS_HPP

#include <tessel/binary_data.hpp>
#include <tessel/data_type.hpp>
#include <tessel/parser/parser.hpp>
#include <tessel/string_data.hpp>
#include <tessel/timestamp.hpp>

#include <string>
#include <vector>

namespace tessel {
class Table;
}

namespace tessel::parser {

// "type_Unknown" for the string-enumeration code, the unused 11, the
// backlink type and anything out of range.
const char* data_type_to_str(DataType type) noexcept;
// The operator as written; "@size" for both size kinds, empty when unknown.
const char* key_path_op_to_str(Expression::KeyPathOp op) noexcept;
// SOME is reported as "ANY"; no quantifier gives the empty text.
const char* quantifier_to_str(Predicate::Quantifier quantifier) noexcept;

// The name of a comparison's value type in type-mismatch messages.
template <class T>
const char* type_name() noexcept;
template <>
const char* type_name<bool>() noexcept;
template <>
const char* type_name<float>() noexcept;
template <>
const char* type_name<double>() noexcept;
template <>
const char* type_name<StringData>() noexcept;
template <>
const char* type_name<BinaryData>() noexcept;
template <>
const char* type_name<Timestamp>() noexcept;

// The elements between the dots. The empty text gives none, a trailing dot
// adds nothing, a leading dot or two dots in a row give an empty element.
std::vector<std::string> split_key_path(const std::string& key_path);

// The name without a leading "class_"; "class_" alone stays as it is.
StringData strip_class_prefix(StringData name) noexcept;

// The object type's name as scripts know it: the table's name in its group
// without "class_"; empty for a table that is not group-level.
StringData printable_table_name(const Table& table) noexcept;

} // namespace tessel::parser

#endif // TESSEL_PARSER_PARSER_UTILS_HPP
