#ifndef TESSEL_OBJECT_STORE_UTIL_EVENT_LOOP_SIGNAL_HPP
#define TESSEL_OBJECT_STORE_UTIL_EVENT_LOOP_SIGNAL_HPP

#include <util/run_loop.hpp>

#include <memory>
#include <utility>

namespace tessel::util {

// A source on the run loop of the thread that made it: any thread may signal
// it, and the callback runs later on that thread, once per pass however many
// signals came first. Held by shared pointer, not copyable; it may be
// destroyed on any thread, and a call under way then still finishes.
template <class Callback>
class EventLoopSignal {
public:
    explicit EventLoopSignal(Callback&& callback)
        : m_run_loop(RunLoop::current())
        , m_source(std::make_shared<Source>(std::move(callback)))
    {
        m_run_loop->add_source(m_source);
    }

    EventLoopSignal(const EventLoopSignal&) = delete;
    EventLoopSignal& operator=(const EventLoopSignal&) = delete;

    ~EventLoopSignal()
    {
        m_run_loop->invalidate(*m_source);
    }

    // Any thread; never calls the callback itself.
    void notify() noexcept
    {
        m_run_loop->signal(*m_source);
    }

private:
    // The callback lives as long as the last of the signal and a pass that is
    // calling it.
    class Source final : public RunLoopSource {
    public:
        explicit Source(Callback&& callback)
            : m_callback(std::move(callback))
        {
        }

    private:
        void perform() override
        {
            m_callback();
        }

        Callback m_callback;
    };

    std::shared_ptr<RunLoop> m_run_loop;
    std::shared_ptr<Source> m_source;
};

} // namespace tessel::util

#endif
