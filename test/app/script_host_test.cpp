#include <support/script_host.hpp>

#include <gtest/gtest.h>

#include <string>

using namespace tessel;

namespace {

using HostedScripts = test::ScriptHost;

TEST_F(HostedScripts, TheFixturesContextIsTheHostsWithTheBindingAttached)
{
    EXPECT_EQ(eval("[typeof Tessel, typeof console.log, typeof Host.register, typeof Host.modules.Tessel.emit].join()"),
              "function,function,function,function");
    // The host's timers run on the loop that pump() runs. The timer is due
    // well after the first pass, which the immediate goes in: on a loaded
    // machine a timer due sooner may already be due by then, and which of two
    // due callbacks goes first is not what this holds.
    evaluate("var fired = []; setTimeout(n => fired.push(n), 200, 'timeout'); setImmediate(() => fired.push('now'))");
    EXPECT_EQ(eval("fired.join()"), "");
    for (int i = 0; i < 100 && eval("fired.length") != "2"; ++i)
        pump(50);
    EXPECT_EQ(eval("fired.join()"), "now,timeout");
}

TEST_F(HostedScripts, EachFixtureGetsAFreshGlobal)
{
    // Left by the test before, had it shared the context.
    EXPECT_EQ(eval("typeof fired"), "undefined");
    EXPECT_EQ(eval("String(globalThis.fired)"), "undefined");
}

} // namespace
