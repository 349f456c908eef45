#ifndef TESSEL_UTIL_MISC_EXT_ERRORS_HPP
#define TESSEL_UTIL_MISC_EXT_ERRORS_HPP

#include <system_error>
#include <type_traits>

namespace tessel::util {

// The miscellaneous error category, named "brenlow.misc". Its only value is
// the unknown error, given to name lookups that fail in an unforeseen way;
// any other value reads "Unknown error" too. A static object that lives for
// the whole process; any thread.
enum class MiscErrors : int {
    unknown = 1,
};

const std::error_category& misc_error_category() noexcept;

// The unknown error of that category.
std::error_code make_error_code_misc() noexcept;

inline std::error_code make_error_code(MiscErrors value) noexcept
{
    return std::error_code(int(value), misc_error_category());
}

// The stream errors that are not system errors, in the category named
// "tessel.util.misc_ext"; any other value reads "Unknown error". A static
// object that lives for the whole process; any thread.
enum class MiscExtErrors : int {
    // A socket read of zero bytes; a TLS stream closed with a close alert.
    end_of_input = 1,
    // A TLS stream closed without a close alert.
    premature_end_of_input = 2,
    // A read up to a delimiter filled its buffer without finding it.
    delim_not_found = 3,
    operation_not_supported = 4,
};

const std::error_category& misc_ext_error_category() noexcept;

inline std::error_code make_error_code(MiscExtErrors value) noexcept
{
    return std::error_code(int(value), misc_ext_error_category());
}

} // namespace tessel::util

namespace std {
template <>
struct is_error_code_enum<tessel::util::MiscErrors> : true_type {};
template <>
struct is_error_code_enum<tessel::util::MiscExtErrors> : true_type {};
} // namespace std

#endif // TESSEL_UTIL_MISC_EXT_ERRORS_HPP
