#ifndef TESSEL_OBJECT_STORE_UTIL_UUID_HPP
#define TESSEL_OBJECT_STORE_UTIL_UUID_HPP

#include <string>

namespace tessel::util {

// A random (version 4) UUID as 36 lowercase hex characters in groups of
// 8-4-4-4-12. Any thread.
std::string uuid_string();

} // namespace tessel::util

#endif // TESSEL_OBJECT_STORE_UTIL_UUID_HPP
