#ifndef TESSEL_SYNC_HISTORY_HPP
#define TESSEL_SYNC_HISTORY_HPP

#include <tessel/sync/instruction_replication.hpp>
#include <tessel/sync/protocol.hpp>
#include <tessel/sync/transform.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tessel {
class Group;
struct VersionID;
namespace util {
class Logger;
}
} // namespace tessel

namespace tessel::sync {

// The layout version of the client history kept in a synchronised file; a
// state download asks the server for a file of at least this version.
constexpr int get_client_history_schema_version() noexcept
{
    return 2;
}

// Turns changesets received from the server into the form an application
// consumes them in ("cooked"); the history keeps them in the file in server
// order until the application reports them consumed. Given to the sync
// client's own handle on the file; called on its thread, inside the
// integration's write transaction.
class ChangesetCooker {
public:
    virtual ~ChangesetCooker() = default;
    // `group` does not hold the changeset yet. True when a cooked changeset
    // was appended to `out`; false when this changeset yields none.
    virtual bool cook_changeset(const Group& group, const char* changeset, size_t changeset_size,
                                std::string& out) = 0;
};

// How far an application has consumed the cooked changesets: a global index
// (the next changeset to consume) and a number of its own within that
// changeset.
struct CookedProgress {
    std::int_fast64_t changeset_index = 0;
    std::int_fast64_t intrachangeset_progress = 0;
};

// An error whose text is fixed.
class FixedMessageError : public std::exception {
public:
    explicit FixedMessageError(const char* message) noexcept
        : m_message(message)
    {
    }
    const char* what() const noexcept override
    {
        return m_message;
    }

private:
    const char* m_message;
};

// A file whose synchronisation has begun cannot start or stop keeping cooked
// changesets.
class InconsistentUseOfCookedHistory : public FixedMessageError {
public:
    using FixedMessageError::FixedMessageError;
};

// A server version that names no cooked changeset still kept.
class BadCookedServerVersion : public FixedMessageError {
public:
    using FixedMessageError::FixedMessageError;
};

// The identities a server gave the objects of a serialised transaction, for
// the changeset that reports its result. `tables` holds, sorted by key, a
// table's key (the index of its name in the changeset's string table) and
// the end of its run in `pairs`; a run holds (old, new) pairs sorted by the
// old identity.
struct ObjectIDSubstitutions {
    std::vector<std::pair<std::uint32_t, std::size_t>> tables;
    std::vector<std::pair<ObjectID, ObjectID>> pairs;
};

struct ClientHistoryConfig {
    // The sync client's own handle on the file, not an application's.
    bool is_sync_agent = false;
    std::shared_ptr<ChangesetCooker> changeset_cooker;
};

// What the sync client asks of the history of a synchronised file: its
// identity, the progress in both directions, the local changesets to upload
// and the integration of the server's. Every operation runs in a
// transaction of its own on the history's session, on that session's
// thread.
class ClientHistoryBase : public InstructionReplication {
public:
    using InstructionReplication::InstructionReplication;
    using version_type = sync::version_type;

    // A local changeset to upload, copied out of the file.
    struct UploadChangeset {
        uint64_t origin_timestamp = 0;
        uint64_t origin_file_ident = 0;
        // The local version it produced and the server version it was based
        // on.
        UploadCursor progress;
        std::string bytes;
    };

    // Told when an integration changes the file.
    class SyncTransactReporter {
    public:
        virtual void report_sync_transact(VersionID old_version, VersionID new_version) = 0;

    protected:
        ~SyncTransactReporter() = default;
    };

    // The newest local version (the initial empty version counts as 0), the
    // file's identity ({0, 0} before the server assigned one) and the stored
    // progress.
    virtual void get_status(version_type& current_client_version, SaltedFileIdent& client_file_ident,
                            SyncProgress& progress) = 0;
    // Stores the identity the server assigned; with the fix-up, objects made
    // before it get it in their identities, in the tables and in every stored
    // changeset.
    virtual void set_client_file_ident(SaltedFileIdent client_file_ident, bool fix_up_object_ids = true) = 0;
    // Stores the progress a DOWNLOAD without changesets brought; returns the
    // committed version.
    virtual version_type set_sync_progress(const SyncProgress& progress, const uint64_t* downloadable_bytes) = 0;
    // From the cursor up to end_version, the local non-empty changesets in
    // order, until their bytes reach 128 KiB (the last one may pass it). The
    // cursor moves past what was examined.
    virtual void find_uploadable_changesets(UploadCursor& upload_progress, version_type end_version,
                                            std::vector<UploadChangeset>& out,
                                            version_type& locked_server_version) = 0;
    // Merges the received changesets with the local ones the server has not
    // seen and applies them in one write transaction: one new version, one
    // sync-history entry, the progress. A changeset that cannot be parsed,
    // merged or applied leaves everything unchanged, logs its reason at
    // error level, sets the error to 1 and gives false. Substitutions, with
    // the result of a serialised transaction, give its objects their final
    // identities first.
    virtual bool integrate_server_changesets(const SyncProgress& progress, const uint64_t* downloadable_bytes,
                                             const Transformer::RemoteChangeset* changesets,
                                             size_t num_changesets, version_type& new_version,
                                             int& integration_error, util::Logger& logger,
                                             SyncTransactReporter* transact_reporter = nullptr,
                                             const ObjectIDSubstitutions* substitutions = nullptr) = 0;
    // The byte counters behind the progress reports, and the version of the
    // snapshot they were read from.
    virtual void get_upload_download_bytes(uint64_t& downloaded_bytes, uint64_t& downloadable_bytes,
                                           uint64_t& uploaded_bytes, uint64_t& uploadable_bytes,
                                           version_type& snapshot_version) = 0;

    // The number of cooked changesets made so far (consumed ones included)
    // and where the application resumes: from the stored progress, or, for
    // a server version, just after the cooked changeset it produced.
    // `offset` is that position counted from the oldest one kept.
    virtual void get_cooked_status(version_type server_version, std::int_fast64_t& num_changesets,
                                   CookedProgress& progress, std::int_fast64_t& offset) = 0;
    // Appends the bytes of the cooked changeset at the global index to `out`.
    virtual void get_cooked_changeset(std::int_fast64_t index, std::string& out,
                                      version_type& server_version) = 0;
    // Drops the cooked changesets before the progress's index and stores the
    // progress.
    virtual void set_cooked_progress(CookedProgress progress) = 0;
};

// The replication of a synchronised file, with its history inside the file.
class ClientHistory : public ClientHistoryBase {
public:
    using ClientHistoryBase::ClientHistoryBase;
};

// The history for a handle on the synchronised file at the path; the
// configuration's cooker is taken over.
std::unique_ptr<ClientHistory> create_client_history(const std::string& database_path,
                                                     ClientHistoryConfig config = {});

} // namespace tessel::sync

#endif // TESSEL_SYNC_HISTORY_HPP
