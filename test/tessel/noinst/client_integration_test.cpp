// The protocol engine against the loopback sync server: the connect
// sequence over TCP, TLS and a CONNECT proxy, the order of a fresh file's
// messages, and two clients of one path converging across dropped
// connections.

#include "client_test_support.hpp"

#include <support/random_seed.hpp>
#include <support/sync_test_server.hpp>
#include <support/tls_peer.hpp>

#include <map>
#include <random>

using namespace tessel;
using namespace tessel::test;

namespace {

// One client of the server: its own engine, connection and session.
struct SyncClient {
    // Builds the whole client in dependency order: the loop first, then a connection on it, then a
    // session on that connection. The defaults give a plain, direct connection, so tests pass only
    // the envelope, trust file or proxy they are about.
    SyncClient(CapturingLogger& logger, std::uint16_t port, std::string path, sync::Client::Config config = {},
               sync::ProtocolEnvelope envelope = sync::ProtocolEnvelope::tessel,
               util::Optional<std::string> trust = util::none,
               util::Optional<ClientImplBase::ProxyConfig> proxy = util::none)
        : path(std::move(path))
    {
        loop = std::make_unique<ClientLoop>(config, logger);
        conn = &loop->add_connection(envelope, "127.0.0.1", port, {}, std::move(trust), std::move(proxy));
        // The parameter of the same name was moved from in the initializer list, so the member has
        // to be named through this.
        session = &loop->add_session(*conn, this->path);
    }

    // Waits for both notices after asking for them.
    bool sync_up(int timeout_ms = 10000)
    {
        // The count is read before the request goes out, so a completion that arrives before the
        // wait starts still shows as an increase.
        int uploads = session->num_upload_completions;
        loop->run([&] {
            session->request_upload_completion_notification();
        });
        if (!wait([&] {
                return session->num_upload_completions > uploads;
            }, timeout_ms))
            return false;
        // The download notice is asked for only once the upload is confirmed. Each half has its
        // own timeout, so the call can take about twice timeout_ms.
        int downloads = session->num_download_completions;
        loop->run([&] {
            session->request_download_completion_notification();
        });
        return wait([&] {
            return session->num_download_completions > downloads;
        }, timeout_ms);
    }
    template <class F>
    static bool wait(F&& done, int timeout_ms)
    {
        // Polls with a sleep of at least 1 ms per round, so timeout_ms really counts rounds and
        // the wait can run longer. The check after the loop catches a condition that came true
        // during the last sleep.
        for (int i = 0; i < timeout_ms; ++i) {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    }
    // Makes class "T" with its column "x", for `write` and for the other
    // clients of the path.
    void create_class()
    {
        commit([](Group& g, sync::TableInfoCache&) {
            TableRef t = sync::create_table(g, "class_T");
            t->add_column(type_Int, "x");
        });
    }
    void write(std::int64_t value)
    {
        // The table must already be in this client's file, either from create_class or downloaded
        // through sync_up, because the lookup result is used unchecked.
        commit([&](Group& g, sync::TableInfoCache& cache) {
            TableRef t = g.get_table("class_T");
            std::size_t row = sync::create_object(cache, *t);
            t->set_int(t->get_column_index("x"), row, value);
        });
    }
    // Commits on the file and tells the session, as the app's commits do.
    template <class F>
    void commit(F&& change)
    {
        // The commit goes straight to the file, outside the session. The session is then told the
        // new version on the loop, which is what lets it find something to upload.
        sync::version_type version = commit_local(path, std::forward<F>(change));
        loop->run([&] {
            session->recognize_sync_version(version);
        });
    }

    std::string path;
    std::unique_ptr<ClientLoop> loop;
    // Plain pointers to what the loop handed back in the constructor; the loop is the only owner
    // held here.
    TestConnection* conn = nullptr;
    TestSession* session = nullptr;
};

// The objects of table "class_T" by identity, with their values.
std::map<std::pair<std::uint64_t, std::uint64_t>, std::int64_t> objects_of(const std::string& path)
{
    // Keyed by object identity and not by row, since two clients that integrated the same changes
    // in a different order may hold the objects in different rows. A file without the table gives
    // an empty map.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::int64_t> objects;
    // Opens the file a second time with its own history, so the client under test can stay
    // running. The history is declared before the SharedGroup that refers to it and is therefore
    // destroyed after it.
    auto history = sync::create_client_history(path);
    SharedGroup sg(*history, SessionOptions(Durability::NoSync));
    Group& g = const_cast<Group&>(sg.begin_read());
    TableRef t = g.get_table("class_T");
    if (!t)
        return objects;
    sync::TableInfoCache cache(g);
    std::size_t x = t->get_column_index("x");
    for (std::size_t row = 0; row < t->size(); ++row) {
        sync::ObjectID id = sync::object_id_for_row(cache, *t, row);
        objects[{id.hi, id.lo}] = t->get_int(x, row);
    }
    return objects;
}

class ClientIntegration : public ::testing::Test {
protected:
    // Shared by all clients of a test, so a search of the log also finds lines written by an
    // earlier client.
    CapturingLogger logger{util::Logger::Level::debug};
    TempDir dir;
};

TEST_F(ClientIntegration, FreshFileSendsBindIdentMarkThenUploadInOrder)
{
    SyncTestServer server;
    SyncClient client(logger, server.port(), dir.path("a.tessel"));
    ASSERT_TRUE(client.conn->wait_connected());
    // Nothing is committed until the MARK has reached the server. An earlier commit could let the
    // UPLOAD compete with it, and the order checked below would no longer be fixed.
    ASSERT_TRUE(server.wait_for_messages("mark", 1));
    // Table, column and object go into one commit, so the server's history is expected to hold
    // exactly one entry. Column x is addressed as 1 because create_table has already put a column
    // at index 0.
    sync::version_type version = commit_local(client.path, [](Group& g, sync::TableInfoCache& cache) {
        TableRef t = sync::create_table(g, "class_T");
        t->add_column(type_Int, "x");
        t->set_int(1, sync::create_object(cache, *t), 1);
    });
    client.loop->run([&] {
        client.session->recognize_sync_version(version);
    });
    ASSERT_TRUE(client.sync_up());
    std::vector<std::string> keywords;
    for (const ClientMessage& m : server.messages())
        keywords.push_back(m.keyword);
    // Guards the begin() + 4 below. Later messages, such as the MARK that sync_up asks for, may
    // follow and are not compared.
    ASSERT_GE(keywords.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(keywords.begin(), keywords.begin() + 4),
              (std::vector<std::string>{"bind", "ident", "mark", "upload"}));
    EXPECT_EQ(server.messages("bind")[0].u64("need_client_file_ident"), 1u);
    EXPECT_EQ(server.history("/data").size(), 1u);
    EXPECT_TRUE(server.faults().empty()) << server.faults().front();
    UpgradeRequest request = server.connections()[0].request;
    EXPECT_EQ(request.protocol_offer, "io.tessel.sync.26-30");
    EXPECT_EQ(request.user_agent, client.loop->client.get_user_agent_string());
}

// A server may answer every UPLOAD, even one without changesets, with a
// DOWNLOAD. The client stores each answer's progress as a version; uploading
// for such versions again would keep the two talking for ever.
TEST_F(ClientIntegration, ExchangeEndsWhenTheServerAnswersEveryUpload)
{
    SyncTestServer server;
    server.set_acknowledge_every_upload(true);
    SyncClient a(logger, server.port(), dir.path("a.tessel"));
    ASSERT_TRUE(a.conn->wait_connected());
    a.create_class();
    // The class must be on the server before b starts, so that b's first sync_up brings it in and
    // b.write finds the table.
    ASSERT_TRUE(a.sync_up());
    SyncClient b(logger, server.port(), dir.path("b.tessel"));
    ASSERT_TRUE(b.sync_up());
    // Changes both ways: each client integrates the other's and acknowledges.
    a.write(1);
    b.write(2);
    // Three rounds are needed: the first may finish before b's object is uploaded, the second
    // uploads it and fetches a's, and the third brings b's object to a.
    ASSERT_TRUE(a.sync_up());
    ASSERT_TRUE(b.sync_up());
    ASSERT_TRUE(a.sync_up());
    // Quiet means no UPLOAD for a while; the bound stops a test that would
    // otherwise watch the exchange for ever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t uploads = server.message_count("upload");
    bool quiet = false;
    while (!quiet && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::size_t now = server.message_count("upload");
        // Quiet needs two equal samples 200 ms apart. With counts of 5, 6 and 6, the first round
        // sees 6 against 5 and goes on, and the second sees 6 against 6 and stops.
        quiet = now == uploads;
        uploads = now;
    }
    EXPECT_TRUE(quiet) << uploads << " uploads and counting";
    EXPECT_LT(uploads, 20u);
    EXPECT_EQ(objects_of(a.path), objects_of(b.path));
    // Without the size check, two empty maps would also compare equal.
    EXPECT_EQ(objects_of(a.path).size(), 2u);
    EXPECT_TRUE(server.faults().empty()) << server.faults().front();
}

TEST_F(ClientIntegration, TlsWithTheTrustFileConnectsAndAnotherAnchorIsRejected)
{
    SyncTestServer server(SyncTestServer::Config{true, 29});
    // The trust file's certificate is the only anchor and must be in the
    // chain the server sends: the server's own certificate.
    std::string ca = dir.path("ca.der"), other = dir.path("other.der");
    TestPki::get().localhost.write_der(ca);
    // A well-formed certificate that is not in the server's chain, so the rejection comes from the
    // trust decision and not from an unreadable file.
    TestPki::get().other_ca.write_der(other);
    {
        SyncClient client(logger, server.port(), dir.path("a.tessel"), {}, sync::ProtocolEnvelope::tessels, ca);
        ASSERT_TRUE(client.conn->wait_connected());
        // An IDENT at the server shows that sync messages pass through the TLS stream, beyond the
        // handshake itself.
        ASSERT_TRUE(server.wait_for_messages("ident", 1));
    }
    SyncClient client(logger, server.port(), dir.path("b.tessel"), {}, sync::ProtocolEnvelope::wss, other);
    DisconnectReport report = client.conn->wait_for_disconnect();
    EXPECT_EQ(report.error, make_error_code(ClientError::ssl_server_cert_rejected));
    EXPECT_TRUE(report.is_fatal);
    EXPECT_EQ(report.reason, Reason::ssl_certificate_rejected);
    EXPECT_TRUE(logger.contains("SSL handshake failed: "));
}

TEST_F(ClientIntegration, ProxyTunnelCarriesTlsToTheServerAndARefusalIsFatal)
{
    SyncTestServer server(SyncTestServer::Config{true, 30});
    ConnectProxy proxy(server.port());
    std::string ca = dir.path("ca.der");
    TestPki::get().localhost.write_der(ca);
    ClientImplBase::ProxyConfig config{ClientImplBase::ProxyConfig::Type::HTTPS, "127.0.0.1", proxy.port()};
    {
        // The client is given the server's port as its destination and the proxy's port only in
        // the config. Trusting just the server's certificate shows that TLS ends at the server and
        // not at the proxy.
        SyncClient client(logger, server.port(), dir.path("a.tessel"), {}, sync::ProtocolEnvelope::wss, ca, config);
        ASSERT_TRUE(client.conn->wait_connected());
        ASSERT_TRUE(proxy.wait_for_requests(1));
        UpgradeRequest connect = proxy.requests()[0];
        std::string target = "127.0.0.1:" + std::to_string(server.port());
        EXPECT_EQ(connect.request_line, "CONNECT " + target + " HTTP/1.1");
        EXPECT_EQ(connect.host, target);
        EXPECT_TRUE(logger.contains("Using HTTPS proxy"));
        // The address being resolved must be the proxy's; the server's address appears only in the
        // CONNECT request.
        EXPECT_TRUE(logger.contains("Resolving '127.0.0.1:" + std::to_string(proxy.port()) + "'"));
    }
    // Set after the first client has gone out of scope, so the refusal meets only the second one.
    proxy.set_status(407, "Proxy Authentication Required");
    SyncClient client(logger, server.port(), dir.path("b.tessel"), {}, sync::ProtocolEnvelope::wss, ca, config);
    DisconnectReport report = client.conn->wait_for_disconnect();
    EXPECT_EQ(report.error, make_error_code(ClientError::http_tunnel_failed));
    EXPECT_TRUE(report.is_fatal);
    EXPECT_EQ(report.reason, Reason::http_tunnel_failed);
    // The search text leaves out the closing quote, so the log may carry more after the reason
    // phrase.
    EXPECT_TRUE(logger.contains("Proxy server returned response '407 Proxy Authentication Required"));
    EXPECT_TRUE(logger.contains("Failed to establish HTTP tunnel: "));
}

TEST_F(ClientIntegration, ConnectionLevelErrorClosesWithTheServersCode)
{
    SyncTestServer server;
    // Has to be scripted before the client exists, since a fresh client sends its IDENT without
    // further prompting.
    server.fail_next("ident", ErrorReply{int(sync::ProtocolError::other_error), "try later", true, true});
    SyncClient client(logger, server.port(), dir.path("a.tessel"));
    DisconnectReport report = client.conn->wait_for_disconnect();
    EXPECT_EQ(report.error, sync::make_error_code(sync::ProtocolError::other_error));
    EXPECT_FALSE(report.is_fatal);
    EXPECT_EQ(report.message, "try later");
    EXPECT_EQ(report.reason, Reason::server_said_try_again_later);
}

TEST_F(ClientIntegration, TwoClientsOfOnePathConvergeAcrossDroppedConnections)
{
    std::uint64_t seed = random_seed();
    std::mt19937_64 random(seed);
    SyncTestServer server;
    SyncClient a(logger, server.port(), dir.path("a.tessel"));
    ASSERT_TRUE(a.conn->wait_connected());
    a.create_class();
    ASSERT_TRUE(a.sync_up());
    SyncClient b(logger, server.port(), dir.path("b.tessel"));
    ASSERT_TRUE(b.sync_up());
    SyncClient* clients[] = {&a, &b};
    int drops = 0;
    for (int i = 0; i < 60; ++i) {
        SyncClient& c = *clients[random() % 2];
        c.write(std::int64_t(random() % 1000));
        // The first condition guarantees four drops, at i = 7, 22, 37 and 52; the second adds
        // others at random, about one in twenty of the remaining rounds.
        if (i % 15 == 7 || random() % 20 == 0) {
            // Both connections break; each reconnects at once.
            ASSERT_TRUE(a.conn->wait_up());
            // Both connections must be up, or there would be nothing to break and the waits for a
            // further disconnect would not be answered by this drop.
            ASSERT_TRUE(b.conn->wait_up());
            // Taken before the drop so that the waits below refer to this one: with 2 disconnects
            // so far, the wait is for the third.
            std::size_t before_a = a.conn->num_disconnects(), before_b = b.conn->num_disconnects();
            server.drop_connections();
            a.conn->wait_for_disconnect(before_a + 1);
            b.conn->wait_for_disconnect(before_b + 1);
            for (SyncClient* d : clients) {
                // Done only after both disconnects are reported, when a reconnect delay can be
                // pending. Cancelling it keeps the test from sitting through the delay at every
                // drop.
                d->loop->run([&] {
                    d->conn->cancel_reconnect_delay();
                });
            }
            ++drops;
        }
        // An occasional pause of 0 to 4 ms varies how far the exchange has got when the next write
        // or drop comes.
        if (random() % 10 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 5));
    }
    ASSERT_TRUE(a.sync_up());
    ASSERT_TRUE(b.sync_up());
    // The second round for a fetches what b uploaded after a's first round had finished.
    ASSERT_TRUE(a.sync_up());
    auto objects_a = objects_of(a.path);
    auto objects_b = objects_of(b.path);
    // One object per write: fewer would mean a change lost in a drop, more would mean one applied
    // twice after being sent again.
    EXPECT_EQ(objects_a.size(), 60u);
    EXPECT_EQ(objects_a, objects_b);
    EXPECT_TRUE(server.faults().empty()) << server.faults().front();
    EXPECT_EQ(a.loop->num_escaped() + b.loop->num_escaped(), 0u);
    std::fprintf(stderr, "%d drops\n", drops);
}

} // unnamed namespace
