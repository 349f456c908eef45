/*
 * Checks the path helpers and the manager that lays out synchronised files on disk. The helper
 * tests mostly compare strings, while the manager tests work on real files in a temporary
 * directory. The manager keeps a root directory below its base, with one subdirectory per user and
 * names that are percent-encoded to fit in a single path component. Names that encoding can't make
 * harmless are refused with an exception, whereas failed copies and moves are reported by
 * returning false.
 */
#include <sync/sync_file.hpp>

#include <tessel/util/file.hpp>

#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>

using namespace tessel;
using util::FilePathType;

namespace {

// Binary mode keeps the bytes unchanged for the comparison. A file that can't be opened reads as
// an empty string, which then fails against the expected contents.
std::string read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SyncFile, PercentEncodingPadsWithSpaces)
{
    // A byte below 0x10 is padded with a space, not a zero: "\n" gives "% A", while 0x1f already
    // fills both digits and gives "%1F". Changing the padding would change the names of files on
    // disk. Text beyond ASCII is encoded byte by byte, so one accented letter becomes two escapes.
    // The NUL case passes its length because std::string("\0") would be empty.
    const std::pair<std::string, std::string> cases[] = {
        {"a.b", "a.b"},
        {"a b", "a%20b"},
        {"%", "%25"},
        {"/~/x", "%2F%7E%2Fx"},
        {"AZaz09-._", "AZaz09-._"},
        {"\n", "% A"},
        {"\x1f", "%1F"},
        {"\xc3\xa9", "%C3%A9"},
        {std::string("\0", 1), "% 0"},
        {".", "."},
        {"..", ".."},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(util::percent_encode(in), out) << in;
    // Encoding leaves "." and ".." as they are, so they need this separate check before they are
    // used as names. Three dots and the empty string don't count as reserved.
    EXPECT_TRUE(util::filename_is_reserved("."));
    EXPECT_TRUE(util::filename_is_reserved(".."));
    EXPECT_FALSE(util::filename_is_reserved("..."));
    EXPECT_FALSE(util::filename_is_reserved(""));
}

TEST(SyncFile, JoiningComponentsAndExtensions)
{
    struct Case {
        const char* path;
        const char* component;
        FilePathType type;
        const char* expected;
    };
    // Whether the slash is on the left, on the right, on both sides or missing, one slash results
    // at the join. The directory type also ends the path with a slash, without doubling one that
    // the component already has.
    const Case components[] = {
        {"dir/", "/name", FilePathType::file, "dir/name"},
        {"dir", "name", FilePathType::file, "dir/name"},
        {"dir/", "name", FilePathType::file, "dir/name"},
        {"dir", "/name", FilePathType::file, "dir/name"},
        {"dir", "name", FilePathType::directory, "dir/name/"},
        {"dir/", "name/", FilePathType::directory, "dir/name/"},
        {"dir/", "/name/", FilePathType::directory, "dir/name/"},
    };
    for (const Case& c : components)
        EXPECT_EQ(util::file_path_by_appending_component(c.path, c.component, c.type), c.expected);
    const char* const extensions[][2] = {{"file", "lock"}, {"file.", ".lock"}, {"file.", "lock"}, {"file", ".lock"}};
    for (const auto& e : extensions)
        EXPECT_EQ(util::file_path_by_appending_extension(e[0], e[1]), "file.lock") << e[0] << " " << e[1];
    // The join merges two meeting dots into one but leaves earlier dots alone: "a.." and ".b" have
    // three dots between them, and two remain.
    EXPECT_EQ(util::file_path_by_appending_extension("a..", ".b"), "a..b");
}

TEST(SyncFile, TimestampedTemplatesClampTheirWildcards)
{
    // The number of wildcards is held between 6 and 20, so 3 is raised to 6 and 30 is lowered to
    // 20, while 8 passes through.
    const std::pair<int, int> counts[] = {{3, 6}, {6, 6}, {8, 8}, {20, 20}, {30, 20}};
    for (const auto& [asked, got] : counts) {
        std::string t = util::create_timestamped_template("recovered_tessel", asked);
        std::regex shape("recovered_tessel-[0-9]{8}-[0-9]{6}-X{" + std::to_string(got) + "}");
        EXPECT_TRUE(std::regex_match(t, shape)) << t;
    }
}

TEST(SyncFileManager, LayoutUnderTheBaseDirectory)
{
    test::TempDir dir;
    std::string base = dir.path() + "/";
    SyncFileManager manager(base);
    std::string root = base + "tessel-object-server/";
    EXPECT_EQ(manager.get_base_sync_directory(), root);
    EXPECT_TRUE(util::File::is_dir(root));
    EXPECT_EQ(manager.utility_directory(), root + "io.tessel.object-server-utility/");
    EXPECT_EQ(manager.recovery_directory_path(), root + "io.tessel.object-server-recovered-tessels/");
    EXPECT_EQ(manager.recovery_directory_path(std::string("mine")), root + "mine/");
    EXPECT_EQ(manager.metadata_path(), root + "io.tessel.object-server-utility/metadata/sync_metadata.tessel");
    // Asking for the metadata path must also have left its directory in place, so a caller can
    // create the file there straight away.
    EXPECT_TRUE(util::File::is_dir(root + "io.tessel.object-server-utility/metadata/"));

    struct Case {
        const char* identity;
        const char* raw_path;
        std::string expected;
    };
    // The slashes and colon of a URL are escaped, so the whole URL becomes one file name instead
    // of nested directories. The identity "/.." turns into "%2F..", which is no longer reserved,
    // and "..a" merely begins with dots and stays unchanged.
    const Case files[] = {
        {"user1", "tessel://host/~/items", root + "user1/tessel%3A%2F%2Fhost%2F%7E%2Fitems"},
        {"a b", "x", root + "a%20b/x"},
        {"/..", "..a", root + "%2F../..a"},
    };
    for (const Case& c : files) {
        EXPECT_EQ(manager.path(c.identity, c.raw_path), c.expected);
        EXPECT_TRUE(util::File::is_dir(manager.user_directory(c.identity)));
    }
    // Without a trailing slash on the base.
    EXPECT_EQ(SyncFileManager(dir.path()).get_base_sync_directory(), root);
}

TEST(SyncFileManager, ReservedNamesAreRefusedAndChangeNothing)
{
    test::TempDir dir;
    SyncFileManager manager(dir.path());
    std::string root = manager.get_base_sync_directory();
    // ADD_FAILURE records the failure without leaving the test, so the later refusals are still
    // checked when one call is wrongly accepted.
    auto expect_refusal = [](const std::function<void()>& f, const char* text) {
        try {
            f();
            ADD_FAILURE() << "accepted";
        }
        catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), text);
        }
    };
    const char* user_text = "A user can't have an identifier reserved by the filesystem.";
    // These names have to be caught before the disk is touched: below the root, "." would mean the
    // root itself, which holds the directories of the users, and ".." would mean the directory
    // above it.
    expect_refusal([&] { manager.user_directory(".."); }, user_text);
    expect_refusal([&] { manager.remove_user_directory("."); }, user_text);
    expect_refusal([&] { manager.path("..", "x"); }, "A user or Tessel can't have an identifier reserved by the filesystem.");
    expect_refusal([&] { manager.path("u", "."); }, "A user or Tessel can't have an identifier reserved by the filesystem.");
    expect_refusal([&] { manager.move_user_directory("u", ".."); },
                   "A user directory can't be renamed using a reserved identifier.");
    // The path("u", ".") call has a valid user but a reserved file name, so both must be checked
    // before a directory is made for "u".
    EXPECT_FALSE(util::File::exists(root + "u"));
    EXPECT_FALSE(util::File::exists(root + "x"));
}

TEST(SyncFileManager, RemoveCopyAndMove)
{
    test::TempDir dir;
    SyncFileManager manager(dir.path());
    std::string file = manager.path("u", "db");
    dir.file("tessel-object-server/u/db", "contents");
    dir.file("tessel-object-server/u/db.lock", "");
    // The management directory gets a file of its own, so remove_tessel() below has to delete a
    // directory that isn't empty.
    util::make_dir(file + ".management");
    dir.file("tessel-object-server/u/db.management/x", "y");

    std::string copy = dir.path("copy");
    EXPECT_TRUE(manager.copy_tessel_file(file, copy));
    EXPECT_EQ(read(copy), "contents");
    // Something at the target: nothing is copied, both stay as they are.
    dir.file("other", "other");
    EXPECT_FALSE(manager.copy_tessel_file(file, dir.path("other")));
    EXPECT_EQ(read(dir.path("other")), "other");
    // A missing source or an unreachable target: false, and nothing is left.
    EXPECT_FALSE(manager.copy_tessel_file(dir.path("missing"), dir.path("c2")));
    EXPECT_FALSE(manager.copy_tessel_file(file, dir.path("no/such/dir/c3")));
    EXPECT_FALSE(util::File::exists(dir.path("c2")));
    // Only the files the test made are in the directory: no temporary copy stayed.
    int entries = 0;
    // Counting the entries finds a leftover whatever its name is, which an exists() check on one
    // known path can't do.
    util::DirScanner scanner(dir.path());
    std::string name;
    while (scanner.next(name))
        ++entries;
    EXPECT_EQ(entries, 3); // tessel-object-server, copy, other

    manager.remove_tessel(file);
    EXPECT_FALSE(util::File::exists(file));
    EXPECT_FALSE(util::File::exists(file + ".lock"));
    EXPECT_FALSE(util::File::exists(file + ".management"));
    manager.remove_tessel(file); // already gone: fine

    // The directory "u" outlives the file removed from it, so the first move succeeds. The second
    // returns false because "u" has by then become "v".
    EXPECT_TRUE(manager.move_user_directory("u", "v"));
    EXPECT_TRUE(util::File::is_dir(manager.get_base_sync_directory() + "v"));
    EXPECT_FALSE(manager.move_user_directory("u", "w"));
    manager.remove_user_directory("v");
    EXPECT_FALSE(util::File::exists(manager.get_base_sync_directory() + "v"));
    manager.remove_user_directory("v"); // missing: fine

    EXPECT_TRUE(manager.remove_metadata_tessel());
    EXPECT_FALSE(util::File::exists(manager.utility_directory() + "metadata"));
}

TEST(SyncFile, ReservedUniqueNamesLeaveNothingBehind)
{
    test::TempDir dir;
    // The call hands back a name, not a file: the part before the wildcards is kept, and nothing
    // exists at the path afterwards.
    std::string path = util::reserve_unique_file_name(dir.path(), "recovered_tessel-XXXXXX");
    EXPECT_EQ(path.rfind(dir.path() + "/recovered_tessel-", 0), 0u);
    EXPECT_FALSE(util::File::exists(path));
    try {
        util::reserve_unique_file_name(dir.path("missing"), "x-XXXXXX");
        ADD_FAILURE();
    }
    catch (const std::system_error& e) {
        // Error codes compare by value and category, so ENOENT must arrive in the system category;
        // the same number in the generic category would not be equal.
        EXPECT_EQ(e.code(), std::error_code(ENOENT, std::system_category()));
    }
}

} // unnamed namespace
