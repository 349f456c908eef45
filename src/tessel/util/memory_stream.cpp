/*
 * Reads characters from a borrowed byte range, with m_curr as the only moving state. The stream
 * base finds no get area, so each read, peek, putback and seek lands in one of these overrides,
 * which move m_curr between m_begin and m_end. Reads at the end and moves that would leave the
 * range report failure and keep m_curr where it was.
 */
#include <tessel/util/memory_stream.hpp>

namespace tessel::util {

// Bytes are handed out as unsigned values so that 0xFF is not mistaken for
// end of file.

MemoryInputStreambuf::int_type MemoryInputStreambuf::underflow()
{
    if (m_curr == m_end)
        return traits_type::eof();
    return traits_type::to_int_type(*m_curr);
}

MemoryInputStreambuf::int_type MemoryInputStreambuf::uflow()
{
    if (m_curr == m_end)
        return traits_type::eof();
    return traits_type::to_int_type(*m_curr++);
}

MemoryInputStreambuf::int_type MemoryInputStreambuf::pbackfail(int_type ch)
{
    if (m_curr == m_begin)
        return traits_type::eof();
    // The range is read-only, so a given character must equal the one stepped back over; eof as ch
    // steps back whatever is there.
    if (!traits_type::eq_int_type(ch, traits_type::eof()) &&
        !traits_type::eq_int_type(ch, traits_type::to_int_type(m_curr[-1])))
        return traits_type::eof();
    --m_curr;
    return traits_type::to_int_type(*m_curr);
}

std::streamsize MemoryInputStreambuf::showmanyc()
{
    return m_end - m_curr;
}

MemoryInputStreambuf::pos_type MemoryInputStreambuf::seekoff(off_type offset, std::ios_base::seekdir dir,
                                                             std::ios_base::openmode which)
{
    const pos_type failed = pos_type(off_type(-1));
    if (which != std::ios_base::in)
        return failed;
    const char* base;
    switch (dir) {
        case std::ios_base::beg:
            base = m_begin;
            break;
        case std::ios_base::cur:
            base = m_curr;
            break;
        case std::ios_base::end:
            base = m_end;
            break;
        default:
            return failed;
    }
    // Checked as distances so that no pointer outside the range is formed
    // and no sum overflows.
    if (offset < -(base - m_begin) || offset > m_end - base)
        return failed;
    // With 10 bytes and m_curr at 4, offsets from -4 to 6 pass for cur; 6 gives position 10, the
    // end.
    const off_type from_begin = (base - m_begin) + offset;
    m_curr = m_begin + from_begin;
    return pos_type(from_begin);
}

MemoryInputStreambuf::pos_type MemoryInputStreambuf::seekpos(pos_type pos, std::ios_base::openmode which)
{
    const off_type offset = off_type(pos);
    if (which != std::ios_base::in || offset < 0 || offset > m_end - m_begin)
        return pos_type(off_type(-1));
    m_curr = m_begin + offset;
    return pos;
}

} // namespace tessel::util
