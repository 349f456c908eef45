#include <tessel/util/fork_gate.hpp>

#if defined(__SANITIZE_ADDRESS__)

#include <pthread.h>

namespace tessel::util {

namespace {

// Plain platform objects, so that the child can make them anew with stores
// alone: a parent thread may have held the mutex or waited on the condition
// at the fork.
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
int g_steps = 0;
int g_closers = 0;

const int g_fork_handler = [] {
    ::pthread_atfork(nullptr, nullptr, [] {
        g_mutex = PTHREAD_MUTEX_INITIALIZER;
        g_changed = PTHREAD_COND_INITIALIZER;
        g_steps = 0;
        g_closers = 0;
    });
    return 0;
}();

} // namespace

ForkGateStep::ForkGateStep() noexcept
{
    ::pthread_mutex_lock(&g_mutex);
    while (g_closers > 0)
        ::pthread_cond_wait(&g_changed, &g_mutex);
    ++g_steps;
    ::pthread_mutex_unlock(&g_mutex);
}

ForkGateStep::~ForkGateStep()
{
    ::pthread_mutex_lock(&g_mutex);
    // A child made inside the step started with none under way.
    if (g_steps > 0 && --g_steps == 0)
        ::pthread_cond_broadcast(&g_changed);
    ::pthread_mutex_unlock(&g_mutex);
}

ForkGateClosed::ForkGateClosed() noexcept
{
    ::pthread_mutex_lock(&g_mutex);
    ++g_closers;
    while (g_steps > 0)
        ::pthread_cond_wait(&g_changed, &g_mutex);
    ::pthread_mutex_unlock(&g_mutex);
}

ForkGateClosed::~ForkGateClosed()
{
    ::pthread_mutex_lock(&g_mutex);
    // In the child the gate is open already.
    if (g_closers > 0 && --g_closers == 0)
        ::pthread_cond_broadcast(&g_changed);
    ::pthread_mutex_unlock(&g_mutex);
}

} // namespace tessel::util

#endif
