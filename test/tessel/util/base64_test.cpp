/*
 * Tests Base64 encoding and decoding into buffers the caller supplies. Two helpers size a string
 * with the library's own size functions, run the call and cut the string to the count returned;
 * the tables and the random round trip go through them, while the death tests call the library
 * directly with buffers that are too small or overlap the input.
 */
#include <tessel/util/base64.hpp>

#include <support/random_seed.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using namespace tessel::util;

namespace {

std::string encode(const std::string& in)
{
    // One extra byte past the encoding catches writes beyond it.
    std::string out(base64_encoded_size(in.size()) + 1, '#');
    size_t n = base64_encode(in.data(), in.size(), out.data(), out.size());
    EXPECT_EQ('#', out.back());
    out.resize(n);
    return out;
}

std::optional<std::string> decode(const std::string& in)
{
    // The size comes from the text's length alone, so it is an upper bound: white space and
    // padding make the result shorter.
    std::string out(base64_decoded_size(in.size()), '\0');
    std::optional<size_t> n = base64_decode(in, out.data(), out.size());
    if (!n)
        return std::nullopt;
    out.resize(*n);
    return out;
}

} // namespace

TEST(Base64, EncodesTableOfCases)
{
    struct Case {
        std::string in;
        const char* out;
    };
    // The last case is 62, 63, 62, 63 in groups of six bits, the two values that the alphabets
    // spell differently.
    const Case cases[] = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {"abcd", "YWJjZA=="},
        {"Hello, World!", "SGVsbG8sIFdvcmxkIQ=="},
        {std::string("\0\0\0", 3), "AAAA"},
        {"\xFB\xFF\xBF", "+/+/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(c.out, encode(c.in));
    }
}

TEST(Base64, DecodesTableOfCases)
{
    struct Case {
        const char* in;
        std::optional<std::string> out; // none: invalid
    };
    // Two characters carry 12 bits, enough for one byte, and three carry 18, enough for two, so
    // either may end a text without padding; a single one carries 6, less than a byte, which makes
    // "Y" and "YWJjY" invalid.
    const Case cases[] = {
        {"", ""},
        {"YQ==", "a"},
        {"YWI=", "ab"},
        {"YWJj", "abc"},
        {"YWJjZA==", "abcd"},
        // Padding may be left out.
        {"YQ", "a"},
        {"YWI", "ab"},
        {"YWJjZA", "abcd"},
        // Blank, tab and line feed are skipped wherever they are.
        {" Y W\tJ j\n", "abc"},
        {"YW\nJj\nZA==\n", "abcd"},
        {"YQ\n", "a"},
        {"YWJj\n\n", "abc"},
        {"YWJj  YWJj\n", "abcabc"},
        // Both alphabets: "-" and "_" read as "+" and "/".
        {"+/+/", "\xFB\xFF\xBF"},
        {"-_-_", "\xFB\xFF\xBF"},
        // Padding that does not fit the last group.
        {"YQ=", std::nullopt},
        {"YWJ==", std::nullopt},
        {"YWJj=", std::nullopt},
        {"YQ===", std::nullopt},
        {"Y", std::nullopt},
        {"YWJjY", std::nullopt},
        {"====", std::nullopt},
        // Data after padding.
        {"YQ==YQ==", std::nullopt},
        {"YQ=a", std::nullopt},
        // Bytes outside the alphabet and its white space.
        {"YWJj\r\n", std::nullopt},
        {"YW\fJj", std::nullopt},
        {"YW\vJj", std::nullopt},
        {"YW.j", std::nullopt},
        {"YW\xC3\xA9", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "\"" << c.in << "\"");
        // An invalid text must give no value, which differs from the empty string that an empty
        // text gives.
        EXPECT_EQ(c.out, decode(c.in));
    }
}

TEST(Base64, RoundTripsRandomBytesWithWhiteSpaceAndEitherAlphabet)
{
    const uint64_t seed = tessel::test::random_seed();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 2000; ++i) {
        // Lengths run from 0 to 63, so the range takes in the empty input and each remainder by 3,
        // and with them each form of padding.
        std::string in(rng() % 64, '\0');
        for (char& c : in)
            c = char(rng());
        std::string text = encode(in);
        ASSERT_EQ(4 * ((in.size() + 2) / 3), text.size());
        ASSERT_EQ(in, decode(text));
        // Drop the padding, switch to the URL-safe alphabet, scatter white space.
        while (!text.empty() && text.back() == '=')
            text.pop_back();
        std::string varied;
        for (char c : text) {
            varied += c == '+' ? '-' : c == '/' ? '_' : c;
            if (rng() % 8 == 0)
                varied += " \t\n"[rng() % 3];
        }
        ASSERT_EQ(in, decode(varied)) << "\"" << varied << "\"";
    }
}

TEST(Base64DeathTest, RejectsMisuseOfBuffers)
{
    char out[8];
    // Four bytes need 4 * ((4 + 2) / 3) = 8 characters, so 7 is one short.
    EXPECT_DEATH(base64_encode("abcd", 4, out, 7), "Assertion failed: out_buffer_size >= encoded_size");
    std::string in = "YWJjZA==";
    // The text decodes to 4 bytes, yet room for 5 is refused: the required size goes by the text's
    // length, padding included.
    EXPECT_DEATH(base64_decode(in, out, 5), "Assertion failed: out_buffer_len >= required_buffer_len");
    // Decoding into the input's own bytes.
    EXPECT_DEATH(base64_decode(in, in.data() + 2, 6), "Assertion failed: input.data\\(\\) \\+ input.size\\(\\)");
}
