#ifndef TESSEL_UTIL_INTERPROCESS_MUTEX_HPP
#define TESSEL_UTIL_INTERPROCESS_MUTEX_HPP

#include <tessel/util/file.hpp>
#include <tessel/util/thread.hpp>

#include <memory>
#include <string>

namespace tessel::util {

// A mutex shared by the threads of every process that opens the same lock file:
// a process-local mutex orders this process's threads, an exclusive lock on the
// file orders the processes. All mutexes of one process on one lock file share
// one record, since a file lock belongs to an open file description and two
// descriptions in one process would block each other. Any thread.
class InterprocessMutex {
public:
    InterprocessMutex() = default;
    ~InterprocessMutex() noexcept;
    InterprocessMutex(const InterprocessMutex&) = delete;
    InterprocessMutex& operator=(const InterprocessMutex&) = delete;

    // Binds to the lock file base_path + "." + name + ".mx", made if missing.
    void set_shared_part(const std::string& base_path, const std::string& name);
    void release_shared_part() noexcept;

    // Takes the process-local mutex, then the exclusive lock of the file.
    void lock();
    bool try_lock();
    // Releases the file lock, then the process-local mutex.
    void unlock() noexcept;

    struct LockInfo {
        File file;
        Mutex local_mutex;
        pid_t owner = 0;
    };

private:
    std::shared_ptr<LockInfo> m_lock_info;
};

} // namespace tessel::util

#endif
