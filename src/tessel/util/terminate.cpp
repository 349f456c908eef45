#include <tessel/util/terminate.hpp>

#include <tessel/util/backtrace.hpp>

#include <cstdio>
#include <cstdlib>
#include <syslog.h>

namespace tessel::util {
namespace {

constexpr const char* g_version_tag = ": [tessel-core-5.23.8] ";
constexpr const char* g_closing_line =
    "!!! IMPORTANT: Please send this log and info about Tessel SDK version and other relevant reproduction info "
    "to help@tessel.dev.";

// Sources are named from the top of the tree. The compiler is told to drop the
// tree's absolute prefix, but a compiler cache may hand it paths relative to
// the build folder instead; those leading "../" are dropped here.
const char* tree_relative(const char* file) noexcept
{
    while (file[0] == '.' && file[1] == '.' && file[2] == '/')
        file += 3;
    return file;
}

} // namespace

void terminate(const char* message, const char* file, long line, const Printable* values,
               std::size_t count) noexcept
{
    std::stringstream ss;
    ss << tree_relative(file) << ":" << line << g_version_tag << message;
    Printable::print_all(values, count, ss, false);
    ss << "\n";
    terminate_internal(ss);
}

void terminate_with_info(const char* message, const char* file, long line, const char* names,
                         const Printable* values, std::size_t count) noexcept
{
    std::stringstream ss;
    ss << tree_relative(file) << ":" << line << g_version_tag << message << " with " << names << " = ";
    Printable::print_all(values, count, ss, true);
    ss << "\n";
    terminate_internal(ss);
}

void terminate_internal(std::stringstream& ss) noexcept
{
    Backtrace::capture().print(ss);
    ss << g_closing_line;
    const std::string text = ss.str();
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    // Stands in for the platform's error-level system log; this platform has
    // no crash reporter to forward to.
    syslog(LOG_ERR, "%s", text.c_str());
    std::abort();
}

} // namespace tessel::util
