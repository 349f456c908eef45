#include "support/child_processes.hpp"

#include <algorithm>
#include <csignal>
#include <cstring>

#include <execinfo.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessel::test {

ChildProcesses::~ChildProcesses()
{
    kill_all();
}

pid_t ChildProcesses::fork()
{
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        m_pids.clear();
        // Also when the parent is killed itself, or dies before it could
        // kill its children.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(1);
        return 0;
    }
    if (pid > 0)
        m_pids.push_back(pid);
    return pid;
}

void ChildProcesses::forget(pid_t pid) noexcept
{
    m_pids.erase(std::remove(m_pids.begin(), m_pids.end(), pid), m_pids.end());
}

int ChildProcesses::wait(pid_t pid)
{
    if (std::find(m_pids.begin(), m_pids.end(), pid) == m_pids.end())
        return -1;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    forget(pid);
    return r == pid ? status : -1;
}

bool ChildProcesses::try_wait(pid_t pid, int& status)
{
    if (std::find(m_pids.begin(), m_pids.end(), pid) == m_pids.end())
        return false;
    if (::waitpid(pid, &status, WNOHANG) != pid)
        return false;
    forget(pid);
    return true;
}

int ChildProcesses::kill(pid_t pid)
{
    // Only a pid not yet reaped is signalled: a reaped one may belong to
    // another process by now.
    if (std::find(m_pids.begin(), m_pids.end(), pid) == m_pids.end())
        return -1;
    ::kill(pid, SIGKILL);
    return wait(pid);
}

void ChildProcesses::kill_all() noexcept
{
    for (pid_t pid : m_pids)
        ::kill(pid, SIGKILL);
    for (pid_t pid : m_pids) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    m_pids.clear();
}

int exit_code_or_signal(int status) noexcept
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

bool killed_by(int status, int signal) noexcept
{
    return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

std::string describe_wait_status(int status)
{
    if (status == -1)
        return "not a child";
    if (WIFEXITED(status))
        return "exited with " + std::to_string(WEXITSTATUS(status));
    if (!WIFSIGNALED(status))
        return "wait status " + std::to_string(status);
    int sig = WTERMSIG(status);
    const char* abbrev = sigabbrev_np(sig);
    std::string text = "killed by " + (abbrev ? "SIG" + std::string(abbrev) : "signal " + std::to_string(sig));
    if (WCOREDUMP(status))
        text += " (core dumped)";
    return text;
}

namespace {

// Everything below runs in a signal handler: system calls only.

void put(const char* text, size_t size) noexcept
{
    while (size > 0) {
        ssize_t n = ::write(2, text, size);
        if (n <= 0)
            return;
        text += n;
        size -= size_t(n);
    }
}

void put(const char* text) noexcept
{
    put(text, std::strlen(text));
}

void put_number(unsigned long long value, unsigned base) noexcept
{
    char digits[24];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0);
    char out[24];
    for (int i = 0; i < n; ++i)
        out[i] = digits[n - 1 - i];
    put(out, size_t(n));
}

// Where a stray address lies is what tells a reference past a mapping from
// one into it; the libraries' mappings only lengthen the list.
void put_file_mappings() noexcept
{
    int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char line[512];
    size_t used = 0;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            if (used < sizeof line)
                line[used++] = buf[i];
            if (buf[i] != '\n')
                continue;
            const char* path = static_cast<const char*>(std::memchr(line, '/', used));
            bool library = path && ::memmem(path, used - size_t(path - line), ".so", 3);
            if (path && !library)
                put(line, used);
            used = 0;
        }
    }
    ::close(fd);
}

[[maybe_unused]] void on_crash(int sig, siginfo_t* info, void*) noexcept
{
    put("\n*** child ");
    put_number(unsigned(::getpid()), 10);
    put(" crashed: signal ");
    put_number(unsigned(sig), 10);
    if (const char* abbrev = sigabbrev_np(sig)) {
        put(" (SIG");
        put(abbrev);
        put(")");
    }
    if (sig != SIGABRT && sig != SIGALRM) {
        put(" at address 0x");
        put_number(reinterpret_cast<uintptr_t>(info->si_addr), 16);
    }
    put("\n");
    void* frames[64];
    int depth = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, depth, 2);
    put("file mappings:\n");
    put_file_mappings();
    // The handler was reset on entry: the signal now ends the process, and
    // the parent sees it as the cause.
    ::raise(sig);
}

} // namespace

void report_crashes()
{
#if !defined(__SANITIZE_ADDRESS__)
    // The first call loads the unwinder, which allocates: not in a handler.
    void* frame;
    ::backtrace(&frame, 1);
    struct sigaction sa = {};
    sa.sa_sigaction = &on_crash;
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    // A case's alarm too: a hang shows where it was.
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGALRM})
        ::sigaction(sig, &sa, nullptr);
#endif
}

} // namespace tessel::test
