// The float, double and timestamp condition nodes against a naive reading of
// the comparison rules (nulls, NaN, signed zeros, limits), over several
// leaves, alone and confirmed by a second condition; their descriptions and
// the builders' type checks.
#include <tessel/query.hpp>

#include <support/random_seed.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <tessel/array_basic.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/table.hpp>
#include <tessel/table_view.hpp>

namespace tessel {
namespace {

// Checks ordered conditions by running them as queries and comparing the rows with those of a
// plain loop over values the test has kept. An Op names the condition at run time: add_condition()
// turns it into a builder call, while model() or ieee() gives the expected answer for one row.
// check_queries() brings the two together, and the floating and timestamp tests feed it with every
// Op, needle and column. A new Op needs a case in all three switches and an entry in all_ops.
enum class Op { eq, ne, gt, ge, lt, le };
constexpr Op all_ops[] = {Op::eq, Op::ne, Op::gt, Op::ge, Op::lt, Op::le};

// The rule table of ordered values: two nulls are equal and satisfy the
// non-strict orders; a null never satisfies a strict one; NotEqual with a
// value also takes the nulls.
template <class T, class Less>
bool model(Op op, bool v_null, const T& v, bool x_null, const T& x, Less less)
{
    // Equality is derived from less, so callers supply one function. This holds only for a total
    // order: a NaN would come out equal to everything, so NaNs must go to ieee() instead.
    auto eq = [&] { return !less(v, x) && !less(x, v); };
    // Nulls are settled before less is called, so the values passed along with a null flag are
    // never looked at.
    if (x_null || v_null) {
        switch (op) {
            case Op::eq:
            // The three conditions that include equality share one answer: true only if both sides
            // are null.
            case Op::ge:
            case Op::le: return x_null && v_null;
            case Op::ne: return x_null != v_null;
            default: return false;
        }
    }
    switch (op) {
        case Op::eq: return eq();
        case Op::ne: return !eq();
        case Op::gt: return less(x, v);
        // Not less stands for greater or equal: for v = 10:500 and x = 10:499, less(v, x) is false
        // and the result true.
        case Op::ge: return !less(v, x);
        case Op::lt: return less(v, x);
        case Op::le: return !less(x, v);
    }
    return false;
}

// IEEE: any NaN makes the orders and equality false, NotEqual true.
template <class T>
bool ieee(Op op, T v, T x)
{
    // The operators are written out because !(v < x) is not v >= x when one side is NaN: the first
    // is true, the second false.
    switch (op) {
        case Op::eq: return v == x;
        case Op::ne: return v != x;
        case Op::gt: return v > x;
        case Op::ge: return v >= x;
        case Op::lt: return v < x;
        case Op::le: return v <= x;
    }
    return false;
}

// T picks the builder overload, so it has to be the column's own type; a double needle on a float
// column is refused.
template <class T>
void add_condition(Query& q, size_t col, Op op, T x)
{
    switch (op) {
        case Op::eq: q.equal(col, x); break;
        case Op::ne: q.not_equal(col, x); break;
        case Op::gt: q.greater(col, x); break;
        case Op::ge: q.greater_equal(col, x); break;
        case Op::lt: q.less(col, x); break;
        case Op::le: q.less_equal(col, x); break;
    }
}

std::vector<size_t> rows_of(Query& q)
{
    TableView view = q.find_all();
    std::vector<size_t> rows;
    for (size_t i = 0; i < view.size(); ++i)
        rows.push_back(view.get_source_ndx(i));
    return rows;
}

constexpr size_t num_rows = 2500; // several leaves

// Each query alone, then ANDed with "k == 0" so that the node also answers
// single-row probes.
template <class Fill, class Build, class Expect>
void check_queries(Table& t, size_t key_col, Build build, Expect expect, const std::string& what)
{
    // The query is built twice from the same build function, so build must leave nothing changed
    // behind that would affect the second run.
    Query q(t);
    build(q);
    std::vector<size_t> want, want_keyed;
    // Rows are tested in table order, so the expected lists are ascending and can be compared with
    // the query's rows element by element.
    for (size_t r = 0; r < t.size(); ++r) {
        if (expect(r)) {
            want.push_back(r);
            if (t.get_int(key_col, r) == 0)
                want_keyed.push_back(r);
        }
    }
    SCOPED_TRACE(what);
    ASSERT_EQ(rows_of(q), want);
    // The count is requested separately, so that counting is checked as well as collecting rows.
    ASSERT_EQ(q.count(), want.size());
    Query keyed(t);
    // The key condition leaves about a third of the rows, since k is drawn from 0, 1 and 2.
    keyed.equal(key_col, int64_t(0));
    build(keyed);
    ASSERT_EQ(rows_of(keyed), want_keyed);
}

template <class T>
void check_floating(DataType type, std::mt19937_64& rng)
{
    Group g;
    TableRef t = g.add_table("t");
    t->add_column(type, "nullable", true);
    t->add_column(type, "plain", false);
    t->add_column(type_Int, "k");
    using lim = std::numeric_limits<T>;
    const T quiet_nan = lim::quiet_NaN();
    // The NaN in the pool must not be the bit pattern that marks a null, or it would be stored as
    // a null while is_null says otherwise.
    ASSERT_FALSE(is_null_float(quiet_nan));
    // Twelve values spread over 2500 rows repeat about two hundred times each, so every needle has
    // equal rows and neighbours on both sides.
    const std::vector<T> pool = {T(0),           -T(0),         T(1.5),     T(-1.5),  T(2.5),
                                 quiet_nan,      lim::infinity(), -lim::infinity(), lim::max(), lim::lowest(),
                                 lim::denorm_min(), T(1e-3)};
    t->add_empty_row(num_rows);
    std::vector<bool> is_null(num_rows);
    std::vector<T> nullable_values(num_rows), plain_values(num_rows);
    for (size_t r = 0; r < num_rows; ++r) {
        // About one row in five becomes null, some 500 in all.
        is_null[r] = rng() % 5 == 0;
        // A value is drawn and kept for null rows too, though it is never stored; is_null has to
        // be asked before this entry is used.
        nullable_values[r] = pool[rng() % pool.size()];
        plain_values[r] = pool[rng() % pool.size()];
        if (is_null[r])
            t->set_null(0, r);
        else if constexpr (std::is_same_v<T, float>)
            t->set_float(0, r, nullable_values[r]);
        else
            t->set_double(0, r, nullable_values[r]);
        if constexpr (std::is_same_v<T, float>)
            t->set_float(1, r, plain_values[r]);
        else
            t->set_double(1, r, plain_values[r]);
        t->set_int(2, r, int64_t(rng() % 3));
    }
    std::vector<T> needles = pool;
    // With the null marker there are 13 needles; times six conditions and two columns this makes
    // 156 calls of check_queries().
    needles.push_back(null_float<T>());
    for (T x : needles) {
        const bool x_null = is_null_float(x);
        for (Op op : all_ops) {
            auto less = [](T a, T b) { return a < b; };
            // In a nullable column the null rules come first, then IEEE.
            check_queries<void>(
                *t, 2, [&](Query& q) { add_condition(q, 0, op, x); },
                [&](size_t r) {
                    // The zeros only fill the parameters, since model() returns from its null
                    // branch before it compares values.
                    if (x_null || is_null[r])
                        return model(op, is_null[r], T(0), x_null, T(0), less);
                    return ieee(op, nullable_values[r], x);
                },
                "nullable op " + std::to_string(int(op)) + " x " + std::to_string(x));
            // In one that is not, a null needle is just a NaN.
            check_queries<void>(
                *t, 2, [&](Query& q) { add_condition(q, 1, op, x); },
                [&](size_t r) { return ieee(op, plain_values[r], x); },
                "plain op " + std::to_string(int(op)) + " x " + std::to_string(x));
        }
    }
    // The null builder is the null needle of Equal, on either column.
    Query by_null(*t);
    by_null.equal(0, null());
    Query by_marker(*t);
    by_marker.equal(0, null_float<T>());
    // Both ways to write a null needle must end in the same rows.
    EXPECT_EQ(rows_of(by_null), rows_of(by_marker));
    Query plain_null(*t);
    plain_null.equal(1, null());
    // The plain column holds no nulls, and its NaNs are not equal to null either.
    EXPECT_EQ(plain_null.count(), 0u);
}

} // namespace

TEST(QueryOrderedNodes, FloatsMatchTheModel)
{
    std::mt19937_64 rng(test::random_seed());
    // The template argument and the column type have to name the same type, because the first
    // picks the setters and the second the column.
    check_floating<float>(type_Float, rng);
}

TEST(QueryOrderedNodes, DoublesMatchTheModel)
{
    std::mt19937_64 rng(test::random_seed());
    check_floating<double>(type_Double, rng);
}

TEST(QueryOrderedNodes, TimestampsMatchTheModel)
{
    std::mt19937_64 rng(test::random_seed());
    Group g;
    TableRef t = g.add_table("t");
    t->add_column(type_Timestamp, "nullable", true);
    t->add_column(type_Timestamp, "plain", false);
    t->add_column(type_Int, "k");
    const int64_t big = std::numeric_limits<int64_t>::max(), small = std::numeric_limits<int64_t>::min();
    // The pool surrounds 10:500 with values one nanosecond away and in the seconds next to it,
    // adds negative times with negative nanoseconds, and ends with both limits.
    const std::vector<Timestamp> pool = {Timestamp(0, 0),   Timestamp(10, 500),         Timestamp(10, 499),
                                         Timestamp(10, 501), Timestamp(11, 0),          Timestamp(9, 999999999),
                                         Timestamp(-1, -5), Timestamp(-1, -2),          Timestamp(-1, -7),
                                         Timestamp(-2, 0),  Timestamp(big, 999999999), Timestamp(small, -999999999)};
    t->add_empty_row(num_rows);
    std::vector<Timestamp> nullable_values(num_rows), plain_values(num_rows);
    for (size_t r = 0; r < num_rows; ++r) {
        // A row that is skipped keeps a default Timestamp, which is null, so no separate flags are
        // needed as for the floating types.
        if (rng() % 5 != 0)
            nullable_values[r] = pool[rng() % pool.size()];
        t->set_timestamp(0, r, nullable_values[r]);
        plain_values[r] = pool[rng() % pool.size()];
        t->set_timestamp(1, r, plain_values[r]);
        t->set_int(2, r, int64_t(rng() % 3));
    }
    auto less = [](const Timestamp& a, const Timestamp& b) {
        // The seconds are compared and not subtracted, because the distance between the two limits
        // does not fit in 64 bits.
        if (a.get_seconds() != b.get_seconds())
            return a.get_seconds() < b.get_seconds();
        return a.get_nanoseconds() < b.get_nanoseconds();
    };
    std::vector<Timestamp> needles = pool;
    needles.push_back(Timestamp());
    for (const Timestamp& x : needles) {
        for (Op op : all_ops) {
            // Timestamps have no NaN, so one model serves both columns; the plain one merely never
            // has a null value.
            for (size_t col : {size_t(0), size_t(1)}) {
                const auto& values = col == 0 ? nullable_values : plain_values;
                check_queries<void>(
                    *t, 2, [&](Query& q) { add_condition(q, col, op, x); },
                    [&](size_t r) {
                        const Timestamp& v = values[r];
                        return model(op, v.is_null(), v, x.is_null(), x, [&](const Timestamp& a, const Timestamp& b) {
                            return !a.is_null() && !b.is_null() && less(a, b);
                        });
                    },
                    "column " + std::to_string(col) + " op " + std::to_string(int(op)) + " needle " +
                        (x.is_null() ? std::string("null")
                                     : std::to_string(x.get_seconds()) + ":" + std::to_string(x.get_nanoseconds())));
            }
        }
    }
}

TEST(QueryOrderedNodes, DescriptionsReadBackAsTheSameCondition)
{
    Group g;
    TableRef t = g.add_table("t");
    t->add_column(type_Float, "f", true);
    t->add_column(type_Double, "d");
    t->add_column(type_Timestamp, "ts", true);
    struct Case {
        std::function<void(Query&)> build;
        std::string text;
    };
    // Column 0 is float, 1 is double and 2 is timestamp, and the literal's type must agree. The
    // text must suit that type: 0.1f is written as 0.1, not with the further digits it has as a
    // double.
    const Case cases[] = {
        {[](Query& q) { q.greater(0, 3.5f); }, "f > 3.5"},
        {[](Query& q) { q.less_equal(0, 0.1f); }, "f <= 0.1"},
        // Six digits would read back as another value.
        {[](Query& q) { q.greater_equal(1, 1234567.0); }, "d >= 1234567"},
        // The language reads no exponent.
        {[](Query& q) { q.not_equal(1, 1e300); }, "d != 1" + std::string(300, '0')},
        {[](Query& q) { q.greater(1, 1000000.0); }, "d > 1000000"},
        {[](Query& q) { q.less(0, 2.5e-7f); }, "f < 0.00000025"},
        // The null marker is written as null, never as a NaN.
        {[](Query& q) { q.equal(0, null()); }, "f == NULL"},
        {[](Query& q) { q.not_equal(1, null_float<double>()); }, "d != NULL"},
        {[](Query& q) { q.greater(2, Timestamp(5, 7)); }, "ts > T5:7"},
        {[](Query& q) { q.equal(2, null()); }, "ts == NULL"},
        {[](Query& q) { q.less(2, Timestamp(-1, -5)); }, "ts < T-1:-5"},
    };
    for (const Case& c : cases) {
        // Every case starts from a fresh query, so the text contains one condition only.
        Query q(*t);
        c.build(q);
        EXPECT_EQ(q.get_description(), c.text);
    }
}

TEST(QueryOrderedNodes, BuildersRefuseOtherColumnTypes)
{
    Group g;
    TableRef t = g.add_table("t");
    t->add_column(type_Float, "f");
    t->add_column(type_Double, "d");
    t->add_column(type_Timestamp, "ts");
    t->add_column(type_Int, "i");
    // Even a widening is refused, as with the float needle on the double column; nothing is
    // converted silently.
    const std::function<void(Query&)> refused[] = {
        [](Query& q) { q.equal(0, 1.0); },            [](Query& q) { q.equal(1, 1.0f); },
        [](Query& q) { q.greater(2, 1.0); },          [](Query& q) { q.less(3, Timestamp(1, 0)); },
        [](Query& q) { q.greater_equal(3, 2.0f); },   [](Query& q) { q.not_equal(0, Timestamp()); },
    };
    for (const auto& build : refused) {
        Query q(*t);
        // A valid condition goes in first, so that the text taken before the call is not empty and
        // a lost condition would show too.
        q.equal(3, int64_t(1));
        std::string before = q.get_description();
        try {
            build(q);
            ADD_FAILURE() << "no type mismatch";
        }
        catch (const LogicError& e) {
            EXPECT_EQ(e.kind(), LogicError::data_type_mismatch);
        }
        // A refused call must leave the query as it was, with no half-added condition behind.
        EXPECT_EQ(q.get_description(), before);
    }
}

} // namespace tessel
