/*
 * Wraps pthread mutexes and condition variables so that every result code is checked. Failures in
 * construction become exceptions, while later ones end the process, since code that believes it
 * holds a lock cannot go on without it. EBUSY from a try and ETIMEDOUT from a wait are answers,
 * not failures. CondVar borrows the native mutex through a UniqueLock, whose own flag stays set
 * during a wait because the mutex is held again on return.
 */
#include <tessel/util/thread.hpp>

#include <tessel/util/assert.hpp>
#include <tessel/util/backtrace.hpp>

#include <cerrno>
#include <new>
#include <system_error>

namespace tessel::util {

Mutex::Mutex()
{
    // Null attributes give the default mutex kind, so a thread must not lock it again while
    // holding it.
    int r = pthread_mutex_init(&m_impl, nullptr);
    if (TESSEL_UNLIKELY(r != 0))
        init_failed(r);
}

Mutex::~Mutex() noexcept
{
    int r = pthread_mutex_destroy(&m_impl);
    if (TESSEL_UNLIKELY(r != 0))
        destroy_failed(r);
}

bool Mutex::try_lock() noexcept
{
    int r = pthread_mutex_trylock(&m_impl);
    if (r == EBUSY)
        return false;
    if (TESSEL_UNLIKELY(r != 0))
        lock_failed(r);
    return true;
}

void Mutex::unlock() noexcept
{
    int r = pthread_mutex_unlock(&m_impl);
    TESSEL_ASSERT(r == 0);
}

void Mutex::init_failed(int err)
{
    if (err == ENOMEM)
        throw ExceptionWithBacktrace<std::bad_alloc>();
    throw std::system_error(err, std::system_category(), "pthread_mutex_init() failed");
}

void Mutex::destroy_failed(int err) noexcept
{
    if (err == EBUSY)
        TESSEL_TERMINATE("Destruction of mutex in use");
    TESSEL_TERMINATE("pthread_mutex_destroy() failed");
}

// Shared by lock() and try_lock(), so a failed try is also reported under the name
// pthread_mutex_lock().
void Mutex::lock_failed(int err) noexcept
{
    switch (err) {
        case EDEADLK:
            TESSEL_TERMINATE("pthread_mutex_lock() failed: Recursive locking of mutex (deadlock)");
        case EINVAL:
            TESSEL_TERMINATE("pthread_mutex_lock() failed: Invalid mutex object provided");
        case EAGAIN:
            TESSEL_TERMINATE("pthread_mutex_lock() failed: Maximum number of recursive locks exceeded");
        default:
            TESSEL_TERMINATE("pthread_mutex_lock() failed");
    }
}

CondVar::CondVar()
{
    int r = pthread_cond_init(&m_impl, nullptr);
    if (TESSEL_UNLIKELY(r != 0))
        init_failed(r);
}

CondVar::~CondVar() noexcept
{
    int r = pthread_cond_destroy(&m_impl);
    if (TESSEL_UNLIKELY(r != 0))
        destroy_failed(r);
}

void CondVar::wait(UniqueLock& lock) noexcept
{
    // Releasing the mutex and going to sleep are one step, so a notify made under the mutex cannot
    // fall between them. The call may also return without a notify, so callers must test their
    // condition again.
    int r = pthread_cond_wait(&m_impl, &lock.mutex().native_handle());
    TESSEL_ASSERT(r == 0);
}

bool CondVar::wait(UniqueLock& lock, const timespec* deadline) noexcept
{
    if (!deadline) {
        wait(lock);
        return true;
    }
    int r = pthread_cond_timedwait(&m_impl, &lock.mutex().native_handle(), deadline);
    // After a timeout the mutex has been taken again too, so the caller holds the lock whichever
    // result it gets.
    if (r == ETIMEDOUT)
        return false;
    TESSEL_ASSERT(r == 0);
    return true;
}

void CondVar::notify() noexcept
{
    // A notify with no waiter is not remembered for a later wait.
    int r = pthread_cond_signal(&m_impl);
    TESSEL_ASSERT(r == 0);
}

void CondVar::notify_all() noexcept
{
    int r = pthread_cond_broadcast(&m_impl);
    TESSEL_ASSERT(r == 0);
}

void CondVar::init_failed(int err)
{
    if (err == ENOMEM)
        throw ExceptionWithBacktrace<std::bad_alloc>();
    throw std::system_error(err, std::system_category(), "pthread_cond_init() failed");
}

void CondVar::destroy_failed(int err) noexcept
{
    if (err == EBUSY)
        TESSEL_TERMINATE("Destruction of condition variable in use");
    TESSEL_TERMINATE("pthread_cond_destroy() failed");
}

} // namespace tessel::util
