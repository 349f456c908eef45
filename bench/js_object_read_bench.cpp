// What one stored object costs a script to reach and to read, per object and
// per property, beside the engine's own floor measured in the same run: a
// class whose property callback answers a number it already holds, read by
// name and by a large index, and a class whose index callback makes a new
// instance of a class with private data and a finalizer. 100,000 objects of
// five typed properties; each figure is the best of seven passes, in ns of
// the script thread's CPU time per object (per read for property reads).
// The bars (met or missed) put our share beside the floor: a property read
// at most 2x the named floor, and reaching an object at most 2x the
// engine's wrap floor.
#include <js_tessel.hpp>
#include <jsc/jsc_init.hpp>
#include <jsc/jsc_types.hpp>

#include <impl/tessel_coordinator.hpp>

#include "bench_dir.hpp"
#include "bench_script.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <time.h>

using namespace tessel;

// Exported by the engine, not declared: the one call that surely collects.
extern "C" void JSSynchronousGarbageCollectForDebugging(JSContextRef);

namespace {

constexpr int object_count = 100000;
constexpr int passes = 7;

JSValueRef g_number = nullptr;
JSClassRef g_element_class = nullptr;

JSValueRef floor_property(JSContextRef, JSObjectRef, JSStringRef, JSValueRef*)
{
    return g_number;
}

JSValueRef floor_element(JSContextRef ctx, JSObjectRef, JSStringRef, JSValueRef*)
{
    return JSObjectMake(ctx, g_element_class, new int(1));
}

void floor_finalize(JSObjectRef object)
{
    delete static_cast<int*>(JSObjectGetPrivate(object));
}

JSValueRef run(JSContextRef ctx, const std::string& source)
{
    return bench::run_script(ctx, source);
}

// The script thread's own CPU time: on a busy machine the time it waits for
// a CPU would swamp the differences measured here.
double thread_ns()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

// Best ns per object of a loop over every object, `body` run for each k.
// The loop is compiled once and each pass starts from a collected heap, so
// that the passes differ by the machine's noise alone.
double per_object(JSContextRef ctx, const std::string& setup, const std::string& body)
{
    run(ctx, "var pass = function() { " + setup + "; let x = 0; for (let k = 0; k < " + std::to_string(object_count) +
                 "; ++k) { " + body + " } return x; };");
    double best = 1e300;
    for (int i = 0; i < passes; ++i) {
        JSSynchronousGarbageCollectForDebugging(ctx);
        double start = thread_ns();
        run(ctx, "pass()");
        double ns = thread_ns() - start;
        best = std::min(best, ns / object_count);
    }
    return best;
}

void line(const char* what, double ns)
{
    std::printf("%-44s %8.1f ns\n", what, ns);
}

void bar(const char* what, double ours, double floor, double limit)
{
    double ratio = ours / floor;
    std::printf("%-44s %6.2fx the floor, bar %.1fx: %s\n", what, ratio, limit, ratio <= limit ? "met" : "missed");
}

} // namespace

int main(int argc, char** argv)
{
    bench::BenchDir dir;
    setenv("TESSEL_DOCUMENTS_DIR", dir.path.c_str(), 1);
    JSGlobalContextRef ctx = JSGlobalContextCreate(nullptr);
    js::initialize_in_context(ctx);
    g_number = JSValueMakeNumber(ctx, 1);

    JSClassDefinition holder = kJSClassDefinitionEmpty;
    holder.className = "FloorHolder";
    holder.getProperty = floor_property;
    JSClassRef holder_class = JSClassCreate(&holder);
    JSClassDefinition element = kJSClassDefinitionEmpty;
    element.className = "FloorElement";
    element.finalize = floor_finalize;
    g_element_class = JSClassCreate(&element);
    JSClassDefinition maker = kJSClassDefinitionEmpty;
    maker.className = "FloorMaker";
    maker.getProperty = floor_element;
    JSClassRef maker_class = JSClassCreate(&maker);
    JSObjectRef global = JSContextGetGlobalObject(ctx);
    JSObjectSetProperty(ctx, global, jsc::String("floorHolder"), JSObjectMake(ctx, holder_class, nullptr), 0,
                        nullptr);
    JSObjectSetProperty(ctx, global, jsc::String("floorMaker"), JSObjectMake(ctx, maker_class, nullptr), 0,
                        nullptr);

    run(ctx, "var db = new Tessel({path: 'read.tessel', schema: [{name: 'Item', properties:"
             " {i: 'int', d: 'double', s: 'string', b: 'bool', t: 'date'}}]});"
             "db.write(() => { for (let k = 0; k < " +
                 std::to_string(object_count) +
                 "; ++k) db.create('Item', {i: k, d: k * 0.5, s: 'item ' + k, b: (k & 1) === 1, t: new Date(k)}); });"
                 "var items = db.objects('Item');");

    // One loop alone, many times over, for a profiler: "wrap", "full", a
    // property read of one object such as "o.s", or a loop body that reads
    // items[k].
    if (argc > 1) {
        std::string only = argv[1];
        bool each = only == "wrap" || only == "full" || only.find("items[k]") != std::string::npos;
        std::string body = only == "wrap"   ? "const o = items[k];"
                           : only == "full" ? "const o = items[k]; x += o.i + o.d + o.s.length + (o.b ? 1 : 0) + "
                                              "o.t.getTime();"
                           : each           ? only
                                            : "x = " + only + ";";
        std::string setup = each ? "" : "const o = items[7]";
        for (int i = 0; i < 3; ++i)
            line(only.c_str(), per_object(ctx, setup, body));
        return 0;
    }

    double named_floor = per_object(ctx, "const o = floorHolder", "x += o.v;");
    double index_floor = per_object(ctx, "const o = floorHolder", "x += o[k + 1000000];");
    double wrap_floor = per_object(ctx, "const o = floorMaker", "const e = o[k + 1000000];");
    double wrap = per_object(ctx, "", "const o = items[k];");
    line("floor: named read of a held number", named_floor);
    line("floor: large index read of a held number", index_floor);
    line("floor: index read making an instance", wrap_floor);
    line("object reached (items[k])", wrap);
    double int_read = 0;
    for (const char* read : {"o.i", "o.d", "o.s", "o.b", "o.t"}) {
        double ns = per_object(ctx, "const o = items[7]", std::string("x = ") + read + ";");
        if (!int_read)
            int_read = ns;
        line((std::string(read) + " of one object, repeated").c_str(), ns);
    }
    double full = per_object(ctx, "", "const o = items[k]; x += o.i + o.d + o.s.length + (o.b ? 1 : 0) + "
                                      "o.t.getTime();");
    line("object reached, every property read", full);

    double load[3] = {-1, -1, -1};
    if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3)
            load[0] = -1;
        std::fclose(file);
    }
    std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    bar("int read of one object", int_read, named_floor, 2.0);
    bar("object reached", wrap, wrap_floor, 2.0);

    run(ctx, "items = undefined; db.close(); db = undefined;");
    JSGlobalContextRelease(ctx);
    JSClassRelease(holder_class);
    JSClassRelease(maker_class);
    JSClassRelease(g_element_class);
    _impl::TesselCoordinator::clear_all_caches();
    unsetenv("TESSEL_DOCUMENTS_DIR");
    return 0;
}
