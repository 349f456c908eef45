#ifndef TESSEL_UTIL_RANDOM_HPP
#define TESSEL_UTIL_RANDOM_HPP

#include <cstdint>

namespace tessel::util {

// Seed material that differs between processes and between calls, to be mixed
// with the system's random device: the steady clock's count (low 32 bits), the
// process id, and a process-wide counter that starts at 1. Any thread.
void seed_from_clock_and_pid(std::uint32_t& clock, std::uint32_t& pid, std::uint32_t& counter) noexcept;

} // namespace tessel::util

#endif // TESSEL_UTIL_RANDOM_HPP
