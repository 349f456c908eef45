#include <tessel/array_integer.hpp>

#include <limits>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "support/frozen_alloc.hpp"

using namespace tessel;
using tessel::test::FrozenAlloc;
using tessel::test::IndexList;
using tessel::test::RefHolder;

namespace {

using Opt = util::Optional<int64_t>;

std::vector<int64_t> stored(const Array& a)
{
    std::vector<int64_t> out;
    for (size_t i = 0; i < a.size(); ++i)
        out.push_back(a.get(i));
    return out;
}

} // namespace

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
        a.init_from_mem(ArrayIntNull::create_array(Array::type_Normal, false, c.size, c.value, a.get_alloc()));
        EXPECT_EQ(a.get_width(), c.width) << c.elements[1];
        EXPECT_EQ(stored(a), c.elements);
        ASSERT_EQ(a.size(), c.size);
        for (size_t i = 0; i < c.size; ++i)
            EXPECT_EQ(a.get(i), c.value);
        a.destroy();
    }
}

TEST(ArrayIntNull, MarkerMovesOutOfTheWayOfValues)
{
    struct Case {
        std::vector<Opt> before;
        int64_t added;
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
        for (size_t i = 0; i < c.before.size(); ++i)
            EXPECT_EQ(a.get(i), c.before[i]) << c.added << " " << i;
        EXPECT_EQ(a.get(c.before.size()), Opt(c.added));
        a.destroy();
    }
}

TEST(ArrayIntNull, WidthSixtyFourCollisionFindsFreeMarker)
{
    ArrayIntNull a(Allocator::get_default());
    a.create();
    a.add(Opt(std::numeric_limits<int64_t>::min()));
    a.add(Opt());
    a.add(Opt(7));
    a.set_null(2);
    ASSERT_EQ(a.get_width(), 64u);
    for (int round = 0; round < 5; ++round) {
        int64_t m = a.null_value();
        a.add(Opt(m)); // collides with the marker
        EXPECT_NE(a.null_value(), m);
        EXPECT_EQ(a.get(a.size() - 1), Opt(m));
        EXPECT_TRUE(a.is_null(1));
        EXPECT_TRUE(a.is_null(2));
        EXPECT_EQ(a.get(0), Opt(std::numeric_limits<int64_t>::min()));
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
    EXPECT_EQ(a.find_first(Opt(a.null_value())), npos);
    EXPECT_EQ(a.find_first(Opt(9), 0, 2), npos);
    IndexList found;
    a.find_all(found, Opt(), 100);
    EXPECT_EQ(found.values, (std::vector<int64_t>{101, 104}));
    found.values.clear();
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
    int64_t m = a.null_value();
    a.erase(0);
    EXPECT_EQ(a.get(0), Opt());
    EXPECT_EQ(a.get(1), Opt(2));
    a.truncate(1);
    EXPECT_EQ(a.size(), 1u);
    a.clear();
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(a.null_value(), m);
    a.destroy();
}

TEST(ArrayIntNull, EmptyNodeGetsItsMarkerOnAttach)
{
    ArrayIntNull a(Allocator::get_default());
    a.init_from_mem(Array::create(Array::type_Normal, false, Array::wtype_Bits, 0, 0, a.get_alloc()));
    EXPECT_EQ(a.Array::size(), 1u);
    EXPECT_EQ(a.size(), 0u);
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
    a.set_parent(&parent, 0);
    a.add(Opt(5));
    a.add(Opt());
    parent.ref = a.get_ref();
    alloc.freeze();
    a.init_from_parent();
    a.set(0, Opt(5));
    a.set_null(1);
    EXPECT_EQ(parent.updates, 0u);
    a.set(1, Opt(15)); // moves the marker: a copy
    EXPECT_EQ(parent.ref, a.get_ref());
    EXPECT_EQ(a.get(1), Opt(15));
}

TEST(ArrayIntNull, SplitCarriesNulls)
{
    for (size_t ndx : {size_t(400), size_t(1000)}) {
        ArrayIntNull a(Allocator::get_default());
        a.create();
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
    s.init_from_mem(a.slice(1, 3, target));
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s.get(0), Opt());
    EXPECT_EQ(s.get(1), Opt(200));
    EXPECT_EQ(s.get(2), Opt());
    a.destroy();
}

TEST(ArrayIntNull, RandomOperationsMatchModel)
{
    unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    ArrayIntNull a(Allocator::get_default());
    a.create();
    std::vector<std::optional<int64_t>> model;
    auto random_value = [&]() -> std::optional<int64_t> {
        switch (rng() % 6) {
            case 0: return std::nullopt;
            case 1: return int64_t(rng() % 4);
            case 2: return a.null_value(); // provoke collisions
            case 3: return int64_t(rng() % 70000) - 35000;
            default: return int64_t(rng());
        }
    };
    auto opt = [](std::optional<int64_t> v) { return v ? Opt(*v) : Opt(); };
    for (int step = 0; step < 3000; ++step) {
        int op = int(rng() % 100);
        if (op < 40 || model.empty()) {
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
            size_t n = rng() % (model.size() + 1);
            a.truncate(n);
            model.resize(n);
        }
        else {
            auto v = model.empty() || rng() % 2 ? random_value() : model[rng() % model.size()];
            size_t expected = npos;
            for (size_t i = 0; i < model.size(); ++i)
                if (model[i] == v) {
                    expected = i;
                    break;
                }
            ASSERT_EQ(a.find_first(opt(v)), expected) << "step " << step;
        }
        ASSERT_EQ(a.size(), model.size()) << "step " << step;
        for (size_t i = 0; i < model.size(); ++i)
            ASSERT_EQ(a.get(i), opt(model[i])) << "step " << step << " index " << i;
    }
    a.destroy();
}
