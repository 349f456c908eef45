// The comparison expression of query_compare.*: the any-match rule over link
// lists, the null, NaN and limit rules of each condition, costs, the search
// index's match list, operand checks, texts and the constant predicates.
#include <tessel/query_compare.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include <support/expression_tables.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/query_columns.hpp>
#include <tessel/query_links.hpp>
#include <tessel/util/serializer.hpp>

namespace tessel {
namespace {

using Rows = std::vector<size_t>;
constexpr int64_t int_min = std::numeric_limits<int64_t>::min();
constexpr int64_t int_max = std::numeric_limits<int64_t>::max();

// The checks on the operand types run inside make_expression(), so a pair that cannot be compared
// as T throws here, before any query exists.
template <class Cond, class T>
std::unique_ptr<Expression> compare(std::unique_ptr<Subexpr> left, std::unique_ptr<Subexpr> right)
{
    // Both operands are typed as the base class Subexpr, so one instantiation per condition and T
    // serves constants, columns and link paths alike.
    return make_expression<Compare<Cond, T, Subexpr, Subexpr>>(std::move(left), std::move(right));
}

// Callers name T themselves: constant(5) would deduce int, while constant<int64_t>(5) gives the
// 64-bit value the integer columns are compared with.
template <class T>
std::unique_ptr<Subexpr> constant(T value)
{
    return std::make_unique<Value<T>>(value);
}

// Builds comparisons over a small person and dog table pair and reads back the matching rows.
// SetUp() gives each person a different kind of pet list, pet_ages() turns the lists into an
// operand, and rows_for() wraps two operands in a comparison, runs it as a query and returns the
// rows. The expected rows in the tests depend on these exact lists, so a change to one of them
// shifts many expectations.
class CompareTest : public test::ExpressionTables {
protected:
    // Person row r has the pets listed; the dogs' ages equal their rows.
    void SetUp() override
    {
        add_dogs(8);
        // With a null age, dog 7 lets a list hold a null value, which must behave differently from
        // a list that holds nothing.
        dog->set_null(dog_age, 7);
        person->add_empty_row(6);
        // Each list covers one case: 0 the same dog twice, 1 a match beside a miss, 2 empty, 3
        // only a null, 4 a null between two ages below five, 5 a single age above five.
        set_pets(0, {5, 5});
        set_pets(1, {5, 6});
        set_pets(2, {});
        set_pets(3, {7});
        set_pets(4, {3, 7, 1});
        set_pets(5, {6});
    }

    std::unique_ptr<Subexpr> pet_ages()
    {
        // The path goes in through the table and not as an argument of column(), so it has to be
        // set before that call, and is set again for each operand.
        person->m_pending_links = {pets};
        return person->column<int64_t>(dog_age).clone();
    }

    template <class Cond>
    Rows rows_for(std::unique_ptr<Subexpr> left, std::unique_ptr<Subexpr> right)
    {
        // The query gets no table, only the expression, so at least one operand must be a column
        // that leads to one.
        Query q(compare<Cond, int64_t>(std::move(left), std::move(right)));
        return rows_of(q);
    }
};

TEST_F(CompareTest, ALinkListMatchesWhenAnyValueMatchesAndAnEmptyListNever)
{
    EXPECT_EQ(rows_for<Equal>(constant<int64_t>(5), pet_ages()), (Rows{0, 1}));
    // NotEqual is not the negation of Equal: row 1 is in both results because of its 5 and 6, the
    // empty row 2 is in neither, and row 3 matches since null differs from 5.
    EXPECT_EQ(rows_for<NotEqual>(constant<int64_t>(5), pet_ages()), (Rows{1, 3, 4, 5}));
    // The constant stands on the left, so this asks for 5 < age: row 1 matches through its 6 and
    // row 4, with 3, null and 1, does not.
    EXPECT_EQ(rows_for<Less>(constant<int64_t>(5), pet_ages()), (Rows{1, 5}));
    EXPECT_EQ(rows_for<Greater>(constant<int64_t>(5), pet_ages()), (Rows{4}));
    // Only a list that really contains a null equals null, so rows 3 and 4 match through dog 7 and
    // the empty row 2 does not.
    EXPECT_EQ(rows_for<Equal>(std::make_unique<Value<null>>(), pet_ages()), (Rows{3, 4}));
    EXPECT_EQ(rows_for<NotEqual>(std::make_unique<Value<null>>(), pet_ages()), (Rows{0, 1, 4, 5}));
    // LessEqual accepts null against null but no null against a value, which leaves the same rows
    // as Equal.
    EXPECT_EQ(rows_for<LessEqual>(std::make_unique<Value<null>>(), pet_ages()), (Rows{3, 4}));
    // The list on the left (case C) against a constant on the right.
    EXPECT_EQ(rows_for<Greater>(pet_ages(), constant<int64_t>(5)), (Rows{1, 5}));
    // Two lists are never compared.
    EXPECT_EQ(rows_for<Equal>(pet_ages(), pet_ages()), Rows{});
    // If pairs were formed, row 1 would match here with 5 != 6; the empty result shows that none
    // are.
    EXPECT_EQ(rows_for<NotEqual>(pet_ages(), pet_ages()), Rows{});
}

// Drives one expression by hand through init() and find_first(), to see when init() chooses the
// index and how the resulting match list answers ranges.
TEST_F(CompareTest, CostsAndTheMatchListOfAnIndexedRightOperand)
{
    auto expression = compare<Equal, int64_t>(constant<int64_t>(5), pet_ages());
    // The cast is unchecked and holds only as long as compare<Equal, int64_t>() builds exactly
    // this type.
    auto* raw = static_cast<Compare<Equal, int64_t>*>(expression.get());
    // No Query surrounds the expression here, so the test passes the table itself before it calls
    // init() and find_first().
    raw->set_base_table(person.get());
    EXPECT_EQ(raw->init(), 10.0);
    EXPECT_FALSE(raw->index_ready());
    dog->add_search_index(dog_age);
    // The choice between index and row evaluation is made in init(), so it has to run again after
    // the index was added; the cost then drops from 10 to 0.
    EXPECT_EQ(raw->init(), 0.0);
    EXPECT_TRUE(raw->index_ready());
    // Person 0 reaches dog 5 twice and is listed once.
    EXPECT_EQ(raw->find_first(0, 6), 0u);
    EXPECT_EQ(raw->find_first(1, 6), 1u);
    // Persons 0 and 1 are the only ones with a dog aged 5, so the list is used up at row 2.
    EXPECT_EQ(raw->find_first(2, 6), not_found);
    // A start that does not grow begins the walk again.
    EXPECT_EQ(raw->find_first(0, 6), 0u);
    // The end is exclusive and has to bound the list walk too: [0, 1) may give row 0 only, and [1,
    // 2) row 1 only.
    EXPECT_EQ(raw->find_first(0, 1), 0u);
    EXPECT_EQ(raw->find_first(1, 2), 1u);

    auto copy = raw->clone(nullptr);
    auto* cloned = static_cast<Compare<Equal, int64_t>*>(copy.get());
    // The copy does not take over the finished match list; it needs its own init() before it can
    // answer from the index.
    EXPECT_FALSE(cloned->index_ready());

    auto not_equal = compare<NotEqual, int64_t>(constant<int64_t>(5), pet_ages());
    // The index is still present, yet only Equal with the column on the right uses it. NotEqual
    // and Less keep the cost of 10, and the swapped form costs 50.
    EXPECT_EQ(not_equal->init(), 10.0);
    auto swapped = compare<Equal, int64_t>(pet_ages(), constant<int64_t>(5));
    EXPECT_EQ(swapped->init(), 50.0);
    auto ordered = compare<Less, int64_t>(constant<int64_t>(5), pet_ages());
    EXPECT_EQ(ordered->init(), 10.0);

    // Once the index is gone, the same comparison evaluates rows again.
    dog->remove_search_index(dog_age);
    EXPECT_EQ(raw->init(), 10.0);
    EXPECT_FALSE(raw->index_ready());
    EXPECT_EQ(raw->find_first(0, 6), 0u);
}

// An index lookup for null would find person 1 and, through the link, person 0, but never the
// persons without an owner. The row evaluation must therefore answer a null constant.
TEST_F(CompareTest, AnIndexedPathAgainstNullStillFindsTheRowsWithoutLinks)
{
    person->set_link(owner, 0, 1);
    person->set_link(owner, 1, 2);
    person->set_null(age, 1);
    person->set_int(age, 2, 4);
    person->add_search_index(age);
    person->m_pending_links = {owner};
    // Each comparison takes ownership of its operand, so the one column object is cloned for both
    // queries.
    Columns<int64_t> owner_age = person->column<int64_t>(age);
    Query q(compare<Equal, int64_t>(std::make_unique<Value<null>>(), owner_age.clone()));
    // Person 0's owner has a null age; 2..5 have no owner.
    EXPECT_EQ(rows_of(q), (Rows{0, 2, 3, 4, 5}));
    // A constant that is not null takes the index path.
    Query four(compare<Equal, int64_t>(constant<int64_t>(4), owner_age.clone()));
    // Person 2 has the age 4 and is the owner of person 1, so the lookup leads back over the link
    // to row 1.
    EXPECT_EQ(rows_of(four), (Rows{1}));
    auto* node = dynamic_cast<ExpressionNode*>(four.root_node());
    ASSERT_NE(node, nullptr);
    // A cost of zero shows that the index answered; the rows alone would be the same without it.
    // It is read after rows_of() has run the query.
    EXPECT_EQ(node->m_dT, 0.0);
}

TEST_F(CompareTest, AFloatingConstantAgainstAnIndexedIntegerColumnFindsWhatTheRowsSay)
{
    // The index holds integer keys; the comparison is made in double or
    // float. With or without the index the rows must be the same.
    constexpr int64_t two_53 = int64_t(1) << 53;
    // Two ages lose their last bit in conversion: 2^53 + 1 becomes 2^53 as a double, and 16777217
    // becomes 16777216 as a float.
    const util::Optional<int64_t> ages[] = {30, 0, two_53, two_53 + 1, util::none, -5, 16777217};
    const size_t n = sizeof ages / sizeof ages[0];
    person->clear();
    // One row more than there are ages stays without age and owner, so a missing link is tried
    // against each constant as well.
    person->add_empty_row(n + 1);
    for (size_t r = 0; r < n; ++r) {
        // Every row is its own owner, so the linked and the plain query have the same expected
        // rows.
        person->set_link(owner, r, r);
        if (ages[r])
            person->set_int(age, r, *ages[r]);
    }
    // Converting the constant to an integer key would go wrong in several ways: 30.5 would become
    // 30, 1e300 does not fit, NaN has no integer, and 2^53 must find two different keys, rows 2
    // and 3.
    const double doubles[] = {30.0, 30.5, -0.0, std::nan(""), double(two_53), -5.0, 1e300, 16777216.0};
    // As a float, 16777216 matches the age 16777217, which the same constant as a double does not;
    // -5.5 must not be cut to -5.
    const float floats[] = {30.0f, -0.0f, 16777216.0f, 16777218.0f, -5.5f};
    auto owner_ages = [&] {
        person->m_pending_links = {owner};
        return person->column<int64_t>(age).clone();
    };
    auto model = [&](auto c) {
        // The age is converted to the type of the constant, not the other way round. The bound is
        // tested first, since the extra row has no entry in ages.
        return rows_where(*person, [&](size_t r) { return r < n && ages[r] && decltype(c)(*ages[r]) == c; });
    };
    // The pass without an index has to come first, because the index is added on the way and
    // stays.
    for (bool indexed : {false, true}) {
        if (indexed)
            person->add_search_index(age);
        for (double c : doubles) {
            SCOPED_TRACE(testing::Message() << "double " << c << (indexed ? " indexed" : ""));
            Query linked(compare<Equal, double>(constant<double>(c), owner_ages()));
            EXPECT_EQ(rows_of(linked), model(c));
            Query plain(compare<Equal, double>(constant<double>(c), person->column<int64_t>(age).clone()));
            EXPECT_EQ(rows_of(plain), model(c));
        }
        for (float c : floats) {
            SCOPED_TRACE(testing::Message() << "float " << c << (indexed ? " indexed" : ""));
            Query linked(compare<Equal, float>(constant<float>(c), owner_ages()));
            EXPECT_EQ(rows_of(linked), model(c));
        }
    }
}

TEST_F(CompareTest, NullsNaNsAndZerosOfTwoColumns)
{
    const double nan = std::nan("");
    struct Row {
        bool null_1;
        double v1;
        bool null_2;
        double v2;
    };
    // The rows hold, in order: two nulls, a null on either side, two NaNs, zeros of opposite sign,
    // a smaller left value and an equal pair.
    const Row rows[] = {
        {true, 0, true, 0}, {true, 0, false, 1}, {false, 1, true, 0}, {false, nan, false, nan},
        {false, -0.0, false, 0.0}, {false, 1, false, 2}, {false, 2, false, 2},
    };
    Group g;
    TableRef t = g.add_table("t");
    t->add_column(type_Double, "a", true);
    t->add_column(type_Double, "b", true);
    t->add_empty_row(std::size(rows));
    for (size_t r = 0; r < std::size(rows); ++r) {
        // The columns are nullable, so a cell that is not set stays null.
        if (!rows[r].null_1)
            t->set_double(0, r, rows[r].v1);
        if (!rows[r].null_2)
            t->set_double(1, r, rows[r].v2);
    }
    // The condition is passed as an object only for its type; its value is not used.
    auto run = [&](auto cond) {
        using Cond = decltype(cond);
        Query q(compare<Cond, double>(t->column<double>(0).clone(), t->column<double>(1).clone()));
        return rows_of(q);
    };
    EXPECT_EQ(run(Equal()), (Rows{0, 4, 6}));
    // Row 3 appears here and nowhere else: a stored NaN differs even from itself, whereas two
    // nulls, as in row 0, are equal.
    EXPECT_EQ(run(NotEqual()), (Rows{1, 2, 3, 5}));
    EXPECT_EQ(run(Less()), (Rows{5}));
    EXPECT_EQ(run(LessEqual()), (Rows{0, 4, 5, 6}));
    EXPECT_EQ(run(Greater()), Rows{});
    EXPECT_EQ(run(GreaterEqual()), (Rows{0, 4, 6}));
}

TEST_F(CompareTest, IntegerLimitsAndTimestampsOrderWithoutOverflow)
{
    Group g;
    TableRef t = g.add_table("t");
    t->add_column(type_Int, "i", true);
    t->add_column(type_Timestamp, "ts", true);
    t->add_empty_row(5);
    // Row 4 gets no integer and stays null, so a count of 4 also shows that null is left out.
    const int64_t ints[] = {int_min, -1, 0, int_max};
    for (size_t r = 0; r < 4; ++r)
        t->set_int(0, r, ints[r]);
    auto count = [&](auto cond, int64_t c) {
        using Cond = decltype(cond);
        Query q(compare<Cond, int64_t>(constant<int64_t>(c), t->column<int64_t>(0).clone()));
        return q.count();
    };
    EXPECT_EQ(count(LessEqual(), int_min), 4u);    // min <= x
    EXPECT_EQ(count(GreaterEqual(), int_max), 4u); // max >= x
    // Nothing lies below the minimum. Rewriting min > x as x <= min - 1 would overflow and could
    // match every row.
    EXPECT_EQ(count(Greater(), int_min), 0u);      // min > x
    EXPECT_EQ(count(Less(), int_max), 0u);         // max < x
    EXPECT_EQ(count(Less(), int_min), 3u);

    t->set_timestamp(1, 0, Timestamp(1, 0));
    t->set_timestamp(1, 1, Timestamp(0, 999999999));
    // Seconds and nanoseconds carry the same sign, so this is -1.5 seconds, which lies before
    // Timestamp(-1, 0).
    t->set_timestamp(1, 2, Timestamp(-1, -500000000));
    t->set_timestamp(1, 3, Timestamp(-1, 0));
    t->set_timestamp(1, 4, Timestamp(-2, 0));
    auto before = [&](Timestamp c) {
        Query q(compare<Greater, Timestamp>(constant<Timestamp>(c), t->column<Timestamp>(1).clone()));
        return rows_of(q);
    };
    EXPECT_EQ(before(Timestamp(1, 0)), (Rows{1, 2, 3, 4}));
    // Only -1.5 and -2 seconds lie before -1; row 3 is equal to the constant and the order is
    // strict.
    EXPECT_EQ(before(Timestamp(-1, 0)), (Rows{2, 4}));
    EXPECT_EQ(before(Timestamp(-1, -500000000)), (Rows{4}));
}

TEST_F(CompareTest, DescriptionsPutTheOperandsInTheirOrder)
{
    util::serializer::DescriptionContext state;
    auto eq = compare<Equal, int64_t>(constant<int64_t>(5), pet_ages());
    EXPECT_EQ(eq->description(state), "5 == pets.age");
    auto text = [&](auto cond) {
        using Cond = decltype(cond);
        return compare<Cond, int64_t>(constant<int64_t>(5), pet_ages())->description(state);
    };
    EXPECT_EQ(text(NotEqual()), "5 != pets.age");
    EXPECT_EQ(text(Less()), "5 < pets.age");
    EXPECT_EQ(text(LessEqual()), "5 <= pets.age");
    EXPECT_EQ(text(Greater()), "5 > pets.age");
    EXPECT_EQ(text(GreaterEqual()), "5 >= pets.age");
    // For a linked column the base table is where the path starts, person, and not the dog table
    // that holds the ages.
    EXPECT_EQ(eq->get_base_table(), person.get());
    auto constants = compare<Equal, int64_t>(constant<int64_t>(1), constant<int64_t>(1));
    EXPECT_EQ(constants->get_base_table(), nullptr);
}

TEST_F(CompareTest, OperandsWithoutConversionAreRefusedAndEmptyEvaluationsStillAdvance)
{
    try {
        // Building the comparison is enough to throw; it is never put in a query or run.
        compare<Equal, int64_t>(constant<int64_t>(5), person->column<StringData>(name).clone());
        ADD_FAILURE();
    }
    catch (const LogicError& e) {
        EXPECT_EQ(e.kind(), LogicError::data_type_mismatch);
    }
    // The call sits in a lambda because the preprocessor would split the macro's argument at the
    // comma between the template arguments.
    auto mixed = [&] {
        compare<Equal, StringData>(constant<Timestamp>(Timestamp()), person->column<StringData>(name).clone());
    };
    EXPECT_THROW(mixed(), LogicError);

    // An operand that yields no values for a row covers the row all the same.
    Value<int64_t> nothing;
    // The value is set to hold no entries at all, which is different from holding a null.
    nothing.init(false, 0);
    auto expression = compare<Equal, int64_t>(constant<int64_t>(5), nothing.clone());
    // If an evaluation without values counted as zero rows, the search would never move past its
    // start; it has to reach 1000 and give up.
    EXPECT_EQ(expression->find_first(0, 1000), not_found);
    // Here the column does deliver values, but with nothing on the other side there is no pair to
    // compare.
    auto pair = compare<Equal, int64_t>(person->column<int64_t>(rank).clone(), nothing.clone());
    pair->set_base_table(person.get());
    EXPECT_EQ(pair->find_first(0, person->size()), not_found);
}

TEST(ConstantPredicates, MatchEveryRowOrNone)
{
    TrueExpression yes;
    FalseExpression no;
    EXPECT_EQ(yes.find_first(5, 9), 5u);
    // An empty range has no row to return, even for the predicate that is true everywhere.
    EXPECT_EQ(yes.find_first(5, 5), not_found);
    EXPECT_EQ(no.find_first(0, 9), not_found);
    EXPECT_EQ(yes.init(), 50.0);
    EXPECT_EQ(no.init(), 50.0);
    EXPECT_EQ(yes.get_base_table(), nullptr);
    util::serializer::DescriptionContext state;
    EXPECT_EQ(yes.description(state), "TRUEPREDICATE");
    EXPECT_EQ(no.clone(nullptr)->description(state), "FALSEPREDICATE");

    Group g;
    TableRef t = g.add_table("t");
    t->add_column(type_Int, "v");
    t->add_empty_row(4);
    // The predicates have no base table of their own, so the query has to be given one.
    Query all(*t);
    all.expression(std::make_unique<TrueExpression>());
    EXPECT_EQ(all.count(), 4u);
    Query none(*t);
    none.expression(std::make_unique<FalseExpression>());
    EXPECT_EQ(none.count(), 0u);
    EXPECT_EQ(none.get_description(), "FALSEPREDICATE");
}

} // namespace
} // namespace tessel
