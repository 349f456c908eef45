#ifndef TESSEL_OBJECT_STORE_IMPL_WEAK_TESSEL_NOTIFIER_HPP
#define TESSEL_OBJECT_STORE_IMPL_WEAK_TESSEL_NOTIFIER_HPP

#include <execution_context_id.hpp>
#include <util/event_loop_signal.hpp>

#include <tessel/util/assert.hpp>

#include <memory>

namespace tessel {

class Tessel;

namespace _impl {

// The coordinator's entry for one handle: it holds the handle weakly, so the
// registry never keeps a handle alive, and owns the run-loop signal that wakes
// the handle on its thread. Guarded by the coordinator's handle mutex;
// `notify()` may come from any thread, the signal is made on the handle's.
// `Handle` is the handle class: it offers `config().execution_context` and
// `notify()`.
template <class Handle>
class BasicWeakTesselNotifier {
public:
    BasicWeakTesselNotifier(const std::shared_ptr<Handle>& tessel, bool cache, bool bind_to_context)
        : m_tessel(tessel)
        , m_execution_context(tessel->config().execution_context)
        , m_tessel_key(tessel.get())
        , m_cache(cache)
    {
        if (bind_to_context)
            m_signal = std::make_shared<Signal>(Callback{tessel});
    }

    // On the thread that is to receive the signals; once only, for an entry
    // made unbound.
    void bind_to_execution_context(AnyExecutionContextID context)
    {
        TESSEL_ASSERT(!m_signal);
        m_signal = std::make_shared<Signal>(Callback{m_tessel});
        m_execution_context = context;
    }

    // Any thread. An unbound entry ignores it.
    void notify() noexcept
    {
        if (m_signal)
            m_signal->notify();
    }

    std::shared_ptr<Handle> tessel() const noexcept
    {
        return m_tessel.lock();
    }
    // For a caller holding a lock that the handle's last release would take.
    std::weak_ptr<Handle> weak_tessel() const noexcept
    {
        return m_tessel;
    }
    bool expired() const noexcept
    {
        return m_tessel.expired();
    }
    // By address, so that an entry is recognised after its handle has died.
    bool is_for_tessel(const Handle* tessel) const noexcept
    {
        return m_tessel_key == tessel;
    }
    // The handle stays registered and notified but is never handed out again.
    void uncache() noexcept
    {
        m_cache = false;
    }
    // Whether the entry's signals go to `context`.
    bool is_bound_to(const AnyExecutionContextID& context) const noexcept
    {
        return m_signal && m_execution_context == context;
    }
    bool is_cached_for_execution_context(const AnyExecutionContextID& context) const noexcept
    {
        return m_cache && m_execution_context == context;
    }

private:
    // Runs on the handle's thread. The strong reference lasts through
    // `notify()`, which may drop the handle's last other owner.
    struct Callback {
        std::weak_ptr<Handle> tessel;

        void operator()()
        {
            if (auto strong = tessel.lock())
                strong->notify();
        }
    };
    using Signal = util::EventLoopSignal<Callback>;

    std::weak_ptr<Handle> m_tessel;
    AnyExecutionContextID m_execution_context;
    Handle* m_tessel_key;
    bool m_cache;
    std::shared_ptr<Signal> m_signal;
};

using WeakTesselNotifier = BasicWeakTesselNotifier<Tessel>;

} // namespace _impl
} // namespace tessel

#endif
