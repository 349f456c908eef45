#include <tessel/util/buffer.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

using tessel::util::Buffer;
using tessel::util::BufferSizeOverflow;

namespace {

TEST(Buffer, GrowsByHalfOrToWhatIsNeededKeepingThePrefix)
{
    Buffer<char> buffer;
    EXPECT_EQ(buffer.capacity(), 0u);
    buffer.reserve_extra(0, 5);
    EXPECT_EQ(buffer.capacity(), 5u); // half of nothing is less than needed
    std::memcpy(buffer.data(), "abcde", 5);

    buffer.reserve_extra(5, 0);
    buffer.reserve(5, 5);
    EXPECT_EQ(buffer.capacity(), 5u); // enough already: no change
    const char* before = buffer.data();
    buffer.reserve(3, 4);
    EXPECT_EQ(buffer.data(), before);

    buffer.reserve_extra(5, 1);
    EXPECT_EQ(buffer.capacity(), 7u); // 5 * 3 / 2
    EXPECT_EQ(std::memcmp(buffer.data(), "abcde", 5), 0);
    buffer.reserve_extra(7, 100);
    EXPECT_EQ(buffer.capacity(), 107u);
    EXPECT_EQ(std::memcmp(buffer.data(), "abcde", 5), 0);

    Buffer<size_t> entries(3);
    entries[2] = 42;
    entries.reserve_extra(3, 1);
    EXPECT_EQ(entries.capacity(), 4u);
    EXPECT_EQ(entries[2], 42u);
}

// Past a couple of MiB a buffer lives in a mapping of its own, which grows
// by moving pages: the prefix survives every change of form.
TEST(Buffer, LargeBuffersKeepThePrefixAcrossEveryChangeOfForm)
{
    const size_t large = size_t(3) << 20;
    Buffer<char> buffer(16);
    std::memcpy(buffer.data(), "0123456789abcdef", 16);
    buffer.reserve_extra(16, large); // small to large
    ASSERT_EQ(buffer.capacity(), 16 + large);
    buffer[large] = 'x';
    buffer.reserve_extra(large + 1, 4 * large); // large to larger
    EXPECT_EQ(std::memcmp(buffer.data(), "0123456789abcdef", 16), 0);
    EXPECT_EQ(buffer[large], 'x');
    buffer[5 * large - 1] = 'y';

    Buffer<char> moved(std::move(buffer));
    EXPECT_EQ(buffer.capacity(), 0u);
    EXPECT_EQ(moved[5 * large - 1], 'y');
    buffer = std::move(moved);
    EXPECT_EQ(buffer[large], 'x');

    buffer.reallocate(16, 32); // large to small
    EXPECT_EQ(buffer.capacity(), 32u);
    EXPECT_EQ(std::memcmp(buffer.data(), "0123456789abcdef", 16), 0);

    Buffer<uint64_t> words(large); // large from the start
    words[large - 1] = 7;
    words.reserve_extra(large, 1);
    EXPECT_EQ(words[large - 1], 7u);
}

TEST(Buffer, SizesThatDoNotFitThrowBeforeAllocating)
{
    const size_t max = std::numeric_limits<size_t>::max();
    Buffer<char> buffer(16);
    try {
        buffer.reserve_extra(16, max - 15);
        FAIL() << "no exception";
    }
    catch (const BufferSizeOverflow& e) {
        EXPECT_STREQ(e.what(), "Buffer size overflow");
    }
    EXPECT_THROW(buffer.reserve_extra(max, 1), BufferSizeOverflow);
    // More elements than bytes can count.
    Buffer<uint64_t> wide;
    EXPECT_THROW(wide.reserve(0, max / 4), BufferSizeOverflow);
    EXPECT_EQ(buffer.capacity(), 16u);
    EXPECT_EQ(wide.capacity(), 0u);
}

} // namespace
