/*
 * Drives an asynchronous open of a synchronized file through its outcomes: success, cancel, a
 * repeated start, a user logging out and a file that can't be opened. The usual path is to make a
 * task, start it with a callback that writes into an Outcome, then give the session a token so
 * that a handle appears in the log. The tests finish download waits by hand through that log, so
 * they decide exactly what has happened before each check.
 */
#include <support/sync_fixture.hpp>

#include <impl/tessel_coordinator.hpp>
#include <shared_tessel.hpp>
#include <sync/async_open_task.hpp>

#include <tessel/util/basic_system_errors.hpp>
#include <tessel/util/file.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <system_error>

using namespace tessel;

namespace {

const std::string server_url = "tessel://sync.test/~/items";

class AsyncOpenTaskTest : public test::SyncFixture {
protected:
    // The coordinator caches are emptied before the base fixture tears down, while what it set up
    // still exists.
    void TearDown() override
    {
        _impl::TesselCoordinator::clear_all_caches();
        SyncFixture::TearDown();
    }

    // Fills in the fixture's shared config and returns the task unstarted. The session can already
    // be looked up afterwards, even if start is never called.
    std::shared_ptr<AsyncOpenTask> make_task(std::shared_ptr<SyncUser> user)
    {
        config.path = file_path();
        config.sync_config = std::make_shared<SyncConfig>(make_config(std::move(user)));
        return Tessel::get_synchronized_tessel(config);
    }

    // Calls are counted rather than flagged, so a callback that runs twice shows up as 2.
    struct Outcome {
        int calls = 0;
        bool opened = false;
        std::exception_ptr error;
    };
    // The callback holds the outcome by reference, so the outcome must live for as long as the
    // callback can run.
    AsyncOpenTask::Callback record(Outcome& outcome)
    {
        return [&outcome](ThreadSafeReference<Tessel> reference, std::exception_ptr error) {
            ++outcome.calls;
            // The reference is resolved only when there is no error. The resulting pointer is
            // dropped at once, leaving just whether it was non-null.
            if (!error)
                outcome.opened = bool(Tessel::get_shared_tessel(std::move(reference)));
            outcome.error = error;
        };
    }

    std::shared_ptr<SyncSession> session()
    {
        return SyncManager::shared().get_existing_active_session(file_path());
    }

    Tessel::Config config;
};

// A missing file is downloaded whole: its session makes its handle for a
// client reset. The wait is queued until the session has a token.
TEST_F(AsyncOpenTaskTest, OpensAfterTheDownloadOnceTheSessionHasAToken)
{
    auto task = make_task(make_user());
    Outcome outcome;
    task->start(record(outcome));
    EXPECT_EQ(log->handle_count(), 0u);
    std::uint64_t progress_token = task->register_download_progress_notifier([](std::uint64_t, std::uint64_t) {});
    // Zero means nothing was registered, which is what the finished task returns further down.
    EXPECT_NE(progress_token, 0u);

    auto held = session();
    held->update_access_token("t", server_url);
    auto handle = log->last_handle();
    ASSERT_TRUE(handle->config.client_reset_config);
    EXPECT_EQ(handle->config.client_reset_config->metadata_dir, file_path() + ".resync");
    EXPECT_EQ(log->lines().back(), "wait download");
    EXPECT_EQ(outcome.calls, 0);

    log->complete_waits(handle, false);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.opened);
    EXPECT_FALSE(outcome.error);
    EXPECT_TRUE(util::File::exists(file_path()));
    // Done: nothing more registers.
    EXPECT_EQ(task->register_download_progress_notifier([](std::uint64_t, std::uint64_t) {}), 0u);
    // Cancelling after completion leaves the session active, whereas a cancel during the wait
    // makes it inactive.
    task->cancel();
    EXPECT_EQ(held->state(), SyncSession::PublicState::Active);
    held->log_out();
}

TEST_F(AsyncOpenTaskTest, AnExistingFileIsNotReset)
{
    {
        Tessel::Config plain;
        plain.path = file_path();
        plain.force_sync_history = true;
        Tessel::get_shared_tessel(plain)->close();
    }
    // Without this, the task could meet the coordinator cached by the plain open above.
    _impl::TesselCoordinator::clear_all_caches();
    auto task = make_task(make_user());
    session()->update_access_token("t", server_url);
    EXPECT_FALSE(log->last_handle()->config.client_reset_config);
    session()->log_out();
}

TEST_F(AsyncOpenTaskTest, CancelBeforeCompletion)
{
    auto task = make_task(make_user());
    Outcome outcome;
    task->start(record(outcome));
    session()->update_access_token("t", server_url);
    auto handle = log->last_handle();
    auto held = session();

    task->cancel();
    EXPECT_EQ(held->state(), SyncSession::PublicState::Inactive);
    EXPECT_TRUE(handle->destroyed);
    // A wait that ends late, here with an abort error, must not reach the callback of a cancelled
    // task.
    log->complete_waits(handle, false, util::error::make_error_code(util::error::operation_aborted));
    EXPECT_EQ(outcome.calls, 0);

    // A later start does nothing.
    held->revive_if_needed();
    task->start(record(outcome));
    held->update_access_token("t2");
    // The cancel destroyed the earlier handle, so the newest one is fetched again.
    log->complete_waits(log->last_handle(), false);
    EXPECT_EQ(outcome.calls, 0);
    EXPECT_EQ(task->register_download_progress_notifier([](std::uint64_t, std::uint64_t) {}), 0u);
    held->log_out();
}

TEST_F(AsyncOpenTaskTest, TwoStartsCallBackOnce)
{
    auto task = make_task(make_user());
    Outcome first;
    Outcome second;
    task->start(record(first));
    task->start(record(second));
    auto held = session();
    held->update_access_token("t", server_url);
    log->complete_waits(log->last_handle(), false);
    EXPECT_EQ(first.calls, 1);
    // The first callback is kept, not replaced: one finished wait gives counts of 1 and 0.
    EXPECT_EQ(second.calls, 0);
    held->log_out();
}

TEST_F(AsyncOpenTaskTest, AUserLoggingOutEndsTheWaitWithECANCELED)
{
    auto user = make_user();
    auto task = make_task(user);
    Outcome outcome;
    task->start(record(outcome));
    session()->update_access_token("t", server_url);
    user->log_out();
    // Logging out runs the callback by itself, with no wait completed through the log. The
    // assertion stops the test before a null exception could be rethrown.
    ASSERT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.opened);
    try {
        std::rethrow_exception(outcome.error);
    }
    catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ECANCELED);
        // An error number has meaning only within its category, so both are compared.
        EXPECT_EQ(e.code().category(), util::error::basic_system_error_category());
    }
}

TEST_F(AsyncOpenTaskTest, AFailedOpenReachesTheCallback)
{
    auto task = make_task(make_user());
    Outcome outcome;
    task->start(record(outcome));
    auto held = session();
    held->update_access_token("t", server_url);
    // Something that is not a database where the file should be.
    std::ofstream(file_path()) << std::string(4096, 'x');
    // The temporary stream closed at the end of its statement, so the 4096 bytes are written
    // before the completed download triggers the open.
    log->complete_waits(log->last_handle(), false);
    ASSERT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.opened);
    EXPECT_THROW(std::rethrow_exception(outcome.error), TesselFileException);
    held->log_out();
}

} // namespace
