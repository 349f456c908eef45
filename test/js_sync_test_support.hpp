#ifndef TESSEL_TEST_JS_SYNC_TEST_SUPPORT_HPP
#define TESSEL_TEST_JS_SYNC_TEST_SUPPORT_HPP

#include <js_sync.hpp>
#include <js_tessel.hpp>

#include <support/fake_sync_client.hpp>
#include <support/script_host.hpp>

#include <impl/tessel_coordinator.hpp>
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

// Runs `work` on a thread of its own, as the sync client's thread calls the
// handle's callbacks: outside the script thread and any lock of the session.
inline void on_client_thread(const std::function<void()>& work)
{
    std::thread(work).join();
}

// A script host with a freshly reset sync manager whose client is the
// recording fake, and
// the script's User._refreshAccessToken answering every bind with the token
// "access" (and recording its calls in `binds`). At the end the script's
// values go and the manager is reset again.
class SyncScript : public ScriptHost {
protected:
    SyncScript()
    {
        evaluate("Tessel.clearTestState()");
        m_client = install_fake_sync_client();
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

    // The newest client handle the sessions made.
    std::shared_ptr<FakeSyncClientLog::HandleRecord> handle()
    {
        auto handle = m_client->last_handle();
        if (!handle)
            throw std::logic_error("no session made a client handle");
        return handle;
    }
    std::size_t handle_count() const
    {
        return m_client->handle_count();
    }
    // What the sessions did to their handles, as the fake client logs it.
    std::vector<std::string> client_log() const
    {
        return m_client->lines();
    }

    // The client's reports on the newest handle, from the client's thread.
    void change_connection(int state)
    {
        on_client_thread([&] { m_client->report_connection(handle(), state); });
    }
    void complete_waits(bool upload, std::error_code error = {})
    {
        on_client_thread([&] { m_client->complete_waits(handle(), upload, error); });
    }
    void report_progress(std::uint64_t downloaded, std::uint64_t downloadable, std::uint64_t uploaded,
                         std::uint64_t uploadable)
    {
        auto record = handle();
        _impl::SyncSessionHandle::ProgressHandler progress;
        {
            std::lock_guard<std::mutex> lock(m_client->mutex());
            progress = record->progress_handler;
        }
        on_client_thread([&] { progress(downloaded, downloadable, uploaded, uploadable, 1, 1); });
    }

    using T = jsc::Types;
    std::shared_ptr<SyncSession> m_session;

private:
    std::shared_ptr<FakeSyncClientLog> m_client;
};

} // namespace tessel::test

#endif // TESSEL_TEST_JS_SYNC_TEST_SUPPORT_HPP
