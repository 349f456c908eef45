#ifndef TESSEL_TEST_SUPPORT_SCRIPT_HOST_HPP
#define TESSEL_TEST_SUPPORT_SCRIPT_HOST_HPP

#include <js_tessel.hpp>
#include <jsc/jsc_init.hpp>
#include <jsc/jsc_types.hpp>
#include <module/tessel_module.hpp>
#include <script_bridge.hpp>

#include <support/temp_dir.hpp>

#include <impl/tessel_coordinator.hpp>
#include <util/run_loop.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

// Exported by the engine without a header. It runs a full collection and
// sweeps, so finalizers have run when it returns; JSGarbageCollect is only a
// hint.
extern "C" JS_EXPORT void JSSynchronousGarbageCollectForDebugging(JSContextRef ctx);

namespace tessel::test {

// A script context with the global "Tessel", set up by the application
// host's own machinery: a host bridge on a script thread with its run loop,
// the context's console and timers, and the native module's attach. The
// script thread is the test's thread, which the bridge borrows, because test
// bodies also call the binding and the handles it opens directly, and a
// handle belongs to the thread that opened it. Several contexts may share the
// thread, as several apps would share a process; they share its run loop, so
// pumping one pumps them all. Attaching a context drops the handles cached
// for the others: make every context before opening anything. One thread.
class ScriptContext {
public:
    ScriptContext()
        : m_bridge(std::make_shared<app::ScriptBridge>(app::ScriptBridge::Settings{}, util::RunLoop::current(),
                                                       m_module, [](int) {}))
    {
        m_bridge->start_here();
        m_module->set_bridge(m_bridge);
        // The module posted its attach to the script thread's loop.
        m_bridge->loop()->run_once();
        m_context = m_bridge->script_context();
        if (!JSObjectHasProperty(m_context, global(), jsc::String("Tessel")))
            throw std::logic_error("the binding was not attached to the script context");
    }
    ScriptContext(const ScriptContext&) = delete;
    ScriptContext& operator=(const ScriptContext&) = delete;
    virtual ~ScriptContext()
    {
        m_bridge->finish();
    }

    JSGlobalContextRef context() const noexcept
    {
        return m_context;
    }
    JSObjectRef global() const noexcept
    {
        return JSContextGetGlobalObject(m_context);
    }

    // The script's result; a thrown value is thrown as jsc::Exception.
    JSValueRef evaluate(const std::string& source)
    {
        return m_bridge->evaluate(source, "");
    }

    // The script's result as text, or "Error: <message>" when it throws (the
    // message of a thrown Error, else the thrown value's text).
    std::string eval(const std::string& source)
    {
        try {
            return text(evaluate(source));
        }
        catch (const jsc::Exception& e) {
            return "Error: " + message_of(e.value());
        }
    }

    std::string text(JSValueRef value)
    {
        JSValueRef exception = nullptr;
        JSStringRef str = JSValueToStringCopy(m_context, value, &exception);
        if (!str)
            return "Error: " + message_of(exception);
        return jsc::String::adopt(str).str();
    }

    // Makes `value` the global `name`.
    void set_global(const char* name, JSValueRef value)
    {
        jsc::Object::set_property(m_context, global(), name, value);
    }

    // Runs the script thread's loop: waits up to `ms` for work, then runs
    // what is due until nothing is left. Returns the number of callbacks run;
    // a callback's exception leaves through here.
    std::size_t pump(int ms)
    {
        auto& loop = m_bridge->loop();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::size_t total = 0;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                               std::chrono::steady_clock::now());
            std::size_t ran = loop->run_once(total ? std::chrono::milliseconds(0)
                                                   : std::max(left, std::chrono::milliseconds(0)));
            total += ran;
            if ((total && !ran) || (!total && left.count() <= 0))
                return total;
        }
    }

    void collect()
    {
        JSSynchronousGarbageCollectForDebugging(m_context);
    }

private:
    std::string message_of(JSValueRef thrown)
    {
        if (JSValueIsObject(m_context, thrown)) {
            JSObjectRef object = JSValueToObject(m_context, thrown, nullptr);
            JSValueRef message = JSObjectGetProperty(m_context, object, jsc::String("message"), nullptr);
            if (message && JSValueIsString(m_context, message))
                return text(message);
        }
        JSStringRef str = JSValueToStringCopy(m_context, thrown, nullptr);
        return str ? jsc::String::adopt(str).str() : "(unprintable exception)";
    }

    std::shared_ptr<module::TesselModule> m_module = std::make_shared<module::TesselModule>();
    std::shared_ptr<app::ScriptBridge> m_bridge;
    JSGlobalContextRef m_context = nullptr;
};

// A test with one script context.
class ScriptHost : public ::testing::Test, public ScriptContext {
};

// A script host whose Documents directory is a fresh temporary one, so that
// relative database paths land there. At the end the script's globals go,
// a collection finalizes what they held, and the cached handles are dropped.
class ScriptDocuments : public ScriptHost {
protected:
    ScriptDocuments()
    {
        setenv("TESSEL_DOCUMENTS_DIR", documents.path().c_str(), 1);
        js::assign_default_path("");
    }
    ~ScriptDocuments() override
    {
        evaluate("for (const k of Object.keys(globalThis)) globalThis[k] = undefined");
        collect();
        _impl::TesselCoordinator::clear_all_caches();
        unsetenv("TESSEL_DOCUMENTS_DIR");
        js::assign_default_path("");
    }

    // Ends a death test's child, which leaves without running destructors:
    // the documents folder the child's own fixture made goes first.
    [[noreturn]] void exit_child(bool ok)
    {
        util::try_remove_dir_recursive(documents.path());
        std::_Exit(ok ? 0 : 1);
    }

    TempDir documents;
};

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_SCRIPT_HOST_HPP
