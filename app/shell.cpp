/*
 * Plays an application's launch and its notification callbacks against recording stubs, leaving an
 * ordered trace of the steps. Launch is one fixed sequence in which the bridge creation is a real
 * call and the other steps are trace entries, two of them dependent on the platform version. Most
 * notification callbacks forward their payload under an event name to the replaceable push
 * handler. The foreground presentation query bypasses that handler and answers through its
 * completion.
 */
#include "shell.hpp"

namespace tessel::app {

namespace {

// Only the major number counts: 13.0 and 13.7 both satisfy 13.
bool at_least(PlatformVersion version, int major)
{
    return version.major >= major;
}

} // namespace

AppDelegate::AppDelegate(LaunchStubs& stubs, std::string bundle_path, std::string module_name,
                         std::function<void(const std::string&)> create_bridge)
    : m_stubs(stubs)
    , m_bundle_path(std::move(bundle_path))
    , m_module_name(std::move(module_name))
    , m_create_bridge(std::move(create_bridge))
{
    // The default handler captures this and writes through the stubs reference, so the delegate
    // must stay at its address and the stubs must outlive it. A null payload is traced as
    // "(none)".
    push_handler = [this](const char* event, const std::shared_ptr<Notification>& payload) {
        m_stubs.record(std::string("push: ") + event + " " + (payload ? payload->text : "(none)"));
    };
}

bool AppDelegate::did_finish_launching()
{
    m_has_registry_adapter = true;
    m_stubs.record("module registry adapter: made from a new module registry provider");
    m_stubs.record("bridge: made with the application delegate and the launch options, source " + source_url());
    // Runs synchronously, so anything it records lands before the root view step, and an exception
    // from it ends the launch with the trace stopping at the bridge entry.
    m_create_bridge(source_url());
    m_stubs.record("root view: module " + m_module_name + ", no initial properties, background 1 1 1 1");
    m_stubs.record("window: main screen bounds, new view controller with the root view, key and visible");
    m_stubs.record("analytics: script module registered");
    m_stubs.record("analytics: enabled");
    m_stubs.record("crashes: processed automatically");
    m_stubs.record("base class: did finish launching");
    // The two checks are cumulative: major 12 adds neither entry, 13 adds the first, and the
    // default 17 adds both.
    if (at_least(m_stubs.version(), 13))
        m_stubs.record("window: user interface style light (1)");
    if (at_least(m_stubs.version(), 14))
        m_stubs.record("date picker appearance: preferred style wheels (1)");
    m_stubs.record("splash screen: shown");
    m_stubs.record("notification centre: delegate is the application delegate");
    return true;
}

void AppDelegate::did_register_notification_settings(const std::shared_ptr<Notification>& settings)
{
    push_handler("did register notification settings", settings);
}

void AppDelegate::did_register_for_remote_notifications(const std::shared_ptr<Notification>& device_token)
{
    push_handler("did register for remote notifications", device_token);
}

void AppDelegate::did_receive_remote_notification(const std::shared_ptr<Notification>& notification,
                                                  std::function<void(int)> fetch_completion)
{
    push_handler("did receive remote notification", notification);
    // The package answers the fetch; the shell only hands the handler over.
    if (fetch_completion)
        m_stubs.record("push: fetch completion handler received");
}

void AppDelegate::did_fail_to_register_for_remote_notifications(const std::shared_ptr<Notification>& error)
{
    push_handler("did fail to register for remote notifications", error);
}

void AppDelegate::did_receive_local_notification(const std::shared_ptr<Notification>& notification)
{
    push_handler("did receive local notification", notification);
}

void AppDelegate::did_receive_notification_response(const std::shared_ptr<Notification>& response,
                                                    const std::function<void()>& completion)
{
    push_handler("did receive notification response", response);
    // Called after the handler returns, so a handler that throws leaves the response unanswered.
    // The completion must be non-empty, as calling an empty std::function throws.
    completion();
}

void AppDelegate::will_present_notification(const std::shared_ptr<Notification>&,
                                            const std::function<void(unsigned)>& completion)
{
    completion(foreground_presentation_options);
}

} // namespace tessel::app
