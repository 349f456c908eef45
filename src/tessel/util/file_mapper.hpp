#ifndef TESSEL_UTIL_FILE_MAPPER_HPP
#define TESSEL_UTIL_FILE_MAPPER_HPP

#include <tessel/util/file.hpp>
#include <tessel/util/thread.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tessel::util {

class EncryptedFileMapping;

// The global mapping mutex: a leaf lock that guards every encrypted window,
// every mapped file's cryptor, the reader lists and the mapping registries.
// Nothing else is locked while it is held. Exists from program start to exit.
Mutex& mapping_mutex() noexcept;

// Maps `size` bytes of the file at `offset`. Without a key the mapping is shared
// with the file; with one it is private anonymous memory kept in step with the
// file by the encrypted-mapping layer, whose window is returned in `mapping`.
void* mmap(FileDesc fd, std::size_t size, File::AccessMode access, std::size_t offset, const char* encryption_key,
           EncryptedFileMapping*& mapping);
void* mmap(FileDesc fd, std::size_t size, File::AccessMode access, std::size_t offset, const char* encryption_key);
// Unmaps a range made by mmap. The range is always unmapped; a failure to
// write back or release an encrypted window is thrown after that.
void munmap(void* addr, std::size_t size);
// Flushes a mapped range to permanent storage. The descriptor is not used.
void msync(FileDesc fd, void* addr, std::size_t size);
void* map_anonymous(std::size_t size);
// Makes the encrypted window over the anonymous memory at `addr` (`size` a
// multiple of the page size) through the installed encrypted-mapping layer.
// Leaves the registries as they were on failure.
EncryptedFileMapping* register_encrypted_mapping(void* addr, std::size_t size, FileDesc fd, std::size_t offset,
                                                 File::AccessMode access, const char* key);
std::size_t round_up_to_page_size(std::size_t size) noexcept;

// The number of decrypted pages counted by the reclaimer's latest tick.
std::uint64_t get_num_decrypted_pages() noexcept;

// How the encrypted-mapping layer plugs into mapping, flushing and the page
// reclaimer. The built-in one (encrypted_file_mapping) is installed from the
// start; tests may put another in its place. The installed object lives to
// program exit.
class EncryptedMappingRegistry {
public:
    virtual ~EncryptedMappingRegistry() = default;

    // Makes the window over the anonymous memory at `addr` (size a multiple of
    // the page size) and registers it. Called without the mapping mutex held;
    // takes it itself and leaves the registries as they were on failure.
    virtual EncryptedFileMapping* register_mapping(void* addr, std::size_t size, FileDesc fd, std::size_t offset,
                                                   File::AccessMode access, const char* key) = 0;

    // The rest are called with the mapping mutex held.

    // Removes the window at exactly this address and page-rounded size, writing
    // it back unsynced, as a plain window's unmap leaves its pages, and drops
    // its file's state when it was the last window. False when the address is
    // not an encrypted window.
    virtual bool unregister_mapping(void* addr, std::size_t size) = 0;
    // Writes back and syncs the window; false when it is not an encrypted window.
    virtual bool flush_mapping(void* addr, std::size_t size) = 0;

    // The reclaimer's view: the decrypted pages of all windows, the number of
    // files, and one step of the scan of file `file_ndx` that uses up at most
    // `work` (decreased by what it did).
    virtual std::uint64_t count_decrypted_pages() = 0;
    virtual std::size_t num_files() = 0;
    virtual void reclaim_file(std::size_t file_ndx, std::uint64_t& work) = 0;

    // Encrypted transfers of File.
    virtual void read_barrier(EncryptedFileMapping*, const void* addr, std::size_t size) = 0;
    virtual void write_barrier(EncryptedFileMapping*, const void* addr, std::size_t size) = 0;
    virtual std::uint64_t data_size_to_encrypted_size(std::uint64_t data_size) = 0;
    virtual std::uint64_t encrypted_size_to_data_size(std::uint64_t encrypted_size) = 0;

    // In a child of fork(), with the mapping mutex held by the thread that
    // forked: the windows registered so far are the parent's, and the
    // child's own windows of the same files are made apart from them. Plain
    // stores only.
    virtual void forget_files_in_child() noexcept {}
};

// Installs the encrypted-mapping layer (none: the built-in one); returns the
// previous one.
// Takes the mapping mutex.
EncryptedMappingRegistry* set_encrypted_mapping_registry(EncryptedMappingRegistry*) noexcept;
// The installed layer; throws std::logic_error "Encryption is not available" when none is.
EncryptedMappingRegistry& get_encrypted_mapping_registry();

// Decides how many bytes of decrypted pages the process should aim at.
class PageReclaimGovernor {
public:
    // Returns a function the reclaimer calls without the mapping mutex held: it
    // gives the target in bytes, or -1 for no target. May be empty (no target).
    virtual std::function<std::int64_t()> current_target_getter(std::uint64_t load) = 0;
    // The target that the last function returned.
    virtual void note_target(std::int64_t target) = 0;

protected:
    ~PageReclaimGovernor() = default;
};

// Where the default governor reads the system's memory figures; the defaults
// are the host's.
struct GovernorSystemFiles {
    std::string meminfo = "/proc/meminfo";
    std::string cgroup_v1_limit = "/sys/fs/cgroup/memory/memory.limit_in_bytes";
    std::string cgroup_v1_stat = "/sys/fs/cgroup/memory/memory.stat";
    std::string cgroup_v2_max = "/sys/fs/cgroup/memory.max";
    std::string cgroup_v2_stat = "/sys/fs/cgroup/memory.stat";
};

// Reads the target from the file named by TESSEL_PAGE_GOVERNOR_CFG, else from
// the host's memory size and the control group's limit, on the first tick and
// every eleventh after it.
class DefaultGovernor : public PageReclaimGovernor {
public:
    DefaultGovernor();
    std::function<std::int64_t()> current_target_getter(std::uint64_t load) override;
    void note_target(std::int64_t target) override;

    // The target in bytes: the configuration file's "target N" when there is
    // one, else a quarter of the memory or of the control group's limit; -1
    // when neither is known.
    static std::int64_t read_target(const std::string& config_path);
    static std::int64_t read_target(const std::string& config_path, const GovernorSystemFiles&);
    // The first capture group of `pattern` (a POSIX extended expression in
    // which `^` also matches at line starts) found in the file, as a decimal
    // number; -1 when the file cannot be read or nothing matches.
    static std::int64_t read_number_from_file(const std::string& path, const char* pattern);

private:
    std::string m_config_path;
    std::int64_t m_target = 0;
    int m_countdown = 0;
};

// Installs the governor in force (the default one unless replaced); returns
// the previous one. Takes the mapping mutex.
PageReclaimGovernor* set_page_reclaim_governor(PageReclaimGovernor*) noexcept;

// The reclaimer's work for one tick: how many pages to drop or scan when
// `decrypted_pages` are decrypted against a target of `target_pages`.
std::uint64_t reclaim_work(std::uint64_t decrypted_pages, std::int64_t target_pages) noexcept;

// Starts the background reclaimer (a thread running one tick a second) unless it
// runs already. Called with the mapping mutex held.
void start_page_reclaimer();
// Stops the reclaimer and waits for a tick in progress. Called without the
// mapping mutex held; also run at program exit.
void stop_page_reclaimer() noexcept;
bool is_page_reclaimer_running() noexcept;
// One tick of the reclaimer: counts decrypted pages, asks the governor for a
// target and drops pages as far as the target requires.
void reclaim_pages_tick();

} // namespace tessel::util

#endif
