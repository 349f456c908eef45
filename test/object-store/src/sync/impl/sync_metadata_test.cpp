/*
 * Exercises the database file that holds sync users, pending file actions and the client's
 * identifier, together with the store for its encryption key and the generator of identifiers.
 * Tests of the file share a fixture with a temporary directory. They write through a manager and,
 * to prove something was stored, drop the coordinator's caches and open a second manager on the
 * same path. The key tests also change a process-wide bundle identifier, which the fixture resets.
 * The generator is tested apart, from many threads and across a fork.
 */
#include <sync/impl/keychain_helper.hpp>
#include <sync/impl/sync_metadata.hpp>

#include <impl/tessel_coordinator.hpp>
#include <object_store.hpp>
#include <property.hpp>
#include <schema.hpp>
#include <shared_tessel.hpp>
#include <util/bundle.hpp>
#include <util/uuid.hpp>

#include <tessel/group.hpp>
#include <tessel/table.hpp>
#include <tessel/util/file.hpp>

#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tessel;
using FileAction = SyncFileActionMetadata::Action;

namespace {

// A metadata file in <dir>/metadata/, with the key store in <dir>, as the
// sync layer lays them out. Every handle is dropped at the end.
class SyncMetadata : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string path;

    SyncMetadata()
    {
        util::make_dir(dir.path("metadata"));
        path = dir.path("metadata/sync_metadata.tessel");
    }
    ~SyncMetadata() override
    {
        // The body of a destructor runs before the members are destroyed, so cached handles are
        // let go while the directory object still exists.
        _impl::TesselCoordinator::clear_all_caches();
        // The identifier is process-wide and decides which service name a key is stored under, so
        // it must not leak into the next test.
        util::set_main_bundle_identifier("");
    }
};

TEST_F(SyncMetadata, TheSchemaAndTheClientUuidStay)
{
    std::string uuid;
    {
        SyncMetadataManager manager(path, false);
        uuid = manager.client_uuid();
        EXPECT_EQ(uuid.size(), 36u);
        // This config names only the path, with no schema or version, so the checks below see what
        // the manager set up.
        auto tessel = Tessel::get_shared_tessel([&] {
            Tessel::Config c;
            c.path = path;
            return c;
        }());
        EXPECT_EQ(tessel->schema_version(), 2u);
        const Schema& schema = tessel->schema();
        auto users = schema.find("UserMetadata");
        ASSERT_NE(users, schema.end());
        EXPECT_EQ(users->persisted_properties.size(), 6u);
        EXPECT_TRUE(is_nullable(users->property_for_name("user_token")->type));
        EXPECT_FALSE(is_nullable(users->property_for_name("auth_server_url")->type));
        auto actions = schema.find("FileActionMetadata");
        ASSERT_NE(actions, schema.end());
        // The original name being the primary key means one action per file, which is why a later
        // action replaces an earlier one.
        EXPECT_EQ(actions->primary_key, "original_name");
        EXPECT_TRUE(is_nullable(actions->property_for_name("new_name")->type));
        ASSERT_NE(schema.find("ClientMetadata"), schema.end());
    }
    // The first manager is gone by now. With the caches dropped too, the second has to take the
    // identifier from the file, and a newly generated one would differ.
    _impl::TesselCoordinator::clear_all_caches();
    SyncMetadataManager again(path, false);
    EXPECT_EQ(again.client_uuid(), uuid);
}

TEST_F(SyncMetadata, UsersAreMadeOncePerIdentityAndServer)
{
    SyncMetadataManager manager(path, false);
    // The last argument says whether a missing user may be made. With false the result for an
    // unknown user is empty.
    EXPECT_FALSE(manager.get_or_make_user_metadata("alice", "https://a", false));

    auto alice = manager.get_or_make_user_metadata("alice", "https://a");
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->identity(), "alice");
    EXPECT_EQ(alice->auth_server_url(), "https://a");
    EXPECT_FALSE(alice->user_token());
    EXPECT_FALSE(alice->is_admin());
    // A second handle to the same row, used below to see what is written through the first.
    auto again = manager.get_or_make_user_metadata("alice", "https://a");
    EXPECT_EQ(again->local_uuid(), alice->local_uuid());
    // A user is identified by identity and server together, so the same name on another server
    // gets a row and a local uuid of its own.
    auto elsewhere = manager.get_or_make_user_metadata("alice", "https://b");
    EXPECT_NE(elsewhere->local_uuid(), alice->local_uuid());
    EXPECT_FALSE(manager.get_or_make_user_metadata("Alice", "https://a", false)); // case-sensitive
    EXPECT_EQ(manager.all_unmarked_users().size(), 2u);

    alice->set_user_token(std::string("token"));
    alice->set_is_admin(true);
    // Handles read the live row: what was set through one shows in the other without fetching it
    // again.
    EXPECT_EQ(*again->user_token(), "token");
    EXPECT_TRUE(again->is_admin());
    alice->set_user_token(util::none);
    EXPECT_FALSE(again->user_token());

    // A marked user is hidden unless it may be made, which clears the mark.
    alice->mark_for_removal();
    EXPECT_EQ(manager.all_users_marked_for_removal().size(), 1u);
    EXPECT_FALSE(manager.get_or_make_user_metadata("alice", "https://a", false));
    auto back = manager.get_or_make_user_metadata("alice", "https://a");
    // The same local uuid proves that the marked row was revived and not replaced by a new one.
    EXPECT_EQ(back->local_uuid(), alice->local_uuid());
    EXPECT_EQ(manager.all_users_marked_for_removal().size(), 0u);
    EXPECT_EQ(manager.all_unmarked_users().size(), 2u);

    // After removal the handle is invalid and its setters do nothing.
    elsewhere->remove();
    EXPECT_FALSE(elsewhere->is_valid());
    elsewhere->set_is_admin(true);
    elsewhere->mark_for_removal();
    // Alice is the one left: setting and marking through the dead handle touched no other row.
    EXPECT_EQ(manager.all_unmarked_users().size(), 1u);
    EXPECT_EQ(manager.all_unmarked_users().get(0).identity(), "alice");
}

TEST_F(SyncMetadata, FileActionsReplaceEachOtherAndWorkFromAnyThread)
{
    SyncMetadataManager manager(path, false);
    manager.make_file_action_metadata("/f", "tessel://h/f", "alice", FileAction::BackUpThenDelete,
                                      std::string("/backup"));
    std::thread([&] {
        // Another thread: its own session, no shared handle needed.
        manager.make_file_action_metadata("/f", "tessel://h/g", "bob", FileAction::Delete);
        manager.make_file_action_metadata("/other", "tessel://h/o", "bob", FileAction::Delete);
    }).join();
    auto actions = manager.all_pending_actions();
    // Three calls named two files, so two actions remain.
    ASSERT_EQ(actions.size(), 2u);
    auto f = manager.get_file_action_metadata("/f");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->action(), FileAction::Delete);
    // The replacing call gave no new name, so the earlier "/backup" has to be cleared and not
    // carried over.
    EXPECT_FALSE(f->new_name());
    EXPECT_EQ(f->url(), "tessel://h/g");
    EXPECT_EQ(f->user_identity(), "bob");
    EXPECT_FALSE(manager.get_file_action_metadata("/none"));

    // Row handles belong to the thread that read them.
    auto alice = manager.get_or_make_user_metadata("alice", "https://a");
    std::thread([&] {
        EXPECT_THROW(alice->identity(), IncorrectThreadException);
        EXPECT_THROW(f->original_name(), IncorrectThreadException);
    }).join();

    f->remove();
    EXPECT_EQ(manager.all_pending_actions().size(), 1u);
}

TEST_F(SyncMetadata, EverythingSurvivesReopening)
{
    std::string uuid, local;
    {
        SyncMetadataManager manager(path, false);
        uuid = manager.client_uuid();
        auto user = manager.get_or_make_user_metadata("alice", "https://a");
        user->set_user_token(std::string("t"));
        local = user->local_uuid();
        manager.make_file_action_metadata("/f", "u", "alice", FileAction::Delete);
    }
    // Makes the second manager open the file anew, so the values below come from disk and not from
    // a cached handle.
    _impl::TesselCoordinator::clear_all_caches();
    SyncMetadataManager manager(path, false);
    EXPECT_EQ(manager.client_uuid(), uuid);
    // False matters here: a user lost on reopening would otherwise be made again, and the lookup
    // would succeed all the same.
    auto user = manager.get_or_make_user_metadata("alice", "https://a", false);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->local_uuid(), local);
    EXPECT_EQ(*user->user_token(), "t");
    EXPECT_TRUE(manager.get_file_action_metadata("/f"));
}

// Version 1 users have five properties: there is no local uuid and the server URL may be null. The
// current schema has six and requires the URL, so the upgrade has to fill in both.
TEST_F(SyncMetadata, AVersionOneFileIsMigrated)
{
    {
        using T = PropertyType;
        Tessel::Config config;
        config.path = path;
        config.schema_version = 1;
        config.schema = Schema{{"UserMetadata",
                                {{"identity", T::String},
                                 {"marked_for_removal", T::Bool},
                                 {"user_token", T::String | T::Nullable},
                                 {"auth_server_url", T::String | T::Nullable},
                                 {"user_is_admin", T::Bool}}}};
        auto tessel = Tessel::get_shared_tessel(config);
        tessel->begin_transaction();
        TableRef users = ObjectStore::table_for_object_type(tessel->read_group(), "UserMetadata");
        users->add_empty_row(2);
        users->set_string(0, 0, "old-null");
        users->set_string(0, 1, "old-url");
        users->set_string(3, 1, "https://old");
        tessel->commit_transaction();
    }
    _impl::TesselCoordinator::clear_all_caches();
    SyncMetadataManager manager(path, false);
    auto null_url = manager.get_or_make_user_metadata("old-null", "", false);
    ASSERT_TRUE(null_url);
    // A migrated user takes the old identity as its local uuid. With creation ruled out by the
    // false above, this row can only be the migrated one.
    EXPECT_EQ(null_url->local_uuid(), "old-null");
    auto with_url = manager.get_or_make_user_metadata("old-url", "https://old", false);
    ASSERT_TRUE(with_url);
    EXPECT_EQ(with_url->local_uuid(), "old-url");
}

// A key of 64 equal bytes, a length the key store accepts; KeyStoreRules shows it refusing one of
// 32.
std::vector<char> key_of(char c)
{
    return std::vector<char>(64, c);
}

TEST_F(SyncMetadata, KeysAreMadeFoundAndCopiedFromTheLegacyService)
{
    // A custom key needs no key store.
    {
        // The caller supplies the key, so the key store must stay untouched; the next line finds
        // no key there.
        SyncMetadataManager manager(path, true, key_of('k'));
        EXPECT_FALSE(keychain::get_key(dir.path(), keychain::legacy_service));
    }
    // Without this, the plain open below might be served by a cached handle and never meet the
    // encrypted file.
    _impl::TesselCoordinator::clear_all_caches();
    EXPECT_THROW(SyncMetadataManager(path, false), std::exception); // encrypted: a plain open fails
    _impl::TesselCoordinator::clear_all_caches();
    // This file is encrypted with the custom key, and the next manager uses a key from the store,
    // so it has to start without a file.
    util::File::try_remove(path);

    // Without a bundle identifier the legacy service holds the key made on first use.
    std::vector<char> made;
    {
        SyncMetadataManager manager(path, true);
        auto key = keychain::get_key(dir.path(), keychain::legacy_service);
        ASSERT_TRUE(key);
        made = *key;
        struct stat st;
        // The key lies in a file named after its service, directly in the store's directory.
        ASSERT_EQ(::stat((dir.path() + "/io.tessel.sync.keychain").c_str(), &st), 0);
        // The mask strips the file type bits; what is left must allow reading and writing to the
        // owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    _impl::TesselCoordinator::clear_all_caches();
    { SyncMetadataManager manager(path, true); } // found again
    // The stored key must be reused on reopening, because a newly made one could not decrypt the
    // existing file.
    EXPECT_EQ(*keychain::get_key(dir.path(), keychain::legacy_service), made);

    // With a bundle identifier and an existing file the legacy key is copied over.
    util::set_main_bundle_identifier("com.example.app");
    const std::string service = "com.example.app - Tessel Sync Metadata Key";
    _impl::TesselCoordinator::clear_all_caches();
    { SyncMetadataManager manager(path, true); }
    // The file is already encrypted with the legacy key. A fresh key under the new service would
    // make it unreadable, hence the copy.
    EXPECT_EQ(*keychain::get_key(dir.path(), service), made);
    // The service name becomes a file name with each space written as %20.
    EXPECT_TRUE(util::File::exists(dir.path() + "/com.example.app%20-%20Tessel%20Sync%20Metadata%20Key"));
}

TEST_F(SyncMetadata, KeyStoreRules)
{
    util::set_main_bundle_identifier("app");
    const std::string service = "app - Tessel Sync Metadata Key";
    // Without an existing database file the legacy key is not taken.
    keychain::set_key(dir.path(), key_of('L'), keychain::legacy_service);
    // False says that no database file exists yet, so nothing depends on the old key: a new one is
    // made and stored under the app's service.
    std::vector<char> fresh = keychain::metadata_tessel_encryption_key(dir.path(), false);
    EXPECT_NE(fresh, key_of('L'));
    EXPECT_EQ(*keychain::get_key(dir.path(), service), fresh);
    // A stored key is never replaced.
    EXPECT_THROW(keychain::set_key(dir.path(), key_of('x'), service), keychain::KeychainAccessException);
    EXPECT_EQ(*keychain::get_key(dir.path(), service), fresh);

    // A stored key of the wrong size.
    std::ofstream(dir.path() + "/short", std::ios::binary) << std::string(32, 's');
    // Caught by hand because the message is checked too; ADD_FAILURE covers the case where nothing
    // is thrown.
    try {
        keychain::get_key(dir.path(), "short");
        ADD_FAILURE();
    }
    catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Password stored in keychain was not expected size.");
    }
    // Any failure but a missing file is an access error with the status.
    util::make_dir(dir.path() + "/adir");
    try {
        keychain::get_key(dir.path(), "adir"); // a directory where the key file should be
        ADD_FAILURE();
    }
    catch (const keychain::KeychainAccessException& e) {
        EXPECT_EQ(e.what(), "Keychain returned unexpected status code: " + std::to_string(EISDIR));
    }
}

TEST(Uuid, ShapeVersionAndVariantAlsoUnderManyThreads)
{
    // The third group must begin with 4, the version, and the fourth with 8, 9, a or b, the
    // variant of random UUIDs.
    std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::mutex mutex;
    std::set<std::string> seen;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // Each thread collects on its own and takes the lock once at the end, so the threads
            // really draw at the same time and are not serialized by the test's mutex.
            std::vector<std::string> mine;
            for (int i = 0; i < 500; ++i)
                mine.push_back(util::uuid_string());
            std::lock_guard<std::mutex> lock(mutex);
            seen.insert(mine.begin(), mine.end());
        });
    }
    for (auto& t : threads)
        t.join();
    // 8 threads with 500 draws each give 4000. A set drops duplicates, so one repeated identifier
    // makes the size smaller.
    EXPECT_EQ(seen.size(), 4000u);
    for (const std::string& u : seen)
        ASSERT_TRUE(std::regex_match(u, shape)) << u;
}

// A forked child draws identifiers of its own, never the ones its parent
// draws next: the generator's state is inherited with the process.
TEST(Uuid, AForkedChildDrawsOtherIdentifiersThanItsParent)
{
    util::uuid_string(); // the generator exists before the fork
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    // The child leaves through _exit, so it runs neither the remaining tests nor the exit handlers
    // it inherited from the parent.
    if (pid == 0) {
        ::close(fds[0]);
        std::string drawn = util::uuid_string();
        bool written = ::write(fds[1], drawn.data(), drawn.size()) == ssize_t(drawn.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(fds[1]);
    // Drawn after the fork: a child that kept the inherited state would produce this very
    // identifier.
    std::string parent = util::uuid_string();
    // At rest the child answers in a few ms; this only catches a hang.
    pollfd readable{fds[0], POLLIN, 0};
    // Closing the parent's write end lets poll also return when the child dies without writing;
    // read then gives 0 and the length check fails.
    bool answered = ::poll(&readable, 1, 10000) == 1;
    char child[36] = {};
    // 36 bytes are far below the size up to which pipe writes are atomic, so a single read gets
    // the whole identifier.
    ssize_t got = answered ? ::read(fds[0], child, sizeof child) : 0;
    ::close(fds[0]);
    // A hung child has to be killed first, or waitpid would block forever.
    if (!answered)
        ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The assertions come after the cleanup because a failing one returns at once and would leave
    // the child unreaped.
    ASSERT_TRUE(answered) << "the child hung";
    ASSERT_EQ(got, 36);
    EXPECT_NE(std::string(child, 36), parent);
}

} // unnamed namespace
