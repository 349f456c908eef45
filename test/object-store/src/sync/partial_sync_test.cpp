#include <sync/partial_sync.hpp>

#include <support/session_support.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace tessel;
using namespace std::chrono_literals;

namespace {

// Waits up to `limit` for `done`, polling; false when it never held.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(WorkQueue, AQueueWithoutJobsStartsNoThread)
{
    ASSERT_TRUE(test::is_single_threaded());
    {
        partial_sync::WorkQueue queue;
        EXPECT_TRUE(test::is_single_threaded());
    }
    EXPECT_TRUE(test::is_single_threaded());
}

TEST(WorkQueue, JobsRunInOrderOnOneWorkerThatEndsWhenIdle)
{
    partial_sync::WorkQueue queue;
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    auto job = [&](int n) {
        return [&, n] {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(n);
            threads.push_back(std::this_thread::get_id());
        };
    };
    for (int n = 0; n < 20; ++n)
        queue.enqueue(job(n));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return order.size() == 20;
    }));
    for (int n = 0; n < 20; ++n) {
        EXPECT_EQ(order[n], n);
        EXPECT_EQ(threads[n], threads[0]);
    }
    EXPECT_NE(threads[0], std::this_thread::get_id());

    // After the idle window the worker has ended; the next job gets a new one.
    ASSERT_TRUE(eventually([] { return test::is_single_threaded(); }, 3000ms));
    queue.enqueue(job(20));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return order.size() == 21;
    }));
    EXPECT_NE(threads[20], std::this_thread::get_id());
}

TEST(WorkQueue, DestructionFinishesTheRunningBatchAndDropsTheRest)
{
    auto queue = std::make_unique<partial_sync::WorkQueue>();
    std::atomic<bool> started{false}, release{false}, first_done{false}, second_ran{false};
    queue->enqueue([&] {
        started = true;
        eventually([&] { return release.load(); });
        first_done = true;
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    // Queued behind the running batch, so never run.
    queue->enqueue([&] { second_ran = true; });

    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        queue.reset();
        destroyed = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(destroyed.load());
    release = true;
    destroyer.join();
    EXPECT_TRUE(first_done.load());
    EXPECT_FALSE(second_ran.load());
}

} // namespace
