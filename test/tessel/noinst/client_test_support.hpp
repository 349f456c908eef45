// What the tests of the protocol engine share: a logger that records lines
// and lets a test wait for one, the engine running on a thread of its own,
// a connection and a session owner that record what they are told, and a
// scripted peer that answers the upgrade as the test says and then pushes
// and reads frames one by one.
#ifndef TESSEL_TEST_NOINST_CLIENT_TEST_SUPPORT_HPP
#define TESSEL_TEST_NOINST_CLIENT_TEST_SUPPORT_HPP

#include <tessel/noinst/client_file_access_cache.hpp>
#include <tessel/noinst/client_impl_base.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/sync/history.hpp>
#include <tessel/sync/object.hpp>
#include <tessel/table.hpp>

#include <support/loopback.hpp>
#include <support/temp_dir.hpp>
#include <support/websocket_peer.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessel::test {

using _impl::ClientFileAccessCache;
using _impl::ClientImplBase;
using Connection = ClientImplBase::Connection;
using Session = ClientImplBase::Session;
using Reason = ClientImplBase::ConnectionTerminationReason;
using ClientError = sync::Client::Error;

// Records every line; any thread. TESSEL_CLIENT_LOG=1 also prints them.
class CapturingLogger : public util::RootLogger {
public:
    explicit CapturingLogger(Level threshold = Level::trace)
        : util::RootLogger(threshold)
        , m_echo(std::getenv("TESSEL_CLIENT_LOG") != nullptr)
    {
    }

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    std::size_t count(const std::string& text) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return count_locked(text);
    }
    bool contains(const std::string& text) const
    {
        return count(text) > 0;
    }
    // The first line that contains the text, or empty.
    std::string find(const std::string& text) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const std::string& line : m_lines) {
            if (line.find(text) != std::string::npos)
                return line;
        }
        return {};
    }
    // Waits until `n` lines contain the text.
    bool wait_for(const std::string& text, std::size_t n = 1, int timeout_ms = 5000) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            return count_locked(text) >= n;
        });
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

protected:
    void do_log(Level, std::string message) override
    {
        if (m_echo)
            std::fprintf(stderr, "%s\n", message.c_str());
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(std::move(message));
        m_changed.notify_all();
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    const bool m_echo;

    std::size_t count_locked(const std::string& text) const
    {
        std::size_t n = 0;
        for (const std::string& line : m_lines)
            n += line.find(text) != std::string::npos;
        return n;
    }
};

// One disconnect as the connection reported it, with the termination reason
// recorded at that moment.
struct DisconnectReport {
    std::error_code error;
    bool is_fatal = false;
    std::string message;
    util::Optional<Reason> reason;
};

// The client's connection as the tests see it: the upgrade carries a fixed
// path and token, and every report is recorded. Loop thread, except the
// waits.
class TestConnection : public Connection {
public:
    using Connection::Connection;

    std::string token = "test-token";

    DisconnectReport wait_for_disconnect(std::size_t n = 1, int timeout_ms = 5000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        bool ok = m_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            return m_reports.size() >= n;
        });
        if (!ok) {
            ADD_FAILURE() << "no disconnect reported";
            return {};
        }
        return m_reports[n - 1];
    }
    std::size_t num_disconnects() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reports.size();
    }
    bool wait_connected(std::size_t n = 1, int timeout_ms = 5000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            return m_num_connected >= n;
        });
    }
    // Connected now: more connections made than lost.
    bool wait_up(int timeout_ms = 5000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            return m_num_connected > m_reports.size();
        });
    }
    std::atomic<int> num_connecting{0};
    std::atomic<bool> idle{false};

protected:
    void report_connecting() override
    {
        ++num_connecting;
    }
    void report_connected() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_num_connected;
        m_changed.notify_all();
    }
    void report_disconnected(std::error_code ec, bool is_fatal, const std::string* custom_message) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reports.push_back({ec, is_fatal, custom_message ? *custom_message : ec.message(),
                             get_reconnect_info().m_reason});
        m_changed.notify_all();
    }
    void report_idle() override
    {
        idle = true;
        if (on_idle)
            on_idle(); // may destroy this connection
    }

public:
    // Loop thread; what the client does with an idle connection.
    std::function<void()> on_idle;

protected:
    std::string get_http_request_path() const override
    {
        return "/tessel-sync/%2Fdata";
    }
    void set_http_request_headers(util::HTTPHeaders& headers) override
    {
        headers.emplace("Authorization", sync::make_authorization_header_value(token));
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<DisconnectReport> m_reports;
    std::size_t m_num_connected = 0;
};

// A session owner over a file of the client's access cache, counting the
// notices it gets.
class TestSession : public Session {
public:
    TestSession(Connection& conn, sync::session_ident_type ident, ClientFileAccessCache& cache, std::string path,
                std::string virt_path = "/data", bool disable_empty_upload = false)
        : Session(conn, ident, nullptr, false, disable_empty_upload)
        , m_path(std::move(path))
        , m_virt_path(std::move(virt_path))
        , m_slot(cache, m_path)
    {
    }

    std::atomic<int> num_upload_completions{0};
    std::atomic<int> num_download_completions{0};
    std::atomic<int> num_suspensions{0};
    std::atomic<int> num_resumptions{0};
    std::error_code suspension_error;
    bool suspension_fatal = false;
    std::string token = "test-token";
    // Makes every access of the file throw, as a file that cannot be opened.
    bool fail_file_access = false;

    void set_client_reset_config(ClientResetConfig config)
    {
        m_client_reset_config = std::move(config);
    }
    ClientFileAccessCache::Slot& slot() noexcept
    {
        return m_slot;
    }

protected:
    const std::string& get_virt_path() const override
    {
        return m_virt_path;
    }
    const std::string& get_signed_access_token() const override
    {
        return token;
    }
    const std::string& get_tessel_path() const override
    {
        return m_path;
    }
    sync::ClientHistoryBase& get_history() override
    {
        if (fail_file_access)
            throw std::system_error(std::make_error_code(std::errc::permission_denied), "Cannot open the file");
        m_slot.access();
        return m_slot.get_history();
    }
    void on_upload_completion() override
    {
        ++num_upload_completions;
    }
    void on_download_completion() override
    {
        ++num_download_completions;
    }
    void on_suspended(std::error_code ec, StringData, bool is_fatal) override
    {
        suspension_error = ec;
        suspension_fatal = is_fatal;
        ++num_suspensions;
    }
    void on_resumed() override
    {
        ++num_resumptions;
    }

private:
    const std::string m_path;
    const std::string m_virt_path;
    ClientFileAccessCache::Slot m_slot;
};

// The engine on a thread of its own, with its file cache and the test's
// connections, which it destroys on that thread before it stops.
class ClientLoop {
public:
    // Small messages go out at once (no waiting for the peer's
    // acknowledgement), so exchanges take no fixed delays.
    explicit ClientLoop(sync::Client::Config config, CapturingLogger& logger)
        : m_logger(logger)
        , client((config.logger = &logger, config.tcp_no_delay = true, config))
        , cache(config.max_open_files, true, logger)
        , m_keepalive(client.get_service())
    {
        // The loop would stop when it has nothing to wait for.
        m_keepalive.async_wait(std::chrono::hours(24), [](std::error_code) {});
        m_thread = std::thread([this] {
            while (!m_stopping) {
                try {
                    client.get_service().run();
                }
                catch (...) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_escaped.push_back(std::current_exception());
                }
            }
        });
    }
    ~ClientLoop()
    {
        stop();
    }

    // Runs `work` on the loop thread and returns its result.
    template <class F>
    auto run(F&& work) -> decltype(work())
    {
        using R = decltype(work());
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
        std::future<R> result = task->get_future();
        client.get_service().post([task] {
            (*task)();
        });
        if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            std::fprintf(stderr, "the client's loop did not answer\n");
            std::abort();
        }
        return result.get();
    }

    TestConnection& add_connection(sync::ProtocolEnvelope envelope, std::string address, std::uint16_t port,
                                   ClientImplBase::ReconnectInfo info = {},
                                   util::Optional<std::string> trust_path = util::none,
                                   util::Optional<ClientImplBase::ProxyConfig> proxy = util::none)
    {
        return *run([&] {
            auto conn = std::make_unique<TestConnection>(
                client, "Connection[" + std::to_string(connections.size() + 1) + "]: ", envelope,
                std::move(address), port, true, std::move(trust_path), nullptr, std::move(proxy), info);
            TestConnection* ptr = conn.get();
            connections.push_back(std::move(conn));
            return ptr;
        });
    }

    // Hands a new session to the connection; the first one also activates it.
    TestSession& add_session(TestConnection& conn, const std::string& path, sync::session_ident_type ident = 0,
                             bool activate_connection = true)
    {
        return *run([&] {
            sync::session_ident_type id = ident ? ident : ++m_session_counter;
            auto session = std::make_unique<TestSession>(conn, id, cache, path);
            TestSession* ptr = session.get();
            conn.activate_session(std::move(session));
            if (activate_connection)
                conn.activate();
            return ptr;
        });
    }

    void destroy_connection(TestConnection& conn)
    {
        run([&] {
            for (auto i = connections.begin(); i != connections.end(); ++i) {
                if (i->get() == &conn) {
                    connections.erase(i);
                    break;
                }
            }
        });
    }

    void stop()
    {
        if (!m_thread.joinable())
            return;
        run([&] {
            connections.clear();
            m_keepalive.cancel();
        });
        m_stopping = true;
        client.get_service().stop();
        m_thread.join();
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& e : m_escaped) {
            try {
                std::rethrow_exception(e);
            }
            catch (const std::exception& ex) {
                ADD_FAILURE() << "an exception left the loop: " << ex.what();
            }
        }
    }

    std::size_t num_escaped() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_escaped.size();
    }

private:
    CapturingLogger& m_logger;

public:
    ClientImplBase client;
    ClientFileAccessCache cache;
    std::vector<std::unique_ptr<TestConnection>> connections;

private:
    util::network::DeadlineTimer m_keepalive;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
    mutable std::mutex m_mutex;
    std::vector<std::exception_ptr> m_escaped;
    sync::session_ident_type m_session_counter = 0;
};

// A peer for one connection at a time that does exactly what the test says:
// answers the upgrade with any bytes, pushes server frames and reads client
// frames. Blocking, on the test thread, every call bounded in time.
class ScriptedPeer {
public:
    explicit ScriptedPeer(bool listen = true)
        : m_listener(false, listen)
    {
    }

    std::uint16_t port() const noexcept
    {
        return m_listener.endpoint().port();
    }

    // Accepts the next connection and reads its upgrade request.
    bool accept(int timeout_ms = 5000)
    {
        m_fd = m_listener.accept(timeout_ms);
        if (m_fd.get() == -1)
            return false;
        m_io = fd_io(m_fd.get());
        set_no_delay(m_fd.get());
        headers.clear();
        return read_request_head(m_io, headers, request_line);
    }
    util::Optional<std::string> header(const std::string& lower_name) const
    {
        if (auto value = find_header(headers, lower_name))
            return *value;
        return util::none;
    }

    // A 101 with the right accept value and the given protocol header line
    // (empty: none).
    bool answer_upgrade(const std::string& protocol_line = "Sec-WebSocket-Protocol: io.tessel.sync.29\r\n")
    {
        auto key = header("sec-websocket-key");
        std::string response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " +
                               websocket_accept_value(key ? *key : "") + "\r\n" + protocol_line + "\r\n";
        return send_raw(response);
    }
    bool send_raw(const std::string& bytes)
    {
        return m_io.write_all(bytes.data(), bytes.size());
    }
    bool push(const std::string& message)
    {
        return write_server_frame(m_io, true, 2, message);
    }
    bool push_pong(const std::string& payload)
    {
        return write_server_frame(m_io, true, 10, payload);
    }

    // The next binary message; pings met on the way are kept in `pings`.
    std::string read_message()
    {
        PeerFrame frame;
        while (read_client_frame(m_io, frame)) {
            if (frame.opcode == 9) {
                pings.push_back(frame.payload);
                continue;
            }
            if (frame.opcode == 2)
                return frame.payload;
        }
        return {};
    }
    // The next ping's payload, skipping messages.
    std::string read_ping()
    {
        PeerFrame frame;
        while (read_client_frame(m_io, frame)) {
            if (frame.opcode == 9)
                return frame.payload;
            if (frame.opcode == 2)
                messages_skipped.push_back(frame.payload);
        }
        return {};
    }
    void drop()
    {
        m_fd.reset();
    }

    std::string request_line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> pings;
    std::vector<std::string> messages_skipped;

private:
    LoopbackListener m_listener;
    Fd m_fd;
    PeerIo m_io;
};

// Commits one local write transaction to the file, through a handle of its
// own, and returns the version it made.
template <class F>
sync::version_type commit_local(const std::string& path, F&& change)
{
    auto history = sync::create_client_history(path);
    // As the client's files in these tests: no syncing to disk.
    SharedGroup sg(*history, SessionOptions(Durability::NoSync));
    Group& g = sg.begin_write();
    change(g, history->get_table_info_cache());
    return sg.commit();
}

// A client with one connection and one session on a fresh file, bound by a
// scripted peer: BIND answered with IDENT (5, 77), then the client's IDENT
// and its first MARK read.
class BoundClient {
public:
    BoundClient(CapturingLogger& logger, std::string path, sync::Client::Config config = {},
                std::string protocol_line = "Sec-WebSocket-Protocol: io.tessel.sync.29\r\n")
        : m_path(std::move(path))
        , m_protocol_line(std::move(protocol_line))
    {
        loop = std::make_unique<ClientLoop>(config, logger);
        conn = &loop->add_connection(sync::ProtocolEnvelope::tessel, "127.0.0.1", peer.port());
    }
    ~BoundClient()
    {
        loop.reset();
    }

    // Activates the session and answers the upgrade.
    bool connect()
    {
        session = &loop->add_session(*conn, m_path);
        return peer.accept() && peer.answer_upgrade(m_protocol_line) && conn->wait_connected();
    }
    bool bind()
    {
        if (!connect())
            return false;
        bind_message = peer.read_message();
        if (bind_message.compare(0, 7, "bind 1 ") != 0)
            return false;
        if (!peer.push("ident 1 5 77\n"))
            return false;
        ident_message = peer.read_message();
        mark_message = peer.read_message();
        return ident_message.compare(0, 15, "ident 1 5 77 0 ") == 0 && mark_message == "mark 1 1\n";
    }
    // The session's fields, read on the loop.
    template <class F>
    auto with_session(F&& f)
    {
        return loop->run([&] {
            return f(*session);
        });
    }

    ScriptedPeer peer;
    std::unique_ptr<ClientLoop> loop;
    TestConnection* conn = nullptr;
    TestSession* session = nullptr;
    std::string bind_message, ident_message, mark_message;

private:
    const std::string m_path;
    const std::string m_protocol_line;
};

} // namespace tessel::test

#endif // TESSEL_TEST_NOINST_CLIENT_TEST_SUPPORT_HPP
