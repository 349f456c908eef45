/*
 * Connects the replication interface to the history kept in the database file, mostly by passing
 * calls on to inherited functions. A session is bound first, which initializes the object with
 * that session's group; changesets prepared afterwards are added to the history.
 */
#include <tessel/history.hpp>

#include <tessel/group_shared.hpp>

namespace tessel {

InTesselHistoryImpl::InTesselHistoryImpl(const std::string& database_path)
    : TrivialReplication(database_path)
{
}

InTesselHistoryImpl::~InTesselHistoryImpl() noexcept = default;

void InTesselHistoryImpl::bind_session(SharedGroup& sg)
{
    initialize(&_impl::SharedGroupFriend::get_group(sg));
}

bool InTesselHistoryImpl::can_upgrade_history_schema(int) const noexcept
{
    // Schema version 0 is the only one there has been.
    TESSEL_ASSERT(false);
    return false;
}

void InTesselHistoryImpl::upgrade_history_schema(int)
{
    TESSEL_ASSERT(false);
}

BinaryData InTesselHistoryImpl::uncommitted_log() const noexcept
{
    return get_uncommitted_log();
}

// The changeset is stored already at this step, which is why finalize_changeset has nothing left
// to do.
Replication::version_type InTesselHistoryImpl::prepare_changeset(const char* data, size_t size,
                                                                 version_type current_version)
{
    return add_changeset(BinaryData(data, size), current_version);
}

// The result is not yet tied to a group; bind_session does that.
std::unique_ptr<Replication> make_in_file_history(const std::string& database_path)
{
    return std::make_unique<InTesselHistoryImpl>(database_path);
}

} // namespace tessel
