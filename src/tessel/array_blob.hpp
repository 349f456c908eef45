// The node of raw bytes. A plain blob holds up to 0xFFFFF0 bytes in its
// payload (the header's size counts bytes); a value that would grow past that
// becomes a big blob: a has-refs node with the context flag whose elements are
// the refs of plain blobs, the chunks, whose concatenation is the value. The
// accessor never owns its node; one thread at a time.
#ifndef TESSEL_ARRAY_BLOB_HPP
#define TESSEL_ARRAY_BLOB_HPP

#include <tessel/array.hpp>
#include <tessel/binary_data.hpp>

namespace tessel {

class ArrayBlob : public Array {
public:
    // The most bytes a plain blob (a chunk) holds.
    static constexpr size_t max_binary_size = 0xFFFFF0;

    explicit ArrayBlob(Allocator& alloc) noexcept
        : Array(alloc)
    {
    }

    // A blob that others read straight as one run of bytes (the values of a
    // leaf) never turns chunked, whatever limit a ChunkLimitScope has set.
    void keep_plain() noexcept
    {
        m_keep_plain = true;
    }

    // While one lives, blobs this thread writes turn chunked past `limit`
    // bytes (at most max_binary_size) rather than past max_binary_size, and
    // new chunks hold at most `limit` bytes. For long values that should not
    // need the file's largest mapping sections; readers take chunks of any
    // size.
    class ChunkLimitScope {
    public:
        explicit ChunkLimitScope(size_t limit) noexcept;
        ~ChunkLimitScope() noexcept;
        ChunkLimitScope(const ChunkLimitScope&) = delete;
        ChunkLimitScope& operator=(const ChunkLimitScope&) = delete;

    private:
        size_t m_saved;
    };
    // The limit in force for blobs this thread writes: a ChunkLimitScope's,
    // or max_binary_size outside any.
    static size_t chunk_limit_in_force() noexcept;

    // A new empty plain blob.
    static MemRef create_blob(Allocator& alloc)
    {
        return Array::create(type_Normal, false, wtype_Ignore, 0, 0, alloc);
    }
    void create()
    {
        init_from_mem(create_blob(m_alloc));
    }

    bool is_big() const noexcept
    {
        return m_context_flag;
    }
    // The value's byte count: the node's size, or the chunks' sizes summed.
    size_t blob_size() const noexcept;
    // The bytes a plain blob's node holds: its size, unless a damaged header
    // gives a width type that makes the node shorter (the node's extent was
    // checked against the file when its ref was translated).
    static size_t bytes_from_header(const char* header) noexcept
    {
        size_t size = get_size_from_header(header);
        size_t room = get_byte_size_from_header(header) - header_size;
        return size <= room ? size : room;
    }
    static bool bytes_fit_header(const char* header) noexcept
    {
        return bytes_from_header(header) == get_size_from_header(header);
    }
    // Byte pos of a plain blob.
    const char* get(size_t pos) const noexcept
    {
        return m_data + pos;
    }

    // The piece of the value that starts at pos. pos comes back as the start
    // of the next chunk, or 0 after the last piece; a reader starts at 0 and
    // calls until pos is 0 again.
    BinaryData get_at(size_t& pos) const noexcept;

    // Replaces bytes [begin, end) of a plain blob by data_size bytes of data,
    // followed by a zero byte when add_zero_term. Returns the blob's ref,
    // which is a new big blob's when the value outgrew a plain blob; the
    // caller stores it where the blob's ref is kept when it differs. Moves by
    // copy-on-write and growth are also told to the parent.
    ref_type replace(size_t begin, size_t end, const char* data, size_t data_size, bool add_zero_term = false);
    // The same for a big blob: only appending and replacing everything.
    ref_type replace_big(size_t begin, size_t end, const char* data, size_t data_size, bool add_zero_term = false);

    ref_type add(const char* data, size_t data_size, bool add_zero_term = false)
    {
        size_t sz = blob_size();
        return dispatch(sz, sz, data, data_size, add_zero_term);
    }
    ref_type insert(size_t pos, const char* data, size_t data_size, bool add_zero_term = false)
    {
        return dispatch(pos, pos, data, data_size, add_zero_term);
    }
    ref_type erase(size_t begin, size_t end)
    {
        return dispatch(begin, end, nullptr, 0, false);
    }

    // Capacity is counted in bytes, whatever the width.
    size_t calc_byte_len(size_t num_items, size_t) const override
    {
        refuse_other_kind(wtype_Ignore, false);
        return num_items + header_size;
    }
    size_t calc_item_count(size_t bytes, size_t) const noexcept override
    {
        return bytes - header_size;
    }

private:
    bool m_keep_plain = false;

    size_t chunk_limit() const noexcept;
    ref_type dispatch(size_t begin, size_t end, const char* data, size_t data_size, bool add_zero_term)
    {
        return m_context_flag ? replace_big(begin, end, data, data_size, add_zero_term)
                              : replace(begin, end, data, data_size, add_zero_term);
    }
};

} // namespace tessel

#endif // TESSEL_ARRAY_BLOB_HPP
