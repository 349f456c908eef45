// Synchronised files through the whole stack: handles opened with a sync
// configuration, the sync manager with its real client, and the loopback
// server.
#include <support/loopback_sync_fixture.hpp>

#include <impl/tessel_coordinator.hpp>
#include <object_schema.hpp>
#include <object_store.hpp>
#include <property.hpp>
#include <results.hpp>
#include <schema.hpp>
#include <shared_tessel.hpp>
#include <sync/async_open_task.hpp>
#include <sync/sync_config.hpp>
#include <sync/sync_manager.hpp>
#include <sync/sync_session.hpp>
#include <sync/sync_user.hpp>
#include <util/run_loop.hpp>

#include <tessel/disable_sync_to_disk.hpp>
#include <tessel/group.hpp>
#include <tessel/sync/instruction_replication.hpp>
#include <tessel/sync/object.hpp>
#include <tessel/sync/protocol.hpp>
#include <tessel/table.hpp>
#include <tessel/util/file.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

using namespace tessel;

namespace {

// Lets several users, each with a file of their own, sync through the same server path. The error
// handlers fill errors under mutex and signal changed, and a test waits on these through
// wait_for_error().
class SyncMainRoadTest : public test::LoopbackSync {
protected:
    std::string url() const
    {
        return server_url("items");
    }

    Tessel::Config config_for(const std::string& identity, const std::string& file)
    {
        Tessel::Config config;
        config.path = dir.path() + "/" + file;
        config.schema = Schema{ObjectSchema("T", {Property("x", PropertyType::Int)})};
        config.schema_version = 1;
        auto user = SyncManager::shared().get_user({identity, "https://auth.test"}, "refresh");
        config.sync_config = std::make_shared<SyncConfig>(user, url());
        config.sync_config->stop_policy = SessionStopPolicy::immediately;
        // The handler takes its own copy of the URL instead of capturing this, so it depends on
        // nothing in the fixture when a session asks for its token.
        const std::string server_url = url();
        config.sync_config->bind_handler = [server_url](const std::string&, const SyncConfig&,
                                                        std::shared_ptr<SyncSession> session) {
            session->update_access_token("token", server_url);
        };
        // The lock and the condition variable allow this handler to run on another thread than the
        // waiting test. It captures this, so the fixture must outlive the sessions that may still
        // report errors.
        config.sync_config->error_handler = [this](std::shared_ptr<SyncSession>, SyncError error) {
            std::lock_guard<std::mutex> lock(mutex);
            errors.push_back(std::move(error));
            changed.notify_all();
        };
        return config;
    }

    // The cache is built from the group inside the write transaction and dropped afterwards, so it
    // never outlasts the version it describes. Creating the row and setting x share one commit, so
    // no reader sees the object without its value.
    static void add_object(Tessel& tessel, std::int64_t value)
    {
        tessel.begin_transaction();
        Group& group = tessel.read_group();
        TableRef table = ObjectStore::table_for_object_type(group, "T");
        sync::TableInfoCache cache(group);
        const size_t row = sync::create_object(cache, *table);
        table->set_int(table->get_column_index("x"), row, value);
        tessel.commit_transaction();
    }

    static std::error_code wait(const std::shared_ptr<SyncSession>& session, bool upload)
    {
        return wait_for_completion(session, upload);
    }

    // The condition is tested before blocking, so an error that arrived earlier counts too. The
    // result is false if fewer than count errors have come in after ten seconds.
    bool wait_for_error(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] {
            return errors.size() >= count;
        });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<SyncError> errors;
};

TEST_F(SyncMainRoadTest, TwoUsersFilesSyncThroughOneServerPath)
{
    auto a = Tessel::get_shared_tessel(config_for("alice", "a.tessel"));
    auto b = Tessel::get_shared_tessel(config_for("bob", "b.tessel"));
    // The sessions are looked up by file path and not created here; opening the two handles must
    // already have started them.
    auto session_a = SyncManager::shared().get_existing_active_session(a->config().path);
    auto session_b = SyncManager::shared().get_existing_active_session(b->config().path);
    ASSERT_TRUE(session_a && session_b);
    EXPECT_EQ(session_a->state(), SyncSession::PublicState::Active);
    ASSERT_EQ(wait(session_b, false), std::error_code());

    Results results(b, *ObjectStore::table_for_object_type(b->read_group(), "T"));
    std::vector<size_t> sizes;
    auto token = results.add_notification_callback([&](const CollectionChangeSet&, std::exception_ptr error) {
        EXPECT_FALSE(error);
        sizes.push_back(results.size());
    });

    // A commit of one user reaches the other's notifications on its run loop.
    auto loop = util::RunLoop::current();
    // Notifications arrive while this thread runs its loop, so waiting has to run the loop and not
    // just sleep. Only the latest size is compared, so sizes passed on the way do no harm, and the
    // wait gives up after ten seconds.
    auto run_until = [&](size_t size) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline && (sizes.empty() || sizes.back() != size))
            loop->run_once(std::chrono::milliseconds(20));
        return !sizes.empty() && sizes.back() == size;
    };
    // The first notification, with no objects, is awaited before anything is committed, so that a
    // later size of 1 must come from the other user's commit.
    ASSERT_TRUE(run_until(0));
    add_object(*a, 7);
    // The upload is awaited first, because the second session has nothing new to download until
    // the server has the change.
    EXPECT_EQ(wait(session_a, true), std::error_code());
    EXPECT_EQ(wait(session_b, false), std::error_code());
    EXPECT_TRUE(run_until(1));

    // A server error reaches the handler; a reconnect instead of the back-off
    // brings the session back.
    server.fail_next("upload", test::ErrorReply{int(sync::ProtocolError::bad_changeset), "Scripted bad changeset",
                                                false, false});
    // The failure is scripted before this commit because the commit sets off the upload that is to
    // receive it.
    add_object(*a, 8);
    ASSERT_TRUE(wait_for_error(1));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(errors[0].error_code, sync::make_error_code(sync::ProtocolError::bad_changeset));
        EXPECT_TRUE(errors[0].is_fatal);
    }
    SyncManager::shared().reconnect();
    add_object(*a, 9);
    EXPECT_EQ(wait(session_a, true), std::error_code());
    EXPECT_EQ(wait(session_b, false), std::error_code());
    // Three objects are expected, for the values 7, 8 and 9: the one whose upload was rejected
    // must also get through after the reconnect.
    EXPECT_TRUE(run_until(3));
    EXPECT_TRUE(server.faults().empty());

    // The callback refers to results and sizes, so the notifications are ended while both still
    // exist.
    token = {};
    session_a.reset();
    session_b.reset();
}

// A file that does not exist yet is opened with the server's state, in one
// piece, once the download is complete, and syncs on from there.
TEST_F(SyncMainRoadTest, AsyncOpenOfAMissingFileGetsTheServersState)
{
    auto a = Tessel::get_shared_tessel(config_for("alice", "a.tessel"));
    auto session_a = SyncManager::shared().get_existing_active_session(a->config().path);
    add_object(*a, 1);
    add_object(*a, 2);
    ASSERT_EQ(wait(session_a, true), std::error_code());
    // The state is built from the server's history, so this has to come after the upload wait;
    // otherwise one or both objects could be absent from it.
    server.set_state_from_history("/items", dir.path() + "/scratch.tessel");

    Tessel::Config c_config = config_for("carl", "c.tessel");
    ASSERT_FALSE(util::File::exists(c_config.path));
    auto task = Tessel::get_synchronized_tessel(c_config);
    // The callback shares ownership of the promise, so it can still set a value if it runs after
    // the wait below has timed out and the test has returned.
    auto done = std::make_shared<std::promise<std::pair<ThreadSafeReference<Tessel>, std::exception_ptr>>>();
    auto future = done->get_future();
    task->start([done](ThreadSafeReference<Tessel> reference, std::exception_ptr error) {
        done->set_value({std::move(reference), error});
    });
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto [reference, error] = future.get();
    ASSERT_FALSE(error);
    // The callback may run on another thread, so it passes on a reference, and the handle itself
    // is made here on the thread that uses it.
    auto c = Tessel::get_shared_tessel(std::move(reference));
    // One state request shows that the new file was filled from the state prepared above, which
    // holds the objects 1 and 2.
    EXPECT_EQ(server.message_count("state_request"), 1u);
    TableRef table = ObjectStore::table_for_object_type(c->read_group(), "T");
    ASSERT_TRUE(table);
    EXPECT_EQ(table->size(), 2u);

    auto session_c = SyncManager::shared().get_existing_active_session(c_config.path);
    ASSERT_TRUE(session_c);
    add_object(*a, 3);
    ASSERT_EQ(wait(session_a, true), std::error_code());
    ASSERT_EQ(wait(session_c, false), std::error_code());
    // The download changes the file, but c goes on reading its earlier version until refresh()
    // moves it forward. The same table accessor then shows three rows instead of two.
    c->refresh();
    EXPECT_EQ(table->size(), 3u);
    EXPECT_TRUE(server.faults().empty());
    session_a.reset();
    session_c.reset();
}

} // namespace
