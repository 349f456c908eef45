#include <jsc/jsc_block_cache.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

using namespace tessel;

namespace {

TEST(BlockCache, FreedBlocksAreReusedByTheSameThreadUpToTheLimit)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "every block goes straight back under the address checker";
#endif
    using Cache = jsc::BlockCache<48, 3>;
    std::vector<void*> blocks;
    for (int i = 0; i < 5; ++i)
        blocks.push_back(Cache::allocate());
    for (void* block : blocks)
        Cache::release(block);
    // The first three freed are kept, last freed first out; the other two
    // went back to the general allocator.
    EXPECT_EQ(Cache::allocate(), blocks[2]);
    EXPECT_EQ(Cache::allocate(), blocks[1]);
    EXPECT_EQ(Cache::allocate(), blocks[0]);

    // A block freed on another thread serves that thread alone: while it
    // sits in that thread's cache no allocation here returns it.
    std::promise<void*> freed;
    std::promise<void> done;
    std::thread other([&] {
        void* block = Cache::allocate();
        Cache::release(block);
        freed.set_value(block);
        done.get_future().wait();
        EXPECT_EQ(Cache::allocate(), block);
        Cache::release(block);
    });
    void* theirs = freed.get_future().get();
    void* here = Cache::allocate();
    EXPECT_NE(here, theirs);
    done.set_value();
    other.join();
    for (void* block : {blocks[0], blocks[1], blocks[2], here})
        Cache::release(block);
}

} // namespace
