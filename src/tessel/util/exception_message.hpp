#ifndef TESSEL_UTIL_EXCEPTION_MESSAGE_HPP
#define TESSEL_UTIL_EXCEPTION_MESSAGE_HPP

#include <tessel/util/backtrace.hpp>

#include <exception>

namespace tessel::util {

// The message of any exception without a call stack: the one line that a log
// line, an error handler or a script shows.
inline const char* exception_message(const std::exception& e) noexcept
{
    if (auto traced = dynamic_cast<const detail::ExceptionWithBacktraceBase*>(&e))
        return traced->message();
    return e.what();
}

} // namespace tessel::util

#endif // TESSEL_UTIL_EXCEPTION_MESSAGE_HPP
