#ifndef TESSEL_NOINST_CLIENT_IMPL_BASE_HPP
#define TESSEL_NOINST_CLIENT_IMPL_BASE_HPP

#include <tessel/noinst/protocol_codec.hpp>
#include <tessel/sync/client.hpp>
#include <tessel/sync/history.hpp>
#include <tessel/sync/protocol.hpp>
#include <tessel/sync/transform.hpp>
#include <tessel/util/assert.hpp>
#include <tessel/util/buffer_stream.hpp>
#include <tessel/util/logger.hpp>
#include <tessel/util/network.hpp>
#include <tessel/util/network_ssl.hpp>
#include <tessel/util/optional.hpp>
#include <tessel/util/websocket.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

// A fact of the connection's or a session's phase, checked at every move
// between phases. Debug and sanitizer builds end the process on a broken one,
// where tests find the slip. A slipped flag corrupts nothing, so an optimised
// build logs the fact and closes the connection instead of ending the app
// (Connection::state_slipped).
#if !defined(NDEBUG) || defined(TESSEL_DEBUG) || defined(__SANITIZE_ADDRESS__)
#define TESSEL_CLIENT_STATE_SLIP_ABORTS 1
#define TESSEL_STATE_FACT(conn, cond) TESSEL_ASSERT(cond)
#else
#define TESSEL_CLIENT_STATE_SLIP_ABORTS 0
#define TESSEL_STATE_FACT(conn, cond)                                                                              \
    (TESSEL_LIKELY(cond) ? static_cast<void>(0) : (conn).state_slipped("Assertion failed: " #cond))
#endif

namespace tessel::_impl {

class ClientStateDownload;
class HeadParser;

// The protocol engine of the sync client: the event loop, the random engine,
// the user agent and the message encoders that every connection and session
// of one client shares. The client owns it; everything in it, its connections
// and their sessions run on the thread that runs its service.
class ClientImplBase {
public:
    class Connection;
    class Session;

    using port_type = std::uint16_t;
    using milliseconds_type = std::int64_t;
    using ReconnectMode = sync::Client::ReconnectMode;
    using ProtocolEnvelope = sync::ProtocolEnvelope;
    using ProxyConfig = sync::Session::Config::ProxyConfig;
    using ClientError = sync::Client::Error;
    using OutputBuffer = util::ResettableExpandableBufferOutputStream;

    // Why a connection or an attempt ended; the reconnect delay depends on it.
    // While an attempt runs, the voluntary value of its phase is recorded, so
    // that a closure the client causes itself counts as voluntary.
    enum class ConnectionTerminationReason : std::int32_t {
        resolve_operation_canceled = 0,
        resolve_operation_failed = 1,
        connect_operation_canceled = 2,
        connect_operation_failed = 3,
        closed_voluntarily = 4,
        premature_end_of_input = 5,
        read_or_write_error = 6,
        http_tunnel_failed = 7,
        ssl_certificate_rejected = 8,
        ssl_protocol_violation = 9, // never set
        websocket_protocol_violation = 10,
        http_response_says_fatal_error = 11,
        http_response_says_nonfatal_error = 12,
        bad_headers_in_http_response = 13,
        sync_protocol_violation = 14,
        sync_connect_timeout = 15,
        server_said_try_again_later = 16,
        server_said_do_not_reconnect = 17,
        pong_timeout = 18,
        missing_protocol_feature = 19, // never set
    };

    static constexpr bool was_voluntary(ConnectionTerminationReason reason) noexcept
    {
        return reason == ConnectionTerminationReason::resolve_operation_canceled ||
               reason == ConnectionTerminationReason::connect_operation_canceled ||
               reason == ConnectionTerminationReason::closed_voluntarily;
    }

    // The back-off state of one endpoint, copied in and out of its
    // connections so that it outlives each of them.
    struct ReconnectInfo {
        util::Optional<ConnectionTerminationReason> m_reason;
        // The start of the last attempt, or the earliest start of the next;
        // the largest value: only a cancelled delay starts one.
        milliseconds_type m_time_point = 0;
        // The back-off delay used last, jitter taken off.
        milliseconds_type m_delay = 0;
        // A back-off reset that takes effect at the next reconnect wait unless
        // a ping proves the connection alive first.
        bool m_scheduled_reset = false;

        void reset() noexcept
        {
            *this = ReconnectInfo();
        }
    };

    // One row of the back-off table: the delay before jitter, and whether the
    // delay used is kept for the next doubling.
    struct Backoff {
        milliseconds_type delay;
        bool kept;
    };
    // The back-off table of the normal reconnect mode, by why the last
    // attempt or connection ended and the delay kept from the one before.
    static Backoff reconnect_backoff(ConnectionTerminationReason, milliseconds_type kept_delay) noexcept;

    // What one reconnect wait comes to: the back-off state to keep, and how
    // long to wait from now (not at all while indefinite: only cancelling
    // the delay ends it).
    struct ReconnectWait {
        ReconnectInfo info;
        milliseconds_type remaining = 0;
        bool indefinite = false;
    };
    // The wait after `info` at the steady-clock time `now`; the jitter of a
    // normal-mode delay comes from `random`. Touches nothing else.
    static ReconnectWait next_reconnect_wait(ReconnectMode, const ReconnectInfo& info, milliseconds_type now,
                                             std::mt19937_64& random);

    explicit ClientImplBase(sync::Client::Config);
    virtual ~ClientImplBase() noexcept;

    // Splits a server URL into envelope, host, port and path; false, with the
    // results untouched, for anything this client cannot connect to. Any
    // thread.
    bool decompose_server_url(const std::string& url, ProtocolEnvelope& envelope, std::string& address,
                              port_type& port, std::string& path) const;

    util::network::Service& get_service() noexcept
    {
        return m_service;
    }
    std::mt19937_64& get_random() noexcept
    {
        return m_random;
    }
    const std::string& get_user_agent_string() const noexcept
    {
        return m_user_agent_string;
    }
    ClientProtocol& get_client_protocol() noexcept
    {
        return m_client_protocol;
    }
    // The operating system and the machine, as the user agent names them.
    static std::string get_platform_description();
    // Milliseconds of the steady clock.
    static milliseconds_type monotonic_clock_now() noexcept;

    util::Logger& logger;

    const ReconnectMode m_reconnect_mode;
    const milliseconds_type m_connect_timeout;
    const milliseconds_type m_connection_linger_time;
    const milliseconds_type m_ping_keepalive_period;
    const milliseconds_type m_pong_keepalive_timeout;
    const milliseconds_type m_fast_reconnect_limit;
    const bool m_disable_upload_activation_delay;
    const bool m_dry_run;
    // The client's handles of its files commit without flushing to disk.
    const bool m_disable_sync_to_disk;
    const bool m_tcp_no_delay;
    const bool m_use_standard_ports;
    const bool m_disable_upload_compaction;
    const std::uint64_t m_max_download_body_size;
    const std::function<void(milliseconds_type)> m_roundtrip_time_handler;

private:
    const std::string m_user_agent_string;
    util::network::Service m_service;
    std::mt19937_64 m_random;
    ClientProtocol m_client_protocol;
};

// The client's link to one server endpoint (envelope, host, port), shared by
// the sessions bound there. It builds its transport from nothing at every
// attempt, negotiates the protocol version, writes one frame at a time and
// backs off by why the last attempt ended. Owned by the client; event loop
// thread only. The client's subclass says how state changes are reported and
// how the upgrade request is addressed.
//
// Phases (m_state and the flags beside it; check_state() asserts what holds
// at the end of every move between them):
//
//   made          Entered by the constructor. Not m_activated; disconnected;
//                 no timer, no transport. Sessions may be handed over.
//   delay         Entered by initiate_reconnect_wait(), from activate(),
//                 disconnect() and cancel_reconnect_delay(). Disconnected;
//                 m_reconnect_delay_in_progress; the timer runs for the
//                 back-off left, or none runs (indefinite: only cancelling
//                 ends it). m_nonzero_reconnect_delay says whether it waits.
//   idle          Entered by handle_reconnect_wait() with no active
//                 unsuspended session. Disconnected, no delay: the next such
//                 session starts an attempt at once (add_unsuspended_session).
//   connecting    Entered by initiate_reconnect(). m_connect_timer runs; the
//                 reason is the voluntary one of the step under way (resolve,
//                 TCP connect, then closed_voluntarily); no frame, no ping,
//                 no session enlisted, no session bound.
//   connected     Entered by finish_connecting(). Exactly one heartbeat phase:
//                 m_ping_delay_in_progress (waiting to ping), m_send_ping with
//                 m_waiting_for_pong (ping due), or m_waiting_for_pong alone
//                 (ping written, pong timeout running). m_sending while one
//                 frame is written, for m_sending_session if it is a message.
//   lingering     Entered by initiate_disconnect_wait() when the last active
//                 unsuspended session goes; connecting or connected with
//                 m_disconnect_delay_in_progress. Ends with the linger time or
//                 any disconnect.
//
// Every way out of connecting or connected goes through disconnect(), which
// clears the heartbeat and send state, tells the sessions and starts the
// delay. The reconnect/disconnect timer serves the delay or the linger time,
// never both; a transport exists only while not disconnected.
class ClientImplBase::Connection : public util::websocket::Config {
public:
    enum class State : std::int32_t {
        disconnected = 0,
        connecting = 1,
        connected = 2,
    };
    using Reason = ConnectionTerminationReason;
    using VerifyCallback = util::network::ssl::Stream::VerifyCallback;

    Connection(ClientImplBase& client, std::string logger_prefix, ProtocolEnvelope envelope, std::string address,
               port_type port, bool verify_servers_ssl_certificate,
               util::Optional<std::string> ssl_trust_certificate_path, VerifyCallback ssl_verify_callback,
               util::Optional<ProxyConfig> proxy_config, ReconnectInfo reconnect_info);
    ~Connection() override;

    ClientImplBase& get_client() noexcept
    {
        return m_client;
    }
    State get_state() const noexcept
    {
        return m_state;
    }
    const ReconnectInfo& get_reconnect_info() const noexcept
    {
        return m_reconnect_info;
    }
    int get_negotiated_protocol_version() const noexcept
    {
        return m_negotiated_protocol_version;
    }
    const std::string& get_address() const noexcept
    {
        return m_address;
    }
    port_type get_port() const noexcept
    {
        return m_port;
    }
    const std::string& get_http_host() const noexcept
    {
        return m_http_host;
    }
    // Whether a reconnect delay runs (a timer, or indefinitely).
    bool reconnect_delay_in_progress() const noexcept
    {
        return m_reconnect_delay_in_progress;
    }
    std::size_t num_sessions() const noexcept
    {
        return m_sessions.size();
    }
    Session* find_session(session_ident_type ident) const noexcept;
    // In order of session identifier.
    template <class F>
    void for_each_session(F&& visit) const
    {
        for (const auto& entry : m_sessions)
            visit(*entry.second);
    }

    // Once, right after the first session was handed over.
    void activate();
    // Takes over a session made for this connection.
    void activate_session(std::unique_ptr<Session>);
    // Starts taking a session away; it goes when its unbinding is done.
    void initiate_session_deactivation(Session*);
    // The application wants to reconnect now.
    void cancel_reconnect_delay();

    // One binary message from the server, and the payload of one PONG.
    void receive_message(const char* data, std::size_t size);
    void receive_pong(const char* data, std::size_t size);

    util::PrefixLogger logger;

    // --- websocket::Config ---
    util::Logger& websocket_get_logger() noexcept override;
    std::mt19937_64& websocket_get_random() noexcept override;
    void async_write(const char* data, std::size_t size, ReadWriteHandler handler) override;
    void async_read(char* buffer, std::size_t size, ReadWriteHandler handler) override;
    void async_read_until(char* buffer, std::size_t size, char delim, ReadWriteHandler handler) override;
    void websocket_handshake_completion_handler(const util::HTTPHeaders&) override;
    void websocket_read_error_handler(std::error_code) override;
    void websocket_write_error_handler(std::error_code) override;
    void websocket_handshake_error_handler(std::error_code, const util::HTTPHeaders*,
                                           const std::string* body) override;
    void websocket_protocol_error_handler(std::error_code) override;
    bool websocket_binary_message_received(const char*, std::size_t) override;
    bool websocket_pong_message_received(const char*, std::size_t) override;

protected:
    virtual void report_connecting() {}
    virtual void report_connected() {}
    virtual void report_disconnected(std::error_code, bool is_fatal, const std::string* custom_message)
    {
        static_cast<void>(is_fatal);
        static_cast<void>(custom_message);
    }
    // Disconnected with no active session: the client may destroy the
    // connection here, so nothing touches it afterwards.
    virtual void report_idle() {}
    virtual std::string get_http_request_path() const = 0;
    virtual void set_http_request_headers(util::HTTPHeaders&) {}

private:
    friend class Session;
    class MessageReader;

    ClientImplBase& m_client;
    util::Optional<util::network::Resolver> m_resolver;
    util::Optional<util::network::Socket> m_socket;
    std::unique_ptr<util::network::ssl::Context> m_ssl_context;
    std::unique_ptr<util::network::ssl::Stream> m_ssl_stream;
    util::network::ReadAheadBuffer m_read_ahead_buffer;
    util::websocket::WebSocket m_websocket;
    const ProtocolEnvelope m_protocol_envelope;
    const std::string m_address;
    const port_type m_port;
    const std::string m_http_host;
    const bool m_verify_servers_ssl_certificate;
    const util::Optional<std::string> m_ssl_trust_certificate_path;
    const VerifyCallback m_ssl_verify_callback;
    const util::Optional<ProxyConfig> m_proxy_config;
    std::unique_ptr<util::HTTPClient<Connection>> m_proxy_client;
    ReconnectInfo m_reconnect_info;
    int m_negotiated_protocol_version = 0;
    State m_state = State::disconnected;
    // The connection wants to be connected exactly while this is not 0.
    std::size_t m_num_active_unsuspended_sessions = 0;
    // Disconnected with this at 0: idle, may be destroyed.
    std::size_t m_num_active_sessions = 0;
    util::network::Trigger m_on_idle;
    util::network::Trigger m_on_state_slip;
    // The first broken fact since the connection was last established (a
    // string literal), and whether the close for it is still to come. A slip
    // that stays, in a session's flags say, closes each connection once.
    const char* m_state_slip = nullptr;
    bool m_state_slip_close_due = false;

    bool m_activated = false;
    bool m_reconnect_delay_in_progress = false;
    bool m_nonzero_reconnect_delay = false;
    bool m_disconnect_delay_in_progress = false;
    bool m_disconnect_has_occurred = false;
    bool m_sending = false;
    bool m_ping_delay_in_progress = false;
    bool m_waiting_for_pong = false;
    bool m_send_ping = false;
    bool m_minimize_next_ping_delay = false;
    bool m_ping_after_scheduled_reset_of_reconnect_info = false;
    bool m_ping_sent = false;

    util::Optional<util::network::DeadlineTimer> m_reconnect_disconnect_timer;
    util::Optional<util::network::DeadlineTimer> m_connect_timer;
    util::Optional<util::network::DeadlineTimer> m_heartbeat_timer;

    milliseconds_type m_pong_wait_started_at = 0;
    milliseconds_type m_last_ping_sent_at = 0;
    milliseconds_type m_previous_ping_rtt = 0;
    milliseconds_type m_disconnect_time = 0;

    std::map<session_ident_type, std::unique_ptr<Session>> m_sessions;
    // Sessions waiting for their turn to write; each at most once.
    std::deque<Session*> m_sessions_enlisted_to_send;
    Session* m_sending_session = nullptr;
    OutputBuffer m_output_buffer;

    // Asserts what the phase in the class comment promises.
    void check_state() noexcept;

public:
    // A fact of check_state() (the connection's or a session's) that does not
    // hold, in an optimised build: logged at error level at once, and the
    // connection closed from the event loop, after the move under way, as
    // for an exception escaping a handler. Loop thread.
    void state_slipped(const char* fact) noexcept;

private:
    void close_after_state_slip();

    // Connect sequence.
    void initiate_reconnect();
    void initiate_connect_wait();
    void handle_connect_wait();
    void initiate_resolve();
    void handle_resolve(std::error_code, util::network::Endpoint::List);
    void initiate_tcp_connect(util::network::Endpoint::List, std::size_t index);
    void handle_tcp_connect(std::error_code, util::network::Endpoint::List, std::size_t index);
    void initiate_http_tunnel();
    void handle_http_tunnel(const util::HTTPResponse&, std::error_code);
    void handle_http_tunnel_failure(std::error_code);
    void initiate_ssl_handshake();
    void handle_ssl_handshake(std::error_code);
    void initiate_websocket_handshake();
    void finish_connecting();
    // Tells a session the connection is up; false when that closed it.
    bool establish(Session&, bool fast_reconnect);
    void set_reason(Reason reason) noexcept
    {
        m_reconnect_info.m_reason = reason;
    }
    Reason read_or_write_reason(std::error_code) const noexcept;

    // Sessions.
    void add_unsuspended_session();
    void remove_unsuspended_session();
    void handle_idle();
    void enlist_to_send(Session*);
    void erase_session_if_inactive(Session*);

    // Sending and heartbeats.
    void send_next_message();
    void initiate_write_message(const OutputBuffer&, Session*);
    void handle_write_message();
    void send_ping();
    void handle_write_ping();
    void initiate_ping_delay(milliseconds_type now);
    void handle_ping_delay();
    void initiate_pong_timeout();
    void handle_pong_timeout();
    void handle_pong(milliseconds_type timestamp);
    void schedule_urgent_ping();

    // Disconnect and reconnect.
    void initiate_disconnect_wait();
    void handle_disconnect_wait();
    void initiate_reconnect_wait();
    void handle_reconnect_wait();
    void disconnect(std::error_code, bool is_fatal, const std::string* custom_message);
    void enter_disconnected_state();
    // Every close for an error but the server's own ERROR: the reason, the
    // line "Connection closed due to error", then the disconnect.
    void close_due_to_error(Reason, std::error_code, bool is_fatal);
    // A session refused a message: reason 14, fatal.
    void close_due_to_server_message_error(std::error_code ec)
    {
        close_due_to_error(Reason::sync_protocol_violation, ec, true);
    }
    void close_due_to_server_side_error(int error_code, StringData message, bool try_again);
    void handle_protocol_violation(std::error_code);
    // A completion handler threw: the connection closes, fatally, with the
    // exception's text; the loop's thread goes on.
    void close_due_to_exception(std::exception_ptr);
    // Runs a completion handler's work; what it throws closes the connection.
    template <class F>
    void guarded(F&& work);
    // Arms the timer afresh; the handler runs guarded when the wait ends,
    // not when it is cancelled, and a failed wait closes the connection.
    template <class H>
    void start_timer(util::Optional<util::network::DeadlineTimer>&, milliseconds_type delay, H handler);

    // Server messages, after the reader checked their syntax.
    void receive_download_message(session_ident_type, const sync::SyncProgress&, std::int64_t downloadable_bytes,
                                  std::vector<sync::Transformer::RemoteChangeset>&);
    void receive_unbound_message(session_ident_type);
    void receive_error_message(int error_code, StringData message, bool try_again, session_ident_type);
    void receive_mark_message(session_ident_type, request_ident_type);
    void receive_transact_message(session_ident_type, int status, version_type server_version,
                                  salt_type server_version_salt, std::uint64_t origin_timestamp,
                                  file_ident_type origin_file_ident, std::size_t num_substitutions);
    void receive_alloc_message(session_ident_type, file_ident_type);
    void receive_ident_message(session_ident_type, file_ident_type, salt_type);
    void receive_client_version_message(session_ident_type, version_type);
    void receive_state_message(session_ident_type, version_type, salt_type, std::uint64_t begin_offset,
                               std::uint64_t end_offset, std::uint64_t max_offset, StringData chunk);
    // Ends a head the reader has parsed; closes for bad syntax if it cannot.
    bool end_of_head(HeadParser&, std::uint64_t body_size);
    // The session named by a message, or null after closing for an unknown
    // identifier (the text names the message).
    Session* get_session_for_message(session_ident_type, const char* unknown_text);
};

// One local file's exchange with the server on a connection. The client's
// session owner derives from it and supplies the file, its history and the
// access token. Owned by the connection; event loop thread only.
//
// Life (m_active_or_deactivating, m_deactivation_initiated):
//
//   made          Entered by the constructor; neither flag. A session whose
//                 activation was refused (a client reset configuration
//                 without its metadata directory) stays here until it is
//                 taken away.
//   active        Entered by activate(): m_active_or_deactivating. Counted by
//                 the connection among its active sessions, and among its
//                 unsuspended ones unless m_suspended.
//   deactivating  Entered by initiate_deactivation(): both flags. Sends
//                 UNBIND if it is bound, and waits for the unbinding.
//   deactivated   Entered by complete_deactivation(), when the unbinding is
//                 done or the connection is lost: m_deactivation_initiated
//                 alone. The connection erases it.
//
// Suspended (m_suspended), while active: entered by a session-level ERROR
// (receive_error_message) or a local file that cannot be used
// (fail_file_access, which also sets m_file_failed: that one is for good);
// left by cancel_resumption_delay(). A suspended session sends nothing but
// UNBIND.
//
// Binding, one per connection: reset_protocol_state() clears it when the
// connection is lost and at rebind(). Its flags say which messages went out,
// in this order:
//
//   bound         m_bind_message_sent: BIND (and REFRESH on a new token).
//   fetching      For a file fetched whole (m_state_download_in_progress,
//                 exactly while m_client_state_download lives):
//                 m_client_version_request_message_sent, then
//                 m_state_request_message_sent, then STATE until complete.
//   identified    m_ident_message_sent: IDENT; then MARK, UPLOAD and ALLOC
//                 (m_alloc_message_sent while one is unanswered), and the
//                 server's DOWNLOAD, MARK and ALLOC are accepted.
//   unbinding     m_unbind_message_sent (UNBIND queued), m_unbind_message_sent_2
//                 (written); done with m_unbound_message_received or
//                 m_error_message_received (unbind_process_complete()), then
//                 rebind() or complete_deactivation().
//
// m_error_message_received and m_unbound_message_received exclude each other.
// m_enlisted_to_send: in the connection's send queue, at most once, only
// while connected and before UNBIND. A binding exists only while the
// connection is connected. check_state() asserts these as each event reaches
// the session.
class ClientImplBase::Session {
public:
    using ClientResetConfig = sync::Session::Config::ClientResetConfig;
    using SyncTransactReporter = sync::ClientHistoryBase::SyncTransactReporter;
    using RemoteChangeset = sync::Transformer::RemoteChangeset;

    // Integration failures, by the number the history reports.
    enum class IntegrationError {
        bad_changeset = 1,
        bad_origin_file_ident = 2,
    };

    Session(Connection&, session_ident_type, SyncTransactReporter* = nullptr, bool disable_upload = false,
            bool disable_empty_upload = false, bool is_subserver = false);
    virtual ~Session();

    static std::string make_logger_prefix(session_ident_type);

    session_ident_type get_ident() const noexcept
    {
        return m_ident;
    }
    Connection& get_connection() noexcept
    {
        return m_conn;
    }
    bool is_active() const noexcept
    {
        return m_active_or_deactivating && !m_deactivation_initiated;
    }
    bool is_active_or_deactivating() const noexcept
    {
        return m_active_or_deactivating;
    }
    bool is_suspended() const noexcept
    {
        return m_suspended;
    }
    const sync::SyncProgress& get_progress() const noexcept
    {
        return m_progress;
    }
    sync::SaltedFileIdent get_client_file_ident() const noexcept
    {
        return m_client_file_ident;
    }
    version_type get_last_version_available() const noexcept
    {
        return m_last_version_available;
    }
    version_type get_last_version_selected_for_upload() const noexcept
    {
        return m_last_version_selected_for_upload;
    }
    bool upload_allowed() const noexcept
    {
        return m_allow_upload;
    }
    // IDENT has gone out in the present binding.
    bool ident_sent() const noexcept
    {
        return m_ident_message_sent;
    }
    // The whole file is being fetched; the local file may not exist yet.
    bool state_download_in_progress() const noexcept
    {
        return m_state_download_in_progress;
    }

    // Called by the owner, posted to the event loop, while active.
    void cancel_resumption_delay();
    void recognize_sync_version(version_type);
    void request_download_completion_notification();
    void request_upload_completion_notification();
    void new_access_token_available();
    void begin_serial_transact();
    void cancel_serial_transact();

    util::PrefixLogger logger;

    // For tests: a flag slip as a faulty transition could leave, found by
    // the check that ends every transition. Loop thread.
    void slip_state_for_testing() noexcept
    {
        m_last_triggering_download_mark = m_last_download_mark_received + 1;
        check_state();
    }

protected:
    virtual const std::string& get_virt_path() const = 0;
    virtual const std::string& get_signed_access_token() const = 0;
    virtual const std::string& get_tessel_path() const = 0;
    // Opens the file if need be; valid until the next access of another file.
    virtual sync::ClientHistoryBase& get_history() = 0;
    virtual util::Optional<std::array<char, 64>> get_encryption_key() const
    {
        return util::none;
    }
    virtual util::Optional<ClientResetConfig> get_client_reset_config() const
    {
        return m_client_reset_config;
    }
    virtual void on_state_download_progress(std::uint64_t downloaded, std::uint64_t downloadable)
    {
        static_cast<void>(downloaded);
        static_cast<void>(downloadable);
    }
    virtual void initiate_integrate_changesets(std::uint64_t downloadable_bytes, std::vector<RemoteChangeset>&);
    virtual void on_upload_completion() {}
    virtual void on_download_completion() {}
    // Whether an UPLOAD with changesets awaits its acknowledgement; told on
    // every change. While one does, the acknowledgement wakes the session
    // anyway, so the app's commits need not.
    virtual void on_upload_in_flight(bool in_flight)
    {
        static_cast<void>(in_flight);
    }
    virtual bool on_subtier_file_ident(file_ident_type)
    {
        return false;
    }
    virtual void on_serial_transact_completed(int status)
    {
        static_cast<void>(status);
    }
    virtual void on_suspended(std::error_code, StringData message, bool is_fatal)
    {
        static_cast<void>(message);
        static_cast<void>(is_fatal);
    }
    virtual void on_resumed() {}

    // The base integration: through the history, or simulated in a dry run.
    bool integrate_changesets(sync::ClientHistoryBase&, const sync::SyncProgress&, std::uint64_t downloadable_bytes,
                              const std::vector<RemoteChangeset>&, version_type& client_version,
                              IntegrationError& error);
    void on_changesets_integrated(bool success, version_type client_version,
                                  sync::DownloadCursor download_progress, IntegrationError error);

    util::Optional<ClientResetConfig> m_client_reset_config;

private:
    friend class Connection;

    Connection& m_conn;
    const session_ident_type m_ident;
    SyncTransactReporter* const m_transact_reporter;
    const bool m_disable_upload;
    const bool m_disable_empty_upload;
    const bool m_is_subserver;

    bool m_deactivation_initiated = false;
    bool m_active_or_deactivating = false;
    bool m_suspended = false;
    bool m_access_token_sent = false;
    bool m_allow_upload = false;
    bool m_upload_completion_notification_requested = false;

    // The binding state: cleared at each new binding.
    bool m_enlisted_to_send = false;
    bool m_bind_message_sent = false;
    bool m_client_version_request_message_sent = false;
    bool m_state_request_message_sent = false;
    bool m_ident_message_sent = false;
    bool m_alloc_message_sent = false;
    bool m_unbind_message_sent = false;
    bool m_unbind_message_sent_2 = false; // its write finished
    bool m_error_message_received = false;
    bool m_unbound_message_received = false;

    bool m_state_download_in_progress = false;
    bool m_client_reset = false;
    bool m_client_reset_recover_local_changes = true;
    bool m_serial_transact_in_progress = false;
    // The local file could not be used: the session stays suspended and
    // silent until it is deactivated.
    bool m_file_failed = false;

    sync::SaltedFileIdent m_client_file_ident;
    sync::SyncProgress m_progress;
    // Exactly while m_state_download_in_progress.
    std::unique_ptr<ClientStateDownload> m_client_state_download;

    // m_upload_progress.client_version <= m_upload_target_version <=
    // m_last_version_available; m_progress.upload.client_version <=
    // m_last_version_selected_for_upload.
    version_type m_last_version_available = 0;
    version_type m_upload_target_version = 0;
    sync::UploadCursor m_upload_progress;
    version_type m_last_version_selected_for_upload = 0;
    sync::DownloadCursor m_download_progress;
    // DOWNLOADs checked and taken into m_progress, not yet integrated: the
    // ones read in one go become one transaction, so a client behind its
    // server does not pay a commit per message. They are integrated once the
    // loop has handled what it read (m_integration_trigger), before any other
    // message of this session, and never after the connection is lost (the
    // server sends them again). The changesets' bytes are copies in
    // m_pending_bytes at m_pending_ranges, as a message's buffer is reused.
    bool m_integration_pending = false;
    std::uint64_t m_pending_downloadable_bytes = 0;
    std::vector<RemoteChangeset> m_pending_changesets;
    std::vector<std::pair<std::size_t, std::size_t>> m_pending_ranges;
    std::vector<char> m_pending_bytes;
    util::network::Trigger m_integration_trigger;
    // Integrations take turns with the app's commits. Writers waiting for
    // the file's write lock get it in turn, so when DOWNLOADs keep coming as
    // fast as the client integrates them, the app and the client alternate
    // one for one: one commit of the app's per integration, each paying a
    // whole commit for a changeset or two. So after an integration that
    // took d, the loop does not start the next before d has passed again
    // (never more than max_integration_pause): what arrives meanwhile is
    // integrated together, and the app commits in between. Messages that
    // need everything integrated first (MARK and the others) do not wait.
    util::network::DeadlineTimer m_integration_timer;
    bool m_integration_timer_armed = false;
    std::chrono::steady_clock::time_point m_next_integration_at;
    version_type m_server_version_at_last_download_mark = 0;
    // m_last_triggering_download_mark <= m_last_download_mark_received <=
    // m_target_download_mark, and m_last_download_mark_received <=
    // m_last_download_mark_sent.
    request_ident_type m_target_download_mark = 0;
    request_ident_type m_last_download_mark_sent = 0;
    request_ident_type m_last_download_mark_received = 0;
    request_ident_type m_last_triggering_download_mark = 0;
    int m_num_outstanding_subtier_allocations = 0;

    ClientImplBase& get_client() noexcept
    {
        return m_conn.get_client();
    }
    // Asserts what the class comment promises of the flags.
    void check_state() noexcept;
    bool unbind_process_complete() const noexcept
    {
        return m_unbind_message_sent_2 && (m_error_message_received || m_unbound_message_received);
    }
    void reset_protocol_state() noexcept;
    // Runs work on the history; a file that cannot be used fails this session
    // only (false).
    template <class F>
    bool with_history(F&& work);
    void fail_file_access(std::error_code, const std::string& text);
    OutputBuffer& start_message();
    void enlist_to_send();
    void enlist_if_ident_sent();

    // Connection side.
    void activate();
    void initiate_deactivation();
    void complete_deactivation();
    std::error_code connection_established(bool fast_reconnect);
    void connection_lost();
    void send_message();
    void message_sent();
    void rebind();

    void send_bind_message();
    void send_refresh_message();
    void send_ident_message();
    void send_client_version_request_message();
    void send_state_request_message();
    void send_alloc_message();
    void send_mark_message();
    void send_upload_message();
    void send_unbind_message();

    // Server messages; an error closes the connection.
    void receive_download_message(const sync::SyncProgress&, std::int64_t downloadable_bytes,
                                  std::vector<RemoteChangeset>&);
    std::error_code receive_unbound_message();
    std::error_code receive_error_message(int error_code, StringData message, bool try_again);
    std::error_code receive_mark_message(request_ident_type);
    std::error_code receive_transact_message(int status, version_type server_version, salt_type server_version_salt,
                                             std::uint64_t origin_timestamp, file_ident_type origin_file_ident,
                                             std::size_t num_substitutions);
    std::error_code receive_alloc_message(file_ident_type);
    std::error_code receive_ident_message(file_ident_type, salt_type);
    void receive_client_version_message(version_type);
    void receive_state_message(version_type, salt_type, std::uint64_t begin_offset, std::uint64_t end_offset,
                               std::uint64_t max_offset, StringData chunk);
    void complete_state_download();
    std::error_code illegal_message();

    void check_for_upload_completion();
    void check_for_download_completion();
    void note_upload_in_flight();

    void defer_integration(std::uint64_t downloadable_bytes, const std::vector<RemoteChangeset>&);
    // False when integrating closed the connection. From the loop, an
    // acknowledgement alone may wait for the next.
    bool integrate_pending_downloads(bool from_loop = false);
    void drop_pending_downloads() noexcept;
};

} // namespace tessel::_impl

#endif // TESSEL_NOINST_CLIENT_IMPL_BASE_HPP
