// The condition nodes of query_engine.*: the framework's chain search and
// scanning statistics, the per-match operations, the integer nodes (leaf
// walks, needle sets, index results, column checks), the alternatives,
// negation and expression nodes and the link-target node.
#include <tessel/query_engine.hpp>

#include <support/random_seed.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <tessel/column_basic.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/link_view.hpp>
#include <tessel/query.hpp>
#include <tessel/table.hpp>
#include <tessel/table_view.hpp>

namespace tessel {
namespace {

using Ranges = std::vector<std::pair<size_t, size_t>>;

// A condition matching a fixed set of rows that records every range it is
// asked about.
class ProbeNode : public ParentNode {
public:
    // The text is what describe() returns, which lets a test see in which order nodes were joined.
    explicit ProbeNode(std::set<size_t> rows, std::string text = "probe")
        : m_rows(std::move(rows))
        , m_text(std::move(text))
    {
    }

    // Logs the range before answering, so that searches without a match show up too. The range is
    // half open: with row 150 in the set, 100 to 150 gives npos and 100 to 151 gives 150.
    size_t find_first_local(size_t start, size_t end) override
    {
        asked.emplace_back(start, end);
        auto it = m_rows.lower_bound(start);
        return it != m_rows.end() && *it < end ? *it : npos;
    }
    std::unique_ptr<ParentNode> clone(QueryNodeHandoverPatches* patches) const override
    {
        return std::unique_ptr<ParentNode>(new ProbeNode(*this, patches));
    }
    void verify_column() const override {}
    void table_changed() override
    {
        // Counted so that a test can tell a real change of table from a repeated binding to the
        // same one.
        ++table_changes;
    }
    std::string describe(util::serializer::DescriptionContext&) const override
    {
        return m_text;
    }

    // The tests clear this log between steps to see what a single call asked.
    Ranges asked;
    int table_changes = 0;

private:
    // Copies the rows and the text but not the log or the counter, so a clone starts with nothing
    // recorded.
    ProbeNode(const ProbeNode& from, QueryNodeHandoverPatches* patches)
        : ParentNode(from, patches)
        , m_rows(from.m_rows)
        , m_text(from.m_text)
    {
    }

    std::set<size_t> m_rows;
    std::string m_text;
};

// Gives from, from + step and so on below to: every(7, 1, 100) begins 1, 8, 15.
std::set<size_t> every(size_t step, size_t from, size_t to)
{
    std::set<size_t> rows;
    for (size_t r = from; r < to; r += step)
        rows.insert(r);
    return rows;
}

// A chain of probes, gathered as a search gathers it; the nodes stay owned by
// the first.
std::vector<ProbeNode*> make_chain(std::unique_ptr<ParentNode>& first, std::vector<std::set<size_t>> sets)
{
    std::vector<ProbeNode*> nodes;
    for (auto& rows : sets) {
        auto node = std::make_unique<ProbeNode>(std::move(rows), "p" + std::to_string(nodes.size()));
        // The raw pointer is taken before the node is moved into the chain. It stays good as long
        // as first lives, which owns the nodes directly or through their links.
        nodes.push_back(node.get());
        if (!first)
            first = std::move(node);
        else
            first->add_child(std::move(node));
    }
    // Runs after the last node is linked, so that the gathered lists cover the whole chain.
    first->init();
    first->gather_children();
    return nodes;
}

std::vector<ParentNode*> children(const ParentNode& node)
{
    std::vector<ParentNode*> out;
    for (size_t i = 0; i < node.num_children(); ++i)
        out.push_back(node.child(i));
    return out;
}

// A limit of npos means no limit in practice. m_state starts at 0, which suits counts and sums; a
// test for a maximum or minimum must set its own starting value.
QueryState<long long> counting_state(size_t limit)
{
    QueryState<long long> state;
    state.m_state = 0;
    state.m_match_count = 0;
    state.m_limit = limit;
    state.m_minmax_index = npos;
    return state;
}

TEST(QueryEngine, ChainFindsTheFirstRowEveryNodeAccepts)
{
    std::unique_ptr<ParentNode> first;
    // The lists are the multiples of 3, the multiples of 5 and 1, 8, 15 and so on. They first meet
    // at 15 and next at 15 + 105 = 120, which is past the range; hence the npos from row 16 on.
    auto nodes = make_chain(first, {every(3, 0, 100), every(5, 0, 100), every(7, 1, 100)});
    // Every node's list starts with itself and holds the whole chain.
    EXPECT_EQ(children(*first), (std::vector<ParentNode*>{nodes[0], nodes[1], nodes[2]}));
    EXPECT_EQ(children(*nodes[1]), (std::vector<ParentNode*>{nodes[1], nodes[0], nodes[2]}));
    EXPECT_EQ(children(*nodes[2]), (std::vector<ParentNode*>{nodes[2], nodes[0], nodes[1]}));
    EXPECT_EQ(first->find_first(0, 100), 15u);
    EXPECT_EQ(first->find_first(15, 16), 15u);
    EXPECT_EQ(first->find_first(16, 100), npos);
    EXPECT_EQ(first->find_first(0, 15), npos);
    for (ProbeNode* node : nodes)
        node->asked.clear();
    // An empty range must be settled before a node is asked, as the empty logs show.
    EXPECT_EQ(first->find_first(7, 7), npos);
    for (ProbeNode* node : nodes)
        EXPECT_TRUE(node->asked.empty());

    std::unique_ptr<ParentNode> single;
    make_chain(single, {{42}});
    EXPECT_EQ(single->find_first(0, 100), 42u);
    EXPECT_EQ(single->find_first(0, 42), npos);
}

TEST(QueryEngine, ScanningLearnsTheDistanceBetweenTheNodesOwnMatches)
{
    {
        // No match at all.
        std::unique_ptr<ParentNode> first;
        make_chain(first, {{}});
        first->aggregate_local_prepare(action_Count, type_Int, false);
        auto state = counting_state(npos);
        EXPECT_EQ(first->aggregate_local(&state, 100, 1000, 64, nullptr), 1000u);
        // With no match the position stands at npos, and the distance from 100 is divided by 0
        // matches + 1.1.
        EXPECT_DOUBLE_EQ(first->m_dD, double(npos - 100) / 1.1);
    }
    {
        // The 64th proposal ends the run; proposals the other node rejects
        // count towards the limit but not as matches.
        std::unique_ptr<ParentNode> first;
        make_chain(first, {every(5, 0, 10000), every(10, 0, 10000)});
        first->aggregate_local_prepare(action_Count, type_Int, false);
        auto state = counting_state(npos);
        // The 64th multiple of 5 is 63 * 5 = 315, so the run ends at 316 and the distance is 315 /
        // (64 + 1.1). The second node accepts multiples of 10, and 0 to 310 holds 32 of them.
        EXPECT_EQ(first->aggregate_local(&state, 0, 10000, 64, nullptr), 316u);
        EXPECT_DOUBLE_EQ(first->m_dD, 315 / 65.1);
        EXPECT_EQ(state.m_state, 32);
    }
    {
        // The state's limit stops the search and leaves the statistics.
        std::unique_ptr<ParentNode> first;
        make_chain(first, {every(5, 0, 10000)});
        // A value set beforehand shows that a search stopped by the state's limit does not
        // overwrite it. That limit of 2 is reached long before the run's own limit of 64.
        first->m_dD = 3.0;
        first->aggregate_local_prepare(action_Count, type_Int, false);
        auto state = counting_state(2);
        EXPECT_EQ(first->aggregate_local(&state, 0, 10000, 64, nullptr), npos);
        EXPECT_EQ(first->m_dD, 3.0);
        EXPECT_EQ(state.m_state, 2);
    }
}

TEST(QueryEngine, ChainsAreBoundDescribedAndValidatedInOrder)
{
    Group g;
    TableRef t = g.add_table("t");
    std::unique_ptr<ParentNode> first;
    auto nodes = make_chain(first, {{}, {}, {}});
    first->set_table(t);
    for (ProbeNode* node : nodes)
        EXPECT_EQ(node->table_changes, 1);
    // Binding to the table a chain already has must not notify the nodes again.
    first->set_table(t);
    for (ProbeNode* node : nodes)
        EXPECT_EQ(node->table_changes, 1);

    util::serializer::DescriptionContext state;
    EXPECT_EQ(first->describe_expression(state), "p0 and p1 and p2");
    // The text starts at the node asked and follows the links from there, not its gathered list,
    // which holds the nodes before it as well.
    EXPECT_EQ(nodes[2]->describe_expression(state), "p2");
    EXPECT_EQ(first->describe_condition(), "matches");

    EXPECT_EQ(first->validate(), "");
    // The later node gets its error first, so the result shows that the order in the chain decides
    // and not the order in which errors were set.
    nodes[2]->m_error = "third";
    nodes[1]->m_error = "second";
    EXPECT_EQ(first->validate(), "second");
}

TEST(QueryEngine, PerMatchOperationsAggregateTheSourceColumn)
{
    Group g;
    TableRef t = g.add_table("t");
    t->add_column(type_Int, "i");
    t->add_column(type_Int, "n", true);
    t->add_column(type_Float, "f", true);
    t->add_empty_row(10);
    const int64_t values[] = {4, 9, 1, 9, -3, 0, 9, 2, 5, 7};
    for (size_t r = 0; r < 10; ++r) {
        t->set_int(0, r, values[r]);
        // Rows 0, 3, 6 and 9 stay null in the integer column, and rows 0, 4 and 8 in the float
        // column. Sums and match counts below must pass over them: 14 from six integers, 40.5 from
        // seven floats.
        if (r % 3)
            t->set_int(1, r, values[r]);
        if (r % 4)
            t->set_float(2, r, float(values[r]) + 0.5f);
    }
    std::unique_ptr<ParentNode> first;
    // The probe accepts all ten rows, so the aggregates depend on the source column alone.
    make_chain(first, {every(1, 0, 10)});

    SequentialGetter<IntegerColumn> ints(static_cast<const IntegerColumn&>(t->get_column_base(0)));
    // The action, the source type and whether nulls occur are fixed here, so this call is repeated
    // before each change of one of them. The getter and the state passed to aggregate_local must
    // fit the same choice.
    first->aggregate_local_prepare(action_Max, type_Int, false);
    auto max_state = counting_state(npos);
    // Starts at the lowest value, so that a first match of whatever size replaces it.
    max_state.m_state = std::numeric_limits<int64_t>::min();
    first->aggregate_local(&max_state, 0, 10, 64, &ints);
    // Of equal maxima the first row stays.
    EXPECT_EQ(max_state.m_state, 9);
    EXPECT_EQ(max_state.m_minmax_index, 1u);
    EXPECT_EQ(max_state.m_match_count, 10u);

    SequentialGetter<IntNullColumn> nullable(static_cast<const IntNullColumn&>(t->get_column_base(1)));
    first->aggregate_local_prepare(action_Sum, type_Int, true);
    auto sum_state = counting_state(npos);
    first->aggregate_local(&sum_state, 0, 10, 64, &nullable);
    EXPECT_EQ(sum_state.m_state, 9 + 1 + -3 + 0 + 2 + 5);
    EXPECT_EQ(sum_state.m_match_count, 6u);

    SequentialGetter<Column<float>> floats(static_cast<const Column<float>&>(t->get_column_base(2)));
    first->aggregate_local_prepare(action_Sum, type_Float, true);
    // Float sums are gathered in a double state, while the minimum below keeps the column's own
    // type.
    QueryState<double> float_sum;
    float_sum.m_limit = npos;
    first->aggregate_local(&float_sum, 0, 10, 64, &floats);
    EXPECT_EQ(float_sum.m_match_count, 7u);
    EXPECT_DOUBLE_EQ(float_sum.m_state, 9.5 + 1.5 + 9.5 + 0.5 + 9.5 + 2.5 + 7.5);

    first->aggregate_local_prepare(action_Min, type_Float, true);
    QueryState<float> float_min;
    float_min.m_state = std::numeric_limits<float>::infinity();
    float_min.m_limit = npos;
    first->aggregate_local(&float_min, 0, 10, 64, &floats);
    EXPECT_EQ(float_min.m_state, 0.5f);
    EXPECT_EQ(float_min.m_minmax_index, 5u);
}

// --- Integer nodes ---

template <class Node>
std::unique_ptr<Node> bound_node(TableRef t, typename Node::TConditionValue needle, size_t col)
{
    // Binding comes before init, and gathering last, as in make_chain. The node is alone here, and
    // tests can put questions to it without a query.
    auto node = std::make_unique<Node>(needle, col);
    node->set_table(t);
    node->init();
    node->gather_children();
    return node;
}

using PlainEqual = IntegerNode<IntegerColumn, Equal>;
using NullableEqual = IntegerNode<IntNullColumn, Equal>;

TEST(QueryEngine, NullableLeavesTellNullsFromEveryValue)
{
    Group g;
    TableRef t = g.add_table("t");
    t->add_column(type_Int, "n", true);
    // Small values: the leaf's null marker is the width's upper bound, which
    // no value takes.
    t->add_empty_row(12);
    // Nulls stand at rows 3, 7 and 11; the other rows hold r % 3, that is 0, 1 or 2.
    for (size_t r = 0; r < 12; ++r) {
        if (r % 4 != 3)
            t->set_int(0, r, int64_t(r % 3));
    }
    // Walks the column by asking again from one past each match. After a hit in row 11 the range
    // is 12 to 12, which is empty and ends the loop.
    auto rows_of = [&](ParentNode& node) {
        std::vector<size_t> rows;
        for (size_t r = node.find_first_local(0, 12); r != npos; r = node.find_first_local(r + 1, 12))
            rows.push_back(r);
        return rows;
    };
    auto nulls = bound_node<NullableEqual>(t, util::none, 0);
    EXPECT_EQ(rows_of(*nulls), (std::vector<size_t>{3, 7, 11}));
    // One-row ranges compare the element directly.
    EXPECT_EQ(nulls->find_first_local(7, 8), 7u);
    EXPECT_EQ(nulls->find_first_local(6, 7), npos);
    // Needles that could equal a leaf's null marker as plain numbers. No row holds them, so a hit
    // would mean that a null was read as a value; row 3, a null, is also asked alone.
    for (int64_t marker : {3, 7, 15, 127}) {
        auto node = bound_node<NullableEqual>(t, marker, 0);
        EXPECT_EQ(rows_of(*node), std::vector<size_t>());
        EXPECT_EQ(node->find_first_local(3, 4), npos);
    }
    auto not_null = bound_node<IntegerNode<IntNullColumn, NotEqual>>(t, util::none, 0);
    EXPECT_EQ(rows_of(*not_null).size(), 9u);
    // A null counts as different from 1, so rows 3, 7 and 11 are in the result.
    auto not_one = bound_node<IntegerNode<IntNullColumn, NotEqual>>(t, 1, 0);
    EXPECT_EQ(rows_of(*not_one), (std::vector<size_t>{0, 2, 3, 5, 6, 7, 8, 9, 11}));
    // Greater-than against null holds for no row, neither for values nor for nulls.
    EXPECT_EQ(rows_of(*bound_node<IntegerNode<IntNullColumn, Greater>>(t, util::none, 0)), std::vector<size_t>());
    EXPECT_EQ(rows_of(*bound_node<IntegerNode<IntNullColumn, Less>>(t, 1, 0)), (std::vector<size_t>{0, 6, 9}));
}

TEST(QueryEngine, EqualityCostFollowsTheWidthOfTheLeafLastPositioned)
{
    Group g;
    TableRef t = g.add_table("t");
    t->add_column(type_Int, "zero");
    t->add_column(type_Int, "bit");
    t->add_column(type_Int, "wide");
    t->add_empty_row(5);
    t->set_int(1, 2, 1);
    t->set_int(2, 2, std::numeric_limits<int64_t>::min());
    // Once a leaf is positioned the cost is its width over 64: 1 / 64 = 0.015625 for one bit and
    // 1.0 for 64 bits. A leaf of zeros has width 0 and gets 0.001 instead of nothing.
    const std::pair<size_t, double> cases[] = {{0, 0.001}, {1, 0.015625}, {2, 1.0}};
    for (auto [col, cost] : cases) {
        auto node = bound_node<PlainEqual>(t, 7, col);
        // Until a leaf has been read the cost stands at its starting value, whatever the column.
        EXPECT_EQ(node->m_dT, 0.25);
        EXPECT_EQ(node->m_dD, 100.0);
        node->find_first_local(0, 5);
        EXPECT_EQ(node->m_dT, cost);
    }
    // Other conditions than equality keep the starting cost, even on the widest leaf.
    auto not_equal = bound_node<IntegerNode<IntegerColumn, NotEqual>>(t, 7, 2);
    not_equal->find_first_local(0, 5);
    EXPECT_EQ(not_equal->m_dT, 0.25);
}

TEST(QueryEngine, IndexedEqualityReadsTheIndexResultsForward)
{
    Group g;
    TableRef t = g.add_table("t");
    t->add_column(type_Int, "x");
    t->add_empty_row(50);
    for (size_t r : {4, 9, 20, 33, 47})
        t->set_int(0, r, 8);
    // The index must be there before the node is initialised, as that is when its results are
    // fetched; the cost of 0 then puts the node ahead of scanning ones.
    t->add_search_index(0);
    auto node = bound_node<PlainEqual>(t, 8, 0);
    EXPECT_EQ(node->m_dT, 0.0);
    EXPECT_EQ(node->find_first_local(0, 50), 4u);
    EXPECT_EQ(node->find_first_local(5, 50), 9u);
    // A result at or beyond the end stays for the next question.
    EXPECT_EQ(node->find_first_local(10, 20), npos);
    EXPECT_EQ(node->find_first_local(20, 21), 20u);
    // A start below an earlier one reads the results from the beginning.
    EXPECT_EQ(node->find_first_local(5, 50), 9u);
    EXPECT_EQ(node->find_first_local(34, 50), 47u);

    // A copy reads the index at its own init.
    std::unique_ptr<ParentNode> copy = node->clone(nullptr);
    copy->init();
    EXPECT_EQ(copy->find_first_local(10, 50), 20u);

    // A nullable indexed column answers a null needle from the index too.
    t->add_column(type_Int, "n", true);
    // Row 3 is the one row with a value, so from there the first null is row 4.
    t->set_int(1, 3, 1);
    t->add_search_index(1);
    auto nulls = bound_node<NullableEqual>(t, util::none, 1);
    EXPECT_EQ(nulls->m_dT, 0.0);
    EXPECT_EQ(nulls->find_first_local(3, 5), 4u);
}

TEST(QueryEngine, IntegerDescriptionsShowColumnOperatorAndNeedle)
{
    Group g;
    TableRef t = g.add_table("t");
    t->add_column(type_Int, "age");
    t->add_column(type_Bool, "flag", true);
    t->add_column(type_Int, "score", true);
    util::serializer::DescriptionContext state;
    // Equality calls itself "matches" in describe_condition but is written == in the text;
    // greater-than uses its sign in both.
    EXPECT_EQ(bound_node<PlainEqual>(t, 5, 0)->describe(state), "age == 5");
    EXPECT_EQ(bound_node<PlainEqual>(t, 5, 0)->describe_condition(), "matches");
    EXPECT_EQ(bound_node<NullableEqual>(t, util::none, 1)->describe(state), "flag == NULL");
    EXPECT_EQ((bound_node<IntegerNode<IntNullColumn, Less>>(t, -3, 2)->describe(state)), "score < -3");
    EXPECT_EQ((bound_node<IntegerNode<IntNullColumn, NotEqual>>(t, util::none, 2)->describe(state)),
              "score != NULL");
    EXPECT_EQ((bound_node<IntegerNode<IntegerColumn, Greater>>(t, 18, 0)->describe(state)), "age > 18");
    EXPECT_EQ((bound_node<IntegerNode<IntegerColumn, Greater>>(t, 18, 0)->describe_condition()), ">");

    auto first = bound_node<PlainEqual>(t, 1, 0);
    auto second = bound_node<PlainEqual>(t, 2, 0);
    // The first node takes over the second's needle. From then on it describes itself as
    // alternatives in parentheses, in either order.
    first->consume_condition(second.get());
    std::string text = first->describe(state);
    EXPECT_TRUE(text == "(age == 1 or age == 2)" || text == "(age == 2 or age == 1)") << text;
}

TEST(QueryEngine, NeedleSetsOnEitherSideOfTheHashThresholdFindTheSameRows)
{
    Group g;
    TableRef t = g.add_table("t");
    t->add_column(type_Int, "n", true);
    t->add_empty_row(3000);
    for (size_t r = 0; r < 3000; ++r) {
        if (r % 7)
            t->set_int(0, r, int64_t(r % 50));
    }
    for (size_t num_needles : {20, 21, 22, 23}) {
        Query q(*t);
        std::set<int64_t> needles;
        // Null is the first needle and the loop adds num_needles - 1 even numbers, so the set has
        // exactly num_needles members. With 23 the largest is 44, still below 50, so each needle
        // has rows to find.
        q.equal(0, null());
        for (size_t i = 1; i < num_needles; ++i) {
            int64_t v = int64_t(i * 2);
            needles.insert(v);
            q.Or().equal(0, v);
        }
        size_t expected = 0;
        for (size_t r = 0; r < 3000; ++r) {
            if (r % 7 == 0 || needles.count(int64_t(r % 50)))
                ++expected;
        }
        EXPECT_EQ(q.count(), expected) << num_needles;
        auto* alternatives = dynamic_cast<OrNode*>(q.root_node());
        ASSERT_NE(alternatives, nullptr);
        // A single alternative shows that the chain of Or() calls became one node with a set.
        ASSERT_EQ(alternatives->m_alternatives.size(), 1u);
        EXPECT_EQ(static_cast<NullableEqual&>(*alternatives->m_alternatives[0]).get_needles().size(), num_needles);
    }
}

TEST(QueryEngine, ColumnChecksFollowTheAccessorNotItsPosition)
{
    Group g;
    TableRef t = g.add_table("t");
    t->add_column(type_Int, "a");
    t->add_column(type_Int, "b");
    t->add_empty_row(10);
    t->set_int(1, 6, 1);
    Query q(*t);
    q.equal(1, int64_t(1));
    EXPECT_EQ(q.find(), 6u);
    // A column inserted before it moves the column; the query follows.
    t->insert_column(0, type_Int, "first");
    EXPECT_EQ(q.find(), 6u);
    EXPECT_EQ(q.get_description(), "b == 1");
    // The insertion moved column b from 1 to 2, so this removes the column the query is about.
    t->remove_column(2);
    try {
        q.find();
        ADD_FAILURE() << "a removed column was searched";
    }
    catch (const LogicError& e) {
        EXPECT_EQ(e.kind(), LogicError::column_does_not_exist);
    }
}

TEST(QueryEngine, AnAccessorMadeWhereARemovedOneWasIsNotTheRemovedColumn)
{
    Group g;
    TableRef t = g.add_table("t");
    t->add_column(type_Int, "a");
    t->add_column(type_Int, "b");
    t->add_empty_row(10);
    int reused = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
        Query q(*t);
        q.equal(1, int64_t(0));
        // The address is kept for comparison alone; the accessor behind it is gone after the next
        // call.
        const ColumnBase* removed = t->column_accessor_at(1);
        t->remove_column(1);
        // The heap tends to hand the freed block to the next accessor of the
        // same class.
        t->add_column(type_Int, "b");
        reused += t->column_accessor_at(1) == removed;
        // Must throw whether or not the new accessor got the old address, so a node may not tell
        // columns apart by pointer alone.
        EXPECT_THROW(q.count(), LogicError);
    }
    // Not a condition of the test: only shows whether the heap reused the
    // address (it does not under the address sanitizer).
    RecordProperty("address_reused", reused);
}

// --- Alternatives ---

TEST(QueryEngine, AlternativesReportWhatIsMissing)
{
    // With a null first condition there are no alternatives at all. Even so it can be initialised
    // and searched, and finds nothing.
    OrNode empty(nullptr);
    util::serializer::DescriptionContext state;
    EXPECT_EQ(empty.validate(), "Missing left-hand side of OR");
    EXPECT_EQ(empty.describe(state), "");
    empty.init();
    EXPECT_EQ(empty.find_first_local(0, 10), npos);

    OrNode one(std::make_unique<ProbeNode>(std::set<size_t>{1}, "x"));
    EXPECT_EQ(one.validate(), "Missing right-hand side of OR");
    // A single alternative is written without parentheses; they appear with the second.
    EXPECT_EQ(one.describe(state), "x");
    one.add_alternative(std::make_unique<ProbeNode>(std::set<size_t>{2}, "y"));
    EXPECT_EQ(one.describe(state), "(x or y)");
    EXPECT_EQ(one.validate(), "");
}

TEST(QueryEngine, EqualityAlternativesOfOneColumnMergeIntoANeedleSet)
{
    Group g;
    TableRef t = g.add_table("t");
    t->add_column(type_Int, "a");
    t->add_column(type_Int, "b");
    t->add_column(type_Int, "c");
    // Indexed before the query is built, which is what keeps the two conditions on c from merging
    // below.
    t->add_search_index(2);
    t->add_empty_row(10);
    Query q(*t);
    q.equal(0, int64_t(1)).Or().equal(1, int64_t(2)).Or().equal(0, int64_t(3));
    q.Or().equal(2, int64_t(4)).Or().equal(2, int64_t(5));
    q.Or().equal(1, int64_t(6)).not_equal(1, int64_t(7));
    // Merging happens while a search prepares the tree, so the alternatives are looked at after
    // this call.
    q.count();
    auto& alternatives = dynamic_cast<OrNode&>(*q.root_node());
    // a with {1, 3}; b == 2; the chain on b; the indexed c twice.
    ASSERT_EQ(alternatives.m_alternatives.size(), 5u);
    auto& a = dynamic_cast<PlainEqual&>(*alternatives.m_alternatives[0]);
    EXPECT_EQ(a.get_needles(), (PlainEqual::NeedleSet{1, 3}));
    EXPECT_EQ(dynamic_cast<PlainEqual&>(*alternatives.m_alternatives[1]).get_needle(), 2);
    // This alternative is b == 6 and b != 7. Adding its 6 to the set of b == 2 would lose the
    // second condition, so a node with a successor must stay on its own.
    EXPECT_NE(alternatives.m_alternatives[2]->m_next, nullptr);
    // Both conditions on c remain separate and without a set, so each can still be answered from
    // the index.
    EXPECT_TRUE(dynamic_cast<PlainEqual&>(*alternatives.m_alternatives[3]).get_needles().empty());
    // A two-alternative query merged into one node is still well formed.
    EXPECT_EQ(q.validate(), "");
    Query pair(*t);
    pair.equal(0, int64_t(1)).Or().equal(0, int64_t(2));
    pair.count();
    // Merging leaves one alternative where two were given. validate() must not take that for a
    // missing right-hand side, as it does for a node that was given just one.
    EXPECT_EQ(dynamic_cast<OrNode&>(*pair.root_node()).m_alternatives.size(), 1u);
    EXPECT_EQ(pair.validate(), "");
    // Copies keep the merged needles.
    std::unique_ptr<ParentNode> copy = a.clone(nullptr);
    EXPECT_EQ(static_cast<PlainEqual&>(*copy).get_needles().size(), 2u);
}

TEST(QueryEngine, AlternativesRememberHowFarEachWasSearched)
{
    // Builds an OrNode whose first alternative matches row 150 and whose second matches nothing.
    // The caller gets raw pointers to look inside, and they are good while it holds the returned
    // owner.
    auto make = [](OrNode*& node, ProbeNode*& x, ProbeNode*& y) {
        auto first = std::make_unique<ProbeNode>(std::set<size_t>{150});
        x = first.get();
        auto or_node = std::make_unique<OrNode>(std::move(first));
        auto second = std::make_unique<ProbeNode>(std::set<size_t>{});
        y = second.get();
        or_node->add_alternative(std::move(second));
        or_node->init();
        node = or_node.get();
        return or_node;
    };
    OrNode* node;
    ProbeNode* x;
    ProbeNode* y;
    auto owner = make(node, x, y);
    EXPECT_EQ(node->find_first_local(0, 100), npos);
    EXPECT_EQ(node->find_first_local(100, 200), 150u);
    // The alternative without a match goes on from where it stopped.
    EXPECT_EQ(y->asked, (Ranges{{0, 100}, {100, 200}}));
    // A remembered match still in range is answered without a search.
    x->asked.clear();
    EXPECT_EQ(node->find_first_local(120, 200), 150u);
    EXPECT_TRUE(x->asked.empty());
    // Going backwards searches everything again.
    y->asked.clear();
    // 50 lies before the last start of 120, so what was remembered no longer covers the range and
    // both alternatives are asked again in full.
    EXPECT_EQ(node->find_first_local(50, 200), 150u);
    EXPECT_EQ(x->asked, (Ranges{{50, 200}}));
    EXPECT_EQ(y->asked, (Ranges{{50, 200}}));
}

// --- Negation ---

TEST(QueryEngine, NegationEvaluatesEachRowOnceWhileRangesGrowOrSlide)
{
    // The negation matches rows 40, 60 and 130 only.
    std::set<size_t> rejected = every(1, 0, 1000);
    for (size_t r : {40, 60, 130})
        rejected.erase(r);
    auto inner = std::make_unique<ProbeNode>(rejected);
    ProbeNode* probe = inner.get();
    NotNode node(std::move(inner));
    // How many rows the inner chain was asked about since the last call.
    auto evaluated = [&] {
        std::set<size_t> rows;
        for (auto [s, e] : probe->asked)
            rows.insert(s);
        size_t n = probe->asked.size();
        probe->asked.clear();
        return std::make_pair(n, rows);
    };
    node.init();
    // Drops whatever init may have asked, so that the count covers the search alone.
    probe->asked.clear();
    EXPECT_EQ(node.find_first_local(0, 100), 40u);
    // Rows 0 to 40, one call each.
    EXPECT_EQ(evaluated().first, 41u);
    // Inside the known range: answered from what is known.
    EXPECT_EQ(node.find_first_local(10, 50), 40u);
    EXPECT_EQ(node.find_first_local(10, 20), npos);
    EXPECT_EQ(evaluated().first, 0u);
    // Before the first match: evaluated, not remembered.
    EXPECT_EQ(node.find_first_local(41, 70), 60u);
    // Rows 41 to 60 make 20 calls.
    EXPECT_EQ(evaluated().first, 20u);
    // Growing past the end with the first match before the start.
    EXPECT_EQ(node.find_first_local(61, 200), 130u);
    auto [count, rows] = evaluated();
    // Rows 61 to 130 make 70 calls, and the lowest of them is 61: nothing before the start is
    // evaluated again.
    EXPECT_EQ(count, 70u);
    EXPECT_EQ(*rows.begin(), 61u);

    NotNode none(std::make_unique<ProbeNode>(std::set<size_t>{}));
    none.init();
    // Where the inner condition holds nowhere, the negation matches at the first row asked.
    EXPECT_EQ(none.find_first_local(0, 100), 0u);
    NotNode all(std::make_unique<ProbeNode>(every(1, 0, 300)));
    all.init();
    // Nothing matches here, and the ranges first move on and then back over rows already known;
    // the answer must stay npos.
    EXPECT_EQ(all.find_first_local(0, 100), npos);
    EXPECT_EQ(all.find_first_local(100, 200), npos);
    EXPECT_EQ(all.find_first_local(50, 150), npos);
}

TEST(QueryEngine, NegationOfNothingToNegateIsReported)
{
    NotNode node(nullptr);
    util::serializer::DescriptionContext state;
    EXPECT_EQ(node.validate(), "Missing argument to Not");
    EXPECT_EQ(node.describe(state), "!()");
    auto chain = std::make_unique<ProbeNode>(std::set<size_t>{}, "x == 1");
    // Negation takes the whole chain: its text joins the inner nodes with "and" inside one pair of
    // parentheses.
    chain->add_child(std::make_unique<ProbeNode>(std::set<size_t>{}, "y == 2"));
    NotNode negation(std::move(chain));
    EXPECT_EQ(negation.describe(state), "!(x == 1 and y == 2)");
    EXPECT_EQ(negation.validate(), "");
}

// --- Expressions ---

// Holds where the integer column's value is even.
class EvenExpression : public Expression {
public:
    EvenExpression(const Table* table, size_t column)
        : m_table(table)
        , m_column(column)
    {
    }
    double init() override
    {
        ++inits;
        // An unusual figure, so that it can be recognised when it turns up as the cost of the node
        // around the expression.
        return 7.5;
    }
    // Scans the half-open range row by row through the bound table, so set_base_table decides
    // which table is read.
    size_t find_first(size_t start, size_t end) override
    {
        for (size_t r = start; r < end; ++r) {
            if (m_table->get_int(m_column, r) % 2 == 0)
                return r;
        }
        return npos;
    }
    void set_base_table(const Table* table) override
    {
        // Takes the new table even if it is the same as before, and counts the call, so a test can
        // see how often the query bound it.
        m_table = table;
        ++bindings;
    }
    void verify_column() const override
    {
        // Checks the position only; a column put in at the same index would pass here.
        if (m_column >= m_table->get_column_count())
            throw LogicError(LogicError::column_does_not_exist);
    }
    const Table* get_base_table() const override
    {
        return m_table;
    }
    std::string description(util::serializer::DescriptionContext&) const override
    {
        return "even";
    }
    std::unique_ptr<Expression> clone(QueryNodeHandoverPatches*) const override
    {
        // The copy keeps the table pointer and also the counters as they stand.
        return std::make_unique<EvenExpression>(*this);
    }
    void apply_handover_patch(QueryNodeHandoverPatches&, Group&) override {}

    int inits = 0;
    int bindings = 0;

private:
    const Table* m_table;
    size_t m_column;
};

TEST(QueryEngine, AQueryOfAnExpressionRunsItThroughAnExpressionNode)
{
    Group g;
    TableRef t = g.add_table("t");
    t->add_column(type_Int, "v");
    t->add_empty_row(20);
    for (size_t r = 0; r < 20; ++r)
        t->set_int(0, r, int64_t(r * 3));
    auto expression = std::make_unique<EvenExpression>(t.get(), 0);
    // The query takes ownership, and this pointer remains to read the counters.
    EvenExpression* raw = expression.get();
    Query q(std::move(expression));
    // The constructor was given no table, so it must have asked the expression for one.
    EXPECT_EQ(q.get_table(), t);
    auto* node = dynamic_cast<ExpressionNode*>(q.root_node());
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->m_dD, 100.0);
    // These are the figures before the first search; init replaces the cost with the expression's
    // own 7.5.
    EXPECT_EQ(node->m_dT, 50.0);
    EXPECT_EQ(raw->bindings, 1);
    // Row r holds 3 * r, which is even when r is, so 10 of the 20 rows match and the first from
    // row 1 on is row 2.
    EXPECT_EQ(q.count(), 10u);
    EXPECT_EQ(node->m_dT, 7.5);
    EXPECT_EQ(q.find(1), 2u);
    q.greater(0, int64_t(30));
    // 3 * r > 30 leaves rows above 10, and of these 12, 14, 16 and 18 are even.
    EXPECT_EQ(q.count(), 4u);
    EXPECT_EQ(q.get_description(), "even and v > 30");

    ExpressionNode empty(nullptr);
    util::serializer::DescriptionContext state;
    EXPECT_EQ(empty.describe(state), "empty expression");
}

// --- Link targets ---

TEST(QueryEngine, LinkTargetsFollowTheirRowsAndMatchEachRowOnce)
{
    Group g;
    TableRef target = g.add_table("target");
    TableRef origin = g.add_table("origin");
    target->add_column(type_Int, "v");
    target->add_empty_row(5);
    origin->add_column_link(type_Link, "link", *target);
    origin->add_column_link(type_LinkList, "list", *target);
    origin->add_empty_row(6);
    // npos marks the rows without a link.
    const size_t links[] = {3, npos, 2, 3, 4, npos};
    for (size_t r = 0; r < 6; ++r) {
        if (links[r] != npos)
            origin->set_link(0, r, links[r]);
    }
    // Row 1 lists the target twice and must still be found and counted once.
    origin->get_linklist_mutable(1, 1)->add(3);
    origin->get_linklist_mutable(1, 1)->add(3);
    origin->get_linklist_mutable(1, 4)->add(2);
    origin->get_linklist_mutable(1, 4)->add(3);

    auto rows_of = [](Query& q) {
        std::vector<size_t> rows;
        // The test against the table's size keeps find from being called with a start past the
        // last row.
        for (size_t r = q.find(0); r != npos; r = r + 1 < q.get_table()->size() ? q.find(r + 1) : npos)
            rows.push_back(r);
        return rows;
    };
    Query by_link(*origin);
    by_link.links_to(0, Row(target.get(), 3));
    Query by_list(*origin);
    by_list.links_to(1, Row(target.get(), 3));
    EXPECT_EQ(rows_of(by_link), (std::vector<size_t>{0, 3}));
    EXPECT_EQ(rows_of(by_list), (std::vector<size_t>{1, 4}));
    EXPECT_EQ(by_list.count(), 2u);
    EXPECT_EQ(by_list.root_node()->describe_condition(), "links to");
    // A query for a link target has no text form. It can be searched, but asking for its
    // description throws.
    EXPECT_THROW(by_list.get_description(), SerialisationError);
    try {
        by_link.get_description();
    }
    catch (const SerialisationError& e) {
        EXPECT_STREQ(e.what(), "Serialising a query which links to an object is currently unsupported.");
    }
    // Two targets: the row linking to the second comes first.
    Query two(*origin);
    two.links_to(0, Row(target.get(), 4));
    // The second target is put into the node directly. Row 2 links to it and stands before row 4,
    // which links to the first, so the order of the targets must not decide the result.
    static_cast<LinksToNode&>(*two.root_node()).m_target_rows.push_back(Row(target.get(), 2));
    EXPECT_EQ(two.find(), 2u);
    EXPECT_EQ(two.root_node()->find_first_local(3, 3), npos);

    // The target moves when a row before it goes; then it goes itself.
    target->remove(0);
    EXPECT_EQ(rows_of(by_link), (std::vector<size_t>{0, 3}));
    EXPECT_EQ(rows_of(by_list), (std::vector<size_t>{1, 4}));
    // This is the row the queries point at. With the target gone they match nothing, though other
    // links in origin remain.
    target->remove(2);
    EXPECT_EQ(by_link.count(), 0u);
    EXPECT_EQ(by_list.count(), 0u);
}

TEST(QueryEngine, ATargetRowOfAnotherTableMatchesNothing)
{
    Group g;
    TableRef target = g.add_table("target");
    TableRef other = g.add_table("other");
    TableRef origin = g.add_table("origin");
    target->add_column(type_Int, "v");
    other->add_column(type_Int, "v");
    target->add_empty_row(3);
    other->add_empty_row(10);
    origin->add_column_link(type_Link, "link", *target);
    origin->add_column_link(type_LinkList, "list", *target);
    origin->add_empty_row(2);
    origin->set_link(0, 0, 1);
    origin->get_linklist_mutable(1, 1)->add(1);
    for (size_t col : {0, 1}) {
        // Row 1 has the very index that origin links to, but in another table; row 7 is past the
        // end of the linked table. Neither may match, so the index alone is not enough.
        for (size_t row : {1, 7}) {
            Query q(*origin);
            q.links_to(col, Row(other.get(), row));
            EXPECT_EQ(q.count(), 0u);
            EXPECT_EQ(q.find(), npos);
        }
    }
}

// A node of its own, bound, initialised and gathered as a search does.
template <class Node, class Needle>
std::unique_ptr<ParentNode> ready_node(TableRef t, Needle needle, size_t col, std::unique_ptr<ParentNode> next = {})
{
    // The successor is attached before binding and init, so that both reach the whole chain.
    std::unique_ptr<ParentNode> node = std::make_unique<Node>(needle, col);
    if (next)
        node->add_child(std::move(next));
    node->set_table(t);
    node->init();
    node->gather_children();
    return node;
}

TEST(QueryEngine, LeafRunsLearnFromTheWholeLeafRange)
{
    Group g;
    TableRef t = g.add_table("t");
    t->add_column(type_Int, "c");
    t->add_column(type_Int, "source");
    t->add_empty_row(1000);
    // Three rows hold 5 and the rest 0, so greater-than 0 matches rows 10, 20 and 30.
    for (size_t r : {10, 20, 30})
        t->set_int(0, r, 5);
    SequentialGetter<IntegerColumn> source(static_cast<const IntegerColumn&>(t->get_column_base(1)));
    auto node = ready_node<IntegerNode<IntegerColumn, Greater>>(t, int64_t(0), 0);
    node->aggregate_local_prepare(action_Sum, type_Int, false);
    auto state = counting_state(npos);
    // The limit is met exactly: the run ends after the last match.
    EXPECT_EQ(node->aggregate_local(&state, 0, 1000, 3, &source), 31u);
    // 31 rows were covered, and the distance is that length over the matches plus one: 31 / (3 +
    // 1).
    EXPECT_DOUBLE_EQ(node->m_dD, 31 / 4.0);
    // A fourth match passes the limit inside the leaf: the run covers it all.
    t->set_int(0, 40, 5);
    node->init();
    node->aggregate_local_prepare(action_Sum, type_Int, false);
    EXPECT_EQ(node->aggregate_local(&state, 0, 1000, 3, &source), 1000u);
    // Now four matches were seen over the full range: 1000 / (4 + 1) = 200.
    EXPECT_DOUBLE_EQ(node->m_dD, 200.0);
    // No match, and an empty range.
    t->set_int(0, 10, 0);
    // Row 20 is outside the range and row 10 before it, so there is no match and the distance is 9
    // / (0 + 1).
    EXPECT_EQ(node->aggregate_local(&state, 11, 20, 3, &source), 20u);
    EXPECT_DOUBLE_EQ(node->m_dD, 9.0);
    EXPECT_EQ(node->aggregate_local(&state, 500, 500, 3, &source), 500u);
    EXPECT_EQ(node->m_dD, 0.0);

    // Alone and without a source the kernels count: the width of the leaf
    // (5 needs 4 bits) sets the cost, and the count arrives in the state.
    auto counting = counting_state(npos);
    node->aggregate_local_prepare(action_Count, type_Int, false);
    EXPECT_EQ(node->aggregate_local(&counting, 0, 1000, 64, nullptr), 1000u);
    // Rows 20, 30 and 40 are left, since row 10 was set back to 0.
    EXPECT_EQ(counting.m_state, 3);
    EXPECT_DOUBLE_EQ(node->m_dT, 4 / 64.0);
    // The state's limit stops the search.
    auto limited = counting_state(2);
    EXPECT_EQ(node->aggregate_local(&limited, 0, 1000, 64, nullptr), npos);
    EXPECT_EQ(limited.m_state, 2);
}

TEST(QueryEngine, LeafRunsLetTheRestOfTheChainConfirmEachCandidate)
{
    Group g;
    TableRef t = g.add_table("t");
    t->add_column(type_Int, "c");
    t->add_column(type_Int, "d");
    t->add_empty_row(100);
    for (size_t r = 0; r < 100; ++r) {
        t->set_int(0, r, int64_t(r % 4));
        t->set_int(1, r, int64_t(r % 3));
    }
    auto node = ready_node<IntegerNode<IntegerColumn, Greater>>(
        t, int64_t(1), 0, std::make_unique<IntegerNode<IntegerColumn, Equal>>(int64_t(0), 1));
    ParentNode* other = node->child(1);
    // Reset so that the count covers the coming run alone.
    other->m_probes = 0;
    node->aggregate_local_prepare(action_Count, type_Int, false);
    auto state = counting_state(npos);
    // The run's limit of 1000 exceeds the number of rows, so it cannot end the run early.
    EXPECT_EQ(node->aggregate_local(&state, 0, 100, 1000, nullptr), 100u);
    // 50 candidates (r % 4 in {2, 3}), each probed once; r % 12 in {3, 6}.
    EXPECT_EQ(other->m_probes, 50u);
    size_t want = 0;
    // Worked out from the remainders alone: 3, 15 and so on to 99 give 9 rows, 6, 18 and so on to
    // 90 give 8, 17 together.
    for (size_t r = 0; r < 100; ++r)
        want += (r % 4 > 1 && r % 3 == 0);
    EXPECT_EQ(size_t(state.m_state), want);
}

TEST(QueryEngine, LeafRunAggregatesEqualANaiveAggregate)
{
    std::mt19937_64 rng(test::random_seed());
    Group g;
    TableRef t = g.add_table("t");
    t->add_column(type_Int, "c");
    t->add_column(type_Int, "cn", true);
    t->add_column(type_Int, "i");
    t->add_column(type_Int, "n", true);
    t->add_column(type_Float, "f", true);
    t->add_column(type_Double, "d", true);
    t->add_column(type_Int, "k");
    const size_t rows = 3000;
    t->add_empty_row(rows);
    std::vector<int64_t> c(rows), i(rows), k(rows);
    std::vector<util::Optional<int64_t>> cn(rows), n(rows);
    std::vector<float> f(rows);
    std::vector<double> d(rows);
    for (size_t r = 0; r < rows; ++r) {
        // Values from -2 to 4. The needles tried below include -3 and 100, which lie outside, so
        // conditions that take all rows or none are covered as well.
        c[r] = int64_t(rng() % 7) - 2;
        t->set_int(0, r, c[r]);
        if (rng() % 4) {
            cn[r] = int64_t(rng() % 5);
            t->set_int(1, r, *cn[r]);
        }
        i[r] = int64_t(rng() % 2001) - 1000;
        t->set_int(2, r, i[r]);
        if (rng() % 4) {
            n[r] = int64_t(rng() % 100) - 50;
            t->set_int(3, r, *n[r]);
        }
        // Quarter steps are exact in binary. One value in five is null, which for floats is a
        // special NaN that is_null_float tells from the ordinary NaN put in next.
        f[r] = rng() % 5 ? float(int(rng() % 200) - 100) / 4 : null_float<float>();
        if (rng() % 50 == 0)
            f[r] = std::numeric_limits<float>::quiet_NaN();
        t->set_float(4, r, f[r]);
        d[r] = rng() % 5 ? double(int(rng() % 200) - 100) / 8 : null_float<double>();
        t->set_double(5, r, d[r]);
        k[r] = int64_t(rng() % 2);
        t->set_int(6, r, k[r]);
    }
    // cond and build must state the same condition, one over the plain vectors and one for the
    // query. The matches from cond then serve as the base for each aggregate computed below.
    auto run = [&](const std::function<bool(size_t)>& cond, const std::function<void(Query&)>& build, bool keyed) {
        std::vector<size_t> matches;
        for (size_t r = 0; r < rows; ++r) {
            if (cond(r) && (!keyed || k[r] == 1))
                matches.push_back(r);
        }
        Query q(*t);
        if (keyed)
            q.equal(6, int64_t(1));
        build(q);
        EXPECT_EQ(q.count(), matches.size());
        TableView view = q.find_all();
        std::vector<size_t> found;
        for (size_t p = 0; p < view.size(); ++p)
            found.push_back(view.get_source_ndx(p));
        EXPECT_EQ(found, matches);
        // Through the search loop, with each source.
        q.count(); // binds and initialises the tree
        ParentNode* root = q.root_node();
        // Computes sum, maximum and minimum naively over the matches, then has the query do the
        // same. value_of returns an optional, so plain and nullable sources share this code; a
        // null is left out of the count as well.
        auto int_aggregates = [&](auto& column, auto value_of, bool nullable) {
            using Col = std::decay_t<decltype(column)>;
            int64_t sum = 0, max = std::numeric_limits<int64_t>::min(), min = std::numeric_limits<int64_t>::max();
            size_t max_row = npos, min_row = npos, taken = 0;
            for (size_t r : matches) {
                auto v = value_of(r);
                if (!v)
                    continue;
                ++taken;
                sum += *v;
                // The comparison is strict, so the first of equal values keeps its row. The test
                // for npos accepts the very first value, even one equal to the starting limit.
                if (*v > max || max_row == npos) {
                    max = *v;
                    max_row = r;
                }
                if (*v < min || min_row == npos) {
                    min = *v;
                    min_row = r;
                }
            }
            for (Action a : {action_Sum, action_Max, action_Min}) {
                // A new getter and a new state for each action, so that nothing carries over from
                // the one before.
                SequentialGetter<Col> source(column);
                auto st = counting_state(npos);
                if (a == action_Max)
                    st.m_state = std::numeric_limits<int64_t>::min();
                if (a == action_Min)
                    st.m_state = std::numeric_limits<int64_t>::max();
                // An end of npos stands for the end of the table.
                q.aggregate_internal(a, type_Int, nullable, root, &st, 0, npos, &source);
                EXPECT_EQ(st.m_match_count, taken);
                if (a == action_Sum) {
                    EXPECT_EQ(st.m_state, sum);
                }
                // Without a value there is no row to compare, so just the match count is checked
                // in that case.
                if (a == action_Max && taken) {
                    EXPECT_EQ(st.m_state, max);
                    EXPECT_EQ(st.m_minmax_index, max_row);
                }
                if (a == action_Min && taken) {
                    EXPECT_EQ(st.m_state, min);
                    EXPECT_EQ(st.m_minmax_index, min_row);
                }
            }
        };
        int_aggregates(static_cast<const IntegerColumn&>(t->get_column_base(2)),
                       [&](size_t r) { return util::Optional<int64_t>(i[r]); }, false);
        int_aggregates(static_cast<const IntNullColumn&>(t->get_column_base(3)), [&](size_t r) { return n[r]; },
                       true);
        // The condition column itself as the source.
        int_aggregates(static_cast<const IntegerColumn&>(t->get_column_base(0)),
                       [&](size_t r) { return util::Optional<int64_t>(c[r]); }, false);
        auto float_aggregates = [&](auto& column, const auto& values, DataType type) {
            using T = std::decay_t<decltype(values[0])>;
            using Col = std::decay_t<decltype(column)>;
            double sum = 0;
            size_t taken = 0;
            T max = -std::numeric_limits<T>::infinity(), min = std::numeric_limits<T>::infinity();
            for (size_t r : matches) {
                // Nulls are skipped, but ordinary NaNs stay in: they count as taken and turn the
                // sum into NaN.
                if (is_null_float(values[r]))
                    continue;
                ++taken;
                sum += double(values[r]);
                // Written so that a NaN fails the comparison and leaves the extreme as it was.
                // Starting from the infinities also gives a defined result when nothing was taken.
                if (max < values[r])
                    max = values[r];
                if (min > values[r])
                    min = values[r];
            }
            SequentialGetter<Col> source(column);
            QueryState<double> s;
            s.m_limit = npos;
            q.aggregate_internal(action_Sum, type, true, root, &s, 0, npos, &source);
            EXPECT_EQ(s.m_match_count, taken);
            // NaN does not equal itself, so a NaN sum needs its own check.
            if (std::isnan(sum))
                EXPECT_TRUE(std::isnan(s.m_state));
            else
                EXPECT_DOUBLE_EQ(s.m_state, sum);
            QueryState<T> mx;
            mx.m_limit = npos;
            mx.m_state = -std::numeric_limits<T>::infinity();
            q.aggregate_internal(action_Max, type, true, root, &mx, 0, npos, &source);
            EXPECT_EQ(mx.m_state, max);
            QueryState<T> mn;
            mn.m_limit = npos;
            mn.m_state = std::numeric_limits<T>::infinity();
            q.aggregate_internal(action_Min, type, true, root, &mn, 0, npos, &source);
            EXPECT_EQ(mn.m_state, min);
        };
        float_aggregates(static_cast<const Column<float>&>(t->get_column_base(4)), f, type_Float);
        float_aggregates(static_cast<const Column<double>&>(t->get_column_base(5)), d, type_Double);
    };
    for (int64_t x : {int64_t(-3), int64_t(0), int64_t(2), int64_t(4), int64_t(100)}) {
        for (bool keyed : {false, true}) {
            SCOPED_TRACE(testing::Message() << "needle " << x << " keyed " << keyed);
            run([&](size_t r) { return c[r] != x; }, [&](Query& q) { q.not_equal(0, x); }, keyed);
            run([&](size_t r) { return c[r] > x; }, [&](Query& q) { q.greater(0, x); }, keyed);
            run([&](size_t r) { return c[r] < x; }, [&](Query& q) { q.less(0, x); }, keyed);
            // Of the conditions on the nullable column, not-equal takes the null rows, while
            // greater and less leave them out; the expected predicates spell this out.
            run([&](size_t r) { return !cn[r] || *cn[r] != x; }, [&](Query& q) { q.not_equal(1, x); }, keyed);
            run([&](size_t r) { return cn[r] && *cn[r] > x; }, [&](Query& q) { q.greater(1, x); }, keyed);
            run([&](size_t r) { return cn[r] && *cn[r] < x; }, [&](Query& q) { q.less(1, x); }, keyed);
        }
    }
}

// Every typed node: a copy and a hand-over find the same rows; a removed
// column fails the next search, even when a new column of the same kind
// takes its place (and perhaps its accessor's address).
TEST(QueryEngine, TypedNodesSurviveCopiesAndHandOverAndNoticeRemovedColumns)
{
    struct Case {
        DataType type;
        bool nullable;
        // fill writes column 1 of the given row, and build adds a condition on the column it is
        // handed. Column 0 holds r % 2 and serves as the partner in the column pair.
        std::function<void(Table&, size_t)> fill;
        std::function<void(Query&, size_t)> build;
    };
    const Case cases[] = {
        {type_Float, true, [](Table& t, size_t r) { t.set_float(1, r, float(r % 5)); },
         [](Query& q, size_t c) { q.greater(c, 2.0f); }},
        {type_Double, false, [](Table& t, size_t r) { t.set_double(1, r, double(r % 5)); },
         [](Query& q, size_t c) { q.less_equal(c, 1.0); }},
        {type_Timestamp, true, [](Table& t, size_t r) { t.set_timestamp(1, r, Timestamp(int64_t(r % 4), 0)); },
         [](Query& q, size_t c) { q.not_equal(c, Timestamp(1, 0)); }},
        {type_String, true, [](Table& t, size_t r) { t.set_string(1, r, r % 3 ? "ab" : (r % 2 ? "zXz" : StringData())); },
         [](Query& q, size_t c) { q.equal(c, "aB", false).Or().contains(c, "X"); }},
        {type_String, false, [](Table& t, size_t r) { t.set_string(1, r, r % 3 ? "x" : "y"); },
         [](Query& q, size_t c) { q.equal(c, "x").Or().equal(c, "z"); }},
        {type_Binary, true, [](Table& t, size_t r) { t.set_binary(1, r, BinaryData(r % 2 ? "q" : "", r % 2)); },
         [](Query& q, size_t c) { q.begins_with(c, BinaryData("q", 1)); }},
        {type_Int, false, [](Table& t, size_t r) { t.set_int(1, r, int64_t(r % 3)); },
         [](Query& q, size_t c) { q.compare_columns<IntegerColumn, Less>(0, c); }},
    };
    for (const Case& c : cases) {
        Group g;
        TableRef t = g.add_table("t");
        t->add_column(type_Int, "k");
        t->add_column(c.type, "v", c.nullable);
        t->add_empty_row(20);
        for (size_t r = 0; r < 20; ++r) {
            t->set_int(0, r, int64_t(r % 2));
            c.fill(*t, r);
        }
        Query q(*t);
        c.build(q, 1);
        size_t n = q.count();
        SCOPED_TRACE(q.get_description());
        // The condition must take some rows but not all; otherwise a copy that had lost it, or
        // found nothing, could still give the same count.
        EXPECT_GT(n, 0u);
        EXPECT_LT(n, 20u);
        Query copy(q);
        EXPECT_EQ(copy.count(), n);
        QueryHandoverPatch patch;
        // The hand-over has two steps: the constructor fills the patch along with the exported
        // query, and apply_patch then ties that query to a group, here the same one.
        Query exported(q, patch, PayloadMode::copy);
        exported.apply_patch(patch, g);
        EXPECT_EQ(exported.count(), n);
        t->remove_column(1);
        // Same position, type and name as before, so a check by index or name alone would accept
        // it.
        t->add_column(c.type, "v", c.nullable);
        // The original, the copy and the handed-over query were all bound to the removed column,
        // and each must notice by itself.
        for (Query* each : {&q, &copy, &exported}) {
            try {
                each->count();
                ADD_FAILURE() << "a removed column was searched";
            }
            catch (const LogicError& e) {
                EXPECT_EQ(e.kind(), LogicError::column_does_not_exist);
            }
        }
    }
}

} // namespace
} // namespace tessel
