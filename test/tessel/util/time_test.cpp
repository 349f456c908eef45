/*
 * Checks the conversion of a time value to calendar fields in the local zone, set to UTC for the
 * test, and the exception for a year out of range.
 */
#include <tessel/util/backtrace.hpp>
#include <tessel/util/time.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

TEST(Localtime, ConvertsInTheLocalZoneAndReportsFailure)
{
    const char* saved = std::getenv("TZ");
    // Copied, because setenv may invalidate the text getenv points to.
    std::string saved_tz = saved ? saved : "";
    setenv("TZ", "UTC", 1);
    tzset();
    // One day, one hour and 61 seconds: 2 January 1970, 01:01:01, with tm_year counted from 1900.
    std::tm tm = tessel::util::localtime(86400 + 3600 + 61);
    EXPECT_EQ(tm.tm_year, 70);
    EXPECT_EQ(tm.tm_mday, 2);
    EXPECT_EQ(tm.tm_hour, 1);
    EXPECT_EQ(tm.tm_min, 1);
    EXPECT_EQ(tm.tm_sec, 1);

    // A year beyond what the calendar type holds.
    try {
        tessel::util::localtime(std::numeric_limits<std::time_t>::max());
        ADD_FAILURE();
    }
    catch (const std::invalid_argument& e) {
        EXPECT_STREQ(dynamic_cast<const tessel::util::detail::ExceptionWithBacktraceBase&>(e).message(),
                     "localtime_r() failed");
    }
    if (saved)
        setenv("TZ", saved_tz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

} // namespace
