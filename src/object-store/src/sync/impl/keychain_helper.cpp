/*
 * Keeps encryption keys as files in a directory, one per service name, and supplies the key for
 * the sync metadata. The lookup tries the application's own name first, then on request the legacy
 * one, whose key is copied to the new name, and only then draws random bytes and stores them. A
 * missing file reads as no key and lets the search go on; other failures to read it throw, so an
 * unreadable key is not taken for an absent one.
 */
#include <sync/impl/keychain_helper.hpp>

#include <sync/sync_file.hpp>
#include <util/bundle.hpp>

#include <tessel/util/file.hpp>
#include <tessel/util/to_string.hpp>

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace tessel::keychain {
namespace {

constexpr std::size_t key_size = 64;

std::string key_path(const std::string& directory, const std::string& service)
{
    return util::file_path_by_appending_component(directory, util::percent_encode(service));
}

// Closes a descriptor whatever the path out.
struct Descriptor {
    int fd;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // unnamed namespace

KeychainAccessException::KeychainAccessException(std::int32_t status)
    : std::runtime_error(util::format("Keychain returned unexpected status code: %1", status))
{
}

util::Optional<std::vector<char>> get_key(const std::string& directory, const std::string& service)
{
    Descriptor file{::open(key_path(directory, service).c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        if (errno == ENOENT)
            return util::none;
        throw KeychainAccessException(errno);
    }
    // Read one byte more than a key so that a longer file shows.
    std::vector<char> key(key_size + 1);
    std::size_t size = 0;
    while (size < key.size()) {
        ssize_t n = ::read(file.fd, key.data() + size, key.size() - size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw KeychainAccessException(errno);
        }
        if (n == 0)
            break;
        size += std::size_t(n);
    }
    // A file of 70 bytes stops the loop at size 65 and an empty one at 0; both throw rather than
    // return none, which would make the metadata lookup go on to another key.
    if (size != key_size)
        throw std::runtime_error("Password stored in keychain was not expected size.");
    key.resize(key_size);
    return key;
}

void set_key(const std::string& directory, const std::vector<char>& key, const std::string& service)
{
    std::string path = key_path(directory, service);
    // Written whole and synced under a private name, then linked into place:
    // a reader never sees half a key, and a stored key is never replaced.
    std::string temp = util::reserve_unique_file_name(directory, ".key-XXXXXX");
    Descriptor file{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (file.fd < 0)
        throw KeychainAccessException(errno);
    // Declared after the open has succeeded, so a failed open unlinks nothing. Once the link
    // exists, removing the temporary name leaves the key reachable under its final one.
    struct RemoveTemp {
        const std::string& path;
        ~RemoveTemp()
        {
            ::unlink(path.c_str());
        }
    } remove_temp{temp};
    std::size_t written = 0;
    while (written < key.size()) {
        ssize_t n = ::write(file.fd, key.data() + written, key.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw KeychainAccessException(errno);
        }
        written += std::size_t(n);
    }
    if (::fsync(file.fd) != 0 || ::link(temp.c_str(), path.c_str()) != 0)
        throw KeychainAccessException(errno);
    // Syncing the directory makes the new name itself durable, not just the file's bytes. If this
    // step throws, the key is already linked and a later lookup can find it.
    Descriptor dir{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0 || ::fsync(dir.fd) != 0)
        throw KeychainAccessException(errno);
}

std::vector<char> metadata_tessel_encryption_key(const std::string& directory, bool check_legacy_service)
{
    std::string bundle = util::main_bundle_identifier();
    std::string service = legacy_service;
    // Without a bundle identifier `service` is still the legacy name, so the first lookup covers
    // it and a second would repeat it.
    if (bundle.empty())
        check_legacy_service = false;
    else
        service = util::format("%1 - Tessel Sync Metadata Key", bundle);

    if (auto key = get_key(directory, service))
        return std::move(*key);
    if (check_legacy_service) {
        if (auto key = get_key(directory, legacy_service)) {
            set_key(directory, *key, service);
            return std::move(*key);
        }
    }
    std::vector<char> key(key_size);
    std::size_t filled = 0;
    while (filled < key.size()) {
        ssize_t n = ::getrandom(key.data() + filled, key.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::system_category(), "getrandom() failed");
        }
        filled += std::size_t(n);
    }
    // Stored before it is returned: if storing throws, no caller gets a key that could not be read
    // back later.
    set_key(directory, key, service);
    return key;
}

} // namespace tessel::keychain
