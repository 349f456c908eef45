#ifndef TESSEL_STRING_DATA_HPP
#define TESSEL_STRING_DATA_HPP

#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

namespace tessel {

// A non-owning view of string bytes. A null data pointer means null, which is
// distinct from the empty string (a non-null pointer with size 0). The viewed
// bytes belong to someone else and must outlive the view. Any thread.
class StringData {
public:
    // Null.
    constexpr StringData() noexcept = default;
    constexpr StringData(std::nullptr_t) noexcept {}

    // A null data pointer makes a null value; the size must then be 0.
    constexpr StringData(const char* data, size_t size) noexcept
        : m_data(data)
        , m_size(data ? size : 0)
    {
    }

    // A null C string is null; otherwise the bytes up to the terminating zero.
    StringData(const char* c_str) noexcept
        : m_data(c_str)
        , m_size(c_str ? std::strlen(c_str) : 0)
    {
    }

    // Never null.
    StringData(const std::string& s) noexcept
        : m_data(s.data())
        , m_size(s.size())
    {
    }

    // A default-constructed string_view has no data pointer and becomes null.
    constexpr StringData(std::string_view s) noexcept
        : m_data(s.data())
        , m_size(s.data() ? s.size() : 0)
    {
    }

    constexpr const char* data() const noexcept
    {
        return m_data;
    }
    constexpr size_t size() const noexcept
    {
        return m_size;
    }
    constexpr bool is_null() const noexcept
    {
        return m_data == nullptr;
    }
    constexpr bool empty() const noexcept
    {
        return m_size == 0;
    }

    constexpr char operator[](size_t i) const noexcept
    {
        return m_data[i];
    }
    constexpr const char* begin() const noexcept
    {
        return m_data;
    }
    constexpr const char* end() const noexcept
    {
        return m_data + m_size;
    }

    // True unless null.
    constexpr explicit operator bool() const noexcept
    {
        return m_data != nullptr;
    }

    constexpr operator std::string_view() const noexcept
    {
        return std::string_view(m_data, m_size);
    }
    explicit operator std::string() const
    {
        return m_data ? std::string(m_data, m_size) : std::string();
    }

    // Equal when both are null, or both are non-null with the same bytes.
    friend bool operator==(const StringData& a, const StringData& b) noexcept
    {
        return a.is_null() == b.is_null() && a.m_size == b.m_size &&
               (a.m_size == 0 || std::memcmp(a.m_data, b.m_data, a.m_size) == 0);
    }
    friend bool operator!=(const StringData& a, const StringData& b) noexcept
    {
        return !(a == b);
    }

    // Byte order (bytes compared unsigned), with null before every string,
    // the empty string included. This is not the engine's string sort order.
    friend bool operator<(const StringData& a, const StringData& b) noexcept
    {
        if (a.is_null() || b.is_null())
            return a.is_null() && !b.is_null();
        return std::string_view(a) < std::string_view(b);
    }
    friend bool operator>(const StringData& a, const StringData& b) noexcept
    {
        return b < a;
    }
    friend bool operator<=(const StringData& a, const StringData& b) noexcept
    {
        return !(b < a);
    }
    friend bool operator>=(const StringData& a, const StringData& b) noexcept
    {
        return !(a < b);
    }

    bool begins_with(StringData d) const noexcept
    {
        return d.m_size <= m_size && (d.m_size == 0 || std::memcmp(m_data, d.m_data, d.m_size) == 0);
    }
    bool ends_with(StringData d) const noexcept
    {
        return d.m_size <= m_size &&
               (d.m_size == 0 || std::memcmp(m_data + m_size - d.m_size, d.m_data, d.m_size) == 0);
    }

    // Null is written as "null" (unquoted) so it cannot be mistaken for a string.
    friend std::ostream& operator<<(std::ostream& out, const StringData& d)
    {
        if (d.is_null())
            return out << "null";
        return out << std::string_view(d);
    }

private:
    const char* m_data = nullptr;
    size_t m_size = 0;
};

} // namespace tessel

#endif // TESSEL_STRING_DATA_HPP
