// Query-based files through the whole stack: the loopback server runs no
// queries, so a second client of the same server path (the same custom
// identifier) plays its part and answers in the "__ResultSets" rows.
#include <support/accessor_support.hpp>
#include <support/loopback_sync_fixture.hpp>

#include <impl/tessel_coordinator.hpp>
#include <object_accessor.hpp>
#include <object_store.hpp>
#include <results.hpp>
#include <schema.hpp>
#include <shared_tessel.hpp>
#include <sync/partial_sync.hpp>
#include <sync/sync_config.hpp>
#include <sync/sync_manager.hpp>
#include <sync/sync_session.hpp>
#include <sync/sync_user.hpp>

#include <tessel/disable_sync_to_disk.hpp>
#include <tessel/group.hpp>
#include <tessel/link_view.hpp>
#include <tessel/query.hpp>
#include <tessel/sync/object.hpp>
#include <tessel/table.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

using namespace tessel;
using partial_sync::SubscriptionState;

namespace {

class QueryBasedSync : public test::LoopbackSync {
protected:
    // A query-based file of `identity`, opened additively, on the one server
    // path both clients share.
    Tessel::Config config_for(const std::string& identity, const std::string& file)
    {
        Tessel::Config config;
        config.path = dir.path(file);
        config.schema_mode = SchemaMode::Additive;
        config.schema_version = 1;
        config.schema = Schema{ObjectSchema("Person", {{"age", PropertyType::Int}})};
        auto user = SyncManager::shared().get_user({identity, "https://auth.test"}, "refresh");
        const std::string server_url = this->server_url("people");
        config.sync_config = std::make_shared<SyncConfig>(user, server_url);
        config.sync_config->query_based = true;
        config.sync_config->custom_query_based_sync_identifier = std::string("shared");
        config.sync_config->stop_policy = SessionStopPolicy::immediately;
        config.sync_config->bind_handler = [server_url](const std::string&, const SyncConfig&,
                                                        std::shared_ptr<SyncSession> session) {
            session->update_access_token("token", server_url);
        };
        return config;
    }

    static std::shared_ptr<SyncSession> session_of(const Tessel& tessel)
    {
        return SyncManager::shared().get_existing_active_session(tessel.config().path);
    }

    // Waits until what the file committed is on the server, or what the
    // server has is in the file.
    static std::error_code wait(const Tessel& tessel, bool upload)
    {
        auto session = session_of(tessel);
        if (!session)
            return std::make_error_code(std::errc::no_such_process);
        return wait_for_completion(session, upload);
    }

    // From `from` to the server, then into `to`.
    static void travel(Tessel& from, Tessel& to)
    {
        ASSERT_EQ(wait(from, true), std::error_code());
        ASSERT_EQ(wait(to, false), std::error_code());
        to.refresh();
    }

};

TEST_F(QueryBasedSync, ASubscriptionsRowTravelsAndTheAnswerBringsItsObjects)
{
    auto client = Tessel::get_shared_tessel(config_for("alice", "client.tessel"));
    auto stand_in = Tessel::get_shared_tessel(config_for("bob", "stand-in.tessel"));
    ASSERT_TRUE(session_of(*client) && session_of(*stand_in));

    // The additive open set the file up for its user, with objects the server
    // can match: they reach the other client.
    EXPECT_EQ(client->get_class_privileges("Person"), AllClass);
    travel(*client, *stand_in);
    {
        Group& group = stand_in->read_group();
        TableRef users = group.get_table("class___User");
        TableRef roles = group.get_table("class___Role");
        const size_t alice = users->find_first_string(users->get_column_index("id"), "alice");
        ASSERT_NE(alice, npos);
        const size_t everyone = roles->find_first_string(roles->get_column_index("name"), "everyone");
        ASSERT_NE(everyone, npos);
        EXPECT_NE(roles->get_linklist(roles->get_column_index("members"), everyone)->find(alice), npos);
    }

    // The registration job's commit goes up as an UPLOAD.
    const size_t uploads_before = server.message_count("upload");
    TableRef people = ObjectStore::table_for_object_type(client->read_group(), "Person");
    Results adults(client, Query(*people).greater(people->get_column_index("age"), 17));
    auto subscription = partial_sync::subscribe(adults, {});
    std::vector<SubscriptionState> states;
    auto token = subscription.add_notification_callback([&] {
        states.push_back(subscription.state());
    });
    ASSERT_TRUE(test::run_until([&] {
        return subscription.state() == SubscriptionState::Pending;
    }));
    EXPECT_TRUE(server.wait_for([&] {
        return server.message_count("upload") > uploads_before;
    }));

    // The stand-in finds the row, adds the matching objects and answers.
    travel(*client, *stand_in);
    stand_in->begin_transaction();
    {
        Group& group = stand_in->read_group();
        TableRef rows = group.get_table("class___ResultSets");
        const size_t row = rows->find_first_string(rows->get_column_index("name"), "[Person] age > 17");
        ASSERT_NE(row, npos);
        EXPECT_EQ(rows->get_string(rows->get_column_index("query"), row), "age > 17");
        const size_t matches_col = rows->get_column_index("Person_matches");
        ASSERT_NE(matches_col, npos);
        TableRef stand_in_people = ObjectStore::table_for_object_type(group, "Person");
        LinkViewRef matches = rows->get_linklist_mutable(matches_col, row);
        sync::TableInfoCache info(group);
        for (int64_t age : {18, 40}) {
            const size_t person = sync::create_object(info, *stand_in_people);
            stand_in_people->set_int(stand_in_people->get_column_index("age"), person, age);
            matches->add(person);
        }
        rows->set_int(rows->get_column_index("status"), row, 1);
    }
    stand_in->commit_transaction();
    travel(*stand_in, *client);

    ASSERT_TRUE(test::run_until([&] {
        return subscription.state() == SubscriptionState::Complete;
    }));
    EXPECT_EQ(adults.size(), 2u);
    ASSERT_TRUE(test::run_until([&] {
        return !states.empty() && states.back() == SubscriptionState::Complete;
    }));
    EXPECT_EQ(states.front() == SubscriptionState::Creating ? states.at(1) : states.front(),
              SubscriptionState::Pending);

    // A server-side failure comes back as the row's status and message.
    stand_in->begin_transaction();
    {
        TableRef rows = stand_in->read_group().get_table("class___ResultSets");
        rows->set_int(rows->get_column_index("status"), 0, -1);
        rows->set_string(rows->get_column_index("error_message"), 0, "Query too complex");
    }
    stand_in->commit_transaction();
    travel(*stand_in, *client);
    ASSERT_TRUE(test::run_until([&] {
        return subscription.state() == SubscriptionState::Error;
    }));
    try {
        std::rethrow_exception(subscription.error());
    }
    catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Query too complex");
    }
    EXPECT_TRUE(server.faults().empty());
}

} // namespace
