// What the tests of the public sync client share: the client on a thread of
// its own, a recorder of connection states, and waits that a handler
// answers.
#ifndef TESSEL_TEST_SYNC_CLIENT_SUPPORT_HPP
#define TESSEL_TEST_SYNC_CLIENT_SUPPORT_HPP

#include <tessel/disable_sync_to_disk.hpp>
#include <tessel/noinst/client_test_support.hpp>
#include <tessel/sync/client.hpp>

#include <support/sync_test_server.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace tessel::test {

// A sync client whose loop runs on a thread of the test's own, stopped and
// joined on destruction (sessions made on it must be gone first).
class ClientThread {
public:
    explicit ClientThread(sync::Client::Config config, bool start = true)
        : client(config)
    {
        if (start)
            this->start();
    }
    ~ClientThread()
    {
        stop();
    }
    void start()
    {
        m_thread = std::thread([this] {
            try {
                client.run();
            }
            catch (const std::exception& e) {
                ADD_FAILURE() << "an exception left Client::run: " << e.what();
            }
        });
    }
    void stop()
    {
        client.stop();
        if (m_thread.joinable())
            m_thread.join();
    }

    sync::Client client;

private:
    std::thread m_thread;
};

// Quick settings for tests: no waiting after a failed attempt for longer than
// the test, small messages out at once. Files are opened with full durability
// everywhere (a client reset opens the local file so) while nothing is synced
// to disk in the whole process.
inline sync::Client::Config test_client_config(CapturingLogger& logger)
{
    tessel::disable_sync_to_disk();
    sync::Client::Config config;
    config.logger = &logger;
    config.tcp_no_delay = true;
    config.reconnect_mode = sync::Client::ReconnectMode::nonnormal;
    config.one_connection_per_session = true;
    return config;
}

inline std::string server_url(const SyncTestServer& server, const std::string& path)
{
    return "tessel://127.0.0.1:" + std::to_string(server.port()) + path;
}

// One reported connection state.
struct StateReport {
    sync::Session::ConnectionState state;
    std::error_code error;
    bool is_fatal = false;
    std::string message;
};

// Records the states a listener hears; any thread. The listener shares the
// record, as the loop may call it until the handle's wrapper is let go.
class StateRecorder {
public:
    std::function<sync::Session::ConnectionStateChangeListener> listener()
    {
        return [r = m_record](sync::Session::ConnectionState state, const sync::Session::ErrorInfo* info) {
            std::lock_guard<std::mutex> lock(r->mutex);
            StateReport report{state, {}, false, {}};
            if (info) {
                report.error = info->error_code;
                report.is_fatal = info->is_fatal;
                report.message = info->detailed_message;
            }
            r->reports.push_back(report);
            r->changed.notify_all();
        };
    }
    std::vector<StateReport> reports() const
    {
        std::lock_guard<std::mutex> lock(m_record->mutex);
        return m_record->reports;
    }
    std::vector<sync::Session::ConnectionState> states() const
    {
        std::vector<sync::Session::ConnectionState> out;
        for (const StateReport& r : reports())
            out.push_back(r.state);
        return out;
    }
    // Waits for at least `n` reports.
    bool wait_for(std::size_t n, int timeout_ms = 10000) const
    {
        std::unique_lock<std::mutex> lock(m_record->mutex);
        return m_record->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            return m_record->reports.size() >= n;
        });
    }
    // Waits until the last report is `state`.
    bool wait_for_state(sync::Session::ConnectionState state, int timeout_ms = 10000) const
    {
        std::unique_lock<std::mutex> lock(m_record->mutex);
        return m_record->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            return !m_record->reports.empty() && m_record->reports.back().state == state;
        });
    }

private:
    struct Record {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<StateReport> reports;
    };
    std::shared_ptr<Record> m_record = std::make_shared<Record>();
};

// Records the order in which wait handlers are answered, with their errors;
// the handlers share the record.
class WaitLog {
public:
    sync::Session::WaitOperCompletionHandler handler(int tag)
    {
        return [r = m_record, tag](std::error_code ec) {
            std::lock_guard<std::mutex> lock(r->mutex);
            r->answers.push_back({tag, ec});
            r->changed.notify_all();
        };
    }
    bool wait_for(std::size_t n, int timeout_ms = 10000) const
    {
        std::unique_lock<std::mutex> lock(m_record->mutex);
        return m_record->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            return m_record->answers.size() >= n;
        });
    }
    std::vector<int> tags() const
    {
        std::lock_guard<std::mutex> lock(m_record->mutex);
        std::vector<int> out;
        for (const auto& a : m_record->answers)
            out.push_back(a.first);
        return out;
    }
    std::vector<std::error_code> errors() const
    {
        std::lock_guard<std::mutex> lock(m_record->mutex);
        std::vector<std::error_code> out;
        for (const auto& a : m_record->answers)
            out.push_back(a.second);
        return out;
    }

private:
    struct Record {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::pair<int, std::error_code>> answers;
    };
    std::shared_ptr<Record> m_record = std::make_shared<Record>();
};

// Values handed to a callback, kept where the callback shares them.
template <class T>
class Shared {
public:
    void add(T value)
    {
        std::lock_guard<std::mutex> lock(m_record->mutex);
        m_record->values.push_back(std::move(value));
    }
    std::vector<T> get() const
    {
        std::lock_guard<std::mutex> lock(m_record->mutex);
        return m_record->values;
    }
    // A copy for the callback to capture.
    Shared share() const
    {
        return *this;
    }

private:
    struct Record {
        std::mutex mutex;
        std::vector<T> values;
    };
    std::shared_ptr<Record> m_record = std::make_shared<Record>();
};

// Waits on the test thread for one completion of the handle.
inline std::error_code wait_for_completion(sync::Session& session, bool upload, bool download,
                                           int timeout_ms = 10000)
{
    auto done = std::make_shared<std::promise<std::error_code>>();
    std::future<std::error_code> result = done->get_future();
    session.async_wait_for(upload, download, [done](std::error_code ec) {
        done->set_value(ec);
    });
    if (result.wait_for(std::chrono::milliseconds(timeout_ms)) != std::future_status::ready) {
        ADD_FAILURE() << "no completion";
        return std::make_error_code(std::errc::timed_out);
    }
    return result.get();
}

// A local write to table "class_T" (made on first use) through a handle of
// its own; returns the version for nonsync_transact_notify(). The durability
// must be that of the other handles of the file (a client that does not sync
// to disk holds its files with NoSync).
inline sync::version_type write_object(const std::string& path, std::int64_t value,
                                       util::Optional<std::array<char, 64>> key = util::none,
                                       Durability durability = Durability::Full)
{
    auto history = sync::create_client_history(path);
    SharedGroup sg(*history, SessionOptions(durability, key ? key->data() : nullptr));
    Group& g = sg.begin_write();
    sync::TableInfoCache& cache = history->get_table_info_cache();
    TableRef t = g.get_table("class_T");
    if (!t) {
        t = sync::create_table(g, "class_T");
        t->add_column(type_Int, "x");
    }
    std::size_t row = sync::create_object(cache, *t);
    t->set_int(t->get_column_index("x"), row, value);
    return sg.commit();
}

// The values of column "x" of table "class_T", sorted.
inline std::vector<std::int64_t> values_of(const std::string& path,
                                           util::Optional<std::array<char, 64>> key = util::none,
                                           Durability durability = Durability::Full)
{
    auto history = sync::create_client_history(path);
    SharedGroup sg(*history, SessionOptions(durability, key ? key->data() : nullptr));
    Group& g = const_cast<Group&>(sg.begin_read());
    std::vector<std::int64_t> values;
    TableRef t = g.get_table("class_T");
    if (!t)
        return values;
    std::size_t x = t->get_column_index("x");
    for (std::size_t row = 0; row < t->size(); ++row)
        values.push_back(t->get_int(x, row));
    std::sort(values.begin(), values.end());
    return values;
}

} // namespace tessel::test

#endif // TESSEL_TEST_SYNC_CLIENT_SUPPORT_HPP
