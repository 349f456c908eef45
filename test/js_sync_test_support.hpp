#ifndef TESSEL_TEST_JS_SYNC_TEST_SUPPORT_HPP
#define TESSEL_TEST_JS_SYNC_TEST_SUPPORT_HPP

#include <js_tessel.hpp>

#include <support/script_host.hpp>

#include <impl/tessel_coordinator.hpp>
#include <sync/impl/sync_client.hpp>
#include <sync/sync_manager.hpp>
#include <sync/sync_session.hpp>
#include <sync/sync_user.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tessel::test {

// What a session did with one client handle, kept after the handle is gone.
// The test plays the client's thread: it calls the handle's callbacks from a
// thread of its own. Any thread; guarded by `mutex`.
struct FakeHandleRecord {
    std::mutex mutex;
    std::string path;
    _impl::SyncSessionHandleConfig config;
    bool alive = true;
    std::string server_url;
    std::vector<std::string> tokens;
    std::vector<std::pair<std::string, std::uint16_t>> overrides;
    int reconnect_delay_cancels = 0;
    _impl::SyncSessionHandle::ConnectionStateListener listener;
    _impl::SyncSessionHandle::ProgressHandler progress;
    // Wait handlers by direction, in the order the session asked.
    std::vector<_impl::SyncSessionHandle::WaitHandler> upload_waits;
    std::vector<_impl::SyncSessionHandle::WaitHandler> download_waits;

    // As the client's thread does: from another thread, and not under any
    // lock of the session.
    void change_connection(int state)
    {
        std::thread([&] {
            auto call = [&] {
                std::lock_guard<std::mutex> lock(mutex);
                return listener;
            }();
            if (call)
                call(_impl::SyncSessionHandle::ConnectionState(state), nullptr);
        }).join();
    }
    void report_progress(std::uint64_t downloaded, std::uint64_t downloadable, std::uint64_t uploaded,
                         std::uint64_t uploadable)
    {
        std::thread([&] {
            auto call = [&] {
                std::lock_guard<std::mutex> lock(mutex);
                return progress;
            }();
            if (call)
                call(downloaded, downloadable, uploaded, uploadable, 1, 1);
        }).join();
    }
    // Completes every wait of the direction asked so far with `error`.
    void complete_waits(bool upload, std::error_code error = {})
    {
        std::thread([&] {
            std::vector<_impl::SyncSessionHandle::WaitHandler> waits;
            {
                std::lock_guard<std::mutex> lock(mutex);
                waits.swap(upload ? upload_waits : download_waits);
            }
            for (auto& wait : waits)
                wait(error);
        }).join();
    }
};

class FakeHandle final : public _impl::SyncSessionHandle {
public:
    explicit FakeHandle(std::shared_ptr<FakeHandleRecord> record)
        : m_record(std::move(record))
    {
    }
    ~FakeHandle() override
    {
        std::lock_guard<std::mutex> lock(m_record->mutex);
        m_record->alive = false;
        m_record->listener = nullptr;
        m_record->progress = nullptr;
        m_record->upload_waits.clear();
        m_record->download_waits.clear();
    }

    void set_sync_transact_callback(TransactCallback) override {}
    void set_progress_handler(ProgressHandler handler) override
    {
        std::lock_guard<std::mutex> lock(m_record->mutex);
        m_record->progress = std::move(handler);
    }
    void set_connection_state_change_listener(ConnectionStateListener listener) override
    {
        std::lock_guard<std::mutex> lock(m_record->mutex);
        m_record->listener = std::move(listener);
    }
    void bind(std::string server_url, std::string access_token) override
    {
        std::lock_guard<std::mutex> lock(m_record->mutex);
        m_record->server_url = std::move(server_url);
        m_record->tokens.push_back(std::move(access_token));
    }
    void refresh(std::string access_token) override
    {
        std::lock_guard<std::mutex> lock(m_record->mutex);
        m_record->tokens.push_back(std::move(access_token));
    }
    void cancel_reconnect_delay() override
    {
        std::lock_guard<std::mutex> lock(m_record->mutex);
        ++m_record->reconnect_delay_cancels;
    }
    void override_server(std::string address, std::uint16_t port) override
    {
        std::lock_guard<std::mutex> lock(m_record->mutex);
        m_record->overrides.emplace_back(std::move(address), port);
    }
    void nonsync_transact_notify(std::uint64_t) override {}
    void async_wait_for(bool upload, bool download, WaitHandler handler) override
    {
        std::lock_guard<std::mutex> lock(m_record->mutex);
        if (upload)
            m_record->upload_waits.push_back(std::move(handler));
        else if (download)
            m_record->download_waits.push_back(std::move(handler));
    }

private:
    std::shared_ptr<FakeHandleRecord> m_record;
};

// A sync client without a network: every handle it makes is recorded.
class FakeSyncClient final : public _impl::SyncClientBase {
public:
    explicit FakeSyncClient(std::shared_ptr<std::vector<std::shared_ptr<FakeHandleRecord>>> records)
        : m_records(std::move(records))
    {
    }
    std::unique_ptr<_impl::SyncSessionHandle> make_session(const std::string& path,
                                                           _impl::SyncSessionHandleConfig config) override
    {
        auto record = std::make_shared<FakeHandleRecord>();
        record->path = path;
        record->config = std::move(config);
        m_records->push_back(record);
        return std::make_unique<FakeHandle>(record);
    }
    void stop() override {}

private:
    std::shared_ptr<std::vector<std::shared_ptr<FakeHandleRecord>>> m_records;
};

// A script host with a freshly reset sync manager whose client is fake, and
// the script's User._refreshAccessToken answering every bind with the token
// "access" (and recording its calls in `binds`). At the end the script's
// values go and the manager is reset again.
class SyncScript : public ScriptHost {
protected:
    SyncScript()
    {
        evaluate("Tessel.clearTestState()");
        SyncManager::shared().set_client_factory_for_testing([records = m_records](const SyncClientConfig&) {
            return std::make_unique<FakeSyncClient>(records);
        });
        evaluate("binds = [];"
                 "Tessel.Sync.User._refreshAccessToken = function (user, path, url) {"
                 "  binds.push({user: user, path: path, url: url, self: this});"
                 "  var session = user._sessionForOnDiskPath(path);"
                 "  if (session) session._refreshAccessToken('access', url, 'label');"
                 "};"
                 "user = Tessel.Sync.User.createUser('http://auth.example', 'alice', 'refresh');");
    }
    ~SyncScript() override
    {
        m_session.reset();
        evaluate("for (const k of Object.keys(globalThis)) globalThis[k] = undefined");
        collect();
        pump(0);
        _impl::TesselCoordinator::clear_all_caches();
        evaluate("Tessel.clearTestState()");
        SyncManager::shared().set_client_factory_for_testing(nullptr);
    }

    std::shared_ptr<SyncUser> user(const std::string& identity = "alice")
    {
        return SyncManager::shared().get_existing_logged_in_user({identity, "http://auth.example"});
    }

    // A session of the user's file for `url`, bound and active through the
    // script's bind handler unless the user is logged out; its Session object
    // is the global `session`.
    std::shared_ptr<SyncSession> open_session(SyncConfig config)
    {
        std::string path = SyncManager::shared().path_for_tessel(*config.user, config.tessel_url());
        config.validate_sync_history = false;
        m_session = SyncManager::shared().get_session(path, config);
        set_global("session", js::SessionClass<T>::create_instance(context(), m_session));
        return m_session;
    }
    // The config a script's "sync" key makes for the user and `url`.
    SyncConfig script_config(const std::string& url = "tessel://sync.example/~/db", const std::string& extra = "")
    {
        Tessel::Config config;
        JSValueRef object = evaluate("({sync: {user: user, url: '" + url + "'" + extra + "}})");
        js::SyncClass<T>::populate_sync_config(context(), JSValueToObject(context(), evaluate("Tessel"), nullptr),
                                               JSValueToObject(context(), object, nullptr), config);
        return *config.sync_config;
    }

    FakeHandleRecord& handle(std::size_t index = 0)
    {
        if (index >= m_records->size())
            throw std::logic_error("the session made no such handle");
        return *(*m_records)[index];
    }
    std::size_t handle_count() const
    {
        return m_records->size();
    }

    using T = jsc::Types;
    std::shared_ptr<SyncSession> m_session;

private:
    std::shared_ptr<std::vector<std::shared_ptr<FakeHandleRecord>>> m_records =
        std::make_shared<std::vector<std::shared_ptr<FakeHandleRecord>>>();
};

} // namespace tessel::test

#endif // TESSEL_TEST_JS_SYNC_TEST_SUPPORT_HPP
