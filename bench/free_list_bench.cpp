// The free list over a device's life: many one-object commits of a keyed
// object (an integer key, a 32-byte string and a double) in three shapes,
// each holding its own bars:
//
//   keyed    a synchronised file that no server has seen, the key a primary
//            key, without syncing to disk: its history keeps the changeset
//            of every commit and erases every transaction log once no
//            snapshot needs it, so the two lie side by side (1,000,000);
//   history  a plain file with its in-file history, the key indexed, without
//            syncing to disk (300,000);
//   durable  the same table, every commit synced to disk (50,000).
//
// At each checkpoint it prints the free list's entries, the file's size and
// free bytes, and the cost per commit since the last one. Bars: the entries
// at the end at most 1.5 x those at the reference count (100,000, or a tenth
// of a shorter life), the cost per commit of the last stretch at most 1.5 x
// that between half the reference count and the reference count, and the
// file at most 1.3 x the bytes it holds live. Every object is read back at
// the end.
//
// The two stretches of the cost bar lie far apart in time, and a machine's
// speed drifts over seconds by more than the bar's margin. So the bar is
// judged on the same two stretches run again, each from a copy of the file
// taken just before it, in alternating slices: a drift then falls on both
// alike. A copy that loses an object or ends far from the whole run fails
// the benchmark.
//
// Usage: free_list_bench [keyed COMMITS] [history COMMITS] [durable COMMITS]
// (all three at their default counts without arguments; a shape named
// without a count runs at its default)

#include <tessel/util/file.hpp>

#include <support/keyed_file.hpp>

#include "bench_dir.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tessel;

namespace {

using Clock = std::chrono::steady_clock;

enum class Shape { keyed, history, durable };

struct ShapeInfo {
    Shape shape;
    const char* name;
    size_t default_commits;
};

constexpr ShapeInfo shapes[] = {
    {Shape::keyed, "keyed", 1000000},
    {Shape::history, "history", 300000},
    {Shape::durable, "durable", 50000},
};

std::string keyed_string(int64_t key)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "object %025lld", static_cast<long long>(key));
    return buf;
}

double keyed_double(int64_t key)
{
    return double(key) * 0.25 + 0.125;
}

struct Checkpoint {
    size_t commits;
    size_t entries;
    uint64_t file_size;
    uint64_t free_bytes;
    double us_per_commit; // since the checkpoint before
};

size_t reference_count(size_t commits)
{
    return commits >= 300000 ? 100000 : commits / 10;
}

std::vector<size_t> checkpoints(size_t commits)
{
    size_t ref = reference_count(commits);
    std::vector<size_t> at = {ref / 2, ref};
    size_t step = commits >= 1000000 ? 100000 : commits / 10;
    for (size_t c = step; c <= commits; c += step) {
        if (c > ref)
            at.push_back(c);
    }
    if (at.back() != commits)
        at.push_back(commits);
    // The last stretch is measured over as many commits as the reference
    // one.
    if (commits - ref / 2 > at[at.size() - 2])
        at.insert(at.end() - 1, commits - ref / 2);
    return at;
}

// The two stretches of the cost bar timed again side by side.
struct Paired {
    double early_us; // per commit
    double late_us;
};

constexpr size_t paired_slices = 50;

// Copies are taken this many commits before their stretch, and those commits
// are run untimed after opening, so that opening and first faults fall
// outside the slices.
size_t warm_commits(size_t stretch)
{
    return stretch / 20;
}

void add_object(test::KeyedFile& target, size_t i)
{
    target.add(int64_t(i), keyed_string(int64_t(i)), keyed_double(int64_t(i)));
}

// What differs from the objects the first count commits added; empty when
// nothing does.
std::string objects_fault(test::KeyedFile& target, size_t count)
{
    return target.fault(count, 1, [](size_t key) { return keyed_string(int64_t(key)); },
                        [](size_t key) { return keyed_double(int64_t(key)); });
}

// Runs `stretch` commits on each copy, from the commit counts `early_from`
// and `late_from`, in slices of the two in turn (early, late, late, early,
// ...), and holds each copy to the whole run's end.
Paired run_paired(const ShapeInfo& info, const std::string& early_path, const std::string& late_path,
                  size_t early_from, size_t late_from, size_t stretch, const Checkpoint& early_end,
                  const Checkpoint& late_end)
{
    Durability durability = info.shape == Shape::durable ? Durability::Full : Durability::NoSync;
    bool synchronised = info.shape == Shape::keyed;
    test::KeyedFile early(early_path, synchronised, durability);
    test::KeyedFile late(late_path, synchronised, durability);
    size_t warm = warm_commits(stretch);
    for (size_t i = 0; i < warm; ++i) {
        add_object(early, early_from - warm + i);
        add_object(late, late_from - warm + i);
    }
    double us[2] = {0, 0};
    test::KeyedFile* files[2] = {&early, &late};
    size_t from[2] = {early_from, late_from};
    size_t slice = stretch / paired_slices;
    for (size_t s = 0; s < paired_slices; ++s) {
        size_t n = s + 1 == paired_slices ? stretch - slice * s : slice;
        for (int k = 0; k < 2; ++k) {
            int which = (s % 2 == 0) == (k == 0) ? 0 : 1;
            auto start = Clock::now();
            for (size_t i = 0; i < n; ++i)
                add_object(*files[which], from[which] + slice * s + i);
            us[which] += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        }
    }
    // A session's writer keeps hints of where it wrote last, which a copy
    // opens without: its nodes go a little elsewhere, so it is held to the
    // objects it must hold and to a free list and a file near the whole
    // run's.
    auto check = [&](test::KeyedFile& copy, const std::string& path, const Checkpoint& end) {
        std::string fault = objects_fault(copy, end.commits);
        size_t entries = copy.free_list_entries();
        uint64_t size = util::File(path).get_size();
        std::printf("  its copy at %zu commits ended with %zu entries and %.2f MB, the whole run with %zu and %.2f\n",
                    end.commits - stretch - warm, entries, double(size) / 1e6, end.entries,
                    double(end.file_size) / 1e6);
        std::fflush(stdout);
        // Near: within the bars' own factor, give or take a few entries
        // and a megabyte.
        auto near = [](double a, double b, double slack) { return a <= 1.5 * b + slack && b <= 1.5 * a + slack; };
        bool near_run = near(double(entries), double(end.entries), 16) &&
                        near(double(size) / 1e6, double(end.file_size) / 1e6, 1);
        if (fault.empty() && !near_run)
            fault = "ended far from the whole run";
        if (!fault.empty())
            throw std::runtime_error("free_list_bench: the copy of the " + std::string(info.name) + " file at " +
                                     std::to_string(end.commits - stretch - warm) + " commits " + fault);
    };
    check(early, early_path, early_end);
    check(late, late_path, late_end);
    return {us[0] / double(stretch), us[1] / double(stretch)};
}

void remove_file(const std::string& path)
{
    util::File::try_remove(path);
    util::File::try_remove(path + ".lock");
    util::try_remove_dir_recursive(path + ".management");
}

void bar(bool ok, const std::string& what)
{
    std::printf("  %-76s %s\n", what.c_str(), ok ? "met" : "MISSED");
}

bool run(const std::string& dir, const ShapeInfo& info, size_t commits)
{
    std::string path = dir + "/" + info.name + ".tessel";
    std::vector<size_t> at = checkpoints(commits);
    std::vector<Checkpoint> points;
    size_t stretch = reference_count(commits) / 2;
    size_t early_from = stretch;
    size_t late_from = commits - stretch;
    size_t warm = warm_commits(stretch);
    std::string early_path = dir + "/" + info.name + "-early.tessel";
    std::string late_path = dir + "/" + info.name + "-late.tessel";
    std::printf("\n%s: %zu one-object commits\n", info.name, commits);
    std::printf("  %9s %9s %10s %10s %11s\n", "commits", "entries", "file MB", "free MB", "us/commit");
    {
        test::KeyedFile target(path, info.shape == Shape::keyed,
                               info.shape == Shape::durable ? Durability::Full : Durability::NoSync);
        util::File file(path);
        size_t next = 0;
        size_t last = 0;
        auto start = Clock::now();
        for (size_t i = 0; i < commits; ++i) {
            if (i == early_from - warm || i == late_from - warm) {
                auto copying = Clock::now();
                const std::string& copy = i == early_from - warm ? early_path : late_path;
                util::File::copy(path, copy);
                // Written out before the run goes on, not while it is
                // timed.
                util::File(copy, util::File::access_ReadWrite).sync();
                start += Clock::now() - copying;
            }
            add_object(target, i);
            if (i + 1 == at[next]) {
                double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
                Checkpoint p{i + 1, target.free_list_entries(), file.get_size(), target.sg().get_free_space(),
                             us / double(i + 1 - last)};
                points.push_back(p);
                std::printf("  %9zu %9zu %10.2f %10.2f %11.1f\n", p.commits, p.entries, double(p.file_size) / 1e6,
                            double(p.free_bytes) / 1e6, p.us_per_commit);
                std::fflush(stdout);
                last = i + 1;
                ++next;
                start = Clock::now();
            }
        }
        std::string fault = objects_fault(target, commits);
        if (!fault.empty())
            throw std::runtime_error("free_list_bench: the " + std::string(info.name) + " file " + fault);
    }
    remove_file(path);

    const Checkpoint& ref = points[1];
    const Checkpoint& end = points.back();
    Paired paired = run_paired(info, early_path, late_path, early_from, late_from, stretch, ref, end);
    remove_file(early_path);
    remove_file(late_path);
    std::printf("  the two stretches again, in alternating slices: %.1f and %.1f us/commit (%.2f x)\n",
                paired.early_us, paired.late_us, paired.late_us / paired.early_us);
    std::string n = std::to_string(commits);
    std::string r = std::to_string(ref.commits);
    bool ok = true;
    auto check = [&](bool met, const std::string& what) {
        bar(met, what);
        ok = ok && met;
    };
    check(double(end.entries) <= 1.5 * double(ref.entries),
          std::string(info.name) + ": free-list entries at " + n + " <= 1.5 x those at " + r);
    check(paired.late_us <= 1.5 * paired.early_us,
          std::string(info.name) + ": cost per commit, last stretch <= 1.5 x that up to " + r);
    uint64_t live = end.file_size - end.free_bytes;
    check(double(end.file_size) <= 1.3 * double(live),
          std::string(info.name) + ": file <= 1.3 x the bytes it holds live");
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::pair<const ShapeInfo*, size_t>> runs;
    for (int i = 1; i < argc; ++i) {
        const ShapeInfo* info = nullptr;
        for (const ShapeInfo& s : shapes) {
            if (std::string(argv[i]) == s.name)
                info = &s;
        }
        if (!info) {
            std::fprintf(stderr, "usage: free_list_bench [keyed|history|durable [COMMITS >= 100]]...\n");
            return 2;
        }
        size_t commits = info->default_commits;
        if (i + 1 < argc && std::atoll(argv[i + 1]) > 0)
            commits = size_t(std::atoll(argv[++i]));
        if (commits < 100) {
            std::fprintf(stderr, "free_list_bench: at least 100 commits\n");
            return 2;
        }
        runs.emplace_back(info, commits);
    }
    if (runs.empty()) {
        for (const ShapeInfo& s : shapes)
            runs.emplace_back(&s, s.default_commits);
    }
    bench::BenchDir dir;
    bool ok = true;
    for (auto [info, commits] : runs)
        ok = run(dir.path, *info, commits) && ok;
    std::printf("\n%s\n", ok ? "every bar met" : "a bar MISSED");
    return 0;
}
