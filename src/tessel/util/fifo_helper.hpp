#ifndef TESSEL_UTIL_FIFO_HELPER_HPP
#define TESSEL_UTIL_FIFO_HELPER_HPP

#include <string>

namespace tessel::util {

// Makes a named pipe at `path` with permission bits 0600. An existing fifo is
// fine; an existing path of another kind throws std::runtime_error, any other
// failure std::system_error.
void create_fifo(const std::string& path);
// As create_fifo, but answers false instead of throwing, so that the caller can
// fall back to a fifo in a temporary directory.
bool try_create_fifo(const std::string& path) noexcept;
// Sets O_NONBLOCK on the descriptor; throws std::system_error on failure.
void make_non_blocking(int fd);

} // namespace tessel::util

#endif
