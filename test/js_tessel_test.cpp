/*
 * Checks what initializing a script context installs, and two native helpers, one for the default
 * path and one for type names. The script tests pass source text to eval and compare the string it
 * returns, in which a thrown error shows up as its message. The sync and default path tests change
 * environment variables and state kept for the whole process, so the order of setting, calling and
 * clearing matters. The type name tests use hand-built properties and no script.
 */
#include <js_list.hpp>
#include <js_results.hpp>
#include <js_tessel.hpp>
#include <jsc/jsc_class.hpp>

#include <support/fatal_report.hpp>
#include <support/script_host.hpp>

#include <list.hpp>
#include <object_accessor.hpp>
#include <property.hpp>
#include <results.hpp>
#include <shared_tessel.hpp>
#include <tessel/disable_sync_to_disk.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace tessel;
using tessel::jsc::ObjectWrap;
using tessel::test::ScriptHost;
using T = tessel::jsc::Types;

namespace {

using GlobalTessel = ScriptHost;

TEST_F(GlobalTessel, ItsClassPropertiesAreFixedHiddenFunctions)
{
    // Each entry is pasted whole as the two arguments of getOwnPropertyDescriptor, then split at
    // its comma, so "Tessel.Sync, 'User'" also yields Tessel.Sync[ 'User'].
    const std::vector<std::string> paths = {
        "globalThis, 'Tessel'", "Tessel, 'Collection'", "Tessel, 'List'",   "Tessel, 'Results'",
        "Tessel, 'Object'",     "Tessel, 'Sync'",       "Tessel.Sync, 'User'", "Tessel.Sync, 'Session'",
    };
    for (auto& path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(eval("var d = Object.getOwnPropertyDescriptor(" + path +
                       "); [typeof d.value, d.writable, d.enumerable, d.configurable].join()"),
                  "function,false,false,false");
        // Neither assignment nor delete changes it, in either mode.
        std::string owner = path.substr(0, path.find(','));
        std::string key = path.substr(path.find(',') + 1);
        // Outside strict mode a refused assignment or delete fails silently, so the script runs on
        // to the comparison.
        EXPECT_EQ(eval("var before = " + owner + "[" + key + "]; " + owner + "[" + key + "] = 1; delete " + owner +
                       "[" + key + "]; " + owner + "[" + key + "] === before"),
                  "true");
        // In strict mode the same assignment throws. The directive must come first in the text to
        // count; without a throw the result would be 'assigned'.
        EXPECT_EQ(eval("'use strict'; try { " + owner + "[" + key + "] = 1; 'assigned' } catch (e) {"
                       " e instanceof TypeError }"),
                  "true");
    }
    EXPECT_EQ(eval("Object.keys(globalThis).indexOf('Tessel') + ' ' + Object.keys(Tessel).length"), "-1 0");
}

TEST_F(GlobalTessel, ClassesAreCalledAndTestedByTheirRules)
{
    EXPECT_EQ(eval("Tessel.List()"), "Error: List cannot be called as a function");
    EXPECT_EQ(eval("try { new Tessel.List() } catch (e) { e instanceof TypeError }"), "true");
    EXPECT_EQ(eval("Object.getPrototypeOf(Tessel.List.prototype) === Tessel.Collection.prototype"), "true");
    // Both prototypes share one parent, so a Tessel is not a Collection, which instanceof confirms
    // below.
    EXPECT_EQ(eval("Object.getPrototypeOf(Tessel.prototype) === Object.getPrototypeOf(Tessel.Collection.prototype)"),
              "true");

    // Instances are made natively, since new on Tessel.List throws in a script.
    set_global("list", ObjectWrap<js::ListClass<T>>::create_instance(context()));
    set_global("results", ObjectWrap<js::ResultsClass<T>>::create_instance(context()));
    set_global("db", ObjectWrap<js::TesselClass<T>>::create_instance(context()));
    EXPECT_EQ(eval("[list instanceof Tessel.Collection, results instanceof Tessel.Collection,"
                   " db instanceof Tessel.Collection, list instanceof Tessel.Results, db instanceof Tessel].join()"),
              "true,true,false,false,true");
    // With an existing list as `this` the call is let through, unlike the bare call above.
    EXPECT_EQ(eval("Tessel.List.call(list) === undefined"), "true");
}

TEST_F(GlobalTessel, EachContextGetsItsOwnGlobal)
{
    JSGlobalContextRef other = JSGlobalContextCreate(nullptr);
    js::initialize_in_context(other);
    JSValueRef exception = nullptr;
    JSValueRef there = JSEvaluateScript(other, jsc::String("Tessel.List"), nullptr, nullptr, 1, &exception);
    ASSERT_EQ(exception, nullptr);
    EXPECT_FALSE(JSValueIsStrictEqual(context(), there, evaluate("Tessel.List")));
    // `there` belongs to the other context, so it is compared before this release.
    JSGlobalContextRelease(other);
}

TEST_F(GlobalTessel, TheSyncSwitchIsTurnedOffWhenTheVariableIsSetEvenToNothing)
{
    // The switch is shared by the process and nothing here turns it off again, so a second run in
    // the same process is skipped.
    if (get_disable_sync_to_disk())
        GTEST_SKIP() << "syncing to disk was already off in this process";
    unsetenv("TESSEL_DISABLE_SYNC_TO_DISK");
    // Initializing with the variable absent must leave the switch off, or the later check would
    // prove nothing.
    js::initialize_in_context(context());
    EXPECT_FALSE(get_disable_sync_to_disk());
    setenv("TESSEL_DISABLE_SYNC_TO_DISK", "", 1);
    js::initialize_in_context(context());
    unsetenv("TESSEL_DISABLE_SYNC_TO_DISK");
    EXPECT_TRUE(get_disable_sync_to_disk());
}

TEST(DefaultPath, IsComputedKeptAndComputedAgainAfterBeingCleared)
{
    setenv("TESSEL_DOCUMENTS_DIR", "/data/one", 1);
    // The path may have been computed earlier in this process; clearing it makes the next call use
    // the directory just set.
    js::assign_default_path("");
    EXPECT_EQ(js::default_path(), "/data/one/default.tessel");
    // Kept once computed, even when the directory it came from moves.
    setenv("TESSEL_DOCUMENTS_DIR", "/data/two", 1);
    EXPECT_EQ(js::default_path(), "/data/one/default.tessel");
    js::assign_default_path("/elsewhere/my.tessel");
    EXPECT_EQ(js::default_path(), "/elsewhere/my.tessel");
    js::assign_default_path("");
    EXPECT_EQ(js::default_path(), "/data/two/default.tessel");
    unsetenv("TESSEL_DOCUMENTS_DIR");
    js::assign_default_path("");
}

TEST(TypeNames, NameEachPropertyTypeWithItsFlags)
{
    using PT = PropertyType;
    struct Case {
        PropertyType type;
        const char* object_type;
        const char* name;
    };
    // A name is the base type, then "?" if nullable, then "[]" for an array, so Int with both
    // flags gives "number?[]". Objects go by their object type.
    const std::vector<Case> cases = {
        {PT::Int, "", "number"},
        {PT::Float, "", "number"},
        {PT::Double, "", "number"},
        {PT::Bool, "", "boolean"},
        {PT::String, "", "string"},
        {PT::Data, "", "binary"},
        {PT::Date, "", "date"},
        {PT::Object, "Person", "Person"},
        {PT::LinkingObjects, "Person", "Person"},
        {PT::Float | PT::Nullable, "", "number?"},
        {PT::Date | PT::Nullable | PT::Array, "", "date?[]"},
        {PT::Int | PT::Nullable | PT::Array, "", "number?[]"},
        {PT::Object | PT::Array, "Dog", "Dog[]"},
        {PT::String | PT::Array, "", "string[]"},
    };
    for (auto& c : cases) {
        Property property;
        property.type = c.type;
        property.object_type = c.object_type;
        EXPECT_EQ(js::js_type_name_for_property_type(property), c.name) << int(c.type);
    }
    Property any;
    any.type = PT::Any | PT::Nullable;
    try {
        js::js_type_name_for_property_type(any);
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "'Any' type is not supported");
    }
}

TEST(TypeNames, AnUnknownBaseTypeIsAFailedConsistencyCheck)
{
    // The failed check aborts the process, so it runs in a child and is judged by how that ended
    // and what it wrote to stderr.
    auto outcome = test::run_in_child([] {
        Property property;
        property.type = PropertyType(10);
        js::js_type_name_for_property_type(property);
    });
    EXPECT_TRUE(outcome.aborted);
    EXPECT_NE(outcome.stderr_text.find("Unreachable code"), std::string::npos) << outcome.stderr_text;
    EXPECT_NE(outcome.stderr_text.find("src/js_tessel"), std::string::npos) << outcome.stderr_text;
}

} // namespace
