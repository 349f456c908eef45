// What a launch pays to open a database file: a fresh process opens a
// session with the in-file history, begins a read and counts the rows of the
// first table. Files of about 40, 200 and 500 MB, and of 1,000,000 and
// 10,000,000 rows; each opened warm (its pages cached) and cold (dropped
// from the page cache first), median of 5 runs, with the process's peak
// resident set. Two cases of each file: as the last session of this code
// left it (trusted by the record beside the lock file), and new to this code
// (the record removed, so the whole image is read).
//
// Bars, printed met or missed: the 10,000,000-row file opens, warm and cold,
// within 5 times the 1,000,000-row one, with a peak resident set under a
// quarter of the file. Every open checks the rows it counts.
//
// Run as: open_bench [scale]   (scale 1 by default: the sizes above; a
// smaller scale, such as 0.1, for a quick look)
// The child runs as: open_bench --open <path> <rows>
#include <tessel/disable_sync_to_disk.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/history.hpp>
#include <tessel/impl/image_record.hpp>

#include "bench_dir.hpp"
#include "bench_rows.hpp"
#include "support/session_support.hpp"

#include <chrono>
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

// The process's peak resident set since its exec: unlike the usage counts,
// which keep the peak of the process that spawned it.
long peak_resident_kb()
{
    std::FILE* f = std::fopen("/proc/self/status", "r");
    check(f != nullptr, "no /proc/self/status");
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1)
            break;
    std::fclose(f);
    check(kb >= 0, "no VmHWM");
    return kb;
}

// In the child: opens, counts and checks; prints the open's time in
// microseconds and the peak resident set in KiB.
int open_and_count(const std::string& path, int64_t rows)
{
    auto start = Clock::now();
    std::unique_ptr<Replication> repl = make_in_file_history(path);
    SharedGroup sg(*repl);
    Group& g = const_cast<Group&>(sg.begin_read());
    TableRef t = g.get_table("rows");
    int64_t count = t ? int64_t(t->size()) : -1;
    double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    // The first and the last row as they were written.
    bool ok = count == rows && t->get_int(0, 0) == 0 && t->get_int(0, size_t(rows - 1)) == rows - 1 &&
              t->get_int(2, size_t(rows - 1)) == make_row(rows - 1).score;
    sg.end_read();
    std::printf("%.0f %ld\n", us, peak_resident_kb());
    return ok ? 0 : 1;
}

struct Open {
    double ms;
    double peak_mb;
};

Open run_child(const std::string& path, int64_t rows)
{
    std::string exe = "/proc/self/exe", rows_arg = std::to_string(rows);
    std::vector<char*> args = {const_cast<char*>("open_bench"), const_cast<char*>("--open"),
                               const_cast<char*>(path.c_str()), const_cast<char*>(rows_arg.c_str()), nullptr};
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
    check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "an open lost or changed rows");
    double us = 0;
    long kb = 0;
    check(std::sscanf(buf, "%lf %ld", &us, &kb) == 2, "the child printed no figures");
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

struct Figures {
    Open warm, cold;
};

// Median of 5 of each, the record of the last close kept or removed first.
Figures measure(const std::string& path, int64_t rows, bool trusted)
{
    std::string record = _impl::ImageRecord::path_of(path);
    auto one = [&](bool cold) {
        if (!trusted)
            _impl::ImageRecord::remove(record);
        if (cold)
            drop_from_page_cache(path);
        return run_child(path, rows);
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
void make_file(const std::string& path, int64_t rows)
{
    {
        test::NoHistory repl(path);
        SharedGroup sg(repl);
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
    run_child(path, rows);
}

void print_row(const char* name, double mb, const Figures& trusted, const Figures& fresh)
{
    std::printf("%-18s %7.1f MB | trusted: warm %8.2f ms %7.1f MB  cold %8.2f ms %7.1f MB | new: warm %8.2f ms "
                "%7.1f MB  cold %8.2f ms %7.1f MB\n",
                name, mb, trusted.warm.ms, trusted.warm.peak_mb, trusted.cold.ms, trusted.cold.peak_mb, fresh.warm.ms,
                fresh.warm.peak_mb, fresh.cold.ms, fresh.cold.peak_mb);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--open") == 0)
        return open_and_count(argv[2], std::atoll(argv[3]));
    double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
    check(scale > 0 && scale <= 10, "scale in (0, 10]");
    // The files' build is not what is measured; each open's process syncs
    // nothing it need not.
    disable_sync_to_disk();
    BenchDir dir;

    std::printf("open with the in-file history + first count, fresh process, median of 5; peak resident set\n");
    int64_t small_rows = int64_t(1000000 * scale), large_rows = int64_t(10000000 * scale);
    std::string small = dir.path + "/rows-1M", large = dir.path + "/rows-10M";
    make_file(small, small_rows);
    double bytes_per_row = file_mb(small) * (1 << 20) / double(small_rows);
    for (double target : {40.0, 200.0, 500.0}) {
        int64_t rows = int64_t(target * scale * (1 << 20) / bytes_per_row);
        std::string path = dir.path + "/size-" + std::to_string(int(target));
        make_file(path, rows);
        Figures trusted = measure(path, rows, true), fresh = measure(path, rows, false);
        char name[64];
        std::snprintf(name, sizeof name, "%d MB (%lld rows)", int(target * scale), (long long)rows);
        print_row(name, file_mb(path), trusted, fresh);
        util::File::remove(path);
    }

    Figures small_trusted = measure(small, small_rows, true), small_fresh = measure(small, small_rows, false);
    print_row("1M rows", file_mb(small), small_trusted, small_fresh);
    make_file(large, large_rows);
    Figures large_trusted = measure(large, large_rows, true), large_fresh = measure(large, large_rows, false);
    double large_mb = file_mb(large);
    print_row("10M rows", large_mb, large_trusted, large_fresh);

    std::printf("10M rows: %.1f times the bytes of 1M\n", large_mb / file_mb(small));
    bool all_met = true;
    auto bar = [&](const char* what, double value, double limit, const char* unit) {
        bool met = value <= limit;
        all_met = all_met && met;
        std::printf("bar: %-52s %8.2f%s (at most %.2f%s): %s\n", what, value, unit, limit, unit,
                    met ? "met" : "missed");
    };
    bar("10M rows against 1M, warm, as last closed", large_trusted.warm.ms / small_trusted.warm.ms, 5, "x");
    bar("10M rows against 1M, cold, as last closed", large_trusted.cold.ms / small_trusted.cold.ms, 5, "x");
    bar("10M rows peak resident set, as last closed",
        std::max(large_trusted.warm.peak_mb, large_trusted.cold.peak_mb), large_mb / 4, " MB");
    std::printf("(new to this code: 10M against 1M warm %.2fx, cold %.2fx, peak %.1f MB)\n",
                large_fresh.warm.ms / small_fresh.warm.ms, large_fresh.cold.ms / small_fresh.cold.ms,
                std::max(large_fresh.warm.peak_mb, large_fresh.cold.peak_mb));
    return all_met ? 0 : 2;
}
