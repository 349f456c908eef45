// The sync client's reads of the history (status, byte counters) and the
// operations a state download and a client reset make on it.
#include <tessel/noinst/client_history_impl.hpp>

#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/sync/history.hpp>
#include <tessel/sync/object.hpp>
#include <tessel/table.hpp>
#include <tessel/util/logger.hpp>

#include <support/temp_dir.hpp>

#include "client_history_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

using namespace tessel;
using _impl::ClientHistoryImpl;
using H = ClientHistoryImpl;

namespace {

using File = test::HistoryFile;
using test::bytes_of;

// GoogleTest builds a new fixture for each test, so every test starts from its own new file in its
// own directory.
class Reset : public ::testing::Test {
protected:
    // Must stay declared before `file`: the file's path comes from it, and members are destroyed
    // in reverse order, so the history and session close before the directory object goes.
    test::TempDir dir;
    File file{dir.path("local.tessel")};
};

TEST_F(Reset, StatusAndCountersOfAFreshFileAreZero)
{
    File::Status s;
    // The outputs start with values other than the expected ones, so a zero afterwards shows that
    // get_status wrote the field rather than left it alone.
    s.version = 99;
    s.ident = {7, 7};
    s.progress.download.server_version = 3;
    file.impl().get_status(s.version, s.ident, s.progress);
    // The initial empty version reads as 0.
    EXPECT_EQ(s.version, 0u);
    EXPECT_EQ(s.ident.ident, 0u);
    EXPECT_EQ(s.ident.salt, 0);
    EXPECT_EQ(s.progress.download.server_version, 0u);
    EXPECT_EQ(s.progress.latest_server_version.version, 0u);

    // Preset to the opposite of what is expected: ones where 0 must come back, and 0 for the
    // snapshot, which must become 1.
    File::Bytes b{1, 1, 1, 1, 0};
    file.impl().get_upload_download_bytes(b.downloaded, b.downloadable, b.uploaded, b.uploadable, b.snapshot);
    // The snapshot is given as it is, 1 for the new file, while get_status reports the same state
    // as version 0.
    EXPECT_EQ(b.snapshot, 1u);
    for (uint64_t c : {b.downloaded, b.downloadable, b.uploaded, b.uploadable})
        EXPECT_EQ(c, 0u);
}

TEST_F(Reset, StatusReportsWhatWasStored)
{
    file.impl().set_client_file_ident({12, 34});
    // The first write also creates the table, the column and the object, so its changeset holds
    // more than the set of x.
    const std::string first = file.write(1);
    file.write(2);
    // Supplies the 10 downloaded bytes checked below; the server version 7 it stores is replaced
    // by the progress set next.
    ASSERT_TRUE(file.integrate({7}, 10));
    sync::SyncProgress stored;
    stored.latest_server_version = {9, 5};
    // Read before the progress is stored. Storing it makes one more version, so these fields later
    // equal s.version - 1.
    stored.download = {8, file.version()};
    stored.upload = {file.version(), 6};
    const uint64_t downloadable = 555;
    file.impl().set_sync_progress(stored, &downloadable);

    const File::Status s = file.status();
    EXPECT_EQ(s.version, file.version());
    EXPECT_EQ(s.ident.ident, 12u);
    EXPECT_EQ(s.ident.salt, 34);
    EXPECT_EQ(s.progress.latest_server_version.version, 9u);
    EXPECT_EQ(s.progress.latest_server_version.salt, 5);
    EXPECT_EQ(s.progress.download.server_version, 8u);
    EXPECT_EQ(s.progress.download.last_integrated_client_version, s.version - 1);
    EXPECT_EQ(s.progress.upload.client_version, s.version - 1);
    EXPECT_EQ(s.progress.upload.last_integrated_server_version, 6u);

    const File::Bytes b = file.bytes();
    EXPECT_EQ(b.snapshot, file.version());
    // Still the count from the integration: set_sync_progress takes the downloadable bytes but no
    // downloaded ones.
    EXPECT_EQ(b.downloaded, 10u);
    EXPECT_EQ(b.downloadable, 555u);
    // Both local writes count, so the sum must exceed the first changeset alone.
    EXPECT_GT(b.uploadable, first.size());
    // The stored upload version lies after both writes, so all their bytes count as uploaded.
    EXPECT_EQ(b.uploaded, b.uploadable);
}

TEST_F(Reset, NextLocalChangesetWalksLocalEntriesEmptyOnesToo)
{
    file.impl().set_client_file_ident({12, 1});
    // Read after the identity is stored, so that the versions below are counted from the first
    // write. An entry is found under the version it was made on, not the one it produced: `a` is
    // found at start although its commit made start + 1.
    const uint64_t start = file.version();
    const std::string a = file.write(1); // made on start
    file.empty_commit();                 // made on start + 1
    ASSERT_TRUE(file.integrate({4}));            // start + 2: the server's
    const std::string b = file.write(2); // made on start + 3

    file.sg->begin_read();
    // The end of the search. With four commits after start this is start + 4, and the last entry
    // was made on start + 3.
    const uint64_t v = file.sg->get_version_of_current_transaction().version;
    auto walk = [&](uint64_t begin) { return file.impl().find_next_local_changeset(v, begin); };
    auto found = walk(start);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->version, start);
    EXPECT_EQ(bytes_of(found->changeset), a);
    found = walk(found->version + 1);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->version, start + 1);
    EXPECT_EQ(found->changeset.size(), 0u);
    // Continues from start + 2, which is the integration's entry. That one came from the server,
    // so the walk passes over it and stops at start + 3.
    found = walk(found->version + 1);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->version, start + 3);
    EXPECT_EQ(bytes_of(found->changeset), b);
    // Begins at start + 4, the end itself, where no entry is left.
    EXPECT_FALSE(walk(found->version + 1));
    // A begin before the history's base starts at the base.
    found = walk(1);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->version, file.impl().get_sync_history_base_version());
    file.sg->end_read();
}

TEST_F(Reset, NoLocalChangesetWithoutAHistory)
{
    file.sg->begin_read();
    EXPECT_FALSE(file.impl().find_next_local_changeset(1, 1));
    file.sg->end_read();
}

TEST_F(Reset, AdjustmentsStartTheHistoryOverAndTheCommitRecordsTheRecoveryChangeset)
{
    file.impl().set_client_file_ident({12, 1});
    file.write(1);
    ASSERT_TRUE(file.integrate({4}));
    file.write(2);
    // Gives the progress fields nonzero values first, so that the zeros expected after the reset
    // can only come from the adjustments.
    sync::SyncProgress stored;
    stored.latest_server_version = {6, 1};
    stored.download = {6, 2};
    stored.upload = {file.version(), 4};
    file.impl().set_sync_progress(stored, nullptr);

    const std::string recovery = "recovered changes";
    uint64_t old_version = 0;
    {
        Group& g = file.sg->begin_write();
        // Inside a write transaction this is the version the write is based on; the commit makes
        // old_version + 1.
        old_version = file.sg->get_version_of_current_transaction().version;
        // What the transfer writes is not what the commit records.
        g.get_table("class_T")->set_int(1, 0, 42);
        file.impl().set_client_reset_adjustments(old_version, {20, 2}, {30, 31}, 1234,
                                                 BinaryData(recovery.data(), recovery.size()));
        // Objects made from now on carry the new identity.
        EXPECT_EQ(file.impl().client_file_ident(), 20u);
        file.sg->commit();
    }
    const File::Status s = file.status();
    EXPECT_EQ(s.version, old_version + 1);
    EXPECT_EQ(s.ident.ident, 20u);
    EXPECT_EQ(s.ident.salt, 2);
    EXPECT_EQ(s.progress.latest_server_version.version, 30u);
    EXPECT_EQ(s.progress.latest_server_version.salt, 31);
    // The one server version passed in, 30 with salt 31, becomes both the latest server version
    // and the download position, while the client versions start again at 0.
    EXPECT_EQ(s.progress.download.server_version, 30u);
    EXPECT_EQ(s.progress.download.last_integrated_client_version, 0u);
    EXPECT_EQ(s.progress.upload.client_version, 0u);
    EXPECT_EQ(s.progress.upload.last_integrated_server_version, 0u);
    const File::Bytes b = file.bytes();
    EXPECT_EQ(b.downloaded, 1234u);
    EXPECT_EQ(b.downloadable, 0u);
    EXPECT_EQ(b.uploaded, 0u);
    // Neither the two earlier writes nor the set of 42 in this transaction count any more, just
    // the recovery's bytes.
    EXPECT_EQ(b.uploadable, recovery.size());

    // One entry: the reset's commit, local, based on the server version.
    file.sg->begin_read();
    // Brings the history's accessors to this snapshot before its size, base and entries are read.
    file.impl().ensure_updated(file.sg->get_version_of_current_transaction().version);
    ASSERT_EQ(file.impl().get_sync_history_size(), 1u);
    // Base plus size gives the current version: old_version + 1 entry = the version the reset
    // committed.
    EXPECT_EQ(file.impl().get_sync_history_base_version(), old_version);
    auto entry = file.impl().get_history_entry(0);
    EXPECT_EQ(bytes_of(entry.changeset), recovery);
    // Origin 0 marks a local change, which is what lets the upload below hand it out.
    EXPECT_EQ(entry.origin_file_ident, 0u);
    EXPECT_EQ(entry.remote_version, 30u);
    file.sg->end_read();

    // The recovery is uploaded once; the next commit records its own changes.
    sync::UploadCursor cursor;
    std::vector<H::UploadChangeset> out;
    uint64_t locked = 0;
    file.impl().find_uploadable_changesets(cursor, file.version(), out, locked);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, recovery);
    EXPECT_EQ(locked, 30u);
    const std::string next = file.write(3);
    EXPECT_NE(next, recovery);
    EXPECT_FALSE(next.empty());
}

TEST_F(Reset, IdentityInTheCallersTransactionGoesToNewObjects)
{
    {
        Group& g = file.sg->begin_write();
        // Has to come before the object is created: the object takes its high part, 44, from the
        // identity in force at that moment, and its low part, 0, from the sequence.
        file.impl().set_client_file_ident_in_wt(file.sg->get_version_of_current_transaction().version, {44, 3});
        TableRef t = sync::create_table(g, "class_T");
        sync::create_object(file.history->get_table_info_cache(), *t);
        EXPECT_EQ(sync::object_id_for_row(file.history->get_table_info_cache(), *t, 0), sync::ObjectID(44, 0));
        // Lets go of the table accessor before the transaction it belongs to ends.
        t.reset();
        file.sg->commit();
    }
    EXPECT_EQ(file.status().ident.ident, 44u);
    EXPECT_EQ(file.status().ident.salt, 3);
}

TEST_F(Reset, StateDownloadStoresIdentityAndDownloadedBytes)
{
    file.impl().set_client_file_ident_and_downloaded_bytes(15, 16, 4096);
    // Checks the identity held by the history object; the next lines check what was stored in the
    // file.
    EXPECT_EQ(file.impl().client_file_ident(), 15u);
    EXPECT_EQ(file.status().ident.ident, 15u);
    EXPECT_EQ(file.status().ident.salt, 16);
    EXPECT_EQ(file.bytes().downloaded, 4096u);
}

// Runs `f` with the version of a write transaction it commits, or rolls
// back when `f` throws.
template <class F>
void in_write(SharedGroup& sg, F f)
{
    sg.begin_write();
    try {
        f(sg.get_version_of_current_transaction().version);
    }
    catch (...) {
        // Ends the write transaction before the exception travels on, so the same session can
        // begin another write for the next refused value. Rethrowing lets EXPECT_THROW see the
        // original type.
        sg.rollback();
        throw;
    }
    sg.commit();
}

// Every operation that stores an identity refuses 0 and one above 32 bits
// before it stores anything, and so it does with a negative salt.
TEST_F(Reset, IdentitySettersRefuseIdentitiesThatDoNotFit)
{
    // 4294967296, one more than the largest identity accepted, 0xFFFFFFFF.
    const uint64_t too_big = uint64_t(1) << 32;
    struct Case {
        const char* name;
        std::function<void(H&, SharedGroup&, uint64_t, int64_t)> call;
        // The default salt is a valid one, so in calls that leave it out the identity alone can
        // cause the refusal.
        void operator()(H& h, SharedGroup& sg, uint64_t id, int64_t salt = 1) const
        {
            call(h, sg, id, salt);
        }
    };
    // The first two operations are called without a transaction open; the last two work in the
    // caller's write transaction and so go through in_write.
    const Case cases[] = {
        {"set_client_file_ident",
         [](H& h, SharedGroup&, uint64_t id, int64_t salt) { h.set_client_file_ident({id, salt}); }},
        {"set_client_file_ident_and_downloaded_bytes",
         [](H& h, SharedGroup&, uint64_t id, int64_t salt) {
             h.set_client_file_ident_and_downloaded_bytes(id, salt, 5);
         }},
        {"set_client_file_ident_in_wt",
         [](H& h, SharedGroup& sg, uint64_t id, int64_t salt) {
             in_write(sg, [&](uint64_t v) { h.set_client_file_ident_in_wt(v, {id, salt}); });
         }},
        {"set_client_reset_adjustments",
         [](H& h, SharedGroup& sg, uint64_t id, int64_t salt) {
             in_write(sg, [&](uint64_t v) {
                 h.set_client_reset_adjustments(v, {id, salt}, {5, 1}, 7, BinaryData("x", 1));
             });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A file for each operation, so that the identity stored at the end of one round cannot
        // show up in the next.
        test::TempDir d;
        File f(d.path("f.tessel"));
        f.write(1);
        for (uint64_t id : {too_big, uint64_t(0)})
            EXPECT_THROW(c(f.impl(), *f.sg, id), std::out_of_range);
        EXPECT_THROW(c(f.impl(), *f.sg, 5, -1), std::out_of_range);
        EXPECT_EQ(f.status().ident.ident, 0u);
        // The reset's call passes server version 5 and 7 downloaded bytes, and the second
        // operation passes 5 bytes; zeros here show that none of it was kept from a refused call.
        EXPECT_EQ(f.progress().download.server_version, 0u);
        EXPECT_EQ(f.bytes().downloaded, 0u);
        // The largest that fits is taken.
        c(f.impl(), *f.sg, 0xFFFFFFFF, std::numeric_limits<int64_t>::max());
        EXPECT_EQ(f.status().ident.ident, 0xFFFFFFFFu);
        EXPECT_EQ(f.status().ident.salt, std::numeric_limits<int64_t>::max());
    }
}

// Progress from the server that the root cannot keep is refused, by the
// progress store and by an integration alike, and changes nothing.
TEST_F(Reset, ProgressThatDoesNotFitIsRefused)
{
    file.impl().set_client_file_ident({12, 1});
    const uint64_t before = file.version();
    // 2^63, one above the largest signed 64-bit value.
    const uint64_t big = uint64_t(1) << 63;
    // Each entry spoils a single field, so every limit is tested by itself.
    std::vector<std::function<void(sync::SyncProgress&)>> damage = {
        [](sync::SyncProgress& p) { p.latest_server_version.salt = -1; },
        [&](sync::SyncProgress& p) { p.latest_server_version.version = big; },
        [&](sync::SyncProgress& p) { p.download.server_version = big; },
        [&](sync::SyncProgress& p) { p.upload.last_integrated_server_version = big; },
    };
    for (size_t i = 0; i < damage.size(); ++i) {
        SCOPED_TRACE(i);
        // Taken anew from the file each round, so the damage of earlier rounds does not add up.
        sync::SyncProgress p = file.progress();
        damage[i](p);
        EXPECT_THROW(file.impl().set_sync_progress(p, nullptr), std::out_of_range);
        sync::Transformer::RemoteChangeset r;
        r.remote_version = 3;
        r.last_integrated_local_version = 1;
        r.origin_file_ident = 9;
        uint64_t version = 0;
        int error = 0;
        EXPECT_THROW(file.impl().integrate_server_changesets(p, nullptr, &r, 1, version, error, file.logger),
                     std::out_of_range);
    }
    sync::SyncProgress p = file.progress();
    // Here the progress is as stored, and the downloadable byte count is what does not fit.
    EXPECT_THROW(file.impl().set_sync_progress(p, &big), std::out_of_range);
    // Downloaded bytes that would pass the limit.
    sync::Transformer::RemoteChangeset r;
    r.remote_version = 3;
    r.last_integrated_local_version = 1;
    r.origin_file_ident = 9;
    // 2^63 - 1 still fits by itself. Two of them make 2^64 - 2, which passes the limit without
    // wrapping around in 64 unsigned bits, so the sum has to be checked and not just each size.
    r.original_changeset_size = size_t(big - 1);
    sync::Transformer::RemoteChangeset two[] = {r, r};
    two[1].remote_version = 4;
    uint64_t version = 0;
    int error = 0;
    // Matches the last changeset's server version, as HistoryFile::integrate does, leaving the
    // byte total as the reason for the refusal.
    p.latest_server_version.version = p.download.server_version = 4;
    EXPECT_THROW(file.impl().integrate_server_changesets(p, nullptr, two, 2, version, error, file.logger),
                 std::out_of_range);
    // An unchanged version shows that none of the refused calls committed anything.
    EXPECT_EQ(file.version(), before);
    EXPECT_EQ(file.progress().latest_server_version.version, 0u);
}

} // namespace
