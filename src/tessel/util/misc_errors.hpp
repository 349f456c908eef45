#ifndef TESSEL_UTIL_MISC_ERRORS_HPP
#define TESSEL_UTIL_MISC_ERRORS_HPP

#include <stdexcept>
#include <string>

namespace tessel {

// Writing or growing a file failed because the disk or the user's quota is
// full. A plain runtime error: no call stack, since callers may show it as is.
class OutOfDiskSpace : public std::runtime_error {
public:
    explicit OutOfDiskSpace(const std::string& msg)
        : std::runtime_error(msg)
    {
    }
};

// The process ran out of address space or descriptors while mapping a file.
class AddressSpaceExhausted : public std::runtime_error {
public:
    explicit AddressSpaceExhausted(const std::string& msg)
        : std::runtime_error(msg)
    {
    }
};

} // namespace tessel

#endif
