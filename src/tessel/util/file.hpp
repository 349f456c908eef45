#ifndef TESSEL_UTIL_FILE_HPP
#define TESSEL_UTIL_FILE_HPP

#include <tessel/util/backtrace.hpp>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <dirent.h>

struct iovec;

namespace tessel::util {

class EncryptedFileMapping;

using FileDesc = int;

// The system page size, read once at program start; a positive multiple of 4096.
std::size_t page_size() noexcept;

// A handle on one open file, optionally carrying a 64-byte encryption key that
// switches sizes and transfers to the encrypted layout. Owned by its creator;
// one thread at a time. Every failure is an exception: the AccessError family
// for failures on a named path, OutOfDiskSpace when the disk or quota is full,
// std::system_error for other system failures.
class File {
public:
    enum AccessMode {
        access_ReadOnly = 0,
        access_ReadWrite = 1,
    };
    enum CreateMode {
        create_IfMissing = 0,
        create_Never = 1,
        create_Exclusive = 2,
    };
    enum {
        flag_Truncate = 1,
        flag_Append = 2,
        // A child of fork() shares the open file description, and with it
        // the description's locks, which then live on in the child after
        // the parent died. With this flag a child starts with the descriptor
        // naming /dev/null instead, and without the mappings made through
        // this File (a mapping holds the description too): it holds none of
        // the locks, whatever thread of the parent took them, and its
        // unlock() and close() release none. Unencrypted files only.
        flag_DisownedInChildren = 4,
    };

    // Identifies a file independently of its path: equal exactly when both
    // handles or paths name the same file.
    struct UniqueID {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;

        friend bool operator==(const UniqueID& a, const UniqueID& b) noexcept
        {
            return a.device == b.device && a.inode == b.inode;
        }
        friend bool operator!=(const UniqueID& a, const UniqueID& b) noexcept
        {
            return !(a == b);
        }
        friend bool operator<(const UniqueID& a, const UniqueID& b) noexcept
        {
            return a.device < b.device || (a.device == b.device && a.inode < b.inode);
        }
    };

    // A failure concerning a named path; `message` shows the path after the text.
    class AccessError : public ExceptionWithBacktrace<std::runtime_error> {
    public:
        AccessError(const std::string& msg, const std::string& path);
        const std::string& get_path() const noexcept
        {
            return m_path;
        }
        const char* message() const noexcept override;

    private:
        std::string m_path;
        mutable std::string m_buffer;
    };
    class PermissionDenied : public AccessError {
    public:
        using AccessError::AccessError;
    };
    class Exists : public AccessError {
    public:
        using AccessError::AccessError;
    };
    class NotFound : public AccessError {
    public:
        using AccessError::AccessError;
    };

    // One mapping made by File::map; unmapped when it goes.
    class Map;
    // A std::streambuf that writes through a buffer into the file
    // (util/file_streambuf.hpp).
    class Streambuf;

    File() noexcept = default;
    File(const std::string& path, AccessMode a = access_ReadOnly, CreateMode c = create_Never, int flags = 0)
    {
        open_internal(path, a, c, flags, nullptr);
    }
    ~File() noexcept;
    File(File&&) noexcept;
    File& operator=(File&&) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens a detached handle. With `success` given, a missing file under
    // create_Never or an existing one under create_Exclusive sets it false
    // instead of throwing.
    void open_internal(const std::string& path, AccessMode, CreateMode, int flags, bool* success);
    void open(const std::string& path, AccessMode a = access_ReadOnly, CreateMode c = create_Never, int flags = 0)
    {
        open_internal(path, a, c, flags, nullptr);
    }
    void close() noexcept;
    bool is_attached() const noexcept
    {
        return m_fd >= 0;
    }

    std::size_t read(char* data, std::size_t size);
    void write(const char* data, std::size_t size);
    static std::size_t read_static(FileDesc, char* data, std::size_t size);
    static void write_static(FileDesc, const char* data, std::size_t size);

    // Positioned transfers of a plain (unencrypted) file; the file position
    // stays where it was. read_at returns fewer bytes only at the end of the
    // file. write_at writes the pieces one after the other from pos on.
    std::size_t read_at(std::uint64_t pos, char* data, std::size_t size) const;
    void write_at(std::uint64_t pos, const char* data, std::size_t size);
    void write_at(std::uint64_t pos, const iovec* pieces, std::size_t count);

    static std::uint64_t get_file_pos(FileDesc);
    static void seek_static(FileDesc, std::uint64_t pos);
    void seek(std::uint64_t pos);

    static std::uint64_t get_size_static(FileDesc);
    std::uint64_t get_size() const;
    void resize(std::uint64_t size);
    // Grows the file to at least `size` bytes of data and reserves disk blocks
    // for all of it; never shrinks.
    void prealloc(std::uint64_t size);
    // Grows the file like prealloc and writes the new bytes from `from` on
    // as zeros (the caller writes those before it). Reserved blocks that were
    // never written change state when first written, and every data sync
    // after such a write records that change besides the data: space written
    // here once costs later syncs nothing. Unencrypted files only.
    void prealloc_written(std::uint64_t size, std::uint64_t from = 0);
    // Reserves disk blocks for the first `size` bytes where the file system
    // can, without writing them or changing the file's size; a failure is
    // no error (the writes then take their blocks as they go). For a file
    // about to be written whole, page by page: each page then comes out of
    // one reservation, not a search of its own. resize() to the size written
    // gives back what was reserved past it. Unencrypted files only.
    void reserve_blocks(std::uint64_t size) noexcept;
    void sync();

    // Whole-file advisory lock held by this open file description; visible to
    // other processes and to other descriptions in this one. Returns false
    // only for a non-blocking request that someone else blocks.
    bool lock(bool exclusive, bool non_blocking);
    bool lock_exclusive()
    {
        return lock(true, false);
    }
    bool try_lock_exclusive()
    {
        return lock(true, true);
    }
    bool lock_shared()
    {
        return lock(false, false);
    }
    bool try_lock_shared()
    {
        return lock(false, true);
    }
    void unlock() noexcept;
    // What flag_DisownedInChildren does, for a descriptor that is not a
    // File's, in a child of fork() (calls only what such a child may call).
    // The number stays taken, so that whatever still names it closes a
    // description of its own.
    static void disown_descriptor(FileDesc) noexcept;

    void* map(AccessMode, std::size_t size, EncryptedFileMapping*& mapping, int map_flags = 0,
              std::size_t offset = 0) const;
    void* map(AccessMode a, std::size_t size, int map_flags = 0, std::size_t offset = 0) const;
    // Never throws: a failure is reported to the logs (the range is unmapped first).
    static void unmap(void* addr, std::size_t size) noexcept;
    static void sync_map(FileDesc, void* addr, std::size_t size);

    UniqueID get_unique_id() const;
    FileDesc get_descriptor() const noexcept
    {
        return m_fd;
    }
    std::string get_path() const
    {
        return m_path;
    }
    void set_encryption_key(const char* key);
    const char* get_encryption_key() const noexcept
    {
        return m_encryption_key.get();
    }

    // Path operations.
    static bool exists(const std::string& path);
    static bool is_dir(const std::string& path);
    static bool try_remove(const std::string& path);
    static void remove(const std::string& path);
    static void move(const std::string& old_path, const std::string& new_path);
    static void copy(const std::string& origin_path, const std::string& target_path);
    static bool get_unique_id_of_path(const std::string& path, UniqueID& uid);
    // `path` joined to the directory `base_dir`; an absolute path stays as it is.
    static std::string resolve(const std::string& path, const std::string& base_dir);

private:
    FileDesc m_fd = -1;
    bool m_disowned_in_children = false;
    std::unique_ptr<char[]> m_encryption_key;
    std::string m_path;
};

// Holds one mapping made by File::map. Owned by its creator; one thread at a time.
class File::Map {
public:
    Map() noexcept = default;
    Map(const File& f, AccessMode a, std::size_t size, int map_flags = 0, std::size_t offset = 0)
    {
        map(f, a, size, map_flags, offset);
    }
    ~Map() noexcept;
    Map(Map&&) noexcept;
    Map& operator=(Map&&) noexcept;
    Map(const Map&) = delete;
    Map& operator=(const Map&) = delete;

    void* map(const File&, AccessMode, std::size_t size, int map_flags = 0, std::size_t offset = 0);
    // Replaces the mapping by a new one of the file; the old one is gone even when
    // mapping anew fails.
    void* remap(const File&, AccessMode, std::size_t size, int map_flags = 0, std::size_t offset = 0);
    // Unlike the destructor, reports a failure to unmap (the range is unmapped anyway).
    void unmap();
    // Flushes the mapped range to the file.
    void sync();

    bool is_attached() const noexcept
    {
        return m_addr != nullptr;
    }
    char* get_addr() const noexcept
    {
        return static_cast<char*>(m_addr);
    }
    std::size_t get_size() const noexcept
    {
        return m_size;
    }
    EncryptedFileMapping* get_encrypted_mapping() const noexcept
    {
        return m_encrypted_mapping;
    }

private:
    void* m_addr = nullptr;
    std::size_t m_size = 0;
    EncryptedFileMapping* m_encrypted_mapping = nullptr;
    // Made through a File disowned in children, and so never inherited: a
    // child of fork() that finds it has other memory at its address, or
    // none, and forgets it instead of unmapping it.
    bool m_left_out_of_children = false;
    std::uint64_t m_made_in_generation = 0;

    bool inherited_without_memory() const noexcept;
};

// How many forks made this process from the first one that opened a File
// disowned in children: a child's count is one above its parent's at the
// fork. Bumped by the fork handlers.
std::uint64_t fork_generation() noexcept;

// Directories. Made with permission bits 0755.
bool try_make_dir(const std::string& path);
void make_dir(const std::string& path);
bool try_remove_dir(const std::string& path);
// Removes a directory tree. Symbolic links inside it are removed, never followed.
bool try_remove_dir_recursive(const std::string& path);
void remove_dir_recursive(const std::string& path);
// A new private directory below the host's directory for temporary files.
std::string make_temp_dir();

// Lists one directory's entries other than "." and "..", in the system's order.
// Owned by its creator; one thread at a time.
class DirScanner {
public:
    DirScanner(const std::string& path, bool allow_missing = false);
    ~DirScanner() noexcept;
    DirScanner(const DirScanner&) = delete;
    DirScanner& operator=(const DirScanner&) = delete;
    bool next(std::string& name);

private:
    std::string m_path;
    DIR* m_dirp = nullptr;
};

// ---- the system calls of the file layer, for its parts that hold descriptors

// Repeats a system call that a signal interrupted (-1 with EINTR): a handler
// installed without SA_RESTART would otherwise fail whatever open, read,
// commit or lock wait of the app's happened to be under way when it ran.
// Not for close(), which has let the descriptor go when it says EINTR.
template <class Call>
auto retry_interrupted(Call&& call) -> decltype(call())
{
    for (;;) {
        auto r = call();
        if (!(r == -1 && errno == EINTR))
            return r;
    }
}

// The file an open descriptor names, for the errors of code that holds only
// the descriptor: its path, or "descriptor N" where the system keeps none.
std::string path_of_descriptor(FileDesc);

// Throws the failure of a system call on a file, naming the file:
// "CALL failed on "PATH": DESCRIPTION". A full disk or quota throws
// OutOfDiskSpace; anything else std::system_error with the error number.
[[noreturn]] void throw_file_error(int err, const char* call, const std::string& path);
[[noreturn]] void throw_file_error(int err, const char* call, FileDesc);

namespace _impl {
// Grows a file from `cur_size` to `new_size` by writing zero bytes, for file
// systems that cannot reserve blocks. Exposed for tests.
void grow_by_writing_zeros(FileDesc, std::uint64_t cur_size, std::uint64_t new_size);
} // namespace _impl

} // namespace tessel::util

#endif
