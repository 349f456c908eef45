#ifndef TESSEL_UTIL_TO_STRING_HPP
#define TESSEL_UTIL_TO_STRING_HPP

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>

namespace tessel::util {

// One typed argument of a message or a fatal report. It points at string
// characters without owning them, so it must not outlive the value it was made
// from; lists of them live on the stack of the call that formats.
class Printable {
public:
    enum class Type : int32_t { Bool = 0, Int = 1, Uint = 2, String = 3 };

    Printable(bool value) noexcept
        : m_type(Type::Bool)
        , m_uint(value ? 1 : 0)
    {
    }

    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    Printable(T value) noexcept
    {
        // A plain char is a number here, as are both signed and unsigned bytes.
        if constexpr (std::is_signed_v<T>) {
            m_type = Type::Int;
            m_int = static_cast<int64_t>(value);
        }
        else {
            m_type = Type::Uint;
            m_uint = static_cast<uint64_t>(value);
        }
    }

    Printable(const char* value) noexcept
        : m_type(Type::String)
        , m_string(value ? std::string_view(value) : std::string_view())
    {
    }

    // Anything with contiguous characters: std::string, std::string_view and
    // the engine's own string views.
    template <class T, class = decltype(std::declval<const T&>().data()),
              class = decltype(std::declval<const T&>().size()),
              std::enable_if_t<!std::is_convertible_v<const T&, const char*>, int> = 0>
    Printable(const T& value) noexcept
        : m_type(Type::String)
        , m_string(value.data() ? std::string_view(value.data(), value.size()) : std::string_view())
    {
    }

    Type type() const noexcept
    {
        return m_type;
    }

    // Writes the value; strings are quoted with '"' and '\' only when `quote`.
    void print(std::ostream& out, bool quote) const;

    // Writes " [v1, v2, ...]", or nothing at all for an empty list.
    static void print_all(const Printable* values, std::size_t count, std::ostream& out, bool quote);

    // The value rendered alone in the classic locale; strings are quoted.
    std::string str() const;

private:
    Type m_type;
    union {
        int64_t m_int;
        uint64_t m_uint;
    };
    std::string_view m_string;
};

void print_quoted(std::ostream& out, std::string_view text, char delimiter = '"', char escape = '\\');

// Fills "%1".."%N" with the values (counting from 1) and turns "%%" into "%".
// A malformed placeholder or one past the end of the list is a programming
// error and ends the process.
std::string format(const char* fmt, const Printable* values, std::size_t count);

template <class... Args>
std::string format(const char* fmt, Args&&... args)
{
    if constexpr (sizeof...(Args) == 0) {
        return format(fmt, static_cast<const Printable*>(nullptr), std::size_t(0));
    }
    else {
        const Printable values[] = {Printable(args)...};
        return format(fmt, values, sizeof...(Args));
    }
}

} // namespace tessel::util

#endif
