/*
 * Converts through localtime_r, which fills a struct owned by the caller instead of storage shared
 * between threads.
 */
#include <tessel/util/time.hpp>

#include <tessel/util/backtrace.hpp>

#include <stdexcept>

namespace tessel::util {

std::tm localtime(std::time_t time)
{
    std::tm result;
    if (!::localtime_r(&time, &result))
        throw ExceptionWithBacktrace<std::invalid_argument>("localtime_r() failed");
    return result;
}

} // namespace tessel::util
