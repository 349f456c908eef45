/*
 * Checks the query nodes behind collection operators such as @sum, @count and @size. One part
 * fills a random schema, computes the results again by plain loops over rows and cells, and
 * compares them with what the nodes evaluate to. Fixed cases cover edge values, descriptions,
 * clones, error paths, comparisons with constants and handover to another transaction. An operand
 * is built from a path, make_aggregate turns it into a node, and the node is bound with
 * set_base_table before evaluate. The replaced operator new at the end counts allocations for the
 * last test and applies to the whole program.
 */
#include <tessel/parser/collection_operator_expression.hpp>
#include <tessel/parser/operand_holder.hpp>

#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/history.hpp>
#include <tessel/parser/parser_utils.hpp>
#include <tessel/link_view.hpp>
#include <tessel/query.hpp>
#include <tessel/query_columns.hpp>
#include <tessel/query_builders.hpp>
#include <tessel/query_engine.hpp>
#include <tessel/table.hpp>
#include <tessel/util/serializer.hpp>

#include "operand_test_support.hpp"
#include "schema_fixture.hpp"
#include "support/random_seed.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <new>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace tessel;
using namespace tessel::parser;
using KeyPathOp = tessel::parser::Expression::KeyPathOp;
using tessel::test::expect_error;

namespace {

// --- A naive model of every collection operator ---

// A schema of its own: persons with a list of dogs, a link to a best dog and
// to a friend, and dogs with an owner; every kind of value the operators
// read, nullable and not.
struct Kennel {
    Group group;
    TableRef person = group.add_table("class_Person");
    TableRef dog = group.add_table("class_Dog");
    size_t p_name, p_data, p_dogs, p_best, p_friend;
    size_t d_age, d_legs, d_price, d_weight, d_owner, d_name;
    KeyPathAliasMap map;

    // The link columns need both tables to exist, which the member initialisers have seen to. Both
    // age and legs are integers, one nullable and one not, so the integer operators meet both
    // kinds. The prefix lets a path say @links.Dog for the table class_Dog.
    Kennel()
    {
        p_name = person->add_column(type_String, "name", true);
        p_data = person->add_column(type_Binary, "data", true);
        p_dogs = person->add_column_link(type_LinkList, "dogs", *dog);
        p_best = person->add_column_link(type_Link, "best", *dog);
        p_friend = person->add_column_link(type_Link, "friend", *person);
        d_age = dog->add_column(type_Int, "age", true);
        d_legs = dog->add_column(type_Int, "legs", false);
        d_price = dog->add_column(type_Double, "price", true);
        d_weight = dog->add_column(type_Float, "weight", true);
        d_owner = dog->add_column_link(type_Link, "owner", *person);
        d_name = dog->add_column(type_String, "name", true);
        map.set_backlink_class_prefix("class_");
    }

    // The rows a key path of links reaches from a row, in walk order, as the
    // query language reads the path.
    std::vector<size_t> walk(size_t row, const std::vector<std::string>& path) const
    {
        // Each step replaces the reached rows and keeps order and repeats: a dog listed twice is
        // two entries, which counts and sums depend on. An empty path gives the row itself.
        std::vector<size_t> rows{row};
        const Table* table = person.get();
        for (size_t i = 0; i < path.size(); ++i) {
            std::vector<size_t> next;
            // Takes three path elements at once, the marker, the class and the column; the i += 2
            // below skips the last two. Any class but Dog means person, and the column must be a
            // single link because it is read with get_link.
            if (path[i] == "@links") {
                // @links.Dog.owner or @links.Person.best or @links.Person.friend
                const Table* origin = path[i + 1] == "Dog" ? dog.get() : person.get();
                size_t col = origin->get_column_index(path[i + 2]);
                for (size_t r : rows) {
                    for (size_t o = 0; o < origin->size(); ++o) {
                        // A null link is npos and matches no row. The result is grouped by the
                        // reached row, with the origins of each in row order.
                        if (origin->get_link(col, o) == r)
                            next.push_back(o);
                    }
                }
                table = origin;
                i += 2;
            }
            else {
                size_t col = table->get_column_index(path[i]);
                const Table* target = table->get_link_target_table_ptr(col);
                for (size_t r : rows) {
                    // A null link drops the row, so a path broken on the way ends with fewer rows
                    // or none; a list adds its entries in list order.
                    if (table->get_column_type(col) == type_Link) {
                        size_t t = table->get_link(col, r);
                        if (t != npos)
                            next.push_back(t);
                    }
                    else {
                        auto list = table->get_linklist(col, r);
                        for (size_t k = 0; k < list->size(); ++k)
                            next.push_back(list->get_target_row_index(k));
                    }
                }
                table = target;
            }
            rows = std::move(next);
        }
        return rows;
    }

    // Scans the link columns of the schema by hand: owner and friend end at persons, best and dogs
    // at dogs. A link column added to the constructor has to be added here too. A dog that stands
    // twice in one list counts twice.
    size_t backlinks_of(const Table& table, size_t row) const
    {
        size_t n = 0;
        if (&table == person.get()) {
            for (size_t o = 0; o < dog->size(); ++o)
                n += dog->get_link(d_owner, o) == row;
            for (size_t o = 0; o < person->size(); ++o)
                n += person->get_link(p_friend, o) == row;
        }
        else {
            for (size_t o = 0; o < person->size(); ++o) {
                n += person->get_link(p_best, o) == row;
                auto list = person->get_linklist(p_dogs, o);
                for (size_t k = 0; k < list->size(); ++k)
                    n += list->get_target_row_index(k) == row;
            }
        }
        return n;
    }
};

// Accepts a single value that is not marked as coming from a list; an aggregate over a list is one
// value too. No expected value means that the node must yield null. NaN is unequal to itself, so
// two NaNs are matched separately.
template <class T>
bool same(const std::optional<T>& expected, const Value<T>& actual)
{
    if (actual.m_count != 1 || actual.m_from_link_list)
        return false;
    if (!expected)
        return actual.is_null(0);
    if (actual.is_null(0))
        return false;
    T got = T(actual.get(0));
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(*expected))
            return std::isnan(got);
    }
    return got == *expected;
}

// The sum starts at 0 and has no null state, while the other three stay empty when nothing
// contributes. An empty list therefore has a sum of 0 but no extremes and no average.
template <class T>
struct Model {
    std::optional<T> min, max;
    T sum = 0;
    std::optional<double> avg;
};

// Ascending rows, the mended rules: extremes from the first value that is
// not NaN, integer sums wrapping.
template <class T>
Model<T> aggregate(std::vector<size_t> rows, const std::function<std::optional<T>(size_t)>& get)
{
    // The rounding of a floating point sum depends on the order of the additions, so the order is
    // fixed here. rows is a copy, and sorting it leaves the caller's vector alone.
    std::sort(rows.begin(), rows.end());
    Model<T> m;
    double avg_sum = 0;
    size_t count = 0;
    for (size_t r : rows) {
        std::optional<T> v = get(r);
        if (!v)
            continue;
        bool nan = false;
        if constexpr (std::is_floating_point_v<T>)
            nan = std::isnan(*v);
        // A NaN is kept out of the extremes but still enters the sum, the average and the count.
        // For NaN and 2 that gives 2 as minimum and maximum, and NaN as sum and average.
        if (!nan) {
            if (!m.min || *v < *m.min)
                m.min = *v;
            if (!m.max || *v > *m.max)
                m.max = *v;
        }
        // Signed overflow is undefined in C++, so the addition is done unsigned: the largest
        // int64_t plus 1 becomes the smallest.
        if constexpr (std::is_integral_v<T>)
            m.sum = T(uint64_t(m.sum) + uint64_t(*v));
        else
            m.sum = T(m.sum + *v);
        // Kept apart from m.sum, so an integer average does not wrap and a float average is not
        // rounded to single precision on the way.
        avg_sum += double(*v);
        ++count;
    }
    if (count)
        m.avg = avg_sum / double(count);
    return m;
}

std::vector<std::string> split(const std::string& s)
{
    return tessel::parser::split_key_path(s);
}

// T is the column's type and R the result's; they differ for the average, which is a double for
// int64_t and float columns as well. The query is declared first, so it outlives the operand and
// the node made from it.
template <KeyPathOp OP, class T, class R>
Value<R> evaluate_operator(Kennel& k, const std::string& list, const std::string& column, size_t row)
{
    Query query(*k.person);
    CollectionOperatorExpression<OP> op(PropertyExpression(query, list, k.map), column, k.map);
    auto node = op.template make_aggregate<T>();
    node.set_base_table(k.person.get());
    Value<R> out;
    node.evaluate(row, out);
    return out;
}

template <class T>
void check_list_aggregates(Kennel& k, const std::string& list, size_t col, const char* column, size_t row,
                           const std::function<std::optional<T>(size_t)>& get)
{
    using Op = KeyPathOp;
    Model<T> m = aggregate<T>(k.walk(row, split(list)), get);
    SCOPED_TRACE(list + "." + column + " row " + std::to_string(row));
    (void)col;
    EXPECT_TRUE(same(m.min, (evaluate_operator<Op::Min, T, T>(k, list, column, row))));
    EXPECT_TRUE(same(m.max, (evaluate_operator<Op::Max, T, T>(k, list, column, row))));
    // Wrapped in an optional, so that same insists on a value that is not null, even for an empty
    // list where the sum is 0.
    EXPECT_TRUE(same(std::optional<T>(m.sum), (evaluate_operator<Op::Sum, T, T>(k, list, column, row))));
    EXPECT_TRUE(same(m.avg, (evaluate_operator<Op::Avg, T, double>(k, list, column, row))));
}

// Fills a Kennel from rng and checks every row of person against the model. The draws follow one
// another in a fixed order, so the state of rng decides the whole round.
void run_model_round(std::mt19937_64& rng)
{
    Kennel k;
    const size_t persons = 12 + rng() % 12, dogs = 10 + rng() % 20;
    k.person->add_empty_row(persons);
    k.dog->add_empty_row(dogs);
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    // The two limits make integer sums overflow: the largest value added to itself wraps to -2.
    const int64_t int_values[] = {0, 1, -1, 7, std::numeric_limits<int64_t>::max(),
                                  std::numeric_limits<int64_t>::min(), 1 << 30};
    const double inf = std::numeric_limits<double>::infinity();
    const double double_values[] = {0.0, -0.5, 2.25, inf, -inf, std::nan(""), 1e300, -1e-300, 3.0};
    // Both infinities in one list sum to NaN, and 3.4e38f twice goes past the largest float and
    // becomes infinite.
    const float float_values[] = {0.1f, -2.5f, float(inf), -float(inf), std::nanf(""), 3.4e38f, 1e-20f, 7.0f};
    // The lengths in bytes are 0, 1, 4, 11 and 3. The third text has two characters and the last
    // has one, so counting characters would give 2 and 1 there.
    const char* strings[] = {"", "a", "\xC3\xA9\xC3\xA9", "hello world", "\xE2\x82\xAC"};

    for (size_t d = 0; d < dogs; ++d) {
        if (pick(5))
            k.dog->set_int(k.d_age, d, int_values[pick(std::size(int_values))]);
        k.dog->set_int(k.d_legs, d, int_values[pick(std::size(int_values))]);
        if (pick(5))
            k.dog->set_double(k.d_price, d, double_values[pick(std::size(double_values))]);
        if (pick(5))
            k.dog->set_float(k.d_weight, d, float_values[pick(std::size(float_values))]);
        if (pick(3))
            k.dog->set_link(k.d_owner, d, pick(persons));
        if (pick(4))
            k.dog->set_string(k.d_name, d, strings[pick(std::size(strings))]);
    }
    for (size_t p = 0; p < persons; ++p) {
        auto list = k.person->get_linklist_mutable(k.p_dogs, p);
        size_t n = pick(4) == 0 ? 0 : pick(12);
        for (size_t i = 0; i < n; ++i)
            list->add(pick(dogs)); // repeats on purpose
        if (pick(3))
            k.person->set_link(k.p_best, p, pick(dogs));
        if (pick(4))
            k.person->set_link(k.p_friend, p, pick(persons));
        if (pick(4))
            k.person->set_string(k.p_name, p, strings[pick(std::size(strings))]);
        if (pick(3)) {
            std::string bytes(pick(20), '\0');
            for (char& c : bytes)
                c = char(rng());
            k.person->set_binary(k.p_data, p, BinaryData(bytes.data(), bytes.size()));
        }
    }

    // col is captured by value because it is a parameter of the outer lambda and is gone when the
    // returned function runs; k lives as long as the round.
    auto opt_int = [&](size_t col) {
        return std::function<std::optional<int64_t>(size_t)>([&, col](size_t r) -> std::optional<int64_t> {
            if (!k.dog->is_nullable(col))
                return k.dog->get_int(col, r);
            auto v = k.dog->get<util::Optional<int64_t>>(col, r);
            return v ? std::optional<int64_t>(*v) : std::nullopt;
        });
    };
    std::function<std::optional<double>(size_t)> price = [&](size_t r) -> std::optional<double> {
        if (k.dog->is_null(k.d_price, r))
            return std::nullopt;
        return k.dog->get_double(k.d_price, r);
    };
    std::function<std::optional<float>(size_t)> weight = [&](size_t r) -> std::optional<float> {
        if (k.dog->is_null(k.d_weight, r))
            return std::nullopt;
        return k.dog->get_float(k.d_weight, r);
    };

    // Zero to two link steps before the list, null links on the way, and
    // lists made of backlinks.
    const std::vector<std::string> lists = {"dogs", "friend.dogs", "friend.friend.dogs", "@links.Dog.owner",
                                            "friend.@links.Dog.owner"};
    for (size_t row = 0; row < persons; ++row) {
        for (const std::string& list : lists) {
            check_list_aggregates<int64_t>(k, list, k.d_age, "age", row, opt_int(k.d_age));
            check_list_aggregates<int64_t>(k, list, k.d_legs, "legs", row, opt_int(k.d_legs));
            check_list_aggregates<double>(k, list, k.d_price, "price", row, price);
            check_list_aggregates<float>(k, list, k.d_weight, "weight", row, weight);

            // @count of the list, compared as an integer and as a double.
            size_t reached = k.walk(row, split(list)).size();
            Query query(*k.person);
            CountOperand count(PropertyExpression(query, list, k.map), "", k.map);
            LinkCount node = count.make_aggregate<double>();
            node.set_base_table(k.person.get());
            Value<double> as_double;
            node.evaluate(row, as_double);
            EXPECT_TRUE(same(std::optional<double>(double(reached)), as_double)) << list << " row " << row;
        }

        // Counts of single links, and backlinks of the object itself or of
        // the objects a path reaches.
        for (const char* path : {"best", "friend", "friend.best", "friend.friend"}) {
            Query query(*k.person);
            CountOperand count(PropertyExpression(query, path, k.map), "", k.map);
            LinkCount node = count.make_aggregate<int64_t>();
            node.set_base_table(k.person.get());
            Value<int64_t> out;
            node.evaluate(row, out);
            EXPECT_TRUE(same(std::optional<int64_t>(int64_t(k.walk(row, split(path)).size())), out))
                << path << " row " << row;
        }
        for (const char* path : {"", "best", "friend", "dogs", "friend.dogs", "@links.Dog.owner"}) {
            Query query(*k.person);
            BacklinkCountOperand count(PropertyExpression(query, path, k.map), "", k.map);
            BacklinkCount<int64_t> node = count.make_aggregate<int64_t>();
            node.set_base_table(k.person.get());
            Value<int64_t> out;
            node.evaluate(row, out);
            std::vector<std::string> steps = split(path);
            // The table a path ends in is given by hand: the empty path and friend end at a
            // person, the other four at a dog. A new path in the loop has to fit this test.
            const Table& target = std::string(path) == "" || std::string(path) == "friend" ? *k.person : *k.dog;
            size_t expected = 0;
            for (size_t r : k.walk(row, steps))
                expected += k.backlinks_of(target, r);
            EXPECT_TRUE(same(std::optional<int64_t>(int64_t(expected)), out)) << path << " row " << row;
        }

        // Sizes in bytes, null for null, one per reached row through a list.
        struct SizeCase {
            std::string path;
            bool binary;
        };
        for (const SizeCase& c : {SizeCase{"name", false}, SizeCase{"friend.name", false},
                                  SizeCase{"data", true}, SizeCase{"friend.data", true},
                                  SizeCase{"dogs.name", false}, SizeCase{"best.name", false}}) {
            Query query(*k.person);
            Value<int64_t> out;
            PropertyExpression pe(query, c.path, k.map);
            std::vector<std::string> steps = split(c.path);
            // The last element is the column whose size is taken, and the rest is the path to it:
            // friend.name splits into friend and name, while plain name leaves an empty path.
            std::string column = steps.back();
            steps.pop_back();
            const Table& owner = c.path.rfind("dogs.", 0) == 0 || c.path.rfind("best.", 0) == 0 ? *k.dog : *k.person;
            size_t col = owner.get_column_index(column);
            if (c.binary) {
                SizeBinaryOperand size(std::move(pe), "", k.map);
                auto node = size.make_aggregate<int64_t>();
                node.set_base_table(k.person.get());
                node.evaluate(row, out);
            }
            else {
                SizeStringOperand size(std::move(pe), "", k.map);
                auto node = size.make_aggregate<int64_t>();
                node.set_base_table(k.person.get());
                node.evaluate(row, out);
            }
            std::vector<size_t> reached = k.walk(row, steps);
            // An empty list goes on to the checks below, where it must give 0 values. A broken
            // single link gives one null and has to stop here, as its count of 1 would be compared
            // with 0.
            if (reached.empty() && c.path.rfind("dogs.", 0) != 0) {
                // A path of single links that ends at a null link reads as
                // one null value.
                ASSERT_EQ(out.m_count, 1u) << c.path;
                EXPECT_TRUE(out.is_null(0)) << c.path;
                continue;
            }
            ASSERT_EQ(out.m_count, reached.size()) << c.path;
            EXPECT_EQ(out.m_from_link_list, c.path.rfind("dogs.", 0) == 0) << c.path;
            for (size_t i = 0; i < reached.size(); ++i) {
                bool null = owner.is_null(col, reached[i]);
                size_t bytes = c.binary ? owner.get_binary(col, reached[i]).size() :
                                          owner.get_string(col, reached[i]).size();
                EXPECT_EQ(out.is_null(i), null) << c.path << " row " << row;
                if (!null) {
                    EXPECT_EQ(out.get(i), int64_t(bytes)) << c.path << " row " << row;
                }
            }
        }
    }
}

TEST(CollectionOperators, EveryOperatorAgreesWithANaiveModel)
{
    std::mt19937_64 rng(test::random_seed());
    // An ASSERT in run_model_round returns from that function alone; HasFailure then ends the
    // loop, so the output of the first failing round is not buried under later ones.
    for (int round = 0; round < 10 && !HasFailure(); ++round)
        run_model_round(rng);
}

// --- Fixed cases ---

struct Operators : ::testing::Test, test::PersonDogSchema {
    KeyPathAliasMap map;
    Query query{*person};
    Operators()
    {
        map.set_backlink_class_prefix("class_");
        person->add_empty_row(3);
        dog->add_empty_row(3);
    }
    template <KeyPathOp OP>
    CollectionOperatorExpression<OP> operand(const std::string& path, const std::string& suffix = "")
    {
        return CollectionOperatorExpression<OP>(PropertyExpression(query, path, map), suffix, map);
    }
    template <class Node>
    std::string describe(Node node, util::serializer::DescriptionContext context = {})
    {
        node.set_base_table(person.get());
        return node.description(context);
    }
};

using Op = KeyPathOp;

TEST_F(Operators, EdgeValuesOfAggregates)
{
    // Row 0 lists dog 1 (price 4) twice and dog 0 (price 2) once.
    dog->set_double(d_price, 0, 2);
    dog->set_double(d_price, 1, 4);
    auto list = person->get_linklist_mutable(p_dogs, 0);
    // The order 1, 0, 1 is not ascending, and dog 1 counts twice: 4 + 2 + 4 = 10, and 10 / 3 for
    // the average.
    list->add(1);
    list->add(0);
    list->add(1);
    auto eval = [&](auto node, size_t row, auto out) {
        node.set_base_table(person.get());
        node.evaluate(row, out);
        return out;
    };
    Value<double> sum = eval(operand<Op::Sum>("dogs", "price").make_aggregate<double>(), 0, Value<double>());
    EXPECT_EQ(sum.get(0), 10.0);
    Value<double> avg = eval(operand<Op::Avg>("dogs", "price").make_aggregate<double>(), 0, Value<double>());
    EXPECT_EQ(avg.get(0), 3.3333333333333335);

    // An empty list: null extremes and average, a zero sum.
    EXPECT_TRUE(eval(operand<Op::Min>("dogs", "price").make_aggregate<double>(), 1, Value<double>()).is_null(0));
    EXPECT_TRUE(eval(operand<Op::Avg>("dogs", "price").make_aggregate<double>(), 1, Value<double>()).is_null(0));
    Value<double> empty_sum = eval(operand<Op::Sum>("dogs", "price").make_aggregate<double>(), 1, Value<double>());
    EXPECT_FALSE(empty_sum.is_null(0));
    EXPECT_EQ(empty_sum.get(0), 0.0);

    // +inf alone is the minimum; only NaNs make no extreme but a NaN average.
    dog->set_double(d_price, 2, std::numeric_limits<double>::infinity());
    // The list of person 1, empty until here, now holds dog 2 alone, and the price is changed
    // under it from infinity to NaN for the later checks.
    person->get_linklist_mutable(p_dogs, 1)->add(2);
    Value<double> min = eval(operand<Op::Min>("dogs", "price").make_aggregate<double>(), 1, Value<double>());
    EXPECT_EQ(min.get(0), std::numeric_limits<double>::infinity());
    dog->set_double(d_price, 2, std::nan(""));
    EXPECT_TRUE(eval(operand<Op::Max>("dogs", "price").make_aggregate<double>(), 1, Value<double>()).is_null(0));
    EXPECT_TRUE(std::isnan(
        eval(operand<Op::Avg>("dogs", "price").make_aggregate<double>(), 1, Value<double>()).get(0)));

    // Integer averages are doubles; float sums are single precision.
    dog->set_int(d_age, 0, 1);
    dog->set_int(d_age, 1, 2);
    // Ages 2, 1 and 2 give 5 / 3; integer division would give 1.
    Value<double> int_avg = eval(operand<Op::Avg>("dogs", "age").make_aggregate<int64_t>(), 0, Value<double>());
    EXPECT_EQ(int_avg.get(0), 5.0 / 3);
    dog->set_float(d_weight, 0, 0.1f);
    dog->set_float(d_weight, 1, 1e8f);
    Value<float> float_sum = eval(operand<Op::Sum>("dogs", "weight").make_aggregate<float>(), 0, Value<float>());
    // Dog 0 comes first in row order. Floats near 1e8 lie 8 apart, so the 0.1 disappears and 2e8
    // is left.
    EXPECT_EQ(float_sum.get(0), (1e8f + 0.1f) + 1e8f);

    // Ascending rows fix the rounding: sixteen ones before 1e8 add up, while
    // after it each would be lost.
    dog->set_float(d_weight, 2, 1e8f);
    dog->set_float(d_weight, 0, 1.0f);
    auto ones = person->get_linklist_mutable(p_dogs, 2);
    // Dog 2 with 1e8 is first in the list but last in row order. Sixteen ones make 16, and 1e8 +
    // 16 is exact. In list order each 1e8 + 1 would round back to 1e8, as 1 is less than half the
    // step of 8.
    ones->add(2);
    for (int i = 0; i < 16; ++i)
        ones->add(0);
    Value<float> ordered = eval(operand<Op::Sum>("dogs", "weight").make_aggregate<float>(), 2, Value<float>());
    EXPECT_EQ(ordered.get(0), 100000016.0f);
}

TEST_F(Operators, Descriptions)
{
    util::serializer::DescriptionContext in_subquery;
    in_subquery.add_subquery_variable("$x");
    EXPECT_EQ(describe(operand<Op::Sum>("dogs", "price").make_aggregate<double>()), "dogs.@sum.price");
    EXPECT_EQ(describe(operand<Op::Avg>("best.owner.dogs", "age").make_aggregate<int64_t>()),
              "best.owner.dogs.@avg.age");
    EXPECT_EQ(describe(operand<Op::Min>("dogs", "price").make_aggregate<double>(), in_subquery),
              "$x.dogs.@min.price");
    // The alias Dog in the path is printed as the table's full name, class_Dog.
    EXPECT_EQ(describe(operand<Op::Max>("@links.Dog.owner", "age").make_aggregate<int64_t>()),
              "@links.class_Dog.owner.@max.age");
    EXPECT_EQ(describe(operand<Op::Count>("dogs").make_aggregate<int64_t>()), "dogs.@count");
    EXPECT_EQ(describe(operand<Op::Count>("best").make_aggregate<int64_t>(), in_subquery), "$x.best.@count");
    EXPECT_EQ(describe(operand<Op::BacklinkCount>("").make_aggregate<int64_t>()), "@links.@count");
    // With an empty path no variable is put in front, whereas the path best gets $x ahead of it.
    EXPECT_EQ(describe(operand<Op::BacklinkCount>("").make_aggregate<int64_t>(), in_subquery), "@links.@count");
    EXPECT_EQ(describe(operand<Op::BacklinkCount>("best").make_aggregate<int64_t>()), "best.@links.@count");
    EXPECT_EQ(describe(operand<Op::BacklinkCount>("best").make_aggregate<int64_t>(), in_subquery),
              "$x.best.@links.@count");
    EXPECT_EQ(describe(operand<Op::SizeString>("name").make_aggregate<int64_t>()), "name.@size");
    EXPECT_EQ(describe(operand<Op::SizeBinary>("best.owner.data").make_aggregate<int64_t>(), in_subquery),
              "$x.best.owner.data.@size");
    EXPECT_EQ(SizeOperator<Size<StringData>>(nullptr).description(in_subquery), "@size");

    util::serializer::DescriptionContext plain;
    SubColumns<double> column(dog->column<double>(d_price), LinkMap(person.get(), {p_dogs}));
    EXPECT_EQ(column.description(plain), "");
}

TEST_F(Operators, HandoverClonesRebind)
{
    dog->set_int(d_age, 2, 5);
    person->get_linklist_mutable(p_dogs, 1)->add(2);
    person->set_link(p_best, 0, 2);
    // Clones through the base class and binds the copy. The nodes passed in were never bound, so
    // the copy has to work from what clone carried over and from its own set_base_table.
    auto check = [&](const Subexpr& node, size_t row, int64_t expected) {
        QueryNodeHandoverPatches patches;
        std::unique_ptr<Subexpr> copy = node.clone(&patches);
        copy->set_base_table(person.get());
        Value<int64_t> out;
        copy->evaluate(row, out);
        EXPECT_EQ(out.get(0), expected) << node.description(*std::make_unique<util::serializer::DescriptionContext>());
    };
    check(operand<Op::Sum>("dogs", "age").make_aggregate<int64_t>(), 1, 5);
    check(operand<Op::Count>("dogs").make_aggregate<int64_t>(), 1, 1);
    // Dog 2 is the best of person 0 and stands once in the list of person 1, which makes 2.
    check(operand<Op::BacklinkCount>("best").make_aggregate<int64_t>(), 0, 2);
    person->set_string(p_name, 0, "abc");
    check(operand<Op::SizeString>("name").make_aggregate<int64_t>(), 0, 3);
}

TEST_F(Operators, BuildersTakeTheChainOnEveryWayOut)
{
    // The two ages show whether a chain was left behind: a column made while friend is still
    // pending would read person 1 and give 41, not 40.
    person->set_int(p_age, 0, 40);
    person->set_int(p_age, 1, 41);
    person->set_link(p_friend, 0, 1);
    // m_pending_links is state of the table, not of the operand, so whatever a failed build leaves
    // in it would bend the next column made from person. It has to be empty after an exception
    // too.
    auto next_query_is_right = [&] {
        EXPECT_TRUE(person->m_pending_links.empty());
        Columns<int64_t> age = person->column<int64_t>(p_age);
        age.set_base_table(person.get());
        Value<int64_t> out;
        age.evaluate(0, out);
        EXPECT_EQ(out.get(0), 40);
    };

    SumOperand sum = operand<Op::Sum>("friend.dogs", "price");
    sum.post_link_col_ndx = d_name; // not a number: refused once the chain is applied
    EXPECT_THROW(sum.make_aggregate<double>(), LogicError);
    next_query_is_right();

    CountOperand count(PropertyExpression(query, "friend.name", map), "", map);
    expect_error<std::logic_error>([&] { count.make_aggregate<int64_t>(); },
                                   "Property 'name' is not a link in object of type 'Person'");
    next_query_is_right();

    BacklinkCountOperand backlinks = operand<Op::BacklinkCount>("friend.best");
    // Puts a string column at the end of the chain after construction, so that make_aggregate
    // meets a last step that is not a link.
    backlinks.pe.link_chain.back() = PropertyExpression(query, "friend.name", map).link_chain.back();
    EXPECT_THROW(backlinks.make_aggregate<int64_t>(), std::logic_error);
    next_query_is_right();

    SizeStringOperand size(PropertyExpression(query, "friend.age", map), "", map);
    EXPECT_THROW(size.make_aggregate<int64_t>(), LogicError);
    next_query_is_right();
}

TEST_F(Operators, BuildingOperandsLeavesTheChainAlone)
{
    // Plants a marker chain on the table. Building an OperandHolder must neither use it up nor add
    // to it, whichever operator or plain column the text has.
    person->m_pending_links = {p_friend};
    test::MapArguments args;
    for (const char* text : {"friend.dogs.@sum.price > 1", "friend.dogs.@count > 1", "friend.@links.@count > 1",
                             "friend.name.@size > 1", "friend.best.age > 1", "5 > friend.age"}) {
        Predicate::Comparison cmp = test::comparison_of(text);
        OperandHolder lhs(query, cmp.lhs, &args, map);
        OperandHolder rhs(query, cmp.rhs, &args, map);
        EXPECT_EQ(person->m_pending_links, std::vector<size_t>{p_friend}) << text;
    }
    person->m_pending_links.clear();
}

TEST_F(Operators, ConstantsAgainstAveragesAndCountsCompareWithoutTruncation)
{
    // Person 0 lists dogs priced 1 and 2 (average 1.5) and aged 1 and 2;
    // person 1 lists one dog twice; person 2 lists nothing.
    dog->set_double(d_price, 0, 1);
    dog->set_double(d_price, 1, 2);
    dog->set_int(d_age, 0, 1);
    dog->set_int(d_age, 1, 2);
    person->get_linklist_mutable(p_dogs, 0)->add(0);
    person->get_linklist_mutable(p_dogs, 0)->add(1);
    person->get_linklist_mutable(p_dogs, 1)->add(1);
    person->get_linklist_mutable(p_dogs, 1)->add(1);
    // By person the averages are 1.5, 2 and null, and the null matches none of the comparisons
    // below.
    auto avg = operand<Op::Avg>("dogs", "age").make_aggregate<int64_t>();
    // The counts are 2, 2 and 0, given as doubles. The constant 2.5 therefore matches none of
    // them, where one cut to 2 would match two persons.
    auto count = operand<Op::Count>("dogs").make_aggregate<double>();

    using AvgInt = Overloads<double, int64_t>;
    using AvgFloat = Overloads<double, float>;
    using CountDouble = Overloads<int64_t, double>;
    using CountFloat = Overloads<int64_t, float>;
    EXPECT_EQ(AvgInt::create<Less>(1, avg).count(), 2u); // 1 < 1.5, 1 < 2
    EXPECT_EQ(AvgInt::create<Equal>(2, avg).count(), 1u);
    EXPECT_EQ(AvgFloat::create<Greater>(1.75f, avg).count(), 1u); // 1.75 > 1.5
    EXPECT_EQ(AvgFloat::create<Equal>(1.5f, avg).count(), 1u);
    EXPECT_EQ(CountDouble::create<Equal>(2.0, count).count(), 2u);
    EXPECT_EQ(CountDouble::create<Equal>(2.5, count).count(), 0u);
    EXPECT_EQ(CountDouble::create<GreaterEqual>(0.5, count).count(), 1u); // only the empty list
    EXPECT_EQ(CountFloat::create<LessEqual>(1.5f, count).count(), 2u);
    EXPECT_EQ(CountFloat::create<NotEqual>(0.0f, count).count(), 2u);

    Query q = AvgFloat::create<Less>(1.25f, avg);
    EXPECT_EQ(q.get_description(), "1.25 < dogs.@avg.age");
}

TEST(CollectionOperatorHandover, QueriesOverEveryOperatorRebindInTheNewTransaction)
{
    test::TempDir dir;
    std::string path = dir.path("db");
    // Two histories and two groups on one file act as separate sessions: the queries are made in
    // the first and brought over to a later version opened by the second.
    std::unique_ptr<Replication> repl_1 = make_in_file_history(path);
    std::unique_ptr<Replication> repl_2 = make_in_file_history(path);
    SharedGroup sg_1(*repl_1);
    SharedGroup sg_2(*repl_2);
    {
        Group& g = sg_1.begin_write();
        TableRef person = g.add_table("class_Person");
        TableRef dog = g.add_table("class_Dog");
        person->add_column(type_String, "name", true);
        person->add_column_link(type_LinkList, "dogs", *dog);
        dog->add_column(type_Double, "price", true);
        dog->add_column_link(type_Link, "owner", *person);
        person->add_empty_row(2);
        dog->add_empty_row(3);
        // The numbers are column positions in the order of the calls above: for person 0 is name
        // and 1 is dogs, for dog 0 is price and 1 is owner. The prices are 1, 2 and 3.
        person->set_string(0, 0, "ab");
        person->set_string(0, 1, "abcd");
        for (size_t i = 0; i < 3; ++i)
            dog->set_double(0, i, double(i + 1));
        person->get_linklist_mutable(1, 0)->add(0);
        dog->set_link(1, 2, 0);
        sg_1.commit();
    }
    Group& reader = const_cast<Group&>(sg_1.begin_read());
    TableRef person = reader.get_table("class_Person");
    KeyPathAliasMap map;
    map.set_backlink_class_prefix("class_");
    Query base(*person);
    auto operand = [&](const std::string& path) { return PropertyExpression(base, path, map); };

    // Before: person 0 has dogs {1.0}, one owned dog, name "ab"; person 1
    // has nothing and name "abcd".
    std::vector<Query> queries;
    // The five queries match person 0 and not person 1: sum 1.0, one dog, one backlink, two bytes,
    // and average 3.0 from dog 2. Person 1 has a sum of 0, counts of 0, four bytes and a null
    // average.
    queries.push_back(Overloads<double, double>::create<Less>(
        0.5, SumOperand(operand("dogs"), "price", map).make_aggregate<double>()));
    queries.push_back(Overloads<int64_t, int64_t>::create<Equal>(
        1, CountOperand(operand("dogs"), "", map).make_aggregate<int64_t>()));
    queries.push_back(Overloads<int64_t, int64_t>::create<Equal>(
        1, BacklinkCountOperand(operand(""), "", map).make_aggregate<int64_t>()));
    queries.push_back(Overloads<int64_t, int64_t>::create<Equal>(
        2, SizeStringOperand(operand("name"), "", map).make_aggregate<int64_t>()));
    queries.push_back(Overloads<double, double>::create<Less>(
        0.5, AvgOperand(operand("@links.Dog.owner"), "price", map).make_aggregate<double>()));
    std::vector<std::string> texts;
    for (size_t i = 0; i < queries.size(); ++i) {
        EXPECT_EQ(queries[i].count(), 1u) << i;
        texts.push_back(queries[i].get_description());
    }

    std::vector<std::unique_ptr<QueryHandoverPatch>> patches;
    std::vector<Query> exported;
    for (Query& q : queries) {
        // Each query gets a patch of its own, filled on export and applied to the same query
        // later, so the two vectors must keep the same order.
        patches.push_back(std::make_unique<QueryHandoverPatch>());
        exported.emplace_back(q, *patches.back(), PayloadMode::copy);
    }
    {
        Group& g = sg_2.begin_write();
        TableRef p = g.get_table("class_Person");
        TableRef d = g.get_table("class_Dog");
        // With these writes person 1 passes the five queries as well: dog 2 in the list gives sum
        // 3.0 and count 1, dog 1 gives one backlink and average 2.0, and the name has two bytes.
        p->get_linklist_mutable(1, 1)->add(2);
        d->set_link(1, 1, 1);
        p->set_string(0, 1, "xy");
        sg_2.commit();
    }
    Group& newer = const_cast<Group&>(sg_2.begin_read());
    for (size_t i = 0; i < exported.size(); ++i) {
        // Rebinds the exported query to the newer group, after which it counts 2. The original
        // still belongs to the older read transaction and goes on counting 1.
        exported[i].apply_patch(*patches[i], newer);
        EXPECT_EQ(exported[i].get_table(), newer.get_table("class_Person")) << i;
        EXPECT_EQ(exported[i].count(), 2u) << texts[i];
        EXPECT_EQ(exported[i].get_description(), texts[i]);
        EXPECT_EQ(queries[i].count(), 1u) << texts[i];
    }
    EXPECT_EQ(texts[0], "0.5 < dogs.@sum.price");
    EXPECT_EQ(texts[4], "0.5 < @links.class_Dog.owner.@avg.price");
    sg_2.end_read();
    sg_1.end_read();
}

// Replaced operator new of this test program counts allocations of the
// calling thread.
thread_local size_t g_allocations = 0;

TEST_F(Operators, CountsAllocateNothingPerRow)
{
    // i % 3 is 1 for seven of the 20 numbers, 1, 4 and so on up to 19, so dog 1 is listed seven
    // times.
    for (int i = 0; i < 20; ++i)
        person->get_linklist_mutable(p_dogs, 0)->add(size_t(i % 3));
    person->set_link(p_best, 0, 1);
    // Person 0 is its own friend, so friend.best leads to dog 1, and this link is also the one
    // backlink of person 0.
    person->set_link(p_friend, 0, 0);
    LinkCount count = operand<Op::Count>("friend.best").make_aggregate<int64_t>();
    BacklinkCount<int64_t> backlinks = operand<Op::BacklinkCount>("friend.best").make_aggregate<int64_t>();
    BacklinkCount<int64_t> own = operand<Op::BacklinkCount>("").make_aggregate<int64_t>();
    LinkCount list_count = operand<Op::Count>("dogs").make_aggregate<int64_t>();
    // Binding is done before the counter is read, so memory taken for it stays out of the
    // measurement.
    list_count.set_base_table(person.get());
    count.set_base_table(person.get());
    backlinks.set_base_table(person.get());
    own.set_base_table(person.get());
    Value<int64_t> out;
    // The checks between here and the last comparison fall into the measured stretch too, so they
    // have to pass without allocating.
    size_t before = g_allocations;
    count.evaluate(0, out);
    EXPECT_EQ(out.get(0), 1);
    backlinks.evaluate(0, out);
    EXPECT_EQ(out.get(0), 7 + 1); // dog 1: listed 7 times, and the best of person 0
    own.evaluate(0, out);
    EXPECT_EQ(out.get(0), 1); // the friend link of person 0 itself
    list_count.evaluate(0, out);
    EXPECT_EQ(out.get(0), 20);
    EXPECT_EQ(g_allocations, before);
}

} // namespace

// The replacement pair below is matched; inlined into gtest's factories it
// looks otherwise to the compiler.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size)
{
    // The default array form of new calls this one, so arrays are counted as well.
    ++g_allocations;
    // malloc may return null for a size of 0, which would look like a failure here, so one byte is
    // requested instead.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
// The library's temporary buffers (stable sorts) come from the non-throwing
// form and go back through the plain delete: both must use malloc.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    ++g_allocations;
    return std::malloc(size ? size : 1);
}
// The memory came from malloc above, so it goes back through free, which ignores null. Deletes are
// not counted.
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
#pragma GCC diagnostic pop
