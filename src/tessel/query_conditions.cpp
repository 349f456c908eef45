// The byte-string tests of the condition tags, the one definition of what a
// string or binary condition matches.
#include <tessel/query_conditions.hpp>

#include <algorithm>
#include <cstring>

#include <tessel/string_data.hpp>
#include <tessel/unicode.hpp>

namespace tessel {

namespace {

// The size test comes first because memcmp must not be given a null pointer even for zero bytes.
inline bool same_bytes(const char* a, const char* b, size_t size) noexcept
{
    return size == 0 || std::memcmp(a, b, size) == 0;
}

// The bytes of value at offset fold to the whole needle.
inline bool folds_at(const StringData& value, size_t offset, const StringData& upper,
                     const StringData& lower) noexcept
{
    // Reads upper.size() bytes from offset, so callers first check that value holds that many.
    // They check against needle.size(), hence both case forms must have the needle's length.
    return equal_case_fold(StringData(value.data() + offset, upper.size()), upper.data(), lower.data());
}

} // namespace

// Null and empty are different: a null needle does not match "". Equal sizes are established
// before any bytes are compared.
bool Equal::matches(const StringData& value, const StringData& needle) noexcept
{
    if (needle.is_null() || value.is_null())
        return needle.is_null() && value.is_null();
    return value.size() == needle.size() && same_bytes(value.data(), needle.data(), needle.size());
}

// The exact opposite of Equal, so a null value passes against any needle that is not null.
bool NotEqual::matches(const StringData& value, const StringData& needle) noexcept
{
    return !Equal::matches(value, needle);
}

// A null needle matches every value, null included, whereas an empty needle matches every value
// except null.
bool BeginsWith::matches(const StringData& value, const StringData& needle) noexcept
{
    if (needle.is_null())
        return true;
    return !value.is_null() && value.begins_with(needle);
}

bool EndsWith::matches(const StringData& value, const StringData& needle) noexcept
{
    if (needle.is_null())
        return true;
    return !value.is_null() && value.ends_with(needle);
}

bool Contains::matches(const StringData& value, const StringData& needle) noexcept
{
    if (needle.is_null())
        return true;
    if (value.is_null())
        return false;
    // Answered only after the null test, so an empty needle does not match a null value.
    if (needle.size() == 0)
        return true;
    std::string_view v(value), n(needle);
    return v.find(n) != std::string_view::npos;
}

// Unlike in BeginsWith or Contains, a null pattern matches nothing but null values.
bool Like::matches(const StringData& value, const StringData& needle) noexcept
{
    if (needle.is_null() || value.is_null())
        return needle.is_null() && value.is_null();
    return string_like(value, needle);
}

bool EqualIns::matches(const StringData& value, const StringData& needle, const StringData& upper,
                       const StringData& lower) noexcept
{
    if (needle.is_null() || value.is_null())
        return needle.is_null() && value.is_null();
    // The size test must stay in front, as folds_at does not check the length of value.
    return value.size() == needle.size() && folds_at(value, 0, upper, lower);
}

bool NotEqualIns::matches(const StringData& value, const StringData& needle, const StringData& upper,
                          const StringData& lower) noexcept
{
    return !EqualIns::matches(value, needle, upper, lower);
}

bool BeginsWithIns::matches(const StringData& value, const StringData& needle, const StringData& upper,
                            const StringData& lower) noexcept
{
    if (needle.is_null())
        return true;
    // The order of the tests matters: a shorter value must be rejected before folds_at reads from
    // it.
    return !value.is_null() && value.size() >= needle.size() && folds_at(value, 0, upper, lower);
}

bool EndsWithIns::matches(const StringData& value, const StringData& needle, const StringData& upper,
                          const StringData& lower) noexcept
{
    if (needle.is_null())
        return true;
    // The size test also keeps the unsigned subtraction from wrapping. For "Report.TXT" and ".txt"
    // the offset is 10 - 4 = 6.
    return !value.is_null() && value.size() >= needle.size() &&
           folds_at(value, value.size() - needle.size(), upper, lower);
}

bool ContainsIns::matches(const StringData& value, const StringData& needle, const StringData& upper,
                          const StringData& lower) noexcept
{
    // A null needle matches every value, as Contains does, for strings and
    // binary data alike.
    if (needle.is_null())
        return true;
    if (value.is_null())
        return false;
    // An empty needle has to be settled before the search: in an empty value, a hit at 0 would
    // equal value.size() and be taken for a miss.
    if (needle.size() == 0)
        return true;
    // The search reports a miss by returning the size of value.
    return search_case_fold(value, upper.data(), lower.data(), needle.size()) != value.size();
}

bool LikeIns::matches(const StringData& value, const StringData& needle, const StringData& upper,
                      const StringData& lower) noexcept
{
    // Nulls follow Like: they match only each other and never reach the pattern matcher.
    if (needle.is_null() || value.is_null())
        return needle.is_null() && value.is_null();
    // The whole pattern, zero bytes included.
    return string_like_ins(value, lower, upper);
}

} // namespace tessel
