// The numbers of query text: operand texts, argument indexes and timestamp
// parts read as the comparison's number type. Stateless; any thread.
#ifndef TESSEL_PARSER_TEXT_TO_NUMBER_HPP
#define TESSEL_PARSER_TEXT_TO_NUMBER_HPP

#include <cstdint>
#include <string>

namespace tessel::query_builder {

// Reads T from the start of the text as a stream extraction does: white
// space skipped, an optional sign, the longest number that follows; the
// rest is ignored, so "2.5" reads 2 as an integer. "[-]0x" and hex digits
// read as a hexadecimal integer for every T. Nothing readable, or a value
// outside T's range, throws std::invalid_argument "Cannot convert string
// '<text>'".
template <class T>
T text_to_number(const std::string& text);

extern template int text_to_number<int>(const std::string&);
extern template int64_t text_to_number<int64_t>(const std::string&);
extern template float text_to_number<float>(const std::string&);
extern template double text_to_number<double>(const std::string&);

// The value of a hexadecimal digit, or -1 for any other character.
inline int hex_value(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace tessel::query_builder

#endif // TESSEL_PARSER_TEXT_TO_NUMBER_HPP
