/*
 * Exercises the network classes against the real system: the Service loop, triggers, deadline
 * timers, loopback sockets and the resolver. A typical test starts asynchronous operations whose
 * handlers store their results in locals, calls run(), and checks those locals once it returns.
 * Handlers run only from within run(), and run() returns when no work is left or after stop().
 * Several tests therefore hold a one hour wait to keep the loop alive and cancel it to let the
 * loop finish. Canceled or orphaned timer, socket and resolver operations still complete, with
 * operation_aborted.
 */
#include <tessel/util/backtrace.hpp>
#include <tessel/util/network.hpp>

#include <support/loopback.hpp>

#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace tessel::util::network;
using namespace std::chrono_literals;
using tessel::test::connect_loopback;
using tessel::test::Fd;
using tessel::test::LoopbackListener;
namespace error = tessel::util::error;
using tessel::util::MiscExtErrors;

namespace {

// --- The loop ---

TEST(Service, RunReturnsAtOnceWithNothingPending)
{
    Service service;
    auto start = std::chrono::steady_clock::now();
    service.run();
    // A run that ended for lack of work does not prevent another one.
    service.run();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Service, StopBeforeRunMakesEveryRunReturnAtOnce)
{
    Service service;
    bool ran = false;
    service.post([&] {
        ran = true;
    });
    // The stop is remembered although no run is active. Both later runs return without executing
    // the handler that was already posted.
    service.stop();
    service.stop();
    service.run();
    service.run();
    EXPECT_FALSE(ran);
}

TEST(Service, StopFromAHandlerEndsRunDespitePendingTimer)
{
    Service service;
    DeadlineTimer timer(service);
    std::error_code timer_ec;
    bool timer_ran = false;
    timer.async_wait(1h, [&](std::error_code ec) {
        timer_ran = true;
        timer_ec = ec;
    });
    bool later_ran = false;
    service.post([&] {
        // stop() takes effect once this handler returns. The handler posted after it is not run,
        // and the one hour wait does not hold run() back.
        service.stop();
        service.post([&] {
            later_ran = true;
        });
    });
    auto start = std::chrono::steady_clock::now();
    service.run();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE(later_ran);
    EXPECT_FALSE(timer_ran);
}

TEST(Service, StopFromAnotherThreadEndsAWaitingRun)
{
    Service service;
    DeadlineTimer timer(service);
    // Without a pending operation run() would return at once, and the test would pass without
    // stop() waking anything.
    timer.async_wait(1h, [](std::error_code) {});
    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        service.stop();
    });
    auto start = std::chrono::steady_clock::now();
    service.run();
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Service, PostsFromSeveralThreadsRunOnTheLoopThreadInEachThreadsOrder)
{
    constexpr int num_threads = 4;
    constexpr int per_thread = 500;
    Service service;
    // Keeps the loop running until every post has arrived.
    DeadlineTimer keep_alive(service);
    // The posting threads are not work that the loop knows of. Without this wait run() could
    // return while they are still posting.
    keep_alive.async_wait(1h, [](std::error_code) {});

    std::thread::id loop_thread_id;
    std::vector<int> next(num_threads, 0);
    int total = 0;
    bool all_on_loop_thread = true;
    bool all_in_order = true;
    std::vector<std::thread> threads;
    // Starting the threads from a handler means that the loop thread's id is stored before any of
    // them can post a handler that compares against it.
    service.post([&] {
        loop_thread_id = std::this_thread::get_id();
        for (int t = 0; t < num_threads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < per_thread; ++i) {
                    service.post([&, t, i] {
                        all_on_loop_thread &= std::this_thread::get_id() == loop_thread_id;
                        // next[t] is the index expected next from thread t. Only the order within
                        // one thread is checked; posts of different threads may interleave freely.
                        all_in_order &= next[t] == i;
                        next[t] = i + 1;
                        // The last of the 4 * 500 = 2000 handlers cancels the wait, which leaves
                        // the loop without work and lets run() return.
                        if (++total == num_threads * per_thread)
                            keep_alive.cancel();
                    });
                }
            });
        }
    });
    service.run();
    // The vector was filled by a handler on this same thread, so it is complete and can be read
    // without a lock after run().
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(total, num_threads * per_thread);
    EXPECT_TRUE(all_on_loop_thread);
    EXPECT_TRUE(all_in_order);
}

TEST(Service, HandlerPostedFromAHandlerRunsAfterThoseAlreadyQueued)
{
    Service service;
    std::string order;
    service.post([&] {
        order += 'a';
        // While this handler runs, the one that adds 'b' is already queued. The new one goes
        // behind it, which gives "abc" and not "acb".
        service.post([&] {
            order += 'c';
        });
    });
    service.post([&] {
        order += 'b';
    });
    service.run();
    EXPECT_EQ(order, "abc");
}

TEST(Service, HandlerExceptionLeavesRunAndTheNextRunContinues)
{
    Service service;
    std::string order;
    service.post([&] {
        order += 'a';
        throw std::runtime_error("boom");
    });
    service.post([&] {
        order += 'b';
    });
    // The exception passes through run() to its caller. The handler that threw is used up and the
    // rest of the queue is kept, so the next run() adds only 'b' and the result is "ab", not
    // "aab".
    EXPECT_THROW(service.run(), std::runtime_error);
    EXPECT_EQ(order, "a");
    service.run();
    EXPECT_EQ(order, "ab");
}

TEST(Trigger, TriggersBeforeARunGiveOneRunAndOneFromTheHandlerGivesAnother)
{
    Service service;
    int runs = 0;
    // Declared before it is created because the handler refers to the pointer itself. The handler
    // reads it only from run(), when it is set.
    std::unique_ptr<Trigger> trigger;
    trigger = std::make_unique<Trigger>(service, [&] {
        // Only the first run triggers again; without the condition the trigger would rearm itself
        // forever and run() would not return.
        if (++runs == 1)
            trigger->trigger();
    });
    // These two triggers merge into one run. That run triggers once more from inside the handler,
    // so the total is 2 and not 3.
    trigger->trigger();
    trigger->trigger();
    service.run();
    EXPECT_EQ(runs, 2);

    // From another thread, while the loop waits.
    DeadlineTimer keep_alive(service);
    // Keeps run() waiting, so that the trigger from the other thread has to wake the loop. Its
    // handler then cancels the wait and run() ends.
    keep_alive.async_wait(1h, [](std::error_code) {});
    Trigger stopper(service, [&] {
        keep_alive.cancel();
    });
    std::thread other([&] {
        stopper.trigger();
    });
    service.run();
    other.join();
}

TEST(Trigger, DestroyedTriggerWithARunQueuedDoesNothing)
{
    Service service;
    int runs = 0;
    auto trigger = std::make_unique<Trigger>(service, [&] {
        ++runs;
    });
    trigger->trigger();
    // A run that is already queued is dropped with its trigger. Timers, sockets and resolvers
    // differ: their pending handlers still run, with operation_aborted.
    trigger.reset();
    service.run();
    EXPECT_EQ(runs, 0);
}

// --- Timers ---

TEST(DeadlineTimer, WaitsOfEqualExpiryFireInStartOrder)
{
    Service service;
    constexpr int n = 8;
    std::vector<std::unique_ptr<DeadlineTimer>> timers;
    std::vector<int> order;
    // One absolute time shared by the timers makes their expiries exactly equal. Relative waits
    // would each start from a slightly later moment and hide the tie.
    auto expiry = DeadlineTimer::clock::now() + 5ms;
    // Interleaved with an earlier and a later wait, so insertion is not
    // merely appending.
    for (int i = 0; i < n; ++i) {
        timers.push_back(std::make_unique<DeadlineTimer>(service));
        // Timer 3 expires 1ms before the others and timer 5 1ms after them. So 3 comes first, 5
        // last, and the tied ones keep their start order 0, 1, 2, 4, 6, 7.
        auto at = i == 3 ? expiry - 1ms : i == 5 ? expiry + 1ms : expiry;
        timers.back()->async_wait_until(at, [&order, i](std::error_code ec) {
            EXPECT_FALSE(ec);
            order.push_back(i);
        });
    }
    service.run();
    EXPECT_EQ(order, (std::vector<int>{3, 0, 1, 2, 4, 6, 7, 5}));
}

TEST(DeadlineTimer, ShortWaitBlocksRatherThanReturningEarly)
{
    Service service;
    DeadlineTimer timer(service);
    // Taken before the wait starts, so a delay between the two lines can only lengthen the
    // measured span and never make a correct wait look too short.
    auto start = DeadlineTimer::clock::now();
    DeadlineTimer::clock::time_point fired;
    timer.async_wait(3ms, [&](std::error_code ec) {
        EXPECT_FALSE(ec);
        fired = DeadlineTimer::clock::now();
    });
    service.run();
    EXPECT_GE(fired - start, 3ms);
}

TEST(DeadlineTimer, CanceledWaitSeesAbortedInTheSamePassWhetherOrNotExpired)
{
    Service service;
    DeadlineTimer pending(service), expired(service), canceler(service);
    std::string order;
    std::error_code pending_ec, expired_ec;
    int pending_runs = 0;
    pending.async_wait(1h, [&](std::error_code ec) {
        ++pending_runs;
        pending_ec = ec;
        order += 'p';
    });
    service.post([&] {
        order += 'A';
        // Canceling queues the aborted handler at once, ahead of the handler posted below, which
        // gives "ApB". The second cancel finds nothing left to cancel, so the handler still runs
        // only once.
        pending.cancel();
        pending.cancel(); // twice is once
        service.post([&] {
            order += 'B';
        });
    });
    service.run();
    EXPECT_EQ(order, "ApB");
    EXPECT_EQ(pending_runs, 1);
    EXPECT_EQ(pending_ec, error::operation_aborted);

    // Both expire in one pass; the first handler cancels the second, which has
    // expired but not yet run.
    auto at = DeadlineTimer::clock::now();
    // Both waits have the same expiry, so they fire in start order and this handler runs first.
    // The other one must then see operation_aborted, although its time has already come.
    canceler.async_wait_until(at, [&](std::error_code ec) {
        EXPECT_FALSE(ec);
        expired.cancel();
    });
    expired.async_wait_until(at, [&](std::error_code ec) {
        expired_ec = ec;
    });
    service.run();
    EXPECT_EQ(expired_ec, error::operation_aborted);
}

TEST(DeadlineTimer, DestroyedTimerStillRunsItsHandlerAborted)
{
    Service service;
    std::error_code result;
    int runs = 0;
    auto timer = std::make_unique<DeadlineTimer>(service);
    timer->async_wait(1h, [&](std::error_code ec) {
        ++runs;
        result = ec;
    });
    // The wait does not vanish with its timer. The handler is run by the loop afterwards, so
    // whatever it captures must outlive that run() and not merely the timer.
    timer.reset();
    service.run();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(result, error::operation_aborted);
}

TEST(DeadlineTimer, ExpirationTimeOverflowIsRefused)
{
    Service service;
    DeadlineTimer timer(service);
    bool ran = false;
    auto handler = [&](std::error_code) {
        ran = true;
    };
    try {
        // The largest nanosecond count fits by itself, but adding it to the current time does not.
        // The call throws instead of wrapping around to a time in the past.
        timer.async_wait(std::chrono::nanoseconds::max(), handler);
        FAIL();
    }
    catch (const std::overflow_error& e) {
        // The thrown object is both a std::overflow_error and an ExceptionWithBacktraceBase. The
        // cast goes sideways between the two to reach message(); if the second base were absent it
        // would throw std::bad_cast.
        EXPECT_STREQ(dynamic_cast<const tessel::util::detail::ExceptionWithBacktraceBase&>(e).message(),
                     "Expiration time overflow");
    }
    // This value overflows already when it is converted from hours to nanoseconds, before the
    // current time is added.
    EXPECT_THROW(timer.async_wait(std::chrono::hours::max(), handler), std::overflow_error);
    // The timer is still usable.
    timer.async_wait(0ms, handler);
    // A refused call must not leave the timer marked as waiting, or this zero wait could not be
    // started and fire.
    service.run();
    EXPECT_TRUE(ran);
}

// --- Sockets ---

TEST(Socket, ConnectEchoAndEndOfInputOnLoopback)
{
    for (bool ip_v6 : {false, true}) {
        SCOPED_TRACE(ip_v6 ? "::1" : "127.0.0.1");
        Service service;
        LoopbackListener listener(ip_v6);
        Socket socket(service);
        Fd peer = connect_loopback(service, socket, listener);
        ASSERT_NE(peer.get(), -1);
        EXPECT_EQ(socket.local_endpoint().address(), tessel::test::loopback_address(ip_v6));
        std::error_code ec;
        socket.set_option(SocketBase::Option::no_delay, 1, ec);
        EXPECT_FALSE(ec);
        socket.set_option(SocketBase::Option::linger, 5, ec);
        EXPECT_FALSE(ec);

        // Returns the five bytes and then closes its end. The close is what completes the second
        // read below with end of input.
        std::thread echo([&] {
            std::string data = peer.recv_exact(5);
            peer.send_all(data);
            peer.reset();
        });
        ReadAheadBuffer rab;
        char buffer[5];
        std::error_code read_ec, write_ec, eof_ec;
        // eof_n starts at 99 so that the later check for 0 can only pass if the handler stored it.
        std::size_t read_n = 0, eof_n = 99;
        // The write and the read below are pending at the same time, one operation in each
        // direction of the socket.
        socket.async_write("hello", 5, [&](std::error_code ec, std::size_t) {
            write_ec = ec;
        });
        socket.async_read(buffer, 5, rab, [&](std::error_code ec, std::size_t n) {
            read_ec = ec;
            read_n = n;
            // Started from the handler of the first read. That read is already complete here, so
            // its slot can be used again.
            socket.async_read(buffer, 5, rab, [&](std::error_code ec, std::size_t n) {
                eof_ec = ec;
                eof_n = n;
            });
        });
        service.run();
        echo.join();
        EXPECT_FALSE(write_ec);
        EXPECT_FALSE(read_ec);
        EXPECT_EQ(std::string(buffer, read_n), "hello");
        EXPECT_EQ(eof_ec, MiscExtErrors::end_of_input);
        EXPECT_EQ(eof_ec.message(), "End of input");
        EXPECT_EQ(eof_n, 0u);
        // The descriptor stays read ready: the next call reports the end
        // again rather than waiting.
        char byte;
        EXPECT_EQ(socket.read_some(&byte, 1, ec), 0u);
        EXPECT_EQ(ec, MiscExtErrors::end_of_input);
    }
}

TEST(Socket, ConnectToAPortThatDoesNotListenIsRefused)
{
    Service service;
    LoopbackListener not_listening(false, false);
    Socket socket(service);
    std::error_code result;
    int runs = 0;
    socket.async_connect(not_listening.endpoint(), [&](std::error_code ec) {
        ++runs;
        result = ec;
    });
    // Starting the operation must not call the handler, even if the system refuses the connection
    // immediately. Callers can rely on no handler running before run().
    EXPECT_EQ(runs, 0);
    service.run();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(result, error::connection_refused);
    // Error categories are identified by address, so the code must carry this very category
    // object.
    EXPECT_EQ(&result.category(), &error::basic_system_error_category());
}

TEST(Socket, ConnectThatCompletesAtOnceStillRunsItsHandlerFromTheLoop)
{
    // Connecting a connected socket again is settled by the system at once
    // (success or EISCONN): the operation completes without waiting for
    // writability.
    Service service;
    LoopbackListener listener;
    Socket socket(service);
    Fd peer = connect_loopback(service, socket, listener);
    // Starts with a code that the final check does not accept, so an untouched value cannot pass
    // for success.
    std::error_code result = error::operation_aborted;
    int runs = 0;
    socket.async_connect(listener.endpoint(), [&](std::error_code ec) {
        ++runs;
        result = ec;
    });
    EXPECT_EQ(runs, 0);
    service.run();
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(!result || result == error::make_error_code(EISCONN)) << result;
}

TEST(Socket, ReadWithoutReadinessGivesEagainWithoutASystemCall)
{
    Service service;
    LoopbackListener listener;
    Socket socket(service);
    Fd peer = connect_loopback(service, socket, listener);
    // On a blocking descriptor the early read below could not be expected to report that it would
    // have to wait.
    ASSERT_FALSE(socket.descriptor().in_blocking_mode());
    ASSERT_TRUE(peer.send_all("data"));
    // Gives the bytes time to arrive, so that the refusal below is not merely due to an empty
    // socket.
    std::this_thread::sleep_for(20ms);
    // The bytes wait in the socket, but the loop has not seen them.
    char buffer[4];
    std::error_code ec;
    // Readiness is learned only while the loop runs. Until then read_some() answers from what the
    // loop has recorded, and reports try again although four bytes are waiting.
    EXPECT_EQ(socket.read_some(buffer, 4, ec), 0u);
    EXPECT_EQ(ec, error::resource_unavailable_try_again);

    ReadAheadBuffer rab;
    std::size_t got = 0;
    socket.async_read(buffer, 4, rab, [&](std::error_code ec, std::size_t n) {
        EXPECT_FALSE(ec);
        got = n;
    });
    // The loop now notices that the socket is readable and completes the pending read with the
    // same four bytes.
    service.run();
    EXPECT_EQ(std::string(buffer, got), "data");
}

TEST(Socket, WriteToAClosedPeerFailsWithoutSignal)
{
    Service service;
    LoopbackListener listener;
    Socket socket(service);
    Fd peer = connect_loopback(service, socket, listener);
    peer.reset();
    std::string data(64 * 1024, 'x');
    std::error_code result;
    // The first writes may still be accepted; the peer's reset ends them.
    for (int i = 0; i < 100 && !result; ++i) {
        socket.async_write(data.data(), data.size(), [&](std::error_code ec, std::size_t) {
            result = ec;
        });
        // Finishes each write before the next one starts, so the socket never has two writes
        // pending. The string outlives every run(), as the pending write refers to its bytes.
        service.run();
    }
    // Either code may come, depending on how the system reports the reset. A SIGPIPE would by
    // default have ended the process before this line.
    EXPECT_TRUE(result == error::broken_pipe || result == error::connection_reset) << result.message();
}

TEST(Socket, CancelTwiceIsOnceAndCloseKeepsTheSlot)
{
    Service service;
    LoopbackListener listener;
    Socket socket(service);
    Fd peer = connect_loopback(service, socket, listener);
    ReadAheadBuffer rab;
    char buffer[4];
    int runs = 0;
    std::error_code result;
    socket.async_read(buffer, 4, rab, [&](std::error_code ec, std::size_t n) {
        ++runs;
        result = ec;
        EXPECT_EQ(n, 0u);
    });
    // The read has no data to complete it, so cancel() is what ends it. Its handler still waits
    // for run(), and the second call adds no second completion.
    socket.cancel();
    socket.cancel();
    service.run();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(result, error::operation_aborted);

    socket.async_read(buffer, 4, rab, [&](std::error_code ec, std::size_t) {
        ++runs;
        result = ec;
    });
    // Remembers the address of the operation's block, to check below that close() neither frees
    // nor replaces it.
    Service::AsyncOper* block = socket.m_read_oper.get();
    // Closing aborts the pending read just as cancel() does; the handler again runs only from
    // run().
    socket.close();
    EXPECT_FALSE(socket.is_open());
    service.run();
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(result, error::operation_aborted);
    // Closed, not destroyed: the block waits in the slot for the next read.
    EXPECT_EQ(socket.m_read_oper.get(), block);
    // Once the handler has run, the block is kept but marked free, so the next read can take it
    // over.
    EXPECT_FALSE(block->in_use());
}

TEST(Socket, OpeningAnOpenSocketThrows)
{
    Service service;
    Socket socket(service);
    socket.open(StreamProtocol::ip_v4());
    std::error_code ec;
    try {
        // Opening twice is a mistake of the caller and not a system failure, so even the overload
        // that takes an error code throws.
        socket.open(StreamProtocol::ip_v4(), ec);
        FAIL();
    }
    catch (const std::runtime_error& e) {
        EXPECT_STREQ(dynamic_cast<const tessel::util::detail::ExceptionWithBacktraceBase&>(e).message(),
                     "Socket is already open");
    }
    socket.close();
    // After close() the same object can be opened again, here for the other address family.
    socket.open(StreamProtocol::ip_v6(), ec);
    EXPECT_FALSE(ec);
    // Opening alone leaves the descriptor in blocking mode, in contrast to the connected socket in
    // the readiness test above.
    EXPECT_TRUE(socket.descriptor().in_blocking_mode());
}

// --- Resolver ---

std::vector<std::string> texts_of(const Endpoint::List& list)
{
    // Writes family, socket type, address and port, separated by spaces. system_lookup() below
    // builds the same format, and the two must be changed together or the comparison fails.
    std::vector<std::string> texts;
    for (const Endpoint& e : list) {
        std::ostringstream out;
        out << e.protocol().m_family << ' ' << e.protocol().m_socktype << ' ' << e.address() << ' ' << e.port();
        texts.push_back(out.str());
    }
    return texts;
}

// The system's own answer, read straight from its result chain.
std::vector<std::string> system_lookup(const char* host, const char* service, int flags)
{
    // Zeroed hints accept any family and protocol. Only the flags and the stream socket type are
    // narrowed, which has to match what the resolver asks for or the lists differ.
    addrinfo hints = {};
    hints.ai_flags = flags;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    std::vector<std::string> texts;
    if (getaddrinfo(host, service, &hints, &results) != 0)
        return texts;
    for (addrinfo* i = results; i; i = i->ai_next) {
        std::ostringstream out;
        if (i->ai_family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(i->ai_addr);
            out << AF_INET << ' ' << i->ai_socktype << ' ' << Address(a->sin_addr) << ' ' << ntohs(a->sin_port);
        }
        else if (i->ai_family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(i->ai_addr);
            // The scope id is part of the address: two link-local addresses with equal bytes but
            // different scopes are different endpoints. The port is stored in network byte order,
            // hence ntohs.
            out << AF_INET6 << ' ' << i->ai_socktype << ' ' << Address(a->sin6_addr, a->sin6_scope_id) << ' '
                << ntohs(a->sin6_port);
        }
        else {
            // Other families are left out, as make_endpoint_list() does too.
            continue;
        }
        texts.push_back(out.str());
    }
    // The texts are copies, so the chain can be released before they are returned.
    freeaddrinfo(results);
    return texts;
}

TEST(Resolver, LiteralsAndLocalhostKeepTheSystemsOrder)
{
    struct Case {
        const char* host;
        int flags;
    };
    // The literals use numeric_host, which keeps name lookup out of it. For localhost the flags
    // are an explicit 0, so that both sides ask the system the same question.
    const Case cases[] = {{"127.0.0.1", Resolver::Query::numeric_host},
                          {"::1", Resolver::Query::numeric_host},
                          {"localhost", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        std::error_code ec;
        Endpoint::List list = Resolver::resolve(Resolver::Query(c.host, "8080", c.flags), ec);
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_FALSE(list.empty());
        for (const Endpoint& e : list)
            EXPECT_EQ(e.port(), 8080);
        // Compares the order as well as the content. The system sorts its results by preference,
        // and callers that try endpoints in turn depend on that.
        EXPECT_EQ(texts_of(list), system_lookup(c.host, "8080", c.flags));
    }
    std::error_code ec;
    Endpoint::List v6 = Resolver::resolve(Resolver::Query("::1", "1", Resolver::Query::numeric_host), ec);
    for (const Endpoint& e : v6)
        EXPECT_TRUE(e.protocol().is_ip_v6());
}

TEST(Resolver, LoopbackResolvesWithTheDefaultAddressConfiguredFlag)
{
    // On a host whose only interface is loopback, as test containers are.
    std::error_code ec;
    Endpoint::List list = Resolver::resolve(Resolver::Query("localhost", "80"), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_FALSE(list.empty());
    // Which loopback address comes first depends on the host's configuration, so either one is
    // accepted.
    EXPECT_TRUE(list[0].address() == tessel::test::loopback_address(false) ||
                list[0].address() == tessel::test::loopback_address(true));
}

TEST(Resolver, FailuresOfTheSystemLookupMapToCodes)
{
    struct Case {
        Resolver::Query query;
        std::error_code expected;
    };
    // With numeric_host a text that is not an address fails at once instead of being looked up as
    // a name; "1.2.3.4.5" has one part too many for IPv4. The flag bits, family and socket type in
    // the last three cases are values that the system rejects, each with its own code.
    const Case cases[] = {
        {Resolver::Query("not-an-address", "80", Resolver::Query::numeric_host), ResolveErrors::host_not_found},
        {Resolver::Query("1.2.3.4.5", "80", Resolver::Query::numeric_host), ResolveErrors::host_not_found},
        {Resolver::Query("127.0.0.1", "no-such-service-name", Resolver::Query::numeric_host),
         ResolveErrors::service_not_found},
        {Resolver::Query("127.0.0.1", "80", 0x7fff0000), error::invalid_argument},
        {Resolver::Query(StreamProtocol{12345, SOCK_STREAM, 0}, "127.0.0.1", "80", Resolver::Query::numeric_host),
         error::address_family_not_supported},
        {Resolver::Query(StreamProtocol{AF_INET, 12345, 0}, "127.0.0.1", "80", Resolver::Query::numeric_host),
         ResolveErrors::socket_type_not_supported},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query.m_host + " " + c.query.m_service);
        std::error_code ec;
        Endpoint::List list = Resolver::resolve(c.query, ec);
        EXPECT_EQ(ec, c.expected) << ec.message();
        // A failed lookup must not hand out endpoints next to its error.
        EXPECT_TRUE(list.empty());
    }
}

TEST(Resolver, LookupErrorMapping)
{
    struct Case {
        int eai;
        int err;
        std::error_code expected;
    };
    // The second value is the errno, which counts only for EAI_SYSTEM: EMFILE comes through
    // unchanged, while an errno of 0 gives the miscellaneous code, since passing on 0 would read
    // as success. Codes without a mapping, such as 12345, also become the miscellaneous one.
    const Case cases[] = {
        {EAI_ADDRFAMILY, 0, ResolveErrors::host_not_found},
        {EAI_NODATA, 0, ResolveErrors::host_not_found},
        {EAI_NONAME, 0, ResolveErrors::host_not_found},
        {EAI_AGAIN, 0, ResolveErrors::host_not_found_try_again},
        {EAI_FAIL, 0, ResolveErrors::no_recovery},
        {EAI_SERVICE, 0, ResolveErrors::service_not_found},
        {EAI_SOCKTYPE, 0, ResolveErrors::socket_type_not_supported},
        {EAI_BADFLAGS, 0, error::invalid_argument},
        {EAI_FAMILY, 0, error::address_family_not_supported},
        {EAI_MEMORY, 0, error::no_memory},
        {EAI_SYSTEM, EMFILE, error::make_error_code(EMFILE)},
        {EAI_SYSTEM, 0, tessel::util::make_error_code_misc()},
        {EAI_OVERFLOW, 0, tessel::util::make_error_code_misc()},
        {12345, 0, tessel::util::make_error_code_misc()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(map_lookup_error(c.eai, c.err), c.expected) << c.eai;
}

TEST(Resolver, SuccessWithoutInternetAddressesGivesNoData)
{
    // A lookup result of another family only: reported as code 3, never as
    // success with an empty list.
    sockaddr_un unix_address = {};
    unix_address.sun_family = AF_UNIX;
    addrinfo only_unix = {};
    only_unix.ai_family = AF_UNIX;
    only_unix.ai_socktype = SOCK_STREAM;
    only_unix.ai_addr = reinterpret_cast<sockaddr*>(&unix_address);
    only_unix.ai_addrlen = sizeof unix_address;
    std::error_code ec;
    // The chain is built by hand on the stack, so this case does not depend on a system lookup
    // returning such an entry.
    Endpoint::List list = make_endpoint_list(&only_unix, ec);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(ec, ResolveErrors::no_data);
    EXPECT_EQ(ec.message(), "The query is valid but does not have associated address data");

    // Mixed: only the internet addresses are kept, in order.
    sockaddr_in v4 = {};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(7);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addrinfo first = {};
    first.ai_family = AF_INET;
    first.ai_socktype = SOCK_STREAM;
    first.ai_addr = reinterpret_cast<sockaddr*>(&v4);
    first.ai_addrlen = sizeof v4;
    // Puts the Unix entry behind the internet one, so the chain has two entries of which one
    // survives.
    first.ai_next = &only_unix;
    list = make_endpoint_list(&first, ec);
    // ec still holds no_data from the call above, so this also shows that success clears it.
    EXPECT_FALSE(ec);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].port(), 7);
}

TEST(Resolver, ErrorTexts)
{
    const char* texts[] = {"Host not found (authoritative)",
                           "Host not found (non-authoritative)",
                           "The query is valid but does not have associated address data",
                           "A non-recoverable error occurred",
                           "The service is not supported for the given socket type",
                           "The socket type is not supported"};
    // The codes start at 1 because a value of 0 means no error in std::error_code. Hence the
    // shifted index: code 3 has the text at position 2.
    for (int i = 1; i <= 6; ++i) {
        std::error_code ec = ResolveErrors(i);
        EXPECT_STREQ(ec.category().name(), "tessel.util.network.resolve");
        EXPECT_EQ(ec.message(), texts[i - 1]);
    }
}

TEST(Resolver, RunWaitsForAPendingLookup)
{
    Service service;
    Resolver resolver(service);
    // Starts as an error, so that the check for success also proves that the handler ran.
    std::error_code result = error::operation_aborted;
    Endpoint::List endpoints;
    resolver.async_resolve(Resolver::Query("127.0.0.1", "80", Resolver::Query::numeric_host),
                           [&](std::error_code ec, Endpoint::List list) {
                               result = ec;
                               endpoints = std::move(list);
                           });
    // Nothing else is pending here. The lookup itself must count as work, or run() would return
    // before the answer arrives.
    service.run();
    EXPECT_FALSE(result);
    ASSERT_EQ(endpoints.size(), 1u);
    EXPECT_EQ(endpoints[0].address(), tessel::test::loopback_address(false));
}

TEST(Resolver, LookupCanceledInTheQueueIsNeverResolved)
{
    Service service;
    constexpr int n = 100;
    std::vector<std::unique_ptr<Resolver>> resolvers;
    std::vector<std::error_code> results(n);
    // Starts at 99 so that the expected counts 1 and 0 can only come from the handler.
    std::vector<std::size_t> counts(n, 99);
    std::vector<int> runs(n, 0);
    for (int i = 0; i < n; ++i) {
        // Each resolver gets one lookup, so canceling the last resolver affects that lookup alone.
        resolvers.push_back(std::make_unique<Resolver>(service));
        resolvers.back()->async_resolve(Resolver::Query("127.0.0.1", "80", Resolver::Query::numeric_host),
                                        [&, i](std::error_code ec, Endpoint::List list) {
                                            // The handlers run on this thread from run(), not on
                                            // the resolver thread, so the vectors need no lock.
                                            ++runs[i];
                                            results[i] = ec;
                                            counts[i] = list.size();
                                        });
    }
    // The resolver thread works through the queue in order: the last lookup
    // is most often still waiting when it is canceled. On a loaded machine
    // the thread may have finished it already; it is aborted all the same,
    // with no endpoints.
    resolvers.back()->cancel();
    resolvers.back()->cancel();
    service.run();
    // The first 99 lookups must come out untouched by the cancellation, with one endpoint each.
    for (int i = 0; i < n - 1; ++i) {
        EXPECT_EQ(runs[i], 1);
        EXPECT_FALSE(results[i]);
        EXPECT_EQ(counts[i], 1u);
    }
    // Canceling twice still gives exactly one call of the handler.
    EXPECT_EQ(runs[n - 1], 1);
    EXPECT_EQ(results[n - 1], error::operation_aborted);
    EXPECT_EQ(counts[n - 1], 0u);
}

TEST(Resolver, DestroyedResolverStillRunsItsHandlerAborted)
{
    Service service;
    int runs = 0;
    std::error_code result;
    auto resolver = std::make_unique<Resolver>(service);
    resolver->async_resolve(Resolver::Query("::1", "80", Resolver::Query::numeric_host),
                            [&](std::error_code ec, Endpoint::List) {
                                ++runs;
                                result = ec;
                            });
    // As with a destroyed timer, the handler still runs from the loop. It sees operation_aborted
    // whether or not the lookup had already finished.
    resolver.reset();
    service.run();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(result, error::operation_aborted);
}

} // namespace
