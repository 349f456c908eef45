/*
 * Relays named events to registered handlers, and attaches the script thread of each newly set
 * bridge to the script engine. Setting a bridge invalidates the last module if it is still alive,
 * then queues the attach on the script thread. The attach waits until the previously attached
 * thread has ended or marked itself finished, and only then fetches the context and initializes
 * it. The last module and last script thread are shared across the process.
 */
#include "tessel_module.hpp"

#include <impl/tessel_coordinator.hpp>
#include <jsc/jsc_init.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace tessel::module {

namespace {

// The flag serves a thread that is done with its context but lives on. A thread that ends needs no
// flag, since the weak reference to its mark expires.
struct ThreadMark {
    std::atomic<bool> finished{false};
};

// Dies with its thread, which is how an attach learns that a thread without
// an explicit finish has ended.
std::shared_ptr<ThreadMark> current_thread_mark()
{
    thread_local auto mark = std::make_shared<ThreadMark>();
    return mark;
}

// Guards the two weak pointers below; the flag and the step counter are atomic instead.
std::mutex s_mutex;
std::weak_ptr<TesselModule> s_last_module;
std::weak_ptr<ThreadMark> s_script_thread;
std::atomic<unsigned long> s_attach_wait_steps{0};

} // namespace

void TesselModule::add_listener(const std::string& event, Handler handler)
{
    // Creates the list on first use. A handler already in it is not added again, so one event
    // calls it once.
    auto& handlers = m_event_handlers[event];
    if (std::find(handlers.begin(), handlers.end(), handler) == handlers.end())
        handlers.push_back(std::move(handler));
}

void TesselModule::remove_listener(const std::string& event, const Handler& handler)
{
    auto it = m_event_handlers.find(event);
    if (it == m_event_handlers.end())
        return;
    auto& handlers = it->second;
    handlers.erase(std::remove(handlers.begin(), handlers.end(), handler), handlers.end());
}

void TesselModule::emit_event(const std::string& event, const std::string& json)
{
    auto it = m_event_handlers.find(event);
    if (it == m_event_handlers.end())
        return;
    // A copy: handlers may change the set while it is walked.
    auto handlers = it->second;
    // A handler removed during this walk is still called; one added is first called at the next
    // event.
    for (auto& handler : handlers)
        (*handler)(json);
}

void TesselModule::set_bridge(const std::shared_ptr<Bridge>& bridge)
{
    m_bridge = bridge;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        if (auto previous = s_last_module.lock())
            previous->invalidate();
        s_last_module = weak_from_this();
    }
    if (bridge->executor() == Bridge::Executor::RemoteDebug)
        throw PlatformException("Invalid Executor", "Chrome debug mode not supported in Release builds");

    // The queued block holds neither object alive; if either is gone when it runs, nothing is
    // attached.
    std::weak_ptr<TesselModule> weak_module = weak_from_this();
    std::weak_ptr<Bridge> weak_bridge = bridge;
    bridge->run_on_script_thread([weak_module, weak_bridge] {
        auto module = weak_module.lock();
        auto bridge = weak_bridge.lock();
        if (!module || !bridge)
            return;
        // The initializer's exceptions would otherwise leave the script
        // thread's block and end the process without a word.
        try {
            attach_to_script_thread([&] {
                return bridge->script_context();
            });
        }
        catch (...) {
            bridge->attach_failed(std::current_exception());
        }
    });
}

unsigned long attach_wait_steps() noexcept
{
    return s_attach_wait_steps.load(std::memory_order_relaxed);
}

void finish_script_thread() noexcept
{
    // Pairs with the acquire load in the attach, so the next thread sees what this one wrote
    // before finishing.
    current_thread_mark()->finished.store(true, std::memory_order_release);
}

unsigned attach_to_script_thread(const std::function<JSGlobalContextRef()>& context_source)
{
    // Counts this call's sleeps. If the previous thread ends after 250 ms, the checks near 0, 100
    // and 200 ms still find it and the result is 3.
    unsigned steps = 0;
    for (;;) {
        std::shared_ptr<ThreadMark> previous;
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            previous = s_script_thread.lock();
        }
        if (!previous || previous == current_thread_mark() || previous->finished.load(std::memory_order_acquire))
            break;
        // Keeps this wait from holding the mark alive while it sleeps.
        previous.reset();
        s_attach_wait_steps.fetch_add(1, std::memory_order_relaxed);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ++steps;
    }
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        // A thread that finished with one context may serve the next.
        auto mark = current_thread_mark();
        // Without the reset, a later attach from another thread would take this one for finished
        // and not wait.
        mark->finished.store(false, std::memory_order_release);
        s_script_thread = mark;
    }
    _impl::TesselCoordinator::drop_cached_handles();
    js::initialize_in_context(context_source());
    return steps;
}

} // namespace tessel::module
