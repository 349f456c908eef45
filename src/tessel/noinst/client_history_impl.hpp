// The history of a synchronised file: besides the transaction log of every
// local version it keeps, inside the file, one sync-history entry per version
// (the changeset with its origin, the server version it was based on and
// its reciprocal transform, the form it takes after the server changesets
// merged since), the file's identity, the sync progress and byte counters,
// and the object-identity state. Bound to one session and used on its
// thread.
#ifndef TESSEL_NOINST_CLIENT_HISTORY_IMPL_HPP
#define TESSEL_NOINST_CLIENT_HISTORY_IMPL_HPP

#include <tessel/array.hpp>
#include <tessel/chunked_binary.hpp>
#include <tessel/impl/history.hpp>
#include <tessel/sync/history.hpp>
#include <tessel/sync/instruction_replication.hpp>
#include <tessel/sync/protocol.hpp>
#include <tessel/sync/transform.hpp>
#include <tessel/util/optional.hpp>

#include <memory>
#include <string>
#include <vector>

namespace tessel {

template <class T>
class Column;
using IntegerColumn = Column<int64_t>;

namespace _impl {

class ObjectIDHistoryState;

class ClientHistoryImpl : public sync::ClientHistory, private History, public sync::TransformHistory {
public:
    using version_type = Replication::version_type;
    // Slots of the history root array. Integer slots hold 2v+1; a slot never
    // written holds 0 and reads as 0.
    static constexpr size_t s_ct_history_iip = 0;
    static constexpr size_t s_client_file_ident_iip = 1;
    static constexpr size_t s_client_file_ident_salt_iip = 2;
    static constexpr size_t s_progress_latest_server_version_iip = 3;
    static constexpr size_t s_progress_latest_server_version_salt_iip = 4;
    static constexpr size_t s_progress_download_server_version_iip = 5;
    static constexpr size_t s_progress_download_client_version_iip = 6;
    static constexpr size_t s_progress_upload_client_version_iip = 7;
    static constexpr size_t s_progress_upload_server_version_iip = 8;
    static constexpr size_t s_progress_downloaded_bytes_iip = 9;
    static constexpr size_t s_progress_downloadable_bytes_iip = 10;
    static constexpr size_t s_progress_uploaded_bytes_iip = 11;
    static constexpr size_t s_progress_uploadable_bytes_iip = 12;
    static constexpr size_t s_changesets_iip = 13;
    static constexpr size_t s_reciprocal_transforms_iip = 14;
    static constexpr size_t s_remote_versions_iip = 15;
    static constexpr size_t s_origin_file_idents_iip = 16;
    static constexpr size_t s_origin_timestamps_iip = 17;
    static constexpr size_t s_object_id_history_state_iip = 18;
    static constexpr size_t s_cooked_history_iip = 19;
    static constexpr size_t s_schema_versions_iip = 20;
    static constexpr size_t s_root_size = 21;
    static constexpr size_t s_schema_versions_size = 4;
    // Slots of the cooked-history array.
    static constexpr size_t s_ch_base_index_iip = 0;
    static constexpr size_t s_ch_intrachangeset_progress_iip = 1;
    static constexpr size_t s_ch_base_server_version_iip = 2;
    static constexpr size_t s_ch_changesets_iip = 3;
    static constexpr size_t s_ch_server_versions_iip = 4;
    static constexpr size_t s_cooked_history_size = 5;
    // The empty version a file starts at; reported to the sync client as 0.
    static constexpr version_type s_initial_version = 1;

    // Milliseconds from the Unix epoch to 2015-01-01 00:00:00 UTC, the
    // epoch of origin timestamps.
    static constexpr uint64_t s_timestamp_epoch_ms = 1420070400000;

    ClientHistoryImpl(const std::string& database_path, sync::ClientHistoryConfig config);
    ~ClientHistoryImpl() noexcept override;

    // --- Replication ---
    void bind_session(SharedGroup&) override;
    void begin_session(version_type) override {}
    void end_session() noexcept override {}
    HistoryType history_type() const noexcept override
    {
        return hist_ClientSync;
    }
    // The continuous transaction history, trimmed as sessions move on; the
    // changesets stay until the server has them.
    size_t short_lived_logs_slot() const noexcept override
    {
        return s_ct_history_iip;
    }
    int history_schema_version() const noexcept override
    {
        return sync::get_client_history_schema_version();
    }
    // Files of the first history schema are upgraded in place.
    bool can_upgrade_history_schema(int stored_schema_version) const noexcept override
    {
        return stored_schema_version >= 1;
    }
    void upgrade_history_schema(int stored_schema_version) override;
    History* get_history() override
    {
        return this;
    }
    bool is_sync_agent() const noexcept override
    {
        return m_is_sync_agent;
    }
    void start_transaction(TransactionKind, version_type current_version) override;
    void finalize_commit() noexcept override;

    // --- ObjectIDProvider ---
    int64_t local_id_for_hashed_object_id(size_t table_ndx, sync::ObjectID) override;
    int64_t allocate_local_id_after_collision(size_t table_ndx, sync::ObjectID incoming,
                                              sync::ObjectID colliding, int64_t colliding_local_id) override;
    void free_local_id_after_collision(size_t table_ndx, sync::ObjectID) override;
    sync::ObjectID allocate_object_id(size_t table_ndx) override;
    void table_erased(size_t table_ndx) override;
    uint64_t client_file_ident() override
    {
        return m_client_file_ident;
    }

    // --- Reading the history (inside a transaction) ---
    using HistoryEntry = sync::HistoryEntry;
    version_type get_sync_history_base_version() const noexcept
    {
        return m_sync_history_base_version;
    }
    size_t get_sync_history_size() const noexcept
    {
        return size_t(m_sync_history_size);
    }
    // The entry of version base + index + 1.
    HistoryEntry get_history_entry(size_t index) const;
    // An integer slot of the root (0 when there is no history yet).
    uint64_t get_root_slot(size_t slot) const noexcept;
    // The sync instructions of the write transaction in progress.
    BinaryData get_uncommitted_instructions() const noexcept;
    // Inside a read or write transaction of the bound session: the version
    // of its snapshot and the server version that snapshot has downloaded.
    void get_current_version_and_server_version(version_type& current_version, version_type& server_version);

    // --- The sync client's operations ---
    void get_status(version_type& current_client_version, sync::SaltedFileIdent& client_file_ident,
                    sync::SyncProgress& progress) override;
    // Identities must fit in 32 bits (objects keep them squeezed), so a
    // larger one is refused before anything is stored, here and by every
    // other operation that stores an identity.
    void set_client_file_ident(sync::SaltedFileIdent client_file_ident, bool fix_up_object_ids = true) override;
    version_type set_sync_progress(const sync::SyncProgress& progress, const uint64_t* downloadable_bytes) override;
    void find_uploadable_changesets(sync::UploadCursor& upload_progress, version_type end_version,
                                    std::vector<UploadChangeset>& out, version_type& locked_server_version) override;
    bool integrate_server_changesets(const sync::SyncProgress& progress, const uint64_t* downloadable_bytes,
                                     const sync::Transformer::RemoteChangeset* changesets, size_t num_changesets,
                                     version_type& new_version, int& integration_error, util::Logger& logger,
                                     SyncTransactReporter* transact_reporter = nullptr,
                                     const sync::ObjectIDSubstitutions* substitutions = nullptr) override;
    void get_upload_download_bytes(uint64_t& downloaded_bytes, uint64_t& downloadable_bytes,
                                   uint64_t& uploaded_bytes, uint64_t& uploadable_bytes,
                                   version_type& snapshot_version) override;

    // The version of the next local, non-empty changeset in [begin, end),
    // or 0; remote_version gets the remote version of the last entry
    // examined.
    version_type find_sync_history_entry(version_type begin, version_type end, HistoryEntry& entry,
                                         version_type& remote_version) const;
    // Total size of the local changesets of versions in [begin, end).
    uint64_t sum_of_local_changeset_sizes(version_type begin, version_type end) const;

    // --- State download and client reset ---

    // The identity of a file whose whole state was downloaded from the
    // server, with the bytes that took; in a write transaction of its own.
    // The file must not have an identity yet.
    void set_client_file_ident_and_downloaded_bytes(sync::file_ident_type ident, sync::salt_type salt,
                                                    uint64_t downloaded_bytes);
    // Inside the caller's write transaction, begun on `current_version`:
    // stores the identity without further checks; objects made from then on
    // carry it.
    void set_client_file_ident_in_wt(version_type current_version, sync::SaltedFileIdent client_file_ident);
    // Inside the caller's write transaction: the file has no identity any
    // more, as a state that a server hands out to a new client.
    void forget_client_file_ident_in_wt(version_type current_version);
    // A local changeset: `version` is the version it was made on (it
    // produced version + 1).
    struct LocalChangeset {
        version_type version = 0;
        ChunkedBinaryData changeset;
    };
    // Inside a transaction begun on `current_version`: the first local
    // changeset (empty ones too) made on `begin_version` (at least 1) or
    // later; none when there is none. Refused (InvalidDatabase) when the
    // transaction met damage, reading that changeset or before.
    util::Optional<LocalChangeset> find_next_local_changeset(version_type current_version,
                                                             version_type begin_version);
    // Inside the caller's write transaction, begun on `current_version`:
    // the file starts over from the server's state at `server_version` under
    // a new identity. The progress and counters are set anew (downloaded
    // bytes as given), the sync history is emptied, and the commit of the
    // transaction records `changeset` (copied here) as its local changeset in
    // place of what the transaction changed.
    void set_client_reset_adjustments(version_type current_version, sync::SaltedFileIdent client_file_ident,
                                      sync::SaltedVersion server_version, uint64_t downloaded_bytes,
                                      BinaryData changeset);

    // --- Cooked history ---
    void get_cooked_status(version_type server_version, std::int_fast64_t& num_changesets,
                           sync::CookedProgress& progress, std::int_fast64_t& offset) override;
    void get_cooked_changeset(std::int_fast64_t index, std::string& out, version_type& server_version) override;
    void set_cooked_progress(sync::CookedProgress progress) override;
    // Whether the file ever had a history schema older than `version`.
    bool has_schema_version_below(int version) const;

    // Refreshes the accessors for the snapshot of the current transaction.
    void ensure_updated(version_type version);

    // --- The transformer's face (inside the integration's transaction) ---
    version_type find_history_entry(version_type begin_version, version_type end_version,
                                    HistoryEntry& entry) const noexcept override;
    // The local changeset of the version as transformed by the integrations
    // so far; the changeset as committed until one transformed it.
    ChunkedBinaryData get_reciprocal_transform(version_type version) const noexcept override;
    // Null bytes are stored as an empty transform, which counts as stored.
    void set_reciprocal_transform(version_type version, const char* data, size_t size) override;

protected:
    version_type prepare_changeset(const char* data, size_t size, version_type current_version) override;
    void finalize_changeset() noexcept override;

private:
    struct Arrays {
        explicit Arrays(Allocator& alloc)
            : root(alloc)
            , cooked_history(alloc)
        {
        }
        Array root;
        // Attached while the file keeps cooked changesets.
        Array cooked_history;
    };

    const bool m_is_sync_agent;
    std::shared_ptr<sync::ChangesetCooker> m_changeset_cooker;
    version_type m_current_version = 0;
    version_type m_ct_history_base_version = 0;
    uint64_t m_ct_history_size = 0;
    version_type m_sync_history_base_version = 0;
    uint64_t m_sync_history_size = 0;
    uint64_t m_client_file_ident = 0;
    std::unique_ptr<Arrays> m_arrays;
    std::unique_ptr<ChunkedBinaryColumn> m_ct_history;
    std::unique_ptr<ChunkedBinaryColumn> m_changesets;
    std::unique_ptr<ChunkedBinaryColumn> m_reciprocal_transforms;
    std::unique_ptr<IntegerColumn> m_remote_versions;
    std::unique_ptr<IntegerColumn> m_origin_file_idents;
    std::unique_ptr<IntegerColumn> m_origin_timestamps;
    std::unique_ptr<ObjectIDHistoryState> m_object_id_history_state;
    // Made by the first integration and kept.
    std::unique_ptr<sync::Transformer> m_transformer;
    util::Optional<std::string> m_client_reset_changeset;
    // The changesets of the last integration, one after another; the entry
    // recorded by its commit points into it.
    std::string m_last_integrated_changesets;
    util::Optional<HistoryEntry> m_changeset_from_server;
    struct {
        uint64_t server_version = 0;
        uint64_t last_integrated_client_version = 0;
    } m_progress_download;
    version_type m_version_of_oldest_bound_snapshot = 0;
    // The global index of the oldest cooked changeset kept, the server
    // version of the last one consumed, and how many are kept.
    std::int_fast64_t m_ch_base_index = 0;
    version_type m_ch_base_server_version = 0;
    uint64_t m_cooked_history_size = 0;
    std::unique_ptr<ChunkedBinaryColumn> m_ch_changesets;
    std::unique_ptr<IntegerColumn> m_ch_server_versions;

    Group& group() const noexcept;
    Allocator& alloc() const noexcept;
    void prepare_for_write();
    void update_from_ref_and_version(ref_type root_ref, version_type version);
    void update_from_parent(version_type version);
    void detach() noexcept;
    void set_root_slot(size_t slot, uint64_t value);
    void record_current_schema_version(Array& schema_versions, version_type snapshot_version);
    // Appends a schema record; a null library version is stored as 0.
    static void record_schema_version(Array& schema_versions, int schema_version, const char* library_version,
                                      version_type snapshot_version, int64_t time);
    void update_cooked_history_from_parent();
    void ensure_cooked_history_exists();
    // With a cooker the cooked history is made (where that is allowed);
    // without one it must not exist.
    void check_changeset_cooker();
    void add_cooked_changeset(const std::string& cooked, version_type server_version);
    void update_cooked_progress(sync::CookedProgress progress);
    void set_oldest_bound_version(version_type version);
    void fix_up_client_file_ident(uint64_t ident);
    // Inside a write transaction: progress only grows; the sync history
    // keeps what the transform and the upload can still need.
    void update_sync_progress(const sync::SyncProgress& progress, const uint64_t* downloadable_bytes);
    // Whether the file holds exactly this progress (and byte count, when
    // given).
    bool is_stored(const sync::SyncProgress& progress, const uint64_t* downloadable_bytes) const;
    void trim_sync_history();
    // Drops the first n entries of the sync history.
    void trim_sync_history(uint64_t n);
    // The sync-history index of a version's entry.
    size_t sync_history_index(version_type version) const noexcept;

    // --- History (the session's face) ---
    void attach_changesets(ref_type ref, version_type version) override
    {
        update_from_ref_and_version(ref, version);
    }
    void refresh_from_group(version_type version) override
    {
        update_from_parent(version);
    }
    void get_changesets(version_type begin, version_type end, BinaryIterator* out) const noexcept override;
    void discard_up_to(version_type version) override
    {
        set_oldest_bound_version(version);
    }
    BinaryData uncommitted_log() const noexcept override
    {
        return get_uncommitted_log();
    }
};

} // namespace _impl
} // namespace tessel

#endif // TESSEL_NOINST_CLIENT_HISTORY_IMPL_HPP
