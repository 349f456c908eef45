/*
 * Checks a nullable integer leaf, which keeps a null marker as raw element 0 and shows the user's
 * elements from raw element 1 on. An element is null when it equals the marker, so the marker has
 * to move, and the nulls with it, when a value equal to it is stored. Fixed cases pin down the
 * marker, the width and the results of edits, splits and slices. Random edits are then compared
 * with a vector of optionals, and random searches with a plain loop over such a vector. A leaf
 * must be created or attached to a node before it is used.
 */
#include <tessel/array_integer.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "support/frozen_alloc.hpp"
#include "support/random_seed.hpp"

using namespace tessel;
using tessel::test::FrozenAlloc;
using tessel::test::freeze_leaf;
using tessel::test::IndexList;
using tessel::test::RefHolder;

namespace {

using Opt = util::Optional<int64_t>;

// Reads the leaf through its base class, whose size and indexes include the marker, so the first
// value returned is the marker itself.
std::vector<int64_t> stored(const Array& a)
{
    std::vector<int64_t> out;
    for (size_t i = 0; i < a.size(); ++i)
        out.push_back(a.get(i));
    return out;
}

} // namespace

// The marker is the upper bound of the smallest width that holds the fill value and leaves that
// bound free. 5 fits in 4 bits with marker 15, but 15 would collide there and moves on to width 8
// with marker 127. A fill of 0 needs width 1, since at width 0 the marker is 0 too; all nulls stay
// at width 0.
TEST(ArrayIntNull, CreateArrayPicksMarkerAboveFill)
{
    struct Case {
        size_t size;
        Opt value;
        size_t width;
        std::vector<int64_t> elements;
    } cases[] = {
        {3, Opt(5), 4, {15, 5, 5, 5}},
        {2, Opt(15), 8, {127, 15, 15}},
        {2, Opt(0), 1, {1, 0, 0}},
        {3, Opt(), 0, {0, 0, 0, 0}},
        {1, Opt(127), 16, {32767, 127}},
        {1, Opt(-1), 8, {127, -1}},
        {1, Opt(int64_t(1) << 40), 64, {(int64_t(1) << 40) ^ 1, int64_t(1) << 40}},
    };
    for (const auto& c : cases) {
        ArrayIntNull a(Allocator::get_default());
        // The node is made first and then attached, both with the accessor's own allocator.
        a.init_from_mem(ArrayIntNull::create_array(Array::type_Normal, false, c.size, c.value, a.get_alloc()));
        EXPECT_EQ(a.get_width(), c.width) << c.elements[1];
        EXPECT_EQ(stored(a), c.elements);
        // The user size is one less than the number of stored elements.
        ASSERT_EQ(a.size(), c.size);
        for (size_t i = 0; i < c.size; ++i)
            EXPECT_EQ(a.get(i), c.value);
        a.destroy();
    }
}

// Adding a value that equals the marker, or that needs a wider leaf, gives a new marker. The old
// nulls must be rewritten to it, or they would turn into ordinary values. From two nulls at width
// 0, adding 1 cannot use width 1, whose bound is 1, so it ends at width 2 with marker 3.
TEST(ArrayIntNull, MarkerMovesOutOfTheWayOfValues)
{
    struct Case {
        std::vector<Opt> before;
        int64_t added;
        // A 0 means that no exact marker is expected, only that the elements read back correctly.
        int64_t marker;
    } cases[] = {
        {{Opt(100), Opt()}, 100, 127},            // width 8, no collision
        {{Opt(100), Opt()}, 127, 32767},          // the bound itself: next width
        {{Opt(100), Opt()}, -200, 32767},         // needs width 16 anyway
        {{Opt(), Opt()}, 0, 1},                   // width 0, all null
        {{Opt(), Opt()}, 1, 3},
        {{Opt(3), Opt()}, 15, 127},
        {{Opt(5), Opt()}, int64_t(1) << 40, 0},   // width 64: some free value
    };
    for (const auto& c : cases) {
        ArrayIntNull a(Allocator::get_default());
        a.create();
        for (auto v : c.before)
            a.add(v);
        a.add(Opt(c.added));
        if (c.marker != 0) {
            EXPECT_EQ(a.null_value(), c.marker) << c.added;
        }
        ASSERT_EQ(a.size(), c.before.size() + 1);
        // The elements from before the add, nulls included, must read the same under the new
        // marker.
        for (size_t i = 0; i < c.before.size(); ++i)
            EXPECT_EQ(a.get(i), c.before[i]) << c.added << " " << i;
        EXPECT_EQ(a.get(c.before.size()), Opt(c.added));
        a.destroy();
    }
}

// At width 64 there is no wider width to move to, so a collision needs a marker that no element
// uses.
TEST(ArrayIntNull, WidthSixtyFourCollisionFindsFreeMarker)
{
    ArrayIntNull a(Allocator::get_default());
    a.create();
    a.add(Opt(std::numeric_limits<int64_t>::min()));
    a.add(Opt());
    a.add(Opt(7));
    // Together with the add above, this leaves two nulls, at 1 and 2, which every later marker
    // change has to carry along.
    a.set_null(2);
    ASSERT_EQ(a.get_width(), 64u);
    // Each round stores the current marker as a value, so the next marker must avoid the markers
    // of all earlier rounds as well.
    for (int round = 0; round < 5; ++round) {
        int64_t m = a.null_value();
        a.add(Opt(m)); // collides with the marker
        EXPECT_NE(a.null_value(), m);
        EXPECT_EQ(a.get(a.size() - 1), Opt(m));
        EXPECT_TRUE(a.is_null(1));
        EXPECT_TRUE(a.is_null(2));
        EXPECT_EQ(a.get(0), Opt(std::numeric_limits<int64_t>::min()));
        // The rule behind nullable leaves: no element that is not null may equal the marker.
        for (size_t i = 0; i < a.size(); ++i)
            if (!a.is_null(i)) {
                EXPECT_NE(*a.get(i), a.null_value());
            }
    }
    a.destroy();
}

TEST(ArrayIntNull, FindTellsNullFromMarkerValue)
{
    ArrayIntNull a(Allocator::get_default());
    a.create();
    for (Opt v : {Opt(4), Opt(), Opt(9), Opt(4), Opt()})
        a.add(v);
    EXPECT_EQ(a.find_first(Opt()), 1u);
    EXPECT_EQ(a.find_first(Opt(), 2), 4u);
    EXPECT_EQ(a.find_first(Opt(4), 1), 3u);
    // With 9 as the largest value the marker is 15, and 15 is stored for both nulls. As a needle
    // it is an ordinary value that the user never added, so nothing is found.
    EXPECT_EQ(a.find_first(Opt(a.null_value())), npos);
    // The end is exclusive: 9 sits at index 2, just outside the range 0 to 2.
    EXPECT_EQ(a.find_first(Opt(9), 0, 2), npos);
    IndexList found;
    // The 100 is added to each index found, so the nulls at 1 and 4 come out as 101 and 104.
    a.find_all(found, Opt(), 100);
    EXPECT_EQ(found.values, (std::vector<int64_t>{101, 104}));
    found.values.clear();
    // Starting at 1 skips the 4 at index 0 and leaves the one at index 3.
    a.find_all(found, Opt(4), 0, 1);
    EXPECT_EQ(found.values, (std::vector<int64_t>{3}));
    a.destroy();
}

TEST(ArrayIntNull, EraseTruncateAndClearKeepMarker)
{
    ArrayIntNull a(Allocator::get_default());
    a.create();
    for (Opt v : {Opt(300), Opt(), Opt(2)})
        a.add(v);
    // 300 needs width 16, so the marker is that of width 16. It must stay the same after 300 is
    // gone.
    int64_t m = a.null_value();
    // Index 0 is the user's first element. Erasing raw element 0 instead would make the next value
    // the marker.
    a.erase(0);
    EXPECT_EQ(a.get(0), Opt());
    EXPECT_EQ(a.get(1), Opt(2));
    a.truncate(1);
    EXPECT_EQ(a.size(), 1u);
    a.clear();
    EXPECT_EQ(a.size(), 0u);
    // Clearing drops the user's elements but keeps the marker, so the leaf can take new ones
    // straight away.
    EXPECT_EQ(a.null_value(), m);
    a.destroy();
}

TEST(ArrayIntNull, EmptyNodeGetsItsMarkerOnAttach)
{
    ArrayIntNull a(Allocator::get_default());
    // Makes a bare node with no elements, not even a marker. Attaching must add one; otherwise the
    // first value added would be taken for the marker.
    a.init_from_mem(Array::create(Array::type_Normal, false, Array::wtype_Bits, 0, 0, a.get_alloc()));
    EXPECT_EQ(a.Array::size(), 1u);
    EXPECT_EQ(a.size(), 0u);
    // 0 equals the marker of a width 0 leaf, so this add also has to move the marker.
    a.add(Opt(0));
    EXPECT_EQ(a.get(0), Opt(0));
    a.destroy();
}

TEST(ArrayIntNull, UnchangedValueInFileCopiesNothing)
{
    FrozenAlloc alloc;
    RefHolder parent;
    ArrayIntNull a(alloc);
    a.create();
    // The parent is set before the leaf is frozen, so that a copy made by a later write would show
    // up as an update of its ref.
    a.set_parent(&parent, 0);
    a.add(Opt(5));
    a.add(Opt());
    freeze_leaf(alloc, a, parent);
    // Writing what is already there, a value or a null, must not copy the frozen leaf, so the
    // parent sees no update.
    a.set(0, Opt(5));
    a.set_null(1);
    EXPECT_EQ(parent.updates, 0u);
    // 5 and a null give width 4 and marker 15, so storing 15 collides.
    a.set(1, Opt(15)); // moves the marker: a copy
    // The copy has a new ref, and the parent must have been given it.
    EXPECT_EQ(parent.ref, a.get_ref());
    EXPECT_EQ(a.get(1), Opt(15));
}

// Inserts into a full leaf of 1000 elements. In the middle the leaf keeps the elements before the
// insertion point plus the new one, 401 in all, and the sibling gets the other 600. At the end the
// leaf stays whole and the sibling holds only the new element. The sibling is a leaf of its own
// and needs a marker for the nulls it takes over.
TEST(ArrayIntNull, SplitCarriesNulls)
{
    for (size_t ndx : {size_t(400), size_t(1000)}) {
        ArrayIntNull a(Allocator::get_default());
        a.create();
        // Multiples of 3 are null, so nulls fall on both sides of the split: 399 stays in the
        // leaf, while 402 and 999 become elements 2 and 599 of the sibling.
        for (size_t i = 0; i < 1000; ++i)
            a.add(i % 3 == 0 ? Opt() : Opt(int64_t(i)));
        Array::TreeInsertState state;
        ref_type sib_ref = a.bptree_leaf_insert(ndx, Opt(-5), state);
        ArrayIntNull sib(Allocator::get_default());
        sib.init_from_ref(sib_ref);
        EXPECT_EQ(state.split_size, 1001u);
        if (ndx == 400) {
            EXPECT_EQ(state.split_offset, 401u);
            ASSERT_EQ(a.size(), 401u);
            ASSERT_EQ(sib.size(), 600u);
            EXPECT_EQ(a.get(400), Opt(-5));
            EXPECT_EQ(a.get(399), Opt());
            EXPECT_EQ(sib.get(0), Opt(400));
            EXPECT_EQ(sib.get(2), Opt()); // former 402
            EXPECT_EQ(sib.get(599), Opt());
        }
        else {
            EXPECT_EQ(state.split_offset, 1000u);
            ASSERT_EQ(sib.size(), 1u);
            EXPECT_EQ(sib.get(0), Opt(-5));
        }
        // The sibling is a separate node owned by the caller, so both leaves are destroyed.
        sib.destroy();
        a.destroy();
    }
}

TEST(ArrayIntNull, SliceCopiesMarkerWithValues)
{
    ArrayIntNull a(Allocator::get_default());
    a.create();
    for (Opt v : {Opt(1), Opt(), Opt(200), Opt()})
        a.add(v);
    FrozenAlloc target;
    ArrayIntNull s(target);
    // Takes three elements from user index 1 on. The copy in the target allocator must start with
    // the marker, or its first null would be taken for one.
    s.init_from_mem(a.slice(1, 3, target));
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s.get(0), Opt());
    EXPECT_EQ(s.get(1), Opt(200));
    EXPECT_EQ(s.get(2), Opt());
    a.destroy();
}

// Applies the same random edits to the leaf and to a vector of optionals and compares them in full
// after each step, so an error shows at the step that caused it.
TEST(ArrayIntNull, RandomOperationsMatchModel)
{
    const uint64_t seed = tessel::test::random_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    ArrayIntNull a(Allocator::get_default());
    a.create();
    std::vector<std::optional<int64_t>> model;
    // Captures by reference, so the marker it returns as a value is the one the leaf has at that
    // moment.
    auto random_value = [&]() -> std::optional<int64_t> {
        switch (rng() % 6) {
            case 0: return std::nullopt;
            case 1: return int64_t(rng() % 4);
            case 2: return a.null_value(); // provoke collisions
            // Runs from -35000 to 34999, a little past both ends of the 16-bit range, so both
            // widths 16 and 32 are needed.
            case 3: return int64_t(rng() % 70000) - 35000;
            default: return int64_t(rng());
        }
    };
    auto opt = [](std::optional<int64_t> v) { return v ? Opt(*v) : Opt(); };
    for (int step = 0; step < 3000; ++step) {
        int op = int(rng() % 100);
        // An empty model always gets an insert, because the other steps pick an index with a
        // remainder by its size, which must not be zero.
        if (op < 40 || model.empty()) {
            // The index may equal the size, which appends.
            size_t ndx = rng() % (model.size() + 1);
            auto v = random_value();
            a.insert(ndx, opt(v));
            model.insert(model.begin() + ndx, v);
        }
        else if (op < 70) {
            size_t ndx = rng() % model.size();
            auto v = random_value();
            a.set(ndx, opt(v));
            model[ndx] = v;
        }
        else if (op < 90) {
            size_t ndx = rng() % model.size();
            a.erase(ndx);
            model.erase(model.begin() + ndx);
        }
        else if (op < 92) {
            // Can be anything from 0 to the current size, so the resize of the model only ever
            // shrinks it.
            size_t n = rng() % (model.size() + 1);
            a.truncate(n);
            model.resize(n);
        }
        else {
            auto v = model.empty() || rng() % 2 ? random_value() : model[rng() % model.size()];
            size_t expected = npos;
            // Two empty optionals compare equal, so the same loop finds both values and nulls.
            for (size_t i = 0; i < model.size(); ++i)
                if (model[i] == v) {
                    expected = i;
                    break;
                }
            ASSERT_EQ(a.find_first(opt(v)), expected) << "step " << step;
        }
        // Comparing every element matters because a marker move rewrites nulls far away from the
        // edited index.
        ASSERT_EQ(a.size(), model.size()) << "step " << step;
        for (size_t i = 0; i < model.size(); ++i)
            ASSERT_EQ(a.get(i), opt(model[i])) << "step " << step << " index " << i;
    }
    a.destroy();
}

namespace {

// The reference for one nullable leaf search: every user index in order,
// each tested as the condition defines it for nullable leaves, handed to a
// plain rendering of the action.
struct ModelResult {
    // Becomes false once the action has stopped the search, and must equal what `find` returns.
    bool going = true;
    int64_t state = 0;
    uint64_t match_count = 0;
    // npos means that no value has been taken yet, whatever `state` holds.
    uint64_t minmax_index = uint64_t(npos);
    std::vector<int64_t> rows; // collected or called back
};

// An empty `x` stands for a null needle. The null checks come first in each expression, so an
// empty optional is not dereferenced.
bool model_matches(int cond, const std::optional<int64_t>& v, const std::optional<int64_t>& x)
{
    bool find_null = !x;
    bool null = !v;
    switch (cond) {
        case cond_Equal: return find_null ? null : (!null && *v == *x);
        case cond_NotEqual: return find_null ? !null : (null || *v != *x);
        case cond_Greater: return !find_null && !null && *v > *x;
        case cond_Less: return !find_null && !null && *v < *x;
        // Lets nulls through, so sums and extremes have to skip them on their own.
        case cond_AnyValue: return true;
        case cond_NonNull: return !null;
    }
    return false;
}

// Runs one search the slow way. `end` is a real index here, not npos, and `callback_stop` must be
// at least 1, since the rows are counted after one has been added.
ModelResult model_find(const std::vector<std::optional<int64_t>>& values, int cond, Action action,
                       std::optional<int64_t> x, size_t start, size_t end, size_t base, uint64_t limit,
                       size_t callback_stop)
{
    ModelResult r;
    // The same starting states as the caller gives the real search, so that searches without a
    // match compare equal too.
    switch (action) {
        case action_FirstMatch: r.state = int64_t(npos); break;
        case action_Max: r.state = std::numeric_limits<int64_t>::min(); break;
        case action_Min: r.state = std::numeric_limits<int64_t>::max(); break;
        default: r.state = 0; break;
    }
    for (size_t i = start; i < end; ++i) {
        if (!model_matches(cond, values[i], x))
            continue;
        const std::optional<int64_t>& v = values[i];
        size_t row = i + base;
        switch (action) {
            // Stops at the first match, whatever the limit.
            case action_FirstMatch:
                ++r.match_count;
                r.state = int64_t(row);
                r.going = false;
                return r;
            case action_Sum:
            case action_Max:
            case action_Min:
                // The `continue` moves on to the next element, so a null is neither counted nor
                // held against the limit.
                if (!v)
                    continue; // a null has no value to add or compare
                // Added as unsigned numbers, so a sum of large 64-bit values wraps around instead
                // of overflowing a signed type.
                ++r.match_count;
                if (action == action_Sum)
                    r.state = int64_t(uint64_t(r.state) + uint64_t(*v));
                else if (r.minmax_index == uint64_t(npos) || (action == action_Max ? *v > r.state : *v < r.state)) {
                    // The comparison is strict, so the first of several equal extremes keeps its
                    // row. The npos check lets the first value in even when it equals the starting
                    // state, such as the lowest int64_t for a maximum.
                    r.state = *v;
                    r.minmax_index = row;
                }
                break;
            case action_Count:
                ++r.state;
                r.match_count = uint64_t(r.state);
                break;
            case action_CollectAll:
                ++r.match_count;
                r.rows.push_back(int64_t(row));
                break;
            case action_Callback:
                r.rows.push_back(int64_t(row));
                if (r.rows.size() == callback_stop) {
                    r.going = false;
                    return r;
                }
                // Calls are not counted as matches and the limit does not apply to them; only the
                // callback ends the search.
                continue;
        }
        // Checked after the match has been counted, so a limit of 3 still handles the third match
        // and then stops.
        if (r.match_count >= limit) {
            r.going = false;
            return r;
        }
    }
    return r;
}

} // namespace

// Every condition and action of the nullable search, null and non-null
// needles, on leaves of every width, against the model above.
TEST(ArrayIntNull, SearchesMatchNaiveModel)
{
    const uint64_t seed = tessel::test::random_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    const int conds[] = {cond_Equal, cond_NotEqual, cond_Greater, cond_Less, cond_AnyValue, cond_NonNull};
    const Action actions[] = {action_FirstMatch, action_Sum, action_Max,        action_Min,
                              action_Count,      action_CollectAll, action_Callback};
    const size_t widths[] = {0, 1, 2, 4, 8, 16, 32, 64};
    // Collects the widths the leaves really ended at, to prove at the end that each of the eight
    // was reached.
    std::vector<size_t> seen_widths;

    for (int round = 0; round < 400; ++round) {
        // Values of a chosen width's range, with a few nulls; the width the
        // leaf ends at is whatever the values and the marker need.
        size_t target = widths[rng() % 8];
        // Together with `hi` this leaves the upper bound of the width free for the marker: width 4
        // gets 0 to 14, width 8 gets -128 to 126. At width 64 the full range is used.
        int64_t lo = target == 0 ? 0 : target < 8 ? 0 : target == 64 ? std::numeric_limits<int64_t>::min()
                                                                     : -(int64_t(1) << (target - 1));
        int64_t hi = target == 0 ? 0 : target == 64 ? std::numeric_limits<int64_t>::max()
                                                    : target < 8 ? (int64_t(1) << target) - 2
                                                                 : (int64_t(1) << (target - 1)) - 2;
        size_t n = rng() % 4 == 0 ? rng() % 8 : rng() % 300;
        // A leaf stays at width 0 only when it holds nulls alone, since a 0 already needs width 1.
        // Other leaves have fewer than 40 percent nulls.
        int null_per_mille = target == 0 ? 1000 : int(rng() % 400);
        ArrayIntNull a(Allocator::get_default());
        a.create();
        std::vector<std::optional<int64_t>> model;
        for (size_t i = 0; i < n; ++i) {
            std::optional<int64_t> v;
            if (int(rng() % 1000) >= null_per_mille) {
                // Taken as unsigned, because the distance does not fit in int64_t at width 64.
                // There it is all ones, and adding 1 would give a remainder by zero, so raw bits
                // are drawn instead.
                uint64_t span = uint64_t(hi) - uint64_t(lo);
                v = span == ~uint64_t(0) ? int64_t(rng()) : int64_t(uint64_t(lo) + rng() % (span + 1));
            }
            a.add(v ? Opt(*v) : Opt());
            model.push_back(v);
        }
        if (target == 64 && n > 0 && rng() % 2) {
            // Force a collision with the searched marker.
            int64_t m = a.null_value();
            // After this the old marker is a real value at index 0 and the nulls use another one.
            a.set(0, Opt(m));
            model[0] = m;
        }
        ASSERT_EQ(a.size(), model.size());
        if (std::find(seen_widths.begin(), seen_widths.end(), a.get_width()) == seen_widths.end())
            seen_widths.push_back(a.get_width());

        auto random_needle = [&]() -> std::optional<int64_t> {
            // Aims at the edges: null, the marker and its neighbour, values held by the leaf, and
            // both bounds of the width with the values just beyond. The unsigned arithmetic lets
            // steps past the int64_t limits wrap around.
            switch (rng() % 8) {
                case 0: return std::nullopt;
                case 1: return a.null_value();
                case 2: return int64_t(uint64_t(a.null_value()) - 1);
                case 3: {
                    // A value the leaf holds, when the pick is not null.
                    std::optional<int64_t> held = model.empty() ? std::nullopt : model[rng() % model.size()];
                    return held ? *held : int64_t(rng() % 5) - 2;
                }
                case 4: return int64_t(uint64_t(a.get_lbound()) - rng() % 2);
                case 5: return int64_t(uint64_t(a.get_ubound()) + rng() % 2);
                case 6: return int64_t(rng());
                default: return int64_t(rng() % 9) - 4;
            }
        };

        for (int search = 0; search < 40; ++search) {
            int cond = conds[rng() % 6];
            Action action = actions[rng() % 7];
            std::optional<int64_t> x = random_needle();
            size_t start = n == 0 ? 0 : rng() % (n + 1);
            // A third of the ranges are open, passed as npos; the model gets the real size
            // instead.
            size_t end = rng() % 3 == 0 ? npos : start + rng() % (n - start + 1);
            size_t model_end = end == npos ? n : end;
            size_t base = rng() % 3 == 0 ? 1000 : 0;
            // The first match needs just one. Other actions run half the time without a limit and
            // otherwise stop after 1 to 20 matches.
            uint64_t limit = action == action_FirstMatch ? 1 : rng() % 2 ? uint64_t(npos) : 1 + rng() % 20;
            if (action == action_CollectAll)
                limit = uint64_t(npos);
            // Never 0: the callback below would then refuse its first call, while the model would
            // never stop.
            size_t callback_stop = 1 + rng() % 30;

            ModelResult expected = model_find(model, cond, action, x, start, model_end, base, limit, callback_stop);

            IndexList collected;
            // Hands each collected row to the index list. A local class cannot use the variables
            // around it, so the list is passed in as a pointer.
            struct Sink final : MatchCollector {
                IndexList* list;
                void add(int64_t row) override
                {
                    list->add(row);
                }
            } sink;
            sink.list = &collected;
            std::vector<int64_t> called;
            auto callback = [&](size_t row) {
                called.push_back(int64_t(row));
                return called.size() < callback_stop;
            };
            QueryState<long long> state;
            state.m_limit = limit;
            switch (action) {
                case action_FirstMatch: state.m_state = int64_t(npos); break;
                case action_Max: state.m_state = std::numeric_limits<int64_t>::min(); break;
                case action_Min: state.m_state = std::numeric_limits<int64_t>::max(); break;
                case action_CollectAll:
                    // For collecting, the state carries the address of the collector as a number.
                    // The cast to the base type comes first, so that the number is the address of
                    // the base object even if that differs from the address of `sink`.
                    state.m_state = int64_t(reinterpret_cast<intptr_t>(static_cast<MatchCollector*>(&sink)));
                    break;
                default: state.m_state = 0; break;
            }
            // Only the callback action gets a real callback; the others get an empty one.
            bool going = a.find(cond, action, x ? Opt(*x) : Opt(), start, end, base, &state,
                                action == action_Callback ? FindCallback(callback) : FindCallback());

            std::string what = "round " + std::to_string(round) + " search " + std::to_string(search) +
                               " width " + std::to_string(a.get_width()) + " cond " + std::to_string(cond) +
                               " action " + std::to_string(int(action)) + " needle " +
                               (x ? std::to_string(*x) : std::string("null")) + " range " +
                               std::to_string(start) + ".." + std::to_string(model_end) + " limit " +
                               std::to_string(limit);
            ASSERT_EQ(going, expected.going) << what;
            // Here the rows that were called back are the whole result; the state is not compared.
            if (action == action_Callback) {
                ASSERT_EQ(called, expected.rows) << what;
                continue;
            }
            if (action == action_CollectAll) {
                ASSERT_EQ(collected.values, expected.rows) << what;
                continue;
            }
            ASSERT_EQ(state.m_state, expected.state) << what;
            ASSERT_EQ(state.m_match_count, expected.match_count) << what;
            // With no value taken, both sides must still have npos here.
            if (action == action_Max || action == action_Min) {
                ASSERT_EQ(state.m_minmax_index, expected.minmax_index) << what;
            }
        }

        // The leaf's own entries: the first match and every match of a value
        // or of null.
        for (int search = 0; search < 10; ++search) {
            // `find_first` and `find_all` take no condition and are checked on their own, against
            // plain equality of optionals.
            std::optional<int64_t> x = random_needle();
            size_t begin = n == 0 ? 0 : rng() % (n + 1);
            size_t end = rng() % 3 == 0 ? npos : begin + rng() % (n - begin + 1);
            size_t model_end = end == npos ? n : end;
            std::vector<int64_t> expected;
            for (size_t i = begin; i < model_end; ++i) {
                if (model[i] == x)
                    expected.push_back(int64_t(i + 7));
            }
            Opt needle = x ? Opt(*x) : Opt();
            // The expected rows include the base 7 given to `find_all`, while `find_first` returns
            // a bare index, so the 7 is taken off again.
            ASSERT_EQ(a.find_first(needle, begin, end), expected.empty() ? npos : size_t(expected[0] - 7))
                << "round " << round << " begin " << begin << " end " << model_end;
            IndexList found;
            a.find_all(found, needle, 7, begin, end);
            ASSERT_EQ(found.values, expected) << "round " << round << " begin " << begin << " end " << model_end;
        }
        a.destroy();
    }
    // Fails if the random values left out a width, in which case the searches above would have
    // proved nothing about it.
    std::sort(seen_widths.begin(), seen_widths.end());
    EXPECT_EQ(seen_widths, std::vector<size_t>(std::begin(widths), std::end(widths)));
}

TEST(ArrayIntNull, UnknownConditionOrActionSearchesNothing)
{
    ArrayIntNull a(Allocator::get_default());
    a.create();
    a.add(Opt(3));
    a.add(Opt());
    // Each pair of numbers is one that `find` must turn down.
    for (auto [cond, action] : {std::pair<int, int>{4, 0}, {7, 4}, {0, 6}, {1, 8}}) {
        QueryState<long long> state;
        state.m_state = 42;
        state.m_limit = 10;
        // False here does not mean that a match ended the search: the state and the match count
        // must be just as they were set.
        EXPECT_FALSE(a.find(cond, Action(action), Opt(3), 0, npos, 0, &state));
        EXPECT_EQ(state.m_state, 42);
        EXPECT_EQ(state.m_match_count, 0u);
    }
    a.destroy();
}
