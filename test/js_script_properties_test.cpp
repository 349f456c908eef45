/*
 * Looks up the properties of an object schema by the names scripts use, and checks that the table
 * behind the look-up stays in step with its schema. The first two tests build a table directly and
 * probe it with names that must match and names that must not, in UTF-8 and as raw UTF-16 units.
 * The last one gets its tables from the shared look-up, Properties::of, and changes one schema in
 * place between calls. The helpers return the stored name of what was found, or "none".
 */
#include <js_script_properties.hpp>

#include <gtest/gtest.h>

#include <string>

using namespace tessel;
using T = tessel::jsc::Types;
using Properties = tessel::js::ScriptProperties<T>;
using tessel::js::String;

namespace {

// Covers the three kinds of entry: a plain persisted property, one stored as "stored_label" but
// shown to scripts as "label", and a computed one.
ObjectSchema person()
{
    return ObjectSchema("Person",
                        {Property("name", PropertyType::String),
                         Property("stored_label", PropertyType::String, false, false, "label")},
                        {Property("dogs", PropertyType::LinkingObjects | PropertyType::Array, "Dog", "owner")});
}

std::string found(const Properties& table, const char* name)
{
    const Property* property = table.find(String<T>(name));
    return property ? property->name : "none";
}

TEST(ScriptProperties, FindsEachPropertyByItsScriptNameOnly)
{
    ObjectSchema schema = person();
    Properties table(schema);
    struct {
        const char* name;
        const char* expected;
    } cases[] = {
        {"name", "name"},
        // An alias hides the stored name.
        {"label", "stored_label"},
        {"stored_label", "none"},
        {"dogs", "dogs"},
        {"isValid", "none"},
        {"", "none"},
        {"nam", "none"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(found(table, c.name), c.expected);
    }
    // A persisted property's name by its index, for that property only.
    auto& persisted = schema.persisted_properties;
    ASSERT_NE(table.persisted_name(persisted[1], 1), nullptr);
    EXPECT_EQ(table.persisted_name(persisted[1], 1)->str(), "label");
    // The index must belong to the property given. Index 0 is that of "name", so asking with the
    // second property gives null, and so does a computed property with index 5, beyond the two
    // persisted ones.
    EXPECT_EQ(table.persisted_name(persisted[1], 0), nullptr);
    EXPECT_EQ(table.persisted_name(schema.computed_properties[0], 5), nullptr);
}

std::string found16(const Properties& table, const std::u16string& name)
{
    // The name is built from its units and an explicit length, since a lone surrogate could not be
    // passed as valid UTF-8 text. JSStringCreateWithCharacters returns a reference its caller
    // owns, which is handed on to adopt and not released here.
    auto engine_name = String<T>::adopt(
        JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(name.data()), name.size()));
    const Property* property = table.find(engine_name);
    return property ? property->name : "none";
}

// Names are matched as text of any script and any length, each beside a
// name one unit away from it; a lone surrogate, which has no text form of
// its own, is not the name U+FFFD either.
TEST(ScriptProperties, NamesOfAnyScriptAndLengthAreToldApart)
{
    const std::string long_name(45, 'p');
    // The literal is split before the "e" because a hex escape takes in as many hex digits as
    // follow, and "e" is one.
    ObjectSchema schema("Thing",
                        {Property("gr\xC3\xB6\xC3\x9F" "e", PropertyType::Int), Property("\xE6\x97\xA5\xE6\x9C\xAC", PropertyType::Int),
                         Property("\xF0\x9F\x98\x80", PropertyType::Int), Property("ab1", PropertyType::Int),
                         Property("ab2", PropertyType::Int), Property(long_name, PropertyType::Int),
                         Property("\xEF\xBF\xBD", PropertyType::Int)},
                        {});
    Properties table(schema);
    struct {
        // U+1F600 and U+1F601 are surrogate pairs with the same first unit, so only a comparison
        // that reaches the second unit tells them apart. The long names likewise differ only in
        // unit 45 or in their length.
        std::u16string name;
        std::string expected;
    } cases[] = {
        {u"gr\u00f6\u00dfe", "gr\xC3\xB6\xC3\x9F" "e"},
        {u"gr\u00f6sse", "none"},
        {u"\u65e5\u672c", "\xE6\x97\xA5\xE6\x9C\xAC"},
        {u"\u65e5\u6587", "none"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {u"\U0001F601", "none"},
        {u"ab2", "ab2"},
        {u"ab3", "none"},
        {std::u16string(45, u'p'), long_name},
        {std::u16string(44, u'p') + u"q", "none"},
        {std::u16string(46, u'p'), "none"},
        {u"\ufffd", "\xEF\xBF\xBD"},
        {std::u16string(1, char16_t(0xD800)), "none"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(found16(table, c.name), c.expected);
    }
}

// The shared tables are found by the schema's address, which a later schema
// may have: a table must not outlive the properties it was made from.
TEST(ScriptProperties, SharedTableFollowsTheSchemaAtTheSameAddress)
{
    ObjectSchema schema = person();
    auto first = Properties::of(schema);
    EXPECT_EQ(Properties::of(schema), first);

    // The rows run in this order on one schema, and each change builds on those before it: the
    // third row expects "title" to be gone, which is the name the first row gave.
    struct {
        const char* change;
        void (*apply)(ObjectSchema&);
        const char* gone;
        const char* now;
    } cases[] = {
        {"renamed in place", [](ObjectSchema& s) { s.persisted_properties[0].name = "title"; }, "name", "title"},
        {"alias dropped", [](ObjectSchema& s) { s.persisted_properties[1].public_name.clear(); }, "label",
         "stored_label"},
        {"replaced by a new list",
         [](ObjectSchema& s) { s.persisted_properties = {Property("age", PropertyType::Int)}; }, "title", "age"},
        {"computed one added",
         [](ObjectSchema& s) {
             s.computed_properties.push_back(
                 Property("cats", PropertyType::LinkingObjects | PropertyType::Array, "Cat", "owner"));
         },
         "cat", "cats"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.change);
        // Fetched again in each round, so it is the table for the state that the previous row left
        // behind.
        auto before = Properties::of(schema);
        c.apply(schema);
        auto after = Properties::of(schema);
        EXPECT_NE(after, before);
        EXPECT_TRUE(after->describes(schema));
        // The address is still the same, so the old table has to notice the change from the
        // properties themselves.
        EXPECT_FALSE(before->describes(schema));
        EXPECT_EQ(found(*after, c.gone), "none");
        EXPECT_EQ(found(*after, c.now), c.now);
    }
}

} // namespace
