/*
 * Checks how a user's state steers its sessions and its metadata row. Logging out parks the
 * sessions and marks the row for removal, a new refresh token brings both back, and invalidation
 * blocks tokens and new sessions until the user is logged out. The tests watch this through
 * session states, the fixture's count of bind calls and a helper that reads the user's row.
 * Expectations that depend on the database are written against the test parameter, so the same
 * body serves both modes.
 */
#include <support/sync_fixture.hpp>

#include <sync/impl/sync_metadata.hpp>

#include <gtest/gtest.h>

#include <string>

using namespace tessel;
using UserState = SyncUser::State;
using SessionState = SyncSession::PublicState;

namespace {

// Each test runs without and with a metadata database.
class SyncUserTest : public test::SyncFixture, public ::testing::WithParamInterface<bool> {
protected:
    // Doesn't call the fixture's own SetUp, so both the fake client and the manager's
    // configuration have to be set up here.
    void SetUp() override
    {
        log = test::install_fake_sync_client();
        configure(with_metadata() ? SyncClientConfig::MetadataMode::NoEncryption
                                  : SyncClientConfig::MetadataMode::NoMetadata);
    }

    bool with_metadata() const
    {
        return GetParam();
    }

    // The user's row: absent, or its token and whether it waits for removal.
    struct Row {
        // row_of fills these fields by position, so a field added or moved here must be matched in
        // its brace lists.
        bool exists = false;
        bool marked = false;
        util::Optional<std::string> token;
        bool is_admin = false;
        std::string local_uuid;
    };
    // Looks for a live row first and then among the rows marked for removal. If neither search
    // finds one, the Row keeps its defaults, which the tests read as absent.
    Row row_of(const SyncUser& user)
    {
        Row row;
        SyncManager::shared().perform_metadata_update([&](const SyncMetadataManager& manager) {
            // The false asks for a lookup only; creating a row here would make an absent user look
            // present.
            if (auto found = manager.get_or_make_user_metadata(user.identity(), user.server_url(), false)) {
                row = {true, false, found->user_token(), found->is_admin(), found->local_uuid()};
                return;
            }
            // Marked rows are compared by identity alone and the last match wins, so a test
            // shouldn't reuse one identity on two servers.
            auto marked = manager.all_users_marked_for_removal();
            for (size_t i = 0; i < marked.size(); ++i) {
                auto m = marked.get(i);
                if (m.identity() == user.identity())
                    row = {true, true, m.user_token(), m.is_admin(), m.local_uuid()};
            }
        });
        return row;
    }

    std::shared_ptr<SyncSession> open_session(const std::shared_ptr<SyncUser>& user, const std::string& name)
    {
        return SyncManager::shared().get_session(file_path(name), make_config(user, SessionStopPolicy::never));
    }
};

TEST_P(SyncUserTest, IdentityTokenAndMetadataRow)
{
    auto user = std::make_shared<SyncUser>("r1", "bob", std::string("https://auth.test"));
    EXPECT_EQ(user->state(), UserState::Active);
    EXPECT_EQ(user->refresh_token(), "r1");
    EXPECT_EQ(user->identity(), "bob");
    EXPECT_EQ(user->server_url(), "https://auth.test");
    EXPECT_FALSE(user->is_admin());
    auto row = row_of(*user);
    if (with_metadata()) {
        ASSERT_TRUE(row.exists);
        EXPECT_EQ(row.token, std::string("r1"));
        // With a database the local identity is the row's uuid; without one it falls back to the
        // plain identity, as the else branch checks.
        EXPECT_EQ(user->local_identity(), row.local_uuid);
        EXPECT_NE(user->local_identity(), "bob");
        // A second object for the same user finds the same row.
        EXPECT_EQ(SyncUser("r2", "bob", std::string("https://auth.test")).local_identity(), row.local_uuid);
    }
    else {
        EXPECT_FALSE(row.exists);
        EXPECT_EQ(user->local_identity(), "bob");
    }

    user->set_is_admin(true);
    EXPECT_TRUE(user->is_admin());
    // Without a database row_of returns the default false although the user object itself says
    // true, so the parameter is the right value in both modes.
    EXPECT_EQ(row_of(*user).is_admin, with_metadata());

    // Administrator-token users: always administrators, never logged out,
    // never in the metadata.
    SyncUser admin("admin-token", "__auth", std::string("https://server.test"), std::string("local-admin"),
                   SyncUser::TokenType::Admin);
    admin.set_is_admin(false);
    EXPECT_TRUE(admin.is_admin());
    EXPECT_EQ(admin.local_identity(), "local-admin");
    admin.log_out();
    EXPECT_EQ(admin.state(), UserState::Active);
    EXPECT_FALSE(row_of(admin).exists);
}

TEST_P(SyncUserTest, LogOutParksSessionsAndANewTokenRevivesThemOnce)
{
    auto user = make_user("carol");
    auto a = open_session(user, "a.tessel");
    auto b = open_session(user, "b.tessel");
    EXPECT_EQ(bind_count(), 2);
    // Only a receives a token, so the logout below meets one session past the token request and
    // one still waiting in it.
    a->update_access_token("t", std::string("tessel://sync.test/a"));
    EXPECT_EQ(user->session_for_on_disk_path(file_path("a.tessel")), a);

    user->log_out();
    EXPECT_EQ(user->state(), UserState::LoggedOut);
    EXPECT_EQ(a->state(), SessionState::Inactive);
    EXPECT_EQ(b->state(), SessionState::Inactive);
    // The test still holds a, but the user no longer hands out a parked session.
    EXPECT_FALSE(user->session_for_on_disk_path(file_path("a.tessel")));
    auto row = row_of(*user);
    EXPECT_EQ(row.marked, with_metadata());
    user->log_out(); // does nothing a second time
    EXPECT_EQ(user->state(), UserState::LoggedOut);

    // Registered while logged out: waits with the others.
    auto c = open_session(user, "c.tessel");
    EXPECT_EQ(c->state(), SessionState::Inactive);
    // No token is requested for a logged-out user, so the count stays at the two binds from a and
    // b.
    EXPECT_EQ(bind_count(), 2);

    // One parked session dies before the user comes back.
    b.reset();
    // Shows that the user doesn't keep a parked session alive. The test stops here on failure
    // because a surviving b would bind too, making the later count 5 instead of 4.
    ASSERT_FALSE(SyncManager::shared().get_existing_active_session(file_path("b.tessel")));

    user->update_refresh_token("r2");
    EXPECT_EQ(user->state(), UserState::Active);
    EXPECT_EQ(user->refresh_token(), "r2");
    EXPECT_EQ(bind_count(), 4); // a and c, once each
    // The token a had before the logout doesn't carry over; it has to ask for a new one just like
    // c.
    EXPECT_EQ(a->state(), SessionState::WaitingForAccessToken);
    EXPECT_EQ(c->state(), SessionState::WaitingForAccessToken);
    EXPECT_EQ(user->session_for_on_disk_path(file_path("c.tessel")), c);
    EXPECT_FALSE(user->session_for_on_disk_path(file_path("b.tessel")));
    // Logging in again clears the removal mark.
    row = row_of(*user);
    EXPECT_EQ(row.exists, with_metadata());
    EXPECT_FALSE(row.marked);
    if (with_metadata()) {
        EXPECT_EQ(row.token, std::string("r2"));
    }

    // A token for an active user revives nothing.
    user->update_refresh_token("r3");
    EXPECT_EQ(bind_count(), 4);
    // These were opened with the stop policy never, so the test ends them itself.
    a->log_out();
    c->log_out();
}

TEST_P(SyncUserTest, AnInvalidatedUserIsInert)
{
    auto user = make_user("dave");
    auto session = open_session(user, "d.tessel");
    user->invalidate();
    EXPECT_EQ(user->state(), UserState::Error);
    EXPECT_FALSE(user->session_for_on_disk_path(file_path("d.tessel")));

    user->update_refresh_token("ignored");
    EXPECT_EQ(user->state(), UserState::Error);
    EXPECT_EQ(user->refresh_token(), "refresh-dave");
    if (with_metadata()) {
        EXPECT_EQ(row_of(*user).token, std::string("refresh-dave"));
    }

    // Taken as a baseline, so the check below depends only on whether opening e adds a bind.
    const int binds = bind_count();
    // The manager still returns a session object for an invalidated user, but it starts out
    // inactive.
    auto other = open_session(user, "e.tessel");
    EXPECT_EQ(bind_count(), binds);
    EXPECT_EQ(other->state(), SessionState::Inactive);
    // The manager hands out no invalidated user.
    EXPECT_FALSE(SyncManager::shared().get_user({"dave", "https://auth.test"}, "again"));

    // Logging out works from the error state and a new token makes the user
    // usable, without the session registered while invalid.
    user->log_out();
    EXPECT_EQ(user->state(), UserState::LoggedOut);
    // The same call was ignored in the error state above; it works now because the logout came
    // first.
    user->update_refresh_token("fresh");
    EXPECT_EQ(user->state(), UserState::Active);
    // Unlike c in the previous test, which was parked while logged out and then revived, a session
    // opened in the error state is not remembered by the user.
    EXPECT_FALSE(user->session_for_on_disk_path(file_path("e.tessel")));
    session->log_out();
}

// Bool() yields false and then true. The generated suffixes must be unique and made of characters
// gtest accepts in test names.
INSTANTIATE_TEST_SUITE_P(Metadata, SyncUserTest, ::testing::Bool(), [](const auto& info) {
    return info.param ? "WithMetadata" : "WithoutMetadata";
});

} // namespace
