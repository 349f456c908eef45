/*
 * Checks a string view that keeps null apart from the empty string and otherwise compares raw
 * bytes. The first test builds both kinds of value in several ways and compares each null with
 * each empty one. The second covers embedded zero bytes, ordering, prefixes, conversion and
 * printing.
 */
#include <tessel/string_data.hpp>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>

using namespace tessel;

TEST(StringData, NullIsDistinctFromEmptyWhateverItIsBuiltFrom)
{
    const char* no_chars = nullptr;
    // A default std::string_view has a null data pointer, so it belongs here, while a view of ""
    // points at a literal and counts as empty.
    const StringData nulls[] = {StringData(), StringData(nullptr), StringData(no_chars),
                                StringData(nullptr, 5), StringData(std::string_view())};
    const std::string empty_string;
    const StringData empties[] = {StringData(""), StringData("abc", 0), StringData(empty_string),
                                  StringData(std::string_view(""))};
    for (const StringData& n : nulls) {
        EXPECT_TRUE(n.is_null());
        EXPECT_FALSE(bool(n));
        // A null pointer never carries a size that could be read through.
        EXPECT_EQ(0u, n.size());
        EXPECT_EQ(StringData(), n);
        for (const StringData& e : empties) {
            EXPECT_NE(n, e);
            EXPECT_NE(e, n);
            // Null sorts before the empty string in byte order.
            EXPECT_TRUE(n < e);
            EXPECT_FALSE(e < n);
        }
    }
    for (const StringData& e : empties) {
        EXPECT_FALSE(e.is_null());
        EXPECT_TRUE(bool(e));
        EXPECT_TRUE(e.empty());
        EXPECT_EQ(StringData(""), e);
    }
    EXPECT_FALSE(StringData() < StringData());
}

TEST(StringData, ComparesAndConvertsTheViewedBytes)
{
    // The explicit length keeps the zero byte and what follows it. Code that stopped at the zero
    // would find "a\0c" equal below.
    const std::string bytes("a\0b", 3);
    StringData s(bytes);
    EXPECT_EQ(3u, s.size());
    EXPECT_EQ(bytes, std::string(s));
    EXPECT_EQ(std::string_view(bytes), std::string_view(s));
    EXPECT_NE(StringData("a\0c", 3), s);
    EXPECT_TRUE(StringData("a", 1) < s);
    // Bytes compare unsigned: 0xC3 sorts after every ASCII byte.
    EXPECT_TRUE(StringData("z") < StringData("\xC3\xA9"));
    EXPECT_TRUE(s.begins_with(StringData("a\0", 2)));
    EXPECT_TRUE(s.ends_with(StringData("\0b", 2)));
    EXPECT_FALSE(s.begins_with(StringData("a\0bc", 4)));
    EXPECT_TRUE(s.begins_with(StringData()));
    // The conversion loses nullness, as std::string has no null state.
    EXPECT_EQ("", std::string(StringData()));

    std::ostringstream out;
    out << StringData() << "|" << StringData("") << "|" << StringData("x");
    EXPECT_EQ("null||x", out.str());
}
