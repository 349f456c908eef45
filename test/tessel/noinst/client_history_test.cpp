#include <tessel/noinst/client_history_impl.hpp>

#include <tessel/chunked_binary.hpp>
#include <tessel/column_binary.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/impl/input_stream.hpp>
#include <tessel/impl/group_friend.hpp>
#include <tessel/noinst/client_history_dump.hpp>
#include <tessel/sync/changeset_parser.hpp>
#include <tessel/sync/history.hpp>
#include <tessel/sync/object.hpp>
#include <tessel/table.hpp>

#include <support/file_bytes.hpp>
#include <support/temp_dir.hpp>

#include "client_history_support.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

using namespace tessel;
using _impl::ClientHistoryImpl;

namespace {

using test::bytes_of;

class ClientHistoryFile : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string path = dir.path("h.tessel");
    std::unique_ptr<sync::ClientHistory> history;
    std::unique_ptr<SharedGroup> sg;
    int files = 0;

    void SetUp() override
    {
        open();
    }
    void open()
    {
        sg.reset();
        history = sync::create_client_history(path);
        sg = std::make_unique<SharedGroup>(*history);
    }
    ClientHistoryImpl& impl()
    {
        return static_cast<ClientHistoryImpl&>(*history);
    }
    // A new file in place of the one open.
    void open_fresh()
    {
        sg.reset();
        history.reset();
        path = dir.path("h" + std::to_string(++files) + ".tessel");
        open();
    }
    uint64_t history_version()
    {
        sg->begin_read();
        const uint64_t v = sg->get_version_of_current_transaction().version;
        sg->end_read();
        return v;
    }
    // Progress from a server at `server_version` that has integrated the
    // local changes up to `integrated` and received the upload up to
    // `uploaded`.
    static sync::SyncProgress progress_of(uint64_t server_version, uint64_t integrated, uint64_t uploaded)
    {
        sync::SyncProgress progress;
        progress.latest_server_version.version = server_version;
        progress.download.server_version = server_version;
        progress.download.last_integrated_client_version = integrated;
        progress.upload.client_version = uploaded;
        return progress;
    }
    // Uploaded and uploadable bytes as stored.
    std::pair<uint64_t, uint64_t> upload_bytes()
    {
        uint64_t downloaded, downloadable, uploaded, uploadable, snapshot;
        impl().get_upload_download_bytes(downloaded, downloadable, uploaded, uploadable, snapshot);
        return {uploaded, uploadable};
    }
    // Commits the write and returns the changeset it recorded.
    std::string commit()
    {
        const BinaryData recorded = impl().get_uncommitted_instructions();
        std::string bytes(recorded.data(), recorded.size());
        sg->commit();
        return bytes;
    }
};

TEST_F(ClientHistoryFile, EveryLocalVersionGetsOneEntryWithItsChangeset)
{
    std::string expected[3];
    {
        Group& g = sg->begin_write();
        TableRef t = sync::create_table(g, "class_T");
        t->add_column(type_Int, "x");
        sync::create_object(history->get_table_info_cache(), *t);
        t->set_int(1, 0, 5);
        t.reset();
        expected[0] = commit();
    }
    EXPECT_FALSE(expected[0].empty());
    {
        // A commit without instructions still gets its (empty) entry.
        sg->begin_write();
        expected[1] = commit();
    }
    EXPECT_TRUE(expected[1].empty());
    {
        Group& g = sg->begin_write();
        g.get_table("class_T")->set_int(1, 0, 6);
        expected[2] = commit();
    }

    // Reopened, as another process would see it.
    open();
    const Group& g = sg->begin_read();
    impl().ensure_updated(sg->get_version_of_current_transaction().version);
    const uint64_t v = sg->get_version_of_current_transaction().version;
    ASSERT_GE(impl().get_sync_history_size(), 3u);
    const size_t n = impl().get_sync_history_size();
    EXPECT_EQ(impl().get_sync_history_base_version() + n, v);
    for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        auto entry = impl().get_history_entry(n - 3 + k);
        EXPECT_EQ(bytes_of(entry.changeset), expected[k]);
        EXPECT_EQ(entry.origin_file_ident, 0u);
        EXPECT_EQ(entry.remote_version, 0u);
        EXPECT_GT(entry.origin_timestamp, 0u);
    }
    // The recorded changeset parses and names the object made here.
    _impl::SimpleNoCopyInputStream in(expected[0].data(), expected[0].size());
    sync::Changeset parsed;
    sync::parse_changeset(in, parsed);
    EXPECT_GT(parsed.size(), 0u);
    // Uploadable bytes count every local changeset.
    EXPECT_EQ(impl().get_root_slot(ClientHistoryImpl::s_progress_uploadable_bytes_iip),
              expected[0].size() + expected[2].size());
    EXPECT_EQ(impl().get_root_slot(ClientHistoryImpl::s_client_file_ident_iip), 0u);

    // The file's top array names the history.
    Array& top = _impl::GroupFriend::get_top_array(const_cast<Group&>(g));
    ASSERT_GE(top.size(), 10u);
    EXPECT_EQ(uint64_t(top.get(7)) >> 1, 3u);
    EXPECT_EQ(uint64_t(top.get(9)) >> 1, 2u);
    Array root(_impl::GroupFriend::get_alloc(const_cast<Group&>(g)));
    root.init_from_ref(top.get_as_ref(8).unchecked());
    EXPECT_EQ(root.size(), ClientHistoryImpl::s_root_size);
    EXPECT_EQ(root.get(ClientHistoryImpl::s_cooked_history_iip), 0);
    sg->end_read();
}

TEST_F(ClientHistoryFile, IdentitiesContinueAcrossSessionsAndTheToolPrintsEntries)
{
    {
        Group& g = sg->begin_write();
        TableRef t = sync::create_table(g, "class_T");
        sync::create_object(history->get_table_info_cache(), *t);
        t.reset();
        sg->commit();
    }
    open();
    {
        Group& g = sg->begin_write();
        TableRef t = g.get_table("class_T");
        sync::TableInfoCache& cache = history->get_table_info_cache();
        sync::create_object(cache, *t);
        // No identity from the server yet: hi is 0, and the sequence goes on.
        EXPECT_EQ(sync::object_id_for_row(cache, *t, 0), sync::ObjectID(0, 0));
        EXPECT_EQ(sync::object_id_for_row(cache, *t, 1), sync::ObjectID(0, 1));
        t.reset();
        sg->commit();
    }
    sg.reset();
    history.reset();

    Group g(path, nullptr, Group::mode_ReadOnly);
    std::ostringstream os;
    ASSERT_TRUE(_impl::dump_client_history(g, os));
    const std::string text = os.str();
    EXPECT_NE(text.find("slot 1: 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("slot 12: "), std::string::npos) << text;
    EXPECT_NE(text.find(" origin 0 remote 0 changeset "), std::string::npos) << text;
}

TEST(ClientHistoryTool, FileWithoutClientHistory)
{
    test::TempDir dir;
    const std::string path = dir.path("plain.tessel");
    {
        Group g;
        g.add_table("t");
        g.write_to_path(path);
    }
    Group g(path, nullptr, Group::mode_ReadOnly);
    std::ostringstream os;
    EXPECT_FALSE(_impl::dump_client_history(g, os));
    EXPECT_EQ(os.str(), "no client history\n");
}

} // namespace

namespace {

TEST_F(ClientHistoryFile, UploadHandsOutLocalChangesetsInBatchesOf128KiB)
{
    {
        Group& g = sg->begin_write();
        TableRef t = sync::create_table(g, "class_T");
        t->add_column(type_Binary, "b");
        sync::create_object(history->get_table_info_cache(), *t);
        sg->commit();
    }
    const std::string big(100000, 'x');
    for (int i = 0; i < 3; ++i) {
        Group& g = sg->begin_write();
        g.get_table("class_T")->set_binary(1, 0, BinaryData(big.data(), big.size()));
        sg->commit();
        // An empty local changeset between them is skipped.
        sg->begin_write();
        sg->commit();
    }
    sg->begin_read();
    const uint64_t end = sg->get_version_of_current_transaction().version;
    sg->end_read();

    sync::UploadCursor cursor;
    std::vector<ClientHistoryImpl::UploadChangeset> out;
    uint64_t locked = 99;
    impl().find_uploadable_changesets(cursor, end, out, locked);
    // The schema changeset and the first big one stay below 128 KiB; the
    // second passes it and ends the batch.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_LT(out[0].bytes.size(), 1000u);
    EXPECT_GT(out[1].bytes.size(), 100000u);
    EXPECT_EQ(cursor.client_version, out.back().progress.client_version);
    EXPECT_EQ(locked, 0u);
    for (size_t i = 1; i < out.size(); ++i)
        EXPECT_GT(out[i].progress.client_version, out[i - 1].progress.client_version);

    out.clear();
    impl().find_uploadable_changesets(cursor, end, out, locked);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(cursor.client_version, end);

    // At the end: nothing, and the cursor stays.
    out.clear();
    impl().find_uploadable_changesets(cursor, end, out, locked);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(cursor.client_version, end);
}

} // namespace

namespace {

// The pair names the snapshot the session is in, for reads and writes alike,
// and follows progress stored by another session of the file.
TEST_F(ClientHistoryFile, CurrentVersionAndServerVersionAreThoseOfTheSnapshot)
{
    auto stored_at = [&](uint64_t server_version) {
        sync::SyncProgress progress;
        progress.latest_server_version.version = server_version;
        progress.download.server_version = server_version;
        return impl().set_sync_progress(progress, nullptr);
    };
    auto current = [&] {
        uint64_t version = 0, server_version = 0;
        impl().get_current_version_and_server_version(version, server_version);
        return std::make_pair(version, server_version);
    };
    const uint64_t v5 = stored_at(5);
    sg->begin_read();
    EXPECT_EQ(current(), std::make_pair(v5, uint64_t(5)));
    sg->end_read();

    {
        auto other_history = sync::create_client_history(path);
        SharedGroup other(*other_history);
        sync::SyncProgress progress;
        progress.latest_server_version.version = 7;
        progress.download.server_version = 7;
        static_cast<ClientHistoryImpl&>(*other_history).set_sync_progress(progress, nullptr);
    }
    sg->begin_read();
    EXPECT_EQ(current(), std::make_pair(v5 + 1, uint64_t(7)));
    sg->end_read();
    sg->begin_write();
    EXPECT_EQ(current(), std::make_pair(v5 + 1, uint64_t(7)));
    sg->rollback();
}

TEST_F(ClientHistoryFile, ProgressCountsUploadedBytesAndTrimsTheSyncHistory)
{
    std::vector<std::string> changesets;
    std::vector<uint64_t> versions;
    {
        Group& g = sg->begin_write();
        TableRef t = sync::create_table(g, "class_T");
        t->add_column(type_Int, "x");
        sync::create_object(history->get_table_info_cache(), *t);
        t.reset();
        changesets.push_back(commit());
    }
    for (int i = 0; i < 3; ++i) {
        Group& g = sg->begin_write();
        g.get_table("class_T")->set_int(1, 0, i);
        changesets.push_back(commit());
        sg->begin_read();
        versions.push_back(sg->get_version_of_current_transaction().version);
        sg->end_read();
    }
    // The server has integrated the first two local changes and the upload
    // went up to the last one.
    sync::SyncProgress progress = progress_of(5, versions[0], versions[2]);
    const uint64_t downloadable = 1234;
    impl().set_sync_progress(progress, &downloadable);

    sg->begin_read();
    impl().ensure_updated(sg->get_version_of_current_transaction().version);
    using H = ClientHistoryImpl;
    EXPECT_EQ(impl().get_root_slot(H::s_progress_download_server_version_iip), 5u);
    EXPECT_EQ(impl().get_root_slot(H::s_progress_downloadable_bytes_iip), 1234u);
    // Every local change up to the one that made the upload's version
    // counts as uploaded.
    uint64_t uploaded = 0;
    for (auto& c : changesets)
        uploaded += c.size();
    EXPECT_EQ(impl().get_root_slot(H::s_progress_uploaded_bytes_iip), uploaded);
    // The history now starts with the oldest local change the server has
    // not integrated: the one that made versions[1].
    EXPECT_EQ(impl().get_sync_history_base_version(), versions[1] - 1);
    EXPECT_EQ(bytes_of(impl().get_history_entry(0).changeset), changesets[2]);
    const uint64_t stored_version = sg->get_version_of_current_transaction().version;
    sg->end_read();

    // Progress already stored makes no version (the sync client would
    // upload for it); a new byte count alone does.
    EXPECT_EQ(impl().set_sync_progress(progress, &downloadable), stored_version);
    EXPECT_EQ(impl().set_sync_progress(progress, nullptr), stored_version);
    const uint64_t more = 99;
    EXPECT_EQ(impl().set_sync_progress(progress, &more), stored_version + 1);

    // A later local commit still lines both histories up.
    Group& g = sg->begin_write();
    g.get_table("class_T")->set_int(1, 0, 9);
    sg->commit();
}

// One commit's changeset, whatever its size, stays in the history until it
// is uploaded, however progress is stored meanwhile, and counts whole as
// uploaded bytes once it is. A long changeset is stored in chunks, which a
// reader of whole values saw as an empty changeset.
TEST_F(ClientHistoryFile, ProgressStoredBeforeTheUploadKeepsAChangesetOfAnySize)
{
    struct Case {
        size_t objects;
        bool chunked; // the changeset is longer than one stored chunk
    } cases[] = {{1000, false}, {4500, true}, {20000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.objects);
        open_fresh();
        std::string schema, objects;
        {
            Group& g = sg->begin_write();
            TableRef t = sync::create_table_with_primary_key(g, "class_Item", type_Int, "id");
            t->add_column(type_String, "s");
            t->add_column(type_Double, "d");
            t.reset();
            schema = commit();
        }
        const uint64_t v0 = history_version();
        {
            Group& g = sg->begin_write();
            TableRef t = g.get_table("class_Item");
            const std::string s(32, 'v');
            for (size_t i = 0; i < c.objects; ++i) {
                size_t row = sync::create_object_with_primary_key(history->get_table_info_cache(), *t,
                                                                  int64_t(i));
                t->set_string(t->get_column_index("s"), row, s);
                t->set_double(t->get_column_index("d"), row, double(i) / 4);
            }
            t.reset();
            objects = commit();
        }
        const uint64_t v1 = history_version();
        ASSERT_EQ(objects.size() > 0x40000 - 8, c.chunked) << objects.size();

        // A DOWNLOAD that brings progress only, and the upload cursor that
        // has handed out the schema.
        sync::SyncProgress progress = progress_of(1, v0, v0);
        impl().set_sync_progress(progress, nullptr);

        sync::UploadCursor cursor{v0, 0};
        std::vector<ClientHistoryImpl::UploadChangeset> out;
        uint64_t locked = 0;
        impl().find_uploadable_changesets(cursor, history_version(), out, locked);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].progress.client_version, v1);
        EXPECT_TRUE(out[0].bytes == objects);

        // Once the server has it, every byte recorded counts as uploaded.
        progress.upload.client_version = v1;
        impl().set_sync_progress(progress, nullptr);
        const auto bytes = upload_bytes();
        EXPECT_EQ(bytes.first, schema.size() + objects.size());
        EXPECT_EQ(bytes.second, schema.size() + objects.size());
    }
}

// When the server has every local change, the whole sync history goes in
// one trim, from columns deeper than one leaf, and the next local change
// starts it again at the right version with all its columns in step.
TEST_F(ClientHistoryFile, AcknowledgingEveryChangeEmptiesTheSyncHistory)
{
    {
        Group& g = sg->begin_write();
        TableRef t = sync::create_table(g, "class_T");
        t->add_column(type_Int, "x");
        sync::create_object(history->get_table_info_cache(), *t);
        t.reset();
        commit();
    }
    for (int i = 0; i < 1100; ++i) {
        Group& g = sg->begin_write();
        g.get_table("class_T")->set_int(1, 0, i);
        commit();
    }
    const uint64_t last = history_version();
    impl().set_sync_progress(progress_of(1, last, last), nullptr);
    sg->begin_read();
    impl().ensure_updated(sg->get_version_of_current_transaction().version);
    const uint64_t acknowledged = sg->get_version_of_current_transaction().version;
    // Only the entry of the version that stored the progress is left.
    EXPECT_EQ(impl().get_sync_history_size(), 1u);
    EXPECT_EQ(impl().get_sync_history_base_version() + 1, acknowledged);
    EXPECT_EQ(impl().get_history_entry(0).changeset.size(), 0u);
    sg->end_read();

    std::string next;
    {
        Group& g = sg->begin_write();
        g.get_table("class_T")->set_int(1, 0, -1);
        next = commit();
    }
    open();
    sg->begin_read();
    const uint64_t v = sg->get_version_of_current_transaction().version;
    impl().ensure_updated(v);
    ASSERT_EQ(impl().get_sync_history_size(), 2u);
    EXPECT_EQ(impl().get_sync_history_base_version() + 2, v);
    auto entry = impl().get_history_entry(1);
    EXPECT_EQ(bytes_of(entry.changeset), next);
    EXPECT_EQ(entry.origin_file_ident, 0u);
    EXPECT_EQ(entry.remote_version, 1u);
    // No reciprocal transform is stored yet: the changeset stands for it.
    EXPECT_EQ(bytes_of(impl().get_reciprocal_transform(v)), next);
    sg->end_read();
}

} // namespace

namespace {

// Sizes of the core and sync histories in the snapshot being read.
std::pair<size_t, size_t> history_sizes(SharedGroup& sg)
{
    Group& g = const_cast<Group&>(sg.begin_read());
    Allocator& a = _impl::GroupFriend::get_alloc(g);
    Array root(a);
    root.init_from_ref(_impl::GroupFriend::get_top_array(g).get_as_ref(8).unchecked());
    BinaryColumn ct(a, root.get_as_ref(ClientHistoryImpl::s_ct_history_iip).unchecked(), false);
    BinaryColumn sync(a, root.get_as_ref(ClientHistoryImpl::s_changesets_iip).unchecked(), false);
    std::pair<size_t, size_t> sizes{ct.size(), sync.size()};
    sg.end_read();
    return sizes;
}

// Another session advances through the logs this history keeps; once no
// reader needs them, the core history keeps only the newest, while the sync
// history keeps every local changeset.
TEST_F(ClientHistoryFile, AnotherSessionAdvancesThroughTheLogsWhichAreThenTrimmed)
{
    {
        Group& g = sg->begin_write();
        TableRef t = sync::create_table(g, "class_T");
        t->add_column(type_Int, "x");
        sync::create_object(history->get_table_info_cache(), *t);
        t.reset();
        sg->commit();
    }
    auto other_history = sync::create_client_history(path);
    SharedGroup other(*other_history);
    Group& seen = const_cast<Group&>(other.begin_read());
    TableRef t = seen.get_table("class_T");
    for (int64_t x = 1; x <= 3; ++x) {
        Group& g = sg->begin_write();
        g.get_table("class_T")->set_int(1, 0, x);
        sg->commit();
    }
    other.advance_read_transaction();
    EXPECT_EQ(t->get_int(1, 0), 3);
    // The session refreshed the other history for the new snapshot.
    auto& refreshed = static_cast<ClientHistoryImpl&>(*other_history);
    EXPECT_EQ(refreshed.get_sync_history_base_version() + refreshed.get_sync_history_size(),
              other.get_version_of_current_transaction().version);
    t.reset();
    other.end_read();

    Group& g = sg->begin_write();
    g.get_table("class_T")->set_int(1, 0, 4);
    sg->commit();
    const auto [ct, changesets] = history_sizes(*sg);
    EXPECT_EQ(ct, 1u);
    EXPECT_GE(changesets, 5u);
}

} // namespace

namespace {

// Four local changesets, v2 to v5, each long enough to be stored as a big
// value; the one of v4 then names a node past the file, so that a read of
// it hands out an empty stand-in (the look of an empty local commit) and
// marks the read.
class DamagedLocalChangeset : public ClientHistoryFile {
protected:
    static constexpr uint64_t damaged_version = 4;
    uint64_t end = 0;

    void SetUp() override
    {
        ClientHistoryFile::SetUp();
        {
            Group& g = sg->begin_write();
            TableRef t = sync::create_table(g, "class_T");
            t->add_column(type_String, "s");
            sync::create_object(history->get_table_info_cache(), *t);
            t->set_string(1, 0, std::string(100, 'a'));
            sg->commit();
        }
        for (char c : {'b', 'c', 'd'}) {
            Group& g = sg->begin_write();
            g.get_table("class_T")->set_string(1, 0, std::string(100, c));
            sg->commit();
        }
        end = history_version();
        ASSERT_EQ(end, 5u);
        sg.reset();
        history.reset();
        test::damage_changeset_of(path, damaged_version);
        open();
    }

    static std::string versions_of(const std::vector<ClientHistoryImpl::UploadChangeset>& out)
    {
        std::string versions = "handed out:";
        for (auto& upload : out)
            versions += " v" + std::to_string(upload.progress.client_version);
        return versions;
    }

    void expect_refused(const std::function<void()>& call)
    {
        try {
            call();
            ADD_FAILURE() << "not refused";
        }
        catch (const InvalidDatabase& e) {
            EXPECT_EQ(e.get_path(), path);
        }
    }
};

// The upload refuses a batch that read the damaged changeset, handing out
// none of it, and its cursor stays where it was; up to the damaged one it
// hands out what it read.
TEST_F(DamagedLocalChangeset, TheUploadRefusesAndItsCursorStays)
{
    sync::UploadCursor cursor{1, 0};
    std::vector<ClientHistoryImpl::UploadChangeset> out;
    uint64_t locked = 0;
    expect_refused([&] { impl().find_uploadable_changesets(cursor, end, out, locked); });
    EXPECT_EQ(cursor.client_version, 1u);
    EXPECT_TRUE(out.empty()) << versions_of(out);
    // Again, from a cursor past the changesets before it.
    cursor = {3, 0};
    expect_refused([&] { impl().find_uploadable_changesets(cursor, end, out, locked); });
    EXPECT_EQ(cursor.client_version, 3u);
    EXPECT_TRUE(out.empty()) << versions_of(out);

    // What precedes it: v2 and v3, as stored.
    out.clear();
    cursor = {1, 0};
    impl().find_uploadable_changesets(cursor, damaged_version - 1, out, locked);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].progress.client_version, 3u);
    EXPECT_EQ(cursor.client_version, 3u);
}

// A client reset's recovery reads the local changesets one by one: the
// damaged one is refused where it is handed on, never passed over as a
// commit without local changes; those before it read as stored.
TEST_F(DamagedLocalChangeset, ClientResetsReadOfTheChangesetRefuses)
{
    sg->begin_read();
    auto first = impl().find_next_local_changeset(end, 1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->version, 1u);
    EXPECT_GT(first->changeset.size(), 100u);
    expect_refused([&] { impl().find_next_local_changeset(end, damaged_version - 1); });
    sg->end_read();
}

// The account of the history refuses rather than print a stand-in for the
// changeset, and prints nothing; the tool says so and fails.
TEST_F(DamagedLocalChangeset, TheHistoryDumpRefusesAndPrintsNothing)
{
    sg.reset();
    history.reset();
    Group g(path, nullptr, Group::mode_ReadOnly);
    std::ostringstream os;
    expect_refused([&] { _impl::dump_client_history(g, os); });
    EXPECT_EQ(os.str(), "");
}

} // namespace
