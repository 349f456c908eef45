#include <platform.hpp>

#include <tessel/util/to_string.hpp>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tessel::js {

namespace {

std::mutex g_resources_mutex;
// Guarded by g_resources_mutex; empty means the program's own directory.
std::vector<std::string> g_resource_directories;

// A forked child may look for resources too.
// Held across a fork, so that a child never finds it held by a parent
// thread that is not there; a leaf: nothing else is locked under it.
const int g_resources_mutex_fork_handler = [] {
    ::pthread_atfork([] { g_resources_mutex.lock(); }, [] { g_resources_mutex.unlock(); },
                     [] { g_resources_mutex.unlock(); });
    return 0;
}();

std::string home_directory()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found)
        return found->pw_dir;
    return {};
}

std::string program_directory()
{
    std::error_code ec;
    fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return fs::current_path(ec).string();
    return program.parent_path().string();
}

bool exists_no_follow(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Every entry below `directory`, as paths relative to it, parents before
// their content; symbolic links are listed, never followed. Collected
// before anything is changed, as changes would disturb the walk. A directory
// that cannot be read lists nothing more.
std::vector<fs::path> list_entries(const fs::path& directory)
{
    std::vector<fs::path> entries;
    std::error_code ec;
    fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        entries.push_back(it->path().lexically_relative(directory));
    return entries;
}

bool ends_with(const std::string& s, const char* suffix)
{
    std::string_view end(suffix);
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

bool is_below(const fs::path& entry, const fs::path& ancestor)
{
    auto a = ancestor.begin();
    auto e = entry.begin();
    for (; a != ancestor.end(); ++a, ++e) {
        if (e == entry.end() || *a != *e)
            return false;
    }
    return e != entry.end();
}

[[noreturn]] void throw_delete_failure(const std::string& path, const std::error_code& ec)
{
    throw std::runtime_error(
        util::format("Failed to delete file at path \"%1\": %2", path, underlying_error_message(ec)));
}

} // unnamed namespace

std::string documents_directory()
{
    // Made absolute because the binding joins a relative file path to this
    // directory: a relative directory would be joined to itself.
    if (const char* dir = std::getenv("TESSEL_DOCUMENTS_DIR"); dir && *dir) {
        if (*dir == '/')
            return dir;
        std::string absolute = fs::absolute(dir).lexically_normal().string();
        while (absolute.size() > 1 && absolute.back() == '/')
            absolute.pop_back();
        return absolute;
    }
    return home_directory() + "/Documents";
}

std::vector<std::string> bundle_resource_directories()
{
    std::lock_guard<std::mutex> lock(g_resources_mutex);
    if (g_resource_directories.empty())
        return {program_directory()};
    return g_resource_directories;
}

void set_bundle_resource_directories(std::vector<std::string> directories)
{
    std::lock_guard<std::mutex> lock(g_resources_mutex);
    g_resource_directories = std::move(directories);
}

void ensure_directory_exists_for_file(const std::string& path)
{
    std::string file = path;
    while (file.size() > 1 && file.back() == '/')
        file.pop_back();
    auto slash = file.rfind('/');
    if (slash == std::string::npos)
        return;
    std::string directory = slash == 0 ? "/" : file.substr(0, slash);
    if (exists_no_follow(directory))
        return;
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec)
        throw std::runtime_error(util::format("Failed to create directory \"%1\": %2", directory,
                                              underlying_error_message(ec)));
}

std::string underlying_error_message(const std::error_code& error)
{
    return error.message();
}

void copy_bundled_tessel_files()
{
    const fs::path documents = documents_directory();
    for (const std::string& resources : bundle_resource_directories()) {
        for (const fs::path& relative : list_entries(resources)) {
            std::string name = relative.generic_string();
            if (name.find(".tessel") == std::string::npos)
                continue;
            fs::path destination = documents / relative;
            // A copied directory brings its content, so that content is found
            // here already and left alone.
            if (exists_no_follow(destination))
                continue;
            std::error_code ec;
            fs::copy(fs::path(resources) / relative, destination,
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
            if (ec)
                throw std::runtime_error(util::format("Failed to copy file from \"%1\" to \"%2\": %3", name,
                                                      destination.string(), underlying_error_message(ec)));
        }
    }
}

void remove_tessel_files_from_directory(const std::string& directory)
{
    std::vector<fs::path> removed;
    for (const fs::path& relative : list_entries(directory)) {
        std::string name = relative.generic_string();
        if (!ends_with(name, ".tessel") && !ends_with(name, ".tessel.lock") && !ends_with(name, ".tessel.management"))
            continue;
        // Gone with a directory removed before it.
        bool gone = false;
        for (const fs::path& r : removed)
            gone = gone || is_below(relative, r);
        if (gone)
            continue;
        fs::path full = fs::path(directory) / relative;
        std::error_code ec;
        // Listed a moment ago: an entry that is missing now was taken by
        // someone else, and that is worth reporting.
        if (fs::symlink_status(full, ec).type() == fs::file_type::not_found && !ec)
            ec = std::make_error_code(std::errc::no_such_file_or_directory);
        if (!ec)
            fs::remove_all(full, ec);
        if (ec)
            throw_delete_failure(full.string(), ec);
        removed.push_back(relative);
    }
}

void remove_file(const std::string& path)
{
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw_delete_failure(path, ec);
}

void remove_directory(const std::string& path)
{
    remove_file(path);
}

} // namespace tessel::js
