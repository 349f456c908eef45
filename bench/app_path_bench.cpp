// What an app meets at scale, through the binding as a script does it: a
// write of n new objects with an integer primary key on a file already
// holding n, cancelled and ended in a throw; deleting the half of n objects
// a query selects; and a migration that read the new database and failed,
// retried at once in the same process. The same with link lists: n new
// objects each created with a one-element list of a committed object, the
// write cancelled; deleting the half of n objects with lists after the
// script read each list's length once; and a sorted results listener's wait
// for the change set of a write that deletes half of its objects. Every
// created object keeps its script wrapper (and so its row accessor, and the
// list's accessor where the script read it) alive through the timed part, as
// it does in an app between collections. And elements of lists built with
// push: n objects, each pushed into one of n / 1,000 lists as it is made,
// without and with an int or a string primary key, with and without a
// listener on the lists' owners; then the odd half deleted, one object at a
// time from the script's own array and all at once through a query.
//
// Bars (met/missed): at 100,000 the cancel and the throw each within 2x the
// write, and the cancel of new objects with link lists within 2x their
// creation; at 80,000 each deletion (with and without read lists) within 2x
// creating the objects, and 8x the objects (10,000 to 80,000) within 16x the
// time; at 40,000 each timing within 2x creating + 300 ms; the retry opens
// at every size; the listener's wait at 200,000 objects within 16x its wait
// at 25,000; at 100,000 each deletion of pushed list elements within 2x
// creating them.
//
// And the held-back app: 100,000 objects linked and listed, with listeners on
// a sorted, a filtered and a plain collection, a list and a sorted list,
// whose odd half is deleted; every listener called within 2x creating the
// objects + 300 ms after the commit, each change set exact. The same app
// once more after it read every object's backlinks (a view of its own per
// object, all of them registered on the one table), with the same bar.
//
// And the same linked and listed objects, all in one owner's list, without
// and with listeners on five collections, the odd half deleted one by one
// from the script's array; at 100,000 within 2x creating them + 300 ms.
//
// Usage: app_path_bench [runs] [part...], the parts "chain", "each", "keyed",
// "commit", "held", "held-back" and "app" (the cases above), all when none
// is named.

#include <js_tessel.hpp>
#include <jsc/jsc_init.hpp>
#include <jsc/jsc_types.hpp>

#include <impl/tessel_coordinator.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/history.hpp>
#include <tessel/link_view.hpp>
#include <util/run_loop.hpp>

#include "bench_dir.hpp"
#include "bench_script.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

using namespace tessel;

namespace {

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "app_path_bench: %s\n", what.c_str());
    std::exit(1);
}

// A fresh context over a fresh Documents directory for each measurement,
// so that no run inherits another's wrappers or files.
class Script {
public:
    Script()
    {
        setenv("TESSEL_DOCUMENTS_DIR", m_dir.path.c_str(), 1);
        m_ctx = JSGlobalContextCreate(nullptr);
        js::initialize_in_context(m_ctx);
        bench::run_script(m_ctx, "var now = () => Date.now();");
    }
    ~Script()
    {
        JSGlobalContextRelease(m_ctx);
        _impl::TesselCoordinator::clear_all_caches();
        unsetenv("TESSEL_DOCUMENTS_DIR");
    }
    double number(const std::string& source)
    {
        return JSValueToNumber(m_ctx, bench::run_script(m_ctx, source), nullptr);
    }
    void run(const std::string& source)
    {
        bench::run_script(m_ctx, source);
    }
    std::string text(const std::string& source)
    {
        JSStringRef text = JSValueToStringCopy(m_ctx, bench::run_script(m_ctx, source), nullptr);
        return jsc::String::adopt(text).str();
    }
    // Runs the loop until the expression `done` holds: a listener was
    // called. Fails after a minute, or the time given.
    void pump_until(const std::string& done, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        auto loop = util::RunLoop::current();
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (number(done) == 0) {
            if (std::chrono::steady_clock::now() > deadline)
                fail("the listener was not called: " + done);
            loop->run_once(std::chrono::milliseconds(1));
        }
    }

private:
    bench::BenchDir m_dir;
    JSGlobalContextRef m_ctx;
};

struct CancelTimes {
    double write, cancel, thrown_write, thrown;
};

// n objects with an int primary key committed, then n more in a write that
// is cancelled, and again in a write ended by a throw.
CancelTimes cancel_run(int n)
{
    Script s;
    std::string N = std::to_string(n);
    s.run("var db = new Tessel({path: 'c.tessel', schema: [{name: 'P', primaryKey: 'id',"
          " properties: {id: 'int', v: 'int'}}]});"
          "db.write(() => { for (let i = 0; i < " + N + "; ++i) db.create('P', {id: i, v: i}) });"
          "var made = [];");
    CancelTimes t;
    t.write = s.number("var t0 = now(); db.beginTransaction();"
                       "for (let i = " + N + "; i < 2 * " + N + "; ++i) made.push(db.create('P', {id: i, v: i}));"
                       "now() - t0");
    t.cancel = s.number("t0 = now(); db.cancelTransaction(); now() - t0");
    if (s.number("db.objects('P').length") != n || s.number("made.filter(o => o.isValid()).length") != 0)
        fail("the cancel left objects behind");
    s.run("made = []; var ended = 0;");
    double total = s.number("t0 = now(); try { db.write(() => {"
                            " for (let i = " + N + "; i < 2 * " + N + "; ++i) made.push(db.create('P', {id: i, v: i}));"
                            " ended = now(); throw new Error('import failed') }) } catch (e) {} now() - t0");
    t.thrown_write = s.number("ended - t0");
    t.thrown = total - t.thrown_write;
    if (s.number("db.objects('P').length") != n || s.number("made.filter(o => o.isValid()).length") != 0)
        fail("the write ended by a throw left objects behind");
    return t;
}

// n new objects, each with a list of one committed object, in a write that
// is cancelled.
CancelTimes cancel_lists_run(int n)
{
    Script s;
    std::string N = std::to_string(n);
    s.run("var db = new Tessel({path: 'cl.tessel', schema: [{name: 'Tag', properties: {name: 'string'}},"
          " {name: 'Item', properties: {v: 'int', tags: 'Tag[]'}}]});"
          "var tag; db.write(() => { tag = db.create('Tag', {name: 't'}) }); var made = [];");
    CancelTimes t{};
    t.write = s.number("var t0 = now(); db.beginTransaction();"
                       "for (let i = 0; i < " + N + "; ++i) made.push(db.create('Item', {v: i, tags: [tag]}));"
                       "now() - t0");
    t.cancel = s.number("t0 = now(); db.cancelTransaction(); now() - t0");
    if (s.number("db.objects('Item').length") != 0 || s.number("made.filter(o => o.isValid()).length") != 0 ||
        s.number("tag.isValid() && db.objects('Tag').length") != 1)
        fail("the cancel of objects with lists left objects behind");
    return t;
}

struct DeleteTimes {
    double create, remove;
};

// n objects, each with a list of a tag of its own, each list's length read
// once by the script, then the half a query selects deleted. (Tags shared by
// many objects would add the search of each tag's backlinks per removed
// object, which is the data's cost and the same whether the lists were read
// or not.)
DeleteTimes delete_lists_run(int n)
{
    Script s;
    std::string N = std::to_string(n);
    s.run("var db = new Tessel({path: 'dl.tessel', schema: [{name: 'Tag', properties: {name: 'string'}},"
          " {name: 'R', properties: {v: 'int', e: 'int', tags: 'Tag[]'}}]}); var made = [];");
    DeleteTimes t;
    t.create = s.number("var t0 = now(); db.write(() => { for (let i = 0; i < " + N + "; ++i)"
                        " made.push(db.create('R', {v: i, e: i % 2, tags: [{name: 't' + i}]})) }); now() - t0");
    if (s.number("made.reduce((sum, o) => sum + o.tags.length, 0)") != n)
        fail("the lists were not read");
    t.remove = s.number("t0 = now(); db.write(() => db.delete(db.objects('R').filtered('e == 0'))); now() - t0");
    if (s.number("db.objects('R').length") != n / 2 ||
        s.number("made.filter(o => o.isValid() && o.e === 1 && o.tags.length === 1 &&"
                 " o.tags[0].name === 't' + o.v).length") != n / 2 ||
        s.number("db.objects('Tag').length") != n)
        fail("the deletion of objects with read lists removed the wrong objects or lists");
    return t;
}

// A listener of n objects sorted; one write deletes the odd half. Returns
// the time from the end of the write to the listener's call with its change
// set.
double listener_run(int n)
{
    Script s;
    std::string N = std::to_string(n);
    s.run("var db = new Tessel({path: 'n.tessel', schema: [{name: 'R', properties: {v: 'int', e: 'int'}}]});"
          "db.write(() => { for (let i = 0; i < " + N + "; ++i) db.create('R', {v: i, e: i % 2}) });"
          "var sorted = db.objects('R').sorted('v'); var calls = 0, deletions = -1, left = -1;"
          "sorted.addListener((c, changes) => { if (++calls === 2) {"
          " deletions = changes.deletions.length; left = c.length } });");
    s.pump_until("calls === 1 ? 1 : 0");
    s.run("db.write(() => db.delete(db.objects('R').filtered('e == 0')))");
    auto written = std::chrono::steady_clock::now();
    s.pump_until("calls === 2 ? 1 : 0");
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - written).count();
    if (s.number("deletions") != n / 2 || s.number("left") != n / 2 ||
        s.number("sorted.filtered('e == 0').length") != 0)
        fail("the listener's change set is not the deletion");
    return ms;
}

DeleteTimes delete_run(int n)
{
    Script s;
    std::string N = std::to_string(n);
    s.run("var db = new Tessel({path: 'd.tessel', schema: [{name: 'R', properties: {v: 'int', e: 'int'}}]});"
          "var made = [];");
    DeleteTimes t;
    t.create = s.number("var t0 = now(); db.write(() => { for (let i = 0; i < " + N +
                        "; ++i) made.push(db.create('R', {v: i, e: i % 2})) }); now() - t0");
    t.remove = s.number("t0 = now(); db.write(() => db.delete(db.objects('R').filtered('e == 0'))); now() - t0");
    if (s.number("db.objects('R').length") != n / 2 || s.number("db.objects('R').filtered('e == 0').length") != 0 ||
        s.number("made.filter(o => o.isValid() && o.e === 1 && o.v % 2 === 1).length") != n / 2)
        fail("the deletion removed the wrong objects");
    return t;
}

struct PushTimes {
    double create, each, query;
};

// n objects pushed into lists of 1,000 as they are made, with the key
// ("none", "int" or "string"), then the odd half deleted one object at a
// time from the script's array; again, deleted through a query. With a
// listener on the lists' owners, which must hear of every list's deletions.
PushTimes push_delete_run(int n, const std::string& key, bool listener)
{
    PushTimes t{};
    for (bool each : {true, false}) {
        Script s;
        std::string N = std::to_string(n);
        s.run("var key = '" + key + "', n = " + N + ";"
              "var db = new Tessel({path: 'p.tessel', schema: [Object.assign({name: 'E', properties: {id: key === "
              " 'string' ? 'string' : 'int', v: 'int', e: 'int'}}, key === 'none' ? {} : {primaryKey: 'id'}),"
              " {name: 'O', properties: {k: 'int', items: 'E[]'}}]});"
              "var made = [], owners = [], calls = 0, heard = 0;");
        double create = s.number("var t0 = now(); db.write(() => { let o; for (let i = 0; i < n; ++i) {"
                                 " if (i % 1000 === 0) owners.push(o = db.create('O', {k: i}));"
                                 " const e = db.create('E', {id: key === 'string' ? 's' + i : i, v: i, e: i % 2});"
                                 " o.items.push(e); made.push(e) } }); now() - t0");
        if (listener) {
            s.run("var owned = db.objects('O'); owned.addListener((c, changes) => { ++calls;"
                  " if (changes.modifications.length) heard = changes.modifications.length })");
            s.pump_until("calls");
        }
        double remove = s.number(each ? "t0 = now(); db.write(() => { for (const e of made) if (e.e === 1) db.delete(e) });"
                                        " now() - t0"
                                      : "t0 = now(); db.write(() => db.delete(db.objects('E').filtered('e == 1')));"
                                        " now() - t0");
        if (s.number("db.objects('E').length") != n / 2 || s.number("made.filter(e => e.isValid()).length") != n / 2 ||
            s.number("owners.every(o => o.items.length === 500 &&"
                     " Array.from(o.items).every((e, i) => e.v === o.k + 2 * i)) ? 1 : 0") != 1)
            fail("the deletion of pushed list elements removed the wrong objects or links");
        if (listener)
            s.pump_until("heard === n / 1000 ? 1 : 0");
        t.create = each ? create : std::min(t.create, create);
        (each ? t.each : t.query) = remove;
    }
    return t;
}

// n objects, each linking to the one before and listing the two before, all
// of them in one owner's list; without listeners, or with listeners on the
// objects sorted, filtered and plain, on the list and on the list sorted. The
// odd half deleted one object at a time from the script's own array in one
// write, as an app deleting what it holds does.
struct EachTimes {
    double create, remove;
};

EachTimes each_delete_run(int n, bool listeners)
{
    Script s;
    s.run("var n = " + std::to_string(n) + ";"
          "var db = new Tessel({path: 'each.tessel', schema: [{name: 'N', properties: {v: 'int', e: 'int',"
          " prev: 'N', near: 'N[]'}}, {name: 'Box', properties: {items: 'N[]'}}]});"
          "var made = [], box, calls = 0;");
    EachTimes t{};
    t.create = s.number("var t0 = now(); db.write(() => { box = db.create('Box', {items: []});"
                        " for (let i = 0; i < n; ++i) {"
                        " const o = db.create('N', {v: i, e: i % 2, prev: i > 0 ? made[i - 1] : null});"
                        " if (i > 0) o.near.push(made[i - 1]); if (i > 1) o.near.push(made[i - 2]);"
                        " box.items.push(o); made.push(o) } }); now() - t0");
    if (listeners) {
        s.run("var all = db.objects('N');"
              "[all.sorted('v'), all.filtered('v >= ' + n / 4), all, box.items, box.items.sorted('v')]"
              ".forEach(r => r.addListener(() => ++calls));");
        s.pump_until("calls === 5 ? 1 : 0");
    }
    t.remove = s.number("t0 = now(); db.write(() => { for (let i = 1; i < n; i += 2) db.delete(made[i]) });"
                        " now() - t0");
    if (listeners)
        s.pump_until("calls === 10 ? 1 : 0");
    if (s.number("db.objects('N').length") != n / 2 || s.number("box.items.length") != n / 2 ||
        s.number("made.filter((o, i) => o.isValid() === (i % 2 === 0)).length") != n ||
        s.number("Array.from(box.items).every((o, k) => o.v === 2 * k && o.prev === null &&"
                 " o.near.length === (o.v > 1 ? 1 : 0) && (o.v < 2 || o.near[0].v === o.v - 2)) ? 1 : 0") != 1)
        fail("the deletion one by one removed the wrong objects or links");
    return t;
}

// n objects, each linking to the one made before it and listing the two
// before it (pushed one by one), with the key ("none", "int" or "string");
// the odd half deleted through a filtered result. With listeners on several
// results, whose calls after the commit are timed too.
struct ChainTimes {
    double create, remove, heard;
};

ChainTimes chain_delete_run(int n, const std::string& key, bool listeners)
{
    Script s;
    std::string N = std::to_string(n);
    s.run("var key = '" + key + "', n = " + N + ";"
          "var db = new Tessel({path: 'ch.tessel', schema: [Object.assign({name: 'N', properties: {id: key === "
          " 'string' ? 'string' : 'int', v: 'int', e: 'int', prev: 'N', near: 'N[]'}},"
          " key === 'none' ? {} : {primaryKey: 'id'})]});"
          "var made = [], calls = [0, 0, 0], heard = [0, 0, 0];");
    ChainTimes t{};
    t.create = s.number("var t0 = now(); db.write(() => { for (let i = 0; i < n; ++i) {"
                        " const o = db.create('N', {id: key === 'string' ? 's' + i : i, v: i, e: i % 2,"
                        " prev: i > 0 ? made[i - 1] : null});"
                        " if (i > 0) o.near.push(made[i - 1]); if (i > 1) o.near.push(made[i - 2]);"
                        " made.push(o) } }); now() - t0");
    if (listeners) {
        s.run("var all = db.objects('N'), even = all.filtered('e == 0'), sorted = all.sorted('v');"
              "[all, even, sorted].forEach((r, k) => r.addListener((c, changes) => {"
              " if (++calls[k] === 2) heard[k] = changes.deletions.length }));");
        s.pump_until("calls.every(c => c === 1) ? 1 : 0");
    }
    t.remove = s.number("t0 = now(); db.write(() => db.delete(db.objects('N').filtered('e == 1'))); now() - t0");
    if (listeners) {
        auto written = std::chrono::steady_clock::now();
        s.pump_until("calls.every(c => c === 2) ? 1 : 0");
        t.heard = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - written).count();
        // Unsorted results count the objects moved into the deleted ones'
        // places as deleted and inserted again.
        if (s.number("heard[0] >= n / 2 && heard[1] < n / 2 && heard[2] === n / 2 ? 1 : 0") != 1)
            fail("the listeners' change sets are not the deletion: " +
                 std::to_string(s.number("heard[0]")) + " " + std::to_string(s.number("heard[1]")) + " " +
                 std::to_string(s.number("heard[2]")));
    }
    // An even object's link and list named odd objects only where they
    // were its neighbours: the link went null, the list kept the even one.
    if (s.number("db.objects('N').length") != n / 2 ||
        s.number("made.filter(o => o.isValid() && o.e === 0 && o.prev === null &&"
                 " o.near.length === (o.v > 1 ? 1 : 0) && (o.v < 2 || o.near[0].v === o.v - 2)).length") != n / 2)
        fail("the deletion of linked objects removed the wrong objects or links");
    return t;
}

// The app held back by late listeners: n objects, each linking to the one
// before and listing the two before, all of them in one owner's list; with
// listeners on the objects sorted, filtered and plain, on the owner's list
// and on that list sorted; then the odd half deleted through a query. Sorted
// by v every object keeps its place; sorted by g, one of five groups, or by
// e, a flag the objects left all share, ties go by row, and the rows moved
// into the deleted ones' places reorder them. Times from the end of the
// write until every listener was called. Each change set, applied to the
// collection as its listener last saw it, must give the collection as it is
// now, and the modifications must be exactly the objects that lost a link
// and a list entry: every even one but the first (a moved row counts as
// modified besides deleted and inserted). With read_backlinks the script
// first reads every object's backlinks (its "back", the object after it)
// once.
struct HeldTimes {
    double create, remove, heard;
    std::string counts; // the plain collection's deletions/insertions/modifications
};

HeldTimes held_app_run(int n, const std::string& sort_key, bool read_backlinks = false)
{
    Script s;
    s.run("var n = " + std::to_string(n) + ", sortKey = '" + sort_key + "';"
          "var db = new Tessel({path: 'held.tessel', schema: [{name: 'N', properties: {v: 'int', e: 'int', g: 'int',"
          " prev: 'N', near: 'N[]', back: {type: 'linkingObjects', objectType: 'N', property: 'prev'}}},"
          " {name: 'Box', properties: {items: 'N[]'}}]});"
          "var made = [], box;");
    HeldTimes t{};
    t.create = s.number("var t0 = now(); db.write(() => { box = db.create('Box', {items: []});"
                        " for (let i = 0; i < n; ++i) {"
                        " const o = db.create('N', {v: i, e: i % 2, g: i % 5, prev: i > 0 ? made[i - 1] : null});"
                        " if (i > 0) o.near.push(made[i - 1]); if (i > 1) o.near.push(made[i - 2]);"
                        " box.items.push(o); made.push(o) } }); now() - t0");
    s.run("var all = db.objects('N');"
          "var watched = [all.sorted(sortKey), all.filtered('v >= ' + n / 4), all, box.items,"
          " box.items.sorted(sortKey)];"
          "var calls = watched.map(() => 0), before = [], changes = [];"
          "watched.forEach((r, k) => r.addListener((c, ch) => { if (++calls[k] === 2) changes[k] = ch }));");
    s.pump_until("calls.every(c => c === 1) ? 1 : 0");
    if (read_backlinks && s.number("made.reduce((sum, o) => sum + o.back.length, 0)") != n - 1)
        fail("the held app's objects read the wrong backlinks");
    s.run("before = watched.map(r => Array.from(r, o => o.v));");
    t.remove = s.number("t0 = now(); db.write(() => db.delete(db.objects('N').filtered('e == 1'))); now() - t0");
    auto written = std::chrono::steady_clock::now();
    // Long enough to time a quadratic search of the sorted change sets.
    s.pump_until("calls.every(c => c === 2) ? 1 : 0", std::chrono::minutes(10));
    t.heard = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - written).count();
    s.run("function exact(old, ch, now) {"
          " const gone = new Uint8Array(old.length), put = new Uint8Array(now.length);"
          " for (const i of ch.deletions) {"
          "  if (i === null || i >= old.length || gone[i]) return 'deletions'; gone[i] = 1 }"
          " for (const i of ch.insertions) { if (i >= now.length || put[i]) return 'insertions'; put[i] = 1 }"
          " const kept = old.filter((v, i) => !gone[i]);"
          " let k = 0;"
          " for (let i = 0; i < now.length; ++i) { const v = put[i] ? now[i] : kept[k++];"
          "  if (v !== now[i]) return 'the object at ' + i }"
          " if (k !== kept.length) return 'the length';"
          " const changed = v => v > 0 && v % 2 === 0, stays = new Set(now);"
          " const newMods = new Set(ch.newModifications), oldMods = new Set(ch.modifications);"
          " if (ch.newModifications.some(i => !changed(now[i]))) return 'an unchanged object modified (new)';"
          " if (ch.modifications.some(i => !changed(old[i]) || !stays.has(old[i])))"
          "  return 'an unchanged object modified (old)';"
          " if (now.some((v, i) => changed(v) && !put[i] && !newMods.has(i))) return 'a change missed (new)';"
          " if (old.some((v, i) => changed(v) && !gone[i] && !oldMods.has(i))) return 'a change missed (old)';"
          " return '' }"
          "var verdicts = watched.map((r, k) => exact(before[k], changes[k], Array.from(r, o => o.v)));");
    for (int k = 0; k < 5; ++k) {
        std::string v = s.text("verdicts[" + std::to_string(k) + "]");
        if (!v.empty())
            fail("listener " + std::to_string(k) + "'s change set does not turn the old collection into the new: " +
                 v);
    }
    t.counts = std::to_string(long(s.number("changes[2].deletions.length"))) + "/" +
               std::to_string(long(s.number("changes[2].insertions.length"))) + "/" +
               std::to_string(long(s.number("changes[2].modifications.length")));
    if (s.number("db.objects('N').length") != n / 2 || s.number("box.items.length") != n / 2)
        fail("the deletion of the held app's objects removed the wrong objects");
    return t;
}

// n objects with the key, each with a one-element list of a tag of its own,
// every list read by the script; the odd half deleted through a query.
DeleteTimes keyed_read_lists_run(int n, const std::string& key)
{
    Script s;
    std::string N = std::to_string(n);
    s.run("var key = '" + key + "', n = " + N + ";"
          "var db = new Tessel({path: 'kl.tessel', schema: [{name: 'Tag', properties: {name: 'string'}},"
          " Object.assign({name: 'R', properties: {id: key === 'string' ? 'string' : 'int', v: 'int', e: 'int',"
          " tags: 'Tag[]'}}, key === 'none' ? {} : {primaryKey: 'id'})]}); var made = [];");
    DeleteTimes t;
    t.create = s.number("var t0 = now(); db.write(() => { for (let i = 0; i < n; ++i)"
                        " made.push(db.create('R', {id: key === 'string' ? 's' + i : i, v: i, e: i % 2,"
                        " tags: [{name: 't' + i}]})) }); now() - t0");
    if (s.number("made.reduce((sum, o) => sum + o.tags.length, 0)") != n)
        fail("the lists were not read");
    t.remove = s.number("t0 = now(); db.write(() => db.delete(db.objects('R').filtered('e == 1'))); now() - t0");
    if (s.number("db.objects('R').length") != n / 2 ||
        s.number("made.filter(o => o.isValid() && o.e === 0 && o.tags.length === 1 &&"
                 " o.tags[0].name === 't' + o.v).length") != n / 2)
        fail("the deletion of keyed objects with read lists removed the wrong objects or lists");
    return t;
}

// Commits that each remove one row of a table that `lists` link lists of
// four entries point into; the median commit, against a commit that sets a
// value. Through the core, as the binding's delete of one object reaches it.
struct OneRemovalTimes {
    double remove_commit, set_commit;
};

OneRemovalTimes one_removal_run(int lists)
{
    bench::BenchDir dir;
    std::string path = dir.path + "/one.tessel";
    std::unique_ptr<Replication> repl = make_in_file_history(path);
    SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
    const size_t targets = size_t(lists);
    {
        Group& g = sg.begin_write();
        TableRef target = g.add_table("target");
        target->add_column(type_Int, "v");
        target->add_empty_row(targets);
        TableRef origin = g.add_table("origin");
        origin->add_column(type_Int, "v");
        size_t col = origin->add_column_link(type_LinkList, "l", *target);
        origin->add_empty_row(size_t(lists));
        for (size_t r = 0; r < size_t(lists); ++r) {
            LinkViewRef l = origin->get_linklist_mutable(col, r);
            for (size_t k = 0; k < 4; ++k)
                l->add((r * 4 + k * 7919) % targets);
        }
        sg.commit();
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::vector<double> removes, sets;
    for (int i = 0; i < 21; ++i) {
        {
            Group& g = sg.begin_write();
            g.get_table("target")->move_last_over(size_t(i) * 3);
            auto t0 = std::chrono::steady_clock::now();
            sg.commit();
            removes.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        {
            Group& g = sg.begin_write();
            g.get_table("target")->set_int(0, size_t(i), i);
            auto t0 = std::chrono::steady_clock::now();
            sg.commit();
            sets.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
    }
    {
        // Every entry names a row, and as many name a row as its backlinks
        // say: the entries of the removed rows went, the moved ones followed.
        Group& g = const_cast<Group&>(sg.begin_read());
        TableRef target = g.get_table("target");
        TableRef origin = g.get_table("origin");
        if (target->size() != targets - 21 || origin->size() != size_t(lists))
            fail("the removals did not take one row each");
        std::vector<size_t> named(target->size());
        for (size_t r = 0; r < origin->size(); ++r) {
            ConstLinkViewRef l = origin->get_linklist(1, r);
            for (size_t k = 0; k < l->size(); ++k) {
                size_t t = l->get_target_row_index(k);
                if (t >= target->size())
                    fail("a list entry names no row");
                ++named[t];
            }
        }
        for (size_t t = 0; t < target->size(); ++t) {
            if (named[t] != target->get_backlink_count(t, *origin, 1))
                fail("a list entry and its target's backlinks disagree");
        }
        sg.end_read();
    }
    return {median(removes), median(sets)};
}

// A migration that reads the new database and throws, then the corrected
// open at once; returns the time of the retry.
double retry_run(int n)
{
    Script s;
    std::string N = std::to_string(n);
    s.run("var db = new Tessel({path: 'm.tessel', schema: [{name: 'A', properties: {v: 'int'}}]});"
          "db.write(() => { for (let i = 0; i < " + N + "; ++i) db.create('A', {v: i}) }); db.close();"
          "var kept; function open(migration) { return new Tessel({path: 'm.tessel', schemaVersion: 1,"
          " schema: [{name: 'A', properties: {v: 'int', w: 'string'}}], migration}) }"
          "try { open((o, n) => { kept = n.objects('A'); kept.length; throw new Error('bad') });"
          " throw new Error('opened') } catch (e) { if (e.message !== 'bad') throw e }");
    double ms = s.number("var t0 = now(); var again = open((o, n) => {"
                         " const all = n.objects('A'); for (let i = 0; i < all.length; ++i) all[i].w = 'x' + all[i].v });"
                         " now() - t0");
    if (s.number("again.objects('A').filtered('w != null').length") != n)
        fail("the retried migration did not run");
    return ms;
}

template <class T, class F>
T best_of(int runs, F&& f, double T::*key)
{
    T best = f();
    for (int i = 1; i < runs; ++i) {
        T next = f();
        if (next.*key < best.*key)
            best = next;
    }
    return best;
}

const char* verdict(bool met)
{
    return met ? "met" : "missed";
}

} // namespace

int main(int argc, char** argv)
{
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    std::vector<std::string> only(argv + std::min(argc, 2), argv + argc);
    auto wanted = [&](const char* part) {
        return only.empty() || std::find(only.begin(), only.end(), part) != only.end();
    };
    std::printf("best of %d run(s); ms\n", runs);
    if (wanted("chain")) {
        std::printf("linked to the one before, listing the two before, the odd half deleted by a query:\n");
        std::printf("%8s  %6s %9s  %9s %9s %9s\n", "objects", "key", "listeners", "create", "delete", "heard");
        bool met = true;
        double worst = 0;
        auto row = [&](int n, const char* key, bool listeners) {
            ChainTimes c = best_of<ChainTimes>(runs, [&] { return chain_delete_run(n, key, listeners); },
                                               &ChainTimes::remove);
            std::printf("%8d  %6s %9s  %9.1f %9.1f %9.1f\n", n, key, listeners ? "3" : "none", c.create, c.remove,
                        c.heard);
            std::fflush(stdout);
            if (n == 100000) {
                double spent = c.remove + c.heard;
                worst = std::max(worst, spent / c.create);
                met = met && spent <= 2 * c.create + 300;
            }
        };
        for (int n : {10000, 30000, 50000, 70000})
            row(n, "none", false);
        for (const char* key : {"none", "int", "string"}) {
            for (bool listeners : {false, true})
                row(100000, key, listeners);
        }
        std::printf("bar: at 100,000 deleting linked objects with lists (and the listeners' calls) <= 2x creating"
                    " them + 300 ms, every key: worst %.2fx  %s\n", worst, verdict(met));
    }
    if (wanted("each")) {
        std::printf("linked and listed, all in one list, the odd half deleted one by one from the script's array:\n");
        std::printf("%8s %9s  %9s %9s\n", "objects", "listeners", "create", "delete");
        bool met = true;
        double worst = 0;
        for (int n : {10000, 40000, 100000}) {
            for (bool listeners : {false, true}) {
                EachTimes e = best_of<EachTimes>(runs, [&] { return each_delete_run(n, listeners); },
                                                 &EachTimes::remove);
                std::printf("%8d %9s  %9.1f %9.1f\n", n, listeners ? "5" : "none", e.create, e.remove);
                std::fflush(stdout);
                if (n == 100000) {
                    worst = std::max(worst, e.remove / e.create);
                    met = met && e.remove <= 2 * e.create + 300;
                }
            }
        }
        std::printf("bar: at 100,000 deleting them one by one <= 2x creating them + 300 ms, with and without"
                    " listeners: worst %.2fx  %s\n", worst, verdict(met));
    }
    if (wanted("keyed")) {
        std::printf("keyed objects with one-element lists, every list read, the odd half deleted by a query:\n");
        std::printf("%8s  %6s  %9s %9s\n", "objects", "key", "create", "delete");
        bool met = true;
        for (int n : {20000, 40000, 60000, 80000, 100000}) {
            for (const char* key : {"int", "string"}) {
                DeleteTimes d = best_of<DeleteTimes>(runs, [&] { return keyed_read_lists_run(n, key); },
                                                     &DeleteTimes::remove);
                std::printf("%8d  %6s  %9.1f %9.1f\n", n, key, d.create, d.remove);
                std::fflush(stdout);
                met = met && d.remove <= 2 * d.create + 300;
            }
        }
        std::printf("bar: at every size deleting keyed objects whose lists were read <= 2x creating them + 300 ms:"
                    " %s\n", verdict(met));
    }
    if (wanted("commit")) {
        std::printf("a commit removing one row that link lists of four entries point into (median of 21):\n");
        std::printf("%8s  %9s %9s\n", "lists", "remove", "set");
        std::map<int, OneRemovalTimes> commits;
        for (int lists : {62500, 250000, 1000000}) {
            OneRemovalTimes c = one_removal_run(lists);
            for (int i = 1; i < runs; ++i) {
                OneRemovalTimes next = one_removal_run(lists);
                c.remove_commit = std::min(c.remove_commit, next.remove_commit);
                c.set_commit = std::min(c.set_commit, next.set_commit);
            }
            commits[lists] = c;
            std::printf("%8d  %9.3f %9.3f\n", lists, c.remove_commit, c.set_commit);
            std::fflush(stdout);
        }
        double growth = commits[1000000].remove_commit / std::max(commits[62500].remove_commit, 0.001);
        std::printf("bar: a commit removing one row at 1,000,000 lists <= 2x its cost at 62,500: %.2fx  %s\n",
                    growth, verdict(growth <= 2));
    }
    if (wanted("held")) {
        std::printf("the held-back app: 100,000 objects linked and listed, listeners on a sorted, a filtered and a"
                    " plain collection, a list and a sorted list; the odd half deleted by a query:\n");
        std::printf("%8s  %8s  %9s %9s %9s  %s\n", "objects", "sorted", "create", "delete", "heard",
                    "plain del/ins/mod");
        bool met = true;
        double worst = 0;
        for (const char* key : {"v", "g", "e"}) {
            HeldTimes h = best_of<HeldTimes>(runs, [&] { return held_app_run(100000, key); }, &HeldTimes::heard);
            std::printf("%8d  %8s  %9.1f %9.1f %9.1f  %s\n", 100000, key, h.create, h.remove, h.heard,
                        h.counts.c_str());
            std::fflush(stdout);
            worst = std::max(worst, h.heard / h.create);
            met = met && h.heard <= 2 * h.create + 300;
        }
        std::printf("bar: every listener called <= 2x creating the objects + 300 ms after the commit, either sort:"
                    " worst %.2fx of creation  %s\n", worst, verdict(met));
    }
    if (wanted("held-back")) {
        std::printf("the held-back app that read every object's backlinks once before the deletion:\n");
        std::printf("%8s  %8s  %9s %9s %9s  %s\n", "objects", "sorted", "create", "delete", "heard",
                    "plain del/ins/mod");
        bool met = true;
        double worst = 0;
        for (const char* key : {"v", "g", "e"}) {
            HeldTimes h = best_of<HeldTimes>(runs, [&] { return held_app_run(100000, key, true); },
                                             &HeldTimes::heard);
            std::printf("%8d  %8s  %9.1f %9.1f %9.1f  %s\n", 100000, key, h.create, h.remove, h.heard,
                        h.counts.c_str());
            std::fflush(stdout);
            worst = std::max(worst, h.heard / h.create);
            met = met && h.heard <= 2 * h.create + 300;
        }
        std::printf("bar: with every object's backlinks read, every listener called <= 2x creating the objects +"
                    " 300 ms after the commit, either sort: worst %.2fx of creation  %s\n", worst, verdict(met));
    }
    if (!wanted("app"))
        return 0;
    std::map<int, CancelTimes> cancels;
    std::map<int, DeleteTimes> deletes;
    std::map<int, double> retries;
    std::map<int, CancelTimes> list_cancels;
    std::map<int, DeleteTimes> list_deletes;
    std::map<int, double> waits;
    std::printf("%8s  %9s %9s %9s %9s  %9s %9s  %9s\n", "objects", "write", "cancel", "thr.write", "throw",
                "create", "delete", "retry");
    for (int n : {10000, 40000, 80000, 100000}) {
        cancels[n] = best_of<CancelTimes>(runs, [&] { return cancel_run(n); }, &CancelTimes::cancel);
        deletes[n] = best_of<DeleteTimes>(runs, [&] { return delete_run(n); }, &DeleteTimes::remove);
        double r = retry_run(n);
        for (int i = 1; i < runs; ++i)
            r = std::min(r, retry_run(n));
        retries[n] = r;
        const CancelTimes& c = cancels[n];
        const DeleteTimes& d = deletes[n];
        std::printf("%8d  %9.1f %9.1f %9.1f %9.1f  %9.1f %9.1f  %9.1f\n", n, c.write, c.cancel, c.thrown_write,
                    c.thrown, d.create, d.remove, r);
        std::fflush(stdout);
    }
    std::printf("with link lists (the deleted objects' lists read):\n");
    std::printf("%8s  %9s %9s  %9s %9s\n", "objects", "write", "cancel", "create", "delete");
    for (int n : {10000, 40000, 80000, 100000}) {
        list_cancels[n] = best_of<CancelTimes>(runs, [&] { return cancel_lists_run(n); }, &CancelTimes::cancel);
        list_deletes[n] = best_of<DeleteTimes>(runs, [&] { return delete_lists_run(n); }, &DeleteTimes::remove);
        std::printf("%8d  %9.1f %9.1f  %9.1f %9.1f\n", n, list_cancels[n].write, list_cancels[n].cancel,
                    list_deletes[n].create, list_deletes[n].remove);
        std::fflush(stdout);
    }
    std::printf("a sorted listener's wait after a write deleting half of its objects:\n");
    for (int n : {25000, 50000, 100000, 200000}) {
        double w = listener_run(n);
        for (int i = 1; i < runs; ++i)
            w = std::min(w, listener_run(n));
        waits[n] = w;
        std::printf("%8d  %9.1f\n", n, w);
        std::fflush(stdout);
    }
    std::printf("elements of lists built with push, the odd half deleted one by one / by a query:\n");
    std::printf("%8s  %6s %8s  %9s %9s %9s\n", "objects", "key", "listener", "create", "each", "query");
    bool pushed_met = true;
    double worst_pushed = 0;
    for (int n : {10000, 50000, 100000}) {
        for (const char* key : {"none", "int", "string"}) {
            for (bool listener : {false, true}) {
                PushTimes p = best_of<PushTimes>(runs, [&] { return push_delete_run(n, key, listener); },
                                                 &PushTimes::each);
                std::printf("%8d  %6s %8s  %9.1f %9.1f %9.1f\n", n, key, listener ? "yes" : "no", p.create, p.each,
                            p.query);
                std::fflush(stdout);
                if (n == 100000) {
                    double ratio = std::max(p.each, p.query) / p.create;
                    worst_pushed = std::max(worst_pushed, ratio);
                    pushed_met = pushed_met && ratio <= 2;
                }
            }
        }
    }
    const CancelTimes& c = cancels[100000];
    std::printf("bar: cancel of 100,000 new objects (int key) on 100,000 <= 2x the write: %.2fx  %s\n",
                c.cancel / c.write, verdict(c.cancel <= 2 * c.write));
    std::printf("bar: the same write ended by a throw <= 2x the write: %.2fx  %s\n", c.thrown / c.thrown_write,
                verdict(c.thrown <= 2 * c.thrown_write));
    const DeleteTimes& d = deletes[80000];
    std::printf("bar: deleting 80,000 filtered results <= 2x creating them: %.2fx  %s\n", d.remove / d.create,
                verdict(d.remove <= 2 * d.create));
    double growth = d.remove / std::max(deletes[10000].remove, 0.1);
    std::printf("bar: 8x the objects in <= 16x the time (10,000 -> 80,000): %.1fx  %s\n", growth,
                verdict(growth <= 16));
    const CancelTimes& lc = list_cancels[100000];
    std::printf("bar: cancel of 100,000 new objects with link lists <= 2x creating them: %.2fx  %s\n",
                lc.cancel / lc.write, verdict(lc.cancel <= 2 * lc.write));
    const DeleteTimes& ld = list_deletes[80000];
    std::printf("bar: deleting 80,000 objects whose lists were read <= 2x creating them: %.2fx  %s\n",
                ld.remove / ld.create, verdict(ld.remove <= 2 * ld.create));
    double list_growth = ld.remove / std::max(list_deletes[10000].remove, 0.1);
    std::printf("bar: with read lists, 8x the objects in <= 16x the time (10,000 -> 80,000): %.1fx  %s\n",
                list_growth, verdict(list_growth <= 16));
    double wait_growth = waits[200000] / std::max(waits[25000], 0.1);
    std::printf("bar: the listener's wait at 200,000 <= 16x its wait at 25,000: %.1fx  %s\n", wait_growth,
                verdict(wait_growth <= 16));
    const CancelTimes& c40 = cancels[40000];
    const DeleteTimes& d40 = deletes[40000];
    const CancelTimes& lc40 = list_cancels[40000];
    const DeleteTimes& ld40 = list_deletes[40000];
    bool newcomer = c40.cancel <= 2 * c40.write + 300 && c40.thrown <= 2 * c40.thrown_write + 300 &&
                    d40.remove <= 2 * d40.create + 300 && lc40.cancel <= 2 * lc40.write + 300 &&
                    ld40.remove <= 2 * ld40.create + 300;
    std::printf("bar: at 40,000 each cancel and deletion <= 2x creating + 300 ms: %s\n", verdict(newcomer));
    std::printf("bar: at 100,000 deleting the odd half of list elements built with push <= 2x creating them:"
                " worst %.2fx  %s\n", worst_pushed, verdict(pushed_met));
    std::printf("bar: a failed migration retried at once in the same process opens: met (retry %.1f ms at 100,000)\n",
                retries[100000]);
    return 0;
}
