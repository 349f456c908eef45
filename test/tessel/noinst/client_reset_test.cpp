/*
 * Runs perform_client_reset on real files in a temporary directory and checks what it leaves in
 * them. A test builds the downloaded file and the local file, closes them, runs the reset, then
 * opens them again and compares dumps, versions and history with what it noted before. LocalFile
 * notes the version at which the local changes begin, and a test passes that number, or another on
 * purpose, as the client version after which changes are to be replayed. The history checks go
 * through history_state and expect_restarted_history, which describe what a successful reset
 * leaves, with or without recovery.
 */
#include <tessel/noinst/client_reset.hpp>

#include "client_reset_support.hpp"

#include <support/temp_dir.hpp>

#include <tessel/sync/instruction_applier.hpp>
#include <tessel/util/file.hpp>

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tessel;
using _impl::ClientHistoryImpl;
using _impl::client_reset::ResetStep;
using sync::ObjectID;
using test::CaptureLogger;
using test::SyncedFile;
using Level = util::Logger::Level;

namespace {

constexpr sync::SaltedFileIdent new_ident{77, 5};
constexpr sync::SaltedVersion server_version{40, 6};
constexpr uint64_t downloaded_bytes = 1234;

// What the server holds: class_T (no key) with x Int and objects {3-1},
// {3-2}, {3-4}; class_P (Int key) with v Int and keys 1 and 2.
void server_state(Group& g, sync::TableInfoCache& c)
{
    TableRef t = sync::create_table(g, "class_T");
    t->add_column(type_Int, "x");
    TableRef p = sync::create_table_with_primary_key(g, "class_P", type_Int, "id");
    p->add_column(type_Int, "v");
    c.clear();
    // x is 100 + k, so 101, 102 and 104, which no local object holds. Leaving out 3 gives the
    // local file an object that the server no longer has.
    for (uint64_t k : {1, 2, 4})
        t->set_int(1, sync::create_object(c, *t, ObjectID(3, k)), int64_t(100 + k));
    for (int64_t k : {1, 2})
        p->set_int(1, sync::create_object_with_primary_key(c, *p, util::Optional<int64_t>(k)), 10 * k);
}

// The local file: what the server integrated (class_T with {3-1}..{3-3}),
// then local changes it never saw: a new object of class_T with a value, a
// new value for {3-1}, and a class and a column of its own.
struct LocalFile {
    SyncedFile file;
    // Version of the file after the first write and before the local changes; passed to the reset,
    // it makes the later writes the ones to replay.
    uint64_t client_version = 0;

    // The file stays open for the life of the object, so the tests keep it in an inner block that
    // ends before the reset runs.
    explicit LocalFile(const std::string& path, const char* key = nullptr)
        : file(path, key)
    {
        file.history->set_client_file_ident({3, 1});
        file.write([](Group& g, sync::TableInfoCache& c) {
            TableRef t = sync::create_table(g, "class_T");
            t->add_column(type_Int, "x");
            c.clear();
            for (uint64_t k : {1, 2, 3})
                t->set_int(1, sync::create_object(c, *t, ObjectID(3, k)), int64_t(k));
        });
        client_version = file.version();
        file.write([](Group& g, sync::TableInfoCache& c) {
            TableRef t = g.get_table("class_T");
            // No ObjectID is given here, unlike above, so the identity is left to create_object;
            // 99 is the value by which the tests find the object again.
            t->set_int(1, sync::create_object(c, *t), 99);
            // Row 0 is {3-1}, the first object made above, so its x goes from 1 to 11 where the
            // server has 101.
            t->set_int(1, 0, 11);
        });
        file.write([](Group& g, sync::TableInfoCache& c) {
            sync::create_table(g, "class_Mine")->add_column(type_String, "note");
            g.get_table("class_T")->add_column(type_Bool, "mine");
            (void)c;
        });
    }
};

std::string lock_path(const std::string& path)
{
    return path + ".lock";
}

// Whether no session holds the file any more.
bool released(const std::string& path)
{
    // Opens the lock file through a handle of its own and tries for the exclusive lock without
    // waiting; a session that still holds a lock on it makes the attempt fail. The lock is given
    // back at once, so the check does not keep later opens out.
    util::File lock(lock_path(path), util::File::access_ReadWrite);
    const bool free = lock.try_lock_exclusive();
    if (free)
        lock.unlock();
    return free;
}

class ClientReset : public ::testing::Test {
protected:
    // Declared before the two paths, because members are initialised in order of declaration and
    // both paths are made from it.
    test::TempDir dir;
    std::string local_path = dir.path("local.tessel");
    std::string remote_path = dir.path("remote.tessel");
    CaptureLogger logger;

    // Calls the reset with the fixed identity, server version and byte count, and without
    // encryption. The paths are read at the time of the call, so a test with other directories
    // assigns them first.
    _impl::client_reset::LocalVersionIDs reset(uint64_t client_version, bool recover, bool commit_remote,
                                               const std::function<void(ResetStep)>& before_step = nullptr)
    {
        return _impl::client_reset::perform_client_reset(remote_path, local_path, util::none, Durability::Full,
                                                         new_ident, server_version, downloaded_bytes, client_version,
                                                         recover, logger, commit_remote, before_step);
    }
};

struct HistoryState {
    sync::SaltedFileIdent ident;
    sync::SyncProgress progress;
    uint64_t downloaded = 0, downloadable = 0, uploaded = 0, uploadable = 0;
    size_t entries = 0;
    ClientHistoryImpl::HistoryEntry last;
    std::string last_changeset;
    std::vector<sync::ClientHistoryBase::UploadChangeset> uploads;
};

// Collects the state in three stages: status and byte counts, then the entries under a read
// transaction, then the uploadable changesets from a fresh cursor up to the current version.
// version, snapshot and locked receive results that no check uses.
HistoryState history_state(SyncedFile& f)
{
    HistoryState s;
    uint64_t version = 0, snapshot = 0;
    f.history->get_status(version, s.ident, s.progress);
    f.history->get_upload_download_bytes(s.downloaded, s.downloadable, s.uploaded, s.uploadable, snapshot);
    f.sg->begin_read();
    f.history->ensure_updated(f.sg->get_version_of_current_transaction().version);
    s.entries = f.history->get_sync_history_size();
    if (s.entries) {
        // Entries count from 0, so the newest is at entries - 1; on an empty history that would
        // wrap round, hence the condition.
        s.last = f.history->get_history_entry(s.entries - 1);
        std::ostringstream os;
        s.last.changeset.write_to(os);
        s.last_changeset = os.str();
    }
    f.sg->end_read();
    sync::UploadCursor cursor;
    sync::version_type locked = 0;
    f.history->find_uploadable_changesets(cursor, f.version(), s.uploads, locked);
    return s;
}

// The state after a successful reset: the new identity, progress at the server version, nothing
// uploaded yet. A failing ASSERT in here returns from this function alone, and the calling test
// goes on.
void expect_restarted_history(const HistoryState& s)
{
    EXPECT_EQ(s.ident.ident, new_ident.ident);
    EXPECT_EQ(s.ident.salt, new_ident.salt);
    EXPECT_EQ(s.progress.latest_server_version.version, server_version.version);
    EXPECT_EQ(s.progress.latest_server_version.salt, server_version.salt);
    EXPECT_EQ(s.progress.download.server_version, server_version.version);
    EXPECT_EQ(s.progress.download.last_integrated_client_version, 0u);
    EXPECT_EQ(s.progress.upload.client_version, 0u);
    EXPECT_EQ(s.progress.upload.last_integrated_server_version, 0u);
    EXPECT_EQ(s.downloaded, downloaded_bytes);
    EXPECT_EQ(s.downloadable, 0u);
    EXPECT_EQ(s.uploaded, 0u);
    // What is left to upload is exactly the one changeset: its size with recovery, 0 when it is
    // empty.
    EXPECT_EQ(s.uploadable, s.last_changeset.size());
    // Only the reset's own entry: local, based on the server version.
    ASSERT_EQ(s.entries, 1u);
    EXPECT_EQ(s.last.origin_file_ident, 0u);
    EXPECT_EQ(s.last.remote_version, server_version.version);
}

TEST_F(ClientReset, WithoutRecoveryTheLocalFileBecomesTheDownloadedStateInOneCommit)
{
    std::string remote_before;
    {
        SyncedFile remote(remote_path);
        remote.write(server_state);
        remote_before = remote.dump();
    }
    uint64_t local_version = 0;
    uint64_t client_version = 0;
    {
        LocalFile local(local_path);
        local_version = local.file.version();
        client_version = local.client_version;
    }
    const auto versions = reset(client_version, false, false);
    // The old version is the last local one and the new version is the next, so all the work went
    // into a single commit.
    EXPECT_EQ(versions.old_version.version, local_version);
    EXPECT_EQ(versions.new_version.version, local_version + 1);
    EXPECT_TRUE(released(local_path));
    EXPECT_TRUE(released(remote_path));
    EXPECT_TRUE(logger.has(Level::info,
                           "Client reset, path_remote = " + remote_path + ", path_local = " + local_path +
                               ", encryption = off, client_file_ident.ident = 77, client_file_ident.salt = 5, "
                               "server_version.version = 40, server_version.salt = 6, downloaded_bytes = 1234, "
                               "client_version = " + std::to_string(client_version) +
                               ", recover_local_changes = false, should_commit_remote = false."));
    EXPECT_TRUE(logger.has(Level::debug, "perform_client_reset_diff is done, old_version.version = " +
                                             std::to_string(local_version) + ", old_version.index = " +
                                             std::to_string(versions.old_version.index) +
                                             ", new_version.version = " + std::to_string(local_version + 1) +
                                             ", new_version.index = " +
                                             std::to_string(versions.new_version.index)));

    SyncedFile local(local_path);
    SyncedFile remote(remote_path);
    EXPECT_EQ(local.version(), local_version + 1);
    EXPECT_EQ(local.dump(), remote_before);
    EXPECT_EQ(remote.dump(), remote_before);
    const HistoryState s = history_state(local);
    expect_restarted_history(s);
    // The entry is there but its changeset is empty, so there is nothing to send to the server.
    EXPECT_TRUE(s.last_changeset.empty());
    EXPECT_TRUE(s.uploads.empty());
}

// With recovery the local changes survive, and the changeset left to upload
// turns the downloaded state into the local file's contents.
TEST_F(ClientReset, WithRecoveryLocalChangesSurviveAsTheOneChangesetToUpload)
{
    // Both ways of treating the downloaded file must give the same local result; they differ in
    // what the remote file holds at the end.
    for (bool commit_remote : {false, true}) {
        SCOPED_TRACE(commit_remote ? "downloaded file committed" : "downloaded file left as it was");
        test::TempDir d;
        local_path = d.path("local.tessel");
        remote_path = d.path("remote.tessel");
        std::string remote_before;
        {
            SyncedFile remote(remote_path);
            remote.write(server_state);
            remote_before = remote.dump();
            // A second file in the downloaded state, kept out of the reset, on which the recorded
            // changeset is replayed below.
            SyncedFile copy(d.path("copy.tessel"));
            copy.write(server_state);
        }
        uint64_t client_version = 0;
        {
            LocalFile local(local_path);
            client_version = local.client_version;
        }
        reset(client_version, true, commit_remote);

        SyncedFile local(local_path);
        const std::string contents = local.dump();
        // The transaction only serves to look at the contents through Group and is rolled back, so
        // the file stays as the reset left it.
        Group& g = local.sg->begin_write();
        {
            sync::TableInfoCache cache(g);
            TableRef t = g.get_table("class_T");
            // The server's objects, and the one made locally under the new
            // identity, with the local value of {3-1}; {3-3} was the
            // server's to remove.
            ASSERT_EQ(t->size(), 4u);
            EXPECT_EQ(sync::row_for_object_id(cache, *t, ObjectID(3, 3)), npos);
            // The local value wins: 11, where the server had 101.
            EXPECT_EQ(t->get_int(1, sync::row_for_object_id(cache, *t, ObjectID(3, 1))), 11);
            EXPECT_EQ(t->get_int(1, sync::row_for_object_id(cache, *t, ObjectID(3, 4))), 104);
            const size_t mine = t->find_first_int(1, 99);
            ASSERT_NE(mine, npos);
            // hi is the file part of an identity: 77 shows that the object was created anew at
            // replay, not carried over with 3.
            EXPECT_EQ(sync::object_id_for_row(cache, *t, mine).hi, new_ident.ident);
            EXPECT_NE(t->get_column_index("mine"), npos);
            EXPECT_TRUE(g.has_table("class_Mine"));
            EXPECT_TRUE(g.has_table("class_P"));
        }
        local.sg->rollback();

        const HistoryState s = history_state(local);
        expect_restarted_history(s);
        ASSERT_FALSE(s.last_changeset.empty());
        ASSERT_EQ(s.uploads.size(), 1u);
        EXPECT_EQ(s.uploads[0].bytes, s.last_changeset);

        SyncedFile copy(d.path("copy.tessel"));
        copy.write([&](Group& cg, sync::TableInfoCache& cache) {
            sync::InstructionApplier applier(cg, cache);
            applier.apply(test::parse_changeset_bytes(s.last_changeset), nullptr);
        });
        EXPECT_EQ(copy.dump(), contents);

        SyncedFile remote(remote_path);
        EXPECT_EQ(remote.dump(), commit_remote ? contents : remote_before);
    }
}

TEST_F(ClientReset, AFailedRecoveryReplaysNothingButKeepsTheLocalSchema)
{
    {
        SyncedFile remote(remote_path);
        remote.write(server_state);
    }
    uint64_t client_version = 0;
    {
        LocalFile local(local_path);
        client_version = local.client_version;
        // The server's class_P has an Int key; a String one cannot be
        // replayed onto it.
        local.file.write([](Group& g, sync::TableInfoCache&) {
            // Added after client_version was noted, so it is one of the changes to replay and
            // clashes with the Int key there.
            sync::create_table_with_primary_key(g, "class_P", type_String, "id");
        });
    }
    reset(client_version, true, false);
    EXPECT_TRUE(logger.has(Level::warn, "Table class_P has different types on client and server"));
    EXPECT_TRUE(logger.has(Level::warn,
                           "The local data in the client Tessel could not be recovered due to a schema mismatch"));

    SyncedFile local(local_path);
    Group& g = local.sg->begin_write();
    TableRef t = g.get_table("class_T");
    EXPECT_EQ(t->size(), 3u);
    EXPECT_EQ(t->find_first_int(1, 99), npos);
    EXPECT_EQ(t->find_first_int(1, 11), npos);
    // Tables and columns of the local file's own survive, with no data.
    EXPECT_NE(t->get_column_index("mine"), npos);
    EXPECT_TRUE(g.has_table("class_Mine"));
    local.sg->rollback();
    const HistoryState s = history_state(local);
    expect_restarted_history(s);
    const sync::Changeset recovered = test::parse_changeset_bytes(s.last_changeset);
    // The table is class_Mine; the two columns are its note and the column mine of class_T. No
    // object or value accompanies them.
    EXPECT_EQ(test::count(recovered, sync::Instruction::Type::AddTable), 1u);
    EXPECT_EQ(test::count(recovered, sync::Instruction::Type::AddColumn), 2u);
    EXPECT_EQ(test::count(recovered, sync::Instruction::Type::CreateObject), 0u);
    EXPECT_EQ(test::count(recovered, sync::Instruction::Type::Set), 0u);
}

TEST_F(ClientReset, WithNothingToReplayTheLocalSchemaStillSurvives)
{
    {
        SyncedFile remote(remote_path);
        remote.write(server_state);
        LocalFile local(local_path);
    }
    SyncedFile probe(local_path);
    const uint64_t latest = probe.version();
    probe.close();
    // With the latest version as the client version no change lies after it, so there is nothing
    // to replay, though recovery is on.
    reset(latest, true, false);
    // Tells this case from a failed recovery, which also keeps the schema without the data but
    // warns.
    EXPECT_FALSE(logger.has(Level::warn,
                            "The local data in the client Tessel could not be recovered due to a schema mismatch"));
    SyncedFile local(local_path);
    Group& g = local.sg->begin_write();
    EXPECT_TRUE(g.has_table("class_Mine"));
    EXPECT_EQ(g.get_table("class_T")->find_first_int(1, 99), npos);
    local.sg->rollback();
    const HistoryState s = history_state(local);
    expect_restarted_history(s);
    const sync::Changeset recovered = test::parse_changeset_bytes(s.last_changeset);
    EXPECT_EQ(test::count(recovered, sync::Instruction::Type::AddTable), 1u);
    EXPECT_EQ(test::count(recovered, sync::Instruction::Type::CreateObject), 0u);
}

TEST_F(ClientReset, BothFilesEncryptedWithTheKey)
{
    std::array<char, 64> key;
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = char(i * 7 + 1);
    std::string remote_before;
    {
        SyncedFile remote(remote_path, key.data());
        remote.write(server_state);
        remote_before = remote.dump();
        LocalFile local(local_path, key.data());
    }
    // Called directly because reset() passes no key. The one key is for both files.
    _impl::client_reset::perform_client_reset(remote_path, local_path, key, Durability::Full, new_ident,
                                              server_version, downloaded_bytes, 0, false, logger, false);
    EXPECT_NE(logger.lines.at(0).second.find(", encryption = on, "), std::string::npos);
    SyncedFile local(local_path, key.data());
    EXPECT_EQ(local.dump(), remote_before);
}

// A failure at any step leaves the local file as it was, releases both
// files and reaches the caller as it was thrown.
TEST_F(ClientReset, AFailureAtAnyStepLeavesTheLocalFileAsItWas)
{
    // A type of its own, so that the handler below cannot take an exception from the reset itself
    // for the injected one. Any other type leaves the try block and fails the test.
    struct Injected : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    const ResetStep steps[] = {ResetStep::open, ResetStep::recover, ResetStep::recover_schema, ResetStep::transfer,
                               ResetStep::adjust_history};
    for (ResetStep failing : steps) {
        SCOPED_TRACE(int(failing));
        test::TempDir d;
        local_path = d.path("local.tessel");
        remote_path = d.path("remote.tessel");
        std::string local_before, remote_before;
        uint64_t client_version = 0, version = 0;
        {
            SyncedFile remote(remote_path);
            remote.write(server_state);
            remote_before = remote.dump();
            LocalFile local(local_path);
            client_version = local.client_version;
            local_before = local.file.dump();
            version = local.file.version();
        }
        std::vector<ResetStep> seen;
        try {
            // The hook notes every step it is told of and throws at the chosen one, so the steps
            // before it have really run.
            reset(client_version, true, true, [&](ResetStep step) {
                seen.push_back(step);
                if (step == failing)
                    throw Injected("injected");
            });
            ADD_FAILURE() << "no exception";
        }
        catch (const Injected& e) {
            EXPECT_STREQ(e.what(), "injected");
        }
        EXPECT_EQ(seen.back(), failing);
        EXPECT_TRUE(released(local_path));
        EXPECT_TRUE(released(remote_path));
        SyncedFile local(local_path);
        EXPECT_EQ(local.version(), version);
        EXPECT_EQ(local.dump(), local_before);
        // Still the 3 of LocalFile, not 77, so the history was not restarted either.
        EXPECT_EQ(history_state(local).ident.ident, 3u);
        SyncedFile remote(remote_path);
        EXPECT_EQ(remote.dump(), remote_before);
    }
}

// Two failures that are not injected: a changeset that cannot be parsed and a remote path that
// cannot be opened. They run one after the other on the same local file, which is compared with
// its first state at the end.
TEST_F(ClientReset, FailuresOfTheFilesThemselvesReachTheCaller)
{
    uint64_t client_version = 0, version = 0;
    std::string local_before;
    {
        SyncedFile remote(remote_path);
        remote.write(server_state);
        LocalFile local(local_path);
        client_version = local.client_version;
        // A stored local changeset that does not parse.
        local.file.write([&](Group&, sync::TableInfoCache&) {
            // Puts the three bytes into the local history where a real changeset would be.
            // client_version was taken earlier, so this write lies after it.
            local.file.history->set_client_reset_adjustments(local.file.sg->get_version_of_current_transaction().version,
                                                             {3, 1}, {1, 0}, 0, BinaryData("\xff\xff\xff", 3));
        });
        local_before = local.file.dump();
        version = local.file.version();
    }
    // Starting from version 0 with recovery on makes the reset read the stored bytes, and the
    // parse error comes out as its own type.
    EXPECT_THROW(reset(0, true, false), sync::BadChangesetError);
    EXPECT_TRUE(released(local_path));
    EXPECT_TRUE(released(remote_path));

    const std::string missing = dir.path("missing/remote.tessel");
    EXPECT_THROW(_impl::client_reset::perform_client_reset(missing, local_path, util::none, Durability::Full,
                                                           new_ident, server_version, downloaded_bytes,
                                                           client_version, false, logger, false),
                 util::File::AccessError);
    EXPECT_TRUE(released(local_path));

    SyncedFile local(local_path);
    EXPECT_EQ(local.version(), version);
    EXPECT_EQ(local.dump(), local_before);
}

} // namespace
