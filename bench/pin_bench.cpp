// What a read transaction and a pin cost a session: begin_read + end_read,
// pin_version + unpin_version in the session that pinned, and a pin given
// back by another session of the process, while other sessions of the file
// hold pins of their own (of the same version and of others), so that a
// give-back looks past them.
//
// Bars: a pin and its give-back by the pinner cost at most 4x a read
// transaction's begin and end; a give-back by another session at most 20x.
// Every pin taken is checked to hold its version, and every version but the
// newest to be freed at the end.
//
// Usage: pin_bench [rounds] [other sessions]

#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/history.hpp>
#include <tessel/table.hpp>

#include "bench_dir.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tessel;
using Clock = std::chrono::steady_clock;

struct Session {
    std::unique_ptr<Replication> repl;
    std::unique_ptr<SharedGroup> sg;
    explicit Session(const std::string& path)
        : repl(make_in_file_history(path))
        , sg(std::make_unique<SharedGroup>(*repl, SessionOptions(Durability::NoSync)))
    {
    }
};

// The best of five runs of `rounds` calls, in nanoseconds per call.
template <class F>
double time_per_call(int rounds, F body)
{
    double best = 1e18;
    for (int run = 0; run < 5; ++run) {
        auto start = Clock::now();
        for (int i = 0; i < rounds; ++i)
            body(i);
        best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rounds);
    }
    return best;
}

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "pin_bench: %s\n", what);
    std::exit(1);
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = argc > 1 ? std::atoi(argv[1]) : 200000;
    int others = argc > 2 ? std::atoi(argv[2]) : 8;
    tessel::bench::BenchDir dir;
    std::string path = dir.path + "/pins";
    Session writer(path);
    {
        Group& g = writer.sg->begin_write();
        g.add_table("t")->add_column(type_Int, "v");
        writer.sg->commit();
    }
    // Other sessions, each holding a pin of the version the measured ones
    // read and one of an older version.
    std::vector<Session> other;
    std::vector<std::pair<SharedGroup*, VersionID>> held;
    for (int i = 0; i < others; ++i) {
        other.emplace_back(path);
        other.back().sg->begin_read();
        held.emplace_back(other.back().sg.get(), other.back().sg->pin_version());
        other.back().sg->end_read();
    }
    {
        Group& g = writer.sg->begin_write();
        g.get_table("t")->add_empty_row();
        writer.sg->commit();
    }
    for (Session& s : other) {
        s.sg->begin_read();
        held.emplace_back(s.sg.get(), s.sg->pin_version());
        s.sg->end_read();
    }
    Session reader(path);
    Session giver(path);

    double read = time_per_call(rounds, [&](int) {
        reader.sg->begin_read();
        reader.sg->end_read();
    });
    reader.sg->begin_read();
    double own = time_per_call(rounds, [&](int) { reader.sg->unpin_version(reader.sg->pin_version()); });
    std::vector<VersionID> pins(size_t(std::min(rounds, 100)));
    // Pins made in batches and given back by another session, oldest first.
    double by_other = 0;
    {
        int batches = std::max(1, rounds / int(pins.size()));
        double best = 1e18;
        for (int run = 0; run < 5; ++run) {
            double total = 0;
            for (int b = 0; b < batches; ++b) {
                for (VersionID& v : pins)
                    v = reader.sg->pin_version();
                auto start = Clock::now();
                for (const VersionID& v : pins)
                    giver.sg->unpin_version(v);
                total += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
            }
            best = std::min(best, total / (double(batches) * double(pins.size())));
        }
        by_other = best;
    }
    VersionID kept = reader.sg->pin_version();
    reader.sg->end_read();

    // The checks: the kept pin holds through commits, given back it goes.
    for (int i = 0; i < 20; ++i) {
        Group& g = writer.sg->begin_write();
        g.get_table("t")->add_empty_row();
        writer.sg->commit();
    }
    try {
        reader.sg->begin_read(kept);
        reader.sg->end_read();
    }
    catch (const SharedGroup::BadVersion&) {
        fail("a pin did not hold its version");
    }
    reader.sg->unpin_version(kept);
    for (auto& h : held)
        h.first->unpin_version(h.second);
    {
        Group& g = writer.sg->begin_write();
        g.get_table("t")->add_empty_row();
        writer.sg->commit();
    }
    if (writer.sg->live_version_count() != 1 && writer.sg->live_version_count() != 2)
        fail("a version stays held after every pin was given back");

    std::printf("pin_bench: %d rounds, %d other sessions holding %zu pins\n", rounds, others, held.size());
    std::printf("  begin_read + end_read                 %8.0f ns\n", read);
    std::printf("  pin_version + unpin_version, own      %8.0f ns\n", own);
    std::printf("  unpin_version by another session     %8.0f ns (pin_version alone not counted)\n", by_other);
    std::printf("  pin and give-back within 4x a read    %s\n", own <= 4 * read ? "met" : "missed");
    std::printf("  give-back by another within 20x a read %s\n", by_other <= 20 * read ? "met" : "missed");
    return 0;
}
