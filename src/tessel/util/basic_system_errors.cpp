#include <tessel/util/basic_system_errors.hpp>

#include <tessel/util/error_category.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace tessel::util::error {
namespace {

// strerror_r comes in two forms; which one the C library declares depends on
// feature macros. Both are reduced to the portable rule: the buffer's text when
// the call succeeded or reported EINVAL (unknown number) or ERANGE (text cut
// short), otherwise "Unknown error".
[[maybe_unused]] std::string strerror_text(int result, const char* buffer)
{
    if (result == 0 || result == EINVAL || result == ERANGE)
        return buffer;
    // Some older libraries return -1 and put the reason in errno.
    if (result == -1 && (errno == EINVAL || errno == ERANGE))
        return buffer;
    return "Unknown error";
}

// The GNU form returns the text, which may or may not lie in the buffer.
[[maybe_unused]] std::string strerror_text(const char* result, const char* buffer)
{
    return result ? result : buffer;
}

// Every text is the system's.
struct BasicSystemErrorTexts {
    static constexpr const char* name = "tessel.basic_system";
    static constexpr int first = 0;
    static constexpr std::array<const char*, 0> texts{};

    static std::string other(int value)
    {
        char buffer[256];
        buffer[0] = 0;
        auto result = strerror_r(value, buffer, sizeof buffer);
        // A text cut short by the buffer may be left unterminated.
        buffer[sizeof buffer - 1] = 0;
        return strerror_text(result, buffer);
    }
};

} // unnamed namespace

const std::error_category& basic_system_error_category() noexcept
{
    return TableErrorCategory<BasicSystemErrorTexts>::get();
}

std::error_code make_error_code(int err) noexcept
{
    return std::error_code(err, basic_system_error_category());
}

} // namespace tessel::util::error
