#ifndef TESSEL_TEST_JS_SYNC_APPS_HPP
#define TESSEL_TEST_JS_SYNC_APPS_HPP

#include <support/script_host.hpp>
#include <support/sync_test_server.hpp>
#include <support/temp_dir.hpp>

#include <impl/tessel_coordinator.hpp>
#include <sync/sync_manager.hpp>
#include <sync/sync_user.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessel::test {

// One app of a test: a script context whose User._refreshAccessToken hands
// every session the token the loopback server takes, logged in as its own
// user. `sync(extra)` is the text of a "sync" value for the server path
// `path` with `extra` keys. Scripts keep their databases in globals, which
// `close_all` closes.
class SyncApp : public ScriptContext {
public:
    SyncApp(std::uint16_t port, std::string identity)
        : m_identity(std::move(identity))
        , m_server("127.0.0.1:" + std::to_string(port))
    {
        evaluate("Tessel.Sync.User._refreshAccessToken = function (user, path, url) {"
                 "  var session = user._sessionForOnDiskPath(path);"
                 "  if (session) session._refreshAccessToken('token', url, 'label');"
                 "};"
                 "opened = [];"
                 "function track(db) { opened.push(db); return db; }");
    }

    // Logs the app's user in; after the test reset, which forgets users.
    void log_in()
    {
        evaluate("user = Tessel.Sync.User.createUser('http://127.0.0.1:1/auth', '" + m_identity + "', 'refresh')");
    }

    std::string url(const std::string& path) const
    {
        return "tessel://" + m_server + path;
    }
    std::string sync(const std::string& path, const std::string& extra = "") const
    {
        return "{user: user, url: '" + url(path) + "', _sessionStopPolicy: 'immediately'" +
               (extra.empty() ? "" : ", " + extra) + "}";
    }

    // Closes every database a script passed to `track`, and drops the
    // globals, so that nothing holds a session once collected.
    void close_all()
    {
        evaluate("for (const db of opened) if (!db.isClosed) db.close();"
                 "opened = [];"
                 "for (const k of Object.keys(globalThis)) if (k !== 'track' && k !== 'opened') globalThis[k] = undefined");
        collect();
    }

    const std::string& identity() const noexcept
    {
        return m_identity;
    }

private:
    std::string m_identity;
    std::string m_server;
};

// Apps of one test against one loopback server, with a fresh sync manager
// under a temporary Documents directory. Every app is made before anything
// opens (making a context drops the handles cached for the others). At the
// end every database is closed and collected before the test reset, which
// refuses sessions still referenced.
class SyncApps : public ::testing::Test {
protected:
    explicit SyncApps(std::size_t count = 2)
    {
        setenv("TESSEL_DOCUMENTS_DIR", documents.path().c_str(), 1);
        js::assign_default_path("");
        static const char* const names[] = {"alice", "bob", "carol", "dave"};
        for (std::size_t i = 0; i < count; ++i)
            apps.push_back(std::make_unique<SyncApp>(server.port(), names[i]));
        // The client made later logs only what goes wrong.
        apps[0]->evaluate("Tessel.clearTestState(); Tessel.Sync.setLogLevel('error')");
        for (auto& app : apps)
            app->log_in();
    }
    ~SyncApps() override
    {
        for (auto& app : apps)
            app->close_all();
        pump_until([] {
            return !SyncManager::shared().has_existing_sessions();
        });
        _impl::TesselCoordinator::clear_all_caches();
        apps[0]->evaluate("Tessel.clearTestState()");
        apps.clear();
        server.stop();
        unsetenv("TESSEL_DOCUMENTS_DIR");
        js::assign_default_path("");
    }

    SyncApp& app(std::size_t index)
    {
        return *apps.at(index);
    }

    // Runs the apps' shared loop until `condition` holds, in short slices, at
    // most `limit`; false when it never did.
    bool pump_until(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            apps[0]->pump(20);
        }
        return true;
    }
    // Until the script expression `source` of app `index` is true.
    bool pump_until_script(std::size_t index, const std::string& source,
                           std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        return pump_until([&] { return app(index).eval(source) == "true"; }, limit);
    }

    SyncTestServer server;
    TempDir documents;
    std::vector<std::unique_ptr<SyncApp>> apps;
};

} // namespace tessel::test

#endif // TESSEL_TEST_JS_SYNC_APPS_HPP
