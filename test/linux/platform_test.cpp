/*
 * Runs the js:: file helpers against real directories: locating documents and bundles, creating
 * missing parents, copying bundled database files and removing them. The fixture points both the
 * TESSEL_DOCUMENTS_DIR variable and the bundle list into one temporary directory, so a test writes
 * files there, calls a helper, then compares the resulting tree or the error text. The environment
 * belongs to the whole process, so tests that set it must not run concurrently within one process.
 */
#include <platform.hpp>

#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace tessel;
using tessel::test::TempDir;

namespace {

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    // A missing or empty file gives no characters, so the result is the empty string and a
    // comparison with expected text fails instead of throwing.
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& path, const std::string& contents)
{
    // An output stream creates no directories, so the parents come first. The stream below is a
    // temporary, closed at the end of its statement, so the contents can be read back at once.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
}

// Every entry below `dir`, as sorted relative paths.
std::set<std::string> tree(const fs::path& dir)
{
    std::set<std::string> entries;
    for (auto& entry : fs::recursive_directory_iterator(dir))
        entries.insert(entry.path().lexically_relative(dir).generic_string());
    return entries;
}

// Gives the message of the runtime_error that f throws, filesystem errors included, or an empty
// string when f returns normally. Exceptions of other types pass through and fail the test.
std::string failure(const std::function<void()>& f)
{
    try {
        f();
        return "";
    }
    catch (const std::runtime_error& e) {
        return e.what();
    }
}

// Documents and bundle resources in a private directory.
class PlatformFiles : public ::testing::Test {
protected:
    PlatformFiles()
    {
        setenv("TESSEL_DOCUMENTS_DIR", documents.c_str(), 1);
        fs::create_directories(documents);
        js::set_bundle_resource_directories({first_bundle.string(), second_bundle.string()});
    }
    ~PlatformFiles() override
    {
        unsetenv("TESSEL_DOCUMENTS_DIR");
        // An empty list brings back the default, the program's own directory, so later tests do
        // not see these bundles.
        js::set_bundle_resource_directories({});
    }

    // Must stay the first member: the three paths below are built from it, in declaration order,
    // before the constructor body uses them.
    TempDir dir;
    fs::path documents = fs::path(dir.path()) / "Documents";
    fs::path first_bundle = fs::path(dir.path()) / "first";
    fs::path second_bundle = fs::path(dir.path()) / "second";
};

TEST(DocumentsDirectory, IsTheVariableElseDocumentsInHome)
{
    setenv("TESSEL_DOCUMENTS_DIR", "/data/docs", 1);
    EXPECT_EQ(js::documents_directory(), "/data/docs");
    // A relative directory is taken from the working directory once: paths
    // the binding builds from it are joined to it again when they are
    // relative, which would count it twice.
    setenv("TESSEL_DOCUMENTS_DIR", "docs/./sub/../", 1);
    // The dot goes, sub and the parent step cancel out, and no trailing slash is left, which
    // leaves docs under the working directory.
    EXPECT_EQ(js::documents_directory(), (fs::current_path() / "docs").string());
    unsetenv("TESSEL_DOCUMENTS_DIR");
    const char* home = std::getenv("HOME");
    if (!home || !*home)
        GTEST_SKIP() << "no home directory set";
    EXPECT_EQ(js::documents_directory(), std::string(home) + "/Documents");
}

TEST(BundleResources, DefaultToTheProgramsDirectory)
{
    js::set_bundle_resource_directories({});
    auto dirs = js::bundle_resource_directories();
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_EQ(dirs[0], fs::read_symlink("/proc/self/exe").parent_path().string());
}

TEST_F(PlatformFiles, DirectoriesAreMadeForFiles)
{
    fs::path file = documents / "a" / "b" / "db.tessel";
    js::ensure_directory_exists_for_file(file.string());
    EXPECT_TRUE(fs::is_directory(file.parent_path()));
    // Already there: nothing to do.
    js::ensure_directory_exists_for_file(file.string());
    // A bare file name has no parent directory to create, and this must pass without throwing.
    js::ensure_directory_exists_for_file("relative.tessel");

    // A regular file stands where a directory is needed, so creating sub under it fails. The
    // message names the directory, not the database file.
    write_file(documents / "plain", "x");
    std::string path = (documents / "plain" / "sub" / "db.tessel").string();
    EXPECT_EQ(failure([&] { js::ensure_directory_exists_for_file(path); }),
              "Failed to create directory \"" + (documents / "plain" / "sub").string() + "\": Not a directory");
}

TEST_F(PlatformFiles, BundledDatabaseFilesAreCopiedOnceAndNeverOverwritten)
{
    write_file(first_bundle / "a.tessel", "bundled a");
    write_file(first_bundle / "a.tessel.lock", "lock");
    write_file(first_bundle / "a.tessel.management" / "inner", "inner");
    write_file(first_bundle / "readme.txt", "not a database");
    write_file(first_bundle / "kept.tessel", "bundled kept");
    write_file(second_bundle / "a.tessel", "second bundle's a");
    write_file(second_bundle / "b.tessel", "bundled b");
    write_file(documents / "kept.tessel", "user's own");

    js::copy_bundled_tessel_files();
    EXPECT_EQ(tree(documents), (std::set<std::string>{"a.tessel", "a.tessel.lock", "a.tessel.management",
                                                      "a.tessel.management/inner", "b.tessel", "kept.tessel"}));
    // The first bundle listed wins; what was there stays.
    EXPECT_EQ(read_file(documents / "a.tessel"), "bundled a");
    EXPECT_EQ(read_file(documents / "kept.tessel"), "user's own");
    EXPECT_EQ(read_file(documents / "a.tessel.management" / "inner"), "inner");

    // Whether to copy depends on what the documents hold now: a.tessel exists and keeps its old
    // text although its source changed, while the deleted b.tessel is copied again.
    write_file(first_bundle / "a.tessel", "changed");
    fs::remove(documents / "b.tessel");
    js::copy_bundled_tessel_files();
    EXPECT_EQ(read_file(documents / "a.tessel"), "bundled a");
    EXPECT_EQ(read_file(documents / "b.tessel"), "bundled b");
}

TEST_F(PlatformFiles, CopyingStopsAtTheFirstFailure)
{
    // Its folder is no database's, so it is not copied, and the file cannot be.
    write_file(first_bundle / "nested" / "db.tessel", "x");
    write_file(second_bundle / "b.tessel", "never reached");
    EXPECT_EQ(failure([] { js::copy_bundled_tessel_files(); }),
              "Failed to copy file from \"nested/db.tessel\" to \"" + (documents / "nested" / "db.tessel").string() +
                  "\": No such file or directory");
    EXPECT_FALSE(fs::exists(documents / "b.tessel"));
}

TEST_F(PlatformFiles, DatabaseFilesAndTheirCompanionsAreRemoved)
{
    for (const char* name : {"a.tessel", "a.tessel.lock", "a.tessel.note", "notes.txt", "sub/c.tessel",
                             "sub/c.tessel.lock", "a.tessel.management/access", "a.tessel.management/x.tessel",
                             "a.tessel.management/deeper/y.tessel.lock", "other.tessel.bak"})
        write_file(documents / name, "x");
    js::remove_tessel_files_from_directory(documents.string());
    // The management directory goes whole, even its access file, while sub stays although it is
    // now empty. a.tessel.note and other.tessel.bak stay because having .tessel inside the name is
    // not enough.
    EXPECT_EQ(tree(documents), (std::set<std::string>{"a.tessel.note", "notes.txt", "other.tessel.bak", "sub"}));

    // A directory that is not there holds nothing to remove.
    js::remove_tessel_files_from_directory((documents / "missing").string());
}

TEST_F(PlatformFiles, RemovingAFileThatIsNotThereIsNoError)
{
    js::remove_file((documents / "missing.tessel").string());
    write_file(documents / "db.tessel", "x");
    js::remove_file((documents / "db.tessel").string());
    EXPECT_FALSE(fs::exists(documents / "db.tessel"));
    write_file(documents / "db.tessel.management" / "a", "x");
    js::remove_directory((documents / "db.tessel.management").string());
    EXPECT_FALSE(fs::exists(documents / "db.tessel.management"));
}

TEST_F(PlatformFiles, ARemovalThatFailsSaysWhy)
{
    // Entries of /proc cannot be removed, not even by root.
    std::string text = failure([] { js::remove_file("/proc/self/status"); });
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the system's reason open.
    EXPECT_EQ(text.rfind("Failed to delete file at path \"/proc/self/status\": ", 0), 0u) << text;
}

} // namespace
