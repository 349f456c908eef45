#ifndef TESSEL_JS_LIST_HPP
#define TESSEL_JS_LIST_HPP

#include <js_collection.hpp>

#include <algorithm>
#include <cstdint>

namespace tessel::js {

// A list property of a stored object as the script sees it: the shared
// collection members, changes like an array's, and index writes. Instances
// are handed out by reads of list properties only. Script thread only.
template <typename T>
struct ListClass : ClassDefinition<T, List<T>, CollectionClass<T>>, CollectionMethods<T, ListClass<T>> {
    using ContextType = typename T::ContextType;
    using ObjectType = typename T::ObjectType;
    using ValueType = typename T::ValueType;
    using Args = Arguments<T>;
    using Return = ReturnValue<T>;
    using Methods = CollectionMethods<T, ListClass<T>>;

    ListClass();

    static ObjectType create_instance(ContextType ctx, tessel::List list)
    {
        return T::template ObjectWrap<ListClass<T>>::create_instance(ctx, new List<T>(std::move(list)));
    }

    static void push(ContextType, ObjectType, Args&, Return&);
    static void pop(ContextType, ObjectType, Args&, Return&);
    static void unshift(ContextType, ObjectType, Args&, Return&);
    static void shift(ContextType, ObjectType, Args&, Return&);
    static void splice(ContextType, ObjectType, Args&, Return&);
    static bool set_index(ContextType, ObjectType, uint32_t, ValueType);

private:
    enum class Write { Add, Insert, Set };
    // One value converted by the element type and written; a plain object
    // for a list of links becomes a new object first.
    static void write_value(NativeAccessor<T>& accessor, tessel::List& list, Write how, size_t index,
                            ValueType value);
    // Appends (index unused) or inserts the arguments.
    static void write_all(ContextType ctx, ObjectType this_object, Args& args, Return& result, Write how);
    static void remove_end(ContextType ctx, ObjectType this_object, Args& args, Return& result, bool front);
};

extern template struct CollectionMethods<jsc::Types, ListClass<jsc::Types>>;
extern template struct ListClass<jsc::Types>;

} // namespace tessel::js

#endif // TESSEL_JS_LIST_HPP
