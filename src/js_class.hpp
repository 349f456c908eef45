#ifndef TESSEL_JS_CLASS_HPP
#define TESSEL_JS_CLASS_HPP

#include <js_types.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// A script class is a native definition: its name, parent, native
// constructor, members and accessors. The engine's class adapter turns one
// into engine classes (see jsc/jsc_class.hpp).
namespace tessel::js {

// The native members a definition's callbacks reach, through `wrap<&X::m>`.
template <typename T>
using ConstructorType = void (*)(typename T::ContextType, typename T::ObjectType, Arguments<T>&);
template <typename T>
using MethodType = void (*)(typename T::ContextType, typename T::ObjectType, Arguments<T>&, ReturnValue<T>&);
template <typename T>
using PropertyGetterType = void (*)(typename T::ContextType, typename T::ObjectType, ReturnValue<T>&);
template <typename T>
using PropertySetterType = void (*)(typename T::ContextType, typename T::ObjectType, typename T::ValueType);
template <typename T>
using IndexPropertyGetterType = void (*)(typename T::ContextType, typename T::ObjectType, uint32_t,
                                         ReturnValue<T>&);
template <typename T>
using IndexPropertySetterType = bool (*)(typename T::ContextType, typename T::ObjectType, uint32_t,
                                         typename T::ValueType);
template <typename T>
using StringPropertyGetterType = void (*)(typename T::ContextType, typename T::ObjectType, const String<T>&,
                                          ReturnValue<T>&);
template <typename T>
using StringPropertySetterType = bool (*)(typename T::ContextType, typename T::ObjectType, const String<T>&,
                                          typename T::ValueType);
// As the two above, with the engine's name borrowed for the call rather than
// held: no reference taken and dropped on every member a script reaches.
template <typename T>
using BorrowedNameGetterType = void (*)(typename T::ContextType, typename T::ObjectType, typename T::StringType,
                                        ReturnValue<T>&);
template <typename T>
using BorrowedNameSetterType = bool (*)(typename T::ContextType, typename T::ObjectType, typename T::StringType,
                                        typename T::ValueType);
template <typename T>
using StringPropertyEnumeratorType = std::vector<String<T>> (*)(typename T::ContextType, typename T::ObjectType);

// Engine callbacks, as `wrap` makes them.
template <typename T>
struct PropertyType {
    typename T::PropertyGetterCallback getter = nullptr;
    typename T::PropertySetterCallback setter = nullptr;
};

template <typename T>
struct IndexPropertyType {
    typename T::IndexPropertyGetterCallback getter = nullptr;
    typename T::IndexPropertySetterCallback setter = nullptr;
};

template <typename T>
struct StringPropertyType {
    typename T::StringPropertyGetterCallback getter = nullptr;
    typename T::StringPropertySetterCallback setter = nullptr;
    typename T::StringPropertyEnumeratorCallback enumerator = nullptr;
};

// Ordered by name, so the engine's tables are built in name order.
template <typename T>
using MethodMap = std::map<std::string, typename T::FunctionCallback>;
template <typename T>
using PropertyMap = std::map<std::string, PropertyType<T>>;

// The generic definition: a concrete class derives from it, names `Internal`
// (the native type its instances own, void for none) and `Parent` (a
// definition, or void), and fills only the fields it needs. One instance per
// process; script thread only.
template <typename T, typename InternalType, typename ParentType = void>
struct ClassDefinition {
    using Internal = InternalType;
    using Parent = ParentType;

    // Runs for `new`; none means scripts cannot construct the class.
    ConstructorType<T> constructor = nullptr;
    MethodMap<T> static_methods;
    PropertyMap<T> static_properties;
    MethodMap<T> methods;
    PropertyMap<T> properties;
    IndexPropertyType<T> index_accessor;
    StringPropertyType<T> string_accessor;
    std::string name;
};

} // namespace tessel::js

#endif // TESSEL_JS_CLASS_HPP
