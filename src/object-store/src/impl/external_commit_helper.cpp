/*
 * Carries word of a commit between processes as a byte in a named pipe, and answers arrivals with
 * a coordinator pass on a background thread. The constructor settles on a pipe, opens the
 * descriptors and starts the thread last; the thread then sleeps in epoll on the named pipe and a
 * private shutdown pipe. Commits and destruction both signal through `notify_fd`, and which
 * descriptor woke the thread is the whole message.
 */
#include <impl/external_commit_helper.hpp>

#include <impl/tessel_coordinator.hpp>

#include <tessel/group_shared_options.hpp>
#include <tessel/util/fifo_helper.hpp>
#include <tessel/util/fork_gate.hpp>
#include <tessel/util/to_string.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <syslog.h>
#include <unistd.h>

namespace tessel::_impl {

namespace {

// The pipe's checks are plain assertions: what they guard is the kernel's
// side, and a failed one leaves the process deaf to commits.
[[noreturn]] void pipe_check_failed(const char* check, const char* function, int line) noexcept
{
    std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", "impl/external_commit_helper", line, function,
                 check);
    std::abort();
}

#define TESSEL_PIPE_CHECK(cond)                                                                                    \
    do {                                                                                                           \
        if (!(cond))                                                                                               \
            pipe_check_failed(#cond, __func__, __LINE__);                                                          \
    } while (false)

// An empty string stays empty, which the constructor reads as "no such directory"; "/tmp" becomes
// "/tmp/", and "/tmp/" is left as it is.
std::string with_slash(std::string dir)
{
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    return dir;
}

} // namespace

void ExternalCommitHelper::FdHolder::close() noexcept
{
    if (m_fd != -1)
        ::close(m_fd);
    // -1 means nothing held, so a second call cannot close a number the kernel has since given to
    // another file.
    m_fd = -1;
}

uint64_t ExternalCommitHelper::path_hash(const std::string& path) noexcept
{
    // FNV-1a, 64 bits.
    uint64_t hash = 0xcbf29ce484222325ULL;
    // Bytes are taken unsigned so that one above 127 hashes alike where plain char is signed; the
    // product wraps modulo 2^64.
    for (unsigned char c : path) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::string ExternalCommitHelper::fallback_pipe_name(const std::string& directory, const std::string& path)
{
    return util::format("%1tessel_%2.note", with_slash(directory), path_hash(path));
}

ExternalCommitHelper::ExternalCommitHelper(TesselCoordinator& coordinator)
    : m_coordinator(coordinator)
{
    m_epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll_fd == -1)
        throw std::system_error(errno, std::system_category());

    const auto& config = coordinator.get_config();
    std::string fallback_1 = with_slash(config.fifo_files_fallback_path);
    std::string fallback_2 = with_slash(SessionOptions::default_temp_dir());

    std::string path = config.path + ".note";
    // Tried in order: beside the file, the configured directory, the temporary directory. Fallback
    // names hash `config.path`, without the ".note".
    if (!util::try_create_fifo(path)) {
        if (!fallback_1.empty()) {
            path = fallback_pipe_name(fallback_1, config.path);
            if (!util::try_create_fifo(path) && !fallback_2.empty()) {
                path = fallback_pipe_name(fallback_2, config.path);
                util::create_fifo(path);
            }
        }
        else if (!fallback_2.empty()) {
            path = fallback_pipe_name(fallback_2, config.path);
            util::create_fifo(path);
        }
    }
    m_pipe_path = path;

    // Open both ways: never blocks, and readers never see an end of file.
    m_notify_fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (m_notify_fd == -1)
        throw std::system_error(errno, std::system_category());
    // Without this a write to a full pipe would sleep; `notify_fd` relies on getting EAGAIN
    // instead.
    if (fcntl(m_notify_fd, F_SETFL, O_NONBLOCK) == -1)
        throw std::system_error(errno, std::system_category());

    // The named pipe is shared with other processes, so stopping this listener alone needs a pipe
    // of its own.
    int shutdown[2];
    if (pipe2(shutdown, O_CLOEXEC) == -1)
        throw std::system_error(errno, std::system_category());
    m_shutdown_read_fd = shutdown[0];
    m_shutdown_write_fd = shutdown[1];

    try {
        // Started last because `listen` uses the descriptors set above.
        m_thread = std::thread([this] {
            try {
                listen();
            }
            catch (const std::exception& e) {
                // The rethrow below leaves the thread function and so terminates the process; the
                // cause is written out first.
                const char* type = typeid(e).name();
                std::fprintf(stderr, "uncaught exception in notifier thread: %s: %s\n", type, e.what());
                syslog(LOG_ERR, "uncaught exception in notifier thread: %s: %s", type, e.what());
                throw;
            }
            catch (...) {
                std::fprintf(stderr, "uncaught exception in notifier thread\n");
                syslog(LOG_ERR, "uncaught exception in notifier thread");
                throw;
            }
        });
    }
    catch (const std::system_error&) {
        throw std::system_error(errno, std::system_category(), "thread constructor failed");
    }
}

ExternalCommitHelper::~ExternalCommitHelper()
{
    notify_fd(m_shutdown_write_fd, m_shutdown_read_fd);
    // Members are destroyed after this body, so the descriptors stay open until the listener has
    // returned.
    m_thread.join();
}

void ExternalCommitHelper::notify_others()
{
    int write_fd = m_notify_fd_write != -1 ? int(m_notify_fd_write) : int(m_notify_fd);
    notify_fd(write_fd, m_notify_fd);
}

void ExternalCommitHelper::notify_fd(int write_fd, int read_fd)
{
    for (;;) {
        char c = 0;
        ssize_t ret = ::write(write_fd, &c, 1);
        if (ret == 1)
            return;
        if (ret == -1 && errno == EINTR)
            continue;
        // Nobody drains the pipe: make room and write again, so that the
        // new byte still raises an event.
        TESSEL_PIPE_CHECK(ret == -1 && errno == EAGAIN);
        char buffer[1024];
        // The result does not matter: if another process drained the pipe first, this read finds
        // nothing and the next write decides.
        ssize_t ignored = ::read(read_fd, buffer, sizeof buffer);
        static_cast<void>(ignored);
    }
}

void ExternalCommitHelper::listen()
{
    // Linux allows 16 bytes with the terminator; these 15 characters just fit.
    pthread_setname_np(pthread_self(), "Tessel notifier");

    // Edge-triggered: each arrival of bytes is reported once, whether or
    // not earlier bytes were read, so listeners never read the pipe.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.fd = m_notify_fd;
    // Bytes already waiting when a descriptor is added raise an event too, so a shutdown sent
    // before this point is not lost.
    int ret = epoll_ctl(m_epoll_fd, EPOLL_CTL_ADD, m_notify_fd, &event);
    TESSEL_PIPE_CHECK(ret == 0);
    event.data.fd = m_shutdown_read_fd;
    ret = epoll_ctl(m_epoll_fd, EPOLL_CTL_ADD, m_shutdown_read_fd, &event);
    TESSEL_PIPE_CHECK(ret == 0);

    for (;;) {
        epoll_event ev{};
        // Several commits arriving before this call can come back as one event, so passes may be
        // fewer than commits.
        ret = epoll_wait(m_epoll_fd, &ev, 1, -1);
        if (ret == 0 || (ret == -1 && errno == EINTR))
            continue;
        TESSEL_PIPE_CHECK(ret > 0);
        if (ev.data.fd == m_shutdown_read_fd)
            return;
        TESSEL_PIPE_CHECK(ev.data.fd == m_notify_fd);
        // Lives to the end of the iteration: it spans the coordinator's pass but is not held while
        // waiting.
        util::ForkGateStep step;
        m_coordinator.on_external_change();
    }
}

} // namespace tessel::_impl
