#ifndef TESSEL_UTIL_LOGGER_HPP
#define TESSEL_UTIL_LOGGER_HPP

#include <tessel/string_data.hpp>

#include <cstddef>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

namespace tessel::util {

// A leveled logger. A message is a fixed text with the placeholders "%1",
// "%2", ... and a list of parameters; the parameters are printed into the text
// only when the message's level reaches the threshold, so a message below it
// costs one virtual call and one comparison. Subclasses receive finished lines
// through `do_log`. Loggers take no locks: one thread at a time, unless a
// subclass says otherwise.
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

    // Decides the minimum level that passes. Not owned by the loggers that
    // refer to it.
    class LevelThreshold {
    public:
        virtual Level get() const noexcept = 0;

    protected:
        ~LevelThreshold() = default;
    };

    // "WARNING: ", "ERROR: " or "FATAL: " before a line of those levels; empty
    // for every other level. Constant data.
    static const char* get_level_prefix(Level level) noexcept;

    // "all", "trace", ..., "off"; null for a value outside the enumeration.
    static const char* get_level_name(Level level) noexcept;

    // Issues a message: when `would_log(level)`, replaces the first "%N" of
    // the text by the N-th parameter for each parameter in turn and hands the
    // result to `do_log`. Text that came from a parameter is never taken for a
    // placeholder; a parameter without its placeholder is dropped; "%%" means
    // nothing special.
    template <class... Params>
    void log(Level level, const char* message, const Params&... params)
    {
        if (would_log(level))
            log_formatted(level, message, params...);
    }

    template <class... Params>
    void trace(const char* message, const Params&... params)
    {
        log(Level::trace, message, params...);
    }
    template <class... Params>
    void debug(const char* message, const Params&... params)
    {
        log(Level::debug, message, params...);
    }
    template <class... Params>
    void detail(const char* message, const Params&... params)
    {
        log(Level::detail, message, params...);
    }
    template <class... Params>
    void info(const char* message, const Params&... params)
    {
        log(Level::info, message, params...);
    }
    template <class... Params>
    void warn(const char* message, const Params&... params)
    {
        log(Level::warn, message, params...);
    }
    template <class... Params>
    void error(const char* message, const Params&... params)
    {
        log(Level::error, message, params...);
    }
    template <class... Params>
    void fatal(const char* message, const Params&... params)
    {
        log(Level::fatal, message, params...);
    }

    // Callers with a dear parameter (a hex dump, say) ask first.
    bool would_log(Level level) const noexcept
    {
        return int(level_threshold.get()) <= int(level);
    }

    // The process-wide logger of clients configured without one: standard
    // error at threshold info, made during static initialisation and never
    // destroyed.
    static Logger& get_fallback_logger() noexcept;

    virtual ~Logger() noexcept = default;

    const LevelThreshold& level_threshold;

protected:
    explicit Logger(const LevelThreshold& threshold) noexcept
        : level_threshold(threshold)
    {
    }

    // Receives the finished text of one message that passed the threshold.
    virtual void do_log(Level level, std::string message) = 0;

    // Lets a logger feed another one past its threshold check.
    static void do_log(Logger& logger, Level level, std::string message)
    {
        logger.do_log(level, std::move(message));
    }

private:
    // One formatting call, on the stack of `log_formatted`. `m_search` always
    // has the length of `m_message`, with the text that came from parameters
    // overwritten by NUL bytes, so later placeholders are sought only in the
    // caller's own text.
    struct FormatState {
        Level m_level;
        std::string m_message;
        std::string m_search;
        int m_param_num = 1;
        std::ostringstream m_formatter;

        FormatState(Level level, const char* message);
    };

    // Formatting is out of the caller's line: one function per list of
    // parameter types.
    template <class... Params>
    __attribute__((noinline)) void log_formatted(Level level, const char* message, const Params&... params)
    {
        FormatState state(level, message);
        (substitute(state, params), ...);
        do_log(state.m_level, std::move(state.m_message));
    }

    template <class Param>
    static void substitute(FormatState& state, const Param& param)
    {
        std::size_t pos, key_size;
        if (find_key(state, pos, key_size)) {
            print(state.m_formatter, param);
            replace_key(state, pos, key_size);
        }
    }

    template <class Param>
    static void print(std::ostream& out, const Param& param)
    {
        out << param;
    }
    static void print(std::ostream& out, const StringData& param)
    {
        out.write(param.data(), std::streamsize(param.size()));
    }
    static void print(std::ostream& out, const std::error_code& param)
    {
        out << param.category().name() << ':' << param.value();
    }

    // Looks up the key of the next parameter and moves on to the number after
    // it; false when the text has no such key.
    static bool find_key(FormatState& state, std::size_t& pos, std::size_t& key_size);
    // Puts what was printed into the formatter in place of the key.
    static void replace_key(FormatState& state, std::size_t pos, std::size_t key_size);
};

// A logger that owns its threshold, a level fixed at construction.
class RootLogger : private Logger::LevelThreshold, public Logger {
protected:
    explicit RootLogger(Level threshold) noexcept
        : Logger(static_cast<const Logger::LevelThreshold&>(*this))
        , m_level_threshold(threshold)
    {
    }

private:
    Level get() const noexcept final
    {
        return m_level_threshold;
    }

    const Level m_level_threshold;
};

// Writes each line to standard error: the level prefix (warn and above), the
// message and a line feed, then flushes. Lines stay whole only as far as the
// standard error stream keeps them so.
class StderrLogger : public RootLogger {
public:
    explicit StderrLogger(Level threshold = Level::info) noexcept
        : RootLogger(threshold)
    {
    }

protected:
    void do_log(Level level, std::string message) override;
};

// Puts a fixed text before each message and passes it to another logger,
// whose threshold it shares. The chained logger is not owned and must outlive
// this one.
class PrefixLogger : public Logger {
public:
    PrefixLogger(std::string prefix, Logger& chained_logger) noexcept
        : Logger(chained_logger.level_threshold)
        , m_prefix(std::move(prefix))
        , m_chained_logger(chained_logger)
    {
    }

protected:
    void do_log(Level level, std::string message) override;

private:
    const std::string m_prefix;
    Logger& m_chained_logger;
};

} // namespace tessel::util

#endif // TESSEL_UTIL_LOGGER_HPP
