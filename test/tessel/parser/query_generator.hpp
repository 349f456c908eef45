/*
 * Builds a query string and its expected parse result in one recursive walk, so each random draw
 * that shapes the text also shapes the tree. A chain draws its terms, a term draws operands,
 * operators and trailing ordering clauses, and parentheses or subquery bodies lead back into a
 * chain until the depth limit is reached. Text goes straight into one shared buffer from left to
 * right, so functions must run in the order their text is to appear. Tree nodes travel back as
 * return values, while ordering clauses collect in a shared list. Both buffers start afresh with
 * each query, but the random engine carries on.
 */
#ifndef TESSEL_TEST_PARSER_QUERY_GENERATOR_HPP
#define TESSEL_TEST_PARSER_QUERY_GENERATOR_HPP

// Writes random well-formed query texts together with the tree and ordering
// clauses each must parse into. The expected tree is worked out here from the
// language's rules as a whole (runs of AND terms between the ORs), not by
// replaying the parser's step-by-step regrouping. One generator per thread.

#include "parse_tree.hpp"

#include <cctype>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace tessel::test::parse_tree {

class QueryGenerator {
public:
    // The ordering list is flat: clauses written inside parentheses or subquery bodies land in it
    // too, in text order, with no link to the term they followed.
    struct Query {
        std::string text;
        Predicate predicate;
        OrderingClauses ordering;
    };

    // The seed alone does not fix the queries on every platform: the standard library chooses how
    // its distributions use the engine, and the compiler may choose the order in which draws
    // within one expression happen.
    explicit QueryGenerator(uint64_t seed)
        : m_rng(seed)
    {
    }

    // Each call moves the engine on, so the nth query depends on all draws made before it,
    // including those made through rng().
    Query query()
    {
        m_out.clear();
        m_ordering.clear();
        m_variables.clear();
        Predicate top = chain(0, true);
        // Only the implicit top-level group is unwrapped.
        if (top.kind == Predicate::Kind::And && top.children.size() == 1) {
            // The child is moved out to a local first because it lives inside top.children;
            // assigning it straight to top would overwrite the object that owns the source. For
            // the text "(a)", And[And[a]] becomes And[a], so the written parentheses keep their
            // group. A negation sits on the child and moves with it.
            Predicate only = std::move(top.children[0]);
            top = std::move(only);
        }
        return Query{m_out, std::move(top), m_ordering};
    }

    // One operand text alone, for the fuzzer's raw material.
    std::string operand_text()
    {
        m_out.clear();
        // Depth 2 still allows a subquery, whose body then runs at depth 3 and cannot nest
        // further. The returned expression is dropped, and clauses that such a body adds to
        // m_ordering stay there until the next query() clears them.
        operand(2);
        return m_out;
    }

    // Hands out the live engine, not a copy, so draws made by the caller change the queries that
    // follow.
    std::mt19937_64& rng() noexcept
    {
        return m_rng;
    }

private:
    // Chains run at depths 0 to 3. At depth 3 neither parentheses nor subqueries can be drawn,
    // which is what ends the recursion.
    static constexpr int max_depth = 3;

    std::mt19937_64 m_rng;
    std::string m_out;
    OrderingClauses m_ordering;
    // Works as a stack: the innermost variable is last, and each body pops what it pushed.
    std::vector<std::string> m_variables; // of the SUBQUERY bodies being written

    // Returns 0 to n - 1. n must be at least 1, since 0 - 1 would wrap to the largest size_t.
    size_t pick(size_t n)
    {
        return std::uniform_int_distribution<size_t>(0, n - 1)(m_rng);
    }
    bool chance(double p)
    {
        return std::bernoulli_distribution(p)(m_rng);
    }
    // Returns a reference into v, which must not be empty. Callers that keep the reference pass
    // static vectors; a temporary list is fine only when the result is used up in the same
    // expression.
    template <typename T>
    const T& one_of(const std::vector<T>& v)
    {
        return v[pick(v.size())];
    }

    // '$' and '-' count because identifiers may contain them: "like" followed directly by "-5"
    // could be read as one word.
    static bool identifier_char(char c)
    {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '-';
    }

    // Appends a token, with a blank where two would otherwise run into one
    // word. Only used where the language allows blanks between tokens.
    void put(const std::string& token)
    {
        // Only the last character written matters, so a blank already there prevents a second one.
        // The emptiness test must come first, as back() on an empty string is undefined.
        if (!m_out.empty() && !token.empty() && identifier_char(m_out.back()) && identifier_char(token[0]))
            m_out += one_of<std::string>({" ", "\t"});
        m_out += token;
    }
    // Adds between 0 and max blanks, so callers cannot count on a separator from it.
    void blanks(size_t max = 2)
    {
        for (size_t n = pick(max + 1); n > 0; --n)
            m_out += chance(0.8) ? ' ' : '\t';
    }
    // Adds one or two blanks. It serves places where a separator is required and the next token is
    // appended directly instead of through put().
    void some_blanks()
    {
        m_out += ' ';
        blanks(1);
    }

    // One draw in four gives all upper case, one leaves the word as passed, and two mix the case
    // letter by letter. Characters without case, such as '@', stay as they are.
    std::string cased(const std::string& word)
    {
        std::string out = word;
        switch (pick(4)) {
            case 0:
                for (char& c : out)
                    c = char(std::toupper(static_cast<unsigned char>(c)));
                break;
            case 1:
                break;
            default:
                for (char& c : out)
                    c = char(chance(0.5) ? std::toupper(static_cast<unsigned char>(c))
                                         : std::tolower(static_cast<unsigned char>(c)));
        }
        return out;
    }

    // ---- Key paths

    static bool reserved(const std::string& identifier)
    {
        static const char* const words[] = {
            "true",     "false",      "null",     "nil",   "not",     "any",          "some",           "all",
            "none",     "subquery",   "and",      "or",    "in",      "between",      "contains",       "beginswith",
            "endswith", "like",       "sort",     "distinct", "limit", "include",     "asc",            "ascending",
            "desc",     "descending", "truepredicate", "falsepredicate"};
        std::string lower;
        for (char c : identifier)
            lower += char(std::tolower(static_cast<unsigned char>(c)));
        for (const char* w : words) {
            std::string word = w;
            // An identifier shorter than the word cannot compare equal, so the index at
            // word.size() is only read when a character exists there.
            if (lower.compare(0, word.size(), word) == 0 &&
                (lower.size() == word.size() || !(std::isalnum(static_cast<unsigned char>(lower[word.size()])) ||
                                                  lower[word.size()] == '_')))
                return true;
        }
        return false;
    }

    // Yields 1 to 6 characters, redrawing until the result is neither a keyword nor the start of
    // an argument such as "$1".
    std::string identifier()
    {
        static const std::string start = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_$";
        static const std::string rest = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_$-";
        for (;;) {
            std::string id(1, start[pick(start.size())]);
            for (size_t n = pick(6); n > 0; --n)
                id += rest[pick(rest.size())];
            // $ and a digit is an argument.
            if (id[0] == '$' && id.size() > 1 && std::isdigit(static_cast<unsigned char>(id[1])))
                continue;
            if (!reserved(id))
                return id;
        }
    }

    // The "@links" form brings its two identifiers along as one unit, so adding further segments
    // cannot split it.
    std::string segment()
    {
        if (chance(0.15))
            return cased("@links") + "." + identifier() + "." + identifier();
        return identifier();
    }

    std::string key_path()
    {
        std::string path;
        // Inside subquery bodies about half the paths start at a variable. Those of outer bodies
        // are eligible too, so nested subqueries can refer outwards.
        if (!m_variables.empty() && chance(0.5))
            path = m_variables[pick(m_variables.size())];
        else
            path = segment();
        for (size_t n = pick(3); n > 0; --n)
            path += "." + segment();
        return path;
    }

    // ---- Operands

    static void append_utf8(std::string& out, uint32_t cp)
    {
        if (cp < 0x80) {
            out += char(cp);
        }
        else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        }
        else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
        else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }

    std::string hex4()
    {
        static const std::string hex = "0123456789abcdefABCDEF";
        std::string out;
        for (int i = 0; i < 4; ++i)
            out += hex[pick(hex.size())];
        return out;
    }

    // Returns the text between the quotes with escapes left as written. The same string goes into
    // the query and the expected node, so the tree is expected to hold undecoded content.
    std::string string_content(char quote)
    {
        static const std::vector<std::string> escapes = {"\\\"", "\\'", "\\/", "\\0", "\\\\", "\\b",
                                                         "\\f",  "\\n", "\\r", "\\t"};
        std::string out;
        for (size_t n = pick(8); n > 0; --n) {
            switch (pick(7)) {
                case 0: {
                    char c = char(0x20 + pick(0x5F)); // printable ASCII
                    // A bare quote would end the literal early, and a bare backslash would form an
                    // escape with whatever follows. Such a draw adds nothing, so the content may
                    // come out shorter.
                    if (c != quote && c != '\\')
                        out += c;
                    break;
                }
                case 1:
                    // The other kind of quote needs no escape inside this literal.
                    out += quote == '"' ? '\'' : '"';
                    break;
                case 2:
                    out += one_of(escapes);
                    break;
                case 3:
                    // A run of \u escapes, surrogates and U+0000 included.
                    for (size_t k = 1 + pick(3); k > 0; --k)
                        out += "\\u" + hex4();
                    break;
                case 4:
                    append_utf8(out, uint32_t(0x80 + pick(0x800 - 0x80)));
                    break;
                case 5: {
                    uint32_t cp = uint32_t(0x800 + pick(0x10000 - 0x800));
                    // Surrogates have no valid UTF-8 form, so a draw in that range is skipped.
                    if (cp < 0xD800 || cp > 0xDFFF)
                        append_utf8(out, cp);
                    break;
                }
                default:
                    append_utf8(out, uint32_t(0x10000 + pick(0x110000 - 0x10000)));
            }
        }
        if (chance(0.1))
            out += "\x7F\xC2\x80"; // DEL and a C1 control are characters
        return out;
    }

    // Needs min <= max. The result may have leading zeros and is empty when min is 0 and the draw
    // gives no digits.
    std::string digits(size_t min, size_t max)
    {
        std::string out;
        for (size_t n = min + pick(max - min + 1); n > 0; --n)
            out += char('0' + pick(10));
        return out;
    }

    // Covers "7.", ".5", hexadecimal and plain integers. Both dotted forms ask for at least one
    // digit on one side, so a lone "." cannot arise. The sign is left to the callers.
    std::string number()
    {
        switch (pick(4)) {
            case 0:
                return digits(1, 3) + "." + digits(0, 2);
            case 1:
                return digits(0, 2) + "." + digits(1, 3);
            case 2: {
                static const std::string hex = "0123456789abcdefABCDEF";
                std::string out = chance(0.5) ? "0x" : "0X";
                for (size_t n = 1 + pick(4); n > 0; --n)
                    out += hex[pick(hex.size())];
                return out;
            }
            default:
                return digits(1, 6);
        }
    }

    std::string timestamp_part()
    {
        return (chance(0.2) ? "-" : "") + number();
    }

    // Writes one operand and returns the node expected for it. Values are kept as text, not
    // converted, so the node must be built from the very string that was written. The fourteenth
    // choice, a subquery, is open only below max_depth.
    Expression operand(int depth)
    {
        using T = Expression::Type;
        switch (pick(depth < max_depth ? 14 : 13)) {
            case 0:
            case 1: {
                char quote = pick(2) ? '"' : '\'';
                std::string content = string_content(quote);
                put(std::string(1, quote) + content + quote);
                return str(content);
            }
            case 2: {
                std::vector<std::string> parts = {timestamp_part(), timestamp_part()};
                put("T" + parts[0] + ":" + parts[1]);
                return ts(parts);
            }
            case 3: {
                std::vector<std::string> parts;
                for (int i = 0; i < 6; ++i)
                    parts.push_back(timestamp_part());
                // '@' and 'T' are interchangeable between date and time and leave no trace in the
                // node. A seventh part is optional, so the node holds six or seven parts.
                std::string text = parts[0] + "-" + parts[1] + "-" + parts[2] + (chance(0.5) ? "@" : "T") + parts[3] +
                                   ":" + parts[4] + ":" + parts[5];
                if (chance(0.5)) {
                    parts.push_back(timestamp_part());
                    text += ":" + parts.back();
                }
                put(text);
                return ts(parts);
            }
            case 4: {
                std::string text = (chance(0.3) ? "-" : "") + number();
                put(text);
                return num(text);
            }
            case 5: {
                // The node gets the digits without the "$": "$12" is expected as arg("12").
                std::string index = digits(1, 3);
                put("$" + index);
                return arg(index);
            }
            case 6: {
                static const std::vector<std::pair<std::string, T>> constants = {
                    {"true", T::True}, {"false", T::False}, {"null", T::Null}, {"nil", T::Null}};
                const auto& [word, type] = one_of(constants);
                // The node keeps the spelling with its random case, so the word is cased once and
                // then used for both text and node.
                std::string text = cased(word);
                put(text);
                return expr(type, text);
            }
            case 7: {
                static const std::string b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
                // The node holds the whole token, including the prefix and both quotes. The
                // characters between are drawn freely, with no regard to length or where '='
                // falls.
                std::string text = std::string(chance(0.5) ? "B" : "b") + "64\"";
                for (size_t n = pick(12); n > 0; --n)
                    text += b64[pick(b64.size())];
                text += "\"";
                put(text);
                return expr(T::Base64, text);
            }
            case 8: {
                // P.@min.S and its siblings
                static const std::vector<std::pair<std::string, KOp>> ops = {
                    {"min", KOp::Min}, {"max", KOp::Max}, {"sum", KOp::Sum}, {"avg", KOp::Avg}};
                const auto& [word, op] = one_of(ops);
                // Separate statements fix the order of the two draws, which one combined
                // expression would leave to the compiler.
                std::string prefix = key_path();
                std::string suffix = key_path();
                put(prefix + ".@" + cased(word) + "." + suffix);
                return kp(prefix, op, suffix);
            }
            case 9: {
                // [P.]@links.@count
                std::string prefix = chance(0.5) ? key_path() : std::string();
                // Without a prefix the leading dot must go too. "@links" is not part of the node's
                // path: "a.b.@links.@size" is expected as path "a.b" with BacklinkCount, and count
                // and size mean the same here.
                put((prefix.empty() ? "" : prefix + ".") + cased("@links") + ".@" + cased(chance(0.5) ? "count" : "size"));
                return kp(prefix, KOp::BacklinkCount);
            }
            case 10: {
                // P.@count, P.@size
                bool count = chance(0.5);
                // Unlike after "@links", the two words differ here: count gives Count, size gives
                // SizeString.
                std::string prefix = key_path();
                put(prefix + ".@" + cased(count ? "count" : "size"));
                return kp(prefix, count ? KOp::Count : KOp::SizeString);
            }
            case 11:
            case 12: {
                std::string path = key_path();
                put(path);
                return kp(path);
            }
            default:
                return subquery_operand(depth);
        }
    }

    Expression subquery_operand(int depth)
    {
        // The path is drawn before the subquery's own variable is pushed, so it can use outer
        // variables but not this one.
        std::string path = key_path();
        // An identifier cannot start with a digit, so the variable cannot be mistaken for an
        // argument like "$1".
        std::string variable = "$" + identifier();
        put(cased("subquery"));
        blanks();
        m_out += "(";
        blanks();
        m_out += path;
        blanks();
        m_out += ",";
        blanks();
        m_out += variable;
        blanks();
        m_out += ",";
        blanks();
        // The variable is visible only while the body is written. Leaving out the pop would let
        // later paths use it outside its subquery.
        m_variables.push_back(variable);
        Predicate body = chain(depth + 1, false);
        m_variables.pop_back();
        blanks();
        m_out += ")";
        blanks();
        m_out += ".@" + cased(chance(0.5) ? "count" : "size");
        // The body stays a group even when it has a single term; only query() unwraps. The choice
        // between count and size is not recorded.
        return subquery(path, variable, std::move(body));
    }

    // ---- Operators

    Predicate comparison(Expression lhs)
    {
        // takes_option marks operators that may be followed by "[c]"; word marks those spelled
        // with letters, whose case is varied.
        struct Spelling {
            const char* text;
            Op op;
            bool takes_option;
            bool word;
        };
        static const std::vector<Spelling> spellings = {
            {"==", Op::Equal, true, false},
            {"=", Op::Equal, true, false},
            {"!=", Op::NotEqual, true, false},
            {"<>", Op::NotEqual, true, false},
            {"<", Op::LessThan, false, false},
            {"<=", Op::LessThanOrEqual, false, false},
            {"=<", Op::LessThanOrEqual, false, false},
            {">", Op::GreaterThan, false, false},
            {">=", Op::GreaterThanOrEqual, false, false},
            {"=>", Op::GreaterThanOrEqual, false, false},
            {"in", Op::In, true, true},
            {"contains", Op::Contains, true, true},
            {"beginswith", Op::BeginsWith, true, true},
            {"endswith", Op::EndsWith, true, true},
            {"like", Op::Like, true, true},
        };
        const Spelling& s = one_of(spellings);
        blanks();
        // put() separates a word operator from a path before it but lets symbols touch it, so both
        // "a in" and "a==" can appear.
        put(s.word ? cased(s.text) : std::string(s.text));
        bool option = s.takes_option && chance(0.3);
        if (option) {
            blanks();
            m_out += chance(0.5) ? "[c]" : "[C]";
        }
        blanks();
        // The right side is left empty because its text must come after the operator. The caller
        // has already written the left operand, and must next call operand() and store the result
        // in comparison.rhs.
        return cmp(std::move(lhs), s.op, Expression(), option ? Predicate::Option::CaseInsensitive
                                                                : Predicate::Option::None);
    }

    // ---- Ordering clauses

    void ordering_clause()
    {
        // types and words are read with the same index, so their entries must stay in the same
        // order.
        static const OrderingClause::Type types[] = {OrderingClause::Type::Sort, OrderingClause::Type::Distinct,
                                                    OrderingClause::Type::Limit, OrderingClause::Type::Include};
        static const char* const words[] = {"sort", "distinct", "limit", "include"};
        size_t which = pick(4);
        OrderingClause clause;
        clause.type = types[which];
        put(cased(words[which]));
        blanks();
        m_out += "(";
        if (clause.type == OrderingClause::Type::Limit) {
            // The shift applies only to the random value, not to UINT64_MAX. Shifting by 0 to 63
            // bits spreads the limits over all magnitudes; a shift of 63 leaves 0 or 1.
            uint64_t value = chance(0.2) ? UINT64_MAX : std::uniform_int_distribution<uint64_t>()(m_rng) >> pick(64);
            clause.limit = size_t(value);
            blanks();
            // Up to two leading zeros are added, which must not change the value: "007" still
            // means 7.
            m_out += std::string(pick(3), '0') + std::to_string(value);
            blanks();
        }
        else {
            for (size_t n = 1 + pick(3), i = 0; i < n; ++i) {
                if (i > 0)
                    m_out += ",";
                blanks();
                std::string path = key_path();
                m_out += path;
                // Stays false for DISTINCT and INCLUDE, which write no direction.
                bool ascending = false;
                if (clause.type == OrderingClause::Type::Sort) {
                    // The direction word is appended directly, so without a sure blank it would
                    // merge with the path.
                    some_blanks();
                    static const std::vector<std::pair<std::string, bool>> directions = {
                        {"asc", true}, {"ascending", true}, {"desc", false}, {"descending", false}};
                    const auto& [word, up] = one_of(directions);
                    m_out += cased(word);
                    ascending = up;
                }
                blanks();
                clause.properties.push_back({path, "", ascending});
            }
        }
        m_out += ")";
        m_ordering.push_back(std::move(clause));
    }

    // ---- Predicates

    Predicate term(int depth, bool query_start)
    {
        bool negated = chance(0.2);
        // At the very start of a query no blank may stand before a negation.
        if (!(query_start && negated))
            blanks();
        if (negated) {
            put(chance(0.5) ? std::string("!") : cased("not"));
            blanks();
        }
        // A placeholder that every branch of the switch replaces.
        Predicate node(Predicate::Kind::True);
        switch (pick(depth < max_depth ? 6 : 5)) {
            case 0:
                put(cased("truepredicate"));
                node = truepred();
                break;
            case 1:
                put(cased("falsepredicate"));
                node = falsepred();
                break;
            case 2: {
                static const std::vector<std::pair<std::string, Q>> words = {
                    {"any", Q::Any}, {"some", Q::Any}, {"all", Q::All}, {"none", Q::None}};
                const auto& [word, quantifier] = one_of(words);
                put(cased(word));
                some_blanks();
                // The left side of a quantified comparison is always a plain key path, so it is
                // written here instead of through operand().
                std::string path = key_path();
                m_out += path;
                node = comparison(kp(path));
                node.comparison.rhs = operand(depth);
                node.comparison.quantifier = quantifier;
                break;
            }
            case 3:
            case 4: {
                Expression lhs = operand(depth);
                node = comparison(std::move(lhs));
                node.comparison.rhs = operand(depth);
                break;
            }
            default:
                put("(");
                blanks();
                // The group is kept as it comes back, so "(a)" stays an And with one child.
                node = chain(depth + 1, false);
                blanks();
                m_out += ")";
        }
        // Set after the switch, since the branches assign a whole new node and would wipe an
        // earlier flag. For parentheses it negates the whole group.
        node.negate = negated;
        blanks();
        // Clauses may follow any term, even in the middle of a chain, and several may follow one
        // another. They leave the term's node untouched.
        while (chance(0.15)) {
            blanks();
            ordering_clause();
            blanks();
        }
        return node;
    }

    // An AND/OR chain, as the group that holds it (neither unwrapped nor negated).
    Predicate chain(int depth, bool query_start)
    {
        std::vector<Predicate> terms;
        std::vector<bool> or_before; // the connective before each term after the first
        // Holds 1 to 5 terms at the top and 1 to 3 in nested chains, which keeps the text from
        // growing too fast.
        size_t n = 1 + pick(depth == 0 ? 5 : 3);
        for (size_t i = 0; i < n; ++i) {
            if (i > 0) {
                bool is_or = chance(0.5);
                or_before.push_back(is_or);
                blanks();
                if (chance(0.5))
                    m_out += is_or ? "||" : "&&";
                else
                    put(cased(is_or ? "or" : "and"));
                blanks();
            }
            // Only the very first term of the query falls under the rule about blanks before a
            // negation.
            terms.push_back(term(depth, query_start && i == 0));
        }
        return group_of(std::move(terms), or_before);
    }

    // AND binds more tightly than OR: the terms between two ORs form one And
    // (a lone term stands for itself). A run after an OR that starts with an
    // un-negated And node grows that node instead of wrapping it; the run
    // before the first OR is always wrapped.
    static Predicate group_of(std::vector<Predicate> terms, const std::vector<bool>& or_before)
    {
        bool any_or = false;
        for (bool b : or_before)
            any_or |= b;
        // With no OR the result is one And, even around a single term, and an And node at the
        // front is not grown: "(a) and b" gives And[And[a], b].
        if (!any_or)
            return all_of(std::move(terms));
        // Starts with one empty run to receive the first term. "a and b or c and d" has or_before
        // {false, true, false} and gives the runs {a, b} and {c, d}.
        std::vector<std::vector<Predicate>> runs(1);
        for (size_t i = 0; i < terms.size(); ++i) {
            if (i > 0 && or_before[i - 1])
                runs.emplace_back();
            runs.back().push_back(std::move(terms[i]));
        }
        std::vector<Predicate> children;
        for (size_t r = 0; r < runs.size(); ++r) {
            std::vector<Predicate>& run = runs[r];
            if (run.size() == 1) {
                children.push_back(std::move(run[0]));
            }
            else if (r > 0 && run[0].kind == Predicate::Kind::And && !run[0].negate) {
                // "x or (a and b) and c" gives Or[x, And[a, b, c]], while "(a and b) and c or x"
                // gives Or[And[And[a, b], c], x]. A negated head is wrapped instead, as growing it
                // would pull the later terms under its negation.
                Predicate head = std::move(run[0]);
                for (size_t i = 1; i < run.size(); ++i)
                    head.children.push_back(std::move(run[i]));
                children.push_back(std::move(head));
            }
            else {
                children.push_back(all_of(std::move(run)));
            }
        }
        // At least one OR was seen, so there are two or more children and query() has no
        // single-child Or to unwrap.
        return any_of(std::move(children));
    }
};

} // namespace tessel::test::parse_tree

#endif // TESSEL_TEST_PARSER_QUERY_GENERATOR_HPP
