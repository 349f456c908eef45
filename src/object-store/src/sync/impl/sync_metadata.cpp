/*
 * Stores sync users, pending file actions and one client UUID in a Tessel database. The manager's
 * constructor sets up the schema, migration and optional encryption, opens the file, remembers the
 * column indexes and creates the UUID if there is none. Lookups open the database through
 * `get_tessel` and return objects that hold it together with a row. Those objects check the thread
 * and refresh before a read, and make each change in a transaction of its own. Recording a file
 * action instead opens a separate session, so it can run on the sync client's thread.
 */
#include <sync/impl/sync_metadata.hpp>

#include <object_schema.hpp>
#include <object_store.hpp>
#include <property.hpp>
#include <schema.hpp>
#include <sync/impl/keychain_helper.hpp>
#include <util/uuid.hpp>

#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/replication.hpp>
#include <tessel/query.hpp>
#include <tessel/table.hpp>
#include <tessel/util/assert.hpp>

#include <stdexcept>

namespace tessel {
namespace {

// These table and column names are stored in the file. Changing one changes the schema of existing
// databases, and `migrate` also uses them to find columns in old files.
const char* const c_user_metadata = "UserMetadata";
const char* const c_user_identity = "identity";
const char* const c_user_local_uuid = "local_uuid";
const char* const c_user_marked_for_removal = "marked_for_removal";
const char* const c_user_token = "user_token";
const char* const c_user_auth_server_url = "auth_server_url";
const char* const c_user_is_admin = "user_is_admin";

const char* const c_file_action_metadata = "FileActionMetadata";
const char* const c_file_action_original_name = "original_name";
const char* const c_file_action_new_name = "new_name";
const char* const c_file_action_action = "action";
const char* const c_file_action_url = "url";
// Filled from the `local_user_identity` argument of `make_file_action_metadata`.
const char* const c_file_action_user_identity = "identity";

const char* const c_client_metadata = "ClientMetadata";
const char* const c_client_uuid = "uuid";

// Only the user token and the new name may be null, and their getters return none for it. A user
// is looked up by identity and server URL together, so neither column identifies a user alone.
Schema make_schema()
{
    using T = PropertyType;
    return Schema{
        {c_user_metadata,
         {
             {c_user_identity, T::String},
             {c_user_local_uuid, T::String},
             {c_user_marked_for_removal, T::Bool},
             {c_user_token, T::String | T::Nullable},
             {c_user_auth_server_url, T::String},
             {c_user_is_admin, T::Bool},
         }},
        {c_file_action_metadata,
         {
             {c_file_action_original_name, T::String, true},
             {c_file_action_new_name, T::String | T::Nullable},
             {c_file_action_action, T::Int},
             {c_file_action_url, T::String},
             {c_file_action_user_identity, T::String},
         }},
        {c_client_metadata,
         {
             {c_client_uuid, T::String},
         }},
    };
}

// Before version 2 a user's directory was named by the identity itself, and
// the server URL could be null.
void migrate(std::shared_ptr<Tessel> old_tessel, std::shared_ptr<Tessel> tessel, Schema&)
{
    // Files already at version 2 or later need no change to their rows.
    if (old_tessel->schema_version() >= 2)
        return;
    TableRef old_table = ObjectStore::table_for_object_type(old_tessel->read_group(), c_user_metadata);
    TableRef table = ObjectStore::table_for_object_type(tessel->read_group(), c_user_metadata);
    if (!old_table || !table)
        return;
    // Indexes are looked up separately in the old and new tables, as a column need not sit at the
    // same position in both. The old URL column may be missing, which the loop allows for.
    size_t old_url = old_table->get_column_index(c_user_auth_server_url);
    size_t identity = table->get_column_index(c_user_identity);
    size_t local_uuid = table->get_column_index(c_user_local_uuid);
    size_t url = table->get_column_index(c_user_auth_server_url);
    for (size_t row = 0; row < table->size(); ++row) {
        // Copying the identity keeps an existing user's directory name valid. Users made later get
        // a random UUID instead.
        table->set_string(local_uuid, row, table->get_string(identity, row));
        // The same row number is used in both tables, so this loop must not add, remove or move
        // rows. A missing column is treated like a null, because the new column does not accept
        // nulls.
        StringData previous = old_url == npos ? StringData() : old_table->get_string(old_url, row);
        table->set_string(url, row, previous.is_null() ? StringData("") : previous);
    }
}

// The key store lives in the directory that holds the database's directory.
std::string key_directory(const std::string& path)
{
    // Cuts two path components: "/a/sync/metadata/db" becomes "/a/sync/metadata", then "/a/sync".
    // A relative "metadata/db" runs out of slashes on the second pass and gives ".".
    std::string directory = path;
    for (int level = 0; level < 2; ++level) {
        auto slash = directory.find_last_of('/');
        if (slash == std::string::npos)
            return ".";
        // A slash at position 0 is kept, so "/db" gives "/" on both passes rather than an empty
        // path.
        directory.resize(slash == 0 ? 1 : slash);
    }
    return directory;
}

size_t column(const Table& table, const char* name)
{
    size_t index = table.get_column_index(name);
    // The lookups run after the schema has been applied, so a missing column is a broken invariant
    // and not a case to handle.
    TESSEL_ASSERT(index != npos);
    return index;
}

} // unnamed namespace

// --- SyncMetadataManager ---

SyncMetadataManager::SyncMetadataManager(std::string path, bool should_encrypt,
                                         util::Optional<std::vector<char>> encryption_key)
{
    // This configuration is kept and used for each later open, including the separate session for
    // file actions, so they agree on schema and key.
    m_metadata_config.path = path;
    m_metadata_config.schema = make_schema();
    m_metadata_config.schema_version = schema_version;
    m_metadata_config.schema_mode = SchemaMode::Automatic;
    m_metadata_config.migration_function = migrate;
    if (should_encrypt) {
        // A key given by the caller wins over the key store. The legacy key is looked for only
        // when the database file already exists, since only then can there be data encrypted with
        // it. The check must come before the open below, which can create the file.
        if (!encryption_key)
            encryption_key = keychain::metadata_tessel_encryption_key(key_directory(path), util::File::exists(path));
        if (!encryption_key)
            throw std::invalid_argument(
                "Metadata Tessel encryption was specified, but no encryption key was provided.");
        m_metadata_config.encryption_key = std::move(*encryption_key);
    }

    // The first open happens here, so a wrong key or a failed migration surfaces from the
    // constructor and not from a later lookup.
    auto tessel = get_tessel();
    Group& group = tessel->read_group();
    const Table& users = *ObjectStore::table_for_object_type(group, c_user_metadata);
    // The values are matched to the struct's fields by position, so this list has to follow their
    // declaration order. Later reads and writes rely on these indexes without looking up names
    // again.
    m_user_schema = {column(users, c_user_identity),       column(users, c_user_local_uuid),
                     column(users, c_user_marked_for_removal), column(users, c_user_token),
                     column(users, c_user_auth_server_url),  column(users, c_user_is_admin)};
    const Table& actions = *ObjectStore::table_for_object_type(group, c_file_action_metadata);
    m_file_action_schema = {column(actions, c_file_action_original_name), column(actions, c_file_action_new_name),
                            column(actions, c_file_action_action), column(actions, c_file_action_url),
                            column(actions, c_file_action_user_identity)};
    TableRef client = ObjectStore::table_for_object_type(group, c_client_metadata);
    m_uuid_column = column(*client, c_client_uuid);

    // The first check avoids a write transaction on the usual path, where the UUID exists. The
    // second is needed because another process may have added the row before this one got the
    // write lock; its UUID is then kept and the transaction cancelled.
    if (client->is_empty()) {
        tessel->begin_transaction();
        if (client->is_empty()) {
            size_t row = client->add_empty_row();
            client->set_string(m_uuid_column, row, util::uuid_string());
            tessel->commit_transaction();
        }
        else {
            tessel->cancel_transaction();
        }
    }
    // Row 0 is the only row this code makes, whichever process made it.
    m_client_uuid = std::string(client->get_string(m_uuid_column, 0));
}

std::shared_ptr<Tessel> SyncMetadataManager::get_tessel() const
{
    auto tessel = Tessel::get_shared_tessel(m_metadata_config);
    // The shared handle may have been opened earlier and still show an older version, so it is
    // moved forward before use.
    tessel->refresh();
    return tessel;
}

SyncUserMetadataResults SyncMetadataManager::get_users(bool marked) const
{
    auto tessel = get_tessel();
    TableRef table = ObjectStore::table_for_object_type(tessel->read_group(), c_user_metadata);
    Query query = Query(*table).equal(m_user_schema.idx_marked_for_removal, marked);
    // The Tessel goes along with the query so that the database stays open while the results are
    // in use.
    return SyncUserMetadataResults(Results(tessel, std::move(query)), tessel, m_user_schema);
}

SyncUserMetadataResults SyncMetadataManager::all_unmarked_users() const
{
    return get_users(false);
}

SyncUserMetadataResults SyncMetadataManager::all_users_marked_for_removal() const
{
    return get_users(true);
}

SyncFileActionMetadataResults SyncMetadataManager::all_pending_actions() const
{
    auto tessel = get_tessel();
    TableRef table = ObjectStore::table_for_object_type(tessel->read_group(), c_file_action_metadata);
    // There is no filter: an action counts as pending for as long as its row exists.
    return SyncFileActionMetadataResults(Results(tessel, *table), tessel, m_file_action_schema);
}

// Returns none only when `make_if_absent` is false and the user is missing or marked for removal.
// When it is true, a marked user is revived with the same local UUID, token and admin flag, so it
// keeps its directory.
util::Optional<SyncUserMetadata> SyncMetadataManager::get_or_make_user_metadata(const std::string& identity,
                                                                                const std::string& url,
                                                                                bool make_if_absent) const
{
    auto tessel = get_tessel();
    TableRef table = ObjectStore::table_for_object_type(tessel->read_group(), c_user_metadata);
    const auto& s = m_user_schema;
    // Kept as a lambda because the same search runs twice, once as a plain read and once inside
    // the write transaction.
    auto find = [&] {
        return Query(*table)
            .equal(s.idx_identity, StringData(identity))
            .equal(s.idx_auth_server_url, StringData(url))
            .find();
    };

    size_t row = find();
    if (row != npos) {
        if (table->get_bool(s.idx_marked_for_removal, row)) {
            if (!make_if_absent)
                return util::none;
            tessel->begin_transaction();
            table->set_bool(s.idx_marked_for_removal, row, false);
            tessel->commit_transaction();
        }
        return SyncUserMetadata(s, tessel, Row(table.get(), row));
    }
    if (!make_if_absent)
        return util::none;

    tessel->begin_transaction();
    // Another thread or process may have made the row since the read above.
    row = find();
    // The row found here was made by someone else in the meantime. It is used as it is, unmarked
    // if need be, and the transaction is cancelled when there is nothing to write. Adding without
    // this second search could leave two rows for one user.
    if (row != npos) {
        if (table->get_bool(s.idx_marked_for_removal, row)) {
            table->set_bool(s.idx_marked_for_removal, row, false);
            tessel->commit_transaction();
        }
        else {
            tessel->cancel_transaction();
        }
        return SyncUserMetadata(s, tessel, Row(table.get(), row));
    }
    row = table->add_empty_row();
    table->set_string(s.idx_identity, row, identity);
    table->set_string(s.idx_auth_server_url, row, url);
    // Chosen once, when the row is made, and not changed by the setters below.
    table->set_string(s.idx_local_uuid, row, util::uuid_string());
    table->set_bool(s.idx_user_is_admin, row, false);
    table->set_bool(s.idx_marked_for_removal, row, false);
    tessel->commit_transaction();
    return SyncUserMetadata(s, tessel, Row(table.get(), row));
}

// Keeps one row per original name. A second action for the same file overwrites the first: a
// delete recorded after a backup, say, leaves only the delete.
void SyncMetadataManager::make_file_action_metadata(const std::string& original_name, const std::string& url,
                                                    const std::string& local_user_identity,
                                                    SyncFileActionMetadata::Action action,
                                                    util::Optional<std::string> new_name) const
{
    // A session of its own rather than the thread's shared handle: sessions
    // record actions from the sync client's thread.
    std::unique_ptr<Replication> history;
    std::unique_ptr<SharedGroup> shared_group;
    std::unique_ptr<Group> read_only_group;
    Tessel::open_with_config(m_metadata_config, history, shared_group, read_only_group, nullptr);
    Group& group = shared_group->begin_write();
    try {
        TableRef table = ObjectStore::table_for_object_type(group, c_file_action_metadata);
        const auto& s = m_file_action_schema;
        // Searching inside the write transaction keeps two writers from both adding a row for the
        // same name.
        size_t row = table->find_first_string(s.idx_original_name, original_name);
        if (row == npos) {
            row = table->add_empty_row();
            table->set_string(s.idx_original_name, row, original_name);
        }
        // The null is written explicitly because a reused row may still hold the new name of an
        // earlier action.
        if (new_name)
            table->set_string(s.idx_new_name, row, *new_name);
        else
            table->set_null(s.idx_new_name, row);
        // The enum's number goes into the file and `action` casts it back, so renumbering the
        // enumerators would change the meaning of stored rows.
        table->set_int(s.idx_action, row, int64_t(action));
        table->set_string(s.idx_url, row, url);
        table->set_string(s.idx_user_identity, row, local_user_identity);
        shared_group->commit();
    }
    catch (...) {
        // Nothing of a half-filled row remains, and the caller gets the original exception.
        shared_group->rollback();
        throw;
    }
}

util::Optional<SyncFileActionMetadata>
SyncMetadataManager::get_file_action_metadata(const std::string& original_name) const
{
    auto tessel = get_tessel();
    TableRef table = ObjectStore::table_for_object_type(tessel->read_group(), c_file_action_metadata);
    size_t row = table->find_first_string(m_file_action_schema.idx_original_name, original_name);
    if (row == npos)
        return util::none;
    return SyncFileActionMetadata(m_file_action_schema, tessel, Row(table.get(), row));
}

// --- SyncUserMetadata ---

SyncUserMetadata::SyncUserMetadata(Schema schema, std::shared_ptr<Tessel> tessel, Row row)
    : m_tessel(std::move(tessel))
    , m_schema(schema)
    , m_row(row)
{
}

// The getters go through here, so each read asserts that the object was not removed, checks the
// thread and sees the latest version. The reference is meant for immediate use.
const Table& SyncUserMetadata::table() const
{
    TESSEL_ASSERT(m_tessel);
    m_tessel->check_thread();
    m_tessel->refresh();
    return *m_row.get_table();
}

std::string SyncUserMetadata::identity() const
{
    // Since C++17 the call to `table()` is evaluated before the arguments, so the row index is
    // read after the refresh. That matters because a refresh can bring in a removal that moved
    // this row; the other getters rely on the same order.
    return std::string(table().get_string(m_schema.idx_identity, m_row.get_index()));
}

std::string SyncUserMetadata::local_uuid() const
{
    return std::string(table().get_string(m_schema.idx_local_uuid, m_row.get_index()));
}

util::Optional<std::string> SyncUserMetadata::user_token() const
{
    StringData token = table().get_string(m_schema.idx_user_token, m_row.get_index());
    // A null token means that none is stored, which differs from a stored empty one.
    if (token.is_null())
        return util::none;
    return std::string(token);
}

std::string SyncUserMetadata::auth_server_url() const
{
    return std::string(table().get_string(m_schema.idx_auth_server_url, m_row.get_index()));
}

bool SyncUserMetadata::is_admin() const
{
    return table().get_bool(m_schema.idx_user_is_admin, m_row.get_index());
}

// Runs `change` in a transaction of its own and commits, or cancels and rethrows. It must not be
// called with a transaction already open on this Tessel.
template <class F>
void SyncUserMetadata::write(F&& change)
{
    // Tested before `m_tessel` is touched, because `remove` sets that pointer to null. Setters on
    // a removed user therefore do nothing, while its getters assert.
    if (m_invalid)
        return;
    m_tessel->check_thread();
    m_tessel->begin_transaction();
    try {
        // The row index is read after the transaction has begun, so it is the row's position in
        // the version being changed.
        change(*m_row.get_table(), m_row.get_index());
        m_tessel->commit_transaction();
    }
    catch (...) {
        // A failing commit may already have ended the transaction, in which case there is nothing
        // left to cancel.
        if (m_tessel->is_in_transaction())
            m_tessel->cancel_transaction();
        throw;
    }
}

void SyncUserMetadata::set_user_token(util::Optional<std::string> token)
{
    write([&](Table& t, size_t row) {
        if (token)
            t.set_string(m_schema.idx_user_token, row, *token);
        else
            t.set_null(m_schema.idx_user_token, row);
    });
}

void SyncUserMetadata::set_is_admin(bool is_admin)
{
    write([&](Table& t, size_t row) {
        t.set_bool(m_schema.idx_user_is_admin, row, is_admin);
    });
}

// Only sets the flag. The row and its data stay until `remove`, and `get_or_make_user_metadata`
// can clear the flag again.
void SyncUserMetadata::mark_for_removal()
{
    write([&](Table& t, size_t row) {
        t.set_bool(m_schema.idx_marked_for_removal, row, true);
    });
}

void SyncUserMetadata::remove()
{
    write([](Table& t, size_t row) {
        // The last row takes the place of the removed one: with rows 0 to 4, removing row 1 moves
        // row 4 to position 1. Plain row numbers must therefore not be kept across a removal.
        t.move_last_over(row);
    });
    // Reached only if the write did not throw, so after a failed removal the object still refers
    // to its row. A second call does nothing.
    m_invalid = true;
    m_tessel = nullptr;
}

// --- SyncFileActionMetadata ---

SyncFileActionMetadata::SyncFileActionMetadata(Schema schema, std::shared_ptr<Tessel> tessel, Row row)
    : m_tessel(std::move(tessel))
    , m_schema(schema)
    , m_row(row)
{
}

// Works like its counterpart for users: it asserts, checks the thread and refreshes before each
// read.
const Table& SyncFileActionMetadata::table() const
{
    TESSEL_ASSERT(m_tessel);
    m_tessel->check_thread();
    m_tessel->refresh();
    return *m_row.get_table();
}

std::string SyncFileActionMetadata::original_name() const
{
    return std::string(table().get_string(m_schema.idx_original_name, m_row.get_index()));
}

util::Optional<std::string> SyncFileActionMetadata::new_name() const
{
    StringData name = table().get_string(m_schema.idx_new_name, m_row.get_index());
    // Null means that the action was recorded without a new name.
    if (name.is_null())
        return util::none;
    return std::string(name);
}

SyncFileActionMetadata::Action SyncFileActionMetadata::action() const
{
    return Action(table().get_int(m_schema.idx_action, m_row.get_index()));
}

std::string SyncFileActionMetadata::url() const
{
    return std::string(table().get_string(m_schema.idx_url, m_row.get_index()));
}

std::string SyncFileActionMetadata::user_identity() const
{
    return std::string(table().get_string(m_schema.idx_user_identity, m_row.get_index()));
}

// Ends the pending state of the action by deleting its row. Unlike removing a user, a second call
// asserts instead of being ignored.
void SyncFileActionMetadata::remove()
{
    TESSEL_ASSERT(m_tessel);
    m_tessel->check_thread();
    m_tessel->begin_transaction();
    m_row.get_table()->move_last_over(m_row.get_index());
    m_tessel->commit_transaction();
    // Dropping the Tessel marks the object as used up, and a later getter fails the assertion in
    // `table`.
    m_tessel = nullptr;
}

} // namespace tessel
