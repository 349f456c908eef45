#ifndef TESSEL_OBJECT_STORE_IMPL_EXTERNAL_COMMIT_HELPER_HPP
#define TESSEL_OBJECT_STORE_IMPL_EXTERNAL_COMMIT_HELPER_HPP

#include <cstdint>
#include <string>
#include <thread>

namespace tessel::_impl {

class TesselCoordinator;

// The commit-notification pipe of one coordinator: a named pipe next to the
// file that every process with the file open shares, and the listener thread
// that wakes on it and runs the coordinator's pass. Owned by the coordinator;
// `notify_others` from any thread. The destructor must not run on the
// listener thread.
class ExternalCommitHelper {
public:
    explicit ExternalCommitHelper(TesselCoordinator& coordinator);
    ~ExternalCommitHelper();
    ExternalCommitHelper(const ExternalCommitHelper&) = delete;
    ExternalCommitHelper& operator=(const ExternalCommitHelper&) = delete;

    // Wakes every listener of the file, this process's included.
    void notify_others();
    // One zero byte into write_fd; drains read_fd when the pipe is full.
    static void notify_fd(int write_fd, int read_fd);

    // The name of the pipe in a fallback directory: the same in every
    // process, whatever its standard library hashes strings with.
    static std::string fallback_pipe_name(const std::string& directory, const std::string& path);
    static uint64_t path_hash(const std::string& path) noexcept;
    // The named pipe in use.
    const std::string& pipe_path() const noexcept
    {
        return m_pipe_path;
    }

private:
    // Closes the descriptor it holds when replaced or destroyed.
    class FdHolder {
    public:
        FdHolder() = default;
        ~FdHolder()
        {
            close();
        }
        FdHolder(const FdHolder&) = delete;
        FdHolder& operator=(const FdHolder&) = delete;
        FdHolder& operator=(int fd) noexcept
        {
            close();
            m_fd = fd;
            return *this;
        }
        operator int() const noexcept
        {
            return m_fd;
        }

    private:
        int m_fd = -1;
        void close() noexcept;
    };

    TesselCoordinator& m_coordinator;
    std::thread m_thread;
    std::string m_pipe_path;
    FdHolder m_notify_fd;
    // A separate write end; none here, the named pipe serves both ways.
    FdHolder m_notify_fd_write;
    FdHolder m_epoll_fd;
    FdHolder m_shutdown_read_fd;
    FdHolder m_shutdown_write_fd;

    void listen();
};

} // namespace tessel::_impl

#endif
