#include <jsc/jsc_class.hpp>

#include <cwctype>
#include <limits>

namespace tessel::jsc {

namespace {

// Optional white space, an optional minus sign and decimal digits up to the
// end.
template <typename Char>
std::optional<int64_t> parse_index(const Char* chars, size_t length) noexcept
{
    size_t i = 0;
    while (i < length && std::iswspace(wint_t(chars[i])))
        ++i;
    bool negative = false;
    if (i < length && chars[i] == '-') {
        negative = true;
        ++i;
    }
    // Without a digit the name is an ordinary property: an empty name or a
    // lone minus sign must not reach the first element.
    if (i == length)
        return std::nullopt;
    int64_t value = 0;
    for (; i < length; ++i) {
        Char c = chars[i];
        if (c < '0' || c > '9')
            return std::nullopt;
        int digit = c - '0';
        if (value > (std::numeric_limits<int64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

} // unnamed namespace

std::optional<int64_t> index_from_property_name(JSStringRef name) noexcept
{
    size_t length = JSStringGetLength(name);
    // Every element read passes here with a name the engine made of the
    // index: read as text on the stack it costs no allocation, where the
    // engine's UTF-16 view of such a name is a copy made for the asking.
    char text[3 * 40 + 1];
    if (length <= 40) {
        size_t written = JSStringGetUTF8CString(name, text, sizeof text);
        if (written && written - 1 == length)
            return parse_index(reinterpret_cast<const unsigned char*>(text), length);
    }
    // Some unit is not ASCII (or the name is long): its white space is
    // Unicode's.
    return parse_index(JSStringGetCharactersPtr(name), length);
}

} // namespace tessel::jsc
