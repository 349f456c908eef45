/*
 * Builds, looks up and checks the description of one object type. A description comes either from
 * property lists the caller supplies or from a group's table, whose usable columns become
 * persisted properties by way of from_column_type. The two routes settle the primary key in
 * opposite directions: the first takes the key text from a marked property, the second sets the
 * mark from the key text. Validation compares names and aliases across the whole type, then goes
 * property by property, resolving links through the schema, and appends each problem to a list so
 * that one run can report several.
 */
#include <object_schema.hpp>

#include <object_store.hpp>
#include <schema.hpp>

#include <tessel/descriptor.hpp>
#include <tessel/group.hpp>
#include <tessel/table.hpp>

#include <tessel/util/assert.hpp>

#include <algorithm>
#include <initializer_list>

namespace tessel {

namespace {

// Duplicate names are found in this order, which puts names with bytes of
// 0x80 and above first; the order of the reports follows from it.
bool signed_byte_less(std::string_view a, std::string_view b) noexcept
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // Whether plain char is signed depends on the platform, so the casts keep the order the
        // same everywhere. Byte 0xC3 becomes -61 and sorts before 'a' (97), whereas the built-in
        // order of std::string_view would put it after.
        const auto x = static_cast<signed char>(a[i]);
        const auto y = static_cast<signed char>(b[i]);
        if (x != y)
            return x < y;
    }
    // A name that is a prefix of another sorts first, and identical names are not less either way
    // round. The merge in validate relies on this to recognise equal entries.
    return a.size() < b.size();
}

// A linear scan where the first match wins, so with duplicate names the later property cannot be
// reached through this lookup.
template <class P>
P* find_by_name(std::vector<P>& persisted, std::vector<P>& computed, std::string_view name) noexcept
{
    for (auto* list : {&persisted, &computed}) {
        for (auto& property : *list) {
            if (property.name == name)
                return &property;
        }
    }
    return nullptr;
}

// An aliased property answers only to its alias here. One with name "a" and alias "b" is found by
// "b" but not by "a".
template <class P>
P* find_by_public_name(std::vector<P>& persisted, std::vector<P>& computed, std::string_view name) noexcept
{
    for (auto* list : {&persisted, &computed}) {
        for (auto& property : *list) {
            const std::string& alias = property.public_name.empty() ? property.name : property.public_name;
            if (alias == name)
                return &property;
        }
    }
    return nullptr;
}

// One report per adjacent equal pair; the next search starts past the pair,
// so three equal entries give one report and four give two.
template <class Report>
void report_duplicate_pairs(const std::vector<std::string_view>& sorted, Report report)
{
    // Only neighbours are compared, so equal names must already stand side by side, which is why
    // validate sorts both lists first.
    auto it = std::adjacent_find(sorted.begin(), sorted.end());
    while (it != sorted.end()) {
        report(*it);
        // A hit always has a successor, so it + 2 is at most the end iterator.
        it = std::adjacent_find(it + 2, sorted.end());
    }
}

} // namespace

ObjectSchema::ObjectSchema(std::string name, std::vector<Property> persisted_properties,
                           std::vector<Property> computed_properties)
    : name(std::move(name))
    , persisted_properties(std::move(persisted_properties))
    , computed_properties(std::move(computed_properties))
{
    // The parameter of the same name has already been moved from, so this-> is needed to reach the
    // filled member. Without it the loop would see the emptied vector and never find a key.
    for (const Property& property : this->persisted_properties) {
        if (property.is_primary) {
            primary_key = property.name;
            // Later marks stay in place; validate reports them as a second primary key.
            break;
        }
    }
}

Property* ObjectSchema::property_for_name(std::string_view name) noexcept
{
    return find_by_name(persisted_properties, computed_properties, name);
}

const Property* ObjectSchema::property_for_name(std::string_view name) const noexcept
{
    // Shares one search between both overloads. The cast holds only as long as the non-const
    // lookup writes nothing to the object; the result becomes const again on return.
    return const_cast<ObjectSchema*>(this)->property_for_name(name);
}

Property* ObjectSchema::property_for_public_name(std::string_view public_name) noexcept
{
    return find_by_public_name(persisted_properties, computed_properties, public_name);
}

const Property* ObjectSchema::property_for_public_name(std::string_view public_name) const noexcept
{
    return const_cast<ObjectSchema*>(this)->property_for_public_name(public_name);
}

bool ObjectSchema::property_is_computed(const Property& property) const noexcept
{
    return std::find(computed_properties.begin(), computed_properties.end(), property) != computed_properties.end();
}

// Only adds a mark and never clears one. Code that changes primary_key has to unmark the old
// property itself, or two properties end up marked.
void ObjectSchema::set_primary_key_property() noexcept
{
    if (primary_key.empty())
        return;
    if (Property* property = property_for_name(primary_key))
        property->is_primary = true;
}

// For a subtable column, nullability is read from the element column inside it, not from the list.
// A subtable whose column 0 is a nullable type_Int gives Int, Nullable and Array together. The
// subtable must have a column 0.
PropertyType ObjectSchema::from_column_type(const Descriptor& table, size_t column)
{
    const DataType type = table.get_column_type(column);
    if (type == type_Table) {
        ConstDescriptorRef values = table.get_subdescriptor(column);
        return from_column_type(values->get_column_type(0), values->is_nullable(0)) | PropertyType::Array;
    }
    return from_column_type(type, table.is_nullable(column));
}

// The table at a valid index is used without comparing its name with type_name, while the primary
// key is looked up by type_name, so both arguments must mean the same type. Computed properties
// are not filled in, since no column holds them.
ObjectSchema::ObjectSchema(const Group& group, std::string_view type_name, size_t index)
    : name(type_name)
{
    // Reading builds accessors only; the group itself is not changed.
    Group& g = const_cast<Group&>(group);
    const Table* table = index < group.size() ? g.get_table_accessor(index)
                                              : ObjectStore::table_for_object_type(group, StringData(type_name));
    // The type must have a table: a failed lookup is a broken precondition here, not an error
    // reported to the caller.
    TESSEL_ASSERT(table);
    ConstDescriptorRef descriptor = table->get_descriptor();
    for (size_t col = 0, n = table->get_column_count(); col < n; ++col) {
        const StringData column_name = table->get_column_name(col);
        if (column_name == "!OID")
            continue;
        const DataType type = table->get_column_type(col);
        if (type == type_Table) {
            // Only a one-column subtable of "!ARRAY_VALUE" is a list of values.
            ConstDescriptorRef values = descriptor->get_subdescriptor(col);
            if (values->get_column_count() != 1 || values->get_column_name(0) != "!ARRAY_VALUE")
                continue;
        }
        Property property;
        property.name = std::string(column_name);
        property.type = from_column_type(*descriptor, col);
        property.is_indexed = table->has_search_index(col);
        // Skipped columns still count, so this can differ from the position in
        // persisted_properties. With columns "!OID", "a" and "b", the properties at positions 0
        // and 1 get table columns 1 and 2.
        property.table_column = col;
        // True for single links and for lists of links, since both have Object as their base type.
        // The target is stored as an object type name, derived from the name of the linked table.
        if (base_type(property.type) == PropertyType::Object) {
            const Table* target = table->get_link_target_table_ptr(col);
            const StringData target_name = group.get_table_name(target->get_index_in_group());
            property.object_type = std::string(ObjectStore::object_type_for_table_name(target_name));
        }
        persisted_properties.push_back(std::move(property));
    }
    // Has to follow the loop, because marking the key searches the properties collected there.
    primary_key = std::string(ObjectStore::get_primary_key_for_object(group, StringData(type_name)));
    set_primary_key_property();
}

PropertyType ObjectSchema::from_column_type(DataType type, bool nullable)
{
    const PropertyType optional = nullable ? PropertyType::Nullable : PropertyType::Required;
    switch (type) {
        case type_Int:
            return PropertyType::Int | optional;
        case type_Bool:
            return PropertyType::Bool | optional;
        case type_String:
            return PropertyType::String | optional;
        case type_Binary:
            return PropertyType::Data | optional;
        case type_Timestamp:
            return PropertyType::Date | optional;
        case type_Float:
            return PropertyType::Float | optional;
        case type_Double:
            return PropertyType::Double | optional;
        case type_Mixed:
            return PropertyType::Any | optional;
        // Links ignore the nullable argument: a single link is always nullable and a list of links
        // never is. validate_property demands exactly this, so types read from a table pass its
        // nullability checks.
        case type_Link:
            return PropertyType::Object | PropertyType::Nullable;
        case type_LinkList:
            return PropertyType::Object | PropertyType::Array;
        default:
            break;
    }
    // The old date-time type and backlinks are never properties; subtables
    // are the descriptor form's to resolve.
    TESSEL_UNREACHABLE();
}

void ObjectSchema::validate(const Schema& schema, std::vector<ObjectSchemaValidationException>& errors) const
{
    // The views borrow the strings of this object's properties, so nothing may change those
    // properties while the lists are in use.
    std::vector<std::string_view> names;
    std::vector<std::string_view> public_names;
    for (const auto* list : {&persisted_properties, &computed_properties}) {
        for (const Property& property : *list) {
            names.push_back(property.name);
            // Only real aliases are collected. Falling back to the name, as the public lookup
            // does, would make every property without an alias conflict with itself in the merge
            // below.
            if (!property.public_name.empty())
                public_names.push_back(property.public_name);
        }
    }
    std::sort(names.begin(), names.end(), signed_byte_less);
    std::sort(public_names.begin(), public_names.end(), signed_byte_less);

    report_duplicate_pairs(public_names, [&](std::string_view alias) {
        errors.emplace_back("Alias '%1' appears more than once in the schema for type '%2'.", alias, name);
    });
    report_duplicate_pairs(names, [&](std::string_view property) {
        errors.emplace_back("Property '%1' appears more than once in the schema for type '%2'.", property, name);
    });

    // An alias may not hide another property's name. Both lists are sorted
    // the same way, so one merge finds every value they share.
    auto alias = public_names.begin();
    auto plain = names.begin();
    while (alias != public_names.end() && plain != names.end()) {
        if (signed_byte_less(*alias, *plain)) {
            ++alias;
        }
        else if (signed_byte_less(*plain, *alias)) {
            ++plain;
        }
        else {
            const Property* owner = property_for_public_name(*alias);
            errors.emplace_back("Property '%1.%2' has an alias '%3' that conflicts with a property of the same name.",
                                name, owner->name, *alias);
            // Both sides advance, so a value is matched once per pair. Aliases "x", "x" against
            // names "x", "y" give one conflict: the second "x" then sorts before "y" and is passed
            // over.
            ++alias;
            ++plain;
        }
    }

    // Shared by all the calls below, across both lists, so that a key marked in one list and
    // another in the other are noticed.
    const Property* primary = nullptr;
    for (const auto* list : {&persisted_properties, &computed_properties}) {
        for (const Property& property : *list)
            validate_property(schema, property, primary, errors);
    }

    // A type built from properties takes its key text from the marks; the
    // text stands alone only when nothing is marked, and only then can it
    // dangle.
    if (!primary && !primary_key.empty() && !property_for_name(primary_key))
        errors.emplace_back("Specified primary key '%1.%2' does not exist.", name, primary_key);
}

// Checks are independent, so one property can add several errors. Some of them depend on the
// numeric values of PropertyType: the index check refuses Data and every base value above Date, so
// a type added after Date cannot be indexed until that check is changed.
void ObjectSchema::validate_property(const Schema& schema, const Property& property, const Property*& primary,
                                     std::vector<ObjectSchemaValidationException>& errors) const
{
    const PropertyType type = property.type;
    const PropertyType base = base_type(type);
    const char* type_name = string_for_property_type(type);

    if (base == PropertyType::LinkingObjects && !is_array(type))
        errors.emplace_back("Linking Objects property '%1.%2' must be an array.", name, property.name);

    if (is_nullable(type)) {
        if ((type & ~PropertyType::Nullable) == (PropertyType::Object | PropertyType::Array) ||
            base == PropertyType::LinkingObjects)
            errors.emplace_back("Property '%1.%2' of type '%3' cannot be nullable.", name, property.name, type_name);
    }
    else if (type == PropertyType::Object) {
        errors.emplace_back("Property '%1.%2' of type 'object' must be nullable.", name, property.name);
    }

    // The mask 0x3d lets through only types whose low six bits are 0 or 2. Renumbering
    // PropertyType would silently change which types can be keys.
    if (property.is_primary) {
        // Only integers and strings make keys, optional or not; a list has
        // no single value to be a key.
        if ((uint8_t(type) & 0x3d) != 0 || is_array(type))
            errors.emplace_back("Property '%1.%2' of type '%3' cannot be made the primary key.", name, property.name,
                                type_name);
        if (primary)
            errors.emplace_back("Properties '%1' and '%2' are both marked as the primary key of '%3'.", property.name,
                                primary->name, name);
        // Set even when the type was refused above, and replaced by each further mark. With a, b
        // and c marked in that order, the reports pair b with a, then c with b.
        primary = &property;
    }

    // A list of values is a subtable column, which takes no search index.
    if (property.is_indexed && (base == PropertyType::Data || uint8_t(base) > uint8_t(PropertyType::Date) ||
                                is_array(type)))
        errors.emplace_back("Property '%1.%2' of type '%3' cannot be indexed.", name, property.name, type_name);

    if (base == PropertyType::LinkingObjects) {
        if (property.link_origin_property_name.empty())
            errors.emplace_back("Property '%1.%2' of type '%3' must have an origin property name.", name,
                                property.name, type_name);
    }
    else if (!property.link_origin_property_name.empty()) {
        errors.emplace_back("Property '%1.%2' of type '%3' cannot have an origin property name.", name, property.name,
                            type_name);
    }

    if (base == PropertyType::Object || base == PropertyType::LinkingObjects) {
        auto target = schema.find(property.object_type);
        if (target == schema.end()) {
            errors.emplace_back("Property '%1.%2' of type '%3' has unknown object type '%4'", name, property.name,
                                type_name, property.object_type);
            // Nothing more can be checked without the target, and the code below would dereference
            // the end iterator.
            return;
        }
        // The origin must be a link in the target type that points back here. If Dog has linking
        // objects "owners" with object type Person and origin "dog", then Person needs a property
        // "dog" that links to Dog. The origin is looked up by its name, not its alias, and may be
        // a single link or a list.
        if (base == PropertyType::LinkingObjects) {
            const Property* origin = target->property_for_name(property.link_origin_property_name);
            if (!origin) {
                errors.emplace_back(
                    "Property '%1.%2' declared as origin of linking objects property '%3.%4' does not exist",
                    property.object_type, property.link_origin_property_name, name, property.name);
            }
            else if (base_type(origin->type) != PropertyType::Object) {
                errors.emplace_back(
                    "Property '%1.%2' declared as origin of linking objects property '%3.%4' is not a link",
                    property.object_type, property.link_origin_property_name, name, property.name);
            }
            else if (origin->object_type != name) {
                errors.emplace_back(
                    "Property '%1.%2' declared as origin of linking objects property '%3.%4' links to type '%5'",
                    property.object_type, property.link_origin_property_name, name, property.name,
                    origin->object_type);
            }
        }
    }
    else if (!property.object_type.empty()) {
        errors.emplace_back("Property '%1.%2' of type '%3' cannot have an object type.", name, property.name,
                            property.type_string());
    }
}

// The order of the properties counts: two types with the same properties in a different order are
// unequal.
bool operator==(const ObjectSchema& a, const ObjectSchema& b) noexcept
{
    return a.name == b.name && a.primary_key == b.primary_key && a.persisted_properties == b.persisted_properties &&
           a.computed_properties == b.computed_properties;
}

} // namespace tessel
