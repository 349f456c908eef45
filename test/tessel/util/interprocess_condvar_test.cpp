#include <tessel/util/fifo_helper.hpp>
#include <tessel/util/file.hpp>
#include <tessel/util/interprocess_condvar.hpp>
#include <tessel/util/interprocess_mutex.hpp>

#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <ctime>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tessel::util;

namespace {

// What the processes of one test share: the condition variable's counters and
// the state the waiters look at, in shared anonymous memory.
struct Shared {
    InterprocessCondVar::SharedPart cv;
    std::uint64_t ready; // waiters about to wait
    std::uint64_t go;    // the condition the waiters wait for
};

// A directory standing in for a database's management directory, with the
// shared memory that a lock file would hold.
class CondVarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_base = m_dir.path("access_control");
        void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mem, MAP_FAILED);
        m_shared = new (mem) Shared{};
        InterprocessCondVar::init_shared_part(m_shared->cv);
    }
    void TearDown() override
    {
        ::munmap(m_shared, sizeof(Shared));
    }
    void bind(InterprocessMutex& m, InterprocessCondVar& cv)
    {
        m.set_shared_part(m_base, "control");
        cv.set_shared_part(m_shared->cv, m_base, "new_commit", m_dir.path());
    }
    // Starts a child that runs `body` with its own mutex and condition
    // variable; a hang ends it by alarm.
    pid_t spawn(std::function<int(InterprocessMutex&, InterprocessCondVar&)> body)
    {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::alarm(20);
            int code = 99;
            try {
                InterprocessMutex m;
                InterprocessCondVar cv;
                bind(m, cv);
                code = body(m, cv);
            }
            catch (...) {
            }
            ::_exit(code);
        }
        return pid;
    }
    static int exit_code(pid_t pid)
    {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    static bool fifo_is_empty(const InterprocessCondVar& cv)
    {
        char c;
        return ::read(cv.get_fifo_descriptor(), &c, 1) == -1 && errno == EAGAIN;
    }

    static std::size_t count_open_descriptors()
    {
        std::size_t n = 0;
        DirScanner scanner("/proc/self/fd");
        std::string name;
        while (scanner.next(name))
            ++n;
        return n;
    }

    tessel::test::TempDir m_dir;
    std::string m_base;
    Shared* m_shared = nullptr;
};

TEST_F(CondVarTest, NotifyAllWakesWaitersInOtherProcessesAndLeavesTheFifoEmpty)
{
    InterprocessMutex m;
    InterprocessCondVar cv;
    bind(m, cv);
    EXPECT_EQ(cv.get_fifo_path(), m_base + ".new_commit.cv");

    std::vector<pid_t> children;
    for (int i = 0; i < 3; ++i) {
        children.push_back(spawn([this](InterprocessMutex& cm, InterprocessCondVar& ccv) {
            cm.lock();
            ++m_shared->ready;
            while (!m_shared->go)
                ccv.wait(cm, nullptr);
            cm.unlock();
            return 0;
        }));
    }
    // `ready` and the waiter's ticket are taken under one holding of the mutex,
    // so three ready waiters have all begun waiting.
    for (;;) {
        m.lock();
        bool all_ready = m_shared->ready == 3;
        if (all_ready)
            break;
        m.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(m_shared->cv.wait_count, 3u);
    m_shared->go = 1;
    cv.notify_all();
    EXPECT_EQ(m_shared->cv.signal_count, 3u);
    m.unlock();

    for (pid_t pid : children)
        EXPECT_EQ(exit_code(pid), 0);
    EXPECT_TRUE(fifo_is_empty(cv));
}

TEST_F(CondVarTest, NotifyWithoutWaitersWritesNothing)
{
    InterprocessMutex m;
    InterprocessCondVar cv;
    bind(m, cv);
    m.lock();
    cv.notify_all();
    m.unlock();
    EXPECT_EQ(m_shared->cv.signal_count, 0u);
    EXPECT_TRUE(fifo_is_empty(cv));
}

TEST_F(CondVarTest, TimedWaitReturnsHoldingTheMutexAndConsumesItsTicket)
{
    InterprocessMutex m;
    InterprocessCondVar cv;
    bind(m, cv);

    auto child_can_lock = [this] {
        return exit_code(spawn([](InterprocessMutex& cm, InterprocessCondVar&) {
            if (!cm.try_lock())
                return 1;
            cm.unlock();
            return 0;
        }));
    };

    // A deadline in the past polls with no time at all.
    m.lock();
    struct timespec past = {1, 0};
    cv.wait(m, &past);
    EXPECT_EQ(m_shared->cv.wait_count, 1u);
    EXPECT_EQ(m_shared->cv.signal_count, 1u);
    EXPECT_EQ(child_can_lock(), 1);

    // A near deadline with nobody notifying times out near it.
    struct timespec deadline;
    ::clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += 50 * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_nsec -= 1000000000;
        deadline.tv_sec += 1;
    }
    auto start = std::chrono::steady_clock::now();
    cv.wait(m, &deadline);
    auto waited = std::chrono::steady_clock::now() - start;
    // Not before it (load only lengthens a wait), and not for ever.
    EXPECT_GE(waited, std::chrono::milliseconds(40));
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_EQ(m_shared->cv.signal_count, 2u);
    EXPECT_EQ(child_can_lock(), 1);

    // Both tickets are consumed, so a notification writes nothing.
    cv.notify_all();
    m.unlock();
    EXPECT_TRUE(fifo_is_empty(cv));
    EXPECT_EQ(child_can_lock(), 0);
}

TEST_F(CondVarTest, NotificationEndsATimedWaitEarly)
{
    InterprocessMutex m;
    InterprocessCondVar cv;
    bind(m, cv);
    pid_t child = spawn([this](InterprocessMutex& cm, InterprocessCondVar& ccv) {
        cm.lock();
        ++m_shared->ready;
        struct timespec deadline;
        ::clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 10;
        auto start = std::chrono::steady_clock::now();
        while (!m_shared->go)
            ccv.wait(cm, &deadline);
        cm.unlock();
        return std::chrono::steady_clock::now() - start < std::chrono::seconds(5) ? 0 : 1;
    });
    for (;;) {
        m.lock();
        if (m_shared->ready == 1)
            break;
        m.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m_shared->go = 1;
    cv.notify_all();
    m.unlock();
    EXPECT_EQ(exit_code(child), 0);
    EXPECT_TRUE(fifo_is_empty(cv));
}

// A waiter that is killed after its notification leaves its byte in the
// fifo for good. A later waiter whose ticket is not reached yet must still
// end its wait at the deadline, and must not burn a processor meanwhile.
TEST_F(CondVarTest, ByteLeftByADeadWaiterDoesNotOutlastTheDeadline)
{
    InterprocessMutex m;
    InterprocessCondVar cv;
    bind(m, cv);
    pid_t dead = spawn([this](InterprocessMutex& cm, InterprocessCondVar& ccv) {
        cm.lock();
        ++m_shared->ready;
        ccv.wait(cm, nullptr);
        return 0;
    });
    for (;;) {
        m.lock();
        if (m_shared->ready == 1)
            break;
        m.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(dead, SIGKILL);
    EXPECT_EQ(exit_code(dead), 128 + SIGKILL);
    cv.notify_all();
    m.unlock();

    pid_t waiter = spawn([](InterprocessMutex& cm, InterprocessCondVar& ccv) {
        cm.lock();
        struct timespec deadline;
        ::clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_nsec += 300 * 1000000;
        if (deadline.tv_nsec >= 1000000000) {
            deadline.tv_nsec -= 1000000000;
            deadline.tv_sec += 1;
        }
        auto start = std::chrono::steady_clock::now();
        std::clock_t cpu_start = std::clock();
        ccv.wait(cm, &deadline);
        auto waited = std::chrono::steady_clock::now() - start;
        double cpu_ms = double(std::clock() - cpu_start) * 1000.0 / CLOCKS_PER_SEC;
        cm.unlock();
        if (waited < std::chrono::milliseconds(250) || waited > std::chrono::seconds(5))
            return 1;
        return cpu_ms < 150 ? 0 : 2;
    });
    // The alarm of a hung child shows as 128 + SIGALRM.
    EXPECT_EQ(exit_code(waiter), 0);
    EXPECT_EQ(m_shared->cv.wait_count, 2u);
    EXPECT_EQ(m_shared->cv.signal_count, 2u);
    // The dead waiter's byte stays; nobody else will take it.
    EXPECT_FALSE(fifo_is_empty(cv));
}

TEST_F(CondVarTest, PollFailureEndsTheWaitWithAnErrorHoldingTheMutex)
{
    InterprocessMutex m;
    InterprocessCondVar cv;
    bind(m, cv);
    // Break the fifo behind the condition variable's back: poll reports the
    // descriptor invalid on every call, which must not turn into a spin.
    int fd = cv.get_fifo_descriptor();
    int saved = ::dup(fd);
    ::close(fd);

    m.lock();
    struct timespec deadline;
    ::clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 10;
    auto start = std::chrono::steady_clock::now();
    try {
        cv.wait(m, &deadline);
        FAIL();
    }
    catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("poll() failed", 0), 0u);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(m_shared->cv.signal_count, m_shared->cv.wait_count);
    int child = exit_code(spawn([](InterprocessMutex& cm, InterprocessCondVar&) {
        return cm.try_lock() ? 0 : 1;
    }));
    EXPECT_EQ(child, 1); // still ours
    m.unlock();
    ::dup2(saved, fd); // give the descriptor back for close()
    ::close(saved);
}

TEST_F(CondVarTest, FallsBackToATemporaryDirectoryWhenTheFifoCannotBeMade)
{
    std::string primary = m_base + ".pick_writer.cv";
    { File f(primary, File::access_ReadWrite, File::create_IfMissing); }

    InterprocessCondVar cv;
    cv.set_shared_part(m_shared->cv, m_base, "pick_writer", m_dir.path());
    std::string expected = m_dir.path() + "/tessel_" + std::to_string(std::hash<std::string>()(primary)) + ".cv";
    EXPECT_EQ(cv.get_fifo_path(), expected);
    struct stat st;
    ASSERT_EQ(::stat(expected.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    // A temporary directory given with its slash gets no second one.
    InterprocessCondVar other;
    other.set_shared_part(m_shared->cv, m_base, "pick_writer", m_dir.path() + "/");
    EXPECT_EQ(other.get_fifo_path(), expected);

    // Without a temporary directory the fallback name is relative to the
    // working directory.
    char* cwd = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir(m_dir.path().c_str()), 0);
    {
        InterprocessCondVar relative;
        relative.set_shared_part(m_shared->cv, m_base, "pick_writer", "");
        EXPECT_EQ(relative.get_fifo_path(), "tessel_" + std::to_string(std::hash<std::string>()(primary)) + ".cv");
    }
    EXPECT_EQ(::chdir(cwd), 0);
    std::free(cwd);

    // Rebinding closes the previous descriptor and opens the new fifo.
    std::size_t open_before = count_open_descriptors();
    cv.set_shared_part(m_shared->cv, m_base, "new_commit", m_dir.path());
    EXPECT_EQ(count_open_descriptors(), open_before);
    EXPECT_EQ(cv.get_fifo_path(), m_base + ".new_commit.cv");
    EXPECT_GE(cv.get_fifo_descriptor(), 0);
    EXPECT_NE(::fcntl(cv.get_fifo_descriptor(), F_GETFL) & O_NONBLOCK, 0);
    cv.close();
    EXPECT_EQ(cv.get_fifo_descriptor(), -1);
}

TEST_F(CondVarTest, FailedNotificationWriteIsFatalAndShowsTheErrorNumber)
{
    InterprocessMutex m;
    InterprocessCondVar cv;
    bind(m, cv);
    m_shared->cv.wait_count = 1; // one waiter to wake
    EXPECT_DEATH(
        {
            ::close(cv.get_fifo_descriptor());
            cv.notify_all();
        },
        "Assertion failed: ret == -1 && errno == EAGAIN with \\(\\(\\*__error\\(\\)\\)\\) = +\\[" +
            std::to_string(EBADF) + "\\]");
}

TEST_F(CondVarTest, FailedBindingLeavesTheConditionVariableUnbound)
{
    InterprocessMutex m;
    m.set_shared_part(m_base, "control");
    InterprocessCondVar cv;
    // Neither the primary fifo nor the fallback can be made.
    std::string missing = m_dir.path("missing");
    EXPECT_THROW(cv.set_shared_part(m_shared->cv, missing + "/access_control", "new_commit", missing),
                 std::system_error);
    EXPECT_EQ(cv.get_fifo_descriptor(), -1);
    // A wait now is misuse, caught at once rather than polling nothing.
    struct timespec past = {1, 0};
    EXPECT_DEATH(
        {
            m.lock();
            cv.wait(m, &past);
        },
        "Assertion failed: m_shared_part");
}

TEST(CondVarTimeout, MillisecondsToTheDeadlineAreClamped)
{
    struct Case {
        time_t deadline_sec;
        long deadline_nsec;
        time_t now_sec;
        long now_usec;
        int ms;
    } cases[] = {
        {100, 500000000, 100, 0, 500},
        {101, 0, 100, 999999, 1},
        {100, 0, 101, 0, 0},                          // in the past
        {100, 0, 100, 1000, 0},                       // 1 ms in the past
        {time_t(1) << 40, 0, 100, 0, INT_MAX},        // would overflow int
        {std::numeric_limits<time_t>::max(), 999999999, 0, 0, INT_MAX},
        {std::numeric_limits<time_t>::min(), 0, 100, 0, 0},
        {100 + INT_MAX / 1000, 0, 100, 0, INT_MAX / 1000 * 1000},
    };
    for (const Case& c : cases) {
        struct timespec deadline = {c.deadline_sec, c.deadline_nsec};
        struct timeval now = {c.now_sec, c.now_usec};
        EXPECT_EQ(tessel::util::_impl::poll_timeout_ms(deadline, now), c.ms) << c.deadline_sec << " " << c.now_sec;
    }
}

TEST_F(CondVarTest, InterprocessMutexExcludesThreadsAndProcesses)
{
    InterprocessMutex a, b;
    a.set_shared_part(m_base, "write");
    b.set_shared_part(m_base, "write"); // same record: no self-conflict between descriptions
    a.lock();
    bool other_thread = true;
    std::thread t([&] {
        other_thread = b.try_lock();
    });
    t.join();
    EXPECT_FALSE(other_thread);
    int child = exit_code(spawn([this](InterprocessMutex&, InterprocessCondVar&) {
        InterprocessMutex c;
        c.set_shared_part(m_base, "write");
        return c.try_lock() ? 0 : 1;
    }));
    EXPECT_EQ(child, 1);
    a.unlock();
    EXPECT_TRUE(b.try_lock());
    b.unlock();

    // A child blocks in lock until the parent lets go.
    a.lock();
    pid_t waiter = spawn([this](InterprocessMutex&, InterprocessCondVar&) {
        InterprocessMutex c;
        c.set_shared_part(m_base, "write");
        c.lock();
        int code = m_shared->go == 1 ? 0 : 1;
        c.unlock();
        return code;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    m_shared->go = 1;
    a.unlock();
    EXPECT_EQ(exit_code(waiter), 0);
}

} // namespace
