#ifndef TESSEL_UTIL_FILE_STREAMBUF_HPP
#define TESSEL_UTIL_FILE_STREAMBUF_HPP

#include <tessel/util/file.hpp>

#include <cstddef>
#include <memory>
#include <streambuf>

namespace tessel::util {

// The put area of a std::ostream that writes into an open File at its
// current position; the whole buffer is the put area. Errors of the file
// pass out of every call as they are (a stream with exceptions enabled
// rethrows them). Owned by its creator, with the file outliving it; one
// thread at a time.
class File::Streambuf : public std::streambuf {
public:
    Streambuf(File* file, std::size_t buffer_size);
    // Writes what is still buffered as far as it can; a failure there is
    // dropped, since the error that matters already reached the writer or
    // will at its sync.
    ~Streambuf() noexcept override;
    Streambuf(const Streambuf&) = delete;
    Streambuf& operator=(const Streambuf&) = delete;

    // Where a piece of size bytes goes when the put area has room for it
    // whole, for a writer that fills it in place and then calls filled(size)
    // before any other call; nullptr otherwise, and the piece goes through
    // sputn. Spares a writer of millions of small pieces a copy of each.
    char* room_for(std::size_t size) noexcept
    {
        return std::size_t(epptr() - pptr()) >= size ? pptr() : nullptr;
    }
    void filled(std::size_t size) noexcept
    {
        pbump(int(size));
    }

private:
    File& m_file;
    std::unique_ptr<char[]> const m_buffer;
    std::size_t const m_buffer_size;

    int_type overflow(int_type ch) override;
    int sync() override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;
    // Empties the put area before writing it, so that a failed write is
    // never repeated at a position the file has already moved past.
    void flush();
};

} // namespace tessel::util

#endif // TESSEL_UTIL_FILE_STREAMBUF_HPP
