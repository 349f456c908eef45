// Tessel._asyncOpen against the loopback server: the checks made before
// anything starts, a download that ends in a database or an error, and an
// open cancelled before its download is done.
#include "js_sync_apps.hpp"

#include <sync/sync_manager.hpp>
#include <sync/sync_user.hpp>
#include <tessel/sync/protocol.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tessel;
using tessel::test::SyncApps;

namespace {

const char* const schema = "[{name: 'Item', properties: {label: 'string', count: 'int'}}]";

class ScriptAsyncOpen : public SyncApps {
protected:
    // `_asyncOpen` of `path` in app `index`; the global `task` is its task
    // and the global `done` (or `name`) the arguments and `this` of its
    // callback once called.
    std::string open(std::size_t index, const std::string& path, const std::string& name = "done")
    {
        return app(index).eval(name + " = undefined;"
                               "task = Tessel._asyncOpen({sync: " +
                               app(index).sync(path) + ", schema: " + schema +
                               "}, function (db, error) {"
                               "  if (db) track(db);"
                               "  globalThis." + name + " = {db: db, error: error, self: this}; });"
                               "typeof task.cancel + typeof task.addDownloadNotification");
    }

    // App `index` writes `count` items to `path` and waits until the server
    // has them.
    void write_items(std::size_t index, const std::string& path, int count, std::size_t label_size = 8)
    {
        app(index).evaluate("db = track(new Tessel({sync: " + app(index).sync(path) + ", schema: " + schema +
                            "}));"
                            "db.write(() => { for (let i = 0; i < " +
                            std::to_string(count) + "; i++) db.create('Item', {label: String(i).padStart(" +
                            std::to_string(label_size) + ", 'x'), count: i}); });"
                            "uploaded = false;"
                            "db.syncSession._waitForUploadCompletion(() => { uploaded = true; });");
        ASSERT_TRUE(pump_until_script(index, "uploaded"));
    }
};

TEST_F(ScriptAsyncOpen, RefusesAtOnceWithTheseTexts)
{
    auto& a = app(0);
    a.evaluate("cb = function () { called = true; }; called = false;");
    struct Case {
        std::string source;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"Tessel._asyncOpen()", "Error: JS value must be of type 'function', got (undefined)"},
        {"Tessel._asyncOpen({}, {}, cb)", "Error: Invalid arguments: at most 2 expected, but 3 supplied."},
        // The callback is checked before anything of the configuration is read.
        {"Tessel._asyncOpen({sync: 5}, 7)", "Error: JS value must be of type 'function', got (7)"},
        {"Tessel._asyncOpen(cb)", "Error: _asyncOpen can only be used on a synchronized Tessel."},
        {"Tessel._asyncOpen('some.tessel', cb)", "Error: _asyncOpen can only be used on a synchronized Tessel."},
        {"Tessel._asyncOpen({sync: true}, cb)", "Error: _asyncOpen can only be used on a synchronized Tessel."},
        {"Tessel._asyncOpen({sync: {user: {}, url: 'tessel://h/p'}}, cb)", "Error: Object is not a User instance"},
        {"Tessel._asyncOpen({sync: {user: user, url: 5}}, cb)", "Error: url must be of type 'string', got (5)"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(a.eval(c.source), c.expected);
    }
    EXPECT_EQ(a.eval("called"), "false");
}

TEST_F(ScriptAsyncOpen, AnInvalidatedUserIsRefusedBeforeAnythingStarts)
{
    // The configuration refuses the user before the open could answer through
    // the callback; no session is made.
    SyncManager::shared().get_existing_logged_in_user({"alice", "http://127.0.0.1:1/auth"})->invalidate();
    EXPECT_EQ(open(0, "/items"), "Error: User is no longer valid.");
    EXPECT_EQ(app(0).eval("done"), "undefined");
    EXPECT_FALSE(SyncManager::shared().has_existing_sessions());
}

// A local file where the synchronised one belongs cannot be opened: the
// open's own error is raised at once and no callback follows. (Only a
// synchronised file of an older history is moved aside, so no
// "IncompatibleSyncedTesselError" arises.)
TEST_F(ScriptAsyncOpen, AFileThatIsNoSynchronisedFileFailsAtOnce)
{
    auto user = SyncManager::shared().get_existing_logged_in_user({"alice", "http://127.0.0.1:1/auth"});
    const std::string path = SyncManager::shared().path_for_tessel(*user, app(0).url("/items"));
    app(0).evaluate(std::string("new Tessel({path: '") + path + "', schema: " + schema + "}).close()");
    EXPECT_EQ(app(0).eval("try { Tessel._asyncOpen({sync: " + app(0).sync("/items") +
                          "}, function () { called = true; }); 'opened' } catch (e) {"
                          " [e instanceof Error, e.message.startsWith(\"Unable to open a tessel at path '" +
                          path + "': Incompatible histories.\")].join() }"),
              "true,true");
    EXPECT_EQ(app(0).eval("typeof called"), "undefined");
}

// The server hands out its state in several STATE messages; the figures of
// those messages are the client's guesses and reach no callback: every call
// a script sees is a reliable one, here the finished download.
TEST_F(ScriptAsyncOpen, OpensWithTheServersObjectsAndReliableProgressOnly)
{
    write_items(0, "/items", 1200, 400);
    server.set_state_chunk_size(262144);
    server.set_state_from_history("/items", documents.path() + "/state-scratch.tessel");

    ASSERT_EQ(open(1, "/items"), "functionfunction");
    auto& b = app(1);
    b.evaluate("progress = []; task.addDownloadNotification((t, total) => progress.push([t, total]));");
    ASSERT_TRUE(pump_until_script(1, "done !== undefined"));
    std::size_t states = 0;
    for (auto& [connection, frame] : server.sent_messages())
        states += frame.compare(0, 6, "state ") == 0;
    EXPECT_GE(states, 2u);
    EXPECT_EQ(b.eval("[done.db instanceof Tessel, done.error, done.self === globalThis].join()"), "true,,true");
    EXPECT_EQ(b.eval("String(done.error)"), "null");
    EXPECT_EQ(b.eval("done.db.objects('Item').length"), "1200");
    EXPECT_EQ(b.eval("done.db.objects('Item').filtered('count == 7')[0].label"), std::string(399, 'x') + "7");
    // One call, with the figures of the first reliable report: the download
    // done.
    ASSERT_TRUE(pump_until_script(1, "progress.length > 0"));
    EXPECT_EQ(b.eval("progress.length === 1 && progress[0][0] >= progress[0][1] && progress[0][1] > 0"), "true")
        << b.eval("JSON.stringify(progress)");

    // After completion nothing is registered.
    b.evaluate("late = 0; task.addDownloadNotification(() => late++)");
    app(0).evaluate("db.write(() => db.create('Item', {label: 'more', count: -1}));"
                    "uploaded = false; db.syncSession._waitForUploadCompletion(() => { uploaded = true; });");
    ASSERT_TRUE(pump_until_script(0, "uploaded"));
    ASSERT_TRUE(pump_until_script(1, "done.db.objects('Item').length == 1201"));
    EXPECT_EQ(b.eval("late"), "0");
    EXPECT_TRUE(server.faults().empty());
}

TEST_F(ScriptAsyncOpen, ALaterFailureReachesTheCallbackWithCodeOne)
{
    server.fail_next("bind", test::ErrorReply{int(sync::ProtocolError::permission_denied), "Scripted denial"});
    ASSERT_EQ(open(0, "/items"), "functionfunction");
    ASSERT_TRUE(pump_until_script(0, "done !== undefined"));
    auto& a = app(0);
    EXPECT_EQ(a.eval("[typeof done.db, done.self === Tessel, Object.keys(done.error).join('/'), "
                     "done.error.errorCode, typeof done.error.message, done.error.message.length > 0].join()"),
              "undefined,true,message/errorCode,1,string,true");
}

TEST_F(ScriptAsyncOpen, CancelBeforeCompletionMeansNoCall)
{
    // The state request stays unanswered: the download cannot end.
    server.set_interceptor([](test::SyncTestServer&, const test::ClientMessage& message) {
        return message.keyword == "state_request" ? test::SyncTestServer::Verdict::ignore
                                                  : test::SyncTestServer::Verdict::handle;
    });
    ASSERT_EQ(open(0, "/items"), "functionfunction");
    ASSERT_TRUE(pump_until([&] { return server.message_count("state_request") >= 1; }));
    auto& a = app(0);
    EXPECT_EQ(a.eval("first = task; progressed = 0;"
                     "task.addDownloadNotification(() => progressed++);"
                     "[task.cancel(), task.cancel(), task.cancel(1, 2)].join()"),
              ",,");
    EXPECT_EQ(a.eval("task.addDownloadNotification(() => progressed++)"), "undefined");
    EXPECT_EQ(a.eval("task.addDownloadNotification()"), "Error: JS value must be of type 'function', got (undefined)");
    EXPECT_EQ(a.eval("task.addDownloadNotification(() => 0, 1)"),
              "Error: Invalid arguments: at most 1 expected, but 2 supplied.");

    // Another open, answered, ends after anything the first could still have
    // sent; the first never calls.
    server.set_interceptor(nullptr);
    server.set_state_from_history("/other", documents.path() + "/state-scratch.tessel");
    ASSERT_EQ(open(0, "/other", "second"), "functionfunction");
    ASSERT_TRUE(pump_until_script(0, "second !== undefined"));
    EXPECT_EQ(a.eval("[done, second.db instanceof Tessel, progressed].join()"), ",true,0");
}

} // namespace
