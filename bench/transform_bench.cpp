// Merging a batch of received changesets with local ones: instructions on
// distinct objects (conflict groups keep them apart), on a few shared
// objects and lists (every pair meets), and a smaller batch with a table
// clearing, where every local instruction meets every incoming one.
#include <tessel/sync/transform.hpp>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

using namespace tessel;
using sync::Changeset;
using sync::Instruction;

namespace {

struct CountingReporter : sync::Transformer::Reporter {
    uint64_t merges = 0;
    void report_merges(uint64_t n) override
    {
        merges += n;
    }
};

Instruction set_int(Changeset& cs, uint64_t object, const char* field, int64_t value)
{
    Instruction::Set set;
    set.object = sync::ObjectID{0, object};
    set.field = cs.intern_string(field);
    set.payload = Instruction::Payload(value);
    return set;
}

Instruction add_int(Changeset& cs, uint64_t object, const char* field, int64_t value)
{
    Instruction::AddInteger add;
    add.object = sync::ObjectID{0, object};
    add.field = cs.intern_string(field);
    add.value = value;
    return add;
}

Changeset start(uint64_t timestamp, uint64_t file_ident, uint64_t version)
{
    Changeset cs;
    cs.origin_timestamp = timestamp;
    cs.origin_file_ident = file_ident;
    cs.version = version;
    cs.push_back(Instruction::SelectTable{cs.intern_string("class_A")});
    return cs;
}

// `n` instructions on objects first .. first + n - 1.
Changeset distinct(uint64_t timestamp, uint64_t file_ident, uint64_t version, uint64_t first, size_t n)
{
    Changeset cs = start(timestamp, file_ident, version);
    for (size_t i = 0; i < n; ++i)
        cs.push_back(set_int(cs, first + i, "f", int64_t(i)));
    return cs;
}

// Increments of ten shared objects, then inserts into their lists.
Changeset shared(uint64_t timestamp, uint64_t file_ident, uint64_t version, size_t n)
{
    Changeset cs = start(timestamp, file_ident, version);
    const char* field = file_ident == 1 ? "a" : "b";
    for (size_t i = 0; i < n / 2; ++i)
        cs.push_back(add_int(cs, i % 10, field, 1));
    for (uint64_t object = 0; object < 10; ++object) {
        Instruction::SelectField sf;
        sf.object = sync::ObjectID{0, object};
        sf.field = cs.intern_string("list");
        cs.push_back(sf);
        for (uint32_t i = 0; i < n / 20; ++i) {
            Instruction::ArrayInsert ins;
            ins.ndx = i;
            ins.prior_size = 1000 + i;
            ins.payload = Instruction::Payload(int64_t(i));
            cs.push_back(ins);
        }
    }
    return cs;
}

void run(benchmark::State& state, const Changeset& theirs, const Changeset& ours)
{
    CountingReporter reporter;
    _impl::TransformerImpl transformer;
    for (auto _ : state) {
        state.PauseTiming();
        Changeset incoming = theirs;
        Changeset local = ours;
        Changeset* local_ptr = &local;
        state.ResumeTiming();
        transformer.merge_changesets(1, &incoming, 1, &local_ptr, 1, &reporter);
        benchmark::DoNotOptimize(local.is_dirty);
    }
    state.counters["merges"] = benchmark::Counter(double(reporter.merges), benchmark::Counter::kIsRate);
    state.counters["merges/iter"] = double(reporter.merges) / double(state.iterations());
}

void BM_DistinctObjects(benchmark::State& state)
{
    const size_t n = size_t(state.range(0));
    run(state, distinct(2, 2, 10, n, n), distinct(1, 1, 1, 0, n));
}
BENCHMARK(BM_DistinctObjects)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_SharedObjectsAndLists(benchmark::State& state)
{
    const size_t n = size_t(state.range(0));
    run(state, shared(2, 2, 10, n), shared(1, 1, 1, n));
}
BENCHMARK(BM_SharedObjectsAndLists)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_Destructive(benchmark::State& state)
{
    const size_t n = size_t(state.range(0));
    Changeset local = distinct(1, 1, 1, 0, n);
    local.push_back(Instruction::SelectTable{local.intern_string("class_B")});
    local.push_back(Instruction::ClearTable{});
    run(state, distinct(2, 2, 10, n, n), local);
}
BENCHMARK(BM_Destructive)->Arg(1000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
