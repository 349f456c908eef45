// The float and double leaves of array_basic.*.
#include <tessel/array_basic.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "support/frozen_alloc.hpp"

using namespace tessel;
using tessel::test::freeze_leaf;
using tessel::test::FrozenAlloc;
using tessel::test::RefHolder;

namespace {

// Values are compared as integers of the same width, because == on floats is false for two
// identical NaNs and true for 0.0 and -0.0.
template <class T>
using Bits = typename FloatNull<T>::bits_type;

// Values whose bits must come back unchanged: null, NaNs with other
// payloads (quiet, signalling, negative), both zeros, both infinities.
template <class T>
std::vector<Bits<T>> special_bits()
{
    // Only the branch that fits T is instantiated; otherwise the 64-bit constants would be
    // narrowed in a braced list of 32-bit values, which does not compile. The order matters: other
    // tests take entry 1 as an ordinary NaN whose bits differ from those of null.
    if constexpr (sizeof(T) == 4)
        return {0x7FC000AA, 0x7FC00000, 0x7F800001, 0xFFC00000, 0x80000000, 0x00000000, 0x7F800000, 0xFF800000,
                0x3F800000};
    else
        return {0x7FF80000000000AA, 0x7FF8000000000000, 0x7FF0000000000001, 0xFFF8000000000000,
                0x8000000000000000, 0x0000000000000000, 0x7FF0000000000000, 0xFFF0000000000000,
                0x3FF0000000000000};
}

template <class T>
std::vector<Bits<T>> bits_of(const BasicArray<T>& leaf)
{
    std::vector<Bits<T>> out;
    for (size_t i = 0; i < leaf.size(); ++i)
        out.push_back(float_bits(leaf.get(i)));
    return out;
}

template <class T>
class BasicArrayTest : public testing::Test {
};
using FloatTypes = testing::Types<float, double>;
TYPED_TEST_SUITE(BasicArrayTest, FloatTypes);

// Keeps the rows in the order they are reported, so a test checks that order as well as which rows
// matched.
struct Collector final : MatchCollector {
    std::vector<int64_t> rows;
    void add(int64_t row) override
    {
        rows.push_back(row);
    }
};

} // namespace

TYPED_TEST(BasicArrayTest, HeaderRecordsTheElementWidthAndTheMinimumSize)
{
    using T = TypeParam;
    Allocator& alloc = Allocator::get_default();
    // The flags byte depends on the element width, so float and double expect different values. It
    // must be the same for an empty leaf, after growth and after clear().
    const uint8_t flags = sizeof(T) == 4 ? 0x0B : 0x0C;
    for (size_t n : {size_t(0), size_t(5), size_t(30), size_t(31), size_t(100)}) {
        SCOPED_TRACE(n);
        MemRef mem = BasicArray<T>::create_array(n, alloc);
        const char* header = mem.get_addr();
        EXPECT_EQ(uint8_t(header[4]), flags);
        EXPECT_EQ(Array::get_size_from_header(header), n);
        // The 8 header bytes plus the elements, rounded up to a multiple of 8. For float, 30
        // elements give exactly 128, the smallest capacity, while 31 give 132, rounded up to 136.
        // For double, 5 elements need 48 bytes and still get 128.
        size_t bytes = (8 + n * sizeof(T) + 7) & ~size_t(7);
        EXPECT_EQ(Array::get_capacity_from_header(header), std::max<size_t>(bytes, 128));
        alloc.free_(mem);
    }
    // An emptied leaf stays a leaf of its type; growth keeps the width.
    BasicArray<T> leaf(alloc);
    leaf.create();
    for (int i = 0; i < 200; ++i)
        leaf.add(T(i));
    EXPECT_EQ(uint8_t(leaf.get_header()[4]), flags);
    EXPECT_GE(Array::get_capacity_from_header(leaf.get_header()), 8 + 200 * sizeof(T));
    leaf.clear();
    EXPECT_EQ(uint8_t(leaf.get_header()[4]), flags);
    leaf.add(T(1.5));
    EXPECT_EQ(leaf.get(0), T(1.5));
    leaf.destroy();
}

TYPED_TEST(BasicArrayTest, CountsBeyondAByteSizeAreRefused)
{
    using T = TypeParam;
    Allocator& alloc = Allocator::get_default();
    // With the 8 header bytes, either count comes to 0xFFFFFFFFFFFFFFF8 bytes, the last multiple
    // of 8 that 64 bits can hold. One more float makes it end in FC, which cannot be rounded up
    // any more; one more double wraps to zero at once.
    const size_t largest = sizeof(T) == 4 ? size_t(0x3FFFFFFFFFFFFFFC) : size_t(0x1FFFFFFFFFFFFFFE);
    try {
        BasicArray<T>::create_array(largest + 1, alloc);
        ADD_FAILURE() << "no overflow";
    }
    catch (const std::overflow_error& e) {
        EXPECT_NE(std::string(e.what()).find("Byte size overflow"), std::string::npos);
    }
    // The largest measurable count still exceeds what a header can hold.
    EXPECT_DEATH(BasicArray<T>::create_array(largest, alloc), "Assertion failed: size <= max_array_size");
}

TYPED_TEST(BasicArrayTest, BitsTravelUnchangedThroughInsertsSplitsSlicesAndErasure)
{
    using T = TypeParam;
    Allocator& alloc = Allocator::get_default();
    const auto special = special_bits<T>();
    BasicArray<T> leaf(alloc);
    leaf.create();
    std::vector<Bits<T>> model;
    for (size_t i = 0; i < TESSEL_MAX_BPNODE_SIZE; ++i) {
        // The list has nine entries, so i % 3 == 2 picks entries 2, 5 and 8. XOR with the index
        // makes those values differ from one another, which exposes misplaced elements; the other
        // six entries keep their exact patterns.
        Bits<T> b = special[i % special.size()] ^ (i % 3 == 2 ? Bits<T>(i) : 0);
        // Every seventh value goes to the front and shifts all the others, the rest are appended.
        // The model repeats the same steps on plain integers.
        leaf.insert(i % 7 == 0 ? 0 : leaf.size(), float_from_bits<T>(b));
        model.insert(i % 7 == 0 ? model.begin() : model.end(), b);
    }
    ASSERT_EQ(bits_of(leaf), model);

    // A split in the middle: the tail moves to the sibling, the value ends
    // the leaf.
    Array::TreeInsertState state;
    T inserted = float_from_bits<T>(special[1]);
    // The leaf is full with 1000 values. It keeps the first 500 and takes the new one as its last,
    // so the split offset is 501; the other 500 move to the sibling, and the split size is the
    // total of 1001.
    ref_type sibling_ref = leaf.bptree_leaf_insert(500, inserted, state);
    ASSERT_NE(sibling_ref, 0u);
    EXPECT_EQ(state.split_offset, 501u);
    EXPECT_EQ(state.split_size, 1001u);
    BasicArray<T> sibling(alloc);
    sibling.init_from_ref(sibling_ref);
    std::vector<Bits<T>> left(model.begin(), model.begin() + 500), right(model.begin() + 500, model.end());
    left.push_back(special[1]);
    EXPECT_EQ(bits_of(leaf), left);
    EXPECT_EQ(bits_of(sibling), right);

    // Slices copy bits, not numbers.
    BasicArray<T> slice(alloc);
    // Takes 300 values from position 10, so 10 up to but not including 310. Erasing both ends
    // below leaves 11 up to but not including 309.
    slice.init_from_mem(sibling.slice(10, 300, alloc));
    EXPECT_EQ(bits_of(slice), std::vector<Bits<T>>(right.begin() + 10, right.begin() + 310));
    slice.erase(0);
    slice.erase(slice.size() - 1);
    EXPECT_EQ(bits_of(slice), std::vector<Bits<T>>(right.begin() + 11, right.begin() + 309));

    // A full leaf appended to keeps all its values; the new one goes alone.
    for (size_t i = 0; sibling.size() < TESSEL_MAX_BPNODE_SIZE; ++i)
        sibling.add(float_from_bits<T>(special[i % special.size()]));
    std::vector<Bits<T>> full = bits_of(sibling);
    // npos stands for the end of the leaf. Nothing moves, so the split offset is the unchanged
    // size of 1000 and the new leaf holds one value.
    ref_type third_ref = sibling.bptree_leaf_insert(npos, float_from_bits<T>(special[0]), state);
    EXPECT_EQ(state.split_offset, 1000u);
    BasicArray<T> third(alloc);
    third.init_from_ref(third_ref);
    EXPECT_EQ(bits_of(sibling), full);
    EXPECT_EQ(bits_of(third), std::vector<Bits<T>>{special[0]});
    for (BasicArray<T>* a : {&leaf, &sibling, &slice, &third})
        a->destroy();
}

TYPED_TEST(BasicArrayTest, SetSkipsTheWriteOnlyForEqualBits)
{
    using T = TypeParam;
    FrozenAlloc alloc;
    RefHolder parent;
    BasicArray<T> leaf(alloc);
    leaf.create();
    // The parent records the leaf's new ref and counts updates, which shows whether a set made a
    // copy.
    leaf.set_parent(&parent, 0);
    for (T v : {T(0.0), T(-0.0), float_from_bits<T>(special_bits<T>()[1]), null_float<T>()})
        leaf.add(v);
    freeze_leaf(alloc, leaf, parent);
    ref_type frozen = leaf.get_ref();

    // The same bits again: nothing is written, so nothing is copied.
    leaf.set(0, T(0.0));
    leaf.set(2, float_from_bits<T>(special_bits<T>()[1]));
    leaf.set_null(3);
    EXPECT_EQ(leaf.get_ref(), frozen);
    EXPECT_EQ(parent.updates, 0u);

    // Equal numbers with other bits are changes.
    leaf.set(0, T(-0.0));
    EXPECT_NE(leaf.get_ref(), frozen);
    EXPECT_EQ(parent.ref, leaf.get_ref());
    leaf.set(1, T(0.0));
    EXPECT_TRUE(std::signbit(leaf.get(0)));
    EXPECT_FALSE(std::signbit(leaf.get(1)));
    // Both the old value and null are NaNs, so only a comparison of bits can tell that this is a
    // change.
    leaf.set_null(2);
    EXPECT_TRUE(leaf.is_null(2));
    // The leaf has four values, so index 4 is the first one out of range.
    EXPECT_DEATH(leaf.set(4, T(1)), "Assertion failed: ndx < m_size");
}

TYPED_TEST(BasicArrayTest, FindFirstTellsNullFromOtherNaNs)
{
    using T = TypeParam;
    Allocator& alloc = Allocator::get_default();
    const T nan = float_from_bits<T>(special_bits<T>()[1]);
    const T null = null_float<T>();
    BasicArray<T> leaf(alloc);
    leaf.create();
    for (T v : {nan, T(1), T(-0.0), null, T(2), null, T(0.0)})
        leaf.add(v);
    // The range includes begin and excludes end, and npos as end means the size of the leaf. So 2,
    // which is in row 4, is missed with end 4 and found with end 5; begin 1 with end 1 is an empty
    // range.
    struct Case {
        T needle;
        size_t begin, end, found;
    } cases[] = {
        {null, 0, npos, 3}, {null, 4, npos, 5}, {null, 0, 3, npos}, // only the null pattern
        {nan, 0, npos, npos},                                      // an ordinary NaN equals nothing
        {T(0.0), 0, npos, 2}, {T(-0.0), 3, npos, 6},               // zeros find each other
        {T(2), 0, 4, npos},   {T(2), 0, 5, 4},    {T(1), 1, 1, npos},
    };
    for (const auto& c : cases)
        EXPECT_EQ(leaf.find_first(c.needle, c.begin, c.end), c.found) << c.begin << " " << c.end;
    Collector hits;
    // The 100 is added to each matching row: the nulls in rows 3 and 5 are reported as 103 and
    // 105.
    leaf.find_all(hits, null, 100);
    EXPECT_EQ(hits.rows, (std::vector<int64_t>{103, 105}));
    EXPECT_DEATH(leaf.find_first(T(1), 5, 4), "Assertion failed: begin <= m_size && end <= m_size && begin <= end");
    // The leaf has seven values. An end of 8 is refused and not cut down to the size; only npos is
    // taken to mean the end.
    EXPECT_DEATH(leaf.find_first(T(1), 0, 8), "Assertion failed: begin <= m_size && end <= m_size && begin <= end");
    leaf.destroy();
}

TYPED_TEST(BasicArrayTest, ChangesToAFileLeafCopyItFirst)
{
    using T = TypeParam;
    FrozenAlloc alloc;
    RefHolder parent;
    BasicArray<T> leaf(alloc);
    leaf.create();
    leaf.set_parent(&parent, 0);
    for (int i = 0; i < 40; ++i)
        leaf.add(T(i));
    // Each change lands on a writable copy the parent is told of; a write
    // into the frozen node would crash.
    auto check = [&](auto&& change) {
        // Frozen again before each change, since the change before it left the leaf in a writable
        // copy that could be altered in place.
        freeze_leaf(alloc, leaf, parent);
        ref_type frozen = leaf.get_ref();
        change();
        EXPECT_NE(leaf.get_ref(), frozen);
        EXPECT_EQ(parent.ref, leaf.get_ref());
    };
    check([&] { leaf.insert(3, T(-1)); });
    check([&] { leaf.erase(0); });
    check([&] { leaf.truncate(20); });
    check([&] { leaf.set(19, T(0.5)); });
    // From 0 to 39, the insert gives 0, 1, 2, -1, 3 and so on; the erase drops the 0; the
    // truncation keeps 20 values, ending with 19; the set then turns that 19 into 0.5.
    std::vector<T> expected;
    for (int i = 1; i < 20; ++i)
        expected.push_back(T(i));
    expected.insert(expected.begin() + 2, T(-1));
    expected[19] = T(0.5);
    std::vector<T> actual;
    for (size_t i = 0; i < leaf.size(); ++i)
        actual.push_back(leaf.get(i));
    EXPECT_EQ(actual, expected);
}
