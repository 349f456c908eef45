/*
 * Checks how the sync client's settings become the engine's configuration, how reachability flags
 * become a status, and how the observer and the client behave with and without a reachability
 * service. The service is reached through a table of functions, so a fake kept in one static
 * object can take its place. A test sets the fake's fields, builds an observer or client on the
 * table, and then fires changes through the queue the observer attached. Because that object
 * outlives a test, fields that would disturb a later test are put back.
 */
#include <sync/impl/network_reachability.hpp>
#include <sync/impl/sync_client.hpp>
#include <sync/partial_sync.hpp>
#include <sync/sync_manager.hpp>

#include <tessel/util/logger.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <sys/socket.h>

using namespace tessel;
using namespace tessel::_impl;
using Status = NetworkReachabilityStatus;
using SC = SystemConfiguration;

namespace {

// Each timeout is tried on both sides of its floor: the largest value that must be ignored and the
// smallest that must be copied. The floor for connect_timeout is itself accepted (999 is ignored,
// 1000 taken), while the keepalive floors are not (5000 is ignored, 5001 taken).
TEST(SyncClientConfig, TimeoutsAreCopiedOnlyPastTheirFloors)
{
    using ms = std::chrono::milliseconds;
    struct Case {
        // Member pointers let one loop drive all five fields. The source is a chrono duration and
        // the target a plain unsigned count, so the values compare as milliseconds.
        ms SyncClientConfig::*field;
        std::uint64_t sync::Client::Config::*client_field;
        long below;
        long taken;
        // What the engine's field must still hold after a value below the floor was given.
        std::uint64_t kept;
    };
    const Case cases[] = {
        {&SyncClientConfig::connect_timeout, &sync::Client::Config::connect_timeout, 999, 1000, 120000},
        {&SyncClientConfig::connection_linger_time, &sync::Client::Config::connection_linger_time, 0, 1, 30000},
        {&SyncClientConfig::ping_keepalive_period, &sync::Client::Config::ping_keepalive_period, 5000, 5001, 60000},
        {&SyncClientConfig::pong_keepalive_timeout, &sync::Client::Config::pong_keepalive_timeout, 5000, 5001,
         120000},
        {&SyncClientConfig::fast_reconnect_limit, &sync::Client::Config::fast_reconnect_limit, 1000, 1001, 60000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kept);
        // A new config for each row, so that only the field under test differs from its default.
        SyncClientConfig config;
        config.*c.field = ms(c.below);
        EXPECT_EQ(make_client_config(config, nullptr).*c.client_field, c.kept);
        config.*c.field = ms(c.taken);
        EXPECT_EQ(make_client_config(config, nullptr).*c.client_field, std::uint64_t(c.taken));
    }
}

TEST(SyncClientConfig, UserAgentMultiplexingAndReconnectMode)
{
    // The two texts are joined by exactly one space, and that space stays even when a side adds
    // nothing, as in "binding ".
    const std::pair<std::pair<const char*, const char*>, const char*> agents[] = {
        {{"", ""}, " "},
        {{"binding", ""}, "binding "},
        {{"", "app"}, " app"},
        {{"binding", "app 1.0"}, "binding app 1.0"},
    };
    for (const auto& [texts, expected] : agents) {
        SyncClientConfig config;
        config.user_agent_binding_info = texts.first;
        config.user_agent_application_info = texts.second;
        EXPECT_EQ(make_client_config(config, nullptr).user_agent_application_info, expected);
    }
    SyncClientConfig config;
    util::StderrLogger logger;
    // Multiplexing is off unless asked for, and the engine's flag has the opposite sense: not
    // multiplexed means one connection per session.
    EXPECT_TRUE(make_client_config(config, &logger).one_connection_per_session);
    EXPECT_EQ(make_client_config(config, &logger).logger, &logger);
    config.multiplex_sessions = true;
    config.reconnect_mode = SyncClientConfig::ReconnectMode::nonnormal;
    EXPECT_FALSE(make_client_config(config, nullptr).one_connection_per_session);
    EXPECT_EQ(make_client_config(config, nullptr).reconnect_mode, sync::Client::ReconnectMode::nonnormal);
}

TEST(NetworkReachability, FlagsGiveTheStatus)
{
    // Without the reachable bit nothing else counts. A required connection spoils reachability
    // unless it comes up on traffic and needs no intervention: adding intervention_required to the
    // sixth row's flags turns WiFi into NotReachable. When no connection is required, as in the
    // last row, intervention_required has no effect. The is_wwan bit only chooses between the two
    // reachable statuses.
    const std::pair<SC::Flags, Status> cases[] = {
        {0, Status::NotReachable},
        {SC::is_wwan, Status::NotReachable},
        {SC::reachable, Status::ReachableViaWiFi},
        {SC::reachable | SC::is_wwan, Status::ReachableViaWWAN},
        {SC::reachable | SC::connection_required, Status::NotReachable},
        {SC::reachable | SC::connection_required | SC::connection_on_traffic, Status::ReachableViaWiFi},
        {SC::reachable | SC::connection_required | SC::connection_on_traffic | SC::intervention_required,
         Status::NotReachable},
        {SC::reachable | SC::connection_required | SC::intervention_required, Status::NotReachable},
        {SC::reachable | SC::connection_on_traffic | SC::intervention_required, Status::ReachableViaWiFi},
    };
    for (const auto& [flags, status] : cases)
        EXPECT_EQ(reachability_status_for_flags(flags), status) << flags;
}

// A reachability service in memory: the test sets the flags and fires the
// callback on the queue the observer attached.
struct FakeService {
    // Guards the flags, callback, info and queue wherever the table's functions and fire touch
    // them, since the callback runs on the queue and not on the test's thread.
    std::mutex mutex;
    SC::Flags flags = 0;
    // Makes get_flags return false although it still writes the flags, so an observer has to go by
    // the result and not by the value it was handed.
    bool get_flags_fails = false;
    bool set_callback_fails = false;
    SC::Callback callback = nullptr;
    // The observer's own context pointer, stored as given and handed back unchanged with each
    // fired callback.
    void* info = nullptr;
    // Not owned. It is whatever the observer last attached, and null once it has detached.
    ReachabilityQueue* queue = nullptr;
    // Starts at a value no socket address carries, so a check against AF_INET passes only if a
    // target was really created.
    int address_family = -1;
    int released = 0;

    static FakeService& instance()
    {
        static FakeService service;
        return service;
    }

    // The lambdas capture nothing and go through instance(), so every table made here works on the
    // same state.
    static SC make()
    {
        SC sc;
        sc.create_with_address = [](const void*, const sockaddr* address) -> SC::Target {
            // The fake's own address serves as a non-null target. The other functions ignore the
            // target they get.
            instance().address_family = address->sa_family;
            return &instance();
        };
        sc.set_callback = [](SC::Target, SC::Callback callback, SC::Context* context) {
            std::lock_guard<std::mutex> lock(instance().mutex);
            // Refuses before anything is stored, so a refused callback leaves the earlier fields
            // as they were.
            if (instance().set_callback_fails)
                return false;
            instance().callback = callback;
            instance().info = context ? context->info : nullptr;
            return true;
        };
        sc.set_dispatch_queue = [](SC::Target, ReachabilityQueue* queue) {
            std::lock_guard<std::mutex> lock(instance().mutex);
            instance().queue = queue;
            return true;
        };
        sc.get_flags = [](SC::Target, SC::Flags* flags) {
            std::lock_guard<std::mutex> lock(instance().mutex);
            *flags = instance().flags;
            return !instance().get_flags_fails;
        };
        sc.release = [](SC::Target) {
            ++instance().released;
        };
        return sc;
    }

    // The service reports a change and the test waits until it was handled.
    void fire(SC::Flags new_flags)
    {
        SC::Callback cb;
        void* context;
        ReachabilityQueue* q;
        {
            // Held only while copying. The callback may ask for the flags, which takes this same
            // non-recursive mutex, so keeping it during the wait below could deadlock.
            std::lock_guard<std::mutex> lock(mutex);
            flags = new_flags;
            cb = callback;
            context = info;
            q = queue;
        }
        // A failed assertion returns from fire only; the calling test carries on.
        ASSERT_TRUE(q && cb);
        std::promise<void> done;
        // The task uses locals by reference, which works because fire does not return before the
        // task has set the promise. That wait also lets the test read what the handler wrote
        // without a lock.
        q->enqueue([&] {
            cb(this, new_flags, context);
            done.set_value();
        });
        done.get_future().wait();
    }
};

TEST(NetworkReachability, OnlyAChangeCallsTheHandler)
{
    auto& fake = FakeService::instance();
    // Set before the observer exists, so that observation starts from WiFi and the first fired
    // report is no change.
    fake.flags = SC::reachable;
    fake.released = 0; // the fake outlives a test when tests repeat
    const SC service = FakeService::make();
    std::vector<Status> seen;
    {
        // With no host name the target is made from an IPv4 address, which the next check sees in
        // the fake.
        NetworkReachabilityObserver observer(util::none, [&](Status status) {
            seen.push_back(status);
        }, service);
        EXPECT_EQ(fake.address_family, AF_INET);
        EXPECT_EQ(observer.reachability_status(), Status::ReachableViaWiFi);
        EXPECT_TRUE(observer.observable());
        ASSERT_TRUE(observer.start_observing());
        ASSERT_TRUE(fake.queue);
        EXPECT_EQ(fake.queue->label(), "io.tessel.sync.reachability");

        fake.fire(SC::reachable);              // the same: nothing
        fake.fire(SC::reachable | SC::is_wwan); // WiFi to WWAN
        fake.fire(0);                           // gone
        fake.fire(SC::connection_required);     // still gone
        fake.fire(SC::reachable);
        // Five reports give three calls, because the first repeats WiFi and the fourth, lacking
        // the reachable bit, repeats NotReachable.
        EXPECT_EQ(seen, (std::vector<Status>{Status::ReachableViaWWAN, Status::NotReachable,
                                              Status::ReachableViaWiFi}));
        // The stored flags still say reachable, yet a failed read must count as not reachable.
        // Nothing is fired here, so this also shows that the status is read from the service when
        // asked for.
        fake.get_flags_fails = true;
        EXPECT_EQ(observer.reachability_status(), Status::NotReachable);
        fake.get_flags_fails = false;
        observer.stop_observing();
        EXPECT_FALSE(fake.queue);
        EXPECT_FALSE(fake.callback);
    }
    // Checked outside the scope, once the observer is destroyed: its target is released exactly
    // once.
    EXPECT_EQ(fake.released, 1);
}

// Without the service (as on this platform) nothing is observed and every
// status is "not reachable".
TEST(NetworkReachability, NotAvailable)
{
    const SC& service = SC::shared();
    EXPECT_FALSE(service.create_with_address);
    EXPECT_FALSE(service.get_flags);
    int calls = 0;
    NetworkReachabilityObserver observer(std::string("example.test"), [&](Status) {
        ++calls;
    });
    EXPECT_FALSE(observer.observable());
    EXPECT_FALSE(observer.start_observing());
    EXPECT_EQ(observer.reachability_status(), Status::NotReachable);
    observer.stop_observing();
    EXPECT_EQ(calls, 0);
}

// Keeps messages for exact comparison. It starts at error level so that ordinary messages do not
// end up in the list, and it locks because the client's loop thread may log while the test reads.
class CapturingLogger : public util::RootLogger {
public:
    CapturingLogger()
        : RootLogger(Level::error)
    {
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

protected:
    void do_log(Level, std::string message) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(std::move(message));
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// The real client starts its loop thread and works on whether reachability is
// observed or not; `stop` ends and joins the loop, and may be repeated. A
// platform without the service (this one) is no error: only a service that
// refuses the observer is logged.
TEST(SyncClientHolder, StartsLogsOnlyARefusedObserverAndStops)
{
    auto& fake = FakeService::instance();
    const SC refusing = FakeService::make();
    struct Case {
        const char* name;
        // Held by reference, so both tables have to outlive the loop over the cases.
        const SC& service;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"no service", SC::shared(), {}},
        {"a service that refuses", refusing, {"Failed to set up network reachability observer"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.set_callback_fails = true;
        auto logger = std::make_unique<CapturingLogger>();
        // Taken before the logger moves into the client, and used only while that client is alive.
        auto* lines = logger.get();
        SyncClientConfig config;
        SyncClient client(std::move(logger), config, c.service);
        EXPECT_EQ(lines->lines(), c.lines);
        // A handle never bound leaves no trace in the client.
        client.make_session("/tmp/never-bound.tessel", SyncSessionHandleConfig());
        // A guard against a hang only: stopping takes milliseconds.
        const auto start = std::chrono::steady_clock::now();
        client.stop();
        client.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
    // Otherwise the shared fake would go on refusing observers when tests repeat.
    fake.set_callback_fails = false;
}

} // namespace
