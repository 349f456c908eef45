// Query text to a count over the session benchmark's rows, against SQLite
// preparing and running the same SQL: the text is parsed, built into a
// Query with its argument and counted, all timed together, and parse and
// build are also timed alone. The counts must agree. Prints the medians and
// SQLite's time over Tessel's.
//
// Then long AND chains, as hostile or generated query text brings them: the
// CPU time of parsing, building and counting 25,000 to 200,000 conditions
// over a small table, each step timed alone, and whether 100,000 conditions
// take under a second and the time grows linearly.
//
// Usage: query_language_bench [directory] [rows]
//        query_language_bench --chains   (the long chains only)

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
#include <cstring>
#include <ctime>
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
// AND binds tighter than OR, so a row counts if it meets both number conditions or if its name
// matches. [c] ignores case, as SQLite's LIKE does by default for ASCII letters, so the two texts
// ask for the same rows.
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
    // Starts at the same constant that run_sqlite binds to ?1, which keeps both queries on one
    // threshold.
    int64_t value = score_floor;
    bool argument_as_bool(size_t) override
    {
        // A query text that asks for a type this class cannot supply ends the benchmark with an
        // error instead of counting with a made-up value.
        throw std::logic_error("not a bool");
    }
    int64_t argument_as_int(size_t) override
    {
        // The index is ignored, so $1 would get the same value as $0. That is enough while the
        // text has a single argument.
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

// Medians in seconds. build_s covers parsing and building without the count, total_s all three.
// run_sqlite leaves build_s at 0, since it times only the whole.
struct Figures {
    double build_s = 0;
    double total_s = 0;
    int64_t count = 0;
};

Figures run_tessel(const std::string& dir, int64_t rows)
{
    Figures f;
    std::string path = dir + "/tessel.db";
    // Has to outlive sg, which is built on it, hence the order of these two declarations.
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

    // Goes from text to a finished Query on every call, so nothing parsed in one run is reused by
    // the next.
    auto build = [&] {
        parser::ParsedQuery parsed = parser::parse_query(query_text);
        Query query(*t);
        query_builder::build_predicate(query, parsed.predicate, arguments, mapping);
        // arguments outlives the single build, so its buffers are emptied here; otherwise they
        // would pile up over the runs.
        arguments.literal_buffers.clear();
        return query;
    };
    // median_time needs somewhere to put a result; the count that main compares comes from the
    // second measurement.
    int64_t unused;
    f.build_s = median_time(
        [&] {
            // The query is also destroyed inside the timed function, so build_s includes that
            // cost.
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
            // Preparing is timed here because it is SQLite's counterpart to parsing and building.
            // SQLite numbers parameters from 1, so ?1 matches $0 in the other text.
            sqlite3_stmt* stmt = prepare(db, sql_text, "prepare");
            sqlite3_bind_int64(stmt, 1, score_floor);
            check(sqlite3_step(stmt) == SQLITE_ROW, "count");
            int64_t n = sqlite3_column_int64(stmt, 0);
            // Finalizing in each run matches the Tessel side, which also drops its query while
            // timed, and leaves no open statement to make sqlite3_close fail.
            sqlite3_finalize(stmt);
            return n;
        },
        f.count);
    check(sqlite3_close(db) == SQLITE_OK, "sqlite3_close");
    return f;
}

// --- Long AND chains

double cpu_seconds()
{
    // CPU time of the calling thread alone, so waiting and other threads do not count. Only the
    // difference between two readings on the same thread has a meaning.
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Seconds per step. As each field is a median of its own, total() adds figures that may come from
// different runs.
struct ChainFigures {
    double parse_s = 0;
    double build_s = 0;
    double count_s = 0;
    double total() const
    {
        return parse_s + build_s + count_s;
    }
};

std::string and_chain(size_t conditions)
{
    // Each term holds for all rows that run_long_chains writes, with n from 0 to 49 and s from v0
    // to v49. No condition therefore rules a row out early, and the count has to work through the
    // whole chain.
    const char* terms[] = {"n >= 0", "s != 'x'", "n < 1000", "s BEGINSWITH 'v'"};
    std::string text;
    for (size_t i = 0; i < conditions; ++i) {
        if (i > 0)
            text += " AND ";
        // The terms repeat in order, so a fifth condition is n >= 0 again, and integer and string
        // conditions alternate.
        text += terms[i % std::size(terms)];
    }
    return text;
}

// Each step's median over `repeats` runs; the parsed tree and the query are
// dropped outside the timed steps.
ChainFigures time_chain(Table& t, size_t conditions, int repeats)
{
    // The text is put together before the first clock reading, so its cost stays out of the parse
    // time.
    std::string text = and_chain(conditions);
    parser::KeyPathAliasMap mapping;
    IntArguments arguments;
    std::vector<double> parse, build, count;
    for (int i = 0; i < repeats; ++i) {
        double t0 = cpu_seconds();
        parser::ParsedQuery parsed = parser::parse_query(text);
        double t1 = cpu_seconds();
        // Creating the empty Query falls between t1 and t2 and counts as building.
        Query query(t);
        query_builder::build_predicate(query, parsed.predicate, arguments, mapping);
        double t2 = cpu_seconds();
        size_t n = query.count();
        double t3 = cpu_seconds();
        // Checked after t3, so it costs no measured time. A chain that lost or misread a condition
        // such as n < 1000 could fail here.
        check(n == t.size(), "every row meets the chain");
        parse.push_back(t1 - t0);
        build.push_back(t2 - t1);
        count.push_back(t3 - t2);
    }
    return ChainFigures{median(std::move(parse)), median(std::move(build)), median(std::move(count))};
}

void run_long_chains()
{
    // A group without a file: the chains measure parsing, building and counting, with no storage
    // involved.
    Group g;
    TableRef t = g.add_table("chain");
    size_t c_n = t->add_column(type_Int, "n");
    size_t c_s = t->add_column(type_String, "s");
    // Few rows, so that the cost comes from the number of conditions and not from the size of the
    // table.
    const size_t rows = 50;
    t->add_empty_row(rows);
    for (size_t r = 0; r < rows; ++r) {
        t->set_int(c_n, r, int64_t(r));
        t->set_string(c_s, r, "v" + std::to_string(r));
    }
    std::printf("\nLong AND chains over %zu rows, thread CPU time, median of 5 runs\n", rows);
    std::printf("%12s %10s %10s %10s %10s %14s\n", "conditions", "parse s", "build s", "count s", "total s",
                "us/condition");
    // Keep these ascending and keep 100000 among them: the linearity check compares the first and
    // last entries, and at_100k is filled only by an exact match.
    const size_t sizes[] = {25000, 50000, 100000, 200000};
    double per_condition[std::size(sizes)];
    double at_100k = 0;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        ChainFigures f = time_chain(*t, sizes[i], 5);
        // Dividing by the length makes the sizes comparable: 0.5 s for 100,000 conditions is 5 us
        // each, and linear growth keeps that figure level.
        per_condition[i] = f.total() / double(sizes[i]);
        if (sizes[i] == 100000)
            at_100k = f.total();
        std::printf("%12zu %10.3f %10.3f %10.3f %10.3f %14.2f\n", sizes[i], f.parse_s, f.build_s, f.count_s,
                    f.total(), per_condition[i] * 1e6);
    }
    // Linear: the cost per condition at 200,000 is within 1.5x of that at 25,000.
    bool linear = per_condition[std::size(sizes) - 1] < 1.5 * per_condition[0];
    // The 1.5x limit leaves room for noise but not for quadratic growth, which would make a
    // condition cost 8 times as much at 200,000 as at 25,000.
    std::printf("\nbar: 100,000 AND-ed conditions parse, build and count < 1 s CPU   %s (%.3f s)\n",
                at_100k < 1.0 ? "met" : "MISSED", at_100k);
    std::printf("bar: time grows linearly (per condition, 200,000 vs 25,000: %.2fx)   %s\n",
                per_condition[std::size(sizes) - 1] / per_condition[0], linear ? "met" : "MISSED");
}

} // namespace

int main(int argc, char** argv)
{
    try {
        // Tested before the directory is read, or the option would be taken for a directory name.
        // This path opens no database file.
        if (argc > 1 && std::strcmp(argv[1], "--chains") == 0) {
            run_long_chains();
            return 0;
        }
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
        // Uses build_s, so the count over the rows does not enter into this goal.
        std::printf("\ngoal: parse + build < 20 us   %s\n", t.build_s < 20e-6 ? "met" : "MISSED");
        run_long_chains();
        // Only the temporary directory is removed; one named by the caller stays.
        if (argc <= 1)
            tessel::util::try_remove_dir_recursive(dir);
    }
    catch (const std::exception& e) {
        std::fprintf(stderr, "query_language_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
