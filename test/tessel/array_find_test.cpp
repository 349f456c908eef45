// The leaf search kernels against a naive per-element model of the same
// rules, plus the cases where the rules themselves are easy to get wrong.
#include <tessel/array.hpp>
#include <tessel/array_direct.hpp>
#include <tessel/array_find.hpp>
#include <tessel/alloc.hpp>

#include <support/random_seed.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace tessel;

namespace {

// Tests that loop over this table also cover width 0, where an element takes no bits and can only
// be 0. Such loops must produce zeros for it, because any other value would widen the leaf and
// fail the width check in Leaf.
constexpr size_t widths[] = {0, 1, 2, 4, 8, 16, 32, 64};
// action_Callback is the odd one out: its callable decides when to stop, so the match count and
// the limit in the state play no part in it.
constexpr Action actions[] = {action_FirstMatch, action_Sum,        action_Max,     action_Min,
                              action_Count,      action_CollectAll, action_Callback};
constexpr int conditions[] = {cond_Equal, cond_NotEqual, cond_Greater, cond_Less, cond_AnyValue, cond_NonNull};

// A leaf node at exactly one width, holding the given stored elements.
struct Leaf {
    // The width asked for, which the constructor checks against the array. chunks_at_width picks
    // its template argument from this field, so the two must agree.
    size_t width = 0;
    std::vector<int64_t> values; // stored elements; element 0 is the marker when nullable
    std::unique_ptr<Array> array;

    // Adding the values may leave the array narrower than wanted: {1, 2, 3} fits in 2 bits even
    // when 8 are asked for. Requiring room for the largest value of the wanted width then lifts
    // it. Nothing here narrows an array, so a value too large for the width shows up as a failed
    // width check.
    Leaf(size_t w, std::vector<int64_t> v)
        : width(w)
        , values(std::move(v))
        , array(std::make_unique<Array>(Allocator::get_default()))
    {
        array->create(Array::type_Normal);
        for (int64_t x : values)
            array->add(x);
        if (array->get_width() < width)
            array->ensure_minimum_width(ubound_for_width(width));
        EXPECT_EQ(array->get_width(), width);
    }
    ~Leaf()
    {
        // The unique_ptr deletes only the Array object, so the node made by create() is released
        // here, while that object still exists. The destructor runs once per node: the unique_ptr
        // member rules out copying a Leaf, and declaring this destructor suppresses the implicit
        // move.
        array->destroy();
    }
};

// Keeps rows in the order they arrive, so comparing the vector checks the order of the matches as
// well as the set. add() returns nothing and therefore cannot stop a search; only the limit in the
// state can.
struct VectorCollector : MatchCollector {
    std::vector<int64_t> rows;
    void add(int64_t row) override
    {
        rows.push_back(row);
    }
};

// Builds the start state each action needs. An m_minmax_index of npos means that no extreme has
// been taken yet, and a limit of npos is in practice no limit. The collector matters only for
// action_CollectAll and must outlive every search that uses the state.
QueryState<long long> fresh_state(Action action, uint64_t limit, VectorCollector* collector = nullptr)
{
    QueryState<long long> st;
    st.m_match_count = 0;
    st.m_limit = limit;
    st.m_minmax_index = npos;
    switch (action) {
        case action_FirstMatch: st.m_state = int64_t(npos); break;
        case action_Max: st.m_state = std::numeric_limits<int64_t>::min(); break;
        case action_Min: st.m_state = std::numeric_limits<int64_t>::max(); break;
        // For this action m_state is not a result but the address of the collector, which is why
        // the randomized tests leave it out of their state comparison.
        case action_CollectAll: st.m_state = int64_t(reinterpret_cast<intptr_t>(collector)); break;
        default: st.m_state = 0;
    }
    return st;
}

// Puts the arguments that few tests need at the end with defaults. The result tells the caller
// whether to go on: true when the range was searched to its end without a stop, false when the
// limit, the callback or a refused search ended it.
bool search(const Leaf& leaf, int cond, Action action, int64_t x, size_t start, size_t end, size_t base,
            QueryState<long long>& st, FindCallback cb = {}, bool nullable = false, bool find_null = false)
{
    return leaf.array->find(cond, action, x, start, end, base, &st, nullable, find_null, cb);
}

// The model: every element of the range tested in order, each match taken
// with the action's effect, the limit tested after every match.
struct Model {
    QueryState<long long> st;
    // Collected rows go here and not to the collector whose address st.m_state carries. That lets
    // the model and the kernel start from identical states without both appending to the same
    // vector.
    std::vector<int64_t> rows;
    std::vector<size_t> calls;

    // Applies one match and returns whether the search goes on. For a null, has_value is false and
    // v is just the marker, so sums and extremes must not look at it, while counts, collections
    // and callbacks still take the row.
    bool take(Action action, size_t row, bool has_value, int64_t v, const std::function<bool(size_t)>& cb)
    {
        switch (action) {
            case action_FirstMatch:
                st.m_state = int64_t(row);
                ++st.m_match_count;
                return false;
            case action_Sum:
                if (has_value) {
                    // Adding as unsigned makes a sum that passes the 64-bit range wrap around.
                    // Signed overflow would be undefined, and random 64-bit elements reach it
                    // easily.
                    st.m_state = int64_t(uint64_t(st.m_state) + uint64_t(v));
                    ++st.m_match_count;
                }
                break;
            case action_Max:
            case action_Min:
                if (has_value) {
                    ++st.m_match_count;
                    bool better = action == action_Max ? v > st.m_state : v < st.m_state;
                    // The index test is needed for a value equal to the start sentinel: the lowest
                    // int64_t is not greater than itself, so without it a leaf of only that value
                    // would yield no row. The strict comparison keeps the first of equal extremes.
                    if (better || st.m_minmax_index == npos) {
                        st.m_state = v;
                        st.m_minmax_index = row;
                    }
                }
                break;
            case action_Count:
                ++st.m_state;
                // The count lives in m_state and m_match_count mirrors it, so the limit test below
                // works as for the other actions. Both must start out equal, as fresh_state leaves
                // them.
                st.m_match_count = uint64_t(st.m_state);
                break;
            case action_CollectAll:
                ++st.m_match_count;
                rows.push_back(int64_t(row));
                break;
            case action_Callback:
                calls.push_back(row);
                // Returns before the limit test and leaves the state alone, so a callback search
                // can only be ended by its callable.
                return cb(row);
        }
        // A match that reaches the limit is still taken and then ends the search: with limit 5 the
        // fifth match returns false. A null that a sum or extreme ignored leaves the count as it
        // was.
        return st.m_match_count < st.m_limit;
    }

    // Searches one leaf and keeps st, rows and calls for the next, so a chain of leaves is
    // modelled by calling this repeatedly on one Model. The range is given in user rows, which do
    // not include the marker.
    bool run(const Leaf& leaf, int cond, Action action, int64_t x, size_t start, size_t end, size_t base,
             bool nullable, bool find_null, const std::function<bool(size_t)>& cb)
    {
        // A state at its limit takes nothing more, whatever the leaf holds; a
        // callback search has no limit.
        if (action != action_Callback && st.m_match_count >= st.m_limit)
            return false;
        const std::vector<int64_t>& s = leaf.values;
        size_t user_size = nullable ? s.size() - 1 : s.size();
        if (end == npos)
            end = user_size;
        // A nullable leaf must store at least its marker, or s[0] does not exist. For a plain leaf
        // the 0 is never compared, because is_null is already false.
        int64_t marker = nullable ? s[0] : 0;
        for (size_t i = start; i < end; ++i) {
            // User row i is stored element i + 1 in a nullable leaf. Stored {127, 127, 5, 127} has
            // marker 127 and three rows: null, 5, null.
            int64_t v = s[nullable ? i + 1 : i];
            bool is_null = nullable && v == marker;
            bool m = false;
            switch (cond) {
                // A null never equals a plain needle, even one with the same value as the marker;
                // it is found only through find_null.
                case cond_Equal: m = nullable ? (find_null ? is_null : (!is_null && v == x)) : v == x; break;
                // Without find_null, a null differs from every needle, so NotEqual takes it even
                // when x has the marker's value. With find_null, the rows that hold a value are
                // the ones that differ.
                case cond_NotEqual: m = find_null ? !is_null : (is_null || v != x); break;
                case cond_Greater: m = !find_null && !is_null && v > x; break;
                case cond_Less: m = !find_null && !is_null && v < x; break;
                case cond_AnyValue: m = true; break;
                case cond_NonNull: m = !is_null; break;
            }
            if (m && !take(action, i + base, !is_null, v, cb))
                return false;
        }
        return true;
    }
};

// Bounds of the elements a width can hold. Widths below 8 hold unsigned elements, so width 4 runs
// from 0 to 15; from width 8 up they are signed, so width 8 runs from -128 to 127.
int64_t lbound(size_t w)
{
    return lbound_for_width(w);
}
int64_t ubound(size_t w)
{
    return ubound_for_width(w);
}

// Names the drawn combination in a failure message. The seed is part of it because the leaves,
// needles and limits all follow from it.
std::string describe(uint64_t seed, size_t w, int cond, Action action, bool nullable, bool find_null)
{
    std::ostringstream os;
    os << "seed " << seed << " width " << w << " cond " << cond << " action " << int(action)
       << (nullable ? " nullable" : "") << (find_null ? " find_null" : "");
    return os.str();
}

} // namespace

// Every width x condition x action, plain and nullable, over one to three
// leaves searched with one carried state, against the model.
TEST(ArrayFind, KernelsMatchNaiveModel)
{
    const uint64_t seed = tessel::test::random_seed();
    std::mt19937_64 rng(seed);
    // Gives a number from 0 to n - 1, and 0 for n == 0, where the modulo would divide by zero.
    auto rnd = [&](uint64_t n) { return n == 0 ? 0 : rng() % n; };

    for (size_t w : widths) {
        for (int cond : conditions) {
            for (Action action : actions) {
                for (int variant = 0; variant < 3; ++variant) {
                    // Three variants rather than four: plain, nullable, and nullable searching for
                    // null. The fourth, find_null on a plain leaf, is a fatal misuse and is tested
                    // as such in FatalMisuse.
                    bool nullable = variant > 0;
                    bool find_null = variant == 2;
                    for (int iter = 0; iter < 25; ++iter) {
                        SCOPED_TRACE(describe(seed, w, cond, action, nullable, find_null) + " iter " +
                                     std::to_string(iter));
                        const int64_t lb = lbound(w), ub = ubound(w);
                        // Maps random bits into the width's range, at width 8 as -128 + r % 256.
                        // Width 64 takes the bits as they are, because ub - lb would overflow
                        // there.
                        auto in_width = [&](uint64_t r) -> int64_t {
                            if (w == 64)
                                return int64_t(r);
                            return lb + int64_t(r % uint64_t(ub - lb + 1));
                        };
                        // A few distinct values make equal elements and ties common.
                        std::vector<int64_t> pool;
                        for (int k = 0; k < 4; ++k)
                            pool.push_back(in_width(rng()));
                        pool.push_back(lb);
                        pool.push_back(ub);
                        int64_t x;
                        // Needles just outside the range, such as -1 or 16 at width 4, reach the
                        // cases where all elements or none can match. At width 64 there is nothing
                        // outside, so the bound itself is used to avoid overflow.
                        switch (rnd(6)) {
                            case 0: x = pool[rnd(pool.size())]; break;
                            case 1: x = lb == std::numeric_limits<int64_t>::min() ? lb : lb - 1; break;
                            case 2: x = ub == std::numeric_limits<int64_t>::max() ? ub : ub + 1; break;
                            case 3: x = 0; break;
                            default: x = in_width(rng());
                        }

                        Model model;
                        VectorCollector collector;
                        // About a quarter of the runs get a limit from 1 to 40, and a first-match
                        // search needs exactly 1. The zero limit is drawn last so that it can
                        // replace either of these.
                        uint64_t limit = rnd(4) == 0 ? 1 + rnd(40) : npos;
                        if (action == action_FirstMatch)
                            limit = 1;
                        if (rnd(10) == 0)
                            limit = 0; // the first leaf is entered at the limit
                        model.st = fresh_state(action, limit, &collector);
                        // Copied from the model's state so that both sides start alike, limit and
                        // collector address included.
                        QueryState<long long> st = model.st;
                        // A callback that stops at some point.
                        size_t stop_after = rnd(3) == 0 ? rnd(30) : npos;
                        std::vector<size_t> calls;
                        size_t model_calls = 0;
                        auto cb = [&](size_t row) {
                            calls.push_back(row);
                            // The call is logged before the test, so a stop_after of 2 lets the
                            // third call through and has it return false. The count runs on over
                            // the leaves, so once stopped, every later call asks to stop as well.
                            return calls.size() <= stop_after;
                        };
                        // Model::take has already logged the row, so this only counts. It must
                        // give the same answer as cb for the same number of calls, or the two
                        // searches would part for reasons outside the kernel.
                        std::function<bool(size_t)> model_cb = [&](size_t) { return ++model_calls <= stop_after; };

                        size_t leaves = 1 + rnd(4);
                        size_t base = rnd(5) == 0 ? 0 : rnd(100000);
                        for (size_t l = 0; l < leaves; ++l) {
                            // Leaves may be empty, and a quarter of them have fewer than ten
                            // elements, which at the narrow widths is less than one 64-bit word.
                            size_t n = rnd(4) == 0 ? rnd(10) : rnd(300);
                            std::vector<int64_t> vals;
                            if (nullable) {
                                // The marker is usually the top of the range but sometimes a pool
                                // value, so that it can coincide with the needle. At width 0 it
                                // has to be 0, which makes every row null.
                                int64_t marker = rnd(3) == 0 ? pool[rnd(pool.size())] : ub;
                                vals.push_back(w == 0 ? 0 : marker);
                            }
                            for (size_t i = 0; i < n; ++i)
                                vals.push_back(w == 0 ? 0 : (rnd(3) ? pool[rnd(pool.size())] : in_width(rng())));
                            // Turns about one row in five into a null in half of the nullable
                            // leaves. Element 0 is the marker itself and is skipped.
                            if (nullable && w != 0 && rnd(2))
                                for (size_t i = 1; i < vals.size(); ++i)
                                    if (rnd(5) == 0)
                                        vals[i] = vals[0];
                            Leaf leaf(w, vals);
                            size_t user_n = n;
                            size_t start = rnd(3) == 0 ? 0 : rnd(user_n + 1);
                            // The range counts user rows, so an explicit end stays at or below n
                            // although a nullable leaf stores n + 1 elements.
                            size_t end = rnd(3) == 0 ? npos : start + rnd(user_n - start + 1);
                            bool want = model.run(leaf, cond, action, x, start, end, base, nullable, find_null,
                                                  model_cb);
                            bool got;
                            if (action == action_Callback)
                                got = search(leaf, cond, action, x, start, end, base, st, cb, nullable, find_null);
                            else
                                got = search(leaf, cond, action, x, start, end, base, st, {}, nullable,
                                             find_null);
                            // Everything is compared after each leaf, so a difference is reported
                            // at the leaf that caused it and not after later leaves have built on
                            // it.
                            ASSERT_EQ(got, want) << "leaf " << l << " start " << start << " end " << end
                                                 << " x " << x << " n " << n;
                            if (action != action_CollectAll) {
                                ASSERT_EQ(st.m_state, model.st.m_state) << "leaf " << l << " x " << x;
                            }
                            ASSERT_EQ(st.m_match_count, model.st.m_match_count) << "leaf " << l << " x " << x;
                            ASSERT_EQ(st.m_minmax_index, model.st.m_minmax_index) << "leaf " << l;
                            ASSERT_EQ(collector.rows, model.rows);
                            ASSERT_EQ(calls, model.calls);
                            // A caller that goes on after a stop enters the
                            // next leaf with its state at the limit.
                            if (!got && rnd(2))
                                break;
                            // A gap of up to two rows between leaves means that row numbers cannot
                            // be derived from the elements searched so far; only base gives them.
                            base += n + rnd(3);
                        }
                    }
                }
            }
        }
    }
}

namespace {

// Puts the Leaf on the heap, so that a test can hold and pass around a type that can be neither
// copied nor moved.
std::unique_ptr<Leaf> make_leaf(size_t w, std::vector<int64_t> v)
{
    return std::make_unique<Leaf>(w, std::move(v));
}

} // namespace

// Word paths that are easy to get wrong, each with its exact result.
TEST(ArrayFind, WordPathsGiveExactMatches)
{
    struct Case {
        size_t width;
        std::vector<int64_t> values;
        int cond;
        int64_t x;
        std::vector<int64_t> rows;
    };
    // At width 1 a word holds 64 elements. The ones sit in the first word (40) and the third
    // (150), with an all-zero word between them that must add nothing and must not shift later
    // rows. The last 8 elements do not fill a word.
    std::vector<int64_t> w1(200, 0);
    w1[40] = 1;
    w1[150] = 1;
    // The two width 8 leaves differ only in row 1, -3 against 3. Neither is above 3, so both give
    // rows 0, 2, 6 and 7, whether or not the word has a negative lane. At 18 elements, two stay
    // outside the full words.
    std::vector<int64_t> mixed8 = {5, -3, 9, 0, 1, 2, 127, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<int64_t> plain8 = {5, 3, 9, 0, 1, 2, 127, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // 32767 is the largest 16-bit value, so a needle of 32766 leaves no room above the match. Rows
    // 1 and 5 lie in different words, as a word holds four of these elements.
    std::vector<int64_t> w16 = {5, 32767, -3, 200, 7, 32767, 0, 1, 2, 3};
    // Two words of 32 elements each. Rows 3 and 4 are neighbours, so a carry from one lane into
    // the next would show, and row 31 is the top lane of the first word.
    std::vector<int64_t> w2(64, 0);
    w2[3] = w2[4] = w2[31] = 2;
    w2[50] = 3;
    // Narrow elements are unsigned: at width 2 the value 2 has its top bit set and still is not
    // below 0, and at width 4 the values 8, 9 and 15 are above 7. The -1 at row 16 of the width 8
    // case lies just past two full words.
    const Case cases[] = {
        {1, w1, cond_Equal, 1, {40, 150}},
        {8, mixed8, cond_Greater, 3, {0, 2, 6, 7}},
        {8, plain8, cond_Greater, 3, {0, 2, 6, 7}},
        {16, w16, cond_Greater, 32766, {1, 5}},
        {16, w16, cond_Greater, -1, {0, 1, 3, 4, 5, 6, 7, 8, 9}},
        {16, w16, cond_Less, 0, {2}},
        {2, w2, cond_Equal, 2, {3, 4, 31}},
        {2, w2, cond_Greater, 1, {3, 4, 31, 50}},
        {2, w2, cond_Less, 0, {}},
        {8, {-1, 5, -1, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, -1}, cond_Equal, -1, {0, 2, 16}},
        {4, {7, 3, 7, 9, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 8, 15}, cond_Greater, 7, {3, 16, 17}},
    };
    for (const Case& c : cases) {
        auto leaf = make_leaf(c.width, c.values);
        VectorCollector collector;
        QueryState<long long> st = fresh_state(action_CollectAll, npos, &collector);
        EXPECT_TRUE(search(*leaf, c.cond, action_CollectAll, c.x, 0, npos, 0, st));
        EXPECT_EQ(collector.rows, c.rows) << "width " << c.width << " cond " << c.cond << " x " << c.x;
    }
}

TEST(ArrayFind, SumAndCountOverAWord)
{
    // The matches are 5, 9, 127 and 4. Their sum of 145 is more than a signed 8-bit lane can hold,
    // so it has to be built in something wider.
    auto leaf = make_leaf(8, {5, 3, 9, 0, 1, 2, 127, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    QueryState<long long> st = fresh_state(action_Sum, npos);
    EXPECT_TRUE(search(*leaf, cond_Greater, action_Sum, 3, 0, npos, 0, st));
    EXPECT_EQ(st.m_state, 145);
    EXPECT_EQ(st.m_match_count, 4u);

    // Four nibbles fill only 16 bits of a word. 3 + 9 gives 12 from two matches; treating the
    // unused bits as elements would add zeros that differ from 7, and the match count would show
    // it.
    auto nibbles = make_leaf(4, {7, 3, 7, 9});
    st = fresh_state(action_Sum, npos);
    EXPECT_TRUE(search(*nibbles, cond_NotEqual, action_Sum, 7, 0, npos, 0, st));
    EXPECT_EQ(st.m_state, 12);
    EXPECT_EQ(st.m_match_count, 2u);
}

// Counting near the limit goes match by match and stops exactly on it, in the
// word loop as in the whole-range path.
TEST(ArrayFind, CountStopsExactlyAtTheLimit)
{
    // At width 1 a word holds 64 elements, so the limit of 64 is reached exactly by the first full
    // word.
    std::vector<int64_t> ones(200, 1);
    for (Action action : {action_Count, action_CollectAll}) {
        for (int cond : {cond_Equal, cond_Greater, cond_NotEqual}) {
            auto leaf = make_leaf(1, ones);
            VectorCollector collector;
            QueryState<long long> st = fresh_state(action, 64, &collector);
            // Chosen so that each of the three conditions matches every element: 1 == 1, 1 > 0 and
            // 1 != 0.
            int64_t x = cond == cond_Equal ? 1 : 0;
            EXPECT_FALSE(search(*leaf, cond, action, x, 0, npos, 0, st));
            EXPECT_EQ(st.m_match_count, 64u);
            // The state is kept at 64 matches and gets room for one more. Taking a whole word at
            // once here would jump to 128, so the match has to be taken singly.
            st.m_limit = 65;
            EXPECT_FALSE(search(*leaf, cond, action, x, 0, npos, 1000, st));
            EXPECT_EQ(st.m_match_count, 65u);
        }
    }
}

// A search that reached its limit takes nothing more on the next leaf, also
// when the all-match shortcut filled it.
TEST(ArrayFind, AllMatchShortcutNeverOvershootsTheLimitAcrossLeaves)
{
    auto leaf = make_leaf(4, std::vector<int64_t>(10, 5));
    for (Action action : {action_Count, action_CollectAll, action_Sum, action_Max}) {
        VectorCollector collector;
        QueryState<long long> st = fresh_state(action, 5, &collector);
        // 20 lies above every 4-bit value: every element differs from it.
        EXPECT_FALSE(search(*leaf, cond_NotEqual, action, 20, 0, npos, 0, st));
        EXPECT_EQ(st.m_match_count, 5u);
        // Both further searches have matches to offer, yet must leave the full state alone. Their
        // bases of 10 and 20 would make any extra collected row stand out from rows 0 to 4.
        EXPECT_FALSE(search(*leaf, cond_NotEqual, action, 20, 0, npos, 10, st));
        EXPECT_FALSE(search(*leaf, cond_Equal, action, 5, 3, npos, 20, st));
        EXPECT_EQ(st.m_match_count, 5u);
        if (action == action_Count) {
            EXPECT_EQ(st.m_state, 5);
        }
        if (action == action_CollectAll) {
            EXPECT_EQ(collector.rows, (std::vector<int64_t>{0, 1, 2, 3, 4}));
        }
    }
}

TEST(ArrayFind, CallbackWithoutCallableSearchesNothing)
{
    auto leaf = make_leaf(8, {1, 2, 3});
    // A count state serves as a witness here: it would change if the elements were taken by
    // anything other than a callback.
    QueryState<long long> st = fresh_state(action_Count, npos);
    EXPECT_FALSE(search(*leaf, cond_AnyValue, action_Callback, 0, 0, npos, 0, st));
    EXPECT_EQ(st.m_state, 0);
    std::vector<size_t> rows;
    // With base 10 the rows are 10, 11 and 12. The callback returns true for 10 and false for 11,
    // so row 11 is still delivered and row 12 is not.
    auto cb = [&](size_t r) {
        rows.push_back(r);
        return r < 11;
    };
    EXPECT_FALSE(search(*leaf, cond_AnyValue, action_Callback, 0, 0, npos, 10, st, cb));
    EXPECT_EQ(rows, (std::vector<size_t>{10, 11}));
}

TEST(ArrayFind, UnknownCodesSearchNothing)
{
    auto leaf = make_leaf(8, {1, 2, 3});
    QueryState<long long> st = fresh_state(action_Count, npos);
    for (int cond : {4, 7, -1})
        EXPECT_FALSE(search(*leaf, cond, action_Count, 1, 0, npos, 0, st));
    // The needle 1 equals the first element, so an unknown action treated as a count would show in
    // m_state.
    for (int action : {6, 8})
        EXPECT_FALSE(search(*leaf, cond_Equal, Action(action), 1, 0, npos, 0, st));
    EXPECT_EQ(st.m_state, 0);
    EXPECT_EQ(st.m_match_count, 0u);
}

// A null has no value: searching for nulls with Equal adds nothing to sums
// and extremes, while counts and collections take every null.
TEST(ArrayFind, NullNeedleCarriesNoValueIntoAggregates)
{
    // Marker 127; user elements 127 (null), 5, 127 (null).
    auto leaf = make_leaf(8, {127, 127, 5, 127});
    // Rows 0 and 2 match as nulls, but the state must stay as it began: the sum at 0 and the
    // extremes at their sentinels without a row. The search still returns true, since ignored
    // nulls do not reach a limit.
    for (Action action : {action_Sum, action_Max, action_Min}) {
        QueryState<long long> st = fresh_state(action, npos);
        QueryState<long long> before = st;
        EXPECT_TRUE(search(*leaf, cond_Equal, action, 0, 0, npos, 0, st, {}, true, true));
        EXPECT_EQ(st.m_state, before.m_state);
        EXPECT_EQ(st.m_match_count, 0u);
        EXPECT_EQ(st.m_minmax_index, npos);
    }
    QueryState<long long> st = fresh_state(action_Count, npos);
    EXPECT_TRUE(search(*leaf, cond_Equal, action_Count, 0, 0, npos, 0, st, {}, true, true));
    EXPECT_EQ(st.m_state, 2);
    VectorCollector collector;
    st = fresh_state(action_CollectAll, npos, &collector);
    EXPECT_TRUE(search(*leaf, cond_Equal, action_CollectAll, 0, 0, npos, 100, st, {}, true, true));
    EXPECT_EQ(collector.rows, (std::vector<int64_t>{100, 102}));
    EXPECT_EQ(st.m_match_count, 2u);
}

// Every row a nullable collect-all appends counts toward the limit, nulls too.
TEST(ArrayFind, NullableCollectAllCountsEveryAppendedRow)
{
    // The marker is 127 and the user rows are null, 5, null, 6, null. With limit 3 the search must
    // stop after row 2. If only rows with a value counted, it would run on to rows 3 and 4.
    auto leaf = make_leaf(8, {127, 127, 5, 127, 6, 127});
    for (int cond : {cond_AnyValue, cond_NotEqual}) {
        VectorCollector collector;
        QueryState<long long> st = fresh_state(action_CollectAll, 3, &collector);
        EXPECT_FALSE(search(*leaf, cond, action_CollectAll, 9, 0, npos, 0, st, {}, true));
        EXPECT_EQ(collector.rows, (std::vector<int64_t>{0, 1, 2}));
        EXPECT_EQ(st.m_match_count, 3u);
    }
}

// The first value an extreme takes sets its row, even when it equals the
// starting sentinel.
TEST(ArrayFind, ExtremeOfSentinelValuesHasARow)
{
    const int64_t lowest = std::numeric_limits<int64_t>::min();
    const int64_t highest = std::numeric_limits<int64_t>::max();
    auto low = make_leaf(64, {lowest, lowest});
    auto high = make_leaf(64, {highest, highest});
    for (int cond : {cond_AnyValue, cond_NonNull, cond_Equal, cond_Less}) {
        QueryState<long long> st = fresh_state(action_Max, npos);
        // Each condition needs a needle that the lowest value satisfies: itself for Equal, and
        // something larger for Less. The other two conditions do not look at it.
        int64_t x = cond == cond_Less ? 0 : lowest;
        search(*low, cond, action_Max, x, 0, npos, 7, st);
        EXPECT_EQ(st.m_state, lowest);
        EXPECT_EQ(st.m_minmax_index, 7u) << cond;
        st = fresh_state(action_Min, npos);
        search(*high, cond, action_Min, cond == cond_Less ? highest : highest, 0, npos, 7, st);
        // No element lies below the highest value, so a Less search takes nothing here and there
        // is no extreme to check.
        if (cond != cond_Less) {
            EXPECT_EQ(st.m_state, highest);
            EXPECT_EQ(st.m_minmax_index, 7u) << cond;
        }
    }
    // Ties keep the first extreme, through the whole-range path too.
    auto ties = make_leaf(8, {5, 9, 9, 1});
    QueryState<long long> st = fresh_state(action_Max, npos);
    EXPECT_TRUE(search(*ties, cond_AnyValue, action_Max, 0, 0, npos, 0, st));
    EXPECT_EQ(st.m_state, 9);
    EXPECT_EQ(st.m_minmax_index, 1u);
}

TEST(ArrayFind, WidthZeroIsDecidedWithoutReadingElements)
{
    // Every element is 0, so the condition on 0 and x settles the whole leaf: five matches or
    // none. Both outcomes return true, as finding nothing is not a stop.
    auto leaf = make_leaf(0, std::vector<int64_t>(5, 0));
    struct Case {
        int cond;
        int64_t x;
        bool all;
    } cases[] = {{cond_Equal, 0, true},   {cond_NotEqual, 5, true}, {cond_Greater, -1, true},
                 {cond_Less, 1, true},    {cond_Equal, 5, false},   {cond_NotEqual, 0, false},
                 {cond_Greater, 0, false}, {cond_Less, 0, false}};
    for (const Case& c : cases) {
        QueryState<long long> st = fresh_state(action_Count, npos);
        EXPECT_TRUE(search(*leaf, c.cond, action_Count, c.x, 0, npos, 0, st));
        EXPECT_EQ(st.m_state, c.all ? 5 : 0) << c.cond << " " << c.x;
    }
}

using ArrayFindDeathTest = ::testing::Test;

// EXPECT_DEATH runs its statement in a child process, so st and the leaf are unchanged here and
// can be used again. The messages are regular expressions, hence the escaped parentheses and bars.
TEST(ArrayFindDeathTest, FatalMisuse)
{
    auto leaf = make_leaf(8, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    QueryState<long long> st = fresh_state(action_Count, npos);
    EXPECT_DEATH(search(*leaf, cond_Equal, action_Count, 3, 0, npos, 0, st, {}, false, true),
                 "Assertion failed: !\\(find_null && !nullable_array\\)");
    // An end past the leaf is refused by every condition, equality included.
    for (int cond : {cond_Equal, cond_NotEqual, cond_Greater, cond_Less, cond_AnyValue})
        EXPECT_DEATH(search(*leaf, cond, action_Count, 3, 0, 100, 0, st),
                     "Assertion failed: start <= m_size && \\(end <= m_size \\|\\| end == size_t\\(-1\\)\\) && "
                     "start <= end");
    // Read as nullable, the 12 stored elements are a marker and 11 rows, so an end of 12 is one
    // too far although it is within the stored size.
    EXPECT_DEATH(search(*leaf, cond_Greater, action_Sum, 3, 0, 12, 0, st, {}, true), "Assertion failed: end < m_size");
    EXPECT_DEATH(leaf->array->sum(0, 13), "Assertion failed: end <= m_size && start <= end");
    int64_t r;
    // An empty range has no maximum and is refused, whereas sum() accepts one and returns 0.
    EXPECT_DEATH(leaf->array->maximum(r, 3, 3), "Assertion failed: start < m_size && end <= m_size && start < end");
}

// The leaf's own scans against plain loops, over every width and alignment.
TEST(ArrayFind, ScansMatchPlainLoops)
{
    // A fixed seed, so this test works on the same elements in every run.
    std::mt19937_64 rng(7);
    for (size_t w : widths) {
        std::vector<int64_t> vals;
        for (size_t i = 0; i < 300; ++i) {
            int64_t lb = lbound(w), ub = ubound(w);
            vals.push_back(w == 64 ? int64_t(rng()) : lb + int64_t(rng() % uint64_t(ub - lb + 1)));
        }
        auto leaf = make_leaf(w, vals);
        // Starts of 0, 3, 6 up to 18 begin a scan at different lanes of a word. The ends add an
        // empty range, a single element, a stop inside the leaf and the full leaf.
        for (size_t start = 0; start < 20; start += 3) {
            for (size_t end : {start, start + 1, size_t(129), size_t(300)}) {
                int64_t s = 0;
                for (size_t i = start; i < end; ++i)
                    s = int64_t(uint64_t(s) + uint64_t(vals[i]));
                EXPECT_EQ(leaf->array->sum(start, end), s) << w << " " << start << " " << end;
                // The sum of nothing is 0, but maximum() and minimum() do not accept an empty
                // range.
                if (end == start)
                    continue;
                // Both standard functions return the first of equal extremes, so the index checks
                // also require the leaf scans to keep the first one. At widths 0 and 1 ties are
                // the normal case.
                auto mx = std::max_element(vals.begin() + start, vals.begin() + end);
                auto mn = std::min_element(vals.begin() + start, vals.begin() + end);
                int64_t r;
                size_t ndx;
                leaf->array->maximum(r, start, end, &ndx);
                EXPECT_EQ(r, *mx);
                EXPECT_EQ(ndx, size_t(mx - vals.begin()));
                leaf->array->minimum(r, start, end, &ndx);
                EXPECT_EQ(r, *mn);
                EXPECT_EQ(ndx, size_t(mn - vals.begin()));
            }
        }
        // The bound searches are defined only on ordered elements, so they get their own sorted
        // leaf.
        std::vector<int64_t> sorted = vals;
        std::sort(sorted.begin(), sorted.end());
        auto ordered = make_leaf(w, sorted);
        for (int k = 0; k < 50; ++k) {
            // The first three probes lie one below, on and one above a stored element, which at
            // the narrow widths can fall outside the range the leaf can hold. The rest are stored
            // values.
            int64_t probe = k < 3 ? sorted[rng() % sorted.size()] + (k - 1) : sorted[rng() % sorted.size()];
            EXPECT_EQ(ordered->array->lower_bound_int(probe),
                      size_t(std::lower_bound(sorted.begin(), sorted.end(), probe) - sorted.begin()));
            EXPECT_EQ(ordered->array->upper_bound_int(probe),
                      size_t(std::upper_bound(sorted.begin(), sorted.end(), probe) - sorted.begin()));
            size_t start = rng() % sorted.size();
            // find_gte takes a start but returns a position in the whole leaf, not one relative to
            // the start, and npos when no element from there on is large enough.
            auto it = std::find_if(sorted.begin() + start, sorted.end(), [&](int64_t v) { return v >= probe; });
            EXPECT_EQ(ordered->array->find_gte(probe, start), it == sorted.end() ? npos : size_t(it - sorted.begin()));
        }
    }
}

TEST(ArrayFind, ScanEdgeCases)
{
    // 127 + 1 is 128, already past the signed 8-bit range of the elements.
    auto a = make_leaf(8, {127, 1});
    EXPECT_EQ(a->array->sum(0, npos), 128);
    EXPECT_EQ(a->array->sum(1, 1), 0);
    auto twos = make_leaf(2, std::vector<int64_t>(1000, 3));
    EXPECT_EQ(twos->array->sum(), 3000);
    // Starting at 1 puts the scan inside the first word: one element of 3 less than the full sum
    // of 3000.
    EXPECT_EQ(twos->array->sum(1, 1000), 2997);
    auto b = make_leaf(4, {1, 3, 5, 7, 9});
    // 16 does not fit in 4 bits. Cut down to its low bits it would become 0 and wrongly give row
    // 0.
    EXPECT_EQ(b->array->find_gte(16, 0, npos), npos);
    EXPECT_EQ(b->array->find_gte(6, 1, npos), 3u);
    auto c = make_leaf(4, {1, 3, 5, 5, 7});
    EXPECT_EQ(c->array->lower_bound_int(5), 2u);
    EXPECT_EQ(c->array->upper_bound_int(5), 4u);
    auto zeros = make_leaf(0, std::vector<int64_t>(10, 0));
    EXPECT_EQ(zeros->array->lower_bound_int(0), 0u);
    EXPECT_EQ(zeros->array->upper_bound_int(0), 10u);
    EXPECT_EQ(zeros->array->find_first(0), 0u);
    EXPECT_EQ(zeros->array->find_first(1), npos);
    EXPECT_EQ(util::first_set_bit64(uint64_t(1) << 32), 32u);
    EXPECT_EQ(util::first_set_bit64(8), 3u);
    // Bit 63 is set as a decoy above each tested bit, so finding the highest set bit instead of
    // the lowest fails for every bit but 63.
    for (size_t bit = 0; bit < 64; ++bit)
        EXPECT_EQ(util::first_set_bit64((uint64_t(1) << bit) | (bit < 63 ? uint64_t(1) << 63 : 0)), bit);
}

TEST(ArrayFind, FindFirstAndFindAll)
{
    auto a = make_leaf(8, {2, 0, 2, -1, 2});
    EXPECT_EQ(a->array->find_first(2, 1), 2u);
    EXPECT_EQ(a->array->find_first(2, 3, 3), npos);
    EXPECT_EQ(a->array->find_first(-1), 3u);
    // 200 is above the largest 8-bit element, 127, so it is absent whatever the leaf holds.
    EXPECT_EQ(a->array->find_first(200), npos);
    VectorCollector result;
    a->array->find_all(result, 2, 100, 0, npos);
    EXPECT_EQ(result.rows, (std::vector<int64_t>{100, 102, 104}));
    // find_all appends to the collector, so rows of the earlier call would otherwise remain in
    // front.
    result.rows.clear();
    a->array->find_all(result, 2, 0, 1, 4);
    EXPECT_EQ(result.rows, (std::vector<int64_t>{2}));
}

namespace {

// Turns the leaf's run-time width into the template argument of compare_chunks. The argument
// decides how the stored bits are read, so it must be the width the leaf really has; anything not
// listed is read as 64.
template <class Cond, Action A>
bool chunks_at_width(const Leaf& leaf, int64_t x, size_t start, size_t end, size_t base, QueryState<long long>& st,
                     FindCallback cb)
{
    const Array& a = *leaf.array;
    switch (leaf.width) {
        case 0: return a.compare_chunks<Cond, A, 0>(x, start, end, base, &st, cb);
        case 1: return a.compare_chunks<Cond, A, 1>(x, start, end, base, &st, cb);
        case 2: return a.compare_chunks<Cond, A, 2>(x, start, end, base, &st, cb);
        case 4: return a.compare_chunks<Cond, A, 4>(x, start, end, base, &st, cb);
        case 8: return a.compare_chunks<Cond, A, 8>(x, start, end, base, &st, cb);
        case 16: return a.compare_chunks<Cond, A, 16>(x, start, end, base, &st, cb);
        case 32: return a.compare_chunks<Cond, A, 32>(x, start, end, base, &st, cb);
        default: return a.compare_chunks<Cond, A, 64>(x, start, end, base, &st, cb);
    }
}

// Does the same for the action, with the callback as the default case. Together the three dispatch
// layers instantiate each of the four conditions with seven actions and eight widths.
template <class Cond>
bool chunks(Action action, const Leaf& leaf, int64_t x, size_t start, size_t end, size_t base,
            QueryState<long long>& st, FindCallback cb)
{
    switch (action) {
        case action_FirstMatch: return chunks_at_width<Cond, action_FirstMatch>(leaf, x, start, end, base, st, cb);
        case action_Sum: return chunks_at_width<Cond, action_Sum>(leaf, x, start, end, base, st, cb);
        case action_Max: return chunks_at_width<Cond, action_Max>(leaf, x, start, end, base, st, cb);
        case action_Min: return chunks_at_width<Cond, action_Min>(leaf, x, start, end, base, st, cb);
        case action_Count: return chunks_at_width<Cond, action_Count>(leaf, x, start, end, base, st, cb);
        case action_CollectAll: return chunks_at_width<Cond, action_CollectAll>(leaf, x, start, end, base, st, cb);
        default: return chunks_at_width<Cond, action_Callback>(leaf, x, start, end, base, st, cb);
    }
}

// Entry point of the dispatch. Only the four comparing conditions have a branch, and any other
// code ends up as Less, so callers must not pass cond_AnyValue or cond_NonNull.
bool chunks(int cond, Action action, const Leaf& leaf, int64_t x, size_t start, size_t end, size_t base,
            QueryState<long long>& st, FindCallback cb)
{
    switch (cond) {
        case cond_Equal: return chunks<Equal>(action, leaf, x, start, end, base, st, cb);
        case cond_NotEqual: return chunks<NotEqual>(action, leaf, x, start, end, base, st, cb);
        case cond_Greater: return chunks<Greater>(action, leaf, x, start, end, base, st, cb);
        default: return chunks<Less>(action, leaf, x, start, end, base, st, cb);
    }
}

} // namespace

// The chunk scan entered on its own gives the kernel's result for every value,
// also for values the kernel's shortcuts would have settled before it (a
// value's low bits alone would match other elements).
TEST(ArrayFind, ChunkScanOnItsOwnMatchesTheModel)
{
    const uint64_t seed = tessel::test::random_seed();
    std::mt19937_64 rng(seed);
    for (size_t w : widths) {
        for (int cond : {cond_Equal, cond_NotEqual, cond_Greater, cond_Less}) {
            for (Action action : actions) {
                for (int iter = 0; iter < 12; ++iter) {
                    SCOPED_TRACE(describe(seed, w, cond, action, false, false) + " iter " + std::to_string(iter));
                    const int64_t lb = lbound(w), ub = ubound(w);
                    std::vector<int64_t> vals;
                    size_t n = rng() % 300;
                    // At width 64 the elements are kept between -3 and 3. Drawn from the full
                    // range, they would almost never equal one another or the needles 0 and 1.
                    for (size_t i = 0; i < n; ++i)
                        vals.push_back(w == 64 ? int64_t(rng() % 7) - 3
                                               : lb + int64_t(rng() % uint64_t(ub - lb + 1)));
                    Leaf leaf(w, vals);
                    // The far needles share low bits with elements that can be stored: at width 8,
                    // ub + 257 is 384 and lb - 256 is -384, and the low 8 bits of both read as
                    // -128. Width 64 has no values outside its range, so the bounds are used. An
                    // empty leaf offers 0 as its element.
                    const int64_t candidates[] = {lb == INT64_MIN ? lb : lb - 1, lb, 0, 1, ub,
                                                  ub == INT64_MAX ? ub : ub + 1, w == 64 ? ub : ub + 257,
                                                  w == 64 ? lb : lb - 256,
                                                  n ? vals[rng() % n] : 0};
                    int64_t x = candidates[rng() % std::size(candidates)];
                    size_t start = rng() % (n + 1);
                    size_t end = rng() % 3 == 0 ? npos : start + rng() % (n - start + 1);
                    Model model;
                    VectorCollector collector;
                    uint64_t limit = action == action_FirstMatch ? 1 : (rng() % 3 ? npos : 1 + rng() % 20);
                    if (rng() % 8 == 0)
                        limit = 0; // entered at the limit
                    model.st = fresh_state(action, limit, &collector);
                    QueryState<long long> st = model.st;
                    size_t stop_after = rng() % 2 ? npos : rng() % 10;
                    std::vector<size_t> calls;
                    auto cb = [&](size_t row) {
                        calls.push_back(row);
                        return calls.size() <= stop_after;
                    };
                    size_t model_calls = 0;
                    // The base of 5 on both sides makes a row reported without its base differ
                    // from the model.
                    bool want = model.run(leaf, cond, action, x, start, end, 5, false, false,
                                          [&](size_t) { return ++model_calls <= stop_after; });
                    bool got = chunks(cond, action, leaf, x, start, end, 5, st, cb);
                    ASSERT_EQ(got, want) << "x " << x << " start " << start << " end " << end;
                    if (action != action_CollectAll) {
                        ASSERT_EQ(st.m_state, model.st.m_state) << "x " << x;
                    }
                    ASSERT_EQ(st.m_match_count, model.st.m_match_count);
                    ASSERT_EQ(st.m_minmax_index, model.st.m_minmax_index);
                    ASSERT_EQ(collector.rows, model.rows);
                    ASSERT_EQ(calls, model.calls);
                }
            }
        }
    }
}

// The lanes of one word, in lane order, each lane read as its width reads it.
TEST(ArrayFind, LaneTestsOfOneWord)
{
    // Packs lane k at bit k * w, first lane lowest. The mask keeps the sign bits of a negative
    // lane out of its neighbours, so -3 at width 8 becomes 0xFD. Width 64 needs its own mask
    // because shifting by 64 is undefined.
    auto word_of = [](size_t w, std::vector<int64_t> lanes) {
        uint64_t word = 0;
        for (size_t k = 0; k < lanes.size(); ++k)
            word |= (uint64_t(lanes[k]) & (w == 64 ? ~uint64_t(0) : (uint64_t(1) << w) - 1)) << (k * w);
        return word;
    };
    // One negative lane: the lanes are still compared as signed values.
    const uint64_t w8 = word_of(8, {5, -3, 9, 0, 1, 2, 127, 4});
    VectorCollector collector;
    QueryState<long long> st = fresh_state(action_CollectAll, npos, &collector);
    EXPECT_TRUE((Array::compare_lanes<Greater, action_CollectAll, 8>(3, w8, &st, 100)));
    EXPECT_EQ(collector.rows, (std::vector<int64_t>{100, 102, 106, 107}));
    st = fresh_state(action_Sum, npos);
    EXPECT_TRUE((Array::compare_lanes<Greater, action_Sum, 8>(3, w8, &st, 0)));
    EXPECT_EQ(st.m_state, 145);
    EXPECT_EQ(st.m_match_count, 4u);
    // Lanes 0 and 2 fill the limit of two, so lanes 6 and 7 must stay uncounted although they
    // match as well.
    st = fresh_state(action_Count, 2);
    EXPECT_FALSE((Array::compare_lanes<Greater, action_Count, 8>(3, w8, &st, 0)));
    EXPECT_EQ(st.m_state, 2);
    st = fresh_state(action_Sum, npos);
    EXPECT_TRUE((Array::scan_word_less<action_Sum, 8>(0, w8, &st, 0)));
    EXPECT_EQ(st.m_state, -3);

    // A callback that stops at the second flagged lane sees no third.
    std::vector<size_t> rows;
    auto stop_second = [&](size_t r) {
        rows.push_back(r);
        return rows.size() < 2;
    };
    EXPECT_FALSE((Array::compare_lanes<Greater, action_Callback, 8>(3, w8, &st, 10, stop_second)));
    EXPECT_EQ(rows, (std::vector<size_t>{10, 12}));

    // Narrow widths hold unsigned lanes: at width 2, lanes below 1 are the 0s.
    std::vector<int64_t> lanes2(32, 1);
    // The lane holding 3 has both bits set. Read as signed it would be -1 and wrongly count as
    // below 1. Lane 31 is the top lane of the word.
    lanes2[0] = 3;
    lanes2[5] = 0;
    lanes2[31] = 0;
    collector.rows.clear();
    st = fresh_state(action_CollectAll, npos, &collector);
    EXPECT_TRUE((Array::scan_word_less<action_CollectAll, 2>(1, word_of(2, lanes2), &st, 0)));
    EXPECT_EQ(collector.rows, (std::vector<int64_t>{5, 31}));
    st = fresh_state(action_Count, npos);
    // Each of the eight bytes has four zero bits, which gives 32 lanes below 1.
    EXPECT_TRUE((Array::scan_word_less<action_Count, 1>(1, 0xF0F0F0F0F0F0F0F0ULL, &st, 0)));
    EXPECT_EQ(st.m_state, 32);
    st = fresh_state(action_FirstMatch, 1);
    // Of -5, -2, 0 and 7, the first above -1 is lane 2, so the row is 40 + 2.
    EXPECT_FALSE((Array::compare_lanes<Greater, action_FirstMatch, 16>(-1, word_of(16, {-5, -2, 0, 7}), &st, 40)));
    EXPECT_EQ(st.m_state, 42);
}

// The per-match effect of every action, and the stop it reports.
TEST(ArrayFind, ApplyMatchTakesOneMatch)
{
    // The arguments are state, row and value. A first match stores the row 7 and ignores the value
    // 99.
    QueryState<long long> st = fresh_state(action_FirstMatch, 1);
    EXPECT_FALSE(Array::apply_match<action_FirstMatch>(&st, 7, 99));
    EXPECT_EQ(st.m_state, 7);
    EXPECT_EQ(st.m_match_count, 1u);

    st = fresh_state(action_Sum, 2);
    EXPECT_TRUE(Array::apply_match<action_Sum>(&st, 0, 5));
    EXPECT_FALSE(Array::apply_match<action_Sum>(&st, 1, -8));
    EXPECT_EQ(st.m_state, -3);
    EXPECT_EQ(st.m_match_count, 2u);

    st = fresh_state(action_Max, npos);
    // The tie at row 4 and the smaller value at row 5 leave the extreme alone but still count as
    // matches, hence a count of three.
    Array::apply_match<action_Max>(&st, 3, 9);
    Array::apply_match<action_Max>(&st, 4, 9);
    Array::apply_match<action_Max>(&st, 5, 2);
    EXPECT_EQ(st.m_state, 9);
    EXPECT_EQ(st.m_minmax_index, 3u);
    EXPECT_EQ(st.m_match_count, 3u);
    st = fresh_state(action_Min, npos);
    Array::apply_match<action_Min>(&st, 3, 4);
    Array::apply_match<action_Min>(&st, 4, 1);
    Array::apply_match<action_Min>(&st, 5, 1);
    EXPECT_EQ(st.m_state, 1);
    EXPECT_EQ(st.m_minmax_index, 4u);

    st = fresh_state(action_Count, 2);
    EXPECT_TRUE(Array::apply_match<action_Count>(&st, 0, 0));
    EXPECT_FALSE(Array::apply_match<action_Count>(&st, 1, 0));
    EXPECT_EQ(st.m_state, 2);
    EXPECT_EQ(st.m_match_count, 2u);

    VectorCollector collector;
    st = fresh_state(action_CollectAll, npos, &collector);
    EXPECT_TRUE(Array::apply_match<action_CollectAll>(&st, 12, 0));
    EXPECT_EQ(collector.rows, (std::vector<int64_t>{12}));
    EXPECT_EQ(st.m_match_count, 1u);

    // Without a callable a match reports a stop. The count state must come out of all three
    // callback matches unchanged, since they touch neither the result nor the match count.
    st = fresh_state(action_Count, npos);
    const QueryState<long long> before = st;
    EXPECT_FALSE(Array::apply_match<action_Callback>(&st, 1, 0));
    std::vector<size_t> rows;
    auto cb = [&](size_t r) {
        rows.push_back(r);
        return r != 2;
    };
    EXPECT_TRUE(Array::apply_match<action_Callback>(&st, 1, 0, cb));
    EXPECT_FALSE(Array::apply_match<action_Callback>(&st, 2, 0, cb));
    EXPECT_EQ(rows, (std::vector<size_t>{1, 2}));
    EXPECT_EQ(st.m_state, before.m_state);
    EXPECT_EQ(st.m_match_count, before.m_match_count);
}

// The chunk scans check their range themselves and do not rely on find() having done so. The three
// calls cover an end past the leaf, a start after the end, and a start past the leaf with an open
// end.
TEST(ArrayFindDeathTest, ChunkScanRefusesARangeOutsideTheLeaf)
{
    auto leaf = make_leaf(8, {1, 2, 3, 4});
    QueryState<long long> st = fresh_state(action_Count, npos);
    const char* msg = "Assertion failed: start <= m_size && \\(end <= m_size \\|\\| end == size_t\\(-1\\)\\) && "
                      "start <= end";
    EXPECT_DEATH((leaf->array->compare_chunks<Greater, action_Count, 8>(0, 0, 5, 0, &st)), msg);
    EXPECT_DEATH((leaf->array->compare_chunks<Equal, action_Count, 8>(0, 3, 2, 0, &st)), msg);
    EXPECT_DEATH((leaf->array->scan_less<action_Count, 8>(0, 5, npos, 0, &st)), msg);
}
