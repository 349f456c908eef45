/*
 * Checks the background work queue, the table that stores query subscriptions, the expiry
 * arithmetic, the schema update and the job that registers a subscription. The queue tests judge
 * threads by the state of the whole process, so they poll with eventually() and need threads of
 * earlier tests to be gone. UpdateSchema reaches the subscription table through a Tessel handle
 * and watches that handle's transaction state. RegistrationJob works one level lower, calling
 * register_subscription_job() inside write transactions that it rolls back, so that one case's
 * outcome does not reach the next.
 */
#include <sync/partial_sync.hpp>

#include <schema.hpp>
#include <shared_tessel.hpp>

#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/row.hpp>
#include <tessel/sync/history.hpp>
#include <tessel/sync/object.hpp>
#include <tessel/table.hpp>

#include <support/session_support.hpp>
#include <support/temp_dir.hpp>
#include <support/tessel_support.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

using namespace tessel;
using namespace std::chrono_literals;

namespace {

// Waits up to `limit` for `done`, polling; false when it never held.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5000ms)
{
    // The steady clock keeps the limit right when the wall clock is changed. The condition is
    // tested before the deadline, so it is tried at least once even with a limit of zero.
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
    // The count covers the whole process, so a worker left by an earlier test would spoil the
    // checks below; it gets time to end first.
    ASSERT_TRUE(test::wait_until_single_threaded());
    {
        // Checked once while the queue lives and once after its scope, so neither making nor
        // destroying an unused queue may leave a thread behind.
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
        // The inner lambda copies n because n is a parameter of the outer one and is gone by the
        // time the worker runs the job.
        return [&, n] {
            // Both vectors grow under one lock, so whoever sees 20 entries in `order` under it can
            // rely on 20 entries in `threads` as well.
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
    // All 20 jobs have finished and nothing else is queued, so the vectors can be read here
    // without the lock.
    for (int n = 0; n < 20; ++n) {
        EXPECT_EQ(order[n], n);
        EXPECT_EQ(threads[n], threads[0]);
    }
    EXPECT_NE(threads[0], std::this_thread::get_id());

    // After the idle window the worker has ended; the next job gets a new one.
    ASSERT_TRUE(eventually([] { return test::is_single_threaded(); }));
    // Queued when no worker exists any more, so this passes only if enqueue() starts a thread
    // again after the first one has ended.
    queue.enqueue(job(20));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return order.size() == 21;
    }));
    // Compared with the test's own thread and not with threads[0], since the system may give an
    // ended thread's id to a new one.
    EXPECT_NE(threads[20], std::this_thread::get_id());
}

// Whether the thread of this process with id `tid` is asleep (in a wait).
bool thread_sleeps(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state follows the command, which is in parentheses.
    const std::size_t at = line.rfind(')');
    // A command name may itself contain ')', hence the search from the end: in "42 (a) b) S 1" the
    // last ')' is at index 8 and the state at index 10. For a thread that has ended the file
    // cannot be read, the line stays empty and the answer is false.
    return at != std::string::npos && at + 2 < line.size() && line[at + 2] == 'S';
}

TEST(WorkQueue, DestructionFinishesTheRunningBatchAndDropsTheRest)
{
    // Held by pointer so that another thread can destroy the queue at a moment the test chooses.
    auto queue = std::make_unique<partial_sync::WorkQueue>();
    std::atomic<bool> started{false}, release{false}, first_done{false}, second_ran{false};
    queue->enqueue([&] {
        started = true;
        // The wait is bounded, so a test that fails before setting `release` does not block the
        // worker for good.
        eventually([&] { return release.load(); });
        first_done = true;
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    // Queued behind the running batch, so never run.
    queue->enqueue([&] { second_ran = true; });

    // The batch is released only once the destroyer waits in the
    // destructor: released earlier, the worker would take the second job
    // before the destructor could drop it.
    std::atomic<bool> destroyed{false};
    // Zero means that the destroyer has not started yet; the wait below must not look up a thread
    // before the real id is stored.
    std::atomic<pid_t> destroyer_tid{0};
    std::thread destroyer([&] {
        // The kernel's thread id is needed because it names the directory under /proc/self/task; a
        // std::thread::id cannot be used for that path.
        destroyer_tid = pid_t(::syscall(SYS_gettid));
        queue.reset();
        destroyed = true;
    });
    ASSERT_TRUE(eventually([&] { return destroyer_tid.load() != 0 && thread_sleeps(destroyer_tid.load()); }));
    // The first job is still held back, so a destructor that had already returned would not have
    // waited for the running batch.
    EXPECT_FALSE(destroyed.load());
    release = true;
    destroyer.join();
    // join() returns after the destructor has, so a set first_done shows that the running job was
    // finished, and an unset second_ran that the queued one was dropped.
    EXPECT_TRUE(first_done.load());
    EXPECT_FALSE(second_ran.load());
}

// The last owner of a file's coordinator may be a job's capture, which then
// destroys the queue from its own worker: that must neither wait for itself
// nor run what was queued behind.
TEST(WorkQueue, AJobMayDestroyItsOwnQueue)
{
    auto queue = std::make_unique<partial_sync::WorkQueue>();
    std::atomic<bool> started{false}, release{false}, destroyed{false}, later_ran{false};
    queue->enqueue([&] {
        started = true;
        eventually([&] { return release.load(); });
        // The flags live on the test's stack and not in the queue, so the job can still set
        // `destroyed` after the queue is gone.
        queue.reset();
        destroyed = true;
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    // Queued behind the running batch.
    queue->enqueue([&] { later_ran = true; });
    // Released only after the second job is queued: once the first job goes on, it resets `queue`,
    // and the pointer can no longer be used to enqueue.
    release = true;
    ASSERT_TRUE(eventually([&] { return destroyed.load(); }));
    // The detached worker ends once its batch is done.
    ASSERT_TRUE(eventually([] { return test::is_single_threaded(); }));
    // No worker is left that could still run the second job, so the value read here is final.
    EXPECT_FALSE(later_ran.load());
}

// The order matters: the tests below use positions in this array as column indexes, such as 5 for
// "name", 8 for "time_to_live" and 9 for "expires_at".
const char* const result_sets_columns[] = {"query",      "matches_property", "status",       "error_message",
                                           "query_parse_counter", "name",   "created_at",   "updated_at",
                                           "time_to_live", "expires_at"};

TEST(ResultSetsTable, ComesWithItsTenColumnsAfterTheIdentityColumn)
{
    struct Column {
        DataType type;
        bool nullable;
    };
    // In the order of result_sets_columns. The two nullable entries are "time_to_live" and
    // "expires_at", where null stands for a subscription without a limit.
    const Column expected[] = {{type_String, false}, {type_String, false},    {type_Int, false},
                               {type_String, false}, {type_Int, false},       {type_String, false},
                               {type_Timestamp, false}, {type_Timestamp, false}, {type_Int, true},
                               {type_Timestamp, true}};
    test::TempDir dir;
    auto history = sync::create_client_history(dir.path("q.tessel"));
    SharedGroup sg(*history);
    Group plain;
    for (Group* group : {&sg.begin_write(), &plain}) {
        // In the group with a client history the identity column takes index 0, so "query" is at 1
        // and "name" at 6; in the plain group they are at 0 and 5.
        const size_t first = group == &plain ? 0 : 1;
        partial_sync::ensure_result_sets_table(*group);
        TableRef table = group->get_table("class___ResultSets");
        ASSERT_TRUE(table);
        ASSERT_EQ(table->get_column_count(), first + 10);
        if (first) {
            EXPECT_EQ(table->get_column_name(0), "!OID");
        }
        for (size_t i = 0; i < 10; ++i) {
            SCOPED_TRACE(result_sets_columns[i]);
            EXPECT_EQ(table->get_column_name(first + i), result_sets_columns[i]);
            EXPECT_EQ(table->get_column_type(first + i), expected[i].type);
            EXPECT_EQ(table->is_nullable(first + i), expected[i].nullable);
            // Index 5 is "name", the one column that must be searchable; the others must have no
            // index.
            EXPECT_EQ(table->has_search_index(first + i), i == 5);
        }
    }
    sg.commit();
    // A group that is not attached to a file must be refused with an exception.
    EXPECT_THROW(partial_sync::ensure_result_sets_table(*std::make_unique<Group>(Group::unattached_tag())),
                 LogicError);
}

TEST(ResultSetsTable, AnOlderTableGetsItsMissingColumnsAndLosesExpiredRows)
{
    Group group;
    TableRef table = group.add_table("class___ResultSets");
    // Builds the first nine columns without a search index and leaves out "expires_at". The plain
    // group adds no identity column, so array positions and column indexes agree.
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
    // Row 0 lapses in an hour, row 1 lapsed a second ago and row 2 stays null. The next call must
    // remove row 1 alone, which leaves "never" at index 1.
    table->set_timestamp(9, 0, Timestamp(now.get_seconds() + 3600, 0));
    table->set_timestamp(9, 1, Timestamp(now.get_seconds() - 1, 0));
    partial_sync::ensure_result_sets_table(group);
    ASSERT_EQ(table->size(), 2u);
    EXPECT_EQ(table->get_string(5, 0), "kept");
    EXPECT_EQ(table->get_string(5, 1), "never");
}

// The sign rule is that seconds and nanoseconds never have opposite signs: 544 microseconds before
// the epoch are 0 s and -544000 ns, not -1 s and 999456000 ns.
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
    // 1500 ms are 1500000 us, which added to `now` give 1700000001 s and 623456 us. Product and
    // sum are limited separately: for `min` the product stops at -9223372036854775808 us, and
    // adding `now` then gives -9221672036854652352 us. With -now the sum would pass the lower end
    // too and stays there.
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
        // A null timestamp has no seconds or nanoseconds to compare.
        if (c.null)
            continue;
        EXPECT_EQ(t.get_seconds(), c.seconds);
        EXPECT_EQ(t.get_nanoseconds(), c.nanoseconds);
    }
}

class UpdateSchema : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so this one is made before the directory and goes
    // after it.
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
    // Ends any read transaction of the new handle, so that the update starts from a handle that is
    // not reading and must leave it that way.
    tessel->invalidate();
    partial_sync::update_schema(*tessel);
    EXPECT_FALSE(tessel->is_in_read_transaction());
    // read_group() also starts a read transaction, which the second half of the test depends on.
    TableRef table = tessel->read_group().get_table("class___ResultSets");
    ASSERT_TRUE(table);
    EXPECT_EQ(table->get_column_count(), 10u);

    // A reading handle keeps reading.
    ASSERT_TRUE(tessel->is_in_read_transaction());
    // Nothing is missing this time, so the call has no reason to write, and it must not end the
    // caller's read transaction.
    partial_sync::update_schema(*tessel);
    EXPECT_TRUE(tessel->is_in_read_transaction());
    EXPECT_FALSE(tessel->is_in_transaction());
}

TEST_F(UpdateSchema, AFailureLeavesNoTransactionOpen)
{
    {
        // Opens the file once in the default mode and lets the handle go, so that the file exists
        // when it is opened read-only.
        auto writer = Tessel::get_shared_tessel(config);
    }
    Tessel::Config read_only = config;
    read_only.schema_mode = SchemaMode::ReadOnly;
    auto tessel = Tessel::get_shared_tessel(read_only);
    tessel->invalidate();
    // The table is missing and a read-only handle cannot write it, so the update throws; the read
    // transaction it needed for looking must be closed again.
    EXPECT_THROW(partial_sync::update_schema(*tessel), InvalidTransactionException);
    EXPECT_FALSE(tessel->is_in_read_transaction());
    EXPECT_FALSE(tessel->is_in_transaction());
}

TEST_F(UpdateSchema, AFailureInsideTheWriteCancelsIt)
{
    auto tessel = Tessel::get_shared_tessel(config);
    // A table of another kind: its "name" takes no search index, and
    // "expires_at" is missing, so the write is attempted.
    tessel->begin_transaction();
    TableRef odd = tessel->read_group().add_table("class___ResultSets");
    // With this as its only column, the table has a column count of 1, which the check at the end
    // of the loop compares against.
    odd->add_column(type_Float, "name");
    tessel->commit_transaction();

    // A failed update must restore either starting state: a handle that was reading goes on
    // reading, and one that was not ends up without a read transaction.
    for (bool reading : {false, true}) {
        SCOPED_TRACE(reading ? "reading" : "not reading");
        if (reading)
            tessel->read_group();
        else
            tessel->invalidate();
        EXPECT_THROW(partial_sync::update_schema(*tessel), LogicError);
        EXPECT_FALSE(tessel->is_in_transaction());
        // Must come before the next check, because read_group() there starts a read transaction
        // itself.
        EXPECT_EQ(tessel->is_in_read_transaction(), reading);
        // Nothing of the attempt stays.
        EXPECT_EQ(tessel->read_group().get_table("class___ResultSets")->get_column_count(), 1u);
    }
}

} // namespace

namespace {

// One registration against a "__ResultSets" row that may already exist.
struct Case {
    const char* title;
    // The stored row, when there is one: its class and query.
    const char* stored_class;
    // Null together with stored_class when the case starts from an empty table.
    const char* stored_query;
    // The registration.
    const char* object_type;
    const char* query;
    // In milliseconds; none means unlimited.
    util::Optional<int64_t> ttl;
    // Whether the registration may change the query and time to live of a row that has the same
    // name.
    bool update;
    // An error's text, or the row's query, status and time to live after.
    const char* error;
    // Null when an error is expected; the two fields after it are then not looked at.
    const char* query_after;
    int64_t status_after;
    util::Optional<int64_t> ttl_after;
};

const char stored_name[] = "sub";

class RegistrationJob : public ::testing::Test {
protected:
    test::TempDir dir;
    // Members are built in the order of declaration: the history needs the directory's path, and
    // the SharedGroup below needs the history.
    std::unique_ptr<Replication> history = sync::create_client_history(dir.path("q.tessel"));
    SharedGroup sg{*history};

    RegistrationJob()
    {
        // The class tables must exist before a registration, since the job adds a link column that
        // points to the table of the class.
        Group& group = sg.begin_write();
        sync::create_table(group, "class_Person");
        sync::create_table(group, "class_Dog");
        partial_sync::ensure_result_sets_table(group);
        sg.commit();
    }

    // The stored row as the server left it: answered with status 1 and a
    // message, living for a minute.
    void store(const char* object_type, const char* query)
    {
        Group& group = sg.begin_write();
        Row row = partial_sync::register_subscription_job(object_type, stored_name, query, int64_t(60000), false,
                                                          group);
        Table& table = *row.get_table();
        // The row is made by the job itself, and its status and message are then overwritten. A
        // later registration that resets them can so be told from one that keeps them.
        table.set_int(table.get_column_index("status"), row.get_index(), 1);
        table.set_string(table.get_column_index("error_message"), row.get_index(), "old answer");
        sg.commit();
    }
};

TEST_F(RegistrationJob, RegistersAsATable)
{
    const util::Optional<int64_t> none;
    const char* const other = "An existing subscription exists with the name 'sub' but with a different query: "
                              "'age > 5' vs 'age > 6'";
    const char* const mismatch = "Replacing an existing query with a query on a different type is not allowed: "
                                 "Person_matches vs. Dog_matches for sub";
    // For "another query with update" the stored "age > 5" with status 1 and 60000 ms becomes "age
    // > 6" with status 0, an empty message and 7 ms. A different class is refused even with
    // update, because the matches column depends on the class.
    const Case cases[] = {
        {"a new row", nullptr, nullptr, "Person", "age > 5", int64_t(1000), false, nullptr, "age > 5", 0, 1000},
        {"a new row, unlimited", nullptr, nullptr, "Person", "age > 5", none, false, nullptr, "age > 5", 0, none},
        {"same query: the stored time to live stays", "Person", "age > 5", "Person", "age > 5", int64_t(5), false,
         nullptr, "age > 5", 1, 60000},
        {"same query with update: the new time to live", "Person", "age > 5", "Person", "age > 5", none, true,
         nullptr, "age > 5", 1, none},
        {"another query", "Person", "age > 5", "Person", "age > 6", none, false, other, nullptr, 0, none},
        {"another query with update", "Person", "age > 5", "Person", "age > 6", int64_t(7), true, nullptr,
         "age > 6", 0, 7},
        {"another class", "Person", "age > 5", "Dog", "age > 5", none, false, mismatch, nullptr, 0, none},
        {"another class with update", "Person", "age > 5", "Dog", "age > 5", none, true, mismatch, nullptr, 0, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        {
            Group& group = sg.begin_write();
            // Rows stored by an earlier case were committed, so they are removed in a commit of
            // their own before this case stores its row.
            group.get_table("class___ResultSets")->clear();
            sg.commit();
        }
        if (c.stored_class)
            store(c.stored_class, c.stored_query);
        // Taken after the row was stored, so the later check on updated_at shows that the job
        // renews it even when the query is the same.
        const Timestamp before = partial_sync::timestamp_now();

        Group& group = sg.begin_write();
        TableRef table = group.get_table("class___ResultSets");
        auto col = [&](const char* name) {
            return table->get_column_index(name);
        };
        // Has to be read before the job runs, to show afterwards that an existing row keeps its
        // creation time.
        const Timestamp created_before =
            c.stored_class ? table->get_timestamp(col("created_at"), 0) : Timestamp(0, 0);
        try {
            Row row = partial_sync::register_subscription_job(c.object_type, stored_name, c.query, c.ttl, c.update,
                                                              group);
            // Reached when the job did not throw, which is wrong for a case that expects an error.
            EXPECT_FALSE(c.error) << "expected " << c.error;
            ASSERT_TRUE(row.is_attached());
            ASSERT_EQ(table->size(), 1u);
            const size_t r = row.get_index();
            EXPECT_EQ(table->get_string(col("name"), r), stored_name);
            EXPECT_EQ(table->get_string(col("query"), r), c.query_after);
            EXPECT_EQ(table->get_string(col("matches_property"), r), std::string(c.object_type) + "_matches");
            EXPECT_EQ(table->get_int(col("status"), r), c.status_after);
            // The server's message goes with its status.
            EXPECT_EQ(table->get_string(col("error_message"), r), c.status_after ? "old answer" : "");
            EXPECT_EQ(table->get<util::Optional<int64_t>>(col("time_to_live"), r), c.ttl_after);

            const Timestamp created = table->get_timestamp(col("created_at"), r);
            const Timestamp updated = table->get_timestamp(col("updated_at"), r);
            EXPECT_EQ(created, c.stored_class ? created_before : updated);
            EXPECT_GE(updated, before);
            const Timestamp expires = table->get_timestamp(col("expires_at"), r);
            // The expiry counts from the renewed updated_at: for the same query without update the
            // 5 ms passed in are ignored, and the row expires 60000000 us after the new
            // updated_at.
            ASSERT_EQ(expires.is_null(), !c.ttl_after);
            if (c.ttl_after) {
                const int64_t updated_us = updated.get_seconds() * 1000000 + updated.get_nanoseconds() / 1000;
                const int64_t expires_us = expires.get_seconds() * 1000000 + expires.get_nanoseconds() / 1000;
                EXPECT_EQ(expires_us - updated_us, *c.ttl_after * 1000);
            }
            // The matches column links to the class's table.
            const size_t matches = col((std::string(c.object_type) + "_matches").c_str());
            ASSERT_NE(matches, npos);
            EXPECT_EQ(table->get_column_type(matches), type_LinkList);
            EXPECT_EQ(table->get_link_target(matches)->get_name(), std::string("class_") + c.object_type);
        }
        catch (const std::exception& e) {
            // An exception in a case that expects none ends the test with the exception's text.
            ASSERT_TRUE(c.error) << e.what();
            EXPECT_STREQ(e.what(), c.error);
            // Comparing the pointers is enough, because the cases hold the very pointer `mismatch`
            // and not a copy of its text.
            const bool is_mismatch = c.error == mismatch;
            EXPECT_EQ(dynamic_cast<const partial_sync::QueryTypeMismatchException*>(&e) != nullptr, is_mismatch);
            EXPECT_EQ(dynamic_cast<const partial_sync::ExistingSubscriptionException*>(&e) != nullptr,
                      !is_mismatch);
            // The stored row is as it was before the job.
            EXPECT_EQ(table->get_string(col("query"), 0), c.stored_query);
            EXPECT_EQ(table->get_int(col("status"), 0), 1);
        }
        // Drops what the job wrote, including a new matches column, and ends the write transaction
        // so that the next case can begin one.
        sg.rollback();
    }
}

TEST_F(RegistrationJob, ExpiryRemovesThePastAndSaturatesTheFuture)
{
    Group& group = sg.begin_write();
    TableRef table = group.get_table("class___ResultSets");
    const size_t expires_at = table->get_column_index("expires_at");

    // The largest time to live never expires.
    Row unlimited = partial_sync::register_subscription_job("Person", "max", "a",
                                                            std::numeric_limits<int64_t>::max(), false, group);
    EXPECT_TRUE(table->is_null(expires_at, unlimited.get_index()));
    // A sum past the clock's range stops at its last microsecond.
    Row far = partial_sync::register_subscription_job("Person", "far", "a",
                                                      std::numeric_limits<int64_t>::max() / 1000, false, group);
    // The product, 9223372036854775000 us, still fits, but adding the current time does not, so
    // the result stops at 9223372036854775807 us.
    EXPECT_EQ(table->get_timestamp(expires_at, far.get_index()), Timestamp(9223372036854, 775807000));

    // A negative time to live lapses at once: the same job removes the row,
    // and the earlier rows stay.
    Row gone = partial_sync::register_subscription_job("Person", "gone", "a", int64_t(-1), false, group);
    // The returned row is detached because its table row no longer exists; a caller has to check
    // is_attached() before using it.
    EXPECT_FALSE(gone.is_attached());
    EXPECT_EQ(table->find_first_string(table->get_column_index("name"), "gone"), npos);
    EXPECT_EQ(table->size(), 2u);
    sg.rollback();
}

} // namespace
