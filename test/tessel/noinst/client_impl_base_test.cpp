/*
 * Tests the client's connection layer from plain functions up to whole connections. URL
 * decomposition, the user agent string, the back-off table and the reconnect wait are checked
 * directly against tables of cases and, for port numbers, a random model. The later tests run a
 * ClientLoop over loopback, either towards a port that is bound but refuses or towards a
 * ScriptedPeer, whose calls follow the handshake: accept, answer the upgrade, then exchange
 * messages. Results come from the DisconnectReport, the captured log and connection state read
 * inside loop->run. Log checks that look for something absent come after a wait for a later event,
 * and tables that share one logger clear it before a case starts.
 */
#include "client_test_support.hpp"

#include <tessel/util/platform_info.hpp>

#include <support/fuzz_budget.hpp>
#include <support/random_seed.hpp>

#include <algorithm>
#include <limits>
#include <random>
#include <regex>

using namespace tessel;
using namespace tessel::test;
using sync::ProtocolEnvelope;

namespace {

sync::Client::Config fast_config()
{
    // Times are in milliseconds. The two keepalive values are far longer than these tests last, so
    // no heartbeat disturbs a test that did not ask for one, and the zero linger time lets a
    // connection without sessions close without waiting.
    sync::Client::Config config;
    config.connect_timeout = 5000;
    config.ping_keepalive_period = 60000;
    config.pong_keepalive_timeout = 60000;
    config.connection_linger_time = 0;
    return config;
}

// The number a line carries after the text, or -1.
long long number_after(const std::string& line, const std::string& text)
{
    // Only the first occurrence counts. With the text "in ", a line holding "in 873 ms" gives 873,
    // because atoll stops at the first character that is not a digit. A caller needs a lower bound
    // in its check to notice the -1 of a missing text, since -1 passes an upper bound.
    std::size_t pos = line.find(text);
    if (pos == std::string::npos)
        return -1;
    return std::atoll(line.c_str() + pos + text.size());
}

TEST(ClientImplBase, DecomposesServerUrls)
{
    struct Case {
        const char* url;
        // The value of standard_default_ports under which an accepted URL has the port given
        // below. Refused URLs are refused under both settings, so the field does not matter for
        // them.
        bool standard_ports;
        bool ok;
        ProtocolEnvelope envelope;
        std::uint16_t port;
        const char* path;
    };
    // The first rows show the default ports: tessel takes 80 or 7800 and tessels 443 or 7801,
    // depending on the setting, while ws and wss take 80 and 443 even without it. An empty query
    // or fragment is dropped, but one with content refuses the URL. The two longest port numbers
    // are 2^32 + 80 and 2^64 + 80, which would come out as 80 if the parser let its value wrap
    // around.
    const Case cases[] = {
        {"tessel://host", true, true, ProtocolEnvelope::tessel, 80, ""},
        {"tessel://host", false, true, ProtocolEnvelope::tessel, 7800, ""},
        {"tessels://host", false, true, ProtocolEnvelope::tessels, 7801, ""},
        {"tessels://host", true, true, ProtocolEnvelope::tessels, 443, ""},
        {"tessels://host:9443/a/b", true, true, ProtocolEnvelope::tessels, 9443, "/a/b"},
        {"ws://host/x", false, true, ProtocolEnvelope::ws, 80, "/x"},
        {"wss://host", false, true, ProtocolEnvelope::wss, 443, ""},
        {"tessel://host/x?", true, true, ProtocolEnvelope::tessel, 80, "/x"},
        {"tessel://host/x#", true, true, ProtocolEnvelope::tessel, 80, "/x"},
        {"tessel://host:0", true, false, {}, 0, ""},
        {"tessel://host:65536", true, false, {}, 0, ""},
        {"tessel://host:80a", true, false, {}, 0, ""},
        {"tessel://host:65535", true, true, ProtocolEnvelope::tessel, 65535, ""},
        {"tessel://host:00080", true, true, ProtocolEnvelope::tessel, 80, ""},
        // Signs, blanks and numbers beyond 16 bits: the stream read "-1" as
        // 65535 and "+80" as 80.
        {"tessel://host:-1", true, false, {}, 0, ""},
        {"tessel://host:-65535", true, false, {}, 0, ""},
        {"tessel://host:+80", true, false, {}, 0, ""},
        {"tessel://host:-0", true, false, {}, 0, ""},
        {"tessel://host: 80", true, false, {}, 0, ""},
        {"tessel://host:80 ", true, false, {}, 0, ""},
        {"tessel://host:0x50", true, false, {}, 0, ""},
        {"tessel://host:4294967376", true, false, {}, 0, ""},
        {"tessel://host:18446744073709551696", true, false, {}, 0, ""},
        {"tessel://user@host", true, false, {}, 0, ""},
        {"tessel://host/x?q=1", true, false, {}, 0, ""},
        {"tessel://host/x#f", true, false, {}, 0, ""},
        {"TESSEL://host", true, false, {}, 0, ""},
        {"http://host", true, false, {}, 0, ""},
        {"tessel://:80", true, false, {}, 0, ""},
        {"tessel:host", true, false, {}, 0, ""},
    };
    CapturingLogger logger;
    for (bool standard : {false, true}) {
        sync::Client::Config config;
        config.logger = &logger;
        config.standard_default_ports = standard;
        ClientImplBase client(config);
        for (const Case& c : cases) {
            // An accepted row holds for one port setting only, so it is skipped under the other.
            // Refused rows run in both passes.
            if (c.standard_ports != standard && c.ok)
                continue;
            SCOPED_TRACE(c.url);
            // The outputs start with values that a successful call has to replace. "untouched" and
            // port 1 also prove, on refusal, that the call wrote neither the address nor the port
            // before it gave up.
            ProtocolEnvelope envelope = ProtocolEnvelope::wss;
            std::string address = "untouched", path = "untouched";
            std::uint16_t port = 1;
            bool ok = client.decompose_server_url(c.url, envelope, address, port, path);
            ASSERT_EQ(ok, c.ok);
            // A refused row has only placeholder values for envelope, port and path, so the
            // comparisons below would mean nothing for it.
            if (!ok) {
                EXPECT_EQ(address, "untouched");
                EXPECT_EQ(port, 1);
                continue;
            }
            EXPECT_EQ(envelope, c.envelope);
            EXPECT_EQ(address, "host");
            EXPECT_EQ(port, c.port);
            EXPECT_EQ(path, c.path);
        }
    }
}

// Random port texts against the rule itself: digits only, a value from 1 to
// 65535 however many leading zeros, and the default port for none.
TEST(ClientImplBase, FuzzPortTextsFollowTheDigitsOnlyRule)
{
    // The seed goes into the failure messages, so that a failing sequence of texts can be
    // generated again.
    const std::uint64_t seed = random_seed();
    std::mt19937_64 rng(seed);
    const auto deadline = fuzz_deadline(0.5);
    CapturingLogger logger;
    sync::Client::Config config;
    config.logger = &logger;
    config.standard_default_ports = true;
    ClientImplBase client(config);
    // The pieces sit on the edges of the rule: 65535 and 65536 around the limit, 2^32 and 2^64
    // where a fixed-width value would wrap to zero, and runs of zeros. None holds a delimiter such
    // as '/', '@' or ':', so the joined text stays the port part of the URL whatever is drawn.
    const char* const pieces[] = {"0", "1", "8", "9", "65535", "65536", "4294967296", "18446744073709551616",
                                  "-", "+", " ", "x", "00000", "\t", "."};
    std::size_t cases = 0;
    // The body runs before the clock is looked at, so at least one text is tested even when the
    // deadline has already passed.
    do {
        std::string text;
        // Zero to four pieces are joined. Drawing zero leaves the text empty, which is the case of
        // the default port.
        for (std::size_t n = rng() % 5; n > 0; --n)
            text += pieces[rng() % std::size(pieces)];
        ++cases;
        // The model: the value in decimal, without leading zeros.
        bool digits = std::all_of(text.begin(), text.end(), [](char c) {
            return c >= '0' && c <= '9';
        });
        // A text of zeros, or an empty one, has no such position and find_first_not_of returns
        // npos. The min turns that into the text's size, so substr gives an empty string instead
        // of throwing. "00080" becomes "80" and "000" becomes "".
        std::string value = text.substr(std::min(text.find_first_not_of('0'), text.size()));
        // The model compares strings and so cannot overflow on long inputs. Between texts of five
        // digits the order of strings is the order of numbers: "65535" passes and "65536" does
        // not. Fewer than five digits are below the limit anyway.
        bool in_range = value.size() < 5 || (value.size() == 5 && value <= "65535");
        // An empty value from a text that is not empty means the port was written as zero, which
        // is refused, while no text at all asks for the default port.
        bool expect = text.empty() || (digits && !value.empty() && in_range);
        ProtocolEnvelope envelope;
        std::string address, path;
        std::uint16_t port = 0;
        bool ok = client.decompose_server_url("tessel://host:" + text + "/p", envelope, address, port, path);
        ASSERT_EQ(ok, expect) << "'" << text << "', seed " << seed;
        if (ok) {
            // The text was accepted, so the value has at most five digits and stoul cannot
            // overflow. For an empty text stoul is not evaluated, which matters because it throws
            // on an empty string.
            ASSERT_EQ(port, text.empty() ? 80 : std::stoul(value)) << "'" << text << "', seed " << seed;
        }
    } while (std::chrono::steady_clock::now() < deadline);
    std::fprintf(stderr, "%zu port texts\n", cases);
}

TEST(ClientImplBase, UserAgentNamesLinuxAndTheApplication)
{
    CapturingLogger logger;
    sync::Client::Config config;
    config.logger = &logger;
    {
        ClientImplBase client(config);
        // The expected string is built from the running machine's own details, so the test does
        // not depend on one kernel or architecture.
        util::PlatformInfo info = util::get_platform_info();
        EXPECT_EQ(client.get_user_agent_string(), "TesselSync/4.9.5 (Linux " + info.sysname + " " + info.release +
                                                      " " + info.version + " " + info.machine + ")");
    }
    // The configured platform text replaces everything between the parentheses, including the word
    // Linux. The application text follows after one blank. The first check, which sets none, shows
    // that no blank is left at the end without it.
    config.user_agent_platform_info = "Plat 1";
    config.user_agent_application_info = "App/2 Binding/3";
    ClientImplBase client(config);
    EXPECT_EQ(client.get_user_agent_string(), "TesselSync/4.9.5 (Plat 1) App/2 Binding/3");
}

// The client's log lines of the configuration are ClientImpl's (its tests).
TEST(ClientImplBase, OneConnectionPerSessionGivesNoLingerTime)
{
    CapturingLogger logger;
    sync::Client::Config config;
    config.logger = &logger;
    // A connection that serves a single session cannot be taken over by a later one, so keeping it
    // open for a while after that session would gain nothing.
    config.one_connection_per_session = true;
    ClientImplBase client(config);
    EXPECT_EQ(client.m_connection_linger_time, 0);
}

// --- The back-off table and the reconnect wait ---

TEST(ClientImplBase, BackoffTableGivesEachReasonItsDelayAndWhetherItIsKept)
{
    // kept_delay is the delay used last, delay is the new one before jitter, and kept tells
    // whether the next failure builds on it or starts over from nothing.
    struct Case {
        Reason reason;
        std::int64_t kept_delay;
        std::int64_t delay;
        bool kept;
    };
    // In the doubling rows 501 gives 1002, while 499 would give 998 and is raised to 1000. 150001
    // would give 300002 and is cut to 300000. The row with the largest 64-bit value makes sure
    // that the limit is applied without first doubling a number that cannot be doubled.
    const Case cases[] = {
        // Failures to reach the server double what was used last, from 1000
        // to 300000.
        {Reason::resolve_operation_failed, 0, 1000, true},
        {Reason::resolve_operation_failed, 499, 1000, true},
        {Reason::connect_operation_failed, 500, 1000, true},
        {Reason::connect_operation_failed, 501, 1002, true},
        {Reason::http_tunnel_failed, 2000, 4000, true},
        {Reason::http_response_says_nonfatal_error, 150000, 300000, true},
        {Reason::sync_connect_timeout, 150001, 300000, true},
        {Reason::sync_connect_timeout, 300000, 300000, true},
        {Reason::sync_connect_timeout, std::numeric_limits<std::int64_t>::max(), 300000, true},
        // A lost link retries after a second whatever came before.
        {Reason::resolve_operation_canceled, 80000, 1000, true},
        {Reason::connect_operation_canceled, 0, 1000, true},
        {Reason::closed_voluntarily, 300000, 1000, true},
        {Reason::premature_end_of_input, 0, 1000, true},
        {Reason::read_or_write_error, 0, 1000, true},
        {Reason::pong_timeout, 4000, 1000, true},
        // What the server or the peer refused waits long and starts the
        // doubling over.
        {Reason::server_said_try_again_later, 4000, 300000, false},
        {Reason::server_said_do_not_reconnect, 4000, 3600000, false},
        {Reason::ssl_certificate_rejected, 0, 3600000, false},
        {Reason::ssl_protocol_violation, 0, 3600000, false},
        {Reason::websocket_protocol_violation, 0, 3600000, false},
        {Reason::http_response_says_fatal_error, 0, 3600000, false},
        {Reason::bad_headers_in_http_response, 0, 3600000, false},
        {Reason::sync_protocol_violation, 1000, 3600000, false},
        {Reason::missing_protocol_feature, 0, 3600000, false},
    };
    for (const Case& c : cases) {
        // The same reason appears in several rows, so the trace needs the kept delay as well to
        // tell them apart.
        SCOPED_TRACE(testing::Message() << int(c.reason) << " after " << c.kept_delay);
        ClientImplBase::Backoff backoff = ClientImplBase::reconnect_backoff(c.reason, c.kept_delay);
        EXPECT_EQ(backoff.delay, c.delay);
        EXPECT_EQ(backoff.kept, c.kept);
    }
}

// Each case is one wait computed from a back-off state. A drawn delay lies
// within a quarter below the table's and the wait, the time point and the
// kept delay follow from it; the jitter covers that range.
TEST(ClientImplBase, ReconnectWaitFollowsTheModeTheReasonAndTheTimePoint)
{
    using Mode = sync::Client::ReconnectMode;
    // The largest value serves as the time point of a wait without end. A sum that would pass it
    // stops there too, as the last row of the table checks.
    constexpr std::int64_t infinity = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t t = 1000000;
    struct Case {
        const char* name;
        Mode mode;
        // Why the last connection ended. With a reason a new wait has to be computed; without one
        // the time point below already says when the wait is over.
        util::Optional<Reason> reason;
        // Its meaning depends on the reason. With one, it is the start of the last attempt, from
        // which the delay is counted. Without one, it is the moment from which reconnecting is
        // allowed.
        std::int64_t time_point;
        std::int64_t kept_delay;
        bool scheduled_reset;
        std::int64_t now;
        // 0: nothing drawn, and the next four are exact.
        std::int64_t table_delay;
        // The defaults let the rows with a drawn delay stop after table_delay, because their
        // results lie in a range and are checked by calculation instead.
        bool indefinite = false;
        std::int64_t remaining = 0;
        std::int64_t new_time_point = 0;
        std::int64_t new_delay = 0;
    };
    // A scheduled reset comes first and clears the wait, even an infinite one in nonnormal mode.
    // Without a reason the old time point stands, so t + 700 leaves 700 to wait. In nonnormal mode
    // a failure waits for ever, but a voluntary close or a cancelled resolve adds a delay of zero
    // to the time point. Only the normal mode with a reason consults the table and draws.
    const Case cases[] = {
        {"fresh", Mode::normal, util::none, 0, 0, false, t, 0, false, 0, 0, 0},
        {"no reason, time point ahead", Mode::normal, util::none, t + 700, 1400, false, t, 0, false, 700, t + 700,
         1400},
        {"no reason, time point passed", Mode::normal, util::none, t - 700, 0, false, t, 0, false, 0, t - 700, 0},
        {"no reason, infinite time point", Mode::normal, util::none, infinity, 0, false, t, 0, true, 0, infinity, 0},
        {"scheduled reset wins over a reason", Mode::normal, Reason::sync_protocol_violation, t, 9000, true, t, 0,
         false, 0, 0, 0},
        {"scheduled reset ends an indefinite delay", Mode::nonnormal, util::none, infinity, 0, true, t, 0, false, 0,
         0, 0},
        {"nonnormal, failure", Mode::nonnormal, Reason::connect_operation_failed, t - 10, 4000, false, t, 0, true, 0,
         infinity, 0},
        {"nonnormal, voluntary close", Mode::nonnormal, Reason::closed_voluntarily, t - 10, 4000, false, t, 0, false,
         0, t - 10, 0},
        {"nonnormal, time point ahead", Mode::nonnormal, Reason::resolve_operation_canceled, t + 300, 0, false, t, 0,
         false, 300, t + 300, 0},
        {"normal, doubling", Mode::normal, Reason::connect_operation_failed, t - 500, 1000, false, t, 2000},
        {"normal, attempt began long ago", Mode::normal, Reason::read_or_write_error, t - 5000, 0, false, t, 1000},
        {"normal, attempt begins now", Mode::normal, Reason::pong_timeout, t, 0, false, t, 1000},
        {"normal, not kept", Mode::normal, Reason::server_said_try_again_later, t - 1, 4000, false, t, 300000},
        {"normal, time point saturates", Mode::normal, Reason::sync_protocol_violation, infinity - 10, 0, false,
         infinity - 10, 3600000},
    };
    // One generator serves the whole test, so the rows draw different jitter.
    std::mt19937_64 random(random_seed());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientImplBase::ReconnectInfo info;
        info.m_reason = c.reason;
        info.m_time_point = c.time_point;
        info.m_delay = c.kept_delay;
        info.m_scheduled_reset = c.scheduled_reset;
        ClientImplBase::ReconnectWait wait = ClientImplBase::next_reconnect_wait(c.mode, info, c.now, random);
        // The computation uses up the reason. Feeding its result back in then takes the branch
        // without a reason, which only reads off what is left of the same wait and does not double
        // the delay a second time.
        EXPECT_FALSE(wait.info.m_reason);
        EXPECT_FALSE(wait.info.m_scheduled_reset);
        if (c.table_delay == 0) {
            EXPECT_EQ(wait.indefinite, c.indefinite);
            EXPECT_EQ(wait.remaining, c.remaining);
            EXPECT_EQ(wait.info.m_time_point, c.new_time_point);
            EXPECT_EQ(wait.info.m_delay, c.new_delay);
            continue;
        }
        ASSERT_FALSE(wait.indefinite);
        // Ties the row to the back-off table first, so that the bounds below are known to rest on
        // the delay the code really used.
        ASSERT_EQ(ClientImplBase::reconnect_backoff(*c.reason, c.kept_delay).delay, c.table_delay);
        // The time since the attempt began counts towards the delay. In the doubling row 500 have
        // passed and the table says 2000, so a draw between 1500 and 2000 leaves 1000 to 1500 to
        // wait.
        const std::int64_t elapsed = c.now - c.time_point;
        // Recovers the drawn delay from the result. Normally it is how far the time point moved.
        // In the saturating row the time point can move by 10 at most, so the delay is taken from
        // the remaining wait plus the time elapsed, which is 0 there.
        const std::int64_t used = wait.info.m_time_point == infinity ? wait.remaining + elapsed
                                                                      : wait.info.m_time_point - c.time_point;
        EXPECT_LE(used, c.table_delay);
        // The jitter only shortens the delay, by a quarter at most: a table value of 2000 gives at
        // least 1500 and one of 300000 at least 225000.
        EXPECT_GE(used, c.table_delay - c.table_delay / 4);
        // An attempt that began longer ago than the delay leaves nothing to wait. With 5000
        // elapsed against a delay of 1000 the difference is negative and has to be cut to 0.
        EXPECT_EQ(wait.remaining, std::max<std::int64_t>(used - elapsed, 0));
        // The delay that is kept is the one after jitter, so the next doubling starts from what
        // was really used and not from the table's value.
        EXPECT_EQ(wait.info.m_delay, ClientImplBase::reconnect_backoff(*c.reason, c.kept_delay).kept ? used : 0);
    }

    // The jitter spreads over the whole quarter.
    std::int64_t lowest = infinity, highest = 0;
    // The table gives 1000 for this reason, so draws lie between 750 and 1000. With 2000 draws
    // spread evenly, missing the lowest or the highest 50 of that range is practically impossible,
    // so the two outer bounds do not make the test flaky.
    for (int i = 0; i < 2000; ++i) {
        ClientImplBase::ReconnectInfo info;
        info.m_reason = Reason::pong_timeout;
        info.m_time_point = t;
        // The time passed as now equals the attempt's start, so nothing has elapsed and the
        // remaining wait is the drawn delay itself.
        std::int64_t used = ClientImplBase::next_reconnect_wait(Mode::normal, info, t, random).remaining;
        lowest = std::min(lowest, used);
        highest = std::max(highest, used);
    }
    EXPECT_LT(lowest, 800);
    EXPECT_GT(highest, 950);
    EXPECT_GE(lowest, 750);
    EXPECT_LE(highest, 1000);
}

// --- The connect sequence and its failures ---

class ConnectionTest : public ::testing::Test {
protected:
    // Members of the fixture outlive the loops that the tests create, so a loop can still write
    // log lines and use its files while it is being destroyed.
    CapturingLogger logger;
    TempDir dir;

    std::unique_ptr<ClientLoop> make_loop(sync::Client::Config config = fast_config())
    {
        return std::make_unique<ClientLoop>(config, logger);
    }
    // A new engine with a connection to the port and one session, started.
    TestConnection& start(std::unique_ptr<ClientLoop>& loop, std::uint16_t port,
                          sync::Client::Config config = fast_config())
    {
        // The loop goes to the caller through the reference, and it must be kept: the connection
        // returned belongs to it and the reference is dead once the loop is gone.
        loop = make_loop(config);
        TestConnection& conn = loop->add_connection(ProtocolEnvelope::tessel, "127.0.0.1", port);
        loop->add_session(conn, dir.path("a.tessel"));
        return conn;
    }
};

TEST_F(ConnectionTest, RefusedConnectFailsEveryEndpointAndBacksOffFromTheAttemptsStart)
{
    LoopbackListener closed(false, false); // bound, not listening: refuses
    auto loop = make_loop();
    TestConnection& conn = loop->add_connection(ProtocolEnvelope::tessel, "127.0.0.1", closed.endpoint().port());
    loop->add_session(conn, dir.path("a.tessel"));
    // There is one address and it refuses, so the attempt as a whole fails with the error of that
    // one endpoint.
    DisconnectReport report = conn.wait_for_disconnect();
    EXPECT_EQ(report.error.value(), ECONNREFUSED);
    EXPECT_FALSE(report.is_fatal);
    EXPECT_EQ(report.reason, Reason::connect_operation_failed);
    std::string port = std::to_string(closed.endpoint().port());
    EXPECT_TRUE(logger.contains("Resolving '127.0.0.1:" + port + "'"));
    EXPECT_TRUE(logger.contains("Connecting to endpoint '127.0.0.1:" + port + "' (1/1)"));
    EXPECT_TRUE(logger.contains("Failed to connect to endpoint '127.0.0.1:" + port + "': "));
    EXPECT_TRUE(logger.contains("Failed to connect to '127.0.0.1:" + port + "': All endpoints failed"));
    // This line can come later than the disconnect report, so the test waits for it before reading
    // the number.
    ASSERT_TRUE(logger.wait_for("Allowing reconnection in "));
    long long delay = number_after(logger.find("Allowing reconnection in "), "Allowing reconnection in ");
    // 1000 less a jitter of up to 250, counted from the start of the attempt.
    EXPECT_LE(delay, 1000);
    // The logged number is what is left of the delay after the failed attempt. The bound is 50
    // below the smallest draw of 750 to allow for the time the attempt took: a draw of 760 after
    // 12 would log 748.
    EXPECT_GE(delay, 700);
    ClientImplBase::ReconnectInfo info = loop->run([&] {
        return conn.get_reconnect_info();
    });
    EXPECT_FALSE(info.m_reason);
    // Here the full bounds of the jitter hold, because the kept delay is the drawn one without the
    // elapsed time taken off.
    EXPECT_GE(info.m_delay, 750);
    EXPECT_LE(info.m_delay, 1000);
    // The application's wish to reconnect starts the next attempt at once.
    loop->run([&] {
        conn.cancel_reconnect_delay();
    });
    // Waits for the second disconnect, which proves that the cancelled wait led to a real attempt
    // against the same refusing port.
    conn.wait_for_disconnect(2);
    EXPECT_TRUE(logger.contains("Canceling reconnect delay"));
    EXPECT_EQ(conn.num_connecting, 2);
}

TEST_F(ConnectionTest, ConnectTimeoutIsNotFatal)
{
    ScriptedPeer peer; // accepts, never answers the upgrade
    sync::Client::Config config = fast_config();
    // The TCP connection itself succeeds, so this short timeout can only expire while the client
    // waits for the answer to its upgrade request. That shows the timeout covers the handshake as
    // well as the connect.
    config.connect_timeout = 100;
    std::unique_ptr<ClientLoop> loop;
    TestConnection& conn = start(loop, peer.port(), config);
    ASSERT_TRUE(peer.accept());
    DisconnectReport report = conn.wait_for_disconnect();
    EXPECT_EQ(report.error, make_error_code(ClientError::connect_timeout));
    EXPECT_FALSE(report.is_fatal);
    EXPECT_EQ(report.reason, Reason::sync_connect_timeout);
    EXPECT_TRUE(logger.contains("Connect timeout"));
}

TEST_F(ConnectionTest, UpgradeRequestCarriesPathHostOfferAgentAndToken)
{
    ScriptedPeer peer;
    std::unique_ptr<ClientLoop> loop;
    TestConnection& conn = start(loop, peer.port());
    ASSERT_TRUE(peer.accept());
    // The slash of "/data" is sent percent-encoded, so the name stays a single segment behind the
    // fixed prefix of the path. The request's fields can be read here because accept has taken in
    // the request.
    EXPECT_EQ(peer.request_line, "GET /tessel-sync/%2Fdata HTTP/1.1");
    EXPECT_EQ(peer.header("host"), "127.0.0.1:" + std::to_string(peer.port()));
    // The client offers its versions 26 to 30 as one token with a range. The server has to answer
    // with a single version, as the next test checks.
    EXPECT_EQ(peer.header("sec-websocket-protocol"), std::string("io.tessel.sync.26-30"));
    EXPECT_EQ(peer.header("user-agent"), loop->client.get_user_agent_string());
    EXPECT_EQ(peer.header("authorization"), std::string("Tessel-Access-Token version=1 token=\"test-token\""));
    ASSERT_TRUE(peer.answer_upgrade());
    ASSERT_TRUE(conn.wait_connected());
    // The peer's standard answer names 29. That is neither end of the offered range, so the number
    // has to come from the answer and not from the client's own limits.
    EXPECT_TRUE(logger.contains("Negotiated protocol version: 29"));
    EXPECT_EQ(loop->run([&] {
        return conn.get_negotiated_protocol_version();
    }),
              29);
}

TEST_F(ConnectionTest, ProtocolHeaderIsAcceptedOnlyAsOneVersionInRange)
{
    struct Case {
        const char* line; // the header line, or empty for none
        int version;      // 0: refused
    };
    // The accepted versions are 26 to 30 inclusive, with 25 and 31 just outside. A leading zero
    // does no harm, but a blank, a letter after the digits, a missing number, a range or another
    // prefix refuses the answer.
    const Case cases[] = {
        {"Sec-WebSocket-Protocol: io.tessel.sync.27\r\n", 27},
        {"Sec-WebSocket-Protocol: io.tessel.sync.027\r\n", 27},
        {"Sec-WebSocket-Protocol: io.tessel.sync.30\r\n", 30},
        {"Sec-WebSocket-Protocol: io.tessel.sync.26\r\n", 26},
        {"Sec-WebSocket-Protocol: io.tessel.sync.31\r\n", 0},
        {"Sec-WebSocket-Protocol: io.tessel.sync.25\r\n", 0},
        {"Sec-WebSocket-Protocol: io.tessel.sync.27a\r\n", 0},
        {"Sec-WebSocket-Protocol: io.tessel.sync. 27\r\n", 0},
        {"Sec-WebSocket-Protocol: io.tessel.sync.\r\n", 0},
        {"Sec-WebSocket-Protocol: io.tessel.sync.26-30\r\n", 0},
        {"Sec-WebSocket-Protocol: other.27\r\n", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The logger is shared by the whole table. Without this a message from an earlier case
        // could satisfy a check of this one.
        logger.clear();
        // Declared before the loop and therefore destroyed after it, so the client is gone before
        // the peer's socket closes and does not see that as one more failure.
        ScriptedPeer peer;
        std::unique_ptr<ClientLoop> loop;
        TestConnection& conn = start(loop, peer.port());
        ASSERT_TRUE(peer.accept());
        ASSERT_TRUE(peer.answer_upgrade(c.line));
        if (c.version) {
            ASSERT_TRUE(conn.wait_connected());
            EXPECT_EQ(loop->run([&] {
                return conn.get_negotiated_protocol_version();
            }),
                      c.version);
            continue;
        }
        DisconnectReport report = conn.wait_for_disconnect();
        EXPECT_EQ(report.error, make_error_code(ClientError::bad_protocol_from_server));
        EXPECT_TRUE(report.is_fatal);
        EXPECT_EQ(report.reason, Reason::bad_headers_in_http_response);
        // An empty line in the table means that the peer sent no protocol header at all, which has
        // a message of its own. A header that is present but unusable is quoted in the other
        // message.
        EXPECT_TRUE(
            logger.contains(*c.line ? "Bad protocol info from server: '" : "Missing protocol info from server"));
        EXPECT_TRUE(logger.contains("Connection closed due to error"));
        ASSERT_TRUE(logger.wait_for("Allowing reconnection in "));
        // The table gives 3600000 for this reason, and a quarter less, the largest jitter, is
        // 2700000.
        EXPECT_GE(number_after(logger.find("Allowing reconnection in "), "in "), 2700000);
    }
}

TEST_F(ConnectionTest, RefusedUpgradeGivesErrorReasonAndFatalFlagByStatusAndBody)
{
    struct Case {
        const char* status;
        const char* body;
        std::error_code error;
        bool fatal;
    };
    // The body counts only for the 4xx answers: the 503 row carries the mismatch text and still
    // gets the plain, nonfatal error. In a 4xx body the text may stand anywhere and more may
    // follow it, so "CLIENT_TOO_NEWER" reads as too new. With the marker but neither known ending
    // the error is the general mismatch, and without the marker it is that of the status.
    const Case cases[] = {
        {"503 Service Unavailable", "TESSEL_SYNC_PROTOCOL_MISMATCH:CLIENT_TOO_OLD",
         util::websocket::Error::bad_response_503_service_unavailable, false},
        {"502 Bad Gateway", "", util::websocket::Error::bad_response_502_bad_gateway, false},
        {"301 Moved Permanently", "", util::websocket::Error::bad_response_301_moved_permanently, false},
        {"401 Unauthorized", "xx TESSEL_SYNC_PROTOCOL_MISMATCH:CLIENT_TOO_NEW",
         make_error_code(ClientError::client_too_new_for_server), true},
        {"401 Unauthorized", "TESSEL_SYNC_PROTOCOL_MISMATCH:CLIENT_TOO_NEWER",
         make_error_code(ClientError::client_too_new_for_server), true},
        {"400 Bad Request", "TESSEL_SYNC_PROTOCOL_MISMATCH:CLIENT_TOO_OLD and more",
         make_error_code(ClientError::client_too_old_for_server), true},
        {"400 Bad Request", "TESSEL_SYNC_PROTOCOL_MISMATCH:CLIENT_TOO",
         make_error_code(ClientError::protocol_mismatch), true},
        {"404 Not Found", "nothing here", util::websocket::Error::bad_response_404_not_found, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " " + c.body);
        logger.clear();
        ScriptedPeer peer;
        std::unique_ptr<ClientLoop> loop;
        TestConnection& conn = start(loop, peer.port());
        ASSERT_TRUE(peer.accept());
        std::string body = c.body;
        // The peer leaves the connection open, so the client needs Content-Length to know where
        // the body ends. An empty body is announced as 0.
        ASSERT_TRUE(peer.send_raw("HTTP/1.1 " + std::string(c.status) +
                                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
        DisconnectReport report = conn.wait_for_disconnect();
        EXPECT_EQ(report.error, c.error);
        EXPECT_EQ(report.is_fatal, c.fatal);
        EXPECT_EQ(report.reason,
                  c.fatal ? Reason::http_response_says_fatal_error : Reason::http_response_says_nonfatal_error);
        EXPECT_TRUE(logger.contains("Connection closed due to error"));
    }
}

// After the upgrade's request: a wrong accept value, a frame that breaks
// the WebSocket protocol, and a stream that ends once connected.
TEST_F(ConnectionTest, UpgradeAndFrameFailuresGiveTheirReasons)
{
    struct Case {
        const char* name;
        int kind; // 0 wrong accept, 1 reserved opcode, 2 stream ends after the upgrade
        Reason reason;
        bool fatal;
        const char* text;
    };
    const Case cases[] = {
        {"wrong accept", 0, Reason::http_response_says_fatal_error, true, "Connection closed due to error"},
        {"reserved opcode", 1, Reason::websocket_protocol_violation, true, "Connection closed due to error"},
        {"end of stream", 2, Reason::read_or_write_error, false, "Reading failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logger.clear();
        ScriptedPeer peer;
        std::unique_ptr<ClientLoop> loop;
        TestConnection& conn = start(loop, peer.port());
        ASSERT_TRUE(peer.accept());
        if (c.kind == 0) {
            // Only the accept value is wrong, and the other headers are those of a good answer.
            // The WebSocket standard derives that value from the key in the request, so a mismatch
            // means the answer does not belong to this upgrade.
            ASSERT_TRUE(peer.send_raw("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                      "Connection: Upgrade\r\nSec-WebSocket-Accept: wrong\r\n"
                                      "Sec-WebSocket-Protocol: io.tessel.sync.29\r\n\r\n"));
        }
        else {
            ASSERT_TRUE(peer.answer_upgrade());
            // Both remaining kinds must fail on an established connection, so the test waits until
            // the handshake is complete before it breaks anything.
            ASSERT_TRUE(conn.wait_connected());
            // The byte 0x83 is a final frame with opcode 3, which the WebSocket standard reserves,
            // and the second byte gives it an empty payload. The length of 2 is passed along
            // because the string would otherwise end at the zero byte.
            if (c.kind == 1)
                ASSERT_TRUE(peer.send_raw(std::string("\x83\x00", 2)));
            else
                peer.drop();
        }
        DisconnectReport report = conn.wait_for_disconnect();
        EXPECT_EQ(report.reason, c.reason);
        EXPECT_EQ(report.is_fatal, c.fatal);
        EXPECT_TRUE(logger.wait_for(c.text));
    }
}

TEST_F(ConnectionTest, ClosedStreamDuringUpgradeIsAReadFailureThatIsRetried)
{
    ScriptedPeer peer;
    std::unique_ptr<ClientLoop> loop;
    TestConnection& conn = start(loop, peer.port());
    ASSERT_TRUE(peer.accept());
    // Drops the stream after the request has been read but before it is answered, so the client is
    // still waiting for the upgrade.
    peer.drop();
    DisconnectReport report = conn.wait_for_disconnect();
    EXPECT_FALSE(report.is_fatal);
    // How the end shows up depends on how the closing socket reaches the client. Both reasons are
    // nonfatal and have the same delay of 1000 in the back-off table.
    EXPECT_TRUE(report.reason == Reason::read_or_write_error || report.reason == Reason::premature_end_of_input);
}

// Fault mended: a trust file that does not load used to throw out of the
// completion handler and end the loop's thread; now it closes the connection
// for good with the error's text.
TEST_F(ConnectionTest, TrustFileThatDoesNotLoadClosesFatallyWithItsText)
{
    ScriptedPeer peer;
    auto loop = make_loop();
    // The tessels scheme makes the client load the trust file, and this one does not exist in the
    // test's directory. The test does not call peer.accept, because the failure arises on the
    // client's side before an answer is needed.
    TestConnection& conn = loop->add_connection(ProtocolEnvelope::tessels, "127.0.0.1", peer.port(), {},
                                                dir.path("missing.der"));
    loop->add_session(conn, dir.path("a.tessel"));
    DisconnectReport report = conn.wait_for_disconnect();
    EXPECT_TRUE(report.is_fatal);
    EXPECT_NE(report.message.find("Failed to load the trust certificate file"), std::string::npos)
        << report.message;
    EXPECT_EQ(loop->num_escaped(), 0u);
    EXPECT_TRUE(logger.contains("Connection closed due to exception: Failed to load the trust certificate file"));
    // The loop goes on serving the connection.
    EXPECT_EQ(loop->run([&] {
        return int(conn.get_state());
    }),
              int(Connection::State::disconnected));
}

// --- Back-off ---

// A connection made with the back-off kept from an earlier one continues it:
// the first wait is computed from the kept reason, delay and attempt start.
TEST_F(ConnectionTest, BackOffByTerminationReasonContinuesAcrossConnectionObjects)
{
    struct Case {
        Reason reason;
        std::int64_t kept_delay;
        std::int64_t base;      // before jitter
        bool keeps_delay;
    };
    // A kept delay of 1000 gives 2000 and one of 150001 gives the limit of 300000, while 400 would
    // give 800 and is raised to 1000. These rows pass through a real connection object what the
    // table test checks on the function alone.
    const Case cases[] = {
        {Reason::resolve_operation_failed, 0, 1000, true},
        {Reason::connect_operation_failed, 1000, 2000, true},
        {Reason::connect_operation_failed, 2000, 4000, true},
        {Reason::sync_connect_timeout, 400, 1000, true},
        {Reason::http_tunnel_failed, 150001, 300000, true},
        {Reason::http_response_says_nonfatal_error, 300000, 300000, true},
        {Reason::closed_voluntarily, 80000, 1000, true},
        {Reason::read_or_write_error, 0, 1000, true},
        {Reason::pong_timeout, 0, 1000, true},
        {Reason::server_said_try_again_later, 4000, 300000, false},
        {Reason::server_said_do_not_reconnect, 4000, 3600000, false},
        {Reason::ssl_certificate_rejected, 0, 3600000, false},
        {Reason::sync_protocol_violation, 0, 3600000, false},
        {Reason::bad_headers_in_http_response, 0, 3600000, false},
        {Reason::http_response_says_fatal_error, 0, 3600000, false},
    };
    LoopbackListener closed(false, false);
    auto loop = make_loop();
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.reason));
        // Every round draws new jitter, so repeating a row tries more than one point of its range.
        for (int round = 0; round < 3; ++round) {
            logger.clear();
            ClientImplBase::ReconnectInfo info;
            info.m_reason = c.reason;
            info.m_delay = c.kept_delay;
            // This reading stands in for the start of the earlier attempt, and the new time point
            // is later measured against it.
            std::int64_t start = ClientImplBase::monotonic_clock_now();
            info.m_time_point = start;
            TestConnection& conn =
                loop->add_connection(ProtocolEnvelope::tessel, "127.0.0.1", closed.endpoint().port(), info);
            // Activation and reading happen in one call on the loop, so no timer can run in
            // between and start an attempt that changes the state.
            ClientImplBase::ReconnectInfo after = loop->run([&] {
                conn.activate();
                return conn.get_reconnect_info();
            });
            // The time point moves by exactly the drawn delay, so this difference does not depend
            // on how long the test took to get here.
            std::int64_t used = after.m_time_point - start;
            EXPECT_LE(used, c.base);
            EXPECT_GE(used, c.base - c.base / 4);
            EXPECT_EQ(after.m_delay, c.keeps_delay ? used : 0);
            EXPECT_FALSE(after.m_reason);
            long long logged = number_after(logger.find("Allowing reconnection in "), "in ");
            EXPECT_LE(logged, used);
            // The logged wait is shorter than the delay by the time between taking the start and
            // activating. The slack of 1000 keeps a busy machine from failing the test.
            EXPECT_GE(logged, used - 1000);
            // Removes the connection while it is still waiting, so it makes no attempt and writes
            // nothing into the next round's log.
            loop->destroy_connection(conn);
        }
    }
}

TEST_F(ConnectionTest, FreshConnectionWaitsNothingAndSecondSessionStartsNoSecondAttempt)
{
    LoopbackListener closed(false, false);
    auto loop = make_loop();
    TestConnection& conn = loop->add_connection(ProtocolEnvelope::tessel, "127.0.0.1", closed.endpoint().port());
    loop->run([&] {
        conn.activate_session(std::make_unique<TestSession>(conn, 1, loop->cache, dir.path("a.tessel")));
        conn.activate();
        // Even a connection without any history goes through the reconnect delay, only with a
        // length of zero. The attempt starts on a later turn of the loop, so the second session
        // arrives while the delay is in progress and must not start another attempt.
        EXPECT_TRUE(conn.reconnect_delay_in_progress());
        conn.activate_session(std::make_unique<TestSession>(conn, 2, loop->cache, dir.path("b.tessel")));
        // Still disconnected, because this function occupies the loop and the zero delay cannot
        // run out before it returns.
        EXPECT_EQ(conn.get_state(), Connection::State::disconnected);
    });
    conn.wait_for_disconnect();
    EXPECT_EQ(conn.num_connecting, 1);
    ASSERT_TRUE(logger.wait_for("Allowing reconnection in "));
    EXPECT_EQ(logger.count("Allowing reconnection in "), 1u); // only after the failure
}

TEST_F(ConnectionTest, NonnormalModeReconnectsAtOnceAfterAVoluntaryClose)
{
    ScriptedPeer peer;
    sync::Client::Config config = fast_config();
    config.reconnect_mode = sync::Client::ReconnectMode::nonnormal;
    config.connection_linger_time = 10;
    std::unique_ptr<ClientLoop> loop;
    TestConnection& conn = start(loop, peer.port(), config);
    ASSERT_TRUE(peer.accept());
    // The linger time ends the attempt while it waits for the upgrade: the
    // voluntary reason of that phase.
    TestSession* first = loop->run([&] {
        // The helper returns only the connection, so its session is looked up by its number, which
        // is 1 for the first one added.
        return static_cast<TestSession*>(conn.find_session(1));
    });
    loop->run([&] {
        conn.initiate_session_deactivation(first);
    });
    DisconnectReport report = conn.wait_for_disconnect();
    EXPECT_EQ(report.reason, Reason::closed_voluntarily);
    // Waiting for this line first gives the two absence checks below a meaning: by then the
    // disconnect has been handled.
    ASSERT_TRUE(logger.wait_for("Disconnected"));
    EXPECT_FALSE(logger.contains("Reconnection delayed indefinitely"));
    EXPECT_FALSE(logger.contains("Allowing reconnection in "));
    // A new session connects at once (or when the zero delay has run).
    loop->run([&] {
        conn.activate_session(std::make_unique<TestSession>(conn, 2, loop->cache, dir.path("b.tessel")));
    });
    // A second accepted connection is the proof, as nonnormal mode would have kept the client away
    // after a failure.
    EXPECT_TRUE(peer.accept());
}

TEST_F(ConnectionTest, NonnormalModeWaitsForCancelAfterFailureOnly)
{
    LoopbackListener closed(false, false);
    sync::Client::Config config = fast_config();
    config.reconnect_mode = sync::Client::ReconnectMode::nonnormal;
    auto loop = make_loop(config);
    TestConnection& conn = loop->add_connection(ProtocolEnvelope::tessel, "127.0.0.1", closed.endpoint().port());
    loop->add_session(conn, dir.path("a.tessel"));
    conn.wait_for_disconnect();
    ASSERT_TRUE(logger.wait_for("Reconnection delayed indefinitely"));
    // Gives an attempt that wrongly starts at once the time to show up in the count below.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(conn.num_connecting, 1);
    // Cancelling is the only way out, and it leads to an attempt at once.
    loop->run([&] {
        conn.cancel_reconnect_delay();
    });
    conn.wait_for_disconnect(2);
    EXPECT_EQ(conn.num_connecting, 2);
    EXPECT_TRUE(logger.contains("Canceling reconnect delay"));
}

// A connection with one session, bound through the peer.
struct Bound {
    // Declared before the loop, so the peer outlives the client when the struct is destroyed.
    ScriptedPeer peer;
    std::unique_ptr<ClientLoop> loop;
    // Both pointers lead into objects that the loop owns. They are null until connect has run and
    // must not be used after the loop is gone.
    TestConnection* conn = nullptr;
    TestSession* session = nullptr;

    bool connect(CapturingLogger& logger, const std::string& path, std::int64_t linger)
    {
        sync::Client::Config config = fast_config();
        config.connection_linger_time = linger;
        loop = std::make_unique<ClientLoop>(config, logger);
        conn = &loop->add_connection(ProtocolEnvelope::tessel, "127.0.0.1", peer.port());
        session = &loop->add_session(*conn, path);
        // The steps must run in this order and the first that fails ends the chain with false.
        // Reading the BIND message here takes it off the stream, so the next message a test reads
        // is the one its own action caused.
        return peer.accept() && peer.answer_upgrade() && conn->wait_connected() &&
               peer.read_message().substr(0, 7) == "bind 1 ";
    }
};

TEST_F(ConnectionTest, LingerClosesVoluntarilyAndIdleConnectionIsReported)
{
    // The two values take different paths: 30 arms a timer whose expiry is logged, while 0 closes
    // without that line.
    for (std::int64_t linger : {30, 0}) {
        SCOPED_TRACE(linger);
        logger.clear();
        Bound b;
        ASSERT_TRUE(b.connect(logger, dir.path("a.tessel"), linger));
        b.loop->run([&] {
            b.conn->initiate_session_deactivation(b.session);
        });
        // UNBIND goes out; the connection lingers, then closes. Without a
        // linger time it closes on the loop's next turn, with UNBIND perhaps
        // still unwritten.
        if (linger > 0) {
            EXPECT_EQ(b.peer.read_message(), "unbind 1\n");
        }
        DisconnectReport report = b.conn->wait_for_disconnect();
        EXPECT_EQ(report.error, make_error_code(ClientError::connection_closed));
        EXPECT_FALSE(report.is_fatal);
        EXPECT_EQ(report.reason, Reason::closed_voluntarily);
        EXPECT_EQ(logger.contains("Linger time expired"), linger > 0);
        EXPECT_TRUE(logger.wait_for("Disconnected"));
        EXPECT_TRUE(logger.contains("Deactivation completed"));
        // The idle report comes at its own time after the disconnect, so the test polls for up to
        // five seconds and goes on as soon as it is there.
        for (int i = 0; i < 500 && !b.conn->idle; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(b.conn->idle);
        EXPECT_EQ(b.loop->run([&] {
            return b.conn->num_sessions();
        }),
                  0u);
    }
}

TEST_F(ConnectionTest, SessionReturningDuringLingerKeepsTheConnection)
{
    Bound b;
    ASSERT_TRUE(b.connect(logger, dir.path("a.tessel"), 100));
    // Both calls share one turn of the loop, so the new session is certain to arrive before the
    // linger time of 100 can run out.
    b.loop->run([&] {
        b.conn->initiate_session_deactivation(b.session);
        b.conn->activate_session(std::make_unique<TestSession>(*b.conn, 2, b.loop->cache, dir.path("b.tessel")));
    });
    EXPECT_EQ(b.peer.read_message(), "unbind 1\n");
    EXPECT_EQ(b.peer.read_message().substr(0, 7), "bind 2 ");
    // Twice the linger time. If the returning session had not stopped the timer, it would have
    // fired by now and closed the connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(b.conn->num_disconnects(), 0u);
    EXPECT_FALSE(logger.contains("Linger time expired"));
}

// The client destroys a connection from its idle report; nothing touches it
// afterwards.
TEST(ClientConnection, IdleConnectionIsDestroyedFromItsReport)
{
    CapturingLogger logger;
    TempDir dir;
    LoopbackListener closed(false, false);
    sync::Client::Config config;
    ClientLoop loop(config, logger);
    TestConnection& conn = loop.add_connection(sync::ProtocolEnvelope::tessel, "127.0.0.1", closed.endpoint().port());
    TestSession& session = loop.add_session(conn, dir.path("a.tessel"));
    // The session is given up only once the connection has failed and is between attempts, so
    // there is no open link on which the deactivation would have to wait.
    conn.wait_for_disconnect();
    // Atomic because the idle report sets it while the test's thread polls it.
    std::atomic<bool> destroyed{false};
    loop.run([&] {
        // Installed in the same call that starts the deactivation, so the report cannot come
        // before the function is in place.
        conn.on_idle = [&] {
            // This function goes with the connection: work from copies.
            auto& connections = loop.connections;
            TestConnection* target = &conn;
            std::atomic<bool>* flag = &destroyed;
            for (auto i = connections.begin(); i != connections.end(); ++i) {
                if (i->get() == target) {
                    // This destroys the connection and with it the function object now running,
                    // captures included. Afterwards only local variables may be touched, which is
                    // why the flag is set through a local pointer. The break is needed too, as the
                    // iterator is no longer valid.
                    connections.erase(i);
                    break;
                }
            }
            *flag = true;
        };
        conn.initiate_session_deactivation(&session);
    });
    for (int i = 0; i < 2500 && !destroyed; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(destroyed);
    // The call returning at all shows that the loop survived the destruction of a connection from
    // inside its own report.
    EXPECT_EQ(loop.run([&] {
        return loop.connections.size();
    }),
              0u);
    EXPECT_TRUE(logger.contains("Session[1]: Deactivation completed"));
}

// --- Heartbeats ---

class HeartbeatTest : public ConnectionTest {
protected:
    std::unique_ptr<ClientLoop> loop;
    TestConnection* conn = nullptr;
    ScriptedPeer peer;
    // Atomic because the round trip handler raises it from the loop while the test reads it.
    std::atomic<long long> rtt_calls{0};

    // The ASSERT macros return from the function they stand in, so this has to be void.
    void connect(std::int64_t period, std::int64_t pong_timeout)
    {
        sync::Client::Config config = fast_config();
        config.ping_keepalive_period = period;
        config.pong_keepalive_timeout = pong_timeout;
        config.roundtrip_time_handler = [this](std::int64_t) {
            ++rtt_calls;
        };
        loop = make_loop(config);
        conn = &loop->add_connection(ProtocolEnvelope::tessel, "127.0.0.1", peer.port());
        loop->add_session(*conn, dir.path("a.tessel"));
        ASSERT_TRUE(peer.accept());
        ASSERT_TRUE(peer.answer_upgrade());
        ASSERT_TRUE(conn->wait_connected());
    }
    // The timestamp of a ping payload "T R\n".
    static std::string timestamp_of(const std::string& ping)
    {
        // A ping "1234 0\n" gives "1234". Without a blank, find returns npos and the whole text
        // comes back.
        return ping.substr(0, ping.find(' '));
    }
};

TEST_F(HeartbeatTest, PongOfTheTimestampMeasuresTheRoundTripAndTheNextPingFollows)
{
    connect(40, 5000);
    std::string ping = peer.read_ping();
    ASSERT_FALSE(ping.empty());
    // The second number is the last round trip time, and it is 0 in the first ping because nothing
    // has been measured yet.
    EXPECT_TRUE(std::regex_match(ping, std::regex("[0-9]+ 0\n"))) << ping;
    // A correct PONG carries the timestamp alone, without the second number of the ping.
    ASSERT_TRUE(peer.push_pong(timestamp_of(ping) + "\n"));
    std::string second = peer.read_ping();
    ASSERT_FALSE(second.empty());
    EXPECT_NE(timestamp_of(second), timestamp_of(ping));
    EXPECT_TRUE(logger.contains("Round trip time was "));
    // Only the first ping was answered, so there is exactly one measurement. The second is left
    // open, and the timeout of 5000 is long enough not to interfere.
    EXPECT_EQ(rtt_calls, 1);
    EXPECT_EQ(conn->num_disconnects(), 0u);
}

TEST_F(HeartbeatTest, BadPongsCloseFatallyAndTimeoutDoesNot)
{
    struct Case {
        const char* name;
        int pong; // 0 none, 1 wrong timestamp, 2 malformed, 3 echo with rtt, 4 before any ping
        std::error_code error;
        bool fatal;
        Reason reason;
        const char* text;
    };
    // Just the missing PONG is nonfatal. The others break the protocol in different ways: a
    // timestamp one too high, a plus sign before the digits, the whole ping sent back with its
    // extra number, and a PONG when no ping is outstanding.
    const Case cases[] = {
        {"timeout", 0, make_error_code(ClientError::pong_timeout), false, Reason::pong_timeout,
         "Timeout on reception of PONG message"},
        {"wrong", 1, make_error_code(ClientError::bad_timestamp), true, Reason::sync_protocol_violation,
         "Bad timestamp in PONG message"},
        {"malformed", 2, make_error_code(ClientError::bad_syntax), true, Reason::sync_protocol_violation,
         "Bad syntax in input message"},
        {"echo", 3, make_error_code(ClientError::bad_syntax), true, Reason::sync_protocol_violation,
         "Bad syntax in input message"},
        {"early", 4, make_error_code(ClientError::bad_message_order), true, Reason::sync_protocol_violation,
         "Illegal message at this time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logger.clear();
        ScriptedPeer fresh;
        // Gives this case an unused peer with its own port. The previous one moves into the local
        // variable and closes at the end of the round, when its client no longer exists.
        std::swap(peer, fresh);
        // Only the timeout case may wait briefly for its PONG: the others'
        // bad PONGs must be read first however busy the machine is.
        connect(c.pong == 4 ? 60000 : 20, c.pong == 0 ? 100 : 60000);
        if (c.pong == 4) {
            ASSERT_TRUE(peer.push_pong("12\n"));
        }
        else {
            std::string ping = peer.read_ping();
            ASSERT_FALSE(ping.empty());
            // Case 0 falls through without sending, so that the timeout runs out. In case 1 atoll
            // stops at the blank of the ping and reads just the timestamp.
            if (c.pong == 1)
                peer.push_pong(std::to_string(std::atoll(ping.c_str()) + 1) + "\n");
            else if (c.pong == 2)
                peer.push_pong("+" + timestamp_of(ping) + "\n");
            else if (c.pong == 3)
                peer.push_pong(ping);
        }
        DisconnectReport report = conn->wait_for_disconnect();
        EXPECT_EQ(report.error, c.error);
        EXPECT_EQ(report.is_fatal, c.fatal);
        EXPECT_EQ(report.reason, c.reason);
        EXPECT_TRUE(logger.contains(c.text));
        // Ends the client now, so it cannot write into the log after the next case has cleared it.
        // The conn pointer is dead from here until connect sets it again.
        loop.reset();
    }
}

TEST_F(HeartbeatTest, CancelReconnectDelayWhileConnectedPingsAtOnceAndItsPongKeepsTheBackOff)
{
    // With a period this long the ping below has to come from the cancel call and not from the
    // keepalive timer.
    connect(60000, 60000);
    // The flag is read in the same call, before a PONG can arrive and clear it.
    ClientImplBase::ReconnectInfo before = loop->run([&] {
        conn->cancel_reconnect_delay();
        return conn->get_reconnect_info();
    });
    EXPECT_TRUE(before.m_scheduled_reset);
    std::string ping = peer.read_ping();
    ASSERT_FALSE(ping.empty());
    ASSERT_TRUE(peer.push_pong(timestamp_of(ping) + "\n"));
    // The measurement is logged when the PONG is handled, so waiting for it makes sure that the
    // state read next is the one after the PONG.
    ASSERT_TRUE(logger.wait_for("Round trip time was "));
    ClientImplBase::ReconnectInfo after = loop->run([&] {
        return conn->get_reconnect_info();
    });
    // The PONG proved the link alive, so the reset that would have skipped the next wait is
    // withdrawn and a later break backs off in the usual way.
    EXPECT_FALSE(after.m_scheduled_reset);
}

TEST_F(HeartbeatTest, CancelReconnectDelayBeforeABreakMakesTheNextAttemptImmediate)
{
    connect(60000, 60000);
    loop->run([&] {
        conn->cancel_reconnect_delay();
    });
    // The ping is read but deliberately not answered. A PONG would withdraw the scheduled reset,
    // and the break below would then lead to an ordinary wait.
    ASSERT_FALSE(peer.read_ping().empty());
    peer.drop();
    conn->wait_for_disconnect();
    // The reset back-off waits nothing; the peer gets the next attempt.
    ASSERT_TRUE(peer.accept());
    EXPECT_FALSE(logger.contains("Allowing reconnection in "));
}

} // unnamed namespace
