#include <tessel/util/interprocess_mutex.hpp>

#include <tessel/util/assert.hpp>

#include <map>
#include <mutex>

#include <unistd.h>

namespace tessel::util {

namespace {

// The records of this process, by lock file path. Guarded by registry_mutex().
// A record inherited through fork belongs to the parent's open description and
// is never reused by the child.
std::map<std::string, std::weak_ptr<InterprocessMutex::LockInfo>>& registry()
{
    static auto* r = new std::map<std::string, std::weak_ptr<InterprocessMutex::LockInfo>>;
    return *r;
}

Mutex& registry_mutex()
{
    static Mutex* m = new Mutex;
    return *m;
}

} // namespace

InterprocessMutex::~InterprocessMutex() noexcept
{
    release_shared_part();
}

void InterprocessMutex::set_shared_part(const std::string& base_path, const std::string& name)
{
    std::string path = base_path + "." + name + ".mx";
    LockGuard lock(registry_mutex());
    auto& records = registry();
    if (auto it = records.find(path); it != records.end()) {
        if (auto info = it->second.lock(); info && info->owner == ::getpid()) {
            m_lock_info = std::move(info);
            return;
        }
    }
    auto info = std::make_shared<LockInfo>();
    info->file.open(path, File::access_ReadWrite, File::create_IfMissing);
    info->owner = ::getpid();
    records[path] = info;
    m_lock_info = std::move(info);
}

void InterprocessMutex::release_shared_part() noexcept
{
    if (!m_lock_info)
        return;
    LockGuard lock(registry_mutex());
    std::string path = m_lock_info->file.get_path();
    m_lock_info.reset();
    auto& records = registry();
    if (auto it = records.find(path); it != records.end() && it->second.expired())
        records.erase(it);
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
