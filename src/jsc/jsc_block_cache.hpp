#ifndef TESSEL_JSC_BLOCK_CACHE_HPP
#define TESSEL_JSC_BLOCK_CACHE_HPP

#include <cstddef>
#include <new>

namespace tessel::jsc {

// Blocks of `Size` bytes that a thread freed, kept for its next allocations
// of that size. Script objects of stored objects are made by the hundred
// thousand and the collector frees them in bursts, more than the general
// allocator's per-thread cache holds: most of them went through its slower
// bins both ways. At most `Limit` blocks are kept per thread (the default
// covers a collection's worth of script objects, a few megabytes that those
// objects held a moment before), and given back when the thread ends. Each
// thread uses its own cache only.
template <std::size_t Size, std::size_t Limit = 65536>
class BlockCache {
    static_assert(Size >= sizeof(void*));

public:
    static void* allocate()
    {
#ifndef __SANITIZE_ADDRESS__
        if (!t_gone) {
            Cache& cache = t_cache;
            if (Block* block = cache.head) {
                cache.head = block->next;
                --cache.count;
                return block;
            }
        }
#endif
        return ::operator new(Size);
    }

    static void release(void* p) noexcept
    {
        // The address checker sees a reused block as live: every block goes
        // back at once there.
#ifndef __SANITIZE_ADDRESS__
        if (!t_gone) {
            Cache& cache = t_cache;
            if (cache.count < Limit) {
                cache.head = new (p) Block{cache.head};
                ++cache.count;
                return;
            }
        }
#endif
        ::operator delete(p);
    }

private:
    struct Block {
        Block* next;
    };
    struct Cache {
        Block* head = nullptr;
        std::size_t count = 0;
        ~Cache()
        {
            // Blocks freed later on this thread, during its end, go back at
            // once.
            t_gone = true;
            while (head) {
                Block* next = head->next;
                ::operator delete(head);
                head = next;
            }
        }
    };

    static inline thread_local Cache t_cache;
    static inline thread_local bool t_gone = false;
};

} // namespace tessel::jsc

#endif // TESSEL_JSC_BLOCK_CACHE_HPP
