// How a session opens its database: durability, encryption, upgrades,
// temporary directory and metrics.
#ifndef TESSEL_GROUP_SHARED_OPTIONS_HPP
#define TESSEL_GROUP_SHARED_OPTIONS_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tessel {

// Stored in the lock file: every session of one file must agree on it.
enum class Durability : uint16_t {
    // Commits reach the disk before they are published.
    Full = 0,
    // The file is cleared when the first session starts, never synced and
    // deleted when the last session leaves.
    MemoryOnly = 1,
    // Refused at open.
    Async = 2,
    // Commits flip the header but are never synced.
    NoSync = 3,
};

// A plain value handed to the session's constructor.
struct SessionOptions {
    using UpgradeCallback = std::function<void(int from_version, int to_version)>;

    Durability durability = Durability::Full;
    // 64 bytes, or null for a plain file; must outlive the session.
    const char* encryption_key = nullptr;
    // May the file format and the history schema be upgraded at open?
    bool allow_file_format_upgrade = true;
    UpgradeCallback upgrade_callback;
    // Where condition variables put their fifos when the management
    // directory cannot hold them.
    std::string temp_dir = default_temp_dir();
    bool enable_metrics = false;
    // Whether a read transaction keeps every newer version readable as well
    // as its own, so that the session can later move to any of them by its
    // VersionID without pinning it. Otherwise versions that no session reads
    // or pins go, and their space is reused, even while an older one is read.
    bool keep_newer_versions_while_reading = false;
    size_t metrics_buffer_size = 10000;

    SessionOptions() = default;
    explicit SessionOptions(Durability d, const char* key = nullptr)
        : durability(d)
        , encryption_key(key)
    {
    }

    // "TMPDIR" as it was at program start, or empty.
    static const std::string& default_temp_dir() noexcept;
};

} // namespace tessel

#endif // TESSEL_GROUP_SHARED_OPTIONS_HPP
