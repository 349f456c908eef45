#include <tessel/impl/session_slots.hpp>

#include <cerrno>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessel::_impl {

struct SessionSlots::Header {
    uint32_t layout;
    // Slots below this have been locked at least once; scans stop here.
    uint32_t used;
    uint8_t reserved[56];
};

namespace {

static_assert(sizeof(SessionSlots::Slot) == 256, "slots are 256 bytes");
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

int open_table(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::system_error(errno, std::system_category(), "open() of " + path + " failed");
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
        ::close(fd);
        throw std::system_error(err, std::system_category(), "ftruncate() failed");
    }
}

// Serialises the changes to pin records, which any session of the process
// may make, with the owner's leaving.
std::mutex g_pin_mutex;

} // namespace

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
    ::close(fd);
}

void SessionSlots::open(const std::string& path)
{
    close();
    int fd = open_table(path);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        throw std::system_error(err, std::system_category(), "fstat() failed");
    }
    // Made by a participant that started the session before the table was
    // reset with it: grows into an empty table.
    if (size_t(st.st_size) < table_size)
        resize(fd, off_t(table_size));
    void* map = ::mmap(nullptr, table_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        int err = errno;
        ::close(fd);
        throw std::system_error(err, std::system_category(), "mmap() failed");
    }
    m_fd = fd;
    m_map = map;
    m_header = static_cast<Header*>(map);
    m_slots = reinterpret_cast<Slot*>(static_cast<char*>(map) + header_size);
}

void SessionSlots::close() noexcept
{
    if (m_fd < 0)
        return;
    leave();
    m_locked = -1;
    ::munmap(m_map, table_size);
    // Closing the description drops every lock it holds.
    ::close(m_fd);
    m_fd = -1;
    m_map = nullptr;
    m_header = nullptr;
    m_slots = nullptr;
}

bool SessionSlots::set_lock(int index, short type, bool wait) noexcept
{
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(header_size + size_t(index) * sizeof(Slot));
    fl.l_len = 1;
    int r;
    do {
        r = ::fcntl(m_fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
    } while (r != 0 && errno == EINTR);
    return r == 0;
}

int SessionSlots::lock_unowned_slot()
{
    for (uint32_t i = 0; i < num_slots; ++i) {
        if (!set_lock(int(i), F_WRLCK, false))
            continue;
        if (load(m_slots[i].state) == state_Gone) {
            set_lock(int(i), F_UNLCK, false);
            continue;
        }
        if (load(m_header->used) <= i)
            store(m_header->used, i + 1);
        m_locked = int(i);
        return int(i);
    }
    return -1;
}

void SessionSlots::join(int index, uint32_t flags) noexcept
{
    clear(index);
    Slot& s = m_slots[index];
    s.flags = flags;
    s.pid = uint32_t(::getpid());
    store(s.state, state_Joined);
    m_own = index;
    m_locked = -1;
}

void SessionSlots::leave() noexcept
{
    if (m_own < 0)
        return;
    std::lock_guard<std::mutex> lock(g_pin_mutex);
    clear(m_own);
    set_lock(m_own, F_UNLCK, false);
    m_own = -1;
}

void SessionSlots::clear(int index) noexcept
{
    Slot& s = m_slots[index];
    store(s.state, state_Free);
    for (Record& r : s.records)
        store(r.count, uint32_t(0));
    s.flags = 0;
    s.pid = 0;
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
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(header_size + size_t(index) * sizeof(Slot));
    fl.l_len = 1;
    if (::fcntl(m_fd, F_OFD_GETLK, &fl) != 0)
        throw std::system_error(errno, std::system_category(), "fcntl(F_OFD_GETLK) failed");
    return fl.l_type == F_UNLCK;
}

bool SessionSlots::try_lock_dead(int index)
{
    // A lock of this description never conflicts with itself.
    if (index == m_own || index == m_locked || !set_lock(index, F_WRLCK, false))
        return false;
    if (load(m_slots[index].state) == state_Joined)
        return true;
    set_lock(index, F_UNLCK, false);
    return false;
}

void SessionSlots::free_dead(int index) noexcept
{
    Slot& s = m_slots[index];
    uint32_t turn = load(s.writer_turn);
    clear(index);
    if (turn != 0) {
        store(s.writer_turn, turn);
        store(s.state, state_Gone);
    }
    set_lock(index, F_UNLCK, false);
    if (index == m_locked)
        m_locked = -1;
}

uint32_t SessionSlots::take_dead_record(int index, size_t record) noexcept
{
    Record& r = m_slots[index].records[record];
    uint32_t count = load(r.count);
    store(r.count, uint32_t(0));
    return count;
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

void SessionSlots::note_lock(uint32_t index, uint64_t version, uint32_t step) noexcept
{
    if (m_own < 0)
        return;
    Record* unused = nullptr;
    for (Record& r : m_slots[m_own].records) {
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
    // With every record in use the lock goes unrecorded: should the session
    // die, it stays taken until every session has left.
    if (unused) {
        unused->index = index;
        unused->version = version;
        store(unused->count, step);
    }
}

void SessionSlots::note_unlock(uint32_t index, uint64_t version, uint32_t step) noexcept
{
    if (m_own < 0)
        return;
    for (Record& r : m_slots[m_own].records) {
        uint32_t count = load(r.count);
        if (count != 0 && r.index == index && r.version == version) {
            store(r.count, count - step);
            return;
        }
    }
}

void SessionSlots::note_pin(uint32_t index, uint64_t version, uint32_t step) noexcept
{
    if (m_own < 0)
        return;
    std::lock_guard<std::mutex> lock(g_pin_mutex);
    note_lock(index | pin_flag, version, step);
}

void SessionSlots::note_unpin(uint32_t index, uint64_t version, uint32_t step) noexcept
{
    if (!m_slots)
        return;
    std::lock_guard<std::mutex> lock(g_pin_mutex);
    auto take_off = [&](Slot& s) {
        for (Record& r : s.records) {
            uint32_t count = load(r.count);
            if (count >= step && r.index == (index | pin_flag) && r.version == version) {
                // Other sessions of the process note their own read locks
                // without the mutex, but never on a record of pins.
                __atomic_fetch_sub(&r.count, step, __ATOMIC_ACQ_REL);
                return true;
            }
        }
        return false;
    };
    if (m_own >= 0 && take_off(m_slots[m_own]))
        return;
    uint32_t pid = uint32_t(::getpid());
    uint32_t used = used_slots();
    for (uint32_t i = 0; i < used; ++i) {
        Slot& s = m_slots[i];
        if (int(i) != m_own && load(s.state) == state_Joined && load(s.pid) == pid && take_off(s))
            return;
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
        if (!set_lock(int(i), F_WRLCK, false))
            continue;
        if (load(s.writer_turn) == turn) {
            if (load(s.state) == state_Gone)
                clear(int(i));
            else
                store(s.writer_turn, uint32_t(0));
            passed |= this_turn;
        }
        set_lock(int(i), F_UNLCK, false);
    }
    return passed;
}

} // namespace tessel::_impl
