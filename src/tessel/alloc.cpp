#include <tessel/alloc.hpp>

#include <tessel/util/backtrace.hpp>

#include <cstdlib>
#include <new>

namespace tessel {

namespace {

// Built in place and never destroyed: nodes held by static objects may be
// freed through it while the program's statics are torn down, after which a
// destroyed instance would only have the abstract operations left.
DefaultAllocator& default_allocator() noexcept
{
    alignas(DefaultAllocator) static unsigned char storage[sizeof(DefaultAllocator)];
    static DefaultAllocator* instance = new (storage) DefaultAllocator;
    return *instance;
}

// Made during static initialisation, before any caller can ask for it.
[[maybe_unused]] DefaultAllocator& g_default_at_startup = default_allocator();

} // namespace

Allocator& Allocator::get_default() noexcept
{
    return default_allocator();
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
