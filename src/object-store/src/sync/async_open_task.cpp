#include <sync/async_open_task.hpp>

#include <sync/impl/unavailable.hpp>

namespace tessel {

AsyncOpenTask::AsyncOpenTask(std::shared_ptr<_impl::TesselCoordinator>, std::shared_ptr<SyncSession>)
{
    _impl::sync_unavailable("AsyncOpenTask");
}

} // namespace tessel
