/*
 * Runs TLS over a non-blocking socket by way of OpenSSL. A Context holds the protocol limits and
 * the trusted certificates, and each Stream ties one SSL object to a socket through a custom BIO
 * whose callbacks call back into that stream. A handshake, read or write enters the engine, which
 * moves bytes through bio_read and bio_write; these leave socket failures in m_last_error, and
 * map_failure turns the outcome into an error code or a Want telling the caller which readiness to
 * wait for. Trust, verify mode and host name take effect during the handshake, so they must be set
 * before it.
 */
#include <tessel/util/network_ssl.hpp>

#include <tessel/util/error_category.hpp>
#include <tessel/util/logger.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <string>

namespace tessel::util::network::ssl {
namespace {

struct SslErrorTexts : UnknownErrorText {
    static constexpr const char* name = "tessel.util.network.ssl";
    static constexpr int first = int(Errors::certificate_rejected);
    static constexpr const char* texts[] = {"SSL certificate rejected"};
};

// No system here has a text for these statuses.
struct SecureTransportErrorTexts {
    static constexpr const char* name = "securetransport";
    static constexpr int first = 0;
    // A std::array because a built-in array cannot have zero elements.
    static constexpr std::array<const char*, 0> texts{};

    static std::string other(int value)
    {
        return "Unknown SecureTransport error (" + std::to_string(value) + ")";
    }
};

// Every text is the engine's.
struct OpensslErrorTexts {
    static constexpr const char* name = "openssl";
    static constexpr int first = 0;
    static constexpr std::array<const char*, 0> texts{};

    static std::string other(int value)
    {
        // The cast through unsigned int stops a negative value from being sign-extended where
        // unsigned long is 64 bits: -1 becomes 0xFFFFFFFF, not sixteen F digits.
        if (const char* reason = ERR_reason_error_string((unsigned long)(unsigned int)value))
            return reason;
        return "Unknown OpenSSL error (" + std::to_string(value) + ")";
    }
};

// The engine's error, or the fallback when its queue is empty. System errors
// the engine recorded keep their own category.
std::error_code take_openssl_error(unsigned long fallback = 0) noexcept
{
    // Takes the newest entry, then empties the whole queue so that nothing stale affects a later
    // call. With an empty queue and a fallback of 0 the result would test as "no error", which is
    // why the callers here pass a nonzero fallback.
    unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (e == 0)
        e = fallback;
    if (ERR_SYSTEM_ERROR(e))
        return error::make_error_code(int(ERR_GET_REASON(e)));
    // The top bit marks system errors, which have already been returned above, so the mask loses
    // nothing and keeps the value within a non-negative int.
    return std::error_code(int(e & 0x7FFFFFFF), openssl_error_category());
}

bool is_ip_literal(const std::string& name) noexcept
{
    unsigned char buf[16];
    return ::inet_pton(AF_INET, name.c_str(), buf) == 1 || ::inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

} // unnamed namespace

const std::error_category& error_category() noexcept
{
    return TableErrorCategory<SslErrorTexts>::get();
}

const std::error_category& securetransport_error_category() noexcept
{
    return TableErrorCategory<SecureTransportErrorTexts>::get();
}

const std::error_category& openssl_error_category() noexcept
{
    return TableErrorCategory<OpensslErrorTexts>::get();
}

Context::Context()
{
    m_ctx = SSL_CTX_new(TLS_method());
    if (!m_ctx)
        throw std::system_error(take_openssl_error(1));
    // Older protocol versions are refused by the engine's own default policy.
    SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
    // Lets a retried write pass its bytes from a different address. Without this mode the engine
    // rejects a retry whose buffer has moved, even if the contents are equal.
    SSL_CTX_set_mode(m_ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // This callback replaces the engine's whole chain verification, so verify_chain has to run
    // X509_verify_cert itself. The engine keeps the raw pointer to this context, which must
    // therefore stay at the same address while handshakes run.
    SSL_CTX_set_cert_verify_callback(m_ctx, &Stream::verify_chain, this);
}

Context::~Context() noexcept
{
    // Drops one reference only: SSL objects made from this SSL_CTX hold their own. Their verify
    // callback still points at this Context, so it has to outlive their handshakes.
    SSL_CTX_free(m_ctx);
}

void Context::use_default_verify(std::error_code& ec)
{
    ec = std::error_code();
    // A trust file takes precedence: adding the system's certificates to its store would widen
    // what the context accepts. The second flag makes repeated calls, one per new stream, cheap.
    if (m_trust_file || m_default_paths_loaded)
        return;
    ERR_clear_error();
    if (SSL_CTX_set_default_verify_paths(m_ctx) != 1) {
        ec = take_openssl_error(1);
        return;
    }
    m_default_paths_loaded = true;
}

// Makes one DER certificate the sole trust anchor. Each failure returns before the store is
// swapped, so the context then keeps the trust settings it had.
void Context::use_verify_file(const std::string& path, std::error_code& ec)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        ec = error::make_error_code(errno);
        return;
    }
    std::string data;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal interrupted the read before any data arrived; trying again loses nothing.
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1) {
            ec = error::make_error_code(errno);
            ::close(fd);
            return;
        }
        if (n == 0)
            break;
        data.append(buf, std::size_t(n));
    }
    ::close(fd);

    ERR_clear_error();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
    // Moves p past the bytes it parsed, which lets the next check compare p with the end of the
    // data.
    X509* cert = d2i_X509(nullptr, &p, long(data.size()));
    // Trailing bytes mean the file is not one DER certificate either.
    if (!cert || p != reinterpret_cast<const unsigned char*>(data.data()) + data.size()) {
        X509_free(cert);
        // The fallback matters for trailing bytes: parsing succeeded there, so the queue is empty
        // and has no error to offer.
        ec = take_openssl_error(ERR_PACK(ERR_LIB_X509, 0, ERR_R_NESTED_ASN1_ERROR));
        return;
    }
    X509_STORE* store = X509_STORE_new();
    if (!store || X509_STORE_add_cert(store, cert) != 1) {
        X509_STORE_free(store);
        X509_free(cert);
        ec = take_openssl_error(1);
        return;
    }
    // The anchor may be an intermediate or the server's own certificate.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    // Replaces the previous store, including any default paths loaded earlier, and passes
    // ownership of the new one to the SSL_CTX. The store has its own reference to the certificate,
    // so cert can be freed below.
    SSL_CTX_set_cert_store(m_ctx, store);

    // With der null, i2d_X509 allocates the buffer, which OPENSSL_free must release. The encoding
    // is kept for verify_chain to compare with the certificates the peer sends.
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    m_pinned_der.assign(reinterpret_cast<const char*>(der), std::size_t(len > 0 ? len : 0));
    OPENSSL_free(der);
    X509_free(cert);
    m_trust_file = true;
    ec = std::error_code();
}

namespace {

BIO_METHOD* socket_bio_method()
{
    // Built once and shared by all streams. If the lambda throws, the static stays uninitialised
    // and the next call tries again.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tessel socket");
        if (!m)
            throw std::bad_alloc();
        return m;
    }();
    return method;
}

} // unnamed namespace

Stream::Stream(Socket& socket, Context& context, HandshakeType type)
    : m_tcp_socket(socket)
    , m_context(context)
    , m_handshake_type(type)
{
    BIO_METHOD* method = socket_bio_method();
    // The static's initialiser runs once even when several threads construct streams together, so
    // the shared method table is not rewritten while in use.
    static const bool methods_set = [method] {
        BIO_meth_set_write_ex(method, &Stream::bio_write);
        BIO_meth_set_read_ex(method, &Stream::bio_read);
        BIO_meth_set_ctrl(method, &Stream::bio_ctrl);
        return true;
    }();
    static_cast<void>(methods_set);

    if (!context.m_trust_file) {
        std::error_code ec;
        context.use_default_verify(ec);
        if (ec)
            throw std::system_error(ec);
    }
    ERR_clear_error();
    m_ssl = SSL_new(context.m_ctx);
    if (!m_ssl)
        throw std::system_error(take_openssl_error(1));
    BIO* bio = BIO_new(method);
    if (!bio) {
        SSL_free(m_ssl);
        throw std::system_error(take_openssl_error(1));
    }
    // The callbacks get back to the stream through this raw pointer, so a Stream must not change
    // address while its SSL object lives.
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    // Passing the same BIO for both directions hands over a single reference; SSL_free releases
    // the BIO along with m_ssl.
    SSL_set_bio(m_ssl, bio, bio);
    if (type == HandshakeType::client)
        SSL_set_connect_state(m_ssl);
    else
        SSL_set_accept_state(m_ssl);
    SSL_set_verify(m_ssl, SSL_VERIFY_NONE, nullptr);
}

Stream::~Stream() noexcept
{
    // Operations on the socket are cancelled before the SSL object they would drive is freed.
    m_tcp_socket.cancel();
    SSL_free(m_ssl);
}

void Stream::set_verify_mode(VerifyMode mode, std::error_code& ec)
{
    // Kept beside the engine's own setting because map_failure consults it to tell a rejected
    // certificate from other handshake failures.
    m_verify_mode = mode;
    SSL_set_verify(m_ssl, mode == VerifyMode::peer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    ec = std::error_code();
}

void Stream::set_host_name(const std::string& name, std::error_code& ec)
{
    ERR_clear_error();
    m_host_name = name;
    bool ip = is_ip_literal(name);
    X509_VERIFY_PARAM* param = SSL_get0_param(m_ssl);
    // A wildcard must fill a whole label: "*.example.com" can match, "w*.example.com" cannot. The
    // name set below is checked inside X509_verify_cert, so a mismatch fails the chain
    // verification.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) : SSL_set1_host(m_ssl, name.c_str());
    // The server name extension carries host names only, never addresses.
    if (ok == 1 && !ip && m_handshake_type == HandshakeType::client)
        ok = SSL_set_tlsext_host_name(m_ssl, name.c_str());
    ec = ok == 1 ? std::error_code() : take_openssl_error(1);
}

void Stream::use_verify_callback(VerifyCallback callback, std::error_code& ec)
{
    m_verify_callback = std::move(callback);
    ec = std::error_code();
}

int Stream::verify_chain(x509_store_ctx_st* store_ctx, void* arg)
{
    Context& context = *static_cast<Context*>(arg);
    // Checks signatures, validity and the expected host name or address, and records the reason on
    // failure.
    if (X509_verify_cert(store_ctx) != 1)
        return 0;
    // Without a stored trust file certificate, ordinary chain verification is the whole test.
    if (context.m_pinned_der.empty())
        return 1;
    // The trust file's certificate must be one the server sent, not merely
    // one that the chain could be built up to.
    auto matches = [&](X509* cert) {
        unsigned char* der = nullptr;
        int len = i2d_X509(cert, &der);
        bool same = len > 0 && std::size_t(len) == context.m_pinned_der.size() &&
                    context.m_pinned_der.compare(0, std::string::npos, reinterpret_cast<const char*>(der),
                                                 std::size_t(len)) == 0;
        OPENSSL_free(der);
        return same;
    };
    if (X509* leaf = X509_STORE_CTX_get0_cert(store_ctx); leaf && matches(leaf))
        return 1;
    if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store_ctx)) {
        // Walks from the last certificate sent to the first: with three, indexes 2, 1, 0. An empty
        // list skips the loop.
        for (int i = sk_X509_num(sent); i > 0; --i) {
            if (matches(sk_X509_value(sent, i - 1)))
                return 1;
        }
    }
    // X509_verify_cert succeeded and left an OK status. Recording an error here is what lets
    // map_failure see a failed verification and report certificate_rejected.
    X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_CERT_UNTRUSTED);
    return 0;
}

int Stream::bio_read(bio_st* bio, char* buffer, std::size_t size, std::size_t* read_bytes)
{
    Stream& s = *static_cast<Stream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    std::error_code ec;
    std::size_t n = s.m_tcp_socket.read_some(buffer, size, ec);
    *read_bytes = n;
    if (n > 0)
        return 1;
    if (ec == error::resource_unavailable_try_again) {
        // The retry flag makes SSL_get_error answer WANT_READ; without it a socket that merely has
        // no data yet would count as a failure.
        BIO_set_retry_read(bio);
        return 0;
    }
    // A BIO callback can only report success or failure, so the actual cause waits here for
    // map_failure.
    s.m_last_error = ec;
    return 0;
}

int Stream::bio_write(bio_st* bio, const char* data, std::size_t size, std::size_t* written)
{
    Stream& s = *static_cast<Stream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    std::error_code ec;
    std::size_t n = s.m_tcp_socket.write_some(data, size, ec);
    *written = n;
    if (n > 0)
        return 1;
    if (ec == error::resource_unavailable_try_again) {
        BIO_set_retry_write(bio);
        return 0;
    }
    s.m_last_error = ec;
    return 0;
}

long Stream::bio_ctrl(bio_st* bio, int cmd, long, void*)
{
    Stream& s = *static_cast<Stream*>(BIO_get_data(bio));
    switch (cmd) {
        // Nothing is buffered in this BIO, so a flush has succeeded at once. The engine flushes
        // during the handshake and could not go on if this returned 0.
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return s.m_last_error == MiscExtErrors::end_of_input ? 1 : 0;
        default:
            return 0;
    }
}

// Translates a failed engine call. The order of the tests matters: retries first, then the
// socket's own error, then certificate rejection, and the engine's queue last, since the engine
// may queue a vaguer error of its own on top of a more exact cause.
void Stream::map_failure(int ret, bool writing, std::error_code& ec, Want& want) noexcept
{
    want = Want::nothing;
    // Reads the error queue as well as ret, so it must come before any clearing. For the same
    // reason the callers empty the queue before their engine call: a leftover entry would make a
    // plain retry look like a fatal error.
    int err = SSL_get_error(m_ssl, ret);
    switch (err) {
        case SSL_ERROR_WANT_READ:
            ERR_clear_error();
            ec = std::error_code();
            want = Want::read;
            return;
        case SSL_ERROR_WANT_WRITE:
            ERR_clear_error();
            ec = std::error_code();
            want = Want::write;
            return;
        // The peer sent a close alert: an orderly end for a reader, but a writer has nobody left
        // to write to.
        case SSL_ERROR_ZERO_RETURN:
            ERR_clear_error();
            if (writing)
                ec = error::broken_pipe;
            else
                ec = MiscExtErrors::end_of_input;
            return;
        default:
            break;
    }
    if (m_last_error == MiscExtErrors::end_of_input) {
        // The socket closed without a close alert.
        ERR_clear_error();
        ec = writing ? std::error_code(error::broken_pipe) : std::error_code(MiscExtErrors::premature_end_of_input);
        return;
    }
    if (m_last_error) {
        ERR_clear_error();
        ec = m_last_error;
        return;
    }
    // The verify result explains a failure only while the handshake is unfinished and the peer is
    // being checked; later errors have other causes.
    if (!SSL_is_init_finished(m_ssl) && m_verify_mode == VerifyMode::peer) {
        long result = SSL_get_verify_result(m_ssl);
        if (result != X509_V_OK) {
            ERR_clear_error();
            if (m_logger)
                m_logger->debug("SSL peer verification failed: %1", X509_verify_cert_error_string(result));
            ec = Errors::certificate_rejected;
            return;
        }
    }
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        ec = writing ? std::error_code(error::broken_pipe) : std::error_code(MiscExtErrors::premature_end_of_input);
        return;
    }
    if (ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        ec = MiscExtErrors::premature_end_of_input;
        return;
    }
    ec = take_openssl_error(1);
}

// Returns 1 when the handshake is done. A 0 with no error means it must be called again once the
// readiness named in want arrives.
std::size_t Stream::do_handshake(std::error_code& ec, Want& want) noexcept
{
    ERR_clear_error();
    m_last_error = std::error_code();
    int ret = SSL_do_handshake(m_ssl);
    if (ret == 1) {
        ec = std::error_code();
        want = Want::nothing;
        return 1;
    }
    map_failure(ret, false, ec, want);
    return 0;
}

std::size_t Stream::read_some(char* buffer, std::size_t size, std::error_code& ec, Want& want) noexcept
{
    ERR_clear_error();
    m_last_error = std::error_code();
    std::size_t n = 0;
    if (SSL_read_ex(m_ssl, buffer, size, &n) == 1) {
        // More may be decrypted already: the caller reads again.
        ec = std::error_code();
        want = Want::nothing;
        return n;
    }
    // SSL_read_ex returns 0 on failure, and SSL_get_error needs that value. The resulting want may
    // be write even for a read, because the engine can have protocol messages of its own to send;
    // callers wait on want, not on the direction they asked for.
    map_failure(0, false, ec, want);
    return 0;
}

std::size_t Stream::write_some(const char* data, std::size_t size, std::error_code& ec, Want& want) noexcept
{
    want = Want::nothing;
    // Once the peer's close alert has been seen, writing is refused without entering the engine.
    if (SSL_get_shutdown(m_ssl) & SSL_RECEIVED_SHUTDOWN) {
        ec = error::broken_pipe;
        return 0;
    }
    ERR_clear_error();
    m_last_error = std::error_code();
    std::size_t n = 0;
    // On a retry the engine expects the same bytes again, which the stream
    // operations give it: their position moves only with a positive count.
    if (SSL_write_ex(m_ssl, data, size, &n) == 1) {
        if (n == 0) {
            ec = MiscExtErrors::premature_end_of_input;
            return 0;
        }
        ec = std::error_code();
        return n;
    }
    map_failure(0, true, ec, want);
    return 0;
}

Want Stream::HandshakeOperBase::initiate()
{
    Stream& s = *m_stream;
    // The handshake occupies the socket's read operation slot, whichever direction it is waiting
    // for.
    TESSEL_ASSERT(this == s.m_tcp_socket.m_read_oper.get());
    // In blocking mode the BIO callbacks would wait inside the engine instead of reporting that
    // they should be retried.
    s.m_tcp_socket.ensure_nonblocking_mode();
    return proceed();
}

Want Stream::HandshakeOperBase::proceed() noexcept
{
    TESSEL_ASSERT(!is_complete() && !is_canceled());
    Want want = Want::nothing;
    m_stream->do_handshake(m_error_code, want);
    // Finished on either failure or success, with m_error_code telling them apart. Otherwise the
    // operation stays open and proceed runs again when the wanted readiness comes.
    if (m_error_code || want == Want::nothing) {
        set_is_complete(true);
        return Want::nothing;
    }
    return want;
}

} // namespace tessel::util::network::ssl
