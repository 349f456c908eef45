// What a commit knows of the children its written parents keep: a parent
// copied from a node this process's commits wrote keeps that node's
// children without a look at the free list, and a child freed while such a
// parent still names it is looked up again.

#include <gtest/gtest.h>
#include <tessel/array.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/group_writer.hpp>
#include <tessel/history.hpp>
#include <tessel/table.hpp>

#include "support/child_processes.hpp"
#include "support/file_bytes.hpp"
#include "support/raw_image.hpp"
#include "support/temp_dir.hpp"

#include <memory>
#include <string>

using namespace tessel;

namespace {

const size_t g_leaf = TESSEL_MAX_BPNODE_SIZE;

// The look-ups of the free list that a run of commits makes, each setting
// one integer of a table of rows integers, at rows spread over all its
// leaves: the first commits write each parent anew after a look at all
// its children; after them a commit looks up only the children it did not
// have from the parent's original.
TEST(GroupWriterKept, ACommitLooksUpNoChildItsParentHadFromACommitOfItsProcess)
{
    for (Durability durability : {Durability::NoSync, Durability::Full}) {
        SCOPED_TRACE(int(durability));
        test::TempDir dir;
        std::unique_ptr<Replication> repl = make_in_file_history(dir.path("db"));
        SharedGroup sg(*repl, SessionOptions(durability));
        const size_t rows = 200 * g_leaf;
        {
            TableRef t = sg.begin_write().add_table("t");
            t->add_column(type_Int, "n");
            t->add_empty_row(rows);
            sg.commit();
        }
        auto commit_at = [&](size_t row) {
            sg.begin_write().get_table("t")->set_int(0, row, int64_t(row) * 3);
            sg.commit();
        };
        // Every leaf once: the parent is written, and is the process's own.
        for (size_t leaf = 0; leaf < 200; ++leaf)
            commit_at(leaf * g_leaf + 7);
        const size_t met = GroupWriter::freed_children_met();
        const size_t before = GroupWriter::listed_lookups();
        for (size_t i = 0; i < 400; ++i)
            commit_at((i * 7919) % rows);
        // Without what the commits before knew, each commit would look up
        // the 199 leaves its parent keeps.
        EXPECT_LE(GroupWriter::listed_lookups() - before, 400u * 2) << "look-ups in 400 commits";
        EXPECT_EQ(GroupWriter::freed_children_met(), met);
        auto t = const_cast<Group&>(sg.begin_read()).get_table("t");
        for (size_t i = 0; i < 400; ++i) {
            size_t row = (i * 7919) % rows;
            ASSERT_EQ(t->get_int(0, row), int64_t(row) * 3);
        }
        sg.end_read();
    }
}

// The same of many tables, whose written parents the writer keeps apart
// from one another however many there are: after each table's parents are
// written once, a commit to any of them looks up no child its wide parents
// had (a parent of a few children is looked up whole each time).
TEST(GroupWriterKept, ManyTablesParentsAreKeptApart)
{
    test::TempDir dir;
    std::unique_ptr<Replication> repl = make_in_file_history(dir.path("db"));
    SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
    const size_t tables = 150;
    const size_t leaves = 8;
    {
        Group& g = sg.begin_write();
        for (size_t i = 0; i < tables; ++i) {
            TableRef t = g.add_table("t" + std::to_string(i));
            t->add_column(type_Int, "n");
            t->add_empty_row(leaves * g_leaf);
        }
        sg.commit();
    }
    auto commit_to = [&](size_t table, size_t row) {
        sg.begin_write().get_table("t" + std::to_string(table))->set_int(0, row, int64_t(row));
        sg.commit();
    };
    for (size_t i = 0; i < tables; ++i)
        commit_to(i, i);
    const size_t made = GroupWriter::listed_maps_made();
    const size_t before = GroupWriter::listed_lookups();
    for (size_t i = 0; i < tables; ++i)
        commit_to((i * 7) % tables, (i % leaves) * g_leaf + 3);
    // A wide parent forgotten has every child looked up again: the list of
    // the tables alone has 150, each column's root 8.
    EXPECT_LE(GroupWriter::listed_lookups() - before, tables * 4) << "look-ups in " << tables << " commits";
    EXPECT_EQ(GroupWriter::listed_maps_made(), made);
}

// The ref of node k of the node at ref, in the bytes of a file.
uint64_t child_of(const std::string& b, uint64_t ref, size_t k)
{
    return uint64_t(Array::get(b.data() + ref, k));
}

// A file of one table of ten full leaves of integers under one parent,
// whose second child is damaged to name the first leaf: two children of
// one parent name one node, whose values read for both.
void make_parent_naming_a_leaf_twice(const std::string& path)
{
    {
        std::unique_ptr<Replication> repl = make_in_file_history(path);
        SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
        TableRef t = sg.begin_write().add_table("t");
        t->add_column(type_Int, "n");
        t->add_empty_row(10 * g_leaf);
        for (size_t row = 0; row < 10 * g_leaf; ++row)
            t->set_int(0, row, int64_t(row % g_leaf) + 1000);
        sg.commit();
    }
    std::string b = test::read_file_bytes(path);
    uint64_t top = test::live_top_ref(b);
    uint64_t table = child_of(b, child_of(b, top, 1), 0);
    uint64_t parent = child_of(b, child_of(b, table, 1), 0);
    ASSERT_TRUE(Array::get_is_inner_bptree_node_from_header(b.data() + parent));
    ASSERT_EQ(Array::get_size_from_header(b.data() + parent), 12u) << "not ten leaves under one parent";
    size_t width = Array::get_width_from_header(b.data() + parent);
    ASSERT_GE(width, 8u);
    uint64_t first = child_of(b, parent, 1);
    for (size_t i = 0; i < width / 8; ++i)
        b[size_t(parent) + 8 + 2 * width / 8 + i] = char(first >> (8 * i));
    ASSERT_EQ(child_of(b, parent, 2), first);
    test::write_file_bytes(path, b);
}

// A commit changes a row of the first leaf: the leaf is copied and freed,
// while the parent it writes names it still, as its second child. The next
// commit, of a row of the third leaf, keeps that child, which the free list
// now lists: it is refused, and the file is left as it was, instead of
// taking the parent for one whose children are clear and writing over the
// leaf.
TEST(GroupWriterKept, ANodeTwoChildrenNameFreedThroughOneIsLookedUpWhereTheOtherKeepsIt)
{
    test::TempDir dir;
    const std::string path = dir.path("db");
    make_parent_naming_a_leaf_twice(path);
    if (HasFatalFailure())
        return;
    std::string outcome = test::in_fresh_process([&]() -> std::string {
        std::unique_ptr<Replication> repl = make_in_file_history(path);
        SharedGroup sg(*repl, SessionOptions(Durability::NoSync));
        auto set = [&](size_t row) {
            sg.begin_write().get_table("t")->set_int(0, row, -1);
            sg.commit();
        };
        try {
            set(5);
        }
        catch (const std::exception& e) {
            return std::string("the first commit: ") + e.what();
        }
        const std::string seen =
            GroupWriter::freed_children_met() == 1 ? "" : " (the freed leaf the parent names went unseen)";
        const std::string before = test::read_file_bytes(path);
        try {
            set(2 * g_leaf + 5);
        }
        catch (const InvalidDatabase& e) {
            if (std::string(e.message()).find("a free chunk over a node the commit keeps") == std::string::npos)
                return std::string("refused for another reason: ") + e.message();
            if (sg.get_transact_stage() == SharedGroup::transact_Writing)
                sg.rollback();
            return (test::read_file_bytes(path) == before ? "refused" : "refused, but the file changed") + seen;
        }
        return "the second commit went through" + seen;
    });
    EXPECT_EQ(outcome, "refused");
}

} // namespace
