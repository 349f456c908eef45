/*
 * Checks the text form of byte dumps, then uses that same dump, with no separator, to print SHA-1
 * digests for comparison, so a change in padding breaks both groups of tests.
 */
#include <tessel/util/hex_dump.hpp>
#include <tessel/util/sha1.hpp>

#include <gtest/gtest.h>

#include <string>

using namespace tessel;

namespace {

TEST(HexDump, SeparatorAndPadding)
{
    const unsigned char bytes[] = {0x0A, 0xFF};
    struct Case {
        const char* separator;
        int min_digits;
        const char* expected;
    };
    // A minimum of -1 gives two digits per byte, 0 adds no padding (0x0A becomes "A") and 4 widens
    // it to "000A".
    for (const Case& c : {Case{" ", -1, "0A FF"}, Case{":", 0, "A:FF"}, Case{" ", 4, "000A 00FF"},
                          Case{"", 1, "AFF"}}) {
        EXPECT_EQ(util::hex_dump(bytes, 2, c.separator, c.min_digits), c.expected) << c.separator << c.min_digits;
    }
    EXPECT_EQ(util::hex_dump(bytes, 0, " ", -1), "");
    const unsigned char zero = 0;
    EXPECT_EQ(util::hex_dump(&zero, 1, " ", 0), "0");
}

std::string sha1_hex(const std::string& in)
{
    unsigned char digest[20];
    util::sha1(in.data(), in.size(), digest);
    return util::hex_dump(digest, 20, "", -1);
}

TEST(Sha1, KnownDigests)
{
    EXPECT_EQ(sha1_hex(""), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
    EXPECT_EQ(sha1_hex("abc"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    // At 64 bytes a block this input fills 15625 blocks exactly, so the padding needs a block of
    // its own.
    EXPECT_EQ(sha1_hex(std::string(1000000, 'a')), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F");
}

} // namespace
