#include <tessel/util/misc_ext_errors.hpp>

#include <tessel/util/assert.hpp>

#include <string>

namespace tessel::util {
namespace {

class MiscErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override
    {
        return "brenlow.misc";
    }

    std::string message(int value) const override
    {
        switch (MiscErrors(value)) {
            case MiscErrors::unknown:
                return "Unknown error";
        }
        // No code of this category carries another value; one that does was
        // made from a stray integer.
        TESSEL_ASSERT(false);
        return {};
    }
};

class MiscExtErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override
    {
        return "tessel.util.misc_ext";
    }

    std::string message(int value) const override
    {
        switch (MiscExtErrors(value)) {
            case MiscExtErrors::end_of_input:
                return "End of input";
            case MiscExtErrors::premature_end_of_input:
                return "Premature end of input";
            case MiscExtErrors::delim_not_found:
                return "Delimiter not found";
            case MiscExtErrors::operation_not_supported:
                return "Operation not supported";
        }
        TESSEL_ASSERT(false);
        return {};
    }
};

} // unnamed namespace

const std::error_category& misc_error_category() noexcept
{
    // Never destroyed, so error codes stay usable during static destruction.
    static const MiscErrorCategory* category = new MiscErrorCategory;
    return *category;
}

std::error_code make_error_code_misc() noexcept
{
    return make_error_code(MiscErrors::unknown);
}

const std::error_category& misc_ext_error_category() noexcept
{
    static const MiscExtErrorCategory* category = new MiscExtErrorCategory;
    return *category;
}

} // namespace tessel::util
