// A value or nothing. Reading the value of an empty optional is a caller
// error reported as util::BadOptionalAccess, never undefined behaviour.
// No synchronisation of its own: one thread at a time, like the value.
#ifndef TESSEL_UTIL_OPTIONAL_HPP
#define TESSEL_UTIL_OPTIONAL_HPP

#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <tessel/util/backtrace.hpp>

namespace tessel::util {

class BadOptionalAccess : public ExceptionWithBacktrace<std::logic_error> {
public:
    explicit BadOptionalAccess(const char* text)
        : ExceptionWithBacktrace<std::logic_error>(text)
    {
    }
};

// The empty state, as in `Optional<int64_t> v = util::none;`.
struct None {
    // With no default constructor, `{}` cannot become a None, so `v = {}` is not ambiguous between
    // the two kinds of assignment.
    constexpr explicit None(int) noexcept {}
};
inline constexpr None none{0};

template <class T>
class Optional {
public:
    static_assert(!std::is_reference_v<T>, "Optional holds values");
    using value_type = T;

    constexpr Optional() noexcept = default;
    constexpr Optional(None) noexcept {}
    constexpr Optional(const T& value)
        : m_value(value)
    {
    }
    constexpr Optional(T&& value)
        : m_value(std::move(value))
    {
    }
    // Taken only where a `const U&` converts implicitly to T. An empty source gives an empty
    // result, and a held int 5 becomes an int64_t 5.
    template <class U, class = std::enable_if_t<std::is_convertible_v<const U&, T> && !std::is_same_v<U, T>>>
    constexpr Optional(const Optional<U>& other)
    {
        if (other)
            m_value.emplace(*other);
    }

    Optional& operator=(None) noexcept
    {
        m_value.reset();
        return *this;
    }

    constexpr bool has_value() const noexcept { return m_value.has_value(); }
    constexpr explicit operator bool() const noexcept { return m_value.has_value(); }

    // The checked read.
    T& value() &
    {
        check();
        return *m_value;
    }
    const T& value() const&
    {
        check();
        return *m_value;
    }
    // Returns a reference into the expiring optional, not a new object, so it must be used before
    // that optional is destroyed.
    T&& value() &&
    {
        check();
        return std::move(*m_value);
    }

    // Returns a copy, leaving the held value in place. The fallback is converted to T only when
    // the optional is empty, though the caller has evaluated its expression either way.
    template <class U>
    T value_or(U&& fallback) const&
    {
        return m_value ? *m_value : T(std::forward<U>(fallback));
    }

    // Unchecked reads, for code that has just tested the optional.
    T& operator*() & noexcept { return *m_value; }
    const T& operator*() const& noexcept { return *m_value; }
    T* operator->() noexcept { return &*m_value; }
    const T* operator->() const noexcept { return &*m_value; }

    // Destroys a held value before building the new one: the arguments must not refer into it, and
    // a constructor that throws leaves the optional empty.
    template <class... Args>
    T& emplace(Args&&... args)
    {
        return m_value.emplace(std::forward<Args>(args)...);
    }
    void reset() noexcept { m_value.reset(); }

    // Two empty optionals are equal; an empty one differs from one that holds a value.
    friend bool operator==(const Optional& a, const Optional& b) { return a.m_value == b.m_value; }
    friend bool operator!=(const Optional& a, const Optional& b) { return !(a == b); }
    friend bool operator==(const Optional& a, None) noexcept { return !a; }
    friend bool operator!=(const Optional& a, None) noexcept { return bool(a); }
    // The test of `a` comes first so that an empty optional is not read. Empty equals no value:
    // `Optional<int>() == 0` is false.
    friend bool operator==(const Optional& a, const T& b) { return a && *a == b; }
    friend bool operator!=(const Optional& a, const T& b) { return !(a == b); }

private:
    std::optional<T> m_value;

    void check() const
    {
        if (!m_value)
            throw BadOptionalAccess("bad optional access");
    }
};

// Decaying drops references and const and turns arrays into pointers, so `some("abc")` gives an
// `Optional<const char*>` that does not own the text.
template <class T>
Optional<std::decay_t<T>> some(T&& value)
{
    return Optional<std::decay_t<T>>(std::forward<T>(value));
}

} // namespace tessel::util

#endif // TESSEL_UTIL_OPTIONAL_HPP
