#ifndef TESSEL_OBJECT_STORE_SYNC_ASYNC_OPEN_TASK_HPP
#define TESSEL_OBJECT_STORE_SYNC_ASYNC_OPEN_TASK_HPP

#include <memory>

namespace tessel {

namespace _impl {
class TesselCoordinator;
} // namespace _impl
class SyncSession;

// The download of a whole synchronised file before a handle opens it. Shared
// by its caller and the session's completion callback.
class AsyncOpenTask : public std::enable_shared_from_this<AsyncOpenTask> {
public:
    AsyncOpenTask(std::shared_ptr<_impl::TesselCoordinator> coordinator, std::shared_ptr<SyncSession> session);
};

} // namespace tessel

#endif // TESSEL_OBJECT_STORE_SYNC_ASYNC_OPEN_TASK_HPP
