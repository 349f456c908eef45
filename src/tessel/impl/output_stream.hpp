// A whole-file export: appends raw bytes and nodes to a std::ostream and
// tracks the position of the next byte, which is what a written node's ref is.
// One thread at a time; the stream's own error state is left to the caller.
#ifndef TESSEL_IMPL_OUTPUT_STREAM_HPP
#define TESSEL_IMPL_OUTPUT_STREAM_HPP

#include <cstddef>
#include <cstdint>
#include <ostream>

#include <tessel/impl/array_writer.hpp>

namespace tessel::_impl {

class OutputStream : public ArrayWriterBase {
public:
    explicit OutputStream(std::ostream& out) noexcept
        : m_out(out)
    {
    }
    ~OutputStream() noexcept override = default;

    // Position of the next byte written, counted from the stream's start
    // as this object found it.
    ref_type get_pos() const noexcept { return m_pos; }

    // Appends size raw bytes (a file header, a footer).
    void write(const char* data, size_t size);

    // Pads to a multiple of 8 with zero bytes, then appends the node.
    ref_type write_array(const char* data, size_t size, uint32_t marker) override;

private:
    std::ostream& m_out;
    ref_type m_pos = 0;

    void advance(size_t size);
};

} // namespace tessel::_impl

#endif // TESSEL_IMPL_OUTPUT_STREAM_HPP
