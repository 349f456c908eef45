/*
 * Keeps one process-wide atomic flag that starts false; a reader that sees true also sees what the
 * setter wrote before.
 */
#include <tessel/disable_sync_to_disk.hpp>

#include <atomic>

namespace tessel {

namespace {
std::atomic<bool> g_disable_sync_to_disk{false};
} // namespace

void disable_sync_to_disk() noexcept
{
    g_disable_sync_to_disk.store(true, std::memory_order_release);
}

bool get_disable_sync_to_disk() noexcept
{
    return g_disable_sync_to_disk.load(std::memory_order_acquire);
}

} // namespace tessel
