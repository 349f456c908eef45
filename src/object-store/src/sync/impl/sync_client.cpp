/*
 * Runs one sync client on a thread of its own and makes session handles that forward to it. The
 * constructor translates the settings, builds the client and the reachability observer, starts the
 * event loop and then attaches the observer. When the status changes to a reachable one, the
 * observer's handler asks the sync manager to reconnect. Stopping ends the loop and joins the
 * thread, and the destructor does this before the members go.
 */
#include <sync/impl/sync_client.hpp>

#include <sync/impl/network_reachability.hpp>
#include <sync/sync_manager.hpp>

#include <tessel/util/logger.hpp>

#include <thread>

namespace tessel::_impl {

// The bounds differ: a connect timeout of exactly 1000 is passed on, while a ping period of 5000
// keeps the default and 5001 is passed on. The logger is only pointed to, so it must outlive the
// client.
sync::Client::Config make_client_config(const SyncClientConfig& config, util::Logger* logger)
{
    sync::Client::Config c;
    c.logger = logger;
    c.reconnect_mode = config.reconnect_mode;
    // The sense is inverted: multiplexing on means sessions may share a connection.
    c.one_connection_per_session = !config.multiplex_sessions;
    c.user_agent_application_info = config.user_agent_binding_info + " " + config.user_agent_application_info;
    // Values at or below the floors would make the client misbehave; they
    // keep its defaults.
    if (config.connect_timeout.count() >= 1000)
        c.connect_timeout = config.connect_timeout.count();
    // Zero keeps the client's default, and there is no other floor here.
    if (config.connection_linger_time.count() != 0)
        c.connection_linger_time = config.connection_linger_time.count();
    if (config.ping_keepalive_period.count() > 5000)
        c.ping_keepalive_period = config.ping_keepalive_period.count();
    if (config.pong_keepalive_timeout.count() > 5000)
        c.pong_keepalive_timeout = config.pong_keepalive_timeout.count();
    if (config.fast_reconnect_limit.count() > 1000)
        c.fast_reconnect_limit = config.fast_reconnect_limit.count();
    return c;
}

namespace {

// The client's own handle behind the session's seam.
class ClientSessionHandle final : public SyncSessionHandle {
public:
    // Does not bind. The callbacks have to be installed between construction and `bind`.
    ClientSessionHandle(sync::Client& client, const std::string& path, SyncSessionHandleConfig config)
        : m_session(client, path, std::move(config))
    {
    }

    void set_sync_transact_callback(TransactCallback callback) override
    {
        m_session.set_sync_transact_callback(std::move(callback));
    }
    void set_progress_handler(ProgressHandler handler) override
    {
        m_session.set_progress_handler(std::move(handler));
    }
    void set_connection_state_change_listener(ConnectionStateListener listener) override
    {
        m_session.set_connection_state_change_listener(std::move(listener));
    }
    void bind(std::string server_url, std::string access_token) override
    {
        m_session.bind(std::move(server_url), std::move(access_token));
    }
    void refresh(std::string access_token) override
    {
        m_session.refresh(std::move(access_token));
    }
    void cancel_reconnect_delay() override
    {
        m_session.cancel_reconnect_delay();
    }
    void override_server(std::string address, std::uint16_t port) override
    {
        m_session.override_server(std::move(address), port);
    }
    void nonsync_transact_notify(std::uint64_t version) override
    {
        m_session.nonsync_transact_notify(version);
    }
    void async_wait_for(bool upload_completion, bool download_completion, WaitHandler handler) override
    {
        m_session.async_wait_for(upload_completion, download_completion, std::move(handler));
    }

private:
    sync::Session m_session;
};

} // namespace

// Member order matters. Construction runs logger, client, observer, thread, and destruction runs
// backwards, so the observer stops calling out before the client goes and the logger outlives the
// client.
struct SyncClient::Impl {
    // Before the client, whose configuration points to it.
    std::unique_ptr<util::Logger> logger;
    sync::Client client;
    NetworkReachabilityObserver reachability_observer;
    // Left empty until the constructor of `SyncClient` fills it. Destroying a thread that is still
    // joinable ends the process, so `stop` has to join it first.
    std::thread thread;

    Impl(std::unique_ptr<util::Logger> logger_, const SyncClientConfig& config, const SystemConfiguration& service)
        : logger(std::move(logger_))
        , client(make_client_config(config, logger.get()))
        , reachability_observer(
              util::none,
              [](NetworkReachabilityStatus status) {
                  // Runs on the observer's queue, not on the client's thread. A change between
                  // WiFi and WWAN also reconnects; only the loss of the network is ignored.
                  if (status != NetworkReachabilityStatus::NotReachable)
                      SyncManager::shared().reconnect();
              },
              service)
    {
    }
};

SyncClient::SyncClient(std::unique_ptr<util::Logger> logger, const SyncClientConfig& config,
                       const SystemConfiguration& reachability)
    : m_impl(std::make_unique<Impl>(std::move(logger), config, reachability))
{
    // Started only once `Impl` is complete. The captured pointer stays valid because `Impl` lives
    // on the heap and the thread is joined before it is destroyed.
    m_impl->thread = std::thread([client = &m_impl->client] {
        client->run();
    });
    // Without the service (as on Linux) sessions retry on their back-off
    // alone, as documented; only a service that refuses us is an error.
    NetworkReachabilityObserver& observer = m_impl->reachability_observer;
    if (observer.observable() && !observer.start_observing()) {
        // Takes the logger from `Impl`, since the parameter of the same name has been moved from.
        // A failure here is only logged, and the client keeps running.
        util::Logger& logger = m_impl->logger ? *m_impl->logger : util::Logger::get_fallback_logger();
        logger.error("Failed to set up network reachability observer");
    }
}

SyncClient::~SyncClient()
{
    // The client may not be destroyed while its loop runs.
    stop();
}

std::unique_ptr<SyncSessionHandle> SyncClient::make_session(const std::string& path, SyncSessionHandleConfig config)
{
    // The caller owns the handle, which is still unbound.
    return std::make_unique<ClientSessionHandle>(m_impl->client, path, std::move(config));
}

void SyncClient::stop()
{
    // The loop must be told to end before the join, or the join would wait on a running loop.
    // After the first call the thread is no longer joinable, so the destructor may call this again
    // after an explicit stop.
    m_impl->client.stop();
    if (m_impl->thread.joinable())
        m_impl->thread.join();
}

} // namespace tessel::_impl
