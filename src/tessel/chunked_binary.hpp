// A binary value read chunk by chunk without copying: either one block in
// memory or a cell of a binary column, where large values are stored as a
// chain of chunks. The view owns neither; they must outlive it.
#ifndef TESSEL_CHUNKED_BINARY_HPP
#define TESSEL_CHUNKED_BINARY_HPP

#include <tessel/binary_data.hpp>
#include <tessel/column_binary.hpp>
#include <tessel/impl/history.hpp>
#include <tessel/impl/input_stream.hpp>

#include <cstddef>
#include <iosfwd>
#include <memory>

namespace tessel {

// The column a history keeps its logs and changesets in: a binary column
// whose values may be stored in chunks, so it offers no read of a value as
// one piece. A value is read through get_at or a ChunkedBinaryData over its
// row, which know the pieces. Owned by its history; one thread at a time.
class ChunkedBinaryColumn : private BinaryColumn {
public:
    using BinaryColumn::BinaryColumn;

    using BinaryColumn::add;
    using BinaryColumn::clear;
    using BinaryColumn::create;
    using BinaryColumn::destroy;
    using BinaryColumn::do_erase;
    using BinaryColumn::erase_rows;
    using BinaryColumn::get_at;
    using BinaryColumn::get_root_array;
    using BinaryColumn::insert;
    using BinaryColumn::is_null;
    using BinaryColumn::make_leaf_accessor;
    using BinaryColumn::set;
    using BinaryColumn::set_parent;
    using BinaryColumn::size;
};

// Every operation walks a copy of the chunk iterator, so one view can be
// read any number of times. One thread at a time.
class ChunkedBinaryData {
public:
    ChunkedBinaryData() noexcept = default;
    ChunkedBinaryData(const BinaryData& bd) noexcept
        : m_begin(bd)
    {
    }
    ChunkedBinaryData(const ChunkedBinaryColumn& column, size_t row) noexcept
        : m_begin(&column, row)
    {
    }
    explicit ChunkedBinaryData(const _impl::BinaryIterator& chunks) noexcept
        : m_begin(chunks)
    {
    }

    // The bytes up to the end or the first empty chunk.
    size_t size() const noexcept;
    // A null value, or no value.
    bool is_null() const noexcept;
    void write_to(std::ostream& out) const;
    // Copies min(length, size - offset) bytes from `offset` on; returns the
    // count. `offset` may not exceed the size.
    size_t copy_to(char* dest, size_t length, size_t offset = 0) const noexcept;
    // Replaces `dest` with a new array holding the whole value.
    size_t copy_to(std::unique_ptr<char[]>& dest) const;
    BinaryData get_first_chunk() const noexcept;

    const _impl::BinaryIterator& chunks() const noexcept
    {
        return m_begin;
    }

private:
    _impl::BinaryIterator m_begin;
};

// Feeds the chunks of a value to a block reader, one block each.
class ChunkedBinaryInputStream : public _impl::NoCopyInputStream {
public:
    explicit ChunkedBinaryInputStream(const ChunkedBinaryData& data) noexcept
        : m_it(data.chunks())
    {
    }

    bool next_block(const char*& begin, const char*& end) override;

private:
    _impl::BinaryIterator m_it;
};

} // namespace tessel

#endif // TESSEL_CHUNKED_BINARY_HPP
