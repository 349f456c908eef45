#ifndef TESSEL_BINARY_DATA_HPP
#define TESSEL_BINARY_DATA_HPP

#include <cstddef>
#include <cstring>
#include <ostream>
#include <string_view>

namespace tessel {

// A non-owning view of binary bytes. A null data pointer means null, which is
// distinct from the empty value (a non-null pointer with size 0). The viewed
// bytes belong to someone else and must outlive the view. Any thread.
class BinaryData {
public:
    // Null.
    constexpr BinaryData() noexcept = default;
    constexpr BinaryData(std::nullptr_t) noexcept {}

    // A null data pointer makes a null value; the size must then be 0.
    constexpr BinaryData(const char* data, size_t size) noexcept
        : m_data(data)
        , m_size(data ? size : 0)
    {
    }

    // A default-constructed string_view has no data pointer and becomes null.
    constexpr explicit BinaryData(std::string_view s) noexcept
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

    constexpr explicit operator std::string_view() const noexcept
    {
        return std::string_view(m_data, m_size);
    }

    // Equal when both are null, or both are non-null with the same bytes.
    friend bool operator==(const BinaryData& a, const BinaryData& b) noexcept
    {
        return a.is_null() == b.is_null() && a.m_size == b.m_size &&
               (a.m_size == 0 || std::memcmp(a.m_data, b.m_data, a.m_size) == 0);
    }
    friend bool operator!=(const BinaryData& a, const BinaryData& b) noexcept
    {
        return !(a == b);
    }

    bool begins_with(BinaryData d) const noexcept
    {
        return d.m_size <= m_size && (d.m_size == 0 || std::memcmp(m_data, d.m_data, d.m_size) == 0);
    }

    // Null is written as "null"; other values as their size and bytes in
    // hexadecimal, since they need not be text.
    friend std::ostream& operator<<(std::ostream& out, const BinaryData& d)
    {
        if (d.is_null())
            return out << "null";
        static const char digits[] = "0123456789ABCDEF";
        out << "BinaryData(" << d.m_size << ": ";
        for (size_t i = 0; i < d.m_size && i < 32; ++i) {
            unsigned char c = static_cast<unsigned char>(d.m_data[i]);
            out << digits[c >> 4] << digits[c & 15];
        }
        if (d.m_size > 32)
            out << "...";
        return out << ")";
    }

private:
    const char* m_data = nullptr;
    size_t m_size = 0;
};

} // namespace tessel

#endif // TESSEL_BINARY_DATA_HPP
