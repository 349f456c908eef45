#include <tessel/alloc_slab.hpp>

#include <tessel/util/backtrace.hpp>
#include <tessel/util/misc.hpp>
#include <tessel/util/to_string.hpp>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include <unistd.h>

namespace tessel {

namespace {

constexpr std::size_t slab_step = 64 * 1024;
constexpr std::size_t slab_growth_cap = std::size_t(1) << 30;

std::size_t system_page_size() noexcept
{
    long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? std::size_t(size) : 4096;
}

unsigned log2_of(std::size_t power_of_two) noexcept
{
    return unsigned(__builtin_ctzll(power_of_two));
}

// Node header fields, read without an accessor: bytes 0-2 hold the capacity in
// units of 8 bytes and bytes 5-7 the element count, both big-endian; byte 4
// holds the width type (bits 3-4) and the width code (bits 0-2).
std::size_t capacity_from_header(const char* header) noexcept
{
    auto h = reinterpret_cast<const unsigned char*>(header);
    return ((std::size_t(h[0]) << 16) | (std::size_t(h[1]) << 8) | std::size_t(h[2])) << 3;
}

// The bytes a node occupies in a file, header included. The capacity field is
// not trusted there: the writers overwrite it with a marker.
std::size_t byte_size_from_header(const char* header) noexcept
{
    auto h = reinterpret_cast<const unsigned char*>(header);
    std::size_t count = (std::size_t(h[5]) << 16) | (std::size_t(h[6]) << 8) | std::size_t(h[7]);
    std::size_t width = (std::size_t(1) << (h[4] & 7)) >> 1;
    std::size_t payload;
    switch ((h[4] >> 3) & 3) {
        case 0: // bits
            payload = (count * width + 7) / 8;
            break;
        case 1: // bytes per element
            payload = count * width;
            break;
        default: // count is bytes
            payload = count;
            break;
    }
    return util::round_up<std::size_t>(8 + payload, 8);
}

} // namespace

SlabAlloc::SlabAlloc()
    : m_initial_section_size(system_page_size())
    , m_section_shift(log2_of(m_initial_section_size))
{
    std::size_t last_page = ~std::size_t(0) >> m_section_shift;
    std::size_t num_sections = section_index(last_page << m_section_shift, m_section_shift) + 1;
    m_num_section_bases = num_sections + 1;
    m_section_bases = std::make_unique<std::size_t[]>(m_num_section_bases);
    for (std::size_t k = 0; k < num_sections; ++k)
        m_section_bases[k] = section_base(k, m_section_shift);
    m_section_bases[num_sections] = ~std::size_t(0);
}

SlabAlloc::~SlabAlloc() noexcept
{
    if (is_attached())
        detach();
}

std::string SlabAlloc::get_file_path_for_assertions() const
{
    // Only a mapped file has a path to show.
    return "(empty file mapping)";
}

std::size_t SlabAlloc::section_index(std::size_t pos, unsigned shift) noexcept
{
    std::size_t page = pos >> shift;
    if (page < 16)
        return page;
    unsigned msb = 63 - unsigned(__builtin_clzll(page));
    return 16 + 8 * (msb - 4) + ((page >> (msb - 3)) & 7);
}

std::size_t SlabAlloc::section_base(std::size_t index, unsigned shift) noexcept
{
    if (index < 16)
        return index << shift;
    std::size_t pages = ((index & 7) | 8) << ((index >> 3) - 1);
    return pages << shift;
}

std::size_t SlabAlloc::get_total_slab_size() const noexcept
{
    std::size_t total = 0;
    for (const Slab& slab : m_slabs)
        total += slab.size;
    return total;
}

void SlabAlloc::attach_empty()
{
    TESSEL_ASSERT_EX(!is_attached(), get_file_path_for_assertions());
    m_attach_mode = attach_OwnedBuffer;
    m_data = nullptr;
    // Nothing lies below the header's size.
    m_baseline = sizeof(Header);
    m_initial_size = sizeof(Header);
}

void SlabAlloc::detach() noexcept
{
    switch (m_attach_mode) {
        case attach_None:
        case attach_UsersBuffer:
            break;
        case attach_OwnedBuffer:
            std::free(m_data);
            break;
        case attach_SharedFile:
        case attach_UnsharedFile:
            m_file_mappings.reset();
            break;
        default:
            TESSEL_UNREACHABLE();
    }
    m_data = nullptr;
    ++m_translation_version;
    m_slabs.clear();
    m_block_map.clear();
    m_attach_mode = attach_None;
}

void SlabAlloc::reset_free_space_tracking()
{
    // Slabs go away below, so no cached address may survive.
    ++m_translation_version;
    if (m_free_space_state == free_space_Clean)
        return;
    m_free_read_only.clear();
    if (m_slabs.size() > 1)
        m_slabs.erase(m_slabs.begin() + 1, m_slabs.end());
    m_block_map.clear();
    m_free_space_state = free_space_Clean;
    m_allocated_bytes = 0;
    rebuild_free_blocks();
}

void SlabAlloc::rebuild_free_blocks()
{
    for (Slab& slab : m_slabs)
        push_free_block(init_slab(slab));
}

const SlabAlloc::FreeReadOnly& SlabAlloc::get_free_read_only() const
{
    if (m_free_space_state == free_space_Invalid)
        throw InvalidFreeSpace();
    return m_free_read_only;
}

std::size_t SlabAlloc::count_free_read_only_chunks() const
{
    if (m_free_space_state == free_space_Invalid)
        throw InvalidFreeSpace();
    return m_free_read_only.size();
}

MemRef SlabAlloc::do_alloc(std::size_t size)
{
    TESSEL_ASSERT_EX(0 < size, size, get_file_path_for_assertions());
    TESSEL_ASSERT_EX((size & 0x7) == 0, size, get_file_path_for_assertions());
    TESSEL_ASSERT_EX(is_attached(), get_file_path_for_assertions());
    TESSEL_ASSERT_EX(size < 1 * 1024 * 1024 * 1024, size, get_file_path_for_assertions());

    if (m_free_space_state == free_space_Invalid)
        throw InvalidFreeSpace();
    m_free_space_state = free_space_Dirty;

    std::size_t block_size = std::max(size, min_block_size);
    FreeBlock* block = find_free_block(block_size);

    BetweenBlocks* bb = bb_before(block);
    TESSEL_ASSERT_EX(bb->block_after_size > 0, bb->block_after_size, get_file_path_for_assertions());
    bb->block_after_size = -bb->block_after_size;
    BetweenBlocks* bb2 = bb_after(block, int32_t(block_size));
    TESSEL_ASSERT_EX(bb2->block_before_size > 0, bb2->block_before_size, get_file_path_for_assertions());
    bb2->block_before_size = -bb2->block_before_size;

    // Counted only once the request is served: a failed one takes nothing.
    m_allocated_bytes += size;

    ref_type ref = block->ref;
    char* addr = reinterpret_cast<char*>(block);
    TESSEL_ASSERT_EX(addr == SlabAlloc::do_translate(ref), ref, get_file_path_for_assertions());
    TESSEL_ASSERT_EX(ref >= m_baseline, ref, m_baseline, get_file_path_for_assertions());
    return MemRef(addr, ref);
}

SlabAlloc::FreeBlock* SlabAlloc::pop_from_ring(std::map<int32_t, FreeBlock*>::iterator it) noexcept
{
    FreeBlock* block = it->second;
    if (block->next == block) {
        m_block_map.erase(it);
    }
    else {
        it->second = block->next;
        block->prev->next = block->next;
        block->next->prev = block->prev;
    }
    return block;
}

SlabAlloc::FreeBlock* SlabAlloc::find_free_block(std::size_t size)
{
    auto exact = m_block_map.find(int32_t(size));
    if (exact != m_block_map.end())
        return pop_from_ring(exact);

    // A smaller surplus could not become a free block of its own (a tag plus
    // the least block), so such blocks are left for requests they fit exactly.
    FreeBlock* block;
    auto larger = m_block_map.lower_bound(int32_t(size + 8 + min_block_size));
    if (larger != m_block_map.end())
        block = pop_from_ring(larger);
    else
        block = add_slab(size);

    int64_t remainder = int64_t(size_from_block(block)) - int64_t(size) - 8;
    if (remainder >= int64_t(min_block_size)) {
        bb_before(block)->block_after_size = int32_t(size);
        BetweenBlocks* middle = bb_after(block, int32_t(size));
        middle->block_before_size = int32_t(size);
        middle->block_after_size = int32_t(remainder);
        FreeBlock* rest = reinterpret_cast<FreeBlock*>(middle + 1);
        rest->ref = block->ref + size + 8;
        bb_after(rest, int32_t(remainder))->block_before_size = int32_t(remainder);
        push_free_block(rest);
    }
    TESSEL_ASSERT_EX(std::size_t(size_from_block(block)) == size, size_from_block(block), size,
                     get_file_path_for_assertions());
    return block;
}

std::size_t SlabAlloc::slab_size_for(std::size_t request, std::size_t slab_space)
{
    // The slab's block must take the request and leave either nothing or a
    // remainder that can be split off as a free block of its own: the two end
    // tags, the request, a middle tag and the least block.
    constexpr std::size_t overhead = 8 + 8 + 8 + min_block_size;
    if (request > max_slab_size - overhead)
        throw util::ExceptionWithBacktrace<std::bad_alloc>();
    std::size_t needed = util::round_up<std::size_t>(request + overhead, slab_step);

    std::size_t wanted = 2 * request + 48;
    if (slab_space != 0) {
        // Geometric growth keeps the number of slabs of a large transaction low.
        wanted = std::max(wanted, slab_space / 5);
        wanted = std::min(wanted, slab_growth_cap);
    }
    wanted = std::min(util::round_up<std::size_t>(wanted, slab_step), max_slab_size);
    return std::max(wanted, needed);
}

SlabAlloc::FreeBlock* SlabAlloc::add_slab(std::size_t size)
{
    ref_type start = m_slabs.empty() ? m_baseline : m_slabs.back().ref_end;
    std::size_t slab_size = slab_size_for(size, std::size_t(start - m_baseline));

    if (start + slab_size < start) {
        throw MaximumFileSizeExceeded("AllocSlab slab ref_end size overflow: " + util::Printable(start).str() +
                                      " + " + util::Printable(slab_size).str());
    }

    // Nothing below may throw once the memory is taken, so a failure leaves
    // the slab list as it was.
    m_slabs.reserve(m_slabs.size() + 1);
    char* mem = static_cast<char*>(std::calloc(slab_size, 1));
    if (!mem)
        throw util::ExceptionWithBacktrace<std::bad_alloc>();
    m_slabs.push_back(Slab{start + slab_size, std::unique_ptr<char[], FreeDeleter>(mem), slab_size});
    return init_slab(m_slabs.back());
}

SlabAlloc::FreeBlock* SlabAlloc::init_slab(Slab& slab) noexcept
{
    char* mem = slab.addr.get();
    int32_t block_size = int32_t(slab.size - 16);
    auto first = reinterpret_cast<BetweenBlocks*>(mem);
    first->block_before_size = 0;
    first->block_after_size = block_size;
    auto block = reinterpret_cast<FreeBlock*>(first + 1);
    block->ref = slab.ref_end - slab.size + 8;
    BetweenBlocks* last = bb_after(block, block_size);
    last->block_before_size = block_size;
    last->block_after_size = 0;
    return block;
}

void SlabAlloc::push_free_block(FreeBlock* block)
{
    int32_t size = size_from_block(block);
    auto it = m_block_map.find(size);
    if (it != m_block_map.end()) {
        FreeBlock* first = it->second;
        block->next = first;
        block->prev = first->prev;
        first->prev->next = block;
        first->prev = block;
        it->second = block;
        return;
    }
    block->next = block;
    block->prev = block;
    try {
        m_block_map.emplace(size, block);
    }
    catch (const std::bad_alloc&) {
        // The block stays out of every ring and so unused; the reset that
        // tracking now needs lays the slabs out anew.
        m_free_space_state = free_space_Invalid;
    }
}

void SlabAlloc::remove_free_block(FreeBlock* block) noexcept
{
    auto it = m_block_map.find(size_from_block(block));
    TESSEL_ASSERT_EX(it != m_block_map.end(), size_from_block(block), get_file_path_for_assertions());
    if (it->second == block) {
        if (block->next == block) {
            m_block_map.erase(it);
        }
        else {
            it->second = block->next;
        }
    }
    block->prev->next = block->next;
    block->next->prev = block->prev;
    block->prev = nullptr;
    block->next = nullptr;
}

void SlabAlloc::mark_freed(FreeBlock* block, int32_t size) noexcept
{
    BetweenBlocks* bb = bb_before(block);
    TESSEL_ASSERT_EX(bb->block_after_size < 0, bb->block_after_size, get_file_path_for_assertions());
    TESSEL_ASSERT_EX(bb->block_after_size == -size, bb->block_after_size, size, get_file_path_for_assertions());
    bb->block_after_size = size;
    BetweenBlocks* bb2 = bb_after(block, size);
    TESSEL_ASSERT_EX(bb2->block_before_size < 0, bb2->block_before_size, get_file_path_for_assertions());
    TESSEL_ASSERT_EX(bb2->block_before_size == -size, bb2->block_before_size, size,
                     get_file_path_for_assertions());
    bb2->block_before_size = size;
}

MemRef SlabAlloc::do_realloc(ref_type ref, const char* addr, std::size_t old_size, std::size_t new_size)
{
    TESSEL_ASSERT_EX(0 < new_size, new_size, get_file_path_for_assertions());
    TESSEL_ASSERT_EX((new_size & 0x7) == 0, new_size, get_file_path_for_assertions());
    MemRef mem = do_alloc(new_size);
    // A shrinking copy must not run over the new block's end tag.
    std::memcpy(mem.get_addr(), addr, std::min(old_size, new_size));
    do_free(ref, addr);
    return mem;
}

void SlabAlloc::do_free(ref_type ref, const char* addr) noexcept
{
    TESSEL_ASSERT_EX(SlabAlloc::do_translate(ref) == addr, ref, get_file_path_for_assertions());

    bool read_only = ref < m_baseline;
    std::size_t size = read_only ? byte_size_from_header(addr) : capacity_from_header(addr);

    if (m_free_space_state == free_space_Invalid)
        return;
    TESSEL_ASSERT_EX(read_only || m_free_space_state == free_space_Dirty, ref, m_free_space_state,
                     get_file_path_for_assertions());
    m_free_space_state = free_space_Dirty;

    if (read_only)
        free_read_only(ref, size);
    else
        free_slab_block(ref, const_cast<char*>(addr), size);
}

void SlabAlloc::free_read_only(ref_type ref, std::size_t size) noexcept
{
    TESSEL_ASSERT_EX(ref != 0, ref, get_file_path_for_assertions());
    TESSEL_ASSERT_EX(!(ref & 7), ref, get_file_path_for_assertions());

    auto next = m_free_read_only.lower_bound(ref);
    if (next != m_free_read_only.end()) {
        TESSEL_ASSERT_EX(ref + size <= next->first, ref, size, next->first, get_file_path_for_assertions());
        if (ref + size == next->first) {
            size += next->second;
            next = m_free_read_only.erase(next);
        }
    }
    if (next != m_free_read_only.begin()) {
        auto prev = std::prev(next);
        TESSEL_ASSERT_EX(prev->first + prev->second <= ref, prev->first, prev->second, ref,
                         get_file_path_for_assertions());
        if (prev->first + prev->second == ref) {
            prev->second += size;
            return;
        }
    }
    try {
        m_free_read_only.emplace_hint(next, ref, size);
    }
    catch (const std::bad_alloc&) {
        m_free_space_state = free_space_Invalid;
    }
}

void SlabAlloc::free_slab_block(ref_type ref, char* addr, std::size_t size) noexcept
{
    m_allocated_bytes -= size;
    size = util::round_up<std::size_t>(std::max(size, min_block_size), 8);
    TESSEL_ASSERT_EX(size < 2UL * 1024 * 1024 * 1024, size, get_file_path_for_assertions());

    auto block = reinterpret_cast<FreeBlock*>(addr);
    int32_t block_size = int32_t(size);
    mark_freed(block, block_size);
    block->ref = ref;

    // Boundary tags make both merges constant time.
    BetweenBlocks* before = bb_before(block);
    if (before->block_before_size > 0) {
        int32_t prev_size = before->block_before_size;
        auto prev = reinterpret_cast<FreeBlock*>(reinterpret_cast<char*>(before) - prev_size);
        remove_free_block(prev);
        block_size += prev_size + 8;
        bb_before(prev)->block_after_size = block_size;
        bb_after(prev, block_size)->block_before_size = block_size;
        block = prev;
    }
    BetweenBlocks* after = bb_after(block, block_size);
    if (after->block_after_size > 0) {
        auto next = reinterpret_cast<FreeBlock*>(after + 1);
        remove_free_block(next);
        block_size += after->block_after_size + 8;
        bb_before(block)->block_after_size = block_size;
        bb_after(block, block_size)->block_before_size = block_size;
    }
    push_free_block(block);
}

char* SlabAlloc::translate_and_cache(ref_type ref) const noexcept
{
    char* addr;
    if (ref < m_baseline) {
        addr = translate_read_only(ref);
    }
    else {
        auto slab = std::upper_bound(m_slabs.begin(), m_slabs.end(), ref,
                                     [](ref_type r, const Slab& s) { return r < s.ref_end; });
        TESSEL_ASSERT_DEBUG(slab != m_slabs.end());
        addr = slab->addr.get() + (ref - (slab->ref_end - slab->size));
    }
    TranslationEntry& entry = m_cache[cache_slot(ref)];
    entry.ref = ref;
    entry.addr = addr;
    entry.version = m_translation_version;
    return addr;
}

void SlabAlloc::misaligned_ref(ref_type ref) const noexcept
{
    TESSEL_ASSERT_EX(!(ref & 7), ref, get_file_path_for_assertions());
    TESSEL_UNREACHABLE();
}

char* SlabAlloc::translate_read_only(ref_type ref) const noexcept
{
    // Beyond the initial mapping lie the sections that only a file attach maps.
    TESSEL_ASSERT_EX(ref < m_initial_size, ref, m_initial_size, get_file_path_for_assertions());
    return m_data + ref;
}

} // namespace tessel
