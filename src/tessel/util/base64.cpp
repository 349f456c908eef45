/*
 * Turns bytes into Base64 text and back, using buffers the caller provides. Encoding takes three
 * bytes at a time as a 24-bit group and looks up four 6-bit values in the alphabet. Decoding runs
 * each character through a table built at compile time from that same alphabet, collects 6-bit
 * values until a group is full, and settles the last, partial group after the loop. Bad sizes
 * abort, while malformed text yields an empty result.
 */
#include <tessel/util/base64.hpp>

#include <tessel/util/assert.hpp>

#include <array>
#include <cstdint>
#include <limits>

namespace tessel::util {
namespace {

constexpr char g_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding classes beyond the 64 data values.
constexpr uint8_t code_pad = 64;
constexpr uint8_t code_space = 65;
constexpr uint8_t code_invalid = 66;

// Every byte starts out invalid, so whatever is not listed below is rejected.
constexpr std::array<uint8_t, 256> make_decode_table()
{
    std::array<uint8_t, 256> table{};
    for (auto& entry : table)
        entry = code_invalid;
    for (uint8_t i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(g_alphabet[i])] = i;
    // The URL-safe alphabet is accepted as well.
    table['-'] = 62;
    table['_'] = 63;
    table['='] = code_pad;
    // Carriage return, form feed and vertical tab stay invalid.
    table['\t'] = code_space;
    table['\n'] = code_space;
    table[' '] = code_space;
    return table;
}

constexpr std::array<uint8_t, 256> g_decode_table = make_decode_table();

} // unnamed namespace

size_t base64_encode(const char* in_buffer, size_t in_buffer_size, char* out_buffer, size_t out_buffer_size) noexcept
{
    TESSEL_ASSERT_EX(in_buffer_size < std::numeric_limits<size_t>::max() - 2, in_buffer_size);
    // Keeps 4 * ((n + 2) / 3) from overflowing; the check above does the same for n + 2.
    TESSEL_ASSERT_EX(in_buffer_size < 3 * (std::numeric_limits<size_t>::max() / 4) - 2, in_buffer_size);
    const size_t encoded_size = base64_encoded_size(in_buffer_size);
    TESSEL_ASSERT_EX(out_buffer_size >= encoded_size, out_buffer_size, encoded_size);

    auto in = reinterpret_cast<const unsigned char*>(in_buffer);
    char* out = out_buffer;
    size_t i = 0;
    for (; i + 3 <= in_buffer_size; i += 3) {
        // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46 and gives "TWFu".
        uint32_t group = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        *out++ = g_alphabet[(group >> 18) & 0x3F];
        *out++ = g_alphabet[(group >> 12) & 0x3F];
        *out++ = g_alphabet[(group >> 6) & 0x3F];
        *out++ = g_alphabet[group & 0x3F];
    }
    const size_t rest = in_buffer_size - i;
    // One or two bytes are left, and the missing ones count as zero bits: "M" gives "TQ==", "Ma"
    // gives "TWE=".
    if (rest != 0) {
        uint32_t group = uint32_t(in[i]) << 16;
        if (rest == 2)
            group |= uint32_t(in[i + 1]) << 8;
        *out++ = g_alphabet[(group >> 18) & 0x3F];
        *out++ = g_alphabet[(group >> 12) & 0x3F];
        *out++ = rest == 2 ? g_alphabet[(group >> 6) & 0x3F] : '=';
        *out++ = '=';
    }
    return encoded_size;
}

std::optional<size_t> base64_decode(StringData input, char* out_buffer, size_t out_buffer_len) noexcept
{
    TESSEL_ASSERT_EX(input.size() < std::numeric_limits<size_t>::max() / 3, input.size());
    // The check above keeps 3 * n + 3 within size_t.
    const size_t required_buffer_len = base64_decoded_size(input.size());
    TESSEL_ASSERT_EX(out_buffer_len >= required_buffer_len, out_buffer_len, required_buffer_len);
    TESSEL_ASSERT(input.data() + input.size() <= out_buffer || input.data() >= out_buffer + out_buffer_len);

    char* out = out_buffer;
    uint32_t accumulator = 0;
    size_t pending = 0; // data characters of the current, unfinished group
    size_t padding = 0;
    for (char c : input) {
        const uint8_t x = g_decode_table[static_cast<unsigned char>(c)];
        if (x == code_space)
            continue;
        if (x == code_pad) {
            // Only counted here; whether the count fits the last group is decided after the loop.
            ++padding;
            continue;
        }
        // Data may not follow padding: that would be two encodings run together.
        if (x == code_invalid || padding != 0)
            return std::nullopt;
        TESSEL_ASSERT_EX(x < 64, x);
        accumulator = (accumulator << 6) | x;
        // Four values make 24 bits, which are three whole bytes.
        if (++pending == 4) {
            *out++ = char(accumulator >> 16);
            *out++ = char(accumulator >> 8);
            *out++ = char(accumulator);
            accumulator = 0;
            pending = 0;
        }
    }

    // Left-out padding is inferred from the data characters of the last group
    // alone. Skipped white space must not count here, or a complete encoding
    // followed by line feeds would read as one with missing padding.
    if (padding == 0 && pending >= 2)
        padding = 4 - pending;

    // A lone data character has only 6 bits, less than a byte; it gets no inferred padding and
    // fails in case 0. Padding after a complete group, as in "TWFu=", fails too, because pending
    // is 0.
    switch (padding) {
        case 0:
            if (pending != 0)
                return std::nullopt;
            break;
        case 1:
            // Three values hold 18 bits: two bytes and 2 spare bits, which the shifts drop. "TWE="
            // gives "Ma".
            if (pending != 3)
                return std::nullopt;
            *out++ = char(accumulator >> 10);
            *out++ = char(accumulator >> 2);
            break;
        case 2:
            // Two values hold 12 bits: one byte and 4 spare bits. "TQ==" gives "M".
            if (pending != 2)
                return std::nullopt;
            *out++ = char(accumulator >> 4);
            break;
        default:
            return std::nullopt;
    }
    return size_t(out - out_buffer);
}

} // namespace tessel::util
