// The small-string leaf: values of up to 63 bytes in fixed-size slots of one
// node. Every slot has the same width w (a power of two, 1 to 64 bytes, only
// ever growing); the value's bytes come first, then zeros, and the slot's last
// byte counts the zero bytes after the value (w - 1 - n), or is w for null.
// So the byte after a value is always 0 and a slot reads as a C string in
// place. The accessor never owns its node; one thread at a time.
#ifndef TESSEL_ARRAY_STRING_HPP
#define TESSEL_ARRAY_STRING_HPP

#include <tessel/array.hpp>
#include <tessel/string_data.hpp>

namespace tessel {

class ArrayString : public Array {
public:
    static constexpr size_t max_width = 64;

    // Detached. A leaf that is not nullable reads every null as the empty string.
    ArrayString(Allocator& alloc, bool nullable) noexcept
        : Array(alloc)
        , m_nullable(nullable)
    {
    }

    bool is_nullable() const noexcept
    {
        return m_nullable;
    }

    // A new empty leaf of width 0, to which the accessor attaches.
    void create();

    StringData get(size_t ndx) const noexcept;
    bool is_null(size_t ndx) const noexcept
    {
        return get(ndx).is_null();
    }
    // The same read from a node header, without an accessor. A slot the
    // file's bytes make unreadable reads as null and marks alloc's
    // transaction damaged.
    static StringData get(const char* header, size_t ndx, bool nullable, Allocator& alloc) noexcept;

    void set(size_t ndx, StringData value);
    void insert(size_t ndx, StringData value);
    void add(StringData value);
    void erase(size_t ndx);

    // First index in [begin, end) whose value equals value; end npos is the
    // whole leaf.
    size_t find_first(StringData value, size_t begin = 0, size_t end = npos) const noexcept;
    // Appends add_offset + i for every match i, ascending, to result (anything
    // with add(int64_t), normally an integer column).
    template <class Column>
    void find_all(Column& result, StringData value, size_t add_offset = 0, size_t begin = 0,
                  size_t end = npos) const;

    // Inserts into a B+tree leaf; a full leaf splits. Returns the new
    // sibling's ref, or 0 when it did not split.
    ref_type bptree_leaf_insert(size_t ndx, StringData value, TreeInsertState& state);

    // A new leaf in target_alloc holding the values [offset, offset + slice_size).
    MemRef slice(size_t offset, size_t slice_size, Allocator& target_alloc) const;

    // Capacity is counted in slots of the current width.
    size_t calc_byte_len(size_t num_items, size_t width) const override;
    size_t calc_item_count(size_t bytes, size_t width) const noexcept override;

private:
    [[gnu::cold]] static StringData damaged(Allocator& alloc, bool nullable) noexcept;
    // What every slot of a width-0 leaf reads as: null, or in a leaf that is
    // not nullable any value of size 0.
    bool reads_as_default(StringData value) const noexcept
    {
        return m_nullable ? value.is_null() : value.size() == 0;
    }
    bool needs_widening(StringData value) const noexcept
    {
        return value.size() >= m_width && !(m_width == 0 && reads_as_default(value));
    }
    // A value read from this leaf lies in its slots, which an insert shifts,
    // growth moves and copy-on-write frees: such bytes are copied into
    // `buffer` and the returned view names the copy.
    StringData take_out_own_bytes(StringData value, char (&buffer)[max_width]) const noexcept;
    // Re-lays the slots at the width that holds a value of value_size bytes.
    void widen_for(size_t value_size);
    void write_slot(size_t ndx, StringData value) noexcept;

    const bool m_nullable;
};

template <class Column>
void ArrayString::find_all(Column& result, StringData value, size_t add_offset, size_t begin, size_t end) const
{
    if (end == npos)
        end = m_size;
    for (;;) {
        size_t i = find_first(value, begin, end);
        if (i == npos)
            return;
        result.add(int64_t(add_offset + i));
        begin = i + 1;
    }
}

} // namespace tessel

#endif // TESSEL_ARRAY_STRING_HPP
