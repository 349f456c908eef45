#ifndef TESSEL_JS_OBJECT_HPP
#define TESSEL_JS_OBJECT_HPP

#include <js_class.hpp>
#include <js_notifications.hpp>
#include <js_script_properties.hpp>
#include <jsc/jsc_block_cache.hpp>
#include <jsc/jsc_types.hpp>

#include <object_accessor.hpp>

#include <memory>
#include <vector>

// A stored object as scripts see it.
namespace tessel::js {

// The private data of a script object of a stored object: the object, the
// listeners of that script object and its type's properties by script name.
template <typename T>
struct TesselObject : Observed<T, tessel::Object> {
    explicit TesselObject(tessel::Object&& object);
    // The object at `row` of `table`, its row accessor made in place.
    TesselObject(const std::shared_ptr<tessel::Tessel>& tessel, const ObjectSchema& schema, Table* table,
                 size_t row);

    // One per script object: made and freed by the hundred thousand when a
    // script walks its results.
    static void* operator new(std::size_t size)
    {
        return size == sizeof(TesselObject) ? jsc::BlockCache<sizeof(TesselObject)>::allocate()
                                            : ::operator new(size);
    }
    static void operator delete(void* p, std::size_t size) noexcept
    {
        if (size == sizeof(TesselObject))
            jsc::BlockCache<sizeof(TesselObject)>::release(p);
        else
            ::operator delete(p);
    }

    const std::shared_ptr<const ScriptProperties<T>> properties;
};

// A stored object as the script sees it: its schema's properties as named
// members.
template <typename T>
struct TesselObjectClass : ClassDefinition<T, TesselObject<T>> {
    using ContextType = typename T::ContextType;
    using ObjectType = typename T::ObjectType;
    using ValueType = typename T::ValueType;
    using Args = Arguments<T>;
    using Return = ReturnValue<T>;

    TesselObjectClass();

    // Wraps `object`, with the prototype and the constructor call of the
    // constructor the schema declared for its type.
    static ObjectType create_instance(ContextType ctx, tessel::Object&& object);
    // The same for the object at `row` of `table`, whose row accessor is
    // made once, in its place: the one lock of the table's accessor list
    // that a new script object takes.
    static ObjectType create_instance(ContextType ctx, const std::shared_ptr<tessel::Tessel>& tessel,
                                      const ObjectSchema& schema, Table* table, size_t row);

    using StringType = typename T::StringType;
    static void get_property(ContextType, ObjectType, StringType, Return&);
    static bool set_property(ContextType, ObjectType, StringType, ValueType);
    static std::vector<String<T>> get_property_names(ContextType, ObjectType);

    static void is_valid(ContextType, ObjectType, Args&, Return&);
    static void get_object_schema(ContextType, ObjectType, Args&, Return&);
    static void linking_objects(ContextType, ObjectType, Args&, Return&);
    static void linking_objects_count(ContextType, ObjectType, Args&, Return&);
    static void is_same_object(ContextType, ObjectType, Args&, Return&);
    static void set_link(ContextType, ObjectType, Args&, Return&);
    static void get_object_id(ContextType, ObjectType, Args&, Return&);
    static void add_listener(ContextType, ObjectType, Args&, Return&);
    static void remove_listener(ContextType, ObjectType, Args&, Return&);
    static void remove_all_listeners(ContextType, ObjectType, Args&, Return&);
    static void get_tessel(ContextType, ObjectType, Return&);

private:
    // Makes the script object of `stored`, which it takes over.
    static ObjectType wrap_instance(ContextType ctx, TesselObject<T>* stored);

public:
    // The change object of an object's listeners: "deleted", and the stored
    // names of the changed properties in column order.
    static ValueType change_object(ContextType ctx, ObjectType object, const CollectionChangeSet& changes);
};

extern template struct TesselObject<jsc::Types>;
extern template struct TesselObjectClass<jsc::Types>;

} // namespace tessel::js

#endif // TESSEL_JS_OBJECT_HPP
