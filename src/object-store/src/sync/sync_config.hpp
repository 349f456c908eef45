#ifndef TESSEL_OBJECT_STORE_SYNC_SYNC_CONFIG_HPP
#define TESSEL_OBJECT_STORE_SYNC_SYNC_CONFIG_HPP

#include <tessel/sync/client.hpp>
#include <tessel/util/optional.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>

namespace tessel {

class SyncUser;
class SyncSession;

namespace sync {
// Rewrites downloaded changesets; opaque to the object store, which only
// compares configurations by the transformer they share.
class Transformer;
class ChangesetCooker;
} // namespace sync

// What closing a file's last handle does to its session.
enum class SessionStopPolicy : std::int32_t {
    immediately = 0,
    never = 1,
    after_upload = 2,
};

// What a client-reset error does to the local file.
enum class ClientResyncMode : std::uint8_t {
    recover = 0,
    discard = 1,
    manual = 2,
};

// An error a session hands to the error handler.
struct SyncError {
    std::error_code error_code;
    std::string message;
    bool is_fatal = false;
    // "ORIGINAL_FILE_PATH" and "RECOVERY_FILE_PATH" when a session moved the file aside.
    std::unordered_map<std::string, std::string> user_info;
    // Set for an error of a category the client does not know.
    bool is_unrecognized_by_client = false;

    static constexpr const char* c_original_file_path_key = "ORIGINAL_FILE_PATH";
    static constexpr const char* c_recovery_file_path_key = "RECOVERY_FILE_PATH";

    SyncError() = default;
    SyncError(std::error_code error_code, std::string message, bool is_fatal)
        : error_code(error_code)
        , message(std::move(message))
        , is_fatal(is_fatal)
    {
    }

    // Whether the server asks for the file to be reset to its state.
    bool is_client_reset_requested() const;
};

using SyncBindSessionHandler =
    std::function<void(const std::string& path, const struct SyncConfig& config, std::shared_ptr<SyncSession>)>;
using SyncSessionErrorHandler = std::function<void(std::shared_ptr<SyncSession>, SyncError)>;
using SSLVerifyCallback = std::function<bool(const std::string& server_address, std::uint16_t server_port,
                                             const char* pem_data, std::size_t pem_size, int preverify_ok,
                                             int depth)>;

// How one file synchronises: whose it is, where its server copy lives and how
// the local file is kept. A plain value, copied member-wise into every session.
struct SyncConfig {
    using ProxyConfig = sync::Session::Config::ProxyConfig;

    std::shared_ptr<SyncUser> user;
    std::string reference_url;
    SessionStopPolicy stop_policy = SessionStopPolicy::after_upload;
    SyncBindSessionHandler bind_handler;
    SyncSessionErrorHandler error_handler;
    std::shared_ptr<sync::ChangesetCooker> changeset_cooker;
    std::shared_ptr<sync::Transformer> transformer;
    util::Optional<std::array<char, 64>> encryption_key;
    bool validate_ssl = true;
    util::Optional<std::string> ssl_trust_certificate_path;
    SSLVerifyCallback ssl_verify_callback;
    util::Optional<ProxyConfig> proxy_config;
    bool query_based = false;
    util::Optional<std::string> custom_query_based_sync_identifier;
    bool cancel_waits_on_nonfatal_error = false;
    // Whether the session opens the file once with its sync history first.
    bool validate_sync_history = true;
    util::Optional<std::string> authorization_header_name;
    std::map<std::string, std::string> custom_http_headers;
    util::Optional<std::string> url_prefix;
    // Under the sync root; the default directory when none is given.
    util::Optional<std::string> recovery_directory;
    ClientResyncMode client_resync_mode = ClientResyncMode::recover;

    // Throws std::invalid_argument when `reference_url` holds the reserved
    // "/__partial/"; a URL assigned later is not checked.
    SyncConfig(std::shared_ptr<SyncUser> user, std::string reference_url);

    // The URL the session binds to: the reference URL, or for a query-based
    // file the URL of this installation's partial view of it.
    std::string tessel_url() const;

    // This installation's and this user's name for a partial view: the
    // lowercase hex SHA-1 of the client UUID, "/" and the user's local identity.
    static std::string partial_sync_identifier(const SyncUser& user);
};

namespace _impl {
// The identifier of one installation (`client_uuid`) and user: 40 lowercase
// hex digits of the SHA-1 of the UUID, "/" and the user's local identity.
std::string partial_sync_identifier(const std::string& client_uuid, const std::string& local_identity);
} // namespace _impl

} // namespace tessel

#endif // TESSEL_OBJECT_STORE_SYNC_SYNC_CONFIG_HPP
