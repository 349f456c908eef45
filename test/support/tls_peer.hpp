// TLS for the transport tests: keys and certificates made at test time (a
// test CA, server certificates for given names, a second CA, self-signed
// ones), DER files of them, and a blocking TLS server that serves one
// connection on its own thread.

#ifndef TESSEL_TEST_SUPPORT_TLS_PEER_HPP
#define TESSEL_TEST_SUPPORT_TLS_PEER_HPP

#include <support/loopback.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tessel::test {

struct X509Free {
    void operator()(X509* x) const noexcept
    {
        X509_free(x);
    }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const noexcept
    {
        EVP_PKEY_free(k);
    }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A key and its certificate.
struct Credential {
    PkeyPtr key;
    X509Ptr cert;

    std::string der() const
    {
        unsigned char* der = nullptr;
        int len = i2d_X509(cert.get(), &der);
        std::string out(reinterpret_cast<char*>(der), std::size_t(len));
        OPENSSL_free(der);
        return out;
    }
    void write_der(const std::string& path) const
    {
        std::ofstream out(path, std::ios::binary);
        out << der();
    }
};

// A certificate for `common_name` with the subject-alternative names `sans`
// (such as "DNS:localhost", "IP:127.0.0.1"), signed by `issuer` or, without
// one, by itself.
inline Credential make_credential(const std::string& common_name, const std::vector<std::string>& sans,
                                  bool is_ca, const Credential* issuer = nullptr)
{
    Credential c;
    c.key.reset(EVP_EC_gen("P-256"));
    c.cert.reset(X509_new());
    if (!c.key || !c.cert)
        throw std::runtime_error("key or certificate allocation failed");
    X509* x = c.cert.get();
    X509_set_version(x, 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24);
    X509_set_pubkey(x, c.key.get());
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    X509* issuer_cert = issuer ? issuer->cert.get() : x;
    X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer_cert, x, nullptr, nullptr, 0);
    auto add = [&](int nid, const std::string& value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        if (!ext)
            throw std::runtime_error("bad extension " + value);
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    };
    add(NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    add(NID_key_usage, is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    if (!sans.empty()) {
        std::string list;
        for (const std::string& san : sans)
            list += (list.empty() ? "" : ",") + san;
        add(NID_subject_alt_name, list);
    }
    EVP_PKEY* signer = issuer ? issuer->key.get() : c.key.get();
    if (X509_sign(x, signer, EVP_sha256()) == 0)
        throw std::runtime_error("signing failed");
    return c;
}

// The certificates of the TLS tests, made once per process.
struct TestPki {
    Credential ca = make_credential("Tessel Test CA", {}, true);
    Credential other_ca = make_credential("Tessel Other CA", {}, true);
    Credential intermediate = make_credential("Tessel Test Intermediate", {}, true, &ca);
    Credential localhost = make_credential("localhost", {"DNS:localhost", "IP:127.0.0.1", "IP:::1"}, false, &ca);
    Credential via_intermediate =
        make_credential("localhost", {"DNS:localhost", "IP:127.0.0.1"}, false, &intermediate);
    Credential other_name = make_credential("other.example", {"DNS:other.example"}, false, &ca);
    Credential from_other_ca = make_credential("localhost", {"DNS:localhost", "IP:127.0.0.1"}, false, &other_ca);
    Credential self_signed = make_credential("localhost", {"DNS:localhost", "IP:127.0.0.1"}, false);

    static const TestPki& get()
    {
        static const TestPki pki;
        return pki;
    }
};

// A blocking TLS server on the loopback address that accepts one connection,
// completes the handshake with `cred` (and `chain` after it), and hands the
// engine to `serve` on its own thread. Joined on destruction.
class TlsServer {
public:
    using Serve = std::function<void(SSL*, int fd)>;

    TlsServer(const Credential& cred, std::vector<const Credential*> chain, Serve serve, bool ip_v6 = false)
        : m_listener(ip_v6)
    {
        m_ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
        SSL_CTX_use_certificate(m_ctx, cred.cert.get());
        SSL_CTX_use_PrivateKey(m_ctx, cred.key.get());
        for (const Credential* c : chain) {
            X509_up_ref(c->cert.get());
            SSL_CTX_add_extra_chain_cert(m_ctx, c->cert.get());
        }
        m_thread = std::thread([this, serve = std::move(serve)] {
            // The engine writes with plain write(): a client that is gone
            // must give this thread EPIPE, not end the process.
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &set, nullptr);
            Fd fd = m_listener.accept(5000);
            if (fd.get() == -1)
                return;
            SSL* ssl = SSL_new(m_ctx);
            SSL_set_fd(ssl, fd.get());
            if (SSL_accept(ssl) == 1) {
                m_handshake_ok = true;
                serve(ssl, fd.get());
            }
            else {
                ERR_clear_error();
            }
            SSL_free(ssl);
        });
    }
    ~TlsServer()
    {
        join();
        SSL_CTX_free(m_ctx);
    }

    const util::network::Endpoint& endpoint() const noexcept
    {
        return m_listener.endpoint();
    }
    // Read it after `join`.
    bool handshake_ok() const noexcept
    {
        return m_handshake_ok;
    }
    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    LoopbackListener m_listener;
    SSL_CTX* m_ctx = nullptr;
    bool m_handshake_ok = false;
    std::thread m_thread;
};

// Reads exactly `size` bytes through a blocking engine; fewer on close.
inline std::string tls_read_exact(SSL* ssl, std::size_t size)
{
    std::string data(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        std::size_t n = 0;
        if (SSL_read_ex(ssl, &data[done], size - done, &n) != 1)
            break;
        done += n;
    }
    data.resize(done);
    return data;
}

inline bool tls_write_all(SSL* ssl, const std::string& data)
{
    std::size_t n = 0;
    return data.empty() || (SSL_write_ex(ssl, data.data(), data.size(), &n) == 1 && n == data.size());
}

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_TLS_PEER_HPP
