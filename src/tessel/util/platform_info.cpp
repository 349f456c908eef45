/*
 * Asks uname to describe the running system and returns its fields behind a fixed "Linux",
 * throwing the errno error on failure.
 */
#include <tessel/util/platform_info.hpp>

#include <tessel/util/basic_system_errors.hpp>

#include <sys/utsname.h>

#include <cerrno>
#include <system_error>

namespace tessel::util {

PlatformInfo get_platform_info()
{
    utsname info;
    if (::uname(&info) == -1)
        throw std::system_error(error::make_error_code(errno));
    return PlatformInfo{"Linux", info.sysname, info.release, info.version, info.machine};
}

} // namespace tessel::util
