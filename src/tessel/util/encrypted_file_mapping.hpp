#ifndef TESSEL_UTIL_ENCRYPTED_FILE_MAPPING_HPP
#define TESSEL_UTIL_ENCRYPTED_FILE_MAPPING_HPP

#include <tessel/util/aes_cryptor.hpp>
#include <tessel/util/file.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tessel::util {

class EncryptedFileMapping;
class EncryptedMappingRegistry;

// Given the address of an object whose first page is readable, the full byte
// size of that object (the slab allocator reads a node's header).
using HeaderToSize = std::size_t (*)(const char* addr);

// What all windows of one encrypted file in the process share: the file's
// descriptor and cryptor, the list of windows kept coherent with each other,
// and the reader registrations that hold the page reclaimer off. One per file
// and process, owned by the mapping registry; guarded by the mapping mutex.
struct SharedFileInfo {
    SharedFileInfo(FileDesc fd, const char* key);
    ~SharedFileInfo() noexcept;

    // A duplicate of the first window's descriptor (of the first writable
    // window's, when the first could only read), owned; closed by the
    // registry when the file's last window goes.
    FileDesc fd;
    AESCryptor cryptor;
    // The key of the first window: a later window must bring the same one.
    std::array<char, encryption_key_size> key;
    // Every live window of the file, in order of creation.
    std::vector<EncryptedFileMapping*> mappings;

    // The reclaimer works on the file only once every reader registered
    // before its previous complete scan has ended or registered again.
    std::uint64_t last_scanned_version = 0;
    std::uint64_t current_version = 0;
    // File page where the reclaimer's scan of this file continues.
    std::uint64_t progress_index = 0;
    struct ReaderInfo {
        const void* reader;
        std::uint64_t version;
    };
    std::vector<ReaderInfo> readers;
};

// One window of private anonymous memory kept in step with an encrypted file
// page by page: decrypted on a read barrier, marked dirty by a write barrier,
// encrypted back on flush, dropped by the page reclaimer when untouched. Made
// and owned by the mapping registry; every member runs with the mapping mutex
// held.
class EncryptedFileMapping {
public:
    // Page-state flags, one word per page of the window.
    enum PageState : std::uint32_t {
        Clean = 0,
        Touched = 1,  // a read barrier covered the page since the last scan
        UpToDate = 2, // the memory holds the decrypted current contents
        Dirty = 8,    // written and not yet encrypted back; implies UpToDate
    };
    // Bits 16 and up of an up-to-date page's state: one per block of the page
    // that the file did not deliver (all zeros, or failing its tag). Such a
    // block reads as zeros, which is its content only while no committed
    // node lies there; a write into the block makes what was written its
    // content. Of these, a block that failed its tag also has its bit in
    // m_failed_blocks: the file holds something there that could not be
    // read, which zeros around a write in part would replace. Such a block
    // is never encrypted back unless written whole; a writer has each
    // undelivered block it writes into taken as written whole, or refuses
    // (read_barrier_for_write).
    static constexpr unsigned undelivered_shift = 16;
    static constexpr std::uint32_t undelivered_bits = ~std::uint32_t(0) << undelivered_shift;

    EncryptedFileMapping(SharedFileInfo& file, std::size_t file_offset, void* addr, std::size_t size,
                         File::AccessMode access);
    // Writes back a read-write window, unsynced and best effort: a failure
    // is logged, never thrown. Whoever needs to know flushes explicitly first.
    ~EncryptedFileMapping() noexcept;
    EncryptedFileMapping(const EncryptedFileMapping&) = delete;
    EncryptedFileMapping& operator=(const EncryptedFileMapping&) = delete;

    // Makes [addr, addr + size) readable; with `header_to_size`, the size is
    // what it returns once the first page is readable. Size 0 covers the page
    // of `addr`. Returns whether every block of the range holds contents the
    // file delivered: false when one was never written, fails its tag or could
    // not be read, and reads as zeros. Never throws, so that it can serve a
    // translation that must not: whether false is damage is the caller's to
    // say.
    bool read_barrier(const void* addr, std::size_t size, HeaderToSize header_to_size = nullptr) noexcept;
    // Records that [addr, addr + size) was written; every page of it must be
    // up to date. Written bytes are copied into sibling windows that hold the
    // same page up to date.
    void write_barrier(const void* addr, std::size_t size);
    // Whether the writer's block at plain-data position `pos` may be written
    // anew whole whatever the file holds there: whether nothing a snapshot
    // reads lies in it.
    using MayReplace = bool (*)(const void* context, std::int64_t pos) noexcept;
    // The read barrier of a writer about to write [addr, addr + size). A
    // block of the range the file did not deliver reads as zeros, which
    // encrypted back would replace what the file holds: its bytes, never
    // written or not, tell nothing of whether a snapshot reads them. So each
    // such block is asked about: false, and nothing changed, when one may not
    // be replaced; else each is taken as written whole, zeros around what the
    // writer puts there, and goes back to the file whole.
    bool read_barrier_for_write(const void* addr, std::size_t size, MayReplace may_replace,
                                const void* context) noexcept;
    // Encrypts every dirty page back into the file, but for its blocks the
    // file did not deliver. A failure leaves the pages not yet written dirty.
    void flush();
    // Forgets what was written and not yet flushed: the dirty pages read
    // from the file again at their next read barrier.
    void discard_dirty() noexcept;
    // Forces the file's data to storage; throws std::system_error "fsync() failed".
    void sync();
    // One step of the reclaimer's scan from file page `progress_index`, using
    // up at most `work` (both advanced in place).
    void reclaim_untouched(std::uint64_t& progress_index, std::uint64_t& work);
    // Moves the window to new memory and file range (page multiples), after
    // writing back what is dirty. All pages start undecrypted.
    void set(void* new_addr, std::size_t new_size, std::size_t new_file_offset);

    SharedFileInfo& get_file() const noexcept
    {
        return *m_file;
    }
    File::AccessMode get_access() const noexcept
    {
        return m_access;
    }
    std::size_t get_num_decrypted() const noexcept
    {
        return m_num_decrypted;
    }
    std::size_t get_first_page() const noexcept
    {
        return m_first_page;
    }
    std::size_t get_num_pages() const noexcept
    {
        return m_page_state.size();
    }
    std::uint32_t get_page_state(std::size_t local_page_ndx) const noexcept
    {
        return m_page_state[local_page_ndx];
    }
    bool contains_page(std::size_t file_page) const noexcept
    {
        return file_page >= m_first_page && file_page - m_first_page < m_page_state.size();
    }
    bool has_dirty_pages() const noexcept;

private:
    static constexpr std::size_t page_to_chunk_shift = 10; // 1024 pages per skip chunk
    static constexpr std::size_t page_to_chunk_factor = std::size_t(1) << page_to_chunk_shift;

    char* page_addr(std::size_t local_page_ndx) const noexcept
    {
        return m_addr + (local_page_ndx << m_page_shift);
    }
    std::size_t page_size() const noexcept
    {
        return std::size_t(1) << m_page_shift;
    }
    std::size_t local_page_of(const void* addr) const noexcept;
    void clear_skip(std::size_t local_page_ndx) noexcept
    {
        m_skip_chunks[local_page_ndx >> page_to_chunk_shift] = false;
    }
    // Calls visit(window, its local index of the page) for every other window
    // of the file that holds the page at `local_page_ndx`, until visit returns
    // true; returns whether one did.
    template <class F>
    bool for_each_sibling_page(std::size_t local_page_ndx, F&& visit) noexcept;
    bool copy_up_to_date_page(std::size_t local_page_ndx) noexcept;
    void refresh_page(std::size_t local_page_ndx) noexcept;
    bool is_delivered(const char* first_byte, const char* last_byte) const noexcept;
    void mark_written(std::size_t local_page_ndx, std::size_t begin, std::size_t end) noexcept;
    void reclaim_page(std::size_t local_page_ndx);

    SharedFileInfo* m_file;
    std::size_t m_page_shift;
    std::size_t m_blocks_per_page;
    char* m_addr = nullptr;
    std::size_t m_first_page = 0;
    std::size_t m_num_decrypted = 0; // pages in state UpToDate
    std::vector<std::uint32_t> m_page_state;
    // Per page: the blocks (bit b for block b) among the undelivered ones that
    // failed their tag, as opposed to never written.
    std::vector<std::uint16_t> m_failed_blocks;
    // Set when a scan found no decrypted page in the chunk; cleared whenever
    // a page of the chunk is read or written.
    std::vector<bool> m_skip_chunks;
    File::AccessMode m_access;
};

// The encrypted-mapping layer behind mmap, munmap, msync and the page
// reclaimer; installed at program start and never destroyed.
EncryptedMappingRegistry& encrypted_mapping_registry() noexcept;

// The shared state of an open file that has encrypted windows, or none.
std::shared_ptr<SharedFileInfo> find_shared_file_info(const File& file);

// Reader registration: the reclaimer leaves a file's pages alone while a
// reader registered before its last complete scan is still registered.
// Start also starts the page reclaimer. Both take the mapping mutex.
void encryption_note_reader_start(SharedFileInfo& info, const void* reader);
void encryption_note_reader_end(SharedFileInfo& info, const void* reader) noexcept;

// The barriers under the mapping mutex, for callers that do not hold it. The
// read barrier returns what EncryptedFileMapping::read_barrier does.
bool encryption_read_barrier(const void* addr, std::size_t size, HeaderToSize header_to_size,
                             EncryptedFileMapping* mapping) noexcept;
void encryption_write_barrier(const void* addr, std::size_t size, EncryptedFileMapping* mapping);
bool encryption_read_barrier_for_write(const void* addr, std::size_t size, EncryptedFileMapping* mapping,
                                       EncryptedFileMapping::MayReplace may_replace, const void* context) noexcept;

namespace _impl {
// Number of encrypted files and windows registered in the process (for tests).
std::size_t num_encrypted_files();
std::size_t num_encrypted_windows();
} // namespace _impl

} // namespace tessel::util

#endif
