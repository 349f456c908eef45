#ifndef TESSEL_APP_SHELL_HPP
#define TESSEL_APP_SHELL_HPP

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessel::app {

struct PlatformVersion {
    int major = 17;
    int minor = 0;
};

// The host's stand-ins for the window system, the analytics and crash
// service, the splash screen, the notification centre and the push package:
// each records what it was asked, in order. They report the platform version
// the version-dependent launch steps follow.
class LaunchStubs {
public:
    explicit LaunchStubs(PlatformVersion version = {})
        : m_version(version)
    {
    }
    PlatformVersion version() const noexcept
    {
        return m_version;
    }
    void record(std::string step)
    {
        m_trace.push_back(std::move(step));
    }
    const std::vector<std::string>& trace() const noexcept
    {
        return m_trace;
    }

private:
    PlatformVersion m_version;
    std::vector<std::string> m_trace;
};

// A notification payload or setting as the system hands it over; the shell
// passes the very object on.
struct Notification {
    std::string text;
};

// Badge 1 | sound 2 | alert 4.
constexpr unsigned foreground_presentation_options = 7;

// The application delegate: the launch sequence and the notification
// callbacks. Main thread only.
class AppDelegate {
public:
    // `create_bridge` is the script runtime's bridge creation; it gets the
    // delegate's source URL.
    AppDelegate(LaunchStubs& stubs, std::string bundle_path, std::string module_name,
                std::function<void(const std::string& source_url)> create_bridge);

    bool did_finish_launching();

    std::string source_url() const
    {
        return m_bundle_path;
    }
    // The module registry adapter's extra modules: none.
    std::vector<std::string> extra_modules() const
    {
        return {};
    }

    void did_register_notification_settings(const std::shared_ptr<Notification>& settings);
    void did_register_for_remote_notifications(const std::shared_ptr<Notification>& device_token);
    void did_receive_remote_notification(const std::shared_ptr<Notification>& notification,
                                         std::function<void(int)> fetch_completion);
    void did_fail_to_register_for_remote_notifications(const std::shared_ptr<Notification>& error);
    void did_receive_local_notification(const std::shared_ptr<Notification>& notification);
    void did_receive_notification_response(const std::shared_ptr<Notification>& response,
                                           const std::function<void()>& completion);
    void will_present_notification(const std::shared_ptr<Notification>& notification,
                                   const std::function<void(unsigned)>& completion);

    // The push package's handlers, which the stubs record; tests may watch
    // what arrives.
    std::function<void(const char* event, const std::shared_ptr<Notification>&)> push_handler;

private:
    LaunchStubs& m_stubs;
    std::string m_bundle_path;
    std::string m_module_name;
    std::function<void(const std::string&)> m_create_bridge;
    bool m_has_registry_adapter = false;
};

} // namespace tessel::app

#endif
