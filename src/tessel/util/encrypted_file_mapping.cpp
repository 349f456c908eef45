#include <tessel/util/encrypted_file_mapping.hpp>

#include <tessel/util/assert.hpp>
#include <tessel/util/file.hpp>
#include <tessel/util/file_mapper.hpp>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace tessel::util {

// ---- shared file state

SharedFileInfo::SharedFileInfo(FileDesc file_fd, const char* k)
    : fd(file_fd)
    , cryptor(k)
{
    std::memcpy(key.data(), k, key.size());
}

SharedFileInfo::~SharedFileInfo() noexcept
{
    OPENSSL_cleanse(key.data(), key.size());
}

// ---- one window

namespace {

void check_in_window(std::uintptr_t addr, std::uintptr_t m_addr) noexcept
{
    TESSEL_ASSERT_EX(addr >= m_addr, addr, m_addr);
}

bool is(std::uint32_t state, std::uint32_t flag) noexcept
{
    return (state & flag) != 0;
}

bool is_not(std::uint32_t state, std::uint32_t flag) noexcept
{
    return (state & flag) == 0;
}

std::size_t log2_of(std::size_t v) noexcept
{
    std::size_t shift = 0;
    while ((std::size_t(1) << (shift + 1)) <= v)
        ++shift;
    return shift;
}

} // namespace

EncryptedFileMapping::EncryptedFileMapping(SharedFileInfo& file, std::size_t file_offset, void* addr,
                                           std::size_t size, File::AccessMode access)
    : m_file(&file)
    , m_page_shift(log2_of(util::page_size()))
    , m_blocks_per_page(util::page_size() / block_size)
    , m_access(access)
{
    TESSEL_ASSERT(m_blocks_per_page * block_size == static_cast<size_t>(1ULL << m_page_shift));
    TESSEL_ASSERT(m_blocks_per_page <= 32 - undelivered_shift);
    set(addr, size, file_offset);
    m_file->mappings.push_back(this);
}

EncryptedFileMapping::~EncryptedFileMapping() noexcept
{
    // Reached with nothing dirty after an explicit flush; anything still dirty
    // here is written back as far as possible, since there is nobody to tell.
    // Unsynced, as at an unmap.
    if (m_access == File::access_ReadWrite && has_dirty_pages()) {
        try {
            flush();
        }
        catch (const std::exception& e) {
            syslog(LOG_ERR, "Tessel: writing back an encrypted window failed: %s", e.what());
        }
        catch (...) {
            syslog(LOG_ERR, "Tessel: writing back an encrypted window failed");
        }
    }
    auto& list = m_file->mappings;
    auto it = std::find(list.begin(), list.end(), this);
    if (it != list.end())
        list.erase(it);
}

bool EncryptedFileMapping::has_dirty_pages() const noexcept
{
    return std::any_of(m_page_state.begin(), m_page_state.end(), [](std::uint32_t s) {
        return is(s, Dirty);
    });
}

void EncryptedFileMapping::set(void* new_addr, std::size_t new_size, std::size_t new_file_offset)
{
    TESSEL_ASSERT(new_file_offset % (1ULL << m_page_shift) == 0);
    TESSEL_ASSERT(new_size % (1ULL << m_page_shift) == 0);
    TESSEL_ASSERT(new_size > 0);

    m_file->cryptor.set_file_size(std::int64_t(new_file_offset + new_size));
    flush();

    std::size_t num_pages = new_size >> m_page_shift;
    std::vector<std::uint32_t> states(num_pages, Clean);
    std::vector<std::uint16_t> failed(num_pages, 0);
    std::vector<bool> chunks((num_pages + page_to_chunk_factor - 1) >> page_to_chunk_shift, false);
    m_addr = static_cast<char*>(new_addr);
    m_first_page = new_file_offset >> m_page_shift;
    m_num_decrypted = 0;
    m_page_state.swap(states);
    m_failed_blocks.swap(failed);
    m_skip_chunks.swap(chunks);
}

std::size_t EncryptedFileMapping::local_page_of(const void* addr) const noexcept
{
    check_in_window(reinterpret_cast<std::uintptr_t>(addr), reinterpret_cast<std::uintptr_t>(m_addr));
    std::size_t local_ndx = std::size_t(static_cast<const char*>(addr) - m_addr) >> m_page_shift;
    TESSEL_ASSERT_EX(local_ndx < m_page_state.size(), local_ndx, m_page_state.size());
    return local_ndx;
}

void EncryptedFileMapping::flush()
{
    const std::size_t ps = page_size();
    for (std::size_t i = 0; i < m_page_state.size(); ++i) {
        std::uint32_t state = m_page_state[i];
        if (is_not(state, Dirty))
            continue;
        std::int64_t pos = std::int64_t((i + m_first_page) << m_page_shift);
        std::uint16_t failed = m_failed_blocks[i];
        if (failed == 0) {
            m_file->cryptor.write(m_file->fd, pos, page_addr(i), ps);
        }
        else {
            for (std::size_t b = 0; b < m_blocks_per_page; ++b) {
                if ((failed & (1u << b)) == 0)
                    m_file->cryptor.write(m_file->fd, pos + std::int64_t(b * block_size),
                                          page_addr(i) + b * block_size, block_size);
            }
        }
        m_page_state[i] &= ~std::uint32_t(Dirty);
    }
}

void EncryptedFileMapping::discard_dirty() noexcept
{
    for (std::size_t i = 0; i < m_page_state.size(); ++i) {
        std::uint32_t& state = m_page_state[i];
        if (is_not(state, Dirty))
            continue;
        state &= ~(std::uint32_t(Dirty | UpToDate) | undelivered_bits);
        m_failed_blocks[i] = 0;
        --m_num_decrypted;
    }
}

void EncryptedFileMapping::sync()
{
    if (retry_interrupted([&] {
            return ::fsync(m_file->fd);
        }) != 0)
        throw_file_error(errno, "fsync()", m_file->fd);
}

template <class F>
bool EncryptedFileMapping::for_each_sibling_page(std::size_t local_page_ndx, F&& visit) noexcept
{
    std::size_t file_page = local_page_ndx + m_first_page;
    for (EncryptedFileMapping* m : m_file->mappings) {
        if (m == this || !m->contains_page(file_page))
            continue;
        if (visit(*m, file_page - m->m_first_page))
            return true;
    }
    return false;
}

bool EncryptedFileMapping::copy_up_to_date_page(std::size_t local_page_ndx) noexcept
{
    TESSEL_ASSERT(is_not(m_page_state[local_page_ndx], UpToDate));
    return for_each_sibling_page(local_page_ndx, [&](EncryptedFileMapping& m, std::size_t other_ndx) {
        if (is_not(m.m_page_state[other_ndx], UpToDate))
            return false;
        std::memcpy(page_addr(local_page_ndx), m.page_addr(other_ndx), page_size());
        std::uint32_t& state = m_page_state[local_page_ndx];
        state = (state & ~undelivered_bits) | (m.m_page_state[other_ndx] & undelivered_bits);
        m_failed_blocks[local_page_ndx] = m.m_failed_blocks[other_ndx];
        return true;
    });
}

void EncryptedFileMapping::refresh_page(std::size_t local_page_ndx) noexcept
{
    TESSEL_ASSERT(local_page_ndx < m_page_state.size());
    std::uint32_t& state = m_page_state[local_page_ndx];
    if (!copy_up_to_date_page(local_page_ndx)) {
        // A block the file does not deliver reads as zeros and is remembered,
        // so that a reader who needs it can tell. A read error loses the
        // block as surely as damage does, and must not escape a translation.
        state &= ~undelivered_bits;
        m_failed_blocks[local_page_ndx] = 0;
        char* page = page_addr(local_page_ndx);
        std::int64_t pos = std::int64_t((local_page_ndx + m_first_page) << m_page_shift);
        for (std::size_t b = 0; b < m_blocks_per_page; ++b) {
            char* block = page + b * block_size;
            AESCryptor::BlockRead r;
            try {
                r = m_file->cryptor.read_block(m_file->fd, pos + std::int64_t(b * block_size), block);
            }
            catch (...) {
                r = AESCryptor::BlockRead::failed;
            }
            if (r != AESCryptor::BlockRead::delivered) {
                std::memset(block, 0, block_size);
                state |= std::uint32_t(1) << (undelivered_shift + b);
                if (r == AESCryptor::BlockRead::failed)
                    m_failed_blocks[local_page_ndx] |= std::uint16_t(1u << b);
            }
        }
    }
    if (is_not(state, UpToDate))
        ++m_num_decrypted;
    state |= UpToDate;
}

bool EncryptedFileMapping::is_delivered(const char* first_byte, const char* last_byte) const noexcept
{
    std::size_t first_block = std::size_t(first_byte - m_addr) / block_size;
    std::size_t last_block = std::size_t(last_byte - m_addr) / block_size;
    for (std::size_t b = first_block; b <= last_block; ++b) {
        std::uint32_t state = m_page_state[b / m_blocks_per_page];
        if (state & (std::uint32_t(1) << (undelivered_shift + b % m_blocks_per_page)))
            return false;
    }
    return true;
}

bool EncryptedFileMapping::read_barrier(const void* addr, std::size_t size, HeaderToSize header_to_size) noexcept
{
    std::size_t first = local_page_of(addr);
    m_page_state[first] |= Touched;
    if (is_not(m_page_state[first], UpToDate))
        refresh_page(first);
    clear_skip(first);

    if (header_to_size) {
        // The size comes from the file. A node never crosses the end of its
        // window, so one that claims to is damaged, which the image's check
        // reports: what lies past the window is not this window's to decrypt.
        std::size_t room = m_page_state.size() * page_size() - std::size_t(static_cast<const char*>(addr) - m_addr);
        size = std::min(header_to_size(static_cast<const char*>(addr)), room);
    }

    const char* last_byte = static_cast<const char*>(addr) + std::max<std::size_t>(size, 1) - 1;
    std::size_t last = local_page_of(last_byte);
    std::uint32_t any_state = m_page_state[first];
    for (std::size_t i = first + 1; i <= last; ++i) {
        clear_skip(i);
        m_page_state[i] |= Touched;
        if (is_not(m_page_state[i], UpToDate))
            refresh_page(i);
        any_state |= m_page_state[i];
    }
    // Block by block only where a page lacks one: the range may leave it out.
    return (any_state & undelivered_bits) == 0 || is_delivered(static_cast<const char*>(addr), last_byte);
}

bool EncryptedFileMapping::read_barrier_for_write(const void* addr, std::size_t size, MayReplace may_replace,
                                                  const void* context) noexcept
{
    if (read_barrier(addr, size))
        return true;
    std::size_t offset = std::size_t(static_cast<const char*>(addr) - m_addr);
    std::size_t first_block = offset / block_size;
    std::size_t last_block = (offset + std::max<std::size_t>(size, 1) - 1) / block_size;
    auto undelivered = [&](std::size_t b) {
        return (m_page_state[b / m_blocks_per_page] &
                (std::uint32_t(1) << (undelivered_shift + b % m_blocks_per_page))) != 0;
    };
    const std::int64_t window_pos = std::int64_t(m_first_page << m_page_shift);
    for (std::size_t b = first_block; b <= last_block; ++b) {
        if (undelivered(b) && !may_replace(context, window_pos + std::int64_t(b * block_size)))
            return false;
    }
    for (std::size_t b = first_block; b <= last_block; ++b) {
        if (undelivered(b)) {
            std::size_t begin = (b % m_blocks_per_page) * block_size;
            mark_written(b / m_blocks_per_page, begin, begin + block_size);
        }
    }
    return true;
}

void EncryptedFileMapping::mark_written(std::size_t local_page_ndx, std::size_t begin, std::size_t end) noexcept
{
    // What is written is the blocks' content from now on, delivered or not;
    // but a block that failed its tag and is written in part still holds
    // the file's unknown rest.
    std::uint32_t touched =
        (std::uint32_t(2) << ((end - 1) / block_size)) - (std::uint32_t(1) << (begin / block_size));
    std::uint32_t first_whole = std::uint32_t((begin + block_size - 1) / block_size);
    std::uint32_t end_whole = std::uint32_t(end / block_size);
    std::uint32_t whole =
        first_whole < end_whole ? (std::uint32_t(1) << end_whole) - (std::uint32_t(1) << first_whole) : 0;
    auto note = [&](std::uint32_t& state, std::uint16_t& failed) {
        std::uint32_t known = touched & ~(std::uint32_t(failed) & ~whole);
        state &= ~(known << undelivered_shift);
        failed = std::uint16_t(failed & ~whole);
    };
    for_each_sibling_page(local_page_ndx, [&](EncryptedFileMapping& m, std::size_t other_ndx) {
        if (is(m.m_page_state[other_ndx], UpToDate)) {
            // Both copies stay identical, so either may be written back.
            std::memcpy(m.page_addr(other_ndx) + begin, page_addr(local_page_ndx) + begin, end - begin);
            note(m.m_page_state[other_ndx], m.m_failed_blocks[other_ndx]);
        }
        else {
            m.clear_skip(other_ndx);
        }
        return false;
    });
    note(m_page_state[local_page_ndx], m_failed_blocks[local_page_ndx]);
    m_page_state[local_page_ndx] |= Dirty;
    clear_skip(local_page_ndx);
}

void EncryptedFileMapping::write_barrier(const void* addr, std::size_t size)
{
    TESSEL_ASSERT(m_access == File::access_ReadWrite);
    std::size_t first_accessed_local_page = local_page_of(addr);
    const char* last_byte = static_cast<const char*>(addr) + std::max<std::size_t>(size, 1) - 1;
    std::size_t last_accessed_local_page = local_page_of(last_byte);
    const std::size_t ps = page_size();
    std::size_t first_offset = std::size_t(static_cast<const char*>(addr) - m_addr) & (ps - 1);
    std::size_t last_end = (std::size_t(last_byte - m_addr) & (ps - 1)) + 1;

    TESSEL_ASSERT(is(m_page_state[first_accessed_local_page], UpToDate));
    if (first_accessed_local_page == last_accessed_local_page) {
        mark_written(first_accessed_local_page, first_offset, last_end);
        return;
    }
    mark_written(first_accessed_local_page, first_offset, ps);
    for (std::size_t idx = first_accessed_local_page + 1; idx < last_accessed_local_page; ++idx) {
        TESSEL_ASSERT(is(m_page_state[idx], UpToDate));
        mark_written(idx, 0, ps);
    }
    TESSEL_ASSERT(is(m_page_state[last_accessed_local_page], UpToDate));
    mark_written(last_accessed_local_page, 0, last_end);
}

void EncryptedFileMapping::reclaim_page(std::size_t local_page_ndx)
{
    TESSEL_ASSERT(local_page_ndx < m_page_state.size());
    // Fresh anonymous memory over the page hands the decrypted bytes back to
    // the system and leaves a zero page at the same address.
    void* addr = page_addr(local_page_ndx);
    void* r = ::mmap(addr, page_size(), PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (r == MAP_FAILED)
        throw std::system_error(errno, std::system_category(), "using mmap() to clear page failed");
    if (r != addr)
        throw std::runtime_error("internal error in mmap()");
}

void EncryptedFileMapping::reclaim_untouched(std::uint64_t& progress_index, std::uint64_t& work)
{
    const std::uint64_t end = m_first_page + m_page_state.size();
    if (work == 0 || progress_index >= end)
        return;
    bool chunk_candidate = false;
    std::size_t cost_mark = 4096;
    for (;;) {
        std::size_t i = std::size_t(progress_index - m_first_page);
        if (m_skip_chunks[i >> page_to_chunk_shift]) {
            i = ((i + page_to_chunk_factor) & ~(page_to_chunk_factor - 1)) - 1;
            progress_index = m_first_page + i;
            cost_mark += page_to_chunk_factor;
        }
        else {
            if ((i & (page_to_chunk_factor - 1)) == 0)
                chunk_candidate = true;
            std::uint32_t& state = m_page_state[i];
            if (is(state, UpToDate)) {
                if (is_not(state, Touched | Dirty)) {
                    // Counted as dropped before the drop, so that a failed drop
                    // can never count the page twice; a later read barrier
                    // decrypts it again whatever the memory holds.
                    state &= ~(std::uint32_t(UpToDate) | undelivered_bits);
                    m_failed_blocks[i] = 0;
                    --m_num_decrypted;
                    if (work > 0)
                        --work;
                    reclaim_page(i);
                }
                chunk_candidate = false;
            }
            state &= ~std::uint32_t(Touched);
            if ((i & (page_to_chunk_factor - 1)) == page_to_chunk_factor - 1 && chunk_candidate) {
                m_skip_chunks[i >> page_to_chunk_shift] = true;
                chunk_candidate = false;
            }
        }
        // Scanning costs work too: one unit per 4096 pages looked at.
        if (i >= cost_mark) {
            cost_mark = i + 4096;
            if (work > 0)
                --work;
        }
        ++progress_index;
        if (work == 0 || progress_index >= end)
            return;
    }
}

// ---- the registry of encrypted windows and files

namespace {

bool is_read_only(FileDesc fd) noexcept
{
    int flags = retry_interrupted([&] {
        return ::fcntl(fd, F_GETFL);
    });
    return flags != -1 && (flags & O_ACCMODE) == O_RDONLY;
}

class Registry final : public EncryptedMappingRegistry {
public:
    struct WindowEntry {
        std::shared_ptr<EncryptedFileMapping> window;
        void* addr;
        std::size_t size;
    };
    struct FileEntry {
        File::UniqueID id;
        std::shared_ptr<SharedFileInfo> info;
        // Its windows are a parent's, whose threads go on without this
        // process: a window of its own never reads their pages.
        bool inherited = false;
    };

    // Both guarded by the mapping mutex.
    std::vector<WindowEntry> windows;
    std::vector<FileEntry> files;

    EncryptedFileMapping* register_mapping(void* addr, std::size_t size, FileDesc fd, std::size_t offset,
                                           File::AccessMode access, const char* key) override
    {
        struct stat st;
        if (retry_interrupted([&] {
                return ::fstat(fd, &st);
            }) != 0)
            throw_file_error(errno, "fstat()", fd);
        File::UniqueID id{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)};
        // No valid encrypted file is shorter than a page but not empty.
        if (st.st_size > 0 && std::size_t(st.st_size) < util::page_size())
            throw DecryptionFailed();

        LockGuard lock(mapping_mutex());
        // Room first, so that nothing can fail once the window exists.
        windows.reserve(windows.size() + 1);
        auto it = std::find_if(files.begin(), files.end(), [&](const FileEntry& e) {
            return e.id == id && !e.inherited;
        });
        std::shared_ptr<SharedFileInfo> info;
        if (it != files.end()) {
            info = it->info;
            // The file's cryptor holds the first window's key; a window with
            // another key would read garbage or fail on every page.
            if (CRYPTO_memcmp(info->key.data(), key, encryption_key_size) != 0)
                throw std::runtime_error("Encryption key mismatch");
            // All windows write back through the shared descriptor. If the
            // first window came through a read-only one, a writable window
            // must bring a descriptor it can write with, or its pages are lost.
            if (access == File::access_ReadWrite && is_read_only(info->fd) && !is_read_only(fd)) {
                FileDesc dup_fd = ::dup(fd);
                if (dup_fd < 0)
                    throw_file_error(errno, "dup()", fd);
                ::close(info->fd);
                info->fd = dup_fd;
            }
        }
        else {
            files.reserve(files.size() + 1);
            FileDesc dup_fd = ::dup(fd);
            if (dup_fd < 0)
                throw_file_error(errno, "dup()", fd);
            try {
                info = std::make_shared<SharedFileInfo>(dup_fd, key);
            }
            catch (...) {
                ::close(dup_fd);
                throw;
            }
            files.push_back({id, info});
        }

        std::shared_ptr<EncryptedFileMapping> window;
        try {
            window = std::make_shared<EncryptedFileMapping>(*info, offset, addr, size, access);
        }
        catch (...) {
            if (info->mappings.empty())
                drop_file(info.get());
            throw;
        }
        windows.push_back({window, addr, size});
        return window.get();
    }

    // Called with the mapping mutex held.
    WindowEntry* find_window(void* addr, std::size_t size)
    {
        std::size_t rounded = round_up_to_page_size(size);
        for (WindowEntry& m : windows) {
            if (m.addr == addr && m.size == rounded)
                return &m;
            TESSEL_ASSERT(m.addr != addr);
        }
        return nullptr;
    }

    // Closes the descriptor of a file that has no window left and forgets it.
    // Called with the mapping mutex held.
    void drop_file(SharedFileInfo* info)
    {
        auto it = std::find_if(files.begin(), files.end(), [&](const FileEntry& e) {
            return e.info.get() == info;
        });
        if (it == files.end())
            return;
        FileDesc fd = it->info->fd;
        files.erase(it);
        if (::close(fd) != 0 && (errno == EBADF || errno == EIO))
            throw std::system_error(errno, std::system_category(), "close() failed");
    }

    void forget_files_in_child() noexcept override
    {
        for (FileEntry& e : files)
            e.inherited = true;
    }

    bool unregister_mapping(void* addr, std::size_t size) override
    {
        WindowEntry* entry = find_window(addr, size);
        if (!entry)
            return false;
        // Written back here rather than in the window's destructor, so that a
        // full disk reaches the caller. The window goes either way: its
        // memory is being unmapped. Written back, not synced: the pages are
        // then where a plain window's are at its unmap, in the system's
        // cache, where a later write (a commit's header) comes after them,
        // and a commit that is durable syncs the file itself. A sync here
        // would cost a commit that is not durable a sync for each window.
        std::exception_ptr failure;
        if (entry->window->get_access() == File::access_ReadWrite) {
            try {
                entry->window->flush();
            }
            catch (...) {
                failure = std::current_exception();
            }
        }
        // Nothing dirty is left unless the write-back failed; then the
        // destructor's attempt is all that can still be done.
        windows.erase(windows.begin() + (entry - windows.data()));
        auto it = std::find_if(files.begin(), files.end(), [](const FileEntry& e) {
            return e.info->mappings.empty();
        });
        if (it != files.end()) {
            try {
                drop_file(it->info.get());
            }
            catch (...) {
                if (!failure)
                    failure = std::current_exception();
            }
        }
        if (failure)
            std::rethrow_exception(failure);
        return true;
    }

    bool flush_mapping(void* addr, std::size_t size) override
    {
        WindowEntry* entry = find_window(addr, size);
        if (!entry)
            return false;
        entry->window->flush();
        entry->window->sync();
        return true;
    }

    std::uint64_t count_decrypted_pages() override
    {
        std::uint64_t n = 0;
        for (const FileEntry& f : files) {
            for (const EncryptedFileMapping* m : f.info->mappings)
                n += m->get_num_decrypted();
        }
        return n;
    }

    std::size_t num_files() override
    {
        return files.size();
    }

    void reclaim_file(std::size_t file_ndx, std::uint64_t& work) override
    {
        TESSEL_ASSERT(file_ndx < files.size());
        SharedFileInfo& info = *files[file_ndx].info;
        std::uint64_t oldest = info.current_version;
        for (const SharedFileInfo::ReaderInfo& r : info.readers)
            oldest = std::min(oldest, r.version);
        if (!(info.last_scanned_version < oldest || info.mappings.empty()))
            return;
        for (EncryptedFileMapping* m : info.mappings) {
            if (info.progress_index < m->get_first_page())
                info.progress_index = m->get_first_page();
            if (info.progress_index <= m->get_first_page() + m->get_num_pages())
                m->reclaim_untouched(info.progress_index, work);
            if (work == 0)
                return; // the next tick continues this file where it stopped
        }
        info.progress_index = 0;
        info.last_scanned_version = info.current_version;
        ++info.current_version;
    }

    void read_barrier(EncryptedFileMapping* mapping, const void* addr, std::size_t size) override
    {
        // A transfer may cover space never written; what it reads there is
        // zeros, as for a plain file.
        mapping->read_barrier(addr, size, nullptr);
    }

    void write_barrier(EncryptedFileMapping* mapping, const void* addr, std::size_t size) override
    {
        mapping->write_barrier(addr, size);
    }

    std::uint64_t data_size_to_encrypted_size(std::uint64_t data_size) override
    {
        return std::uint64_t(util::data_size_to_encrypted_size(std::int64_t(data_size)));
    }

    std::uint64_t encrypted_size_to_data_size(std::uint64_t encrypted_size) override
    {
        return std::uint64_t(util::encrypted_size_to_data_size(std::int64_t(encrypted_size)));
    }
};

// Made on first use (by the mapping state at program start) and never
// destroyed, like the mapping state itself.
Registry& registry() noexcept
{
    static Registry* r = new Registry;
    return *r;
}

} // namespace

EncryptedMappingRegistry& encrypted_mapping_registry() noexcept
{
    return registry();
}

std::shared_ptr<SharedFileInfo> find_shared_file_info(const File& file)
{
    File::UniqueID id = file.get_unique_id();
    LockGuard lock(mapping_mutex());
    for (const Registry::FileEntry& e : registry().files) {
        if (e.id == id)
            return e.info;
    }
    return nullptr;
}

void encryption_note_reader_start(SharedFileInfo& info, const void* reader)
{
    LockGuard lock(mapping_mutex());
    auto it = std::find_if(info.readers.begin(), info.readers.end(), [&](const SharedFileInfo::ReaderInfo& r) {
        return r.reader == reader;
    });
    if (it != info.readers.end())
        it->version = info.current_version;
    else
        info.readers.push_back({reader, info.current_version});
    ++info.current_version;
    start_page_reclaimer();
}

void encryption_note_reader_end(SharedFileInfo& info, const void* reader) noexcept
{
    LockGuard lock(mapping_mutex());
    auto& readers = info.readers;
    for (std::size_t i = 0; i < readers.size(); ++i) {
        if (readers[i].reader == reader) {
            readers[i] = readers.back();
            readers.pop_back();
            return;
        }
    }
}

bool encryption_read_barrier(const void* addr, std::size_t size, HeaderToSize header_to_size,
                             EncryptedFileMapping* mapping) noexcept
{
    LockGuard lock(mapping_mutex());
    return mapping->read_barrier(addr, size, header_to_size);
}

bool encryption_read_barrier_for_write(const void* addr, std::size_t size, EncryptedFileMapping* mapping,
                                       EncryptedFileMapping::MayReplace may_replace, const void* context) noexcept
{
    LockGuard lock(mapping_mutex());
    return mapping->read_barrier_for_write(addr, size, may_replace, context);
}

void encryption_write_barrier(const void* addr, std::size_t size, EncryptedFileMapping* mapping)
{
    LockGuard lock(mapping_mutex());
    mapping->write_barrier(addr, size);
}

namespace _impl {

std::size_t num_encrypted_files()
{
    LockGuard lock(mapping_mutex());
    return registry().files.size();
}

std::size_t num_encrypted_windows()
{
    LockGuard lock(mapping_mutex());
    return registry().windows.size();
}

} // namespace _impl

} // namespace tessel::util
