#ifndef TESSEL_OBJECT_STORE_UTIL_EVENT_LOOP_DISPATCHER_HPP
#define TESSEL_OBJECT_STORE_UTIL_EVENT_LOOP_DISPATCHER_HPP

#include <util/event_loop_signal.hpp>

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tessel::util {

template <typename Signature>
class EventLoopDispatcher;

// A callable that runs its function on the thread that made it. Called there,
// it runs the function at once; called on any other thread, it queues copies
// of the arguments and wakes that thread's run loop, which runs the function
// with them in call order. Copies share everything. Any thread may call;
// only the owner thread runs the function, and only while its run loop runs.
template <typename... Args>
class EventLoopDispatcher<void(Args...)> {
public:
    using Function = std::function<void(Args...)>;

    // On the thread that is to run the calls.
    explicit EventLoopDispatcher(Function function)
        : m_state(std::make_shared<State>(std::move(function)))
        , m_signal(std::make_shared<Signal>(Callback{m_state}))
        , m_owner(std::this_thread::get_id())
    {
    }

    // On the owner thread, returns after the function has run, and an
    // exception it throws passes to the caller; on any other thread, returns
    // once the arguments are queued.
    void operator()(Args... args) const
    {
        if (std::this_thread::get_id() == m_owner) {
            m_state->function(std::forward<Args>(args)...);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            m_state->queue.emplace_back(std::forward<Args>(args)...);
            m_state->signal_hold = m_signal;
        }
        m_signal->notify();
    }

    // What a caller asks when it looks for the callable behind a dispatcher.
    const Function& function() const noexcept
    {
        return m_state->function;
    }

private:
    // A parameter taken by reference is queued as a copy of the value it
    // referred to when the call was made.
    using Call = std::tuple<std::decay_t<Args>...>;

    struct State;

    // Owned by the signal's run-loop source, which is destroyed once the
    // signal is gone and no pass is calling it.
    struct Callback {
        std::shared_ptr<State> state;
        void operator()() const
        {
            deliver(*state);
        }
    };
    using Signal = EventLoopSignal<Callback>;

    struct State {
        explicit State(Function f)
            : function(std::move(f))
        {
        }

        const Function function;
        std::mutex mutex;
        // Guarded by mutex.
        std::deque<Call> queue;
        // Guarded by mutex. Set whenever `queue` is not empty: it keeps the
        // signal, and through it this state, alive after the last dispatcher
        // copy is gone, until the calls queued have been delivered.
        std::shared_ptr<Signal> signal_hold;
    };

    // The owner thread's run loop, when the signal fires. The calls queued
    // when the firing starts run one after another, each taken off the queue
    // first and run without the mutex, so that the function may call in again
    // from any thread; calls queued meanwhile signalled on their own and wait
    // for the next firing. When a call throws, the ones still queued are left
    // to the next firing and the exception leaves the run loop's pass.
    static void deliver(State& state)
    {
        std::size_t due;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            due = state.queue.size();
        }
        for (; due > 0; --due) {
            std::optional<Call> call;
            {
                std::lock_guard<std::mutex> lock(state.mutex);
                // A nested pass of the run loop, from inside the function,
                // may have delivered some of them.
                if (state.queue.empty())
                    break;
                call.emplace(std::move(state.queue.front()));
                state.queue.pop_front();
            }
            try {
                std::apply(
                    [&](auto&&... stored) {
                        state.function(std::forward<Args>(stored)...);
                    },
                    std::move(*call));
            }
            catch (...) {
                if (auto signal = release_or_share_signal(state))
                    signal->notify();
                throw;
            }
        }
        release_or_share_signal(state);
    }

    // Called on the owner thread at the end of a firing: with nothing left to
    // deliver, drops the hold and gives nothing; otherwise gives the signal.
    // Dropping the hold may drop the last reference to the signal, which
    // removes the source from the run loop; the pass keeps the source, and
    // with it this state, until the firing returns.
    static std::shared_ptr<Signal> release_or_share_signal(State& state)
    {
        // Declared before the lock, so destroyed after the unlock.
        std::shared_ptr<Signal> released;
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.queue.empty()) {
            released = std::move(state.signal_hold);
            return nullptr;
        }
        return state.signal_hold;
    }

    std::shared_ptr<State> m_state;
    std::shared_ptr<Signal> m_signal;
    std::thread::id m_owner;
};

} // namespace tessel::util

#endif
