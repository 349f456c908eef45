// Client reset: the local file of a synchronised database takes over the
// server's state, downloaded into a separate file, in one commit. The
// transfer makes one group's class tables equal to another's with as few
// writes as it can; the recovery replays local changes the server never
// integrated onto the downloaded state first. Everything here runs on the
// caller's thread inside write transactions the caller (or the reset) holds.
#ifndef TESSEL_NOINST_CLIENT_RESET_HPP
#define TESSEL_NOINST_CLIENT_RESET_HPP

#include <tessel/chunked_binary.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/sync/protocol.hpp>
#include <tessel/util/optional.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace tessel {

class Group;

namespace util {
class Logger;
}
namespace sync {
class TableInfoCache;
}

namespace _impl {

class ClientHistoryImpl;

namespace client_reset {

// Makes the class tables of `dst` (tables, primary keys, columns by name,
// objects by identity, values, lists and links) equal to those of `src`,
// writing only what differs. `dst` must be in a write transaction. Both
// caches belong to their groups.
void transfer_group(Group& src, sync::TableInfoCache& src_cache, Group& dst, sync::TableInfoCache& dst_cache,
                    util::Logger& logger);

// One local changeset to replay: its version and its stored bytes.
struct LocalChangeset {
    sync::version_type version = 0;
    ChunkedBinaryData changeset;
};
// The first local changeset of version `begin` or later, or none.
using NextLocalChangeset = std::function<util::Optional<LocalChangeset>(sync::version_type begin)>;

// Replays every local changeset after `client_version` onto `group`, which
// is in a write transaction, adapting each instruction to what the group
// holds. False when an instruction does not fit the group's schema; the
// caller must then abandon the transaction, which holds a partial replay.
// A malformed changeset raises BadChangesetError.
bool recover_local_changesets(const NextLocalChangeset& next, sync::version_type client_version, Group& group,
                              sync::TableInfoCache& cache, util::Logger& logger);
// The same over the local changesets of a client history, read in the
// history's current transaction at `current_version`.
bool recover_local_changesets(ClientHistoryImpl& history, sync::version_type current_version,
                              sync::version_type client_version, Group& group, sync::TableInfoCache& cache,
                              util::Logger& logger);

// Adds to `dst` every class table and column of `src` it lacks.
void recover_schema(Group& src, sync::TableInfoCache& src_cache, Group& dst, util::Logger& logger);

struct LocalVersionIDs {
    VersionID old_version;
    VersionID new_version;
};

// The steps of a reset, in their order.
enum class ResetStep { open, recover, recover_schema, transfer, adjust_history };

// Replaces the contents of the local file at `path_local` by those of the
// downloaded state at `path_remote` in one commit, after replaying the
// local changesets after `client_version` onto the downloaded state when
// `recover_local_changes` is set, and restarts the local sync history at
// `server_version` under `client_file_ident`. Both files are opened with
// `durability`, which must be that of the process's other handles of the
// local file. Returns the local versions before and after. On any exception nothing is committed to the local
// file and the exception reaches the caller. `before_step`, when given, is
// called before each step the reset takes: tests make a step fail with it.
LocalVersionIDs perform_client_reset(const std::string& path_remote, const std::string& path_local,
                                     const util::Optional<std::array<char, 64>>& encryption_key,
                                     Durability durability, sync::SaltedFileIdent client_file_ident,
                                     sync::SaltedVersion server_version, uint64_t downloaded_bytes,
                                     sync::version_type client_version, bool recover_local_changes,
                                     util::Logger& logger, bool should_commit_remote,
                                     const std::function<void(ResetStep)>& before_step = {});

} // namespace client_reset
} // namespace _impl
} // namespace tessel

#endif // TESSEL_NOINST_CLIENT_RESET_HPP
