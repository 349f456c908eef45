#include "options.hpp"

#include <cerrno>
#include <cstdlib>

namespace tessel::app {

const char* const usage =
    "usage: tessel-app --bundle PATH [--module NAME] [--documents DIR] [--resources DIR]...\n"
    "                  [--exit-when-idle | --run-for MS] [--trace-launch] [--reload-after MS]\n"
    "                  [--executor remote-debug]\n";

namespace {

std::chrono::milliseconds milliseconds(const std::string& option, const std::string& text)
{
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end || errno || value < 0)
        throw UsageError(option + " wants a number of milliseconds, not '" + text + "'");
    return std::chrono::milliseconds(value);
}

} // namespace

Options parse_options(const std::vector<std::string>& args)
{
    Options options;
    bool have_bundle = false;
    bool have_run = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size())
                throw UsageError(option + " wants a value");
            return args[++i];
        };
        auto one_run_mode = [&] {
            if (have_run)
                throw UsageError("--exit-when-idle and --run-for exclude each other");
            have_run = true;
        };
        if (option == "--bundle") {
            options.bundle = value();
            have_bundle = true;
        }
        else if (option == "--module")
            options.module = value();
        else if (option == "--documents")
            options.documents = value();
        else if (option == "--resources")
            options.resources.push_back(value());
        else if (option == "--exit-when-idle") {
            one_run_mode();
            options.run = Options::Run::UntilIdle;
        }
        else if (option == "--run-for") {
            one_run_mode();
            options.run = Options::Run::For;
            options.run_for = milliseconds(option, value());
        }
        else if (option == "--trace-launch")
            options.trace_launch = true;
        else if (option == "--reload-after")
            options.reload_after = milliseconds(option, value());
        else if (option == "--executor") {
            const std::string& kind = value();
            if (kind != "remote-debug")
                throw UsageError("unknown executor '" + kind + "'");
            options.remote_debug = true;
        }
        else
            throw UsageError("unknown option '" + option + "'");
    }
    if (!have_bundle || options.bundle.empty())
        throw UsageError("--bundle PATH is required");
    return options;
}

} // namespace tessel::app
