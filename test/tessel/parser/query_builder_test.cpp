// The query builder on a fixed schema: what each comparison becomes (a
// classic condition or an expression node of a given condition and value
// type) or the exact refusal, the shaping of predicates, ALL and NONE, IN,
// subqueries, and ordering clauses into descriptors.
#include <tessel/parser/query_builder.hpp>

#include <tessel/parser/operand_holder.hpp>
#include <tessel/parser/parser.hpp>
#include <tessel/parser/parser_utils.hpp>
#include <tessel/query.hpp>
#include <tessel/query_compare.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/table.hpp>
#include <tessel/query_engine.hpp>
#include <tessel/sort_descriptor.hpp>
#include <tessel/table_view.hpp>
#include <tessel/util/serializer.hpp>

#include <support/random_seed.hpp>

#include "builder_model.hpp"
#include "operand_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <random>
#include <typeinfo>

#include <pthread.h>

using namespace tessel;
using namespace tessel::test::builder_model;
using Rows = std::vector<size_t>;

namespace {

// The name of the comparison node's class, for the instances the builder
// makes.
std::string compare_name(const Expression& e)
{
// Stringizes the arguments exactly as the list macros pass them, so the returned text matches the
// spelling in the expected strings, such as "Compare<Less, int64_t>". typeid on a reference to a
// polymorphic object gives its dynamic class, and the comparison is exact: a class derived from a
// listed instance would not match.
#define TESSEL_NAME_COMPARE(Cond, T)                                                                               \
    if (typeid(e) == typeid(Compare<Cond, T, Subexpr, Subexpr>))                                                  \
        return std::string("Compare<" #Cond ", " #T ">");
    // The two lists expand into a run of if statements that each return on a match. An expression
    // outside both lists falls through to "expression", which is how "link == NULL" and
    // FALSEPREDICATE show up in the dispatch matrix.
    TESSEL_FOR_EACH_NUMERIC_COMPARE(TESSEL_NAME_COMPARE)
    TESSEL_FOR_EACH_BYTES_COMPARE(TESSEL_NAME_COMPARE)
#undef TESSEL_NAME_COMPARE
    return "expression";
}

// gtest constructs a new fixture for each TEST_F, so a test may overwrite cells, add columns or
// add aliases without affecting the next one. Within one test such changes persist, and later
// calls to build() see them.
struct Builder : ::testing::Test {
    // tables[0] is the table stored as class_A and tables[1] the one stored as class_B. The
    // helpers take an index k into this array and query A by default.
    Schema s;
    // The values behind $0, $1 and so on, by position. Tests replace args.values before building,
    // and the setting stays in force for later builds in the same test.
    ModelArguments args;
    // Passed to both the predicate and the ordering builder. It carries the aliases, the class
    // prefix and the switch that permits backlinks.
    parser::KeyPathAliasMap mapping;

    Builder()
    {
        // With the prefix a query can write "@links.B.link" for the table stored as class_B.
        // Descriptions print the stored name, "@links.class_B.link", which is why the expected
        // texts differ from the input there.
        mapping.set_backlink_class_prefix("class_");
        // A fixed seed gives the same cells in each run, so a failing row can be reproduced. Six
        // rows per table also makes index 6 the first row past the end, which the matrix uses for
        // its stale object argument.
        std::mt19937_64 rng(7);
        s.fill(rng, 6);
    }

    // Parses the text and builds its predicate on table k. Parsing stands before the try block, so
    // a grammar error leaves before a Query exists, and only errors from the builder pass through
    // the check of the tables' state.
    Query build(const std::string& text, size_t k = 0)
    {
        parser::ParsedQuery parsed = parser::parse_query(text);
        Query query(*s.tables[k]);
        try {
            query_builder::build_predicate(query, parsed.predicate, args, mapping);
        }
        catch (...) {
            // Pending link steps are stored on the table and not in the query, so steps left
            // behind by a refused comparison would still be there when the next query is built on
            // that table. EXPECT records a failure without throwing, so the original exception is
            // still passed on to the caller.
            EXPECT_TRUE(s.tables[0]->m_pending_links.empty() && s.tables[1]->m_pending_links.empty()) << text;
            throw;
        }
        // The same condition after success: link steps must have been consumed by the time the
        // predicate is complete.
        EXPECT_TRUE(s.tables[0]->m_pending_links.empty() && s.tables[1]->m_pending_links.empty()) << text;
        return query;
    }

    // What the comparison became: "classic: <description>", "<Compare
    // class>: <description>", or the exception's class and text.
    std::string outcome(const std::string& text, size_t k = 0)
    {
        // Reduces a build to one string, so that success and refusal can be compared in the same
        // table. The outer try covers building and naming; exception types without a handler here
        // escape and fail the test.
        try {
            Query q = build(text, k);
            // A query without conditions has no root node. TRUEPREDICATE adds nothing, so it ends
            // here as "nothing", whereas its negation does produce a node.
            ParentNode* root = q.root_node();
            if (!root)
                return "nothing";
            // Only the root is inspected. A negation therefore counts as classic even when it
            // wraps an expression: "link == NULL" is reported as an expression, "link != NULL" as
            // a classic node around it.
            std::string kind = "classic";
            if (auto* node = dynamic_cast<ExpressionNode*>(root))
                kind = compare_name(*node->m_expression);
            // This inner try keeps the kind found above when only the description fails. Without
            // it, "link == $0" could not be told apart from a comparison that was refused.
            try {
                return kind + ": " + q.get_description();
            }
            catch (const SerialisationError&) {
                // Object comparisons have no text.
                return kind + ": (no description)";
            }
        }
        catch (const std::invalid_argument& e) {
            // std::invalid_argument derives from std::logic_error, so its handler has to come
            // first. In the other order "i == 'abc'" would be reported as a logic_error and the
            // matrix could not distinguish the two.
            return std::string("invalid_argument: ") + e.what();
        }
        catch (const std::logic_error& e) {
            return std::string("logic_error: ") + e.what();
        }
        catch (const std::runtime_error& e) {
            return std::string("runtime_error: ") + e.what();
        }
        catch (const LogicError& e) {
            // LogicError is the library's own class, distinct from std::logic_error, and the two
            // prefixes differ only in spelling. Handlers are tried in order, so this one is
            // reached only by an exception that the standard types above did not take.
            return std::string("LogicError: ") + e.what();
        }
    }

    // Runs the query without ordering and returns the matching row indexes of the source table.
    // Tests compare this vector with where(), so both the rows and their order have to agree.
    Rows rows(const std::string& text, size_t k = 0)
    {
        Query q = build(text, k);
        TableView view = q.find_all();
        Rows out;
        for (size_t i = 0; i < view.size(); ++i)
            out.push_back(view.get_source_ndx(i));
        return out;
    }

    // Like rows(), but also builds the clauses after the predicate and hands them to find_all. The
    // result keeps the view's order and is not sorted again, since that order is what the callers
    // check.
    Rows ordered(const std::string& text, size_t k = 0)
    {
        parser::ParsedQuery parsed = parser::parse_query(text);
        Query query(*s.tables[k]);
        query_builder::build_predicate(query, parsed.predicate, args, mapping);
        ViewDescriptorChain ordering;
        query_builder::build_ordering(ordering, s.tables[k], parsed.ordering, mapping);
        TableView view = query.find_all(ordering);
        Rows out;
        for (size_t i = 0; i < view.size(); ++i)
            out.push_back(view.get_source_ndx(i));
        return out;
    }
};

TEST_F(Builder, DispatchMatrix)
{
    // $0 an object of B (the target of link), $1 an int, $2 an object of A,
    // $3 a row past the end of B.
    args.values = {ModelArguments::Object{s.tables[1].get(), 2}, int64_t(1),
                   ModelArguments::Object{s.tables[0].get(), 1}, ModelArguments::Object{s.tables[1].get(), 6}};
    // The text is built on table A with the arguments set above, and the expected string has the
    // form outcome() returns. Both the kind of node and its description must match, so a changed
    // operand order fails just as a changed type does.
    struct Case {
        const char* text;
        // The value type in the class name shows how the sides are brought together. An average
        // compares in double even over an int column, and a count takes the type of a numeric
        // column opposite it: "list.@count > f" compares in float. Against a constant the count
        // stays int64_t, so in "list.@count == 2.5" the constant becomes 2.
        const char* expected;
    };
    // A non-null constant against a column of the queried table itself gives a classic condition
    // with the column first: "5 < i" becomes "i > 5". Through a link, list or aggregate the result
    // is an expression with the constant first: "link.i > 5" becomes "5 < link.i". A null constant
    // gives an expression for numbers, bools and timestamps, but stays classic for strings and
    // binaries.
    const Case cases[] = {
        {"5 < i", "classic: i > 5"},
        {"5 < link.i", "Compare<Less, int64_t>: 5 < link.i"},
        {"1.5 < f", "classic: f > 1.5"},
        {"1.5 >= d", "classic: d <= 1.5"},
        {"2 < list.@count", "Compare<Less, int64_t>: 2 < list.@count"},
        {"2 < list.@min.i", "Compare<Less, int64_t>: 2 < list.@min.i"},
        {"2 < list.@avg.i", "Compare<Less, double>: 2 < list.@avg.i"},
        {"1.5 < list.@avg.i", "Compare<Less, double>: 1.5 < list.@avg.i"},
        {"1.5 == list.@avg.f", "Compare<Equal, double>: 1.5 == list.@avg.f"},
        {"true == b", "classic: b == 1"},
        {"true != link.b", "Compare<NotEqual, int>: 1 != link.b"},
        {"true > b", "logic_error: Unsupported operator for numeric queries."},
        {"T1:0 <= t", "classic: t >= T1:0"},
        {"T1:0 <= link.t", "Compare<LessEqual, Timestamp>: T1:0 <= link.t"},
        {"'a' == s", "classic: s == \"a\""},
        {"'a' !=[c] link.s", "Compare<NotEqualIns, StringData>: \"a\" !=[c] link.s"},
        {"'a' BEGINSWITH s", "logic_error: Unsupported operator for keypath substring queries."},
        {"'a' IN list.s", "Compare<Equal, StringData>: \"a\" == list.s"},
        {"B64\"YQ==\" == bin", "classic: bin == \"a\""},
        {"B64\"YQ==\" ==[c] bin", "classic: bin ==[c] \"a\""},
        {"B64\"YQ==\" !=[c] link.bin", "Compare<NotEqualIns, BinaryData>: \"a\" !=[c] link.bin"},
        {"'a' CONTAINS bin", "logic_error: Substring comparison not supported for keypath substrings."},
        {"true == list.@min.b", "runtime_error: Predicate error: comparison of type 'Bool' with result of '@min' is not supported."},
        {"'a' == list.@min.s", "runtime_error: Predicate error: comparison of type 'String' with result of '@min' is not supported."},
        {"5 == 5", "logic_error: Predicate expressions must compare a keypath and another keypath or a constant value"},
        {"i > 5", "classic: i > 5"},
        {"link.i > 5", "Compare<Less, int64_t>: 5 < link.i"},
        {"i > n", "Compare<Greater, int64_t>: i > n"},
        {"n > n", "classic: n > n"},
        {"n >= self.n", "Compare<GreaterEqual, int64_t>: n >= self.n"},
        {"i > list.@min.i", "Compare<Greater, int64_t>: i > list.@min.i"},
        {"i > list.@avg.i", "Compare<Greater, double>: i > list.@avg.i"},
        {"d > list.@count", "Compare<Greater, double>: d > list.@count"},
        {"f > list.@count", "Compare<Greater, float>: f > list.@count"},
        {"b == true", "classic: b == 1"},
        {"b == self.b", "Compare<Equal, bool>: b == self.b"},
        {"b == n", "runtime_error: Comparison between properties of different types is not supported ('Bool' and 'Int')."},
        {"b > true", "logic_error: Unsupported operator for numeric queries."},
        {"b == list.@count", "runtime_error: The result of a @count or @size operation must be compaired to a numeric type (found type 'Bool')."},
        {"t < T1:0", "classic: t < T1:0"},
        {"t < self.t", "Compare<Less, Timestamp>: t < self.t"},
        {"t IN list.t", "Compare<Equal, Timestamp>: t == list.t"},
        {"s == 'a'", "classic: s == \"a\""},
        {"s BEGINSWITH[c] self.s", "Compare<BeginsWithIns, StringData>: s BEGINSWITH[c] self.s"},
        {"s IN list.s", "logic_error: Unsupported operator for string queries."},
        {"s > 'a'", "logic_error: Unsupported operator for string queries."},
        {"bin == 'a'", "classic: bin == \"a\""},
        {"bin LIKE 'a'", "classic: bin LIKE \"a\""},
        {"bin LIKE self.bin", "logic_error: Unsupported operator for binary queries."},
        {"bin CONTAINS[c] self.bin", "Compare<ContainsIns, BinaryData>: bin CONTAINS[c] self.bin"},
        {"link == self.link", "runtime_error: Object comparisons are currently only supported between a property and an argument."},
        {"list == $0", "logic_error: Object type 'LinkList' not supported"},
        {"i == 'abc'", "invalid_argument: Cannot convert string 'abc'"},
        {"i == true", "logic_error: Attempting to compare a numeric property to a non-numeric value"},
        {"list.@min.i > 5", "Compare<Less, int64_t>: 5 < list.@min.i"},
        {"list.@avg.i > 10", "Compare<Less, double>: 10 < list.@avg.i"},
        {"list.@avg.i == true", "logic_error: Attempting to compare a numeric property to a non-numeric value"},
        {"list.@sum.i BEGINSWITH 5", "logic_error: Unsupported operator for numeric queries."},
        {"list.@min.s == 'a'", "runtime_error: Predicate error: comparison of type 'String' with result of '@min' is not supported."},
        {"list.@max.b == true", "runtime_error: Predicate error: comparison of type 'Bool' with result of '@max' is not supported."},
        {"list.@min.s == list.@max.s", "runtime_error: Predicate error: comparison of type 'String' with result of '@min' is not supported."},
        {"list.@min.i > list.@count", "Compare<Greater, int64_t>: list.@min.i > list.@count"},
        {"list.@sum.d < i", "runtime_error: Comparison between properties of different types is not supported ('Int' and 'Double')."},
        {"list.@min.link == $0", "runtime_error: Object comparisons are currently only supported between a property and an argument."},
        {"list.@min.i == NULL", "logic_error: Comparing a collection aggregate operation to 'null' is not supported."},
        {"list.@min.s == NULL", "runtime_error: Predicate error: comparison of type 'String' with result of '@min' is not supported."},
        {"list.@count > 2", "Compare<Less, int64_t>: 2 < list.@count"},
        {"list.@count == 2.5", "Compare<Equal, int64_t>: 2 == list.@count"},
        {"list.@count == '3'", "Compare<Equal, int64_t>: 3 == list.@count"},
        {"list.@count == 'abc'", "invalid_argument: Cannot convert string 'abc'"},
        {"list.@count == true", "logic_error: Attempting to compare a numeric property to a non-numeric value"},
        {"list.@count > d", "Compare<Greater, double>: list.@count > d"},
        {"list.@count > f", "Compare<Greater, float>: list.@count > f"},
        {"list.@count == list.@avg.i", "Compare<Equal, double>: list.@count == list.@avg.i"},
        {"list.@count == self.list.@count", "Compare<Equal, int64_t>: list.@count == self.list.@count"},
        {"list.@count BEGINSWITH 2", "logic_error: Unsupported operator for numeric queries."},
        {"s.@size > i", "Compare<Greater, int64_t>: s.@size > i"},
        {"s.@size > d", "runtime_error: Comparison between properties of different types is not supported ('Double' and 'Int')."},
        {"bin.@size == 1", "Compare<Equal, int64_t>: 1 == bin.@size"},
        {"@links.@count == 0", "Compare<Equal, int64_t>: 0 == @links.@count"},
        {"link.@links.@count == 0", "Compare<Equal, int64_t>: 0 == link.@links.@count"},
        {"@links.B.link.@count == 0", "Compare<Equal, int64_t>: 0 == @links.class_B.link.@count"},
        {"SUBQUERY(list, $x, $x.i > 5).@count > 0", "Compare<Less, int64_t>: 0 < SUBQUERY(list, $x, $x.i > 5).@count"},
        {"SUBQUERY(list, $x, $x.i > 5).@count > d", "Compare<Greater, double>: SUBQUERY(list, $x, $x.i > 5).@count > d"},
        {"list.@count == NULL", "runtime_error: Invalid predicate: comparison between 'null' and @size or @count"},
        {"s.@size == NULL", "runtime_error: Invalid predicate: comparison between 'null' and @size or @count"},
        {"i == NULL", "Compare<Equal, int64_t>: NULL == i"},
        {"NULL == i", "Compare<Equal, int64_t>: NULL == i"},
        {"i > NULL", "logic_error: Only 'equal' and 'not equal' operators supported when comparing against 'null'."},
        {"link.i == NULL", "Compare<Equal, int64_t>: NULL == link.i"},
        {"b != nil", "Compare<NotEqual, bool>: NULL != b"},
        {"t == NULL", "Compare<Equal, Timestamp>: NULL == t"},
        {"f == NULL", "Compare<Equal, float>: NULL == f"},
        {"d != NULL", "Compare<NotEqual, double>: NULL != d"},
        {"s == NULL", "classic: s == NULL"},
        {"NULL == s", "classic: s == NULL"},
        {"NULL BEGINSWITH s", "logic_error: Unsupported operator for keypath substring queries."},
        {"s BEGINSWITH NULL", "classic: s BEGINSWITH NULL"},
        {"s ==[c] NULL", "classic: s ==[c] NULL"},
        {"bin == NULL", "classic: bin == NULL"},
        {"NULL == bin", "classic: bin == NULL"},
        {"NULL CONTAINS bin", "logic_error: Substring comparison not supported for keypath substrings."},
        {"link == NULL", "expression: link == NULL"},
        {"link != NULL", "classic: !(link == NULL)"},
        {"link.self == NULL", "logic_error: KeyPath queries not supported for object comparisons."},
        {"link < NULL", "logic_error: Only 'equal' and 'not equal' operators supported for object comparison."},
        {"list == NULL", "logic_error: Comparing a list property to 'null' is not supported"},
        {"NULL == NULL", "logic_error: Predicate expressions must compare a keypath and another keypath or a constant value"},
        {"NULL == 5", "logic_error: Predicate expressions must compare a keypath and another keypath or a constant value"},
        {"i IN 5", "logic_error: The expression following 'IN' must be a keypath to a list"},
        {"list.i IN list.i", "logic_error: The keypath preceeding 'IN' must not contain a list, list vs list comparisons are not currently supported"},
        {"i IN n", "logic_error: The keypath following 'IN' must contain a list"},
        {"5 IN list.list.i", "logic_error: The keypath following 'IN' must contain only one list"},
        {"5 IN list.i", "Compare<Equal, int64_t>: 5 == list.i"},
        {"ANY i == 5", "logic_error: The keypath following 'ANY' or 'SOME' must contain a list"},
        {"SOME i == 5", "logic_error: The keypath following 'ANY' or 'SOME' must contain a list"},
        {"ANY list.i == 5", "Compare<Equal, int64_t>: 5 == list.i"},
        {"ALL list.list.i == 5", "logic_error: The keypath following 'ALL' must contain only one list"},
        {"ALL list.i > i", "logic_error: The comparison in an 'ALL' clause must be between a keypath and a value"},
        {"NONE list.i > i", "logic_error: The comparison in an 'NONE' clause must be between a keypath and a value"},
        {"ALL list.i == 5", "Compare<Equal, int64_t>: SUBQUERY(list, $x, $x.i == 5).@count == list.@count"},
        {"NONE list.i == 5", "Compare<Equal, int64_t>: 0 == SUBQUERY(list, $x, $x.i == 5).@count"},
        {"ALL list == $1", "logic_error: No property '$x' on object of type 'B'"},
        {"ALL @links.B.link.i == 5", "Compare<Equal, int64_t>: SUBQUERY(@links.class_B.link, $x, $x.i == 5).@count == @links.class_B.link.@count"},
        {"SUBQUERY(list, $x, SUBQUERY($x.link.list, $x, $x.i > 0).@count > 0).@count > 0", "logic_error: Unable to create a subquery expression with variable '$x' since an identical variable already exists in this context"},
        {"SUBQUERY(list, $x, SUBQUERY($x.link.list, $y, $y.i > 0).@count > 0).@count > 0", "Compare<Less, int64_t>: 0 < SUBQUERY(list, $x, 0 < SUBQUERY($x.link.list, $y, $y.i > 0).@count).@count"},
        {"SUBQUERY(link, $x, $x.i > 0).@count > 0", "logic_error: A subquery must operate on a list property, but 'link' is type 'Link'"},
        {"SUBQUERY(i.list, $x, $x.i > 0).@count > 0", "logic_error: Property 'i' is not a link in object of type 'A'"},
        {"SUBQUERY(i, $x, $x.i > 0).@count > 0", "logic_error: A subquery must operate on a list property, but 'i' is type 'Int'"},
        {"SUBQUERY(@links.B.list, $x, $x.i > 0).@count > 0", "Compare<Less, int64_t>: 0 < SUBQUERY(@links.class_B.list, $x, $x.i > 0).@count"},
        {"SUBQUERY(list, $x, TRUEPREDICATE).@count == true", "logic_error: Attempting to compare a numeric property to a non-numeric value"},
        {"link == $0", "classic: (no description)"},
        {"link != $0", "classic: (no description)"},
        {"$0 == link", "classic: (no description)"},
        {"link < $0", "logic_error: Only 'equal' and 'not equal' operators supported for object comparison."},
        {"link == $1", "runtime_error: Argument of the wrong type"},
        {"link == $2", "logic_error: The object of argument $2 is of type 'A', but 'link' links to type 'B'"},
        {"link == $3", "logic_error: The object of argument $3 is not an object of type 'B'"},
        {"link.self == $0", "logic_error: KeyPath queries not supported for object comparisons."},
        {"b IN list.b", "Compare<Equal, bool>: b == list.b"},
        {"bin IN list.bin", "logic_error: Unsupported operator for binary queries."},
        {"T1:0 == list.@min.t", "runtime_error: Predicate error: comparison of type 'Timestamp' with result of '@min' is not supported."},
        {"$0 == list.@min.link", "runtime_error: Object comparisons are currently only supported between a property and an argument."},
        {"b == list.@max.b", "runtime_error: Predicate error: comparison of type 'Bool' with result of '@max' is not supported."},
        {"t == list.@min.t", "runtime_error: Predicate error: comparison of type 'Timestamp' with result of '@min' is not supported."},
        {"s == list.@min.s", "runtime_error: Predicate error: comparison of type 'String' with result of '@min' is not supported."},
        {"@links.@count > d", "Compare<Greater, double>: @links.@count > d"},
        {"SUBQUERY(list, $x, $x.i > 5).@count == list.@count", "Compare<Equal, int64_t>: SUBQUERY(list, $x, $x.i > 5).@count == list.@count"},
        {"f > self.f", "Compare<Greater, float>: f > self.f"},
        {"d <= list.@sum.d", "Compare<LessEqual, double>: d <= list.@sum.d"},
        {"list.@max.f < f", "Compare<Less, float>: list.@max.f < f"},
        {"list.@avg.d == list.@sum.d", "Compare<Equal, double>: list.@avg.d == list.@sum.d"},
        {"TRUEPREDICATE", "nothing"},
        {"NOT TRUEPREDICATE", "classic: !(TRUEPREDICATE)"},
        {"FALSEPREDICATE", "expression: FALSEPREDICATE"},
    };
    // The loop uses EXPECT, so one wrong entry does not hide the ones after it, and the query text
    // in the message identifies the entry.
    for (const Case& c : cases) {
        std::string got = outcome(c.text);
        // Some exception texts carry a backtrace, which depends on the build and cannot be
        // matched. When the marker is absent, find returns npos and substr(0, npos) keeps the
        // whole string.
        got = got.substr(0, got.find("\nException backtrace"));
        EXPECT_EQ(got, c.expected) << c.text;
    }
}


// Rows a predicate of the model holds for, in row order.
template <class F>
Rows where(const Table& t, F&& f)
{
    Rows out;
    // Ascending order matters here: the result is compared as a vector with rows(), and the same
    // rows in another order would count as a mismatch.
    for (size_t r = 0; r < t.size(); ++r) {
        if (f(r))
            out.push_back(r);
    }
    return out;
}

// The expected rows are computed from the cells with plain C++ operators, so the check does not
// depend on the query engine agreeing with itself.
TEST_F(Builder, NegationAndAlternativesShapeTheTree)
{
    const Table& a = *s.tables[0];
    auto n = [&](size_t r) { return a.get_int(c_n, r); };
    EXPECT_EQ(rows("NOT (n == 1 OR n == 2)"), where(a, [&](size_t r) { return n(r) != 1 && n(r) != 2; }));
    // NOT applies to the first comparison only. Read as NOT (n == 1 AND n < 4), the query would
    // also keep a row with n = 5, which the expected condition excludes.
    EXPECT_EQ(rows("NOT n == 1 AND n < 4"), where(a, [&](size_t r) { return n(r) != 1 && n(r) < 4; }));
    // AND binds tighter than OR. "n == 2 AND n == 3" holds for no row, so only n == 1 remains;
    // grouping the OR first would leave no rows at all.
    EXPECT_EQ(rows("n == 1 OR n == 2 AND n == 3"), where(a, [&](size_t r) { return n(r) == 1; }));
    EXPECT_EQ(rows("(n == 1 OR n == 2) AND NOT (n == 2)"), where(a, [&](size_t r) { return n(r) == 1; }));
    EXPECT_EQ(rows("NOT TRUEPREDICATE"), Rows());
    // A false alternative must add nothing to the OR without making the whole group false.
    // Expecting the full table also relies on the filled n values not being negative.
    EXPECT_EQ(rows("FALSEPREDICATE OR n >= 0"), where(a, [](size_t) { return true; }));
    // One pair of parentheses comes from the negation and the other from the OR group. The
    // negation must enclose the group as a whole and not just its first member.
    EXPECT_EQ(build("NOT (n == 1 OR n == 2)").get_description(), "!((n == 1 or n == 2))");
}

TEST_F(Builder, EmptyGroupsAndConstants)
{
    const Table& a = *s.tables[0];
    Rows all = where(a, [](size_t) { return true; });
    // Takes a predicate built by hand instead of text, which allows groups without members. Each
    // call starts from a fresh query on A, so the results do not add up.
    auto run = [&](const parser::Predicate& p) {
        Query q(*s.tables[0]);
        query_builder::build_predicate(q, p, args, mapping);
        return q.count();
    };
    // An AND without members holds for each row and an OR without members for none. The second
    // constructor argument negates, so the last two lines show both turned round: the empty OR
    // then counts the full table, and a negated True counts 0.
    EXPECT_EQ(run(parser::Predicate(parser::Predicate::Kind::And)), all.size());
    EXPECT_EQ(run(parser::Predicate(parser::Predicate::Kind::Or)), 0u);
    EXPECT_EQ(run(parser::Predicate(parser::Predicate::Kind::Or, true)), all.size());
    EXPECT_EQ(run(parser::Predicate(parser::Predicate::Kind::True, true)), 0u);

    // TRUEPREDICATE alone is not even validated: an unbalanced query stays
    // as it is, while anything else reports it.
    Query q(*s.tables[0]);
    // Opens a group that is not closed, which is enough for validate() to return a complaint.
    q.group();
    // The complaint is taken from a copy, so q goes into the following calls just as group() left
    // it.
    const std::string complaint = Query(q).validate();
    // ASSERT stops the test here, because with an empty complaint the comparison of the error text
    // below would prove nothing.
    ASSERT_NE(complaint, "");
    query_builder::build_predicate(q, parser::Predicate(parser::Predicate::Kind::True), args, mapping);
    test::expect_error<std::logic_error>(
        [&] { query_builder::build_predicate(q, parser::Predicate(parser::Predicate::Kind::False), args, mapping); },
        complaint);

    parser::Predicate bad(parser::Predicate::Kind(7));
    // A fresh query is needed: q still has its open group and would be refused for that, with a
    // different message from the one expected here.
    Query q2(*s.tables[0]);
    test::expect_error<std::logic_error>([&] { query_builder::build_predicate(q2, bad, args, mapping); },
                                         "Invalid predicate type");
}

TEST_F(Builder, AllAndNoneVariablesSkipNamesInUse)
{
    // The rewrite inside a subquery over $x takes $y, and inside one over $y
    // whose list leads back to $x's table, $z; otherwise the new variable
    // would clash with the enclosing one.
    const char* nested = "SUBQUERY(list, $x, ALL $x.link.list.n > 1).@count > 0";
    // The reference query spells the rewrite out by hand: ALL holds when the number of matching
    // entries equals the length of the list. It uses $v, a name that occurs nowhere else in the
    // text, so it cannot clash with the enclosing variables.
    EXPECT_EQ(rows(nested), rows("SUBQUERY(list, $x, SUBQUERY($x.link.list, $v, $v.n > 1).@count == "
                                 "$x.link.list.@count).@count > 0"));
    // The same check two levels deep, this time with NONE, whose rewrite compares the number of
    // matches with 0 instead of the length of the list.
    const char* twice = "SUBQUERY(list, $x, SUBQUERY($x.link.list, $y, NONE $y.link.list.n > 1).@count > 0).@count > 0";
    EXPECT_EQ(rows(twice), rows("SUBQUERY(list, $x, SUBQUERY($x.link.list, $y, SUBQUERY($y.link.list, $v, $v.n > "
                                "1).@count == 0).@count > 0).@count > 0"));
    // The caller's mapping never sees the subquery variables.
    EXPECT_FALSE(mapping.has_alias(s.tables[1], "$x"));
    EXPECT_FALSE(mapping.has_alias(s.tables[1], "$y"));
}

TEST_F(Builder, AllAndNoneMatchEveryOrNoEntry)
{
    const Table& a = *s.tables[0];
    const Table& b = *s.tables[1];
    // Lists the rows of B that row r of A points to, in list order and with repeated entries kept,
    // so that the standard algorithms below can judge them.
    auto entries = [&](size_t r) {
        Rows out;
        ConstLinkViewRef list = a.get_linklist(c_list, r);
        for (size_t e = 0; e < list->size(); ++e)
            out.push_back(list->get_target_row_index(e));
        return out;
    };
    auto big = [&](size_t row) { return b.get_int(c_n, row) > 2; };
    // An empty list satisfies ALL: the rewrite compares 0 matches with a length of 0, and
    // std::all_of is likewise true for an empty range.
    EXPECT_EQ(rows("ALL list.n > 2"), where(a, [&](size_t r) {
                  Rows e = entries(r);
                  return std::all_of(e.begin(), e.end(), big);
              }));
    // An empty list satisfies NONE as well, since its match count is 0, in agreement with
    // std::none_of.
    EXPECT_EQ(rows("NONE list.n > 2"), where(a, [&](size_t r) {
                  Rows e = entries(r);
                  return std::none_of(e.begin(), e.end(), big);
              }));
    // ANY needs at least one matching entry, so here a row with an empty list is left out, unlike
    // in the two checks above.
    EXPECT_EQ(rows("ANY list.n > 2"), where(a, [&](size_t r) {
                  Rows e = entries(r);
                  return std::any_of(e.begin(), e.end(), big);
              }));
}

TEST_F(Builder, AnAverageComparesInDoubleWhateverTheType)
{
    // Row 0's list averages 1.5: the constant is not cut to an integer.
    Table& a = *s.tables[0];
    Table& b = *s.tables[1];
    // Rows 0 and 1 of B hold 1 and 2, so a list with both of them averages (1 + 2) / 2 = 1.5, a
    // value that no int constant can equal.
    b.set_int(c_i, 0, 1);
    b.set_int(c_i, 1, 2);
    LinkViewRef list = a.get_linklist_mutable(c_list, 0);
    list->clear();
    list->add(0);
    list->add(1);
    // Emptying the other lists leaves row 0 as the only one with an average. The comparisons below
    // must not match a row whose list is empty.
    for (size_t r = 1; r < a.size(); ++r)
        a.get_linklist_mutable(c_list, r)->clear();
    EXPECT_EQ(rows("list.@avg.i == 1.5"), Rows{0});
    EXPECT_EQ(rows("1.5 == list.@avg.i"), Rows{0});
    // Together with the next check this catches an average cut to 1: it would then equal 1 here
    // and would not be greater than 1 there.
    EXPECT_EQ(rows("list.@avg.i == 1"), Rows());
    EXPECT_EQ(rows("list.@avg.i > 1"), Rows{0});
    // The same comparison with a double passed as an argument instead of written in the text: 1.5
    // < 2.0 holds for row 0.
    args.values = {2.0};
    EXPECT_EQ(rows("list.@avg.i < $0"), Rows{0});
}

TEST_F(Builder, FloatingConstantsOfEveryMagnitudeReadBackFromTheDescription)
{
    // The description is parsed again (hand-over by text, subscriptions):
    // whatever the magnitude, it must be the same query.
    Table& a = *s.tables[0];
    Table& b = *s.tables[1];
    // Hand-picked values that are hard to print and read back: the ends of the double range, the
    // smallest subnormal, and numbers with more digits than a short default format keeps.
    std::vector<double> values = {1e6,  1000000.5, 1e300, -1e300, 2.5e-7, 1e-300, 123456.789,
                                  std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::min()};
    std::mt19937_64 rng(test::random_seed());
    // The ten values above are topped up to 60 with random bit patterns. Drawing bits spreads the
    // values over the exponents, while a uniform draw over the range would give almost only huge
    // numbers. Patterns for infinity and NaN are skipped by the isfinite check.
    while (values.size() < 60) {
        uint64_t bits = rng();
        double value;
        // memcpy reinterprets the bits without breaking the aliasing rules, as a pointer cast
        // would.
        std::memcpy(&value, &bits, sizeof value);
        if (std::isfinite(value))
            values.push_back(value);
    }
    for (double value : values) {
        float narrow = float(value);
        // A double such as 1e300 has no finite float counterpart, so the largest float stands in
        // for it. The sign is not kept: -1e300 also ends up as the positive maximum.
        if (!std::isfinite(narrow))
            narrow = std::numeric_limits<float>::max();
        // Places the value where the five queries look for it: row 0 of A for d and f, and row 1
        // of B, reached from row 2 of A, for link.d. Each query thus has at least one row to find.
        a.set_double(c_d, 0, value);
        a.set_float(c_f, 0, narrow);
        b.set_double(c_d, 1, value);
        a.set_link(c_link, 2, 1);
        // The argument has the type of the column it meets, a double for d and a float for f. The
        // last entry puts the constant first, so the mirrored form is tested as well.
        const struct {
            std::string text;
            ModelArguments::Arg argument;
        } cases[] = {
            {"d == $0", value},
            {"d >= $0", value},
            {"link.d == $0", value},
            {"f == $0", narrow},
            {"$0 >= f", narrow},
        };
        for (const auto& c : cases) {
            args.values = {c.argument};
            Query q = build(c.text);
            std::string description = q.get_description();
            SCOPED_TRACE(c.text + " as " + description);
            TableView view = q.find_all();
            Rows expected;
            for (size_t i = 0; i < view.size(); ++i)
                expected.push_back(view.get_source_ndx(i));
            // Guards the comparison below, which would also succeed if both the original and the
            // reread query found nothing.
            EXPECT_FALSE(expected.empty());
            // The description contains the value itself and not $0, so this build depends on the
            // printed digits alone. If they lost precision, the equality cases could no longer
            // match the stored cell.
            Query again = build(description);
            // Describing the reread query must give the same text again, so repeated hand-overs do
            // not drift.
            EXPECT_EQ(again.get_description(), description);
            TableView again_view = again.find_all();
            Rows got;
            for (size_t i = 0; i < again_view.size(); ++i)
                got.push_back(again_view.get_source_ndx(i));
            EXPECT_EQ(got, expected);
        }
    }
}

TEST_F(Builder, CaseInsensitiveBinaryEqualityHoldsWithTheConstantOnEitherSide)
{
    // Descriptions put the constant first: "bin ==[c] ..." must read back
    // with its option.
    Table& a = *s.tables[0];
    Table& b = *s.tables[1];
    // Four of the six values are the same word apart from case, at indexes 0, 1, 2 and 5;
    // "formats" and "other" are not. This gives the counts 4 and 2 checked below.
    const char* const values[] = {"FORMAT", "format", "FoRmAt", "formats", "other", "FORMAT"};
    for (size_t r = 0; r < a.size(); ++r) {
        std::string value = values[r % 6];
        a.set_binary(c_bin, r, BinaryData(value.data(), value.size()));
        b.set_binary(c_bin, r, BinaryData(value.data(), value.size()));
        // The links form a ring, with row 0 pointing to 1 and the last row back to 0. Each row of
        // B is reached exactly once, so "link.bin" sees the same six values as "bin" and the
        // counts hold for both paths.
        a.set_link(c_link, r, (r + 1) % b.size());
    }
    for (const char* path : {"bin", "link.bin"}) {
        for (const char* op : {"==[c]", "!=[c]"}) {
            std::string column_first = std::string(path) + " " + op + " B64\"Rk9STUFU\"";
            std::string constant_first = std::string("B64\"Rk9STUFU\" ") + op + " " + path;
            SCOPED_TRACE(constant_first);
            Rows expected = rows(column_first);
            // Fixing the count first keeps the next two checks meaningful: two queries that both
            // ignored the case option would agree with each other, but not with 4 and 2.
            EXPECT_EQ(expected.size(), std::string(op) == "==[c]" ? 4u : 2u);
            EXPECT_EQ(rows(constant_first), expected);
            // Reads the query back from its own description. For "link.bin" that text has the
            // constant first, for "bin" the column first, so the loop covers both forms with both
            // operators.
            EXPECT_EQ(rows(build(column_first).get_description()), expected);
        }
    }
}

TEST_F(Builder, ObjectArgumentsLinkToTheirRow)
{
    Table& a = *s.tables[0];
    // Row 0 certainly links to row 3 and row 1 has no link, so the equality and the null check
    // each have at least one match whatever the random fill produced.
    a.set_link(c_link, 0, 3);
    a.set_link(c_link, 1, npos);
    args.values = {ModelArguments::Object{s.tables[1].get(), 3}};
    Rows to_three = where(a, [&](size_t r) { return a.get_link(c_link, r) == 3; });
    EXPECT_EQ(rows("link == $0"), to_three);
    EXPECT_EQ(rows("$0 == link"), to_three);
    // A row without a link counts as different from the object: get_link gives npos there, which
    // is not 3, so row 1 belongs to the result.
    EXPECT_EQ(rows("link != $0"), where(a, [&](size_t r) { return a.get_link(c_link, r) != 3; }));
    EXPECT_EQ(rows("link == nil"), where(a, [&](size_t r) { return a.get_link(c_link, r) == npos; }));
    // The argument is read before the operator is refused.
    args.values = {int64_t(1)};
    test::expect_error<std::runtime_error>([&] { build("link < $0"); }, "Argument of the wrong type");
}

TEST_F(Builder, NullComparisonsComeBeforeTheType)
{
    // A null argument is null whatever the column's type; a null on either
    // side never reaches the type deduction, which would refuse two values.
    args.values = {std::monostate()};
    const Table& a = *s.tables[0];
    // The three columns differ in how null is read back, so the expected rows use is_null on the
    // table for the int and is_null on the value for the string and timestamp. The middle query
    // has the null on the left and the opposite operator.
    EXPECT_EQ(rows("i == $0"), where(a, [&](size_t r) { return a.is_null(c_i, r); }));
    EXPECT_EQ(rows("$0 != s"), where(a, [&](size_t r) { return !a.get_string(c_s, r).is_null(); }));
    EXPECT_EQ(rows("t == $0"), where(a, [&](size_t r) { return a.get_timestamp(c_t, r).is_null(); }));
}

TEST_F(Builder, SubqueryOperands)
{
    // Through an alias a bare "@links" reaches the operand, which refuses it
    // before looking for a target table.
    mapping.add_alias(s.tables[0], "everyone", "@links");
    EXPECT_EQ(outcome("SUBQUERY(everyone, $x, TRUEPREDICATE).@count > 0"),
              "logic_error: A subquery must operate on a list property, but '@links' names no list");
    // So do a count and a size of it, which are no list either; its backlink
    // count counts the objects' own backlinks.
    for (const char* text : {"everyone.@count > 0", "everyone.@size == 1", "everyone.@count == list.@count"}) {
        EXPECT_EQ(outcome(text), "logic_error: The '@count' operation must be used on a list property, but '@links' "
                                 "is not a list")
            << text;
    }
    // Here the alias is followed by a backlink count of its own, which is valid. A count cannot be
    // below 0, so the query must return the whole table.
    EXPECT_EQ(rows("everyone.@links.@count >= 0").size(), s.tables[0]->size());

    // The count refuses every type but the numeric ones.
    for (DataType type : {type_Bool, type_String, type_Binary, type_Timestamp}) {
        // Parsed again for each type, and only to obtain the two operands. The type under test is
        // handed to do_add_comparison directly and not deduced from them.
        parser::Predicate::Comparison cmp = test::comparison_of("SUBQUERY(list, $x, $x.i > 1).@count == 5");
        Query q(*s.tables[0]);
        // Both operands work on this copy, so the fixture's mapping is left as it is for the rest
        // of the test.
        parser::KeyPathAliasMap map = mapping;
        parser::OperandHolder lhs(q, cmp.lhs, &args, map);
        parser::OperandHolder rhs(q, cmp.rhs, &args, map);
        test::expect_error<std::runtime_error>(
            [&] { query_builder::do_add_comparison(q, lhs.get_subquery(), cmp, rhs, type); },
            std::string("Predicate error: comparison of type '") + parser::data_type_to_str(type) +
                "' with result of a subquery count is not supported.");
    }

    // A backlink list's subquery runs over the origin table.
    const Table& a = *s.tables[0];
    const Table& b = *s.tables[1];
    // From A, "@links.B.list" stands for the rows of B whose list contains the current row, so
    // $x.n is read from B. A row without such origins has a count of 0 and is left out.
    EXPECT_EQ(rows("SUBQUERY(@links.B.list, $x, $x.n > 2).@count > 0"), where(a, [&](size_t r) {
                  for (size_t o : s.origins(0, 1, c_list, r)) {
                      if (b.get_int(c_n, o) > 2)
                          return true;
                  }
                  return false;
              }));
}

// --- Ordering clauses ---

TEST_F(Builder, OrderingClausesApplyInTheOrderWritten)
{
    const Table& a = *s.tables[0];
    Rows all = where(a, [](size_t) { return true; });
    Rows by_n = all;
    // Equal keys keep their order.
    auto by = [&](bool asc) {
        // asc is captured by value because the returned comparator outlives the call to by(); a
        // reference to the parameter would dangle.
        return [&a, asc](size_t x, size_t y) {
            int64_t kx = a.get_int(c_n, x), ky = a.get_int(c_n, y);
            // std::sort is not stable, so ties are decided by row index. This gives the same order
            // as a stable sort of the rows and keeps the comparison strict, since two different
            // rows never compare as equal.
            return kx != ky ? (asc ? kx < ky : kx > ky) : x < y;
        };
    };
    std::sort(by_n.begin(), by_n.end(), by(true));
    EXPECT_EQ(ordered("TRUEPREDICATE SORT(n ASC)"), by_n);
    // The limit follows the sort, so it keeps the two rows with the smallest n and not the first
    // two of the table.
    EXPECT_EQ(ordered("TRUEPREDICATE SORT(n ASCENDING) LIMIT(2)"), Rows(by_n.begin(), by_n.begin() + 2));
    // With the limit first, only rows 0 and 1 are left to sort. Applying the sort first would
    // instead keep the two rows with the largest n, so the two clause orders can be told apart.
    Rows first_two = {0, 1};
    std::sort(first_two.begin(), first_two.end(), by(false));
    EXPECT_EQ(ordered("TRUEPREDICATE LIMIT(2) SORT(n DESC)"), first_two);
    EXPECT_EQ(ordered("TRUEPREDICATE LIMIT(0)"), Rows());

    ViewDescriptorChain chain;
    query_builder::build_ordering(chain, s.tables[0], parser::parse_query("TRUEPREDICATE SORT(n ASC, link.s DESC) DISTINCT(n) LIMIT(3)").ordering, mapping);
    // One descriptor per clause: the SORT over two columns counts once, so the chain has three
    // entries and not four.
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain.get_description(*s.tables[0]), "SORT(n ASC, link.s DESC) DISTINCT(n) LIMIT(3)");
}

TEST_F(Builder, OrderingRefusals)
{
    // The mapping is taken by value, so each call works on its own copy, and the chain is returned
    // so the lambda yields what was built when nothing is thrown.
    auto order = [&](const std::string& clauses, parser::KeyPathAliasMap map) {
        ViewDescriptorChain chain;
        query_builder::build_ordering(chain, s.tables[0], parser::parse_query("TRUEPREDICATE " + clauses).ordering,
                                      map);
        return chain;
    };
    // Aliases do not apply, and the stored table name is reported.
    mapping.add_alias(s.tables[0], "number", "n");
    test::expect_error<std::runtime_error>([&] { order("SORT(number ASC)", mapping); },
                                           "No property 'number' found on object type 'class_A' specified in 'sort' clause");
    test::expect_error<std::runtime_error>([&] { order("DISTINCT(link.zz)", mapping); },
                                           "No property 'zz' found on object type 'class_B' specified in 'distinct' clause");
    test::expect_error<std::runtime_error>([&] { order("SORT(@links.B.link ASC)", mapping); },
                                           "No property '@links' found on object type 'class_A' specified in 'sort' clause");
    // Through a column that is no link, through a list, and a Mixed column,
    // whose values have no order.
    s.tables[0]->add_column(type_Mixed, "mx");
    // The last clause puts a sortable column before the Mixed one, so a check of the first column
    // alone would let it through.
    for (const char* clause : {"SORT(n.s ASC)", "DISTINCT(s.n)", "SORT(list.n ASC)", "SORT(mx ASC)", "DISTINCT(mx)",
                               "SORT(n ASC, mx DESC)"}) {
        // Written out instead of using expect_error because the error's kind is checked and not
        // its text. ADD_FAILURE catches the case where the clause is accepted.
        try {
            order(clause, mapping);
            ADD_FAILURE() << clause;
        }
        catch (const LogicError& e) {
            EXPECT_EQ(e.kind(), LogicError::data_type_mismatch) << clause;
        }
    }
    // This message names the type as 'A', without the prefix, unlike the SORT and DISTINCT
    // refusals above, which report 'class_A'.
    test::expect_error<InvalidPathError>([&] { order("INCLUDE(s)", mapping); },
                                         "Property 's' is not a link in object of type 'A' in 'INCLUDE' clause");
    // The grammar refuses a bare "@links"; an alias still reaches it.
    mapping.add_alias(s.tables[0], "everyone", "@links");
    test::expect_error<InvalidPathError>(
        [&] { order("INCLUDE(everyone)", mapping); },
        "'@links' must be followed by a type name and a property name in 'INCLUDE' clause on type 'A'");
}

TEST_F(Builder, IncludeTurnsBacklinksOnForItselfOnly)
{
    mapping.set_allow_backlinks(false);
    ViewDescriptorChain chain;
    query_builder::build_ordering(chain, s.tables[0],
                                  parser::parse_query("TRUEPREDICATE INCLUDE(@links.B.link, @links.A.self)").ordering,
                                  mapping);
    // Both paths belong to a single INCLUDE clause and therefore to one descriptor. ASSERT is used
    // because chain[0] is read next.
    ASSERT_EQ(chain.size(), 1u);
    auto* include = dynamic_cast<const IncludeDescriptor*>(chain[0]);
    ASSERT_TRUE(include);
    // The self-link's backlink stays on its table and is still a backlink
    // step.
    ASSERT_EQ(include->get_backlink_sources().size(), 2u);
    // The first index selects the path and the second the step within it. A backlink step records
    // the table it comes from, here B for "@links.B.link".
    EXPECT_EQ(include->get_backlink_sources()[0][0].get(), s.tables[1].get());
    EXPECT_EQ(include->get_backlink_sources()[1][0].get(), s.tables[0].get());
    // Building INCLUDE needs backlinks allowed, but the caller's setting must still be off
    // afterwards, or the predicate below would be accepted.
    EXPECT_FALSE(mapping.get_allow_backlinks());
    // Elsewhere backlinks stay off.
    Query q(*s.tables[0]);
    // The predicate follows the same backlink as the INCLUDE above, so what differs is only the
    // place where it is used.
    EXPECT_THROW(query_builder::build_predicate(q, parser::parse_query("@links.B.link.n > 1").predicate, args, mapping),
                 parser::BacklinksRestrictedError);
    // A forward link passes here and is refused by the descriptor.
    EXPECT_THROW(query_builder::build_ordering(chain, s.tables[0],
                                               parser::parse_query("TRUEPREDICATE INCLUDE(link)").ordering, mapping),
                 InvalidPathError);
}

// Runs `body` on a thread with a stack of `bytes`, as apps run queries on
// threads with small stacks; a failure inside is reported by gtest.
void on_small_stack(size_t bytes, const std::function<void()>& body)
{
    pthread_attr_t attr;
    // ASSERT in a helper returns from the helper only; the calling test carries on, marked as
    // failed. It also requires a function returning void, which is why this one returns nothing.
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
    pthread_t thread;
    // pthread_create takes a plain function pointer, to which only a lambda without captures
    // converts. The body is therefore passed through the void pointer. Nothing here catches
    // exceptions, so one that leaves the body ends the process.
    auto run = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    // The const_cast is needed only to pass the address as void*; the thread casts it back to
    // const before calling it.
    ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
    // The thread uses the body and whatever it captured by reference from the caller's frame, so
    // this function must not return before the thread has finished.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// Query text comes from apps and other devices' subscriptions and may chain
// any number of conditions or link steps: nothing may recurse once per
// condition or step, nor cost more than linear time. Run on a 1 MB stack;
// TESSEL_LONG_QUERY_SIZE takes the size up (100,000 conditions parse, build
// and count in a fraction of a second in a release build).
TEST(LongQueries, AndChainsAndKeyPathsParseBuildRunAndCopyWithoutRecursion)
{
    // The size must be at least 1: with 0 the chain would be empty text, and path() would still
    // produce one step.
    size_t size = 20000;
    if (const char* env = std::getenv("TESSEL_LONG_QUERY_SIZE"))
        size = size_t(std::stoull(env));
    Group g;
    TableRef t = g.add_table("class_A");
    size_t c_n = t->add_column(type_Int, "n");
    size_t c_s = t->add_column(type_String, "s");
    size_t c_next = t->add_column_link(type_Link, "next", *t);
    size_t c_all = t->add_column_link(type_LinkList, "all", *t);
    const size_t rows = 50;
    t->add_empty_row(rows);
    for (size_t r = 0; r < rows; ++r) {
        t->set_int(c_n, r, int64_t(r));
        t->set_string(c_s, r, "v" + std::to_string(r));
        // The rows form a ring, so a path of any length ends at a row and never at a missing link.
        // Starting from row r, `size` steps arrive at (r + size) % 50.
        t->set_link(c_next, r, (r + 1) % rows);
    }
    // One row whose list leads back to itself.
    t->get_linklist_mutable(c_all, 5)->add(5);

    std::string chain;
    // Each condition holds for the 50 rows, with n from 0 to 49 and s from "v0" to "v49", so the
    // whole chain matches each of them. An early exit on a false condition would keep the later
    // ones from being tested.
    const char* conditions[] = {"n >= 0", "s != 'x'", "n < 1000", "s BEGINSWITH 'v'"};
    for (size_t i = 0; i < size; ++i) {
        if (i > 0)
            chain += " AND ";
        chain += conditions[i % std::size(conditions)];
    }
    // Repeats the step `size` times joined by dots, so a size of 3 gives "next.next.next". In the
    // ring only row 0 ends at the row numbered size % 50, whatever the size, which is why that
    // query counts one row.
    auto path = [&](const char* step) {
        std::string text = step;
        for (size_t i = 1; i < size; ++i)
            text += std::string(".") + step;
        return text;
    };

    // The stack is 1 MiB. Parsing, building, running and also destroying the long structures take
    // place inside the body, so recursion per condition in a destructor would exhaust it too.
    on_small_stack(size_t(1) << 20, [&] {
        ModelArguments args;
        parser::KeyPathAliasMap mapping;
        // Sends one text through the full path and returns its count. The query, its copy and the
        // parsed predicate are all released before this returns, still on the small stack.
        auto count = [&](const std::string& text) {
            Query q(*t);
            query_builder::build_predicate(q, parser::parse_query(text).predicate, args, mapping);
            size_t n = q.count();
            // A copy clones the chain, a description walks it.
            Query copy(q);
            EXPECT_EQ(copy.count(), n);
            EXPECT_FALSE(q.get_description().empty());
            return n;
        };
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(count(chain), rows);
        // The time is printed for comparison between runs and not asserted, so a slow machine does
        // not fail the test.
        auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::cout << size << " conditions, parsed, built, counted, copied and described: " << elapsed << " s\n";
        EXPECT_EQ(count(chain + " AND n == 7"), 1u);
        EXPECT_EQ(count("NOT (" + chain + ")"), 0u);
        // n == 3 gives one row and n > 40 gives the nine rows 41 to 49, so the total is 10. The
        // long chain here sits inside a group below an OR, not at the top level.
        EXPECT_EQ(count("n == 3 OR (" + chain + " AND n > 40)"), 10u);
        // The row `size` steps on from row r is row (r + size) % rows.
        EXPECT_EQ(count(path("next") + ".n == " + std::to_string(size % rows)), 1u);
        // Only row 5 has a list entry, and it leads back to row 5, so the long path can be
        // followed from there alone. The other rows stop at an empty list and do not match.
        EXPECT_EQ(count(path("all") + ".n == 5"), 1u);
        // The same path ending in a count: row 5 reaches one entry and the others reach none, so
        // exactly one row has a count of 1.
        EXPECT_EQ(count(path("all") + ".@count == 1"), 1u);
    });
}

} // namespace
