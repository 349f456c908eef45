// One large commit through the real client and the loopback sync server: its
// changeset, stored in chunks in the history, must be uploaded whole however
// the client stores progress before the upload (a DOWNLOAD, an integration,
// the progress a reconnect brings, or a new client on the file after the
// old one stored it), and the other client must end with every object and
// the same contents.

#include "client_support.hpp"

#include <tessel/noinst/client_history_impl.hpp>
#include <tessel/noinst/client_reset_support.hpp>

#include <algorithm>
#include <future>

using namespace tessel;
using namespace tessel::test;

namespace {

// The objects of one commit: an integer key, a string and a double, as an
// app's bulk import writes them.
constexpr std::size_t string_size = 1000;

// One write transaction on `path` through a handle of its own (any thread
// may call it): objects with keys `first` to `first + n - 1`. Returns the
// version it made and the size of the changeset it recorded.
std::pair<sync::version_type, std::size_t> commit_objects(const std::string& path, std::int64_t first, std::size_t n)
{
    auto history = sync::create_client_history(path);
    SharedGroup sg(*history);
    Group& g = sg.begin_write();
    TableRef t = g.get_table("class_Item");
    const std::size_t s = t->get_column_index("s"), d = t->get_column_index("d");
    std::string text(string_size, ' ');
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t key = first + std::int64_t(i);
        const std::size_t row = sync::create_object_with_primary_key(history->get_table_info_cache(), *t, key);
        text.replace(0, 20, std::to_string(key) + std::string(20, char('a' + i % 26)), 0, 20);
        t->set_string(s, row, text);
        t->set_double(d, row, double(key) / 8);
    }
    t.reset();
    const std::size_t size = static_cast<_impl::ClientHistoryImpl&>(*history).get_uncommitted_instructions().size();
    return {sg.commit(), size};
}

// One device: its file, held open by the app, and a client on a thread of
// its own whose session is bound to the shared path. The client can be
// stopped and a new one started on the file, as when the app's process
// restarts. The test thread's only.
class Device {
public:
    Device(CapturingLogger& logger, std::string path, std::string url)
        : m_logger(logger)
        , m_path(std::move(path))
        , m_url(std::move(url))
        , m_history(sync::create_client_history(m_path))
        , m_sg(*m_history)
    {
        start_client();
    }
    ~Device()
    {
        stop_client();
    }

    void start_client()
    {
        m_thread = std::make_unique<ClientThread>(test_client_config(m_logger));
        m_session = std::make_unique<sync::Session>(m_thread->client, m_path);
        m_session->bind(m_url, "token");
    }
    void stop_client()
    {
        m_session.reset();
        m_thread.reset();
    }

    const std::string& path() const
    {
        return m_path;
    }
    void notify(sync::version_type version)
    {
        m_session->nonsync_transact_notify(version);
    }
    // The classes, made by the first device.
    void make_schema()
    {
        Group& g = m_sg.begin_write();
        TableRef t = sync::create_table_with_primary_key(g, "class_Item", type_Int, "id");
        t->add_column(type_String, "s");
        t->add_column(type_Double, "d");
        t.reset();
        commit_and_notify();
    }
    sync::version_type add_object(std::int64_t key)
    {
        Group& g = m_sg.begin_write();
        TableRef t = g.get_table("class_Item");
        const std::size_t row = sync::create_object_with_primary_key(m_history->get_table_info_cache(), *t, key);
        t->set_string(t->get_column_index("s"), row, "small");
        t.reset();
        return commit_and_notify();
    }
    // Until everything local is up and/or everything the server has is
    // down; a dropped connection comes back at once.
    std::error_code wait(bool upload, bool download)
    {
        auto done = std::make_shared<std::promise<std::error_code>>();
        std::future<std::error_code> result = done->get_future();
        m_session->async_wait_for(upload, download, [done](std::error_code ec) {
            done->set_value(ec);
        });
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (result.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
            m_session->cancel_reconnect_delay();
            if (std::chrono::steady_clock::now() > deadline)
                return std::make_error_code(std::errc::timed_out);
        }
        return result.get();
    }
    std::size_t object_count()
    {
        Group& g = const_cast<Group&>(m_sg.begin_read());
        const std::size_t n = g.get_table("class_Item")->size();
        m_sg.end_read();
        return n;
    }
    std::string contents()
    {
        Group& g = const_cast<Group&>(m_sg.begin_read());
        std::string text = dump(g);
        m_sg.end_read();
        return text;
    }
    // The progress the file has stored.
    sync::SyncProgress stored_progress()
    {
        sync::version_type version;
        sync::SaltedFileIdent ident;
        sync::SyncProgress progress;
        m_history->get_status(version, ident, progress);
        return progress;
    }
    // Bytes of local changesets recorded, and of those counted uploaded.
    std::pair<std::uint64_t, std::uint64_t> changeset_bytes()
    {
        std::uint64_t downloaded, downloadable, uploaded, uploadable;
        sync::version_type snapshot;
        m_history->get_upload_download_bytes(downloaded, downloadable, uploaded, uploadable, snapshot);
        return {uploadable, uploaded};
    }

    // The bytes of every local changeset made on the file.
    std::uint64_t recorded = 0;

private:
    sync::version_type commit_and_notify()
    {
        recorded += static_cast<_impl::ClientHistoryImpl&>(*m_history).get_uncommitted_instructions().size();
        const sync::version_type version = m_sg.commit();
        notify(version);
        return version;
    }

    CapturingLogger& m_logger;
    std::string m_path, m_url;
    std::unique_ptr<sync::ClientHistory> m_history;
    SharedGroup m_sg;
    std::unique_ptr<ClientThread> m_thread;
    std::unique_ptr<sync::Session> m_session;
};

// What has the client store progress between the commit and its upload.
enum class Before {
    download,    // a DOWNLOAD of progress alone
    integration, // a changeset of the other client
    reconnect,   // a changeset of the other client, integrated on reconnecting
    restart,     // a new client on the file, after the old one integrated the other's changeset
};

struct Case {
    Before before;
    std::size_t changeset_bytes;
};

std::string case_name(const Case& c)
{
    const char* names[] = {"AfterADownload", "AfterAnIntegration", "AfterAReconnect", "AfterARestart"};
    return std::string(names[int(c.before)]) + "_" + std::to_string(c.changeset_bytes >> 10) + "KiB";
}

void PrintTo(const Case& c, std::ostream* out)
{
    *out << case_name(c);
}

class LargeCommitUpload : public ::testing::TestWithParam<Case> {
protected:
    TempDir dir;
};

TEST_P(LargeCommitUpload, ReachesTheOtherClientWhole)
{
    const Case c = GetParam();
    // A commit's changeset holds about this much per object.
    const std::size_t objects = c.changeset_bytes / (string_size + 30);
    SyncTestServer::Config config;
    config.record_bytes = false;
    SyncTestServer server(config);
    CapturingLogger logger(util::Logger::Level::error);
    const std::string url = server_url(server, "/items");
    Device a(logger, dir.path("a.tessel"), url);
    a.make_schema();
    ASSERT_EQ(a.wait(true, true), std::error_code());
    const std::uint64_t a_connection = server.latest_connection();
    Device b(logger, dir.path("b.tessel"), url);
    ASSERT_EQ(b.wait(false, true), std::error_code());

    sync::version_type big = 0;
    std::size_t big_size = 0;
    // B's changeset, integrated by A: the progress stored with it.
    auto integrate_from_b = [&] {
        b.add_object(-2);
        ASSERT_EQ(b.wait(true, false), std::error_code());
        ASSERT_EQ(a.wait(false, true), std::error_code());
    };
    switch (c.before) {
        case Before::download: {
            // A's small change is up; the commit lands before B, away
            // meanwhile, has integrated it. B then tells the server so, and
            // A receives a DOWNLOAD with progress alone (every changeset
            // still to come has seen the small change), which it stores
            // before its client hears of the commit.
            b.stop_client();
            const sync::version_type small = a.add_object(-1);
            ASSERT_EQ(a.wait(true, false), std::error_code());
            std::tie(big, big_size) = commit_objects(a.path(), 0, objects);
            b.start_client();
            ASSERT_EQ(b.wait(false, true), std::error_code());
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (a.stored_progress().download.last_integrated_client_version < small) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no DOWNLOAD with A's small change settled";
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            a.notify(big);
            break;
        }
        case Before::integration:
            std::tie(big, big_size) = commit_objects(a.path(), 0, objects);
            integrate_from_b();
            a.notify(big);
            break;
        case Before::reconnect:
            // The commit lands as the connection drops; A learns of it only
            // from the version its reconnection's integration makes.
            std::tie(big, big_size) = commit_objects(a.path(), 0, objects);
            server.drop_connection(a_connection);
            integrate_from_b();
            a.notify(big);
            break;
        case Before::restart:
            std::tie(big, big_size) = commit_objects(a.path(), 0, objects);
            integrate_from_b();
            a.stop_client();
            a.start_client();
            break;
    }
    a.recorded += big_size;
    // The case is what it says: one changeset far beyond a stored chunk.
    ASSERT_GE(big_size, c.changeset_bytes * 9 / 10);
    ASSERT_GT(big_size, std::size_t(0x40000));

    ASSERT_EQ(a.wait(true, false), std::error_code());
    ASSERT_EQ(b.wait(false, true), std::error_code());
    ASSERT_EQ(a.wait(true, true), std::error_code());
    // The big commit's objects and one more, A's or B's.
    const std::size_t expected = objects + 1;
    EXPECT_EQ(a.object_count(), expected);
    EXPECT_EQ(b.object_count(), expected);
    const std::string contents_a = a.contents(), contents_b = b.contents();
    if (contents_a != contents_b) {
        auto at = std::mismatch(contents_a.begin(), contents_a.end(), contents_b.begin(), contents_b.end());
        ADD_FAILURE() << "the files differ from byte " << (at.first - contents_a.begin()) << " of their contents ("
                      << contents_a.size() << " and " << contents_b.size() << " bytes)";
    }
    // Every byte A recorded counts as uploaded once the server has it.
    EXPECT_EQ(a.changeset_bytes(), std::make_pair(a.recorded, a.recorded));
    EXPECT_TRUE(server.faults().empty()) << server.faults().front();
}

// 300 KB, 5 MB and 20 MB of changeset.
INSTANTIATE_TEST_SUITE_P(, LargeCommitUpload,
                         ::testing::Values(Case{Before::download, 300 << 10}, Case{Before::download, 5 << 20},
                                           Case{Before::download, 20 << 20}, Case{Before::integration, 300 << 10},
                                           Case{Before::integration, 5 << 20}, Case{Before::integration, 20 << 20},
                                           Case{Before::reconnect, 300 << 10}, Case{Before::reconnect, 5 << 20},
                                           Case{Before::reconnect, 20 << 20}, Case{Before::restart, 300 << 10},
                                           Case{Before::restart, 5 << 20}, Case{Before::restart, 20 << 20}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return case_name(info.param);
                         });

} // namespace
