#ifndef TESSEL_UTIL_TIME_HPP
#define TESSEL_UTIL_TIME_HPP

#include <ctime>

namespace tessel::util {

// The local calendar time of `time`; throws std::invalid_argument (with a call
// stack) "localtime_r() failed" when the system cannot convert it. Any thread.
std::tm localtime(std::time_t time);

} // namespace tessel::util

#endif // TESSEL_UTIL_TIME_HPP
