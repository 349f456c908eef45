// Cooked changesets kept for an application, and files of the first history
// schema upgraded in place.
#include <tessel/noinst/client_history_impl.hpp>

#include <tessel/array.hpp>
#include <tessel/column.hpp>
#include <tessel/column_binary.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/impl/group_friend.hpp>
#include <tessel/sync/history.hpp>
#include <tessel/sync/object.hpp>
#include <tessel/table.hpp>
#include <tessel/util/logger.hpp>

#include <support/session_support.hpp>
#include <support/temp_dir.hpp>

#include "client_history_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace tessel;
using _impl::ClientHistoryImpl;
using H = ClientHistoryImpl;

namespace {

// Cooks a changeset into its size, unless told to cook nothing.
class SizeCooker : public sync::ChangesetCooker {
public:
    bool cook = true;
    int calls = 0;
    bool cook_changeset(const Group&, const char*, size_t size, std::string& out) override
    {
        ++calls;
        if (cook)
            out += "size " + std::to_string(size);
        return cook;
    }
};

using File = test::HistoryFile;
using test::bytes_of;

struct CookedStatus {
    std::int_fast64_t num = -1;
    sync::CookedProgress progress{-1, -1};
    std::int_fast64_t offset = -1;
};

CookedStatus status(File& f, uint64_t server_version)
{
    CookedStatus s;
    f.impl().get_cooked_status(server_version, s.num, s.progress, s.offset);
    return s;
}

std::string what_of(const std::function<void()>& f)
{
    try {
        f();
    }
    catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

class Cooked : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string path = dir.path("f.tessel");
    std::shared_ptr<SizeCooker> cooker = std::make_shared<SizeCooker>();
};

TEST_F(Cooked, ChangesetsAreCookedInServerOrderAndConsumedFromTheFront)
{
    File f(path, cooker);
    f.impl().set_client_file_ident({4, 1});
    ASSERT_TRUE(f.integrate({5, 7, 9}));
    EXPECT_EQ(cooker->calls, 3);

    CookedStatus s = status(f, 0);
    EXPECT_EQ(s.num, 3);
    EXPECT_EQ(s.progress.changeset_index, 0);
    EXPECT_EQ(s.offset, 0);
    std::string bytes;
    uint64_t server_version = 0;
    f.impl().get_cooked_changeset(1, bytes, server_version);
    EXPECT_EQ(bytes, "size 0");
    EXPECT_EQ(server_version, 7u);

    // The upload keeps the server's history from the last consumed one.
    sync::UploadCursor cursor;
    std::vector<H::UploadChangeset> out;
    uint64_t locked = 99;
    f.impl().find_uploadable_changesets(cursor, f.version(), out, locked);
    EXPECT_EQ(locked, 0u);

    // The first one consumed: it names the base server version.
    f.impl().set_cooked_progress({1, 0});
    s = status(f, 7);
    EXPECT_EQ(s.num, 3);
    EXPECT_EQ(s.progress.changeset_index, 2);
    EXPECT_EQ(s.progress.intrachangeset_progress, 0);
    EXPECT_EQ(s.offset, 1);
    // Only the progress changes when the index stays.
    f.impl().set_cooked_progress({1, 42});
    for (uint64_t v : {0, 5}) {
        s = status(f, v);
        EXPECT_EQ(s.progress.changeset_index, 1) << v;
        EXPECT_EQ(s.progress.intrachangeset_progress, 42) << v;
        EXPECT_EQ(s.offset, 0) << v;
    }
    EXPECT_EQ(what_of([&] { status(f, 4); }), "Server version precedes beginning of cooked history");
    EXPECT_EQ(what_of([&] { status(f, 8); }), "Server version not found in cooked history");
    out.clear();
    f.impl().find_uploadable_changesets(cursor, f.version(), out, locked);
    EXPECT_EQ(locked, 5u);

    // Consuming all of them empties the history; past the end is refused.
    f.impl().set_cooked_progress({3, 0});
    s = status(f, 9);
    EXPECT_EQ(s.num, 3);
    EXPECT_EQ(s.progress.changeset_index, 3);
    EXPECT_EQ(what_of([&] { f.impl().set_cooked_progress({4, 0}); }),
              "Changeset index of cooked progress is out of range");
    EXPECT_EQ(what_of([&] { f.impl().set_cooked_progress({2, 0}); }),
              "Changeset index of cooked progress is out of range");
    // More arrive after the consumed ones.
    ASSERT_TRUE(f.integrate({11}));
    EXPECT_EQ(status(f, 9).num, 4);
    EXPECT_EQ(status(f, 11).progress.changeset_index, 4);
}

TEST_F(Cooked, ACookerThatCooksNothingStillMakesTheHistory)
{
    cooker->cook = false;
    File f(path, cooker);
    f.impl().set_client_file_ident({4, 1});
    ASSERT_TRUE(f.integrate({5}));
    EXPECT_EQ(cooker->calls, 1);
    EXPECT_EQ(status(f, 0).num, 0);
    f.sg->begin_read();
    f.impl().ensure_updated(f.sg->get_version_of_current_transaction().version);
    EXPECT_NE(f.impl().get_root_slot(H::s_cooked_history_iip), 0u);
    f.sg->end_read();
}

TEST_F(Cooked, NoSwitchingOnceSynchronisationHasBegun)
{
    {
        File f(path, cooker);
        f.impl().set_client_file_ident({4, 1});
        ASSERT_TRUE(f.integrate({5}));
    }
    {
        // Without the cooker: refused, and nothing changes.
        File f(path);
        const uint64_t before = f.version();
        const char* off = "Cannot switch to not using a changeset cooker after synchronization has commenced";
        EXPECT_EQ(what_of([&] { f.integrate({6}); }), off);
        sync::SyncProgress p = f.progress();
        EXPECT_EQ(what_of([&] { f.impl().set_sync_progress(p, nullptr); }), off);
        EXPECT_EQ(f.version(), before);
        EXPECT_EQ(f.progress().download.server_version, 5u);
    }
    test::TempDir other;
    {
        File f(other.path("g.tessel"));
        f.impl().set_client_file_ident({4, 1});
        // Before any download the cooker may still be turned on...
        f.write(1);
    }
    {
        File f(other.path("g.tessel"), cooker);
        ASSERT_TRUE(f.integrate({5}));
    }
    test::TempDir third;
    {
        File f(third.path("h.tessel"));
        f.impl().set_client_file_ident({4, 1});
        ASSERT_TRUE(f.integrate({5}));
    }
    {
        // ...but not after.
        File f(third.path("h.tessel"), cooker);
        EXPECT_EQ(what_of([&] { f.integrate({6}); }),
                  "Cannot switch to using a changeset cooker after synchronization has commenced");
    }
}

// --- Upgrade from the first history schema ---

// Lets a test rewrite a client history's arrays in a write transaction.
class RawReplication : public test::NoHistory {
public:
    using NoHistory::NoHistory;
    HistoryType history_type() const noexcept override
    {
        return hist_ClientSync;
    }
    int history_schema_version() const noexcept override
    {
        return 2;
    }
};

uint64_t untag(int64_t v)
{
    return uint64_t(v) >> 1;
}
int64_t tag(uint64_t v)
{
    return int64_t(v << 1 | 1);
}

struct FirstSchema {
    size_t root_size = 23;
    // Cooked changesets, their base index and progress.
    std::vector<std::string> cooked;
    uint64_t base_index = 0;
    uint64_t progress = 0;
};

// Rewrites a file's history into the first schema's layout: the sync-history
// arrays first, then the progress, the identity, a value of no use, the byte
// counters, the cooked changesets, the core history and the object-identity
// state. The rewrite's own commit gets an entry in both histories, as every
// commit did.
void write_first_schema(const std::string& path, const FirstSchema& how)
{
    RawReplication repl(path);
    SharedGroup sg(repl);
    Group& g = sg.begin_write();
    Allocator& a = _impl::GroupFriend::get_alloc(g);
    Array& top = _impl::GroupFriend::get_top_array(g);
    Array root(a);
    root.init_from_ref(top.get_as_ref(8).unchecked());
    root.set_parent(&top, 8);
    ASSERT_EQ(root.size(), H::s_root_size);
    std::vector<int64_t> now(root.size());
    for (size_t i = 0; i < root.size(); ++i)
        now[i] = root.get(i);
    auto append_empty = [&](size_t slot, bool nullable) {
        BinaryColumn c(a, ref_type(now[slot]), nullable);
        c.add(BinaryData("", 0));
        now[slot] = int64_t(c.get_ref());
    };
    append_empty(H::s_ct_history_iip, false);
    append_empty(H::s_changesets_iip, false);
    {
        BinaryColumn c(a, ref_type(now[H::s_reciprocal_transforms_iip]), true);
        c.add(BinaryData());
        now[H::s_reciprocal_transforms_iip] = int64_t(c.get_ref());
    }
    for (size_t slot : {H::s_remote_versions_iip, H::s_origin_file_idents_iip, H::s_origin_timestamps_iip}) {
        IntegerColumn c(a, ref_type(now[slot]));
        c.add(0);
        now[slot] = int64_t(c.get_ref());
    }
    std::vector<int64_t> old(how.root_size, 0);
    static const size_t from[21] = {21, 11, 12, 7, 8, 5, 6, 9, 10, 14, 15, 16, 17, 0, 1, 2, 3, 4, 22, 0, 0};
    for (size_t i = 0; i < H::s_cooked_history_iip; ++i) {
        if (from[i] < old.size())
            old[from[i]] = now[i];
    }
    old[10] = tag(0); // recomputed by the upgrade
    old[13] = tag(123);
    if (!how.cooked.empty()) {
        BinaryColumn c(a, BinaryColumn::create(a, 0, false), false);
        for (const std::string& s : how.cooked)
            c.add(BinaryData(s.data(), s.size()));
        old[18] = int64_t(c.get_ref());
    }
    old[19] = tag(how.base_index);
    old[20] = tag(how.progress);
    root.truncate(0);
    for (int64_t v : old)
        root.add(v);
    top.set_as_ref(8, root.get_ref());
    top.set(9, tag(1));
    sg.commit();
}

struct Recorded {
    sync::SaltedFileIdent ident;
    sync::SyncProgress progress;
    std::vector<H::HistoryEntry> entries;
    std::vector<std::string> bytes;
};

Recorded read_history(File& f)
{
    Recorded r;
    uint64_t version = 0;
    f.impl().get_status(version, r.ident, r.progress);
    f.sg->begin_read();
    f.impl().ensure_updated(f.sg->get_version_of_current_transaction().version);
    for (size_t i = 0; i < f.impl().get_sync_history_size(); ++i) {
        r.entries.push_back(f.impl().get_history_entry(i));
        r.bytes.push_back(bytes_of(r.entries.back().changeset));
    }
    f.sg->end_read();
    return r;
}

class Upgrade : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string path = dir.path("old.tessel");
    Recorded before;
    uint64_t upload_version = 0;

    // Local changes based on server versions 0, 4 and 6; the upload has
    // reached the one based on 4.
    void SetUp() override
    {
        File f(path);
        f.impl().set_client_file_ident({5, 6});
        f.write(1);
        ASSERT_TRUE(f.integrate({4}));
        f.write(2);
        upload_version = f.version();
        ASSERT_TRUE(f.integrate({6}));
        f.write(3);
        sync::SyncProgress p = f.progress();
        p.upload.client_version = upload_version;
        f.impl().set_sync_progress(p, nullptr);
        before = read_history(f);
        ASSERT_GE(before.entries.size(), 5u);
    }
};

TEST_F(Upgrade, TheFirstSchemasFileKeepsItsHistoryAndProgress)
{
    write_first_schema(path, {});
    File f(path);
    Recorded after = read_history(f);
    EXPECT_EQ(after.ident.ident, 5u);
    EXPECT_EQ(after.ident.salt, 6);
    EXPECT_EQ(after.progress.latest_server_version.version, before.progress.latest_server_version.version);
    EXPECT_EQ(after.progress.download.server_version, 6u);
    EXPECT_EQ(after.progress.upload.client_version, upload_version);
    // Taken from the entry the upload reached.
    EXPECT_EQ(after.progress.upload.last_integrated_server_version, 4u);
    // The rewrite's commit and the upgrade's each added an empty entry.
    ASSERT_EQ(after.entries.size(), before.entries.size() + 2);
    for (size_t i = 0; i < before.entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(after.bytes[i], before.bytes[i]);
        EXPECT_EQ(after.entries[i].origin_file_ident, before.entries[i].origin_file_ident);
        EXPECT_EQ(after.entries[i].remote_version, before.entries[i].remote_version);
    }

    const Group& g = f.sg->begin_read();
    const uint64_t v = f.sg->get_version_of_current_transaction().version;
    f.impl().ensure_updated(v);
    EXPECT_TRUE(f.impl().has_schema_version_below(2));
    EXPECT_EQ(f.impl().get_root_slot(H::s_cooked_history_iip), 0u);
    Array& top = _impl::GroupFriend::get_top_array(const_cast<Group&>(g));
    EXPECT_EQ(untag(top.get(9)), 2u);
    // Two schema records: the first schema's, then this one's.
    Allocator& a = _impl::GroupFriend::get_alloc(const_cast<Group&>(g));
    Array root(a), records(a), part(a);
    root.init_from_ref(top.get_as_ref(8).unchecked());
    ASSERT_EQ(root.size(), H::s_root_size);
    records.init_from_ref(root.get_as_ref(H::s_schema_versions_iip).unchecked());
    auto column = [&](size_t slot) {
        part.init_from_ref(records.get_as_ref(slot).unchecked());
        std::vector<int64_t> out;
        for (size_t i = 0; i < part.size(); ++i)
            out.push_back(part.get(i));
        return out;
    };
    EXPECT_EQ(column(0), (std::vector<int64_t>{1, 2}));
    std::vector<int64_t> libraries = column(1);
    ASSERT_EQ(libraries.size(), 2u);
    EXPECT_EQ(libraries[0], 0);
    part.init_from_ref(ref_type(libraries[1]));
    EXPECT_EQ(part.size(), 5u);
    EXPECT_EQ(column(2), (std::vector<int64_t>{0, int64_t(v - 1)}));
    std::vector<int64_t> times = column(3);
    EXPECT_EQ(times[0], 0);
    EXPECT_GT(times[1], 1600000000);
    f.sg->end_read();

    // The file goes on as any other.
    f.write(4);
    ASSERT_TRUE(f.integrate({8}));
    EXPECT_EQ(f.progress().download.server_version, 8u);
}

TEST_F(Upgrade, CookedChangesetsOfTheFirstSchemaHaveNoServerVersion)
{
    write_first_schema(path, {23, {"a", "bb", "ccc"}, 4, 7});
    auto cooker = std::make_shared<SizeCooker>();
    File f(path, cooker);
    CookedStatus s = status(f, 0);
    EXPECT_EQ(s.num, 7);
    EXPECT_EQ(s.progress.changeset_index, 4);
    EXPECT_EQ(s.progress.intrachangeset_progress, 7);
    // The base server version is where the download stood.
    s = status(f, 6);
    EXPECT_EQ(s.progress.changeset_index, 4);
    EXPECT_EQ(s.progress.intrachangeset_progress, 7);
    // An unknown server version stops the search at the first one.
    s = status(f, 9);
    EXPECT_EQ(s.progress.changeset_index, 4);
    EXPECT_EQ(s.progress.intrachangeset_progress, 0);
    EXPECT_EQ(s.offset, 0);
    std::string bytes;
    uint64_t server_version = 99;
    f.impl().get_cooked_changeset(5, bytes, server_version);
    EXPECT_EQ(bytes, "bb");
    EXPECT_EQ(server_version, 0u);
    // A file from the first schema may turn its cooker on after synchronising
    // began: it goes on cooking.
    ASSERT_TRUE(f.integrate({8}));
    EXPECT_EQ(status(f, 0).num, 8);
}

TEST_F(Upgrade, AFirstSchemaRootOfAnotherSizeIsRefused)
{
    for (size_t size : {22, 24}) {
        SCOPED_TRACE(size);
        test::TempDir d;
        const std::string p = d.path("f.tessel");
        {
            File f(p);
            f.write(1);
        }
        FirstSchema how;
        how.root_size = size;
        write_first_schema(p, how);
        EXPECT_EQ(what_of([&] { File f(p); }), "Unexpected size of history root array");
    }
}

// A file the first schema made with cooked progress but no changesets yet
// gets an empty cooked history.
TEST_F(Upgrade, CookedProgressWithoutChangesets)
{
    write_first_schema(path, {23, {}, 2, 0});
    File f(path, std::make_shared<SizeCooker>());
    CookedStatus s = status(f, 0);
    EXPECT_EQ(s.num, 2);
    EXPECT_EQ(s.progress.changeset_index, 2);
}

} // namespace
