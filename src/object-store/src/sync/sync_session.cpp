#include <sync/sync_session.hpp>

#include <sync/impl/unavailable.hpp>

#include <utility>

namespace tessel {

SyncSession::SyncSession(std::string path, SyncConfig config)
    : m_path(std::move(path))
    , m_config(std::move(config))
{
}

void SyncSession::set_sync_transact_callback(std::function<SyncSessionTransactCallback> callback)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sync_transact_callback = std::move(callback);
}

void SyncSession::nonsync_transact_notify(uint64_t)
{
    _impl::sync_unavailable("SyncSession::nonsync_transact_notify");
}

} // namespace tessel
