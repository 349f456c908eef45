// The table of open sessions that lets a session tell the read locks of a
// process that died from those of a slow reader. It lives in a file of its
// own in the management directory, beside the lock file's version ring.
#ifndef TESSEL_IMPL_SESSION_SLOTS_HPP
#define TESSEL_IMPL_SESSION_SLOTS_HPP

#include <cstddef>
#include <cstdint>
#include <string>

namespace tessel::_impl {

// Every session owns one slot and holds an open-file-description lock on the
// slot's first byte for as long as it is open: the system drops the lock when
// the process dies, so a slot that is joined but unlocked belongs to a dead
// session. The slot records every count the session holds in the ring, by
// ring index and version: its read locks and the pins it made. Per session;
// its own slot is written only by the session's thread, a dead session's
// slot only by the session holding its lock, under the control mutex.
//
// The records are exact. A count is changed in the ring and on the record
// between two steps of the slot's change counter, which is odd in between
// and names the entry: a session that dies there leaves its releaser to
// recount that entry from the records of every session.
//
// Every pin has a record of its own and an identity, drawn from the table
// and unique for the table's life, which the pinner hands out with it: that
// identity gives back that pin alone, so a pin given back twice, or one
// another pinner of the same version held, takes nothing that another holds.
// Given back without an identity, a pin is any one of its version's.
// Pins may be given back by any session, of any process: the one that gives
// one back takes it off the pinner's record, under the lock of the record's
// slot's pin records (a spin lock in the slot, held under the identity of a
// slot whose file lock the holder keeps throughout, so that a waiter can
// tell a holder that died), so that the pinner's death never gives it back
// again.
//
// A session that leaves while its pins are out moves them into the slots its
// process keeps for such pins on the file, through one open file
// description and one mapping of the table per file per process: a process's
// lingering pins cost it that description, that mapping (4 MiB of address
// space, a few pages touched) and one slot per num_records pins. A slot whose
// last pin its own process gives back is freed at once; one whose last pin
// another process gave back, when its process next opens, closes or gives a
// pin back on the file, or dies.
//
// A child of fork() disowns the descriptions it inherited, and inherits no
// mapping of the table: the parent's slots stay locked by the parent alone,
// and die with it. The child forgets the mapping without unmapping it: its
// own memory may lie there by then.
class SessionSlots {
public:
    struct Record {
        uint64_t version;
        uint32_t index; // the ring index, with pin_flag on the record of a pin
        uint32_t count; // the sum of the counts the locks added; 0: unused
        uint64_t pin;   // the identity of the pin; 0 on a read lock's record
    };
    static constexpr uint32_t pin_flag = uint32_t(1) << 31;
    static constexpr size_t num_records = 168;
    // Records that pins leave to read locks: a session holds at most three
    // at once (its transaction's, the one it moves to, and a look at the
    // newest).
    static constexpr size_t max_pins = num_records - 4;
    struct Slot {
        uint32_t state;
        uint32_t flags;
        uint32_t pid;         // for diagnostics
        uint32_t writer_turn; // the writer ticket drawn and not yet given back, plus one; 0: none
        uint64_t token;       // the process's, drawn at random: pids repeat and differ between namespaces
        uint32_t change;       // odd while a count in the ring is changed and not yet on the records
        uint32_t change_entry; // the entry of that change
        // The lock on the pin records: a generation above holder_bits, and
        // below them 0, or the slot whose file lock the holder keeps, plus
        // one.
        uint32_t records_lock;
        uint32_t records_used; // records past this were never used since the slot was joined
        uint64_t reserved;
        Record records[num_records];
        uint8_t padding[16];
    };
    static constexpr uint32_t holder_bits = 11;
    static constexpr uint32_t holder_mask = (uint32_t(1) << holder_bits) - 1;
    static constexpr uint32_t state_Free = 0;
    static constexpr uint32_t state_Joined = 1;
    // Released after its session died, but for the writer ticket it drew,
    // which the writers waiting behind it pass over before the slot is
    // reused.
    static constexpr uint32_t state_Gone = 2;
    static constexpr uint32_t flag_SyncAgent = 1;
    // The session is no longer counted as a participant: it died and was
    // released, or it left with pins out.
    static constexpr uint32_t flag_Released = 2;
    static constexpr uint32_t num_slots = 1024;

    SessionSlots() = default;
    ~SessionSlots() noexcept;
    SessionSlots(const SessionSlots&) = delete;
    SessionSlots& operator=(const SessionSlots&) = delete;

    // Empties the table. Only while nobody is in a session (under the lock
    // file's exclusive lock).
    static void reset(const std::string& path);

    void open(const std::string& path);
    // Leaves the own slot when there is one, then closes the table.
    void close() noexcept;
    bool is_open() const noexcept
    {
        return m_fd >= 0;
    }

    // Locks a slot that no live session owns, and no writer waits behind,
    // and returns its index, or -1 when every slot is taken: a free one
    // while there is one, at a request or two. A slot joined by a session
    // that died, taken only when none is free, is returned as it is: the caller
    // releases what it held, then join()s it. Until then the slot is
    // neither dead nor free to this session. Called under the control
    // mutex.
    int lock_unowned_slot(int from = 0);
    // Unlocks a dead session's slot that the caller locked and leaves it as
    // it is.
    void unlock_slot(int index) noexcept;
    // Makes the locked slot this session's: from the store of its state on,
    // the session counts as a participant. Under the control mutex.
    void join(int index, uint32_t flags) noexcept;
    // Frees the own slot, or keeps it while pins it recorded are out: the
    // session no longer counts as a participant. Under the control mutex.
    void leave() noexcept;
    // The participants: the joined slots not released, the sessions of
    // processes that died and were not yet released among them; and whether
    // one of them is a sync agent; without the own session when it is about
    // to leave. Exact under the control mutex, under which every slot joins,
    // leaves and is released.
    uint32_t count_participants(bool& sync_agent, bool without_own = false) const noexcept;
    int own_index() const noexcept
    {
        return m_own;
    }

    const Slot& slot(int index) const noexcept
    {
        return m_slots[index];
    }
    // Slots at or past this were never used since the table was reset.
    uint32_t used_slots() const noexcept;
    // A joined slot of another session that no process holds locked. A hint:
    // try_lock_dead() decides.
    bool looks_dead(int index) const;
    // Joined by another session that counts as a participant, live or dead.
    bool is_other_participant(int index) const noexcept;
    // Where a look for a live participant starts, kept in the table for
    // every session. Under the control mutex.
    uint32_t look_from() const noexcept;
    void set_look_from(uint32_t index) noexcept;
    // The requests on slots' locks (queries, takings, releases) this process
    // made, on any table: the work that must not grow with the sessions
    // joined where an open or a close makes them.
    static uint64_t lock_requests() noexcept;
    // Locks the slot when its session is gone; true when the slot is joined
    // and so left by a dead session, which the caller then releases and
    // clears with free_dead(). Under the control mutex.
    bool try_lock_dead(int index);
    // Frees it, or keeps it gone while its writer ticket is pending: served
    // is the ticket being served, and an earlier one is past.
    void free_dead(int index, uint32_t served) noexcept;
    // Of a dead session's slot that the caller holds locked: gives back
    // each record's count (give_back is called with the record's ring
    // index, version and count, under the lock of the slot's records, and
    // returns whether it gave it back), and forgets the records given back;
    // and marks the slot released, so that it no longer counts as a
    // participant: true the first time only. A release that fails or dies
    // halfway leaves the slot looking dead; whoever releases it next must
    // not give back a lock a second time, which would free a snapshot in
    // use. Dying in between leaves a lock taken, never one too few; a
    // recount mends it.
    using GiveBackRecord = bool (*)(void* context, uint32_t index, uint64_t version, uint32_t count);
    void take_dead_records(int index, GiveBackRecord give_back, void* context);
    bool take_dead_participant(int index) noexcept;
    // Of a dead session's slot: the entry of a count change it died in, or
    // -1.
    int64_t dead_change(int index) const noexcept;

    // Brackets every change of a count in the ring that this session makes:
    // between them it notes the change on the records.
    void begin_change(uint32_t entry) noexcept
    {
        if (m_own_slot) {
            __atomic_store_n(&m_own_slot->change_entry, entry, __ATOMIC_RELAXED);
            __atomic_store_n(&m_own_slot->change, ++m_change, __ATOMIC_RELEASE);
        }
    }
    void retarget_change(uint32_t entry) noexcept
    {
        if (m_own_slot)
            __atomic_store_n(&m_own_slot->change_entry, entry, __ATOMIC_RELEASE);
    }
    void end_change() noexcept
    {
        if (m_own_slot)
            __atomic_store_n(&m_own_slot->change, ++m_change, __ATOMIC_RELEASE);
    }
    // The session took, and will give back, a read lock on the ring entry.
    // A record sums the count steps of its locks, so that releasing a dead
    // session's record gives back exactly what its locks added.
    void note_lock(uint32_t index, uint64_t version, uint32_t step) noexcept;
    void note_unlock(uint32_t index, uint64_t version, uint32_t step) noexcept;
    // Whether the session can record one more pin.
    bool can_pin() noexcept;
    // A new pin identity, never 0.
    uint64_t draw_pin() noexcept;
    void note_pin(uint32_t index, uint64_t version, uint32_t step, uint64_t pin) noexcept;
    // Finds the pin's record, the own slot first, then those of the other
    // sessions of the process, then those of any session, takes it off and
    // then calls give_back, under the lock of that record's slot, inside a
    // count change of this session. Pin 0 names any pin of the version, the
    // first found in that order. False, and nothing changed, when no record
    // holds the pin: it was given back or released already, or belongs to a
    // ring that was since started afresh.
    bool take_pin(uint32_t index, uint64_t version, uint64_t pin, uint32_t step, void (*give_back)(void*),
                  void* context);
    // Forgets every record and every records lock: the ring was started
    // afresh. Under the control mutex, with nobody in the session, so that
    // no live session gives a pin back meanwhile.
    void forget_all_records() noexcept;
    // The lock on a slot's pin records, taken under the identity of the
    // slot `as` (default: the own one), whose file lock this description
    // keeps until it unlocks the records. Held for a few stores; no system
    // call unless another session holds it. A holder whose slot nobody
    // keeps locked is dead, and its lock is broken.
    void lock_records(int index, int as = -1) const noexcept;
    void unlock_records(int index) const noexcept;
    // Of a dead session's slot: the record locks it died holding.
    void forget_records_locks_of(int index) noexcept;
    // A child of fork() that inherited the session: it holds nothing of it
    // and must change nothing that the parent's session holds.
    bool disowned() const noexcept
    {
        return m_disowned;
    }
    // The records of the slot that were ever in use since it was joined.
    size_t records_in_use(int index) const noexcept
    {
        uint32_t used = __atomic_load_n(&m_slots[index].records_used, __ATOMIC_ACQUIRE);
        return used < num_records ? used : num_records;
    }

    // The session drew the writer ticket, and will give its turn back.
    void note_ticket(uint32_t ticket) noexcept;
    void note_turn_given_back() noexcept;
    // With the write lock held: when the ticket was drawn by a session that
    // died before it gave its turn back, forgets it and returns true. Frees
    // the slots of dead sessions whose turn has passed.
    bool pass_over_dead_turn(uint32_t ticket);

private:
    struct Header;
    int m_fd = -1;
    void* m_map = nullptr;
    bool m_disowned = false;
    std::string m_path;
    Header* m_header = nullptr;
    Slot* m_slots = nullptr;
    Slot* m_own_slot = nullptr;
    uint32_t m_change = 0;
    int m_own = -1;
    // Locked by lock_unowned_slot() and not yet joined or freed.
    int m_locked = -1;
    uint64_t m_device = 0;
    uint64_t m_inode = 0;

    enum LockType { lock_Write, lock_Unlock };
    bool set_lock(int index, LockType type, bool wait) const noexcept;
    bool lock_slot_for_joining(uint32_t index);
    void clear(int index) noexcept;
    bool holds_pins(int index) const noexcept;
    bool holder_alive(uint32_t holder) const noexcept;
    // Called with the process's registry of tables and then the own slot's
    // records locked: moves its pins into the process's lingering slots on
    // the file, as far as they have room.
    void move_pins_to_lingering() noexcept;
    void free_lingering_without_pins() noexcept;
    friend struct Disowner;
};

// The random token of this process.
uint64_t process_token() noexcept;

} // namespace tessel::_impl

#endif
