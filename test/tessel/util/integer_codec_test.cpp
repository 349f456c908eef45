/*
 * Checks a variable-length integer encoding against bytes worked out by hand, in both directions.
 * Low bits come first, seven to a byte, with 0x80 marking that another byte follows; the final
 * byte holds six value bits, and its 0x40 bit is the sign. A negative v is stored as -v - 1 with
 * that bit set, so -300 is written as 299. The tests go through two helpers that turn the codec's
 * buffer and byte reader into vectors, then vary the width of the target type and the rule for
 * negative values read into unsigned types.
 */
#include <tessel/util/integer_codec.hpp>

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
    // The buffer is sized for the longest encoding, and only the n bytes actually written are
    // returned.
    char buf[util::max_encoded_integer_size];
    size_t n = util::encode_int(buf, v);
    return std::vector<uint8_t>(buf, buf + n);
}

// Feeds the codec one byte at a time and reports running out of input by returning false from the
// reader, which is how truncated data gets refused. `used` receives the number of bytes taken, on
// failure as well. Negative values in unsigned types are refused unless the caller asks otherwise.
template <class T>
bool decode(const std::vector<uint8_t>& in, T& out, size_t* used = nullptr,
            util::NegativeUnsigned negative_unsigned = util::NegativeUnsigned::refuse)
{
    size_t i = 0;
    bool ok = util::decode_int<T>(
        [&](char& c) {
            if (i == in.size())
                return false;
            c = char(in[i++]);
            return true;
        },
        out, negative_unsigned);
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
    // 63 fits the six value bits of a final byte. 64 would need bit 0x40, which is the sign there,
    // so it moves to a continuation byte: 0xC0, then 0x00. For 300, the low seven bits are 0x2C,
    // written 0xAC, and the remaining 2 forms the last byte.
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
        // Decoding must stop at the final byte and take nothing beyond it.
        EXPECT_EQ(used, c.bytes.size());
        if (c.value >= 0) {
            EXPECT_EQ(encode(uint64_t(c.value)), c.bytes) << "unsigned writing of " << c.value;
        }
    }
    // Nine continuation bytes carry 63 bits, and the final 0x01 supplies bit 63.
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
    // Four continuation bytes give 28 bits and 0x0F the top four. With 0x10 in the last byte, bit
    // 32 would be set.
    EXPECT_TRUE(decode(bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), u32));
    EXPECT_EQ(u32, std::numeric_limits<uint32_t>::max());
    EXPECT_FALSE(decode(bytes_of({0x80, 0x80, 0x80, 0x80, 0x10}), u32)) << "2^32";
    // The value is 0 and would fit, so length alone causes the refusal: the number of continuation
    // bytes allowed depends on the width of the type.
    EXPECT_FALSE(decode(bytes_of({0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), u32)) << "a fifth continuation";

    uint8_t u8 = 0;
    EXPECT_TRUE(decode(bytes_of({0xFF, 0x01}), u8));
    EXPECT_EQ(u8, 255);
    EXPECT_FALSE(decode(bytes_of({0x80, 0x02}), u8)) << "256";
    EXPECT_FALSE(decode(bytes_of({0x80, 0x80, 0x00}), u8));

    int8_t i8 = 0;
    EXPECT_TRUE(decode(bytes_of({0xFF, 0x00}), i8));
    EXPECT_EQ(i8, 127);
    // The stored part is 127, the same as in the row for 127; the sign bit turns it into -127 - 1
    // = -128.
    EXPECT_TRUE(decode(bytes_of({0xFF, 0x40}), i8));
    EXPECT_EQ(i8, -128);
    EXPECT_FALSE(decode(bytes_of({0x80, 0x01}), i8)) << "128";

    int64_t i64 = 0;
    // Nine continuation bytes are the limit for 64 bits, and this has ten.
    EXPECT_FALSE(decode(bytes_of({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), i64));
    // Superfluous continuation bytes are accepted.
    EXPECT_TRUE(decode(bytes_of({0x80, 0x00}), i64));
    EXPECT_EQ(i64, 0);
}

TEST(IntegerCodec, TruncationAndNegativeUnsignedAreRefused)
{
    uint64_t u = 0;
    // The only byte promises another that doesn't come.
    EXPECT_FALSE(decode(bytes_of({0x80}), u));
    EXPECT_FALSE(decode(bytes_of({}), u));
    // Conforming encoders never write a negative value into an unsigned
    // field: every one is refused, not read as a bit pattern.
    EXPECT_FALSE(decode(bytes_of({0x40}), u));
    EXPECT_FALSE(decode(bytes_of({0x41}), u));
    uint32_t u32 = 0;
    EXPECT_FALSE(decode(bytes_of({0xC0, 0x40}), u32));
    uint8_t u8 = 0;
    EXPECT_FALSE(decode(bytes_of({0x40}), u8));
}

// Whether `bytes` decodes into T exactly when value fits T, and to value.
template <class T>
void expect_decodes_where_it_fits(const std::vector<uint8_t>& bytes, int64_t value, const char* type)
{
    // The signs are handled apart because converting a negative value to uint64_t would make it
    // look huge and spoil the comparison. A negative value fits no unsigned type here, as `decode`
    // is called with its refusing default.
    bool fits = value >= 0 ? uint64_t(value) <= uint64_t(std::numeric_limits<T>::max())
                           : std::is_signed_v<T> && value >= int64_t(std::numeric_limits<T>::min());
    T out = 0;
    EXPECT_EQ(decode(bytes, out), fits) << value << " into " << type;
    if (fits) {
        EXPECT_EQ(int64_t(out), value) << type;
    }
}

TEST(IntegerCodec, ByteBoundariesInEveryWidth)
{
    // A final byte holds 6 value bits and each continuation 7 more, so k bytes
    // hold magnitudes below 2^b, b = 6 + 7(k - 1); one more byte starts at 2^b
    // and at -(2^b) - 1.
    for (int k = 1; k <= 9; ++k) {
        const int64_t limit = int64_t(1) << (6 + 7 * (k - 1));
        // k bytes with all value bits set. For k = 2 the limit is 8192: a last byte of 0x3F gives
        // 8191, and 0x7F gives -8192, since its stored part is also 8191.
        auto ff = [&](int last) {
            std::vector<uint8_t> b(size_t(k - 1), 0xFF);
            b.push_back(uint8_t(last));
            return b;
        };
        // The shortest encodings that need one more byte. The limit's single set bit is 0x40 of
        // the k-th byte, so that byte becomes 0xC0 and a last byte follows with just the sign: for
        // k = 1, 0xC0 0x00 is 64 and 0xC0 0x40 is -65.
        auto carry = [&](int last) {
            std::vector<uint8_t> b(size_t(k - 1), 0x80);
            b.push_back(0xC0);
            b.push_back(uint8_t(last));
            return b;
        };
        const struct {
            int64_t value;
            std::vector<uint8_t> bytes;
        } cases[] = {
            {limit - 1, ff(0x3F)},
            {limit, carry(0x00)},
            {-limit, ff(0x7F)},
            {-limit - 1, carry(0x40)},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.value);
            EXPECT_EQ(encode(c.value), c.bytes);
            if (c.value >= 0) {
                EXPECT_EQ(encode(uint64_t(c.value)), c.bytes);
            }
            expect_decodes_where_it_fits<int64_t>(c.bytes, c.value, "int64_t");
            expect_decodes_where_it_fits<uint64_t>(c.bytes, c.value, "uint64_t");
            expect_decodes_where_it_fits<int32_t>(c.bytes, c.value, "int32_t");
            expect_decodes_where_it_fits<uint32_t>(c.bytes, c.value, "uint32_t");
            expect_decodes_where_it_fits<int8_t>(c.bytes, c.value, "int8_t");
            expect_decodes_where_it_fits<uint8_t>(c.bytes, c.value, "uint8_t");
            // Each proper prefix is empty or ends in a continuation byte, so none may decode.
            for (size_t n = 0; n < c.bytes.size(); ++n) {
                int64_t out = 0;
                std::vector<uint8_t> prefix(c.bytes.begin(), c.bytes.begin() + ptrdiff_t(n));
                EXPECT_FALSE(decode(prefix, out)) << "the first " << n << " bytes";
            }
        }
    }
}

TEST(IntegerCodec, NegativeValueInAnUnsignedFieldUnderEachRule)
{
    const std::vector<uint8_t> nine_ff(9, 0xFF);
    auto then = [](std::vector<uint8_t> b, uint8_t last) {
        b.push_back(last);
        return b;
    };
    // Marks a failed read in the table below, so it must differ from all the readings listed
    // there.
    constexpr uint64_t none = 0x5EED; // the read fails
    // The unsigned readings under the bit-pattern rule; the refusing rule
    // fails them all, and a signed field reads the same under both.
    const struct {
        // A permitted reading is the value's two's complement form cut to the width, such as 0xBF
        // for -65 in 8 bits. The stored part must fit the type: -256 stores 255 and reads as 0x00,
        // but -257 stores 256 and fails in 8 bits. -1, which stores 0, is refused even under the
        // lenient rule, whether in one byte or padded to ten.
        int64_t value;
        std::vector<uint8_t> bytes;
        uint64_t u64, u32, u8;
    } cases[] = {
        {-1, bytes_of({0x40}), none, none, none},
        {-1, then(std::vector<uint8_t>(9, 0x80), 0x40), none, none, none},
        {-2, bytes_of({0x41}), 0xFFFFFFFFFFFFFFFE, 0xFFFFFFFE, 0xFE},
        {-64, bytes_of({0x7F}), 0xFFFFFFFFFFFFFFC0, 0xFFFFFFC0, 0xC0},
        {-65, bytes_of({0xC0, 0x40}), 0xFFFFFFFFFFFFFFBF, 0xFFFFFFBF, 0xBF},
        {-256, bytes_of({0xFF, 0x41}), 0xFFFFFFFFFFFFFF00, 0xFFFFFF00, 0x00},
        {-257, bytes_of({0x80, 0x42}), 0xFFFFFFFFFFFFFEFF, 0xFFFFFEFF, none},
        {std::numeric_limits<int64_t>::min(), then(nine_ff, 0x40), uint64_t(1) << 63, none, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        for (auto rule : {util::NegativeUnsigned::refuse, util::NegativeUnsigned::bit_pattern}) {
            const bool lenient = rule == util::NegativeUnsigned::bit_pattern;
            int64_t s = 0;
            EXPECT_TRUE(decode(c.bytes, s, nullptr, rule));
            EXPECT_EQ(s, c.value);

            uint64_t u64 = 0;
            uint32_t u32 = 0;
            uint8_t u8 = 0;
            EXPECT_EQ(decode(c.bytes, u64, nullptr, rule), lenient && c.u64 != none);
            EXPECT_EQ(decode(c.bytes, u32, nullptr, rule), lenient && c.u32 != none);
            EXPECT_EQ(decode(c.bytes, u8, nullptr, rule), lenient && c.u8 != none);
            if (lenient) {
                // Outputs are compared only where a reading is expected; what a failed decode
                // leaves in its output is not checked.
                EXPECT_TRUE(c.u64 == none || u64 == c.u64) << u64;
                EXPECT_TRUE(c.u32 == none || u32 == c.u32) << u32;
                EXPECT_TRUE(c.u8 == none || u8 == c.u8) << int(u8);
            }
        }
    }
    // A value without the sign bit reads the same under both rules.
    uint64_t u = 0;
    EXPECT_TRUE(decode(bytes_of({0xAC, 0x02}), u, nullptr, util::NegativeUnsigned::bit_pattern));
    EXPECT_EQ(u, 300u);
}

} // namespace
