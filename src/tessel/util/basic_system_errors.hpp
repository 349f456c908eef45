#ifndef TESSEL_UTIL_BASIC_SYSTEM_ERRORS_HPP
#define TESSEL_UTIL_BASIC_SYSTEM_ERRORS_HPP

#include <cerrno>
#include <system_error>

namespace tessel::util::error {

// Names for the operating-system error numbers the network layer produces or
// tests for itself; each is the system's own number.
enum basic_system_errors {
    address_family_not_supported = EAFNOSUPPORT,
    invalid_argument = EINVAL,
    no_memory = ENOMEM,
    operation_aborted = ECANCELED,
    connection_aborted = ECONNABORTED,
    connection_reset = ECONNRESET,
    connection_refused = ECONNREFUSED,
    broken_pipe = EPIPE,
    resource_unavailable_try_again = EAGAIN,
};

// The category of operating-system error numbers, named "tessel.basic_system";
// its messages are the system's own texts. A static object that lives for the
// whole program; any thread.
const std::error_category& basic_system_error_category() noexcept;

// An error code for an operating-system error number in that category.
std::error_code make_error_code(int err) noexcept;

inline std::error_code make_error_code(basic_system_errors err) noexcept
{
    return make_error_code(int(err));
}

} // namespace tessel::util::error

namespace std {
template <>
struct is_error_code_enum<tessel::util::error::basic_system_errors> : true_type {};
} // namespace std

#endif // TESSEL_UTIL_BASIC_SYSTEM_ERRORS_HPP
