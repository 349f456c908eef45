#include <impl/tessel_coordinator.hpp>

#include <object_store.hpp>
#include <shared_tessel.hpp>
#include <sync/sync_config.hpp>
#include <sync/sync_user.hpp>
#include <util/run_loop.hpp>
#include <util/uuid.hpp>

#include <tessel/group.hpp>
#include <tessel/table.hpp>
#include <tessel/util/file.hpp>
#include <tessel/util/fork_gate.hpp>

#include <support/child_processes.hpp>
#include <support/random_seed.hpp>
#include <support/temp_dir.hpp>
#include <support/tessel_support.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#if !defined(__SANITIZE_ADDRESS__)
extern "C" void* __libc_malloc(size_t size);

namespace {
// Allocations of this process, so that a test can tell whether the fork
// handlers allocate in the child. Constant-initialised: counts from the
// first allocation on.
std::atomic<uint64_t> g_allocations{0};
} // namespace

// Every allocation of this executable passes through here.
extern "C" void* malloc(size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
#endif

using namespace tessel;
using _impl::TesselCoordinator;

namespace {

const Schema item_schema{ObjectSchema("Item", {Property("n", PropertyType::Int)})};

class TesselCoordinatorTest : public ::testing::Test {
protected:
    test::CoordinatorCacheReset reset;
    test::TempDir dir;
    Tessel::Config config;

    void SetUp() override
    {
        config.path = dir.path("db.tessel");
    }

    static AbstractExecutionContextID context(int& anchor)
    {
        return static_cast<AbstractExecutionContextID>(&anchor);
    }
};

// The message of the std::logic_error (or subclass) that `fn` throws.
std::string logic_error_text(const std::function<void()>& fn)
{
    try {
        fn();
    }
    catch (const std::logic_error& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

TEST_F(TesselCoordinatorTest, EachOpenerIsCheckedOnItsOwnInOrder)
{
    auto user = std::make_shared<SyncUser>("token", "u", std::string("https://auth.test"));
    auto sync = std::make_shared<SyncConfig>(user, "tessel://host/db");
    auto migration = [](std::shared_ptr<Tessel>, std::shared_ptr<Tessel>, Schema&) {};
    auto initialization = [](std::shared_ptr<Tessel>) {};
    std::string image = "buffer";
    BinaryData buffer(image.data(), image.size());

    struct Case {
        std::function<void(Tessel::Config&)> change;
        const char* message;
    };
    const Case cases[] = {
        // The key comes first, whatever else is wrong.
        {[&](auto& c) {
             c.encryption_key.assign(32, 'k');
             c.schema_mode = SchemaMode::Immutable;
             c.sync_config = sync;
         },
         "Encryption key must be 64 bytes."},
        {[&](auto& c) {
             c.schema_mode = SchemaMode::Immutable;
             c.sync_config = sync;
             c.migration_function = migration;
         },
         "Synchronized Tessels cannot be opened in immutable mode"},
        {[&](auto& c) {
             c.schema_mode = SchemaMode::Immutable;
             c.migration_function = migration;
             c.initialization_function = initialization;
         },
         "Tessels opened in immutable mode do not use a migration function"},
        {[&](auto& c) {
             c.schema_mode = SchemaMode::Immutable;
             c.initialization_function = initialization;
         },
         "Tessels opened in immutable mode do not use an initialization function"},
        {[&](auto& c) {
             c.schema_mode = SchemaMode::ReadOnly;
             c.migration_function = migration;
         },
         "Tessels opened in read-only mode do not use a migration function"},
        {[&](auto& c) {
             c.schema_mode = SchemaMode::ReadOnly;
             c.initialization_function = initialization;
         },
         "Tessels opened in read-only mode do not use an initialization function"},
        {[&](auto& c) {
             c.schema_mode = SchemaMode::Additive;
             c.migration_function = migration;
         },
         "Tessels opened in Additive-only schema mode do not use a migration function"},
        {[&](auto& c) {
             c.schema = item_schema;
         },
         "A schema version must be specified when the schema is specified"},
        {[&](auto& c) {
             c.data_buffer = buffer;
             c.schema_mode = SchemaMode::ReadOnly;
             c.in_memory = true;
         },
         "In-memory tessels initialized from memory buffers can only be opened in read-only mode"},
        {[&](auto& c) {
             c.data_buffer = buffer;
             c.schema_mode = SchemaMode::Immutable;
         },
         "In-memory tessels initialized from memory buffers can only be opened in read-only mode"},
        {[&](auto& c) {
             c.data_buffer = buffer;
             c.schema_mode = SchemaMode::Immutable;
             c.in_memory = true;
         },
         "Specifying both memory buffer and path is invalid"},
        {[&](auto& c) {
             c.data_buffer = buffer;
             c.schema_mode = SchemaMode::Immutable;
             c.in_memory = true;
             c.path.clear();
             c.encryption_key.assign(64, 'k');
         },
         "Memory buffers do not support encryption"},
    };
    for (auto& c : cases) {
        Tessel::Config opener = config;
        c.change(opener);
        auto coordinator = TesselCoordinator::get_coordinator(opener.path);
        EXPECT_EQ(logic_error_text([&] {
                      coordinator->get_tessel(opener);
                  }),
                  c.message);
        // Nothing of the opener was kept.
        EXPECT_EQ(coordinator->get_config().schema_mode, SchemaMode::Automatic);
    }
    EXPECT_FALSE(util::File::exists(config.path));

    // Recreating the file is allowed a migration.
    config.schema_mode = SchemaMode::ResetFile;
    config.migration_function = migration;
    EXPECT_TRUE(Tessel::get_shared_tessel(config));
}

TEST_F(TesselCoordinatorTest, LaterOpenersMustAgreeWithTheOpenHandles)
{
    test::write_schema(config.path, item_schema, 3);
    config.encryption_key.clear();
    auto first = Tessel::get_shared_tessel(config);
    auto coordinator = TesselCoordinator::get_existing_coordinator(config.path);
    ASSERT_TRUE(coordinator);
    EXPECT_EQ(coordinator->get_schema_version(), 3u);

    auto user = std::make_shared<SyncUser>("token", "u", std::string("https://auth.test"));
    struct Case {
        std::function<void(Tessel::Config&)> change;
        const char* message;
    };
    const Case cases[] = {
        {[](auto& c) { c.schema_mode = SchemaMode::Immutable; },
         "Tessel at path '%1' already opened with different read permissions."},
        {[](auto& c) { c.in_memory = true; }, "Tessel at path '%1' already opened with different inMemory settings."},
        {[](auto& c) { c.encryption_key.assign(64, 'k'); },
         "Tessel at path '%1' already opened with a different encryption key."},
        {[](auto& c) { c.schema_mode = SchemaMode::Additive; },
         "Tessel at path '%1' already opened with a different schema mode."},
        {[](auto& c) {
             c.schema = item_schema;
             c.schema_version = 4;
         },
         "Tessel at path '%1' already opened with different schema version: open at version 3, asked for version 4; "
         "close the open database first."},
        {[&](auto& c) { c.sync_config = std::make_shared<SyncConfig>(user, "tessel://host/db"); },
         "Tessel at path '%1' already opened with different sync configurations."},
    };
    for (auto& c : cases) {
        Tessel::Config opener = config;
        c.change(opener);
        std::string expected = c.message;
        expected.replace(expected.find("%1"), 2, config.path);
        try {
            Tessel::get_shared_tessel(opener);
            ADD_FAILURE() << expected;
        }
        catch (const MismatchedConfigException& e) {
            EXPECT_EQ(std::string(e.what()), expected);
        }
    }

    // Only the cache flag follows a later opener.
    Tessel::Config uncached = config;
    uncached.cache = false;
    auto second = Tessel::get_shared_tessel(uncached);
    EXPECT_NE(second, first);
    EXPECT_FALSE(coordinator->get_config().cache);

    // Once every handle is gone, the next opener's configuration replaces the
    // old one without comparison.
    first->close();
    second->close();
    Tessel::Config additive = config;
    additive.schema_mode = SchemaMode::Additive;
    auto third = Tessel::get_shared_tessel(additive);
    EXPECT_EQ(coordinator->get_config().schema_mode, SchemaMode::Additive);
}

// A handle whose schema set-up failed is no open handle on the path, even
// while something the migration or initialization function kept holds it:
// the corrected open follows at once, and the kept handle reads as closed.
TEST_F(TesselCoordinatorTest, AHandleWhoseOpenFailedDoesNotBlockTheNextOpen)
{
    struct Case {
        const char* name;
        bool initialization; // else a migration
    };
    for (const Case c : {Case{"migration", false}, Case{"initialization", true}}) {
        SCOPED_TRACE(c.name);
        test::TempDir here;
        Tessel::Config opener = config;
        opener.path = here.path("db.tessel");
        opener.schema = item_schema;
        if (c.initialization) {
            opener.schema_version = 0;
        }
        else {
            test::write_schema(opener.path, item_schema, 1);
            opener.schema_version = 2;
        }
        std::shared_ptr<Tessel> kept;
        Tessel::Config failing = opener;
        if (c.initialization) {
            failing.initialization_function = [&](std::shared_ptr<Tessel> tessel) {
                kept = tessel;
                throw std::runtime_error("failed");
            };
        }
        else {
            failing.migration_function = [&](std::shared_ptr<Tessel>, std::shared_ptr<Tessel> tessel, Schema&) {
                kept = tessel;
                throw std::runtime_error("failed");
            };
        }
        EXPECT_THROW(Tessel::get_shared_tessel(failing), std::runtime_error);
        ASSERT_TRUE(kept);
        EXPECT_TRUE(kept->is_closed());

        // With a later schema version too: nothing is open at any version.
        opener.schema_version = 3;
        auto opened = Tessel::get_shared_tessel(opener);
        EXPECT_NE(opened, kept);
        EXPECT_EQ(opened->schema_version(), 3u);
        opened->close();
    }
}

TEST_F(TesselCoordinatorTest, OneCachedHandlePerExecutionContext)
{
    test::write_schema(config.path, item_schema, 1);
    auto a = Tessel::get_shared_tessel(config);
    EXPECT_EQ(Tessel::get_shared_tessel(config), a);

    int x = 0, y = 0;
    Tessel::Config in_x = config;
    in_x.execution_context = context(x);
    Tessel::Config in_y = config;
    in_y.execution_context = context(y);
    auto bx = Tessel::get_shared_tessel(in_x);
    EXPECT_NE(bx, a);
    EXPECT_EQ(Tessel::get_shared_tessel(in_x), bx);
    EXPECT_NE(Tessel::get_shared_tessel(in_y), bx);

    // Another thread gets its own.
    std::shared_ptr<Tessel> on_thread;
    std::thread([&] {
        on_thread = Tessel::get_shared_tessel(config);
        on_thread->close();
    }).join();
    EXPECT_NE(on_thread, a);

    // The opener may refuse the cache, and a handle opened so is never
    // handed out again.
    Tessel::Config uncached = config;
    uncached.cache = false;
    auto c = Tessel::get_shared_tessel(uncached);
    EXPECT_NE(c, a);
    a->close();
    config.cache = true;
    auto d = Tessel::get_shared_tessel(config);
    EXPECT_NE(d, c);
    EXPECT_NE(d, a);

    // The same context asking for another schema is refused.
    Tessel::Config other_schema = config;
    other_schema.schema = Schema{ObjectSchema("Other", {Property("m", PropertyType::Int)})};
    other_schema.schema_version = 1;
    try {
        Tessel::get_shared_tessel(other_schema);
        FAIL();
    }
    catch (const MismatchedConfigException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Tessel at path '" + config.path + "' already opened on current thread with different schema.");
    }
    Tessel::Config same_schema = config;
    same_schema.schema = item_schema;
    same_schema.schema_version = 1;
    EXPECT_EQ(Tessel::get_shared_tessel(same_schema), d);
}

TEST_F(TesselCoordinatorTest, HandleOfAFileWithoutSchemaIsNotReused)
{
    auto a = Tessel::get_shared_tessel(config);
    EXPECT_EQ(a->schema_version(), ObjectStore::NotVersioned);
    auto b = Tessel::get_shared_tessel(config);
    EXPECT_NE(b, a);
}

TEST_F(TesselCoordinatorTest, RegistryHoldsOneCoordinatorPerPathByteForByte)
{
    EXPECT_FALSE(TesselCoordinator::get_existing_coordinator(config.path));
    EXPECT_FALSE(TesselCoordinator::get_existing_coordinator(config.path));
    auto c = TesselCoordinator::get_coordinator(config.path);
    EXPECT_EQ(TesselCoordinator::get_coordinator(config.path), c);
    EXPECT_EQ(TesselCoordinator::get_existing_coordinator(config.path), c);
    // No normalisation: another spelling of the path is another coordinator.
    std::string other_spelling = dir.path() + "/./db.tessel";
    EXPECT_NE(TesselCoordinator::get_coordinator(other_spelling), c);
    // The empty path of a memory buffer is a key like any other.
    EXPECT_EQ(TesselCoordinator::get_coordinator(""), TesselCoordinator::get_coordinator(""));

    std::weak_ptr<TesselCoordinator> weak = c;
    c.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(TesselCoordinator::get_existing_coordinator(config.path));
}

// The threads of this process running a commit-notification listener.
size_t listener_threads()
{
    size_t n = 0;
    util::DirScanner tasks("/proc/self/task");
    std::string task;
    while (tasks.next(task)) {
        std::ifstream comm("/proc/self/task/" + task + "/comm");
        std::string name;
        std::getline(comm, name);
        n += name == "Tessel notifier";
    }
    return n;
}

TEST_F(TesselCoordinatorTest, ClearAllCachesClosesEveryLiveHandle)
{
    size_t listeners_before = listener_threads();
    std::vector<std::shared_ptr<Tessel>> handles;
    std::vector<std::shared_ptr<TesselCoordinator>> coordinators;
    for (const char* name : {"a", "b", "c"}) {
        Tessel::Config c = config;
        c.path = dir.path(name);
        handles.push_back(Tessel::get_shared_tessel(c));
        coordinators.push_back(TesselCoordinator::get_existing_coordinator(c.path));
    }
    // A listener names itself once it runs.
    for (int i = 0; i < 500 && listener_threads() < listeners_before + 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(listener_threads(), listeners_before + 3);
    TesselCoordinator::clear_all_caches();
    // The coordinators live on here, but without their listeners.
    EXPECT_EQ(listener_threads(), listeners_before);
    for (auto& handle : handles)
        EXPECT_TRUE(handle->is_closed());
    for (const char* name : {"a", "b", "c"})
        EXPECT_FALSE(TesselCoordinator::get_existing_coordinator(dir.path(name)));
    // The old coordinator may live on; the registry makes a new one.
    EXPECT_NE(TesselCoordinator::get_coordinator(dir.path("a")), coordinators[0]);
}

TEST_F(TesselCoordinatorTest, DroppingCachedHandlesKeepsCoordinatorsAndHandlesOpen)
{
    // A new script context on the same thread must get a handle of its own,
    // while the coordinator, its pipe and the old handle live on.
    test::write_schema(config.path, item_schema, 1);
    auto old_handle = Tessel::get_shared_tessel(config);
    auto coordinator = TesselCoordinator::get_existing_coordinator(config.path);
    ASSERT_EQ(Tessel::get_shared_tessel(config), old_handle);

    TesselCoordinator::drop_cached_handles();
    EXPECT_FALSE(old_handle->is_closed());
    EXPECT_EQ(TesselCoordinator::get_existing_coordinator(config.path), coordinator);
    auto new_handle = Tessel::get_shared_tessel(config);
    EXPECT_NE(new_handle, old_handle);
    // The new handle is cached in turn.
    EXPECT_EQ(Tessel::get_shared_tessel(config), new_handle);
}

TEST_F(TesselCoordinatorTest, UnboundHandleIsResolvedOnItsConsumersThread)
{
    test::write_schema(config.path, item_schema, 1);
    auto coordinator = TesselCoordinator::get_coordinator(config.path);
    auto opener = coordinator->get_tessel(config);
    auto unbound = coordinator->get_unbound_tessel();
    EXPECT_NE(unbound, opener);
    Tessel* unbound_address = unbound.get();

    // A thread with no handle of its own takes the referenced one and is
    // woken through it from then on.
    std::atomic<bool> resolved{false};
    std::atomic<int> notified{0};
    std::thread consumer([&] {
        auto tessel = Tessel::get_shared_tessel(ThreadSafeReference<Tessel>(std::move(unbound)));
        EXPECT_EQ(tessel.get(), unbound_address);
        auto log = test::RecordingContext::attach(tessel);
        tessel->read_group();
        resolved = true;
        auto loop = util::RunLoop::current();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (notified == 0 && std::chrono::steady_clock::now() < deadline) {
            loop->run_once(std::chrono::milliseconds(20));
            notified = int(std::count(log->calls.begin(), log->calls.end(), "before_notify"));
        }
    });
    while (!resolved)
        std::this_thread::yield();
    coordinator->on_external_change();
    consumer.join();
    EXPECT_EQ(notified, 1);

    // A thread that has a cached handle keeps it; the reference is dropped.
    auto another = coordinator->get_unbound_tessel();
    std::weak_ptr<Tessel> weak_another = another;
    auto resolved_here = Tessel::get_shared_tessel(ThreadSafeReference<Tessel>(std::move(another)));
    EXPECT_EQ(resolved_here, opener);
    EXPECT_TRUE(weak_another.expired());
}

TEST_F(TesselCoordinatorTest, SchemaCacheFollowsTheNewestTransaction)
{
    TesselCoordinator coordinator;
    Schema schema, other{ObjectSchema("Other", {Property("m", PropertyType::Int)})};
    uint64_t version, transaction;
    EXPECT_FALSE(coordinator.get_cached_schema(schema, version, transaction));

    // Nothing is cached of an empty or unversioned schema.
    coordinator.cache_schema(Schema(), 1, 5);
    coordinator.cache_schema(item_schema, ObjectStore::NotVersioned, 5);
    EXPECT_FALSE(coordinator.get_cached_schema(schema, version, transaction));

    coordinator.cache_schema(item_schema, 2, 5);
    ASSERT_TRUE(coordinator.get_cached_schema(schema, version, transaction));
    EXPECT_EQ(schema, item_schema);
    EXPECT_EQ(version, 2u);
    EXPECT_EQ(transaction, 5u);
    EXPECT_EQ(coordinator.get_schema_version(), 2u);

    // An older reader does not replace it.
    coordinator.cache_schema(other, 1, 4);
    coordinator.get_cached_schema(schema, version, transaction);
    EXPECT_EQ(schema, item_schema);

    coordinator.advance_schema_cache(5, 9);
    coordinator.get_cached_schema(schema, version, transaction);
    EXPECT_EQ(transaction, 9u);
    // A range wholly before the known one changes nothing.
    coordinator.advance_schema_cache(2, 3);
    coordinator.get_cached_schema(schema, version, transaction);
    EXPECT_EQ(transaction, 9u);

    coordinator.clear_schema_cache(7);
    EXPECT_FALSE(coordinator.get_cached_schema(schema, version, transaction));
    EXPECT_EQ(coordinator.get_schema_version(), 7u);
    // The bounds stay: a reader older than the last known one caches nothing.
    coordinator.cache_schema(other, 7, 8);
    EXPECT_FALSE(coordinator.get_cached_schema(schema, version, transaction));
    coordinator.cache_schema(other, 7, 9);
    EXPECT_TRUE(coordinator.get_cached_schema(schema, version, transaction));
}

#if !defined(__SANITIZE_ADDRESS__)
// A child of a multithreaded process may only store until it execs: what
// the registry's and the identifier generator's fork handlers give the child
// is made before the fork, in the parent. Counted in a process of one thread,
// whose parent and child allocate alike but for the child's handlers; the
// child still draws identifiers other than its parent's.
TEST_F(TesselCoordinatorTest, ForkHandlersAllocateNothingInTheChild)
{
    auto tessel = Tessel::get_shared_tessel(config);
    tessel.reset();
    std::string said = test::in_fresh_process([&] {
        util::uuid_string();
        int fds[2];
        if (::pipe(fds) != 0)
            return std::string("pipe");
        pid_t pid = ::fork();
        uint64_t at_return = g_allocations.load();
        if (pid == 0) {
            bool written = ::write(fds[1], &at_return, sizeof at_return) == ssize_t(sizeof at_return);
            std::string drawn = util::uuid_string();
            written = written && ::write(fds[1], drawn.data(), drawn.size()) == ssize_t(drawn.size());
            ::_exit(written ? 0 : 1);
        }
        std::string parent_drew = util::uuid_string();
        uint64_t in_child = 0;
        char child_drew[36];
        bool read = ::read(fds[0], &in_child, sizeof in_child) == ssize_t(sizeof in_child) &&
                    ::read(fds[0], child_drew, sizeof child_drew) == ssize_t(sizeof child_drew);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!read)
            return std::string("the child said nothing");
        std::string out = std::to_string(int64_t(in_child - at_return)) + " allocations in the child";
        if (parent_drew == std::string(child_drew, sizeof child_drew))
            out += ", the same identifier drawn";
        return out;
    });
    EXPECT_EQ(said, "0 allocations in the child");
}
#endif

// Runs `body` in a child process and fails when it has not ended within the
// time given: a deadlock shows as a timeout, not as a hung test run.
void expect_ends_within(std::chrono::seconds limit, const std::function<void()>& body)
{
    pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        body();
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "the child did not end: deadlock";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Handles of one path opened, used, dropped and closed by several threads at
// once: every lookup meets handles whose last owner is letting go. Then the
// same while another thread clears the caches, which closes handles from
// outside (their owners only open and drop them there, since a handle is used
// by one thread at a time).
TEST_F(TesselCoordinatorTest, ThreadsOpeningAndClosingHandlesOfOnePathNeverDeadlock)
{
    std::string schema_path = dir.path("with_schema");
    test::write_schema(schema_path, item_schema, 1);
    std::string plain_path = config.path;
    uint64_t seed = test::random_seed();

    expect_ends_within(std::chrono::seconds(30), [&] {
        int shared_context = 0;
        auto worker = [&](int id, bool use) {
            std::mt19937_64 rng(seed + id);
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
            while (std::chrono::steady_clock::now() < until) {
                Tessel::Config c;
                c.path = rng() % 2 ? schema_path : plain_path;
                bool shared = rng() % 2;
                if (shared)
                    c.execution_context = static_cast<AbstractExecutionContextID>(&shared_context);
                c.cache = rng() % 4 != 0;
                try {
                    auto tessel = Tessel::get_shared_tessel(c);
                    if (use && !shared) {
                        tessel->begin_transaction();
                        tessel->read_group().get_or_add_table("t" + std::to_string(id));
                        tessel->commit_transaction();
                        if (rng() % 3 == 0)
                            tessel->close();
                    }
                }
                catch (const ClosedTesselException&) {
                    // The caches were cleared meanwhile.
                }
            }
        };
        for (bool clearing : {false, true}) {
            std::atomic<bool> stop{false};
            std::vector<std::thread> threads;
            for (int i = 0; i < 4; ++i)
                threads.emplace_back(worker, i, !clearing);
            std::thread clearer([&] {
                while (clearing && !stop) {
                    TesselCoordinator::clear_all_caches();
                    std::this_thread::sleep_for(std::chrono::microseconds(300));
                }
            });
            for (auto& t : threads)
                t.join();
            stop = true;
            clearer.join();
        }
    });
}

// A lookup holds a handle while it compares schemas; when the handle's owner
// lets go meanwhile, the lookup's reference is the last one, and releasing it
// unregisters the handle. A large schema makes the comparison, and so the
// race, long.
TEST_F(TesselCoordinatorTest, ALookupRacingTheLastReleaseOfAHandleDoesNotDeadlock)
{
    std::vector<ObjectSchema> types;
    for (int t = 0; t < 150; ++t) {
        std::vector<Property> properties;
        for (int p = 0; p < 30; ++p)
            properties.emplace_back("p" + std::to_string(p), PropertyType::Int);
        types.emplace_back("T" + std::to_string(1000 + t), std::move(properties));
    }
    Schema schema(types);
    test::write_schema(config.path, schema, 1);
    // The same but for the last property of the last type.
    types.back().persisted_properties.back().type = PropertyType::Bool;
    Schema other(types);

    expect_ends_within(std::chrono::seconds(30), [&] {
        int shared_context = 0;
        Tessel::Config plain = config;
        plain.execution_context = static_cast<AbstractExecutionContextID>(&shared_context);
        Tessel::Config mismatched = plain;
        mismatched.schema = other;
        mismatched.schema_version = 1;
        std::atomic<bool> stop{false};
        auto owner = [&] {
            while (!stop)
                Tessel::get_shared_tessel(plain);
        };
        std::thread owners[] = {std::thread(owner), std::thread(owner)};
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
        while (std::chrono::steady_clock::now() < until) {
            try {
                Tessel::get_shared_tessel(mismatched);
            }
            catch (const MismatchedConfigException&) {
                // The owner's handle was alive: the lookup compared it.
            }
            catch (const SchemaMismatchException&) {
                // It was not: a new handle could not apply the schema.
            }
        }
        stop = true;
        for (auto& t : owners)
            t.join();
    });
}

// A child lets go of every handle it inherited, in each way a helper might,
// then opens the path as its own. The parent's coordinator must stay as the
// child found it: tearing it down would wait for the parent's listener thread,
// which the child does not have.
TEST_F(TesselCoordinatorTest, AForkedChildThatDropsWhatItInheritedThenOpensThePathEnds)
{
    struct Case {
        const char* name;
        std::function<void(std::vector<std::shared_ptr<Tessel>>&)> let_go;
    };
    const Case cases[] = {
        {"release every handle", [](auto& handles) { handles.clear(); }},
        {"clear the caches, then release",
         [](auto& handles) {
             TesselCoordinator::clear_cache();
             TesselCoordinator::clear_all_caches();
             handles.clear();
         }},
        {"close every handle, then release",
         [](auto& handles) {
             for (auto& handle : handles)
                 handle->close();
             handles.clear();
             TesselCoordinator::clear_cache();
         }},
    };
    int anchor = 0;
    Tessel::Config cached = config;
    cached.execution_context = context(anchor);
    Tessel::Config uncached = config;
    uncached.cache = false;
    std::vector<std::shared_ptr<Tessel>> handles{Tessel::get_shared_tessel(cached),
                                                 Tessel::get_shared_tessel(uncached)};
    handles[0]->begin_transaction();
    handles[0]->read_group().get_or_add_table("app");
    handles[0]->commit_transaction();

    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_ends_within(std::chrono::seconds(10), [&] {
            c.let_go(handles);
            auto mine = Tessel::get_shared_tessel(config);
            mine->begin_transaction();
            mine->read_group().get_or_add_table(c.name);
            mine->commit_transaction();
            mine.reset();
            TesselCoordinator::clear_cache();
        });
        handles[0]->refresh();
        EXPECT_TRUE(handles[0]->read_group().has_table(c.name));
        // The parent's listener still runs: a commit here is passed on.
        handles[1]->begin_transaction();
        handles[1]->read_group().get_or_add_table(std::string(c.name) + " seen");
        handles[1]->commit_transaction();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (TesselCoordinator::has_pending_notifier_run(AnyExecutionContextID(context(anchor))) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_FALSE(TesselCoordinator::has_pending_notifier_run(AnyExecutionContextID(context(anchor))))
            << "the parent's listener stopped";
    }
}

// A helper forked while the app's threads open handles and commit through the
// coordinator of a path opens that path itself. It must get a coordinator of
// its own: the app's is bound to sessions the helper did not inherit, and the
// registry's mutex may have been held by an app thread at the fork.
TEST_F(TesselCoordinatorTest, AForkedChildOpensThePathItsParentHasOpenAsAFreshProcess)
{
    auto tessel = Tessel::get_shared_tessel(config);
    tessel->begin_transaction();
    tessel->read_group().get_or_add_table("app")->add_column(type_Int, "n");
    tessel->commit_transaction();

    // Each thread's work goes in steps of the fork gate (see
    // util::ForkGateStep), which hold a fork back only under the sanitizer.
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    // Commits wake the coordinator's listener and its notifier in the app.
    std::thread committer([&] {
        Tessel::Config c = config;
        c.cache = false;
        std::shared_ptr<Tessel> own;
        {
            util::ForkGateStep step;
            own = Tessel::get_shared_tessel(c);
            ++started;
        }
        while (!stop) {
            util::ForkGateStep step;
            own->begin_transaction();
            own->read_group().get_table("app")->add_empty_row();
            own->commit_transaction();
        }
    });
    // Holds the registry's mutex often: lookups and last releases.
    std::thread opener([&] {
        Tessel::Config c = config;
        c.cache = false;
        ++started;
        while (!stop) {
            util::ForkGateStep step;
            Tessel::get_shared_tessel(c).reset();
        }
    });
    // A thread still starting may be inside the allocator.
    while (started < 2)
        std::this_thread::yield();

    const int helpers = 6;
    test::ChildProcesses children;
    std::vector<std::string> failures;
    for (int i = 0; i < helpers; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        pid_t pid;
        {
            util::ForkGateClosed gate;
            pid = children.fork();
        }
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            int code = 0;
            try {
                Tessel::Config c = config;
                auto mine = Tessel::get_shared_tessel(c);
                code = 2;
                mine->begin_transaction();
                mine->read_group().get_or_add_table("helper" + std::to_string(i));
                mine->commit_transaction();
                code = 3;
                mine->refresh();
                if (!mine->read_group().has_table("helper" + std::to_string(i)))
                    ::_exit(4);
                code = 0;
            }
            catch (...) {
                code = code ? code : 1;
            }
            ::_exit(code);
        }
        // At rest a helper takes a few ms; a hang shows here, not as a hung run.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (!children.try_wait(pid, status)) {
            if (std::chrono::steady_clock::now() > deadline) {
                status = children.kill(pid);
                failures.push_back("helper " + std::to_string(i) + " hung");
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (failures.empty() || failures.back() != "helper " + std::to_string(i) + " hung") {
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                failures.push_back("helper " + std::to_string(i) + " " + test::describe_wait_status(status) +
                                   " (1: open refused, 2: write refused, 3: refresh, 4: own table missing)");
        }
    }
    stop = true;
    committer.join();
    opener.join();
    for (auto& failure : failures)
        ADD_FAILURE() << failure;

    tessel->refresh();
    for (int i = 0; i < helpers; ++i)
        EXPECT_TRUE(tessel->read_group().has_table("helper" + std::to_string(i))) << i;
}

} // namespace
