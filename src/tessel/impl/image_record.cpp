/*
 * Captures a file's metadata and header in one fixed-size struct, stores it raw, and later
 * compares a fresh capture with it byte for byte. Writing and checking both build the struct
 * through identify(), so an unchanged file gives the same bytes. A record counts only if its own
 * modification time is later than the change time stored inside it, which write() waits for by
 * touching the record.
 */
#include <tessel/impl/image_record.hpp>

#include <tessel/util/file.hpp>

#include <cstdint>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessel::_impl {

namespace {

// The record's bytes, in the machine's order: only this machine reads them.
struct Identity {
    uint64_t layout;
    uint64_t device;
    uint64_t inode;
    uint64_t size;
    int64_t change_sec;
    int64_t change_nsec;
    int64_t modify_sec;
    int64_t modify_nsec;
    char header[ImageRecord::header_size];
};
// Compared along with the rest, so a record holding another layout value never matches.
constexpr uint64_t record_layout = 1;

bool operator<(const timespec& a, const timespec& b) noexcept
{
    // Seconds decide and nanoseconds break ties: 5 s 900 ns comes before 6 s 100 ns.
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

timespec change_time(const Identity& id) noexcept
{
    timespec t{};
    t.tv_sec = time_t(id.change_sec);
    t.tv_nsec = long(id.change_nsec);
    return t;
}

// The file open on fd as it is now.
bool identify(int fd, const char* header, Identity& id) noexcept
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return false;
    // The struct is stored and compared as raw bytes, so any padding must hold known values.
    std::memset(&id, 0, sizeof id);
    id.layout = record_layout;
    id.device = uint64_t(st.st_dev);
    id.inode = uint64_t(st.st_ino);
    id.size = uint64_t(st.st_size);
    id.change_sec = int64_t(st.st_ctim.tv_sec);
    id.change_nsec = int64_t(st.st_ctim.tv_nsec);
    id.modify_sec = int64_t(st.st_mtim.tv_sec);
    id.modify_nsec = int64_t(st.st_mtim.tv_nsec);
    std::memcpy(id.header, header, sizeof id.header);
    return true;
}

// Owns one descriptor and closes it at scope end; the -1 of a failed open may be held too. Copying
// is deleted because two owners would close the same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept
        : m_fd(fd)
    {
    }
    ~Descriptor() noexcept
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept
    {
        return m_fd;
    }

private:
    int m_fd;
};

} // namespace

std::string ImageRecord::path_of(const std::string& db_path)
{
    return db_path + ".management/access_control.image";
}

bool ImageRecord::names(const std::string& record_path, int fd, const char* header) noexcept
{
    Descriptor record(::open(record_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (record.get() < 0)
        return false;
    Identity recorded;
    struct stat st;
    if (::fstat(record.get(), &st) != 0 || st.st_size != off_t(sizeof recorded))
        return false;
    // An exception leaving this noexcept function would end the process, so a failed read counts
    // as no match.
    try {
        if (util::File::read_static(record.get(), reinterpret_cast<char*>(&recorded), sizeof recorded) !=
            sizeof recorded)
            return false;
    }
    catch (...) {
        return false;
    }
    Identity now;
    if (!identify(fd, header, now))
        return false;
    if (std::memcmp(&recorded, &now, sizeof now) != 0)
        return false;
    // Written in the tick of the file's last change, a change made in that
    // same tick after it would not show.
    return change_time(recorded) < st.st_mtim;
}

void ImageRecord::write(const std::string& record_path, int fd, const char* header) noexcept
{
    Identity id;
    if (!identify(fd, header, id))
        return;
    bool written = false;
    {
        Descriptor record(::open(record_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        bool stored = record.get() >= 0;
        try {
            if (stored)
                util::File::write_static(record.get(), reinterpret_cast<const char*>(&id), sizeof id);
        }
        catch (...) {
            stored = false;
        }
        if (stored) {
            // A tick is a few milliseconds; a file system that keeps whole
            // seconds is left to read the image at the next open.
            struct stat st;
            // At most 21 checks, each failed one followed by a sleep of about a millisecond and a
            // touch. The touch sets the record's modification time to now while id keeps the
            // database file's change time, so the comparison turns true once the clock has ticked.
            for (int waits = 0; waits <= 20; ++waits) {
                if (::fstat(record.get(), &st) != 0)
                    break;
                if (change_time(id) < st.st_mtim) {
                    written = true;
                    break;
                }
                ::usleep(1000);
                if (::futimens(record.get(), nullptr) != 0)
                    break;
            }
        }
    }
    // The record is closed by now; one partly stored or still in the same tick is dropped here.
    if (!written)
        ::unlink(record_path.c_str());
}

void ImageRecord::remove(const std::string& record_path)
{
    util::File::try_remove(record_path);
}

} // namespace tessel::_impl
