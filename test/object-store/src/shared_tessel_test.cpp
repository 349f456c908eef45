/*
 * Exercises the Tessel handle against real files in a temporary directory made for the test: how
 * it opens a file, reports errors, moves through transactions, notifies, compacts, survives a fork
 * and applies a schema. Tests share a fixture whose config they fill in before asking for a
 * handle; tests of the same file from a second angle use another handle, a bare SharedGroup or
 * Group, or a child process. Handles and coordinators are cached, so a test that wants a new
 * configuration to count, or edits the file behind the handle, first clears those caches. The file
 * also replaces fdatasync for the whole executable, which lets a test stop a commit halfway and
 * fork at that moment. Tests that configure the process-wide sync manager put it back at their
 * end.
 */
#include <shared_tessel.hpp>

#include <binding_context.hpp>
#include <impl/tessel_coordinator.hpp>
#include <object_accessor.hpp>
#include <object_store.hpp>
#include <results.hpp>
#include <sync/sync_config.hpp>
#include <sync/sync_manager.hpp>
#include <sync/sync_session.hpp>
#include <sync/sync_user.hpp>
#include <util/run_loop.hpp>

#include <tessel/array_integer.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/history.hpp>
#include <tessel/noinst/client_history_dump.hpp>
#include <tessel/column_link.hpp>
#include <tessel/table.hpp>
#include <tessel/util/aes_cryptor.hpp>
#include <tessel/util/file.hpp>
#include <tessel/util/fork_gate.hpp>

#include <support/accessor_support.hpp>
#include <support/child_processes.hpp>
#include <support/fake_sync_client.hpp>
#include <support/fuzz_budget.hpp>
#include <support/synced_file_support.hpp>
#include <support/temp_dir.hpp>
#include <support/tessel_support.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// A commit held inside its sync while a test forks: 1 asks the next sync to
// wait, which sets 2 and waits until the test sets 0.
std::atomic<int> g_hold_sync{0};
} // namespace

// Every sync of a commit of this executable passes through here.
extern "C" int fdatasync(int fd)
{
    // A failed exchange overwrites this variable with the value it found, so it is local and set
    // anew on each call. A single thread can turn 1 into 2; other syncs that run meanwhile go
    // straight on to the system call.
    int armed = 1;
    if (g_hold_sync.compare_exchange_strong(armed, 2)) {
        // Waits for the value to leave 2 rather than to reach 0, so a test may also arm the next
        // hold at once and this sync still goes on.
        while (g_hold_sync.load() == 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Goes to the kernel by number because a call to fdatasync by name would come back into this
    // function and recurse.
    return int(::syscall(SYS_fdatasync, fd));
}

using namespace tessel;
using FileKind = TesselFileException::Kind;
using test::RecordingContext;

namespace {

// Base of the handle tests: a path in a directory of the test's own and a config with nothing else
// set. Tests change the config in place or copy it, so what one step sets stays set for later
// opens in the same test unless it is put back.
class TesselTest : public ::testing::Test {
protected:
    test::CoordinatorCacheReset reset;
    test::TempDir dir;
    Tessel::Config config;

    // The path depends on the directory, which exists by now. The file does not: it is the first
    // open of a test, or a helper that writes one, that creates it.
    void SetUp() override
    {
        config.path = dir.path("db.tessel");
    }

    // A handle of its own on a thread of its own, committing rows until
    // stopped; each commit a step of the fork gate. Started once it has
    // committed.
    class Committer {
    public:
        // The config is captured by value and the lambda is mutable, so turning the cache off
        // below changes the thread's copy and leaves the fixture's config alone. The constructor
        // returns after the first commit, so a test may count on at least one row of the value 2
        // being in the file.
        explicit Committer(Tessel::Config config)
            : m_thread([this, config]() mutable {
                config.cache = false;
                std::shared_ptr<Tessel> own;
                {
                    // Opening counts as a step of its own, closed by the inner scope. The gate can
                    // thus let a fork through between the opening and the first commit, instead of
                    // waiting for the whole life of the thread.
                    util::ForkGateStep step;
                    own = Tessel::get_shared_tessel(config);
                }
                while (!m_stop) {
                    // A step covers one whole commit and ends with the loop body, so that a closed
                    // gate finds this thread between commits and not inside one.
                    util::ForkGateStep step;
                    add_row(*own, 2);
                    ++m_commits;
                }
                // The handle was declared before this step and would therefore be destroyed after
                // it at the end of the lambda. The explicit reset releases it while the step is
                // still open.
                util::ForkGateStep step;
                own.reset();
            })
        {
            // Spins until the thread has counted a commit. The counter is atomic, so the loop sees
            // the change without a lock.
            while (m_commits == 0)
                std::this_thread::yield();
        }
        // Stops the thread for tests that return early, for instance from a failed ASSERT:
        // destroying a std::thread that is still joinable would end the process.
        ~Committer()
        {
            stop();
        }
        // Returns the number of commits made.
        int stop()
        {
            // May be called twice, once by the test and once by the destructor: the second call
            // finds the thread no longer joinable and just returns the count. The count is read
            // after the join, so it is final.
            m_stop = true;
            if (m_thread.joinable())
                m_thread.join();
            return m_commits;
        }

    private:
        std::atomic<bool> m_stop{false};
        std::atomic<int> m_commits{0};
        // Declared after the two atomics because members are built in order of declaration, and
        // the thread uses both as soon as it starts.
        std::thread m_thread;
    };

    // Appends a row holding `value` to table "t" in a write transaction of
    // the handle.
    static void add_row(Tessel& tessel, int64_t value)
    {
        // Makes table "t" and its column the first time and reuses them afterwards, so callers
        // need no setup. The handle must not be in a write already, and it is left reading the
        // version it has just committed.
        tessel.begin_transaction();
        TableRef table = tessel.read_group().get_or_add_table("t");
        if (table->get_column_count() == 0)
            table->add_column(type_Int, "v");
        // The new row is added while the arguments are evaluated, and its index then tells set_int
        // where to write.
        table->set_int(0, table->add_empty_row(), value);
        tessel.commit_transaction();
    }

    // Counts in the version the handle is reading, beginning a read if it has none. It does not
    // refresh, so a test can use it to show whether the handle has advanced. A file without the
    // table counts as 0 rows.
    static size_t row_count(Tessel& tessel)
    {
        TableRef table = tessel.read_group().get_table("t");
        return table ? table->size() : 0;
    }
};

// Runs `fn` and returns the TesselFileException it raised.
TesselFileException file_error(const std::function<void()>& fn)
{
    // Catches the file error alone: another kind of exception passes through and fails the test by
    // itself. When nothing is thrown, the failure is recorded and an empty AccessError goes back,
    // so the caller's comparisons still have something to work on.
    try {
        fn();
    }
    catch (const TesselFileException& e) {
        return e;
    }
    ADD_FAILURE() << "no TesselFileException";
    return TesselFileException(FileKind::AccessError, "", "", "");
}

// Takes the error by its own type, since throwing it through a base would slice it. The
// translation reads the exception being handled, so it has to be called inside the catch block.
// The default path differs from those the errors carry, which lets a test tell whose path ended up
// in the result.
template <class E>
TesselFileException translated(const E& error, const char* path = "/given", bool immutable = false)
{
    return file_error([&] {
        try {
            throw error;
        }
        catch (...) {
            Tessel::translate_file_exception(path, immutable);
        }
    });
}

// Gives the text of a std::logic_error, or a fixed phrase when the call returned normally, so that
// one string comparison checks both that it threw and what it said. Exceptions of other families
// pass through.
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

// compare cuts its count at the end of the string, so a string shorter than the prefix is unequal
// and does not throw: "ab" against "abc" gives false.
bool starts_with(const std::string& s, const std::string& prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Takes the storage errors one by one through the translation and checks kind, path, message and
// underlying text. Errors that carry a path keep it; those that carry none get the path the caller
// opened.
TEST(TesselFileException, StorageErrorsBecomeTheHandlesFileErrorWithTheirTexts)
{
    {
        // The error's own path, "/p/db", must win over "/given", in the message as well as in
        // path().
        util::File::PermissionDenied error("denied", "/p/db");
        auto e = translated(error);
        EXPECT_EQ(e.kind(), FileKind::PermissionDenied);
        EXPECT_EQ(e.path(), "/p/db");
        EXPECT_STREQ(e.what(),
                     "Unable to open a tessel at path '/p/db'. Please use a path where your app has read-write "
                     "permissions.");
        EXPECT_EQ(e.underlying(), error.what());
        // The immutable flag changes the advice: a handle that will not write asks for read
        // permissions, not for read-write.
        EXPECT_STREQ(translated(error, "/given", true).what(),
                     "Unable to open a tessel at path '/p/db'. Please use a path where your app has read "
                     "permissions.");
    }
    {
        auto e = translated(util::File::Exists("exists", "/p/db"));
        EXPECT_EQ(e.kind(), FileKind::Exists);
        EXPECT_EQ(e.path(), "/p/db");
        EXPECT_STREQ(e.what(), "File at path '/p/db' already exists.");
    }
    {
        // An open that may create the file fails with NotFound when the directory is missing, and
        // so the text speaks of the directory although the path names the file.
        auto e = translated(util::File::NotFound("missing", "/p/db"));
        EXPECT_EQ(e.kind(), FileKind::NotFound);
        EXPECT_STREQ(e.what(), "Directory at path '/p/db' does not exist.");
        // A read-only open creates nothing: the file itself is missing.
        EXPECT_STREQ(translated(util::File::NotFound("missing", "/p/db"), "/given", true).what(),
                     "File at path '/p/db' does not exist.");
    }
    {
        // Neither this error nor the format one below is built with a path, so the one given to
        // the translation must appear in the result.
        IncompatibleLockFile error("Info size doesn't match, 8 1184.");
        auto e = translated(error, "/given");
        EXPECT_EQ(e.kind(), FileKind::IncompatibleLockFile);
        EXPECT_EQ(e.path(), "/given");
        EXPECT_STREQ(e.what(), "Tessel file is currently open in another process which cannot share access with "
                               "this process. All processes sharing a single file must be the same architecture.");
        // The storage error puts its own words in front of the text it was made with, and the
        // underlying text keeps both, while the message for the user replaces them.
        EXPECT_EQ(e.underlying(), "Incompatible lock file. Info size doesn't match, 8 1184.");
    }
    {
        FileFormatUpgradeRequired error;
        auto e = translated(error, "/given");
        EXPECT_EQ(e.kind(), FileKind::FormatUpgradeRequired);
        EXPECT_EQ(e.path(), "/given");
        EXPECT_STREQ(e.what(), "The Tessel file format must be allowed to be upgraded in order to proceed.");
        EXPECT_EQ(e.underlying(), error.what());
    }
    // Anything else passes unchanged.
    try {
        // The inner block gives the translation a current exception to look at; the outer one
        // receives what it lets through. The type must survive as well as the text, which is why
        // out_of_range is caught by name.
        try {
            throw std::out_of_range("other");
        }
        catch (...) {
            Tessel::translate_file_exception("/given");
        }
    }
    catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "other");
    }
}

// Cutting takes the path and one character on either side. In "open('/a/db') failed" the quotes go
// with the path and leave "open() failed"; in "x /a/db y" both spaces go and leave "xy". A full
// stop is then added.
TEST(TesselFileException, AccessErrorCutsThePathWithItsNeighboursFromTheText)
{
    struct Case {
        const char* message;
        const char* path;
        const char* expected; // the whole message: no native call stack in it
    };
    // The " Path: " and the path that the storage error's text ends in stay
    // out: the message names the file already.
    const Case cases[] = {
        {"open('/a/db') failed", "/a/db", "open() failed."},
        {"cannot read /a/db", "/a/db", "cannot read."},
        // At the very start nothing is cut; else the first occurrence goes.
        {"/a/db: broken", "/a/db", "/a/db: broken."},
        {"broken", "/a/db", "broken."},
        {"x /a/db y", "/a/db", "xy."},
    };
    // The expected column leaves out the fixed beginning, which is put in front here. Comparing
    // the whole message, and not a part of it, is what shows that no call stack slipped in.
    for (auto& c : cases) {
        util::File::AccessError error(c.message, c.path);
        auto e = translated(error);
        EXPECT_EQ(e.kind(), FileKind::AccessError) << c.message;
        EXPECT_EQ(e.path(), c.path);
        EXPECT_EQ(e.what(), std::string("Unable to open a tessel at path '/a/db': ") + c.expected);
        // The call stack stays in the underlying text, for logs.
        EXPECT_EQ(e.underlying(), error.what());
    }

    // The history text is matched without the call stack the text carries.
    EXPECT_EQ(translated(util::File::AccessError("Bad or incompatible history type", "/a")).kind(),
              FileKind::BadHistoryError);
    // A full stop more makes it another text: the history error is recognised by the whole
    // sentence, not by its beginning.
    EXPECT_EQ(translated(util::File::AccessError("Bad or incompatible history type.", "/a")).kind(),
              FileKind::AccessError);
}

// A refused database becomes an AccessError whatever the reason, but the wording depends on the
// text: a structural complaint is wrapped as damage, a failed decryption names the key as well,
// and texts that already explain themselves are passed on as they are.
TEST(TesselFileException, AFileRefusedAsNoDatabaseIsNamedAndCalledDamaged)
{
    struct Case {
        const char* message;
        const char* path; // the refusal's own; the path opened when empty
        const char* expected;
    };
    const Case cases[] = {
        {"Invalid top array (ref, [0], [1], [2]): 104, 0, 0, 49", "",
         "Unable to open a tessel at path '/given': The database file is damaged (Invalid top array (ref, [0], "
         "[1], [2]): 104, 0, 0, 49)."},
        {"Top ref outside file (size = 4096)", "/a/db",
         "Unable to open a tessel at path '/a/db': The database file is damaged (Top ref outside file (size = "
         "4096))."},
        // A block past the first that does not decrypt, the first decrypting.
        {"Tessel file decryption failed", "/a/db",
         "Unable to open a tessel at path '/a/db': The database file is damaged or the encryption key is wrong "
         "(Tessel file decryption failed)."},
        // A first block that does not decrypt, and a file without a header
        // opened without a key: the key comes first.
        {"Tessel file decryption failed: the encryption key may be wrong, or the file is damaged", "/a/db",
         "Unable to open a tessel at path '/a/db': Tessel file decryption failed: the encryption key may be wrong, "
         "or the file is damaged."},
        {"Invalid mnemonic: the encryption key may be missing, or the file is not a Tessel file or is damaged. "
         "top_ref[0]: 0",
         "/a/db",
         "Unable to open a tessel at path '/a/db': Invalid mnemonic: the encryption key may be missing, or the file "
         "is not a Tessel file or is damaged. top_ref[0]: 0."},
        // Nothing is wrong with an empty file but that it is read-only.
        {"Read-only access to empty Tessel file", "/a/db",
         "Unable to open a tessel at path '/a/db': Read-only access to empty Tessel file."},
    };
    for (auto& c : cases) {
        InvalidDatabase error(c.message, c.path);
        auto e = translated(error);
        EXPECT_EQ(e.kind(), FileKind::AccessError) << c.message;
        // An empty path in the table stands for an error without a path, for which the path given
        // to the translation is expected.
        EXPECT_EQ(e.path(), *c.path ? c.path : "/given");
        EXPECT_STREQ(e.what(), c.expected);
        EXPECT_EQ(e.underlying(), error.what());
    }
}

// A copy of the file cut in half, opened by a handle and as an immutable
// file: refused in words that name it and say it is damaged, and left as
// it was.
TEST_F(TesselTest, ADamagedCopyIsRefusedNamingTheFile)
{
    {
        // Writes 2000 rows of spread-out numbers so that the file is well past 8192 bytes, which
        // is checked below, and half of it still holds something that looks like a file but lacks
        // much of what it refers to.
        auto tessel = Tessel::get_shared_tessel(config);
        tessel->begin_transaction();
        TableRef table = tessel->read_group().add_table("t");
        table->add_column(type_Int, "v");
        table->add_empty_row(2000);
        for (size_t r = 0; r < 2000; ++r)
            table->set_int(0, r, int64_t(r) * 7919);
        tessel->commit_transaction();
        tessel->close();
    }
    // No coordinator may keep the file open while its bytes are replaced from outside, and the
    // next open has to look at the file anew.
    _impl::TesselCoordinator::clear_all_caches();
    // Kept for the whole test: cut in half below, these bytes are both what is written back and
    // what the file is compared with after each refusal.
    std::string bytes;
    {
        std::ifstream in(config.path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_GT(bytes.size(), 8192u);
    bytes.resize(bytes.size() / 2);
    {
        std::ofstream out(config.path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), std::streamsize(bytes.size()));
    }
    // Both ways of opening meet the same half file. The second relies on the first having left it
    // alone, which the comparison at the end of the loop body proves before the next turn.
    for (bool immutable : {false, true}) {
        SCOPED_TRACE(immutable ? "immutable" : "shared");
        config.schema_mode = immutable ? SchemaMode::Immutable : SchemaMode::Automatic;
        auto e = file_error([&] {
            Tessel::get_shared_tessel(config);
        });
        EXPECT_EQ(e.kind(), FileKind::AccessError);
        EXPECT_EQ(e.path(), config.path);
        std::string prefix = "Unable to open a tessel at path '" + config.path + "': The database file is damaged (";
        EXPECT_TRUE(starts_with(e.what(), prefix)) << e.what();
        // The storage error names the file after "Path:"; the message has it at the front already,
        // so a second mention would mean the cut did not work.
        EXPECT_EQ(std::string(e.what()).find("Path:"), std::string::npos) << e.what();
        std::ifstream in(config.path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), bytes);
    }
}

// The handle creates files but not directories: the error names the full path of the file, and the
// missing directory must still be missing afterwards.
TEST_F(TesselTest, OpeningInAMissingDirectoryIsNotFound)
{
    config.path = dir.path("missing/db.tessel");
    auto e = file_error([&] {
        Tessel::get_shared_tessel(config);
    });
    EXPECT_EQ(e.kind(), FileKind::NotFound);
    EXPECT_EQ(e.path(), config.path);
    EXPECT_EQ(std::string(e.what()), "Directory at path '" + config.path + "' does not exist.");
    EXPECT_FALSE(util::File::exists(dir.path("missing")));
}

TEST_F(TesselTest, OpeningWithoutWritePermissionNamesTheMode)
{
    // Root may create files whatever the mode bits say, so the open would succeed and there would
    // be nothing to check.
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not hold for root";
    // Mode 0500 lets the owner list and enter the directory but not create anything in it, so the
    // open fails when it tries to make the file. The mode is put back as soon as the error has
    // been caught.
    std::string locked = dir.path("locked");
    util::make_dir(locked);
    ::chmod(locked.c_str(), 0500);
    config.path = locked + "/db.tessel";
    auto e = file_error([&] {
        Tessel::get_shared_tessel(config);
    });
    ::chmod(locked.c_str(), 0700);
    EXPECT_EQ(e.kind(), FileKind::PermissionDenied);
    EXPECT_NE(std::string(e.what()).find("read-write permissions."), std::string::npos);
}

TEST_F(TesselTest, OlderFileFormatIsRefusedOrResetByMode)
{
    // Called twice, because the successful upgrade in between rewrites the file and the reset
    // needs an old one again. The removal has to cope with there being no file the first time.
    auto write_old_file = [&] {
        util::File::try_remove(config.path);
        Group g;
        g.add_table("old")->add_column(type_Int, "v");
        // Stamps the group with an older format number before it is written, which is enough to
        // make the next open treat the file as one to upgrade.
        g.set_file_format_version(8);
        g.write_to_path(config.path);
    };

    write_old_file();
    config.disable_format_upgrade = true;
    auto e = file_error([&] {
        Tessel::get_shared_tessel(config);
    });
    EXPECT_EQ(e.kind(), FileKind::FormatUpgradeRequired);
    EXPECT_EQ(e.path(), config.path);

    // Allowed, the file is upgraded in place and the handle says from what.
    config.disable_format_upgrade = false;
    {
        auto upgraded = Tessel::get_shared_tessel(config);
        // The handle gives the old number, 8, and the table from before the upgrade is still
        // there: the upgrade kept the data.
        EXPECT_EQ(upgraded->upgraded_from_file_format(), util::Optional<int>(8));
        EXPECT_TRUE(upgraded->read_group().has_table("old"));
        upgraded->close();
    }
    // Upgrading is still allowed here, so what sets this open apart is the mode: it starts over
    // instead of upgrading, the old table is gone and there is no version to report as upgraded
    // from.
    write_old_file();
    config.schema_mode = SchemaMode::ResetFile;
    auto tessel = Tessel::get_shared_tessel(config);
    EXPECT_FALSE(tessel->read_group().has_table("old"));
    EXPECT_FALSE(tessel->upgraded_from_file_format());
    add_row(*tessel, 1);
    EXPECT_EQ(row_count(*tessel), 1u);
}

// Builds a database image, reads it into memory and deletes the file before opening, so the handle
// has nothing but the buffer to read from.
TEST_F(TesselTest, ImmutableFromAMemoryBufferTouchesNoFile)
{
    std::string image_path = dir.path("image");
    {
        Group g;
        TableRef t = g.add_table("class_Item");
        t->add_column(type_Int, "n");
        // The schema version lives in metadata tables inside the group, so these must exist before
        // it can be set.
        ObjectStore::create_metadata_tables(g);
        ObjectStore::set_schema_version(g, 7);
        g.write_to_path(image_path);
    }
    std::ifstream in(image_path, std::ios::binary);
    // The extra parentheses make this an object; without them the line would be parsed as the
    // declaration of a function.
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    util::File::remove(image_path);

    config.path.clear();
    // The image is declared before the handle and so destroyed after it, which keeps the bytes in
    // place for as long as the handle may read them.
    config.data_buffer = BinaryData(image.data(), image.size());
    config.in_memory = true;
    config.schema_mode = SchemaMode::Immutable;
    auto tessel = Tessel::get_shared_tessel(config);
    EXPECT_EQ(tessel->schema_version(), 7u);
    // No schema was configured, so this one was read from the image: "class_Item" appears as
    // "Item", and the metadata tables do not count as types.
    ASSERT_EQ(tessel->schema().size(), 1u);
    EXPECT_EQ(tessel->schema().begin()->name, "Item");
    EXPECT_FALSE(tessel->can_deliver_notifications());

    // Refreshing and invalidating are refused along with writing: an immutable handle has one
    // version and no transactions to move between.
    for (auto& op : std::vector<std::function<void()>>{[&] { tessel->begin_transaction(); },
                                                        [&] { tessel->refresh(); },
                                                        [&] { tessel->invalidate(); }}) {
        try {
            op();
            ADD_FAILURE();
        }
        catch (const InvalidTransactionException& e) {
            EXPECT_STREQ(e.what(), "Can't perform transactions on read-only Tessels.");
        }
    }
    // The image was removed before the open, so an empty directory means that neither a lock file
    // nor anything else was made.
    std::vector<std::string> names;
    util::DirScanner scanner(dir.path());
    std::string name;
    while (scanner.next(name))
        names.push_back(name);
    EXPECT_TRUE(names.empty());
}

// Without writers there is nothing to coordinate, so the open must leave neither a lock file nor a
// management directory beside the file. Compaction would rewrite the file and is refused.
TEST_F(TesselTest, ImmutableFileOpensWithoutLockFile)
{
    {
        Group g;
        g.add_table("t")->add_column(type_Int, "v");
        g.get_table("t")->add_empty_row(3);
        g.write_to_path(config.path);
    }
    config.schema_mode = SchemaMode::Immutable;
    auto tessel = Tessel::get_shared_tessel(config);
    EXPECT_EQ(row_count(*tessel), 3u);
    EXPECT_FALSE(util::File::exists(config.path + ".lock"));
    EXPECT_FALSE(util::File::exists(config.path + ".management"));
    EXPECT_THROW(tessel->compact(), InvalidTransactionException);
}

TEST_F(TesselTest, SchemaVersionWithoutOpeningCreatesTheFile)
{
    // Asking for the version opens the file for a moment: it is created if missing, reports that
    // it has no version, and no coordinator stays behind to hold it.
    EXPECT_EQ(Tessel::get_schema_version(config), ObjectStore::NotVersioned);
    EXPECT_TRUE(util::File::exists(config.path));
    EXPECT_FALSE(_impl::TesselCoordinator::get_existing_coordinator(config.path));

    {
        // Sets the version through a session without a handle, so that the second question has to
        // find it in the file and cannot answer from anything cached.
        auto history = make_in_file_history(config.path);
        SharedGroup sg(*history);
        Group& g = sg.begin_write();
        ObjectStore::create_metadata_tables(g);
        ObjectStore::set_schema_version(g, 4);
        sg.commit();
    }
    EXPECT_EQ(Tessel::get_schema_version(config), 4u);
}

TEST_F(TesselTest, CompactOnLaunchIsAskedOnlyByTheFirstOpenerWithTheWriteLockFree)
{
    {
        // The row gives the file some content to measure. The handle ends with the scope, and the
        // caches are cleared after it, so that the next open counts as a first one again.
        auto tessel = Tessel::get_shared_tessel(config);
        add_row(*tessel, 1);
    }
    _impl::TesselCoordinator::clear_all_caches();

    // Another session holds the write lock: not asked.
    int asked = 0;
    uint64_t total = 0, used = 0;
    // Records what it was told and declines, so the sizes can be checked without the file being
    // rewritten.
    config.should_compact_on_launch_function = [&](uint64_t t, uint64_t u) {
        ++asked;
        total = t;
        used = u;
        return false;
    };
    {
        auto history = make_in_file_history(config.path);
        SharedGroup writer(*history);
        // The write stays open until the scope ends, which keeps the write lock taken while the
        // handle opens. The open itself must still succeed, merely without asking.
        writer.begin_write();
        auto tessel = Tessel::get_shared_tessel(config);
        EXPECT_EQ(asked, 0);
        tessel->close();
    }
    // The open above has already been the first one; without clearing, the next would join its
    // coordinator and again not be asked.
    _impl::TesselCoordinator::clear_all_caches();

    auto tessel = Tessel::get_shared_tessel(config);
    EXPECT_EQ(asked, 1);
    // The used part is more than nothing and no larger than the whole file. The row is still there
    // after the answer was no.
    EXPECT_GT(used, 0u);
    EXPECT_GE(total, used);
    EXPECT_EQ(row_count(*tessel), 1u);
}

TEST_F(TesselTest, CompactRewritesTheFileOnlyForItsOnlySession)
{
    auto tessel = Tessel::get_shared_tessel(config);
    // Twenty commits of one row leave old versions of the nodes behind in the file, which gives
    // compaction something to drop.
    for (int i = 0; i < 20; ++i)
        add_row(*tessel, i);
    // The refusal must not end the write by itself: the cancel below still needs one to cancel.
    tessel->begin_transaction();
    try {
        tessel->compact();
        FAIL();
    }
    catch (const InvalidTransactionException& e) {
        EXPECT_STREQ(e.what(), "Can't compact a Tessel within a write transaction");
    }
    tessel->cancel_transaction();

    // The address of a local serves as an id of a second execution context. A handle bound to it
    // is distinct from the thread's own, so two handles are open in one thread.
    int context = 0;
    Tessel::Config other_config = config;
    other_config.execution_context = static_cast<AbstractExecutionContextID>(&context);
    auto other = Tessel::get_shared_tessel(other_config);
    // Returns false instead of throwing: another session is a passing state, unlike the misuse
    // above.
    EXPECT_FALSE(tessel->compact());
    other->close();

    uint64_t before = util::File(config.path).get_size();
    // Compaction ends the handle's read, since the version it was reading lives in the old file.
    // The next access begins a new read, which finds the 20 rows, and the write after it shows
    // that the handle can still commit.
    EXPECT_TRUE(tessel->compact());
    EXPECT_FALSE(tessel->is_in_read_transaction());
    EXPECT_LE(util::File(config.path).get_size(), before);
    EXPECT_EQ(row_count(*tessel), 20u);
    add_row(*tessel, 20);
    EXPECT_EQ(row_count(*tessel), 21u);

    // Asked at launch, the compaction runs before the handle reads.
    tessel->close();
    // The question at launch is put to the first opener, so the coordinator from above has to go
    // first.
    _impl::TesselCoordinator::clear_all_caches();
    bool asked = false;
    config.should_compact_on_launch_function = [&](uint64_t, uint64_t) {
        asked = true;
        return true;
    };
    tessel = Tessel::get_shared_tessel(config);
    EXPECT_TRUE(asked);
    EXPECT_EQ(row_count(*tessel), 21u);
}

TEST_F(TesselTest, AnInMemoryTesselIsNeitherCompactedAtLaunchNorOnRequest)
{
    // Its file lives only while sessions have it open: compacting would
    // have to leave it, which deletes it.
    config.in_memory = true;
    // Asking for compaction in the config must have no effect here: the callback is not even run,
    // and the open goes on normally.
    bool asked = false;
    config.should_compact_on_launch_function = [&](uint64_t, uint64_t) {
        asked = true;
        return true;
    };
    auto tessel = Tessel::get_shared_tessel(config);
    EXPECT_FALSE(asked);
    add_row(*tessel, 3);
    // On request it is an error and not a false, and the handle has to be usable afterwards: the
    // row is still there and another can be added.
    EXPECT_THROW(tessel->compact(), std::runtime_error);
    EXPECT_EQ(row_count(*tessel), 1u);
    add_row(*tessel, 4);
    EXPECT_EQ(row_count(*tessel), 2u);
}

TEST_F(TesselTest, WriteCopyWritesACompactCopyOrRefusesWithItsTexts)
{
    auto tessel = Tessel::get_shared_tessel(config);
    add_row(*tessel, 5);
    add_row(*tessel, 6);

    std::string copy = dir.path("copy.tessel");
    // An empty key makes an unencrypted copy, as the plain Group opened below without a key shows.
    tessel->write_copy(copy, BinaryData());
    {
        Group g(copy);
        ASSERT_TRUE(g.has_table("t"));
        EXPECT_EQ(g.get_table("t")->size(), 2u);
        EXPECT_EQ(g.get_table("t")->get_int(0, 1), 6);
    }

    // The target now exists. The copy refuses to overwrite it and names the copy's path in the
    // error, not that of the handle.
    auto e = file_error([&] {
        tessel->write_copy(copy, BinaryData());
    });
    EXPECT_EQ(e.kind(), FileKind::Exists);
    EXPECT_EQ(std::string(e.what()), "File at path '" + copy + "' already exists.");

    // The copy is encrypted although the handle's own file is not: its key is a matter of the copy
    // alone.
    std::string key(64, 'e');
    std::string encrypted = dir.path("encrypted.tessel");
    tessel->write_copy(encrypted, BinaryData(key.data(), key.size()));
    {
        Group g(encrypted, key.data());
        EXPECT_EQ(g.get_table("t")->size(), 2u);
    }
    // Opening the encrypted copy without a key has to fail in some way, which is what shows that
    // it really was encrypted.
    EXPECT_ANY_THROW(Group(encrypted, nullptr));

    // Half the needed length. The key is checked before the target is made, so no file may be left
    // behind by the refusal.
    std::string short_key(32, 'k');
    try {
        tessel->write_copy(dir.path("other"), BinaryData(short_key.data(), short_key.size()));
        FAIL();
    }
    catch (const InvalidEncryptionKeyException& e) {
        EXPECT_STREQ(e.what(), "Encryption key must be 64 bytes.");
    }
    EXPECT_FALSE(util::File::exists(dir.path("other")));
}

TEST_F(TesselTest, CloseIsHarmlessTwiceAndLaterAccessIsRefused)
{
    auto tessel = Tessel::get_shared_tessel(config);
    add_row(*tessel, 1);
    // Attached so that the check below has a binding context whose release by close() it can see.
    auto log = RecordingContext::attach(tessel);
    tessel->close();
    tessel->close();
    EXPECT_TRUE(tessel->is_closed());
    EXPECT_FALSE(tessel->m_binding_context);
    // Each call is refused in the same words, reading included: close() gives up the read, and the
    // handle does not begin another by itself.
    for (auto& op : std::vector<std::function<void()>>{[&] { tessel->read_group(); },
                                                        [&] { tessel->begin_transaction(); },
                                                        [&] { tessel->refresh(); },
                                                        [&] { tessel->invalidate(); }}) {
        try {
            op();
            ADD_FAILURE();
        }
        catch (const ClosedTesselException& e) {
            EXPECT_STREQ(e.what(), "Cannot access tessel that has been closed.");
        }
    }
    // A closed handle is never handed out again.
    auto next = Tessel::get_shared_tessel(config);
    EXPECT_NE(next, tessel);
    EXPECT_EQ(row_count(*next), 1u);
}

// The calls of a handle that a child of fork() inherited: each refuses
// (-1) or returns (1) at once, whatever the parent's threads held at the
// fork. Returns the index of the first that did otherwise, plus 100 when it
// threw something else; 0 when all did as they should. The step under way
// goes to `step`, for the tale of a hang.
int use_inherited_handle(Tessel& tessel, volatile int* step)
{
    // The first number is what the call must do, -1 to refuse and 1 to return. close() stands last
    // because the calls after it would meet a closed handle, whose refusal is another one.
    const std::pair<int, std::function<void()>> calls[] = {
        {-1, [&] { tessel.refresh(); }},
        {-1, [&] { tessel.begin_transaction(); }},
        {-1, [&] { tessel.read_group(); }},
        {-1, [&] { tessel.commit_transaction(); }},
        {-1, [&] { tessel.invalidate(); }},
        {-1, [&] { tessel.update_schema(Schema{}, 0); }},
        {-1, [&] { tessel.compact(); }},
        {-1, [&] { Tessel::get_shared_tessel(ThreadSafeReference<Tessel>(tessel.shared_from_this())); }},
        {1, [&] { tessel.notify(); }},
        {1, [&] { tessel.close(); }},
    };
    // Indices are reported from 1, so that 0 can mean success. A refresh that returned normally
    // gives 1; a compact, the seventh, that threw another error gives 107. The largest result,
    // 110, still fits the exit status of a process.
    for (int i = 0; i < int(std::size(calls)); ++i) {
        *step = i + 1;
        try {
            calls[i].second();
            if (calls[i].first != 1)
                return i + 1;
        }
        catch (const std::runtime_error& e) {
            // The text is compared as well as the type, since a handle refuses for other reasons
            // too: a commit without a write, for one, would throw in an ordinary process. The loop
            // goes on after the expected refusal.
            if (calls[i].first != -1 ||
                std::string(e.what()).find("A Tessel cannot be used in a child process that inherited it") ==
                    std::string::npos)
                return 100 + i + 1;
        }
        catch (...) {
            return 100 + i + 1;
        }
    }
    *step = 0;
    return 0;
}

// Waits for the child for at most ten seconds, far past what it takes at
// rest, and kills it then: "" when it exited with 0, else what happened.
std::string end_of(test::ChildProcesses& children, pid_t pid, const volatile int* step)
{
    // Polls instead of blocking, so that a child stuck on a lock becomes a failure with a text and
    // does not stop the test run.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (!children.try_wait(pid, status)) {
        if (std::chrono::steady_clock::now() > deadline) {
            children.kill(pid);
            // The step is the number of the call the child was in, counted from 1, as it last
            // wrote it to the shared memory.
            return "hung in call " + std::to_string(*step);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // A child ended by a signal, its own alarm included, did not exit and is reported below like a
    // wrong exit status.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return "";
    return test::describe_wait_status(status) + " (call " + std::to_string(*step) +
           "; above 100: another error)";
}

// A child forked while a thread of its parent is inside a commit (held there
// in the commit's sync, but under the sanitizer, whose fork gate lets a
// fork through only between commits) inherits a handle read by another
// thread: every call on it refuses, or returns, before it touches the
// coordinator, whose mutexes the commit holds.
TEST_F(TesselTest, AnInheritedHandleRefusesEveryCallWhileAParentThreadCommits)
{
    auto tessel = Tessel::get_shared_tessel(config);
    add_row(*tessel, 1);
    Committer committer(config);
    // Begins a read, so that the child inherits a handle in the middle of one.
    tessel->read_group();

    // Memory shared across the fork: the child's writes to an ordinary variable would stay in the
    // child's copy, and the parent could not tell which call hung.
    auto* step = static_cast<volatile int*>(
        ::mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(step, MAP_FAILED);
    test::ChildProcesses children;
    // Failures are collected and reported after the committer has stopped and the memory is
    // released, so that one bad child does not keep the others from running.
    std::vector<std::string> failures;
    for (int i = 0; i < 8; ++i) {
        bool held = false;
#if !defined(__SANITIZE_ADDRESS__)
        // Arms the hold, then waits for the committer's next sync to answer with 2. At that point
        // the commit is under way with its locks held, which is the moment the fork has to meet.
        g_hold_sync = 1;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (g_hold_sync != 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        // When no commit came in time the round is noted as a failure but goes on: the child is
        // still forked, and the text for it then does not claim that a commit was held.
        held = g_hold_sync == 2;
        if (!held)
            failures.push_back("no commit reached its sync");
#endif
        pid_t pid;
        {
            // Closed for the fork alone; the scope opens the gate again at once, in the parent and
            // in the child.
            util::ForkGateClosed gate;
            pid = children.fork();
        }
        // The child leaves through _exit, which runs no destructors and no exit handlers on the
        // state it inherited. Its alarm of 20 seconds is longer than the parent's wait of ten, so
        // the parent normally reports a hang first.
        if (pid == 0) {
            ::alarm(20);
            ::_exit(use_inherited_handle(*tessel, step));
        }
        // The commit is let go before the assertion: a failed one returns from the test, and the
        // committer's destructor would then wait for a thread still held in its sync.
        g_hold_sync = 0;
        ASSERT_NE(pid, -1);
        std::string end = end_of(children, pid, step);
        if (!end.empty())
            failures.push_back("child " + std::to_string(i) + (held ? " (commit held)" : "") + ": " + end);
    }
    // Stopped before anything is reported or read below, so that the refresh meets no further
    // commits.
    committer.stop();
    ::munmap(const_cast<int*>(step), sizeof(int));
    for (auto& failure : failures)
        ADD_FAILURE() << failure;
    // The parent's handle reads on.
    EXPECT_TRUE(tessel->refresh());
    // More than the one row added above: the parent's handle has moved on to rows of the
    // committer.
    EXPECT_GT(row_count(*tessel), 1u);
}

// A reading thread of an app whose other thread commits forks helpers at a
// steady 200 a second, each of which calls the handle it inherited and ends:
// none hangs, whatever the commit held at the fork. A slice of a second or
// two in the ordinary run; TESSEL_FUZZ_SECONDS asks for longer.
TEST_F(TesselTest, HelpersForkedAtASteadyRateFromAReadingThreadNeverHang)
{
    auto tessel = Tessel::get_shared_tessel(config);
    add_row(*tessel, 1);
    Committer committer(config);

    using Clock = std::chrono::steady_clock;
    // The main loop ends here, after about a second and a half unless a longer run was asked for;
    // reaping the last helpers may take longer.
    const auto end = test::fuzz_deadline(1.5);
    // Five milliseconds between forks make the 200 a second.
    const auto period = std::chrono::milliseconds(5);
    const auto hang = std::chrono::seconds(10);
    int forks = 0;
    // Filled by the reader thread and read after it has been joined, so it needs no lock.
    std::vector<std::string> failures;
    auto started = Clock::now();
    std::thread reader([&] {
        std::shared_ptr<Tessel> mine;
        {
            // Opening is a step too: the reader takes part in the gate like the committer, and its
            // own work must not be cut by a fork.
            util::ForkGateStep step;
            mine = Tessel::get_shared_tessel(config);
        }
        test::ChildProcesses children;
        std::vector<std::pair<pid_t, Clock::time_point>> running;
        // With false, looks at each helper once and leaves those still running for later. With
        // true, waits for each until it ends or ten seconds have passed since its fork, so none is
        // left at the end.
        auto reap = [&](bool all) {
            // The index moves on only when an entry stays. After an erase the next entry has slid
            // into the same place.
            for (size_t i = 0; i < running.size();) {
                auto [pid, forked] = running[i];
                int status = 0;
                bool ended = children.try_wait(pid, status);
                while (!ended && all && Clock::now() < forked + hang) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    ended = children.try_wait(pid, status);
                }
                // Still within its time: leave it in the list. After a full wait this can no
                // longer hold, because that loop stops at the same limit.
                if (!ended && Clock::now() < forked + hang) {
                    ++i;
                    continue;
                }
                // A helper over its limit is counted as hung once and dropped from the list, so it
                // is not waited for again.
                if (!ended)
                    failures.push_back("a helper hung");
                else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                    failures.push_back("a helper " + test::describe_wait_status(status) +
                                       " (the call that did otherwise; above 100: another error)");
                running.erase(running.begin() + std::ptrdiff_t(i));
            }
        };
        // The reader refreshes every few commits, and reads in between: a
        // refresh waits for the commit under way, which would slow the forks
        // down below their rate.
        auto next = Clock::now();
        auto next_refresh = next;
        // Ten failures are enough to tell; going on would add the waiting time of more hung
        // helpers.
        while (Clock::now() < end && failures.size() < 10) {
            auto now = Clock::now();
            // Time left before the next fork is spent reading, so that the handle is in use
            // between forks and its read moves from version to version.
            if (now < next) {
                util::ForkGateStep step;
                // Refreshes are spaced 50 milliseconds apart, that is, about one for every ten
                // forks.
                if (now >= next_refresh) {
                    mine->refresh();
                    next_refresh = now + std::chrono::milliseconds(50);
                }
                row_count(*mine);
                continue;
            }
            // Counted from the last due time and not from now, so delays do not add up: a fork due
            // at 5 ms and made at 12 is followed at once by the one due at 10.
            next += period;
            pid_t pid;
            {
                util::ForkGateClosed gate;
                pid = children.fork();
            }
            // The step stays a local of the child, since nobody reads it here: the exit status
            // alone says which call went wrong.
            if (pid == 0) {
                ::alarm(20);
                int step = 0;
                ::_exit(use_inherited_handle(*mine, &step));
            }
            if (pid < 0) {
                failures.push_back("fork failed");
                break;
            }
            ++forks;
            // The time of the fork is stored with the helper, because the ten seconds run for each
            // one separately.
            running.emplace_back(pid, Clock::now());
            reap(false);
        }
        reap(true);
        // As in the committer, the handle is older than this step and is released by hand so that
        // it goes within it.
        util::ForkGateStep step;
        mine.reset();
    });
    reader.join();
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // Stopped after the reader has joined, so that commits were under way during the whole time it
    // forked.
    int commits = committer.stop();
    std::printf("%d helpers forked in %.1f s (%.0f a second) during %d commits\n", forks, seconds, forks / seconds,
                commits);
    for (auto& failure : failures)
        ADD_FAILURE() << failure;
    // Guards against a run that passes because nothing was forked.
    EXPECT_GT(forks, 0);
}

// Walks one handle through its stages: neither reading nor writing, writing, cancelled, committed
// and invalidated. Misuse is tried at the stages where it applies, and must leave the stage as it
// was.
TEST_F(TesselTest, TransactionStagesAndTheirMisuseTexts)
{
    auto tessel = Tessel::get_shared_tessel(config);
    struct Case {
        const char* name;
        std::function<void()> op;
        const char* message;
    };
    const Case misuse[] = {
        {"commit", [&] { tessel->commit_transaction(); }, "Can't commit a non-existing write transaction"},
        {"cancel", [&] { tessel->cancel_transaction(); }, "Can't cancel a non-existing write transaction"},
        {"write check", [&] { tessel->check_in_write(); },
         "Cannot modify managed objects outside of a write transaction."},
    };
    for (auto& c : misuse) {
        try {
            c.op();
            ADD_FAILURE() << c.name;
        }
        catch (const InvalidTransactionException& e) {
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
    }
    // The refused calls have not begun a read as a side effect.
    EXPECT_FALSE(tessel->is_in_read_transaction());

    tessel->begin_transaction();
    EXPECT_TRUE(tessel->is_in_transaction());
    // The second begin is refused, but the first write remains open: the table below is added in
    // it.
    try {
        tessel->begin_transaction();
        FAIL();
    }
    catch (const InvalidTransactionException& e) {
        EXPECT_STREQ(e.what(), "The Tessel is already in a write transaction");
    }
    tessel->read_group().add_table("t")->add_column(type_Int, "v");
    tessel->cancel_transaction();
    EXPECT_FALSE(tessel->is_in_transaction());
    // Cancelling goes back to reading the version from before, in which the new table does not
    // exist.
    EXPECT_TRUE(tessel->is_in_read_transaction());
    EXPECT_FALSE(tessel->read_group().has_table("t"));

    add_row(*tessel, 1);
    // Kept to compare at the end: the write that is invalidated below must not have made a version
    // of its own.
    VersionID committed = tessel->current_transaction_version();
    EXPECT_TRUE(tessel->is_in_read_transaction());
    EXPECT_EQ(row_count(*tessel), 1u);

    // Invalidating inside a write cancels it and ends the read.
    tessel->begin_transaction();
    tessel->read_group().get_table("t")->add_empty_row();
    tessel->invalidate();
    EXPECT_FALSE(tessel->is_in_transaction());
    EXPECT_FALSE(tessel->is_in_read_transaction());
    // Counting begins a new read. It finds the one committed row and not the empty one that was
    // added in the cancelled write.
    EXPECT_EQ(row_count(*tessel), 1u);
    EXPECT_EQ(tessel->current_transaction_version().version, committed.version);
}

// Notes keyed by id, each optionally linking one of three "other" objects,
// for writes over damage that the commit refuses.
class RefusedWriteTest : public TesselTest {
public:
    // The checks below rely on row, id and number of a note being equal, so note 1234 is in row
    // 1234 and the last one is 1999.
    static constexpr size_t num_notes = 2000;
    // Column positions, in the order the properties stand in the schema made by open(). A change
    // to one needs the same change to the other.
    enum { c_id, c_text, c_n, c_other };

    // Used for the first open of a case and again by the damage that needs the file closed in
    // between. It sets the key but does not clear it, so an unencrypted open needs a config
    // without one.
    void open(bool encrypted)
    {
        using P = PropertyType;
        config.schema = Schema{
            ObjectSchema("note", {{"id", P::Int, true},
                                  {"text", P::String},
                                  {"n", P::Int},
                                  {"other", P::Object | P::Nullable, "other"}}),
            ObjectSchema("other", {{"v", P::Int}}),
        };
        config.schema_version = 1;
        if (encrypted)
            config.encryption_key.assign(64, 'k');
        tessel = Tessel::get_shared_tessel(config);
    }

    // Looks the table up in the handle's current group on every call, since a reference from
    // before a refused commit need not fit the state after it.
    TableRef table(const char* type)
    {
        return ObjectStore::table_for_object_type(tessel->read_group(), type);
    }

    static std::string text_of(size_t i)
    {
        // Gives each note a text of its own and a fixed run of 30 letters: note 27 gets 30 times
        // "b", as 27 leaves 1 when divided by 26. The length makes the texts fill several blocks,
        // which the damage to their blob needs.
        return "note " + std::to_string(i) + " " + std::string(30, char('a' + i % 26));
    }

    void fill()
    {
        tessel->begin_transaction();
        TableRef other = table("other");
        // Rows 0, 1 and 2 of "other" hold 0, 10 and 20, so an object can be recognised by its
        // value after rows have moved.
        for (int64_t v : {0, 10, 20})
            other->set_int(0, other->add_empty_row(), v);
        TableRef note = table("note");
        for (size_t i = 0; i < num_notes; ++i) {
            size_t row = note->add_row_with_key(c_id, int64_t(i));
            note->set_string(c_text, row, text_of(i));
            note->set_int(c_n, row, int64_t(i));
        }
        tessel->commit_transaction();
    }

    // Makes note `row` link other `target` without the backlink that names
    // it.
    void link_unknown_to_target(size_t row, size_t target)
    {
        tessel->begin_transaction();
        IntegerColumn& links = table("note")->get_column_link(c_other);
        // The qualified call skips the link column's own set, which would also have recorded the
        // backlink. Links are stored as the row plus one: a link to row 2 is written as 3.
        links.IntegerColumn::set(row, int64_t(1 + target));
        tessel->commit_transaction();
    }

    // Plants in the stored free list a chunk over the leaf of the notes'
    // numbers that holds note 0: the list and the snapshot disagree where
    // only the commit writer looks, and it refuses a change that frees that
    // leaf, which no read of the change meets. Released at a version past
    // every snapshot, the chunk is held from the commit that plants it.
    void free_chunk_over_numbers()
    {
        tessel->begin_transaction();
        Allocator& alloc = table("note")->get_alloc();
        Array column(alloc);
        // Starts from the root of the number column. If it is an inner node, its first child, in
        // slot 1, is the leaf with note 0; otherwise the root is that leaf itself.
        column.init_from_ref(table("note")->get_column_base(c_n).get_ref());
        ref_type leaf = column.is_inner_bptree_node() ? column.get_as_ref(1).unchecked() : column.get_ref();
        // The chunk must cover exactly the leaf, whose size is read from its header in the file's
        // memory.
        size_t size = Array::get_byte_size_from_header(alloc.translate(leaf));
        Array& top = const_cast<Array&>(tessel->read_group().get_top_array());
        // The three lists sit in slots 3, 4 and 5 of the top array, so it needs at least six
        // slots.
        ASSERT_GE(top.size(), 6u);
        ArrayInteger positions(alloc), lengths(alloc), versions(alloc);
        size_t slot = 3;
        // Binds each list to its slot in the top array, so that when an insertion moves a list the
        // top array is told its new place.
        for (ArrayInteger* list : {&positions, &lengths, &versions}) {
            list->set_parent(&top, slot++);
            list->init_from_parent();
        }
        size_t at = 0;
        // Positions are in ascending order, and the three lists are parallel: the new chunk goes
        // before the first position not below it, at the same index in each list.
        while (at < positions.size() && uint64_t(positions.get(at)) < leaf)
            ++at;
        positions.insert(at, int64_t(leaf));
        lengths.insert(at, int64_t(size));
        versions.insert(at, int64_t(1) << 40);
        tessel->commit_transaction();
    }

    // Changes one byte on disk in the middle of the blob of the notes'
    // texts, with no handle open: the block there no longer decrypts.
    void damage_a_block_of_texts()
    {
        // The file is about to be read and written by hand, so the handle and its coordinator go
        // first; otherwise the reopened handle might not look at the disk again.
        tessel->close();
        tessel.reset();
        _impl::TesselCoordinator::clear_all_caches();
        size_t at;
        {
            // Opened with the key but without a handle, just to find out where the texts lie;
            // closed again by the scope before the byte is changed.
            Group group(config.path, config.encryption_key.data());
            TableRef note = group.get_table("class_note");
            Allocator& alloc = note->get_alloc();
            Array node(alloc);
            node.init_from_ref(note->get_column_base(c_text).get_ref());
            if (node.is_inner_bptree_node())
                node.init_from_ref(node.get_as_ref(1).unchecked());
            // A leaf that holds its texts in a separate blob has references to its parts; without
            // them there would be no blob in slot 1 to aim at.
            ASSERT_TRUE(node.has_refs());
            ref_type blob = node.get_as_ref(1).unchecked();
            size_t size = Array::get_byte_size_from_header(alloc.translate(blob));
            // More than four blocks, so that the middle of the blob falls in a block that lies
            // wholly within it and the damage touches texts alone.
            ASSERT_GT(size, 4 * util::block_size);
            size_t ref = blob + size / 2;
            // Turns a position in the decrypted data into one on disk. The file consists of
            // groups, each with one block in front of its data: a position in the first group is
            // moved by one block, one in the second by two, and so on.
            at = ref / util::group_data_size * util::group_file_size + util::block_size + ref % util::group_data_size;
        }
        // Plain system calls, because the library's own file access would decrypt what it reads
        // and encrypt what it writes.
        int fd = ::open(config.path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        char c = 0;
        ASSERT_EQ(::pread(fd, &c, 1, off_t(at)), 1);
        // Flips a single bit, which is bound to change the byte whatever it was.
        c = char(c ^ 0x10);
        ASSERT_EQ(::pwrite(fd, &c, 1, off_t(at)), 1);
        ::close(fd);
        open(true);
    }

    std::shared_ptr<Tessel> tessel;
};

// A write over damage whose commit is refused leaves the handle as a
// cancelled write does: reading the snapshot the write began from, with the
// results, objects and listeners held from before, and writing again what
// meets no damage. Whether the refused change ran whole (a link left past
// its target's rows, refused by the commit; the object held is the one the
// write moved), was cut short (a removal that met a backlink that is not
// there, after it logged itself: the objects of the table it changed go,
// those of the others stay), only read a block that did not decrypt, or
// met no damage until its commit writer did (a stored free list over a
// node the change freed).
TEST_F(RefusedWriteTest, TheHandleGoesOnAsAfterACancelledWrite)
{
    // A case has two halves: the damage, done and committed before anything is held, and the write
    // that runs into it. The last fields name an object to hold across the refusal and the number
    // it must still show.
    struct Case {
        const char* name;
        bool encrypted;
        std::function<void(RefusedWriteTest&)> damage;
        std::function<void(RefusedWriteTest&)> write;
        // The object held across the refusal, and the value it must read.
        const char* held_type;
        size_t held_row;
        size_t held_col;
        int64_t held_value;
        // The write's reads meet no damage: its commit writer refuses it.
        bool refused_by_the_writer = false;
    };
    // In the first case note 0 links row 2 of "other" unknown to it. Removing row 0 moves row 2
    // into its place and leaves two rows, but the link, missed by the backlinks, still says 2. The
    // object held is the one that was moved, with the value 20.
    const Case cases[] = {
        {"a link its target's backlinks do not name, left past the target's rows", false,
         [](RefusedWriteTest& t) { t.link_unknown_to_target(0, 2); },
         [](RefusedWriteTest& t) { t.table("other")->move_last_over(0); }, "other", 2, 0, 20},
        {"a note removed whose link its target's backlinks do not name", false,
         [](RefusedWriteTest& t) { t.link_unknown_to_target(5, 1); },
         [](RefusedWriteTest& t) {
             // An ordinary change in front of the removal, so that there is something of the write
             // to take back besides the removal that fails.
             t.table("note")->set_int(c_n, 3, -3);
             t.table("note")->move_last_over(5);
         },
         "other", 2, 0, 20},
        {"a block of texts that does not decrypt, read by the write", true,
         [](RefusedWriteTest& t) { t.damage_a_block_of_texts(); },
         [](RefusedWriteTest& t) {
             // The number changes first, then the loop reads texts until it comes to the damaged
             // block, so the removal below is not expected to be reached. The held object is the
             // last note, the one that removal would have moved.
             TableRef note = t.table("note");
             note->set_int(c_n, 0, -1);
             for (size_t i = 0; i < num_notes; ++i)
                 note->get_string(c_text, i);
             note->move_last_over(1);
         },
         "note", num_notes - 1, c_n, int64_t(num_notes - 1)},
        {"a leaf freed where the stored free list holds a chunk, refused by the commit writer alone", false,
         [](RefusedWriteTest& t) { t.free_chunk_over_numbers(); },
         [](RefusedWriteTest& t) { t.table("note")->set_int(c_n, 0, -1); }, "note", 5, c_n, 5, true},
        {"a leaf freed where the stored free list holds a chunk, refused by the commit writer alone, encrypted",
         true, [](RefusedWriteTest& t) { t.free_chunk_over_numbers(); },
         [](RefusedWriteTest& t) { t.table("note")->set_int(c_n, 0, -1); }, "note", 5, c_n, 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's directory and reset last for the whole test; these give each case a file
        // and a cache state of its own.
        test::CoordinatorCacheReset reset_case;
        test::TempDir case_dir;
        // Starts from an empty config, so that the key of an encrypted case does not carry over
        // into the next one.
        config = Tessel::Config();
        config.path = case_dir.path("db.tessel");
        open(c.encrypted);
        fill();
        c.damage(*this);

        // Results, listener and object are made after the damage, because one of the damages
        // closes the handle and opens another.
        Results notes(tessel, *table("note"));
        Results others(tessel, *table("other"));
        test::ChangeRecorder heard;
        auto token = others.add_notification_callback(heard.callback());
        // The first call reports the initial state. Waiting for it means that the second one,
        // checked below, can come only from a later write.
        ASSERT_TRUE(test::run_until([&] { return heard.changes.size() == 1; }));
        Object held(tessel, c.held_type, c.held_row);

        tessel->begin_transaction();
        // The write may run to its end or be cut short by the damage. Either way the test goes on
        // to commit, as a caller that had swallowed the error would, and the commit has to refuse.
        try {
            c.write(*this);
        }
        catch (const InvalidDatabase&) {
        }
        if (c.refused_by_the_writer) {
            // Confirms that this case tests what it is meant to: the write itself has noticed
            // nothing, so the refusal below comes from the commit writer.
            EXPECT_FALSE(tessel->read_group().met_damage());
        }
        EXPECT_THROW(tessel->commit_transaction(), InvalidDatabase);

        std::vector<std::string> failed;
        // Collects instead of failing on the spot, and turns an exception into a text, so that
        // each of the later checks still runs and a case reports everything that is wrong with it.
        auto check = [&](const char* what, const std::function<bool()>& holds) {
            try {
                if (!holds())
                    failed.push_back(what);
            }
            catch (const std::exception& e) {
                failed.push_back(std::string(what) + " threw " + e.what());
            }
        };
        // Checked first: a refused commit must have ended the write by itself, with no cancel from
        // the caller, and left the handle reading.
        check("the write ended", [&] { return !tessel->is_in_transaction() && tessel->is_in_read_transaction(); });
        check("the results held count", [&] { return notes.is_valid() && notes.size() == num_notes; });
        check("new results count", [&] { return Results(tessel, *table("note")).size() == num_notes; });
        check("a lookup by key", [&] { return table("note")->find_first_int(c_id, 1234) == 1234; });
        // Numbers from 1990 to 1999 make ten rows, if the numbers are those from before the
        // refused write.
        check("a new query", [&] {
            return Results(tessel, Query(*table("note")).greater_equal(c_n, int64_t(num_notes - 10))).size() == 10;
        });
        // The object must be back in its old row and not follow the row the refused write had
        // moved it to.
        check("the object held reads", [&] {
            return held.is_valid() && held.row().get_index() == c.held_row &&
                   held.row().get_table()->get_int(c.held_col, c.held_row) == c.held_value;
        });
        // Three rows from fill() and this one make four. Had the refused removal in "other" left a
        // trace, the count would differ.
        check("a later write commits", [&] {
            tessel->begin_transaction();
            TableRef other = table("other");
            other->set_int(0, other->add_empty_row(), 30);
            tessel->commit_transaction();
            return table("other")->size() == 4;
        });
        // Exactly one more call, with the insertion at row 3: the listener hears of the good write
        // and of nothing from the refused one.
        check("the listener hears the later write", [&] {
            return test::run_until([&] { return heard.changes.size() == 2 || heard.error; }) && !heard.error &&
                   test::indices(heard.changes.back().insertions) == std::vector<size_t>{3};
        });
        for (const std::string& f : failed)
            ADD_FAILURE() << f;
        // The listener goes before the handle is closed, and the handle before the case's
        // directory: it is a member of the fixture and would otherwise outlive its file.
        token = {};
        tessel->close();
        tessel.reset();
    }
}

TEST_F(TesselTest, ReadOnlyHandleReadsAndRefreshesButNeverWrites)
{
    {
        // A writer has to make the file first. Its handle and coordinator are then dropped, so
        // that the read-only configuration is that of a first opener.
        auto writer = Tessel::get_shared_tessel(config);
        add_row(*writer, 1);
    }
    _impl::TesselCoordinator::clear_all_caches();
    config.schema_mode = SchemaMode::ReadOnly;
    auto tessel = Tessel::get_shared_tessel(config);
    try {
        tessel->begin_transaction();
        FAIL();
    }
    catch (const InvalidTransactionException& e) {
        EXPECT_STREQ(e.what(), "Can't perform transactions on read-only Tessels.");
    }
    // The first refresh begins a read and counts as a change. The second finds nothing newer and
    // returns false.
    EXPECT_TRUE(tessel->refresh());
    EXPECT_EQ(row_count(*tessel), 1u);
    EXPECT_FALSE(tessel->refresh());
    // Allowed here, unlike on an immutable handle: a read-only one does have a read transaction to
    // give up.
    tessel->invalidate();
    EXPECT_FALSE(tessel->is_in_read_transaction());
    try {
        tessel->compact();
        FAIL();
    }
    catch (const InvalidTransactionException& e) {
        EXPECT_STREQ(e.what(), "Can't compact a read-only Tessel");
    }
}

TEST_F(TesselTest, HandleOfAThreadRefusesOtherThreadsButOneOfAContextDoesNot)
{
    auto tessel = Tessel::get_shared_tessel(config);
    std::string message;
    // Joined within the same statement, so the message is complete before it is read. The
    // exception is caught in the thread itself, since one that left it would end the process.
    std::thread([&] {
        try {
            tessel->refresh();
        }
        catch (const IncorrectThreadException& e) {
            message = e.what();
        }
    }).join();
    EXPECT_EQ(message, "Tessel accessed from incorrect thread.");

    int context = 0;
    // A handle bound to a context belongs to that context and not to the thread that opened it.
    // Keeping its uses from overlapping is up to the caller, which the join does here.
    config.execution_context = static_cast<AbstractExecutionContextID>(&context);
    auto bound = Tessel::get_shared_tessel(config);
    EXPECT_NE(bound, tessel);
    std::thread([&] {
        add_row(*bound, 3);
    }).join();
    EXPECT_EQ(row_count(*bound), 1u);
    // close() makes no thread check.
    std::thread([&] {
        tessel->close();
    }).join();
    EXPECT_TRUE(tessel->is_closed());
}

TEST_F(TesselTest, BindingContextHearsEachMoveInOrder)
{
    auto tessel = Tessel::get_shared_tessel(config);
    int context = 0;
    auto other_config = config;
    other_config.execution_context = static_cast<AbstractExecutionContextID>(&context);
    auto other = Tessel::get_shared_tessel(other_config);
    // Committed before the first handle has read anything, so that it starts behind the file and
    // without a read.
    add_row(*other, 0);

    auto log = RecordingContext::attach(tessel);
    using Calls = std::vector<std::string>;

    // Without a read transaction, a newer version: the binding learns of it
    // without a read beginning.
    tessel->notify();
    EXPECT_EQ(log->calls, (Calls{"before_notify", "changes_available", "did_change true"}));
    EXPECT_FALSE(tessel->is_in_read_transaction());

    log->calls.clear();
    EXPECT_TRUE(tessel->refresh());
    // Beginning the first read tells the binding about the schema alone: there was no earlier
    // version for a difference to be worked out from.
    EXPECT_EQ(log->calls, (Calls{"before_notify", "schema_did_change"}));

    log->calls.clear();
    EXPECT_FALSE(tessel->refresh());
    // A refresh that finds nothing newer still makes a notification pass, yet without did_change,
    // as nothing moved.
    EXPECT_EQ(log->calls, (Calls{"before_notify", "get_observed_rows", "will_send_notifications",
                                 "did_send_notifications"}));

    // Nothing newer: a notification only asks the binding.
    log->calls.clear();
    tessel->notify();
    EXPECT_EQ(log->calls, (Calls{"before_notify"}));

    add_row(*other, 1);
    log->calls.clear();
    tessel->notify();
    // With a read open the notification does advance the handle. The start and end of the sequence
    // are fixed here; for did_change it is enough that it occurs in between.
    EXPECT_EQ(log->calls[0], "before_notify");
    EXPECT_EQ(log->calls[1], "changes_available");
    EXPECT_EQ(log->calls[2], "get_observed_rows");
    EXPECT_EQ(log->calls.back(), "did_send_notifications");
    EXPECT_NE(std::find(log->calls.begin(), log->calls.end(), "did_change true"), log->calls.end());
    EXPECT_EQ(row_count(*tessel), 2u);

    add_row(*other, 2);
    log->calls.clear();
    // A write begins from the newest version, so the handle advances first and the binding hears
    // of the other handle's row. There is no before_notify, since this is no notification.
    tessel->begin_transaction();
    EXPECT_EQ(log->calls.front(), "get_observed_rows");
    EXPECT_NE(std::find(log->calls.begin(), log->calls.end(), "did_change true"), log->calls.end());
    EXPECT_EQ(log->calls.back(), "did_send_notifications");
    EXPECT_EQ(row_count(*tessel), 3u);

    log->calls.clear();
    tessel->cancel_transaction();
    // Observed rows are asked for because the cancel takes changes back, but no did_change follows
    // as in this write nothing had changed.
    EXPECT_EQ(log->calls, (Calls{"get_observed_rows"}));

    tessel->begin_transaction();
    // Cleared after the write has begun, so that the list holds the calls of the commit alone.
    log->calls.clear();
    tessel->read_group().get_table("t")->add_empty_row();
    tessel->commit_transaction();
    EXPECT_EQ(log->calls, (Calls{"did_change true"}));
}

TEST_F(TesselTest, CallbacksThatCloseTheHandleOrBeginAWriteAreSurvived)
{
    int context = 0;
    auto other_config = config;
    other_config.execution_context = static_cast<AbstractExecutionContextID>(&context);
    // One handle serves as the source of newer versions for the three scenes below, each of which
    // opens its own handle after the last one was closed.
    auto other = Tessel::get_shared_tessel(other_config);

    // Closing in before_notify: the notification stops there.
    {
        auto tessel = Tessel::get_shared_tessel(config);
        tessel->read_group();
        add_row(*other, 1);
        auto log = RecordingContext::attach(tessel);
        // The hook gets a weak pointer: a strong one would keep the handle alive for as long as
        // the recorder holds the hook.
        std::weak_ptr<Tessel> weak = tessel;
        log->hook = [weak](const std::string& call) {
            if (call == "before_notify")
                weak.lock()->close();
        };
        // The handle is closed under the running notification. It must notice this after the
        // callback and make no further call, or it would go on with a closed handle.
        tessel->notify();
        EXPECT_TRUE(tessel->is_closed());
        EXPECT_EQ(log->calls, std::vector<std::string>{"before_notify"});
    }

    // Closing in did_change while the write begins.
    {
        auto tessel = Tessel::get_shared_tessel(config);
        tessel->read_group();
        add_row(*other, 2);
        auto log = RecordingContext::attach(tessel);
        std::weak_ptr<Tessel> weak = tessel;
        log->hook = [weak](const std::string& call) {
            if (call == "did_change true")
                weak.lock()->close();
        };
        // Returns without an exception although no write has begun, so a caller whose callbacks
        // may close the handle has to look at its state afterwards.
        tessel->begin_transaction();
        EXPECT_TRUE(tessel->is_closed());
        EXPECT_FALSE(tessel->is_in_transaction());
    }

    // Beginning a write, and refreshing, inside a callback of a refresh.
    {
        auto tessel = Tessel::get_shared_tessel(config);
        tessel->read_group();
        add_row(*other, 3);
        auto log = RecordingContext::attach(tessel);
        std::weak_ptr<Tessel> weak = tessel;
        // Starts as true, so that the false expected below also proves that the hook ran.
        bool inner_refresh = true;
        log->hook = [&, weak](const std::string& call) {
            if (call == "did_change true") {
                auto strong = weak.lock();
                // A refresh inside a refresh does nothing and says so, whereas the write begun
                // next takes effect and is still open when the outer refresh returns.
                inner_refresh = strong->refresh();
                strong->begin_transaction();
            }
        };
        EXPECT_TRUE(tessel->refresh());
        EXPECT_FALSE(inner_refresh);
        EXPECT_TRUE(tessel->is_in_transaction());
        // The commit below also calls did_change, and the hook would then try to begin another
        // write.
        log->hook = nullptr;
        tessel->read_group().get_table("t")->add_empty_row();
        tessel->commit_transaction();
        // Rows 1, 2 and 3 from the other handle in the three scenes, and the empty one committed
        // here.
        EXPECT_EQ(row_count(*tessel), 4u);
    }
}

TEST_F(TesselTest, ACommitReachesAHandleOnAnotherThreadWhenItsLoopRuns)
{
    auto writer = Tessel::get_shared_tessel(config);
    add_row(*writer, 1);

    // Two flags fix the order: the reader has its read at one row before the writer commits, and
    // it runs its loop only after that commit.
    std::atomic<bool> ready{false};
    std::atomic<bool> committed{false};
    size_t seen = 0;
    int notified = 0;
    std::thread reader([&] {
        auto tessel = Tessel::get_shared_tessel(config);
        auto log = RecordingContext::attach(tessel);
        auto loop = util::RunLoop::current();
        // Begins the read at the old version. Without it the count at the end would begin a fresh
        // read and find both rows with no notification at all.
        EXPECT_EQ(row_count(*tessel), 1u);
        ready = true;
        while (!committed)
            std::this_thread::yield();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            // Runs in short turns, since the signal comes from another thread at a time not known
            // here; ten seconds bound the wait if it does not come.
            loop->run_once(std::chrono::milliseconds(50));
            if (std::count(log->calls.begin(), log->calls.end(), "did_change true") > 0)
                break;
        }
        notified = int(std::count(log->calls.begin(), log->calls.end(), "before_notify"));
        // Does not refresh, so 2 rows mean that the loop had already advanced the handle.
        seen = row_count(*tessel);
    });
    while (!ready)
        std::this_thread::yield();
    add_row(*writer, 2);
    committed = true;
    reader.join();
    EXPECT_GE(notified, 1);
    EXPECT_EQ(seen, 2u);
}

TEST_F(TesselTest, ListenerPassSignalsEveryBoundHandleOnce)
{
    auto tessel = Tessel::get_shared_tessel(config);
    auto log = RecordingContext::attach(tessel);
    auto coordinator = _impl::TesselCoordinator::get_existing_coordinator(config.path);
    ASSERT_TRUE(coordinator);
    auto loop = util::RunLoop::current();
    // Empties the loop of what opening and attaching may have left in it, so that the counts below
    // start from nothing.
    loop->run_once();
    log->calls.clear();

    // Ten signals before the loop turns. They call nothing from here, and the pass then calls the
    // handle once, as one look at the file covers them all.
    for (int i = 0; i < 10; ++i)
        coordinator->on_external_change();
    EXPECT_TRUE(log->calls.empty());
    loop->run_once();
    EXPECT_EQ(log->calls.front(), "before_notify");
    EXPECT_EQ(std::count(log->calls.begin(), log->calls.end(), "before_notify"), 1);
    log->calls.clear();
    loop->run_once();
    EXPECT_TRUE(log->calls.empty());

    // A handle dropped between the signal and the pass is not called.
    coordinator->on_external_change();
    std::weak_ptr<Tessel> weak = tessel;
    tessel.reset();
    // Shows that the pending signal holds no strong reference to the handle. The pass below
    // therefore finds it gone and makes no call.
    EXPECT_TRUE(weak.expired());
    loop->run_once();
    EXPECT_TRUE(log->calls.empty());
}

TEST_F(TesselTest, NotificationsAndPrivilegesWithoutSync)
{
    auto tessel = Tessel::get_shared_tessel(config);
    EXPECT_TRUE(tessel->can_deliver_notifications());
    auto log = RecordingContext::attach(tessel);
    // The binding has the last word: a handle that could deliver says no when its context does.
    log->can_deliver = false;
    EXPECT_FALSE(tessel->can_deliver_notifications());

    EXPECT_EQ(tessel->get_privileges(), 75);
    EXPECT_EQ(tessel->get_class_privileges("Item"), 59);
    // Privileges of an object need a table and a row to ask about. They are made in a write that
    // is cancelled, so the file stays as it was.
    tessel->begin_transaction();
    TableRef t = tessel->read_group().add_table("class_Item");
    t->add_column(type_Int, "n");
    t->add_empty_row();
    EXPECT_EQ(tessel->get_object_privileges(*t, 0), 15);
    tessel->cancel_transaction();

    // The coordinator made above carries the old configuration, and the changed flag has to be
    // seen by a first opener.
    _impl::TesselCoordinator::clear_all_caches();
    config.automatic_change_notifications = false;
    EXPECT_FALSE(Tessel::get_shared_tessel(config)->can_deliver_notifications());
}

TEST_F(TesselTest, SyncHistoryFlagGivesTheFileAClientHistory)
{
    config.force_sync_history = true;
    {
        auto tessel = Tessel::get_shared_tessel(config);
        // An empty write is enough: it makes a version, and with it an entry in the history.
        tessel->begin_transaction();
        tessel->commit_transaction();
    }
    _impl::TesselCoordinator::clear_all_caches();
    // Read without a handle and read-only, so that the history examined is what the file itself
    // holds.
    Group group(config.path, nullptr, Group::mode_ReadOnly);
    std::ostringstream os;
    EXPECT_TRUE(_impl::dump_client_history(group, os)) << os.str();
}

// A synchronised file whose history this version cannot upgrade goes into
// the recovery directory under a new name, reported with that name, so that
// the next open downloads the data again. Other history mismatches, and any
// mismatch of a file that is not synchronised, leave the file where it is.
TEST_F(TesselTest, AnUnupgradableSyncedFileIsMovedAsideForRecovery)
{
    // Installed before the manager is configured, so that the sessions made below work with the
    // fake client and not with a network.
    auto log = test::install_fake_sync_client();
    SyncClientConfig manager_config;
    manager_config.base_file_path = dir.path();
    manager_config.metadata_mode = SyncClientConfig::MetadataMode::NoMetadata;
    SyncManager::shared().configure(manager_config);
    auto user = SyncManager::shared().get_user({"u", "https://auth.test"}, "token");

    struct Case {
        const char* what;
        std::function<void(Tessel::Config&)> configure;
        std::string directory;
    };
    // The first case uses the boolean flag and the manager's own recovery directory; the second a
    // full sync configuration that names another one. Its bind handler does nothing, since no
    // connection is wanted.
    const Case cases[] = {
        {"sync history forced", [](Tessel::Config& c) { c.force_sync_history = true; },
         SyncManager::shared().recovery_directory_path()},
        {"own recovery directory",
         [&](Tessel::Config& c) {
             c.sync_config = std::make_shared<SyncConfig>(user, "tessel://host/db");
             c.sync_config->bind_handler = [](const std::string&, const SyncConfig&,
                                               std::shared_ptr<SyncSession>) {};
             c.sync_config->recovery_directory = std::string("mine");
         },
         SyncManager::shared().recovery_directory_path(std::string("mine"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        _impl::TesselCoordinator::clear_all_caches();
        util::File::try_remove(config.path);
        test::write_unupgradable_synced_file(config.path);
        Tessel::Config synced = config;
        c.configure(synced);
        try {
            Tessel::get_shared_tessel(synced);
            ADD_FAILURE() << "opened";
        }
        catch (const TesselFileException& e) {
            EXPECT_EQ(e.kind(), TesselFileException::Kind::IncompatibleSyncedTessel);
            // A search from the end limited to position 0 tests for a prefix. The new name's
            // ending is not fixed, so only the directory and the start of the name are compared.
            EXPECT_EQ(e.path().rfind(c.directory + "synced-tessel-", 0), 0u) << e.path();
            EXPECT_TRUE(util::File::exists(e.path()));
            EXPECT_TRUE(starts_with(e.what(), "The local copy of this synced Tessel was created with an "
                                              "incompatible version of Tessel. It has been moved aside,"));
            EXPECT_NE(e.underlying().find("Incompatible histories. Nonupgradable history schema"),
                      std::string::npos);
        }
        EXPECT_FALSE(util::File::exists(config.path));
        // Just the data file is moved; the lock file stays at the old path, where the next open
        // uses it again.
        EXPECT_TRUE(util::File::exists(config.path + ".lock"));
        // The next open starts a new file.
        EXPECT_TRUE(Tessel::get_shared_tessel(synced)->read_group().is_empty());
        _impl::TesselCoordinator::clear_all_caches();
    }

    // Not synchronised: the history mismatch is only reported.
    util::File::try_remove(config.path);
    test::write_unupgradable_synced_file(config.path);
    // The same file opened without sync: the mismatch gives an ordinary access error with the
    // original path, and the file is not touched.
    try {
        Tessel::get_shared_tessel(config);
        ADD_FAILURE() << "opened";
    }
    catch (const TesselFileException& e) {
        EXPECT_EQ(e.kind(), TesselFileException::Kind::AccessError);
        EXPECT_EQ(e.path(), config.path);
    }
    EXPECT_TRUE(util::File::exists(config.path));
    // Synchronised, but a file of another kind of history: reported too.
    util::File::remove(config.path);
    // Replaces it with a file written without a sync history. Moving that one aside would take
    // away local data that no server could supply again.
    test::write_schema(config.path, Schema{}, 1);
    Tessel::Config synced = config;
    synced.force_sync_history = true;
    try {
        Tessel::get_shared_tessel(synced);
        ADD_FAILURE() << "opened";
    }
    catch (const TesselFileException& e) {
        EXPECT_EQ(e.kind(), TesselFileException::Kind::AccessError);
        EXPECT_NE(e.underlying().find("Expected an empty Tessel"), std::string::npos) << e.underlying();
    }
    EXPECT_TRUE(util::File::exists(config.path));
    _impl::TesselCoordinator::clear_all_caches();
    // The manager is shared by the whole process, so later tests would otherwise find this one's
    // directory and fake client.
    SyncManager::shared().reset_for_testing();
    SyncManager::shared().set_client_factory_for_testing(nullptr);
}

// The boolean form of a synchronised open makes no sync configuration, so
// nothing need have configured the sync manager: the file still goes aside,
// into the recovery directory of the layout a manager based in the file's
// directory would use, and the caller goes on. Each case runs in a fresh
// process, where nothing else has set the manager up.
TEST_F(TesselTest, AnUnupgradableSyncedFileIsMovedAsideWhetherOrNotTheManagerIsConfigured)
{
    const std::string recovered = "/tessel-object-server/io.tessel.object-server-recovered-tessels/synced-tessel-";
    struct Case {
        const char* what;
        bool configure;
        std::string directory;
    };
    // Without a manager the recovery directory is expected beside the file, under "files"; with
    // one it is under the manager's base, although the file still lies in "files".
    const Case cases[] = {
        {"manager not configured", false, dir.path("files")},
        {"manager configured", true, dir.path("base")},
    };
    util::make_dir(dir.path("files"));
    util::make_dir(dir.path("base"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.path("files/old.tessel");
        test::write_unupgradable_synced_file(path);
        // The new process reports back through one string: the kind as a number, a space and the
        // path. An open that succeeds gives the word "opened", which cannot match the prefix
        // below.
        std::string out = test::in_fresh_process([&] {
            SyncManager::shared().reset_for_testing();
            if (c.configure) {
                SyncClientConfig manager_config;
                manager_config.base_file_path = dir.path("base");
                manager_config.metadata_mode = SyncClientConfig::MetadataMode::NoMetadata;
                SyncManager::shared().configure(manager_config);
            }
            Tessel::Config synced;
            synced.path = path;
            synced.force_sync_history = true;
            try {
                Tessel::get_shared_tessel(synced);
                return std::string("opened");
            }
            catch (const TesselFileException& e) {
                return std::to_string(int(e.kind())) + " " + e.path();
            }
        });
        const std::string prefix =
            std::to_string(int(FileKind::IncompatibleSyncedTessel)) + " " + c.directory + recovered;
        // An assertion that ends the test, because the line below cuts the path out after the
        // first space, and the next case writes its file at the same place.
        ASSERT_EQ(out.rfind(prefix, 0), 0u) << out;
        EXPECT_TRUE(util::File::exists(out.substr(out.find(' ') + 1)));
        EXPECT_FALSE(util::File::exists(path));
    }
}

TEST_F(TesselTest, SyncConfigurationsAreCheckedClearly)
{
    // The fixture's config has no sync configuration at this point, so the call is refused at once
    // as misuse.
    EXPECT_EQ(logic_error_text([&] { Tessel::get_synchronized_tessel(config); }),
              "This method is only available for fully synchronized Tessels.");
    // A synchronised opener reaches the sync manager, which makes the file's
    // session.
    auto log = test::install_fake_sync_client();
    SyncClientConfig manager_config;
    manager_config.base_file_path = dir.path();
    manager_config.metadata_mode = SyncClientConfig::MetadataMode::NoMetadata;
    SyncManager::shared().configure(manager_config);
    auto user = SyncManager::shared().get_user({"u", "https://auth.test"}, "token");
    config.sync_config = std::make_shared<SyncConfig>(user, "tessel://host/db");
    config.sync_config->bind_handler = [](const std::string&, const SyncConfig&, std::shared_ptr<SyncSession>) {};
    // The session is found under the file's path while the task is held, which shows that the call
    // went through to the manager.
    auto task = Tessel::get_synchronized_tessel(config);
    EXPECT_TRUE(task);
    EXPECT_TRUE(SyncManager::shared().get_existing_active_session(config.path));
    task.reset();
    // The sync configuration's key must match the file's.
    _impl::TesselCoordinator::clear_all_caches();
    // The config starts with the key in the sync part alone. The lines below then go through the
    // other two mismatches, two different keys and a key in the handle's part alone.
    config.sync_config->encryption_key.emplace();
    config.sync_config->encryption_key->fill('k');
    EXPECT_EQ(logic_error_text([&] { Tessel::get_synchronized_tessel(config); }),
              "A tessel encryption key was specified in SyncConfig but not in Tessel::Config");
    config.encryption_key.assign(64, 'j');
    EXPECT_EQ(logic_error_text([&] { Tessel::get_synchronized_tessel(config); }),
              "The tessel encryption key specified in SyncConfig does not match the one in Tessel::Config");
    config.sync_config->encryption_key = util::none;
    EXPECT_EQ(logic_error_text([&] { Tessel::get_synchronized_tessel(config); }),
              "A tessel encryption key was specified in Tessel::Config but not in SyncConfig");
    // The refusals come before anything is opened, so they leave neither a file nor a session.
    EXPECT_FALSE(util::File::exists(config.path));
    EXPECT_FALSE(SyncManager::shared().has_existing_sessions());
    SyncManager::shared().reset_for_testing();
    SyncManager::shared().set_client_factory_for_testing(nullptr);
}

} // namespace

namespace {

// --- Schema modes, migrations and schema tracking ---

Schema item_schema()
{
    // The starting point of the schema tests. The two schemas below differ from it in one respect
    // each, so a test can choose the smallest change that a mode must accept or refuse.
    return Schema{ObjectSchema("Item", {Property("n", PropertyType::Int)})};
}
// A property more: an additive change.
Schema item_schema_with_m()
{
    return Schema{ObjectSchema("Item", {Property("n", PropertyType::Int), Property("m", PropertyType::Int)})};
}
// Another type for "n": only a migration may make it.
Schema item_schema_with_string()
{
    return Schema{ObjectSchema("Item", {Property("n", PropertyType::String)})};
}

// Adds ways to open the file under a schema and to look at what is committed in it without going
// through the handle under test.
class TesselSchemaTest : public TesselTest {
protected:
    // Works on a copy, so the fixture's config keeps no schema, and a test can still open a handle
    // that takes its schema from the file.
    std::shared_ptr<Tessel> open(Schema schema, uint64_t version, SchemaMode mode = SchemaMode::Automatic)
    {
        Tessel::Config c = config;
        c.schema = std::move(schema);
        c.schema_version = version;
        c.schema_mode = mode;
        return Tessel::get_shared_tessel(c);
    }
    // Closes every handle, so that the next opener's configuration counts.
    void close_all()
    {
        _impl::TesselCoordinator::clear_all_caches();
    }
    // The schema and version committed in the file, read by a session of
    // its own.
    std::pair<Schema, uint64_t> in_file()
    {
        // Reads through its own session, so it shows committed state alone: what a handle holds in
        // an open write or in its cached schema does not count.
        auto history = make_in_file_history(config.path);
        SharedGroup sg(*history);
        const Group& g = sg.begin_read();
        return {ObjectStore::schema_from_group(g), ObjectStore::get_schema_version(g)};
    }
    // Counts committed items through a session of its own. A file without the type counts as 0, so
    // a recreated file and an empty one look alike here.
    size_t items()
    {
        auto history = make_in_file_history(config.path);
        SharedGroup sg(*history);
        const Group& g = sg.begin_read();
        auto t = ObjectStore::table_for_object_type(g, "Item");
        return t ? t->size() : 0;
    }
    void add_items(Tessel& tessel, size_t n)
    {
        tessel.begin_transaction();
        ObjectStore::table_for_object_type(tessel.read_group(), "Item")->add_empty_row(n);
        tessel.commit_transaction();
    }
    // An exception of type E gives its bare text, another standard one its text behind "other
    // error: ", so an exact comparison also tells the types apart.
    template <class E>
    std::string error_of(const std::function<void()>& fn)
    {
        try {
            fn();
        }
        catch (const E& e) {
            return e.what();
        }
        catch (const std::exception& e) {
            return std::string("other error: ") + e.what();
        }
        return "(nothing thrown)";
    }
};

TEST_F(TesselSchemaTest, AutomaticAppliesGrowingVersionsWithTheMigration)
{
    auto tessel = open(item_schema(), 1);
    EXPECT_EQ(tessel->schema(), item_schema());
    EXPECT_EQ(tessel->schema_version(), 1u);
    // The handle's schema is bound to the file: its properties know their columns, which the
    // schema given by the caller did not.
    EXPECT_NE(tessel->schema().find("Item")->persisted_properties[0].table_column, npos);
    add_items(*tessel, 2);
    close_all();

    // Zero is below the version 1 in the file, and this mode refuses to go back even though the
    // schema itself fits.
    EXPECT_NE(error_of<InvalidSchemaVersionException>([&] { open(item_schema(), 0); }), "(nothing thrown)");
    close_all();

    int migrations = 0;
    std::string old_refusal;
    Tessel::Config c = config;
    c.schema = item_schema_with_string();
    c.schema_version = 2;
    // Runs inside the open, during the write that applies the schema. What it finds is checked
    // there, because the old handle is meant for the time of the migration.
    c.migration_function = [&](std::shared_ptr<Tessel> old_tessel, std::shared_ptr<Tessel> new_tessel,
                               Schema& schema) {
        ++migrations;
        // The new handle shows the target, the old one the file as it was.
        EXPECT_EQ(new_tessel->schema_version(), 2u);
        EXPECT_EQ(new_tessel->schema(), item_schema_with_string());
        EXPECT_TRUE(new_tessel->is_in_migration());
        // The schema passed is the new handle's own and not a copy.
        EXPECT_EQ(&schema, &new_tessel->schema());
        EXPECT_EQ(old_tessel->schema_version(), 1u);
        EXPECT_EQ(old_tessel->schema(), item_schema());
        // The old handle shows the data as they were and is read-only. The text is kept and
        // compared after the open, to show also that this line was reached.
        try {
            old_tessel->begin_transaction();
        }
        catch (const InvalidTransactionException& e) {
            old_refusal = e.what();
        }
        EXPECT_EQ(ObjectStore::table_for_object_type(old_tessel->read_group(), "Item")->size(), 2u);
    };
    tessel = Tessel::get_shared_tessel(c);
    EXPECT_EQ(migrations, 1);
    EXPECT_EQ(old_refusal, "Can't perform transactions on read-only Tessels.");
    EXPECT_FALSE(tessel->is_in_migration());
    EXPECT_EQ(tessel->schema(), item_schema_with_string());
    EXPECT_EQ(tessel->schema_version(), 2u);
    EXPECT_EQ(in_file(), std::make_pair(item_schema_with_string(), uint64_t(2)));
    // The type of the column changed, but both rows are still there.
    EXPECT_EQ(items(), 2u);
}

TEST_F(TesselSchemaTest, ImmutableAndReadOnlyNeedTheFileToFitAlready)
{
    open(item_schema(), 3);
    close_all();

    // Schema and version both match, so the file opens. The two opens below differ from it in one
    // of them each and are refused.
    EXPECT_EQ(open(item_schema(), 3, SchemaMode::Immutable)->schema_version(), 3u);
    close_all();
    EXPECT_NE(error_of<InvalidSchemaVersionException>([&] { open(item_schema(), 4, SchemaMode::Immutable); }),
              "(nothing thrown)");
    close_all();
    EXPECT_NE(error_of<InvalidSchemaChangeException>(
                  [&] { open(item_schema_with_m(), 3, SchemaMode::Immutable); }),
              "(nothing thrown)");
    close_all();

    // Read-only does not compare versions.
    auto tessel = open(item_schema(), 9, SchemaMode::ReadOnly);
    // The handle reports the 3 found in the file and not the 9 asked for.
    EXPECT_EQ(tessel->schema_version(), 3u);
    close_all();
    EXPECT_NE(error_of<InvalidSchemaChangeException>(
                  [&] { open(item_schema_with_m(), 3, SchemaMode::ReadOnly); }),
              "(nothing thrown)");
    // None of the refused opens changed anything, although one of them asked for a higher version.
    EXPECT_EQ(in_file(), std::make_pair(item_schema(), uint64_t(3)));
}

TEST_F(TesselSchemaTest, AdditiveWritesOnlyAdditionsAndRunsNoMigration)
{
    auto tessel = open(item_schema(), 1);
    add_items(*tessel, 1);
    close_all();

    tessel = open(item_schema_with_m(), 1, SchemaMode::Additive);
    // The new property went into the file while the version stayed at 1: this mode adds without
    // asking for a higher number.
    EXPECT_EQ(in_file(), std::make_pair(item_schema_with_m(), uint64_t(1)));
    close_all();

    // Version 2 is higher than the file's, but that does not help: a changed type is no addition.
    EXPECT_NE(error_of<InvalidSchemaChangeException>(
                  [&] { open(item_schema_with_string(), 2, SchemaMode::Additive); }),
              "(nothing thrown)");
    close_all();

    // A type left out stays in the file; an older version is accepted.
    tessel = open(Schema{ObjectSchema("Other", {Property("x", PropertyType::Bool)})}, 0, SchemaMode::Additive);
    auto [schema, version] = in_file();
    EXPECT_NE(schema.find("Item"), schema.end());
    EXPECT_NE(schema.find("Other"), schema.end());
    // The item added at the start is still there, so the type left out of the schema kept its data
    // as well as its table.
    EXPECT_EQ(items(), 1u);
    close_all();

    // Through update_schema, a migration function is not run.
    tessel = Tessel::get_shared_tessel([&] {
        Tessel::Config c = config;
        c.schema_mode = SchemaMode::Additive;
        return c;
    }());
    bool migrated = false;
    tessel->update_schema(item_schema_with_m(), 5,
                          [&](std::shared_ptr<Tessel>, std::shared_ptr<Tessel>, Schema&) { migrated = true; });
    EXPECT_FALSE(migrated);
    EXPECT_EQ(tessel->schema_version(), 5u);
}

TEST_F(TesselSchemaTest, ManualChangesOnlyWithAGrowingVersion)
{
    open(item_schema(), 1, SchemaMode::Manual);
    close_all();
    // The schema lacks a column and the version has not grown, so there is no occasion for a
    // migration and the difference itself is the error.
    EXPECT_NE(error_of<SchemaMismatchException>([&] { open(item_schema_with_m(), 1, SchemaMode::Manual); }),
              "(nothing thrown)");
    close_all();
    EXPECT_NE(error_of<InvalidSchemaVersionException>([&] { open(item_schema(), 0, SchemaMode::Manual); }),
              "(nothing thrown)");
    close_all();

    Tessel::Config c = config;
    c.schema = item_schema_with_m();
    c.schema_version = 2;
    c.schema_mode = SchemaMode::Manual;
    // In this mode the migration has to make the schema change itself. The library checks the
    // result against the target, so without the column added here the open would be refused.
    c.migration_function = [](std::shared_ptr<Tessel>, std::shared_ptr<Tessel> tessel, Schema&) {
        ObjectStore::table_for_object_type(tessel->read_group(), "Item")->add_column(type_Int, "m");
    };
    auto tessel = Tessel::get_shared_tessel(c);
    EXPECT_EQ(in_file(), std::make_pair(item_schema_with_m(), uint64_t(2)));
}

TEST_F(TesselSchemaTest, ResetFileRecreatesTheFileOnlyWhenAMigrationIsNeeded)
{
    auto tessel = open(item_schema(), 1, SchemaMode::ResetFile);
    add_items(*tessel, 3);
    close_all();

    // No migration needed (a new type): applied in place, the data stay.
    Schema with_other{*item_schema().begin(), ObjectSchema("Other", {Property("x", PropertyType::Bool)})};
    tessel = open(with_other, 1, SchemaMode::ResetFile);
    // The three items are kept: a new type touches no existing table and needs no reset, even in
    // this mode.
    EXPECT_EQ(items(), 3u);
    EXPECT_EQ(in_file(), std::make_pair(with_other, uint64_t(1)));
    close_all();

    // A new property changes columns: the file is made anew.
    tessel = open(item_schema_with_m(), 1, SchemaMode::ResetFile);
    EXPECT_EQ(items(), 0u);
    // Filled again, so that the 0 expected after the next open can come only from another reset.
    add_items(*tessel, 3);
    close_all();

    // A migration needed: the file is made anew.
    tessel = open(item_schema_with_string(), 1, SchemaMode::ResetFile);
    EXPECT_EQ(tessel->schema(), item_schema_with_string());
    EXPECT_EQ(in_file(), std::make_pair(item_schema_with_string(), uint64_t(1)));
    EXPECT_EQ(items(), 0u);
    add_items(*tessel, 1);
    // The new file takes writes and commits them like an ordinary one.
    EXPECT_EQ(items(), 1u);
}

// The reset would delete a file that another session has mapped and writes
// to: it is refused while any other session has the file open.
TEST_F(TesselSchemaTest, ResetFileDeletesNothingWhileAnotherSessionHasTheFileOpen)
{
    auto tessel = open(item_schema(), 1, SchemaMode::ResetFile);
    add_items(*tessel, 3);
    close_all();

    {
        // A bare session stands for another process: it has the file open without being a handle
        // that the coordinator knows of.
        auto history = make_in_file_history(config.path);
        SharedGroup other(*history);
        // The same change goes through at the end of the test. What stands in its way here is the
        // open session alone.
        EXPECT_NE(error_of<SchemaMismatchException>(
                      [&] { open(item_schema_with_string(), 1, SchemaMode::ResetFile); }),
                  "(nothing thrown)");
        // The other session still commits to the file every later opener sees.
        Group& g = other.begin_write();
        ObjectStore::table_for_object_type(g, "Item")->add_empty_row();
        other.commit();
    }
    close_all();
    // The three items from the start and the one the other session has just added: had the file
    // been replaced, that commit would have gone into a deleted one.
    EXPECT_EQ(items(), 4u);
    EXPECT_EQ(in_file(), std::make_pair(item_schema(), uint64_t(1)));

    // Alone again, the reset goes ahead.
    tessel = open(item_schema_with_string(), 1, SchemaMode::ResetFile);
    EXPECT_EQ(items(), 0u);
}

// Another writer changes the schema after the handle read it and before its
// write begins, so that the reset is decided inside the handle's write.
TEST_F(TesselSchemaTest, ResetDecidedInsideTheSchemaWriteGivesTheWriteUpFirst)
{
    Schema with_other{*item_schema().begin(), ObjectSchema("Other", {Property("x", PropertyType::Bool)})};
    // Runs the same race twice. With the other session still open the reset must be refused; with
    // it gone the reset must go through.
    for (bool other_stays_open : {true, false}) {
        close_all();
        util::File::try_remove(config.path);
        test::write_schema(config.path, item_schema(), 1);
        Tessel::Config c = config;
        c.schema_mode = SchemaMode::ResetFile;
        // Opened without a schema, so the mode is set but nothing is compared until update_schema
        // is called.
        auto tessel = Tessel::get_shared_tessel(c);
        add_items(*tessel, 2);

        auto other_history = make_in_file_history(config.path);
        // Held by a pointer so that the hook can end this session in the middle of the handle's
        // update.
        auto other = std::make_unique<SharedGroup>(*other_history);
        auto log = RecordingContext::attach(tessel);
        log->hook = [&](const std::string& call) {
            // The moment at which the handle has finished reading the file's state. The second
            // condition keeps the hook from using the session again after it was released.
            if (call != "did_send_notifications" || !other)
                return;
            // A column the target does not have: only a reset can drop it.
            Group& g = other->begin_write();
            // The handle's first comparison did not know this column, so it must compare again
            // once it holds the write lock.
            ObjectStore::table_for_object_type(g, "Item")->add_column(type_Int, "extra");
            other->commit();
            if (!other_stays_open)
                other.reset();
        };
        if (other_stays_open) {
            EXPECT_NE(error_of<SchemaMismatchException>([&] { tessel->update_schema(with_other, 1); }),
                      "(nothing thrown)");
            // The write was given up on the way to the refusal. Had it stayed open, the handle
            // would still hold the write lock.
            EXPECT_FALSE(tessel->is_in_transaction());
            log->hook = nullptr;
            other.reset();
            // Nothing was reset: the two items and the other writer's column are both in the file.
            EXPECT_EQ(items(), 2u);
            EXPECT_NE(in_file().first.find("Item")->property_for_name("extra"), nullptr);
        }
        else {
            tessel->update_schema(with_other, 1);
            EXPECT_FALSE(tessel->is_in_transaction());
            // The file was made anew from the target: the extra column and the two items are gone,
            // and the handle itself has moved over to the new file.
            EXPECT_EQ(in_file(), std::make_pair(with_other, uint64_t(1)));
            EXPECT_EQ(items(), 0u);
            EXPECT_EQ(tessel->schema(), with_other);
        }
    }
}

TEST_F(TesselSchemaTest, InitializationRunsOnceForAFileWithoutVersion)
{
    int runs = 0;
    Tessel::Config c = config;
    c.schema = item_schema();
    c.schema_version = 4;
    // Called within the write that sets the schema, after schema and version are in place. Its
    // rows are therefore committed together with them, and it must not begin a write itself.
    c.initialization_function = [&](std::shared_ptr<Tessel> tessel) {
        ++runs;
        EXPECT_TRUE(tessel->is_in_transaction());
        EXPECT_EQ(tessel->schema(), item_schema());
        EXPECT_EQ(tessel->schema_version(), 4u);
        ObjectStore::table_for_object_type(tessel->read_group(), "Item")->add_empty_row(2);
    };
    auto tessel = Tessel::get_shared_tessel(c);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(items(), 2u);
    close_all();
    // The file now has a version, so the same config opens it without running the function again,
    // and the rows are not doubled.
    tessel = Tessel::get_shared_tessel(c);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(items(), 2u);
}

TEST_F(TesselSchemaTest, AFailedUpdateLeavesFileAndHandleAsBefore)
{
    auto tessel = open(item_schema(), 1);
    add_items(*tessel, 2);
    // A copy taken before the failures, with its column positions, to compare the restored schema
    // with.
    Schema before = tessel->schema();

    // Adds rows before it throws, so that there is something in the write that the failure has to
    // take back.
    auto failing = [](std::shared_ptr<Tessel>, std::shared_ptr<Tessel> tessel, Schema&) {
        ObjectStore::table_for_object_type(tessel->read_group(), "Item")->add_empty_row(5);
        throw std::runtime_error("migration failed");
    };
    EXPECT_EQ(error_of<std::runtime_error>([&] { tessel->update_schema(item_schema_with_m(), 2, failing); }),
              "migration failed");
    EXPECT_FALSE(tessel->is_in_transaction());
    EXPECT_FALSE(tessel->is_in_migration());
    EXPECT_EQ(tessel->schema(), before);
    // Comparing schemas does not look at column positions, so these are compared separately: the
    // old schema must be bound to the file's columns again.
    EXPECT_EQ(tessel->schema().find("Item")->persisted_properties[0].table_column,
              before.find("Item")->persisted_properties[0].table_column);
    EXPECT_EQ(tessel->schema_version(), 1u);
    EXPECT_EQ(in_file(), std::make_pair(item_schema(), uint64_t(1)));
    EXPECT_EQ(items(), 2u);

    // The same after a failing initialization function, in a file that has
    // no version yet.
    Tessel::Config fresh = config;
    // A second file, since the first already has a version and an initialization function would
    // not run for it.
    fresh.path = dir.path("fresh.tessel");
    auto other = Tessel::get_shared_tessel(fresh);
    EXPECT_EQ(error_of<std::runtime_error>([&] {
                  other->update_schema(item_schema(), 1, nullptr, [](std::shared_ptr<Tessel> t) {
                      EXPECT_EQ(t->schema(), item_schema());
                      throw std::runtime_error("initialization failed");
                  });
              }),
              "initialization failed");
    EXPECT_TRUE(other->schema().empty());
    EXPECT_EQ(other->schema_version(), ObjectStore::NotVersioned);
    EXPECT_TRUE(other->read_group().size() == 0 || !other->read_group().has_table("class_Item"));

    // Without a failure the update goes through; updating again to what the
    // file holds writes nothing.
    tessel->update_schema(item_schema_with_m(), 2);
    EXPECT_EQ(in_file(), std::make_pair(item_schema_with_m(), uint64_t(2)));
    // The version number would have grown with a commit, even an empty one, so an equal number
    // shows that none was made.
    auto version = tessel->current_transaction_version();
    tessel->update_schema(item_schema_with_m(), 2);
    EXPECT_EQ(tessel->current_transaction_version().version, version.version);
}

// Objects and results made in a migration name their classes through the
// schema it ran under; a caller may keep them past the failure and retry,
// and fail again, on the same handle.
TEST_F(TesselSchemaTest, WhatFailedMigrationsMadeOutlivesTheRetries)
{
    auto tessel = open(item_schema(), 1);
    add_items(*tessel, 2);
    // Declared outside the migration function, so what it puts in them lives on after the
    // migration has failed and its schema has been withdrawn.
    std::vector<Object> objects;
    std::vector<Results> results;
    auto failing = [&](std::shared_ptr<Tessel>, std::shared_ptr<Tessel> tessel, Schema& schema) {
        TableRef table = ObjectStore::table_for_object_type(tessel->read_group(), "Item");
        // The object is given a schema entry that belongs to the running migration, so that entry
        // has to outlive the handle's return to its old schema.
        objects.emplace_back(tessel, *schema.find("Item"), table.get(), 0);
        results.emplace_back(tessel, *table);
        // Makes the results look up their class now, while the migration's schema is the current
        // one, so that they too hold on to an entry of it.
        results.back().get_object_schema();
        throw std::runtime_error("migration failed");
    };
    // Fails repeatedly on one handle, because a later attempt could destroy or overwrite the
    // schema that the earlier objects still use.
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_EQ(error_of<std::runtime_error>([&] { tessel->update_schema(item_schema_with_m(), 2, failing); }),
                  "migration failed");
    }
    ASSERT_EQ(objects.size(), 3u);
    for (size_t i = 0; i < objects.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(objects[i].get_object_schema().name, "Item");
        // Two properties belong to the migration's target; the handle went back to a schema with
        // one. Each object thus still sees the schema it was made under.
        EXPECT_EQ(objects[i].get_object_schema().persisted_properties.size(), 2u);
        EXPECT_EQ(results[i].get_object_schema().persisted_properties.size(), 2u);
    }
    tessel->update_schema(item_schema_with_m(), 2);
    EXPECT_EQ(in_file(), std::make_pair(item_schema_with_m(), uint64_t(2)));
}

TEST_F(TesselSchemaTest, ChangesOfAnotherProcessReachTheHandlesAtTheirNextAdvance)
{
    test::write_schema(config.path, item_schema(), 1);
    // One handle has no schema configured and takes the file's as it finds it. The other was given
    // one and keeps it, following only where its columns have moved.
    auto dynamic_handle = Tessel::get_shared_tessel(config);
    int context = 0;
    Tessel::Config static_config = config;
    static_config.schema = item_schema();
    static_config.schema_version = 1;
    static_config.execution_context = static_cast<AbstractExecutionContextID>(&context);
    auto static_handle = Tessel::get_shared_tessel(static_config);
    // Both handles begin reading before the file changes, so that the change reaches them by an
    // advance and not by a first read.
    dynamic_handle->read_group();
    static_handle->read_group();
    ASSERT_EQ(static_handle->schema().find("Item")->persisted_properties[0].table_column, 0u);

    // Another process adds a column in front of "n" and a new type.
    auto in_child = [&](const std::function<void(Group&)>& change) {
        // A real second process, with a history and session of its own. It ends by _exit with 1 if
        // the change threw, and so runs none of the parent's test code or destructors.
        pid_t pid = ::fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            int status = 0;
            try {
                auto history = make_in_file_history(config.path);
                SharedGroup sg(*history);
                change(sg.begin_write());
                sg.commit();
            }
            catch (...) {
                status = 1;
            }
            ::_exit(status);
        }
        int status = 0;
        // Waiting for the child means that its commit is in the file when the lambda returns, so
        // the refreshes after it need no waiting.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    };
    in_child([](Group& g) {
        ObjectStore::table_for_object_type(g, "Item")->insert_column(0, type_Int, "front");
        ObjectStore::create_table(g, ObjectSchema("New", {Property("x", PropertyType::Int)}));
        ObjectStore::add_initial_columns(g, ObjectSchema("New", {Property("x", PropertyType::Int)}));
    });

    EXPECT_TRUE(dynamic_handle->refresh());
    EXPECT_NE(dynamic_handle->schema().find("New"), dynamic_handle->schema().end());
    EXPECT_NE(dynamic_handle->schema().find("Item")->property_for_name("front"), nullptr);

    EXPECT_TRUE(static_handle->refresh());
    // The configured schema is unchanged, with neither the new property nor the new type in it,
    // but "n" is now found in column 1, as "front" took column 0.
    EXPECT_EQ(static_handle->schema(), item_schema());
    EXPECT_EQ(static_handle->schema().find("Item")->persisted_properties[0].table_column, 1u);

    // Removing a column the static handle knows is refused at its advance.
    in_child([](Group& g) {
        auto table = ObjectStore::table_for_object_type(g, "Item");
        // Looked up by name, since the insertion above has moved the column.
        table->remove_column(table->get_column_index("n"));
    });
    // A column that merely moves can be followed, but without "n" the configured schema no longer
    // fits the file, so the advance throws instead of going on with it.
    EXPECT_NE(error_of<InvalidExternalSchemaChangeException>([&] { static_handle->refresh(); }),
              "(nothing thrown)");
}

} // namespace
