#include <sync/partial_sync.hpp>

#include <results.hpp>
#include <shared_tessel.hpp>
#include <sync/impl/unavailable.hpp>

#include <stdexcept>

namespace tessel::partial_sync {

void ensure_result_sets_table(Group&)
{
    _impl::sync_unavailable("partial_sync::ensure_result_sets_table");
}

void update_schema(Tessel&)
{
    _impl::sync_unavailable("partial_sync::update_schema");
}

Subscription subscribe(const Results& results, SubscriptionOptions)
{
    if (!results.get_tessel() || !results.get_tessel()->is_query_based())
        throw std::logic_error("A Subscription can only be created in a Query-based Tessel.");
    _impl::sync_unavailable("partial_sync::subscribe");
}

// Without synchronisation no job is ever taken, so no worker is ever started.
WorkQueue::~WorkQueue() = default;

void WorkQueue::enqueue(std::function<void()>)
{
    _impl::sync_unavailable("partial_sync::WorkQueue::enqueue");
}

} // namespace tessel::partial_sync
