// Creating objects through the object store beside the same rows through the
// core table API and through SQLite: in one write, 100,000 objects of a class
// with five typed properties (int, double, string, bool, date). The object
// store gets each object's values as the dictionary its C++ accessor context
// takes, made inside the timed loop as a caller would; the core table API adds
// the rows and sets the cells; SQLite inserts with one prepared statement in a
// transaction. The same again for a class whose integer property is its
// primary key, against the core table API adding rows by key. Times are the
// creating thread's processor time, which a machine shared with other work
// disturbs far less than the wall clock; the commit is not timed. Prints the
// best of the runs, and the bar "object store at most 2x the core table API"
// for each class as met or missed.
// Run as: object_create_bench [runs]
#include <impl/object_accessor_impl.hpp>
#include <impl/tessel_coordinator.hpp>
#include <object_accessor.hpp>
#include <object_store.hpp>
#include <schema.hpp>
#include <shared_tessel.hpp>

#include <tessel/table.hpp>

#include "bench_dir.hpp"
#include "bench_items.hpp"
#include "bench_peers.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <time.h>

using namespace tessel;

// The calling thread's processor time.
struct Clock {
    using time_point = double;
    static double now() noexcept
    {
        timespec t;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
    }
};

namespace {

constexpr int object_count = 100000;

double ms_since(Clock::time_point start)
{
    return Clock::now() - start;
}

Timestamp time_of(int k)
{
    return Timestamp(k / 1000, (k % 1000) * 1000000);
}

// The item type with its integer property as the primary key.
ObjectSchema keyed_schema()
{
    ObjectSchema schema = bench::item_schema();
    schema.name = "Keyed";
    schema.primary_key = "i";
    schema.persisted_properties[0].is_primary = true;
    schema.persisted_properties[0].is_indexed = true;
    return schema;
}

std::shared_ptr<Tessel> open(const std::string& path)
{
    Tessel::Config config;
    config.path = path;
    config.schema_version = 1;
    config.schema = Schema{bench::item_schema(), keyed_schema()};
    return Tessel::get_shared_tessel(config);
}

void empty_table(const std::shared_ptr<Tessel>& tessel, const char* type)
{
    tessel->begin_transaction();
    ObjectStore::table_for_object_type(tessel->read_group(), type)->clear();
    tessel->commit_transaction();
}

double object_store_create(const std::shared_ptr<Tessel>& tessel, const char* type)
{
    const ObjectSchema& schema = *tessel->schema().find(type);
    tessel->begin_transaction();
    auto start = Clock::now();
    CppContext ctx(tessel, &schema);
    for (int k = 0; k < object_count; ++k) {
        Object::create(ctx, tessel, schema,
                       util::Any(AnyDict{{"i", (long long)k},
                                         {"d", k * 0.5},
                                         {"s", bench::item_text(k)},
                                         {"b", (k & 1) == 1},
                                         {"t", time_of(k)}}));
    }
    double ms = ms_since(start);
    tessel->commit_transaction();
    return ms;
}

// With a key the row is added with its key, which the key's index refuses
// twice, and the object store's own look-up of the key before it is made.
double table_create(const std::shared_ptr<Tessel>& tessel, const char* type)
{
    const ObjectSchema& schema = *tessel->schema().find(type);
    const bool keyed = !schema.primary_key.empty();
    size_t col[5];
    for (size_t p = 0; p < 5; ++p)
        col[p] = schema.persisted_properties[p].table_column;
    tessel->begin_transaction();
    auto start = Clock::now();
    TableRef table = ObjectStore::table_for_object_type(tessel->read_group(), type);
    for (int k = 0; k < object_count; ++k) {
        size_t row;
        if (keyed) {
            if (table->find_first_int(col[0], k) != npos)
                throw std::logic_error("duplicate key");
            row = table->add_row_with_key(col[0], int64_t(k));
        }
        else {
            row = table->add_empty_row();
            table->set_int(col[0], row, k);
        }
        table->set_double(col[1], row, k * 0.5);
        std::string s = bench::item_text(k);
        table->set_string(col[2], row, s);
        table->set_bool(col[3], row, (k & 1) == 1);
        table->set_timestamp(col[4], row, time_of(k));
    }
    double ms = ms_since(start);
    tessel->commit_transaction();
    return ms;
}

using bench::sql;

double sqlite_create(sqlite3* db)
{
    sql(db, "DELETE FROM item");
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO item VALUES (?, ?, ?, ?, ?)", -1, &insert, nullptr) != SQLITE_OK)
        throw std::runtime_error("prepare insert");
    auto start = Clock::now();
    sql(db, "BEGIN");
    bench::insert_sqlite_items(insert, object_count);
    sql(db, "COMMIT");
    double ms = ms_since(start);
    sqlite3_finalize(insert);
    return ms;
}

} // namespace

int main(int argc, char** argv)
{
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    bench::BenchDir dir;
    double store = std::numeric_limits<double>::max(), table = store, lite = store;
    double keyed_store = store, keyed_table = store;
    {
        std::shared_ptr<Tessel> tessel = open(dir.path + "/objects.tessel");
        for (int run = 0; run < runs; ++run) {
            store = std::min(store, object_store_create(tessel, "Item"));
            empty_table(tessel, "Item");
            table = std::min(table, table_create(tessel, "Item"));
            empty_table(tessel, "Item");
            keyed_store = std::min(keyed_store, object_store_create(tessel, "Keyed"));
            empty_table(tessel, "Keyed");
            keyed_table = std::min(keyed_table, table_create(tessel, "Keyed"));
            empty_table(tessel, "Keyed");
        }
    }
    _impl::TesselCoordinator::clear_all_caches();

    sqlite3* db = nullptr;
    if (sqlite3_open((dir.path + "/sqlite.db").c_str(), &db) != SQLITE_OK)
        throw std::runtime_error("sqlite3_open");
    sql(db, "PRAGMA journal_mode=WAL");
    sql(db, "CREATE TABLE item (i INTEGER, d REAL, s TEXT, b INTEGER, t INTEGER)");
    for (int run = 0; run < runs; ++run)
        lite = std::min(lite, sqlite_create(db));
    sqlite3_close(db);

    std::printf("%d objects of five properties in one write, best of %d runs:\n", object_count, runs);
    std::printf("  object store %9.1f ms\n  core table   %9.1f ms\n  SQLite       %9.1f ms\n", store, table, lite);
    std::printf("with an integer primary key:\n  object store %9.1f ms\n  core table   %9.1f ms\n", keyed_store,
                keyed_table);
    double ratio = store / table;
    std::printf("object store / core table %.2f (bar 2.00): %s\n", ratio, ratio <= 2.0 ? "met" : "missed");
    double keyed_ratio = keyed_store / keyed_table;
    std::printf("with a primary key, object store / core table %.2f (bar 2.00): %s\n", keyed_ratio,
                keyed_ratio <= 2.0 ? "met" : "missed");
    return 0;
}
