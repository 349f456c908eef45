#include <tessel/util/basic_system_errors.hpp>
#include <tessel/util/misc_ext_errors.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

using namespace tessel::util;

TEST(BasicSystemErrors, CodesCarryTheSystemsTextsUnderTheCategoryName)
{
    std::error_code ec = error::make_error_code(ENOENT);
    EXPECT_EQ(ENOENT, ec.value());
    EXPECT_EQ(&error::basic_system_error_category(), &ec.category());
    EXPECT_STREQ("tessel.basic_system", ec.category().name());
    for (int err : {EPERM, ENOENT, EACCES, ENOSPC, EPIPE, ECONNRESET}) {
        SCOPED_TRACE(err);
        EXPECT_EQ(std::string(std::strerror(err)), error::make_error_code(err).message());
    }
}

TEST(BasicSystemErrors, UnknownNumberGetsTheSystemsTextNotAFixedOne)
{
    // The system describes numbers it does not know with the number in it.
    std::string text = error::make_error_code(987654).message();
    EXPECT_NE(std::string::npos, text.find("987654")) << text;
    EXPECT_EQ(std::string(std::strerror(987654)), text);
}

TEST(BasicSystemErrors, NamedNumbersAreTheSystemsOwn)
{
    std::error_code aborted = error::operation_aborted;
    EXPECT_EQ(error::make_error_code(ECANCELED), aborted);
    EXPECT_EQ(&error::basic_system_error_category(), &aborted.category());
    EXPECT_EQ(error::make_error_code(EAGAIN), error::resource_unavailable_try_again);
}

TEST(MiscErrors, UnknownIsTheOnlyValue)
{
    std::error_code ec = make_error_code_misc();
    EXPECT_EQ(1, ec.value());
    EXPECT_STREQ("brenlow.misc", ec.category().name());
    EXPECT_EQ("Unknown error", ec.message());
    std::error_code converted = MiscErrors::unknown;
    EXPECT_EQ(ec, converted);
    EXPECT_NE(ec, error::make_error_code(1));
}

TEST(MiscExtErrors, StreamErrorTexts)
{
    struct Case {
        MiscExtErrors value;
        int code;
        const char* text;
    };
    const Case cases[] = {{MiscExtErrors::end_of_input, 1, "End of input"},
                          {MiscExtErrors::premature_end_of_input, 2, "Premature end of input"},
                          {MiscExtErrors::delim_not_found, 3, "Delimiter not found"},
                          {MiscExtErrors::operation_not_supported, 4, "Operation not supported"}};
    for (const Case& c : cases) {
        std::error_code ec = c.value;
        EXPECT_EQ(c.code, ec.value());
        EXPECT_STREQ("tessel.util.misc_ext", ec.category().name());
        EXPECT_EQ(c.text, ec.message());
        EXPECT_NE(ec, std::error_code(c.code, misc_error_category()));
    }
}

TEST(MiscErrorsDeathTest, MessageOfAnyOtherValueIsFatal)
{
    std::error_code stray(2, misc_error_category());
    EXPECT_DEATH(stray.message(), "Assertion failed: false");
    std::error_code stray_ext(5, misc_ext_error_category());
    EXPECT_DEATH(stray_ext.message(), "Assertion failed: false");
    std::error_code zero_ext(0, misc_ext_error_category());
    EXPECT_DEATH(zero_ext.message(), "Assertion failed: false");
}
