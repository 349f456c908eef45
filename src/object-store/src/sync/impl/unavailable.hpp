#ifndef TESSEL_OBJECT_STORE_SYNC_IMPL_UNAVAILABLE_HPP
#define TESSEL_OBJECT_STORE_SYNC_IMPL_UNAVAILABLE_HPP

#include <stdexcept>
#include <string>

namespace tessel::_impl {

// The end of every synchronisation operation while the sync client is not
// part of the build: nothing is done, and the caller learns which operation
// it asked for.
[[noreturn]] inline void sync_unavailable(const char* operation)
{
    throw std::logic_error(std::string(operation) + ": synchronisation is not available in this build");
}

} // namespace tessel::_impl

#endif // TESSEL_OBJECT_STORE_SYNC_IMPL_UNAVAILABLE_HPP
