#include "options.hpp"
#include "script_bridge.hpp"
#include "shell.hpp"

#include <module/tessel_module.hpp>
#include <platform.hpp>
#include <util/run_loop.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

using namespace tessel;

namespace {

constexpr int exit_usage = 64;
constexpr int exit_no_input = 66;
constexpr int exit_refused_executor = 2;

// "MAJOR[.MINOR]" from TESSEL_PLATFORM_VERSION: the version the launch stubs
// report, so that each version-dependent launch step can be tried.
app::PlatformVersion platform_version()
{
    app::PlatformVersion version;
    if (const char* text = std::getenv("TESSEL_PLATFORM_VERSION")) {
        char* end = nullptr;
        version.major = int(std::strtol(text, &end, 10));
        version.minor = *end == '.' ? int(std::strtol(end + 1, nullptr, 10)) : 0;
    }
    return version;
}

} // namespace

int main(int argc, char** argv)
{
    app::Options options;
    try {
        options = app::parse_options(std::vector<std::string>(argv + 1, argv + argc));
    }
    catch (const app::UsageError& e) {
        std::cerr << "tessel-app: " << e.what() << "\n" << app::usage;
        return exit_usage;
    }
    if (options.help) {
        std::cout << app::usage << app::help;
        return 0;
    }
    if (!std::ifstream(options.bundle)) {
        std::cerr << "tessel-app: cannot read bundle '" << options.bundle << "'\n";
        return exit_no_input;
    }
    // The binding puts a relative path under the Documents directory, the
    // default path included: a relative directory would be counted twice.
    // It is made absolute once, here, so that the script's paths do not
    // depend on when they are resolved.
    if (!options.documents) {
        if (const char* dir = std::getenv("TESSEL_DOCUMENTS_DIR"); dir && *dir)
            options.documents = dir;
    }
    if (options.documents) {
        std::error_code error;
        std::filesystem::path documents = std::filesystem::absolute(*options.documents, error);
        if (!error)
            std::filesystem::create_directories(documents, error);
        if (error) {
            std::cerr << "tessel-app: cannot make Documents directory '" << *options.documents
                      << "': " << error.message() << "\n";
            return exit_no_input;
        }
        std::string text = documents.lexically_normal().string();
        while (text.size() > 1 && text.back() == '/')
            text.pop_back();
        ::setenv("TESSEL_DOCUMENTS_DIR", text.c_str(), 1);
    }
    if (!options.resources.empty())
        js::set_bundle_resource_directories(options.resources);

    auto main_loop = util::RunLoop::current();
    int exit_code = 0;
    std::vector<std::shared_ptr<app::ScriptBridge>> bridges;
    std::vector<std::shared_ptr<module::TesselModule>> modules;

    // What the script runtime does for each bridge: makes it, then sets up the
    // native module on the main queue and hands it the bridge, then loads the
    // bundle on the script thread.
    std::function<void(const std::string&, bool)> create_bridge;
    create_bridge = [&](const std::string& source_url, bool last) {
        app::ScriptBridge::Settings settings;
        settings.executor = options.remote_debug ? module::Bridge::Executor::RemoteDebug
                                                 : module::Bridge::Executor::Context;
        settings.run = last ? options.run : app::Options::Run::Forever;
        settings.run_for = options.run_for;
        settings.module_name = options.module;
        // The reload waits for the first run's bundle: a clock started
        // before it could end that run before its script had run at all.
        if (!last && options.reload_after) {
            settings.on_bundle_run = [&, source_url] {
                main_loop->add_timer(*options.reload_after, [&, source_url] {
                    // The new bridge's attach waits for this thread to finish.
                    bridges.back()->stop();
                    create_bridge(source_url, true);
                });
            };
        }
        auto module = std::make_shared<module::TesselModule>();
        auto bridge = std::make_shared<app::ScriptBridge>(settings, main_loop, module, [&, last](int code) {
            if (code != 0 || last) {
                exit_code = code;
                main_loop->stop();
            }
        });
        bridge->start();
        modules.push_back(module);
        bridges.push_back(bridge);
        main_loop->post([&, module, bridge, source_url] {
            try {
                module->set_bridge(bridge);
            }
            catch (const module::PlatformException& e) {
                std::cerr << e.name << ": " << e.reason << "\n";
                exit_code = exit_refused_executor;
                main_loop->stop();
                return;
            }
            bridge->load_bundle(source_url);
        });
    };

    app::LaunchStubs stubs(platform_version());
    app::AppDelegate delegate(stubs, options.bundle, options.module, [&](const std::string& source_url) {
        create_bridge(source_url, !options.reload_after);
    });
    delegate.did_finish_launching();
    if (options.trace_launch) {
        for (auto& step : stubs.trace())
            std::cout << "launch: " << step << "\n";
        std::cout << std::flush;
    }
    main_loop->run();
    for (auto& bridge : bridges)
        bridge->stop();
    bridges.clear();
    return exit_code;
}
