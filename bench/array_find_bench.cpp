// Counting and summing matches over 1,000,000 elements held in 1,000-element
// leaves, against a plain loop over a std::vector of the same values at the
// same width. The "ratio" counters are kernel time / loop time (1 = as fast);
// at the end each kernel's bar (within 1.2 x the loop) is printed as met or
// missed. Beside them, the short-string leaf's equality search over as many
// slots, in ns a slot.
#include <tessel/array.hpp>
#include <tessel/array_direct.hpp>
#include <tessel/array_find.hpp>
#include <tessel/array_string.hpp>
#include <tessel/alloc.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <memory>
#include <random>
#include <vector>

using namespace tessel;

namespace {

constexpr size_t total_elements = 1000000;
constexpr size_t leaf_size = 1000;
constexpr int64_t needle = 7;    // matched by about one element in 200
constexpr int64_t threshold = 50; // about a quarter of the elements lie above

template <size_t W>
using Elem = std::conditional_t<W == 8, int8_t, std::conditional_t<W == 16, int16_t, int32_t>>;

template <size_t W>
struct Data {
    std::vector<std::unique_ptr<Array>> leaves;
    std::vector<Elem<W>> plain;

    Data()
    {
        std::mt19937_64 rng(42);
        std::uniform_int_distribution<int> dist(-100, 100);
        for (size_t i = 0; i < total_elements; ++i)
            plain.push_back(Elem<W>(dist(rng)));
        for (size_t first = 0; first < total_elements; first += leaf_size) {
            auto leaf = std::make_unique<Array>(Allocator::get_default());
            leaf->create(Array::type_Normal);
            for (size_t i = 0; i < leaf_size; ++i)
                leaf->add(plain[first + i]);
            if (leaf->get_width() < W)
                leaf->ensure_minimum_width(ubound_for_width(W));
            leaves.push_back(std::move(leaf));
        }
    }
    ~Data()
    {
        for (auto& leaf : leaves)
            leaf->destroy();
    }
};

template <size_t W>
const Data<W>& data()
{
    static const Data<W> d;
    return d;
}

template <int cond, Action action, size_t W>
int64_t kernel_pass(const Data<W>& d, int64_t x)
{
    QueryState<long long> st;
    st.m_state = 0;
    st.m_match_count = 0;
    st.m_limit = npos;
    size_t base = 0;
    for (const auto& leaf : d.leaves) {
        leaf->find(cond, action, x, 0, npos, base, &st);
        base += leaf_size;
    }
    return st.m_state;
}

template <size_t W>
int64_t plain_count(const Data<W>& d)
{
    int64_t n = 0;
    for (Elem<W> v : d.plain)
        n += v == needle;
    return n;
}

template <size_t W>
int64_t plain_sum_greater(const Data<W>& d)
{
    int64_t s = 0;
    for (Elem<W> v : d.plain)
        s += v > threshold ? v : 0;
    return s;
}

using Clock = std::chrono::steady_clock;

// Kernel / loop ratio by benchmark name, for the bars.
std::map<std::string, double>& ratios()
{
    static std::map<std::string, double> r;
    return r;
}

// Times the kernel pass as the benchmark's iteration and the plain loop beside
// it, and reports their ratio.
template <size_t W, class Kernel, class Loop>
void compare(benchmark::State& state, const char* family, Kernel kernel, Loop loop)
{
    const Data<W>& d = data<W>();
    if (kernel(d) != loop(d)) {
        state.SkipWithError("kernel and plain loop disagree");
        return;
    }
    double kernel_seconds = 0, loop_seconds = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(kernel(d));
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(loop(d));
        auto t2 = Clock::now();
        double k = std::chrono::duration<double>(t1 - t0).count();
        kernel_seconds += k;
        loop_seconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(k);
    }
    state.counters["ratio"] = kernel_seconds / loop_seconds;
    ratios()[std::string(family) + " at " + std::to_string(W) + " bits"] = kernel_seconds / loop_seconds;
    state.counters["loop_ns"] = benchmark::Counter(loop_seconds * 1e9, benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(total_elements));
}

template <size_t W>
void BM_CountEqual(benchmark::State& state)
{
    compare<W>(
        state, "count equal", [](const Data<W>& d) { return kernel_pass<cond_Equal, action_Count, W>(d, needle); },
        [](const Data<W>& d) { return plain_count<W>(d); });
}

template <size_t W>
void BM_SumGreater(benchmark::State& state)
{
    compare<W>(
        state, "sum greater", [](const Data<W>& d) { return kernel_pass<cond_Greater, action_Sum, W>(d, threshold); },
        [](const Data<W>& d) { return plain_sum_greater<W>(d); });
}

// Short strings of `prefix` and a number below 200, in random order, in
// 1,000-slot leaves: the width is that of the longest.
struct StringLeaves {
    std::vector<std::unique_ptr<ArrayString>> leaves;

    explicit StringLeaves(const std::string& prefix)
    {
        std::mt19937_64 rng(42);
        std::uniform_int_distribution<int> dist(0, 199);
        for (size_t first = 0; first < total_elements; first += leaf_size) {
            auto leaf = std::make_unique<ArrayString>(Allocator::get_default(), false);
            leaf->create();
            for (size_t i = 0; i < leaf_size; ++i)
                leaf->add(prefix + std::to_string(dist(rng)));
            leaves.push_back(std::move(leaf));
        }
    }
    ~StringLeaves()
    {
        for (auto& leaf : leaves)
            leaf->destroy();
    }
};

struct MatchCount {
    int64_t n = 0;
    void add(int64_t)
    {
        ++n;
    }
};

// Every match of the needle (one slot in 200; one in 20 has its length) or
// of the empty string (none), as a query's count finds them.
void string_count(benchmark::State& state, const std::string& prefix, const char* needle)
{
    static std::map<std::string, std::unique_ptr<StringLeaves>> cache;
    auto& d = cache[prefix];
    if (!d)
        d = std::make_unique<StringLeaves>(prefix);
    state.counters["width"] = double(d->leaves[0]->get_width());
    double seconds = 0;
    int64_t last = -1;
    for (auto _ : state) {
        auto t0 = Clock::now();
        MatchCount count;
        for (const auto& leaf : d->leaves)
            leaf->find_all(count, needle);
        benchmark::DoNotOptimize(count.n);
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        last = count.n;
    }
    // The search's count against a plain read of every slot.
    int64_t expected = 0;
    for (const auto& leaf : d->leaves) {
        for (size_t i = 0; i < leaf->size(); ++i)
            expected += leaf->get(i) == StringData(needle) ? 1 : 0;
    }
    if (last != expected)
        state.SkipWithError("the search's count differs from the slots read one by one");
    state.counters["ns_per_slot"] = seconds * 1e9 / (double(state.iterations()) * double(total_elements));
}

void BM_ShortStringCount8(benchmark::State& state)
{
    string_count(state, "val", "val7");
}
void BM_ShortStringCount16(benchmark::State& state)
{
    string_count(state, "a longer v", "a longer v7");
}
void BM_ShortStringCountEmpty(benchmark::State& state)
{
    string_count(state, "val", "");
}

} // namespace

BENCHMARK(BM_ShortStringCount8);
BENCHMARK(BM_ShortStringCount16);
BENCHMARK(BM_ShortStringCountEmpty);
BENCHMARK_TEMPLATE(BM_CountEqual, 8)->UseManualTime();
BENCHMARK_TEMPLATE(BM_CountEqual, 16)->UseManualTime();
BENCHMARK_TEMPLATE(BM_CountEqual, 32)->UseManualTime();
BENCHMARK_TEMPLATE(BM_SumGreater, 8)->UseManualTime();
BENCHMARK_TEMPLATE(BM_SumGreater, 16)->UseManualTime();
BENCHMARK_TEMPLATE(BM_SumGreater, 32)->UseManualTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n");
    for (auto& [name, ratio] : ratios())
        std::printf("bar: %-32s within 1.2 x the plain loop (%.2f x)   %s\n", name.c_str(), ratio,
                    ratio <= 1.2 ? "met" : "MISSED");
    return 0;
}
