#include <tessel/util/serializer.hpp>

#include <tessel/table.hpp>

namespace tessel::util::serializer {

namespace {
const char value_separator[] = ".";
}

template <>
std::string print_value<int64_t>(int64_t value)
{
    return std::to_string(value);
}

template <>
std::string print_value<int>(int value)
{
    return std::to_string(value);
}

template <>
std::string print_value<null>(null)
{
    return "NULL";
}

std::string DescriptionContext::get_column_name(const TableRef& table, size_t col_ndx)
{
    TESSEL_ASSERT(table->is_attached());
    if (col_ndx >= table->get_column_count())
        return std::string();
    return std::string(table->get_column_name(col_ndx));
}

std::string DescriptionContext::describe_column(const TableRef& table, size_t col_ndx)
{
    if (!table || col_ndx == npos)
        return std::string();
    std::string desc;
    if (!m_subquery_prefix_list.empty())
        desc = m_subquery_prefix_list.back() + value_separator;
    return desc + get_column_name(table, col_ndx);
}

} // namespace tessel::util::serializer
