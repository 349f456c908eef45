#ifndef TESSEL_TEST_SUPPORT_SESSION_SUPPORT_HPP
#define TESSEL_TEST_SUPPORT_SESSION_SUPPORT_HPP

#include <tessel/group_shared.hpp>
#include <tessel/history.hpp>
#include <tessel/replication.hpp>
#include <tessel/util/file.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include <dirent.h>
#include <sys/types.h>

namespace tessel::test {

// A replication that logs and stores nothing: sessions without history.
class NoHistory : public TrivialReplication {
public:
    explicit NoHistory(const std::string& path)
        : TrivialReplication(path)
    {
    }
    void begin_session(version_type) override {}
    void end_session() noexcept override {}
    HistoryType history_type() const noexcept override
    {
        return hist_None;
    }
    int history_schema_version() const noexcept override
    {
        return 0;
    }
    bool can_upgrade_history_schema(int) const noexcept override
    {
        return false;
    }
    void upgrade_history_schema(int) override {}
    _impl::History* get_history() override
    {
        return nullptr;
    }

protected:
    version_type prepare_changeset(const char*, size_t, version_type current_version) override
    {
        return current_version + 1;
    }
    void finalize_changeset() noexcept override {}
};

// Reads and writes integers of a file at byte offsets, as another process
// would see them: through read and write, not a mapping.
class RawFile {
public:
    explicit RawFile(const std::string& path)
        : m_file(path, util::File::access_ReadWrite)
    {
    }
    template <class T>
    T get(uint64_t offset)
    {
        T value;
        m_file.seek(offset);
        EXPECT_EQ(m_file.read(reinterpret_cast<char*>(&value), sizeof value), sizeof value);
        return value;
    }
    template <class T>
    void set(uint64_t offset, T value)
    {
        m_file.seek(offset);
        m_file.write(reinterpret_cast<const char*>(&value), sizeof value);
    }
    uint64_t size()
    {
        return m_file.get_size();
    }
    util::File& file() noexcept
    {
        return m_file;
    }

private:
    util::File m_file;
};

// Lock file offsets.
namespace lock_file {
constexpr uint64_t commit_in_progress = 3;
constexpr uint64_t layout_version = 6;
constexpr uint64_t durability = 8;
constexpr uint64_t num_participants = 12;
constexpr uint64_t latest_version = 16;
constexpr uint64_t version_count = 32;
// Waits begun on the condition variable writers wait on for their turn: a
// writer that got the lock at once began none.
constexpr uint64_t pick_writer_waits = 128;
constexpr uint64_t next_ticket = 136;
constexpr uint64_t next_served = 140;
constexpr uint64_t capacity = 144;
constexpr uint64_t newest = 148;
constexpr uint64_t oldest = 152;
constexpr uint64_t entry(uint32_t i)
{
    return 160 + uint64_t(i) * 32;
}
} // namespace lock_file

// Calls of fdatasync() and fsync() made by this process. The test executable
// defines both functions over the system calls, so that the engine's calls
// are counted; a child can also have itself killed at the n-th fdatasync()
// or fsync().
struct SyncCalls {
    static std::atomic<int> fdatasync_calls;
    static std::atomic<int> fsync_calls;
    // 1-based; 0: never.
    static std::atomic<int> kill_at_fdatasync;
    static std::atomic<int> kill_at_fsync;

    int fdatasyncs_before = fdatasync_calls.load();
    int fsyncs_before = fsync_calls.load();
    int fdatasyncs() const
    {
        return fdatasync_calls.load() - fdatasyncs_before;
    }
    int fsyncs() const
    {
        return fsync_calls.load() - fsyncs_before;
    }
};

// Whether this process runs no other thread: fork() is safe only then.
inline bool is_single_threaded()
{
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir)
        return false;
    int n = 0;
    while (struct dirent* e = ::readdir(dir)) {
        if (e->d_name[0] != '.')
            ++n;
    }
    ::closedir(dir);
    return n == 1;
}

// Waits until this process runs no other thread, for a test about to fork.
// A thread that was just joined is still listed until the system has reaped
// it, a moment after the join returned, and one that an earlier test ended
// may still be on its way out: a count taken at once fails by chance. False
// only when another thread stays past `limit`, which guards against a hang.
inline bool wait_until_single_threaded(std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!is_single_threaded()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_SESSION_SUPPORT_HPP
