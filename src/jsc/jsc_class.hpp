#ifndef TESSEL_JSC_CLASS_HPP
#define TESSEL_JSC_CLASS_HPP

#include <js_class.hpp>
#include <jsc/jsc_script_thread.hpp>
#include <jsc/jsc_types.hpp>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace tessel::jsc {

// The index a property name denotes, or none: optional white space, an
// optional minus sign and decimal digits up to the end. A name without any
// digit is no index.
std::optional<int64_t> index_from_property_name(JSStringRef name) noexcept;

// An engine Error with the message.
inline JSValueRef make_error(JSContextRef ctx, const std::string& message)
{
    return Exception::value(ctx, message);
}

// The private data of every instance, whatever its class. The engine calls
// the finalizer of each class in an instance's chain, most derived first; the
// last of them frees the holder, so each one may still read it.
class WrapBase {
public:
    virtual ~WrapBase() = default;

protected:
    explicit WrapBase(int finalizers) noexcept
        : m_pending_finalizers(finalizers)
    {
    }

private:
    template <typename>
    friend class ObjectWrap;
    int m_pending_finalizers;
};

template <typename U>
class InternalHolder {
public:
    explicit InternalHolder(U* object) noexcept
        : m_object(object)
    {
    }
    U* get() const noexcept
    {
        return m_object.get();
    }
    // A different object replaces (and destroys) the one held.
    void reset(U* object) noexcept
    {
        if (object != m_object.get())
            m_object.reset(object);
    }

private:
    std::unique_ptr<U> m_object;
};

template <>
class InternalHolder<void> {
public:
    explicit InternalHolder(void*) noexcept {}
    void* get() const noexcept
    {
        return nullptr;
    }
    void reset(void*) noexcept {}
};

// Turns the definition `ClassType` into an instance class and a constructor
// class of the engine, and is itself the holder of one instance's native
// object. Script thread only; the engine classes are made once and shared by
// every context.
template <typename ClassType>
class ObjectWrap : public WrapBase, public InternalHolder<typename ClassType::Internal> {
public:
    using Internal = typename ClassType::Internal;
    using ParentClassType = typename ClassType::Parent;

    explicit ObjectWrap(Internal* object = nullptr) noexcept
        : WrapBase(chain_length())
        , InternalHolder<Internal>(object)
    {
    }

    // The process's one definition of the class.
    static ClassType& definition()
    {
        static ClassType s_class;
        return s_class;
    }

    static JSClassRef get_class()
    {
        static const JSClassRef js_class = create_class();
        return js_class;
    }
    static JSClassRef get_constructor_class()
    {
        static const JSClassRef js_class = create_constructor_class();
        return js_class;
    }

    // A new instance that owns `internal` (which may be none).
    static JSObjectRef create_instance(JSContextRef ctx, Internal* internal = nullptr)
    {
        auto wrap = std::make_unique<ObjectWrap>(internal);
        JSObjectRef instance = JSObjectMake(ctx, get_class(), static_cast<WrapBase*>(wrap.get()));
        wrap.release();
        return instance;
    }

    // The object scripts see as the class.
    static JSObjectRef create_constructor(JSContextRef ctx)
    {
        return JSObjectMake(ctx, get_constructor_class(), nullptr);
    }

    static bool has_instance(JSContextRef ctx, JSValueRef value) noexcept
    {
        return JSValueIsObjectOfClass(ctx, value, get_class());
    }

    // The holder of `object`, which must be an instance of this class or of
    // one derived from it made as this class; otherwise an error a script can
    // catch (a member borrowed onto another object, say).
    static ObjectWrap& get_holder(JSContextRef ctx, JSObjectRef object)
    {
        // A holder made as this very class is told by its first word, its
        // virtual table, read as plain bytes (the engine's own prototype
        // objects keep private data of another kind), without the engine's
        // class test, which takes its lock.
        void* data = object ? JSObjectGetPrivate(object) : nullptr;
        const void* first = nullptr;
        if (data)
            std::memcpy(&first, data, sizeof first);
        if (first && first == virtual_table())
            return *static_cast<ObjectWrap*>(static_cast<WrapBase*>(data));
        ObjectWrap* wrap = nullptr;
        if (object && has_instance(ctx, object))
            wrap = dynamic_cast<ObjectWrap*>(static_cast<WrapBase*>(JSObjectGetPrivate(object)));
        if (!wrap)
            throw std::runtime_error(util::format("Object is not a %1 instance", definition().name));
        return *wrap;
    }
    // The native object of `object`; an instance with none is an error too.
    static Internal* get_internal(JSContextRef ctx, JSObjectRef object)
    {
        Internal* internal = get_holder(ctx, object).get();
        if (!internal)
            throw std::runtime_error(util::format("%1 instance has no native object", definition().name));
        return internal;
    }
    // As get_internal, for the object the engine hands to a member callback
    // of this class: an instance of it already, so the class test, which
    // costs a call into the engine on every member read, is left out.
    static Internal* get_internal_of_own(JSContextRef ctx, JSObjectRef object)
    {
        auto* base = static_cast<WrapBase*>(JSObjectGetPrivate(object));
        // An instance made as this very class, as nearly all are, needs no
        // cross-cast through the holder's bases.
        ObjectWrap* wrap = base && typeid(*base) == typeid(ObjectWrap) ? static_cast<ObjectWrap*>(base)
                                                                        : dynamic_cast<ObjectWrap*>(base);
        if (!wrap)
            return get_internal(ctx, object);
        Internal* internal = wrap->get();
        if (!internal)
            throw std::runtime_error(util::format("%1 instance has no native object", definition().name));
        return internal;
    }

private:
    // The first word of every holder made as this class.
    static const void* virtual_table() noexcept
    {
        static const void* const word = [] {
            ObjectWrap probe;
            const void* first;
            std::memcpy(&first, static_cast<WrapBase*>(&probe), sizeof first);
            return first;
        }();
        return word;
    }

    static constexpr int chain_length()
    {
        if constexpr (std::is_void_v<ParentClassType>)
            return 1;
        else
            return 1 + ObjectWrap<ParentClassType>::chain_length();
    }
    template <typename>
    friend class ObjectWrap;

    static std::vector<JSStaticFunction> function_table(const js::MethodMap<Types>& methods)
    {
        std::vector<JSStaticFunction> table;
        if (methods.empty())
            return table;
        for (auto& [name, callback] : methods)
            table.push_back({name.c_str(), callback,
                             kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontEnum |
                                 kJSPropertyAttributeDontDelete});
        table.push_back({nullptr, nullptr, 0});
        return table;
    }
    static std::vector<JSStaticValue> value_table(const js::PropertyMap<Types>& properties)
    {
        std::vector<JSStaticValue> table;
        if (properties.empty())
            return table;
        for (auto& [name, property] : properties)
            table.push_back({name.c_str(), property.getter,
                             property.setter ? property.setter : set_readonly_property,
                             kJSPropertyAttributeDontEnum | kJSPropertyAttributeDontDelete});
        table.push_back({nullptr, nullptr, nullptr, 0});
        return table;
    }

    static JSClassRef create_class()
    {
        ClassType& def = definition();
        JSClassDefinition js_def = kJSClassDefinitionEmpty;
        js_def.className = def.name.c_str();
        if constexpr (!std::is_void_v<ParentClassType>)
            js_def.parentClass = ObjectWrap<ParentClassType>::get_class();
        js_def.finalize = finalize;
        auto functions = function_table(def.methods);
        auto values = value_table(def.properties);
        if (!functions.empty())
            js_def.staticFunctions = functions.data();
        if (!values.empty())
            js_def.staticValues = values.data();
        if (def.index_accessor.getter || def.string_accessor.getter) {
            js_def.getProperty = get_property;
            js_def.setProperty = set_property;
        }
        else if (def.index_accessor.setter || def.string_accessor.setter) {
            js_def.setProperty = set_property;
        }
        if (def.index_accessor.getter || def.string_accessor.enumerator)
            js_def.getPropertyNames = get_property_names;
        // The engine copies the tables.
        return JSClassCreate(&js_def);
    }

    static JSClassRef create_constructor_class()
    {
        ClassType& def = definition();
        JSClassDefinition js_def = kJSClassDefinitionEmpty;
        js_def.className = "Function";
        js_def.attributes = kJSClassAttributeNoAutomaticPrototype;
        js_def.initialize = initialize_constructor;
        js_def.hasInstance = has_instance_callback;
        js_def.callAsFunction = call;
        if (def.constructor)
            js_def.callAsConstructor = construct;
        auto functions = function_table(def.static_methods);
        auto values = value_table(def.static_properties);
        if (!functions.empty())
            js_def.staticFunctions = functions.data();
        if (!values.empty())
            js_def.staticValues = values.data();
        return JSClassCreate(&js_def);
    }

    static void initialize_constructor(JSContextRef ctx, JSObjectRef constructor)
    {
        static const String prototype_string("prototype");
        // No exception slot here: a failure leaves the constructor without
        // its prototype, which its first use shows.
        try {
            // Gives the constructor call, apply and bind like any function.
            JSObjectRef function = JSObjectMakeFunctionWithCallback(ctx, nullptr, call);
            JSObjectSetPrototype(ctx, constructor, JSObjectGetPrototype(ctx, function));

            // The automatic prototype of the instance class, which holds the
            // methods and is shared by every instance in this context.
            JSObjectRef maker = JSObjectMakeConstructor(ctx, get_class(), construct);
            JSObjectRef prototype = Object::validated_get_object(ctx, maker, prototype_string);
            Object::set_property(ctx, constructor, prototype_string, prototype,
                                 kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontEnum |
                                     kJSPropertyAttributeDontDelete);
        }
        catch (...) {
        }
    }

    static bool has_instance_callback(JSContextRef ctx, JSObjectRef, JSValueRef value, JSValueRef*)
    {
        return has_instance(ctx, value);
    }

    static JSValueRef call(JSContextRef ctx, JSObjectRef, JSObjectRef this_object, size_t count,
                           const JSValueRef arguments[], JSValueRef* exception)
    {
        ClassType& def = definition();
        try {
            if (!this_object || !has_instance(ctx, this_object))
                throw std::runtime_error(def.name + " cannot be called as a function");
            if (def.constructor) {
                js::Arguments<Types> args(ctx, count, arguments);
                def.constructor(ctx, this_object, args);
            }
            return JSValueMakeUndefined(ctx);
        }
        catch (const std::exception& e) {
            *exception = Exception::value(ctx, e);
        }
        catch (...) {
            *exception = make_error(ctx, "Unknown native exception");
        }
        return nullptr;
    }

    static JSObjectRef construct(JSContextRef ctx, JSObjectRef, size_t count, const JSValueRef arguments[],
                                 JSValueRef* exception)
    {
        ClassType& def = definition();
        try {
            if (!def.constructor)
                throw std::runtime_error(def.name + " is not a constructor");
            // On failure the half-made instance is left to the collector.
            JSObjectRef instance = create_instance(ctx);
            js::Arguments<Types> args(ctx, count, arguments);
            def.constructor(ctx, instance, args);
            return instance;
        }
        catch (const std::exception& e) {
            *exception = Exception::value(ctx, e);
        }
        catch (...) {
            *exception = make_error(ctx, "Unknown native exception");
        }
        return nullptr;
    }

    static void finalize(JSObjectRef object)
    {
        auto wrap = static_cast<WrapBase*>(JSObjectGetPrivate(object));
        if (!wrap || --wrap->m_pending_finalizers > 0)
            return;
        run_on_script_thread([](void* p) { delete static_cast<WrapBase*>(p); }, wrap);
    }

    static JSValueRef get_property(JSContextRef ctx, JSObjectRef object, JSStringRef name, JSValueRef* exception)
    {
        ClassType& def = definition();
        if (def.index_accessor.getter) {
            if (auto index = index_from_property_name(name)) {
                if (*index < 0 || *index > int64_t(UINT32_MAX))
                    return JSValueMakeUndefined(ctx);
                return def.index_accessor.getter(ctx, object, uint32_t(*index), exception);
            }
        }
        if (def.string_accessor.getter)
            return def.string_accessor.getter(ctx, object, name, exception);
        return nullptr;
    }

    static bool set_property(JSContextRef ctx, JSObjectRef object, JSStringRef name, JSValueRef value,
                             JSValueRef* exception)
    {
        ClassType& def = definition();
        std::optional<int64_t> index;
        if (def.index_accessor.getter || def.index_accessor.setter)
            index = index_from_property_name(name);
        if (!index) {
            if (def.string_accessor.setter)
                return def.string_accessor.setter(ctx, object, name, value, exception);
            return false;
        }
        try {
            if (*index < 0)
                throw std::out_of_range(util::format("Index %1 cannot be less than zero.", *index));
            if (*index > int64_t(UINT32_MAX))
                throw std::out_of_range(
                    util::format("Index %1 cannot be greater than %2.", *index, uint32_t(UINT32_MAX)));
            if (def.index_accessor.setter)
                return def.index_accessor.setter(ctx, object, uint32_t(*index), value, exception);
            throw std::runtime_error(util::format("Cannot assign to read only index %1", *index));
        }
        catch (const std::exception& e) {
            *exception = Exception::value(ctx, e);
        }
        return false;
    }

    static void get_property_names(JSContextRef ctx, JSObjectRef object, JSPropertyNameAccumulatorRef accumulator)
    {
        ClassType& def = definition();
        if (def.index_accessor.getter) {
            // A count that cannot be read lists no index names.
            try {
                uint32_t count = Object::validated_get_length(ctx, object);
                for (uint32_t i = 0; i < count; ++i)
                    JSPropertyNameAccumulatorAddName(accumulator, String(std::to_string(i)));
            }
            catch (...) {
            }
        }
        if (def.string_accessor.enumerator)
            def.string_accessor.enumerator(ctx, object, accumulator);
    }

    static bool set_readonly_property(JSContextRef ctx, JSObjectRef, JSStringRef name, JSValueRef,
                                      JSValueRef* exception)
    {
        try {
            *exception = make_error(ctx, "Cannot assign to read only property '" + String(name).str() + "'");
        }
        catch (...) {
            *exception = make_error(ctx, "Cannot assign to read only property");
        }
        return false;
    }
};

} // namespace tessel::jsc

namespace tessel::js {

// Engine callbacks for native members, one kind per member signature. A
// native exception never passes into the engine: it becomes the engine
// exception, the thrown script value itself where there is one.
namespace wrap_detail {

inline void hand_over(JSContextRef ctx, JSValueRef* exception) noexcept
{
    try {
        throw;
    }
    catch (const std::exception& e) {
        *exception = Exception<jsc::Types>::value(ctx, e);
    }
    catch (...) {
        *exception = jsc::make_error(ctx, "Unknown native exception");
    }
}

inline JSValueRef or_undefined(JSContextRef ctx, JSValueRef value) noexcept
{
    return value ? value : JSValueMakeUndefined(ctx);
}

} // namespace wrap_detail

template <MethodType<jsc::Types> F>
JSValueRef wrap(JSContextRef ctx, JSObjectRef, JSObjectRef this_object, size_t count, const JSValueRef arguments[],
                JSValueRef* exception)
{
    Arguments<jsc::Types> args(ctx, count, arguments);
    ReturnValue<jsc::Types> result(ctx);
    try {
        F(ctx, this_object, args, result);
        return wrap_detail::or_undefined(ctx, result.get());
    }
    catch (...) {
        wrap_detail::hand_over(ctx, exception);
        return nullptr;
    }
}

template <PropertyGetterType<jsc::Types> F>
JSValueRef wrap(JSContextRef ctx, JSObjectRef object, JSStringRef, JSValueRef* exception)
{
    ReturnValue<jsc::Types> result(ctx);
    try {
        F(ctx, object, result);
        return wrap_detail::or_undefined(ctx, result.get());
    }
    catch (...) {
        wrap_detail::hand_over(ctx, exception);
        return nullptr;
    }
}

template <PropertySetterType<jsc::Types> F>
bool wrap(JSContextRef ctx, JSObjectRef object, JSStringRef, JSValueRef value, JSValueRef* exception)
{
    try {
        F(ctx, object, value);
        return true;
    }
    catch (...) {
        wrap_detail::hand_over(ctx, exception);
        return false;
    }
}

template <IndexPropertyGetterType<jsc::Types> F>
JSValueRef wrap(JSContextRef ctx, JSObjectRef object, uint32_t index, JSValueRef* exception)
{
    ReturnValue<jsc::Types> result(ctx);
    try {
        F(ctx, object, index, result);
        return wrap_detail::or_undefined(ctx, result.get());
    }
    catch (const std::out_of_range&) {
        // Past the end reads as undefined, as on a script array.
        return JSValueMakeUndefined(ctx);
    }
    catch (...) {
        wrap_detail::hand_over(ctx, exception);
        return nullptr;
    }
}

template <IndexPropertySetterType<jsc::Types> F>
bool wrap(JSContextRef ctx, JSObjectRef object, uint32_t index, JSValueRef value, JSValueRef* exception)
{
    try {
        return F(ctx, object, index, value);
    }
    catch (...) {
        wrap_detail::hand_over(ctx, exception);
        return false;
    }
}

template <StringPropertyGetterType<jsc::Types> F>
JSValueRef wrap(JSContextRef ctx, JSObjectRef object, JSStringRef name, JSValueRef* exception)
{
    ReturnValue<jsc::Types> result(ctx);
    try {
        F(ctx, object, String<jsc::Types>(name), result);
        // Nothing lets the engine go on with its own lookup.
        return result.get();
    }
    catch (...) {
        wrap_detail::hand_over(ctx, exception);
        return nullptr;
    }
}

template <StringPropertySetterType<jsc::Types> F>
bool wrap(JSContextRef ctx, JSObjectRef object, JSStringRef name, JSValueRef value, JSValueRef* exception)
{
    try {
        return F(ctx, object, String<jsc::Types>(name), value);
    }
    catch (...) {
        wrap_detail::hand_over(ctx, exception);
        return false;
    }
}

// The engine gives an enumerator no way to report a failure: the names listed
// before it stay, and the failure goes no further.
template <StringPropertyEnumeratorType<jsc::Types> F>
void wrap(JSContextRef ctx, JSObjectRef object, JSPropertyNameAccumulatorRef accumulator)
{
    try {
        for (auto& name : F(ctx, object))
            JSPropertyNameAccumulatorAddName(accumulator, name);
    }
    catch (...) {
    }
}

} // namespace tessel::js

#endif // TESSEL_JSC_CLASS_HPP
