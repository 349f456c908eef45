#include <tessel/util/misc.hpp>

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(Misc, RoundUp)
{
    struct Case {
        size_t value, align, expected;
    };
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
