/*
 * Feeds the parser text that no one wrote by hand. Generated queries come with the tree they must
 * give, and the two are compared as dumps. Mutated, cut and random inputs have no known result, so
 * check_input accepts a tree that keeps the parser's rules or a SyntaxError with a consistent
 * position and message. A last test records the outcomes of one thread and expects the same from
 * four at once. Mutations draw from the generator's own random engine, so one seed drives a whole
 * test.
 */
#include <tessel/parser/parser.hpp>
#include <tessel/parser/syntax_error.hpp>

#include "parse_tree.hpp"
#include "query_generator.hpp"

#include <support/random_seed.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace tessel::parser;
using namespace tessel::test::parse_tree;

namespace {

using Clock = std::chrono::steady_clock;

// Randomized loops run a minimum of cases, then stop at whichever limit comes
// first, so that the sanitizer build on a loaded machine stays within seconds.
constexpr auto time_budget = std::chrono::milliseconds(1500);

// The minimum wins over the deadline and the maximum over everything. With 200 and 4000, case 150
// runs even when time is up, case 250 runs only before the deadline, and case 4000 never runs.
bool keep_going(size_t n, size_t min, size_t max, Clock::time_point deadline)
{
    return n < max && (n < min || Clock::now() < deadline);
}

TEST(ParserRandom, GeneratedQueriesParseIntoTheirTrees)
{
    QueryGenerator generator(tessel::test::random_seed());
    const auto deadline = Clock::now() + time_budget;
    for (size_t n = 0; keep_going(n, 200, 4000, deadline); ++n) {
        QueryGenerator::Query q = generator.query();
        SCOPED_TRACE(quoted(q.text));
        try {
            ParsedQuery parsed = parse_query(q.text);
            ASSERT_EQ(dump(q.predicate), dump(parsed.predicate));
            ASSERT_EQ(dump(q.ordering), dump(parsed.ordering));
            // Strict, unlike in check_input: generated queries are well formed, so each comparison
            // must have its operator and right side.
            check_predicate(parsed.predicate, false);
        }
        catch (const std::exception& e) {
            FAIL() << e.what();
        }
        // A failure inside check_predicate does not leave this loop by itself, so it is asked for
        // here; otherwise one broken rule could be reported thousands of times.
        if (HasFatalFailure() || HasNonfatalFailure())
            return;
    }
}

// The complete set of messages accepted from parse_query. A new message in the parser has to be
// added here, or check_error_text reports it as unknown.
const char* const messages[] = {
    "Invalid predicate.",
    "Invalid characters in string constant.",
    "Invalid Predicate. The 'between' operator is not supported yet, please rewrite the expression using '>' and "
    "'<'.",
    "Invalid Predicate. 'LIMIT' accepts a positive integer parameter eg: 'LIMIT(10)'",
};
const char include_message[] = "Invalid syntax encountered while parsing key path for 'INCLUDE'.";

// Looks for the words anywhere, also inside names and strings: "company" contains "any". Such a
// text gets the lenient check without needing it, which can weaken a check but never cause a false
// failure.
bool mentions_quantifier_word(const std::string& text)
{
    std::string lower;
    for (char c : text)
        lower += char(std::tolower(static_cast<unsigned char>(c)));
    for (const char* word : {"any", "some", "all", "none"}) {
        if (lower.find(word) != std::string::npos)
            return true;
    }
    return false;
}

// The text scripts see, cut where what() would stop at a NUL of the input.
void check_error_text(const std::string& input, const SyntaxError& e, bool include)
{
    ASSERT_EQ(1u, e.positions().size());
    const tao::pegtl::position& p = e.positions()[0];
    EXPECT_EQ(1u, p.line);
    EXPECT_EQ(p.byte + 1, p.column);
    // Equality is allowed, as an error may sit at the very end of the input.
    EXPECT_LE(p.byte, input.size());
    EXPECT_EQ(input, p.source);
    std::string message(e.message());
    if (include) {
        EXPECT_EQ(include_message, message);
    }
    else {
        bool known = false;
        for (const char* m : messages)
            known |= message == m;
        EXPECT_TRUE(known) << message;
    }
    std::string pos = std::to_string(p.byte);
    std::string expected = input + ":1:" + pos + "(" + pos + "): " + message;
    EXPECT_STREQ(expected.c_str(), e.what());
}

void check_ordering(const OrderingClauses& ordering)
{
    for (const OrderingClause& c : ordering) {
        ASSERT_GE(int(c.type), 0);
        ASSERT_LE(int(c.type), 3);
        // One comparison covers both directions: a Limit has no properties, and every other clause
        // has at least one.
        EXPECT_EQ(c.type == OrderingClause::Type::Limit, c.properties.empty());
        for (const auto& p : c.properties) {
            EXPECT_FALSE(p.key_path.empty());
            EXPECT_TRUE(p.second_text.empty());
            if (c.type != OrderingClause::Type::Sort) {
                EXPECT_FALSE(p.ascending);
            }
        }
    }
}

// Runs one parse of input, which checks what it returns: what it may
// throw is a SyntaxError of a well-formed text, nothing else.
template <class Parse>
void expect_result_or_syntax_error(const std::string& input, bool include, Parse&& parse)
{
    // Handlers are tried in order, so the one for SyntaxError must stay ahead of the general one.
    // An ASSERT inside parse only leaves the lambda, and the failure stays recorded in the test.
    try {
        parse();
    }
    catch (const SyntaxError& e) {
        check_error_text(input, e, include);
    }
    catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception: " << e.what();
    }
    catch (...) {
        ADD_FAILURE() << "unexpected exception";
    }
}

// Either a tree that keeps the parser's guarantees or a positioned
// SyntaxError; nothing else. The bytes sit in a buffer of their exact size so
// that the sanitizer sees any read past the end.
void check_input(const std::string& input)
{
    // For an empty input this is a zero-length array: the pointer is not null, but no byte may be
    // read through it.
    std::unique_ptr<char[]> bytes(new char[input.size()]);
    if (!input.empty())
        std::memcpy(bytes.get(), input.data(), input.size());
    tessel::StringData text(bytes.get(), input.size());
    // Cut to 300 bytes, because some inputs are hundreds of thousands of bytes long.
    SCOPED_TRACE(quoted(input.size() > 300 ? input.substr(0, 300) + "..." : input));
    expect_result_or_syntax_error(input, false, [&] {
        ParsedQuery parsed = parse_query(text);
        check_predicate(parsed.predicate, mentions_quantifier_word(input));
        check_ordering(parsed.ordering);
    });
    // The same bytes serve as an INCLUDE path. On success the single clause must return them
    // whole, with nothing trimmed or split.
    expect_result_or_syntax_error(input, true, [&] {
        OrderingClauses clauses = parse_include_keypaths(text);
        ASSERT_EQ(1u, clauses.size());
        EXPECT_EQ(OrderingClause::Type::Include, clauses[0].type);
        ASSERT_EQ(1u, clauses[0].properties.size());
        EXPECT_EQ(input, clauses[0].properties[0].key_path);
    });
}

// Makes random edits to query text and random text from scratch. It only refers to the engine it
// is given, so the generator owning that engine must outlive it.
class Mutator {
public:
    explicit Mutator(std::mt19937_64& rng)
        : m_rng(rng)
    {
    }

    // Gives a number from 0 to n - 1. n must not be 0, as n - 1 would wrap around to the largest
    // size_t.
    size_t pick(size_t n)
    {
        return std::uniform_int_distribution<size_t>(0, n - 1)(m_rng);
    }

    // Applies one to four edits, each at a place chosen in the text as the earlier ones left it.
    // On an empty string, overwriting, erasing and copying do nothing, while the two inserting
    // cases still add bytes.
    std::string mutate(std::string s)
    {
        static const char* const tokens[] = {
            "\"", "'", "(", ")", "[", "]", "\\", "\\u", "\\u12", "$", "$0", "@", "@links", ".@count", ".@min.",
            "AND", "OR", "&&", "||", "NOT", "!", " ", "\t", "\n", "==", "<", "=>", "[c]", "BETWEEN", "IN",
            "CONTAINS", "ANY ", "SOME ", "SUBQUERY(", ", $x, ", ").@count", "SORT(", "LIMIT(", "INCLUDE(", "ASC",
            "TRUEPREDICATE", "B64\"", "T", ":", "-", ".", ",", "0x", "1e5", "18446744073709551616",
            "\xC0\x80", "\xED\xA0\x80", "\xFF", "\x80", "\xF4\x90\x80\x80", "\xE2\x82", "" /* a NUL */};
        for (size_t n = 1 + pick(4); n > 0; --n) {
            // One more than the size, so that an insertion can also land after the last byte.
            size_t at = s.empty() ? 0 : pick(s.size() + 1);
            switch (pick(6)) {
                case 0:
                    if (!s.empty())
                        s[pick(s.size())] = char(pick(256));
                    break;
                case 1: {
                    const char* t = tokens[pick(std::size(tokens))];
                    // The empty entry needs its own branch: a std::string made from it would have
                    // no bytes, and the NUL would never be inserted.
                    s.insert(at, *t ? std::string(t) : std::string(1, '\0'));
                    break;
                }
                case 2:
                    // erase and, further down, substr stop at the end of the string, so a length
                    // reaching past it is harmless.
                    if (!s.empty())
                        s.erase(pick(s.size()), 1 + pick(5));
                    break;
                case 3:
                    // Cuts the text at a random place, from dropping all of it to leaving it
                    // unchanged.
                    s.resize(at);
                    break;
                case 4:
                    if (!s.empty()) {
                        size_t from = pick(s.size());
                        s.insert(at, s.substr(from, 1 + pick(20)));
                    }
                    break;
                default:
                    s.insert(at, std::string(1, char(0x80 + pick(0x80))));
            }
        }
        return s;
    }

    // Gives 0 to 63 bytes. About half of the calls use all 256 byte values, the others only
    // characters common in queries, which get further into the grammar.
    std::string random_bytes()
    {
        static const std::string alphabet = "()!&|=<>[]'\"\\$@.,:-_ \taAbBcCtTnNsSoOuUxX0123456789";
        std::string s;
        bool raw = pick(2);
        for (size_t n = pick(64); n > 0; --n)
            s += raw ? char(pick(256)) : alphabet[pick(alphabet.size())];
        return s;
    }

private:
    std::mt19937_64& m_rng;
};

std::string repeat_text(const std::string& s, size_t n)
{
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

TEST(ParserRandom, FuzzedInputsParseOrFailWithAPositionedError)
{
    QueryGenerator generator(tessel::test::random_seed());
    Mutator mutator(generator.rng());

    // Deep nesting and long inputs, each cut or mutated at random.
    std::vector<std::string> large = {
        repeat_text("(", 5000) + "a == 1" + repeat_text(")", 5000),
        repeat_text("!(", 3000) + "a == 1",
        repeat_text("SUBQUERY(a, $x, ", 2000) + "$x.b == 1" + repeat_text(").@count > 0", 2000),
        repeat_text("(SUBQUERY(a, $x, ", 200) + "$x.b == 1" + repeat_text(").@count > 0)", 200),
        "a == '" + repeat_text("x\\u0041\xC3\xA9", 30000) + "'",
        "a == B64\"" + repeat_text("QUJD", 30000) + "\"",
        repeat_text("a", 100000) + " == 1",
        "id == 0" + repeat_text(" OR id == 1 AND NOT (b == 2)", 10000),
    };
    for (std::string& text : large) {
        check_input(text);
        check_input(text.substr(0, mutator.pick(text.size() + 1)));
        check_input(mutator.mutate(text));
    }

    const auto deadline = Clock::now() + time_budget;
    for (size_t n = 0; keep_going(n, 300, 20000, deadline); ++n) {
        std::string input;
        // Of eight equal chances, one gives random bytes, one a mutated operand, one an untouched
        // query and the remaining five a mutated query.
        switch (mutator.pick(8)) {
            case 0:
                input = mutator.random_bytes();
                break;
            case 1:
                input = generator.operand_text();
                input = mutator.mutate(input);
                break;
            case 2:
                input = generator.query().text;
                break;
            default:
                input = mutator.mutate(generator.query().text);
        }
        check_input(input);
        if (HasFatalFailure() || HasNonfatalFailure())
            return;
    }
}

// Parses share nothing but constant error texts: many threads at once give
// the results of one.
TEST(ParserRandom, ParsesOnManyThreadsAtOnce)
{
    QueryGenerator generator(tessel::test::random_seed());
    Mutator mutator(generator.rng());
    std::vector<std::string> inputs;
    for (size_t i = 0; i < 200; ++i) {
        std::string text = generator.query().text;
        // Every second input is mutated, so the threads meet successes and probably errors side by
        // side.
        inputs.push_back(i % 2 ? mutator.mutate(text) : text);
    }
    // Folds a result into one string, with "error: " keeping failures apart from dumps. Any other
    // exception is let through, and on a worker thread that would end the whole program.
    auto outcome = [](const std::string& text) {
        try {
            ParsedQuery parsed = parse_query(text);
            return dump(parsed.predicate) + dump(parsed.ordering);
        }
        catch (const SyntaxError& e) {
            return std::string("error: ") + e.what();
        }
    };
    // Filled before the threads start and only read afterwards, so it needs no lock.
    std::vector<std::string> expected;
    for (const std::string& text : inputs)
        expected.push_back(outcome(text));

    const size_t thread_count = 4;
    std::atomic<size_t> mismatches{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] {
            // Threads wait until all of them exist; otherwise the first could be done before the
            // last begins, with little overlap.
            while (!go.load())
                std::this_thread::yield();
            for (size_t round = 0; round < 3; ++round) {
                for (size_t i = 0; i < inputs.size(); ++i) {
                    // Each thread has its own stride, 1, 3, 5 or 7, so they parse different texts
                    // at the same moment. For t = 1, round 2 and i = 70 this gives 212 % 200 = 12.
                    // Stride 5 divides 200, so that thread meets 40 inputs five times per round,
                    // and another 40 in the next.
                    size_t k = (i * (2 * t + 1) + round) % inputs.size();
                    if (outcome(inputs[k]) != expected[k])
                        ++mismatches;
                }
            }
        });
    }
    go = true;
    // Joined before the count is read and before the locals the threads refer to go away;
    // destroying a thread that is still joinable would terminate the program.
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(0u, mismatches.load());
}

} // namespace
