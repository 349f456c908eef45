#include <util/event_loop_dispatcher.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace tessel::util;
using namespace std::chrono_literals;

namespace {

using IntDispatcher = EventLoopDispatcher<void(int)>;

std::size_t run_pass(std::chrono::milliseconds timeout = 0ms)
{
    return RunLoop::current()->run_once(timeout);
}

void on_worker(const std::function<void()>& work)
{
    std::thread(work).join();
}

TEST(EventLoopDispatcher, OwnerThreadCallsRunAtOnceAlsoInsideADelivery)
{
    std::vector<std::string> events;
    std::function<void(int)> self;
    IntDispatcher dispatch([&](int n) {
        events.push_back("begin " + std::to_string(n));
        if (n == 1)
            self(2);
        events.push_back("end " + std::to_string(n));
    });
    self = dispatch;

    dispatch(0);
    EXPECT_EQ(events, (std::vector<std::string>{"begin 0", "end 0"}));

    events.clear();
    on_worker([&] { dispatch(1); });
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(run_pass(), 1u);
    EXPECT_EQ(events, (std::vector<std::string>{"begin 1", "begin 2", "end 2", "end 1"}));
    self = nullptr;
}

TEST(EventLoopDispatcher, WorkerCallsArriveInCallOrderOnTheOwnerWithinOneFiring)
{
    const auto owner = std::this_thread::get_id();
    std::vector<int> seen;
    bool foreign_thread = false;
    IntDispatcher dispatch([&](int n) {
        seen.push_back(n);
        foreign_thread |= std::this_thread::get_id() != owner;
    });
    on_worker([&] {
        for (int n = 1; n <= 3; ++n)
            dispatch(n);
    });
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(run_pass(), 1u);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(foreign_thread);
    EXPECT_EQ(run_pass(), 0u);
}

TEST(EventLoopDispatcher, DeliversAfterEveryCopyIsGoneAndThenLetsGo)
{
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> alive = token;
    std::vector<int> seen;
    auto dispatch = std::make_unique<IntDispatcher>([&seen, token = std::move(token)](int n) {
        seen.push_back(n);
    });
    std::thread worker([copy = *dispatch]() mutable {
        copy(7);
        copy(8);
        // The worker's copy goes with the thread.
    });
    dispatch.reset();
    worker.join();

    EXPECT_FALSE(alive.expired());
    EXPECT_EQ(run_pass(), 1u);
    EXPECT_EQ(seen, (std::vector<int>{7, 8}));
    // The function went with the state, which the run-loop source owned: the
    // source is gone from the loop.
    EXPECT_TRUE(alive.expired());
    EXPECT_EQ(run_pass(), 0u);
}

TEST(EventLoopDispatcher, ArgumentsAreTakenAtTheCall)
{
    std::string seen_text;
    int seen_number = 0;
    std::vector<int> seen_list;
    EventLoopDispatcher<void(const std::string&, std::unique_ptr<int>&&, std::vector<int>)> dispatch(
        [&](const std::string& text, std::unique_ptr<int>&& number, std::vector<int> list) {
            seen_text = text;
            seen_number = *number;
            seen_list = std::move(list);
        });
    on_worker([&] {
        std::string text = "at the call";
        std::vector<int> list{1, 2};
        dispatch(text, std::make_unique<int>(5), list);
        text = "changed afterwards";
        list.push_back(3);
    });
    EXPECT_EQ(run_pass(), 1u);
    EXPECT_EQ(seen_text, "at the call");
    EXPECT_EQ(seen_number, 5);
    EXPECT_EQ(seen_list, (std::vector<int>{1, 2}));
}

// A call that throws is taken off the queue before it runs: it never runs
// again, and the calls queued behind it come with the next firing without a
// further call to bring them.
TEST(EventLoopDispatcher, ACallThatThrowsLeavesTheRestToTheNextFiring)
{
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> alive = token;
    std::vector<int> seen;
    auto dispatch = std::make_unique<IntDispatcher>([&seen, token = std::move(token)](int n) {
        seen.push_back(n);
        if (n < 0)
            throw std::runtime_error("refused");
    });
    on_worker([&] {
        (*dispatch)(1);
        (*dispatch)(-2);
        (*dispatch)(3);
        (*dispatch)(4);
    });
    EXPECT_THROW(run_pass(), std::runtime_error);
    EXPECT_EQ(seen, (std::vector<int>{1, -2}));
    EXPECT_EQ(run_pass(), 1u);
    EXPECT_EQ(seen, (std::vector<int>{1, -2, 3, 4}));
    EXPECT_EQ(run_pass(), 0u);

    // The last call throwing still ends the pending state, so the dispatcher
    // is freed once its copies are gone.
    on_worker([&] { (*dispatch)(-5); });
    dispatch.reset();
    EXPECT_FALSE(alive.expired());
    EXPECT_THROW(run_pass(), std::runtime_error);
    EXPECT_EQ(seen.back(), -5);
    EXPECT_TRUE(alive.expired());
    EXPECT_EQ(run_pass(), 0u);
}

// The function runs without the dispatcher's lock: a worker that queues a
// call meanwhile is not held up, so the function may wait for that worker
// (as a test reset joins the sync thread from script code).
TEST(EventLoopDispatcher, AWorkerQueuingWhileTheFunctionRunsIsNotHeldUp)
{
    std::vector<int> seen;
    bool worker_got_through = false;
    std::promise<void> queued;
    auto done = queued.get_future();
    std::thread worker;
    std::function<void(int)> self;
    IntDispatcher dispatch([&](int n) {
        seen.push_back(n);
        if (n != 1)
            return;
        worker = std::thread([&, copy = self] {
            copy(2);
            queued.set_value();
        });
        // Joined only after the pass, so that a worker held up by the
        // delivery fails the test instead of hanging it.
        worker_got_through = done.wait_for(5s) == std::future_status::ready;
    });
    self = dispatch;
    on_worker([&] { dispatch(1); });
    EXPECT_EQ(run_pass(), 1u);
    EXPECT_TRUE(worker_got_through);
    done.wait();
    worker.join();
    EXPECT_EQ(seen, (std::vector<int>{1}));
    EXPECT_EQ(run_pass(), 1u);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    self = nullptr;
}

TEST(EventLoopDispatcher, AnEmptyFunctionFailsWhereItWouldRun)
{
    IntDispatcher dispatch(nullptr);
    EXPECT_THROW(dispatch(1), std::bad_function_call);
    on_worker([&] { EXPECT_NO_THROW(dispatch(2)); });
    EXPECT_THROW(run_pass(), std::bad_function_call);
    EXPECT_EQ(run_pass(), 0u);
}

// Workers call at once while the owner delivers: every call arrives once, and
// each worker's calls in the order it made them.
TEST(EventLoopDispatcher, StressConcurrentWorkersKeepTheirOrder)
{
    constexpr int workers = 4;
    constexpr int calls = 2000;
    std::vector<std::vector<int>> seen(workers);
    std::size_t total = 0;
    EventLoopDispatcher<void(int, int)> dispatch([&](int worker, int n) {
        seen[worker].push_back(n);
        ++total;
    });
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            for (int n = 0; n < calls; ++n) {
                dispatch(w, n);
                if (n % 64 == 0)
                    std::this_thread::yield();
            }
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (total < std::size_t(workers) * calls && std::chrono::steady_clock::now() < deadline)
        run_pass(100ms);
    for (auto& t : threads)
        t.join();
    run_pass();
    ASSERT_EQ(total, std::size_t(workers) * calls);
    for (int w = 0; w < workers; ++w) {
        ASSERT_EQ(seen[w].size(), std::size_t(calls)) << "worker " << w;
        for (int n = 0; n < calls; ++n)
            ASSERT_EQ(seen[w][n], n) << "worker " << w;
    }
}

} // namespace
