// Queries over the session benchmark's rows, in Tessel, SQLite and LMDB:
//   count(score > 500) through a Query;
//   sum(score) where ratio < 0.25 (a quarter of the rows), through the
//   query's search loop with the sum action and score as the source column
//   (the query has no public sum).
// SQLite runs the same SQL on a warm page cache; LMDB scans with a cursor and
// decodes each value. All three results must agree. Prints the median of
// several runs of each, Tessel's ratio to each peer, and the bar and goal.
//
// Usage: query_bench [directory] [rows]

#include <tessel/column.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/query.hpp>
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
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace tessel;
using namespace tessel::bench;
using Clock = std::chrono::steady_clock;

// An odd number, so the sorted times have a single middle value.
constexpr int runs = 21;
// The SQL in run_sqlite and the printed labels spell out 500 and 0.25, so a change to either
// constant must be made there too, or the engines answer different questions.
constexpr int64_t score_floor = 500;
constexpr double ratio_ceiling = 0.25;

// One engine's medians in seconds, with the answers that main compares across the engines before
// it prints a time.
struct Figures {
    double count_s = 0;
    double sum_s = 0;
    int64_t count = 0;
    int64_t sum = 0;
};

// Inside this namespace the plain name finds this wrapper first, so the call to the three-argument
// version has to be qualified.
double median_time(const std::function<int64_t()>& fn, int64_t& result)
{
    return bench::median_time(runs, fn, result);
}

// --- Tessel ---

Figures run_tessel(const std::string& dir, int64_t rows)
{
    Figures f;
    std::string path = dir + "/tessel.db";
    // Declared before sg, which is built on it, so that it is destroyed after sg.
    test::NoHistory history(path);
    SharedGroup sg(history, SessionOptions(Durability::Full));
    {
        // The rows must be committed before begin_read below, or the read transaction would not
        // see them.
        Group& g = sg.begin_write();
        bench::add_rows_table(g, rows);
        sg.commit();
    }
    // One read transaction spans both measurements, so opening it is not timed. The cast serves to
    // get a TableRef; nothing below writes through it.
    Group& g = const_cast<Group&>(sg.begin_read());
    TableRef t = g.get_table("rows");

    // Built once, outside the timed function, just as the SQLite statements are prepared once.
    Query count_query(*t);
    // Columns go by position: 2 is score and 3 is ratio. The comparison is strict, so a score of
    // 500 is left out and 501 is counted.
    count_query.greater(2, int64_t(score_floor));
    f.count_s = median_time([&] { return int64_t(count_query.count()); }, f.count);

    Query sum_query(*t);
    sum_query.less(3, ratio_ceiling);
    // The static_cast checks nothing at run time: column 2 must really be stored as an
    // IntegerColumn.
    const auto& scores = static_cast<const IntegerColumn&>(t->get_column_base(2));
    f.sum_s = median_time(
        [&] {
            // What a search does before its loop: bind, initialise, gather.
            ParentNode* root = sum_query.root_node();
            // This setup sits inside the timed function, so each run pays for it as an ordinary
            // search would.
            root->init();
            root->gather_children();
            // The sum builds up in m_state, so each run needs a new state starting at 0; a shared
            // one would add the runs together.
            QueryState<long long> state;
            state.m_state = 0;
            state.m_match_count = 0;
            state.m_limit = npos;
            state.m_minmax_index = npos;
            SequentialGetter<IntegerColumn> source(scores);
            // The node tests ratio while source supplies the score to add: a row with ratio 0.1
            // and score 700 adds 700, and one with ratio 0.25 adds nothing.
            sum_query.aggregate_internal(action_Sum, type_Int, false, root, &state, 0, npos, &source);
            return state.m_state;
        },
        f.sum);
    sg.end_read();
    return f;
}

// --- SQLite ---

int64_t sql_number(sqlite3_stmt* stmt)
{
    // An aggregate without GROUP BY yields exactly one row, even over an empty table. SUM over no
    // matching rows is NULL, which reads as 0 and so equals the sum the LMDB scan starts from.
    check(sqlite3_step(stmt) == SQLITE_ROW, "sqlite query");
    int64_t v = sqlite3_column_int64(stmt, 0);
    // The value is read first, because the reset ends the current row; it also lets the next run
    // step the same statement again.
    sqlite3_reset(stmt);
    return v;
}

Figures run_sqlite(const std::string& dir, int64_t rows)
{
    Figures f;
    std::string path = dir + "/sqlite.db";
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "sqlite3_open");
    // A page cache that holds the whole table: the queries read memory, as
    // Tessel's do.
    sql(db, "PRAGMA cache_size = -1000000");
    // As INTEGER PRIMARY KEY, id is the table's rowid and needs no separate index. Neither score
    // nor ratio has an index, so both queries scan the table.
    sql(db, "CREATE TABLE rows (id INTEGER PRIMARY KEY, name TEXT, score INTEGER, ratio REAL)");
    sqlite3_stmt* insert = prepare(db, "INSERT INTO rows VALUES (?, ?, ?, ?)", "prepare insert");
    // One transaction around the load; otherwise each insert would commit by itself.
    sql(db, "BEGIN");
    for (int64_t i = 0; i < rows; ++i)
        insert_row(insert, make_row(i));
    sql(db, "COMMIT");
    sqlite3_finalize(insert);

    sqlite3_stmt* count = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM rows WHERE score > 500", -1, &count, nullptr) == SQLITE_OK,
          "prepare count");
    f.count_s = median_time([&] { return sql_number(count); }, f.count);
    sqlite3_stmt* sum = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT SUM(score) FROM rows WHERE ratio < 0.25", -1, &sum, nullptr) == SQLITE_OK,
          "prepare sum");
    f.sum_s = median_time([&] { return sql_number(sum); }, f.sum);
    // sqlite3_close returns SQLITE_BUSY while a statement is still open, and the check below would
    // then fail.
    sqlite3_finalize(count);
    sqlite3_finalize(sum);
    check(sqlite3_close(db) == SQLITE_OK, "sqlite3_close");
    return f;
}

// --- LMDB ---

Figures run_lmdb(const std::string& dir, int64_t rows)
{
    Figures f;
    MDB_dbi dbi;
    MDB_env* env = open_lmdb(dir, dbi);
    MDB_txn* txn = nullptr;
    lmdb(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
    // MDB_APPEND adds at the end without searching for the place, so the keys must arrive in
    // ascending order; LMDB refuses one that does not.
    for (int64_t i = 0; i < rows; ++i)
        lmdb_put(txn, dbi, make_row(i), MDB_APPEND);
    lmdb(mdb_txn_commit(txn), "mdb_txn_commit");

    lmdb(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
    // One cursor pass per query, decoding what the condition and the sum read.
    auto scan = [&](auto per_row) {
        MDB_cursor* cursor = nullptr;
        lmdb(mdb_cursor_open(txn, dbi, &cursor), "mdb_cursor_open");
        MDB_val key, val;
        int64_t result = 0;
        // MDB_NOTFOUND after the last record ends the loop. An empty database returns it at once,
        // leaving the result at 0.
        for (int rc = mdb_cursor_get(cursor, &key, &val, MDB_FIRST); rc == 0;
             rc = mdb_cursor_get(cursor, &key, &val, MDB_NEXT))
            result += per_row(static_cast<const char*>(val.mv_data));
        mdb_cursor_close(cursor);
        return result;
    };
    f.count_s = median_time(
        [&] {
            return scan([](const char* v) {
                uint16_t score;
                // A value holds the two-byte score at offset 0 and the eight-byte ratio at offset
                // 2. Copying the bytes avoids reading a double from an unaligned address.
                std::memcpy(&score, v, 2);
                return int64_t(score > score_floor);
            });
        },
        f.count);
    f.sum_s = median_time(
        [&] {
            return scan([](const char* v) {
                uint16_t score;
                double ratio;
                std::memcpy(&score, v, 2);
                std::memcpy(&ratio, v + 2, 8);
                return ratio < ratio_ceiling ? int64_t(score) : int64_t(0);
            });
        },
        f.sum);
    // A read-only transaction has nothing to commit, but it must end before the environment
    // closes.
    mdb_txn_abort(txn);
    mdb_env_close(env);
    return f;
}

// Takes seconds and prints milliseconds. The ratios are peer over Tessel, so 0.5 ms against
// SQLite's 12 ms prints 24.0 x, and a value below 1 means the peer was faster.
void print_row(const char* what, double tessel, double sqlite, double lmdb_value)
{
    std::printf("%-34s %10.3f %10.3f %10.3f ms   SQLite/Tessel %8.1f x   LMDB/Tessel %8.1f x\n", what, tessel * 1e3,
                sqlite * 1e3, lmdb_value * 1e3, sqlite / tessel, lmdb_value / tessel);
}

} // namespace

int main(int argc, char** argv)
{
    try {
        std::string dir = argc > 1 ? argv[1] : tessel::util::make_temp_dir();
        int64_t rows = argc > 2 ? std::atoll(argv[2]) : 1000000;
        std::printf("%lld rows in %s; median of %d runs\n", static_cast<long long>(rows), dir.c_str(), runs);

        Figures t = run_tessel(dir, rows);
        Figures s = run_sqlite(dir, rows);
        Figures l = run_lmdb(dir, rows);
        // Times are comparable only if the engines did the same work, so the answers are compared
        // before any figure is printed.
        check(t.count == s.count && t.count == l.count, "the engines disagree about the count");
        check(t.sum == s.sum && t.sum == l.sum, "the engines disagree about the sum");
        std::printf("count(score > 500) = %lld, sum(score) where ratio < 0.25 = %lld in all three\n\n",
                    static_cast<long long>(t.count), static_cast<long long>(t.sum));

        std::printf("%-34s %10s %10s %10s\n", "", "Tessel", "SQLite", "LMDB");
        print_row("count(score > 500), Query", t.count_s, s.count_s, l.count_s);
        print_row("sum(score) where ratio < 0.25", t.sum_s, s.sum_s, l.sum_s);
        // Multiplying avoids a division: at 0.4 ms for Tessel, SQLite must take at least 8 ms. A
        // missed bar is only printed and leaves the exit status at 0.
        std::printf("\nbar:  count >= 20 x faster than SQLite   %s\n",
                    t.count_s * 20 <= s.count_s ? "met" : "MISSED");
        std::printf("goal: count <= 1 ms                      %s\n", t.count_s <= 1e-3 ? "met" : "MISSED");
        std::printf("bar:  sum faster than LMDB's cursor scan  %s\n", t.sum_s < l.sum_s ? "met" : "MISSED");
        std::printf("bar:  sum >= 10 x faster than SQLite      %s\n", t.sum_s * 10 <= s.sum_s ? "met" : "MISSED");
        // A directory given on the command line is kept with its databases; only the temporary one
        // is removed.
        if (argc <= 1)
            tessel::util::try_remove_dir_recursive(dir);
    }
    catch (const std::exception& e) {
        std::fprintf(stderr, "query_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
