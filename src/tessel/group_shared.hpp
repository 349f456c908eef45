// A session on a database file: any number of sessions, in one process or in
// several, share the file through its lock file. Readers pin numbered
// snapshots without taking a lock; one writer at a time writes a new snapshot
// into free space, flips the file's header and publishes the snapshot in the
// lock file's version ring.
#ifndef TESSEL_GROUP_SHARED_HPP
#define TESSEL_GROUP_SHARED_HPP

#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <tessel/group.hpp>
#include <tessel/group_shared_options.hpp>
#include <tessel/impl/session_slots.hpp>
#include <tessel/impl/transact_log.hpp>
#include <tessel/util/file.hpp>
#include <tessel/util/interprocess_condvar.hpp>
#include <tessel/util/interprocess_mutex.hpp>
#include <tessel/util/optional.hpp>

namespace tessel {

class ConstTableView;
class LinkView;
class Query;
class Replication;
class TableView;
struct LinkListHandoverPatch;
struct QueryHandoverPatch;
struct RowHandoverPatch;
struct TableHandoverPatch;
struct TableViewHandoverPatch;
template <class T>
class BasicRow;
using LinkViewRef = std::shared_ptr<LinkView>;
enum class PayloadMode : int32_t;
enum class MutableSourcePayload : int32_t;

// The patch type of each accessor type that can be handed over, and the type
// of the detached copy that travels with it (NoClone: none).
struct HandoverNoClone {
};
template <class T>
struct HandoverTraits;
template <>
struct HandoverTraits<Table> {
    using Patch = TableHandoverPatch;
    using Clone = HandoverNoClone;
};
template <>
struct HandoverTraits<LinkView> {
    using Patch = LinkListHandoverPatch;
    using Clone = HandoverNoClone;
};
template <class T>
struct HandoverTraits<BasicRow<T>> {
    using Patch = RowHandoverPatch;
    using Clone = BasicRow<T>;
};
template <>
struct HandoverTraits<Query> {
    using Patch = QueryHandoverPatch;
    using Clone = Query;
};
template <>
struct HandoverTraits<TableView> {
    using Patch = TableViewHandoverPatch;
    using Clone = TableView;
};
template <>
struct HandoverTraits<ConstTableView> {
    using Patch = TableViewHandoverPatch;
    using Clone = ConstTableView;
};

namespace _impl {
class History;
class SharedGroupFriend;
} // namespace _impl

// The lock file belongs to sessions that another layout of it or another
// version of the file format left behind.
class IncompatibleLockFile : public std::runtime_error {
public:
    explicit IncompatibleLockFile(const std::string& detail)
        : std::runtime_error("Incompatible lock file. " + detail)
    {
    }
};

// The file's history does not fit the history the session brings.
class IncompatibleHistories : public util::File::AccessError {
public:
    IncompatibleHistories(const std::string& detail, const std::string& path)
        : util::File::AccessError("Incompatible histories. " + detail, path)
    {
    }
};

class MultipleSyncAgents : public util::ExceptionWithBacktrace<std::exception> {
public:
    const char* message() const noexcept override
    {
        return "Multiple sync agents attempted to join the same session";
    }
};

// The file needs a newer format or history schema than it has, and the
// session may not upgrade it.
class FileFormatUpgradeRequired : public util::ExceptionWithBacktrace<std::exception> {
public:
    const char* message() const noexcept override
    {
        return "Database upgrade required but prohibited";
    }
};

// Names a snapshot: its version number and its entry in the version ring. The
// default names the newest snapshot. One that pin_version() returned also
// carries the pin's identity, by which only that pin is given back; it names
// the snapshot as any other does, and compares as one.
struct VersionID {
    uint64_t version = std::numeric_limits<uint64_t>::max();
    uint32_t index = 0;
    uint64_t pin = 0; // 0: names no pin

    VersionID() noexcept = default;
    VersionID(uint64_t v, uint32_t i, uint64_t p = 0) noexcept
        : version(v)
        , index(i)
        , pin(p)
    {
    }
    friend bool operator==(const VersionID& a, const VersionID& b) noexcept
    {
        return a.version == b.version;
    }
    friend bool operator!=(const VersionID& a, const VersionID& b) noexcept
    {
        return a.version != b.version;
    }
    friend bool operator<(const VersionID& a, const VersionID& b) noexcept
    {
        return a.version < b.version;
    }
};

// One session on one database file. Owns its group; the replication (which
// every change is logged through) is the caller's and must outlive it. One
// thread at a time; sessions in other threads and processes share the file.
// A child of fork() inherits sessions that stay its parent's: every call on
// one refuses (std::runtime_error "A session cannot be used in a child
// process that inherited it"), but for end_read() and rollback(), which end
// only the child's own view of the transaction, and closing and destruction,
// which let go of only what the child holds and touch no memory it lacks.
// The child holds none of the parent's locks, whatever the parent's threads
// held at the fork, and its own sessions on the same file start as in a
// fresh process.
class SharedGroup {
public:
    using version_type = uint64_t;

    enum TransactStage {
        transact_Ready = 0,
        transact_Reading = 1,
        transact_Writing = 2,
    };

    // The snapshot asked for is gone: its entry was freed or reused.
    class BadVersion : public std::exception {
    };

    // The lock file's layout, shared by every participant.
    struct SharedInfo;
    struct VersionEntry;

    // The lock file's layout and that of the session table beside it: openers
    // of another refuse the file while sessions of this one have it open.
    static constexpr uint16_t shared_info_version = 13;
    static constexpr uint32_t init_ring_capacity = 32;
    // The lock file with its initial ring; it grows by 32 entries at a time.
    static constexpr size_t init_info_size = 1184;

    // Opens the session (see open()); nothing stays open when this throws.
    SharedGroup(Replication& repl, SessionOptions options = SessionOptions());
    // A closed session that opens later.
    struct unattached_tag {};
    explicit SharedGroup(unattached_tag) noexcept;
    ~SharedGroup() noexcept;
    SharedGroup(const SharedGroup&) = delete;
    SharedGroup& operator=(const SharedGroup&) = delete;

    // Binds the replication, makes it the group's and opens its database.
    void open(Replication& repl, SessionOptions options = SessionOptions());
    // Leaves the session: a transaction in progress ends, the lock file and
    // the management directory stay. With durability MemoryOnly the last
    // session deletes the database file.
    void close() noexcept;
    bool is_attached() const noexcept
    {
        return m_header_map != nullptr;
    }

    // Rewrites the newest snapshot into a new file without free space and
    // puts it in the database file's place, then goes on on it (with
    // default options but for the durability and the key), a participant
    // throughout: openers meanwhile wait, then join or are refused as
    // beside any live session. Refused (false)
    // while another session has the file open; the version number moves
    // one up with bump_version_number. The output key, when given, is the
    // new file's (null: unencrypted), else the session's. Errors: not open,
    // or inside a transaction (std::runtime_error), file errors; a failure
    // after the new file is complete closes the session.
    bool compact(bool bump_version_number = false,
                 util::Optional<const char*> output_encryption_key = util::none);

    // --- Transactions ---

    // The group bound read-only to the snapshot, which is pinned until
    // end_read(). Throws BadVersion when it is gone: a version that no
    // session reads or pins goes at the next commit once it is not the
    // newest, unless an older read transaction of a session opened with
    // keep_newer_versions_while_reading holds it.
    const Group& begin_read(VersionID version = VersionID());
    void end_read() noexcept;
    // The group, writable, on the newest snapshot. Waits for the write lock,
    // taking turns with other waiting writers, each for at most 500 ms.
    Group& begin_write();
    // False at once when another writer holds the write lock.
    bool try_begin_write(Group*& group);
    // Makes the write durable (per the durability) and the newest snapshot;
    // returns its version. When this throws, the session stays in its write
    // transaction, which the caller rolls back.
    version_type commit();
    void rollback() noexcept;

    TransactStage get_transact_stage() const noexcept
    {
        return m_transact_stage;
    }
    // Whether reads of the current transaction met damage: a read that
    // may not throw handed out a stand-in (a valid value of its type) and
    // no call has reported it yet. Every call that may throw reports it
    // (InvalidDatabase naming the file); in a read transaction it is then
    // forgotten, so the reader reads on, and end_read forgets it. In a
    // write transaction it stays until the transaction ends: the commit
    // refuses it.
    bool met_damage() const noexcept;
    // Throws that InvalidDatabase when met_damage(), as a call that may
    // throw does: for a caller that hands on what it read through calls that
    // may not.
    void report_damage_met() const;
    // --- Continuous transactions ---
    //
    // The accessors held by the caller (tables, rows, link lists, views)
    // stay valid across these: the logs of the commits in between are
    // replayed to renumber them. An observer, when given, is told every
    // instruction of those logs in version order (a handler per instruction,
    // as the log parser calls them; parse_complete() afterwards when it has
    // one) before the accessors move. They need a history: without one,
    // LogicError no_history_information.

    // Moves the read transaction to the version (the newest by default). A
    // version below the current one is LogicError bad_version_number; one
    // that is gone, BadVersion. Damage the transaction met and no call
    // reported is reported here (InvalidDatabase) before the move: the
    // transaction stays where it was, and the next call moves it.
    //
    // Damage of the new snapshot where the move reads it is InvalidDatabase
    // naming the file, and the transaction stays on its snapshot, reading;
    // the next call refuses again or moves on once the snapshot reads whole.
    // Most is seen before any accessor moves, and the caller's accessors
    // (tables, rows, lists, views) stay as they were: a changed table whose
    // top lacks a part, whose roots or index roots are of another kind than
    // their columns' or past the file's end, or whose columns count
    // different rows; a changed or new spec that disagrees with itself; a
    // new table's top. What only the move meets (tables that disagree with
    // one another, as a link and its backlink; a snapshot that counts other
    // rows in a table or a held subtable than the log of the commits that
    // made it leaves there, the log being kept in the same file) leaves the
    // caller's accessors detached and the group on its snapshot: tables got
    // from it again read on. A log that does not parse (BadTransactLog)
    // met once the accessors have begun to move ends the transaction: the
    // group is detached and the stage is transact_Ready. Damage the move met
    // in a read that may not throw marks the transaction, as a read's does.
    void advance_read_transaction(VersionID version = VersionID())
    {
        advance_read_transaction<_impl::NullInstructionObserver>(nullptr, version);
    }
    template <class O>
    void advance_read_transaction(O* observer, VersionID version = VersionID());
    // Turns the read transaction into a write transaction on the newest
    // snapshot, with no commit of another writer in between. Damage met
    // and not reported, and damage of the new snapshot, are refused as by
    // advance_read_transaction, the transaction left reading.
    void promote_read_to_write()
    {
        promote_read_to_write<_impl::NullInstructionObserver>(nullptr);
    }
    template <class O>
    void promote_read_to_write(O* observer);
    // Commits and goes on reading the committed snapshot; returns its
    // version. A transaction that met damage is refused (InvalidDatabase)
    // and goes on reading the snapshot it began from.
    version_type commit_keep_reading();
    // Abandons the write transaction and goes on reading the snapshot it
    // started from. The observer is told the reversed log: the inverse of
    // every instruction, last first.
    void rollback_and_continue_as_read()
    {
        rollback_and_continue_as_read<_impl::NullInstructionObserver>(nullptr);
    }
    template <class O>
    void rollback_and_continue_as_read(O* observer);

    // --- Hand-over of accessors between sessions ---
    //
    // An accessor of this session's read transaction is exported into a
    // hand-over that another session (usually on another thread) imports
    // while reading the very same version: the exporter pins it, the
    // receiver begins its read on the pinned version or advances to it.
    // Exports outside a read transaction: LogicError
    // wrong_transactional_state. Imports at another version: BadVersion,
    // and the hand-over stays importable elsewhere.

    template <class T>
    struct Handover {
        std::unique_ptr<typename HandoverTraits<T>::Patch> patch;
        std::unique_ptr<typename HandoverTraits<T>::Clone> clone;
        VersionID version;
    };

    // Group-level tables and subtables held directly in a group-level table.
    std::unique_ptr<Handover<Table>> export_table_for_handover(const TableRef& table);
    TableRef import_table_from_handover(std::unique_ptr<Handover<Table>>&& handover);
    std::unique_ptr<Handover<LinkView>> export_linkview_for_handover(const LinkViewRef& list);
    LinkViewRef import_linkview_from_handover(std::unique_ptr<Handover<LinkView>>&& handover);
    std::unique_ptr<Handover<BasicRow<Table>>> export_for_handover(const BasicRow<Table>& row);
    std::unique_ptr<BasicRow<Table>> import_from_handover(std::unique_ptr<Handover<BasicRow<Table>>>&& handover);
    // A view restricting the query goes with it, its rows as the mode says.
    std::unique_ptr<Handover<Query>> export_for_handover(const Query& query, PayloadMode mode);
    // The restricting view's rows move with the query.
    std::unique_ptr<Handover<Query>> export_for_handover(Query& query, MutableSourcePayload mode);
    std::unique_ptr<Query> import_from_handover(std::unique_ptr<Handover<Query>>&& handover);
    // The view stays; the mode says whether its rows are copied or left.
    std::unique_ptr<Handover<TableView>> export_for_handover(const TableView& view, PayloadMode mode);
    std::unique_ptr<Handover<ConstTableView>> export_for_handover(const ConstTableView& view, PayloadMode mode);
    // The rows move to the exported view; the source is left empty, out of
    // sync.
    std::unique_ptr<Handover<TableView>> export_for_handover(TableView& view, MutableSourcePayload mode);
    std::unique_ptr<Handover<ConstTableView>> export_for_handover(ConstTableView& view, MutableSourcePayload mode);
    std::unique_ptr<TableView> import_from_handover(std::unique_ptr<Handover<TableView>>&& handover);
    std::unique_ptr<ConstTableView> import_from_handover(std::unique_ptr<Handover<ConstTableView>>&& handover);

    // Whether a newer snapshot than the one last read exists.
    bool has_changed();
    version_type latest_snapshot_version();
    VersionID current_version_id() const noexcept
    {
        return VersionID(m_read_lock.m_version, m_read_lock.m_ring_index);
    }
    VersionID get_version_of_current_transaction() const noexcept
    {
        return current_version_id();
    }
    // One more read lock on the current snapshot, with an identity of its
    // own, returned in the VersionID: its space is not reused until it is
    // unpinned, in this session or another one, of any process, or the
    // process that pinned it dies (not a child it forked, which holds none of
    // it). A session holds at most SessionSlots::max_pins pins at once: one
    // more is refused (std::runtime_error), so that none is held that its
    // process's death would not give back. Pins outlive the session while
    // another session, of any process, keeps the file open: those of
    // sessions that closed are kept together, on one file description and
    // one mapping per file per process and a slot of the session table per
    // SessionSlots::num_records pins. Like every read lock they end with the
    // file's last session, or a compaction: the next session starts the ring
    // afresh, and begin_read() of such a pin throws BadVersion. Costs a few
    // atomic stores on the session's slot beside the read lock's, no system
    // call.
    VersionID pin_version();
    // Gives back the pin the VersionID names, and only that one: another pin
    // of the same version, by this pinner or another, stays. A VersionID that
    // carries no pin's identity (made of a version and its index, a
    // transaction's, a hand-over's) gives back one pin of that version: the
    // session's own first, else one of its process's sessions', else any.
    // Giving back a pin that nothing holds any more (given back already,
    // gone with the process that pinned it, or ended with the file's last
    // session) changes nothing. Costs a scan of the slots' records (the own
    // slot first), no system call unless another session holds the records.
    void unpin_version(VersionID version) noexcept;

    // The number of versions from the oldest live one to the newest.
    uint64_t live_version_count();

    // Space figures of this session's last commit.
    uint64_t get_free_space() const noexcept
    {
        return m_free_space;
    }
    uint64_t get_locked_space() const noexcept
    {
        return m_locked_space;
    }
    uint64_t get_used_space() const noexcept
    {
        return m_used_space;
    }

    const std::string& get_path() const noexcept
    {
        return m_db_path;
    }
    const std::string& get_lock_file_path() const noexcept
    {
        return m_lockfile_path;
    }
    // Null unless the session was opened with metrics on.
    const std::shared_ptr<metrics::Metrics>& get_metrics() const noexcept
    {
        return m_metrics;
    }

    // Outside a transaction: when no other session, in any process, has the
    // file open, deletes the database file and leaves the session (which
    // must be opened again); otherwise false, and nothing changes.
    bool remove_file_if_alone();

    // The steps of an open and a close between which a process may die with
    // the session table changed and the lock file's count of participants
    // not yet made to match, and those of a compaction's swap, between which
    // it may die with the compacted file in place and the session not yet
    // standing on it. For tests, which stop a child at one (the hook, null
    // otherwise, is called there under the control mutex).
    enum class SessionStep {
        before_join,
        after_join,
        after_leave,
        after_count,
        compaction_moved,
        compaction_restarted
    };
    static void (*session_step_hook)(SessionStep) noexcept;

private:
    friend class _impl::SharedGroupFriend;

    struct ReadLockInfo {
        uint64_t m_version = std::numeric_limits<uint64_t>::max();
        uint32_t m_ring_index = 0;
        uint64_t m_top_ref = 0;
        uint64_t m_file_size = 0;
        // What the lock added to its entry's count.
        uint32_t m_step = 2;
    };
    // A read lock adds pin_step to its entry's count; a lock that keeps the
    // newer versions readable too adds floor_step as well. Both are even, so
    // an odd count still means a free entry.
    static constexpr uint32_t pin_step = 2;
    static constexpr uint32_t floor_step = uint32_t(1) << 16;
    uint32_t m_read_step = pin_step;

    uint64_t m_free_space = 0;
    uint64_t m_locked_space = 0;
    uint64_t m_used_space = 0;
    Group m_group;
    ReadLockInfo m_read_lock;
    // Entries covered by the reader mapping.
    uint32_t m_local_max_entry = 0;
    util::File m_file;
    // The first init_info_size bytes of the lock file (mutexes, condition
    // variables, tickets); never remapped, so their addresses stay.
    util::File::Map m_header_map_holder;
    SharedInfo* m_header_map = nullptr;
    // The whole lock file; remapped when the ring has grown.
    util::File::Map m_reader_map_holder;
    SharedInfo* m_reader_map = nullptr;
    std::string m_lockfile_path;
    std::string m_lockfile_prefix;
    std::string m_db_path;
    std::string m_coordination_dir;
    const char* m_key = nullptr;
    TransactStage m_transact_stage = transact_Ready;
    util::InterprocessMutex m_writemutex;
    util::InterprocessMutex m_controlmutex;
    util::InterprocessCondVar m_new_commit_available;
    util::InterprocessCondVar m_pick_next_writer;
    // This session's slot among the open sessions, and the means to release
    // what sessions that died left behind.
    _impl::SessionSlots m_session_slots;
    SessionOptions::UpgradeCallback m_upgrade_callback;
    std::shared_ptr<metrics::Metrics> m_metrics;

    void open_path(const std::string& path, bool no_create, const SessionOptions& options);
    void do_close(bool control_mutex_held) noexcept;
    void unmap_lock_file() noexcept;
    // Brings the file format and the history schema to the targets in one
    // write transaction, or refuses with FileFormatUpgradeRequired when not
    // allowed; another session may have done it meanwhile.
    void upgrade_at_open(bool allowed, int target_file_format_version, int current_history_schema_version,
                         int target_history_schema_version);

    VersionEntry& entry(uint32_t ndx) const noexcept;
    // Maps the whole lock file again when ndx lies past the reader mapping;
    // true when it did (entry addresses changed).
    bool grow_reader_mapping(uint32_t ndx);
    void map_reader(uint32_t capacity);
    // Adds `step` to the entry's count and records it on the session's
    // slot, as a pin or as a read lock that this session gives back itself.
    void grab_read_lock(ReadLockInfo&, VersionID, uint32_t step, uint64_t pin = 0);
    // Fills the lock from its entry and records it (a pin: with that
    // identity).
    void note_grabbed(ReadLockInfo&, uint32_t step, uint64_t pin) noexcept;
    // A session that this process inherited across fork() is its parent's:
    // std::runtime_error.
    void check_not_inherited() const;
    void release_read_lock(ReadLockInfo&) noexcept;
    // Under the control mutex: gives back what the dead session of the slot
    // held (read locks, pins, participation, the sync agent's place), and
    // recounts the entry whose count it died changing. False when that
    // recount could not be made: the slot stays dead for a later release.
    bool release_dead_session(int slot);
    // The records and the participation of the dead session of the slot.
    void give_back_dead_session(int slot);
    // Under the control mutex: sets the lock file's count of participants
    // and its sync agent's place from the session table, and returns the
    // count.
    uint32_t count_participants() noexcept;
    void store_participants(uint32_t participants, bool sync_agent) noexcept;
    // Under the control mutex: sets the entry's count to what the records of
    // all sessions claim, once no live session changes a count; releases the
    // dead sessions that died changing it, and adds their slots to `taken`.
    bool recount_entry(uint32_t ndx, std::vector<int>& taken);
    // Under the control mutex: releases every session that died, or with
    // `holding`, those that hold a read lock on that version. Returns their
    // number.
    size_t release_dead_sessions(const VersionID* holding);
    // Under the control mutex: whether another session that counts as a
    // participant lives. Looks at the participants' slots from where the
    // last look stopped, releasing those that died, until it meets a live
    // one: an open or a close among many live sessions makes a lock query
    // or two, not one for each, and a dead one is released by the last
    // live session's close at the latest, or by an earlier look that comes
    // round to it, by a writer that needs what it holds, by a compaction.
    bool release_dead_until_live();
    // Whether the slot's session holds, or may hold, a read lock on the
    // version.
    bool slot_holds(int slot, const VersionID& version) const noexcept;
    // Whether a session that died holds a read lock on the version; a hint
    // taken without the control mutex.
    bool dead_session_holds(const VersionID& version) const;
    // Releases the dead sessions that hold `pinned`; true when one was.
    // Called with the write lock held; takes the control mutex.
    bool release_dead_holders(const VersionID& pinned);
    void acquire_write_lock();
    void release_write_lock() noexcept;
    // With the write lock held: a writer that died between flipping the
    // header and publishing its snapshot left the commit mark; publishes
    // the snapshot the header names, or when that cannot be told, gives the
    // lock back and throws the restart error.
    void check_crashed_commit();
    bool recover_crashed_commit();
    // Before a read of the newest snapshot: publishes the commit that a
    // writer which died after its header flip left unseen, unless another
    // writer holds the write lock (which publishes it).
    void roll_forward_crashed_commit();
    // begin_read() past the stage check; also under the control mutex.
    const Group& start_read(VersionID version);
    // With the write lock held: pins the newest snapshot and opens it for
    // writing, giving the lock back on failure.
    void start_write_under_lock();
    void attach_group(bool writable);
    void detach_group() noexcept;
    void start_transaction(bool writable);
    version_type commit_new_version();
    // With the write lock held: frees the ring entries that no session reads,
    // but the newest, and returns the oldest index left. live gets the
    // version and top ref of every entry left, oldest first.
    uint32_t free_unread_versions(std::vector<std::pair<version_type, ref_type>>& live);
    void write_and_publish(version_type new_version);
    // Makes the filled entry the newest snapshot and tells the waiters.
    void publish(uint32_t ndx);
    void grow_ring();
    // Under the control mutex, alone in the session, once a compaction has
    // moved its copy into place: attaches the copy, as the session's
    // initiator would, and starts the session's shared state afresh on it,
    // keeping the session's slot. Leaves the allocator detached when it
    // throws.
    void restart_on_compacted_file(const char* key);
    // Under the control mutex, with nobody else in the session: the shared
    // state starts over from the file's newest snapshot alone, at the given
    // format, initiated by this process if it has a key.
    void start_shared_state_afresh(uint64_t version, ref_type top_ref, int file_format_version,
                                   const std::string& path);
    // Under the control mutex, with nobody in the session: every entry free
    // but one, which holds the given snapshot as the newest and oldest.
    void reset_ring(uint64_t version, uint64_t file_size, uint64_t top_ref) noexcept;
    void set_commit_in_progress(bool) noexcept;
    // Enters the stage, ending and beginning measurements when the session
    // keeps metrics. A measurement that cannot be recorded is lost.
    void record_transaction_metrics(TransactStage stage) noexcept;

    // Gives every instruction of the stream to the observer.
    using ObserveFunc = void (*)(void* observer, _impl::NoCopyInputStream& logs);
    template <class O>
    static void parse_transaction_logs(void* observer, _impl::NoCopyInputStream& logs);
    template <class O>
    static ObserveFunc observe_func(O* observer) noexcept
    {
        return observer ? &parse_transaction_logs<O> : nullptr;
    }

    // The history of a continuous transaction, after the stage check.
    _impl::History& history_for_continuous_transaction();
    void do_advance_read(void* observer, ObserveFunc observe, VersionID version);
    void do_promote_read_to_write(void* observer, ObserveFunc observe);
    void do_rollback_and_continue_as_read(void* observer, ObserveFunc observe);
    // Moves the read transaction to the version; false when it is already
    // there. A failure before the accessors begin to move keeps the old
    // snapshot; damage of the snapshot met after keeps it too, with the
    // accessors detached; any other failure after ends the transaction.
    bool advance_read_instance(void* observer, ObserveFunc observe, VersionID version, _impl::History& history);
    // Attaches the group again at the snapshot the transaction reads, its
    // accessors detached; false (the group detached) when that fails.
    bool return_to_read_snapshot() noexcept;
    void check_handover_export() const;
    // BadVersion unless the session reads the hand-over's version.
    void check_handover_import(const VersionID& version) const;
    template <class V, class Source, class Mode>
    std::unique_ptr<Handover<V>> export_view(Source& view, Mode mode);
    template <class V>
    std::unique_ptr<V> import_view(std::unique_ptr<Handover<V>>& handover);

    // Ends the transaction after the accessors were left half moved.
    void abandon_transaction(ReadLockInfo* new_lock) noexcept;
    // A write transaction that met damage: a commit rolls it back (reading
    // on the snapshot it began from when keep_reading) and throws; a
    // rollback that continues as a read reads that snapshot anew.
    void refuse_commit_after_damage(bool keep_reading);
    // Commits; a refusal of the commit writer rolls back, to read on the
    // snapshot the write began from, and throws.
    version_type commit_or_roll_back_after_damage();
    void rollback_after_damage();
    // The mark of the transaction, its decryption failure, and accessors
    // left out of step with the log.
    void forget_damage_met() noexcept;
};

template <class O>
void SharedGroup::parse_transaction_logs(void* observer, _impl::NoCopyInputStream& logs)
{
    _impl::TransactLogParser parser;
    O& handler = *static_cast<O*>(observer);
    parser.parse(logs, handler);
    if constexpr (_impl::has_parse_complete<O>::value)
        handler.parse_complete();
}

template <class O>
void SharedGroup::advance_read_transaction(O* observer, VersionID version)
{
    do_advance_read(observer, observe_func(observer), version);
}

template <class O>
void SharedGroup::promote_read_to_write(O* observer)
{
    do_promote_read_to_write(observer, observe_func(observer));
}

template <class O>
void SharedGroup::rollback_and_continue_as_read(O* observer)
{
    do_rollback_and_continue_as_read(observer, observe_func(observer));
}

// What the internals of replications and tests reach inside a session.
class _impl::SharedGroupFriend {
public:
    static Group& get_group(SharedGroup& sg) noexcept
    {
        return sg.m_group;
    }
    static SharedGroup::SharedInfo* get_lock_info(SharedGroup& sg) noexcept
    {
        return sg.m_reader_map;
    }
};

} // namespace tessel

#endif // TESSEL_GROUP_SHARED_HPP
