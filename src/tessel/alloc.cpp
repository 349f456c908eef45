#include <tessel/alloc.hpp>

#include <tessel/util/backtrace.hpp>

#include <cstdlib>
#include <new>

namespace tessel {

Allocator& Allocator::get_default() noexcept
{
    // Lives to the end of the process and holds no state of its own, so the
    // order of static destruction cannot hurt it.
    static DefaultAllocator instance;
    return instance;
}

MemRef DefaultAllocator::do_alloc(std::size_t size)
{
    char* addr = static_cast<char*>(std::malloc(size));
    if (!addr)
        throw util::ExceptionWithBacktrace<std::bad_alloc>();
    return MemRef(addr, reinterpret_cast<ref_type>(addr));
}

MemRef DefaultAllocator::do_realloc(ref_type, const char* addr, std::size_t, std::size_t new_size)
{
    // On failure the old block stays valid and the caller's.
    char* new_addr = static_cast<char*>(std::realloc(const_cast<char*>(addr), new_size));
    if (!new_addr)
        throw util::ExceptionWithBacktrace<std::bad_alloc>();
    return MemRef(new_addr, reinterpret_cast<ref_type>(new_addr));
}

void DefaultAllocator::do_free(ref_type, const char* addr) noexcept
{
    std::free(const_cast<char*>(addr));
}

} // namespace tessel
