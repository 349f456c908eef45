#include <sync/sync_config.hpp>

#include <sync/impl/unavailable.hpp>
#include <sync/sync_user.hpp>

#include <tessel/sync/protocol.hpp>
#include <tessel/util/to_string.hpp>

#include <stdexcept>
#include <utility>

namespace tessel {

bool SyncError::is_client_reset_requested() const
{
    if (error_code.category() != sync::protocol_error_category())
        return false;
    switch (sync::ProtocolError(error_code.value())) {
        case sync::ProtocolError::bad_server_file_ident:
        case sync::ProtocolError::bad_client_file_ident:
        case sync::ProtocolError::bad_server_version:
        case sync::ProtocolError::diverging_histories:
        case sync::ProtocolError::client_file_expired:
            return true;
        default:
            return false;
    }
}

SyncConfig::SyncConfig(std::shared_ptr<SyncUser> user_, std::string reference_url_)
    : user(std::move(user_))
    , reference_url(std::move(reference_url_))
{
    if (reference_url.find("/__partial/") != std::string::npos)
        throw std::invalid_argument("A Tessel URL may not contain the reserved string \"/__partial/\".");
}

std::string SyncConfig::tessel_url() const
{
    if (!query_based)
        return reference_url;
    std::string base = reference_url;
    if (!base.empty() && base.back() == '/')
        base.pop_back();
    if (custom_query_based_sync_identifier)
        return util::format("%1/__partial/%2", base, *custom_query_based_sync_identifier);
    // A partial view's URL names this installation, which only the sync
    // manager knows.
    _impl::sync_unavailable("SyncConfig::tessel_url of a query-based file");
}

} // namespace tessel
