/*
 * Checks two functors that carry native sync callbacks into a script function: the session error
 * handler and the TLS certificate check. The error tests build a SyncError, send it straight
 * through the functor or through an event loop dispatcher, and read back in script what the
 * function received. The certificate tests ask from worker threads, which block until the script
 * thread pumps its loop, or from the script thread itself, where the answer comes within the call.
 * Script globals such as calls, codes, seen and answer carry the results, so they are set up
 * before the call that uses them.
 */
#include <js_sync_errors.hpp>

#include <support/script_host.hpp>

#include <sync/sync_config.hpp>
#include <tessel/sync/client.hpp>
#include <tessel/sync/protocol.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using namespace tessel;
using namespace std::chrono_literals;
using tessel::test::ScriptHost;
using T = tessel::jsc::Types;

namespace {

using ErrorFunctor = js::SyncSessionErrorHandlerFunctor<T>;
using VerifyFunctor = js::SSLVerifyCallbackSyncThreadFunctor<T>;
using ErrorDispatcher = util::EventLoopDispatcher<void(std::shared_ptr<SyncSession>, SyncError)>;

// A category that gives no name, as one the binding does not know may.
class NamelessCategory : public std::error_category {
public:
    const char* name() const noexcept override
    {
        // A null name must not be turned into a string: the unknown category row below expects the
        // category key to be present with the value null.
        return nullptr;
    }
    std::string message(int) const override
    {
        return "nameless";
    }
};

// An error_code keeps only a pointer to its category, so this object must outlive every code made
// from it; at namespace scope it does.
const NamelessCategory g_nameless;

SyncError make_error(std::error_code code, const char* message, bool fatal,
                     std::unordered_map<std::string, std::string> user_info = {})
{
    SyncError error(code, message, fatal);
    error.user_info = std::move(user_info);
    return error;
}

class SyncErrorCallback : public ScriptHost {
protected:
    // The script's "error" function: keeps what it was called with.
    JSObjectRef recording_function()
    {
        // The comma expression empties calls and then yields the function. The parentheses keep
        // the nameless function an expression; as a statement it would be a syntax error. The
        // function looks up the global calls each time it runs, so a test may assign a new array
        // without making a new function.
        return JSValueToObject(context(), evaluate("calls = []; (function (session, error) {"
                                                   " calls.push({session: session, error: error, self: this}); })"),
                               nullptr);
    }
};

TEST_F(SyncErrorCallback, BuildsTheErrorObjectInItsOrder)
{
    using sync::Client;
    using sync::ProtocolError;
    struct Case {
        const char* what;
        SyncError error;
        const char* expected;
    };
    // JSON.stringify writes these keys in creation order, so each text fixes the order as well as
    // the values. Codes 211 and 222 give a ClientReset with a leading config whose path repeats
    // RECOVERY_FILE_PATH; 217, though it brings a file path too, stays a plain Error without
    // config.
    const std::vector<Case> cases = {
        {"manual client reset",
         make_error(make_error_code(ProtocolError::diverging_histories), "Diverging histories", true,
                    {{SyncError::c_recovery_file_path_key, "/recovered/db.tessel"}}),
         R"({"config":{"path":"/recovered/db.tessel","readOnly":true},"name":"ClientReset",)"
         R"("message":"Diverging histories","isFatal":true,"category":"tessel::sync::ProtocolError",)"
         R"("code":211,"userInfo":{"RECOVERY_FILE_PATH":"/recovered/db.tessel"}})"},
        // The path the session did not give shows as empty in both places.
        {"client reset without a recovery path",
         make_error(make_error_code(ProtocolError::client_file_expired), "Expired", true),
         R"({"config":{"path":"","readOnly":true},"name":"ClientReset","message":"Expired",)"
         R"("isFatal":true,"category":"tessel::sync::ProtocolError","code":222,)"
         R"("userInfo":{"RECOVERY_FILE_PATH":""}})"},
        {"a backup that is no reset",
         make_error(make_error_code(ProtocolError::bad_client_file), "Bad client file", true,
                    {{SyncError::c_original_file_path_key, "/db.tessel"}}),
         R"({"name":"Error","message":"Bad client file","isFatal":true,)"
         R"("category":"tessel::sync::ProtocolError","code":217,"userInfo":{"ORIGINAL_FILE_PATH":"/db.tessel"}})"},
        {"client error",
         make_error(make_error_code(Client::Error::bad_changeset_size), "Bad changeset size", false),
         R"({"name":"Error","message":"Bad changeset size","isFatal":false,)"
         R"("category":"tessel::sync::Client::Error","code":109,"userInfo":{}})"},
        // A reset code only counts in the protocol's own category.
        {"client error with a reset code",
         make_error(std::error_code(211, sync::client_error_category()), "Not a reset", false),
         R"({"name":"Error","message":"Not a reset","isFatal":false,)"
         R"("category":"tessel::sync::Client::Error","code":211,"userInfo":{}})"},
        {"unknown category", make_error(std::error_code(5, g_nameless), "Something else", false),
         R"({"name":"Error","message":"Something else","isFatal":false,"category":null,"code":5,"userInfo":{}})"},
    };
    JSObjectRef function = recording_function();
    ErrorFunctor functor(context(), function);
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        evaluate("calls = []");
        // A null session still gives the script a Session object, as the instanceof check below
        // expects.
        functor(nullptr, c.error);
        ASSERT_EQ(eval("calls.length"), "1");
        EXPECT_EQ(eval("JSON.stringify(calls[0].error)"), c.expected);
        // Walks the error object and, for a reset, its config, and requires ordinary properties on
        // both, so a script may change or delete them. The properties inside userInfo are not
        // looked at.
        EXPECT_EQ(eval("var e = calls[0].error; [e].concat(e.config ? [e.config] : []).every(function (o) {"
                       " return Object.keys(o).every(function (k) {"
                       " var d = Object.getOwnPropertyDescriptor(o, k);"
                       " return d.writable && d.enumerable && d.configurable; }); })"),
                  "true");
        EXPECT_EQ(eval("[calls[0].session instanceof Tessel.Sync.Session, calls[0].self === globalThis].join()"),
                  "true,true");
    }
}

TEST_F(SyncErrorCallback, UserInfoFollowsTheMapsOrder)
{
    SyncError error = make_error(make_error_code(sync::ProtocolError::bad_client_file), "Backed up", true,
                                 {{"ORIGINAL_FILE_PATH", "/a"}, {"RECOVERY_FILE_PATH", "/b"}, {"one", "1"},
                                  {"two", "2"}, {"three", "3"}});
    std::string expected;
    // The order of an unordered_map is not specified, so no fixed text could be expected; walking
    // the map itself gives pairs such as one=1, joined by commas like the script's join().
    for (auto& [key, value] : error.user_info)
        expected += (expected.empty() ? "" : ",") + key + "=" + value;
    ErrorFunctor functor(context(), recording_function());
    functor(nullptr, error);
    EXPECT_EQ(eval("var u = calls[0].error.userInfo;"
                   " Object.keys(u).map(function (k) { return k + '=' + u[k]; }).join()"),
              expected);
}

// As a session's error handler the functor sits in a dispatcher of the script
// thread; the Session config getter finds the script's function through both.
TEST_F(SyncErrorCallback, ArrivesOnTheScriptThreadThroughItsDispatcher)
{
    // The code is recorded before the throw, so 101 shows up in codes even though its call fails.
    // The other codes return normally.
    JSObjectRef function = JSValueToObject(
        context(),
        evaluate("codes = []; (function (session, error) {"
                 " codes.push(error.code); if (error.code === 101) throw new Error('callback failed'); })"),
        nullptr);
    SyncSessionErrorHandler handler = ErrorDispatcher(ErrorFunctor(context(), function));

    auto error = [](sync::ProtocolError code) {
        return make_error(make_error_code(code), "from the sync thread", false);
    };
    // join() returns although the script thread is not turning its loop, so a call from another
    // thread is queued without waiting for the script to run.
    std::thread([&] {
        handler(nullptr, error(sync::ProtocolError::bad_syntax));
        handler(nullptr, error(sync::ProtocolError::limits_exceeded));
    }).join();
    EXPECT_EQ(eval("codes.join()"), "");
    pump(1000);
    EXPECT_EQ(eval("codes.join()"), "103,104");

    // On the script thread it has run when the call returns.
    handler(nullptr, error(sync::ProtocolError::connection_closed));
    EXPECT_EQ(eval("codes.join()"), "103,104,100");

    // A throwing callback's exception leaves the delivery as the script's
    // own value; the error queued behind it comes with the next pass.
    std::thread([&] {
        // other_error has code 101, the one the function throws for; unknown_message is 102 and
        // waits behind it.
        handler(nullptr, error(sync::ProtocolError::other_error));
        handler(nullptr, error(sync::ProtocolError::unknown_message));
    }).join();
    try {
        pump(1000);
        ADD_FAILURE() << "the callback's exception did not leave the delivery";
    }
    catch (const jsc::Exception& e) {
        EXPECT_EQ(text(e.value()), "Error: callback failed");
    }
    EXPECT_EQ(eval("codes.join()"), "103,104,100,101");
    pump(1000);
    EXPECT_EQ(eval("codes.join()"), "103,104,100,101,102");

    // target() gives null unless the stored type matches exactly, so these two steps fail if the
    // functor is wrapped in any other way, and the getter's path to the function would be broken
    // as well.
    auto dispatcher = handler.target<ErrorDispatcher>();
    ASSERT_NE(dispatcher, nullptr);
    auto functor = dispatcher->function().target<ErrorFunctor>();
    ASSERT_NE(functor, nullptr);
    EXPECT_TRUE(JSValueIsStrictEqual(context(), functor->callback(), function));
}

class CertificateCheck : public ScriptHost {
protected:
    // Asks from another thread, as the TLS layer would, and turns the script
    // thread's run loop until the answer is there; none after five seconds
    // (the asking thread is then left waiting). A script exception that
    // leaves the delivery is kept in `thrown`.
    std::optional<bool> ask_from_worker(const SSLVerifyCallback& verify, const std::string& pem, int preverify_ok = 1,
                                        int depth = 0, std::chrono::milliseconds before_pumping = 0ms)
    {
        // Owned jointly with the worker, because after a timeout the worker is detached and may
        // still set the value when this call has returned. For the same reason the lambda captures
        // copies, so pem.data() points into the worker's own string.
        auto answer = std::make_shared<std::promise<bool>>();
        auto future = answer->get_future();
        std::thread worker([verify, pem, preverify_ok, depth, answer] {
            answer->set_value(verify("sync.example", 7800, pem.data(), pem.size(), preverify_ok, depth));
        });
        if (before_pumping.count() > 0) {
            // Nothing answers while the script thread does not turn.
            EXPECT_EQ(future.wait_for(before_pumping), std::future_status::timeout);
        }
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (future.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
            try {
                pump(20);
            }
            catch (const jsc::Exception& e) {
                // Catching inside the loop lets the pumping go on, since the answer may still be
                // on its way. A later exception overwrites an earlier one.
                thrown = text(e.value());
            }
        }
        if (future.wait_for(0s) != std::future_status::ready) {
            // Destroying a thread that is still joinable ends the process, so the waiting one has
            // to be let go.
            worker.detach();
            return std::nullopt;
        }
        worker.join();
        return future.get();
    }

    VerifyFunctor make_functor(const std::string& source)
    {
        return VerifyFunctor(context(), JSValueToObject(context(), evaluate(source), nullptr));
    }

    // ask_from_worker does not clear it, so a test that asks again must empty it first to tell a
    // new exception from an old one.
    std::string thrown;
};

TEST_F(CertificateCheck, BlocksTheAskingThreadUntilTheScriptAnswers)
{
    SSLVerifyCallback verify = make_functor("(function (arg) { seen = {arg: arg, self: this}; return 'yes'; })");
    // A zero byte does not end the certificate.
    const std::string pem("-----BEGIN\0CERTIFICATE-----", 27);
    EXPECT_EQ(ask_from_worker(verify, pem, 1, 2, 100ms), std::optional<bool>(true));
    EXPECT_EQ(eval("JSON.stringify(seen.arg)"),
              R"({"serverAddress":"sync.example","serverPort":7800,"pemCertificate":"-----BEGIN\u0000CERTIFICATE-----",)"
              R"("acceptedByOpenSSL":true,"depth":2})");
    // The 27 characters are 10 before the zero, the zero itself and 16 after it, so the length
    // must have come from the size argument and not from a search for a terminator.
    EXPECT_EQ(eval("seen.arg.pemCertificate.length + ' ' + (seen.self === globalThis)"), "27 true");

    ask_from_worker(verify, "PEM", 0, 0);
    EXPECT_EQ(eval("seen.arg.acceptedByOpenSSL + ' ' + seen.arg.depth + ' ' + seen.arg.pemCertificate"),
              "false 0 PEM");
}

TEST_F(CertificateCheck, TheAnswerIsReadAsTheScriptLanguageReadsATruthValue)
{
    struct Case {
        const char* answer;
        bool accepted;
    };
    // Non-empty strings are true whatever they spell, so '0' and 'false' accept the certificate,
    // as do an empty object and an empty array.
    const std::vector<Case> cases = {
        {"'yes'", true},   {"'0'", true},   {"'false'", true}, {"({})", true},  {"[]", true},
        {"1", true},       {"true", true},  {"undefined", false}, {"null", false}, {"false", false},
        {"0", false},      {"-0", false},   {"NaN", false},    {"''", false},
    };
    SSLVerifyCallback verify = make_functor("(function () { return answer; })");
    for (auto& c : cases) {
        SCOPED_TRACE(c.answer);
        evaluate(std::string("answer = ") + c.answer);
        EXPECT_EQ(ask_from_worker(verify, "PEM"), std::optional<bool>(c.accepted));
        // Asked on the script thread itself, it answers within the call.
        EXPECT_EQ(verify("sync.example", 7800, "PEM", 3, 1, 0), c.accepted);
    }
    SSLVerifyCallback silent = make_functor("(function () {})");
    EXPECT_EQ(ask_from_worker(silent, "PEM"), std::optional<bool>(false));
}

// The asking thread gets "no" instead of waiting for ever, and the script's
// exception still leaves the delivery.
TEST_F(CertificateCheck, AThrowingFunctionRejects)
{
    SSLVerifyCallback verify = make_functor("(function () { throw new Error('no trust'); })");
    EXPECT_EQ(ask_from_worker(verify, "PEM"), std::optional<bool>(false));
    // Rejection and exception are two separate outcomes: the worker gets false, while the
    // exception comes out of pump and is caught in ask_from_worker.
    EXPECT_EQ(thrown, "Error: no trust");

    thrown.clear();
    EXPECT_FALSE(verify("sync.example", 7800, "PEM", 3, 1, 0));
}

// Each copy that asks gets its own answer, also when copies wait at once.
TEST_F(CertificateCheck, CopiesAskingAtOnceEachGetTheirOwnAnswer)
{
    // The depth marks each asker: 1 is accepted and 2 refused, so an answer that went to a copy of
    // the other depth would show.
    SSLVerifyCallback verify = make_functor("(function (arg) { return arg.depth === 1; })");
    std::vector<std::future<bool>> answers;
    std::vector<std::thread> askers;
    for (int depth : {1, 2, 1, 2}) {
        auto answer = std::make_shared<std::promise<bool>>();
        answers.push_back(answer->get_future());
        askers.emplace_back([verify, depth, answer] {
            answer->set_value(verify("sync.example", 7800, "PEM", 3, 1, depth));
        });
    }
    // All wait at once before the script thread turns.
    std::this_thread::sleep_for(50ms);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    auto all_answered = [&] {
        for (auto& answer : answers)
            if (answer.wait_for(0s) != std::future_status::ready)
                return false;
        return true;
    };
    while (!all_answered() && std::chrono::steady_clock::now() < deadline)
        pump(20);
    // Some askers may have finished, but each thread must be joined or detached before the vector
    // goes, and joining one that still waits would block for ever.
    if (!all_answered()) {
        for (auto& asker : askers)
            asker.detach();
        FAIL() << "an asking thread was left waiting";
    }
    for (auto& asker : askers)
        asker.join();
    std::vector<bool> got;
    for (auto& answer : answers)
        got.push_back(answer.get());
    // answers keeps the order of the askers, not the order in which they were served: depths 1, 2,
    // 1, 2 give true, false, true, false.
    EXPECT_EQ(got, (std::vector<bool>{true, false, true, false}));
}

} // namespace
