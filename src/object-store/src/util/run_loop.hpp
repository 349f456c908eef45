#ifndef TESSEL_OBJECT_STORE_UTIL_RUN_LOOP_HPP
#define TESSEL_OBJECT_STORE_UTIL_RUN_LOOP_HPP

#include <tessel/util/thread.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <pthread.h>
#include <sys/types.h>

namespace tessel::util {

class RunLoop;

// One callback that a run loop calls on its thread when the source has been
// signalled. Shared between its owner and the loop it is added to; the loop
// holds it while it is added and while its callback runs. Signalling and
// invalidation through the loop may come from any thread.
class RunLoopSource {
public:
    RunLoopSource(const RunLoopSource&) = delete;
    RunLoopSource& operator=(const RunLoopSource&) = delete;
    virtual ~RunLoopSource() = default;

    // False once invalidated; an invalid source is never called again after
    // a call already under way.
    bool is_valid() const noexcept
    {
        return m_valid.load(std::memory_order_acquire);
    }

protected:
    RunLoopSource() noexcept = default;

    // Runs on the loop's thread, once per pass however many signals came
    // before it.
    virtual void perform() = 0;

private:
    friend class RunLoop;
    // Set by a signal, cleared by the pass that calls the source. A signal
    // wakes the loop only when it sets the flag, so signals that find it set
    // cost nothing more.
    std::atomic<bool> m_pending{false};
    std::atomic<bool> m_valid{true};
};

// The run loop of one thread, made on that thread's first use and shared by
// the signals of its sources. Passes run on that thread only; sources are
// added, signalled and invalidated from any thread, and any thread may wake or
// stop the loop. The wake-up is an eventfd, so a signal costs one flag and at
// most one write, and never allocates.
class RunLoop {
public:
    // The calling thread's loop. A child process gets a loop of its own
    // rather than the parent's.
    static std::shared_ptr<RunLoop> current();

    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;
    ~RunLoop() noexcept;

    // Any thread. Adding an invalidated source or one twice is a failed
    // consistency check.
    void add_source(std::shared_ptr<RunLoopSource> source);
    // Any thread. Asks the next pass to call the source; the callback never
    // runs inside this call, even on the loop's own thread.
    void signal(RunLoopSource& source) noexcept;
    // Any thread, also while the source's callback runs: removes the source
    // and drops a pending signal. A call already under way is not waited for;
    // the loop keeps the source alive until it returns.
    void invalidate(RunLoopSource& source) noexcept;

    // Any thread: makes the thread's wait end, or the next one end at once.
    void wake_up() noexcept;

    using Task = std::function<void()>;
    // Any thread: the next pass runs the task on the loop's thread, after the
    // tasks posted before it.
    void post(Task task);
    // Any thread, and never throws: posts `fn(arg)` as `post` does, for
    // callers that must not throw, such as a collector's finalizer. False when
    // the task could not be queued for want of memory; `arg` is then still
    // the caller's.
    bool try_post(void (*fn)(void*), void* arg) noexcept;
    // Another thread than the loop's: posts the task and blocks until it has
    // run; an exception it throws is rethrown here instead of leaving the
    // loop's pass.
    void post_and_wait(Task task);

    using TimerId = std::uint64_t;
    // Loop thread only. The first pass at or after `delay` runs the task
    // once; timers due at the same time run in the order added. Never zero.
    TimerId add_timer(std::chrono::milliseconds delay, Task task);
    // Loop thread only; false when the timer has run or is unknown.
    bool cancel_timer(TimerId id) noexcept;

    // Loop thread only: whether a pass has something to do now or later: a
    // posted task, a timer or a signalled source.
    bool has_work() const;

    // Loop thread only. Waits until woken, until `timeout` has passed (a
    // negative one waits for ever, zero does not wait) or until a timer is
    // due, not at all while a task is posted; then runs the tasks posted
    // before the pass, the timers due, and every pending source once, in the
    // order they were added. Returns the number
    // of calls; a wake-up may find nothing to do. When a callback throws, the
    // sources the pass had not called yet stay pending and the exception
    // leaves the pass.
    std::size_t run_once(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
    // Loop thread only: runs passes until `stop()`. A stop made while the loop
    // is not running ends the next run at once.
    void run();
    // Loop thread only: runs passes until a pass ends with no work left and
    // `busy` (when given) says nothing else will bring some, or until
    // `stop()`. `busy` answers for work the loop cannot see yet, such as a
    // listener thread that will signal a source. Returns false when stopped.
    bool run_until_idle(const std::function<bool()>& busy = {});
    // Any thread.
    void stop() noexcept;

private:
    RunLoop();

    void wait(std::chrono::milliseconds timeout) noexcept;
    void drain() noexcept;
    // How long a pass may wait for a wake-up before a timer is due.
    std::chrono::milliseconds limit_wait(std::chrono::milliseconds timeout) const;
    bool run_posted_task();
    bool run_due_timer();

    using Clock = std::chrono::steady_clock;

    const pthread_t m_thread;
    const pid_t m_process;
    const int m_event_fd;
    std::atomic<bool> m_stop{false};

    mutable Mutex m_mutex;
    // Guarded by m_mutex; in the order added.
    std::vector<std::shared_ptr<RunLoopSource>> m_sources;
    // Guarded by m_mutex.
    std::deque<Task> m_posted;

    // Loop thread only, by due time and then by id, which grows.
    std::map<std::pair<Clock::time_point, TimerId>, Task> m_timers;
    std::map<TimerId, Clock::time_point> m_timer_due;
    TimerId m_next_timer = 1;

    // The loop thread's spare buffer of sources due in a pass, kept between
    // passes so that a pass does not allocate; a nested pass makes its own.
    std::vector<std::shared_ptr<RunLoopSource>> m_due;
};

} // namespace tessel::util

#endif
