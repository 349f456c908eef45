/*
 * Drives the script's Session object through evaluated script and compares results and exceptions
 * as text. Most tests open a session through the shared test base and then act as the client side
 * themselves: they change the connection, report progress or end waits, and such events reach the
 * script only once the loop is pumped. Calls the script makes itself, such as pausing or
 * simulating an error, run their callbacks before they return. Dropping m_session leads into the
 * dying and gone states. The last test goes through a real client and a loopback server, from
 * opening a database to a finished upload.
 */
#include "js_sync_test_support.hpp"

#include <support/sync_test_server.hpp>

#include <impl/tessel_coordinator.hpp>
#include <sync/sync_config.hpp>
#include <sync/sync_manager.hpp>
#include <sync/sync_session.hpp>
#include <tessel/util/basic_system_errors.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

using namespace tessel;
using tessel::test::SyncScript;

namespace {

// A test opens its session before touching the session global. The test base also holds the
// session in m_session; while that or the pointer returned by open lives, the session stays in
// use.
class ScriptSession : public SyncScript {
protected:
    // An active session of the script's "sync" configuration with `extra`
    // keys; the global `session` is its Session object, `path` its path.
    std::shared_ptr<SyncSession> open(const std::string& extra = "")
    {
        auto session = open_session(script_config("tessel://sync.example/~/db", extra));
        set_global("path", JSValueMakeString(context(), jsc::String(session->path())));
        return session;
    }

    // What Session.url shows for `url`: the session's server URL, once the
    // session tells it; undefined (`absent` in the text) until then.
    static std::string shown_url(const std::string& url, const std::string& absent)
    {
        // The trait is fixed at compile time, so the tests hold with either kind of session. The
        // caller chooses absent by how the script shows undefined: join() turns it into an empty
        // text, a bare result reads 'undefined'.
        return js::sync_session_detail::tells_server_url<SyncSession>::value ? url : absent;
    }
};

// Counts are checked before types, and types before values. A null urlPrefix is refused as no
// string, although undefined counts as not given, which the token test below relies on.
TEST_F(ScriptSession, MembersCheckTheirArgumentsWithTheseTexts)
{
    open();
    struct Case {
        const char* source;
        const char* expected;
    };
    // Ports are tried at the edges: 0 and 65536 lie just outside, 65535 is accepted, and 80.5
    // fails as it is no integer. The refused number is printed with six significant digits, hence
    // -1.23457e+06 for -1234567.
    const std::vector<Case> cases = {
        {"session._simulateError(1)", "Error: Invalid arguments: 2 expected, but 1 supplied."},
        {"session._simulateError('211', 'x')", "Error: JS value must be of type 'number', got (211)"},
        {"session._simulateError(211, 5)", "Error: JS value must be of type 'string', got (5)"},
        {"session._refreshAccessToken('a', 'u')",
         "Error: Invalid arguments: expected between 3 and 4, but 2 supplied."},
        {"session._refreshAccessToken('a', 'u', 'l', 'p', 5)",
         "Error: Invalid arguments: expected between 3 and 4, but 5 supplied."},
        {"session._refreshAccessToken('a', 'u', 5)", "Error: syncLabel must be of type 'string', got (5)"},
        {"session._refreshAccessToken('a', 'u', 'l', null)", "Error: urlPrefix must be of type 'string', got (null)"},
        {"session._refreshAccessToken(5, 'u', 'l')", "Error: accessToken must be of type 'string', got (5)"},
        {"session._refreshAccessToken('a', 5, 'l')", "Error: tesselUrl must be of type 'string', got (5)"},
        {"session._overrideServer('h')", "Error: Invalid arguments: 2 expected, but 1 supplied."},
        {"session._overrideServer(1, 80)", "Error: address must be of type 'string', got (1)"},
        {"session._overrideServer('h', '80')", "Error: port must be of type 'number', got (80)"},
        {"session._overrideServer('h', 0)",
         "Error: Invalid port number. Expected an integer in the range 1-65,535, got '0'"},
        {"session._overrideServer('h', 65536)",
         "Error: Invalid port number. Expected an integer in the range 1-65,535, got '65536'"},
        {"session._overrideServer('h', 80.5)",
         "Error: Invalid port number. Expected an integer in the range 1-65,535, got '80.5'"},
        {"session._overrideServer('h', -1234567)",
         "Error: Invalid port number. Expected an integer in the range 1-65,535, got '-1.23457e+06'"},
        {"session._overrideServer('h', NaN)",
         "Error: Invalid port number. Expected an integer in the range 1-65,535, got 'nan'"},
        {"session._overrideServer('h', 65535)", "undefined"},
        {"session._waitForUploadCompletion()", "Error: Invalid arguments: 1 expected, but 0 supplied."},
        {"session._waitForDownloadCompletion(5)", "Error: JS value must be of type 'function', got (5)"},
        {"session.addProgressNotification('download', 'reportIndefinitely')",
         "Error: Invalid arguments: 3 expected, but 2 supplied."},
        // Both strings are checked for their type before either is compared.
        {"session.addProgressNotification('Download', 5, function () {})",
         "Error: mode must be of type 'string', got (5)"},
        {"session.addProgressNotification(5, 'x', function () {})",
         "Error: direction must be of type 'string', got (5)"},
        {"session.addProgressNotification('Download', 'reportIndefinitely', function () {})",
         "Error: Invalid argument 'direction'. Only 'download' and 'upload' progress notification directions are "
         "supported"},
        {"session.addProgressNotification('upload', 'always', function () {})",
         "Error: Invalid argument 'mode'. Only 'reportIndefinitely' and 'forCurrentlyOutstandingWork' progress "
         "notification modes are supported"},
        {"session.addProgressNotification('upload', 'reportIndefinitely', 5)",
         "Error: callback must be of type 'function', got (5)"},
        {"session.removeProgressNotification()", "Error: Invalid arguments: 1 expected, but 0 supplied."},
        {"session.removeProgressNotification(5)", "Error: callback must be of type 'function', got (5)"},
        {"session.removeConnectionNotification(function () {})", "undefined"},
        {"session.addConnectionNotification('f')", "Error: callback must be of type 'function', got (f)"},
        {"session.isConnected(1)", "Error: Invalid arguments: 0 expected, but 1 supplied."},
        {"session.resume(1)", "Error: Invalid arguments: 0 expected, but 1 supplied."},
        {"session.pause(1)", "Error: Invalid arguments: 0 expected, but 1 supplied."},
        {"session.state = 'inactive'", "Error: Cannot assign to read only property 'state'"},
        {"Tessel.Sync.Session.prototype.pause.call({})", "Error: Object is not a Session instance"},
        {"Tessel.Sync.Session.prototype.addConnectionNotification.call(user, function () {})",
         "Error: Object is not a Session instance"},
        {"Tessel.Sync.Session.call({})", "Error: Session cannot be called as a function"},
        {"Tessel.Sync.Session.call(session)", "undefined"},
        {"Tessel.Sync.User.call({})", "Error: User cannot be called as a function"},
        {"try { new Tessel.Sync.Session(); 'made' } catch (e) { e instanceof TypeError }", "true"},
        {"try { new Tessel.Sync.User(); 'made' } catch (e) { e instanceof TypeError }", "true"},
        {"[session instanceof Tessel.Sync.Session, user instanceof Tessel.Sync.Session].join()", "true,false"},
        // Marks that are not what a registration puts there.
        {"f = function () {}; Object.defineProperty(f, '_syncSession', {value: {}});"
         " Object.defineProperty(f, '_registrationToken', {value: 1}); session.removeProgressNotification(f)",
         "Error: Object is not a Session instance"},
        {"f = function () {}; f._syncSession = user; f._connectionNotificationToken = 0;"
         " session.removeConnectionNotification(f)",
         "Error: Object is not a Session instance"},
        {"f = function () {}; f._syncSession = 5; session.removeProgressNotification(f)",
         "Error: JS value must be of type 'object', got (5)"},
        {"f = function () {}; f._syncSession = null; session.removeProgressNotification(f)", "undefined"},
        {"w = function () {}; session._waitForUploadCompletion(w); session.removeProgressNotification(w)",
         "Error: JS value must be of type 'number', got (undefined)"},
    };
    // The rows share one session and its globals, and run in order. In the last one the wait puts
    // only _syncSession on w, so the removal finds a session but no _registrationToken and fails
    // on the number. With _syncSession null, or with no mark at all, a removal does nothing.
    for (auto& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(eval(c.source), c.expected);
    }
}

TEST_F(ScriptSession, PropertiesReadTheSession)
{
    open();
    EXPECT_EQ(eval("[session.state, session.connectionState, session.url, session.isConnected(),"
                   " session.user instanceof Tessel.Sync.User, session.user.identity].join()"),
              "active,disconnected," + shown_url("tessel://sync.example/~/db", "") + ",false,true,alice");
    // Only the keys the configuration has, as ordinary properties of a new object.
    EXPECT_EQ(eval("c = session.config; [Object.keys(c).join('/'), c.user.identity, c.url, c !== session.config,"
                   " delete c.url].join()"),
              "user/url,alice,tessel://sync.example/~/db,true,true");
    for (auto key : {"config", "user", "url", "state", "connectionState"}) {
        SCOPED_TRACE(key);
        // Object.keys lists own enumerable names only, so -1 means that walking over a Session
        // object does not show these properties.
        EXPECT_EQ(eval(std::string("Object.keys(session).indexOf('") + key + "')"), "-1");
    }

    change_connection(2);
    EXPECT_EQ(eval("[session.connectionState, session.isConnected()].join()"), "connected,true");
    change_connection(1);
    EXPECT_EQ(eval("[session.connectionState, session.isConnected()].join()"), "connecting,false");

    // Dying, it lingers until its changes are uploaded: still active.
    change_connection(2);
    // The script's Session object follows the session, not the reference
    // that kept it in use.
    std::weak_ptr<SyncSession> weak = m_session->weak_from_this();
    // The weak pointer watches the session without keeping it in use. No stop policy was given to
    // open, and dropping the last user then leaves the session Dying instead of gone; compare the
    // 'immediately' policy in the test of a gone session.
    m_session.reset();
    ASSERT_FALSE(weak.expired());
    ASSERT_EQ(weak.lock()->state(), SyncSession::PublicState::Dying);
    EXPECT_EQ(eval("[session.state, session.isConnected()].join()"), "active,true");
}

TEST_F(ScriptSession, ConfigGivesBackTheErrorFunctionAndTheHeaders)
{
    // The assignment inside the literal also leaves the function in the global onError, so the
    // getter's result can be compared by identity.
    open(", error: onError = function () {}, custom_http_headers: {'X-B': 'b', 'X-A': 'a'}");
    // The headers went in as X-B, X-A and come back sorted by name.
    EXPECT_EQ(eval("c = session.config; [Object.keys(c).join('/'), c.error === onError,"
                   " JSON.stringify(c.custom_http_headers)].join()"),
              "user/url/error/custom_http_headers,true,{\"X-A\":\"a\",\"X-B\":\"b\"}");
}

// Every member of a Session object whose session is gone answers neutrally,
// and examines no argument where the session is looked at first.
TEST_F(ScriptSession, AGoneSessionGivesNeutralAnswers)
{
    // The immediate stop policy makes the session end with its last user instead of lingering. The
    // pointer from open is a temporary that dies with this statement, which leaves m_session as
    // the last user.
    std::weak_ptr<SyncSession> weak = open(", _sessionStopPolicy: 'immediately'")->weak_from_this();
    // Registered while the session lives, so the function carries marks that lead to a session
    // which is gone by the time the removals below read them.
    evaluate("registered = function () {}; session.addProgressNotification('upload', 'reportIndefinitely', registered);"
             "session.addConnectionNotification(registered)");
    m_session.reset();
    ASSERT_TRUE(weak.expired());
    struct Case {
        const char* source;
        const char* expected;
    };
    // In the first row join() writes the undefined config, user and url as nothing, which leaves
    // only separators. Wrong arguments pass unnoticed where the session is looked up first, so
    // _waitForUploadCompletion(5) gives undefined; _overrideServer reads its arguments before the
    // session, so 5 as an address still throws.
    const std::vector<Case> cases = {
        {"[session.state, session.connectionState, session.config, session.user, session.url].join('|')",
         "invalid|disconnected|||"},
        {"session.config", "undefined"},
        {"[session.isConnected(), session.resume(), session.pause()].join()", "false,false,false"},
        {"session._waitForUploadCompletion(5)", "undefined"},
        {"session._waitForDownloadCompletion(5)", "undefined"},
        {"session.addProgressNotification(1, 2, 3)", "undefined"},
        {"session.addConnectionNotification(5)", "undefined"},
        {"session._simulateError('x', 5)", "undefined"},
        {"session._refreshAccessToken(1, 2, 3)", "undefined"},
        {"session.removeProgressNotification(registered)", "undefined"},
        {"session.removeConnectionNotification(registered)", "undefined"},
        // Counts are checked first, and the port whatever the session.
        {"session.pause(1)", "Error: Invalid arguments: 0 expected, but 1 supplied."},
        {"session._waitForUploadCompletion()", "Error: Invalid arguments: 1 expected, but 0 supplied."},
        {"session._overrideServer('h', 0)",
         "Error: Invalid port number. Expected an integer in the range 1-65,535, got '0'"},
        {"session._overrideServer(5, 80)", "Error: address must be of type 'string', got (5)"},
        {"session._overrideServer('h', 80)", "undefined"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(eval(c.source), c.expected);
    }
}

// The steps run in order: the label and the prefix have taken effect when the
// token turns out to be no string.
TEST_F(ScriptSession, RefreshAccessTokenAppliesItsStepsInOrder)
{
    // This handler only records the request and gives no token, so the session stays active
    // without a handle until a token comes.
    evaluate("Tessel.Sync.User._refreshAccessToken = function () { binds.push(arguments); }");
    auto session = open();
    ASSERT_EQ(eval("[binds.length, session.state].join()"), "1,active");
    ASSERT_EQ(handle_count(), 0u);

    EXPECT_EQ(eval("session._refreshAccessToken(5, 'tessel://sync.example/~/db', 'first', '/prefix')"),
              "Error: accessToken must be of type 'string', got (5)");
    EXPECT_EQ(session->config().url_prefix, util::Optional<std::string>("/prefix"));
    // The first token makes the handle, and the handle takes label and prefix from what the failed
    // call stored. Had that call checked the token first, both would be missing here.
    session->update_access_token("from-native", std::string("tessel://sync.example/~/db"));
    ASSERT_EQ(handle_count(), 1u);
    EXPECT_EQ(handle()->config.multiplex_identity, "first");
    EXPECT_EQ(handle()->config.service_identifier, "/prefix");

    // An undefined fourth argument leaves the prefix.
    EXPECT_EQ(eval("session._refreshAccessToken('again', 'tessel://other.example/~/db', 'second', undefined)"),
              "undefined");
    EXPECT_EQ(session->config().url_prefix, util::Optional<std::string>("/prefix"));
    // One make and one bind: the second token only refreshes the existing handle. Its new label
    // and URL make no second handle, and the bind address remains the first.
    EXPECT_EQ(client_log(), (std::vector<std::string>{"make", "bind tessel://sync.example/~/db from-native",
                                                      "refresh again", "cancel_reconnect_delay"}));
    EXPECT_EQ(eval("session.url"), shown_url("tessel://sync.example/~/db", "undefined"));
}

TEST_F(ScriptSession, OverrideServerReachesTheHandle)
{
    open();
    EXPECT_EQ(eval("session._overrideServer('127.0.0.1', 7800)"), "undefined");
    EXPECT_EQ(client_log().back(), "override 127.0.0.1:7800");
}

TEST_F(ScriptSession, SimulatedErrorsReachTheErrorCallbackInsideTheCall)
{
    // With clientResyncMode 'manual' a reset code is passed to the script as a ClientReset;
    // without that key the session handles it and the callback stays silent, as the next test
    // shows.
    open(", clientResyncMode: 'manual', error: function (session, error) {"
         " errors.push([session instanceof Tessel.Sync.Session, error.name, error.code, error.isFatal,"
         " error.category].join()); }");
    struct Case {
        const char* code;
        const char* expected;
    };
    // For example, 211.9 is cut to 211 before it is taken as a reset code, so it still gives a
    // ClientReset, and 1e12 exceeds the largest 32-bit value and becomes 2147483647. A simulated
    // error is not fatal, not even the reset.
    const std::vector<Case> cases = {
        // Cut toward zero, held to 32 bits; NaN is 0.
        {"203.9", "true,Error,203,false,tessel::sync::ProtocolError"},
        {"1e12", "true,Error,2147483647,false,tessel::sync::ProtocolError"},
        {"-1e12", "true,Error,-2147483648,false,tessel::sync::ProtocolError"},
        {"NaN", "true,Error,0,false,tessel::sync::ProtocolError"},
        // Errors the session absorbs reach no callback.
        {"100", ""},
        {"213", ""},
        {"211.9", "true,ClientReset,211,false,tessel::sync::ProtocolError"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.code);
        // errors is emptied, filled and read in one script run with no pump between, so a callback
        // that arrived later would leave the text empty and fail the rows that expect a call.
        EXPECT_EQ(eval(std::string("errors = []; session._simulateError(") + c.code + ", 'simulated');"
                       " errors.join('|')"),
                  c.expected);
    }
}

TEST_F(ScriptSession, AnAutomaticClientResetCallsNoErrorCallback)
{
    open(", error: function (session, error) { errors.push(error.code); }");
    EXPECT_EQ(eval("errors = []; session._simulateError(211, 'diverged'); [errors.length, session.state].join()"),
              "0,active");
    // The reset is handled by making a second handle, which is given a client reset configuration,
    // instead of by telling the script.
    EXPECT_EQ(handle_count(), 2u);
    EXPECT_TRUE(bool(handle()->config.client_reset_config));
}

TEST_F(ScriptSession, CompletionWaitsGetUndefinedOrAnErrorObject)
{
    open();
    // arguments.length tells a call with an explicit undefined from a call without arguments,
    // which would otherwise look the same.
    evaluate("got = []; function record(e) {"
             " got.push(arguments.length + ' ' + (e === undefined ? 'undefined' : JSON.stringify(e))); }"
             "up = function () { record.apply(null, arguments); };"
             "down = function () { record.apply(null, arguments); };"
             "session._waitForUploadCompletion(up); session._waitForDownloadCompletion(down)");
    // The flag picks which of the two waits ends, so after this and the pump got holds one entry;
    // the other wait stays open until the second call.
    complete_waits(true);
    EXPECT_EQ(eval("got.join('|')"), "");
    pump(1000);
    EXPECT_EQ(eval("got.join('|')"), "1 undefined");

    const auto reset = std::make_error_code(std::errc::connection_reset);
    complete_waits(false, reset);
    pump(1000);
    // The message and value of connection_reset depend on the platform, so the expected text is
    // put together from the error code itself.
    EXPECT_EQ(eval("got[1]"), "1 {\"message\":\"" + reset.message() + "\",\"errorCode\":" +
                                  std::to_string(reset.value()) + "}");

    // The mark: a Session object, fixed and hidden.
    EXPECT_EQ(eval("var d = Object.getOwnPropertyDescriptor(up, '_syncSession');"
                   " [d.value instanceof Tessel.Sync.Session, d.writable, d.enumerable, d.configurable,"
                   " Object.keys(up).length, d.value.state].join()"),
              "true,false,false,false,0,active");
}

// Pausing ends the waits with ECANCELED and reports the disconnection before
// it returns; resuming asks the script for a token before it returns.
TEST_F(ScriptSession, PauseAndResumeCallTheScriptInsideTheCall)
{
    open();
    // Connecting and pumping come before the listener is added, so that this change cannot turn up
    // in events.
    change_connection(2);
    pump(100);
    evaluate("events = [];"
             "session.addConnectionNotification(function (now, before) { events.push(before + '>' + now); });"
             "session._waitForUploadCompletion(function (e) { events.push('upload ' + e.errorCode); })");
    // Array elements are evaluated from left to right, so events is read after pause() has
    // returned; with no pump in between, both entries must have been made inside the call. The
    // disconnection comes first, then the cancelled wait.
    EXPECT_EQ(eval("[session.pause(), events.join('|'), session.state].join()"),
              "false,connected>disconnected|upload " + std::to_string(ECANCELED) + ",inactive");
    EXPECT_EQ(eval("n = binds.length; [session.resume(), binds.length - n, session.state].join()"), "false,1,active");
}

TEST_F(ScriptSession, ConnectionCallbacksFromTheClientThreadArriveWhenPumped)
{
    open();
    evaluate("events = []; c = function (now, before) { events.push(before + '>' + now); };"
             "session.addConnectionNotification(c)");
    // The first connection token is 0, so 0 marks a valid registration, and code that took a falsy
    // token for a missing one would overlook it.
    EXPECT_EQ(eval("var d = Object.getOwnPropertyDescriptor(c, '_connectionNotificationToken');"
                   " [d.value, d.writable, d.enumerable, d.configurable,"
                   " c._syncSession instanceof Tessel.Sync.Session].join()"),
              "0,false,false,false,true");
    // Both changes happen while the script thread does not turn. They are kept as two steps, each
    // with its own before and after, and not merged into disconnected>connected.
    change_connection(1);
    change_connection(2);
    EXPECT_EQ(eval("events.join('|')"), "");
    pump(1000);
    EXPECT_EQ(eval("events.join('|')"), "disconnected>connecting|connecting>connected");

    // Removed through another Session object of the same session.
    evaluate("user._sessionForOnDiskPath(path).removeConnectionNotification(c)");
    change_connection(1);
    pump(100);
    // Removing leaves the marks on the function, with the old token, so a mark does not prove that
    // a registration still exists.
    EXPECT_EQ(eval("[events.length, c._connectionNotificationToken, c._syncSession instanceof Tessel.Sync.Session]"
                   ".join()"),
              "2,0,true");
}

TEST_F(ScriptSession, ProgressNotificationsInBothModes)
{
    open();
    evaluate("seen = [];"
             "up = function (done, total) { seen.push('up ' + done + '/' + total); };"
             "down = function (done, total) { seen.push('down ' + done + '/' + total); };"
             "session.addProgressNotification('upload', 'reportIndefinitely', up);"
             "session.addProgressNotification('download', 'reportIndefinitely', down)");
    // Both lasting registrations get a token of at least 1, the later one the larger, which keeps
    // them apart from the 0 of the one-shot case below.
    EXPECT_EQ(eval("[up._registrationToken >= 1, down._registrationToken > up._registrationToken,"
                   " Object.keys(up).length].join()"),
              "true,true,0");
    // The first pair is the download, 5 of 10, and the second the upload, 1 of 4.
    report_progress(5, 10, 1, 4);
    pump(1000);
    report_progress(10, 10, 4, 4);
    pump(1000);
    // Sorting makes the result independent of which callback runs first. As text, 'down 10/10'
    // sorts before 'down 5/10', since '1' comes before '5'.
    EXPECT_EQ(eval("seen.sort().join('|')"), "down 10/10|down 5/10|up 1/4|up 4/4");

    // A one-shot registration whose work is done is called inside the add,
    // before it is marked, and keeps token 0.
    EXPECT_EQ(eval("seen = []; once = function (done, total) {"
                   " seen.push(done + '/' + total + ' ' + typeof once._registrationToken); };"
                   " session.addProgressNotification('upload', 'forCurrentlyOutstandingWork', once);"
                   " [seen.join(), once._registrationToken].join(' ')"),
              "4/4 undefined 0");

    // Removal goes through the marks, whichever Session object is used;
    // a function registered twice keeps its first token, so one removal
    // leaves the second registration.
    evaluate("other = user._sessionForOnDiskPath(path); other.removeProgressNotification(down);"
             "firstToken = up._registrationToken;"
             "session.addProgressNotification('upload', 'reportIndefinitely', up);"
             "session.removeProgressNotification(up); seen = []");
    // The second add did not overwrite the mark, so the removal took away the registration with
    // that first token. The token of the other one is not kept on the function, so it cannot be
    // removed through these marks.
    EXPECT_EQ(eval("up._registrationToken === firstToken"), "true");
    report_progress(12, 12, 6, 6);
    pump(1000);
    EXPECT_EQ(eval("seen.join('|')"), "up 6/6");
}

} // namespace

namespace {

// A script that opens a synchronized database against the loopback server,
// with the real sync client. The test reset at both ends; the database must
// be closed by the test body, as the reset refuses sessions in use.
class SyncedDatabase : public tessel::test::ScriptHost {
protected:
    SyncedDatabase()
    {
        evaluate("Tessel.clearTestState()");
    }
    ~SyncedDatabase() override
    {
        // The order matters: the globals are dropped first so that collect() can free the script
        // objects behind them, pump runs what is pending, the cached coordinators go next, and
        // only then is the state cleared. The loop wipes enumerable globals, so Tessel must not be
        // one of them, or the last call would find undefined.
        evaluate("for (const k of Object.keys(globalThis)) globalThis[k] = undefined");
        collect();
        pump(0);
        _impl::TesselCoordinator::clear_all_caches();
        evaluate("Tessel.clearTestState()");
    }

    // Turns the script thread's loop until `condition` (a script expression)
    // holds, at most ten seconds.
    bool pump_until(const std::string& condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The condition is evaluated again on every pass and must give the boolean true; a merely
        // truthy value such as 1 reads '1' and would keep the loop going until the deadline.
        while (eval(condition) != "true" && std::chrono::steady_clock::now() < deadline)
            pump(20);
        return eval(condition) == "true";
    }

    // As a member it is constructed before the constructor body and destroyed after the destructor
    // body, so the server is still there while the client's state is cleared.
    tessel::test::SyncTestServer server;
};

TEST_F(SyncedDatabase, AScriptOpensBindsWritesAndItsUploadCompletes)
{
    const std::string url = "tessel://127.0.0.1:" + std::to_string(server.port()) + "/~/items";
    server.set_required_token(std::string("access-for-alice"));
    // The handler is set before the database is opened, because the open calls it, and the token
    // it builds for alice is the one the server requires. The write comes before the wait, so
    // there is a change to upload. uploaded starts as null, which neither 'done' nor an error
    // message can be mistaken for.
    evaluate("binds = [];"
             "Tessel.Sync.User._refreshAccessToken = function (user, path, url) {"
             "  binds.push(url);"
             "  user._sessionForOnDiskPath(path)._refreshAccessToken('access-for-' + user.identity, url, 'label');"
             "};"
             "user = Tessel.Sync.User.createUser('http://auth.example', 'alice', 'refresh');"
             "db = new Tessel({schema: [{name: 'Item', properties: {name: 'string'}}],"
             "                 sync: {user: user, url: '" + url + "'}});"
             "session = db.syncSession;"
             "db.write(function () { db.create('Item', {name: 'first'}); });"
             "uploaded = null;"
             "session._waitForUploadCompletion(function (e) { uploaded = e === undefined ? 'done' : e.message; })");
    // The bind handler ran inside the open, on the script thread.
    EXPECT_EQ(eval("[binds.join(), session instanceof Tessel.Sync.Session, session.state].join()"),
              url + ",true,active");
    ASSERT_TRUE(pump_until("uploaded !== null"));
    EXPECT_EQ(eval("uploaded"), "done");
    EXPECT_GE(server.message_count("upload"), 1u);
    EXPECT_EQ(server.messages("bind").at(0).token, "access-for-alice");
    EXPECT_EQ(server.faults(), std::vector<std::string>{});
    // Once closed, the file has no session in use.
    EXPECT_EQ(eval("db.close(); db.syncSession"), "null");
}

} // namespace
