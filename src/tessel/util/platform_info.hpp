#ifndef TESSEL_UTIL_PLATFORM_INFO_HPP
#define TESSEL_UTIL_PLATFORM_INFO_HPP

#include <string>

namespace tessel::util {

// What the program runs on, for log lines and the user agent.
struct PlatformInfo {
    std::string osname;  // "Linux"
    std::string sysname; // the rest as the system's uname gives them
    std::string release;
    std::string version;
    std::string machine;
};

// Throws std::system_error when the system cannot describe itself.
PlatformInfo get_platform_info();

} // namespace tessel::util

#endif // TESSEL_UTIL_PLATFORM_INFO_HPP
