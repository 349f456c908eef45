// What the damage checks cost the work an app notices, against a peer build
// of the same source (an older head, built alike): a compaction of a file of
// apps' size, every value of it read by a process that just opened it,
// commits that do not sync on an encrypted file, an open and a close among
// many joined sessions, and the rollback of many new rows.
//
// Each figure is taken in a child process of its own, this build's and the
// peer's in turn (A B A B ...), so that both meet the same moments of a
// shared machine; a ratio is taken pair by pair and its median printed. The
// series run twice: pinned to two cores (--pin, default 4,5) and on every
// core. Syncs and lock requests are counted at the system library's door:
// this program defines fsync(), fdatasync() and fcntl() over the system
// calls, so a build that has no counter of its own is counted alike.
//
// Beside the compaction's bar, the compaction of the encrypted copy is a
// figure of its own: its writer and the read-back of what it wrote are the
// same code, behind the encryption.
//
// Bars (met/missed): compact() within 1.2x the peer's CPU; every value of
// the file read once by a fresh process within 1.03x; 100 encrypted
// commits that do not sync make no fsync or fdatasync; an open and a close
// among 100 other joined sessions make at most 1.5x (+10) the lock
// requests of one alone; a rollback of 100,000 new rows costs at most the
// write it undoes.
//
// Usage: check_cost_bench [--peer PROGRAM] [--pairs N] [--mb SIZE] [--pin CPUS] [--dir DIR] [--only FIGURE]
//        check_cost_bench --one WHAT ARGS...   (one figure, in a child)

#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/history.hpp>
#include <tessel/link_view.hpp>
#include <tessel/table.hpp>
#include <tessel/util/file.hpp>

#include "bench_dir.hpp"
#include "bench_rows.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
std::atomic<long> g_syncs{0};
std::atomic<long> g_lock_requests{0};

bool is_lock_request(int cmd)
{
    return cmd == F_GETLK || cmd == F_SETLK || cmd == F_SETLKW || cmd == F_OFD_GETLK || cmd == F_OFD_SETLK ||
           cmd == F_OFD_SETLKW;
}

int count_fcntl(int fd, int cmd, va_list args)
{
    if (is_lock_request(cmd))
        ++g_lock_requests;
    void* arg = va_arg(args, void*);
    return int(::syscall(SYS_fcntl, fd, cmd, arg));
}
} // namespace

extern "C" int fsync(int fd)
{
    ++g_syncs;
    return int(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd)
{
    ++g_syncs;
    return int(::syscall(SYS_fdatasync, fd));
}

extern "C" int fcntl(int fd, int cmd, ...)
{
    va_list args;
    va_start(args, cmd);
    int r = count_fcntl(fd, cmd, args);
    va_end(args);
    return r;
}

extern "C" int fcntl64(int fd, int cmd, ...)
{
    va_list args;
    va_start(args, cmd);
    int r = count_fcntl(fd, cmd, args);
    va_end(args);
    return r;
}

namespace {

using namespace tessel;
using namespace tessel::bench;
using Clock = std::chrono::steady_clock;

const char key[65] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

double cpu_seconds()
{
    struct rusage u;
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU and wall time of a stretch of work, and what it counted.
struct Span {
    double cpu0 = cpu_seconds();
    Clock::time_point wall0 = Clock::now();
    long syncs0 = g_syncs.load();
    long locks0 = g_lock_requests.load();
    void print(const char* extra = "") const
    {
        std::printf("cpu=%.6f wall=%.6f syncs=%ld locks=%ld%s\n", cpu_seconds() - cpu0, seconds_since(wall0),
                    g_syncs.load() - syncs0, g_lock_requests.load() - locks0, extra);
    }
};

SessionOptions options(Durability durability, const char* encryption_key = nullptr)
{
    SessionOptions o;
    o.durability = durability;
    o.encryption_key = encryption_key;
    return o;
}

std::string note_of(int64_t i)
{
    return "a note of some forty-odd bytes, for row " + std::to_string(i);
}

// A file of about `mb` megabytes of objects as an app keeps them, in
// commits of 200,000: an indexed id, short strings, numbers, a link and a
// list of two links to tags, whose backlinks the tags keep. Small nodes by
// the million, as such files hold them.
void make_big_file(const std::string& path, int64_t mb)
{
    InTesselHistoryImpl history(path);
    SharedGroup sg(history, options(Durability::NoSync));
    const size_t tags = 1000;
    int64_t rows = mb * 1000000 / 150;
    for (int64_t done = 0; done < rows;) {
        Group& g = sg.begin_write();
        TableRef t = g.get_table("rows");
        TableRef tag = g.get_table("tags");
        if (!t) {
            tag = g.add_table("tags");
            tag->add_column(type_String, "label");
            tag->add_empty_row(tags);
            for (size_t i = 0; i < tags; ++i)
                tag->set_string(0, i, "tag " + std::to_string(i));
            t = g.add_table("rows");
            t->add_column(type_Int, "id");
            t->add_column(type_String, "name");
            t->add_column(type_Int, "score");
            t->add_column(type_Double, "ratio");
            t->add_column(type_String, "note");
            t->add_column_link(type_Link, "main", *tag);
            t->add_column_link(type_LinkList, "more", *tag);
            t->add_search_index(0);
        }
        int64_t n = std::min<int64_t>(200000, rows - done);
        size_t first = t->add_empty_row(size_t(n));
        for (int64_t i = 0; i < n; ++i) {
            int64_t id = done + i;
            bench::Row r = make_row(id);
            size_t ndx = first + size_t(i);
            t->set_int(0, ndx, r.id);
            t->set_string(1, ndx, r.name);
            t->set_int(2, ndx, r.score);
            t->set_double(3, ndx, r.ratio);
            t->set_string(4, ndx, note_of(id));
            t->set_link(5, ndx, size_t(id) % tags);
            LinkViewRef list = t->get_linklist_mutable(6, ndx);
            list->add(size_t(id * 7) % tags);
            list->add(size_t(id * 13) % tags);
        }
        sg.commit();
        done += n;
    }
}

// --- the figures, each in a child of its own ---

// A compacted copy holds every row as the file was made: a row in every
// thousand or so, and the last, read against the values it was made of.
void check_rows_as_made(Group& g)
{
    TableRef t = g.get_table("rows");
    check(t && t->size() > 0, "the compacted file lost its rows");
    const size_t tags = 1000;
    const size_t n = t->size();
    auto check_row = [&](size_t ndx) {
        int64_t id = int64_t(ndx);
        bench::Row r = make_row(id);
        ConstLinkViewRef list = t->get_linklist(6, ndx);
        bool same = t->get_int(0, ndx) == r.id && t->get_string(1, ndx) == r.name && t->get_int(2, ndx) == r.score &&
                    t->get_double(3, ndx) == r.ratio && t->get_string(4, ndx) == note_of(id) &&
                    t->get_link(5, ndx) == size_t(id) % tags && list->size() == 2 &&
                    list->get_target_row_index(0) == size_t(id * 7) % tags &&
                    list->get_target_row_index(1) == size_t(id * 13) % tags;
        check(same, ("the compacted file changed row " + std::to_string(ndx)).c_str());
    };
    for (size_t ndx = 0; ndx < n; ndx += 997)
        check_row(ndx);
    check_row(n - 1);
}


void one_compact(const std::string& path, bool encrypted)
{
    InTesselHistoryImpl history(path);
    SharedGroup sg(history, options(Durability::NoSync, encrypted ? key : nullptr));
    Span span;
    check(sg.compact(), "the compaction did not run");
    span.print();
    check_rows_as_made(const_cast<Group&>(sg.begin_read()));
    sg.end_read();
}

// Every value of every row read once, and 2,000 ids found through the
// search index, by a process that opened the file just before: each node is
// translated for the first time, which is where its header is checked.
void one_reads(const std::string& path, bool encrypted)
{
    InTesselHistoryImpl history(path);
    SharedGroup sg(history, options(Durability::NoSync, encrypted ? key : nullptr));
    Span span;
    Group& g = const_cast<Group&>(sg.begin_read());
    TableRef t = g.get_table("rows");
    check(t && t->size() > 0, "the file has no rows");
    const size_t tags = 1000;
    const size_t n = t->size();
    size_t wrong = 0;
    for (size_t ndx = 0; ndx < n; ++ndx) {
        int64_t id = int64_t(ndx);
        bench::Row r = make_row(id);
        ConstLinkViewRef list = t->get_linklist(6, ndx);
        bool same = t->get_int(0, ndx) == r.id && t->get_string(1, ndx) == r.name && t->get_int(2, ndx) == r.score &&
                    t->get_double(3, ndx) == r.ratio && t->get_string(4, ndx).size() == note_of(id).size() &&
                    t->get_link(5, ndx) == size_t(id) % tags && list->size() == 2 &&
                    list->get_target_row_index(0) == size_t(id * 7) % tags &&
                    list->get_target_row_index(1) == size_t(id * 13) % tags;
        wrong += !same;
    }
    for (size_t k = 0; k < 2000; ++k) {
        size_t ndx = k * 7919 % n;
        wrong += t->find_first_int(0, make_row(int64_t(ndx)).id) != ndx;
    }
    span.print();
    check(wrong == 0, "a read returned another value than the file was made with");
    sg.end_read();
}

// 100 commits of one integer each, not synced, on the file at path.
void one_commits(const std::string& path, bool encrypted)
{
    InTesselHistoryImpl history(path);
    SharedGroup sg(history, options(Durability::NoSync, encrypted ? key : nullptr));
    // The first commits settle the free lists.
    for (int i = 0; i < 120; ++i) {
        if (i == 20) {
            Span span;
            for (int j = 0; j < 100; ++j) {
                Group& g = sg.begin_write();
                TableRef t = g.get_table("rows");
                t->set_int(2, size_t(j) * 7919 % t->size(), j);
                sg.commit();
            }
            span.print();
            break;
        }
        Group& g = sg.begin_write();
        TableRef t = g.get_table("rows");
        t->set_int(2, size_t(i) * 104729 % t->size(), i);
        sg.commit();
    }
}

// An open and a close of the file with `others` other sessions joined, of
// this process: each session keeps a description of its own.
void one_sessions(const std::string& path, int others)
{
    struct rlimit lim;
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    std::vector<std::unique_ptr<InTesselHistoryImpl>> histories;
    std::vector<std::unique_ptr<SharedGroup>> sessions;
    for (int i = 0; i < others; ++i) {
        histories.push_back(std::make_unique<InTesselHistoryImpl>(path));
        sessions.push_back(std::make_unique<SharedGroup>(*histories.back(), options(Durability::NoSync)));
    }
    InTesselHistoryImpl history(path);
    // The first open and close set up what a process opens once.
    {
        SharedGroup sg(history, options(Durability::NoSync));
    }
    Span span;
    for (int i = 0; i < 10; ++i) {
        SharedGroup sg(history, options(Durability::NoSync));
    }
    std::printf("cpu=%.6f wall=%.6f syncs=%ld locks=%.1f\n", (cpu_seconds() - span.cpu0) / 10,
                seconds_since(span.wall0) / 10, g_syncs.load() - span.syncs0,
                double(g_lock_requests.load() - span.locks0) / 10);
}

void one_rollback(const std::string& dir, int64_t rows)
{
    std::string path = dir + "/rollback.db";
    InTesselHistoryImpl history(path);
    SharedGroup sg(history, options(Durability::NoSync));
    {
        Group& g = sg.begin_write();
        TableRef t = g.add_table("rows");
        t->add_column(type_Int, "id");
        t->add_column(type_String, "name");
        t->add_column(type_Int, "score");
        t->add_column(type_Double, "ratio");
        sg.commit();
    }
    Group& g = const_cast<Group&>(sg.begin_read());
    TableRef t = g.get_table("rows");
    sg.promote_read_to_write();
    auto start = Clock::now();
    double cpu = cpu_seconds();
    for (int64_t i = 0; i < rows; ++i)
        set_row(*t, t->add_empty_row(), make_row(i));
    double write = seconds_since(start), write_cpu = cpu_seconds() - cpu;
    start = Clock::now();
    cpu = cpu_seconds();
    sg.rollback_and_continue_as_read();
    double rollback = seconds_since(start), rollback_cpu = cpu_seconds() - cpu;
    check(t->size() == 0, "the rollback left rows behind");
    std::printf("cpu=%.6f wall=%.6f write_cpu=%.6f write_wall=%.6f\n", rollback_cpu, rollback, write_cpu, write);
}

int run_one(int argc, char** argv)
{
    std::string what = argv[2];
    if (const char* pin = std::getenv("CHECK_COST_PIN")) {
        cpu_set_t set;
        CPU_ZERO(&set);
        std::stringstream in(pin);
        std::string cpu;
        while (std::getline(in, cpu, ','))
            CPU_SET(std::atoi(cpu.c_str()), &set);
        ::sched_setaffinity(0, sizeof set, &set);
    }
    if (what == "make" && argc == 5)
        make_big_file(argv[3], std::atoll(argv[4]));
    else if (what == "compact" && (argc == 4 || argc == 5))
        one_compact(argv[3], argc == 5 && std::string(argv[4]) == "encrypted");
    else if (what == "reads" && argc == 5)
        one_reads(argv[3], std::string(argv[4]) == "encrypted");
    else if (what == "commits" && argc == 5)
        one_commits(argv[3], std::string(argv[4]) == "encrypted");
    else if (what == "encrypt" && argc == 5) {
        // An encrypted copy of a file, made by this build's compaction.
        bench::copy_database_file(argv[3], argv[4]);
        InTesselHistoryImpl history(argv[4]);
        SharedGroup sg(history, options(Durability::NoSync));
        check(sg.compact(false, util::Optional<const char*>(key)), "the encrypting compaction did not run");
    }
    else if (what == "sessions" && argc == 5)
        one_sessions(argv[3], std::atoi(argv[4]));
    else if (what == "rollback" && argc == 5)
        one_rollback(argv[3], std::atoll(argv[4]));
    else {
        std::fprintf(stderr, "check_cost_bench: unknown figure %s\n", what.c_str());
        return 2;
    }
    std::fflush(stdout);
    return 0;
}

// --- the driver ---

struct Figure {
    double cpu = 0, wall = 0, syncs = 0, locks = 0, write_cpu = 0, write_wall = 0;
};

double field(const std::string& line, const char* name)
{
    std::string key_eq = std::string(" ") + name + "=";
    size_t at = (" " + line).find(key_eq);
    check(at != std::string::npos, "a child printed no figure");
    return std::atof(line.c_str() + at + key_eq.size() - 1);
}

// Runs `program --one args...` and reads its last line of figures.
Figure run_child(const std::string& program, const std::vector<std::string>& args, const char* pin)
{
    int out[2];
    check(::pipe(out) == 0, "pipe");
    pid_t pid = ::fork();
    check(pid >= 0, "fork");
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        if (pin)
            ::setenv("CHECK_COST_PIN", pin, 1);
        else
            ::unsetenv("CHECK_COST_PIN");
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        argv.push_back(const_cast<char*>("--one"));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        std::perror("execv");
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, size_t(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    check(WIFEXITED(status) && WEXITSTATUS(status) == 0, ("a child failed: " + program + " " + args[0]).c_str());
    Figure f;
    size_t last = text.rfind("\ncpu=");
    last = last == std::string::npos ? (text.compare(0, 4, "cpu=") == 0 ? 0 : last) : last + 1;
    if (last == std::string::npos)
        return f;
    std::string line = text.substr(last, text.find('\n', last) - last);
    f.cpu = field(line, "cpu");
    f.wall = field(line, "wall");
    if (line.find("syncs=") != std::string::npos) {
        f.syncs = field(line, "syncs");
        f.locks = field(line, "locks");
    }
    if (line.find("write_cpu=") != std::string::npos) {
        f.write_cpu = field(line, "write_cpu");
        f.write_wall = field(line, "write_wall");
    }
    return f;
}

const char* verdict(bool met)
{
    return met ? "met" : "missed";
}

// The system's load averages over 1, 5 and 15 minutes.
std::string load_average()
{
    std::FILE* f = std::fopen("/proc/loadavg", "r");
    if (!f)
        return "unknown";
    double a = 0, b = 0, c = 0;
    int n = std::fscanf(f, "%lf %lf %lf", &a, &b, &c);
    std::fclose(f);
    if (n != 3)
        return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", a, b, c);
    return text;
}

struct Pairs {
    std::vector<Figure> a, b;
    std::vector<double> cpu_ratio, wall_ratio;
};

// Runs `pairs` pairs of the figure, this build first in even pairs and the
// peer first in odd ones; prepare() runs before each child.
template <class Prepare>
Pairs run_pairs(const std::string& self, const std::string& peer, int pairs, const char* pin,
                const std::vector<std::string>& args, Prepare&& prepare)
{
    Pairs p;
    for (int i = 0; i < pairs; ++i) {
        Figure a, b;
        for (int k = 0; k < 2; ++k) {
            bool self_now = (k == 0) == (i % 2 == 0);
            prepare();
            (self_now ? a : b) = run_child(self_now ? self : peer, args, pin);
        }
        p.a.push_back(a);
        p.b.push_back(b);
        p.cpu_ratio.push_back(a.cpu / b.cpu);
        p.wall_ratio.push_back(a.wall / b.wall);
    }
    return p;
}

template <class Get>
double median_of(const std::vector<Figure>& v, Get get)
{
    std::vector<double> x;
    for (const Figure& f : v)
        x.push_back(get(f));
    return median(x);
}

} // namespace

int main(int argc, char** argv)
{
    try {
        if (argc >= 3 && std::string(argv[1]) == "--one")
            return run_one(argc, argv);
        std::string self = "/proc/self/exe";
        {
            char buf[4096];
            ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
            check(n > 0, "readlink");
            self.assign(buf, size_t(n));
        }
        std::string peer = self + "_peer";
        int pairs = 6;
        int64_t mb = 400;
        std::string pin = "4,5";
        std::string dir_arg;
        // One figure alone: compact, reads, commits, sessions or rollback.
        std::string only;
        auto wants = [&](const char* figure) {
            return only.empty() || only == figure;
        };
        for (int i = 1; i + 1 < argc; i += 2) {
            std::string a = argv[i];
            if (a == "--peer")
                peer = argv[i + 1];
            else if (a == "--pairs")
                pairs = std::atoi(argv[i + 1]);
            else if (a == "--mb")
                mb = std::atoll(argv[i + 1]);
            else if (a == "--pin")
                pin = argv[i + 1];
            else if (a == "--dir")
                dir_arg = argv[i + 1];
            else if (a == "--only")
                only = argv[i + 1];
        }
        check(::access(peer.c_str(), X_OK) == 0, ("no peer build at " + peer + " (--peer)").c_str());
        BenchDir scratch;
        std::string dir = dir_arg.empty() ? scratch.path : dir_arg;
        if (!dir_arg.empty())
            util::try_make_dir(dir);
        std::string big = dir + "/big.tessel";
        std::string enc = dir + "/big-encrypted.tessel";
        std::string work = dir + "/work.tessel";
        std::printf("this build: %s\npeer build: %s\n", self.c_str(), peer.c_str());
        // A file a run before made in the same --dir is used again.
        if (!util::File::exists(big))
            run_child(self, {"make", big, std::to_string(mb)}, nullptr);
        if (!util::File::exists(enc))
            run_child(self, {"encrypt", big, enc}, nullptr);
        std::printf("file: %.0f MB, encrypted copy %.0f MB; %d pairs each\n",
                    double(util::File(big).get_size()) / 1e6, double(util::File(enc).get_size()) / 1e6, pairs);
        std::fflush(stdout);

        for (const char* load : {"pinned", "all cores"}) {
            const char* cpus = std::string(load) == "pinned" ? pin.c_str() : nullptr;
            std::printf("\n== %s%s%s, load %s ==\n", load, cpus ? " to cores " : "", cpus ? cpus : "",
                        load_average().c_str());
            auto fresh = [&](const std::string& from) {
                return [&, from] {
                    bench::copy_database_file(from, work);
                };
            };

            if (wants("compact")) {
                Pairs c = run_pairs(self, peer, pairs, cpus, {"compact", work}, fresh(big));
                double cr = median(c.cpu_ratio);
                std::printf("compact() of %.0f MB: cpu %.3f s vs %.3f s, wall %.3f s vs %.3f s\n",
                            double(util::File(big).get_size()) / 1e6, median_of(c.a, [](const Figure& f) { return f.cpu; }),
                            median_of(c.b, [](const Figure& f) { return f.cpu; }),
                            median_of(c.a, [](const Figure& f) { return f.wall; }),
                            median_of(c.b, [](const Figure& f) { return f.wall; }));
                std::printf("bar: compact() cpu within 1.2x the peer's: %.2fx (wall %.2fx)  %s\n", cr,
                            median(c.wall_ratio), verdict(cr <= 1.2));
                // The same of the encrypted file, whose copy is written and
                // read back through the encryption: a figure beside the bar.
                Pairs e = run_pairs(self, peer, pairs, cpus, {"compact", work, "encrypted"}, fresh(enc));
                std::printf("compact() of the encrypted copy: cpu %.3f s vs %.3f s (%.2fx), wall %.3f s vs %.3f s "
                            "(%.2fx)\n",
                            median_of(e.a, [](const Figure& f) { return f.cpu; }),
                            median_of(e.b, [](const Figure& f) { return f.cpu; }), median(e.cpu_ratio),
                            median_of(e.a, [](const Figure& f) { return f.wall; }),
                            median_of(e.b, [](const Figure& f) { return f.wall; }), median(e.wall_ratio));
            }

            if (wants("reads")) {
                // The file is only read: no fresh copy before each child.
                auto as_is = [] {};
                Pairs n = run_pairs(self, peer, pairs, cpus, {"reads", big, "plain"}, as_is);
                Pairs e = run_pairs(self, peer, pairs, cpus, {"reads", enc, "encrypted"}, as_is);
                for (auto [name, p] : {std::pair<const char*, Pairs*>{"plain", &n}, {"encrypted", &e}}) {
                    std::printf("every value read once by a fresh process, %s: cpu %.3f s vs %.3f s, wall %.3f s vs "
                                "%.3f s\n",
                                name, median_of(p->a, [](const Figure& f) { return f.cpu; }),
                                median_of(p->b, [](const Figure& f) { return f.cpu; }),
                                median_of(p->a, [](const Figure& f) { return f.wall; }),
                                median_of(p->b, [](const Figure& f) { return f.wall; }));
                    double r = median(p->cpu_ratio);
                    std::printf("bar: reads, %s, cpu within 1.03x the peer's: %.3fx  %s\n", name, r,
                                verdict(r <= 1.03));
                }
            }

            if (wants("commits")) {
                Pairs e = run_pairs(self, peer, pairs, cpus, {"commits", work, "encrypted"}, fresh(enc));
                Pairs n = run_pairs(self, peer, pairs, cpus, {"commits", work, "plain"}, fresh(big));
                double e_syncs = median_of(e.a, [](const Figure& f) { return f.syncs; });
                std::printf("100 NoSync one-integer commits, encrypted: cpu %.2f ms vs %.2f ms, wall %.2f ms vs "
                            "%.2f ms, syncs %.0f vs %.0f\n",
                            1e3 * median_of(e.a, [](const Figure& f) { return f.cpu; }),
                            1e3 * median_of(e.b, [](const Figure& f) { return f.cpu; }),
                            1e3 * median_of(e.a, [](const Figure& f) { return f.wall; }),
                            1e3 * median_of(e.b, [](const Figure& f) { return f.wall; }), e_syncs,
                            median_of(e.b, [](const Figure& f) { return f.syncs; }));
                std::printf("100 NoSync one-integer commits, plain:     cpu %.2f ms vs %.2f ms, wall %.2f ms vs "
                            "%.2f ms, syncs %.0f vs %.0f\n",
                            1e3 * median_of(n.a, [](const Figure& f) { return f.cpu; }),
                            1e3 * median_of(n.b, [](const Figure& f) { return f.cpu; }),
                            1e3 * median_of(n.a, [](const Figure& f) { return f.wall; }),
                            1e3 * median_of(n.b, [](const Figure& f) { return f.wall; }),
                            median_of(n.a, [](const Figure& f) { return f.syncs; }),
                            median_of(n.b, [](const Figure& f) { return f.syncs; }));
                std::printf("  encrypted / plain commit cpu: %.1fx (peer %.1fx)\n",
                            median_of(e.a, [](const Figure& f) { return f.cpu; }) /
                                median_of(n.a, [](const Figure& f) { return f.cpu; }),
                            median_of(e.b, [](const Figure& f) { return f.cpu; }) /
                                median_of(n.b, [](const Figure& f) { return f.cpu; }));
                std::printf("bar: 100 encrypted NoSync commits make no fsync or fdatasync: %.0f  %s\n", e_syncs,
                            verdict(e_syncs == 0));
            }

            if (wants("sessions")) {
                std::string sessions_file = dir + "/sessions.tessel";
                auto no_prepare = [] {};
                std::vector<double> alone_locks, many_locks;
                for (int others : {0, 100, 800}) {
                    Pairs s = run_pairs(self, peer, std::max(2, pairs / 2), cpus,
                                        {"sessions", sessions_file, std::to_string(others)}, no_prepare);
                    double locks = median_of(s.a, [](const Figure& f) { return f.locks; });
                    (others == 0 ? alone_locks : many_locks).push_back(locks);
                    std::printf("open+close with %d others joined: lock requests %.1f vs %.1f, wall %.3f ms vs %.3f "
                                "ms, cpu %.3f ms vs %.3f ms\n",
                                others, locks, median_of(s.b, [](const Figure& f) { return f.locks; }),
                                1e3 * median_of(s.a, [](const Figure& f) { return f.wall; }),
                                1e3 * median_of(s.b, [](const Figure& f) { return f.wall; }),
                                1e3 * median_of(s.a, [](const Figure& f) { return f.cpu; }),
                                1e3 * median_of(s.b, [](const Figure& f) { return f.cpu; }));
            }
            double bound = 1.5 * alone_locks[0] + 10;
            std::printf("bar: open+close among 100 others <= 1.5x (+10) the lock requests alone: %.1f <= %.1f  %s\n",
                        many_locks[0], bound, verdict(many_locks[0] <= bound));
            }

            if (wants("rollback")) {
                auto fresh_rollback_file = [&] {
                    util::try_remove_dir_recursive(dir + "/rollback.db.management");
                    util::File::try_remove(dir + "/rollback.db.lock");
                    util::File::try_remove(dir + "/rollback.db");
                };
                Pairs r = run_pairs(self, peer, pairs, cpus, {"rollback", dir, "100000"}, fresh_rollback_file);
                double rw = median_of(r.a, [](const Figure& f) { return f.wall / f.write_wall; });
                double rwp = median_of(r.b, [](const Figure& f) { return f.wall / f.write_wall; });
                std::printf("rollback of 100,000 new rows: %.2f ms (write %.2f ms) vs %.2f ms (write %.2f ms)\n",
                            1e3 * median_of(r.a, [](const Figure& f) { return f.wall; }),
                            1e3 * median_of(r.a, [](const Figure& f) { return f.write_wall; }),
                            1e3 * median_of(r.b, [](const Figure& f) { return f.wall; }),
                            1e3 * median_of(r.b, [](const Figure& f) { return f.write_wall; }));
                std::printf("bar: rollback <= the write it undoes: %.2fx (peer %.2fx)  %s\n", rw, rwp,
                            verdict(rw <= 1.0));
            }
            std::fflush(stdout);
        }
    }
    catch (const std::exception& e) {
        std::fprintf(stderr, "check_cost_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
