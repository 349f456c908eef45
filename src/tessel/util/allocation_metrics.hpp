// Counting allocators for the sync code's buffers: every metric has one
// allocator that adds each allocation and each release to its counters, so
// the memory that changesets and their indexes hold can be watched.
#ifndef TESSEL_UTIL_ALLOCATION_METRICS_HPP
#define TESSEL_UTIL_ALLOCATION_METRICS_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <new>
#include <set>
#include <vector>

namespace tessel::util {

class AllocatorBase {
public:
    virtual void* allocate(size_t size) = 0;
    virtual void free(void* ptr, size_t size) noexcept = 0;

protected:
    ~AllocatorBase() = default;
};

// Takes its bytes from the heap. Any thread: the counters are atomic and
// only grow; their difference is the bytes in use.
class MeteredAllocator final : public AllocatorBase {
public:
    void* allocate(size_t size) override;
    void free(void* ptr, size_t size) noexcept override;

    uint64_t get_total_allocated_bytes() const noexcept
    {
        return m_allocated_bytes.load(std::memory_order_relaxed);
    }
    uint64_t get_total_freed_bytes() const noexcept
    {
        return m_freed_bytes.load(std::memory_order_relaxed);
    }

    static MeteredAllocator& get_default() noexcept;

private:
    // On separate cache lines: allocating and freeing threads would
    // otherwise fight over one line.
    alignas(64) std::atomic<uint64_t> m_allocated_bytes{0};
    alignas(64) std::atomic<uint64_t> m_freed_bytes{0};
};

// A named metric, registered during static initialisation only (the table
// of allocators is built on first use and locks the names).
class AllocationMetric {
public:
    explicit AllocationMetric(const char* name) noexcept;

    const char* name() const noexcept
    {
        return m_name;
    }
    uint64_t index() const noexcept
    {
        return m_index;
    }
    const AllocationMetric* next() const noexcept
    {
        return m_next;
    }

    // The allocator of metric 0, "unknown", which every metered container
    // of this platform uses.
    static MeteredAllocator& get_default() noexcept;
    // The allocator of this metric.
    MeteredAllocator& get_allocator() const noexcept;
    // The number of metrics registered, "unknown" included.
    static uint64_t count() noexcept;

private:
    struct Unknown {};
    explicit AllocationMetric(Unknown) noexcept;

    const char* m_name;
    uint64_t m_index;
    const AllocationMetric* m_next;

    static const AllocationMetric& unknown() noexcept;
};

// Names the metric of a piece of work; allocations inside it still go to
// the default allocator here.
class AllocationMetricNameScope {
public:
    explicit AllocationMetricNameScope(const AllocationMetric& metric) noexcept
        : m_metric(metric)
    {
    }
    const AllocationMetric& metric() const noexcept
    {
        return m_metric;
    }

private:
    const AllocationMetric& m_metric;
};

// A standard-library allocator over the default metric.
template <class T>
class MeteredSTLAllocator {
public:
    using value_type = T;

    MeteredSTLAllocator() noexcept = default;
    template <class U>
    MeteredSTLAllocator(const MeteredSTLAllocator<U>&) noexcept
    {
    }

    T* allocate(size_t n)
    {
        if (n > size_t(-1) / sizeof(T))
            throw std::bad_array_new_length();
        return static_cast<T*>(AllocationMetric::get_default().allocate(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept
    {
        AllocationMetric::get_default().free(p, n * sizeof(T));
    }

    template <class U>
    bool operator==(const MeteredSTLAllocator<U>&) const noexcept
    {
        return true;
    }
    template <class U>
    bool operator!=(const MeteredSTLAllocator<U>&) const noexcept
    {
        return false;
    }
};

namespace metered {

template <class T>
using vector = std::vector<T, MeteredSTLAllocator<T>>;
template <class K, class V, class Compare = std::less<K>>
using map = std::map<K, V, Compare, MeteredSTLAllocator<std::pair<const K, V>>>;
template <class T, class Compare = std::less<T>>
using set = std::set<T, Compare, MeteredSTLAllocator<T>>;

} // namespace metered

} // namespace tessel::util

#endif // TESSEL_UTIL_ALLOCATION_METRICS_HPP
