#ifndef TESSEL_OBJECT_STORE_SYNC_SYNC_CONFIG_HPP
#define TESSEL_OBJECT_STORE_SYNC_SYNC_CONFIG_HPP

#include <tessel/util/optional.hpp>

#include <array>
#include <memory>
#include <string>

namespace tessel {

class SyncUser;

namespace sync {
// Rewrites downloaded changesets; opaque to the object store, which only
// compares configurations by the transformer they share.
class Transformer;
} // namespace sync

// How one file synchronises: whose it is, where its server copy lives and how
// the local file is kept. A plain value, copied into every session.
struct SyncConfig {
    std::shared_ptr<SyncUser> user;
    std::string reference_url;
    std::shared_ptr<sync::Transformer> transformer;
    util::Optional<std::array<char, 64>> encryption_key;
    bool query_based = false;
    // Whether the session opens the file once with its sync history first.
    bool validate_sync_history = true;
    // Under the sync root; the default directory when none is given.
    util::Optional<std::string> recovery_directory;

    // Throws std::invalid_argument when `reference_url` holds the reserved
    // "/__partial/".
    SyncConfig(std::shared_ptr<SyncUser> user, std::string reference_url);

    // The URL the session binds to: the reference URL, or for a query-based
    // file the URL of this installation's partial view of it.
    std::string tessel_url() const;
};

} // namespace tessel

#endif // TESSEL_OBJECT_STORE_SYNC_SYNC_CONFIG_HPP
