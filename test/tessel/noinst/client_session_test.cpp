#include "client_history_support.hpp"
#include "client_test_support.hpp"

#include <tessel/noinst/client_history_impl.hpp>
#include <tessel/sync/changeset_encoder.hpp>

#include <support/changeset_builder.hpp>
#include <support/fatal_report.hpp>

using namespace tessel;
using namespace tessel::test;

namespace {

// One new object with an integer, in table "class_T".
sync::version_type write_sets(const std::string& path, std::int64_t value = 7, int sets = 1)
{
    return commit_local(path, [&](Group& g, sync::TableInfoCache& cache) {
        TableRef t = sync::create_table(g, "class_T");
        if (t->get_column_count() == 1)
            t->add_column(type_Int, "x");
        std::size_t row = sync::create_object(cache, *t);
        for (int i = 0; i < sets; ++i)
            t->set_int(1, row, value + i);
    });
}

// A string column with a long value, to make big changesets.
sync::version_type write_blob(const std::string& path, std::size_t size)
{
    return commit_local(path, [&](Group& g, sync::TableInfoCache& cache) {
        TableRef t = sync::create_table(g, "class_S");
        if (t->get_column_count() == 1)
            t->add_column(type_String, "s");
        std::size_t row = sync::create_object(cache, *t);
        std::string value(size, 'v');
        t->set_string(1, row, value);
    });
}

// A DOWNLOAD message to session 1 carrying server version v: a changeset of
// file 6 that makes an object of class T with x = 10 v (the first also makes
// the class).
std::string object_download(std::uint64_t v, std::uint64_t latest)
{
    ChangesetBuilder b(1000 + v, 6);
    if (v == 1)
        b.add_table("T");
    b.table("T");
    if (v == 1)
        b.add_column("x", type_Int);
    // Objects without a primary key carry their creator's identity.
    Instruction::CreateObject create;
    create.object = sync::ObjectID{6, v};
    b.cs.push_back(create);
    Instruction::Set set;
    set.object = create.object;
    set.field = b.s("x");
    set.payload = Instruction::Payload(std::int64_t(10 * v));
    b.cs.push_back(set);
    util::metered::vector<char> bytes;
    sync::encode_changeset(b.cs, bytes);
    std::string changeset(bytes.data(), bytes.size());
    std::string n = std::to_string(changeset.size());
    std::string body = std::to_string(v) + " 0 " + std::to_string(1000 + v) + " 6 " + n + " " + n + " " + changeset;
    return "download 1 " + std::to_string(v) + " 0 " + std::to_string(latest) + " 4 0 0 0 0 " +
           std::to_string(body.size()) + " 0\n" + body;
}

// The values of x in class T of the file, sorted.
std::vector<std::int64_t> object_values(const std::string& path)
{
    auto history = sync::create_client_history(path);
    SharedGroup sg(*history, SessionOptions(Durability::NoSync));
    Group& g = const_cast<Group&>(sg.begin_read());
    std::vector<std::int64_t> values;
    if (TableRef t = g.get_table("class_T")) {
        for (std::size_t row = 0; row < t->size(); ++row)
            values.push_back(t->get_int(t->get_column_index("x"), row));
    }
    std::sort(values.begin(), values.end());
    return values;
}

class SessionTest : public ::testing::Test {
protected:
    CapturingLogger logger;
    TempDir dir;
    std::string path = dir.path("a.tessel");
};

TEST_F(SessionTest, FreshFileBindsTakesItsIdentityMarksAndUploadsOnlyAfterTheMarkIsAnswered)
{
    BoundClient client(logger, path);
    ASSERT_TRUE(client.bind());
    EXPECT_EQ(client.bind_message, "bind 1 5 10 1\n/datatest-token");
    EXPECT_TRUE(logger.contains("Session[1]: Sending: BIND(path='/data', signed_user_token_size=10, "
                                "need_client_file_ident=1, is_subserver=0)"));
    EXPECT_TRUE(logger.contains("Session[1]: Received: IDENT(client_file_ident=5, client_file_ident_salt=77)"));
    EXPECT_TRUE(logger.contains("Sending: IDENT(client_file_ident=5, client_file_ident_salt=77, scan_server_version=0, "
                                "scan_client_version=0, latest_server_version=0, latest_server_version_salt=0)"));
    EXPECT_TRUE(logger.contains("Sending: MARK(request_ident=1)"));
    // The identity is in the file.
    sync::SaltedFileIdent ident = client.with_session([](TestSession& s) {
        return s.get_client_file_ident();
    });
    EXPECT_EQ(ident.ident, 5u);
    EXPECT_EQ(ident.salt, 77);

    // A local write is not uploaded while the mark is outstanding.
    sync::version_type version = write_sets(path);
    client.loop->run([&] {
        client.session->recognize_sync_version(version);
        client.session->request_upload_completion_notification();
        EXPECT_FALSE(client.session->upload_allowed());
    });
    ASSERT_TRUE(client.peer.push("mark 1 1\n"));
    std::string upload = client.peer.read_message();
    EXPECT_EQ(upload.substr(0, 11), "upload 1 0 ") << upload;
    EXPECT_EQ(client.session->num_download_completions, 1);
    EXPECT_TRUE(logger.contains("Sending: UPLOAD(progress_client_version=" + std::to_string(version) +
                                ", progress_server_version=0, locked_server_version=0, num_changesets=1)"));
    EXPECT_EQ(client.session->num_upload_completions, 0);
    // The server's acknowledgement completes the upload.
    std::string v = std::to_string(version);
    ASSERT_TRUE(client.peer.push("download 1 1 " + v + " 1 9 " + v + " 0 0 0 0 0\n"));
    ASSERT_TRUE(logger.wait_for("Received: DOWNLOAD(download_server_version=1"));
    for (int i = 0; i < 1000 && client.session->num_upload_completions == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(client.session->num_upload_completions, 1);
    sync::SyncProgress progress = client.with_session([](TestSession& s) {
        return s.get_progress();
    });
    EXPECT_EQ(progress.upload.client_version, version);
    EXPECT_EQ(progress.latest_server_version.salt, 9);
}

TEST_F(SessionTest, KnownIdentityGoesStraightToIdentAndProtocol30CarriesTheSubserverFlag)
{
    {
        BoundClient first(logger, path);
        ASSERT_TRUE(first.bind());
    }
    BoundClient client(logger, path, {}, "Sec-WebSocket-Protocol: io.tessel.sync.30\r\n");
    ASSERT_TRUE(client.connect());
    EXPECT_EQ(client.peer.read_message(), "bind 1 5 10 0 0\n/datatest-token");
    EXPECT_EQ(client.peer.read_message().substr(0, 13), "ident 1 5 77 ");
    EXPECT_EQ(client.peer.read_message(), "mark 1 1\n");
}

TEST_F(SessionTest, UploadsStopAt128KiBAndCompactionShrinksEachChangeset)
{
    BoundClient client(logger, path);
    ASSERT_TRUE(client.bind());
    sync::version_type v1 = write_blob(path, 100000);
    write_blob(path, 100000);
    sync::version_type v3 = write_sets(path, 1, 5); // five sets of one field compact to one
    client.loop->run([&] {
        client.session->recognize_sync_version(v3);
    });
    ASSERT_TRUE(client.peer.push("mark 1 1\n"));
    std::string first = client.peer.read_message();
    std::string second = client.peer.read_message();
    EXPECT_TRUE(logger.contains("num_changesets=2)"));
    EXPECT_TRUE(logger.contains("num_changesets=1)"));
    // "upload 1 <compressed> <uncompressed size> ...": the first carries two
    // changesets of 100000 bytes, the last of which passed the limit.
    auto uncompressed_size = [](const std::string& message) {
        std::size_t pos = message.find(' ', 9);
        return std::atoll(message.c_str() + pos + 1);
    };
    EXPECT_GT(uncompressed_size(first), 131072);
    EXPECT_LT(uncompressed_size(second), 1000);
    EXPECT_EQ(second.substr(0, 9), "upload 1 ");
    // The third changeset shrank.
    std::string line = logger.lines().back();
    for (const std::string& l : logger.lines()) {
        if (l.find("Upload compaction: original size = ") != std::string::npos)
            line = l;
    }
    long long original = std::atoll(line.c_str() + line.find("= ") + 2);
    long long compacted = std::atoll(line.c_str() + line.rfind("= ") + 2);
    EXPECT_LT(compacted, original) << line;
    static_cast<void>(v1);
}

TEST_F(SessionTest, WithoutCompactionChangesetsGoAsRecorded)
{
    sync::Client::Config config;
    config.disable_upload_compaction = true;
    config.disable_upload_activation_delay = true;
    BoundClient client(logger, path, config);
    ASSERT_TRUE(client.connect());
    ASSERT_EQ(client.peer.read_message().substr(0, 7), "bind 1 ");
    ASSERT_TRUE(client.peer.push("ident 1 5 77\n"));
    ASSERT_EQ(client.peer.read_message().substr(0, 6), "ident ");
    sync::version_type version = write_sets(path, 1, 5);
    client.loop->run([&] {
        client.session->recognize_sync_version(version);
    });
    // No mark first: the delay is off.
    std::string upload = client.peer.read_message();
    EXPECT_EQ(upload.substr(0, 9), "upload 1 ");
    EXPECT_FALSE(logger.contains("Upload compaction"));
    EXPECT_FALSE(logger.contains("Sending: MARK"));
}

TEST_F(SessionTest, SerialTransactionHoldsUploadsBackUntilCancelled)
{
    BoundClient client(logger, path);
    ASSERT_TRUE(client.bind());
    ASSERT_TRUE(client.peer.push("mark 1 1\n"));
    ASSERT_TRUE(logger.wait_for("Received: MARK(request_ident=1)"));
    sync::version_type version = write_sets(path);
    client.loop->run([&] {
        client.session->begin_serial_transact();
        client.session->recognize_sync_version(version);
        client.session->request_download_completion_notification();
    });
    // Only the mark goes out.
    EXPECT_EQ(client.peer.read_message(), "mark 1 2\n");
    client.loop->run([&] {
        client.session->cancel_serial_transact();
    });
    EXPECT_EQ(client.peer.read_message().substr(0, 9), "upload 1 ");
}

TEST_F(SessionTest, TwoRequestsBeforeATurnSendOneMarkAndNotifyOnce)
{
    BoundClient client(logger, path);
    ASSERT_TRUE(client.bind());
    ASSERT_TRUE(client.peer.push("mark 1 1\n"));
    ASSERT_TRUE(logger.wait_for("Received: MARK(request_ident=1)"));
    client.loop->run([] {});
    EXPECT_EQ(client.session->num_download_completions, 1);
    // The first request finds the connection idle and goes out at once; the
    // second waits for that write and sends the newer identifier only.
    client.loop->run([&] {
        client.session->request_download_completion_notification();
        client.session->request_download_completion_notification();
        client.session->request_download_completion_notification();
    });
    EXPECT_EQ(client.peer.read_message(), "mark 1 2\n");
    EXPECT_EQ(client.peer.read_message(), "mark 1 4\n");
    ASSERT_TRUE(client.peer.push("mark 1 2\n"));
    ASSERT_TRUE(logger.wait_for("Received: MARK(request_ident=2)"));
    client.loop->run([] {});
    EXPECT_EQ(client.session->num_download_completions, 1);
    ASSERT_TRUE(client.peer.push("mark 1 4\n"));
    ASSERT_TRUE(logger.wait_for("Received: MARK(request_ident=4)"));
    client.loop->run([] {});
    EXPECT_EQ(client.session->num_download_completions, 2);
    // The same identifier again is refused.
    ASSERT_TRUE(client.peer.push("mark 1 4\n"));
    EXPECT_EQ(client.conn->wait_for_disconnect().error, make_error_code(ClientError::bad_request_ident));
}

// An UPLOAD without changesets goes out only to report a server version
// the client has integrated since; versions without local changes alone
// tell the server nothing.
TEST_F(SessionTest, EmptyUploadGoesOutUnlessDisabled)
{
    for (bool disable : {false, true}) {
        SCOPED_TRACE(disable);
        logger.clear();
        std::string p = dir.path(disable ? "d.tessel" : "e.tessel");
        sync::Client::Config config;
        config.disable_upload_activation_delay = true;
        BoundClient client(logger, p, config);
        client.loop->run([&] {
            auto s = std::make_unique<TestSession>(*client.conn, 1, client.loop->cache, p, "/data", disable);
            client.session = s.get();
            client.conn->activate_session(std::move(s));
            client.conn->activate();
        });
        ASSERT_TRUE(client.peer.accept());
        ASSERT_TRUE(client.peer.answer_upgrade());
        ASSERT_EQ(client.peer.read_message().substr(0, 7), "bind 1 ");
        ASSERT_TRUE(client.peer.push("ident 1 5 77\n"));
        ASSERT_EQ(client.peer.read_message().substr(0, 6), "ident ");
        // A transaction that changed nothing: a version without a changeset.
        sync::version_type version = commit_local(p, [](Group&, sync::TableInfoCache&) {});
        client.loop->run([&] {
            client.session->recognize_sync_version(version);
            client.session->request_download_completion_notification();
        });
        EXPECT_EQ(client.peer.read_message(), "mark 1 1\n");
        // The server moved to version 1 with nothing for this client.
        ASSERT_TRUE(client.peer.push("download 1 1 0 1 3 0 0 0 0 0 0\n"));
        if (disable) {
            ASSERT_TRUE(logger.wait_for("Received: DOWNLOAD(download_server_version=1"));
            client.loop->run([&] {
                client.session->request_download_completion_notification();
            });
            EXPECT_EQ(client.peer.read_message(), "mark 1 2\n");
            EXPECT_FALSE(logger.contains("Sending: UPLOAD"));
        }
        else {
            EXPECT_EQ(client.peer.read_message().substr(0, 9), "upload 1 ");
            EXPECT_TRUE(logger.contains("progress_server_version=1, locked_server_version=1, num_changesets=0)"));
            EXPECT_EQ(logger.count("Sending: UPLOAD"), 1u);
        }
    }
}

TEST_F(SessionTest, SessionErrorSuspendsUntilResumptionWhichBindsAgain)
{
    BoundClient client(logger, path);
    ASSERT_TRUE(client.bind());
    ASSERT_TRUE(client.peer.push("error 203 6 1 1\nbad tk"));
    EXPECT_EQ(client.peer.read_message(), "unbind 1\n");
    ASSERT_TRUE(logger.wait_for("Session[1]: Suspended"));
    client.loop->run([] {});
    EXPECT_EQ(client.session->num_suspensions, 1);
    EXPECT_EQ(client.session->suspension_error, sync::make_error_code(sync::ProtocolError::bad_authentication));
    EXPECT_FALSE(client.session->suspension_fatal);
    // The connection stays; nothing is sent until resumption.
    client.loop->run([&] {
        client.session->cancel_resumption_delay();
    });
    ASSERT_TRUE(logger.wait_for("Resumed"));
    EXPECT_EQ(client.peer.read_message().substr(0, 7), "bind 1 ");
    EXPECT_EQ(client.peer.read_message().substr(0, 13), "ident 1 5 77 ");
    EXPECT_EQ(client.session->num_resumptions, 1);
    EXPECT_EQ(client.conn->num_disconnects(), 0u);
}

TEST_F(SessionTest, DeactivationBeforeBindCompletesAtOnceAndAfterBindWaitsForUnbound)
{
    BoundClient client(logger, path);
    client.loop->run([&] {
        // A session deactivated before it sent BIND goes at once.
        auto s = std::make_unique<TestSession>(*client.conn, 2, client.loop->cache, dir.path("b.tessel"));
        TestSession* second = s.get();
        client.conn->activate_session(std::move(s));
        client.conn->initiate_session_deactivation(second);
    });
    EXPECT_TRUE(logger.contains("Session[2]: Deactivation completed"));
    ASSERT_TRUE(client.bind());
    client.loop->run([&] {
        EXPECT_EQ(client.conn->find_session(2), nullptr);
        client.conn->initiate_session_deactivation(client.session);
    });
    EXPECT_EQ(client.peer.read_message(), "unbind 1\n");
    client.loop->run([&] {
        EXPECT_NE(client.conn->find_session(1), nullptr);
    });
    ASSERT_TRUE(client.peer.push("unbound 1\n"));
    ASSERT_TRUE(logger.wait_for("Session[1]: Deactivation completed"));
    client.loop->run([&] {
        EXPECT_EQ(client.conn->find_session(1), nullptr);
    });
}

TEST_F(SessionTest, ErrorAfterTheUnbindOfADeactivationCompletesItWithoutSuspending)
{
    BoundClient client(logger, path);
    ASSERT_TRUE(client.bind());
    std::atomic<int>* suspensions = &client.session->num_suspensions;
    client.loop->run([&] {
        client.conn->initiate_session_deactivation(client.session);
    });
    EXPECT_EQ(client.peer.read_message(), "unbind 1\n");
    ASSERT_TRUE(logger.wait_for("Sending: UNBIND"));
    client.loop->run([&] {
        // The write has finished by the time the peer read it.
        EXPECT_EQ(*suspensions, 0);
    });
    ASSERT_TRUE(client.peer.push("error 201 0 0 1\n"));
    ASSERT_TRUE(logger.wait_for("Session[1]: Deactivation completed"));
    client.loop->run([&] {
        EXPECT_EQ(client.conn->find_session(1), nullptr);
    });
    EXPECT_EQ(client.conn->num_disconnects(), 0u);
}

TEST_F(SessionTest, TwoSessionsTakeTurnsOneMessagePerTurn)
{
    sync::Client::Config config;
    BoundClient client(logger, path, config);
    client.loop->run([&] {
        client.conn->activate_session(std::make_unique<TestSession>(*client.conn, 2, client.loop->cache,
                                                                    dir.path("b.tessel")));
    });
    ASSERT_TRUE(client.connect());
    // In identifier order.
    EXPECT_EQ(client.peer.read_message().substr(0, 7), "bind 1 ");
    EXPECT_EQ(client.peer.read_message().substr(0, 7), "bind 2 ");
    // Both identities in one read: session 1 writes IDENT and enlists again
    // behind session 2, which had enlisted meanwhile.
    ASSERT_TRUE(client.peer.send_raw(std::string("\x82\x0dident 1 5 77\n\x82\x0dident 2 6 78\n")));
    std::vector<std::string> sent;
    for (int i = 0; i < 4; ++i)
        sent.push_back(client.peer.read_message().substr(0, 7));
    EXPECT_EQ(sent, (std::vector<std::string>{"ident 1", "mark 1 ", "ident 2", "mark 2 "}));
}

TEST_F(SessionTest, NewTokenBeforeIdentSendsRefreshFirst)
{
    BoundClient client(logger, path);
    ASSERT_TRUE(client.connect());
    ASSERT_EQ(client.peer.read_message().substr(0, 7), "bind 1 ");
    client.loop->run([&] {
        client.session->token = "new-token";
        client.session->new_access_token_available();
    });
    EXPECT_EQ(client.peer.read_message(), "refresh 1 9\nnew-token");
    ASSERT_TRUE(client.peer.push("ident 1 5 77\n"));
    EXPECT_EQ(client.peer.read_message().substr(0, 6), "ident ");
}

TEST_F(SessionTest, NormalReconnectWaitsForTheMarkAndFastReconnectDoesNot)
{
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast);
        logger.clear();
        std::string p = dir.path(fast ? "f.tessel" : "n.tessel");
        sync::Client::Config config;
        config.fast_reconnect_limit = fast ? 60000 : 0;
        BoundClient client(logger, p, config);
        ASSERT_TRUE(client.bind());
        ASSERT_TRUE(client.peer.push("mark 1 1\n"));
        ASSERT_TRUE(logger.wait_for("Received: MARK(request_ident=1)"));
        client.peer.drop();
        client.conn->wait_for_disconnect();
        if (!fast)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        client.loop->run([&] {
            client.conn->cancel_reconnect_delay();
        });
        ASSERT_TRUE(client.peer.accept());
        ASSERT_TRUE(client.peer.answer_upgrade());
        sync::version_type version = write_sets(p);
        client.loop->run([&] {
            client.session->recognize_sync_version(version);
        });
        EXPECT_EQ(client.peer.read_message().substr(0, 7), "bind 1 ");
        EXPECT_EQ(client.peer.read_message().substr(0, 6), "ident ");
        std::string next = client.peer.read_message();
        EXPECT_EQ(next.substr(0, 5), fast ? "uploa" : "mark ") << next;
    }
}

TEST_F(SessionTest, DryRunSimulatesIntegrationAndWritesNothing)
{
    sync::Client::Config config;
    config.dry_run = true;
    BoundClient client(logger, path, config);
    ASSERT_TRUE(client.connect());
    ASSERT_EQ(client.peer.read_message().substr(0, 7), "bind 1 ");
    ASSERT_TRUE(client.peer.push("ident 1 5 77\n"));
    ASSERT_EQ(client.peer.read_message().substr(0, 6), "ident ");
    sync::version_type before = client.with_session([](TestSession& s) {
        return s.get_last_version_available();
    });
    ASSERT_TRUE(client.peer.push("download 1 1 0 1 3 0 0 0 0 12 0\n1 0 0 9 0 0 "));
    ASSERT_TRUE(client.peer.push("download 1 2 0 2 3 0 0 0 0 0 0\n"));
    ASSERT_TRUE(logger.wait_for("Received: DOWNLOAD(download_server_version=2"));
    sync::version_type after = client.with_session([](TestSession& s) {
        return s.get_last_version_available();
    });
    EXPECT_EQ(after, before + 2);
    // The file has no identity and no progress: nothing was written.
    auto history = sync::create_client_history(path);
    SharedGroup sg(*history, SessionOptions(Durability::NoSync));
    sync::version_type current;
    sync::SaltedFileIdent ident;
    sync::SyncProgress progress;
    history->get_status(current, ident, progress);
    EXPECT_EQ(ident.ident, 0u);
    EXPECT_EQ(progress.download.server_version, 0u);
}

// Fault mended: a file the cache cannot open threw out of the loop. It
// now fails its own session only: suspended, told as a fatal error, while
// the connection and its other sessions go on.
TEST_F(SessionTest, FileThatCannotBeOpenedFailsOnlyItsSession)
{
    BoundClient client(logger, path);
    ASSERT_TRUE(client.bind());
    TestSession* second = nullptr;
    client.loop->run([&] {
        auto s = std::make_unique<TestSession>(*client.conn, 2, client.loop->cache, dir.path("b.tessel"));
        s->fail_file_access = true;
        second = s.get();
        client.conn->activate_session(std::move(s));
    });
    EXPECT_EQ(second->num_suspensions, 1);
    EXPECT_TRUE(second->suspension_fatal);
    EXPECT_EQ(second->suspension_error, std::make_error_code(std::errc::permission_denied));
    EXPECT_TRUE(logger.contains("Session[2]: Failed to access the local file"));
    // Session 1 still works on the same connection.
    ASSERT_TRUE(client.peer.push("mark 1 1\n"));
    ASSERT_TRUE(logger.wait_for("Received: MARK(request_ident=1)"));
    EXPECT_EQ(client.conn->num_disconnects(), 0u);
    EXPECT_EQ(client.loop->num_escaped(), 0u);
    // A session whose file fails during IDENT is suspended too.
    client.loop->run([&] {
        client.session->fail_file_access = true;
    });
    ASSERT_TRUE(client.peer.push("download 1 1 0 1 3 0 0 0 0 0 0\n"));
    ASSERT_TRUE(logger.wait_for("Session[1]: Failed to access the local file"));
    client.loop->run([] {});
    EXPECT_EQ(client.session->num_suspensions, 1);
    EXPECT_EQ(client.conn->num_disconnects(), 0u);
}

// A local changeset read over damage reads as an empty one, which the
// upload would pass over as a commit without local changes, moving its
// cursor past a write the server then never gets: the session stops, told
// as a fatal error naming the file, before anything is uploaded, and the
// stored upload progress stays where it was.
TEST_F(SessionTest, ADamagedLocalChangesetStopsTheSessionBeforeAnyUpload)
{
    {
        BoundClient first(logger, path);
        ASSERT_TRUE(first.bind());
    }
    write_blob(path, 100);
    const sync::version_type damaged = write_blob(path, 100);
    const sync::version_type last = write_blob(path, 100);
    damage_changeset_of(path, damaged);

    BoundClient client(logger, path);
    ASSERT_TRUE(client.connect());
    ASSERT_EQ(client.peer.read_message().substr(0, 7), "bind 1 ");
    ASSERT_EQ(client.peer.read_message().substr(0, 6), "ident ");
    ASSERT_EQ(client.peer.read_message(), "mark 1 1\n");
    client.loop->run([&] {
        client.session->recognize_sync_version(last);
    });
    ASSERT_TRUE(client.peer.push("mark 1 1\n"));
    ASSERT_TRUE(logger.wait_for("Session[1]: Failed to access the local file"));
    client.loop->run([] {});
    EXPECT_EQ(client.session->num_suspensions, 1);
    EXPECT_TRUE(client.session->suspension_fatal);
    bool named = false;
    for (const std::string& line : logger.lines()) {
        if (line.find("Failed to access the local file") != std::string::npos)
            named = line.find("Damaged database") != std::string::npos && line.find(path) != std::string::npos;
    }
    EXPECT_TRUE(named);
    EXPECT_FALSE(logger.contains("Sending: UPLOAD"));
    EXPECT_EQ(client.conn->num_disconnects(), 0u);
    client.loop.reset();

    auto history = sync::create_client_history(path);
    SharedGroup sg(*history, SessionOptions(Durability::NoSync));
    sync::version_type current = 0;
    sync::SaltedFileIdent ident;
    sync::SyncProgress progress;
    history->get_status(current, ident, progress);
    EXPECT_LT(progress.upload.client_version, damaged);
}

// Fault mended: the client reset check threw out of the upgrade's handler
// and ended the loop's thread; it now closes the connection for good with
// client error 128 and the check's text.
TEST_F(SessionTest, ClientResetNeedsProtocol27)
{
    for (int version : {26, 27}) {
        SCOPED_TRACE(version);
        logger.clear();
        std::string p = dir.path("r" + std::to_string(version) + ".tessel");
        BoundClient client(logger, p, {}, "Sec-WebSocket-Protocol: io.tessel.sync." + std::to_string(version) + "\r\n");
        client.loop->run([&] {
            auto s = std::make_unique<TestSession>(*client.conn, 1, client.loop->cache, p);
            s->set_client_reset_config({dir.path(""), true, false});
            client.session = s.get();
            client.conn->activate_session(std::move(s));
            client.conn->activate();
        });
        ASSERT_TRUE(client.peer.accept());
        ASSERT_TRUE(client.peer.answer_upgrade("Sec-WebSocket-Protocol: io.tessel.sync." + std::to_string(version) +
                                               "\r\n"));
        if (version == 27) {
            EXPECT_TRUE(client.conn->wait_connected());
            continue;
        }
        DisconnectReport report = client.conn->wait_for_disconnect();
        EXPECT_EQ(report.error, make_error_code(ClientError::missing_protocol_feature));
        EXPECT_TRUE(report.is_fatal);
        EXPECT_EQ(report.message, "Client reset cannot be used with a server of protocol version below 27");
        EXPECT_EQ(client.loop->num_escaped(), 0u);
    }
}

TEST_F(SessionTest, FailedIntegrationRestoresTheDownloadProgress)
{
    commit_local(path, [](Group& g, sync::TableInfoCache&) {
        sync::create_table(g, "class_T");
    });
    BoundClient client(logger, path);
    ASSERT_TRUE(client.bind());
    ASSERT_TRUE(client.peer.push("download 1 6 0 10 3 0 0 0 0 15 0\n6 0 0 9 3 3 \xff\xff\xff"));
    DisconnectReport report = client.conn->wait_for_disconnect();
    EXPECT_EQ(report.error, make_error_code(ClientError::bad_changeset));
    sync::SyncProgress progress = client.with_session([](TestSession& s) {
        return s.get_progress();
    });
    EXPECT_EQ(progress.download.server_version, 0u);
    // The rest of the progress keeps the received values.
    EXPECT_EQ(progress.latest_server_version.version, 10u);
}

// A slipped flag corrupts nothing: an optimised build logs the broken fact
// and closes the connection as for an exception escaping a handler, and the
// app goes on. Debug and sanitizer builds end the process, where tests find
// the slip.
TEST_F(SessionTest, StateSlipClosesTheConnectionInOptimisedBuildsAndAbortsInCheckedOnes)
{
    commit_local(path, [](Group& g, sync::TableInfoCache&) {
        sync::create_table(g, "class_T");
    });
    const std::string fact = "Assertion failed: m_last_triggering_download_mark <= m_last_download_mark_received";
    auto slip = [](TestSession& s) {
        s.slip_state_for_testing();
        return 0;
    };
#if TESSEL_CLIENT_STATE_SLIP_ABORTS
    ChildOutcome outcome = run_in_child([&] {
        BoundClient client(logger, path);
        if (client.bind())
            client.with_session(slip);
    });
    EXPECT_TRUE(outcome.aborted) << outcome.stderr_text;
    EXPECT_NE(outcome.stderr_text.find(fact), std::string::npos) << outcome.stderr_text;
#else
    BoundClient client(logger, path);
    ASSERT_TRUE(client.bind());
    client.with_session(slip);
    DisconnectReport report = client.conn->wait_for_disconnect();
    EXPECT_EQ(report.error, std::make_error_code(std::errc::state_not_recoverable));
    EXPECT_TRUE(report.is_fatal);
    EXPECT_EQ(report.reason, Reason::sync_protocol_violation);
    // The fact, then the close; once, though the slip stays and every later
    // check meets it.
    EXPECT_EQ(logger.count("Broken state: " + fact), 2u);
    EXPECT_EQ(logger.count("Connection closed due to exception: Broken state: " + fact), 1u);
    EXPECT_EQ(client.loop->num_escaped(), 0u);
#endif
}

// A client that falls behind reads many DOWNLOADs at once; committing each
// alone made its cost per changeset that of a whole transaction.
TEST_F(SessionTest, DownloadsReadTogetherAreIntegratedInOneTransactionBeforeTheMark)
{
    BoundClient client(logger, path);
    ASSERT_TRUE(client.bind());
    std::string frames;
    PeerIo capture{nullptr, [&](const char* data, std::size_t size) {
                       frames.append(data, size);
                       return true;
                   }};
    for (std::uint64_t v = 1; v <= 3; ++v)
        ASSERT_TRUE(write_server_frame(capture, true, 2, object_download(v, 3)));
    ASSERT_TRUE(write_server_frame(capture, true, 2, "mark 1 1\n"));
    ASSERT_LT(frames.size(), 1024u); // one read of the client's
    ASSERT_TRUE(client.peer.send_raw(frames));
    ASSERT_TRUE(logger.wait_for("Received: MARK(request_ident=1)"));
    for (int i = 0; i < 1000 && client.session->num_download_completions == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(client.session->num_download_completions, 1);
    EXPECT_EQ(logger.count("remote changesets integrated"), 1u);
    EXPECT_EQ(logger.count("1 remote changeset integrated"), 0u);
    // Integrated before the MARK was handled, in the order received.
    std::vector<std::string> lines = logger.lines();
    auto at = [&](const std::string& text) {
        return std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    };
    EXPECT_LT(at("3 remote changesets integrated"), at("Received: MARK(request_ident=1)"));
    sync::SyncProgress progress = client.with_session([](TestSession& s) {
        return s.get_progress();
    });
    EXPECT_EQ(progress.download.server_version, 3u);
    EXPECT_EQ(object_values(path), (std::vector<std::int64_t>{10, 20, 30}));
}

// An integration waits for the app's write lock and then holds the app's
// next commit back. With DOWNLOADs arriving as fast as they were integrated,
// the app and the client alternated one commit for one integration, and two
// writers syncing through a server fell into that step for good at a
// fraction of their speed. After an integration that took a while, those
// that arrive within as long again are integrated together.
TEST_F(SessionTest, DownloadsArrivingSoonAfterASlowIntegrationAreIntegratedTogether)
{
    BoundClient client(logger, path);
    ASSERT_TRUE(client.bind());
    {
        // The app's write transaction makes the first integration wait.
        auto history = sync::create_client_history(path);
        SharedGroup sg(*history, SessionOptions(Durability::NoSync));
        sg.begin_write();
        ASSERT_TRUE(client.peer.push(object_download(1, 5)));
        ASSERT_TRUE(logger.wait_for("Received: DOWNLOAD(download_server_version=1"));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        sg.rollback();
    }
    ASSERT_TRUE(logger.wait_for("1 remote changeset integrated"));
    // One read each.
    for (std::uint64_t v = 2; v <= 5; ++v) {
        ASSERT_TRUE(client.peer.push(object_download(v, 5)));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(logger.wait_for("Received: DOWNLOAD(download_server_version=5"));
    // Nothing but the pause's end integrates the rest: no MARK comes.
    auto integrated = [&] {
        std::size_t n = 0;
        for (const std::string& line : logger.lines()) {
            if (line.find("1 remote changeset integrated") != std::string::npos)
                n += 1;
            else if (std::size_t at = line.find(" remote changesets integrated"); at != std::string::npos)
                n += std::stoul(line.substr(line.rfind(' ', at - 1) + 1));
        }
        return n;
    };
    for (int i = 0; i < 1000 && integrated() < 5; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(integrated(), 5u);
    EXPECT_LE(logger.count("integrated, producing client version"), 3u);
    EXPECT_EQ(object_values(path), (std::vector<std::int64_t>{10, 20, 30, 40, 50}));
}

// While uploads are in flight, each acknowledgement stored alone took the
// write lock from the app's commits; they are stored together once the last
// upload in flight is acknowledged.
TEST_F(SessionTest, AcknowledgementsAreStoredOnceTheLastUploadInFlightIsAcknowledged)
{
    BoundClient client(logger, path);
    ASSERT_TRUE(client.bind());
    ASSERT_TRUE(client.peer.push("mark 1 1\n"));
    sync::version_type versions[2];
    for (sync::version_type& version : versions) {
        version = write_sets(path);
        client.loop->run([&] {
            client.session->recognize_sync_version(version);
        });
        ASSERT_EQ(client.peer.read_message().substr(0, 9), "upload 1 ");
    }
    auto stored_upload_progress = [&] {
        auto history = sync::create_client_history(path);
        SharedGroup sg(*history, SessionOptions(Durability::NoSync));
        sync::version_type current;
        sync::SaltedFileIdent ident;
        sync::SyncProgress progress;
        history->get_status(current, ident, progress);
        return progress.upload.client_version;
    };
    auto acknowledge = [&](int server_version, sync::version_type version) {
        std::string s = std::to_string(server_version), v = std::to_string(version);
        return client.peer.push("download 1 " + s + " " + v + " " + s + " 9 " + v + " 0 0 0 0 0\n");
    };
    ASSERT_TRUE(acknowledge(1, versions[0]));
    ASSERT_TRUE(logger.wait_for("Received: DOWNLOAD(download_server_version=1"));
    sync::SyncProgress progress = client.with_session([](TestSession& s) {
        return s.get_progress();
    });
    EXPECT_EQ(progress.upload.client_version, versions[0]);
    EXPECT_EQ(stored_upload_progress(), 0u);
    ASSERT_TRUE(acknowledge(2, versions[1]));
    sync::version_type stored = 0;
    for (int i = 0; i < 1000 && stored != versions[1]; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stored = stored_upload_progress();
    }
    EXPECT_EQ(stored, versions[1]);
}

} // unnamed namespace

namespace {

TEST(ClientResetConfig, MissingMetadataDirectoryKeepsTheSessionInactive)
{
    CapturingLogger logger;
    TempDir dir;
    LoopbackListener closed(false, false);
    ClientLoop loop({}, logger);
    TestConnection& conn = loop.add_connection(sync::ProtocolEnvelope::tessel, "127.0.0.1", closed.endpoint().port());
    loop.run([&] {
        auto s = std::make_unique<TestSession>(conn, 1, loop.cache, dir.path("a.tessel"));
        s->set_client_reset_config({dir.path("no-such-dir"), true, false});
        TestSession* session = s.get();
        conn.activate_session(std::move(s));
        EXPECT_FALSE(session->is_active());
        EXPECT_EQ(conn.num_sessions(), 1u);
        conn.initiate_session_deactivation(session);
        EXPECT_EQ(conn.num_sessions(), 0u);
    });
    EXPECT_TRUE(logger.contains("Client reset config requires an existing metadata directory"));
    EXPECT_TRUE(logger.contains("client_reset_config = true, Tessel exists = false, async open = true, "
                                "client reset = false"));
}

// Fault mended: a session whose activation was refused stays among the
// connection's sessions until it is taken away, and connecting, then losing
// the connection, took it for an active one and stopped the process.
TEST(ClientResetConfig, RefusedSessionBesideAnActiveOneIsLeftOutOfConnectAndDisconnect)
{
    CapturingLogger logger;
    TempDir dir;
    BoundClient client(logger, dir.path("a.tessel"));
    TestSession* refused = client.loop->run([&] {
        auto s = std::make_unique<TestSession>(*client.conn, 9, client.loop->cache, dir.path("b.tessel"));
        s->set_client_reset_config({dir.path("no-such-dir"), true, false});
        TestSession* session = s.get();
        client.conn->activate_session(std::move(s));
        return session;
    });
    ASSERT_TRUE(client.bind());
    client.peer.drop();
    DisconnectReport report = client.conn->wait_for_disconnect();
    EXPECT_FALSE(report.is_fatal);
    client.loop->run([&] {
        EXPECT_FALSE(refused->is_active_or_deactivating());
        EXPECT_EQ(client.conn->num_sessions(), 2u);
        client.conn->initiate_session_deactivation(refused);
        EXPECT_EQ(client.conn->num_sessions(), 1u);
    });
}

} // unnamed namespace
