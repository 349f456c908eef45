// Inputs that hand out their bytes block by block without copying them: a
// reader is given each block in place and asks for the next when it is done.
// One reader at a time.
#ifndef TESSEL_IMPL_INPUT_STREAM_HPP
#define TESSEL_IMPL_INPUT_STREAM_HPP

#include <cstddef>

namespace tessel::_impl {

// A block stays readable until the next call. A block may be empty; readers
// skip such blocks, so how the bytes are cut never changes what they read.
class NoCopyInputStream {
public:
    // The next block in [begin, end); false when there are no more.
    virtual bool next_block(const char*& begin, const char*& end) = 0;

    virtual ~NoCopyInputStream() noexcept = default;
};

// One buffer handed out as a single block. The bytes belong to the caller.
class SimpleNoCopyInputStream : public NoCopyInputStream {
public:
    SimpleNoCopyInputStream(const char* data, size_t size) noexcept
        : m_begin(data)
        , m_end(data + size)
    {
    }

    bool next_block(const char*& begin, const char*& end) override
    {
        if (m_done)
            return false;
        m_done = true;
        begin = m_begin;
        end = m_end;
        return true;
    }

private:
    const char* m_begin;
    const char* m_end;
    bool m_done = false;
};

} // namespace tessel::_impl

#endif // TESSEL_IMPL_INPUT_STREAM_HPP
