/*
 * Checks that the platform record names the system Linux and otherwise repeats, field by field,
 * what uname reports in the same process.
 */
#include <tessel/util/platform_info.hpp>

#include <gtest/gtest.h>

#include <sys/utsname.h>

namespace {

TEST(PlatformInfo, NamesTheSystemAndTakesTheRestFromUname)
{
    tessel::util::PlatformInfo info = tessel::util::get_platform_info();
    utsname u;
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(info.osname, "Linux");
    EXPECT_EQ(info.sysname, u.sysname);
    EXPECT_EQ(info.release, u.release);
    EXPECT_EQ(info.version, u.version);
    EXPECT_EQ(info.machine, u.machine);
}

} // namespace
