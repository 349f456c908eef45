#include <js_results.hpp>

#include <support/fuzz_budget.hpp>
#include <support/random_seed.hpp>
#include <support/script_host.hpp>
#include <support/temp_dir.hpp>

#include <impl/tessel_coordinator.hpp>
#include <tessel/link_view.hpp>
#include <tessel/table.hpp>
#include <tessel/table_view.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace tessel;
using tessel::test::ScriptDocuments;
using T = tessel::jsc::Types;

namespace {

using Cases = std::vector<std::pair<const char*, const char*>>;

// A script host with `db` open on a fresh file and filled: three people
// (one with a mapped property and friends), two dogs with owners, and a
// holder of value lists. `other` is a second database with a person.
class ScriptCollections : public ScriptDocuments {
protected:
    ScriptCollections()
    {
        evaluate("function Dog() {}"
                 "Dog.schema = {name: 'Dog', properties: {name: 'string', owner: 'Person?'}};"
                 "var personSchema = {name: 'Person', primaryKey: 'name', properties: {name: 'string', age: 'int',"
                 "  height: 'double?', born: 'date?', label: {type: 'string', mapTo: 'stored_label', default: ''},"
                 "  friends: 'Person[]', dogs: {type: 'linkingObjects', objectType: 'Dog', property: 'owner'}}};"
                 "var db = new Tessel({path: 'c.tessel', schema: [personSchema, Dog,"
                 "  {name: 'Holder', properties: {ints: 'int[]', oints: 'int?[]', strings: 'string[]',"
                 "   doubles: 'double[]', dates: 'date[]', bools: 'bool[]', link: 'Target', n: {type: 'int', default: 0}}},"
                 "  {name: 'Target', properties: {v: 'int'}}]});"
                 "var ann, bob, cat, rex, max, h;"
                 "db.write(() => {"
                 "  ann = db.create('Person', {name: 'ann', age: 30, height: 1.5, born: new Date(1000), label: 'x'});"
                 "  bob = db.create('Person', {name: 'bob', age: 20, height: 2.5, born: new Date(-5000)});"
                 "  cat = db.create('Person', {name: 'cat', age: 40, friends: [ann, bob]});"
                 "  rex = db.create('Dog', {name: 'rex', owner: ann});"
                 "  max = db.create('Dog', {name: 'max', owner: bob});"
                 "  h = db.create('Holder', {ints: [3, 1, 2], oints: [5, null, 7], strings: ['b', 'a'],"
                 "    doubles: [], dates: [new Date(20), new Date(10)], bools: [true]});"
                 "});"
                 "var people = db.objects('Person');"
                 "var other = new Tessel({path: 'other.tessel', schema: [personSchema, Dog]});"
                 "var stranger; other.write(() => { stranger = other.create('Person', {name: 'ann', age: 1}) });"
                 "function names(c) { return Array.prototype.map.call(c, p => p.name).join() }");
    }

    void run(const Cases& cases)
    {
        for (auto& c : cases) {
            SCOPED_TRACE(c.first);
            EXPECT_EQ(eval(c.first), c.second);
        }
    }
};

TEST_F(ScriptCollections, FilteringWithArgumentsAliasesAndOrdering)
{
    run({
        {"names(people.filtered('age > $0', 25))", "ann,cat"},
        {"names(people.filtered('age > 25 SORT(age DESC)'))", "cat,ann"},
        {"names(cat.friends.filtered('age < $0', 25))", "bob"},
        // Two strings read in one predicate keep their own bytes.
        {"names(people.filtered('name == $0 || name == $1', 'bob', 'cat'))", "bob,cat"},
        // The script's names: a mapped property and a linking-objects one.
        {"names(people.filtered('label == $0', 'x'))", "ann"},
        {"names(people.filtered('dogs.name == $0', 'max'))", "bob"},
        {"names(people.filtered('stored_label == \"x\"'))", "ann"},
        {"db.objects('Dog').filtered('owner == $0', bob)[0].name", "max"},
        {"names(people.filtered('born < $0', new Date(0)))", "bob"},
        {"db.objects('Dog').filtered('owner == $0', {name: 'ann'})", "Error: Object is not a Tessel object"},
        {"db.objects('Dog').filtered('owner == $0', stranger)", "Error: Tessel object is from another Tessel"},
        {"people.filtered('age > $0')", "Error: Request for argument at index 0 but no arguments are provided"},
        {"people.filtered('age > $1', 1)", "Error: Request for argument at index 1 but only 1 argument is provided"},
        {"people.filtered('age > $2', 1, 2)",
         "Error: Request for argument at index 2 but only 2 arguments are provided"},
        {"people.filtered('age > $0', 'x')", "Error: Property must be of type 'number', got (x)"},
        {"people.filtered(5)", "Error: predicate must be of type 'string', got (5)"},
        // Values refuse before the text is looked at.
        {"h.strings.filtered(5)", "Error: Filtering non-object Lists and Results is not yet implemented."},
        {"h.ints.sorted().filtered('x')", "Error: Filtering non-object Lists and Results is not yet implemented."},
        {"people.filtered('age > 1 LIMIT(1)').filtered('age > 0')",
         "Error: Filtering a Results with a limit is not yet implemented"},
    });
}

TEST_F(ScriptCollections, SortingInEveryDescriptorForm)
{
    run({
        {"Array.from(h.ints.sorted()).join()", "1,2,3"},
        {"Array.from(h.ints.sorted(true)).join()", "3,2,1"},
        {"Array.from(h.strings.sorted(false)).join()", "a,b"},
        {"names(people.sorted('age'))", "bob,ann,cat"},
        {"names(people.sorted('age', true))", "cat,ann,bob"},
        {"names(people.sorted('age', 0))", "bob,ann,cat"},
        {"names(cat.friends.sorted('name', true))", "bob,ann"},
        {"names(db.objects('Dog').sorted('owner.age'))", "max,rex"},
        {"db.write(() => db.create('Person', {name: 'dan', age: 30})); names(people.sorted([['age', true], 'name']))",
         "cat,ann,dan,bob"},
        {"names(people.sorted([['age', false], ['name', true]]))", "bob,dan,ann,cat"},
        {"people.sorted(['age'], true)",
         "Error: Second argument is not allowed if passed an array of sort descriptors"},
        {"people.sorted([, 'age'])", "Error: Object missing expected property: 0"},
        {"people.sorted([['age']])", "Error: JS value must be of type 'boolean', got (undefined)"},
        {"people.sorted(5)", "Error: JS value must be of type 'string', got (5)"},
        {"people.sorted('age', true, 1)", "Error: Invalid arguments: at most 2 expected, but 3 supplied."},
        {"people.sorted('nope')", "Error: Cannot sort on key path 'nope': property 'Person.nope' does not exist."},
        {"h.ints.sorted('age')",
         "Error: Cannot sort on key path 'age': arrays of 'int' can only be sorted on 'self'"},
        // "self" names values; objects have no such property.
        {"people.sorted()", "Error: Cannot sort on key path 'self': property 'Person.self' does not exist."},
        {"h.ints.sorted() instanceof Tessel.Results", "true"},
    });
}

TEST_F(ScriptCollections, SnapshotsSearchLengthsAndIndexReads)
{
    run({
        {"var snap = people.snapshot(); var live = people.filtered('age > 25');"
         "db.write(() => bob.age = 50); [snap.length, live.length, names(snap)].join(' ')",
         "3 3 ann,bob,cat"},
        {"db.write(() => { bob.age = 20; db.delete(db.objects('Dog').filtered('name == \"max\"')) });"
         "var dogs = db.objects('Dog').snapshot(); db.write(() => db.delete(rex)); [dogs.length, dogs[0]].join()",
         "1,"},
        {"[people.indexOf(cat), people.indexOf({name: 'cat'}), cat.friends.indexOf(bob)].join()", "2,-1,1"},
        {"people.indexOf(null)", "Error: JS value must be of type 'object', got (null)"},
        {"people.indexOf(stranger)", "Error: Tessel object is from another Tessel"},
        {"var d; db.write(() => { d = db.create('Dog', {name: 'd'}) }); people.indexOf(d)",
         "Error: Object type does not match the type contained in result"},
        {"cat.friends.indexOf(d)", "Error: Object of type (Dog) does not match List type (Person)"},
        {"[h.ints.indexOf(2), h.ints.indexOf(9), h.oints.indexOf(null), h.oints.indexOf(7),"
         " h.ints.sorted().indexOf(3), h.dates.indexOf(new Date(10))].join()",
         "2,-1,1,2,2,1"},
        {"h.ints.indexOf('2')", "Error: Property must be of type 'number', got (2)"},
        {"h.ints.indexOf(1, 2)", "Error: Invalid arguments: at most 1 expected, but 2 supplied."},
        {"[h.ints.length, h.ints[2], h.ints[3], h.ints[-1], people[people.length], h.oints[1]].join('|')",
         "3|2||||"},
        {"[h.oints.type, h.oints.optional, h.ints.optional, cat.friends.type, people.type, h.dates[0].getTime(),"
         " h.bools[0], h.strings[1]].join()",
         "int,true,false,object,object,20,true,a"},
        {"[h.ints.isValid(), h.ints.isEmpty(), h.doubles.isEmpty(), people.isValid(1)].join()",
         "true,false,true,true"},
        {"[Object.keys(h.ints).join(), Array.prototype.slice.call(h.ints, 1).join()].join(' ')", "0,1,2 1,2"},
        {"var kept = h.ints; db.write(() => db.delete(h)); [kept.isValid(), people.isValid()].join()", "false,true"},
        {"kept.length", "Error: Access to invalidated List object"},
        {"h.ints", "Error: Accessing object of type Holder which has been invalidated or deleted"},
    });
}

// Element reads keep what they learnt of the results at the first read; the
// results' validity is still asked on every read.
TEST_F(ScriptCollections, ElementReadsOfResultsFailOnceTheResultsAreInvalid)
{
    run({
        {"var dogs = db.objects('Dog'), ints = h.ints.sorted(), linked = ann.dogs;"
         "[dogs[0].name, ints[0], linked[0].name, dogs[2], ints[3]].join()",
         "rex,1,rex,,"},
        {"db.close(); dogs[0]", "Error: Access to invalidated Results objects"},
        {"ints[0]", "Error: Access to invalidated Results objects"},
        {"linked[0]", "Error: Access to invalidated Results objects"},
    });
}

TEST_F(ScriptCollections, AggregatesOfValuesObjectsAndEmptyCollections)
{
    run({
        {"[h.ints.min(), h.ints.max(), h.ints.sum(), h.ints.avg()].join()", "1,3,6,2"},
        {"[h.doubles.min(), h.doubles.max(), h.doubles.sum(), h.doubles.avg()].map(String).join()",
         "undefined,undefined,0,undefined"},
        {"[h.oints.min(), h.oints.sum(), h.oints.avg()].join()", "5,12,6"},
        {"[people.min('age'), people.max('age'), people.sum('age'), people.avg('age')].join()", "20,40,90,30"},
        {"[people.max('height'), people.sum('height'), cat.friends.avg('age')].join()", "2.5,4,25"},
        {"people.min('born').getTime() + ' ' + (h.dates.max() instanceof Date)", "-5000 true"},
        {"var none = people.filtered('age > 100');"
         "[none.min('age'), none.max('born'), none.sum('age'), none.avg('age')].map(String).join()",
         "undefined,undefined,0,undefined"},
        {"people.min()", "Error: JS value must be of type 'string', got (undefined)"},
        {"h.ints.min('age')", "Error: Invalid arguments: at most 0 expected, but 1 supplied."},
        {"people.sum('nope')", "Error: Property 'nope' does not exist on object 'Person'"},
        {"people.sum('name')", "Error: Cannot sum property 'name': operation not supported for 'string' properties"},
        {"h.strings.max()", "Error: Cannot max 'string' array: operation not supported"},
    });
}

} // namespace
namespace {

TEST_F(ScriptCollections, ResultsOfListValuesOutliveTheirObject)
{
    // A read of sorted values once started a background query over the
    // list's values, which failed when the object went.
    run({
        {"var sorted = h.ints.sorted(); [sorted.indexOf(3), sorted[0]].join()", "2,1"},
        {"db.write(() => db.delete(h)); sorted.isValid()", "false"},
    });
    pump(200);
    EXPECT_EQ(eval("sorted.length"), "Error: Access to invalidated Results objects");
}

TEST_F(ScriptCollections, CollectionsOverAnObjectsListOrBacklinksGoWithItThroughACancelledDelete)
{
    // The cancel brings the objects back, not the app's handles on them:
    // what was made from their lists and backlinks is invalid as they are,
    // where it once read as empty for good.
    run({
        {"var made = [cat.friends.sorted('age'), cat.friends.filtered('age > 0'), ann.dogs,"
         "  ann.dogs.sorted('name'), ann.dogs.filtered('name != \"x\"')];"
         "made.map(c => c.length).join()",
         "2,2,1,1,1"},
        {"db.beginTransaction(); db.delete([cat, ann]); db.cancelTransaction();"
         "[cat.isValid(), ann.isValid()].concat(made.map(c => c.isValid())).join()",
         "false,false,false,false,false,false,false"},
        {"made[0].length", "Error: Access to invalidated Results objects"},
        {"names(db.objects('Person').filtered('name == \"cat\"')[0].friends.sorted('age'))", "bob,ann"},
    });
}

TEST_F(ScriptCollections, ListChangesLikeAnArray)
{
    evaluate("var l = h.ints; function set(...v) { db.write(() => { l.splice(0, l.length, ...v) }) }"
             "function show() { return Array.from(l).join() }");
    run({
        {"db.write(() => { l.pop(); l.shift() }); show()", "1"},
        {"set(); db.write(() => r = [l.pop(), l.shift()]); r.map(String).join() + ' ' + show()", "undefined,undefined "},
        {"l.pop()", "Error: Cannot modify managed objects outside of a write transaction."},
        {"l.shift()", "Error: Cannot modify managed objects outside of a write transaction."},
        {"l.pop(1)", "Error: Invalid arguments: at most 0 expected, but 1 supplied."},
        // No value, no write: no transaction needed.
        {"l.push()", "0"},
        {"db.write(() => r = l.push(1, 2.9, -3.9)); r + ' ' + show()", "3 1,2,-3"},
        {"db.write(() => r = l.unshift(7, 8, 9)); r + ' ' + show()", "6 7,8,9,1,2,-3"},
        // Every value is tested before the first is written.
        {"db.write(() => l.push(1, 'x'))", "Error: Property must be of type 'int', got (x)"},
        {"db.write(() => l.unshift(null))", "Error: Property must be of type 'int', got (null)"},
        {"show()", "7,8,9,1,2,-3"},
        {"db.write(() => { l[1] = 80.5; l[5] = -30 }); show()", "7,80,9,1,2,-30"},
        {"db.write(() => { l[6] = 1 })", "Error: Requested index 6 greater than max 5"},
        {"db.write(() => { l[0] = 'x' })", "Error: Property must be of type 'int', got (x)"},
        {"l[0] = 1", "Error: Cannot modify managed objects outside of a write transaction."},
        {"db.write(() => { h.oints.push(null); h.oints[0] = undefined }); Array.from(h.oints).map(String).join()",
         "null,null,7,null"},
    });
    struct {
        const char* call;
        const char* removed;
        const char* after;
    } splices[] = {
        {"l.splice(-2)", "4,5", "1,2,3"},
        {"l.splice(-10)", "1,2,3,4,5", ""},
        {"l.splice(1, 0, 8, 9)", "", "1,8,9,2,3,4,5"},
        {"l.splice(1, -3)", "", "1,2,3,4,5"},
        {"l.splice(10, 1)", "", "1,2,3,4,5"},
        {"l.splice('1', 1.9)", "2", "1,3,4,5"},
        {"l.splice(-Infinity, Infinity, 0)", "1,2,3,4,5", "0"},
        {"l.splice(Infinity, 0, 6)", "", "1,2,3,4,5,6"},
        {"l.splice()", "Error: Value 'undefined' not convertible to a number.", "1,2,3,4,5"},
        {"l.splice(0, undefined)", "Error: Value 'undefined' not convertible to a number.", "1,2,3,4,5"},
        {"l.splice(NaN)", "Error: Value 'NaN' not convertible to a number.", "1,2,3,4,5"},
        // The values are not tested first: the removal stays.
        {"l.splice(0, 1, 'x')", "Error: Property must be of type 'number', got (x)", "2,3,4,5"},
    };
    for (auto& c : splices) {
        SCOPED_TRACE(c.call);
        evaluate("set(1, 2, 3, 4, 5)");
        // Committed even when the call throws, to show what it left.
        EXPECT_EQ(eval(std::string("db.beginTransaction(); try { r = ") + c.call +
                       " } finally { db.commitTransaction() } Array.from(r).join()"),
                  c.removed);
        EXPECT_EQ(eval("show()"), c.after);
    }
}

TEST_F(ScriptCollections, ListsOfLinks)
{
    evaluate("var f = cat.friends;");
    run({
        {"db.write(() => { f.push(cat, {name: 'eve', age: 5}); f[0] = people.filtered('name == \"cat\"')[0] });"
         " names(f)",
         "cat,bob,cat,eve"},
        {"db.write(() => f.unshift({name: 'eve', age: 6}))",
         "Error: Attempting to create an object of type 'Person' with an existing primary key value ''eve''."},
        {"db.write(() => f.push(rex))", "Error: Object of type (Dog) does not match List type (Person)"},
        // Another handle's object is copied in as a new object.
        {"db.write(() => f.push(stranger))",
         "Error: Attempting to create an object of type 'Person' with an existing primary key value ''ann''."},
        {"db.write(() => r = f.splice(1, 2)); [names(r), names(f), bob.isValid()].join(' ')", "bob,cat cat,eve true"},
        {"db.write(() => r = f.pop()); [r.name, names(f), people.length].join(' ')", "eve cat 4"},
        {"db.write(() => f.push(3))", "Error: JS value must be of type 'object', got (3)"},
    });
}

TEST_F(ScriptCollections, ResultsDescribeUpdateAndRefuseSubscriptions)
{
    run({
        {"people.description()", "TRUEPREDICATE "},
        {"people.filtered('age > 25').sorted('age').description()", "age > 25 SORT(age ASC)"},
        {"people.description(1)", "Error: Invalid arguments: at most 0 expected, but 1 supplied."},
        {"people.update('nope', 1)", "Error: No such property: nope"},
        {"people.update('stored_label', 'y')", "Error: No such property: stored_label"},
        {"people.update('age', 1)", "Error: Can only 'update' objects within a transaction."},
        {"people.update('age', 1, 2)", "Error: Invalid arguments: at most 2 expected, but 3 supplied."},
        {"db.write(() => r = people.filtered('age > 100').update('age', 1)); String(r)", "undefined"},
        {"db.write(() => people.update('label', 'y')); Array.prototype.map.call(people, p => p.label).join()",
         "y,y,y"},
        {"db.write(() => people.update('age', 'old'))", "Error: Person.age must be of type 'number', got 'string' ('old')"},
        // Live results that the update empties still reach every object.
        {"db.write(() => people.filtered('age < 100').update('age', 100)); people.sum('age')", "300"},
        {"h.ints.sorted().update('x', 1)", "Error: No such property: x"},
        {"people[0] = 1", "Error: Cannot assign to read only index 0"},
        {"people.length = 1", "Error: Cannot assign to read only property 'length'"},
    });
    // The last object first: each creates its own target, in that order.
    EXPECT_EQ(eval("db.write(() => { db.create('Holder', {}); db.create('Holder', {}) });"
                   "var holders = db.objects('Holder'); db.write(() => holders.update('link', {v: 1}));"
                   "var targets = db.objects('Target');"
                   "[holders.length, targets.length, holders[2].link._isSameObject(targets[0]),"
                   " holders[0].link._isSameObject(targets[2])].join()"),
              "3,3,true,true");
    // A failure stops the loop: the objects after it stay updated.
    EXPECT_EQ(eval("var snap = holders.snapshot(); db.write(() => db.delete(holders[1]));"
                   "db.beginTransaction(); try { snap.update('n', 5) } catch (e) { r = e.message }"
                   "db.commitTransaction(); [r, snap[0].n, snap[2].n].join()"),
              "Accessing object of type Holder which has been invalidated or deleted,0,5");

    const char* refused = "Error: A Subscription can only be created in a Query-based Tessel.";
    run({
        {"people.subscribe()", refused},
        {"people.subscribe('named')", refused},
        {"people.subscribe({name: 'n', update: undefined, timeToLive: Infinity, includeLinkingObjects: ['dogs']})",
         refused},
        {"people.subscribe({name: 'n', bad: 1, update: 'x'})",
         "Error: Unexpected property in subscription options: 'bad'."},
        {"people.subscribe({update: 'x'})", "Error: update must be of type 'boolean', got (x)"},
        {"people.subscribe({timeToLive: '1'})", "Error: timeToLive must be of type 'number', got (1)"},
        {"people.subscribe({name: 1})", "Error: name must be of type 'string', got (1)"},
        {"people.subscribe({includeLinkingObjects: 'dogs'})",
         "Error: includeLinkingObjects must be of type 'array', got (dogs)"},
        {"people.subscribe({includeLinkingObjects: [5]})", "Error: JS value must be of type 'string', got (5)"},
        {"people.subscribe(5)", "Error: JS value must be of type 'object', got (5)"},
        {"people.subscribe('a', 'b')", "Error: Invalid arguments: at most 1 expected, but 2 supplied."},
    });
}

} // namespace

namespace {

TEST_F(ScriptCollections, SubscriptionOptionsAsTheyAreRead)
{
    auto& results = *jsc::ObjectWrap<js::ResultsClass<T>>::get_internal(
        context(), jsc::Value::to_object(context(), evaluate("people")));
    auto options = [&](const std::string& source) {
        return js::ResultsClass<T>::subscription_options(context(), results, evaluate("(" + source + ")"));
    };
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    constexpr int64_t min = std::numeric_limits<int64_t>::min();
    // Read as an integer property is: cut toward zero and saturated, with
    // no undefined conversion on the way.
    const std::vector<std::pair<const char*, int64_t>> lives = {
        {"Infinity", max},         {"-Infinity", min},       {"1e300", max},
        {"-1e300", min},           {"9223372036854775807", max}, {"-9223372036854775808", min},
        {"2.9", 2},                {"-2.9", -2},             {"-0", 0},
    };
    for (auto& c : lives) {
        SCOPED_TRACE(c.first);
        auto read = options(std::string("{timeToLive: ") + c.first + "}");
        ASSERT_TRUE(read.time_to_live);
        EXPECT_EQ(*read.time_to_live, c.second);
    }

    auto named = options("{name: 'n', update: true, includeLinkingObjects: ['dogs', '@links.Dog.owner']}");
    EXPECT_EQ(named.user_provided_name, std::string("n"));
    EXPECT_TRUE(named.update);
    EXPECT_FALSE(named.time_to_live);
    EXPECT_EQ(named.inclusions.get_backlink_sources().size(), 2u);
    auto plain = options("'plain'");
    EXPECT_EQ(plain.user_provided_name, std::string("plain"));
    EXPECT_FALSE(plain.update);
    EXPECT_TRUE(plain.inclusions.get_backlink_sources().empty());
    EXPECT_THROW(options("{includeLinkingObjects: ['age']}"), std::exception);
}

// One round of random changes, with numbers for arguments, as one script
// that makes each on a stored list and on a script array, compares them
// after each step and reports the first difference.
std::string random_list_round(std::mt19937_64& random, int steps)
{
    auto number = [&]() -> std::string {
        switch (random() % 10) {
            case 0:
                return std::to_string(int(random() % 9) - 4) + ".5";
            case 1:
                return random() % 2 ? "Infinity" : "-Infinity";
            default:
                return std::to_string(int(random() % 17) - 8);
        }
    };
    // Each value with its separator: ", 5, -3".
    auto values = [&](size_t count) {
        std::string text;
        for (size_t i = 0; i < count; ++i)
            text += ", " + std::to_string(int(random() % 2001) - 1000);
        return text;
    };
    auto arguments = [](const std::string& list) { return list.empty() ? list : list.substr(2); };
    std::string calls;
    for (int step = 0; step < steps; ++step) {
        std::string call;
        // Growing calls come more often, so that the list gets long.
        switch (random() % 11) {
            case 0:
            case 1:
                call = "c.push(" + arguments(values(random() % 4)) + ")";
                break;
            case 2:
                call = "c.pop()";
                break;
            case 3:
                call = "c.shift()";
                break;
            case 4:
            case 5:
                call = "c.unshift(" + arguments(values(random() % 4)) + ")";
                break;
            case 6:
                call = "c.splice(" + number() + ")";
                break;
            case 7:
            case 8:
                call = "c.splice(" + number() + ", " + number() + values(random() % 4) + ")";
                break;
            default:
                call = "c.length ? (c[" + std::to_string(random() % 64) + " % c.length] = " +
                       std::to_string(int(random() % 2001) - 1000) + ") : c.push(0)";
                break;
        }
        calls += "  '" + call + "',\n";
    }
    return "var steps = [\n" + calls +
           "];\n"
           "var list = h.ints, array = Array.from(list), failure = '';\n"
           "db.beginTransaction();\n"
           "for (var i = 0; i < steps.length && !failure; ++i) {\n"
           "  var onList = new Function('c', 'return ' + steps[i])(list);\n"
           "  var onArray = new Function('c', 'return ' + steps[i])(array);\n"
           "  var got = JSON.stringify([onList instanceof Object ? Array.from(onList) : onList, Array.from(list)]);\n"
           "  var want = JSON.stringify([onArray, array]);\n"
           "  if (got !== want) failure = 'step ' + i + ' ' + steps[i] + ': ' + got + ' != ' + want;\n"
           "}\n"
           "db.commitTransaction();\n"
           "failure || 'same after ' + i + ' steps';";
}

// Rounds of 400 steps, each from the list the last one left, until the
// budget is spent; tools/fuzz runs it long.
using ScriptListFuzz = ScriptCollections;

TEST_F(ScriptListFuzz, ListChangesMatchAScriptArray)
{
    std::mt19937_64 random(tessel::test::random_seed());
    auto deadline = tessel::test::fuzz_deadline(0.5);
    int round = 0;
    do {
        SCOPED_TRACE(round);
        EXPECT_EQ(eval(random_list_round(random, 400)), "same after 400 steps");
        ++round;
    } while (std::chrono::steady_clock::now() < deadline && !HasFailure());
}

// Elements of long lists deleted in one write. Each element sits in a list
// of another class and in one of its own class held by an element created
// last, which the first removal moves; the script holds every element, as
// one that made them one by one does. `make(key, build, n)` opens a fresh
// file, with a key of that type or none, and fills both lists by `build`;
// `expect()` tells what differs from the model `kept` (the elements left, in
// list order) or ''.
class ListElementDeletion : public ScriptDocuments {
protected:
    ListElementDeletion()
    {
        evaluate("var db, owner, hub, kept, made, files = 0;"
                 "function make(key, build, n) {"
                 "  const id = key === 'none' ? {} : {primaryKey: 'id'};"
                 "  db = new Tessel({path: 'del' + files++ + '.tessel', schema: ["
                 "    Object.assign({name: 'E', properties: {id: key === 'string' ? 'string' : 'int', v: 'int',"
                 "      e: 'int', peers: 'E[]'}}, id),"
                 "    {name: 'O', properties: {k: 'int', all: 'E[]'}}]});"
                 "  const props = i => ({id: key === 'string' ? 's' + i : i, v: i, e: i % 2});"
                 "  const hubProps = {id: key === 'string' ? 'hub' : -1, v: -1, e: 0};"
                 "  if (build === 'create') {"
                 "    db.write(() => { owner = db.create('O', {k: 0, all: Array.from({length: n}, (_, i) => props(i))});"
                 "      made = Array.from(db.objects('E').sorted('v'));"
                 "      hub = db.create('E', Object.assign({peers: made}, hubProps)) });"
                 "  } else {"
                 "    made = [];"
                 "    const step = build === 'pushes' ? 500 : n;"
                 "    const add = (list, e) => build === 'unshift' ? list.unshift(e) : list.push(e);"
                 "    db.write(() => { owner = db.create('O', {k: 0}) });"
                 "    for (let i = 0; i < n; i += step) db.write(() => { for (let j = i; j < Math.min(n, i + step); ++j) {"
                 "      made.push(db.create('E', props(j))); add(owner.all, made[j]) } });"
                 "    db.write(() => { hub = db.create('E', hubProps) });"
                 "    for (let i = 0; i < n; i += step)"
                 "      db.write(() => { for (let j = i; j < Math.min(n, i + step); ++j) add(hub.peers, made[j]) });"
                 "  }"
                 "  kept = made.map(e => e.v);"
                 "  if (build === 'unshift') kept.reverse();"
                 "}"
                 "function differs(name, list) {"
                 "  const got = Array.from(list).map(e => e.v);"
                 "  const at = got.findIndex((v, i) => v !== kept[i]);"
                 "  return got.length === kept.length && at < 0 ? '' :"
                 "    name + ' holds ' + got.length + ' of ' + kept.length + ', first differing at ' + at + '; ';"
                 "}"
                 "function expect() {"
                 "  const objects = db.objects('E').length === kept.length + 1 ? '' : 'objects ' + db.objects('E').length;"
                 "  return differs('all', owner.all) + differs('peers', hub.peers) + objects;"
                 "}");
    }
};

// Whichever way the lists were built and the script deletes, the searches
// for the links to remove read each list, and the renumberings of the
// objects held visit each of them, a bounded number of times over, not once
// per deleted element (n * n / 2 entries and visits here).
TEST_F(ListElementDeletion, SearchesReadEachListABoundedNumberOfTimes)
{
    const int n = 2000;
    const char* deletions[] = {
        "db.delete(db.objects('E').filtered('e == 1'))",
        "db.delete(Array.from(db.objects('E').filtered('e == 1')))",
        "for (const e of Array.from(db.objects('E').filtered('e == 1'))) db.delete(e)",
    };
    for (const char* key : {"none", "int", "string"}) {
        for (const char* build : {"push", "unshift", "create", "pushes"}) {
            for (const char* deletion : deletions) {
                SCOPED_TRACE(std::string(key) + " " + build + " " + deletion);
                evaluate("make('" + std::string(key) + "', '" + build + "', " + std::to_string(n) + ")");
                // Only the objects the script holds keep row accessors.
                collect();
                uint64_t searched = LinkView::backlinked_search_steps();
                uint64_t visited = Table::row_accessor_steps();
                evaluate(std::string("db.write(() => { ") + deletion + " }); kept = kept.filter(v => v % 2 == 0)");
                searched = LinkView::backlinked_search_steps() - searched;
                visited = Table::row_accessor_steps() - visited;
                EXPECT_EQ(eval("expect()"), "");
                // Two lists of n, and the n objects held with the n / 2 a
                // deletion takes, each read or visited at most 40 times over.
                EXPECT_LE(searched, 2u * 40 * n);
                EXPECT_LE(visited, 40u * (n + n / 2 + 2));
                evaluate("db.close()");
            }
        }
    }
}

// Objects each linking to the one before and listing the two before, all of
// them in one owner's list, with listeners on the objects sorted, filtered
// and plain, on the list and on the list sorted, and a snapshot: the script
// deletes the odd half one object at a time from its own array in one write.
// The collections end as the objects left, the snapshot holds null for
// each deleted one, and the adjustments of the collections' rows grow with
// the objects, not with objects times deletions (n * n entries searched
// per collection without their positions). The unsorted collections go by
// row, which the moves reordered: their values are compared sorted.
TEST_F(ScriptDocuments, DeletingWatchedObjectsOneByOneFollowsEachCollectionInWorkLinearInTheObjects)
{
    evaluate("var db, made, box, watched, snap, files = 0;"
             "function make(n) {"
             "  db = new Tessel({path: 'watched' + files++ + '.tessel', schema: [{name: 'N', properties: {v: 'int',"
             "    e: 'int', prev: 'N', near: 'N[]'}}, {name: 'Box', properties: {items: 'N[]'}}]});"
             "  made = [];"
             "  db.write(() => { box = db.create('Box', {items: []}); for (let i = 0; i < n; ++i) {"
             "    const o = db.create('N', {v: i, e: i % 2, prev: i > 0 ? made[i - 1] : null});"
             "    if (i > 0) o.near.push(made[i - 1]); if (i > 1) o.near.push(made[i - 2]);"
             "    box.items.push(o); made.push(o) } });"
             "  const all = db.objects('N');"
             "  watched = [all.sorted('v'), all.filtered('v >= ' + n / 4), all, box.items, box.items.sorted('v')];"
             "  watched.forEach(r => { r.length; r.addListener(() => {}) });"
             "  snap = all.sorted('v').snapshot();"
             "}"
             "function expect(n) {"
             "  const evens = Array.from({length: n / 2}, (_, k) => 2 * k);"
             "  const want = [evens, evens.filter(v => v >= n / 4), evens, evens, evens];"
             "  const got = watched.map(r => Array.from(r, o => o.v));"
             "  [1, 2].forEach(k => got[k].sort((a, b) => a - b));"
             "  const at = got.findIndex((g, k) => JSON.stringify(g) !== JSON.stringify(want[k]));"
             "  if (at >= 0) return 'collection ' + at + ' holds ' + got[at].length;"
             "  if (snap.length !== n) return 'snapshot of ' + snap.length;"
             "  for (let i = 0; i < n; ++i) {"
             "    const o = snap[i];"
             "    if (i % 2 ? o !== null : o === null || o.v !== i) return 'snapshot at ' + i;"
             "  }"
             "  const left = made.filter(o => o.isValid());"
             "  if (left.some(o => o.prev !== null || o.near.length !== (o.v > 1 ? 1 : 0)"
             "      || (o.v > 1 && o.near[0].v !== o.v - 2))) return 'links';"
             "  return '';"
             "}");
    for (int n : {1000, 4000}) {
        SCOPED_TRACE(n);
        std::string N = std::to_string(n);
        evaluate("make(" + N + ")");
        pump(0);
        uint64_t steps = TableViewBase::move_adjustment_steps();
        evaluate("db.write(() => { for (let i = 1; i < " + N + "; i += 2) db.delete(made[i]) })");
        steps = TableViewBase::move_adjustment_steps() - steps;
        EXPECT_EQ(eval("expect(" + N + ")"), "");
        // Each view of the objects, on this thread or the notifiers' (a
        // dozen at most), searched some 35 times over before its positions:
        // within 400 entries per object at either size, where a search per
        // deletion visits n per object for each view.
        EXPECT_LE(steps, 400u * uint64_t(n));
        evaluate("watched.forEach(r => r.removeAllListeners()); db.close()");
    }
}

} // namespace

