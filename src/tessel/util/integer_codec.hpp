// The variable-length integer encoding of transaction logs and changesets:
// groups of seven bits, least significant first, with a final byte of six
// value bits and a sign bit. Negative values are stored as their complement,
// so small magnitudes of either sign take one byte.
#ifndef TESSEL_UTIL_INTEGER_CODEC_HPP
#define TESSEL_UTIL_INTEGER_CODEC_HPP

#include <tessel/util/assert.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace tessel::util {

// The longest encoding of a 64-bit value: nine continuation bytes and the
// final one.
constexpr std::size_t max_encoded_integer_size = 10;

// Writes the encoding of value at out; returns the byte count. An unsigned
// value never carries the sign bit, so below 2^63 it has the bytes of the
// same signed value.
template <class T>
std::size_t encode_int(char* out, T value) noexcept
{
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<T>;
    U u;
    bool negative = false;
    if constexpr (std::is_signed_v<T>) {
        negative = value < 0;
        u = negative ? U(~value) : U(value);
    }
    else {
        u = value;
    }
    std::size_t n = 0;
    while (u >= 64) {
        out[n++] = char(std::uint8_t(u & 0x7F) | 0x80);
        u >>= 7;
    }
    out[n++] = char(std::uint8_t(u) | (negative ? 0x40 : 0));
    return n;
}

// What a reader of an unsigned field makes of a value written with the sign
// bit, which conforming encoders never write there.
enum class NegativeUnsigned {
    // The read fails.
    refuse,
    // The read gives the value's two's-complement bit pattern in the field's
    // width, except for -1, which still fails. Stored transaction logs are
    // read this way.
    bit_pattern,
};

// Decodes one integer of type T, taking bytes from `next_byte` (a callable
// that sets its argument and returns false at the end of input). False for
// input that ends inside the integer, too many continuation bytes, a value
// outside T, or a negative value in an unsigned field that
// `negative_unsigned` does not accept. Superfluous continuation bytes are
// accepted.
template <class T, class NextByte>
bool decode_int(NextByte&& next_byte, T& value, NegativeUnsigned negative_unsigned = NegativeUnsigned::refuse)
{
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<T>;
    constexpr int bits = std::numeric_limits<U>::digits;
    constexpr int max_continuations = (bits - 1) / 7; // 9, 4, 1 for 64, 32, 8 bits
    constexpr U max_value = std::is_signed_v<T> ? U(std::numeric_limits<T>::max()) : std::numeric_limits<U>::max();
    U result = 0;
    int shift = 0;
    for (int i = 0;; ++i) {
        char c;
        if (!next_byte(c))
            return false;
        std::uint8_t byte = std::uint8_t(c);
        // Most integers are a final byte alone.
        if (TESSEL_LIKELY(!(byte & 0x80))) {
            U part = U(byte & 0x3F);
            if (part > U(max_value >> shift))
                return false;
            result |= U(part << shift);
            bool negative = (byte & 0x40) != 0;
            if constexpr (std::is_signed_v<T>) {
                value = negative ? T(~result) : T(result);
            }
            else {
                if (negative) {
                    // A sign bit over 0 stands for -1, whose bit pattern would
                    // be the largest value: stored logs have always refused it.
                    if (negative_unsigned == NegativeUnsigned::refuse || result == 0)
                        return false;
                    result = U(~result);
                }
                value = result;
            }
            return true;
        }
        if (i == max_continuations)
            return false;
        // The limit on continuations keeps their bits inside the width.
        result |= U(U(byte & 0x7F) << shift);
        shift += 7;
    }
}

} // namespace tessel::util

#endif // TESSEL_UTIL_INTEGER_CODEC_HPP
