/*
 * Builds small script classes on ObjectWrap, backed by native objects, and checks how they behave
 * from JavaScript: prototype chains, construction, element and named access, errors and the
 * freeing of native objects. The fixture puts the constructors on the global object; a script then
 * reaches the static callbacks, which fetch the native Box or Dict behind the script object and
 * answer through a ReturnValue or by throwing. Most checks compare the text a script evaluates to,
 * where a thrown error shows as "Error: ...". Box's static counters are shared by the whole
 * process, so lifetime checks work on differences from an earlier reading. The last two tests
 * create their own contexts to control when, and on which thread, these end.
 */
#include <jsc/jsc_class.hpp>

#include <support/script_host.hpp>
#include <util/run_loop.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace tessel;
using tessel::jsc::ObjectWrap;
using tessel::test::ScriptHost;
using T = tessel::jsc::Types;

namespace {

// A native object that counts its lives, and where it ended.
struct Box {
    std::vector<double> items;
    std::string label;
    bool broken_length = false;

    explicit Box(std::vector<double> values = {})
        : items(std::move(values))
    {
        ++made;
    }
    ~Box()
    {
        ++destroyed;
        destroyed_on = pthread_self();
    }

    // Neither counter is ever reset, so a test must take a reading first and compare differences.
    // They are plain ints, so Boxes must not be made or destroyed on two threads at once.
    static inline int made = 0;
    static inline int destroyed = 0;
    // Holds the thread of the latest destructor only; earlier ones are overwritten.
    static inline pthread_t destroyed_on{};
};

// Has no native type (void). It is the parent of Box and Frozen, so that the tests have a
// prototype chain two classes deep.
struct BaseClass : js::ClassDefinition<T, void> {
    BaseClass()
    {
        name = "Base";
    }
};

// Collects the numbers among the arguments in order. A function is called and its result dropped,
// so (1, f, 2) gives {1, 2}; anything else that is not a number throws. The list is complete
// before a caller touches its Box, so a throw halfway leaves that Box unchanged.
std::vector<double> numbers(JSContextRef ctx, jsc::Arguments& args)
{
    std::vector<double> values;
    for (size_t i = 0; i < args.count; ++i) {
        // A function argument is called, and may throw through the constructor.
        if (jsc::Value::is_function(ctx, args[i]))
            jsc::Function::call(ctx, jsc::Value::to_object(ctx, args[i]), 0, nullptr);
        else
            values.push_back(jsc::Value::validated_to_number(ctx, args[i], "item"));
    }
    return values;
}

// A list-like class: index getter and setter, members of each kind.
struct BoxClass : js::ClassDefinition<T, Box, BaseClass> {
    BoxClass()
    {
        name = "Box";
        constructor = construct;
        methods = {
            {"push", js::wrap<push>},
            {"call", js::wrap<call_back>},
            {"fail", js::wrap<fail>},
            {"breakLength", js::wrap<break_length>},
        };
        properties = {
            {"length", {js::wrap<length>, nullptr}},
            {"label", {js::wrap<get_label>, js::wrap<set_label>}},
        };
        static_methods = {{"makeEmpty", js::wrap<make_empty>}};
        static_properties = {{"version", {js::wrap<version>, nullptr}}};
        index_accessor = {js::wrap<get_index>, js::wrap<set_index>};
    }

    // The callbacks use this reference without a check of their own: get_internal is expected to
    // throw both for an object of another class and for an instance without a native object. The
    // reference is good only until the holder is reset.
    static Box& box(JSContextRef ctx, JSObjectRef self)
    {
        return *ObjectWrap<BoxClass>::get_internal(ctx, self);
    }
    static void construct(JSContextRef ctx, JSObjectRef self, jsc::Arguments& args)
    {
        // The reset happens only once numbers has returned, so a throwing argument leaves the
        // holder as it was. Run again on an existing instance, this replaces its Box.
        ObjectWrap<BoxClass>::get_holder(ctx, self).reset(new Box(numbers(ctx, args)));
    }
    // Returns the new item count, as Array.prototype.push does: new Box(1).push(2) gives 2.
    static void push(JSContextRef ctx, JSObjectRef self, jsc::Arguments& args, jsc::ReturnValue& result)
    {
        Box& b = box(ctx, self);
        for (double value : numbers(ctx, args))
            b.items.push_back(value);
        result.set(uint32_t(b.items.size()));
    }
    static void call_back(JSContextRef ctx, JSObjectRef, jsc::Arguments& args, jsc::ReturnValue& result)
    {
        // With no argument given, args[0] reads as undefined and the validation throws. What the
        // script function returns is passed on unchanged.
        result.set(jsc::Function::call(ctx, jsc::Value::validated_to_function(ctx, args[0]), 0, nullptr));
    }
    static void fail(JSContextRef, JSObjectRef, jsc::Arguments&, jsc::ReturnValue&)
    {
        // A std::logic_error carries no script value, so the wrapper has to turn its text into a
        // script Error.
        throw std::logic_error("native failure");
    }
    static void break_length(JSContextRef ctx, JSObjectRef self, jsc::Arguments&, jsc::ReturnValue&)
    {
        // Nothing sets this back: from here on each read of the length of this Box throws. It lets
        // a test enumerate an object whose length cannot be read.
        box(ctx, self).broken_length = true;
    }
    static void length(JSContextRef ctx, JSObjectRef self, jsc::ReturnValue& result)
    {
        Box& b = box(ctx, self);
        if (b.broken_length)
            throw std::runtime_error("no length");
        result.set(uint32_t(b.items.size()));
    }
    static void get_label(JSContextRef ctx, JSObjectRef self, jsc::ReturnValue& result)
    {
        result.set(box(ctx, self).label);
    }
    static void set_label(JSContextRef ctx, JSObjectRef self, JSValueRef value)
    {
        box(ctx, self).label = jsc::Value::validated_to_string(ctx, value, "label");
    }
    static void make_empty(JSContextRef ctx, JSObjectRef, jsc::Arguments&, jsc::ReturnValue& result)
    {
        // No native object is passed, so the result is a Box by class with an empty holder. The
        // tests use it to reach the "has no native object" error.
        result.set(ObjectWrap<BoxClass>::create_instance(ctx));
    }
    static void version(JSContextRef, JSObjectRef, jsc::ReturnValue& result)
    {
        result.set(3.0);
    }
    static void get_index(JSContextRef ctx, JSObjectRef self, uint32_t index, jsc::ReturnValue& result)
    {
        // The bounds check in at() throws past the end. The script is expected to see undefined
        // there, not an error, as for b[10] on a Box of ten items.
        result.set(box(ctx, self).items.at(index));
    }
    static bool set_index(JSContextRef ctx, JSObjectRef self, uint32_t index, JSValueRef value)
    {
        Box& b = box(ctx, self);
        // Writes never grow the list: with three items, index 3 is refused. The check comes before
        // the value is converted, so a bad index is reported even when the value is bad too.
        if (index >= b.items.size())
            throw std::out_of_range(util::format("Index %1 is past the end", index));
        b.items[index] = jsc::Value::validated_to_number(ctx, value);
        // True tells the wrapper that the write was handled here.
        return true;
    }
};

// A results-like class: elements can be read, never written.
struct FrozenClass : js::ClassDefinition<T, Box, BaseClass> {
    FrozenClass()
    {
        name = "Frozen";
        // Frozen holds the same native type as Box but is a different engine class. Box's members
        // must therefore refuse a Frozen even though both have a Box behind them.
        constructor = [](JSContextRef ctx, JSObjectRef self, jsc::Arguments& args) {
            ObjectWrap<FrozenClass>::get_holder(ctx, self).reset(new Box(numbers(ctx, args)));
        };
        properties = {{"length", {js::wrap<length>, nullptr}}};
        // The null setter is what makes elements read only; the wrapper then answers a write with
        // its own error.
        index_accessor = {js::wrap<get_index>, nullptr};
    }
    static void length(JSContextRef ctx, JSObjectRef self, jsc::ReturnValue& result)
    {
        result.set(uint32_t(ObjectWrap<FrozenClass>::get_internal(ctx, self)->items.size()));
    }
    static void get_index(JSContextRef ctx, JSObjectRef self, uint32_t index, jsc::ReturnValue& result)
    {
        result.set(ObjectWrap<FrozenClass>::get_internal(ctx, self)->items.at(index));
    }
};

struct Dict {
    std::map<std::string, std::string> values;
    // Once set, listing the names throws while reads and writes go on working.
    bool fail_enumeration = false;
};

// An object-like class: named properties reach native code.
struct DictClass : js::ClassDefinition<T, Dict> {
    DictClass()
    {
        name = "Dict";
        constructor = [](JSContextRef ctx, JSObjectRef self, jsc::Arguments&) {
            ObjectWrap<DictClass>::get_holder(ctx, self).reset(new Dict);
        };
        methods = {{"failEnumeration", js::wrap<fail_enumeration>}};
        string_accessor = {js::wrap<get>, js::wrap<set>, js::wrap<names>};
    }
    static Dict& dict(JSContextRef ctx, JSObjectRef self)
    {
        return *ObjectWrap<DictClass>::get_internal(ctx, self);
    }
    static void fail_enumeration(JSContextRef ctx, JSObjectRef self, jsc::Arguments&, jsc::ReturnValue&)
    {
        dict(ctx, self).fail_enumeration = true;
    }
    // Leaving the result unset means "not mine", and the lookup goes on to ordinary properties and
    // the prototype. That is how the method failEnumeration is still found on a Dict.
    static void get(JSContextRef ctx, JSObjectRef self, const jsc::String& name, jsc::ReturnValue& result)
    {
        auto& values = dict(ctx, self).values;
        auto it = values.find(name);
        if (it != values.end())
            result.set(it->second);
    }
    // Names with a leading underscore are left to the engine.
    static bool set(JSContextRef ctx, JSObjectRef self, const jsc::String& name, JSValueRef value)
    {
        std::string key = name;
        // The empty test must come first, as key[0] is then a real character. False hands the
        // write back to the engine: d._own = 3 becomes an ordinary property and never enters the
        // map, yet still reads as 3 and is listed.
        if (key.empty() || key[0] == '_')
            return false;
        // Values are kept as text, so d.a = 1 stores "1" and reads back as a string.
        dict(ctx, self).values[key] = jsc::Value::to_string(ctx, value);
        return true;
    }
    // Gives the names in the sorted order of the map. Names left to the engine are not in it and
    // are added by the engine's own enumeration.
    static std::vector<jsc::String> names(JSContextRef ctx, JSObjectRef self)
    {
        Dict& d = dict(ctx, self);
        if (d.fail_enumeration)
            throw std::runtime_error("cannot list");
        std::vector<jsc::String> result;
        for (auto& entry : d.values)
            result.emplace_back(entry.first);
        return result;
    }
};

// No constructor and no members.
struct PlainClass : js::ClassDefinition<T, void> {
    PlainClass()
    {
        name = "Plain";
    }
};

class ClassAdapter : public ScriptHost {
protected:
    ClassAdapter()
    {
        set_global("Base", ObjectWrap<BaseClass>::create_constructor(context()));
        set_global("Box", ObjectWrap<BoxClass>::create_constructor(context()));
        set_global("Frozen", ObjectWrap<FrozenClass>::create_constructor(context()));
        set_global("Dict", ObjectWrap<DictClass>::create_constructor(context()));
        set_global("Plain", ObjectWrap<PlainClass>::create_constructor(context()));
        // Made natively because a script cannot do it: Plain has no constructor, so new Plain()
        // throws a TypeError.
        set_global("plain", ObjectWrap<PlainClass>::create_instance(context()));
    }

    // Counts every Box in the process, including those left by other tests; only its change since
    // a reading means something.
    int alive() const
    {
        return Box::made - Box::destroyed;
    }

    // The prelude runs again before each case, so its objects are fresh and a write in one case
    // does not reach the next. The context is shared, though: other globals and changes to the
    // classes stay.
    void check_cases(const std::string& prelude, const std::vector<std::pair<std::string, std::string>>& cases)
    {
        for (auto& [source, expected] : cases) {
            SCOPED_TRACE(source);
            EXPECT_EQ(eval(prelude + source), expected);
        }
    }
};

// Array results are compared as joined text, so three false attributes read "false,false,false".
TEST_F(ClassAdapter, InstancesShareTheClassPrototypeAndItsChain)
{
    check_cases("var a = new Box(1, 2), b = new Box();", {
        {"Object.getPrototypeOf(a) === Box.prototype && Object.getPrototypeOf(b) === Box.prototype", "true"},
        {"a.push === b.push && a.push === Box.prototype.push", "true"},
        {"Object.getPrototypeOf(Box.prototype) === Base.prototype", "true"},
        {"a instanceof Box && a instanceof Base && !(a instanceof Frozen)", "true"},
        {"new Frozen() instanceof Base && !(new Frozen() instanceof Box)", "true"},
        {"Box.makeEmpty() instanceof Box", "true"},
        {"typeof Box.call + ' ' + typeof Box.apply + ' ' + typeof Box.bind", "function function function"},
        {"Object.keys(new Box(5, 6, 7)).join()", "0,1,2"},
        {"Box.version", "3"},
        {"var d = Object.getOwnPropertyDescriptor(Box, 'prototype'); [d.writable, d.enumerable, d.configurable]",
         "false,false,false"},
    });
}

// By the usual prototype rule the first two expressions would be true. Here they must be false, as
// such objects borrow the prototype without being instances that can hold a native object.
TEST_F(ClassAdapter, MembershipGoesByEngineClassNotByPrototype)
{
    EXPECT_EQ(eval("Object.create(Box.prototype) instanceof Box"), "false");
    EXPECT_EQ(eval("var o = {}; Object.setPrototypeOf(o, Box.prototype); o instanceof Base"), "false");
    EXPECT_EQ(eval("plain instanceof Plain && !(plain instanceof Base)"), "true");
}

TEST_F(ClassAdapter, ConstructorsFollowTheCallAndNewRules)
{
    // Box.call(x, 9) returns undefined, which join writes as nothing, and replaces the two items
    // of x by one: hence ",1,9". The last case checks that the object thrown inside an argument is
    // the very one caught.
    check_cases("var x = new Box(1, 2);", {
        {"Box(1)", "Error: Box cannot be called as a function"},
        {"Box.call({}, 1)", "Error: Box cannot be called as a function"},
        {"Plain()", "Error: Plain cannot be called as a function"},
        // Called with an instance as this, the constructor runs on it again.
        {"[Box.call(x, 9), x.length, x[0]].join()", ",1,9"},
        {"Plain.call(plain) === undefined", "true"},
        // No constructor: the engine's own refusal.
        {"try { new Plain(); 'made' } catch (e) { e instanceof TypeError }", "true"},
        {"new Box('x')", "Error: item must be of type 'number', got (x)"},
        {"var o = {}; try { new Box(() => { throw o; }) } catch (e) { e === o }", "true"},
    });
}

TEST_F(ClassAdapter, IndexNamesAreDigitsAfterOptionalSpaceAndMinus)
{
    // Item i of the Box below holds i * 10, so the result shows which index a name was read as:
    // '007' gives 70, and '-0' gives 0. 4294967296 is one more than a uint32_t holds; cut to 32
    // bits it would wrongly read item 0.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"' 2'", "20"},     {"'\\t\\n3'", "30"}, {"'2 '", "undefined"}, {"'1e3'", "undefined"},
        {"'+2'", "undefined"}, {"'0x1'", "undefined"}, {"'007'", "70"}, {"'-0'", "0"},
        {"''", "undefined"},   {"' '", "undefined"},   {"'-'", "undefined"}, {"-1", "undefined"},
        {"10", "undefined"},   {"4294967296", "undefined"}, {"'99999999999999999999'", "undefined"},
        {"'9223372036854775808'", "undefined"},
        // Long names, and digits of other scripts.
        {"' '.repeat(41) + '4'", "40"}, {"'0'.repeat(45) + '3'", "30"}, {"'0'.repeat(45) + 'x'", "undefined"},
        {"'\\uff12'", "undefined"},   {"'1\\u0662'", "undefined"},
    };
    for (auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(eval("var b = new Box(0, 10, 20, 30, 40, 50, 60, 70, 80, 90); b[" + name + "]"), expected);
    }
}

TEST_F(ClassAdapter, IndexWritesReachTheSetterOrFailWithTheirText)
{
    // 4294967295 is the largest index and still reaches set_index, whose own text comes back; one
    // more is refused before the setter. A name of twenty digits is kept as an ordinary property
    // instead.
    check_cases("var b = new Box(0, 10, 20);", {
        {"b[1] = 7; b[1]", "7"},
        {"b[-1] = 1", "Error: Index -1 cannot be less than zero."},
        {"b['-5'] = 1", "Error: Index -5 cannot be less than zero."},
        {"b[4294967296] = 1", "Error: Index 4294967296 cannot be greater than 4294967295."},
        {"b[4294967295] = 1", "Error: Index 4294967295 is past the end"},
        // Names without a digit are ordinary properties, not the first element.
        {"b[''] = 5; [b[''], b[0]].join()", "5,0"},
        {"b['-'] = 6; [b['-'], b[0]].join()", "6,0"},
        {"b['  '] = 8; [b['  '], b[0]].join()", "8,0"},
        {"b['99999999999999999999'] = 3; b['99999999999999999999']", "3"},
        {"b.length = 3", "Error: Cannot assign to read only property 'length'"},
        {"b.label = 'x'; b.label", "x"},
        {"b.label = 5", "Error: label must be of type 'string', got (5)"},
        {"Box.version = 4", "Error: Cannot assign to read only property 'version'"},
    });
}

TEST_F(ClassAdapter, ElementsOfAClassWithoutIndexSetterAreReadOnly)
{
    // The refusal does not depend on the element existing, as the empty Frozen shows. Other names
    // stay writable; f[1] is undefined and joins as nothing, which leaves the trailing comma in
    // "1,4,".
    check_cases("", {
        {"new Frozen(1)[0] = 2", "Error: Cannot assign to read only index 0"},
        {"new Frozen()[0] = 2", "Error: Cannot assign to read only index 0"},
        {"var f = new Frozen(4); f.x = 1; [f.x, f[0], f[1]].join()", "1,4,"},
    });
}

TEST_F(ClassAdapter, EnumerationListsIndexesAndNames)
{
    // A failure while listing, from a throwing length or names, is expected to give no keys rather
    // than an error in the script. The Dict keys are sorted in the script so that the check does
    // not rest on their order; '_' sorts before the letters.
    check_cases("", {
        {"Object.keys(new Box(1, 2, 3)).join()", "0,1,2"},
        {"var b = new Box(1); b.breakLength(); Object.keys(b).length", "0"},
        {"var d = new Dict(); d.a = 1; d.b = 'two'; d._own = 3; [Object.keys(d).sort().join(), d.a, d.b, d._own]",
         "_own,a,b,1,two,3"},
        // Names the getter does not know go on to the ordinary lookup.
        {"typeof new Dict().failEnumeration", "function"},
        {"var e = new Dict(); e.a = 1; e.failEnumeration(); Object.keys(e).join()", ""},
    });
}

TEST_F(ClassAdapter, MembersRefuseAForeignOrEmptyThis)
{
    // Two refusals with different texts: a wrong class, including Box.prototype itself, and the
    // right class with an empty holder. The last case shows the same call succeeding on a proper
    // instance.
    check_cases("", {
        {"Box.prototype.push.call({}, 1)", "Error: Object is not a Box instance"},
        {"Box.prototype.push.call(new Dict(), 1)", "Error: Object is not a Box instance"},
        {"Box.prototype.push.call(new Frozen(1), 1)", "Error: Object is not a Box instance"},
        {"Box.prototype.push(1)", "Error: Object is not a Box instance"},
        {"Box.prototype.push.apply(plain, [1])", "Error: Object is not a Box instance"},
        {"Box.makeEmpty().push(1)", "Error: Box instance has no native object"},
        {"Box.makeEmpty().length", "Error: Box instance has no native object"},
        {"Box.makeEmpty()[0]", "Error: Box instance has no native object"},
        {"Box.makeEmpty().label = 'x'", "Error: Box instance has no native object"},
        {"new Box(1).push(2)", "2"},
    });
}

TEST_F(ClassAdapter, MemberFailuresReachTheScript)
{
    // Thrown values must arrive unwrapped: 42 is still a number, so typeof e + e gives "number42".
    check_cases("", {
        {"var o = {}; try { new Box().call(() => { throw o; }) } catch (e) { e === o }", "true"},
        {"try { new Box().call(() => { throw 42; }) } catch (e) { typeof e + e }", "number42"},
        {"new Box().fail()", "Error: native failure"},
        {"try { new Box().fail() } catch (e) { e instanceof Error }", "true"},
        {"new Box().call(() => 'through')", "through"},
    });
}

TEST_F(ClassAdapter, CollectorFinalizesUnreachableInstancesAndKeepsTheRest)
{
    int before = alive();
    // The function scope leaves the boxes unreachable once it returns, except the ten with i = 0,
    // 20, ..., 180 pushed to kept.
    eval("var kept = []; (function() { for (let i = 0; i < 200; ++i) {"
         "  let b = new Box(i); if (i % 20 == 0) kept.push(b); } })();");
    // {42} is a list of one item, not a size, so item 0 is 42.
    JSObjectRef guarded = ObjectWrap<BoxClass>::create_instance(context(), new Box({42}));
    auto guard = std::make_unique<js::Protected<JSObjectRef>>(context(), guarded);
    // Clears the plain reference so that the guard, not this variable, is what keeps the object
    // alive.
    guarded = nullptr;
    // 200 from the script and the guarded one; the count holds only while none of them has been
    // collected.
    EXPECT_EQ(alive() - before, 201);

    for (int i = 0; i < 20; ++i)
        collect();
    // The collector scans the stack conservatively: a stray word may keep one
    // or two more alive.
    EXPECT_GE(alive() - before, 11);
    // Eleven must survive, ten in kept and one guarded; the bound leaves room for three strays.
    EXPECT_LE(alive() - before, 14);
    EXPECT_EQ(eval("kept.map(b => b[0]).join()"), "0,20,40,60,80,100,120,140,160,180");
    EXPECT_EQ(text(jsc::Object::get_property(context(), *guard, 0u)), "42");

    // Drops both roots, so nothing should hold a Box any more except stray words, again up to
    // three.
    eval("kept = null;");
    guard.reset();
    for (int i = 0; i < 5; ++i)
        collect();
    EXPECT_LE(alive() - before, 3);
}

TEST(ClassAdapterLifetime, EveryNativeObjectIsFreedOnceWhenItsContextEnds)
{
    int made = Box::made, destroyed = Box::destroyed;
    JSGlobalContextRef ctx = JSGlobalContextCreate(nullptr);
    js::initialize_in_context(ctx);
    jsc::Object::set_property(ctx, JSContextGetGlobalObject(ctx), "Box",
                              ObjectWrap<BoxClass>::create_constructor(ctx));
    // The first hundred boxes are still reachable through all when the context ends and the second
    // hundred are garbage; both kinds must be freed.
    JSEvaluateScript(ctx, jsc::String("var all = []; for (let i = 0; i < 100; ++i) all.push(new Box(i));"
                                      "for (let i = 0; i < 100; ++i) new Box(i);"),
                     nullptr, nullptr, 1, nullptr);
    EXPECT_EQ(Box::made - made, 200);
    JSGlobalContextRelease(ctx);
    // Exact, unlike the collector test: a count below 200 means a leak, above it a double free.
    // The frees must be done by the time the release returns, as no run loop is turned here.
    EXPECT_EQ(Box::destroyed - destroyed, 200);
}

TEST(ClassAdapterLifetime, ObjectsFinalizedOnAnotherThreadAreFreedOnTheScriptThread)
{
    int destroyed = Box::destroyed;
    JSGlobalContextRef ctx = JSGlobalContextCreate(nullptr);
    // This thread runs the scripts.
    js::initialize_in_context(ctx);
    jsc::Object::set_property(ctx, JSContextGetGlobalObject(ctx), "Box",
                              ObjectWrap<BoxClass>::create_constructor(ctx));
    JSEvaluateScript(ctx, jsc::String("var all = []; for (let i = 0; i < 50; ++i) all.push(new Box(i));"), nullptr,
                     nullptr, 1, nullptr);

    // Ends the context on a thread that is not the script thread, so the finalizers run there. The
    // join ensures that they are over before the counters are read.
    std::thread([ctx] { JSGlobalContextRelease(ctx); }).join();
    // Nothing may be freed yet: the frees wait for this thread's run loop.
    EXPECT_EQ(Box::destroyed, destroyed);

    auto loop = util::RunLoop::current();
    // Each turn waits up to 10 ms, so the loop gives up after about five seconds if the frees do
    // not come, and stops as soon as all 50 are done.
    for (int i = 0; i < 500 && Box::destroyed - destroyed < 50; ++i)
        loop->run_once(std::chrono::milliseconds(10));
    EXPECT_EQ(Box::destroyed - destroyed, 50);
    EXPECT_TRUE(pthread_equal(Box::destroyed_on, pthread_self()));
}

} // namespace
