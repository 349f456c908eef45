#ifndef TESSEL_UNICODE_HPP
#define TESSEL_UNICODE_HPP

// Text primitives under the string conditions of queries, the case-insensitive
// search of the string index and the sorting of string columns. All are pure
// functions over UTF-8 held in StringData views; any thread may call them.
// Malformed UTF-8 is accepted everywhere and never reported.
//
// Case-insensitive operations never fold while they compare: the caller folds
// the needle once with case_map into an upper-case and a lower-case copy of the
// same length, and each text byte is compared with the byte at the same position
// in either copy.

#include <tessel/string_data.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tessel {

// LIKE match: "*" matches any run of bytes (also none), "?" matches one
// character (a byte below 0x80, or a byte of 0x80 or above with the 10xxxxxx
// bytes that follow it). Every other byte, "%" and "_" included, matches
// itself; there is no escape. Both arguments must be non-null: callers decide
// null first (null matches only a null pattern).
bool string_like(StringData text, StringData pattern) noexcept;

// LIKE match ignoring ASCII case. The pattern is given as its upper-case and
// lower-case copies (same length); a literal matches when the text byte equals
// the byte of either copy at that position. All non-null.
bool string_like_folded(StringData text, StringData pattern_upper, StringData pattern_lower) noexcept;

// As string_like_folded, but handles null: true when both the text and the
// pattern are null, false when exactly one is. Note the order of the copies.
bool string_like_ins(StringData text, StringData pattern_lower, StringData pattern_upper) noexcept;

// ASCII case mapping: "a"-"z" to "A"-"Z" (upper) or back (lower); every other
// byte, multi-byte characters included, is copied unchanged, so the result has
// the text's length. The optional result is always present.
std::optional<std::string> case_map(StringData text, bool upper);
std::string case_map_to_string(StringData text, bool upper);

// Equality ignoring case of the text with the needle given by its copies, which
// must be at least as long as the text. Callers compare lengths first.
bool equal_case_fold(StringData text, const char* needle_upper, const char* needle_lower) noexcept;

// Byte index of the first occurrence of the needle (ignoring case) in the text,
// or the text's length when there is none. An empty needle is found at 0.
size_t search_case_fold(StringData text, const char* needle_upper, const char* needle_lower,
                        size_t needle_size) noexcept;

// Skip table of contains_ins, built once per needle by the condition that owns
// it: entry c is the distance from the last position before the needle's final
// byte at which either copy has the byte c to that final byte, capped at 255;
// 0 when c occurs in neither copy before the final position.
using ContainsInsSkipTable = std::array<uint8_t, 256>;
ContainsInsSkipTable make_contains_ins_skip_table(const char* needle_upper, const char* needle_lower,
                                                  size_t needle_size) noexcept;

// Whether the needle occurs in the text ignoring case, found by skipping over
// the byte at the end of each window. An empty needle gives whether the text is
// non-empty.
bool contains_ins(StringData text, const char* needle_upper, const char* needle_lower, size_t needle_size,
                  const ContainsInsSkipTable& skip_table) noexcept;

// The engine's string order: true when a sorts before b. Code points below 592
// sort by a fixed rank table (letters grouped alphabetically, small before
// capital, accented forms after their base letter) before every higher code
// point; higher code points sort by value; a proper prefix sorts first. A
// strict weak order over all byte strings, malformed UTF-8 included.
bool utf8_compare(StringData a, StringData b) noexcept;

// A number in the same order as the text's first characters: when
// utf8_compare(a, b), utf8_sort_prefix(a) <= utf8_sort_prefix(b). Equal
// numbers tell nothing; unequal ones order their texts. Never 0: that is
// left for null.
uint64_t utf8_sort_prefix(StringData text) noexcept;

namespace _impl {
// Rank of each code point below 592 in the string order (exposed for tests).
extern const std::array<uint16_t, 592> utf8_sort_rank;
} // namespace _impl

namespace util {

// A well-distributed 64-bit hash of the bytes for in-memory hash sets. Never
// stored or sent, so it may change between builds.
uint64_t string_hash(const char* data, size_t size) noexcept;

} // namespace util

} // namespace tessel

#endif // TESSEL_UNICODE_HPP
