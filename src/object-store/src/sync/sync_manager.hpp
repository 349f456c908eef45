#ifndef TESSEL_OBJECT_STORE_SYNC_SYNC_MANAGER_HPP
#define TESSEL_OBJECT_STORE_SYNC_SYNC_MANAGER_HPP

#include <tessel/util/optional.hpp>

#include <memory>
#include <string>

namespace tessel {

struct SyncConfig;
class SyncSession;

// The process's synchronisation: its sessions, users and files. One for the
// process, made on first use; any thread.
class SyncManager {
public:
    static SyncManager& shared();

    // The session of `path`, made with the sync client on first use; a new
    // session gets `force_client_resync`.
    std::shared_ptr<SyncSession> get_session(const std::string& path, const SyncConfig& config,
                                             bool force_client_resync = false);

    // Where files moved aside go: `custom_directory` under the sync root, or
    // the default recovery directory.
    std::string recovery_directory_path(util::Optional<std::string> custom_directory = util::none) const;

private:
    SyncManager() = default;
};

} // namespace tessel

#endif // TESSEL_OBJECT_STORE_SYNC_SYNC_MANAGER_HPP
