/*
 * Checks the variable-length integer coding against byte sequences worked out by hand, in both
 * directions. Each byte but the last has its top bit set and carries seven bits of the value,
 * lowest group first; the last byte carries six bits, with 0x40 as the sign. The helpers encode()
 * and decode() adapt the codec to byte vectors. The tests then cover exact values, the limits of
 * each integer width, and input that must be refused.
 */
#include <tessel/noinst/integer_codec.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using namespace tessel;

namespace {

std::vector<uint8_t> bytes_of(std::initializer_list<int> b)
{
    return std::vector<uint8_t>(b.begin(), b.end());
}

template <class T>
std::vector<uint8_t> encode(T v)
{
    char buf[_impl::max_encoded_integer_size];
    size_t n = _impl::encode_int(buf, v);
    return std::vector<uint8_t>(buf, buf + n);
}

// Feeds the decoder one byte at a time and reports the end of input by returning false. The count
// of bytes taken lets a caller check that decoding stopped exactly at the last byte of the value.
template <class T>
bool decode(const std::vector<uint8_t>& in, T& out, size_t* used = nullptr)
{
    size_t i = 0;
    bool ok = _impl::decode_int<T>(
        [&](char& c) {
            if (i == in.size())
                return false;
            c = char(in[i++]);
            return true;
        },
        out);
    if (used)
        *used = i;
    return ok;
}

TEST(IntegerCodec, WorkedValuesBothWays)
{
    struct Case {
        int64_t value;
        std::vector<uint8_t> bytes;
    };
    // A negative v is stored as -(v + 1) with the sign bit set. For -300 that is 299: the low
    // seven bits 0x2B with the continuation bit give 0xAB, and the remaining 2 with 0x40 gives
    // 0x42. 64 needs two bytes because the last byte has room for values up to 63 only.
    const std::vector<Case> cases = {
        {0, bytes_of({0x00})},
        {63, bytes_of({0x3F})},
        {64, bytes_of({0xC0, 0x00})},
        {300, bytes_of({0xAC, 0x02})},
        {8191, bytes_of({0xFF, 0x3F})},
        {8192, bytes_of({0x80, 0xC0, 0x00})},
        {-1, bytes_of({0x40})},
        {-2, bytes_of({0x41})},
        {-64, bytes_of({0x7F})},
        {-65, bytes_of({0xC0, 0x40})},
        {-300, bytes_of({0xAB, 0x42})},
        {std::numeric_limits<int64_t>::max(), bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00})},
        {std::numeric_limits<int64_t>::min(), bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x40})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encode(c.value), c.bytes) << c.value;
        int64_t back = 0;
        size_t used = 0;
        EXPECT_TRUE(decode(c.bytes, back, &used)) << c.value;
        EXPECT_EQ(back, c.value);
        EXPECT_EQ(used, c.bytes.size());
        if (c.value >= 0) {
            // A non-negative value is written the same way whether its type is signed or unsigned.
            EXPECT_EQ(encode(uint64_t(c.value)), c.bytes) << "unsigned writing of " << c.value;
        }
    }
    const auto max_u64 = bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
    EXPECT_EQ(encode(std::numeric_limits<uint64_t>::max()), max_u64);
    uint64_t u = 0;
    EXPECT_TRUE(decode(max_u64, u));
    EXPECT_EQ(u, std::numeric_limits<uint64_t>::max());
    int64_t s = 0;
    EXPECT_FALSE(decode(max_u64, s)) << "2^64 - 1 does not fit a signed field";
}

TEST(IntegerCodec, WidthLimits)
{
    uint32_t u32 = 0;
    // Four bytes carry 28 bits and 0x0F supplies the top four. In the next case 0x10 would set bit
    // 32. The third case is zero in value, yet refused for its length alone.
    EXPECT_TRUE(decode(bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), u32));
    EXPECT_EQ(u32, std::numeric_limits<uint32_t>::max());
    EXPECT_FALSE(decode(bytes_of({0x80, 0x80, 0x80, 0x80, 0x10}), u32)) << "2^32";
    EXPECT_FALSE(decode(bytes_of({0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), u32)) << "a fifth continuation";

    uint8_t u8 = 0;
    // 127 + (1 << 7) = 255, the largest value that fits; 0x02 in the last byte would make 256.
    EXPECT_TRUE(decode(bytes_of({0xFF, 0x01}), u8));
    EXPECT_EQ(u8, 255);
    EXPECT_FALSE(decode(bytes_of({0x80, 0x02}), u8)) << "256";
    EXPECT_FALSE(decode(bytes_of({0x80, 0x80, 0x00}), u8));

    int8_t i8 = 0;
    EXPECT_TRUE(decode(bytes_of({0xFF, 0x00}), i8));
    EXPECT_EQ(i8, 127);
    // The stored magnitude is 127 and the sign bit turns it into -127 - 1 = -128, so the lowest
    // value fits without passing through 128.
    EXPECT_TRUE(decode(bytes_of({0xFF, 0x40}), i8));
    EXPECT_EQ(i8, -128);
    EXPECT_FALSE(decode(bytes_of({0x80, 0x01}), i8)) << "128";

    int64_t i64 = 0;
    EXPECT_FALSE(decode(bytes_of({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), i64));
    // Superfluous continuation bytes are accepted.
    EXPECT_TRUE(decode(bytes_of({0x80, 0x00}), i64));
    EXPECT_EQ(i64, 0);
}

TEST(IntegerCodec, TruncationAndNegativeUnsignedAreRefused)
{
    uint64_t u = 0;
    // The continuation bit promises another byte that does not come.
    EXPECT_FALSE(decode(bytes_of({0x80}), u));
    EXPECT_FALSE(decode(bytes_of({}), u));
    // Conforming encoders never write a negative value into an unsigned
    // field: every one is refused, not read as a bit pattern.
    EXPECT_FALSE(decode(bytes_of({0x40}), u));
    EXPECT_FALSE(decode(bytes_of({0x41}), u));
    uint32_t u32 = 0;
    // This is -65 in two bytes, so the sign is also refused when it follows a continuation byte.
    EXPECT_FALSE(decode(bytes_of({0xC0, 0x40}), u32));
    uint8_t u8 = 0;
    EXPECT_FALSE(decode(bytes_of({0x40}), u8));
}

} // namespace
