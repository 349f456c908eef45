// A date and time of the old column type: whole seconds since the Unix epoch.
// Kept for files written before timestamps had nanoseconds. A plain value; any
// thread.
#ifndef TESSEL_OLDDATETIME_HPP
#define TESSEL_OLDDATETIME_HPP

#include <cstdint>
#include <ostream>

namespace tessel {

class OldDateTime {
public:
    constexpr OldDateTime() noexcept = default;
    constexpr explicit OldDateTime(int64_t seconds) noexcept
        : m_time(seconds)
    {
    }

    constexpr int64_t get_olddatetime() const noexcept
    {
        return m_time;
    }

    friend constexpr bool operator==(OldDateTime a, OldDateTime b) noexcept
    {
        return a.m_time == b.m_time;
    }
    friend constexpr bool operator!=(OldDateTime a, OldDateTime b) noexcept
    {
        return a.m_time != b.m_time;
    }
    friend constexpr bool operator<(OldDateTime a, OldDateTime b) noexcept
    {
        return a.m_time < b.m_time;
    }

    friend std::ostream& operator<<(std::ostream& out, OldDateTime d)
    {
        return out << "OldDateTime(" << d.m_time << ")";
    }

private:
    int64_t m_time = 0;
};

} // namespace tessel

#endif // TESSEL_OLDDATETIME_HPP
