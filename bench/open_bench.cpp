// What a launch pays to open a database file: a fresh process opens a
// session with the in-file history, begins a read and counts the rows of the
// first table. Files of about 40 and 500 MB, and of 1,000,000 and 10,000,000
// rows, plain and encrypted; each opened warm (its pages cached) and cold
// (dropped from the page cache first), median of 5 runs, with the process's
// peak resident set. Three ways a launch finds a file: as the last session
// of the previous launch closed it; as a killed app leaves it (every launch
// ends by SIGKILL, its session never closed); and copied in (a new file, with
// no lock file beside it, made again before each launch).
//
// Bars, printed met or missed, for launches that end as a killed app's,
// plain and encrypted: the 10,000,000-row file opens, warm and cold, within
// 5 times the 1,000,000-row one, with a peak resident set of at most a
// quarter of the file. Every open checks the rows it counts.
//
// Run as: open_bench [scale [plain|encrypted]]   (scale 1 by default: the
// sizes above; a smaller scale, such as 0.1, for a quick look; both kinds of
// file by default)
// The child runs as: open_bench --open <path> <rows> <plain|encrypted> <close|kill>
#include <tessel/disable_sync_to_disk.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/history.hpp>

#include "bench_dir.hpp"
#include "bench_rows.hpp"
#include "support/session_support.hpp"

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace tessel;
using namespace tessel::bench;

namespace {

using Clock = std::chrono::steady_clock;

const char bench_key[] = "open_bench key: 64 bytes of it, the same for every launch and file.";
static_assert(sizeof bench_key > 64, "a whole key");

SessionOptions options_for(bool encrypted)
{
    return SessionOptions(Durability::Full, encrypted ? bench_key : nullptr);
}

// In the child: opens, counts and checks; prints the open's time in
// microseconds, the peak resident set in KiB and whether the rows read back.
// A launch that ends as a killed app's never closes its session.
int open_and_count(const std::string& path, int64_t rows, bool encrypted, bool kill)
{
    auto start = Clock::now();
    std::unique_ptr<Replication> repl = make_in_file_history(path);
    SharedGroup sg(*repl, options_for(encrypted));
    Group& g = const_cast<Group&>(sg.begin_read());
    TableRef t = g.get_table("rows");
    int64_t count = t ? int64_t(t->size()) : -1;
    double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    // The first and the last row as they were written.
    bool ok = count == rows && t->get_int(0, 0) == 0 && t->get_int(0, size_t(rows - 1)) == rows - 1 &&
              t->get_int(2, size_t(rows - 1)) == make_row(rows - 1).score;
    sg.end_read();
    std::printf("%.0f %ld %d\n", us, peak_resident_kb(), ok ? 1 : 0);
    std::fflush(stdout);
    if (kill)
        ::kill(::getpid(), SIGKILL);
    return 0;
}

struct Open {
    double ms;
    double peak_mb;
};

Open run_child(const std::string& path, int64_t rows, bool encrypted, bool kill)
{
    std::string exe = "/proc/self/exe", rows_arg = std::to_string(rows);
    std::vector<char*> args = {const_cast<char*>("open_bench"),
                               const_cast<char*>("--open"),
                               const_cast<char*>(path.c_str()),
                               const_cast<char*>(rows_arg.c_str()),
                               const_cast<char*>(encrypted ? "encrypted" : "plain"),
                               const_cast<char*>(kill ? "kill" : "close"),
                               nullptr};
    int out[2];
    check(::pipe(out) == 0, "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid;
    check(posix_spawn(&pid, exe.c_str(), &actions, nullptr, args.data(), environ) == 0, "spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char buf[256] = {};
    size_t n = 0;
    ssize_t r;
    while (n < sizeof buf - 1 && (r = ::read(out[0], buf + n, sizeof buf - 1 - n)) > 0)
        n += size_t(r);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    bool ended = kill ? WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL : WIFEXITED(status) && WEXITSTATUS(status) == 0;
    check(ended, "an open failed");
    double us = 0;
    long kb = 0;
    int ok = 0;
    check(std::sscanf(buf, "%lf %ld %d", &us, &kb, &ok) == 3, "the child printed no figures");
    check(ok == 1, "an open lost or changed rows");
    return {us / 1000, double(kb) / 1024};
}

void drop_from_page_cache(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// How a launch finds the file.
enum class Launch { closed, killed, copied };
const char* const launch_names[] = {"closed", "killed", "copied"};

struct Figures {
    Open warm, cold;
};

// Median of 5 of each, after one launch that leaves the file as the next
// ones find it.
Figures measure(const std::string& path, int64_t rows, bool encrypted, Launch how)
{
    std::string copy = path + "-copy";
    auto one = [&](bool cold) {
        std::string opened = path;
        if (how == Launch::copied) {
            copy_database_file(path, copy);
            opened = copy;
        }
        if (cold)
            drop_from_page_cache(opened);
        return run_child(opened, rows, encrypted, how == Launch::killed);
    };
    one(false);
    Figures f;
    for (bool cold : {false, true}) {
        std::vector<double> ms, mb;
        for (int i = 0; i < 5; ++i) {
            Open o = one(cold);
            ms.push_back(o.ms);
            mb.push_back(o.peak_mb);
        }
        Open m{median(ms), median(mb)};
        (cold ? f.cold : f.warm) = m;
    }
    if (how == Launch::copied) {
        util::try_remove_dir_recursive(copy + ".management");
        util::File::try_remove(copy + ".lock");
        util::File::try_remove(copy);
    }
    // The next measure finds the file as a session closed it.
    if (how == Launch::killed)
        run_child(path, rows, encrypted, false);
    return f;
}

double file_mb(const std::string& path)
{
    struct stat st;
    check(::stat(path.c_str(), &st) == 0, "stat");
    return double(st.st_size) / (1 << 20);
}

// A file of that many rows, written by sessions in commits of a million,
// opened once with the in-file history (which upgrades its history schema)
// and closed.
void make_file(const std::string& path, int64_t rows, bool encrypted)
{
    {
        test::NoHistory repl(path);
        SharedGroup sg(repl, options_for(encrypted));
        for (int64_t done = 0; done < rows;) {
            Group& g = sg.begin_write();
            TableRef t = g.get_table("rows");
            if (!t) {
                t = g.add_table("rows");
                t->add_column(type_Int, "id");
                t->add_column(type_String, "name");
                t->add_column(type_Int, "score");
                t->add_column(type_Double, "ratio");
            }
            int64_t batch = std::min<int64_t>(rows - done, 1000000);
            t->add_empty_row(size_t(batch));
            for (int64_t i = done; i < done + batch; ++i)
                set_row(*t, size_t(i), make_row(i));
            sg.commit();
            done += batch;
        }
    }
    run_child(path, rows, encrypted, false);
}

using AllFigures = std::array<Figures, 3>;

AllFigures measure_all(const std::string& path, int64_t rows, bool encrypted)
{
    AllFigures all;
    for (Launch how : {Launch::closed, Launch::killed, Launch::copied})
        all[size_t(how)] = measure(path, rows, encrypted, how);
    return all;
}

void print_rows(const char* name, double mb, const AllFigures& all)
{
    for (Launch how : {Launch::closed, Launch::killed, Launch::copied}) {
        const Figures& f = all[size_t(how)];
        std::printf("%-28s %7.1f MB | %-6s: warm %8.2f ms %7.1f MB  cold %8.2f ms %7.1f MB\n", name, mb,
                    launch_names[size_t(how)], f.warm.ms, f.warm.peak_mb, f.cold.ms, f.cold.peak_mb);
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && std::strcmp(argv[1], "--open") == 0)
        return open_and_count(argv[2], std::atoll(argv[3]), std::strcmp(argv[4], "encrypted") == 0,
                              std::strcmp(argv[5], "kill") == 0);
    double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
    check(scale > 0 && scale <= 10, "scale in (0, 10]");
    std::vector<bool> kinds = {false, true};
    if (argc > 2)
        kinds = {std::strcmp(argv[2], "encrypted") == 0};
    // The files' build is not what is measured; each open's process syncs
    // nothing it need not.
    disable_sync_to_disk();
    BenchDir dir;

    std::printf("open with the in-file history + first count, fresh process, median of 5; peak resident set\n");
    bool all_met = true;
    auto bar = [&](const std::string& what, double value, double limit, const char* unit) {
        bool met = value <= limit;
        all_met = all_met && met;
        std::printf("bar: %-60s %8.2f%s (at most %.2f%s): %s\n", what.c_str(), value, unit, limit, unit,
                    met ? "met" : "missed");
    };
    int64_t small_rows = int64_t(1000000 * scale), large_rows = int64_t(10000000 * scale);
    for (bool encrypted : kinds) {
        const char* kind = encrypted ? "encrypted" : "plain";
        std::string small = dir.path + "/rows-1M-" + kind, large = dir.path + "/rows-10M-" + kind;
        make_file(small, small_rows, encrypted);
        double bytes_per_row = file_mb(small) * (1 << 20) / double(small_rows);
        for (double target : {40.0, 500.0}) {
            int64_t rows = int64_t(target * scale * (1 << 20) / bytes_per_row);
            std::string path = dir.path + "/size-" + std::to_string(int(target));
            make_file(path, rows, encrypted);
            char name[64];
            std::snprintf(name, sizeof name, "%d MB %s (%lld rows)", int(target * scale), kind, (long long)rows);
            print_rows(name, file_mb(path), measure_all(path, rows, encrypted));
            util::try_remove_dir_recursive(path + ".management");
            util::File::remove(path);
        }

        AllFigures small_figures = measure_all(small, small_rows, encrypted);
        print_rows((std::string("1M rows ") + kind).c_str(), file_mb(small), small_figures);
        make_file(large, large_rows, encrypted);
        AllFigures large_figures = measure_all(large, large_rows, encrypted);
        double large_mb = file_mb(large);
        print_rows((std::string("10M rows ") + kind).c_str(), large_mb, large_figures);
        util::try_remove_dir_recursive(large + ".management");
        util::File::remove(large);

        std::printf("10M rows %s: %.1f times the bytes of 1M\n", kind, large_mb / file_mb(small));
        for (Launch how : {Launch::closed, Launch::killed, Launch::copied}) {
            const Figures& s = small_figures[size_t(how)];
            const Figures& l = large_figures[size_t(how)];
            std::string what = std::string(kind) + ", " + launch_names[size_t(how)];
            // The launches of an app the system kills carry the bars; the
            // others are printed beside them.
            if (how == Launch::killed) {
                bar("10M rows against 1M, warm, " + what, l.warm.ms / s.warm.ms, 5, "x");
                bar("10M rows against 1M, cold, " + what, l.cold.ms / s.cold.ms, 5, "x");
                bar("10M rows peak resident set, " + what, std::max(l.warm.peak_mb, l.cold.peak_mb), large_mb / 4,
                    " MB");
            }
            else {
                std::printf("(%s: 10M against 1M warm %.2fx, cold %.2fx, peak %.1f MB)\n", what.c_str(),
                            l.warm.ms / s.warm.ms, l.cold.ms / s.cold.ms, std::max(l.warm.peak_mb, l.cold.peak_mb));
            }
        }
    }
    return all_met ? 0 : 2;
}
