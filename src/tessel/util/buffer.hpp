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

namespace _impl {

// Large buffers live in their own mappings, asking for huge pages: growing
// one moves its pages instead of copying them, and filling it costs a fault
// per 2 MiB rather than per page. Sizes are bytes; every call is given the
// size the buffer was mapped or remapped with. Failures throw std::bad_alloc.
constexpr std::size_t large_buffer_bytes = std::size_t(1) << 21;
void* map_large_buffer(std::size_t bytes);
void* remap_large_buffer(void* addr, std::size_t old_bytes, std::size_t new_bytes);
void unmap_large_buffer(void* addr, std::size_t bytes) noexcept;

} // namespace _impl

// Capacity is counted in elements. Growth is geometric, so that appending one
// element at a time costs amortised constant time.
template <class T>
class Buffer {
    static_assert(std::is_trivially_copyable_v<T>, "Buffer moves its elements with memcpy");

public:
    Buffer() noexcept = default;
    explicit Buffer(size_t initial_capacity)
    {
        reallocate(0, initial_capacity);
    }
    ~Buffer() noexcept
    {
        release();
    }
    Buffer(Buffer&& other) noexcept
        : m_data(other.m_data)
        , m_capacity(other.m_capacity)
    {
        other.m_data = nullptr;
        other.m_capacity = 0;
    }
    Buffer& operator=(Buffer&& other) noexcept
    {
        if (this != &other) {
            release();
            m_data = other.m_data;
            m_capacity = other.m_capacity;
            other.m_data = nullptr;
            other.m_capacity = 0;
        }
        return *this;
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    T* data() noexcept
    {
        return m_data;
    }
    const T* data() const noexcept
    {
        return m_data;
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
        const size_t old_bytes = m_capacity * sizeof(T);
        const size_t new_bytes = new_capacity * sizeof(T);
        if (is_large(new_bytes) && is_large(old_bytes)) {
            m_data = static_cast<T*>(_impl::remap_large_buffer(m_data, old_bytes, new_bytes));
            m_capacity = new_capacity;
            return;
        }
        T* new_data = is_large(new_bytes) ? static_cast<T*>(_impl::map_large_buffer(new_bytes))
                                          : new T[new_capacity];
        if (used != 0)
            std::memcpy(new_data, m_data, used * sizeof(T));
        release();
        m_data = new_data;
        m_capacity = new_capacity;
    }

private:
    T* m_data = nullptr;
    size_t m_capacity = 0;

    static bool is_large(size_t bytes) noexcept
    {
        return bytes >= _impl::large_buffer_bytes;
    }
    void release() noexcept
    {
        if (is_large(m_capacity * sizeof(T)))
            _impl::unmap_large_buffer(m_data, m_capacity * sizeof(T));
        else
            delete[] m_data;
    }
};

} // namespace tessel::util

#endif // TESSEL_UTIL_BUFFER_HPP
