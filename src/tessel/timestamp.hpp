// A point in time: seconds and nanoseconds since the Unix epoch, or null. A
// plain value; any thread.
#ifndef TESSEL_TIMESTAMP_HPP
#define TESSEL_TIMESTAMP_HPP

#include <cstdint>
#include <ostream>

#include <tessel/util/assert.hpp>

namespace tessel {

// A non-null value keeps its nanoseconds strictly inside one second either
// way, with the same sign as the seconds (or either part zero), so that every
// instant has exactly one representation. Breaking that, or reading the parts
// of null, is a caller's fault and a failed check.
class Timestamp {
public:
    static constexpr int32_t nanoseconds_per_second = 1000000000;

    // Null.
    constexpr Timestamp() noexcept = default;

    Timestamp(int64_t seconds, int32_t nanoseconds)
        : m_seconds(seconds)
        , m_nanoseconds(nanoseconds)
        , m_is_null(false)
    {
        TESSEL_ASSERT_EX(-nanoseconds_per_second < nanoseconds && nanoseconds < nanoseconds_per_second, nanoseconds);
        const bool both_non_negative = seconds >= 0 && nanoseconds >= 0;
        const bool both_non_positive = seconds <= 0 && nanoseconds <= 0;
        TESSEL_ASSERT_EX(both_non_negative || both_non_positive, seconds, nanoseconds);
    }

    // Whether (seconds, nanoseconds) makes a non-null value, for callers
    // that must refuse outside data instead of failing the check.
    static constexpr bool is_valid(int64_t seconds, int32_t nanoseconds) noexcept
    {
        return -nanoseconds_per_second < nanoseconds && nanoseconds < nanoseconds_per_second &&
               ((seconds >= 0 && nanoseconds >= 0) || (seconds <= 0 && nanoseconds <= 0));
    }

    constexpr bool is_null() const noexcept
    {
        return m_is_null;
    }

    int64_t get_seconds() const noexcept
    {
        TESSEL_ASSERT(!m_is_null);
        return m_seconds;
    }
    int32_t get_nanoseconds() const noexcept
    {
        TESSEL_ASSERT(!m_is_null);
        return m_nanoseconds;
    }

    // Null equals only null.
    friend bool operator==(const Timestamp& a, const Timestamp& b) noexcept
    {
        if (a.m_is_null || b.m_is_null)
            return a.m_is_null == b.m_is_null;
        return a.m_seconds == b.m_seconds && a.m_nanoseconds == b.m_nanoseconds;
    }
    friend bool operator!=(const Timestamp& a, const Timestamp& b) noexcept
    {
        return !(a == b);
    }

    // Ordered by seconds, then nanoseconds. Null has no place in the order:
    // callers test for it first.
    friend bool operator<(const Timestamp& a, const Timestamp& b) noexcept
    {
        TESSEL_ASSERT(!a.m_is_null && !b.m_is_null);
        return a.m_seconds < b.m_seconds || (a.m_seconds == b.m_seconds && a.m_nanoseconds < b.m_nanoseconds);
    }
    friend bool operator>(const Timestamp& a, const Timestamp& b) noexcept
    {
        return b < a;
    }
    friend bool operator<=(const Timestamp& a, const Timestamp& b) noexcept
    {
        return !(b < a);
    }
    friend bool operator>=(const Timestamp& a, const Timestamp& b) noexcept
    {
        return !(a < b);
    }

    friend std::ostream& operator<<(std::ostream& out, const Timestamp& t)
    {
        if (t.m_is_null)
            return out << "null";
        return out << "Timestamp(" << t.m_seconds << ", " << t.m_nanoseconds << ")";
    }

private:
    int64_t m_seconds = 0;
    int32_t m_nanoseconds = 0;
    bool m_is_null = true;
};

} // namespace tessel

#endif // TESSEL_TIMESTAMP_HPP
