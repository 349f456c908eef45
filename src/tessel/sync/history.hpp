#ifndef TESSEL_SYNC_HISTORY_HPP
#define TESSEL_SYNC_HISTORY_HPP

#include <tessel/sync/instruction_replication.hpp>

#include <memory>
#include <string>

namespace tessel::sync {

// The layout version of the client history kept in a synchronised file; a
// state download asks the server for a file of at least this version.
constexpr int get_client_history_schema_version() noexcept
{
    return 2;
}

// Turns changesets into the form an application consumes them in; kept by
// the sync client's own handle on the file.
class ChangesetCooker {
public:
    virtual ~ChangesetCooker() = default;
};

struct ClientHistoryConfig {
    // The sync client's own handle on the file, not an application's.
    bool is_sync_agent = false;
    std::shared_ptr<ChangesetCooker> changeset_cooker;
};

// The replication of a synchronised file, with its history inside the file.
class ClientHistory : public InstructionReplication {
public:
    using InstructionReplication::InstructionReplication;
};

// The history for a handle on the synchronised file at the path; the
// configuration's cooker is taken over.
std::unique_ptr<ClientHistory> create_client_history(const std::string& database_path,
                                                     ClientHistoryConfig config = {});

} // namespace tessel::sync

#endif // TESSEL_SYNC_HISTORY_HPP
