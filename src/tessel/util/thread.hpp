#ifndef TESSEL_UTIL_THREAD_HPP
#define TESSEL_UTIL_THREAD_HPP

#include <pthread.h>
#include <ctime>
#include <type_traits>

namespace tessel::util {

class UniqueLock;

// Owner of one platform mutex. Failures that leave the program unable to
// reason about its locks are fatal; only running out of resources at
// construction is an exception.
class Mutex {
public:
    Mutex();
    ~Mutex() noexcept;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() noexcept
    {
        int r = pthread_mutex_lock(&m_impl);
        if (__builtin_expect(r != 0, 0))
            lock_failed(r);
    }
    bool try_lock() noexcept;
    void unlock() noexcept;
    // In a child of fork(): a thread of the parent may have held the mutex,
    // and that thread is not in the child. The child's copy is unlocked and
    // can be destroyed again. Plain stores only.
    void forget_holders_in_child() noexcept
    {
        m_impl = PTHREAD_MUTEX_INITIALIZER;
    }

    pthread_mutex_t& native_handle() noexcept
    {
        return m_impl;
    }

    [[noreturn]] static void init_failed(int err);
    [[noreturn]] static void destroy_failed(int err) noexcept;
    [[noreturn]] static void lock_failed(int err) noexcept;

private:
    pthread_mutex_t m_impl;
};

class LockGuard {
public:
    explicit LockGuard(Mutex& m) noexcept
        : m_mutex(m)
    {
        m_mutex.lock();
    }
    ~LockGuard() noexcept
    {
        m_mutex.unlock();
    }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    Mutex& m_mutex;
    friend class CondVar;
};

class UniqueLock {
public:
    explicit UniqueLock(Mutex& m) noexcept
        : m_mutex(&m)
    {
        lock();
    }
    ~UniqueLock() noexcept
    {
        if (m_locked)
            m_mutex->unlock();
    }
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() noexcept
    {
        m_mutex->lock();
        m_locked = true;
    }
    void unlock() noexcept
    {
        m_mutex->unlock();
        m_locked = false;
    }
    bool holds_lock() const noexcept
    {
        return m_locked;
    }
    Mutex& mutex() noexcept
    {
        return *m_mutex;
    }

private:
    Mutex* m_mutex;
    bool m_locked = false;
};

// Owner of one platform condition variable, used with a `Mutex`.
class CondVar {
public:
    CondVar();
    ~CondVar() noexcept;
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

    // Called with the lock held; returns with it held.
    void wait(UniqueLock& lock) noexcept;
    // `deadline` is an absolute CLOCK_REALTIME time; null waits forever.
    // Returns false when the deadline passed.
    bool wait(UniqueLock& lock, const timespec* deadline) noexcept;

    template <class Pred, std::enable_if_t<std::is_invocable_r_v<bool, Pred&>, int> = 0>
    void wait(UniqueLock& lock, Pred pred) noexcept(noexcept(pred()))
    {
        while (!pred())
            wait(lock);
    }

    void notify() noexcept;
    void notify_all() noexcept;

    [[noreturn]] static void init_failed(int err);
    [[noreturn]] static void destroy_failed(int err) noexcept;

private:
    pthread_cond_t m_impl;
};

} // namespace tessel::util

#endif
