// The float and double leaves: the values of one B+tree leaf as raw IEEE 754
// bit patterns, 4 or 8 bytes each, back to back after the node header. There
// is no null marker element: null is one exact NaN pattern. The accessor
// never owns its node; one thread at a time.
#ifndef TESSEL_ARRAY_BASIC_HPP
#define TESSEL_ARRAY_BASIC_HPP

#include <cstdint>
#include <cstring>
#include <type_traits>

#include <tessel/array.hpp>

namespace tessel {

// Null in a float or double column is the quiet NaN with payload 0xAA. Every
// other NaN is an ordinary value, so null is told by the bits alone: a NaN
// compares unequal to everything, itself included.
template <class T>
struct FloatNull;

template <>
struct FloatNull<float> {
    using bits_type = uint32_t;
    static constexpr bits_type bits = 0x7FC000AA;
};

template <>
struct FloatNull<double> {
    using bits_type = uint64_t;
    static constexpr bits_type bits = 0x7FF80000000000AA;
};

template <class T>
inline typename FloatNull<T>::bits_type float_bits(T value) noexcept
{
    typename FloatNull<T>::bits_type bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

template <class T>
inline T float_from_bits(typename FloatNull<T>::bits_type bits) noexcept
{
    T value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

template <class T>
inline T null_float() noexcept
{
    return float_from_bits<T>(FloatNull<T>::bits);
}

template <class T>
inline bool is_null_float(T value) noexcept
{
    return float_bits(value) == FloatNull<T>::bits;
}

// Header: width type multiply, width code 3 (float, 4 bytes) or 4 (double,
// 8 bytes), no flags; the element count is the number of values. Values are
// moved as bits everywhere (splits, slices, writes), so null and NaN
// payloads survive; only equality tests look at them as numbers.
template <class T>
class BasicArray : public Array {
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>);

public:
    using value_type = T;

    explicit BasicArray(Allocator& alloc) noexcept
        : Array(alloc)
    {
    }
    ~BasicArray() noexcept override = default;

    // A new leaf of size values whose payload the caller fills, with at
    // least 128 bytes of room. Throws std::overflow_error ("Byte size
    // overflow") when size values cannot be measured in bytes.
    static MemRef create_array(size_t size, Allocator& alloc);
    // Creates an empty leaf and attaches to it; the parent is not told.
    void create()
    {
        init_from_mem(create_array(0, m_alloc));
    }

    T get(size_t ndx) const noexcept
    {
        T value;
        std::memcpy(&value, m_data + ndx * sizeof(T), sizeof(T));
        return value;
    }
    static T get(const char* header, size_t ndx) noexcept
    {
        T value;
        std::memcpy(&value, get_data_from_header(header) + ndx * sizeof(T), sizeof(T));
        return value;
    }
    bool is_null(size_t ndx) const noexcept
    {
        return is_null_float(get(ndx));
    }

    // Writes nothing, and so copies nothing, when the stored bits are the
    // new ones: -0.0 over +0.0 is a change, a NaN over the same NaN is not.
    void set(size_t ndx, T value);
    void set_null(size_t ndx)
    {
        set(ndx, null_float<T>());
    }
    void insert(size_t ndx, T value);
    void add(T value)
    {
        insert(m_size, value);
    }
    void erase(size_t ndx);
    // Keeps the memory and the width: an emptied leaf is still a float or
    // double leaf.
    void truncate(size_t to_size);
    void clear()
    {
        truncate(0);
    }

    // The first index in [begin, end) (end npos: the size) holding value:
    // a null value finds the null pattern, any other value compares as a
    // number, so +0.0 and -0.0 find each other and a NaN finds nothing.
    size_t find_first(T value, size_t begin = 0, size_t end = npos) const;
    // Appends add_offset + i for every such index i.
    void find_all(MatchCollector& result, T value, size_t add_offset = 0, size_t begin = 0,
                  size_t end = npos) const;

    // Inserts into a B+tree leaf (ndx clamped to the size); a leaf of
    // TESSEL_MAX_BPNODE_SIZE values splits. Returns the new sibling's ref,
    // or 0 when it did not split.
    ref_type bptree_leaf_insert(size_t ndx, T value, TreeInsertState& state);
    // A new leaf in target_alloc holding values [offset, offset + size).
    MemRef slice(size_t offset, size_t slice_size, Allocator& target_alloc) const;

    size_t calc_byte_len(size_t num_items, size_t) const override
    {
        refuse_other_kind(wtype_Multiply, false);
        return header_size + num_items * sizeof(T);
    }
    size_t calc_item_count(size_t bytes, size_t) const noexcept override
    {
        return (bytes - header_size) / sizeof(T);
    }

private:
    void put(size_t ndx, T value) noexcept
    {
        std::memcpy(m_data + ndx * sizeof(T), &value, sizeof(T));
    }
};

extern template class BasicArray<float>;
extern template class BasicArray<double>;

} // namespace tessel

#endif // TESSEL_ARRAY_BASIC_HPP
