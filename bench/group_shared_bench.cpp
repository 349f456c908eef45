// Tessel sessions against SQLite (WAL, synchronous=FULL) and LMDB on the same
// rows, in one directory on disk: a bulk insert in one write transaction, the
// latency of a durable one-row commit, point lookups by id, the sum of one
// column over all rows, the size of the file, and how the file grows while
// one reader holds an old snapshot.
//
// The durable commits of the engines take turns in one loop, beside a bare
// write and fdatasync of one page, so that every engine meets the same moments
// of a shared machine; each engine's syncs and size changes per commit are
// counted by the wrappers below.
//
// Usage: group_shared_bench [directory] [rows] [growth commits]

#include <tessel/column.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/history.hpp>
#include <tessel/table.hpp>
#include <tessel/util/file.hpp>

#include <support/session_support.hpp>

#include "bench_peers.hpp"
#include "bench_rows.hpp"

#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <cstdarg>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// What the engines ask of the file system, counted. The peers are shared
// libraries: the executable's definitions take their calls too.
struct FileCalls {
    // The counters are atomic because the wrappers may be entered from whatever thread makes the
    // call. They run on from program start and are not reset, so a user takes the difference
    // between two readings, as Committer::run does.
    std::atomic<long> fdatasync{0};
    std::atomic<long> fsync{0};
    std::atomic<long> msync{0};
    std::atomic<long> sync_write{0}; // a write to a descriptor opened O_DSYNC or O_SYNC
    std::atomic<long> resize{0};     // ftruncate and fallocate
    std::atomic<long> sync_ns{0};    // spent waiting in the syncs
    long syncs() const
    {
        // Adds up four separate loads, so the total is exact only while no sync is in progress on
        // another thread. Resizes stay out of it, as they are reported in a column of their own.
        return fdatasync + fsync + msync + sync_write;
    }
};
// Written by the wrappers below and read by Committer::run, which is how syncs made deep inside an
// engine are charged to the commit that caused them.
FileCalls g_calls;
// The time of each sync since the last commit began, in order.
std::vector<long> g_each_sync_ns;
// A descriptor numbered 4096 or higher is not tracked: its writes go through uncounted, whatever
// flags it was opened with.
constexpr int max_tracked_fd = 4096;
// Indexed by descriptor number and filled in by open. Static storage starts out false, so
// descriptors that existed before any open, such as standard output, count as ordinary ones.
std::atomic<bool> g_sync_fd[max_tracked_fd];

// The range test comes before the index, so a descriptor of -1 from a failed open is answered with
// false and goes on to the kernel, which reports the error.
bool is_sync_fd(int fd)
{
    return fd >= 0 && fd < max_tracked_fd && g_sync_fd[fd].load(std::memory_order_relaxed);
}

// Monotonic time, so a step of the wall clock during a sync cannot make its duration negative or
// too long.
long now_ns()
{
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return long(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Runs a call that waits for the disk, counting it and its time.
template <class F>
auto timed_sync(std::atomic<long>& counter, F call)
{
    // Counted before the call and whatever it returns, so a sync that fails still counts as one
    // and still adds its time.
    ++counter;
    long start = now_ns();
    auto r = call();
    long ns = now_ns() - start;
    // The same duration is kept twice: in a running total, from which a commit's whole waiting
    // time is taken, and in a list, which keeps apart the first and second sync of one commit.
    g_calls.sync_ns += ns;
    g_each_sync_ns.push_back(ns);
    // The type of r follows the call, so one template serves the syncs that return int and the
    // writes that return ssize_t.
    return r;
}

} // namespace

// Takes the place of the C library's open and enters the kernel directly; calling open by name
// here would come back to this function. Its added work is to note whether writes to the new
// descriptor will wait for the disk.
extern "C" int open(const char* path, int flags, ...)
{
    // Stays 0 when the caller passes no mode, which the kernel ignores unless the call creates a
    // file.
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = mode_t(va_arg(args, int));
        va_end(args);
    }
    // With AT_FDCWD a relative path is resolved against the working directory, just as plain open
    // does.
    int fd = int(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
    // Stored on each successful open, false as well as true, because the kernel reuses descriptor
    // numbers: a number that once belonged to an O_DSYNC file must not keep its mark. O_SYNC
    // contains the O_DSYNC bit on Linux, so the one test covers both flags.
    if (fd >= 0 && fd < max_tracked_fd)
        g_sync_fd[fd].store((flags & O_DSYNC) != 0, std::memory_order_relaxed);
    return fd;
}

// On a descriptor marked by open the write itself waits for the disk, so it is timed and counted
// as a sync. On others it passes straight through, and the durability cost shows up in a later
// fdatasync or fsync.
extern "C" ssize_t pwrite(int fd, const void* data, size_t size, off_t offset)
{
    auto call = [&] { return ssize_t(::syscall(SYS_pwrite64, fd, data, size, offset)); };
    return is_sync_fd(fd) ? timed_sync(g_calls.sync_write, call) : call();
}

// Follows the same rule as pwrite. Without it, an engine that appends to an O_DSYNC file with
// plain writes would seem to sync less often than it does.
extern "C" ssize_t write(int fd, const void* data, size_t size)
{
    auto call = [&] { return ssize_t(::syscall(SYS_write, fd, data, size)); };
    return is_sync_fd(fd) ? timed_sync(g_calls.sync_write, call) : call();
}

extern "C" int fdatasync(int fd)
{
    return timed_sync(g_calls.fdatasync, [&] { return int(::syscall(SYS_fdatasync, fd)); });
}

extern "C" int fsync(int fd)
{
    return timed_sync(g_calls.fsync, [&] { return int(::syscall(SYS_fsync, fd)); });
}

// Only MS_SYNC waits for the pages to reach the disk. With MS_ASYNC the call returns at once, so
// counting it would overstate the syncs per commit.
extern "C" int msync(void* addr, size_t length, int flags)
{
    auto call = [&] { return int(::syscall(SYS_msync, addr, length, flags)); };
    return (flags & MS_SYNC) ? timed_sync(g_calls.msync, call) : call();
}

// Counted but not timed: a resize is part of what the report calls the time besides the syncs.
extern "C" int ftruncate(int fd, off_t length)
{
    ++g_calls.resize;
    return int(::syscall(SYS_ftruncate, fd, length));
}

// Libraries built for large files may call this name instead of ftruncate. Both end in the same
// system call, so both need a wrapper for the count to be complete.
extern "C" int ftruncate64(int fd, off_t length)
{
    ++g_calls.resize;
    return int(::syscall(SYS_ftruncate, fd, length));
}

extern "C" int fallocate(int fd, int mode, off_t offset, off_t len)
{
    ++g_calls.resize;
    return int(::syscall(SYS_fallocate, fd, mode, offset, len));
}

extern "C" int fallocate64(int fd, int mode, off_t offset, off_t len)
{
    ++g_calls.resize;
    return int(::syscall(SYS_fallocate, fd, mode, offset, len));
}

// Unlike fallocate, this function returns the error number itself instead of -1. On a full disk
// the system call gives -1 with errno set to ENOSPC, and the caller receives ENOSPC.
extern "C" int posix_fallocate(int fd, off_t offset, off_t len)
{
    ++g_calls.resize;
    return int(::syscall(SYS_fallocate, fd, 0, offset, len)) == 0 ? 0 : errno;
}

extern "C" int posix_fallocate64(int fd, off_t offset, off_t len)
{
    ++g_calls.resize;
    return int(::syscall(SYS_fallocate, fd, 0, offset, len)) == 0 ? 0 : errno;
}

namespace {

using namespace tessel;
using Clock = std::chrono::steady_clock;

// Measured commits per engine: 41 passes of the order below, each engine
// committing five times a pass.
constexpr int num_commits = 205;
// The same number for each engine; the time of the whole loop is divided by it to give the time of
// one lookup.
constexpr int num_lookups = 100000;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Gives 0 when the file cannot be examined, which lets SqliteEngine::close add the size of a log
// file that may no longer exist.
uint64_t file_size(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

using namespace tessel::bench;

// One engine's results, in seconds and bytes; print_row scales them for display. The engine's read
// and close fill in the lookup, sum and size fields, while main stores the insert and commit
// times. The sum is kept to check that the engines hold the same data.
struct Figures {
    double insert_s = 0;
    double commit_s = 0;
    double lookup_s = 0;
    double sum_s = 0;
    uint64_t file_bytes = 0;
    int64_t sum = 0;
};

// --- Durable one-row commits, taking turns ---

double thread_cpu_seconds()
{
    // This clock stands still while the thread sleeps in a sync, so it shows the work of a commit
    // without the wait for the disk. Work done by other threads is not in it.
    timespec ts;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// One engine's side of the commit loop: a durable commit of row `id`, its
// latencies and what it asked of the file system.
struct Committer {
    const char* name;
    std::function<void(int64_t id)> commit;
    std::vector<double> latencies = {};
    std::vector<double> cpu_times = {}; // this thread's, system time included
    std::vector<double> sync_times = {}; // waiting in syncs
    // Filled together, so entry i of both belongs to the same commit. They stay empty for an
    // engine whose commits do not make exactly two syncs.
    std::vector<double> first_syncs = {}, second_syncs = {}; // of commits that sync twice
    long syncs = 0; // fdatasync, fsync, synchronous msync and writes to O_DSYNC files
    long resizes = 0;

    // Reads the global counters before and after the commit and keeps the differences. This works
    // because the committers run one at a time: a sync by another engine in between would be
    // charged to this one.
    void run(int64_t id)
    {
        long syncs_before = g_calls.syncs();
        long resizes_before = g_calls.resize;
        long sync_ns_before = g_calls.sync_ns;
        double cpu0 = thread_cpu_seconds();
        // Must be emptied before each commit, since the test for exactly two syncs below looks at
        // the length of the list.
        g_each_sync_ns.clear();
        auto t0 = Clock::now();
        commit(id);
        // A commit with one sync, or with three, has no clear first and second half and is left
        // out of these two lists; it still counts in all the other figures.
        if (g_each_sync_ns.size() == 2) {
            first_syncs.push_back(double(g_each_sync_ns[0]) * 1e-9);
            second_syncs.push_back(double(g_each_sync_ns[1]) * 1e-9);
        }
        latencies.push_back(seconds_since(t0));
        cpu_times.push_back(thread_cpu_seconds() - cpu0);
        sync_times.push_back(double(g_calls.sync_ns - sync_ns_before) * 1e-9);
        syncs += g_calls.syncs() - syncs_before;
        resizes += g_calls.resize - resizes_before;
    }
};

// The order in which the committers take turns: a closed walk through every
// ordered pair of distinct committers once (an Euler circuit of the complete
// directed graph), repeated. Each committer then follows each other one
// equally often, also across passes: a sync that follows a commit which wrote
// without syncing is the slower one, and any order in which one engine
// follows that commit more often than another charges the cost to it.
std::vector<size_t> balanced_order(size_t n)
{
    // next[a] holds the committers that a has yet to be followed by, in falling order, so that
    // taking from the back yields the lowest first.
    std::vector<std::vector<size_t>> next(n);
    for (size_t a = 0; a < n; ++a) {
        for (size_t b = n; b-- > 0;) {
            if (b != a)
                next[a].push_back(b);
        }
    }
    // Walks along unused pairs until it is stuck, then backs up and writes down each dead end,
    // which splices detours into the circuit (Hierholzer's algorithm). For n = 3 the list comes
    // out as 0 2 1 2 0 1 0, seven entries for six pairs.
    std::vector<size_t> stack = {0}, circuit;
    while (!stack.empty()) {
        size_t v = stack.back();
        if (next[v].empty()) {
            circuit.push_back(v);
            stack.pop_back();
        }
        else {
            stack.push_back(next[v].back());
            next[v].pop_back();
        }
    }
    circuit.pop_back(); // the circuit closes on its start, which the next pass begins with
    // The walk is written down backwards. For n = 3 the result is 1 0 2 1 2 0: the pairs 1-0, 0-2,
    // 2-1, 1-2 and 2-0, with 0-1 made where one pass meets the next. Each committer appears n - 1
    // times.
    std::reverse(circuit.begin(), circuit.end());
    return circuit;
}

// Takes the vector by value, so sorting leaves the caller's samples in the order they were made,
// which the commit-by-commit subtraction in main relies on. It needs at least one sample and p
// above 0.
double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    // The nearest rank, turned into an index: for 205 samples and p = 0.9, 184.5 rounds up to 185
    // and the value at index 184 is returned. No interpolation takes place.
    size_t k = size_t(std::ceil(p * double(v.size()))) - 1;
    return v[std::min(k, v.size() - 1)];
}

// --- Tessel ---

using test::NoHistory;

struct TesselEngine {
    std::string path;
    std::unique_ptr<Replication> repl;
    // Holds a reference to *repl, so it must be destroyed first. Members are destroyed in reverse
    // order of declaration, which makes this order matter.
    std::unique_ptr<SharedGroup> sg;

    // With the in-file history, as the object store opens every database
    // that is not synchronised, or without history.
    TesselEngine(const std::string& dir, bool with_history, Durability durability = Durability::Full,
                 const char* name = nullptr)
        : path(dir + (name ? name : with_history ? "/tessel.db" : "/tessel-no-history.db"))
    {
        if (with_history)
            repl = make_in_file_history(path);
        else
            repl = std::make_unique<NoHistory>(path);
        sg = std::make_unique<SharedGroup>(*repl, SessionOptions(durability));
    }

    // The time covers filling the table, building the index and the commit. The other engines
    // order their rows by id as they insert, so the index belongs in the figure for a fair
    // comparison.
    double insert(int64_t rows)
    {
        auto start = Clock::now();
        Group& g = sg->begin_write();
        TableRef t = add_rows_table(g, rows);
        t->add_search_index(0);
        sg->commit();
        return seconds_since(start);
    }

    // The table is looked up again in each write transaction, and that lookup is part of the
    // measured commit.
    void commit_row(int64_t id)
    {
        Group& g = sg->begin_write();
        TableRef t = g.get_table("rows");
        set_row(*t, t->add_empty_row(), make_row(id));
        sg->commit();
    }

    // The caller passes the count after all commits, and ids run from 0 without gaps, so each
    // random id below that count is present. Lookups and sum run in one read transaction, as in
    // the other two engines.
    void read(int64_t rows, Figures& f)
    {
        Group& g = const_cast<Group&>(sg->begin_read());
        TableRef t = g.get_table("rows");
        // The casts are unchecked: columns 0 and 2, the id and the score, must remain integer
        // columns for this to be valid.
        auto& ids = static_cast<const IntegerColumn&>(t->get_column_base(0));
        auto& scores = static_cast<const IntegerColumn&>(t->get_column_base(2));
        // A fixed seed, the same in all three read methods, so that the engines look up the same
        // ids in the same order.
        std::mt19937_64 rng(7);
        int64_t found = 0;
        auto start = Clock::now();
        for (int i = 0; i < num_lookups; ++i) {
            size_t row = ids.find_first(int64_t(rng() % uint64_t(rows)));
            found += scores.get(row);
        }
        f.lookup_s = seconds_since(start) / num_lookups;
        // Nothing else uses the total; without this the compiler could drop the lookups as dead
        // code.
        benchmark::DoNotOptimize(found);

        start = Clock::now();
        f.sum = scores.sum();
        f.sum_s = seconds_since(start);
        sg->end_read();
    }

    void close(Figures& f)
    {
        // Ends the session before the size is taken, so the figure is that of the closed file. The
        // engine cannot be used afterwards.
        sg.reset();
        f.file_bytes = file_size(path);
    }
};

// --- SQLite ---

struct SqliteEngine {
    std::string path;
    sqlite3* db = nullptr;
    // Prepared once and used by both insert and commit_row, so the cost of parsing the SQL is in
    // neither time.
    sqlite3_stmt* insert_stmt = nullptr;

    explicit SqliteEngine(const std::string& dir)
        : path(dir + "/sqlite.db")
    {
        check(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "sqlite3_open");
        sql(db, "PRAGMA journal_mode=WAL");
        // In WAL mode FULL syncs the log at each commit. With NORMAL a commit could return before
        // it is durable, and the comparison with the other engines would not hold.
        sql(db, "PRAGMA synchronous=FULL");
        sql(db, "CREATE TABLE rows (id INTEGER PRIMARY KEY, name TEXT, score INTEGER, ratio REAL)");
        insert_stmt = prepare(db, "INSERT INTO rows VALUES (?, ?, ?, ?)", "prepare insert");
    }

    double insert(int64_t rows)
    {
        auto start = Clock::now();
        // Without the explicit transaction each row would be a transaction of its own, with a sync
        // apiece.
        sql(db, "BEGIN");
        for (int64_t i = 0; i < rows; ++i)
            insert_row(insert_stmt, make_row(i));
        sql(db, "COMMIT");
        return seconds_since(start);
    }

    // No BEGIN here: outside a transaction SQLite commits each statement by itself, so the single
    // insert is the durable one-row commit.
    void commit_row(int64_t id)
    {
        insert_row(insert_stmt, make_row(id));
    }

    void read(int64_t rows, Figures& f)
    {
        sqlite3_stmt* lookup = prepare(db, "SELECT score FROM rows WHERE id = ?", "prepare lookup");
        // Holds one read transaction over the lookups and the sum; otherwise each statement would
        // start and end its own, and the lookup time would include that.
        sql(db, "BEGIN");
        std::mt19937_64 rng(7);
        int64_t found = 0;
        auto start = Clock::now();
        for (int i = 0; i < num_lookups; ++i) {
            sqlite3_bind_int64(lookup, 1, int64_t(rng() % uint64_t(rows)));
            check(sqlite3_step(lookup) == SQLITE_ROW, "lookup");
            found += sqlite3_column_int64(lookup, 0);
            // A statement must be reset before it can be bound again; without this the bind of the
            // next round fails.
            sqlite3_reset(lookup);
        }
        f.lookup_s = seconds_since(start) / num_lookups;
        benchmark::DoNotOptimize(found);

        // Prepared before the clock starts, so the sum's time is that of execution alone. The
        // first step does the whole scan, since the query has a single result row.
        sqlite3_stmt* sum = prepare(db, "SELECT SUM(score) FROM rows", "prepare sum");
        start = Clock::now();
        check(sqlite3_step(sum) == SQLITE_ROW, "sum");
        f.sum = sqlite3_column_int64(sum, 0);
        f.sum_s = seconds_since(start);
        sql(db, "COMMIT");
        sqlite3_finalize(lookup);
        sqlite3_finalize(sum);
    }

    void close(Figures& f)
    {
        // sqlite3_close refuses to close a connection that still has unfinalised statements, so
        // this has to come first.
        sqlite3_finalize(insert_stmt);
        // Closing checkpoints the log into the database file.
        check(sqlite3_close(db) == SQLITE_OK, "sqlite3_close");
        // The log is normally removed when the last connection closes and then adds 0; if it is
        // still there, its bytes belong to the size.
        f.file_bytes = file_size(path) + file_size(path + "-wal");
    }
};

// --- LMDB ---

struct LmdbEngine {
    std::string path;
    MDB_dbi dbi;
    MDB_env* env;

    explicit LmdbEngine(const std::string& dir)
        : path(dir + "/lmdb")
        , env(open_lmdb(dir, dbi))
    {
    }

    // One write transaction for all rows. MDB_APPEND skips the search for the insert position and
    // demands keys in ascending order, which the rising ids provide as long as the encoded keys
    // sort as the numbers do.
    double insert(int64_t rows)
    {
        MDB_txn* txn = nullptr;
        auto start = Clock::now();
        lmdb(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
        for (int64_t i = 0; i < rows; ++i)
            lmdb_put(txn, dbi, make_row(i), MDB_APPEND);
        lmdb(mdb_txn_commit(txn), "mdb_txn_commit");
        return seconds_since(start);
    }

    // Appending is valid here too because the ids carry on from the last bulk row. An id at or
    // below the highest stored one would be refused.
    void commit_row(int64_t id)
    {
        MDB_txn* txn = nullptr;
        lmdb(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
        lmdb_put(txn, dbi, make_row(id), MDB_APPEND);
        lmdb(mdb_txn_commit(txn), "mdb_txn_commit");
    }

    void read(int64_t rows, Figures& f)
    {
        MDB_txn* txn = nullptr;
        lmdb(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
        std::mt19937_64 rng(7);
        int64_t found = 0;
        auto start = Clock::now();
        for (int i = 0; i < num_lookups; ++i) {
            unsigned char key_bytes[8];
            encode_key(int64_t(rng() % uint64_t(rows)), key_bytes);
            MDB_val key{8, key_bytes};
            MDB_val val;
            lmdb(mdb_get(txn, dbi, &key, &val), "mdb_get");
            uint16_t score;
            // Copied out instead of read through a cast pointer, since a value inside LMDB's map
            // need not be aligned. The score is expected in the first two bytes of the value.
            std::memcpy(&score, val.mv_data, 2);
            found += score;
        }
        f.lookup_s = seconds_since(start) / num_lookups;
        benchmark::DoNotOptimize(found);

        MDB_cursor* cursor = nullptr;
        start = Clock::now();
        lmdb(mdb_cursor_open(txn, dbi, &cursor), "mdb_cursor_open");
        MDB_val key, val;
        int64_t sum = 0;
        // Visits the whole value of each row in key order, as LMDB has no column to scan. The loop
        // stops at the first nonzero code, normally MDB_NOTFOUND after the last key; a scan cut
        // short would show in main's comparison of the sums.
        for (int rc = mdb_cursor_get(cursor, &key, &val, MDB_FIRST); rc == 0;
             rc = mdb_cursor_get(cursor, &key, &val, MDB_NEXT)) {
            uint16_t score;
            std::memcpy(&score, val.mv_data, 2);
            sum += score;
        }
        f.sum_s = seconds_since(start);
        f.sum = sum;
        // In a read-only transaction LMDB leaves cursors for the caller to close. The abort that
        // follows merely ends the snapshot, as there are no changes to lose.
        mdb_cursor_close(cursor);
        mdb_txn_abort(txn);
    }

    void close(Figures& f)
    {
        mdb_env_close(env);
        f.file_bytes = file_size(path + "/data.mdb");
    }
};

// --- The floor: one page rewritten in place and made durable ---

struct BareSync {
    std::string path;
    int fd;
    char block[4096];

    explicit BareSync(const std::string& dir)
        : path(dir + "/fdatasync.probe")
    {
        // Opened without O_DSYNC, so the writes pass through uncounted and each commit shows one
        // sync, the fdatasync.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        check(fd >= 0, "open probe");
        std::memset(block, 1, sizeof block);
        // An existing, allocated page: the sync then writes data only.
        check(::pwrite(fd, block, sizeof block, 0) == ssize_t(sizeof block), "pwrite probe");
        // Puts the new file's size and block allocation on disk now, so that the first measured
        // fdatasync does not have to pay for them.
        check(::fsync(fd) == 0, "fsync probe");
    }
    ~BareSync()
    {
        ::close(fd);
        ::unlink(path.c_str());
    }

    void commit(int64_t id)
    {
        // Changes the page a little each time; the offset stays 0, so the file does not grow.
        block[0] = char(id);
        check(::pwrite(fd, block, sizeof block, 0) == ssize_t(sizeof block), "pwrite probe");
        check(::fdatasync(fd) == 0, "fdatasync probe");
    }
};

// --- Growth under a pinned reader ---

// File sizes before the first one-row commit and after each checkpoint's number of them, with or without
// a reader that holds the snapshot from before the first of them. The commits
// do not sync: where the bytes go does not depend on it.
std::vector<uint64_t> growth_run(const std::string& dir, int64_t rows, bool pinned,
                                 const std::vector<int>& checkpoints)
{
    std::string name = pinned ? "/growth-pinned.db" : "/growth-free.db";
    std::vector<uint64_t> sizes;
    {
        TesselEngine e(dir, true, Durability::NoSync, name.c_str());
        e.insert(rows);
        // The snapshot of the insert holds its log in the history; the next
        // one only its own.
        e.commit_row(rows);
        // A second session on the same file, with a history object of its own, so its snapshot
        // stays where it is while the writer moves on.
        std::unique_ptr<Replication> reader_repl = make_in_file_history(e.path);
        SharedGroup reader(*reader_repl, SessionOptions(Durability::NoSync));
        // Taken after the two commits above and before the first counted one. Without pinning, the
        // reader's session is open all the same but holds no snapshot, so the two runs differ in
        // the snapshot alone.
        Group* snapshot = pinned ? &const_cast<Group&>(reader.begin_read()) : nullptr;
        sizes.push_back(file_size(e.path));
        int done = 0;
        // The checkpoints are running totals and must rise: for 1000, 5000 and 10000 the loop
        // commits 1,000, then 4,000, then 5,000 rows. The result has one more entry than the
        // checkpoints, the size at 0 commits coming first.
        for (int target : checkpoints) {
            for (; done < target; ++done)
                e.commit_row(rows + 1 + done);
            sizes.push_back(file_size(e.path));
        }
        if (snapshot) {
            // The snapshot must still show the bulk rows plus the one added before it was taken,
            // however many commits followed. If it had moved, the run would not have measured a
            // pinned reader.
            check(snapshot->get_table("rows")->size() == size_t(rows + 1), "the pinned reader moved");
            reader.end_read();
        }
    }
    // Runs after the block above has closed both sessions, so nothing holds the files open any
    // more.
    util::File::try_remove(dir + name);
    util::File::try_remove(dir + name + ".lock");
    util::try_remove_dir_recursive(dir + name + ".management");
    return sizes;
}

void print_row(const char* what, const char* unit, double scale, double tessel, double tessel_nh, double sqlite,
               double lmdb_value)
{
    // The scale applies to the four values but not to the ratios, where it would cancel out. A
    // ratio below 1 means the Tessel figure is the smaller one.
    std::printf("%-26s %11.3f %11.3f %11.3f %11.3f %s  T/SQLite %6.3f  T/LMDB %6.3f  (no history: %6.3f %6.3f)\n",
                what, tessel * scale, tessel_nh * scale, sqlite * scale, lmdb_value * scale, unit, tessel / sqlite,
                tessel / lmdb_value, tessel_nh / sqlite, tessel_nh / lmdb_value);
}

void verdict(const char* what, bool ok, bool ok_no_history)
{
    std::printf("  %-52s %-7s (no history: %s)\n", what, ok ? "met" : "MISSED", ok_no_history ? "met" : "MISSED");
}

void verdict(const char* what, bool ok)
{
    std::printf("  %-52s %s\n", what, ok ? "met" : "MISSED");
}

// A whole decimal number from min to max, or -1.
long long parse_count(const char* text, long long min, long long max)
{
    char* end = nullptr;
    // strtoll reports overflow through errno and leaves it alone on success, so an old value has
    // to be cleared first.
    errno = 0;
    long long value = std::strtoll(text, &end, 10);
    // Text with no digits leaves end at the start, and text such as 12x leaves it at the x; both
    // are refused. The result -1 is unambiguous because the callers' minimums are 0 and 1.
    if (errno != 0 || end == text || *end != '\0' || value < min || value > max)
        return -1;
    return value;
}

} // namespace

int main(int argc, char** argv)
{
    long long rows_arg = argc > 2 ? parse_count(argv[2], 1, 100000000) : 1000000;
    long long growth_arg = argc > 3 ? parse_count(argv[3], 0, 10000000) : 10000;
    // A first argument that begins with a dash is taken as a request for help, not as a directory
    // name, and an empty one is refused.
    if (argc > 4 || (argc > 1 && (argv[1][0] == '-' || argv[1][0] == '\0')) || rows_arg < 0 || growth_arg < 0) {
        std::fprintf(stderr, "usage: group_shared_bench [directory] [rows, 1 or more] [growth commits, 0 or more]\n");
        return 2;
    }
    try {
        std::string dir = argc > 1 ? argv[1] : tessel::util::make_temp_dir();
        int64_t rows = rows_arg;
        // Fits an int, as parse_count has capped it at 10,000,000.
        int growth_commits = int(growth_arg);
        std::printf("%lld rows in %s\n", static_cast<long long>(rows), dir.c_str());

        // In order: Tessel with history, Tessel without, SQLite and LMDB.
        Figures t, n, s, l;
        {
            TesselEngine te(dir, true);
            TesselEngine ne(dir, false);
            // Does the same work as the first engine but without syncing. It takes turns in the
            // commit loop and has no column in the final table.
            TesselEngine cpu(dir, true, Durability::NoSync, "/tessel-no-sync.db");
            SqliteEngine se(dir);
            LmdbEngine le(dir);
            BareSync floor(dir);
            t.insert_s = te.insert(rows);
            n.insert_s = ne.insert(rows);
            cpu.insert(rows);
            s.insert_s = se.insert(rows);
            l.insert_s = le.insert(rows);

            // The positions matter: the medians are picked out further down by index, 0 to 3 for
            // the engines and 4 for the bare sync, so a new entry belongs at the end.
            Committer committers[] = {
                {"Tessel", [&](int64_t id) { te.commit_row(id); }},
                {"Tessel, no history", [&](int64_t id) { ne.commit_row(id); }},
                {"SQLite WAL FULL", [&](int64_t id) { se.commit_row(id); }},
                {"LMDB", [&](int64_t id) { le.commit_row(id); }},
                {"bare write+fdatasync", [&](int64_t id) { floor.commit(id); }},
                // What a commit costs besides its syncs.
                {"Tessel, not synced", [&](int64_t id) { cpu.commit_row(id); }},
            };
            // The first passes warm caches and let the free lists settle.
            const std::vector<size_t> order = balanced_order(std::size(committers));
            // With six committers the order has 30 turns, so each commits 5 times a pass.
            const size_t per_pass = order.size() / std::size(committers);
            const int warm_up_passes = 4;
            // 205 / 5 gives 41 measured passes, 45 with the warm-up.
            const int passes = warm_up_passes + int(num_commits / per_pass);
            // A remainder would be dropped by the division above, and the syncs and resizes per
            // commit, which are divided by num_commits, would come out too low.
            check(num_commits % per_pass == 0, "the measured commits fill whole passes");
            // The bulk insert used ids 0 to rows - 1, so each engine goes on from rows with a
            // counter of its own.
            std::vector<int64_t> next_id(std::size(committers), rows);
            for (int pass = 0; pass < passes; ++pass) {
                // Only the figures of the warm-up are thrown away. Its rows stay in the tables, so
                // the ids run on and the reads below must count them.
                if (pass == warm_up_passes) {
                    for (Committer& c : committers) {
                        c.latencies.clear();
                        c.cpu_times.clear();
                        c.sync_times.clear();
                        c.first_syncs.clear();
                        c.second_syncs.clear();
                        c.syncs = c.resizes = 0;
                    }
                }
                for (size_t k : order)
                    committers[k].run(next_id[k]++);
            }
            // Equal counters mean equal tables, which lets total_rows, taken from the first one,
            // stand for all the engines.
            for (int64_t id : next_id)
                check(id == next_id[0], "every engine committed as often");
            std::printf("\n%-26s %11s %11s %11s %11s %11s %13s %15s   (%d passes of an order in which each follows each other once)\n",
                        "durable one-row commit", "median us", "p90 us", "in syncs us", "besides us", "cpu us",
                        "syncs/commit", "resizes/commit", passes - warm_up_passes);
            for (const Committer& c : committers) {
                // The subtraction is made commit by commit and the median taken afterwards; the
                // difference of the two medians would in general be another number.
                std::vector<double> besides(c.latencies.size());
                for (size_t i = 0; i < besides.size(); ++i)
                    besides[i] = c.latencies[i] - c.sync_times[i];
                std::printf("%-26s %11.1f %11.1f %11.1f %11.1f %11.1f %13.2f %15.2f\n", c.name,
                            median(c.latencies) * 1e6, percentile(c.latencies, 0.9) * 1e6,
                            median(c.sync_times) * 1e6, median(besides) * 1e6, median(c.cpu_times) * 1e6,
                            double(c.syncs) / num_commits, double(c.resizes) / num_commits);
            }
            std::printf("(medians; in syncs: waiting in fdatasync, fsync, synchronous msync and writes to O_DSYNC "
                        "files, LMDB's second sync being one; besides: the rest of the commit's time; cpu: the "
                        "committing thread's time, system time included)\n");
            std::printf("the two syncs apart, median us (the first makes the data durable, the second the switch "
                        "to it):");
            for (const Committer& c : committers) {
                if (!c.first_syncs.empty())
                    std::printf("  %s %.1f + %.1f;", c.name, median(c.first_syncs) * 1e6, median(c.second_syncs) * 1e6);
            }
            std::printf("\n");
            t.commit_s = median(committers[0].latencies);
            n.commit_s = median(committers[1].latencies);
            s.commit_s = median(committers[2].latencies);
            l.commit_s = median(committers[3].latencies);
            double floor_s = median(committers[4].latencies);

            // The bulk rows and 225 commits each, warm-up included: 1,000,225 at the default
            // count.
            int64_t total_rows = next_id[0];
            te.read(total_rows, t);
            ne.read(total_rows, n);
            se.read(total_rows, s);
            le.read(total_rows, l);
            // Guards the comparison itself: an engine that lost rows or stopped a scan early would
            // look faster than it is.
            check(t.sum == s.sum && t.sum == l.sum && n.sum == s.sum, "the engines disagree about the sum");
            // Closing comes after the reads and before the table is printed, since it is what
            // fills in the file sizes.
            te.close(t);
            ne.close(n);
            se.close(s);
            le.close(l);

            std::printf("\n%-26s %11s %11s %11s %11s\n", "", "Tessel", "no history", "SQLite", "LMDB");
            print_row("insert, one transaction", "s ", 1, t.insert_s, n.insert_s, s.insert_s, l.insert_s);
            print_row("durable one-row commit", "us", 1e6, t.commit_s, n.commit_s, s.commit_s, l.commit_s);
            print_row("point lookup by id", "us", 1e6, t.lookup_s, n.lookup_s, s.lookup_s, l.lookup_s);
            print_row("sum of score", "ms", 1e3, t.sum_s, n.sum_s, s.sum_s, l.sum_s);
            print_row("file size", "MB", 1e-6, double(t.file_bytes), double(n.file_bytes), double(s.file_bytes),
                      double(l.file_bytes));
            std::printf("%-26s %11.3f us\n\n", "bare write+fdatasync", floor_s * 1e6);

            // Judges one Tessel variant against the same SQLite, LMDB and bare sync figures. The
            // entries must stay in the order of the names below, the five bars first and then the
            // three goals.
            auto bars = [&](const Figures& x) {
                return std::vector<bool>{x.insert_s <= s.insert_s,
                                         x.commit_s <= 1.2 * l.commit_s,
                                         x.commit_s <= 2 * floor_s + 50e-6,
                                         double(x.file_bytes) <= 1.5 * double(s.file_bytes),
                                         x.sum_s * 20 <= s.sum_s,
                                         x.insert_s <= l.insert_s,
                                         x.file_bytes <= s.file_bytes,
                                         x.sum_s * 40 <= s.sum_s};
            };
            std::vector<bool> bt = bars(t), bn = bars(n);
            const char* names[] = {"insert <= SQLite's time",
                                   "durable commit <= 1.2 x LMDB's (same rounds)",
                                   "durable commit <= two bare syncs + 50 us",
                                   "file <= 1.5 x SQLite's size",
                                   "sum >= 20 x faster than SQLite",
                                   "insert <= LMDB's time",
                                   "file <= SQLite's size",
                                   "sum >= 40 x faster than SQLite"};
            for (size_t i = 0; i < 8; ++i) {
                if (i == 0)
                    std::printf("bars:\n");
                // The goals start at index 5, so a bar added to the lists moves this number and
                // the loop's end as well.
                if (i == 5)
                    std::printf("goals:\n");
                verdict(names[i], bt[i], bn[i]);
            }
        }

        if (growth_commits > 0) {
            std::vector<int> checkpoints;
            for (int c : {1000, 5000, 10000}) {
                // Strictly below, because the requested count is added after the loop: 10,000
                // gives 1000, 5000, 10000 without a repeat, and 3,000 gives 1000, 3000.
                if (c < growth_commits)
                    checkpoints.push_back(c);
            }
            checkpoints.push_back(growth_commits);
            std::vector<uint64_t> pinned = growth_run(dir, rows, true, checkpoints);
            std::vector<uint64_t> free = growth_run(dir, rows, false, checkpoints);
            std::printf("\none-row commits with one reader pinned before the first, against none\n");
            std::printf("%10s %14s %14s %16s %16s %14s\n", "commits", "pinned MB", "no reader MB",
                        "pinned KB/commit", "no reader KB/c", "difference MB");
            std::printf("%10d %14.3f %14.3f\n", 0, double(pinned[0]) / 1e6, double(free[0]) / 1e6);
            double first_rate = 0, last_rate = 0;
            for (size_t i = 0; i < checkpoints.size(); ++i) {
                // The sizes are one entry ahead of the checkpoints, so interval i runs from
                // pinned[i] to pinned[i + 1], and the first one starts at 0 commits.
                int from = i == 0 ? 0 : checkpoints[i - 1];
                int commits = checkpoints[i];
                double rate = double(pinned[i + 1] - pinned[i]) / (commits - from) / 1e3;
                double rate_free = double(free[i + 1] - free[i]) / (commits - from) / 1e3;
                std::printf("%10d %14.3f %14.3f %16.3f %16.3f %14.3f\n", commits, double(pinned[i + 1]) / 1e6,
                            double(free[i + 1]) / 1e6, rate, rate_free,
                            (double(pinned[i + 1]) - double(free[i + 1])) / 1e6);
                // The first interval is not used for comparison. At the default count the one from
                // 1,000 to 5,000 commits is set against the last, from 5,000 to 10,000.
                if (i == 1)
                    first_rate = rate;
                last_rate = rate;
            }
            std::printf("  (KB per commit since the row before; the file grows in steps of an eighth or so)\n");
            double diff_mb = (double(pinned.back()) - double(free.back())) / 1e6;
            std::printf("bars:\n");
            // With fewer than three checkpoints there are not enough intervals to compare, and the
            // bar counts as met. The rates are in KB, so the added 1 is the 1 KB of slack.
            verdict("growth per commit does not rise (last interval <= 1.5 x the one before, + 1 KB)",
                    checkpoints.size() < 3 || last_rate <= 1.5 * first_rate + 1);
            // An absolute size makes sense only for the count it was set for, so other counts skip
            // this bar.
            if (growth_commits == 10000)
                verdict("file after 10,000 commits with a pinned reader <= 120 MB", pinned.back() <= 120000000);
            std::printf("goals:\n");
            verdict("pinned reader's file <= 4 MB above the file without one", diff_mb <= 4);
        }
        // A directory named by the user is left in place, with the engines' databases in it; the
        // temporary one made above is removed.
        if (argc <= 1)
            tessel::util::try_remove_dir_recursive(dir);
    }
    catch (const std::exception& e) {
        std::fprintf(stderr, "group_shared_bench: %s\n", e.what());
        return 1;
    }
    // A missed bar is printed but does not change the exit status: 1 stands for an exception and 2
    // for bad arguments.
    return 0;
}
