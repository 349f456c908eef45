// A copyable holder of one value of any copyable type, or of nothing. Small
// values live in the holder, larger ones on the heap; copying the holder
// copies the value, and a value held in place moves with its holder. One
// thread at a time, like the value it holds.
#ifndef TESSEL_UTIL_ANY_HPP
#define TESSEL_UTIL_ANY_HPP

#include <tessel/util/backtrace.hpp>

#include <cstring>
#include <new>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace tessel::util {

// Whether two type records name one type. Each shared object may keep its
// own copy of a type's name, so equal pointers are not required; a name that
// starts with '*' belongs to a type local to one object and is unique.
inline bool type_info_name_equal(const std::type_info& a, const std::type_info& b) noexcept
{
    const char* x = a.name();
    const char* y = b.name();
    if (x == y)
        return true;
    if (x[0] == '*' || y[0] == '*')
        return false;
    return std::strcmp(x, y) == 0;
}

class Any {
public:
    Any() noexcept = default;
    template <class T, class D = std::decay_t<T>, std::enable_if_t<!std::is_same_v<D, Any>, int> = 0>
    Any(T&& value)
    {
        if constexpr (is_local<D>) {
            ::new (static_cast<void*>(m_storage.local)) D(std::forward<T>(value));
        }
        else {
            m_storage.heap = new D(std::forward<T>(value));
        }
        m_ops = &ops_of<D>;
    }
    Any(const Any& other)
    {
        if (other.m_ops) {
            if (other.m_ops->copy)
                other.m_ops->copy(other.m_storage, m_storage);
            else
                m_storage = other.m_storage;
            m_ops = other.m_ops;
        }
    }
    // Leaves `other` empty.
    Any(Any&& other) noexcept
    {
        take(other);
    }
    Any& operator=(const Any& other)
    {
        if (this != &other)
            Any(other).swap(*this);
        return *this;
    }
    Any& operator=(Any&& other) noexcept
    {
        if (this != &other) {
            reset();
            take(other);
        }
        return *this;
    }
    ~Any()
    {
        reset();
    }
    void swap(Any& other) noexcept
    {
        if (this == &other)
            return;
        Any held(std::move(other));
        other.take(*this);
        take(held);
    }
    bool has_value() const noexcept
    {
        return m_ops != nullptr;
    }
    // void for an empty holder.
    const std::type_info& type() const noexcept
    {
        return m_ops ? m_ops->type() : typeid(void);
    }
    // The held T, or null for a null holder pointer, an empty holder or
    // another type.
    template <class T>
    static T* cast(Any* any) noexcept
    {
        if (!any || !any->m_ops)
            return nullptr;
        if (any->m_ops != &ops_of<T> && !type_info_name_equal(any->m_ops->type(), typeid(T)))
            return nullptr;
        if constexpr (is_local<T>)
            return std::launder(reinterpret_cast<T*>(any->m_storage.local));
        else
            return static_cast<T*>(any->m_storage.heap);
    }
    template <class T>
    static const T* cast(const Any* any) noexcept
    {
        return cast<T>(const_cast<Any*>(any));
    }

private:
    // Values as small as a string object are held in place: most values the
    // holder carries are numbers, strings and timestamps, and a heap block
    // for each made copying them cost more than the work they were given to.
    union Storage {
        void* heap;
        alignas(void*) unsigned char local[4 * sizeof(void*)];
    };
    template <class T>
    static constexpr bool is_local = sizeof(T) <= sizeof(Storage) && alignof(T) <= alignof(Storage) &&
                                     std::is_nothrow_move_constructible_v<T>;

    // A value held in place whose bytes are all there is to it is copied
    // and moved as bytes and ends without a call: numbers, flags and
    // timestamps, most of what the holder carries, have no functions here.
    template <class T>
    static constexpr bool is_plain = is_local<T> && std::is_trivially_copyable_v<T>;

    struct Ops {
        const std::type_info& (*type)() noexcept;
        // copy, move and destroy are null for a plain value.
        // Makes a copy of `from`'s value in the empty `to`.
        void (*copy)(const Storage& from, Storage& to);
        // Moves `from`'s value into the empty `to` and ends it in `from`.
        void (*move)(Storage& from, Storage& to) noexcept;
        void (*destroy)(Storage&) noexcept;
    };

    template <class T>
    static const std::type_info& type_of() noexcept
    {
        return typeid(T);
    }
    template <class T>
    static void copy_value(const Storage& from, Storage& to)
    {
        if constexpr (is_local<T>)
            ::new (static_cast<void*>(to.local)) T(*std::launder(reinterpret_cast<const T*>(from.local)));
        else
            to.heap = new T(*static_cast<const T*>(from.heap));
    }
    template <class T>
    static void move_value(Storage& from, Storage& to) noexcept
    {
        if constexpr (is_local<T>) {
            T* value = std::launder(reinterpret_cast<T*>(from.local));
            ::new (static_cast<void*>(to.local)) T(std::move(*value));
            value->~T();
        }
        else {
            to.heap = from.heap;
        }
    }
    template <class T>
    static void destroy_value(Storage& storage) noexcept
    {
        if constexpr (is_local<T>)
            std::launder(reinterpret_cast<T*>(storage.local))->~T();
        else
            delete static_cast<T*>(storage.heap);
    }
    template <class T>
    static constexpr Ops ops_of = is_plain<T> ? Ops{&type_of<T>, nullptr, nullptr, nullptr}
                                              : Ops{&type_of<T>, &copy_value<T>, &move_value<T>, &destroy_value<T>};

    void take(Any& other) noexcept
    {
        if (other.m_ops) {
            if (other.m_ops->move)
                other.m_ops->move(other.m_storage, m_storage);
            else
                m_storage = other.m_storage;
            m_ops = other.m_ops;
            other.m_ops = nullptr;
        }
    }
    void reset() noexcept
    {
        if (m_ops) {
            if (m_ops->destroy)
                m_ops->destroy(m_storage);
            m_ops = nullptr;
        }
    }

    const Ops* m_ops = nullptr;
    Storage m_storage;
};

// The held T; another type (or nothing held) throws a bad cast that carries
// the call stack.
template <class T>
T& any_cast(Any& any)
{
    if (T* value = Any::cast<T>(&any))
        return *value;
    throw ExceptionWithBacktrace<std::bad_cast>();
}
template <class T>
const T& any_cast(const Any& any)
{
    if (const T* value = Any::cast<T>(&any))
        return *value;
    throw ExceptionWithBacktrace<std::bad_cast>();
}

} // namespace tessel::util

#endif // TESSEL_UTIL_ANY_HPP
