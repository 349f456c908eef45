/*
 * Tests a cache that limits how many files are open at once. Each slot stands for one path;
 * accessing it opens the file or moves it to the front of the list of open files, and at the limit
 * the least recently used file is closed first. The tests watch this through the order of the
 * list, the count of open files and the captured log lines.
 */
#include "client_test_support.hpp"

using namespace tessel;
using namespace tessel::test;

namespace {

class FileAccessCache : public ::testing::Test {
protected:
    CapturingLogger logger{util::Logger::Level::trace};
    TempDir dir;

    // The open slots' paths from the most recent to the least recent.
    static std::vector<std::string> order(ClientFileAccessCache& cache)
    {
        std::vector<std::string> names;
        ClientFileAccessCache::Slot* first = cache.first_open_file();
        // The list can lead from its last slot back to the first, so the walk stops on meeting the
        // first again. With no open file the first slot is null and the result is empty.
        for (ClientFileAccessCache::Slot* s = first; s;) {
            std::string p = s->get_path();
            names.push_back(p.substr(p.rfind('/') + 1));
            s = s->next_open_file();
            if (s == first)
                break;
        }
        return names;
    }
};

TEST_F(FileAccessCache, KeepsFilesInOrderOfUseAndClosesTheLeastRecent)
{
    ClientFileAccessCache cache(3, true, logger);
    ClientFileAccessCache::Slot a(cache, dir.path("A")), b(cache, dir.path("B")), c(cache, dir.path("C")),
        d(cache, dir.path("D"));
    c.access();
    b.access();
    a.access();
    EXPECT_EQ(order(cache), (std::vector<std::string>{"A", "B", "C"}));
    // Using B puts it first.
    b.access();
    EXPECT_EQ(order(cache), (std::vector<std::string>{"B", "A", "C"}));
    a.access();
    EXPECT_EQ(order(cache), (std::vector<std::string>{"A", "B", "C"}));
    // The limit is reached: D takes the place of the least recent, C.
    logger.clear();
    d.access();
    EXPECT_FALSE(c.is_open());
    EXPECT_EQ(order(cache), (std::vector<std::string>{"D", "A", "B"}));
    EXPECT_TRUE(logger.contains("Closing Tessel file: " + dir.path("C")));
    EXPECT_TRUE(logger.contains("Opening Tessel file: " + dir.path("D")));
    EXPECT_EQ(cache.num_open_files(), 3u);
    // The first again: only the line that says so.
    logger.clear();
    d.access();
    EXPECT_EQ(logger.lines(), (std::vector<std::string>{"Using already open Tessel file: " + dir.path("D")}));
    EXPECT_EQ(order(cache), (std::vector<std::string>{"D", "A", "B"}));
}

TEST_F(FileAccessCache, LimitOfOneReopensOnEveryOtherAccessAndCloseEmptiesTheList)
{
    ClientFileAccessCache cache(1, true, logger);
    ClientFileAccessCache::Slot a(cache, dir.path("A")), b(cache, dir.path("B"));
    // With room for one file, every access here has to open its file, giving six openings. The
    // very first finds nothing to close and B is still open at the end, hence five closings.
    for (int i = 0; i < 3; ++i) {
        a.access();
        b.access();
    }
    EXPECT_EQ(logger.count("Opening Tessel file: "), 6u);
    EXPECT_EQ(logger.count("Closing Tessel file: "), 5u);
    EXPECT_TRUE(b.is_open());
    EXPECT_FALSE(a.is_open());
    b.close();
    EXPECT_EQ(cache.first_open_file(), nullptr);
    EXPECT_EQ(cache.num_open_files(), 0u);
    // Closing a closed slot says nothing.
    logger.clear();
    b.close();
    a.close();
    EXPECT_TRUE(logger.lines().empty());
}

TEST_F(FileAccessCache, FileThatCannotOpenLeavesTheCacheAsBefore)
{
    ClientFileAccessCache cache(2, true, logger);
    ClientFileAccessCache::Slot a(cache, dir.path("A")), bad(cache, dir.path("missing/dir/X"));
    a.access();
    // The parent directory does not exist, so opening throws. The failed slot must be neither
    // counted nor listed, and A stays open because the limit of two leaves room.
    EXPECT_ANY_THROW(bad.access());
    EXPECT_FALSE(bad.is_open());
    EXPECT_EQ(cache.num_open_files(), 1u);
    EXPECT_EQ(order(cache), (std::vector<std::string>{"A"}));
    // The history it hands out works.
    sync::version_type version;
    sync::SaltedFileIdent ident;
    sync::SyncProgress progress;
    a.access();
    a.get_history().get_status(version, ident, progress);
    // A new file has not been given an identity yet, so it reads as 0.
    EXPECT_EQ(ident.ident, 0u);
}

} // unnamed namespace
