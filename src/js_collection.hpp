#ifndef TESSEL_JS_COLLECTION_HPP
#define TESSEL_JS_COLLECTION_HPP

#include <js_damaged_read.hpp>
#include <js_notifications.hpp>
#include <js_object_accessor.hpp>

#include <impl/collection_notifier.hpp>
#include <list.hpp>
#include <results.hpp>

#include <tessel/parser/keypath_mapping.hpp>

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// What lists and results share in scripts: their private data, the element
// reads, filtering, sorting, snapshots, search and aggregates, written once
// over the object store's collection and instantiated for both classes.
namespace tessel::js {

// The private data of a script list or results object: the object store's
// collection and the listeners registered on that script object (see
// js_notifications.hpp). Owned by the script object and freed when the
// engine finalizes it; script thread only.
template <typename T>
using List = Observed<T, tessel::List>;
template <typename T>
struct Results : Observed<T, tessel::Results> {
    using Observed<T, tessel::Results>::Observed;

    // The element type, asked of the results at the first element read and
    // kept: it never changes, and asking looks up the table's place in its
    // group on every read. Each read still checks the results' validity.
    StoredType element_type()
    {
        if (!m_element_type)
            m_element_type = this->get_type();
        return *m_element_type;
    }

private:
    util::Optional<StoredType> m_element_type;
};

enum class AggregateFunc { Min = 0, Max = 1, Sum = 2, Avg = 3 };

// Fills `mapping` with the script schema's public names and linking-objects
// properties of the handle's schema, so that queries may use them.
void fill_key_path_aliases(parser::KeyPathAliasMap& mapping, tessel::Tessel& tessel);

namespace collection_detail {

// What a damage error says the script was reading: a list by the property
// that holds it, results by the class of their objects.
std::string reading(const tessel::List& list);
std::string reading(const tessel::Results& results);

template <typename X>
struct TypeTag {
    using type = X;
};

// Calls `fn` with the tag of the native type the object store reads and
// writes for elements of `type`: nullable values as optionals, objects as
// rows. Every typed operation of a collection goes through here.
template <typename F>
decltype(auto) with_element_type(StoredType type, F&& fn)
{
    bool nullable = is_nullable(type);
    switch (base_type(type)) {
        case StoredType::Bool:
            return nullable ? fn(TypeTag<util::Optional<bool>>()) : fn(TypeTag<bool>());
        case StoredType::Int:
            return nullable ? fn(TypeTag<util::Optional<int64_t>>()) : fn(TypeTag<int64_t>());
        case StoredType::Float:
            return nullable ? fn(TypeTag<util::Optional<float>>()) : fn(TypeTag<float>());
        case StoredType::Double:
            return nullable ? fn(TypeTag<util::Optional<double>>()) : fn(TypeTag<double>());
        case StoredType::String:
            return fn(TypeTag<StringData>());
        case StoredType::Data:
            return fn(TypeTag<BinaryData>());
        case StoredType::Date:
            return fn(TypeTag<Timestamp>());
        case StoredType::Object:
            return fn(TypeTag<Row>());
        default:
            throw std::logic_error(util::format("Collections of '%1' are not supported", property_type_name(type)));
    }
}

inline bool holds_objects(StoredType type) noexcept
{
    return base_type(type) == StoredType::Object;
}

// The accessor that converts a collection's elements: objects of its type,
// or plain values.
template <typename T>
NativeAccessor<T> accessor_for(typename T::ContextType ctx, const tessel::List& list)
{
    return NativeAccessor<T>(ctx, list);
}
// `type` is the results' element type: asking a results for it takes a
// validity check and a search for its table, on every element read.
template <typename T>
NativeAccessor<T> accessor_for(typename T::ContextType ctx, const tessel::Results& results, StoredType type)
{
    return NativeAccessor<T>(ctx, results.get_tessel(), holds_objects(type) ? &results.get_object_schema() : nullptr);
}
template <typename T>
NativeAccessor<T> accessor_for(typename T::ContextType ctx, const tessel::List& list, StoredType)
{
    return NativeAccessor<T>(ctx, list);
}
template <typename T>
NativeAccessor<T> accessor_for(typename T::ContextType ctx, const tessel::Results& results)
{
    return accessor_for<T>(ctx, results, results.get_type());
}

template <typename T, typename X>
typename T::ValueType box_element(NativeAccessor<T>& accessor, X value)
{
    if constexpr (std::is_same_v<X, Row>) {
        // A snapshot keeps the place of a deleted object.
        if (!value.get_table())
            return accessor.null_value();
        return accessor.box(tessel::Object(accessor.tessel(), *accessor.object_schema(), std::move(value)));
    }
    else if constexpr (std::is_same_v<X, util::Optional<bool>> || std::is_same_v<X, util::Optional<int64_t>> ||
                       std::is_same_v<X, util::Optional<float>> || std::is_same_v<X, util::Optional<double>>) {
        return value ? accessor.box(*value) : accessor.null_value();
    }
    else {
        return accessor.box(value);
    }
}

// The script object of the object at `index` of results of objects, or
// null for a snapshot's object whose row went; past the end the results'
// std::out_of_range. Made at its row without a row accessor on the way.
template <typename T>
typename T::ValueType object_element(typename T::ContextType ctx, tessel::Results& results, size_t index);

// The element at `index` of a collection of `type`; past the end the
// collection's std::out_of_range.
template <typename T, typename Native>
typename T::ValueType get_element(NativeAccessor<T>& accessor, Native& collection, size_t index, StoredType type)
{
    return with_element_type(type, [&](auto tag) {
        using X = typename decltype(tag)::type;
        return box_element(accessor, collection.template get<X>(index));
    });
}
template <typename T, typename Native>
typename T::ValueType get_element(NativeAccessor<T>& accessor, Native& collection, size_t index)
{
    return get_element(accessor, collection, index, collection.get_type());
}

// Searches differ in name between the two collections, and in how a row of
// another type is reported.
template <typename X>
size_t find_element(tessel::List& list, const X& value)
{
    if constexpr (std::is_same_v<X, Row>)
        return list.find_row(value);
    else
        return list.find(value);
}
template <typename X>
size_t find_element(tessel::Results& results, const X& value)
{
    if constexpr (std::is_same_v<X, Row>) {
        try {
            return results.index_of_row(value);
        }
        catch (const tessel::Results::IncorrectTableException&) {
            throw std::runtime_error("Object type does not match the type contained in result");
        }
    }
    else {
        return results.index_of(value);
    }
}

// A list always sums; results sum nothing only without a table.
inline util::Optional<Mixed> sum_of(tessel::List& list, size_t column)
{
    return list.sum(column);
}
inline util::Optional<Mixed> sum_of(tessel::Results& results, size_t column)
{
    return results.sum(column);
}

template <typename T>
typename T::ValueType value_of_mixed(NativeAccessor<T>& accessor, const Mixed& value)
{
    switch (value.get_type()) {
        case type_Int:
            return accessor.box(value.get_int());
        case type_Bool:
            return accessor.box(value.get_bool());
        case type_String:
            return accessor.box(value.get_string());
        case type_Binary:
            return accessor.box(value.get_binary());
        case type_Timestamp:
            return accessor.box(value.get_timestamp());
        case type_Float:
            return accessor.box(value.get_float());
        case type_Double:
            return accessor.box(value.get_double());
        default:
            throw std::invalid_argument("Value not convertible.");
    }
}

// The sort keys of `sorted`'s arguments: (key path, ascending) pairs.
template <typename T>
std::vector<std::pair<std::string, bool>> parse_sort_arguments(typename T::ContextType ctx, Arguments<T>& args)
{
    using Value = js::Value<T>;
    using Object = js::Object<T>;
    std::vector<std::pair<std::string, bool>> keys;
    if (args.count == 0) {
        keys.emplace_back("self", true);
    }
    else if (Value::is_array(ctx, args[0])) {
        if (args.count > 1)
            throw std::invalid_argument("Second argument is not allowed if passed an array of sort descriptors");
        auto array = Value::to_object(ctx, args[0]);
        uint32_t length = Object::validated_get_length(ctx, array);
        for (uint32_t i = 0; i < length; ++i) {
            auto element = Object::get_property(ctx, array, i);
            if (Value::is_undefined(ctx, element))
                throw std::out_of_range("Object missing expected property: " + std::to_string(i));
            if (Value::is_array(ctx, element)) {
                auto pair = Value::to_object(ctx, element);
                std::string path = Value::validated_to_string(ctx, Object::get_property(ctx, pair, 0u));
                bool descending = Value::validated_to_boolean(ctx, Object::get_property(ctx, pair, 1u));
                keys.emplace_back(std::move(path), !descending);
            }
            else {
                keys.emplace_back(Value::validated_to_string(ctx, element).str(), true);
            }
        }
    }
    else if (Value::is_boolean(ctx, args[0])) {
        keys.emplace_back("self", !Value::to_boolean(ctx, args[0]));
    }
    else {
        std::string path = Value::validated_to_string(ctx, args[0]);
        keys.emplace_back(std::move(path), args.count == 1 || !Value::to_boolean(ctx, args[1]));
    }
    return keys;
}

} // namespace collection_detail

// The members lists and results share, for the class `ClassType` whose
// private data is a `Collection`. Script thread only.
template <typename T, typename ClassType>
struct CollectionMethods {
    using ContextType = typename T::ContextType;
    using ObjectType = typename T::ObjectType;
    using ValueType = typename T::ValueType;
    using Args = Arguments<T>;
    using Return = ReturnValue<T>;

    // The private data of a script object of the class.
    static auto& collection(ContextType ctx, ObjectType object)
    {
        return *T::template ObjectWrap<ClassType>::get_internal(ctx, object);
    }

    // Listeners of either class get the change object of a collection.
    using Listeners = ListenerMembers<T, ClassType, &collection_change_value<T>>;

    // Both classes' tables start from these; each adds its own members.
    static MethodMap<T> shared_methods();
    static PropertyMap<T> shared_properties();

    static void filtered(ContextType ctx, ObjectType this_object, Args& args, Return& result);
    static void sorted(ContextType ctx, ObjectType this_object, Args& args, Return& result);
    static void snapshot(ContextType ctx, ObjectType this_object, Args& args, Return& result);
    static void index_of(ContextType ctx, ObjectType this_object, Args& args, Return& result);
    template <AggregateFunc F>
    static void compute_aggregate_on_collection(ContextType ctx, ObjectType this_object, Args& args, Return& result);

    static void is_valid(ContextType ctx, ObjectType this_object, Args&, Return& result);
    static void is_empty(ContextType ctx, ObjectType this_object, Args&, Return& result);

    static void get_length(ContextType ctx, ObjectType object, Return& result);
    static void get_type(ContextType ctx, ObjectType object, Return& result);
    static void get_optional(ContextType ctx, ObjectType object, Return& result);

    // Every element read goes through here: kept where the engine callback
    // of each class can inline it. The engine calls it on instances of the
    // class only, so the class test of `collection` is left out.
    static void get_index(ContextType ctx, ObjectType object, uint32_t index, Return& result)
    {
        auto& native = *T::template ObjectWrap<ClassType>::get_internal_of_own(ctx, object);
        naming_damage(
            [&] {
                StoredType type;
                if constexpr (std::is_same_v<std::decay_t<decltype(native)>, Results<T>>) {
                    type = native.element_type();
                    if (collection_detail::holds_objects(type)) {
                        result.set(collection_detail::object_element<T>(ctx, native, index));
                        return;
                    }
                }
                else {
                    type = native.get_type();
                }
                auto accessor = collection_detail::accessor_for<T>(ctx, native, type);
                result.set(collection_detail::get_element(accessor, native, index, type));
            },
            [&] { return collection_detail::reading(native); });
    }
};

} // namespace tessel::js

#endif // TESSEL_JS_COLLECTION_HPP
