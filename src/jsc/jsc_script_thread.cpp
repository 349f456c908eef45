#include <jsc/jsc_script_thread.hpp>

#include <util/run_loop.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <pthread.h>

namespace tessel::jsc {

namespace {

// The process's one script thread and its loop.
struct ScriptThread {
    std::mutex mutex;
    // Guarded by mutex; no loop until a thread is set.
    pthread_t thread{};
    std::shared_ptr<util::RunLoop> loop;
};

ScriptThread& script_thread()
{
    // Never destroyed: a collector may finalize objects during exit.
    static ScriptThread* instance = new ScriptThread;
    return *instance;
}

// Counts the threads made the script thread, and on each thread the count at
// which it made itself so (0: never). Work asked for on the script thread,
// one request per finalized wrapper, sees by these two that it may run at
// once without taking the mutex.
std::atomic<uint64_t> g_script_thread_count{0};
thread_local uint64_t t_script_thread_count = 0;

} // unnamed namespace

void set_script_thread()
{
    auto loop = util::RunLoop::current();
    ScriptThread& st = script_thread();
    std::lock_guard<std::mutex> lock(st.mutex);
    st.thread = pthread_self();
    st.loop = std::move(loop);
    t_script_thread_count = g_script_thread_count.fetch_add(1) + 1;
}

void run_on_script_thread(void (*fn)(void*), void* arg) noexcept
{
    if (t_script_thread_count != 0 && t_script_thread_count == g_script_thread_count.load()) {
        fn(arg);
        return;
    }
    std::shared_ptr<util::RunLoop> loop;
    {
        ScriptThread& st = script_thread();
        std::lock_guard<std::mutex> lock(st.mutex);
        if (st.loop && !pthread_equal(st.thread, pthread_self()))
            loop = st.loop;
    }
    // Out of memory: running it here is the lesser harm.
    if (!loop || !loop->try_post(fn, arg))
        fn(arg);
}

} // namespace tessel::jsc
