/*
 * Drives an application delegate through launch and notification callbacks and checks what reaches
 * its collaborators. At launch the stubs record each step as a line of text, and the whole trace
 * is compared with a list put together for the platform version. The notification tests instead
 * install a push handler or pass a completion, and collect what those receive. Each test builds
 * its own stubs and delegate, so no trace or handler carries over to the next.
 */
#include <shell.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tessel::app;

namespace {

// The launch lines up to the point where the versions differ. Order matters, since the trace is
// compared element by element.
const std::vector<std::string> common_start{
    "module registry adapter: made from a new module registry provider",
    "bridge: made with the application delegate and the launch options, source main.jsbundle",
    "root view: module Ostralen, no initial properties, background 1 1 1 1",
    "window: main screen bounds, new view controller with the root view, key and visible",
    "analytics: script module registered",
    "analytics: enabled",
    "crashes: processed automatically",
    "base class: did finish launching",
};
// Expected from 13.0 on; the wheels line below joins it from 14.0 on, always after it.
const std::string light_style = "window: user interface style light (1)";
const std::string wheels = "date picker appearance: preferred style wheels (1)";
// Kept apart from the first list because the version's own lines go between the two.
const std::vector<std::string> common_end{
    "splash screen: shown",
    "notification centre: delegate is the application delegate",
};

TEST(AppDelegate, LaunchFollowsTheOrderWithTheStepsOfThePlatformVersion)
{
    struct Case {
        PlatformVersion version;
        std::vector<std::string> version_steps;
    };
    // Both sides of each boundary are covered: 12.4 expects 8 + 0 + 2 = 10 lines, 13.0 and 13.7
    // expect 11, 14.0 and 17.2 expect 12.
    const Case cases[] = {
        {{12, 4}, {}},
        {{13, 0}, {light_style}},
        {{13, 7}, {light_style}},
        {{14, 0}, {light_style, wheels}},
        {{17, 2}, {light_style, wheels}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.version.major) + "." + std::to_string(c.version.minor));
        // Fresh for each case, as the count of two in the callback below holds only for a trace
        // that starts empty.
        LaunchStubs stubs(c.version);
        std::vector<std::string> bridge_sources;
        AppDelegate delegate(stubs, "main.jsbundle", "Ostralen", [&](const std::string& url) {
            bridge_sources.push_back(url);
            // The bridge is made after the registry adapter and before the
            // root view.
            EXPECT_EQ(stubs.trace().size(), 2u);
        });
        EXPECT_TRUE(delegate.did_finish_launching());
        auto expected = common_start;
        expected.insert(expected.end(), c.version_steps.begin(), c.version_steps.end());
        expected.insert(expected.end(), common_end.begin(), common_end.end());
        EXPECT_EQ(stubs.trace(), expected);
        // One element also shows that the bridge callback ran just once.
        EXPECT_EQ(bridge_sources, std::vector<std::string>{"main.jsbundle"});
    }
}

TEST(AppDelegate, NotificationsReachThePushPackageUnchanged)
{
    LaunchStubs stubs;
    AppDelegate delegate(stubs, "main.jsbundle", "Ostralen", [](const std::string&) {});
    // Raw pointers make the comparison one of identity: an equal copy of a payload would fail. The
    // shared pointers below keep the objects alive until then.
    std::vector<std::pair<std::string, Notification*>> received;
    delegate.push_handler = [&](const char* event, const std::shared_ptr<Notification>& payload) {
        received.emplace_back(event, payload.get());
    };
    auto a = std::make_shared<Notification>(Notification{"settings"});
    auto b = std::make_shared<Notification>(Notification{"token"});
    auto c = std::make_shared<Notification>(Notification{"remote"});
    auto d = std::make_shared<Notification>(Notification{"error"});
    auto e = std::make_shared<Notification>(Notification{"local"});
    delegate.did_register_notification_settings(a);
    delegate.did_register_for_remote_notifications(b);
    delegate.did_receive_remote_notification(c, [](int) {});
    delegate.did_fail_to_register_for_remote_notifications(d);
    delegate.did_receive_local_notification(e);
    EXPECT_EQ(received, (std::vector<std::pair<std::string, Notification*>>{
                            {"did register notification settings", a.get()},
                            {"did register for remote notifications", b.get()},
                            {"did receive remote notification", c.get()},
                            {"did fail to register for remote notifications", d.get()},
                            {"did receive local notification", e.get()},
                        }));
}

TEST(AppDelegate, ForegroundNotificationsShowBadgeSoundAndAlert)
{
    LaunchStubs stubs;
    AppDelegate delegate(stubs, "main.jsbundle", "Ostralen", [](const std::string&) {});
    std::vector<unsigned> options;
    delegate.will_present_notification(std::make_shared<Notification>(), [&](unsigned o) {
        options.push_back(o);
    });
    // The braces hold one element, 1 | 2 | 4 = 7, so this checks both the combined flags and that
    // the completion ran once.
    EXPECT_EQ(options, std::vector<unsigned>{1 | 2 | 4});
}

TEST(AppDelegate, AResponsesCompletionRunsOnceAfterThePackagesHandler)
{
    LaunchStubs stubs;
    AppDelegate delegate(stubs, "main.jsbundle", "Ostralen", [](const std::string&) {});
    // Handler and completion write to the same list, which shows their relative order as well as a
    // missing or repeated call.
    std::vector<std::string> order;
    auto response = std::make_shared<Notification>(Notification{"tapped"});
    delegate.push_handler = [&](const char* event, const std::shared_ptr<Notification>& payload) {
        EXPECT_EQ(payload, response);
        order.push_back(event);
    };
    delegate.did_receive_notification_response(response, [&] {
        order.push_back("completion");
    });
    EXPECT_EQ(order, (std::vector<std::string>{"did receive notification response", "completion"}));
}

} // namespace
