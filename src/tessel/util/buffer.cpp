/*
 * Maps, resizes and unmaps anonymous memory in whole units of large_buffer_bytes, working out the
 * mapped size afresh from the caller's byte count each time, so a caller must pass back the count
 * it last asked for.
 */
#include <tessel/util/buffer.hpp>

#include <new>

#include <sys/mman.h>

namespace tessel::util::_impl {

namespace {

// Whole huge pages, so that a remap never splits one.
std::size_t mapped_size(std::size_t bytes) noexcept
{
    // The mask rounds up correctly only while large_buffer_bytes is a power of two; an exact
    // multiple stays as it is.
    return (bytes + large_buffer_bytes - 1) & ~(large_buffer_bytes - 1);
}

void advise_huge_pages(void* addr, std::size_t size) noexcept
{
#ifdef MADV_HUGEPAGE
    // Only advice: without huge pages the buffer works the same.
    ::madvise(addr, size, MADV_HUGEPAGE);
#else
    (void)addr;
    (void)size;
#endif
}

} // namespace

void* map_large_buffer(std::size_t bytes)
{
    std::size_t size = mapped_size(bytes);
    void* addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (addr == MAP_FAILED)
        throw std::bad_alloc();
    advise_huge_pages(addr, size);
    return addr;
}

void* remap_large_buffer(void* addr, std::size_t old_bytes, std::size_t new_bytes)
{
    std::size_t old_size = mapped_size(old_bytes);
    std::size_t new_size = mapped_size(new_bytes);
    if (old_size == new_size)
        return addr;
    // The block may move, so old pointers into it become invalid; on failure the old mapping stays
    // in place.
    void* new_addr = ::mremap(addr, old_size, new_size, MREMAP_MAYMOVE);
    if (new_addr == MAP_FAILED)
        throw std::bad_alloc();
    if (new_size > old_size)
        advise_huge_pages(new_addr, new_size);
    return new_addr;
}

void unmap_large_buffer(void* addr, std::size_t bytes) noexcept
{
    ::munmap(addr, mapped_size(bytes));
}

} // namespace tessel::util::_impl
