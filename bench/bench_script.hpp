// Running a script in a benchmark's own context: a benchmark whose script
// fails measures nothing, so it ends there with the script's error.
#ifndef TESSEL_BENCH_SCRIPT_HPP
#define TESSEL_BENCH_SCRIPT_HPP

#include <jsc/jsc_types.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tessel::bench {

inline JSValueRef run_script(JSContextRef ctx, const std::string& source)
{
    JSValueRef exception = nullptr;
    JSValueRef result = JSEvaluateScript(ctx, jsc::String(source), nullptr, nullptr, 1, &exception);
    if (exception) {
        JSStringRef text = JSValueToStringCopy(ctx, exception, nullptr);
        std::fprintf(stderr, "script failed: %s\n", jsc::String::adopt(text).str().c_str());
        std::abort();
    }
    return result;
}

} // namespace tessel::bench

#endif // TESSEL_BENCH_SCRIPT_HPP
