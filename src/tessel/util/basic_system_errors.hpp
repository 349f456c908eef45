#ifndef TESSEL_UTIL_BASIC_SYSTEM_ERRORS_HPP
#define TESSEL_UTIL_BASIC_SYSTEM_ERRORS_HPP

#include <system_error>

namespace tessel::util::error {

// The category of operating-system error numbers, named "tessel.basic_system";
// its messages are the system's own texts. A static object that lives for the
// whole program; any thread.
const std::error_category& basic_system_error_category() noexcept;

// An error code for an operating-system error number in that category.
std::error_code make_error_code(int err) noexcept;

} // namespace tessel::util::error

#endif // TESSEL_UTIL_BASIC_SYSTEM_ERRORS_HPP
