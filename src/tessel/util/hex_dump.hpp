#ifndef TESSEL_UTIL_HEX_DUMP_HPP
#define TESSEL_UTIL_HEX_DUMP_HPP

#include <cstddef>
#include <string>

namespace tessel::util {

// Every byte in upper-case hexadecimal, zero-padded to min_digits (2 when
// negative, no padding when 0), with `separator` between bytes.
std::string hex_dump(const void* data, size_t size, const char* separator = " ", int min_digits = -1);

} // namespace tessel::util

#endif // TESSEL_UTIL_HEX_DUMP_HPP
