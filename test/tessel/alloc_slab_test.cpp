#include <tessel/alloc_slab.hpp>
#include <tessel/array.hpp>

#include <support/random_seed.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tessel {

// Reads the allocator's slabs and rings, and fakes a read-only image, which
// only a file or buffer attach would otherwise provide.
class SlabAllocInspector {
public:
    struct Block {
        ref_type ref;
        std::size_t size;
        bool free;
    };
    struct Layout {
        std::vector<Block> blocks; // in reference order, over all slabs
        std::vector<std::size_t> slab_sizes;
    };

    // Walks every slab through its boundary tags and every ring, and reports
    // the first inconsistency in `error`.
    static Layout walk(const SlabAlloc& alloc, std::string& error)
    {
        Layout layout;
        std::set<ref_type> free_refs;
        ref_type start = alloc.m_baseline;
        for (const SlabAlloc::Slab& slab : alloc.m_slabs) {
            layout.slab_sizes.push_back(slab.size);
            if (slab.ref_end != start + slab.size)
                return fail(layout, error, "slab does not follow its predecessor", start);
            const char* mem = slab.addr.get();
            auto tag = [&](std::size_t off) { return reinterpret_cast<const SlabAlloc::BetweenBlocks*>(mem + off); };
            if (tag(0)->block_before_size != 0)
                return fail(layout, error, "slab start tag has a block before", start);
            std::size_t off = 8;
            bool prev_free = false;
            for (;;) {
                int32_t s = tag(off - 8)->block_after_size;
                if (s == 0) {
                    if (off != slab.size)
                        return fail(layout, error, "slab ends early", start + off);
                    break;
                }
                std::size_t size = std::size_t(s < 0 ? -s : s);
                if (size < 24 || size % 8 != 0 || off + size + 8 > slab.size)
                    return fail(layout, error, "bad block size", start + off);
                if (tag(off + size)->block_before_size != s)
                    return fail(layout, error, "tags disagree", start + off);
                bool free = s > 0;
                if (free && prev_free)
                    return fail(layout, error, "two neighbouring free blocks", start + off);
                if (free) {
                    ref_type stored;
                    std::memcpy(&stored, mem + off, 8);
                    if (stored != start + off)
                        return fail(layout, error, "free block holds a wrong reference", start + off);
                    free_refs.insert(start + off);
                }
                layout.blocks.push_back({start + off, size, free});
                prev_free = free;
                off += size + 8;
            }
            start = slab.ref_end;
        }
        std::set<ref_type> ring_refs;
        for (const auto& [size, first] : alloc.m_block_map) {
            const SlabAlloc::FreeBlock* b = first;
            do {
                if (SlabAlloc::size_from_block(const_cast<SlabAlloc::FreeBlock*>(b)) != size)
                    return fail(layout, error, "block in the ring of another size", b->ref);
                if (b->next->prev != b)
                    return fail(layout, error, "broken ring links", b->ref);
                if (!ring_refs.insert(b->ref).second)
                    return fail(layout, error, "block twice in the rings", b->ref);
                b = b->next;
            } while (b != first);
        }
        if (ring_refs != free_refs)
            return fail(layout, error, "rings and tags disagree on the free blocks", 0);
        return layout;
    }

    static std::size_t cache_slot(ref_type ref)
    {
        return SlabAlloc::cache_slot(ref);
    }

    // Pretends that `image` is an attached buffer of `size` bytes.
    static void fake_image(SlabAlloc& alloc, char* image, std::size_t size)
    {
        alloc.m_attach_mode = SlabAlloc::attach_UsersBuffer;
        alloc.m_data = image;
        alloc.m_baseline = size;
        alloc.m_initial_size = size;
    }

    static void lose_tracking(SlabAlloc& alloc)
    {
        alloc.m_free_space_state = SlabAlloc::free_space_Invalid;
    }

    // Bytes of slab memory kept after a reset for the next slabs.
    static std::size_t spare_bytes(const SlabAlloc& alloc)
    {
        std::size_t bytes = 0;
        for (const auto& memory : alloc.m_spare_slabs)
            bytes += memory.get_deleter().size;
        return bytes;
    }

private:
    static Layout fail(Layout& layout, std::string& error, const char* what, ref_type ref)
    {
        error = std::string(what) + " at " + std::to_string(ref);
        return layout;
    }
};

namespace {

using Inspector = SlabAllocInspector;
using Layout = SlabAllocInspector::Layout;

Layout checked_layout(const SlabAlloc& alloc)
{
    std::string error;
    Layout layout = Inspector::walk(alloc, error);
    EXPECT_EQ(error, "");
    return layout;
}

std::vector<std::pair<ref_type, std::size_t>> free_blocks(const SlabAlloc& alloc)
{
    std::vector<std::pair<ref_type, std::size_t>> result;
    for (const auto& b : checked_layout(alloc).blocks) {
        if (b.free)
            result.emplace_back(b.ref, b.size);
    }
    return result;
}

// Writes a node header whose capacity field says `size` bytes, of no
// elements: freeing a slab node reads its size from there, and translation
// checks the node's byte size against its block.
void write_capacity(char* addr, std::size_t size)
{
    std::size_t units = size / 8;
    std::memset(addr, 0, 8);
    addr[0] = char(units >> 16);
    addr[1] = char(units >> 8);
    addr[2] = char(units);
}

MemRef alloc_node(SlabAlloc& alloc, std::size_t size)
{
    MemRef mem = static_cast<Allocator&>(alloc).alloc(size);
    write_capacity(mem.get_addr(), size);
    return mem;
}

void free_node(SlabAlloc& alloc, MemRef mem)
{
    static_cast<Allocator&>(alloc).free_(mem);
}

char* translate(const SlabAlloc& alloc, ref_type ref)
{
    return static_cast<const Allocator&>(alloc).translate(ref);
}

struct EmptySlabAlloc : ::testing::Test {
    EmptySlabAlloc()
    {
        alloc.attach_empty();
    }
    SlabAlloc alloc;
};

TEST_F(EmptySlabAlloc, AttachesWithNothingBelowTheHeader)
{
    EXPECT_TRUE(alloc.is_attached());
    EXPECT_EQ(alloc.get_attach_mode(), SlabAlloc::attach_OwnedBuffer);
    EXPECT_EQ(alloc.get_baseline(), 24u);
    EXPECT_EQ(alloc.get_free_space_state(), SlabAlloc::free_space_Clean);
    EXPECT_EQ(alloc.get_file_path_for_assertions(), "(empty file mapping)");
}

TEST_F(EmptySlabAlloc, SmallRequestIsServedAsLeastBlock)
{
    MemRef a = alloc_node(alloc, 8);
    MemRef b = alloc_node(alloc, 8);
    EXPECT_EQ(alloc.get_allocated_size(), 16u);
    EXPECT_EQ(alloc.get_free_space_state(), SlabAlloc::free_space_Dirty);
    EXPECT_EQ(b.get_ref(), a.get_ref() + 24 + 8);
    free_node(alloc, a);
    EXPECT_EQ(alloc.get_allocated_size(), 8u);
    auto blocks = checked_layout(alloc).blocks;
    ASSERT_GE(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].ref, a.get_ref());
    EXPECT_EQ(blocks[0].size, 24u);
    EXPECT_TRUE(blocks[0].free);
}

TEST_F(EmptySlabAlloc, FirstRequestMakesOneSlabAndSplitsItsBlock)
{
    MemRef mem = alloc_node(alloc, 96);
    EXPECT_EQ(mem.get_ref(), 32u);
    EXPECT_EQ(alloc.get_total_slab_size(), 65536u);
    EXPECT_EQ(translate(alloc, mem.get_ref()), mem.get_addr());
    auto free = free_blocks(alloc);
    ASSERT_EQ(free.size(), 1u);
    EXPECT_EQ(free[0].first, 32u + 96 + 8);
    EXPECT_EQ(free[0].second, 65416u);
}

TEST_F(EmptySlabAlloc, SlabsGrowByAFifthOfTheSlabSpace)
{
    // One slab of exactly 1 MiB, then filled up to the last byte.
    alloc_node(alloc, 524264);
    ASSERT_EQ(alloc.get_total_slab_size(), 1048576u);
    auto free = free_blocks(alloc);
    ASSERT_EQ(free.size(), 1u);
    alloc_node(alloc, free[0].second);
    ASSERT_EQ(free_blocks(alloc).size(), 0u);

    MemRef small = alloc_node(alloc, 16);
    EXPECT_EQ(alloc.get_total_slab_size(), 1048576u + 262144u);
    EXPECT_EQ(small.get_ref(), 24u + 1048576u + 8u);
    EXPECT_EQ(translate(alloc, small.get_ref()), small.get_addr());
}

TEST(SlabAllocGrowth, SlabSizeFollowsRequestAndSlabSpace)
{
    constexpr std::size_t K = 1024, M = 1024 * K, G = 1024 * M;
    struct Case {
        std::size_t request, slab_space, expected;
    } cases[] = {
        {96, 0, 64 * K},                   // first slab: twice the request plus 48, in 64 KiB steps
        {40000, 0, 128 * K},               //
        {8, 1 * M, 256 * K},               // a fifth of 1 MiB, rounded up
        {8, 20 * G, 1 * G},                // growth stops at 1 GiB
        {600 * M, 64 * K, 1 * G},          // twice the request is capped too, and it still fits
        {G - 8, 64 * K, G + 64 * K},       // the cap alone would leave the request no room
        {G - 8, 0, 2 * G},                 // twice the request would overflow the tags
        {G - 8, 20 * G, G + 64 * K},       //
        {SlabAlloc::max_slab_size - 48, 0, SlabAlloc::max_slab_size}, // the largest that fits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "request " << c.request << ", slab space " << c.slab_space);
        std::size_t size = SlabAlloc::slab_size_for(c.request, c.slab_space);
        EXPECT_EQ(size, c.expected);
        // The slab's block holds the request, or the request and a splittable rest.
        std::size_t block = size - 16;
        EXPECT_TRUE(block == c.request || block >= c.request + 32);
        EXPECT_LE(block, std::size_t(INT32_MAX));
    }
}

TEST(SlabAllocGrowth, RequestNoSlabCanHoldThrowsOutOfMemory)
{
    for (std::size_t request : {SlabAlloc::max_slab_size - 40, SlabAlloc::max_slab_size, std::size_t(1) << 40})
        EXPECT_THROW(SlabAlloc::slab_size_for(request, 0), std::bad_alloc) << request;
}

// A request just under the 1 GiB limit, after a small slab exists: the capped
// slab size alone would be too small for it.
TEST_F(EmptySlabAlloc, LargestRequestFitsInTheSlabMadeForIt)
{
    constexpr std::size_t big = (std::size_t(1) << 30) - 8;
    for (bool first_slab : {true, false}) {
        SCOPED_TRACE(first_slab ? "first slab" : "later slab");
        SlabAlloc a;
        a.attach_empty();
        MemRef small;
        if (!first_slab)
            small = alloc_node(a, 64);
        MemRef mem = alloc_node(a, big);
        std::memset(mem.get_addr() + big - 8, 0x5A, 8);
        auto layout = checked_layout(a);
        ASSERT_EQ(layout.slab_sizes.size(), first_slab ? 1u : 2u);
        EXPECT_LE(layout.slab_sizes.back() - 16, std::size_t(INT32_MAX));
        EXPECT_EQ(translate(a, mem.get_ref()), mem.get_addr());
        auto block = std::find_if(layout.blocks.begin(), layout.blocks.end(),
                                  [&](const auto& b) { return b.ref == mem.get_ref(); });
        ASSERT_NE(block, layout.blocks.end());
        EXPECT_EQ(block->size, big);

        // A node header cannot express this size, so give it back by reset.
        a.reset_free_space_tracking();
        auto free = free_blocks(a);
        ASSERT_EQ(free.size(), 1u);
        EXPECT_EQ(free[0].second, layout.slab_sizes[0] - 16);
    }
}

// Free blocks of 48, 40 and 64 bytes, each between blocks in use, and the
// slab's free tail.
TEST(SlabAllocGrowth, SlabPastTheReferenceRangeIsRefused)
{
    SlabAlloc alloc;
    // An image that ends 64 KiB below the top of the reference range.
    ref_type top = ~ref_type(0) - 65535;
    Inspector::fake_image(alloc, nullptr, top);
    try {
        static_cast<Allocator&>(alloc).alloc(8);
        FAIL() << "a slab wrapped around";
    }
    catch (const MaximumFileSizeExceeded& e) {
        EXPECT_EQ(std::string(e.what()), "AllocSlab slab ref_end size overflow: " + std::to_string(top) + " + 65536");
    }
    EXPECT_EQ(alloc.get_total_slab_size(), 0u);
    EXPECT_EQ(alloc.get_allocated_size(), 0u);
}

TEST_F(EmptySlabAlloc, ExactFitIsPreferredAndNearFitsArePassedOver)
{
    struct Case {
        std::size_t request;
        int taken; // index of the freed block, or -1 for the tail
    } cases[] = {
        {40, 1}, {48, 0}, {64, 2}, {32, 2}, {24, 2}, {8, 2}, {56, -1}, {16, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "request " << c.request);
        SlabAlloc a;
        a.attach_empty();
        std::vector<MemRef> holes;
        for (std::size_t size : {48, 40, 64}) {
            holes.push_back(alloc_node(a, size));
            alloc_node(a, 24);
        }
        ref_type tail = free_blocks(a).back().first;
        for (MemRef m : holes)
            free_node(a, m);
        MemRef got = alloc_node(a, c.request);
        EXPECT_EQ(got.get_ref(), c.taken < 0 ? tail : holes[std::size_t(c.taken)].get_ref());
        checked_layout(a);
    }
}

TEST_F(EmptySlabAlloc, FreedNeighboursMergeIntoOneBlock)
{
    MemRef left = alloc_node(alloc, 32);
    MemRef a = alloc_node(alloc, 24);
    MemRef b = alloc_node(alloc, 40);
    MemRef right = alloc_node(alloc, 32);
    free_node(alloc, a);
    free_node(alloc, b);
    auto free = free_blocks(alloc);
    ASSERT_EQ(free.size(), 2u);
    EXPECT_EQ(free[0], std::make_pair(a.get_ref(), std::size_t(72)));

    // Freeing the blocks on both sides joins everything with the tail.
    free_node(alloc, left);
    free_node(alloc, right);
    free = free_blocks(alloc);
    ASSERT_EQ(free.size(), 1u);
    EXPECT_EQ(free[0], std::make_pair(left.get_ref(), std::size_t(65536 - 16)));
    EXPECT_EQ(alloc.get_allocated_size(), 0u);

    // The merged block is found again under its new size.
    MemRef again = alloc_node(alloc, 65536 - 16);
    EXPECT_EQ(again.get_ref(), left.get_ref());
}

TEST_F(EmptySlabAlloc, ReallocKeepsContentAndFreesTheOldBlock)
{
    MemRef mem = alloc_node(alloc, 64);
    for (int i = 3; i < 64; ++i)
        mem.get_addr()[i] = char(i);
    MemRef grown = static_cast<Allocator&>(alloc).realloc_(mem.get_ref(), mem.get_addr(), 64, 128);
    EXPECT_NE(grown.get_ref(), mem.get_ref());
    for (int i = 3; i < 64; ++i)
        ASSERT_EQ(grown.get_addr()[i], char(i));
    EXPECT_EQ(alloc.get_allocated_size(), 128u);
    auto free = free_blocks(alloc);
    EXPECT_EQ(free.front(), std::make_pair(mem.get_ref(), std::size_t(64)));
}

TEST_F(EmptySlabAlloc, ResetKeepsOnlyTheFirstSlabAsOneFreeBlock)
{
    std::vector<MemRef> nodes;
    for (int i = 0; i < 40; ++i)
        nodes.push_back(alloc_node(alloc, 8 * 1024));
    ASSERT_GT(checked_layout(alloc).slab_sizes.size(), 2u);
    // Cache the translation of a node in a slab that goes away.
    ref_type late = nodes.back().get_ref();
    ASSERT_EQ(translate(alloc, late), nodes.back().get_addr());

    alloc.reset_free_space_tracking();
    EXPECT_EQ(alloc.get_free_space_state(), SlabAlloc::free_space_Clean);
    EXPECT_EQ(alloc.get_allocated_size(), 0u);
    auto layout = checked_layout(alloc);
    ASSERT_EQ(layout.slab_sizes.size(), 1u);
    auto free = free_blocks(alloc);
    ASSERT_EQ(free.size(), 1u);
    EXPECT_EQ(free[0], std::make_pair(ref_type(32), layout.slab_sizes[0] - 16));

    // New slabs reuse the references of the dropped ones; no stale cached
    // address may be returned for them.
    std::vector<MemRef> again;
    for (int i = 0; i < 40; ++i)
        again.push_back(alloc_node(alloc, 8 * 1024));
    EXPECT_EQ(again.back().get_ref(), late);
    EXPECT_EQ(translate(alloc, late), again.back().get_addr());
}

// The memory of the slabs a reset lets go serves the next transaction's
// slabs: it must come back as zeros, as new memory does, and what is kept
// must stay bounded however large a transaction was.
TEST_F(EmptySlabAlloc, SlabMemoryKeptAcrossAResetComesBackZeroedAndBounded)
{
    auto fill = [&](char byte) {
        std::vector<MemRef> nodes;
        for (int i = 0; i < 40; ++i) {
            nodes.push_back(alloc_node(alloc, 8 * 1024));
            std::memset(nodes.back().get_addr() + 8, byte, 8 * 1024 - 8);
        }
        return nodes;
    };
    fill('\xAB');
    Layout before = checked_layout(alloc);
    ASSERT_GT(before.slab_sizes.size(), 2u);
    alloc.reset_free_space_tracking();
    EXPECT_GT(Inspector::spare_bytes(alloc), 0u);

    // Nodes past the first slab, which a reset keeps as it is, lie in
    // memory that held the bytes above.
    const ref_type first_slab_end = 24 + before.slab_sizes[0];
    std::vector<MemRef> again;
    for (int i = 0; i < 40; ++i)
        again.push_back(alloc_node(alloc, 8 * 1024));
    EXPECT_EQ(checked_layout(alloc).slab_sizes, before.slab_sizes);
    std::size_t checked = 0;
    for (const MemRef& node : again) {
        if (node.get_ref() < first_slab_end)
            continue;
        // The first 24 bytes held the links of the free block it was cut
        // from.
        const char* bytes = node.get_addr();
        for (std::size_t i = 24; i < 8 * 1024; ++i)
            ASSERT_EQ(bytes[i], 0) << "node " << node.get_ref() << " byte " << i;
        ++checked;
    }
    EXPECT_GT(checked, 10u);
    EXPECT_EQ(Inspector::spare_bytes(alloc), 0u);

    // A transaction far larger than what is kept leaves at most the bound.
    alloc.reset_free_space_tracking();
    alloc_node(alloc, 8 * 1024);
    alloc_node(alloc, 64 * 1024 * 1024);
    alloc.reset_free_space_tracking();
    EXPECT_LE(Inspector::spare_bytes(alloc), std::size_t(4 * 1024 * 1024));
    alloc.detach();
    EXPECT_EQ(Inspector::spare_bytes(alloc), 0u);
}

TEST_F(EmptySlabAlloc, DetachDropsSlabsAndAllowsANewAttach)
{
    MemRef mem = alloc_node(alloc, 64);
    alloc.detach();
    EXPECT_FALSE(alloc.is_attached());
    EXPECT_EQ(alloc.get_total_slab_size(), 0u);
    alloc.attach_empty();
    MemRef again = alloc_node(alloc, 64);
    EXPECT_EQ(again.get_ref(), mem.get_ref());
    EXPECT_EQ(translate(alloc, again.get_ref()), again.get_addr());
}

TEST(SlabAllocTranslate, CacheSlotFoldsTheReferenceBytes)
{
    EXPECT_EQ(Inspector::cache_slot(0x0102030405060708ULL), 8u);
    EXPECT_EQ(Inspector::cache_slot(24), 24u);
    EXPECT_EQ(Inspector::cache_slot(0x0100000000000000ULL), 1u);
}

// Two references sharing a cache slot keep evicting each other; both must
// keep translating right.
TEST_F(EmptySlabAlloc, TranslationSurvivesCacheSlotCollisions)
{
    std::map<std::size_t, std::vector<MemRef>> by_slot;
    for (int i = 0; i < 600; ++i) {
        MemRef m = alloc_node(alloc, 8);
        by_slot[Inspector::cache_slot(m.get_ref())].push_back(m);
    }
    for (const auto& [slot, mems] : by_slot) {
        ASSERT_GE(mems.size(), 2u) << slot;
        for (int round = 0; round < 2; ++round) {
            for (const MemRef& m : mems)
                ASSERT_EQ(translate(alloc, m.get_ref()), m.get_addr());
        }
    }
}

TEST(SlabAllocSections, IndexAndBaseFollowTheDoublingScheme)
{
    constexpr unsigned shift = 14; // 16 KiB pages
    struct Case {
        std::size_t pos, index;
    } cases[] = {
        {0, 0}, {16383, 0}, {16384, 1}, {262143, 15}, {262144, 16}, {278528, 16}, {294912, 17},
        {524287, 23}, {524288, 24}, {1048576, 32},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SlabAlloc::section_index(c.pos, shift), c.index) << c.pos;
    EXPECT_EQ(SlabAlloc::section_base(24, shift), 524288u);
    EXPECT_EQ(SlabAlloc::section_base(16, shift), 262144u);

    // Every section starts where the one before ends, up to the top of the
    // 64-bit range.
    SlabAlloc alloc;
    std::size_t last = alloc.get_section_index(~std::size_t(0));
    for (std::size_t k = 1; k <= last; ++k) {
        std::size_t base = alloc.get_section_base(k);
        ASSERT_GT(base, alloc.get_section_base(k - 1));
        ASSERT_EQ(alloc.get_section_index(base), k);
        ASSERT_EQ(alloc.get_section_index(base - 1), k - 1);
        ASSERT_TRUE(alloc.matches_section_boundary(base));
        ASSERT_FALSE(alloc.matches_section_boundary(base + 8));
    }
    EXPECT_EQ(alloc.get_section_base(last + 1), ~std::size_t(0));
}

// Read-only nodes of 24 bytes each, from 32 on: width 8, 16 elements.
struct ReadOnlyImage : ::testing::Test {
    ReadOnlyImage()
    {
        image.resize(1024);
        for (std::size_t pos = 32; pos + 24 <= image.size(); pos += 24) {
            char* h = image.data() + pos;
            h[0] = h[1] = h[2] = h[3] = 0x41; // the marker the writers leave
            h[4] = 4;                  // bits, width 8
            h[7] = 16;
        }
        Inspector::fake_image(alloc, image.data(), image.size());
    }
    void free_at(ref_type ref)
    {
        static_cast<Allocator&>(alloc).free_(ref, image.data() + ref);
    }
    std::vector<char> image;
    SlabAlloc alloc;
};

TEST_F(ReadOnlyImage, FreedRangesMergeWithTheirNeighbours)
{
    free_at(800);
    free_at(824);
    EXPECT_EQ(alloc.get_free_read_only(), (SlabAlloc::FreeReadOnly{{800, 48}}));
    free_at(776);
    EXPECT_EQ(alloc.get_free_read_only(), (SlabAlloc::FreeReadOnly{{776, 72}}));
    free_at(872);
    free_at(920);
    free_at(896); // bridges the two
    EXPECT_EQ(alloc.get_free_read_only(), (SlabAlloc::FreeReadOnly{{776, 72}, {872, 72}}));
    EXPECT_EQ(alloc.count_free_read_only_chunks(), 2u);
    EXPECT_EQ(alloc.get_allocated_size(), 0u);
}

// A ref that names no node of the image translates to the empty node and
// marks the transaction, again at every translation: the next transaction
// forgets the mark, so nothing caches the translation.
TEST_F(ReadOnlyImage, RefThatNamesNoNodeReadsAsEmptyAndMarksTheTransaction)
{
    image[992 + 7] = 40; // 40 bytes from 1000: past the image's end
    const char zeros[8] = {};
    struct Case {
        ref_type ref;
        const char* what;
    } cases[] = {
        {8, "inside the file's header"}, {36, "misaligned"}, {992, "a node past the image"},
        {1024, "at the baseline, no slab"}, {ref_type(1) << 40, "past every slab"},
    };
    Allocator& a = alloc;
    for (const Case& c : cases) {
        for (int round = 0; round < 2; ++round) {
            alloc.forget_damage();
            const char* addr = a.translate(c.ref);
            EXPECT_TRUE(SlabAlloc::is_no_node(addr)) << c.what;
            EXPECT_EQ(std::memcmp(addr, zeros, sizeof zeros), 0) << c.what;
            EXPECT_TRUE(alloc.met_damage()) << c.what << ", round " << round;
        }
    }
    alloc.forget_damage();
    EXPECT_EQ(a.translate(968), image.data() + 968);
    EXPECT_EQ(a.translate(32), image.data() + 32);
    EXPECT_FALSE(alloc.met_damage());
}

TEST_F(ReadOnlyImage, ReallocCopiesOutAndRecordsTheRange)
{
    image[56 + 8] = 0x33;
    MemRef copy = static_cast<Allocator&>(alloc).realloc_(56, image.data() + 56, 24, 64);
    EXPECT_GE(copy.get_ref(), alloc.get_baseline());
    EXPECT_EQ(copy.get_addr()[8], 0x33);
    EXPECT_EQ(alloc.get_free_read_only(), (SlabAlloc::FreeReadOnly{{56, 24}}));
}

TEST_F(ReadOnlyImage, LostTrackingRefusesAllocationUntilReset)
{
    free_at(104);
    Inspector::lose_tracking(alloc);
    try {
        static_cast<Allocator&>(alloc).alloc(16);
        FAIL() << "allocation went through";
    }
    catch (const SlabAlloc::InvalidFreeSpace& e) {
        EXPECT_STREQ(e.what(), "Free space tracking was lost due to out-of-memory");
    }
    EXPECT_THROW(alloc.get_free_read_only(), SlabAlloc::InvalidFreeSpace);
    EXPECT_THROW(alloc.count_free_read_only_chunks(), SlabAlloc::InvalidFreeSpace);
    free_at(200); // recorded nowhere

    alloc.reset_free_space_tracking();
    EXPECT_EQ(alloc.count_free_read_only_chunks(), 0u);
    MemRef mem = alloc_node(alloc, 16);
    EXPECT_EQ(mem.get_ref(), image.size() + 8);
}

// A node of the file names only nodes of the file, so a ref of one that
// lands in this transaction's slabs is damage: it reads as no node unless it
// starts a block in use, and a free through it that finds no block in use of
// the node's size (one freed already, which the translation cache may still
// hand out) leaves the slabs as they were and marks the transaction.
TEST_F(EmptySlabAlloc, RefIntoTheSlabsThatStartsNoBlockInUseIsDamage)
{
    MemRef first = alloc_node(alloc, 64);
    MemRef freed = alloc_node(alloc, 32);
    MemRef last = alloc_node(alloc, 48);
    // A header that says more bytes than its block holds: 100 one-byte
    // elements in 48 bytes.
    free_node(alloc, freed);
    // Inside `first`, tags that agree around 24 bytes, and a header there
    // that says more: 100 one-byte elements.
    char* fake = first.get_addr() + 16;
    int32_t in_use = -24;
    std::memcpy(fake - 4, &in_use, 4);
    std::memcpy(fake + 24, &in_use, 4);
    std::memset(fake, 0, 8);
    fake[4] = char(Array::wtype_Ignore << 3);
    fake[7] = 100;
    struct Case {
        ref_type ref;
        const char* what;
    } cases[] = {
        {first.get_ref() + 8, "a block's middle"},
        {first.get_ref() + 64, "the tags after a block"},
        {freed.get_ref(), "a free block"},
        {first.get_ref() - 8, "the slab's start tag"},
        {first.get_ref() + 16, "tags that agree, a header larger than they span"},
        {last.get_ref() + 48 + 8, "the free rest of the slab"},
    };
    Allocator& a = alloc;
    for (const Case& c : cases) {
        alloc.forget_damage();
        EXPECT_TRUE(SlabAlloc::is_no_node(a.translate(c.ref))) << c.what;
        EXPECT_TRUE(alloc.met_damage()) << c.what;
    }
    alloc.forget_damage();
    EXPECT_EQ(a.translate(first.get_ref()), first.get_addr());
    EXPECT_EQ(a.translate(last.get_ref()), last.get_addr());
    EXPECT_FALSE(alloc.met_damage());

    auto before = free_blocks(alloc);
    free_node(alloc, freed);
    EXPECT_TRUE(alloc.met_damage()) << "a second free";
    EXPECT_EQ(free_blocks(alloc), before);
    alloc.forget_damage();
    free_node(alloc, first);
    EXPECT_FALSE(alloc.met_damage());
}

using SlabAllocDeathTest = EmptySlabAlloc;

TEST_F(SlabAllocDeathTest, MisuseNamesTheFilePathLast)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(static_cast<Allocator&>(alloc).alloc(12), "Assertion failed: \\(size & 0x7\\) == 0");
    EXPECT_DEATH(static_cast<Allocator&>(alloc).alloc(std::size_t(1) << 30),
                 "Assertion failed: size < 1 \\* 1024 \\* 1024 \\* 1024");
    SlabAlloc detached;
    EXPECT_DEATH(static_cast<Allocator&>(detached).alloc(8), "Assertion failed: is_attached\\(\\)");

    // A reference and an address that name different places.
    MemRef live = alloc_node(alloc, 32);
    alloc_node(alloc, 32); // keeps the freed block below apart from the free tail
    EXPECT_DEATH(static_cast<Allocator&>(alloc).free_(live.get_ref(), live.get_addr() + 8),
                 "Assertion failed: now == addr.*\"\\(empty file mapping\\)\"\\]");
    // A free block whose stored reference was overwritten is caught when it is
    // handed out again.
    free_node(alloc, live);
    ref_type wrong = live.get_ref() + 8;
    std::memcpy(live.get_addr(), &wrong, sizeof wrong);
    EXPECT_DEATH(alloc_node(alloc, 32), "Assertion failed: addr == translate\\(ref\\).*\"\\(empty file mapping\\)\"\\]");
}

// Random allocations, reallocations and frees against a model of the live
// nodes: no overlap, contents intact, and free space reused and merged as the
// ring and split rules say.
TEST(SlabAllocRandom, MatchesModel)
{
    const uint64_t seed = tessel::test::random_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed << " (rerun with TESSEL_SEED=" << seed << ")");
    std::mt19937_64 rng(seed);

    SlabAlloc alloc;
    alloc.attach_empty();
    struct Node {
        std::size_t size;
        unsigned char fill;
        char* addr;
    };
    std::map<ref_type, Node> live;

    // The header stays one a node could have: translation checks it.
    auto fill = [](char* addr, std::size_t size, unsigned char value) {
        write_capacity(addr, size);
        std::memset(addr + 8, value, size - 8);
    };
    auto intact = [](const Node& n) {
        for (std::size_t i = 8; i < n.size; ++i) {
            if (static_cast<unsigned char>(n.addr[i]) != n.fill)
                return false;
        }
        return true;
    };
    auto random_size = [&] {
        std::size_t r = rng() % 100;
        std::size_t units = r < 70 ? 1 + rng() % 16 : r < 97 ? 1 + rng() % 512 : 1 + rng() % 16384;
        return units * 8;
    };

    // Checks what the rules decide for a request of `size` bytes, given the
    // free blocks before it and the reference it got.
    auto check_choice = [&](std::size_t size, const Layout& before, ref_type got) {
        std::size_t want = std::max<std::size_t>(size, 24);
        std::set<ref_type> exact;
        std::size_t best = 0;
        std::set<ref_type> best_refs;
        for (const auto& b : before.blocks) {
            if (!b.free)
                continue;
            if (b.size == want)
                exact.insert(b.ref);
            else if (b.size >= want + 32 && (best == 0 || b.size <= best)) {
                if (b.size < best)
                    best_refs.clear();
                best = b.size;
                best_refs.insert(b.ref);
            }
        }
        Layout after = checked_layout(alloc);
        if (!exact.empty()) {
            EXPECT_TRUE(exact.count(got)) << "an exact fit was passed over for " << size;
        }
        else if (best != 0) {
            EXPECT_TRUE(best_refs.count(got)) << "not the smallest fitting block for " << size;
        }
        else {
            EXPECT_EQ(after.slab_sizes.size(), before.slab_sizes.size() + 1) << "no new slab for " << size;
        }
        if (exact.empty() && best == 0)
            return;
        EXPECT_EQ(after.slab_sizes.size(), before.slab_sizes.size()) << "a new slab despite free space";
    };

    auto do_alloc = [&](std::size_t size) {
        Layout before = checked_layout(alloc);
        MemRef m = static_cast<Allocator&>(alloc).alloc(size);
        check_choice(size, before, m.get_ref());
        auto next = live.lower_bound(m.get_ref());
        if (next != live.end()) {
            ASSERT_LE(m.get_ref() + size, next->first) << "overlap";
        }
        if (next != live.begin()) {
            auto prev = std::prev(next);
            ASSERT_LE(prev->first + prev->second.size, m.get_ref()) << "overlap";
        }
        Node n{size, static_cast<unsigned char>(rng()), m.get_addr()};
        fill(n.addr, size, n.fill);
        live[m.get_ref()] = n;
    };

    uint64_t requested = 0;
    for (int step = 0; step < 20000 && !testing::Test::HasFailure(); ++step) {
        std::size_t op = rng() % 100;
        if (op < 50 || live.empty()) {
            std::size_t size = random_size();
            do_alloc(size);
            requested += size;
        }
        else if (op < 85) {
            auto it = std::next(live.begin(), long(rng() % live.size()));
            ASSERT_TRUE(intact(it->second)) << "content of " << it->first;
            requested -= it->second.size;
            static_cast<Allocator&>(alloc).free_(it->first, it->second.addr);
            live.erase(it);
        }
        else if (op < 99) {
            auto it = std::next(live.begin(), long(rng() % live.size()));
            Node old = it->second;
            std::size_t new_size = random_size();
            MemRef m = static_cast<Allocator&>(alloc).realloc_(it->first, old.addr, old.size, new_size);
            live.erase(it);
            Node n{new_size, old.fill, m.get_addr()};
            std::size_t kept = std::min(old.size, new_size);
            for (std::size_t i = 8; i < kept; ++i)
                ASSERT_EQ(static_cast<unsigned char>(n.addr[i]), old.fill) << "realloc lost content";
            fill(n.addr, new_size, n.fill);
            live[m.get_ref()] = n;
            requested += new_size - old.size;
        }
        else {
            alloc.reset_free_space_tracking();
            live.clear();
            requested = 0;
            auto layout = checked_layout(alloc);
            ASSERT_LE(layout.slab_sizes.size(), 1u);
        }
        ASSERT_EQ(alloc.get_allocated_size(), requested);
        if (step % 97 == 0) {
            for (const auto& [ref, n] : live) {
                ASSERT_EQ(translate(alloc, ref), n.addr);
                ASSERT_TRUE(intact(n)) << "content of " << ref;
            }
        }
    }

    // Freeing everything merges each slab back into a single free block.
    for (const auto& [ref, n] : live)
        static_cast<Allocator&>(alloc).free_(ref, n.addr);
    Layout layout = checked_layout(alloc);
    auto free = free_blocks(alloc);
    ASSERT_EQ(free.size(), layout.slab_sizes.size());
    for (std::size_t i = 0; i < free.size(); ++i)
        EXPECT_EQ(free[i].second, layout.slab_sizes[i] - 16);
}

} // namespace
} // namespace tessel
