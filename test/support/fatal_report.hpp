#ifndef TESSEL_TEST_SUPPORT_FATAL_REPORT_HPP
#define TESSEL_TEST_SUPPORT_FATAL_REPORT_HPP

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace tessel::test {

// What a child process wrote to standard error before it ended, and how it
// ended. Death tests only match a regular expression; fatal reports have an
// exact text, so tests read it whole.
struct ChildOutcome {
    std::string stderr_text;
    bool aborted = false; // ended by SIGABRT
    int exit_code = -1;   // when it exited normally
};

template <class F>
ChildOutcome run_in_child(F&& body)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], 2);
        ::close(fds[1]);
        std::forward<F>(body)();
        ::_exit(0);
    }
    ::close(fds[1]);
    ChildOutcome outcome;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0)
            outcome.stderr_text.append(buf, std::size_t(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome.aborted = WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
    if (WIFEXITED(status))
        outcome.exit_code = WEXITSTATUS(status);
    return outcome;
}

// The part of a fatal report before the call stack: "file:line: [tag] message...\n".
inline std::string report_head(const std::string& text)
{
    auto nl = text.find('\n');
    return nl == std::string::npos ? text : text.substr(0, nl + 1);
}

} // namespace tessel::test

#endif
