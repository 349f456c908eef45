// Start-up of the application host: runs `tessel-app --bundle <empty bundle>
// --exit-when-idle` many times and prints the median wall time against the
// bar of 100 ms, met or missed. Beside it, in the same run, the floor any
// host of the script engine pays: this program started again to load the
// engine's library, make a context, run an empty script and release it.
//
// On a shared machine a start takes either about its own time or about twice
// that, the engine alone as often as the host, while the page faults of a
// start stay the same to a few: the spread is the machine's. So the figure is
// the median of many starts, with its quartiles, and each start's page faults
// and processor time are printed beside it, which show what the host costs
// whatever the load.
// Run as: app_startup_bench [runs]
#include <JavaScriptCore/JavaScript.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Start {
    double wall_ms;
    double cpu_ms; // of all its threads, in user and system mode
    long faults;
};

// One start of `argv`, which must exit with success.
Start run_once(const std::vector<std::string>& argv)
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
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + " failed");
    auto to_ms = [](const timeval& t) {
        return double(t.tv_sec) * 1e3 + double(t.tv_usec) * 1e-3;
    };
    return {ms, to_ms(usage.ru_utime) + to_ms(usage.ru_stime), usage.ru_minflt + usage.ru_majflt};
}

// The value a fraction `q` of the way through the sorted values.
double quantile(std::vector<double> values, double q)
{
    std::sort(values.begin(), values.end());
    double at = q * double(values.size() - 1);
    size_t below = size_t(at);
    if (below + 1 >= values.size())
        return values.back();
    return values[below] + (at - double(below)) * (values[below + 1] - values[below]);
}

struct Figures {
    double median_ms, first_quartile_ms, third_quartile_ms, fastest_ms, cpu_ms, faults;
};

Figures summarise(const std::vector<Start>& starts)
{
    std::vector<double> wall, cpu, faults;
    for (const Start& s : starts) {
        wall.push_back(s.wall_ms);
        cpu.push_back(s.cpu_ms);
        faults.push_back(double(s.faults));
    }
    return {quantile(wall, 0.5), quantile(wall, 0.25), quantile(wall, 0.75), quantile(wall, 0),
            quantile(cpu, 0.5),  quantile(faults, 0.5)};
}

// A scratch directory, removed with what it holds. Made without the storage
// engine's helpers: linking them would have this program, and so the floor
// below, load the engine's cryptography library, which a host of the script
// engine alone does without.
struct ScratchDir {
    std::string path;
    ScratchDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "app_startup_bench.XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot make a scratch directory");
        path = pattern;
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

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
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 41;

    ScratchDir dir;
    std::string bundle = dir.path + "/empty.js";
    std::ofstream(bundle) << "\n";
    std::vector<std::string> host = {TESSEL_APP, "--bundle", bundle, "--documents", dir.path, "--exit-when-idle"};
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        throw std::runtime_error("cannot find this program");
    self[length] = '\0';
    std::vector<std::string> floor = {self, "--engine-floor"};
    std::vector<Start> host_starts, floor_starts;
    // Alternated, so that a change of the machine's load falls on both.
    for (int run = 0; run < runs; ++run) {
        host_starts.push_back(run_once(host));
        floor_starts.push_back(run_once(floor));
    }
    double load[3] = {-1, -1, -1};
    if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3)
            load[0] = load[1] = load[2] = -1;
        std::fclose(file);
    }
    std::printf("empty bundle, %d starts each; load average %.2f %.2f %.2f\n", runs, load[0], load[1], load[2]);
    std::printf("  %-36s %9s  %18s %9s %9s %7s\n", "", "median", "quartiles", "fastest", "cpu", "faults");
    auto line = [](const char* name, const Figures& f) {
        std::printf("  %-36s %6.1f ms  %6.1f - %6.1f ms %6.1f ms %6.1f ms %7.0f\n", name, f.median_ms,
                    f.first_quartile_ms, f.third_quartile_ms, f.fastest_ms, f.cpu_ms, f.faults);
    };
    Figures host_figures = summarise(host_starts);
    line("tessel-app", host_figures);
    line("engine alone (load, context, exit)", summarise(floor_starts));
    // Each host start against the engine's start beside it, which the same
    // moment of the machine's load fell on.
    std::vector<double> extra_ms, extra_faults;
    for (size_t i = 0; i < host_starts.size(); ++i) {
        extra_ms.push_back(host_starts[i].wall_ms - floor_starts[i].wall_ms);
        extra_faults.push_back(double(host_starts[i].faults - floor_starts[i].faults));
    }
    std::printf("  the host's own, start by start: median %.1f ms, %.0f page faults\n", quantile(extra_ms, 0.5),
                quantile(extra_faults, 0.5));
    std::printf("host start-up %.1f ms (bar 100 ms): %s\n", host_figures.median_ms,
                host_figures.median_ms <= 100 ? "met" : "missed");
    return 0;
}
