// The state download: hand-made STATE messages straight into the download,
// its record surviving restarts, and whole downloads through a session handle
// against the loopback server (asynchronous open, encryption, refusals,
// restarts of the client and of its process, client reset).

#include <tessel/noinst/client_state_download.hpp>
#include <tessel/sync/client_support.hpp>

#include <tessel/history.hpp>
#include <tessel/noinst/client_history_impl.hpp>
#include <tessel/util/file.hpp>

#include <support/fuzz_budget.hpp>
#include <support/random_seed.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tessel;
using namespace tessel::test;
using _impl::ClientStateDownload;
using ConnectionState = sync::Session::ConnectionState;

namespace {

std::array<char, 64> test_key()
{
    std::array<char, 64> key;
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = char(i * 3 + 1);
    return key;
}

std::uint64_t file_size(const std::string& path)
{
    return util::File(path).get_size();
}

class StateDownloadTest : public ::testing::Test {
protected:
    CapturingLogger logger{util::Logger::Level::debug};
    TempDir dir;
    std::string local = dir.path("local.tessel");
    std::string meta_dir = dir.path("meta");

    void SetUp() override
    {
        tessel::disable_sync_to_disk();
        util::make_dir(meta_dir);
    }
    std::string versioned(const char* name) const
    {
        return util::File::resolve(name, ClientStateDownload::versioned_dir(meta_dir));
    }
    std::unique_ptr<ClientStateDownload> make(util::Optional<std::array<char, 64>> key = util::none)
    {
        auto download = std::make_unique<ClientStateDownload>(logger, local, meta_dir, true, key, Durability::Full);
        download->set_salted_file_ident(12, 34);
        return download;
    }
    // A state file at server version 3 holding a few pages of objects.
    std::string state_file()
    {
        std::string scratch = dir.path("scratch.tessel");
        std::string bytes = make_state_file({}, 3, 99, scratch);
        {
            util::File out(scratch, util::File::access_ReadWrite, util::File::create_Exclusive);
            out.write(bytes.data(), bytes.size());
        }
        {
            auto history = sync::create_client_history(scratch);
            SharedGroup sg(*history, SessionOptions(Durability::Full));
            Group& g = sg.begin_write();
            TableRef t = sync::create_table(g, "class_T");
            t->add_column(type_Int, "x");
            for (int i = 0; i < 2000; ++i)
                t->set_int(1, sync::create_object(history->get_table_info_cache(), *t), i);
            sg.commit();
        }
        util::File in(scratch);
        bytes.resize(std::size_t(in.get_size()));
        in.read(bytes.data(), bytes.size());
        bytes.resize((bytes.size() + 4095) / 4096 * 4096, '\0');
        return bytes;
    }
    static std::string blocks(const std::string& data)
    {
        return sync_messages::state_blocks(data);
    }
    bool receive(ClientStateDownload& d, sync::version_type version, sync::salt_type salt, std::uint64_t begin,
                 std::uint64_t end, std::uint64_t max, const std::string& chunk)
    {
        return d.receive_state(version, salt, begin, end, max, chunk.data(), chunk.size());
    }
};

TEST_F(StateDownloadTest, TheMetadataDirectoryMustExist)
{
    try {
        ClientStateDownload d(logger, local, dir.path("missing"), true, util::none, Durability::Full);
        ADD_FAILURE();
    }
    catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), dir.path("missing") + " must be an existing directory");
    }
}

TEST_F(StateDownloadTest, OneMessageInstallsTheFileWithItsIdentityAndDownloadedBytes)
{
    std::string file = state_file();
    auto d = make();
    ASSERT_TRUE(receive(*d, 3, 99, 0, file.size(), file.size(), blocks(file)));
    EXPECT_TRUE(d->is_complete());
    EXPECT_FALSE(d->is_client_reset());
    EXPECT_FALSE(util::File::exists(ClientStateDownload::versioned_dir(meta_dir)));
    _impl::ClientHistoryImpl history(local, {});
    SharedGroup sg(history);
    sync::version_type version;
    sync::SaltedFileIdent ident;
    sync::SyncProgress progress;
    history.get_status(version, ident, progress);
    EXPECT_EQ(ident.ident, 12u);
    EXPECT_EQ(ident.salt, 34);
    EXPECT_EQ(progress.download.server_version, 3u);
    EXPECT_EQ(progress.latest_server_version.salt, 99);
    std::uint64_t downloaded, downloadable, uploaded, uploadable;
    history.get_upload_download_bytes(downloaded, downloadable, uploaded, uploadable, version);
    EXPECT_EQ(downloaded, file.size());
}

TEST_F(StateDownloadTest, MessagesThatDoNotFitAreRefusedAndTheDownloadStartsOver)
{
    const std::string page(4096, 'p');
    struct Case {
        const char* what;
        sync::version_type version;
        sync::salt_type salt;
        std::uint64_t begin, end, max;
    };
    // After a first chunk of (5, 7, 0, 4096, 12288).
    const Case cases[] = {
        {"begin other than the recorded end", 5, 7, 8192, 12288, 12288},
        {"another maximum", 5, 7, 4096, 8192, 16384},
        {"another server version", 6, 7, 4096, 8192, 12288},
        {"another salt", 5, 8, 4096, 8192, 12288},
        {"begin past end", 5, 7, 4096, 0, 12288},
        {"end past maximum", 5, 7, 4096, 16384, 12288},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto d = make();
        ASSERT_TRUE(receive(*d, 5, 7, 0, 4096, 12288, blocks(page)));
        EXPECT_EQ(d->get_end_offset(), 4096u);
        EXPECT_FALSE(receive(*d, c.version, c.salt, c.begin, c.end, c.max, blocks(page)));
        EXPECT_EQ(d->get_end_offset(), 0u);
        EXPECT_EQ(d->get_server_version().version, 0u);
        EXPECT_FALSE(util::File::exists(versioned(ClientStateDownload::partial_file_name)));
        d.reset();
        // Nothing of it was kept either.
        EXPECT_EQ(make()->get_end_offset(), 0u);
    }
    // A first message out of order is refused too.
    auto d = make();
    EXPECT_FALSE(receive(*d, 5, 7, 0, 8192, 4096, blocks(page)));
    EXPECT_TRUE(logger.contains("The STATE message parameters are incompatible with previous messages"));
    // Blocks that do not inflate.
    EXPECT_FALSE(receive(*d, 5, 7, 0, 4096, 8192, std::string("\0\0\0\3abc", 7)));
    EXPECT_TRUE(logger.contains("Integration of the STATE message blocks failed, 'Corrupt input data'"));
}

// A block of its own: the 4-byte length and the zlib stream of `data`.
std::string one_block(const std::string& data)
{
    std::string stream = sync_messages::deflate(data);
    std::uint32_t n = std::uint32_t(stream.size());
    const char length[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    return std::string(length, 4) + stream;
}

// Faults mended: an empty chunk before the end was accepted, and the bytes a
// chunk inflated to were never held to its offsets, so that a block of no
// bytes, announced as the whole state, installed a fresh empty file.
TEST_F(StateDownloadTest, ChunksThatDoNotInflateToTheirOffsetsAreRefusedAndNothingIsInstalled)
{
    const std::string page(4096, 'p');
    std::string file = state_file();
    ASSERT_EQ(one_block("").size(), 12u);
    struct Case {
        const char* what;
        std::uint64_t begin, end, max;
        std::string chunk;
        const char* log;
    };
    const char* no_part = "The STATE message carries no part of the state";
    const char* wrong_size = "Integration of the STATE message blocks failed, 'Decompressed data size not equal to "
                             "expected size'";
    const Case cases[] = {
        {"empty chunk at the start", 0, 0, 4096, "", no_part},
        {"empty chunk claiming a byte", 0, 1, 4096, "", wrong_size},
        {"a state of no bytes", 0, 0, 0, "", no_part},
        {"a state of no bytes in an empty block", 0, 0, 0, one_block(""), no_part},
        {"an empty block as the whole state", 0, 4096, 4096, one_block(""), wrong_size},
        {"an empty block as the whole file", 0, file.size(), file.size(), one_block(""), wrong_size},
        {"one byte short", 0, file.size(), file.size(), blocks(file.substr(1)), wrong_size},
        {"one byte over", 0, file.size() - 1, file.size() - 1, blocks(file), wrong_size},
        {"a second block past the end", 0, 4096, 8192, one_block(page) + one_block("x"), wrong_size},
        {"half of what it claims", 0, 8192, 8192, one_block(page), wrong_size},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        logger.clear();
        auto d = make();
        EXPECT_FALSE(receive(*d, 3, 99, c.begin, c.end, c.max, c.chunk));
        EXPECT_TRUE(logger.contains(c.log));
        EXPECT_FALSE(d->is_complete());
        EXPECT_EQ(d->get_end_offset(), 0u);
        EXPECT_FALSE(util::File::exists(local));
        EXPECT_FALSE(util::File::exists(versioned(ClientStateDownload::partial_file_name)));
    }
    // The same within a transfer: an empty chunk between two good ones.
    auto d = make();
    ASSERT_TRUE(receive(*d, 3, 99, 0, 4096, file.size(), blocks(file.substr(0, 4096))));
    EXPECT_FALSE(receive(*d, 3, 99, 4096, 4096, file.size(), ""));
    EXPECT_EQ(d->get_end_offset(), 0u);
    // And encrypted, where the size on disk is not the state's.
    d = make(test_key());
    ASSERT_TRUE(receive(*d, 3, 99, 0, 4096, 3 * 4096, blocks(page)));
    EXPECT_FALSE(receive(*d, 3, 99, 4096, 12288, 12288, blocks(page)));
    EXPECT_FALSE(util::File::exists(local));
}

// Transfers of the real state in random chunks, each message possibly damaged
// in its offsets, its version, or the bytes its chunk inflates to, and the
// download sometimes restarted in the middle. A refused message leaves
// nothing behind; a file is installed only when it holds the whole state.
TEST_F(StateDownloadTest, FuzzDamagedTransfersInstallTheStateOrNothing)
{
    const std::uint64_t seed = random_seed();
    std::mt19937_64 rng(seed);
    CapturingLogger quiet(util::Logger::Level::off);
    const std::string file = state_file();
    const std::uint64_t size = file.size();
    std::vector<std::int64_t> values(2000);
    for (int i = 0; i < 2000; ++i)
        values[std::size_t(i)] = i;
    // The budget starts after the state is built, and a few dozen messages
    // run however slow the machine: on a busy one building the state alone
    // can take longer than the whole budget.
    const auto deadline = fuzz_deadline(2.0);
    constexpr std::size_t min_messages = 40;
    auto pick = [&](std::uint64_t n) {
        return rng() % n;
    };
    std::size_t messages = 0, refused = 0, installed = 0;
    std::unique_ptr<ClientStateDownload> d;
    while (messages < min_messages || std::chrono::steady_clock::now() < deadline) {
        if (!d || pick(8) == 0) {
            d.reset(); // as a restart of the process
            d = std::make_unique<ClientStateDownload>(quiet, local, meta_dir, true, util::none, Durability::Full);
            d->set_salted_file_ident(12, 34);
        }
        std::uint64_t begin = d->get_server_version().version == 3 ? d->get_end_offset() : 0;
        if (pick(10) == 0)
            begin = 0; // a fresh start of the same state
        std::uint64_t end = std::min(size, begin + 1 + pick(size / 2));
        std::uint64_t max = size;
        sync::version_type version = 3;
        sync::salt_type salt = 99;
        std::string piece = file.substr(std::size_t(begin), std::size_t(end - begin));
        // About one message in five is damaged.
        switch (pick(40)) {
            case 0: end += pick(2) ? 1 : std::uint64_t(-1); break;
            case 1: begin += pick(2) ? 1 : std::uint64_t(-1); break;
            case 2: max += pick(2) ? 1 : std::uint64_t(-1); break;
            case 3: piece.clear(); break;
            case 4: piece.pop_back(); break;
            case 5: piece += file[std::size_t(end) % file.size()]; break;
            case 6: end = begin; piece.clear(); break;
            case 7: version = 4; break;
            case 8: salt = 98; break;
            default: break;
        }
        std::string chunk = sync_messages::state_blocks(piece, std::size_t(1 + pick(8192)));
        if (pick(16) == 0 && !chunk.empty())
            chunk[std::size_t(pick(chunk.size()))] ^= char(1 << pick(8));
        ++messages;
        bool ok = false;
        try {
            ok = d->receive_state(version, salt, begin, end, max, chunk.data(), chunk.size());
        }
        catch (const std::exception& e) {
            FAIL() << "escaped: " << e.what() << " (seed " << seed << ")";
        }
        if (!ok) {
            ++refused;
            ASSERT_EQ(d->get_end_offset(), 0u) << "seed " << seed;
            ASSERT_FALSE(util::File::exists(local)) << "seed " << seed;
            continue;
        }
        if (!d->is_complete()) {
            ASSERT_EQ(d->get_end_offset(), end) << "seed " << seed;
            ASSERT_FALSE(util::File::exists(local)) << "seed " << seed;
            continue;
        }
        ++installed;
        ASSERT_EQ(values_of(local), values) << "seed " << seed;
        util::File::remove(local);
        d.reset();
    }
    std::fprintf(stderr, "%zu messages, %zu refused, %zu installed\n", messages, refused, installed);
    EXPECT_GT(installed + refused, 0u);
}

// A transfer resumed after its last chunk was in, but before it was
// installed, ends with an empty chunk at the end: that one is the state's.
TEST_F(StateDownloadTest, AnEmptyChunkAtTheEndCompletesAResumedTransfer)
{
    std::string file = state_file();
    ASSERT_TRUE(receive(*make(), 3, 99, 0, 4096, file.size(), blocks(file.substr(0, 4096))));
    // The rest and its record, as a crash between them and the install
    // leaves them.
    {
        util::File partial(versioned(ClientStateDownload::partial_file_name), util::File::access_ReadWrite);
        partial.seek(4096);
        partial.write(file.data() + 4096, file.size() - 4096);
        auto history = make_in_file_history(versioned(ClientStateDownload::meta_file_name));
        SharedGroup sg(*history);
        TableRef t = sg.begin_write().get_table("integers");
        t->set_int(0, 2, std::int64_t(file.size()));
        t->set_int(0, 4, std::int64_t(file.size()));
        sg.commit();
    }
    auto d = make();
    ASSERT_EQ(d->get_end_offset(), file.size());
    ASSERT_TRUE(receive(*d, 3, 99, file.size(), file.size(), file.size(), ""));
    EXPECT_TRUE(d->is_complete());
    EXPECT_EQ(file_size(local), file.size());
}

TEST_F(StateDownloadTest, AFreshStateReplacesARecordedDownload)
{
    const std::string page(4096, 'p');
    std::string file = state_file();
    auto d = make();
    ASSERT_TRUE(receive(*d, 2, 1, 0, 4096, 3 * 4096, blocks(page)));
    ASSERT_TRUE(receive(*d, 3, 99, 0, file.size(), file.size(), blocks(file)));
    EXPECT_TRUE(d->is_complete());
    EXPECT_EQ(file_size(local), file.size());
}

TEST_F(StateDownloadTest, ARestartResumesFromTheRecordUnlessThePartialFileGrewOrTheRecordIsBroken)
{
    std::string file = state_file();
    ASSERT_GT(file.size(), 8192u);
    std::string head = file.substr(0, 4096);
    std::string rest = file.substr(4096);
    ASSERT_TRUE(receive(*make(), 3, 99, 0, 4096, file.size(), blocks(head)));
    {
        auto d = make();
        EXPECT_EQ(d->get_server_version().version, 3u);
        EXPECT_EQ(d->get_server_version().salt, 99);
        EXPECT_EQ(d->get_end_offset(), 4096u);
        EXPECT_TRUE(logger.contains("ClientStateDownload: initialize_from_existing"));
        ASSERT_TRUE(receive(*d, 3, 99, 4096, file.size(), file.size(), blocks(rest)));
        EXPECT_TRUE(d->is_complete());
    }
    util::File::remove(local);

    // A crash between the chunk and its record leaves a longer file.
    ASSERT_TRUE(receive(*make(), 3, 99, 0, 4096, file.size(), blocks(head)));
    {
        util::File partial(versioned(ClientStateDownload::partial_file_name), util::File::access_ReadWrite);
        partial.resize(4097);
    }
    EXPECT_EQ(make()->get_end_offset(), 0u);
    EXPECT_TRUE(logger.contains("the partially downloaded Tessel had a different size (4097) than listed in the "
                                "meta Tessel (4096)"));

    // A record of other than five rows is not this download's.
    for (std::size_t rows : {4, 6}) {
        ASSERT_TRUE(receive(*make(), 3, 99, 0, 4096, file.size(), blocks(head)));
        {
            auto history = make_in_file_history(versioned(ClientStateDownload::meta_file_name));
            SharedGroup sg(*history);
            TableRef t = sg.begin_write().get_table("integers");
            if (rows == 4)
                t->remove(4);
            else
                t->add_empty_row();
            sg.commit();
        }
        EXPECT_EQ(make()->get_end_offset(), 0u) << rows;
    }
}

TEST_F(StateDownloadTest, AnEncryptedDownloadEncryptsBothFilesAndRecordsTheSizeOnDisk)
{
    std::string file = state_file();
    std::string head = file.substr(0, 4096);
    auto key = test_key();
    {
        auto d = make(key);
        ASSERT_TRUE(receive(*d, 3, 99, 0, 4096, file.size(), blocks(head)));
    }
    // One data page and its metadata page.
    EXPECT_EQ(file_size(versioned(ClientStateDownload::partial_file_name)), 8192u);
    // Without the key the record is unreadable and the download starts over;
    // with it, it resumes.
    EXPECT_EQ(make(key)->get_end_offset(), 4096u);
    {
        auto history = make_in_file_history(versioned(ClientStateDownload::meta_file_name));
        EXPECT_ANY_THROW(SharedGroup sg(*history));
    }
    auto d = make(key);
    ASSERT_TRUE(receive(*d, 3, 99, 4096, file.size(), file.size(), blocks(file.substr(4096))));
    ASSERT_TRUE(d->is_complete());
    _impl::ClientHistoryImpl history(local, {});
    SessionOptions options;
    options.encryption_key = key.data();
    SharedGroup sg(history, options);
    sync::version_type version;
    sync::SaltedFileIdent ident;
    sync::SyncProgress progress;
    history.get_status(version, ident, progress);
    EXPECT_EQ(ident.ident, 12u);
}

TEST_F(StateDownloadTest, AStateThatIsNotADatabaseFailsItsFinalizeAndStartsOver)
{
    std::string garbage(8192, 'g');
    auto d = make();
    EXPECT_FALSE(receive(*d, 3, 99, 0, garbage.size(), garbage.size(), blocks(garbage)));
    EXPECT_FALSE(d->is_complete());
    EXPECT_EQ(d->get_end_offset(), 0u);
    EXPECT_FALSE(util::File::exists(local));
    EXPECT_TRUE(logger.contains("In finalize_state_transfer, the tessel "));
}

// --- Through a session handle against the loopback server ---

class StateDownloadSessionTest : public StateDownloadTest {
protected:
    sync::Session::Config reset_config(bool recover = true)
    {
        sync::Session::Config config;
        config.client_reset_config = sync::Session::Config::ClientResetConfig{meta_dir, recover, false};
        return config;
    }
    // A path "/db" with values written by a client of its own.
    void seed(SyncTestServer& server, ClientThread& thread, std::vector<std::int64_t> values)
    {
        std::string path = dir.path("seed.tessel");
        sync::Session seeder(thread.client, path);
        seeder.bind(server_url(server, "/db"), "token");
        for (std::int64_t v : values)
            seeder.nonsync_transact_notify(write_object(path, v));
        ASSERT_EQ(wait_for_completion(seeder, true, true), std::error_code());
        server.set_state_from_history("/db", dir.path("state.tessel"));
    }
    // A new client finishes the download, which a first one left after two
    // chunks of 16384 bytes.
    void check_resumed(SyncTestServer& server, const std::vector<std::int64_t>& values)
    {
        ClientThread thread(test_client_config(logger));
        sync::Session session(thread.client, local, reset_config());
        session.bind(server_url(server, "/db"), "token");
        ASSERT_EQ(wait_for_completion(session, false, true), std::error_code());
        std::vector<ClientMessage> sent = server.messages("state_request");
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].u64("partial_transfer_server_version"), server.latest_server_version("/db"));
        EXPECT_EQ(sent[1].u64("end_offset"), 2u * 16384u);
        EXPECT_EQ(values_of(local), values);
    }
};

TEST_F(StateDownloadSessionTest, TheServersStateFileHasNoIdentityItsProgressAndNothingToUpload)
{
    SyncTestServer server;
    ClientThread thread(test_client_config(logger));
    seed(server, thread, {1, 2, 3});
    sync::version_type version = server.latest_server_version("/db");
    sync::salt_type salt = server.server_version_salt("/db");
    std::string bytes = make_state_file(server.history("/db"), version, salt, dir.path("built.tessel"));
    EXPECT_EQ(bytes.size() % 4096, 0u);
    EXPECT_FALSE(util::File::exists(dir.path("built.tessel")));
    {
        util::File out(local, util::File::access_ReadWrite, util::File::create_Exclusive);
        out.write(bytes.data(), bytes.size());
    }
    EXPECT_EQ(values_of(local), (std::vector<std::int64_t>{1, 2, 3}));
    _impl::ClientHistoryImpl history(local, {});
    SharedGroup sg(history);
    sync::version_type current;
    sync::SaltedFileIdent ident;
    sync::SyncProgress progress;
    history.get_status(current, ident, progress);
    EXPECT_EQ(ident.ident, 0u);
    EXPECT_EQ(progress.latest_server_version.version, version);
    EXPECT_EQ(progress.latest_server_version.salt, salt);
    EXPECT_EQ(progress.download.server_version, version);
    EXPECT_EQ(progress.download.last_integrated_client_version, 0u);
    sync::UploadCursor cursor = progress.upload;
    std::vector<sync::ClientHistoryBase::UploadChangeset> uploadable;
    sync::version_type locked;
    history.find_uploadable_changesets(cursor, current, uploadable, locked);
    EXPECT_TRUE(uploadable.empty());
}

TEST_F(StateDownloadSessionTest, WithoutItsMetadataDirectoryTheSessionStaysInactiveAndWaitsAreAborted)
{
    SyncTestServer server;
    ClientThread thread(test_client_config(logger));
    WaitLog waits;
    {
        sync::Session::Config config;
        config.client_reset_config = sync::Session::Config::ClientResetConfig{dir.path("missing"), true, false};
        sync::Session session(thread.client, local, config);
        session.bind(server_url(server, "/db"), "token");
        ASSERT_TRUE(logger.wait_for("Client reset config requires an existing metadata directory"));
        // Its connection has no active session and goes.
        ASSERT_TRUE(logger.wait_for("Connection[1]: Destroying connection object"));
        session.async_wait_for(true, true, waits.handler(1));
        ASSERT_TRUE(waits.wait_for(1));
    }
    EXPECT_EQ(waits.errors()[0].value(), ECANCELED);
    EXPECT_EQ(server.connection_count(), 0u);
    EXPECT_FALSE(util::File::exists(local));
}

TEST_F(StateDownloadSessionTest, AnAsynchronousOpenDownloadsTheFileAndSyncGoesOn)
{
    SyncTestServer server;
    ClientThread thread(test_client_config(logger));
    seed(server, thread, {1, 2});
    Shared<std::array<std::uint64_t, 6>> progress;
    sync::Session session(thread.client, local, reset_config());
    session.set_progress_handler([progress](std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d,
                                            std::uint64_t e, std::uint64_t f) mutable {
        progress.add({a, b, c, d, e, f});
    });
    session.bind(server_url(server, "/db"), "token");
    ASSERT_EQ(wait_for_completion(session, false, true), std::error_code());
    EXPECT_EQ(values_of(local), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(server.message_count("state_request"), 1u);
    EXPECT_TRUE(logger.contains("Async open or client reset is completed, path=" + local));
    // During the download: zeros but for the two byte counts.
    std::vector<std::array<std::uint64_t, 6>> reports = progress.get();
    ASSERT_FALSE(reports.empty());
    std::uint64_t max = reports.front()[1];
    EXPECT_GT(max, 0u);
    EXPECT_EQ(reports.front(), (std::array<std::uint64_t, 6>{max, max, 0, 0, 0, 0}));
    // It syncs as any other file.
    session.nonsync_transact_notify(write_object(local, 3));
    ASSERT_EQ(wait_for_completion(session, true, false), std::error_code());
    EXPECT_EQ(server.history("/db").size(), 3u);
    EXPECT_TRUE(server.faults().empty()) << server.faults().front();
}

TEST_F(StateDownloadSessionTest, AnEncryptedDownloadInManyChunks)
{
    SyncTestServer server;
    ClientThread thread(test_client_config(logger));
    std::vector<std::int64_t> values;
    for (int i = 0; i < 300; ++i)
        values.push_back(i);
    seed(server, thread, values);
    server.set_state_chunk_size(16384); // many messages
    auto key = test_key();
    sync::Session::Config config = reset_config();
    config.encryption_key = key;
    sync::Session session(thread.client, local, config);
    session.bind(server_url(server, "/db"), "token");
    ASSERT_EQ(wait_for_completion(session, false, true), std::error_code());
    EXPECT_EQ(values_of(local, key), values);
    std::size_t states = 0;
    for (const auto& sent : server.sent_messages())
        states += sent.second.compare(0, 6, "state ") == 0;
    EXPECT_GT(states, 2u);
    EXPECT_EQ(states, logger.count("Received: STATE("));
    EXPECT_EQ(logger.count("on_state_download_progress, downloaded = "), states);
}

TEST_F(StateDownloadSessionTest, AContinuationThatDoesNotFitClosesWith127AndTheDownloadRestartsFromZero)
{
    SyncTestServer server;
    ClientThread thread(test_client_config(logger));
    seed(server, thread, {1});
    auto requests = std::make_shared<std::atomic<int>>(0);
    server.set_interceptor([requests](SyncTestServer& s, const ClientMessage& m) {
        if (m.keyword != "state_request" || ++*requests > 1)
            return SyncTestServer::Verdict::handle;
        std::string page(4096, 'p');
        std::string chunk = sync_messages::state_blocks(page);
        s.push_message(m.connection, sync_messages::state(m.session_ident(), 9, 9, 0, 4096, 12288, chunk));
        s.push_message(m.connection, sync_messages::state(m.session_ident(), 9, 9, 8192, 12288, 12288, chunk));
        return SyncTestServer::Verdict::ignore;
    });
    StateRecorder states;
    sync::Session session(thread.client, local, reset_config());
    session.set_connection_state_change_listener(states.listener());
    session.bind(server_url(server, "/db"), "token");
    ASSERT_TRUE(states.wait_for_state(ConnectionState::disconnected));
    EXPECT_EQ(states.reports().back().error, make_error_code(sync::Client::Error::bad_state_message));
    EXPECT_TRUE(logger.contains("Illegal state message content"));
    session.cancel_reconnect_delay();
    ASSERT_EQ(wait_for_completion(session, false, true), std::error_code());
    std::vector<ClientMessage> sent = server.messages("state_request");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].u64("partial_transfer_server_version"), 0u);
    EXPECT_EQ(sent[1].u64("end_offset"), 0u);
    EXPECT_EQ(values_of(local), (std::vector<std::int64_t>{1}));
}

// The damaged transfers of the fault, as a server sends them: each closes the
// connection with 127 before anything is installed, and the next attempt
// downloads the real state.
TEST_F(StateDownloadSessionTest, ADamagedTransferClosesWith127AndNeverInstalls)
{
    const std::string damaged[] = {
        " 3 99 0 0 4096 0\n",
        " 3 99 0 1 4096 0\n",
        " 3 99 0 4096 4096 12\n" + one_block(""),
    };
    SyncTestServer server;
    {
        ClientThread seeder(test_client_config(logger));
        seed(server, seeder, {7});
    }
    auto requests = std::make_shared<std::atomic<int>>(0);
    auto tail = std::make_shared<std::string>();
    server.set_interceptor([requests, tail](SyncTestServer& s, const ClientMessage& m) {
        if (m.keyword != "state_request" || ++*requests > 1)
            return SyncTestServer::Verdict::handle;
        s.push_message(m.connection, "state " + std::to_string(m.session_ident()) + *tail);
        return SyncTestServer::Verdict::ignore;
    });
    int round = 0;
    for (const std::string& message : damaged) {
        SCOPED_TRACE(message);
        logger.clear();
        *requests = 0;
        *tail = message;
        // A path of its own for each round: the server relays for two files
        // of a path at most.
        std::string n = std::to_string(++round);
        std::string local = dir.path("local" + n + ".tessel");
        server.copy_path("/db", "/db" + n);
        server.set_state_from_history("/db" + n, dir.path("state" + n + ".tessel"));
        ClientThread thread(test_client_config(logger));
        StateRecorder states;
        sync::Session session(thread.client, local, reset_config());
        session.set_connection_state_change_listener(states.listener());
        session.bind(server_url(server, "/db" + n), "token");
        ASSERT_TRUE(states.wait_for_state(ConnectionState::disconnected));
        EXPECT_EQ(states.reports().back().error, make_error_code(sync::Client::Error::bad_state_message));
        EXPECT_TRUE(logger.contains("Illegal state message content"));
        EXPECT_FALSE(util::File::exists(local));
        session.cancel_reconnect_delay();
        ASSERT_EQ(wait_for_completion(session, false, true), std::error_code());
        EXPECT_EQ(values_of(local), (std::vector<std::int64_t>{7}));
    }
}

TEST_F(StateDownloadSessionTest, ADestroyedClientResumesWhereItsDownloadStopped)
{
    SyncTestServer server;
    std::vector<std::int64_t> values;
    for (int i = 0; i < 300; ++i)
        values.push_back(i);
    {
        ClientThread seeder(test_client_config(logger));
        seed(server, seeder, values);
    }
    server.set_state_chunk_size(16384);
    server.drop_after_state_messages(2);
    {
        ClientThread thread(test_client_config(logger));
        sync::Session session(thread.client, local, reset_config());
        session.bind(server_url(server, "/db"), "token");
        ASSERT_TRUE(logger.wait_for("on_state_download_progress, downloaded = ", 2));
        ASSERT_TRUE(logger.wait_for("Reconnection delayed indefinitely"));
    }
    EXPECT_FALSE(util::File::exists(local));
    check_resumed(server, values);
}

TEST_F(StateDownloadSessionTest, AKilledProcessResumesWhereItsDownloadStopped)
{
    std::vector<std::int64_t> values;
    for (int i = 0; i < 300; ++i)
        values.push_back(i);
    // The child is forked before any thread of this test runs; it learns the
    // server's port through one pipe and tells of each chunk through another.
    int to_child[2], from_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(from_child), 0);
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        close(to_child[1]);
        close(from_child[0]);
        std::uint16_t port = 0;
        if (read(to_child[0], &port, sizeof port) != sizeof port)
            _exit(2);
        CapturingLogger child_logger(util::Logger::Level::warn);
        ClientThread thread(test_client_config(child_logger));
        sync::Session session(thread.client, local, reset_config());
        session.set_progress_handler([&](std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                                         std::uint64_t) {
            char c = 1;
            if (write(from_child[1], &c, 1) != 1)
                _exit(3);
        });
        session.bind("tessel://127.0.0.1:" + std::to_string(port) + "/db", "token");
        for (;;)
            pause();
    }
    close(to_child[0]);
    close(from_child[1]);
    SyncTestServer server;
    {
        ClientThread seeder(test_client_config(logger));
        seed(server, seeder, values);
    }
    server.set_state_chunk_size(16384);
    // Two chunks, then the server waits: nothing more comes before the kill.
    server.set_interceptor([](SyncTestServer& s, const ClientMessage& m) {
        if (m.keyword == "state_request" && s.message_count("state_request") == 1)
            s.drop_after_state_messages(2);
        return SyncTestServer::Verdict::handle;
    });
    std::uint16_t port = server.port();
    ASSERT_EQ(write(to_child[1], &port, sizeof port), ssize_t(sizeof port));
    char c;
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(read(from_child[0], &c, 1), 1);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(to_child[1]);
    close(from_child[0]);
    server.set_interceptor(nullptr);
    check_resumed(server, values);
}

// A client that does not sync to disk keeps its files open with that
// durability, and the reset joins them.
class ClientResetSessionTest : public StateDownloadSessionTest, public ::testing::WithParamInterface<bool> {
};

INSTANTIATE_TEST_SUITE_P(SyncToDisk, ClientResetSessionTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Disabled" : "Enabled";
                         });

TEST_P(ClientResetSessionTest, AClientResetRecoversLocalChangesAndSyncGoesOn)
{
    SyncTestServer server;
    sync::Client::Config client_config = test_client_config(logger);
    client_config.disable_sync_to_disk = GetParam();
    ClientThread thread(client_config);
    const Durability durability = GetParam() ? Durability::NoSync : Durability::Full;
    auto write = [&](const std::string& path, std::int64_t value) {
        return write_object(path, value, util::none, durability);
    };
    auto values = [&](const std::string& path) {
        return values_of(path, util::none, durability);
    };
    {
        sync::Session old(thread.client, local);
        old.bind(server_url(server, "/db"), "token");
        old.nonsync_transact_notify(write(local, 1));
        ASSERT_EQ(wait_for_completion(old, true, true), std::error_code());
    }
    // A change the server never sees, then the server starts over.
    write(local, 2);
    server.wipe("/db");
    std::string other = dir.path("other.tessel");
    sync::Session fresh(thread.client, other);
    fresh.bind(server_url(server, "/db"), "token");
    fresh.nonsync_transact_notify(write(other, 10));
    ASSERT_EQ(wait_for_completion(fresh, true, true), std::error_code());
    server.set_state_from_history("/db", dir.path("state.tessel"));

    StateRecorder states;
    {
        sync::Session refused(thread.client, local);
        refused.set_connection_state_change_listener(states.listener());
        refused.bind(server_url(server, "/db"), "token");
        ASSERT_TRUE(states.wait_for_state(ConnectionState::disconnected));
        EXPECT_EQ(states.reports().back().error, make_error_code(sync::ProtocolError::diverging_histories));
        EXPECT_TRUE(states.reports().back().is_fatal);
    }
    Shared<std::pair<VersionID, VersionID>> transacts;
    sync::Session reset(thread.client, local, reset_config(true));
    reset.set_sync_transact_callback([transacts](VersionID a, VersionID b) mutable {
        transacts.add({a, b});
    });
    reset.bind(server_url(server, "/db"), "token");
    ASSERT_EQ(wait_for_completion(reset, true, true), std::error_code());
    EXPECT_EQ(server.message_count("client_version_request"), 1u);
    ASSERT_EQ(wait_for_completion(fresh, true, true), std::error_code());
    EXPECT_EQ(values(local), (std::vector<std::int64_t>{2, 10}));
    EXPECT_EQ(values(other), (std::vector<std::int64_t>{2, 10}));
    ASSERT_FALSE(transacts.get().empty());
    EXPECT_LT(transacts.get().front().first.version, transacts.get().front().second.version);
    EXPECT_FALSE(util::File::exists(ClientStateDownload::versioned_dir(meta_dir)));
}

} // unnamed namespace
