/*
 * Drives the shared `SyncManager` through configuration, restarts, user lookup and session
 * registration, with a fake sync client in place of the real one. The fixture installs the fake
 * first and then configures the manager. `restart` resets and configures it again over the same
 * directory, so what a test sees afterwards was read from the metadata database. Tests plant rows
 * through `perform_metadata_update` and files through `write_file`, then compare both with what
 * the manager reports. The manager is one object for the whole process, so references to it stay
 * usable across a reset.
 */
#include <support/fatal_report.hpp>
#include <support/sync_fixture.hpp>

#include <shared_tessel.hpp>
#include <sync/impl/sync_metadata.hpp>
#include <sync/sync_file.hpp>

#include <tessel/util/file.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

using namespace tessel;
using FileAction = SyncFileActionMetadata::Action;
using MetadataMode = SyncClientConfig::MetadataMode;

namespace {

class SyncManagerTest : public test::SyncFixture {
protected:
    // The fake goes in before `configure`, and `log` keeps what it records, so later checks on
    // handles and on stopping read from this one object.
    void SetUp() override
    {
        log = test::install_fake_sync_client();
        configure(MetadataMode::NoEncryption);
    }

    // Starts the process anew: the manager forgets everything and reads it
    // back from the metadata database.
    void restart(MetadataMode mode = MetadataMode::NoEncryption)
    {
        // The reset must come first: configuring a manager that is already set up stores the
        // settings without reading the database again.
        SyncManager::shared().reset_for_testing();
        configure(mode);
    }

    // Adds one pending row keyed by the path `original`. The assertion also fails when no metadata
    // database is open, since the update then returns false. As it sits in a helper, a failure
    // leaves the helper but not the calling test.
    void record_action(const std::string& original, FileAction action, util::Optional<std::string> new_name)
    {
        ASSERT_TRUE(SyncManager::shared().perform_metadata_update([&](const SyncMetadataManager& manager) {
            manager.make_file_action_metadata(original, "tessel://sync.test/x", "someone", action, new_name);
        }));
    }
    bool action_pending(const std::string& original)
    {
        // Starts as false, so a missing row and a manager without a metadata database give the
        // same answer.
        bool pending = false;
        SyncManager::shared().perform_metadata_update([&](const SyncMetadataManager& manager) {
            pending = bool(manager.get_file_action_metadata(original));
        });
        return pending;
    }
    static void write_file(const std::string& path, const std::string& text)
    {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the caller looks at it. An existing file is overwritten, and a failure
        // to open it goes unreported.
        std::ofstream(path) << text;
    }
};

TEST_F(SyncManagerTest, ConfigureWorksOnceAndAnotherBasePathIsAFailedCheck)
{
    auto& manager = SyncManager::shared();
    auto user = make_user("erin");
    const std::string uuid = manager.client_uuid();
    // The text form of a UUID is 32 hexadecimal digits and four hyphens, 36 characters together.
    EXPECT_EQ(uuid.size(), 36u);

    // A second configuration before any session stores the settings only.
    SyncClientConfig config;
    config.base_file_path = dir.path();
    config.metadata_mode = MetadataMode::NoEncryption;
    config.user_agent_application_info = "second";
    manager.configure(config);
    EXPECT_EQ(manager.client_config().user_agent_application_info, "second");
    // The same identifier and the one user from before show that the second call kept the state
    // already loaded and replaced the settings alone.
    EXPECT_EQ(manager.client_uuid(), uuid);
    EXPECT_EQ(manager.all_logged_in_users().size(), 1u);

    // The failed check ends the process, so it runs in a child, and the parent inspects the exit
    // and the error output.
    auto outcome = test::run_in_child([&] {
        SyncClientConfig other;
        other.base_file_path = dir.path() + "/elsewhere";
        SyncManager::shared().configure(other);
    });
    EXPECT_TRUE(outcome.aborted);
    // Matches the source text of the checked condition, so renaming one of these members or
    // reordering the comparison means changing this string too.
    EXPECT_NE(outcome.stderr_text.find("m_file_manager->base_path() == m_config.base_file_path"), std::string::npos)
        << outcome.stderr_text;
}

TEST_F(SyncManagerTest, ADamagedMetadataFileIsResetOnlyWhenAsked)
{
    auto& manager = SyncManager::shared();
    make_user("frank");
    const std::string uuid = manager.client_uuid();
    const std::string metadata_path = SyncFileManager(dir.path()).metadata_path();
    // The manager forgets its state before the file is replaced, so the next `configure` has to
    // open the damaged one.
    manager.reset_for_testing();
    util::File::remove(metadata_path);
    // 4096 letters are no valid database, so opening fails on the content and not on a missing
    // file, which would simply be created.
    write_file(metadata_path, std::string(4096, 'x'));

    SyncClientConfig config;
    config.base_file_path = dir.path();
    config.metadata_mode = MetadataMode::NoEncryption;
    EXPECT_THROW(manager.configure(config), TesselFileException);
    // After the failed configuration the manager has no metadata database. The update reports that
    // with false and does not throw.
    EXPECT_FALSE(manager.perform_metadata_update([](const SyncMetadataManager&) {}));

    // A later configuration tries again, and may reset the database.
    config.reset_metadata_on_error = true;
    manager.configure(config);
    EXPECT_TRUE(manager.perform_metadata_update([](const SyncMetadataManager&) {}));
    // The identifier lives in the database, so a reset gives a new one, and the stored user is
    // lost with it.
    EXPECT_NE(manager.client_uuid(), uuid);
    EXPECT_TRUE(manager.all_logged_in_users().empty());
}

// What a start does with each pending file action: done (row removed), not
// done (row kept, nothing touched), or failed, which counts as not done and
// stops nothing else.
TEST_F(SyncManagerTest, PendingFileActionsAtStart)
{
    const std::string deleted = file_path("deleted.tessel");
    const std::string missing = file_path("missing.tessel");
    const std::string backed_up = file_path("backed_up.tessel");
    const std::string backup = file_path("backup.tessel");
    const std::string blocked = file_path("blocked.tessel");
    const std::string blocked_backup = file_path("blocked_backup.tessel");
    const std::string gone = file_path("gone.tessel");
    const std::string failing = file_path("a_directory");
    write_file(deleted, "d");
    // A file standing beside the database, to show that a delete action also removes the `.lock`
    // companion.
    write_file(deleted + ".lock", "l");
    write_file(backed_up, "contents");
    write_file(blocked, "kept");
    // The target of the backup is occupied, so the action cannot run without overwriting this
    // file.
    write_file(blocked_backup, "already there");
    // A directory at the path makes the deletion fail with an error, unlike `missing`, where there
    // is nothing to delete.
    util::make_dir(failing);

    record_action(deleted, FileAction::Delete, util::none);
    record_action(missing, FileAction::Delete, util::none);
    record_action(backed_up, FileAction::BackUpThenDelete, backup);
    record_action(blocked, FileAction::BackUpThenDelete, blocked_backup);
    record_action(gone, FileAction::BackUpThenDelete, file_path("never.tessel"));
    record_action(failing, FileAction::Delete, util::none);
    // Stored so that the start has a user to load besides the failing action.
    auto user = make_user("gina");

    restart();

    EXPECT_FALSE(util::File::exists(deleted));
    EXPECT_FALSE(util::File::exists(deleted + ".lock"));
    EXPECT_FALSE(action_pending(deleted));
    // A delete action whose file is already absent counts as done, so its row goes as well.
    EXPECT_FALSE(action_pending(missing));
    EXPECT_FALSE(util::File::exists(backed_up));
    EXPECT_TRUE(util::File::exists(backup));
    EXPECT_FALSE(action_pending(backed_up));
    EXPECT_TRUE(util::File::exists(blocked));
    // The row stays so that a later start, or the call on demand below, can try again.
    EXPECT_TRUE(action_pending(blocked));
    // With no original there is nothing to back up: the row is removed and no backup file appears.
    EXPECT_FALSE(action_pending(gone));
    EXPECT_FALSE(util::File::exists(file_path("never.tessel")));
    EXPECT_TRUE(action_pending(failing));
    // The failed action did not stop the users from loading.
    EXPECT_TRUE(SyncManager::shared().get_existing_logged_in_user({"gina", "https://auth.test"}));

    // Run on demand once the obstacle is gone.
    util::File::remove(blocked_backup);
    EXPECT_TRUE(SyncManager::shared().immediately_run_file_actions(blocked));
    EXPECT_FALSE(util::File::exists(blocked));
    EXPECT_TRUE(util::File::exists(blocked_backup));
    EXPECT_FALSE(action_pending(blocked));
    // The first call removed the row, so the second finds no action and returns false.
    EXPECT_FALSE(SyncManager::shared().immediately_run_file_actions(blocked));
}

TEST_F(SyncManagerTest, PersistedUsersAreLoadedAtStart)
{
    auto& manager = SyncManager::shared();
    auto active = make_user("hank");
    active->set_is_admin(true);
    auto leaving = make_user("ivy");
    const std::string leaving_directory = SyncFileManager(dir.path()).user_directory(leaving->local_identity());
    // Gives the leaving user a file on disk. The path was taken while the user was still logged
    // in, because it is needed after the restart.
    write_file(leaving_directory + "file.tessel", "x");
    leaving->log_out();
    // A row without a token is not loaded.
    manager.perform_metadata_update([](const SyncMetadataManager& m) {
        // The row is made first and then stripped of its token, which leaves a stored user that
        // has nothing to log in with.
        m.get_or_make_user_metadata("jack", "https://auth.test")->set_user_token(util::none);
    });
    auto admin = manager.get_admin_token_user("https://server.test", "admin-token");

    restart();

    auto users = manager.all_logged_in_users();
    // Four users went in, and hank alone comes back: ivy logged out, jack has no token, and the
    // administrator made from a token is not restored.
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0]->identity(), "hank");
    EXPECT_EQ(users[0]->refresh_token(), "refresh-hank");
    EXPECT_TRUE(users[0]->is_admin());
    EXPECT_EQ(users[0]->local_identity(), active->local_identity());
    EXPECT_FALSE(manager.get_existing_logged_in_user({"ivy", "https://auth.test"}));
    EXPECT_FALSE(util::File::exists(leaving_directory));
    // Starts as true so that the check below fails if the update never calls the function.
    bool ivy_row = true;
    manager.perform_metadata_update([&](const SyncMetadataManager& m) {
        ivy_row = m.all_users_marked_for_removal().size() != 0;
    });
    EXPECT_FALSE(ivy_row);
}

TEST_F(SyncManagerTest, UserTables)
{
    auto& manager = SyncManager::shared();
    auto kate = make_user("kate");
    // Asking for a known identity returns the same object and replaces its token in place, so
    // existing holders see "r2".
    EXPECT_EQ(manager.get_user({"kate", "https://auth.test"}, "r2"), kate);
    EXPECT_EQ(kate->refresh_token(), "r2");
    kate->log_out();
    EXPECT_FALSE(manager.get_existing_logged_in_user({"kate", "https://auth.test"}));
    // A logged-out user is hidden from the lookup above, yet `get_user` finds the same object and
    // makes it active again.
    EXPECT_EQ(manager.get_user({"kate", "https://auth.test"}, "r3"), kate);
    EXPECT_EQ(kate->state(), SyncUser::State::Active);
    // The same identity on another server is another user.
    EXPECT_NE(manager.get_user({"kate", "https://other.test"}, "r"), kate);

    auto admin = manager.get_admin_token_user("https://server.test", "first");
    // Administrators are looked up by server URL. The second call returns the first object, and
    // its token "second" is dropped.
    EXPECT_EQ(manager.get_admin_token_user("https://server.test", "second"), admin);
    EXPECT_EQ(admin->refresh_token(), "first");
    EXPECT_EQ(admin->identity(), "__auth");
    EXPECT_EQ(admin->local_identity(), "__authhttps://server.test");
    // Both users are invalidated, but the administrator remains listed. Three users existed, and
    // losing the first kate leaves two.
    admin->invalidate();
    kate->invalidate();
    auto users = manager.all_logged_in_users();
    ASSERT_EQ(users.size(), 2u); // the other kate and the administrator
    EXPECT_TRUE(users[0] == admin || users[1] == admin);

    // Files kept under an earlier identity move to the administrator's.
    SyncFileManager files(dir.path());
    write_file(files.user_directory("old-admin") + "f.tessel", "x");
    // The third argument names the earlier identity, whose directory is carried over to the new
    // local identity.
    auto moved = manager.get_admin_token_user("https://moved.test", "t", std::string("old-admin"));
    EXPECT_TRUE(util::File::exists(files.user_directory(moved->local_identity()) + "f.tessel"));
}

TEST_F(SyncManagerTest, SessionsOnePerPath)
{
    auto& manager = SyncManager::shared();
    auto lena = make_user("lena");
    auto mark = make_user("mark");
    auto first = manager.get_session(file_path(), make_config(lena));
    // A plain pointer: it keeps the object alive for inspection without counting as an outside
    // reference, so the session can still close.
    auto raw = bound_session.lock();
    auto second = manager.get_session(file_path(), make_config(mark));
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->config().user, lena); // the first configuration stays
    EXPECT_TRUE(manager.has_existing_sessions());
    // No token has arrived yet, so no handle exists.
    EXPECT_EQ(log->handle_count(), 0u);

    // Unregistering while referenced keeps the session.
    manager.unregister_session(file_path());
    EXPECT_EQ(manager.get_existing_active_session(file_path()), first);

    // Every registered session retries on `reconnect`, whatever its state.
    first->update_access_token("t", std::string("tessel://sync.test/x"));
    auto other = manager.get_session(file_path("other.tessel"), make_config(lena));
    const int binds = bind_count();
    manager.reconnect();
    EXPECT_EQ(log->lines().back(), "cancel_reconnect_delay");
    // `first` has a token and has its delay cancelled. `other` still waits for one and asks the
    // bind handler again, which is the single extra request.
    EXPECT_EQ(bind_count(), binds + 1);

    // Without an outside reference the session is no longer active, but
    // registered until it goes inactive.
    other.reset();
    first.reset();
    second.reset();
    EXPECT_FALSE(manager.get_existing_active_session(file_path()));
    EXPECT_EQ(raw->state(), SyncSession::PublicState::Dying);
    // Asking for the path again revives the registered dying session, so `raw` turns active and no
    // second object is made.
    auto again = manager.get_session(file_path(), make_config(lena));
    EXPECT_EQ(raw->state(), SyncSession::PublicState::Active);
    again->log_out();
    again.reset();
    EXPECT_FALSE(manager.has_existing_sessions());
    // `raw` is still held, so its address cannot be reused, and a different pointer proves that a
    // new session was made.
    EXPECT_NE(manager.get_session(file_path(), make_config(lena)), raw);
}

TEST_F(SyncManagerTest, SettingsAreIgnoredOnceTheClientExists)
{
    auto& manager = SyncManager::shared();
    restart(MetadataMode::NoMetadata);
    EXPECT_FALSE(manager.perform_metadata_update([](const SyncMetadataManager&) {}));
    manager.enable_session_multiplexing();
    {
        // Getting a session creates the client. The block releases the session before the manager
        // is reset.
        auto session = manager.get_session(file_path(), make_config(make_user()));
        session->log_out();
    }
    manager.enable_session_multiplexing(); // already set: nothing
    manager.reset_for_testing();
    // The reset dropped the multiplexing setting together with the client, so the call below is a
    // real change and not a repeat.
    configure(MetadataMode::NoMetadata);
    {
        auto session = manager.get_session(file_path(), make_config(make_user()));
        session->log_out();
    }
    // Caught by hand and not with `EXPECT_THROW`, because the message is checked too.
    try {
        manager.enable_session_multiplexing();
        ADD_FAILURE() << "multiplexing enabled after the client";
    }
    catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Cannot enable session multiplexing after creating the sync client");
    }
    // A configuration after the client only stores its settings.
    configure(MetadataMode::NoEncryption);
    EXPECT_EQ(manager.client_config().metadata_mode, MetadataMode::NoEncryption);
    // The stored mode now asks for metadata, but no database was opened for it.
    EXPECT_FALSE(manager.perform_metadata_update([](const SyncMetadataManager&) {}));
}

TEST_F(SyncManagerTest, ResetForTestingThenConfigureGivesAFreshManager)
{
    auto& manager = SyncManager::shared();
    make_user("nina");
    {
        auto session = manager.get_session(file_path(), make_config(make_user("nina")));
        session->log_out();
    }
    const std::string uuid = manager.client_uuid();
    manager.reset_for_testing();
    // Resetting stops the client that the session above had created.
    EXPECT_TRUE(log->stopped);
    EXPECT_TRUE(manager.all_logged_in_users().empty());
    // The settings fall back to those of a default configuration, whose mode is `Encryption`.
    EXPECT_EQ(manager.client_config().metadata_mode, MetadataMode::Encryption);
    EXPECT_FALSE(manager.perform_metadata_update([](const SyncMetadataManager&) {}));

    configure(MetadataMode::NoEncryption);
    EXPECT_EQ(manager.client_uuid(), uuid); // the same database, read afresh
    EXPECT_EQ(manager.all_logged_in_users().size(), 1u);
    // Cleared by hand, so the check after the next session shows that the new client has not been
    // stopped.
    log->stopped = false;
    auto session = manager.get_session(file_path(), make_config(make_user("nina")));
    EXPECT_FALSE(log->stopped);
    session->log_out();
}

} // namespace
