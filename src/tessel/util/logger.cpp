#include <tessel/util/logger.hpp>

#include <iostream>
#include <locale>

namespace tessel::util {

const char* Logger::get_level_prefix(Level level) noexcept
{
    switch (level) {
        case Level::warn:
            return "WARNING: ";
        case Level::error:
            return "ERROR: ";
        case Level::fatal:
            return "FATAL: ";
        default:
            return "";
    }
}

const char* Logger::get_level_name(Level level) noexcept
{
    switch (level) {
        case Level::all:
            return "all";
        case Level::trace:
            return "trace";
        case Level::debug:
            return "debug";
        case Level::detail:
            return "detail";
        case Level::info:
            return "info";
        case Level::warn:
            return "warn";
        case Level::error:
            return "error";
        case Level::fatal:
            return "fatal";
        case Level::off:
            return "off";
    }
    return nullptr;
}

Logger::FormatState::FormatState(Level level, const char* message)
    : m_level(level)
    , m_message(message)
    , m_search(m_message)
{
    // Parameters print the same whatever the process's global locale.
    m_formatter.imbue(std::locale::classic());
}

bool Logger::find_key(FormatState& state, std::size_t& pos, std::size_t& key_size)
{
    // The formatter's flags carry over from one parameter to the next within a
    // message; only its text is emptied.
    state.m_formatter << '%' << state.m_param_num++;
    std::string key = state.m_formatter.str();
    state.m_formatter.str(std::string());
    pos = state.m_search.find(key);
    key_size = key.size();
    return pos != std::string::npos;
}

void Logger::replace_key(FormatState& state, std::size_t pos, std::size_t key_size)
{
    std::string text = state.m_formatter.str();
    state.m_formatter.str(std::string());
    state.m_message.replace(pos, key_size, text);
    state.m_search.replace(pos, key_size, text.size(), '\0');
}

Logger& Logger::get_fallback_logger() noexcept
{
    // Never destroyed: clients may log from threads that outlive static
    // destruction.
    static StderrLogger* logger = new StderrLogger(Level::info);
    return *logger;
}

namespace {
// Made during static initialisation, so the first client to fall back on it
// never races another for its construction.
[[maybe_unused]] Logger& g_fallback_logger = Logger::get_fallback_logger();
} // unnamed namespace

void StderrLogger::do_log(Level level, std::string message)
{
    // Stream errors are ignored: there is nowhere left to report them.
    std::cerr << get_level_prefix(level) << message << '\n';
    std::cerr.flush();
}

void PrefixLogger::do_log(Level level, std::string message)
{
    // The chained logger's threshold is this one's, already checked.
    Logger::do_log(m_chained_logger, level, m_prefix + message);
}

} // namespace tessel::util
