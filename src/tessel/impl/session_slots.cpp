#include <tessel/impl/session_slots.hpp>

#include <tessel/util/assert.hpp>
#include <tessel/util/file.hpp>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <mutex>
#include <random>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessel::_impl {

struct SessionSlots::Header {
    uint32_t layout;
    // Slots below this have been locked at least once; scans stop here.
    uint32_t used;
    // The last pin identity drawn; starts at random when the table is
    // reset, so that a pin kept across a reset matches no later one.
    uint64_t last_pin;
    // Where the next look for a live participant starts (see
    // release_dead_until_live): past the live one the last look met, so
    // that looks that stop at the first live one still come round to every
    // slot. Under the control mutex.
    uint32_t look_from;
    uint8_t reserved[44];
};

namespace {

static_assert(sizeof(SessionSlots::Slot) == 4096, "slots are 4096 bytes");
constexpr size_t header_size = 64;
constexpr size_t table_size = header_size + size_t(SessionSlots::num_slots) * sizeof(SessionSlots::Slot);

template <class T>
T load(const T& field) noexcept
{
    return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}

template <class T>
void store(T& field, T value) noexcept
{
    __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}

// For the fields that other processes load atomically, but that need no
// ordering of their own: a later release store publishes them.
template <class T>
void store_relaxed(T& field, T value) noexcept
{
    __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}

int open_table(const std::string& path)
{
    int fd = util::retry_interrupted([&] {
        return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    });
    if (fd < 0)
        util::throw_file_error(errno, "open()", path);
    return fd;
}

void resize(int fd, off_t size)
{
    int r;
    do {
        r = ::ftruncate(fd, size);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        int err = errno;
        std::string path = util::path_of_descriptor(fd);
        ::close(fd);
        util::throw_file_error(err, "ftruncate()", path);
    }
}

// Guards the process's registry of the descriptions of the table that it
// holds: those of open sessions, and those that keep lingering pins. Taken by
// the fork handlers, so that a child finds it whole.
std::mutex g_registry_mutex;
std::vector<SessionSlots*>* g_open = nullptr;

// The description, locking the slots of the process's lingering pins, and the
// mapping of one file's table.
struct LingeringFile {
    int fd;
    void* map;
    uint64_t device;
    uint64_t inode;
    std::vector<int> slots;
    // Inherited across fork(): the parent's, never touched again.
    bool disowned = false;
};
std::vector<LingeringFile>* g_lingering = nullptr;

LingeringFile* lingering_of(uint64_t device, uint64_t inode) noexcept
{
    if (!g_lingering)
        return nullptr;
    for (LingeringFile& l : *g_lingering) {
        if (l.device == device && l.inode == inode && !l.disowned)
            return &l;
    }
    return nullptr;
}

std::atomic<uint64_t> g_lock_requests{0};

// A request on the byte whose lock the slot's holder keeps.
struct flock slot_lock_request(int index, short type) noexcept
{
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(header_size + size_t(index) * sizeof(SessionSlots::Slot));
    fl.l_len = 1;
    return fl;
}

// 1 when a description other than `fd` holds the slot's lock, 0 when none
// does, -1 (errno set) when the query failed.
int slot_locked_elsewhere(int fd, int index) noexcept
{
    struct flock fl = slot_lock_request(index, F_WRLCK);
    g_lock_requests.fetch_add(1, std::memory_order_relaxed);
    if (util::retry_interrupted([&] {
            return ::fcntl(fd, F_OFD_GETLK, &fl);
        }) != 0)
        return -1;
    return fl.l_type != F_UNLCK ? 1 : 0;
}

bool set_lock_through(int fd, int index, short type) noexcept
{
    struct flock fl = slot_lock_request(index, type);
    g_lock_requests.fetch_add(1, std::memory_order_relaxed);
    int r;
    do {
        r = ::fcntl(fd, F_OFD_SETLK, &fl);
    } while (r != 0 && errno == EINTR);
    return r == 0;
}

std::atomic<uint64_t> g_token{0};

// The records of a slot that were ever in use since it was joined.
template <class S>
auto in_use(S& slot) noexcept
{
    uint32_t used = __atomic_load_n(&slot.records_used, __ATOMIC_ACQUIRE);
    size_t n = used < SessionSlots::num_records ? used : SessionSlots::num_records;
    struct Range {
        decltype(&slot.records[0]) b, e;
        auto begin() const noexcept { return b; }
        auto end() const noexcept { return e; }
    };
    return Range{slot.records, slot.records + n};
}

// The record in use of the pin, or with pin 0 of any pin, of the version on
// the ring entry (with pin_flag), or null. Inlined: a give-back looks at the
// records of every slot of its process.
[[gnu::always_inline]] inline SessionSlots::Record* find_pin_record(SessionSlots::Slot& s, uint32_t index,
                                                                    uint64_t version, uint64_t pin) noexcept
{
    for (SessionSlots::Record& r : in_use(s)) {
        if (load(r.count) == 0)
            continue;
        uint64_t held = load(r.pin);
        if ((pin != 0 ? held == pin : held != 0) && load(r.index) == index && load(r.version) == version)
            return &r;
    }
    return nullptr;
}

void lock_registry_for_fork() noexcept
{
    g_registry_mutex.lock();
}

void unlock_registry_in_parent() noexcept
{
    g_registry_mutex.unlock();
}

} // namespace

// A child of fork() is another process, whatever it inherits: it draws a
// token of its own, and the slots its parent holds stay the parent's alone:
// the child's copies of their descriptions would keep their locks, and with
// them the parent's reads and pins, alive after the parent died. Only what
// a child of a multithreaded process may call before it execs: nothing of
// the process's lists is freed, and the tables' mappings, which would hold
// the descriptions too, are never inherited (the child owns no slot, and
// touches no table: it forgets the mappings as it closes).
struct Disowner {
    static void in_child() noexcept
    {
        g_token.store(0, std::memory_order_relaxed);
        if (g_open) {
            for (SessionSlots* slots : *g_open) {
                util::File::disown_descriptor(slots->m_fd);
                slots->m_disowned = true;
                slots->m_own = -1;
                slots->m_own_slot = nullptr;
                slots->m_locked = -1;
                // Not inherited: whatever the child maps may land there.
                slots->m_map = nullptr;
                slots->m_header = nullptr;
                slots->m_slots = nullptr;
            }
        }
        if (g_lingering) {
            for (LingeringFile& l : *g_lingering) {
                if (!l.disowned)
                    util::File::disown_descriptor(l.fd);
                l.disowned = true;
                l.map = nullptr;
            }
        }
        g_registry_mutex.unlock();
    }
};

namespace {

void register_fork_handlers() noexcept
{
    static std::once_flag once;
    std::call_once(once, [] {
        ::pthread_atfork(&lock_registry_for_fork, &unlock_registry_in_parent, &Disowner::in_child);
    });
}

} // namespace

uint64_t process_token() noexcept
{
    register_fork_handlers();
    uint64_t token = g_token.load(std::memory_order_acquire);
    while (token == 0) {
        std::random_device device;
        uint64_t drawn = (uint64_t(device()) << 32) ^ device();
        if (drawn != 0 && g_token.compare_exchange_strong(token, drawn, std::memory_order_acq_rel))
            token = drawn;
    }
    return token;
}

SessionSlots::~SessionSlots() noexcept
{
    close();
}

void SessionSlots::reset(const std::string& path)
{
    int fd = open_table(path);
    // Zeros are an empty table.
    resize(fd, 0);
    resize(fd, off_t(table_size));
    std::random_device device;
    uint64_t first_pin = (uint64_t(device()) << 32) ^ device();
    ssize_t written;
    do {
        written = ::pwrite(fd, &first_pin, sizeof first_pin, off_t(offsetof(Header, last_pin)));
    } while (written < 0 && errno == EINTR);
    ::close(fd);
}

void SessionSlots::open(const std::string& path)
{
    close();
    register_fork_handlers();
    // Opened, mapped and listed for the fork handlers at once: a child
    // forked in between would keep the description.
    std::unique_lock<std::mutex> registry(g_registry_mutex);
    if (!g_open)
        g_open = new std::vector<SessionSlots*>;
    g_open->reserve(g_open->size() + 1);
    m_path = path;
    int fd = open_table(path);
    struct stat st;
    if (util::retry_interrupted([&] {
            return ::fstat(fd, &st);
        }) != 0) {
        int err = errno;
        ::close(fd);
        util::throw_file_error(err, "fstat()", path);
    }
    // Made by a participant that started the session before the table was
    // reset with it: grows into an empty table.
    if (size_t(st.st_size) < table_size)
        resize(fd, off_t(table_size));
    void* map = ::mmap(nullptr, table_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        int err = errno;
        ::close(fd);
        util::throw_file_error(err, "mmap()", path);
    }
    // Left out of a child of fork(): the mapping would keep the description,
    // and with it the slots' locks, alive there. Best effort.
    ::madvise(map, table_size, MADV_DONTFORK);
    m_fd = fd;
    m_map = map;
    m_header = static_cast<Header*>(map);
    m_slots = reinterpret_cast<Slot*>(static_cast<char*>(map) + header_size);
    m_device = uint64_t(st.st_dev);
    m_inode = uint64_t(st.st_ino);
    m_disowned = false;
    g_open->push_back(this);
    registry.unlock();
    free_lingering_without_pins();
}

void SessionSlots::close() noexcept
{
    if (m_fd < 0)
        return;
    leave();
    if (m_fd < 0)
        return;
    // Closed as it leaves the list: a child forked in between would keep
    // the description, and with it the locks that closing drops.
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    if (g_open)
        g_open->erase(std::remove(g_open->begin(), g_open->end(), this), g_open->end());
    m_locked = -1;
    // A child of fork() has no mapping of the table to unmap.
    if (m_map)
        ::munmap(m_map, table_size);
    // Closing the description drops every lock it holds.
    ::close(m_fd);
    m_fd = -1;
    m_map = nullptr;
    m_header = nullptr;
    m_slots = nullptr;
}

bool SessionSlots::set_lock(int index, LockType type, bool wait) const noexcept
{
    struct flock fl = slot_lock_request(index, type == lock_Write ? F_WRLCK : F_UNLCK);
    g_lock_requests.fetch_add(1, std::memory_order_relaxed);
    int r;
    do {
        r = ::fcntl(m_fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
    } while (r != 0 && errno == EINTR);
    return r == 0;
}

void SessionSlots::unlock_slot(int index) noexcept
{
    set_lock(index, lock_Unlock, false);
    if (index == m_locked)
        m_locked = -1;
}

int SessionSlots::lock_unowned_slot(int from)
{
    // A free slot first, which nobody keeps locked: trying the lock of each
    // joined one would cost an open a request for every session joined. A
    // joined slot that a dead session left is taken when no slot is free;
    // until then looks for live participants release it.
    for (int pass = 0; pass < 2; ++pass) {
        for (uint32_t i = uint32_t(from); i < num_slots; ++i) {
            if (pass == 0 && i < used_slots() && load(m_slots[i].state) != state_Free)
                continue;
            if (pass == 1 && load(m_slots[i].state) != state_Joined)
                continue;
            if (lock_slot_for_joining(i))
                return int(i);
        }
    }
    return -1;
}

bool SessionSlots::lock_slot_for_joining(uint32_t i)
{
    if (!set_lock(int(i), lock_Write, false))
        return false;
    if (load(m_slots[i].state) == state_Gone) {
        set_lock(int(i), lock_Unlock, false);
        return false;
    }
    if (load(m_header->used) <= i)
        store(m_header->used, i + 1);
    // Nobody else keeps the slot locked, so no live holder of a records
    // lock goes by its identity.
    forget_records_locks_of(int(i));
    m_locked = int(i);
    return true;
}

bool SessionSlots::is_other_participant(int index) const noexcept
{
    const Slot& s = m_slots[index];
    return index != m_own && index != m_locked && load(s.state) == state_Joined &&
           (load(s.flags) & flag_Released) == 0;
}

uint32_t SessionSlots::look_from() const noexcept
{
    return m_header->look_from;
}

void SessionSlots::set_look_from(uint32_t index) noexcept
{
    m_header->look_from = index;
}

uint64_t SessionSlots::lock_requests() noexcept
{
    return g_lock_requests.load(std::memory_order_relaxed);
}

void SessionSlots::join(int index, uint32_t flags) noexcept
{
    clear(index);
    Slot& s = m_slots[index];
    store_relaxed(s.flags, flags);
    store_relaxed(s.pid, uint32_t(::getpid()));
    store(s.token, process_token());
    store(s.state, state_Joined);
    m_own = index;
    m_own_slot = &s;
    m_change = 0;
    m_locked = -1;
}

uint32_t SessionSlots::count_participants(bool& sync_agent, bool without_own) const noexcept
{
    uint32_t participants = 0;
    sync_agent = false;
    uint32_t used = used_slots();
    for (uint32_t i = 0; i < used; ++i) {
        const Slot& s = m_slots[i];
        if (load(s.state) != state_Joined || (without_own && int(i) == m_own))
            continue;
        uint32_t flags = load(s.flags);
        if ((flags & flag_Released) != 0)
            continue;
        ++participants;
        sync_agent = sync_agent || (flags & flag_SyncAgent) != 0;
    }
    return participants;
}

bool SessionSlots::holds_pins(int index) const noexcept
{
    for (const Record& r : in_use(m_slots[index])) {
        if (load(r.count) != 0 && (load(r.index) & pin_flag) != 0)
            return true;
    }
    return false;
}

void SessionSlots::leave() noexcept
{
    if (m_own < 0)
        return;
    int own = m_own;
    // Taken before the records lock, which is never held while waiting for
    // a mutex: its waiters in other processes spin.
    std::unique_lock<std::mutex> registry(g_registry_mutex);
    // Taken while the slot is still this session's: a kill in here leaves
    // a lock whose holder's slot is unlocked, which waiters break.
    lock_records(own);
    if (holds_pins(own)) {
        // Its pins stay recorded, in a slot that goes with the process; it
        // no longer counts as a participant.
        Slot& s = m_slots[own];
        for (Record& r : in_use(s)) {
            if ((load(r.index) & pin_flag) == 0)
                store(r.count, uint32_t(0));
        }
        store(s.flags, load(s.flags) | flag_Released);
        store(s.writer_turn, uint32_t(0));
        move_pins_to_lingering();
    }
    if (!holds_pins(own)) {
        clear(own);
        unlock_records(own);
        m_own = -1;
        m_own_slot = nullptr;
        set_lock(own, lock_Unlock, false);
        registry.unlock();
        free_lingering_without_pins();
        return;
    }
    unlock_records(own);
    m_own = -1;
    m_own_slot = nullptr;
    LingeringFile* kept = lingering_of(m_device, m_inode);
    try {
        if (!kept) {
            if (!g_lingering)
                g_lingering = new std::vector<LingeringFile>;
            g_lingering->reserve(g_lingering->size() + 1);
            std::vector<int> slots{own};
            if (g_open)
                g_open->erase(std::remove(g_open->begin(), g_open->end(), this), g_open->end());
            g_lingering->push_back({m_fd, m_map, m_device, m_inode, std::move(slots)});
            // The description, which holds the slot's lock, and the mapping
            // are the process's now: the table is closed for the session.
            m_fd = -1;
            m_map = nullptr;
            m_header = nullptr;
            m_slots = nullptr;
            m_locked = -1;
            return;
        }
        kept->slots.reserve(kept->slots.size() + 1);
    }
    catch (...) {
        // Without room to keep it, the slot is freed and its pins are left
        // to the sessions that give them back.
        lock_records(own, own);
        clear(own);
        unlock_records(own);
        set_lock(own, lock_Unlock, false);
        return;
    }
    // The slot passes to the process's description of the file, under the
    // control mutex, which every other taker of a slot holds. Unlocked in
    // between, it looks dead, but only to a releaser, who would need the
    // control mutex; no records lock is held under its identity.
    set_lock(own, lock_Unlock, false);
    if (set_lock_through(kept->fd, own, F_WRLCK))
        kept->slots.push_back(own);
}

void SessionSlots::move_pins_to_lingering() noexcept
{
    Slot& own = *m_own_slot;
    LingeringFile* kept = lingering_of(m_device, m_inode);
    if (!kept)
        return;
    for (int index : kept->slots) {
        Slot& s = m_slots[index];
        lock_records(index);
        // A slot whose last pin another process gave back takes new ones as
        // well.
        uint32_t used = s.records_used;
        for (Record& r : in_use(own)) {
            uint32_t count = load(r.count);
            if (count == 0)
                continue;
            Record* free = nullptr;
            for (uint32_t k = 0; k < used && !free; ++k) {
                if (load(s.records[k].count) == 0)
                    free = &s.records[k];
            }
            if (!free) {
                if (used == num_records)
                    break;
                free = &s.records[used];
                store_relaxed(free->count, uint32_t(0));
                store(s.records_used, ++used);
            }
            // Recorded twice while the change is open, never on neither: a
            // recount after a kill here counts what the records claim.
            begin_change(load(r.index) & ~pin_flag);
            store_relaxed(free->index, load(r.index));
            store_relaxed(free->version, load(r.version));
            store(free->pin, load(r.pin));
            store(free->count, count);
            store(r.count, uint32_t(0));
            end_change();
        }
        unlock_records(index);
    }
}

void SessionSlots::free_lingering_without_pins() noexcept
{
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    LingeringFile* kept = lingering_of(m_device, m_inode);
    if (!kept)
        return;
    for (size_t i = 0; i < kept->slots.size();) {
        int index = kept->slots[i];
        if (holds_pins(index)) {
            ++i;
            continue;
        }
        // Through its own description, which keeps its lock: unlocking
        // through another would leave it.
        lock_records(index, index);
        if (holds_pins(index)) {
            unlock_records(index);
            ++i;
            continue;
        }
        clear(index);
        unlock_records(index);
        set_lock_through(kept->fd, index, F_UNLCK);
        kept->slots.erase(kept->slots.begin() + std::ptrdiff_t(i));
    }
    if (kept->slots.empty()) {
        ::munmap(kept->map, table_size);
        ::close(kept->fd);
        g_lingering->erase(g_lingering->begin() + (kept - g_lingering->data()));
    }
}

void SessionSlots::clear(int index) noexcept
{
    Slot& s = m_slots[index];
    store(s.state, state_Free);
    for (Record& r : s.records)
        store(r.count, uint32_t(0));
    store_relaxed(s.flags, uint32_t(0));
    store_relaxed(s.pid, uint32_t(0));
    store(s.token, uint64_t(0));
    store(s.change, uint32_t(0));
    store(s.records_used, uint32_t(0));
    store(s.writer_turn, uint32_t(0));
}

uint32_t SessionSlots::used_slots() const noexcept
{
    uint32_t used = load(m_header->used);
    return used < num_slots ? used : num_slots;
}

bool SessionSlots::looks_dead(int index) const
{
    if (index == m_own || index == m_locked || load(m_slots[index].state) != state_Joined)
        return false;
    int locked = slot_locked_elsewhere(m_fd, index);
    if (locked < 0)
        util::throw_file_error(errno, "fcntl(F_OFD_GETLK)", m_path);
    return locked == 0;
}

bool SessionSlots::try_lock_dead(int index)
{
    // A lock of this description never conflicts with itself.
    if (index == m_own || index == m_locked || !set_lock(index, lock_Write, false))
        return false;
    if (load(m_slots[index].state) == state_Joined)
        return true;
    set_lock(index, lock_Unlock, false);
    return false;
}

void SessionSlots::free_dead(int index, uint32_t served) noexcept
{
    Slot& s = m_slots[index];
    uint32_t turn = load(s.writer_turn);
    lock_records(index, index);
    clear(index);
    unlock_records(index);
    // A turn that has passed needs nobody to pass it over: it died after it
    // gave the turn on, or was passed over already.
    if (turn != 0 && int32_t(turn - 1 - served) >= 0) {
        store(s.writer_turn, turn);
        store(s.state, state_Gone);
    }
    set_lock(index, lock_Unlock, false);
    if (index == m_locked)
        m_locked = -1;
}

void SessionSlots::take_dead_records(int index, GiveBackRecord give_back, void* context)
{
    Slot& s = m_slots[index];
    lock_records(index, index);
    try {
        for (Record& r : in_use(s)) {
            uint32_t count = load(r.count);
            if (count == 0)
                continue;
            if (give_back(context, load(r.index) & ~pin_flag, load(r.version), count))
                store(r.count, uint32_t(0));
        }
    }
    catch (...) {
        unlock_records(index);
        throw;
    }
    unlock_records(index);
}

bool SessionSlots::take_dead_participant(int index) noexcept
{
    Slot& s = m_slots[index];
    uint32_t flags = load(s.flags);
    if ((flags & flag_Released) != 0)
        return false;
    store(s.flags, flags | flag_Released);
    return true;
}

int64_t SessionSlots::dead_change(int index) const noexcept
{
    const Slot& s = m_slots[index];
    if ((load(s.change) & 1) == 0)
        return -1;
    return int64_t(load(s.change_entry));
}

bool SessionSlots::holder_alive(uint32_t holder) const noexcept
{
    if (holder == 0 || holder > num_slots)
        return false;
    int index = int(holder - 1);
    // Kept by this description, whose locks never conflict with its own.
    if (index == m_own || index == m_locked)
        return true;
    // A query that fails tells nothing: the holder is taken as alive.
    return slot_locked_elsewhere(m_fd, index) != 0;
}

void SessionSlots::lock_records(int index, int as) const noexcept
{
    uint32_t& lock = m_slots[index].records_lock;
    if (as < 0)
        as = m_own;
    TESSEL_ASSERT(as >= 0);
    uint32_t mine = uint32_t(as + 1);
    uint32_t seen = __atomic_load_n(&lock, __ATOMIC_RELAXED);
    for (int spins = 0;; ++spins) {
        // A generation that moves with every taking, so that a holder seen
        // dead is not confused with a later one of the same slot.
        uint32_t next = ((seen & ~holder_mask) + (holder_mask + 1)) | mine;
        if ((seen & holder_mask) == 0 &&
            __atomic_compare_exchange_n(&lock, &seen, next, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return;
        if ((seen & holder_mask) == 0)
            continue;
        if (spins >= 64) {
            // Its holder may have died holding it: whatever it changed lies
            // in a count change of its own, which a recount mends.
            if (!holder_alive(seen & holder_mask) &&
                __atomic_compare_exchange_n(&lock, &seen, next, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
                return;
            ::sched_yield();
        }
        seen = __atomic_load_n(&lock, __ATOMIC_RELAXED);
    }
}

void SessionSlots::forget_records_locks_of(int index) noexcept
{
    uint32_t used = used_slots();
    uint32_t holder = uint32_t(index + 1);
    for (uint32_t i = 0; i < used; ++i) {
        uint32_t seen = __atomic_load_n(&m_slots[i].records_lock, __ATOMIC_RELAXED);
        while ((seen & holder_mask) == holder &&
               !__atomic_compare_exchange_n(&m_slots[i].records_lock, &seen, seen & ~holder_mask, false,
                                            __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
        }
    }
}

void SessionSlots::unlock_records(int index) const noexcept
{
    uint32_t& lock = m_slots[index].records_lock;
    __atomic_store_n(&lock, __atomic_load_n(&lock, __ATOMIC_RELAXED) & ~holder_mask, __ATOMIC_RELEASE);
}


void SessionSlots::note_lock(uint32_t index, uint64_t version, uint32_t step) noexcept
{
    if (!m_own_slot)
        return;
    Slot& own = *m_own_slot;
    uint32_t used = own.records_used;
    Record* unused = nullptr;
    for (uint32_t i = 0; i < used; ++i) {
        Record& r = own.records[i];
        uint32_t count = load(r.count);
        if (count == 0) {
            if (!unused)
                unused = &r;
        }
        else if (r.index == index && r.version == version) {
            store(r.count, count + step);
            return;
        }
    }
    if (!unused) {
        // Pins leave enough records for the read locks a session holds at
        // once.
        TESSEL_ASSERT(used < num_records);
        unused = &own.records[used];
        store_relaxed(unused->count, uint32_t(0));
        store(own.records_used, used + 1);
    }
    store_relaxed(unused->index, index);
    store_relaxed(unused->version, version);
    store_relaxed(unused->pin, uint64_t(0));
    store(unused->count, step);
}

void SessionSlots::note_unlock(uint32_t index, uint64_t version, uint32_t step) noexcept
{
    if (!m_own_slot)
        return;
    Slot& own = *m_own_slot;
    uint32_t used = own.records_used;
    for (uint32_t i = 0; i < used; ++i) {
        Record& r = own.records[i];
        uint32_t count = load(r.count);
        if (count != 0 && r.index == index && r.version == version) {
            store(r.count, count - step);
            return;
        }
    }
}

bool SessionSlots::can_pin() noexcept
{
    if (!m_own_slot)
        return true;
    size_t pinned = 0;
    for (const Record& r : in_use(*m_own_slot)) {
        if (load(r.count) != 0 && (load(r.index) & pin_flag) != 0)
            ++pinned;
    }
    return pinned < max_pins;
}

uint64_t SessionSlots::draw_pin() noexcept
{
    uint64_t pin = 0;
    while (pin == 0)
        pin = __atomic_add_fetch(&m_header->last_pin, 1, __ATOMIC_RELAXED);
    return pin;
}

void SessionSlots::note_pin(uint32_t index, uint64_t version, uint32_t step, uint64_t pin) noexcept
{
    if (!m_own_slot)
        return;
    Slot& own = *m_own_slot;
    // Another session may take a pin off the records meanwhile.
    lock_records(m_own);
    uint32_t used = own.records_used;
    Record* unused = nullptr;
    for (uint32_t i = 0; i < used && !unused; ++i) {
        if (load(own.records[i].count) == 0)
            unused = &own.records[i];
    }
    if (!unused) {
        // can_pin() leaves room for it.
        TESSEL_ASSERT(used < num_records);
        unused = &own.records[used];
        store_relaxed(unused->count, uint32_t(0));
        store(own.records_used, used + 1);
    }
    store_relaxed(unused->index, index | pin_flag);
    store_relaxed(unused->version, version);
    store(unused->pin, pin);
    store(unused->count, step);
    unlock_records(m_own);
}

bool SessionSlots::take_pin(uint32_t index, uint64_t version, uint64_t pin, uint32_t step,
                            void (*give_back)(void*), void* context)
{
    if (!m_slots)
        return false;
    uint64_t token = process_token();
    uint32_t used = used_slots();
    uint32_t pinned = index | pin_flag;
    bool taken = false;
    // Own slot, own process, anyone: where pins are most often given back
    // first. The identity is unique, so the order decides only the time.
    for (int pass = 0; pass < 3 && !taken; ++pass) {
        for (uint32_t i = 0; i < used; ++i) {
            Slot& s = m_slots[i];
            bool own = int(i) == m_own;
            bool same_process = load(s.token) == token;
            if ((pass == 0 && !own) || (pass == 1 && (own || !same_process)) ||
                (pass == 2 && (own || same_process)))
                continue;
            if (load(s.state) != state_Joined || !find_pin_record(s, pinned, version, pin))
                continue;
            begin_change(index);
            lock_records(int(i));
            Record* r = load(s.state) == state_Joined ? find_pin_record(s, pinned, version, pin) : nullptr;
            taken = r && load(r->count) >= step;
            if (taken) {
                store(r->count, load(r->count) - step);
                give_back(context);
            }
            unlock_records(int(i));
            end_change();
            // A pin by its identity is found once at most: whether taken or
            // taken meanwhile by another, it is nowhere else.
            if (taken || pin != 0)
                break;
        }
    }
    free_lingering_without_pins();
    return taken;
}

void SessionSlots::forget_all_records() noexcept
{
    // Nobody is in the session: no live holder of a records lock is left.
    uint32_t used = used_slots();
    for (uint32_t i = 0; i < used; ++i) {
        Slot& s = m_slots[i];
        for (Record& r : in_use(s))
            store(r.count, uint32_t(0));
        uint32_t& lock = s.records_lock;
        store(lock, load(lock) & ~holder_mask);
    }
}

} // namespace tessel::_impl

namespace tessel::_impl {

void SessionSlots::note_ticket(uint32_t ticket) noexcept
{
    if (m_own >= 0)
        store(m_slots[m_own].writer_turn, ticket + 1);
}

void SessionSlots::note_turn_given_back() noexcept
{
    if (m_own >= 0)
        store(m_slots[m_own].writer_turn, uint32_t(0));
}

bool SessionSlots::pass_over_dead_turn(uint32_t ticket)
{
    bool passed = false;
    uint32_t used = used_slots();
    for (uint32_t i = 0; i < used; ++i) {
        Slot& s = m_slots[i];
        uint32_t turn = load(s.writer_turn);
        uint32_t state = load(s.state);
        if (turn == 0 || int(i) == m_own || int(i) == m_locked || state == state_Free)
            continue;
        bool this_turn = turn - 1 == ticket;
        // A turn passed over after the full wait leaves its slot gone.
        bool turn_passed = int32_t(turn - 1 - ticket) < 0;
        if (!(this_turn || (turn_passed && state == state_Gone)))
            continue;
        if (!set_lock(int(i), lock_Write, false))
            continue;
        if (load(s.writer_turn) == turn) {
            if (load(s.state) == state_Gone)
                clear(int(i));
            else
                store(s.writer_turn, uint32_t(0));
            passed |= this_turn;
        }
        set_lock(int(i), lock_Unlock, false);
    }
    return passed;
}

} // namespace tessel::_impl
