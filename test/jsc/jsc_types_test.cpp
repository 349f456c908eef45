/*
 * Checks the layer that converts between native values and JavaScriptCore values: conversions,
 * kind tests, strings, binary data, exceptions, method calls and argument counts. Scripts supply
 * the inputs, and the results are compared with the engine's C API, with fixed text, or by a
 * script after the value is put on the global object. Expected failures go through the fixture's
 * outcome, which turns an exception into one string of kind and message. The table sample_values
 * feeds both the validated conversions and the kind tests, so a kind added there is tried in both.
 */
#include <jsc/jsc_types.hpp>

#include <support/script_host.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace tessel;
using tessel::test::ScriptHost;

namespace {

// Adds to the script host a way to compare a native call's failure as plain text.
class EngineAdapter : public ScriptHost {
protected:
    // What a native call threw: the exception's text, prefixed by the kind
    // callers tell apart; "ok" when it threw nothing.
    static std::string outcome(const std::function<void()>& f)
    {
        // The order of the handlers matters. jsc::Exception is a std::runtime_error, so it must be
        // caught before that one or a script's exception would be reported as "runtime: ".
        // Exceptions outside the four kinds, such as std::out_of_range, are not caught and fail
        // the test.
        try {
            f();
            return "ok";
        }
        catch (const jsc::Exception& e) {
            return std::string("script: ") + e.what();
        }
        catch (const js::TypeErrorException& e) {
            return std::string("type: ") + e.what();
        }
        catch (const std::invalid_argument& e) {
            return std::string("invalid: ") + e.what();
        }
        catch (const std::runtime_error& e) {
            return std::string("runtime: ") + e.what();
        }
    }
};

// Scripts for one value of each kind the conversions tell apart.
const std::vector<std::pair<std::string, std::string>> sample_values = {
    {"undefined", "undefined"},
    {"null", "null"},
    {"boolean", "true"},
    {"number", "5"},
    {"nan", "NaN"},
    {"string", "'abc'"},
    {"object", "({})"},
    {"array", "[1, 2]"},
    {"function", "(function f() { return 1; })"},
    {"arrow", "(() => 1)"},
    {"date", "new Date(0)"},
    {"buffer", "new ArrayBuffer(2)"},
    {"view", "new Uint8Array(2)"},
};

// One row of the conversion table. type_word is the word the error message uses, convert runs the
// conversion with a value name that may be null, and accepted lists the kinds, by their key in
// sample_values, that must pass.
struct Conversion {
    const char* type_word;
    std::function<void(JSContextRef, JSValueRef, const char*)> convert;
    std::set<std::string> accepted;
};

TEST_F(EngineAdapter, EachValidatedConversionAcceptsItsKindOnly)
{
    using V = jsc::Value;
    // The engine counts arrays, functions, dates and binary data as objects too, so the object
    // conversion takes all seven.
    const std::set<std::string> objects = {"object", "array", "function", "arrow", "date", "buffer", "view"};
    // An arrow function passes as a function but not as a constructor, since it cannot be called
    // with new. The lambdas drop the converted result; only whether the call throws is looked at.
    const std::vector<Conversion> conversions = {
        {"object", [](auto c, auto v, auto n) { V::validated_to_object(c, v, n); }, objects},
        {"number", [](auto c, auto v, auto n) { V::validated_to_number(c, v, n); }, {"number"}},
        {"string", [](auto c, auto v, auto n) { V::validated_to_string(c, v, n); }, {"string"}},
        {"boolean", [](auto c, auto v, auto n) { V::validated_to_boolean(c, v, n); }, {"boolean"}},
        {"array", [](auto c, auto v, auto n) { V::validated_to_array(c, v, n); }, {"array"}},
        {"function", [](auto c, auto v, auto n) { V::validated_to_function(c, v, n); }, {"function", "arrow"}},
        {"constructor", [](auto c, auto v, auto n) { V::validated_to_constructor(c, v, n); }, {"function"}},
        {"binary", [](auto c, auto v, auto n) { V::validated_to_binary(c, v, n); }, {"buffer", "view"}},
    };
    // Eight conversions by thirteen kinds, each tried with and without a value name. A kind
    // missing from accepted must be refused, so a new sample kind has to be entered in each row
    // that takes it.
    for (auto& conversion : conversions) {
        for (auto& [kind, source] : sample_values) {
            SCOPED_TRACE(std::string(conversion.type_word) + " of " + kind);
            JSValueRef value = evaluate(source);
            // The text that the message shows in brackets, as the script itself would write it:
            // [1, 2] becomes "1,2". The source is evaluated a second time here, so a sample must
            // give the same text on each run.
            std::string form = eval("String(" + source + ")");
            std::string unnamed = outcome([&] { conversion.convert(context(), value, nullptr); });
            std::string named = outcome([&] { conversion.convert(context(), value, "predicate"); });
            if (conversion.accepted.count(kind)) {
                EXPECT_EQ(unnamed, "ok");
                EXPECT_EQ(named, "ok");
            }
            else if (kind == "nan" && std::string(conversion.type_word) == "number") {
                // A number, but not one.
                EXPECT_EQ(unnamed, "invalid: Value 'NaN' not convertible to a number.");
            }
            else {
                // Without a name the message speaks of "JS value", otherwise of the name given.
                // The array sample read as a number gives "JS value must be of type 'number', got
                // (1,2)".
                EXPECT_EQ(unnamed, "type: JS value must be of type '" + std::string(conversion.type_word) +
                                       "', got (" + form + ")");
                EXPECT_EQ(named, "type: predicate must be of type '" + std::string(conversion.type_word) +
                                     "', got (" + form + ")");
            }
        }
    }
}

TEST_F(EngineAdapter, NumberConversionRefusesWhatIsNotANumber)
{
    // to_number converts as the script would, so the string '12' is accepted here although
    // validated_to_number refuses strings. A result of NaN counts as a failed conversion, and what
    // valueOf throws comes through as a script exception.
    EXPECT_EQ(jsc::Value::to_number(context(), evaluate("'12'")), 12);
    EXPECT_EQ(outcome([&] { jsc::Value::to_number(context(), evaluate("'abc'")); }),
              "invalid: Value 'abc' not convertible to a number.");
    EXPECT_EQ(outcome([&] { jsc::Value::to_number(context(), evaluate("({ valueOf() { throw 7; } })")); }),
              "script: 7");
}

// Numbers and booleans are read from their value references where the engine
// keeps them there: every form the engine makes must read as the engine's own
// conversion reads it, bit for bit.
TEST_F(EngineAdapter, NumbersAndBooleansReadAsTheEngineReadsThem)
{
    const char* numbers[] = {
        "0", "-0", "1", "-1", "7 * 6", "2147483647", "-2147483648", "2147483647 + 1", "-2147483648 - 1",
        // Whole numbers the engine keeps as doubles.
        "1.5 * 2", "Math.floor(2.5)", "2 ** 53", "-(2 ** 53) - 2", "Number.MAX_SAFE_INTEGER",
        "0.1 + 0.2", "Number.MIN_VALUE", "-Number.MIN_VALUE", "Number.MAX_VALUE", "1 / 0", "-1 / 0",
        "1e-310", "[1, 2, 3].length", "new Date(86400000).getTime()", "'5' * 1",
    };
    for (const char* source : numbers) {
        SCOPED_TRACE(source);
        JSValueRef value = evaluate(source);
        // The engine's own conversion is the reference, so the list needs no expected values
        // beside it.
        double expected = JSValueToNumber(context(), value, nullptr);
        double read = jsc::Value::validated_to_number(context(), value);
        // Compares the bytes because == holds 0 and -0 to be equal, and a lost sign would go
        // unnoticed.
        EXPECT_EQ(std::memcmp(&read, &expected, sizeof read), 0) << read << " for " << expected;
        EXPECT_EQ(std::signbit(jsc::Value::to_number(context(), value)), std::signbit(expected));
    }
    // NaN in whatever way it arises is refused, so callers of the validated conversion never
    // receive one.
    for (const char* source : {"0 / 0", "Math.sqrt(-1)", "NaN", "-NaN"})
        EXPECT_EQ(outcome([&] { jsc::Value::validated_to_number(context(), evaluate(source)); }),
                  "invalid: Value 'NaN' not convertible to a number.")
            << source;

    // Includes computed booleans beside the literals, to cover values that come out of operators
    // and calls.
    const std::pair<const char*, bool> booleans[] = {
        {"true", true}, {"false", false}, {"1 < 2", true}, {"!1", false}, {"Boolean('x')", true},
        {"[].includes(1)", false}, {"!!{}", true},
    };
    for (auto& [source, expected] : booleans)
        EXPECT_EQ(jsc::Value::validated_to_boolean(context(), evaluate(source)), expected) << source;
}

// Numbers, booleans, null and undefined are made in their value references
// and their kinds told there: each made value must be the very value the
// script names (Object.is tells -0 from 0 and NaN from nothing), and each
// kind test must answer as the engine's own for every kind of value.
TEST_F(EngineAdapter, ValuesMadeAndToldAsTheEngineMakesAndTellsThem)
{
    JSContextRef ctx = context();
    JSObjectRef global = JSContextGetGlobalObject(ctx);
    // Puts the value on the global object and lets the script judge it. A failed comparison gives
    // the text "false", so the checks below compare with "true".
    auto same_as = [&](JSValueRef made, const std::string& source) {
        JSObjectSetProperty(ctx, global, jsc::String("made"), made, kJSPropertyAttributeNone, nullptr);
        return eval("Object.is(made, " + source + ") && typeof made === typeof (" + source + ")");
    };
    const char* numbers[] = {
        "0", "-0", "1", "-1", "2147483647", "-2147483648", "2147483648", "-2147483649", "0.5", "-1.5",
        "2 ** 53 + 2", "Number.MAX_VALUE", "Number.MIN_VALUE", "-Number.MIN_VALUE", "1 / 0", "-1 / 0", "NaN",
        "1e-310", "4294967295",
    };
    for (const char* source : numbers) {
        SCOPED_TRACE(source);
        // Goes from the source to a plain double through the engine, then back through
        // from_number. The integers on both sides of the int32 limits matter, as the engine may
        // hold small whole numbers in another form than doubles.
        double d = JSValueToNumber(ctx, evaluate(source), nullptr);
        EXPECT_EQ(same_as(jsc::Value::from_number(ctx, d), source), "true");
    }
    // A NaN with its sign bit set and extra low bits. The engine packs other kinds of value into
    // NaN bit patterns, so these bits must not be stored as they are; the script has to see the
    // ordinary NaN.
    uint64_t negative_nan_bits = 0xfff8000000000123;
    double negative_nan;
    // Copies the bits as they are; a conversion from the integer would give a large number
    // instead.
    std::memcpy(&negative_nan, &negative_nan_bits, sizeof negative_nan);
    EXPECT_EQ(same_as(jsc::Value::from_number(ctx, negative_nan), "NaN"), "true");
    EXPECT_EQ(same_as(jsc::Value::from_boolean(ctx, true), "true"), "true");
    EXPECT_EQ(same_as(jsc::Value::from_boolean(ctx, false), "false"), "true");
    EXPECT_EQ(same_as(jsc::Value::from_null(ctx), "null"), "true");
    EXPECT_EQ(same_as(jsc::Value::from_undefined(ctx), "undefined"), "true");
    jsc::ReturnValue result(ctx);
    result.set(int32_t(-7));
    EXPECT_EQ(same_as(result.get(), "-7"), "true");
    // The largest uint32_t does not fit an int32_t; taken through the signed type it would come
    // out as -1.
    result.set(uint32_t(4294967295u));
    EXPECT_EQ(same_as(result.get(), "4294967295"), "true");

    std::vector<std::string> sources;
    for (auto& [kind, source] : sample_values)
        sources.push_back(source);
    // Adds forms the samples lack: doubles, false, the empty string, a symbol and BigInts. A
    // BigInt is not a number to the engine, and is_number must agree.
    for (const char* source : {"-0", "1.5", "-2147483649", "1 / 0", "false", "Symbol('s')", "''", "0n", "-5n"})
        sources.push_back(source);
    for (auto& source : sources) {
        SCOPED_TRACE(source);
        JSValueRef v = evaluate(source);
        // Each test is compared with the engine's answer, so a source added above needs no
        // expected result.
        EXPECT_EQ(jsc::Value::is_undefined(ctx, v), JSValueIsUndefined(ctx, v));
        EXPECT_EQ(jsc::Value::is_null(ctx, v), JSValueIsNull(ctx, v));
        EXPECT_EQ(jsc::Value::is_boolean(ctx, v), JSValueIsBoolean(ctx, v));
        EXPECT_EQ(jsc::Value::is_number(ctx, v), JSValueIsNumber(ctx, v));
    }
}

TEST_F(EngineAdapter, TypeMessageOfAValueWhoseTextThrowsIsThatException)
{
    // Building the type message needs the value's text, and here asking for that text throws. The
    // script's RangeError must then replace the type error; the name "x" does not appear at all.
    JSValueRef value = evaluate("({ toString() { throw new RangeError('no text'); } })");
    EXPECT_EQ(outcome([&] { jsc::Value::validated_to_number(context(), value, "x"); }),
              "script: RangeError: no text");
}

TEST_F(EngineAdapter, PropertyReadsRewordAFailedCheckWithTheirMessage)
{
    // The getter bad throws when read, which tells a failing read apart from a failing check.
    JSObjectRef object = jsc::Value::to_object(
        context(), evaluate("({ a: 5, f: 'no', o: {}, get bad() { throw new Error('getter'); } })"));
    using O = jsc::Object;
    // A failed check comes out as invalid_argument instead of the type error thrown by the plain
    // conversion. With a message it reads "Failed to read <message>: ", followed by the check's
    // own text; without one only that text is left.
    EXPECT_EQ(outcome([&] { O::validated_get_object(context(), object, "a", "the config"); }),
              "invalid: Failed to read the config: a must be of type 'object', got (5)");
    EXPECT_EQ(outcome([&] { O::validated_get_object(context(), object, "a"); }),
              "invalid: a must be of type 'object', got (5)");
    EXPECT_EQ(outcome([&] { O::validated_get_object(context(), object, "o", "the config"); }), "ok");
    EXPECT_EQ(outcome([&] { O::validated_get_function(context(), object, "f", "callback"); }),
              "invalid: Failed to read callback: f must be of type 'function', got (no)");
    EXPECT_EQ(outcome([&] { O::validated_get_function(context(), object, "missing"); }),
              "invalid: missing must be of type 'function', got (undefined)");
    // A script exception from the read itself is not reworded.
    EXPECT_EQ(outcome([&] { O::validated_get_object(context(), object, "bad", "the config"); }),
              "script: Error: getter");

    // A read by index has no property name to give, so the message falls back to "JS value".
    JSObjectRef array = jsc::Value::to_object(context(), evaluate("[{}, 3]"));
    EXPECT_EQ(outcome([&] { O::validated_get_object(context(), array, 0u, "item"); }), "ok");
    EXPECT_EQ(outcome([&] { O::validated_get_object(context(), array, 1u, "item"); }),
              "invalid: Failed to read item: JS value must be of type 'object', got (3)");
}

TEST_F(EngineAdapter, LengthIsClampedToAnUnsignedCount)
{
    // Fractions are cut off, negative values become 0 and anything above the uint32_t range
    // becomes 4294967295. The clamp has to come before the cast, since converting an out-of-range
    // double to an unsigned integer is undefined in C++. A numeric string is refused, not
    // converted.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"3.7", "3"},
        {"-1", "0"},
        {"0", "0"},
        {"4294967295", "4294967295"},
        {"1e10", "4294967295"},
        {"Infinity", "4294967295"},
        {"'3'", "type: JS value must be of type 'number', got (3)"},
        {"NaN", "invalid: Value 'NaN' not convertible to a number."},
    };
    for (auto& [length, expected] : cases) {
        SCOPED_TRACE(length);
        JSObjectRef object = jsc::Value::to_object(context(), evaluate("({ length: " + length + " })"));
        uint32_t count = 0;
        std::string result = outcome([&] { count = jsc::Object::validated_get_length(context(), object); });
        // On success the count is compared, otherwise the message, so one column of expected text
        // serves both.
        EXPECT_EQ(result == "ok" ? std::to_string(count) : result, expected);
    }
}

TEST_F(EngineAdapter, StringsRoundTripThroughUtf16)
{
    // Covers UTF-8 sequences of one to four bytes. The space in "\xbc ber" is needed: a hex escape
    // takes in as many hex digits as follow, and b and e are hex digits.
    const std::vector<std::string> texts = {
        "", "plain", "\xc3\xbc ber", "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80 and \xf0\x90\x8d\x88",
    };
    for (auto& text : texts) {
        SCOPED_TRACE(text);
        JSValueRef value = jsc::Value::from_string(context(), text);
        EXPECT_EQ(jsc::Value::to_string(context(), value).str(), text);
    }
    // Outside the basic plane a character is two UTF-16 units in the script.
    set_global("s", jsc::Value::from_string(context(), "\xf0\x9f\x98\x80"));
    // U+1F600 is 128512 in decimal. It is stored as a surrogate pair, so length counts 2 while
    // codePointAt reads both units as one character.
    EXPECT_EQ(eval("s.length + ' ' + s.codePointAt(0)"), "2 128512");
    EXPECT_EQ(jsc::Value::to_string(context(), evaluate("'\\u{1F600}x'")).str(), "\xf0\x9f\x98\x80x");
}

// Stored text becomes a script string by its length, and only when it is
// UTF-8; a script string becomes UTF-8 by its length, a lone surrogate as
// U+FFFD. Each text takes the on-stack copy and, at three bytes a unit
// beyond its capacity, the buffer.
TEST_F(EngineAdapter, TextGoesBothWaysByItsLength)
{
    struct Bytes {
        const char* what;
        // Built with an explicit length where the text holds a zero byte, since a std::string made
        // from a bare literal ends there.
        std::string utf8;
        const char* script; // the string made, as a script expression; null when refused
    } stored[] = {
        {"a zero byte", std::string("a\0b", 3), "'a\\0b'"},
        {"four bytes", "\xf0\x9f\x98\x80", "'\\uD83D\\uDE00'"},
        {"the last code point", "\xf4\x8f\xbf\xbf", "'\\uDBFF\\uDFFF'"},
        {"an overlong zero", "a\xc0\x80", nullptr},
        {"an overlong slash", "\xe0\x80\xaf", nullptr},
        {"a surrogate's code", "\xed\xa0\x80", nullptr},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", nullptr},
        {"cut short", "ab\xe2\x82", nullptr},
        {"a stray continuation", "\x80", nullptr},
        {"a byte no UTF-8 has", "x\xff", nullptr},
    };
    for (auto& c : stored) {
        // Each text is tried once and 200 times over, so that both the short and the long path
        // run. Repeating a malformed text leaves it malformed, so the expected refusal is the same
        // for both sizes.
        for (size_t repeat : {size_t(1), size_t(200)}) {
            SCOPED_TRACE(std::string(c.what) + " x" + std::to_string(repeat));
            std::string text;
            for (size_t i = 0; i < repeat; ++i)
                text += c.utf8;
            jsc::String made = jsc::String::from_strict_utf8(text.data(), text.size());
            if (!c.script) {
                // Refusal is told by a null string handle and not by an exception, so a caller has
                // to test for it before using the string.
                EXPECT_EQ(static_cast<JSStringRef>(made), nullptr);
                continue;
            }
            // An ASSERT and not an EXPECT: the test must stop here rather than go on with a null
            // string.
            ASSERT_NE(static_cast<JSStringRef>(made), nullptr);
            set_global("s", jsc::Value::from_string(context(), made));
            // The comparison is made inside the script by building the expected string there, so
            // it does not depend on the conversion back to UTF-8, which the next line checks.
            EXPECT_EQ(eval("s === (" + std::string(c.script) + ").repeat(" + std::to_string(repeat) + ")"), "true");
            EXPECT_EQ(made.str(), text);
        }
    }
    const std::pair<const char*, std::string> scripts[] = {
        {"'ab\\0cd'", std::string("ab\0cd", 5)},
        {"'ab\\uD800cd'", "ab\xef\xbf\xbd" "cd"},
        {"'\\uDE00'", "\xef\xbf\xbd"},
        {"'\\uDC00\\uD800x'", "\xef\xbf\xbd\xef\xbf\xbdx"},
        {"'\\uD83D\\uDE00\\uD83D'", "\xf0\x9f\x98\x80\xef\xbf\xbd"},
        {"'\\u00e9\\u20ac'", "\xc3\xa9\xe2\x82\xac"},
    };
    for (auto& [script, utf8] : scripts) {
        SCOPED_TRACE(script);
        jsc::String text = jsc::Value::to_string(context(), evaluate(script));
        EXPECT_EQ(text.str(), utf8);
        char out[64];
        // Returns the number of bytes without the NUL, though the NUL is written too. The longest
        // text here takes 7 bytes, far below the 64 available.
        ptrdiff_t size = text.copy_into(out, sizeof out);
        ASSERT_EQ(size, ptrdiff_t(utf8.size()));
        // Uses the returned size, as the first text has a zero byte in the middle.
        EXPECT_EQ(std::string(out, size_t(size)), utf8);
        EXPECT_EQ(out[size], '\0');
        // Too small a place for it and its NUL is refused, untouched.
        out[0] = '#';
        // The size passed is exactly one short: a text of 7 bytes needs 8 with its NUL, so 7 must
        // give -1. The marker put in out[0] shows that nothing was written.
        EXPECT_EQ(text.copy_into(out, utf8.size()), -1);
        EXPECT_EQ(out[0], '#');
    }
}

TEST_F(EngineAdapter, NativeStringsEndAtTheirFirstZeroByte)
{
    // The explicit length puts all five bytes in the std::string, yet only "ab" arrives in the
    // script. Text that may hold zero bytes has to go through from_strict_utf8 instead, which
    // keeps them.
    std::string zero_inside("ab\0cd", 5);
    EXPECT_EQ(jsc::Value::to_string(context(), jsc::Value::from_string(context(), zero_inside)).str(), "ab");
    // A null pointer becomes the script's null, not an empty string and not an error.
    EXPECT_TRUE(jsc::Value::is_null(context(), jsc::Value::from_string_data(context(), nullptr)));
    EXPECT_EQ(text(jsc::Value::from_string_data(context(), "x")), "x");
}

TEST_F(EngineAdapter, BinaryIsReadFromBuffersAndEveryKindOfView)
{
    // Byte i holds i * 3, so each byte read shows the offset it came from: a view starting at byte
    // 2 must begin with 6.
    evaluate("var buf = new ArrayBuffer(10); new Uint8Array(buf).forEach((_, i, a) => a[i] = i * 3);");
    // A view's own offset and its length in bytes must be respected. The Int16Array starts at byte
    // 4 and has two elements, so four bytes are read: 12 15 18 21. Views of no length, one of them
    // starting at the very end of the buffer, give an empty result and no error.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"buf", "0 3 6 9 12 15 18 21 24 27"},
        {"new Uint8Array(buf, 2, 4)", "6 9 12 15"},
        {"new Int16Array(buf, 4, 2)", "12 15 18 21"},
        {"new Uint8Array(buf).subarray(7)", "21 24 27"},
        {"new DataView(buf, 3, 4)", "9 12 15 18"},
        {"new DataView(buf, 10)", ""},
        {"new Float64Array(0)", ""},
        {"new Uint8Array([255, 128])", "255 128"},
    };
    for (auto& [source, bytes] : cases) {
        SCOPED_TRACE(source);
        JSValueRef value = evaluate(source);
        EXPECT_TRUE(jsc::Value::is_binary(context(), value));
        js::OwnedBinaryBuffer buffer = jsc::Value::to_binary(context(), value);
        std::string read;
        for (size_t i = 0; i < buffer.size; ++i)
            read += (i ? " " : "") + std::to_string(uint8_t(buffer.data[i]));
        EXPECT_EQ(read, bytes);
    }
    // The last source has a buffer property as a view does, but is a plain object: having the
    // property is not enough.
    for (const char* source : {"null", "undefined", "5", "'abc'", "[1, 2]", "({ buffer: buf })"}) {
        SCOPED_TRACE(source);
        EXPECT_FALSE(jsc::Value::is_binary(context(), evaluate(source)));
        EXPECT_EQ(outcome([&] { jsc::Value::to_binary(context(), evaluate(source)); }),
                  "runtime: Can only convert ArrayBuffer and TypedArray objects to binary");
    }
}

TEST_F(EngineAdapter, BinaryIsReturnedAsAnArrayBufferOfExactlyItsBytes)
{
    // char(200) may be negative as a native char; the script must still read it as 200.
    const char bytes[] = {0, 1, char(200), 3};
    set_global("b", jsc::Value::from_binary(context(), bytes, 4));
    EXPECT_EQ(eval("b instanceof ArrayBuffer"), "true");
    EXPECT_EQ(eval("b.byteLength + ':' + Array.from(new Uint8Array(b)).join(',')"), "4:0,1,200,3");
    // A null pointer with size 0 must give an empty ArrayBuffer, unlike from_string_data, where a
    // null pointer gives null.
    set_global("e", jsc::Value::from_binary(context(), nullptr, 0));
    EXPECT_EQ(eval("e instanceof ArrayBuffer && e.byteLength"), "0");
}

// What the script's instanceof would say of the global Array and Date:
// by the prototype chain, not by how the value was made.
TEST_F(EngineAdapter, ArraysAndDatesAreToldByTheirConstructors)
{
    struct Case {
        const char* value;
        bool array;
        bool date;
    };
    // Object.create(Array.prototype) counts as an array although it was not made as one, and a
    // real array whose prototype was removed does not. Code that relies on is_array therefore
    // learns only about the prototype chain, not how the value stores its elements.
    const Case cases[] = {
        {"[]", true, false},
        {"({ length: 0 })", false, false},
        {"Object.create(Array.prototype)", true, false},
        {"Object.setPrototypeOf([1, 2], null)", false, false},
        {"new (class Row extends Array {})()", true, false},
        {"new Date()", false, true},
        {"Date.now()", false, false},
        {"Object.create(Date.prototype)", false, true},
        {"Object.setPrototypeOf(new Date(0), Object.prototype)", false, false},
        {"undefined", false, false},
        {"'[]'", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        JSValueRef value = evaluate(std::string("(") + c.value + ")");
        EXPECT_EQ(jsc::Value::is_array(context(), value), c.array);
        EXPECT_EQ(jsc::Value::is_date(context(), value), c.date);
        // The validated conversion must accept exactly the values that is_array accepts.
        EXPECT_EQ(outcome([&] { jsc::Value::validated_to_array(context(), value, "list"); }) == "ok", c.array);
    }
}

// The constructors are each context's own, and those of an ended context
// are never used for a later one made at the same address.
TEST_F(EngineAdapter, ArraysAreToldAgainstTheirOwnContextsConstructors)
{
    JSValueRef ours = evaluate("[]");
    // Contexts are made and released in turn so that a later one may get the address of an earlier
    // one. Constructors remembered by address and not dropped with their context would then give
    // wrong answers in a later round.
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        JSGlobalContextRef other = JSGlobalContextCreate(nullptr);
        // Evaluates in the other context; the fixture's evaluate would use its own.
        auto in_other = [&](const char* source) {
            return JSEvaluateScript(other, jsc::String(source), nullptr, nullptr, 1, nullptr);
        };
        JSValueRef theirs = in_other("[]");
        EXPECT_TRUE(jsc::Value::is_array(other, theirs));
        EXPECT_TRUE(jsc::Value::is_array(other, in_other("Object.create(Array.prototype)")));
        EXPECT_TRUE(jsc::Value::is_date(other, in_other("new Date(0)")));
        // Another context's arrays are instances of another Array.
        EXPECT_FALSE(jsc::Value::is_array(other, ours));
        // Must come before the release below: theirs belongs to the other context and may not be
        // used once that has ended.
        EXPECT_FALSE(jsc::Value::is_array(context(), theirs));
        EXPECT_TRUE(jsc::Value::is_array(context(), ours));
        JSGlobalContextRelease(other);
    }
}

TEST_F(EngineAdapter, AThrownScriptValueTravelsAsItself)
{
    // The object has a toString of its own, so the exception's text can be told from the default
    // "[object Object]".
    evaluate("var thrown = { toString() { return 'custom'; } };"
             "function thrower() { throw thrown; }");
    JSObjectRef thrower = jsc::Value::to_object(context(), evaluate("thrower"));
    try {
        jsc::Function::call(context(), thrower, 0, nullptr);
        // Reached only if the call returns normally, which would mean that the exception was
        // swallowed.
        FAIL() << "no exception";
    }
    catch (const jsc::Exception& e) {
        EXPECT_STREQ(e.what(), "custom");
        // Strict equality of objects is identity, so a copy with the same text would fail here.
        EXPECT_TRUE(JSValueIsStrictEqual(context(), e.value(), evaluate("thrown")));
        // Handed back to the engine it is still the very object.
        std::runtime_error& as_native = const_cast<jsc::Exception&>(e);
        // value receives the exception as its base type, a std::runtime_error, and must still find
        // the script value inside it. Making a new Error from the text would lose the object that
        // was thrown.
        EXPECT_TRUE(JSValueIsStrictEqual(context(), jsc::Exception::value(context(), as_native), e.value()));
    }
    // A native exception has no script value of its own, so an Error is made that carries its text
    // as the message.
    std::invalid_argument other("plain failure");
    set_global("err", jsc::Exception::value(context(), other));
    EXPECT_EQ(eval("err instanceof Error && err.message"), "plain failure");
}

TEST_F(EngineAdapter, MethodsAreCalledOnTheirObject)
{
    // The method uses this.n, so 4 * 3 = 12 comes out only if the object is passed as this.
    JSObjectRef object = jsc::Value::to_object(context(), evaluate("({ n: 4, twice(x) { return this.n * x; } })"));
    JSValueRef three = jsc::Value::from_number(context(), 3);
    EXPECT_EQ(jsc::Value::to_number(context(), jsc::Object::call_method(context(), object, "twice", 1, &three)), 12);
    // A property that is not callable is reported under its own name, by the same check that
    // validated_get_function makes.
    EXPECT_EQ(outcome([&] { jsc::Object::call_method(context(), object, "n", 0, nullptr); }),
              "invalid: n must be of type 'function', got (4)");
}

TEST_F(EngineAdapter, ArgumentsCheckTheirCount)
{
    JSValueRef values[] = {jsc::Value::from_number(context(), 1), jsc::Value::from_number(context(), 2)};
    jsc::Arguments args(context(), 2, values);
    EXPECT_EQ(jsc::Value::to_number(context(), args[1]), 2);
    // Reading past the count gives undefined instead of running off the array, which lets
    // callbacks look at optional arguments without checking the count first.
    EXPECT_TRUE(jsc::Value::is_undefined(context(), args[2]));
    EXPECT_EQ(outcome([&] { args.validate_count(2); }), "ok");
    EXPECT_EQ(outcome([&] { args.validate_count(1); }), "invalid: Invalid arguments: 1 expected, but 2 supplied.");
    EXPECT_EQ(outcome([&] { args.validate_maximum(2); }), "ok");
    EXPECT_EQ(outcome([&] { args.validate_maximum(1); }),
              "invalid: Invalid arguments: at most 1 expected, but 2 supplied.");
    // Both limits are inclusive: two arguments satisfy "between 2 and 3".
    EXPECT_EQ(outcome([&] { args.validate_between(2, 3); }), "ok");
    EXPECT_EQ(outcome([&] { args.validate_between(3, 4); }),
              "invalid: Invalid arguments: expected between 3 and 4, but 2 supplied.");
}

TEST_F(EngineAdapter, ReturnValueIsEmptyUntilSet)
{
    jsc::ReturnValue result(context());
    // A null reference, not the script's undefined, marks a result that was never set. That lets a
    // caller tell "no answer" from an answer of undefined.
    EXPECT_EQ(result.get(), nullptr);
    result.set(std::string("text"));
    EXPECT_EQ(text(result.get()), "text");
    // A later set replaces the earlier value, even one of another type.
    result.set(uint32_t(7));
    EXPECT_EQ(text(result.get()), "7");
}

} // namespace
