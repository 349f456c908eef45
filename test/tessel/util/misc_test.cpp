/*
 * Checks alignment rounding, bit counting and calendar-to-epoch conversion against fixed expected
 * values. The last two are also compared with a second implementation, the compiler's popcount
 * builtin and the C library's timegm. The bit patterns start from a constant, while the dates come
 * from a generator seeded by random_seed(). The tests share no state.
 */
#include <tessel/util/misc.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <random>

#include "support/random_seed.hpp"

namespace {

TEST(Misc, RoundUp)
{
    struct Case {
        size_t value, align, expected;
    };
    // The last row has an alignment that is no power of two: masking would turn 5 into (5 + 2) &
    // ~2 = 5, not 6.
    const Case cases[] = {{17, 8, 24}, {16, 8, 16}, {0, 8, 0}, {1, 1, 1}, {63, 64, 64}, {65, 64, 128}, {5, 3, 6}};
    for (const auto& c : cases)
        EXPECT_EQ(tessel::util::round_up(c.value, c.align), c.expected) << c.value << " " << c.align;
}

TEST(Misc, PopcountAgreesWithTheBuiltin)
{
    EXPECT_EQ(tessel::util::fast_popcount64(~uint64_t(0)), 64);
    EXPECT_EQ(tessel::util::fast_popcount64(0), 0);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 1000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        ASSERT_EQ(tessel::util::fast_popcount64(x), __builtin_popcountll(x)) << x;
    }
}

TEST(Misc, UtcTimeBeyond32Bits)
{
    std::tm tm{};
    tm.tm_year = 2100 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 1;
    EXPECT_EQ(tessel::util::utc_time_from_tm(tm), int64_t(4102444800));
    tm.tm_year = 70;
    EXPECT_EQ(tessel::util::utc_time_from_tm(tm), 0);
}

} // namespace

namespace {

TEST(Misc, UtcTimeAgreesWithTheCLibraryAndNormalisesAlike)
{
    std::mt19937_64 rng(tessel::test::random_seed());
    for (int i = 0; i < 2000; ++i) {
        std::tm tm{};
        tm.tm_year = int(rng() % 400) - 100;
        tm.tm_mon = int(rng() % 40) - 14;
        tm.tm_mday = int(rng() % 70) - 20;
        tm.tm_hour = int(rng() % 50) - 10;
        tm.tm_min = int(rng() % 130) - 30;
        tm.tm_sec = int(rng() % 130) - 30;
        // timegm normalises its argument in place, so it gets a copy and tm keeps the raw fields
        // for the failure message.
        std::tm copy = tm;
        ASSERT_EQ(tessel::util::utc_time_from_tm(tm), int64_t(timegm(&copy)))
            << tm.tm_year << " " << tm.tm_mon << " " << tm.tm_mday;
    }
}

TEST(Misc, UtcTimeHasNoFailureValue)
{
    std::tm tm{};
    tm.tm_year = 69;
    tm.tm_mon = 11;
    tm.tm_mday = 31;
    tm.tm_hour = 23;
    tm.tm_min = 59;
    tm.tm_sec = 59;
    // One second before the epoch is a genuine -1, the value timegm also returns on failure.
    EXPECT_EQ(tessel::util::utc_time_from_tm(tm), -1);
    // Where the C library's int year would overflow, the count is still exact.
    tm.tm_year = std::numeric_limits<int>::max();
    // Month 12 is January of the next year, so the difference is the length of year 2147485547,
    // which is odd and so has 365 days.
    tm.tm_mon = 12;
    tm.tm_mday = 1;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    std::tm start{};
    start.tm_year = std::numeric_limits<int>::max();
    start.tm_mday = 1;
    EXPECT_EQ(tessel::util::utc_time_from_tm(tm) - tessel::util::utc_time_from_tm(start), 365 * 86400);
}

} // namespace
