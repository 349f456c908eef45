// Changes of a B+tree whose inner node, in the file, names a node past the
// file's committed part: in a write transaction that ref resolves into the
// transaction's own nodes (another table's leaf made by the same write), so
// every walk that changes the tree refuses it and the file stays as it was.
#include <tessel/array.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/table.hpp>

#include <gtest/gtest.h>

#include "support/file_bytes.hpp"
#include "support/session_support.hpp"
#include "support/temp_dir.hpp"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace tessel;

namespace {

constexpr size_t tree_rows = 2500; // three leaves below an inner root
constexpr size_t other_rows = 50;

// A file of two tables of one integer column: "t" with an inner root,
// "u" with a leaf root.
std::string make_file(const std::string& dir)
{
    std::string path = util::File::resolve("two-tables", dir);
    test::NoHistory repl(path);
    SharedGroup sg(repl, SessionOptions(Durability::NoSync));
    Group& g = sg.begin_write();
    TableRef t = g.add_table("t");
    t->add_column(type_Int, "v");
    t->add_empty_row(tree_rows);
    for (size_t i = 0; i < tree_rows; ++i)
        t->set_int(0, i, int64_t(i));
    TableRef u = g.add_table("u");
    u->add_column(type_Int, "v");
    u->add_empty_row(other_rows);
    for (size_t i = 0; i < other_rows; ++i)
        u->set_int(0, i, int64_t(1000 + i));
    sg.commit();
    return path;
}

// The bytes of a file, read by the node layout: the live top array, a
// table's column roots.
struct Image {
    std::string& b;
    uint64_t top() const
    {
        uint64_t ref;
        std::memcpy(&ref, b.data() + (b[23] & 1) * 8, 8);
        return ref;
    }
    uint64_t slot(uint64_t node, size_t k) const
    {
        return uint64_t(Array::get(b.data() + node, k));
    }
    size_t size(uint64_t node) const
    {
        return Array::get_size_from_header(b.data() + node);
    }
    uint64_t column_root(size_t table) const
    {
        uint64_t table_top = slot(slot(top(), 1), table);
        return slot(slot(table_top, 1), 0);
    }
    void set(uint64_t node, size_t k, uint64_t value)
    {
        size_t width = Array::get_width_from_header(b.data() + node) / 8;
        ASSERT_GE(width, 1u);
        ASSERT_LT(value, uint64_t(1) << (8 * width - 1));
        std::memcpy(&b[node + 8 + k * width], &value, width);
    }
};

struct TreeChange {
    const char* name;
    std::function<void(Group&)> change;
};

} // namespace

// The last child of t's root names the first block the write allocates,
// where u's leaf goes when u is changed first. Whatever walk of t's tree
// meets that child refuses, and the file keeps u's 50 rows.
TEST(BpTreeDamaged, AChangeWalkingToAChildPastTheFileIsRefused)
{
    test::TempDir dir;
    const std::string path = make_file(dir.path());
    std::string bytes = test::read_file_bytes(path);
    {
        Image img{bytes};
        uint64_t root = img.column_root(0);
        ASSERT_TRUE(Array::get_is_inner_bptree_node_from_header(bytes.data() + root));
        ASSERT_EQ(img.size(root), 5u); // offsets, three children, the count
        img.set(root, 3, bytes.size() + 8);
    }
    test::write_file_bytes(path, bytes);

    const std::vector<TreeChange> cases = {
        {"an append", [](Group& g) { g.get_table("t")->add_empty_row(); }},
        {"an insert into the last leaf", [](Group& g) { g.get_table("t")->insert_empty_row(tree_rows - 3); }},
        {"an erase in the last leaf", [](Group& g) { g.get_table("t")->remove(tree_rows - 3); }},
        {"a move of the last row over the first", [](Group& g) { g.get_table("t")->move_last_over(0); }},
        {"a set in the last leaf", [](Group& g) { g.get_table("t")->set_int(0, tree_rows - 3, 7); }},
        {"a clear", [](Group& g) { g.get_table("t")->clear(); }},
    };
    for (const TreeChange& c : cases) {
        SCOPED_TRACE(c.name);
        {
            test::NoHistory repl(path);
            SharedGroup sg(repl, SessionOptions(Durability::NoSync));
            Group& g = sg.begin_write();
            g.get_table("u")->set_int(0, 0, 42);
            bool refused = false;
            try {
                c.change(g);
            }
            catch (const InvalidDatabase&) {
                refused = true;
            }
            try {
                sg.commit();
            }
            catch (const InvalidDatabase&) {
                refused = true;
            }
            EXPECT_TRUE(refused);
        }
        EXPECT_TRUE(test::read_file_bytes(path) == bytes) << "the file changed";
        Group fresh(path);
        TableRef u = fresh.get_table("u");
        ASSERT_EQ(u->size(), other_rows);
        EXPECT_EQ(u->get_int(0, 0), 1000);
        EXPECT_FALSE(fresh.met_damage());
        test::write_file_bytes(path, bytes);
    }
}
