#ifndef TESSEL_MODULE_TESSEL_MODULE_HPP
#define TESSEL_MODULE_TESSEL_MODULE_HPP

#include <JavaScriptCore/JavaScript.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessel::module {

// An exception of the host platform: a name and a reason, as a host shows it.
class PlatformException : public std::runtime_error {
public:
    PlatformException(std::string name, std::string reason)
        : std::runtime_error(name + ": " + reason)
        , name(std::move(name))
        , reason(std::move(reason))
    {
    }
    std::string name;
    std::string reason;
};

// What the module needs of the script runtime's bridge.
class Bridge {
public:
    enum class Executor { Context, RemoteDebug };

    virtual ~Bridge() = default;
    virtual Executor executor() const = 0;
    // Runs the block later on the bridge's script thread, in order with the
    // bridge's other work there.
    virtual void run_on_script_thread(std::function<void()> block) = 0;
    // Script thread only: the bridge's script context.
    virtual JSGlobalContextRef script_context() = 0;
    // Script thread only: the attach failed; the bridge reports it as an
    // uncaught script error and ends its script thread.
    virtual void attach_failed(std::exception_ptr error) = 0;
};

// The native module "Tessel": hands each new script context to the binding,
// and relays events from scripts to native handlers. Main thread only, but
// for the attach, which runs on the bridge's script thread.
class TesselModule : public std::enable_shared_from_this<TesselModule> {
public:
    static const char* module_name() noexcept
    {
        return "Tessel";
    }

    // A handler receives a copy of the emitted object in its JSON form: script
    // values stay on the script thread.
    using Handler = std::shared_ptr<const std::function<void(const std::string& json)>>;

    // Adding a handler twice keeps the first place.
    void add_listener(const std::string& event, Handler handler);
    // An unknown event or handler is no error.
    void remove_listener(const std::string& event, const Handler& handler);
    // Calls the event's handlers in the order added; a handler may add or
    // remove handlers, which takes effect from the next emit.
    void emit_event(const std::string& event, const std::string& json);

    void invalidate() noexcept {}

    // Refuses the remote-debugging executor with PlatformException "Invalid
    // Executor"; otherwise asks the bridge to attach on its script thread.
    void set_bridge(const std::shared_ptr<Bridge>& bridge);
    std::shared_ptr<Bridge> bridge() const
    {
        return m_bridge.lock();
    }

private:
    std::map<std::string, std::vector<Handler>> m_event_handlers;
    std::weak_ptr<Bridge> m_bridge;
};

// Marks the calling thread as one that may run a script context. The mark
// lives as long as the thread; `finish` tells an attach waiting for this
// thread that it may go on before the thread has quite ended.
void finish_script_thread() noexcept;

// On the new script thread: waits, in 0.1 s steps and without limit, until the
// thread of the previous attach has finished, drops every coordinator's cached
// handles, then installs the binding in the context. Returns the number of
// steps it waited.
unsigned attach_to_script_thread(const std::function<JSGlobalContextRef()>& context_source);

// The steps that attaches of this process have waited so far, any thread:
// what waits for an attach to be waiting watches it grow, not a clock.
unsigned long attach_wait_steps() noexcept;

} // namespace tessel::module

#endif
