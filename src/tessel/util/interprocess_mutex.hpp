#ifndef TESSEL_UTIL_INTERPROCESS_MUTEX_HPP
#define TESSEL_UTIL_INTERPROCESS_MUTEX_HPP

#include <tessel/util/file.hpp>
#include <tessel/util/thread.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include <sys/types.h>

namespace tessel::util {

// A mutex shared by the threads of every process that opens the same lock file:
// a process-local mutex orders this process's threads, an exclusive flock(2) on
// the file orders the processes. All mutexes of one process bound to one file
// (by device and inode) share one record, since a file lock belongs to an open
// file description and two descriptions in one process would block each other.
// Any thread; binding and releasing are the owner's.
class InterprocessMutex {
public:
    // The mutex's byte in shared memory. It carries no state: the file lock
    // is the mutex.
    struct SharedPart {
        uint8_t unused;
    };

    InterprocessMutex();
    ~InterprocessMutex() noexcept;
    InterprocessMutex(const InterprocessMutex&) = delete;
    InterprocessMutex& operator=(const InterprocessMutex&) = delete;

    // Binds to the lock file base_path + "." + name + ".mx", made if missing,
    // after releasing any earlier binding.
    void set_shared_part(SharedPart&, const std::string& base_path, const std::string& name);
    void set_shared_part(const std::string& base_path, const std::string& name);
    void release_shared_part() noexcept;
    bool is_bound() const noexcept
    {
        return bool(m_lock_info);
    }

    // Takes the process-local mutex, then the exclusive lock of the file.
    void lock();
    bool try_lock();
    // Releases the file lock, then the process-local mutex.
    void unlock() noexcept;

    // One per bound file and process. A record is used only by the process
    // that made it: a child of fork() shares its parent's open file
    // descriptions, and with them the parent's file locks.
    struct LockInfo {
        File file;
        Mutex local_mutex;
        File::UniqueID id;
        pid_t owner = 0;
    };

    // Records of this process still alive, for tests.
    static size_t num_lock_infos();

private:
    std::shared_ptr<LockInfo> m_lock_info;
};

} // namespace tessel::util

#endif
