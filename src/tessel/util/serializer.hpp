// The query-text writer's shared pieces: constants and column references as
// the query language reads them back. Condition nodes, expressions and view
// descriptors each write their own part of a description through these, so
// that a value or a column looks the same wherever it appears.
#ifndef TESSEL_UTIL_SERIALIZER_HPP
#define TESSEL_UTIL_SERIALIZER_HPP

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <tessel/binary_data.hpp>
#include <tessel/null.hpp>
#include <tessel/row_index.hpp>
#include <tessel/string_data.hpp>
#include <tessel/table_ref.hpp>
#include <tessel/timestamp.hpp>

namespace tessel {

class LinkMap;
class Table;

// A description that cannot be written as query text; the whole
// description fails with it.
class SerialisationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace util::serializer {

// Between the steps of a path.
extern const char* const value_separator;

// Constants. Every text reads back as the same value; nothing depends on the
// process's locale.
template <class T>
std::string print_value(T value);

template <>
std::string print_value<null>(null);
template <>
std::string print_value<bool>(bool value);
template <>
std::string print_value<int>(int value);
template <>
std::string print_value<int64_t>(int64_t value);
// Plain decimal notation, without exponent, at the fewest significant digits
// that read back as the same value: 1000000, 0.000001, 0.1, 100.
template <>
std::string print_value<float>(float value);
template <>
std::string print_value<double>(double value);
template <>
std::string print_value<StringData>(StringData value);
template <>
std::string print_value<BinaryData>(BinaryData value);
template <>
std::string print_value<Timestamp>(Timestamp value);
// Only the null row can be written; throws SerialisationError otherwise.
template <>
std::string print_value<RowIndex>(RowIndex value);
template <>
std::string print_value<std::string>(std::string value);

inline std::string print_value(null)
{
    return print_value<null>(null());
}

// Quoted when every byte is printable ASCII other than a quote or a
// backslash, else "B64" and the Base64 form, quoted; "NULL" for null data.
std::string print_string(const char* data, size_t size);

// The state of one description: the variables of the subqueries that enclose
// the part being written, innermost last. One description, one thread.
class DescriptionContext {
public:
    // The name by which the query language reaches a column: its own name,
    // "@links.<origin table>.<origin column>" for a backlink column, empty
    // for a column without a name.
    std::string get_column_name(const Table& table, size_t column_ndx) const;
    // For a link or link-list column: the name of its backlink column as the
    // target table sees it.
    std::string get_backlink_column_name(const Table& table, size_t column_ndx) const;
    // A column of the table, prefixed by the innermost subquery variable;
    // empty for no table or a column of npos.
    std::string describe_column(const Table* table, size_t column_ndx) const;
    std::string describe_column(const TableRef& table, size_t column_ndx) const
    {
        return describe_column(table.get(), column_ndx);
    }
    // A column reached through links, prefixed likewise; npos for the path
    // alone.
    std::string describe_columns(const LinkMap& link_map, size_t column_ndx) const;
    // A subquery variable that clashes with no enclosing variable and no
    // column of the table.
    std::string get_variable_name(const Table& table) const;

    void add_subquery_variable(std::string name)
    {
        m_subquery_variables.push_back(std::move(name));
    }
    void remove_subquery_variable()
    {
        m_subquery_variables.pop_back();
    }
    const std::vector<std::string>& get_subquery_variables() const noexcept
    {
        return m_subquery_variables;
    }

private:
    std::vector<std::string> m_subquery_variables;
};

} // namespace util::serializer
} // namespace tessel

#endif // TESSEL_UTIL_SERIALIZER_HPP
