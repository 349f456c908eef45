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

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>

using namespace tessel;
using _impl::ClientHistoryImpl;
using H = ClientHistoryImpl;

namespace {

std::string bytes_of(const ChunkedBinaryData& data)
{
    std::ostringstream os;
    data.write_to(os);
    return os.str();
}

struct File {
    std::unique_ptr<sync::ClientHistory> history;
    std::unique_ptr<SharedGroup> sg;

    explicit File(const std::string& path)
        : history(sync::create_client_history(path))
        , sg(std::make_unique<SharedGroup>(*history))
    {
    }
    H& impl()
    {
        return static_cast<H&>(*history);
    }
    uint64_t version()
    {
        sg->begin_read();
        const uint64_t v = sg->get_version_of_current_transaction().version;
        sg->end_read();
        return v;
    }
    // One local commit that sets x of the first object (made on first use).
    std::string write(int64_t x)
    {
        Group& g = sg->begin_write();
        TableRef t = g.get_table("class_T");
        if (!t) {
            t = sync::create_table(g, "class_T");
            t->add_column(type_Int, "x");
            sync::create_object(history->get_table_info_cache(), *t);
        }
        t->set_int(1, 0, x);
        t.reset();
        const BinaryData recorded = impl().get_uncommitted_instructions();
        std::string bytes(recorded.data(), recorded.size());
        sg->commit();
        return bytes;
    }
    void empty_commit()
    {
        sg->begin_write();
        sg->commit();
    }
    // An integration of one empty changeset from another client.
    void integrate_remote(uint64_t server_version)
    {
        sync::Transformer::RemoteChangeset r;
        r.remote_version = server_version;
        r.last_integrated_local_version = 1;
        r.origin_file_ident = 9;
        r.original_changeset_size = 10;
        sync::SyncProgress p;
        p.latest_server_version.version = server_version;
        p.download.server_version = server_version;
        util::StderrLogger logger(util::Logger::Level::error);
        uint64_t v = 0;
        int error = 0;
        ASSERT_TRUE(impl().integrate_server_changesets(p, nullptr, &r, 1, v, error, logger));
    }
};

class Reset : public ::testing::Test {
protected:
    test::TempDir dir;
    File file{dir.path("local.tessel")};
};

TEST_F(Reset, StatusAndCountersOfAFreshFileAreZero)
{
    uint64_t version = 99;
    sync::SaltedFileIdent ident{7, 7};
    sync::SyncProgress progress;
    progress.download.server_version = 3;
    file.impl().get_status(version, ident, progress);
    // The initial empty version reads as 0.
    EXPECT_EQ(version, 0u);
    EXPECT_EQ(ident.ident, 0u);
    EXPECT_EQ(ident.salt, 0);
    EXPECT_EQ(progress.download.server_version, 0u);
    EXPECT_EQ(progress.latest_server_version.version, 0u);

    uint64_t counters[4] = {1, 1, 1, 1};
    uint64_t snapshot = 0;
    file.impl().get_upload_download_bytes(counters[0], counters[1], counters[2], counters[3], snapshot);
    EXPECT_EQ(snapshot, 1u);
    for (uint64_t c : counters)
        EXPECT_EQ(c, 0u);
}

TEST_F(Reset, StatusReportsWhatWasStored)
{
    file.impl().set_client_file_ident({12, 34});
    const std::string first = file.write(1);
    file.write(2);
    file.integrate_remote(7);
    sync::SyncProgress stored;
    stored.latest_server_version = {9, 5};
    stored.download = {8, file.version()};
    stored.upload = {file.version(), 6};
    const uint64_t downloadable = 555;
    file.impl().set_sync_progress(stored, &downloadable);

    uint64_t version = 0;
    sync::SaltedFileIdent ident;
    sync::SyncProgress progress;
    file.impl().get_status(version, ident, progress);
    EXPECT_EQ(version, file.version());
    EXPECT_EQ(ident.ident, 12u);
    EXPECT_EQ(ident.salt, 34);
    EXPECT_EQ(progress.latest_server_version.version, 9u);
    EXPECT_EQ(progress.latest_server_version.salt, 5);
    EXPECT_EQ(progress.download.server_version, 8u);
    EXPECT_EQ(progress.download.last_integrated_client_version, version - 1);
    EXPECT_EQ(progress.upload.client_version, version - 1);
    EXPECT_EQ(progress.upload.last_integrated_server_version, 6u);

    uint64_t downloaded = 0, downloadable_now = 0, uploaded = 0, uploadable = 0, snapshot = 0;
    file.impl().get_upload_download_bytes(downloaded, downloadable_now, uploaded, uploadable, snapshot);
    EXPECT_EQ(snapshot, file.version());
    EXPECT_EQ(downloaded, 10u);
    EXPECT_EQ(downloadable_now, 555u);
    EXPECT_GT(uploadable, first.size());
    EXPECT_EQ(uploaded, uploadable);
}

TEST_F(Reset, NextLocalChangesetWalksLocalEntriesEmptyOnesToo)
{
    file.impl().set_client_file_ident({12, 1});
    const uint64_t start = file.version();
    const std::string a = file.write(1); // made on start
    file.empty_commit();                 // made on start + 1
    file.integrate_remote(4);            // start + 2: the server's
    const std::string b = file.write(2); // made on start + 3

    file.sg->begin_read();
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
    found = walk(found->version + 1);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->version, start + 3);
    EXPECT_EQ(bytes_of(found->changeset), b);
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
    file.integrate_remote(4);
    file.write(2);
    sync::SyncProgress stored;
    stored.latest_server_version = {6, 1};
    stored.download = {6, 2};
    stored.upload = {file.version(), 4};
    file.impl().set_sync_progress(stored, nullptr);

    const std::string recovery = "recovered changes";
    uint64_t old_version = 0;
    {
        Group& g = file.sg->begin_write();
        old_version = file.sg->get_version_of_current_transaction().version;
        // What the transfer writes is not what the commit records.
        g.get_table("class_T")->set_int(1, 0, 42);
        file.impl().set_client_reset_adjustments(old_version, {20, 2}, {30, 31}, 1234,
                                                 BinaryData(recovery.data(), recovery.size()));
        // Objects made from now on carry the new identity.
        EXPECT_EQ(file.impl().client_file_ident(), 20u);
        file.sg->commit();
    }
    uint64_t version = 0;
    sync::SaltedFileIdent ident;
    sync::SyncProgress progress;
    file.impl().get_status(version, ident, progress);
    EXPECT_EQ(version, old_version + 1);
    EXPECT_EQ(ident.ident, 20u);
    EXPECT_EQ(ident.salt, 2);
    EXPECT_EQ(progress.latest_server_version.version, 30u);
    EXPECT_EQ(progress.latest_server_version.salt, 31);
    EXPECT_EQ(progress.download.server_version, 30u);
    EXPECT_EQ(progress.download.last_integrated_client_version, 0u);
    EXPECT_EQ(progress.upload.client_version, 0u);
    EXPECT_EQ(progress.upload.last_integrated_server_version, 0u);
    uint64_t downloaded = 0, downloadable = 1, uploaded = 1, uploadable = 0, snapshot = 0;
    file.impl().get_upload_download_bytes(downloaded, downloadable, uploaded, uploadable, snapshot);
    EXPECT_EQ(downloaded, 1234u);
    EXPECT_EQ(downloadable, 0u);
    EXPECT_EQ(uploaded, 0u);
    EXPECT_EQ(uploadable, recovery.size());

    // One entry: the reset's commit, local, based on the server version.
    file.sg->begin_read();
    file.impl().ensure_updated(file.sg->get_version_of_current_transaction().version);
    ASSERT_EQ(file.impl().get_sync_history_size(), 1u);
    EXPECT_EQ(file.impl().get_sync_history_base_version(), old_version);
    auto entry = file.impl().get_history_entry(0);
    EXPECT_EQ(bytes_of(entry.changeset), recovery);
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
        file.impl().set_client_file_ident_in_wt(file.sg->get_version_of_current_transaction().version, {44, 3});
        TableRef t = sync::create_table(g, "class_T");
        sync::create_object(file.history->get_table_info_cache(), *t);
        EXPECT_EQ(sync::object_id_for_row(file.history->get_table_info_cache(), *t, 0), sync::ObjectID(44, 0));
        t.reset();
        file.sg->commit();
    }
    uint64_t version = 0;
    sync::SaltedFileIdent ident;
    sync::SyncProgress progress;
    file.impl().get_status(version, ident, progress);
    EXPECT_EQ(ident.ident, 44u);
    EXPECT_EQ(ident.salt, 3);
}

TEST_F(Reset, StateDownloadStoresIdentityAndDownloadedBytes)
{
    file.impl().set_client_file_ident_and_downloaded_bytes(15, 16, 4096);
    EXPECT_EQ(file.impl().client_file_ident(), 15u);
    uint64_t version = 0;
    sync::SaltedFileIdent ident;
    sync::SyncProgress progress;
    file.impl().get_status(version, ident, progress);
    EXPECT_EQ(ident.ident, 15u);
    EXPECT_EQ(ident.salt, 16);
    uint64_t downloaded = 0, downloadable = 0, uploaded = 0, uploadable = 0, snapshot = 0;
    file.impl().get_upload_download_bytes(downloaded, downloadable, uploaded, uploadable, snapshot);
    EXPECT_EQ(downloaded, 4096u);
}

// Every operation that stores an identity refuses 0 and one above 32 bits
// before it stores anything.
TEST_F(Reset, IdentitySettersRefuseIdentitiesThatDoNotFit)
{
    const uint64_t too_big = uint64_t(1) << 32;
    struct Case {
        const char* name;
        std::function<void(H&, SharedGroup&, uint64_t)> call;
    };
    const Case cases[] = {
        {"set_client_file_ident", [](H& h, SharedGroup&, uint64_t id) { h.set_client_file_ident({id, 1}); }},
        {"set_client_file_ident_and_downloaded_bytes",
         [](H& h, SharedGroup&, uint64_t id) { h.set_client_file_ident_and_downloaded_bytes(id, 1, 5); }},
        {"set_client_file_ident_in_wt",
         [](H& h, SharedGroup& sg, uint64_t id) {
             sg.begin_write();
             try {
                 h.set_client_file_ident_in_wt(sg.get_version_of_current_transaction().version, {id, 1});
             }
             catch (...) {
                 sg.rollback();
                 throw;
             }
             sg.commit();
         }},
        {"set_client_reset_adjustments",
         [](H& h, SharedGroup& sg, uint64_t id) {
             sg.begin_write();
             try {
                 h.set_client_reset_adjustments(sg.get_version_of_current_transaction().version, {id, 1}, {5, 1},
                                                7, BinaryData("x", 1));
             }
             catch (...) {
                 sg.rollback();
                 throw;
             }
             sg.commit();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir d;
        File f(d.path("f.tessel"));
        f.write(1);
        for (uint64_t id : {too_big, uint64_t(0)})
            EXPECT_THROW(c.call(f.impl(), *f.sg, id), std::out_of_range);
        uint64_t version = 0;
        sync::SaltedFileIdent ident;
        sync::SyncProgress progress;
        f.impl().get_status(version, ident, progress);
        EXPECT_EQ(ident.ident, 0u);
        EXPECT_EQ(progress.download.server_version, 0u);
        uint64_t downloaded = 0, downloadable = 0, uploaded = 0, uploadable = 0, snapshot = 0;
        f.impl().get_upload_download_bytes(downloaded, downloadable, uploaded, uploadable, snapshot);
        EXPECT_EQ(downloaded, 0u);
        // The largest that fits is taken.
        c.call(f.impl(), *f.sg, 0xFFFFFFFF);
        f.impl().get_status(version, ident, progress);
        EXPECT_EQ(ident.ident, 0xFFFFFFFFu);
    }
}

} // namespace
