#ifndef TESSEL_ALLOC_SLAB_HPP
#define TESSEL_ALLOC_SLAB_HPP

#include <tessel/alloc.hpp>
#include <tessel/util/assert.hpp>
#include <tessel/util/file.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessel {

namespace util {
struct SharedFileInfo;
} // namespace util

// A file that is no valid database, or one that cannot be decrypted with the
// key given. `message` shows the path after the text.
class InvalidDatabase : public util::File::AccessError {
public:
    InvalidDatabase(const std::string& msg, const std::string& path)
        : util::File::AccessError(msg, path)
    {
    }
};

// Slab growth would carry references past the 64-bit range.
class MaximumFileSizeExceeded : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The allocator of a database: references below the baseline address the
// attached image (a file mapped read-only in sections, or a memory buffer);
// references from the baseline up address slabs, heap blocks laid out after the
// image that hold every new or changed node until the commit writes them out.
// Owned by its group; one thread at a time.
class SlabAlloc : public Allocator {
public:
    enum AttachMode : int32_t {
        attach_None = 0,
        attach_OwnedBuffer = 1,
        attach_UsersBuffer = 2,
        attach_SharedFile = 3,
        attach_UnsharedFile = 4,
    };

    enum FreeSpaceState : int32_t {
        free_space_Clean = 0,
        free_space_Dirty = 1,
        free_space_Invalid = 2,
    };

    // How a file is attached; copied into the allocator at attach.
    struct Config {
        bool is_shared = false;
        bool read_only = false;
        bool no_create = false;
        bool skip_validate = false;
        bool session_initiator = false;
        bool clear_file = false;
        bool disable_sync = false;
        const char* encryption_key = nullptr;
    };

    // The 24 bytes at offset 0 of a database file; integers little-endian.
    struct Header {
        uint64_t m_top_ref[2];
        char m_mnemonic[4];
        uint8_t m_file_format[2];
        uint8_t m_reserved;
        uint8_t m_flags; // bit 0 selects the live top reference and version slot
    };
    static_assert(sizeof(Header) == 24, "the file header is 24 bytes");

    // The last 16 bytes of a file written in streaming form.
    struct StreamingFooter {
        uint64_t m_top_ref;
        uint64_t m_magic_cookie;
    };
    static_assert(sizeof(StreamingFooter) == 16, "the streaming footer is 16 bytes");
    static constexpr uint64_t footer_magic_cookie = 0x3034125237E526C8ULL;

    // Free-space tracking was lost to an out-of-memory condition; it comes back
    // with the next reset.
    class InvalidFreeSpace : public std::exception {
    public:
        const char* what() const noexcept override
        {
            return "Free space tracking was lost due to out-of-memory";
        }
    };

    // Ranges of the file freed since the last reset: reference to byte size.
    // Ranges never overlap or touch.
    using FreeReadOnly = std::map<ref_type, std::size_t>;

    // One record per path and process while any allocator maps the file.
    struct MappedFile;

    // A shared attach that does not initiate the session found the file not
    // yet grown to a section boundary: the session initiator is still at
    // work. Every mapping is released; the caller starts its attach over.
    class Retry : public std::exception {
    public:
        const char* what() const noexcept override
        {
            return "Retry attaching the database file";
        }
    };

    // The largest slab whose free block still fits a boundary tag.
    static constexpr std::size_t max_slab_size = std::size_t(1) << 31;

    SlabAlloc();
    ~SlabAlloc() noexcept override;

    // Opens and maps the database file at `path` (once per path and process)
    // and returns the live top reference, 0 for an empty database. A shared
    // attach that does not initiate the session learns the top reference
    // elsewhere and gets 0. Throws InvalidDatabase for a file that is no
    // database, Retry (see above), and the file layer's errors.
    //
    // An attach that opens the file, unless it skips validation, runs
    // `check` on the live top reference (also 0) once the header has passed
    // and before it changes a byte of a file that was not empty: a file in
    // streaming form is converted, and one off a section boundary grown, only
    // after the check, so that a file it refuses stays as it was. The
    // allocator reads the image like an attached one meanwhile.
    using ImageCheck = std::function<void(ref_type top_ref)>;
    ref_type attach_file(const std::string& path, const Config& cfg, const ImageCheck& check = {});
    // Attaches a database image in the caller's memory, which must stay alive
    // while attached; returns the live top reference.
    ref_type attach_buffer(const char* data, std::size_t size);
    // Takes over the buffer this allocator is attached to (it must come from
    // malloc): detaching frees it.
    void own_buffer() noexcept;
    // Attaches an empty in-memory image with nothing below reference 24: every
    // node lives in slabs.
    void attach_empty();
    // Drops the attachment and every slab. The freed file ranges and the
    // free-space state stay.
    void detach() noexcept;
    bool is_attached() const noexcept
    {
        return m_attach_mode != attach_None;
    }
    AttachMode get_attach_mode() const noexcept
    {
        return m_attach_mode;
    }

    // Checks the header (and the streaming footer) of an image of `size`
    // bytes; throws InvalidDatabase naming `path`.
    static void validate_header(const char* data, std::size_t size, const std::string& path);
    // The header of a file that is streamed out whole; its top reference
    // follows in the footer.
    static void init_streaming_header(Header* header, int file_format_version);
    // The top reference that the header selects: slot (flags & 1), or the
    // footer's for an image in streaming form. The image must have passed
    // validate_header.
    static ref_type get_live_top_ref(const char* data, std::size_t size) noexcept;
    static bool is_streaming_form(const Header& header) noexcept
    {
        return (header.m_flags & 1) == 0 && header.m_top_ref[0] == ~uint64_t(0);
    }

    // A copy of the header of the attached image, read through its mapping:
    // unlike a read from the file, that leaves the file's access time alone.
    Header read_header() const noexcept;

    // Whether a node of the attached encrypted file was read from a block
    // that did not decrypt. Every node a reference names was committed, so
    // such a block is damage, not space never written; the node read as
    // zeros. A translation cannot throw, so this is remembered until the
    // allocator attaches anew, and whoever may throw refuses the file.
    // Whether a translation gave `addr` for a reference that names no node
    // of the image: one inside the file's header, outside the image or its
    // mapping, misaligned, of a node whose header runs past its mapping, or
    // of a block that did not decrypt. Such a translation is never cached and
    // marks the transaction damaged; the address is that of a node of no
    // elements and no children, which reads as empty.
    static bool is_no_node(const char* addr) noexcept;

    bool decryption_failed() const noexcept
    {
        return m_decryption_failed;
    }
    // Throws InvalidDatabase "Tessel file decryption failed", naming the
    // file, when decryption_failed().
    void throw_if_decryption_failed() const;
    // The file-format version of the live header slot of the attached image.
    int get_current_file_format_version() const noexcept;
    int get_committed_file_format_version() const noexcept
    {
        return get_current_file_format_version();
    }

    // Makes every reference below `file_size` readable after the file grew.
    // Slabs move up past the new end and become free; free-file ranges and
    // the free-space state stay. Lifts the bound of bound_reads_to until the
    // group has read the top array of the snapshot it moves to.
    void update_reader_view(std::size_t file_size);
    // Every node of the attached snapshot lies below its logical size, which
    // its top array gives: the mapped space past it is space a session grew
    // the file by (zeros, or nodes of a commit still to come), or a
    // streaming footer. From here on, a reference into it, or a node that
    // reaches into it, is no node. Set by the group once it has read the
    // snapshot's top array; lifted by detaching and by update_reader_view.
    void bound_reads_to(std::size_t logical_size) noexcept;
    // Grows the attached file to `new_file_size`, which must start a section;
    // the caller writes the new space below `written_below` itself.
    void resize_file(std::size_t new_file_size, std::size_t written_below = 0);
    // The first position p in [start, start + free_size) at which
    // `request_size` bytes fit without crossing a section boundary; 0 when
    // there is none (the header lies at 0, so no node does).
    std::size_t find_position_within_section(std::size_t start, std::size_t free_size,
                                             std::size_t request_size) const noexcept;
    util::File& get_file();
    // Reader registration for the page reclaimer of an encrypted file; nothing
    // for other files.
    void note_reader_start(const void* reader);
    void note_reader_end(const void* reader) noexcept;

    // Forgets all free-space information and makes every remaining slab one
    // free block; only the first slab is kept.
    void reset_free_space_tracking();
    FreeSpaceState get_free_space_state() const noexcept
    {
        return m_free_space_state;
    }

    // For the commit writer. Both throw InvalidFreeSpace once tracking is lost.
    const FreeReadOnly& get_free_read_only() const;
    // The copies the transaction made of nodes of the file to change them,
    // {original, copy}, in the order made.
    const std::vector<std::pair<ref_type, ref_type>>& get_copies() const noexcept
    {
        return m_copies;
    }
    void note_copy(ref_type original, ref_type copy) noexcept override;
    // Each node of the file the transaction freed, in the order freed: the
    // free chunks join nodes side by side.
    const std::vector<ref_type>& get_freed_nodes() const noexcept
    {
        return m_freed_nodes;
    }
    std::size_t count_free_read_only_chunks() const;

    // Bytes requested and not yet freed since the last reset.
    uint64_t get_allocated_size() const noexcept
    {
        return m_allocated_bytes;
    }
    // Whether [addr, addr + size) lies in one of the slabs.
    bool is_slab_memory(const char* addr, std::size_t size) const noexcept;
    // Bytes of all slabs together.
    std::size_t get_total_slab_size() const noexcept;
    // Bytes of the image in its first mapping (or buffer): refs below lie
    // in one piece of memory; above it, each section is mapped on its own.
    std::size_t get_initial_size() const noexcept
    {
        return m_initial_size;
    }

    // Sections: the unit in which the file is mapped. Sections 0 to 15 are one
    // page each; from there every doubling of the position is cut into eight
    // equal sections.
    std::size_t get_section_index(std::size_t pos) const noexcept
    {
        return section_index(pos, m_section_shift);
    }
    std::size_t get_section_base(std::size_t index) const noexcept
    {
        return m_section_bases[index];
    }
    // Whether `pos` is the start of its own section.
    bool matches_section_boundary(std::size_t pos) const noexcept
    {
        return get_section_base(get_section_index(pos)) == pos;
    }
    static std::size_t section_index(std::size_t pos, unsigned shift) noexcept;
    static std::size_t section_base(std::size_t index, unsigned shift) noexcept;

    // The attached file's path, or "(empty file mapping)"; the last value of
    // every fatal check of this allocator.
    std::string get_file_path_for_assertions() const;
    // Sections mapped beyond the initial mapping, for tests and statistics.
    std::size_t get_num_section_mappings() const noexcept
    {
        return m_num_local_mappings;
    }

    // The size of the slab made to serve a request of `request` bytes when the
    // existing slabs span `slab_space` bytes (0 when there are none). Always
    // leaves room for the request; throws the allocator's out-of-memory error
    // when no slab could hold it.
    static std::size_t slab_size_for(std::size_t request, std::size_t slab_space);

    // What the commit writer keeps from one commit of this allocator's file
    // to the next, its own type behind this one: held here so that it ends
    // with the session instead of passing to a later allocator at the same
    // address, and forgotten whenever the allocator attaches or detaches,
    // for nothing of it holds for another image (a compaction's copy
    // included).
    class WriterMemory {
    public:
        virtual ~WriterMemory() = default;
        virtual void forget() noexcept = 0;
    };
    std::unique_ptr<WriterMemory>& writer_memory() noexcept
    {
        return m_writer_memory;
    }
    void forget_writer_memory() noexcept
    {
        if (m_writer_memory)
            m_writer_memory->forget();
    }

protected:
    void verify() const override {}
    MemRef do_alloc(std::size_t size) override;
    MemRef do_realloc(ref_type ref, const char* addr, std::size_t old_size, std::size_t new_size) override;
    void do_free(ref_type ref, const char* addr) noexcept override;
    char* do_translate(ref_type ref) const noexcept override
    {
        if (TESSEL_UNLIKELY(ref & 7))
            return no_node();
        const TranslationEntry& entry = m_cache[cache_slot(ref)];
        if (TESSEL_LIKELY(entry.ref == ref && entry.version == m_translation_version))
            return entry.addr;
        return translate_and_cache(ref);
    }

private:
    std::unique_ptr<WriterMemory> m_writer_memory;
    // Lies between any two blocks of a slab and at both of its ends. A field
    // holds the neighbour's size: positive when free, negated when in use, 0
    // at the end of the slab. Block sizes never include the tags.
    struct BetweenBlocks {
        int32_t block_before_size;
        int32_t block_after_size;
    };

    // The start of every free slab block; the blocks of one size form a
    // circular doubly linked ring. Hence no slab block is below 24 bytes.
    struct FreeBlock {
        ref_type ref;
        FreeBlock* prev;
        FreeBlock* next;
    };
    static constexpr std::size_t min_block_size = sizeof(FreeBlock);

    // Slab memory: from the heap, or for a large slab a mapping of its own
    // (util::Buffer's), which fills with few page faults.
    struct SlabDeleter {
        std::size_t size = 0;
        void operator()(char* p) const noexcept;
    };

    // Slabs lie back to back: each starts at its predecessor's ref_end, the
    // first at the baseline.
    struct Slab {
        ref_type ref_end;
        std::unique_ptr<char[], SlabDeleter> addr;
        std::size_t size;
    };

    struct TranslationEntry {
        ref_type ref = 0;
        char* addr = nullptr;
        uint64_t version = 0;
    };
    static constexpr std::size_t cache_size = 256;

    static std::size_t cache_slot(ref_type ref) noexcept
    {
        // Fold the eight bytes into one by XOR.
        ref ^= ref >> 32;
        ref ^= ref >> 16;
        ref ^= ref >> 8;
        return std::size_t(ref & 0xFF);
    }

    char* translate_and_cache(ref_type ref) const noexcept;
    // What a reference that names no node translates to: it marks the
    // transaction damaged and returns the node every accessor reads as empty.
    // Kept out of line so that a cache hit needs no stack frame.
    [[gnu::noinline, gnu::cold]] char* no_node() const noexcept;
    // The node's address, or null when the reference or the node's header
    // leaves the image or its mapping, or its block did not decrypt.
    char* translate_read_only(ref_type ref) const noexcept;
    // The block in use that starts at `ref` in `slab`, or null.
    char* translate_slab(const Slab& slab, ref_type ref) const noexcept;

    std::string path_for_messages() const override;
    ref_type attach_file_locked(MappedFile& file, const std::string& path);
    ref_type share_mapped_file(MappedFile& file);
    ref_type open_mapped_file(MappedFile& file, const std::string& path, const ImageCheck& check);
    void convert_from_streaming_form(MappedFile& file, std::size_t footer_end);
    // Maps the sections of the file below `file_size` that the record lacks and
    // takes copies of the record's mappings. Called with the record's mutex held.
    void map_sections_locked(MappedFile& file, std::size_t file_size);
    void drop_file_attachment() noexcept;

    FreeBlock* find_free_block(std::size_t request);
    FreeBlock* pop_from_ring(std::map<int32_t, FreeBlock*>::iterator it) noexcept;
    void unlink_from_ring(std::map<int32_t, FreeBlock*>::iterator ring, FreeBlock* block) noexcept;
    FreeBlock* add_slab(std::size_t size);
    void push_free_block(FreeBlock* block);
    void remove_free_block(FreeBlock* block) noexcept;
    void mark_freed(FreeBlock* block, int32_t size) noexcept;
    void free_read_only(ref_type ref, std::size_t size) noexcept;
    void free_slab_block(ref_type ref, char* addr, std::size_t capacity) noexcept;
    // Lays a slab out as one free block, not entered into any ring.
    FreeBlock* init_slab(Slab& slab) noexcept;
    void rebuild_free_blocks();

    static BetweenBlocks* bb_before(FreeBlock* block) noexcept
    {
        return reinterpret_cast<BetweenBlocks*>(block) - 1;
    }
    static BetweenBlocks* bb_after(FreeBlock* block, int32_t size) noexcept
    {
        return reinterpret_cast<BetweenBlocks*>(reinterpret_cast<char*>(block) + size);
    }
    static int32_t size_from_block(FreeBlock* block) noexcept
    {
        return bb_before(block)->block_after_size;
    }

    Config m_cfg;
    std::map<int32_t, FreeBlock*> m_block_map; // block size -> first block of its ring
    std::shared_ptr<MappedFile> m_file_mappings;
    // A free-standing attach of an encrypted file stays one of its readers
    // until it detaches: its accessors keep addresses in the pages it
    // decrypted, which the page reclaimer must not drop under them. A
    // session's allocator is a reader per transaction instead.
    bool m_holds_reader = false;
    // This allocator's copies of the record's mappings of the sections past the
    // initial mapping; entry i maps section (the record's first section + i).
    std::unique_ptr<std::shared_ptr<util::File::Map>[]> m_local_mappings;
    std::size_t m_num_local_mappings = 0;
    // The attached image: the initial mapping of a file, or a buffer.
    char* m_data = nullptr;
    // See bound_reads_to.
    std::size_t m_committed_end = std::size_t(-1);
    std::size_t m_initial_size = 0;
    std::size_t m_initial_section_size;
    unsigned m_section_shift;
    std::unique_ptr<std::size_t[]> m_section_bases; // every section start, then all ones
    std::size_t m_num_section_bases;
    AttachMode m_attach_mode = attach_None;
    FreeSpaceState m_free_space_state = free_space_Clean;
    std::vector<Slab> m_slabs; // ascending references
    // The memory of the slabs the last reset let go, for the next
    // transaction's slabs of the same sizes: a transaction tends to need what
    // the one before it did, and fresh memory costs a page fault per page,
    // where zeroing memory in use costs a fraction of that. Bounded by
    // max_spare_slab_bytes, and given back by detaching.
    std::vector<std::unique_ptr<char[], SlabDeleter>> m_spare_slabs;
    static constexpr std::size_t max_spare_slab_bytes = 4 * 1024 * 1024;
    FreeReadOnly m_free_read_only;
    std::vector<std::pair<ref_type, ref_type>> m_copies;
    std::vector<ref_type> m_freed_nodes;
    uint64_t m_allocated_bytes = 0;
    mutable TranslationEntry m_cache[cache_size];
    // Raised whenever a reference may get another address; a cache entry of
    // an older version never matches.
    uint64_t m_translation_version = 1;

    friend class SlabAllocInspector;
};

} // namespace tessel

#endif
