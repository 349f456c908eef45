// A session's side of the protocol: activation and deactivation on its
// connection, the order of its messages, what it does with each server
// message, the progress checks of DOWNLOAD, download marks, upload and the
// completion notices.

#include <tessel/noinst/client_impl_base.hpp>
#include <tessel/noinst/client_state_download.hpp>
#include <tessel/noinst/compact_changesets.hpp>
#include <tessel/impl/input_stream.hpp>
#include <tessel/sync/changeset_encoder.hpp>
#include <tessel/sync/changeset_parser.hpp>
#include <tessel/util/exception_message.hpp>
#include <tessel/util/file.hpp>
#include <tessel/util/hex_dump.hpp>

#include <limits>
#include <locale>
#include <sstream>

namespace tessel::_impl {

using Connection = ClientImplBase::Connection;
using Session = ClientImplBase::Session;
using ClientError = sync::Client::Error;

namespace {

// The longest an integration waits for the app's commits: a long write
// transaction of the app's must not hold back what others wrote for as long
// again.
constexpr std::chrono::milliseconds max_integration_pause{100};

} // unnamed namespace

// With the client's activation delay in force, m_allow_upload starts false and local changes are
// held back until check_for_download_completion() sets it. With the delay disabled it starts true,
// and connection_established() then leaves it alone.
Session::Session(Connection& conn, session_ident_type ident, SyncTransactReporter* transact_reporter,
                 bool disable_upload, bool disable_empty_upload, bool is_subserver)
    : logger(make_logger_prefix(ident), conn.logger)
    , m_conn(conn)
    , m_ident(ident)
    , m_transact_reporter(transact_reporter)
    , m_disable_upload(disable_upload)
    , m_disable_empty_upload(disable_empty_upload)
    , m_is_subserver(is_subserver)
    , m_allow_upload(conn.get_client().m_disable_upload_activation_delay)
    , m_integration_trigger(conn.get_client().get_service(), [this] {
        // The trigger runs this callback outside any message handler, so an exception here has no
        // caller that could deal with it; it ends the connection instead. Passing true lets the
        // waits in integrate_pending_downloads() apply.
        try {
            integrate_pending_downloads(true);
        }
        catch (...) {
            m_conn.close_due_to_exception(std::current_exception());
        }
    })
    , m_integration_timer(conn.get_client().get_service())
{
}

Session::~Session() = default;

// Called while the members are still being initialized, so it must depend on its argument alone.
// The classic locale keeps the number plain: under a global locale with digit grouping, 12345
// could print as "12,345".
std::string Session::make_logger_prefix(session_ident_type ident)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << "Session[" << ident << "]: ";
    return out.str();
}

// Runs work on the history and turns a standard exception into a suspended session. On false the
// caller has to stop at once, as fail_file_access() has already told the owner and whatever work
// was to fill in may be half done. Exceptions not derived from std::exception pass through.
template <class F>
bool Session::with_history(F&& work)
{
    try {
        work(get_history());
        return true;
    }
    catch (const std::system_error& e) {
        // Caught ahead of std::exception, its base class, so that the real error code reaches the
        // owner; the general handler can report no more than io_error.
        fail_file_access(e.code(), util::exception_message(e));
    }
    catch (const std::exception& e) {
        fail_file_access(std::make_error_code(std::errc::io_error), util::exception_message(e));
    }
    return false;
}

// Marks the file as failed for good: cancel_resumption_delay() will not resume such a session, and
// the message handlers that check m_file_failed drop what arrives. The flag is set before the test
// of m_suspended, so a session already suspended by a server ERROR becomes unresumable too, though
// its owner gets no second notice.
void Session::fail_file_access(std::error_code ec, const std::string& text)
{
    logger.error("Failed to access the local file '%1': %2", get_tessel_path(), text);
    m_file_failed = true;
    if (m_suspended)
        return;
    m_suspended = true;
    // The connection counts a session from the end of activate() until it is suspended or its
    // deactivation starts. Outside that span nothing was added for it, and removing it would
    // unbalance the count.
    if (m_active_or_deactivating && !m_deactivation_initiated)
        m_conn.remove_unsuspended_session();
    on_suspended(ec, text, true);
}

// Each fact of the form !A || B reads as "A requires B". The handlers call this before changing
// any flag, so a failure points to the step before the current one. A new flag that depends on
// another belongs here and in reset_protocol_state().
void Session::check_state() noexcept
{
    TESSEL_STATE_FACT(m_conn, !m_file_failed || m_suspended);
    TESSEL_STATE_FACT(m_conn, m_state_download_in_progress == bool(m_client_state_download));
    TESSEL_STATE_FACT(m_conn, !m_client_version_request_message_sent || m_bind_message_sent);
    TESSEL_STATE_FACT(m_conn, !m_state_request_message_sent || m_bind_message_sent);
    TESSEL_STATE_FACT(m_conn, !m_ident_message_sent || m_bind_message_sent);
    TESSEL_STATE_FACT(m_conn, !m_alloc_message_sent || m_ident_message_sent);
    TESSEL_STATE_FACT(m_conn, !m_unbind_message_sent || m_bind_message_sent);
    TESSEL_STATE_FACT(m_conn, !m_unbind_message_sent_2 || m_unbind_message_sent);
    TESSEL_STATE_FACT(m_conn, !m_unbound_message_received || m_unbind_message_sent);
    TESSEL_STATE_FACT(m_conn, !m_error_message_received || m_bind_message_sent);
    TESSEL_STATE_FACT(m_conn, !(m_error_message_received && m_unbound_message_received));
    // UNBIND is the last message of a binding, so a session that has sent it may not wait for
    // another turn to send.
    TESSEL_STATE_FACT(m_conn, !(m_enlisted_to_send && m_unbind_message_sent));
    TESSEL_STATE_FACT(m_conn,
                      !(m_bind_message_sent || m_enlisted_to_send) || m_conn.m_state == Connection::State::connected);
    // The marks form a chain: triggering <= received <= sent <= target. With all four at 2, a new
    // request makes the target 3; sending MARK(3) raises sent to 3, the answer raises received to
    // 3, and the completion notice raises triggering to 3.
    TESSEL_STATE_FACT(m_conn, m_last_triggering_download_mark <= m_last_download_mark_received);
    TESSEL_STATE_FACT(m_conn, m_last_download_mark_received <= m_last_download_mark_sent);
    TESSEL_STATE_FACT(m_conn, m_last_download_mark_sent <= m_target_download_mark);
}

// ---------------------------------------------------------------------------
// Activation and deactivation

void Session::activate()
{
    // Loads where the file stands, clears the protocol flags and only then joins the connection's
    // count. There are three ways through: a dry run touches no file, a client reset config sets
    // up a state download and leaves the status unread, and otherwise the history supplies
    // version, identity and progress.
    TESSEL_ASSERT(!m_deactivation_initiated);
    TESSEL_ASSERT(!m_active_or_deactivating);
    logger.debug("Activating");
    ClientImplBase& client = get_client();
    m_last_version_available = 0;
    bool file_failed = false;
    if (!client.m_dry_run) {
        util::Optional<ClientResetConfig> config = get_client_reset_config();
        bool file_exists = util::File::exists(get_tessel_path());
        // A config alone does not make a client reset. With a file present its local changes may
        // need recovering; without one the same download simply creates the file, which the log
        // line below calls async open.
        m_client_reset = config && file_exists;
        if (m_client_reset)
            m_client_reset_recover_local_changes = config->recover_local_changes;
        const char* yes_no[] = {"false", "true"};
        logger.info("client_reset_config = %1, Tessel exists = %2, async open = %3, client reset = %4",
                    yes_no[bool(config)], yes_no[file_exists], yes_no[config && !file_exists],
                    yes_no[m_client_reset]);
        if (config) {
            if (!util::File::is_dir(config->metadata_dir)) {
                logger.error("Client reset config requires an existing metadata directory");
                return;
            }
            logger.info("Client reset config, metadata_dir = '%1', recover_local_changes = %2, "
                        "require_recent_state_tessel = %3",
                        config->metadata_dir, yes_no[config->recover_local_changes],
                        yes_no[config->require_recent_state_tessel]);
            try {
                // The download object and m_state_download_in_progress have to change together, as
                // check_state() compares them. If the constructor throws, both stay unset and the
                // session ends up suspended.
                m_client_state_download = std::make_unique<ClientStateDownload>(
                    logger, get_tessel_path(), config->metadata_dir, config->recover_local_changes,
                    get_encryption_key(), client.m_disable_sync_to_disk ? Durability::NoSync : Durability::Full);
                m_state_download_in_progress = true;
            }
            catch (const std::system_error& e) {
                fail_file_access(e.code(), util::exception_message(e));
                file_failed = true;
            }
            catch (const std::exception& e) {
                fail_file_access(std::make_error_code(std::errc::io_error), util::exception_message(e));
                file_failed = true;
            }
        }
        // The file is fetched whole: its identity and progress come after.
        if (!m_state_download_in_progress && !file_failed) {
            file_failed = !with_history([&](sync::ClientHistoryBase& history) {
                history.get_status(m_last_version_available, m_client_file_ident, m_progress);
            });
        }
    }
    logger.debug("client_file_ident = %1, client_file_ident_salt = %2", m_client_file_ident.ident,
                 m_client_file_ident.salt);
    // The upload scan starts from what the server has acknowledged. With 12 as the last version
    // and 9 acknowledged, the target is 12 and the cursor 9, so the versions after 9 are still to
    // be looked at.
    m_upload_target_version = m_last_version_available;
    m_upload_progress = m_progress.upload;
    m_last_version_selected_for_upload = m_upload_progress.client_version;
    // m_download_progress is the position already integrated, while m_progress.download may run
    // ahead of it as messages wait in the pending batch. Every rollback copies the former into the
    // latter.
    m_download_progress = m_progress.download;
    TESSEL_ASSERT(m_last_version_available >= m_progress.upload.client_version);
    logger.trace("last_version_available  = %1", m_last_version_available);
    logger.trace("progress_server_version = %1", m_progress.download.server_version);
    logger.trace("progress_client_version = %1", m_progress.download.last_integrated_client_version);
    reset_protocol_state();
    // A session whose file failed still becomes active, so that initiate_deactivation() accepts
    // it. It is not added to the connection's count below: fail_file_access() ran while this flag
    // was false and therefore took nothing off.
    m_active_or_deactivating = true;
    check_state();
    if (file_failed)
        return; // suspended already, a fatal error to the owner
    TESSEL_ASSERT(!m_suspended);
    m_conn.add_unsuspended_session();
}

// Ends the session in one of three ways. If it is enlisted, send_message() carries on from there;
// if it was never bound, or its unbinding is complete, it finishes here; otherwise it enlists to
// send UNBIND, or waits when UNBIND is already under way.
void Session::initiate_deactivation()
{
    TESSEL_ASSERT(!m_deactivation_initiated);
    TESSEL_ASSERT(m_active_or_deactivating);
    check_state();
    logger.debug("Initiating deactivation");
    // Downloads not yet integrated are given up. Nothing is lost by it, since the stored progress
    // does not cover them and a later session on the same file asks for them again.
    drop_pending_downloads();
    m_deactivation_initiated = true;
    on_upload_in_flight(false);
    if (!m_suspended)
        m_conn.remove_unsuspended_session();
    // The connection still holds a pointer to this session from enlist_to_send(). Completing now
    // would leave it with an entry for a finished session, so completion waits for that turn.
    if (m_enlisted_to_send) {
        TESSEL_ASSERT(!unbind_process_complete());
        return;
    }
    if (!m_bind_message_sent || unbind_process_complete()) {
        complete_deactivation();
        return;
    }
    if (!m_unbind_message_sent)
        enlist_to_send();
}

// The single place where a deactivation ends. m_deactivation_initiated stays set, so the session
// cannot be activated again: activate() asserts that it is false. Callers return right after this
// call, because much of the class asserts m_active_or_deactivating.
void Session::complete_deactivation()
{
    m_active_or_deactivating = false;
    logger.debug("Deactivation completed");
}

// Readies the session for a new connection and enlists it for BIND. The returned error tells the
// caller that a client reset config was given but the negotiated protocol version is below 27.
std::error_code Session::connection_established(bool fast_reconnect)
{
    TESSEL_ASSERT(!m_deactivation_initiated);
    TESSEL_ASSERT(m_active_or_deactivating);
    check_state();
    if (get_client_reset_config() && m_conn.get_negotiated_protocol_version() < 27)
        return ClientError::missing_protocol_feature;
    // Uploads are closed again on an ordinary reconnect, even if they were open before, and a new
    // mark is requested to reopen them. With target and received both at 4, the target becomes 5,
    // and uploads wait until MARK(5) is answered and the downloads before it are integrated. After
    // a fast reconnect, uploads that were open stay open.
    if (!fast_reconnect && !get_client().m_disable_upload_activation_delay) {
        m_allow_upload = false;
        ++m_target_download_mark;
    }
    else if (!m_allow_upload) {
        ++m_target_download_mark;
    }
    // A suspended session sends nothing on the new connection; cancel_resumption_delay() enlists
    // it once it resumes.
    if (!m_suspended)
        enlist_to_send();
    return {};
}

// Pending downloads are dropped so that m_progress.download falls back to what was integrated.
// Otherwise the IDENT on the next connection would claim server versions the file does not hold,
// and the server would skip them.
void Session::connection_lost()
{
    TESSEL_ASSERT(m_active_or_deactivating);
    check_state();
    drop_pending_downloads();
    reset_protocol_state();
}

// Returns the session to the point before BIND, for a new connection or for a new binding on the
// same one. The progress, the download marks already answered and a partly done state download
// survive. m_access_token_sent needs no reset, since BIND comes first and carries the token
// itself.
void Session::reset_protocol_state() noexcept
{
    m_enlisted_to_send = false;
    m_bind_message_sent = false;
    m_client_version_request_message_sent = false;
    m_state_request_message_sent = false;
    m_ident_message_sent = false;
    m_alloc_message_sent = false;
    m_unbind_message_sent = false;
    m_unbind_message_sent_2 = false;
    m_error_message_received = false;
    m_unbound_message_received = false;
    // Uploads sent but not acknowledged are sent again. If the scan had reached 12 and the server
    // confirmed 9, the scan goes back to 9; should the server turn out to have more,
    // receive_download_message() moves it forward.
    m_upload_progress = m_progress.upload;
    m_last_version_selected_for_upload = m_upload_progress.client_version;
    // Marks left unanswered have to be asked for again. With target 5, sent 5 and received 4, sent
    // becomes 4, and send_message() issues MARK(5) once the new IDENT is out.
    m_last_download_mark_sent = m_last_download_mark_received;
    on_upload_in_flight(false);
}

// Asks the connection for one turn to send. A session may be enlisted once at a time, so callers
// test m_enlisted_to_send wherever it could be set already. One turn sends at most one message,
// and a sender with more to follow enlists again.
void Session::enlist_to_send()
{
    TESSEL_ASSERT(m_active_or_deactivating);
    TESSEL_ASSERT(!m_unbind_message_sent);
    TESSEL_ASSERT(!m_enlisted_to_send);
    m_enlisted_to_send = true;
    m_conn.enlist_to_send(this);
}

// For events that matter only after IDENT. Before that nothing is lost by doing nothing: the new
// targets stay in the members, and send_message() looks at them on the turn that sending IDENT
// asks for.
void Session::enlist_if_ident_sent()
{
    if (!m_error_message_received && m_ident_message_sent && !m_enlisted_to_send)
        enlist_to_send();
}

// Starts a new binding on the connection still open, after the previous one has ended on both
// sides. m_suspended must be cleared by the caller first, or the assertion fails.
void Session::rebind()
{
    TESSEL_ASSERT(!m_deactivation_initiated);
    TESSEL_ASSERT(!m_suspended);
    TESSEL_ASSERT(!m_enlisted_to_send);
    reset_protocol_state();
    check_state();
    enlist_to_send();
}

// Resumes a session suspended by a server ERROR. If UNBIND is still queued or being written,
// neither branch below applies; message_sent() then sees the session unsuspended and rebinds it
// when the write ends.
void Session::cancel_resumption_delay()
{
    TESSEL_ASSERT(is_active());
    check_state();
    if (!m_suspended || m_file_failed)
        return; // a file that failed stays failed: the error was fatal
    m_suspended = false;
    logger.debug("Resumed");
    if (unbind_process_complete()) {
        rebind();
    }
    else if (m_conn.get_state() == Connection::State::connected && !m_bind_message_sent && !m_enlisted_to_send) {
        // Bound to a connection made while suspended: nothing was sent yet.
        enlist_to_send();
    }
    m_conn.add_unsuspended_session();
    on_resumed();
}

// ---------------------------------------------------------------------------
// Choosing and sending messages

void Session::send_message()
{
    // Picks at most one message per turn, by priority. UNBIND comes first when the session is
    // ending or an ERROR was received, then BIND, then REFRESH for a new token. Before IDENT
    // follow the client reset requests and IDENT itself; after it ALLOC, MARK and UPLOAD. A turn
    // that finds nothing to do leaves the session idle until an event enlists it.
    TESSEL_ASSERT(m_active_or_deactivating);
    TESSEL_ASSERT(m_enlisted_to_send);
    check_state();
    // Cleared before any message is chosen, because the send methods enlist the session again and
    // enlist_to_send() asserts that the flag is false.
    m_enlisted_to_send = false;
    if (m_deactivation_initiated) {
        // The server has not heard of a session that sent no BIND, so there is nothing to unbind
        // and no answer to wait for.
        if (!m_bind_message_sent) {
            complete_deactivation();
            return;
        }
        if (!m_unbind_message_sent)
            send_unbind_message();
        return;
    }
    if (m_error_message_received) {
        if (!m_unbind_message_sent)
            send_unbind_message();
        return;
    }
    if (m_file_failed)
        return;
    if (!m_bind_message_sent) {
        send_bind_message();
        return;
    }
    if (!m_access_token_sent) {
        send_refresh_message();
        return;
    }
    // Once IDENT is out, the rest of the method after this block is out of reach for this binding,
    // so each path inside returns.
    if (m_ident_message_sent) {
        if (m_num_outstanding_subtier_allocations > 0 && !m_alloc_message_sent) {
            send_alloc_message();
            return;
        }
        // MARK has to come before UPLOAD. While m_allow_upload is false, the upload branch returns
        // without sending, and it is the answer to a MARK that makes the flag true; tested the
        // other way round, a session with local changes would never send the mark it waits for.
        if (m_last_download_mark_sent < m_target_download_mark) {
            send_mark_message();
            return;
        }
        if (m_upload_progress.client_version < m_upload_target_version) {
            if (m_allow_upload)
                send_upload_message();
            return;
        }
        return;
    }
    // Without an identity the server's IDENT enlists the session again.
    if (m_client_file_ident.ident == 0)
        return;
    // Sent ahead of STATE_REQUEST, since receive_client_version_message() rejects an answer that
    // arrives after that request. The turn for the next step comes from the answer, not from here.
    if (m_client_reset && m_client_reset_recover_local_changes && !m_client_version_request_message_sent) {
        send_client_version_request_message();
        return;
    }
    if (!m_state_download_in_progress) {
        send_ident_message();
        return;
    }
    // One request per binding: the STATE chunks follow without further asking, and
    // complete_state_download() enlists the session for IDENT.
    if (!m_state_request_message_sent)
        send_state_request_message();
}

// Returns the connection's one output buffer, emptied. The message has to be built and passed to
// initiate_write_message() before anything else starts a message, as the next call wipes the
// contents.
ClientImplBase::OutputBuffer& Session::start_message()
{
    OutputBuffer& out = m_conn.m_output_buffer;
    out.reset();
    return out;
}

// Opens the binding. With an identity the session goes straight on to its next message; without
// one it asks the server for it, and receive_ident_message() enlists it when the answer comes.
void Session::send_bind_message()
{
    TESSEL_ASSERT(!m_deactivation_initiated && !m_unbind_message_sent);
    const std::string& path = get_virt_path();
    const std::string& token = get_signed_access_token();
    bool need_client_file_ident = m_client_file_ident.ident == 0;
    logger.debug("Sending: BIND(path='%1', signed_user_token_size=%2, need_client_file_ident=%3, is_subserver=%4)",
                 path, token.size(), int(need_client_file_ident), int(m_is_subserver));
    OutputBuffer& out = start_message();
    get_client().get_client_protocol().make_bind_message(m_conn.get_negotiated_protocol_version(), out, m_ident, path,
                                                         token, need_client_file_ident, m_is_subserver);
    m_conn.initiate_write_message(out, this);
    m_bind_message_sent = true;
    // BIND carries the current token, so no REFRESH is due until new_access_token_available()
    // clears the flag.
    m_access_token_sent = true;
    if (!need_client_file_ident)
        enlist_to_send();
}

// Replaces the token of a live binding. As in send_bind_message(), a session still waiting for its
// identity does not enlist, for it would find nothing to send.
void Session::send_refresh_message()
{
    TESSEL_ASSERT(m_bind_message_sent && !m_access_token_sent);
    const std::string& token = get_signed_access_token();
    logger.debug("Sending: REFRESH(signed_user_token_size=%1)", token.size());
    OutputBuffer& out = start_message();
    get_client().get_client_protocol().make_refresh_message(out, m_ident, token);
    m_conn.initiate_write_message(out, this);
    m_access_token_sent = true;
    if (m_client_file_ident.ident != 0)
        enlist_to_send();
}

// Tells the server who the client is and where it stands, so m_progress.download must name
// integrated versions only. The paths that lead to a new binding ensure this: connection_lost()
// drops the pending batch, and the UNBOUND and ERROR handlers integrate it first.
void Session::send_ident_message()
{
    TESSEL_ASSERT(m_bind_message_sent && m_client_file_ident.ident != 0);
    logger.debug("Sending: IDENT(client_file_ident=%1, client_file_ident_salt=%2, scan_server_version=%3, "
                 "scan_client_version=%4, latest_server_version=%5, latest_server_version_salt=%6)",
                 m_client_file_ident.ident, m_client_file_ident.salt, m_progress.download.server_version,
                 m_progress.download.last_integrated_client_version, m_progress.latest_server_version.version,
                 m_progress.latest_server_version.salt);
    OutputBuffer& out = start_message();
    get_client().get_client_protocol().make_ident_message(out, m_ident, m_client_file_ident.ident,
                                                          m_client_file_ident.salt, m_progress);
    m_conn.initiate_write_message(out, this);
    m_ident_message_sent = true;
    enlist_to_send();
}

// Asks, in a client reset with recovery, about the file as it was before. m_client_file_ident
// already holds the identity received for the new state, so the old one is read from the local
// history into a local variable.
void Session::send_client_version_request_message()
{
    TESSEL_ASSERT(m_bind_message_sent && !m_state_request_message_sent && m_client_file_ident.ident != 0);
    TESSEL_ASSERT(m_client_state_download);
    // The identity the local file had before the reset.
    sync::SaltedFileIdent ident;
    version_type version = 0;
    sync::SyncProgress progress;
    if (!with_history([&](sync::ClientHistoryBase& history) {
            history.get_status(version, ident, progress);
        }))
        return;
    // Set even when the request is skipped for an old identity of 0. Otherwise send_message()
    // would choose this step again on each turn and never reach STATE_REQUEST.
    m_client_version_request_message_sent = true;
    if (ident.ident == 0) {
        logger.debug("Skipping the CLIENT_VERSION_REQUEST since client_file_ident=0");
        enlist_to_send();
        return;
    }
    logger.debug("Sending: CLIENT_VERSION_REQUEST(client_file_ident=%1, client_file_ident_salt=%2)", ident.ident,
                 ident.salt);
    OutputBuffer& out = start_message();
    get_client().get_client_protocol().make_client_version_request_message(out, m_ident, ident.ident, ident.salt);
    m_conn.initiate_write_message(out, this);
}

// Asks for the state, naming the version and end offset already held so that a transfer cut short
// can go on from there. The download object outlives a lost connection, because
// reset_protocol_state() leaves it alone. A client reset asks for a recent state whatever the
// config says.
void Session::send_state_request_message()
{
    TESSEL_ASSERT(m_bind_message_sent && !m_state_request_message_sent && m_client_file_ident.ident != 0);
    TESSEL_ASSERT(m_client_state_download);
    util::Optional<ClientResetConfig> config = get_client_reset_config();
    TESSEL_ASSERT(config);
    sync::SaltedVersion partial = m_client_state_download->get_server_version();
    std::uint64_t end_offset = m_client_state_download->get_end_offset();
    bool need_recent = m_client_reset || config->require_recent_state_tessel;
    constexpr int min_file_format_version = 9, max_file_format_version = 0;
    constexpr int min_history_schema_version = 2, max_history_schema_version = 0;
    logger.debug("Sending: STATE_REQUEST(partial_transfer_server_version=%1, partial_transfer_server_version_salt=%2, "
                 "end_offset=%3, need_recent=%4, min_file_format_version=%5, max_file_format_version=%6, "
                 "min_history_schema_version=%7, max_history_schema_version=%8)",
                 partial.version, partial.salt, end_offset, int(need_recent), min_file_format_version,
                 max_file_format_version, min_history_schema_version, max_history_schema_version);
    OutputBuffer& out = start_message();
    get_client().get_client_protocol().make_state_request_message(
        m_conn.get_negotiated_protocol_version(), out, m_ident, partial.version, partial.salt, end_offset, need_recent,
        min_file_format_version, max_file_format_version, min_history_schema_version, max_history_schema_version);
    m_conn.initiate_write_message(out, this);
    m_state_request_message_sent = true;
}

// One allocation is asked for at a time. With three outstanding, the first ALLOC sets
// m_alloc_message_sent, its answer lowers the count to two and clears the flag, and only then does
// send_message() ask again.
void Session::send_alloc_message()
{
    TESSEL_ASSERT(m_ident_message_sent && !m_alloc_message_sent);
    logger.debug("Sending: ALLOC");
    OutputBuffer& out = start_message();
    get_client().get_client_protocol().make_alloc_message(out, m_ident);
    m_conn.initiate_write_message(out, this);
    m_alloc_message_sent = true;
    enlist_to_send();
}

// Sends the newest target alone, so requests made in the meantime share one message. With 2 sent
// and the target raised to 5 by three requests, a single MARK(5) serves them all.
void Session::send_mark_message()
{
    TESSEL_ASSERT(m_ident_message_sent && !m_deactivation_initiated && !m_unbind_message_sent);
    TESSEL_ASSERT(m_target_download_mark > m_last_download_mark_sent);
    logger.debug("Sending: MARK(request_ident=%1)", m_target_download_mark);
    OutputBuffer& out = start_message();
    get_client().get_client_protocol().make_mark_message(out, m_ident, m_target_download_mark);
    m_conn.initiate_write_message(out, this);
    m_last_download_mark_sent = m_target_download_mark;
    enlist_to_send();
}

// Scans the history from m_upload_progress up to the target and sends the changesets it finds. The
// scan moves the cursor even where it finds none, so versions without local changes are not
// scanned again in this binding.
void Session::send_upload_message()
{
    TESSEL_ASSERT(m_ident_message_sent && !m_deactivation_initiated && !m_unbind_message_sent);
    TESSEL_ASSERT(m_upload_target_version > m_upload_progress.client_version);
    ClientImplBase& client = get_client();
    if (m_disable_upload || client.m_dry_run)
        return;
    std::vector<sync::ClientHistoryBase::UploadChangeset> changesets;
    version_type locked_server_version = 0;
    // Kept because the scan below advances m_upload_progress; comparing with this value afterwards
    // shows whether the integrated server version moved.
    const version_type reported_server_version = m_upload_progress.last_integrated_server_version;
    if (!with_history([&](sync::ClientHistoryBase& history) {
            history.find_uploadable_changesets(m_upload_progress, m_upload_target_version, changesets,
                                               locked_server_version);
        }))
        return;
    if (changesets.empty()) {
        if (m_disable_empty_upload)
            return;
        // Versions without local changes (those of integrated downloads and
        // of stored progress) tell the server something only when they move
        // the server version the client has integrated. Uploading for each
        // would never end against a server that answers every UPLOAD with a
        // DOWNLOAD: each answer is stored as a version of its own. Upload
        // completion does not wait for the server to see such versions.
        if (m_upload_progress.last_integrated_server_version == reported_server_version) {
            // This scan may have reached the last version without sending anything. No
            // acknowledgement would then follow to set off the check, so it is made here.
            if (m_upload_completion_notification_requested)
                check_for_upload_completion();
            return;
        }
        if (m_upload_completion_notification_requested)
            check_for_upload_completion();
    }
    else {
        // Remembers which version the server has to acknowledge. If changesets 7 and 9 were found
        // and the scan went on to 12, this becomes 9 while the cursor stands at 12, and the upload
        // counts as complete from an acknowledgement of 9 onwards.
        m_last_version_selected_for_upload = changesets.back().progress.client_version;
    }
    logger.debug("Sending: UPLOAD(progress_client_version=%1, progress_server_version=%2, "
                 "locked_server_version=%3, num_changesets=%4)",
                 m_upload_progress.client_version, m_upload_progress.last_integrated_server_version,
                 locked_server_version, changesets.size());
    ClientProtocol& protocol = client.get_client_protocol();
    ClientProtocol::UploadMessageBuilder builder = protocol.make_upload_message_builder(logger);
    for (const auto& uc : changesets) {
        logger.trace("Fetching changeset for upload (client_version=%1, server_version=%2, changeset_size=%3, "
                     "origin_timestamp=%4, origin_file_ident=%5)",
                     uc.progress.client_version, uc.progress.last_integrated_server_version, uc.bytes.size(),
                     uc.origin_timestamp, uc.origin_file_ident);
        // The dump is built only if it will be logged, and covers at most the first 1024 bytes, so
        // large changesets do not slow down ordinary runs.
        if (logger.would_log(util::Logger::Level::trace)) {
            std::string dump = util::hex_dump(uc.bytes.data(), std::min<std::size_t>(uc.bytes.size(), 1024));
            if (uc.bytes.size() > 1024)
                dump += "...";
            logger.trace("Changeset: %1", dump);
        }
        // A changeset compaction would leave as it is goes as recorded,
        // without building it in memory and writing it again.
        if (client.m_disable_upload_compaction ||
            !changeset_needs_compaction(uc.bytes.data(), uc.bytes.size())) {
            builder.add_changeset(uc.progress.client_version, uc.progress.last_integrated_server_version,
                                  uc.origin_timestamp, uc.origin_file_ident,
                                  BinaryData(uc.bytes.data(), uc.bytes.size()));
            continue;
        }
        // Compaction needs the parsed form, so the changeset is decoded, compacted and encoded
        // again. The versions, timestamp and origin are taken from the history entry, and the
        // upload header further down repeats the same values whichever way the body was made.
        sync::Changeset changeset;
        SimpleNoCopyInputStream in(uc.bytes.data(), uc.bytes.size());
        sync::parse_changeset(in, changeset);
        changeset.version = uc.progress.client_version;
        changeset.last_integrated_remote_version = uc.progress.last_integrated_server_version;
        changeset.origin_timestamp = uc.origin_timestamp;
        changeset.origin_file_ident = uc.origin_file_ident;
        compact_changesets(&changeset, 1);
        util::metered::vector<char> compacted;
        sync::encode_changeset(changeset, compacted);
        logger.debug("Upload compaction: original size = %1, compacted size = %2", uc.bytes.size(),
                     compacted.size());
        // The vector compacted ends with this pass of the loop, so the bytes handed over here are
        // valid only during the call.
        builder.add_changeset(uc.progress.client_version, uc.progress.last_integrated_server_version,
                              uc.origin_timestamp, uc.origin_file_ident,
                              BinaryData(compacted.data(), compacted.size()));
    }
    // The shared buffer is claimed only now, after the last early return, when a message is
    // certain to be written.
    OutputBuffer& out = start_message();
    builder.make_upload_message(m_conn.get_negotiated_protocol_version(), out, m_ident,
                                m_upload_progress.client_version, m_upload_progress.last_integrated_server_version,
                                locked_server_version);
    m_conn.initiate_write_message(out, this);
    note_upload_in_flight();
    // Asks for another turn, as a newer version, a mark or an allocation may be waiting. If none
    // is, that turn sends nothing and the session goes idle.
    enlist_to_send();
}

// An upload is in flight while the acknowledged version is below the last one selected.
// Acknowledged 5 with selected 9 gives true, and an acknowledgement of 9 gives false. After an
// ERROR or the start of deactivation no acknowledgement is awaited, so the answer is false.
void Session::note_upload_in_flight()
{
    on_upload_in_flight(!m_deactivation_initiated && !m_error_message_received &&
                        m_progress.upload.client_version < m_last_version_selected_for_upload);
}

// Does not enlist again, since nothing may follow UNBIND in this binding. m_unbind_message_sent
// means that the write was started; message_sent() sets m_unbind_message_sent_2 once it has
// finished.
void Session::send_unbind_message()
{
    TESSEL_ASSERT(m_deactivation_initiated || m_error_message_received);
    TESSEL_ASSERT(m_bind_message_sent && !m_unbind_message_sent);
    logger.debug("Sending: UNBIND");
    OutputBuffer& out = start_message();
    get_client().get_client_protocol().make_unbind_message(out, m_ident);
    m_conn.initiate_write_message(out, this);
    m_unbind_message_sent = true;
}

// Matters only for UNBIND, as the other send methods arrange their own next turn. A binding is
// over when UNBIND has been written and UNBOUND or ERROR has come, in either order. If the answer
// came first, the session finishes or rebinds here; if not, the handler of the answer does it.
void Session::message_sent()
{
    TESSEL_ASSERT(m_active_or_deactivating);
    TESSEL_ASSERT(!m_unbind_message_sent_2);
    check_state();
    if (!m_unbind_message_sent)
        return;
    m_unbind_message_sent_2 = true;
    if (!m_error_message_received && !m_unbound_message_received)
        return; // waits for UNBOUND
    if (m_deactivation_initiated) {
        complete_deactivation();
        return;
    }
    if (!m_suspended)
        rebind();
}

// ---------------------------------------------------------------------------
// Owner operations

void Session::recognize_sync_version(version_type version)
{
    // Reports of a version already known, or of an older one, change nothing. During a serial
    // transaction the version is noted but the upload target stays, so the new changes are not
    // uploaded until cancel_serial_transact() catches up.
    if (version <= m_last_version_available)
        return;
    m_last_version_available = version;
    if (!m_serial_transact_in_progress)
        m_upload_target_version = version;
    enlist_if_ident_sent();
}

// Raising the target means that a MARK answered earlier cannot satisfy this request. If IDENT is
// not out yet, the mark is sent after it.
void Session::request_download_completion_notification()
{
    ++m_target_download_mark;
    enlist_if_ident_sent();
}

// Checked at once because the uploads may be complete already, with no later event to notice it.
// Otherwise the request stays set, and acknowledgements and scans that find nothing check it
// again.
void Session::request_upload_completion_notification()
{
    m_upload_completion_notification_requested = true;
    check_for_upload_completion();
}

// Enlists only where REFRESH can be sent. Before BIND, or after UNBIND, the next BIND fetches the
// current token and carries it.
void Session::new_access_token_available()
{
    m_access_token_sent = false;
    if (!m_error_message_received && m_bind_message_sent && !m_enlisted_to_send && !m_unbind_message_sent)
        enlist_to_send();
}

// From here on m_upload_target_version is frozen, while m_last_version_available may still grow.
// Calls may not be nested.
void Session::begin_serial_transact()
{
    TESSEL_ASSERT(!get_client().m_dry_run);
    TESSEL_ASSERT(is_active());
    TESSEL_ASSERT(!m_serial_transact_in_progress);
    m_serial_transact_in_progress = true;
}

// Lifts the freeze and makes up for what was held back: with the target at 10 and the last version
// at 13, the target becomes 13 and the session is enlisted to upload.
void Session::cancel_serial_transact()
{
    TESSEL_ASSERT(is_active());
    TESSEL_ASSERT(m_serial_transact_in_progress);
    m_serial_transact_in_progress = false;
    if (m_upload_target_version < m_last_version_available) {
        m_upload_target_version = m_last_version_available;
        enlist_if_ident_sent();
    }
}

// ---------------------------------------------------------------------------
// Server messages

std::error_code Session::illegal_message()
{
    // Only logs and supplies the error code; the connection is not closed here. Handlers that
    // return an error code pass it on, while receive_download_message(), which returns nothing,
    // closes the connection itself.
    logger.error("Illegal message at this time");
    return ClientError::bad_message_order;
}

// Checks the whole message before changing anything: first whether it may come now, then its
// progress, then the header of each changeset. Any violation closes the connection with m_progress
// as it was. An accepted message replaces m_progress and joins the pending batch.
void Session::receive_download_message(const sync::SyncProgress& p, std::int64_t downloadable_bytes,
                                       std::vector<RemoteChangeset>& changesets)
{
    logger.debug("Received: DOWNLOAD(download_server_version=%1, download_client_version=%2, "
                 "latest_server_version=%3, latest_server_version_salt=%4, upload_client_version=%5, "
                 "upload_server_version=%6, downloadable_bytes=%7, num_changesets=%8, ...)",
                 p.download.server_version, p.download.last_integrated_client_version,
                 p.latest_server_version.version, p.latest_server_version.salt, p.upload.client_version,
                 p.upload.last_integrated_server_version, downloadable_bytes, changesets.size());
    // The server may have sent this before it learned that the session is ending, so it is ignored
    // rather than treated as an error.
    if (m_deactivation_initiated || m_file_failed)
        return;
    if (!m_ident_message_sent || m_error_message_received || m_unbound_message_received) {
        m_conn.close_due_to_server_message_error(illegal_message());
        return;
    }
    // The history keeps versions, salts and byte counts in 63 bits: anything
    // larger, or negative, could not be stored.
    constexpr std::uint64_t max_stored = std::uint64_t(std::numeric_limits<std::int64_t>::max());
    if (p.latest_server_version.version > max_stored || p.download.server_version > max_stored ||
        p.download.last_integrated_client_version > max_stored || p.upload.client_version > max_stored ||
        p.upload.last_integrated_server_version > max_stored || p.latest_server_version.salt < 0 ||
        downloadable_bytes < 0) {
        logger.error("Bad sync progress received (%1)", "out of range");
        m_conn.close_due_to_server_message_error(ClientError::bad_progress);
        return;
    }
    // The number logged is that of the first rule broken. Positions may not move back, nor pass
    // what they depend on. With a last local version of 9, an acknowledgement of 10 gives 3, as
    // that version does not exist; with 40 as the latest server version, a download position of 42
    // gives 5.
    int broken = 0;
    if (p.latest_server_version.version < m_progress.latest_server_version.version)
        broken = 1;
    else if (p.upload.client_version < m_progress.upload.client_version)
        broken = 2;
    else if (p.upload.client_version > m_last_version_available)
        broken = 3;
    else if (p.download.server_version < m_progress.download.server_version)
        broken = 4;
    else if (p.download.server_version > p.latest_server_version.version)
        broken = 5;
    else if (p.download.last_integrated_client_version < m_progress.download.last_integrated_client_version)
        broken = 6;
    else if (p.download.last_integrated_client_version > p.upload.client_version)
        broken = 7;
    // The history keeps this one only going forward, as the others.
    else if (p.upload.last_integrated_server_version < m_progress.upload.last_integrated_server_version)
        broken = 8;
    if (broken) {
        logger.error("Bad sync progress received (%1)", broken);
        m_conn.close_due_to_server_message_error(ClientError::bad_progress);
        return;
    }
    // Server versions must rise strictly from the old download position up to the new one. Going
    // from 10 to 15, the versions 11, 13, 15 pass, but 11, 11 fails at the second, as 11 <= 11.
    // Client versions may repeat but not fall, within their own old and new bounds.
    version_type prev_server = m_progress.download.server_version;
    version_type prev_client = m_progress.download.last_integrated_client_version;
    for (const RemoteChangeset& changeset : changesets) {
        if (changeset.remote_version <= prev_server || changeset.remote_version > p.download.server_version) {
            logger.error("Bad server version in changeset header (DOWNLOAD) (%1, %2, %3)", changeset.remote_version,
                         prev_server, p.download.server_version);
            m_conn.close_due_to_server_message_error(ClientError::bad_server_version);
            return;
        }
        if (changeset.last_integrated_local_version < prev_client ||
            changeset.last_integrated_local_version > p.download.last_integrated_client_version) {
            logger.error("Bad last integrated client version in changeset header (DOWNLOAD) (%1, %2, %3)",
                         changeset.last_integrated_local_version, prev_client,
                         p.download.last_integrated_client_version);
            m_conn.close_due_to_server_message_error(ClientError::bad_client_version);
            return;
        }
        // Zero identifies no file, and the client's own identity would mean its own changes coming
        // back to be applied twice.
        if (changeset.origin_file_ident == 0 || changeset.origin_file_ident == m_client_file_ident.ident) {
            logger.error("Bad origin file identifier");
            m_conn.close_due_to_server_message_error(ClientError::bad_origin_file_ident);
            return;
        }
        prev_server = changeset.remote_version;
        prev_client = changeset.last_integrated_local_version;
    }
    // Read before m_progress is overwritten, since the tests below ask whether this message moved
    // the acknowledgement.
    version_type old_upload_client_version = m_progress.upload.client_version;
    m_progress = p;
    const bool uploaded = p.upload.client_version > old_upload_client_version;
    // The server can confirm more than this binding has sent, for example uploads from before a
    // reconnect. With scan and selection reset to 5 and an acknowledgement of 8, both move to 8
    // and those changesets are not sent again. A scan already further on is left where it is.
    if (uploaded && p.upload.client_version > m_last_version_selected_for_upload) {
        if (m_upload_progress.client_version < p.upload.client_version)
            m_upload_progress = p.upload;
        m_last_version_selected_for_upload = p.upload.client_version;
    }
    if (uploaded)
        note_upload_in_flight();
    if (get_client().m_dry_run) {
        if (uploaded && m_upload_completion_notification_requested)
            check_for_upload_completion();
        // A dry run keeps no history and so needs no batching; the message counts as integrated at
        // once.
        initiate_integrate_changesets(std::uint64_t(downloadable_bytes), changesets);
        return;
    }
    // Queued before the completion handlers run: what they queue in turn
    // (closing the session, say) comes after the store.
    defer_integration(std::uint64_t(downloadable_bytes), changesets);
    if (uploaded && m_upload_completion_notification_requested)
        check_for_upload_completion();
}

// Adds the changesets to the batch and copies their bytes, so that they no longer depend on the
// message. Positions are kept as offsets because m_pending_bytes may move as it grows: bodies of
// 100 and 40 bytes give the ranges (0, 100) and (100, 40). Until integration, data in the pending
// entries must not be read.
void Session::defer_integration(std::uint64_t downloadable_bytes, const std::vector<RemoteChangeset>& changesets)
{
    for (const RemoteChangeset& changeset : changesets) {
        std::size_t offset = m_pending_bytes.size();
        std::size_t size = changeset.data.size();
        m_pending_bytes.resize(offset + size);
        changeset.data.copy_to(m_pending_bytes.data() + offset, size);
        m_pending_ranges.emplace_back(offset, size);
        m_pending_changesets.push_back(changeset);
    }
    // Overwritten by each message, as is m_progress: a batch is stored with the newest values,
    // which cover the earlier messages in it.
    m_pending_downloadable_bytes = downloadable_bytes;
    m_integration_pending = true;
    // Triggers made before the run give one run.
    m_integration_trigger.trigger();
}

// Integrates the batch as one transaction. The trigger passes true and may be put off by the waits
// below; the message handlers need the batch stored before they go on. False means that the
// connection is no longer up, so the handler must drop its message. A file failure can still
// return true, which is why handlers test m_file_failed afterwards.
bool Session::integrate_pending_downloads(bool from_loop)
{
    if (!m_integration_pending)
        return true;
    if (m_deactivation_initiated || m_file_failed) {
        drop_pending_downloads();
        return true;
    }
    // Acknowledgements alone are stored once the last upload in flight is
    // acknowledged, or with the next changesets, rather than a transaction
    // each: while the app commits, those would take turns with its commits
    // for the write lock. Stored progress that lags is safe, as after a crash.
    if (from_loop && m_pending_changesets.empty() &&
        m_progress.upload.client_version < m_last_version_selected_for_upload)
        return true;
    auto start = std::chrono::steady_clock::now();
    if (from_loop && start < m_next_integration_at) {
        // One timer serves all calls made during the pause; messages arriving meanwhile join the
        // batch. When it expires it fires the trigger, which comes back here with the pause over.
        if (!m_integration_timer_armed) {
            m_integration_timer_armed = true;
            m_integration_timer.async_wait_until(m_next_integration_at, [this](std::error_code ec) {
                // Tested first, so that a cancelled wait touches no member of the session.
                if (ec == util::error::operation_aborted)
                    return;
                m_integration_timer_armed = false;
                m_integration_trigger.trigger();
            });
        }
        return true;
    }
    // Cleared before integrating. If the connection is closed from within, and connection_lost()
    // follows directly, drop_pending_downloads() then returns at once and does not empty the
    // vectors in use.
    m_integration_pending = false;
    // The buffer has stopped growing, so the offsets can now be turned into pointers.
    for (std::size_t i = 0; i < m_pending_changesets.size(); ++i) {
        const auto& [offset, size] = m_pending_ranges[i];
        m_pending_changesets[i].data = BinaryData(m_pending_bytes.data() + offset, size);
    }
    // Cleared whatever happens; the buffers keep their capacity for the next
    // batch.
    struct Clear {
        Session& s;
        ~Clear()
        {
            s.m_pending_changesets.clear();
            s.m_pending_ranges.clear();
            s.m_pending_bytes.clear();
        }
    } clear{*this};
    initiate_integrate_changesets(m_pending_downloadable_bytes, m_pending_changesets);
    auto end = std::chrono::steady_clock::now();
    // The pause is as long as the integration took, up to the limit: 30 ms of work gives 30 ms of
    // pause, 2 s gives 100 ms. It is counted from the end of the work, so the app gets its turn at
    // the write lock.
    m_next_integration_at = end + std::min<std::chrono::steady_clock::duration>(end - start, max_integration_pause);
    return m_conn.get_state() == Connection::State::connected;
}

// Forgets the batch and moves the download position back: with 10 integrated and 15 received, it
// returns to 10. The acknowledged upload position stays, as it does not depend on the dropped
// changesets. With nothing pending the two positions agree already.
void Session::drop_pending_downloads() noexcept
{
    if (!m_integration_pending)
        return;
    m_integration_pending = false;
    m_progress.download = m_download_progress;
    m_pending_changesets.clear();
    m_pending_ranges.clear();
    m_pending_bytes.clear();
}

void Session::initiate_integrate_changesets(std::uint64_t downloadable_bytes, std::vector<RemoteChangeset>& changesets)
{
    if (get_client().m_dry_run) {
        // A dry run pretends that the message produced the next local version, so the checks that
        // follow an integration run as they otherwise would.
        on_changesets_integrated(true, m_last_version_available + 1, m_progress.download, {});
        return;
    }
    version_type client_version = 0;
    IntegrationError error = {};
    bool success = false;
    bool accessed = with_history([&](sync::ClientHistoryBase& history) {
        success = integrate_changesets(history, m_progress, downloadable_bytes, changesets, client_version, error);
    });
    // with_history() has already suspended the session, so what remains is to take back the
    // download position that was not stored.
    if (!accessed) {
        m_progress.download = m_download_progress;
        return;
    }
    on_changesets_integrated(success, client_version, m_progress.download, error);
}

// Without changesets only the progress is stored, which also yields a local version. With them,
// changesets and progress go to the history in one call. An integration error other than a bad
// origin file identity is reported as a bad changeset.
bool Session::integrate_changesets(sync::ClientHistoryBase& history, const sync::SyncProgress& progress,
                                   std::uint64_t downloadable_bytes, const std::vector<RemoteChangeset>& changesets,
                                   version_type& client_version, IntegrationError& error)
{
    if (changesets.empty()) {
        client_version = history.set_sync_progress(progress, &downloadable_bytes);
        return true;
    }
    int integration_error = 0;
    if (history.integrate_server_changesets(progress, &downloadable_bytes, changesets.data(), changesets.size(),
                                            client_version, integration_error, logger, m_transact_reporter)) {
        if (changesets.size() == 1)
            logger.debug("1 remote changeset integrated, producing client version %1", client_version);
        else
            logger.debug("%2 remote changesets integrated, producing client version %1", client_version,
                         changesets.size());
        return true;
    }
    error = integration_error == int(IntegrationError::bad_origin_file_ident) ? IntegrationError::bad_origin_file_ident
                                                                             : IntegrationError::bad_changeset;
    return false;
}

// Moves the integrated position forward, or on failure takes back the received one and closes the
// connection. The new local version also becomes the upload target, so that the scan passes over
// it; otherwise the scan would stop short of the last version and upload completion would not be
// reached.
void Session::on_changesets_integrated(bool success, version_type client_version,
                                       sync::DownloadCursor download_progress, IntegrationError error)
{
    TESSEL_ASSERT(is_active());
    if (!success) {
        m_progress.download = m_download_progress;
        m_conn.close_due_to_server_message_error(error == IntegrationError::bad_origin_file_ident
                                                     ? ClientError::bad_origin_file_ident
                                                     : ClientError::bad_changeset);
        return;
    }
    TESSEL_ASSERT(download_progress.server_version >= m_download_progress.server_version);
    m_download_progress = download_progress;
    if (client_version > m_last_version_available) {
        m_last_version_available = client_version;
        if (!m_serial_transact_in_progress)
            m_upload_target_version = client_version;
    }
    // A MARK may have been answered already and be waiting for just this integration.
    check_for_download_completion();
    enlist_if_ident_sent();
}

// Accepted once, and only after UNBIND with no ERROR in between. If the write of UNBIND has not
// been reported finished yet, only the flag is set and message_sent() does the rest. The early
// return is not an error, as the connection has already been closed.
std::error_code Session::receive_unbound_message()
{
    // What came before this message is integrated before it is handled.
    if (!integrate_pending_downloads())
        return {};
    logger.debug("Received: UNBOUND");
    check_state();
    if (!m_unbind_message_sent || m_error_message_received || m_unbound_message_received)
        return illegal_message();
    m_unbound_message_received = true;
    if (m_unbind_message_sent_2) {
        if (m_deactivation_initiated)
            complete_deactivation();
        else if (!m_suspended)
            rebind();
    }
    return {};
}

// Suspends the session, tells the owner once and sees to it that UNBIND is sent. Only codes from
// 200 to 299 concern a session; 199 or 300 is refused. The owner is told that the error is fatal
// when try_again is false.
std::error_code Session::receive_error_message(int error_code, StringData message, bool try_again)
{
    // What came before this message is integrated before it is handled.
    if (!integrate_pending_downloads())
        return {};
    logger.info("Received: ERROR(error_code=%1, message_size=%2, try_again=%3)", error_code, message.size(),
                int(try_again));
    check_state();
    if (!m_bind_message_sent || m_error_message_received || m_unbound_message_received)
        return illegal_message();
    if (error_code < 200 || error_code > 299) {
        logger.error("Not a session level error code");
        return ClientError::bad_error_code;
    }
    logger.debug("Suspended");
    m_error_message_received = true;
    on_upload_in_flight(false);
    bool was_suspended = m_suspended;
    m_suspended = true;
    // No ERROR came earlier, so the UNBIND already written must stem from a deactivation. The
    // ERROR crossed it on the way and takes the place of UNBOUND.
    if (m_unbind_message_sent_2) {
        complete_deactivation();
        return {};
    }
    // A session suspended before has already left the connection's count and must not be taken off
    // twice.
    if (!m_deactivation_initiated && !was_suspended) {
        m_conn.remove_unsuspended_session();
        std::string text(message.data(), message.size());
        on_suspended(sync::make_error_code(sync::ProtocolError(error_code)), text, !try_again);
    }
    if (!m_unbind_message_sent && !m_enlisted_to_send)
        enlist_to_send();
    return {};
}

std::error_code Session::receive_mark_message(request_ident_type request_ident)
{
    // What came before this message is integrated before it is handled.
    if (!integrate_pending_downloads())
        return {};
    logger.debug("Received: MARK(request_ident=%1)", request_ident);
    check_state();
    if (m_deactivation_initiated || m_file_failed)
        return {};
    if (!m_ident_message_sent || m_error_message_received || m_unbound_message_received)
        return illegal_message();
    // The answer must be newer than the last one and no newer than what was asked. With 2 received
    // and 5 sent, 3 to 5 are accepted, while 2 and 6 are refused.
    if (request_ident <= m_last_download_mark_received || request_ident > m_last_download_mark_sent) {
        logger.error("Bad request identifier in MARK message");
        return ClientError::bad_request_ident;
    }
    // Fixes how far the downloads must be integrated for this mark to count as reached;
    // check_for_download_completion() compares it with m_download_progress.
    m_server_version_at_last_download_mark = m_progress.download.server_version;
    m_last_download_mark_received = request_ident;
    check_for_download_completion();
    return {};
}

std::error_code Session::receive_transact_message(int status, version_type server_version,
                                                  salt_type server_version_salt, std::uint64_t origin_timestamp,
                                                  file_ident_type origin_file_ident, std::size_t num_substitutions)
{
    // What came before this message is integrated before it is handled.
    if (!integrate_pending_downloads())
        return {};
    logger.detail("Received: TRANSACT(status=%1, server_version=%2, server_version_salt=%3, origin_timestamp=%4, "
                  "origin_file_ident=%5, num_substitutions=%6)",
                  status, server_version, server_version_salt, origin_timestamp, origin_file_ident,
                  num_substitutions);
    check_state();
    if (m_deactivation_initiated)
        return {};
    // This client never asks for a serialized transaction.
    return illegal_message();
}

// Hands the new identity to the owner, who may refuse it. Clearing m_alloc_message_sent is what
// lets send_message() ask for the next one, so an answer without a request counts as illegal.
std::error_code Session::receive_alloc_message(file_ident_type file_ident)
{
    // What came before this message is integrated before it is handled.
    if (!integrate_pending_downloads())
        return {};
    logger.debug("Received: ALLOC(file_ident=%1)", file_ident);
    check_state();
    if (m_deactivation_initiated || m_file_failed)
        return {};
    if (!m_alloc_message_sent || m_error_message_received || m_unbound_message_received)
        return illegal_message();
    TESSEL_ASSERT(m_client_file_ident.ident != 0 && m_ident_message_sent);
    TESSEL_ASSERT(m_num_outstanding_subtier_allocations > 0);
    if (file_ident == 0 || !on_subtier_file_ident(file_ident)) {
        logger.error("Bad file identifier in ALLOC message");
        return ClientError::bad_file_ident;
    }
    m_alloc_message_sent = false;
    --m_num_outstanding_subtier_allocations;
    if (m_num_outstanding_subtier_allocations > 0 && !m_enlisted_to_send)
        enlist_to_send();
    return {};
}

std::error_code Session::receive_ident_message(file_ident_type client_file_ident, salt_type salt)
{
    // What came before this message is integrated before it is handled.
    if (!integrate_pending_downloads())
        return {};
    logger.debug("Received: IDENT(client_file_ident=%1, client_file_ident_salt=%2)", client_file_ident, salt);
    check_state();
    if (m_deactivation_initiated || m_file_failed)
        return {};
    // An identity is given once: a file that has one does not ask for it in BIND, and a second
    // IDENT is refused.
    if (!m_bind_message_sent || m_client_file_ident.ident != 0 || m_error_message_received ||
        m_unbound_message_received)
        return illegal_message();
    // Object identities carry the file's identifier in 32 bits, and the
    // history keeps the salt in 63.
    if (client_file_ident == 0 || client_file_ident > 0xFFFFFFFF) {
        logger.error("Bad client file identifier in IDENT message");
        return ClientError::bad_client_file_ident;
    }
    if (salt <= 0) {
        logger.error("Bad client file identifier salt in IDENT message");
        return ClientError::bad_client_file_ident_salt;
    }
    sync::SaltedFileIdent ident{client_file_ident, salt};
    // The identity is put where it belongs before the session uses it. During a state download it
    // goes to the download object, as the file it is for is not complete yet; otherwise it goes to
    // the history. If that write fails, m_client_file_ident stays 0.
    if (m_state_download_in_progress) {
        m_client_state_download->set_salted_file_ident(ident.ident, ident.salt);
    }
    else if (!get_client().m_dry_run) {
        if (!with_history([&](sync::ClientHistoryBase& history) {
                history.set_client_file_ident(ident, true);
            }))
            return {};
    }
    m_client_file_ident = ident;
    if (!m_enlisted_to_send)
        enlist_to_send();
    return {};
}

void Session::receive_client_version_message(version_type client_version)
{
    // What came before this message is integrated before it is handled.
    if (!integrate_pending_downloads())
        return;
    logger.debug("Received: CLIENT_VERSION(client_version=%1)", client_version);
    check_state();
    if (m_deactivation_initiated)
        return;
    // An answer is legal only between CLIENT_VERSION_REQUEST and STATE_REQUEST. The tests run in
    // order and the first that applies is logged.
    const char* reason = nullptr;
    if (!m_client_version_request_message_sent)
        reason = "Illegal: CLIENT_VERSION message received before CLIENT_VERSION_REQUEST message sent.";
    else if (m_state_request_message_sent)
        reason = "Illegal: CLIENT_VERSION message received after STATE_REQUEST message sent.";
    else if (m_ident_message_sent)
        reason = "Illegal: CLIENT_VERSION message received after IDENT message sent.";
    else if (m_error_message_received)
        reason = "Illegal: CLIENT_VERSION message received after ERROR message.";
    else if (m_unbound_message_received)
        reason = "Illegal: CLIENT_VERSION message received after UNBOUND message.";
    if (reason) {
        logger.error("%1", reason);
        m_conn.close_due_to_server_message_error(ClientError::bad_message_order);
        return;
    }
    TESSEL_ASSERT(m_client_state_download);
    // Handed over before the session is enlisted, so that the download object knows the version by
    // the time STATE_REQUEST goes out on the next turn.
    m_client_state_download->set_client_version(client_version);
    if (!m_enlisted_to_send)
        enlist_to_send();
}

void Session::receive_state_message(version_type server_version, salt_type server_version_salt,
                                    std::uint64_t begin_offset, std::uint64_t end_offset, std::uint64_t max_offset,
                                    StringData chunk)
{
    // What came before this message is integrated before it is handled.
    if (!integrate_pending_downloads())
        return;
    logger.debug("Received: STATE(server_version=%1, server_version_salt=%2, begin_offset=%3, end_offset=%4, "
                 "max_offset=%5, chunk size=%6)",
                 server_version, server_version_salt, begin_offset, end_offset, max_offset, chunk.size());
    check_state();
    if (m_deactivation_initiated)
        return;
    const char* reason = nullptr;
    if (!m_state_request_message_sent)
        reason = "Illegal: STATE message received before STATE_REQUEST message sent.";
    else if (!m_state_download_in_progress)
        reason = "Illegal: STATE message received without state download in progress.";
    else if (m_ident_message_sent)
        reason = "Illegal: STATE message received after IDENT message sent.";
    else if (m_error_message_received)
        reason = "Illegal: STATE message received after ERROR message.";
    else if (m_unbound_message_received)
        reason = "Illegal: STATE message received after UNBOUND message.";
    if (reason) {
        logger.error("%1", reason);
        m_conn.close_due_to_server_message_error(ClientError::bad_message_order);
        return;
    }
    // The download object checks the offsets and contents of each chunk and keeps it. Until it
    // reports completion the session just passes on the progress; the last chunk leads to
    // complete_state_download().
    if (!m_client_state_download->receive_state(server_version, server_version_salt, begin_offset, end_offset,
                                                max_offset, chunk.data(), chunk.size())) {
        logger.error("Illegal state message content");
        m_conn.close_due_to_server_message_error(ClientError::bad_state_message);
        return;
    }
    if (!m_client_state_download->is_complete()) {
        on_state_download_progress(end_offset, max_offset);
        return;
    }
    complete_state_download();
}

// Switches from the state download to normal synchronization. The status that activate() left
// unread is now taken from the finished file, and the upload and download positions are set from
// it as activate() does for an ordinary file.
void Session::complete_state_download()
{
    logger.debug("Async open or client reset is completed, path=%1", get_tessel_path());
    // Pointer and flag change together, before anything that can fail, so check_state() still
    // holds if reading the history suspends the session.
    std::unique_ptr<ClientStateDownload> download = std::move(m_client_state_download);
    m_state_download_in_progress = false;
    sync::SaltedFileIdent ident;
    if (!with_history([&](sync::ClientHistoryBase& history) {
            history.get_status(m_last_version_available, ident, m_progress);
        }))
        return;
    TESSEL_ASSERT(ident.ident == m_client_file_ident.ident && ident.salt == m_client_file_ident.salt);
    logger.trace("last_version_available  = %1", m_last_version_available);
    m_upload_target_version = m_last_version_available;
    m_upload_progress = m_progress.upload;
    m_last_version_selected_for_upload = m_upload_progress.client_version;
    m_download_progress = m_progress.download;
    // What the callbacks need is read out first, so that the download object can be destroyed
    // before the owner is called. The owner may deactivate the session in a callback, and for that
    // reason the state is tested again before enlisting.
    std::uint64_t end_offset = download->get_end_offset();
    std::uint64_t max_offset = download->get_max_offset();
    bool client_reset = download->is_client_reset();
    VersionID old_version = download->get_client_reset_old_version();
    VersionID new_version = download->get_client_reset_new_version();
    download.reset();
    on_state_download_progress(end_offset, max_offset);
    if (client_reset && m_transact_reporter)
        m_transact_reporter->report_sync_transact(old_version, new_version);
    // IDENT next.
    if (m_active_or_deactivating && !m_deactivation_initiated && !m_enlisted_to_send &&
        m_conn.get_state() == Connection::State::connected)
        enlist_to_send();
}

// ---------------------------------------------------------------------------
// Completion

void Session::check_for_upload_completion()
{
    // Complete means that the scan has reached the last local version and the server has
    // acknowledged the last one selected. With the last version and the scan at 12 and 9 selected,
    // an acknowledgement of 7 still waits and one of 9 completes.
    TESSEL_ASSERT(!m_deactivation_initiated);
    TESSEL_ASSERT(m_upload_completion_notification_requested);
    if (m_state_download_in_progress)
        return;
    if (m_upload_progress.client_version != m_last_version_available)
        return;
    if (m_progress.upload.client_version != m_last_version_selected_for_upload)
        return;
    // Cleared before the call, so that the owner can make a new request from inside the notice.
    m_upload_completion_notification_requested = false;
    on_upload_completion();
}

void Session::check_for_download_completion()
{
    // Complete when the newest mark is answered and everything before it is integrated. If the
    // mark was answered at server version 40 and 35 is integrated, the call returns, and
    // on_changesets_integrated() tries again later.
    if (m_last_download_mark_received < m_target_download_mark)
        return;
    // Later integrations come here too; a mark that has already given its notice gives no second
    // one.
    if (m_last_download_mark_received == m_last_triggering_download_mark)
        return;
    if (m_download_progress.server_version < m_server_version_at_last_download_mark)
        return;
    m_last_triggering_download_mark = m_target_download_mark;
    // The first completion after a connection opens the uploads. The session may have gone idle
    // with local changes waiting, so it is enlisted here; if IDENT is not out yet, the turn after
    // it finds the flag set.
    if (!m_allow_upload) {
        m_allow_upload = true;
        if (!m_enlisted_to_send && m_ident_message_sent && !m_error_message_received)
            enlist_to_send();
    }
    on_download_completion();
}

} // namespace tessel::_impl
