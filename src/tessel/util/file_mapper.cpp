#include <tessel/util/file_mapper.hpp>

#include <tessel/util/assert.hpp>
#include <tessel/util/file.hpp>
#include <tessel/util/encrypted_file_mapping.hpp>
#include <tessel/util/fork_gate.hpp>
#include <tessel/util/basic_system_errors.hpp>
#include <tessel/util/misc_errors.hpp>
#include <tessel/util/to_string.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <regex.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

namespace tessel::util {

namespace {

// Process-wide mapping state. Made on first use (at the latest by the static
// initialiser below) and never destroyed, so that it stays valid while other
// static objects are torn down at exit.
struct MapperState {
    Mutex mutex;
    // Guarded by `mutex`. Naming the built-in layer here also links it into
    // every program that maps files.
    EncryptedMappingRegistry* registry = &encrypted_mapping_registry();
    DefaultGovernor default_governor;
    PageReclaimGovernor* governor = &default_governor;
    // Index into the registry's files where the next tick begins.
    std::size_t file_cursor = 0;
    // Written inside a tick, read without a lock.
    std::atomic<std::uint64_t> num_decrypted{0};
};

void lock_state_for_fork() noexcept;
void unlock_state_in_parent() noexcept;
void unlock_state_in_child() noexcept;

MapperState& state() noexcept
{
    // A child of fork() finds the registries whole and unlocked, whatever
    // thread of the parent held the mutex at the fork. Registered first, so
    // that the fork takes the mutex last: the other handlers' mutexes may be
    // held while a file is mapped.
    static MapperState* s = [] {
        auto made = new MapperState;
        ::pthread_atfork(&lock_state_for_fork, &unlock_state_in_parent, &unlock_state_in_child);
        return made;
    }();
    return *s;
}

std::mutex& reclaimer_mutex() noexcept;

// The reclaimer's mutex is taken under the mapping mutex, as the reclaimer
// is started.
void lock_state_for_fork() noexcept
{
    state().mutex.lock();
    reclaimer_mutex().lock();
}

void unlock_state_in_parent() noexcept
{
    reclaimer_mutex().unlock();
    state().mutex.unlock();
}

void unlock_state_in_child() noexcept
{
    if (state().registry)
        state().registry->forget_files_in_child();
    reclaimer_mutex().unlock();
    state().mutex.unlock();
}

[[maybe_unused]] MapperState& g_state_at_start = state();

// The system's description of an error number, as every message of the file layer shows it.
// Named apart from the file layer's own: the two sources may be compiled as one.
std::string describe_mapping_error(int err)
{
    return error::basic_system_error_category().message(err);
}

bool is_address_space_error(int err) noexcept
{
    return err == ENOMEM || err == EMFILE || err == EAGAIN;
}

} // namespace

Mutex& mapping_mutex() noexcept
{
    return state().mutex;
}

std::size_t round_up_to_page_size(std::size_t size) noexcept
{
    std::size_t mask = page_size() - 1;
    return (size + mask) & ~mask;
}

EncryptedMappingRegistry* set_encrypted_mapping_registry(EncryptedMappingRegistry* registry) noexcept
{
    LockGuard lock(state().mutex);
    EncryptedMappingRegistry* old = state().registry;
    state().registry = registry ? registry : &encrypted_mapping_registry();
    return old;
}

EncryptedMappingRegistry& get_encrypted_mapping_registry()
{
    EncryptedMappingRegistry* registry;
    {
        LockGuard lock(state().mutex);
        registry = state().registry;
    }
    if (!registry)
        throw std::logic_error("Encryption is not available");
    return *registry;
}

PageReclaimGovernor* set_page_reclaim_governor(PageReclaimGovernor* governor) noexcept
{
    LockGuard lock(state().mutex);
    PageReclaimGovernor* old = state().governor;
    state().governor = governor ? governor : &state().default_governor;
    return old;
}

// ---- mapping

void* map_anonymous(std::size_t size)
{
    void* addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (addr != MAP_FAILED)
        return addr;
    int err = errno;
    if (is_address_space_error(err))
        throw AddressSpaceExhausted(format("mmap() failed: %1 size: %2", describe_mapping_error(err), size));
    throw std::system_error(err, std::system_category(), format("mmap() failed (size: %1, offset is 0)", size));
}

EncryptedFileMapping* register_encrypted_mapping(void* addr, std::size_t size, FileDesc fd, std::size_t offset,
                                                 File::AccessMode access, const char* key)
{
    return get_encrypted_mapping_registry().register_mapping(addr, size, fd, offset, access, key);
}

void* mmap(FileDesc fd, std::size_t size, File::AccessMode access, std::size_t offset, const char* encryption_key,
           EncryptedFileMapping*& mapping)
{
    mapping = nullptr;
    if (encryption_key) {
        // Asked first, so that a missing layer costs no memory.
        get_encrypted_mapping_registry();
        std::size_t rounded = round_up_to_page_size(size);
        void* addr = map_anonymous(rounded);
        try {
            mapping = register_encrypted_mapping(addr, rounded, fd, offset, access, encryption_key);
        }
        catch (...) {
            ::munmap(addr, rounded);
            throw;
        }
        return addr;
    }

    int prot = PROT_READ;
    if (access == File::access_ReadWrite)
        prot |= PROT_WRITE;
    void* addr = ::mmap(nullptr, size, prot, MAP_SHARED, fd, off_t(offset));
    if (addr != MAP_FAILED)
        return addr;
    int err = errno;
    if (is_address_space_error(err))
        throw AddressSpaceExhausted(
            format("mmap() failed: %1 size: %2 offset: %3", describe_mapping_error(err), size, offset));
    throw std::system_error(err, std::system_category(),
                            format("mmap() failed (size: %1, offset: %2) on \"%3\"", size, offset,
                                   path_of_descriptor(fd)));
}

void* mmap(FileDesc fd, std::size_t size, File::AccessMode access, std::size_t offset, const char* encryption_key)
{
    EncryptedFileMapping* mapping = nullptr;
    return mmap(fd, size, access, offset, encryption_key, mapping);
}

void munmap(void* addr, std::size_t size)
{
    // Whatever goes wrong while writing back or releasing an encrypted window,
    // the range is unmapped before the failure is reported: a failure must not
    // leave the address space holding a mapping nobody owns any more.
    std::exception_ptr failure;
    {
        LockGuard lock(state().mutex);
        if (EncryptedMappingRegistry* registry = state().registry) {
            try {
                registry->unregister_mapping(addr, size);
            }
            catch (...) {
                failure = std::current_exception();
            }
        }
    }
    if (::munmap(addr, size) != 0 && !failure)
        throw std::system_error(errno, std::system_category(), "munmap() failed");
    if (failure)
        std::rethrow_exception(failure);
}

void msync(FileDesc fd, void* addr, std::size_t size)
{
    {
        LockGuard lock(state().mutex);
        if (EncryptedMappingRegistry* registry = state().registry) {
            if (registry->flush_mapping(addr, size))
                return;
        }
    }
    if (retry_interrupted([&] {
            return ::msync(addr, size, MS_SYNC);
        }) != 0) {
        int err = errno;
        if (fd < 0)
            throw std::system_error(err, std::system_category(), "msync() failed");
        throw_file_error(err, "msync()", fd);
    }
}

std::uint64_t get_num_decrypted_pages() noexcept
{
    return state().num_decrypted.load(std::memory_order_relaxed);
}

// ---- governor

DefaultGovernor::DefaultGovernor()
{
    if (const char* path = std::getenv("TESSEL_PAGE_GOVERNOR_CFG"))
        m_config_path = path;
}

std::function<std::int64_t()> DefaultGovernor::current_target_getter(std::uint64_t)
{
    if (m_countdown < 1) {
        m_countdown = 10;
        return [path = m_config_path]() -> std::int64_t {
            return read_target(path);
        };
    }
    --m_countdown;
    return [target = m_target] {
        return target;
    };
}

void DefaultGovernor::note_target(std::int64_t target)
{
    m_target = target;
}

std::int64_t DefaultGovernor::read_number_from_file(const std::string& path, const char* pattern)
{
    std::ifstream in(path);
    if (!in)
        return -1;
    std::stringstream contents;
    contents << in.rdbuf();
    std::string text = contents.str();

    // POSIX extended expressions; `^` also matches after each line feed.
    regex_t re;
    if (::regcomp(&re, pattern, REG_EXTENDED | REG_NEWLINE) != 0)
        return -1;
    regmatch_t match[2];
    bool found = ::regexec(&re, text.c_str(), 2, match, 0) == 0 && match[1].rm_so >= 0;
    ::regfree(&re);
    if (!found)
        return -1;
    std::string number = text.substr(std::size_t(match[1].rm_so), std::size_t(match[1].rm_eo - match[1].rm_so));
    return std::int64_t(std::strtol(number.c_str(), nullptr, 10));
}

std::int64_t DefaultGovernor::read_target(const std::string& config_path)
{
    return read_target(config_path, GovernorSystemFiles());
}

std::int64_t DefaultGovernor::read_target(const std::string& config_path, const GovernorSystemFiles& files)
{
    std::int64_t configured = read_number_from_file(config_path, "target ([[:digit:]]+)");
    if (configured != -1)
        return configured;

    std::int64_t total_kib = read_number_from_file(files.meminfo, "MemTotal:[[:space:]]+([[:digit:]]+) kB");
    std::int64_t limit = read_number_from_file(files.cgroup_v1_limit, "^([[:digit:]]+)");
    // A unified hierarchy writes "max" when there is no limit, which matches nothing.
    if (limit == -1)
        limit = read_number_from_file(files.cgroup_v2_max, "^([[:digit:]]+)");
    std::int64_t cache = read_number_from_file(files.cgroup_v1_stat, "cache ([[:digit:]]+)");
    if (cache == -1)
        cache = read_number_from_file(files.cgroup_v2_stat, "^file ([[:digit:]]+)");

    std::int64_t target = -1;
    if (limit != -1)
        target = limit / 4;
    if (total_kib != -1) {
        std::int64_t quarter = total_kib * 256;
        target = (target == -1) ? quarter : std::min(target, quarter);
    }
    if (target != -1 && cache != -1 && cache < target)
        target = cache;
    return target;
}

// ---- reclaimer

namespace {

struct LoadStep {
    float threshold;
    float factor;
};

// How steeply the work grows as decrypted pages exceed the target.
constexpr LoadStep load_table[] = {
    {0.5f, 0.001f}, {0.75f, 0.002f}, {0.8f, 0.003f}, {0.85f, 0.005f}, {0.9f, 0.01f},
    {0.95f, 0.03f}, {1.0f, 0.1f},    {1.5f, 0.2f},   {2.0f, 0.3f},
};

// One reclaimer thread's stop signal; the thread owns a reference so that a
// restart never hands it another thread's flag.
struct ReclaimerControl {
    std::mutex mutex;
    std::condition_variable cond;
    bool stop = false;
};

struct Reclaimer {
    std::mutex mutex;
    // Guarded by `mutex`.
    std::thread thread;
    std::shared_ptr<ReclaimerControl> control;
    pid_t owner = 0;
};

Reclaimer& reclaimer() noexcept
{
    static Reclaimer* r = new Reclaimer;
    return *r;
}

std::mutex& reclaimer_mutex() noexcept
{
    return reclaimer().mutex;
}

// The reclaimer is a background chore: it yields the processor to the
// application's own threads. Named so that it can be told apart.
void lower_reclaimer_priority() noexcept
{
    ::pthread_setname_np(::pthread_self(), "page-reclaimer");
    pid_t tid = ::gettid();
    errno = 0;
    int nice_value = ::getpriority(PRIO_PROCESS, id_t(tid));
    if (errno == 0)
        ::setpriority(PRIO_PROCESS, id_t(tid), std::min(nice_value + 10, 19));
}

void reclaimer_loop(std::shared_ptr<ReclaimerControl> control)
{
    lower_reclaimer_priority();
    std::unique_lock<std::mutex> lock(control->mutex);
    while (!control->stop) {
        lock.unlock();
        try {
            ForkGateStep step;
            reclaim_pages_tick();
        }
        catch (const std::exception& e) {
            // The next tick tries again; a background failure must not end the process.
            syslog(LOG_WARNING, "Tessel: page reclaimer tick failed: %s", e.what());
        }
        catch (...) {
            syslog(LOG_WARNING, "Tessel: page reclaimer tick failed");
        }
        lock.lock();
        control->cond.wait_for(lock, std::chrono::seconds(1), [&] {
            return control->stop;
        });
    }
}

// Stops the reclaimer at exit, before the thread object would be destroyed.
struct ReclaimerStopper {
    ~ReclaimerStopper()
    {
        stop_page_reclaimer();
    }
} g_reclaimer_stopper;

} // namespace

std::uint64_t reclaim_work(std::uint64_t decrypted_pages, std::int64_t target_pages) noexcept
{
    float t = target_pages <= 0 ? 1.0f : float(target_pages);
    float load = float(decrypted_pages) / t;
    float sum = 0;
    for (const LoadStep& step : load_table) {
        if (!(step.threshold < load))
            break;
        sum += (load - step.threshold) * step.factor;
    }
    return std::uint64_t(t * sum);
}

void reclaim_pages_tick()
{
    MapperState& s = state();
    std::uint64_t num_decrypted;
    std::function<std::int64_t()> getter;
    {
        LockGuard lock(s.mutex);
        num_decrypted = s.registry ? s.registry->count_decrypted_pages() : 0;
        s.num_decrypted.store(num_decrypted, std::memory_order_relaxed);
        getter = s.governor->current_target_getter(num_decrypted * page_size());
    }
    // The governor may read files here, which can block: not under the mutex.
    std::int64_t target = getter ? getter() : -1;

    LockGuard lock(s.mutex);
    s.governor->note_target(target);
    if (target < 0 || !s.registry)
        return;
    std::size_t num_files = s.registry->num_files();
    if (num_files == 0)
        return;
    std::uint64_t work = reclaim_work(num_decrypted, target / std::int64_t(page_size()));
    // Files removed since the last tick may leave the cursor beyond the end.
    if (s.file_cursor >= num_files)
        s.file_cursor = 0;
    if (work == 0)
        return;
    // A tick never wraps around: the next one starts again at the first file.
    // When the work runs out mid-file, the cursor stays for the scan to continue there.
    for (;;) {
        s.registry->reclaim_file(s.file_cursor, work);
        if (work == 0)
            return;
        ++s.file_cursor;
        if (s.file_cursor >= s.registry->num_files())
            return;
    }
}

void start_page_reclaimer()
{
    Reclaimer& r = reclaimer();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.thread.joinable() && r.owner == ::getpid())
        return;
    if (r.thread.joinable()) {
        // Inherited through fork: the thread does not exist in this process.
        new std::thread(std::move(r.thread));
    }
    r.control = std::make_shared<ReclaimerControl>();
    r.thread = std::thread(reclaimer_loop, r.control);
    r.owner = ::getpid();
}

bool is_page_reclaimer_running() noexcept
{
    Reclaimer& r = reclaimer();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.thread.joinable() && r.owner == ::getpid();
}

void stop_page_reclaimer() noexcept
{
    Reclaimer& r = reclaimer();
    std::thread thread;
    std::shared_ptr<ReclaimerControl> control;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (!r.thread.joinable())
            return;
        thread = std::move(r.thread);
        control = std::move(r.control);
        if (r.owner != ::getpid()) {
            // A child of fork has no such thread to join; let the handle go unused.
            new std::thread(std::move(thread));
            return;
        }
    }
    {
        std::lock_guard<std::mutex> lock(control->mutex);
        control->stop = true;
    }
    control->cond.notify_all();
    thread.join();
}

} // namespace tessel::util
