// The cost of a small commit's checks of the free list: one integer set in
// a file of 10,000,000 rows (about 500 MB) and in one of 420,000 rows
// (about 21 MB), without syncing and synced to disk; and on an encrypted
// file of 500 MB without syncing. Each case runs in this build and in a
// peer build of the same source (another version of the library, given by
// --peer: bench/CMakeLists builds commit_check_bench_peer from the tree
// TESSEL_BENCH_PEER_TREE names), in turns - this, the peer, this, ... -
// each turn a fresh process on the same file, and the ratio of their costs
// is taken turn by turn: the machine's speed drifts between turns by more
// than the bars. The series run twice: pinned to two cores (--pin, default
// 4,5) and on every core.
//
// Bars (the median of the pairs' ratios, this build over the peer): the
// commit without syncing within 1.05x at 500 MB (wall), the synced one
// within 1.05x at 21 MB (wall) and at 500 MB (CPU: its wall is the disk's).
// The other cases are printed for what they show.
//
// Usage:
//   commit_check_bench [--peer PATH] [--dir DIR] [--pairs N] [--pin CPUS] [CASE ...]
//       CASE: nosync-503 nosync-21 durable-21 durable-500 encrypted-500
//       (all without any). DIR keeps the files between runs (they take a
//       minute to make); without it they are made in a scratch directory.
//       CPUS "" runs on every core only.
//   commit_check_bench run CASE FILE COMMITS
//       one turn: opens FILE, makes warm-up commits, then COMMITS timed
//       ones, and prints "per-commit WALL_NS CPU_NS". The peer build is
//       driven through this form, so it must accept it.

#include <tessel/group_shared.hpp>
#include <tessel/history.hpp>
#include <tessel/table.hpp>
#include <tessel/util/file.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tessel;

namespace {

using Clock = std::chrono::steady_clock;

const char g_key[] = "1234567890123456789012345678901234567890123456789012345678901234";

struct Case {
    const char* name;
    size_t rows;
    Durability durability;
    bool encrypted;
    size_t commits;
    // The bar on the median ratio, or 0 for none, and whether it is on
    // the CPU time rather than the wall time.
    double bar;
    bool cpu_bar = false;
};

const Case g_cases[] = {
    {"nosync-503", 10000000, Durability::NoSync, false, 20000, 1.05},
    {"nosync-21", 230000, Durability::NoSync, false, 20000, 0},
    {"durable-21", 230000, Durability::Full, false, 1000, 1.05},
    {"durable-500", 10000000, Durability::Full, false, 300, 1.05, true},
    {"encrypted-500", 10000000, Durability::NoSync, true, 300, 0},
};

const Case* find_case(const std::string& name)
{
    for (const Case& c : g_cases) {
        if (name == c.name)
            return &c;
    }
    return nullptr;
}

double cpu_seconds()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + 1e-6 * double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// Rows of an integer key, an integer value and a string of 20 characters.
void make_file(const Case& c, const std::string& path)
{
    std::unique_ptr<Replication> repl = make_in_file_history(path);
    SharedGroup sg(*repl, SessionOptions(Durability::NoSync, c.encrypted ? g_key : nullptr));
    const size_t batch = 1000000;
    for (size_t done = 0; done < c.rows; done += batch) {
        Group& g = sg.begin_write();
        TableRef t = g.get_table("rows");
        if (!t) {
            t = g.add_table("rows");
            t->add_column(type_Int, "key");
            t->add_column(type_Int, "value");
            t->add_column(type_String, "text");
        }
        size_t n = std::min(batch, c.rows - done);
        size_t first = t->size();
        t->add_empty_row(n);
        char text[32];
        for (size_t i = 0; i < n; ++i) {
            size_t row = first + i;
            t->set_int(0, row, int64_t(row));
            t->set_int(1, row, int64_t(row * 7 % 1000003));
            std::snprintf(text, sizeof text, "row %016zu", row);
            t->set_string(2, row, text);
        }
        sg.commit();
    }
}

// One turn: what the peer build runs too.
int run_turn(const Case& c, const std::string& path, size_t commits)
{
    std::unique_ptr<Replication> repl = make_in_file_history(path);
    SharedGroup sg(*repl, SessionOptions(c.durability, c.encrypted ? g_key : nullptr));
    // Each turn sets other rows, unless COMMIT_CHECK_SEED fixes them (to
    // count a build's instructions against another's on the same work).
    const char* seed = std::getenv("COMMIT_CHECK_SEED");
    uint64_t state = (seed ? std::strtoull(seed, nullptr, 10) : uint64_t(::getpid())) * 0x9E3779B97F4A7C15ull + 1;
    size_t last_row = 0;
    int64_t last_value = 0;
    auto commit_one = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        Group& g = sg.begin_write();
        TableRef t = g.get_table("rows");
        last_row = size_t((state >> 17) % t->size());
        last_value = int64_t(state >> 40);
        t->set_int(1, last_row, last_value);
        sg.commit();
    };
    for (size_t i = 0; i < commits / 10 + 5; ++i)
        commit_one();
    double cpu = cpu_seconds();
    auto start = Clock::now();
    for (size_t i = 0; i < commits; ++i)
        commit_one();
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    cpu = cpu_seconds() - cpu;
    // The last commit reads back, and the table holds every row.
    {
        auto t = const_cast<Group&>(sg.begin_read()).get_table("rows");
        if (t->size() != c.rows || t->get_int(1, last_row) != last_value) {
            std::fprintf(stderr, "the file does not read back what was committed\n");
            return 1;
        }
        sg.end_read();
    }
    std::printf("per-commit %.0f %.0f\n", wall / double(commits) * 1e9, cpu / double(commits) * 1e9);
    return 0;
}

struct Turn {
    double wall_ns = 0;
    double cpu_ns = 0;
};

// Runs `program run CASE FILE COMMITS`, on the cores pin names (every
// core when empty), and reads its figures.
Turn drive(const std::string& program, const Case& c, const std::string& path, const std::string& pin)
{
    std::string command = (pin.empty() ? "" : "taskset -c " + pin + " ") + "'" + program + "' run " + c.name + " '" +
                          path + "' " + std::to_string(c.commits);
    FILE* out = ::popen(command.c_str(), "r");
    if (!out)
        throw std::runtime_error("cannot run " + program);
    Turn turn;
    char line[256];
    bool got = false;
    while (std::fgets(line, sizeof line, out)) {
        if (std::sscanf(line, "per-commit %lf %lf", &turn.wall_ns, &turn.cpu_ns) == 2)
            got = true;
    }
    int status = ::pclose(out);
    if (!got || status != 0)
        throw std::runtime_error(command + " printed no figures");
    return turn;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string self_path()
{
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        throw std::runtime_error("cannot find this program");
    return std::string(buf, size_t(n));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "run") == 0) {
        const Case* c = argc == 5 ? find_case(argv[2]) : nullptr;
        if (!c) {
            std::fprintf(stderr, "usage: %s run CASE FILE COMMITS\n", argv[0]);
            return 2;
        }
        return run_turn(*c, argv[3], size_t(std::strtoull(argv[4], nullptr, 10)));
    }
    std::string peer, dir, pin = "4,5";
    size_t pairs = 6;
    std::vector<const Case*> cases;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--peer" && i + 1 < argc)
            peer = argv[++i];
        else if (arg == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (arg == "--pin" && i + 1 < argc)
            pin = argv[++i];
        else if (arg == "--pairs" && i + 1 < argc)
            pairs = std::max<size_t>(1, size_t(std::strtoull(argv[++i], nullptr, 10)));
        else if (const Case* c = find_case(arg))
            cases.push_back(c);
        else {
            std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
            return 2;
        }
    }
    if (cases.empty()) {
        for (const Case& c : g_cases)
            cases.push_back(&c);
    }
    bool scratch = dir.empty();
    if (scratch)
        dir = util::make_temp_dir();
    const std::string self = self_path();
    bool all_met = true;
    for (const Case* c : cases) {
        std::string path = dir + "/" + std::string(c->encrypted ? "encrypted-" : "plain-") + std::to_string(c->rows) +
                           ".tessel";
        if (!util::File::exists(path)) {
            auto start = Clock::now();
            make_file(*c, path);
            std::printf("%s: made %s in %.1f s\n", c->name, path.c_str(),
                        std::chrono::duration<double>(Clock::now() - start).count());
        }
        std::printf("%s: %zu rows, %.1f MB, %zu commits a turn\n", c->name, c->rows,
                    double(util::File(path).get_size()) / 1e6, c->commits);
        std::vector<std::string> series{""};
        if (!pin.empty())
            series.insert(series.begin(), pin);
        for (const std::string& cores : series) {
            const std::string where = cores.empty() ? "all cores" : "pinned to " + cores;
            std::printf("  %s\n", where.c_str());
            std::vector<double> wall_ratios, cpu_ratios;
            for (size_t p = 0; p < pairs; ++p) {
                Turn a = drive(self, *c, path, cores);
                if (peer.empty()) {
                    std::printf("  turn %zu: %.1f us wall, %.1f us cpu a commit\n", p + 1, a.wall_ns / 1e3,
                                a.cpu_ns / 1e3);
                    continue;
                }
                Turn b = drive(peer, *c, path, cores);
                wall_ratios.push_back(a.wall_ns / b.wall_ns);
                cpu_ratios.push_back(a.cpu_ns / b.cpu_ns);
                std::printf(
                    "  pair %zu: this %.1f us wall %.1f us cpu, peer %.1f us wall %.1f us cpu: %.3fx wall %.3fx cpu\n",
                    p + 1, a.wall_ns / 1e3, a.cpu_ns / 1e3, b.wall_ns / 1e3, b.cpu_ns / 1e3, wall_ratios.back(),
                    cpu_ratios.back());
            }
            if (peer.empty())
                continue;
            double wall = median(wall_ratios), cpu = median(cpu_ratios);
            std::printf("%s (%s): median of %zu pairs %.3fx wall, %.3fx cpu", c->name, where.c_str(), pairs, wall, cpu);
            if (c->bar > 0) {
                bool met = (c->cpu_bar ? cpu : wall) <= c->bar;
                all_met = all_met && met;
                std::printf(": bar %.2fx %s %s", c->bar, c->cpu_bar ? "cpu" : "wall", met ? "met" : "missed");
            }
            std::printf("\n");
        }
    }
    if (scratch)
        util::try_remove_dir_recursive(dir);
    return all_met ? 0 : 1;
}
