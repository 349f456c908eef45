/*
 * Turns parse trees into text, so that a test compares an expected tree with a parsed one as two
 * strings, and walks a tree to check rules that hold whatever the query was. The dumps of
 * predicates and expressions call each other: a predicate dumps its two operands, and a subquery
 * operand dumps its body. The two check functions recurse in the same way and pass a depth along,
 * which ends the descent into a runaway tree. The builders take their parts by value and move them
 * in, so expected trees can be written as nested calls.
 */
#ifndef TESSEL_TEST_PARSER_PARSE_TREE_HPP
#define TESSEL_TEST_PARSER_PARSE_TREE_HPP

// Test helpers for parse trees: a dump that shows every field, builders for
// expected trees, and a check of what every parsed tree guarantees.

#include <tessel/parser/parser.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tessel::test::parse_tree {

using parser::Expression;
using parser::OrderingClause;
using parser::OrderingClauses;
using parser::Predicate;
using Op = Predicate::Operator;
using Q = Predicate::Quantifier;
using KOp = Expression::KeyPathOp;

// Works on bytes, not characters: everything outside printable ASCII, and also the quote and the
// backslash, becomes \xNN, so the two bytes C3 A9 print as \xC3\xA9. As the backslash is itself
// escaped, different strings never print alike.
inline std::string quoted(const std::string& s)
{
    std::string out = "\"";
    // Unsigned, because a negative char would reach the %02X below sign-extended and print more
    // than two digits.
    for (unsigned char c : s) {
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
            // Room for the backslash, the x, two digits and the closing NUL.
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
        else {
            out += char(c);
        }
    }
    return out + "\"";
}

// Declared ahead because the dump of an expression needs it for a subquery's body.
std::string dump(const Predicate& p);

// Every field, in order, so that two dumps are equal exactly when the values
// are equal field by field (a shared subquery compares by its content).
inline std::string dump(const Expression& e)
{
    std::string out = "{" + std::to_string(int(e.type)) + "," + std::to_string(int(e.key_path_op)) + "," + quoted(e.text);
    out += ",[";
    for (size_t i = 0; i < e.time_inputs.size(); ++i)
        out += (i ? "," : "") + quoted(e.time_inputs[i]);
    out += "]," + quoted(e.suffix_path) + "," + quoted(e.subquery_path) + "," + quoted(e.subquery_var) + ",";
    // The dash marks a missing subquery; the dump of a body starts with a kind label, so the two
    // cannot be confused.
    out += e.subquery ? dump(*e.subquery) : std::string("-");
    return out + "}";
}

inline std::string dump(const Predicate& p)
{
    static const char* const kinds[] = {"Cmp", "Or", "And", "True", "False"};
    int k = int(p.kind);
    // Labels are picked by the number of the kind, and a number outside the table prints as itself
    // instead of reading past the end.
    std::string out = (k >= 0 && k < 5) ? kinds[k] : "Kind" + std::to_string(k);
    if (p.negate)
        out += "!";
    const Predicate::Comparison& c = p.comparison;
    // A group or a constant should carry an untouched comparison. It is printed as soon as any
    // field differs from the default, so a leftover operand shows up as a difference between
    // dumps.
    bool default_comparison = c.op == Op::None && c.option == Predicate::Option::None &&
                              c.quantifier == Q::NoQuantifier && dump(c.lhs) == dump(Expression()) &&
                              dump(c.rhs) == dump(Expression());
    if (p.kind == Predicate::Kind::Comparison || !default_comparison) {
        out += "(op" + std::to_string(int(c.op)) + " opt" + std::to_string(int(c.option)) + " q" +
               std::to_string(int(c.quantifier)) + " " + dump(c.lhs) + " " + dump(c.rhs) + ")";
    }
    // Groups print their brackets even when empty, so an And without children reads "And[]". Other
    // kinds print them only if they hold children.
    if (p.kind == Predicate::Kind::And || p.kind == Predicate::Kind::Or || !p.children.empty()) {
        out += "[";
        for (size_t i = 0; i < p.children.size(); ++i)
            out += (i ? ", " : "") + dump(p.children[i]);
        out += "]";
    }
    return out;
}

inline std::string dump(const OrderingClauses& clauses)
{
    std::string out;
    for (const OrderingClause& c : clauses) {
        out += "<" + std::to_string(int(c.type));
        // The limit counts only for a Limit clause; on other types its value does not enter the
        // dump.
        if (c.type == OrderingClause::Type::Limit)
            out += " limit=" + std::to_string(c.limit);
        for (const auto& p : c.properties)
            out += " " + quoted(p.key_path) + "/" + quoted(p.second_text) + (p.ascending ? "/asc" : "/desc");
        out += ">";
    }
    return out;
}

// ---- Builders of expected trees

inline Expression expr(Expression::Type type, std::string text)
{
    return Expression(type, std::move(text));
}
inline Expression num(std::string t)
{
    return expr(Expression::Type::Number, std::move(t));
}
inline Expression str(std::string t)
{
    return expr(Expression::Type::String, std::move(t));
}
// Keeps the three parts of a path apart: kp("dogs", KOp::Min, "price") has the text "dogs" and the
// suffix path "price". Min, Max, Avg and Sum need a suffix to satisfy check_expression, the other
// operators must have none.
inline Expression kp(std::string t, KOp op = KOp::None, std::string suffix = {})
{
    Expression e = expr(Expression::Type::KeyPath, std::move(t));
    e.key_path_op = op;
    e.suffix_path = std::move(suffix);
    return e;
}
inline Expression arg(std::string digits)
{
    return expr(Expression::Type::Argument, std::move(digits));
}
// The parts go to time_inputs and the text stays empty; check_expression accepts 2, 6 or 7 parts.
inline Expression ts(std::vector<std::string> parts)
{
    Expression e = expr(Expression::Type::Timestamp, {});
    e.time_inputs = std::move(parts);
    return e;
}
// A parsed body is always a group that is not negated, so even a single comparison has to be
// wrapped in all_of or any_of to match. Copies of the expression share one body.
inline Expression subquery(std::string path, std::string var, Predicate body)
{
    Expression e = expr(Expression::Type::SubQuery, {});
    e.subquery_path = std::move(path);
    e.subquery_var = std::move(var);
    e.subquery = std::make_shared<Predicate>(std::move(body));
    return e;
}

inline Predicate cmp(Expression lhs, Op op, Expression rhs, Predicate::Option option = Predicate::Option::None,
                     Q quantifier = Q::NoQuantifier)
{
    Predicate p(Predicate::Kind::Comparison);
    p.comparison.op = op;
    p.comparison.option = option;
    p.comparison.lhs = std::move(lhs);
    p.comparison.rhs = std::move(rhs);
    p.comparison.quantifier = quantifier;
    return p;
}
// Like quantified below, this changes the comparison's fields and so belongs on a Comparison. On a
// group it would make dump print the otherwise hidden comparison. neg, in contrast, fits every
// kind.
inline Predicate ci(Predicate p)
{
    p.comparison.option = Predicate::Option::CaseInsensitive;
    return p;
}
inline Predicate quantified(Q q, Predicate p)
{
    p.comparison.quantifier = q;
    return p;
}
inline Predicate neg(Predicate p)
{
    p.negate = true;
    return p;
}
inline Predicate group(Predicate::Kind kind, std::vector<Predicate> children)
{
    Predicate p(kind);
    p.children = std::move(children);
    return p;
}
inline Predicate all_of(std::vector<Predicate> children)
{
    return group(Predicate::Kind::And, std::move(children));
}
inline Predicate any_of(std::vector<Predicate> children)
{
    return group(Predicate::Kind::Or, std::move(children));
}
inline Predicate truepred()
{
    return Predicate(Predicate::Kind::True);
}
inline Predicate falsepred()
{
    return Predicate(Predicate::Kind::False);
}
// a == 1 style comparison of a key path with a number, the commonest leaf.
inline Predicate eq(std::string path, std::string number)
{
    return cmp(kp(std::move(path)), Op::Equal, num(std::move(number)));
}

// ---- What every parsed tree guarantees

// `lenient` admits the trees of text where a quantifier word (any, some, all,
// none) is followed by a word operator: there a failed quantified form leaves
// comparisons without an operator or right side, and may put a quantifier on
// a comparison whose left side is no key path.
inline void check_expression(const Expression& e, bool lenient, int depth = 0);

// An ASSERT here returns from this call alone, so after a fatal failure in a child the loop still
// goes on to its siblings. Callers that want to stop must ask gtest whether a failure happened.
inline void check_predicate(const Predicate& p, bool lenient, int depth = 0)
{
    // Depth grows by one for each step into a group's child or a subquery's body; the operands of
    // a comparison stay at its own depth.
    ASSERT_LT(depth, 2000) << "tree deeper than the nesting cap allows";
    const Predicate::Comparison& c = p.comparison;
    switch (p.kind) {
        case Predicate::Kind::Comparison: {
            EXPECT_TRUE(p.children.empty()) << dump(p);
            EXPECT_NE(Expression::Type::None, c.lhs.type) << dump(p);
            if (!lenient) {
                EXPECT_NE(Op::None, c.op) << dump(p);
                EXPECT_NE(Expression::Type::None, c.rhs.type) << dump(p);
                // A quantifier ranges over a plain key path, so neither a literal nor a path with
                // an operator such as @count may stand on the left.
                if (c.quantifier != Q::NoQuantifier) {
                    EXPECT_EQ(Expression::Type::KeyPath, c.lhs.type) << dump(p);
                    EXPECT_EQ(KOp::None, c.lhs.key_path_op) << dump(p);
                }
            }
            // The option for ignoring case is valid only after the operators that can compare
            // strings, not after an ordering such as a less-than.
            if (c.option == Predicate::Option::CaseInsensitive) {
                static const Op allowed[] = {Op::Equal,      Op::NotEqual, Op::In,  Op::BeginsWith,
                                             Op::EndsWith,   Op::Contains, Op::Like};
                bool ok = false;
                for (Op a : allowed)
                    ok |= c.op == a;
                EXPECT_TRUE(ok) << "[c] after operator " << int(c.op) << ": " << dump(p);
            }
            EXPECT_GE(int(c.op), 0);
            EXPECT_LE(int(c.op), 11);
            EXPECT_GE(int(c.quantifier), 0);
            EXPECT_LE(int(c.quantifier), 3);
            check_expression(c.lhs, lenient, depth);
            // A missing right side was already reported above in strict mode and is allowed in
            // lenient mode, so it must not reach check_expression, which rejects it by its type.
            if (c.rhs.type != Expression::Type::None)
                check_expression(c.rhs, lenient, depth);
            break;
        }
        case Predicate::Kind::And:
        case Predicate::Kind::Or:
            EXPECT_FALSE(p.children.empty()) << dump(p);
            for (const Predicate& child : p.children)
                check_predicate(child, lenient, depth + 1);
            // Groups run on into the checks below because they too must leave their comparison
            // empty. The kind is tested again there, as only True and False must be without
            // children.
            [[fallthrough]];
        case Predicate::Kind::True:
        case Predicate::Kind::False:
            EXPECT_EQ(Op::None, c.op);
            EXPECT_EQ(Expression::Type::None, c.lhs.type);
            EXPECT_EQ(Expression::Type::None, c.rhs.type);
            if (p.kind == Predicate::Kind::True || p.kind == Predicate::Kind::False) {
                EXPECT_TRUE(p.children.empty());
            }
            break;
        default:
            ADD_FAILURE() << "unknown kind " << int(p.kind);
    }
}

// The default for depth stands in the declaration above and may not be repeated here.
inline void check_expression(const Expression& e, bool lenient, int depth)
{
    using T = Expression::Type;
    ASSERT_GE(int(e.type), 1);
    ASSERT_LE(int(e.type), 10);
    if (e.type != T::KeyPath) {
        EXPECT_EQ(KOp::None, e.key_path_op) << dump(e);
    }
    if (e.type == T::Timestamp) {
        size_t n = e.time_inputs.size();
        EXPECT_TRUE(n == 2 || n == 6 || n == 7) << dump(e);
        EXPECT_TRUE(e.text.empty());
    }
    else {
        EXPECT_TRUE(e.time_inputs.empty()) << dump(e);
    }
    if (e.type == T::SubQuery) {
        // Fatal, since the lines below follow the pointer.
        ASSERT_TRUE(e.subquery) << dump(e);
        EXPECT_TRUE(e.subquery->kind == Predicate::Kind::And || e.subquery->kind == Predicate::Kind::Or);
        EXPECT_FALSE(e.subquery->negate);
        EXPECT_FALSE(e.subquery_path.empty());
        // at throws std::out_of_range for an empty name instead of reading a character that is not
        // there.
        EXPECT_EQ('$', e.subquery_var.at(0));
        EXPECT_TRUE(e.text.empty());
        check_predicate(*e.subquery, lenient, depth + 1);
    }
    else {
        EXPECT_FALSE(e.subquery) << dump(e);
        EXPECT_TRUE(e.subquery_path.empty() && e.subquery_var.empty()) << dump(e);
    }
    switch (e.key_path_op) {
        case KOp::None:
            EXPECT_TRUE(e.suffix_path.empty()) << dump(e);
            // Text may be empty for a string, whose literal can be '', and for timestamps and
            // subqueries, which keep their content in other fields.
            if (e.type != T::String && e.type != T::Timestamp && e.type != T::SubQuery) {
                EXPECT_FALSE(e.text.empty()) << dump(e);
            }
            break;
        case KOp::Min:
        case KOp::Max:
        case KOp::Avg:
        case KOp::Sum:
            EXPECT_FALSE(e.text.empty()) << dump(e);
            EXPECT_FALSE(e.suffix_path.empty()) << dump(e);
            break;
        case KOp::Count:
        case KOp::SizeString:
            EXPECT_FALSE(e.text.empty()) << dump(e);
            EXPECT_TRUE(e.suffix_path.empty()) << dump(e);
            break;
        // The text is left unchecked because it may be empty: in "@links.@count" nothing stands
        // before the links.
        case KOp::BacklinkCount:
            EXPECT_TRUE(e.suffix_path.empty()) << dump(e);
            break;
        default:
            ADD_FAILURE() << "the parser never makes key path operator " << int(e.key_path_op);
    }
}

} // namespace tessel::test::parse_tree

#endif // TESSEL_TEST_PARSER_PARSE_TREE_HPP
