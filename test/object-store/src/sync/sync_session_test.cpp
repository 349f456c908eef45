/*
 * Checks the `SyncSession` state machine and its error handling through a fake client that records
 * the calls made on its handles. Tests open a session through the manager, feed it tokens, errors
 * and completions, and compare its state, the recorded lines and the answers to callbacks. Two
 * kinds of pointer matter: the one from `get_session` is an outside reference whose loss closes
 * the session by its stop policy, while the one from `bound_session.lock()` merely keeps the
 * object alive. The sessions share one path, so a loop must log its session out before the next
 * round, or it would get the old one back.
 */
#include <support/sync_fixture.hpp>

#include <sync/impl/sync_metadata.hpp>
#include <sync/sync_file.hpp>

#include <tessel/sync/protocol.hpp>
#include <tessel/util/basic_system_errors.hpp>
#include <tessel/util/file.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace tessel;
using State = SyncSession::PublicState;
using Lines = std::vector<std::string>;

namespace {

const std::string server_url = "tessel://sync.test/~/items";

std::error_code protocol_error(sync::ProtocolError e)
{
    return sync::make_error_code(e);
}

// Adds ways to open a session on the fixture's path and to bring it into a chosen state. The error
// tests below derive from it and reuse them.
class SyncSessionTest : public test::SyncFixture {
protected:
    // A session of a logged-in user, held from outside, waiting for a token.
    std::shared_ptr<SyncSession> open(SessionStopPolicy policy = SessionStopPolicy::after_upload)
    {
        return open_with(make_config(make_user(), policy));
    }
    std::shared_ptr<SyncSession> open_with(const SyncConfig& config)
    {
        // If the path already has a registered session, that one is returned and `config` is not
        // applied to it.
        return SyncManager::shared().get_session(file_path(), config);
    }

    // Puts `session` into `state` from waiting for a token; for `Dying` the
    // external reference is dropped, so `session` must be a plain pointer.
    void drive_to(const std::shared_ptr<SyncSession>& session, std::shared_ptr<SyncSession>& external, State state)
    {
        // A failed assertion ends this helper and not the test that called it, so the caller's own
        // state checks still run.
        ASSERT_EQ(session->state(), State::WaitingForAccessToken);
        if (state == State::WaitingForAccessToken)
            return;
        if (state == State::Inactive) {
            session->log_out();
            return;
        }
        // Token and URL together make a handle and bind it, so the session is active here. `Dying`
        // is then reached by dropping the outside reference, which needs the `after_upload` policy
        // that `open` uses by default.
        session->update_access_token("t1", server_url);
        if (state == State::Dying)
            external.reset();
        ASSERT_EQ(session->state(), state);
    }

    // The code that waits receive when a session goes inactive or a handle is abandoned.
    std::error_code aborted() const
    {
        return util::error::make_error_code(util::error::operation_aborted);
    }
};

// Every operation in every state: the state it leaves, what reaches the
// client handle, and whether the bind handler is asked for a token.
TEST_F(SyncSessionTest, StateTable)
{
    // One row of the table. `handle_calls` and `bind_requests` count from just before the
    // operation, so what it took to reach `from` is not part of them.
    struct Cell {
        State from;
        const char* operation;
        State to;
        Lines handle_calls;
        int bind_requests;
    };
    using S = State;
    // Two rows for the same operation show how the state decides. A token for a waiting session
    // makes and binds a handle ("make", "bind ... t2"), while for an active one it goes to the
    // existing handle ("refresh t2", "cancel_reconnect_delay"). An expired token asks for a new
    // one only from `Active`.
    const Cell cells[] = {
        {S::WaitingForAccessToken, "refresh_access_token", S::Active, {"make", "bind " + server_url + " t2"}, 0},
        {S::WaitingForAccessToken, "access_token_expired", S::WaitingForAccessToken, {}, 0},
        {S::WaitingForAccessToken, "nonsync_transact_notify", S::WaitingForAccessToken, {}, 0},
        {S::WaitingForAccessToken, "revive_if_needed", S::WaitingForAccessToken, {}, 0},
        {S::WaitingForAccessToken, "handle_reconnect", S::WaitingForAccessToken, {}, 1},
        {S::WaitingForAccessToken, "log_out", S::Inactive, {}, 0},
        {S::WaitingForAccessToken, "close", S::WaitingForAccessToken, {}, 0},
        {S::WaitingForAccessToken, "handle_error", S::WaitingForAccessToken, {}, 0},
        {S::WaitingForAccessToken, "wait_for_completion", S::WaitingForAccessToken, {}, 0},
        {S::WaitingForAccessToken, "override_server", S::WaitingForAccessToken, {}, 0},

        {S::Active, "refresh_access_token", S::Active, {"refresh t2", "cancel_reconnect_delay"}, 0},
        {S::Active, "access_token_expired", S::WaitingForAccessToken, {}, 1},
        {S::Active, "nonsync_transact_notify", S::Active, {"notify 7"}, 0},
        {S::Active, "revive_if_needed", S::Active, {}, 0},
        {S::Active, "handle_reconnect", S::Active, {"cancel_reconnect_delay"}, 0},
        {S::Active, "log_out", S::Inactive, {"destroy"}, 0},
        {S::Active, "close", S::Dying, {"wait upload"}, 0},
        {S::Active, "handle_error", S::Active, {}, 0},
        {S::Active, "wait_for_completion", S::Active, {"wait upload"}, 0},
        {S::Active, "override_server", S::Active, {"override other.test:7"}, 0},

        {S::Dying, "refresh_access_token", S::Dying, {}, 0},
        {S::Dying, "access_token_expired", S::Dying, {}, 0},
        {S::Dying, "nonsync_transact_notify", S::Dying, {}, 0},
        {S::Dying, "revive_if_needed", S::Active, {}, 0},
        {S::Dying, "handle_reconnect", S::Dying, {}, 0},
        {S::Dying, "log_out", S::Inactive, {"destroy"}, 0},
        {S::Dying, "close", S::Dying, {}, 0},
        {S::Dying, "handle_error", S::Dying, {}, 0},
        {S::Dying, "fatal_error", S::Inactive, {"destroy"}, 0},
        {S::Dying, "wait_for_completion", S::Dying, {"wait upload"}, 0},
        {S::Dying, "override_server", S::Dying, {"override other.test:7"}, 0},

        {S::Inactive, "refresh_access_token", S::Inactive, {}, 0},
        {S::Inactive, "access_token_expired", S::Inactive, {}, 0},
        {S::Inactive, "nonsync_transact_notify", S::Inactive, {}, 0},
        {S::Inactive, "revive_if_needed", S::WaitingForAccessToken, {}, 1},
        {S::Inactive, "handle_reconnect", S::Inactive, {}, 0},
        {S::Inactive, "log_out", S::Inactive, {}, 0},
        {S::Inactive, "handle_error", S::Inactive, {}, 0},
        {S::Inactive, "wait_for_completion", S::Inactive, {}, 0},
        {S::Inactive, "override_server", S::Inactive, {}, 0},
    };

    for (const auto& cell : cells) {
        // Names the row in failure messages, since the rows run through the same assertions.
        SCOPED_TRACE(std::string(cell.operation) + " from state " + std::to_string(int(cell.from)));
        auto external = open();
        // Kept beside `external` so that the object survives the `close` rows and its state can
        // still be read.
        auto session = bound_session.lock();
        ASSERT_TRUE(session);
        drive_to(session, external, cell.from);
        // Taken after `drive_to`, because reaching `Active` already logs "make" and "bind" for
        // "t1", and those lines must not be counted.
        const std::size_t lines_before = log->size();
        const int binds_before = bind_count();
        // Empties the collected errors, so the count after the operation covers this row alone.
        take_errors();

        // Made a `std::string` so that `==` compares the text. Comparing two `const char*` would
        // compare addresses.
        const std::string op = cell.operation;
        if (op == "refresh_access_token")
            session->update_access_token("t2", server_url);
        else if (op == "access_token_expired")
            session->handle_error(SyncError(protocol_error(sync::ProtocolError::token_expired), "expired", false));
        else if (op == "nonsync_transact_notify")
            session->nonsync_transact_notify(7);
        else if (op == "revive_if_needed")
            session->revive_if_needed();
        else if (op == "handle_reconnect")
            session->handle_reconnect();
        else if (op == "log_out")
            session->log_out();
        else if (op == "close")
            external.reset();
        else if (op == "handle_error" || op == "fatal_error")
            session->handle_error(SyncError(sync::make_error_code(sync::Client::Error::bad_syntax), "client",
                                            op == "fatal_error"));
        else if (op == "wait_for_completion")
            session->wait_for_upload_completion([](std::error_code) {});
        else if (op == "override_server")
            session->override_server("other.test", 7);

        EXPECT_EQ(session->state(), cell.to);
        EXPECT_EQ(log->lines_since(lines_before), cell.handle_calls);
        EXPECT_EQ(bind_count() - binds_before, cell.bind_requests);
        // While dying, no error reaches the handler.
        if (op == "handle_error") {
            EXPECT_EQ(take_errors().size(), cell.from == S::Dying ? 0u : 1u);
        }

        // Dropping the outside reference and logging out unregisters the session, so the next
        // row's `open` builds a new one that waits for a token.
        external.reset();
        session->log_out();
        session.reset();
        ASSERT_FALSE(SyncManager::shared().has_existing_sessions());
    }
}

TEST_F(SyncSessionTest, TokensAndTheServerUrl)
{
    // With the `never` policy no close interferes, so the changes of state come from the tokens
    // and the logout.
    auto session = open(SessionStopPolicy::never);
    // A token without any URL is dropped.
    session->update_access_token("lost");
    // A handle cannot be bound without a URL, so the session goes on waiting and no handle is
    // made.
    EXPECT_EQ(session->state(), State::WaitingForAccessToken);
    EXPECT_EQ(log->handle_count(), 0u);

    // A URL the client refuses is not kept for later binds.
    log->fail_next_bind();
    // The refusal surfaces as an exception from `update_access_token`, and the session stays ready
    // for another attempt.
    EXPECT_THROW(session->update_access_token("t0", std::string("bad url")), std::runtime_error);
    EXPECT_EQ(session->state(), State::WaitingForAccessToken);

    session->update_access_token("t1", server_url);
    // Binding with `server_url` shows that "bad url" was not remembered as the first URL.
    EXPECT_EQ(log->lines().back(), "bind " + server_url + " t1");
    // The first URL serves the binds of later handles; later URLs are ignored.
    session->log_out();
    // Reviving a logged-out session puts it back to waiting, so the next token has to make a new
    // handle.
    session->revive_if_needed();
    session->update_access_token("t2", std::string("tessel://elsewhere.test/x"));
    EXPECT_EQ(log->lines().back(), "bind " + server_url + " t2");
    session->update_access_token("t3");
    // The session is active now, so the token reaches the existing handle without a URL. The last
    // two lines of the log are the whole effect.
    EXPECT_EQ(log->lines_since(log->size() - 2), (Lines{"refresh t3", "cancel_reconnect_delay"}));
}

TEST_F(SyncSessionTest, WhatWaitsForTheTokenIsDoneAfterBinding)
{
    // Commits reach the handle once, as the last version, and a stored
    // override before them.
    auto session = open();
    // Two commits while waiting are remembered as one version: after 3 and 5, the handle hears
    // "notify 5" alone.
    session->nonsync_transact_notify(3);
    session->nonsync_transact_notify(5);
    session->override_server("other.test", 9);
    const std::size_t before = log->size();
    session->update_access_token("t", server_url);
    // The order is part of the check: the handle must be bound before the override, and the
    // override must come before the commit.
    EXPECT_EQ(log->lines_since(before),
              (Lines{"make", "bind " + server_url + " t", "override other.test:9", "notify 5"}));
    session->log_out();
    session.reset();

    // A close while waiting is done after binding, by the stop policy.
    struct Case {
        // `after_close` is the state once the reference is gone without a token, `after_bind` the
        // state once a token arrives later.
        SessionStopPolicy policy;
        State after_close;
        State after_bind;
    };
    // For `after_upload` the close is put off: the session stays waiting, and binding takes it
    // straight to `Dying`. For `immediately` there is nothing to wait for, and the late token is
    // ignored. For `never` the token makes it active as if nobody had left.
    for (auto c : {Case{SessionStopPolicy::after_upload, State::WaitingForAccessToken, State::Dying},
                   Case{SessionStopPolicy::immediately, State::Inactive, State::Inactive},
                   Case{SessionStopPolicy::never, State::WaitingForAccessToken, State::Active}}) {
        SCOPED_TRACE(int(c.policy));
        auto external = open(c.policy);
        auto raw = bound_session.lock();
        external.reset();
        EXPECT_EQ(raw->state(), c.after_close);
        raw->update_access_token("t", server_url);
        EXPECT_EQ(raw->state(), c.after_bind);
        // Ends the session, since the next case opens the same path with another policy.
        raw->log_out();
    }
}

TEST_F(SyncSessionTest, ARevivedDyingSessionKeepsItsHandle)
{
    auto external = open();
    auto session = bound_session.lock();
    session->update_access_token("t", server_url);
    external.reset();
    ASSERT_EQ(session->state(), State::Dying);
    // Remembered so that the checks after the revival can tell a kept handle from a new one.
    auto handle = log->last_handle();
    // Asking the manager for the path revives the dying session and gives it an outside reference
    // again.
    external = SyncManager::shared().get_session(file_path(), make_config(make_user()));
    EXPECT_EQ(session->state(), State::Active);
    EXPECT_EQ(log->last_handle(), handle);
    EXPECT_FALSE(handle->destroyed);
    // The upload completion of the earlier death does not end it.
    log->complete_waits(handle, true);
    EXPECT_EQ(session->state(), State::Active);

    // A second death ends with its own upload completion.
    external.reset();
    ASSERT_EQ(session->state(), State::Dying);
    // This time the wait belongs to the present death, so its completion destroys the handle and
    // ends the session.
    log->complete_waits(handle, true);
    EXPECT_EQ(session->state(), State::Inactive);
    EXPECT_TRUE(handle->destroyed);
}

TEST_F(SyncSessionTest, WaitsQueueUntilActiveAndInactiveCancelsThem)
{
    auto session = open(SessionStopPolicy::never);
    std::vector<std::string> answers;
    // Makes a callback that notes its name with "ok" or the error value. The name is captured by
    // value, because the inner function outlives this call, and `answers` by reference, because
    // the test reads it.
    auto record = [&](const char* name) {
        return [&answers, name](std::error_code error) {
            answers.push_back(std::string(name) + ":" + (error ? std::to_string(error.value()) : "ok"));
        };
    };
    session->wait_for_download_completion(record("d1"));
    session->wait_for_upload_completion(record("u1"));
    session->wait_for_download_completion(record("d2"));
    EXPECT_EQ(log->handle_count(), 0u);

    session->update_access_token("t", server_url);
    auto handle = log->last_handle();
    // Three callbacks were queued, but the two downloads share one wait on the handle, so the
    // handle sees one for each direction.
    ASSERT_EQ(handle->waits.size(), 2u); // one handle wait per direction
    log->complete_waits(handle, false);
    // One completion answers both downloads in the order they were added, and "u1" goes on
    // waiting.
    EXPECT_EQ(answers, (Lines{"d1:ok", "d2:ok"}));

    // Inactive: the connection change is reported, the waits get ECANCELED
    // (downloads first) and the session unregisters.
    std::vector<std::pair<int, int>> changes;
    session->register_connection_change_callback([&](auto old_state, auto new_state) {
        changes.emplace_back(int(old_state), int(new_state));
    });
    // The number is the value of the connection state: 2 is `connected` and 0 is `disconnected`,
    // as the pair {2, 0} below shows.
    log->report_connection(handle, 2);
    session->wait_for_download_completion(record("d3"));
    // Drops the earlier answers and the change to `connected`, so the checks below see what the
    // logout causes.
    answers.clear();
    changes.clear();
    auto raw = bound_session.lock();
    // The `never` policy keeps the session active without an outside reference, so the logout
    // through `raw` is what ends it.
    session.reset();
    raw->log_out();
    // 125 is the value of `ECANCELED` on Linux. "d3" was added after "u1" but is answered first,
    // as downloads go before uploads.
    EXPECT_EQ(answers, (Lines{"d3:125", "u1:125"}));
    EXPECT_EQ(aborted(), std::error_code(ECANCELED, util::error::basic_system_error_category()));
    EXPECT_EQ(changes, (std::vector<std::pair<int, int>>{{2, 0}}));
    EXPECT_EQ(raw->connection_state(), SyncSession::ConnectionState::disconnected);
    EXPECT_FALSE(SyncManager::shared().get_existing_active_session(file_path()));
}

// The client answers the waits of a handle it abandons with ECANCELED; by
// then the session has answered them itself, and the waits of its next
// handle must not be taken for them.
TEST_F(SyncSessionTest, AnAbandonedHandleDoesNotAnswerTheNextHandlesWaits)
{
    auto session = open();
    session->update_access_token("t", server_url);
    auto first = log->last_handle();
    int first_answers = 0;
    session->wait_for_download_completion([&](std::error_code) {
        ++first_answers;
    });
    session->log_out();
    // The logout itself has answered the wait, before the client says anything about the handle.
    EXPECT_EQ(first_answers, 1);

    session->revive_if_needed();
    std::error_code answer;
    int answers = 0;
    session->wait_for_download_completion([&](std::error_code e) {
        answer = e;
        ++answers;
    });
    // The late answer for the first handle arrives while the second wait is still queued. If the
    // session did not tell handles apart, that wait would end here with an error.
    log->complete_waits(first, false, aborted());
    EXPECT_EQ(answers, 0);
    session->update_access_token("t", server_url);
    log->complete_waits(log->last_handle(), false);
    EXPECT_EQ(answers, 1);
    // An empty code means success, so the second wait got the answer of its own handle and not the
    // earlier cancellation.
    EXPECT_FALSE(answer);
    session->log_out();
}

TEST_F(SyncSessionTest, ConnectionCallbacksAddedOrRemovedWhileCalled)
{
    auto session = open();
    session->update_access_token("t", server_url);
    auto handle = log->last_handle();
    std::vector<std::string> calls;
    // Declared ahead of the registration because the callback uses it by reference. It holds the
    // token by the time a change is reported.
    std::uint64_t self_removing = 0;
    std::uint64_t added_late = 0;
    self_removing = session->register_connection_change_callback([&](auto, auto) {
        calls.push_back("a");
        session->unregister_connection_change_callback(self_removing);
        added_late = session->register_connection_change_callback([&](auto, auto) {
            calls.push_back("late");
        });
    });
    // Tokens count up from zero in order of registration: this callback has 0, "b" gets 1 and the
    // one added during the first report gets 2.
    EXPECT_EQ(self_removing, 0u);
    session->register_connection_change_callback([&](auto, auto) {
        calls.push_back("b");
    });
    log->report_connection(handle, 1);
    // Removing itself does not skip the next; the one added meanwhile waits
    // for the next change.
    EXPECT_EQ(calls, (Lines{"a", "b"}));
    calls.clear();
    log->report_connection(handle, 1); // equal states are reported too
    // "a" has removed itself, and "late", registered during the previous report, now takes part
    // after "b".
    EXPECT_EQ(calls, (Lines{"b", "late"}));
    EXPECT_EQ(added_late, 2u);
    // Removing a token that was never given out has no effect, as the remaining callback still
    // runs below.
    session->unregister_connection_change_callback(99);
    session->unregister_connection_change_callback(added_late);
    calls.clear();
    log->report_connection(handle, 2);
    EXPECT_EQ(calls, (Lines{"b"}));
    EXPECT_EQ(session->connection_state(), SyncSession::ConnectionState::connected);
    session->log_out();
}

TEST_F(SyncSessionTest, TheLastExternalReferenceClosesByStopPolicy)
{
    for (auto [policy, expected] : {std::pair{SessionStopPolicy::immediately, State::Inactive},
                                    std::pair{SessionStopPolicy::after_upload, State::Dying},
                                    std::pair{SessionStopPolicy::never, State::Active}}) {
        auto first = open(policy);
        // A second outside reference to the same session. With two of them, the close must wait
        // until both are gone.
        auto second = SyncManager::shared().get_session(file_path(), make_config(make_user(), policy));
        auto raw = bound_session.lock();
        raw->update_access_token("t", server_url);
        first.reset();
        EXPECT_EQ(raw->state(), State::Active);
        second.reset();
        EXPECT_EQ(raw->state(), expected);
        // Holds for the `never` case too, where the state is still `Active`: the lookup also asks
        // for an outside reference.
        EXPECT_FALSE(SyncManager::shared().get_existing_active_session(file_path()));
        raw->log_out();
    }
}

// A session the manager already forgot (it went inactive while only a
// callback held it) may be revived and go inactive again: it neither trips
// the manager's check nor removes the newer session of its path.
TEST_F(SyncSessionTest, AForgottenSessionGoingInactiveAgainLeavesTheNewerOne)
{
    auto external = open(SessionStopPolicy::never);
    auto raw = bound_session.lock();
    raw->update_access_token("t", server_url);
    external.reset();
    // The outside reference is already gone, so going inactive makes the manager forget the
    // session while `raw` keeps the object alive.
    raw->log_out();
    EXPECT_FALSE(SyncManager::shared().has_existing_sessions());

    auto newer = SyncManager::shared().get_session(file_path(), make_config(make_user()));
    auto newer_raw = bound_session.lock();
    // Unequal pointers prove that the path now belongs to a second session. Without that, the rest
    // of the test would show nothing.
    ASSERT_NE(newer_raw, raw);
    newer.reset(); // registered, without an outside reference

    // The forgotten session goes from inactive to waiting and back, and so reports itself inactive
    // a second time for a path that now belongs to another.
    raw->revive_if_needed();
    raw->log_out();
    auto again = SyncManager::shared().get_session(file_path(), make_config(make_user()));
    // Getting the newer object back shows that it is still registered. Had the path's entry been
    // erased, a third session would have been made.
    EXPECT_EQ(again.get(), newer_raw.get());
    again->log_out();
}

// --- Error dispatch ---

class SyncSessionErrorTest : public SyncSessionTest {
protected:
    // Opens a metadata database without encryption, since the file actions that the errors cause
    // are stored there and read back by `recorded_action`.
    void SetUp() override
    {
        log = test::install_fake_sync_client();
        configure(SyncClientConfig::MetadataMode::NoEncryption);
    }

    // Returns the action stored for the fixture's path, or nothing when there is no row.
    // `new_name` is written only when a row exists, so a caller should pass an empty string to
    // tell the cases apart.
    util::Optional<SyncFileActionMetadata::Action> recorded_action(std::string* new_name = nullptr)
    {
        util::Optional<SyncFileActionMetadata::Action> action;
        SyncManager::shared().perform_metadata_update([&](const SyncMetadataManager& manager) {
            if (auto row = manager.get_file_action_metadata(file_path())) {
                action = row->action();
                // A delete action has no new name, which is passed on as an empty string.
                if (new_name)
                    *new_name = row->new_name().value_or("");
            }
        });
        return action;
    }
};

TEST_F(SyncSessionErrorTest, DispatchByCategoryAndCode)
{
    using PE = sync::ProtocolError;
    using A = SyncFileActionMetadata::Action;
    // The generic category belongs to neither the protocol nor the client, so the session cannot
    // recognize the code, whatever its number.
    const std::error_code unknown_category(7, std::generic_category());
    // One error and its effects. `waits_cancelled` is whether the pending download wait ends, and
    // `handler_called` whether the user's error handler hears of it.
    struct Case {
        std::error_code code;
        bool fatal;
        ClientResyncMode mode;
        State state;
        util::Optional<A> action;
        Lines user_info_keys;
        bool waits_cancelled;
        bool handler_called;
    };
    const auto recover = ClientResyncMode::recover;
    const auto manual = ClientResyncMode::manual;
    const Lines original{"ORIGINAL_FILE_PATH"};
    const Lines both{"ORIGINAL_FILE_PATH", "RECOVERY_FILE_PATH"};
    // The fatal flag does not decide alone. A fatal `connection_closed` changes nothing, a
    // non-fatal `user_blacklisted` still ends the session, and `bad_changeset` cancels the waits
    // only when fatal. `diverging_histories` and `client_file_expired` use the manual mode,
    // because with an automatic mode they would start a client reset and record no action.
    const Case cases[] = {
        {protocol_error(PE::connection_closed), true, recover, State::Active, util::none, {}, false, false},
        {protocol_error(PE::other_error), true, recover, State::Active, util::none, {}, false, false},
        {protocol_error(PE::session_closed), true, recover, State::Active, util::none, {}, false, false},
        {protocol_error(PE::other_session_error), true, recover, State::Active, util::none, {}, false, false},
        {protocol_error(PE::superseded), true, recover, State::Active, util::none, {}, false, false},
        {protocol_error(PE::token_expired), true, recover, State::WaitingForAccessToken, util::none, {}, false, false},
        {protocol_error(PE::bad_authentication), false, recover, State::Active, util::none, {}, true, true},
        {protocol_error(PE::permission_denied), true, recover, State::Inactive, A::Delete, original, true, true},
        {protocol_error(PE::bad_origin_file_ident), true, recover, State::Inactive, A::BackUpThenDelete, both, true,
         true},
        {protocol_error(PE::user_blacklisted), false, recover, State::Inactive, A::BackUpThenDelete, both, true,
         true},
        {protocol_error(PE::diverging_histories), true, manual, State::Inactive, A::BackUpThenDelete, both, true,
         true},
        {protocol_error(PE::client_file_expired), true, manual, State::Inactive, A::BackUpThenDelete, both, true,
         true},
        {protocol_error(PE::bad_changeset), true, recover, State::Active, util::none, {}, true, true},
        {protocol_error(PE::bad_changeset), false, recover, State::Active, util::none, {}, false, true},
        {sync::make_error_code(sync::Client::Error::connection_closed), true, recover, State::Active, util::none,
         {}, false, false},
        {sync::make_error_code(sync::Client::Error::pong_timeout), true, recover, State::Active, util::none, {},
         false, false},
        {sync::make_error_code(sync::Client::Error::bad_syntax), true, recover, State::Active, util::none, {}, true,
         true},
        {unknown_category, false, recover, State::Active, util::none, {}, false, true},
        {unknown_category, true, recover, State::Active, util::none, {}, true, true},
    };
    int file_number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code.message() + (c.fatal ? " (fatal)" : ""));
        // A new user for each case, because `bad_authentication` leaves its user in the `Error`
        // state, which would spoil the cases after it.
        auto user = make_user("user" + std::to_string(++file_number));
        auto config = make_config(user);
        config.client_resync_mode = c.mode;
        auto session = open_with(config);
        session->update_access_token("t", server_url);
        std::error_code wait_answer;
        bool waited = false;
        session->wait_for_download_completion([&](std::error_code e) {
            waited = true;
            wait_answer = e;
        });
        // Counted after the session is open, so the request for its first token is left out and
        // the difference is what the error caused.
        const int binds = bind_count();
        take_errors();

        session->handle_error(SyncError(c.code, "injected", c.fatal));

        EXPECT_EQ(session->state(), c.state);
        std::string new_name;
        EXPECT_EQ(recorded_action(&new_name), c.action);
        auto errors = take_errors();
        // Ends the test on a wrong count, because `errors[0]` is read next.
        ASSERT_EQ(errors.size(), c.handler_called ? 1u : 0u);
        if (c.handler_called) {
            Lines keys;
            for (const char* key : {"ORIGINAL_FILE_PATH", "RECOVERY_FILE_PATH"}) {
                if (errors[0].user_info.count(key))
                    keys.push_back(key);
            }
            // The keys are collected in a fixed order, so one comparison covers both presence and
            // absence: a deletion gives the original path alone, a backup gives both.
            EXPECT_EQ(keys, c.user_info_keys);
            if (!c.user_info_keys.empty()) {
                EXPECT_EQ(errors[0].user_info["ORIGINAL_FILE_PATH"], file_path());
            }
            if (c.user_info_keys.size() == 2) {
                // The path told to the handler must equal the one in the stored row, or the user
                // would look for the copy in the wrong place.
                EXPECT_EQ(errors[0].user_info["RECOVERY_FILE_PATH"], new_name);
                EXPECT_NE(new_name.find("/recovered_tessel-"), std::string::npos) << new_name;
            }
            EXPECT_EQ(errors[0].is_unrecognized_by_client, c.code == unknown_category);
        }
        // Waits end with the error's code; going inactive ends them with
        // ECANCELED instead.
        if (c.state == State::Inactive) {
            EXPECT_EQ(wait_answer, aborted());
        }
        else if (c.waits_cancelled) {
            EXPECT_EQ(wait_answer, c.code);
        }
        else {
            // The answer is left pending on purpose. The logout below ends it, while `waited` and
            // `wait_answer` are still in scope.
            EXPECT_FALSE(waited);
        }
        EXPECT_EQ(user->state(), c.code == protocol_error(PE::bad_authentication) ? SyncUser::State::Error
                                                                                  : SyncUser::State::Active);
        EXPECT_EQ(bind_count() - binds, c.code == protocol_error(PE::token_expired) ? 1 : 0);

        session->log_out();
        session.reset();
        SyncManager::shared().perform_metadata_update([&](const SyncMetadataManager& manager) {
            // The cases share one path, so a row left behind would be taken for the next case's
            // action.
            if (auto row = manager.get_file_action_metadata(file_path()))
                row->remove();
        });
    }
}

TEST_F(SyncSessionErrorTest, NonFatalErrorsCancelWaitsWhenConfigured)
{
    auto config = make_config(make_user());
    // Without this setting a non-fatal error leaves the waits alone, as the non-fatal
    // `bad_changeset` row in the table above shows.
    config.cancel_waits_on_nonfatal_error = true;
    auto session = open_with(config);
    session->update_access_token("t", server_url);
    std::error_code answer;
    session->wait_for_upload_completion([&](std::error_code e) {
        answer = e;
    });
    const auto code = sync::make_error_code(sync::Client::Error::bad_changeset);
    session->handle_error(SyncError(code, "x", false));
    EXPECT_EQ(answer, code);
    // Cancelling the waits does not end the session, and the handler is still told of the error.
    EXPECT_EQ(session->state(), State::Active);
    EXPECT_EQ(take_errors().size(), 1u);
    session->log_out();
}

// An automatic reset keeps every wait for the next handle, which is made for
// the reset, and calls no handler. A wait added while the reset had released
// the session's lock is kept too.
TEST_F(SyncSessionErrorTest, AutomaticClientResetKeepsTheWaits)
{
    for (auto mode : {ClientResyncMode::recover, ClientResyncMode::discard}) {
        SCOPED_TRACE(int(mode));
        auto config = make_config(make_user());
        config.client_resync_mode = mode;
        auto session = open_with(config);
        session->update_access_token("t", server_url);
        auto old_handle = log->last_handle();
        // An ordinary handle is made without a reset configuration, which gives the later checks
        // something to differ from.
        EXPECT_FALSE(old_handle->config.client_reset_config);
        // The session has to be connected first. Otherwise going inactive would report no change
        // to `disconnected`, and the callback below would not add its wait.
        log->report_connection(old_handle, 2);
        Lines answers;
        session->wait_for_upload_completion([&](std::error_code e) {
            answers.push_back("before:" + std::to_string(e.value()));
        });
        // Runs while the session is entering `Inactive`, with its lock released.
        auto token = session->register_connection_change_callback([&](auto, auto new_state) {
            // Reacts to the disconnect alone, so exactly one "gap" wait is added during the reset.
            if (new_state == SyncSession::ConnectionState::disconnected)
                session->wait_for_upload_completion([&](std::error_code e) {
                    answers.push_back("gap:" + std::to_string(e.value()));
                });
        });
        const int binds = bind_count();

        session->handle_error(SyncError(protocol_error(sync::ProtocolError::diverging_histories), "reset", true));
        // Removed before the later logouts, so that no further disconnect can add another "gap"
        // wait.
        session->unregister_connection_change_callback(token);

        EXPECT_EQ(session->state(), State::WaitingForAccessToken);
        // The session has passed through `Inactive` and returned to waiting by itself, asking for
        // one new token.
        EXPECT_EQ(bind_count() - binds, 1);
        EXPECT_TRUE(take_errors().empty());
        // The reset replaces the backup, so no file action may be left behind to remove the file
        // at the next start.
        EXPECT_FALSE(recorded_action());
        EXPECT_TRUE(old_handle->destroyed);
        // The abandoned handle's answer is void.
        log->complete_waits(old_handle, true, aborted());
        // Both waits are still open: neither passing through `Inactive` nor the old handle's
        // cancellation has answered them.
        EXPECT_TRUE(answers.empty());

        // No URL is needed, since the one given before the reset is kept for later handles.
        session->update_access_token("t2");
        auto handle = log->last_handle();
        ASSERT_NE(handle, old_handle);
        ASSERT_TRUE(handle->config.client_reset_config);
        EXPECT_EQ(handle->config.client_reset_config->metadata_dir, file_path() + ".resync");
        EXPECT_EQ(handle->config.client_reset_config->recover_local_changes, mode == ClientResyncMode::recover);
        EXPECT_TRUE(handle->config.client_reset_config->require_recent_state_tessel);
        // The directory named in the reset configuration exists by the time the handle has been
        // made.
        EXPECT_TRUE(util::File::exists(file_path() + ".resync"));
        log->complete_waits(handle, true);
        EXPECT_EQ(answers.size(), 2u);
        // Looks for each answer on its own, so the order of the two waits is left open. The value
        // 0 means they succeeded.
        EXPECT_NE(std::find(answers.begin(), answers.end(), "gap:0"), answers.end());
        EXPECT_NE(std::find(answers.begin(), answers.end(), "before:0"), answers.end());

        // Every later handle of the session is made for a reset as well.
        session->log_out();
        session->revive_if_needed();
        session->update_access_token("t3");
        EXPECT_TRUE(log->last_handle()->config.client_reset_config);
        session->log_out();
    }
}

// With no place for the copy, nothing is recorded (no deletion without a
// backup); the session still goes inactive and the handler hears of the
// error, without a recovery path.
TEST_F(SyncSessionErrorTest, NoRecoveryPathRecordsNothing)
{
    auto config = make_config(make_user());
    // A relative name, taken to lie below the base sync directory, which is where the next lines
    // put the obstacle.
    config.recovery_directory = std::string("blocked");
    // A file where the recovery directory would be.
    const std::string blocked = SyncFileManager(dir.path()).get_base_sync_directory() + "blocked";
    std::ofstream(blocked) << "x";
    auto session = open_with(config);
    session->update_access_token("t", server_url);
    // A fatal `bad_client_file` normally calls for a backup followed by deletion, and here there
    // is nowhere to put the backup.
    session->handle_error(SyncError(protocol_error(sync::ProtocolError::bad_client_file), "gone", true));
    EXPECT_EQ(session->state(), State::Inactive);
    // A stored deletion would destroy the user's file at the next start with no copy left, so the
    // absence of a row is the main point here.
    EXPECT_FALSE(recorded_action());
    auto errors = take_errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].user_info.count("ORIGINAL_FILE_PATH"), 1u);
    // The key is left out altogether and not set to an empty string, so a handler can test for its
    // presence.
    EXPECT_EQ(errors[0].user_info.count("RECOVERY_FILE_PATH"), 0u);
}

} // namespace
