/*
 * Tests the string leaf ArrayString through its slot bytes, its searches, copy-on-write and leaf
 * splits. The checks share one layout: a slot of width w holds the value, zero bytes, and a last
 * byte that counts those zeros, w - 1 - size for a value and w for null. The width starts at 0 and
 * grows to fit the longest value, so many tests pick their strings to land on a certain width.
 * Expected results come from literals or from a vector of optionals changed in step with the leaf.
 * Where a node has to be read-only, FrozenAlloc supplies it and RefHolder stands as the parent
 * that learns of a new ref.
 */
#include <tessel/array_string.hpp>

#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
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

// Copies one raw slot, count byte included, so a test can compare the stored bytes and not what
// get makes of them. It uses the width at the time of the call, so a slot moves to another offset
// once the leaf has widened.
std::string slot_bytes(const ArrayString& a, size_t ndx)
{
    size_t w = a.get_width();
    const char* data = Array::get_data_from_header(a.get_header());
    return std::string(data + ndx * w, w);
}

// Maps nullopt to the null StringData and an empty string to a non-null one of size 0. The result
// points into v, so v has to outlive its use.
StringData sd(const std::optional<std::string>& v)
{
    return v ? StringData(*v) : StringData();
}

} // namespace

// Width 0 has no bytes to tell null from empty, so what a slot means there depends on the nullable
// flag alone. Adding "" to the nullable leaf that holds a null forces width 1, while the
// non-nullable leaf stays at 0.
TEST(ArrayString, NewLeafIsWidthZeroAndReadsAsDefault)
{
    for (bool nullable : {false, true}) {
        ArrayString a(Allocator::get_default(), nullable);
        a.create();
        a.add(nullable ? StringData() : StringData(""));
        a.add(StringData(""));
        EXPECT_EQ(a.get_width(), nullable ? 1u : 0u);
        EXPECT_EQ(a.get(0).is_null(), nullable);
        EXPECT_EQ(a.get(0).size(), 0u);
        EXPECT_FALSE(a.get(1).is_null());
        // The static get has no accessor to ask, so it must be handed the nullable flag; with the
        // wrong one a default slot would read as the other kind of nothing.
        EXPECT_EQ(ArrayString::get(a.get_header(), 0, nullable, a.get_alloc()).is_null(), nullable);
        a.destroy();
    }
}

// Pins the stored bytes for the four kinds of slot. At width 4, "ab" has one padding zero and
// count 1, "" has count 3, and null has count 4, one more than an empty value can give. "abc"
// fills the slot, and its count of 0 doubles as the terminating zero.
TEST(ArrayString, SlotLayoutAtWidthFour)
{
    ArrayString a(Allocator::get_default(), true);
    a.create();
    a.add("ab");
    a.add("");
    a.add(StringData());
    a.add("abc");
    ASSERT_EQ(a.get_width(), 4u);
    EXPECT_EQ(slot_bytes(a, 0), std::string("ab\0\1", 4));
    EXPECT_EQ(slot_bytes(a, 1), std::string("\0\0\0\3", 4));
    EXPECT_EQ(slot_bytes(a, 2), std::string("\0\0\0\4", 4));
    EXPECT_EQ(slot_bytes(a, 3), std::string("abc\0", 4));
    // The width is a number of bytes per element, not bits, which is why slot_bytes can multiply
    // the index by it.
    EXPECT_EQ(Array::get_wtype_from_header(a.get_header()), Array::wtype_Multiply);
    a.destroy();
}

TEST(ArrayString, EmptyStringWidensNullableLeafOfWidthZeroToOne)
{
    ArrayString a(Allocator::get_default(), true);
    a.create();
    for (int i = 0; i < 3; ++i)
        a.add(StringData());
    // At width 0 the three slots are null without any bytes. Widening to 1 must write count 1 into
    // the old slots, or they would turn into empty strings, whose count at this width is 0.
    a.set(1, "");
    ASSERT_EQ(a.get_width(), 1u);
    EXPECT_EQ(slot_bytes(a, 0), std::string("\1", 1));
    EXPECT_EQ(slot_bytes(a, 1), std::string("\0", 1));
    EXPECT_TRUE(a.get(0).is_null());
    EXPECT_FALSE(a.get(1).is_null());

    ArrayString b(Allocator::get_default(), false);
    b.create();
    b.add("");
    b.set(0, "");
    // A non-nullable leaf takes a null as its default value, so neither of these sets gives it a
    // reason to leave width 0.
    b.set(0, StringData());
    EXPECT_EQ(b.get_width(), 0u);
    a.destroy();
    b.destroy();
}

// The width is the smallest power of two greater than the longest size, as the count byte needs
// room too: 3 bytes fit width 4, but 4 bytes need width 8. The table lists both ends of each step
// up to 63 bytes at width 64.
TEST(ArrayString, WidthFollowsLongestValue)
{
    struct Case {
        size_t size;
        size_t width;
    } cases[] = {{0, 1}, {1, 2}, {2, 4}, {3, 4}, {4, 8}, {7, 8}, {8, 16}, {15, 16}, {16, 32}, {31, 32}, {32, 64}, {63, 64}};
    for (auto c : cases) {
        ArrayString a(Allocator::get_default(), true);
        a.create();
        a.add(StringData());
        a.add("x");
        std::string v(c.size, 'v');
        a.add(v);
        // The "x" added before needs width 2 by itself, so the table's width of 1 for size 0
        // cannot show here and the expectation is raised to 2.
        EXPECT_EQ(a.get_width(), std::max<size_t>(c.width, 2)) << c.size;
        EXPECT_TRUE(a.get(0).is_null());
        EXPECT_EQ(a.get(1), "x");
        EXPECT_EQ(a.get(2), StringData(v));
        // The byte after the value must be zero even when the value fills its slot. At size 7 and
        // width 8 that byte is the count byte, which is 0 just then.
        EXPECT_EQ(a.get(2).data()[c.size], 0) << "value not zero-terminated in place";
        a.destroy();
    }
}

// Widening has to recompute the count bytes and not just move them. Going from 4 to 16, "ab"
// changes from 1 to 13, null from 4 to 16 and "" from 3 to 15; a null that kept its 4 would read
// as a value of 11 bytes.
TEST(ArrayString, WideningKeepsValuesAndNulls)
{
    ArrayString a(Allocator::get_default(), true);
    a.create();
    a.add("ab");
    a.add(StringData());
    a.add("");
    ASSERT_EQ(a.get_width(), 4u);
    a.add("0123456789");
    ASSERT_EQ(a.get_width(), 16u);
    EXPECT_EQ(a.get(0), "ab");
    EXPECT_TRUE(a.get(1).is_null());
    EXPECT_FALSE(a.get(2).is_null());
    EXPECT_EQ(a.get(2).size(), 0u);
    a.destroy();
}

// The width does not shrink with the contents: 10 bytes set it to 16, and it stays there when the
// leaf is emptied and a one-byte value is added.
TEST(ArrayString, ErasingKeepsWidth)
{
    ArrayString a(Allocator::get_default(), false);
    a.create();
    a.add("abcdefghij");
    a.add("b");
    a.erase(0);
    a.erase(0);
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(a.get_width(), 16u);
    a.add("c");
    EXPECT_EQ(a.get_width(), 16u);
    EXPECT_EQ(a.get(0), "c");
    a.destroy();
}

// The end of the range is exclusive and npos stands for the size of the leaf, so "b" in slot 3 is
// missed with end 3. The needle "abcd" is longer than a slot of width 2 can hold. In a
// non-nullable leaf a null needle and an empty one find the same slots.
TEST(ArrayString, FindFirstTellsNullFromEmpty)
{
    // slot contents: "a", null, "", "b", ""
    struct Case {
        bool nullable;
        std::optional<std::string> value;
        size_t begin, end, expected;
    } cases[] = {
        {true, std::nullopt, 0, npos, 1},
        {true, std::string(), 0, npos, 2},
        {true, std::string(), 3, npos, 4},
        {true, std::string("b"), 0, npos, 3},
        {true, std::string("b"), 0, 3, npos},
        {true, std::string("abcd"), 0, npos, npos},
        {false, std::nullopt, 0, npos, 1},
        {false, std::string(), 0, npos, 1},
        {false, std::string(), 2, 3, 2},
        {false, std::string("a"), 0, npos, 0},
        {false, std::string("a"), 1, 1, npos},
    };
    for (const auto& c : cases) {
        ArrayString a(Allocator::get_default(), c.nullable);
        a.create();
        a.add("a");
        a.add(c.nullable ? StringData() : StringData(""));
        if (!c.nullable)
            a.set(1, StringData()); // the null pattern, read as empty
        a.add("");
        a.add("b");
        a.add("");
        EXPECT_EQ(a.find_first(sd(c.value), c.begin, c.end), c.expected)
            << c.nullable << " " << (c.value ? *c.value : "null") << " " << c.begin;
        a.destroy();
    }
}

TEST(ArrayString, FindFirstOfNullAtWidthOne)
{
    // At width 1 a slot is its count byte alone: 00 is empty, 01 is null. Only a
    // nullable leaf gets there; a non-nullable one keeps width 0 for empties.
    ArrayString a(Allocator::get_default(), true);
    a.create();
    a.add("");
    a.add(StringData());
    a.add("");
    ASSERT_EQ(a.get_width(), 1u);
    // The two searches must not settle for the wrong kind of slot: the null search passes the
    // empty slot 0, and the empty search, begun at 1, passes the null there.
    EXPECT_EQ(a.find_first(StringData(), 0, npos), 1u);
    EXPECT_EQ(a.find_first(StringData(""), 1, npos), 2u);
    a.destroy();
}

TEST(ArrayString, FindOfNullChecksTheSlotsItPasses)
{
    // Slot 0 is "ab" with its terminating zero overwritten, or with a count
    // byte past its slot: the null search walks over it on the way to slot
    // 1 and takes it as get reads it, a damaged value read as null, never
    // reading past the slot for a zero byte.
    for (auto [pos, byte] : {std::pair{2, 'c'}, {3, char(0x7F)}}) {
        ArrayString a(Allocator::get_default(), true);
        a.create();
        a.add("ab");
        a.add(StringData());
        // Slot 0 is stored as "ab\0\1". Writing position 2 gives "abc\1", where the count says two
        // bytes but no zero follows them; writing position 3 gives a count of 127, far more than
        // the 4 that means null.
        Array::get_data_from_header(a.get_header())[pos] = byte;
        EXPECT_TRUE(a.get(0).is_null());
        EXPECT_EQ(a.find_first(StringData()), 0u);
        a.destroy();
    }
    // A search that stops before the bad slot does not reach it.
    ArrayString a(Allocator::get_default(), true);
    a.create();
    a.add(StringData());
    a.add("ab");
    // Byte 6 is the padding zero of slot 1, as that slot starts at byte 4 and its value takes
    // bytes 4 and 5.
    Array::get_data_from_header(a.get_header())[6] = 'c';
    EXPECT_EQ(a.find_first(StringData()), 0u);
    a.destroy();
}

// The allocator records that a bad slot was met, and that record is what the test reads after a
// search. Both the result and the mark matter: a search for "b" finds slot 5 correctly and still
// has to mark, as it passed slot 2 on the way.
TEST(ArrayString, SearchesMarkASlotWhoseCountByteSaysMoreThanItHolds)
{
    // Slots: A, "", the damaged slot (once D), A, "", B. get reads the
    // damaged slot as null, or empty where no null belongs, and marks; a
    // search that passes it or matches it as that marks too, whatever it
    // looks for, and one that stops short of it or starts after it does not.
    enum Needle { a, b, absent, empty, null };
    // Slot 2 is the bad one. The searches that mark have 2 in the part of the range they walk: ""
    // from 0 stops at slot 1 and does not mark, while "" from 2 begins on it. Without nulls that
    // slot reads as empty, so the same search returns 2 and not 4.
    struct Case {
        Needle needle;
        size_t begin, end;
        size_t found, found_without_nulls;
        bool marks;
    } cases[] = {
        {a, 0, npos, 0, 0, false},
        {a, 1, npos, 3, 3, true},
        {b, 0, npos, 5, 5, true},
        {absent, 0, npos, npos, npos, true},
        {absent, 0, 2, npos, npos, false},
        {absent, 3, npos, npos, npos, false},
        {absent, 2, 3, npos, npos, true},
        {empty, 0, npos, 1, 1, false},
        {empty, 2, npos, 4, 2, true},
        {null, 2, npos, 2, 2, true},
    };
    for (size_t value_size : {2, 40}) {
        // The order follows the enumerators from a to empty, which serve as indexes here. The null
        // needle has no entry, so the lambda has to handle it before it indexes.
        std::string values[] = {std::string(value_size, 'a'), std::string(value_size, 'b'),
                                std::string(value_size, 'z'), std::string()};
        auto needle = [&](Needle n) {
            return n == null ? StringData() : StringData(values[n]);
        };
        for (bool nullable : {false, true}) {
            // The count byte past the slot by 1 or 2, or a high byte; or, at
            // 0, the count byte as it was and the value's zero byte lost.
            for (int over : {1, 2, 0x80, 0xFF, 0}) {
                FrozenAlloc alloc;
                ArrayString leaf(alloc, nullable);
                leaf.create();
                for (std::string v : {values[a], std::string(), std::string(value_size, 'd'), values[a],
                                      std::string(), values[b]})
                    leaf.add(v);
                size_t w = leaf.get_width();
                // Two bytes give width 4 and forty give 64, so the same cases run on a narrow slot
                // and on a wide one with many padding bytes.
                ASSERT_EQ(w, value_size == 2 ? 4u : 64u);
                char* data = Array::get_data_from_header(leaf.get_header());
                std::string trace = std::to_string(value_size) + "-byte values, ";
                if (over == 0) {
                    // This is the byte right behind the value in slot 2. With 2-byte values it is
                    // byte 10, and the count byte at 11 still claims a size of 2.
                    data[2 * w + value_size] = 'd';
                    trace += "a value without its zero byte";
                }
                else {
                    // A count equal to w is a proper null, so the first impossible count is w + 1.
                    // At width 4 the small steps give 5 and 6, while 0x80 and 0xFF are used as
                    // they are, whatever the width.
                    size_t count_byte = over >= 0x80 ? size_t(over) : w + size_t(over);
                    data[3 * w - 1] = char(count_byte);
                    trace += "count byte " + std::to_string(count_byte);
                }
                trace += nullable ? ", nullable" : "";
                alloc.forget_damage();
                EXPECT_EQ(leaf.get(2).is_null(), nullable) << trace;
                EXPECT_EQ(leaf.get(2).size(), 0u) << trace;
                EXPECT_TRUE(alloc.met_damage()) << trace;
                for (const Case& c : cases) {
                    SCOPED_TRACE(trace + ", needle " + std::to_string(c.needle) + " in [" +
                                 std::to_string(c.begin) + ", " + std::to_string(int64_t(c.end)) + ")");
                    // The mark stays set until it is cleared, so it is dropped before each search;
                    // otherwise the reads above or an earlier case would answer for this one.
                    alloc.forget_damage();
                    EXPECT_EQ(leaf.find_first(needle(c.needle), c.begin, c.end),
                              nullable ? c.found : c.found_without_nulls);
                    EXPECT_EQ(alloc.met_damage(), c.marks);
                }
                // These searches cover the whole leaf and therefore reach slot 2 whatever they
                // look for, which is why the mark is expected without a column for it. The base of
                // 10 is added to the slot index, so slots 0 and 3 come out as 10 and 13.
                struct {
                    Needle needle;
                    std::vector<int64_t> found, found_without_nulls;
                } all[] = {
                    {a, {10, 13}, {10, 13}},
                    {absent, {}, {}},
                    {empty, {11, 14}, {11, 12, 14}},
                    {null, {12}, {11, 12, 14}},
                };
                for (const auto& c : all) {
                    SCOPED_TRACE(trace + ", find_all of needle " + std::to_string(c.needle));
                    alloc.forget_damage();
                    IndexList found;
                    leaf.find_all(found, needle(c.needle), 10);
                    EXPECT_EQ(found.values, nullable ? c.found : c.found_without_nulls);
                    EXPECT_TRUE(alloc.met_damage());
                }
            }
        }
    }
}

// Here the count byte stays right and just the zero it promises is gone, so a search that compares
// bytes or counts alone could take the slot for a match or pass it without marking.
TEST(ArrayString, SearchesMarkASlotWhoseValueLostItsZeroByte)
{
    // Five slots of w - 1 bytes but one, first, in the middle or last, which
    // holds a shorter value, from empty to a byte short of the widest, whose
    // zero byte is overwritten. get reads it as null, or empty where no null
    // belongs, and marks; so does every search that reaches it, whether its
    // needle is longer, shorter or as long as that value, or its very bytes.
    enum Needle { longer, shorter, as_long, its_bytes, empty, null };
    // Whether the search of the whole leaf finds the slot, read as null, or
    // as empty where no null belongs; else it finds nothing.
    struct Case {
        Needle needle;
        bool found, found_without_nulls;
    } cases[] = {
        {longer, false, false},    {shorter, false, false}, {as_long, false, false},
        {its_bytes, false, false}, {empty, false, true},    {null, true, true},
    };
    for (size_t w : {2, 4, 8, 16, 32, 64}) {
        // The sizes are empty, about half and one short of the widest; at width 8 they are 0, 3
        // and 6. At width 2 all three come to 0, and the set runs that case once.
        for (size_t n : std::set<size_t>{0, w / 2 - 1, w - 2}) {
            // The order follows the enumerators. The longer needle is n + 1 times 'd', exactly the
            // bytes the slot shows once its zero is overwritten by 'd', so it tests that the count
            // byte is taken into account. None exceeds w - 1 bytes.
            const std::string needles[] = {std::string(n + 1, 'd'), std::string(n ? n - 1 : 0, 'd'),
                                           std::string(n, 'e'), std::string(n, 'd'), std::string()};
            for (bool nullable : {false, true}) {
                for (size_t at : {0, 2, 4}) {
                    FrozenAlloc alloc;
                    ArrayString leaf(alloc, nullable);
                    leaf.create();
                    for (size_t i = 0; i < 5; ++i)
                        leaf.add(std::string(w - 1, 'f'));
                    // The neighbours of w - 1 bytes have already fixed the width, so this shorter
                    // value is written without changing it and leaves at least one padding zero to
                    // overwrite.
                    leaf.set(at, needles[its_bytes]);
                    ASSERT_EQ(leaf.get_width(), w);
                    // With w 4, slot 2 and n 1 this is byte 9, just behind the value's single byte
                    // at 8. As n is at most w - 2, the write cannot hit the count byte.
                    Array::get_data_from_header(leaf.get_header())[at * w + n] = 'd';
                    std::string trace = "width " + std::to_string(w) + ", a value of " + std::to_string(n) +
                                        " bytes in slot " + std::to_string(at) + (nullable ? ", nullable" : "");
                    alloc.forget_damage();
                    EXPECT_EQ(leaf.get(at).is_null(), nullable) << trace;
                    EXPECT_EQ(leaf.get(at).size(), 0u) << trace;
                    EXPECT_TRUE(alloc.met_damage()) << trace;
                    for (const Case& c : cases) {
                        // A needle that would be the empty one is left out.
                        bool would_be_empty = c.needle == shorter ? n < 2 : c.needle != longer && n == 0;
                        // Below n 2 the shorter needle has no bytes, and at n 0 neither have those
                        // of equal length. As empty strings they would match in a non-nullable
                        // leaf, against their rows in the table. The empty needle also meets the
                        // first condition at n 0 and must still run, hence the second check.
                        if (would_be_empty && c.needle != empty && c.needle != null)
                            continue;
                        StringData needle = c.needle == null ? StringData() : StringData(needles[c.needle]);
                        SCOPED_TRACE(trace + ", needle " + std::to_string(c.needle));
                        size_t found = (nullable ? c.found : c.found_without_nulls) ? at : npos;
                        alloc.forget_damage();
                        EXPECT_EQ(leaf.find_first(needle), found);
                        EXPECT_TRUE(alloc.met_damage());
                        alloc.forget_damage();
                        IndexList all;
                        leaf.find_all(all, needle, 10);
                        EXPECT_EQ(all.values,
                                  found == npos ? std::vector<int64_t>{} : std::vector<int64_t>{int64_t(10 + found)});
                        EXPECT_TRUE(alloc.met_damage());
                        // A search that stops short of the slot, or starts
                        // after it, reads right.
                        alloc.forget_damage();
                        // The two ranges together cover every slot but the bad one. For the first
                        // slot the range before it is empty, and for the last slot the range after
                        // it is.
                        leaf.find_first(needle, 0, at);
                        leaf.find_first(needle, at + 1, 5);
                        EXPECT_FALSE(alloc.met_damage());
                    }
                }
            }
        }
    }
}

// With width 0 a nullable leaf holds nothing but nulls, so an empty needle has no match, and a
// null needle matches every slot inside the range. An empty range still has to give npos.
TEST(ArrayString, FindOnWidthZeroLeaf)
{
    ArrayString a(Allocator::get_default(), true);
    a.create();
    a.add(StringData());
    a.add(StringData());
    EXPECT_EQ(a.find_first(StringData(), 1, 2), 1u);
    EXPECT_EQ(a.find_first(StringData(), 1, 1), npos);
    EXPECT_EQ(a.find_first(StringData("")), npos);
    IndexList found;
    a.find_all(found, StringData(), 10);
    EXPECT_EQ(found.values, (std::vector<int64_t>{10, 11}));
    a.destroy();
}

// The base is added to the index in the leaf, not to the distance from begin: searching from slot
// 1 with base 100, the matches in slots 2 and 3 are reported as 102 and 103.
TEST(ArrayString, FindAllReportsEveryMatchWithOffset)
{
    ArrayString a(Allocator::get_default(), true);
    a.create();
    for (const char* v : {"x", "y", "x", "x", "z"})
        a.add(v);
    IndexList found;
    a.find_all(found, "x", 100, 1, npos);
    EXPECT_EQ(found.values, (std::vector<int64_t>{102, 103}));
    a.destroy();
}

// Setting the value a slot already holds must not copy the node, so neither the ref nor the parent
// changes. The first real change copies it, hands the parent the new ref and frees the frozen node
// once.
TEST(ArrayString, UnchangedValueLeavesFileNodeShared)
{
    FrozenAlloc alloc;
    RefHolder parent;
    ArrayString a(alloc, true);
    a.create();
    a.set_parent(&parent, 0);
    for (const char* v : {"ab", "", "cd"})
        a.add(v);
    a.add(StringData());
    // The node is frozen after the adds, as a later change would already move the leaf to a
    // writable copy and leave nothing shared to test.
    freeze_leaf(alloc, a, parent);
    ref_type frozen = a.get_ref();
    ASSERT_TRUE(alloc.is_read_only(frozen));

    a.set(0, "ab");
    a.set(1, "");
    a.set(3, StringData());
    EXPECT_EQ(a.get_ref(), frozen);
    EXPECT_EQ(parent.updates, 0u);

    a.set(1, StringData()); // empty -> null is a change
    EXPECT_NE(a.get_ref(), frozen);
    EXPECT_EQ(parent.ref, a.get_ref());
    EXPECT_TRUE(a.get(1).is_null());
    EXPECT_EQ(a.get(0), "ab");
    EXPECT_EQ(alloc.read_only_frees, 1u);
}

// The 19-byte value needs width 32 where "ab" had 4, so this set both copies the read-only node
// and lays its slots out anew. The parent has to end up with the ref of the writable copy.
TEST(ArrayString, WideningAFileNodeCopiesIt)
{
    FrozenAlloc alloc;
    RefHolder parent;
    ArrayString a(alloc, false);
    a.create();
    a.set_parent(&parent, 0);
    a.add("ab");
    freeze_leaf(alloc, a, parent);
    a.set(0, "a much longer value");
    EXPECT_EQ(parent.ref, a.get_ref());
    EXPECT_FALSE(alloc.is_read_only(a.get_ref()));
    EXPECT_EQ(a.get(0), "a much longer value");
}

// A value read from the leaf points into the leaf's own slots, which an
// insert shifts (and growth may move) before the value is written.
TEST(ArrayString, ValueReadFromTheSameLeafCanBeWrittenBack)
{
    ArrayString a(Allocator::get_default(), true);
    a.create();
    std::vector<std::optional<std::string>> model = {std::string("one"), std::string("two"), std::nullopt};
    for (const auto& v : model)
        a.add(sd(v));
    for (int round = 0; round < 40; ++round) { // enough to outgrow the node
        size_t from = size_t(round) % model.size();
        // The position can equal the size, so the rounds include appends as well as inserts
        // before, at and behind the slot the value is read from.
        size_t to = size_t(round * 7) % (model.size() + 1);
        a.insert(to, a.get(from));
        model.insert(model.begin() + to, model[from]);
        // This writes a slot's own value over itself, so the model needs no matching step. The
        // insert may have shifted the slots, but both reads of the index come after it.
        a.set(from, a.get(from));
    }
    ASSERT_EQ(a.size(), model.size());
    for (size_t i = 0; i < model.size(); ++i)
        EXPECT_EQ(a.get(i), sd(model[i])) << i;
    a.destroy();
}

// In a leaf of the file, a value read from the leaf lies in the node that
// copy-on-write frees before the value is written. The allocator makes freed
// nodes unreadable, so a value read from there would crash the write.
TEST(ArrayString, ValueReadFromAFileLeafCanBeWrittenBack)
{
    using Model = std::vector<std::optional<std::string>>;
    // Each change runs on a frozen leaf of 1000 values and repeats its effect on the model. The
    // arguments are views into the frozen node, so the leaf has to keep their bytes before it lets
    // that node go.
    struct Case {
        const char* what;
        std::function<void(ArrayString&, Model&)> change;
    } cases[] = {
        {"set from another slot",
         [](ArrayString& a, Model& m) {
             a.set(0, a.get(1));
             m[0] = m[1];
         }},
        {"set from part of a slot",
         [](ArrayString& a, Model& m) {
             // The view starts inside slot 12, at the "12" of "v12", so comparing its address with
             // the start of a slot would not reveal that it lies in the leaf.
             a.set(4, StringData(a.get(12).data() + 1, 2));
             m[4] = m[12]->substr(1, 2);
         }},
        {"set of a null from a value",
         [](ArrayString& a, Model& m) {
             a.set(3, a.get(7));
             m[3] = m[7];
         }},
        {"insert",
         [](ArrayString& a, Model& m) {
             a.insert(1, a.get(998));
             m.insert(m.begin() + 1, m[998]);
         }},
        {"split",
         [](ArrayString& a, Model& m) {
             Array::TreeInsertState state;
             ArrayString sibling(a.get_alloc(), true);
             // A split at 10 moves the former slots 10 to 999 to the sibling, 990 values, and
             // appends the new value to the ten that stay.
             sibling.init_from_ref(a.bptree_leaf_insert(10, a.get(20), state));
             EXPECT_EQ(sibling.size(), 990u);
             EXPECT_EQ(sibling.get(0), sd(m[10]));
             // The copy has to be taken before the resize, which drops element 20 from the model.
             std::optional<std::string> v = m[20];
             m.resize(10);
             m.push_back(v);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FrozenAlloc alloc(size_t(64) << 20, FrozenAlloc::freed_unreadable);
        RefHolder parent;
        ArrayString a(alloc, true);
        a.create();
        a.set_parent(&parent, 0);
        Model model;
        for (size_t i = 0; i < 1000; ++i) {
            // Every fifth value, from index 3 on, is null; this is why the case that turns a null
            // into a value writes to slot 3 and reads from slot 7.
            model.push_back(i % 5 == 3 ? std::nullopt : std::optional<std::string>("v" + std::to_string(i)));
            a.add(sd(model.back()));
        }
        freeze_leaf(alloc, a, parent);
        c.change(a, model);
        // One change must give up the frozen node exactly once, even when it also shifts slots or
        // splits the leaf.
        EXPECT_EQ(alloc.read_only_frees, 1u);
        ASSERT_EQ(a.size(), model.size());
        for (size_t i = 0; i < model.size(); ++i)
            ASSERT_EQ(a.get(i), sd(model[i])) << i;
    }
}

// An insert in the middle cuts the leaf at the index and puts the new value at the end of the left
// part; at 400 that leaves 401 values here and 600 in the sibling. At the end, given as 1000 or
// npos, the leaf stays whole and the sibling holds just the new value.
TEST(ArrayString, SplitOfFullLeaf)
{
    for (size_t ndx : {size_t(400), size_t(1000), npos}) {
        ArrayString a(Allocator::get_default(), true);
        a.create();
        // The string from to_string lives until the end of the full expression, so add still reads
        // valid bytes. The nulls at multiples of 7 put one at 399 and one at 406, on both sides of
        // the cut at 400.
        for (size_t i = 0; i < 1000; ++i)
            a.add(i % 7 == 0 ? StringData() : StringData(std::to_string(i)));
        Array::TreeInsertState state;
        ref_type sib_ref = a.bptree_leaf_insert(ndx, "new", state);
        ASSERT_NE(sib_ref, 0u);
        ArrayString sib(Allocator::get_default(), true);
        sib.init_from_ref(sib_ref);
        EXPECT_EQ(state.split_size, 1001u);
        if (ndx == 400) {
            EXPECT_EQ(state.split_offset, 401u);
            ASSERT_EQ(a.size(), 401u);
            ASSERT_EQ(sib.size(), 600u);
            EXPECT_EQ(a.get(400), "new");
            EXPECT_EQ(a.get(398), "398");
            EXPECT_TRUE(a.get(399).is_null());
            EXPECT_TRUE(sib.get(6).is_null()); // former 406
            EXPECT_EQ(sib.get(599), "999");
            // The sibling holds three-digit numbers and nulls, and three bytes with their count
            // byte fill width 4.
            EXPECT_EQ(sib.get_width(), 4u);
        }
        else {
            EXPECT_EQ(state.split_offset, 1000u);
            EXPECT_EQ(a.size(), 1000u);
            ASSERT_EQ(sib.size(), 1u);
            EXPECT_EQ(sib.get(0), "new");
        }
        sib.destroy();
        a.destroy();
    }
}

// Runs the split with the allocator set to fail at different points. The 17-byte value needs width
// 32, so the leaf has to widen from 4 as well as create a sibling.
TEST(ArrayString, FailedSplitLeavesLeafWhole)
{
    FrozenAlloc alloc;
    for (size_t fail_at = 1; fail_at < 6; ++fail_at) {
        ArrayString a(alloc, false);
        a.create();
        for (size_t i = 0; i < 1000; ++i)
            a.add("ab");
        Array::TreeInsertState state;
        alloc.fail_after(fail_at);
        try {
            a.bptree_leaf_insert(10, "a value of 17 chr", state);
        }
        catch (const std::bad_alloc&) {
        }
        alloc.fail_after(0);
        // A split at 10 that went through would leave 11 values here, so a size of at least 1000
        // shows that the leaf had not yet given up its tail when the allocation failed.
        ASSERT_GE(a.size(), 1000u);
        for (size_t i = 0; i < 10; ++i)
            EXPECT_EQ(a.get(i), "ab");
    }
}

// The value has 64 bytes, one more than the 63 that still fit at width 64. The pattern matches the
// text of the assertion, so dying for another reason does not pass.
TEST(ArrayString, SplitRefusesOverlongValueWithItsOwnCheck)
{
    // The split widens this leaf before it gives values up; an overlong value
    // must be refused by the value check, not by whatever the widening trips.
    EXPECT_DEATH(
        {
            ArrayString a(Allocator::get_default(), true);
            a.create();
            for (size_t i = 0; i < 1000; ++i)
                a.add("ab");
            Array::TreeInsertState state;
            a.bptree_leaf_insert(10, std::string(64, 'v'), state);
        },
        "Assertion failed: value.size\\(\\) < max_width");
}

// The slice takes its width from the values it copies, not from the source: the 17-byte string
// puts the source at 32, but "b", null and "cd" need just 4. The null's count byte therefore has
// to be written for the new width.
TEST(ArrayString, SliceCopiesValuesAtNarrowestWidth)
{
    ArrayString a(Allocator::get_default(), true);
    a.create();
    a.add("a long value here");
    a.add("b");
    a.add(StringData());
    a.add("cd");
    FrozenAlloc target;
    // The arguments are a start and a number of values, so this takes slots 1 to 3. The new node
    // belongs to the target allocator, and an accessor on that allocator is attached to it below.
    MemRef mem = a.slice(1, 3, target);
    ArrayString s(target, true);
    s.init_from_mem(mem);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s.get_width(), 4u);
    EXPECT_EQ(s.get(0), "b");
    EXPECT_TRUE(s.get(1).is_null());
    EXPECT_EQ(s.get(2), "cd");
    a.destroy();
}

// Random operations against a vector model, with the node in a file-like
// read-only region from time to time.
TEST(ArrayString, RandomOperationsMatchModel)
{
    const uint64_t seed = tessel::test::random_seed();
    // The trace prints the seed with a failure, so that the same run can be repeated.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (bool nullable : {true, false}) {
        FrozenAlloc alloc;
        RefHolder parent;
        ArrayString a(alloc, nullable);
        a.create();
        a.set_parent(&parent, 0);
        // The node was created before the parent was set, so the parent is given its ref by hand.
        // The check after each step compares the two, and init_from_parent reads the ref from
        // there.
        parent.ref = a.get_ref();
        std::vector<std::optional<std::string>> model;
        // A tenth of the draws ask for null, which becomes empty in a non-nullable leaf, and a
        // tenth for empty. Six tenths have up to 7 bytes and the rest up to 63, enough for width
        // 64. Three letters and short lengths make repeated values likely, so searches have
        // something to find.
        auto random_value = [&]() -> std::optional<std::string> {
            int kind = int(rng() % 10);
            if (kind == 0)
                return nullable ? std::nullopt : std::optional<std::string>(std::string());
            if (kind == 1)
                return std::string();
            size_t len = rng() % (kind < 8 ? 8 : 64);
            std::string s(len, 'a');
            for (auto& c : s)
                c = char('a' + rng() % 3);
            return s;
        };
        for (int step = 0; step < 3000; ++step) {
            int op = int(rng() % 100);
            // An empty model forces an insert, as the set and erase branches take a remainder by
            // its size and would divide by zero.
            if (op < 35 || model.empty()) {
                size_t ndx = rng() % (model.size() + 1);
                auto v = random_value();
                a.insert(ndx, sd(v));
                model.insert(model.begin() + ndx, v);
            }
            else if (op < 65) {
                size_t ndx = rng() % model.size();
                // One time in three the value is drawn from those already present, which also
                // gives sets that change nothing.
                auto v = rng() % 3 == 0 ? model[rng() % model.size()] : random_value();
                a.set(ndx, sd(v));
                model[ndx] = v;
            }
            else if (op < 85) {
                size_t ndx = rng() % model.size();
                a.erase(ndx);
                model.erase(model.begin() + ndx);
            }
            else if (op < 87) {
                // The new size can be anything from 0 to the present one, so a truncate may empty
                // the leaf or leave it as it is.
                size_t n = rng() % (model.size() + 1);
                a.truncate(n);
                model.resize(n);
            }
            else if (op < 90) {
                // The contents do not change here, so the model is left alone. The accessor is
                // attached again through the parent's ref, and the changes that follow have to
                // cope with a read-only node.
                alloc.freeze();
                a.init_from_parent();
            }
            else {
                auto v = random_value();
                // The expected index comes from a plain scan of the model and stays npos when
                // nothing matches, as find_first reports it.
                size_t expected = npos;
                for (size_t i = 0; i < model.size(); ++i)
                    if (model[i] == v || (!nullable && model[i] && v && model[i]->empty() && v->empty())) {
                        expected = i;
                        break;
                    }
                ASSERT_EQ(a.find_first(sd(v)), expected) << "step " << step;
            }
            // Checked after every step, so a copy or a reallocation that failed to tell the parent
            // shows up at the operation that caused it.
            ASSERT_EQ(parent.ref, a.get_ref()) << "step " << step;
            ASSERT_EQ(a.size(), model.size()) << "step " << step;
            for (size_t i = 0; i < model.size(); ++i)
                ASSERT_EQ(a.get(i), sd(model[i])) << "step " << step << " index " << i;
        }
    }
}
