/*
 * Feeds made-up transfer reports to the progress notifier and checks which callbacks run, with
 * which numbers and for how long. A callback registered after a reliable report normally hears the
 * current state at once and then each later one. A streaming callback goes on until it is
 * unregistered, while a one-shot one fixes its target and ends on reaching it. A table covers
 * single registrations; separate tests cover tokens, callbacks that change the registrations, and
 * reports racing with registrations.
 */
#include "sync/impl/sync_progress_notifier.hpp"

#include "support/random_seed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace tessel;
using tessel::_impl::SyncProgressNotifier;
using Type = SyncProgressNotifier::NotifierType;

namespace {

using Calls = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The fields follow the argument order of update. All have the same type, so swapped values in a
// table row would compile unnoticed.
struct Report {
    std::uint64_t downloaded, downloadable, uploaded, uploadable, reliable, snapshot;
};

void send(SyncProgressNotifier& n, const Report& r)
{
    n.update(r.downloaded, r.downloadable, r.uploaded, r.uploadable, r.reliable, r.snapshot);
}

// One registration amid a sequence of reports: the calls it gets.
TEST(SyncProgressNotifier, CallsPerReportSequence)
{
    struct Case {
        const char* name;
        std::vector<Report> before; // reports before the registration
        // A one-shot upload registered at version 5 ignores reports up to snapshot 4. The report
        // for snapshot 5 sets its target to 30, and the later rise to 40 changes nothing.
        std::uint64_t local_version; // set just before registering
        Type type;
        bool streaming;
        std::vector<Report> after;
        Calls expected;
        bool kept; // still registered at the end
    };
    // In the one-shot download the first report fixes the target at 100. {60, 300} therefore
    // arrives as {60, 100}, {100, 300} as {100, 100}, which ends it, and the report of 200 goes
    // unheard.
    const Case cases[] = {
        {"streaming download: every report, past its target too",
         {},
         0,
         Type::download,
         true,
         {{10, 100, 0, 0, 1, 1}, {100, 100, 0, 0, 1, 1}, {150, 200, 0, 0, 1, 2}},
         {{10, 100}, {100, 100}, {150, 200}},
         true},
        {"one-shot download keeps the target of its first report and ends on reaching it",
         {},
         0,
         Type::download,
         false,
         {{10, 100, 0, 0, 1, 1}, {60, 300, 0, 0, 1, 1}, {100, 300, 0, 0, 1, 1}, {200, 300, 0, 0, 1, 1}},
         {{10, 100}, {60, 100}, {100, 100}},
         false},
        {"one-shot download registered when its work is done: one call at once",
         {{50, 50, 0, 0, 1, 1}},
         0,
         Type::download,
         false,
         {{60, 70, 0, 0, 1, 1}},
         {{50, 50}},
         false},
        {"registration hears where things stand at once",
         {{5, 50, 0, 0, 1, 1}},
         0,
         Type::download,
         true,
         {},
         {{5, 50}},
         true},
        {"unreliable reports call nobody and are not kept",
         {{5, 50, 0, 0, 0, 1}},
         0,
         Type::upload,
         true,
         {{7, 50, 3, 9, 0, 1}, {8, 50, 4, 9, 1, 1}},
         {{4, 9}},
         true},
        {"one-shot upload after a commit waits for a report that includes it",
         {{0, 0, 10, 10, 1, 3}},
         5,
         Type::upload,
         false,
         {{0, 0, 10, 10, 1, 4}, {0, 0, 10, 30, 1, 5}, {0, 0, 20, 40, 1, 6}, {0, 0, 30, 40, 1, 6}},
         {{10, 30}, {20, 30}, {30, 30}},
         false},
        {"one-shot upload with nothing newer to upload ends at its first report",
         {},
         0,
         Type::upload,
         false,
         {{0, 0, 10, 10, 1, 1}, {0, 0, 10, 20, 1, 2}},
         {{10, 10}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncProgressNotifier n;
        for (const Report& r : c.before)
            send(n, r);
        n.set_local_version(c.local_version);
        Calls calls;
        std::uint64_t token = n.register_callback(
            [&](std::uint64_t a, std::uint64_t b) {
                calls.emplace_back(a, b);
            },
            c.type, c.streaming);
        for (const Report& r : c.after)
            send(n, r);
        EXPECT_EQ(calls, c.expected);
        // Whether it is still registered shows in the next report.
        std::size_t seen = calls.size();
        // A reliable report with a snapshot beyond every local version used above, so whatever is
        // still registered has to be called.
        send(n, {1000, 1000, 1000, 1000, 1, 1000});
        EXPECT_EQ(calls.size() > seen, c.kept);
        // Only this direction is checked: a one-shot that ended later also got a nonzero token,
        // and 0 is for one already done at registration.
        if (c.kept) {
            EXPECT_NE(token, 0u);
        }
    }
}

TEST(SyncProgressNotifier, TokensCountUpAndAreNeverReused)
{
    SyncProgressNotifier n;
    auto nothing = [](std::uint64_t, std::uint64_t) {};
    EXPECT_EQ(n.register_callback(nothing, Type::download, true), 1u);
    // Completes the download, so the one-shot registered next has nothing to wait for.
    n.update(10, 10, 0, 0, 1, 1);
    // Done already: called once, token 0, yet it used up number 2.
    int calls = 0;
    EXPECT_EQ(n.register_callback([&](std::uint64_t, std::uint64_t) { ++calls; }, Type::download, false), 0u);
    EXPECT_EQ(calls, 1);
    // Token 0 stands for no registration, so a caller may pass back whatever it was given.
    n.unregister_callback(0);
    n.unregister_callback(1);
    EXPECT_EQ(n.register_callback(nothing, Type::upload, true), 3u);
    n.unregister_callback(42); // unknown: ignored
}

TEST(SyncProgressNotifier, CallbacksMayRegisterAndUnregister)
{
    SyncProgressNotifier n;
    std::vector<std::string> log;
    // Captured by reference because the token is known only once register_callback returns. No
    // report has been sent by then, so the callback cannot run too early and see 0.
    std::uint64_t self = 0;
    // The callback changes the registrations while a report is being delivered. A notifier that
    // held a non-recursive lock during the call would hang here.
    self = n.register_callback(
        [&](std::uint64_t transferred, std::uint64_t) {
            log.push_back("outer " + std::to_string(transferred));
            n.unregister_callback(self);
            n.register_callback(
                [&](std::uint64_t t, std::uint64_t) {
                    log.push_back("inner " + std::to_string(t));
                },
                Type::download, true);
        },
        Type::download, true);
    n.update(1, 10, 0, 0, 1, 1);
    n.update(2, 10, 0, 0, 1, 1);
    // The inner one heard the first report at its registration, then the second.
    EXPECT_EQ(log, (std::vector<std::string>{"outer 1", "inner 1", "inner 2"}));
}

// Reports on one thread, registrations on another: every streaming callback
// hears each report made while it is registered exactly once. The call made at
// registration runs on the registering thread and may overtake a report's call
// on the reporting thread, so the order is not checked.
TEST(SyncProgressNotifier, ConcurrentReportsAndRegistrationsLoseNoCall)
{
    std::uint64_t seed = test::random_seed();
    SyncProgressNotifier n;
    constexpr int reports = 2000;
    // Has a lock of its own because the call made at registration and those made by reports come
    // from different threads.
    struct Seen {
        std::mutex mutex;
        std::vector<std::uint64_t> values;
    };
    // Sized once and never grown: a mutex cannot be moved, and the callbacks keep references to
    // the elements.
    std::vector<Seen> seen(200);
    std::vector<std::uint64_t> tokens;

    std::thread reporter([&] {
        // Each report carries its own number, so a lost one shows as a gap and a repeated one as a
        // duplicate.
        for (int i = 1; i <= reports; ++i) {
            n.update(std::uint64_t(i), reports, 0, 0, 1, 1);
        }
    });
    std::mt19937_64 rng(seed);
    for (Seen& s : seen) {
        tokens.push_back(n.register_callback([&s](std::uint64_t t, std::uint64_t) {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.values.push_back(t);
        },
                                             Type::download, true));
        // May pick the callback just registered or one already unregistered, so repeated
        // unregistering is exercised too.
        if (rng() % 3 == 0 && !tokens.empty())
            n.unregister_callback(tokens[rng() % tokens.size()]);
        if (rng() % 4 == 0)
            std::this_thread::yield();
    }
    // After this no callback can run any more, so the values are read without their locks.
    reporter.join();
    for (std::size_t i = 0; i < seen.size(); ++i) {
        auto& v = seen[i].values;
        std::sort(v.begin(), v.end());
        // Consecutive values: nothing lost or repeated while registered.
        for (std::size_t k = 1; k < v.size(); ++k)
            ASSERT_EQ(v[k], v[k - 1] + 1) << "callback " << i << " seed " << seed;
    }
}

} // unnamed namespace
