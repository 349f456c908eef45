#include <tessel/impl/history.hpp>

#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/history.hpp>
#include <tessel/impl/group_friend.hpp>
#include <tessel/table.hpp>

#include <gtest/gtest.h>

#include "support/session_support.hpp"
#include "support/temp_dir.hpp"

#include <string>
#include <vector>

namespace tessel {
namespace {

using test::TempDir;

// A session with the in-file history on a file in a fresh directory, and a
// second view of the same stored logs that the tests inspect.
class InTesselHistoryTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.path("db");
    std::unique_ptr<Replication> repl = make_in_file_history(path);
    std::unique_ptr<SharedGroup> sg = std::make_unique<SharedGroup>(*repl, SessionOptions(Durability::NoSync));
    _impl::InTesselHistory view;

    Group& group()
    {
        return _impl::SharedGroupFriend::get_group(*sg);
    }
    Array& top()
    {
        return _impl::GroupFriend::get_top_array(group());
    }
    // Commits a write that sets the table's one cell; returns the log that
    // the commit stored.
    std::string commit_write(int64_t value)
    {
        Group& g = sg->begin_write();
        TableRef t = g.get_or_add_table("t");
        if (t->get_column_count() == 0) {
            t->add_column(type_Int, "v");
            t->add_empty_row();
        }
        t->set_int(0, 0, value);
        BinaryData log = repl->get_history()->uncommitted_log();
        std::string bytes(log.data(), log.size());
        sg->commit();
        return bytes;
    }
    // Reads the stored logs at the newest snapshot.
    void read_newest()
    {
        sg->begin_read();
        view.initialize(&group());
        view.refresh_from_group(sg->current_version_id().version);
    }
    static std::string read_all(_impl::BinaryIterator it)
    {
        std::string bytes;
        for (BinaryData piece = it.get_next(); piece.size() != 0; piece = it.get_next())
            bytes.append(piece.data(), piece.size());
        return bytes;
    }
};

TEST_F(InTesselHistoryTest, FirstCommitOnAFileWithoutHistoryAddsTheHistorySlots)
{
    sg.reset();
    {
        test::NoHistory plain(path);
        SharedGroup first(plain, SessionOptions(Durability::NoSync));
        first.begin_write().add_table("t");
        first.commit();
        first.begin_read();
        EXPECT_EQ(_impl::GroupFriend::get_top_array(_impl::SharedGroupFriend::get_group(first)).size(), 7u);
    }
    sg = std::make_unique<SharedGroup>(*repl, SessionOptions(Durability::NoSync));
    SharedGroup::version_type before = sg->latest_snapshot_version();
    sg->begin_write();
    EXPECT_EQ(sg->commit(), before + 1);

    read_newest();
    ASSERT_EQ(top().size(), 10u);
    EXPECT_EQ(top().get(7), 2 * Replication::hist_InFile + 1);
    EXPECT_NE(top().get_as_ref(8).unchecked(), 0u);
    EXPECT_EQ(top().get(9), 1);
    EXPECT_EQ(view.size(), 1u);
    EXPECT_EQ(view.get_base_version(), before);
}

TEST_F(InTesselHistoryTest, EveryCommitStoresItsLogEmptyOrNot)
{
    sg->begin_read();
    VersionID pinned = sg->pin_version();
    sg->end_read();

    std::vector<std::string> logs;
    logs.push_back(commit_write(1));
    {
        sg->begin_write();
        BinaryData log = repl->get_history()->uncommitted_log();
        EXPECT_EQ(log.size(), 0u);
        logs.emplace_back();
        sg->commit();
    }
    logs.push_back(commit_write(70000));
    ASSERT_NE(logs[0], "");
    ASSERT_NE(logs[2], "");

    read_newest();
    SharedGroup::version_type newest = sg->current_version_id().version;
    ASSERT_EQ(newest, pinned.version + 3);
    EXPECT_EQ(view.get_base_version(), pinned.version);
    std::vector<_impl::BinaryIterator> its(3);
    view.get_changesets(pinned.version, newest, its.data());
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(read_all(its[i]), logs[i]) << i;
    // A range of no versions fills nothing.
    _impl::BinaryIterator untouched;
    view.get_changesets(newest, newest, &untouched);
    EXPECT_EQ(untouched.get_next().data(), nullptr);
    sg->end_read();
    sg->unpin_version(pinned);
}

// Readers at versions 5 and 8 when version 9 is made: the logs that made 6,
// 7, 8 and 9 stay; once they are gone, only the newest does.
TEST_F(InTesselHistoryTest, LogsThatNoLiveSnapshotNeedsAreDropped)
{
    // The file starts at version 1; the first write makes version 2.
    while (sg->latest_snapshot_version() < 5)
        commit_write(0);
    sg->begin_read();
    VersionID at_5 = sg->pin_version();
    sg->end_read();
    while (sg->latest_snapshot_version() < 8)
        commit_write(0);
    sg->begin_read();
    VersionID at_8 = sg->pin_version();
    sg->end_read();
    ASSERT_EQ(at_5.version, 5u);
    ASSERT_EQ(at_8.version, 8u);
    commit_write(1);

    read_newest();
    EXPECT_EQ(view.get_base_version(), 5u);
    EXPECT_EQ(view.size(), 4u);
    sg->end_read();

    sg->unpin_version(at_5);
    sg->unpin_version(at_8);
    commit_write(2);
    read_newest();
    EXPECT_EQ(view.get_base_version(), 9u);
    EXPECT_EQ(view.size(), 1u);
    sg->end_read();
}

TEST_F(InTesselHistoryTest, LogLargerThanOneBlobReadsBackWholeFromItsChunks)
{
    sg->begin_read();
    VersionID pinned = sg->pin_version();
    sg->end_read();

    std::string value(16777200, '\0');
    for (size_t i = 0; i < value.size(); ++i)
        value[i] = char(i * 7 + (i >> 13));
    Group& g = sg->begin_write();
    TableRef t = g.add_table("t");
    t->add_column(type_Binary, "b");
    t->add_empty_row();
    t->set_binary(0, 0, BinaryData(value.data(), value.size()));
    BinaryData log = repl->get_history()->uncommitted_log();
    std::string expected(log.data(), log.size());
    ASSERT_GT(expected.size(), value.size());
    sg->commit();

    read_newest();
    _impl::BinaryIterator it;
    view.get_changesets(pinned.version, pinned.version + 1, &it);
    size_t pieces = 0;
    std::string bytes;
    for (BinaryData piece = it.get_next(); piece.size() != 0; piece = it.get_next()) {
        bytes.append(piece.data(), piece.size());
        ++pieces;
    }
    EXPECT_GE(pieces, 2u);
    EXPECT_TRUE(bytes == expected);
    sg->end_read();
    sg->unpin_version(pinned);
}

// A node must lie inside one mapping section, and sections grow with the
// position: a log stored in nodes of a few MiB would need sections found
// only far beyond the data, leaving the file mostly empty.
TEST_F(InTesselHistoryTest, LongLogIsStoredInChunksThatFitNearTheData)
{
    sg->begin_read();
    VersionID pinned = sg->pin_version();
    sg->end_read();

    const size_t rows = 300000;
    Group& g = sg->begin_write();
    TableRef t = g.add_table("t");
    t->add_column(type_Int, "v");
    t->add_empty_row(rows);
    for (size_t i = 0; i < rows; ++i)
        t->set_int(0, i, int64_t(i * 977));
    BinaryData log = repl->get_history()->uncommitted_log();
    std::string expected(log.data(), log.size());
    ASSERT_GT(expected.size(), size_t(2) << 20);
    sg->commit();

    read_newest();
    _impl::BinaryIterator it;
    view.get_changesets(pinned.version, pinned.version + 1, &it);
    std::string bytes;
    for (BinaryData piece = it.get_next(); piece.size() != 0; piece = it.get_next()) {
        EXPECT_LE(piece.size(), size_t(0x40000 - 8));
        bytes.append(piece.data(), piece.size());
    }
    EXPECT_TRUE(bytes == expected);
    sg->end_read();
    sg->unpin_version(pinned);
    // About 1.2 MiB of values and a log about twice as long; in one node the
    // log alone would have needed a section past 32 MiB.
    EXPECT_LT(util::File(path).get_size(), uint64_t(12) << 20);
}

TEST_F(InTesselHistoryTest, AttachingWithoutLogsAndDiscardingNothing)
{
    commit_write(1);
    read_newest();
    SharedGroup::version_type version = sg->current_version_id().version;
    view.discard_up_to(view.get_base_version());
    EXPECT_EQ(view.size(), 1u);
    EXPECT_EQ(view.get_base_version(), version - 1);

    view.attach_changesets(0, 12);
    EXPECT_EQ(view.get_base_version(), 12u);
    EXPECT_EQ(view.size(), 0u);
    sg->end_read();
}

} // namespace
} // namespace tessel
