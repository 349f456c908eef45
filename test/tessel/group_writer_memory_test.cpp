// What the commit writer keeps from one commit to the next, and when it
// forgets it: a parent a commit of this process wrote is trusted only as it
// was written, so that the disk changing it between two commits of one
// session is met as a changed free list is.

#include <gtest/gtest.h>
#include <tessel/array.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/group_writer.hpp>
#include <tessel/history.hpp>
#include <tessel/table.hpp>

#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

using namespace tessel;

// Named: a unity build puts this file beside others whose helpers have
// the same names.
namespace writer_memory {

const size_t g_leaf = TESSEL_MAX_BPNODE_SIZE;
const size_t g_leaves = 40;

uint64_t get_u64(const std::string& b, size_t at)
{
    uint64_t v;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}

int64_t element(const std::string& b, uint64_t node, size_t k)
{
    return Array::get(b.data() + node, k);
}

// Where the current snapshot of the file's bytes keeps the root of the
// first column of its first table, and its free list.
struct Places {
    uint64_t column_root = 0;
    uint64_t free_positions = 0;
    uint64_t free_lengths = 0;
};

Places places_of(const std::string& b)
{
    uint64_t top = get_u64(b, (b[23] & 1) * 8);
    uint64_t table = uint64_t(element(b, uint64_t(element(b, top, 1)), 0));
    Places p;
    p.column_root = uint64_t(element(b, uint64_t(element(b, table, 1)), 0));
    p.free_positions = uint64_t(element(b, top, 3));
    p.free_lengths = uint64_t(element(b, top, 4));
    return p;
}

// Writes element k of the node at ref in the file itself, at the node's
// width, as the disk would change it under a session that has it mapped.
void write_element(const std::string& path, const std::string& b, uint64_t node, size_t k, uint64_t value)
{
    size_t width = Array::get_width_from_header(b.data() + node);
    ASSERT_GE(width, 32u);
    ASSERT_LT(value, uint64_t(1) << (width - 1));
    char bytes[8];
    for (size_t i = 0; i < width / 8; ++i)
        bytes[i] = char(value >> (8 * i));
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ssize_t n = ::pwrite(fd, bytes, width / 8, off_t(node + 8 + k * width / 8));
    ::close(fd);
    ASSERT_EQ(n, ssize_t(width / 8));
}

// A session writes the parent of a table's leaves in two commits of its
// own; then the disk sets one child ref of that parent to a chunk the free
// list gives out, the list left as it was. The session's next commit,
// which copies the parent to change another leaf, is refused before a
// byte of it reaches the file: taken for the parent the session wrote, it
// would keep the damaged ref, and a later commit would fill that chunk
// with nodes of something else, which the parent would then name.
TEST(GroupWriterMemory, AParentTheDiskChangedBetweenCommitsOfOneSessionIsRefused)
{
    struct Case {
        Durability durability;
        // Where in the chunk the damaged ref points.
        uint64_t into_chunk;
    };
    const Case cases[] = {{Durability::NoSync, 0}, {Durability::Full, 0}, {Durability::NoSync, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "durability " << int(c.durability) << ", " << c.into_chunk
                                        << " bytes into the chunk");
        test::TempDir dir;
        const std::string path = dir.path("db");
        std::unique_ptr<Replication> repl = make_in_file_history(path);
        SharedGroup sg(*repl, SessionOptions(c.durability));
        {
            TableRef t = sg.begin_write().add_table("t");
            t->add_column(type_Int, "n");
            t->add_empty_row(g_leaves * g_leaf);
            for (size_t row = 0; row < g_leaves * g_leaf; ++row)
                t->set_int(0, row, int64_t(row));
            sg.commit();
        }
        auto set = [&](size_t row) {
            sg.begin_write().get_table("t")->set_int(0, row, -int64_t(row));
            sg.commit();
        };
        // The first writes the parent from the file's; the second from the
        // one the session wrote.
        set(3);
        set(g_leaf + 3);
        std::string b = test::read_file_bytes(path);
        Places p = places_of(b);
        ASSERT_TRUE(Array::get_is_inner_bptree_node_from_header(b.data() + p.column_root));
        ASSERT_EQ(Array::get_size_from_header(b.data() + p.column_root), g_leaves + 2);
        uint64_t chunk = 0;
        for (size_t i = 0; i < Array::get_size_from_header(b.data() + p.free_positions); ++i) {
            if (uint64_t(element(b, p.free_lengths, i)) > c.into_chunk) {
                chunk = uint64_t(element(b, p.free_positions, i));
                break;
            }
        }
        ASSERT_NE(chunk, 0u) << "no listed chunk to damage the parent with";
        // The leaf of rows 20 * g_leaf on.
        const size_t damaged = 21;
        write_element(path, b, p.column_root, damaged, chunk + c.into_chunk);
        if (HasFatalFailure())
            return;
        const std::string before = test::read_file_bytes(path);
        const size_t changed = GroupWriter::written_parents_changed();
        std::string outcome = "the commit went through";
        try {
            set(5 * g_leaf + 3);
        }
        catch (const InvalidDatabase& e) {
            outcome = std::string(e.message()).find("a free chunk over a node the commit keeps") != std::string::npos
                          ? "refused"
                          : std::string("refused for another reason: ") + e.message();
            if (sg.get_transact_stage() == SharedGroup::transact_Writing)
                sg.rollback();
        }
        EXPECT_EQ(outcome, "refused");
        EXPECT_EQ(GroupWriter::written_parents_changed() - changed, 1u);
        EXPECT_TRUE(test::read_file_bytes(path) == before) << "the refused commit changed the file";
    }
}

const char g_key[] = "1234567890123456789012345678901234567890123456789012345678901234";

// Healthy commits of one session find every parent it wrote as written,
// through staged nodes or an encrypted file's windows alike: a parent
// taken for changed would forget them all, and each commit would look up
// every child of the wide parents it writes.
TEST(GroupWriterMemory, ParentsOfHealthyCommitsReadAsWritten)
{
    for (const char* key : {static_cast<const char*>(nullptr), g_key}) {
        SCOPED_TRACE(key ? "encrypted" : "plain");
        test::TempDir dir;
        std::unique_ptr<Replication> repl = make_in_file_history(dir.path("db"));
        SharedGroup sg(*repl, SessionOptions(Durability::NoSync, key));
        {
            TableRef t = sg.begin_write().add_table("t");
            t->add_column(type_Int, "n");
            t->add_empty_row(g_leaves * g_leaf);
            sg.commit();
        }
        auto set = [&](size_t i) {
            sg.begin_write().get_table("t")->set_int(0, (i * 7919) % (g_leaves * g_leaf), int64_t(i));
            sg.commit();
        };
        // The first reads the list the file was made with, none of this
        // writer's.
        set(0);
        const size_t changed = GroupWriter::written_parents_changed();
        const size_t made = GroupWriter::listed_maps_made();
        for (size_t i = 1; i < 200; ++i)
            set(i);
        EXPECT_EQ(GroupWriter::written_parents_changed(), changed);
        EXPECT_EQ(GroupWriter::listed_maps_made(), made);
    }
}

} // namespace writer_memory
