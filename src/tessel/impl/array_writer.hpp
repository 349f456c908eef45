// The destination of node writes: the commit writer places nodes into free
// space of the file, the output stream appends them to a whole-file export.
// Used by the thread that writes; implementations need not be thread-safe.
#ifndef TESSEL_IMPL_ARRAY_WRITER_HPP
#define TESSEL_IMPL_ARRAY_WRITER_HPP

#include <cstddef>
#include <cstdint>

#include <tessel/alloc.hpp>

namespace tessel::_impl {

class ArrayWriterBase {
public:
    // Every node in a file begins with this word in place of its capacity
    // bytes; it is never read back.
    static constexpr uint32_t marker = 0x41414141;

    virtual ~ArrayWriterBase() noexcept = default;

    // Writes the node whose header is at data: the marker word in place of
    // the first four bytes, then bytes 4 .. size - 1 unchanged, at a position
    // that is a multiple of 8. size is a multiple of 8, header included.
    // Returns that position as the node's new ref.
    virtual ref_type write_array(const char* data, size_t size, uint32_t marker) = 0;

    // As write_array, for a node that holds the bytes of one value of a
    // leaf for long values. Such a node is written once and kept until its
    // value changes, while the leaf and the nodes above it are written anew
    // by every change nearby: a writer that reuses space may place it apart
    // from them.
    virtual ref_type write_value(const char* data, size_t size, uint32_t marker)
    {
        return write_array(data, size, marker);
    }
};

} // namespace tessel::_impl

#endif // TESSEL_IMPL_ARRAY_WRITER_HPP
