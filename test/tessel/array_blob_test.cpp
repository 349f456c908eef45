/*
 * Checks how byte values are stored, changed and read back, both as single blobs and as leaves
 * whose rows refer to blobs. A value too long for one node is split into chunks and has to be read
 * piece by piece, which the contents() helpers do. Tests of copy-on-write build a leaf under a
 * parent that records its ref, freeze it, change it, and then compare refs to see what was copied.
 * Others damage a header before freezing, or make allocations fail, and check that the old bytes
 * stay whole or that the damage is marked.
 */
#include <tessel/array_binary.hpp>
#include <tessel/array_blob.hpp>
#include <tessel/array_blobs_big.hpp>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tessel/alloc_slab.hpp>

#include "support/frozen_alloc.hpp"

using namespace tessel;
using tessel::test::FrozenAlloc;
using tessel::test::freeze_leaf;
using tessel::test::IndexList;
using tessel::test::RefHolder;

namespace {

// The most bytes one blob node holds; a longer value becomes a node of refs to chunks.
constexpr size_t chunk = ArrayBlob::max_binary_size;

// Joins all the pieces of a blob, plain or chunked, including a terminating zero if one is stored.
std::string contents(const ArrayBlob& b)
{
    std::string out;
    size_t pos = 0;
    // get_at() moves pos to the start of the next piece and sets it to 0 after the last one. As 0
    // is also the start, the test must come after the read.
    do {
        BinaryData piece = b.get_at(pos);
        out.append(piece.data(), piece.size());
    } while (pos != 0);
    return out;
}

// The value of the row, read piece by piece, as a chunked one must be.
std::string contents(const ArrayBigBlobs& a, size_t ndx)
{
    std::string out;
    size_t pos = 0;
    do {
        BinaryData piece = a.get_at(ndx, pos);
        out.append(piece.data(), piece.size());
    } while (pos != 0);
    return out;
}

// The result points into s, so s must outlive its use; a temporary passed within a call lasts
// until that call is done.
BinaryData bd(const std::string& s)
{
    return BinaryData(s.data(), s.size());
}

} // namespace

TEST(ArrayBlob, ReplaceInsertsErasesAndAppends)
{
    // begin == end inserts, null data erases, and zero asks for a terminating zero byte. The
    // expected strings with such a byte give their length, or the constructor would stop at the
    // zero.
    struct Case {
        size_t begin, end;
        const char* data;
        bool zero;
        std::string expected;
    } cases[] = {
        {5, 5, "!", false, "hello!world"},
        {0, 0, ">", false, ">helloworld"},
        {10, 10, "", true, std::string("helloworld\0", 11)},
        {2, 4, nullptr, false, "heoworld"},
        {0, 10, "xy", true, std::string("xy\0", 3)},
        {5, 10, "WORLDS", false, "helloWORLDS"},
        {0, 10, nullptr, false, ""},
    };
    for (const auto& c : cases) {
        ArrayBlob b(Allocator::get_default());
        b.create();
        b.add("helloworld", 10);
        // strlen() must not be given the null pointer of the erasing cases.
        ref_type r = b.replace(c.begin, c.end, c.data, c.data ? std::strlen(c.data) : 0, c.zero);
        // No result is longer than 11 bytes, so the writable node is changed in place and its ref
        // stays.
        EXPECT_EQ(r, b.get_ref());
        EXPECT_EQ(contents(b), c.expected) << c.begin << " " << c.end;
        EXPECT_EQ(Array::get_size_from_header(b.get_header()), c.expected.size());
        b.destroy();
    }
}

TEST(ArrayBlob, EqualBytesLeaveFileBlobShared)
{
    FrozenAlloc alloc;
    RefHolder parent;
    ArrayBlob b(alloc);
    b.create();
    b.set_parent(&parent, 0);
    b.add("abcdef", 6, true);
    freeze_leaf(alloc, b, parent);
    ref_type frozen = b.get_ref();

    EXPECT_EQ(b.replace(2, 4, "cd", 2), frozen);
    // The stored value is seven bytes, the six letters and the zero. The replacement supplies six
    // and asks for the zero, so the bytes come out equal and nothing is copied.
    EXPECT_EQ(b.replace(0, 7, "abcdef", 6, true), frozen);
    EXPECT_EQ(parent.updates, 0u);

    ref_type r = b.replace(2, 4, "CD", 2);
    EXPECT_NE(r, frozen);
    EXPECT_EQ(parent.ref, r);
    EXPECT_EQ(contents(b), std::string("abCDef\0", 7));
}

TEST(ArrayBlob, GrowingPastTheLimitMakesChunks)
{
    ArrayBlob b(Allocator::get_default());
    b.create();
    std::string big(chunk - 10, 'a');
    b.add(big.data(), big.size());
    std::string tail(30, 'b');
    ref_type old_ref = b.get_ref();
    // The blob has no parent to be told of the new top node, so the returned ref is the way to
    // reach it. Of the 30 new bytes, 10 fill the first chunk and 20 start a second.
    ref_type r = b.add(tail.data(), tail.size());
    ASSERT_NE(r, old_ref);
    ArrayBlob bb(Allocator::get_default());
    bb.init_from_ref(r);
    ASSERT_TRUE(bb.is_big());
    // For a chunked blob size() counts the chunks, while blob_size() counts the bytes of the
    // value.
    ASSERT_EQ(bb.size(), 2u);
    EXPECT_EQ(bb.blob_size(), chunk + 20);

    size_t pos = 0;
    BinaryData first = bb.get_at(pos);
    EXPECT_EQ(first.size(), chunk);
    EXPECT_EQ(pos, chunk);
    EXPECT_EQ(first[chunk - 11], 'a');
    EXPECT_EQ(first[chunk - 10], 'b');
    BinaryData second = bb.get_at(pos);
    EXPECT_EQ(second.size(), 20u);
    EXPECT_EQ(pos, 0u);
    EXPECT_EQ(std::string(second.data(), 20), std::string(20, 'b'));

    // Five bytes past the end. The piece is empty but not null, and pos goes back to 0, so a
    // reading loop ends here too.
    pos = chunk + 25;
    BinaryData past = bb.get_at(pos);
    EXPECT_FALSE(past.is_null());
    EXPECT_EQ(past.size(), 0u);
    EXPECT_EQ(pos, 0u);

    // Appending more fills the last chunk first.
    bb.add(tail.data(), tail.size());
    EXPECT_EQ(bb.blob_size(), chunk + 50);
    EXPECT_EQ(bb.size(), 2u);
    EXPECT_EQ(contents(bb), big + tail + tail);

    // Replacing everything with a short value leaves a plain blob.
    ref_type plain = bb.replace_big(0, bb.blob_size(), "xyz", 3, true);
    // The chunked node has been replaced, so the result is opened by the returned ref, and it is
    // this one that is destroyed.
    ArrayBlob p(Allocator::get_default());
    p.init_from_ref(plain);
    EXPECT_FALSE(p.is_big());
    EXPECT_EQ(contents(p), std::string("xyz\0", 4));
    p.destroy();
}

// A blob of the file whose header says it holds its value in chunks while
// it holds the bytes themselves: a change of it is refused, its node left
// as it was, instead of counting bytes as chunks.
TEST(ArrayBlob, ChangeOfAPlainBlobFlaggedAsChunksIsRefused)
{
    struct Case {
        const char* what;
        std::function<void(ArrayBlob&)> change;
    } cases[] = {
        {"append", [](ArrayBlob& b) { b.add("xyz", 3); }},
        {"replace all the bytes its leaf counts", [](ArrayBlob& b) { b.replace_big(0, 30, "xyz", 3); }},
        {"erase", [](ArrayBlob& b) { b.erase(0, 30); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FrozenAlloc alloc;
        ArrayBlob b(alloc);
        b.create();
        std::string bytes(30, 'a');
        ref_type ref = b.add(bytes.data(), bytes.size());
        char* header = alloc.translate(ref);
        // Sets the bit that is_big() reads, while the node still holds 30 plain bytes. It has to
        // be done before the freeze, after which the node cannot be written.
        header[4] |= 0x20;
        alloc.freeze();
        // A copy of the whole node with its header, to show that the refused change altered no
        // byte of it.
        std::string before(header, Array::get_byte_size_from_header(header));

        ArrayBlob damaged(alloc);
        damaged.init_from_ref(ref);
        ASSERT_TRUE(damaged.is_big());
        EXPECT_THROW(c.change(damaged), InvalidDatabase);
        EXPECT_TRUE(alloc.met_damage());
        EXPECT_EQ(std::string(header, before.size()), before);
    }
}

// A plain blob's header whose width type was damaged: its size still says
// many bytes while the node, so read, holds none past the header (its extent,
// checked against the file, is 8 bytes). Each reader of the bytes reads
// within the node and marks the transaction instead of reading past it.
TEST(ArrayBlob, ABlobWhoseWidthTypeDisagreesWithItsSizeIsReadWithinItsNode)
{
    // Turns the blob's header into one that contradicts itself, keeping the bits above the lowest
    // five. Elements of width 0 take no space, so whatever the size says, the node counts as its 8
    // header bytes alone. Must run before the leaf is frozen.
    auto damage = [](FrozenAlloc& alloc, ref_type blob) {
        char* header = alloc.translate(blob);
        header[4] = char((header[4] & ~0x1F) | (Array::wtype_Bits << 3)); // width 0
        Array::set_header_size(12845312, header);
        ASSERT_EQ(Array::get_byte_size_from_header(header), 8u);
    };
    {
        SCOPED_TRACE("a value of its own blob");
        FrozenAlloc alloc;
        RefHolder parent;
        ArrayBigBlobs a(alloc, false);
        a.create();
        a.set_parent(&parent, 0);
        a.add(BinaryData("hello", 5));
        damage(alloc, a.get_as_ref(0).unchecked());
        freeze_leaf(alloc, a, parent);
        EXPECT_TRUE(a.get(0).is_null());
        EXPECT_TRUE(alloc.met_damage());
        // The mark stays until it is cleared, so it is dropped before the next read.
        alloc.forget_damage();
        size_t pos = 0;
        EXPECT_EQ(a.get_at(0, pos).size(), 0u);
    }
    {
        SCOPED_TRACE("values side by side in one blob");
        FrozenAlloc alloc;
        RefHolder parent;
        ArrayBinary a(alloc);
        a.create();
        a.set_parent(&parent, 0);
        a.add(BinaryData("hello", 5));
        a.add(BinaryData("world", 5));
        // Both values lie in the one blob that slot 1 refers to, so this damage affects every row.
        damage(alloc, a.get_as_ref(1).unchecked());
        freeze_leaf(alloc, a, parent);
        EXPECT_TRUE(a.get(1).is_null());
        EXPECT_TRUE(alloc.met_damage());
        alloc.forget_damage();
        // The static reader works from the header without an accessor and has to make the same
        // check; the mark was cleared above, so the one found below comes from this read.
        EXPECT_TRUE(ArrayBinary::get_from_header(MemRef(alloc.translate(a.get_ref()), a.get_ref()), 0, alloc).is_null());
        EXPECT_TRUE(alloc.met_damage());
    }
}

TEST(ArrayBlob, FailedConversionLeavesOldValueWhole)
{
    // Together the two strings are 2 * chunk + 90 bytes, so the append has to turn the plain blob
    // into three chunks, which takes several allocations.
    std::string big(chunk - 10, 'a');
    std::string tail(chunk + 100, 'b');
    // Each round lets the failure come at a later allocation. A round in which the append gets
    // through checks the finished value instead.
    for (size_t fail_at = 1; fail_at <= 4; ++fail_at) {
        FrozenAlloc alloc(size_t(128) << 20);
        RefHolder parent;
        ArrayBlob b(alloc);
        b.create();
        b.set_parent(&parent, 0);
        b.add(big.data(), big.size());
        // Set by hand, so that the parent names the old blob before the append is tried.
        parent.ref = b.get_ref();
        alloc.fail_after(fail_at);
        bool failed = false;
        ref_type r = 0;
        try {
            r = b.add(tail.data(), tail.size());
        }
        catch (const std::bad_alloc&) {
            failed = true;
        }
        alloc.fail_after(0);
        ArrayBlob check(alloc);
        // After a failure the value is looked up through the parent, as a later reader would: it
        // must still lead to the plain blob with its old bytes.
        if (failed) {
            check.init_from_ref(parent.ref);
            EXPECT_FALSE(check.is_big()) << fail_at;
            EXPECT_EQ(contents(check), big) << fail_at;
        }
        else {
            check.init_from_ref(r);
            EXPECT_EQ(contents(check), big + tail);
            EXPECT_EQ(check.size(), 3u);
        }
    }
}

TEST(ArrayBigBlobs, NullEmptyAndValuesAreDistinct)
{
    ArrayBigBlobs a(Allocator::get_default(), true);
    a.create();
    // The flag asks for a terminating zero. The four rows are a null with ref 0, an empty string
    // of one byte, "abc" with its zero, and an empty binary of no bytes.
    a.add(BinaryData(), true);
    a.add(BinaryData("", 0), true);
    a.add(BinaryData("abc", 3), true);
    a.add(BinaryData("", 0), false);
    EXPECT_EQ(a.get_as_ref(0).unchecked(), 0u);
    EXPECT_TRUE(a.get(0).is_null());
    EXPECT_EQ(a.get(1).size(), 1u); // the string's zero byte
    EXPECT_EQ(a.get(2), BinaryData("abc\0", 4));
    EXPECT_FALSE(a.get(3).is_null());
    EXPECT_EQ(a.get(3).size(), 0u);
    EXPECT_EQ(ArrayBigBlobs::get_from_header(a.get_mem(), 2, a.get_alloc()), BinaryData("abc\0", 4));

    // A search as a string takes the stored zero into account. The empty value thus finds row 1 as
    // a string and row 3 as a binary, and "abc" as a binary finds nothing, since row 2 holds four
    // bytes.
    struct Case {
        BinaryData value;
        bool is_string;
        size_t begin, expected;
    } cases[] = {
        {BinaryData(), true, 0, 0},      {BinaryData(), true, 1, npos},
        {BinaryData("", 0), true, 0, 1}, {BinaryData("", 0), false, 0, 3},
        {BinaryData("abc", 3), true, 0, 2}, {BinaryData("abc", 3), false, 0, npos},
        {BinaryData("abc", 3), true, 3, npos},
    };
    for (const auto& c : cases)
        EXPECT_EQ(a.find_first(c.value, c.is_string, c.begin), c.expected) << c.value << " " << c.is_string;
    IndexList found;
    // The 5 is added to the matching row, so row 1 is reported as 6.
    a.find_all(found, BinaryData("", 0), true, 5);
    EXPECT_EQ(found.values, std::vector<int64_t>{6});
    a.destroy_deep();
}

TEST(ArrayBigBlobs, SettingNullFreesAndValueCreates)
{
    FrozenAlloc alloc;
    ArrayBigBlobs a(alloc, true);
    a.create();
    a.add(BinaryData("abc", 3));
    a.add(BinaryData());
    // Counted here so that setting null can be shown to free exactly one node, the blob of the
    // value.
    size_t frees = alloc.frees;
    a.set(0, BinaryData());
    EXPECT_EQ(alloc.frees, frees + 1);
    EXPECT_TRUE(a.is_null(0));
    // The row was null and had no blob to change, so this has to create one.
    a.set(1, BinaryData("xy", 2));
    EXPECT_EQ(a.get(1), BinaryData("xy", 2));
    a.set(1, BinaryData("a longer value", 14));
    EXPECT_EQ(a.get(1), BinaryData("a longer value", 14));
    a.erase(0);
    EXPECT_EQ(a.size(), 1u);
    EXPECT_EQ(a.get(0), BinaryData("a longer value", 14));
}

TEST(ArrayBigBlobs, EqualValueInFileKeepsRefs)
{
    FrozenAlloc alloc;
    RefHolder parent;
    ArrayBigBlobs a(alloc, false);
    a.create();
    a.set_parent(&parent, 0);
    a.add(BinaryData("hello", 5), true);
    a.add(BinaryData("world", 5), true);
    freeze_leaf(alloc, a, parent);
    ref_type leaf = a.get_ref();
    ref_type blob = a.get_as_ref(0).unchecked();

    a.set(0, BinaryData("hello", 5), true);
    EXPECT_EQ(a.get_ref(), leaf);
    EXPECT_EQ(a.get_as_ref(0).unchecked(), blob);

    // The new bytes go to another blob, so the row's ref changes; that means the frozen leaf is
    // copied as well, and the parent is told.
    a.set(0, BinaryData("HELLO", 5), true);
    EXPECT_NE(a.get_as_ref(0).unchecked(), blob);
    EXPECT_EQ(parent.ref, a.get_ref());
    EXPECT_EQ(a.get(0), BinaryData("HELLO\0", 6));
    EXPECT_EQ(a.get(1), BinaryData("world\0", 6));
}

// In a leaf of the file, a value read from the leaf lies in one of the
// leaf's blobs, which copy-on-write may free before the value is written;
// here freed nodes are unreadable.
TEST(ArrayBigBlobs, ValueReadFromAFileLeafCanBeWrittenBack)
{
    enum Op { set_other, set_own_part, insert, add, split };
    for (Op op : {set_other, set_own_part, insert, add, split}) {
        SCOPED_TRACE(int(op));
        FrozenAlloc alloc(size_t(64) << 20, FrozenAlloc::freed_unreadable);
        RefHolder parent;
        ArrayBigBlobs a(alloc, true);
        a.create();
        a.set_parent(&parent, 0);
        std::vector<std::string> model;
        // A thousand rows fill the leaf, which the split case below needs.
        for (size_t i = 0; i < 1000; ++i) {
            model.push_back("value " + std::to_string(i));
            a.add(bd(model.back()));
        }
        freeze_leaf(alloc, a, parent);
        switch (op) {
            case set_other:
                a.set(0, a.get(999));
                model[0] = model[999];
                break;
            case set_own_part:
                // Skips the six characters of "value ", so the row is set to "500", a part of the
                // very blob being replaced.
                a.set(500, BinaryData(a.get(500).data() + 6, 3));
                model[500] = model[500].substr(6, 3);
                break;
            case insert:
                a.insert(0, a.get(998));
                model.insert(model.begin(), model[998]);
                break;
            case add:
                a.add(a.get(3));
                model.push_back(model[3]);
                break;
            case split: {
                Array::TreeInsertState state;
                ArrayBigBlobs sibling(alloc, true);
                // Rows 10 to 999 move to the sibling, 990 in all, among them row 20, from which
                // the new value is read. The leaf keeps ten rows and the new one.
                sibling.init_from_ref(a.bptree_leaf_insert(10, a.get(20), false, state));
                EXPECT_EQ(sibling.size(), 990u);
                // Copied first, because the resize drops this entry from the model.
                std::string v = model[20];
                model.resize(10);
                model.push_back(v);
                break;
            }
        }
        // Without a freed node of the file the case would not have put the value at risk, and the
        // comparison below would prove little.
        EXPECT_GT(alloc.read_only_frees, 0u);
        ASSERT_EQ(a.size(), model.size());
        for (size_t i = 0; i < model.size(); ++i)
            ASSERT_EQ(a.get(i), bd(model[i])) << i;
    }
}

TEST(ArrayBigBlobs, ChunkedValueIsReadPieceByPiece)
{
    // The heap keeps no mark: a file's allocator does.
    SlabAlloc file_alloc;
    file_alloc.attach_empty();
    ArrayBigBlobs a(file_alloc, true);
    a.create();
    std::string value(chunk + 5, 'q');
    // Marks the first byte of the second chunk, so that a piece lost or joined at the wrong place
    // shows.
    value[chunk] = 'r';
    a.add(bd(value), true);
    // No single piece to show: it reads as null, which nothing takes for the
    // value, while the leaf still knows it holds one. Only the histories
    // store such values, and read them by piece: a plain read of one is
    // damage, and marks.
    Allocator& alloc = a.get_alloc();
    EXPECT_TRUE(a.get(0).is_null());
    EXPECT_TRUE(alloc.met_damage());
    alloc.forget_damage();
    // Goes by the row's ref and not by its bytes, so it needs no single piece and leaves no mark.
    EXPECT_FALSE(a.is_null(0));
    EXPECT_EQ(contents(a, 0), value + std::string(1, '\0'));
    EXPECT_FALSE(alloc.met_damage());

    // Replacing a chunked value with a short one, and back.
    a.set(0, BinaryData("s", 1), false);
    EXPECT_EQ(a.get(0), BinaryData("s", 1));
    a.set(0, bd(value), false);
    EXPECT_TRUE(a.get(0).is_null());
    alloc.forget_damage();
    a.destroy_deep();
}

// A value set over a short one, past the chunk limit in force (as the
// histories write theirs), takes the row whole: the leaf names the new
// chunked value, the old blob is freed, the neighbours keep theirs.
TEST(ArrayBigBlobs, SettingAValuePastTheChunkLimitOverAShortOneStoresItWhole)
{
    // A letter at every 97th byte, changing with the position, makes chunks that are swapped,
    // repeated or dropped visible.
    std::string long_value(5000, 'L');
    for (size_t i = 0; i < long_value.size(); i += 97)
        long_value[i] = char('a' + i % 26);
    for (bool add_zero_term : {false, true}) {
        SCOPED_TRACE(add_zero_term);
        ArrayBigBlobs a(Allocator::get_default(), true);
        a.create();
        a.add(bd("a short value"));
        a.add(bd("its neighbour"));
        {
            // The limit of 1000 holds only inside this block, so the 5000 bytes need five chunks,
            // and a sixth when the zero is added.
            ArrayBlob::ChunkLimitScope scope(1000);
            a.set(0, bd(long_value), add_zero_term);
        }
        std::string read = contents(a, 0);
        // Compared inside EXPECT_TRUE so that a failure prints the length and the first 40 bytes,
        // not two strings of 5000.
        EXPECT_TRUE(read == (add_zero_term ? long_value + std::string(1, '\0') : long_value))
            << read.size() << " bytes read: " << read.substr(0, 40);
        EXPECT_EQ(a.get(1), bd("its neighbour"));
        a.destroy_deep();
    }
}

TEST(ArrayBigBlobs, SplitMovesRefsOnly)
{
    // 400 splits the full leaf in the middle; 1000 is its end, where only the new value goes to
    // the sibling.
    for (size_t ndx : {size_t(400), size_t(1000)}) {
        FrozenAlloc alloc;
        ArrayBigBlobs a(alloc, true);
        a.create();
        for (size_t i = 0; i < 1000; ++i)
            a.add(i % 5 == 0 ? BinaryData() : bd(std::to_string(i)));
        std::vector<ref_type> refs;
        for (size_t i = 0; i < 1000; ++i)
            refs.push_back(a.get_as_ref(i).unchecked());
        // Taken before the split, to count just the allocations the split makes.
        size_t allocs = alloc.alloc_count;
        Array::TreeInsertState state;
        ref_type sib_ref = a.bptree_leaf_insert(ndx, BinaryData("new", 3), false, state);
        ArrayBigBlobs sib(alloc, true);
        sib.init_from_ref(sib_ref);
        EXPECT_EQ(state.split_size, 1001u);
        EXPECT_LT(alloc.alloc_count - allocs, 20u); // node growth only; no value was copied
        if (ndx == 400) {
            EXPECT_EQ(state.split_offset, 401u);
            ASSERT_EQ(a.size(), 401u);
            ASSERT_EQ(sib.size(), 600u);
            // The same refs, nulls included, prove that the blobs themselves stayed where they
            // were.
            for (size_t i = 0; i < 600; ++i)
                ASSERT_EQ(sib.get_as_ref(i).unchecked(), refs[400 + i]);
            EXPECT_EQ(a.get(400), BinaryData("new", 3));
            EXPECT_EQ(a.get_as_ref(399).unchecked(), refs[399]);
        }
        else {
            EXPECT_EQ(state.split_offset, 1000u);
            ASSERT_EQ(sib.size(), 1u);
            EXPECT_EQ(sib.get(0), BinaryData("new", 3));
        }
    }
}
