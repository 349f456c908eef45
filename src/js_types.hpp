#ifndef TESSEL_JS_TYPES_HPP
#define TESSEL_JS_TYPES_HPP

#include <tessel/util/to_string.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

// The binding's templates are written once over a bundle of engine kinds `T`;
// each engine specializes the handles below (see jsc/jsc_types.hpp).
namespace tessel::js {

template <typename T>
class String;
template <typename T>
struct Value;
template <typename T>
struct Object;
template <typename T>
struct Function;
template <typename T>
class Exception;
template <typename T>
class ReturnValue;
template <typename Ref>
class Protected;

// The attributes of a property a native class defines on a script object.
enum PropertyAttributes : unsigned {
    None = 0,
    ReadOnly = 1 << 1,
    DontEnum = 1 << 2,
    DontDelete = 1 << 3,
};

constexpr PropertyAttributes operator|(PropertyAttributes a, PropertyAttributes b) noexcept
{
    return PropertyAttributes(unsigned(a) | unsigned(b));
}

// A script value of the wrong kind. The name says what was read (a property,
// a parameter); without one the message speaks of "JS value".
class TypeErrorException : public std::invalid_argument {
public:
    TypeErrorException(const char* name, const std::string& type, const std::string& value)
        : std::invalid_argument(util::format("%1 must be of type '%2', got (%3)",
                                             name && *name ? name : "JS value", type, value))
    {
    }
    // A message of its own, for errors that name more than one value.
    explicit TypeErrorException(const std::string& message)
        : std::invalid_argument(message)
    {
    }
};

// Bytes read from a script ArrayBuffer or view; owns them.
struct OwnedBinaryBuffer {
    std::unique_ptr<char[]> data;
    size_t size = 0;
};

// The arguments of one call into a native member: borrowed from the engine for
// the duration of the call.
template <typename T>
class Arguments {
public:
    using ContextType = typename T::ContextType;
    using ValueType = typename T::ValueType;

    Arguments(ContextType ctx, size_t count, const ValueType* values) noexcept
        : context(ctx)
        , count(count)
        , values(values)
    {
    }

    // Undefined past the last argument, as a script sees a missing one.
    ValueType operator[](size_t index) const noexcept
    {
        return index < count ? values[index] : Value<T>::from_undefined(context);
    }

    void validate_count(size_t expected) const
    {
        if (count != expected)
            throw std::invalid_argument(
                util::format("Invalid arguments: %1 expected, but %2 supplied.", expected, count));
    }
    void validate_between(size_t min, size_t max) const
    {
        if (count < min || count > max)
            throw std::invalid_argument(util::format(
                "Invalid arguments: expected between %1 and %2, but %3 supplied.", min, max, count));
    }
    void validate_maximum(size_t max) const
    {
        if (count > max)
            throw std::invalid_argument(
                util::format("Invalid arguments: at most %1 expected, but %2 supplied.", max, count));
    }

    const ContextType context;
    const size_t count;
    const ValueType* const values;
};

} // namespace tessel::js

#endif // TESSEL_JS_TYPES_HPP
