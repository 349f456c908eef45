#include <tessel/util/serializer.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include <tessel/column_backlink.hpp>
#include <tessel/column_linkbase.hpp>
#include <tessel/link_map.hpp>
#include <tessel/table.hpp>
#include <tessel/util/assert.hpp>
#include <tessel/util/base64.hpp>

namespace tessel::util::serializer {

const char* const value_separator = ".";

namespace {

// The character classes of the C library would take bytes above 0x7F as
// letters in some locales, and the text would then depend on the process's
// locale: only ASCII is judged here.
bool is_printable(unsigned char c) noexcept
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    static const char punctuation[] = " {|}~:;<=>?@!#$%&()*+,-./[]^_`";
    return c != 0 && std::memchr(punctuation, c, sizeof punctuation - 1) != nullptr;
}

// Infinities and NaN: the grammar has no literal for them, so any text would
// fail to parse or read as another query.
template <class T>
[[noreturn]] std::string print_non_finite(T)
{
    throw SerialisationError("Serialisation of an infinite or NaN floating-point value is not supported");
}

template <class T>
std::string print_float(T value)
{
    if (!std::isfinite(value))
        return print_non_finite(value);
    // Plain decimal notation, the only one the query language reads (it has
    // no exponent), with the fewest significant digits that read back as the
    // same value. Those digits come from the shortest scientific form; the
    // fixed form of the conversion would print a large value's exact binary
    // expansion instead of zeros after them.
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    TESSEL_ASSERT(result.ec == std::errc());
    const char* p = buffer;
    std::string text;
    if (*p == '-')
        text += *p++;
    std::string digits;
    for (; *p != 'e'; ++p) {
        if (*p != '.')
            digits += *p;
    }
    int exponent = 0;
    std::from_chars(p + (p[1] == '+' ? 2 : 1), result.ptr, exponent);
    // The number of digits before the decimal point.
    int point = exponent + 1;
    int count = int(digits.size());
    if (point <= 0) {
        text += "0.";
        text.append(size_t(-point), '0');
        text += digits;
    }
    else if (point >= count) {
        text += digits;
        text.append(size_t(point - count), '0');
    }
    else {
        text.append(digits, 0, size_t(point));
        text += '.';
        text.append(digits, size_t(point), std::string::npos);
    }
    return text;
}

// The name under which the table's group holds it; empty for a table outside
// a group.
std::string table_name(const Table& table)
{
    return std::string(table.get_name());
}

} // namespace

template <>
std::string print_value<null>(null)
{
    return "NULL";
}

template <>
std::string print_value<bool>(bool value)
{
    return value ? "true" : "false";
}

template <>
std::string print_value<int>(int value)
{
    return std::to_string(value);
}

template <>
std::string print_value<int64_t>(int64_t value)
{
    return std::to_string(value);
}

template <>
std::string print_value<float>(float value)
{
    return print_float(value);
}

template <>
std::string print_value<double>(double value)
{
    return print_float(value);
}

template <>
std::string print_value<StringData>(StringData value)
{
    return print_string(value.data(), value.size());
}

template <>
std::string print_value<BinaryData>(BinaryData value)
{
    return print_string(value.data(), value.size());
}

template <>
std::string print_value<Timestamp>(Timestamp value)
{
    if (value.is_null())
        return "NULL";
    return "T" + std::to_string(value.get_seconds()) + ":" + std::to_string(value.get_nanoseconds());
}

template <>
std::string print_value<RowIndex>(RowIndex value)
{
    if (value.is_null())
        return "NULL";
    throw SerialisationError("Serialisation of object comparisons is not supported");
}

template <>
std::string print_value<std::string>(std::string value)
{
    return value;
}

std::string print_string(const char* data, size_t size)
{
    if (!data)
        return "NULL";
    bool plain = true;
    for (size_t i = 0; i < size; ++i) {
        if (!is_printable(static_cast<unsigned char>(data[i]))) {
            plain = false;
            break;
        }
    }
    std::string text;
    if (plain) {
        text.reserve(size + 2);
        text += '"';
        text.append(data, size);
        text += '"';
        return text;
    }
    size_t encoded_size = base64_encoded_size(size);
    text.reserve(encoded_size + 5);
    text = "B64\"";
    text.resize(4 + encoded_size);
    base64_encode(data, size, &text[4], encoded_size);
    text += '"';
    return text;
}

std::string DescriptionContext::get_column_name(const Table& table, size_t column_ndx) const
{
    const Spec& spec = table.get_spec();
    TESSEL_ASSERT_3(column_ndx, <, spec.get_column_count());
    if (spec.get_column_type(column_ndx) == col_type_BackLink) {
        const BacklinkColumn& backlinks = static_cast<const BacklinkColumn&>(table.get_column_base(column_ndx));
        TableRef origin(&backlinks.get_origin_table());
        size_t origin_col_ndx = backlinks.get_origin_column_index();
        std::string name = "@links";
        name += value_separator;
        name += table_name(*origin);
        name += value_separator;
        name += std::string(origin->get_column_name(origin_col_ndx));
        return name;
    }
    TESSEL_ASSERT(table.is_attached());
    if (column_ndx < spec.get_public_column_count())
        return std::string(spec.get_column_name(column_ndx));
    return {};
}

std::string DescriptionContext::get_backlink_column_name(const Table& table, size_t column_ndx) const
{
    ColumnType type = table.get_real_column_type(column_ndx);
    TESSEL_ASSERT_EX(type == col_type_Link || type == col_type_LinkList, int(type));
    const LinkColumnBase& links = table.get_column_link_base_const(column_ndx);
    TableRef target(&links.get_target_table());
    const BacklinkColumn& backlinks = links.get_backlink_column();
    return get_column_name(*target, backlinks.get_column_index());
}

std::string DescriptionContext::describe_column(const Table* table, size_t column_ndx) const
{
    if (column_ndx == npos || !table)
        return {};
    std::string text;
    if (!m_subquery_variables.empty()) {
        text = m_subquery_variables.back();
        text += value_separator;
    }
    text += get_column_name(*table, column_ndx);
    return text;
}

std::string DescriptionContext::describe_columns(const LinkMap& link_map, size_t column_ndx) const
{
    std::string text;
    if (!m_subquery_variables.empty())
        text = m_subquery_variables.back();
    if (link_map.get_num_links() > 0) {
        if (!text.empty())
            text += value_separator;
        text += link_map.description(*this);
    }
    TESSEL_ASSERT(link_map.is_bound());
    const Table* target = link_map.target_table();
    if (column_ndx != npos && target) {
        if (!text.empty())
            text += value_separator;
        text += get_column_name(*target, column_ndx);
    }
    return text;
}

std::string DescriptionContext::get_variable_name(const Table& table) const
{
    TESSEL_ASSERT(table.is_attached());
    // $x, $y, $z, $a ... $w, then $xx ... $xw, $xxx and so on.
    std::string prefix = "$";
    for (;;) {
        for (int i = 0; i < 26; ++i) {
            std::string candidate = prefix;
            candidate += char('a' + (23 + i) % 26);
            bool clashes = false;
            for (const std::string& used : m_subquery_variables) {
                if (used == candidate) {
                    clashes = true;
                    break;
                }
            }
            if (!clashes && table.get_column_index(candidate) == npos)
                return candidate;
        }
        prefix += 'x';
    }
}

} // namespace tessel::util::serializer
