#ifndef TESSEL_UTIL_BASE64_HPP
#define TESSEL_UTIL_BASE64_HPP

#include <tessel/string_data.hpp>

#include <cstddef>
#include <optional>

namespace tessel::util {

// Base64 (RFC 4648) for binary values in query text and the WebSocket
// handshake. Pure functions; any thread.

// Size of the encoding of `in_size` bytes: 4 characters per started group of 3.
constexpr size_t base64_encoded_size(size_t in_size) noexcept
{
    return 4 * ((in_size + 2) / 3);
}

// The output buffer base64_decode requires for an input of `in_size` bytes.
constexpr size_t base64_decoded_size(size_t in_size) noexcept
{
    return (3 * in_size + 3) / 4;
}

// Writes the standard-alphabet encoding with "=" padding, not terminated, and
// returns its size. An output buffer smaller than base64_encoded_size(in_size)
// is a fatal check.
size_t base64_encode(const char* in_buffer, size_t in_buffer_size, char* out_buffer, size_t out_buffer_size) noexcept;

// Decodes standard or URL-safe Base64; tab, line feed and blank are skipped,
// and the padding may be left out. Returns the number of bytes written, or
// none when the input is not valid Base64 (bytes already written stay in the
// buffer). The output buffer must hold base64_decoded_size(input.size()) bytes
// and must not overlap the input; both are fatal checks.
std::optional<size_t> base64_decode(StringData input, char* out_buffer, size_t out_buffer_len) noexcept;

} // namespace tessel::util

#endif // TESSEL_UTIL_BASE64_HPP
