#ifndef TESSEL_TEST_SUPPORT_REPLACED_NEW_HPP
#define TESSEL_TEST_SUPPORT_REPLACED_NEW_HPP

// Replaces the global operator new and delete of the test executable whose
// one file includes this, outside the sanitizer build, which keeps its own
// allocator (and refuses absurd sizes anyway): a test can watch the largest
// single allocation, and make the n-th allocation from now throw.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#if !defined(__SANITIZE_ADDRESS__)
#define TESSEL_TEST_REPLACES_NEW 1

namespace tessel::test {
// The largest allocation since it was last set to 0.
inline std::atomic<size_t> largest_allocation{0};
// The allocation that throws std::bad_alloc, counting from 1 for the next;
// 0: none.
inline std::atomic<size_t> failing_allocation{0};
} // namespace tessel::test

// Every form of new and delete below goes through malloc and free together.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size)
{
    using tessel::test::failing_allocation;
    using tessel::test::largest_allocation;
    size_t seen = largest_allocation.load(std::memory_order_relaxed);
    while (size > seen && !largest_allocation.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
    size_t countdown = failing_allocation.load(std::memory_order_relaxed);
    if (countdown != 0 && failing_allocation.exchange(countdown - 1, std::memory_order_relaxed) == 1)
        throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size)
{
    return operator new(size);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept
{
    std::free(p);
}
#pragma GCC diagnostic pop
#endif

#endif
