#ifndef TESSEL_TEST_SUPPORT_CHILD_PROCESSES_HPP
#define TESSEL_TEST_SUPPORT_CHILD_PROCESSES_HPP

#include <cerrno>
#include <exception>
#include <string>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

namespace tessel::test {

// The processes a test forks. A child dies with the process that forked it
// (the parent-death signal follows the thread that forked it: should that
// thread end before the process, the child is killed then), and those still
// running when the set ends are killed and reaped: a failed
// assertion returns from the test at once, and a child left running would
// keep the test's output open, so the runner would wait for it long after
// the test ended. Owned by the test; one thread.
class ChildProcesses {
public:
    ChildProcesses() = default;
    ~ChildProcesses();
    ChildProcesses(const ChildProcesses&) = delete;
    ChildProcesses& operator=(const ChildProcesses&) = delete;

    // As ::fork(): 0 in the child, which starts with an empty set of its own
    // children; in the parent the child's pid, or -1.
    pid_t fork();
    // Waits for the child and returns its wait status; -1 when it is not in
    // the set.
    int wait(pid_t pid);
    // True with its wait status when the child has ended, which reaps it.
    bool try_wait(pid_t pid, int& status);
    // Kills the child and reaps it. The wait status tells whether it ended
    // otherwise before the kill reached it.
    int kill(pid_t pid);
    void kill_all() noexcept;
    bool empty() const noexcept
    {
        return m_pids.empty();
    }

private:
    std::vector<pid_t> m_pids;

    void forget(pid_t pid) noexcept;
};

// A wait status, as a child's exit code or -signal.
int exit_code_or_signal(int status) noexcept;
// A wait status in words: "exited with 3", "killed by SIGSEGV".
std::string describe_wait_status(int status);
// Whether the child was killed by the signal.
bool killed_by(int status, int signal) noexcept;

// In a child: a crash (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) first
// writes the signal, the faulting address, the call stack and the process's
// mappings of files other than shared libraries to standard error, then ends
// the process by the same signal. A no-op under the address sanitizer, whose
// own report says more.
void report_crashes();

// Runs the body in a forked child whose standard error goes to a pipe and
// returns the child's wait status; `err` gets the first `max_err` bytes the
// child wrote there. The body ends the child itself (with _exit); -1 when no
// pipe could be made.
template <class F>
int run_capturing_stderr(ChildProcesses& children, std::string& err, std::size_t max_err, F body)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    pid_t pid = children.fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], 2);
        ::close(fds[1]);
        body();
        ::_exit(0);
    }
    ::close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0 && err.size() < max_err)
            err.append(buf, std::size_t(n));
    }
    ::close(fds[0]);
    return children.wait(pid);
}

// Runs the body in a fresh process, which has a minute, and returns the text
// the body returned, "threw: " and the message of what it threw, or either
// followed by how the process ended when it did not exit with 0.
template <class F>
std::string in_fresh_process(F body)
{
    ChildProcesses children;
    int fds[2];
    if (::pipe(fds) != 0)
        return "pipe";
    pid_t pid = children.fork();
    if (pid == 0) {
        ::alarm(60);
        report_crashes();
        ::close(fds[0]);
        std::string out;
        try {
            out = body();
        }
        catch (const std::exception& e) {
            out = std::string("threw: ") + e.what();
        }
        catch (...) {
            // Never back into the test's own code, which the child shares.
            out = "threw something other than a std::exception";
        }
        if (::write(fds[1], out.data(), out.size()) != ssize_t(out.size()))
            ::_exit(2);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, size_t(n));
    ::close(fds[0]);
    int status = children.wait(pid);
    if (status != 0)
        out += " (" + describe_wait_status(status) + ")";
    return out;
}

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_CHILD_PROCESSES_HPP
