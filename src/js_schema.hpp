#ifndef TESSEL_JS_SCHEMA_HPP
#define TESSEL_JS_SCHEMA_HPP

#include <js_types.hpp>
#include <jsc/jsc_types.hpp>

#include <object_schema.hpp>
#include <property.hpp>
#include <schema.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

// A script's schema declaration, turned into the object store's Schema and
// back. Script thread only.
namespace tessel::js {

// Per property, the "default" a declaration gave; per type, those maps; per
// type, the constructor a declaration was. Insertion never replaces an entry:
// the first declaration of a type or property wins.
template <typename T>
using ObjectDefaults = std::map<std::string, Protected<typename T::ValueType>>;
template <typename T>
using ObjectDefaultsMap = std::map<std::string, ObjectDefaults<T>>;
template <typename T>
using ConstructorMap = std::map<std::string, Protected<typename T::ObjectType>>;

// Sets the type bits (and perhaps the object type) of `property` from a type
// text such as "int?[]", "Person" or "list".
void parse_property_type(std::string_view object_name, Property& property, std::string_view type);

// The schema vocabulary's word for a type: "int", "array", "linking objects".
const char* property_type_name(tessel::PropertyType type);

template <typename T>
struct Schema {
    using ContextType = typename T::ContextType;
    using ObjectType = typename T::ObjectType;
    using ValueType = typename T::ValueType;
    using Value = js::Value<T>;
    using Object = js::Object<T>;
    using String = js::String<T>;

    static tessel::Schema parse_schema(ContextType ctx, ObjectType array, ObjectDefaultsMap<T>& defaults,
                                       ConstructorMap<T>& constructors);
    static ObjectSchema parse_object_schema(ContextType ctx, ValueType value, ObjectDefaultsMap<T>& defaults,
                                            ConstructorMap<T>& constructors);
    static Property parse_property(ContextType ctx, ValueType value, std::string_view object_name,
                                  std::string property_name, ObjectDefaults<T>& defaults);

    static ObjectType object_for_schema(ContextType ctx, const tessel::Schema& schema);
    static ObjectType object_for_object_schema(ContextType ctx, const ObjectSchema& object_schema);
    static ObjectType object_for_property(ContextType ctx, const Property& property);
};

extern template struct Schema<jsc::Types>;

} // namespace tessel::js

#endif // TESSEL_JS_SCHEMA_HPP
