/*
 * Tests the array node accessor against plain vectors and raw bytes: header and payload layout,
 * widening, copy-on-write, leaf splits, deep freeing, cloning, slicing and writing to a stream.
 * The tests mostly share one pattern: a test allocator hands out refs, nodes are built through the
 * accessor, and the result is checked through the accessor, the header and an independent decoder.
 * File memory is imitated by building nodes first and then calling freeze(), which raises the
 * baseline above them; accessors attached afterwards see read-only nodes. Failures are injected
 * through an allocation countdown or a parent that throws, and the tests then count live blocks.
 */
#include <tessel/array.hpp>

#include <tessel/impl/array_writer.hpp>
#include <tessel/impl/output_stream.hpp>
#include <tessel/alloc_slab.hpp>
#include <tessel/util/backtrace.hpp>

#include "support/fatal_report.hpp"
#include "support/frozen_alloc.hpp"
#include "support/random_seed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tessel;

namespace {

// A heap allocator with a movable baseline and refs it hands out itself, so
// tests can make "file" nodes (below the baseline, marker over the capacity
// bytes), choose how large refs are, make any allocation fail, and see every
// free. Frees of unknown refs are test failures.
class TestAllocator : public Allocator {
public:
    // The baseline starts at the first ref handed out, so no node lies below it and new nodes are
    // writable until freeze() raises it.
    TestAllocator() { m_baseline = 8; }
    ~TestAllocator() override = default;

    // Everything allocated so far becomes read-only file memory, with the
    // marker word over the first four header bytes as a file writer leaves it.
    void freeze()
    {
        // Refs are handed out in rising order, so the next ref separates the nodes that exist now
        // from later ones. In FrozenTree three 128-byte nodes take refs 8, 136 and 264, and the
        // baseline becomes 392.
        m_baseline = m_next;
        // The marker overwrites the three capacity bytes and byte 3. From here on the capacity in
        // these headers reads as 0x414141 * 8, so a frozen node's real block size is known only to
        // m_blocks.
        for (auto& [ref, block] : m_blocks)
            std::memset(block.data.get(), 0x41, 4);
    }
    // Taking the maximum means the counter can't go backwards, so a ref is not handed out twice.
    // Callers pass multiples of 8, because an odd number stored in a node of refs would be read as
    // a tagged integer.
    void set_next_ref(ref_type ref) { m_next = std::max(m_next, ref); }
    // The allocation n allocations from now fails (0: the next one).
    void fail_in(int n) { m_fail_in = n; }
    void dont_fail() { m_fail_in = -1; }

    size_t live_blocks() const { return m_blocks.size(); }
    // Unlike block_size(), which throws for a ref that is not in the map, this may be asked about
    // a freed ref.
    bool is_live(ref_type ref) const { return m_blocks.count(ref) != 0; }
    size_t block_size(ref_type ref) const { return m_blocks.at(ref).size; }
    size_t allocations() const { return m_allocations; }
    // Freed refs in the order of the frees, including those made inside do_realloc().
    const std::vector<ref_type>& freed() const { return m_freed; }

protected:
    void verify() const override {}

    MemRef do_alloc(size_t size) override
    {
        EXPECT_EQ(size % 8, 0u);
        // The countdown works on calls: after fail_in(1) the next allocation finds 1, lowers it to
        // 0 and succeeds, and the one after it finds 0 and throws.
        if (m_fail_in == 0) {
            // Disarming before the throw makes the failure happen once, so a test can repeat the
            // same operation and expect success without calling dont_fail().
            m_fail_in = -1;
            throw util::ExceptionWithBacktrace<std::bad_alloc>();
        }
        if (m_fail_in > 0)
            --m_fail_in;
        // Counted after the failure check, so allocations() gives the number of blocks really
        // handed out.
        ++m_allocations;
        ref_type ref = m_next;
        // A ref is a key into m_blocks and not an address. Advancing by the size rounded up to 8
        // keeps the refs multiples of 8 and the ranges of two blocks apart.
        m_next += (size + 7) & ~size_t(7);
        Block block{std::make_unique<char[]>(size), size};
        std::memset(block.data.get(), 0xCD, size); // not zero, like real memory
        // Moving the Block into the map moves the owning pointer but not the characters it owns,
        // so this address stays valid until the entry is erased.
        char* addr = block.data.get();
        m_blocks.emplace(ref, std::move(block));
        return MemRef(addr, ref);
    }

    MemRef do_realloc(ref_type ref, const char* addr, size_t old_size, size_t new_size) override
    {
        // The new block comes first: if this throws, the old block is still in place and still
        // owned by the caller. A move therefore counts as one allocation and one free, and can be
        // made to fail like any other allocation.
        MemRef mem = do_alloc(new_size);
        // The copy has to precede do_free(), which releases the memory addr points into. The
        // smaller of the two sizes bounds it, so neither block is overrun when growing or
        // shrinking.
        std::memcpy(mem.get_addr(), addr, std::min(old_size, new_size));
        do_free(ref, addr);
        return mem;
    }

    void do_free(ref_type ref, const char* addr) noexcept override
    {
        auto i = m_blocks.find(ref);
        // Ref and address must both match, which also catches a live ref paired with the address
        // of some other block. The failure is recorded and nothing is erased, since a noexcept
        // function can't report it by throwing.
        if (i == m_blocks.end() || i->second.data.get() != addr) {
            ADD_FAILURE() << "free of unknown ref " << ref;
            return;
        }
        m_blocks.erase(i);
        m_freed.push_back(ref);
    }

    char* do_translate(ref_type ref) const noexcept override
    {
        auto i = m_blocks.find(ref);
        if (i == m_blocks.end()) {
            ADD_FAILURE() << "translate of unknown ref " << ref;
            return nullptr;
        }
        return i->second.data.get();
    }

private:
    struct Block {
        std::unique_ptr<char[]> data;
        size_t size;
    };
    // The live blocks by ref. An entry owns its memory, so blocks a test leaves behind are
    // released with the allocator.
    std::map<ref_type, Block> m_blocks;
    // Starting at 8 keeps 0 free to mean "no node", as the empty entries in the trees below rely
    // on.
    ref_type m_next = 8;
    // Allocations left before the failure; -1 means that none is armed.
    int m_fail_in = -1;
    size_t m_allocations = 0;
    std::vector<ref_type> m_freed;
};

// Holds a root node's ref, as a column or table would.
class RootHolder : public ArrayParent {
public:
    ref_type ref = 0;
    // Counts successful updates, so a test can tell that the new root was published once, and not
    // merely that the ref differs.
    int updates = 0;
    bool fail = false;

    void update_child_ref(size_t, ref_type new_ref) override
    {
        // Throwing before ref is assigned leaves the holder naming the old node, which is the
        // state a failed publication must be able to return to.
        if (fail)
            throw util::ExceptionWithBacktrace<std::bad_alloc>();
        ref = new_ref;
        ++updates;
    }
    // The slot index is ignored: the holder has one slot, and init_from_parent() on a node
    // attached to it gets this ref.
    ref_type get_child_ref(size_t) const noexcept override { return ref; }
    std::pair<ref_type, size_t> get_parent_info(size_t) const noexcept override { return {0, 0}; }
};

// Element i of a payload, decoded from the byte layout the file format fixes,
// independently of the accessor's code.
int64_t decode(const char* payload, size_t width, size_t i)
{
    // Widths below 8 are unsigned and packed from the low bits of each byte upwards; from 8 on,
    // elements are signed and little-endian. Going byte by byte, the result doesn't depend on the
    // host's byte order or on alignment.
    auto d = reinterpret_cast<const uint8_t*>(payload);
    switch (width) {
        case 0: return 0;
        case 1: return (d[i / 8] >> (i % 8)) & 1;
        // Example: byte 0x39 is 00 11 10 01 in binary, so elements 0 to 3 are 1, 2, 3 and 0.
        case 2: return (d[i / 4] >> (2 * (i % 4))) & 3;
        case 4: return (d[i / 2] >> (4 * (i % 2))) & 15;
        case 8: return int8_t(d[i]);
        // The bytes are joined as unsigned first and then reinterpreted: 0xFE 0xFF gives 0xFFFE,
        // which is -2.
        case 16: return int16_t(uint16_t(d[2 * i] | d[2 * i + 1] << 8));
        case 32: {
            uint32_t v = 0;
            // Runs from the highest byte down, so each shift makes room for the next lower byte:
            // 0x78 0x56 0x34 0x12 becomes 0x12345678.
            for (int b = 3; b >= 0; --b)
                v = v << 8 | d[4 * i + size_t(b)];
            return int32_t(v);
        }
        default: {
            uint64_t v = 0;
            for (int b = 7; b >= 0; --b)
                v = v << 8 | d[8 * i + size_t(b)];
            return int64_t(v);
        }
    }
}

// The eight header bytes as stored: three bytes of capacity in units of 8 bytes, highest first, a
// fourth byte, the flags with the width code in the low three bits, and three bytes of size.
std::vector<uint8_t> header_bytes(const Array& a)
{
    auto h = reinterpret_cast<const uint8_t*>(a.get_header());
    return std::vector<uint8_t>(h, h + 8);
}

// Reads through the accessor alone, so it also serves frozen nodes and nodes whose raw layout is
// not the point of the test. An empty node gives an empty vector.
std::vector<int64_t> elements(const Array& a)
{
    std::vector<int64_t> v;
    for (size_t i = 0; i < a.size(); ++i)
        v.push_back(a.get(i));
    return v;
}

// Checks that the accessor, the header and the raw payload agree with model.
void expect_node(const Array& a, const std::vector<int64_t>& model)
{
    const char* header = a.get_header();
    // The sizes are compared first because the loop below indexes node and model with the same i.
    // These ASSERTs return from this helper alone, so a caller that must stop as well has to wrap
    // the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(a.size(), model.size());
    ASSERT_EQ(Array::get_size_from_header(header), model.size());
    // The accessor keeps its own width, so a widening that updated just one of the two places
    // shows up here.
    ASSERT_EQ(Array::get_width_from_header(header), a.get_width());
    for (size_t i = 0; i < model.size(); ++i) {
        ASSERT_EQ(a.get(i), model[i]) << "at " << i;
        ASSERT_EQ(decode(header + 8, a.get_width(), i), model[i]) << "raw at " << i;
        ASSERT_EQ(Array::get(header, i), model[i]) << "from header at " << i;
    }
}

// A new node holding values, built by appending.
struct Node : Array {
    // Starts at width 0 and widens as values arrive, ending at the widest width any value needs.
    // The accessor doesn't free its block when it goes out of scope: FrozenTree relies on that,
    // and other tests call destroy().
    Node(Allocator& alloc, const std::vector<int64_t>& values, Type type = type_Normal)
        : Array(alloc)
    {
        create(type);
        for (int64_t v : values)
            add(v);
    }
};

// --- Header, creation and sizes ---

TEST(ArrayHeader, EmptyNodesHaveTheFixedHeaderBytes)
{
    TestAllocator alloc;
    Array refs(alloc);
    refs.create(Array::type_HasRefs);
    // 0x10 in the third byte is a capacity of 16 units of 8 bytes, or 128. 0x40 is the refs flag,
    // and a width code of 0 stands for width 0.
    EXPECT_EQ(header_bytes(refs), (std::vector<uint8_t>{0x00, 0x00, 0x10, 0x00, 0x40, 0x00, 0x00, 0x00}));
    EXPECT_EQ(alloc.block_size(refs.get_ref()), 128u);

    Array inner(alloc);
    inner.create(Array::type_InnerBptreeNode, true);
    // 0xE0 joins the inner-node flag 0x80, the refs flag 0x40 and the context flag 0x20. An inner
    // B+tree node is thus a node of refs as well.
    EXPECT_EQ(header_bytes(inner), (std::vector<uint8_t>{0x00, 0x00, 0x10, 0x00, 0xE0, 0x00, 0x00, 0x00}));
    EXPECT_TRUE(inner.is_inner_bptree_node());
    EXPECT_TRUE(inner.has_refs());
    EXPECT_TRUE(inner.get_context_flag());

    inner.set_type(Array::type_Normal);
    EXPECT_EQ(uint8_t(inner.get_header()[4]), 0x20); // context flag stays
    EXPECT_FALSE(inner.has_refs());
    refs.destroy();
    inner.destroy();
    EXPECT_EQ(alloc.live_blocks(), 0u);
}

TEST(ArrayHeader, CreateFillsEveryElementAtTheNarrowestWidth)
{
    TestAllocator alloc;
    // The value 5 needs 4 bits, whose code is 3. Three such elements fill 12 bits: one byte 0x55
    // and the low half of the next. The content is 10 bytes, yet the block gets the minimum of
    // 128.
    MemRef mem = Array::create(Array::type_Normal, false, Array::wtype_Bits, 3, 5, alloc);
    auto h = reinterpret_cast<const uint8_t*>(mem.get_addr());
    EXPECT_EQ(h[4], 0x03);
    EXPECT_EQ(Array::get_size_from_header(mem.get_addr()), 3u);
    EXPECT_EQ(Array::get_capacity_from_header(mem.get_addr()), 128u);
    EXPECT_EQ(h[8], 0x55);
    EXPECT_EQ(h[9] & 0x0F, 5);
    EXPECT_EQ(h[9] >> 4, 0xC); // untouched allocator bytes past the last element

    struct Case {
        int64_t value;
        size_t size;
        size_t width;
    };
    // One case for each width that create() can start with, apart from 4, which is checked above.
    // -7 takes 8 bits although it is small, because the narrower widths hold no negative numbers.
    // The last case needs 8 + 160 bytes and so exceeds the minimum capacity.
    for (Case c : {Case{0, 2000, 0}, Case{1, 13, 1}, Case{3, 9, 2}, Case{-7, 33, 8}, Case{1000, 70, 16},
                   Case{-100000, 3, 32}, Case{int64_t(1) << 40, 20, 64}}) {
        SCOPED_TRACE(c.value);
        Array a(alloc);
        a.init_from_mem(Array::create(Array::type_Normal, false, Array::wtype_Bits, c.size, c.value, alloc));
        EXPECT_EQ(a.get_width(), c.width);
        expect_node(a, std::vector<int64_t>(c.size, c.value));
        EXPECT_GE(Array::get_capacity_from_header(a.get_header()), 128u);
        a.destroy();
    }
}

TEST(ArraySizes, ByteAndItemCounts)
{
    Array a(Allocator::get_default());
    a.create(Array::type_Normal);
    // Elements of width 0 take no room, so the count has no limit. For the others it is the bits
    // after the 8-byte header divided by the width: 120 * 8 / 64 = 15 and 120 * 8 / 1 = 960.
    EXPECT_EQ(a.calc_item_count(128, 0), size_t(-1));
    EXPECT_EQ(a.calc_item_count(128, 64), 15u);
    EXPECT_EQ(a.calc_item_count(128, 1), 960u);
    // Three 4-bit elements are 12 bits, rounded up to 2 bytes and added to the 8 of the header.
    // The aligned variant then rounds 10 up to 16.
    EXPECT_EQ(a.calc_byte_len(3, 4), 10u);
    EXPECT_EQ(Array::calc_aligned_byte_size(3, 4), 16u);
    EXPECT_EQ(Array::calc_aligned_byte_size(0, 64), 8u);
    EXPECT_EQ(Array::calc_aligned_byte_size(17, 1), 16u);
    EXPECT_EQ(Array::calc_aligned_byte_size(3, 16), 16u);
    try {
        // Half the range of size_t times 64 bits can't be represented, and this must be reported
        // rather than wrapped into a small size that would pass as valid.
        Array::calc_aligned_byte_size(size_t(-1) / 2, 64);
        FAIL() << "no overflow reported";
    }
    catch (const std::overflow_error& e) {
        // rfind() with position 0 tests for a prefix. The backtrace that follows differs from
        // build to build, so just the fixed start of the message is compared.
        EXPECT_EQ(std::string(e.what()).rfind("Byte size overflow\nException backtrace:", 0), 0u);
    }
    a.destroy();
}

TEST(ArrayWidth, BitWidthAndBounds)
{
    struct Case {
        int64_t value;
        size_t width;
    };
    // The cases sit on both sides of each limit: 15 is the last value for 4 bits, 16 already needs
    // 8, and -1 goes straight to 8 because widths 1, 2 and 4 are unsigned. From 8 on the ranges
    // are those of signed integers, so 127 fits and 128 needs 16.
    for (Case c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{3, 2}, Case{4, 4}, Case{15, 4}, Case{16, 8},
                   Case{-1, 8}, Case{127, 8}, Case{-128, 8}, Case{128, 16}, Case{-129, 16}, Case{32767, 16},
                   Case{32768, 32}, Case{-32769, 32}, Case{(int64_t(1) << 31) - 1, 32},
                   Case{int64_t(1) << 31, 64}, Case{INT64_MIN, 64}, Case{INT64_MAX, 64}}) {
        EXPECT_EQ(bit_width(c.value), c.width) << c.value;
        EXPECT_LE(lbound_for_width(c.width), c.value);
        EXPECT_GE(ubound_for_width(c.width), c.value);
    }
    EXPECT_EQ(lbound_for_width(64), INT64_MIN);
    EXPECT_EQ(Array::ubound_for_width(16), 32767);
    EXPECT_EQ(Array::lbound_for_width(32), INT32_MIN);
    // A width that no node can have gets 0 for its bound, just as width 0 does.
    EXPECT_EQ(Array::ubound_for_width(5), 0);
    EXPECT_EQ(ubound_for_width(2), 3);
    EXPECT_EQ(ubound_for_width(3), 0);
}

// --- Element storage ---

TEST(ArrayStorage, PayloadLayoutOfEveryWidth)
{
    struct Case {
        std::vector<int64_t> values;
        size_t width;
        std::vector<uint8_t> bytes;
    };
    // Expected bytes by width. In the first case the elements 1,0,1,1,0,0,0,1 fill bits 0 to 7 and
    // give 0x8D, and the ninth starts the next byte. -32769 is the first negative value too low
    // for 16 bits, which forces the 32-bit case.
    const std::vector<Case> cases = {
        {{1, 0, 1, 1, 0, 0, 0, 1, 1}, 1, {0x8D, 0x01}},
        {{1, 2, 3, 0, 2}, 2, {0x39, 0x02}},
        {{1, 10, 15}, 4, {0xA1, 0x0F}},
        {{-1, 16, -128}, 8, {0xFF, 0x10, 0x80}},
        {{0x1234, -2}, 16, {0x34, 0x12, 0xFE, 0xFF}},
        {{0x12345678, -32769}, 32, {0x78, 0x56, 0x34, 0x12, 0xFF, 0x7F, 0xFF, 0xFF}},
        {{0x0102030405060708}, 64, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
    };
    TestAllocator alloc;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        Node a(alloc, c.values);
        ASSERT_EQ(a.get_width(), c.width);
        auto payload = reinterpret_cast<const uint8_t*>(a.get_header() + 8);
        for (size_t b = 0; b < c.bytes.size(); ++b) {
            // The bits after the last element are whatever the allocator left there and must not
            // be compared. Five 2-bit elements take 10 bits, so byte 1 is masked with (1 << 2) - 1
            // = 3.
            uint8_t mask = 0xFF;
            size_t bits = c.values.size() * c.width;
            if (b == bits / 8 && bits % 8 != 0)
                mask = uint8_t((1u << (bits % 8)) - 1);
            EXPECT_EQ(payload[b] & mask, c.bytes[b]) << "byte " << b;
        }
        // The code is 0 for width 0 and otherwise one more than the width's power of two: width 1
        // gives 1, width 16 gives 5 and width 64 gives 7, the largest that three bits hold.
        uint8_t expected_code = uint8_t(c.width == 0 ? 0 : 1 + __builtin_ctz(unsigned(c.width)));
        EXPECT_EQ(uint8_t(a.get_header()[4]) & 7, expected_code);
        a.destroy();
    }
}

TEST(ArrayStorage, WideningKeepsEveryValue)
{
    TestAllocator alloc;
    Array a(alloc);
    a.init_from_mem(Array::create(Array::type_Normal, false, Array::wtype_Bits, 5, 0, alloc));
    // A width-0 node has no payload to re-encode, so widening has to write the zeros of the other
    // elements over the allocator's 0xCD bytes.
    a.set(2, 1);
    EXPECT_EQ(a.get_width(), 1u);
    expect_node(a, {0, 0, 1, 0, 0});
    // The width goes from 1 to 8 in one step, as 2 and 4 bits hold no negative value.
    a.set(4, -1);
    EXPECT_EQ(a.get_width(), 8u);
    expect_node(a, {0, 0, 1, 0, -1});

    Node b(alloc, {1, 2, 3});
    EXPECT_EQ(b.get_width(), 2u);
    b.insert(0, 300);
    EXPECT_EQ(b.get_width(), 16u);
    expect_node(b, {300, 1, 2, 3});

    // A widening insert in the middle re-encodes both sides of the slot.
    Node c(alloc, {15, 0, 7, 15, 1, 9});
    c.insert(3, 16);
    EXPECT_EQ(c.get_width(), 8u);
    expect_node(c, {15, 0, 7, 16, 15, 1, 9});
    // Index 7 equals the size, so this appends, and the seven elements before it go from 8 to 64
    // bits.
    c.insert(7, INT64_MIN);
    expect_node(c, {15, 0, 7, 16, 15, 1, 9, INT64_MIN});

    // Widths never narrow: erasing the wide values keeps the width.
    c.erase(7);
    c.erase(3);
    EXPECT_EQ(c.get_width(), 64u);
    expect_node(c, {15, 0, 7, 15, 1, 9});
    a.destroy();
    b.destroy();
    c.destroy();
}

TEST(ArrayStorage, OnlyTruncationToZeroReturnsToWidthZero)
{
    TestAllocator alloc;
    Node a(alloc, {1, INT64_MAX, 3});
    a.truncate(1);
    EXPECT_EQ(a.get_width(), 64u);
    // Erasing the last remaining element empties the node but leaves its width alone; a later
    // truncate(0) is what resets it.
    a.erase(0);
    EXPECT_EQ(a.get_width(), 64u);
    a.add(1);
    a.truncate(0);
    EXPECT_EQ(a.get_width(), 0u);
    EXPECT_EQ(uint8_t(a.get_header()[4]) & 7, 0);
    // At width 0 both bounds are 0, so the next value other than 0 falls outside them and makes
    // the node widen again.
    EXPECT_EQ(a.get_lbound(), 0);
    EXPECT_EQ(a.get_ubound(), 0);
    a.add(5);
    EXPECT_EQ(a.get_width(), 4u);
    expect_node(a, {5});
    a.destroy();
}

TEST(ArrayStorage, MoveAndAdjust)
{
    TestAllocator alloc;
    // The bases lead to nodes of width 2, 4, 8, 16, 32 and 64 in turn; with base 0 the values are
    // 0, 1, 2, 0, 0.
    for (int64_t base : {int64_t(0), int64_t(3), int64_t(100), int64_t(1000), int64_t(100000), int64_t(1) << 40}) {
        SCOPED_TRACE(base);
        // a..e of increasing width; narrow widths move element by element.
        std::vector<int64_t> v = {base, base + 1, base + 2, base / 2, base / 3};
        Node a(alloc, v);
        // Copies elements [2, 4) to the start. The arguments are begin, end and destination, and
        // the source elements keep their values. The second call copies [0, 2) to index 3 and
        // works on the result of the first.
        a.move(2, 4, 0);
        expect_node(a, {v[2], v[3], v[2], v[3], v[4]});
        a.move(0, 2, 3);
        expect_node(a, {v[2], v[3], v[2], v[2], v[3]});
        a.destroy();
    }

    Node b(alloc, {1, 5, 9});
    // Adds 1000 to the elements that are at least 5, so 1 stays. 1005 and 1009 no longer fit 4
    // bits, and the whole node has to widen, including elements that are not adjusted.
    b.adjust_ge(5, 1000);
    EXPECT_EQ(b.get_width(), 16u);
    expect_node(b, {1, 1005, 1009});
    b.adjust_ge(1005, -1005);
    expect_node(b, {1, 0, 4});
    b.destroy();

    Array z(alloc);
    z.init_from_mem(Array::create(Array::type_Normal, false, Array::wtype_Bits, 4, 0, alloc));
    // No element reaches the threshold 1, so nothing changes and the node must not widen for a sum
    // that is never stored.
    z.adjust_ge(1, 7);
    EXPECT_EQ(z.get_width(), 0u);
    z.adjust_ge(0, -3);
    expect_node(z, {-3, -3, -3, -3});
    z.destroy();
}

TEST(ArrayStorage, GrowthDoublesCapacity)
{
    TestAllocator alloc;
    Array a(alloc);
    a.create(Array::type_Normal);
    // Fifteen 64-bit elements and the 8-byte header fill the first 128 bytes exactly, so the
    // sixteenth element is the first to need a larger block.
    for (int i = 0; i < 15; ++i)
        a.add(INT64_MIN + i);
    EXPECT_EQ(Array::get_capacity_from_header(a.get_header()), 128u);
    a.add(1);
    EXPECT_EQ(Array::get_capacity_from_header(a.get_header()), 256u);
    EXPECT_EQ(alloc.block_size(a.get_ref()), 256u);
    // A single live block shows that the old one was freed when the node moved.
    EXPECT_EQ(alloc.live_blocks(), 1u);
    a.destroy();
}

// Random operations against a plain vector; the node must agree with it
// after every step, in the accessor, the header and the raw bytes.
TEST(ArrayStorage, RandomOperationsMatchModel)
{
    const uint64_t seed = tessel::test::random_seed();
    // The seed goes into each failure message, so a failing run can be repeated with it.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    TestAllocator alloc;
    // Inclusive ranges, chosen so that values of different widths mix within one node. The fifth
    // range crosses the 16-bit limits and yields both 16-bit and 32-bit values.
    const int64_t pools[][2] = {{0, 1}, {0, 3}, {0, 15}, {-128, 127}, {-40000, 40000}, {-(int64_t(1) << 33), 1 << 20}};
    auto random_value = [&] {
        const auto& p = pools[rng() % 6];
        if (rng() % 50 == 0)
            return rng() % 2 ? INT64_MIN : INT64_MAX;
        // The + 1 makes the upper limit reachable: for {-128, 127} the remainder is taken modulo
        // 256 and gives 0 to 255.
        return p[0] + int64_t(rng() % uint64_t(p[1] - p[0] + 1));
    };
    for (int round = 0; round < 30; ++round) {
        Array a(alloc);
        a.create(Array::type_Normal);
        std::vector<int64_t> model;
        // The width the node should have: that of the widest value held since the last truncation
        // to 0, because erasing or overwriting a wide value doesn't narrow the node.
        size_t max_width = 0;
        for (int step = 0; step < 300; ++step) {
            unsigned op = unsigned(rng() % 10);
            // An empty model always inserts. The other operations need an existing index, and a
            // remainder by a size of 0 is undefined.
            if (model.empty() || op < 4) {
                // One more than the size, so that appending at the end is drawn too.
                size_t ndx = size_t(rng() % (model.size() + 1));
                int64_t v = random_value();
                a.insert(ndx, v);
                model.insert(model.begin() + ptrdiff_t(ndx), v);
            }
            else if (op < 7) {
                size_t ndx = size_t(rng() % model.size());
                int64_t v = random_value();
                a.set(ndx, v);
                model[ndx] = v;
            }
            else if (op < 9) {
                size_t ndx = size_t(rng() % model.size());
                a.erase(ndx);
                model.erase(model.begin() + ptrdiff_t(ndx));
            }
            else {
                // Truncation to 0 gets a share of its own, since it is the one operation that
                // resets the width.
                size_t n = rng() % 8 == 0 ? 0 : size_t(rng() % model.size());
                a.truncate(n);
                model.resize(n);
                if (n == 0)
                    max_width = 0;
            }
            for (int64_t v : model)
                max_width = std::max<size_t>(max_width, bit_width(v));
            ASSERT_EQ(a.get_width(), max_width) << "step " << step;
            // The macro stops the test at the first bad step; the helper's own ASSERTs would
            // merely return from the helper and let the remaining steps run on a broken node.
            ASSERT_NO_FATAL_FAILURE(expect_node(a, model)) << "step " << step;
        }
        a.destroy();
    }
    EXPECT_EQ(alloc.live_blocks(), 0u);
}

// --- Per-width tables ---

TEST(ArrayVTable, TablesHoldTheMembersOfTheirWidth)
{
    // The casts to the table's member-pointer types pick the intended overload among the templates
    // that share a name.
    EXPECT_EQ(Array::VTableForWidth<16>::vtable.getter, static_cast<Array::Getter>(&Array::get<16>));
    EXPECT_EQ(Array::VTableForWidth<4>::vtable.chunk_getter, static_cast<Array::ChunkGetter>(&Array::get_chunk<4>));
    EXPECT_EQ(Array::VTableForWidth<1>::vtable.setter, static_cast<Array::Setter>(&Array::set<1>));
    EXPECT_EQ(Array::VTableForWidth<64>::vtable.find_less, static_cast<Array::Finder>(&Array::find<Less, action_FirstMatch, 64>));

    TestAllocator alloc;
    Node a(alloc, {7, 8, 9, 10, 11, 12});
    // Widths that no node has fall back to the table for width 0, so reads give zeros instead of
    // interpreting the payload. set_width() changes the accessor but not the header, so attaching
    // again below brings back the real width.
    for (size_t bad : {3u, 5u, 128u}) {
        a.set_width(bad);
        EXPECT_EQ(a.get_width(), 0u);
        EXPECT_EQ(a.get(0), 0);
        int64_t chunk[8];
        a.get_chunk(0, chunk);
        EXPECT_EQ(std::vector<int64_t>(chunk, chunk + 8), std::vector<int64_t>(8, 0));
    }
    a.init_from_ref(a.get_ref());
    int64_t chunk[8];
    // Reading starts three elements before the end, so the chunk has three values and the
    // remaining five slots must be filled with zeros.
    a.get_chunk(a.size() - 3, chunk);
    EXPECT_EQ(std::vector<int64_t>(chunk, chunk + 8), (std::vector<int64_t>{10, 11, 12, 0, 0, 0, 0, 0}));
    a.destroy();
}

TEST(ArrayVTable, FirstMatchFinders)
{
    TestAllocator alloc;
    Node a(alloc, {5, -3, 9, 5, 100});
    ASSERT_EQ(a.get_width(), 8u);
    struct Case {
        // Points to a slot of the table, and that slot holds a pointer to a member function. The
        // call below therefore resolves two levels: first the slot in the table, then the finder
        // on the node.
        Array::Finder Array::VTable::*slot;
        int64_t value;
        size_t start;
        size_t expected;
    };
    // The search starts at the given index, so looking for 5 from index 1 skips the one at 0 and
    // finds 3. Greater and less are strict: 9 doesn't match itself, and nothing lies below -3.
    for (Case c : {Case{&Array::VTable::find_equal, 5, 1, 3}, Case{&Array::VTable::find_equal, 6, 0, npos},
                   Case{&Array::VTable::find_not_equal, 5, 0, 1}, Case{&Array::VTable::find_greater, 9, 0, 4},
                   Case{&Array::VTable::find_less, 0, 0, 1}, Case{&Array::VTable::find_less, -3, 0, npos}}) {
        QueryState<long long> state;
        // Starting from npos lets "no match" be told apart from a match at index 0, since a finder
        // without a match leaves the state as it was.
        state.m_state = int64_t(npos);
        state.m_limit = 1;
        // A table's finders decode the payload at their own width, so the table must fit the node;
        // the assertion on width 8 above guards this.
        const Array::VTable& vt = Array::VTableForWidth<8>::vtable;
        bool go_on = (a.*(vt.*c.slot))(c.value, c.start, npos, 0, &state);
        EXPECT_EQ(size_t(state.m_state), c.expected) << c.value;
        // A finder returns false once the limit of one match is reached, which tells a caller
        // walking several leaves to stop.
        EXPECT_EQ(go_on, c.expected == npos);
        EXPECT_EQ(state.m_match_count, c.expected == npos ? 0u : 1u);
    }
    a.destroy();
}

// --- Copy-on-write ---

// Attaches `node` to slot `ndx` of `parent`, as the accessor of a stored
// subtree is attached.
void attach_child(Array& node, ArrayParent& parent, size_t ndx)
{
    // The parent must be set first, because init_from_parent() asks it for the ref in slot ndx.
    node.set_parent(&parent, ndx);
    node.init_from_parent();
}

// A read-only tree: root -> {child a, 0, tagged 3, child b}, as read from a
// file (below the baseline, marker over the capacity bytes).
struct FrozenTree {
    TestAllocator alloc;
    RootHolder holder;
    ref_type root_ref, a_ref, b_ref;

    FrozenTree()
    {
        // The three accessors die at the end of the constructor, but their blocks stay in alloc
        // and are reached later through the saved refs.
        Node a(alloc, {1, 2, 3});
        Node b(alloc, {100, 200});
        Array root(alloc);
        root.create(Array::type_HasRefs);
        // Refs are multiples of 8 and stored as they are, 0 names no child, and odd values are
        // tagged integers: 7 is 2 * 3 + 1.
        root.add(int64_t(a.get_ref()));
        root.add(0);
        root.add(7);
        root.add(int64_t(b.get_ref()));
        root_ref = root.get_ref();
        a_ref = a.get_ref();
        b_ref = b.get_ref();
        // Assigned directly and not through update_child_ref(), so the holder's update count is
        // still 0 when a test starts.
        holder.ref = root_ref;
        // Has to come last, since a change made after freezing would copy the nodes and leave the
        // saved refs naming the old ones.
        alloc.freeze();
    }
};

TEST(ArrayCopyOnWrite, ReadOnlyNodeAttachesWithCapacityEqualToSize)
{
    FrozenTree t;
    Array a(t.alloc);
    a.init_from_ref(t.a_ref);
    EXPECT_TRUE(a.is_read_only());
    EXPECT_EQ(std::string(a.get_header(), 4), "AAAA");
    EXPECT_EQ(elements(a), (std::vector<int64_t>{1, 2, 3}));
    // The capacity bytes hold the marker, so a change must copy the node
    // even though 0x414141 * 8 bytes would seem room enough.
    a.add(4);
    EXPECT_FALSE(a.is_read_only());
    EXPECT_EQ(elements(a), (std::vector<int64_t>{1, 2, 3, 4}));
    a.destroy();
}

TEST(ArrayCopyOnWrite, ChangeCopiesThePathUpToTheRoot)
{
    FrozenTree t;
    Array root(t.alloc);
    attach_child(root, t.holder, 0);
    Array b(t.alloc);
    attach_child(b, root, 3);

    size_t before = t.alloc.allocations();
    // The early return for an equal value matters for the file's size: without it, a set() that
    // changes nothing would copy the whole path to the root.
    b.set(1, 200); // equal value: nothing copied
    EXPECT_EQ(t.alloc.allocations(), before);
    EXPECT_EQ(b.get_ref(), t.b_ref);
    EXPECT_EQ(t.holder.updates, 0);

    b.set(1, 201);
    EXPECT_NE(b.get_ref(), t.b_ref);
    // Storing the child's new ref is itself a change to the root, so the root is copied as well
    // and reports its own new ref to the holder. One change at the leaf thus gives two new nodes
    // and one update of the holder.
    EXPECT_NE(root.get_ref(), t.root_ref);
    EXPECT_FALSE(b.is_read_only());
    EXPECT_FALSE(root.is_read_only());
    EXPECT_EQ(t.holder.ref, root.get_ref());
    EXPECT_EQ(t.holder.updates, 1);
    EXPECT_EQ(root.get_as_ref(3).unchecked(), b.get_ref());
    EXPECT_EQ(root.get_as_ref(0).unchecked(), t.a_ref); // untouched sibling still shared
    EXPECT_EQ(root.get(2), 7);
    EXPECT_EQ(elements(b), (std::vector<int64_t>{100, 201}));
    // The copy has 64 bytes of room past the old content (8 + 2 bytes).
    EXPECT_EQ(Array::get_capacity_from_header(b.get_header()), 80u);
    // Byte 3 of the copy keeps what the file held.
    EXPECT_EQ(b.get_header()[3], 'A');
    // The old file nodes are handed back to the allocator.
    EXPECT_EQ(std::set<ref_type>(t.alloc.freed().begin(), t.alloc.freed().end()),
              (std::set<ref_type>{t.b_ref, t.root_ref}));

    // The copied parent is writable now: a second change copies nothing.
    before = t.alloc.allocations();
    // Both nodes now lie above the baseline and 101 fits the width, so the change happens in place
    // and the root needs no new ref.
    b.set(0, 101);
    EXPECT_EQ(t.alloc.allocations(), before);
}

TEST(ArrayCopyOnWrite, CopyMakesRoomForTheRequestedBytes)
{
    FrozenTree t;
    Array root(t.alloc);
    attach_child(root, t.holder, 0);
    Array a(t.alloc);
    attach_child(a, root, 0);
    // Content 8 + 2 bytes; the copy holds max(content, 200) + 64 rounded to 8.
    a.copy_on_write(200);
    EXPECT_NE(a.get_ref(), t.a_ref);
    // The requested 200 bytes exceed the content, so the copy gets 200 + 64 = 264 bytes, already a
    // multiple of 8.
    EXPECT_EQ(Array::get_capacity_from_header(a.get_header()), 264u);
    EXPECT_EQ(t.alloc.block_size(a.get_ref()), 264u);
    EXPECT_EQ(root.get_as_ref(0).unchecked(), a.get_ref());
    EXPECT_EQ(elements(a), (std::vector<int64_t>{1, 2, 3}));

    // A writable node is left where it is.
    size_t before = t.alloc.allocations();
    ref_type ref = a.get_ref();
    // 4000 is far more than the 264 bytes the node has, and still nothing is allocated: the size
    // counts only when a copy is made, so the call can't be used to reserve room.
    a.copy_on_write(4000);
    EXPECT_EQ(a.get_ref(), ref);
    EXPECT_EQ(t.alloc.allocations(), before);
}

TEST(ArrayCopyOnWrite, UpdateFromParentFollowsMovedNodes)
{
    FrozenTree t;
    Array root(t.alloc);
    attach_child(root, t.holder, 0);
    ref_type baseline = t.alloc.get_baseline();
    // The holder still names the same ref and that ref lies below the baseline, where contents
    // don't change, so there is nothing to attach again.
    EXPECT_FALSE(root.update_from_parent(baseline));

    // A second accessor on the same slot. Its change moves the root and updates the holder, but
    // the first accessor isn't told and keeps the old ref until update_from_parent() is called.
    Array other(t.alloc);
    attach_child(other, t.holder, 0);
    other.set(2, 9);
    EXPECT_TRUE(root.update_from_parent(baseline));
    EXPECT_EQ(root.get(2), 9);
    // Writable memory may have moved at a commit: always re-attached.
    EXPECT_TRUE(root.update_from_parent(baseline));
}

TEST(ArrayCopyOnWrite, EveryChangingOperationCopiesAReadOnlyNode)
{
    using Op = void (*)(Array&);
    // Each operation must really alter the node {1, 2, 3} for the copy to be required; setting
    // element 0 to the value it already has, for example, would copy nothing.
    const std::vector<std::pair<const char*, Op>> ops = {
        {"set", [](Array& a) { a.set(0, 50); }},
        {"insert", [](Array& a) { a.insert(1, 3); }},
        {"erase", [](Array& a) { a.erase(0); }},
        {"truncate", [](Array& a) { a.truncate(1); }},
        {"move", [](Array& a) { a.move(1, 2, 0); }},
        {"adjust_ge", [](Array& a) { a.adjust_ge(0, 1); }},
        {"set_type", [](Array& a) { a.set_type(Array::type_HasRefs); }},
        {"set_context_flag", [](Array& a) { a.set_context_flag(true); }},
    };
    for (auto& [name, op] : ops) {
        SCOPED_TRACE(name);
        // A fresh tree for each operation, since the one before left its node writable and no
        // further copy would follow.
        FrozenTree t;
        Array root(t.alloc);
        attach_child(root, t.holder, 0);
        Array a(t.alloc);
        attach_child(a, root, 0);
        op(a);
        EXPECT_NE(a.get_ref(), t.a_ref);
        EXPECT_EQ(root.get_as_ref(0).unchecked(), a.get_ref());
        EXPECT_EQ(t.holder.ref, root.get_ref());
    }
}

// A node of the file holds refs and tagged integers side by side; only an
// even value past the committed part is a ref to no node of the file. A
// tagged integer of that size (a mixed cell's value, a row) is none: the
// layer hands it on untouched, where a ref past the file marks the read,
// refuses the walk and refuses the copy.
TEST(ArrayCopyOnWrite, OnlyARefPastTheFileIsRefusedNotATaggedValue)
{
    struct Case {
        const char* what;
        int64_t element;
        bool refused;
    };
    // A multiple of 8 far past the baseline, so it reads as a ref past the file. One more makes it
    // odd, and therefore a tagged integer of nearly the same size.
    const int64_t far = int64_t(1) << 40;
    for (Case c : {Case{"a tagged integer past the file", far + 1, false},
                   Case{"a ref past the file", far, true}}) {
        SCOPED_TRACE(c.what);
        TestAllocator alloc;
        RootHolder holder;
        {
            // This accessor builds the node while it is still writable; the one attached after
            // freeze() sees the same bytes as file memory.
            Array root(alloc);
            root.create(Array::type_HasRefs);
            root.add(c.element);
            root.add(7);
            holder.ref = root.get_ref();
        }
        alloc.freeze();
        Array root(alloc);
        attach_child(root, holder, 0);
        ASSERT_TRUE(root.is_read_only());
        EXPECT_EQ(root.held_ref(0), c.refused ? 0 : ref_type(c.element));
        // Checked before checked_ref() and set() are called, so the mark has to come from
        // held_ref() alone.
        EXPECT_EQ(alloc.met_damage(), c.refused);
        bool walk_refused = false, copy_refused = false;
        try {
            EXPECT_EQ(root.checked_ref(0), ref_type(c.element));
        }
        catch (const InvalidDatabase&) {
            walk_refused = true;
        }
        try {
            // The change concerns element 1, yet the bad ref in element 0 refuses it, because
            // making the copy goes through the refs of the whole node.
            root.set(1, 9);
        }
        catch (const InvalidDatabase&) {
            copy_refused = true;
        }
        EXPECT_EQ(walk_refused, c.refused);
        EXPECT_EQ(copy_refused, c.refused);
        // A refused copy leaves the accessor on the old node, which can still be read.
        EXPECT_EQ(root.get(0), c.element);
    }
}

// --- Failures while a new node is published ---

TEST(ArrayPublishFailure, FailedParentUpdateLeavesBothNodesAsTheyWere)
{
    FrozenTree t;
    Array root(t.alloc);
    attach_child(root, t.holder, 0);
    Array b(t.alloc);
    attach_child(b, root, 3);

    size_t live = t.alloc.live_blocks();
    t.alloc.fail_in(1); // the child's copy succeeds, the root's copy fails
    EXPECT_THROW(b.set(0, 5), std::bad_alloc);
    // The child's new ref may be adopted only after the parent has accepted it. The parent's copy
    // failed here, so child, root and holder must still name the file's nodes.
    EXPECT_EQ(b.get_ref(), t.b_ref);
    EXPECT_EQ(root.get_ref(), t.root_ref);
    EXPECT_EQ(t.holder.ref, t.root_ref);
    EXPECT_EQ(t.alloc.live_blocks(), live); // the child's copy was given back
    // The one freed block is the child's abandoned copy; a free of b_ref or root_ref here would
    // have destroyed nodes the tree still uses.
    EXPECT_EQ(t.alloc.freed().size(), 1u);
    EXPECT_EQ(elements(b), (std::vector<int64_t>{100, 200}));

    // Nothing was left half done: the same change succeeds afterwards.
    b.set(0, 5);
    EXPECT_EQ(root.get_as_ref(3).unchecked(), b.get_ref());
    EXPECT_EQ(t.holder.ref, root.get_ref());
}

TEST(ArrayPublishFailure, GrownNodeIsPublishedBeforeTheOldOneIsFreed)
{
    TestAllocator alloc;
    RootHolder holder;
    Node child(alloc, std::vector<int64_t>(15, INT64_MAX)); // 128 bytes, full
    // The node is already attached through its constructor, so setting the parent is enough and
    // nothing needs to be loaded from it.
    child.set_parent(&holder, 0);
    holder.ref = child.get_ref();
    ref_type old_ref = child.get_ref();

    // Here the allocation of the larger block succeeds and the publication fails, so the new block
    // must be given back while the old one stays in use.
    holder.fail = true;
    EXPECT_THROW(child.add(1), std::bad_alloc);
    EXPECT_EQ(child.get_ref(), old_ref);
    EXPECT_TRUE(alloc.is_live(old_ref));
    EXPECT_EQ(alloc.live_blocks(), 1u);
    // Accessor and header must both still say 15: the size may grow only once the element has a
    // place in a published node.
    EXPECT_EQ(child.size(), 15u);
    EXPECT_EQ(Array::get_size_from_header(child.get_header()), 15u);

    holder.fail = false;
    child.add(1);
    EXPECT_EQ(holder.ref, child.get_ref());
    EXPECT_FALSE(alloc.is_live(old_ref));
    EXPECT_EQ(child.back(), 1);
    child.destroy();
}

TEST(ArrayPublishFailure, ParentThatMustWidenAndFailsKeepsNamingALiveChild)
{
    TestAllocator alloc;
    // The child holds 8 + 60 bytes. Widening it to 64 bits needs 8 + 480, more than its 128, so it
    // has to move and its parent has to store a new ref.
    Node child(alloc, std::vector<int64_t>(60, -1)); // 8-bit, 128 bytes
    // A parent at width 16 with no room to widen in place.
    Array parent(alloc);
    parent.create(Array::type_HasRefs);
    parent.add(int64_t(child.get_ref()));
    // Sixty 16-bit entries and the header fill the parent's 128 bytes exactly. 2001 is odd, so it
    // is a tagged value and is not followed as a ref.
    while (parent.size() < 60)
        parent.add(2001);
    ASSERT_EQ(parent.get_width(), 16u);
    child.set_parent(&parent, 0);
    ref_type old_child = child.get_ref();
    ref_type old_parent = parent.get_ref();

    // At 32 bits the parent would need 8 + 240 bytes, so storing the new ref forces it to grow.
    // The failure thus strikes while the parent is being updated, after the child's new block
    // exists.
    alloc.set_next_ref(ref_type(1) << 20); // the child's new ref needs 32 bits
    alloc.fail_in(1);                      // the parent's growth fails
    EXPECT_THROW(child.set(3, int64_t(1) << 40), std::bad_alloc);
    EXPECT_EQ(parent.get_ref(), old_parent);
    // The parent must go on naming the old child, and that child must be alive; had the child
    // freed its old block before telling the parent, this entry would dangle.
    EXPECT_EQ(parent.get_as_ref(0).unchecked(), old_child);
    EXPECT_EQ(child.get_ref(), old_child);
    EXPECT_TRUE(alloc.is_live(old_child));
    EXPECT_EQ(alloc.live_blocks(), 2u);
    EXPECT_EQ(elements(child), std::vector<int64_t>(60, -1));
    EXPECT_EQ(child.get_width(), 8u);

    child.set(3, int64_t(1) << 40);
    EXPECT_EQ(parent.get_as_ref(0).unchecked(), child.get_ref());
    EXPECT_EQ(parent.get_width(), 32u);
    EXPECT_EQ(child.get(3), int64_t(1) << 40);
    parent.destroy_deep();
    EXPECT_EQ(alloc.live_blocks(), 0u);
}

// --- B+tree leaf insert ---

TEST(ArrayLeafInsert, FullLeafSplits)
{
    TestAllocator alloc;
    std::vector<int64_t> values(1000);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = int64_t(i);

    {
        // The refs type is used to see that the sibling inherits it. The values are not real refs,
        // so both nodes are freed with destroy(), which doesn't follow them.
        Node leaf(alloc, values, Array::type_HasRefs);
        Array::TreeInsertState state;
        // The leaf is full at 1000 elements. Inserting at 10 leaves elements 0 to 9 and the new
        // value in this leaf, 11 in all, and moves the other 990 to the sibling whose ref is
        // returned.
        ref_type sibling_ref = leaf.bptree_leaf_insert(10, 77777, state);
        ASSERT_NE(sibling_ref, 0u);
        EXPECT_EQ(state.split_offset, 11u);
        EXPECT_EQ(state.split_size, 1001u);
        std::vector<int64_t> left(values.begin(), values.begin() + 10);
        left.push_back(77777);
        expect_node(leaf, left);
        Array sibling(alloc);
        sibling.init_from_ref(sibling_ref);
        expect_node(sibling, std::vector<int64_t>(values.begin() + 10, values.end()));
        EXPECT_TRUE(sibling.has_refs());
        EXPECT_FALSE(sibling.is_inner_bptree_node());
        // 990 elements of 16 bits need 1980 bytes and 8 for the header; the first power of two
        // that holds 1988 is 2048.
        EXPECT_EQ(alloc.block_size(sibling_ref), 2048u); // grown from 128 by doubling
        sibling.destroy();
        leaf.destroy();
    }
    {
        Node leaf(alloc, values);
        RootHolder holder;
        holder.ref = leaf.get_ref();
        Array::TreeInsertState state;
        state.value = -5;
        // The static form takes the new value from the state and the leaf from its memory.
        // Position npos appends: when the leaf is full, the old elements all stay and the sibling
        // receives the new value alone.
        ref_type sibling_ref = Array::leaf_insert_from_mem(leaf.get_mem(), holder, 0, alloc, npos, state);
        EXPECT_EQ(state.split_offset, 1000u);
        EXPECT_EQ(state.split_size, 1001u);
        // The insert worked through an accessor of its own, so this one is attached again by the
        // ref in the holder, the place where a move would have been recorded.
        leaf.init_from_ref(holder.ref);
        expect_node(leaf, values);
        Array sibling(alloc);
        sibling.init_from_ref(sibling_ref);
        expect_node(sibling, {-5});
        EXPECT_FALSE(sibling.has_refs());
        sibling.destroy();
        leaf.destroy();
    }
    {
        Node leaf(alloc, {1, 2});
        Array::TreeInsertState state;
        // A result of 0 means that the leaf had room and no sibling was made, so a caller has
        // nothing to add to the level above.
        EXPECT_EQ(leaf.bptree_leaf_insert(npos, 3, state), 0u);
        expect_node(leaf, {1, 2, 3});
        leaf.destroy();
    }
    EXPECT_EQ(alloc.live_blocks(), 0u);
}

TEST(ArrayLeafInsert, FailedSplitLosesNoElement)
{
    std::vector<int64_t> values(1000);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = int64_t(i % 100);
    // The sibling takes 500 elements of 8 bits, or 508 bytes, and reaches them by doubling from
    // 128 to 256 and 512. With the leaf's widening and the sibling's creation that makes four
    // allocations, and each is made to fail once.
    for (int fail_at : {0, 1, 2, 3}) {
        SCOPED_TRACE(fail_at);
        TestAllocator alloc;
        Node leaf(alloc, values);
        // Allocations: the widening of this leaf, the sibling, its growth.
        alloc.fail_in(fail_at);
        Array::TreeInsertState state;
        EXPECT_THROW(leaf.bptree_leaf_insert(500, 1 << 20, state), std::bad_alloc);
        expect_node(leaf, values);
        // The leaf alone may remain: a sibling that was started before the failure must be freed,
        // and the leaf may drop its upper half only once the sibling holds it.
        EXPECT_EQ(alloc.live_blocks(), 1u);
        leaf.destroy();
    }
}

// --- Freeing ---

TEST(ArrayDestroy, DeepFreeFollowsOnlyChildRefs)
{
    TestAllocator alloc;
    Node grandchild(alloc, {1});
    Array child(alloc);
    child.create(Array::type_HasRefs);
    child.add(int64_t(grandchild.get_ref()));
    Node leaf(alloc, {4, 5});
    Array root(alloc);
    root.create(Array::type_HasRefs);
    root.add(0);
    root.add(7); // tagged 3, names no node
    root.add(int64_t(child.get_ref()));
    root.add(int64_t(leaf.get_ref()));
    EXPECT_EQ(alloc.live_blocks(), 4u);

    // Keeps the first three entries and frees the subtrees of the entries it removes, here the
    // leaf. Its accessor still knows the ref, but the block behind it is gone.
    root.truncate_and_destroy_children(3);
    EXPECT_FALSE(alloc.is_live(leaf.get_ref()));
    EXPECT_EQ(alloc.live_blocks(), 3u);
    // Recursion frees the grandchild, the child and the root; the 0 and the tagged 7 are passed
    // over because they name no node.
    root.destroy_deep();
    EXPECT_FALSE(root.is_attached());
    EXPECT_EQ(alloc.live_blocks(), 0u);
    root.destroy_deep(); // detached: nothing
}

// Two children that each name their parent twice: a cycle of refs that
// fans out, which only a damaged file holds. Freeing it ends at the depth
// bound, marked, instead of visiting 2^depth nodes.
TEST(ArrayDestroy, ACycleThatFansOutEndsMarkedAfterFewFrees)
{
    test::FrozenAlloc alloc;
    Array root(alloc);
    root.create(Array::type_HasRefs);
    // Two empty entries hold the places, because the children need the root's ref before their own
    // refs exist.
    root.add(0);
    root.add(0);
    std::vector<ref_type> children;
    for (int i = 0; i < 2; ++i) {
        Array child(alloc);
        child.create(Array::type_HasRefs);
        child.add(int64_t(root.get_ref()));
        child.add(int64_t(root.get_ref()));
        children.push_back(child.get_ref());
    }
    // The children already store the root's ref, so the root must not move now. Its two entries
    // take at most 8 + 16 bytes of the 128 it was created with, so it widens in place.
    root.set(0, int64_t(children[0]));
    root.set(1, int64_t(children[1]));
    alloc.freeze();

    Array::destroy_deep(root.get_ref(), alloc);
    EXPECT_TRUE(alloc.met_damage());
    EXPECT_LE(alloc.frees, 1024u);
}

// --- Copying ---

TEST(ArrayClone, LeafCopyIsNoLargerThanItsContent)
{
    TestAllocator alloc;
    Node leaf(alloc, {1, 2, 3});
    ASSERT_EQ(leaf.get_width(), 2u);
    // 9 needs 4 bits, so the content becomes 8 + 2 bytes and the copy's block is 16 bytes, while
    // the source keeps its 128.
    leaf.set(0, 9);
    MemRef copy = Array::clone(leaf.get_mem(), alloc, alloc);
    EXPECT_EQ(alloc.block_size(copy.get_ref()), 16u);
    EXPECT_EQ(Array::get_capacity_from_header(copy.get_addr()), 16u);
    // Compares header bytes 3 to 7, the flags, width and size among them. The three capacity bytes
    // before them differ, since the copy has a smaller block.
    EXPECT_EQ(0, std::memcmp(copy.get_addr() + 3, leaf.get_header() + 3, 5));
    Array c(alloc);
    c.init_from_mem(copy);
    expect_node(c, {9, 2, 3});
    c.destroy();
    leaf.destroy();
}

TEST(ArrayClone, CopyOfAnEmptiedWideLeafGrowsAgain)
{
    // Erasing keeps the width, and the copy is cut to its 8-byte header, so
    // the copy starts with room for no element at all.
    TestAllocator alloc;
    for (int64_t v : {int64_t(5), INT64_MIN}) {
        SCOPED_TRACE(v);
        Node leaf(alloc, {v});
        leaf.erase(0);
        // With width 0 the copy would need no payload to hold zeros, so the test depends on the
        // erased node having kept its width.
        ASSERT_NE(leaf.get_width(), 0u);
        Array c(alloc);
        c.init_from_mem(Array::clone(leaf.get_mem(), alloc, alloc));
        EXPECT_EQ(alloc.block_size(c.get_ref()), 8u);
        c.add(v);
        c.add(3);
        expect_node(c, {v, 3});
        c.destroy();
        leaf.destroy();
    }
    EXPECT_EQ(alloc.live_blocks(), 0u);
}

TEST(ArrayClone, DeepCopyOfAFileTreeIntoTheHeap)
{
    FrozenTree t;
    Allocator& heap = Allocator::get_default();
    MemRef copy = Array::clone(MemRef(t.alloc.translate(t.root_ref), t.root_ref), t.alloc, heap);
    Array root(heap);
    root.init_from_mem(copy);
    ASSERT_EQ(root.size(), 4u);
    EXPECT_TRUE(root.has_refs());
    EXPECT_EQ(root.get(1), 0);
    EXPECT_EQ(root.get(2), 7);
    Array a(heap), b(heap);
    // The heap hands out refs of its own, so the copied root has to name the copied children;
    // entries that are 0 or tagged come over unchanged.
    a.init_from_ref(root.get_as_ref(0).unchecked());
    b.init_from_ref(root.get_as_ref(3).unchecked());
    EXPECT_EQ(elements(a), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(elements(b), (std::vector<int64_t>{100, 200}));
    EXPECT_NE(root.get_as_ref(0).unchecked(), t.a_ref);
    // The copies are writable heap nodes whose capacity is trustworthy.
    a.add(4);
    // This accessor has no parent set, so nobody would be told if adding moved the node. Its
    // current ref is stored by hand before the tree is freed from the root.
    root.set(0, int64_t(a.get_ref()));
    root.destroy_deep();
    EXPECT_TRUE(t.alloc.freed().empty()); // the source was left alone
}

TEST(ArrayClone, FailedCloneFreesEveryPartialCopy)
{
    FrozenTree t;
    // Three allocations: the root's copy and one per child.
    for (int fail_at = 0; fail_at < 3; ++fail_at) {
        SCOPED_TRACE(fail_at);
        size_t live = t.alloc.live_blocks();
        // With 0 the root's own copy fails, with 1 the first child and with 2 the second, when the
        // root's copy and the first child's already exist and have to be freed.
        t.alloc.fail_in(fail_at);
        EXPECT_THROW(Array::clone(MemRef(t.alloc.translate(t.root_ref), t.root_ref), t.alloc, t.alloc),
                     std::bad_alloc);
        EXPECT_EQ(t.alloc.live_blocks(), live);
    }
    t.alloc.dont_fail();
}

TEST(ArraySlice, SlicesCopyOrCloneTheirRange)
{
    TestAllocator alloc;
    Node leaf(alloc, {1, 2, 300, 4, 5});
    for (bool clone_children : {false, true}) {
        // The arguments are offset and count, so (1, 3) gives the elements 2, 300 and 4. For a
        // node without refs there are no children to clone, and both calls must agree.
        MemRef s = clone_children ? leaf.slice_and_clone_children(1, 3, alloc) : leaf.slice(1, 3, alloc);
        Array a(alloc);
        a.init_from_mem(s);
        expect_node(a, {2, 300, 4});
        EXPECT_FALSE(a.has_refs());
        a.destroy();
    }

    FrozenTree t;
    Array root(t.alloc);
    root.init_from_ref(t.root_ref);
    Array shallow(t.alloc);
    // The shallow slice names the source's own children, so it is freed with destroy();
    // destroy_deep() would free nodes that the source still uses.
    shallow.init_from_mem(root.slice(0, 3, t.alloc));
    EXPECT_TRUE(shallow.has_refs());
    EXPECT_EQ(elements(shallow), (std::vector<int64_t>{int64_t(t.a_ref), 0, 7}));
    shallow.destroy();

    Array deep(t.alloc);
    deep.init_from_mem(root.slice_and_clone_children(2, 2, t.alloc));
    EXPECT_EQ(deep.get(0), 7);
    EXPECT_NE(deep.get_as_ref(1).unchecked(), t.b_ref);
    Array b(t.alloc);
    b.init_from_ref(deep.get_as_ref(1).unchecked());
    EXPECT_EQ(elements(b), (std::vector<int64_t>{100, 200}));
    // The cloned child belongs to this slice and has to be freed with it, while the three source
    // nodes checked below stay alive.
    deep.destroy_deep();
    for (ref_type source : {t.root_ref, t.a_ref, t.b_ref})
        EXPECT_TRUE(t.alloc.is_live(source));
}

TEST(ArraySlice, FailedSliceOfARefsNodeLeavesTheSourceChildrenAlone)
{
    TestAllocator alloc;
    Node child(alloc, {1});
    Array root(alloc);
    root.create(Array::type_HasRefs);
    for (int i = 0; i < 20; ++i)
        root.add(int64_t(child.get_ref()));
    // The next node gets a ref of 2^40, which needs 64 bits, while the first child's ref fits 4.
    alloc.set_next_ref(ref_type(1) << 40);
    Node big(alloc, {2});
    for (int i = 0; i < 20; ++i)
        root.add(int64_t(big.get_ref()));
    size_t live = alloc.live_blocks();
    // The slice takes its first block, copies the twenty small refs and then needs 8 + 21 * 8 =
    // 176 bytes for the first large one, which its 128 can't hold.
    alloc.fail_in(1); // the slice's growth to 64-bit refs fails
    EXPECT_THROW(root.slice(0, 40, alloc), std::bad_alloc);
    EXPECT_EQ(alloc.live_blocks(), live);
    // Cleaning up the partial slice must free its own block and not follow the refs in it, which
    // still belong to the source.
    EXPECT_TRUE(alloc.is_live(child.get_ref()));
    EXPECT_TRUE(alloc.is_live(big.get_ref()));
    // The root names each child twenty times, so a deep free would free the same node repeatedly;
    // the three nodes are freed one by one.
    root.destroy();
    child.destroy();
    big.destroy();
}

// --- Writing ---

// Records every node it receives, placed as a file would place it.
class RecordingWriter : public _impl::ArrayWriterBase {
public:
    std::string file = std::string(24, '\0'); // room for a file header
    std::vector<ref_type> written;

    // Places the node at the end of the output and returns that position, which becomes the node's
    // ref in its parent. The marker replaces the first four bytes, so the capacity held in memory
    // doesn't reach the output.
    ref_type write_array(const char* data, size_t size, uint32_t marker) override
    {
        EXPECT_EQ(size % 8, 0u);
        ref_type pos = file.size();
        file.append(reinterpret_cast<const char*>(&marker), 4);
        file.append(data + 4, size - 4);
        written.push_back(pos);
        return pos;
    }
};

TEST(ArrayWrite, DeepWriteEmitsChildrenFirstWithMarkers)
{
    TestAllocator alloc;
    Node a(alloc, {1, 2, 3});
    Array b(alloc);
    b.init_from_mem(Array::create(Array::type_Normal, false, Array::wtype_Bits, 1000, 0, alloc));
    Array inner(alloc);
    inner.create(Array::type_HasRefs, true);
    inner.add(int64_t(a.get_ref()));
    Array root(alloc);
    root.create(Array::type_InnerBptreeNode);
    root.add(int64_t(inner.get_ref()));
    root.add(0);
    root.add(2001);
    root.add(int64_t(b.get_ref()));

    std::ostringstream os;
    _impl::OutputStream out(os);
    // The 24 bytes stand in for a file header; they make 24 the position of the first node and
    // keep 0 from naming one.
    out.write_bytes(std::string(24, 'H').data(), 24);
    // The flags are deep and only_if_modified: here the whole tree is written, whether or not a
    // node lies below the baseline.
    ref_type top = root.write(out, true, false);
    std::string file = os.str();
    EXPECT_EQ(out.get_pos(), file.size());

    // Parse the written tree back from the bytes alone.
    auto node_at = [&](ref_type ref) {
        EXPECT_EQ(ref % 8, 0u);
        EXPECT_EQ(file.compare(size_t(ref), 4, "AAAA"), 0) << ref;
        return file.data() + ref;
    };
    const char* r = node_at(top);
    // 0x80 for an inner node and 0x40 for refs; the context flag 0x20 was not set on the root, and
    // the mask leaves the width code out.
    EXPECT_EQ(uint8_t(r[4]) & 0xE0, 0xC0);
    ASSERT_EQ(Array::get_size_from_header(r), 4u);
    EXPECT_EQ(Array::get(r, 1), 0);
    EXPECT_EQ(Array::get(r, 2), 2001);
    ref_type inner_pos = ref_type(Array::get(r, 0));
    ref_type b_pos = ref_type(Array::get(r, 3));
    // A parent can be written only when the positions of its children are known, so the order is
    // a, inner, b, root, with a right after the header at 24.
    EXPECT_LT(inner_pos, b_pos);
    EXPECT_LT(b_pos, top);
    const char* in = node_at(inner_pos);
    EXPECT_TRUE(Array::get_context_flag_from_header(in));
    ref_type a_pos = ref_type(Array::get(in, 0));
    EXPECT_LT(a_pos, inner_pos);
    EXPECT_EQ(a_pos, 24u);
    const char* an = node_at(a_pos);
    // Bytes 4 to 7 hold flags, width and size and must arrive unchanged; the four before them are
    // the marker in the output and the capacity in memory.
    EXPECT_EQ(std::memcmp(an + 4, a.get_header() + 4, 4), 0);
    EXPECT_EQ(Array::get(an, 2), 3);
    // A width-0 node of 1000 elements is its header alone.
    const char* bn = node_at(b_pos);
    EXPECT_EQ(Array::get_size_from_header(bn), 1000u);
    EXPECT_EQ(top - b_pos, 8u);

    // Only scratch memory of the default allocator was used; the source
    // tree is unchanged.
    EXPECT_EQ(alloc.live_blocks(), 4u);
    EXPECT_EQ(root.get_as_ref(0).unchecked(), inner.get_ref());
    root.destroy_deep();
}

TEST(ArrayWrite, OnlyModifiedNodesAreWritten)
{
    FrozenTree t;
    Array root(t.alloc);
    root.init_from_ref(t.root_ref);
    RecordingWriter out;
    // The root lies below the baseline, so it is in the file already: its own ref is the result
    // and nothing is written.
    EXPECT_EQ(root.write(out, true, true), t.root_ref);
    EXPECT_TRUE(out.written.empty());

    // A writable copy of the root whose children are all still in the file.
    root.set(2, 9);
    ref_type top = root.write(out, true, true);
    // The changed root is the one node above the baseline. Its children keep their old refs, which
    // stay valid because the output continues the same file.
    ASSERT_EQ(out.written.size(), 1u);
    const char* w = out.file.data() + top;
    EXPECT_EQ(ref_type(Array::get(w, 0)), t.a_ref);
    EXPECT_EQ(ref_type(Array::get(w, 3)), t.b_ref);
    EXPECT_EQ(Array::get(w, 2), 9);

    // Without only_if_modified every child is written.
    out.written.clear();
    root.write(out, true, false);
    EXPECT_EQ(out.written.size(), 3u);
    // Shallow: the node alone, child refs as they are.
    out.written.clear();
    ref_type shallow = root.write(out, false, false);
    EXPECT_EQ(out.written.size(), 1u);
    EXPECT_EQ(ref_type(Array::get(out.file.data() + shallow, 0)), t.a_ref);
}

// Makes parent a node of refs of n entries, entry(i) each.
template <class Entry>
void create_parent(Array& parent, int64_t n, Entry entry)
{
    parent.create(Array::type_HasRefs);
    for (int64_t i = 0; i < n; ++i)
        parent.add(entry(i));
}

TEST(ArrayWrite, WideParentKeepsItsUnchangedElementsAroundOneNewChild)
{
    // As in a small commit: a parent of many elements in the file, one of
    // them replaced by a new child. The new child's position either fits
    // the parent's width or, far into the output, widens the written node.
    struct Case {
        size_t output_before;
        size_t written_width;
    };
    for (Case c : {Case{24, 16}, Case{size_t(1) << 20, 32}}) {
        SCOPED_TRACE(c.output_before);
        TestAllocator alloc;
        Node leaf(alloc, {5, 6});
        Array parent(alloc);
        // Three kinds of entry take turns: a ref to the leaf, an empty 0 and a tagged odd number
        // of at most 599, so the parent is 16 bits wide.
        create_parent(parent, 300, [&](int64_t i) {
            return i % 3 == 0 ? int64_t(leaf.get_ref()) : i % 3 == 1 ? 0 : 2 * i + 1;
        });
        std::vector<int64_t> before = elements(parent);
        alloc.freeze();
        ref_type frozen = parent.get_ref();

        Array copy(alloc);
        copy.init_from_ref(frozen);
        // Created after freeze(), so it lies above the baseline and counts as modified. Index 150
        // is a multiple of 3, so it replaces a ref to the frozen leaf.
        Node fresh(alloc, {42});
        copy.set(150, int64_t(fresh.get_ref()));
        RecordingWriter out;
        out.file.resize(c.output_before);
        ref_type top = copy.write(out, true, true);
        ASSERT_EQ(out.written.size(), 2u);
        // Children go out before their parent, so the first node written is the new child. At 2^20
        // its position no longer fits 16 bits, and the written parent has to widen to 32.
        ref_type fresh_pos = out.written[0];
        const char* w = out.file.data() + top;
        EXPECT_EQ(Array::get_width_from_header(w), c.written_width);
        ASSERT_EQ(Array::get_size_from_header(w), before.size());
        for (size_t i = 0; i < before.size(); ++i)
            EXPECT_EQ(Array::get(w, i), i == 150 ? int64_t(fresh_pos) : before[i]) << i;
        EXPECT_EQ(Array::get(out.file.data() + fresh_pos, 0), 42);
        fresh.destroy();
        copy.destroy();
    }
}

TEST(ArrayWrite, WideParentWritesEveryChangedChildAtTheWidthItsEntriesNeed)
{
    // A parent of 32-bit entries (a large file's inner node) with new
    // children at many places, more than a few blocks of entries apart.
    // Every changed child is written and named by its new position; every
    // other entry stays; and the written node is as wide as its entries
    // then need, whatever the entry a new child replaced needed.
    struct Case {
        const char* name;
        int64_t wide_entry;   // at index 7, a tagged value
        bool wide_replaced;   // whether a new child takes index 7
        size_t output_before; // where the written nodes start
        size_t written_width;
        int64_t entries = 600;
    };
    const Case cases[] = {
        {"a wide value stays", 2 * 70000 + 1, false, 24, 32},
        {"a wide negative value stays", -2 * 70000 + 1, false, 24, 32},
        {"the wide value is replaced", 2 * 70000 + 1, true, 24, 16},
        {"the new children lie far", 2 * 70000 + 1, true, size_t(1) << 20, 32},
        {"the wide negative value is replaced", -2 * 70000 + 1, true, 24, 16},
        // More blocks of entries than a scan marks one by one.
        {"a parent of 5,000 entries", 2 * 70000 + 1, false, 24, 32, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestAllocator alloc;
        Node leaf(alloc, {5, 6});
        Array parent(alloc);
        // Index 7 alone needs 32 bits: 2 * 70000 + 1 is 140001, while the tagged odd numbers stay
        // below 10000 even with 5,000 entries.
        create_parent(parent, c.entries, [&](int64_t i) {
            return i == 7 ? c.wide_entry : i % 2 == 0 ? int64_t(leaf.get_ref()) : 2 * i + 1;
        });
        ASSERT_EQ(parent.get_width(), 32u);
        std::vector<int64_t> before = elements(parent);
        alloc.freeze();
        ref_type frozen = parent.get_ref();

        Array copy(alloc);
        copy.init_from_ref(frozen);
        std::vector<size_t> changed;
        // Starting at 4 in steps of 38 picks even indices, which hold refs to the leaf. The last
        // index and 7 are odd, so they replace tagged values and can't occur twice in the list.
        for (size_t i = 4; i < size_t(c.entries); i += 38)
            changed.push_back(i);
        changed.push_back(size_t(c.entries) - 1);
        if (c.wide_replaced)
            changed.push_back(7);
        // The checks below use binary_search(), which needs sorted input, and 7 was added at the
        // end.
        std::sort(changed.begin(), changed.end());
        std::vector<std::unique_ptr<Node>> fresh;
        for (size_t i : changed) {
            // Each child holds 1000 plus its index, so an entry that names the wrong child is
            // noticed.
            fresh.push_back(std::make_unique<Node>(alloc, std::vector<int64_t>{int64_t(1000 + i)}));
            copy.set(i, int64_t(fresh.back()->get_ref()));
        }
        RecordingWriter out;
        out.file.resize(c.output_before);
        ref_type top = copy.write(out, true, true);
        ASSERT_EQ(out.written.size(), changed.size() + 1);
        const char* w = out.file.data() + top;
        // With the wide value replaced and output starting at 24, the 18 children of 16 bytes each
        // end at 312, so 16 bits are enough although the copy in memory is still 32 bits wide.
        EXPECT_EQ(Array::get_width_from_header(w), c.written_width);
        ASSERT_EQ(Array::get_size_from_header(w), before.size());
        for (size_t i = 0; i < before.size(); ++i) {
            int64_t v = Array::get(w, i);
            if (std::binary_search(changed.begin(), changed.end(), i)) {
                ASSERT_EQ(v % 8, 0) << i;
                EXPECT_EQ(Array::get(out.file.data() + v, 0), int64_t(1000 + i)) << i;
            }
            else {
                EXPECT_EQ(v, before[i]) << i;
            }
        }
        for (auto& node : fresh)
            node->destroy();
        copy.destroy();
    }
}

TEST(OutputStream, DeepWritePadsTheWrittenParentWithZeros)
{
    Allocator& alloc = Allocator::get_default();
    auto fill = [&](Array& parent, int children) {
        parent.create(Array::type_HasRefs);
        for (int64_t v = 0; v < children; ++v) {
            Array child(alloc);
            child.create(Array::type_Normal);
            child.add(100 + v);
            parent.add(int64_t(child.get_ref()));
        }
    };
    Array root(alloc);
    fill(root, 9);
    // Written before, a wider parent leaves its entries where the padding
    // of the narrower one lies, in whatever the writer builds parents in.
    Array wider(alloc);
    fill(wider, 12);
    for (int attempt = 0; attempt < 3; ++attempt) {
        // New heap blocks hold garbage in the sanitizer build, which fills
        // them; elsewhere they may happen to be zero.
        std::ostringstream os;
        _impl::OutputStream out(os);
        out.write_bytes(std::string(24, 'H').data(), 24);
        if (attempt > 0)
            wider.write(out, true, false);
        // Positions are taken relative to 24 bytes before the first node of this write, so the
        // same numbers hold whether or not the wider parent went out first.
        ref_type start = out.get_pos() - 24;
        ref_type ref = root.write(out, true, false) - start;
        std::string file = os.str().substr(start);
        // Nine children from 24 on, 16 bytes apart: nine 16-bit elements,
        // then six bytes of padding.
        ASSERT_EQ(ref, 24u + 9 * 16);
        ASSERT_EQ(file.size(), ref + 32);
        // The stored entry is a position in the whole stream, so start is added back: the ninth
        // child lies 8 * 16 bytes after the first.
        EXPECT_EQ(Array::get(file.data() + ref, 8), int64_t(start + 24 + 8 * 16));
        // The header and nine 16-bit elements end at byte 26 of the node, and the size is rounded
        // up to 32.
        EXPECT_EQ(file.substr(ref + 26), std::string(6, '\0'));
    }
    root.destroy_deep();
    wider.destroy_deep();
}

TEST(OutputStream, NodesAfterTheHeaderGetTheirPositionsAndTheMarker)
{
    std::ostringstream os;
    _impl::OutputStream out(os);
    out.write_bytes(std::string(24, 'H').data(), 24);
    // The first four bytes are replaced by the marker on output, so their values are arbitrary.
    // 0x02 is the code for width 2, the size is 3, and 0x1b holds the elements 3, 2 and 1.
    alignas(8) char node[16] = {1, 2, 3, 4, 0x02, 0, 0, 3, 0x1b};
    EXPECT_EQ(out.write_array(node, 16, 0x41414141), 24u);
    EXPECT_EQ(out.get_pos(), 40u);
    EXPECT_EQ(out.write_array(node, 16, 0x44434241), 40u);
    std::string s = os.str();
    ASSERT_EQ(s.size(), 56u);
    EXPECT_EQ(s.substr(24, 4), "AAAA");
    EXPECT_EQ(s.compare(28, 12, std::string(node + 4, 12)), 0);
    // The marker's bytes go out little-endian.
    EXPECT_EQ(s.substr(40, 4), "ABCD");

    // Nothing is written when the position would wrap, by either route.
    for (bool as_node : {true, false}) {
        try {
            if (as_node)
                out.write_array(node, size_t(-8), 0x41414141);
            else
                out.write_bytes(node, size_t(-8));
            FAIL() << "wrapped";
        }
        catch (const std::overflow_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Stream size overflow\n", 0), 0u);
        }
        EXPECT_EQ(os.str().size(), 56u);
        EXPECT_EQ(out.get_pos(), 56u);
    }
}

TEST(OutputStream, CountsBytesTheStreamDropped)
{
    // A stream without a buffer fails every write, reading nothing: the
    // position still advances, so the overflow can be reached.
    std::ostream sink(nullptr);
    _impl::OutputStream out(sink);
    alignas(8) char node[8] = {};
    // The size is a multiple of 8 just below the end of the range. Eight more bytes still fit and
    // bring the position to size_t(-8); the 16 after that would wrap to 8 and must leave the
    // position as it is.
    out.write_bytes(node, size_t(-16));
    EXPECT_EQ(out.get_pos(), size_t(-16));
    EXPECT_EQ(out.write_array(node, 8, 0x41414141), size_t(-16));
    EXPECT_THROW(out.write_bytes(node, 16), std::overflow_error);
    EXPECT_EQ(out.get_pos(), size_t(-8));
}

TEST(OutputStream, SizesNotAMultipleOfEightAreAFatalCheck)
{
    // A failed check aborts the process, so the misuse runs in a child whose exit and error output
    // are examined here.
    auto outcome = test::run_in_child([] {
        std::ostringstream os;
        _impl::OutputStream out(os);
        out.write_bytes("abcde", 5);
    });
    EXPECT_TRUE(outcome.aborted);
    EXPECT_NE(outcome.stderr_text.find("size % 8 == 0"), std::string::npos) << outcome.stderr_text;
}

// --- Fatal checks ---

TEST(ArrayChecks, MisuseIsAFatalCheck)
{
    auto outcome = test::run_in_child([] {
        Array a(Allocator::get_default());
        a.create(Array::type_Normal);
        a.add(1);
        // The node has one element, so index 1 is the first invalid one; set() doesn't append.
        a.set(1, 2);
    });
    EXPECT_TRUE(outcome.aborted);
    EXPECT_NE(outcome.stderr_text.find("Assertion failed: ndx < m_size"), std::string::npos) << outcome.stderr_text;

    outcome = test::run_in_child([] {
        Array a(Allocator::get_default());
        a.create(Array::type_Normal);
        a.add(1);
        a.add(2);
        a.add(3);
        // The destination 1 lies inside the source range [0, 2), which this move refuses; a
        // destination before the range, as in move(2, 4, 0) above, is allowed.
        a.move(0, 2, 1);
    });
    EXPECT_TRUE(outcome.aborted);
    EXPECT_NE(outcome.stderr_text.find("Assertion failed: !(dest_begin >= begin && dest_begin < end)"),
              std::string::npos)
        << outcome.stderr_text;

    // Too many elements for the header is refused before anything is
    // allocated, in the words of the header's size field.
    outcome = test::run_in_child([] {
        Array::create(Array::type_Normal, false, Array::wtype_Bits, Array::max_array_size + 1, 1,
                      Allocator::get_default());
    });
    EXPECT_TRUE(outcome.aborted);
    EXPECT_NE(outcome.stderr_text.find("Assertion failed: value <= max_array_size"), std::string::npos)
        << outcome.stderr_text;
}

} // namespace
