#ifndef TESSEL_NOINST_CLIENT_IMPL_HPP
#define TESSEL_NOINST_CLIENT_IMPL_HPP

#include <tessel/noinst/client_file_access_cache.hpp>
#include <tessel/noinst/client_impl_base.hpp>
#include <tessel/sync/client.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tessel::_impl {

class SessionWrapper;

// Where a connection goes; sessions share a connection only when all four are
// equal (and multiplexing is on).
struct ServerEndpoint {
    sync::ProtocolEnvelope envelope = sync::ProtocolEnvelope::tessel;
    std::string address;
    std::uint16_t port = 0;
    std::string multiplex_identity;

    friend bool operator<(const ServerEndpoint& a, const ServerEndpoint& b) noexcept
    {
        if (a.envelope != b.envelope)
            return int(a.envelope) < int(b.envelope);
        if (int c = a.address.compare(b.address))
            return c < 0;
        if (a.port != b.port)
            return a.port < b.port;
        return a.multiplex_identity.compare(b.multiplex_identity) < 0;
    }
};

// A counted reference to a session wrapper; the count lives in the wrapper.
class SessionWrapperRef {
public:
    SessionWrapperRef() noexcept = default;
    explicit SessionWrapperRef(SessionWrapper*) noexcept;
    SessionWrapperRef(const SessionWrapperRef& other) noexcept
        : SessionWrapperRef(other.m_ptr)
    {
    }
    SessionWrapperRef(SessionWrapperRef&& other) noexcept
        : m_ptr(other.m_ptr)
    {
        other.m_ptr = nullptr;
    }
    SessionWrapperRef& operator=(SessionWrapperRef other) noexcept
    {
        std::swap(m_ptr, other.m_ptr);
        return *this;
    }
    ~SessionWrapperRef() noexcept
    {
        reset();
    }
    void reset() noexcept;
    // Hands the reference over to the caller, who must drop it later.
    SessionWrapper* release() noexcept
    {
        SessionWrapper* p = m_ptr;
        m_ptr = nullptr;
        return p;
    }
    // Takes over a reference released before.
    static SessionWrapperRef adopt(SessionWrapper* p) noexcept
    {
        SessionWrapperRef ref;
        ref.m_ptr = p;
        return ref;
    }
    SessionWrapper* get() const noexcept
    {
        return m_ptr;
    }
    SessionWrapper* operator->() const noexcept
    {
        return m_ptr;
    }
    SessionWrapper& operator*() const noexcept
    {
        return *m_ptr;
    }
    explicit operator bool() const noexcept
    {
        return m_ptr;
    }

private:
    SessionWrapper* m_ptr = nullptr;
};

// The public client's engine: the configuration rules, the keep-running
// timer, the connections per server endpoint and the hand-over of session
// wrappers from other threads. Owned by `sync::Client`. Loop thread only,
// except run(), stop() and the two registrations (any thread; m_mutex).
class ClientImpl final : public ClientImplBase {
public:
    class ConnectionImpl;
    class SessionImpl;

    explicit ClientImpl(sync::Client::Config);
    // Only when run() is not executing and every session handle is gone.
    ~ClientImpl() noexcept override;

    void run();
    void stop() noexcept;

    // The connection a session of `endpoint` must use: the endpoint's shared
    // one when multiplexing without a proxy, else a new one.
    ConnectionImpl& get_connection(const ServerEndpoint& endpoint, const std::string& authorization_header_name,
                                   const std::map<std::string, std::string>& custom_http_headers,
                                   bool verify_ssl_certificate,
                                   const util::Optional<std::string>& ssl_trust_certificate_path,
                                   const Connection::VerifyCallback& ssl_verify_callback,
                                   const util::Optional<ProxyConfig>& proxy_config, bool& was_created);
    // Destroys the connection; a shared one leaves its back-off in its slot.
    void remove_connection(ConnectionImpl&) noexcept;

    // Any thread.
    void register_unactualized_session_wrapper(SessionWrapper*, ServerEndpoint);
    // Any thread; takes over the reference. Never allocates.
    void register_abandoned_session_wrapper(SessionWrapperRef) noexcept;

    ClientFileAccessCache& get_file_access_cache() noexcept
    {
        return m_file_access_cache;
    }
    const std::shared_ptr<sync::ChangesetCooker>& get_default_changeset_cooker() const noexcept
    {
        return m_default_changeset_cooker;
    }
    // Counts across every connection of the client; never reused.
    session_ident_type next_session_ident() noexcept
    {
        return ++m_prev_session_ident;
    }
    bool one_connection_per_session() const noexcept
    {
        return m_one_connection_per_session;
    }

private:
    struct ServerSlot {
        ReconnectInfo reconnect_info;
        std::unique_ptr<ConnectionImpl> connection;
        std::map<std::uint64_t, std::unique_ptr<ConnectionImpl>> alt_connections;
    };

    ClientFileAccessCache m_file_access_cache;
    const std::shared_ptr<sync::ChangesetCooker> m_default_changeset_cooker;
    const bool m_one_connection_per_session;
    util::network::DeadlineTimer m_keep_running_timer;
    std::map<ServerEndpoint, ServerSlot> m_server_slots;
    std::uint64_t m_prev_connection_ident = 0;
    session_ident_type m_prev_session_ident = 0;
    std::atomic<bool> m_running{false};

    std::mutex m_mutex;
    // Guarded by m_mutex.
    bool m_stopped = false;
    bool m_actualize_and_finalize_needed = false;
    // Holds no reference: the handle still owns the wrapper.
    std::map<SessionWrapper*, ServerEndpoint> m_unactualized_session_wrappers;
    // Each entry owns one reference; linked through SessionWrapper::m_next.
    SessionWrapper* m_abandoned_first = nullptr;
    SessionWrapper* m_abandoned_last = nullptr;

    // Declared last: its handler reaches everything above.
    util::network::Trigger m_actualize_and_finalize;

    void start_keep_running_timer();
    void actualize_and_finalize();
    void log_config(const sync::Client::Config&);
};

// A connection of the public client: reports connection states to the
// listeners of its sessions and builds the upgrade request from the strings
// of the session actualized last. Owned by its server slot; loop thread.
class ClientImpl::ConnectionImpl final : public ClientImplBase::Connection {
public:
    using ConnectionState = sync::Session::ConnectionState;

    ConnectionImpl(ClientImpl&, std::uint64_t ident, const ServerEndpoint&, std::string authorization_header_name,
                   std::map<std::string, std::string> custom_http_headers, bool verify_ssl_certificate,
                   util::Optional<std::string> ssl_trust_certificate_path, VerifyCallback ssl_verify_callback,
                   util::Optional<ProxyConfig> proxy_config, ReconnectInfo reconnect_info);

    std::uint64_t get_ident() const noexcept
    {
        return m_ident;
    }
    const ServerEndpoint& get_server_endpoint() const noexcept
    {
        return m_server_endpoint;
    }
    // As last reported to the listeners.
    ConnectionState get_reported_state() const noexcept
    {
        return m_reported_state;
    }
    void update_connect_info(const std::string& service_identifier, const std::string& server_path,
                             const std::string& signed_access_token);

protected:
    void report_connecting() override;
    void report_connected() override;
    void report_disconnected(std::error_code, bool is_fatal, const std::string* custom_message) override;
    void report_idle() override;
    std::string get_http_request_path() const override;
    void set_http_request_headers(util::HTTPHeaders&) override;

private:
    ClientImpl& m_client_impl;
    const std::uint64_t m_ident;
    const ServerEndpoint m_server_endpoint;
    const std::string m_authorization_header_name;
    const std::map<std::string, std::string> m_custom_http_headers;
    std::string m_service_identifier;
    std::string m_server_path;
    std::string m_signed_access_token;
    ConnectionState m_reported_state = ConnectionState::disconnected;

    void report(ConnectionState, const sync::Session::ErrorInfo*);
};

// The engine session of a session wrapper: answers the engine from the
// wrapper's settings and hands it the engine's events. Owned by its
// connection; keeps the wrapper alive; loop thread.
class ClientImpl::SessionImpl final : public ClientImplBase::Session {
public:
    SessionImpl(SessionWrapper&, ConnectionImpl&, session_ident_type);
    ~SessionImpl() override;

    SessionWrapper& wrapper() noexcept
    {
        return *m_wrapper;
    }
    ConnectionImpl& get_connection_impl() noexcept
    {
        return static_cast<ConnectionImpl&>(get_connection());
    }

protected:
    const std::string& get_virt_path() const override;
    const std::string& get_signed_access_token() const override;
    const std::string& get_tessel_path() const override;
    sync::ClientHistoryBase& get_history() override;
    util::Optional<std::array<char, 64>> get_encryption_key() const override;
    util::Optional<ClientResetConfig> get_client_reset_config() const override;
    void on_state_download_progress(std::uint64_t downloaded, std::uint64_t downloadable) override;
    void initiate_integrate_changesets(std::uint64_t downloadable_bytes, std::vector<RemoteChangeset>&) override;
    void on_upload_completion() override;
    void on_download_completion() override;
    void on_upload_in_flight(bool in_flight) override;
    void on_suspended(std::error_code, StringData message, bool is_fatal) override;
    void on_resumed() override;

private:
    const SessionWrapperRef m_wrapper;
};

// What stands behind a session handle: built on the caller's thread,
// actualized and finalized on the loop thread, destroyed when the last
// reference goes (the handle's, each queued operation's, the abandoned
// queue's, the engine session's). Callbacks, waits, m_sess and the flags set
// after bind() are loop-thread only.
class SessionWrapper : public sync::ClientHistoryBase::SyncTransactReporter {
public:
    using Config = sync::Session::Config;
    using ConnectionState = sync::Session::ConnectionState;
    using ErrorInfo = sync::Session::ErrorInfo;
    using WaitOperCompletionHandler = sync::Session::WaitOperCompletionHandler;

    SessionWrapper(ClientImpl&, std::string local_path, Config);
    virtual ~SessionWrapper() noexcept;

    // Caller's thread.
    void set_sync_transact_callback(std::function<sync::Session::SyncTransactCallback>);
    void set_progress_handler(std::function<sync::Session::ProgressHandler>);
    void set_connection_state_change_listener(std::function<sync::Session::ConnectionStateChangeListener>);
    void bind(std::string server_url, std::string signed_access_token);
    void bind(std::string server_address, std::string server_path, std::string signed_access_token,
              std::uint16_t server_port, sync::ProtocolEnvelope);
    void post_nonsync_transact_notify(sync::version_type);
    void post_cancel_reconnect_delay();
    void post_async_wait_for(bool upload_completion, bool download_completion, WaitOperCompletionHandler);
    void post_refresh(std::string signed_access_token);
    void post_override_server(std::string address, std::uint16_t port);
    // The handle goes; takes over the handle's reference.
    static void abandon(SessionWrapperRef);

    // Loop thread.
    void actualize(const ServerEndpoint&);
    void finalize();
    // The client goes before the wrapper was finalized.
    void finalize_before_actualization() noexcept;
    void close_file() noexcept;
    void report_progress();
    void report_state_download_progress(std::uint64_t downloaded, std::uint64_t downloadable);
    void on_upload_completion();
    void on_download_completion();
    void on_upload_in_flight(bool in_flight);
    // Tells the session of commits whose report an UPLOAD in flight held back.
    void take_notified_version();
    // Any thread: queues a run that tells the session of the newest commit.
    void post_notified_version();
    void on_suspended(std::error_code, const std::string& message, bool is_fatal);
    void on_resumed();
    void integrated();
    // The listener, unless the session is suspended.
    void report_connection_state(ConnectionState, const ErrorInfo*);
    void report_sync_transact(VersionID old_version, VersionID new_version) override;

    const std::string& local_path() const noexcept
    {
        return m_file_slot.get_path();
    }

private:
    friend class SessionWrapperRef;
    friend class ClientImpl;
    friend class ClientImpl::SessionImpl;

    std::atomic<std::uint64_t> m_ref_count{0};
    ClientImpl& m_client;
    ClientFileAccessCache::Slot m_file_slot;
    const std::string m_service_identifier;
    const std::string m_authorization_header_name;
    const std::map<std::string, std::string> m_custom_http_headers;
    const std::string m_multiplex_identity;
    const bool m_verify_ssl_certificate;
    const util::Optional<std::string> m_ssl_trust_certificate_path;
    const std::function<sync::Session::SSLVerifyCallback> m_ssl_verify_callback;
    const util::Optional<std::array<char, 64>> m_encryption_key;
    const util::Optional<Config::ClientResetConfig> m_client_reset_config;
    const util::Optional<Config::ProxyConfig> m_proxy_config;

    std::string m_server_path;
    std::string m_signed_access_token;

    std::function<sync::Session::SyncTransactCallback> m_sync_transact_callback;
    std::function<sync::Session::ProgressHandler> m_progress_handler;
    std::function<sync::Session::ConnectionStateChangeListener> m_connection_state_change_listener;

    // The newest version the app has told of, and whether a run on the loop
    // that takes it is queued: commits made while one is queued share it,
    // rather than each waking the loop and reading the file's progress.
    std::atomic<sync::version_type> m_notified_version{0};
    std::atomic<bool> m_notify_posted{false};
    // Set by the loop while an UPLOAD awaits its acknowledgement: the app's
    // commits then only raise m_notified_version, and the loop takes it when
    // the flag falls, so that quick commits go up together in the next
    // UPLOAD. The app raises the version before it reads the flag and the
    // loop clears the flag before it reads the version (all sequentially
    // consistent), so one of them always sees the other's write.
    std::atomic<bool> m_upload_in_flight{false};
    // Loop thread: the newest version the session was told of.
    sync::version_type m_handled_version = 0;

    bool m_initiated = false;
    // Atomic: a handle abandoned before actualization sets it on its own
    // thread, and operations it posted earlier read it on the loop.
    std::atomic<bool> m_actualized{false};
    bool m_suspended = false;
    bool m_reliable_download_progress = false;
    // Owned by its connection; null before actualization and after
    // finalization.
    ClientImpl::SessionImpl* m_sess = nullptr;

    std::vector<WaitOperCompletionHandler> m_upload_completion_handlers;
    std::vector<WaitOperCompletionHandler> m_download_completion_handlers;
    std::vector<WaitOperCompletionHandler> m_sync_completion_handlers;

    // Link of the client's abandoned queue.
    SessionWrapper* m_next = nullptr;

    template <class F>
    void post(F&& oper);
    // Makes m_sess a new engine session on `conn` and activates it there;
    // on failure a connection made for it (`was_created`) is removed again.
    void make_session(ClientImpl::ConnectionImpl&, bool was_created);
    ClientImpl::ConnectionImpl& get_connection(const ServerEndpoint&, bool& was_created);
    // After actualization or a move: connecting, and connected when it is.
    void report_initial_connection_state(ClientImpl::ConnectionImpl&);
    void nonsync_transact_notify(sync::version_type);
    void cancel_reconnect_delay();
    void async_wait_for(bool upload_completion, bool download_completion, WaitOperCompletionHandler);
    void refresh(const std::string& signed_access_token);
    void override_server(const std::string& address, std::uint16_t port);
    // Runs a callback of the application; what it throws is logged and
    // goes no further.
    template <class F>
    void call_back(const char* what, F&& call) noexcept;
    void call_wait_handler(WaitOperCompletionHandler&, std::error_code) noexcept;
};

} // namespace tessel::_impl

#endif // TESSEL_NOINST_CLIENT_IMPL_HPP
