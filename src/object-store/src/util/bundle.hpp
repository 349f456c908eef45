#ifndef TESSEL_OBJECT_STORE_UTIL_BUNDLE_HPP
#define TESSEL_OBJECT_STORE_UTIL_BUNDLE_HPP

#include <string>

namespace tessel::util {

// The identifier of the application's main bundle, set by the host (or a
// test); empty when none was set. Any thread.
std::string main_bundle_identifier();
void set_main_bundle_identifier(std::string identifier);

} // namespace tessel::util

#endif // TESSEL_OBJECT_STORE_UTIL_BUNDLE_HPP
