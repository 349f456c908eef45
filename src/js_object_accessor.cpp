/*
 * Turns script values into what the object store writes, and stored objects, lists and results
 * into script values. During a create, value_for_property reads one property of the source, tests
 * it and notes its kind in the accessor, so that the null and date tests of the read that follows
 * need no new call into the engine. Links go through read_row, which may start a nested create
 * with this same accessor. The static functions need no accessor: value_fits_property_type judges
 * a value against a property type, and property_type_error words the refusal with the help of
 * describe.
 */
#include <js_object_accessor.hpp>

#include <js_list.hpp>
#include <js_object.hpp>
#include <js_results.hpp>

namespace tessel::js {

// Compares the wrapped lists, not the script objects, so a second script object over the same list
// also matches. An array or a Results never does, whatever it holds.
template <typename T>
bool NativeAccessor<T>::is_same_list(ValueType value, const tessel::List& list)
{
    using ListWrap = typename T::template ObjectWrap<ListClass<T>>;
    if (!ListWrap::has_instance(m_context, value))
        return false;
    return *ListWrap::get_internal(m_context, Value::to_object(m_context, value)) == list;
}

// The returned array keeps the elements as they were at the call: later writes to the live
// collection change neither its length nor its order.
template <typename T>
auto NativeAccessor<T>::detached_list_value(ValueType value) -> ValueType
{
    using ListWrap = typename T::template ObjectWrap<ListClass<T>>;
    using ResultsWrap = typename T::template ObjectWrap<ResultsClass<T>>;
    if (!ListWrap::has_instance(m_context, value) && !ResultsWrap::has_instance(m_context, value))
        return value;
    ObjectType source = Value::to_object(m_context, value);
    uint32_t length = Object::validated_get_length(m_context, source);
    JSValueRef exception = nullptr;
    ObjectType copy = JSObjectMakeArray(m_context, 0, nullptr, &exception);
    jsc::throw_if_exception(m_context, exception);
    // Each element goes into the array as soon as it is read, where the
    // collector finds it.
    for (uint32_t i = 0; i < length; ++i)
        Object::set_property(m_context, copy, i, Object::get_property(m_context, source, i));
    return copy;
}

template <typename T>
auto NativeAccessor<T>::box(tessel::Object v) const -> ValueType
{
    return TesselObjectClass<T>::create_instance(m_context, std::move(v));
}

template <typename T>
auto NativeAccessor<T>::box(tessel::List v) const -> ValueType
{
    return ListClass<T>::create_instance(m_context, std::move(v));
}

template <typename T>
auto NativeAccessor<T>::box(tessel::Results v) const -> ValueType
{
    return ResultsClass<T>::create_instance(m_context, std::move(v));
}

// Has three outcomes: a stored object of this handle gives its own row and nothing is written;
// under Skip, anything else throws; under the other modes, an object of another handle is treated
// like a plain one and its properties are read by name into a create.
template <typename T>
Row NativeAccessor<T>::read_row(ValueType v, UpdateMode mode, size_t current_row)
{
    using ObjectWrap = typename T::template ObjectWrap<TesselObjectClass<T>>;
    ObjectType object = Value::validated_to_object(m_context, v);
    if (ObjectWrap::has_instance(m_context, object)) {
        tessel::Object* stored = ObjectWrap::get_internal(m_context, object);
        // Handles are compared, not files, so an object reached through a second handle takes the
        // path below.
        if (stored->tessel() == m_tessel)
            return stored->row();
        if (mode == UpdateMode::Skip)
            throw std::runtime_error("Tessel object is from another Tessel");
    }
    else if (mode == UpdateMode::Skip) {
        throw NonTesselObjectException();
    }
    // The schema is null when the accessor was made for a link whose type the schema lacks. This
    // has to be tested before the dereferences below.
    if (!m_object_schema)
        throw std::logic_error("Object type of the link is not in the schema");

    // An array stands for an object given by position and is first turned into one with named
    // properties, because value_for_property reads by name.
    ValueType source = v;
    if (Value::is_array(m_context, v))
        source = object_from_value_array(m_context, *m_object_schema, object);
    Row row;
    // The create is handed this accessor and calls back into it for the new object's properties,
    // so the value and kind noted for the link itself may be replaced by the time it returns.
    tessel::Object::create(*this, m_tessel, *m_object_schema, source, mode, current_row, &row);
    return row;
}

// Gives none only for undefined, which counts as not given. Null is a value: it is tested like any
// other, and then returned or refused.
template <typename T>
auto NativeAccessor<T>::value_for_property(ValueType value, const Property& property, size_t index) -> OptionalValue
{
    // A create reads every property of the same value.
    if (value != m_properties_of) {
        // Converted before the key is recorded: if the conversion throws, m_properties_of does not
        // name a value whose object was never stored.
        m_object_of_value = Value::validated_to_object(m_context, value);
        m_properties_of = value;
    }
    // Looked up once and kept for the accessor's lifetime, since its schema does not change.
    // Without a schema the name is made into a string on each read.
    if (!m_properties && m_object_schema)
        m_properties = ScriptProperties<T>::of(*m_object_schema);
    const String<T>* name = m_properties ? m_properties->persisted_name(property, index) : nullptr;
    ValueType member = name ? Object::get_property(m_context, m_object_of_value, *name)
                            : Object::get_property(m_context, m_object_of_value, String<T>(script_name(property)));
    JSType kind = JSValueGetType(m_context, member);
    m_classified = member;
    m_kind = kind;
    // Cleared before any return or throw below, so that a date noted for the previous property
    // cannot vouch for this one.
    m_known_date = nullptr;
    if (kind == kJSTypeUndefined)
        return util::none;
    // A single value is judged by the kind already fetched; an array type needs the full test,
    // which may read each element.
    bool fits = is_array(property.type)
                    ? value_fits_property_type(m_context, member, property.type, property.object_type)
                    : kind_fits(m_context, member, kind, property.type);
    if (!fits)
        throw property_type_error(m_object_schema ? m_object_schema->name : std::string(), property, m_context,
                                  member);
    // The test just made is the one reading the date would repeat.
    if (base_type(property.type) == StoredType::Date && !is_array(property.type) && kind == kJSTypeObject)
        m_known_date = member;
    return member;
}

template <typename T>
bool NativeAccessor<T>::one_value_fits(ContextType ctx, ValueType v, StoredType type)
{
    return kind_fits(ctx, v, JSValueGetType(ctx, v), type);
}

// Judges by kind and converts nothing: the string '5' does not fit an Int, while 2.7 does and is
// cut to 2 by read_int.
template <typename T>
bool NativeAccessor<T>::kind_fits(ContextType ctx, ValueType v, JSType kind, StoredType type)
{
    if (is_nullable(type) && (kind == kJSTypeNull || kind == kJSTypeUndefined))
        return true;
    switch (base_type(type)) {
        case StoredType::Bool:
            return kind == kJSTypeBoolean;
        case StoredType::Int:
        case StoredType::Float:
        case StoredType::Double:
            return kind == kJSTypeNumber;
        case StoredType::String:
            return kind == kJSTypeString;
        case StoredType::Data:
            // Any string passes here. Whether it is valid base64 shows only in read_binary, which
            // throws if it is not.
            return Value::is_binary(ctx, v) || kind == kJSTypeString;
        case StoredType::Date:
            return Value::is_date(ctx, v) || kind == kJSTypeString;
        case StoredType::Object:
            // Whether the value can become a link is left to read_row, which knows the handle and
            // the update mode.
            return true;
        default:
            // Any, and linking objects, which no single value stands for.
            return false;
    }
}

// Live collections are judged by their declared element type, without reading an element; a script
// array is judged by its contents.
template <typename T>
bool NativeAccessor<T>::value_fits_property_type(ContextType ctx, ValueType v, StoredType type,
                                                 const std::string& object_type)
{
    if (!is_array(type))
        return one_value_fits(ctx, v, type);

    // Nullability must match exactly. A live list of plain ints does not fit a list of nullable
    // ints, though a script array of the same numbers does.
    auto same_elements = [&](StoredType element, StringData element_object_type) {
        if (base_type(element) != base_type(type) || is_nullable(element) != is_nullable(type))
            return false;
        return base_type(type) != StoredType::Object || element_object_type == object_type;
    };
    using ResultsWrap = typename T::template ObjectWrap<ResultsClass<T>>;
    using ListWrap = typename T::template ObjectWrap<ListClass<T>>;
    if (ResultsWrap::has_instance(ctx, v)) {
        auto* results = ResultsWrap::get_internal(ctx, Value::to_object(ctx, v));
        return same_elements(results->get_type(), results->get_object_type());
    }
    if (ListWrap::has_instance(ctx, v)) {
        auto* list = ListWrap::get_internal(ctx, Value::to_object(ctx, v));
        StoredType element = list->get_type();
        return same_elements(element, base_type(element) == StoredType::Object
                                          ? StringData(list->get_object_schema().name)
                                          : StringData());
    }
    if (base_type(type) == StoredType::LinkingObjects) {
        // Nothing may be assigned to one; an empty array changes nothing.
        if (!Value::is_array(ctx, v))
            return false;
        return Object::validated_get_length(ctx, Value::to_object(ctx, v)) == 0;
    }
    if (!Value::is_array(ctx, v))
        return false;
    // Reading the elements would decide nothing, as kind_fits takes every value for an Object.
    if (base_type(type) == StoredType::Object)
        return true;

    ObjectType array = Value::to_object(ctx, v);
    uint32_t length = Object::validated_get_length(ctx, array);
    // Only the array flag is removed, so the elements keep the list's nullability: [1, null] fits
    // a list of nullable ints and fails at index 1 for plain ones.
    StoredType element = type & ~StoredType::Array;
    for (uint32_t i = 0; i < length; ++i) {
        if (!one_value_fits(ctx, Object::get_property(ctx, array, i), element))
            return false;
    }
    return true;
}

template <typename T>
void NativeAccessor<T>::check_list_element(ContextType ctx, const tessel::List& list, ValueType v)
{
    StoredType element = list.get_type();
    bool objects = base_type(element) == StoredType::Object;
    // The object schema is asked for only when the elements are objects; for other lists the error
    // names the element type instead.
    std::string object_type = objects ? list.get_object_schema().name : std::string();
    if (!value_fits_property_type(ctx, v, element, object_type))
        throw TypeErrorException("Property", objects ? object_type : std::string(property_type_name(element)),
                                 Value::to_string(ctx, v).str());
}

// Returns the exception so that the throw stands at the caller. For the text ten, the message ends
// in: got 'string' ('ten').
template <typename T>
TypeErrorException NativeAccessor<T>::property_type_error(const std::string& object_type, const Property& property,
                                                          ContextType ctx, ValueType v)
{
    return TypeErrorException(util::format("%1.%2 must be of type '%3', got '%4' (%5)", object_type, property.name,
                                           js_type_name_for_property_type(property), script_type_of(ctx, v),
                                           describe(ctx, v)));
}

// Arrays and dates both come out as "object", and null as "null", unlike the script's own typeof.
template <typename T>
const char* NativeAccessor<T>::script_type_of(ContextType ctx, ValueType v) noexcept
{
    switch (JSValueGetType(ctx, v)) {
        case kJSTypeUndefined:
            return "undefined";
        case kJSTypeNull:
            return "null";
        case kJSTypeBoolean:
            return "boolean";
        case kJSTypeNumber:
            return "number";
        case kJSTypeString:
            return "string";
        case kJSTypeObject:
            return "object";
        case kJSTypeSymbol:
            return "symbol";
        default:
            return "null";
    }
}

template <typename T>
std::string NativeAccessor<T>::describe(ContextType ctx, ValueType v)
{
    std::string out;
    std::vector<const void*> open;
    describe_into(ctx, v, out, open);
    return out;
}

// Appends to out and calls itself for array elements and properties. The open vector holds two
// entries for each stored object now being described, its table and then its row index cast to a
// pointer, so entries are pushed, compared and dropped in pairs.
template <typename T>
void NativeAccessor<T>::describe_into(ContextType ctx, ValueType v, std::string& out, std::vector<const void*>& open)
{
    using ObjectWrap = typename T::template ObjectWrap<TesselObjectClass<T>>;
    if (Value::is_null(ctx, v)) {
        out += "null";
        return;
    }
    if (Value::is_undefined(ctx, v)) {
        out += "undefined";
        return;
    }
    if (Value::is_array(ctx, v)) {
        ObjectType array = Value::to_object(ctx, v);
        uint32_t length = Object::validated_get_length(ctx, array);
        out += '[';
        for (uint32_t i = 0; i < length; ++i) {
            if (i)
                out += ", ";
            describe_into(ctx, Object::get_property(ctx, array, i), out, open);
        }
        out += ']';
        return;
    }
    if (ObjectWrap::has_instance(ctx, v)) {
        tessel::Object* stored = ObjectWrap::get_internal(ctx, Value::to_object(ctx, v));
        const ObjectSchema& schema = stored->get_object_schema();
        out += schema.name;
        // Links may form a cycle: an object already being described is
        // named by its type alone.
        const void* identity = stored->is_valid() ? stored->row().get_table() : nullptr;
        size_t row = stored->is_valid() ? stored->row().get_index() : npos;
        for (size_t i = 0; i + 1 < open.size(); i += 2) {
            if (open[i] == identity && open[i + 1] == reinterpret_cast<const void*>(row))
                return;
        }
        // An object that is no longer valid has no properties to read, so its type name is all
        // that is written.
        if (!stored->is_valid())
            return;
        open.push_back(identity);
        open.push_back(reinterpret_cast<const void*>(row));
        // Properties are read through the object's own handle and schema, which may differ from
        // those of the value that led here.
        NativeAccessor accessor(ctx, stored->tessel(), &schema);
        out += '{';
        bool first = true;
        for (auto& property : schema.persisted_properties) {
            if (!first)
                out += ", ";
            first = false;
            describe_into(ctx, stored->template get_property_value<ValueType>(accessor, property.name), out, open);
        }
        out += '}';
        // Dropped once the object is done, so only an object inside itself is shortened. If two
        // properties link to the same object, it is written in full both times.
        open.resize(open.size() - 2);
        return;
    }
    if (Value::is_string(ctx, v)) {
        out += '\'';
        out += Value::to_string(ctx, v).str();
        out += '\'';
        return;
    }
    // Numbers, booleans, dates, plain objects and live collections end here, in the script's own
    // conversion to a string.
    out += Value::to_string(ctx, v).str();
}

// The header declares this instantiation extern, so the member definitions above reach other files
// only through this line.
template class NativeAccessor<jsc::Types>;

} // namespace tessel::js
