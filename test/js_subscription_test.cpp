// Subscription objects of a query-based database, against the loopback
// server. The server runs no queries: a second client of the same server
// path (the same custom identifier), a native handle here, plays its part
// and answers in the "__ResultSets" rows.
#include "js_sync_apps.hpp"

#include <object_store.hpp>
#include <schema.hpp>
#include <shared_tessel.hpp>
#include <sync/sync_config.hpp>
#include <sync/sync_manager.hpp>
#include <sync/sync_session.hpp>
#include <sync/sync_user.hpp>

#include <tessel/group.hpp>
#include <tessel/link_view.hpp>
#include <tessel/sync/object.hpp>
#include <tessel/table.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

using namespace tessel;

namespace {

class ScriptSubscription : public test::SyncApps {
protected:
    ScriptSubscription()
        : SyncApps(1)
    {
        // Passing the database to track lets the base class close it at the end. The variables are
        // undeclared globals, so later scripts of a test can use them.
        app(0).evaluate("db = track(new Tessel({sync: " +
                        app(0).sync("/people", "fullSynchronization: false, customQueryBasedSyncIdentifier: 'shared'") +
                        ", schema: [{name: 'Person', properties: {age: 'int'}}]}));"
                        "path = db.path;");
        path = app(0).eval("path");
    }
    ~ScriptSubscription() override
    {
        // The base destructor waits for all sessions to end and then resets the state, which
        // refuses sessions still referenced, so the native handle has to be gone by then.
        stand_in.reset();
    }

    // The other client of the server path, opened additively as the script's.
    void open_stand_in()
    {
        Tessel::Config config;
        // A separate file gives this client a session of its own, so that changes really pass
        // through the server.
        config.path = documents.path() + "/stand-in.tessel";
        config.schema_mode = SchemaMode::Additive;
        config.schema_version = 1;
        config.schema = Schema{ObjectSchema("Person", {{"age", PropertyType::Int}})};
        auto user = SyncManager::shared().get_user({"stand-in", "http://127.0.0.1:1/auth"}, "refresh");
        config.sync_config = std::make_shared<SyncConfig>(user, app(0).url("/people"));
        config.sync_config->query_based = true;
        config.sync_config->custom_query_based_sync_identifier = std::string("shared");
        // The session ends with the handle and does not linger, as with the script's own
        // databases, so the wait at the end of the test can finish.
        config.sync_config->stop_policy = SessionStopPolicy::immediately;
        // Bound where the script's file is: the partial view the identifier
        // names.
        config.sync_config->bind_handler = [](const std::string&, const SyncConfig& config,
                                              std::shared_ptr<SyncSession> session) {
            // Supplies the same token text that the script apps hand to their sessions, without
            // asking the authentication address.
            session->update_access_token("token", config.tessel_url());
        };
        stand_in = Tessel::get_shared_tessel(config);
    }

    // Until what `from_path` committed is on the server and then in
    // `to_path`, pumping the apps meanwhile.
    bool travel(const std::string& from_path, const std::string& to_path)
    {
        // The order matters: waiting for the download first could finish before the commit had
        // reached the server, and the change would be missed.
        return wait(from_path, true) && wait(to_path, false);
    }
    bool wait(const std::string& file, bool upload)
    {
        auto session = SyncManager::shared().get_existing_active_session(file);
        if (!session)
            return false;
        // Shared with the callback, which may still run after this function has timed out and
        // returned. The value -1 means that no answer has come yet.
        auto done = std::make_shared<std::atomic<int>>(-1);
        auto callback = [done](std::error_code error) {
            done->store(error.value());
        };
        if (upload)
            session->wait_for_upload_completion(callback);
        else
            session->wait_for_download_completion(callback);
        // The first part waits until the callback has stored a code, and the second accepts only
        // 0. A code of 5 therefore ends the wait at once and gives false.
        return pump_until([&] { return done->load() >= 0; }) && done->load() == 0;
    }

    // The stand-in answers the subscription named `name` with `status`, an
    // error message and, for each age, a new matching person.
    void answer(const std::string& name, int status, const std::string& message, std::vector<int64_t> ages = {})
    {
        // The row to be answered was made in the script's file, so it must first arrive here. A
        // failed ASSERT leaves only this function; the calling test goes on.
        ASSERT_TRUE(travel(path, stand_in->config().path));
        stand_in->refresh();
        stand_in->begin_transaction();
        Group& group = stand_in->read_group();
        // The table name is the prefix "class_" followed by the type name "__ResultSets", hence
        // the three underscores.
        TableRef rows = group.get_table("class___ResultSets");
        ASSERT_TRUE(rows);
        const size_t row = rows->find_first_string(rows->get_column_index("name"), name);
        ASSERT_NE(row, npos);
        TableRef people = ObjectStore::table_for_object_type(group, "Person");
        LinkViewRef matches = rows->get_linklist_mutable(rows->get_column_index("Person_matches"), row);
        sync::TableInfoCache info(group);
        // With no ages only the status and the message change, and the earlier matches stay.
        for (int64_t age : ages) {
            const size_t person = sync::create_object(info, *people);
            people->set_int(people->get_column_index("age"), person, age);
            matches->add(person);
        }
        // Written in the same transaction as the matches, so the script's file does not get the
        // new status without the objects that belong to it.
        rows->set_int(rows->get_column_index("status"), row, status);
        rows->set_string(rows->get_column_index("error_message"), row, message);
        stand_in->commit_transaction();
        // On return the answer is in the script's file, but its listeners may not have run yet, so
        // callers still pump until the script sees the effect.
        ASSERT_TRUE(travel(stand_in->config().path, path));
    }

    std::string path;
    std::shared_ptr<Tessel> stand_in;
};

TEST_F(ScriptSubscription, MembersCheckTheirArgumentsWithTheseTexts)
{
    auto& a = app(0);
    a.evaluate("sub = db.objects('Person').subscribe('named'); unnamed = db.objects('Person').subscribe();"
               "f = function () {};");
    // Errors appear as their text because eval returns them as a string. Removing a function that
    // was not added is no error and gives undefined.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[sub.name, typeof unnamed.name, typeof sub.state, typeof sub.error].join()",
         "named,undefined,number,undefined"},
        {"sub instanceof Tessel.Results", "false"},
        {"sub.unsubscribe(1)", "Error: Invalid arguments: at most 0 expected, but 1 supplied."},
        {"sub.addListener()", "Error: JS value must be of type 'function', got (undefined)"},
        {"sub.addListener(f, f)", "Error: Invalid arguments: at most 1 expected, but 2 supplied."},
        {"sub.removeListener('f')", "Error: JS value must be of type 'function', got (f)"},
        {"sub.removeListener(f)", "undefined"},
        {"sub.removeAllListeners(f)", "Error: Invalid arguments: at most 0 expected, but 1 supplied."},
        {"sub.name = 'other'", "Error: Cannot assign to read only property 'name'"},
    };
    for (auto& [source, expected] : cases) {
        SCOPED_TRACE(source);
        EXPECT_EQ(a.eval(source), expected);
    }
}

TEST_F(ScriptSubscription, ListenersFollowTheStatesTheOtherClientWrites)
{
    auto& a = app(0);
    open_stand_in();
    // The function f notes the state and whether both this and its first argument are the
    // subscription, so a correct call for state 0 reads "f0truetrue". It is added twice on
    // purpose, to show that registrations are not merged.
    a.evaluate("sub = db.objects('Person').filtered('age > 17').subscribe('adults');"
               "calls = [];"
               "f = function (s, state) { calls.push('f' + state + (this === sub) + (s === sub)); };"
               "g = function (s, state) { calls.push('g' + state); };"
               "sub.addListener(f); sub.addListener(f); sub.addListener(g);");
    // Listeners are called in the order they were added and g is last, so once "g0" is there both
    // calls of f have been made.
    ASSERT_TRUE(pump_until_script(0, "sub.state === 0 && calls.includes('g0')"));

    // The server runs no queries, so the ages are chosen to fit the script's filter: 18 and 40 are
    // both over 17, and the script then counts two.
    answer("adults", 1, "", {18, 40});
    ASSERT_TRUE(pump_until_script(0, "calls[calls.length - 1] === 'g1'"));
    EXPECT_EQ(a.eval("[sub.state, typeof sub.error, db.objects('Person').filtered('age > 17').length].join()"),
              "1,undefined,2");
    // Once per change of the code, each registration of f and g in turn.
    EXPECT_EQ(a.eval("calls.filter(c => c !== 'f2truetrue' && c !== 'g2').join()"),
              "f0truetrue,f0truetrue,g0,f1truetrue,f1truetrue,g1");

    // Both registrations of f go; g stays, and hears the server's error.
    a.evaluate("sub.removeListener(f); calls = [];");
    answer("adults", -1, "Query too complex");
    ASSERT_TRUE(pump_until_script(0, "calls.length > 0"));
    // Exactly one call is expected, which also shows that removing f once took away both of its
    // registrations.
    EXPECT_EQ(a.eval("[calls.join(), sub.state, sub.error].join()"), "g-1,-1,Query too complex");

    // Unsubscribing keeps the listeners: g sees the subscription go.
    a.evaluate("calls = []; sub.unsubscribe();");
    ASSERT_TRUE(pump_until_script(0, "calls.length > 0"));
    EXPECT_EQ(a.eval("[calls.join(), sub.state].join()"), "g3,3");
    a.evaluate("sub.removeAllListeners();");
    EXPECT_TRUE(server.faults().empty());
}

TEST_F(ScriptSubscription, PrivilegesOfAQueryBasedDatabaseAreTheDefaultGrants)
{
    auto& a = app(0);
    // The object is kept in a global because the third check below asks for the privileges of a
    // single object.
    a.evaluate("db.write(() => { person = db.create('Person', {age: 3}); });");
    EXPECT_EQ(a.eval("JSON.stringify(db.privileges())"),
              R"({"read":true,"update":true,"modifySchema":true,"setPermissions":true})");
    EXPECT_EQ(a.eval("JSON.stringify(db.privileges('Person'))"),
              R"({"read":true,"update":true,"create":true,"subscribe":true,"setPermissions":true})");
    EXPECT_EQ(a.eval("JSON.stringify(db.privileges(person))"),
              R"({"read":true,"update":true,"delete":true,"setPermissions":true})");
    EXPECT_EQ(a.eval("db.privileges('Nobody')"), "Error: Object type 'Nobody' not found in schema.");
    EXPECT_EQ(a.eval("db.privileges(1, 2)"), "Error: Invalid arguments: at most 1 expected, but 2 supplied.");
}

// A listener keeps its subscription from the collector; without one the
// subscription is finalized (the sanitizer build checks both for leaks and
// uses after free).
TEST_F(ScriptSubscription, ASubscriptionWithListenersSurvivesCollections)
{
    auto& a = app(0);
    // The subscriptions are made inside a function so that no global refers to them, and weak
    // references let the test watch them without keeping them alive.
    a.evaluate("states = [];"
               "(function () {"
               "  const kept = db.objects('Person').subscribe('kept');"
               "  kept.addListener((s, state) => states.push(state));"
               "  keptRef = new WeakRef(kept);"
               "  goneRef = new WeakRef(db.objects('Person').subscribe('gone'));"
               "})();");
    a.collect();
    a.collect();
    EXPECT_EQ(a.eval("[keptRef.deref() !== undefined, goneRef.deref() === undefined].join()"), "true,true");
    // Shows that the listener still works after the collections, not merely that the object still
    // exists.
    ASSERT_TRUE(pump_until_script(0, "states.includes(0)"));
    a.collect();
    EXPECT_EQ(a.eval("keptRef.deref().name"), "kept");

    // Without its listener nothing holds the subscription any more, so the next collection must
    // finalize it.
    a.evaluate("keptRef.deref().removeAllListeners();");
    a.collect();
    EXPECT_EQ(a.eval("keptRef.deref() === undefined"), "true");
}

} // namespace
