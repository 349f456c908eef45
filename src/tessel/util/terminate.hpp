#ifndef TESSEL_UTIL_TERMINATE_HPP
#define TESSEL_UTIL_TERMINATE_HPP

#include <tessel/util/to_string.hpp>

#include <cstddef>
#include <sstream>

namespace tessel::util {

// The fatal report of a failed internal check: location, message and values,
// then the call stack, written to standard error and the system log before the
// process aborts. None of these return, and none throw to the caller.
[[noreturn]] void terminate(const char* message, const char* file, long line, const Printable* values,
                            std::size_t count) noexcept;
[[noreturn]] void terminate_with_info(const char* message, const char* file, long line, const char* names,
                                      const Printable* values, std::size_t count) noexcept;
[[noreturn]] void terminate_internal(std::stringstream& report) noexcept;

// Typed fronts: they pack the operands on the failing path only.
template <class... Ts>
[[noreturn]] void terminate(const char* message, const char* file, long line, const Ts&... values) noexcept
{
    if constexpr (sizeof...(Ts) == 0) {
        terminate(message, file, line, static_cast<const Printable*>(nullptr), std::size_t(0));
    }
    else {
        const Printable list[] = {Printable(values)...};
        terminate(message, file, line, list, sizeof...(Ts));
    }
}

template <class... Ts>
[[noreturn]] void terminate_with_info(const char* message, const char* file, long line, const char* names,
                                      const Ts&... values) noexcept
{
    if constexpr (sizeof...(Ts) == 0) {
        terminate_with_info(message, file, line, names, static_cast<const Printable*>(nullptr), std::size_t(0));
    }
    else {
        const Printable list[] = {Printable(values)...};
        terminate_with_info(message, file, line, names, list, sizeof...(Ts));
    }
}

} // namespace tessel::util

#endif
