// What the last session to leave a database file remembers of it, beside the
// lock file, so that the next session may trust the image without reading it
// whole again.
#ifndef TESSEL_IMPL_IMAGE_RECORD_HPP
#define TESSEL_IMPL_IMAGE_RECORD_HPP

#include <cstddef>
#include <string>

namespace tessel::_impl {

// A small file in the management directory naming the database file as the
// last session left it: device, inode, size, change and modification times,
// and its header (whose top refs and selector name the live image). The last
// session to leave writes it once the file is on the disk; the session that
// starts next removes it before anything may write the file. It never names
// a file that a session has open, so a crash anywhere leaves either no record
// or one naming the file as it was before the session that crashed wrote to
// it.
//
// The times do the work: no one can set a file's change time, and every
// write, truncation or change of the modification time moves it. A change
// within the clock tick of the file's last one would not move it, so a
// record is trusted only when it was itself written in a later tick, which
// the writer waits a tick for when it must.
//
// Stateless; the callers serialise writing and removing through the control
// mutex of the file's sessions.
class ImageRecord {
public:
    // Where the record of the database file at that path lives.
    static std::string path_of(const std::string& db_path);

    static constexpr size_t header_size = 24;

    // True when the record at record_path names the file open on fd, with
    // that header, exactly as it is now. Anything else, a record missing,
    // unreadable, cut or of another file included, is false.
    static bool names(const std::string& record_path, int fd, const char* header) noexcept;

    // Records the file open on fd, with that header, as it is now. The caller
    // has made it durable. Leaves no record when that fails: the next session
    // then reads the image whole.
    static void write(const std::string& record_path, int fd, const char* header) noexcept;

    // Removes the record; a missing one is fine.
    static void remove(const std::string& record_path);
};

} // namespace tessel::_impl

#endif // TESSEL_IMPL_IMAGE_RECORD_HPP
