// Processes killed at any moment, as apps are: what they leave behind must
// never hold up the sessions that live on.
#include <tessel/group_shared.hpp>

#include <tessel/group.hpp>
#include <tessel/history.hpp>
#include <tessel/table.hpp>
#include <tessel/util/file_mapper.hpp>
#include <tessel/util/fork_gate.hpp>

#include <gtest/gtest.h>

#include "support/child_processes.hpp"
#include "support/random_seed.hpp"
#include "support/session_support.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessel {
namespace {

using test::ChildProcesses;
using test::in_fresh_process;
using test::RawFile;
using test::TempDir;
using Clock = std::chrono::steady_clock;
namespace lock_file = test::lock_file;


// Waits until the predicate holds, for at most ten seconds.
template <class F>
bool eventually(F holds)
{
    auto end = Clock::now() + std::chrono::seconds(10);
    while (!holds()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct OwnHistory {
    std::unique_ptr<Replication> history;
};

// A session on the file through a history of its own, as each process, or
// each session of one, opens it. The history outlives the session.
struct NoSyncSession : private OwnHistory, SharedGroup {
    explicit NoSyncSession(const std::string& path)
        : OwnHistory{make_in_file_history(path)}
        , SharedGroup(*history, SessionOptions(Durability::NoSync))
    {
    }
};

void make_table(const std::string& path)
{
    NoSyncSession sg(path);
    sg.begin_write().add_table("t")->add_column(type_Int, "v");
    sg.commit();
}

uint64_t append_and_version(SharedGroup& sg, int64_t value)
{
    Group& g = sg.begin_write();
    TableRef t = g.get_table("t");
    t->set_int(0, t->add_empty_row(), value);
    return sg.commit();
}

void append(SharedGroup& sg, int64_t value)
{
    append_and_version(sg, value);
}

// A child that opens a session and waits in begin_write until killed.
pid_t start_writer(ChildProcesses& children, const std::string& path)
{
    pid_t pid = children.fork();
    if (pid == 0) {
        ::alarm(30);
        NoSyncSession sg(path);
        sg.begin_write();
        ::pause();
        ::_exit(0);
    }
    return pid;
}

// A writer waits at most 500 ms for a turn of unknown fate: a wait of this
// length is a hang, however busy the machine.
constexpr int64_t writer_hang_ms = 20000;

// How long a new writer in a fresh process waits for the write lock, in
// milliseconds, or -1 when it hung.
int64_t time_next_writer(ChildProcesses& children, const std::string& path)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return -2;
    pid_t next = children.fork();
    if (next == 0) {
        // Far past the longest wait a writer may make (500 ms), so that only
        // a hang ends the child on a busy machine.
        ::alarm(30);
        NoSyncSession sg(path);
        auto start = Clock::now();
        Group& wg = sg.begin_write();
        int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        wg.get_table("t")->add_empty_row();
        sg.commit();
        if (::write(fds[1], &ms, sizeof ms) != sizeof ms)
            ::_exit(2);
        ::_exit(0);
    }
    ::close(fds[1]);
    int64_t ms = -1;
    int status = children.wait(next);
    if (status != 0 || ::read(fds[0], &ms, sizeof ms) != ssize_t(sizeof ms))
        ms = -1;
    ::close(fds[0]);
    return ms;
}

// Writers killed while they wait for their turn leave tickets that are never
// served and, once notified, bytes in the fifo that nobody takes. A writer
// whose turn comes after a ticket of unknown fate (drawn by a writer killed
// before it could note it) must still get the lock within the pass-over
// time instead of spinning on those bytes; the turns of writers known to be
// dead are passed over at once.
TEST(SharedGroupKill, NextWriterGetsTheLockWithinThePassOverTimeAfterWaitingWritersAreKilled)
{
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    TempDir dir;
    ChildProcesses children;
    std::string path = dir.path("db");
    make_table(path);
    NoSyncSession holder(path);
    RawFile lock(path + ".lock");
    auto draw_unknown_ticket = [&] {
        lock.set<uint32_t>(lock_file::next_ticket, lock.get<uint32_t>(lock_file::next_ticket) + 1);
    };

    holder.begin_write();
    draw_unknown_ticket();
    uint32_t tickets = lock.get<uint32_t>(lock_file::next_ticket);
    constexpr int waiters = 3;
    std::vector<pid_t> pids;
    for (int i = 0; i < waiters; ++i)
        pids.push_back(start_writer(children, path));
    ASSERT_TRUE(eventually([&] { return lock.get<uint32_t>(lock_file::next_ticket) == tickets + waiters; }));
    // They wait behind the unknown ticket, and die waiting.
    uint64_t waits = lock.get<uint64_t>(lock_file::pick_writer_waits);
    holder.rollback();
    ASSERT_TRUE(eventually([&] { return lock.get<uint64_t>(lock_file::pick_writer_waits) >= waits + waiters; }));
    for (pid_t pid : pids)
        children.kill(pid);
    // A writer that bypasses the tickets notifies the dead waiters.
    Group* g = nullptr;
    ASSERT_TRUE(holder.try_begin_write(g));
    holder.rollback();

    // The dead waiters' turns go at once, the unknown one after the wait:
    // no sooner (load only lengthens a wait), and not for ever.
    draw_unknown_ticket();
    int64_t ms = time_next_writer(children, path);
    EXPECT_NE(ms, -1) << "the writer hung";
    EXPECT_GE(ms, 400);
    EXPECT_LE(ms, writer_hang_ms);

    // A writer killed while it holds the write lock leaves its turn
    // unfinished: the next writer passes it over at once.
    pid_t killed = start_writer(children, path);
    ASSERT_TRUE(eventually([&] { return !holder.try_begin_write(g) || (holder.rollback(), false); }));
    ASSERT_TRUE(eventually([&] { return lock.get<uint32_t>(lock_file::next_served) ==
                                        lock.get<uint32_t>(lock_file::next_ticket) - 1; }));
    children.kill(killed);
    waits = lock.get<uint64_t>(lock_file::pick_writer_waits);
    ms = time_next_writer(children, path);
    EXPECT_NE(ms, -1) << "the writer hung";
    EXPECT_EQ(lock.get<uint64_t>(lock_file::pick_writer_waits), waits) << "the writer waited for its turn";
    EXPECT_LT(ms, 5000);
    EXPECT_EQ(const_cast<Group&>(holder.begin_read()).get_table("t")->size(), 2u);
}

// A child that opens a session, runs `act` on it, passes what `act` returns
// on and waits until killed; -1 when it could not say.
template <class T, class Act>
pid_t start_session_child(ChildProcesses& children, const std::string& path, T& said, Act act)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    pid_t pid = children.fork();
    if (pid == 0) {
        ::alarm(30);
        NoSyncSession sg(path);
        T value = act(sg);
        if (::write(fds[1], &value, sizeof value) != sizeof value)
            ::_exit(2);
        ::pause();
        ::_exit(0);
    }
    ::close(fds[1]);
    if (::read(fds[0], &said, sizeof said) != sizeof said)
        pid = -1;
    ::close(fds[0]);
    return pid;
}

// A child that opens a session, reads (and pins what it reads), says so, and
// waits until killed.
pid_t start_reader(ChildProcesses& children, const std::string& path, bool reading, bool pinning = false)
{
    char said = 0;
    return start_session_child(children, path, said, [&](SharedGroup& sg) {
        if (reading || pinning)
            sg.begin_read();
        if (pinning) {
            sg.pin_version();
            sg.end_read();
        }
        return char(1);
    });
}

// The read lock of a process that died is released as soon as it pins the
// oldest version, and the dead stop counting as participants; those of a
// live process stay, however long it reads.
TEST(SharedGroupKill, DeadReadersAndParticipantsAreReleasedLiveOnesStay)
{
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    TempDir dir;
    std::string path = dir.path("db");
    make_table(path);
    NoSyncSession sg(path);
    ChildProcesses children;

    pid_t live = start_reader(children, path, true);
    ASSERT_GT(live, 0);
    pid_t dead = start_reader(children, path, true);
    ASSERT_GT(dead, 0);
    pid_t idle = start_reader(children, path, false);
    ASSERT_GT(idle, 0);
    for (int i = 0; i < 5; ++i)
        append(sg, i);
    EXPECT_EQ(sg.live_version_count(), 6u);
    children.kill(dead);
    children.kill(idle);
    for (int i = 0; i < 5; ++i)
        append(sg, i);
    // The live reader still pins the first version.
    EXPECT_EQ(sg.live_version_count(), 11u);
    EXPECT_FALSE(sg.compact());
    RawFile lock(path + ".lock");
    EXPECT_EQ(lock.get<uint32_t>(lock_file::num_participants), 2u);

    children.kill(live);
    // The newest version before a commit is not freed by it.
    append(sg, 100);
    EXPECT_EQ(sg.live_version_count(), 2u);
    EXPECT_EQ(lock.get<uint32_t>(lock_file::num_participants), 1u);
    EXPECT_TRUE(sg.compact());
    EXPECT_EQ(const_cast<Group&>(sg.begin_read()).get_table("t")->size(), 11u);
    sg.end_read();

    // A reader that comes later takes the slot of a dead one and finds the
    // versions it needs.
    pid_t again = start_reader(children, path, true);
    ASSERT_GT(again, 0);
    append(sg, 101);
    append(sg, 102);
    EXPECT_EQ(sg.live_version_count(), 3u);
    children.kill(again);
    append(sg, 103);
    EXPECT_EQ(sg.live_version_count(), 2u);
}

// A session of a sync agent, of which a file has one at a time.
class AgentHistory : public test::NoHistory {
public:
    using NoHistory::NoHistory;
    bool is_sync_agent() const noexcept override
    {
        return true;
    }
};

// An opener that releases what a dead session held, in the slot it is about
// to join, may fail or die before it joins: the slot then still reads as a
// dead session's. The next one to find it must not give the same read locks
// back again, which would free a snapshot that a live session reads, nor
// uncount the dead participant twice, after which a session could start
// afresh among live ones.
TEST(SharedGroupKill, DeadSessionIsReleasedOnceWhenItsReleaserFailsToJoin)
{
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    TempDir dir;
    std::string path = dir.path("db");
    test::NoHistory repl(path);
    SharedGroup sg(repl);
    {
        Group& g = sg.begin_write();
        g.add_table("t")->add_column(type_Int, "v");
        sg.commit();
    }
    append(sg, 1);
    AgentHistory agent_repl(path);
    SharedGroup agent(agent_repl);

    ChildProcesses children;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t dead = children.fork();
    if (dead == 0) {
        test::NoHistory r(path);
        SharedGroup reader(r);
        reader.begin_read();
        char c = 1;
        if (::write(fds[1], &c, 1) != 1)
            ::_exit(2);
        ::pause();
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
    ::close(fds[0]);
    ::close(fds[1]);
    // The live session reads the version the dead one held.
    const Group& read = sg.begin_read();
    VersionID held = sg.get_version_of_current_transaction();
    children.kill(dead);
    RawFile lock(path + ".lock");
    uint64_t count_at = lock_file::entry(held.index) + 24;
    ASSERT_EQ(lock.get<uint32_t>(count_at), 4u);
    ASSERT_EQ(lock.get<uint32_t>(lock_file::num_participants), 3u);

    // A second agent releases the dead session's slot, then is refused.
    AgentHistory second_repl(path);
    EXPECT_THROW(SharedGroup{second_repl}, MultipleSyncAgents);
    EXPECT_EQ(lock.get<uint32_t>(count_at), 2u);
    EXPECT_EQ(lock.get<uint32_t>(lock_file::num_participants), 2u);

    test::NoHistory next_repl(path);
    SharedGroup next(next_repl);
    ASSERT_EQ(lock.get<uint32_t>(count_at), 2u) << "the dead session's read lock was given back twice";
    EXPECT_EQ(lock.get<uint32_t>(lock_file::num_participants), 3u);
    // The snapshot stays while it is read.
    for (int i = 0; i < 40; ++i)
        append(next, 2 + i);
    EXPECT_EQ(const_cast<Group&>(read).get_table("t")->size(), 1u);
    EXPECT_EQ(const_cast<Group&>(read).get_table("t")->get_int(0, 0), 1);
}

// A new agent whose place a dead one held first takes the slot of another
// dead session, then releases the rest, the dead agent among them: the slot
// it took stays its own throughout, or its session would look dead to the
// next opener, which would give back the locks it reads by.
TEST(SharedGroupKill, AgentReleasingTheDeadKeepsTheSlotItJoins)
{
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    TempDir dir;
    std::string path = dir.path("db");
    test::NoHistory repl(path);
    SharedGroup sg(repl);
    {
        Group& g = sg.begin_write();
        g.add_table("t")->add_column(type_Int, "v");
        sg.commit();
    }
    ChildProcesses children;
    // A session, then an agent, both in processes that die.
    std::vector<pid_t> pids;
    for (bool agent : {false, true}) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = children.fork();
        if (pid == 0) {
            std::unique_ptr<Replication> r;
            if (agent)
                r = std::make_unique<AgentHistory>(path);
            else
                r = std::make_unique<test::NoHistory>(path);
            SharedGroup other(*r);
            char c = 1;
            if (::write(fds[1], &c, 1) != 1)
                ::_exit(2);
            ::pause();
            ::_exit(0);
        }
        char c;
        ASSERT_EQ(::read(fds[0], &c, 1), 1);
        ::close(fds[0]);
        ::close(fds[1]);
        pids.push_back(pid);
    }
    for (pid_t pid : pids)
        children.kill(pid);
    RawFile lock(path + ".lock");
    ASSERT_EQ(lock.get<uint32_t>(lock_file::num_participants), 3u);

    AgentHistory agent_repl(path);
    SharedGroup agent(agent_repl);
    EXPECT_EQ(lock.get<uint32_t>(lock_file::num_participants), 2u);
    const Group& read = agent.begin_read();
    VersionID reading = agent.get_version_of_current_transaction();
    uint64_t count_at = lock_file::entry(reading.index) + 24;
    ASSERT_EQ(lock.get<uint32_t>(count_at), 2u);

    test::NoHistory next_repl(path);
    SharedGroup next(next_repl);
    EXPECT_EQ(lock.get<uint32_t>(lock_file::num_participants), 3u);
    ASSERT_EQ(lock.get<uint32_t>(count_at), 2u) << "the agent's read lock was taken for a dead session's";
    for (int i = 0; i < 40; ++i)
        append(next, i);
    EXPECT_EQ(const_cast<Group&>(read).get_table("t")->size(), 0u);
}

// A process that dies takes its pins with it, as it does its read locks: the
// version goes once no live session reads it. A pin that another session of
// the process gave back is off the pinner's record, so the death leaves a
// live reader of that version alone.
TEST(SharedGroupKill, PinsGoWithTheProcessThatDiesAndThoseGivenBackStayGone)
{
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    for (bool given_back : {false, true}) {
        SCOPED_TRACE(given_back ? "given back by another session" : "kept");
        TempDir dir;
        std::string path = dir.path("db");
        make_table(path);
        NoSyncSession sg(path);
        NoSyncSession reader(path);
        uint64_t pinned = append_and_version(sg, 1);
        Group& read = const_cast<Group&>(reader.begin_read());

        ChildProcesses children;
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pinner = children.fork();
        if (pinner == 0) {
            ::alarm(30);
            NoSyncSession a(path);
            NoSyncSession b(path);
            a.begin_read();
            VersionID v = a.pin_version();
            if (given_back)
                b.unpin_version(v);
            a.end_read();
            char ok = v.version == pinned ? 1 : 0;
            if (::write(fds[1], &ok, 1) != 1)
                ::_exit(2);
            ::pause();
            ::_exit(0);
        }
        ::close(fds[1]);
        char ok = 0;
        ASSERT_EQ(::read(fds[0], &ok, 1), 1);
        ::close(fds[0]);
        ASSERT_EQ(ok, 1);
        children.kill(pinner);

        uint64_t newest = 0;
        for (int i = 0; i < 3; ++i)
            newest = append_and_version(sg, 2 + i);
        EXPECT_EQ(sg.live_version_count(), newest - pinned + 1);
        EXPECT_EQ(read.get_table("t")->size(), 1u);
        reader.end_read();
        // Nobody holds the version now.
        append(sg, 5);
        EXPECT_EQ(sg.live_version_count(), 2u);
    }
}

// The session table beside the lock file, as another process sees it.
namespace session_table {
constexpr uint64_t used = 4;
constexpr uint64_t slot(uint32_t i)
{
    return 64 + uint64_t(i) * 4096;
}
constexpr uint64_t state = 0, pid = 8, writer_turn = 12, change = 24, change_entry = 28, records_lock = 32;
constexpr uint32_t state_Gone = 2;

// The slot this process's session joined.
uint32_t own_slot(RawFile& table)
{
    uint32_t n = table.get<uint32_t>(used);
    for (uint32_t i = 0; i < n; ++i) {
        if (table.get<uint32_t>(slot(i) + pid) == uint32_t(::getpid()) && table.get<uint32_t>(slot(i) + state) == 1)
            return i;
    }
    return ~uint32_t(0);
}
} // namespace session_table

// The count of the version's ring entry.
uint32_t ring_count(RawFile& lock, VersionID v)
{
    return lock.get<uint32_t>(lock_file::entry(v.index) + 24);
}

// A child that opens a session, pins the newest version `pins` times after as
// many commits (or reads it, without pinning), passes the VersionID of the
// first pin (or of the read) on, and waits until killed.
pid_t start_pinner(ChildProcesses& children, const std::string& path, int pins, VersionID& first)
{
    return start_session_child(children, path, first, [&](SharedGroup& sg) {
        VersionID v;
        for (int i = 0; i < std::max(pins, 1); ++i) {
            if (i > 0)
                append(sg, 100 + i);
            sg.begin_read();
            VersionID pinned = pins > 0 ? sg.pin_version() : sg.get_version_of_current_transaction();
            if (i == 0)
                v = pinned;
            if (pins > 0)
                sg.end_read();
        }
        return v;
    });
}

// A pin that another process gives back comes off its pinner's record at
// once: the pinner's death must not give it back a second time, which would
// take the read lock of a live session on that version and let later commits
// write over its snapshot.
TEST(SharedGroupKill, PinGivenBackByAnotherProcessIsNotGivenBackAgainWhenThePinnerDies)
{
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    TempDir dir;
    std::string path = dir.path("db");
    make_table(path);
    NoSyncSession sg(path);
    append(sg, 1);
    NoSyncSession reader(path);
    Group& read = const_cast<Group&>(reader.begin_read());
    VersionID reading = reader.get_version_of_current_transaction();

    ChildProcesses children;
    VersionID pinned;
    pid_t pinner = start_pinner(children, path, 1, pinned);
    ASSERT_GT(pinner, 0);
    ASSERT_EQ(pinned.version, reading.version);
    RawFile lock(path + ".lock");
    ASSERT_EQ(ring_count(lock, reading), 4u);
    sg.unpin_version(pinned);
    EXPECT_EQ(ring_count(lock, reading), 2u);
    children.kill(pinner);

    for (int i = 0; i < 40; ++i)
        append(sg, 2 + i);
    EXPECT_EQ(ring_count(lock, reading), 2u) << "the pin was given back twice";
    EXPECT_EQ(read.get_table("t")->size(), 1u);
    EXPECT_EQ(read.get_table("t")->get_int(0, 0), 1);
    // Given back a second time by whoever holds the VersionID: nothing holds
    // it any more, nothing changes.
    sg.unpin_version(pinned);
    EXPECT_EQ(ring_count(lock, reading), 2u);
}

// A compaction starts the ring afresh: a pin taken before it names an entry
// that now holds another version, or the same one for another reader, and
// giving it back must not take away what a reader holds there.
TEST(SharedGroupKill, PinGivenBackAfterACompactionChangesNothing)
{
    util::stop_page_reclaimer();
    TempDir dir;
    std::string path = dir.path("db");
    make_table(path);
    NoSyncSession sg(path);
    append(sg, 1);
    sg.begin_read();
    VersionID before = sg.pin_version();
    sg.end_read();
    append(sg, 2);
    ASSERT_TRUE(sg.compact());
    append(sg, 3);

    NoSyncSession reader(path);
    Group& read = const_cast<Group&>(reader.begin_read());
    VersionID reading = reader.get_version_of_current_transaction();
    ASSERT_EQ(reading.index, before.index) << "the test needs the reader on the pinned entry";
    VersionID after = reader.pin_version();
    RawFile lock(path + ".lock");
    ASSERT_EQ(ring_count(lock, reading), 4u);

    sg.unpin_version(before);
    EXPECT_EQ(ring_count(lock, reading), 4u);
    for (int i = 0; i < 40; ++i)
        append(sg, 4 + i);
    EXPECT_EQ(read.get_table("t")->size(), 3u);
    EXPECT_EQ(read.get_table("t")->get_int(0, 2), 3);
    reader.end_read();
    EXPECT_NO_THROW(reader.begin_read(after)) << "a pin taken after the compaction was lost";
}

// Every pin a process takes is recorded, however many: a process that dies
// holding many leaves none held. A session that would hold more pins than
// its slot records is refused, and holds nothing it did not record.
TEST(SharedGroupKill, EveryPinOfAProcessThatDiesGoesWithIt)
{
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    TempDir dir;
    std::string path = dir.path("db");
    make_table(path);
    NoSyncSession sg(path);
    ChildProcesses children;
    VersionID first;
    pid_t pinner = start_pinner(children, path, 20, first);
    ASSERT_GT(pinner, 0);
    append(sg, 1);
    EXPECT_GE(sg.live_version_count(), 21u);
    children.kill(pinner);
    append(sg, 2);
    append(sg, 3);
    EXPECT_EQ(sg.live_version_count(), 2u);

    NoSyncSession many(path);
    std::vector<VersionID> pins;
    RawFile lock(path + ".lock");
    for (size_t i = 0;; ++i) {
        append(many, int64_t(10 + i));
        many.begin_read();
        VersionID v = many.get_version_of_current_transaction();
        uint32_t count = ring_count(lock, v);
        try {
            pins.push_back(many.pin_version());
        }
        catch (const std::runtime_error& e) {
            EXPECT_EQ(pins.size(), _impl::SessionSlots::max_pins);
            EXPECT_EQ(std::string(e.what()), path + ": A session cannot hold more than 164 pins at once");
            EXPECT_EQ(ring_count(lock, v), count);
            many.end_read();
            break;
        }
        many.end_read();
        ASSERT_LE(pins.size(), _impl::SessionSlots::max_pins);
    }
    // Each pin has a record of its own, of a version pinned already too; one
    // given back makes room for another.
    many.begin_read(pins.back());
    EXPECT_THROW(many.pin_version(), std::runtime_error);
    many.unpin_version(pins.back());
    pins.back() = many.pin_version();
    many.end_read();
    for (VersionID v : pins)
        many.unpin_version(v);
    append(sg, 4);
    EXPECT_EQ(sg.live_version_count(), 2u);
}

// A child that opens a session, leaves its slot and the lock file as `craft`
// says a kill in the middle of a step would, and dies by SIGKILL.
template <class Craft>
void die_midway(ChildProcesses& children, const std::string& path, Craft craft)
{
    pid_t dead = children.fork();
    if (dead == 0) {
        ::alarm(30);
        NoSyncSession sg(path);
        RawFile table(path + ".management/access_control.sessions");
        RawFile lock(path + ".lock");
        uint32_t slot = session_table::own_slot(table);
        if (slot == ~uint32_t(0))
            ::_exit(3);
        craft(sg, table, lock, slot);
        ::kill(::getpid(), SIGKILL);
    }
    EXPECT_EQ(test::describe_wait_status(children.wait(dead)), "killed by SIGKILL");
}

bool read_exactly(int fd, void* to, size_t size)
{
    char* p = static_cast<char*>(to);
    while (size > 0) {
        ssize_t n = ::read(fd, p, size);
        if (n <= 0)
            return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

// A pin is given back by its own identity alone. Another pinner of the same
// version, in this process or another, keeps its pin however often the other
// pin is given back, by whichever session.
TEST(SharedGroupKill, GivingBackAPinTakesNoOtherPinOfTheSameVersion)
{
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    enum Giver { by_pinner, by_other_pinner, by_third_session, by_other_process };
    for (Giver giver : {by_pinner, by_other_pinner, by_third_session, by_other_process}) {
        SCOPED_TRACE(giver);
        TempDir dir;
        std::string path = dir.path("db");
        make_table(path);
        NoSyncSession keeper(path);
        NoSyncSession other(path);
        NoSyncSession third(path);
        append(third, 1);
        keeper.begin_read();
        VersionID kept = keeper.pin_version();
        keeper.end_read();
        other.begin_read(kept);
        VersionID given = other.pin_version();
        other.end_read();
        ASSERT_EQ(given.version, kept.version);
        ASSERT_NE(given.pin, kept.pin);
        RawFile lock(path + ".lock");
        ASSERT_EQ(ring_count(lock, kept), 4u);

        for (int twice = 0; twice < 2; ++twice) {
            switch (giver) {
                case by_pinner:
                    other.unpin_version(given);
                    break;
                case by_other_pinner:
                    keeper.unpin_version(given);
                    break;
                case by_third_session:
                    third.unpin_version(given);
                    break;
                case by_other_process:
                    EXPECT_EQ(in_fresh_process([&] {
                                  NoSyncSession sg(path);
                                  sg.unpin_version(given);
                                  return std::string("ok");
                              }),
                              "ok");
                    break;
            }
            EXPECT_EQ(ring_count(lock, kept), 2u);
        }
        for (int i = 0; i < 40; ++i)
            append(third, 2 + i);
        EXPECT_NO_THROW(keeper.begin_read(kept)) << "the other pin was taken";
        keeper.end_read();
        keeper.unpin_version(kept);
        append(third, 50);
        EXPECT_EQ(third.live_version_count(), 2u);
    }
}

// A VersionID without a pin's identity (one made from the version and its
// index, a transaction's, a hand-over's) gives back one pin of that version:
// the giver's own first, else one of its process's, else any; none once
// none is left, and never more than one.
TEST(SharedGroupKill, PinGivenBackWithoutItsIdentityReleasesOnePinOfTheVersion)
{
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    TempDir dir;
    std::string path = dir.path("db");
    make_table(path);
    NoSyncSession writer(path);
    NoSyncSession a(path);
    NoSyncSession b(path);
    append(writer, 1);
    a.begin_read();
    VersionID by_a = a.pin_version();
    VersionID plain = a.get_version_of_current_transaction();
    a.end_read();
    b.begin_read(by_a);
    VersionID by_b = b.pin_version();
    b.end_read();
    ChildProcesses children;
    VersionID by_other;
    pid_t other = start_session_child(children, path, by_other, [&](SharedGroup& sg) {
        sg.begin_read(plain);
        VersionID v = sg.pin_version();
        sg.end_read();
        return v;
    });
    ASSERT_GT(other, 0);
    RawFile lock(path + ".lock");
    ASSERT_EQ(ring_count(lock, plain), 6u);
    ASSERT_EQ(plain.pin, 0u);

    // The giver's own pin first: a's identity then gives back nothing more.
    a.unpin_version(VersionID(plain.version, plain.index));
    EXPECT_EQ(ring_count(lock, plain), 4u);
    a.unpin_version(by_a);
    EXPECT_EQ(ring_count(lock, plain), 4u) << "a's own pin was not the one given back";
    // Then one of its process's: b's.
    writer.unpin_version(plain);
    EXPECT_EQ(ring_count(lock, plain), 2u);
    b.unpin_version(by_b);
    EXPECT_EQ(ring_count(lock, plain), 2u) << "b's pin was not the one given back";
    // Then another process's, as a receiver of a hand-over gives it back.
    writer.begin_read(plain);
    VersionID received = writer.get_version_of_current_transaction();
    writer.end_read();
    writer.unpin_version(received);
    EXPECT_EQ(ring_count(lock, plain), 0u);
    writer.unpin_version(plain);
    EXPECT_EQ(ring_count(lock, plain), 0u) << "given back with no pin left";
    for (int i = 0; i < 40; ++i)
        append(writer, 2 + i);
    EXPECT_EQ(writer.live_version_count(), 2u);
    // The other process's own give-back of its pin, now gone, takes nothing.
    children.kill(other);
    append(writer, 50);
    EXPECT_EQ(writer.live_version_count(), 2u);
}

// A pin handed over by the process that made it, given back by another
// session while a third pins the same version, then the pinner killed: the
// third's pin stays, through the release of the dead pinner.
TEST(SharedGroupKill, PinHandedOverAndGivenBackLeavesAnotherPinnersPinWhenThePinnerDies)
{
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    TempDir dir;
    std::string path = dir.path("db");
    make_table(path);
    NoSyncSession giver(path);
    append(giver, 1);
    ChildProcesses children;
    VersionID handed;
    pid_t pinner = start_pinner(children, path, 1, handed);
    ASSERT_GT(pinner, 0);
    NoSyncSession keeper(path);
    keeper.begin_read(handed);
    VersionID kept = keeper.pin_version();
    keeper.end_read();
    giver.unpin_version(handed);
    children.kill(pinner);
    // Releases the dead pinner.
    NoSyncSession opener(path);
    for (int i = 0; i < 40; ++i)
        append(opener, 2 + i);
    EXPECT_NO_THROW(keeper.begin_read(kept)) << "the keeper's pin went with the pinner";
    keeper.end_read();
    RawFile lock(path + ".lock");
    EXPECT_EQ(ring_count(lock, kept), 2u);
}

// A process killed while it leaves with pins out, holding the lock on its
// slot's pin records (crafted as the kill leaves it: as this build takes it,
// under the slot's identity, and as an earlier one took it, anonymously),
// leaves a lock that a session giving a pin back breaks at once instead of
// spinning until some other session opens or commits.
TEST(SharedGroupKill, PinGivenBackPromptlyAfterItsPinnerWasKilledHoldingItsRecords)
{
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    for (bool anonymous : {false, true}) {
        SCOPED_TRACE(anonymous ? "held anonymously" : "held under the slot's identity");
        TempDir dir;
        std::string path = dir.path("db");
        make_table(path);
        NoSyncSession sg(path);
        append(sg, 1);
        ChildProcesses children;
        // Opened before the kill, so that its opening releases nothing: it
        // meets the lock only as it gives the pin back.
        int to_giver[2], from_giver[2];
        ASSERT_EQ(::pipe(to_giver), 0);
        ASSERT_EQ(::pipe(from_giver), 0);
        pid_t giver = children.fork();
        if (giver == 0) {
            ::alarm(10);
            NoSyncSession sg_giver(path);
            VersionID v;
            char ok = 1;
            if (::write(from_giver[1], &ok, 1) != 1 || !read_exactly(to_giver[0], &v, sizeof v))
                ::_exit(2);
            auto start = Clock::now();
            sg_giver.unpin_version(v);
            // A spin would last until another session opens or commits,
            // which none does: for ever but for the alarm.
            ok = Clock::now() - start < std::chrono::seconds(5) ? 1 : 0;
            if (::write(from_giver[1], &ok, 1) != 1)
                ::_exit(2);
            ::_exit(0);
        }
        ::close(from_giver[1]);
        ::close(to_giver[0]);
        char ok = 0;
        ASSERT_EQ(::read(from_giver[0], &ok, 1), 1);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        die_midway(children, path, [&](SharedGroup& dying, RawFile& table, RawFile&, uint32_t slot) {
            dying.begin_read();
            VersionID v = dying.pin_version();
            dying.end_read();
            uint64_t at = session_table::slot(slot) + session_table::records_lock;
            table.set<uint32_t>(at, anonymous ? 0xFFFFFFFF : ((table.get<uint32_t>(at) | 0x7FF) + 1) + slot + 1);
            if (::write(fds[1], &v, sizeof v) != sizeof v)
                ::_exit(2);
        });
        ::close(fds[1]);
        VersionID pinned;
        ASSERT_TRUE(read_exactly(fds[0], &pinned, sizeof pinned));
        ::close(fds[0]);
        RawFile lock(path + ".lock");
        ASSERT_EQ(ring_count(lock, pinned), 2u);
        ASSERT_EQ(::write(to_giver[1], &pinned, sizeof pinned), ssize_t(sizeof pinned));
        ok = 0;
        EXPECT_EQ(::read(from_giver[0], &ok, 1), 1) << "the giver hung";
        EXPECT_EQ(ok, 1) << "the giver waited for the dead";
        EXPECT_EQ(test::describe_wait_status(children.wait(giver)), "exited with 0");
        EXPECT_EQ(ring_count(lock, pinned), 0u);
        append(sg, 2);
        EXPECT_EQ(sg.live_version_count(), 2u);
        for (int fd : {to_giver[1], from_giver[0]})
            ::close(fd);
    }
}

// A reader that forks a helper without exec, and dies: the helper, which
// never touches the database, or which opens it later itself, holds none of
// the reader's read locks and pins, and the session it inherited can change
// nothing of the parent's, not even as it closes.
TEST(SharedGroupKill, HelperForkedByAReaderHoldsNothingOfItsAfterItDies)
{
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    for (bool helper_opens : {false, true}) {
        SCOPED_TRACE(helper_opens ? "the helper opens the file later" : "the helper never touches it");
        TempDir dir;
        std::string path = dir.path("db");
        make_table(path);
        NoSyncSession sg(path);
        append(sg, 1);
        RawFile lock(path + ".lock");
        // The reader names its helper on a pipe of its own: the helper's
        // word may come before it.
        int said[2], go[2], named[2];
        ASSERT_EQ(::pipe(said), 0);
        ASSERT_EQ(::pipe(go), 0);
        ASSERT_EQ(::pipe(named), 0);
        ChildProcesses children;
        pid_t reader = children.fork();
        if (reader == 0) {
            ::alarm(30);
            NoSyncSession inherited(path);
            inherited.begin_read();
            inherited.pin_version();
            uint32_t participants = lock.get<uint32_t>(lock_file::num_participants);
            pid_t helper = ::fork();
            if (helper == 0) {
                ::alarm(30);
                int code = 0;
                try {
                    inherited.pin_version();
                    code = 10;
                }
                catch (const std::runtime_error&) {
                }
                inherited.close();
                if (code == 0 && lock.get<uint32_t>(lock_file::num_participants) != participants)
                    code = 11;
                char byte = char(code);
                if (::write(said[1], &byte, 1) != 1)
                    ::_exit(2);
                // Told once the parent is dead.
                if (::read(go[0], &byte, 1) != 1)
                    ::_exit(2);
                if (helper_opens) {
                    NoSyncSession own(path);
                    own.begin_read();
                    own.end_read();
                    byte = 0;
                    if (::write(said[1], &byte, 1) != 1)
                        ::_exit(2);
                    ::pause();
                }
                ::pause();
                ::_exit(0);
            }
            if (::write(named[1], &helper, sizeof helper) != sizeof helper)
                ::_exit(2);
            ::pause();
            ::_exit(0);
        }
        ::close(said[1]);
        ::close(go[0]);
        ::close(named[1]);
        pid_t helper = -1;
        char code = -1;
        ASSERT_EQ(::read(named[0], &helper, sizeof helper), ssize_t(sizeof helper));
        ::close(named[0]);
        struct KillHelper {
            pid_t pid;
            ~KillHelper()
            {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        } kill_helper{helper};
        ASSERT_EQ(::read(said[0], &code, 1), 1);
        EXPECT_EQ(code, 0) << "10: an inherited session pinned, 11: its close changed the participants";
        children.kill(reader);
        char byte = 0;
        ASSERT_EQ(::write(go[1], &byte, 1), 1);
        if (helper_opens) {
            ASSERT_EQ(::read(said[0], &code, 1), 1);
            EXPECT_EQ(code, 0);
        }
        for (int i = 0; i < 50; ++i)
            append(sg, 2 + i);
        EXPECT_EQ(sg.live_version_count(), 2u)
            << "the helper keeps the dead reader's versions";
        ::close(said[0]);
        ::close(go[1]);
    }
}

// What holds the oldest live version of the file, in words.
std::string describe_oldest_holders(const std::string& path);

// An app whose thread commits, or opens and closes sessions, forks a helper
// that never touches the file, and is killed at once: the helper shares the
// open file descriptions of the lock file, of the write and control mutexes
// and of the session table, yet holds none of their locks, so another
// process opens and writes while it lives, and the app's pin goes with it.
TEST(SharedGroupKill, HelperForkedWhileAThreadWritesHoldsNoLockAfterTheAppDies)
{
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    std::mt19937 random(test::random_seed());
    for (bool opening : {false, true}) {
        int blocked = 0;
        for (int round = 0; round < 8; ++round) {
            SCOPED_TRACE(std::string(opening ? "the thread opens sessions" : "the thread commits") + ", round " +
                         std::to_string(round));
            TempDir dir;
            std::string path = dir.path("db");
            make_table(path);
            int said[2];
            ASSERT_EQ(::pipe(said), 0);
            unsigned delay_us = 200 + random() % 3000;
            ChildProcesses children;
            pid_t app = children.fork();
            if (app == 0) {
                ::alarm(30);
                ::close(said[0]);
                NoSyncSession sg(path);
                sg.begin_read();
                sg.pin_version();
                std::atomic<bool> started{false};
                std::thread worker([&] {
                    NoSyncSession own(path);
                    for (int64_t i = 0;; ++i) {
                        if (opening) {
                            NoSyncSession brief(path);
                            brief.begin_read();
                            brief.end_read();
                        }
                        else {
                            append(own, i);
                        }
                        started = true;
                    }
                });
                while (!started)
                    std::this_thread::yield();
                std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
                // The helper says it runs, after the fork handlers did: until
                // then it holds what it inherited, for a moment.
                pid_t helper = ::fork();
                if (helper == 0) {
                    ::alarm(30);
                    helper = ::getpid();
                    if (::write(said[1], &helper, sizeof helper) != sizeof helper)
                        ::_exit(2);
                    ::pause();
                    ::_exit(0);
                }
                ::pause();
                ::_exit(0);
            }
            ::close(said[1]);
            pid_t helper = -1;
            ASSERT_EQ(::read(said[0], &helper, sizeof helper), ssize_t(sizeof helper));
            ::close(said[0]);
            struct KillHelper {
                pid_t pid;
                ~KillHelper()
                {
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, nullptr, 0);
                }
            } kill_helper{helper};
            children.kill(app);
            // Opens and writes in a fresh process, within ten seconds (the
            // helper lives on for thirty), and frees every version but the
            // newest.
            pid_t next = children.fork();
            if (next == 0) {
                ::alarm(10);
                NoSyncSession sg(path);
                for (int i = 0; i < 40; ++i)
                    append(sg, -1 - i);
                ::_exit(sg.live_version_count() == 2 ? 0 : 3);
            }
            std::string status = test::describe_wait_status(children.wait(next));
            if (status == "killed by SIGALRM")
                ++blocked;
            else
                EXPECT_EQ(status, "exited with 0")
                    << "3: the dead app's versions stay held: " << describe_oldest_holders(path);
            ASSERT_EQ(::kill(helper, 0), 0) << "the helper lived all along";
        }
        EXPECT_EQ(blocked, 0) << "of 8, another process's open or write waited for the helper of a dead app "
                              << (opening ? "whose thread opened sessions" : "whose thread committed");
    }
}

// Every call on a session that a child of fork() inherited refuses, or (for
// those that cannot fail) ends the child's own view of the transaction: none
// changes the parent's read lock, write lock, snapshot or participation, and
// the child's close ends nothing, whichever thread of the parent held the
// write lock at the fork.
TEST(SharedGroupKill, SessionInheritedByAChildChangesNothingOfTheParents)
{
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    enum Call { end_read, advance_read, promote, commit, rollback, close_reading, close_writing, unpin, destroy };
    const char* names[] = {"end_read",      "advance_read",  "promote_read_to_write",
                           "commit",        "rollback",      "close while reading",
                           "close while writing", "unpin_version", "destruction"};
    for (Call call : {end_read, advance_read, promote, commit, rollback, close_reading, close_writing, unpin,
                      destroy}) {
        SCOPED_TRACE(names[call]);
        TempDir dir;
        std::string path = dir.path("db");
        make_table(path);
        NoSyncSession other(path);
        append(other, 1);
        auto parent = std::make_unique<NoSyncSession>(path);
        bool writing = call == commit || call == rollback || call == close_writing;
        VersionID pinned;
        if (writing) {
            Group& g = parent->begin_write();
            TableRef t = g.get_table("t");
            t->set_int(0, t->add_empty_row(), 7);
        }
        else {
            parent->begin_read();
            pinned = parent->pin_version();
        }
        VersionID held = parent->get_version_of_current_transaction();
        RawFile lock(path + ".lock");
        uint32_t count = ring_count(lock, held);
        uint32_t participants = lock.get<uint32_t>(lock_file::num_participants);
        if (call == advance_read)
            append(other, 2);
        ChildProcesses children;
        pid_t child = children.fork();
        if (child == 0) {
            ::alarm(10);
            int code = 0;
            auto refused = [&](auto body) {
                try {
                    body();
                    code = 10;
                }
                catch (const std::runtime_error& e) {
                    if (std::string(e.what()).find("A session cannot be used in a child process that inherited it") ==
                        std::string::npos)
                        code = 11;
                }
                catch (...) {
                    code = 12;
                }
            };
            switch (call) {
                case end_read:
                    parent->end_read();
                    break;
                case advance_read:
                    refused([&] { parent->advance_read_transaction(); });
                    break;
                case promote:
                    refused([&] { parent->promote_read_to_write(); });
                    break;
                case commit:
                    refused([&] { parent->commit(); });
                    break;
                case rollback:
                    parent->rollback();
                    break;
                case unpin:
                    parent->unpin_version(pinned);
                    break;
                case close_reading:
                case close_writing:
                    parent->close();
                    break;
                case destroy:
                    break;
            }
            // The child lets go of what it inherited in every case.
            parent.reset();
            ::_exit(code);
        }
        EXPECT_EQ(test::describe_wait_status(children.wait(child)), "exited with 0")
            << "10: not refused, 11: another error";
        EXPECT_EQ(ring_count(lock, held), count);
        EXPECT_EQ(lock.get<uint32_t>(lock_file::num_participants), participants);
        if (writing) {
            // The write lock is still the parent's, and so is its write.
            Group* g = nullptr;
            EXPECT_FALSE(other.try_begin_write(g));
            uint64_t version = parent->commit();
            EXPECT_EQ(version, held.version + 1);
            Group& read = const_cast<Group&>(other.begin_read());
            EXPECT_EQ(read.get_table("t")->get_int(0, 1), 7);
            other.end_read();
        }
        else {
            for (int i = 0; i < 40; ++i)
                append(other, 10 + i);
            EXPECT_EQ(parent->get_version_of_current_transaction().version, held.version);
            EXPECT_EQ(ring_count(lock, held), count);
            parent->end_read();
            EXPECT_EQ(const_cast<Group&>(parent->begin_read(pinned)).get_table("t")->size(), 1u);
            parent->end_read();
            parent->unpin_version(pinned);
        }
        parent->close();
        append(other, 100);
        EXPECT_EQ(other.live_version_count(), 2u);
    }
}

// A child of a process one of whose threads held the write lock at the fork
// closes and destroys every session it inherited without ending, and the
// parent's thread goes on. One whose thread was anywhere in a commit or an
// open, of a session of its own, closes the sessions that no thread was
// using without ending or hanging, whatever process-wide locks that thread
// held.
TEST(SharedGroupKill, ChildClosesWhatItInheritedWhateverTheParentsThreadsHeld)
{
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    TempDir dir;
    std::string path = dir.path("db");
    make_table(path);
    std::string result = in_fresh_process([&] {
        NoSyncSession sg(path);
        auto writer = std::make_unique<NoSyncSession>(path);
        std::atomic<int> stage{0};
        std::thread thread([&] {
            writer->begin_write();
            stage = 1;
            while (stage != 2)
                std::this_thread::yield();
            writer->commit();
        });
        while (stage != 1)
            std::this_thread::yield();
        ChildProcesses children;
        pid_t child = children.fork();
        if (child == 0) {
            ::alarm(10);
            test::report_crashes();
            sg.close();
            writer.reset();
            ::_exit(0);
        }
        std::string status = test::describe_wait_status(children.wait(child));
        stage = 2;
        thread.join();
        append(sg, 5);
        return status;
    });
    EXPECT_EQ(result, "exited with 0");

    std::mt19937 random(test::random_seed());
    for (bool opening : {false, true}) {
        SCOPED_TRACE(opening ? "a thread opens sessions" : "a thread commits");
        std::string ends = in_fresh_process([&] {
            auto sg = std::make_unique<NoSyncSession>(path);
            auto own = std::make_unique<NoSyncSession>(path);
            std::atomic<bool> stop{false};
            // Each open or commit is a step of the fork gate, which holds a
            // fork back only under the sanitizer: its allocator's locks are
            // not the code's to forget, and a child forked inside one waits
            // for ever before it can set its alarm.
            std::thread thread([&] {
                for (int64_t i = 0; !stop; ++i) {
                    util::ForkGateStep step;
                    if (opening)
                        NoSyncSession brief(path);
                    else
                        append(*own, i);
                }
            });
            std::string failed;
            ChildProcesses children;
            for (int i = 0; i < 20 && failed.empty(); ++i) {
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
                pid_t child;
                {
                    util::ForkGateClosed gate;
                    child = children.fork();
                }
                if (child == 0) {
                    ::alarm(5);
                    test::report_crashes();
                    sg.reset();
                    ::_exit(0);
                }
                std::string status = test::describe_wait_status(children.wait(child));
                if (status != "exited with 0")
                    failed = "fork " + std::to_string(i) + ": the child " + status;
            }
            stop = true;
            thread.join();
            append(*sg, 6);
            return failed;
        });
        EXPECT_EQ(ends, "");
    }
}

// What a child of a multithreaded process does before it execs is limited to
// calls that are safe there: the fork handlers of a process with open
// sessions and lingering pins map and unmap nothing. A filter on the forking
// thread, which the child inherits, ends a child that tries.
TEST(SharedGroupKill, ForkHandlersMapNothingInTheChild)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer maps memory of its own around fork()";
#else
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    TempDir dir;
    std::string path = dir.path("db");
    make_table(path);
    std::string result = in_fresh_process([&]() -> std::string {
        NoSyncSession sg(path);
        append(sg, 1);
        {
            NoSyncSession closing(path);
            closing.begin_read();
            closing.pin_version();
        }
        sg.begin_read();
        sg.pin_version();
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mmap, 3, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_munmap, 2, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mremap, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        };
        struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
        // The filter binds the thread that forks, which then waits for the
        // process's end: the rest of the process goes on mapping as it needs.
        // 0: not yet, 1: no filter, 2: fork failed, else 3 + the wait status.
        std::atomic<int> said{0};
        std::thread([&] {
            // The parent's prepare handlers may allocate what the child
            // handlers swap in, and keep it for the next fork when the parent
            // has no use for it: a first fork before the filter makes it, as
            // this thread's first allocations map its heap.
            pid_t first = ::fork();
            if (first == 0)
                ::_exit(0);
            if (first < 0 || ::waitpid(first, nullptr, 0) != first) {
                said = 2;
                return;
            }
            if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
                said = 1;
                return;
            }
            pid_t child = ::fork();
            if (child == 0)
                ::_exit(0);
            int status = 0;
            said = child < 0 || ::waitpid(child, &status, 0) != child ? 2 : 3 + status;
            for (;;)
                ::pause();
        }).detach();
        while (said == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (said < 3)
            return said == 1 ? "no filter" : "fork";
        return test::describe_wait_status(said - 3);
    });
    if (result == "no filter")
        GTEST_SKIP() << "system call filters are not available here";
    EXPECT_EQ(result, "exited with 0");
#endif
}

// Sessions closed with a pin out keep their pins on one description and as
// few slots as the pins need: 300 of them take at most 4 more descriptors,
// another process still opens, the pins hold, and once another process gives
// them back, the pinner's slots are freed as it next opens the file.
TEST(SharedGroupKill, SessionsClosedWithPinsOutShareADescriptionAndFewSlots)
{
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    TempDir dir;
    std::string path = dir.path("db");
    make_table(path);
    NoSyncSession sg(path);
    append(sg, 1);
    constexpr int lingering = 300;
    int said[2], go[2];
    ASSERT_EQ(::pipe(said), 0);
    ASSERT_EQ(::pipe(go), 0);
    ChildProcesses children;
    pid_t pinner = children.fork();
    auto open_descriptors = [] {
        int n = 0;
        if (DIR* d = ::opendir("/proc/self/fd")) {
            while (::readdir(d))
                ++n;
            ::closedir(d);
        }
        return n;
    };
    if (pinner == 0) {
        ::alarm(60);
        ::close(said[0]);
        ::close(go[1]);
        int before = open_descriptors();
        std::vector<VersionID> pins;
        for (int i = 0; i < lingering; ++i) {
            NoSyncSession s(path);
            if (i % 50 == 0)
                append(s, 100 + i);
            s.begin_read();
            pins.push_back(s.pin_version());
        }
        int added = open_descriptors() - before;
        if (::write(said[1], &added, sizeof added) != sizeof added)
            ::_exit(2);
        for (const VersionID& v : pins) {
            if (::write(said[1], &v, sizeof v) != sizeof v)
                ::_exit(2);
        }
        char byte;
        // Opens the file once the pins were given back.
        if (::read(go[0], &byte, 1) != 1)
            ::_exit(2);
        {
            NoSyncSession s(path);
        }
        byte = char(open_descriptors() - before);
        if (::write(said[1], &byte, 1) != 1)
            ::_exit(2);
        ::pause();
        ::_exit(0);
    }
    ::close(said[1]);
    ::close(go[0]);
    int added = -1;
    ASSERT_EQ(::read(said[0], &added, sizeof added), ssize_t(sizeof added));
    EXPECT_LE(added, 4) << "descriptors kept for " << lingering << " sessions";
    std::vector<VersionID> pins(lingering);
    for (VersionID& v : pins)
        ASSERT_TRUE(read_exactly(said[0], &v, sizeof v));

    RawFile table(path + ".management/access_control.sessions");
    auto joined_slots = [&] {
        int n = 0;
        for (uint32_t i = 0; i < table.get<uint32_t>(session_table::used); ++i)
            n += table.get<uint32_t>(session_table::slot(i) + session_table::state) == 1;
        return n;
    };
    // This session's and the pinner's few.
    EXPECT_LE(joined_slots(), 1 + 2);
    EXPECT_EQ(in_fresh_process([&] {
                  NoSyncSession other(path);
                  other.begin_read(pins.front());
                  return std::string("ok");
              }),
              "ok");
    for (int i = 0; i < 40; ++i)
        append(sg, 2 + i);
    for (const VersionID& v : pins) {
        ASSERT_NO_THROW(sg.begin_read(v));
        sg.end_read();
    }
    for (const VersionID& v : pins)
        sg.unpin_version(v);
    append(sg, 50);
    EXPECT_EQ(sg.live_version_count(), 2u);
    char byte = 0;
    ASSERT_EQ(::write(go[1], &byte, 1), 1);
    ASSERT_EQ(::read(said[0], &byte, 1), 1);
    EXPECT_EQ(byte, 0) << "descriptors kept once the pins were given back";
    EXPECT_EQ(joined_slots(), 1);
    ::close(said[0]);
    ::close(go[1]);
}

// A process killed after it took a read lock's count in the ring and before
// it noted it on its slot (crafted here, as the kill would leave it) has the
// entry recounted by its releaser from the records of the live sessions,
// while a live session goes on reading the same version: no count is left
// that nobody holds, and none is taken from the live reader.
TEST(SharedGroupKill, CountTakenAndNotNotedByAProcessThatDiesIsRecounted)
{
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    struct Case {
        const char* name;
        int taken; // what the kill left in the ring beside the noted locks
    };
    for (const Case& c : {Case{"count taken, not noted", 2}, Case{"change begun, count not yet taken", 0}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.path("db");
        make_table(path);
        NoSyncSession sg(path);
        append(sg, 1);
        NoSyncSession reader(path);
        Group& read = const_cast<Group&>(reader.begin_read());
        VersionID reading = reader.get_version_of_current_transaction();

        ChildProcesses children;
        die_midway(children, path, [&](SharedGroup&, RawFile& table, RawFile& lock, uint32_t slot) {
            // The change starts, the count is taken: then the kill.
            uint64_t at = session_table::slot(slot);
            table.set<uint32_t>(at + session_table::change_entry, reading.index);
            table.set<uint32_t>(at + session_table::change, table.get<uint32_t>(at + session_table::change) + 1);
            uint64_t count_at = lock_file::entry(reading.index) + 24;
            lock.set<uint32_t>(count_at, lock.get<uint32_t>(count_at) + uint32_t(c.taken));
        });
        RawFile lock(path + ".lock");
        EXPECT_EQ(ring_count(lock, reading), 2u + uint32_t(c.taken));
        for (int i = 0; i < 40; ++i)
            append(sg, 2 + i);
        EXPECT_EQ(ring_count(lock, reading), 2u) << "a count that nobody holds stays";
        EXPECT_EQ(read.get_table("t")->size(), 1u);
        reader.end_read();
        append(sg, 50);
        EXPECT_EQ(sg.live_version_count(), 2u);
    }
}

// A writer killed while it gives its turn back leaves, whatever step the kill
// met, a turn that later writers pass over (at worst after the full wait),
// and no slot that waits for a writer that will never come.
TEST(SharedGroupKill, WriterKilledGivingItsTurnBackLeavesNothingToWaitFor)
{
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    struct Case {
        const char* name;
        bool turn_passed_on; // the first step, the turn passed on, was made
        bool at_once;        // the next writer does not wait for its turn
    };
    for (const Case& c : {Case{"after the turn passed on", true, true}, Case{"before", false, false}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.path("db");
        make_table(path);
        NoSyncSession sg(path);
        ChildProcesses children;
        die_midway(children, path, [&](SharedGroup& writer, RawFile& table, RawFile& lock, uint32_t slot) {
            writer.begin_write();
            if (c.turn_passed_on)
                lock.set<uint32_t>(lock_file::next_served, lock.get<uint32_t>(lock_file::next_served) + 1);
            else
                table.set<uint32_t>(session_table::slot(slot) + session_table::writer_turn, 0);
        });
        RawFile lock(path + ".lock");
        const uint64_t waits = lock.get<uint64_t>(lock_file::pick_writer_waits);
        int64_t ms = time_next_writer(children, path);
        EXPECT_NE(ms, -1) << "the writer hung";
        if (c.at_once) {
            EXPECT_EQ(lock.get<uint64_t>(lock_file::pick_writer_waits), waits) << "the writer waited for its turn";
        }
        EXPECT_LE(ms, writer_hang_ms);
        RawFile table(path + ".management/access_control.sessions");
        for (uint32_t i = 0; i < table.get<uint32_t>(session_table::used); ++i)
            EXPECT_NE(table.get<uint32_t>(session_table::slot(i) + session_table::state), session_table::state_Gone)
                << "slot " << i << " waits for a turn that has passed";
        append(sg, 1);
        EXPECT_EQ(const_cast<Group&>(sg.begin_read()).get_table("t")->size(), 2u);
    }
}

// A session that starts while an opener, not yet joined, holds the lock file
// shared cannot reinitialise it, and finds the ring as the sessions before
// left it: a compaction meets this whenever someone opens the file as it
// reopens. A version held by a process that died (a pin, or a read lock it
// died before it could note) must not stay the oldest there, older than the
// compacted file's history: every commit would go on trimming the history
// to it.
TEST(SharedGroupKill, CompactionWithADeadPinAndAnOpenerKeepsEveryWriterCommitting)
{
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    TempDir dir;
    std::string path = dir.path("db");
    make_table(path);
    std::string status = in_fresh_process([&] {
        NoSyncSession sg(path);
        for (int i = 0; i < 3; ++i)
            append(sg, i);
        ChildProcesses children;
        pid_t pinner = start_reader(children, path, false, true);
        if (pinner < 0)
            return std::string("no pinner");
        for (int i = 0; i < 3; ++i)
            append(sg, i);
        children.kill(pinner);
        RawFile lock(path + ".lock");
        uint64_t held = lock_file::entry(lock.get<uint32_t>(lock_file::newest)) + 24;
        lock.set<uint32_t>(held, lock.get<uint32_t>(held) + 2);
        append(sg, 3);
        util::File opener(path + ".lock", util::File::access_ReadWrite);
        if (!opener.try_lock_shared())
            return std::string("no shared lock");
        if (!sg.compact())
            return std::string("compaction refused");
        opener.unlock();
        opener.close();
        for (int i = 0; i < 3; ++i)
            append(sg, 10 + i);
        return std::string("ok");
    });
    ASSERT_EQ(status, "ok");
    // Another process commits after it, on the ring the compaction left.
    status = in_fresh_process([&] {
        NoSyncSession sg(path);
        append(sg, 20);
        append(sg, 21);
        return std::to_string(const_cast<Group&>(sg.begin_read()).get_table("t")->size());
    });
    EXPECT_EQ(status, "12");
}

// A compaction killed after it put the compacted file in place and before it
// left the session still counts as a participant, and the file it left is not
// grown to the size that sessions map, which only a session's initiator does:
// the next opener releases it and starts the session, instead of waiting for
// an initiator forever (while others hold the lock file, which keeps it from
// being initialised afresh).
TEST(SharedGroupKill, OpenerStartsTheSessionAfterACompactionKilledBeforeItLeft)
{
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    TempDir dir;
    std::string path = dir.path("db");
    make_table(path);
    // Someone keeps the lock file from being initialised afresh, as another
    // opener does.
    util::File holder(path + ".lock", util::File::access_ReadWrite);
    ASSERT_TRUE(holder.try_lock_shared());
    ChildProcesses children;
    pid_t compactor = children.fork();
    if (compactor == 0) {
        ::alarm(30);
        NoSyncSession sg(path);
        for (int i = 0; i < 3; ++i)
            append(sg, i);
        sg.close();
        std::unique_ptr<Replication> full_repl = make_in_file_history(path);
        SharedGroup full(*full_repl);
        // The compacted file's sync, then its directory's, after the move.
        test::SyncCalls::kill_at_fsync = test::SyncCalls::fsync_calls + 2;
        full.compact();
        ::_exit(0);
    }
    ASSERT_EQ(test::describe_wait_status(children.wait(compactor)), "killed by SIGKILL");
    pid_t opener = children.fork();
    if (opener == 0) {
        ::alarm(5);
        std::unique_ptr<Replication> repl = make_in_file_history(path);
        SharedGroup sg(*repl);
        append(sg, 3);
        ::_exit(const_cast<Group&>(sg.begin_read()).get_table("t")->size() == 4 ? 0 : 1);
    }
    EXPECT_EQ(test::describe_wait_status(children.wait(opener)), "exited with 0");
}

// The step a child stops at, as the debugger of a test would stop it.
std::atomic<int> g_stop_at_step{-1};

void stop_at_step(SharedGroup::SessionStep step) noexcept
{
    if (int(step) == g_stop_at_step.load())
        ::raise(SIGSTOP);
}

// A session with the durability, key and kind of history given; the history
// outlives it.
struct SessionOf : private OwnHistory, SharedGroup {
    SessionOf(const std::string& path, Durability durability, const char* key, bool agent)
        : OwnHistory{agent ? std::unique_ptr<Replication>(std::make_unique<AgentHistory>(path))
                           : make_in_file_history(path)}
        , SharedGroup(*history, SessionOptions(durability, key))
    {
    }
};

// A process killed at any step of its open or of its close, the last
// session of the file, while another process holds the lock file (as an
// opener does before it joins), so that nobody initialises it afresh: the
// next opener finds nobody in the session, and starts it with its own
// settings, alone; a MemoryOnly file goes at the opener's close, the last.
TEST(SharedGroupKill, OpenerAfterAKillAtAnyStepOfAnOpenOrACloseStartsTheSessionAlone)
{
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    static const char key[64] = "a key of sixty-four bytes, padded with zeros to the very end..";
    struct Case {
        const char* name;
        Durability killed;
        Durability opener;
        bool encrypted;
        bool agent;
    };
    const Case cases[] = {
        {"durability differing", Durability::NoSync, Durability::Full, false, false},
        {"durability matching", Durability::NoSync, Durability::NoSync, false, false},
        {"MemoryOnly", Durability::MemoryOnly, Durability::MemoryOnly, false, false},
        {"encrypted", Durability::NoSync, Durability::NoSync, true, false},
        {"sync agent", Durability::NoSync, Durability::NoSync, false, true},
    };
    using Step = SharedGroup::SessionStep;
    const std::pair<Step, const char*> steps[] = {
        {Step::before_join, "open, before the join"},
        {Step::after_join, "open, after the join"},
        {Step::after_leave, "close, after the leave"},
        {Step::after_count, "close, after the count"},
    };
    for (const Case& c : cases) {
        for (auto [step, step_name] : steps) {
            SCOPED_TRACE(std::string(c.name) + ", killed in the " + step_name);
            TempDir dir;
            std::string path = dir.path("db");
            const char* k = c.encrypted ? key : nullptr;
            // Encryption starts a thread: sessions live in other processes.
            ASSERT_EQ(in_fresh_process([&] {
                          SessionOf sg(path, c.killed, k, c.agent);
                          sg.begin_write().add_table("t")->add_column(type_Int, "v");
                          sg.commit();
                          return std::string("made");
                      }),
                      "made");
            util::File holder(path + ".lock", util::File::access_ReadWrite);
            ASSERT_TRUE(holder.try_lock_shared());

            ChildProcesses children;
            pid_t killed = children.fork();
            if (killed == 0) {
                ::alarm(30);
                g_stop_at_step = int(step);
                SharedGroup::session_step_hook = &stop_at_step;
                {
                    SessionOf sg(path, c.killed, k, c.agent);
                }
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(killed, &status, WUNTRACED), killed);
            ASSERT_TRUE(WIFSTOPPED(status)) << test::describe_wait_status(status);
            children.kill(killed);

            std::string opened = in_fresh_process([&] {
                std::string said;
                {
                    SessionOf sg(path, c.opener, k, c.agent);
                    uint32_t participants = RawFile(path + ".lock").get<uint32_t>(lock_file::num_participants);
                    if (participants != 1)
                        said += "counts " + std::to_string(participants) + " participants; ";
                    Group& g = sg.begin_write();
                    TableRef t = g.get_or_add_table("t");
                    if (t->get_column_count() == 0)
                        t->add_column(type_Int, "v");
                    t->add_empty_row();
                    sg.commit();
                }
                if (c.opener == Durability::MemoryOnly && util::File::exists(path))
                    said += "the file stays after the last close; ";
                return said.empty() ? std::string("alone") : said;
            });
            EXPECT_EQ(opened.substr(0, opened.find('\n')), "alone");
        }
    }
}

// A compaction stands on the compacted file before it lets the control
// mutex go, keeping its place in the session: killed at either step of that
// swap, after the move or once the ring has started afresh on the new file,
// it leaves a dead participant that the next opener releases, to start the
// session alone, with its own settings, on the compacted file with every
// committed row (a MemoryOnly opener clears it, and deletes it at its close).
TEST(SharedGroupKill, OpenerAfterACompactionKilledInItsSwapStartsTheSessionAloneOnTheCompactedFile)
{
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    static const char key[64] = "a key of sixty-four bytes, padded with zeros to the very end..";
    struct Case {
        const char* name;
        Durability killed;
        Durability opener;
        bool encrypted;
    };
    const Case cases[] = {
        {"a Full compaction, a NoSync opener", Durability::Full, Durability::NoSync, false},
        {"a Full compaction, a MemoryOnly opener", Durability::Full, Durability::MemoryOnly, false},
        {"an encrypted file's compaction, its opener", Durability::NoSync, Durability::NoSync, true},
    };
    using Step = SharedGroup::SessionStep;
    const std::pair<Step, const char*> steps[] = {
        {Step::compaction_moved, "after the move"},
        {Step::compaction_restarted, "after the ring started afresh"},
    };
    for (const Case& c : cases) {
        for (auto [step, step_name] : steps) {
            SCOPED_TRACE(std::string(c.name) + ", killed " + step_name);
            TempDir dir;
            std::string path = dir.path("db");
            const char* k = c.encrypted ? key : nullptr;
            // Encryption starts a thread: sessions live in other processes.
            ASSERT_EQ(in_fresh_process([&] {
                          SessionOf sg(path, c.killed, k, false);
                          sg.begin_write().add_table("t")->add_column(type_Int, "v");
                          sg.commit();
                          for (int i = 0; i < 3; ++i)
                              append(sg, i);
                          return std::string("made");
                      }),
                      "made");
            util::File holder(path + ".lock", util::File::access_ReadWrite);
            ASSERT_TRUE(holder.try_lock_shared());

            ChildProcesses children;
            pid_t killed = children.fork();
            if (killed == 0) {
                ::alarm(30);
                SessionOf sg(path, c.killed, k, false);
                g_stop_at_step = int(step);
                SharedGroup::session_step_hook = &stop_at_step;
                sg.compact(true);
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(killed, &status, WUNTRACED), killed);
            ASSERT_TRUE(WIFSTOPPED(status)) << test::describe_wait_status(status);
            children.kill(killed);

            std::string opened = in_fresh_process([&] {
                std::string said;
                {
                    SessionOf sg(path, c.opener, k, false);
                    uint32_t participants = RawFile(path + ".lock").get<uint32_t>(lock_file::num_participants);
                    if (participants != 1)
                        said += "counts " + std::to_string(participants) + " participants; ";
                    Group& g = sg.begin_write();
                    TableRef t = g.get_or_add_table("t");
                    if (t->get_column_count() == 0)
                        t->add_column(type_Int, "v");
                    size_t rows = t->size();
                    size_t expected = c.opener == Durability::MemoryOnly ? 0 : 3;
                    if (rows != expected)
                        said += std::to_string(rows) + " rows; ";
                    t->add_empty_row();
                    sg.commit();
                }
                if (c.opener == Durability::MemoryOnly && util::File::exists(path))
                    said += "the file stays after the last close; ";
                return said.empty() ? std::string("alone") : said;
            });
            EXPECT_EQ(opened.substr(0, opened.find('\n')), "alone");
        }
    }
}

// --- The bank ---
//
// Writer processes move money between accounts, roll some transfers back
// and make others from promoted reads; reader processes check every
// snapshot they see. Processes are killed at random and replaced. After each
// round every process is killed and a fresh one checks the whole file: the
// money is all there, every transfer's log row is, every committed transfer
// that was reported is, and no rolled-back one is.

constexpr size_t num_accounts = 16;
constexpr int64_t initial_balance = 1000;
// account: balance, last (link to the last transfer that touched it)
// transfer: from, to, amount, writer, seq

// The steps of the bank's processes.
enum class Step : uint8_t {
    open,
    compact,
    begin_write,
    transfer,
    commit,
    rollback,
    begin_read,
    check,
    promote,
    commit_keep_reading,
    end_read,
    advance_read,
    pin,
    unpin,
    report,
    hand_over,
    take_over,
    close_pinned,
    fork_helper,
};
constexpr const char* step_names[] = {
    "open",    "compact",  "begin_write",  "transfer", "commit", "rollback", "begin_read", "check",
    "promote", "commit_keep_reading", "end_read", "advance_read", "pin", "unpin", "report",
    "hand_over", "take_over", "close_pinned", "fork_helper",
};

// What a process of the bank was doing: it notes each step before it takes
// it, in memory that the test shares, so that the test can tell how a process
// that ended otherwise than killed got there, whatever it could still write.
struct StepLog {
    static constexpr uint32_t kept = 24;
    std::atomic<uint32_t> count;
    std::atomic<Step> steps[kept];

    void note(Step step) noexcept
    {
        uint32_t n = count.load(std::memory_order_relaxed);
        steps[n % kept].store(step, std::memory_order_relaxed);
        count.store(n + 1, std::memory_order_release);
    }
    void clear() noexcept
    {
        count.store(0);
    }
    const char* last() const
    {
        uint32_t n = count.load(std::memory_order_acquire);
        return n == 0 ? "none" : step_names[size_t(steps[(n - 1) % kept].load(std::memory_order_relaxed))];
    }
    // "1234 steps, the last: begin_read check ... commit".
    std::string describe() const
    {
        uint32_t n = count.load(std::memory_order_acquire);
        std::string text = std::to_string(n) + " steps, the last:";
        for (uint32_t i = n > kept ? n - kept : 0; i < n; ++i)
            text += std::string(" ") + step_names[size_t(steps[i % kept].load(std::memory_order_relaxed))];
        return text;
    }
};

constexpr size_t max_bank_processes = 64;

// A pin on its way from the reader that made it to another that gives it
// back: 0 empty, 1 being filled, 2 full, 3 being emptied.
struct HandedPin {
    std::atomic<uint32_t> state;
    VersionID version;
};
constexpr size_t handed_pins = 8;

// What all processes of the test share, in anonymous shared memory.
struct BankStats {
    std::atomic<uint64_t> commits;
    std::atomic<uint64_t> rollbacks;
    std::atomic<uint64_t> checks;
    std::atomic<uint64_t> pins;
    std::atomic<uint64_t> compactions;
    std::atomic<uint64_t> handed;
    std::atomic<uint64_t> taken_over;
    std::atomic<uint64_t> closed_pinned;
    std::atomic<uint64_t> helpers;
    std::atomic<uint64_t> writer_helpers;
    HandedPin mailbox[handed_pins];
    StepLog logs[max_bank_processes];
};

// Reports go through a pipe per writer: (writer << 32 | seq) << 1 | committed.
using Report = uint64_t;

void make_bank(const std::string& path)
{
    std::unique_ptr<Replication> repl = make_in_file_history(path);
    SharedGroup sg(*repl);
    Group& g = sg.begin_write();
    TableRef transfers = g.add_table("transfer");
    for (const char* name : {"from", "to", "amount", "writer", "seq"})
        transfers->add_column(type_Int, name);
    TableRef accounts = g.add_table("account");
    accounts->add_column(type_Int, "balance");
    accounts->add_column_link(type_Link, "last", *transfers);
    accounts->add_empty_row(num_accounts);
    for (size_t i = 0; i < num_accounts; ++i)
        accounts->set_int(0, i, initial_balance);
    sg.commit();
}

// What any snapshot must show: all the money, and last links that name a
// transfer of their account.
bool snapshot_is_sound(const Group& group)
{
    Group& g = const_cast<Group&>(group);
    TableRef accounts = g.get_table("account");
    TableRef transfers = g.get_table("transfer");
    int64_t total = 0;
    for (size_t i = 0; i < num_accounts; ++i) {
        total += accounts->get_int(0, i);
        size_t last = accounts->get_link(1, i);
        if (last == npos)
            continue;
        if (last >= transfers->size())
            return false;
        if (size_t(transfers->get_int(0, last)) != i && size_t(transfers->get_int(1, last)) != i)
            return false;
    }
    return total == int64_t(num_accounts) * initial_balance;
}

void transfer(Group& g, std::mt19937_64& rng, uint32_t writer, uint32_t seq)
{
    TableRef accounts = g.get_table("account");
    TableRef transfers = g.get_table("transfer");
    size_t from = size_t(rng() % num_accounts);
    size_t to = (from + 1 + size_t(rng() % (num_accounts - 1))) % num_accounts;
    int64_t amount = int64_t(rng() % 100);
    accounts->set_int(0, from, accounts->get_int(0, from) - amount);
    accounts->set_int(0, to, accounts->get_int(0, to) + amount);
    size_t row = transfers->add_empty_row();
    const int64_t fields[] = {int64_t(from), int64_t(to), amount, int64_t(writer), int64_t(seq)};
    for (size_t c = 0; c < 5; ++c)
        transfers->set_int(c, row, fields[c]);
    accounts->set_link(1, from, row);
    accounts->set_link(1, to, row);
}

constexpr int exit_restart = 42;
constexpr int exit_unsound = 43;

// Helpers that a writer's thread forks live longer than the bank waits for
// a commit, rounds and checks between them included: one that kept a lock
// of the writer it outlived would stop the bank. They let go of the test's
// output at once, so that the test ends when it is done.
constexpr unsigned writer_helper_seconds = 30;

// A compacting writer first compacts the file, which succeeds only while it
// is alone in the session, as the others of its round open the file. One
// writer in two has a thread fork a helper, which never touches the file
// and outlives it, while it writes.
[[noreturn]] void bank_writer(const std::string& path, uint32_t writer, uint64_t seed, int report_fd,
                              BankStats* stats, StepLog& log, bool compacting)
{
    test::report_crashes();
    std::mt19937_64 rng(seed);
    int code = 0;
    try {
        log.note(Step::open);
        std::unique_ptr<Replication> repl = make_in_file_history(path);
        SharedGroup sg(*repl);
        std::atomic<bool> writing{false};
        if (rng() % 2 == 0) {
            auto delay = std::chrono::microseconds(rng() % 100000);
            std::thread([delay, stats, &writing] {
                std::this_thread::sleep_for(delay);
                for (int i = 0; i < 100000 && !writing; ++i)
                    std::this_thread::yield();
                // Under the sanitizer a child forked while the writer's
                // thread allocates may wait for the allocator's lock for good
                // before its fork handlers run: it would keep the writer's
                // session table, and the slot's lock with it, after the
                // writer was killed, and the test's output open.
                pid_t helper;
                {
                    util::ForkGateClosed gate;
                    helper = ::fork();
                }
                if (helper == 0) {
                    ::alarm(writer_helper_seconds + 5);
                    for (int fd = 0; fd < 3; ++fd)
                        ::close(fd);
                    ::sleep(writer_helper_seconds);
                    ::_exit(0);
                }
                if (helper > 0)
                    ++stats->writer_helpers;
            }).detach();
        }
        for (int i = 0; compacting && i < 3; ++i) {
            util::ForkGateStep step;
            log.note(Step::compact);
            if (sg.compact()) {
                ++stats->compactions;
                break;
            }
        }
        for (uint32_t seq = 0;; ++seq) {
            util::ForkGateStep step;
            bool committed = true;
            switch (rng() % 8) {
                case 0: {
                    log.note(Step::begin_write);
                    Group& g = sg.begin_write();
                    log.note(Step::transfer);
                    transfer(g, rng, writer, seq);
                    log.note(Step::rollback);
                    sg.rollback();
                    committed = false;
                    break;
                }
                case 1:
                case 2: {
                    log.note(Step::begin_read);
                    const Group& g = sg.begin_read();
                    log.note(Step::check);
                    if (!snapshot_is_sound(g))
                        ::_exit(exit_unsound);
                    log.note(Step::promote);
                    sg.promote_read_to_write();
                    log.note(Step::transfer);
                    transfer(const_cast<Group&>(g), rng, writer, seq);
                    if (rng() % 2) {
                        log.note(Step::commit);
                        sg.commit();
                    }
                    else {
                        log.note(Step::commit_keep_reading);
                        sg.commit_keep_reading();
                        log.note(Step::check);
                        if (!snapshot_is_sound(g))
                            ::_exit(exit_unsound);
                        log.note(Step::end_read);
                        sg.end_read();
                    }
                    break;
                }
                default: {
                    log.note(Step::begin_write);
                    Group& g = sg.begin_write();
                    writing = true;
                    log.note(Step::transfer);
                    transfer(g, rng, writer, seq);
                    log.note(Step::commit);
                    sg.commit();
                    writing = false;
                    break;
                }
            }
            log.note(Step::report);
            Report r = ((uint64_t(writer) << 32 | seq) << 1) | (committed ? 1 : 0);
            if (::write(report_fd, &r, sizeof r) != sizeof r)
                ::_exit(2);
            if (committed)
                ++stats->commits;
            else
                ++stats->rollbacks;
        }
    }
    catch (const std::runtime_error& e) {
        code = std::strstr(e.what(), "session restart required") ? exit_restart : 4;
        if (code != exit_restart)
            std::fprintf(stderr, "writer %u: %s\n", writer, e.what());
    }
    catch (...) {
        code = 5;
    }
    ::_exit(code);
}

// Readers pin some of the versions they read for a moment, and give the
// pins back through the session that made them or another one of theirs;
// a reader killed meanwhile leaves its pins to go with it. Some pins are
// handed to another reader, which gives them back while their pinner gives
// them back once more later (which changes nothing); some are made by a
// session that closes at once, leaving them out; and now and then a reader
// forks a helper that never touches the file and outlives it by seconds.
[[noreturn]] void bank_reader(const std::string& path, uint64_t seed, BankStats* stats, StepLog& log)
{
    test::report_crashes();
    std::mt19937_64 rng(seed);
    int code = 0;
    try {
        log.note(Step::open);
        std::unique_ptr<Replication> repl = make_in_file_history(path);
        SharedGroup sg(*repl);
        std::unique_ptr<Replication> other_repl = make_in_file_history(path);
        SharedGroup other(*other_repl);
        std::vector<std::pair<VersionID, Clock::time_point>> pins;
        size_t rows = 0;
        for (;;) {
            while (!pins.empty() && Clock::now() - pins.front().second > std::chrono::milliseconds(50)) {
                log.note(Step::unpin);
                (rng() % 2 ? sg : other).unpin_version(pins.front().first);
                pins.erase(pins.begin());
            }
            for (HandedPin& h : stats->mailbox) {
                uint32_t full = 2;
                if (rng() % 2 == 0 || !h.state.compare_exchange_strong(full, 3))
                    continue;
                VersionID v = h.version;
                h.state.store(0);
                log.note(Step::take_over);
                (rng() % 2 ? sg : other).unpin_version(v);
                ++stats->taken_over;
            }
            log.note(Step::begin_read);
            const Group& g = sg.begin_read();
            // A few at a time, as an app hands snapshots over.
            if (pins.size() < 4 && rng() % 4 == 0) {
                log.note(Step::pin);
                pins.emplace_back(sg.pin_version(), Clock::now());
                ++stats->pins;
                HandedPin& h = stats->mailbox[rng() % handed_pins];
                uint32_t empty = 0;
                if (rng() % 2 == 0 && h.state.compare_exchange_strong(empty, 1)) {
                    log.note(Step::hand_over);
                    h.version = pins.back().first;
                    h.state.store(2);
                    ++stats->handed;
                }
            }
            if (pins.size() < 4 && rng() % 16 == 0) {
                log.note(Step::close_pinned);
                std::unique_ptr<Replication> r = make_in_file_history(path);
                SharedGroup closing(*r);
                closing.begin_read();
                pins.emplace_back(closing.pin_version(), Clock::now());
                ++stats->closed_pinned;
            }
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            if (rng() % 256 == 0) {
                log.note(Step::fork_helper);
                pid_t helper = ::fork();
                if (helper == 0) {
                    ::alarm(10);
                    ::sleep(3);
                    ::_exit(0);
                }
                if (helper > 0)
                    ++stats->helpers;
            }
            // Some reads move forward in place, some linger.
            for (int step = int(rng() % 3); step >= 0; --step) {
                log.note(Step::check);
                size_t now = const_cast<Group&>(g).get_table("transfer")->size();
                if (!snapshot_is_sound(g) || now < rows)
                    ::_exit(exit_unsound);
                rows = now;
                ++stats->checks;
                if (rng() % 4 == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
                log.note(Step::advance_read);
                sg.advance_read_transaction();
            }
            log.note(Step::end_read);
            sg.end_read();
        }
    }
    catch (const std::exception& e) {
        std::fprintf(stderr, "reader: %s\n", e.what());
        code = 6;
    }
    ::_exit(code);
}

// Opened alone: everything must add up. Returns an empty text or the fault.
std::string check_bank(const std::string& path, const std::set<uint64_t>& committed,
                       const std::set<uint64_t>& rolled_back)
{
    std::unique_ptr<Replication> repl = make_in_file_history(path);
    SharedGroup sg(*repl);
    Group& g = const_cast<Group&>(sg.begin_read());
    if (!snapshot_is_sound(g))
        return "money or links";
    TableRef accounts = g.get_table("account");
    TableRef transfers = g.get_table("transfer");
    std::vector<int64_t> balance(num_accounts, initial_balance);
    std::vector<size_t> last(num_accounts, npos);
    std::set<uint64_t> present;
    for (size_t row = 0; row < transfers->size(); ++row) {
        size_t from = size_t(transfers->get_int(0, row));
        size_t to = size_t(transfers->get_int(1, row));
        int64_t amount = transfers->get_int(2, row);
        balance[from] -= amount;
        balance[to] += amount;
        last[from] = last[to] = row;
        uint64_t id = uint64_t(transfers->get_int(3, row)) << 32 | uint64_t(transfers->get_int(4, row));
        if (!present.insert(id).second)
            return "a transfer logged twice";
        if (rolled_back.count(id))
            return "a rolled-back transfer";
    }
    for (size_t i = 0; i < num_accounts; ++i) {
        if (accounts->get_int(0, i) != balance[i])
            return "a balance that its log rows do not explain";
        if (accounts->get_link(1, i) != last[i])
            return "a last link that is not the account's last transfer";
    }
    for (uint64_t id : committed) {
        if (!present.count(id))
            return "a committed transfer is missing";
    }
    return "";
}

// Commits nothing, which frees what no live session reads, and returns
// "newest oldest" of the live versions, or the error. The count is read
// under the write lock: once it is given back, the other writers' commits
// move the count on from a newer version than the one it is taken from, and
// the oldest seems older by as many commits as slipped in.
std::string probe_live_versions(const std::string& path)
{
    return in_fresh_process([&] {
        std::unique_ptr<Replication> repl = make_in_file_history(path);
        SharedGroup sg(*repl);
        sg.begin_write();
        sg.commit();
        sg.begin_write();
        uint64_t newest = sg.get_version_of_current_transaction().version;
        uint64_t oldest = newest + 1 - sg.live_version_count();
        sg.rollback();
        return std::to_string(newest) + " " + std::to_string(oldest);
    });
}

// Who holds a version, as the lock file and the session table say: the
// count of its ring entry, and each session record that names it with its
// process and whether that process still holds its slot.
struct Holders {
    bool in_ring = false;
    uint32_t count = 0;
    int claims = 0;
    std::string text;

    // Held by a count that no record claims: a process died between taking
    // a count and noting it, or between forgetting one and giving it back,
    // and its releaser did not recount the entry; or a release gave back
    // less than the dead held.
    bool unnoted() const
    {
        return in_ring && claims == 0 && count % 2 == 0 && count > 0;
    }
};

// The processes that have the file open, and whether each still lives, for
// the tale of a count that a live slot holds.
std::string processes_with_open(const std::string& path)
{
    std::string found;
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved))
        return found;
    std::string file = resolved;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return found;
    while (dirent* e = ::readdir(proc)) {
        pid_t pid = std::atoi(e->d_name);
        if (pid <= 0)
            continue;
        std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        DIR* d = ::opendir(fds.c_str());
        if (!d)
            continue;
        while (dirent* f = ::readdir(d)) {
            char target[4096];
            ssize_t n = ::readlink((fds + "/" + f->d_name).c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, size_t(n)) == file) {
                found += " " + std::to_string(pid);
                break;
            }
        }
        ::closedir(d);
    }
    ::closedir(proc);
    return found;
}

Holders find_holders(const std::string& path, uint64_t version)
{
    Holders h;
    RawFile lock(path + ".lock");
    uint32_t capacity = lock.get<uint32_t>(lock_file::capacity);
    int64_t ring_entry = -1;
    for (uint32_t i = 0; i < capacity; ++i) {
        if (lock.get<uint64_t>(lock_file::entry(i)) == version) {
            h.in_ring = true;
            ring_entry = i;
            h.count = lock.get<uint32_t>(lock_file::entry(i) + 24);
            h.text += "entry " + std::to_string(i) + " counts " + std::to_string(h.count) + ";";
        }
    }
    RawFile table(path + ".management/access_control.sessions");
    constexpr uint64_t header = 64, slot_size = 4096, records_at = 48, record_size = 24;
    uint32_t used = std::min(table.get<uint32_t>(4), 1024u);
    for (uint32_t slot = 0; slot < used; ++slot) {
        uint64_t at = header + slot * slot_size;
        uint32_t change = table.get<uint32_t>(at + 24);
        if (change % 2 != 0 && int64_t(table.get<uint32_t>(at + 28)) == ring_entry)
            h.text += " slot " + std::to_string(slot) + " died changing its count;";
        uint32_t records = std::min(table.get<uint32_t>(at + 36), 168u);
        for (uint64_t r = at + records_at; r < at + records_at + records * record_size; r += record_size) {
            uint32_t count = table.get<uint32_t>(r + 12);
            if (count == 0 || table.get<uint64_t>(r) != version)
                continue;
            struct flock fl = {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fl.l_start = off_t(at);
            fl.l_len = 1;
            bool held = ::fcntl(table.file().get_descriptor(), F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
            uint32_t index = table.get<uint32_t>(r + 8);
            if (held)
                h.text += " the table is open in" + processes_with_open(path + ".management/access_control.sessions") + ";";
            ++h.claims;
            h.text += " slot " + std::to_string(slot) + " (pid " + std::to_string(table.get<uint32_t>(at + 8)) +
                      ", state " + std::to_string(table.get<uint32_t>(at)) + (held ? ", live" : ", dead") + ") " +
                      ((index >> 31) ? "pins" : "locks") + " entry " + std::to_string(index & 0x7fffffff) +
                      " by " + std::to_string(count) + ";";
        }
    }
    return h;
}

std::string describe_oldest_holders(const std::string& path)
{
    RawFile lock(path + ".lock");
    uint64_t newest = lock.get<uint64_t>(lock_file::latest_version);
    uint64_t oldest = newest + 1 - lock.get<uint64_t>(lock_file::version_count);
    return "versions " + std::to_string(oldest) + " to " + std::to_string(newest) + " live, " +
           std::to_string(lock.get<uint32_t>(lock_file::num_participants)) + " participants; held by: " +
           find_holders(path, oldest).text;
}

struct BankProcess {
    pid_t pid;
    int report_fd;   // -1: a reader
    uint32_t writer; // 0: a reader
    size_t log;      // its step log
};

// The processes of the bank and what they reported. Those still running when
// it ends are killed and reaped. The test's; one thread.
class Bank {
public:
    Bank(std::string path, uint64_t seed, BankStats* stats)
        : m_path(std::move(path))
        , m_rng(seed)
        , m_stats(stats)
    {
    }
    ~Bank()
    {
        m_children.kill_all();
        for (const BankProcess& p : m_processes) {
            if (p.report_fd >= 0)
                ::close(p.report_fd);
        }
    }

    void start_writer(bool compacting = false)
    {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        uint32_t writer = m_next_writer++;
        uint64_t seed = m_rng();
        StepLog& log = take_log();
        pid_t pid = m_children.fork();
        if (pid == 0) {
            ::close(fds[0]);
            bank_writer(m_path, writer, seed, fds[1], m_stats, log, compacting);
        }
        ::close(fds[1]);
        ASSERT_GT(pid, 0);
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        m_processes.push_back({pid, fds[0], writer, size_t(&log - m_stats->logs)});
    }
    void start_reader()
    {
        uint64_t seed = m_rng();
        StepLog& log = take_log();
        pid_t pid = m_children.fork();
        if (pid == 0)
            bank_reader(m_path, seed, m_stats, log);
        ASSERT_GT(pid, 0);
        m_processes.push_back({pid, -1, 0, size_t(&log - m_stats->logs)});
    }

    void drain(const BankProcess& p)
    {
        if (p.report_fd < 0)
            return;
        Report reports[512];
        for (;;) {
            ssize_t n = ::read(p.report_fd, reports, sizeof reports);
            if (n <= 0)
                return;
            for (ssize_t i = 0; i < n / ssize_t(sizeof(Report)); ++i) {
                if (reports[i] & 1)
                    m_committed.insert(reports[i] >> 1);
                else
                    m_rolled_back.insert(reports[i] >> 1);
            }
        }
    }
    void drain_all()
    {
        for (const BankProcess& p : m_processes)
            drain(p);
    }

    // Reaps the processes that ended; false with the fault when one ended
    // otherwise than asking for a restart.
    bool reap_ended(std::string& fault)
    {
        for (size_t i = 0; i < m_processes.size();) {
            int status = 0;
            if (!m_children.try_wait(m_processes[i].pid, status)) {
                ++i;
                continue;
            }
            if (!ended_soundly(i, status, -1, fault))
                return false;
        }
        return true;
    }

    // Kills a process at random; false with the fault when it had ended
    // otherwise before the kill reached it.
    bool kill_one(bool& writer, std::string& fault)
    {
        size_t i = size_t(m_rng() % m_processes.size());
        writer = m_processes[i].report_fd >= 0;
        int status = m_children.kill(m_processes[i].pid);
        m_killed_in.push_back(m_stats->logs[m_processes[i].log].last());
        return ended_soundly(i, status, SIGKILL, fault);
    }

    bool kill_all(std::string& fault)
    {
        for (const BankProcess& p : m_processes)
            ::kill(p.pid, SIGKILL);
        bool sound = true;
        while (!m_processes.empty()) {
            int status = m_children.wait(m_processes.back().pid);
            std::string found;
            if (!ended_soundly(m_processes.size() - 1, status, SIGKILL, found) && sound) {
                fault = found;
                sound = false;
            }
        }
        return sound;
    }

    // What every process still running is doing: to tell where a hang is.
    std::string describe_running() const
    {
        std::string text;
        for (const BankProcess& p : m_processes)
            text += "\n  " + describe(p) + ": " + m_stats->logs[p.log].describe();
        return text;
    }

    std::mt19937_64& rng()
    {
        return m_rng;
    }
    std::string m_path;
    std::mt19937_64 m_rng;
    BankStats* m_stats;
    std::vector<BankProcess> m_processes;
    std::set<uint64_t> m_committed;
    std::set<uint64_t> m_rolled_back;
    uint32_t m_next_writer = 1;
    int m_restarts = 0;
    bool m_restart_pending = false;
    // The step each process killed this round was in.
    std::vector<const char*> m_killed_in;

private:
    ChildProcesses m_children;

    StepLog& take_log()
    {
        for (size_t i = 0; i < max_bank_processes; ++i) {
            bool taken = false;
            for (const BankProcess& p : m_processes)
                taken = taken || p.log == i;
            if (!taken) {
                m_stats->logs[i].clear();
                return m_stats->logs[i];
            }
        }
        std::abort();
    }

    static std::string describe(const BankProcess& p)
    {
        return (p.writer ? "writer " + std::to_string(p.writer) : std::string("a reader")) + " (pid " +
               std::to_string(p.pid) + ")";
    }

    // Ends the record of process i, which ended with the wait status: sound
    // when killed by `killed_by` or asking for a restart, else false with
    // the fault, which names the process, how it ended and what it did last.
    bool ended_soundly(size_t i, int status, int killed_by, std::string& fault)
    {
        BankProcess p = m_processes[i];
        drain(p);
        if (p.report_fd >= 0)
            ::close(p.report_fd);
        m_processes.erase(m_processes.begin() + std::ptrdiff_t(i));
        if (killed_by > 0 && test::killed_by(status, killed_by))
            return true;
        if (WIFEXITED(status) && WEXITSTATUS(status) == exit_restart) {
            // Every writer of the round hears of it; it is one restart.
            if (!m_restart_pending)
                ++m_restarts;
            m_restart_pending = true;
            return true;
        }
        std::string how = test::describe_wait_status(status);
        if (WIFEXITED(status) && WEXITSTATUS(status) == exit_unsound)
            how += " (an unsound snapshot)";
        fault = describe(p) + " " + how + " after " + m_stats->logs[p.log].describe();
        return false;
    }
};

double getenv_or(const char* name, double fallback)
{
    const char* s = std::getenv(name);
    return s ? std::atof(s) : fallback;
}

// CI runs a slice of a few seconds; TESSEL_BANK_SECONDS asks for more
// (tools/bank-test), TESSEL_SEED replays.
TEST(SharedGroupKill, BankTransfersHoldUpUnderRandomKills)
{
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    uint64_t seed = test::random_seed();
    double seconds = getenv_or("TESSEL_BANK_SECONDS", 6);
    const int writers = int(getenv_or("TESSEL_BANK_WRITERS", 3));
    const int readers = int(getenv_or("TESSEL_BANK_READERS", 2));
    const double round_seconds = getenv_or("TESSEL_BANK_ROUND_SECONDS", std::min(seconds / 3, 2.0));
    // As an app's main process does, a session stays open all along, so the
    // ring is never started afresh and compaction is refused: whatever a
    // process that died leaves held stays held, and the file grows round
    // after round. Without a session held open, the first writer of every
    // round compacts the file as the others open it. TESSEL_BANK_HOLD_OPEN=1
    // holds one open all along, =0 never; by default odd rounds hold one
    // open and even rounds compact, so that a short run meets both.
    const char* hold_env = std::getenv("TESSEL_BANK_HOLD_OPEN");
    const bool hold_open = hold_env && std::atoi(hold_env) != 0;
    const bool hold_alternate = !hold_env;
    TempDir dir;
    std::string path = dir.path("bank");
    make_bank(path);
    std::unique_ptr<Replication> held_repl;
    std::unique_ptr<SharedGroup> held;
    auto hold = [&] {
        held_repl = make_in_file_history(path);
        held = std::make_unique<SharedGroup>(*held_repl);
    };
    auto let_go = [&] {
        held.reset();
        held_repl.reset();
    };
    if (hold_open)
        hold();

    void* mem = ::mmap(nullptr, sizeof(BankStats), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    // Unmapped after the bank, which ends its processes first.
    auto unmap = [](BankStats* p) { ::munmap(p, sizeof(BankStats)); };
    std::unique_ptr<BankStats, decltype(unmap)> shared(new (mem) BankStats{}, unmap);
    BankStats* stats = shared.get();
    Bank bank(path, seed, stats);

    // With kills for two thirds of the time, then without, to compare.
    int kills = 0;
    int writer_kills = 0;
    int rounds = 0;
    double kill_seconds = 0;
    uint64_t kill_commits = 0;
    double calm_seconds = 0;
    uint64_t calm_commits = 0;
    uint64_t max_live_versions = 0;
    int probed_rounds = 0;
    int unnoted_holds = 0;
    auto test_end = Clock::now() + std::chrono::duration<double>(seconds);
    bool calm = false;
    for (;;) {
        if (!calm && Clock::now() + std::chrono::duration<double>(seconds / 3) > test_end)
            calm = true;
        if (calm && calm_seconds > 0 && Clock::now() >= test_end)
            break;
        ++rounds;
        if (hold_alternate && rounds % 2 == 1)
            hold();
        bank.m_killed_in.clear();
        // Whatever a reader killed while handing a pin over left there.
        for (HandedPin& h : stats->mailbox)
            h.state.store(0);
        for (int i = 0; i < writers; ++i)
            bank.start_writer(i == 0);
        for (int i = 0; i < readers; ++i)
            bank.start_reader();
        auto round_start = Clock::now();
        auto round_end = round_start + std::chrono::duration<double>(round_seconds);
        uint64_t commits_at_start = stats->commits;
        auto next_kill = round_start + std::chrono::milliseconds(20 + bank.rng()() % 200);
        uint64_t last_commits = stats->commits;
        auto last_progress = Clock::now();
        std::string fault;
        while (Clock::now() < round_end && !bank.m_restart_pending) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            bank.drain_all();
            ASSERT_TRUE(bank.reap_ended(fault)) << fault << " (seed " << seed << ")";
            if (stats->commits != last_commits) {
                last_commits = stats->commits;
                last_progress = Clock::now();
            }
            // The watchdog: the survivors must keep committing.
            ASSERT_LT(Clock::now() - last_progress, std::chrono::seconds(10))
                << "no commit for 10 s: a hang (seed " << seed << ")" << bank.describe_running();
            if (!calm && Clock::now() >= next_kill && !bank.m_processes.empty()) {
                bool writer = false;
                ASSERT_TRUE(bank.kill_one(writer, fault)) << fault << " (seed " << seed << ")";
                ++kills;
                if (writer) {
                    ++writer_kills;
                    bank.start_writer();
                }
                else {
                    bank.start_reader();
                }
                next_kill = Clock::now() + std::chrono::milliseconds(bank.rng()() % 150);
            }
        }
        double elapsed = std::chrono::duration<double>(Clock::now() - round_start).count();
        uint64_t round_commits = stats->commits - commits_at_start;
        if (calm) {
            calm_seconds += elapsed;
            calm_commits += round_commits;
        }
        else {
            kill_seconds += elapsed;
            kill_commits += round_commits;
        }
        // Once the dead are found, nothing older than the newest version of
        // a moment ago stays: the survivors read only briefly, so the space
        // that commits free is used again and the file stops growing. A
        // moment is not a fixed time, though: on a busy machine the writers
        // at times commit a few dozen times in 300 ms instead of hundreds,
        // and the readers meanwhile read and pin the newest version, which
        // is then still about the one of before. So the probe looks again for
        // a few seconds; a live reader gives its pins back within its cycle,
        // while a version held for a process that died stays for good. Only
        // a lock that its process died before noting may stay: counted.
        // The processes between the rounds open the file as the survivors
        // of the round did: they must not wait for long either.
        auto waited = [&](Clock::time_point since, const char* what) {
            EXPECT_LT(Clock::now() - since, std::chrono::seconds(10))
                << what << " waited 10 s to open and read: a hang (round " << rounds << ", seed " << seed << ")";
        };
        if (!bank.m_restart_pending) {
            auto probe_start = Clock::now();
            std::string before = probe_live_versions(path);
            waited(probe_start, "the probe");
            std::string after;
            unsigned long long newest_before = 0, oldest_before = 0, newest_after = 0, oldest_after = 0;
            bool probed = std::sscanf(before.c_str(), "%llu %llu", &newest_before, &oldest_before) == 2;
            auto give_up = Clock::now() + std::chrono::seconds(5);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            while (probed) {
                after = probe_live_versions(path);
                probed = std::sscanf(after.c_str(), "%llu %llu", &newest_after, &oldest_after) == 2;
                if (!probed || oldest_after > newest_before || Clock::now() >= give_up)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (probed && oldest_after <= newest_before) {
                Holders holders = find_holders(path, oldest_after);
                std::string steps;
                for (const char* step : bank.m_killed_in)
                    steps += std::string(" ") + step;
                if (holders.unnoted())
                    ++unnoted_holds;
                ADD_FAILURE() << "round " << rounds << ": a version stays held"
                              << (holders.unnoted() ? " by a count that no record claims" : "") << "; newest "
                              << newest_before << ", 5 s later oldest " << oldest_after << " and newest "
                              << newest_after << " (seed " << seed << "); held by: " << holders.text
                              << "; killed in:" << steps << bank.describe_running();
            }
            if (probed) {
                max_live_versions = std::max<uint64_t>(max_live_versions, newest_after - oldest_after + 1);
                ++probed_rounds;
            }
            else {
                ADD_FAILURE() << before << " / " << after << " (seed " << seed << ")";
                ++bank.m_restarts;
                bank.m_restart_pending = true;
            }
        }
        bool restarted = bank.m_restart_pending;
        bank.drain_all();
        ASSERT_TRUE(bank.reap_ended(fault)) << fault << " (seed " << seed << ")";
        ASSERT_TRUE(bank.kill_all(fault)) << fault << " (seed " << seed << ")";
        bank.m_restart_pending = false;
        auto check_start = Clock::now();
        std::string unsound =
            in_fresh_process([&] { return check_bank(path, bank.m_committed, bank.m_rolled_back); });
        waited(check_start, "the check");
        ASSERT_EQ(unsound, "") << "round " << rounds << " (seed " << seed << ")";
        // Without kills nothing may ask for a restart.
        ASSERT_FALSE(calm && restarted) << "seed " << seed;
        std::fprintf(stderr, "bank round %d: %d kills so far, file %llu bytes%s\n", rounds, kills,
                     static_cast<unsigned long long>(RawFile(path).size()),
                     held ? ", a session held open" : "");
        if (hold_alternate)
            let_go();
    }
    std::fprintf(stderr,
                 "bank (seed %llu): %d rounds, %d kills (%d writers), %d restarts, %llu commits, %llu rollbacks, "
                 "%llu snapshot checks, %llu pins (%llu handed over, %llu given back by another reader, %llu of "
                 "sessions that closed), %llu helpers forked by readers and %llu by writers' threads as they "
                 "committed, %llu compactions; %.0f transactions/s with kills, "
                 "%.0f without; "
                 "at most %llu live versions after %d probes, %d held by a count no record claims; file %llu bytes%s\n",
                 static_cast<unsigned long long>(seed), rounds, kills, writer_kills, bank.m_restarts,
                 static_cast<unsigned long long>(stats->commits.load()),
                 static_cast<unsigned long long>(stats->rollbacks.load()),
                 static_cast<unsigned long long>(stats->checks.load()),
                 static_cast<unsigned long long>(stats->pins.load()),
                 static_cast<unsigned long long>(stats->handed.load()),
                 static_cast<unsigned long long>(stats->taken_over.load()),
                 static_cast<unsigned long long>(stats->closed_pinned.load()),
                 static_cast<unsigned long long>(stats->helpers.load()),
                 static_cast<unsigned long long>(stats->writer_helpers.load()),
                 static_cast<unsigned long long>(stats->compactions.load()),
                 kill_seconds > 0 ? double(kill_commits) / kill_seconds : 0.0,
                 calm_seconds > 0 ? double(calm_commits) / calm_seconds : 0.0,
                 static_cast<unsigned long long>(max_live_versions), probed_rounds, unnoted_holds,
                 static_cast<unsigned long long>(RawFile(path).size()),
                 hold_open ? ", a session held open all along" : hold_alternate ? ", a session held open in odd rounds" : "");
    EXPECT_EQ(unnoted_holds, 0);
    EXPECT_GT(stats->commits.load(), 0u);
    EXPECT_GT(stats->checks.load(), 0u);
    // A writer killed between its header flip and its publication leaves
    // the next one to publish its snapshot: nobody has to start afresh.
    EXPECT_EQ(bank.m_restarts, 0);
}

} // namespace
} // namespace tessel
