// A copyable holder of one value of any copyable type, or of nothing. The
// value lives on the heap; copying the holder copies the value. One thread
// at a time, like the value it holds.
#ifndef TESSEL_UTIL_ANY_HPP
#define TESSEL_UTIL_ANY_HPP

#include <tessel/util/backtrace.hpp>

#include <cstring>
#include <memory>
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
    struct ValueBase {
        virtual ~ValueBase() = default;
        virtual const std::type_info& type() const noexcept = 0;
        virtual std::unique_ptr<ValueBase> copy() const = 0;
    };

    template <class T>
    struct Value final : ValueBase {
        T value;
        template <class... Args>
        explicit Value(Args&&... args)
            : value(std::forward<Args>(args)...)
        {
        }
        const std::type_info& type() const noexcept override
        {
            return typeid(T);
        }
        std::unique_ptr<ValueBase> copy() const override
        {
            return std::make_unique<Value>(value);
        }
    };

    Any() noexcept = default;
    template <class T, class D = std::decay_t<T>, std::enable_if_t<!std::is_same_v<D, Any>, int> = 0>
    Any(T&& value)
        : m_value(std::make_unique<Value<D>>(std::forward<T>(value)))
    {
    }
    Any(const Any& other)
        : m_value(other.m_value ? other.m_value->copy() : nullptr)
    {
    }
    Any(Any&& other) noexcept = default;
    Any& operator=(const Any& other)
    {
        Any(other).swap(*this);
        return *this;
    }
    Any& operator=(Any&& other) noexcept = default;

    void swap(Any& other) noexcept
    {
        m_value.swap(other.m_value);
    }
    bool has_value() const noexcept
    {
        return bool(m_value);
    }
    // void for an empty holder.
    const std::type_info& type() const noexcept
    {
        return m_value ? m_value->type() : typeid(void);
    }

    // The held T, or null for a null holder pointer, an empty holder or
    // another type.
    template <class T>
    static T* cast(Any* any) noexcept
    {
        if (!any || !any->m_value || !type_info_name_equal(any->m_value->type(), typeid(T)))
            return nullptr;
        return &static_cast<Value<T>*>(any->m_value.get())->value;
    }
    template <class T>
    static const T* cast(const Any* any) noexcept
    {
        return cast<T>(const_cast<Any*>(any));
    }

private:
    std::unique_ptr<ValueBase> m_value;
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
