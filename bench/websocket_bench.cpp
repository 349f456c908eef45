// WebSocket throughput over loopback against the echo peer, over TCP and TLS,
// beside a blocking-socket echo of the same bytes. Each iteration opens a
// connection, echoes one message untimed (so the buffers have grown as on a
// connection in use), then about 16 MiB in messages of the given size. Bars,
// printed as met or missed, from the best of the repetitions of each run:
// 1 MiB messages at least as fast as 64 KiB ones, over TCP and over TLS; and
// 1 KiB messages over TCP at least half as fast as the blocking-socket copy.

#include <tessel/util/websocket.hpp>

#include <tessel/util/file.hpp>
#include <support/websocket_peer.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

using namespace tessel;

namespace {

// Counts payload in one direction, 16,777,216 bytes; the untimed first echo comes on top.
constexpr std::size_t g_bytes_per_iteration = 16 << 20;

std::size_t messages_for(std::size_t size)
{
    // 1 KiB messages give 16384 echoes, 64 KiB give 256 and 1 MiB give 16. The floor of one keeps
    // a size above 16 MiB from yielding no timed echo. The size must not be zero, as it is the
    // divisor.
    return std::max<std::size_t>(1, g_bytes_per_iteration / size);
}

void report(benchmark::State& state, std::size_t size)
{
    std::size_t count = messages_for(size);
    // Each echo counts its payload once, although the bytes travel both ways. Multiplying count by
    // size, instead of using the constant, stays right when the division in messages_for rounds
    // down.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(count * size));
    state.counters["messages/s"] =
        benchmark::Counter(double(state.iterations()) * double(count), benchmark::Counter::kIsRate);
}

void websocket_echo(benchmark::State& state, bool tls)
{
    std::size_t size = std::size_t(state.range(0));
    std::size_t count = messages_for(size);
    // Made once, outside the loop, so the buffer handed to the asynchronous writes outlives every
    // connection.
    std::string message = test::fragmented_payload(size);
    const test::TestPki& pki = test::TestPki::get();
    // The trust file of the TLS runs; removed at the end.
    std::string dir = util::make_temp_dir();
    std::string ca_file = dir + "/ca.der";
    pki.ca.write_der(ca_file);
    for (auto _ : state) {
        // The clock stays stopped through server start, connect, handshake and the first echo;
        // on_binary starts it again.
        state.PauseTiming();
        // Declared before the service and the client, so it is destroyed after both of them.
        std::unique_ptr<test::WebSocketEchoServer> server =
            tls ? std::make_unique<test::WebSocketEchoServer>(pki.localhost,
                                                              std::vector<const test::Credential*>{&pki.ca})
                : std::make_unique<test::WebSocketEchoServer>();
        util::network::Service service;
        test::NetworkWebSocketClient client(service);
        if (!client.connect(server->endpoint(), tls ? &ca_file : nullptr)) {
            state.SkipWithError("connect failed");
            break;
        }
        // The first echo is the untimed one.
        std::size_t received = 0;
        // The completion handler is empty because the echo, not the end of the write, sets the
        // pace: on_binary sends the next message, which keeps one message in flight at a time.
        auto send = [&] {
            client.websocket().async_write_binary(message.data(), message.size(), [] {});
        };
        client.on_handshake = send;
        client.on_binary = [&](const char*, std::size_t n) {
            if (n != size)
                state.SkipWithError("short echo");
            if (received++ == 0)
                state.ResumeTiming();
            // The extra one is the untimed echo. With 1 KiB messages the connection stops at echo
            // 16385, of which 16384 were timed.
            if (received == count + 1) {
                client.websocket().stop();
                return false;
            }
            send();
            return true;
        };
        client.websocket().initiate_client_handshake("/", "localhost", "io.tessel.sync.26-30");
        // The callbacks above run from here, so they must be set, and the handshake initiated,
        // before this call.
        service.run();
        if (client.error) {
            state.SkipWithError(client.error.message().c_str());
            break;
        }
    }
    util::try_remove_dir_recursive(dir);
    report(state, size);
}

// The same bytes echoed over blocking sockets, without framing.
void blocking_copy(benchmark::State& state)
{
    std::size_t size = std::size_t(state.range(0));
    std::size_t count = messages_for(size);
    std::string message = test::fragmented_payload(size);
    for (auto _ : state) {
        state.PauseTiming();
        test::LoopbackListener listener;
        // Echoes whatever each recv returns, up to 64 KiB, without regard to message boundaries,
        // so a 1 MiB message comes back in several pieces. The loop ends when the client closes
        // its socket or a call fails.
        std::thread peer([&] {
            test::Fd fd = listener.accept();
            test::set_no_delay(fd.get());
            std::vector<char> buf(65536);
            for (;;) {
                ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
                if (n <= 0 || !fd.send_all(std::string(buf.data(), std::size_t(n))))
                    break;
            }
        });
        test::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        test::set_no_delay(fd.get());
        if (::connect(fd.get(), listener.endpoint().data(), listener.endpoint().size()) != 0) {
            state.SkipWithError("connect failed");
            fd.reset();
            peer.join();
            break;
        }
        // Runs count + 1 times: round 0 is the untimed echo, and the clock starts just before
        // round 1 sends.
        for (std::size_t i = 0; i <= count; ++i) {
            if (i == 1)
                state.ResumeTiming();
            fd.send_all(message);
            if (fd.recv_exact(size).size() != size) {
                state.SkipWithError("short echo");
                break;
            }
        }
        // Closing comes before the join: the peer leaves its loop when recv reports the end of the
        // stream, so joining first would wait forever.
        fd.reset();
        peer.join();
    }
    report(state, size);
}

void BM_WebSocketTcp(benchmark::State& state)
{
    websocket_echo(state, false);
}
void BM_WebSocketTls(benchmark::State& state)
{
    websocket_echo(state, true);
}
void BM_BlockingSocketCopy(benchmark::State& state)
{
    blocking_copy(state);
}

// Wall-clock time is used because much of the work happens in the peer, outside the benchmark
// thread's own CPU time. The function name, the argument and this setting make up the run name,
// such as BM_WebSocketTcp/65536/real_time, which main looks up; change them together.
BENCHMARK(BM_WebSocketTcp)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebSocketTls)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockingSocketCopy)
    ->Arg(1 << 10)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Keeps each run's best bytes per second for the bars.
class BarReporter : public benchmark::ConsoleReporter {
public:
    // Bytes per second by full run name, filled while the benchmarks run and read by main
    // afterwards.
    std::map<std::string, double> rates;

    BarReporter()
        : ConsoleReporter(OO_None)
    {
    }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            auto it = run.counters.find("bytes_per_second");
            // Repetitions also produce aggregate runs such as mean and median, which are left out
            // here. A new name starts at 0, so its first rate is kept; 900 MB/s followed by 850
            // stays 900.
            if (run.run_type == Run::RT_Iteration && it != run.counters.end())
                rates[run.benchmark_name()] = std::max(rates[run.benchmark_name()], it->second.value);
        }
        // The base class still prints the usual table.
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    BarReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* transport : {"Tcp", "Tls"}) {
        std::string prefix = std::string("BM_WebSocket") + transport + "/";
        auto small = reporter.rates.find(prefix + "65536/real_time");
        auto large = reporter.rates.find(prefix + "1048576/real_time");
        // A run left out by a command-line filter has no rate, so its bar is passed over without a
        // line.
        if (small == reporter.rates.end() || large == reporter.rates.end())
            continue;
        // Decimal megabytes, unlike the binary message sizes; both sides are scaled alike, so the
        // comparison is unaffected.
        double mb_small = small->second / 1e6, mb_large = large->second / 1e6;
        std::printf("%s: 1 MiB messages %.0f MB/s, 64 KiB messages %.0f MB/s (bar: at least as fast): %s\n",
                    transport, mb_large, mb_small, mb_large >= mb_small ? "met" : "missed");
    }
    auto small_ws = reporter.rates.find("BM_WebSocketTcp/1024/real_time");
    auto small_copy = reporter.rates.find("BM_BlockingSocketCopy/1024/real_time");
    if (small_ws != reporter.rates.end() && small_copy != reporter.rates.end()) {
        // For example, 150 MB/s against 250 MB/s gives 0.60 and meets the bar.
        double ratio = small_ws->second / small_copy->second;
        std::printf("Tcp: 1 KiB messages %.1f MB/s, blocking-socket copy %.1f MB/s: %.2f of it (bar: at least 0.5): "
                    "%s\n",
                    small_ws->second / 1e6, small_copy->second / 1e6, ratio, ratio >= 0.5 ? "met" : "missed");
    }
    benchmark::Shutdown();
    // A missed bar is only printed; the exit status does not show it.
    return 0;
}
