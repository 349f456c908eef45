// A helper forked by an app whose threads commit, grow the file, open
// sessions and reclaim decrypted pages: it does what helpers do after a
// fork, and everything of its own stays whole.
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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

// A namespace of its own: the test programs are built in batches of files.
namespace tessel::fork_test {
namespace {

using test::ChildProcesses;
using test::TempDir;
using Clock = std::chrono::steady_clock;

const char test_key[] = "1234567890123456789012345678901123456789012345678901234567890123";

struct OwnHistory {
    std::unique_ptr<Replication> history;
};

// A session with metrics on, through a history of its own.
struct Session : private OwnHistory, SharedGroup {
    Session(const std::string& path, const char* key)
        : OwnHistory{make_in_file_history(path)}
        , SharedGroup(*history, options(key))
    {
    }

    static SessionOptions options(const char* key)
    {
        SessionOptions options(Durability::NoSync, key);
        options.enable_metrics = true;
        return options;
    }
};

void append(SharedGroup& sg, int64_t value, size_t padding = 0)
{
    Group& g = sg.begin_write();
    TableRef t = g.get_table("t");
    size_t row = t->add_empty_row();
    t->set_int(0, row, value);
    if (padding > 0) {
        std::string text(padding, char('a' + value % 26));
        t->set_string(1, row, text);
    }
    sg.commit();
}

void make_table(const std::string& path, const char* key)
{
    Session sg(path, key);
    TableRef t = sg.begin_write().add_table("t");
    t->add_column(type_Int, "v");
    t->add_column(type_String, "s", true);
    sg.commit();
}

// The child's memory: buffers from malloc and mmap, made after the fork, of
// the sizes of the mappings that the child did not inherit (the lock file's
// pages, the session table's 4 MiB and a page) and others, so that the kernel
// puts some where the parent had those mappings.
class OwnBuffers {
public:
    OwnBuffers()
    {
        for (size_t size : {size_t(104), size_t(4096), size_t(1) << 17, size_t(1) << 20})
            add(std::malloc(size), size, false);
        size_t page = 4096;
        for (size_t size : {page, size_t(2) * page, size_t(16) * page, size_t(1) << 20, (size_t(4) << 20) + page}) {
            void* addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            add(addr == MAP_FAILED ? nullptr : addr, size, true);
        }
    }
    ~OwnBuffers()
    {
        for (const Buffer& b : m_buffers) {
            if (b.mapped)
                ::munmap(b.words, b.size);
            else
                std::free(b.words);
        }
    }
    bool made() const
    {
        for (const Buffer& b : m_buffers) {
            if (!b.words)
                return false;
        }
        return true;
    }
    // Reads every word: a buffer unmapped under the child ends it by
    // SIGSEGV, one mapped over reads other words.
    bool intact() const
    {
        for (size_t i = 0; i < m_buffers.size(); ++i) {
            const Buffer& b = m_buffers[i];
            for (size_t k = 0; k < b.size / 8; ++k) {
                if (b.words[k] != pattern(i, k))
                    return false;
            }
        }
        return true;
    }

private:
    struct Buffer {
        uint64_t* words;
        size_t size;
        bool mapped;
    };
    std::vector<Buffer> m_buffers;

    static uint64_t pattern(size_t buffer, size_t k)
    {
        return (uint64_t(buffer + 1) << 40) ^ (k * 0x9e3779b97f4a7c15);
    }
    void add(void* addr, size_t size, bool mapped)
    {
        auto words = static_cast<uint64_t*>(addr);
        if (words) {
            for (size_t k = 0; k < size / 8; ++k)
                words[k] = pattern(m_buffers.size(), k);
        }
        m_buffers.push_back({words, size, mapped});
    }
};

// What a helper's exit code means.
const char* const helper_failures[] = {
    "exited with 0",
    "its buffers could not be made",
    "a call on an inherited session was not refused",
    "a call on an inherited session failed otherwise",
    "an inherited accessor read another snapshot",
    "its own session failed",
    "its own session took more than 10 s to open and commit",
    "its own session did not read back its row",
    "its buffers changed",
    "an inherited accessor stayed attached after the transaction ended",
    "the app's encrypted file was not refused to it",
};

// Reclaims every decrypted page a tick can.
struct EagerGovernor : util::PageReclaimGovernor {
    std::function<std::int64_t()> current_target_getter(std::uint64_t) override
    {
        return [] {
            return std::int64_t(0);
        };
    }
    void note_target(std::int64_t) override {}
};

// The sessions the helper inherits, none of which any thread of the app
// uses across the fork: one reading, with a pin and an accessor, and one
// ready on the file the threads write; one writing, with an accessor, on a
// file of its own.
struct Inherited {
    std::unique_ptr<Session> reading;
    std::unique_ptr<Session> ready;
    std::unique_ptr<Session> writing;
    TableRef read_table;
    TableRef written_table;
    VersionID pinned;
    size_t rows_read = 0;
};

// The helper's part; returns its exit code (an index of helper_failures).
int run_helper(Inherited& in, const std::string& path, const char* key, int64_t own_value)
{
    OwnBuffers buffers;
    if (!buffers.made())
        return 1;
    if (in.read_table->size() != in.rows_read || in.read_table->get_int(0, 0) != 0)
        return 4;
    // The child's view of the write transaction changes its own memory only.
    in.written_table->set_int(0, 0, 99);

    // Its own session, while the app's threads commit. An encrypted file is
    // open in one process at a time: the helper's is refused the app's, and
    // makes one of its own. The refusal comes before the open reads a byte of
    // the file, which the app may be rewriting.
    std::string own_path = path;
    if (key) {
        try {
            Session refused(path, key);
            return 10;
        }
        catch (const std::runtime_error& e) {
            std::string what = e.what();
            if (what.find("Encrypted interprocess sharing is currently unsupported") == std::string::npos) {
                std::fprintf(stderr, "the app's encrypted file refused otherwise: %s\n", e.what());
                return 10;
            }
        }
        own_path = path + ".helper" + std::to_string(-own_value);
    }
    auto started = Clock::now();
    try {
        if (key)
            make_table(own_path, key);
        Session own(own_path, key);
        append(own, own_value);
        if (Clock::now() - started > std::chrono::seconds(10))
            return 6;
        TableRef t = const_cast<Group&>(own.begin_read()).get_table("t");
        bool found = t->find_first_int(0, own_value) != npos;
        own.end_read();
        if (!found)
            return 7;
    }
    catch (const std::exception& e) {
        std::fprintf(stderr, "the helper's own session: %s\n", e.what());
        return 5;
    }

    int code = 0;
    auto refused = [&](auto body) {
        try {
            body();
            code = code ? code : 2;
        }
        catch (const std::runtime_error& e) {
            if (std::string(e.what()).find("A session cannot be used in a child process that inherited it") ==
                std::string::npos)
                code = code ? code : 3;
        }
        catch (...) {
            code = code ? code : 3;
        }
    };
    Session& r = *in.reading;
    Session& w = *in.writing;
    Session& idle = *in.ready;
    refused([&] { r.has_changed(); });
    refused([&] { r.latest_snapshot_version(); });
    refused([&] { r.pin_version(); });
    refused([&] { r.live_version_count(); });
    refused([&] { r.advance_read_transaction(); });
    refused([&] { r.promote_read_to_write(); });
    refused([&] { w.commit(); });
    refused([&] { w.commit_keep_reading(); });
    refused([&] { w.rollback_and_continue_as_read(); });
    refused([&] { idle.begin_read(); });
    refused([&] { idle.begin_write(); });
    refused([&] {
        Group* g = nullptr;
        idle.try_begin_write(g);
    });
    refused([&] { idle.compact(); });
    refused([&] { idle.remove_file_if_alone(); });
    if (code)
        return code;
    if (key)
        util::reclaim_pages_tick();
    r.unpin_version(in.pinned);
    r.end_read();
    w.rollback();
    if (in.read_table->is_attached() || in.written_table->is_attached())
        return 9;
    idle.close();
    in.reading.reset();
    in.writing.reset();
    in.ready.reset();
    if (key)
        util::reclaim_pages_tick();
    return buffers.intact() ? 0 : 8;
}

// The app: threads commit (some commits grow the file by a megabyte), open
// and close sessions, and reclaim decrypted pages, while the main thread
// forks helpers. Returns what went wrong, or "".
std::string run_app(const std::string& dir, const char* key, int helpers, uint64_t seed)
{
    std::string path = dir + "/db";
    std::string other_path = dir + "/other";
    make_table(path, key);
    make_table(other_path, key);
    EagerGovernor governor;
    if (key)
        util::set_page_reclaim_governor(&governor);

    Inherited in;
    in.reading = std::make_unique<Session>(path, key);
    in.ready = std::make_unique<Session>(path, key);
    in.writing = std::make_unique<Session>(other_path, key);
    append(*in.reading, 0);
    in.read_table = const_cast<Group&>(in.reading->begin_read()).get_table("t");
    in.pinned = in.reading->pin_version();
    in.rows_read = in.read_table->size();
    in.written_table = in.writing->begin_write().get_table("t");
    in.written_table->set_int(0, in.written_table->add_empty_row(), 5);

    // Each thread's work goes in steps of the fork gate (see
    // util::ForkGateStep), which hold a fork back only under the sanitizer.
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < 2; ++k) {
        threads.emplace_back([&, k] {
            std::unique_ptr<Session> own;
            {
                util::ForkGateStep step;
                own = std::make_unique<Session>(path, key);
                ++started;
            }
            for (int64_t i = 1; !stop; ++i) {
                util::ForkGateStep step;
                append(*own, i, i % 8 == 0 ? size_t(1) << 16 : 0);
            }
        });
    }
    threads.emplace_back([&] {
        ++started;
        while (!stop) {
            util::ForkGateStep step;
            Session brief(path, key);
            brief.begin_read();
            brief.end_read();
        }
    });
    if (key) {
        threads.emplace_back([&] {
            ++started;
            while (!stop) {
                {
                    util::ForkGateStep step;
                    util::reclaim_pages_tick();
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    // A thread still starting may be inside the allocator.
    while (started < int(threads.size()))
        std::this_thread::yield();

    std::mt19937 random{unsigned(seed)};
    // How the helpers ended, in words, with how many ended so and the first.
    std::map<std::string, std::pair<int, int>> ends;
    ChildProcesses children;
    for (int i = 0; i < helpers; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        pid_t helper;
        {
            util::ForkGateClosed gate;
            helper = children.fork();
        }
        if (helper == 0) {
            test::report_crashes();
            ::_exit(run_helper(in, path, key, -1 - i));
        }
        // At rest a helper ends in well under a second.
        auto deadline = Clock::now() + std::chrono::seconds(20);
        int status = 0;
        while (!children.try_wait(helper, status)) {
            if (Clock::now() > deadline) {
                children.kill(helper);
                status = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::string said = status == -1 ? "hung for 20 s" : test::describe_wait_status(status);
        if (WIFEXITED(status) && size_t(WEXITSTATUS(status)) < std::size(helper_failures))
            said = helper_failures[WEXITSTATUS(status)];
        auto [end, first] = ends.try_emplace(said, 0, i);
        ++end->second.first;
    }
    stop = true;
    for (std::thread& t : threads)
        t.join();
    std::string failed;
    for (const auto& [said, count] : ends) {
        if (said != helper_failures[0])
            failed += std::to_string(count.first) + " of " + std::to_string(helpers) + " helpers (the first: " +
                      std::to_string(count.second) + "): " + said + "; ";
    }
    if (!failed.empty())
        return failed;

    // Every helper's row is there, and the app's sessions are as they were.
    if (in.read_table->size() != in.rows_read)
        return "the app's snapshot changed";
    in.reading->end_read();
    in.reading->unpin_version(in.pinned);
    in.writing->commit();
    size_t helper_rows = 0;
    TableRef t = const_cast<Group&>(in.ready->begin_read()).get_table("t");
    for (size_t row = 0; row < t->size(); ++row)
        helper_rows += t->get_int(0, row) < 0;
    in.ready->end_read();
    if (helper_rows != (key ? 0 : size_t(helpers)))
        return std::to_string(helper_rows) + " helpers' rows of " + std::to_string(helpers);
    append(*in.ready, 1);
    if (in.ready->live_version_count() != 2)
        return "versions stay held after the helpers ended";
    // The app's write went in as it made it, whatever its helpers did.
    TableRef written = const_cast<Group&>(in.writing->begin_read()).get_table("t");
    bool kept = written->size() == 1 && written->get_int(0, 0) == 5;
    in.writing->end_read();
    return kept ? "" : "the app's write changed";
}

int helpers_per_kind()
{
    if (const char* s = std::getenv("TESSEL_FORK_HELPERS"))
        return std::max(1, std::atoi(s));
    return 20;
}

// A helper allocates memory that lands where the app's unforked mappings
// were, opens and commits on the same file within 10 s, finds every call of
// the sessions it inherited refused (end_read with metrics on and rollback
// end its own view), reads through their accessors, closes and destroys
// them, and finds all its memory whole; with an encrypted file too, whose
// pages the app and the helper reclaim meanwhile.
TEST(SharedGroupFork, HelperForkedDuringCommitsTouchesOnlyWhatItInherited)
{
    util::stop_page_reclaimer();
    ASSERT_TRUE(test::wait_until_single_threaded());
    uint64_t seed = test::random_seed();
    int helpers = helpers_per_kind();
    for (const char* key : {static_cast<const char*>(nullptr), test_key}) {
        SCOPED_TRACE(key ? "encrypted" : "plain");
        TempDir dir;
        std::string result = test::in_fresh_process([&] {
            // The fresh process's own guard, stretched to the helpers asked
            // for, and for the sanitizer, under which a helper takes about
            // 1.5 s instead of 0.1 s.
            unsigned per_helper = 2;
#if defined(__SANITIZE_ADDRESS__)
            per_helper = 8;
#endif
            ::alarm(30 + unsigned(helpers) * per_helper);
            return run_app(dir.path(), key, helpers, seed);
        });
        EXPECT_EQ(result, "");
    }
}

} // namespace
} // namespace tessel::fork_test
