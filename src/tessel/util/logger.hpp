#ifndef TESSEL_UTIL_LOGGER_HPP
#define TESSEL_UTIL_LOGGER_HPP

namespace tessel::util {

// The engine's log levels and the text that marks the serious ones. Stateless;
// any thread.
class Logger {
public:
    // The numbers are shared with the log settings of the layers above.
    enum class Level : int {
        all = 0,
        trace = 1,
        debug = 2,
        detail = 3,
        info = 4,
        warn = 5,
        error = 6,
        fatal = 7,
        off = 8,
    };

    // "WARNING: ", "ERROR: " or "FATAL: " before a line of those levels; empty
    // for every other level. Constant data.
    static const char* get_level_prefix(Level level) noexcept;
};

} // namespace tessel::util

#endif // TESSEL_UTIL_LOGGER_HPP
