/*
 * Reads a value held in pieces by walking the chunks in order. The view's own methods each walk a
 * copy of its iterator, so a read starts at the first chunk and leaves the view as it was. Sizing
 * and copying stop at the first chunk of size zero, while write_to goes on until a null chunk. The
 * input stream advances its own iterator instead, so it hands out its blocks once.
 */
#include <tessel/chunked_binary.hpp>

#include <tessel/util/assert.hpp>

#include <algorithm>
#include <cstring>
#include <ostream>

namespace tessel {

size_t ChunkedBinaryData::size() const noexcept
{
    _impl::BinaryIterator it = m_begin;
    size_t total = 0;
    for (BinaryData chunk = it.get_next(); chunk.size() != 0; chunk = it.get_next())
        total += chunk.size();
    return total;
}

bool ChunkedBinaryData::is_null() const noexcept
{
    _impl::BinaryIterator it = m_begin;
    return it.get_next().is_null();
}

void ChunkedBinaryData::write_to(std::ostream& out) const
{
    _impl::BinaryIterator it = m_begin;
    for (BinaryData chunk = it.get_next(); !chunk.is_null(); chunk = it.get_next()) {
        if (chunk.size() != 0)
            out.write(chunk.data(), std::streamsize(chunk.size()));
    }
}

size_t ChunkedBinaryData::copy_to(char* dest, size_t length, size_t offset) const noexcept
{
    const size_t sz = size();
    TESSEL_ASSERT(offset <= sz);
    // Comparing with sz - offset rather than adding length to offset keeps a huge length from
    // overflowing.
    const size_t n = std::min(length, sz - offset);
    const size_t end = offset + n;
    size_t copied = 0;
    size_t chunk_begin = 0;
    _impl::BinaryIterator it = m_begin;
    // With two chunks of 4 bytes, offset 3 and length 3, the first gives byte 3 and the second
    // bytes 4 and 5.
    for (BinaryData chunk = it.get_next(); copied < n && chunk.size() != 0; chunk = it.get_next()) {
        const size_t chunk_end = chunk_begin + chunk.size();
        const size_t from = std::max(chunk_begin, offset);
        const size_t to = std::min(chunk_end, end);
        if (from < to) {
            std::memcpy(dest + (from - offset), chunk.data() + (from - chunk_begin), to - from);
            copied += to - from;
        }
        chunk_begin = chunk_end;
    }
    return copied;
}

size_t ChunkedBinaryData::copy_to(std::unique_ptr<char[]>& dest) const
{
    const size_t sz = size();
    // An empty value still gets an array, of length zero.
    dest.reset(new char[sz]);
    return copy_to(dest.get(), sz, 0);
}

BinaryData ChunkedBinaryData::get_first_chunk() const noexcept
{
    _impl::BinaryIterator it = m_begin;
    return it.get_next();
}

bool ChunkedBinaryInputStream::next_block(const char*& begin, const char*& end)
{
    BinaryData chunk = m_it.get_next();
    if (chunk.size() == 0)
        return false;
    begin = chunk.data();
    end = chunk.data() + chunk.size();
    return true;
}

} // namespace tessel
