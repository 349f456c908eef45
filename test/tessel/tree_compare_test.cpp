// The advance's compare of a table it holds with the nodes a new snapshot
// has for it: the same elements at other refs read as the same, any
// difference as one, and a compare stops within its budget of nodes,
// however large the trees.

#include <gtest/gtest.h>
#include <tessel/array.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/history.hpp>
#include <tessel/table.hpp>
#include <tessel/tree_compare.hpp>

#include "support/temp_dir.hpp"

#include <memory>
#include <string>

using namespace tessel;

namespace {

const size_t g_leaf = TESSEL_MAX_BPNODE_SIZE;

// A file of one table whose two integer columns hold the same values, in
// leaves trees apart, but for the last row of the second when differ.
void make_twin_columns(const std::string& path, size_t leaves, bool differ)
{
    std::unique_ptr<Replication> repl = make_in_file_history(path);
    SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
    TableRef t = sg.begin_write().add_table("t");
    t->add_column(type_Int, "a");
    t->add_column(type_Int, "b");
    const size_t rows = leaves * g_leaf;
    t->add_empty_row(rows);
    for (size_t row = 0; row < rows; ++row) {
        t->set_int(0, row, int64_t(row * 7));
        t->set_int(1, row, int64_t(row * 7) + (differ && row + 1 == rows ? 1 : 0));
    }
    sg.commit();
}

TEST(TreeCompare, ReadsAtMostItsBudgetOfNodes)
{
    using _impl::TreesCompared;
    struct Case {
        const char* what;
        size_t leaves;
        bool differ;
        bool same_ref;
        size_t budget;
        TreesCompared outcome;
        // Pairs of nodes read: the root and each leaf, or the budget.
        size_t nodes;
    };
    const size_t most = _impl::max_compared_nodes;
    const Case cases[] = {
        {"equal trees within the budget", 20, false, false, most, TreesCompared::same, 21},
        {"a difference in the last leaf", 20, true, false, most, TreesCompared::differ, 21},
        {"a tree past the budget", 300, false, false, most, TreesCompared::over_budget, most},
        {"a difference past the budget", 300, true, false, most, TreesCompared::over_budget, most},
        {"the same ref", 300, false, true, most, TreesCompared::same, 0},
        {"a budget for the whole tree", 300, true, false, 1000, TreesCompared::differ, 301},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const std::string path = dir.path("db");
        make_twin_columns(path, c.leaves, c.differ);
        Group g(path);
        const SlabAlloc& alloc = g.get_alloc();
        Array top(g.get_alloc());
        top.init_from_ref(g.get_top_ref());
        Array tables(g.get_alloc());
        tables.init_from_ref(top.get_as_ref(1).unchecked());
        Array table(g.get_alloc());
        table.init_from_ref(tables.get_as_ref(0).unchecked());
        Array columns(g.get_alloc());
        columns.init_from_ref(table.get_as_ref(1).unchecked());
        ref_type a = columns.get_as_ref(0).unchecked();
        ref_type b = c.same_ref ? a : columns.get_as_ref(1).unchecked();
        ASSERT_TRUE(Array::get_is_inner_bptree_node_from_header(alloc.translate(a)));
        ASSERT_NE(a, columns.get_as_ref(1).unchecked());
        size_t budget = c.budget;
        const size_t before = _impl::trees_nodes_compared();
        EXPECT_EQ(int(_impl::compare_trees(alloc, a, b, budget)), int(c.outcome));
        EXPECT_EQ(_impl::trees_nodes_compared() - before, c.nodes);
        EXPECT_EQ(budget, c.budget - c.nodes);
    }
}

} // namespace
