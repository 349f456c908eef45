#ifndef TESSEL_JS_TESSEL_HPP
#define TESSEL_JS_TESSEL_HPP

#include <js_class.hpp>
#include <js_sync.hpp>

#include <cstdlib>
#include <memory>
#include <string>

namespace tessel {
class List;
class Object;
class Results;
class Tessel;
struct Property;
} // namespace tessel

namespace tessel::js {

// The database's file "default.tessel" in the Documents directory, unless a
// script set another path. Process-wide; script thread only.
std::string default_path();
// An empty path makes the next read compute the default again.
void assign_default_path(std::string path);

// The type of a property as the binding's messages name it: "number?[]" for
// a nullable list of numbers, the object type's name for links.
std::string js_type_name_for_property_type(const Property& property);

// The base of databases and collections; no members of its own.
template <typename T>
struct ObservableClass : ClassDefinition<T, void> {
    ObservableClass()
    {
        this->name = "Observable";
    }
};

template <typename T>
struct CollectionClass : ClassDefinition<T, void, ObservableClass<T>> {
    CollectionClass()
    {
        this->name = "Collection";
    }
};

template <typename T>
struct ListClass : ClassDefinition<T, tessel::List, CollectionClass<T>> {
    ListClass()
    {
        this->name = "List";
    }
};

template <typename T>
struct ResultsClass : ClassDefinition<T, tessel::Results, CollectionClass<T>> {
    ResultsClass()
    {
        this->name = "Results";
    }
};

template <typename T>
struct TesselObjectClass : ClassDefinition<T, tessel::Object> {
    TesselObjectClass()
    {
        this->name = "TesselObject";
    }
};

// The global constructor "Tessel"; its instances own a database handle.
template <typename T>
struct TesselClass : ClassDefinition<T, std::shared_ptr<tessel::Tessel>, ObservableClass<T>> {
    TesselClass()
    {
        this->name = "Tessel";
    }

    // The constructor with the other classes on it, also set as the global
    // "Tessel". An engine exception while setting a property is thrown as
    // Exception; what was set stays set.
    static typename T::ObjectType create_constructor(typename T::ContextType ctx);
};

// Read-only, hidden from enumeration and undeletable.
constexpr PropertyAttributes fixed_property_attributes =
    PropertyAttributes::ReadOnly | PropertyAttributes::DontEnum | PropertyAttributes::DontDelete;

// Turns off syncing database files to disk when the variable is set at all.
void apply_disable_sync_to_disk_switch();

template <typename T>
typename T::ObjectType TesselClass<T>::create_constructor(typename T::ContextType ctx)
{
    using Object = js::Object<T>;
    auto tessel_constructor = T::template ObjectWrap<TesselClass<T>>::create_constructor(ctx);
    auto collection_constructor = T::template ObjectWrap<CollectionClass<T>>::create_constructor(ctx);
    auto list_constructor = T::template ObjectWrap<ListClass<T>>::create_constructor(ctx);
    auto results_constructor = T::template ObjectWrap<ResultsClass<T>>::create_constructor(ctx);
    auto object_constructor = T::template ObjectWrap<TesselObjectClass<T>>::create_constructor(ctx);

    Object::set_property(ctx, tessel_constructor, "Collection", collection_constructor, fixed_property_attributes);
    Object::set_property(ctx, tessel_constructor, "List", list_constructor, fixed_property_attributes);
    Object::set_property(ctx, tessel_constructor, "Results", results_constructor, fixed_property_attributes);
    Object::set_property(ctx, tessel_constructor, "Object", object_constructor, fixed_property_attributes);
    Object::set_property(ctx, tessel_constructor, "Sync", SyncClass<T>::create_constructor(ctx),
                         fixed_property_attributes);

    apply_disable_sync_to_disk_switch();

    Object::set_property(ctx, Object::global(ctx), "Tessel", tessel_constructor, fixed_property_attributes);
    return tessel_constructor;
}

} // namespace tessel::js

#endif // TESSEL_JS_TESSEL_HPP
