#include <util/run_loop.hpp>

#include <tessel/util/assert.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tessel::util {

namespace {

int make_event_fd()
{
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::system_category(), "eventfd() failed");
    return fd;
}

} // namespace

std::shared_ptr<RunLoop> RunLoop::current()
{
    thread_local std::shared_ptr<RunLoop> loop;
    // A forked child inherits the thread's loop with the parent's eventfd:
    // its signals would wake the parent, and the parent's its passes.
    if (!loop || loop->m_process != ::getpid())
        loop.reset(new RunLoop);
    return loop;
}

RunLoop::RunLoop()
    : m_thread(::pthread_self())
    , m_process(::getpid())
    , m_event_fd(make_event_fd())
{
}

RunLoop::~RunLoop() noexcept
{
    for (auto& source : m_sources)
        source->m_valid.store(false, std::memory_order_release);
    ::close(m_event_fd);
}

void RunLoop::add_source(std::shared_ptr<RunLoopSource> source)
{
    TESSEL_ASSERT(source->is_valid());
    LockGuard lock(m_mutex);
    TESSEL_ASSERT(std::find(m_sources.begin(), m_sources.end(), source) == m_sources.end());
    m_sources.push_back(std::move(source));
}

void RunLoop::signal(RunLoopSource& source) noexcept
{
    if (!source.is_valid())
        return;
    // The flag is set before the write, and a pass drains the eventfd before
    // it reads the flags: a signal the pass misses leaves the eventfd
    // readable for the next one.
    if (!source.m_pending.exchange(true, std::memory_order_acq_rel))
        wake_up();
}

void RunLoop::invalidate(RunLoopSource& source) noexcept
{
    std::shared_ptr<RunLoopSource> removed;
    {
        LockGuard lock(m_mutex);
        source.m_valid.store(false, std::memory_order_release);
        source.m_pending.store(false, std::memory_order_relaxed);
        auto it = std::find_if(m_sources.begin(), m_sources.end(), [&](auto& s) {
            return s.get() == &source;
        });
        if (it != m_sources.end()) {
            removed = std::move(*it);
            m_sources.erase(it);
        }
    }
    // The last reference may go here, and with it the callback: never under
    // the lock, since a callback's destructor may do anything.
}

void RunLoop::wake_up() noexcept
{
    const std::uint64_t one = 1;
    for (;;) {
        if (::write(m_event_fd, &one, sizeof one) == ssize_t(sizeof one))
            return;
        // EAGAIN: the counter is full, so the loop is awake already.
        if (errno == EAGAIN)
            return;
        TESSEL_ASSERT_EX(errno == EINTR, errno);
    }
}

void RunLoop::wait(std::chrono::milliseconds timeout) noexcept
{
    if (timeout.count() == 0)
        return;
    pollfd entry{m_event_fd, POLLIN, 0};
    int ms = timeout.count() < 0 ? -1 : int(std::min<std::chrono::milliseconds::rep>(timeout.count(), INT32_MAX));
    // An interrupted wait ends like a wake-up: the pass finds what is there.
    int r = ::poll(&entry, 1, ms);
    TESSEL_ASSERT_EX(r >= 0 || errno == EINTR, errno);
}

void RunLoop::drain() noexcept
{
    std::uint64_t count;
    for (;;) {
        if (::read(m_event_fd, &count, sizeof count) == ssize_t(sizeof count))
            return;
        if (errno == EAGAIN)
            return;
        TESSEL_ASSERT_EX(errno == EINTR, errno);
    }
}

void RunLoop::post(Task task)
{
    {
        LockGuard lock(m_mutex);
        m_posted.push_back(std::move(task));
    }
    wake_up();
}

bool RunLoop::try_post(void (*fn)(void*), void* arg) noexcept
{
    try {
        // A function and its argument fit the task's own storage: only the
        // queue may need memory.
        post([fn, arg] {
            fn(arg);
        });
        return true;
    }
    catch (...) {
        return false;
    }
}

void RunLoop::post_and_wait(Task task)
{
    TESSEL_ASSERT(!::pthread_equal(m_thread, ::pthread_self()));
    std::mutex mutex;
    std::condition_variable done_condition;
    bool done = false;
    std::exception_ptr error;
    post([&] {
        std::exception_ptr thrown;
        try {
            task();
        }
        catch (...) {
            thrown = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(mutex);
        error = thrown;
        done = true;
        done_condition.notify_one();
    });
    std::unique_lock<std::mutex> lock(mutex);
    done_condition.wait(lock, [&] {
        return done;
    });
    if (error)
        std::rethrow_exception(error);
}

RunLoop::TimerId RunLoop::add_timer(std::chrono::milliseconds delay, Task task)
{
    TESSEL_ASSERT(::pthread_equal(m_thread, ::pthread_self()));
    auto due = Clock::now() + std::max(delay, std::chrono::milliseconds(0));
    TimerId id = m_next_timer++;
    m_timers.emplace(std::make_pair(due, id), std::move(task));
    m_timer_due.emplace(id, due);
    return id;
}

bool RunLoop::cancel_timer(TimerId id) noexcept
{
    auto it = m_timer_due.find(id);
    if (it == m_timer_due.end())
        return false;
    m_timers.erase(std::make_pair(it->second, id));
    m_timer_due.erase(it);
    return true;
}

bool RunLoop::has_work() const
{
    if (!m_timers.empty())
        return true;
    LockGuard lock(m_mutex);
    if (!m_posted.empty())
        return true;
    for (auto& source : m_sources) {
        if (source->m_pending.load(std::memory_order_acquire))
            return true;
    }
    return false;
}

std::chrono::milliseconds RunLoop::limit_wait(std::chrono::milliseconds timeout) const
{
    {
        LockGuard lock(m_mutex);
        if (!m_posted.empty())
            return std::chrono::milliseconds(0);
    }
    if (m_timers.empty())
        return timeout;
    auto now = Clock::now();
    auto due = m_timers.begin()->first.first;
    if (due <= now)
        return std::chrono::milliseconds(0);
    // Rounded up, so that the pass after the wait finds the timer due.
    auto until = std::chrono::ceil<std::chrono::milliseconds>(due - now);
    return timeout.count() < 0 ? until : std::min(timeout, until);
}

bool RunLoop::run_posted_task()
{
    Task task;
    {
        LockGuard lock(m_mutex);
        if (m_posted.empty())
            return false;
        task = std::move(m_posted.front());
        m_posted.pop_front();
    }
    task();
    return true;
}

bool RunLoop::run_due_timer()
{
    if (m_timers.empty() || m_timers.begin()->first.first > Clock::now())
        return false;
    auto node = m_timers.extract(m_timers.begin());
    m_timer_due.erase(node.key().second);
    node.mapped()();
    return true;
}

std::size_t RunLoop::run_once(std::chrono::milliseconds timeout)
{
    TESSEL_ASSERT(::pthread_equal(m_thread, ::pthread_self()));
    wait(limit_wait(timeout));
    drain();

    std::size_t called = 0;
    // Only the tasks and timers there at the start: one that posts or adds
    // another for now must not keep the pass from ever ending. A task that
    // throws leaves the rest for the next pass.
    std::size_t posted;
    {
        LockGuard lock(m_mutex);
        posted = m_posted.size();
    }
    for (; posted > 0 && run_posted_task(); --posted)
        ++called;
    auto now = Clock::now();
    while (!m_timers.empty() && m_timers.begin()->first.first <= now && run_due_timer())
        ++called;

    std::vector<std::shared_ptr<RunLoopSource>> due;
    due.swap(m_due);
    {
        LockGuard lock(m_mutex);
        for (auto& source : m_sources) {
            if (source->m_pending.load(std::memory_order_relaxed) &&
                source->m_pending.exchange(false, std::memory_order_acq_rel))
                due.push_back(source);
        }
    }

    std::size_t i = 0;
    try {
        for (; i < due.size(); ++i) {
            // An earlier callback of this pass may have invalidated it.
            if (!due[i]->is_valid())
                continue;
            due[i]->perform();
            ++called;
        }
    }
    catch (...) {
        for (++i; i < due.size(); ++i)
            signal(*due[i]);
        due.clear();
        throw;
    }
    // Sources invalidated during their own call may go here.
    due.clear();
    if (due.capacity() > m_due.capacity())
        m_due.swap(due);
    return called;
}

void RunLoop::run()
{
    while (!m_stop.exchange(false, std::memory_order_acq_rel))
        run_once(std::chrono::milliseconds(-1));
}

bool RunLoop::run_until_idle(const std::function<bool()>& busy)
{
    for (;;) {
        if (m_stop.exchange(false, std::memory_order_acq_rel))
            return false;
        if (!has_work()) {
            if (!busy || !busy()) {
                // A sender signals before it stops being busy: a signal that
                // landed while busy was asked is run, not left behind.
                if (!has_work())
                    return true;
                continue;
            }
            // The work is on its way from another thread, which wakes the
            // loop when it signals; the bound only covers work that ends
            // without a signal for this loop.
            run_once(std::chrono::milliseconds(10));
            continue;
        }
        run_once(std::chrono::milliseconds(-1));
    }
}

void RunLoop::stop() noexcept
{
    m_stop.store(true, std::memory_order_release);
    wake_up();
}

} // namespace tessel::util
