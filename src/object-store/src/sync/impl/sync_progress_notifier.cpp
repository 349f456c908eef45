/*
 * Turns transfer counts reported by a sync client into progress callback invocations. Each report
 * that passes the reliability check is stored, then offered to every registered package; a new
 * registration is measured at once against the stored report, if there is one. Both paths build
 * the calls under the mutex and make them after releasing it. One-shot callbacks leave the map
 * when their target is reached, while streaming ones stay until unregistered.
 */
#include "sync/impl/sync_progress_notifier.hpp"

#include <vector>

namespace tessel::_impl {

std::function<void()> SyncProgressNotifier::NotifierPackage::create_invocation(const Progress& progress,
                                                                               bool& is_expired)
{
    // The early return below leaves `is_expired` untouched, so callers must pass it in as false.
    std::uint64_t transferrable;
    if (is_streaming) {
        transferrable = is_download ? progress.downloadable : progress.uploadable;
    }
    else if (captured_transferrable) {
        transferrable = *captured_transferrable;
    }
    else {
        // A report from before the commit that was current at registration
        // does not count that commit yet: wait for one that does.
        if (!is_download && snapshot_version > progress.snapshot_version)
            return [] {};
        transferrable = is_download ? progress.downloadable : progress.uploadable;
        // Fixing the target lets a one-shot callback end even while more data keeps arriving.
        // Registered at 40 of 100 bytes, it keeps 100; a later report of 120 of 150 calls it with
        // (120, 100) and expires it.
        captured_transferrable = transferrable;
    }
    std::uint64_t transferred = is_download ? progress.downloaded : progress.uploaded;
    is_expired = !is_streaming && transferred >= transferrable;
    // The closure owns a copy of the callback, so it stays callable after its package is erased.
    return [notifier = notifier, transferred, transferrable] {
        notifier(transferred, transferrable);
    };
}

std::uint64_t SyncProgressNotifier::register_callback(Callback notifier, NotifierType direction, bool is_streaming)
{
    std::function<void()> invocation;
    std::uint64_t token;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Tokens start at 1, which leaves 0 free to mean that nothing was kept.
        token = m_progress_notifier_token++;
        NotifierPackage package{std::move(notifier), util::none, m_local_transaction_version, is_streaming,
                                direction == NotifierType::download};
        if (m_current_progress) {
            bool expired = false;
            invocation = package.create_invocation(*m_current_progress, expired);
            if (expired)
                token = 0;
            else
                m_packages.emplace(token, std::move(package));
        }
        else {
            m_packages.emplace(token, std::move(package));
        }
    }
    // Empty when no report has been stored yet; the callback then first runs from update().
    if (invocation)
        invocation();
    return token;
}

void SyncProgressNotifier::unregister_callback(std::uint64_t token)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_packages.erase(token);
}

void SyncProgressNotifier::set_local_version(std::uint64_t version)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_local_transaction_version = version;
}

void SyncProgressNotifier::update(std::uint64_t downloaded, std::uint64_t downloadable, std::uint64_t uploaded,
                                  std::uint64_t uploadable, std::uint64_t reliable_download_progress,
                                  std::uint64_t snapshot_version)
{
    // Until the client knows its download progress reliably, its figures
    // would make one-shot callbacks finish early.
    if (reliable_download_progress == 0)
        return;

    std::vector<std::function<void()>> invocations;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_current_progress = Progress{uploadable, downloadable, uploaded, downloaded, snapshot_version};
        for (auto it = m_packages.begin(); it != m_packages.end();) {
            bool expired = false;
            invocations.push_back(it->second.create_invocation(*m_current_progress, expired));
            if (expired)
                it = m_packages.erase(it);
            else
                ++it;
        }
    }
    for (auto& invocation : invocations)
        invocation();
}

} // namespace tessel::_impl
