#ifndef TESSEL_OBJECT_STORE_PROPERTY_HPP
#define TESSEL_OBJECT_STORE_PROPERTY_HPP

#include <tessel/alloc.hpp>

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

namespace tessel {

// One byte: the low six bits are the base type, 0x40 and 0x80 are flags. The
// values are what bindings hand over, so they never change.
enum class PropertyType : uint8_t {
    Int = 0,
    Bool = 1,
    String = 2,
    Data = 3,
    Date = 4,
    Float = 5,
    Double = 6,
    Object = 7,
    LinkingObjects = 8,
    Any = 9,

    Required = 0,
    Nullable = 0x40,
    Array = 0x80,
    Flags = Nullable | Array,
};

constexpr PropertyType operator|(PropertyType a, PropertyType b) noexcept
{
    return PropertyType(uint8_t(a) | uint8_t(b));
}

constexpr PropertyType operator&(PropertyType a, PropertyType b) noexcept
{
    return PropertyType(uint8_t(a) & uint8_t(b));
}

constexpr PropertyType operator^(PropertyType a, PropertyType b) noexcept
{
    return PropertyType(uint8_t(a) ^ uint8_t(b));
}

constexpr PropertyType operator~(PropertyType a) noexcept
{
    return PropertyType(uint8_t(~uint8_t(a)));
}

constexpr PropertyType& operator|=(PropertyType& a, PropertyType b) noexcept
{
    return a = a | b;
}

constexpr PropertyType& operator&=(PropertyType& a, PropertyType b) noexcept
{
    return a = a & b;
}

// The type without its flags.
constexpr PropertyType base_type(PropertyType type) noexcept
{
    return type & ~PropertyType::Flags;
}

constexpr bool is_array(PropertyType type) noexcept
{
    return (type & PropertyType::Array) == PropertyType::Array;
}

constexpr bool is_nullable(PropertyType type) noexcept
{
    return (type & PropertyType::Nullable) == PropertyType::Nullable;
}

// The name of the type in messages: "array" (or "linking objects") for any
// list, otherwise the base type's name; optionality never shows.
const char* string_for_property_type(PropertyType type);

// One property of an object type: a column of the type's table, or a computed
// list of the objects linking to this one. A plain value; one thread at a time.
struct Property {
    std::string name;
    // The name scripts use; empty when the property has no alias.
    std::string public_name;
    PropertyType type = PropertyType::Int;
    // The target type of a link or of linking objects.
    std::string object_type;
    // For linking objects: the link property of `object_type` followed backwards.
    std::string link_origin_property_name;
    bool is_primary = false;
    bool is_indexed = false;
    // npos until the property is matched with a column of a file.
    size_t table_column = npos;

    Property() = default;

    // `B` is bool only: a text after the type names a target type (the
    // constructor below), never a flag.
    template <class B = bool, std::enable_if_t<std::is_same_v<B, bool>, int> = 0>
    Property(std::string name, PropertyType type, B is_primary = false, B is_indexed = false,
             std::string public_name = {})
        : name(std::move(name))
        , public_name(std::move(public_name))
        , type(type)
        , is_primary(is_primary)
        , is_indexed(is_indexed)
    {
    }

    Property(std::string name, PropertyType type, std::string object_type, std::string link_origin_property_name = {},
             std::string public_name = {})
        : name(std::move(name))
        , public_name(std::move(public_name))
        , type(type)
        , object_type(std::move(object_type))
        , link_origin_property_name(std::move(link_origin_property_name))
    {
    }

    bool requires_index() const noexcept
    {
        return is_primary || is_indexed;
    }

    // The full type in messages, such as "array<int>" or "<Person>".
    std::string type_string() const;
};

// Alias and column are not compared, nor `is_indexed` beyond whether an index
// is needed at all: a key has one either way.
bool operator==(const Property& a, const Property& b) noexcept;

inline bool operator!=(const Property& a, const Property& b) noexcept
{
    return !(a == b);
}

} // namespace tessel

#endif // TESSEL_OBJECT_STORE_PROPERTY_HPP
