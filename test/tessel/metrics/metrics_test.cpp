/*
 * Checks what is recorded about queries and transactions, and that nothing is recorded when
 * metrics are off. The first tests use the ring of records directly and with a capacity of zero.
 * The session tests then run a SharedGroup with metrics enabled and read its histories after each
 * change of stage, because a transaction gets its record when its stage ends and not when it
 * begins. The last test calls the measuring hooks where a group, a pending write or the metrics
 * themselves are absent.
 */
#include <tessel/metrics/metrics.hpp>

#include <tessel/descriptor.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/history.hpp>
#include <tessel/query.hpp>
#include <tessel/table.hpp>
#include <tessel/table_view.hpp>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessel {
namespace {

using metrics::Metrics;
using metrics::QueryInfo;
using metrics::TransactionInfo;

TEST(Metrics, HistoriesAreRingsThatReplaceTheOldest)
{
    Group g;
    Metrics m(3);
    for (const char* name : {"A", "B", "C", "D", "E"}) {
        TableRef t = g.add_table(name);
        t->add_column(type_Int, "v");
        Query q(*t);
        m.record_query(QueryInfo(&q, QueryInfo::type_Find));
    }
    // Five records go into three slots: D overwrites A in slot 0 and E overwrites B in slot 1,
    // which leaves D, E, C. The index operator names a slot, while at_age counts from the oldest
    // record, C in slot 2.
    const auto& history = m.get_query_info();
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].get_table_name(), "D");
    EXPECT_EQ(history[1].get_table_name(), "E");
    EXPECT_EQ(history[2].get_table_name(), "C");
    EXPECT_EQ(history.oldest_index(), 2u);
    EXPECT_EQ(history.at_age(0).get_table_name(), "C");
    EXPECT_EQ(history.at_age(2).get_table_name(), "E");
}

TEST(Metrics, CapacityZeroIsRefusedAlsoAtOpen)
{
    try {
        Metrics m(0);
        FAIL();
    }
    catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "FixedSizeBuffer size cannot be 0");
    }
    test::TempDir dir;
    std::string path = dir.path("db");
    InTesselHistoryImpl repl(path);
    SessionOptions options;
    options.enable_metrics = true;
    options.metrics_buffer_size = 0;
    try {
        // The error leaves the session's constructor while repl lives on. The same repl and path
        // are opened again below, which needs the failed attempt to have released what it had
        // taken.
        SharedGroup sg(repl, options);
        FAIL();
    }
    catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "FixedSizeBuffer size cannot be 0");
    }
    // Nothing stays open.
    SharedGroup sg(repl);
    sg.begin_read();
}

class SessionMetrics : public ::testing::Test {
protected:
    // The order of these members matters. path is built from dir and repl from path, and on
    // destruction the session goes first, then repl, and the directory last.
    test::TempDir dir;
    std::string path = dir.path("db");
    InTesselHistoryImpl repl{path};
    std::unique_ptr<SharedGroup> sg;

    void SetUp() override
    {
        SessionOptions options;
        options.enable_metrics = true;
        // More than the tests record, so no entry is overwritten and kinds() sees the full
        // sequence.
        options.metrics_buffer_size = 100;
        sg = std::make_unique<SharedGroup>(repl, options);
        ASSERT_TRUE(sg->get_metrics());
    }
    // Transaction types as numbers, oldest first: 0 is a read and 1 is a write.
    std::vector<int> kinds()
    {
        std::vector<int> result;
        const auto& h = sg->get_metrics()->get_transaction_info();
        for (size_t i = 0; i < h.size(); ++i)
            result.push_back(int(h.at_age(i).get_transaction_type()));
        return result;
    }
    const TransactionInfo& last()
    {
        // Needs at least one record: with an empty history the unsigned subtraction would wrap
        // around to a huge age.
        const auto& h = sg->get_metrics()->get_transaction_info();
        return h.at_age(h.size() - 1);
    }
};

TEST_F(SessionMetrics, EveryStageChangeEndsAndBeginsItsMeasurements)
{
    sg->begin_read();
    // Nothing is recorded until the read ends.
    EXPECT_TRUE(kinds().empty());
    sg->end_read();
    EXPECT_EQ(kinds(), (std::vector<int>{0}));

    Group& g = sg->begin_write();
    TableRef t = g.add_table("t");
    t->add_column(type_Int, "v");
    t->add_empty_row(3);
    sg->commit();
    EXPECT_EQ(kinds(), (std::vector<int>{0, 1}));
    EXPECT_GT(last().get_write_time_nanoseconds(), 0);
    EXPECT_GT(last().get_fsync_time_nanoseconds(), 0);
    EXPECT_GT(last().get_transaction_time_nanoseconds(), 0);
    EXPECT_EQ(last().get_total_objects(), 3u);
    EXPECT_EQ(last().get_free_space(), sg->get_free_space());
    // The disk size is the sum of used and free space, compared with what the session reports
    // right after the commit.
    EXPECT_EQ(last().get_disk_size(), sg->get_used_space() + sg->get_free_space());
    EXPECT_GE(last().get_num_available_versions(), 1u);

    // A promotion records the read first; going on reading after the commit
    // records the write and starts a read.
    sg->begin_read();
    sg->promote_read_to_write();
    EXPECT_EQ(kinds(), (std::vector<int>{0, 1, 0}));
    EXPECT_EQ(last().get_fsync_time_nanoseconds(), 0);
    sg->commit_keep_reading();
    EXPECT_EQ(kinds(), (std::vector<int>{0, 1, 0, 1}));
    // The read that this promotion ends was started by commit_keep_reading, so it adds a 0 without
    // a begin_read of its own.
    sg->promote_read_to_write();
    EXPECT_EQ(kinds(), (std::vector<int>{0, 1, 0, 1, 0}));
    sg->rollback_and_continue_as_read();
    EXPECT_EQ(kinds(), (std::vector<int>{0, 1, 0, 1, 0, 1}));
    // A write that is rolled back still gets its record, but with a write time of 0, since nothing
    // was written out.
    EXPECT_EQ(last().get_write_time_nanoseconds(), 0);
    sg->end_read();
    EXPECT_EQ(kinds(), (std::vector<int>{0, 1, 0, 1, 0, 1, 0}));
    sg->begin_write();
    sg->rollback();
    EXPECT_EQ(kinds(), (std::vector<int>{0, 1, 0, 1, 0, 1, 0, 1}));
}

TEST_F(SessionMetrics, AdvancingWithLiveAccessorsCountsTheNewSnapshotsRows)
{
    Group& g = sg->begin_write();
    g.add_table("t")->add_column(type_Int, "v");
    g.get_table("t")->add_empty_row(2);
    sg->commit();
    const Group& r = sg->begin_read();
    TableRef t = const_cast<Group&>(r).get_table("t");
    {
        // A second session on the same file needs a history object of its own. It closes at the
        // end of this block, before the first session advances to its commit.
        InTesselHistoryImpl other_repl(path);
        SharedGroup other(other_repl);
        Group& w = other.begin_write();
        w.insert_table(0, "first")->add_column(type_Int, "x");
        w.get_table("first")->add_empty_row(5);
        w.get_table("t")->add_empty_row();
        other.commit();
    }
    sg->advance_read_transaction();
    EXPECT_EQ(t->size(), 3u);
    EXPECT_EQ(t->get_index_in_group(), 1u);
    sg->end_read();
    // The count is taken from the snapshot the read ended on: 5 rows in "first" and 3 in "t",
    // where the read began with 2 rows in total.
    EXPECT_EQ(last().get_total_objects(), 8u);
}

TEST_F(SessionMetrics, QueriesAreRecordedWithTheirTextOrTheReasonThereIsNone)
{
    Group& g = sg->begin_write();
    TableRef t = g.add_table("people");
    t->add_column(type_Int, "age");
    t->add_empty_row(4);
    Query q(*t);
    q.greater(0, 1);
    q.find();
    q.find_all();
    q.count();
    TableView all = Query(*t).find_all();
    Query over_view(*t, &all);
    over_view.greater(0, 0);
    over_view.count();
    const auto& h = sg->get_metrics()->get_query_info();
    // The fifth record comes from the unfiltered find_all that builds the view; it sits at index
    // 3, before the count over that view. With the ring far from full, the index follows the order
    // of recording.
    ASSERT_EQ(h.size(), 5u);
    EXPECT_EQ(h[0].get_type(), QueryInfo::type_Find);
    EXPECT_EQ(h[1].get_type(), QueryInfo::type_FindAll);
    EXPECT_EQ(h[2].get_type(), QueryInfo::type_Count);
    EXPECT_EQ(h[0].get_description(), q.get_description());
    EXPECT_EQ(h[0].get_table_name(), "people");
    EXPECT_GT(h[2].get_query_time_nanoseconds(), 0);
    // A query restricted by a view is still recorded, and the reason why it cannot be written as
    // text takes the place of its description.
    EXPECT_EQ(h[4].get_description(), "Serialisation of a query constrianed by a view is not currently supported");
    sg->rollback();
}

TEST(MetricsOff, EveryHookFindsNothingToRecord)
{
    Group g;
    TableRef t = g.add_table("t");
    t->add_column(type_Int, "v");
    Query q(*t);
    // Tracking yields a null result here because the table's group has no metrics set. The same
    // query is tracked at the end of this part, once set_metrics has been called.
    EXPECT_FALSE(QueryInfo::start_tracking(&q, QueryInfo::type_Count));
    EXPECT_FALSE(Metrics::time_fsync(g));
    EXPECT_FALSE(Metrics::time_write(g));
    // A subtable is in no group of its own.
    g.set_metrics(std::make_shared<Metrics>(4));
    DescriptorRef sub;
    t->add_column(type_Table, "sub", false, &sub);
    sub->add_column(type_Int, "x");
    t->add_empty_row();
    Query in_sub(*t->get_subtable(1, 0));
    EXPECT_FALSE(QueryInfo::start_tracking(&in_sub, QueryInfo::type_Count));
    // No pending write measurement: no commit timers.
    EXPECT_FALSE(Metrics::time_fsync(g));
    EXPECT_TRUE(QueryInfo::start_tracking(&q, QueryInfo::type_Count));

    test::TempDir dir;
    std::string path = dir.path("db");
    InTesselHistoryImpl repl(path);
    SharedGroup sg(repl);
    EXPECT_FALSE(sg.get_metrics());
    Group& w = sg.begin_write();
    EXPECT_FALSE(w.get_metrics());
    sg.commit();
}

} // namespace
} // namespace tessel
