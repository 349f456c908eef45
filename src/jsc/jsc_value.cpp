#include <jsc/jsc_types.hpp>

#include <js_damaged_read.hpp>

#include <tessel/alloc_slab.hpp>
#include <tessel/util/backtrace.hpp>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <pthread.h>

namespace tessel::jsc {

namespace {

// The code point of the UTF-16 unit at `i` and the one after it when they
// pair; a lone surrogate reads as U+FFFD. Moves `i` past what it read.
inline uint32_t code_point_at(const JSChar* units, size_t count, size_t& i) noexcept
{
    uint32_t c = units[i++];
    if (c < 0xd800 || c >= 0xe000)
        return c;
    if (c < 0xdc00 && i < count && units[i] >= 0xdc00 && units[i] < 0xe000)
        return 0x10000 + ((c - 0xd800) << 10) + (units[i++] - 0xdc00);
    return 0xfffd;
}

inline size_t utf8_length_of(uint32_t c) noexcept
{
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// The code point of the UTF-8 sequence at `i`, moving `i` past it, or -1
// for a sequence no UTF-8 has.
inline int32_t decode_utf8_at(const unsigned char* text, size_t size, size_t& i) noexcept
{
    unsigned char lead = text[i++];
    if (lead < 0x80)
        return lead;
    size_t extra;
    uint32_t c;
    uint32_t least;
    if (lead >= 0xc2 && lead < 0xe0) {
        extra = 1;
        c = lead & 0x1f;
        least = 0x80;
    }
    else if (lead >= 0xe0 && lead < 0xf0) {
        extra = 2;
        c = lead & 0x0f;
        least = 0x800;
    }
    else if (lead >= 0xf0 && lead < 0xf5) {
        extra = 3;
        c = lead & 0x07;
        least = 0x10000;
    }
    else {
        return -1;
    }
    if (size - i < extra)
        return -1;
    for (size_t k = 0; k < extra; ++k) {
        unsigned char next = text[i + k];
        if ((next & 0xc0) != 0x80)
            return -1;
        c = (c << 6) | (next & 0x3f);
    }
    if (c < least || c > 0x10ffff || (c >= 0xd800 && c < 0xe000))
        return -1;
    i += extra;
    return int32_t(c);
}

} // unnamed namespace

JSStringRef string_from_utf8(const char* text, size_t size)
{
    // Most texts are short: their units stay on the stack. A text has no
    // more UTF-16 units than bytes.
    JSChar on_stack[256];
    std::unique_ptr<JSChar[]> on_heap;
    JSChar* units = on_stack;
    if (size > sizeof on_stack / sizeof on_stack[0]) {
        on_heap.reset(new JSChar[size]);
        units = on_heap.get();
    }
    auto bytes = reinterpret_cast<const unsigned char*>(text);
    size_t count = 0;
    for (size_t i = 0; i < size;) {
        if (bytes[i] < 0x80) {
            units[count++] = bytes[i++];
            continue;
        }
        int32_t c = decode_utf8_at(bytes, size, i);
        if (c < 0)
            return nullptr;
        if (c >= 0x10000) {
            units[count++] = JSChar(0xd800 + ((c - 0x10000) >> 10));
            units[count++] = JSChar(0xdc00 + ((c - 0x10000) & 0x3ff));
        }
        else {
            units[count++] = JSChar(c);
        }
    }
    return JSStringCreateWithCharacters(units, count);
}

size_t utf8_size(const JSChar* units, size_t count) noexcept
{
    size_t size = 0;
    for (size_t i = 0; i < count;)
        size += utf8_length_of(code_point_at(units, count, i));
    return size;
}

namespace {

// Writes the UTF-8 text of the units at `end`, which has room for
// utf8_size of them; returns the end of what it wrote.
char* write_utf8(const JSChar* units, size_t count, char* end) noexcept
{
    for (size_t i = 0; i < count;) {
        uint32_t c = code_point_at(units, count, i);
        switch (utf8_length_of(c)) {
            case 1:
                *end++ = char(c);
                break;
            case 2:
                *end++ = char(0xc0 | (c >> 6));
                *end++ = char(0x80 | (c & 0x3f));
                break;
            case 3:
                *end++ = char(0xe0 | (c >> 12));
                *end++ = char(0x80 | ((c >> 6) & 0x3f));
                *end++ = char(0x80 | (c & 0x3f));
                break;
            default:
                *end++ = char(0xf0 | (c >> 18));
                *end++ = char(0x80 | ((c >> 12) & 0x3f));
                *end++ = char(0x80 | ((c >> 6) & 0x3f));
                *end++ = char(0x80 | (c & 0x3f));
        }
    }
    return end;
}

} // unnamed namespace

void append_utf8(const JSChar* units, size_t count, std::string& out)
{
    size_t at = out.size();
    out.resize(at + utf8_size(units, count));
    write_utf8(units, count, out.data() + at);
}

} // namespace tessel::jsc

namespace tessel::js {

namespace {

using jsc::throw_if_exception;

// Used where a value's text is wanted for a message and a second script
// exception has nowhere to go.
std::string string_form_or(JSContextRef ctx, JSValueRef value, const char* fallback)
{
    JSValueRef exception = nullptr;
    JSStringRef str = JSValueToStringCopy(ctx, value, &exception);
    if (!str)
        return fallback;
    return String<JscTypes>::adopt(str).str();
}

// A failed check of a property read: reworded with `message` when there is
// one. Any other exception (a script exception included) passes unchanged.
template <typename F>
auto with_read_message(const char* message, F&& check) -> decltype(check())
{
    try {
        return check();
    }
    catch (const std::invalid_argument& e) {
        if (message)
            throw std::invalid_argument(util::format("Failed to read %1: %2", message, e.what()));
        throw std::invalid_argument(e.what());
    }
}

// The global Array and Date constructors of each context, looked up the
// first time a thread asks in that context. The look-up (four engine calls
// and a name conversion) on every test made a create from a script a seventh
// to a half slower; an instanceof test alone costs what telling the value's
// kind did.
// A script that later assigns another "Array" or "Date" to the global object
// does not change what is an array or a date to the binding.
//
// Each context's pair is kept in a process-wide table, guarded by a mutex,
// with a protected holder object whose finalizer removes the entry: every
// context here has its own engine heap, which finalizes every object when
// the context ends, before its memory (and the context's address, the
// table's key) can be reused. Every ending is counted, and a thread's
// remembered pair is used only while the count is the one it was remembered
// at, so no thread uses the constructors of an ended context.
struct GlobalConstructors {
    JSObjectRef array = nullptr;
    JSObjectRef date = nullptr;
    const void* holder = nullptr;
};

std::mutex g_constructors_mutex;

// A forked child may make contexts of its own.
// Held across a fork, so that a child never finds it held by a parent
// thread that is not there; a leaf: nothing else is locked under it.
const int g_constructors_mutex_fork_handler = [] {
    ::pthread_atfork([] { g_constructors_mutex.lock(); }, [] { g_constructors_mutex.unlock(); },
                     [] { g_constructors_mutex.unlock(); });
    return 0;
}();

std::unordered_map<JSContextRef, GlobalConstructors>& constructor_table()
{
    static auto* table = new std::unordered_map<JSContextRef, GlobalConstructors>();
    return *table;
}
std::atomic<uint64_t> g_context_endings{0};

// Private data of the holder: its context. Runs on whichever thread ends the
// context; makes no engine call.
void finalize_holder(JSObjectRef holder)
{
    auto* context = static_cast<JSContextRef*>(JSObjectGetPrivate(holder));
    {
        std::lock_guard<std::mutex> lock(g_constructors_mutex);
        auto it = constructor_table().find(*context);
        if (it != constructor_table().end() && it->second.holder == context)
            constructor_table().erase(it);
    }
    g_context_endings.fetch_add(1, std::memory_order_release);
    delete context;
}

JSClassRef holder_class()
{
    static JSClassRef cls = [] {
        JSClassDefinition definition = kJSClassDefinitionEmpty;
        definition.className = "GlobalConstructors";
        definition.finalize = finalize_holder;
        return JSClassCreate(&definition);
    }();
    return cls;
}

const GlobalConstructors& global_constructors(JSContextRef ctx)
{
    struct Remembered {
        JSContextRef context = nullptr;
        uint64_t endings = 0;
        GlobalConstructors constructors;
    };
    thread_local Remembered remembered;
    uint64_t endings = g_context_endings.load(std::memory_order_acquire);
    if (remembered.context == ctx && remembered.endings == endings)
        return remembered.constructors;
    {
        std::lock_guard<std::mutex> lock(g_constructors_mutex);
        auto it = constructor_table().find(ctx);
        if (it != constructor_table().end()) {
            remembered = {ctx, endings, it->second};
            return remembered.constructors;
        }
    }
    static const String<JscTypes> array_string("Array");
    static const String<JscTypes> date_string("Date");
    JSObjectRef global = JSContextGetGlobalObject(ctx);
    GlobalConstructors found;
    found.array = Value<JscTypes>::validated_to_constructor(
        ctx, Object<JscTypes>::get_property(ctx, global, array_string));
    found.date = Value<JscTypes>::validated_to_constructor(
        ctx, Object<JscTypes>::get_property(ctx, global, date_string));
    auto* context = new JSContextRef(ctx);
    JSObjectRef holder = JSObjectMake(ctx, holder_class(), context);
    found.holder = context;
    // Kept until the context ends, whatever its script does to the globals.
    JSValueProtect(ctx, found.array);
    JSValueProtect(ctx, found.date);
    JSValueProtect(ctx, holder);
    {
        std::lock_guard<std::mutex> lock(g_constructors_mutex);
        constructor_table().emplace(ctx, found);
    }
    remembered = {ctx, endings, found};
    return remembered.constructors;
}

bool is_instance_of(JSContextRef ctx, JSValueRef value, JSObjectRef constructor)
{
    JSValueRef exception = nullptr;
    bool result = JSValueIsInstanceOfConstructor(ctx, value, constructor, &exception);
    throw_if_exception(ctx, exception);
    return result;
}

bool is_view(JSContextRef ctx, JSObjectRef array_buffer, JSObjectRef object)
{
    static const String<JscTypes> is_view_string("isView");
    JSValueRef argument = object;
    return JSValueToBoolean(ctx, Object<JscTypes>::call_method(ctx, array_buffer, is_view_string, 1, &argument));
}

} // unnamed namespace

std::string String<JscTypes>::str() const
{
    std::string result;
    str_into(result);
    return result;
}

void String<JscTypes>::str_into(std::string& out) const
{
    out.clear();
    if (m_str)
        jsc::append_utf8(JSStringGetCharactersPtr(m_str), JSStringGetLength(m_str), out);
}

ptrdiff_t String<JscTypes>::copy_into(char* out, size_t capacity) const noexcept
{
    if (!m_str) {
        if (capacity)
            out[0] = '\0';
        return capacity ? 0 : -1;
    }
    const JSChar* units = JSStringGetCharactersPtr(m_str);
    size_t count = JSStringGetLength(m_str);
    // Three bytes at most per unit (a pair of surrogates makes four of two).
    if (count >= capacity / 3) {
        if (count >= capacity || jsc::utf8_size(units, count) >= capacity)
            return -1;
    }
    char* end = jsc::write_utf8(units, count, out);
    *end = '\0';
    return end - out;
}

Exception<JscTypes>::Exception(JSContextRef ctx, JSValueRef value)
    : std::runtime_error(string_form_or(ctx, value, "Unknown script exception"))
    , m_value(ctx, value)
{
}

JSValueRef Exception<JscTypes>::value(JSContextRef ctx, const std::exception& e)
{
    if (auto script_exception = dynamic_cast<const Exception*>(&e))
        return script_exception->value();
    return value(ctx, message(e));
}

std::string Exception<JscTypes>::message(const std::exception& e)
{
    // Damage a read, a search or a change met: the script learns which file
    // and that it is damaged, in the words a refused open uses, and what it
    // was reading where the binding knows.
    if (auto damaged = dynamic_cast<const InvalidDatabase*>(&e)) {
        std::string detail = damaged->std::runtime_error::what();
        std::string file = damaged->get_path().empty() ? "The database" : "The database file at path '" +
                                                                              damaged->get_path() + "'";
        const char* what = detail == "Tessel file decryption failed" ? " is damaged or the encryption key is wrong"
                                                                     : " is damaged";
        std::string reading;
        if (auto read = dynamic_cast<const js::DamagedRead*>(damaged))
            reading = ", reading " + read->reading();
        return file + what + " (" + detail + ")" + reading + ".";
    }
    if (auto traced = dynamic_cast<const util::detail::ExceptionWithBacktraceBase*>(&e))
        return traced->message();
    return e.what();
}

JSValueRef Exception<JscTypes>::value(JSContextRef ctx, const std::string& message)
{
    JSValueRef argument = JSValueMakeString(ctx, String<JscTypes>(message));
    return JSObjectMakeError(ctx, 1, &argument, nullptr);
}

bool Value<JscTypes>::is_function(JSContextRef ctx, JSValueRef v) noexcept
{
    return JSValueIsObject(ctx, v) && JSObjectIsFunction(ctx, as_object(v));
}

bool Value<JscTypes>::is_constructor(JSContextRef ctx, JSValueRef v) noexcept
{
    return JSValueIsObject(ctx, v) && JSObjectIsConstructor(ctx, as_object(v));
}

// What the script's instanceof says: by the prototype chain, so that an
// object made from Array.prototype is an array and an array whose prototype
// was replaced is none.
bool Value<JscTypes>::is_array(JSContextRef ctx, JSValueRef v)
{
    return is_instance_of(ctx, v, global_constructors(ctx).array);
}

bool Value<JscTypes>::is_date(JSContextRef ctx, JSValueRef v)
{
    return is_instance_of(ctx, v, global_constructors(ctx).date);
}

bool Value<JscTypes>::is_binary(JSContextRef ctx, JSValueRef v)
{
    static const String<JscTypes> array_buffer_string("ArrayBuffer");
    JSObjectRef array_buffer =
        Object<JscTypes>::get_global_constructor(ctx, JSContextGetGlobalObject(ctx), array_buffer_string);
    if (JSValueIsInstanceOfConstructor(ctx, v, array_buffer, nullptr))
        return true;
    JSObjectRef object = JSValueToObject(ctx, v, nullptr);
    if (!object)
        return false;
    return is_view(ctx, array_buffer, object);
}

JSValueRef Value<JscTypes>::from_string_data(JSContextRef ctx, const char* s)
{
    if (!s)
        return JSValueMakeNull(ctx);
    return JSValueMakeString(ctx, String<JscTypes>(s));
}

JSObjectRef Value<JscTypes>::from_binary(JSContextRef ctx, const void* data, size_t size)
{
    // The engine frees the copy with the buffer; a zero-length buffer still
    // gets a pointer of its own.
    void* copy = std::malloc(size ? size : 1);
    if (!copy)
        throw std::bad_alloc();
    if (size)
        std::memcpy(copy, data, size);
    JSValueRef exception = nullptr;
    JSObjectRef buffer = JSObjectMakeArrayBufferWithBytesNoCopy(
        ctx, copy, size, [](void* bytes, void*) { std::free(bytes); }, nullptr, &exception);
    if (!buffer) {
        // Not taken over by the engine.
        std::free(copy);
    }
    throw_if_exception(ctx, exception);
    return buffer;
}

String<JscTypes> Value<JscTypes>::to_string(JSContextRef ctx, JSValueRef v)
{
    JSValueRef exception = nullptr;
    JSStringRef str = JSValueToStringCopy(ctx, v, &exception);
    throw_if_exception(ctx, exception);
    return String<JscTypes>::adopt(str);
}

namespace {

// `v` as a number; `number` says whether the engine's type test found it to
// be one, which spares the test when the caller has made it already.
double converted_number(JSContextRef ctx, JSValueRef v, bool number)
{
    double d;
    if (number && jsc::immediate::usable(ctx)) {
        d = jsc::immediate::number(v);
    }
    else {
        JSValueRef exception = nullptr;
        d = JSValueToNumber(ctx, v, &exception);
        throw_if_exception(ctx, exception);
    }
    if (std::isnan(d))
        throw std::invalid_argument(
            util::format("Value '%1' not convertible to a number.", Value<JscTypes>::to_string(ctx, v).str()));
    return d;
}

} // unnamed namespace

double Value<JscTypes>::to_number(JSContextRef ctx, JSValueRef v)
{
    return converted_number(ctx, v, is_number(ctx, v));
}

JSObjectRef Value<JscTypes>::to_object(JSContextRef ctx, JSValueRef v)
{
    if (JSValueIsObject(ctx, v))
        return as_object(v);
    JSValueRef exception = nullptr;
    JSObjectRef object = JSValueToObject(ctx, v, &exception);
    throw_if_exception(ctx, exception);
    return object;
}

OwnedBinaryBuffer Value<JscTypes>::to_binary(JSContextRef ctx, JSValueRef v)
{
    static const String<JscTypes> array_buffer_string("ArrayBuffer");
    static const String<JscTypes> uint8_array_string("Uint8Array");
    static const String<JscTypes> buffer_string("buffer");
    static const String<JscTypes> byte_offset_string("byteOffset");
    static const String<JscTypes> byte_length_string("byteLength");

    JSObjectRef global = JSContextGetGlobalObject(ctx);
    JSObjectRef array_buffer = Object<JscTypes>::get_global_constructor(ctx, global, array_buffer_string);
    JSObjectRef uint8_array = Object<JscTypes>::get_global_constructor(ctx, global, uint8_array_string);

    // A byte view over exactly the bytes the buffer or view covers.
    JSObjectRef bytes_view;
    if (JSValueIsInstanceOfConstructor(ctx, v, array_buffer, nullptr)) {
        bytes_view = Function<JscTypes>::construct(ctx, uint8_array, 1, &v);
    }
    else {
        JSObjectRef object = JSValueToObject(ctx, v, nullptr);
        if (!object || !is_view(ctx, array_buffer, object))
            throw std::runtime_error("Can only convert ArrayBuffer and TypedArray objects to binary");
        JSValueRef arguments[] = {
            Object<JscTypes>::validated_get_object(ctx, object, buffer_string),
            Object<JscTypes>::get_property(ctx, object, byte_offset_string),
            Object<JscTypes>::get_property(ctx, object, byte_length_string),
        };
        bytes_view = Function<JscTypes>::construct(ctx, uint8_array, 3, arguments);
    }

    OwnedBinaryBuffer result;
    result.size = Object<JscTypes>::validated_get_length(ctx, bytes_view);
    result.data.reset(new char[result.size ? result.size : 1]());
    if (result.size) {
        // The view's own buffer and offset: the byte pointer of a typed array
        // is that of its whole buffer.
        JSValueRef exception = nullptr;
        JSObjectRef buffer = JSObjectGetTypedArrayBuffer(ctx, bytes_view, &exception);
        throw_if_exception(ctx, exception);
        size_t offset = JSObjectGetTypedArrayByteOffset(ctx, bytes_view, &exception);
        throw_if_exception(ctx, exception);
        auto base = static_cast<const char*>(JSObjectGetArrayBufferBytesPtr(ctx, buffer, &exception));
        throw_if_exception(ctx, exception);
        std::memcpy(result.data.get(), base + offset, result.size);
    }
    return result;
}

JSObjectRef Value<JscTypes>::validated_to_object(JSContextRef ctx, JSValueRef v, const char* name)
{
    if (!JSValueIsObject(ctx, v))
        throw TypeErrorException(name, "object", to_string(ctx, v).str());
    return as_object(v);
}

double Value<JscTypes>::validated_to_number(JSContextRef ctx, JSValueRef v, const char* name)
{
    if (!is_number(ctx, v))
        throw TypeErrorException(name, "number", to_string(ctx, v).str());
    return converted_number(ctx, v, true);
}

String<JscTypes> Value<JscTypes>::validated_to_string(JSContextRef ctx, JSValueRef v, const char* name)
{
    if (!JSValueIsString(ctx, v))
        throw TypeErrorException(name, "string", to_string(ctx, v).str());
    return to_string(ctx, v);
}

bool Value<JscTypes>::validated_to_boolean(JSContextRef ctx, JSValueRef v, const char* name)
{
    if (!is_boolean(ctx, v))
        throw TypeErrorException(name, "boolean", to_string(ctx, v).str());
    if (jsc::immediate::usable(ctx))
        return jsc::immediate::bits_of(v) == jsc::immediate::true_bits;
    return JSValueToBoolean(ctx, v);
}

JSObjectRef Value<JscTypes>::validated_to_array(JSContextRef ctx, JSValueRef v, const char* name)
{
    if (!is_array(ctx, v))
        throw TypeErrorException(name, "array", to_string(ctx, v).str());
    return to_object(ctx, v);
}

JSObjectRef Value<JscTypes>::validated_to_function(JSContextRef ctx, JSValueRef v, const char* name)
{
    if (!is_function(ctx, v))
        throw TypeErrorException(name, "function", to_string(ctx, v).str());
    return to_object(ctx, v);
}

JSObjectRef Value<JscTypes>::validated_to_constructor(JSContextRef ctx, JSValueRef v, const char* name)
{
    if (!is_constructor(ctx, v))
        throw TypeErrorException(name, "constructor", to_string(ctx, v).str());
    return to_object(ctx, v);
}

OwnedBinaryBuffer Value<JscTypes>::validated_to_binary(JSContextRef ctx, JSValueRef v, const char* name)
{
    if (!is_binary(ctx, v))
        throw TypeErrorException(name, "binary", to_string(ctx, v).str());
    return to_binary(ctx, v);
}

JSValueRef Object<JscTypes>::get_property(JSContextRef ctx, JSObjectRef object, const StringType& name)
{
    JSValueRef exception = nullptr;
    JSValueRef value = JSObjectGetProperty(ctx, object, name, &exception);
    throw_if_exception(ctx, exception);
    return value;
}

JSValueRef Object<JscTypes>::get_property(JSContextRef ctx, JSObjectRef object, uint32_t index)
{
    JSValueRef exception = nullptr;
    JSValueRef value = JSObjectGetPropertyAtIndex(ctx, object, index, &exception);
    throw_if_exception(ctx, exception);
    return value;
}

void Object<JscTypes>::set_property(JSContextRef ctx, JSObjectRef object, const StringType& name, JSValueRef value,
                                    JSPropertyAttributes attributes)
{
    JSValueRef exception = nullptr;
    JSObjectSetProperty(ctx, object, name, value, attributes, &exception);
    throw_if_exception(ctx, exception);
}

void Object<JscTypes>::set_property(JSContextRef ctx, JSObjectRef object, uint32_t index, JSValueRef value)
{
    JSValueRef exception = nullptr;
    JSObjectSetPropertyAtIndex(ctx, object, index, value, &exception);
    throw_if_exception(ctx, exception);
}

JSObjectRef Object<JscTypes>::validated_get_object(JSContextRef ctx, JSObjectRef object, const StringType& name,
                                                   const char* message)
{
    JSValueRef value = get_property(ctx, object, name);
    return with_read_message(message, [&] {
        return Value<JscTypes>::validated_to_object(ctx, value, name.str().c_str());
    });
}

JSObjectRef Object<JscTypes>::validated_get_object(JSContextRef ctx, JSObjectRef object, uint32_t index,
                                                   const char* message)
{
    JSValueRef value = get_property(ctx, object, index);
    return with_read_message(message, [&] {
        return Value<JscTypes>::validated_to_object(ctx, value);
    });
}

JSObjectRef Object<JscTypes>::validated_get_function(JSContextRef ctx, JSObjectRef object, const StringType& name,
                                                     const char* message)
{
    JSValueRef value = get_property(ctx, object, name);
    return with_read_message(message, [&] {
        return Value<JscTypes>::validated_to_function(ctx, value, name.str().c_str());
    });
}

uint32_t Object<JscTypes>::validated_get_length(JSContextRef ctx, JSObjectRef object)
{
    static const StringType length_string("length");
    double length = Value<JscTypes>::validated_to_number(ctx, get_property(ctx, object, length_string));
    if (length < 0)
        return 0;
    if (length > 4294967295.0)
        return 4294967295u;
    return static_cast<uint32_t>(length);
}

JSObjectRef Object<JscTypes>::get_global_constructor(JSContextRef ctx, JSObjectRef global, const StringType& name,
                                                     const char* message)
{
    JSValueRef value = get_property(ctx, global, name);
    return with_read_message(message, [&] {
        return Value<JscTypes>::validated_to_constructor(ctx, value, name.str().c_str());
    });
}

JSValueRef Object<JscTypes>::call_method(JSContextRef ctx, JSObjectRef object, const StringType& name, size_t count,
                                         const JSValueRef arguments[])
{
    JSObjectRef method = validated_get_function(ctx, object, name);
    return Function<JscTypes>::call(ctx, method, object, count, arguments);
}

JSValueRef Function<JscTypes>::call(JSContextRef ctx, JSObjectRef function, JSObjectRef this_object, size_t count,
                                    const JSValueRef arguments[])
{
    JSValueRef exception = nullptr;
    JSValueRef result = JSObjectCallAsFunction(ctx, function, this_object, count, arguments, &exception);
    throw_if_exception(ctx, exception);
    return result;
}

JSObjectRef Function<JscTypes>::construct(JSContextRef ctx, JSObjectRef constructor, size_t count,
                                          const JSValueRef arguments[])
{
    JSValueRef exception = nullptr;
    JSObjectRef result = JSObjectCallAsConstructor(ctx, constructor, count, arguments, &exception);
    throw_if_exception(ctx, exception);
    return result;
}

} // namespace tessel::js

namespace tessel::jsc::immediate {

bool check(JSContextRef ctx) noexcept
{
    // The engine makes nothing without a context: no answer to record.
    if (!ctx)
        return false;
    auto matches = [ctx] {
        if (sizeof(JSValueRef) != sizeof(uint64_t))
            return false;
        if (bits_of(JSValueMakeBoolean(ctx, false)) != false_bits || bits_of(JSValueMakeBoolean(ctx, true)) != true_bits ||
            bits_of(JSValueMakeNull(ctx)) != null_bits || bits_of(JSValueMakeUndefined(ctx)) != undefined_bits)
            return false;
        uint64_t negative_nan_bits = 0xfff8000000000001;
        double negative_nan;
        std::memcpy(&negative_nan, &negative_nan_bits, sizeof negative_nan);
        const double samples[] = {0.0, -0.0, 1.0, -1.0, 0.5, 2147483647.0, -2147483648.0, 2147483648.0,
                                  -2147483649.0, -9007199254740993.0, 1e300, -5e-324, HUGE_VAL, -HUGE_VAL,
                                  std::nan(""), negative_nan};
        for (double d : samples) {
            JSValueRef v = JSValueMakeNumber(ctx, d);
            if (make_number(d) != v || !JSValueIsNumber(ctx, v) || !is_number(v))
                return false;
            double read = number(v);
            if (std::isnan(d) ? !std::isnan(read) : std::memcmp(&read, &d, sizeof d) != 0)
                return false;
        }
        // Neither a boolean, null nor undefined passes for a number.
        for (uint64_t bits : {false_bits, true_bits, null_bits, undefined_bits}) {
            if (is_number(value_of(bits)))
                return false;
        }
        return true;
    };
    int state = matches() ? 1 : -1;
    g_state.store(state, std::memory_order_relaxed);
    return state > 0;
}

} // namespace tessel::jsc::immediate

