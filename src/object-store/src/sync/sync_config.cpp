/*
 * Picks out the sync errors that call for a client reset and derives the URL a file binds to. For
 * a query-based file, tessel_url() extends the reference URL with a custom identifier, or with the
 * user's identity and a hash of the client UUID and local identity. The hash needs SyncManager
 * configured with metadata, because client_uuid() asserts otherwise.
 */
#include <sync/sync_config.hpp>

#include <sync/sync_manager.hpp>
#include <sync/sync_user.hpp>

#include <tessel/sync/protocol.hpp>
#include <tessel/util/sha1.hpp>
#include <tessel/util/to_string.hpp>

#include <stdexcept>
#include <utility>

namespace tessel {

bool SyncError::is_client_reset_requested() const
{
    // The same number can mean something else in another category, so the value is cast to
    // ProtocolError only after this check.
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
    // One trailing slash is dropped to avoid a double slash: "/a/" with the custom identifier "x"
    // gives "/a/__partial/x".
    if (!base.empty() && base.back() == '/')
        base.pop_back();
    if (custom_query_based_sync_identifier)
        return util::format("%1/__partial/%2", base, *custom_query_based_sync_identifier);
    return util::format("%1/__partial/%2/%3", base, user->identity(), partial_sync_identifier(*user));
}

std::string SyncConfig::partial_sync_identifier(const SyncUser& user)
{
    return _impl::partial_sync_identifier(SyncManager::shared().client_uuid(), user.local_identity());
}

std::string _impl::partial_sync_identifier(const std::string& client_uuid, const std::string& local_identity)
{
    std::string text = client_uuid + "/" + local_identity;
    unsigned char digest[20];
    util::sha1(text.data(), text.size(), digest);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(40);
    for (unsigned char b : digest) {
        // High half first: the byte 0xa3 adds "a3", and 20 bytes give 40 digits.
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

} // namespace tessel
