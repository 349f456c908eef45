#include <tessel/impl/output_stream.hpp>

#include <cstring>
#include <stdexcept>

#include <tessel/util/assert.hpp>
#include <tessel/util/backtrace.hpp>

namespace tessel::_impl {

void OutputStream::check_room(size_t size) const
{
    // Checked before anything is written, so an overflowing write leaves
    // the stream as it was.
    if (m_pos + size < m_pos)
        throw util::ExceptionWithBacktrace<std::overflow_error>("Stream size overflow");
}

void OutputStream::write_bytes(const char* data, size_t size)
{
    TESSEL_ASSERT_EX(size % 8 == 0, size);
    check_room(size);
    m_out.write(data, std::streamsize(size));
    m_pos += size;
}

ref_type OutputStream::write_array(const char* data, size_t size, uint32_t marker)
{
    TESSEL_ASSERT_EX(size % 8 == 0, size);
    check_room(size);
    ref_type ref = m_pos;
    // Little-endian, whatever the host: the marker's bytes as a file holds
    // them.
    char head[4] = {char(marker & 0xFF), char((marker >> 8) & 0xFF), char((marker >> 16) & 0xFF),
                    char((marker >> 24) & 0xFF)};
    m_out.write(head, 4);
    m_out.write(data + 4, std::streamsize(size - 4));
    m_pos += size;
    return ref;
}

} // namespace tessel::_impl
