// The public sync client behind `sync::Client` and `sync::Session`: the
// client with its connections per endpoint, the session wrappers that carry
// handle operations to the loop thread, and the engine hooks that report
// connection states, progress and completions back to the handles.

#include <tessel/noinst/client_impl.hpp>

#include <tessel/group_shared.hpp>
#include <tessel/util/basic_system_errors.hpp>
#include <tessel/util/exception_message.hpp>
#include <tessel/util/platform_info.hpp>
#include <tessel/util/uri.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

namespace tessel::_impl {

using ConnectionImpl = ClientImpl::ConnectionImpl;
using SessionImpl = ClientImpl::SessionImpl;
using ConnectionState = sync::Session::ConnectionState;
using ErrorInfo = sync::Session::ErrorInfo;

namespace {

// Given to waits that can no longer complete: those outstanding at finalize(), and those that
// reach async_wait_for() once the session is gone.
std::error_code operation_aborted_error() noexcept
{
    return util::error::make_error_code(util::error::operation_aborted);
}

// Takes the handlers out before calling them: a handler may add waits.
template <class F>
void drain_from_back(std::vector<sync::Session::WaitOperCompletionHandler>& list, F&& call)
{
    // The newest handler goes first, and the list is tested again after each call, so a wait added
    // to it meanwhile is drained too. With [a, b], where b adds c, the order is b, c, a. Taking
    // the handler out first also matters because an added wait may reallocate the vector.
    while (!list.empty()) {
        sync::Session::WaitOperCompletionHandler handler = std::move(list.back());
        list.pop_back();
        call(handler);
    }
}

} // unnamed namespace

// ---------------------------------------------------------------------------
// SessionWrapperRef

SessionWrapperRef::SessionWrapperRef(SessionWrapper* p) noexcept
    : m_ptr(p)
{
    // Relaxed order is enough to add a reference, since whoever passes the pointer already keeps
    // the object alive. The ordering that matters is in reset().
    if (m_ptr)
        m_ptr->m_ref_count.fetch_add(1, std::memory_order_relaxed);
}

// The member is cleared before the count drops, so nothing reached from the wrapper's destructor
// finds a stale pointer here. Acquire-release order makes what other threads did to the wrapper
// before dropping their references visible to the thread that deletes it.
void SessionWrapperRef::reset() noexcept
{
    SessionWrapper* p = m_ptr;
    m_ptr = nullptr;
    if (p && p->m_ref_count.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete p;
}

// ---------------------------------------------------------------------------
// ClientImpl

ClientImpl::ClientImpl(sync::Client::Config config)
    : ClientImplBase(config)
    , m_file_access_cache(long(config.max_open_files), config.disable_sync_to_disk, logger)
    , m_default_changeset_cooker(std::move(config.changeset_cooker))
    , m_one_connection_per_session(config.one_connection_per_session)
    , m_keep_running_timer(get_service())
    , m_actualize_and_finalize(get_service(), [this] {
        // Runs on the loop for the wrappers registered by bind() and by the destruction of
        // handles. One trigger serves all that were registered before the run takes the lists.
        actualize_and_finalize();
    })
{
    log_config(config);
    start_keep_running_timer();
}

void ClientImpl::log_config(const sync::Client::Config& config)
{
    logger.debug("Tessel sync client (%1, %2)", "[tessel-core-5.23.8]", "[tessel-sync-4.9.5]");
    logger.debug("Supported protocol versions: %1-%2", sync::get_oldest_supported_protocol_version(),
                 sync::get_current_protocol_version());
    logger.debug("Platform: %1", get_platform_description());
#ifdef TESSEL_DEBUG
    logger.debug("Build mode: %1", "Debug");
#else
    logger.debug("Build mode: %1", "Release");
#endif
    logger.debug("Config param: max_open_files = %1", config.max_open_files);
    logger.debug("Config param: one_connection_per_session = %1", int(config.one_connection_per_session));
    logger.debug("Config param: connect_timeout = %1 ms", config.connect_timeout);
    // The configured value, even when the engine was given 0.
    logger.debug("Config param: connection_linger_time = %1 ms", config.connection_linger_time);
    logger.debug("Config param: ping_keepalive_period = %1 ms", config.ping_keepalive_period);
    logger.debug("Config param: pong_keepalive_timeout = %1 ms", config.pong_keepalive_timeout);
    logger.debug("Config param: fast_reconnect_limit = %1 ms", config.fast_reconnect_limit);
    logger.debug("Config param: disable_upload_compaction = %1", int(config.disable_upload_compaction));
    logger.debug("Config param: tcp_no_delay = %1", int(config.tcp_no_delay));
    logger.debug("Config param: disable_sync_to_disk = %1", int(config.disable_sync_to_disk));
    logger.debug("User agent string: '%1'", get_user_agent_string());
    if (config.reconnect_mode != ReconnectMode::normal)
        logger.warn("Testing/debugging feature 'nonnormal reconnect mode' enabled - never do this in production!");
    if (config.dry_run)
        logger.warn("Testing/debugging feature 'dry run' enabled - never do this in production!");
    if (config.disable_upload_activation_delay)
        logger.warn("Testing/debugging feature 'disable_upload_activation_delay' enabled - never do this in "
                    "production");
    if (config.disable_sync_to_disk)
        logger.warn("Testing/debugging feature 'disable_sync_to_disk' enabled - never do this in production");
}

ClientImpl::~ClientImpl() noexcept
{
    // The loop uses the members destroyed below, so the process is ended rather than let run() go
    // on with a client that is gone.
    if (m_running.load(std::memory_order_acquire))
        TESSEL_TERMINATE("Assertion failed: !client_destroyed_while_still_running");
    // Bound handles must be destroyed before the client. Doing so takes a wrapper that the loop
    // has not picked up out of this map, and puts the others on the abandoned list handled next.
    TESSEL_ASSERT(m_unactualized_session_wrappers.empty());
    // Their handles are gone and their waits go unanswered.
    while (SessionWrapper* w = m_abandoned_first) {
        // The successor is read and unlinked before the reference is adopted: that reference may
        // be the last one, and the wrapper then goes at the end of the iteration.
        m_abandoned_first = w->m_next;
        w->m_next = nullptr;
        SessionWrapperRef ref = SessionWrapperRef::adopt(w);
        w->finalize_before_actualization();
    }
    m_abandoned_last = nullptr;
    m_keep_running_timer.cancel();
    // Connections take their sessions, and those their wrapper references.
    m_server_slots.clear();
    // By now the abandoned wrappers have closed their file slots and the connections have released
    // their sessions, so a file still open in the cache means that some wrapper was left out.
    TESSEL_ASSERT(!m_file_access_cache.first_open_file() && "!m_first_open_file");
}

void ClientImpl::start_keep_running_timer()
{
    // Keeps the service from running out of work, so that run() returns only
    // through stop().
    m_keep_running_timer.async_wait(std::chrono::seconds(3600000), [this](std::error_code ec) {
        // An aborted wait means the destructor cancelled the timer, and arming it again would
        // leave a wait pointing at a dying client. An ordinary expiry, after 3,600,000 seconds or
        // about 41 days, starts the next round.
        if (ec != util::error::operation_aborted)
            start_keep_running_timer();
    });
}

void ClientImpl::run()
{
    // Clears the flag on the way out of run(), also when an exception leaves the service. Without
    // that, the destructor would end the process although the loop has returned.
    struct Running {
        std::atomic<bool>& flag;
        ~Running()
        {
            flag.store(false, std::memory_order_release);
        }
    };
    m_running.store(true, std::memory_order_release);
    Running running{m_running};
    get_service().run();
}

void ClientImpl::stop() noexcept
{
    // The flag is tested and set under the mutex, so of several concurrent calls just the first
    // one reaches the service.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopped)
        return;
    m_stopped = true;
    get_service().stop();
}

void ClientImpl::register_unactualized_session_wrapper(SessionWrapper* wrapper, ServerEndpoint endpoint)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The map holds a plain pointer and no reference. The handle's own reference keeps the wrapper
    // alive, and when the handle goes, register_abandoned_session_wrapper() either takes the entry
    // out or passes that reference on to the loop.
    m_unactualized_session_wrappers.emplace(wrapper, std::move(endpoint));
    // The flag stays set until actualize_and_finalize() takes the lists, so three sessions bound
    // before that run cause one trigger, and the run finds all three.
    if (!m_actualize_and_finalize_needed) {
        m_actualize_and_finalize_needed = true;
        m_actualize_and_finalize.trigger();
    }
}

void ClientImpl::register_abandoned_session_wrapper(SessionWrapperRef ref) noexcept
{
    // Declared ahead of the lock's scope so that it is destroyed after the mutex is released.
    // Dropping the last reference destroys the wrapper and its file slot, which should not happen
    // under the client's lock.
    SessionWrapperRef dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto i = m_unactualized_session_wrappers.find(ref.get());
        if (i != m_unactualized_session_wrappers.end()) {
            // Never actualized: nothing on the loop knows it.
            m_unactualized_session_wrappers.erase(i);
            // Operations already posted still hold references and will run later. Marking the
            // wrapper lets them pass the assertion in post(); with no session they then do
            // nothing, or answer a wait as aborted.
            ref->m_actualized = true;
            dropped = std::move(ref);
        }
        else {
            // The reference is handed to the list as a plain pointer linked through m_next, which
            // needs no allocation in this noexcept method. Whoever empties the list takes it back
            // with adopt(). Wrappers are appended at the end, so they are finalized in the order
            // their handles went.
            SessionWrapper* w = ref.release();
            TESSEL_ASSERT(!w->m_next);
            if (m_abandoned_last)
                m_abandoned_last->m_next = w;
            else
                m_abandoned_first = w;
            m_abandoned_last = w;
            if (!m_actualize_and_finalize_needed) {
                m_actualize_and_finalize_needed = true;
                m_actualize_and_finalize.trigger();
            }
        }
    }
    // Freed outside the lock, when no queued operation holds it any more.
}

void ClientImpl::actualize_and_finalize()
{
    std::map<SessionWrapper*, ServerEndpoint> unactualized;
    SessionWrapper* abandoned;
    {
        // The flag is cleared and both lists are taken under one lock. A registration either gets
        // into this batch or finds the flag clear and triggers another run. As abandoning an
        // unactualized wrapper removes it from the map, no wrapper is in both lists taken here.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_actualize_and_finalize_needed = false;
        std::swap(unactualized, m_unactualized_session_wrappers);
        abandoned = m_abandoned_first;
        m_abandoned_first = nullptr;
        m_abandoned_last = nullptr;
    }
    // Abandoned sessions come first: their files are closed and their deactivation is begun before
    // new sessions are set up, which helps when an application replaces a handle on the same file.
    while (abandoned) {
        SessionWrapperRef ref = SessionWrapperRef::adopt(abandoned);
        abandoned = abandoned->m_next;
        ref->m_next = nullptr;
        ref->finalize();
    }
    // These pointers stay valid without a reference. If a handle is destroyed now, its wrapper is
    // no longer in the client's map, so it goes to the abandoned list with its reference and waits
    // for a later run on this same thread.
    for (auto& entry : unactualized)
        entry.first->actualize(entry.second);
}

ConnectionImpl& ClientImpl::get_connection(const ServerEndpoint& endpoint,
                                           const std::string& authorization_header_name,
                                           const std::map<std::string, std::string>& custom_http_headers,
                                           bool verify_ssl_certificate,
                                           const util::Optional<std::string>& ssl_trust_certificate_path,
                                           const Connection::VerifyCallback& ssl_verify_callback,
                                           const util::Optional<ProxyConfig>& proxy_config, bool& was_created)
{
    // Creates the slot on first use. It outlives its shared connection, because it carries the
    // reconnect information from one connection to the next. If the shared connection is returned
    // below, the remaining arguments go unused: the session takes on the header names,
    // certificates and verification of the session that made it.
    ServerSlot& slot = m_server_slots[endpoint];
    // When multiplexing, connections through a proxy share the slot of their
    // endpoint with its shared connection, in either order of creation.
    if (slot.connection && !m_one_connection_per_session && !proxy_config)
        return *slot.connection;
    // The counter itself moves on only after the connection is stored, so a constructor that
    // throws uses up no number. Identities are unique across all endpoints of the client and serve
    // as keys in alt_connections.
    std::uint64_t ident = m_prev_connection_ident + 1;
    auto conn = std::make_unique<ConnectionImpl>(*this, ident, endpoint, authorization_header_name,
                                                 custom_http_headers, verify_ssl_certificate,
                                                 ssl_trust_certificate_path, ssl_verify_callback, proxy_config,
                                                 slot.reconnect_info);
    ConnectionImpl& ref = *conn;
    // Connections of their own are kept by identity, any number per endpoint, and get_connection()
    // does not hand them out again. The shared place holds at most one.
    if (m_one_connection_per_session || proxy_config) {
        slot.alt_connections[ident] = std::move(conn);
    }
    else {
        TESSEL_ASSERT(!slot.connection);
        slot.connection = std::move(conn);
    }
    m_prev_connection_ident = ident;
    was_created = true;
    return ref;
}

// Destroys the connection, so neither the caller nor the connection itself may touch it
// afterwards. A connection is looked for by identity among the separate ones first; if it is not
// there it must be the shared one.
void ClientImpl::remove_connection(ConnectionImpl& conn) noexcept
{
    auto i = m_server_slots.find(conn.get_server_endpoint());
    TESSEL_ASSERT(i != m_server_slots.end());
    ServerSlot& slot = i->second;
    auto j = slot.alt_connections.find(conn.get_ident());
    if (j != slot.alt_connections.end()) {
        TESSEL_ASSERT(&*j->second == &conn);
        slot.alt_connections.erase(j);
        return;
    }
    TESSEL_ASSERT(&*slot.connection == &conn);
    // Saved before the connection goes, and given to the next connection made for this endpoint,
    // so that its reconnect state carries over instead of starting afresh. The separate
    // connections above leave nothing behind.
    slot.reconnect_info = conn.get_reconnect_info();
    slot.connection.reset();
}

// ---------------------------------------------------------------------------
// ConnectionImpl

namespace {

std::string connection_prefix(std::uint64_t ident)
{
    return "Connection[" + std::to_string(ident) + "]: ";
}

} // unnamed namespace

ConnectionImpl::ConnectionImpl(ClientImpl& client, std::uint64_t ident, const ServerEndpoint& endpoint,
                               std::string authorization_header_name,
                               std::map<std::string, std::string> custom_http_headers, bool verify_ssl_certificate,
                               util::Optional<std::string> ssl_trust_certificate_path,
                               VerifyCallback ssl_verify_callback, util::Optional<ProxyConfig> proxy_config,
                               ReconnectInfo reconnect_info)
    : Connection(client, connection_prefix(ident), endpoint.envelope, endpoint.address, endpoint.port,
                 verify_ssl_certificate, std::move(ssl_trust_certificate_path), std::move(ssl_verify_callback),
                 std::move(proxy_config), reconnect_info)
    , m_client_impl(client)
    , m_ident(ident)
    , m_server_endpoint(endpoint)
    , m_authorization_header_name(std::move(authorization_header_name))
    , m_custom_http_headers(std::move(custom_http_headers))
{
}

// Sessions sharing a connection overwrite each other's values here: the path and token of the last
// one bound or refreshed go into the next HTTP request that the connection makes.
void ConnectionImpl::update_connect_info(const std::string& service_identifier, const std::string& server_path,
                                         const std::string& signed_access_token)
{
    m_service_identifier = service_identifier;
    m_server_path = server_path;
    m_signed_access_token = signed_access_token;
}

void ConnectionImpl::report(ConnectionState state, const ErrorInfo* error_info)
{
    // Stored before any listener runs, since get_reported_state() is what a session joining later,
    // a move to another server and a suspension go by to decide what their listener has yet to
    // hear.
    m_reported_state = state;
    // A listener may not touch the session map, but collect first anyway.
    std::vector<SessionWrapperRef> wrappers;
    // The references keep each wrapper alive until its listener has returned, whatever happens to
    // its session in between. Sessions that are not active are passed over.
    for_each_session([&](Session& session) {
        if (session.is_active())
            wrappers.emplace_back(&static_cast<SessionImpl&>(session).wrapper());
    });
    for (const SessionWrapperRef& w : wrappers)
        w->report_connection_state(state, error_info);
}

void ConnectionImpl::report_connecting()
{
    report(ConnectionState::connecting, nullptr);
}

void ConnectionImpl::report_connected()
{
    report(ConnectionState::connected, nullptr);
}

void ConnectionImpl::report_disconnected(std::error_code ec, bool is_fatal, const std::string* custom_message)
{
    // A custom message takes the place of the text of the error code. Both the message and the
    // error information live on this stack frame, so the pointer given to listeners is good only
    // during the call.
    std::string message = custom_message ? *custom_message : ec.message();
    ErrorInfo info{ec, is_fatal, message};
    report(ConnectionState::disconnected, &info);
}

void ConnectionImpl::report_idle()
{
    logger.debug("Destroying connection object");
    m_client_impl.remove_connection(*this); // destroys this connection
}

std::string ConnectionImpl::get_http_request_path() const
{
    // Only the server path is percent-encoded; the service identifier goes in as configured.
    return m_service_identifier + "/" + util::uri_percent_encode(m_server_path);
}

void ConnectionImpl::set_http_request_headers(util::HTTPHeaders& headers)
{
    headers[m_authorization_header_name] = sync::make_authorization_header_value(m_signed_access_token);
    // Custom headers are written after the authorization header, so one with the same name
    // replaces it.
    for (const auto& header : m_custom_http_headers)
        headers[header.first] = header.second;
}

// ---------------------------------------------------------------------------
// SessionImpl

SessionImpl::SessionImpl(SessionWrapper& wrapper, ConnectionImpl& conn, session_ident_type ident)
    : Session(conn, ident, &wrapper)
    , m_wrapper(&wrapper)
{
}

SessionImpl::~SessionImpl()
{
    // A session that never activated goes with its connection, before the
    // wrapper is finalized.
    if (m_wrapper->m_sess == this)
        m_wrapper->m_sess = nullptr;
}

const std::string& SessionImpl::get_virt_path() const
{
    return m_wrapper->m_server_path;
}

const std::string& SessionImpl::get_signed_access_token() const
{
    return m_wrapper->m_signed_access_token;
}

const std::string& SessionImpl::get_tessel_path() const
{
    return m_wrapper->local_path();
}

sync::ClientHistoryBase& SessionImpl::get_history()
{
    // The history is reached through the file slot, so the slot is accessed first, here as in
    // report_progress().
    m_wrapper->m_file_slot.access();
    return m_wrapper->m_file_slot.get_history();
}

util::Optional<std::array<char, 64>> SessionImpl::get_encryption_key() const
{
    return m_wrapper->m_encryption_key;
}

util::Optional<SessionImpl::ClientResetConfig> SessionImpl::get_client_reset_config() const
{
    return m_wrapper->m_client_reset_config;
}

void SessionImpl::on_state_download_progress(std::uint64_t downloaded, std::uint64_t downloadable)
{
    // The engine may still call a session that its wrapper has let go, because finalize() cleared
    // m_sess or override_server() put another session there. The comparison, repeated in the hooks
    // below, keeps such late calls from reaching the handlers or touching the waits of the session
    // that took over.
    if (m_wrapper->m_sess == this)
        m_wrapper->report_state_download_progress(downloaded, downloadable);
}

void SessionImpl::initiate_integrate_changesets(std::uint64_t downloadable_bytes,
                                                std::vector<RemoteChangeset>& changesets)
{
    // The engine integrates first, so that the progress read afterwards includes these changesets.
    // A failed integration may leave the session inactive, and then nothing is reported as
    // integrated.
    Session::initiate_integrate_changesets(downloadable_bytes, changesets);
    if (m_wrapper->m_sess == this && is_active())
        m_wrapper->integrated();
}

void SessionImpl::on_upload_completion()
{
    if (m_wrapper->m_sess == this)
        m_wrapper->on_upload_completion();
}

void SessionImpl::on_upload_in_flight(bool in_flight)
{
    if (m_wrapper->m_sess == this)
        m_wrapper->on_upload_in_flight(in_flight);
}

void SessionImpl::on_download_completion()
{
    if (m_wrapper->m_sess == this)
        m_wrapper->on_download_completion();
}

void SessionImpl::on_suspended(std::error_code ec, StringData message, bool is_fatal)
{
    if (m_wrapper->m_sess == this)
        m_wrapper->on_suspended(ec, std::string(message.data(), message.size()), is_fatal);
}

void SessionImpl::on_resumed()
{
    if (m_wrapper->m_sess == this)
        m_wrapper->on_resumed();
}

// ---------------------------------------------------------------------------
// SessionWrapper: the caller's side

SessionWrapper::SessionWrapper(ClientImpl& client, std::string local_path, Config config)
    : m_client(client)
    , m_file_slot(client.get_file_access_cache(), std::move(local_path), config.encryption_key,
                  config.changeset_cooker ? config.changeset_cooker : client.get_default_changeset_cooker())
    , m_service_identifier(std::move(config.service_identifier))
    , m_authorization_header_name(std::move(config.authorization_header_name))
    , m_custom_http_headers(std::move(config.custom_http_headers))
    , m_multiplex_identity(std::move(config.multiplex_identity))
    , m_verify_ssl_certificate(config.verify_ssl_certificate)
    , m_ssl_trust_certificate_path(std::move(config.ssl_trust_certificate_path))
    , m_ssl_verify_callback(std::move(config.ssl_verify_callback))
    , m_encryption_key(config.encryption_key)
    , m_client_reset_config(std::move(config.client_reset_config))
    , m_proxy_config(std::move(config.proxy_config))
{
}

SessionWrapper::~SessionWrapper() noexcept = default;

void SessionWrapper::set_sync_transact_callback(std::function<sync::Session::SyncTransactCallback> callback)
{
    // Callbacks can be set only before bind(). From then on the loop thread reads them without a
    // lock, so changing one would race with a call in progress. The same holds for the two setters
    // below.
    TESSEL_ASSERT(!m_initiated);
    m_sync_transact_callback = std::move(callback);
}

void SessionWrapper::set_progress_handler(std::function<sync::Session::ProgressHandler> handler)
{
    TESSEL_ASSERT(!m_initiated);
    m_progress_handler = std::move(handler);
}

void SessionWrapper::set_connection_state_change_listener(
    std::function<sync::Session::ConnectionStateChangeListener> listener)
{
    TESSEL_ASSERT(!m_initiated);
    m_connection_state_change_listener = std::move(listener);
}

void SessionWrapper::bind(std::string server_url, std::string signed_access_token)
{
    sync::ProtocolEnvelope envelope;
    std::string address, path;
    std::uint16_t port;
    // A URL that cannot be taken apart is refused before anything is stored or registered, so the
    // session is still unbound and bind() may be tried again.
    if (!m_client.decompose_server_url(server_url, envelope, address, port, path))
        throw sync::BadServerUrl();
    bind(std::move(address), std::move(path), std::move(signed_access_token), port, envelope);
}

void SessionWrapper::bind(std::string server_address, std::string server_path, std::string signed_access_token,
                          std::uint16_t server_port, sync::ProtocolEnvelope envelope)
{
    TESSEL_ASSERT(!m_initiated);
    // Path and token are stored before the registration, because the loop may pick up the wrapper
    // as soon as it is in the map. The client's mutex makes them visible to that thread.
    m_server_path = std::move(server_path);
    m_signed_access_token = std::move(signed_access_token);
    m_client.register_unactualized_session_wrapper(
        this, ServerEndpoint{envelope, std::move(server_address), server_port, m_multiplex_identity});
    // Set only when registration has succeeded. After an exception the session still counts as
    // unbound, and abandon() just drops the reference without involving the client.
    m_initiated = true;
}

template <class F>
void SessionWrapper::post(F&& oper)
{
    TESSEL_ASSERT(m_initiated);
    // The queued operation owns a reference, so the wrapper outlives a handle that is destroyed
    // before the operation runs. Operations must therefore cope with a session that is gone, which
    // is why they test m_sess.
    m_client.get_service().post([self = SessionWrapperRef(this), oper = std::forward<F>(oper)]() mutable {
        TESSEL_ASSERT(self->m_actualized);
        oper(*self);
    });
}

void SessionWrapper::post_nonsync_transact_notify(sync::version_type version)
{
    // Raises the shared version to the maximum seen, from any thread. A failed exchange reloads
    // `newest`, so the loop ends once another thread has stored as much. With 7 stored and threads
    // reporting 9 and 8, the result is 9 in either order, and the thread with 8 stops if it finds
    // 9.
    sync::version_type newest = m_notified_version.load();
    while (newest < version && !m_notified_version.compare_exchange_weak(newest, version)) {
    }
    // While an upload is in flight the version is just left in place. on_upload_in_flight() picks
    // it up when the flag clears, or take_notified_version() does so earlier if a wait is
    // requested.
    if (m_upload_in_flight.load())
        return;
    post_notified_version();
}

// Folds bursts of commits into one run: if 5, 6 and 7 are reported before the loop gets to it, the
// single queued run handles 7.
void SessionWrapper::post_notified_version()
{
    // The queued run clears the flag before it reads the version: a version
    // raised after that read finds the flag clear and queues another run.
    if (m_notify_posted.exchange(true))
        return;
    post([](SessionWrapper& self) {
        self.m_notify_posted = false;
        self.nonsync_transact_notify(self.m_notified_version.load());
    });
}

void SessionWrapper::post_cancel_reconnect_delay()
{
    post([](SessionWrapper& self) {
        self.cancel_reconnect_delay();
    });
}

void SessionWrapper::post_async_wait_for(bool upload_completion, bool download_completion,
                                         WaitOperCompletionHandler handler)
{
    // A wait for neither direction would end up in the download list without any notification
    // being requested for it.
    TESSEL_ASSERT(upload_completion || download_completion);
    post([upload_completion, download_completion, handler = std::move(handler)](SessionWrapper& self) mutable {
        self.async_wait_for(upload_completion, download_completion, std::move(handler));
    });
}

void SessionWrapper::post_refresh(std::string signed_access_token)
{
    post([token = std::move(signed_access_token)](SessionWrapper& self) {
        self.refresh(token);
    });
}

void SessionWrapper::post_override_server(std::string address, std::uint16_t port)
{
    post([address = std::move(address), port](SessionWrapper& self) {
        self.override_server(address, port);
    });
}

void SessionWrapper::abandon(SessionWrapperRef ref)
{
    TESSEL_ASSERT(ref);
    // An unbound session is unknown to the client and has nothing queued, so its wrapper can go
    // right here on the caller's thread.
    if (!ref->m_initiated)
        return; // the handle's reference goes with `ref`
    // Taken out first because the reference is moved away in the call.
    ClientImpl& client = ref->m_client;
    client.register_abandoned_session_wrapper(std::move(ref));
}

// ---------------------------------------------------------------------------
// SessionWrapper: the loop's side

ConnectionImpl& SessionWrapper::get_connection(const ServerEndpoint& endpoint, bool& was_created)
{
    ClientImplBase::Connection::VerifyCallback verify;
    if (m_ssl_verify_callback) {
        // The callback is captured by copy, so a shared connection can go on verifying
        // certificates after the session that created it is gone. The wrapper also narrows the
        // engine's int port to the 16 bits of the public signature.
        verify = [callback = m_ssl_verify_callback](const std::string& host, int port, const char* pem,
                                                    std::size_t pem_size, int preverify_ok, int depth) {
            return callback(host, std::uint16_t(port), pem, pem_size, preverify_ok, depth);
        };
    }
    return m_client.get_connection(endpoint, m_authorization_header_name, m_custom_http_headers,
                                   m_verify_ssl_certificate, m_ssl_trust_certificate_path, verify, m_proxy_config,
                                   was_created);
}

void SessionWrapper::make_session(ConnectionImpl& conn, bool was_created)
{
    SessionImpl* previous = m_sess;
    try {
        // Comes before activation, so that a connection opened for this session makes its request
        // with this session's path and token.
        conn.update_connect_info(m_service_identifier, m_server_path, m_signed_access_token);
        auto sess = std::make_unique<SessionImpl>(*this, conn, m_client.next_session_ident());
        m_client.logger.detail(previous ? "Rebinding '%1' to '%2'" : "Binding '%1' to '%2'", local_path(),
                               m_server_path);
        // Set first: activation may already report a file that cannot be used.
        m_sess = sess.get();
        conn.activate_session(std::move(sess));
    }
    catch (...) {
        // Destroying the failed session may have cleared m_sess, so the former value is put back:
        // null on a first bind, or the session still running on the old connection during a move.
        m_sess = previous;
        // A connection made for this session alone goes with it.
        if (was_created)
            m_client.remove_connection(conn);
        throw;
    }
}

void SessionWrapper::actualize(const ServerEndpoint& endpoint)
{
    TESSEL_ASSERT(!m_actualized);
    TESSEL_ASSERT(!m_sess);
    bool was_created = false;
    ConnectionImpl& conn = get_connection(endpoint, was_created);
    // The session is handed over before a new connection is activated, so the connection has a
    // session to serve when it starts. A connection that already existed is running and is not
    // activated again.
    make_session(conn, was_created);
    m_actualized = true;
    if (was_created)
        conn.activate();
    report_initial_connection_state(conn);
    // With a client reset configured, the first report is left to later events, such as an
    // integration or a commit by the application.
    if (!m_client_reset_config)
        report_progress();
}

void SessionWrapper::report_initial_connection_state(ConnectionImpl& conn)
{
    if (!m_connection_state_change_listener)
        return;
    // The listener is taken to start from disconnected, so the states that the connection has
    // already passed are replayed. On joining a connected connection it hears connecting and then
    // connected; on a connecting one, just connecting; on a disconnected one, nothing.
    ConnectionState state = conn.get_reported_state();
    if (state == ConnectionState::disconnected)
        return;
    report_connection_state(ConnectionState::connecting, nullptr);
    if (state == ConnectionState::connected)
        report_connection_state(ConnectionState::connected, nullptr);
}

void SessionWrapper::finalize()
{
    TESSEL_ASSERT(m_actualized);
    if (m_sess) {
        // m_sess is cleared before deactivation begins, so hooks called during or after it no
        // longer reach this wrapper. Operations still in the queue see the null pointer as well.
        SessionImpl* sess = m_sess;
        m_sess = nullptr;
        sess->get_connection().initiate_session_deactivation(sess);
    }
    m_file_slot.close();
    // With m_sess null no completion can arrive any more, so the waits left in the three lists are
    // answered here as aborted. Each wait is in exactly one list and gets one answer.
    drain_from_back(m_upload_completion_handlers, [&](WaitOperCompletionHandler& h) {
        call_wait_handler(h, operation_aborted_error());
    });
    drain_from_back(m_download_completion_handlers, [&](WaitOperCompletionHandler& h) {
        call_wait_handler(h, operation_aborted_error());
    });
    drain_from_back(m_sync_completion_handlers, [&](WaitOperCompletionHandler& h) {
        call_wait_handler(h, operation_aborted_error());
    });
}

void SessionWrapper::finalize_before_actualization() noexcept
{
    // Called from the client's destructor, for wrappers that the loop had taken on but did not get
    // to finalize. No deactivation is begun; the session, if any, is destroyed with its connection
    // soon after, and its destructor finds m_sess no longer pointing to it.
    m_sess = nullptr;
    close_file();
}

void SessionWrapper::close_file() noexcept
{
    // Both this method and its caller are noexcept, so an exception from closing the file would
    // end the process. It is logged instead.
    try {
        m_file_slot.close();
    }
    catch (const std::exception& e) {
        m_client.logger.error("Failed to close '%1': %2", local_path(), util::exception_message(e));
    }
}

void SessionWrapper::nonsync_transact_notify(sync::version_type version)
{
    if (!m_sess)
        return;
    // A version may arrive twice, once through take_notified_version() and again in the run that
    // was already queued. The maximum keeps the mark from going back, and on_upload_in_flight()
    // compares with it to see whether commits are left over.
    m_handled_version = std::max(m_handled_version, version);
    if (m_sess->is_active())
        m_sess->recognize_sync_version(version);
    report_progress();
}

void SessionWrapper::cancel_reconnect_delay()
{
    if (!m_sess)
        return;
    // Two separate delays can hold a session back: its own after a suspension, and that of its
    // connection after a failed connect. The second is cancelled even when the session is not
    // active.
    if (m_sess->is_active())
        m_sess->cancel_resumption_delay();
    m_sess->get_connection().cancel_reconnect_delay();
}

void SessionWrapper::async_wait_for(bool upload_completion, bool download_completion,
                                    WaitOperCompletionHandler handler)
{
    if (!m_sess) {
        call_wait_handler(handler, operation_aborted_error());
        return;
    }
    // Upload completion counts the commits the app made before it asked,
    // though an UPLOAD in flight held back their report.
    take_notified_version();
    // A wait for both directions is kept in a list of its own until one of them completes. It then
    // moves to the list of the other direction, so the handler is called once, after both.
    if (upload_completion && download_completion)
        m_sync_completion_handlers.push_back(std::move(handler));
    else if (upload_completion)
        m_upload_completion_handlers.push_back(std::move(handler));
    else
        m_download_completion_handlers.push_back(std::move(handler));
    if (!m_sess->is_active())
        return; // answered, aborted, when the handle goes
    // The session may be replaced by a handler called from here.
    SessionImpl* sess = m_sess;
    if (upload_completion)
        sess->request_upload_completion_notification();
    if (download_completion && m_sess == sess)
        sess->request_download_completion_notification();
}

void SessionWrapper::refresh(const std::string& signed_access_token)
{
    if (!m_sess)
        return;
    // The token is kept in three places of use: here for sessions made later, in the connection
    // for its next HTTP request, and in the engine, which is told that a new one is there. The
    // delays are then cancelled so that it is tried at once.
    m_signed_access_token = signed_access_token;
    m_sess->get_connection_impl().update_connect_info(m_service_identifier, m_server_path, m_signed_access_token);
    if (m_sess->is_active())
        m_sess->new_access_token_available();
    cancel_reconnect_delay();
}

void SessionWrapper::override_server(const std::string& address, std::uint16_t port)
{
    if (!m_sess)
        return;
    ConnectionImpl& old_conn = m_sess->get_connection_impl();
    // A copy with address and port replaced; the protocol envelope and multiplex identity stay as
    // they were.
    ServerEndpoint endpoint = old_conn.get_server_endpoint();
    endpoint.address = address;
    endpoint.port = port;
    bool was_created = false;
    ConnectionImpl& conn = get_connection(endpoint, was_created);
    // The shared connection of the same endpoint came back, so there is nowhere to move. With one
    // connection per session, or through a proxy, a new connection is made even for an unchanged
    // address, and the move goes ahead.
    if (&conn == &old_conn) {
        TESSEL_ASSERT(!was_created);
        return;
    }
    // The listener is told, with a non-fatal error, that the old connection is over, so that the
    // states of the new one follow on from disconnected. If the old connection was already
    // reported as disconnected, it has heard this.
    if (old_conn.get_reported_state() != ConnectionState::disconnected) {
        std::error_code ec = sync::Client::Error::connection_closed;
        std::string message = ec.message();
        ErrorInfo info{ec, false, message};
        report_connection_state(ConnectionState::disconnected, &info);
    }
    SessionImpl* old_sess = m_sess;
    // The new session is in place before the old one is deactivated. If making it fails, m_sess
    // still names the old session, which has not been touched. Once it succeeds, hooks from the
    // old session are ignored while it winds down.
    make_session(conn, was_created);
    old_conn.initiate_session_deactivation(old_sess);
    if (was_created)
        conn.activate();
    report_initial_connection_state(conn);
}

void SessionWrapper::report_progress()
{
    // During a state download the file may not exist yet: opening it here
    // would make an empty one.
    if (!m_sess || !m_progress_handler || m_sess->state_download_in_progress())
        return;
    std::uint64_t downloaded = 0, downloadable = 0, uploaded = 0, uploadable = 0;
    sync::version_type snapshot_version = 0;
    try {
        m_file_slot.access();
        m_file_slot.get_history().get_upload_download_bytes(downloaded, downloadable, uploaded, uploadable,
                                                             snapshot_version);
    }
    catch (const std::exception& e) {
        // The engine reports the file's failure to the session itself.
        m_client.logger.error("No progress for '%1': %2", local_path(), util::exception_message(e));
        return;
    }
    // The history counts what is still to be downloaded, while the handler expects the total: 300
    // bytes downloaded with 200 to come is passed on as 300 of 500.
    std::uint64_t total_downloadable = downloaded + downloadable;
    int reliable = m_reliable_download_progress ? 1 : 0;
    m_client.logger.debug("Progress handler called, downloaded = %1, downloadable(total) = %2, uploaded = %3, "
                          "uploadable = %4, reliable_download_progress = %5, snapshot version = %6",
                          downloaded, total_downloadable, uploaded, uploadable, reliable, snapshot_version);
    call_back("progress handler", [&] {
        m_progress_handler(downloaded, total_downloadable, uploaded, uploadable, std::uint64_t(reliable),
                           snapshot_version);
    });
}

void SessionWrapper::report_state_download_progress(std::uint64_t downloaded, std::uint64_t downloadable)
{
    // A state download comes before any integration. Here `downloadable` is already the total,
    // unlike in report_progress(), and the upload figures and snapshot version are passed as 0.
    TESSEL_ASSERT(!m_reliable_download_progress);
    m_client.logger.debug("on_state_download_progress, downloaded = %1, downloadable(total) = %2, uploaded = %3, "
                          "uploadable = %4, reliable_download_progress = %5, snapshot version = %6",
                          downloaded, downloadable, 0, 0, 0, 0);
    if (!m_progress_handler)
        return;
    call_back("progress handler", [&] {
        m_progress_handler(downloaded, downloadable, 0, 0, 0, 0);
    });
}

void SessionWrapper::integrated()
{
    // Set before the report, so the handler gets 1 as its reliability argument from the first
    // integration on. It stays set afterwards.
    m_reliable_download_progress = true;
    report_progress();
}

namespace {

// A completion answers its own waits, most recent first, and hands the sync
// waits to the other direction.
void complete_direction(std::vector<sync::Session::WaitOperCompletionHandler>& answered,
                        std::vector<sync::Session::WaitOperCompletionHandler>& sync_waits,
                        std::vector<sync::Session::WaitOperCompletionHandler>& other_direction,
                        const std::function<void(sync::Session::WaitOperCompletionHandler&)>& call)
{
    drain_from_back(answered, call);
    // Moving from the back reverses the order, and draining from the back reverses it again. Sync
    // waits [s1, s2] are appended to the other list as s2, s1, and its completion then answers s1
    // first.
    while (!sync_waits.empty()) {
        other_direction.push_back(std::move(sync_waits.back()));
        sync_waits.pop_back();
    }
}

} // unnamed namespace

void SessionWrapper::on_upload_completion()
{
    // Waits for both directions move to the download list, where on_download_completion() answers
    // them; it does the same the other way round. A default error code tells the handler of
    // success.
    complete_direction(m_upload_completion_handlers, m_sync_completion_handlers, m_download_completion_handlers,
                       [&](WaitOperCompletionHandler& h) {
                           call_wait_handler(h, std::error_code());
                       });
}

void SessionWrapper::on_upload_in_flight(bool in_flight)
{
    // This method is the flag's only writer and runs on the loop, so a relaxed read sees its
    // latest value.
    if (m_upload_in_flight.load(std::memory_order_relaxed) == in_flight)
        return;
    // The flag is cleared before the version is read, while post_nonsync_transact_notify() raises
    // the version before it reads the flag, all in sequentially consistent order. Either that
    // thread sees the flag clear and posts, or this one sees its version, so no commit is left
    // unreported. Both may happen, and m_notify_posted then merges the two.
    m_upload_in_flight.store(in_flight);
    // The commits reported while the flag was set are taken as the app's
    // reports are, in a run of their own.
    if (!in_flight && m_notified_version.load() > m_handled_version)
        post_notified_version();
}

void SessionWrapper::take_notified_version()
{
    const sync::version_type version = m_notified_version.load();
    // Without an active session the version is left unhandled.
    if (version > m_handled_version && m_sess && m_sess->is_active())
        nonsync_transact_notify(version);
}

void SessionWrapper::on_download_completion()
{
    complete_direction(m_download_completion_handlers, m_sync_completion_handlers, m_upload_completion_handlers,
                       [&](WaitOperCompletionHandler& h) {
                           call_wait_handler(h, std::error_code());
                       });
}

void SessionWrapper::on_suspended(std::error_code ec, const std::string& message, bool is_fatal)
{
    // Set before the early returns, so that connection changes stay hidden during the suspension
    // even if nothing is reported now. It also mutes report_connection_state(), which is why the
    // listener is called directly below.
    m_suspended = true;
    if (!m_connection_state_change_listener || !m_sess)
        return;
    // The listener has already heard of the disconnection from the connection itself and would
    // otherwise get it twice.
    if (m_sess->get_connection_impl().get_reported_state() == ConnectionState::disconnected)
        return;
    ErrorInfo info{ec, is_fatal, message};
    call_back("connection state change listener", [&] {
        m_connection_state_change_listener(ConnectionState::disconnected, &info);
    });
}

void SessionWrapper::on_resumed()
{
    // Cleared first, since the replay that follows goes through report_connection_state(), which
    // stays silent while the flag is set. To the listener a suspension and resumption look like a
    // lost connection that comes back.
    m_suspended = false;
    if (!m_connection_state_change_listener || !m_sess)
        return;
    report_initial_connection_state(m_sess->get_connection_impl());
}

void SessionWrapper::report_connection_state(ConnectionState state, const ErrorInfo* error_info)
{
    // A suspended session has been shown to its listener as disconnected, so what its shared
    // connection does for other sessions is not passed on.
    if (m_suspended || !m_connection_state_change_listener)
        return;
    call_back("connection state change listener", [&] {
        m_connection_state_change_listener(state, error_info);
    });
}

void SessionWrapper::report_sync_transact(VersionID old_version, VersionID new_version)
{
    if (!m_sync_transact_callback)
        return;
    call_back("sync transact callback", [&] {
        m_sync_transact_callback(old_version, new_version);
    });
}

template <class F>
void SessionWrapper::call_back(const char* what, F&& call) noexcept
{
    // A callback that throws would otherwise leave Client::run and end the
    // client's thread with every other session on it.
    try {
        call();
    }
    catch (const std::exception& e) {
        m_client.logger.error("Exception thrown by the %1 of '%2': %3", what, local_path(), util::exception_message(e));
    }
    catch (...) {
        m_client.logger.error("Exception thrown by the %1 of '%2': %3", what, local_path(), "unknown exception");
    }
}

void SessionWrapper::call_wait_handler(WaitOperCompletionHandler& handler, std::error_code ec) noexcept
{
    call_back("wait handler", [&] {
        handler(ec);
    });
}

} // namespace tessel::_impl

// ---------------------------------------------------------------------------
// The public classes

namespace tessel::sync {

using _impl::ClientImpl;
using _impl::SessionWrapper;
using _impl::SessionWrapperRef;

// Adds nothing of its own: it defines the nested type that the public class refers to by pointer,
// so that users of that class need not see SessionWrapper.
class Session::Impl : public SessionWrapper {
public:
    using SessionWrapper::SessionWrapper;
};

Client::Client()
    : Client(Config())
{
}

Client::Client(Config config)
    : m_impl(std::make_unique<ClientImpl>(std::move(config)))
{
}

Client::Client(Client&&) noexcept = default;

// Defaulted here, where ClientImpl is a complete type, as the unique_ptr needs in order to delete
// it.
Client::~Client() = default;

void Client::run()
{
    m_impl->run();
}

void Client::stop() noexcept
{
    m_impl->stop();
}

Session::Session(Client& client, std::string local_path)
    : Session(client, std::move(local_path), Config())
{
}

Session::Session(Client& client, std::string local_path, Config config)
    : m_impl(new Impl(*client.m_impl, std::move(local_path), std::move(config)))
{
    // The handle's reference.
    SessionWrapperRef(m_impl).release();
}

Session::Session(Session&& other) noexcept
    : m_impl(other.m_impl)
{
    // The emptied handle may only be destroyed or assigned to. The other methods use m_impl
    // without a test.
    other.m_impl = nullptr;
}

Session& Session::operator=(Session&& other) noexcept
{
    // Assigning a session to itself would otherwise move it into `gone` and abandon it. In the
    // normal case `gone` takes the session held so far and abandons it at the end of the block,
    // after this handle has taken over the other one.
    if (this != &other) {
        Session gone(std::move(*this));
        m_impl = other.m_impl;
        other.m_impl = nullptr;
    }
    return *this;
}

Session::~Session()
{
    // Takes back the reference that the constructor left with the handle and passes it on. A bound
    // session is finalized later on the loop thread, so the destructor does not wait for that, and
    // waits may be answered as aborted after the handle is gone.
    if (m_impl)
        SessionWrapper::abandon(SessionWrapperRef::adopt(m_impl));
}

void Session::set_sync_transact_callback(std::function<SyncTransactCallback> callback)
{
    m_impl->set_sync_transact_callback(std::move(callback));
}

void Session::set_progress_handler(std::function<ProgressHandler> handler)
{
    m_impl->set_progress_handler(std::move(handler));
}

void Session::set_connection_state_change_listener(std::function<ConnectionStateChangeListener> listener)
{
    m_impl->set_connection_state_change_listener(std::move(listener));
}

void Session::bind(std::string server_url, std::string signed_access_token)
{
    m_impl->bind(std::move(server_url), std::move(signed_access_token));
}

void Session::bind(std::string server_address, std::string server_path, std::string signed_access_token,
                   port_type server_port, ProtocolEnvelope envelope)
{
    m_impl->bind(std::move(server_address), std::move(server_path), std::move(signed_access_token), server_port,
                 envelope);
}

void Session::nonsync_transact_notify(version_type new_version)
{
    m_impl->post_nonsync_transact_notify(new_version);
}

void Session::cancel_reconnect_delay()
{
    m_impl->post_cancel_reconnect_delay();
}

void Session::async_wait_for(bool upload_completion, bool download_completion, WaitOperCompletionHandler handler)
{
    m_impl->post_async_wait_for(upload_completion, download_completion, std::move(handler));
}

void Session::refresh(std::string signed_access_token)
{
    m_impl->post_refresh(std::move(signed_access_token));
}

void Session::override_server(std::string address, port_type port)
{
    m_impl->post_override_server(std::move(address), port);
}

} // namespace tessel::sync
