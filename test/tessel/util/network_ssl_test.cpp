// TLS streams against a blocking loopback TLS server with certificates made at
// test time.

#include <tessel/util/network_ssl.hpp>

#include <support/loopback.hpp>
#include <support/temp_dir.hpp>
#include <support/tls_peer.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

using namespace tessel::util::network;
using tessel::test::Credential;
using tessel::test::TestPki;
using tessel::test::TlsServer;
namespace error = tessel::util::error;
using tessel::util::MiscExtErrors;

namespace {

// Since 131 is odd, the bytes run through all 256 values before repeating, so bytes lost or
// shifted by less than 256 show up in a comparison. With seed 7 they begin 7, 138, 13, the last
// being 269 - 256.
std::string pattern(std::size_t size, unsigned seed = 7)
{
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = char((i * 131 + seed) & 0xFF);
    return s;
}

// An event-loop client with its own context, connected to a server.
struct TlsClient {
    // Members are destroyed in reverse order: the stream goes before the context and socket it is
    // built on, and the service goes last.
    Service service;
    Socket socket{service};
    ssl::Context context;
    std::unique_ptr<ssl::Stream> stream;
    ReadAheadBuffer rab;

    // `trust_file` empty: the system's anchors.
    std::error_code connect_and_handshake(const Endpoint& endpoint, const std::string& host,
                                          const std::string& trust_file = {},
                                          ssl::VerifyMode mode = ssl::VerifyMode::peer)
    {
        std::error_code ec;
        if (!trust_file.empty()) {
            context.use_verify_file(trust_file, ec);
            if (ec)
                return ec;
        }
        // Starts as an error so that a handler that never runs is not taken for success.
        std::error_code result = error::operation_aborted;
        socket.async_connect(endpoint, [&](std::error_code e) {
            result = e;
        });
        // Runs until the loop is out of work. The handler refers to the local result, so it has to
        // finish before this method returns.
        service.run();
        if (result)
            return result;
        // The stream is made only once the socket is connected. The verify mode and host name are
        // set before the handshake, which is where the certificate is judged.
        stream = std::make_unique<ssl::Stream>(socket, context, ssl::HandshakeType::client);
        stream->set_verify_mode(mode, ec);
        stream->set_host_name(host, ec);
        if (ec)
            return ec;
        result = error::operation_aborted;
        stream->async_handshake([&](std::error_code e) {
            result = e;
        });
        service.run();
        return result;
    }

    // Runs one write to its end on the calling thread, so data only has to live for the call. When
    // count is given it receives the handler's byte count, on failure too.
    std::error_code write(const std::string& data, std::size_t* count = nullptr)
    {
        std::error_code result = error::operation_aborted;
        stream->async_write(data.data(), data.size(), [&](std::error_code e, std::size_t n) {
            result = e;
            if (count)
                *count = n;
        });
        service.run();
        return result;
    }

    // Sizes the string for the whole request, because the stream writes straight into it, then
    // cuts it to the count delivered. Bytes that came before an error are therefore kept: asking
    // for 10 when "abc" arrives leaves "abc" next to the error.
    std::error_code read(std::string& out, std::size_t size)
    {
        out.assign(size, '\0');
        std::error_code result = error::operation_aborted;
        stream->async_read(&out[0], size, rab, [&](std::error_code e, std::size_t n) {
            result = e;
            out.resize(n);
        });
        service.run();
        return result;
    }
};

// Writes credentials as DER files for use as trust files. The directory belongs to this object, so
// a test keeps it in scope while it uses the paths. Reusing a name gives the same path again.
class TrustDir {
public:
    std::string file(const Credential& cred, const std::string& name)
    {
        std::string path = m_dir.path() + "/" + name;
        cred.write_der(path);
        return path;
    }

private:
    tessel::test::TempDir m_dir;
};

TEST(SslStream, DataBothWaysAroundReadAheadAndRecordSizes)
{
    const TestPki& pki = TestPki::get();
    TrustDir dir;
    std::string ca_file = dir.file(pki.ca, "ca.der");
    // The sizes step across 1024 and across 16384, the most plaintext one TLS record can hold, so
    // 16385 bytes need at least two records.
    for (std::size_t size : {1, 1023, 1024, 1025, 16383, 16384, 16385, 100000}) {
        SCOPED_TRACE(size);
        // The server takes in the whole message before it answers. The client can thus finish its
        // write before it starts to read, without both sides blocking on full buffers.
        TlsServer server(pki.localhost, {&pki.ca}, [size](SSL* ssl, int) {
            std::string data = tessel::test::tls_read_exact(ssl, size);
            tessel::test::tls_write_all(ssl, data);
        });
        TlsClient client;
        ASSERT_FALSE(client.connect_and_handshake(server.endpoint(), "localhost", ca_file));
        std::string sent = pattern(size);
        std::size_t count = 0;
        ASSERT_FALSE(client.write(sent, &count));
        EXPECT_EQ(count, size);
        std::string got;
        ASSERT_FALSE(client.read(got, size));
        EXPECT_TRUE(got == sent);
    }
}

// Which certificates are accepted: the host name, the anchors, and the trust
// file's presence in the chain the server sends.
TEST(SslStream, VerificationTable)
{
    const TestPki& pki = TestPki::get();
    TrustDir dir;
    std::string ca_file = dir.file(pki.ca, "ca.der");
    std::string intermediate_file = dir.file(pki.intermediate, "intermediate.der");
    std::string self_file = dir.file(pki.self_signed, "self.der");
    struct Case {
        const char* what;
        const Credential* cred;
        // Certificates the server sends after its own; empty means that it sends its own alone.
        std::vector<const Credential*> chain;
        std::string host;
        std::string trust_file;
        ssl::VerifyMode mode;
        bool accepted;
    };
    // An accepted chain must contain the trust file's certificate itself. The root is refused
    // behind a sent intermediate because the root is not sent, while the intermediate serves as an
    // anchor without the root. A self-signed certificate passes as its own trust file since it is
    // what the server sends. VerifyMode::none disregards both name and anchor.
    const Case cases[] = {
        {"name and anchor match", &pki.localhost, {&pki.ca}, "localhost", ca_file, ssl::VerifyMode::peer, true},
        {"IP literal", &pki.localhost, {&pki.ca}, "127.0.0.1", ca_file, ssl::VerifyMode::peer, true},
        {"IP literal not in the certificate", &pki.localhost, {&pki.ca}, "127.0.0.2", ca_file,
         ssl::VerifyMode::peer, false},
        {"anchor valid but not sent", &pki.localhost, {}, "localhost", ca_file, ssl::VerifyMode::peer, false},
        {"intermediate as the anchor, sent", &pki.via_intermediate, {&pki.intermediate}, "localhost",
         intermediate_file, ssl::VerifyMode::peer, true},
        {"root anchor behind a sent intermediate", &pki.via_intermediate, {&pki.intermediate}, "localhost", ca_file,
         ssl::VerifyMode::peer, false},
        {"wrong name", &pki.other_name, {&pki.ca}, "localhost", ca_file, ssl::VerifyMode::peer, false},
        {"another CA", &pki.from_other_ca, {&pki.other_ca}, "localhost", ca_file, ssl::VerifyMode::peer, false},
        {"self-signed", &pki.self_signed, {}, "localhost", ca_file, ssl::VerifyMode::peer, false},
        {"self-signed as its own trust file", &pki.self_signed, {}, "localhost", self_file, ssl::VerifyMode::peer,
         true},
        {"default anchors refuse the test CA", &pki.localhost, {&pki.ca}, "localhost", "", ssl::VerifyMode::peer,
         false},
        {"verify none: self-signed", &pki.self_signed, {}, "localhost", "", ssl::VerifyMode::none, true},
        {"verify none: wrong name and CA", &pki.from_other_ca, {}, "other.example", ca_file, ssl::VerifyMode::none,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TlsServer server(*c.cred, c.chain, [](SSL* ssl, int) {
            tessel::test::tls_write_all(ssl, "hello");
        });
        TlsClient client;
        std::error_code ec = client.connect_and_handshake(server.endpoint(), c.host, c.trust_file, c.mode);
        // Acceptance is confirmed by data arriving over the stream, not just by the handshake's
        // result.
        if (c.accepted) {
            ASSERT_FALSE(ec) << ec.message();
            std::string got;
            EXPECT_FALSE(client.read(got, 5));
            EXPECT_EQ(got, "hello");
        }
        else {
            // The exact code is compared, so a connection that fails for some other reason does
            // not count as a refusal.
            EXPECT_EQ(ec, ssl::Errors::certificate_rejected) << ec.category().name() << " " << ec.message();
            EXPECT_EQ(ec.message(), "SSL certificate rejected");
        }
    }
}

TEST(SslStream, VerifyCallbackNeverWeakensVerification)
{
    const TestPki& pki = TestPki::get();
    TrustDir dir;
    std::string ca_file = dir.file(pki.ca, "ca.der");
    // The chain leads to the trusted CA, which leaves the host name as the only mismatch.
    TlsServer server(pki.other_name, {&pki.ca}, [](SSL*, int) {});
    TlsClient client;
    bool called = false;
    std::error_code ec;
    client.context.use_verify_file(ca_file, ec);
    ASSERT_FALSE(ec);
    std::error_code result = error::operation_aborted;
    client.socket.async_connect(server.endpoint(), [&](std::error_code e) {
        result = e;
    });
    client.service.run();
    ASSERT_FALSE(result);
    // Built by hand rather than through connect_and_handshake, because the callback has to be
    // installed before the handshake starts.
    ssl::Stream stream(client.socket, client.context, ssl::HandshakeType::client);
    stream.set_verify_mode(ssl::VerifyMode::peer, ec);
    stream.set_host_name("localhost", ec);
    stream.use_verify_callback(
        [&](const std::string&, int, const char*, std::size_t, int, int) {
            // Agrees to everything, yet the handshake must still fail, and without this having
            // been asked.
            called = true;
            return true;
        },
        ec);
    stream.async_handshake([&](std::error_code e) {
        result = e;
    });
    client.service.run();
    EXPECT_EQ(result, ssl::Errors::certificate_rejected);
    EXPECT_FALSE(called);
}

TEST(SslStream, UnreadableOrNonDerTrustFile)
{
    TrustDir dir;
    tessel::test::TempDir tmp;
    ssl::Context context;
    std::error_code ec;
    context.use_verify_file(tmp.path() + "/missing.der", ec);
    // A file that cannot be opened reports the system's error; the files below open but do not
    // parse, and report through the OpenSSL category.
    EXPECT_EQ(ec, error::make_error_code(ENOENT));

    const TestPki& pki = TestPki::get();
    std::string pem_path = tmp.path() + "/ca.pem";
    {
        BIO* bio = BIO_new_file(pem_path.c_str(), "w");
        PEM_write_bio_X509(bio, pki.ca.cert.get());
        // Freeing the BIO flushes and closes the file, so it is complete before it is loaded
        // below.
        BIO_free(bio);
    }
    std::string padded = tmp.path() + "/padded.der";
    {
        std::ofstream out(padded, std::ios::binary);
        // A valid certificate with one byte after it: the loader must account for the whole file,
        // not just find a certificate at its start.
        out << pki.ca.der() << "x";
    }
    for (const std::string& path : {pem_path, padded, std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        context.use_verify_file(path, ec);
        // Categories are compared by address, as std::error_category does itself. The message is
        // only required to be non-empty, since its text comes from OpenSSL.
        EXPECT_EQ(&ec.category(), &ssl::openssl_error_category());
        EXPECT_FALSE(ec.message().empty());
    }
}

TEST(SslStream, CloseCases)
{
    const TestPki& pki = TestPki::get();
    TrustDir dir;
    std::string ca_file = dir.file(pki.ca, "ca.der");

    // A close alert after the data: the data, then "End of input".
    {
        // SSL_shutdown sends the close alert, which marks the end as intended. The read of exactly
        // 100 bytes still succeeds, and only the next one meets the end.
        TlsServer server(pki.localhost, {&pki.ca}, [](SSL* ssl, int) {
            tessel::test::tls_write_all(ssl, std::string(100, 'a'));
            SSL_shutdown(ssl);
        });
        TlsClient client;
        ASSERT_FALSE(client.connect_and_handshake(server.endpoint(), "localhost", ca_file));
        std::string got;
        EXPECT_FALSE(client.read(got, 100));
        EXPECT_EQ(got.size(), 100u);
        EXPECT_EQ(client.read(got, 1), MiscExtErrors::end_of_input);
        // Writing after the close alert.
        EXPECT_EQ(client.write("x"), error::broken_pipe);
    }
    // The socket closes without a close alert.
    {
        // Shutting down the descriptor beneath the TLS layer ends the connection with no alert, so
        // the client must report truncation rather than a normal end.
        TlsServer server(pki.localhost, {&pki.ca}, [](SSL* ssl, int fd) {
            tessel::test::tls_write_all(ssl, "abc");
            ::shutdown(fd, SHUT_RDWR);
        });
        TlsClient client;
        ASSERT_FALSE(client.connect_and_handshake(server.endpoint(), "localhost", ca_file));
        std::string got;
        EXPECT_EQ(client.read(got, 10), MiscExtErrors::premature_end_of_input);
        EXPECT_EQ(got, "abc");
    }
    // The server goes away during the handshake.
    {
        tessel::test::LoopbackListener listener;
        TlsClient client;
        std::thread peer([&] {
            tessel::test::Fd fd = listener.accept();
            // Waiting for one byte makes sure that the client's handshake is under way before the
            // sending side closes.
            fd.recv_exact(1);
            ::shutdown(fd.get(), SHUT_WR);
            // Drained until the client closes, so that no reset overtakes
            // the end of input.
            fd.recv_exact(1 << 20);
        });
        std::error_code ec = client.connect_and_handshake(listener.endpoint(), "localhost", ca_file);
        // The peer thread is still draining and stops only at end of input, so the socket must
        // close before the join or the join would hang.
        client.socket.close();
        peer.join();
        EXPECT_EQ(ec, MiscExtErrors::premature_end_of_input) << ec.message();
    }
}

// A write much larger than the socket buffers stops part-way until the server
// reads, then completes with every byte counted once.
TEST(SslStream, WriteSuspendedPartWay)
{
    const TestPki& pki = TestPki::get();
    TrustDir dir;
    std::string ca_file = dir.file(pki.ca, "ca.der");
    const std::size_t size = 8 << 20;
    std::string received;
    TlsServer server(pki.localhost, {&pki.ca}, [&](SSL* ssl, int) {
        // Gives the client time to fill the socket buffers, so that its 8 MiB write really has to
        // wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        received = tessel::test::tls_read_exact(ssl, size);
    });
    TlsClient client;
    ASSERT_FALSE(client.connect_and_handshake(server.endpoint(), "localhost", ca_file));
    std::string sent = pattern(size, 3);
    std::size_t count = 0;
    ASSERT_FALSE(client.write(sent, &count));
    EXPECT_EQ(count, size);
    // The server's thread fills received, so it has to end before the string is compared.
    server.join();
    EXPECT_TRUE(received == sent);
}

TEST(SslStream, DestroyingTheStreamAbortsItsPendingRead)
{
    const TestPki& pki = TestPki::get();
    TrustDir dir;
    std::string ca_file = dir.file(pki.ca, "ca.der");
    std::atomic<bool> done{false};
    TlsServer server(pki.localhost, {&pki.ca}, [&](SSL*, int) {
        // Keeps the connection open and silent, so neither data nor a close can complete the
        // client's read. The flag is atomic because the test's thread sets it.
        while (!done)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    TlsClient client;
    ASSERT_FALSE(client.connect_and_handshake(server.endpoint(), "localhost", ca_file));
    char buf[10];
    // Empty until the handler runs, which tells a handler that never ran from one that reported
    // success.
    std::optional<std::error_code> result;
    client.stream->async_read(buf, sizeof buf, client.rab, [&](std::error_code ec, std::size_t) {
        result = ec;
    });
    // Only the stream goes; the socket, loop and buffer stay alive. The aborted handler is then
    // delivered by the run below.
    client.stream.reset();
    client.service.run();
    // Releases the server's handler, which would otherwise loop forever.
    done = true;
    EXPECT_EQ(result, std::optional<std::error_code>(error::operation_aborted));
}

TEST(SslStream, ErrorCategories)
{
    EXPECT_STREQ(ssl::error_category().name(), "tessel.util.network.ssl");
    EXPECT_EQ(std::error_code(ssl::Errors::certificate_rejected).message(), "SSL certificate rejected");
    EXPECT_STREQ(ssl::openssl_error_category().name(), "openssl");
    // A code without a description still yields a message that carries its number, sign included
    // as in -9807 below.
    EXPECT_EQ(std::error_code(77, ssl::openssl_error_category()).message(), "Unknown OpenSSL error (77)");
    EXPECT_STREQ(ssl::securetransport_error_category().name(), "securetransport");
    EXPECT_EQ(std::error_code(-9807, ssl::securetransport_error_category()).message(),
              "Unknown SecureTransport error (-9807)");
}

} // namespace
