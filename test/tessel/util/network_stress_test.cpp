// Other threads post, trigger and finally stop while the loop is busy with
// timers and an echo connection.

#include <tessel/util/network.hpp>

#include <support/loopback.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using namespace tessel::util::network;
using namespace std::chrono_literals;

namespace {

// Runs one Service loop on its own thread, kept busy by a timer and an echo round trip that rearm
// themselves, while four threads post 20000 handlers and fire a shared trigger. The main thread
// polls atomic counters until the posts are done and three timer fires and three echoes are seen,
// or 20 seconds pass. It then stops the loop and joins it before reading the results. Handlers run
// on the loop thread, so post_runs and failed need no lock. The timer, socket and trigger are
// destroyed before the echo thread is joined.
TEST(NetworkStress, PostsTriggersAndStopFromOtherThreadsWhileTheLoopWorks)
{
    constexpr int num_threads = 4;
    constexpr int posts_per_thread = 5000;
    constexpr int total_posts = num_threads * posts_per_thread;

    Service service;
    tessel::test::LoopbackListener listener;
    auto socket = std::make_unique<Socket>(service);
    tessel::test::Fd peer = tessel::test::connect_loopback(service, *socket, listener);
    ASSERT_NE(peer.get(), -1);
    std::thread echo([&] {
        char buffer[256];
        for (;;) {
            ssize_t n = ::recv(peer.get(), buffer, sizeof buffer, 0);
            // MSG_NOSIGNAL turns a send to a closed socket into an error instead of a SIGPIPE that
            // would end the process.
            if (n <= 0 || ::send(peer.get(), buffer, std::size_t(n), MSG_NOSIGNAL) != n)
                break;
        }
    });

    // Loop thread state.
    std::vector<int> post_runs(total_posts, 0);
    std::atomic<int> posts_done{0};
    std::atomic<int> trigger_runs{0};
    std::atomic<int> timer_fires{0}, echoes{0};
    bool failed = false;
    ReadAheadBuffer rab;
    char out[8] = {'p', 'i', 'n', 'g', '-', '-', '-', '\n'};
    char in[8];

    auto timer = std::make_unique<DeadlineTimer>(service);
    // The handler calls this function object by reference to start the next wait, so the object
    // must outlive the loop thread.
    std::function<void()> wait = [&] {
        timer->async_wait(1ms, [&](std::error_code ec) {
            if (ec)
                return;
            ++timer_fires;
            wait();
        });
    };
    std::function<void()> round_trip = [&] {
        socket->async_write(out, sizeof out, [&](std::error_code ec, std::size_t) {
            if (ec)
                return;
            socket->async_read_until(in, sizeof in, '\n', rab, [&](std::error_code ec, std::size_t n) {
                if (ec)
                    return;
                // The newline is the last of the eight bytes sent, so a complete echo reads
                // exactly 8.
                failed |= n != sizeof out;
                ++echoes;
                round_trip();
            });
        });
    };
    auto trigger = std::make_unique<Trigger>(service, [&] {
        trigger_runs.fetch_add(1, std::memory_order_relaxed);
    });
    wait();
    round_trip();

    std::thread loop([&] {
        service.run();
    });

    std::atomic<int> triggers_fired{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < num_threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < posts_per_thread; ++i) {
                // Ids never collide: thread 2 with i = 7 gives 10007. Each slot must therefore end
                // at exactly 1.
                int id = t * posts_per_thread + i;
                service.post([&, id] {
                    ++post_runs[std::size_t(id)];
                    posts_done.fetch_add(1, std::memory_order_release);
                });
                // Each thread triggers 100 times, 400 in all. Triggers that arrive before a run
                // merge, so the handler may run less often.
                if (i % 50 == 0) {
                    trigger->trigger();
                    triggers_fired.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    // Bounded: a loop that lost posts fails here instead of hanging.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // The loop is still busy with the timer and the echo when it is stopped.
    while ((posts_done.load(std::memory_order_acquire) < total_posts || timer_fires.load() < 3 || echoes.load() < 3) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    service.stop();
    loop.join();

    EXPECT_EQ(posts_done.load(), total_posts);
    int wrong = 0;
    for (int runs : post_runs)
        wrong += runs != 1;
    EXPECT_EQ(wrong, 0);
    EXPECT_GE(trigger_runs.load(), 1);
    EXPECT_LE(trigger_runs.load(), triggers_fired.load());
    EXPECT_GE(timer_fires.load(), 3);
    EXPECT_GE(echoes.load(), 3);
    EXPECT_FALSE(failed);

    // Shut down with operations still pending: their owners go first, the
    // loop's queues then let go of the orphaned blocks.
    trigger.reset();
    timer.reset();
    // Destroying the socket makes the peer's recv return, which ends the echo thread. Joining that
    // thread first would wait forever.
    socket.reset();
    echo.join();
}

} // namespace
