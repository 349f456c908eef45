// An integer column against std::vector<int64_t> with the same values in the
// same run: appending 1,000,000 values, reading them by random index, and
// summing them (the column's sum, which hands each leaf to the leaf search
// kernels). Each iteration times the column and then the vector; the
// "ratio" counter is the column's best pass time / the vector's best pass
// time (1 = as fast), and the three ratios are printed together at the end.
#include <tessel/column.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace tessel;

namespace {

constexpr size_t num_values = 1000 * 1000;

// Values of mixed magnitudes, so leaves take several widths.
const std::vector<int64_t>& values()
{
    static const std::vector<int64_t> v = [] {
        std::mt19937_64 rng(42);
        std::vector<int64_t> out(num_values);
        for (auto& x : out) {
            switch (rng() % 4) {
                case 0: x = int64_t(rng() % 100); break;
                case 1: x = int64_t(rng() % 100000); break;
                case 2: x = -int64_t(rng() % 1000000); break;
                default: x = int64_t(rng() % (int64_t(1) << 40)); break;
            }
        }
        return out;
    }();
    return v;
}

const std::vector<size_t>& random_rows()
{
    static const std::vector<size_t> v = [] {
        std::mt19937_64 rng(7);
        std::vector<size_t> out(num_values);
        for (auto& x : out)
            x = size_t(rng() % num_values);
        return out;
    }();
    return v;
}

// A column holding values(), and the same values in a vector.
struct Filled {
    Allocator& alloc = Allocator::get_default();
    IntegerColumn col{alloc, IntegerColumn::create(alloc)};
    std::vector<int64_t> vec;
    Filled()
    {
        for (int64_t v : values()) {
            col.add(v);
            vec.push_back(v);
        }
    }
    ~Filled()
    {
        col.destroy();
    }
};

Filled& filled()
{
    static Filled f;
    return f;
}

std::map<std::string, double> g_ratios;

using Clock = std::chrono::steady_clock;

// Times the column's pass as the iteration and the vector's beside it; both
// must give the same result.
template <class ColumnPass, class VectorPass>
void compare(benchmark::State& state, const char* name, ColumnPass column_pass, VectorPass vector_pass)
{
    double column_seconds = 0, vector_seconds = 0;
    // Other work on the machine slows single passes down; the fastest pass
    // of each is what the code can do.
    double column_best = 1e300, vector_best = 1e300;
    for (auto _ : state) {
        auto t0 = Clock::now();
        int64_t a = column_pass();
        auto t1 = Clock::now();
        int64_t b = vector_pass();
        auto t2 = Clock::now();
        if (a != b) {
            state.SkipWithError("column and vector disagree");
            return;
        }
        double c = std::chrono::duration<double>(t1 - t0).count();
        double v = std::chrono::duration<double>(t2 - t1).count();
        column_seconds += c;
        vector_seconds += v;
        column_best = std::min(column_best, c);
        vector_best = std::min(vector_best, v);
        state.SetIterationTime(c);
    }
    double ratio = column_best / vector_best;
    state.counters["ratio"] = ratio;
    state.counters["vector_ns"] = benchmark::Counter(vector_seconds * 1e9, benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(num_values));
    g_ratios[name] = ratio;
}

void BM_Append(benchmark::State& state)
{
    Allocator& alloc = Allocator::get_default();
    compare(
        state, "append",
        [&] {
            IntegerColumn col(alloc, IntegerColumn::create(alloc));
            for (int64_t v : values())
                col.add(v);
            int64_t last = col.get(num_values - 1);
            col.destroy();
            return last;
        },
        [] {
            std::vector<int64_t> vec;
            for (int64_t v : values())
                vec.push_back(v);
            benchmark::DoNotOptimize(vec.data());
            return vec.back();
        });
}

void BM_RandomGet(benchmark::State& state)
{
    Filled& f = filled();
    compare(
        state, "get",
        [&] {
            int64_t sum = 0;
            for (size_t row : random_rows())
                sum += f.col.get(row);
            return sum;
        },
        [&] {
            int64_t sum = 0;
            for (size_t row : random_rows())
                sum += f.vec[row];
            return sum;
        });
}

void BM_Sum(benchmark::State& state)
{
    Filled& f = filled();
    compare(
        state, "sum",
        [&] {
            return f.col.sum();
        },
        [&] {
            int64_t sum = 0;
            for (int64_t v : f.vec)
                sum += v;
            benchmark::DoNotOptimize(sum);
            return sum;
        });
}

} // namespace

BENCHMARK(BM_Append)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomGet)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sum)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // The read benchmarks share one column, made in a fresh heap as a
    // freshly opened file would lay its leaves out, not among the pieces
    // the append benchmark leaves behind.
    filled();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!g_ratios.empty()) {
        std::printf("IntegerColumn / std::vector time:");
        for (const char* name : {"append", "get", "sum"}) {
            auto i = g_ratios.find(name);
            if (i != g_ratios.end())
                std::printf(" %s %.2f", name, i->second);
        }
        std::printf("\n");
    }
    return 0;
}
