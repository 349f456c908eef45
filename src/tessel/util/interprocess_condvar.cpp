#include <tessel/util/interprocess_condvar.hpp>

#include <tessel/util/assert.hpp>
#include <tessel/util/fifo_helper.hpp>
#include <tessel/util/file.hpp>
#include <tessel/util/misc.hpp>

#include <cerrno>
#include <climits>
#include <functional>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

namespace tessel::util {

static_assert(sizeof(InterprocessCondVar::SharedPart) == 16, "the shared part's layout is shared by processes");

int _impl::poll_timeout_ms(const struct timespec& deadline, const struct timeval& now) noexcept
{
    // Far deadlines would overflow the arithmetic below and poll's int argument.
    constexpr std::int64_t max_seconds = INT_MAX / 1000 + 1;
    std::int64_t seconds;
    if (__builtin_sub_overflow(std::int64_t(deadline.tv_sec), std::int64_t(now.tv_sec), &seconds))
        return deadline.tv_sec < now.tv_sec ? 0 : INT_MAX;
    if (seconds > max_seconds)
        return INT_MAX;
    if (seconds < -max_seconds)
        return 0;
    std::int64_t ms = seconds * 1000 + std::int64_t(deadline.tv_nsec) / 1000000 - std::int64_t(now.tv_usec) / 1000;
    if (ms < 0)
        return 0;
    if (ms > INT_MAX)
        return INT_MAX;
    return int(ms);
}

InterprocessCondVar::~InterprocessCondVar() noexcept
{
    close();
}

void InterprocessCondVar::init_shared_part(SharedPart& shared) noexcept
{
    shared.signal_count = 0;
    shared.wait_count = 0;
}

void InterprocessCondVar::close() noexcept
{
    if (m_fd != -1) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_shared_part = nullptr;
}

void InterprocessCondVar::set_shared_part(SharedPart& shared, const std::string& base_path, const std::string& name,
                                          const std::string& tmp_path)
{
    close();
    m_shared_part = &shared;
    try {
        open_fifo(base_path, name, tmp_path);
    }
    catch (...) {
        // Left bound without a fifo, a later wait would poll nothing and,
        // without a deadline, never return.
        close();
        throw;
    }
}

void InterprocessCondVar::open_fifo(const std::string& base_path, const std::string& name,
                                    const std::string& tmp_path)
{
    m_fifo_path = base_path + "." + name + ".cv";
    if (!try_create_fifo(m_fifo_path)) {
        // Some file systems cannot hold fifos. Every process that shares the
        // database computes the same fallback name from the primary path.
        std::string dir = tmp_path;
        if (!dir.empty() && dir.back() != '/')
            dir += '/';
        m_fifo_path = dir + "tessel_" + std::to_string(std::hash<std::string>()(m_fifo_path)) + ".cv";
        create_fifo(m_fifo_path);
    }
    int fd = retry_interrupted([&] {
        return ::open(m_fifo_path.c_str(), O_RDWR | O_CLOEXEC);
    });
    if (fd == -1)
        throw_file_error(errno, "open()", m_fifo_path);
    try {
        make_non_blocking(fd);
    }
    catch (...) {
        ::close(fd);
        throw;
    }
    m_fd = fd;
}

void InterprocessCondVar::wait(InterprocessMutex& m, const struct timespec* deadline)
{
    TESSEL_ASSERT(m_shared_part);
    std::uint64_t my_ticket = ++m_shared_part->wait_count;
    // Passes in which the fifo held a byte that was not ours to take.
    unsigned passed_over = 0;
    for (;;) {
        m.unlock();
        struct pollfd pfd;
        pfd.fd = m_fd;
        pfd.events = POLLIN;
        pfd.revents = 0;
        int timeout = -1;
        if (deadline) {
            struct timeval now;
            ::gettimeofday(&now, nullptr);
            timeout = _impl::poll_timeout_ms(*deadline, now);
        }
        if (passed_over > 0 && timeout != 0) {
            // The byte may belong to a waiter that died and never takes it:
            // the fifo then stays readable and polling it again would return
            // at once. After a few quick turns for a live earlier waiter,
            // back off instead of spinning until a notification comes.
            if (passed_over < 16) {
                sched_yield();
            }
            else {
                int nap = timeout < 0 || timeout > 2 ? 2 : timeout;
                millisleep(unsigned(nap));
            }
        }
        int r = ::poll(&pfd, 1, timeout);
        int err = errno;
        m.lock();

        if (r == -1 && err == EINTR)
            continue;
        if (r == 0) {
            // Consume our own ticket, so that no later notification writes a byte for us.
            ++m_shared_part->signal_count;
            return;
        }
        // A broken fifo would report itself on every poll: waiting on would spin.
        if (r == -1 || (pfd.revents & (POLLERR | POLLNVAL))) {
            ++m_shared_part->signal_count;
            throw_file_error(r == -1 ? err : (pfd.revents & POLLNVAL) ? EBADF : EIO, "poll()", m_fifo_path);
        }
        if (m_shared_part->signal_count >= my_ticket) {
            char c;
            if (::read(m_fd, &c, 1) == 1)
                return;
            // Another waiter took the byte first.
        }
        // The byte is meant for an earlier waiter. Whatever keeps the fifo
        // readable, the deadline holds: a byte left by a waiter that died
        // would otherwise keep this loop from ever seeing the poll time out.
        if (timeout == 0) {
            // A ticket already granted must not consume a later waiter's.
            if (m_shared_part->signal_count < my_ticket)
                ++m_shared_part->signal_count;
            return;
        }
        ++passed_over;
    }
}

void InterprocessCondVar::notify_all()
{
    TESSEL_ASSERT(m_shared_part);
    while (m_shared_part->signal_count < m_shared_part->wait_count) {
        ++m_shared_part->signal_count;
        for (;;) {
            char c = 0;
            ssize_t ret = ::write(m_fd, &c, 1);
            if (ret == 1)
                break;
            int err = errno;
            if (ret == -1 && err == EINTR)
                continue;
            // The value names are spelled out rather than taken from the source,
            // so that the report reads the same whatever the C library makes of errno.
            if (!(ret == -1 && err == EAGAIN))
                terminate_with_info("Assertion failed: ret == -1 && errno == EAGAIN", __FILE__, __LINE__,
                                    "((*__error()))", err);
            // The fifo is full: wait for the waiters to drain it.
            millisleep(1);
        }
    }
}

} // namespace tessel::util
