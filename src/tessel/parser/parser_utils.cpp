/*
 * Maps enumeration values and C++ value types to the fixed texts used in messages, and takes names
 * and key paths apart. The two array lookups check the code's range first, so a value outside the
 * enumeration gives a fallback text and no read past the table. Table names pass through one
 * prefix stripper before they are printed.
 */
#include <tessel/parser/parser_utils.hpp>

#include <tessel/table.hpp>

namespace tessel::parser {

const char* data_type_to_str(DataType type) noexcept
{
    // Indexed by the type code; holes print as unknown.
    static const char* const names[] = {"Int",      "Bool",      "String", "type_Unknown", "Binary",
                                        "Table",    "Mixed",     "DateTime", "Timestamp",  "Float",
                                        "Double",   "type_Unknown", "Link", "LinkList"};
    auto code = static_cast<int32_t>(type);
    if (code < 0 || code >= int32_t(sizeof names / sizeof names[0]))
        return "type_Unknown";
    return names[code];
}

const char* key_path_op_to_str(Expression::KeyPathOp op) noexcept
{
    // The position in the array is the enumerator's number, so the order here must follow
    // KeyPathOp; 6 and 7 share a text on purpose.
    static const char* const names[] = {"NONE",   "@min",  "@max",  "@avg",         "@sum",
                                        "@count", "@size", "@size", "@links.@count"};
    auto code = static_cast<int32_t>(op);
    if (code < 0 || code >= int32_t(sizeof names / sizeof names[0]))
        return "";
    return names[code];
}

const char* quantifier_to_str(Predicate::Quantifier quantifier) noexcept
{
    switch (quantifier) {
        case Predicate::Quantifier::Any:
            return "ANY";
        case Predicate::Quantifier::All:
            return "ALL";
        case Predicate::Quantifier::None:
            return "NONE";
        default:
            return "";
    }
}

template <>
const char* type_name<bool>() noexcept
{
    return "Bool";
}
template <>
const char* type_name<float>() noexcept
{
    return "Float";
}
template <>
const char* type_name<double>() noexcept
{
    return "Double";
}
template <>
const char* type_name<StringData>() noexcept
{
    return "String";
}
template <>
const char* type_name<BinaryData>() noexcept
{
    return "Binary";
}
template <>
const char* type_name<Timestamp>() noexcept
{
    return "Timestamp";
}

// For "a.b" the first dot is at 1, which yields "a" and moves begin to 2, and the rest yields "b".
// For "a." begin becomes 2, the size of the text, and the loop ends with "a" alone.
std::vector<std::string> split_key_path(const std::string& key_path)
{
    std::vector<std::string> elements;
    size_t begin = 0;
    // Each element ends at a dot or at the end of the text; an element that
    // would start at the very end is not there.
    while (begin < key_path.size()) {
        size_t dot = key_path.find('.', begin);
        if (dot == std::string::npos) {
            elements.emplace_back(key_path, begin);
            break;
        }
        elements.emplace_back(key_path, begin, dot - begin);
        begin = dot + 1;
    }
    return elements;
}

StringData strip_class_prefix(StringData name) noexcept
{
    static constexpr size_t prefix_size = 6;
    // The size is tested first, so the six bytes compared exist. "class_Dog" has nine bytes and
    // keeps the three from offset 6.
    if (name.size() > prefix_size && StringData(name.data(), prefix_size) == StringData("class_"))
        return StringData(name.data() + prefix_size, name.size() - prefix_size);
    return name;
}

StringData printable_table_name(const Table& table) noexcept
{
    return strip_class_prefix(table.get_name());
}

} // namespace tessel::parser
