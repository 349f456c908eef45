// A whole-file export: appends raw bytes and nodes to a std::ostream and
// counts the bytes written, so that the position at which a node starts is
// its ref in the written image. One thread at a time; the stream's own error
// state and exceptions are the caller's to configure.
#ifndef TESSEL_IMPL_OUTPUT_STREAM_HPP
#define TESSEL_IMPL_OUTPUT_STREAM_HPP

#include <cstddef>
#include <cstdint>
#include <ostream>

#include <tessel/impl/array_writer.hpp>
#include <tessel/util/file.hpp>

namespace tessel::_impl {

class OutputStream : public ArrayWriterBase {
public:
    explicit OutputStream(std::ostream& out) noexcept;
    ~OutputStream() noexcept override = default;

    // Position of the next byte written, counted from the stream's start
    // as this object found it.
    ref_type get_pos() const noexcept
    {
        return m_pos;
    }

    // Appends size raw bytes (a file header, padding, a footer); size is a
    // multiple of 8, which keeps every node that follows aligned.
    void write_bytes(const char* data, size_t size);

    // Appends the node with the marker in place of its first four bytes.
    ref_type write_array(const char* data, size_t size, uint32_t marker) override;

private:
    // The number of bytes handed to the stream, whatever became of them.
    ref_type m_pos = 0;
    std::ostream& m_out;
    // The buffer of a plain stream (untied, not unit-buffered, as put()
    // takes it) that writes to a file: a small node is built in its put
    // area directly, where the stream would copy it.
    util::File::Streambuf* const m_file_buffer;

    // Throws "Stream size overflow" when the position would pass 2^64 - 1.
    void check_room(size_t size) const;
    // Hands the bytes to the stream, failing it as std::ostream::write does.
    void put(const char* data, size_t size);
};

} // namespace tessel::_impl

#endif // TESSEL_IMPL_OUTPUT_STREAM_HPP
