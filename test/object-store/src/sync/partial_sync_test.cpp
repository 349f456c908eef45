#include <sync/partial_sync.hpp>

#include <schema.hpp>
#include <shared_tessel.hpp>

#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/sync/history.hpp>
#include <tessel/table.hpp>

#include <support/session_support.hpp>
#include <support/temp_dir.hpp>
#include <support/tessel_support.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace tessel;
using namespace std::chrono_literals;

namespace {

// Waits up to `limit` for `done`, polling; false when it never held.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(WorkQueue, AQueueWithoutJobsStartsNoThread)
{
    ASSERT_TRUE(test::is_single_threaded());
    {
        partial_sync::WorkQueue queue;
        EXPECT_TRUE(test::is_single_threaded());
    }
    EXPECT_TRUE(test::is_single_threaded());
}

TEST(WorkQueue, JobsRunInOrderOnOneWorkerThatEndsWhenIdle)
{
    partial_sync::WorkQueue queue;
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    auto job = [&](int n) {
        return [&, n] {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(n);
            threads.push_back(std::this_thread::get_id());
        };
    };
    for (int n = 0; n < 20; ++n)
        queue.enqueue(job(n));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return order.size() == 20;
    }));
    for (int n = 0; n < 20; ++n) {
        EXPECT_EQ(order[n], n);
        EXPECT_EQ(threads[n], threads[0]);
    }
    EXPECT_NE(threads[0], std::this_thread::get_id());

    // After the idle window the worker has ended; the next job gets a new one.
    ASSERT_TRUE(eventually([] { return test::is_single_threaded(); }, 3000ms));
    queue.enqueue(job(20));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return order.size() == 21;
    }));
    EXPECT_NE(threads[20], std::this_thread::get_id());
}

TEST(WorkQueue, DestructionFinishesTheRunningBatchAndDropsTheRest)
{
    auto queue = std::make_unique<partial_sync::WorkQueue>();
    std::atomic<bool> started{false}, release{false}, first_done{false}, second_ran{false};
    queue->enqueue([&] {
        started = true;
        eventually([&] { return release.load(); });
        first_done = true;
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    // Queued behind the running batch, so never run.
    queue->enqueue([&] { second_ran = true; });

    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        queue.reset();
        destroyed = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(destroyed.load());
    release = true;
    destroyer.join();
    EXPECT_TRUE(first_done.load());
    EXPECT_FALSE(second_ran.load());
}

const char* const result_sets_columns[] = {"query",      "matches_property", "status",       "error_message",
                                           "query_parse_counter", "name",   "created_at",   "updated_at",
                                           "time_to_live", "expires_at"};

TEST(ResultSetsTable, ComesWithItsTenColumnsAfterTheIdentityColumn)
{
    struct Column {
        DataType type;
        bool nullable;
    };
    const Column expected[] = {{type_String, false}, {type_String, false},    {type_Int, false},
                               {type_String, false}, {type_Int, false},       {type_String, false},
                               {type_Timestamp, false}, {type_Timestamp, false}, {type_Int, true},
                               {type_Timestamp, true}};
    test::TempDir dir;
    auto history = sync::create_client_history(dir.path("q.tessel"));
    SharedGroup sg(*history);
    Group plain;
    for (Group* group : {&sg.begin_write(), &plain}) {
        const size_t first = group == &plain ? 0 : 1;
        partial_sync::ensure_result_sets_table(*group);
        TableRef table = group->get_table("class___ResultSets");
        ASSERT_TRUE(table);
        ASSERT_EQ(table->get_column_count(), first + 10);
        if (first)
            EXPECT_EQ(table->get_column_name(0), "!OID");
        for (size_t i = 0; i < 10; ++i) {
            SCOPED_TRACE(result_sets_columns[i]);
            EXPECT_EQ(table->get_column_name(first + i), result_sets_columns[i]);
            EXPECT_EQ(table->get_column_type(first + i), expected[i].type);
            EXPECT_EQ(table->is_nullable(first + i), expected[i].nullable);
            EXPECT_EQ(table->has_search_index(first + i), i == 5);
        }
    }
    sg.commit();
    EXPECT_THROW(partial_sync::ensure_result_sets_table(*std::make_unique<Group>(Group::unattached_tag())),
                 LogicError);
}

TEST(ResultSetsTable, AnOlderTableGetsItsMissingColumnsAndLosesExpiredRows)
{
    Group group;
    TableRef table = group.add_table("class___ResultSets");
    for (size_t i = 0; i < 9; ++i) {
        const char* name = result_sets_columns[i];
        const DataType type = i == 2 || i == 4 || i == 8 ? type_Int : i == 6 || i == 7 ? type_Timestamp : type_String;
        table->add_column(type, name, i == 8);
    }
    table->add_empty_row(3);
    table->set_string(5, 0, "kept");
    table->set_string(5, 1, "expired");
    table->set_string(5, 2, "never");

    partial_sync::ensure_result_sets_table(group);
    ASSERT_EQ(table->get_column_count(), 10u);
    EXPECT_EQ(table->get_column_name(9), "expires_at");
    EXPECT_TRUE(table->has_search_index(5));
    EXPECT_EQ(table->size(), 3u); // a new column is null: never expires

    const Timestamp now = partial_sync::timestamp_now();
    table->set_timestamp(9, 0, Timestamp(now.get_seconds() + 3600, 0));
    table->set_timestamp(9, 1, Timestamp(now.get_seconds() - 1, 0));
    partial_sync::ensure_result_sets_table(group);
    ASSERT_EQ(table->size(), 2u);
    EXPECT_EQ(table->get_string(5, 0), "kept");
    EXPECT_EQ(table->get_string(5, 1), "never");
}

TEST(SubscriptionExpiry, NeverOverflowsAndKeepsTheSignRule)
{
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    constexpr int64_t min = std::numeric_limits<int64_t>::min();
    const int64_t now = 1700000000123456; // microseconds
    struct Case {
        util::Optional<int64_t> ttl_ms;
        int64_t now_us;
        bool null;
        int64_t seconds;
        int32_t nanoseconds;
    };
    const Case cases[] = {
        {util::none, now, true, 0, 0},
        {max, now, true, 0, 0},
        {1500, now, false, 1700000001, 623456000},
        {0, now, false, 1700000000, 123456000},
        {-1700000000124, now, false, 0, -544000},
        {max / 1000 + 1, now, false, 9223372036854, 775807000}, // the product overflows
        {max / 1000, now, false, 9223372036854, 775807000},     // the sum overflows
        {max - 1, 0, false, 9223372036854, 775807000},
        {min, now, false, -9221672036854, -652352000},
        {min / 1000 - 1, -now, false, -9223372036854, -775808000},
        {-1, 0, false, 0, -1000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ttl_ms ? std::to_string(*c.ttl_ms) : "none");
        const Timestamp t = partial_sync::expiry_time(c.ttl_ms, c.now_us);
        ASSERT_EQ(t.is_null(), c.null);
        if (c.null)
            continue;
        EXPECT_EQ(t.get_seconds(), c.seconds);
        EXPECT_EQ(t.get_nanoseconds(), c.nanoseconds);
    }
}

class UpdateSchema : public ::testing::Test {
protected:
    test::CoordinatorCacheReset reset;
    test::TempDir dir;
    Tessel::Config config;

    UpdateSchema()
    {
        config.path = dir.path("q.tessel");
    }
};

TEST_F(UpdateSchema, AddsWhatIsMissingOnceAndLeavesTheTransactionStateAsItWas)
{
    auto tessel = Tessel::get_shared_tessel(config);
    tessel->invalidate();
    partial_sync::update_schema(*tessel);
    EXPECT_FALSE(tessel->is_in_read_transaction());
    TableRef table = tessel->read_group().get_table("class___ResultSets");
    ASSERT_TRUE(table);
    EXPECT_EQ(table->get_column_count(), 10u);

    // A reading handle keeps reading.
    ASSERT_TRUE(tessel->is_in_read_transaction());
    partial_sync::update_schema(*tessel);
    EXPECT_TRUE(tessel->is_in_read_transaction());
    EXPECT_FALSE(tessel->is_in_transaction());
}

TEST_F(UpdateSchema, AFailureLeavesNoTransactionOpen)
{
    {
        auto writer = Tessel::get_shared_tessel(config);
    }
    Tessel::Config read_only = config;
    read_only.schema_mode = SchemaMode::ReadOnly;
    auto tessel = Tessel::get_shared_tessel(read_only);
    tessel->invalidate();
    EXPECT_THROW(partial_sync::update_schema(*tessel), InvalidTransactionException);
    EXPECT_FALSE(tessel->is_in_read_transaction());
    EXPECT_FALSE(tessel->is_in_transaction());
}

} // namespace
