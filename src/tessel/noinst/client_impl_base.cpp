/*
 * Runs the client end of sync connections as a chain of asynchronous steps: resolve, TCP connect,
 * optional proxy tunnel, optional SSL, then the WebSocket handshake, after which sessions and
 * heartbeat pings share one outgoing stream. Completion handlers go through guarded(), which turns
 * an exception into a close. A close records its reason before it reaches disconnect(), which
 * informs the sessions, tears down the transport and starts the reconnect wait.
 * next_reconnect_wait() derives that wait from the recorded reason, the last delay used and the
 * time the attempt began. The state flags and the two shared timers must stay consistent with each
 * other, which check_state() tests at the end of many operations.
 */
#include <tessel/noinst/client_impl_base.hpp>

#include <tessel/util/basic_system_errors.hpp>
#include <tessel/util/exception_message.hpp>
#include <tessel/util/misc_ext_errors.hpp>
#include <tessel/util/platform_info.hpp>
#include <tessel/util/random.hpp>
#include <tessel/util/uri.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace tessel::_impl {

using Connection = ClientImplBase::Connection;
using Session = ClientImplBase::Session;
using milliseconds_type = ClientImplBase::milliseconds_type;
using util::error::operation_aborted;

namespace {

// The configured platform text replaces the detected one entirely when it is not empty. The
// application text is appended with its separating blank only when there is some, so the string
// never ends in a stray space.
std::string make_user_agent_string(const sync::Client::Config& config)
{
    std::string platform = config.user_agent_platform_info;
    if (platform.empty())
        platform = ClientImplBase::get_platform_description();
    std::string agent = "TesselSync/4.9.5 (" + platform + ")";
    if (!config.user_agent_application_info.empty())
        agent += " " + config.user_agent_application_info;
    return agent;
}

// The jitter of every connection of the client and the WebSocket's keys and
// masks share this engine; it is seeded once from the random device and what
// differs between processes and calls.
void seed_random_engine(std::mt19937_64& engine)
{
    std::random_device device("/dev/urandom");
    // The engine's state is 312 words of 64 bits, which is 624 words of 32 bits. The device fills
    // that many, and the last three slots, 624 to 626, take the clock and process values.
    std::vector<std::uint32_t> seed(627);
    for (std::size_t i = 0; i < 624; ++i)
        seed[i] = std::uint32_t(device());
    util::seed_from_clock_and_pid(seed[624], seed[625], seed[626]);
    std::seed_seq seq(seed.begin(), seed.end());
    engine.seed(seq);
}

// Both ends are included, so the result lies in 0 to max and a max of 0 gives 0. The distribution
// requires that max is not negative.
std::int64_t draw(std::mt19937_64& engine, std::int64_t max)
{
    std::uniform_int_distribution<std::int64_t> dist(0, max);
    return dist(engine);
}

// Rearranged so that the test itself cannot overflow, which holds as long as b is not negative. A
// saturated result equals the value next_reconnect_wait() uses for infinity.
milliseconds_type add_saturated(milliseconds_type a, milliseconds_type b) noexcept
{
    if (a > std::numeric_limits<milliseconds_type>::max() - b)
        return std::numeric_limits<milliseconds_type>::max();
    return a + b;
}

// Timers take signed milliseconds; a larger setting waits as long as they can.
milliseconds_type clamp_duration(std::uint64_t ms) noexcept
{
    // Half of the signed range leaves room to add a time to a clamped value without overflow.
    // Converting a huge unsigned setting directly could give a negative number, so the minimum is
    // taken while still unsigned.
    constexpr auto max = std::uint64_t(std::numeric_limits<milliseconds_type>::max() / 2);
    return milliseconds_type(std::min(ms, max));
}

bool is_premature_end_of_input(std::error_code ec) noexcept
{
    return ec == util::MiscExtErrors::premature_end_of_input;
}

// The retried refusals of the upgrade: redirections and server errors.
bool is_retried_handshake_refusal(std::error_code ec) noexcept
{
    using util::websocket::Error;
    return ec == Error::bad_response_3xx_redirection || ec == Error::bad_response_301_moved_permanently ||
           ec == Error::bad_response_5xx_server_error || ec == Error::bad_response_500_internal_server_error ||
           ec == Error::bad_response_502_bad_gateway || ec == Error::bad_response_503_service_unavailable ||
           ec == Error::bad_response_504_gateway_timeout;
}

const char* const status_reason_phrases[][2] = {
    {"200", "OK"},
    {"301", "Moved Permanently"},
    {"302", "Found"},
    {"400", "Bad Request"},
    {"401", "Unauthorized"},
    {"403", "Forbidden"},
    {"404", "Not Found"},
    {"407", "Proxy Authentication Required"},
    {"500", "Internal Server Error"},
    {"502", "Bad Gateway"},
    {"503", "Service Unavailable"},
    {"504", "Gateway Timeout"},
};

// Gives the number with its phrase for the log, so 502 becomes "502 Bad Gateway". A status absent
// from the table keeps its number, as in "418 Unknown".
std::string status_with_phrase(util::HTTPStatus status)
{
    std::string number = std::to_string(int(status));
    for (const auto& entry : status_reason_phrases) {
        if (number == entry[0])
            return number + " " + entry[1];
    }
    return number + " Unknown";
}

} // unnamed namespace

// ---------------------------------------------------------------------------
// ClientImplBase

ClientImplBase::ClientImplBase(sync::Client::Config config)
    : logger(config.logger ? *config.logger : util::Logger::get_fallback_logger())
    , m_reconnect_mode(config.reconnect_mode)
    , m_connect_timeout(clamp_duration(config.connect_timeout))
    , m_connection_linger_time(config.one_connection_per_session ? 0 : clamp_duration(config.connection_linger_time))
    , m_ping_keepalive_period(clamp_duration(config.ping_keepalive_period))
    , m_pong_keepalive_timeout(clamp_duration(config.pong_keepalive_timeout))
    , m_fast_reconnect_limit(clamp_duration(config.fast_reconnect_limit))
    , m_disable_upload_activation_delay(config.disable_upload_activation_delay)
    , m_dry_run(config.dry_run)
    , m_disable_sync_to_disk(config.disable_sync_to_disk)
    , m_tcp_no_delay(config.tcp_no_delay)
    , m_use_standard_ports(config.standard_default_ports)
    , m_disable_upload_compaction(config.disable_upload_compaction)
    , m_max_download_body_size(config.max_download_body_size)
    , m_roundtrip_time_handler(std::move(config.roundtrip_time_handler))
    , m_user_agent_string(make_user_agent_string(config))
{
    seed_random_engine(m_random);
}

ClientImplBase::~ClientImplBase() noexcept = default;

std::string ClientImplBase::get_platform_description()
{
    util::PlatformInfo info = util::get_platform_info();
    return info.osname + " " + info.sysname + " " + info.release + " " + info.version + " " + info.machine;
}

milliseconds_type ClientImplBase::monotonic_clock_now() noexcept
{
    using namespace std::chrono;
    // The steady clock never runs backwards, unlike wall time. The assertions that now is not
    // before an earlier reading, in next_reconnect_wait() and initiate_ping_delay(), depend on
    // that.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Parses into local variables and assigns the four outputs only at the end, so a caller's values
// are untouched when the result is false. Without an explicit port the scheme decides: "tessels:"
// gives 7801, or 443 when standard ports are configured, while "wss:" gives 443 in both cases.
bool ClientImplBase::decompose_server_url(const std::string& url, ProtocolEnvelope& envelope, std::string& address,
                                          port_type& port, std::string& path) const
{
    util::Uri uri(url);
    // The path as given: canonical form would turn none into "/".
    std::string given_path = uri.get_path();
    uri.canonicalize();
    const std::string& scheme = uri.get_scheme();
    ProtocolEnvelope envelope_2;
    port_type port_2;
    if (scheme == "tessel:") {
        envelope_2 = ProtocolEnvelope::tessel;
        port_2 = m_use_standard_ports ? 80 : 7800;
    }
    else if (scheme == "tessels:") {
        envelope_2 = ProtocolEnvelope::tessels;
        port_2 = m_use_standard_ports ? 443 : 7801;
    }
    else if (scheme == "ws:") {
        envelope_2 = ProtocolEnvelope::ws;
        port_2 = 80;
    }
    else if (scheme == "wss:") {
        envelope_2 = ProtocolEnvelope::wss;
        port_2 = 443;
    }
    else {
        return false;
    }
    std::string userinfo, host, port_text;
    if (!uri.get_auth(userinfo, host, port_text))
        return false;
    // User info, a query or a fragment has no place among the outputs, so such a URL is refused
    // instead of having that part silently dropped.
    if (!userinfo.empty() || host.empty() || !uri.get_query().empty() || !uri.get_frag().empty())
        return false;
    if (!port_text.empty()) {
        // Digits only: extraction into an unsigned number takes a sign, and
        // "-1" would come out as 65535.
        auto is_digit = [](char c) {
            return c >= '0' && c <= '9';
        };
        if (!std::all_of(port_text.begin(), port_text.end(), is_digit))
            return false;
        std::istringstream in(port_text);
        in.imbue(std::locale::classic());
        in.unsetf(std::ios_base::skipws);
        port_type value = 0;
        in >> value;
        // Extraction fails when the number does not fit the port type, so 70000 is refused here
        // although it is all digits. Port 0 is refused explicitly.
        if (!in || in.peek() != std::char_traits<char>::eof() || value == 0)
            return false;
        port_2 = value;
    }
    envelope = envelope_2;
    address = host;
    port = port_2;
    path = given_path;
    return true;
}

// Picks the base delay for a termination reason, before jitter. The second member says whether the
// delay actually used is remembered, so that a following connect failure doubles from it;
// otherwise the next doubling starts from zero and is lifted to 1000.
ClientImplBase::Backoff ClientImplBase::reconnect_backoff(ConnectionTerminationReason reason,
                                                         milliseconds_type kept_delay) noexcept
{
    using Reason = ConnectionTerminationReason;
    // For the connect failures, a kept delay of 0 gives 1000, 900 gives 1800 and 200000 gives
    // 300000. Comparing with 150000 before doubling also keeps the multiplication from
    // overflowing.
    switch (reason) {
        case Reason::resolve_operation_failed:
        case Reason::connect_operation_failed:
        case Reason::http_tunnel_failed:
        case Reason::http_response_says_nonfatal_error:
        case Reason::sync_connect_timeout:
            // Doubling what was used last, jitter taken off.
            return {std::clamp<milliseconds_type>(kept_delay <= 150000 ? 2 * kept_delay : 300000, 1000, 300000),
                    true};
        case Reason::resolve_operation_canceled:
        case Reason::connect_operation_canceled:
        case Reason::closed_voluntarily:
        case Reason::premature_end_of_input:
        case Reason::read_or_write_error:
        case Reason::pong_timeout:
            // These ended a connection or attempt without showing that the server is unreachable,
            // so the delay restarts at one second, however large the kept one was.
            return {1000, true};
        case Reason::server_said_try_again_later:
            return {300000, false};
        default:
            // Reasons not listed above, such as a protocol violation, a rejected certificate or a
            // fatal HTTP response, wait one hour before jitter.
            return {3600000, false};
    }
}

// Works on a copy of the reconnect info and returns it together with the wait, so the caller must
// store the copy for the reason to be consumed. A reason counts once: a later call with no new
// reason falls through to the kept time point.
ClientImplBase::ReconnectWait ClientImplBase::next_reconnect_wait(ReconnectMode mode, const ReconnectInfo& info,
                                                                  milliseconds_type now, std::mt19937_64& random)
{
    constexpr milliseconds_type infinity = std::numeric_limits<milliseconds_type>::max();
    ReconnectWait wait;
    ReconnectInfo& next = wait.info;
    next = info;
    // A scheduled reset outranks a recorded reason: the info is reset and no backoff is computed
    // from the way the connection ended.
    if (next.m_scheduled_reset) {
        next.reset();
    }
    else if (next.m_reason) {
        ConnectionTerminationReason reason = *next.m_reason;
        next.m_reason.reset();
        next.m_delay = 0;
        // In this mode an involuntary end stops reconnection altogether. The infinite time point
        // is stored as well, so that a later call, which no longer finds a reason, still reports
        // an indefinite wait.
        if (mode == ReconnectMode::nonnormal && !was_voluntary(reason)) {
            next.m_time_point = infinity;
            wait.indefinite = true;
            return wait;
        }
        if (mode != ReconnectMode::nonnormal) {
            // Reads the delay from info and not from next, whose copy was zeroed just above.
            Backoff backoff = reconnect_backoff(reason, info.m_delay);
            // Jitter takes off up to a quarter: a base of 4000 gives something from 3000 to 4000.
            // With 3600 drawn and an attempt begun 500 ms ago, 3100 remain.
            milliseconds_type used = backoff.delay - draw(random, backoff.delay / 4);
            milliseconds_type start = info.m_time_point;
            TESSEL_ASSERT(now >= start);
            // The delay counts from the start of the attempt and not from the loss. A connection
            // that lived ten minutes has outlasted a one-second delay, so it may reconnect at
            // once.
            wait.remaining = std::max<milliseconds_type>(used - (now - start), 0);
            next.m_time_point = add_saturated(start, used);
            if (backoff.kept)
                next.m_delay = used;
            // Even a time point that saturated arms the timer.
            return wait;
        }
        // A voluntary close in the nonnormal mode keeps its time point.
    }
    // Reached after a reset, without a reason, or after a voluntary close in the nonnormal mode. A
    // time point already in the past gives a wait of zero.
    if (next.m_time_point == infinity)
        wait.indefinite = true;
    else
        wait.remaining = std::max<milliseconds_type>(next.m_time_point - now, 0);
    return wait;
}

// ---------------------------------------------------------------------------
// Connection: life cycle and connect sequence

Connection::Connection(ClientImplBase& client, std::string logger_prefix, ProtocolEnvelope envelope,
                       std::string address, port_type port, bool verify_servers_ssl_certificate,
                       util::Optional<std::string> ssl_trust_certificate_path, VerifyCallback ssl_verify_callback,
                       util::Optional<ProxyConfig> proxy_config, ReconnectInfo reconnect_info)
    : logger(std::move(logger_prefix), client.logger)
    , m_client(client)
    , m_websocket(*this)
    , m_protocol_envelope(envelope)
    , m_address(std::move(address))
    , m_port(port)
    , m_http_host(util::write_host_port(sync::is_ssl(envelope), m_address, port))
    , m_verify_servers_ssl_certificate(verify_servers_ssl_certificate)
    , m_ssl_trust_certificate_path(std::move(ssl_trust_certificate_path))
    , m_ssl_verify_callback(std::move(ssl_verify_callback))
    , m_proxy_config(std::move(proxy_config))
    , m_reconnect_info(reconnect_info)
    , m_on_idle(client.get_service(), [this] {
        guarded([&] {
            handle_idle();
        });
    })
    , m_on_state_slip(client.get_service(), [this] {
        guarded([&] {
            close_after_state_slip();
        });
    })
{
}

Connection::~Connection()
{
    // Sessions go before the transport they might still name.
    m_sessions_enlisted_to_send.clear();
    m_sending_session = nullptr;
    m_sessions.clear();
    // The SSL stream is built on a reference to the socket, so it has to go before the socket
    // does. initiate_reconnect() and disconnect() keep the same order.
    m_proxy_client.reset();
    m_ssl_stream.reset();
    m_socket.reset();
    m_resolver.reset();
}

Session* Connection::find_session(session_ident_type ident) const noexcept
{
    auto i = m_sessions.find(ident);
    return i == m_sessions.end() ? nullptr : i->second.get();
}

// Runs work and converts an exception into an orderly close of this connection. After a normal
// return no member is touched here, which matters because handle_idle() can destroy the connection
// from inside work.
template <class F>
void Connection::guarded(F&& work)
{
    try {
        work();
    }
    catch (...) {
        close_due_to_exception(std::current_exception());
    }
}

// Replaces whatever wait the given timer held, so two waits that share a timer cannot both be
// pending. The aborted case returns before it touches the connection, because a wait can be
// abandoned while its owner is being destroyed. Errors other than an abort are thrown, and so
// close the connection.
template <class H>
void Connection::start_timer(util::Optional<util::network::DeadlineTimer>& timer, milliseconds_type delay,
                             H handler)
{
    timer.reset();
    timer.emplace(m_client.get_service());
    timer->async_wait(std::chrono::milliseconds(delay), [this, handler = std::move(handler)](std::error_code ec) {
        if (ec == operation_aborted)
            return;
        guarded([&] {
            if (ec)
                throw std::system_error(ec);
            handler();
        });
    });
}

// Translates the exception into an error code and a text for the owner. The order of the handlers
// matters: std::system_error and std::bad_alloc both derive from std::exception, so the general
// handler must follow them or their specific codes would be lost.
void Connection::close_due_to_exception(std::exception_ptr exception)
{
    std::error_code ec;
    std::string text;
    try {
        std::rethrow_exception(exception);
    }
    catch (const std::system_error& e) {
        ec = e.code();
        text = util::exception_message(e);
    }
    catch (const std::bad_alloc& e) {
        ec = std::make_error_code(std::errc::not_enough_memory);
        text = util::exception_message(e);
    }
    catch (const std::exception& e) {
        ec = std::make_error_code(std::errc::state_not_recoverable);
        text = util::exception_message(e);
    }
    catch (...) {
        ec = std::make_error_code(std::errc::state_not_recoverable);
        text = "Unknown exception";
    }
    logger.error("Connection closed due to exception: %1", text);
    if (m_state == State::disconnected) {
        // Nothing to tear down; the owner still learns that this endpoint
        // failed for good until the delay is cancelled.
        report_disconnected(ec, true, &text);
        return;
    }
    // This reason falls under the default of reconnect_backoff(), so in the normal mode an
    // exception leads to the one-hour delay and not to a quick retry that would likely throw
    // again.
    set_reason(Reason::sync_protocol_violation);
    disconnect(ec, true, &text);
}

// Records the first broken fact and asks for a close, which comes later through the trigger
// because the caller may be halfway through an operation. Later facts are ignored until
// finish_connecting() clears the mark, so one slip gives one log line and one close.
void Connection::state_slipped(const char* fact) noexcept
{
    if (m_state_slip)
        return;
    m_state_slip = fact;
    m_state_slip_close_due = true;
    try {
        logger.error("Broken state: %1", fact);
    }
    catch (...) {
        // The close still comes.
    }
    m_on_state_slip.trigger();
}

void Connection::close_after_state_slip()
{
    // Taking the flag makes the close happen once per slip, even if the trigger fires again.
    if (!std::exchange(m_state_slip_close_due, false))
        return;
    close_due_to_exception(std::make_exception_ptr(std::logic_error(std::string("Broken state: ") + m_state_slip)));
}

// States the rules that hold between operations. The reconnect delay and the linger delay exclude
// each other because they share a timer, and the connect timer exists exactly while connecting. A
// disconnected connection has no transport, no queue and no heartbeat activity. Call it only once
// an operation has finished updating its flags.
void Connection::check_state() noexcept
{
    TESSEL_STATE_FACT(*this, !(m_reconnect_delay_in_progress && m_disconnect_delay_in_progress));
    TESSEL_STATE_FACT(*this, !m_sending_session || m_sending);
    TESSEL_STATE_FACT(*this, !m_ping_after_scheduled_reset_of_reconnect_info || m_reconnect_info.m_scheduled_reset);
    TESSEL_STATE_FACT(*this, bool(m_connect_timer) == (m_state == State::connecting));
    if (m_state == State::disconnected) {
        TESSEL_STATE_FACT(*this, !m_disconnect_delay_in_progress);
        TESSEL_STATE_FACT(*this, !m_resolver && !m_socket && !m_ssl_stream && !m_proxy_client);
        TESSEL_STATE_FACT(*this, !m_sending && m_sessions_enlisted_to_send.empty());
        TESSEL_STATE_FACT(*this, !m_ping_delay_in_progress && !m_waiting_for_pong && !m_send_ping && !m_ping_sent);
        TESSEL_STATE_FACT(*this, !m_minimize_next_ping_delay);
        return;
    }
    TESSEL_STATE_FACT(*this, m_activated && !m_reconnect_delay_in_progress);
    // While connecting or connected, a voluntary reason is already in place, set by the connect
    // steps. A plain close therefore needs no reason of its own, and an error overwrites it just
    // before disconnecting.
    TESSEL_STATE_FACT(*this, m_reconnect_info.m_reason && was_voluntary(*m_reconnect_info.m_reason));
    if (m_state == State::connecting) {
        TESSEL_STATE_FACT(*this, !m_sending && m_sessions_enlisted_to_send.empty());
        TESSEL_STATE_FACT(*this, !m_ping_delay_in_progress && !m_waiting_for_pong && !m_send_ping && !m_ping_sent);
        return;
    }
    // The inequality is an exclusive or: a live connection is either counting down to its next
    // ping or waiting for a pong, never both and never neither.
    TESSEL_STATE_FACT(*this, m_ping_delay_in_progress != m_waiting_for_pong);
    TESSEL_STATE_FACT(*this, !m_send_ping || m_waiting_for_pong);
}

// Until this runs, add_unsuspended_session() starts no attempt, so sessions can be added
// beforehand. With no active session the idle trigger fires, which lets the owner learn that the
// connection has no use.
void Connection::activate()
{
    m_activated = true;
    if (m_num_active_sessions == 0)
        m_on_idle.trigger();
    initiate_reconnect_wait();
}

void Connection::initiate_reconnect()
{
    TESSEL_ASSERT(m_activated);
    report_connecting();
    m_state = State::connecting;
    m_read_ahead_buffer.clear();
    m_proxy_client.reset();
    m_ssl_stream.reset();
    m_socket.reset();
    m_resolver.reset();
    // The start of the attempt is the base from which next_reconnect_wait() counts the next delay,
    // so time spent connecting is credited against it.
    m_reconnect_info.m_time_point = monotonic_clock_now();
    initiate_connect_wait();
    initiate_resolve();
    check_state();
}

// One timeout spans the whole sequence from resolving to the end of the WebSocket handshake, since
// finish_connecting() is what stops it on success. It is not restarted for each endpoint tried.
void Connection::initiate_connect_wait()
{
    start_timer(m_connect_timer, m_client.m_connect_timeout, [this] { handle_connect_wait(); });
}

void Connection::handle_connect_wait()
{
    TESSEL_ASSERT(m_state == State::connecting);
    set_reason(Reason::sync_connect_timeout);
    logger.info("Connect timeout");
    disconnect(ClientError::connect_timeout, false, nullptr);
}

void Connection::initiate_resolve()
{
    // Set in advance, so that a voluntary disconnect during the resolve finds a fitting reason.
    // The handler replaces it if the operation fails.
    set_reason(Reason::resolve_operation_canceled);
    const std::string* address = &m_address;
    port_type port = m_port;
    // With a proxy, it is the proxy's name that gets resolved and connected to. The server's own
    // address is handed on later, in the CONNECT request.
    if (m_proxy_config) {
        logger.detail("Using %1 proxy", m_proxy_config->type);
        address = &m_proxy_config->address;
        port = m_proxy_config->port;
    }
    logger.detail("Resolving '%1:%2'", *address, port);
    m_resolver.emplace(m_client.get_service());
    util::network::Resolver::Query query(*address, std::to_string(port));
    m_resolver->async_resolve(std::move(query), [this](std::error_code ec, util::network::Endpoint::List list) {
        if (ec == operation_aborted)
            return;
        guarded([&] {
            handle_resolve(ec, std::move(list));
        });
    });
}

void Connection::handle_resolve(std::error_code ec, util::network::Endpoint::List list)
{
    if (ec) {
        set_reason(Reason::resolve_operation_failed);
        logger.error("Failed to resolve '%1:%2': %3", m_address, m_port, ec.message());
        disconnect(ec, false, nullptr);
        return;
    }
    initiate_tcp_connect(std::move(list), 0);
}

void Connection::initiate_tcp_connect(util::network::Endpoint::List list, std::size_t index)
{
    TESSEL_ASSERT(index < list.size());
    set_reason(Reason::connect_operation_canceled);
    // The endpoint is copied out before the list is moved away. The list then goes under shared
    // ownership, because both the handler and the log line below need it.
    util::network::Endpoint endpoint = list[index];
    m_socket.reset();
    m_socket.emplace(m_client.get_service());
    auto shared_list = std::make_shared<util::network::Endpoint::List>(std::move(list));
    m_socket->async_connect(endpoint, [this, shared_list, index](std::error_code ec) {
        if (ec == operation_aborted)
            return;
        guarded([&] {
            handle_tcp_connect(ec, std::move(*shared_list), index);
        });
    });
    logger.detail("Connecting to endpoint '%1:%2' (%3/%4)", endpoint.address(), endpoint.port(), index + 1,
                  shared_list->size());
}

// Walks the endpoint list through repeated asynchronous connects. With three endpoints, failures
// at index 0 and 1 start the next one, and only a failure at index 2 gives up with a reason that
// makes the reconnect delay double.
void Connection::handle_tcp_connect(std::error_code ec, util::network::Endpoint::List list, std::size_t index)
{
    if (ec) {
        const util::network::Endpoint& endpoint = list[index];
        logger.error("Failed to connect to endpoint '%1:%2': %3", endpoint.address(), endpoint.port(), ec.message());
        std::size_t next = index + 1;
        if (next < list.size()) {
            initiate_tcp_connect(std::move(list), next);
            return;
        }
        set_reason(Reason::connect_operation_failed);
        logger.error("Failed to connect to '%1:%2': All endpoints failed", m_address, m_port);
        disconnect(ec, false, nullptr);
        return;
    }
    TESSEL_ASSERT(m_socket);
    if (m_client.m_tcp_no_delay) {
        std::error_code ec_2;
        m_socket->set_option(util::network::SocketBase::Option::no_delay, 1, ec_2);
        if (ec_2)
            throw std::system_error(ec_2);
    }
    util::network::Endpoint remote = list[index];
    util::network::Endpoint local = m_socket->local_endpoint(); // throws
    logger.info("Connected to endpoint '%1:%2' (from '%3:%4')", remote.address(), remote.port(), local.address(),
                local.port());
    // The remaining handshakes and the connected phase run under this reason. If the linger time
    // expires during them, the close counts as voluntary.
    set_reason(Reason::closed_voluntarily);
    if (m_proxy_config) {
        initiate_http_tunnel();
        return;
    }
    if (sync::is_ssl(m_protocol_envelope)) {
        initiate_ssl_handshake();
        return;
    }
    initiate_websocket_handshake();
}

// Asks the proxy for a raw channel to the server with a CONNECT request that carries host and port
// both as path and as Host header. No SSL stream exists at this point, so the request travels over
// the bare socket, and the later handshakes then reuse that socket.
void Connection::initiate_http_tunnel()
{
    std::string host_port = m_address + ":" + std::to_string(m_port);
    util::HTTPRequest request;
    request.method = util::HTTPMethod::Connect;
    request.path = host_port;
    request.headers.emplace("Host", host_port);
    m_proxy_client = std::make_unique<util::HTTPClient<Connection>>(*this, logger);
    m_proxy_client->async_request(request, [this](util::HTTPResponse response, std::error_code ec) {
        if (ec == operation_aborted)
            return;
        guarded([&] {
            handle_http_tunnel(response, ec);
        });
    });
}

void Connection::handle_http_tunnel(const util::HTTPResponse& response, std::error_code ec)
{
    if (ec) {
        handle_http_tunnel_failure(ec);
        return;
    }
    // Only status 200 opens the tunnel. Any other answer ends the attempt, including other success
    // codes.
    if (response.status != util::HTTPStatus::Ok) {
        logger.error("Proxy server returned response '%1 %2'", status_with_phrase(response.status), response.reason);
        handle_http_tunnel_failure(util::websocket::Error::bad_response_unexpected_status_code);
        return;
    }
    if (sync::is_ssl(m_protocol_envelope)) {
        initiate_ssl_handshake();
        return;
    }
    initiate_websocket_handshake();
}

// The precise cause goes only to the log, and the owner receives the general tunnel error. The
// reason belongs to the doubling group of reconnect_backoff(), so repeated proxy failures are
// spaced further and further apart.
void Connection::handle_http_tunnel_failure(std::error_code ec)
{
    logger.error("Failed to establish HTTP tunnel: %1", ec.message());
    close_due_to_error(Reason::http_tunnel_failed, ClientError::http_tunnel_failed, true);
}

void Connection::initiate_ssl_handshake()
{
    using namespace util::network::ssl;
    // The context is built once and reused for later reconnects. It stays in a local until its
    // certificates are loaded, so a failed load leaves the member empty and the next attempt loads
    // again.
    if (!m_ssl_context) {
        auto context = std::make_unique<Context>();
        if (m_verify_servers_ssl_certificate) {
            std::error_code ec;
            // A configured certificate file wins over the callback, and the default store is
            // loaded only when neither is given. The same precedence decides below whether the
            // callback is installed.
            if (m_ssl_trust_certificate_path) {
                context->use_verify_file(*m_ssl_trust_certificate_path, ec);
            }
            else if (!m_ssl_verify_callback) {
                context->use_default_verify(ec);
            }
            if (ec)
                throw std::system_error(ec, "Failed to load the trust certificate file");
        }
        m_ssl_context = std::move(context);
    }
    TESSEL_ASSERT(m_socket);
    m_ssl_stream = std::make_unique<Stream>(*m_socket, *m_ssl_context, HandshakeType::client);
    m_ssl_stream->set_logger(&logger);
    if (m_verify_servers_ssl_certificate) {
        std::error_code ec;
        m_ssl_stream->set_verify_mode(VerifyMode::peer, ec);
        if (!ec)
            m_ssl_stream->set_host_name(m_address, ec);
        if (ec)
            throw std::system_error(ec, "Failed to set the host name for verification");
        m_ssl_stream->set_server_port(m_port);
        if (!m_ssl_trust_certificate_path && m_ssl_verify_callback) {
            m_ssl_stream->use_verify_callback(m_ssl_verify_callback, ec);
            if (ec)
                throw std::system_error(ec);
        }
    }
    m_ssl_stream->async_handshake([this](std::error_code ec) {
        if (ec == operation_aborted)
            return;
        guarded([&] {
            handle_ssl_handshake(ec);
        });
    });
}

void Connection::handle_ssl_handshake(std::error_code ec)
{
    if (ec) {
        logger.error("SSL handshake failed: %1", ec.message());
        // A rejected certificate would be rejected again at once, so it is reported as fatal and
        // waits under the default delay. Other handshake errors are treated as transport failures,
        // with the one-second base.
        if (ec == util::network::ssl::Errors::certificate_rejected) {
            close_due_to_error(Reason::ssl_certificate_rejected, ClientError::ssl_server_cert_rejected, true);
            return;
        }
        close_due_to_error(read_or_write_reason(ec), ec, false);
        return;
    }
    initiate_websocket_handshake();
}

void Connection::initiate_websocket_handshake()
{
    util::HTTPHeaders headers;
    headers.emplace("User-Agent", m_client.get_user_agent_string());
    set_http_request_headers(headers);
    m_websocket.initiate_client_handshake(get_http_request_path(), m_http_host, sync::make_websocket_protocol_offer(),
                                          std::move(headers));
}

// Accepts the server's choice of subprotocol: the known prefix followed by a version number and
// nothing else, within the supported range. A missing or malformed header closes the connection as
// fatal, because without a version the sessions cannot talk to the server.
void Connection::websocket_handshake_completion_handler(const util::HTTPHeaders& headers)
{
    guarded([&] {
        auto i = headers.find("Sec-WebSocket-Protocol");
        if (i == headers.end()) {
            logger.error("Missing protocol info from server");
        }
        else {
            const std::string& value = i->second;
            std::string_view prefix = sync::get_websocket_protocol_prefix();
            bool good = false;
            int version = 0;
            if (value.size() >= prefix.size() && value.compare(0, prefix.size(), prefix) == 0) {
                std::istringstream in(value.substr(prefix.size()));
                in.imbue(std::locale::classic());
                in.unsetf(std::ios_base::skipws);
                in >> version;
                // The peek requires the number to end the value, so a suffix of "27x" fails
                // although 27 was read. A blank before the number fails too, since skipping
                // whitespace is turned off.
                good = in && in.peek() == std::char_traits<char>::eof() &&
                       version >= sync::get_oldest_supported_protocol_version() &&
                       version <= sync::get_current_protocol_version();
            }
            if (good) {
                logger.detail("Negotiated protocol version: %1", version);
                m_negotiated_protocol_version = version;
                finish_connecting();
                return;
            }
            logger.error("Bad protocol info from server: '%1'", value);
        }
        close_due_to_error(Reason::bad_headers_in_http_response, ClientError::bad_protocol_from_server, true);
    });
}

// Turns the attempt into a live connection: it stops the connect timeout, starts the heartbeat and
// then binds the sessions. The owner hears of the connection only after the sessions were told,
// and not at all if one of them closed it.
void Connection::finish_connecting()
{
    m_connect_timer.reset();
    // A mark whose close has already happened belongs to the previous connection and is cleared,
    // so that new slips get reported. One whose close is still pending stays, since
    // close_after_state_slip() reads its text.
    if (!m_state_slip_close_due)
        m_state_slip = nullptr;
    m_state = State::connected;
    milliseconds_type now = monotonic_clock_now();
    // No pong wait has happened on this connection yet. Setting its start to now gives
    // initiate_ping_delay() an elapsed time of zero.
    m_pong_wait_started_at = now;
    initiate_ping_delay(now);
    // The limit itself still counts as fast: with a limit of 60000, a loss exactly 60000 ms ago
    // qualifies. The flag keeps a first connection, which has no loss to measure from, out of
    // this.
    bool fast_reconnect = m_disconnect_has_occurred && now - m_disconnect_time <= m_client.m_fast_reconnect_limit;
    // A session may close the connection from here; the rest then waits.
    std::vector<session_ident_type> idents;
    // The identifiers are copied because binding a session can lead to sessions being erased,
    // which would invalidate an iterator into the map.
    for (auto& entry : m_sessions)
        idents.push_back(entry.first);
    for (session_ident_type ident : idents) {
        Session* session = find_session(ident);
        // One whose activation was refused waits, never bound, to be taken away.
        if (!session || !session->m_active_or_deactivating)
            continue;
        if (!establish(*session, fast_reconnect))
            return;
        if (m_state != State::connected)
            return;
    }
    check_state();
    report_connected();
}

// A refusal by one session takes the whole connection down, so after false the session and others
// may be gone and callers must not go on binding.
bool Connection::establish(Session& session, bool fast_reconnect)
{
    std::error_code ec = session.connection_established(fast_reconnect);
    if (!ec)
        return true;
    // Client reset needs a feature of protocol version 27.
    std::string text = "Client reset cannot be used with a server of protocol version below 27";
    session.logger.error("%1", text);
    set_reason(Reason::sync_protocol_violation);
    disconnect(ec, true, &text);
    return false;
}

// Sorts a failed upgrade. Redirections and server errors are retried with a doubling delay and
// their body is ignored; everything else is fatal, and its body may refine the error code.
void Connection::websocket_handshake_error_handler(std::error_code ec, const util::HTTPHeaders*,
                                                   const std::string* body)
{
    guarded([&] {
        if (is_retried_handshake_refusal(ec)) {
            close_due_to_error(Reason::http_response_says_nonfatal_error, ec, false);
        }
        else {
            const char* marker = "TESSEL_SYNC_PROTOCOL_MISMATCH";
            std::size_t pos;
            if (body && !body->empty() && (pos = body->find(marker)) != std::string::npos) {
                std::string rest = body->substr(pos + std::strlen(marker));
                // Both suffixes are 15 characters long, and text after them is allowed. A marker
                // followed by anything else gives the general mismatch, and without a marker the
                // original code is kept.
                if (rest.size() >= 15 && rest.compare(0, 15, ":CLIENT_TOO_OLD") == 0) {
                    ec = ClientError::client_too_old_for_server;
                }
                else if (rest.size() >= 15 && rest.compare(0, 15, ":CLIENT_TOO_NEW") == 0) {
                    ec = ClientError::client_too_new_for_server;
                }
                else {
                    ec = ClientError::protocol_mismatch;
                }
            }
            close_due_to_error(Reason::http_response_says_fatal_error, ec, true);
        }
    });
}

// Both reasons get the same one-second base delay; the distinction only preserves how the stream
// ended.
Connection::Reason Connection::read_or_write_reason(std::error_code ec) const noexcept
{
    return is_premature_end_of_input(ec) ? Reason::premature_end_of_input : Reason::read_or_write_error;
}

void Connection::websocket_read_error_handler(std::error_code ec)
{
    guarded([&] {
        logger.error("Reading failed: %1", ec.message());
        close_due_to_error(read_or_write_reason(ec), ec, false);
    });
}

void Connection::websocket_write_error_handler(std::error_code ec)
{
    guarded([&] {
        logger.error("Writing failed: %1", ec.message());
        close_due_to_error(read_or_write_reason(ec), ec, false);
    });
}

void Connection::websocket_protocol_error_handler(std::error_code ec)
{
    guarded([&] {
        close_due_to_error(Reason::websocket_protocol_violation, ec, true);
    });
}

// The result is read after the message was handled, because handling it may have closed the
// connection. False tells the WebSocket that its transport has been torn down.
bool Connection::websocket_binary_message_received(const char* data, std::size_t size)
{
    guarded([&] {
        receive_message(data, size);
    });
    return m_state == State::connected;
}

bool Connection::websocket_pong_message_received(const char* data, std::size_t size)
{
    guarded([&] {
        receive_pong(data, size);
    });
    return m_state == State::connected;
}

util::Logger& Connection::websocket_get_logger() noexcept
{
    return logger;
}

std::mt19937_64& Connection::websocket_get_random() noexcept
{
    return m_client.get_random();
}

// The transport interface used by the layers above. Whether an SSL stream exists decides the
// route, so the same calls serve before and after the SSL handshake.
void Connection::async_write(const char* data, std::size_t size, ReadWriteHandler handler)
{
    if (m_ssl_stream) {
        m_ssl_stream->async_write(data, size, std::move(handler));
        return;
    }
    TESSEL_ASSERT(m_socket);
    m_socket->async_write(data, size, std::move(handler));
}

// Both read methods share one read-ahead buffer, so bytes fetched beyond one request are there for
// the next. initiate_reconnect() empties it, so that a new connection does not begin with
// leftovers of the old one.
void Connection::async_read(char* buffer, std::size_t size, ReadWriteHandler handler)
{
    if (m_ssl_stream) {
        m_ssl_stream->async_read(buffer, size, m_read_ahead_buffer, std::move(handler));
        return;
    }
    TESSEL_ASSERT(m_socket);
    m_socket->async_read(buffer, size, m_read_ahead_buffer, std::move(handler));
}

void Connection::async_read_until(char* buffer, std::size_t size, char delim, ReadWriteHandler handler)
{
    if (m_ssl_stream) {
        m_ssl_stream->async_read_until(buffer, size, delim, m_read_ahead_buffer, std::move(handler));
        return;
    }
    TESSEL_ASSERT(m_socket);
    m_socket->async_read_until(buffer, size, delim, m_read_ahead_buffer, std::move(handler));
}

// ---------------------------------------------------------------------------
// Connection: sessions

void Connection::activate_session(std::unique_ptr<Session> session_ptr)
{
    // The reference stays valid after the pointer moves into the map, because the session object
    // itself does not move. Identifiers must be unique within the connection, as the assertion
    // below demands.
    Session& session = *session_ptr;
    TESSEL_ASSERT(&session.m_conn == this);
    auto p = m_sessions.emplace(session.get_ident(), std::move(session_ptr));
    TESSEL_ASSERT(p.second);
    session.activate();
    // A session that refused to activate (a client reset configuration
    // without its metadata directory) waits inactive for its deactivation.
    if (!session.m_active_or_deactivating)
        return;
    ++m_num_active_sessions;
    // finish_connecting() has already passed over the sessions, so a late one is bound here. In
    // other states it is left for finish_connecting() to pick up.
    if (m_state == State::connected)
        establish(session, false);
}

void Connection::initiate_session_deactivation(Session* session)
{
    TESSEL_ASSERT(&session->m_conn == this);
    // Such a session was not counted by activate_session(), so it leaves without lowering the
    // counter.
    if (!session->m_active_or_deactivating && !session->m_deactivation_initiated) {
        m_sessions.erase(session->get_ident()); // never activated
        return;
    }
    TESSEL_ASSERT(m_num_active_sessions > 0);
    if (--m_num_active_sessions == 0) {
        // Only a disconnected connection can be idle. If it is still connected,
        // enter_disconnected_state() triggers the idle check later.
        if (m_activated && m_state == State::disconnected)
            m_on_idle.trigger();
    }
    session->initiate_deactivation();
    erase_session_if_inactive(session);
}

// Removes a session that has finished deactivating, and does nothing to one still active or
// deactivating. The raw pointers to it are cleared first, since erasing the map entry destroys the
// object. Callers must not use the pointer afterwards.
void Connection::erase_session_if_inactive(Session* session)
{
    if (session->m_active_or_deactivating)
        return;
    if (m_sending_session == session)
        m_sending_session = nullptr;
    auto i = std::find(m_sessions_enlisted_to_send.begin(), m_sessions_enlisted_to_send.end(), session);
    if (i != m_sessions_enlisted_to_send.end())
        m_sessions_enlisted_to_send.erase(i);
    m_sessions.erase(session->get_ident());
}

// Only the step from zero to one matters. During a reconnect delay, handle_reconnect_wait() will
// see the count and connect. During a linger wait nothing is cancelled; handle_disconnect_wait()
// finds the count positive and leaves the connection open.
void Connection::add_unsuspended_session()
{
    if (++m_num_active_unsuspended_sessions != 1)
        return;
    if (m_state == State::disconnected && !m_reconnect_delay_in_progress && m_activated)
        initiate_reconnect();
}

// Only the step from one to zero starts the linger wait. If an earlier linger wait is still
// running, its timer is replaced and the full time starts again.
void Connection::remove_unsuspended_session()
{
    TESSEL_ASSERT(m_num_active_unsuspended_sessions > 0);
    if (--m_num_active_unsuspended_sessions != 0)
        return;
    if (m_state != State::disconnected)
        initiate_disconnect_wait();
}

void Connection::handle_idle()
{
    TESSEL_ASSERT(m_activated);
    // Checked again, because a session may have been added or a connection made between the
    // trigger and this call.
    if (m_state == State::disconnected && m_num_active_sessions == 0)
        report_idle(); // may destroy this connection
}

// Sessions are served in the order in which they enlist. While a write is in flight the session
// just queues, and the completion of that write reaches it through send_next_message().
void Connection::enlist_to_send(Session* session)
{
    TESSEL_ASSERT(m_state == State::connected);
    m_sessions_enlisted_to_send.push_back(session);
    if (!m_sending)
        send_next_message();
}

// ---------------------------------------------------------------------------
// Connection: sending and heartbeats

void Connection::send_next_message()
{
    // Keeps at most one write in flight. A due ping goes ahead of queued sessions, so a busy queue
    // cannot hold it back until the pong timeout.
    TESSEL_ASSERT(m_state == State::connected);
    TESSEL_ASSERT(!m_sending_session);
    TESSEL_ASSERT(!m_sending);
    if (m_send_ping) {
        send_ping();
        return;
    }
    while (!m_sessions_enlisted_to_send.empty()) {
        Session* session = m_sessions_enlisted_to_send.front();
        m_sessions_enlisted_to_send.pop_front();
        session->send_message();
        // This test comes before the session is touched again, because a disconnect inside
        // send_message() may have destroyed it.
        if (m_state != State::connected)
            return;
        erase_session_if_inactive(session);
        // A session may turn out to have nothing to write. The loop then moves on to the next one
        // and stops once a write has started.
        if (m_sending)
            return;
    }
}

void Connection::initiate_write_message(const OutputBuffer& out, Session* session)
{
    m_websocket.async_write_binary(out.data(), out.size(), [this] {
        guarded([&] {
            handle_write_message();
        });
    });
    // Set after the write was issued; handle_write_message() asserts the flag, so the completion
    // must not run before this function returns.
    m_sending_session = session;
    m_sending = true;
}

void Connection::handle_write_message()
{
    TESSEL_ASSERT(m_sending);
    // Null when the session was erased while its message was being written; the write is then
    // completed without telling anyone.
    if (Session* session = m_sending_session) {
        // The sending flag is still set here, so a session that enlists again from within
        // message_sent() is queued instead of starting a write in the middle of this handler.
        session->message_sent();
        if (m_state != State::connected)
            return;
        erase_session_if_inactive(session);
    }
    m_sending_session = nullptr;
    m_sending = false;
    send_next_message();
}

void Connection::send_ping()
{
    TESSEL_ASSERT(!m_ping_delay_in_progress);
    TESSEL_ASSERT(m_waiting_for_pong);
    TESSEL_ASSERT(m_send_ping);
    m_send_ping = false;
    // Remembers that this ping went out after the reset was requested. Only the answer to such a
    // ping shows that the connection was alive after the request.
    if (m_reconnect_info.m_scheduled_reset)
        m_ping_after_scheduled_reset_of_reconnect_info = true;
    m_last_ping_sent_at = monotonic_clock_now();
    logger.debug("Sending: PING(timestamp=%1, rtt=%2)", m_last_ping_sent_at, m_previous_ping_rtt);
    m_output_buffer.reset();
    m_client.get_client_protocol().make_ping(m_output_buffer, m_last_ping_sent_at, m_previous_ping_rtt);
    m_websocket.async_write_ping(m_output_buffer.data(), m_output_buffer.size(), [this] {
        guarded([&] {
            handle_write_ping();
        });
    });
    m_sending = true;
    m_ping_sent = true;
    check_state();
}

void Connection::handle_write_ping()
{
    TESSEL_ASSERT(m_sending);
    TESSEL_ASSERT(!m_sending_session);
    m_sending = false;
    send_next_message();
}

// Starts the countdown to the next ping. With a period of 60000, the first ping of a connection
// comes after anything from 0 to 60000 ms, which spreads out clients that connected together.
// Later ones lose at most a tenth: a jitter of 5000 and 200 ms spent on the last pong leave 54800.
void Connection::initiate_ping_delay(milliseconds_type now)
{
    TESSEL_ASSERT(!m_ping_delay_in_progress);
    TESSEL_ASSERT(!m_waiting_for_pong);
    TESSEL_ASSERT(!m_send_ping);
    milliseconds_type delay = 0;
    if (m_minimize_next_ping_delay) {
        m_minimize_next_ping_delay = false;
    }
    else {
        milliseconds_type period = m_client.m_ping_keepalive_period;
        milliseconds_type max_jitter = m_ping_sent ? period / 10 : period;
        milliseconds_type jitter = draw(m_client.get_random(), max_jitter);
        TESSEL_ASSERT(now >= m_pong_wait_started_at);
        delay = std::max<milliseconds_type>(period - jitter - (now - m_pong_wait_started_at), 0);
    }
    m_ping_delay_in_progress = true;
    // Uses the same timer as the pong timeout. That works because the two phases alternate and
    // never overlap.
    start_timer(m_heartbeat_timer, delay, [this] {
        TESSEL_ASSERT(m_ping_delay_in_progress);
        m_ping_delay_in_progress = false;
        m_send_ping = true;
        handle_ping_delay();
    });
    logger.debug("Will emit a ping in %1 milliseconds", delay);
}

void Connection::handle_ping_delay()
{
    TESSEL_ASSERT(!m_ping_delay_in_progress);
    TESSEL_ASSERT(!m_waiting_for_pong);
    TESSEL_ASSERT(m_send_ping);
    // The pong wait begins when the ping falls due, not when it is written. Time spent behind a
    // long write therefore counts against the timeout, which also catches a write that has
    // stalled.
    m_waiting_for_pong = true;
    m_pong_wait_started_at = monotonic_clock_now();
    initiate_pong_timeout();
    if (m_state == State::connected && !m_sending)
        send_next_message();
    check_state();
}

void Connection::initiate_pong_timeout()
{
    start_timer(m_heartbeat_timer, m_client.m_pong_keepalive_timeout, [this] { handle_pong_timeout(); });
}

void Connection::handle_pong_timeout()
{
    TESSEL_ASSERT(m_waiting_for_pong);
    logger.debug("Timeout on reception of PONG message");
    close_due_to_error(Reason::pong_timeout, ClientError::pong_timeout, false);
}

// Matches a pong with the last ping by its timestamp, which is this client's own clock reading
// sent back, so the round trip needs no clock agreement with the server. An unexpected pong or a
// foreign timestamp is a fatal protocol violation.
void Connection::handle_pong(milliseconds_type timestamp)
{
    logger.debug("Received: PONG(timestamp=%1)", timestamp);
    std::error_code ec;
    // When a ping is due but still unsent, nothing is outstanding that a pong could answer.
    if (!m_waiting_for_pong || m_send_ping) {
        logger.error("Illegal message at this time");
        ec = ClientError::bad_message_order;
    }
    else if (timestamp == m_last_ping_sent_at) {
        milliseconds_type now = monotonic_clock_now();
        milliseconds_type rtt = now - timestamp;
        logger.debug("Round trip time was %1 milliseconds", rtt);
        m_previous_ping_rtt = rtt;
        // The connection has proved alive since the reset was requested, so the reset is dropped.
        // Had the pong failed to come, the flag would survive until the disconnect and make
        // next_reconnect_wait() discard the old backoff.
        if (m_ping_after_scheduled_reset_of_reconnect_info) {
            TESSEL_ASSERT(m_reconnect_info.m_scheduled_reset);
            m_ping_after_scheduled_reset_of_reconnect_info = false;
            m_reconnect_info.m_scheduled_reset = false;
        }
        m_heartbeat_timer->cancel();
        m_waiting_for_pong = false;
        initiate_ping_delay(now);
        check_state();
        if (m_client.m_roundtrip_time_handler)
            m_client.m_roundtrip_time_handler(rtt);
        return;
    }
    else {
        logger.error("Bad timestamp in PONG message");
        ec = ClientError::bad_timestamp;
    }
    close_due_to_error(Reason::sync_protocol_violation, ec, true);
}

// Brings the next ping forward. A running countdown is replaced by one of zero. A ping that is due
// but unsent already serves the purpose; otherwise the ping after the current pong, or the first
// one once connected, is sent without delay.
void Connection::schedule_urgent_ping()
{
    TESSEL_ASSERT(m_state != State::disconnected);
    if (m_ping_delay_in_progress) {
        m_heartbeat_timer->cancel();
        m_ping_delay_in_progress = false;
        m_minimize_next_ping_delay = true;
        initiate_ping_delay(monotonic_clock_now());
        return;
    }
    TESSEL_ASSERT(m_state == State::connecting || m_waiting_for_pong);
    if (!m_send_ping)
        m_minimize_next_ping_delay = true;
}

// ---------------------------------------------------------------------------
// Connection: disconnect and reconnect

void Connection::cancel_reconnect_delay()
{
    TESSEL_ASSERT(m_activated);
    // A wait in progress is dropped along with the backoff history, and a new one is computed from
    // the reset info. This also ends an indefinite wait, for which no timer is running.
    if (m_reconnect_delay_in_progress) {
        if (m_nonzero_reconnect_delay)
            logger.detail("Canceling reconnect delay");
        m_reconnect_disconnect_timer.reset();
        m_reconnect_delay_in_progress = false;
        m_reconnect_info.reset();
        initiate_reconnect_wait();
        return;
    }
    if (m_state == State::disconnected)
        return;
    // A connection that appears alive is tested instead of dropped. The reset takes effect only if
    // the urgent ping goes unanswered, and clearing the second flag keeps the pong to an earlier
    // ping from cancelling it.
    m_reconnect_info.m_scheduled_reset = true;
    m_ping_after_scheduled_reset_of_reconnect_info = false;
    schedule_urgent_ping();
    check_state();
}

void Connection::initiate_disconnect_wait()
{
    TESSEL_ASSERT(!m_reconnect_delay_in_progress);
    start_timer(m_reconnect_disconnect_timer, m_client.m_connection_linger_time, [this] { handle_disconnect_wait(); });
    m_disconnect_delay_in_progress = true;
    check_state();
}

void Connection::handle_disconnect_wait()
{
    m_disconnect_delay_in_progress = false;
    TESSEL_ASSERT(m_state != State::disconnected);
    if (m_num_active_unsuspended_sessions > 0)
        return;
    if (m_client.m_connection_linger_time > 0)
        logger.detail("Linger time expired");
    // No reason is set here because the connect steps left a voluntary one in place. Disconnecting
    // with it keeps the next delay short.
    TESSEL_ASSERT(m_reconnect_info.m_reason && was_voluntary(*m_reconnect_info.m_reason));
    disconnect(ClientError::connection_closed, false, nullptr);
    logger.info("Disconnected");
}

void Connection::close_due_to_server_side_error(int error_code, StringData message, bool try_again)
{
    set_reason(try_again ? Reason::server_said_try_again_later : Reason::server_said_do_not_reconnect);
    // Moves the base of the delay from the start of the attempt to now. Otherwise a connection
    // that had been up for more than five minutes would reconnect at once, although the server
    // asked for a pause.
    m_reconnect_info.m_time_point = monotonic_clock_now();
    logger.info("Connection closed due to error reported by server: %1 (%2)", message, error_code);
    std::string text(message.data(), message.size());
    disconnect(sync::make_error_code(sync::ProtocolError(error_code)), !try_again, &text);
}

void Connection::handle_protocol_violation(std::error_code error)
{
    close_due_to_error(Reason::sync_protocol_violation, error, true);
}

void Connection::close_due_to_error(Reason reason, std::error_code ec, bool is_fatal)
{
    set_reason(reason);
    logger.info("Connection closed due to error");
    disconnect(ec, is_fatal, nullptr);
}

// The single way out of connecting and connected. A reason must be set beforehand, because the
// reconnect wait at the end depends on it. Sessions are told first, then the state and heartbeat
// flags are cleared, then the transport goes, and only then is the owner informed.
void Connection::disconnect(std::error_code ec, bool is_fatal, const std::string* custom_message)
{
    TESSEL_ASSERT(m_reconnect_info.m_reason);
    m_connect_timer.reset();
    if (m_state == State::connected) {
        m_disconnect_time = monotonic_clock_now();
        m_disconnect_has_occurred = true;
        // Identifiers are collected first because the loop erases sessions from the map it would
        // otherwise iterate over.
        std::vector<session_ident_type> idents;
        for (auto& entry : m_sessions)
            idents.push_back(entry.first);
        for (session_ident_type ident : idents) {
            auto i = m_sessions.find(ident);
            Session& session = *i->second;
            if (!session.m_active_or_deactivating)
                continue; // refused its activation: never bound
            // A session that was still winding down has no connection left to finish on, so its
            // deactivation is completed here and it is removed. The others stay for the next
            // connection.
            if (session.m_deactivation_initiated) {
                session.complete_deactivation();
                if (m_sending_session == &session)
                    m_sending_session = nullptr;
                m_sessions.erase(i);
            }
            else {
                session.connection_lost();
            }
        }
    }
    enter_disconnected_state();
    m_ping_delay_in_progress = false;
    m_waiting_for_pong = false;
    m_send_ping = false;
    m_minimize_next_ping_delay = false;
    m_ping_after_scheduled_reset_of_reconnect_info = false;
    // Cleared so that the first ping of the next connection again draws its jitter from the whole
    // period.
    m_ping_sent = false;
    m_heartbeat_timer.reset();
    m_previous_ping_rtt = 0;
    // Stopped before the streams it reads and writes through are destroyed.
    m_websocket.stop();
    m_proxy_client.reset();
    m_ssl_stream.reset();
    m_socket.reset();
    m_resolver.reset();
    m_sending_session = nullptr;
    m_sessions_enlisted_to_send.clear();
    // The flag mirrors membership in the queue, so both are cleared together.
    for (auto& entry : m_sessions)
        entry.second->m_enlisted_to_send = false;
    m_sending = false;
    report_disconnected(ec, is_fatal, custom_message);
    initiate_reconnect_wait();
}

void Connection::enter_disconnected_state()
{
    TESSEL_ASSERT(m_state != State::disconnected);
    m_state = State::disconnected;
    if (m_num_active_sessions == 0)
        m_on_idle.trigger();
    TESSEL_ASSERT(!m_reconnect_delay_in_progress);
    // The timer is about to serve the reconnect wait, so a pending linger wait must be dropped
    // first.
    if (m_disconnect_delay_in_progress) {
        m_reconnect_disconnect_timer.reset();
        m_disconnect_delay_in_progress = false;
    }
}

void Connection::initiate_reconnect_wait()
{
    TESSEL_ASSERT(m_activated);
    TESSEL_ASSERT(!m_reconnect_delay_in_progress);
    TESSEL_ASSERT(!m_disconnect_delay_in_progress);
    ReconnectWait wait =
        next_reconnect_wait(m_client.m_reconnect_mode, m_reconnect_info, monotonic_clock_now(), m_client.get_random());
    m_reconnect_info = wait.info;
    // No timer is armed here. The progress flag alone keeps add_unsuspended_session() from
    // connecting, until cancel_reconnect_delay() lifts the wait.
    if (wait.indefinite) {
        logger.detail("Reconnection delayed indefinitely");
        m_reconnect_delay_in_progress = true;
        m_nonzero_reconnect_delay = true;
        check_state();
        return;
    }
    milliseconds_type remaining = wait.remaining;
    if (remaining >= 1)
        logger.detail("Allowing reconnection in %1 milliseconds", remaining);
    // Even a wait of zero goes through the timer, so a new attempt starts from its handler and not
    // from inside disconnect().
    start_timer(m_reconnect_disconnect_timer, remaining, [this] { handle_reconnect_wait(); });
    m_reconnect_delay_in_progress = true;
    m_nonzero_reconnect_delay = remaining > 0;
    check_state();
}

void Connection::handle_reconnect_wait()
{
    m_reconnect_delay_in_progress = false;
    // Without an unsuspended session the connection stays disconnected with no delay pending. The
    // next call of add_unsuspended_session() then connects immediately.
    if (m_num_active_unsuspended_sessions > 0)
        initiate_reconnect();
    check_state();
}

} // namespace tessel::_impl
