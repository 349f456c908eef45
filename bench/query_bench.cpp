// Queries over the session benchmark's rows, in Tessel, SQLite and LMDB:
//   count(score > 500) through a Query;
//   sum(score) where ratio < 25, through the query's search loop with the sum
//   action and score as the source column (the query has no public sum).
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
using bench::make_row;
using bench::Row;
using Clock = std::chrono::steady_clock;

constexpr int runs = 21;
constexpr int64_t score_floor = 500;
constexpr double ratio_ceiling = 25;

struct Figures {
    double count_s = 0;
    double sum_s = 0;
    int64_t count = 0;
    int64_t sum = 0;
};

void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(what);
}

// The median time of `runs` runs of fn, after one to warm the caches; fn
// returns its result, which must be the same every time.
double median_time(const std::function<int64_t()>& fn, int64_t& result)
{
    result = fn();
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        int64_t r = fn();
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        check(r == result, "a query gave two results");
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// --- Tessel ---

Figures run_tessel(const std::string& dir, int64_t rows)
{
    Figures f;
    std::string path = dir + "/tessel.db";
    test::NoHistory history(path);
    SharedGroup sg(history, SessionOptions(Durability::Full));
    {
        Group& g = sg.begin_write();
        TableRef t = g.add_table("rows");
        t->add_column(type_Int, "id");
        t->add_column(type_String, "name");
        t->add_column(type_Int, "score");
        t->add_column(type_Double, "ratio");
        t->add_empty_row(size_t(rows));
        for (int64_t i = 0; i < rows; ++i) {
            Row r = make_row(i);
            t->set_int(0, size_t(i), r.id);
            t->set_string(1, size_t(i), r.name);
            t->set_int(2, size_t(i), r.score);
            t->set_double(3, size_t(i), r.ratio);
        }
        sg.commit();
    }
    Group& g = const_cast<Group&>(sg.begin_read());
    TableRef t = g.get_table("rows");

    Query count_query(*t);
    count_query.greater(2, int64_t(score_floor));
    f.count_s = median_time([&] { return int64_t(count_query.count()); }, f.count);

    Query sum_query(*t);
    sum_query.less(3, ratio_ceiling);
    const auto& scores = static_cast<const IntegerColumn&>(t->get_column_base(2));
    f.sum_s = median_time(
        [&] {
            // What a search does before its loop: bind, initialise, gather.
            ParentNode* root = sum_query.root_node();
            root->init();
            std::vector<ParentNode*> chain;
            root->gather_children(chain);
            QueryState<long long> state;
            state.m_state = 0;
            state.m_match_count = 0;
            state.m_limit = npos;
            state.m_minmax_index = npos;
            SequentialGetter<IntegerColumn> source(scores);
            sum_query.aggregate_internal(action_Sum, type_Int, false, root, &state, 0, npos, &source);
            return state.m_state;
        },
        f.sum);
    sg.end_read();
    return f;
}

// --- SQLite ---

void sql(sqlite3* db, const char* text)
{
    char* error = nullptr;
    if (sqlite3_exec(db, text, nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : "sqlite error";
        sqlite3_free(error);
        throw std::runtime_error(message);
    }
}

int64_t sql_number(sqlite3_stmt* stmt)
{
    check(sqlite3_step(stmt) == SQLITE_ROW, "sqlite query");
    int64_t v = sqlite3_column_int64(stmt, 0);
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
    sql(db, "CREATE TABLE rows (id INTEGER PRIMARY KEY, name TEXT, score INTEGER, ratio REAL)");
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO rows VALUES (?, ?, ?, ?)", -1, &insert, nullptr) == SQLITE_OK,
          "prepare insert");
    sql(db, "BEGIN");
    for (int64_t i = 0; i < rows; ++i) {
        Row r = make_row(i);
        sqlite3_bind_int64(insert, 1, r.id);
        sqlite3_bind_text(insert, 2, r.name.data(), int(r.name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 3, r.score);
        sqlite3_bind_double(insert, 4, r.ratio);
        check(sqlite3_step(insert) == SQLITE_DONE, "insert");
        sqlite3_reset(insert);
    }
    sql(db, "COMMIT");
    sqlite3_finalize(insert);

    sqlite3_stmt* count = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM rows WHERE score > 500", -1, &count, nullptr) == SQLITE_OK,
          "prepare count");
    f.count_s = median_time([&] { return sql_number(count); }, f.count);
    sqlite3_stmt* sum = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT SUM(score) FROM rows WHERE ratio < 25", -1, &sum, nullptr) == SQLITE_OK,
          "prepare sum");
    f.sum_s = median_time([&] { return sql_number(sum); }, f.sum);
    sqlite3_finalize(count);
    sqlite3_finalize(sum);
    check(sqlite3_close(db) == SQLITE_OK, "sqlite3_close");
    return f;
}

// --- LMDB ---

void lmdb(int rc, const char* what)
{
    if (rc != 0)
        throw std::runtime_error(std::string(what) + ": " + mdb_strerror(rc));
}

// The session benchmark's layout: an 8-byte big-endian id as the key; score
// (2 bytes), ratio (8 bytes), then the name as the value.
void encode_key(int64_t id, unsigned char out[8])
{
    for (int i = 0; i < 8; ++i)
        out[i] = (unsigned char)(uint64_t(id) >> (56 - 8 * i));
}

std::string pack(const Row& r)
{
    std::string v(10 + r.name.size(), '\0');
    uint16_t score = uint16_t(r.score);
    std::memcpy(&v[0], &score, 2);
    std::memcpy(&v[2], &r.ratio, 8);
    std::memcpy(&v[10], r.name.data(), r.name.size());
    return v;
}

Figures run_lmdb(const std::string& dir, int64_t rows)
{
    Figures f;
    std::string path = dir + "/lmdb";
    tessel::util::make_dir(path);
    MDB_env* env = nullptr;
    lmdb(mdb_env_create(&env), "mdb_env_create");
    lmdb(mdb_env_set_mapsize(env, size_t(64) << 30), "mdb_env_set_mapsize");
    lmdb(mdb_env_open(env, path.c_str(), 0, 0644), "mdb_env_open");
    MDB_dbi dbi;
    MDB_txn* txn = nullptr;
    lmdb(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
    lmdb(mdb_dbi_open(txn, nullptr, 0, &dbi), "mdb_dbi_open");
    for (int64_t i = 0; i < rows; ++i) {
        Row r = make_row(i);
        unsigned char key_bytes[8];
        encode_key(r.id, key_bytes);
        std::string value = pack(r);
        MDB_val key{8, key_bytes};
        MDB_val val{value.size(), value.data()};
        lmdb(mdb_put(txn, dbi, &key, &val, MDB_APPEND), "mdb_put");
    }
    lmdb(mdb_txn_commit(txn), "mdb_txn_commit");

    lmdb(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
    // One cursor pass per query, decoding what the condition and the sum read.
    auto scan = [&](auto per_row) {
        MDB_cursor* cursor = nullptr;
        lmdb(mdb_cursor_open(txn, dbi, &cursor), "mdb_cursor_open");
        MDB_val key, val;
        int64_t result = 0;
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
    mdb_txn_abort(txn);
    mdb_env_close(env);
    return f;
}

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
        check(t.count == s.count && t.count == l.count, "the engines disagree about the count");
        check(t.sum == s.sum && t.sum == l.sum, "the engines disagree about the sum");
        std::printf("count(score > 500) = %lld, sum(score) where ratio < 25 = %lld in all three\n\n",
                    static_cast<long long>(t.count), static_cast<long long>(t.sum));

        std::printf("%-34s %10s %10s %10s\n", "", "Tessel", "SQLite", "LMDB");
        print_row("count(score > 500), Query", t.count_s, s.count_s, l.count_s);
        print_row("sum(score) where ratio < 25", t.sum_s, s.sum_s, l.sum_s);
        std::printf("\nbar:  count >= 20 x faster than SQLite   %s\n",
                    t.count_s * 20 <= s.count_s ? "met" : "MISSED");
        std::printf("goal: count <= 1 ms                      %s\n", t.count_s <= 1e-3 ? "met" : "MISSED");
        if (argc <= 1)
            tessel::util::try_remove_dir_recursive(dir);
    }
    catch (const std::exception& e) {
        std::fprintf(stderr, "query_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
