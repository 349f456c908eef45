/*
 * Runs one file's synchronisation as a state machine: Inactive, WaitingForAccessToken, Active and
 * Dying. A revived session asks the bind handler for a token; the token makes and binds the client
 * handle, and closing, logging out or a serious error leads back to Inactive, which destroys it.
 * Public methods take m_state_mutex and forward to the current state object, which may advance to
 * another. The handle reports back through callbacks holding weak references, and errors from it
 * go through `handle_error`. User callbacks run with the mutex released, because they may call
 * back into the session.
 */
#include <sync/sync_session.hpp>

#include <shared_tessel.hpp>
#include <sync/impl/sync_client.hpp>
#include <sync/impl/sync_metadata.hpp>
#include <sync/sync_file.hpp>
#include <sync/sync_manager.hpp>
#include <sync/sync_user.hpp>

#include <tessel/group.hpp>
#include <tessel/replication.hpp>
#include <tessel/sync/protocol.hpp>
#include <tessel/util/assert.hpp>
#include <tessel/util/basic_system_errors.hpp>
#include <tessel/util/exception_message.hpp>
#include <tessel/util/file.hpp>
#include <tessel/util/logger.hpp>

#include <algorithm>
#include <utility>

namespace tessel {

using Lock = std::unique_lock<std::mutex>;
using NotifierType = SyncSession::NotifierType;

// One behaviour per state. Each object exists once; the session tells its
// state by the object's address. Every operation but `wait_for_completion`
// may release the lock (entering `Inactive` does); callers check before
// unlocking.
struct SyncSession::State {
    virtual ~State() = default;

    virtual void enter_state(Lock&, SyncSession&) const {}
    // Dying and Inactive keep this empty version, so a token that arrives in those states is
    // dropped.
    virtual void refresh_access_token(Lock&, SyncSession&, std::string, const util::Optional<std::string>&) const
    {
    }
    virtual void access_token_expired(Lock&, SyncSession&) const {}
    virtual void nonsync_transact_notify(Lock&, SyncSession&, std::uint64_t) const {}
    // True when a new token must be fetched.
    virtual bool revive_if_needed(Lock&, SyncSession&) const
    {
        return false;
    }
    virtual void handle_reconnect(Lock&, SyncSession&) const {}
    // Only Inactive keeps this empty version: logging out of an inactive session must not advance
    // it to the state it is already in, which `advance_state` asserts against.
    virtual void log_out(Lock&, SyncSession&) const {}
    virtual void close(Lock&, SyncSession&) const {}
    // True when the error is fully handled.
    virtual bool handle_error(Lock&, SyncSession&, const SyncError&) const
    {
        return false;
    }
    // Called with the lock held, which it keeps.
    virtual void wait_for_completion(SyncSession&, NotifierType) const {}
    // Remembered in every state, so that an override given before there is a handle is applied
    // when the next token arrives. The states derived from WithHandle also pass it on at once.
    virtual void override_server(Lock&, SyncSession& session, const std::string& address, int port) const
    {
        session.m_server_override = ServerOverride{address, port};
    }

    static const State& waiting_for_access_token;
    static const State& active;
    static const State& dying;
    static const State& inactive;
};

namespace _impl::sync_session_states {

// Entered from Inactive, where there is no handle, or from Active after the token expired, where
// the bound handle is kept. The token's arrival has to deal with both cases.
struct WaitingForAccessToken : SyncSession::State {
    void enter_state(Lock&, SyncSession& session) const override
    {
        // A close left over from an earlier wait must not end the session as soon as this wait's
        // token arrives.
        session.m_deferred_close = false;
    }

    // The steps are ordered: make the handle, bind or refresh it, hand over what was put off while
    // waiting, then become Active, and only then carry out a deferred close, since that close
    // needs the Active state's rules.
    void refresh_access_token(Lock& lock, SyncSession& session, std::string token,
                              const util::Optional<std::string>& server_url) const override
    {
        session.create_sync_session();
        // Only the first URL is kept. A URL that comes with a later token is ignored while one is
        // stored.
        const bool url_is_new = !session.m_server_url;
        if (url_is_new)
            session.m_server_url = server_url;
        // A handle that outlived an expired token is already bound and only needs the new token.
        // Cancelling the delay makes it retry now instead of sitting out its reconnect wait.
        if (session.m_session_has_been_bound) {
            session.m_session->refresh(std::move(token));
            session.m_session->cancel_reconnect_delay();
        }
        else {
            try {
                // `update_access_token` has made sure that a URL is stored or given, so `value()`
                // has one to return here.
                session.m_session->bind(session.m_server_url.value(), std::move(token));
            }
            catch (...) {
                // A URL the client refuses must not serve every later bind.
                if (url_is_new)
                    session.m_server_url = util::none;
                // The state is still WaitingForAccessToken and the handle stays unbound, so a
                // later token with another URL tries the bind again.
                throw;
            }
            session.m_session_has_been_bound = true;
        }
        if (session.m_server_override)
            session.m_session->override_server(session.m_server_override->address,
                                               std::uint16_t(session.m_server_override->port));
        // Commits made while waiting are announced once, by the last version. After commits 5, 6
        // and 7 the handle is told only of 7.
        if (session.m_deferred_commit_notification) {
            session.m_session->nonsync_transact_notify(*session.m_deferred_commit_notification);
            session.m_deferred_commit_notification = util::none;
        }
        session.advance_state(lock, SyncSession::State::active);
        // The last external reference went away while the token was awaited. With `after_upload`,
        // for example, the session is now Active, so this close moves it to Dying, which waits for
        // the uploads and then goes Inactive.
        if (session.m_deferred_close) {
            session.m_deferred_close = false;
            session.m_state->close(lock, session);
        }
    }

    void nonsync_transact_notify(Lock&, SyncSession& session, std::uint64_t version) const override
    {
        // Overwrites an earlier version on purpose: the newest one covers those before it.
        session.m_deferred_commit_notification = version;
    }

    bool revive_if_needed(Lock&, SyncSession& session) const override
    {
        // Someone wants the session again, so the put-off close is dropped. No token fetch is
        // asked for, because whoever moved the session into this state also calls the bind
        // handler.
        session.m_deferred_close = false;
        return false;
    }

    void handle_reconnect(Lock& lock, SyncSession& session) const override
    {
        // The handler receives this session and may call `update_access_token` from inside the
        // call. That takes the same non-recursive mutex, so it must be free by then.
        lock.unlock();
        session.call_bind_handler();
    }

    void log_out(Lock& lock, SyncSession& session) const override
    {
        session.advance_state(lock, SyncSession::State::inactive);
    }

    void close(Lock& lock, SyncSession& session) const override
    {
        // Without a token nothing can be uploaded yet, so every policy but `immediately` puts the
        // close off until the session is Active and its own `close` can apply the policy.
        if (session.m_config.stop_policy == SessionStopPolicy::immediately)
            session.advance_state(lock, SyncSession::State::inactive);
        else
            session.m_deferred_close = true;
    }
};

// The two states that own a handle.
struct WithHandle : SyncSession::State {
    void log_out(Lock& lock, SyncSession& session) const override
    {
        session.advance_state(lock, SyncSession::State::inactive);
    }

    void wait_for_completion(SyncSession& session, NotifierType direction) const override
    {
        TESSEL_ASSERT(session.m_session);
        // One wait on the handle serves all the callbacks of a direction, so the callers get here
        // only while that direction's list is empty.
        session.add_completion_callback_locked(direction);
    }

    void override_server(Lock& lock, SyncSession& session, const std::string& address, int port) const override
    {
        State::override_server(lock, session, address, port);
        // The handle exists in both derived states, so the new address takes effect now as well as
        // for later handles.
        session.m_session->override_server(address, std::uint16_t(port));
    }
};

struct Active : WithHandle {
    // Waits requested while Inactive or WaitingForAccessToken were only queued, as there the
    // request does nothing else. This starts the handle's wait for each direction that has
    // callbacks. If an earlier wait on the same handle is still open, whichever ends first answers
    // the list and the other finds it empty.
    void enter_state(Lock& lock, SyncSession& session) const override
    {
        if (!session.m_upload_completion_callbacks.empty())
            session.add_completion_callback(lock, NotifierType::upload);
        if (!session.m_download_completion_callbacks.empty())
            session.add_completion_callback(lock, NotifierType::download);
    }

    void refresh_access_token(Lock&, SyncSession& session, std::string token,
                              const util::Optional<std::string>&) const override
    {
        session.m_session->refresh(std::move(token));
        session.m_session->cancel_reconnect_delay();
    }

    // The handle is kept and stays bound, so the next token refreshes it instead of starting a new
    // connection setup. The state changes before the handler is called, so that a token delivered
    // from within the handler is accepted as a refresh.
    void access_token_expired(Lock& lock, SyncSession& session) const override
    {
        session.advance_state(lock, SyncSession::State::waiting_for_access_token);
        lock.unlock();
        session.call_bind_handler();
    }

    void nonsync_transact_notify(Lock&, SyncSession& session, std::uint64_t version) const override
    {
        session.m_session->nonsync_transact_notify(version);
    }

    void handle_reconnect(Lock&, SyncSession& session) const override
    {
        session.m_session->cancel_reconnect_delay();
    }

    void close(Lock& lock, SyncSession& session) const override
    {
        switch (session.m_config.stop_policy) {
            case SessionStopPolicy::immediately:
                session.advance_state(lock, SyncSession::State::inactive);
                break;
            case SessionStopPolicy::after_upload:
                session.advance_state(lock, SyncSession::State::dying);
                break;
            // The session stays Active with no external reference, and goes on synchronising until
            // it is logged out or an error ends it.
            case SessionStopPolicy::never:
                break;
        }
    }
};

// The session has been closed by `after_upload` and lives on only until its uploads are done. It
// can be revived without a new token, since the handle is still bound.
struct Dying : WithHandle {
    void enter_state(Lock& lock, SyncSession& session) const override
    {
        if (!session.m_session) {
            session.advance_state(lock, SyncSession::State::inactive);
            return;
        }
        // Numbers this death. Say death 1 is followed by a revival and death 2: the wait begun by
        // death 1 then finds the state Dying but the count at 2, and leaves the session to the
        // second wait.
        const std::uint64_t death_count = ++session.m_death_count;
        std::weak_ptr<SyncSession> weak_session = session.weak_from_this();
        // Waits for upload only. The error code is ignored, so a wait that fails also ends the
        // session rather than leaving it in Dying.
        session.m_session->async_wait_for(true, false, [weak_session, death_count](std::error_code) {
            auto session = weak_session.lock();
            if (!session)
                return;
            Lock lock(session->m_state_mutex);
            // A revival and a new death in between make this wait void.
            if (session->m_state == &SyncSession::State::dying && session->m_death_count == death_count)
                session->advance_state(lock, SyncSession::State::inactive);
        });
    }

    bool revive_if_needed(Lock& lock, SyncSession& session) const override
    {
        session.advance_state(lock, SyncSession::State::active);
        return false;
    }

    // Errors are settled here and never reach the error handler: a fatal one ends the session
    // early, any other leaves the upload wait running.
    bool handle_error(Lock& lock, SyncSession& session, const SyncError& error) const override
    {
        if (error.is_fatal)
            session.advance_state(lock, SyncSession::State::inactive);
        return true;
    }
};

struct Inactive : SyncSession::State {
    // Takes everything it needs out of the session while the lock is held, then releases the lock
    // in `unregister` and only then calls out. Callers must expect to get the lock back released,
    // and the session may already have been revived by another thread.
    void enter_state(Lock& lock, SyncSession& session) const override
    {
        const auto old_connection_state = session.m_connection_state;
        session.m_connection_state = SyncSession::ConnectionState::disconnected;
        // The callbacks are moved out before the handle goes. The handle's own waiters then find a
        // different handle and do nothing, so each callback is answered once, with
        // `operation_aborted` below.
        auto download = std::move(session.m_download_completion_callbacks);
        auto upload = std::move(session.m_upload_completion_callbacks);
        session.m_download_completion_callbacks.clear();
        session.m_upload_completion_callbacks.clear();
        session.m_session.reset();
        session.m_session_has_been_bound = false;
        session.unregister(lock);

        // The new state is read afresh, since the lock has been released and a revived session may
        // have changed it meanwhile.
        if (old_connection_state != SyncSession::ConnectionState::disconnected)
            session.m_connection_change_notifier.invoke_callbacks(old_connection_state, session.connection_state());

        const std::error_code aborted = util::error::make_error_code(util::error::operation_aborted);
        for (auto& callback : download)
            callback(aborted);
        for (auto& callback : upload)
            callback(aborted);
    }

    // Returns true so that the caller asks for a token once the lock is released. Until the token
    // arrives there is still no handle.
    bool revive_if_needed(Lock& lock, SyncSession& session) const override
    {
        session.advance_state(lock, SyncSession::State::waiting_for_access_token);
        return true;
    }

    void close(Lock& lock, SyncSession& session) const override
    {
        // There is nothing to stop, but a session whose last external reference has gone should
        // not stay registered with the manager.
        session.unregister(lock);
    }
};

} // namespace _impl::sync_session_states

namespace {
// One object per state for the whole process, shared by all sessions, so the states hold no data
// of their own. They are defined ahead of the references below, which bind to them.
const _impl::sync_session_states::WaitingForAccessToken s_waiting_for_access_token;
const _impl::sync_session_states::Active s_active;
const _impl::sync_session_states::Dying s_dying;
const _impl::sync_session_states::Inactive s_inactive;
} // namespace

const SyncSession::State& SyncSession::State::waiting_for_access_token = s_waiting_for_access_token;
const SyncSession::State& SyncSession::State::active = s_active;
const SyncSession::State& SyncSession::State::dying = s_dying;
const SyncSession::State& SyncSession::State::inactive = s_inactive;

// --- External references ---

// Keeps its session open; the last one to go closes it by its stop policy.
class SyncSession::ExternalReference {
public:
    explicit ExternalReference(std::shared_ptr<SyncSession> session)
        : m_session(std::move(session))
    {
    }
    ~ExternalReference()
    {
        // A destructor: an exception here ends the process.
        m_session->did_drop_external_reference();
    }

private:
    // Keeps the session alive until the destructor's body is over, even when closing makes the
    // manager drop its own reference.
    std::shared_ptr<SyncSession> m_session;
};

// Returns a pointer to the session whose use count belongs to the ExternalReference, so the last
// copy to go runs that object's destructor and not the session's. The session itself keeps only a
// weak reference; a strong one would form a cycle and it would never close. Taking a reference
// does not revive the session.
std::shared_ptr<SyncSession> SyncSession::external_reference()
{
    Lock lock(m_state_mutex);
    auto reference = m_external_reference.lock();
    if (!reference) {
        reference = std::make_shared<ExternalReference>(shared_from_this());
        m_external_reference = reference;
    }
    return std::shared_ptr<SyncSession>(reference, this);
}

// Unlike `external_reference`, never makes one: the result is null when nobody outside holds the
// session.
std::shared_ptr<SyncSession> SyncSession::existing_external_reference()
{
    Lock lock(m_state_mutex);
    if (auto reference = m_external_reference.lock())
        return std::shared_ptr<SyncSession>(reference, this);
    return nullptr;
}

bool SyncSession::has_external_reference() const
{
    Lock lock(m_state_mutex);
    return !m_external_reference.expired();
}

void SyncSession::did_drop_external_reference()
{
    Lock lock(m_state_mutex);
    // A reference taken after the last one went keeps the session open.
    if (!m_external_reference.expired())
        return;
    m_state->close(lock, *this);
}

// --- Construction ---

std::shared_ptr<SyncSession> SyncSession::create(_impl::SyncClientBase& client, std::string path, SyncConfig config,
                                                 bool force_client_reset)
{
    // A class local to a member function has that function's access to SyncSession, so it can
    // offer `make_shared` a public constructor. Sessions must be owned by a shared pointer, since
    // `shared_from_this` is used throughout.
    struct Enabler : SyncSession {
        Enabler(_impl::SyncClientBase& client, std::string path, SyncConfig config, bool force_client_reset)
            : SyncSession(client, std::move(path), std::move(config), force_client_reset)
        {
        }
    };
    return std::make_shared<Enabler>(client, std::move(path), std::move(config), force_client_reset);
}

// Sets the Inactive state directly, without running its entry actions, which would try to
// unregister a session still under construction. Nothing connects until `revive_if_needed` is
// called.
SyncSession::SyncSession(_impl::SyncClientBase& client, std::string path, SyncConfig config,
                         bool force_client_reset)
    : m_state(&State::inactive)
    , m_config(std::move(config))
    , m_force_client_reset(force_client_reset)
    , m_path(std::move(path))
    , m_client(client)
{
    if (m_config.validate_sync_history) {
        // Opened directly rather than through the coordinator, which may be
        // opening this very file and holds its handle lock.
        Tessel::Config open_config;
        open_config.path = m_path;
        open_config.schema_mode = SchemaMode::Additive;
        open_config.cache = false;
        open_config.automatic_change_notifications = true;
        open_config.force_sync_history = true;
        if (m_config.encryption_key)
            open_config.encryption_key.assign(m_config.encryption_key->begin(), m_config.encryption_key->end());
        std::unique_ptr<Replication> history;
        std::unique_ptr<SharedGroup> shared_group;
        std::unique_ptr<Group> read_only_group;
        // The opened objects are dropped at the end of the block. What counts is that the open
        // succeeds with the sync history forced; if it throws, so does the constructor, and no
        // session is made.
        Tessel::open_with_config(open_config, history, shared_group, read_only_group, nullptr);
    }
}

SyncSession::~SyncSession() = default;

// --- State changes ---

void SyncSession::advance_state(Lock& lock, const State& state)
{
    TESSEL_ASSERT(lock.owns_lock());
    TESSEL_ASSERT(&state != m_state);
    // Set before the entry actions run, because these may advance again, as Dying does when there
    // is no handle. On return the state may therefore differ from the one asked for, and the lock
    // may be released.
    m_state = &state;
    m_state->enter_state(lock, *this);
}

void SyncSession::unregister(Lock& lock)
{
    TESSEL_ASSERT(lock.owns_lock());
    TESSEL_ASSERT(m_state == &State::inactive);
    // The manager's session mutex comes before a session's in the lock order, so calling the
    // manager with this lock held could deadlock. The lock is left released.
    lock.unlock();
    SyncManager::shared().unregister_session(*this);
}

// Must be called with the state mutex released, since the handler is free to call back into the
// session.
void SyncSession::call_bind_handler()
{
    m_config.bind_handler(m_path, m_config, shared_from_this());
}

util::Optional<std::string> SyncSession::server_url() const
{
    Lock lock(m_state_mutex);
    return m_server_url;
}

// Compares addresses, as each state is a single object. The answer may be out of date as soon as
// the lock is released.
SyncSession::PublicState SyncSession::state() const
{
    Lock lock(m_state_mutex);
    if (m_state == &State::waiting_for_access_token)
        return PublicState::WaitingForAccessToken;
    if (m_state == &State::active)
        return PublicState::Active;
    if (m_state == &State::dying)
        return PublicState::Dying;
    return PublicState::Inactive;
}

SyncSession::ConnectionState SyncSession::connection_state() const
{
    Lock lock(m_state_mutex);
    return m_connection_state;
}

// --- The client handle ---

void SyncSession::create_sync_session()
{
    if (m_session)
        return;

    _impl::SyncSessionHandleConfig config;
    config.changeset_cooker = m_config.changeset_cooker;
    config.encryption_key = m_config.encryption_key;
    config.verify_ssl_certificate = m_config.validate_ssl;
    config.ssl_trust_certificate_path = m_config.ssl_trust_certificate_path;
    config.ssl_verify_callback = m_config.ssl_verify_callback;
    config.proxy_config = m_config.proxy_config;
    config.multiplex_identity = m_multiplex_identity;
    if (m_config.authorization_header_name)
        config.authorization_header_name = *m_config.authorization_header_name;
    config.custom_http_headers = m_config.custom_http_headers;
    if (m_config.url_prefix)
        config.service_identifier = *m_config.url_prefix;
    if (m_force_client_reset) {
        // For a file at `/data/a.tessel` the directory is `/data/a.tessel.resync`, beside the file
        // itself.
        std::string metadata_dir = m_path + ".resync";
        util::try_make_dir(metadata_dir);
        config.client_reset_config = _impl::SyncSessionHandleConfig::ClientResetConfig{
            std::move(metadata_dir), m_config.client_resync_mode == ClientResyncMode::recover, true};
    }

    m_session = m_client.make_session(m_path, std::move(config));
    // Makes the first token bind the new handle instead of refreshing it.
    m_session_has_been_bound = false;

    // The session owns the handle and the handle holds these callbacks, so a strong reference
    // would be a cycle. A callback that comes after the session has gone finds nothing to lock and
    // returns.
    std::weak_ptr<SyncSession> weak_self = weak_from_this();
    m_session->set_sync_transact_callback([weak_self](VersionID old_version, VersionID new_version) {
        auto self = weak_self.lock();
        if (!self)
            return;
        std::function<SyncSessionTransactCallback> callback;
        {
            Lock lock(self->m_state_mutex);
            // Copied under the lock and called without it. Reading it for each transaction lets a
            // replaced callback take effect at once on the existing handle.
            callback = self->m_sync_transact_callback;
        }
        if (callback)
            callback(old_version, new_version);
    });
    m_session->set_progress_handler([weak_self](std::uint64_t downloaded, std::uint64_t downloadable,
                                                std::uint64_t uploaded, std::uint64_t uploadable,
                                                std::uint64_t reliable, std::uint64_t snapshot_version) {
        if (auto self = weak_self.lock())
            self->m_progress_notifier.update(downloaded, downloadable, uploaded, uploadable, reliable,
                                             snapshot_version);
    });
    m_session->set_connection_state_change_listener(
        [weak_self](_impl::SyncSessionHandle::ConnectionState state,
                    const _impl::SyncSessionHandle::ErrorInfo* error) {
            auto self = weak_self.lock();
            if (!self)
                return;
            Lock lock(self->m_state_mutex);
            // The cast below relies on both enumerations using the values 0 to 2 in the same
            // order, so any other value stops the process here.
            if (int(state) < 0 || int(state) > 2)
                TESSEL_UNREACHABLE();
            const auto new_state = ConnectionState(state);
            const auto old_state = std::exchange(self->m_connection_state, new_state);
            lock.unlock();
            // Listeners hear of the new state before the error is handled, as handling it may
            // itself change the state again. Both need the lock released.
            self->m_connection_change_notifier.invoke_callbacks(old_state, new_state);
            if (error)
                self->handle_error(SyncError(error->error_code, error->detailed_message, error->is_fatal));
        });
}

void SyncSession::add_completion_callback(const Lock& lock, NotifierType direction)
{
    TESSEL_ASSERT(lock.owns_lock());
    add_completion_callback_locked(direction);
}

// Needs the lock held, and the waiter takes the same lock, so the client must run the waiter later
// and never from inside `async_wait_for`. By then the caller has added its callback to the list.
void SyncSession::add_completion_callback_locked(NotifierType direction)
{
    const bool is_download = direction == NotifierType::download;
    const std::int32_t reset_count = m_client_reset_count;
    // Only compared, never dereferenced, as the handle may be gone when the waiter runs. A new
    // handle can be given the address of an old one; after a client reset the count still tells
    // the two apart.
    _impl::SyncSessionHandle* const handle = m_session.get();
    std::weak_ptr<SyncSession> weak_self = weak_from_this();
    auto waiter = [weak_self, reset_count, handle, is_download](std::error_code error) {
        auto self = weak_self.lock();
        if (!self)
            return;
        Lock lock(self->m_state_mutex);
        // The wait of an earlier handle (ended by its destruction, which
        // already answered its callbacks) must not answer the callbacks that
        // wait for the next one.
        if (self->m_client_reset_count != reset_count || self->m_session.get() != handle)
            return;
        auto& vector = is_download ? self->m_download_completion_callbacks : self->m_upload_completion_callbacks;
        auto callbacks = std::move(vector);
        vector.clear();
        lock.unlock();
        for (auto& callback : callbacks)
            callback(error);
    };
    // The first flag asks for upload and the second for download, so exactly one of them is set.
    m_session->async_wait_for(!is_download, is_download, std::move(waiter));
}

// Answers all waits with `error`. The lock is released first and stays released, so callbacks may
// register new waits, which go into the emptied lists and are not answered by this call.
void SyncSession::cancel_pending_waits(Lock& lock, std::error_code error)
{
    auto download = std::move(m_download_completion_callbacks);
    auto upload = std::move(m_upload_completion_callbacks);
    m_download_completion_callbacks.clear();
    m_upload_completion_callbacks.clear();
    lock.unlock();
    for (auto& callback : download)
        callback(error);
    for (auto& callback : upload)
        callback(error);
}

// --- Operations forwarded to the state ---

void SyncSession::revive_if_needed()
{
    Lock lock(m_state_mutex);
    const bool fetch_token = m_state->revive_if_needed(lock, *this);
    // A state change may already have released the lock, and unlocking it twice would throw.
    if (lock.owns_lock())
        lock.unlock();
    if (fetch_token)
        call_bind_handler();
}

void SyncSession::handle_reconnect()
{
    Lock lock(m_state_mutex);
    m_state->handle_reconnect(lock, *this);
}

void SyncSession::log_out()
{
    Lock lock(m_state_mutex);
    m_state->log_out(lock, *this);
}

// The progress notifier learns of the version in every state. The handle is told at once only when
// Active; WaitingForAccessToken keeps the version for later, and the other two states ignore it.
void SyncSession::nonsync_transact_notify(std::uint64_t version)
{
    m_progress_notifier.set_local_version(version);
    Lock lock(m_state_mutex);
    m_state->nonsync_transact_notify(lock, *this, version);
}

void SyncSession::update_access_token(std::string token, util::Optional<std::string> server_url)
{
    Lock lock(m_state_mutex);
    // The first token needs a URL to bind to; without one the token is dropped and the session
    // goes on waiting.
    if (!m_server_url && !server_url)
        return;
    m_state->refresh_access_token(lock, *this, std::move(token), server_url);
}

void SyncSession::override_server(std::string address, int port)
{
    Lock lock(m_state_mutex);
    m_state->override_server(lock, *this, address, port);
}

void SyncSession::wait_for_upload_completion(CompletionCallback callback)
{
    Lock lock(m_state_mutex);
    // Only the first callback starts a wait. Three calls in a row make one `async_wait_for`, and
    // its end answers all three. Without a handle the callback is just queued, and entering Active
    // starts the wait.
    if (m_upload_completion_callbacks.empty())
        m_state->wait_for_completion(*this, NotifierType::upload);
    m_upload_completion_callbacks.push_back(std::move(callback));
}

void SyncSession::wait_for_download_completion(CompletionCallback callback)
{
    Lock lock(m_state_mutex);
    if (m_download_completion_callbacks.empty())
        m_state->wait_for_completion(*this, NotifierType::download);
    m_download_completion_callbacks.push_back(std::move(callback));
}

// --- Settings and notifications ---

void SyncSession::set_sync_transact_callback(std::function<SyncSessionTransactCallback> callback)
{
    Lock lock(m_state_mutex);
    m_sync_transact_callback = std::move(callback);
}

void SyncSession::set_multiplex_identifier(std::string multiplex_identity)
{
    Lock lock(m_state_mutex);
    m_multiplex_identity = std::move(multiplex_identity);
}

void SyncSession::set_url_prefix(std::string url_prefix)
{
    Lock lock(m_state_mutex);
    m_config.url_prefix = std::move(url_prefix);
}

std::uint64_t SyncSession::register_progress_notifier(std::function<ProgressNotifierCallback> callback,
                                                      NotifierType direction, bool is_streaming)
{
    return m_progress_notifier.register_callback(std::move(callback), direction, is_streaming);
}

void SyncSession::unregister_progress_notifier(std::uint64_t token)
{
    m_progress_notifier.unregister_callback(token);
}

std::uint64_t SyncSession::register_connection_change_callback(std::function<ConnectionStateCallback> callback)
{
    return m_connection_change_notifier.add_callback(std::move(callback));
}

void SyncSession::unregister_connection_change_callback(std::uint64_t token)
{
    m_connection_change_notifier.remove_callback(token);
}

// --- Errors ---

void SyncSession::handle_error(SyncError error)
{
    {
        Lock lock(m_state_mutex);
        if (m_state->handle_error(lock, *this, error))
            return;
    }

    // In manual mode a reset request goes on to the sorting below, where it is treated by its code
    // like other errors.
    if (error.is_client_reset_requested() && m_config.client_resync_mode != ClientResyncMode::manual) {
        Lock lock(m_state_mutex);
        m_force_client_reset = true;
        // Raised before the old handle goes, so that its outstanding waiters see another count and
        // leave the callbacks alone.
        ++m_client_reset_count;
        // Set aside so that entering Inactive does not answer them with `operation_aborted`. To
        // those waiting, the reset is only a delay.
        auto saved_download = std::move(m_download_completion_callbacks);
        auto saved_upload = std::move(m_upload_completion_callbacks);
        m_download_completion_callbacks.clear();
        m_upload_completion_callbacks.clear();
        if (m_state != &State::inactive)
            advance_state(lock, State::inactive);
        // Entering `Inactive` released the lock: waits added in that gap stay,
        // and the saved ones join them for the next handle.
        if (!lock.owns_lock())
            lock.lock();
        auto restore = [&](std::vector<CompletionCallback>& saved, NotifierType direction) {
            auto& vector = direction == NotifierType::download ? m_download_completion_callbacks
                                                               : m_upload_completion_callbacks;
            if (saved.empty())
                return;
            // A list that is not empty already has its wait under way or queued, so a second one
            // is not needed.
            if (vector.empty())
                m_state->wait_for_completion(*this, direction);
            vector.insert(vector.end(), std::make_move_iterator(saved.begin()),
                          std::make_move_iterator(saved.end()));
        };
        restore(saved_download, NotifierType::download);
        restore(saved_upload, NotifierType::upload);
        lock.unlock();
        // From Inactive this asks for a new token, and the handle made on its arrival carries the
        // client reset settings.
        revive_if_needed();
        return;
    }

    // What is left to do after sorting: `stop` tells nobody, `report` goes straight to the error
    // handler, `check_fatal` first ends the waits if the error is fatal, and `check_nonfatal`
    // skips that step because the waits were already answered.
    enum class Next { stop, check_fatal, check_nonfatal, report };
    Next next = Next::check_fatal;
    // Records what is to happen to the file before the session is unregistered. Takes the lock
    // itself, and checks the state because a session may not advance to the state it is in.
    auto go_inactive = [&](ShouldBackup backup) {
        update_error_and_mark_file_for_deletion(error, backup);
        Lock lock(m_state_mutex);
        if (m_state != &State::inactive)
            advance_state(lock, State::inactive);
    };

    const int code = error.error_code.value();
    if (error.error_code.category() == sync::protocol_error_category()) {
        using PE = sync::ProtocolError;
        switch (PE(code)) {
            case PE::connection_closed:
            case PE::other_error:
            case PE::session_closed:
            case PE::other_session_error:
            case PE::superseded:
                next = Next::stop;
                break;
            case PE::token_expired: {
                Lock lock(m_state_mutex);
                // Acts only when the session is Active, where it leads to a request for a new
                // token. The error handler is not told, since an expired token is part of normal
                // running.
                m_state->access_token_expired(lock, *this);
                next = Next::stop;
                break;
            }
            case PE::bad_authentication: {
                Lock lock(m_state_mutex);
                // Besides answering the waits this releases the lock, which has to happen before
                // the user is invalidated: a user's mutex comes before a session's in the lock
                // order.
                cancel_pending_waits(lock, error.error_code);
                if (m_config.user)
                    m_config.user->invalidate();
                next = Next::check_nonfatal;
                break;
            }
            case PE::permission_denied:
                // The local file is marked for deletion without a copy, whereas the errors in the
                // next group keep a copy for recovery.
                go_inactive(ShouldBackup::no);
                next = Next::report;
                break;
            case PE::bad_server_file_ident:
            case PE::bad_client_file_ident:
            case PE::bad_server_version:
            case PE::diverging_histories:
            case PE::bad_origin_file_ident:
            case PE::bad_client_file:
            case PE::server_file_deleted:
            case PE::client_file_blacklisted:
            case PE::user_blacklisted:
            case PE::client_file_expired:
                go_inactive(ShouldBackup::yes);
                next = Next::report;
                break;
            default:
                break;
        }
    }
    else if (error.error_code.category() == sync::client_error_category()) {
        // Lost connections are not reported; listeners have already heard of them as a connection
        // state change.
        if (code == int(sync::Client::Error::connection_closed) || code == int(sync::Client::Error::pong_timeout))
            next = Next::stop;
    }
    else {
        // The category is neither the protocol's nor the client's. The error is flagged for the
        // handler and otherwise treated by its `is_fatal`.
        error.is_unrecognized_by_client = true;
    }

    if (next == Next::stop)
        return;
    if (next == Next::check_fatal && error.is_fatal) {
        Lock lock(m_state_mutex);
        cancel_pending_waits(lock, error.error_code);
        next = Next::report;
    }
    // Reached by errors that were not fatal, or whose waits are already answered. With the setting
    // off, the waits stay queued and only the handler hears of the error.
    if (next != Next::report && m_config.cancel_waits_on_nonfatal_error) {
        Lock lock(m_state_mutex);
        cancel_pending_waits(lock, error.error_code);
    }
    if (m_config.error_handler)
        m_config.error_handler(shared_from_this(), error);
}

// Only records the action; the file is not touched here, as it may still be open. The manager
// carries the action out when it is first configured, or on `immediately_run_file_actions`. The
// paths are also put into the error for the handler.
void SyncSession::update_error_and_mark_file_for_deletion(SyncError& error, ShouldBackup should_backup)
{
    error.user_info[SyncError::c_original_file_path_key] = m_path;
    std::string recovery_path;
    if (should_backup == ShouldBackup::yes) {
        try {
            recovery_path = get_recovery_file_path();
        }
        catch (const std::exception& e) {
            // Without a place for the copy nothing may be deleted: no action
            // is recorded, and the handler hears of the error without one.
            util::Logger::get_fallback_logger().error("Could not make a recovery path for '%1': %2", m_path,
                                                      util::exception_message(e));
            return;
        }
        error.user_info[SyncError::c_recovery_file_path_key] = recovery_path;
    }
    const auto action = should_backup == ShouldBackup::yes ? SyncFileActionMetadata::Action::BackUpThenDelete
                                                           : SyncFileActionMetadata::Action::Delete;
    // For a plain deletion the recovery path passed on is empty.
    SyncManager::shared().perform_metadata_update([&](const SyncMetadataManager& manager) {
        manager.make_file_action_metadata(m_path, m_config.tessel_url(),
                                          m_config.user ? m_config.user->identity() : std::string(), action,
                                          recovery_path);
    });
}

std::string SyncSession::get_recovery_file_path()
{
    const std::string directory = SyncManager::shared().recovery_directory_path(m_config.recovery_directory);
    return util::reserve_unique_file_name(directory, util::create_timestamped_template("recovered_tessel"));
}

// --- Connection change callbacks ---

std::uint64_t SyncSession::ConnectionChangeNotifier::add_callback(std::function<ConnectionStateCallback> callback)
{
    std::lock_guard<std::mutex> lock(m_callback_mutex);
    // Tokens count upwards and are not handed out again after a removal, so an old token cannot
    // remove a newer callback.
    const std::uint64_t token = m_next_token++;
    m_callbacks.push_back({std::move(callback), token});
    return token;
}

// May be called from inside a callback. An unknown or already removed token is ignored.
void SyncSession::ConnectionChangeNotifier::remove_callback(std::uint64_t token)
{
    std::lock_guard<std::mutex> lock(m_callback_mutex);
    auto it = std::find_if(m_callbacks.begin(), m_callbacks.end(), [&](const Callback& c) {
        return c.token == token;
    });
    if (it == m_callbacks.end())
        return;
    const std::size_t index = std::size_t(it - m_callbacks.begin());
    for (Invocation* invocation : m_invocations) {
        // Callbacks added after an invocation began lie at or beyond its count, and removing one
        // of those does not concern it.
        if (index < invocation->count) {
            // With four callbacks and number 2 running, removing number 1 gives index 1 and count
            // 3; the loop then steps to 2, where the former number 3 now is. If number 0 removes
            // itself, the unsigned index wraps round and the loop's increment brings it back to 0.
            if (invocation->index >= index)
                --invocation->index;
            --invocation->count;
        }
    }
    m_callbacks.erase(it);
}

void SyncSession::ConnectionChangeNotifier::invoke_callbacks(ConnectionState old_state, ConnectionState new_state)
{
    std::unique_lock<std::mutex> lock(m_callback_mutex);
    // Each invocation keeps its own place, so that removals adjust every
    // invocation under way, nested or on other threads.
    Invocation invocation{0, m_callbacks.size()};
    m_invocations.push_back(&invocation);
    for (; invocation.index < invocation.count; ++invocation.index) {
        // A copy, because with the lock released the vector may be reallocated by an addition, or
        // this entry erased by the callback itself.
        auto callback = m_callbacks[invocation.index].fn;
        lock.unlock();
        try {
            callback(old_state, new_state);
        }
        catch (...) {
            lock.lock();
            // The list points to an object on this stack, so it must be taken out on every way out
            // of the method, with the lock held.
            m_invocations.erase(std::find(m_invocations.begin(), m_invocations.end(), &invocation));
            throw;
        }
        lock.lock();
    }
    m_invocations.erase(std::find(m_invocations.begin(), m_invocations.end(), &invocation));
}

} // namespace tessel
