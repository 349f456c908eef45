#include <tessel/util/misc_ext_errors.hpp>

#include <tessel/util/assert.hpp>

#include <string>

namespace tessel::util {
namespace {

class MiscExtErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override
    {
        return "brenlow.misc";
    }

    std::string message(int value) const override
    {
        switch (MiscExtErrors(value)) {
            case MiscExtErrors::unknown:
                return "Unknown error";
        }
        // No code of this category carries another value; one that does was
        // made from a stray integer.
        TESSEL_ASSERT(false);
        return {};
    }
};

} // unnamed namespace

const std::error_category& misc_ext_error_category() noexcept
{
    // Never destroyed, so error codes stay usable during static destruction.
    static const MiscExtErrorCategory* category = new MiscExtErrorCategory;
    return *category;
}

std::error_code make_error_code_misc(MiscExtErrors value) noexcept
{
    return std::error_code(int(value), misc_ext_error_category());
}

} // namespace tessel::util
