#include <js_object.hpp>

#include <support/script_host.hpp>
#include <support/temp_dir.hpp>

#include <impl/tessel_coordinator.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace tessel;
using tessel::test::ScriptHost;
using tessel::test::TempDir;

namespace {

// A script host with `db` open on a fresh file: "Person" with a string
// primary key and a default, "Note" without a key, and "Dog" whose
// constructor the schema declares.
class ScriptObjects : public ScriptHost {
protected:
    ScriptObjects()
    {
        setenv("TESSEL_DOCUMENTS_DIR", documents.path().c_str(), 1);
        js::assign_default_path("");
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
    ~ScriptObjects() override
    {
        evaluate("for (const k of Object.keys(globalThis)) globalThis[k] = undefined");
        collect();
        _impl::TesselCoordinator::clear_all_caches();
        unsetenv("TESSEL_DOCUMENTS_DIR");
        js::assign_default_path("");
    }

    TempDir documents;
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

} // namespace
