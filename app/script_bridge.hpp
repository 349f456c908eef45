#ifndef TESSEL_APP_SCRIPT_BRIDGE_HPP
#define TESSEL_APP_SCRIPT_BRIDGE_HPP

#include "options.hpp"

#include <module/tessel_module.hpp>
#include <util/run_loop.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace tessel::app {

// The host's bridge: one script thread with one script context on the
// thread's run loop, which also runs the context's timers. The script thread
// ends when the script fails, when the run mode says so or on `stop()`, and
// then posts its exit code (0, or 1 after an uncaught error or a promise
// rejection that nothing handled, which is reported at once but lets the
// script go on) to the main loop.
// A bridge may instead borrow the thread that starts it (`start_here()`), for
// native code that shares the script thread, as tests of the binding do; the
// borrowing thread then runs the loop and ends the bridge with `finish()`.
class ScriptBridge : public module::Bridge, public std::enable_shared_from_this<ScriptBridge> {
public:
    struct Settings {
        Executor executor = Executor::Context;
        Options::Run run = Options::Run::Forever;
        // Counted from the moment the bundle and its entry have run.
        std::chrono::milliseconds run_for{0};
        std::string module_name = "Ostralen";
        // Posted to the main loop once the bundle and its entry have run,
        // so that what waits for the script waits for it, not for a clock.
        std::function<void()> on_bundle_run;
    };

    // Main thread. `on_finished` runs on the main loop.
    ScriptBridge(Settings settings, std::shared_ptr<util::RunLoop> main_loop,
                 std::weak_ptr<module::TesselModule> module, std::function<void(int exit_code)> on_finished);
    // Waits for the script thread.
    ~ScriptBridge() override;

    // Starts the script thread and makes the context there.
    void start();
    // Makes the calling thread the script thread and the context on it.
    void start_here();
    // Script thread of a borrowed thread: releases the context, and lets the
    // attach of another bridge go on.
    void finish();
    // Evaluates the bundle with its path as the source URL, then runs the
    // entry registered under the module name.
    void load_bundle(const std::string& path);
    // Script thread: the script's result; a thrown value is thrown as
    // jsc::Exception. An empty source URL gives none.
    JSValueRef evaluate(const std::string& source, const std::string& source_url);
    // Any thread: the script thread ends after the work under way. The loop
    // of a borrowed thread is left to that thread.
    void stop();
    void join();

    // The script thread's loop, once started.
    const std::shared_ptr<util::RunLoop>& loop() const noexcept
    {
        return m_loop;
    }

    Executor executor() const override
    {
        return m_settings.executor;
    }
    void run_on_script_thread(std::function<void()> block) override;
    JSGlobalContextRef script_context() override;
    void attach_failed(std::exception_ptr error) override;

private:
    class Runtime;

    Settings m_settings;
    std::shared_ptr<util::RunLoop> m_main_loop;
    std::weak_ptr<module::TesselModule> m_module;
    std::function<void(int)> m_on_finished;
    std::shared_ptr<util::RunLoop> m_loop;
    std::thread m_thread;
    bool m_borrowed_thread = false;
    // Script thread only.
    std::unique_ptr<Runtime> m_runtime;
    bool m_loaded = false;
    std::atomic<bool> m_stopping{false};

    // The run mode, once the bundle has been loaded.
    void run(util::RunLoop& loop);
    void script_thread_main(std::shared_ptr<std::promise<std::shared_ptr<util::RunLoop>>> loop_ready);
    void end_script_thread() noexcept;
};

} // namespace tessel::app

#endif
