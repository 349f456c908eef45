#include <js_script_properties.hpp>

#include <gtest/gtest.h>

#include <string>

using namespace tessel;
using T = tessel::jsc::Types;
using Properties = tessel::js::ScriptProperties<T>;
using tessel::js::String;

namespace {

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
    EXPECT_EQ(table.persisted_name(persisted[1], 0), nullptr);
    EXPECT_EQ(table.persisted_name(schema.computed_properties[0], 5), nullptr);
}

// The shared tables are found by the schema's address, which a later schema
// may have: a table must not outlive the properties it was made from.
TEST(ScriptProperties, SharedTableFollowsTheSchemaAtTheSameAddress)
{
    ObjectSchema schema = person();
    auto first = Properties::of(schema);
    EXPECT_EQ(Properties::of(schema), first);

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
        auto before = Properties::of(schema);
        c.apply(schema);
        auto after = Properties::of(schema);
        EXPECT_NE(after, before);
        EXPECT_TRUE(after->describes(schema));
        EXPECT_FALSE(before->describes(schema));
        EXPECT_EQ(found(*after, c.gone), "none");
        EXPECT_EQ(found(*after, c.now), c.now);
    }
}

} // namespace
