/*
 * Draws seed words from the clock, the process id and a shared call counter.
 */
#include <tessel/util/random.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>

namespace tessel::util {

namespace {
std::atomic<std::uint32_t> g_seed_counter{0};
} // unnamed namespace

void seed_from_clock_and_pid(std::uint32_t& clock, std::uint32_t& pid, std::uint32_t& counter) noexcept
{
    clock = std::uint32_t(std::chrono::steady_clock::now().time_since_epoch().count());
    pid = std::uint32_t(::getpid());
    // fetch_add returns the old value, hence the + 1; atomicity alone keeps concurrent calls'
    // counts distinct.
    counter = g_seed_counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

} // namespace tessel::util
