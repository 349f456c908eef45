// Cancelling a write against making it: a session creates rows one at a time
// in one write transaction, as an app creates objects, and rolls the write
// back to go on reading; once bare and once holding a row accessor on every
// created row. SQLite inserts the same rows in one transaction and rolls it
// back beside it.
//
// Bars: each rollback costs at most the write it undoes (met/missed); the
// goal is a rollback within 10x SQLite's ROLLBACK.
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

// One write of `rows` created rows and its rollback, in a fresh file.
Timing tessel_run(int64_t rows, bool hold)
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
        sg.commit();
    }
    Group& g = const_cast<Group&>(sg.begin_read());
    TableRef t = g.get_table("rows");
    std::vector<tessel::Row> held;
    if (hold)
        held.reserve(size_t(rows));

    Timing timing;
    auto start = Clock::now();
    sg.promote_read_to_write();
    for (int64_t i = 0; i < rows; ++i) {
        size_t ndx = t->add_empty_row();
        set_row(*t, ndx, make_row(i));
        if (hold)
            held.emplace_back(t.get(), ndx);
    }
    timing.write = seconds_since(start);

    start = Clock::now();
    sg.rollback_and_continue_as_read();
    timing.rollback = seconds_since(start);

    check(t->is_attached() && t->size() == 0, "the rollback left rows behind");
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
        // The engines take turns so that each meets the same moments of a
        // shared machine.
        for (int i = 0; i < runs; ++i) {
            Timing bare = tessel_run(rows, false);
            Timing held = tessel_run(rows, true);
            Timing peer = sqlite_run(rows);
            bare_write.push_back(bare.write);
            bare_rollback.push_back(bare.rollback);
            held_write.push_back(held.write);
            held_rollback.push_back(held.rollback);
            sql_write.push_back(peer.write);
            sql_rollback.push_back(peer.rollback);
        }
        double bw = median(bare_write), br = median(bare_rollback);
        double hw = median(held_write), hr = median(held_rollback);
        double sw = median(sql_write), sr = median(sql_rollback);
        std::printf("%lld rows created one at a time, median of %d runs\n", static_cast<long long>(rows), runs);
        std::printf("  tessel, bare:             write %8.2f ms  rollback %8.2f ms\n", bw * 1e3, br * 1e3);
        std::printf("  tessel, accessors held:   write %8.2f ms  rollback %8.2f ms\n", hw * 1e3, hr * 1e3);
        std::printf("  sqlite:                   write %8.2f ms  rollback %8.2f ms\n", sw * 1e3, sr * 1e3);
        std::printf("bar: bare rollback <= its write: %.2fx  %s\n", br / bw, verdict(br <= bw));
        std::printf("bar: rollback with held accessors <= its write: %.2fx  %s\n", hr / hw, verdict(hr <= hw));
        std::printf("goal: bare rollback <= 10x sqlite's ROLLBACK: %.1fx  %s\n", br / sr, verdict(br <= 10 * sr));
        std::printf("goal: held rollback <= 10x sqlite's ROLLBACK: %.1fx  %s\n", hr / sr, verdict(hr <= 10 * sr));
    }
    catch (const std::exception& e) {
        std::fprintf(stderr, "rollback_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
