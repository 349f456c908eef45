// The long-string leaf: the strings of one B+tree leaf stored back to back,
// each followed by a zero byte, in one blob, with an offsets node giving the
// end of each and, in a nullable leaf, null flags (1 present, 0 null). A null
// is stored as the zero byte alone. The accessor never owns its nodes; one
// thread at a time.
#ifndef TESSEL_ARRAY_STRING_LONG_HPP
#define TESSEL_ARRAY_STRING_LONG_HPP

#include <tessel/impl/blob_offsets_leaf.hpp>
#include <tessel/string_data.hpp>

namespace tessel {

class ArrayStringLong : public _impl::BlobOffsetsLeaf {
public:
    ArrayStringLong(Allocator& alloc, bool nullable) noexcept
        : BlobOffsetsLeaf(alloc, 0)
        , m_nullable(nullable)
    {
    }

    bool is_nullable() const noexcept
    {
        return m_nullable;
    }

    void init_from_mem(MemRef mem) noexcept
    {
        attach(mem, m_nullable);
    }
    template <class T, if_element<T> = 0>
    void init_from_ref(T element) = delete;
    void init_from_ref(ref_type ref) noexcept
    {
        init_from_mem(MemRef(m_alloc.translate(ref), ref));
    }
    void init_from_parent() noexcept
    {
        init_from_ref(m_parent->get_child_ref(m_ndx_in_parent));
    }

    // A new leaf of size empty values (callers pass 0); with null flags when
    // nullable.
    static MemRef create_array(size_t size, Allocator& alloc, bool nullable)
    {
        return create_leaf(alloc, size, nullable, 0);
    }
    void create()
    {
        init_from_mem(create_array(0, m_alloc, m_nullable));
    }

    StringData get(size_t ndx) const noexcept;
    bool is_null(size_t ndx) const noexcept
    {
        return get(ndx).is_null();
    }
    static StringData get_from_header(MemRef leaf, size_t ndx, Allocator& alloc, bool nullable) noexcept;

    void add(StringData value);
    void set(size_t ndx, StringData value);
    void insert(size_t ndx, StringData value);
    void erase(size_t ndx);
    void truncate(size_t new_size);
    void clear()
    {
        truncate(0);
    }

    size_t find_first(StringData value, size_t begin = 0, size_t end = npos) const noexcept;
    template <class Column>
    void find_all(Column& result, StringData value, size_t add_offset = 0, size_t begin = 0,
                  size_t end = npos) const;

    ref_type bptree_leaf_insert(size_t ndx, StringData value, TreeInsertState& state);
    MemRef slice(size_t offset, size_t slice_size, Allocator& target_alloc) const;

private:
    static BinaryData bytes(StringData s) noexcept
    {
        return BinaryData(s.data(), s.size());
    }

    const bool m_nullable;
};

template <class Column>
void ArrayStringLong::find_all(Column& result, StringData value, size_t add_offset, size_t begin,
                               size_t end) const
{
    if (end == npos)
        end = size();
    for (;;) {
        size_t i = find_first(value, begin, end);
        if (i == npos)
            return;
        result.add(int64_t(add_offset + i));
        begin = i + 1;
    }
}

} // namespace tessel

#endif // TESSEL_ARRAY_STRING_LONG_HPP
