// Healthy work is never taken for damage: writers make random changes of
// every kind in every durability, readers hold every kind of accessor and
// advance after each commit, and every read matches a fresh session's read
// of the same version. Nothing is refused. The damage checks' positive
// control: a check that refuses a healthy file here is a false alarm.
#include <tessel/disable_sync_to_disk.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/group_writer.hpp>
#include <tessel/history.hpp>

#include <gtest/gtest.h>

#include "support/fuzz_budget.hpp"
#include "support/random_changes.hpp"
#include "support/random_seed.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessel {
namespace {

using test::Changes;
using test::Held;
using test::TempDir;

const char healthy_key[] = "1234567890123456789012345678901234567890123456789012345678901234";

// How a lane's sessions open the file, and whether its reader lives in
// another process.
struct Mode {
    const char* name;
    Durability durability;
    bool encrypted;
    bool remote_reader;
};

constexpr Mode modes[] = {
    {"Full", Durability::Full, false, false},
    {"NoSync", Durability::NoSync, false, false},
    {"MemoryOnly", Durability::MemoryOnly, false, false},
    {"encrypted Full", Durability::Full, true, false},
    {"encrypted NoSync", Durability::NoSync, true, false},
    {"NoSync, reader in another process", Durability::NoSync, false, true},
};

struct Figures {
    size_t commits = 0;
    size_t advances = 0;
    size_t reads = 0;
    size_t refusals = 0;
    size_t compactions = 0;
    size_t big_values = 0;
    size_t large_commits = 0;

    std::string describe(const char* mode) const
    {
        std::ostringstream out;
        out << "healthy work, " << mode << ": " << commits << " commits, " << advances << " advances, " << reads
            << " reads compared, " << refusals << " refusals, " << compactions << " compactions, " << big_values
            << " values past 16 MB, " << large_commits << " commits past the staging size";
        return out.str();
    }
};

SessionOptions options_of(const Mode& mode)
{
    return SessionOptions(mode.durability, mode.encrypted ? healthy_key : nullptr);
}

// What one held thing counts as reads: each accessor is compared with the
// fresh read at least once per check.
size_t held_reads(const Held& held)
{
    return held.tables.size() + held.rows.size() + held.lists.size() + held.subs.size() + held.views.size();
}

// Takes accessors of every kind, and the subtables of rows of "a" that have
// rows of their own: the nodes of a subtable that no commit names are those
// a writer moves unlogged.
void hold_more(Held& held, Group& g, std::mt19937_64& rng)
{
    for (int i = 0; i < 3; ++i)
        held.add_some(g, rng);
    TableRef a = g.get_table("a");
    size_t sub = a->get_column_index("sub");
    for (size_t row = 0, n = 0; row < a->size() && n < 16; ++row) {
        if (a->get_subtable_size(sub, row) != 0 && rng() % 2 == 0) {
            held.subs.push_back({a->get_subtable(sub, row), a->get_int(0, row)});
            ++n;
        }
    }
}

// The reader of another process: this test binary again, running the
// reader's half (HealthyWorkReader below) with its pipes named in the
// environment. Lines in: "start <version> <index>", "advance <version>
// <index> <moved keys>", "quit"; lines out: "ok <reads>" or "fail".
class RemoteReader {
public:
    RemoteReader(const std::string& path, uint64_t seed)
    {
        int to_child[2], from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0)
            throw std::runtime_error("pipe");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(to_child[1]);
            ::close(from_child[0]);
            ::setenv("TESSEL_HEALTHY_READER_FILE", path.c_str(), 1);
            ::setenv("TESSEL_HEALTHY_READER_IN", std::to_string(to_child[0]).c_str(), 1);
            ::setenv("TESSEL_HEALTHY_READER_OUT", std::to_string(from_child[1]).c_str(), 1);
            ::setenv("TESSEL_SEED", std::to_string(seed).c_str(), 1);
            ::execl("/proc/self/exe", "healthy_work_reader", "--gtest_filter=HealthyWorkReader.*",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        m_out = to_child[1];
        m_in = ::fdopen(from_child[0], "r");
    }
    ~RemoteReader()
    {
        if (m_out >= 0)
            finish();
    }
    // The reader's answer: the reads it compared, or -1 when it failed.
    long send(const std::string& line)
    {
        std::string text = line + "\n";
        if (::write(m_out, text.data(), text.size()) != ssize_t(text.size()))
            return -1;
        char buf[256];
        if (!std::fgets(buf, sizeof buf, m_in))
            return -1;
        long reads = 0;
        if (std::sscanf(buf, "ok %ld", &reads) != 1)
            return -1;
        return reads;
    }
    // Its exit status: 42 when it checked what it was sent and met nothing.
    int finish()
    {
        std::string quit = "quit\n";
        (void)!::write(m_out, quit.data(), quit.size());
        ::close(m_out);
        m_out = -1;
        std::fclose(m_in);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::FILE* m_in = nullptr;
};

constexpr int reader_ok = 42;

// A file, its writer, and a reader that advances after each commit, of one
// mode. The writer stays open from round to round (a file of MemoryOnly
// sessions goes with the last of them); the reader and the fresh session
// close between rounds, now and then for a compaction.
struct Lane {
    const Mode& mode;
    std::mt19937_64& rng;
    TempDir dir;
    std::string path = dir.path("db");
    InTesselHistoryImpl repl_a{path};
    SharedGroup a{repl_a, options_of(mode)};
    int64_t next_key = 1;
    int next_id = 0;
    Changes changes{rng, next_key, next_id, {}, {}};
    std::unique_ptr<InTesselHistoryImpl> repl_b, repl_c;
    std::unique_ptr<SharedGroup> b, c;
    std::unique_ptr<RemoteReader> remote;
    Held held;
    Group* reader_group = nullptr;
    // The newest version, which the last commit made.
    VersionID newest;
    // Rows of "a" given a value past 16 MB, shrunk again by the next commit.
    std::vector<int64_t> big_keys;
    // Whether the file grew by big values since its last compaction.
    bool grown = false;
    Figures figures;
    uint64_t seed;

    Lane(const Mode& m, std::mt19937_64& r, uint64_t s)
        : mode(m)
        , rng(r)
        , seed(s)
    {
        Changes::create(a.begin_write());
        a.commit();
        newest = a.current_version_id();
    }

    size_t rnd(size_t n)
    {
        return n == 0 ? 0 : size_t(rng() % n);
    }

    void open_reader()
    {
        a.begin_read();
        newest = a.current_version_id();
        a.end_read();
        if (mode.remote_reader) {
            remote = std::make_unique<RemoteReader>(path, seed + figures.commits);
            VersionID v = newest;
            long reads = remote->send("start " + std::to_string(v.version) + " " + std::to_string(v.index));
            ASSERT_GE(reads, 0) << "the reader of another process failed to start";
            return;
        }
        repl_b = std::make_unique<InTesselHistoryImpl>(path);
        repl_c = std::make_unique<InTesselHistoryImpl>(path);
        b = std::make_unique<SharedGroup>(*repl_b, options_of(mode));
        c = std::make_unique<SharedGroup>(*repl_c, options_of(mode));
        reader_group = &const_cast<Group&>(b->begin_read());
        hold_more(held, *reader_group, rng);
    }

    void close_reader()
    {
        if (remote) {
            int status = remote->finish();
            remote.reset();
            EXPECT_EQ(status, reader_ok) << "the reader of another process ended otherwise";
            return;
        }
        held = Held();
        b.reset();
        c.reset();
        repl_b.reset();
        repl_c.reset();
    }

    // Values past 16 MB, or one commit past the writer's staging size in
    // values of a few MB each.
    void big_work(Group& w)
    {
        TableRef t = w.get_table("a");
        if (t->size() == 0)
            changes.new_row(*t, t->add_empty_row());
        size_t bin = t->get_column_index("bin");
        if (figures.big_values == 0 || (figures.large_commits != 0 && rnd(2) == 0)) {
            std::string value(Table::max_binary_size, char('A' + rnd(26)));
            size_t row = rnd(t->size());
            t->set_binary(bin, row, BinaryData(value.data(), value.size()));
            big_keys.push_back(t->get_int(0, row));
            ++figures.big_values;
            grown = true;
        }
        else {
            for (int i = 0; i < 5; ++i) {
                std::string value(2 << 20, char('a' + rnd(26)));
                size_t row = rnd(t->size());
                t->set_binary(bin, row, BinaryData(value.data(), value.size()));
                big_keys.push_back(t->get_int(0, row));
            }
            ++figures.large_commits;
            grown = true;
        }
    }

    // More of the subtables' changes than the random work makes: rows in
    // and out of several rows' subtables, which leaves their nodes among
    // holes, where a writer that does not sync moves the others.
    void change_subtables(Group& w)
    {
        TableRef t = w.get_table("a");
        size_t sub = t->get_column_index("sub");
        for (size_t k = 1 + rnd(3); k > 0 && t->size() != 0; --k) {
            TableRef s = t->get_subtable(sub, rnd(t->size()));
            if (s->size() > 8 || (s->size() != 0 && rnd(3) == 0))
                s->remove(rnd(s->size()));
            else
                s->set_int(0, s->add_empty_row(), int64_t(rnd(100)));
        }
    }

    void shrink_big_values(Group& w)
    {
        TableRef t = w.get_table("a");
        size_t bin = t->get_column_index("bin");
        for (int64_t key : big_keys) {
            size_t row = t->find_first_int(0, key);
            if (row != npos)
                t->set_binary(bin, row, BinaryData("small", 5));
        }
        big_keys.clear();
    }

    void write()
    {
        Group& w = a.begin_write();
        shrink_big_values(w);
        // Seldom: a file grown past a few times 16 MB moves its nodes far
        // more seldom (the writer's walk for them is spread out in a large
        // file), until a compaction shrinks it again.
        // Each lane makes both kinds early, however short its budget.
        bool first = (figures.commits >= 4 && figures.big_values == 0) ||
                     (figures.commits >= 8 && figures.large_commits == 0);
        if (first || rnd(400) == 0) {
            big_work(w);
        }
        else {
            for (size_t k = 1 + rnd(4); k > 0; --k)
                changes.run(w);
            if (rnd(2) == 0)
                change_subtables(w);
        }
        a.commit();
        newest = a.current_version_id();
        ++figures.commits;
    }

    // The reader's own write now and then: it promotes, changes and commits
    // and reads on.
    void reader_writes()
    {
        b->promote_read_to_write();
        changes.merged.clear();
        for (size_t k = 1 + rnd(3); k > 0; --k)
            changes.run(*reader_group);
        held.drop_merged(changes.merged);
        b->commit_keep_reading();
        newest = b->current_version_id();
        ++figures.commits;
    }

    // The reader moves to the newest version and reads what a fresh session
    // reads there.
    void advance_and_compare()
    {
        VersionID v = newest;
        if (remote) {
            std::string line = "advance " + std::to_string(v.version) + " " + std::to_string(v.index);
            for (int64_t key : changes.moved)
                line += " " + std::to_string(key);
            long reads = remote->send(line);
            ++figures.advances;
            if (reads < 0) {
                ++figures.refusals;
                ADD_FAILURE() << "the reader of another process failed at version " << v.version;
                return;
            }
            figures.reads += size_t(reads);
            return;
        }
        try {
            b->advance_read_transaction();
        }
        catch (const std::exception& e) {
            ++figures.refusals;
            ADD_FAILURE() << mode.name << ": the advance to version " << v.version << " refused a healthy file: "
                          << e.what();
            return;
        }
        ++figures.advances;
        ASSERT_EQ(b->current_version_id(), v);
        figures.reads += held_reads(held);
        Group& fresh = const_cast<Group&>(c->begin_read(v));
        held.check(fresh, changes.moved);
        c->end_read();
    }

    // A round: commits, each followed by the reader's advance; at its end
    // the reader lets go of what it held and takes other things, or closes,
    // now and then for a compaction.
    void round()
    {
        if (!b && !remote) {
            open_reader();
            if (::testing::Test::HasFailure())
                return;
        }
        for (size_t i = 8 + rnd(16); i > 0; --i) {
            if (b && rnd(10) == 0)
                reader_writes();
            else
                write();
            advance_and_compare();
            if (::testing::Test::HasFailure())
                return;
        }
        // A file of MemoryOnly sessions is never compacted.
        bool compact = mode.durability != Durability::MemoryOnly && (grown || rnd(16) == 0);
        if (compact || rnd(8) == 0) {
            close_reader();
            if (compact) {
                ASSERT_TRUE(a.compact());
                ++figures.compactions;
                grown = false;
            }
            return;
        }
        if (b) {
            held.drop_some(rng);
            hold_more(held, *reader_group, rng);
        }
    }
};

// Runs the lanes of the modes given, round by round, until the deadline, and
// prints each one's figures.
void run_lanes(const std::vector<const Mode*>& lane_modes, double default_seconds)
{
    const uint64_t seed = test::random_seed();
    std::mt19937_64 rng(seed);
    const auto deadline = test::fuzz_deadline(default_seconds);
    const size_t freed_children_met = GroupWriter::freed_children_met();
    std::vector<std::unique_ptr<Lane>> lanes;
    for (const Mode* mode : lane_modes)
        lanes.push_back(std::make_unique<Lane>(*mode, rng, seed));
    size_t rounds = 0;
    // Every lane has at least a few rounds, however short the budget.
    while (rounds < 3 * lanes.size() || std::chrono::steady_clock::now() < deadline) {
        Lane& lane = *lanes[rounds % lanes.size()];
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", " << lane.mode.name);
        lane.round();
        ++rounds;
        if (::testing::Test::HasFailure())
            break;
    }
    for (auto& lane : lanes) {
        lane->close_reader();
        std::fprintf(stderr, "%s\n", lane->figures.describe(lane->mode.name).c_str());
        EXPECT_EQ(lane->figures.refusals, 0u);
        EXPECT_GT(lane->figures.advances, 0u);
    }
    // Nor does a commit take a node it freed for one a parent still names.
    EXPECT_EQ(GroupWriter::freed_children_met(), freed_children_met);
}

// TESSEL_HEALTHY_MODE names one mode to run alone (its name as printed).
TEST(HealthyWorkFuzz, NothingIsRefusedAndEveryReadMatchesAFreshSession)
{
    const char* only = std::getenv("TESSEL_HEALTHY_MODE");
    std::vector<const Mode*> lane_modes;
    for (const Mode& mode : modes) {
        if (!only || std::string(only) == mode.name)
            lane_modes.push_back(&mode);
    }
    ASSERT_FALSE(lane_modes.empty()) << "no mode is named " << only;
    run_lanes(lane_modes, 4.0);
}

// --- Subtables of subtables held across changes of the spec ---
//
// An app's reader holds a subtable of a subtable of "T" and keeps it while
// another session reshapes the file: columns in and out of T and of both
// levels of subtable spec, search indexes on and off, other tables in and
// out ahead of T so that T's index moves. After each move of the reader, what
// it holds reads as a fresh session reads, or says detached where its row or
// column is gone.

struct NestedFigures {
    size_t commits = 0;
    size_t advances = 0;
    size_t promotions = 0;
    size_t reads = 0;
    size_t deep_taken = 0;
    size_t deep_compared = 0;
    size_t deep_detached = 0;
    size_t columns = 0;
    size_t indexes = 0;
    size_t tables = 0;
    size_t levels = 0;

    std::string describe() const
    {
        std::ostringstream out;
        out << "healthy work, subtables of subtables: " << commits << " commits, " << advances << " advances, "
            << promotions << " promotions, " << reads << " reads compared, " << deep_taken
            << " deep subtables taken, " << deep_compared << " compared, " << deep_detached
            << " found detached, schema changes: " << columns << " columns, " << indexes << " search indexes, "
            << tables << " tables, " << levels << " subtable levels gone or back";
        return out.str();
    }
};

size_t column_named(const Descriptor& desc, const char* name)
{
    for (size_t i = 0; i < desc.get_column_count(); ++i) {
        if (desc.get_column_name(i) == name)
            return i;
    }
    return npos;
}

// The spec (names, types, indexes) and every value, through every level.
std::string render_nested(Table& t)
{
    std::ostringstream out;
    size_t n = t.get_column_count();
    for (size_t col = 0; col < n; ++col)
        out << t.get_column_name(col) << ':' << int(t.get_column_type(col)) << (t.has_search_index(col) ? "i " : " ");
    for (size_t row = 0; row < t.size(); ++row) {
        out << '\n';
        for (size_t col = 0; col < n; ++col) {
            if (t.get_column_type(col) == type_Table)
                out << '{' << render_nested(*t.get_subtable(col, row)) << "} ";
            else
                out << t.get_int(col, row) << ' ';
        }
    }
    return out.str();
}

// T: "key" (unique), "sub" {"sk" (unique), "deep" {"y"}}, and int columns
// "e<n>" put in and taken out anywhere on each level. "sub" and "deep" go
// now and then and come back empty.
struct NestedWork {
    std::mt19937_64& rng;
    NestedFigures& figures;
    int64_t next_key = 1;
    int next_name = 0;
    // How many times "sub", or "deep", went: every subtable below the
    // column that went is detached for good, whatever comes back.
    size_t sub_gone = 0;
    size_t deep_gone = 0;

    size_t rnd(size_t n)
    {
        return n == 0 ? 0 : size_t(rng() % n);
    }

    static void add_deep(Descriptor& sub, size_t at)
    {
        DescriptorRef deep;
        sub.insert_column(at, type_Table, "deep", &deep);
        deep->add_column(type_Int, "y");
    }

    static void add_sub(Table& t, size_t at)
    {
        DescriptorRef sub;
        t.insert_column(at, type_Table, "sub", false, &sub);
        sub->add_column(type_Int, "sk");
        add_deep(*sub, 1);
    }

    static void create(Group& g)
    {
        g.add_table("o");
        TableRef t = g.add_table("T");
        t->add_column(type_Int, "key");
        add_sub(*t, 1);
    }

    // Rows in and out of every level, and values changed in the deepest.
    void change_rows(Table& t)
    {
        size_t key = t.get_column_index("key");
        size_t sub = t.get_column_index("sub");
        if (t.size() < 4 || (t.size() < 12 && rnd(3) == 0)) {
            size_t row = rnd(t.size() + 1);
            t.insert_empty_row(row);
            t.set_int(key, row, next_key++);
            return;
        }
        if (rnd(10) == 0) {
            t.remove(rnd(t.size()));
            return;
        }
        if (sub == npos)
            return;
        TableRef s = t.get_subtable(sub, rnd(t.size()));
        size_t sk = s->get_column_index("sk");
        size_t deep = s->get_column_index("deep");
        if (s->size() < 2 || (s->size() < 6 && rnd(4) == 0)) {
            size_t row = rnd(s->size() + 1);
            s->insert_empty_row(row);
            s->set_int(sk, row, next_key++);
            return;
        }
        if (rnd(10) == 0) {
            s->remove(rnd(s->size()));
            return;
        }
        if (deep == npos)
            return;
        TableRef d = s->get_subtable(deep, rnd(s->size()));
        size_t y = d->get_column_index("y");
        if (d->size() < 3 || (d->size() < 8 && rnd(3) == 0))
            d->set_int(y, d->add_empty_row(), int64_t(rnd(1000)));
        else if (rnd(4) == 0)
            d->remove(rnd(d->size()));
        else
            d->set_int(y, rnd(d->size()), int64_t(rnd(1000)));
    }

    // One change of the spec of T, of a level below it, or of the group.
    void change_spec(Group& g)
    {
        TableRef t = g.get_table("T");
        DescriptorRef desc = t->get_descriptor();
        int level = 0;
        size_t sub = column_named(*desc, "sub");
        if (sub != npos && rnd(3) != 0) {
            desc = desc->get_subdescriptor(sub);
            level = 1;
            size_t deep = column_named(*desc, "deep");
            if (deep != npos && rnd(2) == 0) {
                desc = desc->get_subdescriptor(deep);
                level = 2;
            }
        }
        switch (rnd(8)) {
            case 0:
            case 1:
            case 2: {
                // In anywhere, so that the columns the reader goes through
                // move, or out, a few on each level at most.
                std::vector<size_t> extra;
                for (size_t i = 0; i < desc->get_column_count(); ++i) {
                    if (desc->get_column_name(i)[0] == 'e')
                        extra.push_back(i);
                }
                if (extra.size() < 1 + rnd(6))
                    desc->insert_column(rnd(desc->get_column_count() + 1), type_Int,
                                        "e" + std::to_string(next_name++));
                else
                    desc->remove_column(extra[rnd(extra.size())]);
                ++figures.columns;
                return;
            }
            case 3: {
                // Indexes live on the table's own columns and its first
                // level of subtables.
                size_t col = rnd(desc->get_column_count());
                if (level == 2 || desc->get_column_type(col) != type_Int)
                    return;
                if (desc->has_search_index(col))
                    desc->remove_search_index(col);
                else
                    desc->add_search_index(col);
                ++figures.indexes;
                return;
            }
            case 4:
                if (g.size() > 8)
                    return;
                g.insert_table(rnd(3) == 0 ? 0 : rnd(g.size() + 1), "o" + std::to_string(next_name++));
                ++figures.tables;
                return;
            case 5: {
                // Often the first, so that T's index moves down.
                size_t ndx = rnd(2) == 0 ? 0 : rnd(g.size());
                if (g.get_table_name(ndx) != "T") {
                    g.remove_table(ndx);
                    ++figures.tables;
                }
                return;
            }
            default: {
                if (rnd(4) != 0 || level == 2)
                    return;
                ++figures.levels;
                if (level == 0 && sub != npos) {
                    t->remove_column(sub);
                    ++sub_gone;
                }
                else if (level == 0) {
                    add_sub(*t, rnd(t->get_column_count() + 1));
                }
                else if (size_t deep = column_named(*desc, "deep"); deep != npos) {
                    desc->remove_column(deep);
                    ++deep_gone;
                }
                else {
                    add_deep(*desc, rnd(desc->get_column_count() + 1));
                }
                return;
            }
        }
    }

    void write(Group& w)
    {
        TableRef t = w.get_table("T");
        for (size_t k = 1 + rnd(4); k > 0; --k)
            change_rows(*t);
        if (rnd(2) == 0)
            change_spec(w);
    }
};

// What the reader holds: T, and subtables of subtables of it with the
// subtable between, each named by its keys.
struct HeldNested {
    struct Deep {
        TableRef mid;
        TableRef deep;
        int64_t key;
        int64_t sub_key;
        size_t sub_gone;
        size_t deep_gone;
    };
    TableRef t;
    std::vector<Deep> deeps;

    void take(Group& g, const NestedWork& work, std::mt19937_64& rng, NestedFigures& figures)
    {
        t = g.get_table("T");
        size_t key = t->get_column_index("key");
        size_t sub = t->get_column_index("sub");
        if (sub == npos || t->size() == 0)
            return;
        for (int i = 0; i < 4 && deeps.size() < 16; ++i) {
            size_t row = size_t(rng() % t->size());
            TableRef mid = t->get_subtable(sub, row);
            size_t sk = mid->get_column_index("sk");
            size_t deep = mid->get_column_index("deep");
            if (deep == npos || mid->size() == 0)
                continue;
            size_t row2 = size_t(rng() % mid->size());
            deeps.push_back({mid, t->get_subtable(sub, row)->get_subtable(deep, row2), t->get_int(key, row),
                             mid->get_int(sk, row2), work.sub_gone, work.deep_gone});
            ++figures.deep_taken;
        }
    }

    void drop_some(std::mt19937_64& rng)
    {
        for (size_t i = deeps.size(); i-- > 0;) {
            if (rng() % 3 == 0 || !deeps[i].deep->is_attached())
                deeps.erase(deeps.begin() + ptrdiff_t(i));
        }
    }

    // Everything held reads as the fresh session reads, or is detached
    // exactly where the fresh session finds no row or column for it.
    void check(Group& fresh, const NestedWork& work, NestedFigures& figures)
    {
        TableRef ft = fresh.get_table("T");
        ASSERT_TRUE(t->is_attached());
        ASSERT_EQ(t->get_index_in_group(), ft->get_index_in_group());
        ASSERT_EQ(render_nested(*t), render_nested(*ft));
        ++figures.reads;
        size_t key = ft->get_column_index("key");
        size_t sub = ft->get_column_index("sub");
        for (Deep& h : deeps) {
            size_t row = sub == npos || h.sub_gone != work.sub_gone ? npos : ft->find_first_int(key, h.key);
            TableRef fmid = row == npos ? TableRef() : ft->get_subtable(sub, row);
            size_t deep = fmid ? fmid->get_column_index("deep") : npos;
            size_t row2 = fmid ? fmid->find_first_int(fmid->get_column_index("sk"), h.sub_key) : npos;
            if (h.deep_gone != work.deep_gone)
                deep = npos;
            ASSERT_EQ(h.mid->is_attached(), bool(fmid)) << "subtable of row " << h.key;
            if (fmid) {
                EXPECT_EQ(h.mid->get_parent_row_index(), row);
                EXPECT_EQ(render_nested(*h.mid), render_nested(*fmid));
                ++figures.reads;
            }
            bool there = deep != npos && row2 != npos;
            ASSERT_EQ(h.deep->is_attached(), there) << "subtable of row " << h.sub_key << " of row " << h.key;
            if (!there) {
                ++figures.deep_detached;
                continue;
            }
            EXPECT_EQ(h.deep->get_parent_row_index(), row2);
            EXPECT_EQ(render_nested(*h.deep), render_nested(*fmid->get_subtable(deep, row2)));
            ++figures.reads;
            ++figures.deep_compared;
        }
    }
};

TEST(HealthyWorkFuzz, HeldSubtablesOfSubtablesReadOnWhileAnotherSessionReshapesTheFile)
{
    const uint64_t seed = test::random_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    auto rnd = [&](size_t n) { return size_t(rng() % n); };
    const auto deadline = test::fuzz_deadline(3.0);
    NestedFigures figures;
    NestedWork work{rng, figures};
    TempDir dir;
    std::string path = dir.path("db");
    InTesselHistoryImpl repl_a(path), repl_b(path), repl_c(path);
    SharedGroup a(repl_a, SessionOptions(Durability::NoSync));
    SharedGroup b(repl_b, SessionOptions(Durability::NoSync));
    SharedGroup c(repl_c, SessionOptions(Durability::NoSync));
    NestedWork::create(a.begin_write());
    a.commit();
    Group& g = const_cast<Group&>(b.begin_read());
    HeldNested held;
    held.take(g, work, rng, figures);
    auto compare = [&] {
        Group& fresh = const_cast<Group&>(c.begin_read(b.current_version_id()));
        held.check(fresh, work, figures);
        c.end_read();
    };
    for (size_t step = 0; step < 200 || std::chrono::steady_clock::now() < deadline; ++step) {
        work.write(a.begin_write());
        a.commit();
        ++figures.commits;
        if (rnd(6) != 0) {
            b.advance_read_transaction();
            ++figures.advances;
            compare();
        }
        else {
            // The reader's own write through what it holds, kept or rolled
            // back.
            b.promote_read_to_write();
            ++figures.promotions;
            compare();
            if (HasFailure()) {
                b.rollback_and_continue_as_read();
                break;
            }
            for (HeldNested::Deep& h : held.deeps) {
                if (h.deep->is_attached() && h.deep->size() != 0)
                    h.deep->set_int(h.deep->get_column_index("y"), rnd(h.deep->size()), int64_t(rnd(1000)));
            }
            if (rnd(2) == 0) {
                b.commit_keep_reading();
                ++figures.commits;
            }
            else {
                b.rollback_and_continue_as_read();
            }
            compare();
        }
        if (HasFailure())
            break;
        if (rnd(8) == 0) {
            held.drop_some(rng);
            held.take(g, work, rng, figures);
        }
    }
    b.end_read();
    std::fprintf(stderr, "%s\n", figures.describe().c_str());
    // A loop cut short by a failure has nothing more to say.
    if (!HasFailure()) {
        EXPECT_GT(figures.deep_compared, 0u);
        EXPECT_GT(figures.deep_detached, 0u);
    }
}


// Syncing disabled process-wide, which nothing clears: in a process of its
// own, this test binary again.
TEST(HealthyWorkFuzz, NothingIsRefusedWithSyncingDisabledProcessWide)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("TESSEL_HEALTHY_SYNC_DISABLED", "1", 1);
        ::execl("/proc/self/exe", "healthy_work_sync_disabled", "--gtest_filter=HealthyWorkSyncDisabled.*",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == reader_ok)
        << "the process with syncing disabled failed (its output is above)";
}

TEST(HealthyWorkSyncDisabled, NothingIsRefused)
{
    if (!std::getenv("TESSEL_HEALTHY_SYNC_DISABLED"))
        GTEST_SKIP() << "runs only in the process that disables syncing";
    disable_sync_to_disk();
    static const Mode sync_disabled[] = {{"syncing disabled", Durability::Full, false, false},
                                         {"syncing disabled, encrypted", Durability::Full, true, false}};
    run_lanes({&sync_disabled[0], &sync_disabled[1]}, 2.0);
    std::fflush(stdout);
    std::_Exit(HasFailure() ? 1 : reader_ok);
}

// The reader's half of a lane whose reader lives in another process: it
// holds accessors of every kind, moves to each version it is sent and
// compares what it holds with a fresh session's read there.
TEST(HealthyWorkReader, ReadsEveryVersionAsAFreshSessionDoes)
{
    const char* file = std::getenv("TESSEL_HEALTHY_READER_FILE");
    if (!file)
        GTEST_SKIP() << "runs only as the reader of another process";
    std::FILE* in = ::fdopen(std::atoi(std::getenv("TESSEL_HEALTHY_READER_IN")), "r");
    int out = std::atoi(std::getenv("TESSEL_HEALTHY_READER_OUT"));
    auto answer = [&](long reads) {
        std::string text = reads < 0 ? "fail\n" : "ok " + std::to_string(reads) + "\n";
        (void)!::write(out, text.data(), text.size());
    };
    std::mt19937_64 rng(test::random_seed());
    std::string path = file;
    InTesselHistoryImpl repl_b(path);
    InTesselHistoryImpl repl_c(path);
    SharedGroup b(repl_b, SessionOptions(Durability::NoSync));
    SharedGroup c(repl_c, SessionOptions(Durability::NoSync));
    Held held;
    Group* g = nullptr;
    char* line = nullptr;
    size_t capacity = 0;
    while (::getline(&line, &capacity, in) > 0) {
        std::istringstream words(line);
        std::string what;
        words >> what;
        if (what == "quit")
            break;
        VersionID v;
        words >> v.version >> v.index;
        std::set<int64_t> moved;
        for (int64_t key; words >> key;)
            moved.insert(key);
        try {
            if (what == "start") {
                g = &const_cast<Group&>(b.begin_read(v));
                hold_more(held, *g, rng);
            }
            else {
                b.advance_read_transaction(v);
                EXPECT_EQ(b.current_version_id(), v);
                held.check(const_cast<Group&>(c.begin_read(v)), moved);
                c.end_read();
                if (rng() % 8 == 0) {
                    held.drop_some(rng);
                    hold_more(held, *g, rng);
                }
            }
        }
        catch (const std::exception& e) {
            ADD_FAILURE() << "version " << v.version << " refused: " << e.what();
        }
        if (HasFailure()) {
            answer(-1);
            break;
        }
        answer(long(held_reads(held)));
    }
    std::free(line);
    std::fflush(stdout);
    std::_Exit(HasFailure() ? 1 : reader_ok);
}

} // namespace
} // namespace tessel
