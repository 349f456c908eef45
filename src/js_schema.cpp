/*
 * Turns the script's schema declarations into object store schemas, and such schemas back into
 * plain script objects. Parsing goes from the array of types down to one type and one property,
 * and ends in a text parser that sets type bits; defaults and constructors are gathered on the way
 * into maps the caller owns. The reverse direction walks the same levels and writes words the
 * parser reads, so "int?[]" comes back as type "list", objectType "int", optional true, which
 * parses to the same bits.
 */
#include <js_schema.hpp>

#include <tessel/util/assert.hpp>

namespace tessel::js {

// Bits are only ORed in, so the caller must start the type at a base that adds nothing to the
// others. It must also have set the property's name, which the errors quote, and any declared
// object type, which "list" reads.
void parse_property_type(std::string_view object_name, Property& property, std::string_view type)
{
    if (type.empty())
        throw std::logic_error(
            util::format("Property '%1.%2' must have a non-empty type", object_name, property.name));

    // The list suffix comes off before the question mark, so the mark in "int?[]" belongs to the
    // elements: Array is set and "int?" remains, then Nullable is set and "int" remains.
    if (type.size() >= 2 && type.substr(type.size() - 2) == "[]") {
        property.type |= tessel::PropertyType::Array;
        type.remove_suffix(2);
    }
    // A text of just "[]" is empty by now, and back() on an empty view is undefined.
    if (!type.empty() && type.back() == '?') {
        property.type |= tessel::PropertyType::Nullable;
        type.remove_suffix(1);
    }

    struct Word {
        std::string_view text;
        tessel::PropertyType base;
    };
    static constexpr Word value_words[] = {
        {"bool", tessel::PropertyType::Bool},     {"int", tessel::PropertyType::Int},       {"float", tessel::PropertyType::Float},
        {"double", tessel::PropertyType::Double}, {"string", tessel::PropertyType::String}, {"date", tessel::PropertyType::Date},
        {"data", tessel::PropertyType::Data},
    };
    // Serves both the type text and the object type of a "list". The result points into the static
    // table; null means the text is no value word.
    auto value_base = [](std::string_view text) -> const Word* {
        for (auto& word : value_words)
            if (word.text == text)
                return &word;
        return nullptr;
    };

    if (auto word = value_base(type)) {
        property.type |= word->base;
    }
    else if (type == "object") {
        property.type |= tessel::PropertyType::Object;
    }
    else if (type == "linkingObjects") {
        // Array goes along with LinkingObjects, so code that names a type has to test for linking
        // objects before it takes the bit for a list.
        property.type |= tessel::PropertyType::LinkingObjects | tessel::PropertyType::Array;
    }
    else if (type == "list") {
        // Object type "int" gives Array and Int and is then cleared, the same result as "int[]".
        // This precedes the suffix checks, so "list?" with "int" is a list of nullable ints, while
        // "list?" with "Person" is refused.
        if (auto element = value_base(property.object_type)) {
            property.type |= tessel::PropertyType::Array | element->base;
            property.object_type.clear();
        }
        else if (is_nullable(property.type)) {
            throw std::logic_error(
                util::format("List property '%1.%2' cannot be optional", object_name, property.name));
        }
        else if (is_array(property.type)) {
            throw std::logic_error(
                util::format("List property '%1.%2' must have a non-list value type", object_name, property.name));
        }
        else {
            property.type |= tessel::PropertyType::Array | tessel::PropertyType::Object;
        }
    }
    else {
        // Text that matches no word is taken as the name of an object type and replaces an
        // objectType read earlier. Whether such a type exists is not checked here.
        property.type |= tessel::PropertyType::Object;
        property.object_type = std::string(type);
    }

    // A single link can always be empty.
    if ((property.type & ~tessel::PropertyType::Nullable) == tessel::PropertyType::Object)
        property.type |= tessel::PropertyType::Nullable;
}

const char* property_type_name(tessel::PropertyType type)
{
    tessel::PropertyType base = base_type(type);
    // The array test hides the element type: a list of ints is "array". A caller that wants the
    // element's word passes the base type alone.
    if (is_array(type))
        return base == tessel::PropertyType::LinkingObjects ? "linking objects" : "array";
    switch (base) {
        case tessel::PropertyType::Int:
            return "int";
        case tessel::PropertyType::Bool:
            return "bool";
        case tessel::PropertyType::String:
            return "string";
        case tessel::PropertyType::Data:
            return "data";
        case tessel::PropertyType::Date:
            return "date";
        case tessel::PropertyType::Float:
            return "float";
        case tessel::PropertyType::Double:
            return "double";
        case tessel::PropertyType::Object:
            return "object";
        case tessel::PropertyType::LinkingObjects:
            return "linking objects";
        case tessel::PropertyType::Any:
            return "any";
        default:
            TESSEL_UNREACHABLE();
    }
}

// An exception ends the parse without a schema, but the entries of types already parsed stay in
// both maps, so the maps are not a complete set after a failure.
template <typename T>
tessel::Schema Schema<T>::parse_schema(ContextType ctx, ObjectType array, ObjectDefaultsMap<T>& defaults,
                                       ConstructorMap<T>& constructors)
{
    uint32_t length = Object::validated_get_length(ctx, array);
    std::vector<ObjectSchema> types;
    types.reserve(length);
    for (uint32_t i = 0; i < length; ++i) {
        ObjectType element = Object::validated_get_object(ctx, array, i, "ObjectSchema");
        types.push_back(parse_object_schema(ctx, element, defaults, constructors));
    }
    return tessel::Schema(std::move(types));
}

// The name is read first because property errors quote it, and the primary key last because its
// property must already be in place. Both maps are filled only at the end, so a declaration that
// throws leaves no entry of its own.
template <typename T>
ObjectSchema Schema<T>::parse_object_schema(ContextType ctx, ValueType value, ObjectDefaultsMap<T>& defaults,
                                            ConstructorMap<T>& constructors)
{
    static const String schema_string("schema");
    static const String name_string("name");
    static const String properties_string("properties");
    static const String primary_key_string("primaryKey");

    ObjectType declaration = Value::validated_to_object(ctx, value);
    ObjectType constructor = nullptr;
    if (Value::is_constructor(ctx, value)) {
        constructor = declaration;
        declaration = Object::validated_get_object(ctx, constructor, schema_string,
                                                   "Tessel object constructor must have a 'schema' property.");
    }

    ObjectSchema object_schema;
    ObjectDefaults<T> object_defaults;
    ValueType name = Object::get_property(ctx, declaration, name_string);
    try {
        object_schema.name = Value::validated_to_string(ctx, name, "name").str();
    }
    catch (const TypeErrorException& e) {
        throw std::invalid_argument(util::format("Failed to read %1: %2", "ObjectSchema", e.what()));
    }
    ObjectType properties = Object::validated_get_object(ctx, declaration, properties_string, "ObjectSchema");

    // Linking objects go to the computed properties and the rest to the persisted ones, each group
    // keeping the order of declaration.
    auto add = [&](Property property) {
        if (base_type(property.type) == tessel::PropertyType::LinkingObjects)
            object_schema.computed_properties.push_back(std::move(property));
        else
            object_schema.persisted_properties.push_back(std::move(property));
    };
    // In the array form each element is an object carrying its own name. In the map form the key
    // is the name, and the value may also be a bare type text such as "int?".
    if (Value::is_array(ctx, properties)) {
        uint32_t length = Object::validated_get_length(ctx, properties);
        for (uint32_t i = 0; i < length; ++i) {
            ObjectType element = Object::validated_get_object(ctx, properties, i);
            std::string name =
                Value::validated_to_string(ctx, Object::get_property(ctx, element, name_string), "name").str();
            add(parse_property(ctx, element, object_schema.name, std::move(name), object_defaults));
        }
    }
    else {
        // The name array is a copy owned here, so it is released on the throwing path too: parsing
        // a property can throw. The names taken from it by index belong to the array.
        JSPropertyNameArrayRef names = JSObjectCopyPropertyNames(ctx, properties);
        size_t count = JSPropertyNameArrayGetCount(names);
        try {
            for (size_t i = 0; i < count; ++i) {
                String name(JSPropertyNameArrayGetNameAtIndex(names, i));
                ValueType property_value = Object::get_property(ctx, properties, name);
                add(parse_property(ctx, property_value, object_schema.name, name.str(), object_defaults));
            }
        }
        catch (...) {
            JSPropertyNameArrayRelease(names);
            throw;
        }
        JSPropertyNameArrayRelease(names);
    }

    ValueType primary_key = Object::get_property(ctx, declaration, primary_key_string);
    if (!Value::is_undefined(ctx, primary_key)) {
        object_schema.primary_key = Value::validated_to_string(ctx, primary_key).str();
        // The pointer leads into the property lists of object_schema, so the flag reaches the
        // returned schema. Adding properties after this lookup could leave it dangling.
        Property* property = object_schema.property_for_name(object_schema.primary_key);
        if (!property)
            throw std::runtime_error("Schema named '" + object_schema.name + "' specifies primary key of '" +
                                     object_schema.primary_key + "' but does not declare a property of that name.");
        property->is_primary = true;
    }

    if (constructor)
        constructors.emplace(object_schema.name, Protected<ObjectType>(ctx, constructor));
    // A type gets an entry here even when it declares no defaults; a constructor is recorded only
    // for a type declared through one.
    defaults.emplace(object_schema.name, std::move(object_defaults));
    return object_schema;
}

// An object is read key by key; other values must be a type text. property_name stays the script's
// name throughout: defaults are filed under it even when mapTo gives the property another stored
// name.
template <typename T>
Property Schema<T>::parse_property(ContextType ctx, ValueType value, std::string_view object_name,
                                   std::string property_name, ObjectDefaults<T>& defaults)
{
    static const String type_string("type");
    static const String object_type_string("objectType");
    static const String optional_string("optional");
    static const String default_string("default");
    static const String indexed_string("indexed");
    static const String map_to_string("mapTo");
    static const String property_string("property");

    Property property;
    property.name = property_name;
    property.type = tessel::PropertyType::Int;
    property.table_column = npos;

    // A bare text has nowhere to give an object type, so "list", "object" and "linkingObjects" are
    // refused, while "Person" passes because the text itself became the object type.
    auto must_specify = [&](bool is_object_form) {
        tessel::PropertyType base = base_type(property.type);
        if (base == tessel::PropertyType::Object && property.object_type.empty()) {
            if (!is_object_form)
                throw std::logic_error(util::format("%1 property %2.%3 must specify 'objectType'",
                                                    is_array(property.type) ? "List" : "Object", object_name,
                                                    property_name));
        }
        if (base == tessel::PropertyType::LinkingObjects && !is_object_form)
            throw std::logic_error(
                util::format("Linking objects property %1.%2 must specify 'objectType'", object_name, property_name));
    };

    if (Value::is_object(ctx, value)) {
        ObjectType object = Value::to_object(ctx, value);
        std::string type = Value::validated_to_string(ctx, Object::get_property(ctx, object, type_string), "type");
        // Read before the type text is parsed, because "list" chooses between values and objects
        // by it.
        ValueType object_type = Object::get_property(ctx, object, object_type_string);
        if (!Value::is_undefined(ctx, object_type))
            property.object_type = Value::validated_to_string(ctx, object_type, "objectType").str();
        parse_property_type(object_name, property, type);

        // This can only add nullability: false does not undo a "?" in the type text. On a list it
        // applies to the elements, so "int[]" with optional true equals "int?[]".
        ValueType optional = Object::get_property(ctx, object, optional_string);
        if (!Value::is_undefined(ctx, optional) && Value::validated_to_boolean(ctx, optional, "optional"))
            property.type |= tessel::PropertyType::Nullable;

        // Only undefined counts as no default, so an explicit null is kept as one. Protected holds
        // the value for the map, which outlives this call.
        ValueType default_value = Object::get_property(ctx, object, default_string);
        if (!Value::is_undefined(ctx, default_value))
            defaults.emplace(property_name, Protected<ValueType>(ctx, default_value));

        ValueType indexed = Object::get_property(ctx, object, indexed_string);
        if (!Value::is_undefined(ctx, indexed))
            property.is_indexed = Value::validated_to_boolean(ctx, indexed);

        ValueType map_to = Object::get_property(ctx, object, map_to_string);
        if (!Value::is_undefined(ctx, map_to)) {
            std::string stored = Value::validated_to_string(ctx, map_to).str();
            // With "id" mapped to "_id", public_name becomes "id" and name "_id". An equal name
            // leaves public_name empty, which matters because object_for_property writes mapTo
            // even for unmapped properties.
            if (stored != property.name) {
                property.public_name = property.name;
                property.name = std::move(stored);
            }
        }

        must_specify(true);
        tessel::PropertyType base = base_type(property.type);
        // Still empty when the type was "object" or "list" and no objectType was given; the second
        // read then hands the undefined value to the validator.
        if (base == tessel::PropertyType::Object && property.object_type.empty()) {
            property.object_type =
                Value::validated_to_string(ctx, Object::get_property(ctx, object, object_type_string), "objectType")
                    .str();
        }
        if (base == tessel::PropertyType::LinkingObjects) {
            property.object_type =
                Value::validated_to_string(ctx, Object::get_property(ctx, object, object_type_string), "objectType")
                    .str();
            property.link_origin_property_name =
                Value::validated_to_string(ctx, Object::get_property(ctx, object, property_string), "property").str();
        }
    }
    else {
        std::string type = Value::validated_to_string(ctx, value).str();
        parse_property_type(object_name, property, type);
        must_specify(false);
    }
    return property;
}

template <typename T>
typename T::ObjectType Schema<T>::object_for_schema(ContextType ctx, const tessel::Schema& schema)
{
    // An array needs at least one element in C++; the count of 0 passed below tells the engine to
    // read none.
    ValueType no_arguments[1] = {};
    JSValueRef exception = nullptr;
    ObjectType array = JSObjectMakeArray(ctx, 0, no_arguments, &exception);
    if (exception)
        throw Exception<T>(ctx, exception);
    uint32_t i = 0;
    for (auto& object_schema : schema)
        Object::set_property(ctx, array, i++, object_for_object_schema(ctx, object_schema));
    return array;
}

template <typename T>
typename T::ObjectType Schema<T>::object_for_object_schema(ContextType ctx, const ObjectSchema& object_schema)
{
    static const String name_string("name");
    static const String properties_string("properties");
    static const String primary_key_string("primaryKey");

    ObjectType object = Object::create_empty(ctx);
    Object::set_property(ctx, object, name_string, Value::from_string(ctx, String(object_schema.name)));
    ObjectType properties = Object::create_empty(ctx);
    auto add = [&](const Property& property) {
        const std::string& name = property.public_name.empty() ? property.name : property.public_name;
        Object::set_property(ctx, properties, String(name), object_for_property(ctx, property));
    };
    for (auto& property : object_schema.persisted_properties)
        add(property);
    for (auto& property : object_schema.computed_properties)
        add(property);
    Object::set_property(ctx, object, properties_string, properties);
    if (!object_schema.primary_key.empty())
        Object::set_property(ctx, object, primary_key_string,
                             Value::from_string(ctx, String(object_schema.primary_key)));
    return object;
}

template <typename T>
typename T::ObjectType Schema<T>::object_for_property(ContextType ctx, const Property& property)
{
    static const String name_string("name");
    static const String type_string("type");
    static const String object_type_string("objectType");
    static const String property_string("property");
    static const String indexed_string("indexed");
    static const String optional_string("optional");
    static const String map_to_string("mapTo");

    ObjectType object = Object::create_empty(ctx);
    const std::string& name = property.public_name.empty() ? property.name : property.public_name;
    Object::set_property(ctx, object, name_string, Value::from_string(ctx, String(name)));

    tessel::PropertyType base = base_type(property.type);
    // Linking objects are tested first because they carry Array too. Lists are written as "list",
    // since the parser would take "array" for the name of an object type.
    const char* type = base == tessel::PropertyType::LinkingObjects ? "linkingObjects"
                       : is_array(property.type)          ? "list"
                                                          : property_type_name(base);
    Object::set_property(ctx, object, type_string, Value::from_string(ctx, String(type)));

    // A list of values has no object type, its element being in the type bits, so the element's
    // word is written instead: "string[]" becomes "list" with objectType "string".
    if (!property.object_type.empty())
        Object::set_property(ctx, object, object_type_string, Value::from_string(ctx, String(property.object_type)));
    else if (is_array(property.type) && base != tessel::PropertyType::Object && base != tessel::PropertyType::LinkingObjects)
        Object::set_property(ctx, object, object_type_string, Value::from_string(ctx, String(property_type_name(base))));

    if (base == tessel::PropertyType::LinkingObjects)
        Object::set_property(ctx, object, property_string,
                             Value::from_string(ctx, String(property.link_origin_property_name)));
    Object::set_property(ctx, object, indexed_string, Value::from_boolean(ctx, property.is_indexed));
    // The type word written above never carries a "?", so nullability shows only here, for a
    // list's elements as well.
    Object::set_property(ctx, object, optional_string, Value::from_boolean(ctx, is_nullable(property.type)));
    Object::set_property(ctx, object, map_to_string, Value::from_string(ctx, String(property.name)));
    return object;
}

template struct Schema<jsc::Types>;

} // namespace tessel::js
