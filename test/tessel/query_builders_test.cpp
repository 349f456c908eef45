// The comparison builders of query_builders.*: a plain column compared with a
// constant becomes a classic condition with the condition mirrored, anything
// else an expression, and both give the same rows, nulls, limits and search
// indexes included.
#include <tessel/query_builders.hpp>

#include <gtest/gtest.h>

#include <limits>

#include <support/expression_tables.hpp>
#include <tessel/query_columns.hpp>
#include <tessel/query_compare.hpp>

namespace tessel {
namespace {

using Rows = std::vector<size_t>;
constexpr int64_t min_int64 = std::numeric_limits<int64_t>::min();
constexpr int64_t max_int64 = std::numeric_limits<int64_t>::max();

// Nine rows that each own themselves let one list of expected row numbers serve both the plain
// column and the path through owner.
class BuildersTest : public test::ExpressionTables {
protected:
    // Person r links to itself as owner, so that the same values are reached
    // through a path; age takes the limits and nulls.
    void SetUp() override
    {
        const util::Optional<int64_t> ages[] = {min_int64, -1, 0, 5, util::none, 6, max_int64, 5, util::none};
        // The rows must exist before the loop, because each one is a link target as well as a link
        // source. Rows 4 and 8 get no set_int and keep a null age.
        person->add_empty_row(std::size(ages));
        for (size_t r = 0; r < std::size(ages); ++r) {
            person->set_link(owner, r, r);
            if (ages[r])
                person->set_int(age, r, *ages[r]);
            // Even rows are skipped and stay null; among the odd ones r % 4 separates 1 and 5
            // (true) from 3 and 7 (false).
            if (r % 2)
                person->set_bool(happy, r, r % 4 == 1);
        }
    }

    // The cast gives null for a classic condition node, but also for a query that has no root
    // node, so a false result alone does not prove that a condition was built.
    static bool is_expression(Query& q)
    {
        return dynamic_cast<ExpressionNode*>(q.root_node()) != nullptr;
    }

    // Builds one comparison three ways, with the constant on the left each time, and takes the
    // rows of the classic query as the yardstick for the other two.
    template <class Cond>
    void expect_same_rows(int64_t constant)
    {
        // The plain operand has to be taken while no links are pending. The chain set next is used
        // up by the following column call, which turns linked into a path operand.
        Columns<int64_t> plain = person->column<int64_t>(age);
        person->m_pending_links = {owner};
        Columns<int64_t> linked = person->column<int64_t>(age);
        Query classic = Overloads<int64_t, int64_t>::create<Cond>(constant, plain);
        Query expression = Overloads<int64_t, int64_t>::create<Cond>(constant, linked);
        EXPECT_FALSE(is_expression(classic));
        EXPECT_TRUE(is_expression(expression));
        // The linked path reaches each row itself, so both sides see the same
        // values; and a plain-column expression must agree as well.
        Query plain_expression(make_expression<Compare<Cond, int64_t, Subexpr, Subexpr>>(
            std::make_unique<Value<int64_t>>(constant), plain.clone()));
        Rows rows = rows_of(classic);
        EXPECT_EQ(rows_of(expression), rows) << Cond::description() << " " << constant;
        EXPECT_EQ(rows_of(plain_expression), rows) << Cond::description() << " " << constant;
    }

    void expect_all_conditions(int64_t constant)
    {
        expect_same_rows<Equal>(constant);
        expect_same_rows<NotEqual>(constant);
        expect_same_rows<Less>(constant);
        expect_same_rows<LessEqual>(constant);
        expect_same_rows<Greater>(constant);
        expect_same_rows<GreaterEqual>(constant);
    }
};

TEST_F(BuildersTest, APlainColumnGetsTheMirroredClassicCondition)
{
    Columns<int64_t> ages = person->column<int64_t>(age);
    Query q = Overloads<int64_t, int64_t>::create<Less>(5, ages);
    EXPECT_FALSE(is_expression(q));
    EXPECT_EQ(q.get_description(), "age > 5");
    // Rows 3 and 7 hold exactly 5 and drop out, and the nulls in 4 and 8 do not match, which
    // leaves 6 in row 5 and max_int64 in row 6.
    EXPECT_EQ(rows_of(q), (Rows{5, 6}));
    // 0 >= age mirrors to age <= 0, which for integers is expressed as age < 1.
    EXPECT_EQ((Overloads<int64_t, int64_t>::create<GreaterEqual>(0, ages).get_description()), "age < 1");

    person->m_pending_links = {owner};
    Columns<int64_t> owner_ages = person->column<int64_t>(age);
    Query linked = Overloads<int64_t, int64_t>::create<Less>(5, owner_ages);
    ASSERT_TRUE(is_expression(linked));
    auto* node = static_cast<ExpressionNode*>(linked.root_node());
    // The expression keeps Less and the order of its operands; mirroring belongs to the classic
    // condition alone.
    EXPECT_NE((dynamic_cast<Compare<Less, int64_t>*>(node->m_expression.get())), nullptr);
    EXPECT_EQ(linked.get_description(), "5 < owner.age");
    EXPECT_EQ(linked.get_table(), person);
    EXPECT_EQ(rows_of(linked), (Rows{5, 6}));
    // The operand handed in stays usable.
    Value<int64_t> v;
    // No query binds the operand here, so its base table is set before evaluate is called
    // directly. Row 3 is its own owner and has age 5.
    owner_ages.set_base_table(person.get());
    owner_ages.evaluate(3, v);
    EXPECT_EQ(v.get(0), 5);
}

TEST_F(BuildersTest, ClassicAndExpressionPathsAgreeAtTheLimitsAndWithIndexes)
{
    // GreaterEqual turns into age < constant + 1, a sum that does not fit at max_int64, so both
    // ends of the range and their neighbours are tried. The casts give the list a single element
    // type.
    for (int64_t c : {min_int64, min_int64 + 1, int64_t(-1), int64_t(0), int64_t(5), max_int64 - 1, max_int64})
        expect_all_conditions(c);
    // The data stays as it was, so the second round differs from the first only in the index on
    // age.
    person->add_search_index(age);
    for (int64_t c : {min_int64, int64_t(5), max_int64})
        expect_all_conditions(c);
}

TEST_F(BuildersTest, NullComparisonsAreAlwaysExpressions)
{
    Columns<int64_t> ages = person->column<int64_t>(age);
    // The column is plain, yet comparing with null still gives an expression; the null operand may
    // be left out, as here, or passed first, as below.
    Query nulls = Overloads<int64_t, null>::create<Equal>(ages);
    EXPECT_TRUE(is_expression(nulls));
    EXPECT_EQ(rows_of(nulls), (Rows{4, 8}));
    EXPECT_EQ(nulls.get_description(), "NULL == age");
    Query values = Overloads<int64_t, null>::create<NotEqual>(null(), ages);
    // Nine rows less the two null ages.
    EXPECT_EQ(values.count(), 7u);
    Columns<double> weights = person->column<double>(weight);
    // SetUp writes neither weight nor born, so every row is null: all of them equal null, and none
    // differs from it.
    EXPECT_EQ((Overloads<double, null>::create<Equal>(weights).count()), person->size());
    Columns<Timestamp> born_at = person->column<Timestamp>(born);
    EXPECT_EQ((Overloads<Timestamp, null>::create<NotEqual>(born_at).count()), 0u);
}

TEST_F(BuildersTest, ABoolComparedWithAnIntIsComparedAsInt)
{
    Columns<bool> happiness = person->column<bool>(happy);
    Query classic = Overloads<bool, int>::create<Equal>(1, happiness);
    EXPECT_FALSE(is_expression(classic));
    person->m_pending_links = {owner};
    Columns<bool> linked = person->column<bool>(happy);
    Query expression = Overloads<bool, int>::create<Equal>(1, linked);
    ASSERT_TRUE(is_expression(expression));
    auto* node = static_cast<ExpressionNode*>(expression.root_node());
    // The compared type is int, so true is read as 1 and false as 0 before the comparison.
    EXPECT_NE((dynamic_cast<Compare<Equal, int>*>(node->m_expression.get())), nullptr);
    // happy is true in rows 1 and 5, false in 3 and 7, null elsewhere.
    Rows expected{1, 5};
    EXPECT_EQ(rows_of(classic), expected);
    EXPECT_EQ(rows_of(expression), expected);
    // Null differs from 1 just as false does, so two odd rows and five even ones match: 9 - 2 = 7.
    Query not_true = Overloads<bool, int>::create<NotEqual>(1, linked);
    EXPECT_EQ(not_true.count(), person->size() - expected.size());
    EXPECT_EQ((Overloads<bool, null>::create<Equal>(linked).count()), 5u);
}

} // namespace
} // namespace tessel
