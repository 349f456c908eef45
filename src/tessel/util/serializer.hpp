// Writing queries back as query text: the column references and constants
// that every condition writes the same way. A DescriptionContext belongs to
// one description on one thread.
#ifndef TESSEL_UTIL_SERIALIZER_HPP
#define TESSEL_UTIL_SERIALIZER_HPP

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <tessel/null.hpp>
#include <tessel/table_ref.hpp>

namespace tessel {

// A query, or a part of one, that has no query text.
class SerialisationError : public std::runtime_error {
public:
    explicit SerialisationError(const std::string& message)
        : std::runtime_error(message)
    {
    }
};

} // namespace tessel

namespace tessel::util::serializer {

template <class T>
std::string print_value(T value);

// Integers in plain decimal.
template <>
std::string print_value<int64_t>(int64_t value);
template <>
std::string print_value<int>(int value);
template <>
std::string print_value<null>(null);

class DescriptionContext {
public:
    // The column of the table a condition works on, prefixed by the innermost
    // subquery variable; empty for npos or no table.
    std::string describe_column(const TableRef& table, size_t col_ndx);
    std::string get_column_name(const TableRef& table, size_t col_ndx);

    // The variables of the enclosing subqueries, innermost last.
    std::vector<std::string> m_subquery_prefix_list;
};

} // namespace tessel::util::serializer

#endif // TESSEL_UTIL_SERIALIZER_HPP
