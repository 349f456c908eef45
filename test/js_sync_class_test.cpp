// Tessel.Sync: the static members over the process's sync manager.
#include "js_sync_apps.hpp"
#include "js_sync_test_support.hpp"

#include <sync/sync_manager.hpp>
#include <sync/sync_session.hpp>
#include <tessel/sync/protocol.hpp>
#include <tessel/util/file.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

using namespace tessel;
using tessel::test::SyncScript;

namespace {

// Pairs a script expression with the text `eval` must give for it: the value turned into a string,
// or "Error: " and the message when the script throws.
struct ClassCase {
    std::string source;
    std::string expected;
};

class ScriptSync : public SyncScript {
};

TEST_F(ScriptSync, StaticMembersCheckTheirArgumentsWithTheseTexts)
{
    // Wrong counts are refused even when the first argument is good: `setLogLevel('info', 'x')`
    // fails on the 2, not on 'info'. A single argument of the wrong type gets the type's text,
    // with the offending value in brackets. The row with `Object.keys` expects 0, so the members
    // of `Tessel.Sync` must stay non-enumerable although `User` and `Session` can be reached by
    // name.
    const std::vector<ClassCase> cases = {
        {"Tessel.Sync._hasExistingSessions(1)", "Error: Invalid arguments: 0 expected, but 1 supplied."},
        {"Tessel.Sync.reconnect(1)", "Error: Invalid arguments: 0 expected, but 1 supplied."},
        {"Tessel.Sync.enableSessionMultiplexing(1)", "Error: Invalid arguments: 0 expected, but 1 supplied."},
        {"Tessel.Sync.setLogLevel()", "Error: Invalid arguments: 1 expected, but 0 supplied."},
        {"Tessel.Sync.setLogLevel('info', 'x')", "Error: Invalid arguments: 1 expected, but 2 supplied."},
        {"Tessel.Sync.setLogLevel(2)", "Error: JS value must be of type 'string', got (2)"},
        {"Tessel.Sync.setUserAgent()", "Error: Invalid arguments: 1 expected, but 0 supplied."},
        {"Tessel.Sync.setUserAgent(5)", "Error: JS value must be of type 'string', got (5)"},
        {"Tessel.Sync.initiateClientReset()", "Error: Invalid arguments: 1 expected, but 0 supplied."},
        {"Tessel.Sync.initiateClientReset(5)", "Error: JS value must be of type 'string', got (5)"},
        {"Tessel.Sync.initiateClientReset('/no/such.tessel')",
         "Error: Tessel was not configured correctly. Client Reset could not be run for Tessel at: /no/such.tessel"},
        {"Tessel.Sync._initializeSyncManager()", "Error: Invalid arguments: 1 expected, but 0 supplied."},
        {"Tessel.Sync._initializeSyncManager(null)", "Error: JS value must be of type 'string', got (null)"},
        {"[typeof Tessel.Sync.User, typeof Tessel.Sync.Session, Object.keys(Tessel.Sync).length].join()",
         "function,function,0"},
        {"Tessel.Sync()", "Error: Sync cannot be called as a function"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(eval(c.source), c.expected);
    }
}

TEST_F(ScriptSync, SetLogLevelTakesExactlyOneLevelName)
{
    using Level = util::Logger::Level;
    // Each name stands with the number of its `Level`, and -1 marks a text that must be refused.
    // The match is exact: another case, a blank or newline at either end, a second word, a digit
    // and the empty string all fail.
    const std::vector<std::pair<std::string, int>> cases = {
        {"all", 0},    {"trace", 1}, {"debug", 2}, {"detail", 3}, {"info", 4},  {"warn", 5},   {"error", 6},
        {"fatal", 7},  {"off", 8},   {"Debug", -1}, {"DEBUG", -1}, {" debug", -1}, {"debug ", -1}, {"", -1},
        {"debug\n", -1}, {"verbose", -1}, {"debug info", -1}, {"2", -1},
    };
    for (auto& [text, level] : cases) {
        SCOPED_TRACE(text);
        // Starting each row from `fatal` (7) makes a refusal visible: "Debug" must leave 7 in
        // place, while "debug" must turn it into 2.
        SyncManager::shared().set_log_level(Level::fatal);
        // The text goes in as a global and not as part of the source, because a raw newline, as in
        // "debug\n", would end a quoted literal with a syntax error before `setLogLevel` ran.
        set_global("text", JSValueMakeString(context(), jsc::String(text)));
        EXPECT_EQ(eval("Tessel.Sync.setLogLevel(text)"), level < 0 ? "Error: Bad log level" : "undefined");
        EXPECT_EQ(int(SyncManager::shared().client_config().log_level), level < 0 ? 7 : level);
    }
}

TEST_F(ScriptSync, SetUserAgentReplacesTheApplicationsPart)
{
    EXPECT_EQ(eval("Tessel.Sync.setUserAgent('app/1')"), "undefined");
    EXPECT_EQ(SyncManager::shared().client_config().user_agent_application_info, "app/1");
}

TEST_F(ScriptSync, MultiplexingIsSwitchedOnOnlyBeforeTheClientExists)
{
    // The second call finds the switch already on and must be accepted too. An exception from
    // either call would replace "undefined" as the result.
    EXPECT_EQ(eval("Tessel.Sync.enableSessionMultiplexing(); Tessel.Sync.enableSessionMultiplexing()"),
              "undefined");
    EXPECT_TRUE(SyncManager::shared().client_config().multiplex_sessions);
    // Opening a session brings the client into being; from here on a switch that was still off
    // could no longer be turned on, as the next test shows.
    open_session(script_config());
    // Already on: nothing to refuse.
    EXPECT_EQ(eval("Tessel.Sync.enableSessionMultiplexing()"), "undefined");
}

TEST_F(ScriptSync, MultiplexingIsRefusedOnceTheClientExists)
{
    // Nothing has enabled multiplexing before this session opens, so the same call that passes in
    // the test above has to throw here and leave the flag false.
    open_session(script_config());
    EXPECT_EQ(eval("Tessel.Sync.enableSessionMultiplexing()"),
              "Error: Cannot enable session multiplexing after creating the sync client");
    EXPECT_FALSE(SyncManager::shared().client_config().multiplex_sessions);
}

TEST_F(ScriptSync, ReconnectMakesAnActiveSessionSkipItsBackOff)
{
    open_session(script_config());
    ASSERT_EQ(m_session->state(), SyncSession::PublicState::Active);
    // Reads the log afresh at every call and counts the entries equal to this one word, so the
    // step from 0 to 1 around `reconnect()` belongs to that call.
    auto cancels = [&] {
        auto lines = client_log();
        return std::count(lines.begin(), lines.end(), "cancel_reconnect_delay");
    };
    EXPECT_EQ(cancels(), 0);
    EXPECT_EQ(eval("Tessel.Sync.reconnect()"), "undefined");
    EXPECT_EQ(cancels(), 1);
}

TEST_F(ScriptSync, HasExistingSessionsWhileASynchronisedDatabaseIsOpen)
{
    EXPECT_EQ(eval("Tessel.Sync._hasExistingSessions()"), "false");
    // With the 'immediately' policy the session does not stay alive for pending uploads once the
    // database is closed, which the last expectation depends on.
    evaluate("db = new Tessel({sync: {user: user, url: 'tessel://sync.example/~/db', _sessionStopPolicy: "
             "'immediately'}, schema: [{name: 'T', properties: {x: 'int'}}]})");
    EXPECT_EQ(eval("Tessel.Sync._hasExistingSessions()"), "true");
    // Closing is followed by dropping the only global that names the object, so that `collect()`
    // can free it; `pump(0)` then lets the loop run what is already queued before the sessions are
    // counted again.
    evaluate("db.close(); db = undefined");
    collect();
    pump(0);
    EXPECT_EQ(eval("Tessel.Sync._hasExistingSessions()"), "false");
}

// In a process whose manager no test reset has configured (a child process
// of its own): a refused level changes nothing and runs no set-up;
// `_initializeSyncManager` configures whether or not the set-up ran, and the
// set-up, on the first member that needs it, configures once more with the
// binding's own description.
class ScriptSyncSetUp : public test::ScriptDocuments {
};

TEST_F(ScriptSyncSetUp, TheSetUpRunsOnceWhereTheTableSays)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // In the "threadsafe" style the child starts the test binary again and runs only this test, so
    // no earlier test has touched its manager. The results are joined with '|' and compared as one
    // string, since the exit code is all that comes back; the copy on stderr shows what differed.
    // Each step builds on the one before: 'agent/1' gives level 4, `setLogLevel('debug')` runs the
    // set-up and leaves TesselJS/RPC with 2, 'agent/2' puts 4 back, and `setUserAgent` keeps
    // 'agent/2' because the set-up does not run again.
    EXPECT_EXIT(
        {
            std::ostringstream out;
            auto config = [] {
                // The `auto` return type makes this a copy of the settings at the moment of the
                // call. The chains below mix it with `eval` and rely on `<<` evaluating its
                // operands from left to right, so each `config()` sees the effect of the script
                // call written before it.
                return SyncManager::shared().client_config();
            };
            out << eval("Tessel.Sync.setLogLevel('Info')") << '|' << eval("Tessel.Sync.setLogLevel(4)") << '|'
                << eval("Tessel.Sync.initiateClientReset('x')").substr(0, 40) << '|'
                << config().base_file_path.empty() << '|';
            out << eval("Tessel.Sync._initializeSyncManager('agent/1')") << '|'
                << (config().base_file_path == documents.path()) << ',' << config().user_agent_binding_info << ','
                << int(config().log_level) << '|';
            out << eval("Tessel.Sync.setLogLevel('debug')") << '|' << config().user_agent_binding_info << ','
                << int(config().log_level) << '|';
            out << eval("Tessel.Sync._initializeSyncManager('agent/2')") << '|' << config().user_agent_binding_info
                << ',' << int(config().log_level) << '|';
            out << eval("Tessel.Sync.setUserAgent('app')") << '|' << config().user_agent_binding_info << ','
                << config().user_agent_application_info;
            const std::string expected =
                "Error: Bad log level|Error: JS value must be of type 'string', got (4)|"
                "Error: Tessel was not configured correct|1|"
                "undefined|1,agent/1,4|undefined|TesselJS/RPC,2|undefined|agent/2,4|undefined|agent/2,app";
            std::fprintf(stderr, "%s\n", out.str().c_str());
            exit_child(out.str() == expected);
        },
        ::testing::ExitedWithCode(0), "");
}

// A manual client reset reported to the script leaves an action behind;
// once the script has closed its database, initiateClientReset moves the
// file to the recovery path, the action is gone, and the next open starts
// afresh.
class ScriptClientReset : public test::SyncApps {
protected:
    ScriptClientReset()
        : SyncApps(1)
    {
    }
};

TEST_F(ScriptClientReset, InitiateClientResetRunsThePendingAction)
{
    auto& a = app(0);
    // All three opens use this same text, so they share one path and one handler. The handler
    // looks up the global `errors` when it runs, so assigning a new array starts a new count.
    const std::string config = "{sync: " +
                               a.sync("/reset", "clientResyncMode: 'manual', error: (session, error) => "
                                                "{ errors.push(error); }") +
                               ", schema: [{name: 'T', properties: {x: 'int'}}]}";
    // The object must have reached the server before the wipe, so that the file holds synchronised
    // history which the server then no longer knows.
    a.evaluate("errors = []; db = track(new Tessel(" + config +
               ")); db.write(() => db.create('T', {x: 1}));"
               "uploaded = false; db.syncSession._waitForUploadCompletion(() => { uploaded = true; });");
    ASSERT_TRUE(pump_until_script(0, "uploaded"));
    a.evaluate("path = db.path; db.close(); db = undefined;");
    a.collect();
    // The old session has to be gone first, so that the open after the wipe starts a new one and
    // meets the server's changed state.
    ASSERT_TRUE(pump_until([] { return !SyncManager::shared().has_existing_sessions(); }));

    server.wipe("/reset");
    a.evaluate("db = track(new Tessel(" + config + "));");
    ASSERT_TRUE(pump_until_script(0, "errors.length > 0"));
    // The script gets what it needs for the reset from the error itself: the original path in
    // `userInfo`, and the recovery path in the error's `config`.
    EXPECT_EQ(a.eval("[errors[0].name, errors[0].code, errors[0].userInfo.ORIGINAL_FILE_PATH === path].join()"),
              "ClientReset,211,true");
    const std::string recovery = a.eval("errors[0].config.path");
    ASSERT_NE(recovery, a.eval("path"));

    // The reset moves the file on disk, so neither a database nor a session may still be using it
    // when `initiateClientReset` is called.
    a.evaluate("db.close(); db = undefined;");
    a.collect();
    ASSERT_TRUE(pump_until([] { return !SyncManager::shared().has_existing_sessions(); }));
    // The first call carries out the stored action and uses it up. The second finds none for the
    // same path and gives the text that a path never reported would get.
    EXPECT_EQ(a.eval("Tessel.Sync.initiateClientReset(path)"), "undefined");
    EXPECT_TRUE(util::File::exists(recovery));
    EXPECT_FALSE(util::File::exists(a.eval("path")));
    EXPECT_EQ(a.eval("Tessel.Sync.initiateClientReset(path)"),
              "Error: Tessel was not configured correctly. Client Reset could not be run for Tessel at: " +
                  a.eval("path"));

    // The next open starts a new file of the wiped path's new generation.
    a.evaluate("errors = []; db = track(new Tessel(" + config +
               ")); downloaded = false; db.syncSession._waitForDownloadCompletion(() => { downloaded = true; });");
    ASSERT_TRUE(pump_until_script(0, "downloaded"));
    // No objects, because the old file was moved away and the server's path is empty; no errors,
    // because the new file has no history that conflicts with the server.
    EXPECT_EQ(a.eval("[db.objects('T').length, errors.length].join()"), "0,0");
    EXPECT_TRUE(server.faults().empty());
}

} // namespace
