#include <sync/partial_sync.hpp>

#include <sync/impl/unavailable.hpp>

#include <chrono>
#include <system_error>

namespace tessel::partial_sync {

void ensure_result_sets_table(Group&)
{
    _impl::sync_unavailable("partial_sync::ensure_result_sets_table");
}

void update_schema(Tessel&)
{
    _impl::sync_unavailable("partial_sync::update_schema");
}

namespace {
constexpr auto idle_window = std::chrono::milliseconds(500);
}

WorkQueue::~WorkQueue()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_cv.notify_one();
    if (m_thread.joinable())
        m_thread.join();
}

void WorkQueue::enqueue(std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(std::move(job));
        if (m_stopped) {
            // The old worker released the mutex right after marking itself
            // stopped, so this join cannot wait on us.
            if (m_thread.joinable())
                m_thread.join();
            try {
                m_thread = std::thread([this] { worker(); });
            }
            catch (const std::system_error& e) {
                throw std::system_error(e.code(), "thread constructor failed");
            }
            m_stopped = false;
        }
    }
    m_cv.notify_one();
}

void WorkQueue::worker()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        const auto deadline = std::chrono::steady_clock::now() + idle_window;
        while (m_queue.empty() && !m_stopping) {
            if (m_cv.wait_until(lock, deadline) == std::cv_status::timeout && m_queue.empty() && !m_stopping) {
                m_stopped = true;
                return;
            }
        }
        if (m_stopping)
            break;
        std::vector<std::function<void()>> batch;
        batch.swap(m_queue);
        lock.unlock();
        for (auto& job : batch)
            job();
        batch.clear();
        lock.lock();
    }
    m_stopped = true;
}

} // namespace tessel::partial_sync
