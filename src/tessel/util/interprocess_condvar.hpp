#ifndef TESSEL_UTIL_INTERPROCESS_CONDVAR_HPP
#define TESSEL_UTIL_INTERPROCESS_CONDVAR_HPP

#include <tessel/util/interprocess_mutex.hpp>

#include <cstdint>
#include <ctime>
#include <string>

#include <sys/time.h>

namespace tessel::util {

// A condition variable for threads of several processes that share a database.
// Its counters live in memory shared by those processes; waiters are woken by
// bytes written into a named pipe beside the database. Every return from wait
// is a hint: callers re-check their condition. Process-local object; the
// counters are touched only with the paired InterprocessMutex held.
class InterprocessCondVar {
public:
    // Lives in shared memory; both counters only grow.
    struct SharedPart {
        std::uint64_t signal_count; // wake-ups granted so far
        std::uint64_t wait_count;   // waits begun so far; a waiter's ticket is its own increment
    };

    InterprocessCondVar() = default;
    ~InterprocessCondVar() noexcept;
    InterprocessCondVar(const InterprocessCondVar&) = delete;
    InterprocessCondVar& operator=(const InterprocessCondVar&) = delete;

    // Called once, by the process that initialises the shared memory, before
    // any process binds to it.
    static void init_shared_part(SharedPart&) noexcept;

    // Binds to the shared part and opens the fifo base_path + "." + name + ".cv",
    // or, when that cannot be made, one named after its hash in `tmp_path`.
    // Unbound again when this throws.
    void set_shared_part(SharedPart&, const std::string& base_path, const std::string& name,
                         const std::string& tmp_path);

    // Called with `m` held; releases it while waiting and holds it again on
    // return, also when throwing. `deadline` is absolute (since the epoch), or
    // null to wait without limit. Throws std::system_error when polling the
    // fifo fails.
    void wait(InterprocessMutex& m, const struct timespec* deadline);
    // Wakes every waiter that has begun waiting. Called with the mutex held.
    void notify_all();
    void close() noexcept;

    const std::string& get_fifo_path() const noexcept
    {
        return m_fifo_path;
    }
    int get_fifo_descriptor() const noexcept
    {
        return m_fd;
    }

private:
    void open_fifo(const std::string& base_path, const std::string& name, const std::string& tmp_path);

    SharedPart* m_shared_part = nullptr;
    std::string m_fifo_path;
    int m_fd = -1;
};

namespace _impl {
// Milliseconds from `now` to `deadline` for poll, clamped to [0, INT_MAX].
int poll_timeout_ms(const struct timespec& deadline, const struct timeval& now) noexcept;
} // namespace _impl

} // namespace tessel::util

#endif
