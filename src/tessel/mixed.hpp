// The value of a mixed cell: a type code and a value of that type, or the mark
// that the cell holds a subtable. Strings and binaries are views of bytes that
// someone else keeps alive. A plain value; any thread.
#ifndef TESSEL_MIXED_HPP
#define TESSEL_MIXED_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>

#include <tessel/binary_data.hpp>
#include <tessel/data_type.hpp>
#include <tessel/olddatetime.hpp>
#include <tessel/string_data.hpp>
#include <tessel/timestamp.hpp>
#include <tessel/util/assert.hpp>

namespace tessel {

// Reading a value of another type than the one held is a failed check.
class Mixed {
public:
    // What a mixed cell holds when it holds a subtable; the subtable itself
    // is reached through the table.
    struct subtable_tag {};

    // The integer 0, as a new mixed cell reads.
    constexpr Mixed() noexcept = default;

    constexpr Mixed(int64_t v) noexcept
        : m_type(type_Int)
        , m_int(v)
    {
    }
    // Without these, an int or a string literal would be ambiguous or a bool.
    constexpr Mixed(int v) noexcept
        : Mixed(int64_t(v))
    {
    }
    Mixed(const char* s) noexcept
        : Mixed(StringData(s))
    {
    }
    constexpr Mixed(bool v) noexcept
        : m_type(type_Bool)
        , m_bool(v)
    {
    }
    constexpr Mixed(float v) noexcept
        : m_type(type_Float)
        , m_float(v)
    {
    }
    constexpr Mixed(double v) noexcept
        : m_type(type_Double)
        , m_double(v)
    {
    }
    constexpr Mixed(StringData v) noexcept
        : m_type(type_String)
        , m_data(v.data())
        , m_size(v.size())
    {
    }
    constexpr Mixed(BinaryData v) noexcept
        : m_type(type_Binary)
        , m_data(v.data())
        , m_size(v.size())
    {
    }
    constexpr Mixed(OldDateTime v) noexcept
        : m_type(type_OldDateTime)
        , m_int(v.get_olddatetime())
    {
    }
    Mixed(Timestamp v) noexcept
        : m_type(type_Timestamp)
        , m_int(v.is_null() ? 0 : v.get_seconds())
        , m_nanoseconds(v.is_null() ? 0 : v.get_nanoseconds())
        , m_is_null(v.is_null())
    {
    }
    constexpr Mixed(subtable_tag) noexcept
        : m_type(type_Table)
        , m_int(0)
    {
    }

    constexpr DataType get_type() const noexcept
    {
        return m_type;
    }

    int64_t get_int() const noexcept
    {
        TESSEL_ASSERT_EX(m_type == type_Int, int(m_type));
        return m_int;
    }
    bool get_bool() const noexcept
    {
        TESSEL_ASSERT_EX(m_type == type_Bool, int(m_type));
        return m_bool;
    }
    float get_float() const noexcept
    {
        TESSEL_ASSERT_EX(m_type == type_Float, int(m_type));
        return m_float;
    }
    double get_double() const noexcept
    {
        TESSEL_ASSERT_EX(m_type == type_Double, int(m_type));
        return m_double;
    }
    StringData get_string() const noexcept
    {
        TESSEL_ASSERT_EX(m_type == type_String, int(m_type));
        return StringData(m_data, m_size);
    }
    BinaryData get_binary() const noexcept
    {
        TESSEL_ASSERT_EX(m_type == type_Binary, int(m_type));
        return BinaryData(m_data, m_size);
    }
    OldDateTime get_olddatetime() const noexcept
    {
        TESSEL_ASSERT_EX(m_type == type_OldDateTime, int(m_type));
        return OldDateTime(m_int);
    }
    Timestamp get_timestamp() const noexcept
    {
        TESSEL_ASSERT_EX(m_type == type_Timestamp, int(m_type));
        return m_is_null ? Timestamp() : Timestamp(m_int, m_nanoseconds);
    }

    // Same type and same value; floating-point values compare by their bits,
    // so that a stored NaN equals itself and the null patterns stay apart.
    friend bool operator==(const Mixed& a, const Mixed& b) noexcept;
    friend bool operator!=(const Mixed& a, const Mixed& b) noexcept
    {
        return !(a == b);
    }

    friend std::ostream& operator<<(std::ostream&, const Mixed&);

private:
    DataType m_type = type_Int;
    union {
        int64_t m_int = 0;
        bool m_bool;
        float m_float;
        double m_double;
        const char* m_data;
    };
    int32_t m_nanoseconds = 0;
    bool m_is_null = false;
    size_t m_size = 0;
};

} // namespace tessel

#endif // TESSEL_MIXED_HPP
