/*
 * Exercises the two leaf kinds that keep variable-length values back to back in one shared blob,
 * found by an array of end offsets and, where present, an array of null flags. The first tests pin
 * the stored layout node by node and compare searches, splits and random edits with a plain model.
 * Later ones put both kinds behind a common interface, fail one allocation after another, and
 * check the leaf through its own accessor and through the ref its parent holds. FrozenAlloc turns
 * written nodes into read-only file nodes, so that a change must copy them first, and RefHolder
 * stands in for the parent that has to learn the new ref. The last tests cover the blob's size
 * limit and values written back into the leaf they were read from.
 */
#include <tessel/array_binary.hpp>
#include <tessel/array_string_long.hpp>
#include <tessel/exceptions.hpp>

#include <memory>
#include <optional>
#include <random>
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

// A raw copy of a leaf's child nodes, so that tests can check the stored form and not just what
// the accessor returns.
struct Nodes {
    // The end position of each value in the blob. A value begins where the one before it ends, the
    // first at 0.
    std::vector<int64_t> offsets;
    std::string blob;
    // Stays empty when the leaf has no third child. The two leaf kinds use opposite signs: a
    // string leaf stores 1 for a value and 0 for null, a binary leaf 1 for null and 0 for a value.
    std::vector<int64_t> nulls;
    size_t top_size;
};

// Reads the children through the top node's refs and plain Array accessors, so an error in the
// leaf class's own reading cannot hide an error in what it wrote.
Nodes nodes_of(const Array& top)
{
    Allocator& alloc = top.get_alloc();
    Nodes out;
    // The qualified call counts the top node's slots, two or three child refs, and not the values
    // in the leaf.
    out.top_size = top.Array::size();
    Array offsets(alloc);
    offsets.init_from_ref(top.get_as_ref(0).unchecked());
    for (size_t i = 0; i < offsets.size(); ++i)
        out.offsets.push_back(offsets.get(i));
    // The blob is read straight from its node header: its size there is the number of bytes in
    // use, terminators included.
    const char* blob = alloc.translate(top.get_as_ref(1).unchecked());
    out.blob.assign(Array::get_data_from_header(blob), Array::get_size_from_header(blob));
    if (out.top_size == 3) {
        Array nulls(alloc);
        nulls.init_from_ref(top.get_as_ref(2).unchecked());
        for (size_t i = 0; i < nulls.size(); ++i)
            out.nulls.push_back(nulls.get(i));
    }
    return out;
}

// The result points into the string held by v, so v must outlive it. An empty optional becomes a
// null StringData, which is distinct from an empty string.
StringData sd(const std::optional<std::string>& v)
{
    return v ? StringData(*v) : StringData();
}

} // namespace

TEST(ArrayStringLong, LayoutOfValuesOffsetsAndFlags)
{
    for (bool nullable : {false, true}) {
        ArrayStringLong a(Allocator::get_default(), nullable);
        a.create();
        // The null flags are a third child, present only in a nullable leaf.
        EXPECT_EQ(nodes_of(a).top_size, nullable ? 3u : 2u);
        a.add("ab");
        a.add("");
        a.add("xyz");
        a.add(StringData());
        Nodes n = nodes_of(a);
        // Each value is followed by a zero byte, and null takes up that one byte too. The explicit
        // length 9 is needed because the literal has zero bytes inside it.
        EXPECT_EQ(n.blob, std::string("ab\0\0xyz\0\0", 9));
        // The ends count the terminators: "ab" takes 3 bytes, the empty string 1 (3+1=4), "xyz" 4
        // (4+4=8) and null 1 (8+1=9).
        EXPECT_EQ(n.offsets, (std::vector<int64_t>{3, 4, 8, 9}));
        if (nullable) {
            EXPECT_EQ(n.nulls, (std::vector<int64_t>{1, 1, 1, 0}));
        }
        // Empty and null have the same bytes in the blob, so only the flag tells them apart. A
        // leaf without flags gives null back as the empty string.
        EXPECT_FALSE(a.get(1).is_null());
        EXPECT_EQ(a.get(1).size(), 0u);
        EXPECT_EQ(a.get(3).is_null(), nullable);
        EXPECT_EQ(a.get(3).size(), 0u);
        // The static read from a memory block must agree with the attached accessor, and it has to
        // be told whether the leaf is nullable.
        for (size_t i = 0; i < 4; ++i)
            EXPECT_EQ(ArrayStringLong::get_from_header(a.get_mem(), i, a.get_alloc(), nullable), a.get(i));

        // The value grows from 1 byte to 6, so its own end and every later one move up by 5: 4, 8,
        // 9 become 9, 13, 14.
        a.set(1, "hello");
        n = nodes_of(a);
        EXPECT_EQ(n.offsets, (std::vector<int64_t>{3, 9, 13, 14}));
        EXPECT_EQ(a.get(2), "xyz");
        // Erasing the first value takes its 3 bytes out of the blob, so the remaining ends 9, 13,
        // 14 drop to 6, 10, 11.
        a.erase(0);
        n = nodes_of(a);
        EXPECT_EQ(n.offsets, (std::vector<int64_t>{6, 10, 11}));
        EXPECT_EQ(a.get(0), "hello");
        a.destroy_deep();
    }
}

TEST(ArrayStringLong, FindFirstMatchesNullnessAndBytes)
{
    ArrayStringLong a(Allocator::get_default(), true);
    a.create();
    for (StringData v : {StringData("a"), StringData(), StringData(""), StringData("a")})
        a.add(v);
    // Null and the empty string must not match each other, though their stored bytes are equal.
    EXPECT_EQ(a.find_first(StringData()), 1u);
    EXPECT_EQ(a.find_first(""), 2u);
    // The search begins at index 1, so the equal value at index 0 is passed over.
    EXPECT_EQ(a.find_first("a", 1), 3u);
    EXPECT_EQ(a.find_first("b"), npos);
    IndexList found;
    // The last argument is a base added to each match: indexes 0 and 3 are reported as 7 and 10.
    a.find_all(found, "a", 7);
    EXPECT_EQ(found.values, (std::vector<int64_t>{7, 10}));
    a.destroy_deep();

    ArrayStringLong b(Allocator::get_default(), false);
    b.create();
    // Without flags the null is stored as an empty string. A search for null then finds nothing,
    // while a search for "" finds it.
    b.add(StringData());
    EXPECT_EQ(b.find_first(StringData()), npos);
    EXPECT_EQ(b.find_first(""), 0u);
    b.destroy_deep();
}

TEST(ArrayStringLong, TruncateToCurrentSizeIsNoOp)
{
    FrozenAlloc alloc;
    RefHolder parent;
    ArrayStringLong a(alloc, true);
    a.create();
    a.set_parent(&parent, 0);
    a.add("one");
    a.add("two");
    // From here the leaf's nodes count as nodes of the file, so any real change has to copy them
    // and report a new ref to the parent.
    freeze_leaf(alloc, a, parent);
    a.truncate(2); // neither a failed check nor a copy of the file's nodes
    EXPECT_EQ(a.size(), 2u);
    // No update of the parent means that the top node was not replaced.
    EXPECT_EQ(parent.updates, 0u);
    // A real cut does copy the nodes. The blob must shrink along with the offsets, and the parent
    // must hold the ref of the copied top node.
    a.truncate(1);
    EXPECT_EQ(a.size(), 1u);
    EXPECT_EQ(nodes_of(a).blob, std::string("one\0", 4));
    EXPECT_EQ(parent.ref, a.get_ref());

    // The binary leaf gets the same two cases: a cut to its current size, then a cut down to
    // nothing.
    ArrayBinary b(Allocator::get_default());
    b.create();
    b.add(BinaryData("x", 1));
    b.truncate(1);
    EXPECT_EQ(b.size(), 1u);
    b.truncate(0);
    EXPECT_EQ(b.size(), 0u);
    b.destroy_deep();
}

TEST(ArrayStringLong, EqualValueInFileCopiesNothing)
{
    FrozenAlloc alloc;
    RefHolder parent;
    ArrayStringLong a(alloc, true);
    a.create();
    a.set_parent(&parent, 0);
    a.add("first value");
    a.add("second");
    freeze_leaf(alloc, a, parent);
    // Taken after the freeze, so that only allocations made by the two equal writes below could
    // change the count.
    size_t allocs = alloc.alloc_count;
    a.set(0, "first value");
    a.set(1, "second");
    EXPECT_EQ(alloc.alloc_count, allocs);
    EXPECT_EQ(parent.updates, 0u);

    // The same length but other bytes: the shortcut for equal values must compare contents and not
    // sizes alone.
    a.set(1, "SECOND");
    EXPECT_EQ(parent.ref, a.get_ref());
    EXPECT_FALSE(alloc.is_read_only(a.get_ref()));
    // A second accessor opened from the parent's ref shows that the copied nodes are linked
    // together, and that the untouched value came along with the changed one.
    ArrayStringLong fresh(alloc, true);
    fresh.init_from_ref(parent.ref);
    EXPECT_EQ(fresh.get(1), "SECOND");
    EXPECT_EQ(fresh.get(0), "first value");
}

// A leaf of 1000 values is full, so one more insert must split it. Index 400 splits inside the
// leaf, 1000 is its end, and 5000 lies past the end and is handled like the end.
TEST(ArrayStringLong, SplitOfFullLeaf)
{
    for (size_t ndx : {size_t(400), size_t(1000), size_t(5000)}) {
        ArrayStringLong a(Allocator::get_default(), true);
        a.create();
        // Every 9th value is null, so the split has to divide the null flags in step with the
        // offsets and the blob.
        for (size_t i = 0; i < 1000; ++i)
            a.add(i % 9 == 0 ? StringData() : StringData(std::to_string(i)));
        Array::TreeInsertState state;
        ref_type sib_ref = a.bptree_leaf_insert(ndx, "new", state);
        ArrayStringLong sib(Allocator::get_default(), true);
        sib.init_from_ref(sib_ref);
        // The size counts the values of both halves together, the new one included: 1000 + 1 =
        // 1001.
        EXPECT_EQ(state.split_size, 1001u);
        if (ndx == 400) {
            // The new value becomes the last one of the left leaf: 400 old values and the new one
            // make 401, and old values 400 to 999, 600 of them, move to the sibling.
            EXPECT_EQ(state.split_offset, 401u);
            ASSERT_EQ(a.size(), 401u);
            ASSERT_EQ(sib.size(), 600u);
            EXPECT_EQ(a.get(400), "new");
            EXPECT_TRUE(sib.get(5).is_null()); // former 405
            EXPECT_EQ(sib.get(598), "998");
        }
        else {
            // An append moves nothing: the left leaf keeps its 1000 values and the sibling holds
            // the new one alone.
            EXPECT_EQ(state.split_offset, 1000u);
            ASSERT_EQ(sib.size(), 1u);
            EXPECT_EQ(sib.get(0), "new");
        }
        sib.destroy_deep();
        a.destroy_deep();
    }
}

// Runs the same random operations on a leaf and on a vector of optional strings and compares the
// two in full after each step. The seed is put in the trace so that a failing run can be repeated.
TEST(ArrayStringLong, RandomOperationsMatchModel)
{
    const uint64_t seed = tessel::test::random_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (bool nullable : {true, false}) {
        FrozenAlloc alloc;
        RefHolder parent;
        ArrayStringLong a(alloc, nullable);
        a.create();
        a.set_parent(&parent, 0);
        // The leaf was created before it had a parent, so the parent has to be given its first ref
        // by hand.
        parent.ref = a.get_ref();
        std::vector<std::optional<std::string>> model;
        // About one value in eight is null. The others are 0 to 69 copies of one of three letters,
        // which makes equal values and empty strings likely enough to reach the code for
        // duplicates.
        auto random_value = [&]() -> std::optional<std::string> {
            if (rng() % 8 == 0)
                return std::nullopt;
            return std::string(rng() % 70, char('a' + rng() % 3));
        };
        // The form in which the leaf gives a value back. The model stores this form, so a null
        // written to a leaf without flags is an empty string in the model as well.
        auto expect = [&](const std::optional<std::string>& v) {
            return nullable || v ? v : std::optional<std::string>(std::string());
        };
        for (int step = 0; step < 2000; ++step) {
            int op = int(rng() % 100);
            // An empty model always takes an insert, which keeps the branches below from taking a
            // remainder by zero.
            if (op < 35 || model.empty()) {
                size_t ndx = rng() % (model.size() + 1);
                auto v = random_value();
                a.insert(ndx, sd(v));
                model.insert(model.begin() + ndx, expect(v));
            }
            else if (op < 65) {
                size_t ndx = rng() % model.size();
                // One write in three reuses a value already in the leaf, at times the one at the
                // same index, so that writes of an equal value are covered too.
                auto v = rng() % 3 == 0 ? model[rng() % model.size()] : random_value();
                a.set(ndx, sd(v));
                model[ndx] = expect(v);
            }
            else if (op < 85) {
                size_t ndx = rng() % model.size();
                a.erase(ndx);
                model.erase(model.begin() + ndx);
            }
            else if (op < 88) {
                // The new size can be anything from 0 to the current size, which includes the cut
                // that changes nothing.
                size_t n = rng() % (model.size() + 1);
                a.truncate(n);
                model.resize(n);
            }
            else if (op < 91) {
                // Makes all nodes so far read-only and attaches again from the parent's ref. The
                // operations that follow then run through copy-on-write on a leaf of arbitrary
                // content.
                alloc.freeze();
                a.init_from_parent();
            }
            else {
                // The search uses the value as generated, not its expected() form: in a leaf
                // without flags a null is found neither in the model nor in the leaf.
                auto v = random_value();
                size_t expected = npos;
                for (size_t i = 0; i < model.size(); ++i)
                    if (model[i] == v) {
                        expected = i;
                        break;
                    }
                ASSERT_EQ(a.find_first(sd(v)), expected) << "step " << step;
            }
            // The parent must know the current top node after every step, whether or not that step
            // replaced it.
            ASSERT_EQ(parent.ref, a.get_ref()) << "step " << step;
            ASSERT_EQ(a.size(), model.size()) << "step " << step;
            for (size_t i = 0; i < model.size(); ++i)
                ASSERT_EQ(a.get(i), sd(model[i])) << "step " << step << " index " << i;
        }
    }
}

TEST(ArrayBinary, NullsNeedNullFlags)
{
    // A leaf of two children, as older files hold: the same layout as a long
    // string leaf without null flags.
    ArrayBinary b(Allocator::get_default());
    // The string leaf's creator is borrowed here because ArrayBinary's own create() makes a leaf
    // of three children.
    b.init_from_mem(ArrayStringLong::create_array(0, Allocator::get_default(), false));
    EXPECT_FALSE(b.has_null_flags());
    b.add(BinaryData("ab", 2));
    try {
        b.add(BinaryData());
        FAIL() << "null accepted";
    }
    catch (const LogicError& e) {
        EXPECT_EQ(e.kind(), LogicError::null_into_non_nullable_column);
    }
    // The refusal holds for each way of writing, and the checks after it show that a refused write
    // leaves the size and the old value as they were.
    EXPECT_THROW(b.set(0, BinaryData()), LogicError);
    EXPECT_THROW(b.insert(0, BinaryData()), LogicError);
    EXPECT_EQ(b.size(), 1u);
    EXPECT_EQ(b.get(0), BinaryData("ab", 2));
    b.destroy_deep();

    ArrayBinary c(Allocator::get_default());
    c.create();
    EXPECT_EQ(nodes_of(c).top_size, 3u);
    c.add(BinaryData());
    // A null written with a zero byte asked for still stores that byte, which the offsets below
    // show.
    c.add(BinaryData(), true);
    c.add(BinaryData("", 0));
    c.add(BinaryData("xy", 2), true);
    Nodes n = nodes_of(c);
    // Here 1 marks a null, the reverse of the flags in a string leaf.
    EXPECT_EQ(n.nulls, (std::vector<int64_t>{1, 1, 0, 0}));
    // Sizes in order: a null takes 0 bytes, a null with the zero byte 1, the empty value 0, and
    // "xy" with the zero byte 3, which gives the ends 0, 1, 1, 4.
    EXPECT_EQ(n.offsets, (std::vector<int64_t>{0, 1, 1, 4}));
    EXPECT_TRUE(c.get(0).is_null());
    EXPECT_TRUE(c.get(1).is_null());
    EXPECT_FALSE(c.get(2).is_null());
    EXPECT_EQ(c.get(3), BinaryData("xy\0", 3)); // the terminator is part of the value
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(ArrayBinary::get_from_header(c.get_mem(), i, c.get_alloc()), c.get(i));
    // Filling a value of no bytes moves the bytes after it, so the next value is read again to
    // show that it kept its content.
    c.set(2, BinaryData("abc", 3));
    EXPECT_EQ(c.get(2), BinaryData("abc", 3));
    EXPECT_EQ(c.get(3), BinaryData("xy\0", 3));
    c.destroy_deep();
}

// The fill value given to create_array decides whether the slots start as null or as empty; both
// have size 0 and differ only in the flag.
TEST(ArrayBinary, CreateArrayFillsNullOrEmpty)
{
    ArrayBinary a(Allocator::get_default());
    a.init_from_mem(ArrayBinary::create_array(3, Allocator::get_default(), BinaryData()));
    ArrayBinary b(Allocator::get_default());
    b.init_from_mem(ArrayBinary::create_array(3, Allocator::get_default(), BinaryData("", 0)));
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(a.get(i).is_null());
        EXPECT_FALSE(b.get(i).is_null());
        EXPECT_EQ(b.get(i).size(), 0u);
    }
    a.destroy_deep();
    b.destroy_deep();
}

// Odd values are stored without a zero byte and even ones with it, apart from every 4th, which is
// null. Neither a split nor a slice may add or drop a terminator.
TEST(ArrayBinary, SplitAndSliceKeepStoredBytes)
{
    ArrayBinary a(Allocator::get_default());
    a.create();
    for (size_t i = 0; i < 1000; ++i) {
        std::string v = std::to_string(i);
        if (i % 4 == 0)
            a.add(BinaryData());
        else
            a.add(BinaryData(v.data(), v.size()), i % 2 == 0);
    }
    Array::TreeInsertState state;
    ref_type sib_ref = a.bptree_leaf_insert(400, BinaryData("n", 1), false, state);
    ArrayBinary sib(Allocator::get_default());
    sib.init_from_ref(sib_ref);
    EXPECT_EQ(state.split_offset, 401u);
    EXPECT_EQ(a.size(), 401u);
    ASSERT_EQ(sib.size(), 600u);
    // The sibling starts at old value 400, which is null as a multiple of 4. Old 402 is even and
    // keeps its zero byte, 4 bytes in all, while 401 has just its 3.
    EXPECT_TRUE(sib.get(0).is_null());
    EXPECT_EQ(sib.get(2), BinaryData("402\0", 4));
    EXPECT_EQ(sib.get(1), BinaryData("401", 3));

    FrozenAlloc target;
    ArrayBinary s(target);
    // Copies three values from index 1 of the sibling, old 401 to 403, into nodes of another
    // allocator. The offsets must be rebuilt, since the slice starts in the middle of the
    // sibling's blob.
    s.init_from_mem(sib.slice(1, 3, target));
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s.get(1), BinaryData("402\0", 4));
    EXPECT_EQ(s.get(2), BinaryData("403", 3));
    sib.destroy_deep();
    a.destroy_deep();
}

namespace {

using Value = std::optional<std::string>;

// One of the leaf kinds behind the operations the failure tests drive. A
// written value reads back as expected(value): a leaf without null flags
// stores null as the empty string, and a binary value written with a zero
// byte keeps it.
class LeafUnderTest {
public:
    // The tests own their leaves through a pointer to this base, so its destructor has to be
    // virtual.
    virtual ~LeafUnderTest() = default;
    // The leaf's top node as a plain Array, for setting its parent, taking its ref, cloning it and
    // destroying it.
    virtual Array& top() = 0;
    virtual void create() = 0;
    virtual void attach(ref_type ref) = 0;
    virtual size_t size() const = 0;
    virtual Value get(size_t ndx) const = 0;
    virtual void add(const Value& v) = 0;
    virtual void set(size_t ndx, const Value& v) = 0;
    virtual void insert(size_t ndx, const Value& v) = 0;
    virtual void erase(size_t ndx) = 0;
    virtual void truncate(size_t n) = 0;
    // Inserts into a full leaf and returns the ref of the new right sibling, which the caller
    // reads with read().
    virtual ref_type split(size_t ndx, const Value& v, Array::TreeInsertState& state) = 0;
    // The values of the leaf whose top node is ref, read by a fresh accessor.
    virtual std::vector<Value> read(ref_type ref, Allocator& alloc) const = 0;
    virtual Value expected(const Value& v) const = 0;

    // Copies the values out, so the result stays valid as a snapshot when the leaf is changed or
    // its nodes are freed.
    std::vector<Value> values() const
    {
        std::vector<Value> out;
        for (size_t i = 0; i < size(); ++i)
            out.push_back(get(i));
        return out;
    }
};

class StringLeaf : public LeafUnderTest {
public:
    StringLeaf(Allocator& alloc, bool nullable)
        : m_leaf(alloc, nullable)
    {
    }
    Array& top() override
    {
        return m_leaf;
    }
    void create() override
    {
        m_leaf.create();
    }
    void attach(ref_type ref) override
    {
        m_leaf.init_from_ref(ref);
    }
    size_t size() const override
    {
        return m_leaf.size();
    }
    Value get(size_t ndx) const override
    {
        return of(m_leaf.get(ndx));
    }
    void add(const Value& v) override
    {
        m_leaf.add(sd(v));
    }
    void set(size_t ndx, const Value& v) override
    {
        m_leaf.set(ndx, sd(v));
    }
    void insert(size_t ndx, const Value& v) override
    {
        m_leaf.insert(ndx, sd(v));
    }
    void erase(size_t ndx) override
    {
        m_leaf.erase(ndx);
    }
    void truncate(size_t n) override
    {
        m_leaf.truncate(n);
    }
    ref_type split(size_t ndx, const Value& v, Array::TreeInsertState& state) override
    {
        return m_leaf.bptree_leaf_insert(ndx, sd(v), state);
    }
    // The new accessor takes over nothing from m_leaf but its nullability, so it sees what the
    // nodes under ref really hold even if m_leaf has gone out of step with them.
    std::vector<Value> read(ref_type ref, Allocator& alloc) const override
    {
        ArrayStringLong leaf(alloc, m_leaf.is_nullable());
        leaf.init_from_ref(ref);
        std::vector<Value> out;
        for (size_t i = 0; i < leaf.size(); ++i)
            out.push_back(of(leaf.get(i)));
        return out;
    }
    Value expected(const Value& v) const override
    {
        return m_leaf.is_nullable() || v ? v : Value(std::string());
    }

private:
    // Copies the bytes, since s points into the leaf's blob. The length is passed on so that zero
    // bytes inside a value survive.
    static Value of(StringData s)
    {
        return s.is_null() ? Value() : Value(std::string(s.data(), s.size()));
    }
    ArrayStringLong m_leaf;
};

// Drives ArrayBinary in three forms: with null flags, with flags and a zero byte on each write,
// and as the two-child leaf without flags. The choice of zero byte is fixed per object and handed
// to every write.
class BinaryLeaf : public LeafUnderTest {
public:
    // Without null flags the leaf is the two-child form that older files hold.
    BinaryLeaf(Allocator& alloc, bool with_nulls, bool zero_term)
        : m_leaf(alloc)
        , m_with_nulls(with_nulls)
        , m_zero_term(zero_term)
    {
    }
    Array& top() override
    {
        return m_leaf;
    }
    void create() override
    {
        if (m_with_nulls)
            m_leaf.create();
        else
            m_leaf.init_from_mem(ArrayStringLong::create_array(0, m_leaf.get_alloc(), false));
    }
    void attach(ref_type ref) override
    {
        m_leaf.init_from_ref(ref);
    }
    size_t size() const override
    {
        return m_leaf.size();
    }
    Value get(size_t ndx) const override
    {
        return of(m_leaf.get(ndx));
    }
    void add(const Value& v) override
    {
        m_leaf.add(bd(v), m_zero_term);
    }
    void set(size_t ndx, const Value& v) override
    {
        m_leaf.set(ndx, bd(v), m_zero_term);
    }
    void insert(size_t ndx, const Value& v) override
    {
        m_leaf.insert(ndx, bd(v), m_zero_term);
    }
    void erase(size_t ndx) override
    {
        m_leaf.erase(ndx);
    }
    void truncate(size_t n) override
    {
        m_leaf.truncate(n);
    }
    ref_type split(size_t ndx, const Value& v, Array::TreeInsertState& state) override
    {
        return m_leaf.bptree_leaf_insert(ndx, bd(v), m_zero_term, state);
    }
    std::vector<Value> read(ref_type ref, Allocator& alloc) const override
    {
        ArrayBinary leaf(alloc);
        leaf.init_from_ref(ref);
        std::vector<Value> out;
        for (size_t i = 0; i < leaf.size(); ++i)
            out.push_back(of(leaf.get(i)));
        return out;
    }
    // Null stays null even when a zero byte is written with it. With the zero byte on, "ab" is
    // expected back as three bytes, the last one zero.
    Value expected(const Value& v) const override
    {
        if (!v)
            return v;
        return m_zero_term ? Value(*v + std::string(1, '\0')) : v;
    }

private:
    static BinaryData bd(const Value& v)
    {
        return v ? BinaryData(v->data(), v->size()) : BinaryData();
    }
    static Value of(BinaryData b)
    {
        return b.is_null() ? Value() : Value(std::string(b.data(), b.size()));
    }
    ArrayBinary m_leaf;
    // Matters only to create(): attach() and read() take the form from the nodes they are given.
    bool m_with_nulls;
    bool m_zero_term;
};

enum class Op { add, set, insert, erase, truncate, split };

// One change to try on a leaf. Not every operation uses every field: add ignores ndx, and erase
// and truncate ignore value.
struct FailCase {
    const char* name;
    size_t initial; // values before the operation
    Op op;
    // For truncate this is the new size, not the index of a value.
    size_t ndx;
    Value value;
};

// Initial value i: short strings, so the offsets sit at width 8 or 16 and
// the flags at their narrowest, with a null at every 7th index when asked.
Value initial_value(size_t i, bool with_nulls)
{
    if (with_nulls && i % 7 == 3)
        return std::nullopt;
    // Lengths run 1, 2, 3, 4, 5 and start over. Value 4 is "eeeee", so the case that writes
    // "ZZZZZ" over it really keeps the length.
    return std::string(1 + i % 5, char('a' + i % 26));
}

} // namespace

// Every allocation of a change is failed in turn, on writable leaves and on
// leaves of a file (where copy-on-write comes first): after each failure the
// leaf, read through its accessor and through its parent's ref, holds exactly
// the values it held before; once nothing fails, the change is whole.
TEST(BlobOffsetsLeaf, FailedAllocationLeavesValuesUnchanged)
{
    const std::string wide(200, 'w'); // pushes offsets past width 8 and the blob past its room
    const FailCase cases[] = {
        {"set longer", 5, Op::set, 2, wide},
        {"set shorter", 5, Op::set, 0, std::string()},
        {"set null", 5, Op::set, 1, std::nullopt},
        {"set same length", 5, Op::set, 4, std::string("ZZZZZ")},
        {"insert first", 5, Op::insert, 0, wide},
        {"insert middle", 5, Op::insert, 2, std::string("x")},
        {"insert last null", 5, Op::insert, 5, std::nullopt},
        {"add", 5, Op::add, 0, wide},
        {"add to empty", 0, Op::add, 0, std::string("first")},
        {"erase first", 5, Op::erase, 0, {}},
        {"erase middle", 5, Op::erase, 2, {}},
        {"erase last", 5, Op::erase, 4, {}},
        {"truncate", 5, Op::truncate, 2, {}},
        {"truncate to empty", 5, Op::truncate, 0, {}},
        {"split at front", 1000, Op::split, 0, wide},
        {"split in middle", 1000, Op::split, 400, std::string(60, 'm')},
        {"split before last", 1000, Op::split, 999, std::nullopt},
        {"split at end", 1000, Op::split, 1000, wide},
    };
    enum Kind { string_nullable, string_plain, binary, binary_zero_term, binary_two_children };
    for (Kind kind : {string_nullable, string_plain, binary, binary_zero_term, binary_two_children}) {
        for (bool with_nulls : {false, true}) {
            for (bool frozen : {false, true}) {
                for (const FailCase& c : cases) {
                    bool nulls_refused = kind == binary_two_children;
                    // A leaf of two children refuses nulls, so both null initial values and writes
                    // of null are skipped. Erase and truncate cases have an empty value too but do
                    // not write it, so they still run.
                    if (nulls_refused && (with_nulls || (c.value == std::nullopt && c.op != Op::erase &&
                                                         c.op != Op::truncate)))
                        continue;
                    SCOPED_TRACE(std::string(c.name) + " kind " + std::to_string(kind) + (with_nulls ? " nulls" : "") +
                                 (frozen ? " frozen" : ""));
                    auto make_leaf = [&](Allocator& alloc) -> std::unique_ptr<LeafUnderTest> {
                        if (kind == string_nullable || kind == string_plain)
                            return std::make_unique<StringLeaf>(alloc, kind == string_nullable);
                        return std::make_unique<BinaryLeaf>(alloc, kind != binary_two_children,
                                                            kind == binary_zero_term);
                    };
                    // A full leaf is built once and copied for every attempt
                    // (the copies' nodes have no spare room: growth fails too).
                    std::unique_ptr<LeafUnderTest> full;
                    if (c.initial >= 1000) {
                        full = make_leaf(Allocator::get_default());
                        full->create();
                        for (size_t i = 0; i < c.initial; ++i)
                            full->add(initial_value(i, with_nulls));
                    }
                    size_t failures = 0;
                    // Attempt n lets the change fail at its n-th allocation. Each failure leads to
                    // a fresh leaf and the next n, until the change needs fewer than n allocations
                    // and goes through.
                    for (size_t n = 1;; ++n) {
                        ASSERT_LT(n, 100u) << "the change never succeeded";
                        FrozenAlloc alloc(size_t(4) << 20);
                        RefHolder parent;
                        std::unique_ptr<LeafUnderTest> leaf = make_leaf(alloc);
                        if (full) {
                            // The clone puts the prebuilt leaf into this attempt's allocator,
                            // which is much cheaper than adding 1000 values again for each
                            // attempt.
                            leaf->attach(
                                Array::clone(full->top().get_mem(), Allocator::get_default(), alloc).get_ref());
                        }
                        else {
                            leaf->create();
                            for (size_t i = 0; i < c.initial; ++i)
                                leaf->add(initial_value(i, with_nulls));
                        }
                        // The leaf was built without a parent, so the parent's ref has to be set
                        // by hand before the change can update it.
                        leaf->top().set_parent(&parent, 0);
                        parent.ref = leaf->top().get_ref();
                        if (frozen) {
                            alloc.freeze();
                            // Attaches again after the freeze, so the accessor starts from nodes
                            // that are now read-only.
                            leaf->attach(parent.ref);
                        }
                        const std::vector<Value> before = leaf->values();

                        Array::TreeInsertState state;
                        ref_type sibling = 0;
                        // Armed only after the leaf is built and its values are saved, so n counts
                        // the allocations of the change alone.
                        alloc.fail_after(n);
                        try {
                            switch (c.op) {
                                case Op::add: leaf->add(c.value); break;
                                case Op::set: leaf->set(c.ndx, c.value); break;
                                case Op::insert: leaf->insert(c.ndx, c.value); break;
                                case Op::erase: leaf->erase(c.ndx); break;
                                case Op::truncate: leaf->truncate(c.ndx); break;
                                case Op::split: sibling = leaf->split(c.ndx, c.value, state); break;
                            }
                        }
                        catch (const std::bad_alloc&) {
                            // Failing is switched off before the checks, so they cannot run into a
                            // failure of their own.
                            alloc.fail_after(0);
                            ++failures;
                            // The accessor, the nodes under the parent's ref and the two refs
                            // themselves are all compared: a change that stopped halfway could
                            // leave any one of them ahead of the others.
                            ASSERT_EQ(leaf->values(), before) << "allocation " << n;
                            ASSERT_EQ(leaf->read(parent.ref, alloc), before) << "allocation " << n;
                            ASSERT_EQ(parent.ref, leaf->top().get_ref()) << "allocation " << n;
                            continue;
                        }
                        alloc.fail_after(0);

                        std::vector<Value> after = before;
                        std::vector<Value> sibling_values;
                        switch (c.op) {
                            case Op::add: after.push_back(leaf->expected(c.value)); break;
                            case Op::set: after[c.ndx] = leaf->expected(c.value); break;
                            case Op::insert: after.insert(after.begin() + c.ndx, leaf->expected(c.value)); break;
                            case Op::erase: after.erase(after.begin() + c.ndx); break;
                            case Op::truncate: after.resize(c.ndx); break;
                            case Op::split:
                                // A split at the end puts just the new value into the sibling.
                                // Anywhere else the old values from ndx on move to the sibling and
                                // the new value closes the left leaf, so at 400 the sizes are 401
                                // and 600.
                                if (c.ndx == c.initial) {
                                    sibling_values.push_back(leaf->expected(c.value));
                                }
                                else {
                                    sibling_values.assign(before.begin() + c.ndx, before.end());
                                    after.resize(c.ndx);
                                    after.push_back(leaf->expected(c.value));
                                }
                                break;
                        }
                        EXPECT_EQ(leaf->values(), after);
                        EXPECT_EQ(leaf->read(parent.ref, alloc), after);
                        if (c.op == Op::split) {
                            ASSERT_NE(sibling, 0u);
                            EXPECT_EQ(leaf->read(sibling, alloc), sibling_values);
                            EXPECT_EQ(state.split_size, 1001u);
                        }
                        // Leaves the attempt loop: the change went through with no allocation
                        // failing.
                        break;
                    }
                    // A change of a file leaf must copy nodes and so must have met at least one
                    // failure. A writable leaf may manage without allocating, so nothing is asked
                    // of it.
                    if (frozen) {
                        EXPECT_GT(failures, 0u);
                    }
                    // The prebuilt leaf lives in the default allocator, not in an attempt's, and
                    // has to be freed here.
                    if (full)
                        full->top().destroy_deep();
                }
            }
        }
    }
}

// The values of one leaf share one plain blob. A change that would push it
// past the chunk limit would turn it into a big blob that the top node does
// not name (an append), or free the blob the top node names (a whole
// replace): it must stop with a fatal check instead of losing the values.
TEST(BlobOffsetsLeaf, ValuesBeyondThePlainBlobLimitAreRefused)
{
    const std::string huge(ArrayBlob::max_binary_size, 'h'); // one byte too many with the zero byte
    // Matched against the death output, so a crash for some other reason does not pass. The text
    // has to follow the wording of the check in the code.
    const char* report = "Assertion failed: new_blob_size <= ArrayBlob::max_binary_size";
    // Each block runs in a child process that dies in it, so its leaf needs no destroy. This one
    // reaches the limit by appending to a blob that already holds "x".
    EXPECT_DEATH(
        {
            ArrayStringLong a(Allocator::get_default(), true);
            a.create();
            a.add("x");
            a.add(huge);
        },
        report);
    // Here the only value is replaced: its old bytes go, yet the new ones with their zero byte are
    // still one over the limit.
    EXPECT_DEATH(
        {
            ArrayStringLong a(Allocator::get_default(), false);
            a.create();
            a.add("x");
            a.set(0, huge);
        },
        report);
    EXPECT_DEATH(
        {
            ArrayBinary b(Allocator::get_default());
            b.create();
            b.add(BinaryData("x", 1));
            b.insert(1, BinaryData(huge.data(), huge.size()), true);
        },
        report);

    // Up to the limit the blob stays plain and the value reads back whole.
    ArrayBinary b(Allocator::get_default());
    b.create();
    // Written without a zero byte, the value fills the blob to exactly max_binary_size, the
    // largest size that is allowed.
    b.add(BinaryData(huge.data(), huge.size()));
    EXPECT_EQ(b.get(0).size(), huge.size());
    EXPECT_EQ(b.get(0).data()[huge.size() - 1], 'h');
    b.destroy_deep();
}

// A value read from a leaf points into that leaf's own blob; writing it back
// into the same leaf moves and may reallocate those very bytes.
TEST(BlobOffsetsLeaf, ValueReadFromTheSameLeafCanBeWrittenBack)
{
    for (bool in_file : {false, true}) {
        // Freed nodes are unreadable: a value read from a node that
        // copy-on-write has freed crashes the write.
        FrozenAlloc alloc(size_t(64) << 20, FrozenAlloc::freed_unreadable);
        RefHolder parent;
        ArrayStringLong a(alloc, true);
        a.create();
        a.set_parent(&parent, 0);
        parent.ref = a.get_ref();
        std::vector<std::string> model = {"a", "a longer second value", "third"};
        for (const auto& v : model)
            a.add(v);
        // The second round runs the same writes on file nodes, where the first write frees the
        // very blob its source points into.
        if (in_file) {
            alloc.freeze();
            a.init_from_parent();
        }
        a.set(0, a.get(1)); // the source lies in the tail that moves up
        model[0] = model[1];
        a.insert(0, a.get(2)); // the source lies after the insertion point
        model.insert(model.begin(), model[2]);
        // Source and target are the same value, so nothing may change.
        a.set(2, a.get(2));
        for (int i = 0; i < 6; ++i) { // appends that grow the blob
            a.add(a.get(i % 3));
            model.push_back(model[i % 3]);
        }
        a.set(model.size() - 1, a.get(0)); // the source lies before a shrinking value
        model.back() = model[0];
        ASSERT_EQ(a.size(), model.size());
        for (size_t i = 0; i < model.size(); ++i)
            EXPECT_EQ(a.get(i), StringData(model[i])) << in_file << " " << i;
    }

    ArrayBinary b(Allocator::get_default());
    b.create();
    b.add(BinaryData("xy", 2));
    b.add(BinaryData("a value that is longer", 22), true);
    // The value read is 23 bytes, its zero byte included, and this write adds none. The insert
    // after it asks for a zero byte again, which makes 24.
    b.set(0, b.get(1));
    b.insert(0, b.get(1), true);
    EXPECT_EQ(b.get(0), BinaryData("a value that is longer\0\0", 24));
    EXPECT_EQ(b.get(1), BinaryData("a value that is longer\0", 23));
    EXPECT_EQ(b.get(2), BinaryData("a value that is longer\0", 23));
    b.destroy_deep();
}

namespace {

// The two blob-offsets leaves behind one set of calls, values stored as given.
std::unique_ptr<ArrayStringLong> new_leaf(Allocator& alloc, StringData)
{
    return std::make_unique<ArrayStringLong>(alloc, true);
}
// The unnamed second parameter only selects the overload, so a template can ask for the leaf that
// belongs to its value type.
std::unique_ptr<ArrayBinary> new_leaf(Allocator& alloc, BinaryData)
{
    return std::make_unique<ArrayBinary>(alloc);
}
void add_value(ArrayStringLong& a, StringData v)
{
    a.add(v);
}
void add_value(ArrayBinary& a, BinaryData v)
{
    // No zero byte is added, so a binary leaf gives back exactly the bytes in the model, as the
    // string leaf does.
    a.add(v, false);
}
void set_value(ArrayStringLong& a, size_t ndx, StringData v)
{
    a.set(ndx, v);
}
void set_value(ArrayBinary& a, size_t ndx, BinaryData v)
{
    a.set(ndx, v, false);
}
void insert_value(ArrayStringLong& a, size_t ndx, StringData v)
{
    a.insert(ndx, v);
}
void insert_value(ArrayBinary& a, size_t ndx, BinaryData v)
{
    a.insert(ndx, v, false);
}
ref_type split_with(ArrayStringLong& a, size_t ndx, StringData v, Array::TreeInsertState& state)
{
    return a.bptree_leaf_insert(ndx, v, state);
}
ref_type split_with(ArrayBinary& a, size_t ndx, BinaryData v, Array::TreeInsertState& state)
{
    return a.bptree_leaf_insert(ndx, v, false, state);
}

// Every way of writing a value that was read from the same leaf of the file.
template <class Value>
void write_back_into_a_file_leaf()
{
    // Each operation gets its own fresh file leaf, since only the first change to a file leaf
    // copies and frees the blob the source lies in.
    enum Op { set_other, set_part, insert, add, split };
    for (Op op : {set_other, set_part, insert, add, split}) {
        SCOPED_TRACE(int(op));
        FrozenAlloc alloc(size_t(64) << 20, FrozenAlloc::freed_unreadable);
        RefHolder parent;
        auto a = new_leaf(alloc, Value());
        a->create();
        a->set_parent(&parent, 0);
        std::vector<std::string> model;
        for (size_t i = 0; i < 1000; ++i) {
            model.push_back("value " + std::to_string(i));
            add_value(*a, Value(model.back().data(), model.back().size()));
        }
        freeze_leaf(alloc, *a, parent);
        switch (op) {
            case set_other:
                // "value 999" is 9 bytes and replaces the 7 bytes of "value 0", so the tail
                // holding the source has to move as well.
                set_value(*a, 0, a->get(999)); // a longer value into a shorter one
                model[0] = model[999];
                break;
            case set_part:
                // The source is a piece inside a stored value: bytes 6 and 7 of "value 12" are
                // "12". It does not start at a value's offset, so it cannot be found again by
                // index.
                set_value(*a, 500, Value(a->get(12).data() + 6, 2));
                model[500] = model[12].substr(6, 2);
                break;
            case insert:
                insert_value(*a, 0, a->get(998));
                model.insert(model.begin(), model[998]);
                break;
            case add:
                add_value(*a, a->get(3));
                model.push_back(model[3]);
                break;
            case split: {
                Array::TreeInsertState state;
                auto sibling = new_leaf(alloc, Value());
                // Value 20 lies in the part that moves to the sibling, while its copy has to end
                // the left leaf. The sibling receives old values 10 to 999, 990 of them.
                sibling->init_from_ref(split_with(*a, 10, a->get(20), state));
                EXPECT_EQ(sibling->size(), 990u);
                // Copied before the resize, which drops element 20 from the model.
                std::string v = model[20];
                model.resize(10);
                model.push_back(v);
                break;
            }
        }
        // Shows that file nodes really were freed during the write; without that the test would
        // not have put the source at risk.
        EXPECT_GT(alloc.read_only_frees, 0u);
        ASSERT_EQ(a->size(), model.size());
        for (size_t i = 0; i < model.size(); ++i)
            ASSERT_EQ(a->get(i), Value(model[i].data(), model[i].size())) << i;
    }
}

} // namespace

// In a leaf of the file, a value read from the leaf lies in the blob that
// copy-on-write frees; here freed nodes are unreadable.
TEST(BlobOffsetsLeaf, ValueReadFromAFileLeafSurvivesItsCopyOnWrite)
{
    write_back_into_a_file_leaf<StringData>();
    write_back_into_a_file_leaf<BinaryData>();
}
