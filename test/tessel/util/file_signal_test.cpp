// The file layer while the app's signal handlers run, and what its failures
// say. A handler installed without SA_RESTART makes a system call that is
// waiting, or that the kernel lets be interrupted, fail with EINTR: the file
// layer repeats such a call, so that an open, a read, a commit or a lock wait
// never fails because a signal came. Every failure names its file.

#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/history.hpp>
#include <tessel/table.hpp>
#include <tessel/util/file.hpp>
#include <tessel/util/misc_errors.hpp>

#include <support/fuzz_budget.hpp>
#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tessel;
using namespace tessel::util;

namespace {

std::atomic<unsigned> g_signals{0};

void count_signal(int)
{
    g_signals.fetch_add(1, std::memory_order_relaxed);
}

// Sends SIGUSR1 to the given threads in a loop, from construction to
// destruction, through a handler installed without SA_RESTART. The handler
// stays: a signal sent last may reach its thread after the destruction.
// The threads outlive the pelter.
class Pelter {
public:
    explicit Pelter(std::vector<pthread_t> targets)
        : m_targets(std::move(targets))
    {
        struct sigaction sa = {};
        sa.sa_handler = count_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        ::sigaction(SIGUSR1, &sa, nullptr);
        m_thread = std::thread([this] {
            while (!m_stop.load(std::memory_order_acquire)) {
                for (pthread_t target : m_targets)
                    ::pthread_kill(target, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    ~Pelter()
    {
        m_stop.store(true, std::memory_order_release);
        m_thread.join();
    }

private:
    std::vector<pthread_t> m_targets;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Waits until `count` more signals have come than at the call, so that the
// caller's other thread has been interrupted many times in its wait. The
// guard only catches a hang: at rest the signals come in milliseconds.
void after_signals(unsigned count)
{
    unsigned until = g_signals.load() + count;
    auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (g_signals.load() < until && std::chrono::steady_clock::now() < guard)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// A call that waits until another thread releases it: each is interrupted
// by signals while it waits, then released.
TEST(FileSignal, CallsThatWaitGoOnThroughSignals)
{
    struct Case {
        const char* name;
        // Made before the signals start; the wait and the release run with
        // them.
        std::function<void(const std::string& dir)> prepare;
        std::function<void(const std::string& dir)> wait;
        std::function<void(const std::string& dir)> release;
    };
    File holder;
    std::vector<Case> cases = {
        {"the open of a fifo, until a writer opens it",
         [](const std::string& dir) {
             ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
         },
         [](const std::string& dir) {
             File f(dir + "/fifo", File::access_ReadOnly);
         },
         [](const std::string& dir) {
             File f(dir + "/fifo", File::access_ReadWrite);
         }},
        {"a read of a fifo, until its writer writes",
         [&](const std::string& dir) {
             ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
             holder.open(dir + "/fifo", File::access_ReadWrite);
         },
         [&](const std::string& dir) {
             File f(dir + "/fifo", File::access_ReadOnly);
             char c[3];
             EXPECT_EQ(f.read(c, 3), 3u);
         },
         [&](const std::string&) {
             holder.write("abc", 3);
         }},
        {"an exclusive lock another description holds",
         [&](const std::string& dir) {
             holder.open(dir + "/locked", File::access_ReadWrite, File::create_IfMissing);
             holder.lock_exclusive();
         },
         [](const std::string& dir) {
             File f(dir + "/locked", File::access_ReadWrite);
             f.lock_exclusive();
             f.unlock();
         },
         [&](const std::string&) {
             holder.unlock();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        c.prepare(dir.path());
        {
            Pelter pelter({::pthread_self()});
            std::thread releaser([&] {
                after_signals(50);
                c.release(dir.path());
            });
            EXPECT_NO_THROW(c.wait(dir.path()));
            releaser.join();
        }
        holder.close();
    }
}

// Sessions of two threads open, read and commit while both are signalled
// without pause; one waits for the write lock while the other writes. A
// bounded slice; TESSEL_FUZZ_SECONDS lengthens it.
TEST(FileSignal, SessionsOpenReadAndCommitThroughSignals)
{
    const char key[65] = "1234567890123456789012345678901234567890123456789012345678901234";
    for (const char* encryption_key : {static_cast<const char*>(nullptr), key}) {
        SCOPED_TRACE(encryption_key ? "encrypted" : "plain");
        test::TempDir dir;
        const std::string path = dir.path("db");
        auto deadline = test::fuzz_deadline(0.5);
        std::atomic<bool> stop{false};
        std::atomic<pthread_t> other_thread{};
        std::atomic<bool> other_ready{false};
        std::atomic<size_t> commits{0};

        auto work = [&](int64_t value) {
            // A fresh session each round: the open is what failed in the field.
            auto history = make_in_file_history(path);
            SharedGroup sg(*history, SessionOptions(Durability::Full, encryption_key));
            Group& g = sg.begin_write();
            TableRef t = g.get_or_add_table("t");
            if (t->get_column_count() == 0)
                t->add_column(type_Int, "v");
            t->set_int(0, t->add_empty_row(), value);
            sg.commit();
            TableRef rt = const_cast<Group&>(sg.begin_read()).get_table("t");
            EXPECT_GT(rt->size(), 0u);
            sg.end_read();
            commits.fetch_add(1);
        };
        std::thread other([&] {
            other_thread.store(::pthread_self());
            other_ready.store(true);
            try {
                while (!stop.load())
                    work(2);
            }
            catch (const std::exception& e) {
                ADD_FAILURE() << "other thread: " << e.what();
            }
        });
        while (!other_ready.load())
            std::this_thread::yield();
        {
            Pelter pelter({::pthread_self(), other_thread.load()});
            try {
                do {
                    work(1);
                } while (std::chrono::steady_clock::now() < deadline);
            }
            catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        }
        stop.store(true);
        other.join();
        auto history = make_in_file_history(path);
        SharedGroup sg(*history, SessionOptions(Durability::Full, encryption_key));
        EXPECT_EQ(const_cast<Group&>(sg.begin_read()).get_table("t")->size(), commits.load());
    }
}

// Each call of the file layer that fails says on which file.
TEST(FileSignal, EveryFailureNamesItsFile)
{
    test::TempDir dir;
    const std::string dir_path = dir.path("a_directory");
    make_dir(dir_path);
    const std::string file_path = dir.path("a_file");
    {
        File f(file_path, File::access_ReadWrite, File::create_IfMissing);
        f.write("abc", 3);
    }
    const std::string fifo_path = dir.path("a_fifo");
    ASSERT_EQ(::mkfifo(fifo_path.c_str(), 0600), 0);
    const std::string too_long = dir.path(std::string(5000, 'x'));

    struct Case {
        const char* call;
        // Fails naming the file whose name holds `named`.
        std::string named;
        std::function<void()> fail;
    };
    std::vector<Case> cases = {
        {"open", "missing", [&] { File f(dir.path("missing")); }},
        {"read", "a_directory",
         [&] {
             File f(dir_path);
             char c;
             f.read(&c, 1);
         }},
        {"read_at", "a_directory",
         [&] {
             File f(dir_path);
             char c;
             f.read_at(0, &c, 1);
         }},
        {"write", "a_file",
         [&] {
             File f(file_path);
             f.write("x", 1);
         }},
        {"write_at", "a_file",
         [&] {
             File f(file_path);
             f.write_at(0, "x", 1);
         }},
        {"resize", "a_file",
         [&] {
             File f(file_path);
             f.resize(100);
         }},
        {"prealloc", "a_file",
         [&] {
             File f(file_path);
             f.prealloc(1 << 20);
         }},
        {"sync", "a_fifo",
         [&] {
             File f(fifo_path, File::access_ReadWrite);
             f.sync();
         }},
        {"seek", "a_fifo",
         [&] {
             File f(fifo_path, File::access_ReadWrite);
             f.seek(10);
         }},
        {"map", "a_directory",
         [&] {
             File f(dir_path);
             f.map(File::access_ReadOnly, 4096);
         }},
        {"write to a full device", "/dev/full",
         [&] {
             File f("/dev/full", File::access_ReadWrite);
             f.write("x", 1);
         }},
        {"exists", "xxxxx", [&] { File::exists(too_long); }},
        {"is_dir", "xxxxx", [&] { File::is_dir(too_long); }},
        {"get_unique_id_of_path", "xxxxx",
         [&] {
             File::UniqueID id;
             File::get_unique_id_of_path(too_long, id);
         }},
        {"a directory's scan", "a_file", [&] { DirScanner scanner(file_path); }},
        {"a bare descriptor's read", "descriptor -1",
         [&] {
             char c;
             File::read_static(-1, &c, 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        try {
            c.fail();
            ADD_FAILURE() << "no failure";
        }
        catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
        }
    }
}

} // namespace
