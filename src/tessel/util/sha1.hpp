#ifndef TESSEL_UTIL_SHA1_HPP
#define TESSEL_UTIL_SHA1_HPP

#include <cstddef>

namespace tessel::util {

// Writes the 20-byte SHA-1 digest of [in, in + size) to out.
void sha1(const char* in, size_t size, unsigned char* out) noexcept;

} // namespace tessel::util

#endif // TESSEL_UTIL_SHA1_HPP
