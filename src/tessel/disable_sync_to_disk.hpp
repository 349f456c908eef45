#ifndef TESSEL_DISABLE_SYNC_TO_DISK_HPP
#define TESSEL_DISABLE_SYNC_TO_DISK_HPP

namespace tessel {

// Process-wide switch for test suites and tools that never need durability:
// once set, database files are never flushed to disk. Nothing clears it.
// Any thread.
void disable_sync_to_disk() noexcept;
bool get_disable_sync_to_disk() noexcept;

} // namespace tessel

#endif
