// Column-pair conditions through the query: integer columns of every width
// pair, leaves split at different rows, floats and doubles with NaN and
// signed zeros, and the builder's refusal of columns it would misread.
#include <tessel/query.hpp>

#include <support/random_seed.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/table.hpp>
#include <tessel/table_view.hpp>

namespace tessel {
namespace {

// Translates the view's rows to source row numbers and keeps the view's order, so the result
// compares directly with a list.
std::vector<size_t> rows_of(Query& q)
{
    TableView view = q.find_all();
    std::vector<size_t> rows;
    for (size_t i = 0; i < view.size(); ++i)
        rows.push_back(view.get_source_ndx(i));
    return rows;
}

// Works out the expected rows by applying the C++ operator to av[r] and bv[r], then puts the same
// question to columns a and b. The vectors must mirror the two columns row for row; bv is read up
// to av.size(), so it may not be shorter.
template <class ColType, class T>
void check_all_conditions(Table& t, size_t a, size_t b, const std::vector<T>& av, const std::vector<T>& bv)
{
    auto check = [&](auto cond, auto holds, const char* name) {
        using Cond = decltype(cond);
        std::vector<size_t> want;
        for (size_t r = 0; r < av.size(); ++r) {
            if (holds(av[r], bv[r]))
                want.push_back(r);
        }
        // A fresh query for each operator, because further conditions on one query are joined with
        // "and".
        Query q(t);
        q.compare_columns<ColType, Cond>(a, b);
        SCOPED_TRACE(name);
        // A failed ASSERT returns from the lambda only, so the other operators are still checked.
        ASSERT_EQ(rows_of(q), want);
        ASSERT_EQ(q.count(), want.size());
    };
    check(Equal(), [](T x, T y) { return x == y; }, "==");
    check(NotEqual(), [](T x, T y) { return x != y; }, "!=");
    check(Less(), [](T x, T y) { return x < y; }, "<");
    check(Greater(), [](T x, T y) { return x > y; }, ">");
    check(GreaterEqual(), [](T x, T y) { return x >= y; }, ">=");
    check(LessEqual(), [](T x, T y) { return x <= y; }, "<=");
}

} // namespace

TEST(QueryColumnPairs, IntegersCompareRowWithRowWhateverTheLeafSplits)
{
    std::mt19937_64 rng(test::random_seed());
    Group g;
    TableRef t = g.add_table("t");
    t->add_column(type_Int, "a");
    const size_t rows = 3000;
    t->add_empty_row(rows);
    // Runs of values of one width, so that leaves of every width meet.
    const int64_t by_width[] = {0, 1, 3, 15, -100, 30000, -2000000000, std::numeric_limits<int64_t>::min()};
    std::vector<int64_t> av(rows);
    for (size_t r = 0; r < rows; ++r) {
        // Rows come in runs of 700: r = 1500 picks index 2 and scale 3, r = 2900 picks index 4 and
        // scale -100.
        const int64_t scale = by_width[(r / 700) % 8];
        // Gives one of three values within the scale's magnitude: 0, 7 or 14 for scale 15, and 1,
        // -49 or -99 for scale -100. Halving first keeps the doubled term from overflowing at the
        // largest scales.
        av[r] = scale == 0 ? 0 : int64_t(rng() % 3) * (scale / 2) + (scale < 0 ? 1 : 0);
        t->set_int(0, r, av[r]);
    }
    // Inserts into full leaves split them at the insert positions; the
    // column added after is built of full leaves: the two columns' leaves
    // end at different rows.
    for (size_t k = 0; k < 5; ++k) {
        // Rows 150, 761, 1372, 1983 and 2594. An insert shifts the rows behind it, so av gets its
        // element at the same index before the next insert.
        size_t at = 150 + k * 611;
        t->insert_empty_row(at);
        av.insert(av.begin() + std::ptrdiff_t(at), int64_t(7));
        t->set_int(0, at, 7);
    }
    t->add_column(type_Int, "b");
    std::vector<int64_t> bv(av.size());
    for (size_t r = 0; r < av.size(); ++r) {
        // About a third of b repeats a, which gives equality enough hits; the rest lies within one
        // of a third of the width value, such as 4 to 6 for 15 in rows 1500 to 1999.
        bv[r] = rng() % 3 == 0 ? av[r] : by_width[(r / 500) % 8] / 3 + int64_t(rng() % 3) - 1;
        t->set_int(1, r, bv[r]);
    }
    check_all_conditions<IntegerColumn>(*t, 0, 1, av, bv);
    check_all_conditions<IntegerColumn>(*t, 1, 0, bv, av);
    // A column against itself: ==, >= and <= must take all rows, the other three none.
    check_all_conditions<IntegerColumn>(*t, 0, 0, av, av);
}

TEST(QueryColumnPairs, FloatsAndDoublesUseTheIeeeOperators)
{
    std::mt19937_64 rng(test::random_seed());
    Group g;
    TableRef t = g.add_table("t");
    t->add_column(type_Float, "f1");
    t->add_column(type_Float, "f2");
    t->add_column(type_Double, "d1");
    t->add_column(type_Double, "d2");
    const size_t rows = 2100;
    t->add_empty_row(rows);
    // NaN fails every comparison but !=, even against itself, and 0.0 equals -0.0; with seven
    // values over 2100 rows such pairs are bound to meet.
    const double pool[] = {0.0, -0.0, 1.5, -2.25, std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(), 1e30};
    std::vector<float> f1(rows), f2(rows);
    std::vector<double> d1(rows), d2(rows);
    for (size_t r = 0; r < rows; ++r) {
        f1[r] = float(pool[rng() % 7]);
        f2[r] = float(pool[rng() % 7]);
        d1[r] = pool[rng() % 7];
        d2[r] = pool[rng() % 7];
        t->set_float(0, r, f1[r]);
        t->set_float(1, r, f2[r]);
        t->set_double(2, r, d1[r]);
        t->set_double(3, r, d2[r]);
    }
    check_all_conditions<Column<float>>(*t, 0, 1, f1, f2);
    check_all_conditions<Column<double>>(*t, 2, 3, d1, d2);
}

TEST(QueryColumnPairs, ColumnsThatWouldBeMisreadAreATypeMismatch)
{
    Group g;
    TableRef t = g.add_table("t");
    t->add_column(type_Int, "i");
    t->add_column(type_Int, "n", true);
    t->add_column(type_Float, "f");
    t->add_column(type_Double, "d");
    t->add_column(type_String, "s");
    t->add_column(type_Bool, "flag");
    t->add_column(type_Double, "dn", true);
    // Columns count from 0 in the order they were added, so 6 is dn and 7 lies past the last.
    const std::function<void(Query&)> refused[] = {
        [](Query& q) { q.compare_columns<IntegerColumn, Equal>(0, 1); },       // nullable
        [](Query& q) { q.compare_columns<IntegerColumn, Less>(0, 2); },        // float
        [](Query& q) { q.compare_columns<Column<float>, Equal>(2, 3); },       // double
        [](Query& q) { q.compare_columns<Column<double>, Greater>(3, 6); },    // nullable double
        [](Query& q) { q.compare_columns<IntegerColumn, NotEqual>(4, 0); },    // string
        [](Query& q) { q.compare_columns<IntegerColumn, Equal>(0, 7); },       // no such column
    };
    for (const auto& build : refused) {
        Query q(*t);
        // A condition already in place lets the later comparison show that a refused builder has
        // neither added to the query nor taken from it.
        q.equal(0, int64_t(1));
        std::string before = q.get_description();
        try {
            build(q);
            ADD_FAILURE() << "no type mismatch";
        }
        catch (const LogicError& e) {
            EXPECT_EQ(e.kind(), LogicError::data_type_mismatch);
        }
        EXPECT_EQ(q.get_description(), before);
    }
    // Integers and booleans are both integer columns.
    Query q(*t);
    q.compare_columns<IntegerColumn, LessEqual>(0, 5);
    EXPECT_EQ(q.get_description(), "i <= flag");
}

TEST(QueryColumnPairs, RemovingAColumnFailsTheNextSearch)
{
    Group g;
    TableRef t = g.add_table("t");
    t->add_column(type_Int, "a");
    t->add_column(type_Int, "b");
    t->add_empty_row(3);
    Query q(*t);
    q.compare_columns<IntegerColumn, Equal>(0, 1);
    EXPECT_EQ(q.count(), 3u);
    // The query has searched once by now, so the next count must notice the removal and not rely
    // on that earlier search.
    t->remove_column(0);
    try {
        q.count();
        ADD_FAILURE() << "the removed column was searched";
    }
    catch (const LogicError& e) {
        EXPECT_EQ(e.kind(), LogicError::column_does_not_exist);
    }
}

} // namespace tessel
