#ifndef TESSEL_OBJECT_STORE_SYNC_SYNC_FILE_HPP
#define TESSEL_OBJECT_STORE_SYNC_SYNC_FILE_HPP

#include <tessel/util/optional.hpp>

#include <string>

namespace tessel {

namespace util {

enum class FilePathType {
    file = 0,
    directory = 1,
};

// A name made safe as one path component: letters, digits, "-", "." and "_"
// stay; every other byte becomes "%" and two uppercase hex digits, space-padded
// (so "\n" is "% A"). The result never holds "/"; "." and ".." pass unchanged
// and callers refuse them.
std::string percent_encode(const std::string& string);

// True exactly for "." and "..".
bool filename_is_reserved(const std::string& filename);

// Joins two non-empty strings with exactly one "/"; a directory ends in "/".
std::string file_path_by_appending_component(const std::string& path, const std::string& component,
                                             FilePathType path_type = FilePathType::file);

// Joins with exactly one ".".
std::string file_path_by_appending_extension(const std::string& path, const std::string& extension);

// `prefix`-<local time as %Y%m%d-%H%M%S>-XXXXXXXX, with 6 to 20 X.
std::string create_timestamped_template(const std::string& prefix, int wildcard_count = 8);

// A file name in `directory` that no other file has at the time of the call:
// `name_template`, whose last characters are X, with those replaced. The file
// is made to claim the name and removed again, so nothing stays on disk.
// Throws std::system_error with mkstemp's errno.
std::string reserve_unique_file_name(const std::string& directory, const std::string& name_template);

} // namespace util

// Where the sync layer keeps its files under one base directory: a root with
// a directory per user, the utility directory with the metadata database, and
// the recovery directory. Owned by the sync manager; any thread (it keeps only
// its base path).
class SyncFileManager {
public:
    explicit SyncFileManager(std::string base_path);

    const std::string& base_path() const noexcept
    {
        return m_base_path;
    }

    // The sync root, made when missing. Every directory path returned ends in "/".
    std::string get_base_sync_directory() const;
    std::string get_special_directory(std::string directory_name) const;
    std::string utility_directory() const;
    std::string recovery_directory_path(util::Optional<std::string> const& directory = util::none) const;

    std::string metadata_path() const;
    // False when the metadata directory could not be removed.
    bool remove_metadata_tessel() const;

    std::string user_directory(const std::string& local_identity) const;
    void remove_user_directory(const std::string& local_identity) const;
    // False when there is no directory under the old name.
    bool move_user_directory(const std::string& old_identity, const std::string& new_identity) const;

    // The file of one synchronised database; makes its user's directory.
    std::string path(const std::string& local_identity, const std::string& raw_tessel_path) const;

    // Removes a database file with its lock file and management directory.
    void remove_tessel(const std::string& absolute_path) const;
    // False, copying nothing, when something exists at `new_path` or the copy
    // cannot be made; the copy lands whole and synced, or not at all.
    bool copy_tessel_file(const std::string& old_path, const std::string& new_path) const;

private:
    std::string m_base_path;
};

} // namespace tessel

#endif // TESSEL_OBJECT_STORE_SYNC_SYNC_FILE_HPP
