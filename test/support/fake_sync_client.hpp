#ifndef TESSEL_TEST_SUPPORT_FAKE_SYNC_CLIENT_HPP
#define TESSEL_TEST_SUPPORT_FAKE_SYNC_CLIENT_HPP

#include <sync/impl/sync_client.hpp>
#include <sync/sync_manager.hpp>

#include <tessel/group_shared.hpp>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tessel::test {

// What the sessions did to their client handles, in order, as lines such as
// "make", "bind tessel://h/a t1", "refresh t2", "cancel_reconnect_delay",
// "override host:7", "notify 5", "wait upload", "wait download", "destroy".
// Shared by the fake client, its handles and the test; any thread.
class FakeSyncClientLog {
public:
    using Handle = _impl::SyncSessionHandle;

    // One handle's callbacks and pending waits; outlives the handle, so a
    // test can answer waits the way a client does after abandoning one.
    struct HandleRecord {
        std::string path;
        _impl::SyncSessionHandleConfig config;
        Handle::TransactCallback transact_callback;
        Handle::ProgressHandler progress_handler;
        Handle::ConnectionStateListener connection_listener;
        struct Wait {
            bool upload;
            bool download;
            Handle::WaitHandler handler;
        };
        std::vector<Wait> waits;
        bool destroyed = false;
    };

    void record(std::string line)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(std::move(line));
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // The lines recorded since `lines().size()` was `from`.
    std::vector<std::string> lines_since(std::size_t from) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return {m_lines.begin() + std::min(from, m_lines.size()), m_lines.end()};
    }
    std::size_t size() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines.size();
    }

    std::shared_ptr<HandleRecord> add_handle(const std::string& path, _impl::SyncSessionHandleConfig config)
    {
        auto handle = std::make_shared<HandleRecord>();
        handle->path = path;
        handle->config = std::move(config);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_handles.push_back(handle);
        m_lines.push_back("make");
        return handle;
    }
    // The newest handle made, or null.
    std::shared_ptr<HandleRecord> last_handle() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_handles.empty() ? nullptr : m_handles.back();
    }
    std::size_t handle_count() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_handles.size();
    }

    // Answers the waits of `handle` in one direction, as the client does when
    // that direction completes (or with the error it reports).
    void complete_waits(const std::shared_ptr<HandleRecord>& handle, bool upload, std::error_code error = {})
    {
        std::vector<HandleRecord::Wait> due;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto& waits = handle->waits;
            for (auto it = waits.begin(); it != waits.end();) {
                if ((upload && it->upload) || (!upload && it->download)) {
                    due.push_back(std::move(*it));
                    it = waits.erase(it);
                }
                else {
                    ++it;
                }
            }
        }
        for (auto& wait : due)
            wait.handler(error);
    }

    // Reports a connection state to the handle's session, with an error when
    // `error_code` is set.
    void report_connection(const std::shared_ptr<HandleRecord>& handle, int state_number,
                           std::error_code error_code = {},
                           bool is_fatal = false, const std::string& message = "injected")
    {
        Handle::ConnectionStateListener listener;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            listener = handle->connection_listener;
        }
        // A handle still being set up has no listener yet.
        if (!listener)
            return;
        const auto state = Handle::ConnectionState(state_number);
        if (!error_code) {
            listener(state, nullptr);
            return;
        }
        Handle::ErrorInfo info{error_code, is_fatal, message};
        listener(state, &info);
    }

    // The next bind throws, as a client refusing a malformed URL does.
    void fail_next_bind()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fail_next_bind = true;
    }
    bool take_bind_failure()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::exchange(m_fail_next_bind, false);
    }

    std::mutex& mutex() const
    {
        return m_mutex;
    }

    bool stopped = false;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::vector<std::shared_ptr<HandleRecord>> m_handles;
    bool m_fail_next_bind = false;
};

// A client handle that records every call and keeps its callbacks for the test.
class FakeSyncSessionHandle final : public _impl::SyncSessionHandle {
public:
    FakeSyncSessionHandle(std::shared_ptr<FakeSyncClientLog> log,
                          std::shared_ptr<FakeSyncClientLog::HandleRecord> record)
        : m_log(std::move(log))
        , m_record(std::move(record))
    {
    }
    ~FakeSyncSessionHandle() override
    {
        {
            std::lock_guard<std::mutex> lock(m_log->mutex());
            m_record->destroyed = true;
        }
        m_log->record("destroy");
    }

    void set_sync_transact_callback(TransactCallback callback) override
    {
        std::lock_guard<std::mutex> lock(m_log->mutex());
        m_record->transact_callback = std::move(callback);
    }
    void set_progress_handler(ProgressHandler handler) override
    {
        std::lock_guard<std::mutex> lock(m_log->mutex());
        m_record->progress_handler = std::move(handler);
    }
    void set_connection_state_change_listener(ConnectionStateListener listener) override
    {
        std::lock_guard<std::mutex> lock(m_log->mutex());
        m_record->connection_listener = std::move(listener);
    }
    void bind(std::string server_url, std::string access_token) override
    {
        if (m_log->take_bind_failure())
            throw std::runtime_error("Bad server URL");
        m_log->record("bind " + server_url + " " + access_token);
    }
    void refresh(std::string access_token) override
    {
        m_log->record("refresh " + access_token);
    }
    void cancel_reconnect_delay() override
    {
        m_log->record("cancel_reconnect_delay");
    }
    void override_server(std::string address, std::uint16_t port) override
    {
        m_log->record("override " + address + ":" + std::to_string(port));
    }
    void nonsync_transact_notify(std::uint64_t version) override
    {
        m_log->record("notify " + std::to_string(version));
    }
    void async_wait_for(bool upload, bool download, WaitHandler handler) override
    {
        {
            std::lock_guard<std::mutex> lock(m_log->mutex());
            m_record->waits.push_back({upload, download, std::move(handler)});
        }
        m_log->record(upload ? "wait upload" : "wait download");
    }

private:
    std::shared_ptr<FakeSyncClientLog> m_log;
    std::shared_ptr<FakeSyncClientLog::HandleRecord> m_record;
};

class FakeSyncClient final : public _impl::SyncClientBase {
public:
    explicit FakeSyncClient(std::shared_ptr<FakeSyncClientLog> log)
        : m_log(std::move(log))
    {
    }
    std::unique_ptr<_impl::SyncSessionHandle> make_session(const std::string& path,
                                                           _impl::SyncSessionHandleConfig config) override
    {
        auto record = m_log->add_handle(path, std::move(config));
        return std::make_unique<FakeSyncSessionHandle>(m_log, std::move(record));
    }
    void stop() override
    {
        std::lock_guard<std::mutex> lock(m_log->mutex());
        m_log->stopped = true;
    }

private:
    std::shared_ptr<FakeSyncClientLog> m_log;
};

// Makes the sync manager build fake clients that write to the returned log.
inline std::shared_ptr<FakeSyncClientLog> install_fake_sync_client()
{
    auto log = std::make_shared<FakeSyncClientLog>();
    SyncManager::shared().set_client_factory_for_testing([log](const SyncClientConfig&) {
        return std::make_unique<FakeSyncClient>(log);
    });
    return log;
}

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_FAKE_SYNC_CLIENT_HPP
