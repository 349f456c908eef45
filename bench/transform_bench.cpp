// Merging a batch of received changesets with local ones: instructions on
// distinct objects (conflict groups keep them apart), on a few shared
// objects and lists (every pair meets), and a smaller batch with a table
// clearing, where every local instruction meets every incoming one. Beside
// each, the applier applying the same incoming changeset to a file that has
// its objects: the merge's cost is reported as a ratio to that. Last, two
// writers' concurrent inserts into one shared list, pair by pair and as runs,
// and two writers typing into one text with erasures among the insertions.
//
// Then, whatever ran before, two devices that appended offline to one list,
// or typed at the end of one text, 1,000, 8,000 and 64,000 changesets each,
// in the timestamp orders: appends alone, with one insertion inside or at
// the top, prepends, a list or text begun empty, and appends followed by a
// set, move or swap (a set of the whole text). Each case is checked against
// the walk (at 1,000 a side) and for convergence; the work the merge counts
// and its time, from each size to the next, and its time beside the walk's
// are held to bars. `transform_bench appends [part of a case's name]` runs
// only those.
#include <tessel/descriptor.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/sync/history.hpp>
#include <tessel/sync/instruction_applier.hpp>
#include <tessel/sync/object.hpp>
#include <tessel/sync/transform.hpp>
#include <tessel/table.hpp>
#include <tessel/util/file.hpp>

#include "support/device_edits.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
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

// The merges of one more, untimed pass over copies: a reporter turns on the
// counting of merged pairs, which a client's merge of a download does not
// pay for, so the timed passes run without one.
uint64_t count_merges(const std::vector<Changeset>& theirs, const std::vector<Changeset>& ours,
                      bool merge_insert_runs = true)
{
    std::vector<Changeset> incoming = theirs, local = ours;
    std::vector<Changeset*> local_ptrs;
    for (Changeset& cs : local)
        local_ptrs.push_back(&cs);
    CountingReporter reporter;
    _impl::TransformerImpl transformer;
    transformer.set_merge_insert_runs(merge_insert_runs);
    transformer.merge_changesets(1, incoming.data(), incoming.size(), local_ptrs.data(), local_ptrs.size(),
                                 &reporter);
    return reporter.merges;
}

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
    cs.push_back(Instruction::SelectTable{cs.intern_string("A")});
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

// A synchronised file holding the objects the incoming changesets name:
// objects 0 .. num_objects - 1 of class A with integer fields "f", "a" and
// "b", the first ten with a list of 1000 integers.
class TargetFile {
public:
    explicit TargetFile(size_t num_objects)
        : m_dir(util::make_temp_dir())
        , m_history(sync::create_client_history(m_dir + "/target.tessel"))
        , m_sg(std::make_unique<SharedGroup>(*m_history, SessionOptions(Durability::MemoryOnly)))
    {
        Group& g = m_sg->begin_write();
        TableRef t = sync::create_table(g, "class_A");
        for (const char* field : {"f", "a", "b"})
            t->add_column(type_Int, field);
        DescriptorRef sub;
        t->get_descriptor()->add_column(type_Table, "list", &sub);
        sub->add_column(type_Int, "!ARRAY_VALUE");
        sub.reset();
        const size_t list_col = t->get_column_index("list");
        for (uint64_t object = 0; object < num_objects; ++object) {
            const size_t row = sync::create_object(m_history->get_table_info_cache(), *t, sync::ObjectID{0, object});
            if (object < 10) {
                TableRef list = t->get_subtable(list_col, row);
                for (int i = 0; i < 1000; ++i)
                    list->add_empty_row();
            }
        }
        t.reset();
        m_sg->commit();
    }
    ~TargetFile()
    {
        m_sg.reset();
        m_history.reset();
        util::try_remove_dir_recursive(m_dir);
    }

    // Seconds the applier takes for the changeset; the file is left as it
    // was.
    double apply_seconds(const Changeset& changeset)
    {
        Group& g = m_sg->begin_write();
        m_history->set_short_circuit(true);
        sync::TableInfoCache cache(g);
        const auto begin = std::chrono::steady_clock::now();
        sync::InstructionApplier(g, cache).apply(changeset, nullptr);
        const auto end = std::chrono::steady_clock::now();
        m_history->set_short_circuit(false);
        m_sg->rollback();
        return std::chrono::duration<double>(end - begin).count();
    }

private:
    std::string m_dir;
    std::unique_ptr<sync::ClientHistory> m_history;
    std::unique_ptr<SharedGroup> m_sg;
};

// Merges per second, and the merge's time as a multiple of the applier's
// time for the same incoming changeset.
void run_merge(benchmark::State& state, const Changeset& theirs, const Changeset& ours, size_t num_objects)
{
    double apply = 0;
    {
        TargetFile file(num_objects);
        constexpr int rounds = 20;
        for (int i = 0; i < rounds; ++i)
            apply += file.apply_seconds(theirs) / rounds;
    }
    _impl::TransformerImpl transformer;
    double merging = 0;
    for (auto _ : state) {
        Changeset incoming = theirs;
        Changeset local = ours;
        Changeset* local_ptr = &local;
        const auto begin = std::chrono::steady_clock::now();
        transformer.merge_changesets(1, &incoming, 1, &local_ptr, 1, nullptr);
        const auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(local.is_dirty);
        const double seconds = std::chrono::duration<double>(end - begin).count();
        state.SetIterationTime(seconds);
        merging += seconds;
    }
    const double iterations = double(state.iterations());
    const double merges = double(count_merges({theirs}, {ours}));
    state.counters["merges/iter"] = merges;
    state.counters["merges/s"] = merges * iterations / merging;
    state.counters["x_apply"] = merging / iterations / apply;
}

// The applier alone, for the absolute time beside the merge.
void run_apply(benchmark::State& state, const Changeset& theirs, size_t num_objects)
{
    TargetFile file(num_objects);
    for (auto _ : state)
        state.SetIterationTime(file.apply_seconds(theirs));
}

void BM_DistinctObjects(benchmark::State& state)
{
    const size_t n = size_t(state.range(0));
    run_merge(state, distinct(2, 2, 10, n, n), distinct(1, 1, 1, 0, n), 2 * n);
}
BENCHMARK(BM_DistinctObjects)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DistinctObjectsApply(benchmark::State& state)
{
    const size_t n = size_t(state.range(0));
    run_apply(state, distinct(2, 2, 10, n, n), 2 * n);
}
BENCHMARK(BM_DistinctObjectsApply)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SharedObjectsAndLists(benchmark::State& state)
{
    const size_t n = size_t(state.range(0));
    run_merge(state, shared(2, 2, 10, n), shared(1, 1, 1, n), 10);
}
BENCHMARK(BM_SharedObjectsAndLists)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SharedObjectsAndListsApply(benchmark::State& state)
{
    run_apply(state, shared(2, 2, 10, size_t(state.range(0))), 10);
}
BENCHMARK(BM_SharedObjectsAndListsApply)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

Changeset destructive_local(size_t n)
{
    Changeset local = distinct(1, 1, 1, 0, n);
    local.push_back(Instruction::SelectTable{local.intern_string("B")});
    local.push_back(Instruction::ClearTable{});
    return local;
}

void BM_Destructive(benchmark::State& state)
{
    const size_t n = size_t(state.range(0));
    run_merge(state, distinct(2, 2, 10, n, n), destructive_local(n), 2 * n);
}
BENCHMARK(BM_Destructive)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DestructiveApply(benchmark::State& state)
{
    const size_t n = size_t(state.range(0));
    run_apply(state, distinct(2, 2, 10, n, n), 2 * n);
}
BENCHMARK(BM_DestructiveApply)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

// Two writers that each made n/2 changesets while the other did: each
// upserts an object by one of max(10, n/20) shared keys (one side sets an
// integer, the other a double) and inserts a link to it at a random place of
// one list both share. The second argument 0 merges every pair in the walk
// (the reference), 1 merges the runs of inserts as a whole; per changeset,
// the walk's time grows with n and the runs' stays flat.
std::vector<Changeset> two_writer_side(size_t n, uint64_t file_ident, uint64_t first_version, uint64_t seed)
{
    std::vector<Changeset> out;
    const uint64_t keys = std::max<uint64_t>(10, n / 20);
    uint32_t size = 100;
    for (size_t i = 0; i < n / 2; ++i) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        Changeset cs;
        cs.origin_timestamp = 2 * i + file_ident;
        cs.origin_file_ident = file_ident;
        cs.version = first_version + i;
        const sync::ObjectID key{0, seed % keys};
        cs.push_back(Instruction::SelectTable{cs.intern_string("Item")});
        Instruction::CreateObject create;
        create.object = key;
        create.has_primary_key = true;
        create.payload = Instruction::Payload(int64_t(key.lo));
        cs.push_back(create);
        Instruction::Set set;
        set.object = key;
        set.field = cs.intern_string(file_ident == 1 ? "i" : "d");
        set.payload = file_ident == 1 ? Instruction::Payload(int64_t(i)) : Instruction::Payload(double(i));
        cs.push_back(set);
        cs.push_back(Instruction::SelectTable{cs.intern_string("Holder")});
        Instruction::SelectField sf;
        sf.object = sync::ObjectID{0, 1};
        sf.field = cs.intern_string("items");
        sf.link_target_table = cs.intern_string("Item");
        cs.push_back(sf);
        Instruction::ArrayInsert ins;
        ins.ndx = uint32_t((seed >> 20) % (size + 1));
        ins.prior_size = size++;
        ins.payload = Instruction::Payload(Instruction::Payload::Link{key, cs.intern_string("Item")});
        cs.push_back(ins);
        out.push_back(std::move(cs));
    }
    return out;
}

// Times the merge of two writers' changesets, each side n/2 of them made
// while the other's were: the second argument 0 has the walk meet every pair
// (the reference), 1 merges runs before it. The copies are made outside the
// timing.
void time_two_writers(benchmark::State& state, const std::vector<Changeset>& theirs,
                      const std::vector<Changeset>& ours)
{
    _impl::TransformerImpl transformer;
    transformer.set_merge_insert_runs(state.range(1) != 0);
    for (auto _ : state) {
        std::vector<Changeset> incoming = theirs, local = ours;
        std::vector<Changeset*> local_ptrs;
        for (Changeset& cs : local)
            local_ptrs.push_back(&cs);
        const auto begin = std::chrono::steady_clock::now();
        transformer.merge_changesets(1, incoming.data(), incoming.size(), local_ptrs.data(), local_ptrs.size(),
                                     nullptr);
        const auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(local.back().is_dirty);
        state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    }
    state.counters["us/changeset"] =
        benchmark::Counter(double(theirs.size() + ours.size()) * double(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_TwoWritersOneList(benchmark::State& state)
{
    const size_t n = size_t(state.range(0));
    const std::vector<Changeset> theirs = two_writer_side(n, 2, 100000, 0x9e3779b97f4a7c15);
    const std::vector<Changeset> ours = two_writer_side(n, 1, 1, 0xd1b54a32d192ed03);
    time_two_writers(state, theirs, ours);
    state.counters["merges/iter"] = double(count_merges(theirs, ours, state.range(1) != 0));
}
BENCHMARK(BM_TwoWritersOneList)
    ->Args({1000, 0})
    ->Args({4000, 0})
    ->Args({1000, 1})
    ->Args({10000, 1})
    ->Args({40000, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Two writers that each made n/2 changesets while the other did, each one
// edit of one text as a writer types: mostly two bytes inserted, a quarter
// of the time one to three erased, near where the last edit was. Runs that
// mix insertions and erasures are met pair by pair, so per changeset the
// time grows with n whether the walk meets the pairs (second argument 0) or
// the merge before it does (1).
std::vector<Changeset> typing_side(size_t n, uint64_t file_ident, uint64_t first_version, uint64_t seed)
{
    std::vector<Changeset> out;
    uint32_t size = 1000;
    uint32_t cursor = uint32_t(seed % size);
    for (size_t i = 0; i < n / 2; ++i) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        Changeset cs = start(2 * i + file_ident, file_ident, first_version + i);
        cursor = std::min(size, cursor + uint32_t(seed % 5) - std::min(cursor, 2u));
        if ((seed >> 8) % 4 == 0 && cursor < size) {
            Instruction::EraseSubstring erase;
            erase.object = sync::ObjectID{0, 1};
            erase.field = cs.intern_string("text");
            erase.pos = cursor;
            erase.size = std::min(size - cursor, 1 + uint32_t((seed >> 16) % 3));
            size -= erase.size;
            cs.push_back(erase);
        }
        else {
            Instruction::InsertSubstring insert;
            insert.object = sync::ObjectID{0, 1};
            insert.field = cs.intern_string("text");
            insert.pos = cursor;
            insert.value = cs.append_string("ab");
            size += 2;
            cs.push_back(insert);
        }
        out.push_back(std::move(cs));
    }
    return out;
}

void BM_TwoWritersTypingOneText(benchmark::State& state)
{
    const size_t n = size_t(state.range(0));
    const std::vector<Changeset> theirs = typing_side(n, 2, 100000, 0x9e3779b97f4a7c15);
    const std::vector<Changeset> ours = typing_side(n, 1, 1, 0xd1b54a32d192ed03);
    time_two_writers(state, theirs, ours);
}
BENCHMARK(BM_TwoWritersTypingOneText)
    ->Args({2000, 0})
    ->Args({2000, 1})
    ->Args({16000, 1})
    ->Args({64000, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

namespace {

using Order = test::EditOrder;
using Shape = test::EditShape;

struct MergedAppends {
    std::vector<Changeset> theirs, ours;
    uint64_t merges = 0;
    _impl::MergeWork work;
    double seconds = 0;
    // On this thread's clock: on a shared machine the wall clock also counts
    // the time the thread waited for a core, more often the longer it runs.
    double cpu_seconds = 0;
};

double thread_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// As a client merges a download, with no reporter, unless `count` asks for
// the number of merges.
MergedAppends merge_appends(const std::vector<Changeset>& theirs, const std::vector<Changeset>& ours,
                            bool whole_runs, bool count = false)
{
    MergedAppends out;
    out.theirs = theirs;
    out.ours = ours;
    std::vector<Changeset*> our_ptrs;
    for (Changeset& cs : out.ours)
        our_ptrs.push_back(&cs);
    CountingReporter reporter;
    _impl::TransformerImpl transformer;
    transformer.set_merge_insert_runs(whole_runs);
    const double cpu_begin = thread_seconds();
    const auto begin = std::chrono::steady_clock::now();
    transformer.merge_changesets(1, out.theirs.data(), out.theirs.size(), our_ptrs.data(), our_ptrs.size(),
                                 count ? &reporter : nullptr);
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    out.cpu_seconds = thread_seconds() - cpu_begin;
    out.merges = reporter.merges;
    out.work = transformer.work();
    return out;
}

// A sequence of values that inserts and erases anywhere in about the square
// root of its size, so that replaying 128,000 insertions at the top takes no
// longer than the merge.
class Sequence {
public:
    explicit Sequence(const std::vector<int64_t>& values)
    {
        for (size_t k = 0; k < values.size(); k += block)
            m_blocks.emplace_back(values.begin() + k, values.begin() + std::min(values.size(), k + block));
        m_size = values.size();
    }
    size_t size() const noexcept
    {
        return m_size;
    }
    int64_t& at(size_t pos)
    {
        auto [b, k] = find(pos);
        return m_blocks[b][k];
    }
    void insert(size_t pos, int64_t v)
    {
        if (m_blocks.empty())
            m_blocks.emplace_back();
        auto [b, k] = find(pos);
        if (b == m_blocks.size()) {
            b = m_blocks.size() - 1;
            k = m_blocks[b].size();
        }
        std::vector<int64_t>& blk = m_blocks[b];
        blk.insert(blk.begin() + k, v);
        ++m_size;
        if (blk.size() > 2 * block) {
            std::vector<int64_t> tail(blk.begin() + block, blk.end());
            blk.resize(block);
            m_blocks.insert(m_blocks.begin() + b + 1, std::move(tail));
        }
    }
    int64_t erase(size_t pos)
    {
        auto [b, k] = find(pos);
        const int64_t v = m_blocks[b][k];
        m_blocks[b].erase(m_blocks[b].begin() + k);
        if (m_blocks[b].empty())
            m_blocks.erase(m_blocks.begin() + b);
        --m_size;
        return v;
    }
    void assign(std::vector<int64_t> values)
    {
        *this = Sequence(values);
    }
    std::vector<int64_t> values() const
    {
        std::vector<int64_t> out;
        out.reserve(m_size);
        for (const std::vector<int64_t>& blk : m_blocks)
            out.insert(out.end(), blk.begin(), blk.end());
        return out;
    }

private:
    static constexpr size_t block = 512;
    std::vector<std::vector<int64_t>> m_blocks;
    size_t m_size = 0;

    // The block and place in it of `pos`; past the last block for the end.
    std::pair<size_t, size_t> find(size_t pos) const noexcept
    {
        size_t b = 0;
        while (b < m_blocks.size() && pos >= m_blocks[b].size() && !(pos == m_blocks[b].size() && b + 1 == m_blocks.size())) {
            pos -= m_blocks[b].size();
            ++b;
        }
        return {b, pos};
    }
};

// The list or text a side's changesets make of the one both started from,
// one value per element or byte.
std::vector<int64_t> replay(const std::vector<int64_t>& start, const std::vector<Changeset>& changesets)
{
    Sequence content(start);
    auto check_index = [&](uint32_t ndx, size_t limit) {
        if (ndx >= limit)
            throw std::runtime_error("an index out of the list's range");
    };
    for (const Changeset& cs : changesets) {
        for (const Instruction& instr : cs) {
            if (instr.type == Instruction::Type::ArrayInsert) {
                const auto& ins = instr.get_as<Instruction::ArrayInsert>();
                if (ins.ndx > content.size() || ins.prior_size != content.size())
                    throw std::runtime_error("an insert out of the list's range");
                content.insert(ins.ndx, ins.payload.data.integer);
            }
            else if (instr.type == Instruction::Type::ArraySet) {
                const auto& set = instr.get_as<Instruction::ArraySet>();
                check_index(set.ndx, content.size());
                if (set.prior_size != content.size())
                    throw std::runtime_error("a set with a prior size out of step");
                content.at(set.ndx) = set.payload.data.integer;
            }
            else if (instr.type == Instruction::Type::ArrayMove) {
                const auto& move = instr.get_as<Instruction::ArrayMove>();
                check_index(move.ndx_1, content.size());
                check_index(move.ndx_2, content.size());
                content.insert(move.ndx_2, content.erase(move.ndx_1));
            }
            else if (instr.type == Instruction::Type::ArraySwap) {
                const auto& swap = instr.get_as<Instruction::ArraySwap>();
                check_index(swap.ndx_2, content.size());
                std::swap(content.at(swap.ndx_1), content.at(swap.ndx_2));
            }
            else if (instr.type == Instruction::Type::InsertSubstring) {
                const auto& ins = instr.get_as<Instruction::InsertSubstring>();
                if (ins.pos > content.size())
                    throw std::runtime_error("an insertion out of the text's range");
                StringData value = cs.string_data(ins.value);
                for (size_t k = 0; k < value.size(); ++k)
                    content.insert(ins.pos + k, int64_t(cs.version) << 8 | k);
            }
            else if (instr.type == Instruction::Type::Set) {
                StringData value = cs.string_data(instr.get_as<Instruction::Set>().payload.data.str);
                std::vector<int64_t> bytes;
                for (size_t k = 0; k < value.size(); ++k)
                    bytes.push_back(int64_t(cs.version) << 8 | k);
                content.assign(std::move(bytes));
            }
        }
    }
    return content.values();
}

// Elements or bytes the changesets insert.
size_t units(const std::vector<Changeset>& changesets)
{
    size_t n = 0;
    for (const Changeset& cs : changesets) {
        for (const Instruction& instr : cs) {
            if (instr.type == Instruction::Type::ArrayInsert)
                n += 1;
            else if (instr.type == Instruction::Type::InsertSubstring)
                n += cs.string_data(instr.get_as<Instruction::InsertSubstring>().value).size();
        }
    }
    return n;
}

void check(bool ok, const std::string& what)
{
    if (!ok)
        throw std::runtime_error(what);
}

// Best of up to three merges, on the wall clock and the thread's own; one
// that takes over a second is not repeated.
struct Best {
    double seconds = 1e100, cpu_seconds = 1e100;
    MergedAppends last;
};

Best best_of(const std::vector<Changeset>& theirs, const std::vector<Changeset>& ours, bool whole_runs)
{
    Best best;
    for (int round = 0; round < 3; ++round) {
        best.last = merge_appends(theirs, ours, whole_runs);
        best.seconds = std::min(best.seconds, best.last.seconds);
        best.cpu_seconds = std::min(best.cpu_seconds, best.last.cpu_seconds);
        if (best.last.seconds > 1)
            break;
    }
    return best;
}

// `filter`, when given, runs only the cases whose name holds it.
int run_appends(const char* filter)
{
    struct Case {
        std::string name;
        bool list;
        Order order;
        Shape shape;
    };
    std::vector<Case> cases;
    const std::pair<Shape, const char*> shapes[] = {
        {Shape::appends, "appends"},       {Shape::one_inside, "one inside"},   {Shape::one_at_top, "one at top"},
        {Shape::prepends, "prepends"},     {Shape::begun_empty, "begun empty"}, {Shape::then_set, "then a set"},
        {Shape::then_move, "then a move"}, {Shape::then_swap, "then a swap"},
    };
    for (bool list : {true, false}) {
        for (auto [shape, shape_name] : shapes) {
            if (!list && (shape == Shape::then_move || shape == Shape::then_swap))
                continue;
            for (Order order : {Order::ours_older, Order::interleaved, Order::ours_newer}) {
                if (order == Order::interleaved && shape != Shape::appends)
                    continue;
                std::string name = std::string(list ? "list" : "text") + ", " + shape_name + ", " +
                                   (order == Order::ours_older    ? "ours older"
                                    : order == Order::interleaved ? "interleaved"
                                                                  : "ours newer");
                if (!filter || name.find(filter) != std::string::npos)
                    cases.push_back({name, list, order, shape});
            }
        }
    }
    // Eight times the changesets cost at most 1.5 times what n log n grows
    // by in counted work, and 16 times the time.
    const size_t sizes[] = {1000, 8000, 64000};
    constexpr size_t num_sizes = sizeof sizes / sizeof sizes[0];
    auto n_log_n = [](size_t n) {
        return double(n) * std::log2(double(n));
    };
    std::printf("\nTwo devices' edits merged as a download is: the work the merge counts (pairs met, nodes "
                "visited, other steps), then the best of 3 in seconds of the wall clock and (below) of the thread's "
                "own clock; the pairwise walk at 1,000 a side\n");
    std::printf("%-34s %11s %11s %11s %6s %6s | %8s %8s %8s %6s %6s %9s\n", "case (changesets a side)", "work 1000",
                "8000", "64000", "growth", "", "s 1000", "8000", "64000", "growth", "", "walk 1000");
    std::vector<std::string> bars, cpu_rows;
    for (const Case& c : cases) {
        double best[num_sizes], best_cpu[num_sizes], walk_seconds = 0;
        uint64_t work[num_sizes];
        for (size_t s = 0; s < num_sizes; ++s) {
            const size_t n = sizes[s];
            const std::vector<Changeset> theirs = test::device_edits(n, c.list, false, c.order, c.shape);
            const std::vector<Changeset> ours = test::device_edits(n, c.list, true, c.order, c.shape);
            const std::string where = c.name + ", " + std::to_string(n) + " a side";
            // The walk meets every pair: at the smallest n only, and before
            // the timing so that what it frees does not weigh on it.
            MergedAppends walk, counted;
            if (s == 0) {
                walk = merge_appends(theirs, ours, false, true);
                counted = merge_appends(theirs, ours, true, true);
                walk_seconds = best_of(theirs, ours, false).seconds;
            }
            const Best merged = best_of(theirs, ours, true);
            best[s] = merged.seconds;
            best_cpu[s] = merged.cpu_seconds;
            work[s] = merged.last.work.total();
            // Both orders of applying give one list or text; with appends
            // alone it holds every element or byte of both devices.
            std::vector<int64_t> base;
            for (int64_t k = 0; k < (c.shape == Shape::begun_empty ? 0 : 10); ++k)
                base.push_back(-1 - k);
            std::vector<int64_t> a = replay(replay(base, theirs), merged.last.ours);
            std::vector<int64_t> b = replay(replay(base, ours), merged.last.theirs);
            check(a == b, where + ": the two devices do not converge");
            if (c.list || c.shape != Shape::then_set)
                check(a.size() == base.size() + units(theirs) + units(ours), where + ": elements lost or added");
            if (s == 0) {
                for (size_t k = 0; k < theirs.size(); ++k)
                    check(walk.theirs[k] == merged.last.theirs[k],
                          where + ": an incoming changeset differs from the walk's");
                for (size_t k = 0; k < ours.size(); ++k)
                    check(walk.ours[k] == merged.last.ours[k], where + ": a local changeset differs from the walk's");
                check(walk.merges == counted.merges, where + ": " + std::to_string(counted.merges) +
                                                        " merges reported, the walk reports " +
                                                        std::to_string(walk.merges));
            }
        }
        double work_growth[num_sizes - 1], growth[num_sizes - 1], growth_cpu[num_sizes - 1];
        bool work_met = true, time_met = true, cpu_met = true;
        for (size_t s = 0; s + 1 < num_sizes; ++s) {
            work_growth[s] = double(work[s + 1]) / double(work[s]);
            growth[s] = best[s + 1] / best[s];
            growth_cpu[s] = best_cpu[s + 1] / best_cpu[s];
            work_met = work_met && work_growth[s] <= 1.5 * n_log_n(2 * sizes[s + 1]) / n_log_n(2 * sizes[s]);
            time_met = time_met && growth[s] <= 16;
            cpu_met = cpu_met && growth_cpu[s] <= 16;
        }
        std::printf("%-34s %11llu %11llu %11llu %5.1fx %5.1fx | %8.4f %8.4f %8.4f %5.1fx %5.1fx %9.4f\n",
                    c.name.c_str(), (unsigned long long)work[0], (unsigned long long)work[1],
                    (unsigned long long)work[2], work_growth[0], work_growth[1], best[0], best[1], best[2], growth[0],
                    growth[1], walk_seconds);
        std::fflush(stdout);
        char row[200];
        std::snprintf(row, sizeof row, "%-34s %8.4f %8.4f %8.4f %5.1fx %5.1fx", c.name.c_str(), best_cpu[0],
                      best_cpu[1], best_cpu[2], growth_cpu[0], growth_cpu[1]);
        cpu_rows.push_back(row);
        bars.push_back("bar: " + c.name + ", 8x the changesets a side in at most 1.5 times n log n's growth of work: " +
                       (work_met ? "met" : "missed") + "; in at most 16x the time: wall clock " +
                       (time_met ? "met" : "missed") + ", thread clock " + (cpu_met ? "met" : "missed") +
                       "; at 1,000 a side no slower than the pairwise walk: " +
                       (best[0] <= walk_seconds ? "met" : "missed"));
    }
    std::printf("thread clock:\n");
    for (const std::string& row : cpu_rows)
        std::printf("%s\n", row.c_str());
    for (const std::string& bar : bars)
        std::printf("%s\n", bar.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        if ((argc == 2 || argc == 3) && std::strcmp(argv[1], "appends") == 0)
            return run_appends(argc == 3 ? argv[2] : nullptr);
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv))
            return 1;
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        return run_appends(nullptr);
    }
    catch (const std::exception& e) {
        std::fprintf(stderr, "transform_bench: %s\n", e.what());
        return 1;
    }
}
