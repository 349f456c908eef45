#ifndef TESSEL_UTIL_MEMORY_STREAM_HPP
#define TESSEL_UTIL_MEMORY_STREAM_HPP

#include <cstddef>
#include <istream>
#include <streambuf>
#include <string>

namespace tessel::util {

// A stream buffer that reads a byte range it does not own. It keeps no get
// area: every character goes through its own virtual operations, so the read
// position is always m_curr. One thread at a time.
class MemoryInputStreambuf : public std::streambuf {
public:
    MemoryInputStreambuf() noexcept = default;
    ~MemoryInputStreambuf() noexcept override = default;

    // Reads [begin, end) from the start. The range must outlive the reads.
    void set_buffer(const char* begin, const char* end) noexcept
    {
        m_begin = begin;
        m_end = end;
        m_curr = begin;
    }

    // The read position, within [m_begin, m_end].
    const char* get_curr() const noexcept
    {
        return m_curr;
    }

private:
    int_type underflow() override;
    int_type uflow() override;
    int_type pbackfail(int_type ch) override;
    std::streamsize showmanyc() override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

    const char* m_begin = nullptr;
    const char* m_end = nullptr;
    const char* m_curr = nullptr;
};

// An input stream over a MemoryInputStreambuf. Giving it a buffer clears the
// stream state and turns off the skipping of white space, so that parsers see
// every byte. One thread at a time.
class MemoryInputStream : public std::istream {
public:
    MemoryInputStream()
        : std::istream(&m_streambuf)
    {
        unsetf(std::ios_base::skipws);
    }
    ~MemoryInputStream() noexcept override = default;

    void set_buffer(const char* begin, const char* end)
    {
        m_streambuf.set_buffer(begin, end);
        clear();
        unsetf(std::ios_base::skipws);
    }

    // The string must outlive the reads.
    void set_string(const std::string& str)
    {
        set_buffer(str.data(), str.data() + str.size());
    }

    void set_c_string(const char* c_str)
    {
        set_buffer(c_str, c_str + std::char_traits<char>::length(c_str));
    }

private:
    MemoryInputStreambuf m_streambuf;
};

} // namespace tessel::util

#endif // TESSEL_UTIL_MEMORY_STREAM_HPP
