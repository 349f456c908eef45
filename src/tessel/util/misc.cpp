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
    std::tm copy = tm;
    return int64_t(timegm(&copy));
}

} // namespace tessel::util
