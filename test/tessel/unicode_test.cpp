#include <tessel/unicode.hpp>

#include <support/random_seed.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using namespace tessel;

namespace {
constexpr size_t npos = std::string::npos;
}

namespace {

std::string upper(const std::string& s)
{
    return case_map_to_string(s, true);
}
std::string lower(const std::string& s)
{
    return case_map_to_string(s, false);
}

size_t model_next_char(const std::string& t, size_t i)
{
    if (static_cast<unsigned char>(t[i]) < 0x80)
        return i + 1;
    ++i;
    while (i < t.size() && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80)
        ++i;
    return i;
}

// Naive LIKE by its definition: "*" takes any number of bytes, "?" one
// character, other bytes match the byte of either pattern copy.
bool model_like(const std::string& t, size_t ti, const std::string& up, const std::string& lo, size_t pi)
{
    if (pi == up.size())
        return ti == t.size();
    if (up[pi] == '*') {
        for (size_t k = ti; k <= t.size(); ++k) {
            if (model_like(t, k, up, lo, pi + 1))
                return true;
        }
        return false;
    }
    if (ti == t.size())
        return false;
    if (up[pi] == '?')
        return model_like(t, model_next_char(t, ti), up, lo, pi + 1);
    return (t[ti] == up[pi] || t[ti] == lo[pi]) && model_like(t, ti + 1, up, lo, pi + 1);
}

struct LikeCase {
    const char* text;
    const char* pattern;
    bool matches;
};

const LikeCase like_cases[] = {
    {"", "", true},
    {"", "*", true},
    {"", "?", false},
    {"a", "", false},
    {"abc", "abc", true},
    {"abc", "abd", false},
    {"abc", "ab", false},
    {"ab", "abc", false},
    {"abc", "a*", true},
    {"abc", "*c", true},
    {"abc", "*b*", true},
    {"abc", "a?c", true},
    {"abc", "?", false},
    {"abc", "???", true},
    {"abc", "????", false},
    {"ab", "*b*", true},
    {"aXbXc", "*X*X*", true},
    {"aXbc", "*X*X*", false},
    {"mississippi", "*sip*", true},
    {"mississippi", "m*iss*ppi", true},
    {"mississippi", "m*iss*ppx", false},
    {"aaaaaaaaab", "*a*a*a*b", true},
    {"aaaaaaaaaa", "*a*a*a*b", false},
    // A trailing run of stars matches the empty rest of the text.
    {"", "**", true},
    {"", "***", true},
    {"a", "a*", true},
    {"a", "a**", true},
    {"ab", "*b**", true},
    {"ab", "a*?*", true},
    {"a", "a*?*", false},
    {"", "*?", false},
    // "?" takes a whole multi-byte character; "*" may end inside one.
    {"\xC3\xA9", "?", true},
    {"\xC3\xA9", "??", false},
    {"x\xE2\x82\xAC" "y", "x?y", true},
    {"\xF0\x9F\x98\x80", "?", true},
    {"\xC3\xA9", "*\xA9", true},
    {"\xC3\xA9", "\xC3*", true},
    // A stray continuation byte starts a character of its own.
    {"\xA9\xA9", "?", true},
    {"a\xA9", "??", true},
    // No escapes: "%" and "_" are ordinary bytes.
    {"100%", "100%", true},
    {"100x", "100%", false},
    {"a_b", "a_b", true},
    {"axb", "a_b", false},
    {"%", "*", true},
};

} // namespace

TEST(StringLike, MatchesTableOfCases)
{
    for (const LikeCase& c : like_cases) {
        SCOPED_TRACE(::testing::Message() << "text \"" << c.text << "\" pattern \"" << c.pattern << "\"");
        EXPECT_EQ(c.matches, string_like(c.text, c.pattern));
        std::string p = c.pattern;
        // With no letters involved, ignoring case changes nothing.
        EXPECT_EQ(c.matches, string_like_folded(c.text, upper(p), lower(p)));
        EXPECT_EQ(c.matches, model_like(c.text, 0, p, p, 0));
    }
}

TEST(StringLike, FoldedMatchIgnoresAsciiCaseOnly)
{
    struct Case {
        const char* text;
        const char* pattern;
        bool matches;
    };
    const Case cases[] = {
        {"Hello", "hello", true},
        {"HELLO", "h*O", true},
        {"hElLo World", "*WORLD", true},
        {"hello", "help", false},
        // Case folding is ASCII only: É and é are different bytes.
        {"\xC3\x89", "\xC3\xA9", false},
        {"caf\xC3\xA9", "CAF?", true},
        {"caf\xC3\xA9", "CAF\xC3\xA9", true},
        {"a", "A**", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "text \"" << c.text << "\" pattern \"" << c.pattern << "\"");
        std::string up = upper(c.pattern), lo = lower(c.pattern);
        EXPECT_EQ(c.matches, string_like_folded(c.text, up, lo));
        EXPECT_EQ(c.matches, string_like_ins(c.text, lo, up));
    }
    // The plain match is case-sensitive.
    EXPECT_FALSE(string_like("Hello", "hello"));
}

TEST(StringLike, InsensitiveMatchTreatsNullAsMatchingOnlyNull)
{
    StringData null;
    EXPECT_TRUE(string_like_ins(null, null, null));
    EXPECT_FALSE(string_like_ins(null, "*", "*"));
    EXPECT_FALSE(string_like_ins(null, "", ""));
    EXPECT_FALSE(string_like_ins("abc", null, null));
    EXPECT_FALSE(string_like_ins("", null, null));
    // Empty is not null.
    EXPECT_TRUE(string_like_ins("", "", ""));
    EXPECT_TRUE(string_like_ins("", "*", "*"));
}

TEST(StringLike, AgreesWithNaiveModelOnRandomInput)
{
    const uint64_t seed = tessel::test::random_seed();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    // Fragments that stress the character rule: ASCII of both cases, a
    // two-byte character, a stray continuation byte and a lone lead byte.
    const std::vector<std::string> text_parts = {"a", "A", "b", "B", "\xC3\xA9", "\xA9", "\xC3", "*"};
    const std::vector<std::string> pattern_parts = {"a", "A", "b", "*", "*", "?", "\xC3", "\xA9", "\xC3\xA9"};
    auto make = [&](const std::vector<std::string>& parts, size_t max_parts) {
        std::string s;
        size_t n = rng() % (max_parts + 1);
        for (size_t i = 0; i < n; ++i)
            s += parts[rng() % parts.size()];
        return s;
    };
    for (int i = 0; i < 20000; ++i) {
        std::string t = make(text_parts, 7);
        std::string p = make(pattern_parts, 6);
        SCOPED_TRACE(::testing::Message() << "text \"" << t << "\" pattern \"" << p << "\"");
        ASSERT_EQ(model_like(t, 0, p, p, 0), string_like(t, p));
        std::string up = upper(p), lo = lower(p);
        ASSERT_EQ(model_like(t, 0, up, lo, 0), string_like_folded(t, up, lo));
    }
}

TEST(CaseMap, MapsAsciiLettersOnly)
{
    struct Case {
        std::string text;
        std::string upper;
        std::string lower;
    };
    const Case cases[] = {
        {"", "", ""},
        {"abcXYZ", "ABCXYZ", "abcxyz"},
        {"az@[`{AZ", "AZ@[`{AZ", "az@[`{az"},
        {"0123456789 .,;!?*%_", "0123456789 .,;!?*%_", "0123456789 .,;!?*%_"},
        // Every byte from 0x80 up stays as it is, é and É included.
        {"\xC3\xA9\xC3\x89\x80\xFF", "\xC3\xA9\xC3\x89\x80\xFF", "\xC3\xA9\xC3\x89\x80\xFF"},
        {std::string("a\0b", 3), std::string("A\0B", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<std::string> up = case_map(c.text, true);
        ASSERT_TRUE(up.has_value());
        EXPECT_EQ(c.upper, *up);
        EXPECT_EQ(c.lower, *case_map(c.text, false));
        EXPECT_EQ(c.upper, case_map_to_string(c.text, true));
        EXPECT_EQ(c.lower, case_map_to_string(c.text, false));
    }
    EXPECT_EQ("", case_map_to_string(StringData(), true));
}

TEST(CaseFold, EqualitySearchAndContainmentAgreeOnTableOfCases)
{
    struct Case {
        std::string text;
        std::string needle;
        size_t position; // absent when npos
    };
    const Case cases[] = {
        {"", "", 0},
        {"abc", "", 0},
        {"", "a", npos},
        {"Hello World", "world", 6},
        {"Hello World", "HELLO", 0},
        {"Hello World", "o w", 4},
        {"Hello World", "worlds", npos},
        {"aaab", "AAB", 1},
        {"abab", "BAB", 1},
        {"caf\xC3\xA9 CAF\xC3\xA9", "caf\xC3\xA9", 0},
        {"CAF\xC3\x89", "caf\xC3\xA9", npos},
        {"x\xC3\xA9y", "\xA9Y", 2},
        {"short", "longer needle", npos},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "text \"" << c.text << "\" needle \"" << c.needle << "\"");
        std::string up = upper(c.needle), lo = lower(c.needle);
        size_t expected = c.position == npos ? c.text.size() : c.position;
        EXPECT_EQ(expected, search_case_fold(c.text, up.data(), lo.data(), up.size()));
        ContainsInsSkipTable skip = make_contains_ins_skip_table(up.data(), lo.data(), up.size());
        // An empty needle is contained only in a non-empty text.
        bool contained = c.needle.empty() ? !c.text.empty() : c.position != npos;
        EXPECT_EQ(contained, contains_ins(c.text, up.data(), lo.data(), up.size(), skip));
        if (c.text.size() == c.needle.size()) {
            EXPECT_EQ(c.position == 0, equal_case_fold(c.text, up.data(), lo.data()));
        }
    }
}

TEST(CaseFold, EqualityTakesEachMultiByteCharacterFromOneCopy)
{
    // Copies that differ inside a multi-byte character, as a fuller folding
    // would make them: "é" lower and "É" upper. Mixing the first byte of one
    // with the second byte of the other is not a character of either.
    const char* up = "\xC3\x89";
    const char* lo = "\xC3\xA9";
    EXPECT_TRUE(equal_case_fold("\xC3\x89", up, lo));
    EXPECT_TRUE(equal_case_fold("\xC3\xA9", up, lo));
    EXPECT_TRUE(equal_case_fold(StringData("", 0), up, lo));
    const char* mixed_up = "\xC3\x89\xC3\x89";
    const char* mixed_lo = "\xC4\xA9\xC4\xA9";
    // Every byte matches one copy, but "\xC3\xA9" is in neither.
    EXPECT_FALSE(equal_case_fold("\xC3\xA9", mixed_up, mixed_lo));
    // The search passes over the mixed window and finds the lower copy's character.
    EXPECT_EQ(2u, search_case_fold("\xC3\xA9\xC4\xA9", mixed_up, mixed_lo, 2));
    EXPECT_EQ(4u, search_case_fold("\xC3\xA9\xC3\xA9", mixed_up, mixed_lo, 2));
}

TEST(CaseFold, ContainsAgreesWithSearchOnRandomInput)
{
    const uint64_t seed = tessel::test::random_seed();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    const char alphabet[] = "aAbBc\xC3\xA9";
    auto make = [&](size_t max_size) {
        std::string s(rng() % (max_size + 1), ' ');
        for (char& c : s)
            c = alphabet[rng() % (sizeof(alphabet) - 1)];
        return s;
    };
    for (int i = 0; i < 20000; ++i) {
        // Needles longer than 256 bytes exercise the capped skip distances.
        bool long_case = i % 100 == 0;
        std::string needle = make(long_case ? 400 : 5);
        std::string text = make(long_case ? 1200 : 24);
        if (long_case && !needle.empty() && rng() % 2)
            text.insert(rng() % (text.size() + 1), upper(needle));
        SCOPED_TRACE(::testing::Message() << "text \"" << text << "\" needle \"" << needle << "\"");
        std::string up = upper(needle), lo = lower(needle);
        ContainsInsSkipTable skip = make_contains_ins_skip_table(up.data(), lo.data(), up.size());
        // Naive model: fold both sides to upper and look for the needle.
        std::string folded_text = upper(text);
        size_t found = folded_text.find(up);
        size_t expected_pos = needle.empty() ? 0 : (found == std::string::npos ? text.size() : found);
        bool expected_contains = needle.empty() ? !text.empty() : found != std::string::npos;
        ASSERT_EQ(expected_pos, search_case_fold(text, up.data(), lo.data(), up.size()));
        ASSERT_EQ(expected_contains, contains_ins(text, up.data(), lo.data(), up.size(), skip));
    }
}

TEST(CaseFold, SkipTableHoldsDistanceFromLastOccurrenceBeforeFinalByte)
{
    std::string up = "ABCA", lo = "abca";
    ContainsInsSkipTable skip = make_contains_ins_skip_table(up.data(), lo.data(), up.size());
    EXPECT_EQ(3, skip['A']); // only position 0 counts; the final byte does not
    EXPECT_EQ(3, skip['a']);
    EXPECT_EQ(2, skip['B']);
    EXPECT_EQ(1, skip['c']);
    EXPECT_EQ(0, skip['d']);

    std::string long_up(300, 'X'), long_lo(300, 'x');
    long_up[0] = 'Q';
    long_lo[0] = 'q';
    skip = make_contains_ins_skip_table(long_up.data(), long_lo.data(), long_up.size());
    EXPECT_EQ(255, skip['Q']);
    EXPECT_EQ(1, skip['x']);
}

namespace {

// Code points in the order the rank table promises, taken from its
// description in words rather than from the table.
const uint32_t letter_order[] = {
    'a', 'A', 0xE1, 0xC1, 0xE0, 'b', 'B', 'c', 'C', 0xE7, 0xC7, 'y', 'Y', 0xFD, 0xDD, 0xFC, 0xDC,
    'z', 'Z', 0x17A, 0x240,
    // After z.
    0xE6, 0xC6, 0x1B7, 0x1E3, 0x1E2, 0xE4, 0xC4, 0x1EF, 0x1EE, 0x1B9, 0x1B8, 0x1BA, 0xF8, 0xD8, 0xF6,
    0xD6, 0x151, 0x150, 0xE5, 0xC5, 0x1BE, 0x242, 0x241,
    // Past the table, by value.
    0x250, 0x3B1, 0x20AC, 0x1F600, 0x10FFFF,
};

const uint32_t leading_order[] = {
    0x00, 0xAD, 0x01, 0x08, 0x0E, 0x1F, 0x7F, '\'', '-', ' ', 0xA0, '\t', '\r', '!', '/', '0',
};

std::string utf8(uint32_t cp)
{
    std::string s;
    if (cp < 0x80) {
        s += char(cp);
    }
    else if (cp < 0x800) {
        s += char(0xC0 | (cp >> 6));
        s += char(0x80 | (cp & 0x3F));
    }
    else if (cp < 0x10000) {
        s += char(0xE0 | (cp >> 12));
        s += char(0x80 | ((cp >> 6) & 0x3F));
        s += char(0x80 | (cp & 0x3F));
    }
    else {
        s += char(0xF0 | (cp >> 18));
        s += char(0x80 | ((cp >> 12) & 0x3F));
        s += char(0x80 | ((cp >> 6) & 0x3F));
        s += char(0x80 | (cp & 0x3F));
    }
    return s;
}

void expect_strictly_ascending(const std::vector<std::string>& ordered)
{
    for (size_t i = 0; i < ordered.size(); ++i) {
        for (size_t j = 0; j < ordered.size(); ++j) {
            SCOPED_TRACE(::testing::Message() << "positions " << i << " and " << j);
            EXPECT_EQ(i < j, utf8_compare(ordered[i], ordered[j]));
        }
    }
}

// Independent decoder for the model of the order: the sequence length comes
// from the lead byte, continuation bytes give their low six bits, and a cut-off
// sequence decodes from what is left.
std::vector<uint32_t> model_sort_keys(const std::string& s)
{
    std::vector<uint32_t> keys;
    size_t i = 0;
    while (i < s.size()) {
        unsigned lead = static_cast<unsigned char>(s[i]);
        size_t len = lead >= 0xFC && lead <= 0xFD ? 6
                     : lead >= 0xF8 && lead <= 0xFB ? 5
                     : lead >= 0xF0 && lead <= 0xF7 ? 4
                     : lead >= 0xE0 && lead <= 0xEF ? 3
                     : lead >= 0xC0 && lead <= 0xDF ? 2
                                                    : 1;
        uint32_t cp = len == 1 ? lead : lead & (0x3F >> (len - 1));
        size_t end = std::min(s.size(), i + len);
        for (size_t k = i + 1; k < end; ++k)
            cp = cp * 64 + (static_cast<unsigned char>(s[k]) & 0x3F);
        i = end;
        keys.push_back(cp < 592 ? _impl::utf8_sort_rank[cp] : cp);
    }
    return keys;
}

} // namespace

TEST(Utf8Compare, RankTableMatchesItsDescription)
{
    const auto& rank = _impl::utf8_sort_rank;
    EXPECT_EQ(0, rank[0x0000]);
    EXPECT_EQ(1, rank[0x00AD]);
    EXPECT_EQ(127, rank[0x009F]);
    EXPECT_EQ(128, rank['0']);
    EXPECT_EQ(146, rank['9']);
    EXPECT_EQ(147, rank['a']);
    EXPECT_EQ(148, rank['A']);
    EXPECT_EQ(556, rank['z']);
    EXPECT_EQ(569, rank[0x00E6]);
    EXPECT_EQ(591, rank[0x0241]);
    std::vector<bool> used(592);
    for (uint16_t r : rank) {
        ASSERT_LT(r, 592);
        EXPECT_FALSE(used[r]) << "rank " << r << " given twice";
        used[r] = true;
    }
}

TEST(Utf8Compare, SortsCodePointsInDocumentedOrder)
{
    std::vector<std::string> ordered;
    for (uint32_t cp : leading_order)
        ordered.push_back(utf8(cp));
    for (uint32_t cp : letter_order)
        ordered.push_back(utf8(cp));
    expect_strictly_ascending(ordered);
}

TEST(Utf8Compare, OrdersWholeTextsByFirstDifferenceThenLength)
{
    expect_strictly_ascending({"", "a", "aA", "ab", "aB", "A", "Aa", "b", "z", "\xC3\xA4", "\xC3\xA4" "a",
                               "\xC9\x90"});
    EXPECT_FALSE(utf8_compare("same", "same"));
    EXPECT_FALSE(utf8_compare("", ""));
    EXPECT_FALSE(utf8_compare(StringData(), StringData()));
    // Digits before letters, space before digits, "10" before "9".
    expect_strictly_ascending({" ", "1", "10", "9", "a"});
}

TEST(Utf8Compare, TruncatedSequenceDecodesFromWhatRemains)
{
    // "\xC3" alone decodes to 3, a control that sorts before every letter.
    EXPECT_TRUE(utf8_compare("\xC3", "x"));
    EXPECT_FALSE(utf8_compare("x", "\xC3"));
    EXPECT_TRUE(utf8_compare("\xC3", "y"));
    // A truncated sequence differs from the complete one and is ordered
    // against it one way only.
    const std::string cut = "\xE2\x82", whole = "\xE2\x82\xAC";
    EXPECT_NE(utf8_compare(cut, whole), utf8_compare(whole, cut));
    // The same truncated tail compares equal to itself.
    EXPECT_FALSE(utf8_compare("ab\xF0\x9F", "ab\xF0\x9F"));
    // Sorting texts with truncated tails is well defined and puts equal keys together.
    std::vector<std::string> v = {"y", "\xC3", "x", "\xE2\x82", "a\xC3", "\xE2\x82\xAC", "a", "\xC3", "b"};
    std::sort(v.begin(), v.end(), [](const std::string& a, const std::string& b) {
        return utf8_compare(a, b);
    });
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end(), [](const std::string& a, const std::string& b) {
        return utf8_compare(a, b);
    }));
    EXPECT_EQ("\xC3", v[0]);
    EXPECT_EQ("\xC3", v[1]);
}

TEST(Utf8Compare, IsStrictWeakOrderOverRandomBytes)
{
    const uint64_t seed = tessel::test::random_seed();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    const std::vector<std::string> parts = {
        "a", "A", "b", "z", "0", " ", "\xC3\xA4", "\xC3\x84", "\xC9\x90", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
        // Stray continuation bytes, FE and FF, overlong and long forms.
        "\x80", "\xBF", "\xFE", "\xFF", "\xC1\x81", "\xF8\x88\x80\x80\x80", "\xFC\x84\x80\x80\x80\x80",
        // Lead bytes whose sequences the end of the text will cut off.
        "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xFC\x84"};
    auto make = [&] {
        std::string s;
        size_t n = rng() % 5;
        for (size_t i = 0; i < n; ++i)
            s += parts[rng() % parts.size()];
        return s;
    };
    for (int round = 0; round < 20; ++round) {
        std::vector<std::string> v(40);
        for (auto& s : v)
            s = make();
        const size_t n = v.size();
        std::vector<std::vector<char>> less(n, std::vector<char>(n));
        for (size_t i = 0; i < n; ++i) {
            for (size_t j = 0; j < n; ++j) {
                less[i][j] = utf8_compare(v[i], v[j]);
                // Against a model: lexicographic order of the sort keys.
                std::vector<uint32_t> ki = model_sort_keys(v[i]), kj = model_sort_keys(v[j]);
                ASSERT_EQ(std::lexicographical_compare(ki.begin(), ki.end(), kj.begin(), kj.end()),
                          bool(less[i][j]))
                    << "\"" << v[i] << "\" vs \"" << v[j] << "\"";
            }
        }
        for (size_t i = 0; i < n; ++i) {
            ASSERT_FALSE(less[i][i]) << "irreflexive: \"" << v[i] << "\"";
            for (size_t j = 0; j < n; ++j) {
                ASSERT_FALSE(less[i][j] && less[j][i]) << "asymmetric: \"" << v[i] << "\" \"" << v[j] << "\"";
                for (size_t k = 0; k < n; ++k) {
                    if (less[i][j] && less[j][k]) {
                        ASSERT_TRUE(less[i][k]) << "transitive: \"" << v[i] << "\" \"" << v[j] << "\" \""
                                                << v[k] << "\"";
                    }
                    bool eq_ij = !less[i][j] && !less[j][i];
                    bool eq_jk = !less[j][k] && !less[k][j];
                    if (eq_ij && eq_jk) {
                        ASSERT_TRUE(!less[i][k] && !less[k][i])
                            << "incomparability transitive: \"" << v[i] << "\" \"" << v[j] << "\" \"" << v[k]
                            << "\"";
                    }
                }
            }
        }
    }
}

TEST(StringHash, EqualBytesHashEquallyAndDifferentBytesSpread)
{
    std::string a = "needle", b = "needle";
    EXPECT_EQ(util::string_hash(a.data(), a.size()), util::string_hash(b.data(), b.size()));
    std::vector<uint64_t> hashes;
    for (int i = 0; i < 1000; ++i) {
        std::string s = "key" + std::to_string(i);
        hashes.push_back(util::string_hash(s.data(), s.size()));
    }
    std::sort(hashes.begin(), hashes.end());
    EXPECT_EQ(hashes.end(), std::adjacent_find(hashes.begin(), hashes.end()));
    // The length is part of the input: a prefix hashes differently.
    EXPECT_NE(util::string_hash("ab", 1), util::string_hash("ab", 2));
}
