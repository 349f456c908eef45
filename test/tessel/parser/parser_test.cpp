/*
 * Runs query texts through parse_query and compares the result with a tree built by hand from
 * helpers such as cmp, eq, all_of and subquery. Both trees are turned into text by dump() first,
 * so a difference shows only if dump prints it. The ParseTree tests treat the tree as a value: its
 * defaults, copies, moves and its life after the query text is gone. The Parser tests are mostly
 * tables handed to expect_parses, which also insists on an empty ordering list, so texts with
 * SORT, DISTINCT, LIMIT or INCLUDE have a loop of their own.
 */
#include <tessel/parser/parser.hpp>
#include <tessel/parser/syntax_error.hpp>

#include "parse_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace tessel::parser;
using namespace tessel::test::parse_tree;

namespace {

using Kind = Predicate::Kind;
using Type = Expression::Type;
using CType = OrderingClause::Type;

// The builder's dispatch tables are written against these numbers.
static_assert(int(Kind::Comparison) == 0 && int(Kind::Or) == 1 && int(Kind::And) == 2 && int(Kind::True) == 3 &&
              int(Kind::False) == 4);
// An enumerator put in the middle moves the ones behind it and stops the build here: a new value
// straight after Equal would turn NotEqual from 2 into 3.
static_assert(int(Op::None) == 0 && int(Op::Equal) == 1 && int(Op::NotEqual) == 2 && int(Op::LessThan) == 3 &&
              int(Op::LessThanOrEqual) == 4 && int(Op::GreaterThan) == 5 && int(Op::GreaterThanOrEqual) == 6 &&
              int(Op::BeginsWith) == 7 && int(Op::EndsWith) == 8 && int(Op::Contains) == 9 && int(Op::Like) == 10 &&
              int(Op::In) == 11);
static_assert(int(Predicate::Option::CaseInsensitive) == 1);
// None is the NONE quantifier a query can write, number 3; the absence of a quantifier is
// NoQuantifier, number 0. Mixing up the two would still compile.
static_assert(int(Q::NoQuantifier) == 0 && int(Q::Any) == 1 && int(Q::All) == 2 && int(Q::None) == 3);
static_assert(int(Type::None) == 0 && int(Type::Number) == 1 && int(Type::String) == 2 && int(Type::KeyPath) == 3 &&
              int(Type::Argument) == 4 && int(Type::True) == 5 && int(Type::False) == 6 && int(Type::Null) == 7 &&
              int(Type::Timestamp) == 8 && int(Type::Base64) == 9 && int(Type::SubQuery) == 10);
static_assert(int(KOp::None) == 0 && int(KOp::Min) == 1 && int(KOp::Max) == 2 && int(KOp::Avg) == 3 &&
              int(KOp::Sum) == 4 && int(KOp::Count) == 5 && int(KOp::SizeString) == 6 && int(KOp::SizeBinary) == 7 &&
              int(KOp::BacklinkCount) == 8);
static_assert(int(CType::Sort) == 0 && int(CType::Distinct) == 1 && int(CType::Limit) == 2 &&
              int(CType::Include) == 3);

struct Case {
    std::string query;
    Predicate expected;
};

// Checks a table row by row, with the query as the trace label. An exception is turned into a
// failure of its row; without the try it would leave the loop and the remaining rows would go
// unchecked.
void expect_parses(const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        try {
            ParsedQuery parsed = parse_query(c.query);
            EXPECT_EQ(dump(c.expected), dump(parsed.predicate));
            EXPECT_TRUE(parsed.ordering.empty()) << dump(parsed.ordering);
            // The flag is false for these tables; the one tree checked with true holds a
            // comparison whose right side was never filled.
            check_predicate(parsed.predicate, false);
        }
        catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// a == <operand>
Predicate a_is(Expression rhs)
{
    return cmp(kp("a"), Op::Equal, std::move(rhs));
}

// Builds an expected clause. Each pair is a key path and its ascending flag. Sort rows set the
// flag either way, Distinct and Include rows pass false, the default of OrderingProperty, and a
// limit is given for Limit rows only.
OrderingClause clause(CType type, std::vector<std::pair<std::string, bool>> properties, size_t limit = 0)
{
    OrderingClause c;
    c.type = type;
    c.limit = limit;
    // The whole path goes into the first text, even one with dots such as a.b or
    // @links.Person.dogs; the second text is expected to stay empty.
    for (auto& [path, ascending] : properties)
        c.properties.push_back({path, "", ascending});
    return c;
}

} // namespace

// Expected trees are built by filling in just what a query sets, so they rely on these defaults.
// The dangling comparison further down leaves its operator and right side as constructed.
TEST(ParseTree, DefaultsAreEmpty)
{
    EXPECT_EQ("{0,0,\"\",[],\"\",\"\",\"\",-}", dump(Expression()));
    Predicate::Comparison c;
    EXPECT_EQ(Op::None, c.op);
    EXPECT_EQ(Predicate::Option::None, c.option);
    EXPECT_EQ(Q::NoQuantifier, c.quantifier);
    Predicate p(Kind::Or, true);
    EXPECT_EQ("Or![]", dump(p));
    EXPECT_EQ("And[]", dump(ParsedQuery().predicate));
    OrderingProperty property;
    EXPECT_FALSE(property.ascending);
    EXPECT_TRUE(property.key_path.empty() && property.second_text.empty());
}

TEST(ParseTree, CopiesAreDeepButShareTheSubquery)
{
    // The AND makes two children, the subquery comparison at 0 and b == 2 at 1, and SORT adds
    // ordering[0]. The edits below index into exactly this shape.
    ParsedQuery parsed = parse_query("SUBQUERY(items, $x, $x.a == 1).@count > 0 AND b == 2 SORT(c ASC)");
    ParsedQuery copy = parsed;
    EXPECT_EQ(dump(parsed.predicate), dump(copy.predicate));
    EXPECT_EQ(dump(parsed.ordering), dump(copy.ordering));

    // Children and clauses are copied element by element.
    copy.predicate.children[1].comparison.lhs.text = "changed";
    copy.ordering[0].properties[0].key_path = "changed";
    EXPECT_EQ("b", parsed.predicate.children[1].comparison.lhs.text);
    EXPECT_EQ("c", parsed.ordering[0].properties[0].key_path);

    // The subquery condition is one object, shared by every copy.
    const Expression& original = parsed.predicate.children[0].comparison.lhs;
    // Both names are references on purpose: copying the operands would add owners and raise the
    // counts of 2 and 3 checked below.
    const Expression& copied = copy.predicate.children[0].comparison.lhs;
    ASSERT_TRUE(original.subquery);
    EXPECT_EQ(original.subquery.get(), copied.subquery.get());
    EXPECT_EQ(2, original.subquery.use_count());
    // Copying a single node out of the tree shares the condition just as copying the whole query
    // does, which makes three owners.
    Predicate node = copy.predicate.children[0];
    EXPECT_EQ(original.subquery, node.comparison.lhs.subquery);
    EXPECT_EQ(3, original.subquery.use_count());
}

// What a caller copies out of a parsed query is its own: it reads the same
// values once the query, and the text it came from, are gone.
TEST(ParseTree, CopiedPredicateOutlivesItsQuery)
{
    // At 300 characters the text can't fit in the buffer inside a std::string, so it lives on the
    // heap, and a copy that merely pointed at it would be left with freed memory.
    const std::string long_text(300, 'q');
    Predicate kept(Kind::True);
    Predicate::Comparison second;
    Expression counted;
    {
        auto text = std::make_unique<std::string>("alpha == 1 AND beta == '" + long_text +
                                                  "' AND gamma > 3 AND SUBQUERY(items, $x, $x.a == 1).@count > 0");
        auto parsed = std::make_unique<ParsedQuery>(parse_query(*text));
        kept = parsed->predicate;
        second = parsed->predicate.children[1].comparison;
        counted = parsed->predicate.children[3].comparison.lhs;
        // Overwriting the text while the query is still alive turns any view into it into a run of
        // #, which the dumps below would show.
        std::fill(text->begin(), text->end(), '#');
    }
    const Predicate expected =
        all_of({eq("alpha", "1"), cmp(kp("beta"), Op::Equal, str(long_text)), cmp(kp("gamma"), Op::GreaterThan, num("3")),
                cmp(subquery("items", "$x", all_of({eq("$x.a", "1")})), Op::GreaterThan, num("0"))});
    EXPECT_EQ(dump(expected), dump(kept));
    EXPECT_EQ(long_text, second.rhs.text);
    EXPECT_EQ("beta", second.lhs.text);
    EXPECT_EQ(dump(expected.children[3].comparison.lhs), dump(counted));
    // The operand copied on its own and the kept predicate share the condition.
    EXPECT_EQ(2, counted.subquery.use_count());
}

TEST(ParseTree, SubqueryOutlivesTheExpressionItCameFrom)
{
    Expression copy;
    std::string expected;
    {
        // A query with a single condition has the comparison itself as its root, so lhs is reached
        // without going through children. The temporary query is gone when the statement ends,
        // which leaves source as the owner of the condition.
        auto source = std::make_unique<Expression>(
            parse_query("SUBQUERY(items, $x, $x.a == 1 OR $x.b == 2).@count > 0").predicate.comparison.lhs);
        expected = dump(*source);
        copy = *source;
    }
    // ASSERT rather than EXPECT, because a lost subquery would give a count of 0 and the last
    // check dereferences the pointer.
    ASSERT_EQ(1, copy.subquery.use_count());
    EXPECT_EQ(expected, dump(copy));
    // The OR is the root of the condition itself, with no And around it. A body with one plain
    // condition, by contrast, is kept as an And with one child.
    EXPECT_EQ(Kind::Or, copy.subquery->kind);
}

// The tree keeps its own copies of the texts: the caller's may go at once.
TEST(ParseTree, TextsOutliveTheQueryText)
{
    auto text = std::make_unique<std::string>("name == 'x' AND items.@min.price > T1:2 AND items.@count > $0 AND "
                                              "SUBQUERY(items, $x, $x.a == 1).@count > 0 AND d == 2017-12-07@14:30:00");
    ParsedQuery parsed = parse_query(*text);
    std::string before = dump(parsed.predicate);
    // Filling before freeing matters: a released block may keep its old bytes, so a stray view
    // could still read the right text if the memory were just freed.
    std::fill(text->begin(), text->end(), '#');
    text.reset();
    EXPECT_EQ(before, dump(parsed.predicate));
    // The comparison with a hand-built tree rules out that both dumps are equally wrong. T1:2
    // gives the parts 1 and 2, the dated form gives six parts, and $0 gives the digit 0.
    EXPECT_EQ(dump(all_of({cmp(kp("name"), Op::Equal, str("x")),
                           cmp(kp("items", KOp::Min, "price"), Op::GreaterThan, ts({"1", "2"})),
                           cmp(kp("items", KOp::Count), Op::GreaterThan, arg("0")),
                           cmp(subquery("items", "$x", all_of({eq("$x.a", "1")})), Op::GreaterThan, num("0")),
                           cmp(kp("d"), Op::Equal, ts({"2017", "12", "07", "14", "30", "00"}))})),
              before);
}

TEST(ParseTree, MovesLeaveTheSourceEmpty)
{
    // The AND gives the root two children and LIMIT(1) gives the ordering list an entry, so both
    // have something to lose in the move.
    ParsedQuery parsed = parse_query("SUBQUERY(items, $x, $x.a == 1).@count > 0 AND b == 2 LIMIT(1)");
    std::string before = dump(parsed.predicate);
    ParsedQuery moved = std::move(parsed);
    EXPECT_EQ(before, dump(moved.predicate));
    EXPECT_TRUE(parsed.predicate.children.empty());
    EXPECT_TRUE(parsed.ordering.empty());

    Expression e = moved.predicate.children[0].comparison.lhs;
    Expression taken = std::move(e);
    EXPECT_FALSE(e.subquery);
    // The standard leaves the value of a moved-from std::string unspecified, so empty texts aren't
    // a given and are checked on their own.
    EXPECT_TRUE(e.subquery_path.empty() && e.subquery_var.empty());
    EXPECT_TRUE(taken.subquery);
}

TEST(Parser, Operands)
{
    using E = Expression::Type;
    // Several rows tell look-alikes apart. T5:3 is a timestamp but T5 a key path, $0 an argument
    // but $x a key path. In a dated timestamp the dash after a number is the separator and a
    // second one the sign, so -1-2--3@-4:5:6 gives -1, 2, -3, -4, 5, 6.
    expect_parses({
        // Numbers, as written.
        {"a == 1", a_is(num("1"))},
        {"a == -5", a_is(num("-5"))},
        {"a == .5", a_is(num(".5"))},
        {"a == -.5", a_is(num("-.5"))},
        {"a == 5.", a_is(num("5."))},
        {"a == 12.50", a_is(num("12.50"))},
        {"a == 0x1f", a_is(num("0x1f"))},
        {"a == -0X1F", a_is(num("-0X1F"))},
        {"-1 == a", cmp(num("-1"), Op::Equal, kp("a"))},
        // Strings: the bytes between the quotes, escapes as written.
        {"a == \"x y\"", a_is(str("x y"))},
        {"a == 'x y'", a_is(str("x y"))},
        {"a == \"\"", a_is(str(""))},
        {"a == ''", a_is(str(""))},
        {"a == \"it's\"", a_is(str("it's"))},
        {"a == 'say \"hi\"'", a_is(str("say \"hi\""))},
        {R"(a == "\"\'\/\0\\\b\f\n\r\t")", a_is(str(R"(\"\'\/\0\\\b\f\n\r\t)"))},
        {R"(a == '\'')", a_is(str(R"(\')"))},
        {R"(a == "\u00e9")", a_is(str(R"(\u00e9)"))},
        {R"(a == "\uD83D")", a_is(str(R"(\uD83D)"))},
        {R"(a == "\u0041\u00E9\n\u0000")", a_is(str(R"(\u0041\u00E9\n\u0000)"))},
        {"a == \"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\xC2\x85\xF4\x8F\xBF\xBF\"",
         a_is(str("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\xC2\x85\xF4\x8F\xBF\xBF"))},
        // Arguments: the digits.
        {"a == $0", a_is(arg("0"))},
        {"a == $12", a_is(arg("12"))},
        // Constants keep their case; a longer word is a key path.
        {"a == true", a_is(expr(E::True, "true"))},
        {"a == TRUE", a_is(expr(E::True, "TRUE"))},
        {"a == True", a_is(expr(E::True, "True"))},
        {"a == false", a_is(expr(E::False, "false"))},
        {"a == FaLsE", a_is(expr(E::False, "FaLsE"))},
        {"a == null", a_is(expr(E::Null, "null"))},
        {"a == Null", a_is(expr(E::Null, "Null"))},
        {"a == NIL", a_is(expr(E::Null, "NIL"))},
        {"a == truex", a_is(kp("truex"))},
        {"a == true_1", a_is(kp("true_1"))},
        {"a == nullable", a_is(kp("nullable"))},
        {"a == nil5", a_is(kp("nil5"))},
        // Base64: the whole literal.
        {"a == B64\"SGVsbG8=\"", a_is(expr(E::Base64, "B64\"SGVsbG8=\""))},
        {"a == b64\"\"", a_is(expr(E::Base64, "b64\"\""))},
        {"a == B64\"a=b+/\"", a_is(expr(E::Base64, "B64\"a=b+/\""))},
        {"a == b64", a_is(kp("b64"))},
        // Timestamps: the texts of the parts.
        {"a == T1500000000:0", a_is(ts({"1500000000", "0"}))},
        {"a == T-5:-300", a_is(ts({"-5", "-300"}))},
        {"a == T10:-3", a_is(ts({"10", "-3"}))},
        {"a == T1.5:0x10", a_is(ts({"1.5", "0x10"}))},
        {"a == 2017-12-07@14:30:00", a_is(ts({"2017", "12", "07", "14", "30", "00"}))},
        {"a == 2017-12-07@14:30:00:5", a_is(ts({"2017", "12", "07", "14", "30", "00", "5"}))},
        {"a == 2017-12-07T14:30:00:123", a_is(ts({"2017", "12", "07", "14", "30", "00", "123"}))},
        {"a == -1-2--3@-4:5:6", a_is(ts({"-1", "2", "-3", "-4", "5", "6"}))},
        {"T5:3 == a", cmp(ts({"5", "3"}), Op::Equal, kp("a"))},
        {"T5 == a", cmp(kp("T5"), Op::Equal, kp("a"))},
        {"t5 == a", cmp(kp("t5"), Op::Equal, kp("a"))},
        // Key paths, as written.
        {"owner.name == 1", eq("owner.name", "1")},
        {"first-name == 1", eq("first-name", "1")},
        {"a.b-c == 1", eq("a.b-c", "1")},
        {"@links.Person.dogs.age == 1", eq("@links.Person.dogs.age", "1")},
        {"x.@LINKS.Person.dogs == 1", eq("x.@LINKS.Person.dogs", "1")},
        {"$x.price == 1", eq("$x.price", "1")},
        {"_a$b == $x", cmp(kp("_a$b"), Op::Equal, kp("$x"))},
        {"$x.name == $0", cmp(kp("$x.name"), Op::Equal, arg("0"))},
    });
}

// Different spellings fold into one operator: = and ==, != and <>, <= and =<, >= and =>. Word
// operators are matched without regard to case.
TEST(Parser, Operators)
{
    Predicate::Option C = Predicate::Option::CaseInsensitive;
    // In a<-1 the operator is just < and the minus goes to the number, giving -1 as the right
    // operand. The [c] suffix is an option beside the operator, so ==[c] is Equal plus
    // CaseInsensitive.
    expect_parses({
        {"a == 1", eq("a", "1")},
        {"a = 1", eq("a", "1")},
        {"a==1", eq("a", "1")},
        {"a != 1", cmp(kp("a"), Op::NotEqual, num("1"))},
        {"a <> 1", cmp(kp("a"), Op::NotEqual, num("1"))},
        {"a < 1", cmp(kp("a"), Op::LessThan, num("1"))},
        {"a <= 1", cmp(kp("a"), Op::LessThanOrEqual, num("1"))},
        {"a =< 5", cmp(kp("a"), Op::LessThanOrEqual, num("5"))},
        {"a > 1", cmp(kp("a"), Op::GreaterThan, num("1"))},
        {"a >= 1", cmp(kp("a"), Op::GreaterThanOrEqual, num("1"))},
        {"a => 5", cmp(kp("a"), Op::GreaterThanOrEqual, num("5"))},
        {"a<-1", cmp(kp("a"), Op::LessThan, num("-1"))},
        {"a IN $0", cmp(kp("a"), Op::In, arg("0"))},
        {"a in $0", cmp(kp("a"), Op::In, arg("0"))},
        {"a BEGINSWITH 'x'", cmp(kp("a"), Op::BeginsWith, str("x"))},
        {"a endswith 'x'", cmp(kp("a"), Op::EndsWith, str("x"))},
        {"a Contains 'x'", cmp(kp("a"), Op::Contains, str("x"))},
        {"a LIKE 'x*'", cmp(kp("a"), Op::Like, str("x*"))},
        {"a CONTAINS'x'", cmp(kp("a"), Op::Contains, str("x"))},
        // [c] with and without blanks before it, after the operators that take it.
        {"name ==[c] 'x'", cmp(kp("name"), Op::Equal, str("x"), C)},
        {"name == [c] 'x'", cmp(kp("name"), Op::Equal, str("x"), C)},
        {"name =[C]'x'", cmp(kp("name"), Op::Equal, str("x"), C)},
        {"name !=[c] 'x'", cmp(kp("name"), Op::NotEqual, str("x"), C)},
        {"name <> [c] 'x'", cmp(kp("name"), Op::NotEqual, str("x"), C)},
        {"name IN[c] $0", cmp(kp("name"), Op::In, arg("0"), C)},
        {"x contains[C] 'y'", cmp(kp("x"), Op::Contains, str("y"), C)},
        {"x BEGINSWITH [c] 'y'", cmp(kp("x"), Op::BeginsWith, str("y"), C)},
        {"x ENDSWITH\t[c]\t'y'", cmp(kp("x"), Op::EndsWith, str("y"), C)},
        {"x LIKE[c]'y'", cmp(kp("x"), Op::Like, str("y"), C)},
    });
}

// Written parentheses stay in the tree as a group, even around one condition. So a == 1 is a bare
// comparison, (a == 1) is And[a == 1] and ((a == 1)) is And[And[a == 1]]. A NOT marks the node
// that follows it, be it a comparison or a group.
TEST(Parser, PredicatesAndPrecedence)
{
    // In a = 1 OR b = 2 AND c = 3 OR d = 4 the AND binds b and c into a group of their own and the
    // next OR goes on with the outer one, giving Or[a, And[b, c], d]. Extending a written (b = 2)
    // by AND c = 3 keeps its meaning, but doing so to NOT (b = 2) would put c under the negation,
    // so that one gets a new And around it.
    expect_parses({
        {"TRUEPREDICATE", truepred()},
        {"TruePredicate", truepred()},
        {"NOT TRUEPREDICATE", neg(truepred())},
        {"FALSEPREDICATE", falsepred()},
        {"!falsepredicate", neg(falsepred())},
        {" a == 1", eq("a", "1")},
        // Only the implicit top-level group is unwrapped.
        {"(a == 1)", all_of({eq("a", "1")})},
        {"( a == 1 )", all_of({eq("a", "1")})},
        {"!a == 1", neg(eq("a", "1"))},
        {"NOT a == 1", neg(eq("a", "1"))},
        {"not\ta == 1", neg(eq("a", "1"))},
        {"NOTE == 1", eq("NOTE", "1")},
        // "$" and "-" end a keyword.
        {"NOT$0 == 1", neg(cmp(arg("0"), Op::Equal, num("1")))},
        {"a == 1 AND-1 == b", all_of({eq("a", "1"), cmp(num("-1"), Op::Equal, kp("b"))})},
        {"NOT(a == 1)", neg(all_of({eq("a", "1")}))},
        {"!(!a == 1)", neg(all_of({neg(eq("a", "1"))}))},
        {"( !a == 1)", all_of({neg(eq("a", "1"))})},
        {"(\tNOT a == 1)", all_of({neg(eq("a", "1"))})},
        {"((a == 1))", all_of({all_of({eq("a", "1")})})},
        {"NOT a == 1 AND b == 2", all_of({neg(eq("a", "1")), eq("b", "2")})},
        {"a == 1 AND b == 2", all_of({eq("a", "1"), eq("b", "2")})},
        {"a == 1 and b == 2", all_of({eq("a", "1"), eq("b", "2")})},
        {"a == 1&&b == 2", all_of({eq("a", "1"), eq("b", "2")})},
        {"a == 1 OR b == 2", any_of({eq("a", "1"), eq("b", "2")})},
        {"a == 1||b == 2", any_of({eq("a", "1"), eq("b", "2")})},
        {"a == 1 Or b == 2", any_of({eq("a", "1"), eq("b", "2")})},
        {"a == 1 AND(b == 2)", all_of({eq("a", "1"), all_of({eq("b", "2")})})},
        {"a == 1 AND !b == 2", all_of({eq("a", "1"), neg(eq("b", "2"))})},
        {"a == 1 ||NOT b == 2", any_of({eq("a", "1"), neg(eq("b", "2"))})},
        // AND binds more tightly than OR.
        {"a = 1 OR b = 2 AND c = 3 OR d = 4",
         any_of({eq("a", "1"), all_of({eq("b", "2"), eq("c", "3")}), eq("d", "4")})},
        {"a = 1 AND b = 2 OR c = 3", any_of({all_of({eq("a", "1"), eq("b", "2")}), eq("c", "3")})},
        {"a = 1 AND b = 2 AND c = 3 OR d = 4",
         any_of({all_of({eq("a", "1"), eq("b", "2"), eq("c", "3")}), eq("d", "4")})},
        {"a = 1 OR b = 2 AND c = 3 AND d = 4",
         any_of({eq("a", "1"), all_of({eq("b", "2"), eq("c", "3"), eq("d", "4")})})},
        {"a = 1 OR b = 2 OR c = 3", any_of({eq("a", "1"), eq("b", "2"), eq("c", "3")})},
        // A negated And is never extended; a written one is.
        {"a = 1 OR NOT (b = 2) AND c = 3",
         any_of({eq("a", "1"), all_of({neg(all_of({eq("b", "2")})), eq("c", "3")})})},
        {"a = 1 OR (b = 2) AND c = 3", any_of({eq("a", "1"), all_of({eq("b", "2"), eq("c", "3")})})},
        {"a = 1 OR (b = 2 OR c = 3) AND d = 4",
         any_of({eq("a", "1"), all_of({any_of({eq("b", "2"), eq("c", "3")}), eq("d", "4")})})},
        {"(a = 1) AND b = 2 OR c = 3", any_of({all_of({all_of({eq("a", "1")}), eq("b", "2")}), eq("c", "3")})},
        {"(a == 1 OR b == 2)", any_of({eq("a", "1"), eq("b", "2")})},
        {"(a == 1) AND (b == 2)", all_of({all_of({eq("a", "1")}), all_of({eq("b", "2")})})},
        // A negation stays on a group whose kind changes.
        {"!(a == 1 OR b == 2) AND c == 3", all_of({neg(any_of({eq("a", "1"), eq("b", "2")})), eq("c", "3")})},
        {"(a == 1 AND b == 2 OR c == 3) OR d == 4",
         any_of({any_of({all_of({eq("a", "1"), eq("b", "2")}), eq("c", "3")}), eq("d", "4")})},
        {"TRUEPREDICATE AND FALSEPREDICATE OR !TRUEPREDICATE",
         any_of({all_of({truepred(), falsepred()}), neg(truepred())})},
    });
}

// SOME is a second spelling of ANY. NOT ANY and NONE mean the same but give different trees: the
// first is a negated node with quantifier Any, the second a plain one with quantifier None.
TEST(Parser, Quantifiers)
{
    Predicate greater = cmp(kp("items.price"), Op::GreaterThan, num("5"));
    expect_parses({
        {"ANY items.price > 5", quantified(Q::Any, greater)},
        {"any items.price > 5", quantified(Q::Any, greater)},
        {"SOME items.price > 5", quantified(Q::Any, greater)},
        {"ALL items.price > 5", quantified(Q::All, greater)},
        {"NONE items.price > 5", quantified(Q::None, greater)},
        {"NONE\t items.price>5", quantified(Q::None, greater)},
        {"NOT ANY items.price > 5", neg(quantified(Q::Any, greater))},
        {"ANY items.name CONTAINS[c] $0",
         quantified(Q::Any, ci(cmp(kp("items.name"), Op::Contains, arg("0"))))},
        {"a == 1 AND ALL b.c == 'x'",
         all_of({eq("a", "1"), quantified(Q::All, cmp(kp("b.c"), Op::Equal, str("x")))})},
        {"ANY a == SUBQUERY(b, $x, $x.c == 1).@count",
         quantified(Q::Any, cmp(kp("a"), Op::Equal, subquery("b", "$x", all_of({eq("$x.c", "1")}))))},
        // A word that looks like a quantifier but has no blank after it.
        {"anyone == 1", eq("anyone", "1")},
        {"ANY$ == 1", eq("ANY$", "1")},
    });
}

// The actions of a failed quantified form stay: its key path starts a
// comparison that the plain reading then completes back to front, and the
// last operand starts a comparison of its own. The text parses; the builder
// refuses it.
TEST(Parser, QuantifierWordBeforeWordOperatorLeavesItsActionsBehind)
{
    // First some is read as the quantifier and CONTAINS as its key path, which becomes a left
    // operand. No operator follows, so the plain reading starts again at some: that word fills the
    // free right side, CONTAINS is now the operator, and 'x' opens the second comparison. No
    // quantifier remains set.
    Predicate odd = cmp(kp("CONTAINS"), Op::Contains, kp("some"));
    Predicate dangling(Kind::Comparison);
    dangling.comparison.lhs = str("x");
    ParsedQuery parsed = parse_query("some CONTAINS 'x'");
    EXPECT_EQ(dump(all_of({odd, dangling})), dump(parsed.predicate));
    // The tree holds an unfinished comparison, so the flag is true here, and the text can't go
    // through expect_parses, which passes false.
    check_predicate(parsed.predicate, true);
}

TEST(Parser, CollectionOperators)
{
    // A bare @links drops out of the path, so owner.@links.@count is owner with BacklinkCount.
    // With names behind it, as in @links.Person.dogs.@count, it stays part of an ordinary path
    // with Count.
    expect_parses({
        {"items.@count > 2", cmp(kp("items", KOp::Count), Op::GreaterThan, num("2"))},
        {"items.@COUNT>2", cmp(kp("items", KOp::Count), Op::GreaterThan, num("2"))},
        {"items.@Count > 2", cmp(kp("items", KOp::Count), Op::GreaterThan, num("2"))},
        {"items.@size == 0", cmp(kp("items", KOp::SizeString), Op::Equal, num("0"))},
        {"a.b.@SIZE == 0", cmp(kp("a.b", KOp::SizeString), Op::Equal, num("0"))},
        {"items.@avg.price > 1", cmp(kp("items", KOp::Avg, "price"), Op::GreaterThan, num("1"))},
        {"items.@sum.a.b > 1", cmp(kp("items", KOp::Sum, "a.b"), Op::GreaterThan, num("1"))},
        {"items.@MIN.x < 1", cmp(kp("items", KOp::Min, "x"), Op::LessThan, num("1"))},
        {"items.@Max.x < 1", cmp(kp("items", KOp::Max, "x"), Op::LessThan, num("1"))},
        {"items.@max.@links.A.b < 1", cmp(kp("items", KOp::Max, "@links.A.b"), Op::LessThan, num("1"))},
        {"@links.@count > 0", cmp(kp("", KOp::BacklinkCount), Op::GreaterThan, num("0"))},
        {"@LINKS.@Size > 0", cmp(kp("", KOp::BacklinkCount), Op::GreaterThan, num("0"))},
        {"owner.@links.@count > 0", cmp(kp("owner", KOp::BacklinkCount), Op::GreaterThan, num("0"))},
        {"@links.Person.dogs.@count > 0", cmp(kp("@links.Person.dogs", KOp::Count), Op::GreaterThan, num("0"))},
        {"SUBQUERY.@count > 0", cmp(kp("SUBQUERY", KOp::Count), Op::GreaterThan, num("0"))},
        {"1 < a.@sum.b", cmp(num("1"), Op::LessThan, kp("a", KOp::Sum, "b"))},
        // Failed forms read "items" as a prefix first; the @links form with
        // nothing before it must not take that over.
        {"items == @links.@count", cmp(kp("items"), Op::Equal, kp("", KOp::BacklinkCount))},
        {"items.x == @links.@size", cmp(kp("items.x"), Op::Equal, kp("", KOp::BacklinkCount))},
    });
}

// The condition in the parentheses is a tree of its own, rooted in an And even for one term, or in
// an Or when the body is an OR chain. At the top level, by contrast, a single condition stands
// bare.
TEST(Parser, Subqueries)
{
    Predicate body = all_of({cmp(kp("$x.price"), Op::GreaterThan, num("5")), cmp(kp("$x.name"), Op::Equal, str("a"))});
    // The rows that expect this differ in blanks, in case and in @count against @size, yet must
    // give the same dump.
    Predicate counted = cmp(subquery("items", "$x", body), Op::GreaterThan, num("0"));
    Predicate one = all_of({cmp(kp("$x.a"), Op::Equal, num("1"))});
    // The variable $$y_1- takes in dollar signs, an underscore, a digit and a trailing dash. In
    // the nested row the path of the inner subquery, $x.b, starts at the outer variable.
    expect_parses({
        {"SUBQUERY(items, $x, $x.price > 5 AND $x.name == 'a').@count > 0", counted},
        {"subquery(items,$x,$x.price > 5 AND $x.name == 'a').@size > 0", counted},
        {"SUBQUERY ( items , $x , $x.price > 5 AND $x.name == 'a' ) .@COUNT>0", counted},
        {"SUBQUERY(items, $x, $x.a == 1).@count > 0", cmp(subquery("items", "$x", one), Op::GreaterThan, num("0"))},
        {"SUBQUERY(items, $x, $x.a == 1 OR $x.b == 2).@count > 0",
         cmp(subquery("items", "$x", any_of({eq("$x.a", "1"), eq("$x.b", "2")})), Op::GreaterThan, num("0"))},
        {"SUBQUERY(a.@links.B.c, $$y_1-, !$$y_1-.a == 1).@count > 0",
         cmp(subquery("a.@links.B.c", "$$y_1-", all_of({neg(eq("$$y_1-.a", "1"))})), Op::GreaterThan, num("0"))},
        {"0 < SUBQUERY(items, $x, $x.a == 1).@count", cmp(num("0"), Op::LessThan, subquery("items", "$x", one))},
        {"NOT SUBQUERY(items, $x, $x.a == 1).@count > 0",
         neg(cmp(subquery("items", "$x", one), Op::GreaterThan, num("0")))},
        {"SUBQUERY(a, $x, SUBQUERY($x.b, $y, $y.c == 1).@count > 0).@count > 0",
         cmp(subquery("a", "$x",
                      all_of({cmp(subquery("$x.b", "$y", all_of({eq("$y.c", "1")})), Op::GreaterThan, num("0"))})),
             Op::GreaterThan, num("0"))},
        {"SUBQUERY(a, $x, ($x.b == 1 OR $x.c == 2) AND TRUEPREDICATE).@count == $0 OR d == 1",
         any_of({cmp(subquery("a", "$x", all_of({any_of({eq("$x.b", "1"), eq("$x.c", "2")}), truepred()})),
                     Op::Equal, arg("0")),
                 eq("d", "1")})},
    });
}

// A group's children are one run that doubles as it fills, in place while
// nothing was made after it. Timestamps and aggregates make details between
// the growths, so runs inside groups, subquery bodies and chains regrouped
// by an OR also move; every term must arrive in order.
TEST(Parser, LongChainsInsideGroupsKeepEveryTerm)
{
    const size_t n = 70;
    std::string chain;
    std::vector<Predicate> terms;
    for (size_t i = 0; i < n; ++i) {
        std::string number = std::to_string(i);
        if (i > 0)
            chain += " AND ";
        switch (i % 3) {
            case 0:
                chain += "a == " + number;
                terms.push_back(eq("a", number));
                break;
            case 1:
                chain += "t < T" + number + ":0";
                terms.push_back(cmp(kp("t"), Op::LessThan, ts({number, "0"})));
                break;
            default:
                chain += "l.@max.v > " + number;
                terms.push_back(cmp(kp("l", KOp::Max, "v"), Op::GreaterThan, num(number)));
        }
    }
    const Predicate all = all_of(terms);
    const Predicate z = eq("z", "0");
    // The ANDs add to the written (b == 1) instead of nesting it, so b and the 70 terms are 71
    // children of one group.
    std::vector<Predicate> one_then_terms{eq("b", "1")};
    one_then_terms.insert(one_then_terms.end(), terms.begin(), terms.end());
    // The chain occurs twice in this text. Inside the subquery it is one side of an Or; behind it,
    // it continues the outer And, whose first child is the subquery comparison.
    std::vector<Predicate> counted_then_terms{cmp(subquery("l", "$x", any_of({z, all})), Op::GreaterThan, num("0"))};
    counted_then_terms.insert(counted_then_terms.end(), terms.begin(), terms.end());

    expect_parses({
        {"(" + chain + ")", all},
        {"SUBQUERY(l, $x, " + chain + ").@count > 0", cmp(subquery("l", "$x", all), Op::GreaterThan, num("0"))},
        {chain + " OR z == 0", any_of({all, z})},
        {"z == 0 OR " + chain, any_of({z, all})},
        // The written group is extended by the ANDs after it.
        {"z == 0 OR (b == 1) AND " + chain, any_of({z, all_of(one_then_terms)})},
        {"(" + chain + ") AND (" + chain + " OR z == 0)", all_of({all, any_of({all, z})})},
        {"SUBQUERY(l, $x, z == 0 OR " + chain + ").@count > 0 AND " + chain, all_of(counted_then_terms)},
    });
}

// Clauses land in one list in the order of the text, however deep they stand: LIMIT(2) inside a
// subquery and LIMIT(3) behind it give two entries, 2 before 3. The condition goes on after a
// clause as if it weren't there, so a == 1 SORT(b ASC) AND c == 2 is a plain And of two.
TEST(Parser, OrderingClausesStandWhereverAConditionEnds)
{
    struct OrderingCase {
        std::string query;
        Predicate predicate;
        OrderingClauses ordering;
    };
    // Limits are read as decimal numbers: 007 is 7, and 18446744073709551615 is 2 to the 64th
    // minus 1, the largest value a 64-bit size_t can hold.
    const OrderingCase cases[] = {
        {"TRUEPREDICATE SORT(name ASC, age DESCENDING) DISTINCT(name) LIMIT(5) INCLUDE(@links.Person.dogs)",
         truepred(),
         {clause(CType::Sort, {{"name", true}, {"age", false}}), clause(CType::Distinct, {{"name", false}}),
          clause(CType::Limit, {}, 5), clause(CType::Include, {{"@links.Person.dogs", false}})}},
        {"TRUEPREDICATE sort(name asc) limit(1)",
         truepred(),
         {clause(CType::Sort, {{"name", true}}), clause(CType::Limit, {}, 1)}},
        {"TRUEPREDICATE SORT( name ASC , age DESC )",
         truepred(),
         {clause(CType::Sort, {{"name", true}, {"age", false}})}},
        {"TRUEPREDICATE SORT\t(a.b ascending,c Desc)SORT(d\tASC)",
         truepred(),
         {clause(CType::Sort, {{"a.b", true}, {"c", false}}), clause(CType::Sort, {{"d", true}})}},
        {"TRUEPREDICATE DISTINCT ( a , b.c ) INCLUDE( x,y )",
         truepred(),
         {clause(CType::Distinct, {{"a", false}, {"b.c", false}}),
          clause(CType::Include, {{"x", false}, {"y", false}})}},
        {"TRUEPREDICATE LIMIT(0)", truepred(), {clause(CType::Limit, {}, 0)}},
        {"TRUEPREDICATE LIMIT( 18446744073709551615 )",
         truepred(),
         {clause(CType::Limit, {}, 18446744073709551615ull)}},
        {"TRUEPREDICATE LIMIT(007)", truepred(), {clause(CType::Limit, {}, 7)}},
        {"a == 1 SORT(b ASC) AND c == 2",
         all_of({eq("a", "1"), eq("c", "2")}),
         {clause(CType::Sort, {{"b", true}})}},
        {"a == 1 SORT(b ASC) OR c == 2 LIMIT(3)",
         any_of({eq("a", "1"), eq("c", "2")}),
         {clause(CType::Sort, {{"b", true}}), clause(CType::Limit, {}, 3)}},
        {"(a == 1 DISTINCT(x)) SORT(y DESC)",
         all_of({eq("a", "1")}),
         {clause(CType::Distinct, {{"x", false}}), clause(CType::Sort, {{"y", false}})}},
        {"SUBQUERY(i, $x, $x.a == 1 LIMIT(2)).@count > 0 LIMIT(3)",
         cmp(subquery("i", "$x", all_of({eq("$x.a", "1")})), Op::GreaterThan, num("0")),
         {clause(CType::Limit, {}, 2), clause(CType::Limit, {}, 3)}},
    };
    for (const OrderingCase& c : cases) {
        SCOPED_TRACE(c.query);
        // There is no try here, unlike in expect_parses: a text that throws ends the test and the
        // rows after it aren't run.
        ParsedQuery parsed = parse_query(c.query);
        EXPECT_EQ(dump(c.predicate), dump(parsed.predicate));
        EXPECT_EQ(dump(c.ordering), dump(parsed.ordering));
    }
}

// The function takes a bare path, without the word INCLUDE or parentheses, and must give the
// clause that INCLUDE(path) gives in a full query.
TEST(Parser, IncludeKeyPaths)
{
    for (std::string path : {"dogs", "owner.dogs", "@links.Person.dogs", "@LINKS.Person.dogs.x", "$a-b._c"}) {
        SCOPED_TRACE(path);
        OrderingClauses clauses = parse_include_keypaths(path);
        EXPECT_EQ(dump(OrderingClauses{clause(CType::Include, {{path, false}})}), dump(clauses));
    }
}

TEST(Parser, EntryPointsAgree)
{
    // Counting from 0, position 7 is the question mark between x and y. A NUL written in the
    // literal itself would end the text there when the std::string is made from it.
    std::string text = "a == 'x?y'";
    text[7] = '\0'; // a raw NUL is no string character
    EXPECT_THROW(parse_query(text), SyntaxError);
    EXPECT_EQ(dump(parse_query(std::string("a == 1")).predicate), dump(parse_query(tessel::StringData("a == 1")).predicate));
    // A default StringData gives the parser no condition to read, which is an error and not the
    // empty And of a fresh ParsedQuery.
    EXPECT_THROW(parse_query(tessel::StringData()), SyntaxError);
}
