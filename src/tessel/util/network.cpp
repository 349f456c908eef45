/*
 * Runs asynchronous sockets, timers, name lookups and posted handlers on one event loop thread,
 * over epoll and an eventfd. An operation moves from where it waits (a descriptor's suspended
 * queue, the timer queue, the resolver's queue or the post queue) to the completed queue, from
 * which Service::Impl::run executes it. Posts, triggers, stops and finished lookups may come from
 * other threads: they change state under the service mutex, then signal the wakeup pipe. Ready
 * flags in each descriptor decide whether an operation is tried at once or suspended until epoll
 * reports a new edge.
 */
#include <tessel/util/network.hpp>

#include <tessel/util/backtrace.hpp>
#include <tessel/util/error_category.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <optional>
#include <ostream>
#include <system_error>
#include <thread>
#include <vector>

namespace tessel::util::network {

// --- Addresses and endpoints ---

Address::Address() noexcept
{
    // Zeroing the whole union makes the default address the IPv4 wildcard 0.0.0.0.
    std::memset(&m_union, 0, sizeof m_union);
}

Address::Address(const in_addr& addr) noexcept
    : Address()
{
    m_union.m_ip_v4 = addr;
}

Address::Address(const in6_addr& addr, std::uint32_t scope_id) noexcept
    : Address()
{
    m_union.m_ip_v6 = addr;
    m_scope_id = scope_id;
    m_is_ip_v6 = true;
}

bool operator==(const Address& a, const Address& b) noexcept
{
    if (a.m_is_ip_v6 != b.m_is_ip_v6)
        return false;
    if (a.m_is_ip_v6)
        return std::memcmp(&a.m_union.m_ip_v6, &b.m_union.m_ip_v6, sizeof(in6_addr)) == 0 &&
               a.m_scope_id == b.m_scope_id;
    return a.m_union.m_ip_v4.s_addr == b.m_union.m_ip_v4.s_addr;
}

std::ostream& operator<<(std::ostream& out, const Address& address)
{
    // INET6_ADDRSTRLEN leaves room for the longest text of either family. The scope is not
    // printed: fe80::1 with scope 2 comes out as fe80::1, so unequal addresses can print the same.
    char buffer[INET6_ADDRSTRLEN];
    const char* text = address.is_ip_v6() ? inet_ntop(AF_INET6, &address.ip_v6(), buffer, sizeof buffer)
                                          : inet_ntop(AF_INET, &address.ip_v4(), buffer, sizeof buffer);
    if (!text)
        throw std::system_error(error::make_error_code(errno));
    return out << text;
}

Endpoint::Endpoint() noexcept
{
    std::memset(&m_sockaddr_union, 0, sizeof m_sockaddr_union);
    // This already serves the IPv4 case; the address constructor below overwrites the family for
    // IPv6 alone.
    m_sockaddr_union.m_ip_v4.sin_family = AF_INET;
}

Endpoint::Endpoint(const Address& address, port_type port) noexcept
    : Endpoint()
{
    if (address.is_ip_v6()) {
        m_protocol = StreamProtocol::ip_v6();
        m_sockaddr_union.m_ip_v6.sin6_family = AF_INET6;
        m_sockaddr_union.m_ip_v6.sin6_addr = address.ip_v6();
        m_sockaddr_union.m_ip_v6.sin6_scope_id = address.scope_id();
        // Ports are kept in network byte order, as the system calls want them: 8080 (0x1F90) is
        // stored as the bytes 1F 90, and port() turns it back.
        m_sockaddr_union.m_ip_v6.sin6_port = htons(port);
    }
    else {
        m_sockaddr_union.m_ip_v4.sin_addr = address.ip_v4();
        m_sockaddr_union.m_ip_v4.sin_port = htons(port);
    }
}

Endpoint::Endpoint(const StreamProtocol& protocol, port_type port) noexcept
    : Endpoint(protocol.is_ip_v6() ? Address(in6addr_any) : Address(), port)
{
    // The delegated constructor chose a protocol from the address family alone. The caller's may
    // carry its own socket type and protocol number, so it is put in last.
    m_protocol = protocol;
}

Address Endpoint::address() const noexcept
{
    if (m_protocol.is_ip_v6())
        return Address(m_sockaddr_union.m_ip_v6.sin6_addr, m_sockaddr_union.m_ip_v6.sin6_scope_id);
    return Address(m_sockaddr_union.m_ip_v4.sin_addr);
}

Endpoint::port_type Endpoint::port() const noexcept
{
    return ntohs(m_protocol.is_ip_v6() ? m_sockaddr_union.m_ip_v6.sin6_port : m_sockaddr_union.m_ip_v4.sin_port);
}

Endpoint::List::List(std::size_t size)
    : m_endpoints(new Endpoint[size])
    , m_size(size)
{
}

// --- Resolve errors ---

namespace {

struct ResolveErrorTexts : UnknownErrorText {
    static constexpr const char* name = "tessel.util.network.resolve";
    static constexpr int first = int(ResolveErrors::host_not_found);
    static constexpr const char* texts[] = {
        "Host not found (authoritative)",
        "Host not found (non-authoritative)",
        "The query is valid but does not have associated address data",
        "A non-recoverable error occurred",
        "The service is not supported for the given socket type",
        "The socket type is not supported",
    };
};

} // unnamed namespace

const std::error_category& resolve_error_category() noexcept
{
    return TableErrorCategory<ResolveErrorTexts>::get();
}

// --- The service ---

namespace {

using clock = std::chrono::steady_clock;

// Wakes the loop from other threads. Never holds more than one signal,
// however many posts arrive.
class WakeupPipe {
public:
    WakeupPipe()
    {
        // An eventfd holds a counter: a write adds to it, a read returns it and resets it to zero.
        // Being nonblocking, a call that could not go through would fail its assertion rather than
        // hang.
        m_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_fd == -1)
            throw std::system_error(error::make_error_code(errno));
    }
    ~WakeupPipe() noexcept
    {
        ::close(m_fd);
    }
    int read_fd() const noexcept
    {
        return m_fd;
    }

    // Any thread.
    void signal() noexcept
    {
        // The flag and the counter change together under the mutex, so m_signalled is false
        // exactly while the counter is 0. The write therefore never meets a full counter, and a
        // second signal before the acknowledgement costs no system call.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_signalled) {
            std::uint64_t one = 1;
            ssize_t n = ::write(m_fd, &one, sizeof one);
            TESSEL_ASSERT(n == ssize_t(sizeof one));
            m_signalled = true;
        }
    }

    // Loop thread, when the reactor reports the pipe readable.
    void acknowledge_signal() noexcept
    {
        // A signal that comes after the flag is cleared writes again and so wakes the next wait.
        // The loop looks at the post queue after this acknowledgement, so a post whose signal was
        // merged into this one is still found.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_signalled) {
            std::uint64_t value;
            ssize_t n = ::read(m_fd, &value, sizeof value);
            TESSEL_ASSERT(n == ssize_t(sizeof value));
            m_signalled = false;
        }
    }

private:
    int m_fd = -1;
    std::mutex m_mutex;
    bool m_signalled = false;
};

// One wait takes in at most 4 polls of 256 events, 1024 in all, before operations advance.
constexpr int g_max_events = 256;
constexpr int g_max_polls = 4;
// One day is 86,400,000 ms, which fits the int that epoll_wait takes. A later deadline is reached
// by waiting again.
constexpr std::chrono::seconds g_max_wait{86400};

} // unnamed namespace

// The readiness side of the loop: one epoll instance with every socket
// registered once, edge triggered, for both directions. Loop thread only,
// except the wakeup pipe's `signal`.
class EpollReactor {
public:
    using IoOper = Service::IoOper;
    using Descriptor = Service::Descriptor;
    template <class T>
    using OperQueue = Service::OperQueue<T>;

    EpollReactor()
        : m_events(new epoll_event[g_max_events]())
    {
        m_epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
        if (m_epoll_fd == -1)
            throw std::system_error(error::make_error_code(errno));
        epoll_event event = {};
        // Level triggered, unlike the sockets: a signal that has not been read yet is reported
        // again by the next wait.
        event.events = EPOLLIN;
        event.data.ptr = nullptr; // marks the wakeup pipe
        if (::epoll_ctl(m_epoll_fd, EPOLL_CTL_ADD, m_wakeup_pipe.read_fd(), &event) == -1) {
            // errno is saved before close can change it. The epoll descriptor is closed by hand,
            // since the destructor does not run for an object whose constructor throws.
            int err = errno;
            ::close(m_epoll_fd);
            throw std::system_error(error::make_error_code(err));
        }
    }
    ~EpollReactor() noexcept
    {
        m_active_ops.clear();
        ::close(m_epoll_fd);
    }

    WakeupPipe& wakeup_pipe() noexcept
    {
        return m_wakeup_pipe;
    }
    std::size_t num_operations() const noexcept
    {
        return m_num_operations;
    }

    // Throws std::system_error, with nothing queued, when the descriptor
    // cannot be registered.
    void add_oper(Descriptor& desc, IoOper* op, Want want)
    {
        if (!desc.m_is_registered) {
            epoll_event event = {};
            // With edge triggering epoll reports the change to ready, not the lasting state, so
            // the ready flags must remember it until a system call says EAGAIN. A descriptor that
            // is ready when it is added is reported by the next wait, so an earlier change is not
            // lost.
            event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
            // epoll hands this pointer back with each event, so a Descriptor must keep its address
            // while it is registered.
            event.data.ptr = &desc;
            if (::epoll_ctl(m_epoll_fd, EPOLL_CTL_ADD, desc.m_fd, &event) == -1)
                throw std::system_error(error::make_error_code(errno));
            desc.m_is_registered = true;
        }
        // In a direction known to be ready the operation becomes active at once, because no
        // further edge may come to release it. Otherwise it waits in the descriptor's queue for
        // the edge.
        switch (want) {
            case Want::read:
                if (desc.m_read_ready)
                    m_active_ops.push_back(op);
                else
                    desc.m_suspended_read_ops.push_back(op);
                break;
            case Want::write:
                if (desc.m_write_ready)
                    m_active_ops.push_back(op);
                else
                    desc.m_suspended_write_ops.push_back(op);
                break;
            case Want::nothing:
                TESSEL_ASSERT(false);
        }
        // Counts suspended and active operations alike. While it is not 0 the loop has something
        // to wait for; it drops by one when an operation moves to a completed queue.
        ++m_num_operations;
    }

    void cancel_incomplete_io_ops(Descriptor& desc, OperQueue<Service::AsyncOper>& completed) noexcept
    {
        // This takes out the suspended operations only. Those already in m_active_ops stay there
        // until advance_active_ops sees that they are canceled, so the caller must mark operations
        // canceled before it calls this.
        for (auto* queue : {&desc.m_suspended_read_ops, &desc.m_suspended_write_ops}) {
            while (IoOper* op = queue->pop_front()) {
                completed.push_back(op);
                --m_num_operations;
            }
        }
    }

    void unregister_descriptor(Descriptor& desc) noexcept
    {
        epoll_event event = {};
        int ret = ::epoll_ctl(m_epoll_fd, EPOLL_CTL_DEL, desc.m_fd, &event);
        TESSEL_ASSERT(ret == 0);
        desc.m_is_registered = false;
    }

    // Waits until some I/O operation completes (true), the wakeup pipe
    // interrupts (`interrupted`), or the deadline passes.
    bool wait_and_advance(const std::optional<clock::time_point>& deadline, bool& interrupted,
                          OperQueue<Service::AsyncOper>& completed)
    {
        // The first wait takes place even when operations are active, then with a zero timeout, so
        // that new edges and wakeups are noticed before the work goes on.
        if (wait_and_process(deadline)) {
            interrupted = true;
            return false;
        }
        for (;;) {
            advance_active_ops(completed);
            if (!completed.empty())
                return true;
            if (deadline && clock::now() >= *deadline)
                return false;
            // Steps were made but nothing completed. While operations remain active this only
            // polls; once all are suspended it blocks until the next event or the deadline.
            if (wait_and_process(deadline)) {
                interrupted = true;
                return false;
            }
        }
    }

private:
    // One wait for events; true when the wakeup pipe was among them.
    bool wait_and_process(const std::optional<clock::time_point>& deadline)
    {
        int timeout_ms;
        if (!m_active_ops.empty()) {
            timeout_ms = 0;
        }
        else if (!deadline) {
            timeout_ms = int(std::chrono::milliseconds(g_max_wait).count());
        }
        else {
            auto now = clock::now();
            if (now >= *deadline) {
                timeout_ms = 0;
            }
            else {
                auto left = std::min<clock::duration>(*deadline - now, g_max_wait);
                // Rounded up: a deadline under a millisecond away must still
                // block, not spin.
                timeout_ms = int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
            }
        }
        bool woken = false;
        for (int poll = 0; poll < g_max_polls; ++poll) {
            int n = ::epoll_wait(m_epoll_fd, m_events.get(), g_max_events, timeout_ms);
            if (n == -1) {
                // A signal handler cut the wait short. It counts as a wait without events: the
                // caller checks the deadline and waits again with a newly computed timeout.
                if (errno == EINTR)
                    return false;
                throw std::system_error(error::make_error_code(errno));
            }
            for (int i = 0; i < n; ++i) {
                const epoll_event& event = m_events[i];
                if (!event.data.ptr) {
                    m_wakeup_pipe.acknowledge_signal();
                    woken = true;
                    continue;
                }
                // No handler runs between epoll_wait and the end of this walk, so a descriptor
                // named by an event cannot be closed in the meantime.
                Descriptor& desc = *static_cast<Descriptor*>(event.data.ptr);
                TESSEL_ASSERT(desc.m_fd != -1);
                // An error or hang-up marks both directions ready. The suspended operations then
                // meet the error in their own system call and complete with it, rather than wait
                // for an edge that may not come.
                if (event.events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
                    if (!desc.m_write_ready) {
                        desc.m_write_ready = true;
                        m_active_ops.push_back(desc.m_suspended_write_ops);
                    }
                }
                if (event.events & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
                    if (!desc.m_read_ready) {
                        desc.m_read_ready = true;
                        m_active_ops.push_back(desc.m_suspended_read_ops);
                    }
                    if (event.events & (EPOLLRDHUP | EPOLLHUP))
                        desc.m_imminent_end_of_input = true;
                }
            }
            // A batch that is not full has emptied the ready list. After a full one of 256 there
            // may be more, which the next poll fetches without blocking.
            if (woken || n < g_max_events)
                break;
            timeout_ms = 0;
        }
        return woken;
    }

    // Lets every active operation make one step; those that can go on are
    // retried after the next zero-timeout poll.
    void advance_active_ops(OperQueue<Service::AsyncOper>& completed) noexcept
    {
        // Operations that can go on are collected apart, so each gets one step per round and a
        // busy socket cannot hold up the others.
        OperQueue<IoOper> still_active;
        while (IoOper* op = m_active_ops.pop_front()) {
            // Completed without another step, since its socket may have been closed after the
            // cancellation.
            if (op->is_canceled()) {
                completed.push_back(op);
                --m_num_operations;
                continue;
            }
            // The step may clear a ready flag through read_some or write_some, and may ask for the
            // other direction than the one it waited for. If the flag of the wanted direction is
            // still set, the operation stays active; if EAGAIN cleared it, the operation is
            // suspended until the next edge.
            Want want = op->proceed();
            switch (want) {
                case Want::nothing:
                    TESSEL_ASSERT(op->is_complete());
                    completed.push_back(op);
                    --m_num_operations;
                    break;
                case Want::read: {
                    Descriptor& desc = op->descriptor();
                    if (desc.m_read_ready)
                        still_active.push_back(op);
                    else
                        desc.m_suspended_read_ops.push_back(op);
                    break;
                }
                case Want::write: {
                    Descriptor& desc = op->descriptor();
                    if (desc.m_write_ready)
                        still_active.push_back(op);
                    else
                        desc.m_suspended_write_ops.push_back(op);
                    break;
                }
                default:
                    TESSEL_ASSERT(false);
            }
        }
        m_active_ops.push_back(still_active);
    }

    std::unique_ptr<epoll_event[]> m_events;
    int m_epoll_fd = -1;
    // I/O operations that may proceed now.
    OperQueue<IoOper> m_active_ops;
    // Handed to the reactor and not yet completed, wherever they wait.
    std::size_t m_num_operations = 0;
    WakeupPipe m_wakeup_pipe;
};

// Lock order: the service mutex before the wakeup pipe's mutex.
class Service::Impl {
public:
    explicit Impl(Service& service)
        : m_service(service)
    {
        m_timer_queue.reserve(8);
    }

    ~Impl() noexcept
    {
        {
            // The resolver thread is stopped and joined before the queues are emptied, since it
            // uses them and the wakeup pipe. A lookup in progress is not interrupted: the join
            // waits for it, and the thread posts it back before it acts on the flag, so the post
            // queue holds it when it is cleared.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop_resolver_thread = true;
            m_resolver_cond.notify_all();
        }
        if (m_resolver_thread.joinable())
            m_resolver_thread.join();
        m_post_queue.clear();
        m_resolve_queue.clear();
        if (m_cached_post_block)
            free_block(m_cached_post_block);
        // recycle asserts that the operation has been orphaned: no timer object may still own a
        // wait that is queued when the service goes.
        for (WaitOperBase* op : m_timer_queue)
            op->recycle();
        m_completed_queue.clear();
    }

    void run()
    {
        // Each round takes over the posted operations, waits if there is nothing to execute, then
        // executes until the completed queue is empty. What a handler posts waits for the next
        // round, while an operation it starts that completes at once joins the current one. A stop
        // takes effect between rounds, so the rest of the batch still executes.
        for (;;) {
            bool resolves_pending;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_stopped)
                    return;
                m_completed_queue.push_back(m_post_queue);
                // Read under the same lock as the posts, so a lookup shows up either here as
                // pending or in the post queue as finished. One that finishes later signals the
                // pipe, which ends the wait.
                resolves_pending = m_resolve_in_progress || !m_resolve_queue.empty();
            }
            if (m_completed_queue.empty() && !wait_for_completions(resolves_pending))
                return;
            while (AsyncOper* op = m_completed_queue.pop_front())
                op->recycle_and_execute();
        }
    }

    void stop() noexcept
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopped)
                return;
            // Nothing clears this again, so from now on run returns as soon as it looks at the
            // flag.
            m_stopped = true;
        }
        m_reactor.wakeup_pipe().signal();
    }

    void post(PostOperConstr constr, std::size_t size, void* handler)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            void* addr;
            // One spare block is kept from earlier posts, holding an UnusedOper as a placeholder.
            // When it is reused its full size is passed on: a 96-byte block that takes a 40-byte
            // operation still counts as 96 when it comes back.
            if (m_cached_post_block && m_cached_post_block->allocated_size() >= size) {
                size = m_cached_post_block->allocated_size();
                addr = m_cached_post_block;
                m_cached_post_block->~AsyncOper();
                m_cached_post_block = nullptr;
            }
            else {
                addr = ::operator new(size);
            }
            PostOperBase* op;
            try {
                // Nothing is queued yet if this throws, so only the raw memory has to be given
                // back. The mutex is held and is not recursive, so constr must not call post or
                // stop on this service.
                op = constr(addr, size, *this, handler);
            }
            catch (...) {
                ::operator delete(addr);
                throw;
            }
            m_post_queue.push_back(op);
        }
        m_reactor.wakeup_pipe().signal();
    }

    void recycle_post_oper(PostOperBase* op) noexcept
    {
        // The size is read before the destructor ends the object, and the UnusedOper then carries
        // it. After the swap, block is the one to free, or null if the cache was empty: with 64
        // bytes cached and 96 returned, 96 stays and 64 goes.
        std::size_t size = op->allocated_size();
        op->~PostOperBase();
        AsyncOper* block = new (op) UnusedOper(size);
        {
            // The larger of the two blocks stays for the next post.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_cached_post_block || m_cached_post_block->allocated_size() < size)
                std::swap(block, m_cached_post_block);
        }
        if (block)
            free_block(block);
    }

    void trigger_exec(TriggerExecOperBase& op) noexcept
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // An operation in use is not queued twice, so several triggers before the flag is
            // reset lead to one execution. The reference added below belongs to the queue and
            // keeps the operation alive if its Trigger is destroyed meanwhile.
            if (op.in_use())
                return;
            op.set_in_use(true);
            op.add_ref();
            m_post_queue.push_back(&op);
        }
        m_reactor.wakeup_pipe().signal();
    }

    void reset_trigger_exec(TriggerExecOperBase& op) noexcept
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        op.set_in_use(false);
    }

    void add_wait_oper(WaitOperBase* op)
    {
        // Descending by expiry, so the earliest is at the back; among equal
        // expiries the one added first stays nearer the back and fires first.
        auto i = std::lower_bound(m_timer_queue.begin(), m_timer_queue.end(), op->expiration_time(),
                                  [](const WaitOperBase* a, clock::time_point t) {
                                      return a->expiration_time() > t;
                                  });
        // Adding b with expiry 20 to the expiries 30, 20 (a), 10 gives 30, 20 (b), 20 (a), 10:
        // after the 10, a fires before b.
        m_timer_queue.insert(i, op);
    }

    void cancel_wait_oper(WaitOperBase* op) noexcept
    {
        // The binary search narrows the queue to the waits with the same expiry, and the pointer
        // then picks the right one. The wait must still be queued. It moves to the completed
        // queue, so its handler runs from the loop.
        auto p = std::equal_range(m_timer_queue.begin(), m_timer_queue.end(), op,
                                  [](const WaitOperBase* a, const WaitOperBase* b) {
                                      return a->expiration_time() > b->expiration_time();
                                  });
        auto i = std::find(p.first, p.second, op);
        TESSEL_ASSERT(i != p.second);
        m_timer_queue.erase(i);
        m_completed_queue.push_back(op);
    }

    void add_resolve_oper(ResolveOperBase* op)
    {
        // The thread starts before the lookup is queued, so a failure to
        // start it leaves nothing behind that the caller releases.
        if (!m_resolver_thread.joinable()) {
            try {
                m_resolver_thread = std::thread([this] {
                    resolver_thread();
                });
            }
            catch (std::system_error& e) {
                throw std::system_error(e.code(), "thread constructor failed");
            }
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_resolve_queue.push_back(op);
        m_resolver_cond.notify_all();
    }

    void cancel_resolve_oper(ResolveOperBase* op) noexcept
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        TESSEL_ASSERT(op->m_in_use);
        TESSEL_ASSERT(!op->m_canceled);
        // Set under the mutex because the resolver thread reads it there. The operation is not
        // taken out of its queue but comes back through the post queue like the others; a lookup
        // already running goes on to its end.
        op->m_canceled = true;
    }

    void add_completed_oper(AsyncOper* op) noexcept
    {
        m_completed_queue.push_back(op);
    }

    EpollReactor& reactor() noexcept
    {
        return m_reactor;
    }

    static void free_block(AsyncOper* op) noexcept
    {
        op->~AsyncOper();
        ::operator delete(op);
    }

private:
    // Waits for timers, I/O and posts; false when nothing is left to wait
    // for (and `run` returns).
    bool wait_for_completions(bool resolves_pending)
    {
        for (;;) {
            if (process_timers(clock::now()))
                return true;
            // Posts do not count here: run has just taken them over, and later ones interrupt the
            // wait. Without a timer, an I/O operation or a lookup, run therefore returns.
            if (!resolves_pending && m_reactor.num_operations() == 0 && m_timer_queue.empty())
                return false;
            std::optional<clock::time_point> deadline;
            // The back of the queue expires first. Once its time has passed, wait_and_advance
            // returns false and the next turn expires it.
            if (!m_timer_queue.empty())
                deadline = m_timer_queue.back()->expiration_time();
            bool interrupted = false;
            if (m_reactor.wait_and_advance(deadline, interrupted, m_completed_queue))
                return true;
            // Back to the post queue, which may hold the stop or the lookup
            // the loop waited for.
            if (interrupted)
                return true;
        }
    }

    bool process_timers(clock::time_point now) noexcept
    {
        bool any_expired = false;
        // A timer due exactly now has expired. The walk goes from the earliest expiry and ends at
        // the first one still ahead, so timers complete in order of expiry.
        while (!m_timer_queue.empty() && !(now < m_timer_queue.back()->expiration_time())) {
            WaitOperBase* op = m_timer_queue.back();
            TESSEL_ASSERT(op->in_use());
            TESSEL_ASSERT(!op->is_complete());
            op->expire();
            m_timer_queue.pop_back();
            m_completed_queue.push_back(op);
            any_expired = true;
        }
        return any_expired;
    }

    void resolver_thread() noexcept
    {
        ResolveOperBase* finished = nullptr;
        for (;;) {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Posting the lookup and clearing m_resolve_in_progress happen under one hold of the
            // mutex. If the flag were cleared in an earlier hold, run could see neither a pending
            // lookup nor a post, and return too early.
            if (finished) {
                m_post_queue.push_back(finished);
                finished = nullptr;
                m_reactor.wakeup_pipe().signal();
            }
            m_resolve_in_progress = false;
            m_resolver_cond.wait(lock, [this] {
                return !m_resolve_queue.empty() || m_stop_resolver_thread;
            });
            if (m_stop_resolver_thread)
                return;
            ResolveOperBase* op = static_cast<ResolveOperBase*>(m_resolve_queue.pop_front());
            m_resolve_in_progress = true;
            bool canceled = op->m_canceled;
            // The lookup may block for long, so it runs without the mutex. Until it is posted
            // back, this thread alone fills in its results.
            lock.unlock();
            // A lookup canceled while queued is posted back unresolved and
            // executes as aborted.
            if (!canceled)
                op->complete();
            finished = op;
        }
    }

    Service& m_service;
    EpollReactor m_reactor;
    // Loop thread only.
    OperQueue<AsyncOper> m_completed_queue;
    std::vector<WaitOperBase*> m_timer_queue;

    std::mutex m_mutex;
    // Guarded by m_mutex.
    AsyncOper* m_cached_post_block = nullptr;
    OperQueue<AsyncOper> m_resolve_queue;
    OperQueue<AsyncOper> m_post_queue;
    bool m_stopped = false;
    bool m_stop_resolver_thread = false;
    bool m_resolve_in_progress = false;
    std::condition_variable m_resolver_cond;

    std::thread m_resolver_thread;
};

Service::Service()
    : m_impl(std::make_unique<Impl>(*this))
{
}

// Defaulted here rather than in the class, because destroying the unique_ptr needs the complete
// Impl.
Service::~Service() noexcept = default;

void Service::run()
{
    m_impl->run();
}

void Service::stop() noexcept
{
    m_impl->stop();
}

void Service::do_post(PostOperConstr constr, std::size_t size, void* handler)
{
    m_impl->post(constr, size, handler);
}

void Service::OwnersOperDeleter::operator()(AsyncOper* op) const noexcept
{
    // An operation still in use cannot be freed, as a queue or the resolver thread may hold it. It
    // is cut off from its owner instead, and its block is freed when it is recycled. An idle block
    // is freed now.
    if (op->in_use())
        op->orphan();
    else
        Impl::free_block(op);
}

void Service::recycle_block(AsyncOper* op, bool orphaned) noexcept
{
    // Without an owner the block is freed. Otherwise the owner's pointer must stay valid, so an
    // UnusedOper takes the place of the old operation in the same memory and keeps its size for
    // reuse.
    if (orphaned) {
        Impl::free_block(op);
        return;
    }
    std::size_t size = op->allocated_size();
    op->~AsyncOper();
    new (op) UnusedOper(size);
}

void Service::recycle_post_oper(Impl& impl, PostOperBase* op) noexcept
{
    impl.recycle_post_oper(op);
}

void Service::trigger_exec(Impl& impl, TriggerExecOperBase& op) noexcept
{
    impl.trigger_exec(op);
}

void Service::reset_trigger_exec(Impl& impl, TriggerExecOperBase& op) noexcept
{
    impl.reset_trigger_exec(op);
}

void Service::add_wait_oper(Impl& impl, WaitOperBase* op)
{
    impl.add_wait_oper(op);
}

void Service::cancel_wait_oper(Impl& impl, WaitOperBase* op) noexcept
{
    impl.cancel_wait_oper(op);
}

void Service::add_resolve_oper(Impl& impl, ResolveOperBase* op)
{
    impl.add_resolve_oper(op);
}

void Service::cancel_resolve_oper(Impl& impl, ResolveOperBase* op) noexcept
{
    impl.cancel_resolve_oper(op);
}

void Service::add_completed_oper(Impl& impl, AsyncOper* op) noexcept
{
    impl.add_completed_oper(op);
}

void Service::UnusedOper::recycle_and_execute()
{
    // An UnusedOper only marks a free block and remembers its size. It must not be queued or
    // marked in use, so reaching this or the two calls below means that rule was broken.
    TESSEL_ASSERT(false);
}

void Service::UnusedOper::recycle() noexcept
{
    TESSEL_ASSERT(false);
}

void Service::UnusedOper::orphan() noexcept
{
    TESSEL_ASSERT(false);
}

void Service::PostOperBase::recycle() noexcept
{
    Impl::free_block(this);
}

void Service::PostOperBase::orphan() noexcept
{
    // Posted operations have no owner.
    TESSEL_ASSERT(false);
}

void Service::WaitOperBase::recycle() noexcept
{
    TESSEL_ASSERT(!m_timer); // orphaned
    recycle_block(this, true);
}

void Service::WaitOperBase::orphan() noexcept
{
    m_timer = nullptr;
}

void Service::TriggerExecOperBase::recycle() noexcept
{
    TESSEL_ASSERT(!m_service); // orphaned
    // Drops the queue's reference, taken in trigger_exec. The Trigger drops its own in its
    // destructor.
    release();
}

void Service::TriggerExecOperBase::orphan() noexcept
{
    TESSEL_ASSERT(m_service);
    m_service = nullptr;
}

// --- Descriptors ---

Service::Descriptor::~Descriptor() noexcept
{
    if (is_open())
        close();
}

void Service::Descriptor::assign(int fd) noexcept
{
    TESSEL_ASSERT(m_fd == -1);
    m_fd = fd;
    // A new descriptor starts out blocking, unregistered and not known to be ready, whatever the
    // previous one left in these flags.
    m_in_blocking_mode = true;
    m_read_ready = false;
    m_write_ready = false;
    m_imminent_end_of_input = false;
    m_is_registered = false;
}

void Service::Descriptor::close() noexcept
{
    TESSEL_ASSERT(is_open());
    // Done while the number is still open, as EPOLL_CTL_DEL requires. A registration left behind
    // could live on through a duplicate of the descriptor and keep delivering a pointer to this
    // object.
    if (m_is_registered)
        m_service_impl.reactor().unregister_descriptor(*this);
    int ret = ::close(m_fd);
    // EBADF means the number was closed behind the socket's back, and may
    // already name another file.
    TESSEL_ASSERT(ret == 0 || errno != EBADF);
    m_fd = -1;
}

void Service::Descriptor::ensure_nonblocking_mode()
{
    if (!m_in_blocking_mode)
        return;
    // The present flags are read first, so that adding O_NONBLOCK keeps the others.
    int flags = ::fcntl(m_fd, F_GETFL, 0);
    if (flags == -1 || ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK) == -1)
        throw std::system_error(error::make_error_code(errno));
    m_in_blocking_mode = false;
}

std::size_t Service::Descriptor::read_some(char* buffer, std::size_t size, std::error_code& ec) noexcept
{
    // In nonblocking mode an unset flag means that the last call met EAGAIN or that epoll has not
    // reported yet, so the system call is left out. In blocking mode the call is made regardless
    // and may wait.
    if (!m_in_blocking_mode && !m_read_ready) {
        ec = error::resource_unavailable_try_again;
        return 0;
    }
    ssize_t ret;
    do {
        ret = ::recv(m_fd, buffer, size, 0);
    } while (ret == -1 && errno == EINTR);
    if (ret > 0) {
        TESSEL_ASSERT(std::size_t(ret) <= size);
        // Kept set after a short read too: if the socket is drained, the next call finds out by
        // EAGAIN.
        m_read_ready = true;
        ec = std::error_code();
        return std::size_t(ret);
    }
    if (ret == 0) {
        // End of input lasts, so the direction stays ready and a later read reports it again
        // without waiting for an edge.
        m_read_ready = true;
        ec = MiscExtErrors::end_of_input;
        return 0;
    }
    int err = errno;
    // EAGAIN alone clears the flag, as a new edge follows it. After other errors no edge need
    // come, and an operation suspended then could wait for good.
    m_read_ready = (err != EAGAIN && err != EWOULDBLOCK);
    ec = error::make_error_code(err);
    return 0;
}

std::size_t Service::Descriptor::write_some(const char* data, std::size_t size, std::error_code& ec) noexcept
{
    if (!m_in_blocking_mode && !m_write_ready) {
        ec = error::resource_unavailable_try_again;
        return 0;
    }
    ssize_t ret;
    do {
        // MSG_NOSIGNAL makes writing to a closed connection fail with EPIPE; the SIGPIPE sent
        // otherwise ends the process by default.
        ret = ::send(m_fd, data, size, MSG_NOSIGNAL);
    } while (ret == -1 && errno == EINTR);
    if (ret >= 0) {
        TESSEL_ASSERT(std::size_t(ret) <= size);
        m_write_ready = true;
        ec = std::error_code();
        return std::size_t(ret);
    }
    int err = errno;
    m_write_ready = (err != EAGAIN && err != EWOULDBLOCK);
    if (err == EPROTOTYPE)
        err = EPIPE;
    ec = error::make_error_code(err);
    return 0;
}

void Service::Descriptor::add_initiated_oper(IoOper* op, Want want)
{
    if (want == Want::nothing) {
        TESSEL_ASSERT(op->is_complete());
        // Even an operation that completed at once goes through the queue, so its handler runs
        // from run and not inside the call that started it.
        m_service_impl.add_completed_oper(op);
        return;
    }
    TESSEL_ASSERT(!op->is_complete());
    m_service_impl.reactor().add_oper(*this, op, want);
}

void Service::Descriptor::cancel_incomplete_io_ops() noexcept
{
    OperQueue<AsyncOper> completed;
    m_service_impl.reactor().cancel_incomplete_io_ops(*this, completed);
    while (AsyncOper* op = completed.pop_front())
        m_service_impl.add_completed_oper(op);
}

// --- Sockets ---

SocketBase::~SocketBase() noexcept
{
    if (is_open())
        close();
}

void SocketBase::open(const StreamProtocol& protocol, std::error_code& ec)
{
    // An open socket counts as misuse and throws even here, while failures of the system call go
    // to ec.
    if (is_open())
        throw ExceptionWithBacktrace<std::runtime_error>("Socket is already open");
    // Close-on-exec from the start: no window in which a fork could inherit it.
    int fd = ::socket(protocol.m_family, protocol.m_socktype | SOCK_CLOEXEC, protocol.m_protocol);
    if (fd == -1) {
        ec = error::make_error_code(errno);
        return;
    }
    m_desc.assign(fd);
    m_protocol = protocol;
    ec = std::error_code();
}

void SocketBase::open(const StreamProtocol& protocol)
{
    std::error_code ec;
    open(protocol, ec);
    if (ec)
        throw std::system_error(ec);
}

void SocketBase::set_option(Option option, const void* value, socklen_t size, std::error_code& ec)
{
    int level, name;
    linger linger_value;
    switch (option) {
        case Option::reuse_address:
            level = SOL_SOCKET;
            name = SO_REUSEADDR;
            break;
        case Option::linger:
            level = SOL_SOCKET;
            name = SO_LINGER;
            // A number of seconds turns lingering on for that long.
            if (size == socklen_t(sizeof(int))) {
                // A plain int of seconds is told from a ready-made linger structure by its size, 4
                // bytes against 8 on Linux. value is then pointed at linger_value, which is
                // declared outside the switch so that it lives until setsockopt has read it.
                int seconds;
                std::memcpy(&seconds, value, sizeof seconds);
                linger_value.l_onoff = 1;
                linger_value.l_linger = seconds;
                value = &linger_value;
                size = socklen_t(sizeof linger_value);
            }
            break;
        case Option::no_delay:
            level = IPPROTO_TCP;
            name = TCP_NODELAY;
            break;
        default:
            TESSEL_ASSERT(false);
            return;
    }
    if (::setsockopt(m_desc.native_handle(), level, name, value, size) == -1) {
        ec = error::make_error_code(errno);
        return;
    }
    ec = std::error_code();
}

Endpoint SocketBase::local_endpoint(std::error_code& ec) const
{
    Endpoint endpoint;
    endpoint.m_protocol = m_protocol;
    // Goes in as the room available and comes back as the length the system used, which is then
    // checked against the address structure of m_protocol.
    socklen_t size = socklen_t(sizeof endpoint.m_sockaddr_union);
    if (::getsockname(m_desc.native_handle(), &endpoint.m_sockaddr_union.m_base, &size) == -1) {
        ec = error::make_error_code(errno);
        return endpoint;
    }
    socklen_t expected = m_protocol.is_ip_v4() ? socklen_t(sizeof(Endpoint::sockaddr_ip_v4_type))
                                               : socklen_t(sizeof(Endpoint::sockaddr_ip_v6_type));
    if (size != expected)
        throw ExceptionWithBacktrace<std::runtime_error>("Unexpected local address length");
    ec = std::error_code();
    return endpoint;
}

Endpoint SocketBase::local_endpoint() const
{
    std::error_code ec;
    Endpoint endpoint = local_endpoint(ec);
    if (ec)
        throw std::system_error(ec);
    return endpoint;
}

void SocketBase::cancel() noexcept
{
    // Both slots are marked canceled before the reactor is called, because it empties both queues
    // of the descriptor. An operation that is already complete sits in the completed queue, and
    // for it the mark is enough.
    bool any_incomplete = false;
    for (Service::OwnersOperPtr* slot : {&m_read_oper, &m_write_oper}) {
        Service::AsyncOper* op = slot->get();
        if (op && op->in_use() && !op->is_canceled()) {
            op->cancel();
            if (!op->is_complete())
                any_incomplete = true;
        }
    }
    if (any_incomplete)
        m_desc.cancel_incomplete_io_ops();
}

void SocketBase::close() noexcept
{
    if (!is_open())
        return;
    // Cancelling first takes this socket's operations out of the descriptor's queues, so none is
    // left suspended on a descriptor that has gone.
    cancel();
    m_desc.close();
}

Socket& SocketBase::lowest_layer() noexcept
{
    return static_cast<Socket&>(*this);
}

std::size_t Socket::do_read_some_async(std::error_code& ec, Want& want, char* buffer, std::size_t size) noexcept
{
    std::size_t n = read_some(buffer, size, ec);
    // One system call per step: the loop comes back while the socket stays
    // readable.
    want = Want::read;
    // Not being ready is no failure for an asynchronous operation. It sees no bytes and no error,
    // and the ready flag that read_some cleared makes the reactor suspend it.
    if (n == 0 && ec == error::resource_unavailable_try_again)
        ec = std::error_code();
    return n;
}

std::size_t Socket::do_write_some_async(std::error_code& ec, Want& want, const char* data, std::size_t size) noexcept
{
    std::size_t n = write_some(data, size, ec);
    want = Want::write;
    if (n == 0 && ec == error::resource_unavailable_try_again)
        ec = std::error_code();
    return n;
}

Want Socket::ConnectOperBase::initiate(const Endpoint& endpoint)
{
    Socket& socket = *m_socket;
    // A connect occupies the write slot, since the socket turns writable when connecting ends.
    TESSEL_ASSERT(this == socket.m_write_oper.get());
    if (!socket.is_open()) {
        socket.open(endpoint.protocol(), m_error_code);
        if (m_error_code) {
            set_is_complete(true);
            return Want::nothing;
        }
    }
    // Must come before connect, which would otherwise block the loop thread until the attempt is
    // decided.
    socket.ensure_nonblocking_mode();
    int ret = ::connect(socket.native_handle(), endpoint.data(), endpoint.size());
    if (ret == 0) {
        set_is_complete(true);
        return Want::nothing;
    }
    int err = errno;
    // An interrupted connect goes on in the background, as one in progress.
    if (err == EINPROGRESS || err == EALREADY || err == EINTR)
        return Want::write;
    m_error_code = error::make_error_code(err);
    set_is_complete(true);
    return Want::nothing;
}

Want Socket::ConnectOperBase::proceed() noexcept
{
    TESSEL_ASSERT(!is_complete());
    // Becoming writable only says that connecting has ended; SO_ERROR says how. It is 0 for
    // success, else the errno of the failure, such as ECONNREFUSED. Either way this one step
    // completes the operation.
    int pending = 0;
    socklen_t size = socklen_t(sizeof pending);
    if (::getsockopt(m_socket->native_handle(), SOL_SOCKET, SO_ERROR, &pending, &size) == -1)
        m_error_code = error::make_error_code(errno);
    else if (pending != 0)
        m_error_code = error::make_error_code(pending);
    set_is_complete(true);
    return Want::nothing;
}

// --- Read-ahead buffer ---

bool ReadAheadBuffer::read(char*& curr, const char* end, int delim, std::error_code& ec) noexcept
{
    // Moves what is buffered into the caller's range; false asks for more input, true means the
    // read is over. With "ab\ncd" buffered, delimiter '\n' and room for 10, "ab" is copied here
    // and the delimiter below, and "cd" stays. With no delimiter, all 5 bytes are taken and the
    // result is false.
    std::size_t n = std::min(std::size_t(m_end - m_begin), std::size_t(end - curr));
    const char* taken_end = m_begin + n;
    if (delim != -1) {
        const char* found = std::find(m_begin, m_begin + n, char(delim));
        taken_end = found;
    }
    std::size_t taken = std::size_t(taken_end - m_begin);
    if (taken != 0) {
        std::memcpy(curr, m_begin, taken);
        curr += taken;
        m_begin += taken;
    }
    if (curr != end) {
        if (m_begin == m_end)
            return false;
        // Only a delimited read stops short of a full buffer with bytes left:
        // the next one is the delimiter.
        *curr++ = *m_begin++;
        return true;
    }
    // The delimiter needs room as well: with "ab\n" buffered and room for 2, the range is full
    // after "ab" and the read ends with this error.
    if (delim != -1)
        ec = MiscExtErrors::delim_not_found;
    return true;
}

// --- Resolver ---

namespace {

// Whether the host has an IPv4 or IPv6 address on any interface, loopback
// included (the system's own address-configured rule leaves loopback out, and
// would fail every lookup on a host with nothing else).
void configured_families(bool& ip_v4, bool& ip_v6)
{
    ip_v4 = ip_v6 = false;
    ifaddrs* list;
    if (::getifaddrs(&list) == -1) {
        // If the interfaces cannot be listed, both families are assumed, so the lookup is not
        // narrowed.
        ip_v4 = ip_v6 = true;
        return;
    }
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface may be listed without an address.
        if (!i->ifa_addr)
            continue;
        if (i->ifa_addr->sa_family == AF_INET)
            ip_v4 = true;
        if (i->ifa_addr->sa_family == AF_INET6)
            ip_v6 = true;
    }
    ::freeifaddrs(list);
}

} // unnamed namespace

Endpoint::List make_endpoint_list(const addrinfo* results, std::error_code& ec)
{
    // Counted first, because a List gets its size when it is made. Both passes apply the same
    // family test, so j stays below n.
    std::size_t n = 0;
    for (const addrinfo* i = results; i; i = i->ai_next) {
        if (i->ai_family == AF_INET || i->ai_family == AF_INET6)
            ++n;
    }
    if (n == 0) {
        // Callers take a successful lookup to yield at least one endpoint.
        ec = ResolveErrors::no_data;
        return Endpoint::List();
    }
    Endpoint::List list(n);
    std::size_t j = 0;
    for (const addrinfo* i = results; i; i = i->ai_next) {
        if (i->ai_family != AF_INET && i->ai_family != AF_INET6)
            continue;
        Endpoint& endpoint = list[j++];
        endpoint.m_protocol = {i->ai_family, i->ai_socktype, i->ai_protocol};
        std::size_t size = i->ai_family == AF_INET ? sizeof(Endpoint::sockaddr_ip_v4_type)
                                                   : sizeof(Endpoint::sockaddr_ip_v6_type);
        TESSEL_ASSERT(std::size_t(i->ai_addrlen) == size);
        std::memcpy(&endpoint.m_sockaddr_union, i->ai_addr, size);
    }
    ec = std::error_code();
    return list;
}

std::error_code map_lookup_error(int eai, int err) noexcept
{
    // EAI_ADDRFAMILY and EAI_NODATA are not in POSIX, hence the tests for them. Both become
    // host_not_found; no_data is set by make_endpoint_list for a lookup that succeeds without a
    // usable address.
    switch (eai) {
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY:
#endif
#ifdef EAI_NODATA
        case EAI_NODATA:
#endif
        case EAI_NONAME:
            return ResolveErrors::host_not_found;
        case EAI_AGAIN:
            return ResolveErrors::host_not_found_try_again;
        case EAI_FAIL:
            return ResolveErrors::no_recovery;
        case EAI_SERVICE:
            return ResolveErrors::service_not_found;
        case EAI_SOCKTYPE:
            return ResolveErrors::socket_type_not_supported;
        case EAI_BADFLAGS:
            return error::invalid_argument;
        case EAI_FAMILY:
            return error::address_family_not_supported;
        case EAI_MEMORY:
            return error::no_memory;
        case EAI_SYSTEM:
            // resolve sets errno to 0 before the lookup, so 0 here means that the system left no
            // reason.
            if (err != 0)
                return error::make_error_code(err);
            return make_error_code_misc();
    }
    return make_error_code_misc();
}

Endpoint::List Resolver::resolve(const Query& query, std::error_code& ec)
{
    addrinfo hints = {};
    hints.ai_flags = query.m_flags;
    hints.ai_family = query.m_protocol.m_family;
    hints.ai_socktype = query.m_protocol.m_socktype;
    hints.ai_protocol = query.m_protocol.m_protocol;
    // The flag is not passed on; its effect is produced here instead. On a host with IPv4
    // addresses only, the family becomes AF_INET; with both families or neither it stays open. A
    // family chosen by the caller is kept.
    if ((hints.ai_flags & AI_ADDRCONFIG) && hints.ai_family == AF_UNSPEC) {
        hints.ai_flags &= ~AI_ADDRCONFIG;
        bool ip_v4, ip_v6;
        configured_families(ip_v4, ip_v6);
        if (ip_v4 != ip_v6)
            hints.ai_family = ip_v4 ? AF_INET : AF_INET6;
    }
    else {
        hints.ai_flags &= ~AI_ADDRCONFIG;
    }
    // getaddrinfo wants null, not an empty string, for a host or service that is left out.
    const char* host = query.m_host.empty() ? nullptr : query.m_host.c_str();
    const char* service = query.m_service.empty() ? nullptr : query.m_service.c_str();
    addrinfo* results = nullptr;
    errno = 0;
    int ret = ::getaddrinfo(host, service, &hints, &results);
    if (ret != 0) {
        ec = map_lookup_error(ret, errno);
        return Endpoint::List();
    }
    // Frees the results on each way out, also when building the list throws.
    struct Free {
        addrinfo* results;
        ~Free()
        {
            ::freeaddrinfo(results);
        }
    } free_results{results};
    return make_endpoint_list(results, ec);
}

void Service::ResolveOperBase::complete() noexcept
{
    // Runs on the resolver thread without the service mutex. An exception leaving this noexcept
    // function would end the process, so lack of memory becomes an error code and the operation
    // still completes.
    try {
        m_endpoints = Resolver::resolve(m_query, m_error_code);
    }
    catch (std::bad_alloc&) {
        m_error_code = error::no_memory;
    }
    set_is_complete(true);
}

void Resolver::cancel() noexcept
{
    Service::AsyncOper* op = m_resolve_oper.get();
    // Idle and already canceled operations are passed over, as cancel_resolve_oper asserts that it
    // gets neither.
    if (op && op->in_use() && !op->is_canceled())
        Service::cancel_resolve_oper(m_service.impl(), static_cast<Service::ResolveOperBase*>(op));
}

// --- Timers ---

DeadlineTimer::clock::time_point DeadlineTimer::expiration(std::chrono::nanoseconds delay)
{
    clock::time_point now = clock::now();
    using rep = clock::duration::rep;
    rep now_ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // Subtracting keeps the test itself from overflowing: with the clock at 100 ns, the longest
    // delay accepted is the maximum less 100. A zero or negative delay passes and gives a time
    // already reached, so the timer expires at the loop's next look.
    if (delay.count() > 0 && delay.count() > std::numeric_limits<rep>::max() - now_ticks)
        throw ExceptionWithBacktrace<std::overflow_error>("Expiration time overflow");
    return now + std::chrono::duration_cast<clock::duration>(delay);
}

void DeadlineTimer::cancel() noexcept
{
    Service::AsyncOper* op = m_wait_oper.get();
    if (!op || !op->in_use() || op->is_canceled())
        return;
    op->cancel();
    // A wait that has expired already is in the completed queue, where the mark is enough;
    // cancel_wait_oper would not find it among the timers and would fail its assertion.
    if (!op->is_complete())
        Service::cancel_wait_oper(m_service.impl(), static_cast<Service::WaitOperBase*>(op));
}

// --- Triggers ---

Trigger::~Trigger() noexcept
{
    if (m_exec_oper) {
        // The operation is cut off from the service before this reference is dropped. If it is
        // queued, the queue's own reference keeps it until the loop reaches it.
        m_exec_oper->orphan();
        m_exec_oper->release();
    }
}

void Trigger::trigger() noexcept
{
    TESSEL_ASSERT(m_exec_oper);
    TESSEL_ASSERT(m_service);
    Service::trigger_exec(m_service->impl(), *m_exec_oper);
}

} // namespace tessel::util::network
