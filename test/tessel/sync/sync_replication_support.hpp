// A replication that makes a file synchronised for tests: it records each
// transaction's changeset and keeps the object-identity state in the file,
// in the history slot of the top array.
#ifndef TESSEL_TEST_SYNC_SYNC_REPLICATION_SUPPORT_HPP
#define TESSEL_TEST_SYNC_SYNC_REPLICATION_SUPPORT_HPP

#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/impl/group_friend.hpp>
#include <tessel/noinst/object_id_history_state.hpp>
#include <tessel/sync/instruction_replication.hpp>

#include "changeset_support.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tessel::test {

// The object-identity state is made only when something has to be stored in it, so a file without
// collisions or allocated identifiers keeps none. Methods that merely look up or release work
// without it.
class SyncReplication : public sync::InstructionReplication {
public:
    // The identifier becomes the first half of every ObjectID allocated here, so two files that
    // both create objects need different values, or their identifiers coincide.
    explicit SyncReplication(const std::string& path, uint64_t client_file_ident = 5)
        : sync::InstructionReplication(path)
        , m_client_file_ident(client_file_ident)
    {
    }

    void begin_session(version_type) override {}
    void end_session() noexcept override {}
    // Must agree with the type and schema version 0 that ensure_state() writes into the file.
    HistoryType history_type() const noexcept override
    {
        return hist_ClientSync;
    }
    int history_schema_version() const noexcept override
    {
        return 0;
    }
    bool can_upgrade_history_schema(int) const noexcept override
    {
        return false;
    }
    void upgrade_history_schema(int) override {}
    _impl::History* get_history() override
    {
        return nullptr;
    }

    void start_transaction(TransactionKind kind, version_type version) override
    {
        sync::InstructionReplication::start_transaction(kind, version);
        Array& top = _impl::GroupFriend::get_top_array(group());
        // Looked up anew in each transaction, because a rollback may have undone the creation of
        // the state. The size is tested first, as a top array without history slots may be too
        // short to have index 8.
        m_has_state = top.is_attached() && top.size() > 8 && top.get_as_ref(8).unchecked() != 0;
        if (m_has_state) {
            state().set_parent(&top, 8);
            // The state may have moved since the last transaction, so its ref is read again from
            // the slot.
            state().update_from_parent();
        }
    }

    // The changesets of the commits so far, in order.
    const std::vector<std::string>& changesets() const noexcept
    {
        return m_changesets;
    }
    // The instructions written so far by the write transaction in progress.
    sync::Changeset uncommitted() const
    {
        const auto& buffer = m_encoder.buffer();
        return parse(std::string(buffer.begin(), buffer.end()));
    }

    // Without a state no collision can have been recorded, so the local id is simply the low 63
    // bits of id.lo: 0x8000000000000005 gives 5. A lookup never creates the state.
    int64_t local_id_for_hashed_object_id(size_t table_ndx, sync::ObjectID id) override
    {
        if (!m_has_state)
            return int64_t(id.lo & 0x7FFFFFFFFFFFFFFF);
        return state().local_id_for_hashed_object_id(table_ndx, id);
    }
    int64_t allocate_local_id_after_collision(size_t table_ndx, sync::ObjectID incoming, sync::ObjectID colliding,
                                              int64_t colliding_local_id) override
    {
        // A collision has to be remembered in the file, so the state must exist from here on.
        ensure_state();
        return state().allocate_local_id_after_collision(table_ndx, incoming, colliding, colliding_local_id);
    }
    void free_local_id_after_collision(size_t table_ndx, sync::ObjectID id) override
    {
        if (m_has_state)
            state().free_local_id_after_collision(table_ndx, id);
    }
    sync::ObjectID allocate_object_id(size_t table_ndx) override
    {
        ensure_state();
        // The sequence number comes from the state in the file, so numbering goes on from there
        // when the file is opened again.
        return sync::ObjectID(m_client_file_ident, uint64_t(state().allocate_sequence_number(table_ndx)));
    }
    void table_erased(size_t table_ndx) override
    {
        if (m_has_state)
            state().table_erased(table_ndx);
    }
    uint64_t client_file_ident() override
    {
        return m_client_file_ident;
    }

protected:
    // Takes the bytes from the encoder and leaves the passed buffer unused. Each commit raises the
    // version by one, for example from 4 to 5.
    version_type prepare_changeset(const char*, size_t, version_type current_version) override
    {
        const auto& buffer = m_encoder.buffer();
        m_changesets.emplace_back(buffer.begin(), buffer.end());
        return current_version + 1;
    }
    void finalize_changeset() noexcept override {}

private:
    uint64_t m_client_file_ident;
    std::vector<std::string> m_changesets;
    std::unique_ptr<_impl::ObjectIDHistoryState> m_state;
    // True while slot 8 of the current transaction's top array holds the state; m_state may exist
    // without being attached to it.
    bool m_has_state = false;

    // Over the file's allocator, which lives as long as the session.
    _impl::ObjectIDHistoryState& state()
    {
        if (!m_state)
            m_state = std::make_unique<_impl::ObjectIDHistoryState>(_impl::GroupFriend::get_alloc(group()));
        return *m_state;
    }
    Group& group()
    {
        return _impl::SharedGroupFriend::get_group(*m_sg);
    }

    // Changes the top array, so it needs a write transaction. Calling it again in the same
    // transaction does nothing.
    void ensure_state()
    {
        if (m_has_state)
            return;
        Group& g = group();
        Allocator& alloc = _impl::GroupFriend::get_alloc(g);
        MemRef mem = _impl::ObjectIDHistoryState::create_empty(alloc);
        Array root(alloc);
        root.init_from_mem(mem);
        // Has to come before the ref is stored, since index 8 may not exist until the history
        // slots are there.
        g.prepare_history_slots(root, hist_ClientSync, 0);
        Array& top = _impl::GroupFriend::get_top_array(g);
        top.set_as_ref(8, mem.get_ref());
        state().set_parent(&top, 8);
        // Reads the ref back from slot 8, so it works only after that slot has been set and the
        // parent given.
        state().update_from_parent();
        m_has_state = true;
    }
};

} // namespace tessel::test

#endif // TESSEL_TEST_SYNC_SYNC_REPLICATION_SUPPORT_HPP
