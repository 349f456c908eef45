// A block input over a plain input stream, for readers of block inputs
// (the changeset parser) fed from a stream.
#ifndef TESSEL_IMPL_INPUT_STREAM_ADAPTOR_HPP
#define TESSEL_IMPL_INPUT_STREAM_ADAPTOR_HPP

#include <tessel/impl/input_stream.hpp>

#include <cstddef>
#include <iosfwd>
#include <memory>

namespace tessel::_impl {

// Each block is what one read of up to the buffer's size brought into the
// adaptor's own buffer, so it stays readable only until the next call. A
// read that brings nothing ends the input. Owns its buffer, not the stream;
// one reader at a time.
class NoCopyInputStreamAdaptor : public NoCopyInputStream {
public:
    explicit NoCopyInputStreamAdaptor(std::istream& in, size_t buffer_size = 1024);

    bool next_block(const char*& begin, const char*& end) override;

private:
    std::istream& m_in;
    const size_t m_buffer_size;
    std::unique_ptr<char[]> m_buffer;
};

} // namespace tessel::_impl

#endif // TESSEL_IMPL_INPUT_STREAM_ADAPTOR_HPP
