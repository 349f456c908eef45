// The peers' side of the benchmarks: error checks, the SQLite table and the
// LMDB environment that hold the benchmark rows. Single-threaded.
#ifndef TESSEL_BENCH_PEERS_HPP
#define TESSEL_BENCH_PEERS_HPP

#include "bench_rows.hpp"

#include <tessel/util/file.hpp>

#include <lmdb.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace tessel::bench {

// --- SQLite ---

inline void sql(sqlite3* db, const char* text)
{
    char* error = nullptr;
    if (sqlite3_exec(db, text, nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : "sqlite error";
        sqlite3_free(error);
        throw std::runtime_error(message);
    }
}

inline sqlite3_stmt* prepare(sqlite3* db, const char* text, const char* what)
{
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(db, text, -1, &stmt, nullptr) == SQLITE_OK, what);
    return stmt;
}

// Runs "INSERT INTO rows VALUES (?, ?, ?, ?)" prepared as `insert` for one row.
inline void insert_row(sqlite3_stmt* insert, const Row& r)
{
    sqlite3_bind_int64(insert, 1, r.id);
    sqlite3_bind_text(insert, 2, r.name.data(), int(r.name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 3, r.score);
    sqlite3_bind_double(insert, 4, r.ratio);
    check(sqlite3_step(insert) == SQLITE_DONE, "insert");
    sqlite3_reset(insert);
}

// --- LMDB ---

inline void lmdb(int rc, const char* what)
{
    if (rc != 0)
        throw std::runtime_error(std::string(what) + ": " + mdb_strerror(rc));
}

// Opens an environment in dir + "/lmdb" with its unnamed database.
inline MDB_env* open_lmdb(const std::string& dir, MDB_dbi& dbi)
{
    std::string path = dir + "/lmdb";
    tessel::util::make_dir(path);
    MDB_env* env = nullptr;
    lmdb(mdb_env_create(&env), "mdb_env_create");
    lmdb(mdb_env_set_mapsize(env, size_t(64) << 30), "mdb_env_set_mapsize");
    lmdb(mdb_env_open(env, path.c_str(), 0, 0644), "mdb_env_open");
    MDB_txn* txn = nullptr;
    lmdb(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
    lmdb(mdb_dbi_open(txn, nullptr, 0, &dbi), "mdb_dbi_open");
    lmdb(mdb_txn_commit(txn), "mdb_txn_commit");
    return env;
}

inline void lmdb_put(MDB_txn* txn, MDB_dbi dbi, const Row& r, unsigned flags)
{
    unsigned char key_bytes[8];
    encode_key(r.id, key_bytes);
    std::string value = pack(r);
    MDB_val key{8, key_bytes};
    MDB_val val{value.size(), value.data()};
    lmdb(mdb_put(txn, dbi, &key, &val, flags), "mdb_put");
}

} // namespace tessel::bench

#endif // TESSEL_BENCH_PEERS_HPP
