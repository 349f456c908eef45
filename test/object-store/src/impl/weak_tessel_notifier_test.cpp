/*
 * Drives a weak notifier entry, instantiated on a small fake handle, against the run loop of the
 * thread that owns it. A test calls `notify()` on the entry, which only marks a signal, and the
 * fake's own `notify()` runs later inside `run_once()`, whose result counts the signals handled.
 * Tests that use a second thread join it before they read the fake's plain fields. Fatal paths run
 * in a child process, so an abort does not end the test program.
 */
#include <impl/weak_tessel_notifier.hpp>

#include <support/fatal_report.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using namespace tessel;
using tessel::util::RunLoop;

namespace {

// Stands in for the handle: what the entry reads of it is its configuration's
// execution context and its `notify()`.
struct FakeTessel {
    struct Config {
        util::Optional<AbstractExecutionContextID> execution_context;
    };

    Config m_config;
    std::atomic<int> notified{0};
    pthread_t notified_on{};
    std::function<void()> on_notify;
    std::function<void()> on_destroy;

    const Config& config() const
    {
        return m_config;
    }
    void notify()
    {
        // The thread is recorded before the hook runs, because the hook may drop the owner's
        // reference to this object.
        notified_on = ::pthread_self();
        ++notified;
        if (on_notify)
            on_notify();
    }
    // By the time this hook runs the last strong reference is gone, so weak references to the
    // handle have already expired and a hook can find its entry only by address.
    ~FakeTessel()
    {
        if (on_destroy)
            on_destroy();
    }
};

using Notifier = _impl::BasicWeakTesselNotifier<FakeTessel>;

std::shared_ptr<FakeTessel> make_tessel(util::Optional<AbstractExecutionContextID> context = util::none)
{
    auto tessel = std::make_shared<FakeTessel>();
    tessel->m_config.execution_context = context;
    return tessel;
}

TEST(WeakTesselNotifier, BoundEntryWakesItsHandleOnceInAPassOfItsThread)
{
    auto loop = RunLoop::current();
    auto tessel = make_tessel();
    // The second argument is the cache flag; the third binds the entry at once to the constructing
    // thread.
    Notifier entry(tessel, true, true);
    std::thread listener([&] {
        for (int i = 0; i < 10; ++i)
            entry.notify();
    });
    // Joining first puts all ten signals before the pass, so the single call counted below shows
    // that they merge into one.
    listener.join();
    EXPECT_EQ(tessel->notified, 0);
    EXPECT_EQ(loop->run_once(), 1u);
    EXPECT_EQ(loop->run_once(), 0u);
    EXPECT_EQ(tessel->notified, 1);
    EXPECT_TRUE(::pthread_equal(tessel->notified_on, ::pthread_self()));
}

TEST(WeakTesselNotifier, DroppedHandleIsNotCalled)
{
    auto loop = RunLoop::current();
    auto tessel = make_tessel();
    // Kept only for comparison; it must not be dereferenced once the handle is reset.
    FakeTessel* address = tessel.get();
    Notifier entry(tessel, true, true);
    EXPECT_EQ(entry.tessel(), tessel);
    EXPECT_FALSE(entry.expired());

    entry.notify();
    tessel.reset();
    EXPECT_TRUE(entry.expired());
    EXPECT_EQ(entry.tessel(), nullptr);
    // The address still matches after expiry, which lets an owner find the entry of a handle that
    // is gone.
    EXPECT_TRUE(entry.is_for_tessel(address));
    // The pass finds the signal pending and the handle gone.
    EXPECT_EQ(loop->run_once(), 1u);
    entry.notify();
    EXPECT_EQ(loop->run_once(), 1u);
}

TEST(WeakTesselNotifier, UnboundEntryIgnoresSignalsUntilBound)
{
    auto loop = RunLoop::current();
    auto tessel = make_tessel();
    Notifier entry(tessel, true, false);
    entry.notify();
    EXPECT_EQ(loop->run_once(), 0u);
    EXPECT_EQ(tessel->notified, 0);

    // Bound on the thread that takes the handle over, for a binding context.
    int script_context = 0;
    // The address of the local integer serves as the context's identity.
    AnyExecutionContextID consumer{util::Optional<AbstractExecutionContextID>(&script_context)};
    // These two flags fix the order: the worker binds, this thread signals, and only then does the
    // worker run its loop.
    std::atomic<bool> bound{false}, signalled{false};
    std::atomic<std::size_t> consumer_calls{0};
    pthread_t consumer_thread{};
    std::thread worker([&] {
        consumer_thread = ::pthread_self();
        // Binding must happen on the worker, since the signal is delivered to the loop of the
        // thread that binds.
        entry.bind_to_execution_context(consumer);
        bound = true;
        while (!signalled)
            std::this_thread::yield();
        // The timeout bounds the wait, so a lost signal shows up as a failed count and not as a
        // hang.
        consumer_calls = RunLoop::current()->run_once(std::chrono::seconds(10));
    });
    while (!bound)
        std::this_thread::yield();
    entry.notify();
    signalled = true;
    worker.join();
    EXPECT_EQ(loop->run_once(), 0u);
    EXPECT_EQ(consumer_calls, 1u);
    EXPECT_EQ(tessel->notified, 1);
    EXPECT_TRUE(::pthread_equal(tessel->notified_on, consumer_thread));
    // The handle was opened without a context, so this match comes from the binding, which also
    // ends the match with the plain thread identity.
    EXPECT_TRUE(entry.is_cached_for_execution_context(consumer));
    EXPECT_FALSE(entry.is_cached_for_execution_context(AnyExecutionContextID()));
}

TEST(WeakTesselNotifier, ReuseNeedsTheCacheFlagAndTheSameExecutionContext)
{
    int a = 0, b = 0;
    using Context = util::Optional<AbstractExecutionContextID>;
    const AnyExecutionContextID this_thread;
    AnyExecutionContextID other_thread = this_thread;
    // A default-constructed identity stands for the thread that constructs it, so it is built on
    // another thread while this one is still alive.
    std::thread([&] { other_thread = AnyExecutionContextID(); }).join();
    const AnyExecutionContextID context_a{Context(&a)}, context_b{Context(&b)};

    struct Case {
        bool cache;
        Context opened_with;
        AnyExecutionContextID asked;
        bool reusable;
    };
    // A row is reusable only if its flag is set and the asked identity equals the one it was
    // opened with; a handle opened without a context belongs to the thread that made the entry.
    const Case cases[] = {
        {true, util::none, this_thread, true},    {true, util::none, other_thread, false},
        {true, util::none, context_a, false},     {true, Context(&a), context_a, true},
        {true, Context(&a), context_b, false},    {true, Context(&a), this_thread, false},
        {false, util::none, this_thread, false},  {false, Context(&a), context_a, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto tessel = make_tessel(cases[i].opened_with);
        Notifier entry(tessel, cases[i].cache, false);
        EXPECT_EQ(entry.is_cached_for_execution_context(cases[i].asked), cases[i].reusable) << "case " << i;
        EXPECT_TRUE(entry.is_for_tessel(tessel.get()));
        EXPECT_FALSE(entry.is_for_tessel(nullptr));
    }
}

// The owner drops the handle while it is being notified; the callback's strong
// reference is then the last, and releasing it destroys the handle, which
// takes its entry, and with it the signal, out of the registry while the
// signal's callback is still running.
TEST(WeakTesselNotifier, HandleDestroyedAtTheEndOfItsNotificationTakesItsEntryAway)
{
    auto loop = RunLoop::current();
    std::vector<Notifier> registry;
    auto tessel = make_tessel();
    FakeTessel* address = tessel.get();
    registry.emplace_back(tessel, true, true);
    bool alive_in_notify = false;
    tessel->on_notify = [&] {
        tessel.reset();
        // Reading the registry here is valid because the entry is erased only after this callback
        // returns and the last reference goes.
        alive_in_notify = !registry.front().expired();
    };
    address->on_destroy = [&] {
        for (auto it = registry.begin(); it != registry.end(); ++it) {
            if (it->is_for_tessel(address)) {
                registry.erase(it);
                // The erase invalidates the iterator, so the loop must stop here.
                break;
            }
        }
    };
    registry.front().notify();
    EXPECT_EQ(loop->run_once(), 1u);
    EXPECT_TRUE(alive_in_notify);
    EXPECT_EQ(tessel, nullptr);
    EXPECT_TRUE(registry.empty());
    EXPECT_EQ(loop->run_once(), 0u);
}

TEST(WeakTesselNotifier, BindingTwiceIsFatal)
{
    auto outcome = tessel::test::run_in_child([] {
        auto tessel = make_tessel();
        // The constructor already binds, which makes the explicit call below the second binding.
        Notifier entry(tessel, true, true);
        entry.bind_to_execution_context(AnyExecutionContextID());
    });
    EXPECT_TRUE(outcome.aborted);
    auto head = tessel::test::report_head(outcome.stderr_text);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(head.rfind("src/object-store/src/impl/weak_tessel_notifier.hpp:", 0), 0u) << head;
    EXPECT_NE(head.find(": [tessel-core-5.23.8] Assertion failed: !m_signal\n"), std::string::npos) << head;
}

} // namespace
