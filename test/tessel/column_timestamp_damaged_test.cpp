// Timestamp columns read from a damaged file whose two halves of a row
// hold no timestamp together: the row is no null, so it reads as the zero
// time, marked, whether the column has nulls or not, and nothing that takes
// the value as a timestamp's ends the process.
#include <tessel/array.hpp>
#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/table.hpp>

#include <gtest/gtest.h>

#include "support/file_bytes.hpp"
#include "support/session_support.hpp"
#include "support/temp_dir.hpp"

#include <cstring>
#include <string>

using namespace tessel;

namespace {

constexpr size_t rows = 4;
constexpr size_t damaged_row = 1;

// A table of one timestamp column, rows of (5 s, 100 ns); row 1's
// nanoseconds then set to -1, which no timestamp of 5 s holds.
std::string make_damaged_file(const std::string& dir, bool nullable)
{
    std::string path = util::File::resolve(nullable ? "nullable" : "not-nullable", dir);
    {
        test::NoHistory repl(path);
        SharedGroup sg(repl, SessionOptions(Durability::NoSync));
        Group& g = sg.begin_write();
        TableRef t = g.add_table("t");
        t->add_column(type_Timestamp, "when", nullable);
        t->add_empty_row(rows);
        for (size_t i = 0; i < rows; ++i)
            t->set_timestamp(0, i, Timestamp(5, 100));
        sg.commit();
    }
    std::string b = test::read_file_bytes(path);
    auto slot = [&](uint64_t node, size_t k) { return uint64_t(Array::get(b.data() + node, k)); };
    uint64_t top;
    std::memcpy(&top, b.data() + (b[23] & 1) * 8, 8);
    uint64_t columns = slot(slot(slot(top, 1), 0), 1);
    uint64_t nanoseconds = slot(slot(columns, 0), 1);
    EXPECT_FALSE(Array::get_is_inner_bptree_node_from_header(b.data() + nanoseconds));
    EXPECT_EQ(Array::get_width_from_header(b.data() + nanoseconds), 8u);
    EXPECT_EQ(Array::get(b.data() + nanoseconds, damaged_row), 100);
    b[nanoseconds + 8 + damaged_row] = char(-1);
    test::write_file_bytes(path, b);
    return path;
}

// Every read of the damaged row that hands out the value, and the rows
// around it as stored.
void expect_zero_time_marked(Group& g)
{
    TableRef t = g.get_table("t");
    EXPECT_FALSE(t->is_null(0, damaged_row));
    Timestamp got = t->get_timestamp(0, damaged_row);
    ASSERT_FALSE(got.is_null());
    EXPECT_EQ(got.get_seconds(), 0);
    EXPECT_EQ(got.get_nanoseconds(), 0);
    EXPECT_TRUE(g.met_damage());
    EXPECT_EQ(t->get_timestamp(0, 0), Timestamp(5, 100));
    EXPECT_EQ(t->get_timestamp(0, rows - 1), Timestamp(5, 100));
}

} // namespace

TEST(TimestampColumnDamaged, HalvesThatDisagreeReadAsTheZeroTimeMarked)
{
    for (bool nullable : {true, false}) {
        SCOPED_TRACE(nullable ? "a column with nulls" : "a column without nulls");
        test::TempDir dir;
        const std::string path = make_damaged_file(dir.path(), nullable);
        {
            Group g(path);
            expect_zero_time_marked(g);
        }
        {
            test::NoHistory repl(path);
            SharedGroup sg(repl, SessionOptions(Durability::NoSync));
            Group& g = const_cast<Group&>(sg.begin_read());
            expect_zero_time_marked(g);
            sg.end_read();
        }
    }
}
