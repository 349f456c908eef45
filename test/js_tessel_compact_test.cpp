#include <js_tessel.hpp>

#include <support/script_host.hpp>

#include <impl/tessel_coordinator.hpp>
#include <shared_tessel.hpp>

#include <gtest/gtest.h>

#include <string>

using namespace tessel;
using tessel::test::ScriptDocuments;

namespace {

// `compact()` from a script: what keeps the file open besides the script's
// own handle, and what the script learns of it.
class ScriptCompact : public ScriptDocuments {
protected:
    // Opens `name` as `db` with 20 objects, their listener `heard` counting
    // deliveries.
    void open(const std::string& name)
    {
        evaluate("var heard = 0; var db = new Tessel({path: '" + name + "', schema: [{name: 'N', properties:"
                 " {v: 'int'}}]}); db.write(() => { for (let i = 0; i < 20; i++) db.create('N', {v: i}) });"
                 "var count = () => { heard++ };");
    }
    // Runs the script's loop until `condition` holds, for at most 10 s.
    bool pump_until(const std::string& condition)
    {
        for (int i = 0; i < 1000; ++i) {
            if (eval(condition) == "true")
                return true;
            pump(10);
        }
        return eval(condition) == "true";
    }
};

// The helper sessions that notifiers run on end once nothing needs them:
// after live queries were read, and after the only collection or object
// listener was removed, `compact()` compacts at once. A listener still
// registered keeps them, and the script learns that this is why.
TEST_F(ScriptCompact, AnswersTrueOnceNoListenerNeedsTheHelperSessions)
{
    struct Case {
        const char* what;
        const char* app; // run before compact(); may pump with `wait(condition)`
        const char* outcome; // compact()'s answer and whyNotCompacted
    } cases[] = {
        {"nothing", "", "true null"},
        {"a filtered results read", "var r = db.objects('N').filtered('v > 3'); r[0].v; r.length", "true null"},
        {"a sorted results read", "var r = db.objects('N').sorted('v', true); r[0].v", "true null"},
        {"both, read again after a commit",
         "var a = db.objects('N').filtered('v > 3'), b = db.objects('N').sorted('v'); a[0]; b[0];"
         " db.write(() => db.create('N', {v: 99})); a[1]; b[1]",
         "true null"},
        {"a collection listener removed",
         "var r = db.objects('N').filtered('v < 5'); r.addListener(count); wait('heard > 0'); r.removeListener(count)",
         "true null"},
        {"an object listener removed with removeAllListeners",
         "var o = db.objects('N')[3]; o.addListener(count); wait('heard > 0'); o.removeAllListeners()", "true null"},
        {"an object and a collection listener, both removed",
         "var o = db.objects('N')[1], r = db.objects('N'); o.addListener(count); r.addListener(count);"
         " wait('heard > 1'); o.removeListener(count); r.removeAllListeners()",
         "true null"},
        {"a database listener", "db.addListener('change', count); db.write(() => {})", "true null"},
        {"a collection listener", "var r = db.objects('N'); r.addListener(count); wait('heard > 0')",
         "false listener"},
        {"an object listener", "var o = db.objects('N')[0]; o.addListener(count); wait('heard > 0')",
         "false listener"},
        {"a listener not yet called", "var r = db.objects('N').sorted('v'); r.addListener(count)",
         "false listener"},
    };
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        open("c" + std::to_string(++n) + ".tessel");
        // The app's steps, split where it waits for its loop.
        std::string app = c.app;
        for (;;) {
            size_t at = app.find("wait('");
            std::string step = app.substr(0, at);
            if (!step.empty())
                evaluate(step);
            if (at == std::string::npos)
                break;
            size_t end = app.find("')", at);
            ASSERT_TRUE(pump_until(app.substr(at + 6, end - at - 6)));
            app = app.substr(end + 2);
            if (!app.empty() && app[0] == ';')
                app = app.substr(1);
        }
        EXPECT_EQ(eval("db.compact() + ' ' + db.whyNotCompacted"), c.outcome);
        // Compacted, the database reads and writes on, listeners included.
        EXPECT_EQ(eval("db.write(() => db.create('N', {v: 7})); db.objects('N').filtered('v == 7').length"), "2");
        evaluate("db.close()");
    }
}

// Removing the listener that refused a compaction lets the next one
// compact, and the results read before it are invalidated either way; new
// ones read and listen as before.
TEST_F(ScriptCompact, RemovingTheListenerThatRefusedLetsTheNextCompact)
{
    open("l.tessel");
    evaluate("var r = db.objects('N').filtered('v >= 10'); r.addListener(count)");
    ASSERT_TRUE(pump_until("heard == 1"));
    EXPECT_EQ(eval("db.compact() + ' ' + db.whyNotCompacted"), "false listener");
    evaluate("r.removeListener(count)");
    EXPECT_EQ(eval("db.compact() + ' ' + db.whyNotCompacted"), "true null");
    EXPECT_EQ(eval("try { r.length } catch (e) { e.message }"), "Access to invalidated Results objects");
    EXPECT_EQ(eval("try { r.addListener(count); 'added' } catch (e) { e.message }"),
              "Access to invalidated Results objects");
    evaluate("var s = db.objects('N').filtered('v >= 10'); heard = 0; s.addListener(count)");
    ASSERT_TRUE(pump_until("heard == 1"));
    evaluate("db.write(() => db.create('N', {v: 50}))");
    ASSERT_TRUE(pump_until("heard == 2"));
    EXPECT_EQ(eval("s.length"), "11");
}

// Another session on the file refuses a compaction whatever the script
// does: a handle of the path opened apart from the script's.
TEST_F(ScriptCompact, AnotherSessionRefusesAndIsNamed)
{
    open("s.tessel");
    Tessel::Config config;
    config.path = documents.path() + "/s.tessel";
    config.cache = false;
    auto other = Tessel::get_shared_tessel(config);
    EXPECT_EQ(eval("db.compact() + ' ' + db.whyNotCompacted"), "false session");
    other->close();
    EXPECT_EQ(eval("db.compact() + ' ' + db.whyNotCompacted"), "true null");
}

// Two `new Tessel` of one path in one script are two openings of one
// handle: both see every write at once, each closes on its own, and the
// handle, with what was read through either, lives until the last closes.
// While both are open neither compacts: that would invalidate what the
// other holds.
TEST_F(ScriptCompact, TwoOpeningsOfAPathShareAHandleAndCloseOneByOne)
{
    open("two.tessel");
    evaluate("var db2 = new Tessel({path: 'two.tessel'}); var kept = db2.objects('N').filtered('v < 3');");
    EXPECT_EQ(eval("db.write(() => db.create('N', {v: 1})); kept.length"), "4");
    EXPECT_EQ(eval("db.compact() + ' ' + db.whyNotCompacted + ' ' + kept.length"), "false database 4");
    EXPECT_EQ(eval("db2.compact() + ' ' + db2.whyNotCompacted"), "false database");
    EXPECT_EQ(eval("db.close(); [db.isClosed, db2.isClosed, db.path === db2.path, kept.length].join()"),
              "true,false,true,4");
    EXPECT_EQ(eval("try { db.objects('N') } catch (e) { e.message }"), "Cannot access tessel that has been closed.");
    EXPECT_EQ(eval("db.close(); db2.objects('N').length"), "21");
    EXPECT_EQ(eval("db2.compact() + ' ' + db2.whyNotCompacted"), "true null");
    EXPECT_EQ(eval("db2.close(); db2.isClosed"), "true");
    EXPECT_EQ(eval("try { kept.length } catch (e) { e.message }"), "Access to invalidated Results objects");
    // An opening the script let go of without closing it no longer counts
    // once the collector has taken it.
    evaluate("var db3 = new Tessel({path: 'two.tessel'}); (function () { new Tessel({path: 'two.tessel'}) })()");
    EXPECT_EQ(eval("db3.compact() + ' ' + db3.whyNotCompacted"), "false database");
    collect();
    EXPECT_EQ(eval("db3.compact() + ' ' + db3.whyNotCompacted"), "true null");
}

} // namespace
