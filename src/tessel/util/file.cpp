/*
 * Implements files, directories and memory mappings on top of POSIX calls, turning error numbers
 * into exceptions that name the path. A File without a key goes straight to the system calls; with
 * one, read() and write() copy through a transient mapping, and sizes are converted between the
 * plain and the encrypted layout. Descriptors that children of fork() disown are kept in one
 * process-wide list, under a mutex the fork handlers also take, so opening, closing and mapping
 * them cannot interleave with a fork. Each Map records the fork generation it was made in, which
 * lets a child recognize memory it never inherited.
 */
#include <tessel/util/file.hpp>

#include <tessel/util/assert.hpp>
#include <tessel/util/basic_system_errors.hpp>
#include <tessel/util/file_mapper.hpp>
#include <tessel/util/misc_errors.hpp>
#include <tessel/util/to_string.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>
#include <system_error>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

namespace tessel::util {

namespace {

// The system's description of an error number, as every message of the file layer shows it.
std::string describe(int err)
{
    return error::basic_system_error_category().message(err);
}

std::size_t read_page_size() noexcept
{
    long size = ::sysconf(_SC_PAGESIZE);
    // The assertion also catches the -1 that a failed sysconf() returns.
    TESSEL_ASSERT(size > 0 && size % 4096 == 0);
    return std::size_t(size);
}

// Read at start, before any mapping can be made.
[[maybe_unused]] const std::size_t g_page_size = page_size();

// An exhausted disk quota (EDQUOT) counts as a full disk, so throw_file_error() raises
// OutOfDiskSpace for both.
bool is_disk_full(int err) noexcept
{
    return err == ENOSPC || err == EDQUOT;
}

// Throws the AccessError family member for `err` on `path`.
[[noreturn]] void throw_path_error(int err, const std::string& prefix, const std::string& path,
                                   std::initializer_list<int> denied, std::initializer_list<int> not_found)
{
    // `denied` is searched before `not_found`, so a number in both lists would give
    // PermissionDenied; one in neither gives a plain AccessError.
    std::string msg = prefix + describe(err);
    if (std::find(denied.begin(), denied.end(), err) != denied.end())
        throw File::PermissionDenied(msg, path);
    if (std::find(not_found.begin(), not_found.end(), err) != not_found.end())
        throw File::NotFound(msg, path);
    throw File::AccessError(msg, path);
}

// Size conversions of the encrypted layout, through the installed encryption layer.
std::uint64_t data_size_to_encrypted_size(std::uint64_t data_size)
{
    return get_encrypted_mapping_registry().data_size_to_encrypted_size(data_size);
}

std::uint64_t encrypted_size_to_data_size(std::uint64_t encrypted_size)
{
    return get_encrypted_mapping_registry().encrypted_size_to_data_size(encrypted_size);
}

} // namespace

// The size is read once, at the first call. Being a function-local static, it is ready even for a
// static initializer of another source file that runs before g_page_size is set, and concurrent
// first calls are serialized by the language.
std::size_t page_size() noexcept
{
    static const std::size_t size = read_page_size();
    return size;
}

std::string path_of_descriptor(FileDesc fd)
{
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    // readlink() writes no terminating null, so the string is built from the returned length.
    // Without a readable link the message falls back to text such as "descriptor 7".
    if (n > 0)
        return std::string(buffer, std::size_t(n));
    return "descriptor " + std::to_string(fd);
}

void throw_file_error(int err, const char* call, const std::string& path)
{
    std::string what = std::string(call) + " failed on \"" + path + "\"";
    // OutOfDiskSpace takes only a text, so the description is appended here; std::system_error
    // adds it by itself from the code.
    if (is_disk_full(err))
        throw OutOfDiskSpace(what + ": " + describe(err));
    throw std::system_error(err, std::system_category(), what);
}

// Takes the error number by value because looking up the path makes a system call that may change
// errno.
void throw_file_error(int err, const char* call, FileDesc fd)
{
    throw_file_error(err, call, path_of_descriptor(fd));
}

// ---- errors

File::AccessError::AccessError(const std::string& msg, const std::string& path)
    : ExceptionWithBacktrace<std::runtime_error>(msg)
    , m_path(path)
{
}

// Builds the text anew in m_buffer at each call, so a returned pointer lasts only until the next
// call or the end of the exception object. When the string cannot be allocated, the catch falls
// back to the message without the path, as a noexcept function must not let the failure out.
const char* File::AccessError::message() const noexcept
{
    try {
        m_buffer = std::runtime_error::what();
        if (!m_path.empty()) {
            m_buffer += " Path: ";
            m_buffer += m_path;
        }
        return m_buffer.c_str();
    }
    catch (...) {
        return std::runtime_error::what();
    }
}

// ---- handle lifecycle

File::~File() noexcept
{
    close();
}

// The disowned list holds descriptor numbers, not File objects, so a move needs neither the lock
// nor a change to the list: the flag simply travels with the number. With m_fd at -1, the
// destructor of `other` closes nothing.
File::File(File&& other) noexcept
    : m_fd(other.m_fd)
    , m_disowned_in_children(other.m_disowned_in_children)
    , m_encryption_key(std::move(other.m_encryption_key))
    , m_path(std::move(other.m_path))
{
    other.m_fd = -1;
    other.m_disowned_in_children = false;
}

File& File::operator=(File&& other) noexcept
{
    // Without this check a self-assignment would close the descriptor it is about to keep.
    if (this != &other) {
        close();
        m_fd = other.m_fd;
        m_disowned_in_children = other.m_disowned_in_children;
        other.m_fd = -1;
        other.m_disowned_in_children = false;
        m_encryption_key = std::move(other.m_encryption_key);
        m_path = std::move(other.m_path);
    }
    return *this;
}

namespace {

// The descriptors that children of fork() disown, by number. Taken by the
// fork handlers, so that a child finds the list whole.
std::mutex g_disowned_mutex;
// Null until lock_disowned() first runs, and not deleted afterwards, so that File objects
// destroyed late in the process can still take themselves off it. Guarded by g_disowned_mutex.
std::vector<int>* g_disowned = nullptr;
// Raised in the child only: after a fork the parent still reads its old number, say 0, while the
// child reads 1. Counting begins once lock_disowned() has installed the fork handlers.
std::atomic<std::uint64_t> g_fork_generation{0};

void lock_disowned_for_fork() noexcept
{
    g_disowned_mutex.lock();
}

// The mutex was locked before the fork, so parent and child each hold a locked copy and each must
// release its own.
void unlock_disowned_in_parent() noexcept
{
    g_disowned_mutex.unlock();
}

// Runs in the new child, where only the forking thread exists. The numbers stay in the list after
// being disowned, because a File object the child inherited looks its number up there when it
// closes.
void disown_in_child() noexcept
{
    g_fork_generation.fetch_add(1, std::memory_order_relaxed);
    if (g_disowned) {
        for (int fd : *g_disowned)
            File::disown_descriptor(fd);
    }
    g_disowned_mutex.unlock();
}

// Held while a descriptor or a mapping that children disown is made and
// listed: a child forked in between would keep the description.
std::unique_lock<std::mutex> lock_disowned()
{
    static std::once_flag once;
    // Handlers must be installed exactly once: a second registration would make the forking thread
    // lock the same mutex twice and hang.
    std::call_once(once, [] {
        ::pthread_atfork(&lock_disowned_for_fork, &unlock_disowned_in_parent, &disown_in_child);
    });
    std::unique_lock<std::mutex> lock(g_disowned_mutex);
    // Made under the lock, so that two first callers cannot each allocate a list.
    if (!g_disowned)
        g_disowned = new std::vector<int>;
    return lock;
}

} // namespace

// Relaxed order is enough: the number changes only in a child's fork handler, while that process
// has a single thread.
std::uint64_t fork_generation() noexcept
{
    return g_fork_generation.load(std::memory_order_relaxed);
}

// With `success` given, two expected outcomes are reported through it instead of thrown: the file
// exists under create_Exclusive, or is missing under create_Never. Everything else still throws
// and leaves *success untouched; for instance ENOENT under create_IfMissing, which means that a
// parent directory is missing, throws NotFound.
void File::open_internal(const std::string& path, AccessMode a, CreateMode c, int flags, bool* success)
{
    TESSEL_ASSERT(!is_attached());
    m_path = path;

    int oflags = (a == access_ReadWrite) ? O_RDWR : O_RDONLY;
    switch (c) {
        case create_IfMissing:
            oflags |= O_CREAT;
            break;
        case create_Never:
            break;
        case create_Exclusive:
            oflags |= O_CREAT | O_EXCL;
            break;
    }
    if (flags & flag_Truncate)
        oflags |= O_TRUNC;
    if (flags & flag_Append)
        oflags |= O_APPEND;
    // Set by open() itself, so that no other thread can fork and exec a program between the
    // opening and a separate fcntl() call, handing the descriptor on.
    oflags |= O_CLOEXEC;

    std::unique_lock<std::mutex> disowned;
    if (flags & flag_DisownedInChildren) {
        disowned = lock_disowned();
        // Room is reserved before the descriptor exists, so the push_back() below cannot throw and
        // leave an open descriptor that children would not disown.
        g_disowned->reserve(g_disowned->size() + 1);
    }
    int fd = retry_interrupted([&] {
        return ::open(path.c_str(), oflags, 0644);
    });
    if (fd >= 0) {
        m_fd = fd;
        if (disowned) {
            g_disowned->push_back(fd);
            m_disowned_in_children = true;
        }
        if (success)
            *success = true;
        return;
    }
    int err = errno;
    if (success && ((c == create_Exclusive && err == EEXIST) || (c == create_Never && err == ENOENT))) {
        *success = false;
        return;
    }
    std::string msg = "open(\"" + path + "\") failed: " + describe(err);
    // A busy executable (ETXTBSY) and a read-only file system (EROFS) count as denied access, like
    // EACCES.
    switch (err) {
        case ENOENT:
            throw NotFound(msg, path);
        case EACCES:
        case ETXTBSY:
        case EROFS:
            throw PermissionDenied(msg, path);
        case EEXIST:
            throw Exists(msg, path);
        default:
            throw AccessError(msg, path);
    }
}

// Points the number at /dev/null instead of just closing it. The inherited File object still
// believes it owns the number; if it were free, the child's next open() could get it, and the
// object would then act on an unrelated file. dup3() swaps the target in one step, which also
// drops the child's hold on the original description and its locks. Plain closing is the fallback
// when /dev/null cannot be opened.
void File::disown_descriptor(FileDesc fd) noexcept
{
    int null = retry_interrupted([] {
        return ::open("/dev/null", O_RDWR | O_CLOEXEC);
    });
    if (null >= 0) {
        retry_interrupted([&] {
            return ::dup3(null, fd, O_CLOEXEC);
        });
        ::close(null);
    }
    else {
        ::close(fd);
    }
}

void File::close() noexcept
{
    // Makes a second close(), and the destructor of a moved-from File, do nothing.
    if (m_fd < 0)
        return;
    // Closed as it leaves the list: a child forked in between would keep
    // the description, and with it a lock that was never given up.
    std::unique_lock<std::mutex> disowned;
    if (m_disowned_in_children) {
        disowned = std::unique_lock<std::mutex>(g_disowned_mutex);
        // erase() needs find() to succeed. It does because open_internal() sets the flag only
        // after listing the number, and moves carry flag and number together. For the same reason
        // the list already exists here.
        g_disowned->erase(std::find(g_disowned->begin(), g_disowned->end(), m_fd));
        m_disowned_in_children = false;
    }
    int r = ::close(m_fd);
    TESSEL_ASSERT(r == 0);
    m_fd = -1;
}

// `key` must point to 64 readable bytes, which are copied, so the caller may discard its own. The
// copy is complete before the old key is replaced: a failed allocation leaves the File as it was.
// Null removes the key and makes transfers plain again.
void File::set_encryption_key(const char* key)
{
    if (key) {
        auto buffer = std::make_unique<char[]>(64);
        std::memcpy(buffer.get(), key, 64);
        m_encryption_key = std::move(buffer);
    }
    else {
        m_encryption_key.reset();
    }
}

// ---- transfers

std::size_t File::read_static(FileDesc fd, char* data, std::size_t size)
{
    // The return type of read() cannot express more than this, so larger requests are cut into
    // pieces.
    constexpr std::size_t max_chunk = std::size_t(std::numeric_limits<ssize_t>::max());
    char* const begin = data;
    // Repeats after short reads until `size` bytes have arrived or the file ends. A result below
    // `size` therefore means end of file, which File::copy() relies on.
    while (size > 0) {
        std::size_t n = std::min(size, max_chunk);
        ssize_t r = ::read(fd, data, n);
        if (r == 0)
            break;
        if (r < 0) {
            // A signal that arrives mid-transfer is no failure of the file.
            if (errno == EINTR)
                continue;
            throw_file_error(errno, "read()", fd);
        }
        TESSEL_ASSERT(size_t(r) <= n);
        size -= std::size_t(r);
        data += r;
    }
    return std::size_t(data - begin);
}

void File::write_static(FileDesc fd, const char* data, std::size_t size)
{
    constexpr std::size_t max_chunk = std::size_t(std::numeric_limits<ssize_t>::max());
    while (size > 0) {
        std::size_t n = std::min(size, max_chunk);
        ssize_t r = ::write(fd, data, n);
        if (r < 0) {
            int err = errno;
            if (err == EINTR)
                continue;
            throw_file_error(err, "write()", fd);
        }
        // Zero bytes accepted for a non-empty request would make this loop spin forever.
        TESSEL_ASSERT(r != 0);
        TESSEL_ASSERT(size_t(r) <= n);
        size -= std::size_t(r);
        data += r;
    }
}

// Neither uses nor moves the descriptor's file position, unlike read(). Restricted to files
// without a key, since it bypasses decryption. Returns fewer than `size` bytes only at the end of
// the file.
std::size_t File::read_at(std::uint64_t pos, char* data, std::size_t size) const
{
    TESSEL_ASSERT(is_attached() && !m_encryption_key);
    constexpr std::size_t max_chunk = std::size_t(std::numeric_limits<ssize_t>::max());
    char* const begin = data;
    while (size > 0) {
        ssize_t r = ::pread(m_fd, data, std::min(size, max_chunk), off_t(pos));
        if (r == 0)
            break;
        if (r < 0) {
            if (errno == EINTR)
                continue;
            throw_file_error(errno, "pread()", m_path);
        }
        size -= std::size_t(r);
        data += r;
        pos += std::uint64_t(r);
    }
    return std::size_t(data - begin);
}

void File::write_at(std::uint64_t pos, const char* data, std::size_t size)
{
    // iovec has no const variant; pwritev() only reads from the buffer, so the cast is never used
    // to modify it.
    iovec piece{const_cast<char*>(data), size};
    write_at(pos, &piece, 1);
}

void File::write_at(std::uint64_t pos, const iovec* pieces, std::size_t count)
{
    TESSEL_ASSERT(is_attached() && !m_encryption_key);
    // A short write leaves the rest to the next round: skip what went; the
    // piece it stopped in goes alone (the caller's pieces stay intact).
    while (count > 0) {
        // Leading empty pieces are skipped because a call with nothing but empty pieces would
        // return 0 and trip the assertion below.
        if (pieces->iov_len == 0) {
            ++pieces;
            --count;
            continue;
        }
        // The kernel refuses more than IOV_MAX pieces in one call; the rest follow in later
        // rounds.
        int n = int(std::min<std::size_t>(count, IOV_MAX));
        ssize_t r = ::pwritev(m_fd, pieces, n, off_t(pos));
        if (r < 0) {
            int err = errno;
            if (err == EINTR)
                continue;
            throw_file_error(err, "pwritev()", m_path);
        }
        TESSEL_ASSERT(r != 0);
        std::size_t written = std::size_t(r);
        pos += written;
        // With pieces of 4, 6 and 5 bytes and 7 written, the first piece is passed over and
        // `written` drops to 3. The last 3 bytes of the second piece then go out through the
        // single-buffer overload, and the loop resumes at the third.
        while (count > 0 && written >= pieces->iov_len) {
            written -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (written != 0) {
            std::size_t rest = pieces->iov_len - written;
            write_at(pos, static_cast<const char*>(pieces->iov_base) + written, rest);
            pos += rest;
            ++pieces;
            --count;
        }
    }
}

namespace {

// Copies between the caller and an encrypted file through a transient mapping
// of [0, pos + size), which writes back what was marked when it goes.
template <bool is_write>
void encrypted_transfer(const File& file, char* data, std::size_t size)
{
    EncryptedMappingRegistry& registry = get_encrypted_mapping_registry();
    if (size == 0)
        return;
    FileDesc fd = file.get_descriptor();
    std::uint64_t pos = File::get_file_pos(fd);
    // The mapping starts at file offset 0, not at the position: with position 100 and size 20 it
    // covers 120 bytes, and the copy works at offset 100 within it.
    std::size_t map_size = std::size_t(pos + size);
    File::Map map(file, is_write ? File::access_ReadWrite : File::access_ReadOnly, map_size);
    char* region = map.get_addr() + pos;
    {
        // Held across barrier and copy together, so that the page reclaimer cannot drop a
        // decrypted page in between.
        LockGuard lock(mapping_mutex());
        // Needed before a write too: write_barrier() demands up-to-date pages, and the first and
        // last page are often overwritten only in part, so the bytes around the new data must be
        // there when the page is encrypted back.
        registry.read_barrier(map.get_encrypted_mapping(), region, size);
        if constexpr (is_write) {
            std::memcpy(region, data, size);
            registry.write_barrier(map.get_encrypted_mapping(), region, size);
        }
        else {
            std::memcpy(data, region, size);
        }
    }
    // Copying through memory does not move the descriptor's position, so it is advanced by hand as
    // a plain read() or write() would.
    File::seek_static(fd, pos + size);
    // Called explicitly because Map::unmap() lets a failed write-back reach the caller, whereas
    // the destructor merely logs it.
    map.unmap();
}

} // namespace

std::size_t File::read(char* data, std::size_t size)
{
    TESSEL_ASSERT(is_attached());
    if (!m_encryption_key)
        return read_static(m_fd, data, size);
    encrypted_transfer<false>(*this, data, size);
    return size;
}

void File::write(const char* data, std::size_t size)
{
    TESSEL_ASSERT(is_attached());
    if (!m_encryption_key) {
        write_static(m_fd, data, size);
        return;
    }
    encrypted_transfer<true>(*this, const_cast<char*>(data), size);
}

std::uint64_t File::get_file_pos(FileDesc fd)
{
    off_t pos = ::lseek(fd, 0, SEEK_CUR);
    if (pos < 0)
        throw_file_error(errno, "lseek()", fd);
    return std::uint64_t(pos);
}

void File::seek_static(FileDesc fd, std::uint64_t pos)
{
    if (::lseek(fd, off_t(pos), SEEK_SET) < 0)
        throw_file_error(errno, "lseek()", fd);
}

void File::seek(std::uint64_t pos)
{
    TESSEL_ASSERT(is_attached());
    seek_static(m_fd, pos);
}

// ---- sizes

std::uint64_t File::get_size_static(FileDesc fd)
{
    struct stat st;
    if (retry_interrupted([&] {
            return ::fstat(fd, &st);
        }) != 0)
        throw_file_error(errno, "fstat()", fd);
    return std::uint64_t(st.st_size);
}

// Gives the size of the plain data when a key is set, while get_size_static() reports the bytes on
// disk in either case.
std::uint64_t File::get_size() const
{
    TESSEL_ASSERT(is_attached());
    struct stat st;
    if (retry_interrupted([&] {
            return ::fstat(m_fd, &st);
        }) != 0)
        throw_file_error(errno, "fstat()", m_path);
    std::uint64_t size = std::uint64_t(st.st_size);
    if (m_encryption_key)
        return encrypted_size_to_data_size(size);
    return size;
}

// `size` counts plain data bytes. Growth through ftruncate() leaves a hole without disk blocks;
// prealloc() is the way to reserve space as well.
void File::resize(std::uint64_t size)
{
    TESSEL_ASSERT(is_attached());
    if (m_encryption_key)
        size = data_size_to_encrypted_size(size);
    if (retry_interrupted([&] {
            return ::ftruncate(m_fd, off_t(size));
        }) != 0)
        throw_file_error(errno, "ftruncate()", m_path);
}

// Moves the descriptor's position, leaving it at `new_size` after any growth. From 100000 to
// 200000 it writes 65536 and then 34464 bytes.
void _impl::grow_by_writing_zeros(FileDesc fd, std::uint64_t cur_size, std::uint64_t new_size)
{
    // Large pieces: growth of a big file writes many megabytes at once.
    static const char zeros[1 << 16] = {};
    File::seek_static(fd, cur_size);
    while (cur_size < new_size) {
        std::size_t n = std::size_t(std::min<std::uint64_t>(new_size - cur_size, sizeof zeros));
        File::write_static(fd, zeros, n);
        cur_size += n;
    }
}

void File::prealloc(std::uint64_t size)
{
    TESSEL_ASSERT(is_attached());
    // Never shrinks the file; one that is already long enough is left alone, along with any holes
    // in it.
    if (get_size() >= size)
        return;

    std::uint64_t new_size = size;
    if (m_encryption_key) {
        new_size = data_size_to_encrypted_size(size);
        // With a key, the caller must pass a size that survives the conversion to the encrypted
        // layout and back unchanged.
        TESSEL_ASSERT(size == static_cast<size_t>(encrypted_size_to_data_size(new_size)));
        if (new_size < size)
            throw ExceptionWithBacktrace<std::runtime_error>(
                format("File size overflow: data_size_to_encrypted_size(%1) == %2", size, new_size));
    }

    struct stat st;
    if (retry_interrupted([&] {
            return ::fstat(m_fd, &st);
        }) != 0)
        throw_file_error(errno, "fstat() inside prealloc()", m_path);
    if (st.st_blocks < 0)
        throw ExceptionWithBacktrace<std::overflow_error>(
            format("Overflow on block conversion to size_t %1", std::int64_t(st.st_blocks)));
    // 2^55 blocks of 2^9 bytes make 2^64, one more than the multiplication below can hold.
    if (std::uint64_t(st.st_blocks) >= (std::uint64_t(1) << 55))
        throw ExceptionWithBacktrace<std::overflow_error>(
            format("Overflow computing existing file space allocation blocks: %1 block size: %2",
                   std::int64_t(st.st_blocks), 512));
    std::uint64_t allocated = std::uint64_t(st.st_blocks) * 512;
    std::uint64_t cur_size = std::uint64_t(st.st_size);

    // Skipped when enough blocks are allocated already, for example by reserve_blocks(): 16 blocks
    // cover a new size of 8192, even if the file's length is still 4096.
    if (new_size > allocated) {
        // Reserve from offset 0, not only past the end: holes below the end
        // would otherwise stay unbacked, and a later write through a mapping
        // into one of them could fail with SIGBUS on a full disk.
        int r;
        do {
            r = ::fallocate(m_fd, 0, 0, off_t(new_size));
        } while (r != 0 && errno == EINTR);
        if (r != 0) {
            int err = errno;
            // These two numbers are how a file system without fallocate() support answers; the
            // file is then extended by writing real zeros past its end.
            if (err == EINVAL || err == EOPNOTSUPP) {
                if (cur_size < new_size) {
                    if (m_encryption_key) {
                        LockGuard lock(mapping_mutex());
                        _impl::grow_by_writing_zeros(m_fd, cur_size, new_size);
                    }
                    else {
                        _impl::grow_by_writing_zeros(m_fd, cur_size, new_size);
                    }
                }
            }
            else {
                // Any other failure is raised as OutOfDiskSpace, whatever its number; the text
                // after "event: " names the actual error.
                throw OutOfDiskSpace(format("fallocate() inside prealloc() failed on \"%1\" allocating %2 bytes, "
                                            "new_size=%3, cur_size=%4, allocated_size=%5, event: ",
                                            m_path, new_size, new_size, cur_size, allocated) +
                                     describe(err));
            }
        }
    }

    // Where fallocate() was skipped because the blocks existed, nothing has moved the end of the
    // file yet; this does.
    int r;
    do {
        r = ::ftruncate(m_fd, off_t(new_size));
    } while (r != 0 && errno == EINTR);
    if (r != 0)
        throw_file_error(errno, "ftruncate() inside prealloc()", m_path);
}

void File::prealloc_written(std::uint64_t size, std::uint64_t from)
{
    TESSEL_ASSERT(is_attached() && !m_encryption_key);
    // The old size must be read before prealloc(), which raises it. With an old size of 4096,
    // `from` 8192 and `size` 16384, zeros are written from 8192 on, while the range from 4096 to
    // 8192 is only reserved.
    std::uint64_t pos = std::max(get_size(), from);
    prealloc(size);
    if (pos < size)
        _impl::grow_by_writing_zeros(m_fd, pos, size);
}

void File::reserve_blocks(std::uint64_t size) noexcept
{
    TESSEL_ASSERT(is_attached() && !m_encryption_key);
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
    // fallocate() rejects a length of zero, and a value beyond off_t would turn negative in the
    // cast.
    if (size == 0 || size > std::uint64_t(std::numeric_limits<off_t>::max()))
        return;
    int r;
    do {
        // Allocates blocks past the end while the visible length stays the same. The result is
        // dropped on purpose: the reservation is only a head start, and prealloc() checks the
        // block count for itself.
        r = ::fallocate(m_fd, FALLOC_FL_KEEP_SIZE, 0, off_t(size));
    } while (r != 0 && errno == EINTR);
#else
    static_cast<void>(size);
#endif
}

void File::sync()
{
    TESSEL_ASSERT(is_attached());
    int r;
    do {
        r = ::fsync(m_fd);
    } while (r != 0 && errno == EINTR);
    if (r != 0)
        throw_file_error(errno, "fsync()", m_path);
}

// ---- locks

bool File::lock(bool exclusive, bool non_blocking)
{
    TESSEL_ASSERT(is_attached());
    int operation = exclusive ? LOCK_EX : LOCK_SH;
    if (non_blocking)
        operation |= LOCK_NB;
    for (;;) {
        // The lock belongs to the open file description, not to the process. A descriptor
        // inherited through fork() shares it and would keep it alive after the parent closes its
        // own, which is why lock files can be opened with flag_DisownedInChildren.
        if (::flock(m_fd, operation) == 0)
            return true;
        int err = errno;
        if (err == EINTR)
            continue;
        // Reached only with LOCK_NB, when someone else holds a conflicting lock; a blocking call
        // returns true or throws.
        if (err == EWOULDBLOCK)
            return false;
        throw_file_error(err, "flock()", m_path);
    }
}

void File::unlock() noexcept
{
    for (;;) {
        int r = ::flock(m_fd, LOCK_UN);
        if (r == 0)
            return;
        int err = errno;
        if (err == EINTR)
            continue;
        // The value names are spelled out rather than taken from the source, so
        // that the report reads the same whatever the C library makes of errno.
        terminate_with_info("Assertion failed: r == 0 && \"File::unlock()\"", __FILE__, __LINE__,
                            "(r, (*__error()))", r, err);
    }
}

// ---- mapping

void* File::map(AccessMode a, std::size_t size, EncryptedFileMapping*& mapping, int, std::size_t offset) const
{
    if (!m_disowned_in_children)
        return util::mmap(m_fd, size, a, offset, m_encryption_key.get(), mapping);
    // Left out of a child: the mapping would keep the description, and with
    // it the locks, alive there. Best effort.
    std::unique_lock<std::mutex> disowned = lock_disowned();
    void* addr = util::mmap(m_fd, size, a, offset, m_encryption_key.get(), mapping);
    // An encrypted window is private anonymous memory that holds no file description, so only a
    // direct mapping of the file is withheld from children.
    if (!mapping)
        ::madvise(addr, size, MADV_DONTFORK);
    return addr;
}

void* File::map(AccessMode a, std::size_t size, int map_flags, std::size_t offset) const
{
    EncryptedFileMapping* mapping = nullptr;
    return map(a, size, mapping, map_flags, offset);
}

void File::unmap(void* addr, std::size_t size) noexcept
{
    try {
        util::munmap(addr, size);
    }
    catch (const std::exception& e) {
        // The range is unmapped already; the failure concerns writing back or
        // releasing an encrypted window, and the caller cannot take an exception.
        syslog(LOG_ERR, "Tessel: unmapping failed: %s", e.what());
    }
}

void File::sync_map(FileDesc fd, void* addr, std::size_t size)
{
    util::msync(fd, addr, size);
}

File::Map::~Map() noexcept
{
    // In a child that never received the memory, the address range may since have been given to
    // another mapping, which must not be torn down.
    if (m_addr && !inherited_without_memory())
        File::unmap(m_addr, m_size);
}

File::Map::Map(Map&& other) noexcept
    : m_addr(other.m_addr)
    , m_size(other.m_size)
    , m_encrypted_mapping(other.m_encrypted_mapping)
    , m_left_out_of_children(other.m_left_out_of_children)
    , m_made_in_generation(other.m_made_in_generation)
{
    other.m_addr = nullptr;
    other.m_size = 0;
    other.m_encrypted_mapping = nullptr;
    other.m_left_out_of_children = false;
}

File::Map& File::Map::operator=(Map&& other) noexcept
{
    if (this != &other) {
        if (m_addr && !inherited_without_memory())
            File::unmap(m_addr, m_size);
        m_addr = other.m_addr;
        m_size = other.m_size;
        m_encrypted_mapping = other.m_encrypted_mapping;
        m_left_out_of_children = other.m_left_out_of_children;
        m_made_in_generation = other.m_made_in_generation;
        other.m_addr = nullptr;
        other.m_size = 0;
        other.m_encrypted_mapping = nullptr;
        other.m_left_out_of_children = false;
    }
    return *this;
}

// True in a child for a map made before the fork and withheld by MADV_DONTFORK. A map made in
// generation 0 compares equal in the parent, but not in the child, which is at 1.
bool File::Map::inherited_without_memory() const noexcept
{
    return m_left_out_of_children && m_made_in_generation != fork_generation();
}

void* File::Map::map(const File& f, AccessMode a, std::size_t size, int map_flags, std::size_t offset)
{
    // The old range goes first. If the new mapping then throws, the object stays empty, because
    // its members are set only after f.map() has returned.
    unmap();
    EncryptedFileMapping* mapping = nullptr;
    m_addr = f.map(a, size, mapping, map_flags, offset);
    m_size = size;
    m_encrypted_mapping = mapping;
    // Must mirror the condition under which File::map() applies MADV_DONTFORK.
    m_left_out_of_children = f.m_disowned_in_children && !mapping;
    m_made_in_generation = fork_generation();
    return m_addr;
}

// The old range is released before the new one is made, so the address may change and pointers
// into the old range become invalid.
void* File::Map::remap(const File& f, AccessMode a, std::size_t size, int map_flags, std::size_t offset)
{
    return map(f, a, size, map_flags, offset);
}

void File::Map::unmap()
{
    if (!m_addr)
        return;
    void* addr = m_addr;
    std::size_t size = m_size;
    // Has to be asked before the flag it depends on is cleared below.
    bool forget = inherited_without_memory();
    // The members are cleared before munmap(), which may throw: the destructor would otherwise
    // unmap the same range a second time.
    m_addr = nullptr;
    m_size = 0;
    m_encrypted_mapping = nullptr;
    m_left_out_of_children = false;
    if (!forget)
        util::munmap(addr, size);
}

void File::Map::sync()
{
    TESSEL_ASSERT(m_addr);
    util::msync(-1, m_addr, m_size);
}

// Device and inode identify the file itself, so two hard links to it give the same result.
File::UniqueID File::get_unique_id() const
{
    TESSEL_ASSERT(is_attached());
    struct stat st;
    if (retry_interrupted([&] {
            return ::fstat(m_fd, &st);
        }) != 0)
        throw_file_error(errno, "fstat()", m_path);
    return UniqueID{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)};
}

// ---- paths

bool File::exists(const std::string& path)
{
    if (retry_interrupted([&] {
            return ::access(path.c_str(), F_OK);
        }) == 0)
        return true;
    int err = errno;
    // A path behind a directory that may not be searched (EACCES) also counts as absent, so false
    // does not prove that the name is free.
    if (err == ENOENT || err == EACCES || err == ENOTDIR)
        return false;
    throw_file_error(err, "access()", path);
}

bool File::is_dir(const std::string& path)
{
    struct stat st;
    if (retry_interrupted([&] {
            return ::stat(path.c_str(), &st);
        }) == 0)
        return S_ISDIR(st.st_mode);
    int err = errno;
    if (err == ENOENT || err == EACCES || err == ENOTDIR)
        return false;
    throw_file_error(err, "stat()", path);
}

bool File::try_remove(const std::string& path)
{
    if (::unlink(path.c_str()) == 0)
        return true;
    int err = errno;
    if (err == ENOENT)
        return false;
    // The not-found list is empty because ENOENT has already been answered with false.
    throw_path_error(err, "unlink() failed: ", path, {EPERM, EACCES, EBUSY, ETXTBSY, EROFS}, {});
}

void File::remove(const std::string& path)
{
    if (!try_remove(path))
        throw NotFound("remove() failed: " + describe(ENOENT), path);
}

void File::move(const std::string& old_path, const std::string& new_path)
{
    if (::rename(old_path.c_str(), new_path.c_str()) == 0)
        return;
    // The exception carries the old path even when the new one caused the failure. A move between
    // file systems (EXDEV) is in neither list and gives a plain AccessError.
    throw_path_error(errno, "rename() failed: ", old_path,
                     {EPERM, EACCES, EBUSY, EEXIST, ETXTBSY, EROFS, ENOTEMPTY}, {ENOENT});
}

void File::copy(const std::string& origin_path, const std::string& target_path)
{
    File origin(origin_path, access_ReadOnly, create_Never);
    File target(target_path, access_ReadWrite, create_IfMissing, flag_Truncate);
    char buffer[4096];
    for (;;) {
        // A short read marks the end: 10000 bytes arrive as 4096, 4096 and 1808, while 8192 bytes
        // take a third read that returns 0. No key is set on either File, so an encrypted file is
        // copied in its encrypted form.
        std::size_t n = origin.read(buffer, sizeof buffer);
        target.write(buffer, n);
        if (n < sizeof buffer)
            break;
    }
    target.close();
    origin.close();
}

// Follows symbolic links. When the path is missing it returns false and leaves `uid` unchanged;
// unlike in exists(), EACCES throws.
bool File::get_unique_id_of_path(const std::string& path, UniqueID& uid)
{
    struct stat st;
    if (retry_interrupted([&] {
            return ::stat(path.c_str(), &st);
        }) == 0) {
        uid.device = std::uint64_t(st.st_dev);
        uid.inode = std::uint64_t(st.st_ino);
        return true;
    }
    int err = errno;
    if (err == ENOENT)
        return false;
    throw_file_error(err, "stat()", path);
}

// Joins text only, without touching the file system or folding "..". "b" in "/a" gives "/a/b", an
// empty path gives "/a/.", and an absolute path ignores the base.
std::string File::resolve(const std::string& path, const std::string& base_dir)
{
    if (!path.empty() && path[0] == '/')
        return path;
    std::string p = path.empty() ? "." : path;
    std::string base = base_dir;
    if (!base.empty() && base.back() != '/')
        base += '/';
    return base + p;
}

// ---- directories

bool try_make_dir(const std::string& path)
{
    if (::mkdir(path.c_str(), 0755) == 0)
        return true;
    int err = errno;
    // Whatever already has the name, even a regular file, leads to false.
    if (err == EEXIST)
        return false;
    throw_path_error(err, "make_dir() failed: ", path, {EACCES, EROFS}, {});
}

void make_dir(const std::string& path)
{
    if (!try_make_dir(path))
        throw File::Exists("make_dir() failed: " + describe(EEXIST), path);
}

bool try_remove_dir(const std::string& path)
{
    if (::rmdir(path.c_str()) == 0)
        return true;
    int err = errno;
    if (err == ENOENT)
        return false;
    // A directory that still has entries (ENOTEMPTY or EEXIST) is reported as PermissionDenied.
    throw_path_error(err, "remove_dir() failed: ", path, {EACCES, EROFS, EBUSY, EPERM, EEXIST, ENOTEMPTY}, {});
}

bool try_remove_dir_recursive(const std::string& path)
{
    // A link given as the tree itself is not descended into either: rmdir
    // refuses it, and the directory it points to keeps its contents.
    struct stat link_st;
    if (::lstat(path.c_str(), &link_st) == 0 && S_ISLNK(link_st.st_mode))
        return try_remove_dir(path);
    {
        // A missing directory scans as empty, and the final rmdir then returns false. The block
        // closes the scanner before that rmdir; during the descent one directory stays open per
        // level.
        DirScanner scanner(path, true);
        std::string name;
        while (scanner.next(name)) {
            std::string entry = File::resolve(name, path);
            // A symbolic link is removed as a link: following one to a directory
            // would delete files outside the tree.
            struct stat st;
            bool is_real_dir = ::lstat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            // A subdirectory that vanishes meanwhile is tolerated, as the result is ignored; a
            // vanished file makes File::remove() throw NotFound.
            if (is_real_dir)
                try_remove_dir_recursive(entry);
            else
                File::remove(entry);
        }
    }
    return try_remove_dir(path);
}

void remove_dir_recursive(const std::string& path)
{
    if (!try_remove_dir_recursive(path))
        throw File::NotFound("remove_dir_recursive() failed: " + describe(ENOENT), path);
}

std::string make_temp_dir()
{
    // mkdtemp() replaces the six X in place and creates the directory with access for its owner
    // only. Removing it is up to the caller.
    std::string tmpl = std::string("/var/tmp/") + "/tessel_XXXXXX";
    if (!::mkdtemp(tmpl.data()))
        throw_file_error(errno, "mkdtemp()", tmpl);
    return tmpl;
}

DirScanner::DirScanner(const std::string& path, bool allow_missing)
    : m_path(path)
{
    m_dirp = ::opendir(path.c_str());
    if (m_dirp)
        return;
    int err = errno;
    // m_dirp stays null, which next() treats as a directory without entries.
    if (err == ENOENT && allow_missing)
        return;
    throw_path_error(err, "opendir() failed: ", path, {EACCES}, {ENOENT});
}

DirScanner::~DirScanner() noexcept
{
    if (m_dirp) {
        int r = ::closedir(m_dirp);
        TESSEL_ASSERT(r == 0);
    }
}

bool DirScanner::next(std::string& name)
{
    if (!m_dirp)
        return false;
    for (;;) {
        // readdir() returns null both at the end and on failure; only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(m_dirp);
        if (entry) {
            // Passing these on would send try_remove_dir_recursive() back into the same directory
            // and up into its parent.
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            name = entry->d_name;
            return true;
        }
        int err = errno;
        if (err == EAGAIN)
            continue;
        if (err == 0)
            return false;
        throw std::system_error(err, std::generic_category(), "readdir() failed on \"" + m_path + "\"");
    }
}

} // namespace tessel::util
