/*
 * Keeps one user's refresh token, login state and sessions by path, and mirrors the token and
 * admin flag into the metadata store through the sync manager. Sessions are held weakly in two
 * maps: one for a logged-in user, one for sessions waiting for the next login. Logging out moves
 * live sessions to the waiting map, and a new refresh token moves them back and revives them. The
 * user's mutex guards the state and both maps; sessions are revived only after it is released.
 */
#include <sync/sync_user.hpp>

#include <sync/impl/sync_metadata.hpp>
#include <sync/sync_manager.hpp>
#include <sync/sync_session.hpp>

#include <tessel/util/assert.hpp>

#include <utility>

namespace tessel {

SyncUser::SyncUser(std::string refresh_token, std::string identity, util::Optional<std::string> server_url,
                   util::Optional<std::string> local_identity, TokenType token_type)
    : m_server_url(server_url ? std::move(*server_url) : std::string())
    , m_token_type(token_type)
    , m_refresh_token(std::move(refresh_token))
    , m_identity(std::move(identity))
{
    // An admin token user must bring its own local identity, and returns here before any metadata
    // is touched, so it needs no server URL.
    if (m_token_type == TokenType::Admin) {
        TESSEL_ASSERT(local_identity);
        m_local_identity = std::move(*local_identity);
        return;
    }
    TESSEL_ASSERT(m_server_url.length() > 0);
    bool found = SyncManager::shared().perform_metadata_update([&](const SyncMetadataManager& manager) {
        auto metadata = manager.get_or_make_user_metadata(m_identity, m_server_url);
        metadata->set_user_token(m_refresh_token);
        m_is_admin = metadata->is_admin();
        m_local_identity = metadata->local_uuid();
    });
    // When the metadata update reports false, the plain identity doubles as the local one, so the
    // field is still filled.
    if (!found)
        m_local_identity = m_identity;
}

void SyncUser::write_token_to_metadata()
{
    if (m_token_type != TokenType::Normal)
        return;
    SyncManager::shared().perform_metadata_update([&](const SyncMetadataManager& manager) {
        auto metadata = manager.get_or_make_user_metadata(m_identity, m_server_url);
        metadata->set_user_token(m_refresh_token);
    });
}

void SyncUser::update_refresh_token(std::string token)
{
    // Strong pointers carry the sessions past the locked block, keeping them alive until they are
    // revived below.
    std::vector<std::shared_ptr<SyncSession>> sessions_to_revive;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        switch (m_state) {
            // The error state is final here: the new token is dropped and nothing is stored or
            // revived.
            case State::Error:
                return;
            case State::Active:
                m_refresh_token = std::move(token);
                break;
            case State::LoggedOut: {
                m_refresh_token = std::move(token);
                m_state = State::Active;
                sessions_to_revive.reserve(m_waiting_sessions.size());
                // Expired sessions are left behind: with two waiting paths and one session gone,
                // one entry moves and the clear below discards both.
                for (auto& [path, weak_session] : m_waiting_sessions) {
                    if (auto session = weak_session.lock()) {
                        m_sessions[path] = weak_session;
                        sessions_to_revive.push_back(std::move(session));
                    }
                }
                m_waiting_sessions.clear();
                break;
            }
        }
        write_token_to_metadata();
    }
    // Reviving may run the bind handler, which could call back into this user, so the mutex must
    // be free by now.
    for (auto& session : sessions_to_revive)
        session->revive_if_needed();
}

void SyncUser::log_out()
{
    if (m_token_type == TokenType::Admin)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state == State::LoggedOut)
        return;
    m_state = State::LoggedOut;
    for (auto& [path, weak_session] : m_sessions) {
        if (auto session = weak_session.lock()) {
            // Runs with the user's mutex held, which fits the lock order: a session's state mutex
            // comes after it.
            session->log_out();
            m_waiting_sessions[path] = weak_session;
        }
    }
    m_sessions.clear();
    SyncManager::shared().perform_metadata_update([&](const SyncMetadataManager& manager) {
        // Passing false can yield a null result, hence the test before marking.
        if (auto metadata = manager.get_or_make_user_metadata(m_identity, m_server_url, false))
            metadata->mark_for_removal();
    });
}

void SyncUser::invalidate()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state = State::Error;
}

void SyncUser::set_is_admin(bool is_admin)
{
    if (m_token_type == TokenType::Admin)
        return;
    m_is_admin = is_admin;
    SyncManager::shared().perform_metadata_update([&](const SyncMetadataManager& manager) {
        auto metadata = manager.get_or_make_user_metadata(m_identity, m_server_url);
        metadata->set_is_admin(is_admin);
    });
}

void SyncUser::register_session(std::shared_ptr<SyncSession> session)
{
    const std::string& path = session->path();
    std::unique_lock<std::mutex> lock(m_mutex);
    switch (m_state) {
        case State::Active:
            m_sessions[path] = session;
            // Unlock first, for the same reason as when a new token revives sessions.
            lock.unlock();
            session->revive_if_needed();
            break;
        case State::LoggedOut:
            m_waiting_sessions[path] = session;
            break;
        case State::Error:
            break;
    }
}

std::shared_ptr<SyncSession> SyncUser::session_for_on_disk_path(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state == State::Error)
        return nullptr;
    auto it = m_sessions.find(path);
    if (it == m_sessions.end())
        return nullptr;
    if (auto session = it->second.lock())
        return session;
    // The session has expired, so its stale entry is removed on lookup and the caller gets null,
    // as for an unknown path.
    m_sessions.erase(it);
    return nullptr;
}

SyncUser::State SyncUser::state() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

std::string SyncUser::refresh_token() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_refresh_token;
}

} // namespace tessel
