/*
 * Reads a number from the front of a text, trying hexadecimal first and decimal second. read_hex
 * examines the characters itself and returns false, with the result untouched, when the text
 * starts with no hexadecimal number; a stream then reads the same text from its beginning. Both
 * routes fail through refuse, so callers see one kind of exception.
 */
#include <tessel/parser/text_to_number.hpp>

#include <tessel/util/to_string.hpp>

#include <cmath>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <type_traits>

namespace tessel::query_builder {

namespace {

[[noreturn]] void refuse(const std::string& text)
{
    throw std::invalid_argument(util::format("Cannot convert string '%1'", text));
}

// The blanks a stream in the classic locale skips, so both readings agree on where the number
// starts.
bool is_stream_space(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A hexadecimal number at the start of the text (after blanks and a sign),
// or false when the text does not start with one. Decimal reading would
// stop at the "x" and give 0.
template <class T>
bool read_hex(const std::string& text, T& out)
{
    size_t i = 0;
    while (i < text.size() && is_stream_space(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    // At least one digit must follow the "x": a bare "0x" is left to the decimal reading.
    if (i + 2 >= text.size() || text[i] != '0' || (text[i + 1] != 'x' && text[i + 1] != 'X') ||
        hex_value(text[i + 2]) < 0)
        return false;
    i += 2;
    if constexpr (std::is_integral_v<T>) {
        using U = std::make_unsigned_t<T>;
        constexpr uint64_t max_positive = uint64_t(std::numeric_limits<T>::max());
        // The negative range reaches one further: for int the limit is 2147483647, or 2147483648
        // after a minus.
        const uint64_t limit = negative ? max_positive + 1 : max_positive;
        uint64_t magnitude = 0;
        for (; i < text.size() && hex_value(text[i]) >= 0; ++i) {
            uint64_t digit = uint64_t(hex_value(text[i]));
            // Tested before multiplying, so magnitude cannot pass the limit. For int, "0x80000000"
            // arrives at its last digit with 134217728, while 2147483647 / 16 is 134217727, so it
            // is refused.
            if (magnitude > (limit - digit) / 16)
                refuse(text);
            magnitude = magnitude * 16 + digit;
        }
        // Negated as unsigned, where wrapping is defined, because the lowest value has no positive
        // counterpart in T.
        out = negative ? T(U(0) - U(magnitude)) : T(magnitude);
    }
    else {
        // Exact in long double up to 64 significant bits; the final
        // conversion rounds once.
        long double magnitude = 0;
        for (; i < text.size() && hex_value(text[i]) >= 0; ++i)
            magnitude = magnitude * 16 + hex_value(text[i]);
        if (magnitude > std::numeric_limits<T>::max())
            refuse(text);
        out = T(negative ? -magnitude : magnitude);
    }
    return true;
}

} // namespace

template <class T>
T text_to_number(const std::string& text)
{
    T value{};
    if (read_hex(text, value))
        return value;
    std::istringstream in(text);
    // Keeps "." as the decimal point whatever the global locale is.
    in.imbue(std::locale::classic());
    if constexpr (std::is_same_v<T, int64_t>) {
        long long wide = 0;
        in >> wide;
        value = T(wide);
    }
    else {
        in >> value;
    }
    // The stream fails on a value out of range as well as on unreadable text.
    if (in.fail())
        refuse(text);
    return value;
}

template int text_to_number<int>(const std::string&);
template int64_t text_to_number<int64_t>(const std::string&);
template float text_to_number<float>(const std::string&);
template double text_to_number<double>(const std::string&);

} // namespace tessel::query_builder
