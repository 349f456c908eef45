// Raw per-width access to the bit-packed payload of an array node.
// Free function templates over the element width, shared by the node accessor
// and the search kernels; they take the payload address, never the accessor,
// and do no bounds checks, copy-on-write or widening.
#ifndef TESSEL_ARRAY_DIRECT_HPP
#define TESSEL_ARRAY_DIRECT_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include <tessel/util/assert.hpp>

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "Tessel stores node payloads in host byte order and requires a little-endian host"
#endif

namespace tessel {

// Widths 1, 2 and 4 hold small non-negative values; from 8 bits on the
// elements are two's complement.
template <size_t width>
constexpr int64_t lbound_for_width() noexcept
{
    if constexpr (width < 8)
        return 0;
    else
        return -(int64_t(1) << (width - 2)) * 2; // -2^(width-1) without shifting into the sign bit
}

template <size_t width>
constexpr int64_t ubound_for_width() noexcept
{
    if constexpr (width == 0)
        return 0;
    else if constexpr (width < 8)
        return (int64_t(1) << width) - 1;
    else
        return int64_t((uint64_t(1) << (width - 1)) - 1);
}

constexpr int64_t lbound_for_width(size_t width) noexcept
{
    switch (width) {
        case 8: return lbound_for_width<8>();
        case 16: return lbound_for_width<16>();
        case 32: return lbound_for_width<32>();
        case 64: return lbound_for_width<64>();
        default: return 0;
    }
}

constexpr int64_t ubound_for_width(size_t width) noexcept
{
    switch (width) {
        case 1: return ubound_for_width<1>();
        case 2: return ubound_for_width<2>();
        case 4: return ubound_for_width<4>();
        case 8: return ubound_for_width<8>();
        case 16: return ubound_for_width<16>();
        case 32: return ubound_for_width<32>();
        case 64: return ubound_for_width<64>();
        default: return 0;
    }
}

// The narrowest of the eight widths that holds value.
inline uint_fast8_t bit_width(int64_t value) noexcept
{
    if (uint64_t(value) < 16) {
        static constexpr uint8_t small[16] = {0, 1, 2, 2, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
        return small[value];
    }
    // Folds negatives onto their magnitude minus one: -1 -> 0, -129 -> 128.
    uint64_t m = uint64_t(value ^ (value >> 63));
    if (m >= (uint64_t(1) << 31))
        return 64;
    if (m >= (uint64_t(1) << 15))
        return 32;
    if (m < 128)
        return 8;
    return 16;
}

// The 64 payload bits at p, which need not be aligned: the word-at-a-time
// scans read whole words from any byte of the payload.
inline uint64_t load_word(const char* p) noexcept
{
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

template <size_t width>
inline int64_t get_direct(const char* data, size_t ndx) noexcept
{
    static_assert(width == 0 || width == 1 || width == 2 || width == 4 || width == 8 || width == 16 ||
                      width == 32 || width == 64,
                  "not an element width");
    if constexpr (width == 0) {
        static_cast<void>(data);
        static_cast<void>(ndx);
        return 0;
    }
    else if constexpr (width == 1) {
        unsigned byte = uint8_t(data[ndx >> 3]);
        return (byte >> (ndx & 7)) & 0x01;
    }
    else if constexpr (width == 2) {
        unsigned byte = uint8_t(data[ndx >> 2]);
        return (byte >> ((ndx & 3) << 1)) & 0x03;
    }
    else if constexpr (width == 4) {
        unsigned byte = uint8_t(data[ndx >> 1]);
        return (byte >> ((ndx & 1) << 2)) & 0x0F;
    }
    else if constexpr (width == 8) {
        return int8_t(data[ndx]);
    }
    else if constexpr (width == 16) {
        int16_t v;
        std::memcpy(&v, data + (ndx << 1), sizeof v);
        return v;
    }
    else if constexpr (width == 32) {
        int32_t v;
        std::memcpy(&v, data + (ndx << 2), sizeof v);
        return v;
    }
    else {
        int64_t v;
        std::memcpy(&v, data + (ndx << 3), sizeof v);
        return v;
    }
}

// Stores the low `width` bits of value; neighbouring bit fields are kept.
template <size_t width>
inline void set_direct(char* data, size_t ndx, int64_t value) noexcept
{
    if constexpr (width == 0) {
        static_cast<void>(data);
        static_cast<void>(ndx);
        static_cast<void>(value);
    }
    else if constexpr (width == 1) {
        uint8_t* p = reinterpret_cast<uint8_t*>(data) + (ndx >> 3);
        unsigned shift = unsigned(ndx & 7);
        *p = uint8_t((*p & ~(0x01u << shift)) | ((unsigned(value) & 0x01u) << shift));
    }
    else if constexpr (width == 2) {
        uint8_t* p = reinterpret_cast<uint8_t*>(data) + (ndx >> 2);
        unsigned shift = unsigned(ndx & 3) << 1;
        *p = uint8_t((*p & ~(0x03u << shift)) | ((unsigned(value) & 0x03u) << shift));
    }
    else if constexpr (width == 4) {
        uint8_t* p = reinterpret_cast<uint8_t*>(data) + (ndx >> 1);
        unsigned shift = unsigned(ndx & 1) << 2;
        *p = uint8_t((*p & ~(0x0Fu << shift)) | ((unsigned(value) & 0x0Fu) << shift));
    }
    else if constexpr (width == 8) {
        data[ndx] = char(int8_t(value));
    }
    else if constexpr (width == 16) {
        int16_t v = int16_t(value);
        std::memcpy(data + (ndx << 1), &v, sizeof v);
    }
    else if constexpr (width == 32) {
        int32_t v = int32_t(value);
        std::memcpy(data + (ndx << 2), &v, sizeof v);
    }
    else {
        std::memcpy(data + (ndx << 3), &value, sizeof value);
    }
}

// Reads the eight elements ndx .. ndx + 7; positions at or past size read 0.
template <size_t width>
inline void get_chunk_direct(const char* data, size_t size, size_t ndx, int64_t res[8]) noexcept
{
    if (ndx + 8 <= size) {
        for (size_t i = 0; i < 8; ++i)
            res[i] = get_direct<width>(data, ndx + i);
        return;
    }
    size_t i = 0;
    for (; ndx + i < size; ++i)
        res[i] = get_direct<width>(data, ndx + i);
    for (; i < 8; ++i)
        res[i] = 0;
}

// Run-time width: one switch, for code that holds a header rather than an
// accessor. Any width other than the eight reads 0.
inline int64_t get_direct(const char* data, size_t width, size_t ndx) noexcept
{
    switch (width) {
        case 1: return get_direct<1>(data, ndx);
        case 2: return get_direct<2>(data, ndx);
        case 4: return get_direct<4>(data, ndx);
        case 8: return get_direct<8>(data, ndx);
        case 16: return get_direct<16>(data, ndx);
        case 32: return get_direct<32>(data, ndx);
        case 64: return get_direct<64>(data, ndx);
        default: return 0;
    }
}

// Calls f with std::integral_constant<size_t, W> for the run-time width;
// unknown widths go to W = 0, like the accessor's table selection.
template <class F>
inline decltype(auto) dispatch_width(size_t width, F&& f)
{
    switch (width) {
        case 1: return f(std::integral_constant<size_t, 1>());
        case 2: return f(std::integral_constant<size_t, 2>());
        case 4: return f(std::integral_constant<size_t, 4>());
        case 8: return f(std::integral_constant<size_t, 8>());
        case 16: return f(std::integral_constant<size_t, 16>());
        case 32: return f(std::integral_constant<size_t, 32>());
        case 64: return f(std::integral_constant<size_t, 64>());
        default: return f(std::integral_constant<size_t, 0>());
    }
}

} // namespace tessel

#endif // TESSEL_ARRAY_DIRECT_HPP
