// The buffered reads and writes of a stream, over the plain socket.

#include <tessel/util/network.hpp>

#include <support/loopback.hpp>
#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

using namespace tessel::util::network;
using namespace std::chrono_literals;
using tessel::test::connect_loopback;
using tessel::test::Fd;
using tessel::test::LoopbackListener;
namespace error = tessel::util::error;
using tessel::util::MiscExtErrors;

namespace {

// A socket connected to a blocking peer descriptor.
struct Connected {
    Service service;
    LoopbackListener listener;
    Socket socket{service};
    Fd peer;
    ReadAheadBuffer rab;

    Connected()
    {
        peer = connect_loopback(service, socket, listener);
        if (peer.get() == -1)
            throw std::runtime_error("no peer");
    }

    // Reads through the loop; the result and the bytes placed.
    std::pair<std::error_code, std::string> read(std::size_t size, int delim = -1)
    {
        std::string buffer(size, '\0');
        std::error_code result = error::operation_aborted;
        std::size_t count = 0;
        auto handler = [&](std::error_code ec, std::size_t n) {
            result = ec;
            count = n;
        };
        if (delim == -1)
            socket.async_read(&buffer[0], size, rab, handler);
        else
            socket.async_read_until(&buffer[0], size, char(delim), rab, handler);
        service.run();
        buffer.resize(count);
        return {result, buffer};
    }
};

TEST(StreamOps, ExactAndDelimitedReadsThroughTheReadAheadBuffer)
{
    Connected c;
    ASSERT_TRUE(c.peer.send_all("xy\nabcd"));
    // The first read takes all seven bytes into the buffer and one line out.
    auto r = c.read(16, '\n');
    EXPECT_FALSE(r.first);
    EXPECT_EQ(r.second, "xy\n");
    // Four of ten are buffered; the rest come from the stream, and what is
    // beyond the ten stays buffered.
    std::thread sender([&] {
        std::this_thread::sleep_for(5ms);
        c.peer.send_all("efghij12");
    });
    r = c.read(10);
    sender.join();
    EXPECT_FALSE(r.first);
    EXPECT_EQ(r.second, "abcdefghij");
    r = c.read(2);
    EXPECT_FALSE(r.first);
    EXPECT_EQ(r.second, "12");
}

// Reads of a buffer's worth or more skip the read-ahead buffer once it is
// empty: they must take the bytes buffered before them first and never a byte
// beyond their end, however the bytes arrive.
TEST(StreamOps, LargeExactReadsKeepTheByteOrderAroundThem)
{
    Connected c;
    std::string body(200000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = char('a' + i % 23);
    std::string stream = "head\n" + body + "tail" + body.substr(0, 5000);
    std::thread sender([&] {
        for (std::size_t i = 0; i < stream.size(); i += 30000) {
            c.peer.send_all(stream.substr(i, 30000));
            std::this_thread::sleep_for(1ms);
        }
    });
    auto r = c.read(64, '\n');
    EXPECT_EQ(r.second, "head\n");
    r = c.read(body.size());
    EXPECT_FALSE(r.first);
    EXPECT_TRUE(r.second == body);
    r = c.read(4);
    EXPECT_EQ(r.second, "tail");
    sender.join();
    c.peer.reset();
    // The peer goes away within a large read: the bytes that came, counted.
    r = c.read(10000);
    EXPECT_EQ(r.first, MiscExtErrors::end_of_input);
    EXPECT_TRUE(r.second == body.substr(0, 5000));
}

// Fault mended: an exact read of 1 KiB or more skipped the read-ahead, so a
// WebSocket frame of a 1 KiB message cost a system call for its head and
// more for its payload. Whatever has arrived of a small message and the head
// after it is taken by the first read.
TEST(StreamOps, ASmallMessageWithItsHeadsComesInOneSystemCall)
{
    Connected c;
    const std::string payload(1024, 'p');
    const std::string stream = "hd" + payload + "nx";
    ASSERT_TRUE(c.peer.send_all(stream));
    int fd = c.socket.native_handle();
    int pending = 0;
    for (int i = 0; i < 5000 && pending < int(stream.size()); ++i) {
        ASSERT_EQ(::ioctl(fd, FIONREAD, &pending), 0);
        if (pending < int(stream.size()))
            std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(pending, int(stream.size()));
    EXPECT_EQ(c.read(2).second, "hd");
    ASSERT_EQ(::ioctl(fd, FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 0);
    auto r = c.read(payload.size());
    EXPECT_FALSE(r.first);
    EXPECT_TRUE(r.second == payload);
    EXPECT_EQ(c.read(2).second, "nx");
}

TEST(StreamOps, DelimitedReadsStopAtTheFirstDelimiterAndNeedItToFit)
{
    Connected c;
    ASSERT_TRUE(c.peer.send_all("ab\ncd\nabcd\nz"));
    struct Step {
        std::size_t size;
        std::error_code ec;
        const char* bytes;
    };
    const Step steps[] = {
        // Two delimiters buffered: stops at the first.
        {16, {}, "ab\n"},
        // The delimiter is the last byte that fits.
        {3, {}, "cd\n"},
        // The buffer fills first: the full count, and the bytes are consumed.
        {3, MiscExtErrors::delim_not_found, "abc"},
        {3, {}, "d\n"},
    };
    for (const Step& s : steps) {
        auto r = c.read(s.size, '\n');
        EXPECT_EQ(r.first, s.ec);
        EXPECT_EQ(r.second, s.bytes);
    }
    EXPECT_EQ(std::error_code(MiscExtErrors::delim_not_found).message(), "Delimiter not found");
}

TEST(StreamOps, DelimitedReadOfBytesSpreadOverSeveralSegments)
{
    Connected c;
    std::string line(3000, 'q');
    line += '\n';
    std::thread sender([&] {
        for (std::size_t i = 0; i < line.size(); i += 700) {
            c.peer.send_all(line.substr(i, 700));
            std::this_thread::sleep_for(1ms);
        }
    });
    auto r = c.read(4096, '\n');
    sender.join();
    EXPECT_FALSE(r.first);
    EXPECT_EQ(r.second, line);
}

TEST(StreamOps, HandlerNeverRunsInsideTheStartingCall)
{
    Connected c;
    ASSERT_TRUE(c.peer.send_all("one\ntwo\n"));
    auto r = c.read(8, '\n');
    ASSERT_EQ(r.second, "one\n");
    // Now "two\n" is buffered: the read completes at once, yet its handler
    // waits for the loop.
    char buffer[8];
    bool in_start = true;
    bool ran_in_start = false;
    std::size_t count = 0;
    c.socket.async_read_until(buffer, 8, '\n', c.rab, [&](std::error_code ec, std::size_t n) {
        EXPECT_FALSE(ec);
        ran_in_start = in_start;
        count = n;
    });
    in_start = false;
    c.service.run();
    EXPECT_FALSE(ran_in_start);
    EXPECT_EQ(std::string(buffer, count), "two\n");

    // A write of nothing as well.
    int runs = 0;
    in_start = true;
    c.socket.async_write("", 0, [&](std::error_code ec, std::size_t n) {
        EXPECT_FALSE(ec);
        EXPECT_EQ(n, 0u);
        ran_in_start = in_start;
        ++runs;
    });
    in_start = false;
    c.service.run();
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(ran_in_start);
}

TEST(StreamOps, CancelBeatsCompletionAndKeepsTheCountOfBytesMoved)
{
    Connected c;
    ASSERT_TRUE(c.peer.send_all("line\nrest"));
    auto r = c.read(8, '\n');
    ASSERT_EQ(r.second, "line\n");
    // Complete at once from the buffer, then canceled before the loop runs it.
    char buffer[4];
    std::error_code result;
    std::size_t count = 0;
    c.socket.async_read(buffer, 4, c.rab, [&](std::error_code ec, std::size_t n) {
        result = ec;
        count = n;
    });
    c.socket.cancel();
    c.service.run();
    EXPECT_EQ(result, error::operation_aborted);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(std::string(buffer, 4), "rest");
}

TEST(StreamOps, WriteSomeTakesWhatFitsAndWriteAllWaitsForTheRest)
{
    Connected c;
    // More than loopback buffers hold while the peer does not read.
    std::string data(32 * 1024 * 1024, 'w');
    std::error_code result;
    std::size_t some = 0;
    c.socket.async_write_some(data.data(), data.size(), [&](std::error_code ec, std::size_t n) {
        result = ec;
        some = n;
    });
    c.service.run();
    EXPECT_FALSE(result);
    EXPECT_GT(some, 0u);
    EXPECT_LT(some, data.size());

    std::size_t received = 0;
    std::thread reader([&] {
        std::string chunk(1 << 16, '\0');
        while (received < some + data.size()) {
            ssize_t n = ::recv(c.peer.get(), &chunk[0], chunk.size(), 0);
            if (n <= 0)
                break;
            received += std::size_t(n);
        }
    });
    std::size_t all = 0;
    c.socket.async_write(data.data(), data.size(), [&](std::error_code ec, std::size_t n) {
        result = ec;
        all = n;
    });
    c.service.run();
    reader.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(all, data.size());
    EXPECT_EQ(received, some + data.size());
}

TEST(StreamOps, DestroyingTheSocketWithAReadPendingRunsTheHandlerOnceAborted)
{
    Service service;
    LoopbackListener listener;
    auto socket = std::make_unique<Socket>(service);
    Fd peer = connect_loopback(service, *socket, listener);
    ReadAheadBuffer rab;
    char buffer[4];
    int runs = 0;
    std::error_code result;
    socket->async_read(buffer, 4, rab, [&](std::error_code ec, std::size_t n) {
        ++runs;
        result = ec;
        EXPECT_EQ(n, 0u);
    });
    socket.reset();
    service.run();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(result, error::operation_aborted);
}

TEST(StreamOps, NextOperationFromTheHandlerReusesTheBlock)
{
    Connected c;
    ASSERT_TRUE(c.peer.send_all("a\nb\n"));
    char buffer[4];
    Service::AsyncOper* first_block = nullptr;
    Service::AsyncOper* second_block = nullptr;
    std::string got;
    c.socket.async_read_until(buffer, 4, '\n', c.rab, [&](std::error_code ec, std::size_t n) {
        ASSERT_FALSE(ec);
        got.append(buffer, n);
        c.socket.async_read_until(buffer, 4, '\n', c.rab, [&](std::error_code ec, std::size_t n) {
            ASSERT_FALSE(ec);
            got.append(buffer, n);
        });
        second_block = c.socket.m_read_oper.get();
    });
    first_block = c.socket.m_read_oper.get();
    c.service.run();
    EXPECT_EQ(got, "a\nb\n");
    EXPECT_EQ(first_block, second_block);
}

TEST(StreamOps, StartThatCannotRegisterTheSocketThrowsAndNeverRunsTheHandler)
{
    // A regular file in place of the socket's descriptor: the reactor refuses
    // to watch it.
    tessel::test::TempDir dir;
    Fd file(::open((dir.path() + "/f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_NE(file.get(), -1);
    Service service;
    Socket socket(service);
    socket.open(StreamProtocol::ip_v4());
    ASSERT_EQ(::dup2(file.get(), socket.native_handle()), socket.native_handle());
    ReadAheadBuffer rab;
    char buffer[4];
    int runs = 0;
    try {
        socket.async_read(buffer, 4, rab, [&](std::error_code, std::size_t) {
            ++runs;
        });
        FAIL();
    }
    catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), error::make_error_code(EPERM));
    }
    // Released: the slot holds an idle block, and the loop has nothing to do.
    ASSERT_TRUE(socket.m_read_oper);
    EXPECT_FALSE(socket.m_read_oper->in_use());
    EXPECT_THROW(socket.async_write("x", 1,
                                    [&](std::error_code, std::size_t) {
                                        ++runs;
                                    }),
                 std::system_error);
    service.run();
    EXPECT_EQ(runs, 0);
}

} // namespace
