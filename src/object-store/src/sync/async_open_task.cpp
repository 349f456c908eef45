/*
 * Waits for a session's download and then hands the caller an unbound handle on the file, or the
 * error that stopped it. Completion and cancellation compete by exchanging the shared session
 * pointer for null: the side that gets the session back ends the task, the other does nothing.
 * Only that winner touches the coordinator afterwards.
 */
#include <sync/async_open_task.hpp>

#include <impl/tessel_coordinator.hpp>
#include <sync/sync_session.hpp>

#include <atomic>
#include <system_error>
#include <utility>

namespace tessel {

AsyncOpenTask::AsyncOpenTask(std::shared_ptr<_impl::TesselCoordinator> coordinator,
                             std::shared_ptr<SyncSession> session)
    : m_coordinator(std::move(coordinator))
    , m_session(std::move(session))
{
}

void AsyncOpenTask::start(Callback callback)
{
    auto session = std::atomic_load(&m_session);
    if (!session)
        return;
    std::shared_ptr<AsyncOpenTask> self = shared_from_this();
    // Capturing `self` keeps the task alive while the wait holds this function, even if the caller
    // drops its own pointer.
    session->wait_for_download_completion([callback = std::move(callback), self](std::error_code error) {
        auto session = std::atomic_exchange(&self->m_session, std::shared_ptr<SyncSession>());
        if (!session)
            return;
        auto coordinator = std::move(self->m_coordinator);
        if (error) {
            callback({}, std::make_exception_ptr(std::system_error(error)));
            return;
        }
        std::shared_ptr<Tessel> tessel;
        try {
            tessel = coordinator->get_unbound_tessel();
        }
        catch (...) {
            callback({}, std::current_exception());
            return;
        }
        callback(ThreadSafeReference<Tessel>(std::move(tessel)), nullptr);
    });
}

void AsyncOpenTask::cancel()
{
    // Taken before the log-out, so a completion that runs from here on finds null and returns
    // without calling back.
    auto session = std::atomic_exchange(&m_session, std::shared_ptr<SyncSession>());
    if (!session)
        return;
    session->log_out();
    m_coordinator = nullptr;
}

std::uint64_t AsyncOpenTask::register_download_progress_notifier(
    std::function<void(std::uint64_t transferred, std::uint64_t transferrable)> callback)
{
    auto session = std::atomic_load(&m_session);
    if (!session)
        return 0;
    return session->register_progress_notifier(std::move(callback), SyncSession::NotifierType::download, false);
}

} // namespace tessel
