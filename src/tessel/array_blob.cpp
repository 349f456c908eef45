#include <tessel/array_blob.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <tessel/impl/destroy_guard.hpp>

namespace tessel {

namespace {

// The most bytes of a plain blob that this thread writes, see ChunkLimitScope.
thread_local size_t t_chunk_limit = ArrayBlob::max_binary_size;

// The bytes to write: data_size bytes of data and an optional zero byte.
struct Source {
    const char* data;
    size_t data_size;
    bool zero_term;

    size_t size() const noexcept
    {
        return data_size + (zero_term ? 1 : 0);
    }
    // Writes bytes [offset, offset + n) of the source at pos of blob.
    void write(ArrayBlob& blob, size_t pos, size_t offset, size_t n) const
    {
        size_t data_end = std::min(offset + n, data_size);
        size_t data_begin = std::min(offset, data_size);
        size_t n_data = data_end - data_begin;
        blob.replace(pos, pos, n_data ? data + data_begin : nullptr, n_data, n_data < n);
    }
};

// New plain chunks holding bytes [offset, source size) of source, at most
// the chunk limit each. On failure nothing is left behind.
std::vector<ref_type> make_chunks(const Source& src, size_t offset, Allocator& alloc)
{
    const size_t limit = t_chunk_limit;
    std::vector<ref_type> refs;
    refs.reserve((src.size() - std::min(offset, src.size())) / limit + 1);
    try {
        while (offset < src.size()) {
            size_t n = std::min(src.size() - offset, limit);
            ArrayBlob chunk(alloc);
            chunk.create();
            _impl::DeepDestroyGuard guard(chunk);
            src.write(chunk, 0, offset, n);
            guard.release();
            refs.push_back(chunk.get_ref());
            offset += n;
        }
    }
    catch (...) {
        for (ref_type r : refs)
            Array::destroy_deep(r, alloc);
        throw;
    }
    return refs;
}

// A has-refs node with the context flag holding count refs. It starts at
// width 64 so that storing the refs never allocates.
ref_type make_big_node(size_t count, Allocator& alloc)
{
    return Array::create(Array::type_HasRefs, true, Array::wtype_Bits, count, std::numeric_limits<int64_t>::max(),
                         alloc)
        .get_ref();
}

// A complete big blob holding the whole source.
ref_type make_big_blob(const Source& src, Allocator& alloc)
{
    std::vector<ref_type> chunks = make_chunks(src, 0, alloc);
    ref_type big_ref;
    try {
        big_ref = make_big_node(chunks.size(), alloc);
    }
    catch (...) {
        for (ref_type r : chunks)
            Array::destroy_deep(r, alloc);
        throw;
    }
    Array big(alloc);
    big.init_from_ref(big_ref);
    for (size_t i = 0; i < chunks.size(); ++i)
        big.set(i, int64_t(chunks[i]));
    return big_ref;
}

} // namespace

size_t ArrayBlob::blob_size() const noexcept
{
    if (!m_context_flag)
        return bytes_from_header(get_header());
    size_t total = 0;
    for (size_t i = 0; i < m_size; ++i) {
        const char* header = held_child(m_alloc, m_ref, get_as_ref(i));
        total += bytes_from_header(header);
    }
    return total;
}

size_t ArrayBlob::chunk_limit() const noexcept
{
    return m_keep_plain ? max_binary_size : t_chunk_limit;
}

ArrayBlob::ChunkLimitScope::ChunkLimitScope(size_t limit) noexcept
    : m_saved(t_chunk_limit)
{
    TESSEL_ASSERT(limit > 0 && limit <= max_binary_size);
    t_chunk_limit = limit;
}

ArrayBlob::ChunkLimitScope::~ChunkLimitScope() noexcept
{
    t_chunk_limit = m_saved;
}

size_t ArrayBlob::chunk_limit_in_force() noexcept
{
    return t_chunk_limit;
}

BinaryData ArrayBlob::get_at(size_t& pos) const noexcept
{
    size_t p = pos;
    if (!m_context_flag) {
        pos = 0;
        size_t bytes = blob_size();
        if (p < bytes)
            return BinaryData(m_data + p, bytes - p);
        return BinaryData("", 0);
    }
    for (size_t i = 0; i < m_size; ++i) {
        const char* header = held_child(m_alloc, m_ref, get_as_ref(i));
        if (TESSEL_UNLIKELY(!bytes_fit_header(header)))
            m_alloc.note_damage();
        size_t chunk_size = bytes_from_header(header);
        if (p < chunk_size) {
            pos = i + 1 < m_size ? pos + (chunk_size - p) : 0;
            return BinaryData(get_data_from_header(header) + p, chunk_size - p);
        }
        p -= chunk_size;
    }
    pos = 0;
    return BinaryData("", 0);
}

ref_type ArrayBlob::replace(size_t begin, size_t end, const char* data, size_t data_size, bool add_zero_term)
{
    // A blob of the file flagged as a value in chunks, or shorter than the
    // offsets of its leaf say, is damage the leaf's writer meets here.
    if (TESSEL_UNLIKELY(get_context_flag()))
        m_alloc.refuse_damage(util::format("a leaf's blob flagged as a value stored in chunks (%1)", get_ref()));
    size_t sz = blob_size();
    TESSEL_ASSERT(begin <= end);
    if (TESSEL_UNLIKELY(end > sz))
        m_alloc.refuse_damage(util::format("a leaf's blob shorter than its offsets (%1)", get_ref()));
    TESSEL_ASSERT(data_size == 0 || data);

    size_t removed = end - begin;
    size_t added = data_size + (add_zero_term ? 1 : 0);
    size_t new_size = sz - removed + added;

    const size_t limit = chunk_limit();
    if (new_size > limit) {
        TESSEL_ASSERT((begin == 0 || begin == sz) && end == sz);
        Source src{data, data_size, add_zero_term};
        if (begin == sz) {
            // Append: this blob becomes the first chunk, filled up to the
            // limit. The new chunks and the big node are built first and this
            // blob is extended last, so a failure anywhere leaves the old
            // value whole and nobody naming a half-built node.
            size_t room = limit - std::min(sz, limit);
            std::vector<ref_type> chunks = make_chunks(src, room, m_alloc);
            ref_type big_ref;
            try {
                big_ref = make_big_node(chunks.size() + 1, m_alloc);
            }
            catch (...) {
                for (ref_type r : chunks)
                    destroy_deep(r, m_alloc);
                throw;
            }
            Array big(m_alloc);
            big.init_from_ref(big_ref);
            big.set(0, int64_t(m_ref));
            for (size_t i = 0; i < chunks.size(); ++i)
                big.set(i + 1, int64_t(chunks[i]));
            if (room > 0) {
                // Moves of this blob go to the big node, which cannot fail to
                // take them; the old parent keeps naming the old value until
                // the caller stores the big node's ref.
                ArrayParent* parent = m_parent;
                size_t ndx_in_parent = m_ndx_in_parent;
                set_parent(&big, 0);
                try {
                    src.write(*this, sz, 0, room);
                }
                catch (...) {
                    set_parent(parent, ndx_in_parent);
                    big.destroy();
                    for (ref_type r : chunks)
                        destroy_deep(r, m_alloc);
                    throw;
                }
                set_parent(parent, ndx_in_parent);
            }
            init_from_ref(big_ref);
            return big_ref;
        }
        // Replace everything: the new value is built whole before the old
        // blob is freed.
        ref_type new_ref = make_big_blob(src, m_alloc);
        destroy();
        init_from_ref(new_ref);
        return new_ref;
    }

    if (removed == added && m_alloc.is_read_only(m_ref)) {
        // Writing equal bytes into a blob of the file changes nothing.
        bool same = data_size == 0 || std::memcmp(m_data + begin, data, data_size) == 0;
        if (same && add_zero_term)
            same = m_data[begin + data_size] == 0;
        if (same)
            return m_ref;
    }

    // Bytes read from this very blob (a leaf writing one of its values back)
    // would shift with the tail or be freed by growth: take them out first.
    std::string own_copy;
    uintptr_t from = uintptr_t(data);
    if (data_size && from >= uintptr_t(m_data) && from < uintptr_t(m_data + sz)) {
        own_copy.assign(data, data_size);
        data = own_copy.data();
    }
    Array::alloc(new_size, 1); // writable, room for new_size bytes, size in the header
    if (end < sz && removed != added)
        std::memmove(m_data + begin + added, m_data + end, sz - end);
    if (data_size)
        std::memcpy(m_data + begin, data, data_size);
    if (add_zero_term)
        m_data[begin + data_size] = 0;
    m_size = new_size;
    return m_ref;
}

ref_type ArrayBlob::replace_big(size_t begin, size_t end, const char* data, size_t data_size, bool add_zero_term)
{
    TESSEL_ASSERT(get_context_flag());
    TESSEL_ASSERT(begin <= end);
    TESSEL_ASSERT(data_size == 0 || data);
    // The caller counted the value's bytes as the leaf holding it says; a
    // blob of the file flagged as chunks it does not hold, or whose chunks
    // add up to another size, is damage met here.
    size_t sz = blob_size();
    if (TESSEL_UNLIKELY(!has_refs() || m_size == 0 || end != sz || (begin != 0 && begin != sz)))
        m_alloc.refuse_damage(util::format("a value in chunks whose chunks hold other than its leaf counts (%1)",
                                           get_ref()));
    Source src{data, data_size, add_zero_term};

    if (begin == sz) {
        // Append: new chunks first, then their refs, then the last chunk is
        // filled; a failure undoes the steps before it.
        size_t old_count = m_size;
        ArrayBlob last(m_alloc);
        last.init_from_ref(checked_ref(old_count - 1));
        size_t last_size = last.blob_size();
        const size_t limit = t_chunk_limit;
        size_t room = limit - std::min(last_size, limit);
        size_t n = std::min(room, src.size());
        std::vector<ref_type> chunks = make_chunks(src, n, m_alloc);
        try {
            for (ref_type r : chunks)
                Array::add(int64_t(r));
            if (n > 0) {
                last.set_parent(this, old_count - 1);
                src.write(last, last_size, 0, n);
            }
        }
        catch (...) {
            if (m_size > old_count)
                Array::truncate(old_count);
            for (ref_type r : chunks)
                destroy_deep(r, m_alloc);
            throw;
        }
        return m_ref;
    }
    if (begin == 0 && sz > 0) {
        // Replace everything: build the new value before freeing the old.
        ref_type new_ref = src.size() > t_chunk_limit ? make_big_blob(src, m_alloc) : 0;
        if (!new_ref) {
            ArrayBlob plain(m_alloc);
            plain.create();
            _impl::DeepDestroyGuard guard(plain);
            plain.replace(0, 0, data, data_size, add_zero_term);
            guard.release();
            new_ref = plain.get_ref();
        }
        destroy_deep();
        init_from_ref(new_ref);
        return new_ref;
    }
    TESSEL_UNREACHABLE();
}

} // namespace tessel
