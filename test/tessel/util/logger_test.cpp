#include <tessel/util/logger.hpp>

#include <gtest/gtest.h>

using tessel::util::Logger;

namespace {

TEST(Logger, OnlyWarningsErrorsAndFatalLinesArePrefixed)
{
    struct Case {
        int level;
        const char* prefix;
    };
    const Case cases[] = {{0, ""},          {1, ""},        {2, ""},        {3, ""}, {4, ""},
                          {5, "WARNING: "}, {6, "ERROR: "}, {7, "FATAL: "}, {8, ""}, {-1, ""}};
    for (const Case& c : cases)
        EXPECT_STREQ(Logger::get_level_prefix(Logger::Level(c.level)), c.prefix) << c.level;
    EXPECT_STREQ(Logger::get_level_prefix(Logger::Level::error), "ERROR: ");
}

} // namespace
