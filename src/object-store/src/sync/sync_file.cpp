/*
 * Builds the paths of the sync directories under one base path, and moves, copies and removes what
 * lies in them. User identities and Tessel paths go through percent_encode() so that each becomes
 * one path component, and "." and ".." are refused because encoding leaves them unchanged. The
 * directory getters create what they return, from the root down, so asking for a path can write to
 * disk. The manager holds only its base path and takes no lock.
 */
#include <sync/sync_file.hpp>

#include <tessel/util/assert.hpp>
#include <tessel/util/file.hpp>
#include <tessel/util/time.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace tessel {
namespace util {
namespace {

bool is_unreserved(unsigned char c) noexcept
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// Joins `a` and `b` with exactly one `separator`.
std::string join(const std::string& a, const std::string& b, char separator)
{
    // back() and front() below need a character to look at, so neither part may be empty.
    TESSEL_ASSERT(!a.empty() && !b.empty());
    bool a_has = a.back() == separator;
    bool b_has = b.front() == separator;
    // With a separator on both sides one is dropped: "a/" and "/b" give "a/b".
    if (a_has && b_has)
        return a + b.substr(1);
    if (a_has || b_has)
        return a + b;
    return a + separator + b;
}

} // unnamed namespace

std::string percent_encode(const std::string& string)
{
    std::string out;
    out.reserve(string.size());
    // Unsigned, so that a byte from 0x80 up stays within two hex digits instead of being
    // sign-extended when widened.
    for (unsigned char c : string) {
        if (is_unreserved(c)) {
            out += char(c);
            continue;
        }
        // Room for "%", two digits and the terminator. "a/b" becomes "a%2Fb", and "%" itself
        // becomes "%25", so a raw name that already looks encoded stays distinct.
        char buffer[4];
        std::snprintf(buffer, sizeof buffer, "%%%2X", unsigned(c));
        out += buffer;
    }
    return out;
}

bool filename_is_reserved(const std::string& filename)
{
    return filename == "." || filename == "..";
}

std::string file_path_by_appending_component(const std::string& path, const std::string& component,
                                             FilePathType path_type)
{
    std::string joined = join(path, component, '/');
    if (path_type == FilePathType::directory && component.back() != '/')
        joined += '/';
    return joined;
}

std::string file_path_by_appending_extension(const std::string& path, const std::string& extension)
{
    return join(path, extension, '.');
}

std::string create_timestamped_template(const std::string& prefix, int wildcard_count)
{
    // mkstemp() needs at least six X at the end of a template, hence the lower bound; a count of 3
    // becomes 6 and 50 becomes 20.
    wildcard_count = std::clamp(wildcard_count, 6, 20);
    std::tm local = localtime(std::time(nullptr));
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return prefix + "-" + stamp + "-" + std::string(std::size_t(wildcard_count), 'X');
}

std::string reserve_unique_file_name(const std::string& directory, const std::string& name_template)
{
    std::string path = file_path_by_appending_component(directory, name_template, FilePathType::file);
    // mkstemp() overwrites the X in place, so it gets a writable, terminated copy rather than the
    // string itself.
    std::vector<char> buffer(path.begin(), path.end());
    buffer.push_back('\0');
    int fd = ::mkstemp(buffer.data());
    if (fd < 0)
        throw std::system_error(errno, std::system_category());
    ::close(fd);
    path = buffer.data();
    // From here the name is free again and another process could take it, so a caller should
    // create the file exclusively, as copy_tessel_file() does.
    File::try_remove(path);
    return path;
}

} // namespace util

namespace {

const char* const sync_root_name = "tessel-object-server";
const char* const utility_directory_name = "io.tessel.object-server-utility";
const char* const recovery_directory_name = "io.tessel.object-server-recovered-tessels";
const char* const metadata_directory_name = "metadata";
const char* const metadata_file_name = "sync_metadata.tessel";

std::string make_directory(std::string path)
{
    util::try_make_dir(path);
    return path;
}

// Flushes the directory that holds `path`, because syncing a file does not by itself make its
// directory entry durable. Throws std::system_error when the directory can't be opened or synced.
void sync_directory_of(const std::string& path)
{
    auto slash = path.find_last_of('/');
    // "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".".
    std::string directory = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::system_category());
    int rc = ::fsync(fd);
    // Saved at once, since close() may overwrite errno before it is reported.
    int err = errno;
    ::close(fd);
    if (rc != 0)
        throw std::system_error(err, std::system_category());
}

} // unnamed namespace

SyncFileManager::SyncFileManager(std::string base_path)
    : m_base_path(std::move(base_path))
{
}

std::string SyncFileManager::get_base_sync_directory() const
{
    return make_directory(
        util::file_path_by_appending_component(m_base_path, sync_root_name, util::FilePathType::directory));
}

std::string SyncFileManager::get_special_directory(std::string directory_name) const
{
    return make_directory(util::file_path_by_appending_component(get_base_sync_directory(), directory_name,
                                                                 util::FilePathType::directory));
}

std::string SyncFileManager::utility_directory() const
{
    return get_special_directory(utility_directory_name);
}

std::string SyncFileManager::recovery_directory_path(util::Optional<std::string> const& directory) const
{
    // A given name is joined below the sync root just like the default one; it is not
    // percent-encoded, so slashes in it remain separators.
    return get_special_directory(directory ? *directory : recovery_directory_name);
}

std::string SyncFileManager::metadata_path() const
{
    std::string directory = make_directory(util::file_path_by_appending_component(
        utility_directory(), metadata_directory_name, util::FilePathType::directory));
    return util::file_path_by_appending_component(directory, metadata_file_name);
}

bool SyncFileManager::remove_metadata_tessel() const
{
    try {
        util::try_remove_dir_recursive(util::file_path_by_appending_component(
            utility_directory(), metadata_directory_name, util::FilePathType::directory));
        return true;
    }
    catch (const util::File::AccessError&) {
        // Reported as false so that SyncManager::configure(), which calls this while handling a
        // failed open, can rethrow that first error.
        return false;
    }
}

std::string SyncFileManager::user_directory(const std::string& local_identity) const
{
    std::string escaped = util::percent_encode(local_identity);
    // Encoding keeps dots, so "." and ".." arrive here unchanged; unchecked, they would name the
    // sync root itself or its parent.
    if (util::filename_is_reserved(escaped))
        throw std::invalid_argument("A user can't have an identifier reserved by the filesystem.");
    return make_directory(
        util::file_path_by_appending_component(get_base_sync_directory(), escaped, util::FilePathType::directory));
}

void SyncFileManager::remove_user_directory(const std::string& local_identity) const
{
    TESSEL_ASSERT(local_identity.length() > 0);
    std::string escaped = util::percent_encode(local_identity);
    // Checked before anything is deleted: with ".." the recursive removal below would start at the
    // parent of the sync root.
    if (util::filename_is_reserved(escaped))
        throw std::invalid_argument("A user can't have an identifier reserved by the filesystem.");
    util::try_remove_dir_recursive(
        util::file_path_by_appending_component(get_base_sync_directory(), escaped, util::FilePathType::directory));
}

bool SyncFileManager::move_user_directory(const std::string& old_identity, const std::string& new_identity) const
{
    std::string old_escaped = util::percent_encode(old_identity);
    std::string new_escaped = util::percent_encode(new_identity);
    if (util::filename_is_reserved(old_escaped) || util::filename_is_reserved(new_escaped))
        throw std::invalid_argument("A user directory can't be renamed using a reserved identifier.");
    std::string root = get_base_sync_directory();
    std::string old_path = util::file_path_by_appending_component(root, old_escaped, util::FilePathType::directory);
    std::string new_path = util::file_path_by_appending_component(root, new_escaped, util::FilePathType::directory);
    try {
        // Only a missing source turns into false; other failures of the move reach the caller as
        // exceptions.
        util::File::move(old_path, new_path);
    }
    catch (const util::File::NotFound&) {
        return false;
    }
    return true;
}

std::string SyncFileManager::path(const std::string& local_identity, const std::string& raw_tessel_path) const
{
    TESSEL_ASSERT(local_identity.length() > 0);
    TESSEL_ASSERT(raw_tessel_path.length() > 0);
    // Testing the raw names is enough, because only the raw "." and ".." encode to themselves.
    if (util::filename_is_reserved(local_identity) || util::filename_is_reserved(raw_tessel_path))
        throw std::invalid_argument("A user or Tessel can't have an identifier reserved by the filesystem.");
    // The whole path becomes a single file name, with no subdirectories: "/a/b" is stored as
    // "%2Fa%2Fb" in the user's directory.
    std::string escaped = util::percent_encode(raw_tessel_path);
    return util::file_path_by_appending_component(user_directory(local_identity), escaped);
}

void SyncFileManager::remove_tessel(const std::string& absolute_path) const
{
    TESSEL_ASSERT(absolute_path.length() > 0);
    util::File::try_remove(absolute_path);
    util::File::try_remove(absolute_path + ".lock");
    // An AccessError from the management directory is ignored, so leftovers there don't fail the
    // removal; errors from the two calls above do reach the caller.
    try {
        util::try_remove_dir_recursive(absolute_path + ".management");
    }
    catch (const util::File::AccessError&) {
    }
}

bool SyncFileManager::copy_tessel_file(const std::string& old_path, const std::string& new_path) const
{
    TESSEL_ASSERT(old_path.length() > 0);
    // Only an early way out. link() below decides again, since a file may appear at the new path
    // while the copy runs.
    if (util::File::exists(new_path))
        return false;
    // The original is deleted once its backup exists, so the backup must be
    // whole and on disk before it appears under its name: copy to a private
    // name beside it, sync, then link it into place (never over a file).
    struct RemoveOnExit {
        // Empty until a name is reserved, which makes the destructor do nothing after an earlier
        // failure. After a successful link() the destructor removes just the private name; the
        // data stays reachable through the new path.
        std::string path;
        ~RemoveOnExit()
        {
            if (!path.empty())
                ::unlink(path.c_str());
        }
    } temp;
    try {
        util::File source(old_path);
        auto slash = new_path.find_last_of('/');
        // The temporary file goes into the target's own directory because a hard link can't cross
        // file systems. "/a/b" gives "/a/", and a bare name gives ".".
        std::string directory = slash == std::string::npos ? "." : new_path.substr(0, slash + 1);
        temp.path = util::reserve_unique_file_name(directory, ".copy-XXXXXX");
        // The reserved name was released again, so exclusive creation makes a file that took it
        // meanwhile cause a failure instead of being overwritten.
        util::File target(temp.path, util::File::access_ReadWrite, util::File::create_Exclusive);
        std::vector<char> buffer(1 << 16);
        // A read of zero bytes marks the end of the source, so an empty file yields an empty copy.
        while (std::size_t n = source.read(buffer.data(), buffer.size()))
            target.write(buffer.data(), n);
        target.sync();
    }
    catch (const util::File::AccessError&) {
        return false;
    }
    catch (const std::system_error&) {
        return false;
    }
    if (::link(temp.path.c_str(), new_path.c_str()) != 0)
        return false; // something appeared at the new path meanwhile, or it cannot be made
    // Makes the new name durable before the caller deletes the original. A failure throws instead
    // of returning false, which also keeps run_file_action() from reaching that deletion.
    sync_directory_of(new_path);
    return true;
}

} // namespace tessel
