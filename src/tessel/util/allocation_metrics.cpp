/*
 * Counts the bytes allocated and freed under each named metric. Metrics link themselves into a
 * list and take consecutive indexes as they are constructed. The first request for an allocator
 * locks registration and creates one MeteredAllocator per index, so constructing a named metric
 * after that terminates the program.
 */
#include <tessel/util/allocation_metrics.hpp>

#include <tessel/util/assert.hpp>

#include <memory>
#include <mutex>
#include <new>

namespace tessel::util {

namespace {

const AllocationMetric* g_last_metric = nullptr;
uint64_t g_next_index = 0;
bool g_metric_names_locked = false;

struct MetricTable {
    std::unique_ptr<MeteredAllocator[]> allocators;
    uint64_t size = 0;
};

MetricTable& metric_table() noexcept
{
    static std::once_flag once;
    static MetricTable table;
    std::call_once(once, [] {
        // Locked before counting, so the array covers each index handed out: with two named
        // metrics, count() gives 3 and the indexes are 0 to 2.
        g_metric_names_locked = true;
        table.size = AllocationMetric::count();
        table.allocators.reset(new MeteredAllocator[table.size]);
    });
    return table;
}

} // namespace

void* MeteredAllocator::allocate(size_t size)
{
    void* p = ::operator new(size);
    // Not reached when operator new throws, so a failed allocation is not counted.
    m_allocated_bytes.fetch_add(size, std::memory_order_relaxed);
    return p;
}

void MeteredAllocator::free(void* ptr, size_t size) noexcept
{
    ::operator delete(ptr);
    m_freed_bytes.fetch_add(size, std::memory_order_relaxed);
}

MeteredAllocator& MeteredAllocator::get_default() noexcept
{
    return AllocationMetric::get_default();
}

AllocationMetric::AllocationMetric(Unknown) noexcept
    : m_name("unknown")
    , m_index(0)
    , m_next(nullptr)
{
}

AllocationMetric::AllocationMetric(const char* name) noexcept
    : m_name(name)
{
    // Must come before an index is taken: the first call sets g_next_index to 1, keeping 0 for the
    // unknown metric.
    const AllocationMetric& base = unknown();
    if (g_metric_names_locked)
        TESSEL_TERMINATE("Assertion failed: !g_metric_names_locked");
    m_index = g_next_index++;
    // The first named metric links to unknown, whose null m_next ends the list.
    m_next = g_last_metric ? g_last_metric : &base;
    g_last_metric = this;
}

const AllocationMetric& AllocationMetric::unknown() noexcept
{
    // Built on first use, whichever static metric registers first.
    static const AllocationMetric metric = [] {
        g_next_index = 1;
        return AllocationMetric(Unknown{});
    }();
    return metric;
}

uint64_t AllocationMetric::count() noexcept
{
    unknown();
    return g_next_index;
}

MeteredAllocator& AllocationMetric::get_default() noexcept
{
    return metric_table().allocators[0];
}

MeteredAllocator& AllocationMetric::get_allocator() const noexcept
{
    MetricTable& table = metric_table();
    TESSEL_ASSERT(m_index < table.size);
    return table.allocators[m_index];
}

} // namespace tessel::util
