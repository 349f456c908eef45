/*
 * Backs the script's view of stored objects: property reads and writes, the object's own members,
 * and the database calls that create, find and delete objects. A stored object travels as a
 * TesselObject, the private data of its script object, and wrap_instance gives that script object
 * its registered class. Property names are looked up in the object's ScriptProperties; reads then
 * convert through PropertyReader and writes through NativeAccessor. Database calls that take a
 * type resolve it with object_schema_for_argument and go on to tables and rows. Members that use
 * the row directly check that the object is valid first.
 */
#include <js_object.hpp>

#include <js_damaged_read.hpp>

#include <js_list.hpp>
#include <js_object_accessor.hpp>
#include <js_results.hpp>
#include <js_tessel.hpp>

#include <object_store.hpp>

#include <tessel/group.hpp>
#include <tessel/sync/object.hpp>
#include <tessel/sync/object_id.hpp>
#include <tessel/table.hpp>

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <typeinfo>
#include <unordered_set>
#include <vector>

// The bodies of the stored-object class, and of the database members that
// create and find stored objects.
namespace tessel::js {

template <typename T>
TesselObjectClass<T>::TesselObjectClass()
{
    this->name = "TesselObject";
    // Property access by name goes through these three callbacks, as the names depend on the
    // object's schema and cannot be listed in a table the way the methods are.
    this->string_accessor = {wrap<&TesselObjectClass<T>::get_property>, wrap<&TesselObjectClass<T>::set_property>,
                             wrap<&TesselObjectClass<T>::get_property_names>};
    this->methods = {
        {"isValid", wrap<&TesselObjectClass<T>::is_valid>},
        {"objectSchema", wrap<&TesselObjectClass<T>::get_object_schema>},
        {"linkingObjects", wrap<&TesselObjectClass<T>::linking_objects>},
        {"linkingObjectsCount", wrap<&TesselObjectClass<T>::linking_objects_count>},
        {"_isSameObject", wrap<&TesselObjectClass<T>::is_same_object>},
        {"_setLink", wrap<&TesselObjectClass<T>::set_link>},
        {"_objectId", wrap<&TesselObjectClass<T>::get_object_id>},
        {"addListener", wrap<&TesselObjectClass<T>::add_listener>},
        {"removeListener", wrap<&TesselObjectClass<T>::remove_listener>},
        {"removeAllListeners", wrap<&TesselObjectClass<T>::remove_all_listeners>},
    };
    // The null second entry leaves _tessel without a setter.
    this->properties = {
        {"_tessel", {wrap<&TesselObjectClass<T>::get_tessel>, nullptr}},
    };
}

// The schema is taken from this, not from the argument, which has been moved from by then. The
// base is initialized before the member, so the schema is there to ask.
template <typename T>
TesselObject<T>::TesselObject(tessel::Object&& object)
    : Observed<T, tessel::Object>(std::move(object))
    , properties(ScriptProperties<T>::of(this->get_object_schema()))
{
}

// The native object is built straight into the base, so no temporary registers a row only to hand
// it over. The schema argument serves the lookup directly.
template <typename T>
TesselObject<T>::TesselObject(const std::shared_ptr<tessel::Tessel>& tessel, const ObjectSchema& schema,
                              Table* table, size_t row)
    : Observed<T, tessel::Object>(std::in_place, tessel, schema, table, row)
    , properties(ScriptProperties<T>::of(schema))
{
}

namespace object_detail {

// The result is dereferenced without a null test, so the caller must know that the script object
// is an instance; is_same_object and delete_one ask has_instance first.
template <typename T>
TesselObject<T>& object_of(typename T::ContextType ctx, typename T::ObjectType object)
{
    return *T::template ObjectWrap<TesselObjectClass<T>>::get_internal(ctx, object);
}

// For the member callbacks, which the engine calls on instances only.
template <typename T>
TesselObject<T>& own_object_of(typename T::ContextType ctx, typename T::ObjectType object)
{
    return *T::template ObjectWrap<TesselObjectClass<T>>::get_internal_of_own(ctx, object);
}

// Ties the shared listener members to this class: they find the registrations in its private data,
// and its listeners get what change_object makes.
template <typename T>
using ObjectListeners = ListenerMembers<T, TesselObjectClass<T>, &TesselObjectClass<T>::change_object>;

// The object store's reading context for one property read of a script
// object: numbers, booleans, objects and lists become script values here,
// the rest through the binding's accessor. It borrows the object's handle,
// so a read takes no count on it.
template <typename T>
class PropertyReader {
public:
    using ContextType = typename T::ContextType;
    using ValueType = typename T::ValueType;
    using Value = js::Value<T>;

    // Only a reference to the object is kept, so the reader must not outlive it. get_property
    // makes one on the stack for a single read.
    PropertyReader(ContextType ctx, const tessel::Object& object) noexcept
        : m_context(ctx)
        , m_object(object)
    {
    }

    ValueType null_value() const noexcept
    {
        return Value::from_null(m_context);
    }
    ValueType box(bool v) const noexcept
    {
        return Value::from_boolean(m_context, v);
    }
    ValueType box(int64_t v) const noexcept
    {
        // Script numbers are doubles, so integers beyond 2^53 are rounded: 9007199254740993 reads
        // as 9007199254740992.
        return Value::from_number(m_context, double(v));
    }
    ValueType box(float v) const noexcept
    {
        return Value::from_number(m_context, v);
    }
    ValueType box(double v) const noexcept
    {
        return Value::from_number(m_context, v);
    }
    // A link's target and a list are handed over as they are: through the
    // accessor each would be moved once more, re-registering its row.
    ValueType box(tessel::Object&& v) const
    {
        return TesselObjectClass<T>::create_instance(m_context, std::move(v));
    }
    ValueType box(tessel::List&& v) const
    {
        return ListClass<T>::create_instance(m_context, std::move(v));
    }
    ValueType box(StringData v) const
    {
        // The allocator is passed as a function, so the way from row to table to allocator is
        // taken only if box_text asks for it.
        return NativeAccessor<T>::box_text(m_context, v,
                                           [&]() -> Allocator& { return m_object.row().get_table()->get_alloc(); });
    }
    // Strings, dates, bytes and results are made from the value alone: the
    // accessor that makes them needs no handle, and so takes no count.
    template <typename V>
    ValueType box(V&& v) const
    {
        return NativeAccessor<T>(m_context, nullptr, nullptr).box(std::forward<V>(v));
    }

private:
    ContextType m_context;
    const tessel::Object& m_object;
};

} // namespace object_detail

// For a native object that already exists; its row registration moves into the new private data.
template <typename T>
typename T::ObjectType TesselObjectClass<T>::create_instance(ContextType ctx, tessel::Object&& object)
{
    return wrap_instance(ctx, new TesselObject<T>(std::move(object)));
}

// For callers that hold only a table and a row: the native object is made in place inside the
// private data, with no separate tessel::Object first.
template <typename T>
typename T::ObjectType TesselObjectClass<T>::create_instance(ContextType ctx,
                                                             const std::shared_ptr<tessel::Tessel>& tessel,
                                                             const ObjectSchema& schema, Table* table, size_t row)
{
    return wrap_instance(ctx, new TesselObject<T>(tessel, schema, table, row));
}

// Makes `stored` the private data of a new script object, then dresses that object as the script's
// own class if one is registered under the schema's name. Without such a class the bare instance
// is returned. With one, the instance takes the class's prototype and the constructor runs on it
// with no arguments. An exception from the constructor leaves through here, and the caller gets no
// object.
template <typename T>
typename T::ObjectType TesselObjectClass<T>::wrap_instance(ContextType ctx, TesselObject<T>* stored)
{
    using Value = js::Value<T>;
    // The handle's delegate is nearly always the binding's own, which the
    // type test tells at a fraction of a cross-cast's cost.
    BindingContext* context = stored->tessel()->m_binding_context.get();
    // An exact type match allows the static cast. A context of another type, a derived delegate
    // included, goes through dynamic_cast, and a missing context gives null, which the test below
    // treats like a delegate with no constructors.
    auto* delegate = context && typeid(*context) == typeid(TesselDelegate<T>)
                         ? static_cast<TesselDelegate<T>*>(context)
                         : dynamic_cast<TesselDelegate<T>*>(context);
    ObjectType instance = T::template ObjectWrap<TesselObjectClass<T>>::create_instance(ctx, stored);
    if (!delegate || delegate->m_constructors.empty())
        return instance;
    auto it = delegate->m_constructors.find(stored->get_object_schema().name);
    if (it == delegate->m_constructors.end())
        return instance;

    static const String<T> prototype_string("prototype");
    ObjectType constructor = it->second;
    ObjectType prototype = js::Object<T>::validated_get_object(ctx, constructor, prototype_string);
    // Set before the constructor is called, so that the constructor already finds the methods of
    // its class on this.
    JSObjectSetPrototype(ctx, instance, prototype);
    // Called as a plain function, so that a class the engine refuses to call
    // without `new` fails here with the engine's own error.
    ValueType result = Function<T>::call(ctx, constructor, instance, 0, nullptr);
    // A constructor may return nothing, null or the instance itself. Another object, or a plain
    // value such as 5, is refused, because the instance holding the stored data is what the caller
    // gets. The pointer comparison settles the simple case without asking the engine.
    if (result != instance && !Value::is_null(ctx, result) && !Value::is_undefined(ctx, result) &&
        !JSValueIsStrictEqual(ctx, result, instance))
        throw std::runtime_error("Tessel object constructor must not return another value");
    return instance;
}

// Reads one property. A name that the schema does not have leaves the result unset and is no error
// here. Otherwise the object store reads the column and calls back into the reader's box or
// null_value for the script value. Damage met on the way leaves with the class and property in its
// name.
template <typename T>
void TesselObjectClass<T>::get_property(ContextType ctx, ObjectType object, StringType name, Return& result)
{
    auto& stored = object_detail::own_object_of<T>(ctx, object);
    const Property* property = stored.properties->find(name);
    if (!property)
        return;
    object_detail::PropertyReader<T> reader(ctx, stored);
    result.set(naming_damage([&] { return stored.template get_property_value_impl<ValueType>(reader, *property); },
                             [&] {
                                 // The name as the script knows it: the public name if the
                                 // property has one, else the stored name. For class Note and
                                 // property title the whole reads "Note.title".
                                 const std::string& name = property->public_name.empty() ? property->name
                                                                                          : property->public_name;
                                 return stored.get_object_schema().name + "." + name;
                             }));
}

// Returns false for a name outside the schema, having changed nothing, and true after a write.
// Refusals of the value or of the write itself leave as exceptions, so false never stands for a
// failed write.
template <typename T>
bool TesselObjectClass<T>::set_property(ContextType ctx, ObjectType object, StringType name, ValueType value)
{
    auto& stored = object_detail::own_object_of<T>(ctx, object);
    const ObjectSchema& schema = stored.get_object_schema();
    const Property* property = stored.properties->find(name);
    if (!property)
        return false;
    // The type test comes before the validity and transaction checks.
    if (!NativeAccessor<T>::value_fits_property_type(ctx, value, property->type, property->object_type))
        throw NativeAccessor<T>::property_type_error(schema.name, *property, ctx, value);
    // Unlike a read, a write needs the handle and the schema in the accessor, which converts the
    // script value for the object store.
    NativeAccessor<T> accessor(ctx, stored.tessel(), &schema);
    stored.set_property_value(accessor, *property, value, UpdateMode::UpdateAll);
    return true;
}

// Lists stored properties first and computed ones after them, each group in schema order. A
// property with a public name appears under that name only, the same choice that get_property
// makes for its error text.
template <typename T>
std::vector<String<T>> TesselObjectClass<T>::get_property_names(ContextType ctx, ObjectType object)
{
    auto& schema = object_detail::object_of<T>(ctx, object).get_object_schema();
    std::vector<String<T>> names;
    for (auto* properties : {&schema.persisted_properties, &schema.computed_properties}) {
        for (auto& property : *properties)
            names.emplace_back(property.public_name.empty() ? property.name : property.public_name);
    }
    return names;
}

// Asks without check_valid, so an object that is no longer valid answers false instead of
// throwing.
template <typename T>
void TesselObjectClass<T>::is_valid(ContextType ctx, ObjectType object, Args& args, Return& result)
{
    args.validate_count(0);
    result.set(object_detail::object_of<T>(ctx, object).is_valid());
}

// Needs only the schema, not the row, so it makes no validity check.
template <typename T>
void TesselObjectClass<T>::get_object_schema(ContextType ctx, ObjectType object, Args& args, Return& result)
{
    args.validate_count(0);
    result.set(Schema<T>::object_for_object_schema(ctx, object_detail::object_of<T>(ctx, object).get_object_schema()));
}

// Finds the objects of one type that link here through one property. For a Dog object,
// linkingObjects("Person", "dogs") looks up Person, then its property dogs, and requires that
// property to point to Dog. Both names are tested before the row is touched, so a wrong name is
// reported as such even on an object that is no longer valid.
template <typename T>
void TesselObjectClass<T>::linking_objects(ContextType ctx, ObjectType object, Args& args, Return& result)
{
    args.validate_count(2);
    std::string object_type = Value<T>::validated_to_string(ctx, args[0], "objectType");
    std::string property_name = Value<T>::validated_to_string(ctx, args[1], "property");
    auto& stored = object_detail::object_of<T>(ctx, object);
    auto& tessel = stored.tessel();
    auto origin = tessel->schema().find(object_type);
    if (origin == tessel->schema().end())
        throw std::logic_error(util::format("Could not find schema for type '%1'", object_type));
    const Property* property = origin->property_for_name(property_name);
    if (!property)
        throw std::logic_error(util::format("Type '%1' does not contain property '%2'", object_type, property_name));
    // A linking-objects property has no column to follow back.
    if (property->object_type != stored.get_object_schema().name ||
        base_type(property->type) == tessel::PropertyType::LinkingObjects)
        throw std::logic_error(util::format("'%1.%2' is not a relationship to '%3'", object_type, property_name,
                                            stored.get_object_schema().name));
    // The row is used below to reach the table and the index, which needs a valid object.
    stored.check_valid();
    TableRef table = ObjectStore::table_for_object_type(tessel->read_group(), object_type);
    NativeAccessor<T> accessor(ctx, tessel, &stored.get_object_schema());
    // The view is asked of the target's table: given this row, the origin table and the link
    // column, it yields the origin rows that link here. Results wraps the view for the script.
    result.set(accessor.box(tessel::Results(
        tessel, stored.row().get_table()->get_backlink_view(stored.row().get_index(), table.get(),
                                                             property->table_column))));
}

// Takes no type or property, unlike linking_objects: the count comes from the table for the row as
// a whole. It is handed over as a double, the script's number type.
template <typename T>
void TesselObjectClass<T>::linking_objects_count(ContextType ctx, ObjectType object, Args& args, Return& result)
{
    args.validate_count(0);
    auto& stored = object_detail::object_of<T>(ctx, object);
    stored.check_valid();
    result.set(double(stored.row().get_table()->get_backlink_count(stored.row().get_index(), false)));
}

// Two script objects are the same when they stand for one row of one table under one handle. The
// same row seen through two different handles answers false, and so does a pair in which either
// object is no longer valid.
template <typename T>
void TesselObjectClass<T>::is_same_object(ContextType ctx, ObjectType object, Args& args, Return& result)
{
    using Wrap = typename T::template ObjectWrap<TesselObjectClass<T>>;
    args.validate_count(1);
    ObjectType other_object = Value<T>::validated_to_object(ctx, args[0]);
    // An object of another kind is an answer, not an error. The test also has to come before
    // object_of, which expects an instance.
    if (!Wrap::has_instance(ctx, other_object)) {
        result.set(false);
        return;
    }
    auto& self = object_detail::object_of<T>(ctx, object);
    auto& other = object_detail::object_of<T>(ctx, other_object);
    // The order matters: && stops at the first false, so the rows are read only after both objects
    // have proved valid.
    result.set(self.tessel() == other.tessel() && self.is_valid() && other.is_valid() &&
               self.row().get_table() == other.row().get_table() &&
               self.row().get_index() == other.row().get_index());
}

// Points a link property at the object with a given primary key, without the script having to
// fetch that object. The key in args[1] is looked up in the target type's table and the row found
// is written to the link column.
template <typename T>
void TesselObjectClass<T>::set_link(ContextType ctx, ObjectType object, Args& args, Return&)
{
    args.validate_count(2);
    auto& stored = object_detail::object_of<T>(ctx, object);
    auto& tessel = stored.tessel();
    // Comes before the arguments are looked at, so outside a write the call fails on that ground,
    // whatever was passed.
    tessel->check_in_write();
    std::string name = Value<T>::validated_to_string(ctx, args[0], "propertyName");
    const ObjectSchema& schema = stored.get_object_schema();
    const Property* property = schema.property_for_name(name);
    if (!property)
        throw std::invalid_argument(util::format("No such property: %1", name));
    // The whole type is compared, not just its base, so only a single link passes, nullable or
    // not; a type with any further flag is refused.
    if (property->type != (tessel::PropertyType::Object | tessel::PropertyType::Nullable) &&
        property->type != tessel::PropertyType::Object)
        throw NativeAccessor<T>::property_type_error(schema.name, *property, ctx, args[1]);
    auto& target_schema = *tessel->schema().find(property->object_type);
    const Property* key = target_schema.property_for_name(target_schema.primary_key);
    // The target is found by its key alone, so a type without one cannot be linked this way.
    if (!key)
        throw std::invalid_argument("Linked object type must have a primary key.");
    TableRef target = ObjectStore::table_for_object_type(tessel->read_group(), target_schema.name);
    // Made with the target's schema, since the value to convert is a key of the target type and
    // not of this object's.
    NativeAccessor<T> accessor(ctx, tessel, &target_schema);
    size_t row = tessel::Object::get_for_primary_key_impl(accessor, *target, *key, args[1]);
    stored.check_valid();
    auto& table = *stored.row().get_table();
    // A key that matches no object clears the link instead of throwing; a link set earlier is lost
    // in that case.
    if (row == npos)
        table.nullify_link(property->table_column, stored.row().get_index());
    else
        table.set_link(property->table_column, stored.row().get_index(), row);
}

// Gives the object's sync identity as text, in the form that object_for_object_id takes back.
// Files without object ids are refused before the row is looked at.
template <typename T>
void TesselObjectClass<T>::get_object_id(ContextType ctx, ObjectType object, Args& args, Return& result)
{
    args.validate_maximum(0);
    auto& stored = object_detail::object_of<T>(ctx, object);
    Group& group = stored.tessel()->read_group();
    if (!sync::has_object_ids(group))
        throw std::logic_error("_objectId() can only be used with objects from synced Tessels.");
    stored.check_valid();
    // Made for this one lookup and dropped with it, so it holds nothing over from an earlier state
    // of the group.
    sync::TableInfoCache cache(group);
    result.set(sync::object_id_to_string(
        sync::object_id_for_row(cache, *stored.row().get_table(), stored.row().get_index())));
}

// The registration is kept in this object's private data, so it ends when that data is destroyed,
// if it is not removed before.
template <typename T>
void TesselObjectClass<T>::add_listener(ContextType ctx, ObjectType object, Args& args, Return& result)
{
    object_detail::ObjectListeners<T>::add_listener(ctx, object, args, result);
}

// The function is matched by identity: a second function with the same text removes nothing.
template <typename T>
void TesselObjectClass<T>::remove_listener(ContextType ctx, ObjectType object, Args& args, Return& result)
{
    object_detail::ObjectListeners<T>::remove_listener(ctx, object, args, result);
}

template <typename T>
void TesselObjectClass<T>::remove_all_listeners(ContextType ctx, ObjectType object, Args& args, Return& result)
{
    object_detail::ObjectListeners<T>::remove_all_listeners(ctx, object, args, result);
}

// Builds the second argument of an object listener: whether the object was deleted, and which
// properties changed. It runs at each notification, long after the listener was added, so the
// object may have become invalid meanwhile. An empty change set, which is also what listeners get
// after an error, reads as not deleted with no names.
template <typename T>
typename T::ValueType TesselObjectClass<T>::change_object(ContextType ctx, ObjectType object,
                                                          const CollectionChangeSet& changes)
{
    static const String<T> deleted_name("deleted");
    static const String<T> changed_name("changedProperties");
    bool deleted = !changes.deletions.empty();
    std::vector<ValueType> names;
    auto& stored = object_detail::object_of<T>(ctx, object);
    // A deleted or invalid object has no row to reach the table by, so the list of names stays
    // empty.
    if (!deleted && stored.is_valid()) {
        // Column names are the stored names of the properties.
        const Table& table = *stored.row().get_table();
        // The change set and the table may differ in their number of columns; only indexes that
        // both have can be read.
        size_t columns = std::min(changes.columns.size(), table.get_column_count());
        for (size_t column = 0; column < columns; ++column) {
            // The entry at a column's index is empty if that column did not change. With three
            // columns and only entry 1 filled, the script gets the one name of column 1.
            if (!changes.columns[column].empty())
                names.push_back(Value<T>::from_string(ctx, String<T>(std::string(table.get_column_name(column)))));
        }
    }
    ObjectType change = js::Object<T>::create_empty(ctx);
    js::Object<T>::set_property(ctx, change, deleted_name, Value<T>::from_boolean(ctx, deleted));
    js::Object<T>::set_property(ctx, change, changed_name, make_array<T>(ctx, names));
    return change;
}

template <typename T>
void TesselObjectClass<T>::get_tessel(ContextType ctx, ObjectType object, Return& result)
{
    // Tested for null here, where object_of would dereference at once: without stored data or a
    // handle the result stays unset.
    auto* stored = T::template ObjectWrap<TesselObjectClass<T>>::get_internal(ctx, object);
    if (!stored || !stored->tessel())
        return;
    result.set(TesselClass<T>::create_instance(ctx, stored->tessel()));
}

// Turns a script's type argument, a registered constructor or a type name, into the schema entry.
// An unknown type throws, so callers need not test the result. The reference points into the
// handle's own schema and is good only while that entry stays in place; callers use it within the
// call.
template <typename T>
const ObjectSchema& TesselClass<T>::object_schema_for_argument(ContextType ctx, tessel::Tessel& tessel,
                                                               ValueType value)
{
    std::string name;
    if (Value<T>::is_constructor(ctx, value)) {
        auto* delegate = get_delegate(tessel);
        // Constructors are kept by type name, so finding the name for a constructor means
        // comparing each entry in turn. No match leaves the name empty, which is reported below.
        for (auto& entry : delegate->m_constructors) {
            if (JSValueIsStrictEqual(ctx, entry.second, value)) {
                name = entry.first;
                break;
            }
        }
        if (name.empty())
            throw std::runtime_error("Constructor was not registered in the schema for this Tessel");
    }
    else {
        // A handle may have no delegate of the binding's type here; the name is then converted
        // directly. Values that are not strings take that path too and are judged by
        // validated_to_string.
        auto* delegate = dynamic_cast<TesselDelegate<T>*>(tessel.m_binding_context.get());
        if (delegate && Value<T>::is_string(ctx, value))
            name = delegate->type_name(ctx, value);
        else
            name = Value<T>::validated_to_string(ctx, value, "objectType");
        if (name.empty())
            throw std::runtime_error("objectType cannot be empty");
    }
    tessel.read_group();
    auto it = tessel.schema().find(name);
    if (it == tessel.schema().end())
        throw std::runtime_error("Object type '" + name + "' not found in schema.");
    return *it;
}

// Creates an object from a type, its values and an optional update mode. The mode is settled
// first, so a bad one fails before the database is touched. Then come the handle, the schema and
// the values, and the object store does the creating. The new object is moved into its script
// object, so its row is not registered a second time.
template <typename T>
void TesselClass<T>::create(ContextType ctx, ObjectType this_object, Args& args, Return& result)
{
    args.validate_maximum(3);
    UpdateMode mode = UpdateMode::ForceCreate;
    // The mode is read whenever a third argument is passed, whatever it is: leaving it out means
    // "never", but an explicit undefined is neither a boolean nor a string and throws.
    if (args.count == 3) {
        ValueType word = args[2];
        if (Value<T>::is_boolean(ctx, word)) {
            // The boolean form maps onto the words: true is "all" and false is "never". "modified"
            // has no boolean.
            mode = Value<T>::to_boolean(ctx, word) ? UpdateMode::UpdateAll : UpdateMode::ForceCreate;
        }
        else if (Value<T>::is_string(ctx, word)) {
            std::string text = Value<T>::to_string(ctx, word);
            if (text == "never")
                mode = UpdateMode::ForceCreate;
            else if (text == "modified")
                mode = UpdateMode::UpdateModified;
            else if (text == "all")
                mode = UpdateMode::UpdateAll;
            else
                throw std::runtime_error("Unsupported 'updateMode'. Only 'never', 'modified' or 'all' is supported.");
        }
        else {
            throw std::runtime_error(
                "Unsupported 'updateMode'. Only the strings 'never', 'modified' or 'all' is supported.");
        }
    }
    SharedTessel tessel = get_tessel(ctx, this_object);
    tessel->check_open();
    const ObjectSchema& schema = object_schema_for_argument(ctx, *tessel, args[0]);
    ObjectType properties = Value<T>::validated_to_object(ctx, args[1], "properties");
    // An array of values is first turned into an object by the schema, so that the creation below
    // deals with one form only.
    if (Value<T>::is_array(ctx, properties))
        properties = NativeAccessor<T>::object_from_value_array(ctx, schema, properties);
    NativeAccessor<T> accessor(ctx, tessel, &schema);
    auto object = tessel::Object::create<ValueType>(accessor, tessel, schema, properties, mode);
    result.set(TesselObjectClass<T>::create_instance(ctx, std::move(object)));
}

// Looks up one object by its primary key. A type without a primary key is an error, while a
// missing table or a key that matches nothing just leaves the result unset.
template <typename T>
void TesselClass<T>::object_for_primary_key(ContextType ctx, ObjectType this_object, Args& args, Return& result)
{
    args.validate_maximum(2);
    SharedTessel tessel = get_tessel(ctx, this_object);
    const ObjectSchema& schema = object_schema_for_argument(ctx, *tessel, args[0]);
    const Property* key = schema.property_for_name(schema.primary_key);
    if (!key)
        throw MissingPrimaryKeyException(schema.name);
    TableRef table = ObjectStore::table_for_object_type(tessel->read_group(), schema.name);
    if (!table)
        return;
    NativeAccessor<T> accessor(ctx, tessel, &schema);
    // The accessor converts the script's key by the key property; npos means that no row has it.
    size_t row = tessel::Object::get_for_primary_key_impl(accessor, *table, *key, args[1]);
    if (row == npos)
        return;
    TESSEL_ASSERT(row < table->size());
    result.set(TesselObjectClass<T>::create_instance(ctx, tessel::Object(tessel, schema, Row(table.get(), row))));
}

// Gives all objects of a type as results over its table. A missing table throws here, whereas the
// two lookups of a single object take it as nothing found.
template <typename T>
void TesselClass<T>::objects(ContextType ctx, ObjectType this_object, Args& args, Return& result)
{
    args.validate_maximum(1);
    SharedTessel tessel = get_tessel(ctx, this_object);
    const ObjectSchema& schema = object_schema_for_argument(ctx, *tessel, args[0]);
    TableRef table = ObjectStore::table_for_object_type(tessel->read_group(), schema.name);
    if (!table)
        throw std::runtime_error("Table does not exist. Object type: " + schema.name);
    result.set(ResultsClass<T>::create_instance(ctx, tessel::Results(tessel, *table)));
}

// The way back from _objectId: parses the text and finds the row that carries the id. As with a
// lookup by primary key, an id that matches no row leaves the result unset.
template <typename T>
void TesselClass<T>::object_for_object_id(ContextType ctx, ObjectType this_object, Args& args, Return& result)
{
    args.validate_count(2);
    SharedTessel tessel = get_tessel(ctx, this_object);
    // Tested before the arguments are converted, so a file without object ids gives this error
    // even when the type or the id is wrong as well.
    if (!sync::has_object_ids(tessel->read_group()))
        throw std::logic_error("Tessel._objectForObjectId() can only be used with synced Tessels.");
    const ObjectSchema& schema = object_schema_for_argument(ctx, *tessel, args[0]);
    std::string text = Value<T>::validated_to_string(ctx, args[1]);
    sync::ObjectID id = sync::ObjectID::from_string(text);
    Group& group = tessel->read_group();
    TableRef table = ObjectStore::table_for_object_type(group, schema.name);
    if (!table)
        return;
    sync::TableInfoCache cache(group);
    size_t row = sync::row_for_object_id(cache, *table, id);
    if (row == npos)
        return;
    result.set(TesselObjectClass<T>::create_instance(ctx, tessel::Object(tessel, schema, Row(table.get(), row))));
}

// The argument is a type, resolved as in create: a registered constructor yields the name it is
// registered under, and a name yields itself if the schema has it.
template <typename T>
void TesselClass<T>::get_schema_name_from_object(ContextType ctx, ObjectType this_object, Args& args,
                                                 Return& result)
{
    args.validate_count(1);
    SharedTessel tessel = get_tessel(ctx, this_object);
    result.set(object_schema_for_argument(ctx, *tessel, args[0]).name);
}

namespace object_detail {

// Deleting through one handle what belongs to another would remove the row
// of the same index here, or empty a collection of the other file.
inline void check_same_tessel(const std::shared_ptr<tessel::Tessel>& owner, const tessel::Tessel& tessel)
{
    // Handles are compared by address, so a second handle counts as another one even if it is open
    // on the same file.
    if (owner.get() != &tessel)
        throw std::runtime_error("Argument to 'delete' belongs to another Tessel.");
}

} // namespace object_detail

// Deletes a stored object, a script array of them, results or a list, told apart in that order.
// Whatever the kind, the handle must be open and in a transaction, and the argument must belong to
// this very handle. Single objects and array elements go through checked_row; results and lists
// are handed to the object store as a whole.
template <typename T>
void TesselClass<T>::delete_one(ContextType ctx, ObjectType this_object, Args& args, Return&)
{
    using ObjectWrap = typename T::template ObjectWrap<TesselObjectClass<T>>;
    using ResultsWrap = typename T::template ObjectWrap<ResultsClass<T>>;
    using ListWrap = typename T::template ObjectWrap<ListClass<T>>;
    static const char* const not_deletable =
        "Argument to 'delete' must be a Tessel object or a collection of Tessel objects.";

    args.validate_maximum(1);
    SharedTessel tessel = get_tessel(ctx, this_object);
    tessel->check_open();
    if (!tessel->is_in_transaction())
        throw std::runtime_error("Can only delete objects within a transaction.");
    ObjectType subject = Value<T>::validated_to_object(ctx, args[0], "object");

    static const char* const invalid =
        "Object is invalid. Either it has been previously deleted or the Tessel it belongs to has been closed.";

    // Checks one object and gives its table and row index. Validity comes first, as the row can be
    // read only from a valid object. The index is a plain number and does not follow the row: once
    // rows move, it may name a different object.
    auto checked_row = [&](ObjectType object) {
        auto& stored = object_detail::object_of<T>(ctx, object);
        if (!stored.is_valid())
            throw std::runtime_error(invalid);
        object_detail::check_same_tessel(stored.tessel(), *tessel);
        TableRef table = ObjectStore::table_for_object_type(tessel->read_group(), stored.get_object_schema().name);
        return std::make_pair(std::move(table), stored.row().get_index());
    };
    auto delete_object = [&](ObjectType object) {
        auto [table, row_ndx] = checked_row(object);
        table->erase_row(row_ndx, true);
    };

    if (ObjectWrap::has_instance(ctx, subject)) {
        delete_object(subject);
    }
    else if (Value<T>::is_array(ctx, subject)) {
        uint32_t length = js::Object<T>::validated_get_length(ctx, subject);
        // An element of another handle deletes nothing at all; other bad
        // elements stop the deletion where they stand.
        for (uint32_t i = 0; i < length; ++i) {
            // Elements that are not stored objects pass this loop untouched. They are refused in
            // the second loop, which by then may have collected the elements behind them.
            ValueType element = js::Object<T>::get_property(ctx, subject, i);
            if (ObjectWrap::has_instance(ctx, element))
                object_detail::check_same_tessel(
                    object_detail::object_of<T>(ctx, Value<T>::to_object(ctx, element)).tessel(), *tessel);
        }
        // The elements go one by one from the last, each by moving its
        // class's last object over it, but as one run of removals per class,
        // so that the objects held, the live results and the lists hear of
        // them once, not once per element. An element that is no object to
        // delete (one met before included) stops the deletion there, after
        // the elements behind it.
        struct Run {
            TableRef table;
            // In the order of deletion, last array element first. The indexes are all taken before
            // any row is removed, so they describe the table as it stood at the start.
            std::vector<size_t> rows;
            // The rows already collected, for finding repeated elements.
            std::unordered_set<size_t> met;
        };
        // One run per table. Classes are handled in the order of their tables' addresses; the
        // order of the array is kept only within a class.
        std::map<Table*, Run> runs;
        std::exception_ptr stop;
        try {
            // For [a, "x", b], b is collected, then "x" throws and ends the loop. b is still
            // deleted below, a stays, and the script gets the error. The condition i-- > 0 lets
            // the unsigned index end after 0 without wrapping, and an empty array skips the loop.
            for (uint32_t i = length; i-- > 0;) {
                ObjectType element = js::Object<T>::validated_get_object(ctx, subject, i);
                if (!ObjectWrap::has_instance(ctx, element))
                    throw std::runtime_error(not_deletable);
                auto [table, row_ndx] = checked_row(element);
                Run& run = runs[table.get()];
                // Nothing has been deleted yet, so a repeated object still passes the validity
                // test. The set catches it instead: for [a, a], the last a is collected, the first
                // one throws, and one row is removed.
                if (!run.met.insert(row_ndx).second)
                    throw std::runtime_error(invalid);
                run.rows.push_back(row_ndx);
                // Moved only after table.get() has served as the key. Later elements of the same
                // class just put a reference to the same table in its place.
                run.table = std::move(table);
            }
        }
        catch (...) {
            // Any exception is held back, those from reading the array included, because the rows
            // collected so far must still be removed before the script hears of it.
            stop = std::current_exception();
        }
        for (auto& [key, run] : runs)
            run.table->move_last_over_in_turn(run.rows);
        if (stop)
            std::rethrow_exception(stop);
    }
    else if (ResultsWrap::has_instance(ctx, subject)) {
        // The owner is tested before the clearing, so results of another handle are left as they
        // are.
        auto* results = ResultsWrap::get_internal(ctx, subject);
        object_detail::check_same_tessel(results->get_tessel(), *tessel);
        results->clear();
    }
    else if (ListWrap::has_instance(ctx, subject)) {
        auto* list = ListWrap::get_internal(ctx, subject);
        object_detail::check_same_tessel(list->get_tessel(), *tessel);
        list->delete_all();
    }
    else {
        throw std::runtime_error(not_deletable);
    }
}

// Empties the table of each type in the handle's schema. Tables that the schema does not name are
// not touched, and types without a table are skipped. Like delete_one, it needs an open handle in
// a transaction.
template <typename T>
void TesselClass<T>::delete_all(ContextType ctx, ObjectType this_object, Args& args, Return&)
{
    args.validate_maximum(0);
    SharedTessel tessel = get_tessel(ctx, this_object);
    tessel->check_open();
    if (!tessel->is_in_transaction())
        throw std::runtime_error("Can only delete objects within a transaction.");
    for (auto& object_schema : tessel->schema()) {
        TableRef table = ObjectStore::table_for_object_type(tessel->read_group(), object_schema.name);
        if (!table)
            continue;
        // A query-based handle clears through Results and the others clear the table directly, so
        // a change to how objects are removed has to consider both ways.
        if (tessel->is_query_based())
            tessel::Results(tessel, *table).clear();
        else
            table->clear();
    }
}

// The template bodies are defined in this source, so they are instantiated here for the engine's
// types; other sources link to these instances.
template struct TesselObject<jsc::Types>;
template struct TesselObjectClass<jsc::Types>;

// The rest of the database class is instantiated in js_tessel.cpp.
template const ObjectSchema& TesselClass<jsc::Types>::object_schema_for_argument(JSContextRef, tessel::Tessel&,
                                                                               JSValueRef);
template void TesselClass<jsc::Types>::create(JSContextRef, JSObjectRef, Arguments<jsc::Types>&,
                                              ReturnValue<jsc::Types>&);
template void TesselClass<jsc::Types>::object_for_primary_key(JSContextRef, JSObjectRef, Arguments<jsc::Types>&,
                                                              ReturnValue<jsc::Types>&);
template void TesselClass<jsc::Types>::objects(JSContextRef, JSObjectRef, Arguments<jsc::Types>&,
                                               ReturnValue<jsc::Types>&);
template void TesselClass<jsc::Types>::object_for_object_id(JSContextRef, JSObjectRef, Arguments<jsc::Types>&,
                                                            ReturnValue<jsc::Types>&);
template void TesselClass<jsc::Types>::get_schema_name_from_object(JSContextRef, JSObjectRef,
                                                                   Arguments<jsc::Types>&, ReturnValue<jsc::Types>&);
template void TesselClass<jsc::Types>::delete_one(JSContextRef, JSObjectRef, Arguments<jsc::Types>&,
                                                  ReturnValue<jsc::Types>&);
template void TesselClass<jsc::Types>::delete_all(JSContextRef, JSObjectRef, Arguments<jsc::Types>&,
                                                  ReturnValue<jsc::Types>&);

} // namespace tessel::js
