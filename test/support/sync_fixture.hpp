/*
 * Prepares the shared SyncManager to run against a recording fake client, so sync tests need no
 * network. Setting up installs the fake before the manager is configured, and tearing down resets
 * the manager before the client factory is taken away. Users and configurations come from helper
 * methods, and the handlers those configurations carry report back through a counter, a session
 * reference and an error list guarded by one mutex.
 */
#ifndef TESSEL_TEST_SUPPORT_SYNC_FIXTURE_HPP
#define TESSEL_TEST_SUPPORT_SYNC_FIXTURE_HPP

#include <support/fake_sync_client.hpp>
#include <support/temp_dir.hpp>

#include <sync/sync_config.hpp>
#include <sync/sync_manager.hpp>
#include <sync/sync_session.hpp>
#include <sync/sync_user.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessel::test {

// A sync manager configured under a temporary directory whose client is the
// recording fake, reset after each test. Sessions must be dropped by the test
// body: the reset refuses sessions still referenced.
class SyncFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        log = install_fake_sync_client();
        configure(SyncClientConfig::MetadataMode::NoMetadata);
    }

    void TearDown() override
    {
        SyncManager::shared().reset_for_testing();
        SyncManager::shared().set_client_factory_for_testing(nullptr);
    }

    // SetUp has already called this with NoMetadata; a test that needs another metadata mode calls
    // it again and keeps the same directory.
    void configure(SyncClientConfig::MetadataMode mode)
    {
        SyncClientConfig config;
        config.base_file_path = dir.path();
        config.metadata_mode = mode;
        SyncManager::shared().configure(std::move(config));
    }

    std::shared_ptr<SyncUser> make_user(const std::string& identity = "alice")
    {
        return SyncManager::shared().get_user({identity, "https://auth.test"}, "refresh-" + identity);
    }

    // A configuration whose bind handler only counts its calls and keeps the
    // session it was given.
    SyncConfig make_config(std::shared_ptr<SyncUser> user, SessionStopPolicy policy = SessionStopPolicy::after_upload)
    {
        SyncConfig config(std::move(user), "tessel://sync.test/~/items");
        config.stop_policy = policy;
        config.validate_sync_history = false;
        // Both handlers capture this, so a session using the configuration must be gone before the
        // fixture is.
        config.bind_handler = [this](const std::string&, const SyncConfig&, std::shared_ptr<SyncSession> session) {
            std::lock_guard<std::mutex> lock(bind_mutex);
            ++bind_requests;
            // Held weakly, so the fixture does not keep alive a session that reset_for_testing
            // would refuse.
            bound_session = session;
        };
        config.error_handler = [this](std::shared_ptr<SyncSession>, SyncError error) {
            std::lock_guard<std::mutex> lock(bind_mutex);
            errors.push_back(std::move(error));
        };
        return config;
    }

    std::string file_path(const std::string& name = "items.tessel") const
    {
        return dir.path() + "/" + name;
    }

    int bind_count()
    {
        std::lock_guard<std::mutex> lock(bind_mutex);
        return bind_requests;
    }
    std::vector<SyncError> take_errors()
    {
        std::lock_guard<std::mutex> lock(bind_mutex);
        // Moving empties the list, so a later call returns just the errors that came since.
        return std::move(errors);
    }

    TempDir dir;
    std::shared_ptr<FakeSyncClientLog> log;
    std::mutex bind_mutex;
    int bind_requests = 0;
    std::weak_ptr<SyncSession> bound_session;
    std::vector<SyncError> errors;
};

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_SYNC_FIXTURE_HPP
