// Synchronisation end to end, measured as a user sees it: two clients, A and
// B, each with a client of its own on a thread of its own and an app handle
// on its file, bound to one path of the loopback sync server in this process.
// A case's clock runs from the app's first commit until the other side holds
// every change (both sides, for two writers). Beside each case, in the same
// run, its floor: the same commits on a plain file and on an unbound
// synchronised file, the edits applied locally, or a blocking-socket copy of
// the same bytes over loopback. Each bar is printed as met or missed.
//
// The text of the editing trace is one object of class "Text" with a string
// field, edited by substring inserts and erases (one instruction each). The
// split trace gives batches of 100 edits to A and B in turn; each writer types
// its batches one edit per commit into its own copy of the text (positions
// clamped to it), both at once.
//
// Two cases meet many concurrent changesets of both writers on one list or
// one text, as a device back from a long offline spell does: shared-list
// (upserts by shared keys, each inserted at a random place of one link list,
// at 1,000 and 10,000 commits, whose cost per changeset must stay flat) and
// split-all (the whole trace split over two writers).
//
// Usage: sync_bench [quick|full] [case [size]]
//   quick (the default) runs in seconds on small sizes; full runs the sizes
//   the bars hold at (minutes). `case` runs one case alone (for a profiler):
//   commits, bulk, shared, trace, split, messages, shared-list, split-all,
//   long-life, long-life-keyed (objects of a primary key, a string and a
//   double), split-unpaced (the whole trace at full sizes), split-batched
//   (the same, a commit per batch of 100 edits, both sessions on one
//   client), or trace-plain,
//   trace-unbound, long-life-unbound and long-life-keyed-unbound, those
//   cases' files alone; `size` then replaces its commits, objects, edits or
//   bytes per message size.
//   TESSEL_SYNC_BENCH_TRACE names another copy of the editing trace;
//   TESSEL_SYNC_BENCH_SERVER=merge has the server merge uploads on its side;
//   TESSEL_SYNC_BENCH_SAMPLES sets how many runs of a large commit give its
//   median.
//   TESSEL_SYNC_BENCH_TIMELINE=<file> has split-all write both clients' debug
//   lines there, stamped with the time and the writer.
//   TESSEL_SYNC_BENCH_DOWNLOAD_BODY=<bytes> has the server split DOWNLOADs
//   at that many bytes of changesets, so that writers often commit between
//   the pieces of each other's uploads.

#include <tessel/disable_sync_to_disk.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/history.hpp>
#include <tessel/link_view.hpp>
#include <tessel/noinst/client_history_impl.hpp>
#include <tessel/noinst/compression.hpp>
#include <tessel/sync/client.hpp>
#include <tessel/sync/history.hpp>
#include <tessel/sync/object.hpp>
#include <tessel/table.hpp>
#include <tessel/util/file.hpp>
#include <tessel/util/logger.hpp>

#include <support/keyed_file.hpp>
#include <support/sync_test_server.hpp>

#include "bench_dir.hpp"

#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace tessel;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The calling thread's processor time so far, in seconds.
double thread_cpu_seconds()
{
    timespec ts;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The processor time of all the process's threads so far, in seconds.
double process_cpu_seconds()
{
    timespec ts;
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The page faults the calling thread has taken so far.
long thread_page_faults()
{
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

// What the calling thread has written so far, to files and sockets alike:
// bytes and write calls, as the kernel counts them (zeros where it keeps no
// count). A commit writes its changed nodes and, on a synchronised file, the
// last leaf of each history column it appends to.
struct Writes {
    long bytes = 0;
    long calls = 0;
};

Writes thread_writes()
{
    Writes writes;
    if (FILE* file = std::fopen("/proc/thread-self/io", "r")) {
        char key[32];
        long value;
        while (std::fscanf(file, "%31s %ld", key, &value) == 2) {
            if (std::strcmp(key, "wchar:") == 0)
                writes.bytes = value;
            else if (std::strcmp(key, "syscw:") == 0)
                writes.calls = value;
        }
        std::fclose(file);
    }
    return writes;
}

// "B bytes in W writes per commit" since `before`, for n commits.
std::string writes_per_commit(const Writes& before, std::size_t n)
{
    Writes after = thread_writes();
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.0f bytes in %.2f writes per commit", double(after.bytes - before.bytes) / double(n),
                  double(after.calls - before.calls) / double(n));
    return buf;
}

// The calling thread's context switches so far: those it made by blocking,
// and those the scheduler made by taking the processor away.
struct Switches {
    long voluntary = 0;
    long involuntary = 0;
};

Switches thread_switches()
{
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return {usage.ru_nvcsw, usage.ru_nivcsw};
}

// --- The editing trace ---

struct Edit {
    std::size_t pos;
    std::size_t erase;
    std::string insert;
};

std::vector<Edit> read_trace(const std::string& path, std::size_t limit)
{
    gzFile file = gzopen(path.c_str(), "rb");
    if (!file)
        throw std::runtime_error("cannot open " + path);
    std::vector<Edit> edits;
    char line[1 << 16];
    auto hex = [](char c) {
        return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    };
    while (edits.size() < limit && gzgets(file, line, sizeof line)) {
        char* p = line;
        Edit e;
        e.pos = std::strtoull(p, &p, 10);
        e.erase = std::strtoull(p, &p, 10);
        while (*p == ' ')
            ++p;
        for (; std::isxdigit(static_cast<unsigned char>(p[0])) && std::isxdigit(static_cast<unsigned char>(p[1]));
             p += 2)
            e.insert.push_back(char(hex(p[0]) << 4 | hex(p[1])));
        edits.push_back(std::move(e));
    }
    gzclose(file);
    return edits;
}

std::string trace_path()
{
    if (const char* path = std::getenv("TESSEL_SYNC_BENCH_TRACE"))
        return path;
    return TESSEL_SYNC_BENCH_DATA "/editing-trace.edits.gz";
}

// --- Files and clients ---

// TESSEL_SYNC_BENCH_TIMELINE=<file>: the split-all case writes each client's
// debug lines there, stamped with the seconds since the run began and the
// writer's name, with each writer's batches, so that a slow run can be read
// as a timeline. Any thread; lines are written whole under a mutex.
class TimelineLogger : public util::RootLogger {
public:
    TimelineLogger(std::FILE* file, const char* name, Clock::time_point start, std::mutex& mutex)
        : RootLogger(Level::debug)
        , m_file(file)
        , m_name(name)
        , m_start(start)
        , m_mutex(mutex)
    {
    }

protected:
    void do_log(Level, std::string message) override
    {
        double t = seconds_since(m_start);
        std::lock_guard<std::mutex> lock(m_mutex);
        std::fprintf(m_file, "%.6f %s %s\n", t, m_name, message.c_str());
    }

private:
    std::FILE* m_file;
    const char* m_name;
    Clock::time_point m_start;
    std::mutex& m_mutex;
};

// The sync client on a thread of its own, stopped and joined on destruction;
// the sessions made on it must be gone first.
class ClientThread {
public:
    explicit ClientThread(util::Logger& logger)
        : client(config(logger))
        , m_thread([this] {
            client.run();
        })
    {
    }
    ~ClientThread()
    {
        client.stop();
        m_thread.join();
    }

    sync::Client client;

private:
    static sync::Client::Config config(util::Logger& logger)
    {
        sync::Client::Config config;
        config.logger = &logger;
        config.tcp_no_delay = true;
        config.disable_sync_to_disk = true;
        return config;
    }

    std::thread m_thread;
};

// A file with an app handle on it: plain (the in-file history) or
// synchronised (the client history), and, when a client is given, its
// session bound to `url`. One thread at a time.
class Peer {
public:
    Peer(const std::string& path, bool synchronised, sync::Client* client = nullptr, const std::string& url = {})
        : m_synchronised(synchronised)
    {
        if (synchronised) {
            m_sync_history = sync::create_client_history(path);
            m_sg = std::make_unique<SharedGroup>(*m_sync_history, SessionOptions(Durability::NoSync));
        }
        else {
            m_history = make_in_file_history(path);
            m_sg = std::make_unique<SharedGroup>(*m_history, SessionOptions(Durability::NoSync));
        }
        if (client) {
            m_session = std::make_unique<sync::Session>(*client, path);
            m_session->set_connection_state_change_listener(
                [error = m_error](sync::Session::ConnectionState, const sync::Session::ErrorInfo* info) {
                    if (info) {
                        std::lock_guard<std::mutex> lock(error->mutex);
                        error->message = info->detailed_message;
                    }
                });
            m_session->bind(url, "token");
        }
    }
    ~Peer()
    {
        // The wait handlers may still be called until the session is gone.
        m_session.reset();
    }

    // One write transaction; the change gets the group and, on a
    // synchronised file, its table info cache. The session hears of it.
    template <class F>
    void commit(F&& change)
    {
        Group& g = m_sg->begin_write();
        change(g, m_synchronised ? &m_sync_history->get_table_info_cache() : nullptr);
        sync::version_type version = m_sg->commit();
        if (m_session)
            m_session->nonsync_transact_notify(version);
    }
    template <class F>
    auto read(F&& reader)
    {
        // Read only: the group is not const for its accessors' sake.
        Group& g = const_cast<Group&>(m_sg->begin_read());
        auto result = reader(g);
        m_sg->end_read();
        return result;
    }
    // Until everything local is uploaded and/or everything the server has
    // is downloaded.
    void wait(bool upload, bool download)
    {
        auto done = std::make_shared<std::promise<std::error_code>>();
        std::future<std::error_code> result = done->get_future();
        m_session->async_wait_for(upload, download, [done](std::error_code ec) {
            done->set_value(ec);
        });
        // A session that lost its connection for an error would wait for
        // ever.
        while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
            std::lock_guard<std::mutex> lock(m_error->mutex);
            if (!m_error->message.empty())
                throw std::runtime_error("disconnected: " + m_error->message);
        }
        if (std::error_code ec = result.get())
            throw std::runtime_error("sync completion: " + ec.message());
    }
    bool synchronised() const
    {
        return m_synchronised;
    }
    // The free bytes the last commit left in the file.
    std::uint64_t free_space() const
    {
        return m_sg->get_free_space();
    }
    // The bytes of the local changesets recorded so far, and of those the
    // server has acknowledged (zeros on a plain file).
    std::pair<std::uint64_t, std::uint64_t> changeset_bytes()
    {
        if (!m_synchronised)
            return {0, 0};
        std::uint64_t downloaded, downloadable, uploaded, uploadable;
        sync::version_type snapshot;
        m_sync_history->get_upload_download_bytes(downloaded, downloadable, uploaded, uploadable, snapshot);
        return {uploadable, uploaded};
    }
    // What the history must keep by the progress the file has stored: from
    // the first local, non-empty changeset after the last client version
    // the server reports integrated, every entry to the end, each its
    // changeset's bytes and 16 more (an 8-byte timestamp and the offset of
    // its bytes in their leaf; the entry's other columns are zeros, which
    // take no bits). Entries and the changeset count kept (zeros on a plain
    // file).
    std::pair<std::uint64_t, std::uint64_t> history_to_keep()
    {
        if (!m_synchronised)
            return {0, 0};
        auto& history = static_cast<_impl::ClientHistoryImpl&>(*m_sync_history);
        m_sg->begin_read();
        history.ensure_updated(m_sg->get_version_of_current_transaction().version);
        std::uint64_t base = history.get_sync_history_base_version();
        std::uint64_t size = history.get_sync_history_size();
        std::uint64_t from = std::max<std::uint64_t>(
            {history.get_root_slot(_impl::ClientHistoryImpl::s_progress_download_client_version_iip), 1, base});
        std::uint64_t bytes = 0, kept = 0;
        bool keeping = false;
        for (std::uint64_t i = from - base; i < size; ++i) {
            auto entry = history.get_history_entry(std::size_t(i));
            keeping = keeping || (entry.origin_file_ident == 0 && entry.changeset.size() != 0);
            if (keeping) {
                bytes += entry.changeset.size() + 16;
                ++kept;
            }
        }
        m_sg->end_read();
        return {bytes, kept};
    }

private:
    bool m_synchronised;
    std::unique_ptr<Replication> m_history;
    std::unique_ptr<sync::ClientHistory> m_sync_history;
    std::unique_ptr<SharedGroup> m_sg;
    struct Error {
        std::mutex mutex;
        std::string message;
    };
    std::shared_ptr<Error> m_error = std::make_shared<Error>();
    std::unique_ptr<sync::Session> m_session;
};

TableRef add_table(Group& g, sync::TableInfoCache* cache, const char* name)
{
    return cache ? sync::create_table(g, name) : g.add_table(name);
}

std::size_t add_object(Table& t, sync::TableInfoCache* cache)
{
    return cache ? sync::create_object(*cache, t) : t.add_empty_row();
}

// Each class has one field, its last column: a synchronised table keeps the
// objects' identities in a column before it.
std::size_t field(const Table& t)
{
    return t.get_column_count() - 1;
}

void make_schema(Peer& peer)
{
    peer.commit([](Group& g, sync::TableInfoCache* cache) {
        add_table(g, cache, "class_T")->add_column(type_Int, "x");
        TableRef text = add_table(g, cache, "class_Text");
        text->add_column(type_String, "s");
        add_object(*text, cache);
        add_table(g, cache, "class_Blob")->add_column(type_Binary, "b");
    });
}

void add_int_object(Peer& peer, std::int64_t value)
{
    peer.commit([value](Group& g, sync::TableInfoCache* cache) {
        TableRef t = g.get_table("class_T");
        t->set_int(field(*t), add_object(*t, cache), value);
    });
}

// Throws unless `peer` holds the objects of A's one-integer commits, whose
// values were 0 to n - 1: each once, none missing and none besides.
void check_int_objects(Peer& peer, std::size_t n)
{
    std::vector<std::int64_t> values = peer.read([](Group& g) {
        TableRef t = g.get_table("class_T");
        std::vector<std::int64_t> v;
        for (std::size_t row = 0; row < t->size(); ++row)
            v.push_back(t->get_int(field(*t), row));
        return v;
    });
    if (values.size() != n)
        throw std::runtime_error("B lacks objects: it has " + std::to_string(values.size()) + " of " +
                                 std::to_string(n));
    std::sort(values.begin(), values.end());
    for (std::size_t i = 0; i < n; ++i) {
        if (values[i] != std::int64_t(i))
            throw std::runtime_error("B's objects hold other values than A's (" + std::to_string(i) + " is missing)");
    }
}

std::string text_of(Peer& peer)
{
    return peer.read([](Group& g) {
        TableRef t = g.get_table("class_Text");
        return std::string(t->get_string(field(*t), 0));
    });
}

// Edits `first` to `last` on the text as it is in `peer`, each clamped to
// its length, in one commit.
void apply_edits(Peer& peer, const Edit* first, const Edit* last)
{
    peer.commit([&](Group& g, sync::TableInfoCache*) {
        TableRef t = g.get_table("class_Text");
        std::size_t col = field(*t);
        for (const Edit* e = first; e != last; ++e) {
            std::size_t size = t->get_string(col, 0).size();
            std::size_t pos = std::min(e->pos, size);
            std::size_t erase = std::min(e->erase, size - pos);
            if (erase)
                t->remove_substring(col, 0, pos, erase);
            if (!e->insert.empty())
                t->insert_substring(col, 0, pos, e->insert);
        }
    });
}

void apply_edit(Peer& peer, const Edit& e)
{
    apply_edits(peer, &e, &e + 1);
}

// Two clients bound to a new path of a server of their own, with the schema
// made by A and known to B before the clock starts.
// The relay keeps no copies of what it passes on: the figures are the
// clients', not the recordings' of a test server.
// TESSEL_SYNC_BENCH_SERVER=merge makes it merge uploads on its side, as a
// server that merges does, instead of relaying them for the clients to merge.
bool merging_server()
{
    const char* mode = std::getenv("TESSEL_SYNC_BENCH_SERVER");
    return mode && std::strcmp(mode, "merge") == 0;
}

test::SyncTestServer::Config lean_server()
{
    test::SyncTestServer::Config config;
    config.record_bytes = false;
    config.merge_uploads = merging_server();
    return config;
}

struct Pair {
    // `one_client`: B's session runs on A's client, as two files of one app
    // do, instead of on a client of its own.
    explicit Pair(const std::string& dir, util::Logger& logger, bool one_client = false)
        : Pair(dir, logger, logger, one_client)
    {
    }
    Pair(const std::string& dir, util::Logger& logger_a, util::Logger& logger_b, bool one_client = false)
        : client_a(logger_a)
        , client_b(logger_b)
        , a(dir + "/a.tessel", true, &client_a.client, url())
        , b(dir + "/b.tessel", true, one_client ? &client_a.client : &client_b.client, url())
    {
        if (const char* body = std::getenv("TESSEL_SYNC_BENCH_DOWNLOAD_BODY"))
            server.set_max_download_body(std::strtoull(body, nullptr, 10));
        make_schema(a);
        a.wait(true, false);
        b.wait(false, true);
    }
    std::string url() const
    {
        return "tessel://127.0.0.1:" + std::to_string(server.port()) + "/bench";
    }
    // Until A's and B's changes are on the server and each has the other's.
    void converge()
    {
        a.wait(true, false);
        b.wait(true, false);
        a.wait(false, true);
        b.wait(false, true);
    }

    test::SyncTestServer server{lean_server()};
    ClientThread client_a, client_b;
    Peer a, b;
};

// A scratch directory per measurement, so that files never meet again.
class Scratch {
public:
    std::string next()
    {
        std::string path = m_dir.path + "/" + std::to_string(++m_count);
        util::make_dir(path);
        return path;
    }

private:
    bench::BenchDir m_dir;
    int m_count = 0;
};

// --- Results ---

struct Bar {
    std::string what;
    bool met;
};

class Report {
public:
    void row(const std::string& workload, const std::string& measured, const std::string& beside = {})
    {
        std::printf("  %-58s %-22s %s\n", workload.c_str(), measured.c_str(), beside.c_str());
        std::fflush(stdout);
    }
    void bar(const std::string& what, bool met)
    {
        m_bars.push_back({what, met});
    }
    void print_bars() const
    {
        std::printf("\nBars:\n");
        for (const Bar& b : m_bars)
            std::printf("  %-88s %s\n", b.what.c_str(), b.met ? "met" : "missed");
    }

private:
    std::vector<Bar> m_bars;
};

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    char buf[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

struct Sizes {
    std::vector<std::size_t> commits;       // one-object commits by A
    std::size_t bound_commits;              // the bound-versus-unbound comparison
    std::vector<std::size_t> bulk;          // objects of one commit
    std::size_t bulk_samples;               // runs of each, the median taken
    std::vector<std::size_t> shared;        // commits of A and B together
    std::size_t shared_objects;             // the objects they write
    std::size_t trace;                      // edits, one per commit
    std::vector<std::size_t> split;         // edits split over A and B
    std::size_t message_bytes;              // per message size
    std::vector<std::size_t> shared_list;   // commits of A and B on shared keys and one list
    std::size_t split_all;                  // edits of the trace split over A and B, to its end
};

const Sizes quick_sizes{{1000}, 1000, {10000}, 3, {1000}, 100, 5000, {2000}, 8 << 20, {1000}, 20000};
const Sizes full_sizes{{1000, 10000, 50000}, 10000, {10000, 50000}, 7, {1000, 10000}, 100, 259778, {2000, 10000, 30000},
                       64 << 20, {1000, 10000}, 259778};

// --- Cases ---

// The median of `v` (taken by copy, as it is reordered).
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    std::size_t mid = v.size() / 2;
    return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// The same one-object commits on a file without a session: the app's
// commit loop, in seconds.
double commit_loop(const std::string& dir, bool synchronised, std::size_t n)
{
    Peer peer(dir + "/floor.tessel", synchronised);
    make_schema(peer);
    auto start = Clock::now();
    double cpu = thread_cpu_seconds();
    Writes writes = thread_writes();
    for (std::size_t i = 0; i < n; ++i)
        add_int_object(peer, std::int64_t(i));
    double time = seconds_since(start);
    std::printf("    (%s floor: %.1f us of processor time and %s, file of %.1f MB)\n",
                synchronised ? "unbound" : "plain", (thread_cpu_seconds() - cpu) / double(n) * 1e6,
                writes_per_commit(writes, n).c_str(), double(util::File(dir + "/floor.tessel").get_size()) / 1e6);
    return time;
}

// A's commits on a bound and on an unbound synchronised file, in
// alternating runs, so that both meet the same load of the machine: the
// floors above run seconds apart, and on a shared machine their times move
// by more than the bar's margin. Each bound run starts with everything
// synchronised and takes the sync work it sets off, as the app would; the
// tail of that work is waited for outside the clock, before the unbound run.
// Returns the ratio of the bound time to the unbound one.
double bound_against_unbound(Scratch& scratch, util::Logger& logger, std::size_t n)
{
    constexpr std::size_t run = 1000;
    Peer unbound(scratch.next() + "/unbound.tessel", true);
    make_schema(unbound);
    Pair pair(scratch.next(), logger);
    double bound_time = 0, unbound_time = 0, bound_cpu = 0, unbound_cpu = 0;
    Switches bound_switches, unbound_switches;
    auto add_switches = [](Switches& sum, const Switches& before) {
        Switches after = thread_switches();
        sum.voluntary += after.voluntary - before.voluntary;
        sum.involuntary += after.involuntary - before.involuntary;
    };
    for (std::size_t done = 0; done < n; done += run) {
        const std::size_t k = std::min(run, n - done);
        auto start = Clock::now();
        double cpu = thread_cpu_seconds();
        Switches switches = thread_switches();
        for (std::size_t i = done; i < done + k; ++i)
            add_int_object(unbound, std::int64_t(i));
        unbound_time += seconds_since(start);
        unbound_cpu += thread_cpu_seconds() - cpu;
        add_switches(unbound_switches, switches);
        start = Clock::now();
        cpu = thread_cpu_seconds();
        switches = thread_switches();
        for (std::size_t i = done; i < done + k; ++i)
            add_int_object(pair.a, std::int64_t(i));
        bound_time += seconds_since(start);
        bound_cpu += thread_cpu_seconds() - cpu;
        add_switches(bound_switches, switches);
        pair.a.wait(true, false);
        pair.b.wait(false, true);
    }
    check_int_objects(pair.b, n);
    std::printf("    (alternating: bound %.1f us, %.1f us of processor time per commit; unbound %.1f us, %.1f us)\n",
                bound_time / double(n) * 1e6, bound_cpu / double(n) * 1e6, unbound_time / double(n) * 1e6,
                unbound_cpu / double(n) * 1e6);
    std::printf("    (app thread's context switches per 1000 commits, blocking and taken away: bound %.0f and %.0f, "
                "unbound %.0f and %.0f)\n",
                double(bound_switches.voluntary) * 1e3 / double(n), double(bound_switches.involuntary) * 1e3 / double(n),
                double(unbound_switches.voluntary) * 1e3 / double(n),
                double(unbound_switches.involuntary) * 1e3 / double(n));
    return bound_time / unbound_time;
}

void commits_case(const Sizes& sizes, Scratch& scratch, util::Logger& logger, Report& report)
{
    std::printf("\nOne-object commits by A; B has them all\n");
    for (std::size_t n : sizes.commits) {
        double plain = commit_loop(scratch.next(), false, n);
        double unbound = commit_loop(scratch.next(), true, n);
        std::string pair_dir = scratch.next();
        Pair pair(pair_dir, logger);
        auto start = Clock::now();
        double cpu = thread_cpu_seconds();
        Writes writes = thread_writes();
        for (std::size_t i = 0; i < n; ++i)
            add_int_object(pair.a, std::int64_t(i));
        double app = seconds_since(start);
        std::printf("    (bound: %.1f us of processor time and %s)\n", (thread_cpu_seconds() - cpu) / double(n) * 1e6,
                    writes_per_commit(writes, n).c_str());
        pair.a.wait(true, false);
        pair.b.wait(false, true);
        double total = seconds_since(start);
        check_int_objects(pair.b, n);
        std::printf("    (A's file %.1f MB, B's %.1f MB)\n", double(util::File(pair_dir + "/a.tessel").get_size()) / 1e6,
                    double(util::File(pair_dir + "/b.tessel").get_size()) / 1e6);
        report.row(format("%zu commits end to end", n), format("%.3f s (%.0f us each)", total, total / n * 1e6),
                   format("plain file %.3f s (%.1fx), unbound sync file %.3f s", plain, total / plain, unbound));
        report.row(format("  A's commits while bound, %zu", n), format("%.1f us each", app / n * 1e6),
                   format("unbound %.1f us (%.2fx)", unbound / n * 1e6, app / unbound));
        if (n == 10000 || (n == sizes.commits.back() && n < 10000))
            report.bar(format("%zu one-object commits end to end within 4x a plain file (%.1fx)", n, total / plain),
                       total <= 4 * plain);
        if (n == sizes.bound_commits) {
            double ratio = bound_against_unbound(scratch, logger, n);
            report.row(format("  the same, bound and unbound in alternating runs of 1000"), format("%.2fx", ratio));
            report.bar(format("a bound session slows A's %zu commits by at most 1.5x (%.2fx)", n, ratio),
                       ratio <= 1.5);
        }
    }
}

// Objects of the shape apps commit many of at once: an integer primary key,
// a 32-byte string and a double, both told by the key, so that a reader
// checks every value. Their commits change a search index, a string leaf and
// a double leaf each, where the long-life case's change one integer.
std::string keyed_string(std::int64_t key)
{
    return format("object %025lld", static_cast<long long>(key));
}

double keyed_double(std::int64_t key)
{
    return double(key) * 0.25 + 0.125;
}

void make_keyed_schema(Peer& peer)
{
    peer.commit([](Group& g, sync::TableInfoCache* cache) {
        test::add_keyed_class(g, cache != nullptr);
    });
}

// Objects of keys first to first + n - 1, in one commit.
void add_keyed_objects(Peer& peer, std::int64_t first, std::size_t n)
{
    peer.commit([first, n](Group& g, sync::TableInfoCache* cache) {
        TableRef t = g.get_table("class_Keyed");
        std::size_t key_col = t->get_column_index("key");
        std::size_t s_col = t->get_column_index("s");
        std::size_t d_col = t->get_column_index("d");
        for (std::int64_t key = first; key < first + std::int64_t(n); ++key) {
            std::size_t row;
            if (cache) {
                row = sync::create_object_with_primary_key(*cache, *t, util::Optional<int64_t>(key));
            }
            else {
                row = t->add_empty_row();
                t->set_int(key_col, row, key);
            }
            t->set_string(s_col, row, keyed_string(key));
            t->set_double(d_col, row, keyed_double(key));
        }
    });
}

void add_keyed_object(Peer& peer, std::int64_t key)
{
    add_keyed_objects(peer, key, 1);
}

// Throws unless the peer holds the objects of keys 0 to n - 1, each once and
// with its values.
void check_keyed_objects(Peer& peer, std::size_t n, const char* who)
{
    std::string fault = peer.read([n](Group& g) -> std::string {
        TableRef t = g.get_table("class_Keyed");
        if (!t)
            return "no class of keyed objects";
        if (t->size() != n)
            return format("%zu objects where %zu were committed", t->size(), n);
        std::size_t key_col = t->get_column_index("key");
        std::size_t s_col = t->get_column_index("s");
        std::size_t d_col = t->get_column_index("d");
        std::vector<bool> seen(n);
        for (std::size_t row = 0; row < t->size(); ++row) {
            std::int64_t key = t->get_int(key_col, row);
            if (key < 0 || std::size_t(key) >= n || seen[std::size_t(key)])
                return format("key %lld unknown or twice", static_cast<long long>(key));
            seen[std::size_t(key)] = true;
            if (std::string(t->get_string(s_col, row)) != keyed_string(key) ||
                t->get_double(d_col, row) != keyed_double(key))
                return format("the values of key %lld changed", static_cast<long long>(key));
        }
        return {};
    });
    if (!fault.empty())
        throw std::runtime_error(std::string(who) + ": " + fault);
}

void bulk_case(const Sizes& sizes, Scratch& scratch, util::Logger& logger, Report& report)
{
    std::printf("\nOne commit of many keyed objects (a primary key, a 32-byte string and a double) by A; B has it\n"
                "(median of %zu samples)\n",
                sizes.bulk_samples);
    for (std::size_t n : sizes.bulk) {
        // One sample is at the mercy of one commit's time, which the
        // machine's load moves by several times: the ratio is taken per
        // sample, and the bar holds the median.
        std::vector<double> commits, uploads, totals, ratios;
        // The processor time of every thread of the process over the same
        // stretches: the machine's load moves it far less than the clock.
        std::vector<double> commit_cpus, upload_cpus, total_cpus;
        std::uint64_t changeset = 0;
        for (std::size_t sample = 0; sample < sizes.bulk_samples; ++sample) {
            Pair pair(scratch.next(), logger);
            make_keyed_schema(pair.a);
            pair.a.wait(true, false);
            pair.b.wait(false, true);
            const std::uint64_t recorded = pair.a.changeset_bytes().first;
            auto start = Clock::now();
            double cpu = process_cpu_seconds();
            add_keyed_objects(pair.a, 0, n);
            commits.push_back(seconds_since(start));
            commit_cpus.push_back(process_cpu_seconds() - cpu);
            changeset = pair.a.changeset_bytes().first - recorded;
            pair.a.wait(true, false);
            uploads.push_back(seconds_since(start));
            upload_cpus.push_back(process_cpu_seconds() - cpu);
            pair.b.wait(false, true);
            totals.push_back(seconds_since(start));
            total_cpus.push_back(process_cpu_seconds() - cpu);
            ratios.push_back(totals.back() / commits.back());
            check_keyed_objects(pair.b, n, "B");
        }
        double ratio = median(ratios);
        // Where the time beyond the commit goes: A's side (building, sending
        // and the server's acknowledgement of the upload) and B's (receiving,
        // applying and committing it).
        std::vector<double> a_parts, b_parts;
        for (std::size_t i = 0; i < commits.size(); ++i) {
            a_parts.push_back(uploads[i] - commits[i]);
            b_parts.push_back(totals[i] - uploads[i]);
        }
        std::printf("    (after the commit: A's upload acknowledged in %.1f ms, then B has it in %.1f ms; medians)\n",
                    median(a_parts) * 1e3, median(b_parts) * 1e3);
        std::printf("    (processor time of all threads: the commit %.1f ms, to the acknowledgement %.1f ms, to B "
                    "%.1f ms; medians)\n",
                    median(commit_cpus) * 1e3, median(upload_cpus) * 1e3, median(total_cpus) * 1e3);
        std::printf("    (the commit's changeset: %.1f KB; B checked to hold every value)\n", double(changeset) / 1e3);
        report.row(format("one commit of %zu objects end to end", n), format("%.3f s", median(totals)),
                   format("the commit %.3f s (%.1fx, samples %.1f-%.1fx); uploaded at %.3f s", median(commits), ratio,
                          *std::min_element(ratios.begin(), ratios.end()),
                          *std::max_element(ratios.begin(), ratios.end()), median(uploads)));
        if (n == sizes.bulk.front())
            report.bar(format("one commit of %zu objects end to end within 4x the commit (%.1fx)", n, ratio),
                       ratio <= 4);
    }
}

void shared_case(const Sizes& sizes, Scratch& scratch, util::Logger& logger, Report& report)
{
    std::printf("\nA and B write the same objects at once\n");
    for (std::size_t n : sizes.shared) {
        Pair pair(scratch.next(), logger);
        pair.a.commit([&](Group& g, sync::TableInfoCache* cache) {
            TableRef t = g.get_table("class_T");
            for (std::size_t i = 0; i < sizes.shared_objects; ++i)
                add_object(*t, cache);
        });
        pair.a.wait(true, false);
        pair.b.wait(false, true);
        auto writer = [&](Peer& peer, std::int64_t base) {
            return std::async(std::launch::async, [&peer, base, n, &sizes] {
                for (std::size_t i = 0; i < n / 2; ++i) {
                    peer.commit([&](Group& g, sync::TableInfoCache*) {
                        TableRef t = g.get_table("class_T");
                        t->set_int(field(*t), i % sizes.shared_objects, base + std::int64_t(i));
                    });
                }
            });
        };
        auto start = Clock::now();
        auto a = writer(pair.a, 0);
        auto b = writer(pair.b, 1 << 30);
        a.get();
        b.get();
        pair.converge();
        double total = seconds_since(start);
        auto values = [](Peer& peer) {
            return peer.read([](Group& g) {
                TableRef t = g.get_table("class_T");
                std::vector<std::int64_t> v;
                for (std::size_t row = 0; row < t->size(); ++row)
                    v.push_back(t->get_int(field(*t), row));
                return v;
            });
        };
        if (values(pair.a) != values(pair.b))
            throw std::runtime_error("A and B differ");
        report.row(format("%zu commits (half each) on %zu shared objects, converged", n, sizes.shared_objects),
                   format("%.3f s", total));
        if (n == 10000)
            report.bar(format("two writers' %zu commits on shared objects converge in under 5 s (%.2f s)", n, total),
                       total < 5);
    }
}

// The trace's first `n` edits on a file of A's alone: plain or an unbound
// synchronised one. Returns the seconds they took.
double local_trace(std::size_t n, const std::vector<Edit>& edits, const std::string& expected, bool synchronised,
                   Scratch& scratch)
{
    std::string path = scratch.next() + "/local.tessel";
    Peer peer(path, synchronised);
    make_schema(peer);
    auto start = Clock::now();
    double cpu = thread_cpu_seconds();
    long faults = thread_page_faults();
    Writes writes = thread_writes();
    for (std::size_t i = 0; i < n; ++i)
        apply_edit(peer, edits[i]);
    double time = seconds_since(start);
    cpu = thread_cpu_seconds() - cpu;
    std::printf("    (%s: %.3f s of processor time, %.1f us and %.2f page faults per commit, %s, file %.2f MB)\n",
                synchronised ? "unbound sync file" : "locally", cpu, cpu / double(n) * 1e6,
                double(thread_page_faults() - faults) / double(n), writes_per_commit(writes, n).c_str(),
                double(util::File(path).get_size()) / 1e6);
    if (text_of(peer) != expected)
        throw std::runtime_error("the local text is not the trace's");
    return time;
}

std::string trace_text(const std::vector<Edit>& edits, std::size_t n)
{
    std::string text;
    for (std::size_t i = 0; i < n; ++i)
        text.replace(edits[i].pos, edits[i].erase, edits[i].insert);
    return text;
}

// One of the trace's floors alone, for a profiler to look at.
void local_trace_case(const Sizes& sizes, const std::vector<Edit>& edits, bool synchronised, Scratch& scratch,
                      Report& report)
{
    std::size_t n = std::min(sizes.trace, edits.size());
    std::printf("\nThe editing trace, one edit per commit, on a file of A's alone\n");
    double time = local_trace(n, edits, trace_text(edits, n), synchronised, scratch);
    report.row(format("%zu edits, %s", n, synchronised ? "unbound sync file" : "plain file"), format("%.3f s", time));
}

void trace_case(const Sizes& sizes, const std::vector<Edit>& edits, Scratch& scratch, util::Logger& logger,
                Report& report)
{
    std::size_t n = std::min(sizes.trace, edits.size());
    std::printf("\nThe editing trace, one edit per commit by A; B has the text\n");
    std::string expected = trace_text(edits, n);
    double plain = local_trace(n, edits, expected, false, scratch);
    double unbound = local_trace(n, edits, expected, true, scratch);
    Pair pair(scratch.next(), logger);
    auto start = Clock::now();
    double cpu = thread_cpu_seconds();
    long faults = thread_page_faults();
    Switches switches = thread_switches();
    Writes writes = thread_writes();
    for (std::size_t i = 0; i < n; ++i)
        apply_edit(pair.a, edits[i]);
    double app = seconds_since(start);
    cpu = thread_cpu_seconds() - cpu;
    double app_faults = double(thread_page_faults() - faults) / double(n);
    std::printf("    (A's commits while bound: %s)\n", writes_per_commit(writes, n).c_str());
    Switches after = thread_switches();
    std::printf("    (app thread's context switches per 1000 commits while bound, blocking and taken away: %.0f and "
                "%.0f)\n",
                double(after.voluntary - switches.voluntary) * 1000 / double(n),
                double(after.involuntary - switches.involuntary) * 1000 / double(n));
    pair.a.wait(true, false);
    double uploaded = seconds_since(start);
    pair.b.wait(false, true);
    double total = seconds_since(start);
    if (text_of(pair.b) != expected)
        throw std::runtime_error("B's text is not the trace's");
    report.row(format("%zu edits (%zu characters) end to end", n, expected.size()), format("%.3f s", total),
               format("locally %.3f s (%.1fx), unbound sync file %.3f s (%.2fx)", plain, total / plain, unbound,
                      unbound / plain));
    report.row("  A's commits while bound (processor time); all uploaded",
               format("%.3f s (%.3f s); %.3f s", app, cpu, uploaded),
               format("%.2f page faults per commit, %zu UPLOADs", app_faults,
                      pair.server.message_count("upload")));
    report.bar(format("the trace's %zu edits, one per commit, end to end within 2x local (%.1fx)", n, total / plain),
               total <= 2 * plain);
}

// A and B write the trace's first n edits at once, A the even batches of 100
// and B the odd ones, one edit per commit or (`batched`) one batch per
// commit.
void write_split(Pair& pair, const std::vector<Edit>& edits, std::size_t n, util::Logger* log_a = nullptr,
                 util::Logger* log_b = nullptr, bool batched = false)
{
    auto writer = [&](Peer& peer, std::size_t first_batch, util::Logger* log) {
        return std::async(std::launch::async, [&peer, first_batch, n, &edits, log, batched] {
            for (std::size_t batch = first_batch; batch * 100 < n; batch += 2) {
                if (log && batch % 20 < 2)
                    log->debug("Writer: batch %1", batch);
                const Edit* first = edits.data() + batch * 100;
                const Edit* last = edits.data() + std::min(n, batch * 100 + 100);
                if (batched) {
                    apply_edits(peer, first, last);
                    continue;
                }
                for (const Edit* e = first; e != last; ++e)
                    apply_edit(peer, *e);
            }
        });
    };
    auto a = writer(pair.a, 0, log_a);
    auto b = writer(pair.b, 1, log_b);
    a.get();
    b.get();
}

void split_case(const Sizes& sizes, const std::vector<Edit>& edits, Scratch& scratch, util::Logger& logger,
                Report& report)
{
    std::printf("\nThe editing trace split between A and B in batches of 100, both at once\n");
    for (std::size_t n : sizes.split) {
        n = std::min(n, edits.size());
        Pair pair(scratch.next(), logger);
        auto start = Clock::now();
        write_split(pair, edits, n);
        pair.converge();
        double total = seconds_since(start);
        std::string text = text_of(pair.a);
        if (text != text_of(pair.b))
            throw std::runtime_error("A's and B's texts differ");
        report.row(format("%zu edits over two writers, converged", n),
                   format("%.3f s", total), format("%zu characters", text.size()));
        if (n == 10000)
            report.bar(format("%zu trace edits split over two writers converge in under 1 s (%.2f s)", n, total),
                       total < 1);
    }
}

// --- Two writers meeting on one list and on one text ---

// The classes of the shared-list case: objects upserted by an integer key,
// A setting their string and B their double, and one holder whose link list
// both insert them into. Made by A and known to B before the clock starts.
void make_list_schema(Pair& pair)
{
    pair.a.commit([](Group& g, sync::TableInfoCache* cache) {
        TableRef item = sync::create_table_with_primary_key(g, "class_Item", type_Int, "key");
        item->add_column(type_String, "s");
        item->add_column(type_Double, "d");
        TableRef holder = add_table(g, cache, "class_Holder");
        holder->add_column_link(type_LinkList, "items", *item);
        add_object(*holder, cache);
    });
    pair.a.wait(true, false);
    pair.b.wait(false, true);
}

// The keys of the holder's list in order, as one side has it.
std::vector<std::int64_t> list_keys(Peer& peer)
{
    return peer.read([](Group& g) {
        TableRef item = g.get_table("class_Item");
        TableRef holder = g.get_table("class_Holder");
        std::size_t key_col = item->get_column_index("key");
        ConstLinkViewRef list = holder->get_linklist(field(*holder), 0);
        std::vector<std::int64_t> keys;
        for (std::size_t i = 0; i < list->size(); ++i)
            keys.push_back(item->get_int(key_col, list->get_target_row_index(i)));
        return keys;
    });
}

// Two writers, N/2 commits each at once; each commit upserts an object by one
// of max(10, N/20) shared keys (A sets its string, B its double) and inserts
// it at a random place of the list both share. Both write far faster than
// they sync, so thousands of list inserts of one side are concurrent with
// thousands of the other's. Returns the seconds to converge.
double shared_list_run(std::size_t n, Scratch& scratch, util::Logger& logger)
{
    Pair pair(scratch.next(), logger);
    make_list_schema(pair);
    const std::size_t keys = std::max<std::size_t>(10, n / 20);
    auto writer = [&](Peer& peer, bool is_a, std::uint64_t seed) {
        return std::async(std::launch::async, [&peer, is_a, seed, n, keys] {
            std::uint64_t state = seed;
            auto next = [&state] {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                return state;
            };
            for (std::size_t i = 0; i < n / 2; ++i) {
                std::int64_t key = std::int64_t(next() % keys);
                std::uint64_t place = next();
                peer.commit([&](Group& g, sync::TableInfoCache* cache) {
                    TableRef item = g.get_table("class_Item");
                    std::size_t row = sync::create_object_with_primary_key(*cache, *item, util::Optional<int64_t>(key));
                    if (is_a)
                        item->set_string(item->get_column_index("s"), row, "a" + std::to_string(i));
                    else
                        item->set_double(item->get_column_index("d"), row, double(i));
                    TableRef holder = g.get_table("class_Holder");
                    LinkViewRef list = holder->get_linklist_mutable(field(*holder), 0);
                    list->insert(std::size_t(place % (list->size() + 1)), row);
                });
            }
        });
    };
    auto start = Clock::now();
    auto a = writer(pair.a, true, 0x9e3779b97f4a7c15);
    auto b = writer(pair.b, false, 0xd1b54a32d192ed03);
    a.get();
    b.get();
    pair.converge();
    double total = seconds_since(start);
    std::vector<std::int64_t> keys_a = list_keys(pair.a);
    if (keys_a != list_keys(pair.b))
        throw std::runtime_error("A's and B's lists differ");
    if (keys_a.size() != n / 2 * 2)
        throw std::runtime_error("the list lacks inserts");
    return total;
}

void shared_list_case(const Sizes& sizes, Scratch& scratch, util::Logger& logger, Report& report)
{
    std::printf("\nA and B upsert shared keys and insert them into one list at once\n");
    double small_per = 0, large_per = 0, large = 0;
    for (std::size_t n : sizes.shared_list) {
        double total = shared_list_run(n, scratch, logger);
        double per = total / double(n) * 1e3;
        report.row(format("%zu commits (half each), %zu keys, one list, converged", n,
                          std::max<std::size_t>(10, n / 20)),
                   format("%.3f s", total), format("%.3f ms per changeset", per));
        if (n == sizes.shared_list.front())
            small_per = per;
        if (n == sizes.shared_list.back()) {
            large_per = per;
            large = total;
        }
    }
    if (sizes.shared_list.size() > 1 && sizes.shared_list.back() == 10000) {
        report.bar(format("two writers' 10000 commits on shared keys and one list converge in under 5 s (%.2f s)", large),
                   large < 5);
        report.bar(format("  their cost per changeset within 1.5x of %zu commits' (%.3f against %.3f ms, %.2fx)",
                          sizes.shared_list.front(), large_per, small_per, large_per / small_per),
                   large_per <= 1.5 * small_per);
    }
}

// The whole trace split between A and B in batches of 100, both at once.
void split_all_case(const Sizes& sizes, const std::vector<Edit>& edits, Scratch& scratch, util::Logger& logger,
                    Report& report)
{
    std::size_t n = std::min(sizes.split_all, edits.size());
    std::printf("\nThe editing trace split between A and B in batches of 100, both at once, to its end\n");
    const char* timeline_path = std::getenv("TESSEL_SYNC_BENCH_TIMELINE");
    // Declared before the loggers and the pair, so closed after them.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> timeline(
        timeline_path ? std::fopen(timeline_path, "w") : nullptr, std::fclose);
    if (timeline_path && !timeline)
        throw std::runtime_error(std::string("cannot open ") + timeline_path);
    std::mutex timeline_mutex;
    auto clock_start = Clock::now();
    std::unique_ptr<TimelineLogger> log_a, log_b;
    if (timeline) {
        log_a = std::make_unique<TimelineLogger>(timeline.get(), "A", clock_start, timeline_mutex);
        log_b = std::make_unique<TimelineLogger>(timeline.get(), "B", clock_start, timeline_mutex);
    }
    Pair pair(scratch.next(), log_a ? *log_a : logger, log_b ? *log_b : logger);
    auto start = Clock::now();
    if (log_a)
        log_a->debug("Writers start");
    write_split(pair, edits, n, log_a.get(), log_b.get());
    double written = seconds_since(start);
    if (log_a)
        log_a->debug("Writers done");
    pair.converge();
    double total = seconds_since(start);
    if (log_a)
        log_a->debug("Converged");
    std::string text = text_of(pair.a);
    std::string text_b = text_of(pair.b);
    if (text != text_b) {
        auto at = std::mismatch(text.begin(), text.end(), text_b.begin(), text_b.end());
        throw std::runtime_error(format("A's and B's texts differ (%zu and %zu characters, from %zu on)",
                                        text.size(), text_b.size(), std::size_t(at.first - text.begin())));
    }
    report.row(format("%zu edits over two writers, converged", n), format("%.3f s", total),
               format("written in %.3f s, %zu characters", written, text.size()));
    if (n == edits.size() && n >= 259778)
        report.bar(format("all %zu trace edits split over two writers converge in under 30 s (%.2f s)", n, total),
                   total < 30);
}

// A blocking-socket copy of `total` bytes over loopback in writes of
// `chunk`, in seconds.
double raw_copy(std::size_t total, std::size_t chunk)
{
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("no loopback listener");
    int out = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(out, reinterpret_cast<sockaddr*>(&addr), len) != 0)
        throw std::runtime_error("no loopback connection");
    int in = ::accept(listener, nullptr, nullptr);
    std::string data(chunk, 'x');
    auto start = Clock::now();
    std::thread sender([&] {
        for (std::size_t sent = 0; sent < total;) {
            ssize_t n = ::send(out, data.data(), std::min(chunk, total - sent), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += std::size_t(n);
        }
    });
    std::vector<char> buffer(chunk);
    for (std::size_t received = 0; received < total;) {
        ssize_t n = ::recv(in, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        received += std::size_t(n);
    }
    double time = seconds_since(start);
    sender.join();
    ::close(in);
    ::close(out);
    ::close(listener);
    return time;
}

// Every UPLOAD body is deflated at level 1 on the client's one thread before
// it goes out, whatever it holds: with values that do not deflate, that is the
// most the path can carry. The best of three passes over a quarter of the
// values, in bytes per second, since a floor is what the machine allows.
double deflate_alone(std::string value, std::size_t count)
{
    _impl::compression::CompressMemoryArena arena;
    std::vector<char> out;
    std::size_t n = std::max<std::size_t>(count / 4, 1);
    double best = 0;
    for (int pass = 0; pass < 3; ++pass) {
        auto start = Clock::now();
        for (std::size_t i = 0; i < n; ++i) {
            value[i % value.size()] ^= 1;
            _impl::compression::allocate_and_compress(arena, value.data(), value.size(), out);
        }
        best = std::max(best, double(n * value.size()) / seconds_since(start));
    }
    return best;
}

// The values of class Blob as `peer` holds them, sorted.
std::vector<std::string> blob_values(Peer& peer)
{
    return peer.read([](Group& g) {
        TableRef t = g.get_table("class_Blob");
        std::vector<std::string> values;
        for (std::size_t row = 0; row < t->size(); ++row) {
            BinaryData b = t->get_binary(field(*t), row);
            values.emplace_back(b.data(), b.size());
        }
        std::sort(values.begin(), values.end());
        return values;
    });
}

void messages_case(const Sizes& sizes, Scratch& scratch, util::Logger& logger, Report& report)
{
    std::printf("\nLarge changesets: one binary value per commit by A, each a message of its size\n");
    const std::size_t message_sizes[2] = {64 << 10, 1 << 20};
    for (int k = 0; k < 2; ++k) {
        std::size_t size = message_sizes[k];
        std::size_t count = sizes.message_bytes / size;
        // Values that do not deflate, as media and encrypted payloads do not.
        std::string value(size, '\0');
        std::uint64_t seed = 0x9e3779b97f4a7c15;
        for (char& c : value) {
            seed ^= seed << 13;
            seed ^= seed >> 7;
            seed ^= seed << 17;
            c = char(seed);
        }
        Pair pair(scratch.next(), logger);
        auto start = Clock::now();
        for (std::size_t i = 0; i < count; ++i) {
            value[i % size] ^= 1; // no two alike
            pair.a.commit([&](Group& g, sync::TableInfoCache* cache) {
                TableRef t = g.get_table("class_Blob");
                t->set_binary(field(*t), add_object(*t, cache), BinaryData(value.data(), value.size()));
            });
        }
        pair.a.wait(true, false);
        pair.b.wait(false, true);
        double total = seconds_since(start);
        std::vector<std::string> sent = blob_values(pair.a);
        if (sent.size() != count || blob_values(pair.b) != sent)
            throw std::runtime_error("B lacks values of A's messages");
        double copy = raw_copy(count * size, size);
        double rate = double(count * size) / total;
        double deflate = deflate_alone(value, count);
        report.row(format("%zu messages of %zu KiB end to end", count, size >> 10), format("%.1f MB/s", rate / 1e6),
                   format("the client's deflate alone %.1f MB/s (%.0f%%), raw loopback copy %.0f MB/s",
                          deflate / 1e6, 100 * rate / deflate, double(count * size) / copy / 1e6));
    }
    // Deflate is cheaper per byte on short bodies than on long ones, so
    // comparing the two sizes here would compare deflate with itself.
    std::printf("    (bytes that do not deflate are still deflated once, at level 1, on A's client thread: that caps\n"
                "     both sizes; websocket_bench compares 1 MiB and 64 KiB messages on the WebSocket alone)\n");
}


// --- A long life ---

// One file's life of n one-object commits: the cost of a commit in each
// tenth, and the file at the end.
struct Life {
    std::vector<double> wall_us; // per commit, per tenth
    std::vector<double> cpu_us;  // the app thread's processor time, likewise
    std::uint64_t file = 0;
    std::uint64_t free = 0;
    std::uint64_t history = 0;      // what the history must keep, Peer::history_to_keep()
    std::uint64_t kept = 0;         // entries of it
    std::uint64_t recorded = 0;     // local changeset bytes recorded in all
    std::uint64_t acknowledged = 0; // of them, those the server has
};

Life live(Peer& peer, const std::string& path, std::size_t n,
          void (*commit_one)(Peer&, std::int64_t) = add_int_object)
{
    Life life;
    std::size_t tenth = std::max<std::size_t>(n / 10, 1);
    auto start = Clock::now();
    double cpu = thread_cpu_seconds();
    for (std::size_t i = 0; i < n; ++i) {
        commit_one(peer, std::int64_t(i));
        if ((i + 1) % tenth == 0) {
            double now_cpu = thread_cpu_seconds();
            life.wall_us.push_back(seconds_since(start) / double(tenth) * 1e6);
            life.cpu_us.push_back((now_cpu - cpu) / double(tenth) * 1e6);
            start = Clock::now();
            cpu = now_cpu;
        }
    }
    life.file = util::File(path).get_size();
    life.free = peer.free_space();
    // The unbound file must keep every changeset; the bound one those after
    // the last version of its own the server has told it every changeset
    // still to come has seen, as it stood when the file was measured.
    std::tie(life.history, life.kept) = peer.history_to_keep();
    std::tie(life.recorded, life.acknowledged) = peer.changeset_bytes();
    return life;
}

std::string tenths(const std::vector<double>& us)
{
    std::string s;
    for (double v : us)
        s += format(" %.0f", v);
    return s;
}

void print_life(const char* kind, const Life& life)
{
    std::printf("    %-9s us per commit by tenth, wall:%s\n", kind, tenths(life.wall_us).c_str());
    std::printf("    %-9s                processor:%s\n", "", tenths(life.cpu_us).c_str());
    std::printf("    %-9s file %.1f MB, %.1f MB of it free; history it must keep %.2f MB: %llu entries from the first\n"
                "    %-9s local changeset after the version the server last reported settled, their bytes + 16 each\n"
                "    %-9s (of %.1f MB local changesets recorded, %.1f MB acknowledged)\n",
                "", double(life.file) / 1e6, double(life.free) / 1e6, double(life.history) / 1e6,
                static_cast<unsigned long long>(life.kept), "", "", double(life.recorded) / 1e6,
                double(life.acknowledged) / 1e6);
}

// A synchronised file over n one-object commits, not bound and bound: the
// cost of a commit must stay flat as the free list and the history grow,
// and the file must stay near a plain one's plus the history. The bars
// take the app thread's processor time, which the other threads' load
// moves less than the wall clock.
// The unbound file's life alone, for a profiler to look at.
void long_life_unbound_case(std::size_t n, Scratch& scratch)
{
    std::printf("\nA long life: %zu one-object commits on an unbound file\n", n);
    std::string path = scratch.next() + "/unbound.tessel";
    Peer peer(path, true);
    make_schema(peer);
    print_life("unbound", live(peer, path, n));
}

void long_life_case(std::size_t n, Scratch& scratch, util::Logger& logger, Report& report)
{
    std::printf("\nA long life: %zu one-object commits by A\n", n);
    auto flat = [](const Life& life) {
        return life.cpu_us.back() / life.cpu_us.front();
    };
    std::string dir = scratch.next();
    Life plain, unbound, bound;
    {
        Peer peer(dir + "/plain.tessel", false);
        make_schema(peer);
        plain = live(peer, dir + "/plain.tessel", n);
    }
    print_life("plain", plain);
    {
        Peer peer(dir + "/unbound.tessel", true);
        make_schema(peer);
        unbound = live(peer, dir + "/unbound.tessel", n);
    }
    print_life("unbound", unbound);
    std::string pair_dir = scratch.next();
    std::uint64_t b_file;
    {
        Pair pair(pair_dir, logger);
        bound = live(pair.a, pair_dir + "/a.tessel", n);
        pair.a.wait(true, false);
        pair.b.wait(false, true);
        check_int_objects(pair.b, n);
        b_file = util::File(pair_dir + "/b.tessel").get_size();
    }
    print_life("bound", bound);
    std::printf("    %-9s B's file %.1f MB (it receives every object, with its identity, and keeps no changeset)\n", "",
                double(b_file) / 1e6);
    // The base a file is held to: a file with the same objects that keeps no
    // changeset of its own, plus the history it must keep. Unbound, that is a
    // plain file, since it has no peer yet; bound, it is the receiving
    // client B, whose objects carry their identities as A's do.
    struct Side {
        const char* kind;
        const Life* life;
        const char* base_name;
        std::uint64_t base;
    };
    for (const Side& side : {Side{"unbound", &unbound, "a plain file", plain.file},
                             Side{"bound", &bound, "the receiving client's file", b_file}}) {
        const Life& life = *side.life;
        double ratio = flat(life);
        double room = double(side.base + life.history);
        report.row(format("%zu commits, %s: last tenth against the first", n, side.kind), format("%.2fx", ratio),
                   format("%.0f -> %.0f us", life.cpu_us.front(), life.cpu_us.back()));
        report.bar(format("%s sync file, %zu commits: last tenth within 1.5x the first (%.2fx)", side.kind, n, ratio),
                   ratio <= 1.5);
        report.bar(format("%s sync file within 1.5x %s + the history it must keep (%.1f MB, %.2fx of %.1f + %.2f MB)",
                          side.kind, side.base_name, double(life.file) / 1e6, double(life.file) / room,
                          double(side.base) / 1e6, double(life.history) / 1e6),
                   double(life.file) <= 1.5 * room);
    }
    // A plain file's objects have no identities, nor their search index: the
    // bound file against it, as information.
    report.row("  bound file against a plain file + the history it must keep",
               format("%.2fx", double(bound.file) / double(plain.file + bound.history)),
               format("%.1f MB against %.1f + %.2f MB", double(bound.file) / 1e6, double(plain.file) / 1e6,
                      double(bound.history) / 1e6));
}

// --- A long life of the bulk case's objects ---

// n one-object commits of keyed objects on a plain file, a synchronised one
// not connected and a connected one whose objects the other client receives:
// the cost of a commit must stay flat while the free list and the history
// grow. As in the long-life case, the bars take the app thread's processor
// time.
void long_life_keyed_case(std::size_t n, Scratch& scratch, util::Logger& logger, Report& report)
{
    std::printf("\nA long life of keyed objects: %zu one-object commits by A, each object an integer primary key,\n"
                "a 32-byte string and a double\n",
                n);
    std::string dir = scratch.next();
    Life plain, unbound, bound;
    {
        Peer peer(dir + "/plain.tessel", false);
        make_keyed_schema(peer);
        plain = live(peer, dir + "/plain.tessel", n, add_keyed_object);
        check_keyed_objects(peer, n, "the plain file");
    }
    print_life("plain", plain);
    {
        Peer peer(dir + "/unbound.tessel", true);
        make_keyed_schema(peer);
        unbound = live(peer, dir + "/unbound.tessel", n, add_keyed_object);
        check_keyed_objects(peer, n, "the unbound file");
    }
    print_life("unbound", unbound);
    std::string pair_dir = scratch.next();
    {
        Pair pair(pair_dir, logger);
        make_keyed_schema(pair.a);
        pair.a.wait(true, false);
        pair.b.wait(false, true);
        bound = live(pair.a, pair_dir + "/a.tessel", n, add_keyed_object);
        pair.a.wait(true, false);
        pair.b.wait(false, true);
        check_keyed_objects(pair.a, n, "A");
        check_keyed_objects(pair.b, n, "B");
        std::printf("    %-9s B's file %.1f MB, %.1f MB of it free\n", "", 
                    double(util::File(pair_dir + "/b.tessel").get_size()) / 1e6, double(pair.b.free_space()) / 1e6);
    }
    print_life("bound", bound);
    for (const auto& [kind, life] : {std::make_pair("plain", &plain), std::make_pair("unbound", &unbound),
                                     std::make_pair("bound", &bound)}) {
        double ratio = life->cpu_us.back() / life->cpu_us.front();
        double wall = life->wall_us.back() / life->wall_us.front();
        report.row(format("%zu keyed commits, %s: last tenth against the first", n, kind), format("%.2fx", ratio),
                   format("%.0f -> %.0f us (wall %.0f -> %.0f us, %.2fx); file %.1f MB, %.1f MB free",
                          life->cpu_us.front(), life->cpu_us.back(), life->wall_us.front(), life->wall_us.back(), wall,
                          double(life->file) / 1e6, double(life->free) / 1e6));
        if (life != &plain)
            report.bar(format("%s sync file, %zu keyed commits: last tenth within 1.5x the first (%.2fx)", kind, n,
                              ratio),
                       ratio <= 1.5);
    }
}

// --- The split trace, unpaced ---

// The whole editing trace split over A and B in batches of 100, A the even
// batches and B the odd ones, each writer committing as fast as it can while
// both sessions sync, nothing pacing either: the clock runs from the first
// commit until both hold the same text. `batched`: a commit per batch, as an
// editor that saves every 100 keystrokes, with both sessions on one client;
// else a commit per edit, each session on a client of its own. The quick
// sizes take the first edits only, and hold no bar.
void split_unpaced_case(const Sizes& sizes, const std::vector<Edit>& edits, Scratch& scratch, util::Logger& logger,
                        Report& report, bool full, bool batched)
{
    std::size_t n = full ? edits.size() : std::min(sizes.split_all, edits.size());
    const char* name = batched ? "split-batched" : "split-unpaced";
    if (batched)
        std::printf("\nThe editing trace split between A and B in batches of 100, a commit a batch, both sessions "
                    "on one client, both writing unpaced while syncing\n");
    else
        std::printf("\nThe editing trace split between A and B in batches of 100, both writing unpaced while "
                    "syncing\n");
    Pair pair(scratch.next(), logger, batched);
    auto start = Clock::now();
    write_split(pair, edits, n, nullptr, nullptr, batched);
    double written = seconds_since(start);
    pair.converge();
    double total = seconds_since(start);
    std::string text = text_of(pair.a);
    std::string text_b = text_of(pair.b);
    if (text != text_b) {
        auto at = std::mismatch(text.begin(), text.end(), text_b.begin(), text_b.end());
        throw std::runtime_error(format("%s: A's and B's texts differ (%zu and %zu characters, from %zu on)", name,
                                        text.size(), text_b.size(), std::size_t(at.first - text.begin())));
    }
    // Each batch is typed into a text that holds the other writer's batches
    // only as far as they have arrived, so the result is no copy of the
    // trace's text; but the trace writes far more than it erases.
    if (text.empty())
        throw std::runtime_error(format("%s: the converged text is empty", name));
    report.row(format("%zu edits over two unpaced writers%s, converged and equal", n,
                      batched ? ", a commit a batch, one client" : ""),
               format("%.3f s", total),
               format("written in %.3f s, %zu characters, %zu UPLOADs", written, text.size(),
                      pair.server.message_count("upload")));
    if (full && n == edits.size())
        report.bar(format("the whole trace (%zu edits) split over two unpaced writers%s converges, equal, in under "
                          "30 s (%.2f s)",
                          n, batched ? " (a commit a batch, one client)" : "", total),
                   total < 30);
}

// Every case a run may name alone.
const char* const case_names[] = {"commits",   "bulk",        "shared",        "trace",
                                  "split",     "messages",    "shared-list",   "split-all",
                                  "long-life", "trace-plain", "trace-unbound", "long-life-unbound",
                                  "long-life-keyed", "long-life-keyed-unbound", "split-unpaced",
                                  "split-batched"};

int usage(const char* program)
{
    std::fprintf(stderr, "usage: %s [quick|full] [case [size]]\n  cases:", program);
    for (const char* name : case_names)
        std::fprintf(stderr, " %s", name);
    std::fprintf(stderr, "\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    bool full = argc > 1 && std::strcmp(argv[1], "full") == 0;
    if (argc > 1 && !full && std::strcmp(argv[1], "quick") != 0)
        return usage(argv[0]);
    std::string only = argc > 2 ? argv[2] : "";
    // A misspelt case would otherwise run nothing and pass.
    if (!only.empty() && std::find(std::begin(case_names), std::end(case_names), only) == std::end(case_names)) {
        std::fprintf(stderr, "%s: unknown case \"%s\"\n", argv[0], only.c_str());
        return usage(argv[0]);
    }
    if (argc > 3 && (argv[3][0] < '1' || argv[3][0] > '9' || argv[3][std::strspn(argv[3], "0123456789")] != '\0')) {
        std::fprintf(stderr, "%s: the size \"%s\" is not a positive number\n", argv[0], argv[3]);
        return usage(argv[0]);
    }
    auto wanted = [&](const char* name) {
        return only.empty() || only == name;
    };
    Sizes sizes = full ? full_sizes : quick_sizes;
    if (argc > 3) {
        std::size_t n = std::strtoull(argv[3], nullptr, 10);
        sizes.commits = sizes.bulk = sizes.shared = sizes.split = {n};
        sizes.bound_commits = sizes.trace = sizes.message_bytes = sizes.split_all = n;
        sizes.shared_list = {n};
    }
    if (const char* samples = std::getenv("TESSEL_SYNC_BENCH_SAMPLES"))
        sizes.bulk_samples = std::max<std::size_t>(1, std::strtoull(samples, nullptr, 10));
    // Every file is opened without syncing to disk, the plain ones too.
    tessel::disable_sync_to_disk();
    util::StderrLogger logger(util::Logger::Level::error);
    Scratch scratch;
    Report report;
    std::printf("Sync end to end (%s sizes, %s server)\n", full ? "full" : "quick",
                merging_server() ? "a merging" : "the relaying");
    try {
        std::vector<Edit> edits;
        if (wanted("trace") || wanted("split") || wanted("split-all") || wanted("split-unpaced") ||
            wanted("split-batched") ||
            only == "trace-plain" || only == "trace-unbound")
            edits = read_trace(trace_path(), std::max({sizes.trace, sizes.split.back(), sizes.split_all}));
        if (wanted("commits"))
            commits_case(sizes, scratch, logger, report);
        if (wanted("bulk"))
            bulk_case(sizes, scratch, logger, report);
        if (wanted("shared"))
            shared_case(sizes, scratch, logger, report);
        if (wanted("trace"))
            trace_case(sizes, edits, scratch, logger, report);
        if (only == "trace-plain" || only == "trace-unbound")
            local_trace_case(sizes, edits, only == "trace-unbound", scratch, report);
        if (wanted("split"))
            split_case(sizes, edits, scratch, logger, report);
        if (wanted("messages"))
            messages_case(sizes, scratch, logger, report);
        if (wanted("shared-list"))
            shared_list_case(sizes, scratch, logger, report);
        if (wanted("split-all"))
            split_all_case(sizes, edits, scratch, logger, report);
        std::size_t life = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : full ? 100000 : 10000;
        if (wanted("long-life"))
            long_life_case(life, scratch, logger, report);
        if (only == "long-life-unbound")
            long_life_unbound_case(life, scratch);
        if (wanted("long-life-keyed"))
            long_life_keyed_case(life, scratch, logger, report);
        if (wanted("split-unpaced"))
            split_unpaced_case(sizes, edits, scratch, logger, report, full, false);
        if (wanted("split-batched"))
            split_unpaced_case(sizes, edits, scratch, logger, report, full, true);
        if (only == "long-life-keyed-unbound") {
            std::string path = scratch.next() + "/unbound.tessel";
            Peer peer(path, true);
            make_keyed_schema(peer);
            print_life("unbound", live(peer, path, life, add_keyed_object));
            check_keyed_objects(peer, life, "the unbound file");
        }
    }
    catch (const std::exception& e) {
        std::fprintf(stderr, "sync_bench: %s\n", e.what());
        // The cases finished before the failure still have their bars; the
        // run fails all the same.
        report.print_bars();
        std::printf("  (a case failed: %s; the bars above are those of the cases finished before it)\n", e.what());
        return 1;
    }
    report.print_bars();
    if (!full)
        std::printf("  (the bars on times of 10,000 commits or edits are checked at full sizes only)\n");
    return 0;
}
