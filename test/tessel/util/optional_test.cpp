/*
 * Checks that Optional keeps an empty state apart from a held value, and that reading an empty one
 * throws. It also covers comparison, assignment, value_or() and conversion between value types.
 */
#include <tessel/util/optional.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using tessel::util::BadOptionalAccess;
using tessel::util::Optional;

namespace {

TEST(Optional, ReadingAnEmptyOptionalThrows)
{
    Optional<int64_t> empty;
    EXPECT_FALSE(empty);
    try {
        empty.value();
        FAIL() << "no exception";
    }
    catch (const BadOptionalAccess& e) {
        EXPECT_STREQ(e.message(), "bad optional access");
        // rfind() with position 0 matches only at the start, so this is a prefix test; the frames
        // that follow vary.
        EXPECT_EQ(std::string(e.what()).rfind("bad optional access\nException backtrace:\n", 0), 0u);
    }
    // It is a logic error to the standard handlers too.
    EXPECT_THROW(Optional<std::string>(tessel::util::none).value(), std::logic_error);

    // A held zero is still a value: the conversion to bool tells presence, not the number.
    const Optional<int64_t> zero = 0;
    EXPECT_TRUE(zero);
    EXPECT_NO_THROW(EXPECT_EQ(zero.value(), 0));
}

TEST(Optional, HoldsAndComparesValues)
{
    Optional<int64_t> a = 5;
    Optional<int64_t> b;
    EXPECT_EQ(a, int64_t(5));
    EXPECT_NE(a, b);
    EXPECT_EQ(b, tessel::util::none);
    EXPECT_EQ(b.value_or(7), 7);
    b = a;
    EXPECT_EQ(a, b);
    a = tessel::util::none;
    EXPECT_FALSE(a.has_value());
    EXPECT_THROW(a.value(), BadOptionalAccess);
    a.emplace(9);
    EXPECT_EQ(*a, 9);

    Optional<int> narrow = 3;
    // Converts from Optional<int>, carrying the value over.
    Optional<int64_t> wide = narrow;
    EXPECT_EQ(wide.value(), 3);
    EXPECT_EQ(tessel::util::some(std::string("x"))->size(), 1u);
}

} // namespace
