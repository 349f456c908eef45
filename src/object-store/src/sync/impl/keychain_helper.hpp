#ifndef TESSEL_OBJECT_STORE_SYNC_IMPL_KEYCHAIN_HELPER_HPP
#define TESSEL_OBJECT_STORE_SYNC_IMPL_KEYCHAIN_HELPER_HPP

#include <tessel/util/optional.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// The store of the metadata database's 64-byte key: one file per service name
// in a directory (the sync layer's utility directory, beside the metadata
// database's own directory, so removing that keeps the key). Any thread.
namespace tessel::keychain {

class KeychainAccessException : public std::runtime_error {
public:
    explicit KeychainAccessException(std::int32_t status);
};

// The key under this application's service; a key of the legacy service is
// copied over when `check_legacy_service` is set, else a new random key is made
// and stored.
std::vector<char> metadata_tessel_encryption_key(const std::string& directory, bool check_legacy_service);

// None when no key is stored under `service`.
util::Optional<std::vector<char>> get_key(const std::string& directory, const std::string& service);

// Stores `key` under `service`; never replaces a stored key.
void set_key(const std::string& directory, const std::vector<char>& key, const std::string& service);

// The legacy service name, also used when the application has no bundle identifier.
constexpr const char* legacy_service = "io.tessel.sync.keychain";

} // namespace tessel::keychain

#endif // TESSEL_OBJECT_STORE_SYNC_IMPL_KEYCHAIN_HELPER_HPP
