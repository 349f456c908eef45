/*
 * Checks that the mutex reports contention between threads and aborts when destroyed while held,
 * and that the condition variable both wakes a waiter and times out.
 */
#include <tessel/util/thread.hpp>

#include <support/fatal_report.hpp>

#include <gtest/gtest.h>

#include <thread>

using namespace tessel::util;

namespace {

TEST(Mutex, TryLockSeesHolder)
{
    Mutex m;
    EXPECT_TRUE(m.try_lock());
    // Starts as true so that only a refused try_lock in the other thread can make the expectation
    // pass.
    bool other = true;
    std::thread t([&] { other = m.try_lock(); });
    t.join();
    EXPECT_FALSE(other);
    m.unlock();
}

TEST(Mutex, DestroyingALockedMutexIsFatal)
{
    auto outcome = tessel::test::run_in_child([] {
        auto* m = new Mutex;
        m->lock();
        delete m;
    });
    EXPECT_TRUE(outcome.aborted);
    auto head = tessel::test::report_head(outcome.stderr_text);
    EXPECT_EQ(head.rfind("src/tessel/util/thread.cpp:", 0), 0u) << head;
    EXPECT_NE(head.find("Destruction of mutex in use\n"), std::string::npos) << head;
}

TEST(CondVar, WakesWaiterAndTimesOut)
{
    Mutex m;
    CondVar cv;
    bool ready = false;
    std::thread t([&] {
        LockGuard l(m);
        ready = true;
        cv.notify_all();
    });
    {
        UniqueLock l(m);
        // The predicate covers a notification sent before this thread waits, which would otherwise
        // be lost.
        cv.wait(l, [&] { return ready; });
        EXPECT_TRUE(l.holds_lock());
    }
    t.join();

    UniqueLock l(m);
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += 10 * 1000 * 1000;
    // Carries into the seconds: 995000000 + 10000000 becomes one second and 5000000 nanoseconds.
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    EXPECT_FALSE(cv.wait(l, &deadline));
    EXPECT_TRUE(l.holds_lock());
}

} // namespace
