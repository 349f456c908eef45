#ifndef TESSEL_TEST_SUPPORT_SCRIPT_HOST_HPP
#define TESSEL_TEST_SUPPORT_SCRIPT_HOST_HPP

#include <js_tessel.hpp>
#include <jsc/jsc_init.hpp>
#include <jsc/jsc_types.hpp>

#include <support/temp_dir.hpp>

#include <impl/tessel_coordinator.hpp>
#include <util/run_loop.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <string>

// Exported by the engine without a header. It runs a full collection and
// sweeps, so finalizers have run when it returns; JSGarbageCollect is only a
// hint.
extern "C" JS_EXPORT void JSSynchronousGarbageCollectForDebugging(JSContextRef ctx);

namespace tessel::test {

// A script context on the test's thread with the global "Tessel" installed,
// as a host sets one up. Owned by the test; one thread.
class ScriptHost : public ::testing::Test {
protected:
    ScriptHost()
        : m_context(JSGlobalContextCreate(nullptr))
    {
        js::initialize_in_context(m_context);
    }
    ~ScriptHost() override
    {
        JSGlobalContextRelease(m_context);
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
        JSValueRef exception = nullptr;
        JSValueRef result =
            JSEvaluateScript(m_context, jsc::String(source), nullptr, nullptr, 1, &exception);
        jsc::throw_if_exception(m_context, exception);
        return result;
    }

    // The script's result as text, or "Error: <message>" when it throws (the
    // message of a thrown Error, else the thrown value's text).
    std::string eval(const std::string& source)
    {
        JSValueRef exception = nullptr;
        JSValueRef result =
            JSEvaluateScript(m_context, jsc::String(source), nullptr, nullptr, 1, &exception);
        if (exception)
            return "Error: " + message_of(exception);
        return text(result);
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

    // Runs the test thread's run loop: waits up to `ms` for work, then runs
    // what is due until nothing is left. Returns the number of callbacks run;
    // a callback's exception leaves through here.
    std::size_t pump(int ms)
    {
        auto loop = util::RunLoop::current();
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

    JSGlobalContextRef m_context;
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

    TempDir documents;
};

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_SCRIPT_HOST_HPP
