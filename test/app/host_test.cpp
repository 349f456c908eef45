#include <script_bridge.hpp>

#include <module/tessel_module.hpp>
#include <util/run_loop.hpp>

#include <support/synced_file_support.hpp>
#include <support/temp_dir.hpp>

#include <tessel/util/file.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

using namespace tessel;

namespace {

struct Outcome {
    int exit_code;
    std::string out;
    std::string err;
};

std::string read_output(const std::string& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string bundle(const char* name)
{
    return std::string(TESSEL_TEST_BUNDLES) + "/" + name;
}

// Runs the host with the arguments in the working directory `cwd`; its
// output goes to files in `outputs`.
Outcome run_app_in(const std::string& cwd, const std::string& outputs, const std::vector<std::string>& args,
                   const std::string& environment = "")
{
    std::string command = "cd '" + cwd + "' && " + environment + " '" + TESSEL_APP + "'";
    for (auto& arg : args)
        command += " '" + arg + "'";
    command += " >'" + outputs + "/out' 2>'" + outputs + "/err'";
    int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_output(outputs + "/out"), read_output(outputs + "/err")};
}

// Runs the host with the arguments, in a fresh Documents directory, which
// `prepare` may fill first.
Outcome run_app(const std::vector<std::string>& args, const std::string& environment = "",
                const std::function<void(const std::string& documents)>& prepare = {})
{
    test::TempDir dir;
    if (prepare) {
        util::make_dir(dir.path("Documents"));
        prepare(dir.path("Documents"));
    }
    std::vector<std::string> all = {"--documents", dir.path("Documents")};
    all.insert(all.end(), args.begin(), args.end());
    return run_app_in(dir.path(), dir.path(), all, environment);
}

TEST(Host, ABundleSeesConsoleTimersAndTheNativeModuleThenTheHostEndsWhenIdle)
{
    auto outcome = run_app({"--bundle", bundle("timers.jsbundle"), "--exit-when-idle"});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "start function {\"a\":1}\n"
                           "entry\n"
                           "immediate\n"
                           "timeout 5\n"
                           "frame number\n"
                           "timeout 20 arg\n"
                           "tick 1\n"
                           "tick 2\n"
                           "tick 3\n");
    EXPECT_EQ(outcome.err, "");
}

TEST(Host, AListAssignedItselfKeepsItsElements)
{
    auto outcome = run_app({"--bundle", bundle("list_assignment.jsbundle"), "--exit-when-idle"});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "[\"a\",\"b\"]\n[\"a\",\"b\"]\n");
    EXPECT_EQ(outcome.err, "");
}

TEST(Host, ExitCodesAndReports)
{
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string out;
        std::vector<std::string> err_parts;
    };
    const Case cases[] = {
        // The refused executor: the bundle never runs, so no "Tessel" either.
        {{"--bundle", bundle("throws.jsbundle"), "--executor", "remote-debug", "--exit-when-idle"},
         2,
         "",
         {"Invalid Executor: Chrome debug mode not supported in Release builds\n"}},
        {{"--bundle", bundle("throws.jsbundle"), "--exit-when-idle"},
         1,
         "typeof Tessel: function\n",
         {"Uncaught RangeError: out of range\n", "throws.jsbundle:2"}},
        // An error of a timer ends the host before later timers.
        {{"--bundle", bundle("failing_timer.jsbundle"), "--exit-when-idle"},
         1,
         "before\n",
         {"Uncaught TypeError: null is not an object", "explode@", "failing_timer.jsbundle:3"}},
        // A syntax error has no stack: its file and line stand in for one.
        {{"--bundle", bundle("syntax_error.jsbundle"), "--exit-when-idle"},
         1,
         "",
         {"Uncaught SyntaxError: ", "\n    at " + bundle("syntax_error.jsbundle") + ":3\n"}},
        {{"--bundle", bundle("missing.jsbundle")}, 66, "", {"cannot read bundle", "missing.jsbundle"}},
        {{"--bundle", bundle("timers.jsbundle"), "--frobnicate"}, 64, "", {"unknown option '--frobnicate'", "usage:"}},
        {{"--exit-when-idle"}, 64, "", {"--bundle PATH is required"}},
        {{"--bundle", bundle("timers.jsbundle"), "--run-for", "soon"}, 64, "", {"--run-for wants a number"}},
        {{"--bundle", bundle("timers.jsbundle"), "--exit-when-idle", "--run-for", "5"}, 64, "", {"exclude"}},
        {{"--bundle", bundle("timers.jsbundle"), "--executor", "other"}, 64, "", {"unknown executor 'other'"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        auto outcome = run_app(c.args);
        EXPECT_EQ(outcome.exit_code, c.exit_code);
        EXPECT_EQ(outcome.out, c.out);
        for (auto& part : c.err_parts)
            EXPECT_NE(outcome.err.find(part), std::string::npos) << outcome.err;
    }
}

// A rejection that nothing handles is reported as an uncaught error is, with
// its file and line, without cutting the app's other work short; the host
// ends with 1. An error after the first await of an async function given to
// a write is one. A plain object is shown with its properties. A handled
// rejection is not reported.
TEST(Host, UnhandledRejectionsAreReportedAndTheAppGoesOnToExitWithOne)
{
    auto outcome = run_app({"--bundle", bundle("unhandled_rejection.jsbundle"), "--exit-when-idle"});
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(outcome.out, "start\nhandled 42\nlater 1\n");
    for (const char* part : {"Uncaught Error: nobody listens\n", "unhandled_rejection.jsbundle:3",
                             "Uncaught TypeError: after the first await\n", "unhandled_rejection.jsbundle:7",
                             "Uncaught { message: \"plain\", code: 3, nested: { list: [ 1 ] } }\n"})
        EXPECT_NE(outcome.err.find(part), std::string::npos) << part << " in " << outcome.err;
    EXPECT_EQ(outcome.err.find("Uncaught 42"), std::string::npos) << outcome.err;
    EXPECT_LT(outcome.err.find("nobody listens"), outcome.err.find("after the first await"));
}

// Before the mend, the first open ended the host on a failed check of the
// unconfigured sync manager.
TEST(Host, AnOldSyncedFileIsReportedMovedAsideAndTheAppGoesOn)
{
    auto outcome = run_app({"--bundle", bundle("incompatible_synced.jsbundle"), "--exit-when-idle"}, "",
                           [](const std::string& documents) {
                               test::write_unupgradable_synced_file(documents + "/old1.tessel");
                               test::write_unupgradable_synced_file(documents + "/old2.tessel");
                           });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "old1.tessel IncompatibleSyncedTesselError true true\n"
                           "users 0\n"
                           "old2.tessel IncompatibleSyncedTesselError true true\n"
                           "exists false false\n");
    EXPECT_EQ(outcome.err, "");
}

// A relative Documents directory is the one in the host's working
// directory, for the default path and for every relative path alike. Before
// the mend the default database opened in docs/docs, the default path said
// docs, and deleting the default database left an empty docs/docs.
TEST(Host, ARelativeDocumentsDirectoryIsTheOneInTheWorkingDirectory)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string environment;
    };
    const Case cases[] = {
        {"option", {"--documents", "docs"}, ""},
        {"environment", {}, "TESSEL_DOCUMENTS_DIR=docs"},
        {"option with dots and a slash", {"--documents", "./sub/../docs/"}, "TESSEL_DOCUMENTS_DIR=elsewhere"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        util::make_dir(dir.path("docs"));
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--bundle", bundle("relative_documents.jsbundle"), "--exit-when-idle"});
        auto outcome = run_app_in(dir.path(), dir.path(), args, c.environment);
        EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
        // The working directory as the host sees it, symbolic links resolved.
        std::string cwd = std::filesystem::canonical(dir.path()).string();
        EXPECT_EQ(outcome.out, "path " + cwd + "/docs/default.tessel\nsame true\nexists false\n");
        EXPECT_FALSE(util::File::exists(dir.path("docs/default.tessel")));
        EXPECT_FALSE(util::File::exists(dir.path("docs/docs")));
    }
}

TEST(Host, NotIdleWhileAListenersFirstNotificationIsPending)
{
    auto outcome = run_app({"--bundle", bundle("pending_notifier.jsbundle"), "--exit-when-idle"});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "first calls 10 []\n");
}

TEST(Host, TraceLaunchPrintsTheLaunchBeforeTheBundleRuns)
{
    auto outcome = run_app({"--bundle", bundle("throws.jsbundle"), "--trace-launch", "--exit-when-idle"},
                           "TESSEL_PLATFORM_VERSION=13.2");
    EXPECT_EQ(outcome.exit_code, 1);
    auto first = outcome.out.find("launch: module registry adapter");
    auto style = outcome.out.find("launch: window: user interface style light (1)\nlaunch: splash screen: shown");
    auto script = outcome.out.find("typeof Tessel: function");
    EXPECT_EQ(first, 0u);
    EXPECT_NE(style, std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find("date picker"), std::string::npos);
    EXPECT_LT(style, script);
}

// Both windows count from the moment the bundle has run, and each run
// prints from the bundle's top: no window is too short for a loaded machine,
// not even none. Counted from the launch, the reload stopped a first run
// whose script context was still being made.
TEST(Host, AReloadRunsTheBundleAgainInAFreshContextAfterTheFirstThreadEnded)
{
    auto outcome = run_app({"--bundle", bundle("reload.jsbundle"), "--reload-after", "0", "--run-for", "0"});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "run 1 function\nrun 1 function\n");
}

// The host's pieces in this process: the main loop is the test thread's.
class ScriptBridgeTest : public ::testing::Test {
protected:
    std::shared_ptr<util::RunLoop> main_loop = util::RunLoop::current();
    std::shared_ptr<module::TesselModule> module = std::make_shared<module::TesselModule>();
    int exit_code = -1;

    template <class Bridge = app::ScriptBridge>
    std::shared_ptr<Bridge> start(const std::string& bundle_path)
    {
        app::ScriptBridge::Settings settings;
        settings.run = app::Options::Run::UntilIdle;
        auto bridge = std::make_shared<Bridge>(settings, main_loop, module, [this](int code) {
            exit_code = code;
            main_loop->stop();
        });
        bridge->start();
        module->set_bridge(bridge);
        bridge->load_bundle(bundle_path);
        main_loop->run();
        bridge->join();
        return bridge;
    }
};

TEST_F(ScriptBridgeTest, EmitReachesTheHandlersOnTheMainLoopAsJson)
{
    std::vector<std::string> calls;
    auto main_thread = std::this_thread::get_id();
    auto record = [&](const char* tag) {
        return std::make_shared<const std::function<void(const std::string&)>>([&, tag](const std::string& json) {
            EXPECT_EQ(std::this_thread::get_id(), main_thread);
            calls.push_back(std::string(tag) + " " + json);
        });
    };
    module->add_listener("first", record("a"));
    module->add_listener("first", record("b"));
    module->add_listener("second", record("c"));
    start(bundle("emit.jsbundle"));
    EXPECT_EQ(exit_code, 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"a {\"n\":1,\"list\":[1,\"two\"]}", "b {\"n\":1,\"list\":[1,\"two\"]}",
                                               "c \"text\"", "a {\"n\":2}", "b {\"n\":2}"}));
}

// A context in which the binding cannot install its global.
class RefusingBridge : public app::ScriptBridge {
public:
    using app::ScriptBridge::ScriptBridge;
    JSGlobalContextRef script_context() override
    {
        throw std::runtime_error("no context for you");
    }
};

TEST_F(ScriptBridgeTest, AFailedAttachIsReportedAndEndsTheScriptThreadWithOne)
{
    // Before the mend, the exception left the script thread's block and
    // ended the process.
    testing::internal::CaptureStderr();
    start<RefusingBridge>(bundle("timers.jsbundle"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(exit_code, 1);
    EXPECT_EQ(err, "Uncaught no context for you\n");
}

} // namespace
