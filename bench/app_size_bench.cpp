// What an open, a commit and a copy cost on a file of an app's size (about
// 500 MB of rows, plain or encrypted), one case a run, so that two builds
// take turns on the same bytes:
//
//   launch  a fresh process opens a session with the in-file history, begins
//           a read and counts the rows, then closes its session (close) or is
//           SIGKILLed (kill), which the next launch finds; with 0 or 3 other
//           sessions joined. A plain file's others are live processes; an
//           encrypted file is shared by one process only, so its others are
//           sessions the launching process opens first (untimed), and are
//           killed with it. Median of the launches of the open and, after a
//           clean close, of the close.
//   commit  one session sets one integer of a row far from the last one's,
//           commit after commit, on a copy of the file, without syncing to
//           disk unless asked (`full`); the cost per commit for each tenth
//           of the run, the first and the last stretch and the whole run,
//           by the clock and in processor time.
//   copy    write_to_path of the newest snapshot, and compact() of a copy of
//           the file, each the median of its runs.
//
// Every case checks what it read or wrote: a launch the first and last rows,
// a commit run every value it set, a copy and a compaction the rows of the
// result. A case that lost or changed data fails the run (exit 1).
//
// Run as: app_size_bench DIR make plain|encrypted [MB]
//         app_size_bench DIR launch plain|encrypted close|kill OTHERS [LAUNCHES]
//         app_size_bench DIR commit plain|encrypted COMMITS [nosync|full]
//         app_size_bench DIR copy plain|encrypted [RUNS]
// The base file DIR/base-KIND is made by `make` (500 MB by default) and
// only read by the other cases, which work on copies of it.
// The children run as --open and --hold.
#include <tessel/group_shared.hpp>
#include <tessel/history.hpp>

#include "bench_dir.hpp"
#include "bench_rows.hpp"
#include "support/session_support.hpp"

#include <chrono>
#include <ctime>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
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

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The process's processor time, all its threads', in milliseconds: on a
// loaded machine it moves less than the clock with what others run.
double cpu_ms()
{
    timespec ts;
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) * 1e-6;
}

const char bench_key[] = "app_size_bench key: 64 bytes of it, the same for every run and file";
static_assert(sizeof bench_key > 64, "a whole key");

const char* key_for(bool encrypted)
{
    return encrypted ? bench_key : nullptr;
}

SessionOptions options_for(bool encrypted, Durability durability = Durability::Full)
{
    return SessionOptions(durability, key_for(encrypted));
}

std::string base_path(const std::string& dir, bool encrypted)
{
    return dir + (encrypted ? "/base-encrypted" : "/base-plain");
}

void remove_file(const std::string& path)
{
    util::try_remove_dir_recursive(path + ".management");
    util::File::try_remove(path + ".lock");
    util::File::try_remove(path);
}

double file_mb(const std::string& path)
{
    struct stat st;
    check(::stat(path.c_str(), &st) == 0, "stat");
    return double(st.st_size) / (1 << 20);
}

// The rows of a base file, written beside it by `make`.
int64_t base_rows(const std::string& base)
{
    std::ifstream in(base + ".rows");
    int64_t rows = -1;
    in >> rows;
    check(rows > 0, "no base file: run `make` first");
    return rows;
}

// Whether the group holds the table of `rows` rows as written, but for the
// scores a commit run changed.
bool holds_rows(const Group& g, int64_t rows)
{
    TableRef t = const_cast<Group&>(g).get_table("rows");
    if (!t || int64_t(t->size()) != rows)
        return false;
    for (int64_t i : {int64_t(0), rows / 2, rows - 1}) {
        Row r = make_row(i);
        if (t->get_int(0, size_t(i)) != r.id || t->get_string(1, size_t(i)) != r.name ||
            t->get_double(3, size_t(i)) != r.ratio)
            return false;
    }
    return true;
}

// --- Children ---

struct Session {
    std::unique_ptr<Replication> repl;
    std::unique_ptr<SharedGroup> sg;
    Session(const std::string& path, bool encrypted, Durability durability = Durability::Full)
        : repl(make_in_file_history(path))
        , sg(std::make_unique<SharedGroup>(*repl, options_for(encrypted, durability)))
    {
    }
};

// A launch: opens `others` sessions first (untimed), then the timed open,
// read and count; prints the open's and the close's time in milliseconds
// (by the clock, then the process's processor time), the peak resident set
// and whether the rows read back.
int launch_child(const std::string& path, int64_t rows, bool encrypted, bool kill, int others)
{
    std::vector<std::unique_ptr<Session>> held;
    for (int i = 0; i < others; ++i)
        held.push_back(std::make_unique<Session>(path, encrypted));
    auto start = Clock::now();
    double cpu_start = cpu_ms();
    auto s = std::make_unique<Session>(path, encrypted);
    const Group& g = s->sg->begin_read();
    TableRef t = const_cast<Group&>(g).get_table("rows");
    double open_ms = ms_since(start), open_cpu_ms = cpu_ms() - cpu_start;
    bool ok = t && int64_t(t->size()) == rows && t->get_int(0, 0) == 0 && t->get_int(0, size_t(rows - 1)) == rows - 1 &&
              t->get_int(2, size_t(rows - 1)) == make_row(rows - 1).score;
    s->sg->end_read();
    double close_ms = 0, close_cpu_ms = 0;
    if (!kill) {
        start = Clock::now();
        cpu_start = cpu_ms();
        s.reset();
        close_ms = ms_since(start);
        close_cpu_ms = cpu_ms() - cpu_start;
    }
    std::printf("%.4f %.4f %.4f %.4f %ld %d\n", open_ms, close_ms, open_cpu_ms, close_cpu_ms, peak_resident_kb(),
                ok ? 1 : 0);
    std::fflush(stdout);
    if (kill)
        ::kill(::getpid(), SIGKILL);
    return 0;
}

// Another app's session: joined, then held until its standard input closes.
int hold_child(const std::string& path, bool encrypted)
{
    Session s(path, encrypted);
    std::printf("joined\n");
    std::fflush(stdout);
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    return 0;
}

struct Child {
    pid_t pid;
    int out;     // its standard output
    int in = -1; // its standard input, when asked for
};

Child spawn(std::vector<std::string> args, bool with_input)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Close-on-exec: a child that held another's input would keep it open.
    int out[2], in[2] = {-1, -1};
    check(::pipe2(out, O_CLOEXEC) == 0, "pipe");
    if (with_input)
        check(::pipe2(in, O_CLOEXEC) == 0, "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (with_input) {
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_addclose(&actions, in[1]);
    }
    Child c;
    check(posix_spawn(&c.pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ) == 0, "spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    c.out = out[0];
    if (with_input) {
        ::close(in[0]);
        c.in = in[1];
    }
    return c;
}

std::string read_line(int fd)
{
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

int wait_for(pid_t pid)
{
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// --- Cases ---

struct Launch {
    double open_ms, close_ms, open_cpu_ms, close_cpu_ms, peak_mb;
};

Launch launch_once(const std::string& path, int64_t rows, bool encrypted, bool kill, int others_in_process)
{
    Child c = spawn({"app_size_bench", "--open", path, std::to_string(rows), encrypted ? "encrypted" : "plain",
                     kill ? "kill" : "close", std::to_string(others_in_process)},
                    false);
    std::string line = read_line(c.out);
    ::close(c.out);
    int status = wait_for(c.pid);
    bool ended = kill ? WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL
                      : WIFEXITED(status) && WEXITSTATUS(status) == 0;
    check(ended, "a launch failed");
    Launch l;
    long kb = 0;
    int ok = 0;
    check(std::sscanf(line.c_str(), "%lf %lf %lf %lf %ld %d", &l.open_ms, &l.close_ms, &l.open_cpu_ms,
                      &l.close_cpu_ms, &kb, &ok) == 6,
          "a launch printed no figures");
    check(ok == 1, "a launch lost or changed rows");
    l.peak_mb = double(kb) / 1024;
    return l;
}

int run_launch(const std::string& dir, bool encrypted, bool kill, int others, int launches)
{
    std::string base = base_path(dir, encrypted);
    int64_t rows = base_rows(base);
    // The launches open the base file itself: they change no row.
    std::vector<Child> holders;
    int in_process = encrypted ? others : 0;
    if (!encrypted) {
        for (int i = 0; i < others; ++i) {
            holders.push_back(spawn({"app_size_bench", "--hold", base, "plain"}, true));
            check(read_line(holders.back().out) == "joined", "another session did not join");
        }
    }
    // The first launch finds the file as the last case left it.
    launch_once(base, rows, encrypted, kill, in_process);
    std::vector<double> open_ms, close_ms, open_cpu_ms, close_cpu_ms, peak_mb;
    for (int i = 0; i < launches; ++i) {
        Launch l = launch_once(base, rows, encrypted, kill, in_process);
        open_ms.push_back(l.open_ms);
        close_ms.push_back(l.close_ms);
        open_cpu_ms.push_back(l.open_cpu_ms);
        close_cpu_ms.push_back(l.close_cpu_ms);
        peak_mb.push_back(l.peak_mb);
    }
    // The next case finds the file as a session closed it.
    if (kill)
        launch_once(base, rows, encrypted, false, 0);
    for (Child& h : holders) {
        ::close(h.in);
        ::close(h.out);
        int status = wait_for(h.pid);
        check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "another session failed");
    }
    std::printf("launch %s %s others=%d%s: open %.3f ms close %.3f ms, processor: open %.3f ms close %.3f ms; peak "
                "%.1f MB (median of %d, %.1f MB file, %lld rows)\n",
                encrypted ? "encrypted" : "plain", kill ? "kill" : "close", others,
                encrypted && others ? " (in the launching process)" : "", median(open_ms), median(close_ms),
                median(open_cpu_ms), median(close_cpu_ms), median(peak_mb), launches, file_mb(base), (long long)rows);
    return 0;
}

int run_commits(const std::string& dir, bool encrypted, size_t commits, Durability durability)
{
    check(commits >= 10, "at least 10 commits");
    std::string base = base_path(dir, encrypted);
    int64_t rows = base_rows(base);
    std::string path = dir + (encrypted ? "/commit-encrypted" : "/commit-plain");
    copy_database_file(base, path);
    // The last value set in each row changed.
    std::unordered_map<size_t, int64_t> set;
    std::vector<double> tenths;
    size_t tenth = commits / 10, stretch = std::min<size_t>(1000, tenth);
    // By the clock, and in the process's processor time.
    double first_ms = 0, last_ms = 0, whole_ms = 0, first_cpu_ms = 0, last_cpu_ms = 0, whole_cpu_ms = 0;
    {
        Session s(path, encrypted, durability);
        // A step coprime with any row count that is not a multiple of it,
        // so that each commit changes a leaf far from the last one's.
        const uint64_t step = 7919 * 1031;
        auto start = Clock::now(), stretch_start = start, run_start = start;
        double cpu_stretch_start = cpu_ms(), cpu_run_start = cpu_stretch_start;
        for (size_t i = 0; i < commits; ++i) {
            size_t row = size_t((uint64_t(i) * step) % uint64_t(rows));
            int64_t value = -int64_t(i) - 1;
            Group& g = s.sg->begin_write();
            g.get_table("rows")->set_int(2, row, value);
            s.sg->commit();
            set[row] = value;
            if (i + 1 == stretch) {
                first_ms = ms_since(stretch_start);
                first_cpu_ms = cpu_ms() - cpu_stretch_start;
            }
            if (i + 1 == commits - stretch) {
                stretch_start = Clock::now();
                cpu_stretch_start = cpu_ms();
            }
            if ((i + 1) % tenth == 0) {
                tenths.push_back(ms_since(start) * 1000 / double(tenth));
                start = Clock::now();
            }
        }
        last_ms = ms_since(stretch_start);
        last_cpu_ms = cpu_ms() - cpu_stretch_start;
        whole_ms = ms_since(run_start);
        whole_cpu_ms = cpu_ms() - cpu_run_start;
        const Group& g = s.sg->begin_read();
        bool ok = holds_rows(g, rows);
        TableRef t = const_cast<Group&>(g).get_table("rows");
        for (auto& [row, value] : set)
            ok = ok && t->get_int(2, row) == value;
        s.sg->end_read();
        check(ok, "a commit run lost or changed a value");
    }
    double n = double(stretch);
    std::printf("commit %s %s x%zu: first %zu %.2f us/commit, last %zu %.2f us/commit, all %.2f us/commit; "
                "processor: first %.2f us/commit, last %.2f us/commit, all %.2f us/commit (%.1f MB file, %.1f MB "
                "after, %lld rows)\n",
                encrypted ? "encrypted" : "plain", durability == Durability::Full ? "full" : "nosync", commits,
                stretch, first_ms * 1000 / n, stretch, last_ms * 1000 / n, whole_ms * 1000 / double(commits),
                first_cpu_ms * 1000 / n, last_cpu_ms * 1000 / n, whole_cpu_ms * 1000 / double(commits),
                file_mb(base), file_mb(path), (long long)rows);
    std::printf("  us/commit by tenth:");
    for (double us : tenths)
        std::printf(" %.2f", us);
    std::printf("\n");
    remove_file(path);
    return 0;
}

int run_copies(const std::string& dir, bool encrypted, int runs)
{
    std::string base = base_path(dir, encrypted);
    int64_t rows = base_rows(base);
    std::string out = dir + (encrypted ? "/copy-encrypted" : "/copy-plain");
    std::string work = dir + (encrypted ? "/compact-encrypted" : "/compact-plain");
    std::vector<double> write_ms, compact_ms;
    double copy_mb = 0, compacted_mb = 0;
    for (int i = 0; i < runs + 1; ++i) {
        remove_file(out);
        {
            Session s(base, encrypted);
            const Group& g = s.sg->begin_read();
            auto start = Clock::now();
            g.write_to_path(out, key_for(encrypted));
            double ms = ms_since(start);
            s.sg->end_read();
            if (i > 0)
                write_ms.push_back(ms);
        }
        {
            Group copy(out, key_for(encrypted));
            check(holds_rows(copy, rows), "a copy lost or changed rows");
        }
        copy_mb = file_mb(out);
        remove_file(out);

        copy_database_file(base, work);
        {
            Session s(work, encrypted);
            auto start = Clock::now();
            check(s.sg->compact(), "a compaction was refused");
            double ms = ms_since(start);
            if (i > 0)
                compact_ms.push_back(ms);
            const Group& g = s.sg->begin_read();
            check(holds_rows(g, rows), "a compaction lost or changed rows");
            s.sg->end_read();
        }
        compacted_mb = file_mb(work);
        remove_file(work);
    }
    const char* kind = encrypted ? "encrypted" : "plain";
    std::printf("copy %s write_to_path: %.1f ms (median of %d, %.1f MB file, %.1f MB copy)\n", kind, median(write_ms),
                runs, file_mb(base), copy_mb);
    std::printf("copy %s compact: %.1f ms (median of %d, %.1f MB after)\n", kind, median(compact_ms), runs,
                compacted_mb);
    return 0;
}

// A base file of about `mb` MB: rows written without history in commits
// of a million, then opened once with the in-file history (which upgrades
// its history schema) and closed.
int make_base(const std::string& dir, bool encrypted, double mb)
{
    std::string base = base_path(dir, encrypted);
    remove_file(base);
    int64_t rows = 0;
    {
        test::NoHistory repl(base);
        SharedGroup sg(repl, SessionOptions(Durability::NoSync, key_for(encrypted)));
        while (file_mb(base) < mb) {
            Group& g = sg.begin_write();
            TableRef t = g.get_table("rows");
            if (!t)
                t = add_rows_table(g, 0);
            int64_t batch = 1000000;
            t->add_empty_row(size_t(batch));
            for (int64_t i = rows; i < rows + batch; ++i)
                set_row(*t, size_t(i), make_row(i));
            sg.commit();
            rows += batch;
        }
    }
    {
        Session s(base, encrypted);
        check(holds_rows(s.sg->begin_read(), rows), "the base file lost rows");
        s.sg->end_read();
    }
    std::ofstream(base + ".rows") << rows << "\n";
    std::printf("made %s: %.1f MB, %lld rows\n", base.c_str(), file_mb(base), (long long)rows);
    return 0;
}

int usage()
{
    std::fprintf(stderr, "usage: app_size_bench DIR make plain|encrypted [MB]\n"
                         "       app_size_bench DIR launch plain|encrypted close|kill OTHERS [LAUNCHES]\n"
                         "       app_size_bench DIR commit plain|encrypted COMMITS [nosync|full]\n"
                         "       app_size_bench DIR copy plain|encrypted [RUNS]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        if (argc == 7 && std::strcmp(argv[1], "--open") == 0)
            return launch_child(argv[2], std::atoll(argv[3]), std::strcmp(argv[4], "encrypted") == 0,
                                std::strcmp(argv[5], "kill") == 0, std::atoi(argv[6]));
        if (argc == 4 && std::strcmp(argv[1], "--hold") == 0)
            return hold_child(argv[2], std::strcmp(argv[3], "encrypted") == 0);
        if (argc < 4)
            return usage();
        std::string dir = argv[1], what = argv[2], kind = argv[3];
        if (kind != "plain" && kind != "encrypted")
            return usage();
        bool encrypted = kind == "encrypted";
        if (what == "make")
            return make_base(dir, encrypted, argc > 4 ? std::atof(argv[4]) : 500);
        if (what == "launch" && argc >= 6) {
            std::string how = argv[4];
            int others = std::atoi(argv[5]);
            if ((how != "close" && how != "kill") || others < 0 || others > 16)
                return usage();
            return run_launch(dir, encrypted, how == "kill", others, argc > 6 ? std::atoi(argv[6]) : 21);
        }
        if (what == "commit" && argc >= 5) {
            long long commits = std::atoll(argv[4]);
            if (commits < 10 || (argc > 5 && std::strcmp(argv[5], "full") != 0 && std::strcmp(argv[5], "nosync") != 0))
                return usage();
            return run_commits(dir, encrypted, size_t(commits),
                               argc > 5 && std::strcmp(argv[5], "full") == 0 ? Durability::Full : Durability::NoSync);
        }
        if (what == "copy")
            return run_copies(dir, encrypted, argc > 4 ? std::max(1, std::atoi(argv[4])) : 3);
        return usage();
    }
    catch (const std::exception& e) {
        std::fprintf(stderr, "app_size_bench: %s\n", e.what());
        return 1;
    }
}
