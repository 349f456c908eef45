/*
 * Runs a script bundle in a JavaScriptCore context, on a thread of its own or, through
 * start_here(), on the caller's, and gives the script its console, timers and Host object. start()
 * spawns the thread and waits until the runtime and its run loop exist; load_bundle() then posts
 * the bundle to that loop, and run() keeps the loop going as the settings ask. The context belongs
 * to the script thread, so events, the bundle notice and the exit code are posted to the main
 * loop. stop() only asks the thread to end, while join() waits for it.
 */
#include "script_bridge.hpp"

#include "inspect.hpp"

#include <impl/tessel_coordinator.hpp>
#include <jsc/jsc_types.hpp>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

// Exported by the engine without a header: `function` is called with the
// promise and its reason for each rejection that no handler took once the
// microtasks ran out.
extern "C" JS_EXPORT void JSGlobalContextSetUnhandledRejectionCallback(JSGlobalContextRef ctx, JSObjectRef function,
                                                                        JSValueRef* exception);

namespace tessel::app {

namespace {

// An uncaught script error as the host reports it.
struct ScriptFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "Uncaught <value>", then the stack when the value has one. An error the
// parser raised (a syntax error in the bundle) has no stack, only the place
// it stopped at: that place stands in for the stack. Any other object (a
// plain one an app rejects with, say) is shown with its properties, where its
// string conversion would say only "[object Object]".
std::string describe_thrown(JSContextRef ctx, JSValueRef thrown)
{
    // Anything may be thrown in script, so a string or number has to be handled before properties
    // are read.
    if (!JSValueIsObject(ctx, thrown))
        return "Uncaught " + to_text(ctx, thrown);
    JSObjectRef object = JSValueToObject(ctx, thrown, nullptr);
    if (!is_instance_of(ctx, thrown, "Error"))
        return "Uncaught " + inspect(ctx, thrown);
    std::string report = "Uncaught " + to_text(ctx, thrown);
    auto property = [&](const char* name) { return JSObjectGetProperty(ctx, object, jsc::String(name), nullptr); };
    bool any = false;
    JSValueRef stack = property("stack");
    if (stack && JSValueIsString(ctx, stack)) {
        std::istringstream lines(to_text(ctx, stack));
        // Each stack line becomes an indented "at" line. An empty stack adds none and leaves the
        // place below to be used.
        for (std::string line; std::getline(lines, line);) {
            report += "\n    at " + line;
            any = true;
        }
    }
    JSValueRef line = property("line");
    if (!any && line && JSValueIsNumber(ctx, line)) {
        JSValueRef url = property("sourceURL");
        JSValueRef column = property("column");
        report += "\n    at " + (url && JSValueIsString(ctx, url) ? to_text(ctx, url) : std::string("(unknown)")) +
                  ":" + to_text(ctx, line);
        if (column && JSValueIsNumber(ctx, column))
            report += ":" + to_text(ctx, column);
    }
    return report;
}

// Written by length, so a NUL character in script text does not cut the line short, and flushed so
// that the line is out before anything that follows.
void write_line(std::FILE* stream, const std::string& line)
{
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

} // namespace

// The context and what the host's globals keep of it. Script thread only.
class ScriptBridge::Runtime {
public:
    Runtime(ScriptBridge& bridge, util::RunLoop& loop)
        : m_bridge(bridge)
        , m_loop(loop)
        , m_context(JSGlobalContextCreate(nullptr))
    {
        install_globals();
    }

    // Timers are cancelled first because their loop callbacks hold a pointer to this runtime. The
    // protected values are let go while the context still exists, and the context goes last.
    ~Runtime()
    {
        if (current() == this)
            current() = nullptr;
        for (auto& entry : m_timers) {
            m_loop.cancel_timer(entry.second.loop_id);
            release(entry.second);
        }
        for (auto& entry : m_entries)
            JSValueUnprotect(m_context, entry.second);
        JSGlobalContextRelease(m_context);
    }

    JSGlobalContextRef context() const noexcept
    {
        return m_context;
    }

    // Whether a rejection that nothing handled was reported.
    bool rejection_unhandled() const noexcept
    {
        return m_rejection_unhandled;
    }

    // Runs source text in the global scope, counting lines from 1 for error positions. An empty
    // URL is passed as a null string, which the engine takes as no URL.
    JSValueRef evaluate(const std::string& source, const std::string& source_url)
    {
        JSValueRef exception = nullptr;
        jsc::String url = source_url.empty() ? jsc::String(JSStringRef(nullptr)) : jsc::String(source_url);
        JSValueRef result = JSEvaluateScript(m_context, jsc::String(source), nullptr, url, 1, &exception);
        // Thrown the way the binding throws a script value through native
        // code, so that the script thread reports both alike.
        jsc::throw_if_exception(m_context, exception);
        return result;
    }

    // Evaluates the file, then calls the function registered under the configured module name. The
    // lookup comes second because the bundle registers its entry while it is evaluated; a bundle
    // that registers none is simply done. The path also serves as the source URL, so errors name
    // it.
    void evaluate_bundle(const std::string& path)
    {
        std::ifstream file(path, std::ios::binary);
        if (!file)
            throw std::runtime_error("cannot read bundle '" + path + "'");
        std::ostringstream source;
        source << file.rdbuf();
        evaluate(source.str(), path);
        auto entry = m_entries.find(m_bridge.m_settings.module_name);
        if (entry != m_entries.end())
            call(entry->second, {});
    }

private:
    // A pending timer. The engine's collector does not look into this map, so the function and the
    // arguments stay protected from add_timer() until release().
    struct Timer {
        JSObjectRef function;
        std::vector<JSValueRef> arguments;
        // Negative for a timer that runs once.
        long long interval;
        // Set for a callback that gets the milliseconds since the runtime was made as its
        // argument.
        bool animation_frame;
        // The run loop's own id, which differs from the id the script holds and changes each time
        // an interval is scheduled again.
        util::RunLoop::TimerId loop_id;
    };

    ScriptBridge& m_bridge;
    util::RunLoop& m_loop;
    JSGlobalContextRef m_context;
    // Keyed by the id given to script. A timer that runs once leaves the map before its callback
    // is called.
    std::map<int, Timer> m_timers;
    int m_next_timer = 1;
    // Functions registered from script by name, each protected once while it is here.
    std::map<std::string, JSObjectRef> m_entries;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    bool m_rejection_unhandled = false;

    JSObjectRef make_function(const char* name, JSObjectCallAsFunctionCallback callback)
    {
        return JSObjectMakeFunctionWithCallback(m_context, jsc::String(name), callback);
    }

    // Builds the objects the script sees as globals. It runs from the constructor, before any
    // script, and throws if the rejection callback cannot be set.
    void install_globals()
    {
        JSObjectRef global = JSContextGetGlobalObject(m_context);
        auto set = [&](JSObjectRef object, const char* name, JSValueRef value) {
            JSObjectSetProperty(m_context, object, jsc::String(name), value, kJSPropertyAttributeNone, nullptr);
        };
        // The callbacks find their runtime through the thread: one context per
        // script thread.
        current() = this;

        JSObjectRef console = JSObjectMake(m_context, nullptr, nullptr);
        set(console, "log", make_function("log", &log_out));
        set(console, "info", make_function("info", &log_out));
        set(console, "debug", make_function("debug", &log_out));
        set(console, "warn", make_function("warn", &log_err));
        set(console, "error", make_function("error", &log_err));
        set(global, "console", console);

        set(global, "setTimeout", make_function("setTimeout", &set_timeout));
        set(global, "setInterval", make_function("setInterval", &set_interval));
        set(global, "setImmediate", make_function("setImmediate", &set_immediate));
        set(global, "requestAnimationFrame", make_function("requestAnimationFrame", &request_animation_frame));
        // All four names share one function, because timers of every kind share one map and one id
        // sequence.
        for (const char* name : {"clearTimeout", "clearInterval", "clearImmediate", "cancelAnimationFrame"})
            set(global, name, make_function(name, &clear_timer));

        JSObjectRef host = JSObjectMake(m_context, nullptr, nullptr);
        JSObjectRef modules = JSObjectMake(m_context, nullptr, nullptr);
        JSObjectRef tessel = JSObjectMake(m_context, nullptr, nullptr);
        set(tessel, "emit", make_function("emit", &emit));
        set(modules, module::TesselModule::module_name(), tessel);
        set(host, "modules", modules);
        set(host, "register", make_function("register", &register_entry));
        set(global, "Host", host);

        JSValueRef exception = nullptr;
        JSGlobalContextSetUnhandledRejectionCallback(
            m_context, make_function("unhandledRejection", &unhandled_rejection), &exception);
        jsc::throw_if_exception(m_context, exception);
    }

    // A function made with JSObjectMakeFunctionWithCallback carries no pointer of the host's, so
    // the static callbacks get their runtime here. Returned by reference so that install_globals()
    // can set the slot and the destructor can clear it.
    static Runtime*& current()
    {
        thread_local Runtime* runtime = nullptr;
        return runtime;
    }

    // Undoes the protection taken in add_timer(). It must run once per timer, before the entry is
    // erased.
    void release(Timer& timer)
    {
        JSValueUnprotect(m_context, timer.function);
        for (auto argument : timer.arguments)
            JSValueUnprotect(m_context, argument);
    }

    // Calls with the global object as this. What the function throws goes on as a C++ exception,
    // so callers need guards for whatever they hold.
    JSValueRef call(JSObjectRef function, const std::vector<JSValueRef>& arguments)
    {
        JSValueRef exception = nullptr;
        JSValueRef result =
            JSObjectCallAsFunction(m_context, function, nullptr, arguments.size(), arguments.data(), &exception);
        jsc::throw_if_exception(m_context, exception);
        return result;
    }

    // Joins the arguments with spaces. Objects other than functions are written as JSON: "n" and {
    // a: 1 } give n {"a":1}.
    static JSValueRef log(JSContextRef ctx, size_t count, const JSValueRef arguments[], std::FILE* stream)
    {
        std::string line;
        for (size_t i = 0; i < count; ++i) {
            if (i)
                line += ' ';
            JSValueRef value = arguments[i];
            if (JSValueIsObject(ctx, value) && !JSObjectIsFunction(ctx, JSValueToObject(ctx, value, nullptr))) {
                JSValueRef exception = nullptr;
                // Null when there is no JSON form, as with a cyclic object, where the conversion
                // throws. The exception is dropped and the string conversion below is used.
                JSStringRef json = JSValueCreateJSONString(ctx, value, 0, &exception);
                if (json) {
                    line += jsc::String::adopt(json).str();
                    continue;
                }
            }
            line += to_text(ctx, value);
        }
        write_line(stream, line);
        return JSValueMakeUndefined(ctx);
    }
    static JSValueRef log_out(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t count, const JSValueRef arguments[],
                              JSValueRef*)
    {
        return log(ctx, count, arguments, stdout);
    }
    static JSValueRef log_err(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t count, const JSValueRef arguments[],
                              JSValueRef*)
    {
        return log(ctx, count, arguments, stderr);
    }

    // Makes an Error with the message. Once the exception is set, the engine throws it and ignores
    // the returned undefined.
    static JSValueRef throw_type_error(JSContextRef ctx, const char* message, JSValueRef* exception)
    {
        JSValueRef text = JSValueMakeString(ctx, jsc::String(message));
        *exception = JSObjectMakeError(ctx, 1, &text, nullptr);
        return JSValueMakeUndefined(ctx);
    }

    // Common part of the four timer functions. Arguments from first_argument on are kept for the
    // callback: setTimeout(f, 50, "a") passes 2 and keeps "a", and passing count keeps none.
    static JSValueRef add_timer(JSContextRef ctx, size_t count, const JSValueRef arguments[], JSValueRef* exception,
                                long long delay, bool repeat, bool animation_frame, size_t first_argument)
    {
        if (count < 1 || !JSValueIsObject(ctx, arguments[0]) ||
            !JSObjectIsFunction(ctx, JSValueToObject(ctx, arguments[0], nullptr)))
            return throw_type_error(ctx, "The callback must be a function.", exception);
        Runtime& runtime = *current();
        // An interval may have a delay of 0, so -1 and not 0 marks a timer that runs once.
        Timer timer{JSValueToObject(ctx, arguments[0], nullptr), {}, repeat ? delay : -1, animation_frame, 0};
        JSValueProtect(ctx, timer.function);
        for (size_t i = first_argument; i < count; ++i) {
            JSValueProtect(ctx, arguments[i]);
            timer.arguments.push_back(arguments[i]);
        }
        // Ids start at 1, so the first one is already true in a script's test.
        int id = runtime.m_next_timer++;
        timer.loop_id = runtime.schedule(id, delay);
        runtime.m_timers.emplace(id, std::move(timer));
        return JSValueMakeNumber(ctx, id);
    }

    util::RunLoop::TimerId schedule(int id, long long delay)
    {
        return m_loop.add_timer(std::chrono::milliseconds(delay), [this, id] {
            fire(id);
        });
    }

    // Runs when the loop's timer is due. The map entry is brought up to date before the script is
    // called, since the callback may add or clear timers and so change the map.
    void fire(int id)
    {
        auto it = m_timers.find(id);
        if (it == m_timers.end())
            return;
        // A copy, because the entry may be erased below or by the callback itself.
        Timer timer = it->second;
        std::vector<JSValueRef> arguments = timer.arguments;
        if (timer.animation_frame) {
            auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_start);
            arguments.push_back(JSValueMakeNumber(m_context, elapsed.count()));
        }
        // Kept alive through the call; an interval is due again before it
        // runs, so that the callback may clear it.
        JSValueProtect(m_context, timer.function);
        // The new loop id is stored before the call, so clearInterval() inside the callback
        // cancels the next run.
        if (timer.interval >= 0)
            it->second.loop_id = schedule(id, timer.interval);
        else {
            release(it->second);
            m_timers.erase(it);
        }
        // Released by a destructor, because call() leaves by an exception when the callback
        // throws.
        struct Unprotect {
            JSContextRef ctx;
            JSObjectRef function;
            ~Unprotect()
            {
                JSValueUnprotect(ctx, function);
            }
        } unprotect{m_context, timer.function};
        if (timer.interval < 0) {
            // The arguments were released with the timer: keep them for the call.
            for (auto argument : timer.arguments)
                JSValueProtect(m_context, argument);
        }
        // Balances the protection just taken for a timer that runs once. An interval's arguments
        // stay protected by its map entry, so nothing is released for it here.
        struct UnprotectArguments {
            JSContextRef ctx;
            const std::vector<JSValueRef>* arguments;
            bool once;
            ~UnprotectArguments()
            {
                if (once) {
                    for (auto argument : *arguments)
                        JSValueUnprotect(ctx, argument);
                }
            }
        } unprotect_arguments{m_context, &timer.arguments, timer.interval < 0};
        call(timer.function, arguments);
    }

    // Milliseconds from the second argument, cut to a whole number: 250.7 gives 250. A missing,
    // negative or non-numeric delay gives 0, as does one of 1e12 or more. NaN fails both
    // comparisons, and the upper bound keeps the cast within range.
    static long long delay_of(JSContextRef ctx, size_t count, const JSValueRef arguments[])
    {
        if (count < 2)
            return 0;
        double ms = JSValueToNumber(ctx, arguments[1], nullptr);
        return ms > 0 && ms < 1e12 ? (long long)ms : 0;
    }

    static JSValueRef set_timeout(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t count, const JSValueRef arguments[],
                                  JSValueRef* exception)
    {
        return add_timer(ctx, count, arguments, exception, delay_of(ctx, count, arguments), false, false, 2);
    }
    static JSValueRef set_interval(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t count,
                                   const JSValueRef arguments[], JSValueRef* exception)
    {
        return add_timer(ctx, count, arguments, exception, delay_of(ctx, count, arguments), true, false, 2);
    }
    static JSValueRef set_immediate(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t count,
                                    const JSValueRef arguments[], JSValueRef* exception)
    {
        return add_timer(ctx, count, arguments, exception, 0, false, false, 1);
    }
    static JSValueRef request_animation_frame(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t count,
                                              const JSValueRef arguments[], JSValueRef* exception)
    {
        // A fixed delay of 16 ms. Passing count as the first argument keeps nothing from the
        // script; fire() adds the time.
        return add_timer(ctx, count, arguments, exception, 16, false, true, count);
    }
    // An unknown id or a value that is not a number is ignored. A timer that runs once is already
    // out of the map during its own callback, so clearing it there does nothing.
    static JSValueRef clear_timer(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t count, const JSValueRef arguments[],
                                  JSValueRef*)
    {
        if (count >= 1 && JSValueIsNumber(ctx, arguments[0])) {
            Runtime& runtime = *current();
            auto it = runtime.m_timers.find(int(JSValueToNumber(ctx, arguments[0], nullptr)));
            if (it != runtime.m_timers.end()) {
                runtime.m_loop.cancel_timer(it->second.loop_id);
                runtime.release(it->second);
                runtime.m_timers.erase(it);
            }
        }
        return JSValueMakeUndefined(ctx);
    }

    // Hands an event to the native module on the main loop. The payload is turned into JSON here,
    // because script values must not leave the script thread: emit("saved", { id: 7 }) posts the
    // name and {"id":7}.
    static JSValueRef emit(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t count, const JSValueRef arguments[],
                           JSValueRef* exception)
    {
        if (count < 1 || !JSValueIsString(ctx, arguments[0]))
            return throw_type_error(ctx, "The event name must be a string.", exception);
        std::string name = to_text(ctx, arguments[0]);
        std::string json = "null";
        if (count >= 2 && !JSValueIsUndefined(ctx, arguments[1])) {
            // Null without an exception for a value that has no JSON form, such as a function; the
            // payload then stays "null".
            JSStringRef text = JSValueCreateJSONString(ctx, arguments[1], 0, exception);
            if (*exception)
                return JSValueMakeUndefined(ctx);
            if (text)
                json = jsc::String::adopt(text).str();
        }
        Runtime& runtime = *current();
        // The block holds a weak reference, so an event that arrives after the module is gone is
        // dropped.
        runtime.m_bridge.m_main_loop->post([module = runtime.m_bridge.m_module, name, json] {
            if (auto strong = module.lock())
                strong->emit_event(name, json);
        });
        return JSValueMakeUndefined(ctx);
    }

    // Reported as an uncaught error is, but the app goes on: the rest of its
    // work is not the failed promise's. The host ends with 1 all the same.
    static JSValueRef unhandled_rejection(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t count,
                                          const JSValueRef arguments[], JSValueRef*)
    {
        // The engine passes the promise first and the reason second.
        JSValueRef reason = count >= 2 ? arguments[1] : JSValueMakeUndefined(ctx);
        write_line(stderr, describe_thrown(ctx, reason));
        if (Runtime* runtime = current())
            runtime->m_rejection_unhandled = true;
        return JSValueMakeUndefined(ctx);
    }

    // Stores the function that evaluate_bundle() calls after the bundle. Registering a name again
    // replaces the earlier function.
    static JSValueRef register_entry(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t count,
                                     const JSValueRef arguments[], JSValueRef* exception)
    {
        if (count < 2 || !JSValueIsString(ctx, arguments[0]) || !JSValueIsObject(ctx, arguments[1]) ||
            !JSObjectIsFunction(ctx, JSValueToObject(ctx, arguments[1], nullptr)))
            return throw_type_error(ctx, "Host.register wants a name and a function.", exception);
        Runtime& runtime = *current();
        JSObjectRef entry = JSValueToObject(ctx, arguments[1], nullptr);
        // Protected before the old one is let go: when both are the same function, the other order
        // would leave it unprotected for a moment.
        JSValueProtect(ctx, entry);
        auto& slot = runtime.m_entries[to_text(ctx, arguments[0])];
        if (slot)
            JSValueUnprotect(ctx, slot);
        slot = entry;
        return JSValueMakeUndefined(ctx);
    }
};

ScriptBridge::ScriptBridge(Settings settings, std::shared_ptr<util::RunLoop> main_loop,
                           std::weak_ptr<module::TesselModule> module, std::function<void(int)> on_finished)
    : m_settings(std::move(settings))
    , m_main_loop(std::move(main_loop))
    , m_module(std::move(module))
    , m_on_finished(std::move(on_finished))
{
}

// Destroying a std::thread that is still joinable ends the process, hence the join. The last
// reference must not be dropped on the script thread, since a thread cannot join itself.
ScriptBridge::~ScriptBridge()
{
    stop();
    join();
}

// Returns once the script thread has made its runtime and handed over its loop. The other methods
// that post to the loop need this first.
void ScriptBridge::start()
{
    auto ready = std::make_shared<std::promise<std::shared_ptr<util::RunLoop>>>();
    auto loop = ready->get_future();
    m_thread = std::thread([this, ready] {
        script_thread_main(ready);
    });
    m_loop = loop.get();
}

// Body of the script thread: makes the runtime, waits for the bundle, runs the loop, then tears
// down and posts the exit code. Exceptions from script or native code on this loop end up here.
void ScriptBridge::script_thread_main(std::shared_ptr<std::promise<std::shared_ptr<util::RunLoop>>> loop_ready)
{
    auto loop = util::RunLoop::current();
    int exit_code = 0;
    try {
        // Made before the promise is fulfilled, so the runtime exists by the time start() returns.
        m_runtime = std::make_unique<Runtime>(*this, *loop);
        loop_ready->set_value(loop);
        // A promise can be fulfilled once only; the empty pointer tells the handler below that
        // this is done.
        loop_ready.reset();
        // Idleness counts from the bundle on: before, the attach and the
        // bundle may still be on their way from the main thread.
        while (!m_loaded && !m_stopping.load(std::memory_order_acquire))
            loop->run_once(std::chrono::milliseconds(-1));
        // Not loaded here means that stop() came first, so there is nothing to run.
        if (m_loaded)
            run(*loop);
        if (m_runtime->rejection_unhandled())
            exit_code = 1;
    }
    catch (const jsc::Exception& e) {
        // A script value thrown through native code: a listener's, say, when
        // the binding calls it from a notification of the run loop.
        write_line(stderr, m_runtime ? describe_thrown(m_runtime->context(), e.value())
                                     : std::string("Uncaught ") + e.what());
        exit_code = 1;
    }
    catch (const std::exception& e) {
        // start() is still waiting if the failure came before the loop was handed over.
        if (loop_ready)
            loop_ready->set_value(loop);
        write_line(stderr, e.what());
        exit_code = 1;
    }
    // The runtime goes on the thread that made it, after any report above, which still needs the
    // context.
    end_script_thread();
    // The callback is copied into the block, so the block does not need the bridge to be alive
    // when it runs.
    m_main_loop->post([on_finished = m_on_finished, exit_code] {
        on_finished(exit_code);
    });
}

// Uses the calling thread as the script thread, with no thread started. stop() then leaves the
// loop alone, as it belongs to the caller, and finish() does the teardown on the same thread.
void ScriptBridge::start_here()
{
    m_borrowed_thread = true;
    m_loop = util::RunLoop::current();
    m_runtime = std::make_unique<Runtime>(*this, *m_loop);
}

void ScriptBridge::finish()
{
    end_script_thread();
}

// Shared by both ways of hosting. The runtime is destroyed first; after this evaluate() and
// script_context() must not be called.
void ScriptBridge::end_script_thread() noexcept
{
    m_runtime.reset();
    module::finish_script_thread();
}

JSValueRef ScriptBridge::evaluate(const std::string& source, const std::string& source_url)
{
    return m_runtime->evaluate(source, source_url);
}

// Entered once the bundle has been loaded. Returning from it leads to the teardown.
void ScriptBridge::run(util::RunLoop& loop)
{
    switch (m_settings.run) {
        case Options::Run::UntilIdle: {
            // The binding binds the handles it opens to the script context;
            // native code on this thread binds them to the thread.
            const AnyExecutionContextID script_context(
                AbstractExecutionContextID(JSContextGetGlobalContext(m_runtime->context())));
            const AnyExecutionContextID this_thread;
            auto notifier_run_pending = [&] {
                return _impl::TesselCoordinator::has_pending_notifier_run(script_context) ||
                       _impl::TesselCoordinator::has_pending_notifier_run(this_thread);
            };
            // A notifier run signals its delivery before it stops counting as
            // pending, so a delivery that came while the loop was idle and
            // the coordinator was asked is seen by one more look.
            while (loop.run_until_idle(notifier_run_pending) && loop.has_work()) {
            }
            break;
        }
        case Options::Run::For:
            // The time counts from here, after the bundle's own evaluation.
            loop.add_timer(m_settings.run_for, [&] {
                loop.stop();
            });
            loop.run();
            break;
        case Options::Run::Forever:
            loop.run();
            break;
    }
}

// Only posts the work and returns, so start() must have been called. An exception from the bundle
// surfaces on the script thread, and the notice to the main loop is then not posted.
void ScriptBridge::load_bundle(const std::string& path)
{
    run_on_script_thread([this, path] {
        m_loaded = true;
        m_runtime->evaluate_bundle(path);
        if (m_settings.on_bundle_run)
            m_main_loop->post(m_settings.on_bundle_run);
    });
}

// Does not wait, and may be called again, as the destructor does. The flag is set before the loop
// is stopped, so the wait for a bundle in script_thread_main() ends too.
void ScriptBridge::stop()
{
    m_stopping.store(true, std::memory_order_release);
    if (m_loop && !m_borrowed_thread)
        m_loop->stop();
}

// Does nothing when no thread was started or it was joined before.
void ScriptBridge::join()
{
    if (m_thread.joinable())
        m_thread.join();
}

void ScriptBridge::run_on_script_thread(std::function<void()> block)
{
    m_loop->post(std::move(block));
}

JSGlobalContextRef ScriptBridge::script_context()
{
    return m_runtime->context();
}

// Rethrows the error as a ScriptFailure whose message is the finished report, so a handler for
// std::exception can print it unchanged. The error must not be null, and a thrown script value is
// described here, while its context still exists.
void ScriptBridge::attach_failed(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    }
    catch (const jsc::Exception& e) {
        throw ScriptFailure(describe_thrown(m_runtime->context(), e.value()));
    }
    catch (const std::exception& e) {
        throw ScriptFailure(std::string("Uncaught ") + e.what());
    }
}

} // namespace tessel::app
