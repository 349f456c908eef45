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
// speed drifts over seconds by more than the bar's margin. So a second
// session, on a file of its own, makes the same commits up to the early
// stretch while the run waits before its last stretch; the two stretches
// then take turns in slices, so that a drift falls on both alike. Each is
// still timed in a session that made every commit before it, as one long
// run would. The second file must match the first at the reference count,
// object for object and in free-list entries and size.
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

// Fifty slices a stretch: with ten, a drift of a few seconds still fell on
// one stretch more than the other.
constexpr size_t paired_slices = 50;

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
    std::string early_path = dir + "/" + info.name + "-early.tessel";
    bool synchronised = info.shape == Shape::keyed;
    Durability durability = info.shape == Shape::durable ? Durability::Full : Durability::NoSync;
    std::vector<size_t> at = checkpoints(commits);
    std::vector<Checkpoint> points;
    size_t ref_count = reference_count(commits);
    size_t stretch = ref_count / 2;
    size_t early_from = ref_count - stretch;
    size_t late_from = commits - stretch;
    double us[2] = {0, 0};
    std::printf("\n%s: %zu one-object commits\n", info.name, commits);
    std::printf("  %9s %9s %10s %10s %11s\n", "commits", "entries", "file MB", "free MB", "us/commit");
    {
        test::KeyedFile target(path, synchronised, durability);
        util::File file(path);
        auto checkpoint = [&](test::KeyedFile& of, util::File& its_file, size_t count, double us_per_commit) {
            Checkpoint p{count, of.free_list_entries(), its_file.get_size(), of.sg().get_free_space(),
                         us_per_commit};
            std::printf("  %9zu %9zu %10.2f %10.2f %11.1f\n", p.commits, p.entries, double(p.file_size) / 1e6,
                        double(p.free_bytes) / 1e6, p.us_per_commit);
            std::fflush(stdout);
            return p;
        };
        size_t next = 0;
        size_t last = 0;
        auto start = Clock::now();
        for (size_t i = 0; i < late_from; ++i) {
            add_object(target, i);
            if (i + 1 == at[next]) {
                double us_run = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
                points.push_back(checkpoint(target, file, i + 1, us_run / double(i + 1 - last)));
                last = i + 1;
                ++next;
                start = Clock::now();
            }
        }

        // A second session on a file of its own commits the same objects
        // up to the early stretch. From there the two stretches take turns
        // in slices (early, late, late, early, ...), so that the machine's
        // drift falls on both alike, and each is still timed in a session
        // that has made every commit before it.
        test::KeyedFile early(early_path, synchronised, durability);
        util::File early_file(early_path);
        for (size_t i = 0; i < early_from; ++i)
            add_object(early, i);
        test::KeyedFile* files[2] = {&early, &target};
        size_t from[2] = {early_from, late_from};
        size_t slice = stretch / paired_slices;
        for (size_t s = 0; s < paired_slices; ++s) {
            size_t n = s + 1 == paired_slices ? stretch - slice * s : slice;
            for (int k = 0; k < 2; ++k) {
                int which = (s % 2 == 0) == (k == 0) ? 0 : 1;
                auto begin = Clock::now();
                for (size_t i = 0; i < n; ++i)
                    add_object(*files[which], from[which] + slice * s + i);
                us[which] += std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
            }
        }
        points.push_back(checkpoint(target, file, commits, us[1] / double(stretch)));
        std::printf("  the stretch from %zu to %zu commits again, on a second file, in turns with the last:\n",
                    early_from, ref_count);
        Checkpoint again = checkpoint(early, early_file, ref_count, us[0] / double(stretch));

        // Commits place their nodes by the file and its session alone: a
        // second file that differs from the first at the same count was not
        // made as the first was, and would measure something else.
        const Checkpoint& ref = points[1];
        std::string fault = objects_fault(target, commits);
        if (fault.empty())
            fault = objects_fault(early, ref_count);
        if (fault.empty() && (again.entries != ref.entries || again.file_size != ref.file_size))
            fault = "second file differs from the first at " + std::to_string(ref_count) + " commits";
        if (!fault.empty())
            throw std::runtime_error("free_list_bench: the " + std::string(info.name) + " " + fault);
    }
    remove_file(path);
    remove_file(early_path);

    const Checkpoint& ref = points[1];
    const Checkpoint& end = points.back();
    std::printf("  the two stretches in turns: %.1f and %.1f us/commit (%.2f x)\n", us[0] / double(stretch),
                us[1] / double(stretch), us[1] / us[0]);
    std::string n = std::to_string(commits);
    std::string r = std::to_string(ref.commits);
    bool ok = true;
    auto check = [&](bool met, const std::string& what) {
        bar(met, what);
        ok = ok && met;
    };
    check(double(end.entries) <= 1.5 * double(ref.entries),
          std::string(info.name) + ": free-list entries at " + n + " <= 1.5 x those at " + r);
    check(us[1] <= 1.5 * us[0], std::string(info.name) + ": cost per commit, last stretch <= 1.5 x that up to " + r);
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
