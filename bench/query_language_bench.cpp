// Query text to a count over the session benchmark's rows, against SQLite
// preparing and running the same SQL: the text is parsed, built into a
// Query with its argument and counted, all timed together, and parse and
// build are also timed alone. The counts must agree. Prints the medians and
// SQLite's time over Tessel's.
//
// Usage: query_language_bench [directory] [rows]

#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/parser/parser.hpp>
#include <tessel/parser/query_builder.hpp>
#include <tessel/query.hpp>
#include <tessel/table.hpp>
#include <tessel/util/file.hpp>

#include <support/session_support.hpp>

#include "bench_peers.hpp"
#include "bench_rows.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace tessel;
using namespace tessel::bench;
using Clock = std::chrono::steady_clock;

constexpr int runs = 21;
constexpr int64_t score_floor = 500;
const char* const query_text = "score > $0 AND ratio < 0.25 OR name BEGINSWITH[c] 'USER99'";
const char* const sql_text =
    "SELECT COUNT(*) FROM rows WHERE score > ?1 AND ratio < 0.25 OR name LIKE 'USER99%'";

double median_time(const std::function<int64_t()>& fn, int64_t& result)
{
    return bench::median_time(runs, fn, result);
}

// The one integer argument of the text.
class IntArguments : public query_builder::Arguments {
public:
    int64_t value = score_floor;
    bool argument_as_bool(size_t) override
    {
        throw std::logic_error("not a bool");
    }
    int64_t argument_as_int(size_t) override
    {
        return value;
    }
    float argument_as_float(size_t) override
    {
        return float(value);
    }
    double argument_as_double(size_t) override
    {
        return double(value);
    }
    StringData argument_as_string(size_t) override
    {
        throw std::logic_error("not a string");
    }
    BinaryData argument_as_binary(size_t) override
    {
        throw std::logic_error("not a binary");
    }
    Timestamp argument_as_timestamp(size_t) override
    {
        throw std::logic_error("not a timestamp");
    }
    size_t argument_as_row_index(size_t) override
    {
        throw std::logic_error("not an object");
    }
    bool argument_is_null(size_t) override
    {
        return false;
    }
};

struct Figures {
    double build_s = 0;
    double total_s = 0;
    int64_t count = 0;
};

Figures run_tessel(const std::string& dir, int64_t rows)
{
    Figures f;
    std::string path = dir + "/tessel.db";
    test::NoHistory history(path);
    SharedGroup sg(history, SessionOptions(Durability::Full));
    {
        Group& g = sg.begin_write();
        bench::add_rows_table(g, rows);
        sg.commit();
    }
    Group& g = const_cast<Group&>(sg.begin_read());
    TableRef t = g.get_table("rows");
    parser::KeyPathAliasMap mapping;
    IntArguments arguments;

    auto build = [&] {
        parser::ParsedQuery parsed = parser::parse_query(query_text);
        Query query(*t);
        query_builder::build_predicate(query, parsed.predicate, arguments, mapping);
        arguments.literal_buffers.clear();
        return query;
    };
    int64_t unused;
    f.build_s = median_time(
        [&] {
            Query q = build();
            return int64_t(q.root_node() != nullptr);
        },
        unused);
    f.total_s = median_time([&] { return int64_t(build().count()); }, f.count);
    sg.end_read();
    return f;
}

Figures run_sqlite(const std::string& dir, int64_t rows)
{
    Figures f;
    std::string path = dir + "/sqlite.db";
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "sqlite3_open");
    sql(db, "CREATE TABLE rows (id INTEGER, name TEXT, score INTEGER, ratio REAL); BEGIN");
    sqlite3_stmt* insert = prepare(db, "INSERT INTO rows VALUES (?, ?, ?, ?)", "prepare insert");
    for (int64_t i = 0; i < rows; ++i)
        insert_row(insert, make_row(i));
    sqlite3_finalize(insert);
    sql(db, "COMMIT");

    f.total_s = median_time(
        [&] {
            sqlite3_stmt* stmt = prepare(db, sql_text, "prepare");
            sqlite3_bind_int64(stmt, 1, score_floor);
            check(sqlite3_step(stmt) == SQLITE_ROW, "count");
            int64_t n = sqlite3_column_int64(stmt, 0);
            sqlite3_finalize(stmt);
            return n;
        },
        f.count);
    check(sqlite3_close(db) == SQLITE_OK, "sqlite3_close");
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        std::string dir = argc > 1 ? argv[1] : tessel::util::make_temp_dir();
        int64_t rows = argc > 2 ? std::atoll(argv[2]) : 1000000;
        std::printf("%lld rows in %s; median of %d runs\n", static_cast<long long>(rows), dir.c_str(), runs);
        std::printf("Tessel: %s with $0 = %lld\nSQLite: %s\n", query_text, static_cast<long long>(score_floor),
                    sql_text);

        Figures t = run_tessel(dir, rows);
        Figures s = run_sqlite(dir, rows);
        check(t.count == s.count, "the engines disagree about the count");
        std::printf("count = %lld in both\n\n", static_cast<long long>(t.count));
        std::printf("Tessel parse + build        %10.3f us\n", t.build_s * 1e6);
        std::printf("Tessel parse + build + count %9.3f ms\n", t.total_s * 1e3);
        std::printf("SQLite prepare + run        %10.3f ms\n", s.total_s * 1e3);
        std::printf("SQLite / Tessel             %10.1f x\n", s.total_s / t.total_s);
        std::printf("\ngoal: parse + build < 20 us   %s\n", t.build_s < 20e-6 ? "met" : "MISSED");
        if (argc <= 1)
            tessel::util::try_remove_dir_recursive(dir);
    }
    catch (const std::exception& e) {
        std::fprintf(stderr, "query_language_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
