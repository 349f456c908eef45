#ifndef TESSEL_UTIL_MISC_HPP
#define TESSEL_UTIL_MISC_HPP

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <limits>
#include <type_traits>

namespace tessel::util {

// The smallest multiple of `align` (never 0) that is not below `value`.
template <class T>
constexpr T round_up(T value, T align) noexcept
{
    T rest = value % align;
    return rest == 0 ? value : value + (align - rest);
}

inline std::size_t round_up(std::size_t value, int align) noexcept
{
    return round_up<std::size_t>(value, std::size_t(align));
}

namespace detail {
extern const unsigned char g_bit_count_of_byte[256];
}

// Summed over the bytes from a table: cheap and the same on every processor.
inline int fast_popcount64(uint64_t x) noexcept
{
    int n = 0;
    for (int i = 0; i < 8; ++i) {
        n += detail::g_bit_count_of_byte[x & 0xFF];
        x >>= 8;
    }
    return n;
}

// Whether an integer value lies outside the range of another integer type.
template <class To, class From>
constexpr bool int_cast_has_overflow(From value) noexcept
{
    static_assert(std::is_integral_v<To> && std::is_integral_v<From>);
    if constexpr (std::is_signed_v<From>) {
        if (value < 0) {
            if constexpr (!std::is_signed_v<To>)
                return true;
            else
                return value < std::numeric_limits<To>::min();
        }
    }
    using U = std::make_unsigned_t<From>;
    return U(value) > std::make_unsigned_t<To>(std::numeric_limits<To>::max());
}

// One sleep; an interrupted sleep is not resumed.
void millisleep(unsigned long milliseconds) noexcept;

// Broken-down calendar time in UTC to seconds since the Unix epoch.
int64_t utc_time_from_tm(const std::tm& tm);
// The same from 64-bit fields: the full year and the month counted from 0;
// fields beyond their range carry over. Exact for any 32-bit field values.
int64_t utc_time_from_fields(int64_t year, int64_t month0, int64_t mday, int64_t hour, int64_t minute,
                             int64_t second);

} // namespace tessel::util

#endif
