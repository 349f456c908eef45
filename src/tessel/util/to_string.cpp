/*
 * Renders typed values as text, for messages and for fatal reports. Each Printable is written
 * according to its type tag, and format() copies its template piece by piece, putting unquoted
 * values where the placeholders stand. print() and print_all() write to the caller's stream, while
 * str() and format() build their own. Placeholder mistakes end the process through TESSEL_ASSERT
 * instead of being returned as errors.
 */
#include <tessel/util/to_string.hpp>

#include <tessel/util/assert.hpp>

#include <cctype>
#include <cstring>
#include <locale>
#include <sstream>

namespace tessel::util {
namespace {

// Made once at start-up so that rendering a value never builds a locale.
const std::locale& classic_locale()
{
    static const std::locale locale = std::locale::classic();
    return locale;
}
// Initialising this reference runs classic_locale() during static initialisation. Code that needs
// the locale even earlier still gets a built one, because it is a function static.
[[maybe_unused]] const std::locale& g_classic_at_startup = classic_locale();

} // namespace

void Printable::print(std::ostream& out, bool quote) const
{
    switch (m_type) {
        case Type::Bool:
            out << (m_uint ? "true" : "false");
            return;
        case Type::Int:
            out << m_int;
            return;
        case Type::Uint:
            out << m_uint;
            return;
        case Type::String:
            if (quote)
                print_quoted(out, m_string);
            else
                out << m_string;
            return;
    }
}

void Printable::print_all(const Printable* values, std::size_t count, std::ostream& out, bool quote)
{
    if (count == 0)
        return;
    out << " [";
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0)
            out << ", ";
        values[i].print(out, quote);
    }
    out << "]";
}

std::string Printable::str() const
{
    std::ostringstream out;
    // The classic locale keeps digits ungrouped, so 1234567 does not turn into 1,234,567 under
    // another global locale.
    out.imbue(classic_locale());
    out.exceptions(std::ios::failbit | std::ios::badbit);
    print(out, true);
    return out.str();
}

void print_quoted(std::ostream& out, std::string_view text, char delimiter, char escape)
{
    // Built apart and written in one go, so a field width set on the stream applies to the whole
    // quoted text. With the defaults, a"b becomes "a\"b".
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += delimiter;
    for (char c : text) {
        if (c == escape || c == delimiter)
            quoted += escape;
        quoted += c;
    }
    quoted += delimiter;
    out << quoted;
}

namespace {

struct ValueList {
    const Printable* data;
    std::size_t count;
    std::size_t size() const noexcept
    {
        return count;
    }
    const Printable& operator[](std::size_t i) const noexcept
    {
        return data[i];
    }
};

} // namespace

std::string format(const char* fmt, const Printable* list, std::size_t count)
{
    const ValueList values{list, count};
    std::ostringstream out;
    const char* p = fmt;
    for (;;) {
        const char* percent = std::strchr(p, '%');
        if (!percent) {
            out << p;
            break;
        }
        out.write(p, percent - p);
        // Unsigned so that the character classification below is defined for
        // every byte value.
        const unsigned char* next = reinterpret_cast<const unsigned char*>(percent + 1);
        if (*next == '%') {
            out << '%';
            p = percent + 2;
            continue;
        }
        // A lone % at the end of the template stops here, as the byte after it is the terminator.
        TESSEL_ASSERT(*next);
        TESSEL_ASSERT(isdigit(*next));
        std::size_t index = 0;
        bool overflow = false;
        while (isdigit(*next)) {
            std::size_t digit = std::size_t(*next - '0');
            // Tested before multiplying, so index never wraps. Digits are taken greedily: %12
            // means the twelfth value, not the first followed by a 2.
            if (index > (std::size_t(-1) - digit) / 10)
                overflow = true;
            else
                index = index * 10 + digit;
            ++next;
        }
        // Placeholders count from 1; the shift makes %0 wrap past the end so
        // that one check covers both ends.
        index = overflow ? std::size_t(-1) : index - 1;
        TESSEL_ASSERT(index < values.size());
        values[index].print(out, false);
        p = reinterpret_cast<const char*>(next);
    }
    return out.str();
}

} // namespace tessel::util
