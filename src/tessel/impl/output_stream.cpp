#include <tessel/impl/output_stream.hpp>

#include <cstring>
#include <stdexcept>

#include <tessel/util/assert.hpp>
#include <tessel/util/backtrace.hpp>

namespace tessel::_impl {

void OutputStream::advance(size_t size)
{
    if (m_pos + size < m_pos)
        throw util::ExceptionWithBacktrace<std::overflow_error>("Stream size overflow");
    m_pos += size;
}

void OutputStream::write(const char* data, size_t size)
{
    advance(size);
    m_out.write(data, std::streamsize(size));
}

ref_type OutputStream::write_array(const char* data, size_t size, uint32_t marker)
{
    TESSEL_ASSERT_EX(size % 8 == 0 && size >= 8, size);
    static const char zeros[8] = {};
    size_t padding = size_t((8 - m_pos % 8) % 8);
    // Checked before anything is written, so a failed write leaves the
    // stream as it was.
    if (m_pos + padding < m_pos || m_pos + padding + size < m_pos + padding)
        throw util::ExceptionWithBacktrace<std::overflow_error>("Stream size overflow");
    if (padding != 0)
        write(zeros, padding);

    ref_type ref = m_pos;
    char head[4];
    std::memcpy(head, &marker, 4);
    m_out.write(head, 4);
    m_out.write(data + 4, std::streamsize(size - 4));
    m_pos += size;
    return ref;
}

} // namespace tessel::_impl
