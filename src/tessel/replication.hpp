// The one object through which a database's changes leave the table layer:
// every change is logged through it as a transaction-log instruction, and the
// session tells it when transactions start and commit so that it can turn
// each write transaction's log into the new version's history entry.
#ifndef TESSEL_REPLICATION_HPP
#define TESSEL_REPLICATION_HPP

#include <cstddef>
#include <cstdint>
#include <string>

#include <tessel/binary_data.hpp>
#include <tessel/impl/transact_log.hpp>
#include <tessel/util/buffer.hpp>

namespace tessel {

class SharedGroup;

namespace _impl {
class History;
} // namespace _impl

// Belongs to one session and is used by the thread that runs the session's
// transactions; it must outlive the session. The logging operations are the
// writer's (TransactLogConvenientEncoder); the encoder writes into space that
// this object supplies as its TransactLogStream.
class Replication : protected _impl::TransactLogStream, public _impl::TransactLogConvenientEncoder {
public:
    using version_type = uint64_t;

    // Stored in the lock file and the group's top array.
    enum HistoryType {
        hist_None = 0,
        hist_External = 1, // not supported
        hist_InFile = 2,
        hist_ClientSync = 3,
        hist_ServerSync = 4, // never made by this system
    };

    enum TransactionKind {
        trans_Read = 0,
        trans_Write = 1,
    };

    ~Replication() noexcept override = default;

    // The database the replication was made for.
    virtual std::string database_path() const = 0;

    // Called once by the session when it opens, before anything else.
    virtual void bind_session(SharedGroup&) = 0;

    // The session starts as the only participant, on this newest version.
    virtual void begin_session(version_type) = 0;
    // The last participant of the database left.
    virtual void end_session() noexcept = 0;

    virtual HistoryType history_type() const noexcept = 0;
    virtual int history_schema_version() const noexcept = 0;
    // May a file whose history has this older schema version be upgraded?
    virtual bool can_upgrade_history_schema(int stored_schema_version) const noexcept = 0;
    // Upgrades the history inside the open write transaction.
    virtual void upgrade_history_schema(int stored_schema_version) = 0;

    // The history to read stored logs from, or null.
    virtual _impl::History* get_history() = 0;

    // The slot of the history's root that holds the transaction logs it
    // erases once no session needs them, when it keeps them beside values
    // it keeps longer; npos otherwise. The commit writer places those logs
    // apart from what lasts.
    virtual size_t short_lived_logs_slot() const noexcept
    {
        return npos;
    }

    virtual bool is_sync_agent() const noexcept
    {
        return false;
    }

    // A transaction of the kind starts on the version. The session forgets
    // the writer's selections right after (reset_selection_caches).
    virtual void start_transaction(TransactionKind, version_type current_version) = 0;
    // Turns the log into the new version, before the commit writer runs.
    virtual version_type prepare_commit(version_type current_version) = 0;
    // The commit is durable and published.
    virtual void finalize_commit() noexcept = 0;
    // The write transaction ends without a commit.
    virtual void abort_transaction() noexcept = 0;

protected:
    Replication()
        : _impl::TransactLogConvenientEncoder(static_cast<_impl::TransactLogStream&>(*this))
    {
    }
};

// Keeps the log of the current write transaction in one buffer that grows by
// half and is never shrunk, so a session settles at its largest transaction's
// size. What becomes of a committed log is the derived history's matter.
class TrivialReplication : public Replication {
public:
    ~TrivialReplication() noexcept override;

    std::string database_path() const override;
    void bind_session(SharedGroup&) override {}
    // A write empties the log without releasing its memory.
    void start_transaction(TransactionKind, version_type current_version) override;
    version_type prepare_commit(version_type current_version) override;
    void finalize_commit() noexcept override;
    void abort_transaction() noexcept override {}

protected:
    explicit TrivialReplication(const std::string& database_path);

    // Stores the finished log (size bytes at data, valid until the next write
    // transaction starts) and returns the new version.
    virtual version_type prepare_changeset(const char* data, size_t size, version_type current_version) = 0;
    virtual void finalize_changeset() noexcept = 0;

    // The bytes logged so far by the write transaction in progress.
    BinaryData get_uncommitted_log() const noexcept;

private:
    const std::string m_database_path;
    util::Buffer<char> m_log_buffer;

    void reserve_log_space(size_t n, char*& free_begin, char*& free_end) override;
    void append_log_bytes(const char* data, size_t size, char*& free_begin, char*& free_end) override;
};

} // namespace tessel

#endif // TESSEL_REPLICATION_HPP
