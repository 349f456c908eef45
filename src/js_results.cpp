/*
 * Builds the script class for query results and carries out the calls that describe, update and
 * subscribe to them. The constructor starts from the tables that Methods shares and adds three
 * methods, each of which gets the native results from the script object through
 * Methods::collection. update writes object by object through the script class of stored objects,
 * while subscribe has its argument read by subscription_options and wraps the subscription it gets
 * for the script.
 */
#include <js_results.hpp>

#include <js_object.hpp>
#include <js_object_accessor.hpp>
#include <js_subscription.hpp>

#include <tessel/parser/parser.hpp>
#include <tessel/parser/query_builder.hpp>

namespace tessel::js {

namespace collection_detail {

// An index whose row comes back as npos gives the script null in place of an object, so callers
// must expect null among the elements.
template <typename T>
typename T::ValueType object_element(typename T::ContextType ctx, tessel::Results& results, size_t index)
{
    size_t row = results.get_row_index(index);
    if (row == npos)
        return Value<T>::from_null(ctx);
    return TesselObjectClass<T>::create_instance(ctx, results.get_tessel(), results.get_object_schema(),
                                                 results.get_table().get(), row);
}

template JSValueRef object_element<jsc::Types>(JSContextRef, tessel::Results&, size_t);

} // namespace collection_detail

template <typename T>
ResultsClass<T>::ResultsClass()
{
    this->name = "Results";
    // The shared table is assigned first, since the assignment replaces the whole table and would
    // drop methods inserted before it.
    this->methods = Methods::shared_methods();
    this->methods.insert({
        {"description", wrap<&ResultsClass<T>::description>},
        {"update", wrap<&ResultsClass<T>::update>},
        {"subscribe", wrap<&ResultsClass<T>::subscribe>},
    });
    this->properties = Methods::shared_properties();
    this->index_accessor = {wrap<&Methods::get_index>, nullptr};
}

// Joins the query's text and the ordering's text with one space, which is added whatever the
// ordering gives.
template <typename T>
void ResultsClass<T>::description(ContextType ctx, ObjectType this_object, Args& args, Return& result)
{
    args.validate_maximum(0);
    auto& results = Methods::collection(ctx, this_object);
    Query query = results.get_query();
    ViewDescriptorChain ordering(results.get_descriptor_ordering());
    result.set(query.get_description() + " " + ordering.get_description(*query.get_table()));
}

// The name, the element type and the transaction are all checked before the first write, so a call
// refused for one of them has changed nothing. The checks run for empty results too.
template <typename T>
void ResultsClass<T>::update(ContextType ctx, ObjectType this_object, Args& args, Return&)
{
    args.validate_maximum(2);
    std::string name = Value<T>::validated_to_string(ctx, args[0], "property");
    auto& results = Methods::collection(ctx, this_object);
    if (!collection_detail::holds_objects(results.get_type()))
        throw std::invalid_argument(util::format("No such property: %1", name));
    const ObjectSchema& object_schema = results.get_object_schema();
    // Found as an assignment finds it, so that every name accepted here is
    // written.
    if (!ScriptProperties<T>::of(object_schema)->find(String<T>(name)))
        throw std::invalid_argument(util::format("No such property: %1", name));
    auto& tessel = results.get_tessel();
    if (!tessel->is_in_transaction())
        throw std::runtime_error("Can only 'update' objects within a transaction.");
    // From the last to the first, so that objects leaving live results do
    // not shift the ones still to come.
    String<T> property_name(name);
    // The size is taken once, before any write. With three results the indexes are 2, 1, 0: if
    // writing 2 takes that object out, 1 and 0 still name the same objects.
    size_t size = results.size();
    for (size_t i = 0; i < size; ++i) {
        Row row = results.template get<Row>(size - 1 - i);
        // Going through a script object gives the value the same handling as an assignment made by
        // the script.
        ObjectType object = TesselObjectClass<T>::create_instance(ctx, tessel::Object(tessel, object_schema, std::move(row)));
        TesselObjectClass<T>::set_property(ctx, object, property_name, args[1]);
    }
}

// A string is short for an object with only a name. For an object, the keys are all checked before
// any is read, and the comparison is exact, so a key such as "timetolive" is refused rather than
// ignored.
template <typename T>
partial_sync::SubscriptionOptions ResultsClass<T>::subscription_options(ContextType ctx, tessel::Results& results,
                                                                       ValueType value)
{
    using Object = js::Object<T>;
    static const char* const keys[] = {"name", "update", "timeToLive", "includeLinkingObjects"};
    partial_sync::SubscriptionOptions options;
    if (Value<T>::is_string(ctx, value)) {
        options.user_provided_name = Value<T>::to_string(ctx, value).str();
        return options;
    }
    ObjectType object = Value<T>::validated_to_object(ctx, value);
    // The copied name array is owned here and nothing releases it by itself, hence the release
    // before the throw as well as after the loop.
    JSPropertyNameArrayRef names = JSObjectCopyPropertyNames(ctx, object);
    size_t count = JSPropertyNameArrayGetCount(names);
    for (size_t i = 0; i < count; ++i) {
        std::string key = String<T>(JSPropertyNameArrayGetNameAtIndex(names, i)).str();
        if (std::find(std::begin(keys), std::end(keys), key) == std::end(keys)) {
            JSPropertyNameArrayRelease(names);
            throw std::logic_error("Unexpected property in subscription options: '" + key + "'.");
        }
    }
    JSPropertyNameArrayRelease(names);

    // Undefined becomes nullptr, which skips the option and leaves its default. Null is not
    // skipped and goes on to the option's own validation.
    auto read = [&](const char* key) {
        ValueType v = Object::get_property(ctx, object, String<T>(key));
        return Value<T>::is_undefined(ctx, v) ? nullptr : v;
    };
    if (ValueType v = read("name"))
        options.user_provided_name = Value<T>::validated_to_string(ctx, v, "name").str();
    if (ValueType v = read("update"))
        options.update = Value<T>::validated_to_boolean(ctx, v, "update");
    // Read as an integer property is: cut toward zero and saturated.
    if (ValueType v = read("timeToLive"))
        options.time_to_live = saturated_int64(Value<T>::validated_to_number(ctx, v, "timeToLive"));
    if (ValueType v = read("includeLinkingObjects")) {
        ObjectType paths = Value<T>::validated_to_array(ctx, v, "includeLinkingObjects");
        parser::KeyPathAliasMap mapping;
        fill_key_path_aliases(mapping, *results.get_tessel());
        TableRef table = results.get_query().get_table();
        ViewDescriptorChain collected;
        uint32_t length = Object::validated_get_length(ctx, paths);
        for (uint32_t i = 0; i < length; ++i) {
            std::string path = Value<T>::validated_to_string(ctx, Object::get_property(ctx, paths, i));
            parser::OrderingClauses clauses = parser::parse_include_keypaths(path);
            // Each path gets a chain of its own, so that what is appended to the collected
            // includes comes from that path alone.
            ViewDescriptorChain chain;
            query_builder::build_ordering(chain, table, clauses, mapping);
            collected.append_include(chain.merged_include());
        }
        // The inclusions are left at their default unless the paths collected something to
        // include.
        if (collected.will_apply_include())
            options.inclusions = collected.merged_include();
    }
    return options;
}

// Without an argument the default options are used; an explicit undefined counts as an argument
// and is validated as an object.
template <typename T>
void ResultsClass<T>::subscribe(ContextType ctx, ObjectType this_object, Args& args, Return& result)
{
    args.validate_maximum(1);
    auto& results = Methods::collection(ctx, this_object);
    partial_sync::SubscriptionOptions options;
    if (args.count == 1)
        options = subscription_options(ctx, results, args[0]);
    // Copied before the options are moved away, because the script's subscription object is given
    // the name as well.
    util::Optional<std::string> name = options.user_provided_name;
    auto subscription = partial_sync::subscribe(results, std::move(options));
    result.set(T::template ObjectWrap<SubscriptionClass<T>>::create_instance(
        ctx, new Subscription<T>(std::move(subscription), std::move(name))));
}

template struct ResultsClass<jsc::Types>;

} // namespace tessel::js
