/*
 * Keeps a transfer of a whole file resumable by storing its progress in a small database beside
 * the partial file. The constructor either picks up the recorded progress or sets up an empty
 * directory, and receive_state then checks each chunk against that progress, writes it out and
 * records the new position. When the end offset reaches the maximum, one of two finalize methods
 * puts the result to use and removes the directory. Each path on which receive_state returns false
 * goes through reset first, so members and disk start over together. The file identifier must be
 * set before the first chunk arrives.
 */
#include <tessel/noinst/client_state_download.hpp>

#include <tessel/group.hpp>
#include <tessel/history.hpp>
#include <tessel/noinst/client_history_impl.hpp>
#include <tessel/noinst/client_reset.hpp>
#include <tessel/noinst/compression.hpp>
#include <tessel/table.hpp>
#include <tessel/util/exception_message.hpp>
#include <tessel/util/file.hpp>

#include <stdexcept>

namespace tessel::_impl {

namespace {

constexpr const char* meta_table_name = "integers";
// The rows hold, in order, the server version, its salt, the end offset, the maximum offset and
// the partial file's size. The row numbers are part of the stored format, so write_meta and
// initialize_from_existing have to agree on them.
constexpr std::size_t num_meta_rows = 5;

std::string join(const std::string& dir, const char* name)
{
    return util::File::resolve(name, dir);
}

} // unnamed namespace

// A changed layout needs another name here, so that a record in the old layout is not read as the
// new one.
std::string ClientStateDownload::versioned_dir(const std::string& metadata_dir)
{
    // The number is the layout version of the directory.
    return join(metadata_dir, "version-1");
}

ClientStateDownload::ClientStateDownload(util::Logger& logger, std::string tessel_path,
                                         const std::string& metadata_dir, bool recover_local_changes,
                                         util::Optional<std::array<char, 64>> encryption_key,
                                         Durability local_durability)
    : logger(logger)
    , m_tessel_path(std::move(tessel_path))
    , m_versioned_metadata_dir(versioned_dir(metadata_dir))
    , m_meta_tessel_path(join(m_versioned_metadata_dir, meta_file_name))
    , m_partially_downloaded_tessel_path(join(m_versioned_metadata_dir, partial_file_name))
    , m_encryption_key(std::move(encryption_key))
    , m_recover_local_changes(recover_local_changes)
    , m_local_durability(local_durability)
{
    logger.debug("Create ClientStateDownload, tessel_path = %1, metadata_dir = %2", m_tessel_path, metadata_dir);
    // Only the versioned subdirectory is created by this class, never its parent.
    if (!util::File::is_dir(metadata_dir))
        throw std::runtime_error(metadata_dir + " must be an existing directory");
    if (!util::File::exists(m_versioned_metadata_dir)) {
        initialize_from_new();
        return;
    }
    // Stays false both when the record is refused and when reading it throws, so both cases end in
    // the fresh start below. A missing file is an ordinary case and is not logged.
    bool resumed = false;
    try {
        resumed = initialize_from_existing();
    }
    catch (const util::File::AccessError&) {
    }
    catch (const std::exception& e) {
        // A meta file that is not a database is as good as none.
        logger.debug("ClientStateDownload: the meta Tessel could not be read: %1", e.what());
    }
    if (!resumed) {
        // A refused record may already have been loaded into these members, and
        // initialize_from_new asserts that the counters are zero.
        m_server_version = {0, 0};
        m_end_offset = m_max_offset = m_file_size = 0;
        util::remove_dir_recursive(m_versioned_metadata_dir);
        initialize_from_new();
    }
}

SessionOptions ClientStateDownload::options() const noexcept
{
    SessionOptions options;
    // The options carry a bare pointer into this object's key, so they must not outlive it. The
    // member is const, so the bytes stay put meanwhile.
    options.encryption_key = m_encryption_key ? m_encryption_key->data() : nullptr;
    return options;
}

// Expects zeroed counters and no versioned directory. The partial file is not created here; it
// appears with the first chunk.
void ClientStateDownload::initialize_from_new()
{
    logger.debug("ClientStateDownload: initialize_from_new using directory, m_versioned_meta_data_dir = '%1'",
                 m_versioned_metadata_dir);
    TESSEL_ASSERT(m_end_offset == 0 && m_max_offset == 0 && m_file_size == 0);
    util::make_dir(m_versioned_metadata_dir);
    auto history = make_in_file_history(m_meta_tessel_path);
    // The group works through the history by reference, so the history is declared first and
    // destroyed last.
    SharedGroup sg(*history, options());
    Group& group = sg.begin_write();
    TableRef table = group.add_table(meta_table_name);
    table->add_column(type_Int, "value");
    table->add_empty_row(num_meta_rows);
    // The table has to be committed before write_meta, which opens the database by itself and
    // looks the table up.
    sg.commit();
    write_meta(true);
}

// Loads the members before it has checked them all, so after false or an exception the caller must
// clear them.
bool ClientStateDownload::initialize_from_existing()
{
    {
        // The inner block closes the meta database before returning, as the caller may go on to
        // delete the directory.
        auto history = make_in_file_history(m_meta_tessel_path);
        SharedGroup sg(*history, options());
        // Accessors are made on demand, which a read transaction allows.
        Group& group = const_cast<Group&>(sg.begin_read());
        if (!group.has_table(meta_table_name))
            return false;
        TableRef table = group.get_table(meta_table_name);
        // Anything but the five rows this download writes is not its record.
        if (table->get_column_count() != 1 || table->get_column_type(0) != type_Int ||
            table->size() != num_meta_rows)
            return false;
        m_server_version.version = sync::version_type(table->get_int(0, 0));
        m_server_version.salt = table->get_int(0, 1);
        m_end_offset = std::uint64_t(table->get_int(0, 2));
        m_max_offset = std::uint64_t(table->get_int(0, 3));
        m_file_size = std::uint64_t(table->get_int(0, 4));
    }
    if (m_end_offset > m_max_offset)
        return false;
    // A download recorded before its first chunk has no partial file, so it ends here too and is
    // simply set up again.
    util::File file(m_partially_downloaded_tessel_path); // throws NotFound
    std::uint64_t size = file.get_size();
    if (size != m_file_size) {
        logger.debug("ClientStateDownload: the partially downloaded Tessel had a different size (%1) than listed in "
                     "the meta Tessel (%2)",
                     size, m_file_size);
        return false;
    }
    logger.debug("ClientStateDownload: initialize_from_existing, m_versioned_meta_dir = %1, m_server_version = %2, "
                 "m_server_version_salt = %3, m_end_offset = %4, m_max_offset = %5, m_file_size = %6",
                 m_versioned_metadata_dir, m_server_version.version, m_server_version.salt, m_end_offset,
                 m_max_offset, m_file_size);
    return true;
}

// The version, salt and maximum are fixed by the first chunk, so later chunks rewrite only the end
// offset and file size. One commit covers the rows, so a stop midway cannot leave a mixture of old
// and new values.
void ClientStateDownload::write_meta(bool all)
{
    auto history = make_in_file_history(m_meta_tessel_path);
    SharedGroup sg(*history, options());
    Group& group = sg.begin_write();
    TableRef table = group.get_table(meta_table_name);
    if (all) {
        table->set_int(0, 0, std::int64_t(m_server_version.version));
        table->set_int(0, 1, m_server_version.salt);
        table->set_int(0, 3, std::int64_t(m_max_offset));
    }
    table->set_int(0, 2, std::int64_t(m_end_offset));
    table->set_int(0, 4, std::int64_t(m_file_size));
    sg.commit();
}

// The members are cleared before initialize_from_new, which asserts it, and the directory is
// removed before it is made again. The file identifier and client version are kept, since they
// belong to the session and not to the transfer.
void ClientStateDownload::reset()
{
    m_complete = false;
    m_server_version = {0, 0};
    m_end_offset = 0;
    m_max_offset = 0;
    m_file_size = 0;
    m_is_client_reset = false;
    util::remove_dir_recursive(m_versioned_metadata_dir);
    initialize_from_new();
}

bool ClientStateDownload::receive_state(sync::version_type server_version, sync::salt_type server_version_salt,
                                        std::uint64_t begin_offset, std::uint64_t end_offset,
                                        std::uint64_t max_offset, const char* chunk, std::size_t chunk_size)
{
    TESSEL_ASSERT(m_salted_file_ident.ident != 0);
    // Offsets out of order would be recorded and resumed from; the stored
    // values are signed.
    constexpr auto max_stored = std::uint64_t(std::numeric_limits<std::int64_t>::max());
    bool disordered = begin_offset > end_offset || end_offset > max_offset || max_offset > max_stored ||
                      server_version > max_stored;
    // Offset 0 starts a transfer; anything else must carry on the recorded one exactly. After
    // bytes 0 to 100 of 250, the next chunk has to begin at 100 and again name 250 as the maximum,
    // with the same version and salt.
    bool continuation = begin_offset != 0;
    if (disordered || (continuation && (server_version != m_server_version.version ||
                                        server_version_salt != m_server_version.salt ||
                                        begin_offset != m_end_offset || max_offset != m_max_offset))) {
        logger.error("The STATE message parameters are incompatible with previous messages: server_version = %1, "
                     "m_server_version.version = %2, server_version_salt = %3, m_server_version_salt = %4, "
                     "begin_offset = %5, m_end_offset = %6, max_offset = %7, m_max_offset = %8",
                     server_version, m_server_version.version, server_version_salt, m_server_version.salt,
                     begin_offset, m_end_offset, max_offset, m_max_offset);
        reset();
        return false;
    }
    // A chunk that adds nothing is only the end of a transfer, resumed
    // after its last chunk was in: before the end the server could go on
    // like that for ever, and a state of no bytes would install a fresh
    // empty file in place of the server's.
    if (begin_offset == end_offset && (end_offset != max_offset || max_offset == 0)) {
        logger.error("The STATE message carries no part of the state: begin_offset = %1, end_offset = %2, "
                     "max_offset = %3",
                     begin_offset, end_offset, max_offset);
        reset();
        return false;
    }
    // A new first chunk replaces a transfer already under way, so the old partial file must go
    // before blocks are written. Version 0 means that none was recorded.
    if (!continuation && m_server_version.version != 0)
        reset();

    // The offsets count the state's bytes: a chunk that inflates to more or
    // fewer would leave the file shifted from them, and still be installed.
    std::uint64_t file_size = 0;
    // A chunk from 100 to 250 must inflate to exactly 150 bytes.
    std::error_code ec = compression::decompress_file_blocks(chunk, chunk_size, m_partially_downloaded_tessel_path,
                                                             m_encryption_key, end_offset - begin_offset, file_size);
    if (ec) {
        logger.error("Integration of the STATE message blocks failed, '%1'", ec.message());
        reset();
        return false;
    }
    m_file_size = file_size;
    if (!continuation) {
        m_server_version = {server_version, server_version_salt};
        m_max_offset = max_offset;
    }
    m_end_offset = end_offset;
    // Recorded only after the blocks are in the file. If the process stops in between, the sizes
    // differ on the next start and the download begins again instead of resuming from a wrong
    // offset.
    write_meta(!continuation);

    // True means only that the chunk was accepted; is_complete tells whether the state is
    // installed.
    if (m_end_offset != m_max_offset)
        return true;
    // Decided when the last chunk is in, not when the download starts, so a local file that has
    // appeared meanwhile leads to a client reset.
    m_is_client_reset = util::File::exists(m_tessel_path);
    bool finalized = m_is_client_reset ? finalize_client_reset() : finalize_async_open();
    if (!finalized) {
        reset();
        return false;
    }
    m_complete = true;
    return true;
}

// Gives the downloaded file this client's identity while it is still in the metadata directory, so
// the local path never holds a file without one.
bool ClientStateDownload::finalize_async_open()
{
    logger.debug("finalize_async_open, tessel_path = %1", m_tessel_path);
    // Whatever the downloaded bytes turn out to be, a failure here is a
    // failed download, never an exception on the loop thread.
    try {
        {
            sync::ClientHistoryConfig config;
            ClientHistoryImpl history(m_partially_downloaded_tessel_path, config);
            SharedGroup sg(history, options());
            sync::version_type version;
            sync::SaltedFileIdent ident;
            sync::SyncProgress progress;
            history.get_status(version, ident, progress);
            // A state meant for a new client carries no identifier yet. The exception is caught
            // below and becomes a failed download.
            if (ident.ident != 0)
                throw std::runtime_error("The downloaded state already has a client file identifier");
            history.set_client_file_ident_and_downloaded_bytes(m_salted_file_ident.ident, m_salted_file_ident.salt,
                                                               m_max_offset);
        }
        // The block above has ended, so the database is closed before its file is moved.
        util::File::move(m_partially_downloaded_tessel_path, m_tessel_path);
        util::remove_dir_recursive(m_versioned_metadata_dir);
        return true;
    }
    catch (const std::exception& e) {
        logger.error("In finalize_state_transfer, the tessel %1 could not be opened, msg = %2",
                     m_partially_downloaded_tessel_path, util::exception_message(e));
        return false;
    }
}

// Unlike the asynchronous open, nothing is moved: the procedure gets both paths, and the
// downloaded copy is deleted with the directory afterwards. The client version must have been set
// by then, as it is passed on here.
bool ClientStateDownload::finalize_client_reset()
{
    logger.debug("finalize_client_reset, tessel_path = %1", m_tessel_path);
    try {
        client_reset::LocalVersionIDs versions = client_reset::perform_client_reset(
            m_partially_downloaded_tessel_path, m_tessel_path, m_encryption_key, m_local_durability,
            m_salted_file_ident,
            m_server_version, m_max_offset, m_client_version, m_recover_local_changes, logger, false);
        util::remove_dir_recursive(m_versioned_metadata_dir);
        // Stored only on success, so after a failure the getters still give their earlier values.
        m_client_reset_old_version = versions.old_version;
        m_client_reset_new_version = versions.new_version;
        return true;
    }
    catch (const std::exception& e) {
        logger.error("In finalize_client_reset, the client reset failed, tessel path = %1, downloaded tessel path = "
                     "%2, msg = %3",
                     m_tessel_path, m_partially_downloaded_tessel_path, util::exception_message(e));
        return false;
    }
}

} // namespace tessel::_impl
