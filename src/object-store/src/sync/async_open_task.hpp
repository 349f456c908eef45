#ifndef TESSEL_OBJECT_STORE_SYNC_ASYNC_OPEN_TASK_HPP
#define TESSEL_OBJECT_STORE_SYNC_ASYNC_OPEN_TASK_HPP

#include <shared_tessel.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

namespace tessel {

namespace _impl {
class TesselCoordinator;
} // namespace _impl
class SyncSession;

// Opens a synchronised file once everything the server had when the wait
// began has been downloaded. Made by the coordinator, shared by its caller and
// the session's completion callback; `start`, `cancel` and the progress
// registration from the caller's thread, the callback on the sync client's.
class AsyncOpenTask : public std::enable_shared_from_this<AsyncOpenTask> {
public:
    using Callback = std::function<void(ThreadSafeReference<Tessel>, std::exception_ptr)>;

    AsyncOpenTask(std::shared_ptr<_impl::TesselCoordinator> coordinator, std::shared_ptr<SyncSession> session);

    // The callback gets the opened file, or the error of the download or of
    // opening; it is called at most once, and never after `cancel`.
    void start(Callback callback);
    // Ends the task without calling back and logs the session out.
    void cancel();
    // 0, registering nothing, once the task has ended.
    std::uint64_t register_download_progress_notifier(
        std::function<void(std::uint64_t transferred, std::uint64_t transferrable)> callback);

private:
    std::shared_ptr<_impl::TesselCoordinator> m_coordinator;
    // Null once the task has completed or been cancelled; whoever exchanges
    // it for null owns the end of the task. Touched only atomically.
    std::shared_ptr<SyncSession> m_session;
};

} // namespace tessel

#endif // TESSEL_OBJECT_STORE_SYNC_ASYNC_OPEN_TASK_HPP
