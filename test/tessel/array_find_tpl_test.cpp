// The callback searches with a callable of the caller's own type, and the
// word scans entered on their own, against a per-element model: every width,
// plain and nullable leaves, needles inside and outside a width's range, and
// callbacks that stop at random.
#include <tessel/array_find_tpl.hpp>
#include <tessel/alloc.hpp>

#include <support/random_seed.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

using namespace tessel;

namespace {

// Element widths in bits. At width 0 the lower and upper bound are both 0, so such a leaf can hold
// nothing but zeros.
constexpr size_t widths[] = {0, 1, 2, 4, 8, 16, 32, 64};

// Builds a leaf of exactly the given width and destroys it when the scope ends, including when a
// failed ASSERT returns early. The values must fit the width: the constructor can widen a leaf but
// not narrow it, so a value that is too large trips the width check.
struct Leaf {
    std::unique_ptr<Array> array;
    explicit Leaf(size_t width, const std::vector<int64_t>& values)
        : array(std::make_unique<Array>(Allocator::get_default()))
    {
        array->create(Array::type_Normal);
        for (int64_t x : values)
            array->add(x);
        // Adding values picks a width from the values alone. {1, 0} asked for at width 4 would
        // stay narrower, so asking for room for 15, the largest 4-bit value, brings the leaf up to
        // 4.
        if (array->get_width() < width)
            array->ensure_minimum_width(ubound_for_width(width));
        EXPECT_EQ(array->get_width(), width);
    }
    ~Leaf()
    {
        // The node is released by an explicit call through the accessor, so this must come before
        // the unique_ptr deletes the accessor.
        array->destroy();
    }
};

// Records what it is given and stops after `stop_after` calls.
struct Recorder {
    // A pointer, because the recorder is passed by value: all its copies append to the same
    // vector, and the const call operator can still write to it.
    std::vector<size_t>* rows;
    size_t stop_after;
    bool operator()(size_t row) const
    {
        rows->push_back(row);
        // True asks for more rows. The count is the size of the vector itself, so the vector must
        // be empty when a search starts; with `stop_after` 1 the first call already returns false,
        // and with npos no call does.
        return rows->size() < stop_after;
    }
};

enum class Kind { not_equal, greater, less };

// Says whether stored value `v` matches needle `x`. `marker` and `find_null` count only for a
// nullable leaf, and with `find_null` set `x` is ignored.
bool model_match(Kind kind, bool nullable, bool find_null, int64_t marker, int64_t v, int64_t x)
{
    if (!nullable) {
        switch (kind) {
            case Kind::not_equal: return v != x;
            case Kind::greater: return v > x;
            case Kind::less: return v < x;
        }
    }
    // Null is not stored apart from the values: an element is null exactly when it equals the
    // marker.
    bool v_null = v == marker;
    switch (kind) {
        // Null differs from any value needle, even one equal to the marker. With marker 5 and
        // needle 5, a stored 5 is null and is still reported.
        case Kind::not_equal: return find_null ? !v_null : (v_null || v != x);
        case Kind::greater: return !find_null && !v_null && v > x;
        case Kind::less: return !find_null && !v_null && v < x;
    }
    // Each enumerator returns above, so only a value outside the enum could get here.
    return false;
}

// Passes no query state: rows come back through the callback alone, and the return value tells
// whether the search ran on (true) or was stopped (false).
template <class Cond>
bool run_find(const Array& a, int64_t x, size_t start, size_t end, size_t base, Recorder cb, bool nullable,
              bool find_null)
{
    return a.find<Cond, action_Callback>(x, start, end, base, nullptr, cb, nullable, find_null);
}

// Draws a value that fits width `w`. With a non-empty pool about half the draws repeat a pool
// value, which makes equal elements and needle hits common even at wide widths.
int64_t random_in_width(std::mt19937_64& rng, size_t w, const std::vector<int64_t>& pool)
{
    if (!pool.empty() && rng() % 2)
        return pool[rng() % pool.size()];
    if (w == 0)
        return 0;
    // At width 64 the distance between the bounds does not fit in int64_t, so the raw random bits
    // are used instead of the formula below.
    if (w == 64)
        return int64_t(rng());
    int64_t lb = lbound_for_width(w), ub = ubound_for_width(w);
    // The +1 makes the upper bound reachable: at width 4 the bounds are 0 and 15, and the
    // remainder modulo 16 gives 0 to 15.
    return lb + int64_t(rng() % uint64_t(ub - lb + 1));
}

} // namespace

TEST(ArrayFindTpl, CallbackSearchMatchesTheModelAtEveryWidth)
{
    std::mt19937_64 rng(test::random_seed());
    for (size_t w : widths) {
        for (int round = 0; round < 60; ++round) {
            // Odd rounds use nullable leaves, so each width gets 30 rounds of either sort.
            const bool nullable = round % 2 == 1;
            // A few distinct values, so that every condition has matches and
            // misses in the same words.
            std::vector<int64_t> pool;
            for (int k = 0; k < 3; ++k)
                pool.push_back(random_in_width(rng, w, {}));
            size_t n = rng() % 300;
            std::vector<int64_t> stored;
            // The marker goes in first and so takes element 0. It comes from the same pool as the
            // elements, so many of them equal it and count as null.
            if (nullable)
                stored.push_back(random_in_width(rng, w, pool)); // the marker
            for (size_t i = 0; i < n; ++i)
                stored.push_back(random_in_width(rng, w, pool));
            Leaf leaf(w, stored);
            // The searchable size leaves out the marker: a nullable leaf stores n + 1 elements but
            // is searched by indexes 0 to n - 1.
            const size_t size = n;
            const int64_t marker = nullable ? stored[0] : 0;
            const int64_t lb = lbound_for_width(w), ub = ubound_for_width(w);
            // Two needles within the width, both of its bounds and the two int64_t extremes. The
            // bounds matter because there a greater or less search can match nothing.
            std::vector<int64_t> needles = {random_in_width(rng, w, pool), random_in_width(rng, w, pool), lb, ub,
                                            std::numeric_limits<int64_t>::min(),
                                            std::numeric_limits<int64_t>::max()};
            // The nearest needles just outside the width, such as -1 and 16 at width 4. At width
            // 64 these steps would overflow.
            if (w < 64) {
                needles.push_back(lb - 1);
                needles.push_back(ub + 1);
            }
            for (int64_t x : needles) {
                // The second pass searches for null, and only nullable leaves get it.
                for (int null_needle = 0; null_needle <= (nullable ? 1 : 0); ++null_needle) {
                    for (Kind kind : {Kind::not_equal, Kind::greater, Kind::less}) {
                        // Both ends may equal the size and `end` may equal `start`, so empty
                        // ranges are drawn too; `end` never falls below `start`.
                        size_t start = size ? rng() % (size + 1) : 0;
                        size_t end = start + (size > start ? rng() % (size - start + 1) : 0);
                        // About a quarter of the ranges run to the end of the leaf. The search
                        // then gets npos while the model uses the real size.
                        bool to_end = rng() % 4 == 0;
                        if (to_end)
                            end = size;
                        size_t base = rng() % 1000;
                        std::vector<size_t> expected;
                        for (size_t i = start; i < end; ++i) {
                            // Element 0 is the marker in a nullable leaf, so user index i is
                            // stored at i + 1. The reported row is still base + i.
                            int64_t v = stored[nullable ? i + 1 : i];
                            if (model_match(kind, nullable, null_needle != 0, marker, v, x))
                                expected.push_back(base + i);
                        }
                        // A drawn limit lies between 1 and one more than the number of matches.
                        // With three matches it can be 4, which is never reached, so the search
                        // must run to its end.
                        size_t stop_after = rng() % 3 == 0 ? 1 + rng() % (expected.size() + 1) : npos;
                        std::vector<size_t> got;
                        Recorder cb{&got, stop_after};
                        size_t e = to_end ? npos : end;
                        // For a null search the value is a plain 0, and the flag alone must make
                        // it a search for null.
                        int64_t needle = null_needle ? 0 : x;
                        bool answer;
                        switch (kind) {
                            case Kind::not_equal:
                                answer = run_find<NotEqual>(*leaf.array, needle, start, e, base, cb, nullable,
                                                            null_needle);
                                break;
                            case Kind::greater:
                                answer = run_find<Greater>(*leaf.array, needle, start, e, base, cb, nullable,
                                                           null_needle);
                                break;
                            default:
                                answer = run_find<Less>(*leaf.array, needle, start, e, base, cb, nullable,
                                                        null_needle);
                                break;
                        }
                        // With three matches and a limit of 2 the callback refuses on its second
                        // call: two rows are recorded and the answer is false. A limit equal to
                        // the number of matches also counts as a stop, although no further match
                        // exists.
                        bool stops = stop_after <= expected.size();
                        if (stops)
                            expected.resize(stop_after);
                        SCOPED_TRACE(testing::Message() << "width " << w << " nullable " << nullable << " kind "
                                                        << int(kind) << " x " << x << " null " << null_needle
                                                        << " [" << start << ", " << end << ")");
                        ASSERT_EQ(got, expected);
                        ASSERT_EQ(answer, !stops);
                    }
                }
            }
        }
    }
}

namespace {

// Calls the scans with the width fixed at compile time instead of going through `find`. Leaves are
// not nullable here, and the needle comes from the range of W, so needles outside the width are
// left to the search above.
template <size_t W>
void check_scans(std::mt19937_64& rng)
{
    for (int round = 0; round < 40; ++round) {
        std::vector<int64_t> pool{random_in_width(rng, W, {}), random_in_width(rng, W, {})};
        // At least one element, so the scans are not run on an empty leaf, though the range drawn
        // below may be empty.
        size_t n = 1 + rng() % 200;
        std::vector<int64_t> values;
        for (size_t i = 0; i < n; ++i)
            values.push_back(random_in_width(rng, W, pool));
        Leaf leaf(W, values);
        int64_t x = random_in_width(rng, W, pool);
        size_t start = rng() % (n + 1);
        size_t end = start + rng() % (n - start + 1);
        for (Kind kind : {Kind::not_equal, Kind::greater, Kind::less}) {
            std::vector<size_t> expected;
            for (size_t i = start; i < end; ++i) {
                // The 7 is the base row given to each scan below; the two must stay equal.
                if (model_match(kind, false, false, 0, values[i], x))
                    expected.push_back(7 + i);
            }
            size_t stop_after = rng() % 2 ? 1 + rng() % (expected.size() + 1) : npos;
            std::vector<size_t> got;
            Recorder cb{&got, stop_after};
            bool answer;
            if (kind == Kind::not_equal)
                answer = leaf.array->scan_not_equal<action_Callback, W>(x, start, end, 7, nullptr, cb);
            else if (kind == Kind::greater)
                answer = leaf.array->scan_greater_less<true, action_Callback, W>(x, start, end, 7, nullptr, cb);
            else
                answer = leaf.array->scan_greater_less<false, action_Callback, W>(x, start, end, 7, nullptr, cb);
            bool stops = stop_after <= expected.size();
            if (stops)
                expected.resize(stop_after);
            SCOPED_TRACE(testing::Message() << "width " << W << " kind " << int(kind) << " x " << x);
            ASSERT_EQ(got, expected);
            ASSERT_EQ(answer, !stops);
        }
        // The one-word helpers are checked on a bare 64-bit word, with no leaf involved, which
        // gives 64 lanes at width 1 and 4 lanes at width 16.
        if constexpr (W >= 1 && W <= 16) {
            // One word: the lanes in order, and the lowest differing lane.
            uint64_t word = rng() & rng();
            // The word is the AND of two draws, so a bit is set about one time in four and narrow
            // lanes are often zero.
            std::vector<size_t> greater, less;
            size_t lowest = npos;
            for (size_t k = 0; k < 64 / W; ++k) {
                // Lane 0 sits in the lowest bits. At width 4, lane 2 is bits 8 to 11, moved down
                // by 8 and masked with 15.
                uint64_t lane = (word >> (k * W)) & (W == 64 ? ~uint64_t(0) : (uint64_t(1) << W) - 1);
                // Widths from 8 up are signed. An 8-bit lane of 255 is moved to the top of the
                // word and shifted back with its sign, giving -1; below 8 bits the lane is already
                // the value.
                int64_t v = W >= 8 ? int64_t(lane << (64 - W)) >> (64 - W) : int64_t(lane);
                if (v > x)
                    greater.push_back(100 + k);
                if (v < x)
                    less.push_back(100 + k);
                if (lane != 0 && lowest == npos)
                    lowest = k;
            }
            std::vector<size_t> got;
            // The inner parentheses keep the commas between the template arguments from splitting
            // the macro's argument. Lane k is reported as row 100 + k.
            EXPECT_TRUE((Array::test_lanes<true, action_Callback, W>(x, word, nullptr, 100, Recorder{&got, npos})));
            EXPECT_EQ(got, greater);
            got.clear();
            EXPECT_TRUE((Array::test_lanes<false, action_Callback, W>(x, word, nullptr, 100, Recorder{&got, npos})));
            EXPECT_EQ(got, less);
            // A zero word has no nonzero lane to find, so it is not passed in.
            if (word != 0) {
                EXPECT_EQ(Array::lowest_nonzero_lane<W>(word), lowest);
            }
        }
    }
}

} // namespace

TEST(ArrayFindTpl, WordScansOnTheirOwnMatchTheModel)
{
    std::mt19937_64 rng(test::random_seed());
    check_scans<1>(rng);
    check_scans<2>(rng);
    check_scans<4>(rng);
    check_scans<8>(rng);
    check_scans<16>(rng);
    check_scans<32>(rng);
    check_scans<64>(rng);
}

TEST(ArrayFindTpl, CallbackSearchEdges)
{
    // Shared by the searches below, so it has to be empty before each one: the recorder counts by
    // its size.
    std::vector<size_t> got;
    // A 4-bit leaf: needle 16 is outside the width, so NotEqual takes every
    // element of the range; Greater 15 takes none, Greater -1 all.
    Leaf four(4, {1, 15, 0, 7, 7, 3});
    EXPECT_TRUE(run_find<NotEqual>(*four.array, 16, 1, npos, 0, Recorder{&got, npos}, false,
                                                            false));
    EXPECT_EQ(got, (std::vector<size_t>{1, 2, 3, 4, 5}));
    got.clear();
    EXPECT_TRUE(
        run_find<Greater>(*four.array, 15, 0, npos, 0, Recorder{&got, npos}, false, false));
    EXPECT_TRUE(got.empty());
    // A callback that stops at once is called once.
    EXPECT_FALSE(
        run_find<Greater>(*four.array, -1, 0, npos, 0, Recorder{&got, 1}, false, false));
    EXPECT_EQ(got, (std::vector<size_t>{0}));
    got.clear();
    // Start equal to end reports nothing and goes on.
    EXPECT_TRUE(run_find<Less>(*four.array, 9, 3, 3, 0, Recorder{&got, npos}, false, false));
    EXPECT_TRUE(got.empty());

    // A nullable leaf whose marker is 5: the stored 5 is null; NotEqual 5
    // reports it, Greater and Less do not; a null needle reports the non-null
    // elements for NotEqual and nothing for the orders.
    Leaf nullable(8, {5, 5, 6, 4, 5});
    EXPECT_TRUE(
        run_find<NotEqual>(*nullable.array, 5, 0, npos, 10, Recorder{&got, npos}, true, false));
    EXPECT_EQ(got, (std::vector<size_t>{10, 11, 12, 13}));
    got.clear();
    EXPECT_TRUE(
        run_find<Greater>(*nullable.array, 4, 0, npos, 0, Recorder{&got, npos}, true, false));
    EXPECT_EQ(got, (std::vector<size_t>{1}));
    got.clear();
    EXPECT_TRUE(
        run_find<NotEqual>(*nullable.array, 0, 0, npos, 0, Recorder{&got, npos}, true, true));
    EXPECT_EQ(got, (std::vector<size_t>{1, 2}));
    got.clear();
    EXPECT_TRUE(
        run_find<Less>(*nullable.array, 0, 0, npos, 0, Recorder{&got, npos}, true, true));
    EXPECT_TRUE(got.empty());
}

namespace {

// The condition reads left to right: Greater holds where the element of `l` is greater than the
// one of `r`. The first match goes into `st`, so the callback is left empty.
template <class Cond>
bool run_pair(const Array& l, const Array& r, size_t start, size_t end, size_t base, QueryState<long long>& st)
{
    return l.compare_leafs<Cond, action_FirstMatch>(&r, start, end, base, &st, FindCallback());
}

// Compares one search over a random range with a plain loop. `lv` and `rv` must be equally long
// and hold what the leaves hold. `holds` is a function pointer, which a lambda without captures
// converts to.
template <class Cond>
void check_pair(std::mt19937_64& rng, const Leaf& left, const Leaf& right, const std::vector<int64_t>& lv,
                const std::vector<int64_t>& rv, bool (*holds)(int64_t, int64_t))
{
    size_t n = lv.size();
    size_t start = rng() % (n + 1);
    size_t end = start + rng() % (n - start + 1);
    size_t base = rng() % 2000;
    size_t want = npos;
    for (size_t i = start; i < end && want == npos; ++i) {
        if (holds(lv[i], rv[i]))
            want = i;
    }
    QueryState<long long> st;
    // Arbitrary starting values. A search without a match must leave both alone, and a match must
    // add one to the count, making 8, instead of setting it to 1.
    st.m_state = 12345;
    st.m_match_count = 7;
    bool answer = run_pair<Cond>(*left.array, *right.array, start, end, base, st);
    // True means that nothing matched and the caller may go on to the next leaf pair.
    ASSERT_EQ(answer, want == npos);
    if (want == npos) {
        ASSERT_EQ(st.m_state, 12345);
        ASSERT_EQ(st.m_match_count, 7u);
    }
    else {
        ASSERT_EQ(size_t(st.m_state), want + base);
        ASSERT_EQ(st.m_match_count, 8u);
    }
}

} // namespace

TEST(ArrayFindTpl, LeafPairsMatchTheModelForEveryPairOfWidths)
{
    std::mt19937_64 rng(test::random_seed());
    for (size_t lw : widths) {
        for (size_t rw : widths) {
            for (int round = 0; round < 12; ++round) {
                size_t n = rng() % 80;
                std::vector<int64_t> lv(n), rv(n);
                std::vector<int64_t> lpool{random_in_width(rng, lw, {}), random_in_width(rng, lw, {})};
                std::vector<int64_t> rpool{random_in_width(rng, rw, {}), random_in_width(rng, rw, {})};
                for (size_t i = 0; i < n; ++i) {
                    lv[i] = random_in_width(rng, lw, lpool);
                    // Often the same value on both sides, where it fits.
                    rv[i] = rng() % 3 == 0 && lv[i] >= lbound_for_width(rw) && lv[i] <= ubound_for_width(rw)
                                ? lv[i]
                                : random_in_width(rng, rw, rpool);
                }
                // With no elements both leaves are made at width 0, so the nominal widths would
                // not be what is compared. An empty pair is therefore checked only when both
                // nominal widths are 0.
                Leaf left(n ? lw : 0, lv), right(n ? rw : 0, rv);
                if (n == 0 && (lw || rw))
                    continue;
                SCOPED_TRACE(testing::Message() << "widths " << lw << " / " << rw);
                check_pair<Equal>(rng, left, right, lv, rv, [](int64_t a, int64_t b) { return a == b; });
                check_pair<NotEqual>(rng, left, right, lv, rv, [](int64_t a, int64_t b) { return a != b; });
                check_pair<Less>(rng, left, right, lv, rv, [](int64_t a, int64_t b) { return a < b; });
                check_pair<Greater>(rng, left, right, lv, rv, [](int64_t a, int64_t b) { return a > b; });
                check_pair<GreaterEqual>(rng, left, right, lv, rv, [](int64_t a, int64_t b) { return a >= b; });
                check_pair<LessEqual>(rng, left, right, lv, rv, [](int64_t a, int64_t b) { return a <= b; });
            }
        }
    }
}

TEST(ArrayFindTpl, LeafPairsCompareValuesNotBitPatterns)
{
    QueryState<long long> st;
    // 15 in four bits and -1 in eight bits are both all ones, so comparing bits instead of values
    // would call them equal. As values 15 is greater, and the first match is the start of the
    // range, 2 + 1000.
    Leaf fifteen(4, {15, 15, 15, 15, 15, 15});
    Leaf minus_one(8, {-1, -1, -1, -1, -1, -1});
    EXPECT_FALSE(run_pair<Greater>(*fifteen.array, *minus_one.array, 2, 6, 1000, st));
    EXPECT_EQ(st.m_state, 1002);
    EXPECT_TRUE(run_pair<Equal>(*fifteen.array, *minus_one.array, 0, 6, 0, st));
    // An empty range reads nothing.
    EXPECT_TRUE(run_pair<NotEqual>(*fifteen.array, *minus_one.array, 3, 3, 0, st));
}
