/*
 * Sends script values through NativeAccessor into a database and compares what comes back, as text
 * or as raw bytes in the table. Many tests are tables of cases: run_table hands each to store,
 * which creates one Holder in its own write transaction, reads a property back and formats it with
 * the script function fmt, or cancels and returns the error text. The fixture's `tessel` and the
 * script's `db` are one handle, so native and script steps can be mixed. store also leaves the
 * value in the script global `back`, which some tests go on to use.
 */
#include <js_object_accessor.hpp>
#include <jsc/jsc_class.hpp>

#include <support/script_host.hpp>
#include <support/temp_dir.hpp>

#include <impl/tessel_coordinator.hpp>
#include <object_accessor.hpp>
#include <object_store.hpp>
#include <shared_tessel.hpp>
#include <tessel/table.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

using namespace tessel;
using tessel::test::ScriptDocuments;
using T = tessel::jsc::Types;
using Accessor = js::NativeAccessor<T>;

namespace {

// A database of one "Holder" type with a property of each stored kind, open
// in the script as `db`; values go in through the accessor the way object
// creation takes them, and come back through it.
class ValueConversion : public ScriptDocuments {
protected:
    // Only `i` has to be given when a Holder is created; the cases freely leave out the nullable
    // properties, the lists and the link.
    ValueConversion()
    {
        // fmt tests null first because typeof null is 'object', and the class checks come before
        // the fallback that prints type and value. String(-0) is "0", so a negative zero prints as
        // "number 0".
        evaluate("var db = new Tessel({path: 'v.tessel', schema: [{name: 'Holder', properties: {"
                 "i: 'int', oi: 'int?', b: 'bool?', f: 'float?', d: 'double?', s: 'string?', data: 'data?',"
                 "date: 'date?', li: 'int[]', loi: 'int?[]', ls: 'string[]', link: 'Target'}},"
                 "{name: 'Target', properties: {v: 'int'}}]});"
                 "function fmt(v) {"
                 "  if (v === null) return 'null';"
                 "  if (v instanceof Tessel.List) return 'list ' + v.length;"
                 "  if (v instanceof Date) return 'date ' + v.getTime();"
                 "  if (v instanceof ArrayBuffer) return 'bytes ' + Array.from(new Uint8Array(v)).join(',');"
                 "  if (typeof v === 'string') return JSON.stringify(v);"
                 "  return typeof v + ' ' + String(v);"
                 "}");
        JSObjectRef db = jsc::Value::to_object(context(), evaluate("db"));
        tessel = *jsc::ObjectWrap<js::TesselClass<T>>::get_internal(context(), db);
    }
    ~ValueConversion() override
    {
        tessel.reset();
    }

public:
    // Creates a Holder from the script expression `fields` (added to the
    // required ones) and gives `property` back as fmt prints it, or the
    // error text.
    std::string store(const std::string& property, const std::string& fields)
    {
        // The given fields are assigned last and win over the default, so "i: 2.9" replaces i: 0.
        JSValueRef value = evaluate("(Object.assign({i: 0}, {" + fields + "}))");
        tessel->begin_transaction();
        try {
            Accessor accessor(context(), tessel, &*tessel->schema().find("Holder"));
            auto object = tessel::Object::create(accessor, tessel, *accessor.object_schema(), value,
                                                 CreatePolicy::ForceCreate);
            JSValueRef back = object.get_property_value<JSValueRef>(accessor, property);
            tessel->commit_transaction();
            set_global("back", back);
            return eval("fmt(back)");
        }
        catch (const std::exception& e) {
            // Cancelling undoes whatever was written before the failure, so a refused case leaves
            // neither a Holder nor a linked Target behind.
            tessel->cancel_transaction();
            return std::string("Error: ") + e.what();
        }
    }

protected:
    std::shared_ptr<Tessel> tessel;
};

// `property` is what gets read back and need not be the one `fields` sets: reading "i" after
// setting "li" only shows that the object was accepted.
struct Case {
    const char* property;
    const char* fields;
    const char* expected;
};

void run_table(ValueConversion& host, const std::vector<Case>& cases);

TEST_F(ValueConversion, NumbersAreTruncatedSaturatedAndNaNRefused)
{
    // Infinity and 1e300 saturate to the largest int64, 9223372036854775807, which as a script
    // number rounds to 2^63 and prints as 9223372036854776000. NaN is a number by type, so it
    // passes the type check and is refused by the conversion, with a different message from 'abc'.
    // As a float, 0.1 comes back in single precision and 1e39 is out of range.
    const std::vector<Case> cases = {
        {"i", "i: 2.9", "number 2"},
        {"i", "i: -2.9", "number -2"},
        {"i", "i: Infinity", "number 9223372036854776000"},
        {"i", "i: -Infinity", "number -9223372036854776000"},
        {"i", "i: 1e300", "number 9223372036854776000"},
        {"i", "i: NaN", "Error: Value 'NaN' not convertible to a number."},
        {"i", "i: null", "Error: Holder.i must be of type 'number', got 'null' (null)"},
        {"i", "i: 'abc'", "Error: Holder.i must be of type 'number', got 'string' ('abc')"},
        {"i", "i: {}", "Error: Holder.i must be of type 'number', got 'object' ([object Object])"},
        {"i", "i: true", "Error: Holder.i must be of type 'number', got 'boolean' (true)"},
        {"oi", "oi: null", "null"},
        {"oi", "oi: undefined", "null"},
        {"oi", "oi: -7.5", "number -7"},
        {"oi", "oi: '1'", "Error: Holder.oi must be of type 'number?', got 'string' ('1')"},
        {"f", "f: 0.1", "number 0.10000000149011612"},
        {"f", "f: 1e39", "number Infinity"},
        {"d", "d: 0.1", "number 0.1"},
        {"d", "d: -0", "number 0"},
        {"d", "d: NaN", "Error: Value 'NaN' not convertible to a number."},
        {"b", "b: false", "boolean false"},
        {"b", "b: 0", "Error: Holder.b must be of type 'boolean?', got 'number' (0)"},
    };
    run_table(*this, cases);
}

TEST_F(ValueConversion, StringsDatesAndBytes)
{
    // 'not a date' makes an invalid Date whose time is NaN, hence the message about a number.
    // Views store only their own window: subarray(1, 3) of the five bytes gives 2,3. A Uint16Array
    // is stored as it lies in memory, so 258, or 0x0102, gives 2,1 on a little-endian machine.
    // Text is taken as base64, and 'AQID' decodes to 1,2,3.
    const std::vector<Case> cases = {
        {"s", "s: 'héllo'", "\"héllo\""},
        {"s", "s: ''", "\"\""},
        {"s", "s: null", "null"},
        {"s", "s: 'ab\\0cd'", "\"ab\\u0000cd\""},
        {"s", "s: 5", "Error: Holder.s must be of type 'string?', got 'number' (5)"},
        {"date", "date: new Date(-1500)", "date -1500"},
        {"date", "date: new Date(86400000)", "date 86400000"},
        {"date", "date: '1970-01-01T00:00:01.250Z'", "date 1250"},
        {"date", "date: 'not a date'", "Error: Value 'Invalid Date' not convertible to a number."},
        {"date", "date: 12", "Error: Holder.date must be of type 'date?', got 'number' (12)"},
        {"date", "date: undefined", "null"},
        // A date is what the script's instanceof calls a Date.
        {"date", "date: Object.setPrototypeOf(new Date(5), Object.prototype)",
         "Error: Holder.date must be of type 'date?', got 'object' ([object Date])"},
        {"date", "date: new (class Day extends Date {})(7)", "date 7"},
        {"data", "data: new Uint8Array([1, 2, 3]).buffer", "bytes 1,2,3"},
        {"data", "data: new Uint8Array([1, 2, 3, 4, 5]).subarray(1, 3)", "bytes 2,3"},
        {"data", "data: new DataView(new Uint8Array([9, 8, 7, 6]).buffer, 2, 2)", "bytes 7,6"},
        {"data", "data: new Uint16Array([258])", "bytes 2,1"},
        {"data", "data: new ArrayBuffer(0)", "bytes "},
        {"data", "data: 'AQID'", "bytes 1,2,3"},
        {"data", "data: ''", "bytes "},
        {"data", "data: 'A*B'", "Error: Attempting to populate BinaryData from string that is not valid base64"},
        {"data", "data: [1, 2]", "Error: Holder.data must be of type 'binary?', got 'object' ([1, 2])"},
        {"data", "data: null", "null"},
    };
    run_table(*this, cases);
}

// A text is stored whole, whatever its length, its characters' widths in
// UTF-8 and the zero bytes in it: short texts are read without a buffer of
// their own, longer ones with one.
TEST_F(ValueConversion, TextsOfEveryLengthAreStoredWhole)
{
    // The units take one, two and three bytes per character; the last is a letter and a zero,
    // built with an explicit length because a C string would end at the zero.
    struct Unit {
        const char* script;
        std::string utf8;
    } units[] = {{"y", "y"}, {"\\u00e9", "\xc3\xa9"}, {"\\u20ac", "\xe2\x82\xac"}, {"a\\0", std::string("a\0", 2)}};
    for (auto& unit : units) {
        // The three-byte unit makes 126 and 129 bytes at 42 and 43 repeats, while the one-byte
        // unit steps through 127, 128 and 129, so both fall on either side of 128.
        for (int count : {0, 1, 15, 16, 42, 43, 64, 127, 128, 129, 300}) {
            std::string fields = "s: '" + std::string(unit.script) + "'.repeat(" + std::to_string(count) + ")";
            SCOPED_TRACE(fields);
            std::string expected;
            for (int i = 0; i < count; ++i)
                expected += unit.utf8;
            std::string back = store("s", fields);
            // A stored text is printed in quotes, so only a real error starts with "Error". The
            // test stops then, as there would be no new row to read below.
            ASSERT_EQ(back.rfind("Error", 0), std::string::npos) << back;
            // Reading the table directly avoids the conversion back to script, which could hide a
            // matching mistake on the way in. The newest row is the last.
            TableRef table = ObjectStore::table_for_object_type(tessel->read_group(), "Holder");
            size_t column = tessel->schema().find("Holder")->property_for_name("s")->table_column;
            StringData stored = table->get_string(column, table->size() - 1);
            EXPECT_EQ(std::string(stored.data(), stored.size()), expected);
        }
    }
}

// A script's text goes in and comes back whole, in a property, in a list of
// texts and as a query's argument: a zero character is stored as a zero
// byte, and a surrogate without its partner, which no UTF-8 can hold, is
// stored as U+FFFD (as the web's text encoders do), the rest of the text
// kept.
TEST_F(ValueConversion, TextsWithZerosAndLoneSurrogatesAreStoredWhole)
{
    // Bytes with a zero among them carry a length, such as 7 for x, a four-byte character, the
    // zero and y. "\xbd" is split from "cd" because a hex escape would swallow those letters as
    // digits. Surrogates in the wrong order count as two lone ones and give two U+FFFD.
    struct TextCase {
        const char* script; // the text as a script expression
        const char* meant;  // the text it reads back as
        std::string stored; // its bytes in the file
    } cases[] = {
        {"'ab\\u0000cd'", "'ab\\u0000cd'", std::string("ab\0cd", 5)},
        {"'\\u0000'", "'\\u0000'", std::string("\0", 1)},
        {"'ab\\uD800cd'", "'ab\\uFFFDcd'", "ab\xef\xbf\xbd" "cd"},
        {"'\\uDE00abc'", "'\\uFFFDabc'", "\xef\xbf\xbd" "abc"},
        {"'ab\\uDBFF'", "'ab\\uFFFD'", "ab\xef\xbf\xbd"},
        {"'\\uDC00\\uD800'", "'\\uFFFD\\uFFFD'", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"'x\\uD83D\\uDE00\\u0000y'", "'x\\uD83D\\uDE00\\u0000y'", std::string("x\xf0\x9f\x98\x80\0y", 7)},
        {"'\\u0000'.repeat(300) + '\\uD800'", "'\\u0000'.repeat(300) + '\\uFFFD'", std::string(300, '\0') + "\xef\xbf\xbd"},
    };
    size_t column = tessel->schema().find("Holder")->property_for_name("s")->table_column;
    int n = 0;
    // The objects of earlier cases stay in the database, so a query finds exactly one only because
    // no two cases store the same text.
    for (auto& c : cases) {
        SCOPED_TRACE(c.script);
        std::string text = "(" + std::string(c.script) + ")";
        std::string meant = "(" + std::string(c.meant) + ")";
        // The '-' puts the text at index 1, which both indexOf calls below must return.
        evaluate("var o; db.write(() => { o = db.create('Holder', {i: " + std::to_string(++n) + ", s: " + text +
                 ", ls: ['-', " + text + "]}) })");
        EXPECT_EQ(eval("JSON.stringify([o.s, o.ls[1]])"), eval("JSON.stringify([" + meant + ", " + meant + "])"));
        // As an argument it is converted alike: a query and a search of the
        // list find it by the text given and by the text stored.
        EXPECT_EQ(eval("[db.objects('Holder').filtered('s == $0', " + text + ").length,"
                       " db.objects('Holder').filtered('s == $0', " + meant + ").length,"
                       " o.ls.indexOf(" + text + "), o.ls.indexOf(" + meant + ")].join()"),
                  "1,1,1,1");
        TableRef table = ObjectStore::table_for_object_type(tessel->read_group(), "Holder");
        StringData stored = table->get_string(column, table->size() - 1);
        EXPECT_EQ(std::string(stored.data(), stored.size()), c.stored);
    }
}

TEST_F(ValueConversion, ListsOfValuesAreCheckedElementByElement)
{
    // One unfit element refuses the whole list, and the message shows the entire value. null and
    // undefined pass in `loi`, whose elements are nullable. Object.create(Array.prototype)
    // inherits a length of 0, hence "list 0".
    const std::vector<Case> cases = {
        {"i", "li: [1, 2.5, -3]", "number 0"},
        {"i", "li: [1, 'a']", "Error: Holder.li must be of type 'number[]', got 'object' ([1, 'a'])"},
        {"i", "li: [1, null]", "Error: Holder.li must be of type 'number[]', got 'object' ([1, null])"},
        {"i", "loi: [1, null, undefined]", "number 0"},
        {"i", "loi: ['x']", "Error: Holder.loi must be of type 'number?[]', got 'object' (['x'])"},
        {"i", "li: 3", "Error: Holder.li must be of type 'number[]', got 'number' (3)"},
        // A list is what the script's instanceof calls an Array: an object
        // made from Array.prototype is an empty one, an array whose
        // prototype is gone is none.
        {"li", "li: Object.create(Array.prototype)", "list 0"},
        {"li", "li: new (class Row extends Array {})(4, 5)", "list 2"},
        {"i", "li: Object.setPrototypeOf([1, 2], Object.prototype)",
         "Error: Holder.li must be of type 'number[]', got 'object' ([object Array])"},
        // Refused too; the value has no text for the message.
        {"i", "li: Object.setPrototypeOf([1, 2], null)", "Error: TypeError: No default value"},
        {"i", "ls: [[1, [2]], 'x']",
         "Error: Holder.ls must be of type 'string[]', got 'object' ([[1, [2]], 'x'])"},
    };
    run_table(*this, cases);
}

TEST_F(ValueConversion, LinksAreCreatedFromPlainObjectsAndArrays)
{
    EXPECT_EQ(store("link", "link: {v: 4.8}"), "object [object TesselObject]");
    EXPECT_EQ(store("link", "link: [5]"), "object [object TesselObject]");
    // The nested object is checked against its own type, so the error names Target.v and not
    // Holder.link.
    EXPECT_EQ(store("link", "link: {v: 'x'}"), "Error: Target.v must be of type 'number', got 'string' ('x')");
    EXPECT_EQ(store("link", "link: null"), "null");
    EXPECT_EQ(store("link", "link: 3"), "Error: JS value must be of type 'object', got (3)");

    // Column 0 holds v. The array [5] gave its value by position, 4.8 was truncated to 4, and the
    // refused objects added no row.
    auto& table = *tessel->read_group().get_table("class_Target");
    std::vector<int64_t> stored;
    for (size_t row = 0; row < table.size(); ++row)
        stored.push_back(table.get_int(0, row));
    EXPECT_EQ(stored, (std::vector<int64_t>{4, 5}));
}

TEST_F(ValueConversion, StoredObjectsOfThisHandleAreTakenInEveryMode)
{
    ASSERT_EQ(store("link", "link: {v: 1}"), "object [object TesselObject]");
    JSValueRef target = evaluate("back");
    Accessor accessor(context(), tessel, &*tessel->schema().find("Target"));
    tessel->begin_transaction();
    // An object already stored through this handle resolves to its own row, and even ForceCreate
    // makes no copy of it.
    EXPECT_EQ(accessor.read_row(target, CreatePolicy::Skip).get_index(), 0u);
    EXPECT_EQ(accessor.read_row(target, CreatePolicy::ForceCreate).get_index(), 0u);
    try {
        accessor.read_row(evaluate("({v: 2})"), CreatePolicy::Skip);
        ADD_FAILURE() << "a plain object was taken without creation";
    }
    catch (const js::NonTesselObjectException& e) {
        EXPECT_STREQ(e.what(), "Object is not a Tessel object");
    }
    tessel->cancel_transaction();

    // Another handle of the same file takes it only by creating a copy.
    Tessel::Config config = tessel->config();
    // With the cache off a separate handle is opened instead of the existing one being returned.
    // The rest of the test depends on that, so it is asserted.
    config.cache = false;
    auto other = Tessel::get_shared_tessel(config);
    ASSERT_NE(other, tessel);
    Accessor other_accessor(context(), other, &*other->schema().find("Target"));
    other->begin_transaction();
    try {
        other_accessor.read_row(target, CreatePolicy::Skip);
        ADD_FAILURE() << "an object of another handle was taken as a link";
    }
    catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Tessel object is from another Tessel");
    }
    // Where creation is allowed, a copy is made from its named members.
    EXPECT_EQ(other_accessor.read_row(target, CreatePolicy::ForceCreate).get_index(), 1u);
    // The copy went into row 1, beside the original in row 0; cancelling drops it.
    other->cancel_transaction();
}

TEST_F(ValueConversion, DescriptionsOfStoredObjectsListTheirValues)
{
    ASSERT_EQ(store("link", "link: {v: 42}"), "object [object TesselObject]");
    // A stored object is described as its type name with its values in braces, and arrays are
    // described element by element, nested ones included.
    EXPECT_EQ(Accessor::describe(context(), evaluate("[back, 'a', null, undefined, [true]]")),
              "[Target{42}, 'a', null, undefined, [true]]");
    EXPECT_STREQ(Accessor::script_type_of(context(), evaluate("Symbol()")), "symbol");
    EXPECT_STREQ(Accessor::script_type_of(context(), evaluate("undefined")), "undefined");
}

TEST(DateConversion, MillisecondsSplitWithTheSignOfTheValue)
{
    // Both parts carry the sign of the value: -1500 ms is -1 s and -500000000 ns, not -2 s and
    // +500000000 ns. Fractions of a millisecond are dropped toward zero, so -999.9 gives 0 s and
    // -999000000 ns and converts back to -999.
    struct {
        double ms;
        int64_t seconds;
        int32_t nanoseconds;
    } cases[] = {
        {1500.7, 1, 500000000}, {-1500, -1, -500000000}, {0, 0, 0}, {-999.9, 0, -999000000}, {1e3, 1, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.ms);
        Timestamp t = js::timestamp_from_milliseconds(c.ms);
        EXPECT_EQ(t.get_seconds(), c.seconds);
        EXPECT_EQ(t.get_nanoseconds(), c.nanoseconds);
        EXPECT_EQ(js::milliseconds_from_timestamp(t), std::trunc(c.ms));
    }
    // C++ leaves casting an out-of-range double to an integer undefined, so infinity needs its own
    // handling. -2^63 is exactly the minimum, and 9223372036854774784, or 2^63 - 1024, is the
    // largest double below 2^63 and must pass unchanged.
    EXPECT_EQ(js::saturated_int64(std::numeric_limits<double>::infinity()), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(js::saturated_int64(-9223372036854775808.0), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(js::saturated_int64(9223372036854774784.0), 9223372036854774784);
}

// A mismatch is reported without stopping, so the remaining cases still run. They share the host's
// one database, where accepted objects accumulate.
void run_table(ValueConversion& host, const std::vector<Case>& cases)
{
    for (auto& c : cases) {
        SCOPED_TRACE(c.fields);
        EXPECT_EQ(host.store(c.property, c.fields), c.expected);
    }
}

} // namespace
