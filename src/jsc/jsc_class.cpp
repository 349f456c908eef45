#include <jsc/jsc_class.hpp>

#include <cwctype>
#include <limits>

namespace tessel::jsc {

std::optional<int64_t> index_from_property_name(JSStringRef name) noexcept
{
    const JSChar* chars = JSStringGetCharactersPtr(name);
    size_t length = JSStringGetLength(name);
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
        JSChar c = chars[i];
        if (c < '0' || c > '9')
            return std::nullopt;
        int digit = c - '0';
        if (value > (std::numeric_limits<int64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

} // namespace tessel::jsc
