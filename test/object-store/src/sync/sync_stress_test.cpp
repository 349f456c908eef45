/*
 * Runs four worker threads and one client thread at random against the shared SyncManager, over
 * two users and three session files, until the main thread raises a stop flag. Each worker keeps
 * its own session references and picks one of ten cases per turn. The client thread takes the
 * newest handle from the fixture's log and plays back progress, connection reports, errors and
 * wait completions on it. Once all threads are joined, the main thread compares the counters, logs
 * out what is left and expects the manager to have no sessions.
 */
#include <support/random_seed.hpp>
#include <support/sync_fixture.hpp>

#include <tessel/sync/protocol.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace tessel;

namespace {

// Shared by every session here; sessions differ only by file path and user. It lives at namespace
// scope, so the bind handler can use it without capturing anything.
const std::string stress_url = "tessel://sync.test/~/items";

// Sessions opened, paused, resumed and closed and users logged out and in
// from several threads, while a client thread reports progress, connection
// changes and errors and answers waits. Nothing may deadlock, crash or trip
// a consistency check; every wait is answered or still pending at the end.
// TESSEL_STRESS_MS sets the length (default 1500 ms).
using SyncStressTest = test::SyncFixture;

TEST_F(SyncStressTest, SessionsAndUsersFromSeveralThreads)
{
    // Each thread's generator starts from an offset of this seed. The same seed repeats each
    // thread's choices, not how the threads interleave.
    const std::uint64_t seed = test::random_seed();
    const char* length = std::getenv("TESSEL_STRESS_MS");
    // Text that atoi can't read gives 0 ms, and the run may then end before the operation count
    // expected below is reached.
    const auto duration = std::chrono::milliseconds(length ? std::atoi(length) : 1500);
    const std::vector<std::string> identities = {"u0", "u1"};
    const std::vector<std::string> paths = {file_path("p0.tessel"), file_path("p1.tessel"), file_path("p2.tessel")};

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> waits_asked{0};
    std::atomic<std::uint64_t> waits_answered{0};
    std::atomic<std::uint64_t> operations{0};

    auto config_for = [&](std::shared_ptr<SyncUser> user) {
        SyncConfig config(std::move(user), stress_url);
        config.validate_sync_history = false;
        config.stop_policy = SessionStopPolicy::after_upload;
        // Answers the token request from within the bind callback, so no session depends on
        // another thread to get its token.
        config.bind_handler = [](const std::string&, const SyncConfig&, std::shared_ptr<SyncSession> session) {
            session->update_access_token("token", stress_url);
        };
        // The client thread reports errors on purpose, so they are swallowed here instead of
        // failing the test.
        config.error_handler = [](std::shared_ptr<SyncSession>, SyncError) {};
        return config;
    };

    auto worker = [&](std::uint64_t thread_seed) {
        std::mt19937_64 random(thread_seed);
        // One slot per path, private to the worker. The references go when the worker returns, so
        // none of them outlives the join.
        std::vector<std::shared_ptr<SyncSession>> held(paths.size());
        auto pick = [&](std::size_t n) {
            return std::size_t(random() % n);
        };
        while (!stop) {
            const std::size_t p = pick(paths.size());
            const std::string& identity = identities[pick(identities.size())];
            switch (pick(10)) {
                case 0:
                case 1: {
                    // Two of the ten cases lead here, so opening is twice as likely as any other
                    // operation. get_user may return null, and then the slot keeps its old
                    // session.
                    auto user = SyncManager::shared().get_user({identity, "https://auth.test"}, "refresh");
                    if (user)
                        held[p] = SyncManager::shared().get_session(paths[p], config_for(user));
                    break;
                }
                case 2:
                    // Drops this worker's reference only; another worker may hold the session for
                    // the same path.
                    held[p].reset();
                    break;
                case 3:
                    if (held[p])
                        held[p]->log_out();
                    break;
                case 4:
                    if (held[p])
                        held[p]->revive_if_needed();
                    break;
                case 5:
                    if (auto user = SyncManager::shared().get_existing_logged_in_user({identity, "https://auth.test"}))
                        user->log_out();
                    break;
                case 6:
                    SyncManager::shared().get_user({identity, "https://auth.test"}, "again");
                    break;
                case 7:
                    if (held[p]) {
                        // Counted before the wait is registered, because the answer may come at
                        // once or from the client thread. Counting afterwards could briefly put
                        // the answers ahead of the requests.
                        ++waits_asked;
                        auto answered = [&waits_answered](std::error_code) {
                            ++waits_answered;
                        };
                        if (random() % 2)
                            held[p]->wait_for_upload_completion(answered);
                        else
                            held[p]->wait_for_download_completion(answered);
                    }
                    break;
                case 8:
                    if (held[p])
                        held[p]->nonsync_transact_notify(random() % 100);
                    break;
                case 9:
                    SyncManager::shared().reconnect();
                    break;
            }
            ++operations;
        }
    };

    // The client's side: reports on recent handles, as its loop thread would.
    auto client = [&](std::uint64_t thread_seed) {
        std::mt19937_64 random(thread_seed);
        const std::error_code errors[] = {
            sync::make_error_code(sync::Client::Error::bad_syntax),
            sync::make_error_code(sync::Client::Error::connection_closed),
            sync::make_error_code(sync::ProtocolError::token_expired),
            sync::make_error_code(sync::ProtocolError::diverging_histories),
            sync::make_error_code(sync::ProtocolError::bad_changeset),
        };
        while (!stop) {
            auto handle = log->last_handle();
            // There is no handle until a session has reached the fake client, so the thread gives
            // way and looks again.
            if (!handle) {
                std::this_thread::yield();
                continue;
            }
            test::FakeSyncClientLog::Handle::ProgressHandler progress;
            {
                // The handler is copied under the log's mutex but called after its release. A
                // callback that came back to the log would otherwise block on a mutex its own
                // thread holds.
                std::lock_guard<std::mutex> lock(log->mutex());
                progress = handle->progress_handler;
            }
            switch (random() % 4) {
                case 0:
                    // The copy may be empty. The first and third values run from 0 to 9, so they
                    // stay below the 10 that follows each.
                    if (progress)
                        progress(random() % 10, 10, random() % 10, 10, 1, random() % 100);
                    break;
                case 1:
                    log->report_connection(handle, int(random() % 3));
                    break;
                case 2:
                    log->report_connection(handle, 0, errors[random() % std::size(errors)], random() % 2 == 0);
                    break;
                case 3:
                    log->complete_waits(handle, random() % 2 == 0);
                    break;
            }
        }
    };

    std::vector<std::thread> threads;
    for (std::uint64_t i = 0; i < 4; ++i)
        threads.emplace_back(worker, seed + i);
    threads.emplace_back(client, seed + 100);
    std::this_thread::sleep_for(duration);
    // The lambdas refer to locals of this test, so every thread must be joined before the function
    // ends.
    stop = true;
    for (auto& thread : threads)
        thread.join();

    // Guards against a run that passes only because the threads hardly did anything.
    EXPECT_GT(operations.load(), 100u);
    // Not an equality: waits still pending when the threads stop were asked but not answered.
    EXPECT_LE(waits_answered.load(), waits_asked.load());
    // Every session can still be ended, and the manager reset.
    for (const auto& identity : identities) {
        if (auto user = SyncManager::shared().get_user({identity, "https://auth.test"}, "last"))
            user->log_out();
    }
    for (const auto& path : paths) {
        if (auto session = SyncManager::shared().get_existing_active_session(path))
            session->log_out();
    }
    // The workers' references went with their threads and the loops above keep none, so nothing in
    // this test holds a session any longer.
    EXPECT_FALSE(SyncManager::shared().has_existing_sessions());
}

} // namespace
