#ifndef TESSEL_TEST_SUPPORT_LOOPBACK_SYNC_FIXTURE_HPP
#define TESSEL_TEST_SUPPORT_LOOPBACK_SYNC_FIXTURE_HPP

#include <support/sync_test_server.hpp>
#include <support/temp_dir.hpp>

#include <impl/tessel_coordinator.hpp>
#include <sync/sync_manager.hpp>
#include <sync/sync_session.hpp>
#include <tessel/disable_sync_to_disk.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <system_error>

namespace tessel::test {

// The sync manager with the real client under a temporary directory, and a
// loopback server the test owns; the manager is reset after each test, so
// every file must be closed by then. Reconnects are not delayed.
class LoopbackSync : public ::testing::Test {
protected:
    void SetUp() override
    {
        tessel::disable_sync_to_disk();
        SyncClientConfig config;
        config.base_file_path = dir.path();
        config.metadata_mode = SyncClientConfig::MetadataMode::NoMetadata;
        config.reconnect_mode = SyncClientConfig::ReconnectMode::nonnormal;
        config.log_level = util::Logger::Level::off;
        SyncManager::shared().configure(config);
    }

    void TearDown() override
    {
        _impl::TesselCoordinator::clear_all_caches();
        SyncManager::shared().reset_for_testing();
    }

    std::string server_url(const std::string& path) const
    {
        return "tessel://127.0.0.1:" + std::to_string(server.port()) + "/" + path;
    }

    // The session's upload (or download) completion, or timed_out after ten
    // seconds.
    static std::error_code wait_for_completion(const std::shared_ptr<SyncSession>& session, bool upload)
    {
        auto done = std::make_shared<std::promise<std::error_code>>();
        auto future = done->get_future();
        auto callback = [done](std::error_code e) {
            done->set_value(e);
        };
        if (upload)
            session->wait_for_upload_completion(callback);
        else
            session->wait_for_download_completion(callback);
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            return std::make_error_code(std::errc::timed_out);
        return future.get();
    }

    TempDir dir;
    SyncTestServer server;
};

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_LOOPBACK_SYNC_FIXTURE_HPP
