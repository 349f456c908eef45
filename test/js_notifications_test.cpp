#include <js_notifications.hpp>
#include <js_tessel.hpp>

#include <support/script_host.hpp>
#include <support/temp_dir.hpp>

#include <impl/tessel_coordinator.hpp>
#include <object_store.hpp>
#include <shared_tessel.hpp>

#include <tessel/link_view.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace tessel;
using tessel::test::ScriptDocuments;

namespace {

// A script host with `db` open on "l.tessel": "Person" with a string
// primary key and a property stored under another name, and "Note" without
// a key. `calls` collects what listeners see.
class Listeners : public ScriptDocuments {
protected:
    Listeners()
    {
        evaluate("function Dog() { this.made = (this.made || 0) + 1 }"
                 "Object.setPrototypeOf(Dog.prototype, Tessel.Object.prototype);"
                 "Dog.prototype.bark = function () { return 'woof ' + this.name };"
                 "Dog.schema = {name: 'Dog', properties: {name: 'string', owner: 'Person?'}};"
                 "var db = new Tessel({path: 'l.tessel', schema: ["
                 "  {name: 'Person', primaryKey: 'name', properties: {name: 'string', age: {type: 'int', default: 5},"
                 "   nick: 'string?', label: {type: 'string', mapTo: 'stored_label', default: 'none'},"
                 "   friends: 'Person[]'}},"
                 "  {name: 'Note', properties: {text: 'string', n: 'int?'}}, Dog]});"
                 "var calls = [];");
    }

    // Commits `write` through another handle of the file, on another thread.
    void write_elsewhere(std::function<void(Group&)> write)
    {
        Tessel::Config config;
        config.path = documents.path("l.tessel");
        std::thread([&] {
            auto other = Tessel::get_shared_tessel(config);
            other->begin_transaction();
            write(other->read_group());
            other->commit_transaction();
            other->close();
        }).join();
    }

    // Pumps until `script` is true, at most about two seconds. With `caught`,
    // an exception that leaves a delivery goes there and the pumping goes on.
    bool pump_until(const std::string& script, const std::function<void(const std::exception&)>& caught = {})
    {
        for (int i = 0; i < 40; ++i) {
            if (eval(script) == "true")
                return true;
            try {
                pump(50);
            }
            catch (const std::exception& e) {
                if (!caught)
                    throw;
                caught(e);
            }
        }
        return eval(script) == "true";
    }

    // The references to the database handle besides the script's own:
    // every native object of the binding over it holds one, and so does
    // every notifier while its registration lives.
    long handle_uses()
    {
        JSObjectRef db = JSValueToObject(context(), evaluate("db"), nullptr);
        return js::TesselClass<jsc::Types>::get_tessel(context(), db).use_count() - 2;
    }
};

TEST_F(Listeners, ObjectChangeObjectsAfterCommitsOfThisAndAnotherThread)
{
    evaluate("var p, q; db.write(() => { p = db.create('Person', {name: 'a'}); q = db.create('Person', {name: 'b'}) });"
             "function record(object, change) {"
             "  calls.push([this === object, object === p, Object.keys(change).join('/'), change.deleted,"
             "              change.changedProperties.join('/')].join())"
             "}"
             "p.addListener(record);");
    // The first delivery reports nothing changed.
    ASSERT_TRUE(pump_until("calls.length == 1"));
    EXPECT_EQ(eval("calls.pop()"), "true,true,deleted/changedProperties,false,");

    // Stored names, in column order; a write of another object is not seen.
    evaluate("db.write(() => { p.label = 'x'; p.age = 7; q.age = 8 })");
    ASSERT_TRUE(pump_until("calls.length == 1"));
    EXPECT_EQ(eval("calls.pop()"), "true,true,deleted/changedProperties,false,age/stored_label");

    // "modified" writes only what differs.
    evaluate("db.write(() => db.create('Person', {name: 'a', age: 7, label: 'x', nick: 'n'}, 'modified'))");
    ASSERT_TRUE(pump_until("calls.length == 1"));
    EXPECT_EQ(eval("calls.pop()"), "true,true,deleted/changedProperties,false,nick");

    write_elsewhere([](Group& group) {
        TableRef table = ObjectStore::table_for_object_type(group, "Person");
        size_t row = table->find_first_string(table->get_column_index("name"), "a");
        table->set_int(table->get_column_index("age"), row, 70);
        table->get_linklist_mutable(table->get_column_index("friends"), row)->add(row);
    });
    ASSERT_TRUE(pump_until("calls.length == 1"));
    EXPECT_EQ(eval("calls.pop()"), "true,true,deleted/changedProperties,false,age/friends");

    evaluate("db.write(() => db.delete(p))");
    ASSERT_TRUE(pump_until("calls.length == 1"));
    EXPECT_EQ(eval("calls.pop()"), "true,true,deleted/changedProperties,true,");
    // A deleted object takes no new listener; removing them still works.
    EXPECT_EQ(eval("p.addListener(record)"),
              "Error: Accessing object of type Person which has been invalidated or deleted");
    EXPECT_EQ(eval("p.removeAllListeners()"), "undefined");
}

TEST_F(Listeners, ObjectListenersAreAddedAndRemovedAsScriptsSay)
{
    evaluate("var p; db.write(() => { p = db.create('Person', {name: 'a'}) });"
             "var first = () => calls.push('first'), second = () => calls.push('second');");
    const std::vector<std::pair<const char*, const char*>> refusals = {
        {"p.addListener()", "Error: JS value must be of type 'function', got (undefined)"},
        {"p.addListener({})", "Error: JS value must be of type 'function', got ([object Object])"},
        {"p.addListener(first, 1)", "Error: Invalid arguments: at most 1 expected, but 2 supplied."},
        {"p.removeListener(1)", "Error: JS value must be of type 'function', got (1)"},
        {"p.removeListener(first, 1)", "Error: Invalid arguments: at most 1 expected, but 2 supplied."},
        {"p.removeAllListeners(1)", "Error: Invalid arguments: at most 0 expected, but 1 supplied."},
        {"p.addListener.call({}, first)", "Error: Object is not a TesselObject instance"},
    };
    for (auto& c : refusals) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(eval(c.first), c.second);
    }

    // The same function added twice is called twice per change.
    evaluate("p.addListener(first); p.addListener(first); p.addListener(second);");
    ASSERT_TRUE(pump_until("calls.length == 3"));
    evaluate("calls = []; db.write(() => { p.age = 1 })");
    ASSERT_TRUE(pump_until("calls.length == 3"));
    EXPECT_EQ(eval("calls.sort().join()"), "first,first,second");

    // One removal ends both registrations of the function; one never added
    // changes nothing.
    evaluate("calls = []; p.removeListener(first); p.removeListener(() => {}); db.write(() => { p.age = 2 })");
    ASSERT_TRUE(pump_until("calls.length == 1"));
    pump(100);
    EXPECT_EQ(eval("calls.join()"), "second");

    // Another script object of the same stored object has listeners of its
    // own.
    evaluate("calls = []; db.objectForPrimaryKey('Person', 'a').removeAllListeners(); db.write(() => { p.age = 3 })");
    ASSERT_TRUE(pump_until("calls.length == 1"));
    evaluate("calls = []; p.removeAllListeners(); p.removeAllListeners(); db.write(() => { p.age = 4 })");
    pump(200);
    EXPECT_EQ(eval("calls.length"), "0");
}

TEST_F(Listeners, ObjectListenersAddedInsideAWriteStartWhenItEnds)
{
    evaluate("var p, q; db.write(() => { p = db.create('Person', {name: 'a'}) });"
             "function record(name) { return (object, change) => calls.push([name, change.deleted,"
             "  change.changedProperties.join('/')].join()) }");
    // Changes of the write that registers come before the listener's start.
    evaluate("db.write(() => { p.addListener(record('p')); p.age = 1;"
             "  q = db.create('Person', {name: 'b'}); q.addListener(record('q')) })");
    ASSERT_TRUE(pump_until("calls.length == 2"));
    EXPECT_EQ(eval("calls.sort().join(' ')"), "p,false, q,false,");
    evaluate("calls = []; db.write(() => { p.nick = 'n'; q.nick = 'm' })");
    ASSERT_TRUE(pump_until("calls.length == 2"));
    EXPECT_EQ(eval("calls.sort().join(' ')"), "p,false,nick q,false,nick");

    // An object made in a write that is rolled back was never there: its
    // listener hears it is gone.
    evaluate("calls = []; db.beginTransaction(); var r = db.create('Person', {name: 'c'}); r.addListener(record('r'));"
             "p.addListener(record('p2')); db.cancelTransaction()");
    ASSERT_TRUE(pump_until("calls.length == 2"));
    EXPECT_EQ(eval("calls.sort().join(' ')"), "p2,false, r,true,");
    evaluate("calls = []; db.write(() => { p.age = 9 })");
    ASSERT_TRUE(pump_until("calls.length == 2"));
    EXPECT_EQ(eval("calls.sort().join(' ')"), "p,false,age p2,false,age");
    evaluate("p.removeAllListeners(); q.removeAllListeners(); r.removeAllListeners()");
}

TEST_F(Listeners, AListenerThatRemovesItselfIsNotCalledAgain)
{
    evaluate("var p; db.write(() => { p = db.create('Person', {name: 'a'}) });"
             "var once = (object) => { calls.push('once'); object.removeListener(once) };"
             "p.addListener(once); p.addListener(() => calls.push('other'));");
    ASSERT_TRUE(pump_until("calls.length == 2"));
    evaluate("db.write(() => { p.age = 1 })");
    ASSERT_TRUE(pump_until("calls.length == 3"));
    pump(100);
    EXPECT_EQ(eval("calls.join()"), "once,other,other");
    // A registration keeps its object, and with it the context, alive.
    evaluate("p.removeAllListeners()");
}

// What a listener throws leaves the delivery unchanged, once every other
// listener had its change; later deliveries reach them all again.
TEST_F(Listeners, AThrowingListenerThrowsItsValueOutOfTheDelivery)
{
    evaluate("var p; db.write(() => { p = db.create('Person', {name: 'a'}) });"
             "var people = db.objects('Person'), thrown = {why: 'listener'}, armed = false;"
             "function listener(name) { return () => { calls.push(name); if (armed) throw thrown } }"
             "p.addListener(listener('p1')); p.addListener(listener('p2'));"
             "people.addListener(listener('people1')); people.addListener(listener('people2'));");
    ASSERT_TRUE(pump_until("calls.length == 4"));
    evaluate("calls = []; armed = true; db.write(() => { p.age = 1 })");
    int caught = 0;
    pump_until("calls.length == 4", [&](const std::exception& e) {
        auto* thrown = dynamic_cast<const jsc::Exception*>(&e);
        ASSERT_TRUE(thrown) << e.what();
        set_global("caught", thrown->value());
        EXPECT_EQ(eval("caught === thrown"), "true");
        ++caught;
    });
    EXPECT_GE(caught, 1);
    EXPECT_EQ(eval("calls.sort().join()"), "p1,p2,people1,people2");

    evaluate("calls = []; armed = false; db.write(() => { p.age = 2 })");
    ASSERT_TRUE(pump_until("calls.length == 4"));
    pump(100);
    EXPECT_EQ(eval("calls.sort().join()"), "p1,p2,people1,people2");
    evaluate("p.removeAllListeners(); people.removeAllListeners()");
}

TEST_F(Listeners, AnErrorOfTheNotifierReachesTheListenerAsAnEmptyChange)
{
    evaluate("var p; db.write(() => { p = db.create('Person', {name: 'a'}) });"
             "var people = db.objects('Person'), friends = p.friends;"
             "p.addListener((object, change) => calls.push([change.deleted, change.changedProperties.length].join()));"
             "function sizes(c, change) { calls.push(['deletions', 'insertions', 'newModifications', 'modifications',"
             "  'oldModifications'].map(k => change[k].length).join()) }"
             "people.addListener(sizes); friends.addListener(sizes);");
    ASSERT_TRUE(pump_until("calls.length == 3"));
    evaluate("calls = []");

    // Another writer removes a column: the notifier cannot follow, and this
    // handle's own advance fails as well.
    write_elsewhere([](Group& group) {
        TableRef table = ObjectStore::table_for_object_type(group, "Person");
        table->remove_column(table->get_column_index("nick"));
    });
    pump_until("calls.length == 3", [](const std::exception&) {});
    EXPECT_EQ(eval("calls.sort().join(' ')"), "0,0,0,0,0 0,0,0,0,0 false,0");
    // The registrations the notifier dropped are removed without harm.
    EXPECT_EQ(eval("p.removeAllListeners(); people.removeListener(sizes); friends.removeAllListeners()"),
              "undefined");
}

TEST_F(Listeners, CollectionChangeObjectsAfterCommitsOfThisAndAnotherThread)
{
    evaluate("var ann; db.write(() => { ann = db.create('Person', {name: 'ann', age: 50}) });"
             "var people = db.objects('Person').sorted('age'), friends = ann.friends;"
             "var byName = friends.filtered('age >= 0').sorted('name');"
             "function record(name, collection) { return function (c, change) {"
             "  calls.push(name + ': ' + [this === c, c === collection, Object.keys(change).join('/'),"
             "    change.deletions.join(), change.insertions.join(), change.newModifications.join(),"
             "    change.modifications.join(), change.modifications === change.oldModifications,"
             "    c.isValid() ? c.length : 'invalid'].join(' | ')) } }"
             "people.addListener(record('people', people)); friends.addListener(record('friends', friends));"
             "byName.addListener(record('byName', byName));");
    const std::string keys = "true | true | deletions/insertions/newModifications/modifications/oldModifications | ";
    auto next = [&]() {
        if (!pump_until("calls.length == 3"))
            return std::string("calls: ") + eval("calls.join('; ')");
        return eval("calls.sort().join('; ') + (calls = [], '')");
    };
    // The first delivery reports nothing.
    EXPECT_EQ(next(), "byName: " + keys + " |  |  |  | true | 0; friends: " + keys + " |  |  |  | true | 0; people: " +
                          keys + " |  |  |  | true | 1");

    evaluate("db.write(() => { friends.push({name: 'bob', age: 20}, {name: 'cat', age: 60});"
             "  friends.push(db.objectForPrimaryKey('Person', 'ann')) })");
    // Sorted by age: bob, ann, cat; ann's list changed, so ann did.
    EXPECT_EQ(next(), "byName: " + keys + " | 0,1,2 |  |  | true | 3; friends: " + keys +
                          " | 0,1,2 |  |  | true | 3; people: " + keys + " | 0,2 | 1 | 0 | true | 3");

    // A change of a linked object counts as a modification of the list.
    evaluate("db.write(() => { friends[1].age = 61; friends.splice(0, 1) })");
    EXPECT_EQ(next(), "byName: " + keys + "1 |  | 0,1 | 0,2 | true | 2; friends: " + keys +
                          "0 |  | 0,1 | 1,2 | true | 2; people: " + keys + " |  | 1,2 | 1,2 | true | 3");

    write_elsewhere([](Group& group) {
        TableRef table = ObjectStore::table_for_object_type(group, "Person");
        size_t cat = table->find_first_string(table->get_column_index("name"), "cat");
        table->set_int(table->get_column_index("age"), cat, 10);
    });
    // cat moves to the front of the sorted results.
    EXPECT_EQ(next(), "byName: " + keys + " |  | 1 | 1 | true | 2; friends: " + keys + " |  | 0 | 0 | true | 2; people: " +
                          keys + "2 | 0 |  |  | true | 3");

    // The list goes with its object: every element is deleted, from the
    // list and from the results over it, and both are invalid after.
    evaluate("db.write(() => db.delete(ann))");
    EXPECT_EQ(next(), "byName: " + keys + "0,1 |  |  |  | true | invalid; friends: " + keys +
                          "0,1 |  |  |  | true | invalid; people: " + keys + "2 |  |  |  | true | 2");
    evaluate("people.removeAllListeners(); friends.removeAllListeners(); byName.removeAllListeners()");
}

TEST_F(Listeners, CollectionListenersAreRefusedWhereTheObjectStoreCannotFollow)
{
    evaluate("var ann; db.write(() => { ann = db.create('Person', {name: 'ann'}) });"
             "var people = db.objects('Person'), record = () => calls.push('called');");
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"db.write(() => people.addListener(record))",
         "Error: Cannot create asynchronous query while in a write transaction"},
        {"people.snapshot().addListener(record)", "Error: Cannot create asynchronous query for snapshotted Results."},
        {"people.addListener(3)", "Error: JS value must be of type 'function', got (3)"},
        {"people.addListener(record, 1)", "Error: Invalid arguments: at most 1 expected, but 2 supplied."},
        {"ann.friends.removeListener()", "Error: JS value must be of type 'function', got (undefined)"},
        {"ann.friends.removeAllListeners(record)", "Error: Invalid arguments: at most 0 expected, but 1 supplied."},
        {"people.addListener.call(ann.friends, record)", "Error: Object is not a Results instance"},
        // A read-only database is refused first, even for a snapshot.
        {"new Tessel({path: 'ro.tessel', schema: [{name: 'A', properties: {v: 'int'}}]}).close();"
         "new Tessel({path: 'ro.tessel', readOnly: true}).objects('A').snapshot().addListener(record)",
         "Error: Cannot create asynchronous query for immutable Tessels"},
        // A list takes one inside a write, and results of a list outside.
        {"var listened = [ann.friends, ann.friends.sorted('name')];"
         "db.write(() => listened[0].addListener(record)); listened[1].addListener(record)",
         "undefined"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(eval(c.first), c.second);
    }
    ASSERT_TRUE(pump_until("calls.length == 2"));

    // The list of a deleted object is refused.
    evaluate("var friends = ann.friends; db.write(() => db.delete(ann))");
    EXPECT_EQ(eval("friends.addListener(record)"), "Error: Access to invalidated List object");
    // A registration keeps its collection, and with it the context, alive.
    evaluate("listened.forEach(c => c.removeAllListeners())");
}

TEST_F(Listeners, CollectionListenersAreRemovedAsScriptsSay)
{
    evaluate("var people = db.objects('Person');"
             "var first = () => calls.push('first'), second = () => calls.push('second');"
             "people.addListener(first); people.addListener(first); people.addListener(second);"
             // Derived results start with no registrations.
             "people.filtered('age > 0').removeAllListeners(); people.sorted('age').removeListener(first);"
             "people.snapshot().removeListener(first);");
    ASSERT_TRUE(pump_until("calls.length == 3"));
    evaluate("calls = []; db.write(() => db.create('Person', {name: 'a'}))");
    ASSERT_TRUE(pump_until("calls.length == 3"));
    EXPECT_EQ(eval("calls.sort().join()"), "first,first,second");

    evaluate("calls = []; people.removeListener(first); people.removeListener(() => {});"
             "db.write(() => db.create('Person', {name: 'b'}))");
    ASSERT_TRUE(pump_until("calls.length == 1"));
    pump(100);
    EXPECT_EQ(eval("calls.join()"), "second");

    evaluate("calls = []; people.removeAllListeners(); people.removeAllListeners();"
             "db.write(() => db.create('Person', {name: 'c'}))");
    pump(200);
    EXPECT_EQ(eval("calls.length"), "0");
}

// The script's references to objects, lists and results with listeners go,
// and collections run between every step: each registration keeps what it
// listens to alive and its listener fires with the right change, while every
// wrapper without one is finalized and its native object freed.
TEST_F(Listeners, RegistrationsKeepWhatTheyListenToAliveThroughCollections)
{
    evaluate(R"(
        var failures = [], fired = [], expected = 0, initial = 0, kept = [];
        // Weak references to every wrapper made, by whether it got a listener.
        var weak = {registered: [], plain: []};
        function live(refs) { return refs.filter(r => r.deref() !== undefined).length }
        function census() {
            const of_round = live(weak.registered.slice(-6));
            return [of_round, live(weak.registered) - of_round, live(weak.plain)];
        }
        // Each listener waits for one change after the first delivery,
        // checks it, and ends its own registration.
        function watch(key, expect, age) {
            const listener = function (object, change) {
                if (this !== object || arguments.length !== 2)
                    failures.push(key + ': call');
                if (!change.deleted && change.changedProperties.length === 0)
                    return void ++initial;
                const got = change.deleted ? 'deleted' : change.changedProperties.join('/');
                if (got !== expect)
                    failures.push(key + ': ' + got);
                if (!change.deleted && object.age !== age)
                    failures.push(key + ': age ' + object.age);
                fired.push(key);
                object.removeListener(listener);
            };
            return listener;
        }
        function watch_collection(key, expect, length) {
            const listener = function (collection, change) {
                if (this !== collection || arguments.length !== 2)
                    failures.push(key + ': call');
                const got = ['deletions', 'insertions', 'newModifications', 'modifications']
                    .map(k => change[k].join()).join(' | ');
                if (got === ' |  |  | ')
                    return void ++initial;
                if (got !== expect)
                    failures.push(key + ': ' + got);
                if (collection.length !== length)
                    failures.push(key + ': length ' + collection.length);
                fired.push(key);
                collection.removeListener(listener);
            };
            return listener;
        }
        // Ten people, each with a dog; listeners on four of the people, on
        // the first one's friends and on the round's people by name.
        function round(i) {
            db.write(() => {
                for (let j = 0; j < 10; ++j) {
                    const p = db.create('Person', {name: i + '-' + j});
                    if (p.age !== 5 || p.label !== 'none')
                        failures.push('defaults of ' + p.name);
                    const d = db.create(Dog, {name: 'd' + p.name, owner: p});
                    if (!(d instanceof Dog) || d.made !== 1 || d.bark() !== 'woof d' + p.name)
                        failures.push('constructor of ' + d.name);
                    if (i == 0 && j == 1) {
                        kept.push(p, d);
                        continue;
                    }
                    weak.plain.push(new WeakRef(d));
                    if (j % 3 == 0) {
                        p.addListener(watch(p.name, ['age/friends', 'age', 'age', 'deleted'][j / 3], 100 + j));
                        weak.registered.push(new WeakRef(p));
                    }
                    else {
                        weak.plain.push(new WeakRef(p));
                    }
                    if (j == 0) {
                        const friends = p.friends;
                        friends.addListener(watch_collection(p.name + '.friends', ' | 0 |  | ', 1));
                        weak.registered.push(new WeakRef(friends));
                    }
                }
            });
            const all = db.objects('Person');
            const mine = all.filtered('name BEGINSWITH $0', i + '-');
            const by_name = mine.sorted('name');
            by_name.addListener(watch_collection('round ' + i, '9 |  | 0,1,2,3,4,5,6,7,8 | 0,1,2,3,4,5,6,7,8', 9));
            weak.plain.push(new WeakRef(all), new WeakRef(mine));
            weak.registered.push(new WeakRef(by_name));
            expected += 6;
        }
        function mutate(i) {
            db.write(() => {
                for (let j = 0; j < 10; ++j) {
                    const p = db.objectForPrimaryKey('Person', i + '-' + j);
                    weak.plain.push(new WeakRef(p));
                    if (j == 0) {
                        const friends = p.friends;
                        friends.push(db.objectForPrimaryKey('Person', i + '-1'));
                        weak.plain.push(new WeakRef(friends));
                    }
                    if (j == 9)
                        db.delete(p);
                    else
                        p.age = 100 + j;
                }
            });
        }
        function check_kept() {
            return kept[0].name === '0-1' && kept[0].age === 101 && kept[1].owner.name === '0-1' &&
                kept[1].bark() === 'woof d0-1' && kept[1].made === 1;
        }
    )");
    // The engine may hold on to a stray object for a while (its collector
    // scans conservatively); every wrapper it let go must have freed its
    // native object, so the handle's references always match the census.
    auto check_census = [&](bool registered, const char* phase) {
        SCOPED_TRACE(phase);
        int of_round, earlier, plain;
        ASSERT_EQ(std::sscanf(eval("census().join(' ')").c_str(), "%d %d %d", &of_round, &earlier, &plain), 3);
        if (registered)
            EXPECT_EQ(of_round, 6);
        else
            EXPECT_LE(of_round, 1);
        EXPECT_LE(earlier, 1);
        EXPECT_LE(plain, 2);
        // Two kept wrappers; a wrapper with a listener holds its object,
        // list or results, and its notifier holds another.
        EXPECT_EQ(handle_uses(), 2 + 2 * (of_round + earlier) + plain);
    };
    ASSERT_EQ(handle_uses(), 0);
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        evaluate("round(" + std::to_string(i) + ")");
        collect();
        check_census(true, "registered");
        ASSERT_TRUE(pump_until("initial == expected")) << eval("initial");
        collect();
        evaluate("mutate(" + std::to_string(i) + ")");
        collect();
        ASSERT_TRUE(pump_until("fired.length == expected")) << eval("fired.length + ' ' + failures.join('; ')");
        collect();
        check_census(false, "fired");
        EXPECT_EQ(eval("check_kept()"), "true");
    }
    EXPECT_EQ(eval("failures.join('; ')"), "");
    EXPECT_EQ(eval("[weak.registered.length, weak.plain.length].join()"), "72,346");
}

// The change object of a collection, made from change sets as the object
// store delivers them.
TEST_F(Listeners, CollectionChangeObjectsListTheIndexesOfEachSet)
{
    using Types = jsc::Types;
    auto show = [&](const CollectionChangeSet& changes) {
        set_global("change", js::collection_change_object<Types>(context(), changes));
        return eval("[Object.keys(change).join('/'), change.deletions.join(), change.insertions.join(),"
                    " change.newModifications.join(), change.modifications.join(),"
                    " change.modifications === change.oldModifications, Array.isArray(change.deletions)].join(' | ')");
    };
    const std::string keys = "deletions/insertions/newModifications/modifications/oldModifications | ";

    EXPECT_EQ(show({}), keys + " |  |  |  | true | true");

    CollectionChangeSet changes;
    changes.deletions = {0, 2, 3};
    changes.insertions = {1, 7};
    changes.modifications = {4};
    changes.modifications_new = {5, 6};
    changes.columns.resize(2);
    changes.columns[1] = {5};
    EXPECT_EQ(show(changes), keys + "0,2,3 | 1,7 | 5,6 | 4 | true | true");

    // Cleared with its size unknown: every index from some point on.
    CollectionChangeSet cleared;
    cleared.deletions.set(npos);
    EXPECT_EQ(show(cleared), keys + " |  |  |  | true | true");
    EXPECT_EQ(eval("change.deletions.length + ':' + change.deletions[0]"), "1:null");
    cleared.deletions.remove(0, 3);
    EXPECT_EQ(show(cleared), keys + " |  |  |  | true | true");
    EXPECT_EQ(eval("change.deletions.length + ':' + change.deletions[0]"), "1:null");
}

} // namespace
