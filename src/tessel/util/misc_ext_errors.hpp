#ifndef TESSEL_UTIL_MISC_EXT_ERRORS_HPP
#define TESSEL_UTIL_MISC_EXT_ERRORS_HPP

#include <system_error>
#include <type_traits>

namespace tessel::util {

// The miscellaneous error category, named "brenlow.misc". Its only value is
// the unknown error; asking it for the message of any other value is a fatal
// check. A static object that lives for the whole program; any thread.
enum class MiscExtErrors : int {
    unknown = 1,
};

const std::error_category& misc_ext_error_category() noexcept;

std::error_code make_error_code_misc(MiscExtErrors value) noexcept;

// Lets a MiscExtErrors value convert to std::error_code directly.
inline std::error_code make_error_code(MiscExtErrors value) noexcept
{
    return make_error_code_misc(value);
}

} // namespace tessel::util

namespace std {
template <>
struct is_error_code_enum<tessel::util::MiscExtErrors> : true_type {};
} // namespace std

#endif // TESSEL_UTIL_MISC_EXT_ERRORS_HPP
