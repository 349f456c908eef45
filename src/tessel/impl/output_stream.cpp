#include <tessel/impl/output_stream.hpp>

#include <cstring>
#include <stdexcept>

#include <tessel/util/assert.hpp>
#include <tessel/util/backtrace.hpp>
#include <tessel/util/file_streambuf.hpp>

namespace tessel::_impl {

OutputStream::OutputStream(std::ostream& out) noexcept
    : m_out(out)
    , m_file_buffer(out.tie() || (out.flags() & std::ios_base::unitbuf) != 0
                        ? nullptr
                        : dynamic_cast<util::File::Streambuf*>(out.rdbuf()))
{
}

void OutputStream::check_room(size_t size) const
{
    // Checked before anything is written, so an overflowing write leaves
    // the stream as it was.
    if (m_pos + size < m_pos)
        throw util::ExceptionWithBacktrace<std::overflow_error>("Stream size overflow");
}

void OutputStream::put(const char* data, size_t size)
{
    // Most nodes are a few dozen bytes, and an image holds millions of
    // them: a plain stream hands them to its buffer directly, as
    // std::ostream::write would after its checks of a tied stream and the
    // stream's state, which then cost as much as the copy. A short write
    // fails the stream as that call would.
    std::streambuf* buffer = m_out.rdbuf();
    if (buffer && m_out.good() && !m_out.tie() && (m_out.flags() & std::ios_base::unitbuf) == 0) {
        if (buffer->sputn(data, std::streamsize(size)) != std::streamsize(size))
            m_out.setstate(std::ios_base::badbit);
        return;
    }
    m_out.write(data, std::streamsize(size));
}

void OutputStream::write_bytes(const char* data, size_t size)
{
    TESSEL_ASSERT_EX(size % 8 == 0, size);
    check_room(size);
    put(data, size);
    m_pos += size;
}

ref_type OutputStream::write_array(const char* data, size_t size, uint32_t marker)
{
    TESSEL_ASSERT_EX(size % 8 == 0, size);
    check_room(size);
    ref_type ref = m_pos;
    // Little-endian, whatever the host: the marker's bytes as a file holds
    // them. A small node goes out whole in one piece.
    char head[4] = {char(marker & 0xFF), char((marker >> 8) & 0xFF), char((marker >> 16) & 0xFF),
                    char((marker >> 24) & 0xFF)};
    constexpr size_t small = 256;
    // A plain stream whose file buffer has room for the node gets it in
    // place, by the same split of the image into the file's writes: most
    // nodes are a word or two past the header, copied here a word at a
    // time rather than by a call.
    if (size <= small && m_file_buffer && m_out.rdbuf() == m_file_buffer && m_out.good()) {
        if (char* to = m_file_buffer->room_for(size)) {
            std::memcpy(to, head, 4);
            std::memcpy(to + 4, data + 4, 4);
            for (size_t i = 8; i < size; i += 8) {
                uint64_t word;
                std::memcpy(&word, data + i, 8);
                std::memcpy(to + i, &word, 8);
            }
            m_file_buffer->filled(size);
            m_pos += size;
            return ref;
        }
    }
    if (size <= small) {
        char node[small];
        std::memcpy(node, head, 4);
        std::memcpy(node + 4, data + 4, size - 4);
        put(node, size);
    }
    else {
        put(head, 4);
        put(data + 4, size - 4);
    }
    m_pos += size;
    return ref;
}

} // namespace tessel::_impl
