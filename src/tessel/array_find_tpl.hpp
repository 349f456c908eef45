// The definitions of the integer leaf searches. Included by array_find.cpp,
// which instantiates them for the array's own actions, and by sources that
// instantiate them with a callable of their own type (action_Callback), so
// that each match is a direct call. Not for hot include paths.
#ifndef TESSEL_ARRAY_FIND_TPL_HPP
#define TESSEL_ARRAY_FIND_TPL_HPP

#include <tessel/array.hpp>
#include <tessel/array_direct.hpp>
#include <tessel/array_find.hpp>
#include <tessel/util/assert.hpp>
#include <tessel/util/misc.hpp>

#include <cstring>
#include <type_traits>

namespace tessel::_impl {

template <class C, class... Cs>
constexpr bool is_one_of = (std::is_same_v<C, Cs> || ...);

// Lane constants of the word model: at width W a 64-bit word holds 64 / W lanes;
// lanes_low has a 1 in the lowest bit of every lane, lanes_high in the highest.
template <size_t W>
constexpr uint64_t lanes_low() noexcept
{
    uint64_t l = 0;
    for (size_t i = 0; i < 64; i += W)
        l |= uint64_t(1) << i;
    return l;
}

template <size_t W>
constexpr uint64_t lanes_high() noexcept
{
    return lanes_low<W>() << (W - 1);
}

template <size_t W>
constexpr uint64_t lane_mask() noexcept
{
    return W == 64 ? ~uint64_t(0) : (uint64_t(1) << W) - 1;
}

// The number of flagged lanes of a word whose flags sit on lane high bits.
template <size_t W>
inline uint64_t count_flags(uint64_t flags) noexcept
{
    if constexpr (W == 8 || W == 16) {
        // Each lane holds 0 or 1 after the shift; one multiply sums the lanes
        // into the top lane without carries (at most 8 or 4).
        return ((flags >> (W - 1)) * lanes_low<W>()) >> (64 - W);
    }
    else {
#ifdef __POPCNT__
        return uint64_t(__builtin_popcountll(flags));
#else
        flags = flags - ((flags >> 1) & 0x5555555555555555ULL);
        flags = (flags & 0x3333333333333333ULL) + ((flags >> 2) & 0x3333333333333333ULL);
        flags = (flags + (flags >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
        return (flags * 0x0101010101010101ULL) >> 56;
#endif
    }
}

// The sum of the element values of the flagged lanes of w (flags on lane
// high bits), reduced within the word.
template <size_t W>
inline int64_t sum_flagged(uint64_t w, uint64_t flags) noexcept
{
    // Widen each flag to a whole-lane mask: the lane holds 0 or 1 after the
    // shift, and times the lane mask it never carries into the next lane.
    const uint64_t sel = w & ((flags >> (W - 1)) * lane_mask<W>());
    uint64_t total;
    if constexpr (W == 1) {
        total = count_flags<1>(sel);
    }
    else if constexpr (W == 2) {
        uint64_t a = (sel & 0x3333333333333333ULL) + ((sel >> 2) & 0x3333333333333333ULL);
        uint64_t b = (a + (a >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
        total = (b * 0x0101010101010101ULL) >> 56;
    }
    else if constexpr (W == 4) {
        uint64_t a = (sel & 0x0F0F0F0F0F0F0F0FULL) + ((sel >> 4) & 0x0F0F0F0F0F0F0F0FULL);
        total = (a * 0x0101010101010101ULL) >> 56;
    }
    else if constexpr (W == 8) {
        uint64_t a = (sel & 0x00FF00FF00FF00FFULL) + ((sel >> 8) & 0x00FF00FF00FF00FFULL);
        total = (a * 0x0001000100010001ULL) >> 48;
    }
    else {
        static_assert(W == 16);
        uint64_t a = (sel & 0x0000FFFF0000FFFFULL) + ((sel >> 16) & 0x0000FFFF0000FFFFULL);
        total = (a & 0xFFFFFFFFULL) + (a >> 32);
    }
    if constexpr (W >= 8) {
        // The lanes were added as unsigned; each negative one is 2^W too large.
        total -= count_flags<W>(sel & lanes_high<W>()) << W;
    }
    return int64_t(total);
}

// Element value of lane k of a word, unsigned below width 8, signed above.
template <size_t W>
inline int64_t lane_value(uint64_t w, size_t lane) noexcept
{
    uint64_t v = (w >> (lane * W)) & lane_mask<W>();
    if constexpr (W >= 8)
        return int64_t(v << (64 - W)) >> (64 - W);
    else
        return int64_t(v);
}

// The word test of one condition at width W (1 to 16): flags(w) has the
// highest bit of every lane set whose element satisfies the condition, and no
// other bit. Made once per chunk scan for a value inside the width's range.
template <class Cond, size_t W>
class WordTest;

template <size_t W>
class WordTest<Equal, W> {
public:
    explicit WordTest(int64_t x) noexcept
        : m_pattern((uint64_t(x) & lane_mask<W>()) * lanes_low<W>())
    {
    }
    uint64_t flags(uint64_t w) const noexcept
    {
        uint64_t t = w ^ m_pattern; // zero lanes are the equal elements
        if constexpr (W == 1)
            return ~t;
        else
            return nonzero_lanes(t) ^ lanes_high<W>();
    }
    static uint64_t nonzero_lanes(uint64_t t) noexcept
    {
        // The low W - 1 bits plus all ones in them carry into the high bit
        // exactly when they are not all zero; no carry leaves a lane.
        constexpr uint64_t low_bits = ~lanes_high<W>();
        return (((t & low_bits) + low_bits) | t) & lanes_high<W>();
    }

private:
    uint64_t m_pattern;
};

template <size_t W>
class WordTest<NotEqual, W> {
public:
    explicit WordTest(int64_t x) noexcept
        : m_pattern((uint64_t(x) & lane_mask<W>()) * lanes_low<W>())
    {
    }
    uint64_t flags(uint64_t w) const noexcept
    {
        uint64_t t = w ^ m_pattern;
        if constexpr (W == 1)
            return t;
        else
            return WordTest<Equal, W>::nonzero_lanes(t);
    }

private:
    uint64_t m_pattern;
};

// Lane-parallel "lane > c" for unsigned lanes and a constant c in
// [0, 2^W - 2]. Signed widths are mapped onto it by flipping the lanes' sign
// bits, which turns two's complement order into unsigned order.
//
// A lane whose high bit is clear holds u < 2^(W-1); adding 2^(W-1) - 1 - c
// sets the high bit exactly when u > c and never carries out of the lane (the
// biased addition). A lane with its high bit set is decided by that bit alone
// when c < 2^(W-1), and by its low bits against c - 2^(W-1) otherwise.
template <size_t W>
class LaneGreater {
public:
    static constexpr bool is_signed = W >= 8;
    static constexpr uint64_t half = uint64_t(1) << (W - 1);

    // x is the signed search value; the caller keeps it within the width.
    explicit LaneGreater(int64_t x) noexcept
    {
        uint64_t c = is_signed ? uint64_t(x) + half : uint64_t(x); // lane form of x, in [0, 2^W - 2]
        c &= lane_mask<W>();
        m_high_lanes_match = c < half;
        uint64_t rest = m_high_lanes_match ? c : c - half;
        m_addend = (half - 1 - rest) * lanes_low<W>();
    }

    uint64_t flags(uint64_t w) const noexcept
    {
        constexpr uint64_t H = lanes_high<W>();
        if constexpr (is_signed)
            w ^= H;
        uint64_t high = w & H;
        uint64_t low_greater = ((w & ~H) + m_addend) & H;
        return m_high_lanes_match ? (low_greater | high) : (low_greater & high);
    }

private:
    uint64_t m_addend;
    bool m_high_lanes_match;
};

template <size_t W>
class WordTest<Greater, W> {
public:
    explicit WordTest(int64_t x) noexcept
        : m_greater(x)
    {
    }
    uint64_t flags(uint64_t w) const noexcept
    {
        return m_greater.flags(w);
    }

private:
    LaneGreater<W> m_greater;
};

// v < x is "not v > x - 1"; x - 1 stays within the width because a value at
// or below the lower bound never reaches a chunk scan.
template <size_t W>
class WordTest<Less, W> {
public:
    explicit WordTest(int64_t x) noexcept
        : m_greater(x - 1)
    {
    }
    uint64_t flags(uint64_t w) const noexcept
    {
        return ~m_greater.flags(w) & lanes_high<W>();
    }

private:
    LaneGreater<W> m_greater;
};

// The action's side of a search: the state's fields in registers for the
// length of one kernel, written back when it ends (also when a collector or
// callback throws, so that the match count includes the match being taken).
template <Action A, class Callback = FindCallback>
class MatchTaker {
public:
    // A callback search may have no state: it never reads or writes one.
    MatchTaker(QueryState<long long>* state, Callback callback) noexcept
        : m_state(state)
        , m_callback(callback)
        , m_acc(A == action_Callback ? 0 : state->m_state)
        , m_count(A == action_Callback ? 0 : state->m_match_count)
        , m_limit(A == action_Callback ? 0 : state->m_limit)
        , m_minmax_index(A == action_Callback ? npos : state->m_minmax_index)
    {
    }

    ~MatchTaker()
    {
        if constexpr (A != action_Callback) {
            m_state->m_state = m_acc;
            m_state->m_match_count = m_count;
            m_state->m_minmax_index = m_minmax_index;
        }
    }

    MatchTaker(const MatchTaker&) = delete;
    MatchTaker& operator=(const MatchTaker&) = delete;

    // One match at reported index row with element value v; false means stop.
    bool match(size_t row, int64_t v)
    {
        if constexpr (A == action_FirstMatch) {
            ++m_count;
            m_acc = int64_t(row);
            return false;
        }
        else if constexpr (A == action_Sum) {
            m_acc = int64_t(uint64_t(m_acc) + uint64_t(v));
            ++m_count;
        }
        else if constexpr (A == action_Max) {
            ++m_count;
            // The first value taken sets the row even when it equals the
            // starting sentinel: a leaf of only the smallest value has a maximum.
            if (v > m_acc || m_minmax_index == npos) {
                m_acc = v;
                m_minmax_index = row;
            }
        }
        else if constexpr (A == action_Min) {
            ++m_count;
            if (v < m_acc || m_minmax_index == npos) {
                m_acc = v;
                m_minmax_index = row;
            }
        }
        else if constexpr (A == action_Count) {
            m_acc = int64_t(uint64_t(m_acc) + 1);
            m_count = uint64_t(m_acc);
        }
        else if constexpr (A == action_CollectAll) {
            ++m_count;
            m_state->m_match_count = m_count;
            reinterpret_cast<MatchCollector*>(intptr_t(m_acc))->add(int64_t(row));
        }
        else {
            static_assert(A == action_Callback);
            static_cast<void>(v);
            return m_callback(row);
        }
        return m_count < m_limit;
    }

    // A matching null: it has no value, so sums and extremes pass it over
    // (uncounted); the other actions take it like any match.
    bool null_match(size_t row)
    {
        if constexpr (A == action_Sum || A == action_Max || A == action_Min)
            return m_count < m_limit;
        else
            return match(row, 0);
    }

    bool going() const noexcept
    {
        return m_count < m_limit;
    }

    // Matches still allowed before the limit.
    uint64_t room() const noexcept
    {
        return m_limit - m_count;
    }

    // n matches with no value to report one by one (counts, block sums).
    bool add_matches(uint64_t n, int64_t sum_of_values) noexcept
    {
        if constexpr (A == action_Count) {
            m_acc = int64_t(uint64_t(m_acc) + n);
            m_count = uint64_t(m_acc);
        }
        else {
            if constexpr (A == action_Sum)
                m_acc = int64_t(uint64_t(m_acc) + uint64_t(sum_of_values));
            m_count += n;
        }
        return m_count < m_limit;
    }

private:
    QueryState<long long>* m_state;
    Callback m_callback;
    int64_t m_acc;
    uint64_t m_count;
    uint64_t m_limit;
    uint64_t m_minmax_index;
};

// The condition's test at the elements' own size.
template <class Cond, class T>
inline bool compare_as(T v, T x) noexcept
{
    if constexpr (std::is_same_v<Cond, Equal>)
        return v == x;
    else if constexpr (std::is_same_v<Cond, NotEqual>)
        return v != x;
    else if constexpr (std::is_same_v<Cond, Greater>)
        return v > x;
    else if constexpr (std::is_same_v<Cond, Less>)
        return v < x;
    else
        return true;
}

// Nothing in [lbound, ubound] of the width can satisfy the condition.
template <class Cond, size_t W>
constexpr bool nothing_can_match(int64_t x) noexcept
{
    constexpr int64_t lb = lbound_for_width<W>(), ub = ubound_for_width<W>();
    if constexpr (std::is_same_v<Cond, Equal>)
        return x < lb || x > ub;
    else if constexpr (std::is_same_v<Cond, NotEqual>)
        return W == 0 && x == 0;
    else if constexpr (std::is_same_v<Cond, Greater>)
        return x >= ub;
    else if constexpr (std::is_same_v<Cond, Less>)
        return x <= lb;
    else
        return false;
}

// Every value of the width satisfies the condition.
template <class Cond, size_t W>
constexpr bool everything_matches(int64_t x) noexcept
{
    constexpr int64_t lb = lbound_for_width<W>(), ub = ubound_for_width<W>();
    if constexpr (std::is_same_v<Cond, Equal>)
        return W == 0 && x == 0;
    else if constexpr (std::is_same_v<Cond, NotEqual>)
        return x < lb || x > ub;
    else if constexpr (std::is_same_v<Cond, Greater>)
        return x < lb;
    else if constexpr (std::is_same_v<Cond, Less>)
        return x > ub;
    else
        return true;
}

template <class Cond, Action A, size_t W, class Callback = FindCallback>
class LeafSearch {
public:
    LeafSearch(const char* data, size_t size, int64_t x, size_t baseindex, MatchTaker<A, Callback>& take) noexcept
        : m_data(data)
        , m_size(size)
        , m_x(x)
        , m_base(baseindex)
        , m_take(take)
    {
    }

    // The plain search of stored elements [start, end), end <= m_size.
    bool run(size_t start, size_t end)
    {
        // Head tests: a match right after a continued search's start is found
        // before any setup.
        if (start > 0) {
            for (size_t k = 0; k < 4; ++k) {
                size_t i = start + k;
                if (i < m_size && i < end && !single(i))
                    return false;
            }
            start += 4;
        }
        if (start >= end || start >= m_size)
            return true;
        if (nothing_can_match<Cond, W>(m_x))
            return true;
        if (everything_matches<Cond, W>(m_x))
            return take_all(start, end);
        if constexpr (W == 0 || is_one_of<Cond, AnyValue, NonNull>) {
            // Width 0 holds only zeros, which the two tests above decide, as
            // they decide every value-less condition.
            size_t m_width = 0;
            TESSEL_ASSERT_3(m_width, !=, 0);
            return false;
        }
        else {
            return compare_chunks(start, end);
        }
    }

    // The nullable form of every condition but Equal: user index i is stored
    // at i + 1, and an element equal to the marker is null.
    bool run_nullable(size_t start, size_t end, bool find_null)
    {
        const int64_t marker = get_direct<W>(m_data, 0);
        if constexpr (is_one_of<Cond, Greater, Less>) {
            if (find_null)
                return true; // no null is greater or less than anything
        }
        for (size_t i = start; i < end; ++i) {
            int64_t v = get_direct<W>(m_data, i + 1);
            bool is_null = v == marker;
            bool matches;
            if constexpr (std::is_same_v<Cond, NotEqual>)
                matches = find_null ? !is_null : (is_null || v != m_x);
            else if constexpr (std::is_same_v<Cond, GreaterEqual>)
                matches = find_null ? is_null : (!is_null && v >= m_x);
            else if constexpr (std::is_same_v<Cond, LessEqual>)
                matches = find_null ? is_null : (!is_null && v <= m_x);
            else if constexpr (is_one_of<Cond, Greater, Less>)
                matches = !is_null && Cond::compare(v, m_x);
            else if constexpr (std::is_same_v<Cond, NonNull>)
                matches = !is_null;
            else
                matches = true;
            if (!matches)
                continue;
            bool go = is_null ? m_take.null_match(i + m_base) : m_take.match(i + m_base, v);
            if (!go)
                return false;
        }
        return true;
    }

    // The chunk scan entered on its own, with end already resolved. A value
    // that the shortcuts would have settled is settled here too, since the
    // word tests and the typed element loops are exact only for the values
    // that get past them.
    bool run_chunks(size_t start, size_t end)
    {
        if (start >= end || nothing_can_match<Cond, W>(m_x))
            return true;
        if (everything_matches<Cond, W>(m_x)) {
            for (size_t i = start; i < end; ++i) {
                if (!single(i))
                    return false;
            }
            return true;
        }
        if constexpr (W == 0 || is_one_of<Cond, AnyValue, NonNull>)
            return true; // settled above: every element is 0, or every one matches
        else
            return compare_chunks(start, end);
    }

private:
    int64_t get(size_t i) const noexcept
    {
        return get_direct<W>(m_data, i);
    }

    // The value an Equal match hands on is the search value itself.
    int64_t value_of(int64_t v) const noexcept
    {
        if constexpr (std::is_same_v<Cond, Equal>)
            return m_x;
        else
            return v;
    }

    bool single(size_t i)
    {
        int64_t v = get(i);
        if (Cond::compare(v, m_x))
            return m_take.match(i + m_base, value_of(v));
        return true;
    }

    // Every element of [start, end) matches: the block is taken in bulk, but
    // never past the limit.
    bool take_all(size_t start, size_t end)
    {
        if constexpr (A == action_Callback) {
            for (size_t i = start; i < end; ++i) {
                if (!m_take.match(i + m_base, 0))
                    return false;
            }
            return true;
        }
        else {
            // The entry refuses a state at its limit and a head test that
            // reaches it stops, so there is always room here.
            uint64_t room = m_take.room();
            TESSEL_ASSERT(room > 0);
            size_t end2 = end - start > room ? start + size_t(room) : end;
            if constexpr (A == action_FirstMatch) {
                return m_take.match(start + m_base, 0);
            }
            else if constexpr (A == action_Sum) {
                return m_take.add_matches(end2 - start, sum<W>(m_data, start, end2));
            }
            else if constexpr (A == action_Max || A == action_Min) {
                int64_t v;
                size_t ndx;
                if constexpr (A == action_Max)
                    maximum<W>(m_data, start, end2, v, ndx);
                else
                    minimum<W>(m_data, start, end2, v, ndx);
                m_take.match(ndx + m_base, v);
                return m_take.add_matches(end2 - start - 1, 0);
            }
            else if constexpr (A == action_Count) {
                return m_take.add_matches(end2 - start, 0);
            }
            else {
                static_assert(A == action_CollectAll);
                for (size_t i = start; i < end2; ++i) {
                    if (!m_take.match(i + m_base, 0))
                        return false;
                }
                return true;
            }
        }
    }

    // Single elements [start, end) in order. Sums and counts that cannot reach
    // the limit here run in a loop without per-match bookkeeping.
    bool scan_elements(size_t start, size_t end)
    {
        if constexpr (A == action_Count || A == action_Sum) {
            if (m_take.room() > end - start) {
                uint64_t n = 0, s = 0;
                const int64_t x = m_x;
                if constexpr (W >= 8) {
                    // Typed, strided reads: the compiler turns this into vector code.
                    using Elem = std::conditional_t<
                        W == 8, int8_t,
                        std::conditional_t<W == 16, int16_t, std::conditional_t<W == 32, int32_t, int64_t>>>;
                    // Counters of the element's own size vectorise best; a leaf
                    // holds fewer than 2^24 elements, so 32 bits cannot overflow.
                    using Counter = std::conditional_t<sizeof(Elem) <= 4, uint32_t, uint64_t>;
                    const char* p = m_data + start * sizeof(Elem);
                    const size_t count = end - start;
                    Counter hits = 0;
                    // x lies within the width here, so comparing at the element's
                    // size is exact (and needs no 64-bit vector compares).
                    const Elem xe = Elem(x);
                    for (size_t k = 0; k < count; ++k) {
                        Elem e;
                        std::memcpy(&e, p + k * sizeof(Elem), sizeof e);
                        bool hit = compare_as<Cond>(e, xe);
                        hits += hit;
                        if constexpr (A == action_Sum)
                            s += hit ? uint64_t(int64_t(e)) : 0;
                    }
                    n = hits;
                }
                else {
                    for (size_t i = start; i < end; ++i) {
                        int64_t v = get(i);
                        bool hit = Cond::compare(v, x);
                        n += hit;
                        if constexpr (A == action_Sum)
                            s += hit ? uint64_t(v) : 0;
                    }
                }
                return m_take.add_matches(n, int64_t(s));
            }
        }
        for (size_t i = start; i < end; ++i) {
            if (!single(i))
                return false;
        }
        return true;
    }

    // The chunk scan: single elements up to a word boundary, whole 64-bit
    // words (widths 1 to 16), then single elements to end. Inlined into both
    // of its callers, as it was into the kernel alone before the chunk scan
    // got an entry of its own: the kernel's inner loops run measurably slower
    // as a call.
    [[gnu::always_inline]] inline bool compare_chunks(size_t start, size_t end)
    {
        if (!(start <= m_size && (end <= m_size || end == size_t(-1)) && start <= end))
            TESSEL_TERMINATE("Assertion failed: start <= m_size && (end <= m_size || end == size_t(-1)) && "
                             "start <= end");
        if constexpr (A == action_Sum && (W == 8 || W == 16)) {
            // Sums at whole-byte widths: the typed element loop vectorises
            // and outruns the word model, which must widen and reduce every
            // word's lanes.
            if (m_take.room() > end - start)
                return scan_elements(start, end);
        }
        constexpr size_t lanes = 64 / W;
        size_t aligned = util::round_up<size_t>(start, lanes);
        size_t e = aligned < end ? aligned : end;
        if (!scan_elements(start, e))
            return false;
        start = e;
        if (start >= end)
            return true;
        if constexpr (W <= 16) {
            // Whole words that end before the byte holding element end; the
            // word that ends exactly there is left to the tail.
            const size_t limit_byte = end * W / 8;
            size_t byte = start * W / 8;
            const WordTest<Cond, W> test(m_x);
            if constexpr (A == action_Count) {
                if (m_take.room() > end - start) {
                    // The limit is out of reach: count whole words at once.
                    uint64_t n = 0;
                    for (; byte + 8 < limit_byte; byte += 8)
                        n += count_flags<W>(test.flags(load_word(m_data + byte)));
                    m_take.add_matches(n, 0);
                }
            }
            if constexpr (A == action_Sum) {
                if (m_take.room() > end - start) {
                    // Out of the limit's reach: sum whole words at once.
                    uint64_t n = 0, sum = 0;
                    for (; byte + 8 < limit_byte; byte += 8) {
                        uint64_t w = load_word(m_data + byte);
                        uint64_t flags = test.flags(w);
                        n += count_flags<W>(flags);
                        if constexpr (!std::is_same_v<Cond, Equal>)
                            sum += uint64_t(sum_flagged<W>(w, flags));
                    }
                    if constexpr (std::is_same_v<Cond, Equal>)
                        sum = n * uint64_t(m_x);
                    m_take.add_matches(n, int64_t(sum));
                }
            }
            for (; byte + 8 < limit_byte; byte += 8) {
                uint64_t w = load_word(m_data + byte);
                uint64_t flags = test.flags(w);
                if (flags == 0)
                    continue;
                if constexpr (A == action_Count) {
                    // More than a word's worth of matches from the limit: the
                    // word cannot reach it and is counted at once.
                    if (m_take.room() > 64) {
                        m_take.add_matches(count_flags<W>(flags), 0);
                        continue;
                    }
                }
                const size_t first = byte * 8 / W;
                // Flags are taken from the lowest up: ascending index order.
                do {
                    size_t lane = size_t(__builtin_ctzll(flags)) / W;
                    if (!m_take.match(first + lane + m_base, value_of(lane_value<W>(w, lane))))
                        return false;
                    flags &= flags - 1;
                } while (flags != 0);
            }
            start = byte * 8 / W;
        }
        return scan_elements(start, end);
    }

    const char* m_data;
    size_t m_size;
    int64_t m_x;
    size_t m_base;
    MatchTaker<A, Callback>& m_take;
};

// What every entry refuses before it looks at the leaf: a callback search
// without a callable, and any further match once the limit is reached. A
// first match is no exception: each path of a kernel (head tests, all-match
// block, word loop) would otherwise decide on its own whether a state at its
// limit takes one more.
template <Action A, class Callback>
inline bool entry_refused(const QueryState<long long>* state, const Callback& callback) noexcept
{
    if constexpr (A == action_Callback) {
        // A callable of its own type always has something to call.
        if constexpr (std::is_same_v<Callback, FindCallback>)
            return !callback;
        else
            return false;
    }
    else
        return state->m_match_count >= state->m_limit;
}


template <class Cond, Action A, size_t W, class Callback>
bool find_kernel(const char* data, size_t size, int64_t value, size_t start, size_t end, size_t baseindex,
                 QueryState<long long>* state, Callback callback, bool nullable_array, bool find_null)
{
    TESSEL_ASSERT(!(find_null && !nullable_array));
    if constexpr (is_one_of<Cond, GreaterEqual, LessEqual>) {
        // The inclusive orders exist for nullable leaves only (the seconds of
        // timestamps), where two nulls satisfy them.
        TESSEL_ASSERT(nullable_array);
        if (entry_refused<A>(state, callback))
            return false;
        if (end == npos)
            end = size - 1;
        MatchTaker<A, Callback> take(state, callback);
        LeafSearch<Cond, A, W, Callback> search(data, size, value, baseindex, take);
        return search.run_nullable(start, end, find_null);
    }
    else {
        // Without a callable there is nothing to act on, as for "no action"; a
        // search whose limit is reached takes no further match, first match
        // included, whatever leaf it is continued on.
        if (entry_refused<A>(state, callback))
            return false;
        const size_t m_size = size;
        MatchTaker<A, Callback> take(state, callback);
        if (nullable_array) {
            if (end == npos)
                end = m_size - 1;
            TESSEL_ASSERT_EX(end < m_size, end, m_size);
            if constexpr (std::is_same_v<Cond, Equal>) {
                const int64_t marker = get_direct<W>(data, 0);
                if (find_null) {
                    // Nulls carry no value into sums and extremes.
                    if constexpr (A == action_Sum || A == action_Max || A == action_Min)
                        return true;
                    value = marker;
                }
                else if (value == marker) {
                    return true;
                }
                // The stored elements, shifted past the marker, searched as a plain
                // leaf; stored index s is reported as s - 1 + baseindex.
                LeafSearch<Cond, A, W, Callback> search(data, m_size, value, baseindex - 1, take);
                return search.run(start + 1, end + 1);
            }
            else {
                LeafSearch<Cond, A, W, Callback> search(data, m_size, value, baseindex, take);
                return search.run_nullable(start, end, find_null);
            }
        }
        if (end == npos)
            end = m_size;
        // The chunk scan's own range check, made before anything is read so that
        // no condition reads past the leaf.
        if (end > m_size)
            TESSEL_TERMINATE("Assertion failed: start <= m_size && (end <= m_size || end == size_t(-1)) && "
                             "start <= end");
        LeafSearch<Cond, A, W, Callback> search(data, m_size, value, baseindex, take);
        return search.run(start, end);
    }
}

} // namespace tessel::_impl

namespace tessel {

template <class Cond, Action action, class Callback>
bool Array::find(int64_t value, size_t start, size_t end, size_t baseindex, QueryState<long long>* state,
                 Callback callback, bool nullable_array, bool find_null) const
{
    switch (m_width) {
        case 1:
            return _impl::find_kernel<Cond, action, 1, Callback>(m_data, m_size, value, start, end, baseindex, state,
                                                                 callback, nullable_array, find_null);
        case 2:
            return _impl::find_kernel<Cond, action, 2, Callback>(m_data, m_size, value, start, end, baseindex, state,
                                                                 callback, nullable_array, find_null);
        case 4:
            return _impl::find_kernel<Cond, action, 4, Callback>(m_data, m_size, value, start, end, baseindex, state,
                                                                 callback, nullable_array, find_null);
        case 8:
            return _impl::find_kernel<Cond, action, 8, Callback>(m_data, m_size, value, start, end, baseindex, state,
                                                                 callback, nullable_array, find_null);
        case 16:
            return _impl::find_kernel<Cond, action, 16, Callback>(m_data, m_size, value, start, end, baseindex,
                                                                  state, callback, nullable_array, find_null);
        case 32:
            return _impl::find_kernel<Cond, action, 32, Callback>(m_data, m_size, value, start, end, baseindex,
                                                                  state, callback, nullable_array, find_null);
        case 64:
            return _impl::find_kernel<Cond, action, 64, Callback>(m_data, m_size, value, start, end, baseindex,
                                                                  state, callback, nullable_array, find_null);
        default:
            return _impl::find_kernel<Cond, action, 0, Callback>(m_data, m_size, value, start, end, baseindex, state,
                                                                 callback, nullable_array, find_null);
    }
}

namespace _impl {

template <class Cond, Action action, size_t width, class Callback>
bool scan_range(const char* data, size_t size, int64_t value, size_t start, size_t end, size_t baseindex,
                QueryState<long long>* state, Callback callback)
{
    if (!(start <= size && (end <= size || end == size_t(-1)) && start <= end))
        TESSEL_TERMINATE("Assertion failed: start <= m_size && (end <= m_size || end == size_t(-1)) && "
                         "start <= end");
    if (end == npos)
        end = size;
    if (entry_refused<action>(state, callback))
        return false;
    MatchTaker<action, Callback> take(state, callback);
    LeafSearch<Cond, action, width, Callback> search(data, size, value, baseindex, take);
    return search.run_chunks(start, end);
}

} // namespace _impl

template <Action action, size_t width, class Callback>
bool Array::scan_not_equal(int64_t value, size_t start, size_t end, size_t baseindex, QueryState<long long>* state,
                           Callback callback) const
{
    return _impl::scan_range<NotEqual, action, width>(m_data, m_size, value, start, end, baseindex, state, callback);
}

template <bool gt, Action action, size_t width, class Callback>
bool Array::scan_greater_less(int64_t value, size_t start, size_t end, size_t baseindex,
                              QueryState<long long>* state, Callback callback) const
{
    using Cond = std::conditional_t<gt, Greater, Less>;
    return _impl::scan_range<Cond, action, width>(m_data, m_size, value, start, end, baseindex, state, callback);
}

template <bool gt, Action action, size_t width, class Callback>
bool Array::test_lanes(int64_t value, uint64_t word, QueryState<long long>* state, size_t baseindex,
                       Callback callback)
{
    static_assert(width >= 1 && width <= 16, "only widths below 32 pack several lanes in a word");
    using Cond = std::conditional_t<gt, Greater, Less>;
    if (_impl::entry_refused<action>(state, callback))
        return false;
    _impl::MatchTaker<action, Callback> take(state, callback);
    for (size_t lane = 0; lane < 64 / width; ++lane) {
        int64_t v = _impl::lane_value<width>(word, lane);
        if (Cond::compare(v, value) && !take.match(baseindex + lane, v))
            return false;
    }
    return true;
}

template <size_t width>
size_t Array::lowest_nonzero_lane(uint64_t word) noexcept
{
    static_assert(width >= 1 && width <= 16);
    TESSEL_ASSERT(word != 0);
    if constexpr (width == 1)
        return size_t(__builtin_ctzll(word));
    else
        return size_t(__builtin_ctzll(_impl::WordTest<Equal, width>::nonzero_lanes(word))) / width;
}

namespace _impl {

// The conditions of column pairs, on two signed values.
template <class Cond>
inline bool pair_holds(int64_t left, int64_t right) noexcept
{
    if constexpr (std::is_same_v<Cond, Equal>)
        return left == right;
    else if constexpr (std::is_same_v<Cond, NotEqual>)
        return left != right;
    else if constexpr (std::is_same_v<Cond, Less>)
        return left < right;
    else if constexpr (std::is_same_v<Cond, Greater>)
        return left > right;
    else if constexpr (std::is_same_v<Cond, GreaterEqual>)
        return left >= right;
    else {
        static_assert(std::is_same_v<Cond, LessEqual>);
        return left <= right;
    }
}

template <class Cond, size_t LW, size_t RW>
bool compare_leaf_pair(const char* left, const char* right, size_t start, size_t end, size_t baseindex,
                       QueryState<long long>* state) noexcept
{
    for (size_t i = start; i < end; ++i) {
        if (pair_holds<Cond>(get_direct<LW>(left, i), get_direct<RW>(right, i))) {
            state->m_state = int64_t(i + baseindex);
            ++state->m_match_count;
            return false;
        }
    }
    return true;
}

} // namespace _impl

template <class Cond, Action action, size_t width, class Callback>
bool Array::compare_leafs(const Array* foreign, size_t start, size_t end, size_t baseindex,
                          QueryState<long long>* state, Callback) const
{
    static_assert(action == action_FirstMatch, "column pairs report their first match only");
    const char* r = foreign->m_data;
    switch (foreign->m_width) {
        case 1: return _impl::compare_leaf_pair<Cond, width, 1>(m_data, r, start, end, baseindex, state);
        case 2: return _impl::compare_leaf_pair<Cond, width, 2>(m_data, r, start, end, baseindex, state);
        case 4: return _impl::compare_leaf_pair<Cond, width, 4>(m_data, r, start, end, baseindex, state);
        case 8: return _impl::compare_leaf_pair<Cond, width, 8>(m_data, r, start, end, baseindex, state);
        case 16: return _impl::compare_leaf_pair<Cond, width, 16>(m_data, r, start, end, baseindex, state);
        case 32: return _impl::compare_leaf_pair<Cond, width, 32>(m_data, r, start, end, baseindex, state);
        case 64: return _impl::compare_leaf_pair<Cond, width, 64>(m_data, r, start, end, baseindex, state);
        default: return _impl::compare_leaf_pair<Cond, width, 0>(m_data, r, start, end, baseindex, state);
    }
}

template <class Cond, Action action, class Callback>
bool Array::compare_leafs(const Array* foreign, size_t start, size_t end, size_t baseindex,
                          QueryState<long long>* state, Callback callback) const
{
    TESSEL_ASSERT_EX(start <= end, start, end);
    if (start == end)
        return true;
    // The first elements through the getters, before any dispatch: a
    // continued search often matches at once.
    size_t head_end = start + 4 < end ? start + 4 : start + 1;
    for (size_t i = start; i < head_end; ++i) {
        if (_impl::pair_holds<Cond>(get(i), foreign->get(i))) {
            state->m_state = int64_t(i + baseindex);
            ++state->m_match_count;
            return false;
        }
    }
    start = head_end;
    if (start == end)
        return true;
    switch (m_width) {
        case 1: return compare_leafs<Cond, action, 1>(foreign, start, end, baseindex, state, callback);
        case 2: return compare_leafs<Cond, action, 2>(foreign, start, end, baseindex, state, callback);
        case 4: return compare_leafs<Cond, action, 4>(foreign, start, end, baseindex, state, callback);
        case 8: return compare_leafs<Cond, action, 8>(foreign, start, end, baseindex, state, callback);
        case 16: return compare_leafs<Cond, action, 16>(foreign, start, end, baseindex, state, callback);
        case 32: return compare_leafs<Cond, action, 32>(foreign, start, end, baseindex, state, callback);
        case 64: return compare_leafs<Cond, action, 64>(foreign, start, end, baseindex, state, callback);
        default: return compare_leafs<Cond, action, 0>(foreign, start, end, baseindex, state, callback);
    }
}

} // namespace tessel

#endif // TESSEL_ARRAY_FIND_TPL_HPP
