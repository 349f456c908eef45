#ifndef TESSEL_UTIL_NETWORK_HPP
#define TESSEL_UTIL_NETWORK_HPP

#include <tessel/util/assert.hpp>
#include <tessel/util/basic_system_errors.hpp>
#include <tessel/util/misc_ext_errors.hpp>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

namespace tessel::util::network {

class Service;
class SocketBase;
class Socket;
class Resolver;
class DeadlineTimer;
class Trigger;
class ReadAheadBuffer;
class EpollReactor;

// An IPv4 or IPv6 address, the part of an endpoint that names a host. A plain
// value; any thread.
class Address {
public:
    // The IPv4 any-address.
    Address() noexcept;
    explicit Address(const in_addr& addr) noexcept;
    Address(const in6_addr& addr, std::uint32_t scope_id = 0) noexcept;

    bool is_ip_v4() const noexcept
    {
        return !m_is_ip_v6;
    }
    bool is_ip_v6() const noexcept
    {
        return m_is_ip_v6;
    }
    const in_addr& ip_v4() const noexcept
    {
        return m_union.m_ip_v4;
    }
    const in6_addr& ip_v6() const noexcept
    {
        return m_union.m_ip_v6;
    }
    std::uint32_t scope_id() const noexcept
    {
        return m_scope_id;
    }

    friend bool operator==(const Address& a, const Address& b) noexcept;
    friend bool operator!=(const Address& a, const Address& b) noexcept
    {
        return !(a == b);
    }

private:
    union Union {
        in_addr m_ip_v4;
        in6_addr m_ip_v6;
    } m_union;
    std::uint32_t m_scope_id = 0;
    bool m_is_ip_v6 = false;
};

// The system's text form: dotted decimal for IPv4, the standard notation for
// IPv6. A failed conversion throws std::system_error.
std::ostream& operator<<(std::ostream& out, const Address& address);

// What a socket is opened with: address family, socket type and protocol
// number, exactly as the system's address lookup gives them.
struct StreamProtocol {
    int m_family = AF_INET;
    int m_socktype = SOCK_STREAM;
    int m_protocol = 0;

    static StreamProtocol ip_v4() noexcept
    {
        return {AF_INET, SOCK_STREAM, 0};
    }
    static StreamProtocol ip_v6() noexcept
    {
        return {AF_INET6, SOCK_STREAM, 0};
    }
    bool is_ip_v4() const noexcept
    {
        return m_family == AF_INET;
    }
    bool is_ip_v6() const noexcept
    {
        return m_family == AF_INET6;
    }
};

// One socket address with its protocol. A plain value; any thread.
class Endpoint {
public:
    using port_type = std::uint_least16_t;
    using sockaddr_ip_v4_type = sockaddr_in;
    using sockaddr_ip_v6_type = sockaddr_in6;
    class List;

    // IPv4, stream type, protocol 0, the all-zero address.
    Endpoint() noexcept;
    Endpoint(const Address& address, port_type port) noexcept;
    Endpoint(const StreamProtocol& protocol, port_type port) noexcept;

    StreamProtocol protocol() const noexcept
    {
        return m_protocol;
    }
    Address address() const noexcept;
    port_type port() const noexcept;

    const sockaddr* data() const noexcept
    {
        return &m_sockaddr_union.m_base;
    }
    socklen_t size() const noexcept
    {
        return m_protocol.is_ip_v4() ? socklen_t(sizeof(sockaddr_ip_v4_type)) : socklen_t(sizeof(sockaddr_ip_v6_type));
    }

private:
    StreamProtocol m_protocol;
    union SockaddrUnion {
        sockaddr m_base;
        sockaddr_ip_v4_type m_ip_v4;
        sockaddr_ip_v6_type m_ip_v6;
    } m_sockaddr_union;

    friend class SocketBase;
    friend class Resolver;
    friend List make_endpoint_list(const addrinfo*, std::error_code&);
};

// The endpoints of one lookup, in the order the lookup gave them, in one
// allocation.
class Endpoint::List {
public:
    List() noexcept = default;
    explicit List(std::size_t size);

    const Endpoint* begin() const noexcept
    {
        return m_endpoints.get();
    }
    const Endpoint* end() const noexcept
    {
        return m_endpoints.get() + m_size;
    }
    std::size_t size() const noexcept
    {
        return m_size;
    }
    bool empty() const noexcept
    {
        return m_size == 0;
    }
    const Endpoint& operator[](std::size_t i) const noexcept
    {
        return m_endpoints[i];
    }
    Endpoint& operator[](std::size_t i) noexcept
    {
        return m_endpoints[i];
    }

private:
    std::unique_ptr<Endpoint[]> m_endpoints;
    std::size_t m_size = 0;
};

// The errors of name lookups, in the category named
// "tessel.util.network.resolve".
enum class ResolveErrors : int {
    host_not_found = 1,
    host_not_found_try_again = 2,
    no_data = 3,
    no_recovery = 4,
    service_not_found = 5,
    socket_type_not_supported = 6,
};

const std::error_category& resolve_error_category() noexcept;

inline std::error_code make_error_code(ResolveErrors value) noexcept
{
    return std::error_code(int(value), resolve_error_category());
}

// What an I/O operation needs next of its descriptor.
enum class Want : int {
    nothing = 0,
    read = 1,
    write = 2,
};

// The single-threaded event loop. One thread calls `run`, and every completion
// handler runs on it, one at a time. Other threads may only `post`, fire a
// `Trigger` or `stop`. Sockets, timers, resolvers and triggers are created on
// the service, used from the loop thread only, and destroyed before it.
class Service {
public:
    Service();
    ~Service() noexcept;

    // Runs handlers until `stop` is called or nothing is left to wait for. A
    // handler's exception leaves `run`; the next `run` goes on with what is
    // still queued.
    void run();

    // Any thread. Permanent: every later `run` returns at once.
    void stop() noexcept;

    // Any thread. The handler, callable without arguments, runs later on the
    // loop thread; the handlers posted by one thread run in posting order.
    template <class H>
    void post(H handler);

    class AsyncOper;
    class UnusedOper;
    class PostOperBase;
    template <class H>
    class PostOper;
    class IoOper;
    class WaitOperBase;
    class TriggerExecOperBase;
    class ResolveOperBase;
    class Descriptor;
    template <class Oper>
    class OperQueue;
    template <class S>
    class BasicStreamOps;
    class Impl;

    struct OwnersOperDeleter {
        void operator()(AsyncOper*) const noexcept;
    };
    // An owner's slot: the memory block of its last operation in one
    // direction, reused by the next one.
    using OwnersOperPtr = std::unique_ptr<AsyncOper, OwnersOperDeleter>;

    // Constructs an operation in the owner's slot, reusing the block held
    // there when it is large enough.
    template <class Oper, class... Args>
    static Oper* alloc(OwnersOperPtr& slot, Args&&... args);

    // Gives up the block of an operation that is done: freed when its owner is
    // gone, else left in the owner's slot as an idle placeholder.
    static void recycle_block(AsyncOper* op, bool orphaned) noexcept;

    // Any thread (internal to posts and triggers).
    static void recycle_post_oper(Impl&, PostOperBase*) noexcept;
    static void trigger_exec(Impl&, TriggerExecOperBase&) noexcept;
    static void reset_trigger_exec(Impl&, TriggerExecOperBase&) noexcept;

    // Loop thread only.
    static void add_wait_oper(Impl&, WaitOperBase*);
    static void cancel_wait_oper(Impl&, WaitOperBase*) noexcept;
    static void add_resolve_oper(Impl&, ResolveOperBase*);
    static void cancel_resolve_oper(Impl&, ResolveOperBase*) noexcept;
    static void add_completed_oper(Impl&, AsyncOper*) noexcept;

    Impl& impl() noexcept
    {
        return *m_impl;
    }

private:
    using PostOperConstr = PostOperBase* (*)(void* addr, std::size_t size, Impl&, void* handler);
    void do_post(PostOperConstr, std::size_t size, void* handler);
    template <class H>
    static PostOperBase* post_oper_constr(void* addr, std::size_t size, Impl&, void* handler);

    std::unique_ptr<Impl> m_impl;
};

// An operation object: a heap block that holds a completion handler and the
// state of one pending operation. Created in its owner's slot, queued by the
// service, executed once on the loop thread (or recycled at shutdown).
class Service::AsyncOper {
public:
    bool in_use() const noexcept
    {
        return m_in_use;
    }
    bool is_complete() const noexcept
    {
        return m_complete;
    }
    bool is_canceled() const noexcept
    {
        return m_canceled;
    }
    void cancel() noexcept
    {
        TESSEL_ASSERT(m_in_use);
        TESSEL_ASSERT(!m_canceled);
        m_canceled = true;
    }
    std::size_t allocated_size() const noexcept
    {
        return m_size;
    }

    // Takes the handler and the result out, gives up the block, then calls the
    // handler.
    virtual void recycle_and_execute() = 0;
    // Destroys the operation without calling its handler: a queue is destroyed
    // with it still inside.
    virtual void recycle() noexcept = 0;
    // Tells an in-use operation that its owner is gone.
    virtual void orphan() noexcept = 0;
    virtual ~AsyncOper() noexcept = default;

protected:
    AsyncOper(std::size_t size, bool in_use) noexcept
        : m_size(size)
        , m_in_use(in_use)
    {
    }

    void set_is_complete(bool value) noexcept
    {
        TESSEL_ASSERT(!m_complete);
        TESSEL_ASSERT(!value || m_in_use);
        m_complete = value;
    }

private:
    const std::size_t m_size;
    bool m_in_use = false;
    bool m_complete = false;
    bool m_canceled = false;
    // Link of the queue the operation is in; null whenever it is in none.
    AsyncOper* m_next = nullptr;

    template <class>
    friend class OperQueue;
    friend class Service;
    friend class TriggerExecOperBase;
    friend class ResolveOperBase;
};

// Keeps a memory block alive in an owner's slot between two operations.
class Service::UnusedOper final : public AsyncOper {
public:
    explicit UnusedOper(std::size_t size) noexcept
        : AsyncOper(size, false)
    {
    }
    void recycle_and_execute() override;
    void recycle() noexcept override;
    void orphan() noexcept override;
};

// An intrusive FIFO of operations, one pointer wide: it points at the last
// element, whose link closes the circle to the first. Destroying a non-empty
// queue recycles its elements.
template <class Oper>
class Service::OperQueue {
public:
    OperQueue() noexcept = default;
    OperQueue(OperQueue&& other) noexcept
        : m_back(other.m_back)
    {
        other.m_back = nullptr;
    }
    OperQueue& operator=(OperQueue&&) = delete;
    ~OperQueue() noexcept
    {
        clear();
    }

    bool empty() const noexcept
    {
        return !m_back;
    }

    void push_back(Oper* op) noexcept
    {
        TESSEL_ASSERT(!op->m_next);
        if (m_back) {
            op->m_next = m_back->m_next;
            m_back->m_next = op;
        }
        else {
            op->m_next = op;
        }
        m_back = op;
    }

    // Appends all of `other`, keeping order, and leaves it empty.
    template <class Oper2>
    void push_back(OperQueue<Oper2>& other) noexcept
    {
        static_assert(std::is_base_of_v<Oper, Oper2>);
        if (!other.m_back)
            return;
        if (m_back)
            std::swap(m_back->m_next, other.m_back->m_next);
        m_back = other.m_back;
        other.m_back = nullptr;
    }

    Oper* pop_front() noexcept
    {
        if (!m_back)
            return nullptr;
        Oper* op = static_cast<Oper*>(m_back->m_next);
        if (op != m_back)
            m_back->m_next = op->m_next;
        else
            m_back = nullptr;
        op->m_next = nullptr;
        return op;
    }

    void clear() noexcept
    {
        while (Oper* op = pop_front())
            op->recycle();
    }

private:
    Oper* m_back = nullptr;

    template <class>
    friend class OperQueue;
};

// A posted function. Posted operations have no owner: their blocks come from,
// and go back to, the service's cached post block.
class Service::PostOperBase : public AsyncOper {
public:
    PostOperBase(std::size_t size, Impl& service) noexcept
        : AsyncOper(size, true)
        , m_service(service)
    {
    }
    void recycle() noexcept override;
    void orphan() noexcept override;

protected:
    Impl& m_service;
};

template <class H>
class Service::PostOper final : public PostOperBase {
public:
    PostOper(std::size_t size, Impl& service, H&& handler)
        : PostOperBase(size, service)
        , m_handler(std::move(handler))
    {
    }
    void recycle_and_execute() override
    {
        // The block goes back before the handler runs, so a handler that
        // posts again reuses it.
        H handler = std::move(m_handler);
        recycle_post_oper(m_service, this);
        handler();
    }

private:
    H m_handler;
};

// An operation that waits for readiness of a socket.
class Service::IoOper : public AsyncOper {
public:
    // The descriptor the operation waits on.
    virtual Descriptor& descriptor() noexcept = 0;
    // Makes as much progress as possible without blocking; returns what is
    // needed next, `Want::nothing` once complete.
    virtual Want proceed() noexcept = 0;

protected:
    IoOper(std::size_t size) noexcept
        : AsyncOper(size, true)
    {
    }
};

// A timer wait. The timer queue holds it until expiry or cancellation.
class Service::WaitOperBase : public AsyncOper {
public:
    using clock = std::chrono::steady_clock;

    WaitOperBase(std::size_t size, DeadlineTimer& timer, clock::time_point expiration_time) noexcept
        : AsyncOper(size, true)
        , m_timer(&timer)
        , m_expiration_time(expiration_time)
    {
    }
    void recycle() noexcept override;
    void orphan() noexcept override;
    clock::time_point expiration_time() const noexcept
    {
        return m_expiration_time;
    }
    void expire() noexcept
    {
        set_is_complete(true);
    }

protected:
    DeadlineTimer* m_timer;
    const clock::time_point m_expiration_time;
};

// The operation behind a `Trigger`: shared by the trigger and the service, which
// drop their references independently.
class Service::TriggerExecOperBase : public AsyncOper {
public:
    TriggerExecOperBase(Impl& service) noexcept
        : AsyncOper(0, false)
        , m_service(&service)
    {
    }
    void recycle() noexcept override;
    void orphan() noexcept override;

    void add_ref() noexcept
    {
        m_ref_count.fetch_add(1, std::memory_order_relaxed);
    }
    void release() noexcept
    {
        if (m_ref_count.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

protected:
    // Written under the service mutex: whether a run is queued.
    void set_in_use(bool value) noexcept
    {
        m_in_use = value;
    }

    std::atomic<long> m_ref_count{1};
    // Null once the trigger is gone.
    Impl* m_service;

    friend class Service;
};

// The single-threaded event loop's socket state: one per open socket. The
// ready flags remember what the edge-triggered notifications reported and are
// cleared only when a call would block. Loop thread only.
class Service::Descriptor {
public:
    explicit Descriptor(Service& service) noexcept
        : m_service_impl(service.impl())
    {
    }
    ~Descriptor() noexcept;

    bool is_open() const noexcept
    {
        return m_fd != -1;
    }
    int native_handle() const noexcept
    {
        return m_fd;
    }
    bool in_blocking_mode() const noexcept
    {
        return m_in_blocking_mode;
    }
    bool is_read_ready() const noexcept
    {
        return m_read_ready;
    }
    bool is_write_ready() const noexcept
    {
        return m_write_ready;
    }
    bool has_imminent_end_of_input() const noexcept
    {
        return m_imminent_end_of_input;
    }

    // Takes a fresh file descriptor: blocking mode, every flag cleared.
    void assign(int fd) noexcept;
    // Removes the descriptor from the reactor if it was registered, then
    // closes it.
    void close() noexcept;

    // On the first asynchronous operation only; throws std::system_error.
    void ensure_nonblocking_mode();

    // The non-blocking transfers: a positive count without error, or 0 with
    // an error. Not read (write) ready in non-blocking mode gives EAGAIN at
    // once, without a system call.
    std::size_t read_some(char* buffer, std::size_t size, std::error_code&) noexcept;
    std::size_t write_some(const char* data, std::size_t size, std::error_code&) noexcept;

    // Hands a newly initiated operation to the loop: a complete one
    // (`Want::nothing`) to the completed queue, others to the reactor. Throws
    // std::system_error, with nothing queued, when the descriptor cannot be
    // registered.
    void add_initiated_oper(IoOper* op, Want want);
    // Moves the suspended operations to the completed queue.
    void cancel_incomplete_io_ops() noexcept;

    Impl& service_impl() noexcept
    {
        return m_service_impl;
    }

private:
    Impl& m_service_impl;
    int m_fd = -1;
    bool m_in_blocking_mode = true;
    bool m_read_ready = false;
    bool m_write_ready = false;
    bool m_imminent_end_of_input = false;
    bool m_is_registered = false;
    OperQueue<IoOper> m_suspended_read_ops, m_suspended_write_ops;

    friend class Service::Impl;
    friend class EpollReactor;
};

// A TCP socket, open or closed, with its non-blocking transfers. Loop thread
// only; at most one read and one write operation in flight. Destroying it
// closes it; pending handlers still run, with `operation_aborted`.
class SocketBase {
public:
    // Options by index; the value bytes go to the system unchanged.
    enum class Option : int {
        reuse_address = 0,
        linger = 1,
        no_delay = 2,
    };

    SocketBase(const SocketBase&) = delete;
    SocketBase& operator=(const SocketBase&) = delete;
    ~SocketBase() noexcept;

    Service& get_service() noexcept
    {
        return m_service;
    }
    bool is_open() const noexcept
    {
        return m_desc.is_open();
    }
    int native_handle() const noexcept
    {
        return m_desc.native_handle();
    }
    Service::Descriptor& descriptor() noexcept
    {
        return m_desc;
    }

    // Throws "Socket is already open"; system failures go to `ec`.
    void open(const StreamProtocol& protocol, std::error_code& ec);
    void open(const StreamProtocol& protocol);

    std::size_t read_some(char* buffer, std::size_t size, std::error_code& ec) noexcept
    {
        return m_desc.read_some(buffer, size, ec);
    }
    std::size_t write_some(const char* data, std::size_t size, std::error_code& ec) noexcept
    {
        return m_desc.write_some(data, size, ec);
    }

    void set_option(Option option, const void* value, socklen_t size, std::error_code& ec);
    void set_option(Option option, int value, std::error_code& ec)
    {
        set_option(option, &value, socklen_t(sizeof value), ec);
    }

    // Throws "Unexpected local address length" when the system's address does
    // not fit the protocol.
    Endpoint local_endpoint(std::error_code& ec) const;
    Endpoint local_endpoint() const;

    void ensure_nonblocking_mode()
    {
        m_desc.ensure_nonblocking_mode();
    }

    // Cancels the pending read and write operations: they complete with
    // `operation_aborted`, even if they had already completed otherwise.
    void cancel() noexcept;
    void close() noexcept;

    Socket& lowest_layer() noexcept;

protected:
    explicit SocketBase(Service& service) noexcept
        : m_service(service)
        , m_desc(service)
    {
    }

private:
    Service& m_service;
    StreamProtocol m_protocol;
    Service::Descriptor m_desc;

public:
    // The slots of the last read and write operations. An asynchronous connect
    // uses the write slot.
    Service::OwnersOperPtr m_read_oper;
    Service::OwnersOperPtr m_write_oper;
};

// Bytes read from a stream but not yet handed to a reader. The owner keeps
// one for its whole life and shares it among the reads of one connection.
class ReadAheadBuffer {
public:
    // Room for a small message and the head of the next: a reader that asks
    // for a frame's head, then its length, then its payload gets them all
    // from one system call.
    static constexpr std::size_t s_size = 16 * 1024;

    ReadAheadBuffer()
        : m_buffer(new char[s_size])
    {
    }

    bool empty() const noexcept
    {
        return m_begin == m_end;
    }
    // Forgets the pending bytes, before a new connection.
    void clear() noexcept
    {
        m_begin = m_end = nullptr;
    }

    // Moves pending bytes into a read of [curr, end) (exact when `delim` is
    // -1, else up to and including the delimiter byte). True when the read is
    // finished, with `ec` set to "Delimiter not found" when the buffer filled
    // without the delimiter.
    bool read(char*& curr, const char* end, int delim, std::error_code& ec) noexcept;

    char* storage() noexcept
    {
        return m_buffer.get();
    }
    // The first `size` bytes of the storage are now pending.
    void refill(std::size_t size) noexcept
    {
        m_begin = m_buffer.get();
        m_end = m_begin + size;
    }

private:
    const std::unique_ptr<char[]> m_buffer;
    char* m_begin = nullptr;
    char* m_end = nullptr;
};

// Turns the non-blocking transfers of a stream type into buffered reads and
// writes run by the event loop. The stream provides `lowest_layer()` (the
// `Socket` whose slots and descriptor it uses), `do_read_some_async` and
// `do_write_some_async` (a positive count, or 0 with an error or with the
// `Want` that would let it go on), and `s_initiate_proceeds` (whether a
// started operation tries a transfer at once, or first waits for the reactor).
template <class S>
class Service::BasicStreamOps {
public:
    // Fills [buffer, buffer + size) exactly (`delim` -1) or up to and
    // including the delimiter byte, through the read-ahead buffer. The
    // handler, called with an error and the bytes placed, never runs inside
    // this call. Throws std::system_error, with the operation released and its
    // handler never run, when the socket cannot be made non-blocking or
    // registered.
    template <class H>
    static void async_buffered_read(S& stream, char* buffer, std::size_t size, int delim, ReadAheadBuffer& rab,
                                    H&& handler)
    {
        using Oper = BufferedReadOper<std::decay_t<H>>;
        Socket& socket = stream.lowest_layer();
        Oper* op = Service::alloc<Oper>(socket_read_slot(socket), stream, rab, buffer, buffer + size, delim,
                                        std::forward<H>(handler));
        start(socket, op);
    }

    // Sends all of [data, data + size), or at least one byte when
    // `is_write_some`. Same rules as the read.
    template <class H>
    static void async_write(S& stream, const char* data, std::size_t size, bool is_write_some, H&& handler)
    {
        using Oper = WriteOper<std::decay_t<H>>;
        Socket& socket = stream.lowest_layer();
        Oper* op = Service::alloc<Oper>(socket_write_slot(socket), stream, is_write_some, data, data + size,
                                        std::forward<H>(handler));
        start(socket, op);
    }

    class StreamOper : public IoOper {
    public:
        Descriptor& descriptor() noexcept override;
        void orphan() noexcept override
        {
            m_stream = nullptr;
        }
        void recycle() noexcept override
        {
            TESSEL_ASSERT(!m_stream); // orphaned
            recycle_block(this, true);
        }

    protected:
        StreamOper(std::size_t size, S& stream) noexcept
            : IoOper(size)
            , m_stream(&stream)
        {
        }
        S* m_stream;
        std::error_code m_error_code;
    };

    class BufferedReadOperBase : public StreamOper {
    public:
        BufferedReadOperBase(std::size_t size, S& stream, ReadAheadBuffer& rab, char* begin, char* end,
                             int delim) noexcept
            : StreamOper(size, stream)
            , m_read_ahead_buffer(rab)
            , m_begin(begin)
            , m_end(end)
            , m_curr(begin)
            , m_delim(delim)
        {
        }
        Want initiate();
        Want proceed() noexcept override;

    protected:
        void check_result() const noexcept;

        ReadAheadBuffer& m_read_ahead_buffer;
        char* const m_begin;
        char* const m_end;
        char* m_curr;
        const int m_delim;
    };

    template <class H>
    class BufferedReadOper final : public BufferedReadOperBase {
    public:
        template <class H2>
        BufferedReadOper(std::size_t size, S& stream, ReadAheadBuffer& rab, char* begin, char* end, int delim,
                         H2&& handler)
            : BufferedReadOperBase(size, stream, rab, begin, end, delim)
            , m_handler(std::forward<H2>(handler))
        {
        }
        void recycle_and_execute() override
        {
            this->check_result();
            bool orphaned = !this->m_stream;
            std::error_code ec = this->is_canceled() ? std::error_code(error::operation_aborted) : this->m_error_code;
            std::size_t n = std::size_t(this->m_curr - this->m_begin);
            H handler = std::move(m_handler);
            recycle_block(this, orphaned);
            handler(ec, n);
        }

    private:
        H m_handler;
    };

    class WriteOperBase : public StreamOper {
    public:
        WriteOperBase(std::size_t size, S& stream, bool is_write_some, const char* begin, const char* end) noexcept
            : StreamOper(size, stream)
            , m_is_write_some(is_write_some)
            , m_begin(begin)
            , m_end(end)
            , m_curr(begin)
        {
        }
        Want initiate();
        Want proceed() noexcept override;

    protected:
        void check_result() const noexcept;

        const bool m_is_write_some;
        const char* const m_begin;
        const char* const m_end;
        const char* m_curr;
    };

    template <class H>
    class WriteOper final : public WriteOperBase {
    public:
        template <class H2>
        WriteOper(std::size_t size, S& stream, bool is_write_some, const char* begin, const char* end, H2&& handler)
            : WriteOperBase(size, stream, is_write_some, begin, end)
            , m_handler(std::forward<H2>(handler))
        {
        }
        void recycle_and_execute() override
        {
            this->check_result();
            bool orphaned = !this->m_stream;
            std::error_code ec = this->is_canceled() ? std::error_code(error::operation_aborted) : this->m_error_code;
            std::size_t n = std::size_t(this->m_curr - this->m_begin);
            H handler = std::move(m_handler);
            recycle_block(this, orphaned);
            handler(ec, n);
        }

    private:
        H m_handler;
    };

private:
    static OwnersOperPtr& socket_read_slot(Socket& socket) noexcept;
    static OwnersOperPtr& socket_write_slot(Socket& socket) noexcept;

    template <class Oper>
    static void start(Socket& socket, Oper* op);
};

// A TCP socket with an asynchronous connect.
class Socket : public SocketBase {
public:
    explicit Socket(Service& service) noexcept
        : SocketBase(service)
    {
    }

    // Opens the socket with the endpoint's protocol when closed. The handler
    // gets the error, if any; it never runs inside this call.
    template <class H>
    void async_connect(const Endpoint& endpoint, H&& handler);

    // The connection's transfers: exact reads, reads up to a delimiter, and
    // writes of everything or of at least one byte.
    template <class H>
    void async_read(char* buffer, std::size_t size, ReadAheadBuffer& rab, H&& handler)
    {
        Service::BasicStreamOps<Socket>::async_buffered_read(*this, buffer, size, -1, rab, std::forward<H>(handler));
    }
    template <class H>
    void async_read_until(char* buffer, std::size_t size, char delim, ReadAheadBuffer& rab, H&& handler)
    {
        Service::BasicStreamOps<Socket>::async_buffered_read(*this, buffer, size, int(static_cast<unsigned char>(delim)),
                                                             rab, std::forward<H>(handler));
    }
    template <class H>
    void async_write(const char* data, std::size_t size, H&& handler)
    {
        Service::BasicStreamOps<Socket>::async_write(*this, data, size, false, std::forward<H>(handler));
    }
    template <class H>
    void async_write_some(const char* data, std::size_t size, H&& handler)
    {
        Service::BasicStreamOps<Socket>::async_write(*this, data, size, true, std::forward<H>(handler));
    }

    // The stream interface of the buffered operations.
    static constexpr bool s_initiate_proceeds = false;
    Socket& lowest_layer() noexcept
    {
        return *this;
    }
    std::size_t do_read_some_async(std::error_code& ec, Want& want, char* buffer, std::size_t size) noexcept;
    std::size_t do_write_some_async(std::error_code& ec, Want& want, const char* data, std::size_t size) noexcept;

    class ConnectOperBase : public Service::IoOper {
    public:
        ConnectOperBase(std::size_t size, Socket& socket) noexcept
            : IoOper(size)
            , m_socket(&socket)
        {
        }
        Want initiate(const Endpoint& endpoint);
        Want proceed() noexcept override;
        Service::Descriptor& descriptor() noexcept override
        {
            return m_socket->descriptor();
        }
        void recycle() noexcept override
        {
            TESSEL_ASSERT(!m_socket); // orphaned
            Service::recycle_block(this, true);
        }
        void orphan() noexcept override
        {
            m_socket = nullptr;
        }

    protected:
        Socket* m_socket;
        std::error_code m_error_code;
    };

    template <class H>
    class ConnectOper final : public ConnectOperBase {
    public:
        template <class H2>
        ConnectOper(std::size_t size, Socket& socket, H2&& handler)
            : ConnectOperBase(size, socket)
            , m_handler(std::forward<H2>(handler))
        {
        }
        void recycle_and_execute() override
        {
            TESSEL_ASSERT(is_complete() || is_canceled());
            bool orphaned = !m_socket;
            std::error_code ec = is_canceled() ? std::error_code(error::operation_aborted) : m_error_code;
            H handler = std::move(m_handler);
            Service::recycle_block(this, orphaned);
            handler(ec);
        }

    private:
        H m_handler;
    };
};

// Name lookups, run on the service's resolver thread. Loop thread only; at
// most one lookup in flight.
class Resolver {
public:
    class Query {
    public:
        enum : int {
            passive = AI_PASSIVE,
            canonical_name = AI_CANONNAME,
            numeric_host = AI_NUMERICHOST,
            numeric_service = AI_NUMERICSERV,
            v4_mapped = AI_V4MAPPED,
            all_matching = AI_ALL,
            // Only the address families configured on this host, loopback
            // interfaces included.
            address_configured = AI_ADDRCONFIG,
        };

        // Stream endpoints of any family: what a client connects to.
        Query(std::string host, std::string service, int flags = address_configured)
            : m_flags(flags)
            , m_protocol{AF_UNSPEC, SOCK_STREAM, 0}
            , m_host(std::move(host))
            , m_service(std::move(service))
        {
        }
        Query(const StreamProtocol& protocol, std::string host, std::string service,
              int flags = address_configured)
            : m_flags(flags)
            , m_protocol(protocol)
            , m_host(std::move(host))
            , m_service(std::move(service))
        {
        }

        int m_flags;
        // A zero family means any.
        StreamProtocol m_protocol;
        std::string m_host;    // empty: none
        std::string m_service; // port number or service name; empty: none
    };

    explicit Resolver(Service& service) noexcept
        : m_service(service)
    {
    }
    ~Resolver() noexcept
    {
        cancel();
    }

    // The blocking lookup; what the resolver thread runs.
    static Endpoint::List resolve(const Query& query, std::error_code& ec);

    // The handler gets (std::error_code, Endpoint::List) on the loop thread.
    template <class H>
    void async_resolve(Query query, H&& handler);

    // Twice is once. A lookup not yet taken by the resolver thread is never
    // run; any other completes as aborted.
    void cancel() noexcept;

private:
    template <class H>
    class ResolveOper;

    Service& m_service;
    Service::OwnersOperPtr m_resolve_oper;

    friend class Service::ResolveOperBase;
};

class Service::ResolveOperBase : public AsyncOper {
public:
    ResolveOperBase(std::size_t size, Resolver& resolver, Resolver::Query query) noexcept
        : AsyncOper(size, true)
        , m_resolver(&resolver)
        , m_query(std::move(query))
    {
    }
    void recycle() noexcept override
    {
        TESSEL_ASSERT(!m_resolver); // orphaned
        recycle_block(this, true);
    }
    void orphan() noexcept override
    {
        m_resolver = nullptr;
    }
    // Resolver thread: runs the lookup outside the service mutex.
    void complete() noexcept;

protected:
    Resolver* m_resolver;
    Resolver::Query m_query;
    Endpoint::List m_endpoints;
    std::error_code m_error_code;

    friend class Service;
};

template <class H>
class Resolver::ResolveOper final : public Service::ResolveOperBase {
public:
    template <class H2>
    ResolveOper(std::size_t size, Resolver& resolver, Query query, H2&& handler)
        : ResolveOperBase(size, resolver, std::move(query))
        , m_handler(std::forward<H2>(handler))
    {
    }
    void recycle_and_execute() override
    {
        std::error_code ec;
        if (!is_complete()) {
            TESSEL_ASSERT(is_complete() || (is_canceled() && !m_error_code));
            ec = error::operation_aborted;
        }
        else if (is_canceled()) {
            ec = error::operation_aborted;
        }
        else {
            TESSEL_ASSERT(is_canceled() || m_error_code || !m_endpoints.empty());
            ec = m_error_code;
        }
        bool orphaned = !m_resolver;
        // A lookup canceled after the resolver thread finished it is as
        // aborted as one canceled in the queue: neither hands out endpoints.
        Endpoint::List endpoints;
        if (!ec)
            endpoints = std::move(m_endpoints);
        H handler = std::move(m_handler);
        Service::recycle_block(this, orphaned);
        handler(ec, std::move(endpoints));
    }

private:
    H m_handler;
};

// A deadline timer with one wait in flight. Loop thread only. Destroying it
// cancels the wait; the handler still runs, with `operation_aborted`.
class DeadlineTimer {
public:
    using clock = Service::WaitOperBase::clock;

    explicit DeadlineTimer(Service& service) noexcept
        : m_service(service)
    {
    }
    ~DeadlineTimer() noexcept
    {
        cancel();
    }

    // The handler gets the error (none, or `operation_aborted`) once `delay`
    // has passed. Throws "Expiration time overflow" when the expiry does not
    // fit the clock.
    template <class R, class P, class H>
    void async_wait(std::chrono::duration<R, P> delay, H&& handler);

    // The same with an absolute expiry; waits of equal expiry fire in the
    // order they were started.
    template <class H>
    void async_wait_until(clock::time_point expiry, H&& handler);

    // Twice is once; the handler sees `operation_aborted` in the same pass,
    // whether or not the wait had expired.
    void cancel() noexcept;

private:
    template <class H>
    class WaitOper final : public Service::WaitOperBase {
    public:
        template <class H2>
        WaitOper(std::size_t size, DeadlineTimer& timer, clock::time_point expiration_time, H2&& handler)
            : WaitOperBase(size, timer, expiration_time)
            , m_handler(std::forward<H2>(handler))
        {
        }
        void recycle_and_execute() override
        {
            TESSEL_ASSERT(is_complete() || is_canceled());
            bool orphaned = !m_timer;
            std::error_code ec;
            if (is_canceled())
                ec = error::operation_aborted;
            H handler = std::move(m_handler);
            Service::recycle_block(this, orphaned);
            handler(ec);
        }

    private:
        H m_handler;
    };

    static clock::time_point expiration(std::chrono::nanoseconds delay);

    Service& m_service;
    Service::OwnersOperPtr m_wait_oper;
};

// Runs a handler on the loop thread once per burst of `trigger()` calls from
// any thread: calls made before the run give one run; a call during the run
// gives one more. Construct and destroy on the loop thread (or before it runs).
class Trigger {
public:
    template <class H>
    Trigger(Service& service, H&& handler);
    ~Trigger() noexcept;

    Trigger(const Trigger&) = delete;
    Trigger& operator=(const Trigger&) = delete;

    // Any thread.
    void trigger() noexcept;

private:
    template <class H>
    class ExecOper final : public Service::TriggerExecOperBase {
    public:
        template <class H2>
        ExecOper(Service::Impl& service, H2&& handler)
            : TriggerExecOperBase(service)
            , m_handler(std::forward<H2>(handler))
        {
        }
        void recycle_and_execute() override
        {
            TESSEL_ASSERT(in_use());
            // The reference taken when the run was queued goes whatever the
            // handler does.
            struct Release {
                TriggerExecOperBase* op;
                ~Release()
                {
                    op->release();
                }
            } release{this};
            if (m_service) {
                Service::reset_trigger_exec(*m_service, *this);
                m_handler();
            }
        }

    private:
        H m_handler;
    };

    Service* m_service;
    Service::TriggerExecOperBase* m_exec_oper;
};

// Exposed for tests: the endpoints of a lookup's result chain, or resolve
// code 3 when none of it is IPv4 or IPv6; and the error code of a lookup
// failure (`eai`) with the errno of the moment.
Endpoint::List make_endpoint_list(const addrinfo* results, std::error_code& ec);
std::error_code map_lookup_error(int eai, int err) noexcept;

// --- Implementation ---

template <class Oper, class... Args>
Oper* Service::alloc(OwnersOperPtr& slot, Args&&... args)
{
    void* addr = nullptr;
    std::size_t size = sizeof(Oper);
    if (AsyncOper* owners_ptr = slot.get()) {
        TESSEL_ASSERT(!owners_ptr->in_use());
        if (owners_ptr->allocated_size() >= sizeof(Oper)) {
            size = owners_ptr->allocated_size();
            slot.release();
            owners_ptr->~AsyncOper();
            addr = owners_ptr;
        }
        else {
            slot.reset();
        }
    }
    if (!addr)
        addr = ::operator new(size);
    Oper* op;
    try {
        op = new (addr) Oper(size, std::forward<Args>(args)...);
    }
    catch (...) {
        ::operator delete(addr);
        throw;
    }
    slot.reset(op);
    return op;
}

template <class H>
Service::PostOperBase* Service::post_oper_constr(void* addr, std::size_t size, Impl& impl, void* handler)
{
    return new (addr) PostOper<H>(size, impl, std::move(*static_cast<H*>(handler)));
}

template <class H>
void Service::post(H handler)
{
    do_post(&post_oper_constr<H>, sizeof(PostOper<H>), &handler);
}

template <class S>
typename Service::Descriptor& Service::BasicStreamOps<S>::StreamOper::descriptor() noexcept
{
    return m_stream->lowest_layer().descriptor();
}

template <class S>
Service::OwnersOperPtr& Service::BasicStreamOps<S>::socket_read_slot(Socket& socket) noexcept
{
    return socket.m_read_oper;
}

template <class S>
Service::OwnersOperPtr& Service::BasicStreamOps<S>::socket_write_slot(Socket& socket) noexcept
{
    return socket.m_write_oper;
}

template <class S>
template <class Oper>
void Service::BasicStreamOps<S>::start(Socket& socket, Oper* op)
{
    try {
        Want want = op->initiate();
        socket.descriptor().add_initiated_oper(op, want);
    }
    catch (...) {
        // Not yet known to the loop: released here, its handler never run.
        recycle_block(op, false);
        throw;
    }
}

template <class S>
Want Service::BasicStreamOps<S>::BufferedReadOperBase::initiate()
{
    S& s = *this->m_stream;
    TESSEL_ASSERT(this == s.lowest_layer().m_read_oper.get());
    TESSEL_ASSERT(!this->is_complete());
    if (m_read_ahead_buffer.read(m_curr, m_end, m_delim, this->m_error_code)) {
        this->set_is_complete(true);
        return Want::nothing;
    }
    s.lowest_layer().ensure_nonblocking_mode();
    if constexpr (S::s_initiate_proceeds) {
        return proceed();
    }
    else {
        return Want::read;
    }
}

template <class S>
Want Service::BasicStreamOps<S>::BufferedReadOperBase::proceed() noexcept
{
    TESSEL_ASSERT(!this->is_complete());
    TESSEL_ASSERT(!this->is_canceled());
    TESSEL_ASSERT(!this->m_error_code);
    TESSEL_ASSERT(m_read_ahead_buffer.empty());
    TESSEL_ASSERT(m_curr < m_end);
    S& s = *this->m_stream;
    for (;;) {
        Want want = Want::nothing;
        // An exact read of a buffer's worth or more goes straight to its
        // target: through the read-ahead buffer, a large message cost a
        // system call and a trip through the loop per buffer. It asks for no
        // byte beyond the read, so nothing is left to hand over. Smaller
        // reads go through the buffer, which takes whatever has arrived.
        const bool direct = m_delim == -1 && std::size_t(m_end - m_curr) >= ReadAheadBuffer::s_size;
        std::size_t n = direct ? s.do_read_some_async(this->m_error_code, want, m_curr, std::size_t(m_end - m_curr))
                               : s.do_read_some_async(this->m_error_code, want, m_read_ahead_buffer.storage(),
                                                      ReadAheadBuffer::s_size);
        if (n > 0) {
            bool done;
            if (direct) {
                m_curr += n;
                done = m_curr == m_end;
            }
            else {
                TESSEL_ASSERT(n <= ReadAheadBuffer::s_size);
                TESSEL_ASSERT(!this->m_error_code);
                m_read_ahead_buffer.refill(n);
                done = m_read_ahead_buffer.read(m_curr, m_end, m_delim, this->m_error_code);
            }
            if (done)
                break;
            if (want != Want::nothing)
                return want;
            continue;
        }
        if (this->m_error_code)
            break;
        TESSEL_ASSERT(want != Want::nothing);
        return want;
    }
    this->set_is_complete(true);
    return Want::nothing;
}

template <class S>
void Service::BasicStreamOps<S>::BufferedReadOperBase::check_result() const noexcept
{
    TESSEL_ASSERT(this->is_complete() || this->is_canceled());
    TESSEL_ASSERT(m_curr >= m_begin);
    if (this->is_complete() && !this->is_canceled() && !this->m_error_code) {
        if (m_delim == -1) {
            TESSEL_ASSERT(m_curr == m_end);
        }
        else {
            TESSEL_ASSERT(m_curr > m_begin && (unsigned char)m_curr[-1] == m_delim);
        }
    }
    if (!this->is_complete())
        TESSEL_ASSERT(this->is_canceled() && !this->m_error_code);
}

template <class S>
Want Service::BasicStreamOps<S>::WriteOperBase::initiate()
{
    S& s = *this->m_stream;
    TESSEL_ASSERT(this == s.lowest_layer().m_write_oper.get());
    TESSEL_ASSERT(!this->is_complete());
    TESSEL_ASSERT(m_curr <= m_end);
    if (m_curr == m_end) {
        this->set_is_complete(true);
        return Want::nothing;
    }
    s.lowest_layer().ensure_nonblocking_mode();
    if constexpr (S::s_initiate_proceeds) {
        return proceed();
    }
    else {
        return Want::write;
    }
}

template <class S>
Want Service::BasicStreamOps<S>::WriteOperBase::proceed() noexcept
{
    TESSEL_ASSERT(!this->is_complete());
    TESSEL_ASSERT(!this->is_canceled());
    TESSEL_ASSERT(!this->m_error_code);
    TESSEL_ASSERT(m_curr < m_end);
    TESSEL_ASSERT(!m_is_write_some || m_curr == m_begin);
    S& s = *this->m_stream;
    for (;;) {
        Want want = Want::nothing;
        std::size_t n = s.do_write_some_async(this->m_error_code, want, m_curr, std::size_t(m_end - m_curr));
        if (n > 0) {
            TESSEL_ASSERT(!this->m_error_code);
            m_curr += n;
            if (m_is_write_some || m_curr == m_end)
                break;
            if (want != Want::nothing)
                return want;
            continue;
        }
        if (this->m_error_code)
            break;
        TESSEL_ASSERT(want != Want::nothing);
        return want;
    }
    this->set_is_complete(true);
    return Want::nothing;
}

template <class S>
void Service::BasicStreamOps<S>::WriteOperBase::check_result() const noexcept
{
    TESSEL_ASSERT(this->is_complete() || this->is_canceled());
    TESSEL_ASSERT(m_curr >= m_begin);
    bool done = this->m_error_code || m_curr == m_end || (m_is_write_some && m_curr > m_begin);
    TESSEL_ASSERT(this->is_complete() == done);
}

template <class H>
void Socket::async_connect(const Endpoint& endpoint, H&& handler)
{
    using Oper = ConnectOper<std::decay_t<H>>;
    Oper* op = Service::alloc<Oper>(m_write_oper, *this, std::forward<H>(handler));
    try {
        Want want = op->initiate(endpoint);
        descriptor().add_initiated_oper(op, want);
    }
    catch (...) {
        Service::recycle_block(op, false);
        throw;
    }
}

template <class H>
void Resolver::async_resolve(Query query, H&& handler)
{
    using Oper = ResolveOper<std::decay_t<H>>;
    Oper* op = Service::alloc<Oper>(m_resolve_oper, *this, std::move(query), std::forward<H>(handler));
    try {
        Service::add_resolve_oper(m_service.impl(), op);
    }
    catch (...) {
        Service::recycle_block(op, false);
        throw;
    }
}

template <class R, class P, class H>
void DeadlineTimer::async_wait(std::chrono::duration<R, P> delay, H&& handler)
{
    // A delay too long for nanoseconds overflows the clock as well.
    using namespace std::chrono;
    nanoseconds ns;
    if (delay > duration_cast<duration<R, P>>(nanoseconds::max()))
        ns = nanoseconds::max();
    else
        ns = duration_cast<nanoseconds>(delay);
    async_wait_until(expiration(ns), std::forward<H>(handler));
}

template <class H>
void DeadlineTimer::async_wait_until(clock::time_point expiry, H&& handler)
{
    using Oper = WaitOper<std::decay_t<H>>;
    if (m_wait_oper)
        TESSEL_ASSERT(dynamic_cast<Service::UnusedOper*>(m_wait_oper.get()));
    Oper* op = Service::alloc<Oper>(m_wait_oper, *this, expiry, std::forward<H>(handler));
    try {
        Service::add_wait_oper(m_service.impl(), op);
    }
    catch (...) {
        Service::recycle_block(op, false);
        throw;
    }
}

template <class H>
Trigger::Trigger(Service& service, H&& handler)
    : m_service(&service)
    , m_exec_oper(new ExecOper<std::decay_t<H>>(service.impl(), std::forward<H>(handler)))
{
}

} // namespace tessel::util::network

namespace std {
template <>
struct is_error_code_enum<tessel::util::network::ResolveErrors> : true_type {};
} // namespace std

#endif // TESSEL_UTIL_NETWORK_HPP
