#ifndef TESSEL_OBJECT_STORE_OBJECT_SCHEMA_HPP
#define TESSEL_OBJECT_STORE_OBJECT_SCHEMA_HPP

#include <property.hpp>

#include <tessel/data_type.hpp>
#include <tessel/util/to_string.hpp>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessel {

class Descriptor;
class Group;
class Schema;

// One problem found by validating an object type; a schema's validation
// gathers them all before it throws.
class ObjectSchemaValidationException : public std::logic_error {
public:
    template <class... Args>
    explicit ObjectSchemaValidationException(const char* format, Args&&... args)
        : std::logic_error(util::format(format, std::forward<Args>(args)...))
    {
    }
};

// One object type: the properties stored in its table, the computed ones and
// its primary key. A plain value; one thread at a time. Pointers to its
// properties stay valid while it is not changed.
class ObjectSchema {
public:
    std::string name;
    // In column order when read from a file.
    std::vector<Property> persisted_properties;
    // Linking objects only; never stored.
    std::vector<Property> computed_properties;
    // Empty when the type has no primary key.
    std::string primary_key;

    ObjectSchema() = default;
    // The primary key is the first persisted property marked primary.
    ObjectSchema(std::string name, std::vector<Property> persisted_properties,
                 std::vector<Property> computed_properties = {});

    // The type `name` as the file's tables hold it: the table at `index` of
    // the group, or the one named after the type when the index is out of
    // range.
    ObjectSchema(const Group& group, std::string_view name, size_t index);

    // Persisted properties first, then computed ones; null when none matches.
    Property* property_for_name(std::string_view name) noexcept;
    const Property* property_for_name(std::string_view name) const noexcept;
    // A property's alias, or its name when it has none.
    Property* property_for_public_name(std::string_view public_name) noexcept;
    const Property* property_for_public_name(std::string_view public_name) const noexcept;

    // Whether a property equal to `property` is among the computed ones.
    bool property_is_computed(const Property& property) const noexcept;

    // Marks the property that `primary_key` names, if there is one.
    void set_primary_key_property() noexcept;

    // Appends one exception per problem of this type to `errors`, in the
    // order the checks run; throws nothing itself. `schema` resolves targets
    // of links.
    void validate(const Schema& schema, std::vector<ObjectSchemaValidationException>& errors) const;

    // The property type of a column of type `type` whose attributes say
    // `nullable`. A subtable column (a list of values) is its column 0's
    // type with `Array`: the descriptor form below resolves that before
    // calling this one, which takes every other column type.
    static PropertyType from_column_type(DataType type, bool nullable);
    // The property type of the column `column` of a table.
    static PropertyType from_column_type(const Descriptor& table, size_t column);

private:
    void validate_property(const Schema& schema, const Property& property, const Property*& primary,
                           std::vector<ObjectSchemaValidationException>& errors) const;
};

bool operator==(const ObjectSchema& a, const ObjectSchema& b) noexcept;

inline bool operator!=(const ObjectSchema& a, const ObjectSchema& b) noexcept
{
    return !(a == b);
}

} // namespace tessel

#endif // TESSEL_OBJECT_STORE_OBJECT_SCHEMA_HPP
