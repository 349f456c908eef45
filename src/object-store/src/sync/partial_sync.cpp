#include <sync/partial_sync.hpp>

#include <sync/impl/unavailable.hpp>

namespace tessel::partial_sync {

void ensure_result_sets_table(Group&)
{
    _impl::sync_unavailable("partial_sync::ensure_result_sets_table");
}

void update_schema(Tessel&)
{
    _impl::sync_unavailable("partial_sync::update_schema");
}

// Without synchronisation no job is ever taken, so no worker is ever started.
WorkQueue::~WorkQueue() = default;

void WorkQueue::enqueue(std::function<void()>)
{
    _impl::sync_unavailable("partial_sync::WorkQueue::enqueue");
}

} // namespace tessel::partial_sync
