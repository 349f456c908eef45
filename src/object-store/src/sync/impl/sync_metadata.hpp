#ifndef TESSEL_OBJECT_STORE_SYNC_IMPL_SYNC_METADATA_HPP
#define TESSEL_OBJECT_STORE_SYNC_IMPL_SYNC_METADATA_HPP

#include <results.hpp>
#include <shared_tessel.hpp>

#include <tessel/row.hpp>
#include <tessel/util/optional.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessel {

// One user row of the metadata database. Bound to the handle it was read
// through, so to that handle's thread; setters on a removed row do nothing.
class SyncUserMetadata {
public:
    struct Schema {
        size_t idx_identity;
        size_t idx_local_uuid;
        size_t idx_marked_for_removal;
        size_t idx_user_token;
        size_t idx_auth_server_url;
        size_t idx_user_is_admin;
    };

    SyncUserMetadata(Schema schema, std::shared_ptr<Tessel> tessel, Row row);

    std::string identity() const;
    std::string local_uuid() const;
    util::Optional<std::string> user_token() const;
    std::string auth_server_url() const;
    bool is_admin() const;
    bool is_valid() const noexcept
    {
        return !m_invalid;
    }

    void set_user_token(util::Optional<std::string> token);
    void set_is_admin(bool is_admin);
    void mark_for_removal();
    // Deletes the row; the handle is invalid afterwards.
    void remove();

private:
    bool m_invalid = false;
    std::shared_ptr<Tessel> m_tessel;
    Schema m_schema;
    Row m_row;

    const Table& table() const;
    template <class F>
    void write(F&& change);
};

// One pending action on a synchronised file. Bound to its handle's thread.
class SyncFileActionMetadata {
public:
    enum class Action {
        Delete = 0,
        BackUpThenDelete = 1,
    };

    struct Schema {
        size_t idx_original_name;
        size_t idx_new_name;
        size_t idx_action;
        size_t idx_url;
        size_t idx_user_identity;
    };

    SyncFileActionMetadata(Schema schema, std::shared_ptr<Tessel> tessel, Row row);

    std::string original_name() const;
    util::Optional<std::string> new_name() const;
    Action action() const;
    std::string url() const;
    std::string user_identity() const;
    void remove();

private:
    std::shared_ptr<Tessel> m_tessel;
    Schema m_schema;
    Row m_row;

    const Table& table() const;
};

// A live set of metadata rows; hands out row handles by index.
template <class T>
class SyncMetadataResults {
public:
    SyncMetadataResults(Results results, std::shared_ptr<Tessel> tessel, typename T::Schema schema)
        : m_results(std::move(results))
        , m_tessel(std::move(tessel))
        , m_schema(schema)
    {
    }
    size_t size() const
    {
        return m_results.size();
    }
    T get(size_t index) const
    {
        return T(m_schema, m_tessel, m_results.get<Row>(index));
    }

private:
    mutable Results m_results;
    std::shared_ptr<Tessel> m_tessel;
    typename T::Schema m_schema;
};
using SyncUserMetadataResults = SyncMetadataResults<SyncUserMetadata>;
using SyncFileActionMetadataResults = SyncMetadataResults<SyncFileActionMetadata>;

// The sync layer's small database of users, pending file actions and this
// installation's UUID, kept across restarts. Holds no lock of its own: the
// sync manager serialises its use. Results and row handles belong to the
// thread that read them; make_file_action_metadata works from any thread.
class SyncMetadataManager {
public:
    // With `should_encrypt` and no key, the key comes from the key store in the
    // directory above the database's own directory. Throws the object store's
    // file exceptions when the file cannot be opened.
    SyncMetadataManager(std::string path, bool should_encrypt,
                        util::Optional<std::vector<char>> encryption_key = util::none);

    SyncUserMetadataResults all_unmarked_users() const;
    SyncUserMetadataResults all_users_marked_for_removal() const;
    SyncFileActionMetadataResults all_pending_actions() const;

    // The user's row; with `make_if_absent` one is made, or a removal mark
    // cleared. Without it a marked row is not returned.
    util::Optional<SyncUserMetadata> get_or_make_user_metadata(const std::string& identity, const std::string& url,
                                                               bool make_if_absent = true) const;

    // Records (or replaces) the action for `original_name`.
    void make_file_action_metadata(const std::string& original_name, const std::string& url,
                                   const std::string& local_user_identity, SyncFileActionMetadata::Action action,
                                   util::Optional<std::string> new_name = util::none) const;
    util::Optional<SyncFileActionMetadata> get_file_action_metadata(const std::string& original_name) const;

    const std::string& client_uuid() const noexcept
    {
        return m_client_uuid;
    }

    static constexpr uint64_t schema_version = 2;

private:
    Tessel::Config m_metadata_config;
    SyncUserMetadata::Schema m_user_schema;
    SyncFileActionMetadata::Schema m_file_action_schema;
    size_t m_uuid_column;
    std::string m_client_uuid;

    std::shared_ptr<Tessel> get_tessel() const;
    SyncUserMetadataResults get_users(bool marked) const;
};

} // namespace tessel

#endif // TESSEL_OBJECT_STORE_SYNC_IMPL_SYNC_METADATA_HPP
