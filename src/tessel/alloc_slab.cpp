#include <tessel/alloc_slab.hpp>

#include <tessel/disable_sync_to_disk.hpp>
#include <tessel/impl/array_writer.hpp>
#include <tessel/util/aes_cryptor.hpp>
#include <tessel/util/backtrace.hpp>
#include <tessel/util/buffer.hpp>
#include <tessel/util/encrypted_file_mapping.hpp>
#include <tessel/util/misc.hpp>
#include <tessel/util/thread.hpp>
#include <tessel/util/to_string.hpp>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>

#include <pthread.h>


namespace tessel {

namespace {

constexpr std::size_t slab_step = 64 * 1024;
constexpr std::size_t slab_growth_cap = std::size_t(1) << 30;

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

// No node of count elements spans more than this: 64 bytes an element is the
// widest any width type gives. Cheaper than the exact size, which it spares
// where the room left is larger.
std::size_t byte_size_bound_from_header(const char* header) noexcept
{
    auto h = reinterpret_cast<const unsigned char*>(header);
    std::size_t count = (std::size_t(h[5]) << 16) | (std::size_t(h[6]) << 8) | std::size_t(h[7]);
    return 8 + (count << 6);
}

// Every attached path of the process, so that each file is opened and its
// sections mapped once however many allocators use it. Made on first use and
// never destroyed: allocators may outlive static destruction.
//
// A fork takes the registry's mutex and then every record's, so that a child
// finds each record whole and unlocked, whatever the parent's threads were
// attaching, mapping or growing. The child's records are its parent's still:
// their windows of an encrypted file may hold pages its parent's threads were
// writing, so the child never writes them back, nor unmaps them; its own
// attaches make records of their own, as in a fresh process.
struct MappedFileRegistry {
    util::Mutex mutex;
    std::map<std::string, std::weak_ptr<SlabAlloc::MappedFile>> files;
    // Every record made, replaced ones included, while it lives.
    std::vector<std::weak_ptr<SlabAlloc::MappedFile>> records;
    // The records a fork locked, from its start to its end; room for all of
    // them is made beforehand. In a child, the first `inherited` are those of
    // its parent, kept to the end.
    std::vector<std::shared_ptr<SlabAlloc::MappedFile>> held;
    std::size_t inherited = 0;
};

void lock_mapped_files_for_fork() noexcept;
void unlock_mapped_files_in_parent() noexcept;
void keep_mapped_files_in_child() noexcept;

MappedFileRegistry& mapped_file_registry()
{
    static MappedFileRegistry* registry = [] {
        auto made = new MappedFileRegistry;
        ::pthread_atfork(&lock_mapped_files_for_fork, &unlock_mapped_files_in_parent, &keep_mapped_files_in_child);
        return made;
    }();
    return *registry;
}

std::string header_dump(const SlabAlloc::Header& h)
{
    auto m = reinterpret_cast<const unsigned char*>(h.m_mnemonic);
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  ". top_ref[0]: %" PRIX64 ", top_ref[1]: %" PRIX64
                  ", mnemonic: %X %X %X %X, fmt[0]: %d, fmt[1]: %d, flags: %X",
                  h.m_top_ref[0], h.m_top_ref[1], unsigned(m[0]), unsigned(m[1]), unsigned(m[2]), unsigned(m[3]),
                  int(h.m_file_format[0]), int(h.m_file_format[1]), unsigned(h.m_flags));
    return buf;
}

std::string num(uint64_t value)
{
    return util::Printable(value).str();
}

constexpr char mnemonic[4] = {'B', '-', 'L', 'W'};

// The first block of a file opened with a key does not decrypt with it: the
// key may be wrong as well as the block damaged, and a wrong key is the
// likelier. A block past the first that does not decrypt, with the first
// decrypting, is damage.
constexpr const char* wrong_key_message =
    "Tessel file decryption failed: the encryption key may be wrong, or the file is damaged";
// A file opened without a key shows no header: it may be encrypted.
constexpr const char* missing_key_message =
    "Invalid mnemonic: the encryption key may be missing, or the file is not a Tessel file or is damaged";

bool sync_allowed(const SlabAlloc::Config& cfg) noexcept
{
    return !get_disable_sync_to_disk() && !cfg.disable_sync;
}

// Whether the bytes are there: false when a block of an encrypted file's
// range did not decrypt.
bool read_barrier(const char* addr, std::size_t size, util::EncryptedFileMapping* mapping) noexcept
{
    return !mapping || util::encryption_read_barrier(addr, size, nullptr, mapping);
}

// The header and the streaming footer were written and synced before any
// reference names them: a block of theirs that does not decrypt is damage.
void require_read_barrier(const char* addr, std::size_t size, util::EncryptedFileMapping* mapping,
                          const std::string& path)
{
    if (!read_barrier(addr, size, mapping))
        throw InvalidDatabase("Tessel file decryption failed", path);
}

} // namespace

// One per path and process while any allocator uses the file.
struct SlabAlloc::MappedFile {
    // Held for a whole attach, for mapping new sections and for growing the
    // file, so that every allocator of the file sees one set of mappings.
    // Never held together with the registry's mutex.
    util::Mutex m_mutex;
    std::string m_path;
    util::File m_file;
    std::shared_ptr<util::SharedFileInfo> m_encryption_info; // encrypted files only
    util::File::Map m_initial_mapping;             // read-only, from offset 0
    // The section index of the initial mapping's size: entry i of the array
    // below maps section (m_first_additional_mapping + i).
    std::size_t m_first_additional_mapping = 0;
    std::size_t m_num_global_mappings = 0;
    std::size_t m_capacity_global_mappings = 0;
    std::unique_ptr<std::shared_ptr<util::File::Map>[]> m_global_mappings;
    // The file size at which a streaming footer was found; a file in streaming
    // form keeps its footer there even after it grew to a section boundary.
    std::size_t m_footer_end = 0;
    // Set once an attach opened and checked the file; until then every attach
    // opens it anew.
    bool m_success = false;

    // Made by the parent of this process: see MappedFileRegistry.
    bool m_inherited = false;

    explicit MappedFile(const std::string& path)
        : m_path(path)
    {
    }
};

namespace {

// Records are taken in the order of their making. No thread takes two at
// once, nor the registry's mutex while it holds one.
void lock_mapped_files_for_fork() noexcept
{
    MappedFileRegistry& r = mapped_file_registry();
    r.mutex.lock();
    for (const std::weak_ptr<SlabAlloc::MappedFile>& made : r.records) {
        // One that is being destroyed is used by nobody.
        if (std::shared_ptr<SlabAlloc::MappedFile> file = made.lock()) {
            file->m_mutex.lock();
            r.held.push_back(std::move(file));
        }
    }
}

void unlock_mapped_files_in_parent() noexcept
{
    MappedFileRegistry& r = mapped_file_registry();
    for (std::size_t i = r.inherited; i < r.held.size(); ++i)
        r.held[i]->m_mutex.unlock();
    // May destroy a record that the other threads let go meanwhile.
    r.held.resize(r.inherited);
    r.mutex.unlock();
}

void keep_mapped_files_in_child() noexcept
{
    MappedFileRegistry& r = mapped_file_registry();
    for (std::size_t i = r.inherited; i < r.held.size(); ++i) {
        r.held[i]->m_mutex.unlock();
        r.held[i]->m_inherited = true;
    }
    r.inherited = r.held.size();
    r.mutex.unlock();
}

} // namespace

SlabAlloc::SlabAlloc()
    : m_initial_section_size(util::page_size())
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
    if (!m_file_mappings)
        return "(empty file mapping)";
    return m_file_mappings->m_path;
}

std::string SlabAlloc::path_for_messages() const
{
    return m_file_mappings ? m_file_mappings->m_path : std::string();
}

namespace {

// A node whose block did not decrypt reads as no node, which a check of the
// structure built on it then finds out of shape: the block is the cause the
// user can act on, so its refusal is the one raised.
InvalidDatabase damage_refusal(bool decryption_failed, const std::string& what, const std::string& path)
{
    if (decryption_failed)
        return InvalidDatabase("Tessel file decryption failed", path);
    return InvalidDatabase("Damaged database: " + what, path);
}

} // namespace

void Allocator::refuse_damage(const std::string& what)
{
    note_damage();
    refuse_damage_met(what);
}

void Allocator::refuse_damage_met(const char* what) const
{
    refuse_damage_met(std::string(what));
}

void Allocator::refuse_damage_met(const std::string& what) const
{
    // Thrown, the damage is reported: a transaction that only reads reads
    // on.
    InvalidDatabase refusal = damage_refusal(m_decryption_failed, what, path_for_messages());
    if (!m_keep_damage)
        const_cast<Allocator*>(this)->forget_damage();
    throw refusal;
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

bool SlabAlloc::is_slab_memory(const char* addr, std::size_t size) const noexcept
{
    auto begin = reinterpret_cast<std::uintptr_t>(addr);
    for (const Slab& slab : m_slabs) {
        auto slab_begin = reinterpret_cast<std::uintptr_t>(slab.addr.get());
        if (begin >= slab_begin && begin - slab_begin + size <= slab.size)
            return true;
    }
    return false;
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
    forget_writer_memory();
    m_attach_mode = attach_OwnedBuffer;
    m_data = nullptr;
    // Nothing lies below the header's size.
    m_baseline = sizeof(Header);
    m_initial_size = sizeof(Header);
}

void SlabAlloc::detach() noexcept
{
    forget_writer_memory();
    switch (m_attach_mode) {
        case attach_None:
        case attach_UsersBuffer:
            break;
        case attach_OwnedBuffer:
            std::free(m_data);
            break;
        case attach_SharedFile:
        case attach_UnsharedFile:
            drop_file_attachment();
            break;
        default:
            TESSEL_UNREACHABLE();
    }
    m_data = nullptr;
    m_committed_end = std::size_t(-1);
    ++m_translation_version;
    m_slabs.clear();
    m_spare_slabs.clear();
    m_block_map.clear();
    m_attach_mode = attach_None;
}

void SlabAlloc::reset_free_space_tracking()
{
    // Slabs go away below, so no cached address may survive.
    ++m_translation_version;
    m_copies.clear();
    // A transaction that freed a large tree leaves no lasting heap behind.
    if (m_freed_nodes.capacity() > 0x10000)
        std::vector<ref_type>().swap(m_freed_nodes);
    m_freed_nodes.clear();
    if (m_free_space_state == free_space_Clean)
        return;
    m_free_read_only.clear();
    if (m_slabs.size() > 1) {
        m_spare_slabs.clear();
        std::size_t count = 0, spare_bytes = 0;
        for (auto it = m_slabs.begin() + 1; it != m_slabs.end() && spare_bytes + it->size <= max_spare_slab_bytes;
             ++it, ++count)
            spare_bytes += it->size;
        try {
            m_spare_slabs.reserve(count);
        }
        catch (const std::bad_alloc&) {
            count = 0; // the slabs are then simply freed
        }
        for (std::size_t i = 1; i <= count; ++i)
            m_spare_slabs.push_back(std::move(m_slabs[i].addr));
        m_slabs.erase(m_slabs.begin() + 1, m_slabs.end());
    }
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
    TESSEL_ASSERT_EX(addr == translate(ref), ref, get_file_path_for_assertions());
    TESSEL_ASSERT_EX(ref >= m_baseline, ref, m_baseline, get_file_path_for_assertions());
    return MemRef(addr, ref);
}

// Takes `block` out of `ring`, the ring of its size; a ring left empty leaves
// the map, and one that loses its head starts at the next block.
void SlabAlloc::unlink_from_ring(std::map<int32_t, FreeBlock*>::iterator ring, FreeBlock* block) noexcept
{
    if (ring->second == block) {
        if (block->next == block) {
            m_block_map.erase(ring);
            return;
        }
        ring->second = block->next;
    }
    block->prev->next = block->next;
    block->next->prev = block->prev;
}

SlabAlloc::FreeBlock* SlabAlloc::pop_from_ring(std::map<int32_t, FreeBlock*>::iterator it) noexcept
{
    FreeBlock* block = it->second;
    unlink_from_ring(it, block);
    return block;
}

SlabAlloc::FreeBlock* SlabAlloc::find_free_block(std::size_t request)
{
    // Block sizes are tags of 32 bits; requests stay below 1 GiB.
    const int32_t size = int32_t(request);
    auto exact = m_block_map.find(size);
    if (exact != m_block_map.end())
        return pop_from_ring(exact);

    // A smaller surplus could not become a free block of its own (a tag plus
    // the least block), so such blocks are left for requests they fit exactly.
    FreeBlock* block;
    auto larger = m_block_map.lower_bound(size + 8 + int32_t(min_block_size));
    if (larger != m_block_map.end())
        block = pop_from_ring(larger);
    else
        block = add_slab(request);

    int64_t remainder = int64_t(size_from_block(block)) - int64_t(size) - 8;
    if (remainder >= int64_t(min_block_size)) {
        bb_before(block)->block_after_size = size;
        BetweenBlocks* middle = bb_after(block, size);
        middle->block_before_size = size;
        middle->block_after_size = int32_t(remainder);
        FreeBlock* rest = reinterpret_cast<FreeBlock*>(middle + 1);
        rest->ref = block->ref + request + 8;
        bb_after(rest, int32_t(remainder))->block_before_size = int32_t(remainder);
        push_free_block(rest);
    }
    TESSEL_ASSERT_EX(size_from_block(block) == size, size_from_block(block), size, get_file_path_for_assertions());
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

void SlabAlloc::SlabDeleter::operator()(char* p) const noexcept
{
    if (size >= util::_impl::large_buffer_bytes)
        util::_impl::unmap_large_buffer(p, size);
    else
        std::free(p);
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
    std::unique_ptr<char[], SlabDeleter> memory(nullptr, SlabDeleter{slab_size});
    auto spare = std::find_if(m_spare_slabs.begin(), m_spare_slabs.end(),
                              [&](const auto& kept) { return kept.get_deleter().size == slab_size; });
    if (spare != m_spare_slabs.end()) {
        memory = std::move(*spare);
        m_spare_slabs.erase(spare);
        std::memset(memory.get(), 0, slab_size);
    }
    else if (slab_size >= util::_impl::large_buffer_bytes) {
        // Fresh anonymous pages read as zero, as calloc's do.
        memory.reset(static_cast<char*>(util::_impl::map_large_buffer(slab_size)));
    }
    else {
        memory.reset(static_cast<char*>(std::calloc(slab_size, 1)));
        if (!memory)
            throw util::ExceptionWithBacktrace<std::bad_alloc>();
    }
    m_slabs.push_back(Slab{start + slab_size, std::move(memory), slab_size});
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
    unlink_from_ring(it, block);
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
    // A damaged ref reads as no node, which owns no space, and so does a
    // ref of a block freed already (a damaged node may name it too); the
    // damage is noted already.
    const char* now = translate(ref);
    if (TESSEL_UNLIKELY(is_no_node(now) || is_no_node(addr)))
        return;
    TESSEL_ASSERT_EX(now == addr, ref, get_file_path_for_assertions());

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

void SlabAlloc::note_copy(ref_type original, ref_type copy) noexcept
{
    try {
        m_copies.emplace_back(original, copy);
    }
    catch (const std::bad_alloc&) {
    }
}

void SlabAlloc::free_read_only(ref_type ref, std::size_t size) noexcept
{
    TESSEL_ASSERT_EX(ref != 0, ref, get_file_path_for_assertions());
    TESSEL_ASSERT_EX(!(ref & 7), ref, get_file_path_for_assertions());

    // Nodes of the file are freed by the sizes their headers give: two that
    // overlap, or one past the image, are damage no open looks for. The
    // space is kept out of the free lists and the transaction can no longer
    // commit.
    if (TESSEL_UNLIKELY(ref + size > m_baseline)) {
        note_damage();
        return;
    }
    auto next = m_free_read_only.lower_bound(ref);
    if (TESSEL_UNLIKELY((next != m_free_read_only.end() && ref + size > next->first) ||
                        (next != m_free_read_only.begin() &&
                         std::prev(next)->first + std::prev(next)->second > ref))) {
        note_damage();
        return;
    }
    try {
        m_freed_nodes.push_back(ref);
    }
    catch (const std::bad_alloc&) {
        m_free_space_state = free_space_Invalid;
        return;
    }
    if (next != m_free_read_only.end()) {
        if (ref + size == next->first) {
            size += next->second;
            next = m_free_read_only.erase(next);
        }
    }
    if (next != m_free_read_only.begin()) {
        auto prev = std::prev(next);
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

void SlabAlloc::free_slab_block(ref_type ref, char* addr, std::size_t capacity) noexcept
{
    std::size_t size = util::round_up<std::size_t>(std::max(capacity, min_block_size), 8);
    auto block = reinterpret_cast<FreeBlock*>(addr);
    // The tag before a block of this transaction gives its size, negated
    // while it is in use. A ref the file's damage led into the slabs may name
    // a node of another size, or one this transaction freed already, which
    // the translation cache still hands out: its space is left alone and the
    // transaction can no longer commit. A second free cannot be told from
    // such a ref, so it is refused the same way.
    int32_t tag = bb_before(block)->block_after_size;
    if (TESSEL_UNLIKELY(size >= 2UL * 1024 * 1024 * 1024 || tag != -int32_t(size))) {
        note_damage();
        return;
    }
    // The ref names no node from here on; a damaged node that names it
    // must not find it in the cache.
    TranslationEntry& entry = m_cache[cache_slot(ref)];
    if (entry.ref == ref)
        entry = TranslationEntry();
    m_allocated_bytes -= capacity;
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

namespace {
// Zeros: the header of a node of no elements, no children and width 0, which
// every accessor reads as empty and whose elements read as 0 wherever they
// are asked for. Never written: only references below the baseline or past
// every slab reach it, and a change copies a read-only node first.
alignas(8) char no_node_bytes[64];
} // namespace

bool SlabAlloc::is_no_node(const char* addr) noexcept
{
    return addr == no_node_bytes;
}

char* SlabAlloc::no_node() const noexcept
{
    const_cast<SlabAlloc*>(this)->note_damage();
    return no_node_bytes;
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
        addr = slab == m_slabs.end() ? nullptr : translate_slab(*slab, ref);
    }
    // Not cached: the next transaction, which forgets the damage met, meets
    // it again.
    if (TESSEL_UNLIKELY(!addr))
        return no_node();
    TranslationEntry& entry = m_cache[cache_slot(ref)];
    entry.ref = ref;
    entry.addr = addr;
    entry.version = m_translation_version;
    return addr;
}

char* SlabAlloc::translate_slab(const Slab& slab, ref_type ref) const noexcept
{
    // A node of the file names only nodes of the file, yet a damaged one may
    // name any place in this transaction's slabs: a block's middle, a free
    // block, a tag. Only the start of a block in use, whose tags agree and
    // whose header stays inside it, is a node.
    std::size_t offset = ref - (slab.ref_end - slab.size);
    if (offset < sizeof(BetweenBlocks))
        return nullptr;
    auto block = reinterpret_cast<FreeBlock*>(slab.addr.get() + offset);
    int32_t tag = bb_before(block)->block_after_size;
    if (tag >= 0)
        return nullptr;
    // A ref into a block's middle reads its bytes as a tag: a size no block
    // has would put the tag after it out of alignment, or out of the slab.
    std::size_t size = std::size_t(-int64_t(tag));
    if (size % 8 != 0 || size > slab.size - offset - sizeof(BetweenBlocks) ||
        bb_after(block, -tag)->block_before_size != tag)
        return nullptr;
    char* addr = reinterpret_cast<char*>(block);
    return byte_size_from_header(addr) <= size ? addr : nullptr;
}

char* SlabAlloc::translate_read_only(ref_type ref) const noexcept
{
    // Refs come from the file's bytes: a node lies past the header, inside
    // the image and inside one mapping, as far as its own header says. One
    // compare each, here where a translation misses the cache, spares every
    // accessor a read past its node.
    char* addr;
    std::size_t end;
    util::EncryptedFileMapping* mapping = nullptr;
    if (ref < m_initial_size) {
        if (ref < sizeof(Header))
            return nullptr;
        addr = m_data + ref;
        end = m_initial_size;
        if (m_file_mappings)
            mapping = m_file_mappings->m_initial_mapping.get_encrypted_mapping();
    }
    else {
        if (!m_file_mappings)
            return nullptr;
        std::size_t section = get_section_index(ref);
        std::size_t ndx = section - m_file_mappings->m_first_additional_mapping;
        if (ndx >= m_num_local_mappings)
            return nullptr;
        const util::File::Map& map = *m_local_mappings[ndx];
        std::size_t base = get_section_base(section);
        addr = map.get_addr() + (ref - base);
        end = std::min<std::size_t>(base + map.get_size(), m_baseline);
        mapping = map.get_encrypted_mapping();
    }
    end = std::min(end, m_committed_end);
    if (ref >= end || end - ref < 8)
        return nullptr;
    // A node of an encrypted file is decrypted before anyone reads it: its
    // header first, then as many bytes as the header says it spans. What
    // did not decrypt is never read as a value.
    if (mapping && !util::encryption_read_barrier(addr, 8, &byte_size_from_header, mapping)) {
        m_decryption_failed = true;
        const_cast<SlabAlloc*>(this)->note_damage();
        return nullptr;
    }
    std::size_t room = end - ref;
    if (byte_size_bound_from_header(addr) > room && byte_size_from_header(addr) > room)
        return nullptr;
    // Every node a writer put in the file begins with the marker: a ref to
    // bytes without it (into a node, into a value) names no node, however
    // clean they read as a header. Read with the header, once per miss.
    uint32_t first;
    std::memcpy(&first, addr, 4);
    if (TESSEL_UNLIKELY(first != _impl::ArrayWriterBase::marker))
        return nullptr;
    return addr;
}

void SlabAlloc::throw_if_decryption_failed() const
{
    if (m_decryption_failed)
        throw InvalidDatabase("Tessel file decryption failed", path_for_messages());
}

// ---- attaching

namespace util {
namespace {
template <class To, class From>
bool int_cast_has_overflow(From value) noexcept
{
    return value < From(std::numeric_limits<To>::min()) || value > From(std::numeric_limits<To>::max());
}
} // namespace
} // namespace util

void SlabAlloc::validate_header(const char* data, std::size_t size, const std::string& path)
{
    if (size < sizeof(Header) || size % 8 != 0)
        throw InvalidDatabase("Tessel file has bad size (" + num(size) + ")", path);
    // Copied out: a caller's buffer need not be aligned.
    Header header;
    std::memcpy(&header, data, sizeof header);
    if (std::memcmp(header.m_mnemonic, mnemonic, sizeof mnemonic) != 0)
        throw InvalidDatabase("Invalid mnemonic" + header_dump(header), path);

    ref_type top_ref;
    if (is_streaming_form(header)) {
        if (size < sizeof(Header) + sizeof(StreamingFooter))
            throw InvalidDatabase("Invalid streaming format size (" + num(size) + ")", path);
        StreamingFooter footer;
        std::memcpy(&footer, data + size - sizeof footer, sizeof footer);
        if (footer.m_magic_cookie != footer_magic_cookie)
            throw InvalidDatabase("Invalid streaming format cookie (" + num(footer.m_magic_cookie) + ")", path);
        // The conversion to the two-slot form relies on what the streaming
        // writer puts here; slot 1 may hold the footer's ref already when a
        // conversion died between its two flushes.
        if (header.m_flags != 0)
            throw InvalidDatabase("Invalid streaming format header" + header_dump(header), path);
        top_ref = footer.m_top_ref;
    }
    else {
        top_ref = header.m_top_ref[header.m_flags & 1];
    }
    if (top_ref % 8 != 0)
        throw InvalidDatabase("Top ref not aligned (" + num(top_ref) + ")" + header_dump(header), path);
    if (top_ref >= size)
        throw InvalidDatabase("Top ref outside file (size = " + num(size) + ")" + header_dump(header), path);
}

ref_type SlabAlloc::get_live_top_ref(const char* data, std::size_t size) noexcept
{
    if (size < sizeof(Header))
        return 0;
    Header header;
    std::memcpy(&header, data, sizeof header);
    if (is_streaming_form(header)) {
        if (size < sizeof(Header) + sizeof(StreamingFooter))
            return 0;
        StreamingFooter footer;
        std::memcpy(&footer, data + size - sizeof footer, sizeof footer);
        return footer.m_top_ref;
    }
    return header.m_top_ref[header.m_flags & 1];
}

void SlabAlloc::init_streaming_header(Header* header, int file_format_version)
{
    using storage_type = std::remove_reference_t<decltype(header->m_file_format[0])>;
    TESSEL_ASSERT(!util::int_cast_has_overflow<storage_type>(file_format_version));
    header->m_top_ref[0] = ~uint64_t(0);
    header->m_top_ref[1] = 0;
    std::memcpy(header->m_mnemonic, mnemonic, sizeof mnemonic);
    header->m_file_format[0] = storage_type(file_format_version);
    header->m_file_format[1] = 0;
    header->m_reserved = 0;
    header->m_flags = 0;
}

SlabAlloc::Header SlabAlloc::read_header() const noexcept
{
    TESSEL_ASSERT(m_data);
    if (m_file_mappings) {
        util::EncryptedFileMapping* mapping = m_file_mappings->m_initial_mapping.get_encrypted_mapping();
        if (!read_barrier(m_data, sizeof(Header), mapping)) {
            m_decryption_failed = true;
            const_cast<SlabAlloc*>(this)->note_damage();
        }
    }
    Header header;
    std::memcpy(&header, m_data, sizeof header);
    return header;
}

int SlabAlloc::get_current_file_format_version() const noexcept
{
    if (!m_data)
        return 0;
    Header header = read_header();
    return header.m_file_format[header.m_flags & 1];
}

ref_type SlabAlloc::attach_buffer(const char* data, std::size_t size)
{
    TESSEL_ASSERT_EX(!is_attached(), get_file_path_for_assertions());
    forget_writer_memory();
    validate_header(data, size, std::string());
    ref_type top_ref = get_live_top_ref(data, size);
    m_data = const_cast<char*>(data);
    m_baseline = size;
    m_initial_size = size;
    m_attach_mode = attach_UsersBuffer;
    return top_ref;
}

void SlabAlloc::own_buffer() noexcept
{
    TESSEL_ASSERT_EX(m_attach_mode == attach_UsersBuffer, int(m_attach_mode), get_file_path_for_assertions());
    TESSEL_ASSERT_EX(m_data, get_file_path_for_assertions());
    TESSEL_ASSERT_EX(!m_file_mappings, get_file_path_for_assertions());
    m_attach_mode = attach_OwnedBuffer;
}

namespace {

// Keeps the page reclaimer away from an encrypted file's pages while an
// attach reads them.
class ReaderRegistration {
public:
    ReaderRegistration(const std::shared_ptr<util::SharedFileInfo>& info, const void* reader)
        : m_encryption_info(info)
        , m_reader(reader)
    {
        if (m_encryption_info)
            util::encryption_note_reader_start(*m_encryption_info, m_reader);
    }
    ~ReaderRegistration() noexcept
    {
        if (m_encryption_info)
            util::encryption_note_reader_end(*m_encryption_info, m_reader);
    }
    ReaderRegistration(const ReaderRegistration&) = delete;
    ReaderRegistration& operator=(const ReaderRegistration&) = delete;

private:
    std::shared_ptr<util::SharedFileInfo> m_encryption_info;
    const void* m_reader;
};

} // namespace

ref_type SlabAlloc::attach_file(const std::string& path, const Config& config, const ImageCheck& check)
{
    m_cfg = config;
    const Config& cfg = m_cfg;
    TESSEL_ASSERT_EX(!is_attached(), get_file_path_for_assertions());
    forget_writer_memory();
    TESSEL_ASSERT_EX(!(cfg.is_shared && cfg.read_only), cfg.is_shared, cfg.read_only, get_file_path_for_assertions());
    TESSEL_ASSERT_EX(cfg.is_shared || !cfg.session_initiator, cfg.is_shared, cfg.session_initiator,
                     get_file_path_for_assertions());
    TESSEL_ASSERT_EX(cfg.session_initiator || !cfg.clear_file, cfg.session_initiator, cfg.clear_file,
                     get_file_path_for_assertions());

    std::shared_ptr<MappedFile> file;
    // The record that a session initiator's new one replaces; it is put back
    // when the attach fails, so that a refused attach changes nothing for the
    // sessions still using it.
    std::weak_ptr<MappedFile> replaced;
    {
        MappedFileRegistry& registry = mapped_file_registry();
        util::LockGuard lock(registry.mutex);
        std::weak_ptr<MappedFile>& entry = registry.files[path];
        file = entry.lock();
        // The session initiator may repair or clear the file, so it never
        // builds on what an earlier session of this process mapped.
        if (!file || file->m_inherited || cfg.session_initiator) {
            auto& records = registry.records;
            records.erase(std::remove_if(records.begin(), records.end(),
                                         [](const std::weak_ptr<MappedFile>& made) {
                                             return made.expired();
                                         }),
                          records.end());
            records.reserve(records.size() + 1);
            registry.held.reserve(registry.inherited + records.size() + 1);
            replaced = entry;
            file = std::make_shared<MappedFile>(path);
            entry = file;
            records.push_back(file);
        }
    }

    FreeSpaceState old_state = m_free_space_state;
    forget_damage();
    ref_type top_ref;
    try {
        util::LockGuard lock(file->m_mutex);
        ReaderRegistration reader(file->m_encryption_info, this);
        m_file_mappings = file;
        try {
            top_ref = file->m_success ? share_mapped_file(*file) : open_mapped_file(*file, path, check);
        }
        catch (...) {
            drop_file_attachment();
            m_attach_mode = attach_None;
            m_baseline = 0;
            m_initial_size = 0;
            m_free_space_state = old_state;
            throw;
        }
    }
    catch (...) {
        // The record's mutex is released here: the registry's is never
        // taken together with it.
        if (!replaced.expired()) {
            MappedFileRegistry& registry = mapped_file_registry();
            util::LockGuard lock(registry.mutex);
            std::weak_ptr<MappedFile>& entry = registry.files[path];
            if (entry.lock() == file)
                entry = replaced;
        }
        throw;
    }
    if (!m_cfg.is_shared && file->m_encryption_info) {
        try {
            util::encryption_note_reader_start(*file->m_encryption_info, this);
        }
        catch (...) {
            detach();
            throw;
        }
        m_holds_reader = true;
    }
    return top_ref;
}

void SlabAlloc::drop_file_attachment() noexcept
{
    if (m_holds_reader) {
        util::encryption_note_reader_end(*m_file_mappings->m_encryption_info, this);
        m_holds_reader = false;
    }
    m_data = nullptr;
    m_local_mappings.reset();
    m_num_local_mappings = 0;
    m_file_mappings.reset();
}

ref_type SlabAlloc::share_mapped_file(MappedFile& file)
{
    const char* file_key = file.m_file.get_encryption_key();
    const char* key = m_cfg.encryption_key;
    if (file_key && !key)
        throw std::runtime_error("Missing encryption key, but file already opened with encryption key");
    if (file_key && key && std::memcmp(file_key, key, util::encryption_key_size) != 0)
        throw std::runtime_error("Encryption key mismatch");
    if (!file_key && key)
        throw std::runtime_error("Encryption key provided, but file already opened as non-encrypted");

    m_data = file.m_initial_mapping.get_addr();
    m_initial_size = file.m_initial_mapping.get_size();
    m_baseline = m_initial_size;
    m_attach_mode = m_cfg.is_shared ? attach_SharedFile : attach_UnsharedFile;
    m_free_space_state = free_space_Invalid;
    if (std::size_t n = file.m_num_global_mappings) {
        auto local = std::make_unique<std::shared_ptr<util::File::Map>[]>(n);
        for (std::size_t i = 0; i < n; ++i)
            local[i] = file.m_global_mappings[i];
        m_local_mappings = std::move(local);
        m_num_local_mappings = n;
        m_baseline = get_section_base(file.m_first_additional_mapping + n);
    }

    // A shared session learns its snapshot's top reference from the lock
    // file. Every other attach needs the live one from the header: the file
    // may hold a database that an earlier allocator of this process wrote.
    if (m_cfg.is_shared)
        return 0;
    util::EncryptedFileMapping* mapping = file.m_initial_mapping.get_encrypted_mapping();
    require_read_barrier(m_data, sizeof(Header), mapping, file.m_path);
    Header header;
    std::memcpy(&header, m_data, sizeof header);
    ref_type top_ref;
    if (is_streaming_form(header) && file.m_footer_end >= sizeof(Header) + sizeof(StreamingFooter)) {
        const char* footer_addr = m_data + file.m_footer_end - sizeof(StreamingFooter);
        require_read_barrier(footer_addr, sizeof(StreamingFooter), mapping, file.m_path);
        StreamingFooter footer;
        std::memcpy(&footer, footer_addr, sizeof footer);
        top_ref = footer.m_top_ref;
    }
    else {
        top_ref = header.m_top_ref[header.m_flags & 1];
    }
    // An earlier allocator may have grown the file and committed past what
    // the record maps.
    if (top_ref >= m_baseline) {
        std::size_t file_size = std::size_t(file.m_file.get_size()) & ~std::size_t(7);
        if (file_size > m_baseline) {
            map_sections_locked(file, file_size);
            m_baseline = file_size;
        }
    }
    return top_ref;
}

ref_type SlabAlloc::open_mapped_file(MappedFile& file, const std::string& path, const ImageCheck& check)
{
    const Config& cfg = m_cfg;
    util::File& f = file.m_file;
    try {
        f.open(path, cfg.read_only ? util::File::access_ReadOnly : util::File::access_ReadWrite,
               cfg.read_only || cfg.no_create ? util::File::create_Never : util::File::create_IfMissing);
        // A mapping elsewhere in this process holds the file with its key:
        // any other key, or none, is refused before the file is read or
        // written. The decryption probe below is for a key that no mapping
        // in the process holds.
        if (std::shared_ptr<util::SharedFileInfo> info = util::find_shared_file_info(f)) {
            if (!cfg.encryption_key)
                throw std::runtime_error("Missing encryption key, but file already opened with encryption key");
            if (std::memcmp(info->key.data(), cfg.encryption_key, util::encryption_key_size) != 0)
                throw std::runtime_error("Encryption key mismatch");
        }
        uint64_t physical_size = f.get_size();
        if (cfg.encryption_key)
            f.set_encryption_key(cfg.encryption_key);
        uint64_t data_size = f.get_size();
        if (data_size > uint64_t(std::numeric_limits<int64_t>::max()))
            throw InvalidDatabase("Tessel file too large", path);
        if (physical_size != 0 && data_size == 0 && cfg.encryption_key)
            throw std::runtime_error("Attempt to open unencrypted file with encryption key");
        std::size_t size = std::size_t(data_size);

        if (cfg.clear_file || size == 0) {
            if (cfg.read_only)
                throw InvalidDatabase("Read-only access to empty Tessel file", path);
            Header header{};
            std::memcpy(header.m_mnemonic, mnemonic, sizeof mnemonic);
            f.seek(0);
            f.write(reinterpret_cast<const char*>(&header), sizeof header);
            size = m_initial_section_size;
            f.prealloc(size);
            if (sync_allowed(cfg))
                f.sync();
        }
        else if (cfg.encryption_key) {
            // A block that fails authentication on its first write reads as
            // never written, so with a wrong key the mapping would show a
            // header of zeros: ask the cryptor itself whether the first block
            // opens with this key.
            util::AESCryptor cryptor(cfg.encryption_key);
            cryptor.set_file_size(int64_t(util::block_size));
            std::unique_ptr<char[]> block(new char[util::block_size]);
            bool ok;
            try {
                ok = cryptor.read(f.get_descriptor(), 0, block.get(), util::block_size);
            }
            catch (const util::DecryptionFailed&) {
                ok = false;
            }
            if (!ok)
                throw InvalidDatabase(wrong_key_message, path);
        }

        util::File::Map map(f, util::File::access_ReadOnly, size);
        util::EncryptedFileMapping* mapping = map.get_encrypted_mapping();
        ref_type top_ref;
        bool streaming;
        require_read_barrier(map.get_addr(), std::min(size, sizeof(Header)), mapping, path);
        // The end of a file is space never written unless a streaming footer
        // lies there.
        bool end_delivered =
            size < sizeof(Header) || read_barrier(map.get_addr() + size - sizeof(Header), sizeof(Header), mapping);
        streaming = size >= sizeof(Header) && is_streaming_form(*reinterpret_cast<const Header*>(map.get_addr()));
        if (streaming && !end_delivered)
            throw InvalidDatabase("Tessel file decryption failed", path);
        if (!cfg.skip_validate) {
            // Read without its key, an encrypted file shows no header at all:
            // the key is what the user can most likely mend, so the refusal
            // names it first.
            if (!cfg.encryption_key && size >= sizeof(Header)) {
                Header header;
                std::memcpy(&header, map.get_addr(), sizeof header);
                if (std::memcmp(header.m_mnemonic, mnemonic, sizeof mnemonic) != 0)
                    throw InvalidDatabase(missing_key_message + header_dump(header), path);
            }
            validate_header(map.get_addr(), size, path);
        }
        top_ref = get_live_top_ref(map.get_addr(), size);

        file.m_initial_mapping = std::move(map);
        file.m_footer_end = size;
        file.m_num_global_mappings = 0;
        file.m_capacity_global_mappings = 0;
        file.m_global_mappings.reset();
        file.m_first_additional_mapping = get_section_index(size);
        m_data = file.m_initial_mapping.get_addr();
        m_baseline = size;
        m_initial_size = size;
        m_attach_mode = cfg.is_shared ? attach_SharedFile : attach_UnsharedFile;
        m_free_space_state = free_space_Invalid;

        if (check && !cfg.skip_validate) {
            // The mapped file keeps the file's encryption state only once the
            // attach stands: the check registers as its reader by itself.
            ReaderRegistration reader(cfg.encryption_key ? util::find_shared_file_info(f) : nullptr, this);
            try {
                check(top_ref);
            }
            catch (const util::DecryptionFailed&) {
                throw InvalidDatabase("Tessel file decryption failed", path);
            }
        }

        // A file in streaming form must be converted before anything is
        // written to it, and before it grows: growing moves the end of the
        // file away from the footer, and no later attach would find it. Every
        // writable attach that has the file to itself does it.
        if (streaming && !cfg.read_only && (cfg.session_initiator || !cfg.is_shared))
            convert_from_streaming_form(file, size);

        if (!matches_section_boundary(size) && !cfg.read_only) {
            if (cfg.is_shared && !cfg.session_initiator)
                throw Retry();
            std::size_t new_size = get_section_base(get_section_index(size) + 1);
            f.prealloc(new_size);
            file.m_initial_mapping.remap(f, util::File::access_ReadOnly, new_size);
            m_data = file.m_initial_mapping.get_addr();
            // The check cached addresses in the mapping that moved.
            ++m_translation_version;
            m_baseline = new_size;
            m_initial_size = new_size;
            file.m_first_additional_mapping = get_section_index(new_size);
            read_barrier(m_data, sizeof(Header), file.m_initial_mapping.get_encrypted_mapping());
        }

        if (cfg.encryption_key)
            file.m_encryption_info = util::find_shared_file_info(f);
        file.m_success = true;
        return top_ref;
    }
    catch (...) {
        // The next attach of the path opens the file anew.
        file.m_initial_mapping = util::File::Map();
        file.m_encryption_info.reset();
        f.close();
        throw;
    }
}

void SlabAlloc::convert_from_streaming_form(MappedFile& file, std::size_t footer_end)
{
    const Header& header = *reinterpret_cast<const Header*>(m_data);
    const StreamingFooter& footer =
        *reinterpret_cast<const StreamingFooter*>(m_data + footer_end - sizeof(StreamingFooter));
    // Only reached without validation of the header.
    TESSEL_ASSERT_EX(header.m_flags == 0, int(header.m_flags), get_file_path_for_assertions());
    TESSEL_ASSERT_EX(header.m_mnemonic[0] == 'B', int(header.m_mnemonic[0]), "B", get_file_path_for_assertions());
    TESSEL_ASSERT_EX(header.m_mnemonic[1] == '-', int(header.m_mnemonic[1]), "-", get_file_path_for_assertions());
    TESSEL_ASSERT_EX(header.m_mnemonic[2] == 'L', int(header.m_mnemonic[2]), "L", get_file_path_for_assertions());
    TESSEL_ASSERT_EX(header.m_mnemonic[3] == 'W', int(header.m_mnemonic[3]), "W", get_file_path_for_assertions());
    TESSEL_ASSERT_EX(header.m_top_ref[0] == 0xFFFFFFFFFFFFFFFFULL, header.m_top_ref[0],
                     get_file_path_for_assertions());
    TESSEL_ASSERT_EX(footer.m_magic_cookie == footer_magic_cookie, footer.m_magic_cookie,
                     get_file_path_for_assertions());

    util::File::Map writable(file.m_file, util::File::access_ReadWrite, sizeof(Header));
    util::EncryptedFileMapping* mapping = writable.get_encrypted_mapping();
    read_barrier(writable.get_addr(), sizeof(Header), mapping);
    auto out = reinterpret_cast<Header*>(writable.get_addr());

    // Slot 1 must be on disk before the flag makes it live: a crash between
    // the two flushes leaves a file still in streaming form.
    out->m_top_ref[1] = footer.m_top_ref;
    out->m_file_format[1] = out->m_file_format[0];
    if (mapping)
        util::encryption_write_barrier(out, sizeof(Header), mapping);
    writable.sync();
    out->m_flags |= 1;
    if (mapping)
        util::encryption_write_barrier(out, sizeof(Header), mapping);
    writable.sync();

    read_barrier(m_data, sizeof(Header), file.m_initial_mapping.get_encrypted_mapping());
    // Flushed above; unmapping explicitly lets a failure reach the caller.
    writable.unmap();
}

void SlabAlloc::update_reader_view(std::size_t file_size)
{
    ++m_translation_version;
    m_committed_end = std::size_t(-1);
    if (file_size <= m_baseline)
        return;
    TESSEL_ASSERT_EX(file_size % 8 == 0, file_size, get_file_path_for_assertions());
    TESSEL_ASSERT_EX(m_attach_mode == attach_SharedFile || m_attach_mode == attach_UnsharedFile, int(m_attach_mode),
                     get_file_path_for_assertions());
    ref_type old_baseline = m_baseline;
    {
        util::LockGuard lock(m_file_mappings->m_mutex);
        map_sections_locked(*m_file_mappings, file_size);
    }
    m_baseline = file_size;

    // The slabs stay where they are in memory and move up in reference space,
    // past the new end of the file.
    ref_type growth = file_size - old_baseline;
    for (Slab& slab : m_slabs)
        slab.ref_end += growth;
    m_block_map.clear();
    rebuild_free_blocks();
}

void SlabAlloc::bound_reads_to(std::size_t logical_size) noexcept
{
    // An address cached for a ref now past the bound must not be found.
    if (logical_size < m_committed_end)
        ++m_translation_version;
    m_committed_end = logical_size;
}

void SlabAlloc::map_sections_locked(MappedFile& file, std::size_t file_size)
{
    if (file_size <= file.m_initial_mapping.get_size())
        return;
    std::size_t needed = get_section_index(file_size - 1) + 1 - file.m_first_additional_mapping;
    if (needed > file.m_capacity_global_mappings) {
        std::size_t capacity = needed + 128;
        auto grown = std::make_unique<std::shared_ptr<util::File::Map>[]>(capacity);
        for (std::size_t i = 0; i < file.m_num_global_mappings; ++i)
            grown[i] = std::move(file.m_global_mappings[i]);
        file.m_global_mappings = std::move(grown);
        file.m_capacity_global_mappings = capacity;
    }
    // Each section is mapped once per process; its address never changes, so
    // addresses already handed out stay valid.
    for (std::size_t i = file.m_num_global_mappings; i < needed; ++i) {
        std::size_t section = file.m_first_additional_mapping + i;
        std::size_t start = get_section_base(section);
        std::size_t size = get_section_base(section + 1) - start;
        file.m_global_mappings[i] =
            std::make_shared<util::File::Map>(file.m_file, util::File::access_ReadOnly, size, 0, start);
        file.m_num_global_mappings = i + 1;
    }
    if (m_num_local_mappings < needed) {
        auto local = std::make_unique<std::shared_ptr<util::File::Map>[]>(needed);
        for (std::size_t i = 0; i < needed; ++i)
            local[i] = file.m_global_mappings[i];
        m_local_mappings = std::move(local);
        m_num_local_mappings = needed;
    }
}

void SlabAlloc::resize_file(std::size_t new_file_size, std::size_t written_below)
{
    TESSEL_ASSERT_EX(m_file_mappings, get_file_path_for_assertions());
    util::LockGuard lock(m_file_mappings->m_mutex);
    TESSEL_ASSERT_EX(matches_section_boundary(new_file_size), new_file_size, get_file_path_for_assertions());
    util::File& f = m_file_mappings->m_file;
    // Written once now rather than by the commits that take the space: each
    // of their syncs would otherwise record the blocks' change of state too.
    if (sync_allowed(m_cfg) && !f.get_encryption_key())
        f.prealloc_written(new_file_size, written_below);
    else
        f.prealloc(new_file_size);
    TESSEL_ASSERT_EX(new_file_size <= static_cast<size_t>(m_file_mappings->m_file.get_size()), new_file_size,
                     get_file_path_for_assertions());
    if (sync_allowed(m_cfg))
        f.sync();
}

std::size_t SlabAlloc::find_position_within_section(std::size_t start, std::size_t free_size,
                                                     std::size_t request_size) const noexcept
{
    if (request_size > free_size)
        return 0;
    std::size_t end = start + free_size;
    std::size_t pos = start;
    for (;;) {
        std::size_t next_section = get_section_base(get_section_index(pos) + 1);
        if (pos + request_size <= next_section)
            return pos;
        pos = next_section;
        if (pos + request_size > end)
            return 0;
    }
}

util::File& SlabAlloc::get_file()
{
    TESSEL_ASSERT_EX(m_file_mappings, get_file_path_for_assertions());
    return m_file_mappings->m_file;
}

void SlabAlloc::note_reader_start(const void* reader)
{
    if (m_file_mappings && m_file_mappings->m_encryption_info)
        util::encryption_note_reader_start(*m_file_mappings->m_encryption_info, reader);
}

void SlabAlloc::note_reader_end(const void* reader) noexcept
{
    if (m_file_mappings && m_file_mappings->m_encryption_info)
        util::encryption_note_reader_end(*m_file_mappings->m_encryption_info, reader);
}

} // namespace tessel
