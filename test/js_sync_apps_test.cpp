// Two apps converging: two script contexts of one process, each logged in as
// its own user, synchronise files of one server path through the loopback
// server, with seeded random writes of every kind of value, links and lists,
// concurrent changes to the same objects and a paused session. Both print
// their objects in a fixed order and the prints must match; a third app
// opens the same data asynchronously from the server's state, and a session
// error from the server reaches one app's error callback.
#include "js_sync_apps.hpp"

#include <support/random_seed.hpp>

#include <sync/sync_manager.hpp>
#include <tessel/sync/protocol.hpp>

#include <gtest/gtest.h>

#include <string>

using namespace tessel;

namespace {

// Each app's script: the schema, its seeded writes and the fixed-order print.
const char* const app_script = R"JS(
schema = [
  {name: 'Pet', properties: {name: 'string', age: 'int', weight: 'double', born: 'date', photo: 'data',
                             vaccinated: 'bool', nick: 'string?'}},
  {name: 'Owner', properties: {name: 'string', score: 'int', pets: 'Pet[]', best: 'Pet'}},
];
counter = 0;
function generator(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6D2B79F5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
function pick(n) { return Math.floor(random() * n); }
// `transactions` writes, each a few pets and an owner of them, and most of
// them also a change to some owner that may be the other app's.
function writeSome(transactions) {
  for (let t = 0; t < transactions; t++) {
    db.write(() => {
      const pets = [];
      for (let i = 0, n = 1 + pick(3); i < n; i++) {
        counter++;
        pets.push(db.create('Pet', {name: prefix + '-pet-' + counter, age: pick(20), weight: pick(10000) / 10,
                                    born: new Date(pick(2e12)), photo: new Uint8Array([counter & 255, pick(256)]).buffer,
                                    vaccinated: random() < 0.5, nick: random() < 0.5 ? null : 'n' + pick(100)}));
      }
      counter++;
      db.create('Owner', {name: prefix + '-owner-' + counter, score: pick(100), pets: pets, best: pets[0]});
      const owners = db.objects('Owner');
      if (owners.length > 1 && random() < 0.7) {
        const owner = owners[pick(owners.length)];
        owner.score = pick(100);
        owner.pets.push(pets[pets.length - 1]);
      }
    });
  }
}
// Everything the file holds, in an order that does not depend on the file.
function print(db) {
  const lines = [];
  const pets = db.objects('Pet').sorted('name');
  for (let i = 0; i < pets.length; i++) {
    const p = pets[i];
    lines.push([p.name, p.age, p.weight, p.born.toISOString(), new Uint8Array(p.photo).join('.'), p.vaccinated,
                p.nick].join('|'));
  }
  const owners = db.objects('Owner').sorted('name');
  for (let i = 0; i < owners.length; i++) {
    const o = owners[i];
    const names = [];
    for (let j = 0; j < o.pets.length; j++)
      names.push(o.pets[j].name);
    lines.push([o.name, o.score, o.best ? o.best.name : '-', names.join(',')].join('|'));
  }
  return lines.join('\n');
}
// Sets `done` once the session has uploaded, or downloaded, what is there.
function waitFor(direction) {
  done = false;
  const session = db.syncSession;
  const finish = (error) => { done = error === undefined ? true : 'error ' + error.message; };
  if (direction === 'upload') session._waitForUploadCompletion(finish);
  else session._waitForDownloadCompletion(finish);
}
)JS";

class TwoApps : public test::SyncApps {
protected:
    TwoApps()
        : SyncApps(3)
    {
        seed = test::random_seed();
        for (std::size_t i = 0; i < 3; ++i) {
            app(i).evaluate(app_script);
            app(i).evaluate("prefix = '" + std::string(1, char('a' + i)) + "'; random = generator(" +
                            std::to_string((seed + i) & 0xffffffff) + ");");
        }
    }

    ~TwoApps() override
    {
        // A collection with listeners keeps its context alive.
        for (std::size_t i : {0, 1})
            app(i).evaluate("if (typeof owners === 'object') owners.removeAllListeners()");
    }

    // Each app's writes reach the server, and then everything the server has
    // reaches each app.
    void settle(std::initializer_list<std::size_t> which = {0, 1})
    {
        for (const char* direction : {"upload", "download"}) {
            for (std::size_t i : which) {
                SCOPED_TRACE(std::string(direction) + " of app " + std::to_string(i));
                app(i).evaluate(std::string("waitFor('") + direction + "')");
                ASSERT_TRUE(pump_until_script(i, "done !== false"));
                ASSERT_EQ(app(i).eval("done"), "true");
            }
        }
    }
    // Until both print the same (their handles catch up as the loop runs).
    bool converge()
    {
        return pump_until([&] { return app(0).eval("print(db)") == app(1).eval("print(db)"); });
    }

    std::uint64_t seed = 0;
};

TEST_F(TwoApps, WritesFromBothConvergeAndAThirdOpensTheSame)
{
    for (std::size_t i : {0, 1}) {
        app(i).evaluate("errors = [];"
                        "db = track(new Tessel({schema: schema, sync: " +
                        app(i).sync("/zoo", "error: function (session, error) { errors.push([session, error]); }") +
                        "}));"
                        "seen = [];"
                        "owners = db.objects('Owner');"
                        "owners.addListener((collection, changes) => {"
                        "  for (const i of changes.insertions) seen.push(collection[i].name); });");
    }

    // Writes of both, in several transactions each, some of them to the same
    // objects; each sees the other's through its collection listener.
    for (int round = 0; round < 3; ++round) {
        app(0).evaluate("writeSome(2)");
        app(1).evaluate("writeSome(2)");
        settle();
        ASSERT_TRUE(converge()) << app(0).eval("print(db)") << "\n----\n" << app(1).eval("print(db)");
    }
    ASSERT_TRUE(pump_until_script(0, "seen.some(name => name.startsWith('b-'))"));
    ASSERT_TRUE(pump_until_script(1, "seen.some(name => name.startsWith('a-'))"));
    EXPECT_EQ(app(0).eval("owners.length"), app(1).eval("owners.length"));

    // Both change the same object before either hears of the other's change.
    for (std::size_t i : {0, 1})
        app(i).evaluate("db.write(() => { const o = db.objects('Owner').sorted('name')[0];"
                        " o.score = " + std::to_string(1000 + i) + ";"
                        " o.pets.push(db.objects('Pet').sorted('name')[" + std::to_string(i) + "]);"
                        " o.best = db.objects('Pet').sorted('name')[" + std::to_string(i) + "]; });");
    settle();
    ASSERT_TRUE(converge()) << app(0).eval("print(db)") << "\n----\n" << app(1).eval("print(db)");
    EXPECT_EQ(app(0).eval("[1000, 1001].includes(db.objects('Owner').sorted('name')[0].score)"), "true");

    // One pauses; both write; it resumes and they converge again.
    app(0).evaluate("db.syncSession.pause();");
    ASSERT_EQ(app(0).eval("db.syncSession.state"), "inactive");
    app(0).evaluate("writeSome(2)");
    app(1).evaluate("writeSome(2)");
    settle({1});
    EXPECT_NE(app(0).eval("print(db)"), app(1).eval("print(db)"));
    app(0).evaluate("db.syncSession.resume();");
    settle();
    ASSERT_TRUE(converge()) << app(0).eval("print(db)") << "\n----\n" << app(1).eval("print(db)");
    const std::string printed = app(0).eval("print(db)");
    EXPECT_EQ(app(0).eval("[errors.length, db.objects('Pet').length > 10].join()"), "0,true");

    // A third app opens the server's data from its state, which the test
    // builds from a converged file (the path's history was written
    // concurrently and cannot simply be replayed). The relay takes two
    // writers per path, so the third opens a copy of the path.
    server.copy_path("/zoo", "/zoo-copy");
    server.set_state_from_file("/zoo-copy", app(0).eval("db.path"), documents.path() + "/state-scratch.tessel");
    app(2).evaluate("opened3 = undefined; Tessel._asyncOpen({schema: schema, sync: " + app(2).sync("/zoo-copy") +
                    "}, (db3, error) => { opened3 = db3 ? track(db3) : error; });");
    ASSERT_TRUE(pump_until_script(2, "opened3 !== undefined"));
    ASSERT_EQ(app(2).eval("opened3 instanceof Tessel"), "true") << app(2).eval("JSON.stringify(opened3)");
    EXPECT_EQ(app(2).eval("print(opened3)"), printed);

    // A session error the server sends reaches the app's error callback.
    // Only the writer's UPLOAD carries changesets; the others' may come any
    // time and must not take the error.
    server.set_interceptor([fired = false](test::SyncTestServer& server, const test::ClientMessage& message) mutable {
        if (fired || message.keyword != "upload" || message.changesets.empty())
            return test::SyncTestServer::Verdict::handle;
        fired = true;
        server.push_message(message.connection,
                            test::sync_messages::error(int(sync::ProtocolError::bad_changeset),
                                                       "Scripted bad changeset", false, message.session_ident()));
        return test::SyncTestServer::Verdict::ignore;
    });
    app(1).evaluate("writeSome(1)");
    ASSERT_TRUE(pump_until_script(1, "errors.length > 0"));
    EXPECT_EQ(app(1).eval("errors[0][0] instanceof Tessel.Sync.Session"), "true");
    EXPECT_EQ(app(1).eval("JSON.stringify(errors[0][1])"),
              R"({"name":"Error","message":"Scripted bad changeset","isFatal":true,)"
              R"("category":"tessel::sync::ProtocolError","code":212,"userInfo":{}})");
    EXPECT_EQ(app(0).eval("errors.length"), "0");
    EXPECT_TRUE(server.faults().empty());
}

} // namespace
