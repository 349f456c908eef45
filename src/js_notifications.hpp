#ifndef TESSEL_JS_NOTIFICATIONS_HPP
#define TESSEL_JS_NOTIFICATIONS_HPP

#include <js_types.hpp>
#include <jsc/jsc_types.hpp>

#include <impl/collection_notifier.hpp>
#include <index_set.hpp>

#include <cstddef>
#include <exception>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

// Change listeners of script objects, lists and results: the registrations a
// script object keeps, the change callback handed to the object store's
// notifier, and the change object of a collection.
namespace tessel::js {

// The listener registrations of one script object: each listener function
// with the token of its registration, in the order added. Owned by the
// script object's private data, so that finalizing the script object ends
// them. Script thread only.
template <typename T>
class Registrations {
public:
    using ContextType = typename T::ContextType;
    using FunctionType = typename T::FunctionType;

    Registrations() = default;
    Registrations(const Registrations&) = delete;
    Registrations& operator=(const Registrations&) = delete;
    ~Registrations()
    {
        clear();
    }

    void add(ContextType ctx, FunctionType function, NotificationToken token)
    {
        m_entries.push_back({Protected<FunctionType>(ctx, function), std::move(token)});
    }

    // Ends every registration of `function` made in the calling global
    // context, all at once; the others keep their order. A function that is
    // not registered changes nothing.
    void remove(ContextType ctx, FunctionType function)
    {
        auto global = JSContextGetGlobalContext(ctx);
        std::vector<Entry> kept;
        std::vector<Entry> removed;
        for (auto& entry : m_entries) {
            bool match = entry.function.context() == global && JSValueIsStrictEqual(ctx, entry.function, function);
            (match ? removed : kept).push_back(std::move(entry));
        }
        m_entries = std::move(kept);
        clear(removed);
    }

    void clear() noexcept
    {
        clear(m_entries);
    }

    std::size_t size() const noexcept
    {
        return m_entries.size();
    }

private:
    struct Entry {
        Protected<FunctionType> function;
        // Declared last so that it goes first: the registration ends before
        // the function is released.
        NotificationToken token;
    };

    // Last first, as the registrations were made.
    static void clear(std::vector<Entry>& entries) noexcept
    {
        while (!entries.empty())
            entries.pop_back();
    }

    std::vector<Entry> m_entries;
};

// An object-store value (an object, a list or results) as the private data
// of one script object: the value and the listener registrations of that
// script object. The registrations end before the value is destroyed.
template <typename T, typename Native>
struct Observed : Native {
    // Each copy of a stored object registers one more row accessor with its
    // table, under the table's lock, while a move hands its registration
    // over: a value handed over is moved, not copied into the argument first.
    explicit Observed(Native&& native)
        : Native(std::move(native))
    {
    }
    explicit Observed(const Native& native)
        : Native(native)
    {
    }
    // The value made in place, from the arguments of one of its own
    // constructors.
    template <typename... Args>
    explicit Observed(std::in_place_t, Args&&... args)
        : Native(std::forward<Args>(args)...)
    {
    }

    Registrations<T> listeners;
};

// Makes the second argument of a listener call: (context, the script object
// listened to, the change set).
template <typename T>
using MakeChangeObject = typename T::ValueType (*)(typename T::ContextType, typename T::ObjectType,
                                                   const CollectionChangeSet&);

// The change callback one registration hands to the object store's notifier.
// It calls the listener with this = the script object, and the script object
// and a change object as arguments. It keeps its global context, the script
// object and the listener from the collector for as long as the notifier
// holds it: a registration keeps what it listens to alive, whatever the
// script still refers to. Made and called on the script thread.
template <typename T>
class ListenerCallback final : public CollectionChangeCallback::Base {
public:
    using ContextType = typename T::ContextType;
    using ObjectType = typename T::ObjectType;
    using FunctionType = typename T::FunctionType;
    using ValueType = typename T::ValueType;

    ListenerCallback(ContextType ctx, ObjectType object, FunctionType function, MakeChangeObject<T> make_change)
        : m_context(JSGlobalContextRetain(JSContextGetGlobalContext(ctx)))
        , m_object(ctx, object)
        , m_function(ctx, function)
        , m_make_change(make_change)
    {
    }
    ListenerCallback(const ListenerCallback&) = delete;
    ListenerCallback& operator=(const ListenerCallback&) = delete;
    ~ListenerCallback() override
    {
        // The values are unprotected while their context surely lives.
        m_function = {};
        m_object = {};
        JSGlobalContextRelease(m_context);
    }

    // A script exception of the listener leaves as Exception<T>.
    void after(const CollectionChangeSet& changes) override
    {
        call(changes);
    }
    // The script is not told of the error: it sees a change of nothing.
    void error(std::exception_ptr) override
    {
        call(CollectionChangeSet{});
    }

private:
    void call(const CollectionChangeSet& changes)
    {
        ObjectType object = m_object;
        ValueType arguments[] = {object, m_make_change(m_context, object, changes)};
        Function<T>::call(m_context, m_function, object, 2, arguments);
    }

    typename T::GlobalContextType m_context;
    Protected<ObjectType> m_object;
    Protected<FunctionType> m_function;
    MakeChangeObject<T> m_make_change;
};

// A new script array of `values`; a script exception leaves as Exception<T>.
template <typename T>
typename T::ObjectType make_array(typename T::ContextType ctx, const std::vector<typename T::ValueType>& values)
{
    JSValueRef exception = nullptr;
    JSObjectRef array = JSObjectMakeArray(ctx, values.size(), values.data(), &exception);
    jsc::throw_if_exception(ctx, exception);
    return array;
}

// A script array of the indexes of `set`, ascending.
template <typename T>
typename T::ObjectType index_array(typename T::ContextType ctx, const IndexSet& set)
{
    std::vector<typename T::ValueType> values;
    values.reserve(set.count());
    set.each_index([&](std::size_t index) {
        values.push_back(Value<T>::from_number(ctx, double(index)));
    });
    return make_array<T>(ctx, values);
}

// The change object of a list or results: the deleted and inserted indexes,
// and the modified ones after and before the change ("oldModifications" is
// the same array as "modifications"). Deletions that hold every index from
// some point on (a collection cleared without knowing its size) have no
// list to give and read as [null].
template <typename T>
typename T::ObjectType collection_change_object(typename T::ContextType ctx, const CollectionChangeSet& changes)
{
    using ValueType = typename T::ValueType;
    auto object = Object<T>::create_empty(ctx);
    ValueType deletions;
    auto& deleted = changes.deletions;
    if (!deleted.empty() && std::prev(deleted.end())->second == npos)
        deletions = make_array<T>(ctx, {Value<T>::from_null(ctx)});
    else
        deletions = index_array<T>(ctx, changes.deletions);
    static const String<T> deletions_name("deletions");
    static const String<T> insertions_name("insertions");
    static const String<T> new_modifications_name("newModifications");
    static const String<T> modifications_name("modifications");
    static const String<T> old_modifications_name("oldModifications");
    Object<T>::set_property(ctx, object, deletions_name, deletions);
    Object<T>::set_property(ctx, object, insertions_name, index_array<T>(ctx, changes.insertions));
    Object<T>::set_property(ctx, object, new_modifications_name, index_array<T>(ctx, changes.modifications_new));
    auto modifications = index_array<T>(ctx, changes.modifications);
    Object<T>::set_property(ctx, object, modifications_name, modifications);
    Object<T>::set_property(ctx, object, old_modifications_name, modifications);
    return object;
}

// The same, as the listeners of a list or results object get it.
template <typename T>
typename T::ValueType collection_change_value(typename T::ContextType ctx, typename T::ObjectType,
                                              const CollectionChangeSet& changes)
{
    return collection_change_object<T>(ctx, changes);
}

// The listener members of a script class whose instances own an
// Observed<T, ...>: `ClassType` names the class, `MakeChange` the change
// object its listeners get.
template <typename T, typename ClassType, MakeChangeObject<T> MakeChange>
struct ListenerMembers {
    using ContextType = typename T::ContextType;
    using ObjectType = typename T::ObjectType;

    static auto& observed(ContextType ctx, ObjectType object)
    {
        return *T::template ObjectWrap<ClassType>::get_internal(ctx, object);
    }

    // Registration failures of the object store pass through unchanged.
    static void add_listener(ContextType ctx, ObjectType object, Arguments<T>& args, ReturnValue<T>&)
    {
        args.validate_maximum(1);
        auto function = Value<T>::validated_to_function(ctx, args[0]);
        auto& target = observed(ctx, object);
        auto callback = std::make_shared<ListenerCallback<T>>(ctx, object, function, MakeChange);
        target.listeners.add(ctx, function, target.add_notification_callback(CollectionChangeCallback(callback)));
    }

    static void remove_listener(ContextType ctx, ObjectType object, Arguments<T>& args, ReturnValue<T>&)
    {
        args.validate_maximum(1);
        auto function = Value<T>::validated_to_function(ctx, args[0]);
        observed(ctx, object).listeners.remove(ctx, function);
    }

    static void remove_all_listeners(ContextType ctx, ObjectType object, Arguments<T>& args, ReturnValue<T>&)
    {
        args.validate_maximum(0);
        observed(ctx, object).listeners.clear();
    }
};

} // namespace tessel::js

#endif // TESSEL_JS_NOTIFICATIONS_HPP
