// The condition tags of searches. Equal, NotEqual, Greater and Less are also
// the conditions of the integer leaf kernels (their `condition` code); AnyValue
// and NonNull exist only as leaf-search conditions. Every query condition has
// its operator text as the query language writes it, and the ordered ones
// their rule over values that may be null. Stateless; usable from any thread.
#ifndef TESSEL_QUERY_CONDITIONS_HPP
#define TESSEL_QUERY_CONDITIONS_HPP

#include <cstddef>
#include <cstdint>

#include <tessel/query_state.hpp>

#include <type_traits>

namespace tessel {

class StringData;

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
    static const char* description() noexcept
    {
        return "==";
    }
    // Byte strings (and binary data): two nulls are equal, null is not empty.
    static bool matches(const StringData& value, const StringData& needle) noexcept;
    // Two nulls are equal; a null and a value are not.
    template <class T>
    static bool compare(const T& v, const T& x, bool v_null, bool x_null) noexcept
    {
        if (x_null || v_null)
            return x_null && v_null;
        return v == x;
    }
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
    static const char* description() noexcept
    {
        return "!=";
    }
    static bool matches(const StringData& value, const StringData& needle) noexcept;
    template <class T>
    static bool compare(const T& v, const T& x, bool v_null, bool x_null) noexcept
    {
        if (x_null || v_null)
            return x_null != v_null;
        return !(v == x);
    }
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
    static const char* description() noexcept
    {
        return ">";
    }
    // A null never satisfies a strict order, on either side.
    template <class T>
    static bool compare(const T& v, const T& x, bool v_null, bool x_null) noexcept
    {
        return !x_null && !v_null && x < v;
    }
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
    static const char* description() noexcept
    {
        return "<";
    }
    template <class T>
    static bool compare(const T& v, const T& x, bool v_null, bool x_null) noexcept
    {
        return !x_null && !v_null && v < x;
    }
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

// The conditions below have no leaf kernel of their own: the integer searches
// express GreaterEqual and LessEqual through Greater and Less, and the byte
// string conditions belong to the string and binary nodes.

// Two nulls satisfy the non-strict orders; a null and a value do not.
struct GreaterEqual {
    static const char* description() noexcept
    {
        return ">=";
    }
    template <class T>
    static bool compare(const T& v, const T& x, bool v_null, bool x_null) noexcept
    {
        if (x_null || v_null)
            return x_null && v_null;
        return !(v < x);
    }
};

struct LessEqual {
    static const char* description() noexcept
    {
        return "<=";
    }
    template <class T>
    static bool compare(const T& v, const T& x, bool v_null, bool x_null) noexcept
    {
        if (x_null || v_null)
            return x_null && v_null;
        return !(x < v);
    }
};

// The byte-string conditions of string and binary values, shared by the
// condition nodes and the expressions. Bytes compare as unsigned; a null
// needle of BeginsWith, EndsWith and Contains (either case form) matches every
// value, null included; a null needle of the others matches the nulls only
// (the NotEqual forms: everything else). A non-null needle never matches a
// null value, except under the NotEqual forms. The case-insensitive forms take
// the needle's ASCII upper and lower copies, of the needle's full length.
#define TESSEL_TEXT_CONDITION(Name, text)                                                                          \
    struct Name {                                                                                                  \
        static const char* description() noexcept                                                                 \
        {                                                                                                          \
            return text;                                                                                           \
        }                                                                                                          \
        static bool matches(const StringData& value, const StringData& needle) noexcept;                          \
    };
#define TESSEL_TEXT_CONDITION_INS(Name, text)                                                                      \
    struct Name {                                                                                                  \
        static const char* description() noexcept                                                                 \
        {                                                                                                          \
            return text;                                                                                           \
        }                                                                                                          \
        static bool matches(const StringData& value, const StringData& needle, const StringData& upper,           \
                            const StringData& lower) noexcept;                                                     \
    };

TESSEL_TEXT_CONDITION_INS(EqualIns, "==[c]")
TESSEL_TEXT_CONDITION_INS(NotEqualIns, "!=[c]")
TESSEL_TEXT_CONDITION(BeginsWith, "BEGINSWITH")
TESSEL_TEXT_CONDITION_INS(BeginsWithIns, "BEGINSWITH[c]")
TESSEL_TEXT_CONDITION(EndsWith, "ENDSWITH")
TESSEL_TEXT_CONDITION_INS(EndsWithIns, "ENDSWITH[c]")
TESSEL_TEXT_CONDITION(Contains, "CONTAINS")
TESSEL_TEXT_CONDITION_INS(ContainsIns, "CONTAINS[c]")
TESSEL_TEXT_CONDITION(Like, "LIKE")
TESSEL_TEXT_CONDITION_INS(LikeIns, "LIKE[c]")

#undef TESSEL_TEXT_CONDITION_INS
#undef TESSEL_TEXT_CONDITION

} // namespace tessel

#endif // TESSEL_QUERY_CONDITIONS_HPP
