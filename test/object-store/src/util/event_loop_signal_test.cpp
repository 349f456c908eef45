/*
 * Checks how a signal hands a callback to the run loop of the thread that made it. Except in the
 * stress test, a callback reports into a Probe that the test shares with it, so the test can still
 * read the results once the signal and its callback are gone. A test calls notify() from its own
 * or another thread, pumps the loop with run_once(), and compares the returned number of calls
 * with the probe. The replaced operator new and delete serve the allocation test but apply to the
 * whole test program.
 */
#include <util/event_loop_signal.hpp>

#include <support/random_seed.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <thread>
#include <vector>

using namespace tessel::util;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts the allocations of the threads that ask for it.
namespace {
// Per thread, so what starting the worker thread allocates on the test thread stays out of the
// count.
thread_local bool t_count_allocations = false;
std::atomic<std::size_t> g_allocations{0};
} // namespace

// The default array form forwards here too. Nothing in the body may use new itself, or it would
// recurse.
void* operator new(std::size_t size)
{
    if (t_count_allocations)
        ++g_allocations;
    // malloc(0) may return null, which would look like a failure, so an empty request takes one
    // byte.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    // Callers of this form don't test for null; failure has to be an exception.
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
// The compiler may pick this form when it knows the size. free() doesn't need it, so both forms do
// the same.
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

// What a callback saw, kept outside the callback so that a test can look
// after the callback is gone.
struct Probe {
    std::atomic<int> calls{0};
    // Atomic because the callback may be destroyed on another thread than the one that looks.
    std::atomic<bool> destroyed{false};
    pthread_t thread{};
    // Runs inside the callback if set. The probe is shared, so a test can fill this in after the
    // signal is made.
    std::function<void()> during_call;
};

// Marks the probe when the callback, not a moved-from shell, is destroyed.
struct ProbeCallback {
    std::shared_ptr<Probe> probe;

    explicit ProbeCallback(std::shared_ptr<Probe> p)
        : probe(std::move(p))
    {
    }
    // The destructor would suppress the implicit move, and declaring the move removes the copy.
    // One object at a time therefore holds the probe, and its end is the callback's end.
    ProbeCallback(ProbeCallback&&) = default;
    ~ProbeCallback()
    {
        if (probe)
            probe->destroyed = true;
    }
    // The count goes up after the hook, so it counts completed calls. It also reads `probe` again
    // then, so this object must survive whatever the hook does, even dropping the signal.
    void operator()()
    {
        probe->thread = ::pthread_self();
        if (probe->during_call)
            probe->during_call();
        ++probe->calls;
    }
};

using ProbeSignal = EventLoopSignal<ProbeCallback>;

// The calling thread matters: its loop is the one that will run the callback.
std::shared_ptr<ProbeSignal> make_signal(const std::shared_ptr<Probe>& probe)
{
    return std::make_shared<ProbeSignal>(ProbeCallback(probe));
}

TEST(EventLoopSignal, CallbackRunsOnlyInAPassOnItsOwnThread)
{
    auto loop = RunLoop::current();
    auto probe = std::make_shared<Probe>();
    auto signal = make_signal(probe);

    signal->notify();
    // Even on the owning thread, notify() leaves the call for a pass.
    EXPECT_EQ(probe->calls, 0);
    EXPECT_EQ(loop->run_once(), 1u);
    EXPECT_EQ(probe->calls, 1);
    EXPECT_TRUE(::pthread_equal(probe->thread, ::pthread_self()));

    std::thread other([&] {
        signal->notify();
        // The other thread's own loop knows nothing of the signal.
        RunLoop::current()->run_once();
        EXPECT_EQ(probe->calls, 1);
    });
    other.join();
    EXPECT_EQ(probe->calls, 1);
    // The other thread's notify() is still pending here and is delivered by this pass.
    EXPECT_EQ(loop->run_once(), 1u);
    EXPECT_EQ(probe->calls, 2);
    EXPECT_TRUE(::pthread_equal(probe->thread, ::pthread_self()));
}

TEST(EventLoopSignal, SignalsBeforeAPassGiveOneCall)
{
    auto loop = RunLoop::current();
    auto probe = std::make_shared<Probe>();
    auto signal = make_signal(probe);
    std::thread listener([&] {
        for (int i = 0; i < 10; ++i)
            signal->notify();
    });
    listener.join();
    for (int i = 0; i < 5; ++i)
        signal->notify();
    // Ten signals from the other thread and five from this one merge into one call, and nothing is
    // left for the second pass.
    EXPECT_EQ(loop->run_once(), 1u);
    EXPECT_EQ(loop->run_once(), 0u);
    EXPECT_EQ(probe->calls, 1);
}

TEST(EventLoopSignal, NotifyDoesNotAllocate)
{
    auto loop = RunLoop::current();
    auto probe = std::make_shared<Probe>();
    auto signal = make_signal(probe);
    // Two calls in a row cover both cases: nothing pending yet, and a call already pending.
    auto notify_counted = [&] {
        t_count_allocations = true;
        signal->notify();
        signal->notify();
        t_count_allocations = false;
    };
    // Sanity: the counter sees allocations of a counting thread.
    t_count_allocations = true;
    ::operator delete(::operator new(16));
    t_count_allocations = false;
    // Exactly one allocation must show up, or the zeros expected below would prove nothing. The
    // exchange also resets the counter for them.
    ASSERT_EQ(g_allocations.exchange(0), 1u);

    notify_counted();
    std::thread(notify_counted).join();
    EXPECT_EQ(g_allocations.load(), 0u);
    EXPECT_EQ(loop->run_once(), 1u);
    notify_counted();
    EXPECT_EQ(g_allocations.load(), 0u);
    loop->run_once();
}

TEST(EventLoopSignal, DestroyingTheSignalDropsItsPendingCall)
{
    auto loop = RunLoop::current();
    auto probe = std::make_shared<Probe>();
    auto signal = make_signal(probe);
    signal->notify();
    signal.reset();
    // The callback goes at once with the last reference, without waiting for a pass.
    EXPECT_TRUE(probe->destroyed);
    EXPECT_EQ(loop->run_once(), 0u);
    EXPECT_EQ(probe->calls, 0);
}

TEST(EventLoopSignal, DestroyedOnAnotherThreadWhileItsCallbackRuns)
{
    auto loop = RunLoop::current();
    auto probe = std::make_shared<Probe>();
    auto signal = make_signal(probe);
    std::atomic<bool> in_call{false};
    std::atomic<bool> gone{false};
    bool alive_after_invalidation = false;
    probe->during_call = [&] {
        in_call = true;
        // The limit keeps the test from hanging should reset() wait for the callback to return.
        auto deadline = Clock::now() + 10s;
        while (!gone && Clock::now() < deadline)
            std::this_thread::yield();
        // The callback still exists; the sanitizer build would catch a read
        // of a freed one below.
        alive_after_invalidation = !probe->destroyed;
    };
    std::thread owner_of_signal([&] {
        while (!in_call)
            std::this_thread::yield();
        signal.reset();
        gone = true;
    });
    // The other thread leaves `signal` alone until `in_call` is set, which happens in the pass
    // below, so the two never use the pointer at once.
    signal->notify();
    EXPECT_EQ(loop->run_once(), 1u);
    owner_of_signal.join();
    EXPECT_TRUE(gone);
    EXPECT_TRUE(alive_after_invalidation);
    EXPECT_EQ(probe->calls, 1);
    EXPECT_TRUE(probe->destroyed);
    EXPECT_EQ(loop->run_once(), 0u);
}

TEST(EventLoopSignal, CallbackMayDropTheLastReferenceToItsOwnSignal)
{
    auto loop = RunLoop::current();
    auto probe = std::make_shared<Probe>();
    auto signal = make_signal(probe);
    // Starts as true so that a callback that never ran fails the test.
    bool destroyed_inside = true;
    probe->during_call = [&] {
        signal.reset();
        destroyed_inside = probe->destroyed;
    };
    signal->notify();
    EXPECT_EQ(loop->run_once(), 1u);
    EXPECT_FALSE(destroyed_inside);
    EXPECT_TRUE(probe->destroyed);
    EXPECT_EQ(probe->calls, 1);
}

TEST(EventLoopSignal, OutlivesTheThreadThatMadeIt)
{
    auto probe = std::make_shared<Probe>();
    std::shared_ptr<ProbeSignal> signal;
    std::thread([&] { signal = make_signal(probe); }).join();
    // Nobody runs that thread's loop any more: never delivered, no error.
    signal->notify();
    // The call must not move to the loop of the thread that signalled.
    RunLoop::current()->run_once();
    signal.reset();
    EXPECT_EQ(probe->calls, 0);
    EXPECT_TRUE(probe->destroyed);
}

// Threads signal while the owner pumps, waiting for signals only. The owner
// goes on until its callback has seen the last change: a signal whose
// wake-up was lost leaves a pass that waited its whole time and then found
// the signal pending, or leaves the owner waiting for ever.
TEST(EventLoopSignal, StressTheNextPassAfterTheLastSignalSeesIt)
{
    std::mt19937_64 rng(tessel::test::random_seed());
    auto loop = RunLoop::current();
    const pthread_t owner = ::pthread_self();
    constexpr int signallers = 4;
    constexpr auto patience = 5s;
    std::atomic<std::uint64_t> value{0};
    // Plain variables are enough: the callback runs on the owner's thread, which also reads them.
    std::uint64_t seen = 0;
    std::uint64_t calls = 0;
    bool foreign_thread = false;
    auto signal = std::make_shared<EventLoopSignal<std::function<void()>>>([&] {
        seen = value.load();
        ++calls;
        foreign_thread |= !::pthread_equal(owner, ::pthread_self());
    });

    const auto end = Clock::now() + 1s;
    int rounds = 0;
    while (rounds < 10 || Clock::now() < end) {
        const int per_thread = 1 + int(rng() % 300);
        // Taken before the threads start. From 0 with 5 steps per thread the target is 4 * 5 = 20.
        const std::uint64_t target = value.load() + std::uint64_t(signallers) * per_thread;
        std::vector<std::thread> threads;
        for (int t = 0; t < signallers; ++t) {
            threads.emplace_back([&, seed = rng()] {
                std::minstd_rand r(std::uint32_t(seed | 1));
                for (int i = 0; i < per_thread; ++i) {
                    // The change comes before its signal. The other way round, the last call could
                    // read the old value with no signal left to bring a new one.
                    value.fetch_add(1);
                    signal->notify();
                    if (r() % 8 == 0)
                        std::this_thread::yield();
                }
            });
        }
        const auto round_start = Clock::now();
        bool lost_wake_up = false;
        while (seen != target && !lost_wake_up && Clock::now() - round_start < 2 * patience) {
            auto start = Clock::now();
            std::size_t called = loop->run_once(patience);
            // A pass that timed out with nothing to call is no failure; one that waited its full
            // time and then found a call is.
            lost_wake_up = called > 0 && Clock::now() - start >= patience;
        }
        // Joined before the assertions, which return on failure: destroying a joinable thread ends
        // the process.
        for (auto& t : threads)
            t.join();
        ASSERT_FALSE(lost_wake_up) << "round " << rounds;
        ASSERT_EQ(seen, target) << "round " << rounds;
        ++rounds;
    }
    EXPECT_FALSE(foreign_thread);
    // A call needs at least one notify(), and there is one per increment; merged signals make it
    // fewer.
    EXPECT_LE(calls, value.load());
    // A pass may have read the last increment before its notify() came, which leaves one more call
    // pending.
    loop->run_once();
}

} // namespace
