/*
 * Turns one schema change into a readable sentence chosen by its kind. Schema::compare sets only
 * the pointers a kind needs, so each case must read no others. object is the existing type, except
 * for AddTable and AddInitialProperties, where it is the target's.
 */
#include <schema_change.hpp>

#include <object_schema.hpp>

#include <tessel/util/assert.hpp>
#include <tessel/util/to_string.hpp>

namespace tessel {

std::string SchemaChange::description() const
{
    using util::format;
    switch (kind) {
        case Kind::AddTable:
            return format("Class '%1' has been added.", object->name);
        case Kind::RemoveTable:
            return format("Class '%1' has been removed.", object->name);
        case Kind::AddInitialProperties:
            // compare reports AddTable for the same type, which already has its sentence; callers
            // must expect an empty string here.
            return {};
        case Kind::AddProperty:
            return format("Property '%1.%2' has been added.", object->name, property->name);
        case Kind::RemoveProperty:
            return format("Property '%1.%2' has been removed.", object->name, property->name);
        case Kind::ChangePropertyType:
            return format("Property '%1.%2' has been changed from '%3' to '%4'.", object->name, new_property->name,
                          property->type_string(), new_property->type_string());
        case Kind::MakePropertyNullable:
            return format("Property '%1.%2' has been made optional.", object->name, property->name);
        case Kind::MakePropertyRequired:
            return format("Property '%1.%2' has been made required.", object->name, property->name);
        case Kind::AddIndex:
            return format("Property '%1.%2' has been made indexed.", object->name, property->name);
        case Kind::RemoveIndex:
            return format("Property '%1.%2' has been made unindexed.", object->name, property->name);
        case Kind::ChangePrimaryKey:
            // Null when the target has no key, so this test must precede any use of
            // property->name. object still holds the old key: 'id' replaced by 'code' reads "from
            // 'id' to 'code'".
            if (!property)
                return format("Primary Key for class '%1' has been removed.", object->name);
            if (object->primary_key.empty())
                return format("Primary Key for class '%1' has been added.", object->name);
            return format("Primary Key for class '%1' has changed from '%2' to '%3'.", object->name,
                          object->primary_key, property->name);
    }
    // Each case returns, so only a kind without a case gets here.
    TESSEL_UNREACHABLE();
}

} // namespace tessel
