#include <tessel/parser/parse_state.hpp>
#include <tessel/parser/parser.hpp>
#include <tessel/parser/syntax_error.hpp>

#include "parse_tree.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tessel::parser;
using namespace tessel::test::parse_tree;

namespace {

const char invalid[] = "Invalid predicate.";
const char bad_string[] = "Invalid characters in string constant.";
const char between[] =
    "Invalid Predicate. The 'between' operator is not supported yet, please rewrite the expression using '>' and '<'.";
const char limit[] = "Invalid Predicate. 'LIMIT' accepts a positive integer parameter eg: 'LIMIT(10)'";
const char include[] = "Invalid syntax encountered while parsing key path for 'INCLUDE'.";

enum class Entry { query, include };

struct ErrorCase {
    std::string text;
    const char* message;
    size_t position;
    Entry entry = Entry::query;
};

void parse(Entry entry, const std::string& text)
{
    if (entry == Entry::query)
        parse_query(text);
    else
        parse_include_keypaths(text);
}

// The whole text scripts see, and the parts it is made of.
void expect_error(const ErrorCase& c)
{
    try {
        parse(c.entry, c.text);
        ADD_FAILURE() << "parsed";
    }
    catch (const SyntaxError& e) {
        std::string pos = std::to_string(c.position);
        EXPECT_EQ(c.text + ":1:" + pos + "(" + pos + "): " + c.message, e.what());
        EXPECT_EQ(c.message, e.message());
        const tao::pegtl::parse_error& base = e;
        EXPECT_STREQ(e.what(), base.what());
        ASSERT_EQ(1u, e.positions().size());
        EXPECT_EQ(c.position, e.positions()[0].byte);
        EXPECT_EQ(c.text, e.positions()[0].source);
    }
    catch (const std::exception& e) {
        ADD_FAILURE() << "wrong exception: " << e.what();
    }
}

std::string repeat(const std::string& s, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

} // namespace

// One case per message and per kind of rule that can fail, with the position
// where matching stopped.
TEST(SyntaxError, EveryMessageAtItsPosition)
{
    const ErrorCase cases[] = {
        // Top level: the position is where the last alternative stopped.
        {"", invalid, 0},
        {"a ~ 1", invalid, 2},
        {"==", invalid, 0},
        {"a == ", invalid, 5},
        {"a ==", invalid, 4},
        {" !a == 1", invalid, 1},
        {" NOT a == 1", invalid, 5},
        {"!!a == 1", invalid, 1},
        {"SORT(name ASC)", invalid, 4},
        {"@links.Person == 1", invalid, 0},
        {"a.@min < 1", invalid, 1},
        {"items.@countx > 2", invalid, 5},
        {"ANY items.price", invalid, 4},
        // Input left after the predicate.
        {"a == 1 )", invalid, 7},
        {"a == 1 ANDb == 2", invalid, 7},
        {"a == true$", invalid, 9},
        {"a == 1e5", invalid, 6},
        {"a == 2017-12-07", invalid, 9},
        {"a == 'x' 'y'", invalid, 9},
        {"a == 1\nAND b == 2", invalid, 6},
        {"a\r== 1", invalid, 1}, // blanks are space and tab only
        {"(a == 1 OR b == 2))", invalid, 18},
        // After a connective.
        {"a == 1 AND", invalid, 10},
        {"a == 1 ||", invalid, 9},
        {"a == 1 OR b", invalid, 11},
        {"a == 1 OR !", invalid, 11},
        {"a == 1 && (", invalid, 11},
        // Groups.
        {"(a == 1", invalid, 7},
        {"( )", invalid, 2},
        {"()", invalid, 1},
        // Operators.
        {"age < [c] 5", invalid, 6},
        {"a ==[c] < 5", invalid, 8},
        {"a BETWEENx 1", invalid, 2},
        {"a BETWEEN {1, 2}", between, 2},
        {"a between 1", between, 2},
        {"ANY a BETWEEN 1", between, 6},
        // Strings: the first byte that is no character, or the end.
        {"a == \"abc", bad_string, 9},
        {"a == 'x\ty'", bad_string, 7},
        {"a == 'x\ny'", bad_string, 7},
        {"a == \"\xC0\x80\"", bad_string, 6},         // overlong
        {"a == \"\xED\xA0\x80\"", bad_string, 6},     // surrogate
        {"a == \"\x80\"", bad_string, 6},             // lone continuation byte
        {"a == \"\xF8\x88\x80\x80\x80\"", bad_string, 6},
        {"a == \"\xF4\x90\x80\x80\"", bad_string, 6}, // above U+10FFFF
        {"a == \"\xC3\x28\"", bad_string, 6},         // wrong continuation byte
        {"a == \"ok\xE2\x82", bad_string, 8},         // cut off by the end
        // Escapes: the character after the backslash.
        {"a == \"\\x\"", invalid, 7},
        {"a == '\\q'", invalid, 7},
        {"a == \"\\", invalid, 7},
        // \u: the first character that is no hex digit, also later in a run.
        {"a == \"\\u12G4\"", invalid, 10},
        {"a == \"\\u\"", invalid, 8},
        {"a == \"\\u00e9\\u12\"", invalid, 16},
        // Base64: the first character that is not allowed, or the end.
        {"a == B64\"ab c\"", invalid, 11},
        {"a == b64\"ab\\\"", invalid, 11},
        {"a == B64\"abc", invalid, 12},
        // Ordering clauses that do not match are not read at all.
        {"TRUEPREDICATE SORT(name)", invalid, 14},
        {"TRUEPREDICATE SORT(nameASC)", invalid, 14},
        {"TRUEPREDICATE SORT()", invalid, 14},
        {"TRUEPREDICATE SORT(a ASC,)", invalid, 14},
        {"TRUEPREDICATE DISTINCT(a.@count)", invalid, 14},
        {"TRUEPREDICATE INCLUDE(a", invalid, 14},
        {"TRUEPREDICATE LIMIT(-1)", invalid, 14},
        {"TRUEPREDICATE LIMIT($0)", invalid, 14},
        {"TRUEPREDICATE LIMIT(1.5)", invalid, 14},
        // LIMIT overflow: at the first digit.
        {"TRUEPREDICATE LIMIT(18446744073709551616)", limit, 20},
        {"TRUEPREDICATE LIMIT( 99999999999999999999999)", limit, 21},
        // Subqueries.
        {"SUBQUERY(items, x, x.a == 1).@count > 0", invalid, 8},
        {"SUBQUERY(items, $1, $1.a == 1).@count > 0", invalid, 8},
        {"SUBQUERY(items, $x, $x.a == 1) > 0", invalid, 8},
        {"SUBQUERY(items, $x, $x.a == 1).@count", invalid, 37},
        {"SUBQUERY(items, $x, $x.a == 1 AND).@count > 0", invalid, 33},
        {"SUBQUERY(items, $x, ($x.a == 1).@count > 0", invalid, 8},
        // Include key paths.
        {"", include, 0, Entry::include},
        {"@links.Person", include, 0, Entry::include},
        {" dogs", include, 0, Entry::include},
        {"dogs ", include, 4, Entry::include},
        {"a, b", include, 1, Entry::include},
        {"a.@count", include, 1, Entry::include},
        {"a.b.", include, 3, Entry::include},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.text);
        expect_error(c);
    }
}

TEST(SyntaxError, IsTheGrammarLibrarysParseError)
{
    EXPECT_THROW(parse_query("a =="), tao::pegtl::parse_error);
    EXPECT_THROW(parse_query("a =="), std::runtime_error);
    EXPECT_THROW(parse_include_keypaths("a b"), tao::pegtl::parse_error);
    // A copy keeps the text (a copy sliced to the base type would not: catch
    // by reference).
    try {
        parse_query("(");
        ADD_FAILURE() << "parsed";
    }
    catch (const SyntaxError& e) {
        SyntaxError copy = e;
        EXPECT_STREQ("(:1:1(1): Invalid predicate.", copy.what());
        EXPECT_EQ("Invalid predicate.", copy.message());
    }
}

// Each level of groups and SUBQUERY bodies is a recursion of the grammar, so
// the depth is capped; opening one level too many fails at that opening.
TEST(SyntaxError, NestingIsCappedAtTheOpeningPastTheCap)
{
    const size_t cap = ParseState::max_group_depth;
    ASSERT_EQ(256u, cap);

    std::string groups = repeat("(", cap) + "a == 1" + repeat(")", cap);
    ParsedQuery parsed = parse_query(groups);
    const Predicate* p = &parsed.predicate;
    for (size_t depth = 1; depth < cap; ++depth) {
        ASSERT_EQ(1u, p->children.size());
        p = &p->children[0];
    }
    EXPECT_EQ(dump(all_of({eq("a", "1")})), dump(*p));
    expect_error({repeat("(", cap + 1) + "a == 1" + repeat(")", cap + 1), invalid, cap});
    expect_error({repeat("!(", cap + 1), invalid, 2 * cap + 1});
    // Without the cap this would recurse a hundred thousand levels deep.
    expect_error({repeat("(", 100000), invalid, cap});

    const std::string open = "SUBQUERY(i, $x, ";
    const std::string close = ").@count > 0";
    std::string subqueries = repeat(open, cap) + "a == 1" + repeat(close, cap);
    parsed = parse_query(subqueries);
    std::string text = subqueries;
    expect_error({repeat(open, cap + 1) + "a == 1" + repeat(close, cap + 1), invalid, cap * open.size()});
    expect_error({repeat(open, 100000), invalid, cap * open.size()});

    // Groups and bodies count together.
    std::string mixed = repeat("(" + open, cap / 2) + "(";
    expect_error({mixed + "a == 1", invalid, mixed.size() - 1});
    std::string mixed_ok = repeat("(" + open, cap / 2) + "a == 1" + repeat(close + ")", cap / 2);
    EXPECT_NO_THROW(parse_query(mixed_ok));
}

// A chain is read in a loop: tens of thousands of terms need no deeper stack
// than one, also in the sanitizer build.
TEST(SyntaxError, LongChainsParseFlat)
{
    const size_t n = 50000;
    std::string ors = "id == 0";
    std::string ands = "id == 0";
    std::string mixed = "id == 0";
    for (size_t i = 1; i < n; ++i) {
        std::string term = "id == " + std::to_string(i);
        ors += " OR " + term;
        ands += "&&" + term;
        mixed += (i % 3 ? " AND " : " || ") + term;
    }
    auto start = std::chrono::steady_clock::now();
    ParsedQuery parsed = parse_query(ors);
    ASSERT_EQ(Predicate::Kind::Or, parsed.predicate.kind);
    ASSERT_EQ(n, parsed.predicate.children.size());
    EXPECT_EQ(dump(eq("id", "49999")), dump(parsed.predicate.children.back()));

    parsed = parse_query(ands);
    ASSERT_EQ(Predicate::Kind::And, parsed.predicate.kind);
    ASSERT_EQ(n, parsed.predicate.children.size());

    // Runs of three ANDed terms between the ORs.
    parsed = parse_query(mixed);
    ASSERT_EQ(Predicate::Kind::Or, parsed.predicate.kind);
    ASSERT_EQ((n + 2) / 3, parsed.predicate.children.size());
    EXPECT_EQ(dump(all_of({eq("id", "0"), eq("id", "1"), eq("id", "2")})), dump(parsed.predicate.children[0]));
    EXPECT_EQ(dump(all_of({eq("id", "3"), eq("id", "4"), eq("id", "5")})), dump(parsed.predicate.children[1]));

    // A connective without a term at the end of a long chain fails there.
    expect_error({ors + " OR", invalid, ors.size() + 3});
    // Only against a hang: about a second in the optimised build, a few in
    // the sanitizer build.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}
