// Whole-column find_first through the string index, beside a
// std::unordered_map from value to row holding the same 1,000,000 distinct
// values, looked up with the same 2^20 random present keys in the same run:
// an indexed integer column and an indexed string column. After the runs the
// two ratios (index time / map time per lookup) are printed.
#include <tessel/column.hpp>
#include <tessel/column_string.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

using namespace tessel;

namespace {

constexpr size_t num_values = 1000000;
constexpr size_t num_lookups = size_t(1) << 20; // per iteration, drawn from the values

template <class T>
struct Data {
    std::vector<T> values;  // row order
    std::vector<T> lookups; // present keys in random order
    std::unordered_map<T, size_t> map;

    void finish(std::mt19937_64& rng)
    {
        map.reserve(values.size());
        for (size_t row = 0; row < values.size(); ++row)
            map.emplace(values[row], row);
        for (size_t i = 0; i < num_lookups; ++i)
            lookups.push_back(values[rng() % values.size()]);
    }
};

struct IntFixture : Data<int64_t> {
    int64_t key(size_t i) const
    {
        return lookups[i];
    }
    IntegerColumn col;
    IntFixture()
        : col(Allocator::get_default(), IntegerColumn::create(Allocator::get_default()))
    {
        std::mt19937_64 rng(1);
        std::unordered_map<int64_t, bool> seen;
        while (values.size() < num_values) {
            int64_t v = int64_t(rng());
            if (seen.emplace(v, true).second)
                values.push_back(v);
        }
        for (int64_t v : values)
            col.add(v);
        col.create_search_index();
        finish(rng);
    }
    ~IntFixture()
    {
        col.destroy();
    }
};

struct StringFixture : Data<std::string> {
    StringData key(size_t i) const
    {
        return StringData(lookups[i]);
    }
    StringColumn col;
    StringFixture()
        : col(Allocator::get_default(), StringColumn::create(Allocator::get_default()))
    {
        std::mt19937_64 rng(2);
        const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        for (size_t i = 0; i < num_values; ++i) {
            // A random head of 4 to 12 characters, then the row in decimal,
            // which keeps every value distinct.
            std::string v;
            size_t head = 4 + rng() % 9;
            for (size_t k = 0; k < head; ++k)
                v += letters[rng() % 62];
            values.push_back(v + std::to_string(i));
        }
        col.create_search_index();
        for (const std::string& v : values)
            col.add(v);
        finish(rng);
    }
    ~StringFixture()
    {
        col.destroy();
    }
};

IntFixture& int_fixture()
{
    static IntFixture d;
    return d;
}

StringFixture& string_fixture()
{
    static StringFixture d;
    return d;
}

// Times the index's find_first and the map's find over the same keys,
// alternating in chunks so that both see the same machine; the counters give
// the time per lookup of each and their ratio.
template <class Fixture>
void lookups_beside_map(benchmark::State& state, Fixture& d, double& ratio_out)
{
    using clock = std::chrono::steady_clock;
    constexpr size_t chunk = 1 << 14;
    // Both must give the same rows, or the times mean nothing.
    for (size_t i = 0; i < 1000; ++i) {
        if (d.col.find_first(d.key(i)) != d.map.find(d.lookups[i])->second) {
            state.SkipWithError("the index and the map disagree");
            return;
        }
    }
    size_t found = 0;
    double index_ns = 0;
    double map_ns = 0;
    for (auto _ : state) {
        for (size_t begin = 0; begin < d.lookups.size(); begin += chunk) {
            size_t end = std::min(begin + chunk, d.lookups.size());
            auto t0 = clock::now();
            for (size_t i = begin; i < end; ++i)
                found += d.col.find_first(d.key(i));
            auto t1 = clock::now();
            for (size_t i = begin; i < end; ++i)
                found += d.map.find(d.lookups[i])->second;
            auto t2 = clock::now();
            index_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
            map_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
        }
    }
    benchmark::DoNotOptimize(found);
    double lookups = double(state.iterations()) * double(d.lookups.size());
    state.counters["index_ns"] = index_ns / lookups;
    state.counters["map_ns"] = map_ns / lookups;
    state.counters["ratio"] = index_ns / map_ns;
    ratio_out = index_ns / map_ns;
}

double int_ratio = 0;
double string_ratio = 0;

void BM_IntColumnFindFirstBesideMap(benchmark::State& state)
{
    lookups_beside_map(state, int_fixture(), int_ratio);
}

void BM_StringColumnFindFirstBesideMap(benchmark::State& state)
{
    lookups_beside_map(state, string_fixture(), string_ratio);
}

BENCHMARK(BM_IntColumnFindFirstBesideMap)->MinTime(2.0);
BENCHMARK(BM_StringColumnFindFirstBesideMap)->MinTime(2.0);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    // Time per whole-column find_first over time per map lookup.
    if (int_ratio != 0)
        std::printf("ratio integer index / unordered_map: %.2f\n", int_ratio);
    if (string_ratio != 0)
        std::printf("ratio string index / unordered_map: %.2f\n", string_ratio);
    benchmark::Shutdown();
    return 0;
}
