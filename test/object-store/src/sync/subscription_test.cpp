#include <sync/partial_sync.hpp>

#include <impl/tessel_coordinator.hpp>
#include <object_accessor.hpp>
#include <object_store.hpp>
#include <results.hpp>
#include <schema.hpp>
#include <shared_tessel.hpp>
#include <sync/impl/sync_client.hpp>
#include <sync/sync_config.hpp>
#include <sync/sync_manager.hpp>
#include <sync/sync_session.hpp>
#include <sync/sync_user.hpp>
#include <util/run_loop.hpp>

#include <sync/permissions.hpp>

#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/link_view.hpp>
#include <tessel/sync/history.hpp>
#include <tessel/query.hpp>
#include <tessel/sort_descriptor.hpp>
#include <tessel/table.hpp>

#include <support/accessor_support.hpp>
#include <support/temp_dir.hpp>
#include <support/tessel_support.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace tessel;
using partial_sync::SubscriptionState;
using test::run_until;

namespace {

using State = SubscriptionState;

const char* name_of(State state)
{
    switch (state) {
        case State::Error:
            return "Error";
        case State::Pending:
            return "Pending";
        case State::Complete:
            return "Complete";
        case State::Creating:
            return "Creating";
        case State::Invalidated:
            return "Invalidated";
    }
    return "?";
}

std::string what(std::exception_ptr error)
{
    if (!error)
        return "(none)";
    try {
        std::rethrow_exception(error);
    }
    catch (const std::exception& e) {
        return e.what();
    }
}

// The local commits the sessions pass to their client handles.
struct Uploads {
    std::mutex mutex;
    std::vector<uint64_t> versions;
    // Makes the handles refuse every commit they are told of.
    std::atomic<bool> refuse{false};

    bool contains(uint64_t version)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(versions.begin(), versions.end(), version) != versions.end();
    }
};

// A sync client that connects nowhere; its handles record the commits they
// are told of.
class RecordingClient : public _impl::SyncClientBase {
public:
    explicit RecordingClient(std::shared_ptr<Uploads> uploads)
        : m_uploads(std::move(uploads))
    {
    }

    std::unique_ptr<_impl::SyncSessionHandle> make_session(const std::string&,
                                                           _impl::SyncSessionHandleConfig) override
    {
        return std::make_unique<Handle>(m_uploads);
    }
    void stop() override {}

private:
    class Handle : public _impl::SyncSessionHandle {
    public:
        explicit Handle(std::shared_ptr<Uploads> uploads)
            : m_uploads(std::move(uploads))
        {
        }
        void set_sync_transact_callback(TransactCallback) override {}
        void set_progress_handler(ProgressHandler) override {}
        void set_connection_state_change_listener(ConnectionStateListener) override {}
        void bind(std::string, std::string) override {}
        void refresh(std::string) override {}
        void cancel_reconnect_delay() override {}
        void override_server(std::string, std::uint16_t) override {}
        void nonsync_transact_notify(std::uint64_t version) override
        {
            if (m_uploads->refuse)
                throw std::runtime_error("upload refused");
            std::lock_guard<std::mutex> lock(m_uploads->mutex);
            m_uploads->versions.push_back(version);
        }
        void async_wait_for(bool, bool, WaitHandler) override {}

    private:
        std::shared_ptr<Uploads> m_uploads;
    };

    std::shared_ptr<Uploads> m_uploads;
};

// A query-based file of the user "alice", opened additively through its
// coordinator, whose sync session is bound to a client that connects nowhere.
class QueryBasedFile : public ::testing::Test {
protected:
    test::CoordinatorCacheReset reset;
    test::TempDir dir;
    std::shared_ptr<Uploads> uploads = std::make_shared<Uploads>();
    Tessel::Config config;
    std::shared_ptr<Tessel> tessel;

    // Columns of "class_Person", after the object identity.
    enum { c_age = 1, c_name };

    QueryBasedFile()
    {
        SyncManager::shared().set_client_factory_for_testing([uploads = uploads](const SyncClientConfig&) {
            return std::make_unique<RecordingClient>(uploads);
        });
        SyncClientConfig client;
        client.base_file_path = dir.path();
        client.metadata_mode = SyncClientConfig::MetadataMode::NoMetadata;
        SyncManager::shared().configure(client);
        try {
            open();
        }
        catch (...) {
            tear_down();
            throw;
        }
    }

    ~QueryBasedFile() override
    {
        tear_down();
    }

    void tear_down()
    {
        // A job may still hold a session of the file after its subscription
        // reported; the manager's reset refuses sessions still referenced.
        if (tessel)
            drain_work_queue();
        tessel.reset();
        _impl::TesselCoordinator::clear_all_caches();
        SyncManager::shared().reset_for_testing();
        SyncManager::shared().set_client_factory_for_testing(nullptr);
    }

    void open()
    {

        config.path = dir.path("q.tessel");
        config.schema_mode = SchemaMode::Additive;
        config.schema_version = 1;
        config.schema = Schema{
            ObjectSchema("Person", {{"age", PropertyType::Int}, {"name", PropertyType::String}},
                         {{"dogs", PropertyType::LinkingObjects | PropertyType::Array, "Dog", "owner"}}),
            ObjectSchema("Dog", {{"name", PropertyType::String},
                                 {"owner", PropertyType::Object | PropertyType::Nullable, "Person"}}),
        };
        auto user = std::make_shared<SyncUser>("token", "alice", std::string("https://auth.test"),
                                               std::string("alice"));
        config.sync_config = std::make_shared<SyncConfig>(user, "tessel://127.0.0.1:1/q");
        config.sync_config->query_based = true;
        config.sync_config->custom_query_based_sync_identifier = std::string("client");
        config.sync_config->bind_handler = [](const std::string&, const SyncConfig&,
                                              std::shared_ptr<SyncSession> session) {
            session->update_access_token("access", std::string("tessel://127.0.0.1:1"));
        };
        tessel = Tessel::get_shared_tessel(config);
    }

    TableRef table(const char* name)
    {
        return tessel->read_group().get_table(name);
    }

    Results people_older_than(int64_t age)
    {
        return Results(tessel, Query(*table("class_Person")).greater(c_age, age));
    }

    partial_sync::Subscription subscribe(Results results, util::Optional<std::string> name = util::none,
                                         util::Optional<int64_t> ttl = util::none, bool update = false)
    {
        partial_sync::SubscriptionOptions options;
        options.user_provided_name = std::move(name);
        options.time_to_live = ttl;
        options.update = update;
        return partial_sync::subscribe(results, std::move(options));
    }

    static bool reaches(const partial_sync::Subscription& subscription, State state)
    {
        bool reached = run_until([&] {
            return subscription.state() == state;
        });
        EXPECT_TRUE(reached) << "stuck in " << name_of(subscription.state()) << ", error "
                             << what(subscription.error()) << ", waiting for " << name_of(state);
        return reached;
    }

    partial_sync::WorkQueue& work_queue()
    {
        return tessel->coordinator()->partial_sync_work_queue();
    }

    // Returns once every job queued so far has run.
    void drain_work_queue()
    {
        std::promise<void> done;
        work_queue().enqueue([&] {
            done.set_value();
        });
        done.get_future().wait();
    }

    // Holds the work queue until the result is called.
    std::function<void()> block_work_queue()
    {
        auto release = std::make_shared<std::promise<void>>();
        std::shared_future<void> released = release->get_future().share();
        work_queue().enqueue([released] {
            released.wait();
        });
        return [release] {
            release->set_value();
        };
    }

    // Writes as the server would, in a handle of another thread.
    void write_elsewhere(const std::function<void(Group&)>& write)
    {
        test::write_elsewhere(config, write);
    }

    // The server's answer in the row named `name`.
    void answer(const std::string& name, int64_t status, const std::string& message = "",
                util::Optional<Timestamp> updated_at = util::none)
    {
        write_elsewhere([&](Group& group) {
            TableRef rows = group.get_table("class___ResultSets");
            const size_t row = rows->find_first_string(rows->get_column_index("name"), name);
            ASSERT_NE(row, npos) << name;
            rows->set_int(rows->get_column_index("status"), row, status);
            rows->set_string(rows->get_column_index("error_message"), row, message);
            if (updated_at)
                rows->set_timestamp(rows->get_column_index("updated_at"), row, *updated_at);
        });
    }

    // Whether the newest commit of the file reached the sync session's client.
    bool newest_commit_reaches_the_session()
    {
        tessel->refresh();
        const uint64_t version = tessel->current_transaction_version().version;
        return run_until([&] {
            return uploads->contains(version);
        });
    }

    size_t rows_named(const std::string& name)
    {
        tessel->refresh();
        TableRef rows = table("class___ResultSets");
        return Query(*rows).equal(rows->get_column_index("name"), name).count();
    }
};

using Subscriptions = QueryBasedFile;

// Records each state a subscription's callback is called with.
struct StateLog {
    std::vector<State> states;

    std::function<void()> callback(const partial_sync::Subscription& subscription)
    {
        return [this, &subscription] {
            states.push_back(subscription.state());
        };
    }
    std::string text() const
    {
        std::string out;
        for (State s : states)
            out += std::string(out.empty() ? "" : " ") + name_of(s);
        return out;
    }
};

TEST_F(Subscriptions, AFileThatIsNotQueryBasedIsRefusedWithNothingQueued)
{
    Tessel::Config plain;
    plain.path = dir.path("plain.tessel");
    plain.schema = Schema{ObjectSchema("Person", {{"age", PropertyType::Int}})};
    plain.schema_version = 1;
    auto handle = Tessel::get_shared_tessel(plain);
    handle->begin_transaction();
    partial_sync::ensure_result_sets_table(handle->read_group());
    handle->commit_transaction();

    Results results(handle, *ObjectStore::table_for_object_type(handle->read_group(), "Person"));
    try {
        partial_sync::subscribe(results, {});
        ADD_FAILURE() << "subscribed";
    }
    catch (const partial_sync::InvalidTesselStateException& e) {
        EXPECT_STREQ(e.what(), "A Subscription can only be created in a Query-based Tessel.");
    }
    // Had a job been queued, it would have run before this one.
    std::promise<void> done;
    handle->coordinator()->partial_sync_work_queue().enqueue([&] {
        done.set_value();
    });
    done.get_future().wait();
    handle->refresh();
    EXPECT_EQ(handle->read_group().get_table("class___ResultSets")->size(), 0u);
}

TEST_F(Subscriptions, TheQueryTextCarriesOrderingAndInclusionsAndNamesTheDefault)
{
    TableRef people = table("class_Person");
    TableRef dogs = table("class_Dog");
    ViewDescriptorChain ordering;
    ordering.append_sort(SortDescriptor(*people, {{c_age}}, {false}));
    ordering.append_distinct(ColumnsDescriptor(*people, {{c_name}}));
    ordering.append_limit(LimitDescriptor(2));
    Results results(tessel, Query(*people).greater(c_age, 5), std::move(ordering));
    partial_sync::SubscriptionOptions options;
    options.inclusions = IncludeDescriptor(*people, {{{dogs->get_column_index("owner"), dogs}}});

    auto subscription = partial_sync::subscribe(results, options);
    ASSERT_TRUE(reaches(subscription, State::Pending));
    auto object = subscription.result_set_object();
    ASSERT_TRUE(object);
    const Table& rows = *object->row().get_table();
    const size_t row = object->row().get_index();
    const std::string query(rows.get_string(rows.get_column_index("query"), row));
    EXPECT_EQ(query, "age > 5 SORT(age DESC) DISTINCT(name) LIMIT(2) INCLUDE(@links.class_Dog.owner)");
    EXPECT_EQ(rows.get_string(rows.get_column_index("name"), row), "[Person] " + query);
    EXPECT_EQ(rows.get_string(rows.get_column_index("matches_property"), row), "Person_matches");
    EXPECT_TRUE(newest_commit_reaches_the_session());

    // Another subscription of the same query, unnamed, shares the row.
    auto again = partial_sync::subscribe(results, options);
    ASSERT_TRUE(reaches(again, State::Pending));
    EXPECT_EQ(table("class___ResultSets")->size(), 1u);
}

TEST_F(Subscriptions, StatesFollowTheRowAndEachCallbackSeesEachStateOnce)
{
    auto subscription = subscribe(people_older_than(5), std::string("adults"));
    EXPECT_EQ(subscription.state(), State::Creating);
    EXPECT_FALSE(subscription.error());
    StateLog log;
    auto token = subscription.add_notification_callback(log.callback(subscription));

    ASSERT_TRUE(reaches(subscription, State::Pending));
    // The registration may be seen with the first notification or after it.
    ASSERT_TRUE(log.text() == "Pending" || log.text() == "Creating Pending") << log.text();
    const size_t seen = log.states.size();

    answer("adults", 1);
    ASSERT_TRUE(reaches(subscription, State::Complete));
    answer("adults", -1, "no such property");
    ASSERT_TRUE(reaches(subscription, State::Error));
    EXPECT_EQ(what(subscription.error()), "no such property");
    // An answer to an older registration than this subscription's.
    answer("adults", 1, "", Timestamp(1, 0));
    ASSERT_TRUE(reaches(subscription, State::Pending));
    EXPECT_FALSE(subscription.error());

    // A second callback starts with the state it first sees; dropping it
    // stops it.
    StateLog late;
    auto late_token = subscription.add_notification_callback(late.callback(subscription));
    ASSERT_TRUE(run_until([&] {
        return late.states.size() == 1;
    }));
    EXPECT_EQ(late.text(), "Pending");
    late_token = {};

    // A row that was seen and goes invalidates the subscription.
    write_elsewhere([](Group& group) {
        group.get_table("class___ResultSets")->clear();
    });
    ASSERT_TRUE(reaches(subscription, State::Invalidated));
    ASSERT_TRUE(run_until([&] {
        return log.states.back() == State::Invalidated;
    }));
    EXPECT_EQ(std::vector<State>(log.states.begin() + seen, log.states.end()),
              (std::vector<State>{State::Complete, State::Error, State::Pending, State::Invalidated}))
        << log.text();
    EXPECT_EQ(late.text(), "Pending");
}

TEST_F(Subscriptions, AFailedRegistrationReportsTheJobsErrorAndOwnsNoRow)
{
    auto first = subscribe(people_older_than(5), std::string("n"));
    ASSERT_TRUE(reaches(first, State::Pending));

    struct Case {
        const char* title;
        Results results;
        bool update;
        const char* message;
    };
    const Case cases[] = {
        {"another query", people_older_than(6), false,
         "An existing subscription exists with the name 'n' but with a different query: 'age > 5' vs 'age > 6'"},
        {"another class", Results(tessel, *table("class_Dog")), false,
         "Replacing an existing query with a query on a different type is not allowed: Person_matches vs. "
         "Dog_matches for n"},
        {"another class with update", Results(tessel, *table("class_Dog")), true,
         "Replacing an existing query with a query on a different type is not allowed: Person_matches vs. "
         "Dog_matches for n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        auto second = subscribe(c.results, std::string("n"), util::none, c.update);
        ASSERT_TRUE(reaches(second, State::Error));
        EXPECT_EQ(what(second.error()), c.message);
        EXPECT_FALSE(second.result_set_object());
        // Unsubscribing it writes nothing: the row is the first one's.
        partial_sync::unsubscribe(second);
        ASSERT_TRUE(reaches(second, State::Invalidated));
        EXPECT_FALSE(second.error());
        drain_work_queue();
        EXPECT_EQ(rows_named("n"), 1u);
        EXPECT_EQ(first.state(), State::Pending);
    }

    // Removed while its failing registration was still queued: the removal
    // by query must not take the first subscription's row either.
    auto third = subscribe(people_older_than(7), std::string("n"));
    partial_sync::unsubscribe(third);
    ASSERT_TRUE(reaches(third, State::Invalidated));
    EXPECT_EQ(rows_named("n"), 1u);
    EXPECT_EQ(first.state(), State::Pending);
}

TEST_F(Subscriptions, UnsubscribeRemovesTheRowOrOnlyReportsWhenItIsGone)
{
    // By row.
    auto by_row = subscribe(people_older_than(1), std::string("by row"));
    ASSERT_TRUE(reaches(by_row, State::Pending));
    partial_sync::unsubscribe(by_row);
    ASSERT_TRUE(reaches(by_row, State::Invalidated));
    EXPECT_EQ(rows_named("by row"), 0u);
    EXPECT_TRUE(newest_commit_reaches_the_session());

    // By query, while the registration is not reported yet: it runs after
    // the registration job.
    auto by_query = subscribe(people_older_than(2), std::string("by query"));
    ASSERT_EQ(by_query.state(), State::Creating);
    partial_sync::unsubscribe(by_query);
    ASSERT_TRUE(reaches(by_query, State::Invalidated));
    drain_work_queue();
    EXPECT_EQ(rows_named("by query"), 0u);
    EXPECT_TRUE(newest_commit_reaches_the_session());

    // The row went before the removal job ran: it still reports.
    auto gone = subscribe(people_older_than(3), std::string("gone"));
    ASSERT_TRUE(reaches(gone, State::Pending));
    auto release = block_work_queue();
    partial_sync::unsubscribe(gone);
    write_elsewhere([](Group& group) {
        TableRef rows = group.get_table("class___ResultSets");
        rows->move_last_over(rows->find_first_string(rows->get_column_index("name"), "gone"));
    });
    release();
    ASSERT_TRUE(reaches(gone, State::Invalidated));
    EXPECT_FALSE(gone.error());
}

// A removal job has no error path of its own: what fails in it comes to the
// subscription as a failed registration does, and the process goes on.
TEST_F(Subscriptions, ARemovalThatFailsIsReportedAndEndsNothing)
{
    auto subscription = subscribe(people_older_than(1), std::string("s"));
    ASSERT_TRUE(reaches(subscription, State::Pending));

    auto release = block_work_queue();
    partial_sync::unsubscribe(subscription);
    uploads->refuse = true;
    release();
    drain_work_queue();
    uploads->refuse = false;
    ASSERT_TRUE(reaches(subscription, State::Error));
    EXPECT_EQ(what(subscription.error()), "upload refused");

    // The removal was committed before the session refused it: unsubscribing
    // again has nothing to write and only marks the subscription removed.
    EXPECT_EQ(rows_named("s"), 0u);
    partial_sync::unsubscribe(subscription);
    ASSERT_TRUE(reaches(subscription, State::Invalidated));
    EXPECT_FALSE(subscription.error());
}

// A removal job keeps the version it reads as long as it exists: one that
// is dropped with its queue must not leave that version held in the file,
// or no space freed after it is ever reused while the file stays open.
TEST_F(Subscriptions, ADroppedRemovalJobHoldsNoVersion)
{
    auto subscription = subscribe(people_older_than(1), std::string("s"));
    ASSERT_TRUE(reaches(subscription, State::Pending));
    // A session that outlives every handle of this process keeps the file's
    // versions accounted, as the sync client's does.
    auto history = sync::create_client_history(config.path);
    SharedGroup witness(*history);

    // The job after the blocker is still queued when the coordinator goes,
    // and is dropped by it.
    std::weak_ptr<_impl::TesselCoordinator> coordinator = tessel->coordinator();
    work_queue().enqueue([coordinator] {
        while (!coordinator.expired())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    partial_sync::unsubscribe(subscription);
    { auto dropped = std::move(subscription); }
    tessel.reset();
    _impl::TesselCoordinator::clear_all_caches();
    // A notifier run already under way on another thread may hold the
    // coordinator a little longer; on a busy machine that takes a while.
    for (int waited = 0; !coordinator.expired() && waited < 10000; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(coordinator.expired());

    for (int i = 0; i < 5; ++i) {
        witness.begin_write();
        witness.commit();
    }
    EXPECT_LE(witness.live_version_count(), 2u);
}

TEST_F(Subscriptions, ANegativeTimeToLiveRemovesTheRowWithinItsJob)
{
    auto lapsed = subscribe(people_older_than(1), std::string("lapsed"), int64_t(-1));
    StateLog log;
    auto token = lapsed.add_notification_callback(log.callback(lapsed));
    drain_work_queue();
    // The report is delivered, yet no row was ever visible to record.
    const AnyExecutionContextID this_thread;
    EXPECT_TRUE(util::RunLoop::current()->run_until_idle([&] {
        return _impl::TesselCoordinator::has_pending_notifier_run(this_thread);
    }));
    EXPECT_EQ(log.text(), "Creating");
    EXPECT_EQ(lapsed.state(), State::Creating);
    EXPECT_EQ(rows_named("lapsed"), 0u);
}

TEST_F(QueryBasedFile, AnAdditiveOpenSetsUpPermissionsForItsUser)
{
    Group& group = tessel->read_group();
    for (const char* name : {"class___ResultSets", "class___User", "class___Role", "class___Permission",
                             "class___Tessel", "class___Class"})
        EXPECT_TRUE(group.has_table(name)) << name;
    TableRef users = table("class___User");
    TableRef roles = table("class___Role");
    const size_t alice = users->find_first_string(users->get_column_index("id"), "alice");
    ASSERT_NE(alice, npos);
    const size_t everyone = roles->find_first_string(roles->get_column_index("name"), "everyone");
    ASSERT_NE(everyone, npos);
    EXPECT_NE(roles->get_linklist(roles->get_column_index("members"), everyone)->find(alice), npos);
    EXPECT_EQ(tessel->get_privileges(), AllTessel);
    EXPECT_EQ(tessel->get_class_privileges("Person"), AllClass);
    EXPECT_EQ(tessel->get_class_privileges("Dog"), AllClass);

    // A change elsewhere reaches the privileges with the notification,
    // without an explicit refresh.
    write_elsewhere([](Group& g) {
        sync::set_class_permissions_for_role(g, "Dog", "everyone", Read | Subscribe);
    });
    EXPECT_TRUE(run_until([&] {
        return tessel->get_class_privileges("Dog") == (Read | Subscribe);
    }));
}

TEST_F(QueryBasedFile, OpeningWithoutASchemaCompletesTheSubscriptionTable)
{
    // A file without the table, and one whose table lacks a column.
    const std::string fresh = dir.path("fresh.tessel");
    const std::string older = dir.path("older.tessel");
    {
        auto history = sync::create_client_history(older);
        SharedGroup sg(*history);
        Group& group = sg.begin_write();
        partial_sync::ensure_result_sets_table(group);
        TableRef rows = group.get_table("class___ResultSets");
        rows->remove_column(rows->get_column_index("expires_at"));
        sg.commit();
    }
    for (const std::string& path : {fresh, older}) {
        SCOPED_TRACE(path);
        Tessel::Config without_schema = config;
        without_schema.path = path;
        without_schema.schema = util::none;
        without_schema.schema_version = uint64_t(-1);
        auto handle = Tessel::get_shared_tessel(without_schema);
        EXPECT_FALSE(handle->is_in_transaction());
        TableRef rows = handle->read_group().get_table("class___ResultSets");
        ASSERT_TRUE(rows);
        EXPECT_EQ(rows->get_column_count(), 11u);
        EXPECT_EQ(rows->get_column_name(10), "expires_at");
    }
}

} // namespace
