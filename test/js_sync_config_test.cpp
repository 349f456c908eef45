/*
 * Feeds script configuration objects to `populate_sync_config` and checks the native
 * `Tessel::Config` that comes out, or the text of the error. The fixture supplies script users in
 * different states, a `populate` that turns both kinds of exception into one form of text, and a
 * `describe` that flattens a `SyncConfig` into one line for the big table. Smaller tests cover a
 * boolean `sync`, partial paths and the encryption key. The last ones take the error and bind
 * handlers out of a filled config and inspect or call them, then reach the same reading of the key
 * through `Tessel.exists`. Script and test share state through globals such as `user`, `gone` and
 * `binds`.
 */
#include "js_sync_test_support.hpp"

#include <js_sync.hpp>
#include <js_sync_errors.hpp>

#include <sync/sync_config.hpp>
#include <sync/sync_manager.hpp>
#include <util/event_loop_dispatcher.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace tessel;
using tessel::test::SyncScript;

namespace {

class SyncKey : public SyncScript {
protected:
    // Adds two users to the script's globals: `admin`, made from an administrator token, for the
    // rewriting of the URL, and `gone`, logged out at once, for the refusal of a user that is no
    // longer valid.
    SyncKey()
    {
        evaluate("admin = Tessel.Sync.User._adminUser('http://auth.example', 'admin-token');"
                 "gone = Tessel.Sync.User.createUser('http://auth.example', 'bob', 'refresh'); gone._logout()");
    }

    // Fills `config` from the configuration `source` (a script expression);
    // gives the error text ("Error: " and the message), or "".
    std::string populate(const std::string& source, Tessel::Config& config)
    {
        // Script exceptions carry a script value whose text already starts with "Error: "; native
        // ones have only a message, so the prefix is added to them. The table can then expect one
        // form whichever side refused. Evaluating `source` inside the `try` also turns a mistake
        // in the expression into text.
        try {
            // Without the parentheses a source beginning with a brace would be parsed as a block,
            // not as an object literal.
            JSValueRef object = evaluate("(" + source + ")");
            // `config` is filled in place, so a test can set fields beforehand, such as the key or
            // `force_sync_history`, and see what becomes of them.
            js::SyncClass<T>::populate_sync_config(context(), JSValueToObject(context(), evaluate("Tessel"), nullptr),
                                                   JSValueToObject(context(), object, nullptr), config);
            return "";
        }
        catch (const jsc::Exception& e) {
            return text(e.value());
        }
        catch (const std::exception& e) {
            return std::string("Error: ") + e.what();
        }
    }

    // Enumerations print as numbers: `stop` is 0 for 'immediately', 1 for 'never' and 2 for
    // 'after-upload'; `resync` is 0 for 'recover', 1 for 'discard' and 2 for 'manual'. An unset
    // optional prints as "-", and callbacks show only whether they are set. The URL is
    // `reference_url`, so a query-based row shows the address as the script gave it, without the
    // partial part.
    static std::string describe(const SyncConfig& c)
    {
        std::ostringstream out;
        out << c.reference_url << " stop=" << int(c.stop_policy) << " query=" << c.query_based
            << " resync=" << int(c.client_resync_mode) << " validate=" << c.validate_ssl
            << " cert=" << (c.ssl_trust_certificate_path ? *c.ssl_trust_certificate_path : "-")
            << " verify=" << bool(c.ssl_verify_callback) << " error=" << bool(c.error_handler)
            << " id=" << (c.custom_query_based_sync_identifier ? *c.custom_query_based_sync_identifier : "-")
            << " headers=";
        // Headers come out in order of name, not in the order written: the row that gives X-B
        // before X-A expects "X-A:1;X-B:2;".
        for (auto& [name, value] : c.custom_http_headers)
            out << name << ":" << value << ";";
        return out.str();
    }
};

TEST_F(SyncKey, ValuesGiveTheirConfigurationOrTheFirstErrorInReadingOrder)
{
    // `expected` is an error text if it starts with "Error: ", otherwise the line from `describe`;
    // nullptr stands for `plain`, the line of a configuration with defaults only.
    struct Case {
        const char* sync;
        const char* expected;
    };
    const std::string url = "url: 'tessel://sync.example/~/db'";
    const std::string base = "user: user, " + url;
    // The rows keep bare `c_str()` pointers into these strings. A deque does not move its elements
    // when it grows at the end, so the pointers stay valid; a vector would not promise that.
    std::deque<std::string> storage;
    // Adds one more part to a valid user and URL, so that whatever a row expects beyond `plain`
    // comes from `more` alone.
    auto s = [&](const std::string& more) {
        return storage.emplace_back("{" + base + ", " + more + "}").c_str();
    };
    // The defaults: stop after the upload, full synchronisation, recover, certificates validated,
    // and no certificate path, callbacks, identifier or headers.
    const std::string plain = "tessel://sync.example/~/db stop=2 query=0 resync=0 validate=1 cert=- verify=0 "
                              "error=0 id=- headers=";
    // Refusals come first, then the accepted forms. `partial: true` and `fullSynchronization:
    // false` both ask for query-based sync, and that moves the default of `resync` from 0 to 2, as
    // only 'manual' is allowed there; naming 'discard' or 'recover' with it is an error. An option
    // given as undefined counts as not given.
    const std::vector<Case> cases = {
        {"null", "Error: JS value must be of type 'object', got (null)"},
        {"'yes'", "Error: JS value must be of type 'object', got (yes)"},
        // "error" is read before "user", "user" before "url".
        {"{}", "Error: user must be of type 'object', got (undefined)"},
        {"{error: 5}", "Error: JS value must be of type 'function', got (5)"},
        {"{user: user}", "Error: url must be of type 'string', got (undefined)"},
        {"{user: 'alice', url: 5}", "Error: user must be of type 'object', got (alice)"},
        // Another object is refused, never read as a user.
        {"{user: {identity: 'alice'}, url: 'tessel://sync.example/~/db'}", "Error: Object is not a User instance"},
        {"{user: Tessel.Sync.User, url: 'tessel://sync.example/~/db'}", "Error: Object is not a User instance"},
        {"{user: gone, url: 'tessel://sync.example/~/db'}", "Error: User is no longer valid."},
        {s("validate_ssl: 'no'"), "Error: validate_ssl must be of type 'boolean', got (no)"},
        {s("ssl_trust_certificate_path: 5"), "Error: ssl_trust_certificate_path must be of type 'string', got (5)"},
        {s("open_ssl_verify_callback: 5"), "Error: JS value must be of type 'function', got (5)"},
        {s("partial: true, fullSynchronization: true"),
         "Error: 'partial' and 'fullSynchronization' were both set. 'partial' has been deprecated, use only "
         "'fullSynchronization'"},
        {s("partial: 'yes'"), "Error: JS value must be of type 'boolean', got (yes)"},
        {s("fullSynchronization: 1"), "Error: JS value must be of type 'boolean', got (1)"},
        {s("_disableQueryBasedSyncUrlChecks: 1"), "Error: JS value must be of type 'boolean', got (1)"},
        {"{user: user, url: 'tessel://sync.example/~/db/__partial/x'}",
         "Error: A Tessel URL may not contain the reserved string \"/__partial/\"."},
        {"{user: user, url: 'tessel://sync.example/~/db/__partial/x', _disableQueryBasedSyncUrlChecks: false}",
         "Error: A Tessel URL may not contain the reserved string \"/__partial/\"."},
        {s("_sessionStopPolicy: 'Never'"), "Error: Unknown argument for _sessionStopPolicy: Never"},
        {s("_sessionStopPolicy: 2"), "Error: _sessionStopPolicy must be of type 'string', got (2)"},
        {s("customQueryBasedSyncIdentifier: 3"),
         "Error: customQueryBasedSyncIdentifier must be of type 'string', got (3)"},
        {s("custom_http_headers: 'a'"), "Error: JS value must be of type 'object', got (a)"},
        {s("custom_http_headers: {a: '1', b: 2}"), "Error: JS value must be of type 'string', got (2)"},
        {s("custom_http_headers: {get a() { throw new Error('no header'); }}"), "Error: no header"},
        {s("clientResyncMode: 'Recover'"), "Error: Unknown argument for clientResyncMode: Recover"},
        {s("clientResyncMode: 0"), "Error: client_resync_mode must be of type 'string', got (0)"},
        {s("fullSynchronization: false, clientResyncMode: 'discard'"),
         "Error: Only 'manual' resync mode is supported for query-based sync."},
        {s("partial: true, clientResyncMode: 'recover'"),
         "Error: Only 'manual' resync mode is supported for query-based sync."},

        {s("customQueryBasedSyncIdentifier: undefined"), nullptr},
        {s("error: function () {}, open_ssl_verify_callback: function () {}"),
         "tessel://sync.example/~/db stop=2 query=0 resync=0 validate=1 cert=- verify=1 error=1 id=- headers="},
        {s("validate_ssl: false, ssl_trust_certificate_path: '/ca.pem'"),
         "tessel://sync.example/~/db stop=2 query=0 resync=0 validate=0 cert=/ca.pem verify=0 error=0 id=- headers="},
        // "ssl" overrides the top-level keys one by one and passes over values
        // of the wrong type.
        {s("validate_ssl: false, ssl_trust_certificate_path: '/a.pem', ssl: {validate: true, certificatePath: "
           "'/b.pem', validateCallback: function () {}}"),
         "tessel://sync.example/~/db stop=2 query=0 resync=0 validate=1 cert=/b.pem verify=1 error=0 id=- headers="},
        {s("validate_ssl: false, ssl_trust_certificate_path: '/a.pem', ssl: {validate: 'yes', certificatePath: 5, "
           "validateCallback: 'f'}"),
         "tessel://sync.example/~/db stop=2 query=0 resync=0 validate=0 cert=/a.pem verify=0 error=0 id=- headers="},
        {s("validate_ssl: false, ssl: 'strict'"),
         "tessel://sync.example/~/db stop=2 query=0 resync=0 validate=0 cert=- verify=0 error=0 id=- headers="},
        {s("_sessionStopPolicy: 'immediately'"),
         "tessel://sync.example/~/db stop=0 query=0 resync=0 validate=1 cert=- verify=0 error=0 id=- headers="},
        {s("_sessionStopPolicy: 'never'"),
         "tessel://sync.example/~/db stop=1 query=0 resync=0 validate=1 cert=- verify=0 error=0 id=- headers="},
        {s("_sessionStopPolicy: 'after-upload'"), nullptr},
        {s("clientResyncMode: 'discard'"),
         "tessel://sync.example/~/db stop=2 query=0 resync=1 validate=1 cert=- verify=0 error=0 id=- headers="},
        {s("clientResyncMode: 'manual'"),
         "tessel://sync.example/~/db stop=2 query=0 resync=2 validate=1 cert=- verify=0 error=0 id=- headers="},
        {s("fullSynchronization: false"),
         "tessel://sync.example/~/db stop=2 query=1 resync=2 validate=1 cert=- verify=0 error=0 id=- headers="},
        {s("fullSynchronization: true"), nullptr},
        {s("partial: true, customQueryBasedSyncIdentifier: 'mine'"),
         "tessel://sync.example/~/db stop=2 query=1 resync=2 validate=1 cert=- verify=0 error=0 id=mine headers="},
        {s("partial: false, clientResyncMode: 'recover'"), nullptr},
        {s("custom_http_headers: {'X-B': '2', 'X-A': '1'}"),
         "tessel://sync.example/~/db stop=2 query=0 resync=0 validate=1 cert=- verify=0 error=0 id=- "
         "headers=X-A:1;X-B:2;"},
        {"{user: user, url: 'tessel://sync.example/~/db/__partial/x', _disableQueryBasedSyncUrlChecks: true}",
         "tessel://sync.example/~/db/__partial/x stop=2 query=0 resync=0 validate=1 cert=- verify=0 error=0 id=- "
         "headers="},
        // Only an administrator-token user's first "/~/" becomes "/__auth/".
        {"{user: admin, url: 'tessel://sync.example/~/a/~/b'}",
         "tessel://sync.example/__auth/a/~/b stop=2 query=0 resync=0 validate=1 cert=- verify=0 error=0 id=- "
         "headers="},
        {"{user: user, url: 'tessel://sync.example/~/a/~/b'}",
         "tessel://sync.example/~/a/~/b stop=2 query=0 resync=0 validate=1 cert=- verify=0 error=0 id=- headers="},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.sync);
        // A new config for each row, so that a value set by one row cannot satisfy the next.
        Tessel::Config config;
        std::string error = populate(std::string("{sync: ") + c.sync + "}", config);
        std::string expected = c.expected ? c.expected : plain;
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the text begins with the prefix. For such a row only the error is compared, not the
        // config.
        if (expected.rfind("Error: ", 0) == 0) {
            EXPECT_EQ(error, expected);
            continue;
        }
        // These two must stop the test on failure, since the lines after them dereference
        // `sync_config`.
        ASSERT_EQ(error, "");
        ASSERT_TRUE(config.sync_config);
        const SyncConfig& sync = *config.sync_config;
        EXPECT_EQ(describe(sync), expected);
        // Every accepted row must switch the schema mode to additive, whichever options it sets.
        EXPECT_EQ(config.schema_mode, SchemaMode::Additive);
        // No row supplies a bind handler; `populate_sync_config` has to install its own, which
        // `TheBindHandlerCallsTheScriptOnTheScriptThread` then calls.
        EXPECT_TRUE(bool(sync.bind_handler));
        // The path is the manager's for the user and the URL the session binds to.
        EXPECT_EQ(config.path, SyncManager::shared().path_for_tessel(*sync.user, sync.tessel_url()));
    }
}

TEST_F(SyncKey, ABooleanOnlyAsksForTheSyncHistory)
{
    // With `true` the file gets the history format and the additive mode, but there is no user or
    // URL, so no `SyncConfig` is made and the path stays empty.
    Tessel::Config config;
    ASSERT_EQ(populate("{sync: true}", config), "");
    EXPECT_TRUE(config.force_sync_history);
    EXPECT_EQ(config.schema_mode, SchemaMode::Additive);
    EXPECT_FALSE(config.sync_config);
    EXPECT_TRUE(config.path.empty());

    Tessel::Config plain;
    // Set beforehand so that `sync: false` has to clear it; on a fresh config the check could not
    // tell clearing from doing nothing.
    plain.force_sync_history = true;
    ASSERT_EQ(populate("{sync: false}", plain), "");
    EXPECT_FALSE(plain.force_sync_history);
    EXPECT_EQ(plain.schema_mode, Tessel::Config().schema_mode);
    // Leaving the key out must not create a `SyncConfig` either.
    ASSERT_EQ(populate("{}", plain), "");
    EXPECT_FALSE(plain.sync_config);
}

TEST_F(SyncKey, QueryBasedFilesLiveAtTheirPartialPath)
{
    // Same user and same URL, with only the kind of synchronisation changed. The local paths must
    // differ, or a full and a query-based file would land on each other.
    Tessel::Config full, partial;
    ASSERT_EQ(populate("{sync: {user: user, url: 'tessel://sync.example/~/db'}}", full), "");
    ASSERT_EQ(populate("{sync: {user: user, url: 'tessel://sync.example/~/db', fullSynchronization: false}}",
                       partial),
              "");
    EXPECT_NE(full.path, partial.path);
    EXPECT_NE(partial.sync_config->tessel_url().find("/__partial/"), std::string::npos);
    // The path derives from `tessel_url()`, which holds the "/__partial/" part, and not from the
    // reference URL, which is the same for both configs.
    EXPECT_EQ(partial.path, SyncManager::shared().path_for_tessel(*partial.sync_config->user,
                                                                   partial.sync_config->tessel_url()));
}

// Only a key of the length a file takes is copied; a shorter one is not read
// past its end, and the open refuses it as before.
TEST_F(SyncKey, OnlyAFullLengthKeyIsCopied)
{
    // Only exactly 64 bytes count. The 65 shows that a longer key is not cut down to fit, and the
    // 0 that an empty key leaves the optional unset.
    for (std::size_t size : {64u, 32u, 0u, 65u}) {
        SCOPED_TRACE(size);
        Tessel::Config config;
        // Bytes 1, 2, 3 and so on are all different, so a copy that was shifted or partly filled
        // would not compare equal.
        for (std::size_t i = 0; i < size; ++i)
            config.encryption_key.push_back(char(i + 1));
        ASSERT_EQ(populate("{sync: {user: user, url: 'tessel://sync.example/~/db'}}", config), "");
        auto& key = config.sync_config->encryption_key;
        ASSERT_EQ(bool(key), size == 64);
        if (key) {
            EXPECT_TRUE(std::equal(key->begin(), key->end(), config.encryption_key.begin()));
        }
    }
}

// The error handler is the script's function in a dispatcher of the script
// thread, so that the Session's config can give the very function back.
TEST_F(SyncKey, TheErrorHandlerHoldsTheScriptsFunction)
{
    using ErrorDispatcher = util::EventLoopDispatcher<void(std::shared_ptr<SyncSession>, SyncError)>;
    // `target` gives a pointer only if the type named is exactly the one stored, and nullptr
    // otherwise. A change to the handler's signature or wrapper therefore shows up at the
    // assertions below, before anything is dereferenced.
    Tessel::Config config;
    // The assignment inside the literal also leaves the function in the global `onError`, which
    // gives the test the same object to compare with.
    ASSERT_EQ(populate("{sync: {user: user, url: 'tessel://sync.example/~/db', error: onError = function () {}}}",
                       config),
              "");
    auto dispatcher = config.sync_config->error_handler.target<ErrorDispatcher>();
    ASSERT_NE(dispatcher, nullptr);
    auto functor = dispatcher->function().target<js::SyncSessionErrorHandlerFunctor<T>>();
    ASSERT_NE(functor, nullptr);
    // For functions strict equality is identity: a wrapper or a copy that behaves alike would
    // fail.
    EXPECT_TRUE(JSValueIsStrictEqual(context(), functor->callback(), evaluate("onError")));
}

// The bind handler runs the script's User._refreshAccessToken on the script
// thread, with a User object, the path and the URL, and no `this`.
TEST_F(SyncKey, TheBindHandlerCallsTheScriptOnTheScriptThread)
{
    // Query-based on purpose: the URL the session binds to then differs from the one in the
    // script, so the check of `b.url` shows which of the two is passed on.
    Tessel::Config config;
    ASSERT_EQ(populate("{sync: {user: user, url: 'tessel://sync.example/~/db', fullSynchronization: false}}", config),
              "");
    SyncBindSessionHandler handler = config.sync_config->bind_handler;
    const SyncConfig sync = *config.sync_config;
    // The join comes before any pump, so the handler has to queue its work and return; if it
    // waited for the script thread, both threads would wait for each other for ever. The zero on
    // the next line confirms that nothing has run yet.
    std::thread([&] { handler("/from/worker", sync, nullptr); }).join();
    EXPECT_EQ(eval("binds.length"), "0");
    pump(1000);
    // `b.self` is the global object because a non-strict function called without a `this` sees
    // `globalThis` in its place.
    EXPECT_EQ(eval("var b = binds[0]; [binds.length, b.user instanceof Tessel.Sync.User, b.user.identity, b.path,"
                   " b.url === '" + sync.tessel_url() + "', b.self === globalThis].join()"),
              "1,true,alice,/from/worker,true,true");

    // Already on the script thread, the handler calls the script directly, so the second entry is
    // there without a pump.
    handler("/from/script/thread", sync, nullptr);
    EXPECT_EQ(eval("binds.length + ' ' + binds[1].path"), "2 /from/script/thread");

    // What the script does wrong reaches the caller on the script thread.
    evaluate("Tessel.Sync.User._refreshAccessToken = 5");
    // The script function is looked up at each call, not when the handler is made, so replacing it
    // here affects a handler created earlier. Something that is not a function gives a native
    // exception, while an error thrown by the script below arrives as `jsc::Exception` with its
    // value intact.
    EXPECT_THROW(handler("/p", sync, nullptr), std::invalid_argument);
    evaluate("Tessel.Sync.User._refreshAccessToken = function () { throw new Error('no token'); }");
    try {
        handler("/p", sync, nullptr);
        // Reached only if the handler returned normally; without it the test would pass although
        // no exception came.
        ADD_FAILURE() << "the script's exception did not reach the caller";
    }
    catch (const jsc::Exception& e) {
        EXPECT_EQ(text(e.value()), "Error: no token");
    }
}

TEST_F(SyncKey, TheStaticFunctionsLearnThePathFromTheSyncKey)
{
    // `false` means that the path was worked out and no file lies there. The logged-out user has
    // to give its own error instead, so the `sync` key is read in full before the disk is asked.
    EXPECT_EQ(eval("Tessel.exists({sync: {user: user, url: 'tessel://sync.example/~/db'}})"), "false");
    EXPECT_EQ(eval("Tessel.exists({sync: {user: gone, url: 'tessel://sync.example/~/db'}})"),
              "Error: User is no longer valid.");
}

} // namespace
