/*
 * Creates named pipes and switches descriptors to non-blocking mode. mkfifo() comes first and the
 * path is examined only after EEXIST, so of two processes racing to make the same fifo both
 * succeed.
 */
#include <tessel/util/fifo_helper.hpp>

#include <tessel/util/file.hpp>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace tessel::util {

void create_fifo(const std::string& path)
{
    if (retry_interrupted([&] {
            return ::mkfifo(path.c_str(), 0600);
        }) == 0)
        return;
    // Saved before stat() can overwrite errno, since the throw at the end reports the mkfifo()
    // failure.
    int err = errno;
    if (err == EEXIST) {
        struct stat st;
        // A path that vanished or cannot be read is left for the open that follows to report.
        if (retry_interrupted([&] {
                return ::stat(path.c_str(), &st);
            }) != 0)
            return;
        if (S_ISFIFO(st.st_mode))
            return;
        throw std::runtime_error(path + " exists and it is not a fifo.");
    }
    throw_file_error(err, "mkfifo()", path);
}

bool try_create_fifo(const std::string& path) noexcept
{
    try {
        create_fifo(path);
        return true;
    }
    catch (...) {
        return false;
    }
}

void make_non_blocking(int fd)
{
    int flags = retry_interrupted([&] {
        return ::fcntl(fd, F_GETFL);
    });
    // F_SETFL replaces the whole set of status flags, so O_NONBLOCK is added to those just read.
    if (flags == -1 || retry_interrupted([&] {
            return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        }) == -1)
        throw_file_error(errno, "fcntl()", fd);
}

} // namespace tessel::util
