// Cancelling a write against making it: a session creates rows one at a time
// in one write transaction, as an app creates objects, and rolls the write
// back to go on reading; once bare, once holding a row accessor on every
// created row, and once adding them by an indexed integer key (as objects
// with a primary key are) on a file already holding as many, accessors
// held. SQLite inserts the same rows in one transaction and rolls it back
// beside it.
//
// Bars: each rollback costs at most the write it undoes, the keyed one at
// most twice (met/missed); the goal is a rollback within 10x SQLite's
// ROLLBACK.
//
// Usage: rollback_bench [rows] [runs]

#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/history.hpp>
#include <tessel/row.hpp>
#include <tessel/table.hpp>

#include "bench_dir.hpp"
#include "bench_peers.hpp"
#include "bench_rows.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace tessel;
using namespace tessel::bench;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Timing {
    double write = 0;
    double rollback = 0;
};

// One write of `rows` created rows and its rollback, in a fresh file. Keyed:
// the rows are added by an indexed integer key (as objects with a primary
// key are), on a file already holding as many, each with its accessor held.
Timing tessel_run(int64_t rows, bool hold, bool keyed = false)
{
    BenchDir dir;
    std::string path = dir.path + "/db";
    InTesselHistoryImpl history(path);
    SharedGroup sg(history);
    {
        Group& g = sg.begin_write();
        TableRef t = g.add_table("rows");
        t->add_column(type_Int, "id");
        t->add_column(type_String, "name");
        t->add_column(type_Int, "score");
        t->add_column(type_Double, "ratio");
        if (keyed) {
            t->add_search_index(0);
            for (int64_t i = 0; i < rows; ++i)
                set_row(*t, t->add_row_with_key(0, i), make_row(i));
        }
        sg.commit();
    }
    size_t before = keyed ? size_t(rows) : 0;
    Group& g = const_cast<Group&>(sg.begin_read());
    TableRef t = g.get_table("rows");
    std::vector<tessel::Row> held;
    if (hold)
        held.reserve(size_t(rows));

    Timing timing;
    auto start = Clock::now();
    sg.promote_read_to_write();
    for (int64_t i = 0; i < rows; ++i) {
        size_t ndx = keyed ? t->add_row_with_key(0, rows + i) : t->add_empty_row();
        set_row(*t, ndx, make_row(keyed ? rows + i : i));
        if (hold)
            held.emplace_back(t.get(), ndx);
    }
    timing.write = seconds_since(start);

    start = Clock::now();
    sg.rollback_and_continue_as_read();
    timing.rollback = seconds_since(start);

    check(t->is_attached() && t->size() == before, "the rollback left rows behind");
    if (keyed)
        check(t->find_first_int(0, rows) == npos && t->find_first_int(0, rows - 1) == size_t(rows - 1),
              "the rollback left the key index behind");
    for (const tessel::Row& r : held)
        check(!r.is_attached(), "an accessor of a rolled-back row stayed attached");
    return timing;
}

Timing sqlite_run(int64_t rows)
{
    BenchDir dir;
    std::string path = dir.path + "/sqlite.db";
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "sqlite3_open");
    sql(db, "PRAGMA journal_mode=WAL");
    sql(db, "CREATE TABLE rows (id INTEGER PRIMARY KEY, name TEXT, score INTEGER, ratio REAL)");
    sqlite3_stmt* insert = prepare(db, "INSERT INTO rows VALUES (?, ?, ?, ?)", "prepare insert");

    Timing timing;
    auto start = Clock::now();
    sql(db, "BEGIN");
    for (int64_t i = 0; i < rows; ++i)
        insert_row(insert, make_row(i));
    timing.write = seconds_since(start);

    start = Clock::now();
    sql(db, "ROLLBACK");
    timing.rollback = seconds_since(start);

    sqlite3_finalize(insert);
    sqlite3_close(db);
    return timing;
}

const char* verdict(bool met)
{
    return met ? "met" : "missed";
}

} // namespace

int main(int argc, char** argv)
{
    int64_t rows = argc > 1 ? std::atoll(argv[1]) : 100000;
    int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    try {
        std::vector<double> bare_write, bare_rollback, held_write, held_rollback, sql_write, sql_rollback;
        std::vector<double> keyed_write, keyed_rollback;
        // The engines take turns so that each meets the same moments of a
        // shared machine.
        for (int i = 0; i < runs; ++i) {
            Timing bare = tessel_run(rows, false);
            Timing held = tessel_run(rows, true);
            Timing keyed = tessel_run(rows, true, true);
            Timing peer = sqlite_run(rows);
            keyed_write.push_back(keyed.write);
            keyed_rollback.push_back(keyed.rollback);
            bare_write.push_back(bare.write);
            bare_rollback.push_back(bare.rollback);
            held_write.push_back(held.write);
            held_rollback.push_back(held.rollback);
            sql_write.push_back(peer.write);
            sql_rollback.push_back(peer.rollback);
        }
        double bw = median(bare_write), br = median(bare_rollback);
        double hw = median(held_write), hr = median(held_rollback);
        double kw = median(keyed_write), kr = median(keyed_rollback);
        double sw = median(sql_write), sr = median(sql_rollback);
        std::printf("%lld rows created one at a time, median of %d runs\n", static_cast<long long>(rows), runs);
        std::printf("  tessel, bare:             write %8.2f ms  rollback %8.2f ms\n", bw * 1e3, br * 1e3);
        std::printf("  tessel, accessors held:   write %8.2f ms  rollback %8.2f ms\n", hw * 1e3, hr * 1e3);
        std::printf("  tessel, int key, on as many: write %8.2f ms  rollback %8.2f ms\n", kw * 1e3, kr * 1e3);
        std::printf("  sqlite:                   write %8.2f ms  rollback %8.2f ms\n", sw * 1e3, sr * 1e3);
        std::printf("bar: bare rollback <= its write: %.2fx  %s\n", br / bw, verdict(br <= bw));
        std::printf("bar: rollback with held accessors <= its write: %.2fx  %s\n", hr / hw, verdict(hr <= hw));
        std::printf("bar: keyed rollback on a file holding as many <= 2x its write: %.2fx  %s\n", kr / kw,
                    verdict(kr <= 2 * kw));
        std::printf("goal: bare rollback <= 10x sqlite's ROLLBACK: %.1fx  %s\n", br / sr, verdict(br <= 10 * sr));
        std::printf("goal: held rollback <= 10x sqlite's ROLLBACK: %.1fx  %s\n", hr / sr, verdict(hr <= 10 * sr));
    }
    catch (const std::exception& e) {
        std::fprintf(stderr, "rollback_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
