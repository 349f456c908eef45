/*
 * Collects characters in memory and hands them to the file in one write when the buffer is full,
 * on a sync, before a seek or at destruction, always through flush().
 */
#include <tessel/util/file_streambuf.hpp>

namespace tessel::util {

File::Streambuf::Streambuf(File* file, std::size_t buffer_size)
    : m_file(*file)
    , m_buffer(new char[buffer_size])
    , m_buffer_size(buffer_size)
{
    setp(m_buffer.get(), m_buffer.get() + m_buffer_size);
}

File::Streambuf::~Streambuf() noexcept
{
    if (!m_file.is_attached())
        return;
    try {
        flush();
    }
    catch (...) {
    }
}

File::Streambuf::int_type File::Streambuf::overflow(int_type ch)
{
    flush();
    // An eof argument asks only for a flush; not_eof keeps the result from reading as failure.
    if (traits_type::eq_int_type(ch, traits_type::eof()))
        return traits_type::not_eof(ch);
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
    return ch;
}

int File::Streambuf::sync()
{
    flush();
    return 0;
}

File::Streambuf::pos_type File::Streambuf::seekpos(pos_type pos, std::ios_base::openmode)
{
    // Buffered bytes belong at the old position, so they go out before the file moves.
    flush();
    m_file.seek(std::uint64_t(std::streamoff(pos)));
    return pos;
}

void File::Streambuf::flush()
{
    // Counted before setp, which moves pptr back to the start.
    std::size_t n = std::size_t(pptr() - pbase());
    setp(m_buffer.get(), m_buffer.get() + m_buffer_size);
    if (n != 0)
        m_file.write(m_buffer.get(), n);
}

} // namespace tessel::util
