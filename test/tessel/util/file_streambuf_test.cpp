/*
 * Checks that bytes written to a std::ostream arrive in a File through a small buffer, in order,
 * across overflows and seeks, and that a full disk shows up as OutOfDiskSpace. File, buffer and
 * stream are declared in that order, so the buffer is destroyed, and flushed, while its File is
 * still open. Results are read back by path through a separate std::ifstream, which sees only what
 * has left the buffer.
 */
#include <tessel/util/file.hpp>
#include <tessel/util/file_streambuf.hpp>
#include <tessel/util/misc_errors.hpp>

#include <support/fatal_report.hpp>
#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

using namespace tessel;
using namespace tessel::util;

namespace {

std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

TEST(FileStreambuf, BytesReachTheFileInOrderThroughASmallBuffer)
{
    test::TempDir dir;
    std::string path = dir.path("out");
    std::string expected;
    for (int i = 0; i < 1000; ++i)
        expected += char('a' + i % 26);
    {
        File file(path, File::access_ReadWrite, File::create_Exclusive);
        File::Streambuf buffer(&file, 16);
        std::ostream out(&buffer);
        // Single characters and runs longer than the buffer alike.
        out.put(expected[0]);
        out.write(expected.data() + 1, 500);
        for (size_t i = 501; i < expected.size(); ++i)
            out.put(expected[i]);
        EXPECT_TRUE(out.good());
        EXPECT_EQ(buffer.pubsync(), 0);
        EXPECT_EQ(contents(path), expected);
        out << "tail";
        // The destructor writes what is still buffered.
    }
    EXPECT_EQ(contents(path), expected + "tail");
}

TEST(FileStreambuf, SeekWritesTheBufferFirst)
{
    test::TempDir dir;
    std::string path = dir.path("out");
    {
        File file(path, File::access_ReadWrite, File::create_Exclusive);
        File::Streambuf buffer(&file, 64);
        std::ostream out(&buffer);
        out << "abcdef";
        out.seekp(2);
        out << "XY";
    }
    // All six letters fit in the 64-byte buffer, so they are still pending at seekp(2). Moving the
    // file position before writing them would put "abcdef" at offset 2.
    EXPECT_EQ(contents(path), "abXYef");
}

TEST(FileStreambuf, FullDiskErrorsReachTheWriterAndNeverEndTheProcess)
{
    if (!File::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    // At an overflow, through a stream that rethrows.
    {
        File full("/dev/full", File::access_ReadWrite);
        File::Streambuf buffer(&full, 8);
        std::ostream out(&buffer);
        out.exceptions(std::ios_base::badbit | std::ios_base::failbit);
        // The text has 21 characters, so the 8-byte buffer must write midway. The stream catches
        // the exception and sets badbit; the mask above makes it rethrow the original.
        EXPECT_THROW(out << "more than eight bytes", OutOfDiskSpace);
    }
    // At a sync.
    {
        File full("/dev/full", File::access_ReadWrite);
        File::Streambuf buffer(&full, 64);
        std::ostream out(&buffer);
        out << "short";
        EXPECT_THROW(buffer.pubsync(), OutOfDiskSpace);
    }
    // In the destructor, nothing is reported and the process goes on.
    auto outcome = test::run_in_child([] {
        File full("/dev/full", File::access_ReadWrite);
        {
            File::Streambuf buffer(&full, 64);
            std::ostream out(&buffer);
            out << "left in the buffer";
        }
        // Reached only if the destructor kept its failure to itself: an exception leaving a
        // destructor ends in std::terminate.
        std::_Exit(0);
    });
    EXPECT_FALSE(outcome.aborted) << outcome.stderr_text;
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
}
