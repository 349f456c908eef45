/*
 * Exercises an input stream and its stream buffer that read from memory, checking bytes, positions
 * and failure results. The buffer tests drive the standard streambuf calls directly and compare
 * get_curr() with pointers into the test's own data, which shows that the buffer reads the
 * caller's bytes in place. The stream tests cover what lies on top: extraction without white space
 * skipping, state reset on a new buffer, and seeking.
 */
#include <tessel/util/memory_stream.hpp>

#include <gtest/gtest.h>

#include <string>

using namespace tessel::util;

TEST(MemoryInputStream, ReadsEveryByteWithoutSkippingWhiteSpace)
{
    // The length 5 covers "a b", the line feed and 0xFF. The zero byte is appended separately,
    // making seven bytes in all.
    const std::string data = std::string("a b\n\xFF", 5) + std::string(1, '\0') + "z";
    MemoryInputStream in;
    in.set_string(data);
    std::string read;
    char c;
    while (in >> c)
        read += c;
    // The blank, line feed, 0xFF and zero bytes all arrive; 0xFF is no end of file.
    EXPECT_EQ(data, read);
    EXPECT_TRUE(in.eof());
}

TEST(MemoryInputStream, NewBufferClearsStateAndParsesNumbers)
{
    MemoryInputStream in;
    in.set_c_string("12");
    int value = 0;
    in >> value;
    EXPECT_EQ(12, value);
    in >> value;
    // The first read consumed both digits and ran into the end, so there is nothing left to parse.
    EXPECT_TRUE(in.fail());

    in.set_c_string("34 56");
    // Setting a buffer must clear the end and fail bits left above; otherwise the reads below
    // would fail without touching the data.
    ASSERT_TRUE(in.good());
    in >> value;
    EXPECT_EQ(34, value);
    // White space is data, so the blank stops the next number.
    char blank = 0;
    in >> blank;
    EXPECT_EQ(' ', blank);
    in >> value;
    EXPECT_EQ(56, value);
}

TEST(MemoryInputStreambuf, PeeksBumpsAndCountsRemainingBytes)
{
    const std::string data = "xy";
    MemoryInputStreambuf buf;
    buf.set_buffer(data.data(), data.data() + data.size());
    EXPECT_EQ(2, buf.in_avail());
    EXPECT_EQ('x', buf.sgetc());
    EXPECT_EQ('x', buf.sgetc());
    EXPECT_EQ('x', buf.sbumpc());
    EXPECT_EQ(1, buf.in_avail());
    EXPECT_EQ('y', buf.sbumpc());
    EXPECT_EQ(0, buf.in_avail());
    // At the end neither peeking nor bumping moves the position, so get_curr() still equals the
    // end pointer below.
    EXPECT_EQ(std::char_traits<char>::eof(), buf.sgetc());
    EXPECT_EQ(std::char_traits<char>::eof(), buf.sbumpc());
    EXPECT_EQ(data.data() + 2, buf.get_curr());
}

TEST(MemoryInputStreambuf, PutsBackOnlyTheByteBeforeThePosition)
{
    const std::string data = "a\xE9";
    MemoryInputStreambuf buf;
    buf.set_buffer(data.data(), data.data() + data.size());
    using traits = std::char_traits<char>;
    // Nothing to put back at the start.
    EXPECT_EQ(traits::eof(), buf.sungetc());
    // Two bumps reach the end, so the byte before the position is now 0xE9.
    buf.sbumpc();
    buf.sbumpc();
    // A different byte fails and leaves the position.
    EXPECT_EQ(traits::eof(), buf.sputbackc('b'));
    EXPECT_EQ(data.data() + 2, buf.get_curr());
    // A byte from 0x80 up matches as an unsigned value.
    EXPECT_EQ(0xE9, buf.sputbackc('\xE9'));
    // Putting back end of file just moves back.
    EXPECT_EQ('a', buf.sungetc());
    EXPECT_EQ(data.data(), buf.get_curr());
}

TEST(MemoryInputStreambuf, SeeksWithinRangeOnlyAndInInputModeOnly)
{
    const std::string data = "0123456789";
    const char* begin = data.data();
    using std::ios_base;
    struct Case {
        long start; // position before the seek
        long offset;
        ios_base::seekdir dir;
        ios_base::openmode which;
        long result; // -1: refused, position unchanged
    };
    // The end itself is a valid target: offset 10 from the beginning succeeds and 11 is refused.
    // Relative seeks start at 5, so -5 reaches 0 and -6 fails. Asking for output, even together
    // with input, is refused.
    const Case cases[] = {
        {5, 0, ios_base::beg, ios_base::in, 0},
        {5, 3, ios_base::beg, ios_base::in, 3},
        {5, 10, ios_base::beg, ios_base::in, 10},
        {5, 11, ios_base::beg, ios_base::in, -1},
        {5, -1, ios_base::beg, ios_base::in, -1},
        {5, 2, ios_base::cur, ios_base::in, 7},
        {5, -5, ios_base::cur, ios_base::in, 0},
        {5, -6, ios_base::cur, ios_base::in, -1},
        {5, 0, ios_base::end, ios_base::in, 10},
        {5, 1, ios_base::end, ios_base::in, -1},
        {5, -10, ios_base::end, ios_base::in, 0},
        {5, 0, ios_base::cur, ios_base::out, -1},
        {5, 0, ios_base::cur, ios_base::in | ios_base::out, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "start " << c.start << " offset " << c.offset << " dir " << c.dir);
        MemoryInputStreambuf buf;
        buf.set_buffer(begin, begin + data.size());
        buf.pubseekpos(c.start, ios_base::in);
        EXPECT_EQ(c.result, long(buf.pubseekoff(c.offset, c.dir, c.which)));
        // A refused seek must leave the position at c.start.
        EXPECT_EQ(begin + (c.result < 0 ? c.start : c.result), buf.get_curr());
    }

    MemoryInputStreambuf buf;
    buf.set_buffer(begin, begin + data.size());
    EXPECT_EQ(10, long(buf.pubseekpos(10, ios_base::in)));
    EXPECT_EQ(-1, long(buf.pubseekpos(11, ios_base::in)));
    EXPECT_EQ(-1, long(buf.pubseekpos(-1, ios_base::in)));
    EXPECT_EQ(-1, long(buf.pubseekpos(2, ios_base::in | ios_base::out)));
    // The three refused seeks have not moved the position from the end.
    EXPECT_EQ(begin + 10, buf.get_curr());
    EXPECT_EQ(4, long(buf.pubseekpos(4, ios_base::in)));
    EXPECT_EQ('4', buf.sgetc());
}

TEST(MemoryInputStream, TellAndSeekThroughTheStream)
{
    MemoryInputStream in;
    in.set_c_string("abcdef");
    char c;
    in >> c >> c;
    EXPECT_EQ(2, long(in.tellg()));
    // One before the end of six characters is offset 5, the 'f'.
    in.seekg(-1, std::ios_base::end);
    in >> c;
    EXPECT_EQ('f', c);
    // An absolute seek works again after the last character has been read.
    in.seekg(1);
    in >> c;
    EXPECT_EQ('b', c);
}
