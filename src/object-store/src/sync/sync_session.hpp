#ifndef TESSEL_OBJECT_STORE_SYNC_SYNC_SESSION_HPP
#define TESSEL_OBJECT_STORE_SYNC_SYNC_SESSION_HPP

#include <sync/sync_config.hpp>

#include <tessel/group_shared.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace tessel {

class SyncManager;

// What the sync client calls once it has written downloaded changes into the
// file: the versions before and after.
using SyncSessionTransactCallback = void(VersionID old_version, VersionID new_version);

// The synchronisation of one file with its server. Made and shared by the
// sync manager; its members may be called from any thread.
class SyncSession {
public:
    const std::string& path() const noexcept
    {
        return m_path;
    }
    const SyncConfig& config() const noexcept
    {
        return m_config;
    }

    // Replaces the callback given before.
    void set_sync_transact_callback(std::function<SyncSessionTransactCallback> callback);

    // A local commit of `version` waits to be uploaded.
    void nonsync_transact_notify(uint64_t version);

private:
    friend class SyncManager;

    SyncSession(std::string path, SyncConfig config);

    std::mutex m_mutex;
    const std::string m_path;
    const SyncConfig m_config;
    std::function<SyncSessionTransactCallback> m_sync_transact_callback;
};

} // namespace tessel

#endif // TESSEL_OBJECT_STORE_SYNC_SYNC_SESSION_HPP
