#ifndef TESSEL_UTIL_BUFFER_STREAM_HPP
#define TESSEL_UTIL_BUFFER_STREAM_HPP

#include <algorithm>
#include <cstddef>
#include <locale>
#include <ostream>
#include <streambuf>
#include <vector>

namespace tessel::util {

// A stream buffer that grows as it is written and is rewound, not freed, by
// reset(): the next message of the same size or smaller is written without
// allocating. Owned by the stream below; one thread at a time.
template <class C, class T = std::char_traits<C>>
class BasicResettableExpandableOutputStreambuf : public std::basic_streambuf<C, T> {
public:
    using int_type = typename T::int_type;

    void reset() noexcept
    {
        this->setp(m_buffer.data(), m_buffer.data() + m_buffer.size());
    }
    C* data() noexcept
    {
        return this->pbase();
    }
    const C* data() const noexcept
    {
        return this->pbase();
    }
    std::size_t size() const noexcept
    {
        return std::size_t(this->pptr() - this->pbase());
    }

protected:
    int_type overflow(int_type ch) override
    {
        std::size_t used = size();
        m_buffer.resize(std::max<std::size_t>(m_buffer.size() * 2, 256));
        set_put_area(used);
        if (!T::eq_int_type(ch, T::eof())) {
            *this->pptr() = T::to_char_type(ch);
            set_put_area(used + 1);
        }
        return T::not_eof(ch);
    }

    std::streamsize xsputn(const C* s, std::streamsize n) override
    {
        std::size_t used = size();
        if (std::size_t(n) > m_buffer.size() - used) {
            m_buffer.resize(std::max(m_buffer.size() * 2, used + std::size_t(n)));
        }
        T::copy(m_buffer.data() + used, s, std::size_t(n));
        set_put_area(used + std::size_t(n));
        return n;
    }

private:
    std::vector<C> m_buffer;

    // pbump takes an int; a position is set from the start instead.
    void set_put_area(std::size_t used) noexcept
    {
        C* begin = m_buffer.data();
        this->setp(begin, begin + m_buffer.size());
        std::size_t left = used;
        while (left > 0) {
            int step = int(std::min<std::size_t>(left, 1u << 30));
            this->pbump(step);
            left -= std::size_t(step);
        }
    }
};

// The output stream that an outgoing message is written into before it goes
// to the network, reused from message to message.
template <class C, class T = std::char_traits<C>>
class BasicResettableExpandableBufferOutputStream : public std::basic_ostream<C, T> {
public:
    BasicResettableExpandableBufferOutputStream()
        : std::basic_ostream<C, T>(&m_streambuf)
    {
        // Messages carry plain decimal numbers whatever the program's locale.
        this->imbue(std::locale::classic());
    }

    // Rewinds to the start and clears a failure; the memory stays.
    void reset() noexcept
    {
        m_streambuf.reset();
        this->clear();
    }
    C* data() noexcept
    {
        return m_streambuf.data();
    }
    const C* data() const noexcept
    {
        return m_streambuf.data();
    }
    std::size_t size() const noexcept
    {
        return m_streambuf.size();
    }

private:
    BasicResettableExpandableOutputStreambuf<C, T> m_streambuf;
};

using ResettableExpandableBufferOutputStream = BasicResettableExpandableBufferOutputStream<char>;

} // namespace tessel::util

#endif // TESSEL_UTIL_BUFFER_STREAM_HPP
