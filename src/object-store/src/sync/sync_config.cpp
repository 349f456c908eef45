#include <sync/sync_config.hpp>

#include <sync/impl/unavailable.hpp>
#include <sync/sync_user.hpp>

#include <stdexcept>
#include <utility>

namespace tessel {

SyncConfig::SyncConfig(std::shared_ptr<SyncUser> user_, std::string reference_url_)
    : user(std::move(user_))
    , reference_url(std::move(reference_url_))
{
    if (reference_url.find("/__partial/") != std::string::npos)
        throw std::invalid_argument("A Tessel URL may not contain the reserved string \"/__partial/\".");
}

std::string SyncConfig::tessel_url() const
{
    // A partial view's URL names this installation, which only the sync
    // client knows.
    if (query_based)
        _impl::sync_unavailable("SyncConfig::tessel_url of a query-based file");
    return reference_url;
}

} // namespace tessel
