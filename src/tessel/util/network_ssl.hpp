#ifndef TESSEL_UTIL_NETWORK_SSL_HPP
#define TESSEL_UTIL_NETWORK_SSL_HPP

#include <tessel/util/network.hpp>

#include <functional>
#include <string>
#include <system_error>

// The TLS engine stays out of this header: only opaque handles appear here.
struct ssl_st;
struct ssl_ctx_st;
struct bio_st;
struct x509_store_ctx_st;

namespace tessel::util {
class Logger;
}

namespace tessel::util::network::ssl {

// "tessel.util.network.ssl": the one value says that verification refused the
// server's certificates, whatever the engine's reason.
enum class Errors : int {
    certificate_rejected = 1,
};

const std::error_category& error_category() noexcept;

inline std::error_code make_error_code(Errors value) noexcept
{
    return std::error_code(int(value), error_category());
}

// "securetransport": kept for codes recorded on other platforms; nothing here
// produces them.
const std::error_category& securetransport_error_category() noexcept;

// "openssl": the engine's packed error codes, with its reason text when it has
// one.
const std::error_category& openssl_error_category() noexcept;

enum class VerifyMode : int {
    none = 0,
    peer = 1,
};

enum class HandshakeType : int {
    client = 0,
    server = 1,
};

// The trust configuration of one connection's streams: the system's anchors,
// or one certificate of a trust file as the only anchor, which the server must
// also send in its chain.
class Context {
public:
    Context();
    ~Context() noexcept;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // The system's default anchors (the default when no trust file is used).
    void use_default_verify(std::error_code& ec);
    // Reads one DER certificate from `path`; it replaces every anchor. An
    // unreadable file gives the errno error, one that is not a DER certificate
    // "openssl" errors.
    void use_verify_file(const std::string& path, std::error_code& ec);

private:
    ssl_ctx_st* m_ctx = nullptr;
    bool m_trust_file = false;
    bool m_default_paths_loaded = false;
    std::string m_pinned_der;

    friend class Stream;
};

// A TLS client (or server, for tests) over a connected socket, with
// non-blocking transfers for the event loop's stream operations.
class Stream {
public:
    using VerifyCallback = std::function<bool(const std::string& host_name, int port, const char* pem_data,
                                              std::size_t pem_size, int preverify_ok, int depth)>;

    Stream(Socket& socket, Context& context, HandshakeType type);
    // Operations still in flight on the socket end with `operation_aborted`:
    // they must not reach a stream that is gone.
    ~Stream() noexcept;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    void set_logger(util::Logger* logger) noexcept
    {
        m_logger = logger;
    }
    void set_verify_mode(VerifyMode mode, std::error_code& ec);
    // Checked against the certificate's names (or addresses, for an IP
    // literal); a host name is also sent as the server name.
    void set_host_name(const std::string& name, std::error_code& ec);
    void set_server_port(int port) noexcept
    {
        m_server_port = port;
    }
    // Kept but never called: verification is the engine's, and a callback
    // must not be able to weaken it.
    void use_verify_callback(VerifyCallback callback, std::error_code& ec);

    // Handler: void(std::error_code). Never runs inside this call.
    template <class H>
    void async_handshake(H&& handler);

    template <class H>
    void async_read(char* buffer, std::size_t size, ReadAheadBuffer& rab, H&& handler)
    {
        Service::BasicStreamOps<Stream>::async_buffered_read(*this, buffer, size, -1, rab, std::forward<H>(handler));
    }
    template <class H>
    void async_read_until(char* buffer, std::size_t size, char delim, ReadAheadBuffer& rab, H&& handler)
    {
        Service::BasicStreamOps<Stream>::async_buffered_read(*this, buffer, size, int(static_cast<unsigned char>(delim)),
                                                             rab, std::forward<H>(handler));
    }
    template <class H>
    void async_write(const char* data, std::size_t size, H&& handler)
    {
        Service::BasicStreamOps<Stream>::async_write(*this, data, size, false, std::forward<H>(handler));
    }
    template <class H>
    void async_write_some(const char* data, std::size_t size, H&& handler)
    {
        Service::BasicStreamOps<Stream>::async_write(*this, data, size, true, std::forward<H>(handler));
    }

    // Non-blocking transfers: a positive count without an error, or 0 with an
    // error or with the `Want` that lets them go on. A write that returned
    // without progress must be repeated with the same bytes.
    std::size_t read_some(char* buffer, std::size_t size, std::error_code& ec, Want& want) noexcept;
    std::size_t write_some(const char* data, std::size_t size, std::error_code& ec, Want& want) noexcept;

    // The stream interface of the buffered operations.
    static constexpr bool s_initiate_proceeds = true;
    Socket& lowest_layer() noexcept
    {
        return m_tcp_socket;
    }
    std::size_t do_read_some_async(std::error_code& ec, Want& want, char* buffer, std::size_t size) noexcept
    {
        return read_some(buffer, size, ec, want);
    }
    std::size_t do_write_some_async(std::error_code& ec, Want& want, const char* data, std::size_t size) noexcept
    {
        return write_some(data, size, ec, want);
    }

    class HandshakeOperBase : public Service::IoOper {
    public:
        HandshakeOperBase(std::size_t size, Stream& stream) noexcept
            : IoOper(size)
            , m_stream(&stream)
        {
        }
        Want initiate();
        Want proceed() noexcept override;
        Service::Descriptor& descriptor() noexcept override
        {
            return m_stream->m_tcp_socket.descriptor();
        }
        void recycle() noexcept override
        {
            TESSEL_ASSERT(!m_stream); // orphaned
            Service::recycle_block(this, true);
        }
        void orphan() noexcept override
        {
            m_stream = nullptr;
        }

    protected:
        Stream* m_stream;
        std::error_code m_error_code;
    };

    template <class H>
    class HandshakeOper final : public HandshakeOperBase {
    public:
        template <class H2>
        HandshakeOper(std::size_t size, Stream& stream, H2&& handler)
            : HandshakeOperBase(size, stream)
            , m_handler(std::forward<H2>(handler))
        {
        }
        void recycle_and_execute() override
        {
            TESSEL_ASSERT(is_complete() || is_canceled());
            bool orphaned = !m_stream;
            std::error_code ec = is_canceled() ? std::error_code(error::operation_aborted) : m_error_code;
            H handler = std::move(m_handler);
            Service::recycle_block(this, orphaned);
            handler(ec);
        }

    private:
        H m_handler;
    };

private:
    // One engine step of the handshake.
    std::size_t do_handshake(std::error_code& ec, Want& want) noexcept;
    // Turns the engine's result of a failed call into an error or a `Want`.
    void map_failure(int ret, bool writing, std::error_code& ec, Want& want) noexcept;

    static int bio_write(bio_st*, const char*, std::size_t, std::size_t*);
    static int bio_read(bio_st*, char*, std::size_t, std::size_t*);
    static long bio_ctrl(bio_st*, int, long, void*);
    static int verify_chain(x509_store_ctx_st*, void*);
    friend class Context;

    util::Logger* m_logger = nullptr;
    Socket& m_tcp_socket;
    Context& m_context;
    const HandshakeType m_handshake_type;
    ssl_st* m_ssl = nullptr;
    VerifyMode m_verify_mode = VerifyMode::none;
    VerifyCallback m_verify_callback;
    std::string m_host_name;
    int m_server_port = 0;
    // The socket error the last engine call met inside the BIO, if any.
    std::error_code m_last_error;
};

template <class H>
void Stream::async_handshake(H&& handler)
{
    using Oper = HandshakeOper<std::decay_t<H>>;
    Oper* op = Service::alloc<Oper>(m_tcp_socket.m_read_oper, *this, std::forward<H>(handler));
    try {
        Want want = op->initiate();
        m_tcp_socket.descriptor().add_initiated_oper(op, want);
    }
    catch (...) {
        Service::recycle_block(op, false);
        throw;
    }
}

} // namespace tessel::util::network::ssl

namespace std {
template <>
struct is_error_code_enum<tessel::util::network::ssl::Errors> : true_type {};
} // namespace std

#endif // TESSEL_UTIL_NETWORK_SSL_HPP
