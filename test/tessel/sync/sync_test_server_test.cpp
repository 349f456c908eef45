// The loopback sync server against a raw client written here from the wire
// protocol: what the server answers is what the sync client's tests rely on.

#include <support/changeset_builder.hpp>
#include <support/sync_test_server.hpp>
#include <support/tls_peer.hpp>
#include <support/websocket_peer.hpp>

#include <tessel/noinst/compression.hpp>

#include "changeset_support.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using namespace tessel;
using namespace tessel::test;
using namespace std::chrono_literals;

namespace {

// A server message split into its head fields and its body.
struct ServerMessage {
    std::string keyword;
    std::vector<std::string> fields;
    std::string body;

    std::uint64_t u(std::size_t i) const
    {
        return std::stoull(fields.at(i));
    }
    std::int64_t s(std::size_t i) const
    {
        return std::stoll(fields.at(i));
    }
};

ServerMessage split_message(const std::string& frame)
{
    ServerMessage m;
    std::size_t nl = frame.find('\n');
    std::string head = frame.substr(0, nl);
    m.body = nl == std::string::npos ? std::string() : frame.substr(nl + 1);
    std::size_t pos = 0;
    for (;;) {
        std::size_t sp = head.find(' ', pos);
        std::string part = head.substr(pos, sp == std::string::npos ? sp : sp - pos);
        if (m.keyword.empty() && pos == 0)
            m.keyword = part;
        else
            m.fields.push_back(part);
        if (sp == std::string::npos)
            break;
        pos = sp + 1;
    }
    return m;
}

// A DOWNLOAD as the client sees it: progress fields and entries.
struct Download {
    std::uint64_t session, download_server_version, download_client_version, latest_server_version;
    std::int64_t latest_salt;
    std::uint64_t upload_client_version, upload_server_version;
    std::int64_t downloadable_bytes;
    std::vector<DownloadEntry> entries;
};

Download parse_download(const ServerMessage& m)
{
    EXPECT_EQ(m.keyword, "download");
    Download d{m.u(0), m.u(1), m.u(2), m.u(3), m.s(4), m.u(5), m.u(6), m.s(7), {}};
    std::string body = m.body;
    if (m.u(8)) {
        EXPECT_EQ(m.u(10), m.body.size());
        body.assign(std::size_t(m.u(9)), '\0');
        EXPECT_FALSE(_impl::compression::decompress(m.body.data(), m.body.size(), body.data(), body.size()));
    }
    else {
        EXPECT_EQ(m.u(9), m.body.size());
    }
    std::size_t pos = 0;
    while (pos < body.size()) {
        std::uint64_t v[6];
        for (auto& x : v) {
            std::size_t sp = body.find(' ', pos);
            x = std::stoull(body.substr(pos, sp - pos));
            pos = sp + 1;
        }
        d.entries.push_back({v[0], v[1], v[2], v[3], body.substr(pos, std::size_t(v[5]))});
        pos += std::size_t(v[5]);
    }
    return d;
}

// A blocking client over TCP, TLS or a CONNECT proxy that speaks the sync
// protocol by hand. One thread.
class RawClient {
public:
    explicit RawClient(std::uint16_t port, bool tls = false, std::uint16_t proxy_port = 0)
    {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(proxy_port ? proxy_port : port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect failed");
        m_fd.reset(fd);
        m_fd.set_timeout(5000);
        set_no_delay(fd);
        m_io = fd_io(fd);
        if (proxy_port) {
            std::string target = "127.0.0.1:" + std::to_string(port);
            send_text("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
            proxy_response = read_head();
        }
        if (tls && (!proxy_port || proxy_response.rfind("HTTP/1.1 200", 0) == 0)) {
            m_ctx = SSL_CTX_new(TLS_client_method());
            X509_STORE_add_cert(SSL_CTX_get_cert_store(m_ctx), TestPki::get().ca.cert.get());
            SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
            m_ssl = SSL_new(m_ctx);
            SSL_set_fd(m_ssl, fd);
            SSL_set1_host(m_ssl, "localhost");
            SSL_set_tlsext_host_name(m_ssl, "localhost");
            if (SSL_connect(m_ssl) != 1)
                throw std::runtime_error("TLS handshake failed");
            m_io = ssl_io(m_ssl);
        }
    }
    ~RawClient()
    {
        if (m_ssl)
            SSL_free(m_ssl);
        if (m_ctx)
            SSL_CTX_free(m_ctx);
    }

    // Sends an upgrade request; returns the response head (and body).
    std::string upgrade(const std::string& path = "/sync", const std::string& extra_headers = "")
    {
        send_text("GET " + path +
                  " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Protocol: io.tessel.sync.26-30\r\nUser-Agent: RawClient/1\r\n"
                  "Authorization: Tessel-Access-Token version=1 token=\"tok\"\r\n" +
                  extra_headers + "\r\n");
        std::string head = read_head();
        std::size_t cl = head.find("Content-Length: ");
        if (cl != std::string::npos) {
            std::size_t n = std::stoul(head.substr(cl + 16));
            std::string body(n, '\0');
            if (n && m_io.read_exact(&body[0], n))
                head += body;
        }
        return head;
    }

    void send(const std::string& message)
    {
        ASSERT_TRUE(write_client_frame(m_io, true, 2, message));
    }
    void ping(const std::string& payload)
    {
        ASSERT_TRUE(write_client_frame(m_io, true, 9, payload));
    }
    void close(const std::string& payload)
    {
        ASSERT_TRUE(write_client_frame(m_io, true, 8, payload));
    }
    // The next frame; opcode -1 when the connection ended.
    PeerFrame frame()
    {
        PeerFrame f;
        if (!read_server_frame(m_io, f))
            f.opcode = -1;
        return f;
    }
    // The next binary message, split.
    ServerMessage message()
    {
        PeerFrame f = frame();
        EXPECT_EQ(f.opcode, 2) << f.payload;
        return split_message(f.payload);
    }

    std::string proxy_response;

private:
    void send_text(const std::string& text)
    {
        ASSERT_TRUE(m_io.write_all(text.data(), text.size()));
    }
    std::string read_head()
    {
        std::string head;
        char c;
        while (head.size() < 65536 && m_io.read_exact(&c, 1)) {
            head += c;
            if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0)
                break;
        }
        return head;
    }

    Fd m_fd;
    PeerIo m_io;
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
};

std::string bind_message(std::uint64_t session, const std::string& path, const std::string& token, bool need_ident)
{
    return "bind " + std::to_string(session) + ' ' + std::to_string(path.size()) + ' ' +
           std::to_string(token.size()) + ' ' + (need_ident ? "1" : "0") + " 0\n" + path + token;
}

std::string ident_message(std::uint64_t session, std::uint64_t ident, std::int64_t salt, std::uint64_t scan_server,
                          std::uint64_t scan_client, std::uint64_t latest, std::int64_t latest_salt)
{
    return "ident " + std::to_string(session) + ' ' + std::to_string(ident) + ' ' + std::to_string(salt) + ' ' +
           std::to_string(scan_server) + ' ' + std::to_string(scan_client) + ' ' + std::to_string(latest) + ' ' +
           std::to_string(latest_salt) + '\n';
}

struct Upload {
    std::uint64_t client_version, base;
    std::string data;
};

std::string upload_message(std::uint64_t session, std::uint64_t progress_client, std::uint64_t progress_server,
                           const std::vector<Upload>& changesets, bool compress = false)
{
    std::string body;
    for (const Upload& c : changesets)
        body += std::to_string(c.client_version) + ' ' + std::to_string(c.base) + " 1000 0 " +
                std::to_string(c.data.size()) + ' ' + c.data;
    std::string sizes = compress ? "1 " + std::to_string(body.size()) + ' ' : "0 " + std::to_string(body.size()) + " 0";
    if (compress) {
        std::string deflated = sync_messages::deflate(body);
        sizes += std::to_string(deflated.size());
        body = deflated;
    }
    return "upload " + std::to_string(session) + ' ' + sizes + ' ' + std::to_string(progress_client) + ' ' +
           std::to_string(progress_server) + " 0\n" + body;
}

// A raw client with an upgraded connection and one session bound to `path`
// with a fresh client file identifier, identified and caught up.
struct BoundClient {
    RawClient client;
    std::uint64_t session;
    std::uint64_t ident = 0;
    std::int64_t salt = 0;
    Download first; // the DOWNLOAD that answered IDENT

    BoundClient(SyncTestServer& server, const std::string& path, std::uint64_t session_ident = 1)
        : client(server.port())
        , session(session_ident)
    {
        EXPECT_EQ(client.upgrade().substr(0, 12), "HTTP/1.1 101");
        client.send(bind_message(session, path, "tok", true));
        ServerMessage id = client.message();
        EXPECT_EQ(id.keyword, "ident");
        ident = id.u(1);
        salt = id.s(2);
        client.send(ident_message(session, ident, salt, 0, 0, 0, 0));
        first = parse_download(client.message());
    }
};

TEST(SyncTestServer, UpgradeIsRecordedAndAcceptedWithTheSetVersion)
{
    SyncTestServer server;
    server.set_protocol_version(27);
    RawClient client(server.port());
    std::string response = client.upgrade("/sync/path", "X-Extra: yes\r\n");
    EXPECT_EQ(response.substr(0, 13), "HTTP/1.1 101 ");
    // The accept value of the key in RFC 6455's own example.
    EXPECT_NE(response.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
    EXPECT_NE(response.find("Sec-WebSocket-Protocol: io.tessel.sync.27\r\n"), std::string::npos);

    ASSERT_EQ(server.connections().size(), 1u);
    SyncTestServer::ConnectionInfo info = server.connections()[0];
    EXPECT_TRUE(info.upgraded);
    EXPECT_EQ(info.protocol_version, 27);
    EXPECT_EQ(info.request.request_line, "GET /sync/path HTTP/1.1");
    EXPECT_EQ(info.request.target, "/sync/path");
    EXPECT_EQ(info.request.user_agent, "RawClient/1");
    EXPECT_EQ(info.request.authorization, "Tessel-Access-Token version=1 token=\"tok\"");
    EXPECT_EQ(info.request.key, "dGhlIHNhbXBsZSBub25jZQ==");
    EXPECT_EQ(info.request.protocol_offer, "io.tessel.sync.26-30");
    EXPECT_EQ(info.request.header("X-EXTRA"), "yes");
    EXPECT_TRUE(server.faults().empty());
}

TEST(SyncTestServer, ScriptedUpgradeRepliesComeInOrderThenTheDefault)
{
    struct Case {
        UpgradeReply reply;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    std::vector<Case> cases = {
        {UpgradeReply::refuse_with(401, "Unauthorized", "TESSEL_SYNC_PROTOCOL_MISMATCH:CLIENT_TOO_NEW"),
         {"HTTP/1.1 401 Unauthorized\r\n", "Content-Length: 44\r\n",
          "\r\n\r\nTESSEL_SYNC_PROTOCOL_MISMATCH:CLIENT_TOO_NEW"},
         {"Sec-WebSocket-Accept"}},
        {UpgradeReply::refuse_with(503, "Service Unavailable"), {"HTTP/1.1 503 Service Unavailable\r\n"}, {}},
        {UpgradeReply::with_wrong_accept(), {"HTTP/1.1 101 ", "Sec-WebSocket-Protocol: io.tessel.sync.30"},
         {"s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}},
        {UpgradeReply::without_protocol(), {"s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}, {"Sec-WebSocket-Protocol"}},
        {UpgradeReply::with_protocol("io.tessel.sync.31"), {"Sec-WebSocket-Protocol: io.tessel.sync.31\r\n"}, {}},
        {UpgradeReply::raw_response("HTTP/1.1 10x Nonsense\r\n\r\n"), {"HTTP/1.1 10x Nonsense\r\n\r\n"}, {}},
        {UpgradeReply(), {"HTTP/1.1 101 ", "Sec-WebSocket-Protocol: io.tessel.sync.30\r\n"}, {}},
    };
    SyncTestServer server;
    for (auto& c : cases)
        server.queue_upgrade_reply(c.reply);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        RawClient client(server.port());
        std::string response = client.upgrade();
        for (const std::string& s : cases[i].present)
            EXPECT_NE(response.find(s), std::string::npos) << response;
        for (const std::string& s : cases[i].absent)
            EXPECT_EQ(response.find(s), std::string::npos) << response;
    }
    ASSERT_TRUE(server.wait_for([&] {
        return server.open_connection_count() == 0;
    }));
    std::vector<bool> upgraded;
    for (const auto& info : server.connections())
        upgraded.push_back(info.upgraded);
    EXPECT_EQ(upgraded, (std::vector<bool>{false, false, true, true, true, false, true}));
}

TEST(SyncTestServer, PongModes)
{
    // A BIND that asks for an identifier is answered at once: its IDENT fences
    // whatever the server would have sent before it.
    struct Case {
        PongMode mode;
        std::vector<std::string> before_fence; // payloads of pongs, in order
        std::vector<std::string> after_fence;
    };
    std::vector<Case> cases = {
        {PongMode::normal, {"1234\n"}, {}},
        {PongMode::wrong, {"1235\n"}, {}},
        {PongMode::echo, {"1234 17\n"}, {}},
        {PongMode::none, {}, {}},
        {PongMode::early, {"0\n", "1234\n"}, {}},
        {PongMode::late, {}, {"1234\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.mode));
        SyncTestServer server;
        server.set_pong_mode(c.mode, 200ms);
        RawClient client(server.port());
        client.upgrade();
        auto start = std::chrono::steady_clock::now();
        client.ping("1234 17\n");
        client.send(bind_message(1, "/fence", "", true));
        std::vector<std::string> before;
        PeerFrame f = client.frame();
        for (; f.opcode == 10; f = client.frame())
            before.push_back(f.payload);
        EXPECT_EQ(before, c.before_fence);
        ASSERT_EQ(f.opcode, 2);
        EXPECT_EQ(split_message(f.payload).keyword, "ident");
        for (const std::string& late : c.after_fence) {
            f = client.frame();
            EXPECT_EQ(f.opcode, 10);
            EXPECT_EQ(f.payload, late);
            EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
        }
        EXPECT_EQ(server.pings(), std::vector<std::string>{"1234 17\n"});
        EXPECT_TRUE(server.faults().empty());
    }
}

TEST(SyncTestServer, PushedFramesClosesAndDrops)
{
    SyncTestServer server;
    RawClient client(server.port());
    client.upgrade();
    ASSERT_TRUE(server.wait_for([&] {
        return server.connections().at(0).upgraded;
    }));
    std::uint64_t conn = server.latest_connection();
    server.push_message(conn, "unbound 3\n");
    server.push_frame(conn, 9, "server ping");
    server.push_raw(conn, std::string("\x82\x01z", 3));
    PeerFrame f = client.frame();
    EXPECT_EQ(f.opcode, 2);
    EXPECT_EQ(f.payload, "unbound 3\n");
    f = client.frame();
    EXPECT_EQ(f.opcode, 9);
    EXPECT_EQ(f.payload, "server ping");
    f = client.frame();
    EXPECT_EQ(f.payload, "z");
    server.drop_connection(conn);
    EXPECT_EQ(client.frame().opcode, -1);

    // A close frame from the client is answered before the connection ends.
    RawClient closing(server.port());
    closing.upgrade();
    closing.close(std::string("\x03\xe8", 2));
    f = closing.frame();
    EXPECT_EQ(f.opcode, 8);
    EXPECT_EQ(f.payload, std::string("\x03\xe8", 2));
    EXPECT_EQ(closing.frame().opcode, -1);
    EXPECT_TRUE(server.wait_for([&] {
        return server.open_connection_count() == 0;
    }));
}

TEST(SyncTestServer, RelayBetweenTwoWriters)
{
    SyncTestServer server;
    BoundClient a(server, "/db");
    EXPECT_NE(a.ident, 0u);
    EXPECT_NE(a.salt, 0);
    EXPECT_EQ(a.first.download_server_version, 0u);
    EXPECT_TRUE(a.first.entries.empty());

    // A's upload is appended with A as origin and acknowledged.
    a.client.send(upload_message(a.session, 2, 0, {{1, 0, "first"}, {2, 0, "second"}}));
    Download ack = parse_download(a.client.message());
    EXPECT_EQ(ack.upload_client_version, 2u);
    EXPECT_EQ(ack.download_server_version, 2u);
    EXPECT_EQ(ack.latest_server_version, 2u);
    EXPECT_EQ(ack.latest_salt, server.server_version_salt("/db"));
    EXPECT_TRUE(ack.entries.empty()); // its own changesets do not come back

    // B arrives later and gets both, based on nothing of its own.
    BoundClient b(server, "/db", 7);
    EXPECT_NE(b.ident, a.ident);
    ASSERT_EQ(b.first.entries.size(), 2u);
    EXPECT_EQ(b.first.entries[1].server_version, 2u);
    EXPECT_EQ(b.first.entries[1].origin_file_ident, a.ident);
    EXPECT_EQ(b.first.entries[1].origin_timestamp, 1000u);
    EXPECT_EQ(b.first.entries[1].data, "second");
    EXPECT_EQ(b.first.entries[1].client_version, 0u);
    EXPECT_EQ(b.first.downloadable_bytes, 0);

    // B's change made on version 2 reaches A, which had integrated its own
    // version 2 by then.
    b.client.send(upload_message(b.session, 1, 2, {{1, 2, "from b"}}));
    EXPECT_EQ(parse_download(b.client.message()).upload_client_version, 1u);
    Download pushed = parse_download(a.client.message());
    ASSERT_EQ(pushed.entries.size(), 1u);
    EXPECT_EQ(pushed.entries[0].server_version, 3u);
    EXPECT_EQ(pushed.entries[0].client_version, 2u);
    EXPECT_EQ(pushed.download_client_version, 2u);
    EXPECT_EQ(pushed.download_server_version, 3u);

    // MARK comes back after what was pending, UNBIND gets UNBOUND.
    a.client.send("mark 1 5\n");
    ServerMessage mark = a.client.message();
    EXPECT_EQ(mark.keyword, "mark");
    EXPECT_EQ(mark.fields, (std::vector<std::string>{"1", "5"}));
    a.client.send("unbind 1\n");
    EXPECT_EQ(a.client.message().keyword, "unbound");

    std::vector<ServerChangeset> history = server.history("/db");
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].origin_file_ident, a.ident);
    EXPECT_EQ(history[2].origin_file_ident, b.ident);
    EXPECT_EQ(history[2].last_integrated_server_version, 2u);
    EXPECT_EQ(history[2].data, "from b");
    EXPECT_TRUE(server.faults().empty()) << server.faults().front();
}

TEST(SyncTestServer, EntryClientVersionIsTheRecipientsAtTheEntrysBase)
{
    SyncTestServer server;
    BoundClient a(server, "/db");
    BoundClient b(server, "/db", 2);
    // Both change on version 0; A's lands first.
    a.client.send(upload_message(a.session, 1, 0, {{1, 0, "a1"}}));
    parse_download(a.client.message());
    EXPECT_EQ(parse_download(b.client.message()).entries.size(), 1u);
    b.client.send(upload_message(b.session, 1, 0, {{1, 0, "b1"}}));
    parse_download(b.client.message());
    // B's changeset never saw A's version 1, although the server had it.
    Download d = parse_download(a.client.message());
    ASSERT_EQ(d.entries.size(), 1u);
    EXPECT_EQ(d.entries[0].client_version, 0u);
    EXPECT_EQ(d.download_client_version, 0u);
    EXPECT_EQ(d.upload_client_version, 1u);
    // An upload again after a lost acknowledgement appends nothing.
    b.client.send(upload_message(b.session, 1, 0, {{1, 0, "b1"}}));
    parse_download(b.client.message());
    EXPECT_EQ(server.latest_server_version("/db"), 2u);
}

// Merging on its side, the server transforms B's insert past A's, which it
// had when it took B's, and so tells A to merge it only against what A made
// after its version 1; relayed, A would meet its version 1 again.
TEST(SyncTestServer, AMergingServerTellsTheRecipientWhatItHadWhenItTookTheChangeset)
{
    SyncTestServer::Config config;
    config.merge_uploads = true;
    SyncTestServer server(config);
    BoundClient a(server, "/db");
    BoundClient b(server, "/db", 2);
    auto insert = [](std::int64_t value) {
        return encode(test::ChangesetBuilder().table("A").field(1, "l", "B").list_insert(0, 0, value).cs);
    };
    a.client.send(upload_message(a.session, 1, 0, {{1, 0, insert(10)}}));
    parse_download(a.client.message());
    EXPECT_EQ(parse_download(b.client.message()).entries.size(), 1u);
    b.client.send(upload_message(b.session, 1, 0, {{1, 0, insert(20)}}));
    parse_download(b.client.message());
    Download d = parse_download(a.client.message());
    ASSERT_EQ(d.entries.size(), 1u);
    EXPECT_EQ(d.entries[0].client_version, 1u);
    EXPECT_EQ(d.download_client_version, 1u);
    // Equal timestamps: the greater file identifier's insert goes after.
    uint32_t ndx = b.ident > a.ident ? 1 : 0;
    EXPECT_EQ(parse(d.entries[0].data),
              test::ChangesetBuilder().table("A").field(1, "l", "B").list_insert(ndx, 1, 20).cs);
    EXPECT_TRUE(server.faults().empty()) << server.faults().front();
}

// A writer that receives nothing of the other's is still told which of its
// uploads every changeset still to come has seen, so that it may let its
// history go: merging, the server says so when it takes the uploads;
// relaying, once the other writer has reported integrating them, since its
// changesets made before then rest on less. Telling what was told already
// ends the exchange.
TEST(SyncTestServer, AnUploaderThatReceivesNothingLearnsItsUploadsAreSettled)
{
    for (bool merge : {false, true}) {
        SCOPED_TRACE(merge ? "merging" : "relaying");
        SyncTestServer::Config config;
        config.merge_uploads = merge;
        SyncTestServer server(config);
        BoundClient a(server, "/db");
        BoundClient b(server, "/db", 2);
        a.client.send(upload_message(a.session, 2, 0, {{1, 0, "a1"}, {2, 0, "a2"}}));
        Download ack = parse_download(a.client.message());
        EXPECT_EQ(ack.upload_client_version, 2u);
        EXPECT_EQ(ack.download_server_version, 2u);
        EXPECT_EQ(ack.download_client_version, merge ? 2u : 0u);

        // B integrates both as its version 1 and says so, without changesets.
        EXPECT_EQ(parse_download(b.client.message()).entries.size(), 2u);
        b.client.send(upload_message(b.session, 1, 2, {}));
        if (!merge) {
            Download settled = parse_download(a.client.message());
            EXPECT_TRUE(settled.entries.empty());
            EXPECT_EQ(settled.download_server_version, 2u);
            EXPECT_EQ(settled.download_client_version, 2u);
            EXPECT_EQ(settled.upload_client_version, 2u);
        }
        // A stores that as its version 3 and says so in turn: B learns
        // nothing new, and neither hears more before its MARK comes back.
        a.client.send(upload_message(a.session, 3, 2, {}));
        for (BoundClient* c : {&a, &b}) {
            c->client.send("mark " + std::to_string(c->session) + " 1\n");
            EXPECT_EQ(c->client.message().keyword, "mark");
        }
        EXPECT_TRUE(server.faults().empty()) << server.faults().front();
    }
}

// Relayed, a changeset still to come rests on what its own base held, which
// may be less than its writer has integrated since: a writer catching up in
// several DOWNLOADs is told no more than the next changeset has seen.
TEST(SyncTestServer, TheRelayTellsAWriterCatchingUpNoMoreThanTheChangesetsStillToComeHaveSeen)
{
    SyncTestServer server;
    server.set_max_download_body(1);
    std::uint64_t a_ident;
    std::int64_t a_salt;
    {
        BoundClient a(server, "/db");
        a.client.send(upload_message(a.session, 1, 0, {{1, 0, "a1"}}));
        parse_download(a.client.message());
        a_ident = a.ident;
        a_salt = a.salt;
    }
    // B made two changes on nothing, then integrated A's and says so.
    BoundClient b(server, "/db", 2);
    b.client.send(upload_message(b.session, 2, 0, {{1, 0, "b1"}, {2, 0, "b2"}}));
    parse_download(b.client.message());
    b.client.send(upload_message(b.session, 3, 3, {}));
    // The MARK's answer comes after the UPLOAD is taken: A must not connect
    // before the server knows what B has integrated.
    b.client.send("mark " + std::to_string(b.session) + " 1\n");
    while (b.client.message().keyword != "mark") {
    }

    RawClient a(server.port());
    EXPECT_EQ(a.upgrade().substr(0, 12), "HTTP/1.1 101");
    a.send(bind_message(1, "/db", "tok", false));
    a.send(ident_message(1, a_ident, a_salt, 1, 0, 1, server.server_version_salt("/db")));
    Download first = parse_download(a.message());
    ASSERT_EQ(first.entries.size(), 1u);
    EXPECT_EQ(first.entries[0].data, "b1");
    EXPECT_EQ(first.download_client_version, 0u);
    Download second = parse_download(a.message());
    ASSERT_EQ(second.entries.size(), 1u);
    EXPECT_EQ(second.entries[0].client_version, 0u);
    EXPECT_EQ(second.download_server_version, 3u);
    EXPECT_EQ(second.download_client_version, 1u);
    EXPECT_TRUE(server.faults().empty()) << server.faults().front();
}

// A DOWNLOAD may end inside one UPLOAD's changesets, and the recipient may
// write on what it has of them before the rest arrives. Relayed, such a
// change must tell its uploader exactly which of its versions it had seen:
// told less, the uploader merges it once more against changes it was made
// on, and the two writers part.
TEST(SyncTestServer, TheRelayTellsWhatAChangesetMadeInsideAnotherWritersUploadHadSeen)
{
    SyncTestServer server;
    server.set_max_download_body(1);
    BoundClient a(server, "/db");
    BoundClient b(server, "/db", 2);
    b.client.send(upload_message(b.session, 3, 0, {{1, 0, "b1"}, {2, 0, "b2"}, {3, 0, "b3"}}));
    parse_download(b.client.message());
    Download first = parse_download(a.client.message());
    ASSERT_EQ(first.entries.size(), 1u);
    EXPECT_EQ(first.download_server_version, 1u);
    // A integrates b1 alone as its version 1, writes on it, then takes b2.
    a.client.send(upload_message(a.session, 2, 1, {{2, 1, "a2"}}));
    parse_download(a.client.message());
    Download pushed = parse_download(b.client.message());
    ASSERT_EQ(pushed.entries.size(), 1u);
    EXPECT_EQ(pushed.entries[0].data, "a2");
    EXPECT_EQ(pushed.entries[0].client_version, 1u);
    EXPECT_LE(pushed.download_client_version, 1u);
    EXPECT_TRUE(server.faults().empty()) << server.faults().front();
}

TEST(SyncTestServer, LargeDownloadsAreSplitAndCompressed)
{
    SyncTestServer server;
    server.set_max_download_body(3000);
    server.set_compress_downloads(true);
    BoundClient a(server, "/db");
    std::vector<Upload> changesets;
    for (std::uint64_t v = 1; v <= 5; ++v)
        changesets.push_back({v, 0, std::string(2000, char('a' + v))});
    a.client.send(upload_message(a.session, 5, 0, changesets, true));
    EXPECT_EQ(parse_download(a.client.message()).upload_client_version, 5u);
    EXPECT_EQ(server.messages("upload").at(0).changesets.size(), 5u);

    BoundClient b(server, "/db", 2);
    std::vector<Download> downloads{b.first};
    while (downloads.back().download_server_version < 5)
        downloads.push_back(parse_download(b.client.message()));
    ASSERT_EQ(downloads.size(), 5u);
    for (std::size_t i = 0; i < downloads.size(); ++i) {
        ASSERT_EQ(downloads[i].entries.size(), 1u);
        EXPECT_EQ(downloads[i].entries[0].server_version, i + 1);
        EXPECT_EQ(downloads[i].download_server_version, i + 1);
        EXPECT_EQ(downloads[i].latest_server_version, 5u);
        EXPECT_EQ(downloads[i].downloadable_bytes, std::int64_t(2000 * (4 - i)));
        EXPECT_EQ(downloads[i].entries[0].data, std::string(2000, char('a' + i + 1)));
    }
    EXPECT_EQ(server.sent_messages().back().second.substr(0, 9), "download ");
}

// Changesets larger than the socket buffers: the frames go out in many
// partial writes, and every byte must land where it belongs, in the relay's
// records as well as on the wire.
TEST(SyncTestServer, LargeChangesetsCrossByteForByte)
{
    SyncTestServer server;
    BoundClient a(server, "/db");
    BoundClient b(server, "/db", 2);
    // No two aligned words alike, so a shifted or repeated run shows.
    auto pattern = [](std::size_t size, std::uint32_t seed) {
        std::string s(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            seed = seed * 1103515245 + 12345;
            s[i] = char(seed >> 16);
        }
        return s;
    };
    std::vector<Upload> changesets{{1, 0, pattern(3 << 20, 1)}, {2, 0, pattern((2 << 20) + 3, 2)}};
    std::string upload = upload_message(a.session, 2, 0, changesets);
    a.client.send(upload);
    EXPECT_EQ(parse_download(a.client.message()).upload_client_version, 2u);

    // One DOWNLOAD each: either is past the body limit alone.
    for (std::size_t i = 0; i < 2; ++i) {
        Download pushed = parse_download(b.client.message());
        ASSERT_EQ(pushed.entries.size(), 1u);
        EXPECT_TRUE(pushed.entries[0].data == changesets[i].data) << i;
    }
    std::vector<std::pair<std::uint64_t, std::string>> sent = server.sent_messages();
    EXPECT_EQ(sent.back().first, server.latest_connection()); // B connected last
    EXPECT_TRUE(parse_download(split_message(sent.back().second)).entries.at(0).data == changesets[1].data);

    std::vector<ClientMessage> uploads = server.messages("upload");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_TRUE(uploads[0].raw == upload);
    EXPECT_TRUE(uploads[0].body == upload.substr(upload.find('\n') + 1));
    std::vector<ServerChangeset> history = server.history("/db");
    ASSERT_EQ(uploads[0].changesets.size(), 2u);
    ASSERT_EQ(history.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(uploads[0].changesets[i].data == changesets[i].data) << i;
        EXPECT_TRUE(history[i].data == changesets[i].data) << i;
    }
    EXPECT_TRUE(server.faults().empty()) << server.faults().front();
}

// A relay that keeps no bytes in its recordings still relays and stores
// every byte: the recordings lose the bytes, never the history.
TEST(SyncTestServer, RelayWithoutRecordedBytesPassesEveryByteOn)
{
    SyncTestServer::Config config;
    config.record_bytes = false;
    SyncTestServer server(config);
    BoundClient a(server, "/db");
    BoundClient b(server, "/db", 2);
    std::vector<Upload> changesets{{1, 0, std::string(300000, 'x') + "end"}, {2, 0, "second"}};
    std::string upload = upload_message(a.session, 2, 0, changesets);
    a.client.send(upload);
    EXPECT_EQ(parse_download(a.client.message()).upload_client_version, 2u);

    std::vector<std::string> received;
    while (received.size() < 2) {
        for (const auto& entry : parse_download(b.client.message()).entries)
            received.push_back(entry.data);
    }
    std::vector<ServerChangeset> history = server.history("/db");
    ASSERT_EQ(history.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(received[i] == changesets[i].data) << i;
        EXPECT_TRUE(history[i].data == changesets[i].data) << i;
    }

    std::vector<ClientMessage> uploads = server.messages("upload");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_TRUE(uploads[0].raw.empty() && uploads[0].body.empty());
    ASSERT_EQ(uploads[0].changesets.size(), 2u);
    EXPECT_EQ(uploads[0].changesets[1].client_version, 2u);
    EXPECT_TRUE(uploads[0].changesets[0].data.empty());
    EXPECT_EQ(uploads[0].u64("uncompressed_body_size"), upload.size() - upload.find('\n') - 1);
    std::string head = server.sent_messages().back().second;
    EXPECT_EQ(head.substr(0, 9), "download ");
    EXPECT_EQ(head.find('\n'), std::string::npos);
    EXPECT_TRUE(server.faults().empty()) << server.faults().front();
}

TEST(SyncTestServer, SessionErrors)
{
    SyncTestServer server;
    server.set_required_token("good");
    RawClient client(server.port());
    client.upgrade();

    // A wrong token, and a file the server never issued.
    client.send(bind_message(1, "/db", "bad", true));
    EXPECT_EQ(client.message().fields, (std::vector<std::string>{"203", "9", "0", "1"}));
    client.send(bind_message(2, "/db", "good", false));
    client.send(ident_message(2, 99, 5, 0, 0, 0, 0));
    ServerMessage error = client.message();
    EXPECT_EQ(error.keyword, "error");
    EXPECT_EQ(error.u(0), 208u);
    EXPECT_EQ(error.u(3), 2u);

    // After an ERROR, UNBIND gets no UNBOUND; the next reply is the fence's.
    client.send("unbind 2\n");
    client.send(bind_message(3, "/db", "good", true));
    ServerMessage fence = client.message();
    EXPECT_EQ(fence.keyword, "ident");

    // Scripted errors at both levels.
    server.fail_next("ident", {215, "no", true, false});
    client.send(ident_message(3, fence.u(1), fence.s(2), 0, 0, 0, 0));
    EXPECT_EQ(client.message().fields, (std::vector<std::string>{"215", "2", "1", "3"}));
    server.fail_next("bind", {101, "go away", false, true});
    client.send(bind_message(4, "/db", "good", true));
    ServerMessage conn_error = client.message();
    EXPECT_EQ(conn_error.fields, (std::vector<std::string>{"101", "7", "0", "0"}));
    EXPECT_EQ(conn_error.body, "go away");
    EXPECT_TRUE(server.faults().empty());
}

TEST(SyncTestServer, ClientFaultsAreRecordedAndAnswered)
{
    struct Case {
        std::string message;
        int code;
        std::string fault;
    };
    std::vector<Case> cases = {
        {"bind 1 3 0 1\n/db", 103, "bad bind message (missing field is_subserver)"},
        {"bind 1  3 0 1 0\n/db", 103, "bad value of path_size"},
        {"bind 1 3 0 1 0\n/dbx", 103, "do not add up"},
        {"mark +1 2\n", 103, "bad value of session_ident"},
        {"ident 1 1 -1 0 0 0 0\n", 106, "not bound"},
        {"Bind 1 3 0 1 0\n/db", 102, "bad Bind message (unknown message)"},
    };
    SyncTestServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        RawClient client(server.port());
        client.upgrade();
        std::size_t before = server.faults().size();
        client.send(c.message);
        ServerMessage error = client.message();
        EXPECT_EQ(error.keyword, "error");
        EXPECT_EQ(error.s(0), c.code);
        EXPECT_EQ(error.u(3), 0u);
        std::vector<std::string> faults = server.faults();
        ASSERT_EQ(faults.size(), before + 1);
        EXPECT_NE(faults.back().find(c.fault), std::string::npos) << faults.back();
    }
}

TEST(SyncTestServer, AThirdWriterFailsTheTest)
{
    SyncTestServer server;
    BoundClient a(server, "/db");
    BoundClient b(server, "/db", 2);
    RawClient c(server.port());
    c.upgrade();
    // Asking for an identifier is harmless; identifying as a third writer is not.
    c.send(bind_message(1, "/db", "", true));
    ServerMessage id = c.message();
    ServerMessage error;
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
        {
            c.send(ident_message(1, id.u(1), id.s(2), 0, 0, 0, 0));
            error = c.message();
        },
        "at most two client files per path");
    EXPECT_EQ(error.keyword, "error");
    EXPECT_EQ(error.u(0), 201u);
}

// Two clients add "score" to one class with different types and a third
// erases the class, each on nothing of the others'. Whichever creation the
// relay takes second is refused with ERROR 212 and the merge's text, in
// every order (also after the erasure, which a merging server would have
// applied to the first), and the other uploads go in.
TEST(SyncTestServer, TheLaterOfTwoClashingColumnCreationsIsRefusedInEveryOrder)
{
    const std::string made[] = {
        encode(ChangesetBuilder().table("Z").add_column("score", type_Int).cs),
        encode(ChangesetBuilder().table("Z").add_column("score", type_String).cs),
        encode(ChangesetBuilder().erase_table("Z").cs),
    };
    std::vector<size_t> order{0, 1, 2};
    do {
        SCOPED_TRACE("order " + std::to_string(order[0]) + std::to_string(order[1]) + std::to_string(order[2]));
        SyncTestServer server;
        ServerMessage answers[3];
        for (size_t k = 0; k < 3; ++k) {
            // The relay takes two writers per path: the third uploads to a
            // copy of what the first two made.
            if (k == 2)
                server.copy_path("/db", "/db3");
            BoundClient client(server, k < 2 ? "/db" : "/db3");
            client.client.send(upload_message(client.session, 1, 0, {{1, 0, made[order[k]]}}));
            answers[order[k]] = client.client.message();
        }
        const auto at = [&](size_t r) {
            return std::find(order.begin(), order.end(), r);
        };
        const size_t later = at(0) < at(1) ? 1 : 0;
        EXPECT_EQ(answers[later].keyword, "error");
        EXPECT_EQ(answers[later].fields.at(0), "212");
        EXPECT_EQ(answers[later].body.rfind("Schema mismatch: Property 'score' in class 'Z' is of type ", 0), 0u)
            << answers[later].body;
        EXPECT_EQ(answers[1 - later].keyword, "download");
        EXPECT_EQ(answers[2].keyword, "download");
        std::vector<ServerChangeset> history = server.history("/db3");
        ASSERT_EQ(history.size(), 2u);
        for (const ServerChangeset& c : history)
            EXPECT_NE(c.data, made[later]);
        EXPECT_TRUE(server.faults().empty()) << server.faults().front();
    } while (std::next_permutation(order.begin(), order.end()));
}

// A client that had integrated the erasure makes the class again with
// "score" of the other type: that is no clash with the creation the erasure
// voided, whether the relay took that creation before or after it.
TEST(SyncTestServer, AColumnCreatedAfterSeeingTheErasureOfItsClassGoesIn)
{
    const std::string erase = encode(ChangesetBuilder().erase_table("Z").cs);
    const std::string concurrent = encode(ChangesetBuilder().table("Z").add_column("score", type_Int).cs);
    const std::string again =
        encode(ChangesetBuilder().add_table("Z").table("Z").add_column("score", type_String).cs);
    const Upload erased{1, 0, erase}, made_then{1, 0, concurrent}, made_after{1, 1, again};
    for (bool concurrent_first : {true, false}) {
        SCOPED_TRACE(concurrent_first ? "the concurrent creation first" : "the later creation first");
        SyncTestServer server;
        const Upload uploads[] = {erased, concurrent_first ? made_then : made_after,
                                  concurrent_first ? made_after : made_then};
        for (size_t k = 0; k < 3; ++k) {
            // Two writers per path: the third uploads to a copy.
            if (k == 2)
                server.copy_path("/db", "/db3");
            BoundClient client(server, k < 2 ? "/db" : "/db3");
            client.client.send(upload_message(client.session, 1, uploads[k].base, {uploads[k]}));
            EXPECT_EQ(client.client.message().keyword, "download") << k;
        }
        EXPECT_EQ(server.history("/db3").size(), 3u);
        EXPECT_TRUE(server.faults().empty()) << server.faults().front();
    }
}

TEST(SyncTestServer, TlsAndProxy)
{
    SyncTestServer tls_server(SyncTestServer::Config{true, 29});
    {
        RawClient client(tls_server.port(), true);
        EXPECT_NE(client.upgrade().find("io.tessel.sync.29"), std::string::npos);
        client.ping("5 0\n");
        EXPECT_EQ(client.frame().payload, "5\n");
    }

    SyncTestServer server;
    ConnectProxy proxy(server.port());
    {
        RawClient client(server.port(), false, proxy.port());
        EXPECT_EQ(client.proxy_response.substr(0, 13), "HTTP/1.1 200 ");
        EXPECT_EQ(client.upgrade().substr(0, 13), "HTTP/1.1 101 ");
        client.ping("6 0\n");
        EXPECT_EQ(client.frame().payload, "6\n");
    }
    ConnectProxy tls_proxy(tls_server.port());
    {
        RawClient client(tls_server.port(), true, tls_proxy.port());
        EXPECT_EQ(client.upgrade().substr(0, 13), "HTTP/1.1 101 ");
    }
    proxy.set_status(407, "Proxy Authentication Required");
    {
        RawClient client(server.port(), false, proxy.port());
        EXPECT_EQ(client.proxy_response.substr(0, 35), "HTTP/1.1 407 Proxy Authentication R");
    }
    ASSERT_EQ(proxy.requests().size(), 2u);
    std::string target = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(proxy.requests()[1].request_line, "CONNECT " + target + " HTTP/1.1");
    EXPECT_EQ(proxy.requests()[1].host, target);
    EXPECT_EQ(server.connection_count(), 1u);
}

// The file bytes of a STATE chunk, each block checked to inflate to whole
// pages of at most the block limit.
std::string inflate_blocks(const std::string& chunk, std::size_t file_size, std::uint64_t begin)
{
    std::string out;
    std::size_t pos = 0;
    while (pos < chunk.size()) {
        EXPECT_GE(chunk.size() - pos, 4u);
        const unsigned char* p = reinterpret_cast<const unsigned char*>(chunk.data() + pos);
        std::size_t n = (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) | (std::size_t(p[2]) << 8) | p[3];
        std::size_t expected = std::min<std::size_t>(262144, file_size - begin - out.size());
        std::string block(expected, '\0');
        EXPECT_FALSE(_impl::compression::decompress(chunk.data() + pos + 4, n, block.data(), block.size()));
        EXPECT_EQ(block.size() % 4096, 0u);
        out += block;
        pos += 4 + n;
    }
    return out;
}

std::string state_request(std::uint64_t session, std::uint64_t version, std::int64_t salt, std::uint64_t end_offset)
{
    return "state_request " + std::to_string(session) + ' ' + std::to_string(version) + ' ' + std::to_string(salt) +
           ' ' + std::to_string(end_offset) + " 1 9 0 2 0\n";
}

TEST(SyncTestServer, StateDownloadInChunksResumedWhileTheStateIsTheSame)
{
    SyncTestServer server;
    BoundClient a(server, "/db");
    a.client.send(upload_message(a.session, 3, 0, {{3, 0, "x"}}));
    parse_download(a.client.message());

    std::string file(4096 * 150, '\0');
    for (std::size_t i = 0; i < file.size(); ++i)
        file[i] = char((i * 7919) >> 5);
    server.set_state("/db", file);
    server.set_state_chunk_size(262144);

    RawClient b(server.port());
    b.upgrade();
    b.send(bind_message(4, "/db", "", true));
    EXPECT_EQ(b.message().keyword, "ident");
    // The version a reset client recovers from: known file and unknown one.
    b.send("client_version_request 4 " + std::to_string(a.ident) + ' ' + std::to_string(a.salt) + '\n');
    EXPECT_EQ(b.message().fields, (std::vector<std::string>{"4", "3"}));
    b.send("client_version_request 4 " + std::to_string(a.ident) + " 12\n");
    EXPECT_EQ(b.message().fields, (std::vector<std::string>{"4", "0"}));

    auto receive_state = [&](std::uint64_t first_begin) {
        std::string received;
        std::uint64_t begin = first_begin;
        for (;;) {
            ServerMessage m = b.message();
            EXPECT_EQ(m.keyword, "state");
            EXPECT_EQ(m.u(0), 4u);
            EXPECT_EQ(m.u(1), 1u);
            EXPECT_EQ(m.s(2), server.server_version_salt("/db"));
            EXPECT_EQ(m.u(3), begin);
            EXPECT_EQ(m.u(5), file.size());
            EXPECT_EQ(m.u(6), m.body.size());
            std::string data = inflate_blocks(m.body, file.size(), begin);
            EXPECT_EQ(m.u(4), begin + data.size());
            received += data;
            begin = m.u(4);
            if (begin == file.size() || data.empty())
                return received;
        }
    };
    b.send(state_request(4, 0, 0, 0));
    EXPECT_EQ(receive_state(0), file);
    salt_type salt = server.server_version_salt("/db");
    b.send(state_request(4, 1, salt, 524288));
    EXPECT_EQ(receive_state(524288), file.substr(524288));
    // Another salt, or an offset inside a block, starts again.
    b.send(state_request(4, 1, salt + 1, 524288));
    EXPECT_EQ(receive_state(0), file);
    b.send(state_request(4, 1, salt, 4096));
    EXPECT_EQ(receive_state(0), file);

    // A drop in the middle.
    server.drop_after_state_messages(1);
    b.send(state_request(4, 0, 0, 0));
    EXPECT_EQ(b.message().keyword, "state");
    EXPECT_EQ(b.frame().opcode, -1);
    EXPECT_TRUE(server.faults().empty());
}

TEST(SyncTestServer, MessageFormatsFollowTheNegotiatedVersion)
{
    SyncTestServer server;
    server.set_protocol_version(28);
    RawClient client(server.port());
    client.upgrade();
    // No is_subserver below 30, one progress field in UPLOAD below 29, the
    // version ranges of STATE_REQUEST from 28 on.
    client.send("bind 1 3 0 1\n/db");
    ServerMessage id = client.message();
    ASSERT_EQ(id.keyword, "ident");
    client.send("state_request 1 0 0 0 0\n");
    EXPECT_EQ(client.message().fields.at(0), "103");
    client.send(ident_message(1, id.u(1), id.s(2), 0, 0, 0, 0));
    parse_download(client.message());
    client.send("upload 1 0 14 0 0\n4 0 77 0 3 abc");
    Download ack = parse_download(client.message());
    EXPECT_EQ(ack.upload_client_version, 4u);
    std::vector<ServerChangeset> history = server.history("/db");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].client_version, 4u);
    EXPECT_EQ(history[0].origin_timestamp, 77u);
    EXPECT_EQ(history[0].data, "abc");

    std::vector<SyncTestServer::SessionInfo> sessions = server.bound_sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].session_ident, 1u);
    EXPECT_EQ(sessions[0].client_file_ident, id.u(1));
    EXPECT_TRUE(sessions[0].identified);
    ASSERT_EQ(server.faults().size(), 1u);
    EXPECT_NE(server.faults()[0].find("missing field min_file_format_version"), std::string::npos);
}

TEST(SyncTestServer, InterceptorsAnswerInsteadOfTheRelay)
{
    SyncTestServer server;
    server.set_interceptor([](SyncTestServer& s, const ClientMessage& m) {
        if (m.keyword == "state_request") {
            // A continuation of nothing, with a block that is not zlib.
            s.push_message(m.connection, sync_messages::state(m.session_ident(), 9, 1, 100, 200, 300,
                                                              std::string("\0\0\0\3abc", 7)));
            return SyncTestServer::Verdict::ignore;
        }
        if (m.keyword == "upload")
            return SyncTestServer::Verdict::drop;
        return SyncTestServer::Verdict::handle;
    });
    BoundClient a(server, "/db");
    a.client.send(state_request(a.session, 0, 0, 0));
    ServerMessage state = a.client.message();
    EXPECT_EQ(state.fields, (std::vector<std::string>{"1", "9", "1", "100", "200", "300", "7"}));
    EXPECT_EQ(state.body, std::string("\0\0\0\3abc", 7));
    a.client.send(upload_message(a.session, 1, 0, {{1, 0, "x"}}));
    EXPECT_EQ(a.client.frame().opcode, -1);
    EXPECT_EQ(server.latest_server_version("/db"), 0u);
    // Every message is recorded, intercepted or not.
    EXPECT_EQ(server.message_count("state_request"), 1u);
    EXPECT_EQ(server.messages("upload").at(0).changesets.at(0).data, "x");
}

TEST(SyncTestServer, AWipedPathAsksOldClientsForAReset)
{
    SyncTestServer server;
    BoundClient a(server, "/db");
    a.client.send(upload_message(a.session, 2, 0, {{2, 0, "x"}}));
    parse_download(a.client.message());
    salt_type old_salt = server.server_version_salt("/db");
    server.wipe("/db");
    EXPECT_NE(server.server_version_salt("/db"), old_salt);
    EXPECT_EQ(server.latest_server_version("/db"), 0u);

    RawClient again(server.port());
    again.upgrade();
    again.send(bind_message(1, "/db", "", false));
    again.send(ident_message(1, a.ident, a.salt, 1, 0, 1, old_salt));
    ServerMessage error = again.message();
    EXPECT_EQ(error.keyword, "error");
    EXPECT_EQ(error.fields, (std::vector<std::string>{"211", "19", "0", "1"}));
    EXPECT_EQ(error.body, "Diverging histories");
    // What it had uploaded is still known for its recovery.
    again.send(bind_message(2, "/db", "", true));
    ServerMessage id = again.message();
    again.send("client_version_request 2 " + std::to_string(a.ident) + ' ' + std::to_string(a.salt) + '\n');
    EXPECT_EQ(again.message().fields, (std::vector<std::string>{"2", "2"}));
    // The new generation takes two new writers.
    again.send(ident_message(2, id.u(1), id.s(2), 0, 0, 0, 0));
    EXPECT_EQ(parse_download(again.message()).latest_server_version, 0u);
    BoundClient b(server, "/db", 3);
    EXPECT_TRUE(server.faults().empty());
}

} // namespace
