// A ring of records of fixed capacity: once full, each new record replaces
// the oldest.
#ifndef TESSEL_METRICS_FIXED_SIZE_BUFFER_HPP
#define TESSEL_METRICS_FIXED_SIZE_BUFFER_HPP

#include <cstddef>
#include <stdexcept>
#include <vector>

namespace tessel::metrics {

// Storage for the whole capacity is reserved at construction. Records are in
// insertion order starting at the oldest index. One thread.
template <class T>
class FixedSizeBuffer {
public:
    explicit FixedSizeBuffer(size_t capacity)
        : m_capacity(capacity)
    {
        if (capacity == 0)
            throw std::runtime_error("FixedSizeBuffer size cannot be 0");
        m_buffer.reserve(capacity);
    }

    void insert(const T& value)
    {
        if (m_buffer.size() < m_capacity) {
            m_buffer.push_back(value);
            return;
        }
        m_buffer[m_oldest] = value;
        m_oldest = (m_oldest + 1) % m_capacity;
    }

    size_t size() const noexcept
    {
        return m_buffer.size();
    }
    size_t capacity() const noexcept
    {
        return m_capacity;
    }
    size_t oldest_index() const noexcept
    {
        return m_oldest;
    }
    // In storage order.
    const T& operator[](size_t i) const noexcept
    {
        return m_buffer[i];
    }
    // In insertion order: 0 is the oldest.
    const T& at_age(size_t i) const noexcept
    {
        return m_buffer[(m_oldest + i) % m_buffer.size()];
    }

private:
    std::vector<T> m_buffer;
    size_t m_capacity;
    size_t m_oldest = 0;
};

} // namespace tessel::metrics

#endif // TESSEL_METRICS_FIXED_SIZE_BUFFER_HPP
