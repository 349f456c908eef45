#ifndef TESSEL_OBJECT_STORE_SYNC_IMPL_SYNC_PROGRESS_NOTIFIER_HPP
#define TESSEL_OBJECT_STORE_SYNC_IMPL_SYNC_PROGRESS_NOTIFIER_HPP

#include <tessel/util/optional.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace tessel::_impl {

// Turns the byte counts a sync client reports for one file into calls of the
// registered progress callbacks. One per sync session. Any thread: m_mutex
// guards every field, and callbacks run after it is released, so they may
// register or unregister callbacks themselves.
class SyncProgressNotifier {
public:
    enum class NotifierType {
        upload = 0,
        download = 1,
    };

    using Callback = std::function<void(std::uint64_t transferred, std::uint64_t transferrable)>;

    // 0 when the callback's work was already done: it has been called once
    // and is not kept.
    std::uint64_t register_callback(Callback notifier, NotifierType direction, bool is_streaming);
    // A token that is not registered, 0 included, is ignored.
    void unregister_callback(std::uint64_t token);

    // The version of the newest local commit: an upload callback registered
    // after it waits for a report that includes it.
    void set_local_version(std::uint64_t version);

    void update(std::uint64_t downloaded, std::uint64_t downloadable, std::uint64_t uploaded,
                std::uint64_t uploadable, std::uint64_t reliable_download_progress, std::uint64_t snapshot_version);

private:
    struct Progress {
        std::uint64_t uploadable;
        std::uint64_t downloadable;
        std::uint64_t uploaded;
        std::uint64_t downloaded;
        std::uint64_t snapshot_version;
    };

    struct NotifierPackage {
        Callback notifier;
        // The target of a callback that ends, fixed by its first report.
        util::Optional<std::uint64_t> captured_transferrable;
        std::uint64_t snapshot_version;
        bool is_streaming;
        bool is_download;

        // The call this report makes; sets `is_expired` when it is the last.
        std::function<void()> create_invocation(const Progress& progress, bool& is_expired);
    };

    std::mutex m_mutex;
    std::uint64_t m_progress_notifier_token = 1;
    std::uint64_t m_local_transaction_version = 0;
    util::Optional<Progress> m_current_progress;
    std::unordered_map<std::uint64_t, NotifierPackage> m_packages;
};

} // namespace tessel::_impl

#endif // TESSEL_OBJECT_STORE_SYNC_IMPL_SYNC_PROGRESS_NOTIFIER_HPP
