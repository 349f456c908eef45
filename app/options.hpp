#ifndef TESSEL_APP_OPTIONS_HPP
#define TESSEL_APP_OPTIONS_HPP

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessel::app {

struct Options {
    enum class Run { Forever, UntilIdle, For };

    std::string bundle;
    // The script module whose registered entry runs after the bundle.
    std::string module = "Ostralen";
    std::optional<std::string> documents;
    std::vector<std::string> resources;
    Run run = Run::Forever;
    std::chrono::milliseconds run_for{0};
    bool trace_launch = false;
    std::optional<std::chrono::milliseconds> reload_after;
    bool remote_debug = false;
    // Print the options and exit; nothing else is checked.
    bool help = false;
};

class UsageError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws UsageError with a message naming the fault.
Options parse_options(const std::vector<std::string>& args);

extern const char* const usage;
// Each option in a line, and the exit statuses.
extern const char* const help;

} // namespace tessel::app

#endif
