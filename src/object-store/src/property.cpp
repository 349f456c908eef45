/*
 * Turns property types into the names used in messages and compares properties. Both naming
 * functions strip the flags with base_type() and test the array flag separately; type_string()
 * adds the target type for links and linking objects, and leaves plain types to
 * string_for_property_type().
 */
#include <property.hpp>

#include <tessel/util/assert.hpp>

namespace tessel {

const char* string_for_property_type(PropertyType type)
{
    if (is_array(type))
        return base_type(type) == PropertyType::LinkingObjects ? "linking objects" : "array";
    switch (base_type(type)) {
        case PropertyType::Int:
            return "int";
        case PropertyType::Bool:
            return "bool";
        case PropertyType::String:
            return "string";
        case PropertyType::Data:
            return "data";
        case PropertyType::Date:
            return "date";
        case PropertyType::Float:
            return "float";
        case PropertyType::Double:
            return "double";
        case PropertyType::Object:
            return "object";
        case PropertyType::LinkingObjects:
            return "linking objects";
        case PropertyType::Any:
            return "any";
        // The switch sees the low six bits only, so a value from 10 to 63, which names no type,
        // ends here and reaches the unreachable marker.
        default:
            break;
    }
    TESSEL_UNREACHABLE();
}

std::string Property::type_string() const
{
    const PropertyType base = base_type(type);
    if (is_array(type)) {
        if (base == PropertyType::LinkingObjects)
            return "linking objects<" + object_type + ">";
        if (base == PropertyType::Object)
            return "array<" + object_type + ">";
        return std::string("array<") + string_for_property_type(base) + ">";
    }
    if (base == PropertyType::LinkingObjects)
        return "linking objects<" + object_type + ">";
    if (base == PropertyType::Object)
        return "<" + object_type + ">";
    return string_for_property_type(base);
}

bool operator==(const Property& a, const Property& b) noexcept
{
    // The types are compared with their flags: Int (0) and Int | Nullable (0x40) differ, although
    // type_string() gives "int" for both.
    return a.type == b.type && a.is_primary == b.is_primary && a.requires_index() == b.requires_index() &&
           a.name == b.name && a.object_type == b.object_type &&
           a.link_origin_property_name == b.link_origin_property_name;
}

} // namespace tessel
