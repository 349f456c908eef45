#include <js_tessel.hpp>

#include <support/random_seed.hpp>
#include <support/script_host.hpp>
#include <support/temp_dir.hpp>

#include <impl/tessel_coordinator.hpp>
#include <object_store.hpp>
#include <tessel/array_basic.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using namespace tessel;
using tessel::test::ScriptDocuments;
using T = tessel::jsc::Types;

namespace {

// A script host with `db` open on a fresh file: "Person" with a string
// primary key and a default, "Note" without a key, and "Dog" whose
// constructor the schema declares.
class ScriptObjects : public ScriptDocuments {
protected:
    ScriptObjects()
    {
        evaluate("function Dog() { this.made = (this.made || 0) + 1 }"
                 // A plain constructor keeps the object class's methods by
                 // taking its prototype.
                 "Object.setPrototypeOf(Dog.prototype, Tessel.Object.prototype);"
                 "Dog.prototype.bark = function () { return 'woof ' + this.name };"
                 "Dog.schema = {name: 'Dog', properties: {name: 'string', owner: 'Person?'}};"
                 "var db = new Tessel({path: 'o.tessel', schema: ["
                 "  {name: 'Person', primaryKey: 'name', properties: {name: 'string', age: {type: 'int', default: 5},"
                 "   nick: 'string?', label: {type: 'string', mapTo: 'stored_label', default: 'none'},"
                 "   dogs: {type: 'linkingObjects', objectType: 'Dog', property: 'owner'}}},"
                 "  {name: 'Note', properties: {text: 'string', n: 'int?'}},"
                 "  Dog]});");
    }
};

TEST_F(ScriptObjects, CreationUnderEachUpdateMode)
{
    struct {
        const char* script;
        const char* expected;
    } cases[] = {
        {"db.write(() => db.create('Person', {name: 'a'})); var p = db.objectForPrimaryKey('Person', 'a');"
         "[p.age, p.nick, p.label].join()",
         "5,,none"},
        {"db.write(() => db.create('Person', {name: 'a'}))",
         "Error: Attempting to create an object of type 'Person' with an existing primary key value ''a''."},
        {"db.write(() => db.create('Person', {name: 'a', age: 9}, 'never'))",
         "Error: Attempting to create an object of type 'Person' with an existing primary key value ''a''."},
        // Only the given properties change; no defaults on an update.
        {"db.write(() => { p.label = 'kept'; db.create('Person', {name: 'a', nick: 'x'}, true) });"
         "[p.age, p.nick, p.label].join()",
         "5,x,kept"},
        {"db.write(() => db.create('Person', {name: 'a', age: 6}, 'modified')); [p.age, p.nick].join()", "6,x"},
        {"db.write(() => { b = db.create('Person', ['b', 1, null, 'l']) }); b.label", "l"},
        {"db.write(() => db.create('Person', ['c', 1]))", "Error: Array must contain values for all object properties"},
        {"db.write(() => db.create('Person', {name: 'd'}, 'Modified'))",
         "Error: Unsupported 'updateMode'. Only 'never', 'modified' or 'all' is supported."},
        {"db.write(() => db.create('Person', {name: 'd'}, undefined))",
         "Error: Unsupported 'updateMode'. Only the strings 'never', 'modified' or 'all' is supported."},
        {"db.write(() => db.create('Note', {}))", "Error: Missing value for property 'Note.text'"},
        {"db.write(() => db.create('Note', {text: 3}))",
         "Error: Note.text must be of type 'string', got 'number' (3)"},
        {"db.create('Note', {text: 't'})", "Error: Cannot modify managed objects outside of a write transaction."},
        {"db.write(() => db.create('Nope', {}))", "Error: Object type 'Nope' not found in schema."},
        {"db.write(() => db.create('', {}))", "Error: objectType cannot be empty"},
        {"db.write(() => db.create(function X() {}, {}))",
         "Error: Constructor was not registered in the schema for this Tessel"},
        {"db.objectForPrimaryKey('Note', 1)", "Error: 'Note' does not have a primary key defined"},
        {"db.objectForPrimaryKey('Person', 'zz') === undefined", "true"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(eval(c.script), c.expected);
    }
}

TEST_F(ScriptObjects, StoredObjectsComeBackWithTheirDeclaredConstructor)
{
    EXPECT_EQ(eval("var d; db.write(() => { d = db.create(Dog, {name: 'rex'}) }); [d.bark(), d.made, d instanceof Dog].join()"),
              "woof rex,1,true");
    EXPECT_EQ(eval("var n; db.write(() => { n = db.create('Note', {text: 't'}) }); n instanceof Tessel.Object"), "true");

    // A constructor that returns something else, and one the engine refuses
    // to call without new.
    evaluate("Dog.prototype.constructor = Dog;");
    EXPECT_EQ(eval("var db2 = new Tessel({path: 'c.tessel', schema: [{name: 'Other', properties: {v: 'int'}}]});"
                   "function Bad() { return {} } Bad.schema = {name: 'B', properties: {v: 'int'}};"
                   "class Strict {} Strict.schema = {name: 'S', properties: {v: 'int'}};"
                   "var db3 = new Tessel({path: 'd.tessel', schema: [Bad, Strict]});"
                   "db3.write(() => db3.create(Bad, {v: 1}))"),
              "Error: Tessel object constructor must not return another value");
    std::string strict = eval("db3.write(() => db3.create(Strict, {v: 1}))");
    EXPECT_NE(strict.find("Error: "), std::string::npos) << strict;
    EXPECT_NE(strict.find("class constructor"), std::string::npos) << strict;
}

TEST_F(ScriptObjects, NamedPropertiesReadWriteAndEnumerate)
{
    evaluate("var p; db.write(() => { p = db.create('Person', {name: 'a', nick: 'n'}) });"
             "var q = db.objectForPrimaryKey('Person', 'a');");
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"Object.keys(p).join()", "name,age,nick,label,dogs"},
        {"p.stored_label", "undefined"},
        {"db.write(() => { p.age = 41.7; p.label = 'L' }); [q.age, q.label].join()", "41,L"},
        // The type test comes before the transaction check.
        {"p.nick = 4", "Error: Person.nick must be of type 'string?', got 'number' (4)"},
        {"p.nick = 'z'", "Error: Cannot modify managed objects outside of a write transaction."},
        {"db.write(() => { p.name = 'b' })", "Error: Cannot modify primary key after creation: 'Person.name'"},
        {"p.extra = 1; [p.extra, q.extra].join()", "1,"},
        {"[p.isValid(), p._isSameObject(q), p._isSameObject({}), p._tessel instanceof Tessel].join()",
         "true,true,false,true"},
        {"p.objectSchema().primaryKey", "name"},
        {"p.isValid(1)", "Error: Invalid arguments: 0 expected, but 1 supplied."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(eval(c.first), c.second);
    }
}

// A type named by a string is the type of that string's text, whether the
// same literal comes back on every call, names are made anew on each call, or
// the collector has put other strings where earlier ones were.
TEST_F(ScriptObjects, TypeNamesAreTheTextOfEachStringGiven)
{
    evaluate("function misread() {"
             "  var wrong = [];"
             "  for (let k = 0; k < 500; ++k) {"
             "    const want = ['Person', 'Note', 'Dog'][k % 3];"
             "    const made = want.slice(0, 2) + want.slice(2);"
             "    for (const [name, expected] of [[made, want], ['Note', 'Note'], ['Dog', 'Dog'],"
             "                                    ['Person', 'Person'], [want, want]]) {"
             "      const got = db._schemaName(name);"
             "      if (got !== expected) wrong.push(expected + ' as ' + got);"
             "    }"
             "  }"
             "  return wrong.join();"
             "}");
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(eval("misread()"), "");
        // Literals of scripts that are gone, whose strings the collector may
        // hand out again.
        EXPECT_EQ(eval("db._schemaName('Dog') + db._schemaName('Note') + db._schemaName('Person')"),
                  "DogNotePerson");
        collect();
    }
    const std::vector<std::pair<const char*, const char*>> refused = {
        {"db._schemaName('')", "Error: objectType cannot be empty"},
        {"db._schemaName('Nope'); db._schemaName('Nope')", "Error: Object type 'Nope' not found in schema."},
        {"db._schemaName(5)", "Error: objectType must be of type 'string', got (5)"},
    };
    for (auto& [script, expected] : refused)
        EXPECT_EQ(eval(script), expected) << script;
}

// A create reads each property of its value once, and takes a date as a Date
// or as a text to make one from.
TEST_F(ScriptObjects, CreatedDatesFromDatesTextsAndNull)
{
    evaluate("var events = new Tessel({path: 'e.tessel', schema: [{name: 'Event', properties:"
             " {a: 'date', b: 'date?', c: 'date', d: 'date?', n: 'int'}}]});"
             "var when = new Date(1500); var e;"
             "events.write(() => { e = events.create('Event',"
             " {a: when, b: '1970-01-01T00:00:02.500Z', c: when, d: null, n: 3}) });");
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"[e.a.getTime(), e.b.getTime(), e.c.getTime(), e.d, e.n].join()", "1500,2500,1500,,3"},
        {"events.write(() => { e.b = '1970-01-01T00:00:04Z'; e.d = when }); [e.b.getTime(), e.d.getTime()].join()",
         "4000,1500"},
        {"events.write(() => events.create('Event', {a: when, b: 7, c: when, n: 1}))",
         "Error: Event.b must be of type 'date?', got 'number' (7)"},
        {"var f; events.write(() => { f = events.create('Event', {a: '1970-01-01T00:00:01Z', c: when, n: 1}) });"
         "[f.a.getTime(), f.b].join()",
         "1000,"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(eval(c.first), c.second);
    }
    evaluate("events.close()");
}

// A create reads the primary key first, then every other persisted property
// in schema order, each once, checking each value before it reads the next:
// getters see their reads in that order, and a getter that answers
// differently on a second read is never asked twice.
TEST_F(ScriptObjects, CreateReadsEachMemberOnceKeyFirstThenInSchemaOrder)
{
    evaluate("var log = [];"
             "function logged(o) { return new Proxy(o, {get(t, k) { log.push(String(k)); return t[k] } }) }"
             "function changing(first, then) { let n = 0; return () => ++n === 1 ? first : then }");
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"db.write(() => db.create('Person', logged({label: 'l', nick: null, age: 3, name: 'p1'}))); log.join()",
         "name,age,nick,label"},
        {"try { db.write(() => db.create('Note', logged({n: 1, text: 3}))) } catch (e) { log.push(e.message) }"
         "log.join()",
         "text,Note.text must be of type 'string', got 'number' (3)"},
        {"var t = changing('t', 5), m = changing(4, 'x'), o;"
         "db.write(() => { o = db.create('Note', {get text() { return t() }, get n() { return m() }}) });"
         "[o.text, o.n].join()",
         "t,4"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.first);
        evaluate("log.length = 0");
        EXPECT_EQ(eval(c.first), c.second);
    }
}

TEST_F(ScriptObjects, LinksBacklinksAndSetLink)
{
    evaluate("var p, d; db.write(() => { p = db.create('Person', {name: 'a'});"
             " d = db.create('Dog', {name: 'rex', owner: {name: 'b'}}) });");
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"d.owner.name", "b"},
        {"db.write(() => d._setLink('owner', 'a')); [d.owner.name, p.linkingObjectsCount()].join()", "a,1"},
        {"db.write(() => d._setLink('owner', 'none')); d.owner", "null"},
        {"db.write(() => d._setLink('name', 'a'))", "Error: Dog.name must be of type 'string', got 'string' ('a')"},
        {"db.write(() => d._setLink('nope', 'a'))", "Error: No such property: nope"},
        {"d._setLink('owner', 'a')", "Error: Cannot modify managed objects outside of a write transaction."},
        {"p.linkingObjects('Dog', 'name')", "Error: 'Dog.name' is not a relationship to 'Person'"},
        {"p.linkingObjects('Cat', 'owner')", "Error: Could not find schema for type 'Cat'"},
        {"p.linkingObjects('Dog', 'x')", "Error: Type 'Dog' does not contain property 'x'"},
        {"p.linkingObjects('Person', 'dogs')", "Error: 'Person.dogs' is not a relationship to 'Person'"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(eval(c.first), c.second);
    }
}

} // namespace

namespace {

TEST_F(ScriptObjects, DeletingObjectsOfThisHandleOnly)
{
    evaluate("var a, b, c; db.write(() => { a = db.create('Note', {text: 'a'}); b = db.create('Note', {text: 'b'});"
             " c = db.create('Note', {text: 'c'}) });"
             "var other = new Tessel({path: 'other.tessel', schema: [{name: 'Note', properties: {text: 'string', n: 'int?'}}]});"
             "var x; other.write(() => { x = other.create('Note', {text: 'x'}) });");
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"db.delete(a)", "Error: Can only delete objects within a transaction."},
        {"db.write(() => db.delete({}))",
         "Error: Argument to 'delete' must be a Tessel object or a collection of Tessel objects."},
        {"db.write(() => db.delete(3))", "Error: object must be of type 'object', got (3)"},
        // Another handle's object names a row index of its own file: nothing
        // of this one is deleted, not even the other elements of an array.
        {"db.write(() => db.delete(x))", "Error: Argument to 'delete' belongs to another Tessel."},
        {"db.write(() => db.delete([a, x]))", "Error: Argument to 'delete' belongs to another Tessel."},
        {"[a.isValid(), b.isValid(), c.isValid(), x.isValid()].join()", "true,true,true,true"},
        {"db.write(() => db.delete([a, c])); [a.isValid(), b.isValid(), c.isValid(), b.text].join()",
         "false,true,false,b"},
        {"db.write(() => db.delete(a))",
         "Error: Object is invalid. Either it has been previously deleted or the Tessel it belongs to has been closed."},
        {"db.write(() => db.deleteAll()); [b.isValid(), x.isValid()].join()", "false,true"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(eval(c.first), c.second);
    }
}

// An array's elements go from the last; one that is no object to delete,
// or one met before, stops the deletion there with its error, the elements
// behind it deleted and those before it kept.
TEST_F(ScriptObjects, DeletingAnArrayStopsAtItsFirstBadElementFromTheEnd)
{
    evaluate("var a, b, c, d; function reset() { db.write(() => { db.deleteAll();"
             " a = db.create('Note', {text: 'a'}); b = db.create('Note', {text: 'b'});"
             " c = db.create('Note', {text: 'c'}); d = db.create('Dog', {name: 'd'}) }) }"
             "function valid() { return [a, b, c, d].map(o => o.isValid() ? 1 : 0).join('') }");
    const std::pair<const char*, const char*> cases[] = {
        {"db.delete([a, 3, c])", "Error: JS value must be of type 'object', got (3) 1101"},
        {"db.delete([a, b, b])", "Error: Object is invalid. Either it has been previously deleted or the Tessel it "
                                 "belongs to has been closed. 1011"},
        {"db.delete([a, {}, d, c])",
         "Error: Argument to 'delete' must be a Tessel object or a collection of Tessel objects. 1100"},
        {"db.delete([d, a, c])", " 0100"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.first);
        evaluate("reset()");
        EXPECT_EQ(eval(std::string("var error = ''; db.beginTransaction(); try { ") + c.first +
                       " } catch (e) { error = 'Error: ' + e.message } db.commitTransaction(); error + ' ' + valid()"),
                  c.second);
    }
}

// An array's elements go from the last, each by moving its class's last
// object over it: the objects left, in the order an unsorted result shows,
// are those deleting the elements one by one from the last leaves, and the
// objects held still read their own values. Against that deletion on random
// arrays too (the seed is printed on a failure).
TEST_F(ScriptObjects, DeletingAnArrayLeavesTheOrderOfDeletingItsElementsFromTheLast)
{
    evaluate("var notes; function reset(n) { db.write(() => { db.deleteAll(); notes = [];"
             " for (let i = 0; i < n; ++i) notes.push(db.create('Note', {text: String.fromCharCode(65 + i)})) }) }"
             "function left() { return Array.from(db.objects('Note')).map(o => o.text).join('') }"
             "function held() { return notes.filter(o => o.isValid()).map(o => o.text).join('') }"
             "function pick(names) { return Array.from(names).map(c => notes[c.charCodeAt(0) - 65]) }"
             "function whole(names) { db.write(() => db.delete(pick(names))); return left() + ' ' + held() }"
             "function oneByOne(names) { const a = pick(names); db.write(() => {"
             " for (let i = a.length; i-- > 0;) db.delete(a[i]) }); return left() + ' ' + held() }");
    const std::pair<const char*, const char*> cases[] = {
        {"BC", "ADE ADE"}, {"CB", "AED ADE"}, {"AE", "DBC BCD"}, {"EA", "DBC BCD"},
        {"ACE", "DB BD"},  {"DBA", "EC CE"},  {"ABCDE", " "},    {"E", "ABCD ABCD"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.first);
        evaluate("reset(5)");
        EXPECT_EQ(eval(std::string("whole('") + c.first + "')"), c.second);
        evaluate("reset(5)");
        EXPECT_EQ(eval(std::string("oneByOne('") + c.first + "')"), c.second);
    }
    uint64_t seed = test::random_seed();
    std::mt19937_64 random(seed);
    for (int round = 0; round < 40; ++round) {
        std::string all = "ABCDEFGHIJKLMNOPQRST", names;
        std::shuffle(all.begin(), all.end(), random);
        names = all.substr(0, 1 + random() % all.size());
        SCOPED_TRACE("seed " + std::to_string(seed) + ", " + names);
        evaluate("reset(20)");
        std::string whole = eval("whole('" + names + "')");
        evaluate("reset(20)");
        EXPECT_EQ(whole, eval("oneByOne('" + names + "')"));
    }
}

} // namespace

namespace {

TEST_F(ScriptObjects, ObjectsAndSchemaNamesByTypeOrConstructor)
{
    evaluate("db.write(() => { db.create('Note', {text: 'a'}); db.create(Dog, {name: 'rex'}) });");
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"[db.objects('Note').length, db.objects(Dog)[0].name, db.objects('Person') instanceof Tessel.Results].join()",
         "1,rex,true"},
        {"db.objects('Nope')", "Error: Object type 'Nope' not found in schema."},
        {"db.objects()", "Error: objectType must be of type 'string', got (undefined)"},
        {"db.objects(function X() {})", "Error: Constructor was not registered in the schema for this Tessel"},
        {"db.objects('Note', 1)", "Error: Invalid arguments: at most 1 expected, but 2 supplied."},
        {"[db._schemaName(Dog), db._schemaName('Person')].join()", "Dog,Person"},
        {"db._schemaName()", "Error: Invalid arguments: 1 expected, but 0 supplied."},
        {"db._schemaName('')", "Error: objectType cannot be empty"},
        // Identities are a synchronised file's.
        {"db.objects('Note')[0]._objectId()", "Error: _objectId() can only be used with objects from synced Tessels."},
        {"db._objectForObjectId('Note', '{0001-0002}')",
         "Error: Tessel._objectForObjectId() can only be used with synced Tessels."},
        {"db.close(); db.objects('Note')", "Error: Cannot access tessel that has been closed."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(eval(c.first), c.second);
    }
}

// Another writer may leave the storage's null bits in a column that is not
// nullable; a script reads them as 0. Any other NaN stays one.
TEST_F(ScriptObjects, StorageNullBitsInAColumnThatIsNotNullableReadAsZero)
{
    evaluate("var fdb = new Tessel({path: 'f.tessel', schema: [{name: 'F', properties: {f: 'float', d: 'double',"
             " of: 'float?', od: 'double?'}}]});"
             "var f; fdb.write(() => { f = fdb.create('F', {f: 1, d: 2, of: 3, od: 4}) });");
    auto tessel = js::TesselClass<T>::get_tessel(context(), JSValueToObject(context(), evaluate("fdb"), nullptr));
    auto write = [&](float f, double d) {
        tessel->begin_transaction();
        TableRef table = ObjectStore::table_for_object_type(tessel->read_group(), "F");
        table->set_float(table->get_column_index("f"), 0, f);
        table->set_double(table->get_column_index("d"), 0, d);
        table->set_float(table->get_column_index("of"), 0, f);
        table->set_double(table->get_column_index("od"), 0, d);
        tessel->commit_transaction();
        return eval("[f.f, f.d, f.of, f.od].map(String).join()");
    };
    EXPECT_EQ(write(null_float<float>(), null_float<double>()), "0,0,null,null");
    EXPECT_EQ(write(std::nanf("1"), std::nan("1")), "NaN,NaN,NaN,NaN");
}

// A host with `db` open on "lists.tessel": `o` and `other` hold lists of
// values, of objects without a primary key (each with a list of its own) and
// of objects with one. `reset()` writes them afresh; `show(x)` prints x's
// lists and the number of keyless objects, so that objects made where old
// ones should have been updated are seen.
class ListAssignment : public ScriptDocuments {
protected:
    ListAssignment()
    {
        evaluate("var db = new Tessel({path: 'lists.tessel', schema: ["
                 "  {name: 'O', primaryKey: 'id', properties: {id: 'int', tags: 'string[]', nums: 'double?[]',"
                 "   kids: 'Kid[]', pals: 'P[]'}},"
                 "  {name: 'Kid', properties: {n: 'int', toys: 'string[]'}},"
                 "  {name: 'P', primaryKey: 'k', properties: {k: 'string', v: 'int'}}]});"
                 "var o, other;"
                 "function reset() { db.write(() => { db.deleteAll();"
                 "  o = db.create('O', {id: 1, tags: ['a', 'b'], nums: [1.5, null],"
                 "    kids: [{n: 1, toys: ['x']}, {n: 2, toys: []}], pals: [{k: 'p', v: 1}, {k: 'q', v: 2}]});"
                 "  other = db.create('O', {id: 2, tags: ['z'], kids: [], pals: []}) }) }"
                 "function show(x) { x = x || o; return [Array.from(x.tags).join(), Array.from(x.nums).map(String).join(),"
                 "  Array.from(x.kids).map(k => k.n + ':' + Array.from(k.toys).join('')).join(),"
                 "  Array.from(x.pals).map(p => p.k + p.v).join(), db.objects('Kid').length].join(' | ') }");
    }
};

TEST_F(ListAssignment, AListKeepsItsElementsWhenGivenItselfAndModifiedUpdatesInPlace)
{
    const std::string unchanged = "a,b | 1.5,null | 1:x,2: | p1,q2 | 2";
    struct {
        const char* write;
        std::string shown;
    } cases[] = {
        // A list given its own script List object, directly, kept in a
        // variable, nested in a list's object, or through the stored object
        // saved back in every mode.
        {"o.tags = o.tags; o.nums = o.nums; o.kids = o.kids; o.pals = o.pals", unchanged},
        {"var l = o.tags; o.tags = l", unchanged},
        {"o.kids[0].toys = o.kids[0].toys", unchanged},
        {"db.create('O', o, 'all')", unchanged},
        {"db.create('O', o, true)", unchanged},
        {"db.create('O', o, 'modified')", unchanged},
        {"db.create('O', {id: 1, kids: [{n: 1, toys: o.kids[0].toys}]}, 'modified')", "a,b | 1.5,null | 1:x | p1,q2 | 2"},
        {"db.create('O', {id: 1, kids: [{n: 1, toys: o.kids[0].toys}]}, 'all')", "a,b | 1.5,null | 1:x | p1,q2 | 3"},
        // Live views of the list itself.
        {"o.tags = o.tags.snapshot(); o.nums = o.nums.snapshot()", unchanged},
        {"o.kids = o.kids.filtered('n > 1'); o.pals = o.pals.sorted('v', true)", "a,b | 1.5,null | 2: | q2,p1 | 2"},
        {"db.create('O', {id: 1, tags: o.tags.snapshot(), kids: o.kids.snapshot()}, 'modified')", unchanged},
        // Another list or an array replaces the content.
        {"o.tags = other.tags; o.kids = [{n: 4}]", "z | 1.5,null | 4: | p1,q2 | 3"},
        // "modified" sets only the elements that differ, writes into the
        // keyless objects already linked, appends the surplus and cuts the
        // list to the new length; "all" makes new keyless objects.
        {"db.create('O', {id: 1, tags: ['a', 'c', 'd'], kids: [{n: 5}, {n: 2}, {n: 7}]}, 'modified')",
         "a,c,d | 1.5,null | 5:x,2:,7: | p1,q2 | 3"},
        {"db.create('O', {id: 1, tags: ['a', 'c', 'd'], kids: [{n: 5}, {n: 2}, {n: 7}]}, 'all')",
         "a,c,d | 1.5,null | 5:,2:,7: | p1,q2 | 5"},
        {"db.create('O', {id: 1, tags: ['b'], nums: [1.5], kids: [o.kids[1]], pals: [{k: 'q', v: 3}]}, 'modified')",
         "b | 1.5 | 2: | q3 | 2"},
        // A new object takes the stored lists' elements; its keyless
        // objects are the same ones.
        {"db.create('O', {id: 3, tags: o.tags, kids: o.kids, pals: o.pals}, 'never'); o = db.objectForPrimaryKey('O', 3)",
         "a,b |  | 1:x,2: | p1,q2 | 2"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.write);
        evaluate("reset()");
        EXPECT_EQ(eval(std::string("db.write(() => { ") + c.write + " }); show()"), c.shown);
    }
}

// Listeners on the lists hear of real changes only: an update in mode
// "modified" that changes nothing, or assigning a list to itself, reaches
// none of them.
TEST_F(ListAssignment, ListenersOfAListSeeOnlyTheElementsThatChanged)
{
    evaluate("reset(); var calls = [], seen = 0;"
             "function record(name) { return (list, change) => calls.push(name + ': ' + ['deletions', 'insertions',"
             "  'modifications'].map(k => change[k].join()).join(' ')) }"
             "o.tags.addListener(record('tags')); o.kids.addListener(record('kids'));"
             // Every write below also changes `other`, whose listener tells
             // that the write's deliveries are done.
             "other.addListener(() => seen++);");
    auto deliveries = [&](const std::string& write) {
        std::string target = std::to_string(std::stoi(eval("seen")) + 1);
        evaluate("calls = []; db.write(() => { " + write + "; other.tags.push('w') })");
        for (int i = 0; i < 100 && eval("seen >= " + target) != "true"; ++i)
            pump(50);
        return eval("calls.sort().join('; ')");
    };
    // The first deliveries report nothing.
    for (int i = 0; i < 100 && eval("seen == 1 && calls.length == 2") != "true"; ++i)
        pump(50);
    EXPECT_EQ(eval("calls.sort().join('; ')"), "kids:   ; tags:   ");
    const std::pair<const char*, const char*> cases[] = {
        {"db.create('O', o, 'modified')", ""},
        {"db.create('O', {id: 1, tags: ['a', 'b'], kids: [{n: 1}, {n: 2}]}, 'modified')", ""},
        {"o.tags = o.tags; o.kids = o.kids; db.create('O', o, 'all')", ""},
        {"db.create('O', {id: 1, tags: ['a', 'c'], kids: [{n: 1}, {n: 9}]}, 'modified')", "kids:   1; tags:   1"},
        {"db.create('O', {id: 1, tags: ['a'], kids: [{n: 1}, {n: 9}, {n: 3}]}, 'modified')", "kids:  2 ; tags: 1  "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(deliveries(c.first), c.second);
    }
}

// Opens the configuration the script expression `source` gives, with a sync
// history in the file, as the script's `synced`.
class SyncedObjects : public ScriptObjects {
protected:
    void open_with_history(const std::string& source)
    {
        JSValueRef argument = evaluate("(" + source + ")");
        Tessel::Config config;
        js::ObjectDefaultsMap<T> defaults;
        js::ConstructorMap<T> constructors;
        bool schema = js::TesselClass<T>::get_tessel_config(context(), 1, &argument, config, defaults, constructors);
        config.force_sync_history = true;
        auto tessel = js::TesselClass<T>::create_shared_tessel(context(), config, schema, std::move(defaults),
                                                               std::move(constructors));
        set_global("synced", js::TesselClass<T>::create_instance(context(), std::move(tessel)));
    }
};

TEST_F(SyncedObjects, IdentitiesFindTheirObjects)
{
    evaluate("var schema = [{name: 'Keyed', primaryKey: 'k', properties: {k: 'int'}},"
             " {name: 'Plain', properties: {v: 'int'}}];");
    open_with_history("{path: 's.tessel', schema: schema}");
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"var k, p; synced.write(() => { k = synced.create('Keyed', {k: 7}); synced.create('Plain', {v: 1});"
         " p = synced.create('Plain', {v: 2}) }); k._objectId()",
         "{0000-0007}"},
        {"[synced._objectForObjectId('Keyed', k._objectId())._isSameObject(k),"
         " synced._objectForObjectId('Plain', p._objectId()).v].join()",
         "true,2"},
        // Well formed, but naming no object.
        {"[synced._objectForObjectId('Keyed', '{0000-0008}'), synced._objectForObjectId('Plain', '{7777-0001}')]"
         ".map(String).join()",
         "undefined,undefined"},
        {"synced._objectForObjectId('Plain', 'x')", "Error: Invalid object ID"},
        {"synced._objectForObjectId('Plain', 5)", "Error: JS value must be of type 'string', got (5)"},
        {"synced._objectForObjectId('Plain')", "Error: Invalid arguments: 2 expected, but 1 supplied."},
        {"p._objectId(1)", "Error: Invalid arguments: at most 0 expected, but 1 supplied."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(eval(c.first), c.second);
    }
}

TEST_F(SyncedObjects, DuplicateKeysDuringAMigrationOnlyWithoutIdentities)
{
    // A file with identities cannot take a second object of one key, even
    // for the migration's moment; other files keep allowing it until the
    // migration ends.
    for (bool identities : {true, false}) {
        SCOPED_TRACE(identities);
        std::string path = identities ? "'m1.tessel'" : "'m2.tessel'";
        evaluate("var schema = [{name: 'Keyed', primaryKey: 'k', properties: {k: 'int', v: 'int'}}];"
                 "var outcome = 'none';"
                 "function migration(o, n) {"
                 "  try { n.create('Keyed', {k: 1, v: 2}); outcome = 'rows ' + n.objects('Keyed').length;"
                 "    n.objects('Keyed')[1].k = 2 }"
                 "  catch (e) { outcome = e.message } }");
        std::string first = "{path: " + path + ", schema: schema, schemaVersion: 1}";
        std::string second = "{path: " + path + ", schema: schema, schemaVersion: 2, migration: migration}";
        if (identities)
            open_with_history(first);
        else
            evaluate("var synced = new Tessel(" + first + ")");
        evaluate("synced.write(() => synced.create('Keyed', {k: 1, v: 1})); synced.close();");
        if (identities)
            open_with_history(second);
        else
            evaluate("synced = new Tessel(" + second + ")");
        EXPECT_EQ(eval("outcome"),
                  identities ? "Attempting to create an object of type 'Keyed' with an existing primary key value '1'."
                             : "rows 2");
        EXPECT_EQ(eval("synced.objects('Keyed').length"), identities ? "1" : "2");
        evaluate("synced.close()");
    }
}

} // namespace
