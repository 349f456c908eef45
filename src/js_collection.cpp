/*
 * Implements the members that script lists and results share, written once for both classes. A
 * call fetches the native collection behind the script object, converts script arguments where it
 * takes them, lets the object store do the work and hands back the outcome; filtered, sorted and
 * snapshot return new results objects. filtered joins several parts: aliases from the schema, the
 * parsed text and an argument converter feed the query builder. Aggregates and the length run
 * inside naming_damage, with the reading functions supplying the description for a damage error.
 */
#include <js_collection.hpp>

#include <js_list.hpp>
#include <js_results.hpp>

#include <object_schema.hpp>
#include <object_store.hpp>
#include <property.hpp>
#include <schema.hpp>
#include <shared_tessel.hpp>

#include <tessel/parser/arguments.hpp>
#include <tessel/parser/parser.hpp>
#include <tessel/parser/query_builder.hpp>
#include <tessel/query.hpp>
#include <tessel/sort_descriptor.hpp>

namespace tessel::js {

namespace collection_detail {

// A list with a link view is named through the view's origin, one without through the parent of
// its own table. A property dogs on type Person gives "the list Person.dogs".
std::string reading(const tessel::List& list)
{
    const LinkViewRef& links = list.get_linkview();
    const Table* origin = links ? &links->get_origin_table() : nullptr;
    size_t column = links ? links->get_origin_column_index() : npos;
    if (!links && list.get_table())
        origin = list.get_table()->get_parent_table_ptr(&column);
    if (!origin)
        return "a list";
    return "the list " + std::string(ObjectStore::object_type_for_table_name(origin->get_name())) + "." +
           std::string(origin->get_column_name(column));
}

std::string reading(const tessel::Results& results)
{
    StringData type = results.get_object_type();
    // The values of a list of primitives, sorted or a snapshot, have no class.
    return type.size() != 0 ? "the " + std::string(type) + " objects" : std::string("the values of a list");
}

} // namespace collection_detail

// Adds two kinds of alias: a property's public name where it differs from the stored one, and the
// name of a linking-objects property, which stands for a backlink path.
void fill_key_path_aliases(parser::KeyPathAliasMap& mapping, tessel::Tessel& tessel)
{
    mapping.set_backlink_class_prefix("class_");
    for (auto& object_schema : tessel.schema()) {
        // Looked up once, and only for a type that has an alias.
        TableRef table;
        // Kept apart from table because the lookup may find none; testing table alone would repeat
        // the search for each further alias of the type.
        bool looked_up = false;
        auto add = [&](const std::string& name, std::string alias) {
            if (!looked_up) {
                table = ObjectStore::table_for_object_type(tessel.read_group(), object_schema.name);
                looked_up = true;
            }
            // The first alias of a name wins; a refused one changes nothing.
            if (table)
                mapping.add_alias(table, name, std::move(alias));
        };
        for (auto& property : object_schema.persisted_properties) {
            if (!property.public_name.empty() && property.public_name != property.name)
                add(property.public_name, property.name);
        }
        for (auto& property : object_schema.computed_properties) {
            // A property owners on Dog, linked from the property dogs of Person, becomes an alias
            // for "@links.Person.dogs".
            if (base_type(property.type) == tessel::PropertyType::LinkingObjects)
                add(property.name,
                    util::format("@links.%1.%2", property.object_type, property.link_origin_property_name));
        }
    }
}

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

    // The typed reads differ in the accessor call they make; the value comes from argument_at,
    // which throws std::out_of_range for an index past the given arguments.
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
        // Null is passed on as it is: a copy would point at a buffer and no longer read as null.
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
    // Also notes the row's table, since an index alone does not say which table it belongs to.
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
        // Called for its side effect of setting m_last_table; the index is dropped. The argument
        // is therefore converted again when its table is asked for.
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
        // The %3 piece carries both plural and verb: a count of 1 gives "only 1 argument is
        // provided", a count of 2 gives "only 2 arguments are provided".
        throw std::out_of_range(util::format("Request for argument at index %1 but only %2 argument%3 provided", i,
                                             m_count, m_count == 1 ? " is" : "s are"));
    }
    query_builder::LiteralBuffer& keep(const char* data, size_t size)
    {
        // A fresh buffer for each value, since views handed out earlier still point into theirs.
        auto& buffer = literal_buffers.emplace_back();
        buffer.append(data, size);
        return buffer;
    }

    Accessor* m_accessor;
    // Borrowed from the script call, not copied. filtered leaves out the predicate text, so
    // m_count is one less than the script's argument count.
    const ValueType* m_arguments;
    size_t m_count;
    const Table* m_last_table = nullptr;
};

template <typename T, typename ClassType>
MethodMap<T> CollectionMethods<T, ClassType>::shared_methods()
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

// The null second entries are setters: no native code handles an assignment to these names.
template <typename T, typename ClassType>
PropertyMap<T> CollectionMethods<T, ClassType>::shared_properties()
{
    return {
        {"length", {wrap<&CollectionMethods::get_length>, nullptr}},
        {"type", {wrap<&CollectionMethods::get_type>, nullptr}},
        {"optional", {wrap<&CollectionMethods::get_optional>, nullptr}},
    };
}

// The first argument is the predicate text and the rest are values for it, so no maximum count is
// checked here.
template <typename T, typename ClassType>
void CollectionMethods<T, ClassType>::filtered(ContextType ctx, ObjectType this_object, Args& args, Return& result)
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
    // Shifted by one past the text: for filtered(text, a, b) the converter holds two arguments,
    // and its index 0 is a.
    ArgumentConverter<ValueType, NativeAccessor<T>> arguments(accessor, args.values + 1, args.count - 1);
    query_builder::build_predicate(query, parsed.predicate, arguments, mapping);
    ViewDescriptorChain ordering;
    // Has to come before the filter call below, which moves query away: its table is still needed
    // here.
    query_builder::build_ordering(ordering, query.get_table(), parsed.ordering, mapping);
    tessel::Results filtered = native.filter(std::move(query));
    result.set(ResultsClass<T>::create_instance(ctx, filtered.apply_ordering(std::move(ordering))));
}

template <typename T, typename ClassType>
void CollectionMethods<T, ClassType>::sorted(ContextType ctx, ObjectType this_object, Args& args, Return& result)
{
    args.validate_maximum(2);
    auto& native = collection(ctx, this_object);
    // Keys are (path, ascending) pairs, while scripts pass a descending flag: sorted("age", true)
    // gives ("age", false), sorted() gives ("self", true), and sorted([["age", true], "name"])
    // gives ("age", false) and ("name", true).
    auto keys = collection_detail::parse_sort_arguments<T>(ctx, args);
    result.set(ResultsClass<T>::create_instance(ctx, native.sort(keys)));
}

template <typename T, typename ClassType>
void CollectionMethods<T, ClassType>::snapshot(ContextType ctx, ObjectType this_object, Args& args, Return& result)
{
    args.validate_maximum(0);
    result.set(ResultsClass<T>::create_instance(ctx, collection(ctx, this_object).snapshot()));
}

template <typename T, typename ClassType>
void CollectionMethods<T, ClassType>::index_of(ContextType ctx, ObjectType this_object, Args& args, Return& result)
{
    args.validate_maximum(1);
    auto& native = collection(ctx, this_object);
    auto accessor = collection_detail::accessor_for<T>(ctx, native);
    size_t index;
    try {
        // Turns the runtime element type into a native type X, so that the argument is converted
        // to just what the collection's search takes.
        index = collection_detail::with_element_type(native.get_type(), [&](auto tag) {
            using X = typename decltype(tag)::type;
            return collection_detail::find_element(native, accessor.template unbox<X>(args[0], UpdateMode::Skip));
        });
    }
    catch (const NonTesselObjectException&) {
        // An object that belongs to no Tessel cannot be in the collection, so it counts as not
        // found rather than as an error.
        index = npos;
    }
    // npos is tested before the narrowing to 32 bits, which would turn it into an ordinary-looking
    // index. Scripts get -1, as from an array's indexOf.
    result.set(index == npos ? -1.0 : double(uint32_t(index)));
}

// Collections of objects take a property name and aggregate its column; collections of plain
// values accept no argument and use column 0.
template <typename T, typename ClassType>
template <AggregateFunc F>
void CollectionMethods<T, ClassType>::compute_aggregate_on_collection(ContextType ctx, ObjectType this_object,
                                                                      Args& args, Return& result)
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
    // The first lambda does the read, the second describes the collection for a damage error;
    // being a lambda, it builds no text before the read.
    naming_damage(
        [&] {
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
                    // The average is an optional plain number, not a Mixed, so this case sets the
                    // result itself and leaves the lambda. Without an average the result stays
                    // unset.
                    if (auto average = native.average(column))
                        result.set(*average);
                    return;
            }
            // An empty optional means there was nothing to aggregate; the result is then left
            // unset.
            if (value)
                result.set(collection_detail::value_of_mixed(accessor, *value));
        },
        [&] { return collection_detail::reading(native); });
}

template <typename T, typename ClassType>
void CollectionMethods<T, ClassType>::is_valid(ContextType ctx, ObjectType this_object, Args&, Return& result)
{
    result.set(collection(ctx, this_object).is_valid());
}

template <typename T, typename ClassType>
void CollectionMethods<T, ClassType>::is_empty(ContextType ctx, ObjectType this_object, Args&, Return& result)
{
    result.set(collection(ctx, this_object).size() == 0);
}

template <typename T, typename ClassType>
void CollectionMethods<T, ClassType>::get_length(ContextType ctx, ObjectType object, Return& result)
{
    auto& native = collection(ctx, object);
    // The size is read inside naming_damage, so that a damage error can say which list or type was
    // being read. The count is narrowed to 32 bits for the script.
    result.set(naming_damage([&] { return uint32_t(native.size()); }, [&] { return collection_detail::reading(native); }));
}

template <typename T, typename ClassType>
void CollectionMethods<T, ClassType>::get_type(ContextType ctx, ObjectType object, Return& result)
{
    // base_type drops the nullable flag: a list of optional ints and one of plain ints give the
    // same name, and the property optional tells them apart.
    result.set(property_type_name(base_type(collection(ctx, object).get_type())));
}

template <typename T, typename ClassType>
void CollectionMethods<T, ClassType>::get_optional(ContextType ctx, ObjectType object, Return& result)
{
    result.set(is_nullable(collection(ctx, object).get_type()));
}

// The header declares these members without bodies, so the two instantiations here supply the code
// for ListClass and ResultsClass; another class sharing the members would need its own line.
template struct CollectionMethods<jsc::Types, ListClass<jsc::Types>>;
template struct CollectionMethods<jsc::Types, ResultsClass<jsc::Types>>;

} // namespace tessel::js
