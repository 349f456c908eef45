#include <sync/impl/sync_client.hpp>

#include <sync/impl/network_reachability.hpp>
#include <sync/impl/unavailable.hpp>
#include <sync/sync_manager.hpp>

#include <tessel/util/logger.hpp>

namespace tessel::_impl {

sync::Client::Config make_client_config(const SyncClientConfig& config, util::Logger* logger)
{
    sync::Client::Config c;
    c.logger = logger;
    c.reconnect_mode = config.reconnect_mode;
    c.one_connection_per_session = !config.multiplex_sessions;
    c.user_agent_application_info = config.user_agent_binding_info + " " + config.user_agent_application_info;
    // Values at or below the floors would make the client misbehave; they
    // keep its defaults.
    if (config.connect_timeout.count() >= 1000)
        c.connect_timeout = config.connect_timeout.count();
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

struct SyncClient::Impl {
};

SyncClient::SyncClient(std::unique_ptr<util::Logger>, const SyncClientConfig&)
{
    sync_unavailable("SyncClient");
}

SyncClient::~SyncClient() = default;

std::unique_ptr<SyncSessionHandle> SyncClient::make_session(const std::string&, SyncSessionHandleConfig)
{
    sync_unavailable("SyncClient::make_session");
}

void SyncClient::stop() {}

} // namespace tessel::_impl
