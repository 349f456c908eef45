#include <module/tessel_module.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace tessel::module;
using namespace std::chrono_literals;

namespace {

using Handler = TesselModule::Handler;

Handler handler(std::function<void(const std::string&)> f)
{
    return std::make_shared<const std::function<void(const std::string&)>>(std::move(f));
}

TEST(TesselModule, EmitCallsTheEventsHandlersInOrderWithTheSameObject)
{
    auto module = std::make_shared<TesselModule>();
    std::vector<std::string> calls;
    module->emit_event("nobody", "{}");
    auto a = handler([&](const std::string& json) { calls.push_back("a " + json); });
    auto b = handler([&](const std::string& json) { calls.push_back("b " + json); });
    module->add_listener("change", a);
    module->add_listener("change", b);
    module->add_listener("change", a); // kept in its first place
    module->add_listener("other", b);
    module->emit_event("change", "{\"x\":1}");
    EXPECT_EQ(calls, (std::vector<std::string>{"a {\"x\":1}", "b {\"x\":1}"}));

    calls.clear();
    module->remove_listener("change", a);
    module->remove_listener("change", a);
    module->remove_listener("unknown", a);
    module->emit_event("change", "1");
    EXPECT_EQ(calls, std::vector<std::string>{"b 1"});
}

TEST(TesselModule, HandlersMayChangeTheSetDuringAnEmit)
{
    auto module = std::make_shared<TesselModule>();
    std::vector<std::string> calls;
    Handler late = handler([&](const std::string&) { calls.push_back("late"); });
    Handler second;
    Handler first = handler([&](const std::string&) {
        calls.push_back("first");
        module->remove_listener("e", first);
        module->remove_listener("e", second);
        module->add_listener("e", late);
    });
    second = handler([&](const std::string&) { calls.push_back("second"); });
    module->add_listener("e", first);
    module->add_listener("e", second);
    // The emit under way keeps its copy of the set.
    module->emit_event("e", "null");
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
    calls.clear();
    module->emit_event("e", "null");
    EXPECT_EQ(calls, std::vector<std::string>{"late"});
}

// A bridge whose script thread is a plain thread run by the test.
class ThreadBridge : public Bridge {
public:
    explicit ThreadBridge(Executor executor)
        : m_executor(executor)
    {
    }
    Executor executor() const override
    {
        return m_executor;
    }
    void run_on_script_thread(std::function<void()> block) override
    {
        blocks.push_back(std::move(block));
    }
    JSGlobalContextRef script_context() override
    {
        return context;
    }
    void attach_failed(std::exception_ptr error) override
    {
        failure = error;
    }

    std::vector<std::function<void()>> blocks;
    JSGlobalContextRef context = nullptr;
    std::exception_ptr failure;

private:
    Executor m_executor;
};

TEST(TesselModule, TheRemoteDebugExecutorIsRefusedAndNothingIsAttached)
{
    auto module = std::make_shared<TesselModule>();
    auto bridge = std::make_shared<ThreadBridge>(Bridge::Executor::RemoteDebug);
    try {
        module->set_bridge(bridge);
        FAIL();
    }
    catch (const PlatformException& e) {
        EXPECT_EQ(e.name, "Invalid Executor");
        EXPECT_EQ(e.reason, "Chrome debug mode not supported in Release builds");
    }
    EXPECT_TRUE(bridge->blocks.empty());
    EXPECT_EQ(module->bridge(), bridge);
}

TEST(TesselModule, TheAttachBlockDoesNothingOnceTheModuleOrTheBridgeIsGone)
{
    auto module = std::make_shared<TesselModule>();
    auto bridge = std::make_shared<ThreadBridge>(Bridge::Executor::Context);
    module->set_bridge(bridge);
    ASSERT_EQ(bridge->blocks.size(), 1u);
    auto block = bridge->blocks[0];
    module.reset();
    // With the module gone the block must not reach for the context, which
    // here is none and would make the binding fail.
    block();
    EXPECT_FALSE(bridge->failure);
}

// Until an attach after `before` steps has taken one more. The guard only
// catches a hang: the step is counted as soon as the attach finds the
// previous thread unfinished.
void wait_for_an_attach_step(unsigned long before)
{
    auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (attach_wait_steps() == before && std::chrono::steady_clock::now() < guard)
        std::this_thread::sleep_for(1ms);
    ASSERT_GT(attach_wait_steps(), before) << "no attach waited";
}

TEST(TesselModule, AnAttachWaitsInTenthsOfASecondUntilThePreviousScriptThreadFinished)
{
    std::promise<void> first_attached;
    std::promise<void> release_first;
    std::atomic<bool> first_finished{false};
    std::thread first([&] {
        JSGlobalContextRef context = JSGlobalContextCreate(nullptr);
        EXPECT_EQ(attach_to_script_thread([&] { return context; }), 0u);
        first_attached.set_value();
        release_first.get_future().wait();
        JSGlobalContextRelease(context);
        first_finished = true;
        finish_script_thread();
    });
    first_attached.get_future().wait();

    unsigned steps = 0;
    bool first_was_finished = false;
    JSGlobalContextRef second_context = nullptr;
    const unsigned long waited_before = attach_wait_steps();
    std::thread second([&] {
        steps = attach_to_script_thread([&] {
            first_was_finished = first_finished;
            second_context = JSGlobalContextCreate(nullptr);
            return second_context;
        });
        JSGlobalContextRelease(second_context);
    });
    // Released once the second attach is seen waiting.
    wait_for_an_attach_step(waited_before);
    release_first.set_value();
    first.join();
    second.join();
    EXPECT_TRUE(first_was_finished);
    EXPECT_GE(steps, 1u);

    // A thread that ended without saying so counts as finished too.
    std::thread([&] {
        JSGlobalContextRef context = JSGlobalContextCreate(nullptr);
        EXPECT_EQ(attach_to_script_thread([&] { return context; }), 0u);
        JSGlobalContextRelease(context);
    }).join();
}

TEST(TesselModule, AThreadThatAttachesAgainAfterFinishingIsWaitedForAgain)
{
    // A test's thread serves one script context after another; the next
    // thread's attach must wait for its second finish, and the release
    // comes once it is seen waiting.
    auto round = [](bool& was_finished) {
        std::promise<void> attached_again;
        std::promise<void> release;
        std::atomic<bool> finished_again{false};
        std::thread serving([&] {
            JSGlobalContextRef context = JSGlobalContextCreate(nullptr);
            attach_to_script_thread([&] { return context; });
            finish_script_thread();
            EXPECT_EQ(attach_to_script_thread([&] { return context; }), 0u);
            attached_again.set_value();
            release.get_future().wait();
            JSGlobalContextRelease(context);
            finished_again = true;
            finish_script_thread();
            // The thread lives on: only the finish lets the next attach go on.
            std::this_thread::sleep_for(300ms);
        });
        attached_again.get_future().wait();
        unsigned steps = 0;
        const unsigned long waited_before = attach_wait_steps();
        std::thread next([&] {
            JSGlobalContextRef context = JSGlobalContextCreate(nullptr);
            steps = attach_to_script_thread([&] {
                was_finished = finished_again;
                return context;
            });
            JSGlobalContextRelease(context);
        });
        wait_for_an_attach_step(waited_before);
        release.set_value();
        next.join();
        serving.join();
        return steps;
    };
    bool was_finished = false;
    EXPECT_GE(round(was_finished), 1u);
    EXPECT_TRUE(was_finished);
}

} // namespace
