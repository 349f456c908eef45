#include <tessel/util/logger.hpp>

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

} // namespace tessel::util
