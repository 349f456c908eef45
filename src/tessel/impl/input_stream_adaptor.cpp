/*
 * Serves a stream as blocks by refilling one buffer on each call.
 */
#include <tessel/impl/input_stream_adaptor.hpp>

#include <istream>

namespace tessel::_impl {

NoCopyInputStreamAdaptor::NoCopyInputStreamAdaptor(std::istream& in, size_t buffer_size)
    : m_in(in)
    , m_buffer_size(buffer_size)
    , m_buffer(new char[buffer_size])
{
}

bool NoCopyInputStreamAdaptor::next_block(const char*& begin, const char*& end)
{
    m_in.read(m_buffer.get(), std::streamsize(m_buffer_size));
    // A short last read still counts: 2500 bytes through a 1024-byte buffer come as 1024, 1024 and
    // 452.
    const size_t n = size_t(m_in.gcount());
    if (n == 0)
        return false;
    begin = m_buffer.get();
    end = begin + n;
    return true;
}

} // namespace tessel::_impl
