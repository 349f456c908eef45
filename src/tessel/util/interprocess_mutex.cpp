#include <tessel/util/interprocess_mutex.hpp>

#include <tessel/util/assert.hpp>

#include <map>
#include <mutex>

#include <pthread.h>

#include <unistd.h>

namespace tessel::util {

namespace {

// The records of this process by file identity, made when the first mutex
// object is and never destroyed, since mutexes may outlive static
// destruction. Guarded by its mutex.
struct Registry {
    Mutex mutex;
    std::map<File::UniqueID, std::weak_ptr<InterprocessMutex::LockInfo>> records;
};

Registry& registry()
{
    static Registry* r = new Registry;
    return *r;
}

// A child of fork() finds the records of its parent, which it never uses
// (they are its parent's: see LockInfo), but closes and destroys with the
// sessions it inherited. Their descriptions are disowned with the file
// (File::flag_DisownedInChildren); their process-local mutexes may have been
// held by threads of the parent that the child does not have.
void lock_registry_for_fork() noexcept
{
    registry().mutex.lock();
}

void unlock_registry_in_parent() noexcept
{
    registry().mutex.unlock();
}

void forget_holders_in_child() noexcept
{
    Registry& r = registry();
    for (auto& entry : r.records) {
        if (auto info = entry.second.lock())
            info->local_mutex.forget_holders_in_child();
    }
    r.mutex.unlock();
}

// Registered after the file's handlers, so that a fork takes the registry's
// mutex first: it is held while a file that children disown is opened.
void register_fork_handlers() noexcept
{
    static std::once_flag once;
    std::call_once(once, [] {
        ::pthread_atfork(&lock_registry_for_fork, &unlock_registry_in_parent, &forget_holders_in_child);
    });
}

} // namespace

InterprocessMutex::InterprocessMutex()
{
    registry();
}

InterprocessMutex::~InterprocessMutex() noexcept
{
    release_shared_part();
}

void InterprocessMutex::set_shared_part(SharedPart&, const std::string& base_path, const std::string& name)
{
    set_shared_part(base_path, name);
}

void InterprocessMutex::set_shared_part(const std::string& base_path, const std::string& name)
{
    release_shared_part();
    std::string path = base_path + "." + name + ".mx";
    Registry& r = registry();
    LockGuard lock(r.mutex);
    auto live_record = [&](const File::UniqueID& id) -> std::shared_ptr<LockInfo> {
        auto it = r.records.find(id);
        if (it == r.records.end())
            return nullptr;
        std::shared_ptr<LockInfo> info = it->second.lock();
        return info && info->owner == ::getpid() ? info : nullptr;
    };
    File::UniqueID id;
    if (File::get_unique_id_of_path(path, id)) {
        if (auto info = live_record(id)) {
            m_lock_info = std::move(info);
            return;
        }
    }
    auto info = std::make_shared<LockInfo>();
    info->file.open(path, File::access_ReadWrite, File::create_IfMissing,
                    File::flag_Truncate | File::flag_DisownedInChildren);
    register_fork_handlers();
    info->id = info->file.get_unique_id();
    info->owner = ::getpid();
    // The path may have named another file when it was looked at.
    if (auto existing = live_record(info->id)) {
        m_lock_info = std::move(existing);
        return;
    }
    r.records[info->id] = info;
    m_lock_info = std::move(info);
}

void InterprocessMutex::release_shared_part() noexcept
{
    if (!m_lock_info)
        return;
    Registry& r = registry();
    LockGuard lock(r.mutex);
    File::UniqueID id = m_lock_info->id;
    // The last holder's reset closes the file and destroys the local mutex.
    m_lock_info.reset();
    if (auto it = r.records.find(id); it != r.records.end() && it->second.expired())
        r.records.erase(it);
}

size_t InterprocessMutex::num_lock_infos()
{
    Registry& r = registry();
    LockGuard lock(r.mutex);
    size_t n = 0;
    for (const auto& entry : r.records)
        n += !entry.second.expired();
    return n;
}

void InterprocessMutex::lock()
{
    TESSEL_ASSERT(m_lock_info);
    m_lock_info->local_mutex.lock();
    try {
        m_lock_info->file.lock(true, false);
    }
    catch (...) {
        m_lock_info->local_mutex.unlock();
        throw;
    }
}

bool InterprocessMutex::try_lock()
{
    TESSEL_ASSERT(m_lock_info);
    if (!m_lock_info->local_mutex.try_lock())
        return false;
    try {
        if (m_lock_info->file.lock(true, true))
            return true;
    }
    catch (...) {
        m_lock_info->local_mutex.unlock();
        throw;
    }
    m_lock_info->local_mutex.unlock();
    return false;
}

void InterprocessMutex::unlock() noexcept
{
    m_lock_info->file.unlock();
    m_lock_info->local_mutex.unlock();
}

} // namespace tessel::util
