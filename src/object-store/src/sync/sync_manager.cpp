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

std::shared_ptr<SyncSession> SyncManager::get_session(const std::string&, const SyncConfig&, bool)
{
    _impl::sync_unavailable("SyncManager::get_session");
}

std::string SyncManager::recovery_directory_path(util::Optional<std::string>) const
{
    _impl::sync_unavailable("SyncManager::recovery_directory_path");
}

} // namespace tessel
