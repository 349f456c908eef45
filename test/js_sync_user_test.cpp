#include "js_sync_test_support.hpp"

#include <sync/sync_config.hpp>
#include <sync/sync_manager.hpp>
#include <sync/sync_user.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tessel;
using tessel::test::SyncScript;

namespace {

using ScriptUser = SyncScript;

// Each row gives arguments that must be refused and the complete message. A wrong count is
// reported before any type, as createUser('u', 'id') shows.
TEST_F(ScriptUser, MembersCheckCountsThenTypesInTheirOrder)
{
    struct Case {
        const char* source;
        const char* expected;
    };
    // Rows with two bad arguments pin the conversion order. For (1, 2), createUser and
    // _getExistingUser complain about identity and its 2, while _adminUser complains about
    // authServerUrl and its 1. Swapping two conversions in the binding would change these
    // messages.
    const std::vector<Case> cases = {
        {"Tessel.Sync.User.createUser('u', 'id')",
         "Error: Invalid arguments: expected between 3 and 5, but 2 supplied."},
        {"Tessel.Sync.User.createUser('u', 'id', 't', 0, true, 6)",
         "Error: Invalid arguments: expected between 3 and 5, but 6 supplied."},
        // The identity is converted before the server URL.
        {"Tessel.Sync.User.createUser(1, 2, 't')", "Error: identity must be of type 'string', got (2)"},
        {"Tessel.Sync.User.createUser(1, 'id', 't')", "Error: authServerUrl must be of type 'string', got (1)"},
        {"Tessel.Sync.User.createUser('u', 'id', null)", "Error: refreshToken must be of type 'string', got (null)"},
        {"Tessel.Sync.User.createUser('u', 'id', 't', 0, 'yes')",
         "Error: isAdmin must be of type 'boolean', got (yes)"},
        {"Tessel.Sync.User._adminUser('u')", "Error: Invalid arguments: 2 expected, but 1 supplied."},
        {"Tessel.Sync.User._adminUser(1, 2)", "Error: authServerUrl must be of type 'string', got (1)"},
        {"Tessel.Sync.User._adminUser('u', 2)", "Error: refreshToken must be of type 'string', got (2)"},
        {"Tessel.Sync.User._getExistingUser('u', 'id', 'x')", "Error: Invalid arguments: 2 expected, but 3 supplied."},
        {"Tessel.Sync.User._getExistingUser(1, 2)", "Error: identity must be of type 'string', got (2)"},
        {"Tessel.Sync.User._getExistingUser(1, 'id')", "Error: authServerUrl must be of type 'string', got (1)"},
        {"user._sessionForOnDiskPath()", "Error: Invalid arguments: 1 expected, but 0 supplied."},
        {"user._sessionForOnDiskPath(12.5)", "Error: JS value must be of type 'string', got (12.5)"},
        {"user.token = 'x'", "Error: Cannot assign to read only property 'token'"},
        {"user.isAdmin = true", "Error: Cannot assign to read only property 'isAdmin'"},
        {"Tessel.Sync.User.prototype._logout.call({})", "Error: Object is not a User instance"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the trace names
    // the snippet that failed.
    for (auto& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(eval(c.source), c.expected);
    }
}

TEST_F(ScriptUser, PropertiesShowTheUserAndItsFlags)
{
    EXPECT_EQ(eval("[user.server, user.identity, user.token, user.isAdmin, user.isAdminToken,"
                   " user instanceof Tessel.Sync.User].join()"),
              "http://auth.example,alice,refresh,false,false,true");

    // Four arguments leave the flag alone; the fifth sets it.
    evaluate("flagged = Tessel.Sync.User.createUser('http://auth.example', 'carol', 't1', 'ignored', true)");
    // The fifth argument makes carol an administrator without making her an administrator-token
    // user, so the two flags differ here.
    EXPECT_EQ(eval("[flagged.isAdmin, flagged.isAdminToken].join()"), "true,false");
    evaluate("again = Tessel.Sync.User.createUser('http://auth.example', 'carol', 't2', 'ignored')");
    // Creating carol again gives a second script object over the same user: the objects are not
    // identical, yet the older one already reads the new token t2, and the flag set earlier is
    // still true.
    EXPECT_EQ(eval("[again.isAdmin, again === flagged, flagged.token, again.token].join()"), "true,false,t2,t2");

    // One administrator-token user per server, keeping its first token.
    evaluate("admin = Tessel.Sync.User._adminUser('http://admin.example', 'first');"
             "admin2 = Tessel.Sync.User._adminUser('http://admin.example', 'second')");
    EXPECT_EQ(eval("[admin.isAdmin, admin.isAdminToken, admin.identity, admin.server, admin2.token,"
                   " admin === admin2].join()"),
              "true,true,__auth,http://admin.example,first,false");
}

TEST_F(ScriptUser, AllListsLoggedInNormalUsersByIdentity)
{
    // Alice comes from the fixture, so two normal users and one administrator-token user are
    // logged in. The global all keeps this one list for the checks below, including those made
    // after bob logs out.
    evaluate("Tessel.Sync.User.createUser('http://auth.example', 'bob', 't');"
             "Tessel.Sync.User._adminUser('http://auth.example', 'admin-token');"
             "all = Tessel.Sync.User.all");
    // The keys are sorted first, so the test does not depend on the order in which the manager
    // lists its users.
    EXPECT_EQ(eval("Object.keys(all).sort().join()"), "alice,bob");
    EXPECT_EQ(eval("[all.alice instanceof Tessel.Sync.User, all.bob.token, all !== Tessel.Sync.User.all].join()"),
              "true,t,true");
    // Entries are read-only and cannot be deleted: delete answers false instead of throwing, as
    // the snippet is not in strict mode, and alice is still there.
    EXPECT_EQ(eval("var d = Object.getOwnPropertyDescriptor(all, 'alice');"
                   " [d.writable, d.enumerable, d.configurable, delete all.alice, 'alice' in all].join()"),
              "false,true,false,false,true");

    // Logging out ignores its arguments and takes the user out of both lists.
    EXPECT_EQ(eval("all.bob._logout(1, 2, 3)"), "undefined");
    // The list is read afresh because the one in all was made before the logout and still holds
    // bob's object, which the next checks use.
    EXPECT_EQ(eval("Object.keys(Tessel.Sync.User.all).join()"), "alice");
    EXPECT_EQ(eval("Tessel.Sync.User._getExistingUser('http://auth.example', 'bob')"), "undefined");
    EXPECT_EQ(eval("Tessel.Sync.User._getExistingUser('http://auth.example', 'alice').identity"), "alice");
    // The object stays readable, and a new token logs the same user in again.
    EXPECT_EQ(eval("all.bob.identity"), "bob");
    EXPECT_EQ(eval("Tessel.Sync.User.createUser('http://auth.example', 'bob', 'back');"
                   " Tessel.Sync.User._getExistingUser('http://auth.example', 'bob').token"),
              "back");
    // Administrator-token users do not log out.
    EXPECT_EQ(eval("a = Tessel.Sync.User._adminUser('http://auth.example', 'x'); a._logout(); a.token"),
              "admin-token");
}

// The manager hands out no user that its server rejected: no User object
// without a user comes into being.
TEST_F(ScriptUser, CreatingAUserThatTheServerRejectedFails)
{
    // Invalidates alice natively, behind the script's back. The createUser call names the same
    // identity and server, so it meets the rejected user instead of making a new one.
    user()->invalidate();
    EXPECT_EQ(eval("Tessel.Sync.User.createUser('http://auth.example', 'alice', 'again')"),
              "Error: User is no longer valid.");
    // The refused call has not replaced the token with "again", and the existing object can still
    // be read.
    EXPECT_EQ(eval("user.token"), "refresh");
}

TEST_F(ScriptUser, SessionForOnDiskPathFindsTheLiveSessionOfALoggedInUser)
{
    // The session has to be live for the lookup to find it; open_session binds it through the
    // script's handler and keeps a reference in the fixture.
    auto session = open_session(script_config());
    const std::string path = session->path();
    set_global("path", JSValueMakeString(context(), jsc::String(path)));
    // Two lookups of one path give two distinct Session objects, so scripts cannot compare
    // sessions by identity.
    EXPECT_EQ(eval("s = user._sessionForOnDiskPath(path); [s instanceof Tessel.Sync.Session,"
                   " s !== user._sessionForOnDiskPath(path), s.state].join()"),
              "true,true,active");
    EXPECT_EQ(eval("user._sessionForOnDiskPath(path + '.other')"), "undefined");

    // The native session is still referenced here, so the undefined that follows comes from the
    // user's state and not from the session having gone away.
    user()->invalidate();
    EXPECT_EQ(eval("user._sessionForOnDiskPath(path)"), "undefined");
}

// The static members run the once-only set-up of the sync manager at their
// own step: a count error comes before it, a conversion error of
// _getExistingUser after it. A fresh process, as the set-up is once per
// process.
class UserSetUp : public tessel::test::ScriptDocuments {
};

// The steps are chained with && in a fixed order: both count errors must leave the manager
// unconfigured, and only then may _getExistingUser(1, 2) run, because its conversion error comes
// after the set-up. Moved earlier, it would make the later !configured() checks fail.
TEST_F(UserSetUp, StaticMembersSetTheManagerUpAtTheirOwnStep)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            auto configured = [] {
                // An empty base path is the sign that no set-up has run yet.
                return !SyncManager::shared().client_config().base_file_path.empty();
            };
            bool ok = eval("Tessel.Sync.User.createUser('u', 'id', 't', 0, true, 6)").rfind("Error: Invalid", 0) == 0;
            ok = ok && !configured();
            ok = ok && eval("Tessel.Sync.User._adminUser('u')").rfind("Error: Invalid", 0) == 0 && !configured();
            ok = ok && eval("Tessel.Sync.User._getExistingUser(1, 2)") ==
                           "Error: identity must be of type 'string', got (2)";
            ok = ok && SyncManager::shared().client_config().base_file_path == documents.path();
            exit_child(ok);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
