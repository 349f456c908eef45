#include <inspect.hpp>

#include <jsc/jsc_types.hpp>

#include <gtest/gtest.h>

#include <string>

using namespace tessel;

namespace {

// Values as a report shows them: each case's script gives the value.
TEST(Inspect, ShowsAValueAsADeveloperReadsIt)
{
    struct Case {
        const char* script;
        std::string shown;
    };
    std::string long_array = "[ ";
    for (int i = 0; i < 50; ++i)
        long_array += "0, 1, ";
    long_array += "... 2 more items ]";
    const Case cases[] = {
        // Top-level primitives read as their conversion, a string unquoted.
        {"'plain text'", "plain text"},
        {"42", "42"},
        {"undefined", "undefined"},
        {"null", "null"},
        {"Symbol('s')", "Symbol(s)"},
        // What used to print as "[object Object]".
        {"({message: 'x', code: 3})", "{ message: \"x\", code: 3 }"},
        {"({})", "{}"},
        {"({a: {b: [1, 'two', null, undefined, true]}, 'odd key': 1, '2': 0})",
         "{ \"2\": 0, a: { b: [ 1, \"two\", null, undefined, true ] }, \"odd key\": 1 }"},
        {"[]", "[]"},
        {"({s: 'say \"hi\"\\n'})", "{ s: \"say \\\"hi\\\"\\n\" }"},
        // Cycles, functions and nested errors have short forms.
        {"(() => { const o = {name: 'loop'}; o.self = o; o.list = [o]; return o })()",
         "{ name: \"loop\", self: [Circular], list: [ [Circular] ] }"},
        {"({f: function named() {}, g: () => 1})", "{ f: [Function: named], g: [Function: g] }"},
        {"(() => {})", "[Function (anonymous)]"},
        {"({cause: new TypeError('bad')})", "{ cause: [TypeError: bad] }"},
        {"Object.assign(new RangeError('far'), {code: 7})", "[RangeError: far] { code: 7 }"},
        {"({when: new Date(0), re: /a+/g})", "{ when: 1970-01-01T00:00:00.000Z, re: /a+/g }"},
        {"(() => { class Point { constructor() { this.x = 1 } } return new Point })()", "Point { x: 1 }"},
        // Deep values stop at a few levels.
        {"({a: {b: {c: {d: {e: 1}, l: [1]}}}})", "{ a: { b: { c: { d: [Object], l: [Array] } } } }"},
        // A getter that throws is shown, not thrown.
        {"({get broken() { throw new Error('no') }, ok: 1})", "{ broken: [Thrown: Error: no], ok: 1 }"},
        // A long array shows its first hundred elements.
        {"Array.from({length: 102}, (_, i) => i % 2)", long_array},
    };
    JSGlobalContextRef ctx = JSGlobalContextCreate(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        JSValueRef exception = nullptr;
        JSValueRef value = JSEvaluateScript(ctx, jsc::String(c.script), nullptr, nullptr, 1, &exception);
        ASSERT_FALSE(exception) << app::to_text(ctx, exception);
        EXPECT_EQ(app::inspect(ctx, value), c.shown);
    }
    JSGlobalContextRelease(ctx);
}

} // namespace
