/*
 * Loads the system's reachability functions at run time, reduces their flags to three states and
 * tells a handler when the state changes. One table of function pointers is filled on first use
 * and shared, and the observer tests a pointer before calling through it. Starting records the
 * present status, then attaches the callback and the queue. On the queue, `on_change` reads the
 * status again and calls the handler only if it differs. Stopping detaches both and waits for the
 * queue to drain, which the destructor needs before it frees the queue and the target.
 */
#include <sync/impl/network_reachability.hpp>

#include <sync/partial_sync.hpp>

#include <condition_variable>
#include <mutex>

#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>

namespace tessel::_impl {

namespace {

const char* const framework_path = "/System/Library/Frameworks/SystemConfiguration.framework/SystemConfiguration";

SystemConfiguration load_system_configuration()
{
    // The pointers default to null, so the early return below hands back a table with nothing to
    // call.
    SystemConfiguration service;
    void* handle = ::dlopen(framework_path, RTLD_LAZY);
    if (!handle) {
        ::syslog(LOG_WARNING, "network reachability is not available");
        return service;
    }
    // The handle stays open for the process: the pointers live as long.
    service.create_with_name =
        reinterpret_cast<decltype(service.create_with_name)>(::dlsym(handle, "SCNetworkReachabilityCreateWithName"));
    service.create_with_address = reinterpret_cast<decltype(service.create_with_address)>(
        ::dlsym(handle, "SCNetworkReachabilityCreateWithAddress"));
    service.set_dispatch_queue = reinterpret_cast<decltype(service.set_dispatch_queue)>(
        ::dlsym(handle, "SCNetworkReachabilitySetDispatchQueue"));
    service.set_callback =
        reinterpret_cast<decltype(service.set_callback)>(::dlsym(handle, "SCNetworkReachabilitySetCallback"));
    service.get_flags =
        reinterpret_cast<decltype(service.get_flags)>(::dlsym(handle, "SCNetworkReachabilityGetFlags"));
    // `CFRelease` belongs to CoreFoundation, but `dlsym` on a handle also searches the libraries
    // that one depends on, so a single handle is enough.
    service.release = reinterpret_cast<decltype(service.release)>(::dlsym(handle, "CFRelease"));
    return service;
}

} // namespace

const SystemConfiguration& SystemConfiguration::shared()
{
    // A function-local static is initialised once even when threads race here, so the service is
    // loaded, and its absence logged, at most once.
    static const SystemConfiguration service = load_system_configuration();
    return service;
}

NetworkReachabilityStatus reachability_status_for_flags(SystemConfiguration::Flags flags) noexcept
{
    using SC = SystemConfiguration;
    if (!(flags & SC::reachable))
        return NetworkReachabilityStatus::NotReachable;
    if (flags & SC::connection_required) {
        // Reachable only when the connection comes up by itself with traffic.
        const SC::Flags both = SC::connection_on_traffic | SC::intervention_required;
        // Passes only when on-traffic (0x8) is set and intervention (0x10) is clear. Flags 0xE
        // pass and count as WiFi, while 0x6 and 0x1E end as not reachable.
        if ((flags & both) != SC::connection_on_traffic)
            return NetworkReachabilityStatus::NotReachable;
    }
    return (flags & SC::is_wwan) ? NetworkReachabilityStatus::ReachableViaWWAN
                                 : NetworkReachabilityStatus::ReachableViaWiFi;
}

// The table is held by reference and must outlive the observer. The target stays null when the
// matching create function is missing.
NetworkReachabilityObserver::NetworkReachabilityObserver(util::Optional<std::string> host_name,
                                                         ChangeHandler handler, const SystemConfiguration& service)
    : m_service(service)
    , m_callback_queue(std::make_unique<ReachabilityQueue>("io.tessel.sync.reachability"))
    , m_change_handler(std::move(handler))
{
    if (host_name) {
        if (m_service.create_with_name)
            m_reachability_ref = m_service.create_with_name(nullptr, host_name->c_str());
    }
    else if (m_service.create_with_address) {
        // The zero address stands for the network as a whole.
        sockaddr_in zero_address{};
        zero_address.sin_family = AF_INET;
        m_reachability_ref = m_service.create_with_address(nullptr, reinterpret_cast<const sockaddr*>(&zero_address));
    }
}

NetworkReachabilityObserver::~NetworkReachabilityObserver()
{
    // Must come first: it still uses the queue and the target, and once it returns no callback can
    // reach the members about to go.
    stop_observing();
    m_callback_queue.reset();
    if (m_reachability_ref && m_service.release)
        m_service.release(m_reachability_ref);
}

NetworkReachabilityStatus NetworkReachabilityObserver::reachability_status() const
{
    // A missing function or a failed query counts as not reachable, so callers never see an
    // unknown state.
    SystemConfiguration::Flags flags = 0;
    if (!m_service.get_flags || !m_service.get_flags(m_reachability_ref, &flags))
        return NetworkReachabilityStatus::NotReachable;
    return reachability_status_for_flags(flags);
}

bool NetworkReachabilityObserver::observable() const noexcept
{
    return m_service.set_callback && m_service.set_dispatch_queue;
}

bool NetworkReachabilityObserver::start_observing()
{
    // Read before anything is attached, because afterwards `on_change` uses this field on the
    // queue without a lock.
    m_previous_status = reachability_status();
    // The context carries a bare `this` with no retain or release functions, so observing must
    // stop before the object dies.
    SystemConfiguration::Context context{0, this, nullptr, nullptr, nullptr};
    if (!m_service.set_callback || !m_service.set_callback(m_reachability_ref, &on_change, &context))
        return false;
    return m_service.set_dispatch_queue && m_service.set_dispatch_queue(m_reachability_ref, m_callback_queue.get());
}

void NetworkReachabilityObserver::stop_observing()
{
    // The queue is detached before the callback is cleared, and only then is the queue drained.
    // Never call this from the change handler: it would wait for a job queued behind itself.
    if (m_service.set_dispatch_queue)
        m_service.set_dispatch_queue(m_reachability_ref, nullptr);
    if (m_service.set_callback)
        m_service.set_callback(m_reachability_ref, nullptr, nullptr);
    // An empty job run to its end: a callback under way has finished.
    std::mutex mutex;
    std::condition_variable cv;
    bool drained = false;
    m_callback_queue->enqueue([&] {
        std::lock_guard<std::mutex> lock(mutex);
        drained = true;
        cv.notify_one();
    });
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers a job that ran before the wait began as well as spurious wake-ups. The
    // job refers to these locals, so leaving earlier would let it touch dead objects.
    cv.wait(lock, [&] {
        return drained;
    });
}

void NetworkReachabilityObserver::on_change(SystemConfiguration::Target, SystemConfiguration::Flags, void* info)
{
    auto& self = *static_cast<NetworkReachabilityObserver*>(info);
    const NetworkReachabilityStatus status = self.reachability_status();
    // Different flags can give the same status: going from 0x2 to 0xE stays WiFi and is not
    // reported, while a switch from WiFi to WWAN is.
    if (status == self.m_previous_status)
        return;
    self.m_change_handler(status);
    self.m_previous_status = status;
}

} // namespace tessel::_impl
