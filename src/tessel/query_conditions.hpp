// The conditions of integer searches. The first four are shared by the node
// accessor's finders and the query engine; AnyValue and NonNull exist only as
// leaf-search conditions. Stateless; usable from any thread.
#ifndef TESSEL_QUERY_CONDITIONS_HPP
#define TESSEL_QUERY_CONDITIONS_HPP

#include <cstddef>
#include <cstdint>

#include <tessel/query_state.hpp>

namespace tessel {

// Condition codes of Array::find; 4 and anything above 6 search nothing.
enum ConditionCode : int {
    cond_Equal = 0,
    cond_NotEqual = 1,
    cond_Greater = 2,
    cond_Less = 3,
    cond_None = 4,
    cond_AnyValue = 5,
    cond_NonNull = 6,
};

// An element v matches the search value x when the condition's compare holds
// (signed 64-bit comparisons).
struct Equal {
    static constexpr int condition = cond_Equal;
    static constexpr bool compare(int64_t v, int64_t x) noexcept
    {
        return v == x;
    }
    constexpr bool operator()(int64_t v, int64_t x) const noexcept
    {
        return compare(v, x);
    }
};

struct NotEqual {
    static constexpr int condition = cond_NotEqual;
    static constexpr bool compare(int64_t v, int64_t x) noexcept
    {
        return v != x;
    }
    constexpr bool operator()(int64_t v, int64_t x) const noexcept
    {
        return compare(v, x);
    }
};

struct Greater {
    static constexpr int condition = cond_Greater;
    static constexpr bool compare(int64_t v, int64_t x) noexcept
    {
        return v > x;
    }
    constexpr bool operator()(int64_t v, int64_t x) const noexcept
    {
        return compare(v, x);
    }
};

struct Less {
    static constexpr int condition = cond_Less;
    static constexpr bool compare(int64_t v, int64_t x) noexcept
    {
        return v < x;
    }
    constexpr bool operator()(int64_t v, int64_t x) const noexcept
    {
        return compare(v, x);
    }
};

// Every element matches; the search value is not used.
struct AnyValue {
    static constexpr int condition = cond_AnyValue;
    static constexpr bool compare(int64_t, int64_t) noexcept
    {
        return true;
    }
    constexpr bool operator()(int64_t v, int64_t x) const noexcept
    {
        return compare(v, x);
    }
};

// Every element that is not null matches. Only a leaf searched in nullable
// form has nulls, so on any other leaf this is AnyValue.
struct NonNull {
    static constexpr int condition = cond_NonNull;
    static constexpr bool compare(int64_t, int64_t) noexcept
    {
        return true;
    }
    constexpr bool operator()(int64_t v, int64_t x) const noexcept
    {
        return compare(v, x);
    }
};

} // namespace tessel

#endif // TESSEL_QUERY_CONDITIONS_HPP
