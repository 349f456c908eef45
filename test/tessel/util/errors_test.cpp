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

TEST(MiscExtErrors, UnknownIsTheOnlyValue)
{
    std::error_code ec = make_error_code_misc(MiscExtErrors::unknown);
    EXPECT_EQ(1, ec.value());
    EXPECT_STREQ("brenlow.misc", ec.category().name());
    EXPECT_EQ("Unknown error", ec.message());
    std::error_code converted = MiscExtErrors::unknown;
    EXPECT_EQ(ec, converted);
    EXPECT_NE(ec, error::make_error_code(1));
}

TEST(MiscExtErrorsDeathTest, MessageOfAnyOtherValueIsFatal)
{
    std::error_code stray(2, misc_ext_error_category());
    EXPECT_DEATH(stray.message(), "Assertion failed: false");
}
