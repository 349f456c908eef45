// Random queries over integer and boolean columns, plain, nullable and
// indexed, spread over several leaves, compared with a naive evaluation of
// the same condition tree: find, count and find_all over random ranges and
// limits, over the whole table and restricted to a link list or a view of it
// (in its order, with its repeats), for the query, its copy and its hand-over.
#include <tessel/query.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <tessel/group.hpp>
#include <tessel/link_view.hpp>
#include <tessel/sort_descriptor.hpp>
#include <tessel/table.hpp>
#include <tessel/table_view.hpp>

#include "support/random_seed.hpp"

namespace tessel {
namespace {

// Draws random condition trees and checks the queries they build against a model that is just
// vectors of optional integers. The builders of QueryModel recurse from expression through term to
// condition or equality_run. Each of them does two things in one call: it adds to the Query and
// returns a predicate with the same meaning. check_query then runs the Query and applies the
// predicate to the model's rows. Table and model must be changed in step, or the comparison says
// nothing.
constexpr int64_t int_min = std::numeric_limits<int64_t>::min();
constexpr int64_t int_max = std::numeric_limits<int64_t>::max();

// The values double as column indexes, so they must keep the order in which the test adds the
// columns. num_cols is the width of a model row.
enum Col : size_t { c_int, c_int_null, c_bool, c_bool_null, c_indexed, c_indexed_null, num_cols };

bool is_nullable(size_t col)
{
    return col == c_int_null || col == c_bool_null || col == c_indexed_null;
}

bool is_bool(size_t col)
{
    return col == c_bool || col == c_bool_null;
}

using Cell = std::optional<int64_t>;
using Rows = std::vector<std::vector<Cell>>;
// Whether a row of the model matches.
using Predicate = std::function<bool(const std::vector<Cell>&)>;

class QueryModel {
public:
    explicit QueryModel(uint64_t seed)
        : m_random(seed)
    {
    }

    // Gives a value from 0 to n - 1. n must not be 0, since n - 1 would wrap round to the largest
    // size_t.
    size_t pick(size_t n)
    {
        return std::uniform_int_distribution<size_t>(0, n - 1)(m_random);
    }
    // pick(100) gives 0 to 99, so chance(20) holds for the 20 values 0 to 19.
    bool chance(int percent)
    {
        return int(pick(100)) < percent;
    }

    int64_t random_value(size_t col)
    {
        if (is_bool(col))
            return int64_t(pick(2));
        static const int64_t extremes[] = {int_min, int_min + 1, int_max - 1, int_max, 1000000, -70000};
        if (chance(3))
            return extremes[pick(6)];
        // Gives -3 to 5. The narrow range makes equal cells frequent, so that conditions match
        // often and AND chains do not come out empty too easily.
        return int64_t(pick(9)) - 3;
    }

    // A needle: mostly the values the cells hold, sometimes the limits.
    int64_t random_needle(size_t col)
    {
        static const int64_t limits[] = {int_min, int_min + 1, int_max - 1, int_max};
        if (chance(10))
            return limits[pick(4)];
        // Gives -1 to 2, so a boolean column is also compared with integers that none of its cells
        // can hold.
        if (is_bool(col))
            return int64_t(pick(4)) - 1;
        // Gives -4 to 6, one step past the usual cell values -3 to 5 at either end.
        return int64_t(pick(11)) - 4;
    }

    // Inserts rows at random places, so that leaves split at many points.
    void fill(Table& table, Rows& rows, size_t num_rows)
    {
        while (rows.size() < num_rows) {
            size_t at = pick(rows.size() + 1);
            // A block has 1 to 20 rows, or 1 to 400 about one time in five, cut to what is still
            // missing so that the loop ends exactly at num_rows.
            size_t n = std::min<size_t>(num_rows - rows.size(), 1 + pick(chance(20) ? 400 : 20));
            table.insert_empty_rows(at, n);
            std::vector<Cell> fresh(num_cols);
            // The model starts from what a new empty row holds in the table: null in a nullable
            // column, 0 or false in the others.
            for (size_t c = 0; c < num_cols; ++c)
                fresh[c] = is_nullable(c) ? Cell() : Cell(0);
            rows.insert(rows.begin() + std::ptrdiff_t(at), n, fresh);
            for (size_t i = at; i < at + n; ++i) {
                for (size_t c = 0; c < num_cols; ++c) {
                    // Leaves about a quarter of the nullable cells null, in the table and the
                    // model alike.
                    if (is_nullable(c) && chance(25))
                        continue;
                    int64_t v = random_value(c);
                    if (is_bool(c))
                        table.set_bool(c, i, v != 0);
                    else
                        table.set_int(c, i, v);
                    rows[i][c] = v;
                }
            }
        }
    }

    // One condition of the builders, with its meaning.
    Predicate condition(Query& q)
    {
        size_t col = pick(num_cols);
        int64_t x = random_needle(col);
        bool nullable = is_nullable(col);
        // A nullable column has a seventh choice, the comparison with null in the default branch.
        switch (pick(nullable ? 7 : 6)) {
            case 0:
                // A needle of 0 or 1 goes through the bool overload; -1, 2 and the int64_t limits
                // go to a boolean column through the integer one.
                if (is_bool(col) && x >= 0 && x <= 1)
                    q.equal(col, x != 0);
                else
                    q.equal(col, x);
                // Captures by value, because col and x are gone by the time the predicate runs.
                return [=](const std::vector<Cell>& r) { return r[col] && *r[col] == x; };
            case 1:
                q.not_equal(col, x);
                // A null cell differs from any integer, so it matches here, while the ordered
                // comparisons below leave it out.
                return [=](const std::vector<Cell>& r) { return !r[col] || *r[col] != x; };
            case 2:
                q.greater(col, x);
                return [=](const std::vector<Cell>& r) { return r[col] && *r[col] > x; };
            case 3:
                q.greater_equal(col, x);
                return [=](const std::vector<Cell>& r) { return r[col] && *r[col] >= x; };
            case 4:
                q.less(col, x);
                return [=](const std::vector<Cell>& r) { return r[col] && *r[col] < x; };
            case 5:
                q.less_equal(col, x);
                return [=](const std::vector<Cell>& r) { return r[col] && *r[col] <= x; };
            default:
                q.equal(col, null());
                return [=](const std::vector<Cell>& r) { return !r[col]; };
        }
    }

    // Alternatives of one column compared for equality, to be merged into a
    // needle set: a few, or more than the linear walk takes.
    Predicate equality_run(Query& q)
    {
        size_t col = pick(2) ? c_int : c_int_null;
        // Either 22 to 27 needles or 2 to 5.
        size_t n = chance(30) ? 22 + pick(6) : 2 + pick(4);
        std::vector<Cell> needles;
        for (size_t i = 0; i < n; ++i) {
            if (i)
                q.Or();
            if (col == c_int_null && chance(15)) {
                q.equal(col, null());
                needles.push_back(Cell());
            }
            else {
                // Half of these draws spread over -20 to 19, which makes a long run hold more
                // distinct values; repeats remain possible.
                int64_t x = chance(50) ? random_needle(col) : int64_t(pick(40)) - 20;
                q.equal(col, x);
                needles.push_back(x);
            }
        }
        return [=](const std::vector<Cell>& r) {
            for (const Cell& needle : needles) {
                // Two empty cells compare equal and an empty one differs from any number, so a
                // null needle matches just the null cells.
                if (needle == r[col])
                    return true;
            }
            return false;
        };
    }

    // Adds one operand of an AND chain. depth falls by one with each Not or nested expression, and
    // at 0 a plain condition is the one choice left, which ends the recursion.
    Predicate term(Query& q, int depth)
    {
        switch (depth > 0 ? pick(6) : 0) {
            case 1: {
                // Not takes the next term alone, so exactly one term is built after it; that term
                // may itself be a Not or a group.
                q.Not();
                Predicate inner = term(q, depth - 1);
                return [=](const std::vector<Cell>& r) { return !inner(r); };
            }
            case 2:
            case 3: {
                q.group();
                Predicate inner = expression(q, depth - 1);
                q.end_group();
                return inner;
            }
            case 4:
                // Without the group, the Or calls of the run would split the AND chain around it.
                q.group();
                {
                    Predicate inner = equality_run(q);
                    q.end_group();
                    return inner;
                }
            default:
                return condition(q);
        }
    }

    // Alternatives of AND chains: Or binds looser than AND.
    Predicate expression(Query& q, int depth)
    {
        size_t num_alternatives = chance(50) ? 1 : 2 + pick(3);
        std::vector<std::vector<Predicate>> alternatives;
        for (size_t a = 0; a < num_alternatives; ++a) {
            if (a)
                q.Or();
            alternatives.emplace_back();
            size_t num_terms = 1 + pick(3);
            // The term goes into the query and its predicate into the chain in the same order.
            // Terms t1 and t2, an Or, then t3 mean (t1 and t2) or t3.
            for (size_t t = 0; t < num_terms; ++t)
                alternatives.back().push_back(term(q, depth));
        }
        return [=](const std::vector<Cell>& r) {
            for (const auto& chain : alternatives) {
                bool all = true;
                for (const auto& p : chain)
                    all = all && p(r);
                if (all)
                    return true;
            }
            return false;
        };
    }

    // Data, trees and ranges share this generator, so one extra draw shifts everything after it: a
    // seed repeats a run only while the order of calls stays the same.
    std::mt19937_64 m_random;
};

// The rows a query should give: the candidates in order, kept when in
// [start, end) and matching, at most limit of them.
std::vector<size_t> expected_rows(const Rows& rows, const Predicate& p, const std::vector<size_t>& candidates,
                                  size_t start, size_t end, size_t limit)
{
    std::vector<size_t> out;
    for (size_t r : candidates) {
        // Tested before the row is looked at, so a limit of 0 gives an empty result.
        if (out.size() >= limit)
            break;
        // start and end bound the row's index in the table, not its position among the candidates.
        if (r >= start && r < end && p(rows[r]))
            out.push_back(r);
    }
    return out;
}

// Translates positions in the view into table rows, keeping order and repeats, so that the result
// compares directly with expected_rows.
std::vector<size_t> found_rows(Query& q, size_t start, size_t end, size_t limit)
{
    TableView view = q.find_all(start, end, limit);
    std::vector<size_t> out;
    for (size_t i = 0; i < view.size(); ++i)
        out.push_back(view.get_source_ndx(i));
    return out;
}

// Compares the three searches with the model over four ranges. A null list stands for the whole
// table in row order. The return type is void because a failing ASSERT leaves the function with a
// plain return.
void check_query(QueryModel& m, Query& q, const Rows& rows, const Predicate& p,
                 const std::vector<size_t>* list, const std::string& what)
{
    SCOPED_TRACE(what);
    size_t num_rows = rows.size();
    std::vector<size_t> candidates;
    if (list) {
        candidates = *list;
    }
    else {
        for (size_t r = 0; r < num_rows; ++r)
            candidates.push_back(r);
    }
    for (int round = 0; round < 4; ++round) {
        // The first round takes the whole table without a limit. Later ones draw start from 0 to
        // num_rows and end from start to num_rows, so empty ranges occur too.
        size_t start = round == 0 ? 0 : m.pick(num_rows + 1);
        size_t end = round == 0 ? npos : start + m.pick(num_rows - start + 1);
        size_t limit = round == 0 || m.chance(50) ? npos : m.pick(12);
        size_t model_end = end == npos ? num_rows : end;
        std::vector<size_t> expected = expected_rows(rows, p, candidates, start, model_end, limit);
        SCOPED_TRACE(std::to_string(start) + " " + std::to_string(end) + " " + std::to_string(limit));
        ASSERT_EQ(found_rows(q, start, end, limit), expected);
        ASSERT_EQ(q.count(start, end, limit), expected.size());
        size_t first = npos;
        for (size_t r : candidates) {
            // find takes no end and no limit. It gives the first hit in candidate order, which
            // need not be the lowest row.
            if (r >= start && p(rows[r])) {
                first = r;
                break;
            }
        }
        ASSERT_EQ(q.find(start), first);
    }
}

// Runs at least six rounds and goes on until 1.5 seconds have passed, so the number of rounds
// depends on the machine.
TEST(QueryModel, RandomTreesGiveTheRowsOfANaiveEvaluation)
{
    uint64_t seed = test::random_seed();
    QueryModel m(seed);
    auto started = std::chrono::steady_clock::now();
    int rounds = 0;
    while (rounds < 6 || std::chrono::steady_clock::now() - started < std::chrono::milliseconds(1500)) {
        ++rounds;
        Group g;
        TableRef t = g.add_table("t");
        t->add_column(type_Int, "i");
        t->add_column(type_Int, "in", true);
        t->add_column(type_Bool, "b");
        t->add_column(type_Bool, "bn", true);
        t->add_column(type_Int, "x");
        t->add_column(type_Int, "xn", true);
        // The indexes exist before the rows do, so the insertions and assignments of fill have to
        // keep them up to date.
        t->add_search_index(c_indexed);
        t->add_search_index(c_indexed_null);
        TableRef origin = g.add_table("origin");
        origin->add_column_link(type_LinkList, "list", *t);
        origin->add_empty_row();

        Rows rows;
        // One table in five is small, 0 to 39 rows; the others have 900 to 2499.
        m.fill(*t, rows, m.chance(20) ? m.pick(40) : 900 + m.pick(1600));
        std::vector<size_t> list_rows;
        // An empty table leaves nothing to pick from, and pick(0) is not allowed.
        if (!rows.empty()) {
            LinkViewRef list = origin->get_linklist_mutable(0, 0);
            size_t n = m.pick(60);
            for (size_t i = 0; i < n; ++i) {
                size_t r = m.pick(rows.size());
                list->add(r);
                list_rows.push_back(r);
                if (m.chance(20)) {
                    list->add(r);
                    list_rows.push_back(r);
                }
            }
        }

        for (int k = 0; k < 6; ++k) {
            Query q(*t);
            Predicate p = m.expression(q, 3);
            // The builders close each group and put a condition after each Not and Or, so an error
            // text here is a failure.
            ASSERT_EQ(q.validate(), "");
            std::string text = q.get_description();
            SCOPED_TRACE(text);
            check_query(m, q, rows, p, nullptr, "query");
            Query copy(q);
            check_query(m, copy, rows, p, nullptr, "copy");
            QueryHandoverPatch patch;
            Query exported(q, patch, PayloadMode::copy);
            // The patch is applied to the group it came from, whose rows have not changed, so the
            // same predicate still holds.
            exported.apply_patch(patch, g);
            check_query(m, exported, rows, p, nullptr, "handed over");

            if (!rows.empty()) {
                LinkViewRef list = origin->get_linklist_mutable(0, 0);
                Query restricted(*t, list);
                Predicate p2 = m.expression(restricted, 2);
                check_query(m, restricted, rows, p2, &list_rows, "link list");

                // A view of the list, maybe sorted: its order, its repeats.
                TableView list_view(t.get(), list);
                list_view.sync_if_needed();
                if (m.chance(50)) {
                    ViewDescriptorChain sorted;
                    sorted.append_sort(SortDescriptor(*t, {{c_int}}, {m.chance(50)}));
                    list_view.apply_descriptors(sorted);
                }
                // The expected order is read from the view itself: the query over it is under test
                // here, not the sort.
                std::vector<size_t> view_order;
                for (size_t i = 0; i < list_view.size(); ++i)
                    view_order.push_back(list_view.get_source_ndx(i));
                Query over_view(*t, &list_view);
                Predicate p3 = m.expression(over_view, 2);
                check_query(m, over_view, rows, p3, &view_order, "view");
            }
        }
    }
}

} // namespace
} // namespace tessel
