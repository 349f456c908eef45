// Outside the guard: js_object.hpp ends by including this header, which
// must then see the whole of the value conversion before its own body.
#include <js_object.hpp>

#ifndef TESSEL_JS_COLLECTION_HPP
#define TESSEL_JS_COLLECTION_HPP

#include <impl/collection_notifier.hpp>
#include <list.hpp>
#include <results.hpp>

#include <tessel/parser/arguments.hpp>
#include <tessel/parser/keypath_mapping.hpp>
#include <tessel/parser/parser.hpp>
#include <tessel/parser/query_builder.hpp>
#include <tessel/query.hpp>
#include <tessel/sort_descriptor.hpp>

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
using Results = Observed<T, tessel::Results>;

enum class AggregateFunc { Min = 0, Max = 1, Sum = 2, Avg = 3 };

// Fills `mapping` with the script schema's public names and linking-objects
// properties of the handle's schema, so that queries may use them.
void fill_key_path_aliases(parser::KeyPathAliasMap& mapping, tessel::Tessel& tessel);

namespace collection_detail {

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
template <typename T>
NativeAccessor<T> accessor_for(typename T::ContextType ctx, const tessel::Results& results)
{
    return NativeAccessor<T>(ctx, results.get_tessel(),
                             holds_objects(results.get_type()) ? &results.get_object_schema() : nullptr);
}

template <typename T, typename X>
typename T::ValueType box_element(NativeAccessor<T>& accessor, X value)
{
    if constexpr (std::is_same_v<X, Row>) {
        // A snapshot keeps the place of a deleted object.
        if (!value.get_table())
            return accessor.null_value();
        return accessor.box(tessel::Object(accessor.tessel(), *accessor.object_schema(), value));
    }
    else if constexpr (std::is_same_v<X, util::Optional<bool>> || std::is_same_v<X, util::Optional<int64_t>> ||
                       std::is_same_v<X, util::Optional<float>> || std::is_same_v<X, util::Optional<double>>) {
        return value ? accessor.box(*value) : accessor.null_value();
    }
    else {
        return accessor.box(value);
    }
}

// The element at `index`; past the end the collection's std::out_of_range.
template <typename T, typename Native>
typename T::ValueType get_element(NativeAccessor<T>& accessor, Native& collection, size_t index)
{
    return with_element_type(collection.get_type(), [&](auto tag) {
        using X = typename decltype(tag)::type;
        return box_element(accessor, collection.template get<X>(index));
    });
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

// The positional arguments of one `filtered` call, converted as values of
// stored properties are. Lives on the stack of that call; the bytes of
// strings and data it hands out stay until it goes.
template <typename ValueType, typename Accessor>
class ArgumentConverter final : public query_builder::Arguments {
public:
    ArgumentConverter(Accessor& accessor, const ValueType* arguments, size_t count)
        : m_accessor(&accessor)
        , m_arguments(arguments)
        , m_count(count)
    {
    }

    bool argument_as_bool(size_t i) override
    {
        return m_accessor->read_bool(argument_at(i));
    }
    int64_t argument_as_int(size_t i) override
    {
        return m_accessor->read_int(argument_at(i));
    }
    float argument_as_float(size_t i) override
    {
        return m_accessor->read_float(argument_at(i));
    }
    double argument_as_double(size_t i) override
    {
        return m_accessor->read_double(argument_at(i));
    }
    // A comparison may read two arguments before it uses either: each keeps
    // its own copy.
    StringData argument_as_string(size_t i) override
    {
        StringData text = m_accessor->read_string(argument_at(i));
        if (text.is_null())
            return text;
        auto& kept = keep(text.data(), text.size());
        return StringData(kept.data(), kept.size());
    }
    BinaryData argument_as_binary(size_t i) override
    {
        BinaryData bytes = m_accessor->read_binary(argument_at(i));
        if (bytes.is_null())
            return bytes;
        auto& kept = keep(bytes.data(), bytes.size());
        return BinaryData(kept.data(), kept.size());
    }
    Timestamp argument_as_timestamp(size_t i) override
    {
        return m_accessor->read_timestamp(argument_at(i));
    }
    size_t argument_as_row_index(size_t i) override
    {
        Row row = m_accessor->read_row(argument_at(i), UpdateMode::Skip);
        m_last_table = row.get_table();
        return row.get_index();
    }
    bool argument_is_null(size_t i) override
    {
        return m_accessor->is_null(argument_at(i));
    }
    const Table* argument_object_table(size_t i) override
    {
        argument_as_row_index(i);
        return m_last_table;
    }

private:
    ValueType argument_at(size_t i) const
    {
        if (i < m_count)
            return m_arguments[i];
        if (m_count == 0)
            throw std::out_of_range(
                util::format("Request for argument at index %1 but no arguments are provided", i));
        throw std::out_of_range(util::format("Request for argument at index %1 but only %2 argument%3 provided", i,
                                             m_count, m_count == 1 ? " is" : "s are"));
    }
    query_builder::LiteralBuffer& keep(const char* data, size_t size)
    {
        auto& buffer = literal_buffers.emplace_back();
        buffer.append(data, size);
        return buffer;
    }

    Accessor* m_accessor;
    const ValueType* m_arguments;
    size_t m_count;
    const Table* m_last_table = nullptr;
};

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
    static MethodMap<T> shared_methods()
    {
        return {
            {"addListener", wrap<&Listeners::add_listener>},
            {"removeListener", wrap<&Listeners::remove_listener>},
            {"removeAllListeners", wrap<&Listeners::remove_all_listeners>},
            {"filtered", wrap<&CollectionMethods::filtered>},
            {"sorted", wrap<&CollectionMethods::sorted>},
            {"snapshot", wrap<&CollectionMethods::snapshot>},
            {"isValid", wrap<&CollectionMethods::is_valid>},
            {"isEmpty", wrap<&CollectionMethods::is_empty>},
            {"indexOf", wrap<&CollectionMethods::index_of>},
            {"min", wrap<&CollectionMethods::template compute_aggregate_on_collection<AggregateFunc::Min>>},
            {"max", wrap<&CollectionMethods::template compute_aggregate_on_collection<AggregateFunc::Max>>},
            {"sum", wrap<&CollectionMethods::template compute_aggregate_on_collection<AggregateFunc::Sum>>},
            {"avg", wrap<&CollectionMethods::template compute_aggregate_on_collection<AggregateFunc::Avg>>},
        };
    }
    static PropertyMap<T> shared_properties()
    {
        return {
            {"length", {wrap<&CollectionMethods::get_length>, nullptr}},
            {"type", {wrap<&CollectionMethods::get_type>, nullptr}},
            {"optional", {wrap<&CollectionMethods::get_optional>, nullptr}},
        };
    }

    static void filtered(ContextType ctx, ObjectType this_object, Args& args, Return& result)
    {
        auto& native = collection(ctx, this_object);
        if (!collection_detail::holds_objects(native.get_type()))
            throw std::runtime_error("Filtering non-object Lists and Results is not yet implemented.");
        std::string text = Value<T>::validated_to_string(ctx, args[0], "predicate");
        Query query = native.get_query();
        const ObjectSchema& object_schema = native.get_object_schema();
        auto& tessel = native.get_tessel();

        parser::KeyPathAliasMap mapping;
        fill_key_path_aliases(mapping, *tessel);
        parser::ParsedQuery parsed = parser::parse_query(text);
        NativeAccessor<T> accessor(ctx, tessel, &object_schema);
        ArgumentConverter<ValueType, NativeAccessor<T>> arguments(accessor, args.values + 1, args.count - 1);
        query_builder::build_predicate(query, parsed.predicate, arguments, mapping);
        ViewDescriptorChain ordering;
        query_builder::build_ordering(ordering, query.get_table(), parsed.ordering, mapping);
        tessel::Results filtered = native.filter(std::move(query));
        result.set(ResultsClass<T>::create_instance(ctx, filtered.apply_ordering(std::move(ordering))));
    }

    static void sorted(ContextType ctx, ObjectType this_object, Args& args, Return& result)
    {
        args.validate_maximum(2);
        auto& native = collection(ctx, this_object);
        auto keys = collection_detail::parse_sort_arguments<T>(ctx, args);
        result.set(ResultsClass<T>::create_instance(ctx, native.sort(keys)));
    }

    static void snapshot(ContextType ctx, ObjectType this_object, Args& args, Return& result)
    {
        args.validate_maximum(0);
        result.set(ResultsClass<T>::create_instance(ctx, collection(ctx, this_object).snapshot()));
    }

    static void index_of(ContextType ctx, ObjectType this_object, Args& args, Return& result)
    {
        args.validate_maximum(1);
        auto& native = collection(ctx, this_object);
        auto accessor = collection_detail::accessor_for<T>(ctx, native);
        size_t index;
        try {
            index = collection_detail::with_element_type(native.get_type(), [&](auto tag) {
                using X = typename decltype(tag)::type;
                return collection_detail::find_element(native, accessor.template unbox<X>(args[0], UpdateMode::Skip));
            });
        }
        catch (const NonTesselObjectException&) {
            index = npos;
        }
        result.set(index == npos ? -1.0 : double(uint32_t(index)));
    }

    template <AggregateFunc F>
    static void compute_aggregate_on_collection(ContextType ctx, ObjectType this_object, Args& args, Return& result)
    {
        auto& native = collection(ctx, this_object);
        size_t column = 0;
        if (collection_detail::holds_objects(native.get_type())) {
            std::string name = Value<T>::validated_to_string(ctx, args[0]);
            const ObjectSchema& object_schema = native.get_object_schema();
            const Property* property = object_schema.property_for_name(name);
            if (!property)
                throw std::invalid_argument(
                    util::format("Property '%1' does not exist on object '%2'", name, object_schema.name));
            column = property->table_column;
        }
        else {
            args.validate_maximum(0);
        }

        auto accessor = collection_detail::accessor_for<T>(ctx, native);
        util::Optional<Mixed> value;
        switch (F) {
            case AggregateFunc::Min:
                value = native.min(column);
                break;
            case AggregateFunc::Max:
                value = native.max(column);
                break;
            case AggregateFunc::Sum:
                value = collection_detail::sum_of(native, column);
                break;
            case AggregateFunc::Avg:
                if (auto average = native.average(column))
                    result.set(*average);
                return;
        }
        if (value)
            result.set(collection_detail::value_of_mixed(accessor, *value));
    }

    static void is_valid(ContextType ctx, ObjectType this_object, Args&, Return& result)
    {
        result.set(collection(ctx, this_object).is_valid());
    }
    static void is_empty(ContextType ctx, ObjectType this_object, Args&, Return& result)
    {
        result.set(collection(ctx, this_object).size() == 0);
    }

    static void get_length(ContextType ctx, ObjectType object, Return& result)
    {
        result.set(uint32_t(collection(ctx, object).size()));
    }
    static void get_type(ContextType ctx, ObjectType object, Return& result)
    {
        result.set(property_type_name(base_type(collection(ctx, object).get_type())));
    }
    static void get_optional(ContextType ctx, ObjectType object, Return& result)
    {
        result.set(is_nullable(collection(ctx, object).get_type()));
    }

    static void get_index(ContextType ctx, ObjectType object, uint32_t index, Return& result)
    {
        auto& native = collection(ctx, object);
        auto accessor = collection_detail::accessor_for<T>(ctx, native);
        result.set(collection_detail::get_element(accessor, native, index));
    }
};

} // namespace tessel::js

#endif // TESSEL_JS_COLLECTION_HPP
