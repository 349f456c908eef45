#ifndef TESSEL_JS_OBJECT_ACCESSOR_HPP
#define TESSEL_JS_OBJECT_ACCESSOR_HPP

#include <js_script_properties.hpp>
#include <js_tessel.hpp>

#include <list.hpp>
#include <object_accessor.hpp>
#include <object_schema.hpp>
#include <results.hpp>

#include <tessel/util/base64.hpp>
#include <tessel/util/optional.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tessel::js {

// What a write that may create objects does with a plain object (or an
// object of another handle) given for an object: the object store's policy.
using UpdateMode = tessel::CreatePolicy;
using StoredType = tessel::PropertyType;

// A plain object given where only stored objects of this handle are taken.
class NonTesselObjectException : public std::logic_error {
public:
    NonTesselObjectException()
        : std::logic_error("Object is not a Tessel object")
    {
    }
};

// A number as an integer property stores it: cut toward zero, and saturated
// at the limits (infinities included) instead of overflowing.
inline int64_t saturated_int64(double d) noexcept
{
    constexpr double limit = 9223372036854775808.0; // 2^63
    if (d >= limit)
        return std::numeric_limits<int64_t>::max();
    if (d < -limit)
        return std::numeric_limits<int64_t>::min();
    return int64_t(d);
}

// A script date's time value (milliseconds) as seconds and nanoseconds,
// both carrying the sign of the value.
inline Timestamp timestamp_from_milliseconds(double ms)
{
    int64_t seconds = saturated_int64(std::trunc(ms / 1000));
    int64_t nanoseconds = (saturated_int64(ms) % 1000) * 1000000;
    return Timestamp(seconds, int32_t(nanoseconds));
}

inline double milliseconds_from_timestamp(Timestamp t) noexcept
{
    return double(t.get_seconds()) * 1000 + double(t.get_nanoseconds() / 1000000);
}

// Converts between script values and stored values for the object store's
// accessor templates. Made on the stack for one operation; script thread
// only. String and byte views it returns point into its own buffers and last
// until the next read of the same kind.
template <typename T>
class NativeAccessor {
public:
    using ContextType = typename T::ContextType;
    using ValueType = typename T::ValueType;
    using ObjectType = typename T::ObjectType;
    using Value = js::Value<T>;
    using Object = js::Object<T>;
    using OptionalValue = util::Optional<ValueType>;

    NativeAccessor(ContextType ctx, std::shared_ptr<tessel::Tessel> tessel, const ObjectSchema* object_schema)
        : m_context(ctx)
        , m_tessel(std::move(tessel))
        , m_object_schema(object_schema)
    {
    }
    NativeAccessor(ContextType ctx, const tessel::List& list)
        : m_context(ctx)
        , m_tessel(list.get_tessel())
        , m_object_schema(base_type(list.get_type()) == StoredType::Object ? &list.get_object_schema() : nullptr)
    {
    }
    // For the target of a link or of a list of links.
    NativeAccessor(NativeAccessor& parent, const Property& property)
        : m_context(parent.m_context)
        , m_tessel(parent.m_tessel)
    {
        auto& schema = m_tessel->schema();
        auto it = schema.find(property.object_type);
        m_object_schema = it == schema.end() ? nullptr : &*it;
    }

    ContextType context() const noexcept
    {
        return m_context;
    }
    const std::shared_ptr<tessel::Tessel>& tessel() const noexcept
    {
        return m_tessel;
    }
    const ObjectSchema* object_schema() const noexcept
    {
        return m_object_schema;
    }

    // Reads of script values; the nullable ones give none for null and
    // undefined.
    bool is_null(ValueType v) const noexcept
    {
        JSType kind = kind_of(v);
        return kind == kJSTypeNull || kind == kJSTypeUndefined;
    }
    ValueType null_value() const noexcept
    {
        return Value::from_null(m_context);
    }

    bool read_bool(ValueType v)
    {
        return Value::validated_to_boolean(m_context, v, "Property");
    }
    int64_t read_int(ValueType v)
    {
        return saturated_int64(Value::validated_to_number(m_context, v, "Property"));
    }
    float read_float(ValueType v)
    {
        return float(Value::validated_to_number(m_context, v, "Property"));
    }
    double read_double(ValueType v)
    {
        return Value::validated_to_number(m_context, v, "Property");
    }
    template <typename R>
    util::Optional<R> read_optional(ValueType v, R (NativeAccessor::*read)(ValueType))
    {
        if (is_null(v))
            return util::none;
        return (this->*read)(v);
    }
    StringData read_string(ValueType v)
    {
        if (is_null(v))
            return StringData();
        String<T> text = Value::validated_to_string(m_context, v, "Property");
        ptrdiff_t size = text.copy_into(m_short_string, sizeof m_short_string);
        if (size >= 0)
            return StringData(m_short_string, size_t(size));
        text.str_into(m_string_buffer);
        return StringData(m_string_buffer.data(), m_string_buffer.size());
    }
    BinaryData read_binary(ValueType v)
    {
        if (is_null(v))
            return BinaryData();
        if (Value::is_string(m_context, v)) {
            std::string text = Value::to_string(m_context, v);
            m_binary_buffer.assign(util::base64_decoded_size(text.size()), '\0');
            auto size = util::base64_decode(StringData(text.data(), text.size()), m_binary_buffer.data(),
                                            m_binary_buffer.size());
            if (!size)
                throw std::runtime_error("Attempting to populate BinaryData from string that is not valid base64");
            m_binary_buffer.resize(*size);
        }
        else {
            OwnedBinaryBuffer bytes = Value::to_binary(m_context, v);
            m_binary_buffer.assign(bytes.data.get(), bytes.size);
        }
        return BinaryData(m_binary_buffer.data(), m_binary_buffer.size());
    }
    Timestamp read_timestamp(ValueType v)
    {
        if (is_null(v))
            return Timestamp();
        ObjectType date = v == m_known_date ? Value::as_object(v) : validated_to_date(m_context, v, "date");
        return timestamp_from_milliseconds(Value::to_number(m_context, date));
    }
    // The row a script value names in the accessor's object type: a stored
    // object of this handle as it is, anything else created or updated as
    // the mode allows.
    Row read_row(ValueType v, UpdateMode mode, size_t current_row = npos);

    // A string is first made into a date; anything else must be a Date.
    static ObjectType validated_to_date(ContextType ctx, ValueType v, const char* name = nullptr)
    {
        if (Value::is_string(ctx, v)) {
            JSValueRef exception = nullptr;
            JSObjectRef date = JSObjectMakeDate(ctx, 1, &v, &exception);
            jsc::throw_if_exception(ctx, exception);
            return date;
        }
        if (!Value::is_date(ctx, v))
            throw TypeErrorException(name, "date", Value::to_string(ctx, v).str());
        return Value::to_object(ctx, v);
    }

    // The object store's accessor interface.
    template <typename R>
    R unbox(ValueType v, UpdateMode mode = UpdateMode::Skip, size_t current_row = npos);

    OptionalValue value_for_property(ValueType object, const Property& property, size_t index);
    // The default the script's schema declared, untested: it goes through
    // the same reads as any value.
    OptionalValue default_value_for_property(const ObjectSchema& object_schema, const Property& property)
    {
        auto* delegate = dynamic_cast<TesselDelegate<T>*>(m_tessel->m_binding_context.get());
        if (!delegate)
            return util::none;
        // Read where they are kept: a copy of the type's defaults would hold
        // and let go every default from the collector, each a call under the
        // engine's lock, for every value a create leaves out.
        const ObjectDefaults<T>& defaults = delegate->m_defaults[object_schema.name];
        auto it = defaults.find(script_name(property));
        if (it == defaults.end())
            return util::none;
        return ValueType(it->second);
    }
    // A plain object of an array given by position, the persisted properties
    // in schema order.
    static ObjectType object_from_value_array(ContextType ctx, const ObjectSchema& object_schema,
                                              ObjectType array)
    {
        auto& properties = object_schema.persisted_properties;
        uint32_t length = Object::validated_get_length(ctx, array);
        if (length != properties.size())
            throw std::runtime_error("Array must contain values for all object properties");
        ObjectType by_name = Object::create_empty(ctx);
        for (uint32_t i = 0; i < length; ++i) {
            auto& property = properties[i];
            Object::set_property(ctx, by_name,
                                 String<T>(property.public_name.empty() ? property.name : property.public_name),
                                 Object::get_property(ctx, array, i));
        }
        return by_name;
    }
    // Whether the value is a script List over `list` itself.
    bool is_same_list(ValueType value, const tessel::List& list);
    // A live collection's elements as a new array; any other value as it is.
    ValueType detached_list_value(ValueType value);
    template <typename Func>
    void enumerate_list(ValueType value, Func&& fn)
    {
        ObjectType array = Value::validated_to_object(m_context, value);
        uint32_t length = Object::validated_get_length(m_context, array);
        for (uint32_t i = 0; i < length; ++i)
            fn(Object::get_property(m_context, array, i));
    }

    ValueType box(bool v) const noexcept
    {
        return Value::from_boolean(m_context, v);
    }
    ValueType box(int64_t v) const noexcept
    {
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
    ValueType box(StringData v) const
    {
        return box_text(m_context, v, [&]() -> Allocator& { return m_tessel->read_group().get_alloc(); });
    }
    // The stored text whole, by its length, zero bytes included. Text whose
    // bytes are not UTF-8 a script cannot hold, and every script write
    // stores UTF-8, so it is damage. It refuses (through the allocator
    // `alloc()` the text was read through, asked only then) rather than hand
    // the script a value the file does not hold.
    template <typename Alloc>
    static ValueType box_text(ContextType ctx, StringData v, Alloc&& alloc)
    {
        if (v.is_null())
            return Value::from_null(ctx);
        String<T> made = String<T>::from_strict_utf8(v.data(), v.size());
        if (TESSEL_UNLIKELY(!static_cast<JSStringRef>(made)))
            refuse_text_not_utf8(alloc());
        return Value::from_string(ctx, made);
    }
    ValueType box(BinaryData v) const
    {
        if (v.is_null())
            return null_value();
        return Value::from_binary(m_context, v.data(), v.size());
    }
    ValueType box(Timestamp v) const
    {
        if (v.is_null())
            return null_value();
        JSValueRef ms = Value::from_number(m_context, milliseconds_from_timestamp(v));
        JSValueRef exception = nullptr;
        JSObjectRef date = JSObjectMakeDate(m_context, 1, &ms, &exception);
        jsc::throw_if_exception(m_context, exception);
        return date;
    }
    ValueType box(tessel::Object v) const;
    ValueType box(tessel::List v) const;
    ValueType box(tessel::Results v) const;
    ValueType box(Mixed) const
    {
        throw std::runtime_error("'Any' type is unsupported");
    }

    std::string print(ValueType v)
    {
        return describe(m_context, v);
    }

    // Whether a script value may be given for a property of this type.
    static bool value_fits_property_type(ContextType ctx, ValueType v, StoredType type,
                                         const std::string& object_type);
    static void check_list_element(ContextType ctx, const tessel::List& list, ValueType v);
    static TypeErrorException property_type_error(const std::string& object_type, const Property& property,
                                                  ContextType ctx, ValueType v);
    static const char* script_type_of(ContextType ctx, ValueType v) noexcept;
    static std::string describe(ContextType ctx, ValueType v);

private:
    [[noreturn]] __attribute__((noinline, cold)) static void refuse_text_not_utf8(Allocator& alloc)
    {
        alloc.refuse_damage("a text whose bytes are not UTF-8");
    }
    static void describe_into(ContextType ctx, ValueType v, std::string& out, std::vector<const void*>& open);
    static bool one_value_fits(ContextType ctx, ValueType v, StoredType type);
    // As one_value_fits, for `v` of the engine's kind `kind`.
    static bool kind_fits(ContextType ctx, ValueType v, JSType kind, StoredType type);

    JSType kind_of(ValueType v) const noexcept
    {
        return v == m_classified ? m_kind : JSValueGetType(m_context, v);
    }

    ContextType m_context;
    std::shared_ptr<tessel::Tessel> m_tessel;
    const ObjectSchema* m_object_schema = nullptr;
    std::shared_ptr<const ScriptProperties<T>> m_properties;
    ValueType m_properties_of = nullptr;
    ObjectType m_object_of_value = nullptr;
    // A create asks about each value it reads several times (absent, null,
    // of the property's type, then as it is converted), each time a call
    // into the engine. The value value_for_property gave last is kept with
    // its kind, and with whether it is a date, for as long as the caller
    // holds that value: until the next property is read.
    ValueType m_classified = nullptr;
    JSType m_kind = kJSTypeNull;
    ValueType m_known_date = nullptr;
    // Most strings read are short: their text stays in the accessor, which
    // lives on the stack, rather than in a buffer it allocates per create.
    char m_short_string[128];
    std::string m_string_buffer;
    std::string m_binary_buffer;
};

template <typename T>
template <typename R>
R NativeAccessor<T>::unbox(ValueType v, UpdateMode mode, size_t current_row)
{
    if constexpr (std::is_same_v<R, bool>)
        return read_bool(v);
    else if constexpr (std::is_same_v<R, int64_t>)
        return read_int(v);
    else if constexpr (std::is_same_v<R, float>)
        return read_float(v);
    else if constexpr (std::is_same_v<R, double>)
        return read_double(v);
    else if constexpr (std::is_same_v<R, util::Optional<bool>>)
        return read_optional(v, &NativeAccessor::read_bool);
    else if constexpr (std::is_same_v<R, util::Optional<int64_t>>)
        return read_optional(v, &NativeAccessor::read_int);
    else if constexpr (std::is_same_v<R, util::Optional<float>>)
        return read_optional(v, &NativeAccessor::read_float);
    else if constexpr (std::is_same_v<R, util::Optional<double>>)
        return read_optional(v, &NativeAccessor::read_double);
    else if constexpr (std::is_same_v<R, StringData>)
        return read_string(v);
    else if constexpr (std::is_same_v<R, BinaryData>)
        return read_binary(v);
    else if constexpr (std::is_same_v<R, Timestamp>)
        return read_timestamp(v);
    else if constexpr (std::is_same_v<R, Row>)
        return read_row(v, mode, current_row);
    else if constexpr (std::is_same_v<R, Mixed>)
        throw std::runtime_error("'Any' type is unsupported");
    else
        static_assert(sizeof(R) == 0, "no read of this kind");
}

extern template class NativeAccessor<jsc::Types>;

} // namespace tessel::js

#endif // TESSEL_JS_OBJECT_ACCESSOR_HPP
