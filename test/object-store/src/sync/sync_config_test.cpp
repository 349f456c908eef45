/*
 * Checks how a sync configuration is built, copied and turned into the URL a session will use, and
 * how sync errors are classified. A configuration starts from a user and a URL, and the
 * constructor checks that URL; the tests then assign the public fields directly, and tessel_url()
 * works out its answer from their values at the time of the call. The remaining tests cover the
 * hashed identifier for query-based sync and the error codes that ask for a client reset.
 */
#include <sync/sync_config.hpp>
#include <sync/sync_user.hpp>

#include <tessel/sync/client.hpp>
#include <tessel/sync/protocol.hpp>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace tessel;

namespace {

TEST(SyncConfig, DefaultsAndMemberwiseCopies)
{
    auto user = std::make_shared<SyncUser>("token", "u", std::string("https://auth.test"));
    SyncConfig config(user, "tessel://host/a");
    EXPECT_EQ(config.user, user);
    EXPECT_EQ(config.reference_url, "tessel://host/a");
    EXPECT_EQ(config.stop_policy, SessionStopPolicy::after_upload);
    EXPECT_FALSE(config.bind_handler);
    EXPECT_FALSE(config.error_handler);
    EXPECT_EQ(config.changeset_cooker, nullptr);
    EXPECT_FALSE(config.encryption_key);
    EXPECT_TRUE(config.validate_ssl);
    EXPECT_FALSE(config.ssl_trust_certificate_path);
    EXPECT_FALSE(config.ssl_verify_callback);
    EXPECT_FALSE(config.proxy_config);
    EXPECT_FALSE(config.query_based);
    EXPECT_FALSE(config.custom_query_based_sync_identifier);
    EXPECT_FALSE(config.cancel_waits_on_nonfatal_error);
    EXPECT_TRUE(config.validate_sync_history);
    EXPECT_FALSE(config.authorization_header_name);
    EXPECT_TRUE(config.custom_http_headers.empty());
    EXPECT_FALSE(config.url_prefix);
    EXPECT_FALSE(config.recovery_directory);
    EXPECT_EQ(config.client_resync_mode, ClientResyncMode::recover);
    // The enumerators are compared as integers, so reordering them fails here even though code
    // that uses their names would still compile.
    EXPECT_EQ(int(SessionStopPolicy::immediately), 0);
    EXPECT_EQ(int(SessionStopPolicy::never), 1);
    EXPECT_EQ(int(ClientResyncMode::discard), 1);
    EXPECT_EQ(int(ClientResyncMode::manual), 2);

    config.proxy_config = SyncConfig::ProxyConfig{SyncConfig::ProxyConfig::Type::HTTPS, "proxy", 8080};
    config.custom_http_headers["X"] = "y";
    int calls = 0;
    config.error_handler = [&](std::shared_ptr<SyncSession>, SyncError) { ++calls; };
    // The copy is changed after it is made, and the original must keep its header "y" and its
    // unset url_prefix. The copied handler still refers to this test's calls variable, so one call
    // through the copy brings the count to 1.
    SyncConfig copy = config;
    copy.custom_http_headers["X"] = "z";
    copy.url_prefix = std::string("/p");
    EXPECT_EQ(config.custom_http_headers["X"], "y");
    EXPECT_FALSE(config.url_prefix);
    EXPECT_EQ(copy.proxy_config->address, "proxy");
    copy.error_handler(nullptr, SyncError());
    EXPECT_EQ(calls, 1);
}

TEST(SyncConfig, TheReservedStringIsRefusedAtConstructionOnly)
{
    auto user = std::make_shared<SyncUser>("token", "u", std::string("https://auth.test"));
    // The second URL has the reserved string at position 0, with nothing before it, so a check
    // that expects a host in front would miss it.
    for (const char* url : {"tessel://host/a/__partial/b", "/__partial/"}) {
        try {
            SyncConfig config(user, url);
            ADD_FAILURE() << url;
        }
        catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "A Tessel URL may not contain the reserved string \"/__partial/\".");
        }
    }
    SyncConfig config(user, "tessel://host/a");
    config.reference_url = "tessel://host/__partial/x"; // the binding may assign it so
    EXPECT_EQ(config.tessel_url(), "tessel://host/__partial/x");
}

TEST(SyncConfig, QueryBasedUrlWithACustomIdentifier)
{
    auto user = std::make_shared<SyncUser>("token", "u", std::string("https://auth.test"));
    // At most one trailing slash is absorbed at the join: "a" and "a/" both end in
    // "a/__partial/mine", but "a//" keeps one of its slashes and gives "a//__partial/mine".
    const std::pair<const char*, const char*> cases[] = {
        {"tessel://host/a", "tessel://host/a/__partial/mine"},
        {"tessel://host/a/", "tessel://host/a/__partial/mine"},
        {"tessel://host/a//", "tessel://host/a//__partial/mine"},
    };
    for (const auto& [url, expected] : cases) {
        SyncConfig config(user, url);
        config.query_based = true;
        config.custom_query_based_sync_identifier = std::string("mine");
        EXPECT_EQ(config.tessel_url(), expected);
        // The custom identifier is still set here, so this shows that it adds no suffix unless
        // query_based is on.
        config.query_based = false;
        EXPECT_EQ(config.tessel_url(), url);
    }
}

TEST(SyncConfig, PartialSyncIdentifierNamesTheInstallationAndTheUser)
{
    // SHA-1 of "uuid-1/user".
    std::string id = _impl::partial_sync_identifier("uuid-1", "user");
    EXPECT_EQ(id.size(), 40u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Empty arguments leave just the separator to hash, so this fixed digest pins the "/" between
    // the two parts.
    EXPECT_EQ(_impl::partial_sync_identifier("", ""), "42099b4af021e53fd8fd4e056c2568d7c2e3ffa8"); // SHA-1 of "/"
    // Two installations of one user, and two users of one installation, differ.
    EXPECT_NE(_impl::partial_sync_identifier("uuid-2", "user"), id);
    EXPECT_NE(_impl::partial_sync_identifier("uuid-1", "other"), id);
    EXPECT_EQ(_impl::partial_sync_identifier("uuid-1", "user"), id);
}

TEST(SyncError, ClientResetIsRequestedByExactlyFiveProtocolCodes)
{
    // The range takes in codes on both sides of the five and 210, which lies between two of them.
    // The same number under the client or generic category must give false, so the category has to
    // be compared as well as the value.
    for (int code = 90; code < 240; ++code) {
        bool expected = code == 207 || code == 208 || code == 209 || code == 211 || code == 222;
        SyncError protocol(sync::make_error_code(sync::ProtocolError(code)), "m", true);
        EXPECT_EQ(protocol.is_client_reset_requested(), expected) << code;
        SyncError client(std::error_code(code, sync::client_error_category()), "m", true);
        EXPECT_FALSE(client.is_client_reset_requested()) << code;
        SyncError system(std::error_code(code, std::generic_category()), "m", true);
        EXPECT_FALSE(system.is_client_reset_requested()) << code;
    }
}

} // unnamed namespace
