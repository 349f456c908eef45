#include <sync/sync_manager.hpp>

#include <sync/impl/unavailable.hpp>
#include <sync/sync_config.hpp>
#include <sync/sync_session.hpp>

namespace tessel {

SyncManager& SyncManager::shared()
{
    static SyncManager manager;
    return manager;
}

void SyncManager::configure(SyncClientConfig config)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config = std::move(config);
}

SyncClientConfig SyncManager::client_config() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_config;
}

// Until sessions exist nobody is logged in and no session is active.
std::vector<std::shared_ptr<SyncUser>> SyncManager::all_logged_in_users() const
{
    return {};
}

std::shared_ptr<SyncSession> SyncManager::get_existing_active_session(const std::string&) const
{
    return nullptr;
}

void SyncManager::reset_for_testing()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config = SyncClientConfig();
}

std::shared_ptr<SyncSession> SyncManager::get_session(const std::string&, const SyncConfig&, bool)
{
    _impl::sync_unavailable("SyncManager::get_session");
}

std::string SyncManager::client_uuid() const
{
    _impl::sync_unavailable("SyncManager::client_uuid");
}

std::string SyncManager::recovery_directory_path(util::Optional<std::string>) const
{
    _impl::sync_unavailable("SyncManager::recovery_directory_path");
}

} // namespace tessel
