// The event loop's steady state allocates nothing. This binary replaces the
// global allocation functions with counting ones, which is why it is a test
// executable of its own.

#include <tessel/util/network.hpp>

#include <support/loopback.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

namespace {
std::atomic<long> g_allocations{0};
std::atomic<long> g_deallocations{0};
} // namespace

void* operator new(std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size)
{
    return operator new(size);
}

void operator delete(void* p) noexcept
{
    if (p)
        g_deallocations.fetch_add(1, std::memory_order_relaxed);
    std::free(p);
}

void operator delete[](void* p) noexcept
{
    operator delete(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    operator delete(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    operator delete(p);
}

using namespace tessel::util::network;
using namespace std::chrono_literals;

namespace {

// Echo round trips, timer waits and self-reposting handlers, all at once on
// one loop, each kind repeated `rounds` times.
struct Workload {
    static constexpr std::size_t message_size = 16;

    Service& service;
    Socket& socket;
    ReadAheadBuffer& rab;
    DeadlineTimer timer{service};
    int rounds = 0;
    int echoes = 0, waits = 0, posts = 0;
    char out[message_size];
    char in[message_size];
    bool failed = false;

    Workload(Service& s, Socket& sock, ReadAheadBuffer& r)
        : service(s)
        , socket(sock)
        , rab(r)
    {
        for (std::size_t i = 0; i < message_size; ++i)
            out[i] = char('a' + i);
    }

    void run(int n)
    {
        rounds = n;
        echoes = waits = posts = 0;
        write();
        wait();
        post();
        service.run();
    }

    void write()
    {
        socket.async_write(out, message_size, [this](std::error_code ec, std::size_t) {
            failed |= bool(ec);
            read();
        });
    }
    void read()
    {
        socket.async_read(in, message_size, rab, [this](std::error_code ec, std::size_t n) {
            failed |= bool(ec) || n != message_size;
            if (++echoes < rounds)
                write();
        });
    }
    void wait()
    {
        timer.async_wait(0ms, [this](std::error_code ec) {
            failed |= bool(ec);
            if (++waits < rounds)
                wait();
        });
    }
    void post()
    {
        service.post([this] {
            if (++posts < rounds)
                post();
        });
    }
};

TEST(NetworkAllocations, SteadyStateOfEchoesTimersAndPostsAllocatesNothing)
{
    Service service;
    tessel::test::LoopbackListener listener;
    Socket socket(service);
    tessel::test::Fd peer = tessel::test::connect_loopback(service, socket, listener);
    ASSERT_NE(peer.get(), -1);
    // The peer echoes with plain system calls, which allocate nothing.
    std::thread echo([&] {
        char buffer[256];
        for (;;) {
            ssize_t n = ::recv(peer.get(), buffer, sizeof buffer, 0);
            if (n <= 0 || ::send(peer.get(), buffer, std::size_t(n), MSG_NOSIGNAL) != n)
                break;
        }
    });
    ReadAheadBuffer rab;
    Workload work(service, socket, rab);
    work.run(10); // warm-up: every slot, the cached post block, the timer queue

    long before = g_allocations.load();
    work.run(300);
    long during = g_allocations.load() - before;

    EXPECT_FALSE(work.failed);
    EXPECT_EQ(work.echoes, 300);
    EXPECT_EQ(work.waits, 300);
    EXPECT_EQ(work.posts, 300);
    EXPECT_EQ(during, 0);

    socket.close();
    echo.join();
}

TEST(NetworkAllocations, DestroyingASocketWithAReadPendingFreesTheBlock)
{
    Service service;
    tessel::test::LoopbackListener listener;
    auto socket = std::make_unique<Socket>(service);
    tessel::test::Fd peer = tessel::test::connect_loopback(service, *socket, listener);
    ReadAheadBuffer rab;
    char buffer[4];
    int runs = 0;
    socket->async_read(buffer, 4, rab, [&](std::error_code ec, std::size_t) {
        ++runs;
        EXPECT_EQ(ec, tessel::util::error::operation_aborted);
    });
    long allocated = g_allocations.load();
    long freed = g_deallocations.load();
    socket.reset();
    // The socket's own memory goes now; the read's block stays with the loop
    // until its handler has run.
    long freed_by_destruction = g_deallocations.load() - freed;
    service.run();
    long freed_by_run = g_deallocations.load() - freed - freed_by_destruction;
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(g_allocations.load(), allocated);
    EXPECT_EQ(freed_by_run, 1);
}

} // namespace
