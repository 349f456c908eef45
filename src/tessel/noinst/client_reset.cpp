// The client reset procedure: one write transaction on the local file, one
// on the downloaded state file, one commit of the local file at the end.
#include <tessel/noinst/client_reset.hpp>

#include <tessel/group.hpp>
#include <tessel/noinst/client_history_impl.hpp>
#include <tessel/sync/object.hpp>
#include <tessel/util/logger.hpp>

#include <algorithm>
#include <memory>

namespace tessel::_impl::client_reset {

namespace {

// One file of the reset with its history and session, in a write
// transaction from open() on. Owned by the reset, on its thread. The
// session goes before the history that it replicates through; an open
// transaction is rolled back.
class ResetFile {
public:
    ResetFile(std::string path, const SessionOptions& options)
        : m_path(std::move(path))
        , m_options(options)
    {
    }
    ~ResetFile()
    {
        close();
    }

    // Opens the file and begins a write transaction.
    Group& open()
    {
        auto history = std::make_unique<ClientHistoryImpl>(m_path, sync::ClientHistoryConfig{});
        // The previous history goes only after the new one exists.
        close();
        m_history = std::move(history);
        m_sg = std::make_unique<SharedGroup>(*m_history, m_options);
        return m_sg->begin_write();
    }
    void close() noexcept
    {
        if (m_sg && m_sg->get_transact_stage() == SharedGroup::transact_Writing)
            m_sg->rollback();
        m_sg.reset();
        m_history.reset();
    }

    ClientHistoryImpl& history() noexcept
    {
        return *m_history;
    }
    SharedGroup& sg() noexcept
    {
        return *m_sg;
    }

private:
    const std::string m_path;
    const SessionOptions& m_options;
    std::unique_ptr<ClientHistoryImpl> m_history;
    std::unique_ptr<SharedGroup> m_sg;
};

// Opens the downloaded state file for writing under the reset's identity,
// so that objects created there from now on carry it.
Group& open_remote(ResetFile& remote, sync::SaltedFileIdent client_file_ident)
{
    Group& group = remote.open();
    remote.history().set_client_file_ident_in_wt(remote.sg().get_version_of_current_transaction().version,
                                                 client_file_ident);
    return group;
}

} // namespace

bool recover_local_changesets(ClientHistoryImpl& history, sync::version_type current_version,
                              sync::version_type client_version, Group& group, sync::TableInfoCache& cache,
                              util::Logger& logger)
{
    // The history numbers a changeset by the version it was made on, one
    // below the version it produced, which is what the server counts as
    // integrated.
    auto next = [&](sync::version_type begin) -> util::Optional<LocalChangeset> {
        auto found = history.find_next_local_changeset(current_version, std::max<sync::version_type>(begin, 2) - 1);
        if (!found)
            return util::none;
        return LocalChangeset{found->version + 1, found->changeset};
    };
    return recover_local_changesets(next, client_version, group, cache, logger);
}

LocalVersionIDs perform_client_reset(const std::string& path_remote, const std::string& path_local,
                                     const util::Optional<std::array<char, 64>>& encryption_key,
                                     Durability durability, sync::SaltedFileIdent client_file_ident,
                                     sync::SaltedVersion server_version, uint64_t downloaded_bytes,
                                     sync::version_type client_version, bool recover_local_changes,
                                     util::Logger& logger, bool should_commit_remote,
                                     const std::function<void(ResetStep)>& before_step)
{
    logger.info("Client reset, path_remote = %1, path_local = %2, encryption = %3, client_file_ident.ident = %4, "
                "client_file_ident.salt = %5, server_version.version = %6, server_version.salt = %7, "
                "downloaded_bytes = %8, client_version = %9, recover_local_changes = %10, "
                "should_commit_remote = %11.",
                path_remote, path_local, encryption_key ? "on" : "off", client_file_ident.ident,
                client_file_ident.salt, server_version.version, server_version.salt, downloaded_bytes,
                client_version, recover_local_changes ? "true" : "false", should_commit_remote ? "true" : "false");
    auto step = [&](ResetStep s) {
        if (before_step)
            before_step(s);
    };

    SessionOptions options;
    // The process's other handles of the local file may be open, and a
    // session joins only with their durability.
    options.durability = durability;
    options.encryption_key = encryption_key ? encryption_key->data() : nullptr;
    options.allow_file_format_upgrade = true;
    options.enable_metrics = false;
    options.metrics_buffer_size = 10000;

    // Declared before the caches over their groups, which must go first.
    ResetFile local(path_local, options);
    ResetFile remote(path_remote, options);

    step(ResetStep::open);
    Group& group_local = local.open();
    const VersionID old_version = local.sg().get_version_of_current_transaction();
    sync::TableInfoCache cache_local(group_local);
    Group* group_remote = &open_remote(remote, client_file_ident);

    if (recover_local_changes) {
        step(ResetStep::recover);
        bool recovered;
        {
            sync::TableInfoCache cache_remote(*group_remote);
            recovered = recover_local_changesets(local.history(), old_version.version, client_version, *group_remote,
                                                 cache_remote, logger);
        }
        if (!recovered) {
            logger.warn("The local data in the client Tessel could not be recovered due to a schema mismatch");
            group_remote = &open_remote(remote, client_file_ident);
        }
        step(ResetStep::recover_schema);
        recover_schema(group_local, cache_local, *group_remote, logger);
    }

    step(ResetStep::transfer);
    {
        sync::TableInfoCache cache_remote(*group_remote);
        transfer_group(*group_remote, cache_remote, group_local, cache_local, logger);
    }

    step(ResetStep::adjust_history);
    // A copy: committing the downloaded file below empties the buffer the
    // recorded instructions are in, and the local commit still needs them.
    const BinaryData recorded = remote.history().get_uncommitted_instructions();
    const std::string recovery_changeset(recorded.data(), recorded.size());
    local.history().set_client_reset_adjustments(old_version.version, client_file_ident, server_version,
                                                 downloaded_bytes,
                                                 BinaryData(recovery_changeset.data(), recovery_changeset.size()));

    if (should_commit_remote) {
        remote.sg().commit();
        remote.close();
    }

    local.sg().commit_keep_reading();
    const VersionID new_version = local.sg().get_version_of_current_transaction();
    logger.debug("perform_client_reset_diff is done, old_version.version = %1, old_version.index = %2, "
                 "new_version.version = %3, new_version.index = %4",
                 old_version.version, old_version.index, new_version.version, new_version.index);

    local.sg().end_read();
    remote.close();
    local.close();
    return {old_version, new_version};
}

} // namespace tessel::_impl::client_reset
