/*
 * Holds the command line's help texts and turns the arguments into an Options value.
 * parse_options() walks the arguments once from left to right, and an option that takes a value
 * moves the index past it. Bad input leaves as a UsageError, so a caller gets either a complete
 * result or none.
 */
#include "options.hpp"

#include <cerrno>
#include <cstdlib>

namespace tessel::app {

// Written by hand beside the parser: an option added to parse_options() has to be added here and
// to the help text too.
const char* const usage =
    "usage: tessel-app --bundle PATH [--module NAME] [--documents DIR] [--resources DIR]...\n"
    "                  [--exit-when-idle | --run-for MS] [--trace-launch] [--reload-after MS]\n"
    "                  [--executor remote-debug] [--help]\n";

const char* const help =
    "Runs a script bundle on a script thread, with the globals Tessel, console, timers and Host.\n"
    "  --bundle PATH            the script bundle to run (required)\n"
    "  --module NAME            the entry Host.register(NAME, fn) to call after the bundle (default Ostralen)\n"
    "  --documents DIR          where relative database paths go (default $TESSEL_DOCUMENTS_DIR, ~/Documents)\n"
    "  --resources DIR          where Tessel.copyBundledTesselFiles() copies from (repeatable; default beside tessel-app)\n"
    "  --exit-when-idle         end once nothing is queued: no timer, task or pending change notification\n"
    "  --run-for MS             end MS milliseconds after the bundle has run (without either, run until an uncaught error)\n"
    "  --trace-launch           print the app's launch steps before the bundle runs\n"
    "  --reload-after MS        MS milliseconds after the bundle has run, run it again in a fresh script context\n"
    "  --executor remote-debug  ask for the remote-debugging executor, which the module refuses (exit 2)\n"
    "  --help                   print this and exit\n"
    "Exit status: 0; 1 after an uncaught script error or an unhandled promise rejection; 64 for bad options;\n"
    "66 for an unreadable bundle.\n";

namespace {

// Accepts a whole decimal number from 0 up: "250" gives 250 ms, while "250ms", "-5" and an empty
// string throw.
std::chrono::milliseconds milliseconds(const std::string& option, const std::string& text)
{
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would look
    // like a new one.
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, 10);
    // For an empty string *end is also the terminator and the value is 0, hence the separate test.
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
        // Takes the next argument whatever it looks like: "--module --help" names the module
        // "--help". The option reference stays on the earlier element when i moves.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size())
                throw UsageError(option + " wants a value");
            return args[++i];
        };
        // Also refuses the same mode given twice. The other options may repeat: --resources adds
        // to a list, and for the rest the last value wins.
        auto one_run_mode = [&] {
            if (have_run)
                throw UsageError("--exit-when-idle and --run-for exclude each other");
            have_run = true;
        };
        // Returns before the bundle check. Faults to its left have already thrown; what follows it
        // is not read.
        if (option == "--help") {
            options.help = true;
            return options;
        }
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
    // An empty path is refused like a missing one.
    if (!have_bundle || options.bundle.empty())
        throw UsageError("--bundle PATH is required");
    return options;
}

} // namespace tessel::app
