#ifndef TESSEL_OBJECT_STORE_SYNC_IMPL_NETWORK_REACHABILITY_HPP
#define TESSEL_OBJECT_STORE_SYNC_IMPL_NETWORK_REACHABILITY_HPP

#include <tessel/util/optional.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct sockaddr;

namespace tessel {
namespace partial_sync {
class WorkQueue;
} // namespace partial_sync

namespace _impl {

// The queue reachability callbacks run on, one at a time.
using ReachabilityQueue = partial_sync::WorkQueue;

enum class NetworkReachabilityStatus : std::int32_t {
    NotReachable = 0,
    ReachableViaWiFi = 1,
    ReachableViaWWAN = 2,
};

// The reachability service, loaded at run time: each function is null when the
// service or the symbol is missing. On this platform the service does not
// exist; the loader warns once to the system log and leaves all five null.
struct SystemConfiguration {
    // An opaque target of the service.
    using Target = const void*;
    using Flags = std::uint32_t;
    using Callback = void (*)(Target target, Flags flags, void* info);
    struct Context {
        long version;
        void* info;
        const void* (*retain)(const void*);
        void (*release)(const void*);
        const void* (*copy_description)(const void*);
    };

    static constexpr Flags reachable = 0x2;
    static constexpr Flags connection_required = 0x4;
    static constexpr Flags connection_on_traffic = 0x8;
    static constexpr Flags intervention_required = 0x10;
    static constexpr Flags is_wwan = 0x40000;

    Target (*create_with_name)(const void* allocator, const char* host_name) = nullptr;
    Target (*create_with_address)(const void* allocator, const sockaddr* address) = nullptr;
    bool (*set_dispatch_queue)(Target target, ReachabilityQueue* queue) = nullptr;
    bool (*set_callback)(Target target, Callback callback, Context* context) = nullptr;
    bool (*get_flags)(Target target, Flags* flags) = nullptr;
    void (*release)(Target target) = nullptr;

    // Made once, on first use, by loading the service.
    static const SystemConfiguration& shared();
};

// The status the flags stand for.
NetworkReachabilityStatus reachability_status_for_flags(SystemConfiguration::Flags flags) noexcept;

// Watches whether the network as a whole (or a host) can be reached, and
// calls the handler on its serial queue when the status changes. Owned by the
// sync client holder; constructed not observing.
class NetworkReachabilityObserver {
public:
    using ChangeHandler = std::function<void(NetworkReachabilityStatus)>;

    NetworkReachabilityObserver(util::Optional<std::string> host_name, ChangeHandler handler,
                                const SystemConfiguration& service = SystemConfiguration::shared());
    ~NetworkReachabilityObserver();
    NetworkReachabilityObserver(const NetworkReachabilityObserver&) = delete;
    NetworkReachabilityObserver& operator=(const NetworkReachabilityObserver&) = delete;

    // Whether this platform has the service at all: where it does not,
    // reachability is simply not observed, which is no failure.
    bool observable() const noexcept;
    // True only when the callback and the queue were both attached.
    bool start_observing();
    // When it returns, no callback runs any more.
    void stop_observing();

    NetworkReachabilityStatus reachability_status() const;

private:
    static void on_change(SystemConfiguration::Target target, SystemConfiguration::Flags flags, void* info);

    const SystemConfiguration& m_service;
    SystemConfiguration::Target m_reachability_ref = nullptr;
    // Touched on the queue and in `start_observing` only.
    NetworkReachabilityStatus m_previous_status = NetworkReachabilityStatus::NotReachable;
    std::unique_ptr<ReachabilityQueue> m_callback_queue;
    ChangeHandler m_change_handler;
};

} // namespace _impl
} // namespace tessel

#endif // TESSEL_OBJECT_STORE_SYNC_IMPL_NETWORK_REACHABILITY_HPP
