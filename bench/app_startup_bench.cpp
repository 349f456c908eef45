// Start-up of the application host: runs `tessel-app --bundle <empty bundle>
// --exit-when-idle` several times and prints the median wall time against the
// bar of 100 ms, met or missed. Beside it, in the same run, the floor any
// host of the script engine pays: this program started again to load the
// engine's library, make a context, run an empty script and release it.
// Run as: app_startup_bench [runs]
#include <JavaScriptCore/JavaScript.h>

#include "bench_dir.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds from spawning `argv` to its exit, which must be a success.
double run_once(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    auto start = Clock::now();
    pid_t pid;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + " failed");
    return ms;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int engine_floor()
{
    JSGlobalContextRef ctx = JSGlobalContextCreate(nullptr);
    JSStringRef source = JSStringCreateWithUTF8CString("");
    JSEvaluateScript(ctx, source, nullptr, nullptr, 1, nullptr);
    JSStringRelease(source);
    JSGlobalContextRelease(ctx);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--engine-floor") == 0)
        return engine_floor();
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;

    tessel::bench::BenchDir dir;
    std::string bundle = dir.path + "/empty.js";
    std::ofstream(bundle) << "\n";
    std::vector<std::string> host = {TESSEL_APP, "--bundle", bundle, "--documents", dir.path, "--exit-when-idle"};
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        throw std::runtime_error("cannot find this program");
    self[length] = '\0';
    std::vector<std::string> floor = {self, "--engine-floor"};
    std::vector<double> host_ms, floor_ms;
    // Alternated, so that a change of the machine's load falls on both.
    for (int run = 0; run < runs; ++run) {
        host_ms.push_back(run_once(host));
        floor_ms.push_back(run_once(floor));
    }
    double host_median = median(host_ms);
    std::printf("empty bundle, median of %d starts:\n", runs);
    std::printf("  tessel-app                        %7.1f ms (fastest %.1f)\n", host_median,
                *std::min_element(host_ms.begin(), host_ms.end()));
    std::printf("  engine alone (load, context, exit) %6.1f ms (fastest %.1f)\n", median(floor_ms),
                *std::min_element(floor_ms.begin(), floor_ms.end()));
    std::printf("host start-up %.1f ms (bar 100 ms): %s\n", host_median, host_median <= 100 ? "met" : "missed");
    return 0;
}
