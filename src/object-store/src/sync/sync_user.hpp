#ifndef TESSEL_OBJECT_STORE_SYNC_SYNC_USER_HPP
#define TESSEL_OBJECT_STORE_SYNC_SYNC_USER_HPP

#include <tessel/util/optional.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessel {

class SyncSession;

// One identity that synchronises: a user of an authentication server with a
// refresh token, or a user made from an administrator token. Made and kept by
// the sync manager, shared with the configurations that name it; any thread.
// m_mutex guards the state, the token and both session tables; it is taken
// before a session's own mutex, and sessions are revived after it is released.
class SyncUser {
public:
    enum class State : std::int32_t {
        LoggedOut = 0,
        Active = 1,
        // Rejected by the server; no longer usable.
        Error = 2,
    };

    enum class TokenType : std::int32_t {
        Normal = 0,
        Admin = 1,
    };

    // A `Normal` user needs a server URL and finds or makes its metadata row,
    // whose local UUID names its directory (its identity, without metadata);
    // an `Admin` user needs `local_identity` and has no row.
    SyncUser(std::string refresh_token, std::string identity, util::Optional<std::string> server_url,
             util::Optional<std::string> local_identity = util::none, TokenType token_type = TokenType::Normal);

    SyncUser(const SyncUser&) = delete;
    SyncUser& operator=(const SyncUser&) = delete;

    // A logged-out user becomes active again and revives its parked sessions;
    // an invalidated user ignores the token.
    void update_refresh_token(std::string token);
    // Logs the user's sessions out and parks them until the next token.
    // Administrator-token users never log out.
    void log_out();
    // The server rejected the user.
    void invalidate();
    // The server's administrator flag; kept in the user's metadata row.
    void set_is_admin(bool is_admin);

    // Revives the session at once when the user is active, parks it while
    // logged out, and ignores it for an invalidated user.
    void register_session(std::shared_ptr<SyncSession> session);
    // The live session of an active user for that file, or null.
    std::shared_ptr<SyncSession> session_for_on_disk_path(const std::string& path);

    State state() const;
    std::string refresh_token() const;

    const std::string& identity() const noexcept
    {
        return m_identity;
    }
    // The name of the user's directory under the sync root.
    const std::string& local_identity() const noexcept
    {
        return m_local_identity;
    }
    const std::string& server_url() const noexcept
    {
        return m_server_url;
    }
    TokenType token_type() const noexcept
    {
        return m_token_type;
    }
    bool is_admin() const noexcept
    {
        return m_token_type == TokenType::Admin || m_is_admin.load(std::memory_order_relaxed);
    }

private:
    State m_state = State::Active;
    std::string m_local_identity;
    const std::string m_server_url;
    mutable std::mutex m_mutex;
    const TokenType m_token_type;
    std::atomic<bool> m_is_admin{false};
    std::string m_refresh_token;
    const std::string m_identity;
    // Sessions of a logged-in user, by file path.
    std::unordered_map<std::string, std::weak_ptr<SyncSession>> m_sessions;
    // Sessions registered or parked while logged out.
    std::unordered_map<std::string, std::weak_ptr<SyncSession>> m_waiting_sessions;

    // Called with m_mutex held.
    void write_token_to_metadata();
};

} // namespace tessel

#endif // TESSEL_OBJECT_STORE_SYNC_SYNC_USER_HPP
