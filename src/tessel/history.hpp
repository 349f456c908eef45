// The replication that every database without synchronisation gets: it keeps
// the transaction log of each commit in the database file, where sessions
// that advance their read transactions find them.
#ifndef TESSEL_HISTORY_HPP
#define TESSEL_HISTORY_HPP

#include <memory>
#include <string>

#include <tessel/impl/history.hpp>
#include <tessel/replication.hpp>

namespace tessel {

// Logs changes as any trivial replication does and stores each committed log
// under its new version; reports history type 2 (in-file), schema version 0.
// Bound to one session at a time and used on that session's thread; must
// outlive the session.
class InTesselHistoryImpl : public TrivialReplication, private _impl::InTesselHistory {
public:
    using version_type = Replication::version_type;

    explicit InTesselHistoryImpl(const std::string& database_path);
    ~InTesselHistoryImpl() noexcept override;

    void bind_session(SharedGroup&) override;
    void begin_session(version_type) override {}
    void end_session() noexcept override {}
    HistoryType history_type() const noexcept override
    {
        return hist_InFile;
    }
    int history_schema_version() const noexcept override
    {
        return 0;
    }
    bool can_upgrade_history_schema(int) const noexcept override;
    void upgrade_history_schema(int) override;
    _impl::History* get_history() override
    {
        return this;
    }

    // The log bytes written so far by the write transaction in progress.
    BinaryData uncommitted_log() const noexcept override;

protected:
    version_type prepare_changeset(const char* data, size_t size, version_type current_version) override;
    void finalize_changeset() noexcept override {}
};

std::unique_ptr<Replication> make_in_file_history(const std::string& database_path);

} // namespace tessel

#endif // TESSEL_HISTORY_HPP
