#include <jsc/jsc_script_thread.hpp>

#include <util/run_loop.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

using namespace tessel;

namespace {

struct Note {
    int runs = 0;
    pthread_t ran_on{};
};

void note(void* p)
{
    auto n = static_cast<Note*>(p);
    ++n->runs;
    n->ran_on = pthread_self();
}

TEST(ScriptThread, WorkForTheScriptThreadRunsThereOnly)
{
    jsc::set_script_thread();
    Note n;
    jsc::run_on_script_thread(note, &n);
    EXPECT_EQ(n.runs, 1);
    std::thread([&] { jsc::run_on_script_thread(note, &n); }).join();
    EXPECT_EQ(n.runs, 1);
    util::RunLoop::current()->run_once(std::chrono::milliseconds(1000));
    EXPECT_EQ(n.runs, 2);
    EXPECT_TRUE(pthread_equal(n.ran_on, pthread_self()));
}

// Work from a finalizing thread is a posted task of the script thread's loop
// like any other, so it keeps its place among them.
TEST(ScriptThread, WorkFromOtherThreadsRunsInTurnWithTheLoopsPostedTasks)
{
    jsc::set_script_thread();
    auto loop = util::RunLoop::current();
    std::vector<std::string> order;
    static std::vector<std::string>* s_order = nullptr;
    s_order = &order;
    loop->post([&] { order.push_back("posted before"); });
    std::thread([&] {
        jsc::run_on_script_thread([](void*) { s_order->push_back("finalized"); }, nullptr);
        loop->post([&] { order.push_back("posted after"); });
    }).join();
    EXPECT_TRUE(loop->run_until_idle());
    EXPECT_EQ(order, (std::vector<std::string>{"posted before", "finalized", "posted after"}));
    s_order = nullptr;
}

TEST(ScriptThread, TheLastThreadSetIsTheScriptThread)
{
    // This thread was the script thread before the other.
    jsc::set_script_thread();
    Note on_other, on_this;
    std::atomic<bool> set{false};
    std::shared_ptr<util::RunLoop> other_loop;
    std::thread other([&] {
        jsc::set_script_thread();
        other_loop = util::RunLoop::current();
        set = true;
        other_loop->run();
    });
    while (!set)
        std::this_thread::yield();
    // This thread is no longer the script thread: its work goes to the other.
    jsc::run_on_script_thread(note, &on_other);
    other_loop->post_and_wait([] {});
    EXPECT_EQ(on_other.runs, 1);
    EXPECT_TRUE(pthread_equal(on_other.ran_on, other.native_handle()));
    other_loop->stop();
    other.join();

    jsc::set_script_thread();
    jsc::run_on_script_thread(note, &on_this);
    EXPECT_EQ(on_this.runs, 1);
    EXPECT_TRUE(pthread_equal(on_this.ran_on, pthread_self()));
    EXPECT_FALSE(util::RunLoop::current()->has_work());
}

} // namespace
