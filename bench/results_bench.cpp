// Live query results: the delay from a commit on another thread to the
// callback on a thread running its loop, and what the listener's re-run of a
// result over 100,000 rows costs after a one-row change, in table order and
// sorted, beside a fresh find_all of the same query and SQLite's answer to
// the same query with and without ORDER BY. The delays are counted from the
// commit's start (median_us) and from its return (after_commit_us), which
// leaves out the writer's own commit (and its sync to disk). At the end the
// bars are printed as met or missed.
#include <impl/tessel_coordinator.hpp>
#include <object_store.hpp>
#include <results.hpp>
#include <schema.hpp>
#include <shared_tessel.hpp>
#include <util/run_loop.hpp>

#include <tessel/group.hpp>
#include <tessel/table.hpp>

#include <tessel/util/file.hpp>

#include "bench_dir.hpp"
#include "bench_peers.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace tessel;
using Clock = std::chrono::steady_clock;

namespace {

using bench::BenchDir;

struct Fixture {
    BenchDir dir;
    Tessel::Config config;
    std::shared_ptr<Tessel> tessel;

    explicit Fixture(size_t rows)
    {
        _impl::TesselCoordinator::clear_all_caches();
        config.path = util::File::resolve("bench.tessel", dir.path);
        config.schema = Schema{ObjectSchema("row", {{"value", PropertyType::Int}, {"key", PropertyType::Int}})};
        config.schema_version = 1;
        tessel = Tessel::get_shared_tessel(config);
        tessel->begin_transaction();
        TableRef t = table(*tessel);
        t->add_empty_row(rows);
        for (size_t i = 0; i < rows; ++i) {
            t->set_int(0, i, int64_t(i));
            t->set_int(1, i, int64_t((i * 7919) % rows));
        }
        tessel->commit_transaction();
    }
    ~Fixture()
    {
        tessel.reset();
        _impl::TesselCoordinator::clear_all_caches();
    }
    static TableRef table(Tessel& t)
    {
        return ObjectStore::table_for_object_type(t.read_group(), "row");
    }
};

// The figures the bars compare, in microseconds, by name.
std::map<std::string, double>& figures()
{
    static std::map<std::string, double> f;
    return f;
}

struct Delays {
    std::vector<double> from_start; // from the commit's start
    std::vector<double> from_end;   // from the commit's return
};

// Commits one-row changes on another thread, one at a time, and returns the
// delays (in microseconds) until the callback of `results` ran.
Delays commit_to_callback(Fixture& f, Results& results, int commits)
{
    std::atomic<int> delivered{0};
    // The writer sleeps until the callback wakes it: a writer spinning on
    // another core would take cycles from the listener it waits for.
    std::mutex delivered_mutex;
    std::condition_variable delivered_changed;
    std::vector<int64_t> callback_at;
    std::vector<int64_t> commit_start(size_t(commits), 0), commit_end(size_t(commits), 0);
    auto token = results.add_notification_callback([&](const CollectionChangeSet&, std::exception_ptr) {
        callback_at.push_back(Clock::now().time_since_epoch().count());
        {
            std::lock_guard<std::mutex> lock(delivered_mutex);
            ++delivered;
        }
        delivered_changed.notify_one();
    });
    auto loop = util::RunLoop::current();
    while (delivered == 0)
        loop->run_once(std::chrono::milliseconds(10));

    std::atomic<int> wanted{1};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        auto w = Tessel::get_shared_tessel(f.config);
        for (int i = 0; i < commits && !stop; ++i) {
            {
                std::unique_lock<std::mutex> lock(delivered_mutex);
                delivered_changed.wait(lock, [&] {
                    return delivered >= wanted || stop;
                });
            }
            w->begin_transaction();
            TableRef t = Fixture::table(*w);
            t->set_int(0, size_t(i * 31) % t->size(), -int64_t(i) - 1);
            commit_start[size_t(i)] = Clock::now().time_since_epoch().count();
            w->commit_transaction();
            commit_end[size_t(i)] = Clock::now().time_since_epoch().count();
            ++wanted;
        }
    });
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (delivered < commits + 1 && Clock::now() < deadline)
        loop->run_once(std::chrono::milliseconds(10));
    {
        std::lock_guard<std::mutex> lock(delivered_mutex);
        stop = true;
    }
    delivered_changed.notify_one();
    writer.join();
    // Callback k + 1 answers commit k; the first reports the initial run.
    Delays delays;
    for (size_t k = 0; k + 1 < callback_at.size() && k < size_t(commits); ++k) {
        int64_t at = callback_at[k + 1];
        delays.from_start.push_back(double(at - commit_start[k]) / 1000.0);
        // The callback may run before the writer noted the commit's return.
        delays.from_end.push_back(std::max(0.0, double(at - commit_end[k]) / 1000.0));
    }
    return delays;
}

double median_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void report(benchmark::State& state, const Delays& delays, const std::string& name)
{
    if (delays.from_start.empty())
        return;
    std::vector<double> sorted = delays.from_start;
    std::sort(sorted.begin(), sorted.end());
    state.counters["median_us"] = median_of(delays.from_start);
    state.counters["p99_us"] = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
    state.counters["after_commit_us"] = median_of(delays.from_end);
    state.counters["commits"] = double(sorted.size());
    figures()[name] = median_of(delays.from_end);
    figures()[name + " from the commit's start"] = median_of(delays.from_start);
}

// A small live query: the delay is the pipe, the listener's pass and the
// owning thread's advance.
void BM_CommitToCallback(benchmark::State& state)
{
    Fixture f(100);
    Delays delays;
    for (auto _ : state) {
        Results r(f.tessel, Query(*Fixture::table(*f.tessel)).greater(0, int64_t(-1000000)));
        delays = commit_to_callback(f, r, 300);
    }
    report(state, delays, "small");
}
BENCHMARK(BM_CommitToCallback)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same over 100,000 rows: the difference to the small case is the
// listener's re-run (find_all, ordering, change calculation) and the install.
void BM_RerunAfterOneRowChange(benchmark::State& state)
{
    bool sorted = state.range(0) != 0;
    Fixture f(100000);
    Delays delays;
    for (auto _ : state) {
        Results r(f.tessel, Query(*Fixture::table(*f.tessel)).greater(0, int64_t(-1000000)));
        if (sorted)
            r = r.sort({{"key", true}});
        delays = commit_to_callback(f, r, 50);
    }
    report(state, delays, sorted ? "rerun sorted" : "rerun table order");
    state.SetLabel(sorted ? "sorted" : "table order");
}
BENCHMARK(BM_RerunAfterOneRowChange)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// A fresh run of the same query (and ordering) on the owning thread.
void BM_FreshFindAll(benchmark::State& state)
{
    bool sorted = state.range(0) != 0;
    Fixture f(100000);
    TableRef t = Fixture::table(*f.tessel);
    ViewDescriptorChain ordering;
    if (sorted)
        ordering.append_sort(SortDescriptor(*t, {{1}}, {true}));
    Query q = Query(*t).greater(0, int64_t(-1000000));
    std::vector<double> times;
    for (auto _ : state) {
        auto start = Clock::now();
        TableView tv = q.find_all(ordering);
        benchmark::DoNotOptimize(tv.size());
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    state.counters["median_us"] = median_of(times);
    figures()[sorted ? "fresh sorted" : "fresh table order"] = median_of(times);
    state.SetLabel(sorted ? "sorted" : "table order");
}
BENCHMARK(BM_FreshFindAll)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same fresh run on a thread that sleeps between runs, as the listener
// does between commits: a thread woken on an idle processor may run slower
// than one kept busy, which the bars' hot-loop figure does not show.
void BM_FreshFindAllOnWokenThread(benchmark::State& state)
{
    bool sorted = state.range(0) != 0;
    Fixture f(100000);
    std::mutex mutex;
    std::condition_variable changed;
    int requested = 0, done = 0;
    bool stop = false;
    std::vector<double> times;
    std::thread worker([&] {
        auto tessel = Tessel::get_shared_tessel(f.config);
        TableRef t = Fixture::table(*tessel);
        ViewDescriptorChain ordering;
        if (sorted)
            ordering.append_sort(SortDescriptor(*t, {{1}}, {true}));
        Query q = Query(*t).greater(0, int64_t(-1000000));
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] {
                    return requested > done || stop;
                });
                if (stop)
                    return;
            }
            auto start = Clock::now();
            TableView tv = q.find_all(ordering);
            benchmark::DoNotOptimize(tv.size());
            double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            {
                std::lock_guard<std::mutex> lock(mutex);
                times.push_back(us);
                ++done;
            }
            changed.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(mutex);
        int wanted = ++requested;
        changed.notify_all();
        changed.wait(lock, [&] {
            return done >= wanted;
        });
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    changed.notify_all();
    worker.join();
    state.counters["median_us"] = median_of(times);
    figures()[sorted ? "woken sorted" : "woken table order"] = median_of(times);
    state.SetLabel(sorted ? "sorted" : "table order");
}
BENCHMARK(BM_FreshFindAllOnWokenThread)->Arg(0)->Arg(1)->Iterations(50)->Unit(benchmark::kMillisecond);

// The same rows and query in SQLite, every row id read out, with and
// without ORDER BY; the page cache holds the whole table.
void BM_SQLiteFresh(benchmark::State& state)
{
    bool sorted = state.range(0) != 0;
    using namespace tessel::bench;
    BenchDir dir;
    sqlite3* db = nullptr;
    check(sqlite3_open((dir.path + "/sqlite.db").c_str(), &db) == SQLITE_OK, "sqlite3_open");
    sql(db, "PRAGMA cache_size = -1000000");
    sql(db, "CREATE TABLE row (value INTEGER, key INTEGER)");
    sqlite3_stmt* insert = prepare(db, "INSERT INTO row VALUES (?, ?)", "prepare insert");
    const int64_t rows = 100000;
    sql(db, "BEGIN");
    for (int64_t i = 0; i < rows; ++i) {
        sqlite3_bind_int64(insert, 1, i);
        sqlite3_bind_int64(insert, 2, (i * 7919) % rows);
        check(sqlite3_step(insert) == SQLITE_DONE, "insert");
        sqlite3_reset(insert);
    }
    sql(db, "COMMIT");
    sqlite3_finalize(insert);
    sqlite3_stmt* select = prepare(db,
                                   sorted ? "SELECT rowid FROM row WHERE value > -1000000 ORDER BY key"
                                          : "SELECT rowid FROM row WHERE value > -1000000",
                                   "prepare select");
    std::vector<int64_t> ids;
    std::vector<double> times;
    for (auto _ : state) {
        auto start = Clock::now();
        ids.clear();
        while (sqlite3_step(select) == SQLITE_ROW)
            ids.push_back(sqlite3_column_int64(select, 0));
        sqlite3_reset(select);
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        check(ids.size() == size_t(rows), "sqlite lost rows");
    }
    sqlite3_finalize(select);
    check(sqlite3_close(db) == SQLITE_OK, "sqlite3_close");
    state.counters["median_us"] = median_of(times);
    figures()[sorted ? "sqlite sorted" : "sqlite table order"] = median_of(times);
    state.SetLabel(sorted ? "ORDER BY key" : "no ORDER BY");
}
BENCHMARK(BM_SQLiteFresh)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    auto& f = figures();
    auto bar = [&](const char* what, const std::string& a, const std::string& b, double factor) {
        if (!f.count(a) || !f.count(b))
            return;
        std::printf("bar: %-58s %9.0f us vs %9.0f us   %s\n", what, f[a], f[b] * factor,
                    f[a] <= f[b] * factor ? "met" : "MISSED");
    };
    std::printf("\n");
    bar("one-row change -> callback <= 1.5 x fresh find_all, table order", "rerun table order",
        "fresh table order", 1.5);
    bar("one-row change -> callback <= 1.5 x fresh find_all, sorted", "rerun sorted", "fresh sorted", 1.5);
    bar("fresh sorted find_all >= 3 x faster than SQLite ORDER BY", "fresh sorted", "sqlite sorted", 1.0 / 3);
    for (const char* name : {"table order", "sorted"}) {
        std::string fresh = std::string("fresh ") + name, woken = std::string("woken ") + name;
        if (f.count(fresh) && f.count(woken))
            std::printf("note: fresh find_all, %-11s hot loop %9.0f us, on a woken thread %9.0f us\n", name,
                        f[fresh], f[woken]);
    }
    for (const char* name : {"small", "rerun table order", "rerun sorted"}) {
        std::string key = std::string(name) + " from the commit's start";
        if (f.count(key))
            std::printf("note: %-20s commit start -> callback %9.0f us, commit return -> callback %9.0f us\n", name,
                        f[key], f[name]);
    }
    return 0;
}
