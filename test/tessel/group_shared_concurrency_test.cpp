#include <tessel/group_shared.hpp>

#include <tessel/group.hpp>
#include <tessel/history.hpp>
#include <tessel/table.hpp>
#include <tessel/util/file_mapper.hpp>
#include <tessel/util/misc.hpp>
#include <tessel/util/to_string.hpp>

#include <gtest/gtest.h>

#include "support/child_processes.hpp"
#include "support/fuzz_budget.hpp"
#include "support/random_seed.hpp"
#include "support/session_support.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessel {
namespace {

using test::ChildProcesses;
using test::TempDir;
using version_type = SharedGroup::version_type;

Group& as_reader(const Group& g)
{
    return const_cast<Group&>(g);
}

// Each write appends a row to "t" and adds its value to the one cell of
// "sum": a snapshot is consistent when the two agree.
void make_tables(const std::string& path)
{
    std::unique_ptr<Replication> repl = make_in_file_history(path);
    SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
    Group& g = sg.begin_write();
    g.add_table("t")->add_column(type_Int, "v");
    TableRef sum = g.add_table("sum");
    sum->add_column(type_Int, "total");
    sum->add_empty_row();
    sg.commit();
}

version_type write_one(SharedGroup& sg, int64_t value)
{
    Group& g = sg.begin_write();
    TableRef t = g.get_table("t");
    t->set_int(0, t->add_empty_row(), value);
    TableRef sum = g.get_table("sum");
    sum->set_int(0, 0, sum->get_int(0, 0) + value);
    return sg.commit();
}

// The number of rows of a consistent snapshot, or -1.
int64_t check_snapshot(SharedGroup& sg)
{
    Group& g = as_reader(sg.begin_read());
    TableRef t = g.get_table("t");
    int64_t total = 0;
    size_t rows = t->size();
    for (size_t i = 0; i < rows; ++i)
        total += t->get_int(0, i);
    std::this_thread::yield();
    bool ok = total == g.get_table("sum")->get_int(0, 0) && t->size() == rows;
    sg.end_read();
    return ok ? int64_t(rows) : -1;
}

void expect_consecutive(std::vector<version_type> versions, version_type first, size_t count)
{
    std::sort(versions.begin(), versions.end());
    ASSERT_EQ(versions.size(), count);
    for (size_t i = 0; i < count; ++i)
        ASSERT_EQ(versions[i], first + i) << i;
}

TEST(SharedGroupConcurrency, SessionsInThreadsReadAndWriteOneFile)
{
    TempDir dir;
    std::string path = dir.path("db");
    make_tables(path);
    constexpr int writers = 4;
    constexpr int commits = 40;
    std::vector<std::vector<version_type>> versions(writers);
    std::atomic<int> writers_left{writers};
    std::atomic<int> bad_reads{0};
    std::atomic<int> reads{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            std::unique_ptr<Replication> repl = make_in_file_history(path);
            SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
            for (int k = 0; k < commits; ++k)
                versions[size_t(w)].push_back(write_one(sg, w * 1000 + k));
            --writers_left;
        });
    }
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            std::unique_ptr<Replication> repl = make_in_file_history(path);
            SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
            int64_t last_rows = 0;
            // At least one read, however soon the writers are done.
            do {
                int64_t rows = check_snapshot(sg);
                if (rows < last_rows)
                    ++bad_reads;
                last_rows = rows;
                ++reads;
            } while (writers_left > 0);
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(bad_reads, 0);
    EXPECT_GT(reads, 0);

    std::vector<version_type> all;
    for (const auto& v : versions)
        all.insert(all.end(), v.begin(), v.end());
    expect_consecutive(all, 3, writers * commits);
    for (const auto& v : versions)
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));

    std::unique_ptr<Replication> repl = make_in_file_history(path);
    SharedGroup sg(*repl);
    EXPECT_EQ(check_snapshot(sg), writers * commits);
}

// --- Openers beside a live session ---

const char beside_key[64] = "a key of sixty-four bytes for the openers beside a live session";

// A child that runs the body and writes the text it returns to a pipe,
// which the parent reads to its end.
struct Speaker {
    pid_t pid = -1;
    int fd = -1;
};

template <class F>
Speaker spawn(ChildProcesses& children, int alarm_seconds, F body)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    pid_t pid = children.fork();
    if (pid == 0) {
        ::alarm(unsigned(alarm_seconds));
        test::report_crashes();
        ::close(fds[0]);
        std::string said;
        try {
            said = body(fds[1]);
        }
        catch (const std::exception& e) {
            said = std::string("threw: ") + e.what();
        }
        catch (...) {
            said = "threw something other than a std::exception";
        }
        said.insert(0, 1, '\n');
        if (::write(fds[1], said.data(), said.size()) != ssize_t(said.size()))
            ::_exit(2);
        ::_exit(0);
    }
    ::close(fds[1]);
    return {pid, fds[0]};
}

// All the speaker says, with how it ended when that was not a plain exit.
std::string hear_out(ChildProcesses& children, const Speaker& s)
{
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(s.fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            out.append(buf, size_t(n));
    ::close(s.fd);
    int status = children.wait(s.pid);
    if (status != 0)
        out += " (" + test::describe_wait_status(status) + ")";
    return out.substr(out.find('\n') + 1);
}

// Whoever opens a file beside a live session is admitted as a joiner or
// refused by that session's settings, whatever the session does meanwhile:
// a compaction swaps the file in place under the control mutex and its
// session stays live throughout, so that no opener counts nobody in the
// session and starts one of its own, with its own settings, beside it (a
// MemoryOnly one would clear the file and delete it at its close); and a
// joiner of an encrypted file that another process is committing to is
// refused for the sharing before it reads a byte of the file, which may be
// in the middle of a commit. The session checks after every compaction that
// every row it committed is there. CI runs a slice of each case;
// TESSEL_FUZZ_SECONDS runs each that long.
TEST(SharedGroupConcurrencyFuzz, OpenersBesideASessionThatCommitsOrCompactsAreJudgedByItsSettings)
{
    struct Case {
        const char* name;
        Durability session;
        bool session_key;
        bool compacts;
        Durability opener;
        bool opener_key;
        const char* refusal; // none: admitted
    };
    const char* durability = "Durability setting (as passed to the SharedGroup constructor) was not consistent";
    const char* sharing = "Encrypted interprocess sharing is currently unsupported";
    const Case cases[] = {
        {"MemoryOnly openers beside a compacting Full session", Durability::Full, false, true,
         Durability::MemoryOnly, false, durability},
        {"NoSync openers beside a compacting Full session", Durability::Full, false, true, Durability::NoSync,
         false, durability},
        {"Full openers beside a compacting Full session", Durability::Full, false, true, Durability::Full, false,
         nullptr},
        {"openers of an encrypted file beside its compacting session", Durability::Full, true, true,
         Durability::Full, true, sharing},
        {"openers of an encrypted file beside its NoSync committer", Durability::NoSync, true, false,
         Durability::NoSync, true, sharing},
    };
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    const uint64_t seed = test::random_seed();
    std::mt19937_64 rng(seed);
    constexpr int openers = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.path("db");
        const auto deadline = test::fuzz_deadline(1.5);
        const int alarm_seconds =
            int(std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now())
                    .count()) +
            120;
        const auto started = std::chrono::steady_clock::now();
        ChildProcesses children;
        // Closed once every opener is done: the session stays until then.
        int hold[2];
        ASSERT_EQ(::pipe(hold), 0);
        Speaker session = spawn(children, alarm_seconds, [&](int report_fd) {
            ::close(hold[1]);
            std::unique_ptr<Replication> repl = make_in_file_history(path);
            SharedGroup sg(*repl, SessionOptions(c.session, c.session_key ? beside_key : nullptr));
            Group& g = sg.begin_write();
            g.add_table("t")->add_column(type_Int, "v");
            TableRef sum = g.add_table("sum");
            sum->add_column(type_Int, "total");
            sum->add_empty_row();
            sg.commit();
            if (::write(report_fd, "r", 1) != 1)
                ::_exit(2);
            int64_t acknowledged = 0;
            size_t compactions = 0;
            size_t compactions_refused = 0;
            auto lost = [&](const char* when) -> std::string {
                if (!util::File::exists(path))
                    return std::string("the file is gone ") + when;
                int64_t rows = check_snapshot(sg);
                if (rows != acknowledged)
                    return util::format("%1 rows of %2 acknowledged %3", rows, acknowledged, when);
                return {};
            };
            while (std::chrono::steady_clock::now() < deadline) {
                write_one(sg, ++acknowledged);
                if (!c.compacts)
                    continue;
                if (!sg.compact()) {
                    ++compactions_refused;
                    continue;
                }
                ++compactions;
                std::string fault = lost("after a compaction");
                if (!fault.empty())
                    return fault;
            }
            char byte;
            while (::read(hold[0], &byte, 1) > 0) {
            }
            std::string fault = lost("once the openers were done");
            if (!fault.empty())
                return fault;
            return util::format("%1 rows, %2 compactions, %3 refused", acknowledged, compactions,
                                compactions_refused);
        });
        ::close(hold[0]);
        ASSERT_GE(session.fd, 0);
        char ready;
        ASSERT_TRUE(::read(session.fd, &ready, 1) == 1 && ready == 'r') << hear_out(children, session);

        std::vector<Speaker> speakers;
        for (int i = 0; i < openers; ++i) {
            uint64_t opener_seed = rng();
            speakers.push_back(spawn(children, alarm_seconds, [&](int) {
                std::mt19937_64 pause(opener_seed);
                size_t tries = 0, refused = 0, admitted = 0;
                std::string unexpected;
                while (unexpected.empty() && std::chrono::steady_clock::now() < deadline) {
                    ++tries;
                    try {
                        std::unique_ptr<Replication> repl = make_in_file_history(path);
                        SharedGroup sg(*repl, SessionOptions(c.opener, c.opener_key ? beside_key : nullptr));
                        ++admitted;
                        if (c.refusal)
                            unexpected = "admitted";
                        else if (check_snapshot(sg) < 0)
                            unexpected = "an inconsistent snapshot";
                    }
                    catch (const std::exception& e) {
                        ++refused;
                        if (!c.refusal || std::string(e.what()).find(c.refusal) == std::string::npos)
                            unexpected = e.what();
                    }
                    if (pause() % 4 == 0)
                        ::usleep(unsigned(pause() % 300));
                }
                std::string said = util::format("%1 tries, %2 refused, %3 admitted", tries, refused, admitted);
                if (!unexpected.empty())
                    said += "; unexpected: " + unexpected;
                return said;
            }));
            ASSERT_GE(speakers.back().fd, 0);
        }
        std::vector<std::string> heard;
        for (const Speaker& s : speakers)
            heard.push_back(hear_out(children, s));
        ::close(hold[1]);
        std::string session_said = hear_out(children, session);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::fprintf(stderr, "  %s, %.1f s: session: %s\n", c.name, seconds, session_said.c_str());
        EXPECT_EQ(session_said.find("threw"), std::string::npos) << session_said;
        EXPECT_NE(session_said.find(" rows, "), std::string::npos) << session_said;
        // Nobody was admitted beside it: every compaction had the file alone.
        if (c.refusal) {
            EXPECT_NE(session_said.find(", 0 refused"), std::string::npos) << session_said;
        }
        for (const std::string& said : heard) {
            std::fprintf(stderr, "    opener: %s\n", said.c_str());
            EXPECT_EQ(said.find("unexpected"), std::string::npos) << "seed " << seed << ": " << said;
        }
    }
}

// Children of fork() open sessions of their own while the parent keeps its
// session open: each must lock the file for itself, not through records it
// inherited.
TEST(SharedGroupConcurrency, SessionsInForkedProcessesReadAndWriteOneFile)
{
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    TempDir dir;
    std::string path = dir.path("db");
    make_tables(path);
    std::unique_ptr<Replication> repl = make_in_file_history(path);
    SharedGroup parent(*repl, SessionOptions(Durability::NoSync));

    constexpr int writers = 3;
    constexpr int commits = 30;
    struct Child {
        pid_t pid;
        int fd;
    };
    ChildProcesses processes;
    std::vector<Child> children;
    for (int w = 0; w < writers + 1; ++w) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = processes.fork();
        if (pid == 0) {
            // The reader waits for every write: should one never come, it
            // must not wait for good.
            ::alarm(60);
            ::close(fds[0]);
            int code = 0;
            try {
                std::unique_ptr<Replication> r = make_in_file_history(path);
                SharedGroup sg(*r, SessionOptions(Durability::NoSync));
                if (w < writers) {
                    for (int k = 0; k < commits; ++k) {
                        version_type v = write_one(sg, (w + 1) * 1000 + k);
                        if (::write(fds[1], &v, sizeof v) != sizeof v)
                            code = 2;
                    }
                }
                else {
                    // Reads until every write of every process is seen.
                    int64_t rows = 0;
                    while (rows < (writers + 1) * commits && code == 0) {
                        int64_t now = check_snapshot(sg);
                        if (now < rows)
                            code = 3;
                        rows = now;
                    }
                }
            }
            catch (...) {
                code = 4;
            }
            ::_exit(code);
        }
        ::close(fds[1]);
        children.push_back({pid, fds[0]});
    }
    std::vector<version_type> versions;
    for (int k = 0; k < commits; ++k)
        versions.push_back(write_one(parent, k));
    for (const Child& child : children) {
        EXPECT_EQ(test::describe_wait_status(processes.wait(child.pid)), "exited with 0");
        version_type v;
        while (::read(child.fd, &v, sizeof v) == sizeof v)
            versions.push_back(v);
        ::close(child.fd);
    }
    expect_consecutive(versions, 3, (writers + 1) * commits);
    EXPECT_EQ(check_snapshot(parent), (writers + 1) * commits);
}

// --- Crashes ---

// The payload of the scratch cell: its size says what every byte must be,
// so that a torn write shows.
std::string scratch_payload(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + size) >> 3);
    return bytes;
}

// Appends the next integer per commit and reports each after its commit
// returned; a scratch cell of varying size makes commits short and long, so
// that kills land in every phase. Runs until killed.
[[noreturn]] void crash_writer(const std::string& path, int report_fd, uint64_t seed)
{
    test::report_crashes();
    std::mt19937_64 rng(seed);
    std::unique_ptr<Replication> repl = make_in_file_history(path);
    SharedGroup sg(*repl);
    for (;;) {
        Group& g = sg.begin_write();
        TableRef t = g.get_or_add_table("t");
        TableRef scratch = g.get_or_add_table("scratch");
        if (t->get_column_count() == 0) {
            t->add_column(type_Int, "v");
            scratch->add_column(type_Binary, "pad");
            scratch->add_empty_row();
        }
        int64_t next = int64_t(t->size());
        t->set_int(0, t->add_empty_row(), next);
        size_t size = rng() % 4 == 0 ? size_t(rng() % 300000) : size_t(rng() % 2000);
        std::string payload = scratch_payload(size);
        scratch->set_binary(0, 0, BinaryData(payload.data(), payload.size()));
        sg.commit();
        if (::write(report_fd, &next, sizeof next) != sizeof next)
            ::_exit(2);
    }
}

// Opened alone after a kill, the file must hold exactly a prefix of the
// appended integers: every one whose commit returned, and at most the one in
// flight beyond. Returns the number held, or -1.
int64_t check_committed_prefix(const std::string& path, int64_t last_reported)
{
    std::unique_ptr<Replication> repl = make_in_file_history(path);
    SharedGroup sg(*repl);
    Group& g = as_reader(sg.begin_read());
    TableRef t = g.get_table("t");
    int64_t rows = t ? int64_t(t->size()) : 0;
    for (int64_t i = 0; i < rows; ++i) {
        if (t->get_int(0, size_t(i)) != i) {
            ADD_FAILURE() << "row " << i << " holds " << t->get_int(0, size_t(i));
            return -1;
        }
    }
    if (rows < last_reported + 1 || rows > last_reported + 2) {
        ADD_FAILURE() << rows << " rows after " << last_reported << " was reported";
        return -1;
    }
    if (TableRef scratch = g.get_table("scratch")) {
        BinaryData pad = scratch->get_binary(0, 0);
        if (std::string(pad.data(), pad.size()) != scratch_payload(pad.size())) {
            ADD_FAILURE() << "torn scratch payload of " << pad.size() << " bytes";
            return -1;
        }
    }
    return rows;
}

// Appends like crash_writer, and compacts the file after every commit; now
// and then the compaction bumps the version.
[[noreturn]] void compacting_writer(const std::string& path, int report_fd, uint64_t seed)
{
    test::report_crashes();
    std::mt19937_64 rng(seed);
    std::unique_ptr<Replication> repl = make_in_file_history(path);
    SharedGroup sg(*repl);
    for (;;) {
        Group& g = sg.begin_write();
        TableRef t = g.get_or_add_table("t");
        TableRef scratch = g.get_or_add_table("scratch");
        if (t->get_column_count() == 0) {
            t->add_column(type_Int, "v");
            scratch->add_column(type_Binary, "pad");
            scratch->add_empty_row();
        }
        int64_t next = int64_t(t->size());
        t->set_int(0, t->add_empty_row(), next);
        std::string payload = scratch_payload(size_t(rng() % 100000));
        scratch->set_binary(0, 0, BinaryData(payload.data(), payload.size()));
        sg.commit();
        if (::write(report_fd, &next, sizeof next) != sizeof next)
            ::_exit(2);
        if (!sg.compact(rng() % 4 == 0))
            ::_exit(3);
    }
}

// A child compacting in a loop, with commits in between, is killed at random
// moments: the file then opens alone with every committed row, whether the
// kill left the old file or the compacted one. CI runs a few seconds' worth;
// TESSEL_COMPACT_KILLS asks for more (tools/crash-test --compact).
TEST(SharedGroupCrash, KilledCompactionLeavesTheOldOrTheCompactedFile)
{
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    int rounds = 25;
    if (const char* s = std::getenv("TESSEL_COMPACT_KILLS"))
        rounds = std::atoi(s);
    std::mt19937_64 rng(test::random_seed());
    TempDir dir;
    ChildProcesses children;
    std::string path = dir.path("db");
    int64_t last_reported = -1;
    for (int round = 0; round < rounds; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        uint64_t child_seed = rng();
        pid_t pid = children.fork();
        if (pid == 0) {
            ::close(fds[0]);
            compacting_writer(path, fds[1], child_seed);
        }
        ::close(fds[1]);
        int64_t value;
        // After the first commit, so that the kill falls among compactions.
        ASSERT_EQ(::read(fds[0], &value, sizeof value), ssize_t(sizeof value))
            << "the writer " << test::describe_wait_status(children.wait(pid));
        ASSERT_EQ(value, last_reported + 1);
        last_reported = value;
        ::usleep(unsigned(rng() % 40000));
        ASSERT_EQ(test::describe_wait_status(children.kill(pid)), "killed by SIGKILL") << "round " << round;
        while (::read(fds[0], &value, sizeof value) == sizeof value) {
            ASSERT_EQ(value, last_reported + 1);
            last_reported = value;
        }
        ::close(fds[0]);
        int64_t rows = check_committed_prefix(path, last_reported);
        ASSERT_GE(rows, 0) << "round " << round;
        last_reported = rows - 1;
    }
    EXPECT_GT(last_reported, 0);
}

// Real processes killed at random moments. CI runs about 100 kills;
// TESSEL_CRASH_ROUNDS asks for more (tools/crash-test), TESSEL_SEED replays.
TEST(SharedGroupCrash, KilledWriterLeavesExactlyTheCommittedPrefix)
{
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    int rounds = 100;
    if (const char* s = std::getenv("TESSEL_CRASH_ROUNDS"))
        rounds = std::atoi(s);
    std::mt19937_64 rng(test::random_seed());
    TempDir dir;
    ChildProcesses children;
    std::string path = dir.path("db");
    int64_t last_reported = -1;
    auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < rounds; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        uint64_t child_seed = rng();
        pid_t pid = children.fork();
        if (pid == 0) {
            ::close(fds[0]);
            crash_writer(path, fds[1], child_seed);
        }
        ::close(fds[1]);
        auto take_report = [&](int64_t value) {
            ASSERT_EQ(value, last_reported + 1);
            last_reported = value;
        };
        // Half of the kills come after the writer's first commit (opening
        // takes long, under the sanitizers longer still), the others at any
        // moment, now and then at once so as to hit the opening.
        int64_t value;
        if (rng() % 2 == 0) {
            ASSERT_EQ(::read(fds[0], &value, sizeof value), ssize_t(sizeof value))
            << "the writer " << test::describe_wait_status(children.wait(pid));
            take_report(value);
            ::usleep(unsigned(rng() % 30000));
        }
        else {
            ::usleep(rng() % 8 == 0 ? unsigned(rng() % 2000) : unsigned(rng() % 100000));
        }
        ASSERT_EQ(test::describe_wait_status(children.kill(pid)), "killed by SIGKILL") << "round " << round;
        while (::read(fds[0], &value, sizeof value) == sizeof value)
            take_report(value);
        ::close(fds[0]);
        int64_t rows = check_committed_prefix(path, last_reported);
        ASSERT_GE(rows, 0) << "round " << round;
        // A commit that was in flight and made it counts as reported.
        last_reported = rows - 1;
    }
    std::fprintf(stderr, "%d kills, %lld commits in %lld ms\n", rounds, static_cast<long long>(last_reported + 1),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count()));
    EXPECT_GT(last_reported, 0);
}

} // namespace
} // namespace tessel
