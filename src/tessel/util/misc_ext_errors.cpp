/*
 * Gives the two error categories their names and texts: each table feeds a TableErrorCategory,
 * whose get() supplies the category that the error codes refer to.
 */
#include <tessel/util/misc_ext_errors.hpp>

#include <tessel/util/error_category.hpp>

namespace tessel::util {
namespace {

struct MiscErrorTexts : UnknownErrorText {
    static constexpr const char* name = "brenlow.misc";
    static constexpr int first = int(MiscErrors::unknown);
    static constexpr const char* texts[] = {"Unknown error"};
};

struct MiscExtErrorTexts : UnknownErrorText {
    static constexpr const char* name = "tessel.util.misc_ext";
    static constexpr int first = int(MiscExtErrors::end_of_input);
    // The texts follow the enumerators in order, starting from first: delim_not_found is 3, so its
    // text is the third. A new enumerator needs its text at the matching place.
    static constexpr const char* texts[] = {"End of input", "Premature end of input", "Delimiter not found",
                                            "Operation not supported"};
};

} // unnamed namespace

const std::error_category& misc_error_category() noexcept
{
    return TableErrorCategory<MiscErrorTexts>::get();
}

std::error_code make_error_code_misc() noexcept
{
    return make_error_code(MiscErrors::unknown);
}

const std::error_category& misc_ext_error_category() noexcept
{
    return TableErrorCategory<MiscExtErrorTexts>::get();
}

} // namespace tessel::util
