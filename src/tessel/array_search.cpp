// The leaf's own scans: sums, extremes and ordered searches, one instance per
// width. The search kernels hand them whole blocks that every element matches.
#include <tessel/array.hpp>
#include <tessel/array_direct.hpp>
#include <tessel/array_find.hpp>
#include <tessel/alloc.hpp>

#include <cstring>

namespace tessel::_impl {
namespace {

// Sum of the 64 / W unsigned lanes of one word, reduced in one step.
template <size_t W>
inline uint64_t word_lane_sum(uint64_t w) noexcept
{
    // The lanes are single bits, so the sum is a population count. Counts are gathered in fields
    // of 2, then 4, then 8 bits, and the multiplication adds all eight bytes into the top one. The
    // largest total, 64, fits that byte.
    if constexpr (W == 1) {
        w = w - ((w >> 1) & 0x5555555555555555ULL);
        w = (w & 0x3333333333333333ULL) + ((w >> 2) & 0x3333333333333333ULL);
        w = (w + (w >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
        return (w * 0x0101010101010101ULL) >> 56;
    }
    else if constexpr (W == 2) {
        // Lanes hold 0 to 3, so a pair gives at most 6 and a byte at most 12. Both fit in four
        // bits, which is why the second step may mask after adding. The word's total is at most
        // 96.
        uint64_t a = (w & 0x3333333333333333ULL) + ((w >> 2) & 0x3333333333333333ULL);
        uint64_t b = (a + (a >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
        return (b * 0x0101010101010101ULL) >> 56;
    }
    else {
        static_assert(W == 4);
        // Two lanes can reach 30, which overflows four bits, so the mask must come before the
        // addition here. The total of 16 lanes is at most 240, still within the top byte.
        uint64_t a = (w & 0x0F0F0F0F0F0F0F0FULL) + ((w >> 4) & 0x0F0F0F0F0F0F0F0FULL);
        return (a * 0x0101010101010101ULL) >> 56;
    }
}

} // namespace

// Adds the elements in [start, end) in three stages: single elements up to alignment, whole words
// for widths below 8, then the rest. Needs start <= end, because the word loop subtracts them
// unsigned.
template <size_t W>
int64_t sum(const char* data, size_t start, size_t end) noexcept
{
    if constexpr (W == 0) {
        static_cast<void>(data);
        static_cast<void>(start);
        static_cast<void>(end);
        return 0;
    }
    else {
        // Unsigned accumulation: sums wrap around instead of overflowing.
        uint64_t s = 0;
        // Align the rest of the range to 16 bytes so that the word and vector
        // loops below read aligned memory.
        uint64_t base_bits = uint64_t(reinterpret_cast<uintptr_t>(data)) * 8;
        // With data 8 bytes past a 16-byte boundary and W = 4, this takes elements 0 to 15, since
        // 64 + 16 * 4 = 128. It also leaves start * W a multiple of 8, so the byte offset of the
        // word loads is exact.
        while (start < end && (base_bits + uint64_t(start) * W) % 128 != 0)
            s += uint64_t(get_direct<W>(data, start++));
        if constexpr (W < 8) {
            constexpr size_t per_word = 64 / W;
            while (end - start >= per_word) {
                s += word_lane_sum<W>(load_word(data + start * W / 8));
                start += per_word;
            }
        }
        // For widths of 8 and more this is the main loop; below that it adds the fewer than
        // per_word elements left over.
        for (; start < end; ++start)
            s += uint64_t(get_direct<W>(data, start));
        return int64_t(s);
    }
}

// The range must not be empty: the element at start is read unconditionally. Among equal maxima
// the lowest index is reported, counted from the start of data and not from start.
template <size_t W>
void maximum(const char* data, size_t start, size_t end, int64_t& result, size_t& ndx) noexcept
{
    // First the extreme in a loop without index bookkeeping (which vectorises),
    // then its first position.
    int64_t best = get_direct<W>(data, start);
    for (size_t i = start + 1; i < end; ++i) {
        int64_t v = get_direct<W>(data, i);
        best = v > best ? v : best;
    }
    size_t i = start;
    // No end check is needed, as best was read from this very range and is met again at the latest
    // there.
    while (get_direct<W>(data, i) != best)
        ++i;
    result = best;
    ndx = i;
}

// Mirror of maximum, with the same need for a non-empty range and the same choice of the first
// position on ties.
template <size_t W>
void minimum(const char* data, size_t start, size_t end, int64_t& result, size_t& ndx) noexcept
{
    int64_t best = get_direct<W>(data, start);
    for (size_t i = start + 1; i < end; ++i) {
        int64_t v = get_direct<W>(data, i);
        best = v < best ? v : best;
    }
    size_t i = start;
    while (get_direct<W>(data, i) != best)
        ++i;
    result = best;
    ndx = i;
}

namespace {

// Branch-free bisection: after every step the answer lies in [low, low + size].
template <size_t W, bool upper>
size_t bound_int(const char* data, size_t size, int64_t value) noexcept
{
    // Every element of width 0 is zero, so the answer is all or nothing, decided by comparing
    // value with 0.
    if constexpr (W == 0) {
        static_cast<void>(data);
        return (upper ? value >= 0 : value > 0) ? size : 0;
    }
    else {
        auto below = [&](size_t i) {
            int64_t v = get_direct<W>(data, i);
            return upper ? v <= value : v < value;
        };
        size_t low = 0;
        // Three halvings per size check: from 8 or more, the size is still at least 1 after them.
        while (size >= 8) {
            for (int step = 0; step < 3; ++step) {
                size_t half = size / 2;
                size_t other = size - half;
                // For 1, 3, 5, 7, 9 and a lower bound of 6, half is 2 and other is 3; element 2 is
                // below, so low becomes 3 with size 2. Elements 4 and 3 are not below, and 3 is
                // returned. Using other instead of half keeps the upper end in place for odd
                // sizes.
                low = below(low + half) ? low + other : low;
                size = half;
            }
        }
        while (size > 0) {
            size_t half = size / 2;
            size_t other = size - half;
            low = below(low + half) ? low + other : low;
            size = half;
        }
        return low;
    }
}

} // namespace

// Index of the first element not less than value, or size if there is none. The elements must be
// in ascending order.
template <size_t W>
size_t lower_bound_int(const char* data, size_t size, int64_t value) noexcept
{
    return bound_int<W, false>(data, size, value);
}

// Index of the first element greater than value, or size if there is none; needs the same order.
template <size_t W>
size_t upper_bound_int(const char* data, size_t size, int64_t value) noexcept
{
    return bound_int<W, true>(data, size, value);
}

// First index in [start, end) whose element is at least target, or npos, in ascending data. For
// 10, 20, ..., 100 and target 75, the first two probes fail, the gallop tests indexes 3, 5 and 9,
// and the bisection between them returns 7.
template <size_t W>
size_t find_gte(const char* data, size_t size, int64_t target, size_t start, size_t end) noexcept
{
    // No element of this width can reach such a target, so the data need not be read.
    if (target > ubound_for_width<W>())
        return npos;
    if (end > size)
        end = size;
    if (start >= end)
        return npos;
    if (start + 2 < end) {
        if (get_direct<W>(data, start) >= target)
            return start;
        if (get_direct<W>(data, start + 1) >= target)
            return start + 1;
        start += 2;
    }
    // The last element is the largest, so it alone tells whether an answer exists. Past this point
    // the search is only about where.
    if (get_direct<W>(data, end - 1) < target)
        return npos;
    // Gallop: answers near start cost few probes.
    size_t add = 1;
    size_t probe;
    for (;;) {
        probe = start + add;
        if (probe >= end || get_direct<W>(data, probe) >= target)
            break;
        start = probe;
        add *= 2;
    }
    // The probe that stopped the gallop may itself be the answer, so high lies one past it,
    // limited to end.
    size_t high = probe + 1 < end ? probe + 1 : end;
    // lo is one before the first candidate; at start 0 it wraps to "-1".
    size_t lo = start - 1;
    size_t hi = high;
    // Unsigned wrapping keeps this right for lo = "-1": with hi = 2 the distance is 3 and mid is
    // 0.
    while (hi - lo > 1) {
        size_t mid = lo + (hi - lo) / 2;
        if (get_direct<W>(data, mid) < target)
            lo = mid;
        else
            hi = mid;
    }
    return hi == high ? npos : hi;
}

} // namespace tessel::_impl

namespace tessel::util {

// Position of the lowest set bit, counted from 0. v must not be zero, which would give 32, the
// same as bit 32 alone.
size_t first_set_bit64(uint64_t v) noexcept
{
    static constexpr unsigned char positions[32] = {0,  1,  28, 2,  29, 14, 24, 3,  30, 22, 20,
                                                    15, 25, 17, 4,  8,  31, 27, 13, 23, 21, 19,
                                                    16, 7,  26, 12, 18, 6,  11, 5,  10, 9};
    auto first_set_bit32 = [](uint32_t x) -> size_t {
        // x & (0 - x) keeps just the lowest set bit, for example 12 becomes 4. The de Bruijn
        // multiplication then puts a different pattern into the top five bits for each possible
        // bit, and that pattern indexes the table.
        return positions[uint32_t((x & (0 - x)) * 0x077CB531U) >> 27];
    };
    uint32_t low = uint32_t(v);
    if (low != 0)
        return first_set_bit32(low);
    return 32 + first_set_bit32(uint32_t(v >> 32));
}

} // namespace tessel::util

TESSEL_ALL_SCANS()

namespace tessel {

// Works on stored elements: on an ArrayIntNull the marker at index 0 and the nulls would be added
// as plain numbers. An empty range sums to 0.
int64_t Array::sum(size_t start, size_t end) const
{
    if (end == npos)
        end = m_size;
    TESSEL_ASSERT_EX(end <= m_size && start <= end, start, end, m_size);
    return dispatch_width(m_width, [&](auto w) { return _impl::sum<decltype(w)::value>(m_data, start, end); });
}

// An empty range breaks the asserted precondition and is not reported through the result, which is
// always true. return_ndx may be null and receives an index into the whole node.
bool Array::maximum(int64_t& result, size_t start, size_t end, size_t* return_ndx) const
{
    if (end == npos)
        end = m_size;
    TESSEL_ASSERT_EX(start < m_size && end <= m_size && start < end, start, m_size, end, m_size, start, end);
    size_t ndx;
    dispatch_width(m_width, [&](auto w) { _impl::maximum<decltype(w)::value>(m_data, start, end, result, ndx); });
    if (return_ndx)
        *return_ndx = ndx;
    return true;
}

bool Array::minimum(int64_t& result, size_t start, size_t end, size_t* return_ndx) const
{
    if (end == npos)
        end = m_size;
    TESSEL_ASSERT_EX(start < m_size && end <= m_size && start < end, start, m_size, end, m_size, start, end);
    size_t ndx;
    dispatch_width(m_width, [&](auto w) { _impl::minimum<decltype(w)::value>(m_data, start, end, result, ndx); });
    if (return_ndx)
        *return_ndx = ndx;
    return true;
}

// Searches the whole node, which must be ascending. In 2, 4, 4, 7 the value 4 gives 1 here and 3
// from upper_bound_int, so the two results enclose the equal elements.
size_t Array::lower_bound_int(int64_t value) const noexcept
{
    return dispatch_width(m_width,
                          [&](auto w) { return _impl::lower_bound_int<decltype(w)::value>(m_data, m_size, value); });
}

size_t Array::upper_bound_int(int64_t value) const noexcept
{
    return dispatch_width(m_width,
                          [&](auto w) { return _impl::upper_bound_int<decltype(w)::value>(m_data, m_size, value); });
}

size_t Array::find_gte(int64_t target, size_t start, size_t end) const
{
    TESSEL_ASSERT(start < size());
    // An end of npos needs no handling here, since the kernel cuts end to the size it is given.
    return dispatch_width(
        m_width, [&](auto w) { return _impl::find_gte<decltype(w)::value>(m_data, m_size, target, start, end); });
}

} // namespace tessel
