// The group transfer of a client reset over 100,000 objects with a few typed
// properties and a list each: into a destination that already equals the
// source, where nothing should be written, and into one where 1% of the
// values differ. Each run's transfer is rolled back, so every iteration
// starts from the same destination. Reports the instructions the
// destination recorded. Usage: client_reset_bench [benchmark flags]
#include <tessel/descriptor.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/impl/input_stream.hpp>
#include <tessel/noinst/client_history_impl.hpp>
#include <tessel/noinst/client_reset.hpp>
#include <tessel/sync/changeset.hpp>
#include <tessel/sync/changeset_parser.hpp>
#include <tessel/sync/object.hpp>
#include <tessel/table.hpp>
#include <tessel/util/file.hpp>
#include <tessel/util/logger.hpp>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

using namespace tessel;

namespace {

// A single process-wide fixture fills one source file, and copies it into two destinations with
// the same transfer call that is later timed; one copy is then edited. Both benchmarks hand their
// destination to a shared loop, which opens write transactions on source and destination, times
// the transfer, and reads back what the destination's history recorded before rolling both back.
// The timed runs never commit, so the fixture's contents outlive them and the two benchmarks can
// share the source.
constexpr size_t num_objects = 100000;

class QuietLogger : public util::RootLogger {
public:
    QuietLogger()
        : RootLogger(Level::off)
    {
    }

protected:
    void do_log(Level, std::string) override {}
};

// Member order matters: sg is built on *history, so history is declared first, which constructs it
// earlier and destroys it later.
struct File {
    std::unique_ptr<_impl::ClientHistoryImpl> history;
    std::unique_ptr<SharedGroup> sg;

    explicit File(const std::string& path)
        : history(std::make_unique<_impl::ClientHistoryImpl>(path, sync::ClientHistoryConfig{}))
        , sg(std::make_unique<SharedGroup>(*history, SessionOptions(Durability::NoSync)))
    {
    }
};

// Items: n Int, s String, d Double, b Bool, tags [Int] of two elements.
void fill(Group& g)
{
    // The setters below address these columns as 1 to 5 in the order they are added, so
    // create_table must leave exactly one column ahead of them. A column inserted in between would
    // shift the indices here and in Files().
    TableRef t = sync::create_table(g, "class_Item");
    t->add_column(type_Int, "n");
    t->add_column(type_String, "s", true);
    t->add_column(type_Double, "d");
    t->add_column(type_Bool, "b");
    DescriptorRef sub;
    t->add_column(type_Table, "tags", false, &sub);
    sub->add_column(type_Int, sync::array_value_column_name);
    sync::TableInfoCache cache(g);
    for (size_t k = 0; k < num_objects; ++k) {
        // k + 1 gives each object its own id, from 1 to num_objects.
        const size_t row = sync::create_object(cache, *t, sync::ObjectID(1, k + 1));
        t->set_int(1, row, int64_t(k));
        t->set_string(2, row, "item " + std::to_string(k % 1000));
        t->set_double(3, row, double(k) / 3);
        t->set_bool(4, row, k % 2);
        TableRef tags = t->get_subtable(5, row);
        // The moduli vary the lists between objects: k = 9 gives {2, 9}.
        tags->set_int(0, tags->add_empty_row(), int64_t(k % 7));
        tags->set_int(0, tags->add_empty_row(), int64_t(k % 11));
    }
}

// Source and two destinations, made once per process.
struct Files {
    // Declared first because the File initializers below build their paths from it.
    std::string dir = util::make_temp_dir();
    File src{dir + "/src.tessel"};
    File equal{dir + "/equal.tessel"};
    File differing{dir + "/differing.tessel"};
    QuietLogger logger;

    Files()
    {
        fill(src.sg->begin_write());
        src.sg->commit();
        // The source is only read here, so its write transaction is rolled back while the
        // destination's is committed.
        for (File* dst : {&equal, &differing}) {
            Group& s = src.sg->begin_write();
            sync::TableInfoCache src_cache(s);
            Group& d = dst->sg->begin_write();
            sync::TableInfoCache dst_cache(d);
            _impl::client_reset::transfer_group(s, src_cache, d, dst_cache, logger);
            dst->sg->commit();
            src.sg->rollback();
        }
        // One value in twenty objects differs: 1% of the 500,000 values,
        // spread over the columns.
        Group& d = differing.sg->begin_write();
        TableRef t = d.get_table("class_Item");
        // A step of 20 visits 5,000 rows and changes one value in each. row / 20 % 4 rotates the
        // kind of change: row 0 sets n, row 20 s, row 40 d, row 60 the second list element, and
        // row 80 n again. Column b is left alone. fill() writes no negative numbers and no
        // "changed", so each write makes a real difference.
        for (size_t row = 0; row < t->size(); row += 20) {
            switch (row / 20 % 4) {
                case 0: t->set_int(1, row, -1); break;
                case 1: t->set_string(2, row, "changed"); break;
                case 2: t->set_double(3, row, -1.0); break;
                default: t->get_subtable(5, row)->set_int(0, 1, -1); break;
            }
        }
        differing.sg->commit();
    }
    ~Files()
    {
        // The groups are closed before their directory is removed.
        src.sg.reset();
        equal.sg.reset();
        differing.sg.reset();
        util::try_remove_dir_recursive(dir);
    }
};

// Built on the first call, which the benchmarks make before their timing loop, so the setup is not
// measured.
Files& files()
{
    static Files f;
    return f;
}

size_t count_instructions(BinaryData bytes)
{
    _impl::SimpleNoCopyInputStream in(bytes.data(), bytes.size());
    sync::Changeset changeset;
    sync::parse_changeset(in, changeset);
    return changeset.size();
}

void transfer_into(benchmark::State& state, File& dst)
{
    Files& f = files();
    size_t instructions = 0, bytes = 0;
    for (auto _ : state) {
        Group& s = f.src.sg->begin_write();
        Group& d = dst.sg->begin_write();
        {
            // The inner scope destroys both caches before the rollbacks below end the transactions
            // they were built on; their construction and destruction count towards the measured
            // time.
            sync::TableInfoCache src_cache(s);
            sync::TableInfoCache dst_cache(d);
            _impl::client_reset::transfer_group(s, src_cache, d, dst_cache, f.logger);
        }
        state.PauseTiming();
        // Must come before the rollback, which discards the uncommitted transfer. Parsing and both
        // rollbacks run with the timer paused.
        const BinaryData recorded = dst.history->get_uncommitted_instructions();
        bytes = recorded.size();
        instructions = count_instructions(recorded);
        dst.sg->rollback();
        f.src.sg->rollback();
        state.ResumeTiming();
    }
    // The instruction and byte counts are overwritten in each iteration, so these report the last
    // one rather than a sum.
    state.counters["objects"] = double(num_objects);
    state.counters["instructions"] = double(instructions);
    state.counters["changeset_bytes"] = double(bytes);
}

void BM_TransferIntoEqual(benchmark::State& state)
{
    transfer_into(state, files().equal);
}

void BM_TransferIntoOnePercentDiffering(benchmark::State& state)
{
    transfer_into(state, files().differing);
}

BENCHMARK(BM_TransferIntoEqual)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TransferIntoOnePercentDiffering)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
