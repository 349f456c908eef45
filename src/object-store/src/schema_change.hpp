#ifndef TESSEL_OBJECT_STORE_SCHEMA_CHANGE_HPP
#define TESSEL_OBJECT_STORE_SCHEMA_CHANGE_HPP

#include <cstdint>
#include <string>

namespace tessel {

class ObjectSchema;
struct Property;

// One difference between an existing schema and a target schema, pointing
// into both. Valid only while neither schema changes; a plain value.
struct SchemaChange {
    // The numbers order nothing; a change list's order is the comparison's.
    enum class Kind : uint8_t {
        AddTable = 0,
        RemoveTable = 1,
        AddInitialProperties = 2,
        AddProperty = 3,
        RemoveProperty = 4,
        ChangePropertyType = 5,
        MakePropertyNullable = 6,
        MakePropertyRequired = 7,
        AddIndex = 8,
        RemoveIndex = 9,
        ChangePrimaryKey = 10,
    };

    Kind kind;
    // The target's type for AddTable and AddInitialProperties, the existing
    // type for every other kind.
    const ObjectSchema* object = nullptr;
    // The target's property for AddProperty and ChangePrimaryKey (null when
    // the key goes), the existing property for the other property kinds.
    const Property* property = nullptr;
    // The target's property of a ChangePropertyType.
    const Property* new_property = nullptr;

    // The line that reports the change, such as "Class 'A' has been added.";
    // empty for AddInitialProperties, which is never reported.
    std::string description() const;
};

inline bool operator==(const SchemaChange& a, const SchemaChange& b) noexcept
{
    return a.kind == b.kind && a.object == b.object && a.property == b.property && a.new_property == b.new_property;
}

inline bool operator!=(const SchemaChange& a, const SchemaChange& b) noexcept
{
    return !(a == b);
}

} // namespace tessel

#endif // TESSEL_OBJECT_STORE_SCHEMA_CHANGE_HPP
