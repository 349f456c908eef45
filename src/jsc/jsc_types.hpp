#ifndef TESSEL_JSC_TYPES_HPP
#define TESSEL_JSC_TYPES_HPP

#include <js_types.hpp>

#include <JavaScriptCore/JavaScript.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace tessel::jsc {

template <typename ClassType>
class ObjectWrap;

// The kinds of JavaScriptCore handle the binding's templates are written
// against, and the engine callbacks that native members become.
struct Types {
    using ContextType = JSContextRef;
    using GlobalContextType = JSGlobalContextRef;
    using ValueType = JSValueRef;
    using ObjectType = JSObjectRef;
    using FunctionType = JSObjectRef;
    using StringType = JSStringRef;

    using FunctionCallback = JSObjectCallAsFunctionCallback;
    using PropertyGetterCallback = JSObjectGetPropertyCallback;
    using PropertySetterCallback = JSObjectSetPropertyCallback;
    using IndexPropertyGetterCallback = JSValueRef (*)(JSContextRef, JSObjectRef, uint32_t, JSValueRef*);
    using IndexPropertySetterCallback = bool (*)(JSContextRef, JSObjectRef, uint32_t, JSValueRef, JSValueRef*);
    using StringPropertyGetterCallback = JSObjectGetPropertyCallback;
    using StringPropertySetterCallback = JSObjectSetPropertyCallback;
    using StringPropertyEnumeratorCallback = JSObjectGetPropertyNamesCallback;

    // The class adapter (jsc/jsc_class.hpp).
    template <typename ClassType>
    using ObjectWrap = jsc::ObjectWrap<ClassType>;
};

static_assert(unsigned(js::PropertyAttributes::ReadOnly) == kJSPropertyAttributeReadOnly &&
              unsigned(js::PropertyAttributes::DontEnum) == kJSPropertyAttributeDontEnum &&
              unsigned(js::PropertyAttributes::DontDelete) == kJSPropertyAttributeDontDelete);

// The engine's 64-bit value format keeps numbers, booleans, null and
// undefined in the value reference itself: a 32-bit integer under a tag, any
// other number as its IEEE bits moved up by 2^49, and small constants for
// the rest. Made or read there they spare a call that takes the engine's
// lock, which a native callback has given up: a tenth of a microsecond per
// value, as much as a property read costs the engine itself. The format is
// the library's own business, so it is checked once against the library's
// conversions; in any other format the engine makes and reads every value.
namespace immediate {

constexpr uint64_t int32_tag = 0xfffe000000000000;
constexpr uint64_t double_offset = uint64_t(1) << 49;
constexpr uint64_t null_bits = 2;
constexpr uint64_t false_bits = 6;
constexpr uint64_t true_bits = 7;
constexpr uint64_t undefined_bits = 10;

// 1: the format is the one above; -1: it is not; 0: not checked yet.
inline std::atomic<int> g_state{0};

// Compares the format with the engine's, through `ctx`, and records the
// answer. Any thread that may use the context.
bool check(JSContextRef ctx) noexcept;

inline bool usable(JSContextRef ctx) noexcept
{
    int state = g_state.load(std::memory_order_relaxed);
    return state > 0 || (state == 0 && check(ctx));
}

inline uint64_t bits_of(JSValueRef v) noexcept
{
    return uint64_t(reinterpret_cast<uintptr_t>(v));
}

inline JSValueRef value_of(uint64_t bits) noexcept
{
    return reinterpret_cast<JSValueRef>(uintptr_t(bits));
}

inline bool is_number(JSValueRef v) noexcept
{
    return (bits_of(v) & int32_tag) != 0;
}

// `v` must be a number.
inline double number(JSValueRef v) noexcept
{
    uint64_t bits = bits_of(v);
    if ((bits & int32_tag) == int32_tag)
        return double(int32_t(uint32_t(bits)));
    bits -= double_offset;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// As the engine makes it: an integral value in 32 bits (but not -0) as an
// integer, every NaN as the one quiet NaN.
inline JSValueRef make_number(double d) noexcept
{
    if (d >= -2147483648.0 && d <= 2147483647.0) {
        int32_t i = int32_t(d);
        if (double(i) == d && (i != 0 || !std::signbit(d)))
            return value_of(int32_tag | uint32_t(i));
    }
    uint64_t bits = 0x7ff8000000000000;
    if (!std::isnan(d))
        std::memcpy(&bits, &d, sizeof bits);
    return value_of(bits + double_offset);
}

} // namespace immediate

// A new engine string of the UTF-8 `text`, owned by the caller, or null when
// `text` holds a byte sequence no UTF-8 has (a stray or missing continuation
// byte, an overlong form, a surrogate's code, beyond U+10FFFF).
JSStringRef string_from_utf8(const char* text, size_t size);
// Appends the UTF-8 text of `count` UTF-16 units to `out`; a lone surrogate
// becomes U+FFFD.
void append_utf8(const JSChar* units, size_t count, std::string& out);
// The UTF-8 size of those units.
size_t utf8_size(const JSChar* units, size_t count) noexcept;

} // namespace tessel::jsc

namespace tessel::js {

using JscTypes = jsc::Types;

// One reference to an engine string; the engine copies the text it is made
// from. A C string or a std::string the native side names things with is
// handed over as a C string, so it ends at its first zero byte. Stored text
// and a script's text go by length, converted here between UTF-8 and the
// engine's UTF-16 units, since the engine's own UTF-8 calls stop at a zero
// byte and at a lone surrogate: a zero is a character like any other, and a
// lone surrogate of a script's string comes out as U+FFFD, as the web's text
// encoders write it. Any thread that holds the engine's lock.
template <>
class String<JscTypes> {
public:
    String(const char* text)
        : m_str(JSStringCreateWithUTF8CString(text))
    {
    }
    String(const std::string& text)
        : String(text.c_str())
    {
    }
    // The string of `text`, or an empty handle when `text` is not UTF-8.
    static String from_strict_utf8(const char* text, size_t size)
    {
        return adopt(jsc::string_from_utf8(text, size));
    }
    // Takes a further reference to an existing engine string.
    String(JSStringRef str) noexcept
        : m_str(str ? JSStringRetain(str) : nullptr)
    {
    }
    String(const String& other) noexcept
        : String(other.m_str)
    {
    }
    // Takes over a reference the caller owns (one that a Copy or Create call
    // of the engine returned).
    static String adopt(JSStringRef str) noexcept
    {
        String s(nullptr, 0);
        s.m_str = str;
        return s;
    }
    String(String&& other) noexcept
        : m_str(std::exchange(other.m_str, nullptr))
    {
    }
    String& operator=(String other) noexcept
    {
        std::swap(m_str, other.m_str);
        return *this;
    }
    ~String()
    {
        if (m_str)
            JSStringRelease(m_str);
    }

    operator JSStringRef() const noexcept
    {
        return m_str;
    }
    operator std::string() const
    {
        return str();
    }
    std::string str() const;
    // The text into `out`, whose capacity is reused.
    void str_into(std::string& out) const;
    // The text into `out` of `capacity` bytes and its length, when it fits
    // there with a NUL after it; otherwise -1 and `out` as it was.
    ptrdiff_t copy_into(char* out, size_t capacity) const noexcept;

private:
    String(std::nullptr_t, int) noexcept
        : m_str(nullptr)
    {
    }

    JSStringRef m_str;
};

// Keeps a script value from the collector for as long as this handle lives,
// on the global context it was made in. `Ref` is the engine's value or object
// reference.
template <typename Ref>
class Protected {
public:
    Protected() noexcept = default;
    Protected(JSContextRef ctx, Ref value) noexcept
        : m_context(JSContextGetGlobalContext(ctx))
        , m_value(value)
    {
        if (m_value)
            JSValueProtect(m_context, m_value);
    }
    Protected(const Protected& other) noexcept
        : Protected(other.m_context, other.m_value)
    {
    }
    Protected(Protected&& other) noexcept
        : m_context(std::exchange(other.m_context, nullptr))
        , m_value(std::exchange(other.m_value, nullptr))
    {
    }
    Protected& operator=(Protected other) noexcept
    {
        std::swap(m_context, other.m_context);
        std::swap(m_value, other.m_value);
        return *this;
    }
    ~Protected()
    {
        if (m_value)
            JSValueUnprotect(m_context, m_value);
    }

    operator Ref() const noexcept
    {
        return m_value;
    }
    explicit operator bool() const noexcept
    {
        return m_value != nullptr;
    }
    JSGlobalContextRef context() const noexcept
    {
        return m_context;
    }

private:
    JSGlobalContextRef m_context = nullptr;
    Ref m_value = nullptr;
};

// A script value thrown through native code. It keeps the value alive so that
// the very same value reaches the script that called in.
template <>
class Exception<JscTypes> : public std::runtime_error {
public:
    Exception(JSContextRef ctx, JSValueRef value);

    // The value to hand the engine for a native exception: the thrown value
    // itself, or a new Error carrying the exception's text.
    static JSValueRef value(JSContextRef ctx, const std::exception& e);
    static JSValueRef value(JSContextRef ctx, const std::string& message);
    // The text a script is shown for a native exception: its message
    // without the call stack some exceptions carry for native logs.
    static std::string message(const std::exception& e);

    JSValueRef value() const noexcept
    {
        return m_value;
    }

private:
    Protected<JSValueRef> m_value;
};

template <>
struct Value<JscTypes> {
    using ValueType = JSValueRef;

    static bool is_undefined(JSContextRef ctx, JSValueRef v) noexcept
    {
        if (jsc::immediate::usable(ctx))
            return jsc::immediate::bits_of(v) == jsc::immediate::undefined_bits;
        return JSValueIsUndefined(ctx, v);
    }
    static bool is_null(JSContextRef ctx, JSValueRef v) noexcept
    {
        if (jsc::immediate::usable(ctx))
            return jsc::immediate::bits_of(v) == jsc::immediate::null_bits;
        return JSValueIsNull(ctx, v);
    }
    static bool is_valid(JSValueRef v) noexcept
    {
        return v != nullptr;
    }
    static bool is_boolean(JSContextRef ctx, JSValueRef v) noexcept
    {
        if (jsc::immediate::usable(ctx))
            return (jsc::immediate::bits_of(v) | 1) == jsc::immediate::true_bits;
        return JSValueIsBoolean(ctx, v);
    }
    static bool is_number(JSContextRef ctx, JSValueRef v) noexcept
    {
        if (jsc::immediate::usable(ctx))
            return jsc::immediate::is_number(v);
        return JSValueIsNumber(ctx, v);
    }
    static bool is_string(JSContextRef ctx, JSValueRef v) noexcept
    {
        return JSValueIsString(ctx, v);
    }
    static bool is_object(JSContextRef ctx, JSValueRef v) noexcept
    {
        return JSValueIsObject(ctx, v);
    }
    static bool is_function(JSContextRef ctx, JSValueRef v) noexcept;
    static bool is_constructor(JSContextRef ctx, JSValueRef v) noexcept;
    static bool is_array(JSContextRef ctx, JSValueRef v);
    static bool is_date(JSContextRef ctx, JSValueRef v);
    static bool is_binary(JSContextRef ctx, JSValueRef v);

    static JSValueRef from_undefined(JSContextRef ctx) noexcept
    {
        if (jsc::immediate::usable(ctx))
            return jsc::immediate::value_of(jsc::immediate::undefined_bits);
        return JSValueMakeUndefined(ctx);
    }
    static JSValueRef from_null(JSContextRef ctx) noexcept
    {
        if (jsc::immediate::usable(ctx))
            return jsc::immediate::value_of(jsc::immediate::null_bits);
        return JSValueMakeNull(ctx);
    }
    static JSValueRef from_boolean(JSContextRef ctx, bool b) noexcept
    {
        if (jsc::immediate::usable(ctx))
            return jsc::immediate::value_of(b ? jsc::immediate::true_bits : jsc::immediate::false_bits);
        return JSValueMakeBoolean(ctx, b);
    }
    static JSValueRef from_number(JSContextRef ctx, double d) noexcept
    {
        if (jsc::immediate::usable(ctx))
            return jsc::immediate::make_number(d);
        return JSValueMakeNumber(ctx, d);
    }
    static JSValueRef from_string(JSContextRef ctx, const String<JscTypes>& s) noexcept
    {
        return JSValueMakeString(ctx, s);
    }
    // Null stays null.
    static JSValueRef from_string_data(JSContextRef ctx, const char* s);
    // A new ArrayBuffer holding a copy of the bytes.
    static JSObjectRef from_binary(JSContextRef ctx, const void* data, size_t size);

    static String<JscTypes> to_string(JSContextRef ctx, JSValueRef v);
    static double to_number(JSContextRef ctx, JSValueRef v);
    static bool to_boolean(JSContextRef ctx, JSValueRef v) noexcept
    {
        return JSValueToBoolean(ctx, v);
    }
    static JSObjectRef to_object(JSContextRef ctx, JSValueRef v);
    // An object value is its object: the engine's conversion would return
    // the same reference after taking its lock, a tenth of a microsecond.
    static JSObjectRef as_object(JSValueRef object) noexcept
    {
        return const_cast<JSObjectRef>(object);
    }
    static OwnedBinaryBuffer to_binary(JSContextRef ctx, JSValueRef v);

    // Each accepts its kind only; anything else is a TypeErrorException
    // naming `name` (or "JS value").
    static JSObjectRef validated_to_object(JSContextRef ctx, JSValueRef v, const char* name = nullptr);
    static double validated_to_number(JSContextRef ctx, JSValueRef v, const char* name = nullptr);
    static String<JscTypes> validated_to_string(JSContextRef ctx, JSValueRef v, const char* name = nullptr);
    static bool validated_to_boolean(JSContextRef ctx, JSValueRef v, const char* name = nullptr);
    static JSObjectRef validated_to_array(JSContextRef ctx, JSValueRef v, const char* name = nullptr);
    static JSObjectRef validated_to_function(JSContextRef ctx, JSValueRef v, const char* name = nullptr);
    static JSObjectRef validated_to_constructor(JSContextRef ctx, JSValueRef v, const char* name = nullptr);
    static OwnedBinaryBuffer validated_to_binary(JSContextRef ctx, JSValueRef v, const char* name = nullptr);
};

template <>
struct Object<JscTypes> {
    using StringType = String<JscTypes>;

    static JSValueRef get_property(JSContextRef ctx, JSObjectRef object, const StringType& name);
    static JSValueRef get_property(JSContextRef ctx, JSObjectRef object, uint32_t index);
    static void set_property(JSContextRef ctx, JSObjectRef object, const StringType& name, JSValueRef value,
                             JSPropertyAttributes attributes = kJSPropertyAttributeNone);
    static void set_property(JSContextRef ctx, JSObjectRef object, uint32_t index, JSValueRef value);
    static JSObjectRef global(JSContextRef ctx) noexcept
    {
        return JSContextGetGlobalObject(ctx);
    }
    static JSObjectRef create_empty(JSContextRef ctx) noexcept
    {
        return JSObjectMake(ctx, nullptr, nullptr);
    }

    // The property read as the kind named; a failed check reads "Failed to
    // read <message>: <why>" when a message is given. A script exception from
    // the read itself passes unchanged.
    static JSObjectRef validated_get_object(JSContextRef ctx, JSObjectRef object, const StringType& name,
                                            const char* message = nullptr);
    static JSObjectRef validated_get_object(JSContextRef ctx, JSObjectRef object, uint32_t index,
                                            const char* message = nullptr);
    static JSObjectRef validated_get_function(JSContextRef ctx, JSObjectRef object, const StringType& name,
                                              const char* message = nullptr);
    // "length" as a count: negative gives 0, too large 4294967295, fractions
    // are cut.
    static uint32_t validated_get_length(JSContextRef ctx, JSObjectRef object);
    static JSObjectRef get_global_constructor(JSContextRef ctx, JSObjectRef global, const StringType& name,
                                              const char* message = nullptr);
    static JSValueRef call_method(JSContextRef ctx, JSObjectRef object, const StringType& name, size_t count,
                                  const JSValueRef arguments[]);
};

template <>
struct Function<JscTypes> {
    // Without a this object.
    static JSValueRef call(JSContextRef ctx, JSObjectRef function, size_t count, const JSValueRef arguments[])
    {
        return call(ctx, function, nullptr, count, arguments);
    }
    static JSValueRef call(JSContextRef ctx, JSObjectRef function, JSObjectRef this_object, size_t count,
                           const JSValueRef arguments[]);
    static JSObjectRef construct(JSContextRef ctx, JSObjectRef constructor, size_t count,
                                 const JSValueRef arguments[]);
};

// The result of one native member, empty (undefined to the script) until the
// member sets it.
template <>
class ReturnValue<JscTypes> {
public:
    explicit ReturnValue(JSContextRef ctx) noexcept
        : m_context(ctx)
    {
    }

    void set(JSValueRef value) noexcept
    {
        m_value = value;
    }
    void set(const std::string& text)
    {
        m_value = JSValueMakeString(m_context, String<JscTypes>(text));
    }
    void set(const char* text)
    {
        m_value = Value<JscTypes>::from_string_data(m_context, text);
    }
    void set(bool b) noexcept
    {
        m_value = Value<JscTypes>::from_boolean(m_context, b);
    }
    void set(double d) noexcept
    {
        m_value = Value<JscTypes>::from_number(m_context, d);
    }
    void set(int32_t n) noexcept
    {
        m_value = Value<JscTypes>::from_number(m_context, n);
    }
    void set(uint32_t n) noexcept
    {
        m_value = Value<JscTypes>::from_number(m_context, n);
    }
    void set_null() noexcept
    {
        m_value = Value<JscTypes>::from_null(m_context);
    }
    void set_undefined() noexcept
    {
        m_value = Value<JscTypes>::from_undefined(m_context);
    }

    // Null while nothing was set.
    JSValueRef get() const noexcept
    {
        return m_value;
    }

private:
    JSContextRef m_context;
    JSValueRef m_value = nullptr;
};

} // namespace tessel::js

namespace tessel::jsc {

using String = js::String<Types>;
using Value = js::Value<Types>;
using Object = js::Object<Types>;
using Function = js::Function<Types>;
using Exception = js::Exception<Types>;
using Arguments = js::Arguments<Types>;
using ReturnValue = js::ReturnValue<Types>;

// An engine call reported a script exception through its out-argument.
inline void throw_if_exception(JSContextRef ctx, JSValueRef exception)
{
    if (exception)
        throw Exception(ctx, exception);
}

} // namespace tessel::jsc

#endif // TESSEL_JSC_TYPES_HPP
