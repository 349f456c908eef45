/*
 * Turns script declarations into native schemas and checks the resulting type codes, names and
 * error texts. The script tests go through the fixture's parse, which evaluates the text in a
 * script context and gives the array to parse_schema together with two maps for defaults and
 * constructors. The table of type texts uses property_of, which wraps a single property in a type
 * and turns an exception into a string to compare. The round-trip test takes the opposite way as
 * well: object_for_schema makes script objects, which are put in a global and parsed again. The
 * last test needs no script context.
 */
#include <js_schema.hpp>
#include <js_tessel.hpp>

#include <support/script_host.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tessel;
using tessel::test::ScriptHost;
using T = tessel::jsc::Types;

namespace {

class SchemaConversion : public ScriptHost {
protected:
    // Parses the script array `source`; the maps are the fixture's.
    Schema parse(const std::string& source)
    {
        // The text may be an array literal or the name of a global that holds an array, as
        // 'converted' does in the round-trip test.
        JSObjectRef array = jsc::Value::validated_to_array(context(), evaluate("(" + source + ")"));
        // The maps are not cleared between calls, so a test that parses several times keeps the
        // entries of the earlier calls.
        return js::Schema<T>::parse_schema(context(), array, defaults, constructors);
    }
    // Parses one property of type object "Thing"; the error text on failure.
    std::string property_of(const std::string& declaration, Property& out)
    {
        // An empty string stands for success. On an exception out is left as the caller passed it.
        try {
            Schema schema = parse("[{name: 'Thing', properties: {p: " + declaration + "}}]");
            auto& type = *schema.begin();
            // A linkingObjects property is put among the computed ones and the other types among
            // the persisted ones. The source declares exactly one property, so an empty persisted
            // list means that it is computed_properties[0].
            out = type.persisted_properties.empty() ? type.computed_properties[0] : type.persisted_properties[0];
            return "";
        }
        catch (const std::exception& e) {
            return e.what();
        }
    }

    // Members of the fixture are destroyed before its base, so the script values held here are
    // released while the ScriptHost part still exists.
    js::ObjectDefaultsMap<T> defaults;
    js::ConstructorMap<T> constructors;
};

TEST_F(SchemaConversion, TypeTextsGiveTheirTypeCodesAndObjectTypes)
{
    struct Case {
        const char* declaration;
        // The low bits are the base type, 0x40 marks nullable and 0x80 a list. So 'int?[]' is 0x80
        // | 0x40 | 0x00 = 0xC0, and 'bool?' is 0x40 | 0x01 = 0x41. A single link is nullable even
        // without '?', which is why 'Person' and 'Person?' both give 0x47, while 'Person[]' gives
        // 0x87.
        int type;
        // Text that is no built-in type name becomes the object type, and case counts: 'Int' is a
        // link to a type "Int". In 'int[]?' only the last suffix is taken off, which leaves a link
        // to a type named "int[]".
        const char* object_type;
        // Null means the declaration must parse. With an error text the type and object type of
        // the row are fillers that are not compared.
        const char* error;
    };
    // In the long form a '?' in the type and the optional key add up: 'int?' with optional: false
    // stays 0x40. A custom name in type wins over objectType, so Dog and Cat give Dog. For 'list?'
    // the nullable bit belongs to the elements, hence int is accepted and Person refused.
    const std::vector<Case> cases = {
        {"'int'", 0x00, "", nullptr},
        {"'bool?'", 0x41, "", nullptr},
        {"'string[]'", 0x82, "", nullptr},
        {"'int?[]'", 0xC0, "", nullptr},
        {"'data'", 0x03, "", nullptr},
        {"'date?'", 0x44, "", nullptr},
        {"'float'", 0x05, "", nullptr},
        {"'double'", 0x06, "", nullptr},
        {"'int[]?'", 0x47, "int[]", nullptr},
        {"'Person'", 0x47, "Person", nullptr},
        {"'Person?'", 0x47, "Person", nullptr},
        {"'Person[]'", 0x87, "Person", nullptr},
        {"'Int'", 0x47, "Int", nullptr},
        {"'[]'", 0, "", "List property Thing.p must specify 'objectType'"},
        {"'?'", 0, "", "Object property Thing.p must specify 'objectType'"},
        {"'object'", 0, "", "Object property Thing.p must specify 'objectType'"},
        {"'linkingObjects'", 0, "", "Linking objects property Thing.p must specify 'objectType'"},
        {"''", 0, "", "Property 'Thing.p' must have a non-empty type"},
        {"5", 0, "", "JS value must be of type 'string', got (5)"},
        {"{type: 'list', objectType: 'int'}", 0x80, "", nullptr},
        {"{type: 'list?', objectType: 'int'}", 0xC0, "", nullptr},
        {"{type: 'list', objectType: 'Person'}", 0x87, "Person", nullptr},
        {"{type: 'list?', objectType: 'Person'}", 0, "", "List property 'Thing.p' cannot be optional"},
        {"{type: 'list[]', objectType: 'Person'}", 0, "", "List property 'Thing.p' must have a non-list value type"},
        {"{type: 'list'}", 0, "", "objectType must be of type 'string', got (undefined)"},
        {"{type: 'Dog', objectType: 'Cat'}", 0x47, "Dog", nullptr},
        {"{type: 'object', objectType: 'Cat'}", 0x47, "Cat", nullptr},
        {"{type: 'int', optional: false}", 0x00, "", nullptr},
        {"{type: 'int?', optional: false}", 0x40, "", nullptr},
        {"{type: 'int', optional: true}", 0x40, "", nullptr},
        {"{type: 'int', optional: 1}", 0, "", "optional must be of type 'boolean', got (1)"},
        {"{type: 'int', indexed: 'yes'}", 0, "", "JS value must be of type 'boolean', got (yes)"},
        {"{type: 'int', mapTo: 7}", 0, "", "JS value must be of type 'string', got (7)"},
        {"{type: 7}", 0, "", "type must be of type 'string', got (7)"},
        {"{type: 'linkingObjects', objectType: 'Person', property: 'dogs'}", 0x88, "Person", nullptr},
        {"{type: 'linkingObjects', objectType: 'Person'}", 0, "", "property must be of type 'string', got (undefined)"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.declaration);
        // Made anew for each row, so that no values of an earlier row can satisfy the checks.
        Property property;
        std::string error = property_of(c.declaration, property);
        if (c.error) {
            EXPECT_EQ(error, c.error);
            continue;
        }
        // Fatal, because after a failed parse the property holds no parsed values to compare.
        ASSERT_EQ(error, "");
        EXPECT_EQ(int(property.type), c.type);
        EXPECT_EQ(property.object_type, c.object_type);
    }
}

TEST_F(SchemaConversion, ObjectSchemaRefusalsAndPrimaryKeys)
{
    struct Case {
        const char* source;
        const char* error;
    };
    // Errors in reading the object itself, its name or its properties value carry the "Failed to
    // read" prefix. Errors about the primary key or about a single property come without it.
    const std::vector<Case> cases = {
        {"[5]", "Failed to read ObjectSchema: JS value must be of type 'object', got (5)"},
        {"[{properties: {}}]", "Failed to read ObjectSchema: name must be of type 'string', got (undefined)"},
        {"[{name: 'A'}]", "Failed to read ObjectSchema: properties must be of type 'object', got (undefined)"},
        {"[{name: 'A', properties: {a: 'int'}, primaryKey: 'b'}]",
         "Schema named 'A' specifies primary key of 'b' but does not declare a property of that name."},
        // The look-up uses stored names, so the declared name of a mapped
        // property is not found.
        {"[{name: 'A', properties: {a: {type: 'int', mapTo: 'x'}}, primaryKey: 'a'}]",
         "Schema named 'A' specifies primary key of 'a' but does not declare a property of that name."},
        {"[{name: 'A', properties: {a: 'int'}, primaryKey: 3}]", "JS value must be of type 'string', got (3)"},
        {"[class A {}]", "Failed to read Tessel object constructor must have a 'schema' property.: schema must be of "
                         "type 'object', got (undefined)"},
        {"[{name: 'A', properties: [{type: 'int'}]}]", "name must be of type 'string', got (undefined)"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.source);
        try {
            parse(c.source);
            // This failure is not fatal, so the remaining rows still run when one source is
            // accepted by mistake.
            ADD_FAILURE() << "no exception";
        }
        catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }

    // Here properties is an array, so the names come from the name keys and the order is that of
    // the array, which the indexes below rely on.
    Schema schema = parse("[{name: 'A', properties: [{name: 'id', type: 'string'}, {name: 'n', type: 'int', "
                          "mapTo: 'stored'}], primaryKey: 'id'}]");
    auto& type = *schema.begin();
    ASSERT_EQ(type.persisted_properties.size(), 2u);
    EXPECT_EQ(type.primary_key, "id");
    EXPECT_TRUE(type.persisted_properties[0].is_primary);
    // With mapTo the stored name goes into name, and the declared one is kept in public_name.
    EXPECT_EQ(type.persisted_properties[1].name, "stored");
    EXPECT_EQ(type.persisted_properties[1].public_name, "n");
}

TEST_F(SchemaConversion, DefaultsAndConstructorsAreKeptProtectedAndTheFirstWins)
{
    // Both classes declare the type name 'Dog', so they compete for the same key in both maps. One
    // default is an object, which the collector could free if the map did not protect it.
    evaluate("class Dog {}; Dog.schema = {name: 'Dog', properties: {name: {type: 'string', default: 'Rex'}, "
             "age: {type: 'int', default: {years: 3}}}};"
             "class Cat {}; Cat.schema = {name: 'Dog', properties: {name: {type: 'string', default: 'Tom'}}};");
    Schema schema = parse("[Dog, Cat]");
    // Both declarations reach the schema.
    EXPECT_EQ(std::distance(schema.begin(), schema.end()), 2);
    // A class binding can be assigned, so this drops the script's own references. After the
    // collection the constructor and the object default can be alive only because the maps hold
    // them.
    evaluate("Dog = Cat = null");
    collect();
    ASSERT_EQ(constructors.size(), 1u);
    set_global("kept", constructors.at("Dog"));
    // The key is "Dog" for either class. Only the constructor's own name tells that Dog was kept
    // and not Cat.
    EXPECT_EQ(eval("kept.name"), "Dog");
    auto& dog = defaults.at("Dog");
    ASSERT_EQ(dog.size(), 2u);
    set_global("name", dog.at("name"));
    set_global("age", dog.at("age"));
    EXPECT_EQ(eval("name + ' ' + age.years"), "Rex 3");
}

TEST_F(SchemaConversion, DeclaredSchemasReadBackAsDeclared)
{
    // Each declaration in the long form comes back the same; the short forms
    // come back in their long form.
    struct Case {
        const char* declared;
        // Compared as JSON text, so the order of the keys counts as well as their values.
        const char* read_back;
    };
    const std::vector<Case> cases = {
        {"{type: 'int', indexed: true, optional: false}",
         R"({"name":"p","type":"int","indexed":true,"optional":false,"mapTo":"p"})"},
        {"'int?[]'", R"({"name":"p","type":"list","objectType":"int","indexed":false,"optional":true,"mapTo":"p"})"},
        {"'Other'",
         R"({"name":"p","type":"object","objectType":"Other","indexed":false,"optional":true,"mapTo":"p"})"},
        {"'Other[]'",
         R"({"name":"p","type":"list","objectType":"Other","indexed":false,"optional":false,"mapTo":"p"})"},
        {"{type: 'date', mapTo: 'when'}",
         R"({"name":"p","type":"date","indexed":false,"optional":false,"mapTo":"when"})"},
        {"{type: 'data', mapTo: 'p'}", R"({"name":"p","type":"data","indexed":false,"optional":false,"mapTo":"p"})"},
        {"{type: 'linkingObjects', objectType: 'Other', property: 'link'}",
         R"({"name":"p","type":"linkingObjects","objectType":"Other","property":"link","indexed":false,)"
         R"("optional":false,"mapTo":"p"})"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.declared);
        // The explicit undefined checks that such a primaryKey is taken as absent.
        Schema schema = parse(std::string("[{name: 'Thing', properties: {p: ") + c.declared +
                              "}, primaryKey: undefined}]");
        set_global("converted", js::Schema<T>::object_for_schema(context(), schema));
        EXPECT_EQ(eval("JSON.stringify(converted[0].properties.p)"), c.read_back);
        // And what was read back parses to the same schema.
        Schema again = parse("converted");
        // For example 'Other' reads back as type object with optional true, which parses to 0x47
        // again, just as the short form did.
        EXPECT_EQ(schema, again);
    }

    // B is declared first but A comes back first, so converted[0] below is A, the type without a
    // primary key.
    Schema schema = parse("[{name: 'B', properties: {id: 'int'}, primaryKey: 'id'}, {name: 'A', properties: {}}]");
    set_global("converted", js::Schema<T>::object_for_schema(context(), schema));
    EXPECT_EQ(eval("converted.map(o => o.name + ':' + o.primaryKey).join()"), "A:undefined,B:id");
    // The joined text above cannot tell a missing key from one set to undefined, so the key's
    // absence is checked separately.
    EXPECT_EQ(eval("'primaryKey' in converted[0]"), "false");
}

TEST(SchemaTypeNames, NameBaseTypesAndArrays)
{
    using PT = PropertyType;
    EXPECT_STREQ(js::property_type_name(PT::Int), "int");
    EXPECT_STREQ(js::property_type_name(PT::Any), "any");
    EXPECT_STREQ(js::property_type_name(PT::LinkingObjects), "linking objects");
    // The list flag turns other types into "array" but leaves linking objects as they are, and the
    // nullable flag does not change the name.
    EXPECT_STREQ(js::property_type_name(PT::LinkingObjects | PT::Array), "linking objects");
    EXPECT_STREQ(js::property_type_name(PT::Int | PT::Array), "array");
    EXPECT_STREQ(js::property_type_name(PT::Object | PT::Nullable), "object");
}

} // namespace
