#include <tessel/group_shared.hpp>

#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/history.hpp>
#include <tessel/array.hpp>
#include <tessel/impl/group_friend.hpp>
#include <tessel/impl/session_slots.hpp>
#include <tessel/link_view.hpp>
#include <tessel/query.hpp>
#include <tessel/sort_descriptor.hpp>
#include <tessel/table.hpp>
#include <tessel/table_view.hpp>
#include <tessel/util/file.hpp>
#include <tessel/util/file_mapper.hpp>
#include <tessel/util/misc.hpp>

#include <gtest/gtest.h>

#include "support/child_processes.hpp"
#include "support/file_bytes.hpp"
#include "support/file_size_limit.hpp"
#include "support/session_support.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessel {
namespace {

using test::NoHistory;
using test::RawFile;
using test::TempDir;
namespace lock_file = test::lock_file;
using Clock = std::chrono::steady_clock;

long elapsed_ms(Clock::time_point since)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// The group of a read transaction, for reading tables.
Group& reading(const Group& g)
{
    return const_cast<Group&>(g);
}

// Waits for a child to end; its exit code, or -1 when a signal ended it.
int wait_for(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SharedGroupTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.path("db");
    std::unique_ptr<Replication> repl = make_in_file_history(path);

    // A write transaction that appends a row holding value to table "t".
    static SharedGroup::version_type append(SharedGroup& sg, int64_t value)
    {
        Group& g = sg.begin_write();
        TableRef t = g.get_or_add_table("t");
        if (t->get_column_count() == 0)
            t->add_column(type_Int, "v");
        t->set_int(0, t->add_empty_row(), value);
        return sg.commit();
    }
    static std::vector<int64_t> values(const Group& group)
    {
        std::vector<int64_t> result;
        TableRef t = reading(group).get_table("t");
        if (t) {
            for (size_t i = 0; i < t->size(); ++i)
                result.push_back(t->get_int(0, i));
        }
        return result;
    }
    // Small commits while two readers hold old snapshots of the file at path.
    void space_between_readers_is_reused(const std::string& path, const char* key);
    // Whether nobody holds the lock file: only then can it be locked
    // exclusively.
    bool lock_file_is_free()
    {
        util::File f(path + ".lock", util::File::access_ReadWrite);
        bool free = f.try_lock_exclusive();
        if (free)
            f.unlock();
        return free;
    }
};

// --- Opening ---

TEST_F(SharedGroupTest, LockFileAndManagementDirectoryAreMadeAndStay)
{
    std::vector<std::string> management = {"access_control.write.mx", "access_control.control.mx",
                                           "access_control.new_commit.cv", "access_control.pick_writer.cv"};
    {
        SharedGroup sg(*repl);
        EXPECT_EQ(RawFile(path + ".lock").size(), 1184u);
        EXPECT_TRUE(util::File::is_dir(path + ".management"));
        for (const std::string& name : management)
            EXPECT_TRUE(util::File::exists(path + ".management/" + name)) << name;
    }
    EXPECT_TRUE(util::File::exists(path));
    EXPECT_EQ(RawFile(path + ".lock").size(), 1184u);
    for (const std::string& name : management)
        EXPECT_TRUE(util::File::exists(path + ".management/" + name)) << name;
    EXPECT_TRUE(lock_file_is_free());
}

TEST_F(SharedGroupTest, LockFileLayoutAsSessionsJoinAndCommit)
{
    SharedGroup sg(*repl);
    RawFile lock(path + ".lock");
    EXPECT_EQ(lock.get<uint8_t>(0), 1);  // initialised
    EXPECT_EQ(lock.get<uint8_t>(1), 1);  // mutex size
    EXPECT_EQ(lock.get<uint8_t>(2), 16); // condition-variable size
    EXPECT_EQ(lock.get<uint8_t>(lock_file::commit_in_progress), 0);
    EXPECT_EQ(lock.get<uint8_t>(4), 9); // file format version
    EXPECT_EQ(lock.get<int8_t>(5), Replication::hist_InFile);
    EXPECT_EQ(lock.get<uint16_t>(lock_file::layout_version), SharedGroup::shared_info_version);
    EXPECT_EQ(lock.get<uint16_t>(lock_file::durability), 0);
    EXPECT_EQ(lock.get<uint32_t>(lock_file::num_participants), 1u);
    EXPECT_EQ(lock.get<uint64_t>(lock_file::latest_version), 1u);
    EXPECT_EQ(lock.get<uint64_t>(lock_file::version_count), 1u);
    EXPECT_EQ(lock.get<uint32_t>(lock_file::capacity), 32u);
    EXPECT_EQ(lock.get<uint32_t>(lock_file::newest), 0u);
    EXPECT_EQ(lock.get<uint32_t>(lock_file::oldest), 0u);
    for (uint32_t i = 1; i < 32; ++i) {
        EXPECT_EQ(lock.get<uint32_t>(lock_file::entry(i) + 24), 1u) << i; // free
        EXPECT_EQ(lock.get<uint32_t>(lock_file::entry(i) + 28), (i + 1) % 32) << i;
    }

    std::unique_ptr<Replication> repl2 = make_in_file_history(path);
    SharedGroup second(*repl2);
    EXPECT_EQ(lock.get<uint32_t>(lock_file::num_participants), 2u);
    append(sg, 1);
    append(sg, 2);
    second.begin_read();
    EXPECT_EQ(lock.get<uint64_t>(lock_file::latest_version), 3u);
    uint32_t newest = lock.get<uint32_t>(lock_file::newest);
    EXPECT_EQ(newest, 2u);
    EXPECT_EQ(lock.get<uint64_t>(lock_file::entry(newest)), 3u);
    EXPECT_EQ(lock.get<uint32_t>(lock_file::entry(newest) + 24), 2u); // one read lock
    uint64_t file_size = lock.get<uint64_t>(lock_file::entry(newest) + 8);
    uint64_t top_ref = lock.get<uint64_t>(lock_file::entry(newest) + 16);
    EXPECT_LT(top_ref, file_size);
    EXPECT_EQ(RawFile(path).size(), file_size);
    second.end_read();
    EXPECT_EQ(lock.get<uint32_t>(lock_file::entry(newest) + 24), 0u);
    second.close();
    EXPECT_EQ(lock.get<uint32_t>(lock_file::num_participants), 1u);
}

TEST_F(SharedGroupTest, EmptyLockFileIsInitialisedByTheOpener)
{
    { util::File f(path + ".lock", util::File::access_ReadWrite, util::File::create_IfMissing); }
    // Neither refused as a foreign layout after the retries nor waited on
    // until someone else initialises it.
    auto start = Clock::now();
    SharedGroup sg(*repl);
    EXPECT_LT(elapsed_ms(start), 5000);
    EXPECT_EQ(RawFile(path + ".lock").size(), 1184u);
    append(sg, 1);
}

// A lock file of another layout that a live participant holds: the opener
// retries with growing random waits, then gives up with the layout's text.
TEST_F(SharedGroupTest, ForeignLockFileLayoutIsRefusedAfterRetries)
{
    { SharedGroup sg(*repl); }
    struct Case {
        uint64_t offset;
        int value;
        uint64_t truncate_to; // 0: keep the size
        const char* message;
    };
    const Case cases[] = {
        {6, 9, 0, "Incompatible lock file. Shared info version doesn't match, 9 13."},
        {1, 2, 0, "Incompatible lock file. Mutex size doesn't match: 2 1."},
        {2, 8, 0, "Incompatible lock file. Condtion var size doesn't match: 8 16."},
        {0, 1, 100, "Incompatible lock file. Info size doesn't match, 100 1184."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<char> good(1184);
        {
            RawFile lock(path + ".lock");
            lock.file().seek(0);
            lock.file().read(good.data(), good.size());
        }
        util::File holder(path + ".lock", util::File::access_ReadWrite);
        ASSERT_TRUE(holder.try_lock_shared());
        RawFile lock(path + ".lock");
        if (c.offset == 6)
            lock.set<uint16_t>(c.offset, uint16_t(c.value));
        else
            lock.set<uint8_t>(c.offset, uint8_t(c.value));
        if (c.truncate_to)
            lock.file().resize(c.truncate_to);

        std::unique_ptr<Replication> opener_repl = make_in_file_history(path);
        auto start = Clock::now();
        try {
            SharedGroup sg(*opener_repl);
            ADD_FAILURE() << "opened";
        }
        catch (const IncompatibleLockFile& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_GE(elapsed_ms(start), 20);
        // Put the good layout back for the next case.
        lock.file().seek(0);
        lock.file().write(good.data(), good.size());
    }
}

TEST_F(SharedGroupTest, AsyncDurabilityIsRefusedBeforeAnyFileIsTouched)
{
    try {
        SharedGroup sg(*repl, SessionOptions(Durability::Async));
        FAIL();
    }
    catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Async mode not yet supported on Windows, iOS and watchOS");
    }
    EXPECT_FALSE(util::File::exists(path));
    EXPECT_FALSE(util::File::exists(path + ".lock"));
    EXPECT_FALSE(util::File::exists(path + ".management"));
}

TEST_F(SharedGroupTest, JoiningWithOtherSettingsIsRefusedAndTheFirstSessionGoesOn)
{
    SharedGroup first(*repl);
    append(first, 1);
    NoHistory plain(path);
    std::unique_ptr<Replication> other = make_in_file_history(path);
    struct Case {
        Replication* repl;
        Durability durability;
        LogicError::ErrorKind kind;
    };
    const Case cases[] = {
        {other.get(), Durability::NoSync, LogicError::inconsistent_durability},
        {other.get(), Durability::MemoryOnly, LogicError::inconsistent_durability},
        {&plain, Durability::Full, LogicError::inconsistent_history_type},
    };
    size_t lock_infos = util::InterprocessMutex::num_lock_infos();
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.kind));
        try {
            SharedGroup sg(*c.repl, SessionOptions(c.durability));
            ADD_FAILURE() << "joined";
        }
        catch (const LogicError& e) {
            EXPECT_EQ(e.kind(), c.kind);
        }
        EXPECT_EQ(RawFile(path + ".lock").get<uint32_t>(lock_file::num_participants), 1u);
        EXPECT_EQ(util::InterprocessMutex::num_lock_infos(), lock_infos);
    }
    append(first, 2);
    EXPECT_EQ(values(first.begin_read()), (std::vector<int64_t>{1, 2}));
}

// A session whose process died is none to join, even for an opener that
// held the lock file all along, so that nobody initialised it afresh: it
// starts a session of its own with its own settings.
TEST_F(SharedGroupTest, OpenerThatFindsOnlyDeadSessionsStartsAfresh)
{
    struct Case {
        Durability dead, opener;
    };
    const Case cases[] = {
        {Durability::Full, Durability::NoSync},
        {Durability::NoSync, Durability::Full},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.opener));
        ASSERT_TRUE(test::wait_until_single_threaded());
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        pid_t child = ::fork();
        if (child == 0) {
            std::unique_ptr<Replication> r = make_in_file_history(path);
            SharedGroup child_sg(*r, SessionOptions(c.dead));
            append(child_sg, 1);
            char b = 1;
            if (::write(pipe_fds[1], &b, 1) != 1)
                ::_exit(2);
            ::pause();
            ::_exit(0);
        }
        char b = 0;
        ASSERT_EQ(::read(pipe_fds[0], &b, 1), 1);
        // The opener that waits: its shared hold keeps the lock file from
        // being initialised afresh once the child is gone.
        util::File waiting(path + ".lock", util::File::access_ReadWrite);
        ASSERT_TRUE(waiting.try_lock_shared());
        ::kill(child, SIGKILL);
        wait_for(child);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        ASSERT_EQ(RawFile(path + ".lock").get<uint32_t>(lock_file::num_participants), 1u);
        {
            SharedGroup sg(*repl, SessionOptions(c.opener));
            EXPECT_EQ(RawFile(path + ".lock").get<uint32_t>(lock_file::num_participants), 1u);
            EXPECT_EQ(RawFile(path + ".lock").get<uint16_t>(lock_file::durability), uint16_t(c.opener));
            EXPECT_EQ(values(sg.begin_read()), (std::vector<int64_t>{1}));
            sg.end_read();
        }
        waiting.unlock();
        waiting.close();
        util::File::remove(path);
    }
}

// Whether this process's open and close is the session's first or last
// takes one live participant to tell: the two make about as few requests on
// the session table's locks among a hundred live sessions as alone, where a
// look at every joined slot made three for each.
TEST_F(SharedGroupTest, OpenAndCloseAmongManyLiveSessionsMakeAboutAsFewLockRequestsAsAlone)
{
    auto open_and_close = [&] {
        std::unique_ptr<Replication> r = make_in_file_history(path);
        uint64_t before = _impl::SessionSlots::lock_requests();
        {
            SharedGroup sg(*r, SessionOptions(Durability::NoSync));
        }
        return _impl::SessionSlots::lock_requests() - before;
    };
    open_and_close();
    uint64_t alone = open_and_close();
    EXPECT_GT(alone, 0u);
    std::vector<std::unique_ptr<Replication>> histories;
    std::vector<std::unique_ptr<SharedGroup>> others;
    for (int i = 0; i < 100; ++i) {
        histories.push_back(make_in_file_history(path));
        others.push_back(std::make_unique<SharedGroup>(*histories.back(), SessionOptions(Durability::NoSync)));
    }
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_LE(open_and_close(), alone * 3 / 2 + 10);
    }
    // Among sessions that come and go, as a pool of workers does.
    for (int i = 0; i < 100; i += 2) {
        others[size_t(i)].reset();
        histories[size_t(i)] = make_in_file_history(path);
        others[size_t(i)] = std::make_unique<SharedGroup>(*histories[size_t(i)], SessionOptions(Durability::NoSync));
    }
    EXPECT_LE(open_and_close(), alone * 3 / 2 + 10);
}

// Sessions killed between live ones stay joined until a look comes round to
// them: the opens and closes that follow release them one live session
// after another, and the last live session's close ends the session
// whatever dead ones are left behind it.
TEST_F(SharedGroupTest, SessionsKilledAmongLiveOnesAreReleasedByLaterOpensAndTheLastClose)
{
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    std::vector<std::unique_ptr<Replication>> histories;
    std::vector<std::unique_ptr<SharedGroup>> live;
    auto open_live = [&](int n) {
        for (int i = 0; i < n; ++i) {
            histories.push_back(make_in_file_history(path));
            live.push_back(std::make_unique<SharedGroup>(*histories.back(), SessionOptions(Durability::NoSync)));
        }
    };
    auto participants = [&] {
        return RawFile(path + ".lock").get<uint32_t>(lock_file::num_participants);
    };
    open_live(4);
    append(*live[0], 1);
    test::ChildProcesses children;
    // A child that joins the session, reading, and waits to be killed.
    auto start_joined = [&] {
        int fds[2];
        if (::pipe(fds) != 0)
            return pid_t(-1);
        pid_t pid = children.fork();
        if (pid == 0) {
            std::unique_ptr<Replication> r = make_in_file_history(path);
            SharedGroup sg(*r, SessionOptions(Durability::NoSync));
            sg.begin_read();
            char b = 1;
            if (::write(fds[1], &b, 1) != 1)
                ::_exit(2);
            ::pause();
            ::_exit(0);
        }
        char b = 0;
        bool joined = pid > 0 && ::read(fds[0], &b, 1) == 1;
        ::close(fds[0]);
        ::close(fds[1]);
        return joined ? pid : pid_t(-1);
    };
    std::vector<pid_t> dead;
    for (int i = 0; i < 3; ++i) {
        pid_t pid = start_joined();
        ASSERT_GT(pid, 0);
        dead.push_back(pid);
        open_live(2);
    }
    for (pid_t pid : dead)
        children.kill(pid);
    // Opened and closed as often as there are slots, the looks come round
    // to every dead one.
    for (int i = 0; i < 16; ++i) {
        std::unique_ptr<Replication> r = make_in_file_history(path);
        SharedGroup sg(*r, SessionOptions(Durability::NoSync));
    }
    {
        std::unique_ptr<Replication> r = make_in_file_history(path);
        SharedGroup sg(*r, SessionOptions(Durability::NoSync));
        EXPECT_EQ(participants(), live.size() + 1);
    }
    // Killed again, and the live ones closed: the last close ends the
    // session alone.
    for (int i = 0; i < 3; ++i) {
        pid_t pid = start_joined();
        ASSERT_GT(pid, 0);
        children.kill(pid);
    }
    append(*live.back(), 2);
    while (!live.empty())
        live.erase(live.begin());
    EXPECT_EQ(participants(), 0u);
    EXPECT_TRUE(lock_file_is_free());
}

TEST_F(SharedGroupTest, FileHistoryMustSuitTheSession)
{
    { SharedGroup sg(*repl); append(sg, 1); }
    NoHistory plain(path);
    try {
        SharedGroup sg(plain);
        FAIL();
    }
    catch (const IncompatibleHistories& e) {
        EXPECT_EQ(std::string(e.message()), "Incompatible histories. Expected a Tessel without history Path: " + path);
        EXPECT_EQ(e.get_path(), path);
    }
    EXPECT_TRUE(lock_file_is_free());
    // A file without history may gain one.
    TempDir other;
    std::string other_path = other.path("db");
    NoHistory other_plain(other_path);
    { SharedGroup sg(other_plain); append(sg, 1); }
    std::unique_ptr<Replication> with_history = make_in_file_history(other_path);
    SharedGroup sg(*with_history);
    append(sg, 2);
    EXPECT_EQ(values(sg.begin_read()), (std::vector<int64_t>{1, 2}));
}

// The history schema version is file content: a damaged one is refused like
// any other damage, never ends the process.
TEST_F(SharedGroupTest, NegativeHistorySchemaVersionIsAnInvalidDatabase)
{
    { SharedGroup sg(*repl); append(sg, 1); }
    size_t slot_pos;
    size_t width;
    {
        Group g(path);
        const Array& top = g.get_top_array();
        ASSERT_EQ(top.size(), 10u);
        width = top.get_width() / 8;
        ASSERT_GE(width, 1u);
        slot_pos = g.get_top_ref() + 8 + 9 * width;
    }
    {
        // All ones in the slot's width: -1, tagged or not.
        util::File f(path, util::File::access_ReadWrite);
        std::string ones(width, '\xff');
        f.seek(slot_pos);
        f.write(ones.data(), ones.size());
    }
    try {
        SharedGroup sg(*repl);
        FAIL();
    }
    catch (const InvalidDatabase& e) {
        EXPECT_EQ(std::string(e.message()), "Invalid history schema version (-1) Path: " + path);
        EXPECT_EQ(e.get_path(), path);
    }
    EXPECT_TRUE(lock_file_is_free());
}

TEST_F(SharedGroupTest, UnknownFileFormatVersionIsRefused)
{
    {
        std::string header(4096, '\0');
        std::memcpy(&header[16], "B-LW", 4);
        header[20] = 1;
        util::File f(path, util::File::access_ReadWrite, util::File::create_IfMissing);
        f.write(header.data(), header.size());
    }
    try {
        SharedGroup sg(*repl);
        FAIL();
    }
    catch (const InvalidDatabase& e) {
        EXPECT_EQ(std::string(e.message()), "Unsupported Tessel file format version (1) Path: " + path);
    }
    EXPECT_TRUE(lock_file_is_free());
}

// Format 8 without history is kept as it is; with the in-file history it is
// upgraded at open when allowed, and refused, leaving the file as it was,
// when not.
TEST_F(SharedGroupTest, OlderFileFormatIsKeptUpgradedOrRefused)
{
    {
        Group g;
        g.add_table("t")->add_column(type_Int, "v");
        g.set_file_format_version(8);
        g.write_to_path(path);
    }
    RawFile db(path);
    auto header_version = [&] {
        uint8_t flags = db.get<uint8_t>(23);
        return int(db.get<uint8_t>(20 + (flags & 1)));
    };
    SessionOptions prohibit;
    prohibit.allow_file_format_upgrade = false;
    try {
        SharedGroup sg(*repl, prohibit);
        FAIL();
    }
    catch (const FileFormatUpgradeRequired& e) {
        EXPECT_STREQ(e.message(), "Database upgrade required but prohibited");
    }
    EXPECT_TRUE(lock_file_is_free());
    EXPECT_EQ(RawFile(path + ".lock").get<uint32_t>(lock_file::num_participants), 0u);
    EXPECT_EQ(header_version(), 8);

    {
        NoHistory plain(path);
        SharedGroup sg(plain, prohibit);
        EXPECT_EQ(reading(sg.begin_read()).get_file_format_version(), 8);
        sg.end_read();
        append(sg, 5);
        EXPECT_EQ(header_version(), 8);
    }

    std::vector<std::pair<int, int>> calls;
    SessionOptions allow;
    allow.upgrade_callback = [&](int from, int to) { calls.emplace_back(from, to); };
    SharedGroup sg(*repl, allow);
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{8, 9}}));
    EXPECT_EQ(header_version(), 9);
    EXPECT_EQ(values(sg.begin_read()), std::vector<int64_t>{5});
    sg.end_read();
    append(sg, 6);
    EXPECT_EQ(header_version(), 9);
}

TEST_F(SharedGroupTest, TwoSessionsOpeningAnOldFileTogetherUpgradeItOnce)
{
    {
        Group g;
        g.add_table("t")->add_column(type_Int, "v");
        g.set_file_format_version(7);
        g.write_to_path(path);
    }
    std::atomic<int> calls{0};
    SessionOptions options;
    options.upgrade_callback = [&](int from, int to) {
        EXPECT_EQ(from, 7);
        EXPECT_EQ(to, 9);
        ++calls;
    };
    auto open = [&] {
        std::unique_ptr<Replication> r = make_in_file_history(path);
        SharedGroup sg(*r, options);
        EXPECT_EQ(reading(sg.begin_read()).get_file_format_version(), 9);
    };
    std::thread first(open);
    std::thread second(open);
    first.join();
    second.join();
    EXPECT_EQ(calls.load(), 1);
}

// A history whose schema moved on: version 1, and 0 can be upgraded.
class SchemaOneHistory : public InTesselHistoryImpl {
public:
    using InTesselHistoryImpl::InTesselHistoryImpl;
    int history_schema_version() const noexcept override
    {
        return 1;
    }
    bool can_upgrade_history_schema(int version) const noexcept override
    {
        return version == 0;
    }
    void upgrade_history_schema(int version) override
    {
        upgrades.push_back(version);
    }
    std::vector<int> upgrades;
};

TEST_F(SharedGroupTest, OlderHistorySchemaIsUpgradedOnceOrRefused)
{
    {
        SharedGroup sg(*repl);
        append(sg, 1);
    }
    auto stored_schema = [&] {
        std::unique_ptr<Replication> r = make_in_file_history(path);
        Group g(path);
        return int(uint64_t(g.get_top_array().get(9)) >> 1);
    };
    SchemaOneHistory newer(path);
    SessionOptions prohibit;
    prohibit.allow_file_format_upgrade = false;
    EXPECT_THROW(SharedGroup(newer, prohibit), FileFormatUpgradeRequired);
    EXPECT_TRUE(newer.upgrades.empty());
    EXPECT_EQ(stored_schema(), 0);
    {
        SharedGroup sg(newer);
        EXPECT_EQ(newer.upgrades, std::vector<int>{0});
        EXPECT_EQ(values(sg.begin_read()), std::vector<int64_t>{1});
    }
    EXPECT_EQ(stored_schema(), 1);
    SharedGroup sg(newer);
    EXPECT_EQ(newer.upgrades, std::vector<int>{0});
}

// A process that joins a session takes the file's size, then reads the
// header, which a writer may flip in between: to a snapshot in space it grew
// after that size, or to one that later commits have since written over, for
// nobody holds it for the opener. The opener goes by the ring alone, and each
// snapshot is checked when a transaction takes it.
TEST_F(SharedGroupTest, JoiningProcessGoesByTheRingNotTheSnapshotTheHeaderNames)
{
    ref_type names_ref;
    {
        SharedGroup sg(*repl);
        append(sg, 1);
        append(sg, 2);
        names_ref = reading(sg.begin_read()).get_top_array().get_as_ref(0).unchecked();
    }
    // The session lives on in another process: a process that mapped the
    // file before would not read the header again.
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    test::ChildProcesses children;
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t holder = children.fork();
    if (holder == 0) {
        ::close(done[1]);
        std::unique_ptr<Replication> r = make_in_file_history(path);
        SharedGroup sg(*r);
        char c = 1;
        if (::write(ready[1], &c, 1) != 1 || ::read(done[0], &c, 1) != 0)
            ::_exit(2);
        sg.close();
        ::_exit(0);
    }
    ::close(done[0]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);

    RawFile db(path);
    uint8_t flags = db.get<uint8_t>(23);
    uint64_t spare_slot = (flags & 1) ? 0 : 8;
    uint64_t spare = db.get<uint64_t>(spare_slot);
    struct Case {
        const char* header_names;
        uint64_t top_ref;
    };
    for (const Case& c : {Case{"space past the file's size", db.size() + 4096}, Case{"another node", names_ref}}) {
        SCOPED_TRACE(c.header_names);
        db.set<uint64_t>(spare_slot, c.top_ref);
        db.set<uint8_t>(23, uint8_t(flags ^ 1));
        std::string seen = test::in_fresh_process([&] {
            std::unique_ptr<Replication> r = make_in_file_history(path);
            SharedGroup joined(*r);
            std::string text;
            for (int64_t v : values(joined.begin_read()))
                text += std::to_string(v) + " ";
            return text;
        });
        db.set<uint8_t>(23, flags);
        db.set<uint64_t>(spare_slot, spare);
        EXPECT_EQ(seen, "1 2 ");
    }
    ::close(done[1]);
    EXPECT_EQ(test::describe_wait_status(children.wait(holder)), "exited with 0");
    ::close(ready[0]);
    ::close(ready[1]);
}

// --- Compaction ---

TEST_F(SharedGroupTest, CompactionRefusesWhileOthersAreInAndRewritesTheFileAlone)
{
    SharedGroup sg(*repl);
    for (int i = 0; i < 20; ++i)
        append(sg, i);
    {
        Group& g = sg.begin_write();
        TableRef pad = g.add_table("pad");
        pad->add_column(type_Binary, "b");
        pad->add_empty_row();
        std::string big(200000, 'p');
        pad->set_binary(0, 0, BinaryData(big.data(), big.size()));
        sg.commit();
    }
    sg.begin_write().remove_table("pad");
    sg.commit();
    uint64_t size_before = util::File(path).get_size();
    SharedGroup::version_type version = sg.latest_snapshot_version();
    {
        std::unique_ptr<Replication> other_repl = make_in_file_history(path);
        SharedGroup other(*other_repl);
        EXPECT_FALSE(sg.compact());
        EXPECT_EQ(util::File(path).get_size(), size_before);
    }
    // A compaction file left by a crash goes first.
    {
        util::File stale(path + ".tmp_compaction_space", util::File::access_ReadWrite, util::File::create_IfMissing);
        stale.write("stale", 5);
    }
    EXPECT_TRUE(sg.compact());
    EXPECT_FALSE(util::File::exists(path + ".tmp_compaction_space"));
    EXPECT_LT(util::File(path).get_size(), size_before);
    EXPECT_EQ(sg.get_transact_stage(), SharedGroup::transact_Ready);
    EXPECT_EQ(sg.latest_snapshot_version(), version);
    std::vector<int64_t> expected;
    for (int i = 0; i < 20; ++i)
        expected.push_back(i);
    {
        const Group& g = sg.begin_read();
        EXPECT_EQ(values(g), expected);
        EXPECT_FALSE(reading(g).has_table("pad"));
        // Nothing is free in a compacted file.
        const Array& top = g.get_top_array();
        ASSERT_GE(top.size(), 5u);
        Array free_positions(reading(g).get_alloc());
        if (top.get_as_ref(3).unchecked() != 0) {
            free_positions.init_from_ref(top.get_as_ref(3).unchecked());
            EXPECT_EQ(free_positions.size(), 0u);
        }
        sg.end_read();
    }
    EXPECT_TRUE(sg.compact(true));
    EXPECT_EQ(sg.latest_snapshot_version(), version + 1);
    append(sg, 20);
    expected.push_back(20);
    EXPECT_EQ(values(sg.begin_read()), expected);
    sg.end_read();
    // Sessions that join later see the compacted file.
    std::unique_ptr<Replication> later_repl = make_in_file_history(path);
    SharedGroup later(*later_repl);
    EXPECT_EQ(values(later.begin_read()), expected);
}

TEST_F(SharedGroupTest, CompactionRefusalsHaveTheirTexts)
{
    SharedGroup closed(SharedGroup::unattached_tag{});
    try {
        closed.compact();
        FAIL();
    }
    catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), ": compact must be done on an open/attached SharedGroup");
    }
    SharedGroup sg(*repl);
    sg.begin_read();
    try {
        sg.compact();
        FAIL();
    }
    catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), path + ": compact is not supported whithin a transaction");
    }
    sg.end_read();
}

TEST_F(SharedGroupTest, CompactingAMemoryOnlySessionIsRefusedAndKeepsItsData)
{
    // Leaving the session to reopen a compacted copy would delete the file
    // and clear it for the next opener: the refusal comes before that.
    SharedGroup sg(*repl, SessionOptions(Durability::MemoryOnly));
    append(sg, 7);
    try {
        sg.compact();
        FAIL();
    }
    catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), path + ": compact is not supported for a MemoryOnly session");
    }
    EXPECT_FALSE(util::File::exists(path + ".tmp_compaction_space"));
    ASSERT_TRUE(sg.is_attached());
    EXPECT_EQ(sg.get_transact_stage(), SharedGroup::transact_Ready);
    EXPECT_EQ(values(sg.begin_read()), std::vector<int64_t>{7});
    sg.end_read();
    append(sg, 8);
    EXPECT_EQ(values(sg.begin_read()), (std::vector<int64_t>{7, 8}));
    sg.end_read();
}

TEST_F(SharedGroupTest, CompactionFailingWhileWritingRemovesItsFileAndKeepsTheSessionReading)
{
    SharedGroup sg(*repl);
    {
        Group& g = sg.begin_write();
        TableRef pad = g.add_table("pad");
        pad->add_column(type_Binary, "b");
        pad->add_empty_row();
        std::string big(300000, 'p');
        pad->set_binary(0, 0, BinaryData(big.data(), big.size()));
        sg.commit();
    }
    {
        test::FileSizeLimit limit(100000);
        EXPECT_ANY_THROW(sg.compact());
    }
    EXPECT_FALSE(util::File::exists(path + ".tmp_compaction_space"));
    ASSERT_EQ(sg.get_transact_stage(), SharedGroup::transact_Reading);
    EXPECT_EQ(_impl::SharedGroupFriend::get_group(sg).get_table("pad")->size(), 1u);
    sg.end_read();
    EXPECT_TRUE(sg.compact());
}

TEST_F(SharedGroupTest, CompactionCanDropTheEncryption)
{
    const char key[64] = "a key of sixty-four bytes, padded with zeros to the very end..";
    SharedGroup sg(*repl, SessionOptions(Durability::Full, key));
    append(sg, 7);
    EXPECT_TRUE(sg.compact(false, util::Optional<const char*>(nullptr)));
    EXPECT_EQ(values(sg.begin_read()), std::vector<int64_t>{7});
    sg.end_read();
    sg.close();
    std::unique_ptr<Replication> plain_repl = make_in_file_history(path);
    SharedGroup plain(*plain_repl);
    EXPECT_EQ(values(plain.begin_read()), std::vector<int64_t>{7});
    plain.end_read();
    // Later tests fork: the encrypted mapping's reclaimer thread must go.
    util::stop_page_reclaimer();
}

TEST_F(SharedGroupTest, MemoryOnlyFileIsClearedNeverWrittenToTheHeaderAndDeletedByTheLastSession)
{
    {
        SharedGroup sg(*repl);
        append(sg, 1);
    }
    {
        SharedGroup sg(*repl, SessionOptions(Durability::MemoryOnly));
        EXPECT_EQ(values(sg.begin_read()), std::vector<int64_t>{});
        sg.end_read();
        append(sg, 7);
        RawFile db(path);
        EXPECT_EQ(db.get<uint64_t>(0), 0u);
        EXPECT_EQ(db.get<uint64_t>(8), 0u);
        std::unique_ptr<Replication> repl2 = make_in_file_history(path);
        SharedGroup second(*repl2, SessionOptions(Durability::MemoryOnly));
        EXPECT_EQ(values(second.begin_read()), std::vector<int64_t>{7});
        second.end_read();
        append(second, 8);
        EXPECT_EQ(values(sg.begin_read()), (std::vector<int64_t>{7, 8}));
    }
    EXPECT_FALSE(util::File::exists(path));
    SharedGroup sg(*repl, SessionOptions(Durability::MemoryOnly));
    EXPECT_EQ(values(sg.begin_read()), std::vector<int64_t>{});
}

TEST_F(SharedGroupTest, NoSyncCommitsAreKeptAcrossSessions)
{
    {
        SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
        append(sg, 1);
        append(sg, 2);
    }
    SharedGroup sg(*repl);
    EXPECT_EQ(values(sg.begin_read()), (std::vector<int64_t>{1, 2}));
}

// --- Transactions ---

TEST_F(SharedGroupTest, StagesRefuseWhatDoesNotFitThem)
{
    SharedGroup sg(*repl);
    auto expect_wrong_state = [](auto&& f) {
        try {
            f();
            ADD_FAILURE() << "accepted";
        }
        catch (const LogicError& e) {
            EXPECT_EQ(e.kind(), LogicError::wrong_transactional_state);
        }
    };
    sg.end_read();
    sg.rollback();
    expect_wrong_state([&] { sg.commit(); });
    sg.begin_read();
    EXPECT_EQ(sg.get_transact_stage(), SharedGroup::transact_Reading);
    expect_wrong_state([&] { sg.begin_read(); });
    expect_wrong_state([&] { sg.commit(); });
    Group* g = nullptr;
    expect_wrong_state([&] { sg.try_begin_write(g); });
    sg.end_read();
    sg.begin_write();
    expect_wrong_state([&] { sg.begin_read(); });
    sg.rollback();
    EXPECT_EQ(sg.get_transact_stage(), SharedGroup::transact_Ready);
    ASSERT_TRUE(sg.try_begin_write(g));
    EXPECT_EQ(g, &_impl::SharedGroupFriend::get_group(sg));
    EXPECT_EQ(sg.commit(), 2u);
    EXPECT_EQ(sg.current_version_id().version, 2u);
}

TEST_F(SharedGroupTest, ReaderSnapshotNeverChangesUnderIt)
{
    SharedGroup writer(*repl);
    append(writer, 1);
    std::unique_ptr<Replication> repl2 = make_in_file_history(path);
    SharedGroup reader(*repl2);
    const Group& snapshot = reader.begin_read();
    VersionID read_version = reader.current_version_id();
    for (int i = 2; i < 40; ++i) {
        Group& g = writer.begin_write();
        TableRef t = g.get_table("t");
        t->set_int(0, 0, -i);
        t->set_int(0, t->add_empty_row(), i);
        writer.commit();
        ASSERT_EQ(values(snapshot), std::vector<int64_t>{1});
        EXPECT_TRUE(reader.has_changed());
    }
    EXPECT_EQ(reader.current_version_id(), read_version);
    reader.end_read();
    std::vector<int64_t> latest = values(reader.begin_read());
    ASSERT_EQ(latest.size(), 39u);
    EXPECT_EQ(latest.front(), -39);
    EXPECT_FALSE(reader.has_changed());
}

TEST_F(SharedGroupTest, HasChangedOnlyWhenAnotherSessionCommitted)
{
    SharedGroup a(*repl);
    std::unique_ptr<Replication> repl2 = make_in_file_history(path);
    SharedGroup b(*repl2);
    EXPECT_FALSE(a.has_changed());
    append(a, 1);
    EXPECT_FALSE(a.has_changed());
    EXPECT_TRUE(b.has_changed());
    b.begin_read();
    b.end_read();
    EXPECT_FALSE(b.has_changed());
    EXPECT_EQ(a.latest_snapshot_version(), 2u);
}

TEST_F(SharedGroupTest, PinKeepsItsSnapshotAndItsSpace)
{
    SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
    auto big_write = [&](int64_t value) {
        Group& g = sg.begin_write();
        TableRef t = g.get_or_add_table("t");
        if (t->get_column_count() == 0) {
            t->add_column(type_Int, "v");
            t->add_empty_row(2000);
        }
        for (size_t i = 0; i < 2000; ++i)
            t->set_int(0, i, value + int64_t(i % 50));
        sg.commit();
    };
    // The logs of these writes are large enough to need the larger
    // sections further into the file: it takes a while to settle.
    for (int i = 0; i < 150; ++i)
        big_write(i % 7);
    uint64_t steady = RawFile(path).size();
    for (int i = 0; i < 100; ++i)
        big_write(i % 7);
    EXPECT_EQ(RawFile(path).size(), steady);

    std::vector<int64_t> pinned_values = values(sg.begin_read());
    VersionID pinned = sg.pin_version();
    sg.end_read();
    for (int i = 0; i < 50; ++i)
        big_write(100 + i % 7);
    uint64_t grown = RawFile(path).size();
    EXPECT_GT(grown, steady);
    EXPECT_GT(sg.get_locked_space(), 0u);
    EXPECT_EQ(values(sg.begin_read(pinned)), pinned_values);
    sg.end_read();

    sg.unpin_version(pinned);
    for (int i = 0; i < 100; ++i)
        big_write(i % 7);
    uint64_t after_unpin = RawFile(path).size();
    EXPECT_LE(after_unpin, grown);
    for (int i = 0; i < 100; ++i)
        big_write(i % 7);
    EXPECT_EQ(RawFile(path).size(), after_unpin);
}

// A pin outlives the session that made it while another session keeps the
// file open, and ends with the file's last session, as every count in the
// ring does: the next session starts the ring afresh and refuses the pin.
TEST_F(SharedGroupTest, PinsOutliveTheirSessionUntilTheFilesLastSessionCloses)
{
    for (bool kept_open : {true, false}) {
        SCOPED_TRACE(kept_open ? "another session keeps the file open" : "the last session closes");
        std::unique_ptr<Replication> keeper_repl = make_in_file_history(path);
        std::unique_ptr<SharedGroup> keeper;
        if (kept_open)
            keeper = std::make_unique<SharedGroup>(*keeper_repl, SessionOptions(Durability::NoSync));
        VersionID pinned;
        std::vector<int64_t> pinned_values;
        {
            SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
            append(sg, 1);
            pinned_values = values(sg.begin_read());
            pinned = sg.pin_version();
            sg.end_read();
        }
        SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
        for (int i = 0; i < 40; ++i)
            append(sg, 2 + i);
        if (kept_open) {
            EXPECT_EQ(values(sg.begin_read(pinned)), pinned_values);
            sg.end_read();
            sg.unpin_version(pinned);
        }
        else {
            EXPECT_THROW(sg.begin_read(pinned), SharedGroup::BadVersion);
            sg.unpin_version(pinned);
        }
        append(sg, 50);
        EXPECT_EQ(sg.live_version_count(), 2u);
    }
}

TEST_F(SharedGroupTest, ManySmallCommitsKeepTheFileAtASteadySize)
{
    SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
    const char* words[] = {"alpha", "bravo", "delta"};
    {
        Group& g = sg.begin_write();
        TableRef t = g.add_table("t");
        t->add_column(type_Int, "v");
        t->add_column(type_String, "s");
        t->add_empty_row(300);
        for (size_t i = 0; i < 300; ++i)
            t->set_string(1, i, "start");
        sg.commit();
    }
    uint64_t settled = 0;
    for (int i = 0; i < 1000; ++i) {
        Group& g = sg.begin_write();
        TableRef t = g.get_table("t");
        t->set_int(0, size_t(i % 300), i % 100);
        t->set_string(1, size_t((i * 7) % 300), words[i % 3]);
        sg.commit();
        if (i == 300)
            settled = RawFile(path).size();
    }
    EXPECT_EQ(RawFile(path).size(), settled);
    EXPECT_LT(sg.get_used_space(), settled);
}

TEST_F(SharedGroupTest, VersionWhoseEntryWasFreedOrReusedIsBadVersion)
{
    SharedGroup sg(*repl);
    append(sg, 1);
    sg.begin_read();
    VersionID old = sg.current_version_id();
    sg.end_read();
    append(sg, 2);
    // The commit of version 3 found version 2 still read by its writer.
    EXPECT_EQ(values(sg.begin_read(old)), std::vector<int64_t>{1});
    sg.end_read();
    append(sg, 3);
    EXPECT_THROW(sg.begin_read(old), SharedGroup::BadVersion);
    EXPECT_EQ(sg.get_transact_stage(), SharedGroup::transact_Ready);
    for (int i = 0; i < 40; ++i)
        append(sg, 4 + i);
    EXPECT_EQ(RawFile(path + ".lock").get<uint32_t>(lock_file::capacity), 32u);
    EXPECT_THROW(sg.begin_read(old), SharedGroup::BadVersion);
    EXPECT_THROW(sg.begin_read(VersionID(old.version, 5000)), SharedGroup::BadVersion);
    EXPECT_EQ(values(sg.begin_read()).size(), 43u);
}

// A version between two read ones that nobody reads or pins goes at the next
// commit, unless a read lock older than it keeps the newer versions.
TEST_F(SharedGroupTest, VersionBetweenTwoReadOnesGoesUnlessAnOlderReaderKeepsTheNewer)
{
    for (bool keep_newer : {false, true}) {
        SCOPED_TRACE(keep_newer);
        TempDir d;
        std::string p = d.path("db");
        std::unique_ptr<Replication> r1 = make_in_file_history(p);
        std::unique_ptr<Replication> r2 = make_in_file_history(p);
        SessionOptions options;
        options.keep_newer_versions_while_reading = keep_newer;
        SharedGroup old_reader(*r1, options);
        SharedGroup sg(*r2);
        append(sg, 1);
        const Group& old_group = old_reader.begin_read();
        append(sg, 2);
        sg.begin_read();
        VersionID middle = sg.current_version_id();
        sg.end_read();
        append(sg, 3);
        append(sg, 4);
        if (keep_newer) {
            EXPECT_EQ(values(sg.begin_read(middle)), (std::vector<int64_t>{1, 2}));
            sg.end_read();
        }
        else {
            EXPECT_THROW(sg.begin_read(middle), SharedGroup::BadVersion);
        }
        EXPECT_EQ(values(old_group), std::vector<int64_t>{1});
        old_reader.end_read();
    }
}

// Small commits while readers hold an old and a middle version: what only the
// versions between them reached is reused, so the file stops growing and the
// ring needs no more entries; what the readers reach stays as it was.
TEST_F(SharedGroupTest, SpaceBetweenReadVersionsIsReusedAndReadersKeepTheirSnapshots)
{
    const char key[64] = "a key of sixty-four bytes, padded with zeros to the very end..";
    for (const char* k : {static_cast<const char*>(nullptr), key}) {
        SCOPED_TRACE(k ? "encrypted" : "plain");
        TempDir d;
        space_between_readers_is_reused(d.path("db"), k);
        if (HasFatalFailure())
            return;
    }
}

void SharedGroupTest::space_between_readers_is_reused(const std::string& path, const char* key)
{
    std::unique_ptr<Replication> repl = make_in_file_history(path);
    std::unique_ptr<Replication> r1 = make_in_file_history(path);
    std::unique_ptr<Replication> r2 = make_in_file_history(path);
    SessionOptions no_sync(Durability::NoSync, key);
    SharedGroup sg(*repl, no_sync);
    SharedGroup oldest(*r1, no_sync);
    SharedGroup middle(*r2, no_sync);
    {
        Group& g = sg.begin_write();
        TableRef t = g.add_table("t");
        t->add_column(type_Int, "v");
        t->add_column(type_String, "s");
        t->add_empty_row(2000);
        for (size_t i = 0; i < 2000; ++i) {
            t->set_int(0, i, int64_t(i));
            t->set_string(1, i, "row " + std::to_string(i));
        }
        sg.commit();
    }
    auto commit_some = [&](int n, int salt) {
        for (int i = 0; i < n; ++i) {
            Group& g = sg.begin_write();
            TableRef t = g.get_table("t");
            size_t row = size_t(i * 37 + salt) % 2000;
            t->set_int(0, row, -t->get_int(0, row));
            t->set_string(1, row, "changed " + std::to_string(i));
            t->add_empty_row();
            sg.commit();
        }
    };
    // Checks every value a reader sees against the snapshot it began on.
    auto expect_unchanged = [](const Group& reader, const std::vector<int64_t>& ints,
                               const std::vector<std::string>& strings) {
        TableRef t = reading(reader).get_table("t");
        ASSERT_EQ(t->size(), ints.size());
        for (size_t i = 0; i < ints.size(); ++i) {
            ASSERT_EQ(t->get_int(0, i), ints[i]) << i;
            ASSERT_EQ(std::string(t->get_string(1, i)), strings[i]) << i;
        }
    };
    auto snapshot = [](const Group& reader, std::vector<int64_t>& ints, std::vector<std::string>& strings) {
        TableRef t = reading(reader).get_table("t");
        for (size_t i = 0; i < t->size(); ++i) {
            ints.push_back(t->get_int(0, i));
            strings.push_back(std::string(t->get_string(1, i)));
        }
    };
    commit_some(3, 0);
    const Group& oldest_group = oldest.begin_read();
    std::vector<int64_t> oldest_ints;
    std::vector<std::string> oldest_strings;
    snapshot(oldest_group, oldest_ints, oldest_strings);
    commit_some(30, 1);
    const Group& middle_group = middle.begin_read();
    std::vector<int64_t> middle_ints;
    std::vector<std::string> middle_strings;
    snapshot(middle_group, middle_ints, middle_strings);

    commit_some(60, 2);
    uint64_t settled = RawFile(path).size();
    commit_some(150, 3);
    EXPECT_LE(RawFile(path).size(), settled);
    EXPECT_EQ(RawFile(path + ".lock").get<uint32_t>(lock_file::capacity), 32u);
    expect_unchanged(oldest_group, oldest_ints, oldest_strings);
    expect_unchanged(middle_group, middle_ints, middle_strings);
    // The readers still move on to the newest.
    oldest.end_read();
    EXPECT_EQ(reading(oldest.begin_read()).get_table("t")->size(), 2000u + 243u);
    oldest.end_read();
    middle.advance_read_transaction();
    EXPECT_EQ(reading(middle_group).get_table("t")->size(), 2000u + 243u);
    middle.end_read();
}

TEST_F(SharedGroupTest, FullRingGrowsAndEarlierSessionsFollow)
{
    std::unique_ptr<Replication> repl2 = make_in_file_history(path);
    SharedGroup earlier(*repl2);
    SharedGroup sg(*repl);
    std::vector<VersionID> pins;
    for (int i = 0; i < 32; ++i) {
        sg.begin_read();
        pins.push_back(sg.pin_version());
        sg.end_read();
        append(sg, i);
    }
    RawFile lock(path + ".lock");
    EXPECT_EQ(lock.get<uint32_t>(lock_file::capacity), 64u);
    EXPECT_EQ(lock.size(), 2208u);
    VersionID newest = sg.current_version_id();
    EXPECT_GE(newest.index, 32u);

    EXPECT_EQ(values(earlier.begin_read()).size(), 32u);
    EXPECT_EQ(earlier.current_version_id(), newest);
    earlier.end_read();
    for (size_t i = 0; i < pins.size(); ++i) {
        EXPECT_EQ(values(earlier.begin_read(pins[i])).size(), i);
        earlier.end_read();
    }
    for (VersionID v : pins)
        earlier.unpin_version(v);
    for (int i = 0; i < 70; ++i)
        append(earlier, i);
    EXPECT_EQ(lock.get<uint32_t>(lock_file::capacity), 64u);
}

// --- The write lock ---

TEST_F(SharedGroupTest, TryBeginWriteGivesUpAtOnceWhileAnotherWriterHoldsTheLock)
{
    SharedGroup sg(*repl);
    std::unique_ptr<Replication> repl2 = make_in_file_history(path);
    SharedGroup other(*repl2);
    Group* g = nullptr;

    other.begin_write();
    EXPECT_FALSE(sg.try_begin_write(g));
    EXPECT_EQ(sg.get_transact_stage(), SharedGroup::transact_Ready);
    other.rollback();

    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t child = ::fork();
    if (child == 0) {
        std::unique_ptr<Replication> r = make_in_file_history(path);
        SharedGroup child_sg(*r);
        child_sg.begin_write();
        char c = 1;
        if (::write(pipe_fds[1], &c, 1) != 1)
            ::_exit(2);
        ::pause();
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(pipe_fds[0], &c, 1), 1);
    // Neither a ticket drawn nor a wait for a turn; a wait for the lock
    // would last until the kill below.
    RawFile lock(path + ".lock");
    const uint32_t tickets = lock.get<uint32_t>(lock_file::next_ticket);
    const uint64_t waits = lock.get<uint64_t>(lock_file::pick_writer_waits);
    auto start = Clock::now();
    EXPECT_FALSE(sg.try_begin_write(g));
    EXPECT_LT(elapsed_ms(start), 5000);
    EXPECT_EQ(lock.get<uint32_t>(lock_file::next_ticket), tickets);
    EXPECT_EQ(lock.get<uint64_t>(lock_file::pick_writer_waits), waits);
    EXPECT_EQ(sg.get_transact_stage(), SharedGroup::transact_Ready);
    ::kill(child, SIGKILL);
    wait_for(child);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    // The lock went with the process; the ticket it never drew costs nothing.
    ASSERT_TRUE(sg.try_begin_write(g));
    sg.commit();
}

TEST_F(SharedGroupTest, WriterWhoseTurnDoesNotComeWaitsAtMost500Ms)
{
    SharedGroup sg(*repl);
    append(sg, 1);
    RawFile lock(path + ".lock");
    // A ticket drawn by a writer that never got to write.
    uint32_t ticket = lock.get<uint32_t>(lock_file::next_ticket);
    ASSERT_EQ(lock.get<uint32_t>(lock_file::next_served), ticket);
    lock.set<uint32_t>(lock_file::next_ticket, ticket + 1);
    // No sooner (load only lengthens a wait), and not for ever.
    uint64_t waits = lock.get<uint64_t>(lock_file::pick_writer_waits);
    auto start = Clock::now();
    sg.begin_write();
    long waited = elapsed_ms(start);
    EXPECT_GE(waited, 450);
    EXPECT_LT(waited, 5000);
    EXPECT_GT(lock.get<uint64_t>(lock_file::pick_writer_waits), waits);
    EXPECT_EQ(lock.get<uint32_t>(lock_file::next_served), ticket + 1);
    sg.commit();
    EXPECT_EQ(lock.get<uint32_t>(lock_file::next_served), ticket + 2);
    // The passed-over ticket is gone: the next writer does not wait.
    waits = lock.get<uint64_t>(lock_file::pick_writer_waits);
    start = Clock::now();
    append(sg, 2);
    EXPECT_LT(elapsed_ms(start), 5000);
    EXPECT_EQ(lock.get<uint64_t>(lock_file::pick_writer_waits), waits);
}

TEST_F(SharedGroupTest, WriterKilledWithTheWriteLockLeavesNothingBehind)
{
    SharedGroup sg(*repl);
    append(sg, 1);
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t child = ::fork();
    if (child == 0) {
        std::unique_ptr<Replication> r = make_in_file_history(path);
        SharedGroup child_sg(*r);
        Group& g = child_sg.begin_write();
        g.get_table("t")->set_int(0, 0, 99);
        g.get_table("t")->add_empty_row(10);
        char c = 1;
        if (::write(pipe_fds[1], &c, 1) != 1)
            ::_exit(2);
        ::pause();
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(pipe_fds[0], &c, 1), 1);
    ::kill(child, SIGKILL);
    wait_for(child);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    // The dead writer's turn is passed over at once.
    RawFile lock(path + ".lock");
    const uint64_t waits = lock.get<uint64_t>(lock_file::pick_writer_waits);
    auto start = Clock::now();
    append(sg, 2);
    EXPECT_LT(elapsed_ms(start), 5000);
    EXPECT_EQ(lock.get<uint64_t>(lock_file::pick_writer_waits), waits);
    EXPECT_EQ(values(sg.begin_read()), (std::vector<int64_t>{1, 2}));
}

// A commit mark beside a header that names neither the newest snapshot nor
// the one a dead writer filled in cannot be told apart from damage: every
// writer must stop until the sessions start afresh.
TEST_F(SharedGroupTest, CommitLeftInProgressThatCannotBeFinishedStopsEveryLaterWriter)
{
    SharedGroup sg(*repl);
    append(sg, 1);
    RawFile lock(path + ".lock");
    lock.set<uint8_t>(lock_file::commit_in_progress, 1);
    // The header names the snapshot before the newest.
    RawFile db(path);
    uint8_t flags = db.get<uint8_t>(23);
    db.set<uint8_t>(23, uint8_t(flags ^ 1));
    std::unique_ptr<Replication> repl2 = make_in_file_history(path);
    SharedGroup other(*repl2);
    for (int i = 0; i < 2; ++i) {
        try {
            sg.begin_write();
            ADD_FAILURE() << "began";
        }
        catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Crash of other process detected, session restart required");
        }
        Group* g = nullptr;
        EXPECT_THROW(other.try_begin_write(g), std::runtime_error);
        EXPECT_EQ(other.get_transact_stage(), SharedGroup::transact_Ready);
    }
    // Readers go on.
    EXPECT_EQ(values(other.begin_read()), std::vector<int64_t>{1});
    other.close();
    sg.close();
    // The next session starts afresh.
    db.set<uint8_t>(23, flags);
    SharedGroup fresh(*repl);
    append(fresh, 2);
    EXPECT_EQ(values(fresh.begin_read()), (std::vector<int64_t>{1, 2}));
}

// A read lock is a pair of atomic operations on shared memory: under strict
// seccomp, which kills the process on any system call but read, write and
// exit, a child takes and drops thousands.
TEST_F(SharedGroupTest, ReadLocksMakeNoSystemCall)
{
    SharedGroup sg(*repl);
    append(sg, 1);
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    pid_t child = ::fork();
    if (child == 0) {
        std::unique_ptr<Replication> r = make_in_file_history(path);
        SharedGroup reader(*r);
        for (int i = 0; i < 100; ++i) {
            reader.begin_read();
            reader.end_read();
        }
        reader.begin_read();
        if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0)
            ::_exit(3);
        bool ok = true;
        for (int i = 0; i < 10000; ++i) {
            VersionID v = reader.pin_version();
            ok = ok && !reader.has_changed() && reader.latest_snapshot_version() == v.version;
            reader.unpin_version(v);
        }
        ::syscall(SYS_exit, ok ? 0 : 1);
    }
    EXPECT_EQ(wait_for(child), 0);
}

// --- Faults mended ---

// A writer killed while its snapshot goes to disk leaves nodes in space no
// snapshot names: the next writer goes on. One killed between flipping the
// header and publishing the version leaves a header that names a snapshot the
// ring lacks: the next writer publishes it before it writes, so that nothing
// overwrites that snapshot's space and no session has to start afresh, and
// so does the next reader, so that the commit, durable, is seen at once.
TEST_F(SharedGroupTest, WriterKilledInCommitNeverStopsLaterWriters)
{
    struct Case {
        int sync; // the first sync makes the snapshot durable, the second the flip
        std::vector<int64_t> after;
    };
    for (const Case& c : {Case{1, {1, 3}}, Case{2, {1, 2, 3}}}) {
        SCOPED_TRACE(c.sync);
        {
            SharedGroup sg(*repl);
            append(sg, 1);
            EXPECT_EQ(values(sg.begin_read()), std::vector<int64_t>{1});
            util::stop_page_reclaimer();
            ASSERT_TRUE(test::wait_until_single_threaded());
            pid_t child = ::fork();
            if (child == 0) {
                std::unique_ptr<Replication> r = make_in_file_history(path);
                SharedGroup child_sg(*r);
                Group& g = child_sg.begin_write();
                g.get_table("t")->set_int(0, g.get_table("t")->add_empty_row(), 2);
                test::SyncCalls::kill_at_fdatasync = test::SyncCalls::fdatasync_calls + c.sync;
                child_sg.commit();
                ::_exit(0);
            }
            EXPECT_EQ(wait_for(child), -1);
            RawFile lock(path + ".lock");
            EXPECT_EQ(lock.get<uint8_t>(lock_file::commit_in_progress), c.sync == 2 ? 1 : 0);
            // Readers see the durable commit without waiting for a writer.
            EXPECT_EQ(sg.has_changed(), c.sync == 2);
            sg.end_read();
            EXPECT_EQ(lock.get<uint8_t>(lock_file::commit_in_progress), 0);
            EXPECT_EQ(values(sg.begin_read()), (c.sync == 2 ? std::vector<int64_t>{1, 2} : std::vector<int64_t>{1}));
            sg.end_read();
            append(sg, 3);
            EXPECT_EQ(lock.get<uint8_t>(lock_file::commit_in_progress), 0);
            EXPECT_EQ(values(sg.begin_read()), c.after);
            sg.end_read();
            sg.close();
            SharedGroup fresh(*repl);
            EXPECT_EQ(values(fresh.begin_read()), c.after);
        }
        util::File::remove(path);
        util::File::remove(path + ".lock");
    }
}

// The ring must grow before the commit touches the file: a commit reported
// as failed must not be the file's current snapshot.
TEST_F(SharedGroupTest, RingThatCannotGrowFailsTheCommitBeforeTheFileChanges)
{
    SharedGroup sg(*repl);
    {
        // Space for many small commits without growing the file.
        Group& g = sg.begin_write();
        TableRef t = g.add_table("t");
        t->add_column(type_Int, "v");
        t->add_column(type_String, "s");
        t->add_empty_row(100);
        for (size_t i = 0; i < 100; ++i)
            t->set_string(1, i, std::string(2000, 'x'));
        sg.commit();
        sg.begin_write().get_table("t")->clear();
        sg.commit();
        append(sg, 0);
        append(sg, 0);
    }
    std::vector<VersionID> pins;
    sg.begin_read();
    pins.push_back(sg.pin_version());
    sg.end_read();
    for (int i = 0; i < 31; ++i) {
        append(sg, i);
        sg.begin_read();
        pins.push_back(sg.pin_version());
        sg.end_read();
    }
    RawFile lock(path + ".lock");
    ASSERT_EQ(lock.get<uint32_t>(lock_file::capacity), 32u);
    RawFile db(path);
    std::vector<uint64_t> header = {db.get<uint64_t>(0), db.get<uint64_t>(8), db.get<uint64_t>(16)};
    uint64_t db_size = db.size();
    SharedGroup::version_type latest = sg.latest_snapshot_version();

    {
        test::FileSizeLimit limit(2000);
        Group& g = sg.begin_write();
        TableRef t = g.get_table("t");
        t->set_int(0, t->add_empty_row(), 1000);
        EXPECT_ANY_THROW(sg.commit());
        sg.rollback();
    }
    EXPECT_EQ((std::vector<uint64_t>{db.get<uint64_t>(0), db.get<uint64_t>(8), db.get<uint64_t>(16)}), header);
    EXPECT_EQ(db.size(), db_size);
    EXPECT_EQ(sg.latest_snapshot_version(), latest);
    EXPECT_EQ(lock.get<uint8_t>(lock_file::commit_in_progress), 0);
    EXPECT_EQ(lock.get<uint32_t>(lock_file::capacity), 32u);

    append(sg, 1000);
    EXPECT_EQ(lock.get<uint32_t>(lock_file::capacity), 64u);
    EXPECT_EQ(values(sg.begin_read()).back(), 1000);
    sg.end_read();
    for (VersionID v : pins)
        sg.unpin_version(v);
}

// A writer died after it freed the oldest entry (its count is odd) and
// before it moved the oldest index on. The next commit passes the entry; a
// reader of that version learns that it is gone.
TEST_F(SharedGroupTest, OldestEntryFreedByADeadWriterIsPassed)
{
    SharedGroup sg(*repl);
    append(sg, 1);
    sg.begin_read();
    VersionID pinned = sg.pin_version();
    sg.end_read();
    append(sg, 2);
    append(sg, 3);
    RawFile lock(path + ".lock");
    ASSERT_EQ(lock.get<uint32_t>(lock_file::oldest), pinned.index);
    sg.unpin_version(pinned);
    lock.set<uint32_t>(lock_file::entry(pinned.index) + 24, 1);

    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t child = ::fork();
    if (child == 0) {
        std::unique_ptr<Replication> r = make_in_file_history(path);
        SharedGroup reader(*r);
        char c = 1;
        if (::write(pipe_fds[1], &c, 1) != 1)
            ::_exit(2);
        try {
            reader.begin_read(pinned);
        }
        catch (const SharedGroup::BadVersion&) {
            ::_exit(0);
        }
        ::_exit(1);
    }
    char c;
    ASSERT_EQ(::read(pipe_fds[0], &c, 1), 1);
    util::millisleep(20);
    append(sg, 4);
    auto start = Clock::now();
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && elapsed_ms(start) < 5000)
        util::millisleep(5);
    if (done == 0) {
        ::kill(child, SIGKILL);
        wait_for(child);
        ADD_FAILURE() << "the reader still spins";
    }
    else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);

    EXPECT_NE(lock.get<uint32_t>(lock_file::oldest), pinned.index);
    for (int i = 0; i < 40; ++i)
        append(sg, 5 + i);
    EXPECT_EQ(lock.get<uint32_t>(lock_file::capacity), 32u);
    EXPECT_EQ(lock.size(), 1184u);
}


// --- Removing the file ---

TEST_F(SharedGroupTest, FileIsRemovedOnlyByTheLastSessionOutsideATransaction)
{
    SharedGroup sg(*repl);
    append(sg, 1);
    {
        auto other_repl = make_in_file_history(path);
        SharedGroup other(*other_repl);
        EXPECT_FALSE(sg.remove_file_if_alone());
        EXPECT_TRUE(sg.is_attached());
        append(other, 2);
        EXPECT_EQ(values(sg.begin_read()), (std::vector<int64_t>{1, 2}));
        try {
            sg.remove_file_if_alone();
            ADD_FAILURE();
        }
        catch (const LogicError& e) {
            EXPECT_EQ(e.kind(), LogicError::wrong_transactional_state);
        }
        sg.end_read();
    }
    EXPECT_TRUE(sg.remove_file_if_alone());
    EXPECT_FALSE(sg.is_attached());
    EXPECT_FALSE(util::File::exists(path));
    EXPECT_TRUE(lock_file_is_free());

    // The next session starts a new, empty file.
    auto next_repl = make_in_file_history(path);
    SharedGroup next(*next_repl);
    EXPECT_TRUE(values(next.begin_read()).empty());
}

// --- Damage met by reads ---

// A file of three tables: "notes", whose titles are long enough that each has
// a node of its own, the 8th of which claims more bytes than the file holds
// (a read of it meets damage and hands out a stand-in); "other", untouched;
// and "lists", whose row's list links every note.
class DamageMetByReads : public SharedGroupTest {
protected:
    static constexpr size_t notes = 20;
    static constexpr size_t damaged_row = 7;
    static std::string title(size_t row)
    {
        return "title of note " + std::to_string(row) + std::string(80, char('a' + row));
    }
    void SetUp() override
    {
        {
            SharedGroup sg(*repl);
            Group& g = sg.begin_write();
            TableRef t = g.add_table("notes");
            t->add_column(type_String, "title");
            t->add_column(type_Int, "n");
            t->add_empty_row(notes);
            for (size_t r = 0; r < notes; ++r) {
                t->set_string(0, r, title(r));
                t->set_int(1, r, int64_t(r));
            }
            TableRef other = g.add_table("other");
            other->add_column(type_Int, "v");
            other->add_empty_row(3);
            TableRef lists = g.add_table("lists");
            lists->add_column_link(type_LinkList, "notes", *t);
            lists->add_empty_row();
            LinkViewRef list = lists->get_linklist_mutable(0, 0);
            for (size_t r = 0; r < notes; ++r)
                list->add(r);
            sg.commit();
        }
        // The title's node, not the copy of its text in the history's log:
        // the one whose header counts the text and its terminating zero.
        std::string bytes = test::read_file_bytes(path);
        std::string text = title(damaged_row);
        size_t node = std::string::npos;
        for (size_t pos = bytes.find(text); pos != std::string::npos; pos = bytes.find(text, pos + 1)) {
            if (pos >= 8 && Array::get_size_from_header(&bytes[pos - 8]) == text.size() + 1)
                node = pos - 8;
        }
        ASSERT_NE(node, std::string::npos);
        bytes[node + 5] = bytes[node + 6] = bytes[node + 7] = char(0xff);
        test::write_file_bytes(path, bytes);
    }
    // Reads every title: the damaged one marks the transaction.
    static void read_titles(const Group& group)
    {
        TableRef t = reading(group).get_table("notes");
        for (size_t r = 0; r < t->size(); ++r)
            t->get_string(0, r);
    }
    // What a reader that was told reads next: the other tables read right.
    static void expect_reads_on(const Group& group)
    {
        TableRef other = reading(group).get_table("other");
        EXPECT_EQ(other->size(), 3u);
        EXPECT_EQ(Query(*other).equal(0, 0).count(), 3u);
        TableRef t = reading(group).get_table("notes");
        EXPECT_EQ(t->get_string(0, 3), title(3));
        EXPECT_EQ(t->sum_int(1), int64_t(notes * (notes - 1) / 2));
    }
    void expect_refused(const std::function<void()>& call, const char* what)
    {
        try {
            call();
            ADD_FAILURE() << what << " was not refused";
        }
        catch (const InvalidDatabase& e) {
            EXPECT_EQ(e.get_path(), path) << what;
        }
    }
};

// Every call that may throw refuses once the transaction met damage, whether
// it met the damage itself or a getter met it before; reported, the mark of
// a read transaction is gone, the other tables read right, and the damaged
// title refuses again when read again.
TEST_F(DamageMetByReads, EveryCallThatMayThrowRefusesAndTheReaderReadsOn)
{
    using Call = std::function<void(Table& notes, Table& lists)>;
    struct Case {
        const char* what;
        bool read_first;
        Call call;
    };
    const Case cases[] = {
        {"find", false, [](Table& t, Table&) { Query(t).equal(0, "none").find(); }},
        {"count of begins_with", false, [](Table& t, Table&) { Query(t).begins_with(0, "title").count(); }},
        {"find_all", false, [](Table& t, Table&) { Query(t).begins_with(0, "title").find_all(); }},
        {"find_first_string", false, [](Table& t, Table&) { t.find_first_string(0, "none"); }},
        {"sort", false,
         [](Table& t, Table&) {
             ViewDescriptorChain chain;
             chain.append_sort(SortDescriptor(t, {{0}}, {true}));
             Query(t).find_all(chain);
         }},
        {"query over another column", true, [](Table& t, Table&) { Query(t).greater(1, 5).count(); }},
        {"column aggregate", true, [](Table& t, Table&) { t.sum_int(1); }},
        {"view aggregate", false,
         [](Table& t, Table&) {
             TableView view = Query(t).find_all();
             t.get_string(0, damaged_row);
             view.maximum_int(1);
         }},
        {"view sync", false,
         [](Table& t, Table&) {
             TableView view = Query(t).find_all();
             t.get_string(0, damaged_row);
             view.sync_if_needed();
         }},
        {"get_linklist", true, [](Table&, Table& lists) { lists.get_linklist(0, 0); }},
    };
    SharedGroup sg(*repl);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Group& g = sg.begin_read();
        Table& t = *reading(g).get_table("notes");
        Table& lists = *reading(g).get_table("lists");
        if (c.read_first) {
            read_titles(g);
            EXPECT_TRUE(sg.met_damage());
            EXPECT_TRUE(g.met_damage());
        }
        expect_refused([&] { c.call(t, lists); }, c.what);
        EXPECT_FALSE(sg.met_damage());
        expect_reads_on(g);
        EXPECT_FALSE(sg.met_damage());
        expect_refused([&] { Query(t).begins_with(0, "title").count(); }, "the same search again");
        sg.end_read();
    }
}

// A continuous read that met damage and moves on: the move reports it and
// leaves the reader where it was; the next move goes on, and a write of
// another table that meets no damage commits.
TEST_F(DamageMetByReads, AnAdvanceReportsTheMarkAndALaterChangeIsNotRefused)
{
    SharedGroup sg(*repl);
    auto writer_repl = make_in_file_history(path);
    SharedGroup writer(*writer_repl);
    const Group& g = sg.begin_read();
    VersionID before = sg.get_version_of_current_transaction();
    read_titles(g);
    {
        Group& w = writer.begin_write();
        w.get_table("other")->add_empty_row();
        writer.commit();
    }
    expect_refused([&] { sg.advance_read_transaction(); }, "advance_read");
    EXPECT_EQ(sg.get_version_of_current_transaction(), before);
    EXPECT_FALSE(sg.met_damage());
    sg.advance_read_transaction();
    EXPECT_EQ(reading(g).get_table("other")->size(), 4u);

    read_titles(g);
    expect_refused([&] { sg.promote_read_to_write(); }, "promote_read_to_write");
    EXPECT_EQ(sg.get_transact_stage(), SharedGroup::transact_Reading);
    sg.promote_read_to_write();
    reading(g).get_table("other")->add_empty_row();
    sg.commit_keep_reading();
    EXPECT_EQ(reading(g).get_table("other")->size(), 5u);
    sg.end_read();
}

// end_read forgets what the owner did not ask about; a write transaction
// keeps the mark past its report, refuses every further change and its
// commit, and the next transaction that meets no damage commits.
TEST_F(DamageMetByReads, AWriteTransactionKeepsTheMarkUntilItEnds)
{
    SharedGroup sg(*repl);
    read_titles(sg.begin_read());
    EXPECT_TRUE(sg.met_damage());
    sg.end_read();
    EXPECT_FALSE(sg.met_damage());

    Group& g = sg.begin_write();
    EXPECT_FALSE(sg.met_damage());
    read_titles(g);
    expect_refused([&] { Query(*g.get_table("notes")).equal(1, 3).count(); }, "a count in the write");
    EXPECT_TRUE(sg.met_damage());
    expect_refused([&] { g.get_table("other")->add_empty_row(); }, "a change of another table");
    expect_refused([&] { sg.commit(); }, "the commit");
    EXPECT_EQ(sg.get_transact_stage(), SharedGroup::transact_Ready);
    sg.begin_write().get_table("other")->add_empty_row();
    sg.commit();
    EXPECT_EQ(reading(sg.begin_read()).get_table("other")->size(), 4u);
    sg.end_read();
}

// A read-only group of the file does as a read transaction does.
TEST_F(DamageMetByReads, AReadOnlyGroupReportsOnceAndReadsOn)
{
    Group group(path);
    read_titles(group);
    EXPECT_TRUE(group.met_damage());
    expect_refused([&] { group.get_table("notes")->sum_int(1); }, "an aggregate");
    EXPECT_FALSE(group.met_damage());
    expect_reads_on(group);
    expect_refused([&] { Query(*group.get_table("notes")).begins_with(0, "title").count(); }, "a count");
}

// The heap allocator, shared by every thread's free-standing tables, keeps
// no mark: a refusal made there is thrown where it is met and marks nothing.
TEST(DamageMark, TheHeapAllocatorKeepsNone)
{
    Allocator& heap = Allocator::get_default();
    heap.note_damage();
    EXPECT_FALSE(heap.met_damage());
    EXPECT_THROW(heap.refuse_damage("a test"), InvalidDatabase);
    EXPECT_FALSE(heap.met_damage());
    TableRef t = Table::create();
    t->add_column(type_Int, "v");
    t->add_empty_row(2);
    EXPECT_EQ(Query(*t).equal(0, 0).count(), 2u);
}

} // namespace
} // namespace tessel
