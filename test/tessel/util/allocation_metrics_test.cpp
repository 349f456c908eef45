/*
 * Checks that allocation metrics form a linked list with distinct allocators, and that the default
 * allocator's byte counters follow raw and container allocations, compared as differences since
 * they are running totals.
 */
#include <tessel/util/allocation_metrics.hpp>

#include <gtest/gtest.h>

#include <cstring>

using namespace tessel;

namespace {

// At namespace scope, so it is constructed and listed before a test body runs.
util::AllocationMetric g_test_metric("test");

TEST(AllocationMetrics, DefaultIsUnknownAndEveryMetricHasItsAllocator)
{
    // Metrics are listed most recent first and end with "unknown", index 0.
    EXPECT_GE(g_test_metric.index(), 1u);
    EXPECT_GT(util::AllocationMetric::count(), g_test_metric.index());
    const util::AllocationMetric* m = &g_test_metric;
    // Stops on the last node instead of null, so m can still be dereferenced below.
    while (m->next())
        m = m->next();
    EXPECT_STREQ(m->name(), "unknown");
    EXPECT_EQ(m->index(), 0u);
    EXPECT_NE(&g_test_metric.get_allocator(), &util::AllocationMetric::get_default());
}

TEST(AllocationMetrics, CountersFollowAllocationsAndReleases)
{
    util::MeteredAllocator& alloc = util::AllocationMetric::get_default();
    const uint64_t allocated = alloc.get_total_allocated_bytes();
    const uint64_t freed = alloc.get_total_freed_bytes();
    void* p = alloc.allocate(100);
    std::memset(p, 1, 100);
    EXPECT_EQ(alloc.get_total_allocated_bytes() - allocated, 100u);
    EXPECT_EQ(alloc.get_total_freed_bytes() - freed, 0u);
    // The size is passed again and must match the allocation for the totals to balance.
    alloc.free(p, 100);
    EXPECT_EQ(alloc.get_total_freed_bytes() - freed, 100u);

    // Containers over the metered allocator count their storage.
    const uint64_t before = alloc.get_total_allocated_bytes() - alloc.get_total_freed_bytes();
    {
        util::metered::vector<int64_t> v;
        // 1000 elements of 8 bytes give the 8000 live bytes expected next.
        v.reserve(1000);
        EXPECT_EQ(alloc.get_total_allocated_bytes() - alloc.get_total_freed_bytes() - before, 8000u);
    }
    // The vector's destructor has run at the closing brace, so live bytes are back at the
    // baseline.
    EXPECT_EQ(alloc.get_total_allocated_bytes() - alloc.get_total_freed_bytes(), before);
}

} // namespace
