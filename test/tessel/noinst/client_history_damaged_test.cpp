// The upload of local changesets from a file whose stored changeset names
// no node: past the file, or into its own node at bytes that lack a node's
// marker. Either reads as no node, marked, so the upload refuses and keeps
// its cursor rather than pass the changeset over as an empty local commit.
#include <tessel/noinst/client_history_impl.hpp>

#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/sync/history.hpp>
#include <tessel/sync/object.hpp>
#include <tessel/table.hpp>

#include <support/temp_dir.hpp>

#include "client_history_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace tessel;
using tessel::_impl::ClientHistoryImpl;

namespace {

constexpr uint64_t damaged_version = 4;

// Four local changesets, v2 to v5, each long enough to be stored as a long
// value; returns the version after them.
uint64_t write_local_changesets(const std::string& path)
{
    std::unique_ptr<sync::ClientHistory> history = sync::create_client_history(path);
    SharedGroup sg(*history);
    {
        Group& g = sg.begin_write();
        TableRef t = sync::create_table(g, "class_T");
        t->add_column(type_String, "s");
        sync::create_object(history->get_table_info_cache(), *t);
        t->set_string(1, 0, std::string(100, 'a'));
        sg.commit();
    }
    for (char c : {'b', 'c', 'd'}) {
        Group& g = sg.begin_write();
        g.get_table("class_T")->set_string(1, 0, std::string(100, c));
        sg.commit();
    }
    sg.begin_read();
    uint64_t end = sg.get_version_of_current_transaction().version;
    sg.end_read();
    return end;
}

std::string versions_of(const std::vector<ClientHistoryImpl::UploadChangeset>& out)
{
    std::string versions = "handed out:";
    for (auto& upload : out)
        versions += " v" + std::to_string(upload.progress.client_version);
    return versions;
}

} // namespace

TEST(ClientHistoryDamaged, TheUploadRefusesAChangesetNamingNoNodeAndKeepsItsCursor)
{
    for (test::ChangesetDamage damage : {test::ChangesetDamage::past_file, test::ChangesetDamage::into_own_node}) {
        SCOPED_TRACE(damage == test::ChangesetDamage::past_file ? "past the file" : "into its own node");
        test::TempDir dir;
        const std::string path = dir.path("h.tessel");
        const uint64_t end = write_local_changesets(path);
        ASSERT_EQ(end, 5u);
        test::damage_changeset_of(path, damaged_version, damage);

        std::unique_ptr<sync::ClientHistory> history = sync::create_client_history(path);
        SharedGroup sg(*history);
        auto& impl = static_cast<ClientHistoryImpl&>(*history);
        for (uint64_t from : {uint64_t(1), uint64_t(3)}) {
            sync::UploadCursor cursor{from, 0};
            std::vector<ClientHistoryImpl::UploadChangeset> out;
            uint64_t locked = 0;
            try {
                impl.find_uploadable_changesets(cursor, end, out, locked);
                ADD_FAILURE() << "not refused, " << versions_of(out);
            }
            catch (const InvalidDatabase& e) {
                EXPECT_EQ(e.get_path(), path);
            }
            EXPECT_EQ(cursor.client_version, from);
            EXPECT_TRUE(out.empty()) << versions_of(out);
        }
        // What precedes it, v2 and v3, hands out as stored.
        sync::UploadCursor cursor{1, 0};
        std::vector<ClientHistoryImpl::UploadChangeset> out;
        uint64_t locked = 0;
        impl.find_uploadable_changesets(cursor, damaged_version - 1, out, locked);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[1].progress.client_version, 3u);
        EXPECT_EQ(cursor.client_version, 3u);
    }
}
