#ifndef TESSEL_OBJECT_STORE_SYNC_SYNC_USER_HPP
#define TESSEL_OBJECT_STORE_SYNC_SYNC_USER_HPP

#include <string>
#include <utility>

namespace tessel {

// A user of a sync server, as a handle sees it: who it is and whether it may
// bypass permissions. Shared by the sync configurations that name it;
// immutable here, so any thread may read it.
class SyncUser {
public:
    enum class TokenType {
        Normal = 0,
        Admin = 1,
    };

    SyncUser(std::string identity, TokenType token_type, bool is_admin = false, std::string local_identity = {})
        : m_identity(std::move(identity))
        , m_local_identity(local_identity.empty() ? m_identity : std::move(local_identity))
        , m_token_type(token_type)
        , m_is_admin(is_admin)
    {
    }

    const std::string& identity() const noexcept
    {
        return m_identity;
    }
    // The name of the user's directory under the sync root.
    const std::string& local_identity() const noexcept
    {
        return m_local_identity;
    }
    TokenType token_type() const noexcept
    {
        return m_token_type;
    }
    bool is_admin() const noexcept
    {
        return m_is_admin;
    }

private:
    std::string m_identity;
    std::string m_local_identity;
    TokenType m_token_type;
    bool m_is_admin;
};

} // namespace tessel

#endif // TESSEL_OBJECT_STORE_SYNC_SYNC_USER_HPP
