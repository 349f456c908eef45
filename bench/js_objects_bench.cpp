// Objects from scripts beside the same work in C++: in one write transaction
// 100,000 objects of a class with five typed properties are created, then
// every property of every object is read back through the class's results.
// The script does it through the binding; the C++ side through the object
// store's Object with its C++ accessor context; SQLite inserts the same rows
// with a prepared statement in one transaction and reads them back with one
// query. The same two scripts also run against stand-ins that do no database
// work at all, for the least the script engine itself costs; and the rows are
// also added through the core table API, for the least the database work of
// a create costs. At the end the best times of each, the ratios binding / C++
// and the bars (create at most 2x C++, read at most 4x; goals 1.5x and 2x) as
// met or missed are printed, with the engine's floor and whether a bar lies
// above it.
#include <js_tessel.hpp>
#include <jsc/jsc_class.hpp>
#include <jsc/jsc_init.hpp>
#include <jsc/jsc_types.hpp>

#include <impl/object_accessor_impl.hpp>
#include <impl/tessel_coordinator.hpp>
#include <object_accessor.hpp>
#include <object_store.hpp>
#include <results.hpp>
#include <schema.hpp>
#include <shared_tessel.hpp>

#include <tessel/table.hpp>

#include "bench_dir.hpp"
#include "bench_script.hpp"
#include "bench_items.hpp"
#include "bench_peers.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

using namespace tessel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int object_count = 100000;

// Best time in milliseconds per figure, over the iterations.
std::map<std::string, double>& figures()
{
    static std::map<std::string, double> f;
    return f;
}

void keep_best(benchmark::State& state, const std::string& name, double ms)
{
    auto [it, inserted] = figures().emplace(name, ms);
    if (!inserted)
        it->second = std::min(it->second, ms);
    state.counters[name + "_ms"] = it->second;
}

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The two timed scripts, against a database `db` with a class Item.
std::string create_script()
{
    return "for (let k = 0; k < " + std::to_string(object_count) +
           "; ++k) db.create('Item', {i: k, d: k * 0.5, s: 'item ' + k, b: (k & 1) === 1, t: new Date(k)});";
}

const char* const read_script = "var items = db.objects('Item'), n = items.length, sum = 0;"
                                "for (let k = 0; k < n; ++k) { const o = items[k];"
                                " sum += o.i + o.d + o.s.length + (o.b ? 1 : 0) + o.t.getTime() } sum";

JSValueRef run(JSGlobalContextRef ctx, const std::string& source)
{
    return bench::run_script(ctx, source);
}

void BM_Script(benchmark::State& state)
{
    bench::BenchDir dir;
    setenv("TESSEL_DOCUMENTS_DIR", dir.path.c_str(), 1);
    JSGlobalContextRef ctx = JSGlobalContextCreate(nullptr);
    js::initialize_in_context(ctx);
    run(ctx, "var db = new Tessel({path: 'script.tessel', schema: [{name: 'Item', properties:"
             " {i: 'int', d: 'double', s: 'string', b: 'bool', t: 'date'}}]});");
    for (auto _ : state) {
        run(ctx, "db.beginTransaction();");
        auto start = Clock::now();
        run(ctx, create_script());
        keep_best(state, "script create", ms_since(start));
        start = Clock::now();
        JSValueRef sum = run(ctx, read_script);
        keep_best(state, "script read", ms_since(start));
        benchmark::DoNotOptimize(JSValueToNumber(ctx, sum, nullptr));
        // Committed and then deleted, so that every iteration starts from an
        // empty class as the first did (app_path_bench times cancelling).
        run(ctx, "db.commitTransaction(); items = undefined; db.write(() => db.deleteAll());");
    }
    run(ctx, "db.close(); db = undefined;");
    JSGlobalContextRelease(ctx);
    _impl::TesselCoordinator::clear_all_caches();
    unsetenv("TESSEL_DOCUMENTS_DIR");
}
BENCHMARK(BM_Script)->Iterations(3)->Unit(benchmark::kMillisecond);

// The engine's floor: stand-ins for the database, its results and its
// objects, made with the engine's C API and doing no database work, against
// which the same two scripts run. Each stand-in makes the engine calls that
// the binding's behaviour needs and no more. `create` keeps the type name by
// its held reference, as the binding does; tests that the values are an
// object and not an array; then for each of the five values gets it, tests
// its type and converts it as the binding's value reads do (numbers and
// booleans from the value's own bits where the engine's format allows, a
// string copied out as UTF-8, a date's time value through the engine's number
// conversion); and answers a new object of an empty class. The results-like
// object finds the index in the name the engine hands over and answers a new
// object per read, as every element read makes a new script object; its
// getProperty answers numbers and booleans from the value's own bits and
// makes a new string and a new Date per read, as a read of stored values
// must.
namespace engine_floor {

struct Floor {
    JSStringRef names[5] = {};
    JSStringRef length_name = nullptr;
    JSValueRef values[5] = {};
    JSClassRef item_class = nullptr;
    // The last type name given, held from the collector so that the same
    // reference is the same text.
    JSValueRef type_name = nullptr;
    JSClassRef empty_class = nullptr;
    JSClassRef results_class = nullptr;
    uint32_t count = 0;
    std::string text;
    double sink = 0;
};

Floor& floor_of(JSObjectRef object)
{
    return *static_cast<Floor*>(JSObjectGetPrivate(object));
}

JSValueRef fail(JSContextRef ctx, JSValueRef* exception, const char* message)
{
    *exception = jsc::make_error(ctx, message);
    return nullptr;
}

JSValueRef create(JSContextRef ctx, JSObjectRef, JSObjectRef self, size_t count, const JSValueRef arguments[],
                  JSValueRef* exception)
{
    Floor& f = floor_of(self);
    if (count != 2)
        return fail(ctx, exception, "create takes a type and its values");
    if (arguments[0] != f.type_name) {
        if (!JSValueIsString(ctx, arguments[0]))
            return fail(ctx, exception, "the type must be a string");
        JSStringRef name = JSValueToStringCopy(ctx, arguments[0], exception);
        if (!name)
            return nullptr;
        bool item = JSStringIsEqualToUTF8CString(name, "Item");
        JSStringRelease(name);
        if (!item)
            return fail(ctx, exception, "no such type");
        if (f.type_name)
            JSValueUnprotect(ctx, f.type_name);
        JSValueProtect(ctx, arguments[0]);
        f.type_name = arguments[0];
    }
    JSValueRef given = arguments[1];
    if (!JSValueIsObject(ctx, given) || JSValueIsArray(ctx, given))
        return fail(ctx, exception, "the values must be an object");
    auto values = const_cast<JSObjectRef>(given);
    try {
        for (int i = 0; i < 5; ++i) {
            JSValueRef v = JSObjectGetProperty(ctx, values, f.names[i], exception);
            if (*exception)
                return nullptr;
            switch (i) {
                case 0:
                case 1:
                    if (!JSValueIsNumber(ctx, v))
                        return fail(ctx, exception, "not a number");
                    f.sink += jsc::Value::to_number(ctx, v);
                    break;
                case 2:
                    if (!JSValueIsString(ctx, v))
                        return fail(ctx, exception, "not a string");
                    jsc::Value::to_string(ctx, v).str_into(f.text);
                    f.sink += double(f.text.size());
                    break;
                case 3:
                    f.sink += jsc::Value::validated_to_boolean(ctx, v) ? 1 : 0;
                    break;
                case 4:
                    if (!JSValueIsDate(ctx, v))
                        return fail(ctx, exception, "not a date");
                    f.sink += jsc::Value::to_number(ctx, v);
                    break;
            }
        }
    }
    catch (const std::exception& e) {
        return fail(ctx, exception, e.what());
    }
    return JSObjectMake(ctx, f.empty_class, nullptr);
}

JSValueRef objects(JSContextRef ctx, JSObjectRef, JSObjectRef self, size_t, const JSValueRef[], JSValueRef*)
{
    Floor& f = floor_of(self);
    return JSObjectMake(ctx, f.results_class, &f);
}

JSValueRef results_get(JSContextRef ctx, JSObjectRef object, JSStringRef name, JSValueRef*)
{
    Floor& f = floor_of(object);
    if (JSStringIsEqual(name, f.length_name))
        return JSValueMakeNumber(ctx, f.count);
    auto index = jsc::index_from_property_name(name);
    if (!index)
        return nullptr;
    if (*index < 0 || *index >= int64_t(f.count))
        return JSValueMakeUndefined(ctx);
    return JSObjectMake(ctx, f.item_class, &f);
}

JSValueRef item_get(JSContextRef ctx, JSObjectRef object, JSStringRef name, JSValueRef*)
{
    Floor& f = floor_of(object);
    for (int i = 0; i < 5; ++i) {
        if (!JSStringIsEqual(name, f.names[i]))
            continue;
        if (i == 2) {
            JSStringRef text = JSStringCreateWithUTF8CString("item 7");
            JSValueRef value = JSValueMakeString(ctx, text);
            JSStringRelease(text);
            return value;
        }
        if (i == 4) {
            JSValueRef ms = jsc::Value::from_number(ctx, 7);
            return JSObjectMakeDate(ctx, 1, &ms, nullptr);
        }
        return f.values[i];
    }
    return nullptr;
}

JSClassRef make_class(const char* name, JSObjectGetPropertyCallback get, const JSStaticFunction* functions)
{
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.className = name;
    definition.getProperty = get;
    definition.staticFunctions = functions;
    return JSClassCreate(&definition);
}

} // namespace engine_floor

void BM_EngineFloor(benchmark::State& state)
{
    using namespace engine_floor;
    Floor f;
    const char* names[] = {"i", "d", "s", "b", "t"};
    for (int i = 0; i < 5; ++i)
        f.names[i] = JSStringCreateWithUTF8CString(names[i]);
    f.length_name = JSStringCreateWithUTF8CString("length");
    f.count = object_count;
    const JSStaticFunction database_functions[] = {
        {"create", create, kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontEnum},
        {"objects", objects, kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontEnum},
        {nullptr, nullptr, 0},
    };
    JSClassRef database_class = make_class("Database", nullptr, database_functions);
    f.item_class = make_class("Item", item_get, nullptr);
    f.empty_class = make_class("Created", nullptr, nullptr);
    f.results_class = make_class("Results", results_get, nullptr);

    JSGlobalContextRef ctx = JSGlobalContextCreate(nullptr);
    JSValueRef ms = JSValueMakeNumber(ctx, 7);
    JSValueRef values[] = {JSValueMakeNumber(ctx, 7), JSValueMakeNumber(ctx, 3.5),
                           JSValueMakeString(ctx, jsc::String("item 7")), JSValueMakeBoolean(ctx, true),
                           JSObjectMakeDate(ctx, 1, &ms, nullptr)};
    for (int i = 0; i < 5; ++i) {
        f.values[i] = values[i];
        JSValueProtect(ctx, f.values[i]);
    }
    JSObjectSetProperty(ctx, JSContextGetGlobalObject(ctx), jsc::String("db"), JSObjectMake(ctx, database_class, &f),
                        kJSPropertyAttributeNone, nullptr);
    for (auto _ : state) {
        auto start = Clock::now();
        run(ctx, create_script());
        keep_best(state, "floor create", ms_since(start));
        start = Clock::now();
        JSValueRef sum = run(ctx, read_script);
        keep_best(state, "floor read", ms_since(start));
        benchmark::DoNotOptimize(JSValueToNumber(ctx, sum, nullptr));
        run(ctx, "items = undefined;");
    }
    benchmark::DoNotOptimize(f.sink);
    run(ctx, "db = undefined;");
    for (int i = 0; i < 5; ++i)
        JSValueUnprotect(ctx, f.values[i]);
    if (f.type_name)
        JSValueUnprotect(ctx, f.type_name);
    JSGlobalContextRelease(ctx);
    for (JSClassRef c : {database_class, f.item_class, f.empty_class, f.results_class})
        JSClassRelease(c);
    for (int i = 0; i < 5; ++i)
        JSStringRelease(f.names[i]);
    JSStringRelease(f.length_name);
}
BENCHMARK(BM_EngineFloor)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Cpp(benchmark::State& state)
{
    bench::BenchDir dir;
    Tessel::Config config;
    config.path = dir.path + "/cpp.tessel";
    config.schema_version = 1;
    config.schema = Schema{bench::item_schema()};
    auto tessel = Tessel::get_shared_tessel(config);
    const ObjectSchema& schema = *tessel->schema().find("Item");
    size_t columns[5];
    for (size_t p = 0; p < 5; ++p)
        columns[p] = schema.persisted_properties[p].table_column;
    for (auto _ : state) {
        tessel->begin_transaction();
        CppContext ctx(tessel, &schema);
        auto start = Clock::now();
        for (int k = 0; k < object_count; ++k) {
            util::Any values(AnyDict{{"i", (long long)k},
                                     {"d", k * 0.5},
                                     {"s", bench::item_text(k)},
                                     {"b", (k & 1) == 1},
                                     {"t", Timestamp(k / 1000, (k % 1000) * 1000000)}});
            Object::create(ctx, tessel, schema, values);
        }
        keep_best(state, "c++ create", ms_since(start));
        start = Clock::now();
        Results items(tessel, *ObjectStore::table_for_object_type(tessel->read_group(), "Item"));
        double sum = 0;
        for (size_t k = 0, n = items.size(); k < n; ++k) {
            Object o(tessel, schema, items.get<Row>(k));
            sum += double(util::any_cast<long long>(o.get_property_value<util::Any>(ctx, "i")));
            sum += util::any_cast<double>(o.get_property_value<util::Any>(ctx, "d"));
            sum += double(util::any_cast<std::string>(o.get_property_value<util::Any>(ctx, "s")).size());
            sum += util::any_cast<bool>(o.get_property_value<util::Any>(ctx, "b")) ? 1 : 0;
            Timestamp t = util::any_cast<Timestamp>(o.get_property_value<util::Any>(ctx, "t"));
            sum += double(t.get_seconds()) * 1000 + t.get_nanoseconds() / 1000000;
        }
        keep_best(state, "c++ read", ms_since(start));
        benchmark::DoNotOptimize(sum);
        tessel->commit_transaction();
        tessel->begin_transaction();
        ObjectStore::table_for_object_type(tessel->read_group(), "Item")->clear();
        tessel->commit_transaction();

        // The same rows through the core table API: the database work any
        // create of these objects does at the least.
        tessel->begin_transaction();
        TableRef table = ObjectStore::table_for_object_type(tessel->read_group(), "Item");
        start = Clock::now();
        for (int k = 0; k < object_count; ++k) {
            size_t row = table->add_empty_row();
            table->set_int(columns[0], row, k);
            table->set_double(columns[1], row, k * 0.5);
            table->set_string(columns[2], row, bench::item_text(k));
            table->set_bool(columns[3], row, (k & 1) == 1);
            table->set_timestamp(columns[4], row, Timestamp(k / 1000, (k % 1000) * 1000000));
        }
        keep_best(state, "table create", ms_since(start));
        table->clear();
        tessel->commit_transaction();
    }
    tessel.reset();
    _impl::TesselCoordinator::clear_all_caches();
}
BENCHMARK(BM_Cpp)->Iterations(3)->Unit(benchmark::kMillisecond);

using bench::sql;

void BM_Sqlite(benchmark::State& state)
{
    bench::BenchDir dir;
    sqlite3* db = nullptr;
    if (sqlite3_open((dir.path + "/sqlite.db").c_str(), &db) != SQLITE_OK)
        throw std::runtime_error("sqlite3_open");
    sql(db, "PRAGMA journal_mode=WAL");
    sql(db, "CREATE TABLE item (i INTEGER, d REAL, s TEXT, b INTEGER, t INTEGER)");
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* select = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO item VALUES (?, ?, ?, ?, ?)", -1, &insert, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "SELECT i, d, s, b, t FROM item", -1, &select, nullptr) != SQLITE_OK)
        throw std::runtime_error("prepare");
    for (auto _ : state) {
        auto start = Clock::now();
        sql(db, "BEGIN");
        bench::insert_sqlite_items(insert, object_count);
        keep_best(state, "sqlite create", ms_since(start));
        start = Clock::now();
        double sum = 0;
        while (sqlite3_step(select) == SQLITE_ROW) {
            sum += double(sqlite3_column_int64(select, 0)) + sqlite3_column_double(select, 1);
            sum += double(sqlite3_column_bytes(select, 2)) + sqlite3_column_int(select, 3);
            sum += double(sqlite3_column_int64(select, 4));
        }
        sqlite3_reset(select);
        keep_best(state, "sqlite read", ms_since(start));
        benchmark::DoNotOptimize(sum);
        sql(db, "COMMIT");
        sql(db, "DELETE FROM item");
    }
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
    sqlite3_close(db);
}
BENCHMARK(BM_Sqlite)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    auto& f = figures();
    // The script's figures suffer more from a busy machine than the C++
    // ones (the engine's collector runs on threads of its own): the load
    // belongs with them.
    double load[3] = {-1, -1, -1};
    if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3)
            load[0] = load[1] = load[2] = -1;
        std::fclose(file);
    }
    std::printf("\n%d objects, best of the iterations; load average %.2f %.2f %.2f\n", object_count, load[0],
                load[1], load[2]);
    struct Bar {
        const char* step;
        double bar;
        double goal;
    };
    for (const Bar& b : {Bar{"create", 2.0, 1.5}, Bar{"read", 4.0, 2.0}}) {
        std::string script = std::string("script ") + b.step, cpp = std::string("c++ ") + b.step,
                    lite = std::string("sqlite ") + b.step, floor = std::string("floor ") + b.step;
        if (!f.count(cpp))
            continue;
        if (f.count(script)) {
            double ratio = f[script] / f[cpp];
            std::printf("%-7s binding %9.1f ms   C++ %9.1f ms   SQLite %9.1f ms   binding / C++ %6.2f\n", b.step,
                        f[script], f[cpp], f.count(lite) ? f[lite] : 0.0, ratio);
            std::printf("%-7s bar %.1fx: %s   goal %.1fx: %s\n", b.step, b.bar, ratio <= b.bar ? "met" : "missed",
                        b.goal, ratio <= b.goal ? "met" : "missed");
        }
        // The binding does all the floor does and the database work besides:
        // what the bar leaves above the floor is all it may spend on that and
        // on its own work.
        if (f.count(floor)) {
            double ratio = f[floor] / f[cpp], left = b.bar * f[cpp] - f[floor];
            if (ratio <= b.bar)
                std::printf("%-7s engine floor %9.1f ms   floor / C++ %6.2f   bar %.1fx: reachable, %.1f ms left above "
                            "the floor for the database and the binding\n",
                            b.step, f[floor], ratio, b.bar, left);
            else
                std::printf("%-7s engine floor %9.1f ms   floor / C++ %6.2f   bar %.1fx: out of reach, %.1f ms below "
                            "the floor\n",
                            b.step, f[floor], ratio, b.bar, -left);
            // No create can do less than the floor's engine calls and the
            // table API's database work together.
            if (std::string(b.step) == "create" && f.count("table create")) {
                double least = f[floor] + f["table create"];
                std::printf("%-7s engine floor + table API %.1f ms = %.1f ms   / C++ %6.2f   bar %.1fx: %s\n", b.step,
                            f["table create"], least, least / f[cpp], b.bar,
                            least <= b.bar * f[cpp] ? "reachable" : "out of reach");
            }
        }
    }
    return 0;
}
