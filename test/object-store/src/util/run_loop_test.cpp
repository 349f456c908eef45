/*
 * Checks the per-thread run loop: sources, posted tasks, timers, waiting and stopping. The test
 * thread mostly drives its loop by hand with run_once(), whose result is the number of callbacks
 * run, while helper threads signal, post or stop. Tests on one thread share one loop, so Added
 * registers a source for the length of a scope and invalidates it at the end, and a timer left
 * over is cancelled. Forking and fatal misuse run in a child process, judged by its exit code or
 * its error output.
 */
#include <util/run_loop.hpp>

#include <support/fatal_report.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace tessel::util;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Lets a test use a lambda as a source. The loop reaches perform() through the base class, and an
// exception from the lambda passes straight through to the loop.
class FunctionSource final : public RunLoopSource {
public:
    explicit FunctionSource(std::function<void()> f)
        : m_f(std::move(f))
    {
    }

private:
    void perform() override
    {
        m_f();
    }
    std::function<void()> m_f;
};

// A source on the calling thread's loop, taken off again at the end of the
// test: every test on this thread shares the one loop.
struct Added {
    std::shared_ptr<RunLoop> loop = RunLoop::current();
    std::shared_ptr<FunctionSource> source;

    explicit Added(std::function<void()> f)
        : source(std::make_shared<FunctionSource>(std::move(f)))
    {
        loop->add_source(source);
    }
    // May run on a source that the test has invalidated already, so a second invalidate() has to
    // be harmless.
    ~Added()
    {
        loop->invalidate(*source);
    }
    void signal()
    {
        loop->signal(*source);
    }
};

TEST(RunLoop, OnePerThreadMadeOnFirstUse)
{
    auto loop = RunLoop::current();
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(loop, RunLoop::current());
    std::shared_ptr<RunLoop> other;
    std::thread([&] {
        other = RunLoop::current();
        EXPECT_EQ(other, RunLoop::current());
    }).join();
    // Both pointers are still held, so a difference means two loops and not a reused address.
    EXPECT_NE(other, nullptr);
    EXPECT_NE(other, loop);
}

TEST(RunLoop, ForkedChildGetsALoopOfItsOwn)
{
    auto parent = RunLoop::current();
    auto outcome = tessel::test::run_in_child([&] {
        auto child = RunLoop::current();
        // The child's copy of `parent` keeps the old loop alive, so a new loop can't land on the
        // same address. The exit codes tell which step failed: 1 for the shared loop, 2 for the
        // pass.
        if (child == parent)
            ::_exit(1);
        int calls = 0;
        Added a([&] { ++calls; });
        a.signal();
        if (child->run_once(1s) != 1 || calls != 1)
            ::_exit(2);
    });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
}

TEST(RunLoop, PassCallsEachPendingSourceOnceInTheOrderAdded)
{
    auto loop = RunLoop::current();
    std::vector<int> calls;
    Added a([&] { calls.push_back(1); });
    Added b([&] { calls.push_back(2); });
    Added c([&] { calls.push_back(3); });
    c.signal();
    a.signal();
    c.signal();
    EXPECT_TRUE(calls.empty());
    // Signalled as c, a, c: the second signal of c merges with the first, b is not due, and the
    // order is that of adding, hence 1 then 3.
    EXPECT_EQ(loop->run_once(), 2u);
    EXPECT_EQ(calls, (std::vector<int>{1, 3}));
    EXPECT_EQ(loop->run_once(), 0u);
    EXPECT_EQ(calls.size(), 2u);
}

TEST(RunLoop, SignalFromInsideACallbackIsForTheNextPass)
{
    auto loop = RunLoop::current();
    int calls = 0;
    // Filled in once `a` exists, and called during the first pass.
    std::function<void()> again;
    Added a([&] {
        // Signals again on the first call alone, or the loop would never run dry.
        if (++calls == 1)
            again();
    });
    again = [&] { a.signal(); };
    a.signal();
    EXPECT_EQ(loop->run_once(), 1u);
    EXPECT_EQ(calls, 1);
    // The re-signal woke the loop: a waiting pass does not wait.
    auto start = Clock::now();
    // The wait may last 10 s but has to end within 5 s, so it passes only if the earlier signal
    // cut it short.
    EXPECT_EQ(loop->run_once(10s), 1u);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(loop->run_once(), 0u);
}

TEST(RunLoop, InvalidatedSourceIsNeverCalled)
{
    auto loop = RunLoop::current();
    int calls = 0;
    {
        Added a([&] { ++calls; });
        a.signal();
        // Drops the signal that is already pending; the one made afterwards has no effect either.
        loop->invalidate(*a.source);
        EXPECT_FALSE(a.source->is_valid());
        EXPECT_EQ(loop->run_once(), 0u);
        a.signal();
        EXPECT_EQ(loop->run_once(), 0u);
    }
    // Invalidated by an earlier callback of the pass it is due in.
    std::shared_ptr<FunctionSource> later;
    // Added before `second`, so it runs first in the pass. `later` is set below, before the pass
    // that reads it.
    Added first([&] { loop->invalidate(*later); });
    Added second([&] { ++calls; });
    later = second.source;
    first.signal();
    second.signal();
    // Two sources were due, but only the first is called and counted.
    EXPECT_EQ(loop->run_once(), 1u);
    EXPECT_EQ(calls, 0);
}

TEST(RunLoop, ThrowingCallbackLeavesTheRestOfThePassPending)
{
    auto loop = RunLoop::current();
    int b_calls = 0;
    Added a([] { throw std::runtime_error("callback failed"); });
    Added b([&] { ++b_calls; });
    a.signal();
    b.signal();
    EXPECT_THROW(loop->run_once(), std::runtime_error);
    EXPECT_EQ(b_calls, 0);
    // One call and not two: the throwing source used up its signal, while b kept its own.
    EXPECT_EQ(loop->run_once(), 1u);
    EXPECT_EQ(b_calls, 1);
}

TEST(RunLoop, WaitEndsOnASignalFromAnotherThreadOrTheTimeout)
{
    auto loop = RunLoop::current();
    int calls = 0;
    Added a([&] { ++calls; });

    auto start = Clock::now();
    // Nothing is pending, so the pass waits out its whole timeout and returns 0.
    EXPECT_EQ(loop->run_once(30ms), 0u);
    EXPECT_GE(Clock::now() - start, 30ms);

    std::thread signaller([&] {
        std::this_thread::sleep_for(20ms);
        a.signal();
    });
    start = Clock::now();
    std::size_t called = 0;
    // Repeats, since a pass may return without having called anything. One pass may wait 10 s, so
    // a lost wake-up breaks the 5 s limit below.
    while (called == 0 && Clock::now() - start < 5s)
        called = loop->run_once(10s);
    signaller.join();
    EXPECT_EQ(called, 1u);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(calls, 1);
}

TEST(RunLoop, RunGoesOnUntilStopped)
{
    auto loop = RunLoop::current();
    std::atomic<int> calls{0};
    Added a([&] { ++calls; });
    std::thread worker([&] {
        for (int i = 1; i <= 3; ++i) {
            a.signal();
            // Waits for the call before signalling again; otherwise the signals could merge and
            // the count would stay below 3.
            while (calls.load() < i)
                std::this_thread::yield();
        }
        loop->stop();
    });
    loop->run();
    worker.join();
    EXPECT_EQ(calls.load(), 3);

    // A stop made before the run ends it at once, and only that run.
    loop->stop();
    loop->run();
    a.signal();
    EXPECT_EQ(loop->run_once(), 1u);
    EXPECT_EQ(calls.load(), 4);
}

TEST(RunLoop, MisuseIsFatal)
{
    // A failed assertion aborts the process, so the misuse happens in a child and the test reads
    // what it printed.
    auto outcome = tessel::test::run_in_child([] {
        auto loop = RunLoop::current();
        // A pass made from a thread that doesn't own the loop.
        std::thread([&] { loop->run_once(); }).join();
    });
    EXPECT_TRUE(outcome.aborted);
    auto head = tessel::test::report_head(outcome.stderr_text);
    // rfind() with position 0 matches only at the start: the report has to open with the source
    // file's path.
    EXPECT_EQ(head.rfind("src/object-store/src/util/run_loop.cpp:", 0), 0u) << head;
    EXPECT_NE(head.find("Assertion failed: ::pthread_equal(m_thread, ::pthread_self())"), std::string::npos) << head;

    outcome = tessel::test::run_in_child([] {
        auto loop = RunLoop::current();
        auto source = std::make_shared<FunctionSource>([] {});
        loop->add_source(source);
        // Adding a source that is already on the loop.
        loop->add_source(source);
    });
    EXPECT_TRUE(outcome.aborted);
    EXPECT_NE(outcome.stderr_text.find("Assertion failed: std::find("), std::string::npos) << outcome.stderr_text;

    outcome = tessel::test::run_in_child([] {
        auto loop = RunLoop::current();
        auto source = std::make_shared<FunctionSource>([] {});
        loop->add_source(source);
        loop->invalidate(*source);
        // An invalidated source can't be added again, not even to the loop it came from.
        loop->add_source(source);
    });
    EXPECT_TRUE(outcome.aborted);
    EXPECT_NE(outcome.stderr_text.find("Assertion failed: source->is_valid()"), std::string::npos)
        << outcome.stderr_text;
}

} // namespace

namespace {

TEST(RunLoopTasks, PostedTasksTimersAndSourcesRunInOrderOnTheLoopThread)
{
    auto loop = RunLoop::current();
    std::vector<std::string> order;
    auto start = Clock::now();
    loop->add_timer(30ms, [&] { order.push_back("timer 30"); });
    auto cancelled = loop->add_timer(5ms, [&] { order.push_back("cancelled"); });
    loop->add_timer(10ms, [&] { order.push_back("timer 10 a"); });
    loop->add_timer(10ms, [&] { order.push_back("timer 10 b"); });
    EXPECT_TRUE(loop->cancel_timer(cancelled));
    // The second cancel finds no such timer and says so.
    EXPECT_FALSE(loop->cancel_timer(cancelled));
    // Joined before the first pass, so both tasks are queued by then, in the order posted.
    std::thread([&] {
        loop->post([&] { order.push_back("posted 1"); });
        loop->post([&] {
            order.push_back("posted 2");
            // Posted from a task: the next pass runs it, not this one.
            loop->post([&] { order.push_back("posted 3"); });
        });
    }).join();
    Added source([&] { order.push_back("source"); });
    source.signal();

    // Idle also means no timer left, so this call sleeps until the 30 ms timer has run.
    EXPECT_TRUE(loop->run_until_idle());
    EXPECT_GE(Clock::now() - start, 30ms);
    // A pass runs its posted tasks, then its due timers, then its sources;
    // how many timers are due at the first pass depends on the machine.
    auto only = [&](const char* prefix) {
        std::vector<std::string> some;
        for (auto& entry : order) {
            if (entry.rfind(prefix, 0) == 0)
                some.push_back(entry);
        }
        return some;
    };
    // Three posted tasks, three timers and the source; the cancelled timer leaves no entry.
    ASSERT_EQ(order.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 2),
              (std::vector<std::string>{"posted 1", "posted 2"}));
    EXPECT_EQ(only("timer"), (std::vector<std::string>{"timer 10 a", "timer 10 b", "timer 30"}));
    // The source runs at the end of the first pass and "posted 3" in the second.
    EXPECT_LT(std::find(order.begin(), order.end(), "source"), std::find(order.begin(), order.end(), "posted 3"));
    EXPECT_FALSE(loop->has_work());
}

TEST(RunLoopTasks, AThrowingTaskLeavesTheRestForTheNextPass)
{
    auto loop = RunLoop::current();
    int ran = 0;
    loop->post([] { throw std::runtime_error("boom"); });
    loop->post([&] { ++ran; });
    EXPECT_THROW(loop->run_once(), std::runtime_error);
    EXPECT_EQ(ran, 0);
    EXPECT_TRUE(loop->has_work());
    // Would throw again if the failed task had stayed in the queue.
    EXPECT_TRUE(loop->run_until_idle());
    EXPECT_EQ(ran, 1);
}

TEST(RunLoopTasks, PostAndWaitRunsOnTheLoopAndCarriesItsException)
{
    std::shared_ptr<RunLoop> loop;
    std::atomic<bool> ready{false};
    std::thread::id ran_on;
    std::thread owner([&] {
        loop = RunLoop::current();
        // Set after `loop` is assigned: the atomic store makes the pointer visible to the thread
        // that waits for it.
        ready = true;
        loop->run();
    });
    while (!ready)
        std::this_thread::yield();
    // The owner may not have reached run() yet; the task then waits in the queue. The call returns
    // after the task has run, so `ran_on` can be read without a lock.
    loop->post_and_wait([&] { ran_on = std::this_thread::get_id(); });
    EXPECT_EQ(ran_on, owner.get_id());
    // The exception goes to the waiting caller. If it left run() instead, it would end the owner's
    // thread function and with it the process.
    EXPECT_THROW(loop->post_and_wait([] { throw std::logic_error("refused"); }), std::logic_error);
    loop->stop();
    owner.join();
}

TEST(RunLoopTasks, IdleWaitsForWorkTheBusyAnswerPromises)
{
    // Another thread will signal a source of this loop: idle must not be
    // declared while it says the work is on its way.
    auto loop = RunLoop::current();
    std::atomic<bool> delivered{false};
    std::atomic<bool> on_its_way{true};
    Added source([&] { delivered = true; });
    std::thread worker([&] {
        // Gives the loop time to find nothing pending while the answer is still busy.
        std::this_thread::sleep_for(50ms);
        source.signal();
        on_its_way = false;
    });
    EXPECT_TRUE(loop->run_until_idle([&] { return on_its_way.load(); }));
    worker.join();
    // The signal came before the answer changed, so the pass that follows
    // the last busy answer delivers it.
    loop->run_until_idle();
    EXPECT_TRUE(delivered);
}

TEST(RunLoopTasks, StopEndsARunUntilIdle)
{
    auto loop = RunLoop::current();
    // Keeps the loop from being idle for 10 s, so an early return can come only from the stop.
    auto timer = loop->add_timer(10s, [] {});
    loop->post([&] { loop->stop(); });
    auto start = Clock::now();
    // False tells a stopped run from an idle one.
    EXPECT_FALSE(loop->run_until_idle());
    EXPECT_LT(Clock::now() - start, 5s);
    // The stop left the timer in place. Cancelling it also keeps it out of later tests on this
    // loop.
    EXPECT_TRUE(loop->cancel_timer(timer));
}

// try_post() takes a plain function and a pointer to its data, so the vector has to live until the
// task has run.
void append_one(void* numbers)
{
    static_cast<std::vector<int>*>(numbers)->push_back(1);
}

TEST(RunLoopTasks, TryPostTakesItsTurnWithPostedTasksAndWakesTheLoop)
{
    auto loop = RunLoop::current();
    std::vector<int> numbers;
    loop->post([&] { numbers.push_back(0); });
    std::thread worker([&] {
        // Holds the worker back so that the first pass finds one task.
        std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(loop->try_post(append_one, &numbers));
        loop->post([&] { numbers.push_back(2); });
    });
    // The first pass finds the task posted before it; the second waits for
    // the wake-up of the other thread's post.
    EXPECT_EQ(loop->run_once(), 1u);
    auto start = Clock::now();
    while (numbers.size() < 3 && Clock::now() - start < 5s)
        loop->run_once(5000ms);
    worker.join();
    // Tasks from post() and try_post() share one queue, so they run in the order they were handed
    // in.
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2}));
    EXPECT_LT(Clock::now() - start, 5s);
}

TEST(RunLoopTasks, TryPostToAStoppedLoopWaitsForItsNextPass)
{
    auto loop = RunLoop::current();
    std::vector<int> numbers;
    loop->stop();
    std::thread([&] { EXPECT_TRUE(loop->try_post(append_one, &numbers)); }).join();
    // Uses up the stop and returns without a pass; the task stays queued for the run below.
    loop->run();
    EXPECT_TRUE(numbers.empty()) << "a stop made before the run ends it before any pass";
    EXPECT_TRUE(loop->run_until_idle());
    EXPECT_EQ(numbers, std::vector<int>{1});
}

} // namespace
