// Parsing a 1,000-term AND chain as the first parse of a fresh process, as
// an app parses its first query: each sample runs this program again, which
// times one parse and prints it. The warm figure is a further parse in the
// same process.
//
// Bar: the first parse in a fresh process takes at most 0.5 ms of its
// thread's time (median; met/missed). Wall time and the page faults the
// parse took are printed beside it: on a loaded machine the wall time is
// mostly waiting, and the faults are what a cold process pays.
//
// Usage: parse_fresh_bench [samples]

#include <tessel/parser/parser.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string and_chain(size_t terms)
{
    const char* kinds[] = {"n >= 0", "s != 'x'", "n < 1000", "s BEGINSWITH 'v'"};
    std::string text;
    for (size_t i = 0; i < terms; ++i) {
        if (i > 0)
            text += " AND ";
        text += kinds[i % 4];
    }
    return text;
}

struct Figures {
    double wall_us = 0;
    double cpu_us = 0; // the thread's own time: what a loaded machine leaves out
    long faults = 0;   // minor page faults during the parse
};

double cpu_now_us()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) * 1e-3;
}

long faults_now()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

Figures parse_once(const std::string& text)
{
    Figures f;
    long faults = faults_now();
    double cpu = cpu_now_us();
    auto start = Clock::now();
    tessel::parser::ParsedQuery parsed = tessel::parser::parse_query(text);
    f.wall_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    f.cpu_us = cpu_now_us() - cpu;
    f.faults = faults_now() - faults;
    if (parsed.predicate.children.size() != 1000)
        std::abort();
    return f;
}

// The child: one parse, then one more, printed.
int child()
{
    std::string text = and_chain(1000);
    // The clocks' own first calls fault in their code: not the parse's cost.
    static_cast<void>(faults_now());
    static_cast<void>(cpu_now_us());
    static_cast<void>(Clock::now());
    Figures first = parse_once(text);
    Figures warm = parse_once(text);
    std::printf("%.3f %.3f %ld %.3f %.3f %ld\n", first.wall_us, first.cpu_us, first.faults, warm.wall_us, warm.cpu_us,
                warm.faults);
    return 0;
}

// Runs the child and reads its figures.
bool sample(const char* self, Figures& first, Figures& warm)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    char arg0[] = "parse_fresh_bench";
    char arg1[] = "--child";
    char* args[] = {arg0, arg1, nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, self, &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return false;
    }
    char buffer[256] = {};
    ssize_t n = read(fds[0], buffer, sizeof buffer - 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return n > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           std::sscanf(buffer, "%lf %lf %ld %lf %lf %ld", &first.wall_us, &first.cpu_us, &first.faults, &warm.wall_us,
                       &warm.cpu_us, &warm.faults) == 6;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0)
        return child();
    int samples = argc > 1 ? std::atoi(argv[1]) : 21;
    std::vector<double> wall, cpu, faults, warm_wall, warm_cpu, warm_faults;
    for (int i = 0; i < samples; ++i) {
        Figures first, warm;
        if (!sample("/proc/self/exe", first, warm)) {
            std::fprintf(stderr, "parse_fresh_bench: a child failed\n");
            return 1;
        }
        wall.push_back(first.wall_us);
        cpu.push_back(first.cpu_us);
        faults.push_back(double(first.faults));
        warm_wall.push_back(warm.wall_us);
        warm_cpu.push_back(warm.cpu_us);
        warm_faults.push_back(double(warm.faults));
    }
    double first_cpu = median(cpu);
    std::printf("1,000-term AND chain, median of %d fresh processes\n", samples);
    std::printf("  first parse in the process  wall %8.1f us  cpu %8.1f us  page faults %4.0f\n", median(wall),
                first_cpu, median(faults));
    std::printf("  the next parse              wall %8.1f us  cpu %8.1f us  page faults %4.0f\n", median(warm_wall),
                median(warm_cpu), median(warm_faults));
    std::printf("bar: first parse in a fresh process <= 500 us of its thread's time: %s\n",
                first_cpu <= 500 ? "met" : "missed");
    return 0;
}
