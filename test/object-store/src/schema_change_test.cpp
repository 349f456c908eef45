/*
 * Checks the sentence that SchemaChange::description() builds, with a table of changes made by
 * hand from one type that has a primary key and one that has none. No schemas are compared here;
 * the changes only borrow pointers to the local types and properties.
 */
#include <schema_change.hpp>

#include <object_schema.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tessel;

namespace {

using Kind = SchemaChange::Kind;

TEST(SchemaChange, DescriptionsNameTypeAndProperty)
{
    const ObjectSchema keyed("Person", {Property("id", PropertyType::Int, true), Property("name", PropertyType::String)});
    const ObjectSchema keyless("Dog", {Property("age", PropertyType::Int)});
    // These refer to elements of the type's own vector, and the changes below store their
    // addresses, so both types must stay alive and unmodified until the loop has run.
    const Property& id = keyed.persisted_properties[0];
    const Property& name = keyed.persisted_properties[1];
    // Optional on purpose: the expected text for the change to it says just 'string', so
    // optionality does not show up in a type change.
    const Property age_text("age", PropertyType::String | PropertyType::Nullable);
    const Property link_list("owners", PropertyType::Object | PropertyType::Array, "Person");
    const Property link("owners", PropertyType::Object | PropertyType::Nullable, "Person");

    struct Case {
        SchemaChange change;
        const char* expected;
    };
    // ChangePrimaryKey has three wordings, picked by the key the type has and the one it gets:
    // 'id' to 'name' is "changed", none to 'age' is "added", and a null new property is "removed".
    const std::vector<Case> cases = {
        {{Kind::AddTable, &keyed}, "Class 'Person' has been added."},
        {{Kind::RemoveTable, &keyless}, "Class 'Dog' has been removed."},
        {{Kind::AddInitialProperties, &keyed}, ""},
        {{Kind::AddProperty, &keyed, &name}, "Property 'Person.name' has been added."},
        {{Kind::RemoveProperty, &keyed, &name}, "Property 'Person.name' has been removed."},
        {{Kind::ChangePropertyType, &keyless, &keyless.persisted_properties[0], &age_text},
         "Property 'Dog.age' has been changed from 'int' to 'string'."},
        {{Kind::ChangePropertyType, &keyless, &link, &link_list},
         "Property 'Dog.owners' has been changed from '<Person>' to 'array<Person>'."},
        {{Kind::MakePropertyNullable, &keyed, &name}, "Property 'Person.name' has been made optional."},
        {{Kind::MakePropertyRequired, &keyed, &name}, "Property 'Person.name' has been made required."},
        {{Kind::AddIndex, &keyed, &name}, "Property 'Person.name' has been made indexed."},
        {{Kind::RemoveIndex, &keyed, &id}, "Property 'Person.id' has been made unindexed."},
        {{Kind::ChangePrimaryKey, &keyed, &name}, "Primary Key for class 'Person' has changed from 'id' to 'name'."},
        {{Kind::ChangePrimaryKey, &keyless, &keyless.persisted_properties[0]},
         "Primary Key for class 'Dog' has been added."},
        {{Kind::ChangePrimaryKey, &keyed, nullptr}, "Primary Key for class 'Person' has been removed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.change.description(), c.expected);
    }
}

} // namespace
