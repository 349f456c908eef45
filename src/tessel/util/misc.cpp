#include <tessel/util/misc.hpp>

#include <time.h>

namespace tessel::util {
namespace detail {

const unsigned char g_bit_count_of_byte[256] = {
#define TESSEL_B2(n) n, n + 1, n + 1, n + 2
#define TESSEL_B4(n) TESSEL_B2(n), TESSEL_B2(n + 1), TESSEL_B2(n + 1), TESSEL_B2(n + 2)
#define TESSEL_B6(n) TESSEL_B4(n), TESSEL_B4(n + 1), TESSEL_B4(n + 1), TESSEL_B4(n + 2)
    TESSEL_B6(0), TESSEL_B6(1), TESSEL_B6(1), TESSEL_B6(2)
#undef TESSEL_B6
#undef TESSEL_B4
#undef TESSEL_B2
};

} // namespace detail

void millisleep(unsigned long milliseconds) noexcept
{
    timespec ts;
    ts.tv_sec = time_t(milliseconds / 1000);
    ts.tv_nsec = long(milliseconds % 1000) * 1000000L;
    nanosleep(&ts, nullptr);
}

int64_t utc_time_from_tm(const std::tm& tm)
{
    return utc_time_from_fields(1900 + int64_t(tm.tm_year), tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

int64_t utc_time_from_fields(int64_t year, int64_t month0, int64_t mday, int64_t hour, int64_t minute,
                             int64_t second)
{
    // Plain arithmetic on the proleptic Gregorian calendar rather than the C
    // library's conversion, whose failure value -1 is also a valid time.
    // Fields out of range carry over as the C conversion normalises them;
    // every combination of 32-bit fields fits in 64 bits.
    auto floor_div = [](int64_t a, int64_t b) {
        return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
    };
    year += floor_div(month0, 12);
    int64_t month = month0 - 12 * floor_div(month0, 12) + 1; // 1..12
    // Days from 1970-01-01 to the first of the month, counting years from
    // March so that the leap day ends a year.
    int64_t y = month <= 2 ? year - 1 : year;
    int64_t era = floor_div(y, 400);
    int64_t year_of_era = y - era * 400;
    int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;
    int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    int64_t days = era * 146097 + day_of_era - 719468 + (mday - 1);
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

} // namespace tessel::util
