/*
 * Carries out a script's array-style changes on a stored list. Each call fetches the native list
 * from the script object, converts script values through an accessor bound to that list, and
 * writes them by way of write_value, which picks the typed list call. Push and unshift share
 * write_all, pop and shift share remove_end, and splice removes before it inserts. Index writes
 * come in through set_index.
 */
#include <js_list.hpp>

#include <js_object.hpp>
#include <js_object_accessor.hpp>

namespace tessel::js {

template <typename T>
ListClass<T>::ListClass()
{
    this->name = "List";
    this->methods = Methods::shared_methods();
    // Added after the shared methods are assigned: the assignment replaces the whole table, so the
    // other order would lose these.
    this->methods.insert({
        {"push", wrap<&ListClass<T>::push>},
        {"pop", wrap<&ListClass<T>::pop>},
        {"unshift", wrap<&ListClass<T>::unshift>},
        {"shift", wrap<&ListClass<T>::shift>},
        {"splice", wrap<&ListClass<T>::splice>},
    });
    this->properties = Methods::shared_properties();
    this->index_accessor = {wrap<&Methods::get_index>, wrap<&ListClass<T>::set_index>};
}

template <typename T>
void ListClass<T>::write_value(NativeAccessor<T>& accessor, tessel::List& list, Write how, size_t index,
                               ValueType value)
{
    // The generic lambda is compiled for each element type, and the tag's type picks the branch:
    // links are written by row, the rest by unboxed value.
    collection_detail::with_element_type(list.get_type(), [&](auto tag) {
        using X = typename decltype(tag)::type;
        if constexpr (std::is_same_v<X, Row>) {
            // Converted before the list is touched, so a value that fails here leaves no entry
            // behind.
            Row row = accessor.read_row(value, UpdateMode::ForceCreate);
            if (how == Write::Add)
                list.add(row);
            else if (how == Write::Insert)
                list.insert_row(index, row);
            else
                list.set_row(index, row);
        }
        else {
            X element = accessor.template unbox<X>(value);
            if (how == Write::Add)
                list.template add<X>(element);
            else if (how == Write::Insert)
                list.template insert<X>(index, element);
            else
                list.template set<X>(index, element);
        }
    });
}

// For [a, b], unshift(x, y) inserts x at 0 and y at 1, giving [x, y, a, b] and the result 4. With
// no arguments nothing is written and the result is the present size.
template <typename T>
void ListClass<T>::write_all(ContextType ctx, ObjectType this_object, Args& args, Return& result, Write how)
{
    auto& list = Methods::collection(ctx, this_object);
    // Every value fits before the first is written.
    for (size_t i = 0; i < args.count; ++i)
        NativeAccessor<T>::check_list_element(ctx, list, args.values[i]);
    NativeAccessor<T> accessor(ctx, list);
    // Inserted at their own indexes, the values keep their order at the
    // front.
    for (size_t i = 0; i < args.count; ++i)
        write_value(accessor, list, how, i, args.values[i]);
    result.set(uint32_t(list.size()));
}

template <typename T>
void ListClass<T>::push(ContextType ctx, ObjectType this_object, Args& args, Return& result)
{
    write_all(ctx, this_object, args, result, Write::Add);
}

template <typename T>
void ListClass<T>::unshift(ContextType ctx, ObjectType this_object, Args& args, Return& result)
{
    write_all(ctx, this_object, args, result, Write::Insert);
}

template <typename T>
void ListClass<T>::remove_end(ContextType ctx, ObjectType this_object, Args& args, Return& result, bool front)
{
    args.validate_maximum(0);
    auto& list = Methods::collection(ctx, this_object);
    size_t size = list.size();
    // Tested before the index is worked out, as size - 1 would wrap around for an empty list. The
    // result stays unset.
    if (size == 0) {
        // Nothing to take, but the call is still a write.
        list.verify_in_transaction();
        return;
    }
    size_t index = front ? 0 : size - 1;
    NativeAccessor<T> accessor(ctx, list);
    // The value is read before the removal, while index still names it.
    result.set(collection_detail::get_element(accessor, list, index));
    list.remove(index);
}

template <typename T>
void ListClass<T>::pop(ContextType ctx, ObjectType this_object, Args& args, Return& result)
{
    remove_end(ctx, this_object, args, result, false);
}

template <typename T>
void ListClass<T>::shift(ContextType ctx, ObjectType this_object, Args& args, Return& result)
{
    remove_end(ctx, this_object, args, result, true);
}

template <typename T>
void ListClass<T>::splice(ContextType ctx, ObjectType this_object, Args& args, Return& result)
{
    auto& list = Methods::collection(ctx, this_object);
    const int64_t size = int64_t(list.size());
    // With 5 elements, a start of -2 becomes 3, -9 becomes 0 and 9 becomes 5. Without a delete
    // count, everything from start on goes: 2, 5 and 0 elements.
    int64_t start = saturated_int64(Value<T>::to_number(ctx, args[0]));
    start = std::min(start, size);
    if (start < 0)
        start = std::max<int64_t>(0, size + start);
    int64_t remove = size - start;
    if (args.count >= 2)
        remove = std::clamp<int64_t>(saturated_int64(Value<T>::to_number(ctx, args[1])), 0, size - start);

    // The removed values are kept in the result array from the start: the
    // collector does not see values held only in native memory.
    JSValueRef exception = nullptr;
    ObjectType removed = JSObjectMakeArray(ctx, 0, nullptr, &exception);
    jsc::throw_if_exception(ctx, exception);
    NativeAccessor<T> accessor(ctx, list);
    // start stays the same on each pass, since a removal brings the next element down to it.
    for (int64_t i = 0; i < remove; ++i) {
        js::Object<T>::set_property(ctx, removed, uint32_t(i), collection_detail::get_element(accessor, list, start));
        list.remove(size_t(start));
    }
    // The new values begin at the third argument; j - 2 makes the first land at start and the
    // others follow in order.
    for (size_t j = 2; j < args.count; ++j)
        write_value(accessor, list, Write::Insert, size_t(start) + (j - 2), args.values[j]);
    result.set(removed);
}

template <typename T>
bool ListClass<T>::set_index(ContextType ctx, ObjectType this_object, uint32_t index, ValueType value)
{
    auto& list = Methods::collection(ctx, this_object);
    NativeAccessor<T>::check_list_element(ctx, list, value);
    NativeAccessor<T> accessor(ctx, list);
    write_value(accessor, list, Write::Set, index, value);
    return true;
}

template struct ListClass<jsc::Types>;

} // namespace tessel::js
