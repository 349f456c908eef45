// Live query results: the delay from a commit on another thread to the
// callback on a thread running its loop, and what the listener's re-run of a
// result over 100,000 rows costs after a one-row change, in table order and
// sorted, beside a fresh find_all of the same query.
#include <impl/tessel_coordinator.hpp>
#include <object_store.hpp>
#include <results.hpp>
#include <schema.hpp>
#include <shared_tessel.hpp>
#include <util/run_loop.hpp>

#include <tessel/group.hpp>
#include <tessel/table.hpp>

#include <tessel/util/file.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace tessel;
using Clock = std::chrono::steady_clock;

namespace {

// A directory of its own, removed at the end.
struct BenchDir {
    std::string path = util::make_temp_dir();
    ~BenchDir()
    {
        try {
            util::try_remove_dir_recursive(path);
        }
        catch (...) {
        }
    }
};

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

// Commits one-row changes on another thread, one at a time, and returns the
// delays (in microseconds) until the callback of `results` ran.
std::vector<double> commit_to_callback(Fixture& f, Results& results, int commits)
{
    std::atomic<int> delivered{0};
    std::atomic<int64_t> committed_at{0};
    std::vector<double> delays;
    auto token = results.add_notification_callback([&](const CollectionChangeSet&, std::exception_ptr) {
        int64_t start = committed_at.load();
        if (start)
            delays.push_back(double(Clock::now().time_since_epoch().count() - start) / 1000.0);
        ++delivered;
    });
    auto loop = util::RunLoop::current();
    while (delivered == 0)
        loop->run_once(std::chrono::milliseconds(10));

    std::atomic<int> wanted{1};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        auto w = Tessel::get_shared_tessel(f.config);
        for (int i = 0; i < commits && !stop; ++i) {
            while (delivered < wanted && !stop)
                std::this_thread::yield();
            w->begin_transaction();
            TableRef t = Fixture::table(*w);
            t->set_int(0, size_t(i * 31) % t->size(), -int64_t(i) - 1);
            committed_at = Clock::now().time_since_epoch().count();
            w->commit_transaction();
            ++wanted;
        }
    });
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (delivered < commits + 1 && Clock::now() < deadline)
        loop->run_once(std::chrono::milliseconds(10));
    stop = true;
    writer.join();
    return delays;
}

void report(benchmark::State& state, std::vector<double> delays)
{
    if (delays.empty())
        return;
    std::sort(delays.begin(), delays.end());
    state.counters["median_us"] = delays[delays.size() / 2];
    state.counters["p99_us"] = delays[std::min(delays.size() - 1, delays.size() * 99 / 100)];
    state.counters["commits"] = double(delays.size());
}

// A small live query: the delay is the pipe, the listener's pass and the
// owning thread's advance.
void BM_CommitToCallback(benchmark::State& state)
{
    Fixture f(100);
    std::vector<double> delays;
    for (auto _ : state) {
        Results r(f.tessel, Query(*Fixture::table(*f.tessel)).greater(0, int64_t(-1000000)));
        auto d = commit_to_callback(f, r, 300);
        delays.insert(delays.end(), d.begin(), d.end());
    }
    report(state, delays);
}
BENCHMARK(BM_CommitToCallback)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same over 100,000 rows: the difference to the small case is the
// listener's re-run (find_all, ordering, change calculation) and the install.
void BM_RerunAfterOneRowChange(benchmark::State& state)
{
    bool sorted = state.range(0) != 0;
    Fixture f(100000);
    std::vector<double> delays;
    for (auto _ : state) {
        Results r(f.tessel, Query(*Fixture::table(*f.tessel)).greater(0, int64_t(-1000000)));
        if (sorted)
            r = r.sort({{"key", true}});
        auto d = commit_to_callback(f, r, 50);
        delays.insert(delays.end(), d.begin(), d.end());
    }
    report(state, delays);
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
    for (auto _ : state) {
        TableView tv = q.find_all(ordering);
        benchmark::DoNotOptimize(tv.size());
    }
    state.SetLabel(sorted ? "sorted" : "table order");
}
BENCHMARK(BM_FreshFindAll)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
