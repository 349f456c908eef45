// Tessel sessions against SQLite (WAL, synchronous=FULL) and LMDB on the same
// rows, in one directory on disk: a bulk insert in one write transaction, the
// latency of a durable one-row commit, point lookups by id, the sum of one
// column over all rows, and the size of the file. Prints each figure, the
// ratio Tessel/peer, the bars and goals, and the median of a bare fdatasync.
//
// Usage: group_shared_bench [directory] [rows]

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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace tessel;
using Clock = std::chrono::steady_clock;

constexpr int num_commits = 101;
constexpr int num_lookups = 100000;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

uint64_t file_size(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

using namespace tessel::bench;

struct Figures {
    double insert_s = 0;
    double commit_s = 0;
    double lookup_s = 0;
    double sum_s = 0;
    uint64_t file_bytes = 0;
    int64_t sum = 0;
};

// --- Tessel ---

using test::NoHistory;

// With the in-file history, as the object store opens every database that
// is not synchronised, or without history.
Figures run_tessel(const std::string& dir, int64_t rows, bool with_history)
{
    Figures f;
    std::string path = dir + (with_history ? "/tessel.db" : "/tessel-no-history.db");
    std::unique_ptr<Replication> repl;
    if (with_history)
        repl = make_in_file_history(path);
    else
        repl = std::make_unique<NoHistory>(path);
    {
        SharedGroup sg(*repl, SessionOptions(Durability::Full));
        auto start = Clock::now();
        {
            Group& g = sg.begin_write();
            TableRef t = add_rows_table(g, rows);
            t->add_search_index(0);
            sg.commit();
        }
        f.insert_s = seconds_since(start);

        std::vector<double> latencies;
        for (int i = 0; i < num_commits; ++i) {
            auto t0 = Clock::now();
            Group& g = sg.begin_write();
            TableRef t = g.get_table("rows");
            set_row(*t, t->add_empty_row(), make_row(rows + i));
            sg.commit();
            latencies.push_back(seconds_since(t0));
        }
        f.commit_s = median(latencies);

        Group& g = const_cast<Group&>(sg.begin_read());
        TableRef t = g.get_table("rows");
        auto& ids = static_cast<const IntegerColumn&>(t->get_column_base(0));
        auto& scores = static_cast<const IntegerColumn&>(t->get_column_base(2));
        std::mt19937_64 rng(7);
        int64_t found = 0;
        start = Clock::now();
        for (int i = 0; i < num_lookups; ++i) {
            size_t row = ids.find_first(int64_t(rng() % uint64_t(rows)));
            found += scores.get(row);
        }
        f.lookup_s = seconds_since(start) / num_lookups;
        benchmark::DoNotOptimize(found);

        start = Clock::now();
        f.sum = scores.sum();
        f.sum_s = seconds_since(start);
        sg.end_read();
    }
    f.file_bytes = file_size(path);
    return f;
}

// --- SQLite ---

Figures run_sqlite(const std::string& dir, int64_t rows)
{
    Figures f;
    std::string path = dir + "/sqlite.db";
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "sqlite3_open");
    sql(db, "PRAGMA journal_mode=WAL");
    sql(db, "PRAGMA synchronous=FULL");
    sql(db, "CREATE TABLE rows (id INTEGER PRIMARY KEY, name TEXT, score INTEGER, ratio REAL)");
    sqlite3_stmt* insert = prepare(db, "INSERT INTO rows VALUES (?, ?, ?, ?)", "prepare insert");
    auto start = Clock::now();
    sql(db, "BEGIN");
    for (int64_t i = 0; i < rows; ++i)
        insert_row(insert, make_row(i));
    sql(db, "COMMIT");
    f.insert_s = seconds_since(start);

    std::vector<double> latencies;
    for (int i = 0; i < num_commits; ++i) {
        auto t0 = Clock::now();
        insert_row(insert, make_row(rows + i));
        latencies.push_back(seconds_since(t0));
    }
    f.commit_s = median(latencies);

    sqlite3_stmt* lookup = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT score FROM rows WHERE id = ?", -1, &lookup, nullptr) == SQLITE_OK,
          "prepare lookup");
    sql(db, "BEGIN");
    std::mt19937_64 rng(7);
    int64_t found = 0;
    start = Clock::now();
    for (int i = 0; i < num_lookups; ++i) {
        sqlite3_bind_int64(lookup, 1, int64_t(rng() % uint64_t(rows)));
        check(sqlite3_step(lookup) == SQLITE_ROW, "lookup");
        found += sqlite3_column_int64(lookup, 0);
        sqlite3_reset(lookup);
    }
    f.lookup_s = seconds_since(start) / num_lookups;
    benchmark::DoNotOptimize(found);

    sqlite3_stmt* sum = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT SUM(score) FROM rows", -1, &sum, nullptr) == SQLITE_OK, "prepare sum");
    start = Clock::now();
    check(sqlite3_step(sum) == SQLITE_ROW, "sum");
    f.sum = sqlite3_column_int64(sum, 0);
    f.sum_s = seconds_since(start);
    sql(db, "COMMIT");

    sqlite3_finalize(insert);
    sqlite3_finalize(lookup);
    sqlite3_finalize(sum);
    // Closing checkpoints the log into the database file.
    check(sqlite3_close(db) == SQLITE_OK, "sqlite3_close");
    f.file_bytes = file_size(path) + file_size(path + "-wal");
    return f;
}

// --- LMDB ---

Figures run_lmdb(const std::string& dir, int64_t rows)
{
    Figures f;
    std::string path = dir + "/lmdb";
    MDB_dbi dbi;
    MDB_env* env = open_lmdb(dir, dbi);
    MDB_txn* txn = nullptr;

    auto start = Clock::now();
    lmdb(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
    for (int64_t i = 0; i < rows; ++i)
        lmdb_put(txn, dbi, make_row(i), MDB_APPEND);
    lmdb(mdb_txn_commit(txn), "mdb_txn_commit");
    f.insert_s = seconds_since(start);

    std::vector<double> latencies;
    for (int i = 0; i < num_commits; ++i) {
        auto t0 = Clock::now();
        lmdb(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
        lmdb_put(txn, dbi, make_row(rows + i), MDB_APPEND);
        lmdb(mdb_txn_commit(txn), "mdb_txn_commit");
        latencies.push_back(seconds_since(t0));
    }
    f.commit_s = median(latencies);

    lmdb(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
    std::mt19937_64 rng(7);
    int64_t found = 0;
    start = Clock::now();
    for (int i = 0; i < num_lookups; ++i) {
        unsigned char key_bytes[8];
        encode_key(int64_t(rng() % uint64_t(rows)), key_bytes);
        MDB_val key{8, key_bytes};
        MDB_val val;
        lmdb(mdb_get(txn, dbi, &key, &val), "mdb_get");
        uint16_t score;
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
    for (int rc = mdb_cursor_get(cursor, &key, &val, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cursor, &key, &val, MDB_NEXT)) {
        uint16_t score;
        std::memcpy(&score, val.mv_data, 2);
        sum += score;
    }
    f.sum_s = seconds_since(start);
    f.sum = sum;
    mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
    mdb_env_close(env);
    f.file_bytes = file_size(path + "/data.mdb");
    return f;
}

double bare_fdatasync_median(const std::string& dir)
{
    std::string path = dir + "/fdatasync.probe";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    check(fd >= 0, "open probe");
    char block[4096] = {1};
    std::vector<double> times;
    for (int i = 0; i < 101; ++i) {
        check(::pwrite(fd, block, sizeof block, 0) == ssize_t(sizeof block), "pwrite probe");
        auto t0 = Clock::now();
        check(::fdatasync(fd) == 0, "fdatasync probe");
        times.push_back(seconds_since(t0));
    }
    ::close(fd);
    ::unlink(path.c_str());
    return median(times);
}

void print_row(const char* what, const char* unit, double scale, double tessel, double tessel_nh, double sqlite,
               double lmdb_value)
{
    std::printf("%-26s %11.3f %11.3f %11.3f %11.3f %s  T/SQLite %6.3f  T/LMDB %6.3f  (no history: %6.3f %6.3f)\n",
                what, tessel * scale, tessel_nh * scale, sqlite * scale, lmdb_value * scale, unit, tessel / sqlite,
                tessel / lmdb_value, tessel_nh / sqlite, tessel_nh / lmdb_value);
}

void verdict(const char* what, bool ok, bool ok_no_history)
{
    std::printf("  %-46s %-7s (no history: %s)\n", what, ok ? "met" : "MISSED", ok_no_history ? "met" : "MISSED");
}

} // namespace

int main(int argc, char** argv)
{
    try {
        std::string dir = argc > 1 ? argv[1] : tessel::util::make_temp_dir();
        int64_t rows = argc > 2 ? std::atoll(argv[2]) : 1000000;
        std::printf("%lld rows in %s\n", static_cast<long long>(rows), dir.c_str());

        double fdatasync_s = bare_fdatasync_median(dir);
        Figures t = run_tessel(dir, rows, true);
        Figures n = run_tessel(dir, rows, false);
        Figures s = run_sqlite(dir, rows);
        Figures l = run_lmdb(dir, rows);
        check(t.sum == s.sum && t.sum == l.sum && n.sum == s.sum, "the engines disagree about the sum");

        std::printf("\n%-26s %11s %11s %11s %11s\n", "", "Tessel", "no history", "SQLite", "LMDB");
        print_row("insert, one transaction", "s ", 1, t.insert_s, n.insert_s, s.insert_s, l.insert_s);
        print_row("durable one-row commit", "us", 1e6, t.commit_s, n.commit_s, s.commit_s, l.commit_s);
        print_row("point lookup by id", "us", 1e6, t.lookup_s, n.lookup_s, s.lookup_s, l.lookup_s);
        print_row("sum of score", "ms", 1e3, t.sum_s, n.sum_s, s.sum_s, l.sum_s);
        print_row("file size", "MB", 1e-6, double(t.file_bytes), double(n.file_bytes), double(s.file_bytes),
                  double(l.file_bytes));
        std::printf("%-26s %11.3f us\n\n", "bare fdatasync (median)", fdatasync_s * 1e6);

        auto bars = [&](const Figures& x) {
            return std::vector<bool>{x.insert_s <= s.insert_s, x.commit_s <= l.commit_s,
                                     double(x.file_bytes) <= 1.5 * double(s.file_bytes), x.sum_s * 20 <= s.sum_s,
                                     x.insert_s <= l.insert_s, x.commit_s <= 2 * fdatasync_s + 50e-6,
                                     x.file_bytes <= s.file_bytes, x.sum_s * 40 <= s.sum_s};
        };
        std::vector<bool> bt = bars(t), bn = bars(n);
        const char* names[] = {"insert <= SQLite's time", "durable commit <= LMDB's latency",
                               "file <= 1.5 x SQLite's size", "sum >= 20 x faster than SQLite",
                               "insert <= LMDB's time", "commit <= two bare fdatasyncs + 50 us",
                               "file <= SQLite's size", "sum >= 40 x faster than SQLite"};
        for (size_t i = 0; i < 8; ++i) {
            if (i == 0)
                std::printf("bars:\n");
            if (i == 4)
                std::printf("goals:\n");
            verdict(names[i], bt[i], bn[i]);
        }
        if (argc <= 1)
            tessel::util::try_remove_dir_recursive(dir);
    }
    catch (const std::exception& e) {
        std::fprintf(stderr, "group_shared_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
