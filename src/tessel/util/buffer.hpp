// A growable array of trivially copyable elements that keeps a prefix of them
// when it grows. Owned by one object; one thread at a time.
#ifndef TESSEL_UTIL_BUFFER_HPP
#define TESSEL_UTIL_BUFFER_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <type_traits>

namespace tessel::util {

// A buffer size that cannot be represented was asked for.
class BufferSizeOverflow : public std::exception {
public:
    const char* what() const noexcept override
    {
        return "Buffer size overflow";
    }
};

// Capacity is counted in elements. Growth is geometric, so that appending one
// element at a time costs amortised constant time.
template <class T>
class Buffer {
    static_assert(std::is_trivially_copyable_v<T>, "Buffer moves its elements with memcpy");

public:
    Buffer() noexcept = default;
    explicit Buffer(size_t initial_capacity)
        : m_data(new T[initial_capacity])
        , m_capacity(initial_capacity)
    {
    }

    T* data() noexcept
    {
        return m_data.get();
    }
    const T* data() const noexcept
    {
        return m_data.get();
    }
    size_t capacity() const noexcept
    {
        return m_capacity;
    }

    T& operator[](size_t i) noexcept
    {
        return m_data[i];
    }
    const T& operator[](size_t i) const noexcept
    {
        return m_data[i];
    }

    // Makes room for `extra` elements after the first `used`, which are kept.
    // When it must grow, the capacity grows by half, or to what is needed
    // when that is more. Throws BufferSizeOverflow when used + extra does not
    // fit a size.
    void reserve_extra(size_t used, size_t extra)
    {
        if (extra > std::numeric_limits<size_t>::max() - used)
            throw BufferSizeOverflow();
        reserve(used, used + extra);
    }

    // As reserve_extra, for a total of min_capacity elements.
    void reserve(size_t used, size_t min_capacity)
    {
        if (min_capacity <= m_capacity)
            return;
        // Half again, short of the largest signed 64-bit value: beyond it no
        // allocation can succeed anyway, and the arithmetic stays exact.
        constexpr uint64_t max_grown = uint64_t(std::numeric_limits<int64_t>::max());
        uint64_t grown = m_capacity <= max_grown / 3 ? uint64_t(m_capacity) * 3 / 2 : max_grown;
        size_t new_capacity = grown > min_capacity ? size_t(grown) : min_capacity;
        reallocate(used, new_capacity);
    }

    // Grows to exactly new_capacity, keeping the first `used` elements.
    void reallocate(size_t used, size_t new_capacity)
    {
        if (new_capacity > std::numeric_limits<size_t>::max() / sizeof(T))
            throw BufferSizeOverflow();
        std::unique_ptr<T[]> new_data(new T[new_capacity]);
        if (used != 0)
            std::memcpy(new_data.get(), m_data.get(), used * sizeof(T));
        m_data = std::move(new_data);
        m_capacity = new_capacity;
    }

private:
    std::unique_ptr<T[]> m_data;
    size_t m_capacity = 0;
};

} // namespace tessel::util

#endif // TESSEL_UTIL_BUFFER_HPP
