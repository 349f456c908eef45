// The public sync client against the loopback sync server: its thread and
// configuration, connections per endpoint, session handles used from other
// threads, their waits, listeners and progress, and the upgrade request the
// hooks build.

#include "client_support.hpp"

#include <tessel/noinst/client_history_impl.hpp>
#include <tessel/noinst/client_impl.hpp>
#include <tessel/util/basic_system_errors.hpp>

#include <atomic>
#include <future>
#include <sstream>

using namespace tessel;
using namespace tessel::test;
using ConnectionState = sync::Session::ConnectionState;

namespace {

// Googletest builds a new fixture object for each test, so log lines and file names of one test
// cannot satisfy another. Both members outlive the locals of the test body: client threads and
// sessions created there are destroyed while the logger they write to and the directory that holds
// their files still exist.
class SyncClientTest : public ::testing::Test {
protected:
    // Several tests wait for log text or assert that it is absent, so a higher threshold could
    // hide the lines they depend on.
    CapturingLogger logger{util::Logger::Level::debug};
    TempDir dir;

    // Gives a path inside the test's own directory, so fixed names such as "a.tessel" can be
    // reused from test to test.
    std::string file(const std::string& name)
    {
        return dir.path(name);
    }
};

// The error handed to waits whose session goes away before they complete. It is kept as a
// std::error_code so that it compares directly with what the handlers receive.
const std::error_code operation_aborted = util::error::make_error_code(util::error::operation_aborted);

// --- The client and its thread ---

TEST_F(SyncClientTest, ConfigurationIsLoggedInOrderWithTheConfiguredLingerTime)
{
    sync::Client::Config config;
    config.logger = &logger;
    config.one_connection_per_session = true;
    config.reconnect_mode = sync::Client::ReconnectMode::nonnormal;
    config.dry_run = true;
    config.disable_upload_activation_delay = true;
    config.disable_sync_to_disk = true;
    config.max_open_files = 7;
    config.user_agent_platform_info = "Plat";
    // The client is built directly, with no thread and no run(), so the lines checked below all
    // come from the constructor.
    _impl::ClientImpl client(config);
    // A dedicated connection goes as soon as its session leaves.
    EXPECT_EQ(client.m_connection_linger_time, 0);
    // The linger line shows 30000 ms although the member checked above is 0: the log reports the
    // configured time, while the member holds the one in effect with a connection per session.
    const std::vector<std::string> expected = {
        "Tessel sync client ([tessel-core-5.23.8], [tessel-sync-4.9.5])",
        "Supported protocol versions: 26-30",
        "Platform: " + _impl::ClientImplBase::get_platform_description(),
        "Build mode: Release",
        "Config param: max_open_files = 7",
        "Config param: one_connection_per_session = 1",
        "Config param: connect_timeout = 120000 ms",
        "Config param: connection_linger_time = 30000 ms",
        "Config param: ping_keepalive_period = 60000 ms",
        "Config param: pong_keepalive_timeout = 120000 ms",
        "Config param: fast_reconnect_limit = 60000 ms",
        "Config param: disable_upload_compaction = 0",
        "Config param: tcp_no_delay = 0",
        "Config param: disable_sync_to_disk = 1",
        "User agent string: 'TesselSync/4.9.5 (Plat)'",
        "Testing/debugging feature 'nonnormal reconnect mode' enabled - never do this in production!",
        "Testing/debugging feature 'dry run' enabled - never do this in production!",
        "Testing/debugging feature 'disable_upload_activation_delay' enabled - never do this in production",
        "Testing/debugging feature 'disable_sync_to_disk' enabled - never do this in production",
    };
    std::vector<std::string> lines = logger.lines();
    // Must be fatal, because the loop indexes lines up to the size of the expected list. Further
    // lines after these are tolerated.
    ASSERT_GE(lines.size(), expected.size());
    // Each text is looked for in the line at its own index, so an extra line in between fails the
    // test just as a missing one does. Matching a substring leaves room for a prefix on the line.
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << "line " << i << ": " << lines[i];
}

// A run() that had forgotten the earlier stop would block the test thread in the last statement,
// so this test would show that error by hanging rather than by a failed expectation.
TEST_F(SyncClientTest, StopTwiceEndsRunAndAStoppedClientRunsNoMore)
{
    ClientThread thread(test_client_config(logger));
    thread.client.stop();
    thread.client.stop();
    thread.stop(); // joins: run() has returned
    // run() after stop() returns at once.
    thread.client.run();
}

TEST_F(SyncClientTest, OneConnectionPerSessionCountsConnectionsAndSessionsUp)
{
    // The order of declaration sets the order of teardown: sessions go first, then the client with
    // its thread, then the server. Sessions refer to the client, so they must not outlive it.
    SyncTestServer server;
    ClientThread thread(test_client_config(logger));
    sync::Session a(thread.client, file("a.tessel"));
    sync::Session b(thread.client, file("b.tessel"));
    // Both sessions name the same server and the same path, so nothing in the URLs keeps them from
    // sharing. The second connection comes from the client's configuration alone.
    a.bind(server_url(server, "/db"), "token");
    b.bind(server_url(server, "/db"), "token");
    // An IDENT from each session shows that both are through to the server, so the counts that
    // follow are not taken halfway.
    ASSERT_TRUE(server.wait_for_messages("ident", 2));
    EXPECT_EQ(server.connection_count(), 2u);
    for (const char* prefix : {"Connection[1]: ", "Connection[2]: ", "Session[1]: ", "Session[2]: "})
        EXPECT_TRUE(logger.contains(prefix)) << prefix;
    // Numbers start at 1 and go up by one, so with two sessions a third connection would show up
    // under this prefix.
    EXPECT_FALSE(logger.contains("Connection[3]: "));
    std::vector<SyncTestServer::SessionInfo> sessions = server.bound_sessions();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_NE(sessions[0].connection, sessions[1].connection);
}

TEST_F(SyncClientTest, MultiplexingSharesByEndpointAndIdentityAndNeverWithAProxy)
{
    // A proxied session's connection sits in the same slot as the shared one
    // of its endpoint, whichever of the two comes first.
    for (bool proxy_first : {false, true}) {
        SCOPED_TRACE(proxy_first ? "proxied session first" : "proxied session last");
        // Files of the other round are known to another server.
        TempDir round_dir;
        SyncTestServer server;
        ConnectProxy proxy(server.port());
        sync::Client::Config config = test_client_config(logger);
        // Sharing has to be switched on explicitly; with a connection per session all four
        // sessions would be apart and the test would say nothing about multiplexing.
        config.one_connection_per_session = false;
        ClientThread thread(config);
        std::vector<std::unique_ptr<sync::Session>> sessions;
        // The name serves as both the file name and the server path, so the server's list of bound
        // sessions can later be matched to the sessions made here.
        auto make = [&](const std::string& name, const std::string& identity, bool via_proxy) {
            sync::Session::Config c;
            c.multiplex_identity = identity;
            if (via_proxy)
                c.proxy_config = sync::Session::Config::ProxyConfig{sync::Session::Config::ProxyType::HTTP,
                                                                    "127.0.0.1", proxy.port()};
            sessions.push_back(std::make_unique<sync::Session>(thread.client, round_dir.path(name), c));
            sessions.back()->bind(server_url(server, "/" + name), "token");
        };
        // Sessions a and b agree in endpoint and identity and are expected to share. Session c
        // differs from them in identity alone, and d, made separately, in its proxy alone.
        auto make_plain = [&] {
            make("a", "", false);
            make("b", "", false);
            make("c", "other", false);
        };
        // Each group is on the server before the next is bound, so the order
        // of actualization is the one given here.
        if (proxy_first) {
            make("d", "", true);
            ASSERT_TRUE(server.wait_for_messages("ident", 1));
            make_plain();
        }
        else {
            make_plain();
            // The count is cumulative: three plain sessions here, or the single proxied one in the
            // other branch, and four in either case before the connections are compared.
            ASSERT_TRUE(server.wait_for_messages("ident", 3));
            make("d", "", true);
        }
        ASSERT_TRUE(server.wait_for_messages("ident", 4));
        std::map<std::string, std::uint64_t> connection_of;
        for (const SyncTestServer::SessionInfo& s : server.bound_sessions())
            connection_of[s.path] = s.connection;
        EXPECT_EQ(connection_of["/a"], connection_of["/b"]);
        EXPECT_NE(connection_of["/a"], connection_of["/c"]);
        EXPECT_NE(connection_of["/a"], connection_of["/d"]);
        // Four sessions make three connections: one for a and b together, one for c and one for d.
        // The proxied connection counts too, since it ends at the same server.
        EXPECT_EQ(server.connection_count(), 3u);
        // One request at the proxy means that d went through it and that none of the plain
        // sessions did.
        EXPECT_EQ(proxy.requests().size(), 1u);
        // Sessions leave while both kinds of connection live in the slot.
        sessions.clear();
    }
}

TEST_F(SyncClientTest, ABackOffOutlivesTheSharedConnectionOfItsEndpoint)
{
    // A port nobody listens on: the attempt fails and backs off.
    std::uint16_t dead_port;
    {
        // The server is created just to obtain a port number and is gone at the end of the block,
        // which leaves the port without a listener.
        SyncTestServer gone;
        dead_port = gone.port();
    }
    sync::Client::Config config = test_client_config(logger);
    config.one_connection_per_session = false;
    ClientThread thread(config);
    std::string url = "tessel://127.0.0.1:" + std::to_string(dead_port) + "/db";
    {
        // In the testing mode a failed attempt waits until cancelled.
        sync::Session a(thread.client, file("a.tessel"));
        a.bind(url, "token");
        // The handle must stay until the attempt has failed. Dropped earlier, it would leave no
        // wait behind for the next connection to inherit.
        ASSERT_TRUE(logger.wait_for("Connection[1]: Reconnection delayed indefinitely"));
    }
    // Session b must not be bound while the first connection object still exists, or it could be
    // attached to that one and no Connection[2] would appear.
    ASSERT_TRUE(logger.wait_for("Connection[1]: Destroying connection object"));
    // The next connection to the endpoint inherits the wait; a fresh one would
    // resolve at once.
    sync::Session b(thread.client, file("b.tessel"));
    b.bind(url, "token");
    ASSERT_TRUE(logger.wait_for("Connection[2]: Reconnection delayed indefinitely"));
    // Checking for absence is meaningful here because the delay line of the same connection has
    // already been seen: had it begun by resolving, that line would be in the log by now.
    EXPECT_FALSE(logger.contains("Connection[2]: Resolving"));
    // Another endpoint starts afresh.
    sync::Session c(thread.client, file("c.tessel"));
    // The port is the same and the host is written differently, which is enough to make it another
    // endpoint. Reaching the resolving step shows that the wait was not inherited.
    c.bind("tessel://localhost:" + std::to_string(dead_port) + "/db", "token");
    ASSERT_TRUE(logger.wait_for("Connection[3]: Resolving"));
}

TEST_F(SyncClientTest, AHandleDroppedBeforeActualizationMakesNoConnection)
{
    SyncTestServer server;
    // The second argument keeps the thread from starting, so creating, binding, waiting on and
    // dropping the first handle all happen before the event loop runs. With a running loop the
    // session might be actualized before it is dropped.
    ClientThread thread(test_client_config(logger), false);
    WaitLog waits;
    {
        sync::Session gone(thread.client, file("gone.tessel"));
        gone.bind(server_url(server, "/gone"), "token");
        // Posted before the handle goes: finds no session.
        gone.async_wait_for(true, false, waits.handler(1));
    }
    thread.start();
    sync::Session kept(thread.client, file("kept.tessel"));
    kept.bind(server_url(server, "/kept"), "token");
    // The kept session acts as a marker: once it has reached the server, the loop has run, and the
    // counts below can show that the dropped one made no connection and sent no BIND.
    ASSERT_TRUE(server.wait_for_messages("ident", 1));
    ASSERT_TRUE(waits.wait_for(1));
    EXPECT_EQ(waits.errors()[0], operation_aborted);
    // Pins the numeric value as well as the identity of the code, for callers that compare it with
    // errno values.
    EXPECT_EQ(waits.errors()[0].value(), ECANCELED);
    EXPECT_EQ(server.connection_count(), 1u);
    EXPECT_EQ(server.messages("bind").size(), 1u);
    EXPECT_EQ(server.messages("bind")[0].path, "/kept");
    // Constructing and binding a handle must not create the local file; that is left to a session
    // that is actualized.
    EXPECT_FALSE(util::File::exists(file("gone.tessel")));
}

// --- Handles ---

TEST_F(SyncClientTest, AnUnparsableUrlThrowsAndLeavesNoTrace)
{
    SyncTestServer server;
    ClientThread thread(test_client_config(logger));
    sync::Session session(thread.client, file("a.tessel"));
    // Covers a foreign scheme, user information, missing slashes, an empty string and signed
    // ports. The negative ports catch a parser that narrows to 16 bits, which would turn -1 into
    // port 65535 and -65535 into port 1. The last one catches a number parser that accepts a
    // leading plus.
    for (const char* url : {"http://127.0.0.1/db", "tessel://user@host/db", "tessel:/db", "", "tessel://h:-1",
                            "tessel://h:-65535", "tessel://h:+80"}) {
        try {
            session.bind(url, "token");
            ADD_FAILURE() << "bound to " << url;
        }
        catch (const sync::BadServerUrl& e) {
            EXPECT_STREQ(e.what(), "Bad server URL");
        }
    }
    // The handle is as new: it can be bound, once.
    session.bind(server_url(server, "/db"), "token");
    // Completing a download proves that the failed binds left the handle usable, and the single
    // connection below that none of them started one.
    EXPECT_EQ(wait_for_completion(session, false, true), std::error_code());
    EXPECT_EQ(server.connection_count(), 1u);
}

// A session on "/db" of a server of its own, both directions completed once.
struct BoundSession {
    BoundSession(CapturingLogger& logger, std::string local_path)
        : thread(test_client_config(logger))
        , path(std::move(local_path))
        , session(thread.client, path)
    {
        session.bind(server_url(server, "/db"), "token");
        // A non-fatal check, because googletest's ASSERT macros contain a return statement that is
        // not allowed in a constructor. The tests therefore go on even if this first
        // synchronization fails.
        EXPECT_EQ(wait_for_completion(session, true, true), std::error_code());
    }
    // Members are built in this order and destroyed in reverse. The server comes first since it
    // must be there before the constructor body asks for its URL, and the path comes before the
    // session, whose initializer reads it.
    SyncTestServer server;
    ClientThread thread;
    std::string path;
    sync::Session session;
};

TEST_F(SyncClientTest, WaitsAreAnsweredMostRecentFirstAndAtOnceWhenAllIsUploaded)
{
    WaitLog waits;
    BoundSession bound(logger, file("a.tessel"));
    SyncTestServer& server = bound.server;
    sync::Session& session = bound.session;
    const std::string& path = bound.path;

    // Three waits pending at one upload completion: the server holds the
    // upload back until all three are in.
    std::promise<void> release;
    // A shared future can be copied along with the lambda that captures it and can be waited on
    // once per message, which a plain future does not allow.
    std::shared_future<void> released = release.get_future().share();
    server.set_interceptor([released](SyncTestServer&, const ClientMessage& m) {
        if (m.keyword == "upload")
            released.wait_for(std::chrono::seconds(10));
        return SyncTestServer::Verdict::handle;
    });
    // The commit is written straight to the file, so this call is what tells the session that
    // there is something to upload.
    session.nonsync_transact_notify(write_object(path, 1));
    for (int tag : {1, 2, 3})
        session.async_wait_for(true, false, waits.handler(tag));
    ASSERT_TRUE(server.wait_for_messages("upload", 1));
    release.set_value();
    ASSERT_TRUE(waits.wait_for(3));
    // The waits were registered as 1, 2, 3 and are released by the same acknowledgement, so the
    // reversed order shows that the newest is answered first.
    EXPECT_EQ(waits.tags(), (std::vector<int>{3, 2, 1}));
    server.set_interceptor(nullptr);

    // Nothing new to upload: answered at once, without the server.
    ASSERT_EQ(wait_for_completion(session, true, true), std::error_code());
    // Compared again after the wait below: an unchanged count shows that the answer came from what
    // the client already knew.
    std::size_t uploads = server.message_count("upload");
    EXPECT_EQ(wait_for_completion(session, true, false), std::error_code());
    EXPECT_EQ(server.message_count("upload"), uploads);
}

// Commits the app reports while an UPLOAD awaits its acknowledgement go up
// together once it comes, in one UPLOAD and in order, rather than one each.
TEST_F(SyncClientTest, CommitsReportedWhileAnUploadIsUnacknowledgedGoUpTogether)
{
    BoundSession bound(logger, file("a.tessel"));
    SyncTestServer& server = bound.server;
    sync::Session& session = bound.session;
    const std::string& path = bound.path;
    // Setting up the session may already have sent UPLOADs, so what follows is counted from this
    // baseline.
    const std::size_t uploads_before = server.message_count("upload");

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    server.set_interceptor([released](SyncTestServer&, const ClientMessage& m) {
        if (m.keyword == "upload")
            released.wait_for(std::chrono::seconds(10));
        return SyncTestServer::Verdict::handle;
    });
    session.nonsync_transact_notify(write_object(path, 1));
    // Once the server has recorded this UPLOAD, its handling is held in the interceptor, so the
    // commits made next are certain to be reported while it is unacknowledged.
    ASSERT_TRUE(server.wait_for_messages("upload", uploads_before + 1));
    // Time enough for the loop to send an UPLOAD for each, if it would.
    for (std::int64_t value : {2, 3, 4}) {
        session.nonsync_transact_notify(write_object(path, value));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    release.set_value();
    ASSERT_EQ(wait_for_completion(session, true, false), std::error_code());
    server.set_interceptor(nullptr);

    // UPLOADs without changesets may tell the server of versions the
    // client stored itself; those do not count here.
    std::vector<std::size_t> changesets_per_upload;
    std::vector<ClientMessage> uploads = server.messages("upload");
    // Skips the UPLOADs from before the hold and keeps one number per UPLOAD that carries
    // changesets.
    for (std::size_t i = uploads_before; i < uploads.size(); ++i) {
        if (!uploads[i].changesets.empty())
            changesets_per_upload.push_back(uploads[i].changesets.size());
    }
    // The first UPLOAD carries the commit of value 1 alone; values 2, 3 and 4, reported during the
    // hold, follow in a single one. One UPLOAD per commit would give 1, 1, 1, 1 instead.
    EXPECT_EQ(changesets_per_upload, (std::vector<std::size_t>{1, 3}));

    // Another client gets all four, in order.
    ClientThread other_thread(test_client_config(logger));
    std::string other_path = file("b.tessel");
    sync::Session other(other_thread.client, other_path);
    other.bind(server_url(server, "/db"), "token");
    ASSERT_EQ(wait_for_completion(other, false, true), std::error_code());
    EXPECT_EQ(values_of(other_path), (std::vector<std::int64_t>{1, 2, 3, 4}));
    // The streamed part of an EXPECT is evaluated only when the check fails, so front() is not
    // called on an empty list.
    EXPECT_TRUE(server.faults().empty()) << server.faults().front();
}

TEST_F(SyncClientTest, ASyncWaitIsAnsweredOnceBothDirectionsCompleted)
{
    WaitLog waits;
    BoundSession bound(logger, file("a.tessel"));
    SyncTestServer& server = bound.server;
    sync::Session& session = bound.session;
    const std::string& path = bound.path;

    // MARKs go unanswered until the test answers them: upload completes
    // first.
    struct HeldMarks {
        // The interceptor appends to the list while the test thread reads it, so both take this
        // mutex.
        std::mutex mutex;
        std::vector<ClientMessage> marks;
    };
    // Shared ownership lets the interceptor hold its own reference, independent of the scope of
    // the test's variable.
    auto held = std::make_shared<HeldMarks>();
    server.set_interceptor([held](SyncTestServer&, const ClientMessage& m) {
        if (m.keyword != "mark")
            return SyncTestServer::Verdict::handle;
        // Keeping the message and returning "ignore" withholds the reply, so the download side
        // stays incomplete until the test sends the MARK itself.
        std::lock_guard<std::mutex> lock(held->mutex);
        held->marks.push_back(m);
        return SyncTestServer::Verdict::ignore;
    });
    std::size_t marks_before = server.message_count("mark");
    session.nonsync_transact_notify(write_object(path, 1));
    // Registered before the upload-only wait, so that order of registration cannot explain why tag
    // 2 is answered first.
    session.async_wait_for(true, true, waits.handler(1));
    session.async_wait_for(true, false, waits.handler(2));
    ASSERT_TRUE(waits.wait_for(1));
    // The upload has completed and tag 1 is still waiting, which shows that one finished direction
    // does not answer a wait for both.
    EXPECT_EQ(waits.tags(), (std::vector<int>{2}));
    ASSERT_TRUE(server.wait_for_messages("mark", marks_before + 1));
    server.set_interceptor(nullptr);
    // The interceptor holds it a moment after the server recorded it.
    for (int i = 0; i < 5000; ++i) {
        std::lock_guard<std::mutex> lock(held->mutex);
        if (!held->marks.empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        std::lock_guard<std::mutex> lock(held->mutex);
        ASSERT_FALSE(held->marks.empty());
        // Each reply repeats the session and request identifiers of the held message, so the
        // client can match it to the request it sent.
        for (const ClientMessage& m : held->marks)
            server.push_message(m.connection, sync_messages::mark(m.session_ident(), m.u64("request_ident")));
    }
    ASSERT_TRUE(waits.wait_for(2));
    EXPECT_EQ(waits.tags(), (std::vector<int>{2, 1}));
    EXPECT_EQ(waits.errors()[1], std::error_code());
}

TEST_F(SyncClientTest, DestroyingTheHandleAbortsPendingWaitsUploadsFirst)
{
    SyncTestServer server;
    ClientThread thread(test_client_config(logger));
    std::string path = file("a.tessel");
    WaitLog waits;
    {
        sync::Session session(thread.client, path);
        session.bind(server_url(server, "/db"), "token");
        // The session is brought fully up before the server goes silent, so the waits below belong
        // to a live session and not to one that is still connecting.
        ASSERT_EQ(wait_for_completion(session, false, true), std::error_code());
        // Nothing answers from now on.
        server.set_interceptor([](SyncTestServer&, const ClientMessage&) {
            return SyncTestServer::Verdict::ignore;
        });
        session.nonsync_transact_notify(write_object(path, 1));
        session.async_wait_for(false, true, waits.handler(1));
        session.async_wait_for(true, false, waits.handler(2));
        session.async_wait_for(true, true, waits.handler(3));
        // Makes sure the upload is on its way and unanswered when the handle goes, so that the
        // upload wait is really pending and not yet completed.
        ASSERT_TRUE(server.wait_for_messages("upload", 1));
    }
    ASSERT_TRUE(waits.wait_for(3));
    // The upload wait with tag 2 is aborted first although it was registered second; the download
    // wait 1 and the combined wait 3 follow in the order they were made.
    EXPECT_EQ(waits.tags(), (std::vector<int>{2, 1, 3}));
    for (std::error_code ec : waits.errors())
        EXPECT_EQ(ec, operation_aborted);
}

TEST_F(SyncClientTest, ListenerOnASharedConnectionAlreadyUpHearsConnectingThenConnected)
{
    SyncTestServer server;
    sync::Client::Config config = test_client_config(logger);
    config.one_connection_per_session = false;
    ClientThread thread(config);
    StateRecorder first, second;
    sync::Session a(thread.client, file("a.tessel"));
    a.set_connection_state_change_listener(first.listener());
    a.bind(server_url(server, "/a"), "token");
    // Session b must be bound after the connection is up; otherwise its listener would simply hear
    // the real transitions.
    ASSERT_TRUE(first.wait_for_state(ConnectionState::connected));
    EXPECT_EQ(first.states(), (std::vector<ConnectionState>{ConnectionState::connecting, ConnectionState::connected}));
    sync::Session b(thread.client, file("b.tessel"));
    b.set_connection_state_change_listener(second.listener());
    b.bind(server_url(server, "/b"), "token");
    ASSERT_TRUE(second.wait_for(2));
    // No new connection is made, as the count of one below confirms, yet the second listener hears
    // both states, so an application sees the same sequence whether or not its connection is
    // shared.
    EXPECT_EQ(second.states(),
              (std::vector<ConnectionState>{ConnectionState::connecting, ConnectionState::connected}));
    EXPECT_EQ(server.connection_count(), 1u);
}

TEST_F(SyncClientTest, OverrideServerToTheSameEndpointDoesNothingAndToAnotherMovesTheSession)
{
    // "localhost" is another endpoint of the same server.
    SyncTestServer first;
    {
        sync::Client::Config config = test_client_config(logger);
        config.one_connection_per_session = false;
        ClientThread thread(config);
        StateRecorder states;
        sync::Session session(thread.client, file("a.tessel"));
        session.set_connection_state_change_listener(states.listener());
        session.bind(server_url(first, "/db"), "token");
        ASSERT_EQ(wait_for_completion(session, false, true), std::error_code());
        // Names the host and port the session is already using, so no reconnect should follow.
        session.override_server("127.0.0.1", first.port());
        ASSERT_EQ(wait_for_completion(session, false, true), std::error_code());
        EXPECT_EQ(first.connection_count(), 1u);
        // The two reports are the initial connecting and connected; a needless move would have
        // added a disconnect and another pair.
        EXPECT_EQ(states.reports().size(), 2u);
    }
    ClientThread thread(test_client_config(logger));
    StateRecorder states;
    sync::Session session(thread.client, file("b.tessel"));
    session.set_connection_state_change_listener(states.listener());
    session.bind(server_url(first, "/db"), "token");
    ASSERT_EQ(wait_for_completion(session, false, true), std::error_code());
    session.override_server("localhost", first.port());
    // The server is shared by both halves of the test, so the third BIND is the one to wait for:
    // one from the first half, one from the first bind here and one after the move.
    ASSERT_TRUE(first.wait_for_messages("bind", 3));
    ASSERT_EQ(wait_for_completion(session, false, true), std::error_code());
    std::vector<StateReport> reports = states.reports();
    // Guards the fixed indexes below. Reports 0 and 1 belong to the first connection, 2 is its
    // end, and 3 and 4 are the new one.
    ASSERT_GE(reports.size(), 5u);
    EXPECT_EQ(reports[2].state, ConnectionState::disconnected);
    EXPECT_EQ(reports[2].error, make_error_code(sync::Client::Error::connection_closed));
    EXPECT_EQ(reports[2].message, "Connection closed (no error)");
    EXPECT_FALSE(reports[2].is_fatal);
    EXPECT_EQ(reports[3].state, ConnectionState::connecting);
    EXPECT_EQ(reports[4].state, ConnectionState::connected);
    EXPECT_TRUE(logger.contains("Rebinding '" + file("b.tessel") + "' to '/db'"));
    // The old connection went with its session.
    ASSERT_TRUE(first.wait_for([&] {
        return first.open_connection_count() == 1;
    }));
    // Counts connections ever made: one in the first half and two in the second, of which one is
    // still open.
    EXPECT_EQ(first.connection_count(), 3u);
}

TEST_F(SyncClientTest, RefreshSendsTheNewToken)
{
    SyncTestServer server;
    server.set_required_token(std::string("first"));
    ClientThread thread(test_client_config(logger));
    sync::Session session(thread.client, file("a.tessel"));
    session.bind(server_url(server, "/db"), "first");
    ASSERT_EQ(wait_for_completion(session, false, true), std::error_code());
    // The server changes its requirement before the client refreshes, so the session can carry on
    // only with the new token.
    server.set_required_token(std::string("second"));
    session.refresh("second");
    ASSERT_TRUE(server.wait_for_messages("refresh", 1));
    EXPECT_EQ(server.messages("refresh")[0].token, "second");
    ASSERT_EQ(wait_for_completion(session, false, true), std::error_code());
    // A reconnect carries the new token in the upgrade and in BIND.
    server.drop_connections();
    // In the testing mode a lost connection is not retried by itself, so the reconnect has to be
    // triggered by hand, and only after the delay has been entered.
    ASSERT_TRUE(logger.wait_for("Reconnection delayed indefinitely"));
    session.cancel_reconnect_delay();
    ASSERT_TRUE(server.wait_for_messages("bind", 2));
    EXPECT_EQ(server.messages("bind")[1].token, "second");
    // Looks at the latest connection, since the first one was still opened with the old token.
    EXPECT_EQ(server.connections().back().request.authorization, "Tessel-Access-Token version=1 token=\"second\"");
}

// Progress as the handler sees it.
struct ProgressReport {
    // The order matches the handler's arguments, and they are filled in by position. All six have
    // the same type, so the compiler would not notice a swap.
    std::uint64_t downloaded, downloadable, uploaded, uploadable, reliable, snapshot;
};

std::function<sync::Session::ProgressHandler> progress_into(Shared<ProgressReport> log)
{
    // The log is captured by value, yet the test reads the entries from its own variable: copies
    // of a Shared refer to the same contents.
    return [log](std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d, std::uint64_t e,
                 std::uint64_t f) mutable {
        log.add({a, b, c, d, e, f});
    };
}

TEST_F(SyncClientTest, ProgressCarriesTheReliableFlagAndTheTransactCallbackFollowsIntegration)
{
    SyncTestServer server;
    ClientThread thread(test_client_config(logger));
    std::string path_a = file("a.tessel"), path_b = file("b.tessel");
    Shared<ProgressReport> progress;
    Shared<std::pair<VersionID, VersionID>> transacts;
    sync::Session a(thread.client, path_a);
    sync::Session b(thread.client, path_b);
    // Handler and callback are installed before bind(), so the very first report, made at
    // actualization, is caught as well.
    b.set_progress_handler(progress_into(progress));
    b.set_sync_transact_callback([transacts](VersionID old_version, VersionID new_version) mutable {
        transacts.add({old_version, new_version});
    });
    a.bind(server_url(server, "/db"), "token");
    b.bind(server_url(server, "/db"), "token");
    ASSERT_EQ(wait_for_completion(b, true, true), std::error_code());
    // A copy of the reports from before the other client writes, used to show that the integration
    // below produced new ones.
    std::vector<ProgressReport> before = progress.get();
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.front().reliable, 0u); // at actualization
    a.nonsync_transact_notify(write_object(path_a, 7));
    ASSERT_EQ(wait_for_completion(a, true, false), std::error_code());
    ASSERT_EQ(wait_for_completion(b, false, true), std::error_code());
    EXPECT_EQ(values_of(path_b), (std::vector<std::int64_t>{7}));
    ASSERT_FALSE(transacts.get().empty());
    // The callback gets the versions before and after the integration, so the second must be the
    // higher one.
    EXPECT_LT(transacts.get().back().first.version, transacts.get().back().second.version);
    std::vector<ProgressReport> after = progress.get();
    ASSERT_GT(after.size(), before.size());
    const ProgressReport& last = after.back();
    EXPECT_EQ(last.reliable, 1u);
    EXPECT_GT(last.downloaded, 0u);
    // With everything received, the two download figures meet. They are compared with each other
    // and not with a fixed size, which would tie the test to the encoding.
    EXPECT_EQ(last.downloadable, last.downloaded);
    EXPECT_GT(last.snapshot, 0u);
    EXPECT_TRUE(logger.contains("Progress handler called, downloaded = "));
}

namespace {

// How many local, non-empty changesets the file's history holds.
std::size_t local_changesets_kept(const std::string& path)
{
    // Opens the file through a history and SharedGroup of its own, so the count is read from what
    // is stored there and not from the session's state.
    auto history = sync::create_client_history(path);
    SharedGroup sg(*history, SessionOptions(Durability::Full));
    sg.begin_read();
    auto& impl = static_cast<_impl::ClientHistoryImpl&>(*history);
    // The history has to be brought to the version of the open read transaction before its entries
    // are read, so this must stay between begin_read() and end_read().
    impl.ensure_updated(sg.get_version_of_current_transaction().version);
    std::size_t n = 0;
    for (std::size_t i = 0; i < impl.get_sync_history_size(); ++i) {
        auto entry = impl.get_history_entry(i);
        // An origin of 0 marks a change made in this file; entries from other clients carry their
        // own identifier. Local entries with an empty changeset are left out.
        if (entry.origin_file_ident == 0 && entry.changeset.size() != 0)
            ++n;
    }
    sg.end_read();
    return n;
}

} // namespace

// A writer that receives nothing keeps its changesets while another writer
// may still come with changes made on none of them, and lets them all go
// once the only other writer has integrated them.
TEST_F(SyncClientTest, AnUploaderThatReceivesNothingTrimsItsHistoryOnceTheOtherWriterHasItAll)
{
    SyncTestServer server;
    ClientThread thread(test_client_config(logger));
    std::string path_a = file("a.tessel"), path_b = file("b.tessel");
    sync::Session a(thread.client, path_a);
    a.bind(server_url(server, "/db"), "token");
    for (std::int64_t value = 0; value < 20; ++value)
        a.nonsync_transact_notify(write_object(path_a, value));
    ASSERT_EQ(wait_for_completion(a, true, false), std::error_code());
    // The server has acknowledged all 20 uploads, yet the history still holds them, since a writer
    // that has not seen them may still appear.
    EXPECT_EQ(local_changesets_kept(path_a), 20u);

    sync::Session b(thread.client, path_b);
    b.bind(server_url(server, "/db"), "token");
    ASSERT_EQ(wait_for_completion(b, true, true), std::error_code());
    EXPECT_EQ(values_of(path_b).size(), 20u);
    // No wait on the session covers the trimming, so the file is polled for up to ten seconds. The
    // check after the loop decides, so running out of time fails the test.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (local_changesets_kept(path_a) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(local_changesets_kept(path_a), 0u);
    EXPECT_TRUE(server.faults().empty()) << server.faults().front();
}

TEST_F(SyncClientTest, HandlesUsedFromSeveralThreadsConverge)
{
    SyncTestServer server;
    sync::Client::Config config = test_client_config(logger);
    // Both sessions share a connection here, so the two writer threads meet in the same connection
    // as well as in the same event loop.
    config.one_connection_per_session = false;
    ClientThread thread(config);
    std::string path_a = file("a.tessel"), path_b = file("b.tessel");
    sync::Session a(thread.client, path_a);
    sync::Session b(thread.client, path_b);
    a.bind(server_url(server, "/db"), "token");
    b.bind(server_url(server, "/db"), "token");
    // The schema first, from one side.
    a.nonsync_transact_notify(write_object(path_a, 1));
    ASSERT_EQ(wait_for_completion(a, true, false), std::error_code());
    ASSERT_EQ(wait_for_completion(b, false, true), std::error_code());
    auto writer = [&](sync::Session& session, const std::string& path, int base) {
        // The base is copied because it is a parameter that ends when this lambda returns, while
        // the task is still running. The session and path are references to objects of the test
        // body, which outlive the task. Launching with async matters too: a deferred task would
        // run inside get(), one writer after the other.
        return std::async(std::launch::async, [&, base] {
            for (int i = 0; i < 5; ++i)
                session.nonsync_transact_notify(write_object(path, base + i));
            return wait_for_completion(session, true, true);
        });
    };
    auto done_a = writer(a, path_a, 100);
    auto done_b = writer(b, path_b, 200);
    EXPECT_EQ(done_a.get(), std::error_code());
    EXPECT_EQ(done_b.get(), std::error_code());
    // One writer's own wait may have ended before the other had uploaded everything. With both
    // done, this second round fetches what was missed.
    ASSERT_EQ(wait_for_completion(a, true, true), std::error_code());
    ASSERT_EQ(wait_for_completion(b, true, true), std::error_code());
    // Eleven values: the one written with the schema and five from each thread. The bases 100 and
    // 200 keep the two ranges apart, so a lost or doubled write can be traced to its writer.
    std::vector<std::int64_t> expected = {1, 100, 101, 102, 103, 104, 200, 201, 202, 203, 204};
    EXPECT_EQ(values_of(path_a), expected);
    EXPECT_EQ(values_of(path_b), expected);
    EXPECT_TRUE(server.faults().empty()) << server.faults().front();
}

TEST_F(SyncClientTest, ACallbackThatThrowsIsLoggedAndTheLoopGoesOn)
{
    SyncTestServer server;
    ClientThread thread(test_client_config(logger));
    sync::Session session(thread.client, file("a.tessel"));
    session.set_connection_state_change_listener([](ConnectionState, const sync::Session::ErrorInfo*) {
        throw std::runtime_error("listener broke");
    });
    session.set_progress_handler([](std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                                    std::uint64_t) {
        throw std::runtime_error("progress broke");
    });
    session.bind(server_url(server, "/db"), "token");
    session.async_wait_for(false, true, [](std::error_code) {
        throw std::runtime_error("wait broke");
    });
    // The loop still answers the next wait.
    EXPECT_EQ(wait_for_completion(session, false, true), std::error_code());
    for (const char* text : {"listener broke", "progress broke", "wait broke"}) {
        // The wait handler's text may be logged at a slightly different time from the others, so
        // each one is waited for before its line is examined.
        ASSERT_TRUE(logger.wait_for(text)) << text;
        // The exception's own text and the client's introduction must be in the same line, so that
        // the log tells which kind of callback failed.
        EXPECT_NE(logger.find(text).find("Exception thrown by the "), std::string::npos) << text;
    }
}

// --- Hooks ---

TEST_F(SyncClientTest, UpgradeRequestCarriesThePathAndTheTokenHeader)
{
    SyncTestServer server;
    ClientThread thread(test_client_config(logger));
    sync::Session plain(thread.client, file("a.tessel"));
    // The path holds slashes, a tilde and a space to exercise the encoding: it becomes a single
    // URL segment in which "/" turns into %2F and the space into %20, while "~" stays as it is.
    plain.bind(server_url(server, "/~u/a b"), "tok");
    ASSERT_TRUE(server.wait_for_messages("bind", 1));
    UpgradeRequest request = server.connections()[0].request;
    EXPECT_EQ(request.target, "/tessel-sync/%2F~u%2Fa%20b");
    EXPECT_EQ(request.authorization, "Tessel-Access-Token version=1 token=\"tok\"");

    // Another header name for the token, and a custom header of that name
    // replacing it.
    sync::Session::Config config;
    // Takes the place of the "/tessel-sync" prefix seen in the first request; the encoded path is
    // appended in the same way.
    config.service_identifier = "/svc";
    config.authorization_header_name = "X-Token";
    config.custom_http_headers = {{"X-Token", "custom"}, {"X-Other", "1"}};
    sync::Session custom(thread.client, file("b.tessel"), config);
    custom.bind(server_url(server, "/b"), "tok");
    ASSERT_TRUE(server.wait_for_messages("bind", 2));
    UpgradeRequest second = server.connections()[1].request;
    EXPECT_EQ(second.target, "/svc/%2Fb");
    EXPECT_EQ(second.header("x-token"), std::optional<std::string>("custom"));
    EXPECT_EQ(second.header("x-other"), std::optional<std::string>("1"));
    // The token was directed to X-Token, so the standard header stays empty, and the custom value
    // has replaced the token there.
    EXPECT_EQ(second.authorization, "");
}

TEST_F(SyncClientTest, ASuspendedSessionHearsNothingUntilItResumes)
{
    SyncTestServer server;
    ClientThread thread(test_client_config(logger));
    StateRecorder states;
    sync::Session session(thread.client, file("a.tessel"));
    session.set_connection_state_change_listener(states.listener());
    // Set up before bind(), so that the first IDENT already meets the error and the session is
    // suspended right after connecting.
    server.fail_next("ident", ErrorReply{201, "Try later", true, false});
    session.bind(server_url(server, "/db"), "token");
    ASSERT_TRUE(states.wait_for(3));
    std::vector<StateReport> reports = states.reports();
    EXPECT_EQ(reports[0].state, ConnectionState::connecting);
    EXPECT_EQ(reports[1].state, ConnectionState::connected);
    EXPECT_EQ(reports[2].state, ConnectionState::disconnected);
    EXPECT_EQ(reports[2].error, make_error_code(sync::ProtocolError(201)));
    EXPECT_EQ(reports[2].message, "Try later");
    EXPECT_FALSE(reports[2].is_fatal);
    // Its dedicated connection goes while it is suspended: not heard.
    ASSERT_TRUE(logger.wait_for("Connection[1]: Disconnected"));
    // The connection's end is in the log by now, and the count is still three: the suspension was
    // already reported as a disconnect, and the listener gets no second one.
    EXPECT_EQ(states.reports().size(), 3u);
    // Ends the suspension at once, so the test does not depend on how long the session would wait
    // by itself.
    session.cancel_reconnect_delay();
    ASSERT_EQ(wait_for_completion(session, false, true), std::error_code());
    reports = states.reports();
    ASSERT_GE(reports.size(), 5u);
    EXPECT_EQ(reports[3].state, ConnectionState::connecting);
    EXPECT_EQ(reports.back().state, ConnectionState::connected);
}

// Needs no client, logger or directory, hence a plain TEST without the fixture.
TEST(SyncClientProxyType, PrintsItsNameAndAnythingElseIsFatal)
{
    std::ostringstream out;
    out << sync::Session::Config::ProxyType::HTTP << " " << sync::Session::Config::ProxyType::HTTPS;
    EXPECT_EQ(out.str(), "HTTP HTTPS");
    // The value is cast in from outside the two names printed above. Googletest runs the statement
    // in a child process, which must die with this text on its error output; the test itself
    // carries on.
    EXPECT_DEATH(out << sync::Session::Config::ProxyType(2), "Invalid Proxy Type object.");
}

} // unnamed namespace
