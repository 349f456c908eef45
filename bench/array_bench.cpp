// Element reads, writes and appends of one array node at each width.
#include <tessel/array.hpp>

#include <benchmark/benchmark.h>

#include <cstdint>

using namespace tessel;

namespace {

constexpr size_t node_size = 1000;

// The value for slot `i` in the magnitude that `width` selects; `fill` and the write and insert
// loops all draw on it.
int64_t value_for_width(int64_t width, size_t i)
{
    if (width == 0)
        return 0;
    // Cycles through the 2^width values from 0 up: at width 4, slot 17 gets 1.
    if (width < 8)
        return int64_t(i % size_t((int64_t(1) << width)));
    // Counts up from an offset: 900 to 1899 at 16, from 1048476 at 32 (past 16 bits), from 2^40 -
    // 100 at 64 (past 32 bits).
    return int64_t(i) - 100 + (width == 64 ? int64_t(1) << 40 : width == 32 ? 1 << 20 : width == 16 ? 1000 : 0);
}

// Creates the node in `a` before appending to it; the caller must destroy it.
void fill(Array& a, int64_t width)
{
    a.create(Array::type_Normal);
    for (size_t i = 0; i < node_size; ++i)
        a.add(value_for_width(width, i));
}

void BM_Get(benchmark::State& state)
{
    Array a(Allocator::get_default());
    fill(a, state.range(0));
    for (auto _ : state) {
        int64_t sum = 0;
        for (size_t i = 0; i < node_size; ++i)
            sum += a.get(i);
        // Keeps the otherwise unused sum, and so the reads, from being optimised away.
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(node_size));
    a.destroy();
}

void BM_Set(benchmark::State& state)
{
    Array a(Allocator::get_default());
    fill(a, state.range(0));
    int64_t flip = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < node_size; ++i)
            a.set(i, value_for_width(state.range(0), i + size_t(flip)));
        // Alternates the passes between the values for `i` and `i + 1`, so a pass after the first
        // changes what each slot holds.
        flip ^= 1;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(node_size));
    a.destroy();
}

// Creation and destruction are timed along with the appends.
void BM_Add(benchmark::State& state)
{
    for (auto _ : state) {
        Array a(Allocator::get_default());
        fill(a, state.range(0));
        benchmark::DoNotOptimize(a.get_ref());
        a.destroy();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(node_size));
}

void BM_InsertFront(benchmark::State& state)
{
    for (auto _ : state) {
        Array a(Allocator::get_default());
        a.create(Array::type_Normal);
        // Each insert moves the elements already there up one index, 499,500 moves in all, so the
        // time per item is an average over sizes 0 to 999.
        for (size_t i = 0; i < node_size; ++i)
            a.insert(0, value_for_width(state.range(0), i));
        benchmark::DoNotOptimize(a.get_ref());
        a.destroy();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(node_size));
}

} // namespace

BENCHMARK(BM_Get)->Arg(1)->Arg(4)->Arg(8)->Arg(16)->Arg(32)->Arg(64);
BENCHMARK(BM_Set)->Arg(1)->Arg(4)->Arg(8)->Arg(64);
BENCHMARK(BM_Add)->Arg(1)->Arg(8)->Arg(64);
BENCHMARK(BM_InsertFront)->Arg(1)->Arg(8)->Arg(64);

BENCHMARK_MAIN();
