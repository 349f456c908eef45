#include <tessel/group_shared.hpp>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <sched.h>
#include <sys/time.h>
#include <unistd.h>

#include <tessel/disable_sync_to_disk.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/util/file.hpp>
#include <tessel/group_writer.hpp>
#include <tessel/impl/changeset_input_stream.hpp>
#include <tessel/impl/history.hpp>
#include <tessel/impl/transact_reverser.hpp>
#include <tessel/metrics/metrics.hpp>
#include <tessel/replication.hpp>
#include <tessel/util/file_mapper.hpp>
#include <tessel/util/misc.hpp>
#include <tessel/util/to_string.hpp>

namespace tessel {

namespace {

// "TMPDIR" as the program found it when it started.
const std::string& startup_temp_dir()
{
    static const std::string dir = [] {
        const char* value = std::getenv("TMPDIR");
        return std::string(value ? value : "");
    }();
    return dir;
}
[[maybe_unused]] const std::string& g_read_at_startup = startup_temp_dir();

// Fields of the lock file that several processes touch at once go through
// these; C++17 has no atomic reference to memory it did not construct.
template <class T>
inline T load(const T& field, int order = __ATOMIC_ACQUIRE) noexcept
{
    static_assert(__atomic_always_lock_free(sizeof(T), nullptr), "lock-free in shared memory");
    return __atomic_load_n(&field, order);
}

template <class T>
inline void store(T& field, T value, int order = __ATOMIC_RELEASE) noexcept
{
    static_assert(__atomic_always_lock_free(sizeof(T), nullptr), "lock-free in shared memory");
    __atomic_store_n(&field, value, order);
}

template <class T>
inline T fetch_add(T& field, T value, int order) noexcept
{
    return __atomic_fetch_add(&field, value, order);
}

template <class T>
inline T fetch_sub(T& field, T value, int order) noexcept
{
    return __atomic_fetch_sub(&field, value, order);
}

// A new file's name reaches the disk only with its directory.
void sync_directory_of(const std::string& path)
{
    std::string dir;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        dir = ".";
    else if (slash == 0)
        dir = "/";
    else
        dir = path.substr(0, slash);
    int fd = util::retry_interrupted([&] {
        return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    });
    if (fd < 0)
        util::throw_file_error(errno, "open() of directory", dir);
    int r;
    do {
        r = ::fsync(fd);
    } while (r != 0 && errno == EINTR);
    int err = errno;
    ::close(fd);
    if (r != 0)
        util::throw_file_error(err, "fsync() of directory", dir);
}

// A session reads and upgrades files of versions 2 to 9; version 0 only
// names an empty file.
void check_session_file_format_version(int version, ref_type top_ref, const std::string& path)
{
    bool known_version = version >= 2 && version <= 9;
    if (!known_version && !(version == 0 && top_ref == 0))
        throw InvalidDatabase(util::format("Unsupported Tessel file format version (%1)", version), path);
}

} // namespace

const std::string& SessionOptions::default_temp_dir() noexcept
{
    return startup_temp_dir();
}

// One snapshot's entry in the version ring.
struct SharedGroup::VersionEntry {
    uint64_t version;
    // A section boundary of the allocator, larger than top_ref.
    uint64_t file_size;
    uint64_t top_ref;
    // Odd: free. In use: 0 plus 2 for every read lock.
    uint32_t count;
    uint32_t next;
};
static_assert(sizeof(SharedGroup::VersionEntry) == 32, "32-byte ring entries");

// The lock file. Integers in the machine's byte order; grows by 32 entries
// at a time past its initial 1184 bytes.
struct SharedGroup::SharedInfo {
    // 1 once everything else is written, stored last with release ordering.
    uint8_t init_complete;
    uint8_t size_of_mutex;
    uint8_t size_of_condvar;
    // 1 while the header may name a snapshot that the ring does not, and
    // after a writer died in that window.
    uint8_t commit_in_critical_phase;
    uint8_t file_format_version;
    int8_t history_type;
    uint16_t shared_info_version;
    uint16_t durability;
    uint16_t reserved_10;
    // Under the control mutex, as sync_agent_present: set from the session
    // table, whose joined slots are the participants, by every join, leave
    // and release; stale only after a process died between its slot's
    // change and the store, until the next one takes the control mutex.
    uint32_t num_participants;
    uint64_t latest_version_number;   // under the control mutex
    uint64_t session_initiator_pid;
    uint64_t number_of_versions;      // under the control mutex
    uint8_t sync_agent_present;
    uint8_t reserved_41;
    uint8_t reserved_42;
    uint8_t reserved_43;
    uint16_t history_schema_version;
    uint16_t reserved_46;
    util::InterprocessMutex::SharedPart shared_writemutex;
    util::InterprocessMutex::SharedPart shared_controlmutex;
    uint8_t reserved_50[54];
    util::InterprocessCondVar::SharedPart new_commit_available;
    util::InterprocessCondVar::SharedPart pick_next_writer;
    uint32_t next_ticket;
    uint32_t next_served;
    // The ring: only the writer changes capacity, newest and oldest and the
    // entries' fields; readers change only counts.
    uint32_t ring_capacity;
    uint32_t newest;
    uint32_t oldest;
    uint32_t padding;
    VersionEntry entries[init_ring_capacity];

    // Written into a zeroed file by the participant that initialises it.
    SharedInfo(Durability d, int hist_type, int hist_schema_version) noexcept
    {
        size_of_mutex = sizeof(util::InterprocessMutex::SharedPart);
        size_of_condvar = sizeof(util::InterprocessCondVar::SharedPart);
        commit_in_critical_phase = 0;
        shared_info_version = SharedGroup::shared_info_version;
        durability = uint16_t(d);
        history_type = int8_t(hist_type);
        history_schema_version = uint16_t(hist_schema_version);
        reserved_10 = 0;
        num_participants = 0;
        session_initiator_pid = 0;
        sync_agent_present = 0;
        reserved_41 = 0;
        reserved_42 = 0;
        util::InterprocessCondVar::init_shared_part(new_commit_available);
        util::InterprocessCondVar::init_shared_part(pick_next_writer);
        next_ticket = 0;
        next_served = 0;
        ring_capacity = init_ring_capacity;
        newest = 0;
        oldest = 0;
        for (uint32_t i = 0; i < init_ring_capacity; ++i)
            entries[i] = VersionEntry{1, 0, 0, 1, i + 1};
        entries[0].count = 0;
        entries[init_ring_capacity - 1].next = 0;
    }
};

static_assert(offsetof(SharedGroup::SharedInfo, commit_in_critical_phase) == 3, "lock file layout");
static_assert(offsetof(SharedGroup::SharedInfo, history_type) == 5, "lock file layout");
static_assert(offsetof(SharedGroup::SharedInfo, shared_info_version) == 6, "lock file layout");
static_assert(offsetof(SharedGroup::SharedInfo, durability) == 8, "lock file layout");
static_assert(offsetof(SharedGroup::SharedInfo, num_participants) == 12, "lock file layout");
static_assert(offsetof(SharedGroup::SharedInfo, latest_version_number) == 16, "lock file layout");
static_assert(offsetof(SharedGroup::SharedInfo, session_initiator_pid) == 24, "lock file layout");
static_assert(offsetof(SharedGroup::SharedInfo, number_of_versions) == 32, "lock file layout");
static_assert(offsetof(SharedGroup::SharedInfo, sync_agent_present) == 40, "lock file layout");
static_assert(offsetof(SharedGroup::SharedInfo, history_schema_version) == 44, "lock file layout");
static_assert(offsetof(SharedGroup::SharedInfo, shared_writemutex) == 48, "lock file layout");
static_assert(offsetof(SharedGroup::SharedInfo, shared_controlmutex) == 49, "lock file layout");
static_assert(offsetof(SharedGroup::SharedInfo, new_commit_available) == 104, "lock file layout");
static_assert(offsetof(SharedGroup::SharedInfo, pick_next_writer) == 120, "lock file layout");
static_assert(offsetof(SharedGroup::SharedInfo, next_ticket) == 136, "lock file layout");
static_assert(offsetof(SharedGroup::SharedInfo, next_served) == 140, "lock file layout");
static_assert(offsetof(SharedGroup::SharedInfo, ring_capacity) == 144, "lock file layout");
static_assert(offsetof(SharedGroup::SharedInfo, newest) == 148, "lock file layout");
static_assert(offsetof(SharedGroup::SharedInfo, oldest) == 152, "lock file layout");
static_assert(offsetof(SharedGroup::SharedInfo, entries) == 160, "lock file layout");
static_assert(sizeof(SharedGroup::SharedInfo) == SharedGroup::init_info_size, "lock file layout");

namespace {

size_t lock_file_size(uint32_t capacity) noexcept
{
    return SharedGroup::init_info_size + size_t(capacity - SharedGroup::init_ring_capacity) * 32;
}

} // namespace

// --- Opening and closing ---

void (*SharedGroup::session_step_hook)(SessionStep) noexcept = nullptr;

namespace {

inline void reached(SharedGroup::SessionStep step) noexcept
{
    if (SharedGroup::session_step_hook)
        SharedGroup::session_step_hook(step);
}

} // namespace

SharedGroup::SharedGroup(Replication& repl, SessionOptions options)
    : m_group(Group::unattached_tag())
{
    m_group.m_is_shared = true;
    open(repl, std::move(options));
}

SharedGroup::SharedGroup(unattached_tag) noexcept
    : m_group(Group::unattached_tag())
{
    m_group.m_is_shared = true;
}

SharedGroup::~SharedGroup() noexcept
{
    do_close(false);
}

void SharedGroup::open(Replication& repl, SessionOptions options)
{
    TESSEL_ASSERT(!is_attached());
    repl.bind_session(*this);
    m_group.m_alloc.set_replication(&repl);
    open_path(repl.database_path(), false, options);
}

void SharedGroup::unmap_lock_file() noexcept
{
    m_reader_map = nullptr;
    m_reader_map_holder = util::File::Map();
    m_header_map = nullptr;
    m_header_map_holder = util::File::Map();
    m_local_max_entry = 0;
}

void SharedGroup::map_reader(uint32_t capacity)
{
    // The new mapping stands before the old one goes, so that a failure
    // leaves the session as it was.
    util::File::Map map(m_file, util::File::access_ReadWrite, lock_file_size(capacity));
    m_reader_map_holder = std::move(map);
    m_reader_map = reinterpret_cast<SharedInfo*>(m_reader_map_holder.get_addr());
    m_local_max_entry = capacity;
}

SharedGroup::VersionEntry& SharedGroup::entry(uint32_t ndx) const noexcept
{
    char* base = reinterpret_cast<char*>(m_reader_map) + offsetof(SharedInfo, entries);
    return reinterpret_cast<VersionEntry*>(base)[ndx];
}

void SharedGroup::open_path(const std::string& path, bool no_create_file, const SessionOptions& options)
{
    TESSEL_ASSERT(!is_attached());
    if (options.durability == Durability::Async)
        throw std::runtime_error("Async mode not yet supported on Windows, iOS and watchOS");

    m_db_path = path;
    m_coordination_dir = path + ".management";
    m_lockfile_path = path + ".lock";
    util::try_make_dir(m_coordination_dir);
    m_key = options.encryption_key;
    m_read_step = options.keep_newer_versions_while_reading ? pin_step + floor_step : pin_step;
    m_lockfile_prefix = m_coordination_dir + "/access_control";
    m_upgrade_callback = options.upgrade_callback;
    m_metrics.reset();
    if (options.enable_metrics)
        m_metrics = std::make_shared<metrics::Metrics>(options.metrics_buffer_size);
    m_group.set_metrics(m_metrics);

    SlabAlloc& alloc = m_group.m_alloc;
    Replication* repl = alloc.get_replication();
    int openers_history_type = repl ? int(repl->history_type()) : 0;
    int openers_history_schema_version = repl ? repl->history_schema_version() : 0;
    bool is_sync_agent = repl ? repl->is_sync_agent() : false;
    TESSEL_ASSERT_EX(openers_history_type >= -128 && openers_history_type <= 127, openers_history_type);
    TESSEL_ASSERT_EX(openers_history_schema_version >= 0 && openers_history_schema_version <= 0xFFFF,
                     openers_history_schema_version);

    int file_format_version = 0;
    int target_file_format_version = 0;
    // Known when this session starts a new one; read from the file else.
    int file_history_schema_version = -1;

    // Waits between retries are random and grow, so that openers that met a
    // foreign lock file do not retry in step.
    int retries_left = 10;
    std::minstd_rand random_gen(1);
    for (;;) {
        if (retries_left < 10) {
            if (retries_left == 9) {
                std::ifstream urandom("/dev/urandom", std::ios::binary);
                uint32_t seed = 0;
                urandom.read(reinterpret_cast<char*>(&seed), sizeof seed);
                seed %= 2147483647u;
                random_gen.seed(seed == 0 ? 1 : seed);
            }
            unsigned max_delay = unsigned(10 - retries_left) * 10;
            util::millisleep(random_gen() % max_delay);
        }

        // Its shared lock is this process's: a helper it forks must not keep
        // it after the process died.
        m_file.open(m_lockfile_path, util::File::access_ReadWrite, util::File::create_IfMissing,
                    util::File::flag_DisownedInChildren);
        bool control_locked = false;
        bool reader_registered = false;
        try {
            if (m_file.try_lock_exclusive()) {
                // Nobody is in a session: whatever the file holds is stale,
                // and so is every slot of the session table.
                _impl::SessionSlots::reset(m_lockfile_prefix + ".sessions");
                m_file.resize(0);
                m_file.prealloc(init_info_size);
                util::File::Map map(m_file, util::File::access_ReadWrite, init_info_size);
                auto info = new (map.get_addr())
                    SharedInfo(options.durability, openers_history_type, openers_history_schema_version);
                store(info->init_complete, uint8_t(1), __ATOMIC_RELEASE);
                map.unmap();
                m_file.unlock();
            }
            // Never blocks in the lock call: an initialiser holds the
            // exclusive lock only briefly.
            while (!m_file.try_lock_shared())
                sched_yield();

            uint64_t size = m_file.get_size();
            if (size == 0) {
                m_file.close();
                continue;
            }
            size_t info_size = size < init_info_size ? size_t(size) : init_info_size;
            m_header_map_holder.map(m_file, util::File::access_ReadWrite, info_size);
            m_header_map = reinterpret_cast<SharedInfo*>(m_header_map_holder.get_addr());
            SharedInfo* info = m_header_map;
            uint8_t init_complete = load(info->init_complete);
            if (init_complete == 0) {
                unmap_lock_file();
                m_file.close();
                sched_yield();
                continue;
            }
            TESSEL_ASSERT_EX(init_complete == 1, int(init_complete), m_lockfile_path);

            std::string detail;
            if (info_size < init_info_size)
                detail = util::format("Info size doesn't match, %1 %2.", info_size, init_info_size);
            else if (info->shared_info_version != shared_info_version)
                detail = util::format("Shared info version doesn't match, %1 %2.", int(info->shared_info_version),
                                      int(shared_info_version));
            else if (info->size_of_mutex != sizeof(util::InterprocessMutex::SharedPart))
                detail = util::format("Mutex size doesn't match: %1 %2.", int(info->size_of_mutex),
                                      sizeof(util::InterprocessMutex::SharedPart));
            else if (info->size_of_condvar != sizeof(util::InterprocessCondVar::SharedPart))
                detail = util::format("Condtion var size doesn't match: %1 %2.", int(info->size_of_condvar),
                                      sizeof(util::InterprocessCondVar::SharedPart));
            if (!detail.empty()) {
                if (retries_left > 0) {
                    --retries_left;
                    unmap_lock_file();
                    m_file.close();
                    continue;
                }
                throw IncompatibleLockFile(detail);
            }

            m_writemutex.set_shared_part(info->shared_writemutex, m_lockfile_prefix, "write");
            m_controlmutex.set_shared_part(info->shared_controlmutex, m_lockfile_prefix, "control");
            m_controlmutex.lock();
            control_locked = true;

            map_reader(load(info->ring_capacity));

            // A participant whose process died is none: an opener that held
            // the lock file while the last live one died, so that nobody
            // initialised it afresh, finds only such ones and starts the
            // session anew, with its own settings. The count is taken from
            // the slots, not from the lock file, whose count a process that
            // died in its open or its close left as it was.
            m_session_slots.open(m_lockfile_prefix + ".sessions");
            // Whether the session is to begin takes one live participant to
            // tell. A sync agent, of which a file has one at a time and which
            // opens it once, looks at every slot: an agent that died holds
            // the place it needs.
            if (is_sync_agent)
                release_dead_sessions(nullptr);
            else
                release_dead_until_live();
            bool begin_new_session = count_participants() == 0;
            // A joiner is judged by the session's settings before it reads a
            // byte of the file, which may be in the middle of a commit: an
            // encrypted one's blocks then need not all decrypt, which would
            // refuse it for damage instead of for the sharing.
            if (!begin_new_session) {
                if (info->durability != uint16_t(options.durability))
                    throw LogicError(LogicError::inconsistent_durability);
                if (info->history_type != openers_history_type)
                    throw LogicError(LogicError::inconsistent_history_type);
                if (info->history_schema_version != openers_history_schema_version)
                    throw LogicError(LogicError::inconsistent_history_schema_version);
                if (m_key && info->session_initiator_pid != uint64_t(::getpid())) {
                    throw std::runtime_error(path + ": Encrypted interprocess sharing is currently unsupported." +
                                             "SharedGroup has been opened by pid: " +
                                             std::to_string(info->session_initiator_pid) + ". Current pid is " +
                                             std::to_string(::getpid()) + ".");
                }
            }
            SlabAlloc::Config cfg;
            cfg.is_shared = true;
            cfg.read_only = false;
            cfg.no_create = !begin_new_session || no_create_file;
            cfg.skip_validate = !begin_new_session;
            cfg.session_initiator = begin_new_session;
            cfg.clear_file = begin_new_session && options.durability == Durability::MemoryOnly;
            cfg.disable_sync =
                options.durability == Durability::MemoryOnly || options.durability == Durability::NoSync;
            cfg.encryption_key = m_key;
            bool file_existed = util::File::exists(path);
            ref_type top_ref;
            try {
                // Only a new session's file stands still. Its top array is
                // checked here, before the attach may convert or grow the
                // file: a file refused stays as it was. The image below it is
                // read where a query needs it, so that a launch costs the
                // same whatever the file's size, after a clean close, a kill
                // or a copy alike. A joiner's file may be in a commit: its
                // header may name a snapshot in space grown after the attach
                // took the file's size, or one that later commits have since
                // written over, as nobody holds it for this opener. A joiner
                // reads only snapshots it takes from the ring, each checked
                // as a transaction attaches it.
                top_ref = alloc.attach_file(path, cfg, [&](ref_type top) {
                    check_session_file_format_version(alloc.get_committed_file_format_version(), top, path);
                    Group::check_attached_image(alloc, top, path);
                });
            }
            catch (const SlabAlloc::Retry&) {
                // Only a session's initiator grows the file to a section
                // boundary. A compaction that died after it put its file in
                // place, before it left, still counts as a participant: once
                // released, it leaves the next pass to start the session.
                release_dead_sessions(nullptr);
                m_session_slots.close();
                m_controlmutex.unlock();
                control_locked = false;
                unmap_lock_file();
                m_file.close();
                continue;
            }
            catch (const InvalidDatabase& e) {
                if (e.get_path().empty())
                    throw InvalidDatabase(e.message(), path);
                throw;
            }
            if (!file_existed && options.durability == Durability::Full && !get_disable_sync_to_disk())
                sync_directory_of(path);

            alloc.note_reader_start(this);
            reader_registered = true;

            file_format_version = alloc.get_committed_file_format_version();
            check_session_file_format_version(file_format_version, top_ref, path);
            target_file_format_version =
                Group::session_file_format_version(file_format_version, openers_history_type);

            if (begin_new_session) {
                uint64_t version;
                int stored_history_type;
                int stored_history_schema_version;
                {
                    Array top(alloc);
                    if (top_ref != 0)
                        top.init_from_ref(top_ref);
                    Group::get_version_and_history_info(top, version, stored_history_type,
                                                        stored_history_schema_version);
                }
                bool empty_file = top_ref == 0;
                switch (openers_history_type) {
                    case Replication::hist_None:
                        if (stored_history_type != Replication::hist_None)
                            throw IncompatibleHistories("Expected a Tessel without history", path);
                        break;
                    case Replication::hist_External:
                        TESSEL_TERMINATE("External histories are not supported", openers_history_type);
                    case Replication::hist_InFile:
                        if (stored_history_type != Replication::hist_None &&
                            stored_history_type != Replication::hist_InFile)
                            throw IncompatibleHistories("Expected a Tessel with no or in-tessel history", path);
                        break;
                    case Replication::hist_ClientSync:
                        if (!empty_file && stored_history_type != Replication::hist_ClientSync)
                            throw IncompatibleHistories(
                                "Expected an empty Tessel or a Tessel written by Tessel Mobile Platform", path);
                        break;
                    case Replication::hist_ServerSync:
                        if (!empty_file && stored_history_type != Replication::hist_ServerSync)
                            throw IncompatibleHistories("Expected a Tessel containing a server-side history",
                                                        path);
                        break;
                    default:
                        break;
                }
                // File content, not a fault of this program.
                if (stored_history_schema_version < 0)
                    throw InvalidDatabase(util::format("Invalid history schema version (%1)",
                                                       stored_history_schema_version),
                                          path);
                if (stored_history_schema_version > openers_history_schema_version)
                    throw IncompatibleHistories("Unexpected future history schema version", path);
                if (!empty_file && stored_history_schema_version < openers_history_schema_version &&
                    !repl->can_upgrade_history_schema(stored_history_schema_version))
                    throw IncompatibleHistories("Nonupgradable history schema", path);
                file_history_schema_version = stored_history_schema_version;
                Group::refuse_version_past_limit(version, "the snapshot version", path);

                if (repl)
                    repl->begin_session(version);
                // The lock file may have been initialised by an opener with
                // other settings that has not joined yet: the session is
                // this participant's.
                info->durability = uint16_t(options.durability);
                info->history_type = int8_t(openers_history_type);
                info->history_schema_version = uint16_t(openers_history_schema_version);
                // An opener that holds the lock file shared and has not
                // joined yet keeps it from being initialised afresh: the ring
                // is as the sessions before left it, with the read locks and
                // pins of processes that died, and versions of a file that a
                // compaction has since replaced.
                start_shared_state_afresh(version, top_ref, target_file_format_version, path);
            }
            else {
                if (info->file_format_version != target_file_format_version) {
                    throw IncompatibleLockFile(util::format("File format version deosn't match: %1 %2.",
                                                            int(info->file_format_version),
                                                            target_file_format_version));
                }
            }

            m_new_commit_available.set_shared_part(info->new_commit_available, m_lockfile_prefix, "new_commit",
                                                   options.temp_dir);
            m_pick_next_writer.set_shared_part(info->pick_next_writer, m_lockfile_prefix, "pick_writer",
                                               options.temp_dir);
            // A slot that a dead session left joined is released before it
            // is reused. A session holds nothing it has no slot to record.
            int slot;
            int from = 0;
            for (;;) {
                slot = m_session_slots.lock_unowned_slot(from);
                if (slot < 0)
                    throw std::runtime_error(path + ": Too many sessions on the file (" +
                                             std::to_string(_impl::SessionSlots::num_slots) + ")");
                if (m_session_slots.slot(slot).state != _impl::SessionSlots::state_Joined)
                    break;
                if (!release_dead_session(slot)) {
                    // A count it died changing could not be recounted yet:
                    // a later release tries again.
                    m_session_slots.unlock_slot(slot);
                    from = slot + 1;
                    continue;
                }
                // Kept while writers may wait behind its ticket.
                uint32_t served = load(info->next_served, __ATOMIC_RELAXED);
                uint32_t turn = m_session_slots.slot(slot).writer_turn;
                if (turn == 0 || int32_t(turn - 1 - served) < 0)
                    break;
                m_session_slots.free_dead(slot, served);
            }
            // A sync agent that died gave its place up above.
            if (is_sync_agent && info->sync_agent_present)
                throw MultipleSyncAgents();
            // The joined slot is the participation: a process that dies on
            // either side of the join leaves a count that the next one to
            // take the control mutex sets right.
            reached(SessionStep::before_join);
            m_session_slots.join(slot, is_sync_agent ? _impl::SessionSlots::flag_SyncAgent : 0);
            reached(SessionStep::after_join);
            count_participants();
            alloc.note_reader_end(this);
            m_controlmutex.unlock();
            break;
        }
        catch (...) {
            if (reader_registered)
                alloc.note_reader_end(this);
            if (alloc.is_attached())
                alloc.detach();
            m_new_commit_available.close();
            m_pick_next_writer.close();
            m_session_slots.close();
            if (control_locked)
                m_controlmutex.unlock();
            m_writemutex.release_shared_part();
            m_controlmutex.release_shared_part();
            unmap_lock_file();
            m_file.close();
            throw;
        }
    }

    record_transaction_metrics(transact_Ready);
    try {
        // Taken once the session has a slot to record it.
        m_read_lock.m_version = latest_snapshot_version();
        if (file_history_schema_version < 0) {
            const Group& group = begin_read();
            const Array& top = group.m_top;
            file_history_schema_version = 0;
            if (top.is_attached() && top.size() > 7) {
                TESSEL_ASSERT_3(top.size(), >=, 10);
                file_history_schema_version = int(uint64_t(top.get(9)) >> 1);
            }
            end_read();
        }
        if (file_format_version == 0) {
            m_group.set_file_format_version(target_file_format_version);
        }
        else {
            m_group.set_file_format_version(file_format_version);
            upgrade_at_open(options.allow_file_format_upgrade, target_file_format_version,
                            file_history_schema_version, openers_history_schema_version);
        }
    }
    catch (...) {
        do_close(false);
        throw;
    }
}

void SharedGroup::upgrade_at_open(bool allowed, int target_file_format_version, int current_history_schema_version,
                                  int target_history_schema_version)
{
    int current_file_format_version = m_group.get_file_format_version();
    TESSEL_ASSERT_3(current_file_format_version, <=, target_file_format_version);
    TESSEL_ASSERT_3(current_history_schema_version, <=, target_history_schema_version);
    if (current_file_format_version == target_file_format_version &&
        current_history_schema_version == target_history_schema_version)
        return;

    begin_write();
    try {
        // Another session may have upgraded since this one attached.
        int committed = m_group.get_committed_file_format_version();
        TESSEL_ASSERT_EX(committed == current_file_format_version || committed == target_file_format_version,
                         committed, current_file_format_version, target_file_format_version);
        bool upgraded = false;
        if (committed < target_file_format_version) {
            if (!allowed)
                throw FileFormatUpgradeRequired();
            m_group.upgrade_file_format(target_file_format_version);
            if (m_upgrade_callback)
                m_upgrade_callback(committed, target_file_format_version);
            upgraded = true;
        }
        else {
            m_group.set_file_format_version(target_file_format_version);
        }

        Array& top = m_group.m_top;
        int stored_history_schema_version = 0;
        if (top.is_attached() && top.size() > 7) {
            TESSEL_ASSERT_3(top.size(), >=, 10);
            stored_history_schema_version = int(uint64_t(top.get(9)) >> 1);
        }
        TESSEL_ASSERT_EX(stored_history_schema_version == current_history_schema_version ||
                             stored_history_schema_version == target_history_schema_version,
                         stored_history_schema_version, current_history_schema_version,
                         target_history_schema_version);
        if (stored_history_schema_version < target_history_schema_version) {
            if (!allowed)
                throw FileFormatUpgradeRequired();
            Replication* repl = m_group.m_alloc.get_replication();
            TESSEL_ASSERT(repl);
            repl->upgrade_history_schema(stored_history_schema_version);
            TESSEL_ASSERT_3(top.size(), >=, 10);
            TESSEL_ASSERT(top.has_refs());
            top.set(9, int64_t(target_history_schema_version) * 2 + 1);
            commit();
        }
        else if (upgraded) {
            commit();
        }
        else {
            rollback();
        }
    }
    catch (...) {
        rollback();
        throw;
    }
}

bool SharedGroup::compact(bool bump_version_number, util::Optional<const char*> output_encryption_key)
{
    if (!is_attached())
        throw std::runtime_error(m_db_path + ": compact must be done on an open/attached SharedGroup");
    if (m_transact_stage != transact_Ready)
        throw std::runtime_error(m_db_path + ": compact is not supported whithin a transaction");
    check_not_inherited();
    SharedInfo* info = m_header_map;
    Durability durability = Durability(info->durability);
    // Such a file lives only while sessions have it open: leaving it to
    // reopen the compacted copy deletes it, and the opener that follows
    // starts from a cleared file. Refused before anything is touched.
    if (durability == Durability::MemoryOnly)
        throw std::runtime_error(m_db_path + ": compact is not supported for a MemoryOnly session");
    bool sync = durability != Durability::NoSync && !get_disable_sync_to_disk();
    std::string tmp_path = m_db_path + ".tmp_compaction_space";
    const char* write_key = output_encryption_key ? *output_encryption_key : m_key;
    // The copy is of the newest snapshot published: a durable one that a
    // dead writer left unpublished goes first.
    roll_forward_crashed_commit();

    m_controlmutex.lock();
    try {
        release_dead_sessions(nullptr);
    }
    catch (...) {
        m_controlmutex.unlock();
        throw;
    }
    if (count_participants() > 1) {
        m_controlmutex.unlock();
        return false;
    }
    try {
        // Left by a compaction that died.
        util::File::try_remove(tmp_path);
        start_read(VersionID());
    }
    catch (...) {
        m_controlmutex.unlock();
        throw;
    }

    util::File file;
    try {
        file.open(tmp_path, util::File::access_ReadWrite, util::File::create_Exclusive);
        uint64_t version = load(info->latest_version_number, __ATOMIC_RELAXED) + (bump_version_number ? 1 : 0);
        Group::refuse_version_past_limit(version, "the compacted copy's version", m_db_path);
        // The write refuses a copy that does not read as a whole image:
        // damage the open could not see, which the copy carries over into a
        // clean-looking value or a form the open refuses, must not take the
        // place of the file that holds it.
        m_group.write(file, write_key, version, true);
        if (sync)
            file.sync();
    }
    catch (...) {
        file.close();
        try {
            util::File::try_remove(tmp_path);
        }
        catch (...) {
        }
        m_controlmutex.unlock();
        throw;
    }

    // The session keeps its slot and the control mutex until it stands on
    // the compacted file: were it to leave and open the file anew, an opener
    // in between would count nobody in the session and start one of its own,
    // with its own settings, beside the live session (a MemoryOnly one
    // clearing the file, and deleting it at its close). An opener waits
    // instead, then joins the session, or is refused, as beside any live one.
    // A process that dies in the swap leaves a dead participant, which the
    // next one to take the control mutex releases: with nobody left, it
    // starts the session afresh on whichever file lies in place.
    //
    // From here on the control mutex must not stay with a failed session:
    // every opener would wait for it.
    try {
        file.close();
        TESSEL_ASSERT_3(load(entry(load(info->newest)).version, __ATOMIC_RELAXED), ==,
                        load(info->latest_version_number, __ATOMIC_RELAXED));
        end_read();
        m_group.m_alloc.detach();
        util::File::move(tmp_path, m_db_path);
        if (sync)
            sync_directory_of(m_db_path);
        reached(SessionStep::compaction_moved);
        restart_on_compacted_file(write_key);
        reached(SessionStep::compaction_restarted);
    }
    catch (...) {
        try {
            util::File::try_remove(tmp_path);
        }
        catch (...) {
        }
        do_close(true);
        throw;
    }
    m_controlmutex.unlock();
    return true;
}

void SharedGroup::restart_on_compacted_file(const char* key)
{
    SlabAlloc& alloc = m_group.m_alloc;
    SharedInfo* info = m_header_map;
    Durability durability = Durability(info->durability);
    Replication* repl = alloc.get_replication();
    int history_type = repl ? int(repl->history_type()) : 0;

    SlabAlloc::Config cfg;
    cfg.is_shared = true;
    cfg.read_only = false;
    cfg.no_create = true;
    cfg.skip_validate = false;
    cfg.session_initiator = true;
    cfg.clear_file = false;
    cfg.disable_sync = durability == Durability::MemoryOnly || durability == Durability::NoSync;
    cfg.encryption_key = key;
    ref_type top_ref;
    try {
        top_ref = alloc.attach_file(m_db_path, cfg, [&](ref_type top) {
            check_session_file_format_version(alloc.get_committed_file_format_version(), top, m_db_path);
            Group::check_attached_image(alloc, top, m_db_path);
        });
    }
    catch (const InvalidDatabase& e) {
        if (e.get_path().empty())
            throw InvalidDatabase(e.message(), m_db_path);
        throw;
    }
    alloc.note_reader_start(this);
    try {
        int file_format_version = alloc.get_committed_file_format_version();
        check_session_file_format_version(file_format_version, top_ref, m_db_path);
        int target_file_format_version = Group::session_file_format_version(file_format_version, history_type);
        uint64_t version;
        int stored_history_type;
        int stored_history_schema_version;
        {
            Array top(alloc);
            if (top_ref != 0)
                top.init_from_ref(top_ref);
            Group::get_version_and_history_info(top, version, stored_history_type, stored_history_schema_version);
        }
        Group::refuse_version_past_limit(version, "the snapshot version", m_db_path);
        // The copy has the format and history schema the session kept the
        // file at; a compaction upgrades nothing.
        int history_schema_version = repl ? repl->history_schema_version() : 0;
        if ((file_format_version != 0 && file_format_version != target_file_format_version) ||
            stored_history_schema_version != history_schema_version)
            throw FileFormatUpgradeRequired();
        // Settings that openers meet: only the key may have changed.
        m_key = key;
        // The ring named snapshots of the file replaced; nobody else is in
        // the session to hold one.
        start_shared_state_afresh(version, top_ref, target_file_format_version, m_db_path);
        if (repl) {
            repl->end_session();
            repl->begin_session(version);
        }
        m_group.set_file_format_version(file_format_version == 0 ? target_file_format_version
                                                                 : file_format_version);
        // The session goes on as one opened with the default options.
        m_upgrade_callback = nullptr;
        m_metrics.reset();
        m_group.set_metrics(m_metrics);
        const std::string& temp_dir = SessionOptions::default_temp_dir();
        m_new_commit_available.close();
        m_pick_next_writer.close();
        m_new_commit_available.set_shared_part(info->new_commit_available, m_lockfile_prefix, "new_commit",
                                               temp_dir);
        m_pick_next_writer.set_shared_part(info->pick_next_writer, m_lockfile_prefix, "pick_writer", temp_dir);
        m_read_lock.m_version = version;
    }
    catch (...) {
        alloc.note_reader_end(this);
        alloc.detach();
        throw;
    }
    alloc.note_reader_end(this);
}

void SharedGroup::close() noexcept
{
    do_close(false);
}

void SharedGroup::do_close(bool control_mutex_held) noexcept
{
    if (!is_attached())
        return;
    if (m_session_slots.disowned()) {
        // Inherited across fork(): the transaction, the participation and
        // the file locks are the parent's. Only this process's own handles
        // go; closing a description that the parent shares releases none of
        // its locks.
        if (m_transact_stage != transact_Ready)
            detach_group();
        else
            m_group.detach();
        m_transact_stage = transact_Ready;
        SlabAlloc& alloc = m_group.m_alloc;
        if (alloc.is_attached())
            alloc.detach();
        m_new_commit_available.close();
        m_pick_next_writer.close();
        m_session_slots.close();
        m_writemutex.release_shared_part();
        m_controlmutex.release_shared_part();
        unmap_lock_file();
        m_file.close();
        return;
    }
    switch (m_transact_stage) {
        case transact_Ready:
            break;
        case transact_Reading:
            end_read();
            break;
        case transact_Writing:
            rollback();
            break;
    }
    m_group.detach();
    m_transact_stage = transact_Ready;

    SlabAlloc& alloc = m_group.m_alloc;
    Replication* repl = alloc.get_replication();
    SharedInfo* info = m_header_map;
    if (!control_mutex_held)
        m_controlmutex.lock();
    if (alloc.is_attached())
        alloc.detach();
    // A session whose process died is no participant: the last live one
    // ends the session, a MemoryOnly file goes with it. Whether it is the
    // last takes one live participant to tell.
    try {
        release_dead_until_live();
    }
    catch (...) {
        // What stays dead is released by the next opener.
    }
    // Counted first: a leave with pins out hands the table's mapping over to
    // the process's lingering pins. The slot is the participation: dying
    // after the leave leaves a count that the next one to take the control
    // mutex sets right.
    bool sync_agent_stays = false;
    uint32_t participants = m_session_slots.count_participants(sync_agent_stays, true);
    m_session_slots.leave();
    reached(SessionStep::after_leave);
    store_participants(participants, sync_agent_stays);
    reached(SessionStep::after_count);
    if (participants == 0) {
        if (Durability(info->durability) == Durability::MemoryOnly) {
            try {
                util::File::try_remove(m_db_path);
            }
            catch (...) {
            }
        }
        if (repl)
            repl->end_session();
    }
    m_controlmutex.unlock();
    m_new_commit_available.close();
    m_pick_next_writer.close();
    m_session_slots.close();
    unmap_lock_file();
    m_file.unlock();
    m_file.close();
}

bool SharedGroup::remove_file_if_alone()
{
    TESSEL_ASSERT(is_attached());
    if (m_transact_stage != transact_Ready)
        throw LogicError(LogicError::wrong_transactional_state);
    check_not_inherited();
    // The control mutex keeps others from joining until the session has left.
    m_controlmutex.lock();
    try {
        release_dead_sessions(nullptr);
    }
    catch (...) {
        m_controlmutex.unlock();
        throw;
    }
    if (count_participants() > 1) {
        m_controlmutex.unlock();
        return false;
    }
    try {
        util::File::try_remove(m_db_path);
    }
    catch (...) {
        m_controlmutex.unlock();
        throw;
    }
    do_close(true);
    return true;
}

// --- Read locks ---

bool SharedGroup::grow_reader_mapping(uint32_t ndx)
{
    if (ndx < m_local_max_entry)
        return false;
    uint32_t capacity = load(m_header_map->ring_capacity);
    TESSEL_ASSERT_3(ndx, <, capacity);
    map_reader(capacity);
    return true;
}

void SharedGroup::grab_read_lock(ReadLockInfo& lock, VersionID version_id, uint32_t step, uint64_t pin)
{
    lock.m_step = step;
    SharedInfo* info = m_header_map;
    // From before the count is taken until it is on the records: a session
    // dying in between leaves its releaser to recount the entry.
    struct Change {
        _impl::SessionSlots& slots;
        ~Change()
        {
            slots.end_change();
        }
    };
    if (version_id.version == std::numeric_limits<uint64_t>::max()) {
        uint32_t ndx = load(info->newest);
        m_session_slots.begin_change(ndx);
        Change change{m_session_slots};
        for (;;) {
            lock.m_ring_index = ndx;
            if (grow_reader_mapping(ndx)) {
                ndx = load(info->newest);
                m_session_slots.retarget_change(ndx);
                continue;
            }
            VersionEntry& e = entry(ndx);
            uint32_t old_count = fetch_add(e.count, step, __ATOMIC_ACQ_REL);
            if (old_count & 1) {
                // Freed since the index was read; the newest has moved on.
                fetch_sub(e.count, step, __ATOMIC_RELAXED);
                ndx = load(info->newest);
                m_session_slots.retarget_change(ndx);
                continue;
            }
            break;
        }
        note_grabbed(lock, step, pin);
    }
    else {
        if (version_id.index >= load(info->ring_capacity))
            throw BadVersion();
        lock.m_ring_index = version_id.index;
        while (grow_reader_mapping(version_id.index)) {
        }
        m_session_slots.begin_change(version_id.index);
        Change change{m_session_slots};
        VersionEntry& e = entry(version_id.index);
        uint32_t old_count = fetch_add(e.count, step, __ATOMIC_ACQ_REL);
        while (old_count & 1) {
            fetch_sub(e.count, step, __ATOMIC_RELAXED);
            // A committer examines or frees the oldest entry: its count is
            // odd before the oldest index moves on.
            if (load(info->oldest, __ATOMIC_RELAXED) != version_id.index)
                throw BadVersion();
            sched_yield();
            old_count = fetch_add(e.count, step, __ATOMIC_ACQ_REL);
        }
        if (load(e.version, __ATOMIC_RELAXED) != version_id.version) {
            fetch_sub(e.count, step, __ATOMIC_RELEASE);
            throw BadVersion();
        }
        note_grabbed(lock, step, pin);
    }
    TESSEL_ASSERT_EX(m_group.m_alloc.matches_section_boundary(size_t(lock.m_file_size)), lock.m_file_size,
                     lock.m_version, m_db_path);
    TESSEL_ASSERT_3(lock.m_top_ref, <, lock.m_file_size);
}

void SharedGroup::note_grabbed(ReadLockInfo& lock, uint32_t step, uint64_t pin) noexcept
{
    const VersionEntry& e = entry(lock.m_ring_index);
    lock.m_version = load(e.version, __ATOMIC_RELAXED);
    lock.m_top_ref = load(e.top_ref, __ATOMIC_RELAXED);
    lock.m_file_size = load(e.file_size, __ATOMIC_RELAXED);
    if (pin != 0)
        m_session_slots.note_pin(lock.m_ring_index, lock.m_version, step, pin);
    else
        m_session_slots.note_lock(lock.m_ring_index, lock.m_version, step);
}

void SharedGroup::release_read_lock(ReadLockInfo& lock) noexcept
{
    // Locks of this session lie inside its mapping.
    TESSEL_ASSERT_3(lock.m_ring_index, <, m_local_max_entry);
    m_session_slots.begin_change(lock.m_ring_index);
    m_session_slots.note_unlock(lock.m_ring_index, lock.m_version, lock.m_step);
    fetch_sub(entry(lock.m_ring_index).count, lock.m_step, __ATOMIC_RELEASE);
    m_session_slots.end_change();
}

SharedGroup::version_type SharedGroup::latest_snapshot_version()
{
    check_not_inherited();
    ReadLockInfo lock;
    grab_read_lock(lock, VersionID(), m_read_step);
    release_read_lock(lock);
    return lock.m_version;
}

bool SharedGroup::has_changed()
{
    check_not_inherited();
    roll_forward_crashed_commit();
    return latest_snapshot_version() != m_read_lock.m_version;
}

VersionID SharedGroup::pin_version()
{
    TESSEL_ASSERT(m_transact_stage != transact_Ready);
    check_not_inherited();
    // Every pin is recorded, or its process could die holding it for good.
    if (!m_session_slots.can_pin())
        throw std::runtime_error(util::format("%1: A session cannot hold more than %2 pins at once", m_db_path,
                                              _impl::SessionSlots::max_pins));
    ReadLockInfo lock;
    uint64_t pin = m_session_slots.draw_pin();
    grab_read_lock(lock, current_version_id(), pin_step, pin);
    return VersionID(lock.m_version, lock.m_ring_index, pin);
}

void SharedGroup::unpin_version(VersionID version) noexcept
{
    if (!is_attached() || m_session_slots.disowned() || version.index >= load(m_header_map->ring_capacity))
        return;
    // A pin made by another session may lie past this session's mapping.
    if (version.index >= m_local_max_entry) {
        try {
            grow_reader_mapping(version.index);
        }
        catch (...) {
            TESSEL_TERMINATE("Lock file cannot be mapped to release a pinned version", version.version,
                             version.index, m_lockfile_path);
        }
    }
    // Given back only off a record that holds it: a pin that a release or a
    // new ring has already done away with is not the entry's to lose.
    VersionEntry* e = &entry(version.index);
    auto give_back = [](void* context) {
        fetch_sub(static_cast<VersionEntry*>(context)->count, pin_step, __ATOMIC_RELEASE);
    };
    try {
        m_session_slots.take_pin(version.index, version.version, version.pin, pin_step, give_back, e);
    }
    catch (...) {
        TESSEL_TERMINATE("A pinned version cannot be given back", version.version, version.index, m_lockfile_path);
    }
}

uint64_t SharedGroup::live_version_count()
{
    check_not_inherited();
    m_controlmutex.lock();
    uint64_t count = load(m_header_map->number_of_versions, __ATOMIC_RELAXED);
    m_controlmutex.unlock();
    return count;
}

// --- Transactions ---

void SharedGroup::start_transaction(bool writable)
{
    SlabAlloc& alloc = m_group.m_alloc;
    alloc.note_reader_start(this);
    try {
        m_group.attach_shared(ref_type(m_read_lock.m_top_ref), size_t(m_read_lock.m_file_size), writable);
        if (Replication* repl = alloc.get_replication()) {
            if (_impl::History* history = repl->get_history())
                history->m_updated = false;
            repl->start_transaction(writable ? Replication::trans_Write : Replication::trans_Read,
                                    m_read_lock.m_version);
            repl->reset_selection_caches();
        }
    }
    catch (...) {
        m_group.detach();
        alloc.note_reader_end(this);
        throw;
    }
}

void SharedGroup::detach_group() noexcept
{
    m_group.detach();
    m_group.m_alloc.note_reader_end(this);
}

void SharedGroup::check_not_inherited() const
{
    // Its locks (file locks, which a child shares with its parent) and
    // counts are the parent's.
    if (m_session_slots.disowned())
        throw std::runtime_error(m_db_path + ": A session cannot be used in a child process that inherited it");
}

const Group& SharedGroup::begin_read(VersionID version)
{
    if (m_transact_stage != transact_Ready)
        throw LogicError(LogicError::wrong_transactional_state);
    check_not_inherited();
    if (version == VersionID())
        roll_forward_crashed_commit();
    return start_read(version);
}

const Group& SharedGroup::start_read(VersionID version)
{
    grab_read_lock(m_read_lock, version, m_read_step);
    try {
        start_transaction(false);
    }
    catch (...) {
        release_read_lock(m_read_lock);
        throw;
    }
    record_transaction_metrics(transact_Reading);
    return m_group;
}

bool SharedGroup::met_damage() const noexcept
{
    return m_transact_stage != transact_Ready && m_group.m_alloc.met_damage();
}

void SharedGroup::report_damage_met() const
{
    if (m_transact_stage != transact_Ready)
        m_group.m_alloc.report_damage_met();
}

void SharedGroup::end_read() noexcept
{
    if (m_transact_stage == transact_Ready)
        return;
    TESSEL_ASSERT(m_transact_stage != transact_Writing);
    TESSEL_ASSERT(m_read_lock.m_version != std::numeric_limits<uint64_t>::max());
    // A child that inherited the transaction ends only its own view of it.
    if (!m_session_slots.disowned())
        release_read_lock(m_read_lock);
    detach_group();
    // Whoever cares asked met_damage() first.
    m_group.m_alloc.forget_damage();
    record_transaction_metrics(transact_Ready);
}

bool SharedGroup::release_dead_session(int slot)
{
    give_back_dead_session(slot);
    int64_t changing = m_session_slots.dead_change(slot);
    if (changing < 0 || uint64_t(changing) >= load(m_header_map->ring_capacity))
        return true;
    std::vector<int> taken{slot};
    bool recounted = recount_entry(uint32_t(changing), taken);
    uint32_t served = load(m_header_map->next_served, __ATOMIC_RELAXED);
    for (int other : taken) {
        if (other == slot)
            continue;
        if (recounted)
            m_session_slots.free_dead(other, served);
        else
            m_session_slots.unlock_slot(other);
    }
    return recounted;
}

void SharedGroup::give_back_dead_session(int slot)
{
    SharedInfo* info = m_header_map;
    m_session_slots.forget_records_locks_of(slot);
    // Its pins go with its read locks: nobody else holds them. The records
    // lock is never held while the lock file is mapped: an entry past the
    // mapping waits for the next pass, with the ring mapped whole.
    struct Context {
        SharedGroup& sg;
        bool past_mapping;
    } context{*this, true};
    auto give_back = [](void* c, uint32_t ndx, uint64_t version, uint32_t held) {
        Context& context = *static_cast<Context*>(c);
        SharedGroup& sg = context.sg;
        if (ndx >= load(sg.m_header_map->ring_capacity))
            return true;
        if (ndx >= sg.m_local_max_entry) {
            context.past_mapping = true;
            return false;
        }
        VersionEntry& e = sg.entry(ndx);
        // A record never claims more than the entry holds; should the two
        // disagree, the locks stay rather than free a snapshot in use.
        uint32_t count = load(e.count);
        do {
            if ((count & 1) != 0 || count < held || load(e.version, __ATOMIC_RELAXED) != version)
                return true;
        } while (!__atomic_compare_exchange_n(&e.count, &count, count - held, false, __ATOMIC_RELEASE,
                                              __ATOMIC_ACQUIRE));
        return true;
    };
    while (context.past_mapping) {
        uint32_t capacity = load(info->ring_capacity);
        grow_reader_mapping(capacity - 1);
        context.past_mapping = false;
        m_session_slots.take_dead_records(slot, give_back, &context);
    }
    if (m_session_slots.take_dead_participant(slot))
        count_participants();
}

uint32_t SharedGroup::count_participants() noexcept
{
    bool sync_agent = false;
    uint32_t participants = m_session_slots.count_participants(sync_agent);
    store_participants(participants, sync_agent);
    return participants;
}

void SharedGroup::store_participants(uint32_t participants, bool sync_agent) noexcept
{
    SharedInfo* info = m_header_map;
    store(info->num_participants, participants, __ATOMIC_RELAXED);
    info->sync_agent_present = sync_agent ? 1 : 0;
}

bool SharedGroup::recount_entry(uint32_t ndx, std::vector<int>& taken)
{
    using Slots = _impl::SessionSlots;
    grow_reader_mapping(ndx);
    VersionEntry& e = entry(ndx);
    // A view of the counts and the records that no live session changed
    // from the first look at the slots' change counters to the last.
    std::vector<uint32_t> seen;
    for (int attempt = 0; attempt < 2000; ++attempt) {
        if (attempt > 0)
            sched_yield();
        uint32_t used = m_session_slots.used_slots();
        seen.assign(used, 0);
        bool busy = false;
        for (uint32_t i = 0; i < used && !busy; ++i) {
            const Slots::Slot& s = m_session_slots.slot(int(i));
            seen[i] = load(s.change);
            if ((seen[i] & 1) == 0 || load(s.state) != Slots::state_Joined)
                continue;
            if (std::find(taken.begin(), taken.end(), int(i)) != taken.end())
                continue;
            // A live session changing a count, or one that died changing
            // one; those that died on this entry are released first.
            if (!m_session_slots.looks_dead(int(i))) {
                busy = true;
            }
            else if (load(s.change_entry) == ndx) {
                // Its change is this one: the recount covers it.
                if (m_session_slots.try_lock_dead(int(i))) {
                    taken.push_back(int(i));
                    give_back_dead_session(int(i));
                }
                busy = true;
            }
        }
        if (busy)
            continue;
        uint32_t count = load(e.count);
        uint64_t version = load(e.version, __ATOMIC_RELAXED);
        uint32_t sum = 0;
        for (uint32_t i = 0; i < used; ++i) {
            const Slots::Slot& s = m_session_slots.slot(int(i));
            for (size_t k = 0; k < m_session_slots.records_in_use(int(i)); ++k) {
                const Slots::Record& r = s.records[k];
                uint32_t held = load(r.count);
                if (held != 0 && (load(r.index, __ATOMIC_RELAXED) & ~Slots::pin_flag) == ndx &&
                    load(r.version, __ATOMIC_RELAXED) == version)
                    sum += held;
            }
        }
        bool stable = load(e.count) == count;
        for (uint32_t i = 0; i < used && stable; ++i)
            stable = load(m_session_slots.slot(int(i)).change) == seen[i];
        if (!stable)
            continue;
        // Odd: free, and nobody holds it.
        uint32_t target = (count & 1) != 0 ? 1 : sum;
        if (count == target ||
            __atomic_compare_exchange_n(&e.count, &count, target, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return true;
    }
    return false;
}

size_t SharedGroup::release_dead_sessions(const VersionID* holding)
{
    if (!m_session_slots.is_open())
        return 0;
    size_t released = 0;
    uint32_t used = m_session_slots.used_slots();
    for (uint32_t i = 0; i < used; ++i) {
        if (holding && !slot_holds(int(i), *holding))
            continue;
        if (!m_session_slots.looks_dead(int(i)) || !m_session_slots.try_lock_dead(int(i)))
            continue;
        if (!release_dead_session(int(i))) {
            m_session_slots.unlock_slot(int(i));
            continue;
        }
        m_session_slots.free_dead(int(i), load(m_header_map->next_served, __ATOMIC_RELAXED));
        ++released;
    }
    return released;
}

bool SharedGroup::release_dead_until_live()
{
    if (!m_session_slots.is_open())
        return false;
    uint32_t used = m_session_slots.used_slots();
    if (used == 0)
        return false;
    uint32_t from = m_session_slots.look_from() % used;
    for (uint32_t k = 0; k < used; ++k) {
        uint32_t i = (from + k) % used;
        if (!m_session_slots.is_other_participant(int(i)))
            continue;
        // A slot whose lock this description cannot take is kept by a live
        // session, or by one that is being released under the control
        // mutex, which nobody else holds now.
        if (!m_session_slots.looks_dead(int(i)) || !m_session_slots.try_lock_dead(int(i))) {
            m_session_slots.set_look_from(i + 1);
            return true;
        }
        if (!release_dead_session(int(i))) {
            // Still a participant, dead: the session goes on with it until
            // a later release can recount what it died changing.
            m_session_slots.unlock_slot(int(i));
            continue;
        }
        m_session_slots.free_dead(int(i), load(m_header_map->next_served, __ATOMIC_RELAXED));
    }
    return false;
}

bool SharedGroup::slot_holds(int slot, const VersionID& version) const noexcept
{
    const _impl::SessionSlots::Slot& s = m_session_slots.slot(slot);
    // Died changing the entry's count: it may hold it unrecorded.
    if (m_session_slots.dead_change(slot) == int64_t(version.index))
        return true;
    for (size_t k = 0; k < m_session_slots.records_in_use(slot); ++k) {
        const _impl::SessionSlots::Record& r = s.records[k];
        if (load(r.count, __ATOMIC_RELAXED) != 0 && (r.index & ~_impl::SessionSlots::pin_flag) == version.index &&
            r.version == version.version)
            return true;
    }
    return false;
}

bool SharedGroup::dead_session_holds(const VersionID& version) const
{
    if (!m_session_slots.is_open())
        return false;
    uint32_t used = m_session_slots.used_slots();
    for (uint32_t i = 0; i < used; ++i) {
        if (slot_holds(int(i), version) && m_session_slots.looks_dead(int(i)))
            return true;
    }
    return false;
}

void SharedGroup::acquire_write_lock()
{
    SharedInfo* info = m_header_map;
    uint32_t my_ticket = fetch_add(info->next_ticket, uint32_t(1), __ATOMIC_RELAXED);
    m_session_slots.note_ticket(my_ticket);
    try {
        m_writemutex.lock();
    }
    catch (...) {
        m_session_slots.note_turn_given_back();
        throw;
    }
    // Writers that have to wait take turns by ticket. A writer known to have
    // died with its ticket is passed over at once, any other after at most
    // 500 ms.
    auto pass_over_the_dead = [&] {
        for (;;) {
            uint32_t served = load(info->next_served, __ATOMIC_RELAXED);
            if (int32_t(my_ticket - served) <= 0 || !m_session_slots.pass_over_dead_turn(served))
                return;
            store(info->next_served, served + 1, __ATOMIC_RELAXED);
        }
    };
    try {
        pass_over_the_dead();
    }
    catch (...) {
        m_session_slots.note_turn_given_back();
        m_writemutex.unlock();
        throw;
    }
    if (int32_t(my_ticket - load(info->next_served, __ATOMIC_RELAXED)) > 0) {
        struct timeval now;
        ::gettimeofday(&now, nullptr);
        struct timespec deadline;
        deadline.tv_sec = now.tv_sec;
        deadline.tv_nsec = long(now.tv_usec) * 1000 + 500000000;
        if (deadline.tv_nsec >= 1000000000) {
            deadline.tv_nsec -= 1000000000;
            deadline.tv_sec += 1;
        }
        do {
            // Wakes now and then to look for a turn holder that died.
            struct timespec wake;
            wake.tv_sec = now.tv_sec;
            wake.tv_nsec = long(now.tv_usec) * 1000 + 50000000;
            if (wake.tv_nsec >= 1000000000) {
                wake.tv_nsec -= 1000000000;
                wake.tv_sec += 1;
            }
            if (wake.tv_sec > deadline.tv_sec || (wake.tv_sec == deadline.tv_sec && wake.tv_nsec > deadline.tv_nsec))
                wake = deadline;
            try {
                m_pick_next_writer.wait(m_writemutex, &wake);
                pass_over_the_dead();
            }
            catch (...) {
                m_session_slots.note_turn_given_back();
                m_writemutex.unlock();
                throw;
            }
            ::gettimeofday(&now, nullptr);
            if (deadline.tv_sec < now.tv_sec ||
                (deadline.tv_sec == now.tv_sec && deadline.tv_nsec < long(now.tv_usec) * 1000))
                break;
        } while (int32_t(my_ticket - load(info->next_served, __ATOMIC_RELAXED)) > 0);
    }
    store(info->next_served, my_ticket, __ATOMIC_RELAXED);
    check_crashed_commit();
}

void SharedGroup::release_write_lock() noexcept
{
    SharedInfo* info = m_header_map;
    // The turn passes on before the slot forgets it: a writer dying in
    // between leaves a turn that has passed on its slot, which its release
    // drops. The other way round, it would leave the turn with nobody, and
    // the next writer would wait the full pass-over time for it.
    fetch_add(info->next_served, uint32_t(1), __ATOMIC_RELAXED);
    m_session_slots.note_turn_given_back();
    m_pick_next_writer.notify_all();
    m_writemutex.unlock();
}

void SharedGroup::check_crashed_commit()
{
    if (load(m_header_map->commit_in_critical_phase) != 0) {
        try {
            if (recover_crashed_commit())
                return;
        }
        catch (...) {
            m_session_slots.note_turn_given_back();
            m_writemutex.unlock();
            throw;
        }
        m_session_slots.note_turn_given_back();
        m_writemutex.unlock();
        throw std::runtime_error("Crash of other process detected, session restart required");
    }
}

void SharedGroup::roll_forward_crashed_commit()
{
    if (load(m_header_map->commit_in_critical_phase) == 0)
        return;
    // A writer holding the lock is in its own commit, or found the mark when
    // it took the lock and has published what it named. Taken past the
    // tickets, briefly, as by try_begin_write.
    if (!m_writemutex.try_lock())
        return;
    try {
        // Without it, the next writer refuses to go on; the reader reads
        // the newest snapshot published.
        if (load(m_header_map->commit_in_critical_phase) != 0)
            recover_crashed_commit();
    }
    catch (...) {
        m_writemutex.unlock();
        throw;
    }
    m_writemutex.unlock();
}

Group& SharedGroup::begin_write()
{
    TESSEL_ASSERT(m_transact_stage == transact_Ready);
    check_not_inherited();
    acquire_write_lock();
    start_write_under_lock();
    return m_group;
}

void SharedGroup::start_write_under_lock()
{
    try {
        grab_read_lock(m_read_lock, VersionID(), m_read_step);
        try {
            start_transaction(true);
        }
        catch (...) {
            release_read_lock(m_read_lock);
            throw;
        }
    }
    catch (...) {
        release_write_lock();
        throw;
    }
    record_transaction_metrics(transact_Writing);
}

bool SharedGroup::try_begin_write(Group*& group)
{
    if (m_transact_stage != transact_Ready)
        throw LogicError(LogicError::wrong_transactional_state);
    check_not_inherited();
    if (!m_writemutex.try_lock())
        return false;
    check_crashed_commit();
    start_write_under_lock();
    group = &m_group;
    return true;
}

SharedGroup::version_type SharedGroup::commit()
{
    if (m_transact_stage != transact_Writing)
        throw LogicError(LogicError::wrong_transactional_state);
    check_not_inherited();
    TESSEL_ASSERT(m_group.is_attached());
    refuse_commit_after_damage(false);
    version_type new_version = commit_new_version();

    // Taken under the write lock: the newest snapshot is the one just made.
    ReadLockInfo lock;
    grab_read_lock(lock, VersionID(), m_read_step);
    release_read_lock(lock);

    release_write_lock();
    try {
        m_group.m_alloc.reset_free_space_tracking();
    }
    catch (...) {
        // Reset again when the next transaction attaches.
    }
    TESSEL_ASSERT(m_read_lock.m_version != std::numeric_limits<uint64_t>::max());
    release_read_lock(m_read_lock);
    detach_group();
    m_read_lock = lock;
    record_transaction_metrics(transact_Ready);
    return new_version;
}

void SharedGroup::refuse_commit_after_damage(bool keep_reading)
{
    // Nothing of the change reached the file: it lives in the slabs until
    // the commit writer runs, so rolling back leaves the file as it was.
    // Going on reading starts the next transaction, which forgets the mark:
    // the refusal is taken before.
    SlabAlloc& alloc = m_group.m_alloc;
    std::exception_ptr refusal;
    try {
        m_group.refuse_links_past_rows();
        alloc.refuse_if_damage_met();
    }
    catch (const InvalidDatabase&) {
        refusal = std::current_exception();
    }
    if (!refusal)
        return;
    if (keep_reading)
        rollback_after_damage();
    else
        rollback();
    std::rethrow_exception(refusal);
}

SharedGroup::version_type SharedGroup::commit_or_roll_back_after_damage()
{
    try {
        return commit_new_version();
    }
    catch (const InvalidDatabase&) {
        // The commit writer met damage the transaction's reads had not (a
        // block that does not decrypt): refused before the header named
        // anything it wrote, so the file is as it was.
        std::exception_ptr refusal = std::current_exception();
        rollback_after_damage();
        std::rethrow_exception(refusal);
    }
}

void SharedGroup::rollback() noexcept
{
    if (m_transact_stage == transact_Ready)
        return;
    TESSEL_ASSERT(m_transact_stage == transact_Writing);
    TESSEL_ASSERT(m_read_lock.m_version != std::numeric_limits<uint64_t>::max());
    // A child that inherited the transaction ends only its own view of it.
    if (!m_session_slots.disowned()) {
        release_write_lock();
        release_read_lock(m_read_lock);
    }
    detach_group();
    if (Replication* repl = m_group.m_alloc.get_replication())
        repl->abort_transaction();
    record_transaction_metrics(transact_Ready);
}

// --- Continuous transactions ---

_impl::History& SharedGroup::history_for_continuous_transaction()
{
    Replication* repl = m_group.m_alloc.get_replication();
    _impl::History* history = repl ? repl->get_history() : nullptr;
    if (!history)
        throw LogicError(LogicError::no_history_information);
    return *history;
}

void SharedGroup::abandon_transaction(ReadLockInfo* new_lock) noexcept
{
    // Accessors that were half moved must never read rows of either
    // snapshot: detached, they say so.
    detach_group();
    if (new_lock)
        release_read_lock(*new_lock);
    release_read_lock(m_read_lock);
    record_transaction_metrics(transact_Ready);
}

bool SharedGroup::return_to_read_snapshot() noexcept
{
    // The caller's accessors were half moved: none may read either
    // snapshot. The group, attached again, builds new ones on request.
    m_group.detach();
    try {
        m_group.attach(ref_type(m_read_lock.m_top_ref), false);
    }
    catch (...) {
        m_group.detach();
        return false;
    }
    m_group.m_alloc.bump_storage_version();
    m_group.m_alloc.bump_content_version();
    return true;
}

bool SharedGroup::advance_read_instance(void* observer, ObserveFunc observe, VersionID version,
                                        _impl::History& history)
{
    ReadLockInfo new_lock;
    grab_read_lock(new_lock, version, m_read_step);
    TESSEL_ASSERT_3(new_lock.m_version, >=, m_read_lock.m_version);
    if (new_lock.m_version == m_read_lock.m_version) {
        release_read_lock(new_lock);
        return false;
    }
    SlabAlloc& alloc = m_group.m_alloc;
    try {
        alloc.update_reader_view(size_t(new_lock.m_file_size));
        ref_type history_ref = 0;
        if (new_lock.m_top_ref != 0) {
            Array top(alloc);
            top.init_from_ref(ref_type(new_lock.m_top_ref));
            if (top.size() > 7) {
                if (top.size() < 10)
                    alloc.refuse_damage("the top array has part of the history slots");
                history_ref = top.checked_ref(8);
            }
        }
        history.attach_changesets(history_ref, new_lock.m_version);
        m_group.refuse_tables_at_odds_with_themselves(ref_type(new_lock.m_top_ref));
        if (observe) {
            _impl::ChangesetInputStream logs(history, m_read_lock.m_version, new_lock.m_version);
            observe(observer, logs);
        }
    }
    catch (...) {
        release_read_lock(new_lock);
        throw;
    }
    try {
        _impl::ChangesetInputStream logs(history, m_read_lock.m_version, new_lock.m_version);
        m_group.advance_to_snapshot(ref_type(new_lock.m_top_ref), size_t(new_lock.m_file_size), logs);
    }
    catch (const InvalidDatabase&) {
        // The snapshot's damage, met where the checks before the move could
        // not see it: the transaction reads on at its snapshot, through
        // accessors built anew.
        if (!return_to_read_snapshot())
            abandon_transaction(&new_lock);
        else
            release_read_lock(new_lock);
        throw;
    }
    catch (...) {
        abandon_transaction(&new_lock);
        throw;
    }
    release_read_lock(m_read_lock);
    m_read_lock = new_lock;
    return true;
}

void SharedGroup::do_advance_read(void* observer, ObserveFunc observe, VersionID version)
{
    if (m_transact_stage != transact_Reading)
        throw LogicError(LogicError::wrong_transactional_state);
    check_not_inherited();
    if (version.version < m_read_lock.m_version)
        throw LogicError(LogicError::bad_version_number);
    _impl::History& history = history_for_continuous_transaction();
    // Reported, the damage is forgotten: the next advance moves on, and a
    // later change that meets none is not refused.
    SlabAlloc& alloc = m_group.m_alloc;
    alloc.report_damage_met();
    if (version == VersionID())
        roll_forward_crashed_commit();
    bool updated = advance_read_instance(observer, observe, version, history);
    history.m_updated = updated;
    Replication* repl = alloc.get_replication();
    repl->start_transaction(Replication::trans_Read, m_read_lock.m_version);
    repl->reset_selection_caches();
}

void SharedGroup::do_promote_read_to_write(void* observer, ObserveFunc observe)
{
    if (m_transact_stage != transact_Reading)
        throw LogicError(LogicError::wrong_transactional_state);
    check_not_inherited();
    _impl::History& history = history_for_continuous_transaction();
    // A write transaction keeps what it met until it ends: damage the read
    // met is reported first, the transaction left reading.
    SlabAlloc& alloc = m_group.m_alloc;
    alloc.report_damage_met();
    acquire_write_lock();
    try {
        bool updated = advance_read_instance(observer, observe, VersionID(), history);
        Replication* repl = alloc.get_replication();
        TESSEL_ASSERT(repl);
        history.m_updated = updated;
        repl->start_transaction(Replication::trans_Write, m_read_lock.m_version);
        repl->reset_selection_caches();
        if (!m_group.m_top.is_attached())
            m_group.create_empty_group();
    }
    catch (...) {
        release_write_lock();
        throw;
    }
    record_transaction_metrics(transact_Writing);
}

SharedGroup::version_type SharedGroup::commit_keep_reading()
{
    if (m_transact_stage != transact_Writing)
        throw LogicError(LogicError::wrong_transactional_state);
    check_not_inherited();
    TESSEL_ASSERT(m_group.is_attached());
    // Refused, the transaction reads on the snapshot it began from.
    refuse_commit_after_damage(true);
    version_type new_version = commit_or_roll_back_after_damage();

    // Under the write lock the newest snapshot is the one just committed.
    ReadLockInfo lock;
    grab_read_lock(lock, VersionID(), m_read_step);
    release_read_lock(m_read_lock);
    m_read_lock = lock;
    release_write_lock();

    SlabAlloc& alloc = m_group.m_alloc;
    try {
        alloc.reset_free_space_tracking();
        m_group.remap_and_update_refs(ref_type(m_read_lock.m_top_ref), size_t(m_read_lock.m_file_size));
        if (Replication* repl = alloc.get_replication()) {
            if (_impl::History* history = repl->get_history())
                history->m_updated = false;
            repl->start_transaction(Replication::trans_Read, m_read_lock.m_version);
            repl->reset_selection_caches();
        }
    }
    catch (...) {
        // The commit stands; the accessors cannot follow it.
        abandon_transaction(nullptr);
        throw;
    }
    record_transaction_metrics(transact_Reading);
    return new_version;
}

void SharedGroup::do_rollback_and_continue_as_read(void* observer, ObserveFunc observe)
{
    if (m_transact_stage != transact_Writing)
        throw LogicError(LogicError::wrong_transactional_state);
    check_not_inherited();
    _impl::History& history = history_for_continuous_transaction();
    Replication* repl = m_group.m_alloc.get_replication();
    if (m_group.m_alloc.met_damage() || m_group.m_alloc.accessors_out_of_step()) {
        rollback_after_damage();
        return;
    }

    BinaryData uncommitted = history.uncommitted_log();
    // Only an observer reads the values the write set.
    _impl::TransactReverser reverser(observe != nullptr);
    {
        _impl::SimpleNoCopyInputStream in(uncommitted.data(), uncommitted.size());
        _impl::TransactLogParser parser;
        parser.parse(in, reverser);
    }
    BinaryData reversed = reverser.reversed_log();
    if (observe && reversed.size() != 0) {
        _impl::SimpleNoCopyInputStream in(reversed.data(), reversed.size());
        observe(observer, in);
    }

    try {
        m_group.m_alloc.reset_free_space_tracking();
        BinaryData accessor_log = reverser.accessor_log();
        _impl::SimpleNoCopyInputStream in(accessor_log.data(), accessor_log.size());
        m_group.advance_to_snapshot(ref_type(m_read_lock.m_top_ref), size_t(m_read_lock.m_file_size), in);
    }
    catch (...) {
        abandon_transaction(nullptr);
        release_write_lock();
        repl->abort_transaction();
        throw;
    }
    release_write_lock();
    repl->abort_transaction();
    repl->start_transaction(Replication::trans_Read, m_read_lock.m_version);
    repl->reset_selection_caches();
    record_transaction_metrics(transact_Reading);
}

// Nothing of a write that met damage reached the file, and the group goes
// back to the snapshot the write began from, as after a cancelled write:
// the accessors follow the write's log backwards, so those of rows the
// write did not create stay attached, and every table accessor is read
// afresh from the snapshot, since a change the damage cut short may have
// changed nodes it never logged. A change cut short while it moved
// accessors leaves them out of step with the log: then the tables the
// write changed lose their rows' accessors and read the snapshot afresh,
// and the others stay as they were. Only when that cannot be (the write
// changed the group's tables or a table's columns, or the replay found the
// accessors out of step with the snapshot after all) are all accessors
// detached and the group attached afresh. Either way the transaction reads
// on, its mark forgotten.
void SharedGroup::rollback_after_damage()
{
    SlabAlloc& alloc = m_group.m_alloc;
    Replication* repl = alloc.get_replication();
    _impl::History* history = repl ? repl->get_history() : nullptr;
    ref_type top_ref = ref_type(m_read_lock.m_top_ref);
    size_t file_size = size_t(m_read_lock.m_file_size);
    bool out_of_step = alloc.accessors_out_of_step();
    bool kept = false;
    if (history && !out_of_step) {
        try {
            BinaryData uncommitted = history->uncommitted_log();
            _impl::TransactReverser reverser(false);
            {
                _impl::SimpleNoCopyInputStream in(uncommitted.data(), uncommitted.size());
                _impl::TransactLogParser parser;
                parser.parse(in, reverser);
            }
            forget_damage_met();
            alloc.reset_free_space_tracking();
            for (Table* table : m_group.m_table_accessors) {
                if (table) {
                    table->set_mark(true);
                    table->mark_all_columns();
                }
            }
            BinaryData accessor_log = reverser.accessor_log();
            _impl::SimpleNoCopyInputStream in(accessor_log.data(), accessor_log.size());
            m_group.advance_to_snapshot(top_ref, file_size, in);
            kept = true;
        }
        catch (...) {
            // Half moved by the replay: none is trusted.
        }
    }
    else if (out_of_step) {
        // What the accessors hold of tables the write left alone is still
        // the snapshot's.
        try {
            forget_damage_met();
            alloc.reset_free_space_tracking();
            kept = m_group.return_to_snapshot_keeping_tables(top_ref, file_size);
        }
        catch (...) {
        }
    }
    if (kept) {
        release_write_lock();
        if (repl) {
            repl->abort_transaction();
            // A commit the writer refused may have added its log to the
            // history's accessors, over nodes now gone.
            if (history)
                history->m_updated = false;
            repl->start_transaction(Replication::trans_Read, m_read_lock.m_version);
            repl->reset_selection_caches();
        }
        record_transaction_metrics(transact_Reading);
        return;
    }
    detach_group();
    release_write_lock();
    if (repl)
        repl->abort_transaction();
    forget_damage_met();
    try {
        start_transaction(false);
    }
    catch (...) {
        release_read_lock(m_read_lock);
        record_transaction_metrics(transact_Ready);
        throw;
    }
    record_transaction_metrics(transact_Reading);
}

void SharedGroup::forget_damage_met() noexcept
{
    SlabAlloc& alloc = m_group.m_alloc;
    alloc.forget_damage();
    alloc.forget_accessors_out_of_step();
}

SharedGroup::version_type SharedGroup::commit_new_version()
{
    TESSEL_ASSERT(m_transact_stage == transact_Writing);
    version_type current_version = m_read_lock.m_version;
    version_type new_version;
    if (m_metrics)
        m_group.update_num_objects();
    if (Replication* repl = m_group.m_alloc.get_replication()) {
        new_version = repl->prepare_commit(current_version);
        try {
            write_and_publish(new_version);
        }
        catch (...) {
            repl->abort_transaction();
            throw;
        }
        repl->finalize_commit();
    }
    else {
        new_version = current_version + 1;
        write_and_publish(new_version);
    }
    return new_version;
}

void SharedGroup::record_transaction_metrics(TransactStage stage) noexcept
{
    TransactStage previous = m_transact_stage;
    m_transact_stage = stage;
    // Only a write transaction keeps the damage mark once reported.
    m_group.m_alloc.keep_damage_until_end(stage == transact_Writing);
    if (!m_metrics)
        return;
    try {
        uint64_t free_space = m_free_space;
        uint64_t disk_size = m_used_space + m_free_space;
        uint64_t objects = m_group.get_total_objects();
        // Read without the control mutex, which a compaction holds here. A
        // child of fork() has no mapping of the lock file, whatever the
        // pointer says.
        uint64_t versions = m_header_map && !m_session_slots.disowned()
                                ? load(m_header_map->number_of_versions, __ATOMIC_RELAXED)
                                : 0;
        uint64_t pages = util::get_num_decrypted_pages();
        switch (stage) {
            case transact_Reading:
                if (previous == transact_Writing)
                    m_metrics->end_write_measurement(disk_size, free_space, objects, versions, pages);
                m_metrics->begin_read_measurement();
                break;
            case transact_Writing:
                if (previous == transact_Reading)
                    m_metrics->end_read_measurement(disk_size, free_space, objects, versions, pages);
                m_metrics->begin_write_measurement();
                break;
            case transact_Ready:
                m_metrics->end_read_measurement(disk_size, free_space, objects, versions, pages);
                m_metrics->end_write_measurement(disk_size, free_space, objects, versions, pages);
                break;
        }
    }
    catch (...) {
    }
}

void SharedGroup::set_commit_in_progress(bool value) noexcept
{
    store(m_header_map->commit_in_critical_phase, uint8_t(value), __ATOMIC_RELEASE);
}

void SharedGroup::start_shared_state_afresh(uint64_t version, ref_type top_ref, int file_format_version,
                                            const std::string& path)
{
    SharedInfo* info = m_header_map;
    SlabAlloc& alloc = m_group.m_alloc;
    info->session_initiator_pid = m_key ? uint64_t(::getpid()) : 0;
    info->file_format_version = uint8_t(file_format_version);
    store(info->number_of_versions, uint64_t(1), __ATOMIC_RELAXED);
    store(info->latest_version_number, version, __ATOMIC_RELAXED);
    size_t file_size = alloc.get_baseline();
    TESSEL_ASSERT_EX(alloc.matches_section_boundary(file_size), file_size, path);
    reset_ring(version, file_size, top_ref);
    // Pins that processes kept after their sessions left name entries of the
    // ring as it was.
    m_session_slots.forget_all_records();
}

void SharedGroup::reset_ring(uint64_t version, uint64_t file_size, uint64_t top_ref) noexcept
{
    SharedInfo* info = m_header_map;
    uint32_t capacity = m_local_max_entry;
    for (uint32_t i = 0; i < capacity; ++i) {
        VersionEntry& e = entry(i);
        store(e.version, uint64_t(1), __ATOMIC_RELAXED);
        store(e.file_size, uint64_t(0), __ATOMIC_RELAXED);
        store(e.top_ref, uint64_t(0), __ATOMIC_RELAXED);
        store(e.count, uint32_t(1), __ATOMIC_RELAXED);
        store(e.next, i + 1 == capacity ? uint32_t(0) : i + 1, __ATOMIC_RELAXED);
    }
    store(info->oldest, uint32_t(0), __ATOMIC_RELAXED);
    VersionEntry& newest = entry(0);
    store(newest.version, version, __ATOMIC_RELAXED);
    store(newest.file_size, file_size, __ATOMIC_RELAXED);
    store(newest.top_ref, top_ref, __ATOMIC_RELAXED);
    store(newest.count, uint32_t(0), __ATOMIC_RELEASE);
    store(info->newest, uint32_t(0), __ATOMIC_RELEASE);
    // The file's header names the snapshot the ring now holds.
    set_commit_in_progress(false);
}

void SharedGroup::grow_ring()
{
    SharedInfo* info = m_header_map;
    uint32_t capacity = load(info->ring_capacity);
    uint32_t new_capacity = capacity + init_ring_capacity;
    m_file.prealloc(lock_file_size(new_capacity));
    map_reader(new_capacity);
    for (uint32_t i = capacity; i < new_capacity; ++i) {
        VersionEntry& e = entry(i);
        store(e.version, uint64_t(1), __ATOMIC_RELAXED);
        store(e.file_size, uint64_t(0), __ATOMIC_RELAXED);
        store(e.top_ref, uint64_t(0), __ATOMIC_RELAXED);
        store(e.count, uint32_t(1), __ATOMIC_RELAXED);
        store(e.next, i + 1, __ATOMIC_RELAXED);
    }
    store(entry(new_capacity - 1).next, load(info->oldest, __ATOMIC_RELAXED), __ATOMIC_RELAXED);
    // The capacity before the link: a writer dying in between leaves free
    // entries outside the cycle, not a link past the ring's end.
    store(info->ring_capacity, new_capacity, __ATOMIC_RELEASE);
    store(entry(load(info->newest, __ATOMIC_RELAXED)).next, capacity, __ATOMIC_RELEASE);
}

bool SharedGroup::release_dead_holders(const VersionID& pinned)
{
    if (!dead_session_holds(pinned))
        return false;
    std::lock_guard<util::InterprocessMutex> lock(m_controlmutex);
    return release_dead_sessions(&pinned) != 0;
}

uint32_t SharedGroup::free_unread_versions(std::vector<std::pair<version_type, ref_type>>& live)
{
    // Called with the write lock held. Claiming an entry only when its count
    // is exactly 0 never shows a reader a transient count.
    auto claim = [](VersionEntry& e) {
        uint32_t expected = 0;
        if (__atomic_compare_exchange_n(&e.count, &expected, uint32_t(1), false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED))
            return true;
        // Odd: a writer freed it and died before it unlinked it. Even: it has
        // readers.
        return (expected & 1) != 0;
    };
    SharedInfo* info = m_header_map;
    uint32_t oldest = load(info->oldest, __ATOMIC_RELAXED);
    uint32_t newest = load(info->newest, __ATOMIC_RELAXED);
    while (oldest != newest) {
        if (!claim(entry(oldest))) {
            // Readers hold it; if one of them is a dead session, release it
            // and look again.
            if (!release_dead_holders(VersionID(load(entry(oldest).version, __ATOMIC_RELAXED), oldest)))
                break;
            continue;
        }
        oldest = load(entry(oldest).next, __ATOMIC_RELAXED);
        store(info->oldest, oldest, __ATOMIC_RELEASE);
    }
    // The entries between the oldest and the newest that nobody reads go
    // too, so that the space only they reached can be reused while an older
    // snapshot is still read; but none newer than a lock that keeps the newer
    // versions. A freed entry is unlinked, then put right after the newest,
    // where the next commit takes its entry from; a writer dying in between
    // loses the entry, not the ring.
    live.clear();
    bool keep_newer = false;
    uint32_t prev = oldest;
    while (prev != newest) {
        VersionEntry& p = entry(prev);
        live.emplace_back(load(p.version, __ATOMIC_RELAXED), ref_type(load(p.top_ref, __ATOMIC_RELAXED)));
        keep_newer = keep_newer || load(p.count, __ATOMIC_ACQUIRE) >= floor_step;
        uint32_t ndx = load(p.next, __ATOMIC_RELAXED);
        while (!keep_newer && ndx != newest &&
               (claim(entry(ndx)) ||
                (release_dead_holders(VersionID(load(entry(ndx).version, __ATOMIC_RELAXED), ndx)) &&
                 claim(entry(ndx))))) {
            VersionEntry& e = entry(ndx);
            uint32_t after = load(e.next, __ATOMIC_RELAXED);
            store(p.next, after, __ATOMIC_RELAXED);
            store(e.next, load(entry(newest).next, __ATOMIC_RELAXED), __ATOMIC_RELAXED);
            store(entry(newest).next, ndx, __ATOMIC_RELAXED);
            ndx = after;
        }
        prev = ndx;
    }
    const VersionEntry& n = entry(newest);
    live.emplace_back(load(n.version, __ATOMIC_RELAXED), ref_type(load(n.top_ref, __ATOMIC_RELAXED)));
    return oldest;
}

void SharedGroup::write_and_publish(version_type new_version)
{
    // A node that read as zeros because its block did not decrypt would be
    // written back as zeros: refused before anything reaches the file.
    m_group.m_alloc.throw_if_decryption_failed();
    Group::refuse_version_past_limit(new_version, "the new snapshot version", m_db_path);
    SharedInfo* info = m_header_map;
    grow_reader_mapping(load(info->ring_capacity) - 1);

    std::vector<std::pair<version_type, ref_type>> live;
    uint32_t oldest = free_unread_versions(live);
    uint32_t newest = load(info->newest, __ATOMIC_RELAXED);
    version_type oldest_version = load(entry(oldest).version, __ATOMIC_RELAXED);

    Replication* repl = m_group.m_alloc.get_replication();
    if (repl) {
        if (_impl::History* history = repl->get_history())
            history->discard_up_to(oldest_version);
    }
    TESSEL_ASSERT(m_group.m_top.is_attached());
    TESSEL_ASSERT_3(oldest_version, <=, new_version);

    // The ring grows before anything reaches the file: failing here leaves
    // the file and the ring as they were.
    if (load(entry(newest).next, __ATOMIC_RELAXED) == oldest)
        grow_ring();
    uint32_t new_ndx = load(entry(newest).next, __ATOMIC_RELAXED);

    Durability durability = Durability(info->durability);
    ref_type new_top_ref;
    uint64_t new_file_size;
    {
        GroupWriter writer(m_group, durability);
        writer.set_versions(new_version, oldest_version);
        writer.set_live_snapshots(std::move(live));
        try {
            std::unique_ptr<metrics::MetricTimer> timer = metrics::Metrics::time_write(m_group);
            new_top_ref = writer.write_group();
            // A node the writer read to copy it may have come from a block
            // that did not decrypt, or a ref it followed led to no node.
            m_group.m_alloc.refuse_if_damage_met();
        }
        catch (...) {
            writer.discard_unwritten();
            throw;
        }
        m_free_space = writer.get_free_space_size();
        m_locked_space = writer.get_locked_space_size();
        new_file_size = writer.get_file_size();
        m_used_space = new_file_size - m_free_space;
        // The entry is filled while it is still free, which readers never
        // take: should this writer die after the flip, the next one finds in
        // it the snapshot the header names and publishes it.
        TESSEL_ASSERT_EX(m_group.m_alloc.matches_section_boundary(size_t(new_file_size)), new_file_size,
                         m_db_path);
        TESSEL_ASSERT_3(uint64_t(new_top_ref), <, new_file_size);
        TESSEL_ASSERT_3(new_ndx, !=, oldest);
        VersionEntry& e = entry(new_ndx);
        store(e.top_ref, uint64_t(new_top_ref), __ATOMIC_RELAXED);
        store(e.version, new_version, __ATOMIC_RELAXED);
        store(e.file_size, new_file_size, __ATOMIC_RELAXED);
        if (durability != Durability::MemoryOnly) {
            // Once the selector flips, the header names a snapshot the ring
            // lacks: a writer dying then leaves the next one to publish it
            // before it may write over that snapshot's space. A writer dying
            // before leaves nodes in space no snapshot names, and the next
            // writer simply goes on.
            GroupWriter::BeforeFlip mark;
            mark.call = [](void* sg) { static_cast<SharedGroup*>(sg)->set_commit_in_progress(true); };
            mark.context = this;
            try {
                std::unique_ptr<metrics::MetricTimer> timer = metrics::Metrics::time_fsync(m_group);
                writer.commit(new_top_ref, mark);
            }
            catch (...) {
                if (!writer.header_flipped()) {
                    writer.discard_unwritten();
                    set_commit_in_progress(false);
                }
                throw;
            }
        }
        // Ends with the windows: an encrypted window reaches the file when
        // it goes.
    }
    set_commit_in_progress(true);
    publish(new_ndx);
}

void SharedGroup::publish(uint32_t ndx)
{
    SharedInfo* info = m_header_map;
    VersionEntry& e = entry(ndx);
    // Fields first, then the count, then the index: a reader that obtains
    // the entry sees its fields. Readers that try the free entry add and
    // take back 2, which leaves its parity: odd until it is given up here,
    // or by a writer that died before it could store the index.
    if ((load(e.count, __ATOMIC_RELAXED) & 1) != 0)
        fetch_sub(e.count, uint32_t(1), __ATOMIC_RELEASE);
    store(info->newest, ndx, __ATOMIC_RELEASE);
    set_commit_in_progress(false);

    uint64_t new_version = load(e.version, __ATOMIC_RELAXED);
    uint64_t oldest_version = load(entry(load(info->oldest, __ATOMIC_RELAXED)).version, __ATOMIC_RELAXED);
    m_controlmutex.lock();
    store(info->number_of_versions, new_version - oldest_version + 1, __ATOMIC_RELAXED);
    store(info->latest_version_number, new_version, __ATOMIC_RELAXED);
    m_new_commit_available.notify_all();
    m_controlmutex.unlock();
}

bool SharedGroup::recover_crashed_commit()
{
    SharedInfo* info = m_header_map;
    // An encrypted header cannot be read beside the allocator's mapping.
    if (m_key)
        return false;
    grow_reader_mapping(load(info->ring_capacity) - 1);
    uint32_t newest = load(info->newest, __ATOMIC_RELAXED);
    uint32_t next = load(entry(newest).next, __ATOMIC_RELAXED);
    const VersionEntry& n = entry(newest);
    const VersionEntry& e = entry(next);
    uint64_t e_version = load(e.version, __ATOMIC_RELAXED);
    uint64_t e_top_ref = load(e.top_ref, __ATOMIC_RELAXED);
    uint64_t e_file_size = load(e.file_size, __ATOMIC_RELAXED);
    bool e_filled = e_version > load(n.version, __ATOMIC_RELAXED) && e_top_ref < e_file_size &&
                    m_group.m_alloc.matches_section_boundary(size_t(e_file_size));
    Durability durability = Durability(info->durability);
    if (durability == Durability::MemoryOnly) {
        // No header: the snapshot exists for others only once its count
        // was given up, which is the last step before the index.
        if (e_filled && (load(e.count) & 1) == 0)
            publish(next);
        else
            set_commit_in_progress(false);
        return true;
    }
    util::File& file = m_group.m_alloc.get_file();
    SlabAlloc::Header header;
    if (file.read_at(0, reinterpret_cast<char*>(&header), sizeof header) != sizeof header)
        return false;
    uint64_t named = header.m_top_ref[header.m_flags & 1];
    if (named == load(n.top_ref, __ATOMIC_RELAXED)) {
        // Died before the flip, or after the publication.
        set_commit_in_progress(false);
        return true;
    }
    if (!e_filled || named != e_top_ref)
        return false;
    // The writer may have died before the flip reached the disk.
    if (durability == Durability::Full && !get_disable_sync_to_disk())
        file.sync();
    publish(next);
    return true;
}

} // namespace tessel
