// Two writers, each with a sync client of its own, type into one text at
// once through the loopback sync server, relaying or merging, and must end
// with the same text. Downloads are often split small so that a writer
// commits between the pieces of the other's uploads; rounds draw pauses,
// batch sizes and dropped connections at random. A bounded slice in the ordinary run;
// TESSEL_FUZZ_SECONDS runs it long, TESSEL_SEED replays a round.

#include "client_support.hpp"

#include <support/fuzz_budget.hpp>
#include <support/random_seed.hpp>

#include <tessel/group_shared.hpp>
#include <tessel/sync/object.hpp>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>

using namespace tessel;
using namespace tessel::test;

namespace {

// One writer: its file held open, a client on a thread of its own and the
// session bound to the shared path. One thread at a time.
class Writer {
public:
    Writer(CapturingLogger& logger, const std::string& path, const std::string& url)
        : m_history(sync::create_client_history(path))
        , m_sg(*m_history, SessionOptions(Durability::NoSync))
        , m_thread(config(logger))
        , m_session(m_thread.client, path)
    {
        m_session.set_connection_state_change_listener(
            [error = m_error](sync::Session::ConnectionState, const sync::Session::ErrorInfo* info) {
                // A dropped connection is news of no fault; one that will
                // not come back is.
                if (info && info->is_fatal) {
                    std::lock_guard<std::mutex> lock(error->mutex);
                    error->message = info->detailed_message;
                }
            });
        m_session.bind(url, "token");
    }

    template <class F>
    void commit(F&& change)
    {
        Group& g = m_sg.begin_write();
        change(g, m_history->get_table_info_cache());
        m_session.nonsync_transact_notify(m_sg.commit());
    }

    // A random insertion or erasure at a random place of the text.
    void edit(std::mt19937_64& rng)
    {
        commit([&](Group& g, sync::TableInfoCache&) {
            TableRef t = g.get_table("class_Text");
            std::size_t col = t->get_column_index("s");
            std::size_t size = t->get_string(col, 0).size();
            std::size_t pos = std::uniform_int_distribution<std::size_t>(0, size)(rng);
            if (size != 0 && pos != size && rng() % 3 == 0) {
                std::size_t n = std::uniform_int_distribution<std::size_t>(1, std::min<std::size_t>(size - pos, 8))(rng);
                t->remove_substring(col, 0, pos, n);
                return;
            }
            std::string s(std::size_t(1 + rng() % 4), char('a' + rng() % 26));
            t->insert_substring(col, 0, pos, s);
        });
    }

    std::string text()
    {
        Group& g = const_cast<Group&>(m_sg.begin_read());
        TableRef t = g.get_table("class_Text");
        std::string s(t->get_string(t->get_column_index("s"), 0));
        m_sg.end_read();
        return s;
    }

    // Until everything local is up and/or everything the server has is
    // down; a session that failed (a changeset that would not apply) says
    // so at once instead of waiting for ever.
    std::string wait(bool upload, bool download)
    {
        auto done = std::make_shared<std::promise<std::error_code>>();
        std::future<std::error_code> result = done->get_future();
        m_session.async_wait_for(upload, download, [done](std::error_code ec) {
            done->set_value(ec);
        });
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (result.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
            // A connection dropped just before may not have been seen as gone
            // when its delay was cancelled.
            m_session.cancel_reconnect_delay();
            std::lock_guard<std::mutex> lock(m_error->mutex);
            if (!m_error->message.empty())
                return m_error->message;
            if (std::chrono::steady_clock::now() > deadline)
                return "no completion";
        }
        std::error_code ec = result.get();
        return ec ? ec.message() : "";
    }

    sync::Session& session()
    {
        return m_session;
    }

private:
    static sync::Client::Config config(CapturingLogger& logger)
    {
        sync::Client::Config c = test_client_config(logger);
        c.disable_sync_to_disk = true;
        return c;
    }

    std::unique_ptr<sync::ClientHistory> m_history;
    SharedGroup m_sg;
    ClientThread m_thread;
    struct Error {
        std::mutex mutex;
        std::string message;
    };
    std::shared_ptr<Error> m_error = std::make_shared<Error>();
    sync::Session m_session;
};

// One round: the text made by A and known to B, then both typing in batches
// with pauses, the server dropping connections now and then; the texts
// compared once each writer's changes are up and each has the other's.
void converge_round(bool merge, std::uint64_t seed, const std::string& dir)
{
    std::mt19937_64 rng(seed);
    CapturingLogger logger(util::Logger::Level::error);
    SyncTestServer::Config config;
    config.merge_uploads = merge;
    config.record_bytes = false;
    SyncTestServer server(config);
    const std::size_t bodies[] = {1, 60, 400, 131072};
    std::size_t body = bodies[rng() % 4];
    server.set_max_download_body(body);
    SCOPED_TRACE(testing::Message() << "DOWNLOAD bodies of " << body << " bytes at most");
    std::string url = server_url(server, "/text");
    Writer a(logger, dir + "/a.tessel", url);
    Writer b(logger, dir + "/b.tessel", url);
    a.commit([](Group& g, sync::TableInfoCache& cache) {
        TableRef t = sync::create_table(g, "class_Text");
        t->add_column(type_String, "s");
        sync::create_object(cache, *t);
    });
    ASSERT_EQ(a.wait(true, false), "");
    ASSERT_EQ(b.wait(false, true), "");

    const int edits = 100 + int(rng() % 300);
    const int max_batch = 1 + int(rng() % 30);
    const int pause_us = rng() % 2 ? 0 : int(rng() % 500);
    const bool drops = rng() % 4 == 0;
    auto type = [&](Writer& w, std::uint64_t writer_seed) {
        return std::async(std::launch::async, [&w, writer_seed, edits, max_batch, pause_us] {
            std::mt19937_64 r(writer_seed);
            for (int done = 0; done < edits;) {
                int batch = 1 + int(r() % std::uint64_t(max_batch));
                for (int i = 0; i < batch && done < edits; ++i, ++done)
                    w.edit(r);
                if (pause_us)
                    std::this_thread::sleep_for(std::chrono::microseconds(r() % std::uint64_t(pause_us)));
            }
        });
    };
    auto typing_a = type(a, rng());
    auto typing_b = type(b, rng());
    if (drops) {
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
            server.drop_connections();
            a.session().cancel_reconnect_delay();
            b.session().cancel_reconnect_delay();
        }
    }
    typing_a.get();
    typing_b.get();
    ASSERT_EQ(a.wait(true, false), "");
    ASSERT_EQ(b.wait(true, false), "");
    ASSERT_EQ(a.wait(false, true), "");
    ASSERT_EQ(b.wait(false, true), "");
    std::string text_a = a.text(), text_b = b.text();
    EXPECT_EQ(text_a, text_b) << (merge ? "merging" : "relaying") << " server, seed " << seed;
    EXPECT_TRUE(server.faults().empty()) << server.faults().front();
}

TEST(SyncClientConvergence, TwoWritersTypingIntoOneTextEndWithTheSameText)
{
    std::uint64_t seed = random_seed();
    bool replay = std::getenv("TESSEL_SEED") != nullptr;
    for (bool merge : {false, true}) {
        auto deadline = fuzz_deadline(1.0);
        int rounds = 0;
        std::mt19937_64 seeds(seed + merge);
        do {
            std::uint64_t round_seed = replay ? seed : seeds();
            SCOPED_TRACE(testing::Message() << (merge ? "merging" : "relaying") << " round " << rounds
                                            << ", replay with TESSEL_SEED=" << round_seed);
            TempDir dir;
            converge_round(merge, round_seed, dir.path());
            ++rounds;
            if (HasFailure())
                return;
        } while (!replay && std::chrono::steady_clock::now() < deadline);
        std::fprintf(stderr, "%s: %d rounds converged\n", merge ? "merging" : "relaying", rounds);
    }
}

} // namespace
