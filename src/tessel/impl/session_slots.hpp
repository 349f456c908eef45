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
// session. The slot records the session's own read locks (ring index,
// version, count), each noted after its count was taken in the ring and
// forgotten before it is given back, so a dead session's record never claims
// more than it held. Pinned versions, which may be released by another
// session, are not recorded. Per session; its own slot is written only by the
// session's thread, a dead session's slot only by the session holding its
// lock. The pins a session makes are recorded apart from its read locks:
// any session of the same process may give one back, and then takes it off
// the pinner's record (under one mutex of the process), so that a process
// that dies takes its pins with it. A pin given back in another process
// stays on its pinner's record.
class SessionSlots {
public:
    struct Record {
        uint64_t version;
        uint32_t index; // the ring index, with pin_flag on a record of pins
        uint32_t count; // 0: unused
    };
    static constexpr uint32_t pin_flag = uint32_t(1) << 31;
    struct Slot {
        uint32_t state;
        uint32_t flags;
        uint32_t pid;         // for diagnostics
        uint32_t writer_turn; // the writer ticket drawn and not yet given back, plus one; 0: none
        Record records[15];
    };
    static constexpr uint32_t state_Free = 0;
    static constexpr uint32_t state_Joined = 1;
    // Released after its session died, but for the writer ticket it drew,
    // which the writers waiting behind it pass over before the slot is
    // reused.
    static constexpr uint32_t state_Gone = 2;
    static constexpr uint32_t flag_SyncAgent = 1;
    // On a dead session's slot: its participant is no longer counted.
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
    // and returns its index, or -1 when every slot is taken (the session then goes untracked). A slot
    // joined by a session that died is returned as it is: the caller
    // releases what it held, then join()s it. Until then the slot is
    // neither dead nor free to this session. Called under the control
    // mutex.
    int lock_unowned_slot();
    // Makes the locked slot this session's. Under the control mutex, after
    // the session was counted as a participant.
    void join(int index, uint32_t flags) noexcept;
    // Frees the own slot. Under the control mutex, before the session stops
    // counting as a participant.
    void leave() noexcept;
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
    // Locks the slot when its session is gone; true when the slot is joined
    // and so left by a dead session, which the caller then releases and
    // clears with free_dead(). Under the control mutex.
    bool try_lock_dead(int index);
    // Frees it, or keeps it gone while its writer ticket is pending.
    void free_dead(int index) noexcept;
    // Of a dead session's slot that the caller holds locked: the count of
    // the record, which is forgotten first, and whether the participant is
    // still to be uncounted, which is true only once. A release that fails
    // or dies halfway leaves the slot looking dead; whoever releases it next
    // must not give back a lock or a participant a second time, which
    // would free a snapshot in use. Dying in between leaves a lock taken or
    // a participant counted too many, never one too few.
    uint32_t take_dead_record(int index, size_t record) noexcept;
    bool take_dead_participant(int index) noexcept;

    // The session took, and will give back, a read lock on the ring entry.
    // A record sums the count steps of its locks, so that releasing a dead
    // session's record gives back exactly what its locks added.
    void note_lock(uint32_t index, uint64_t version, uint32_t step) noexcept;
    void note_unlock(uint32_t index, uint64_t version, uint32_t step) noexcept;
    // The session took a pin, which any session of the process may give
    // back; note_unpin() finds it on the own record first, then on those of
    // the other sessions of the process.
    void note_pin(uint32_t index, uint64_t version, uint32_t step) noexcept;
    void note_unpin(uint32_t index, uint64_t version, uint32_t step) noexcept;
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
    Header* m_header = nullptr;
    Slot* m_slots = nullptr;
    int m_own = -1;
    // Locked by lock_unowned_slot() and not yet joined or freed.
    int m_locked = -1;

    bool set_lock(int index, short type, bool wait) noexcept;
    void clear(int index) noexcept;
};

} // namespace tessel::_impl

#endif
