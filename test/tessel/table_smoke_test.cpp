/*
 * One table goes through a chain of edits in which each step builds on the state left by the one
 * before: row 0 is removed so later rows move down, and a subtable held through its accessor gains
 * a column from its descriptor.
 */
#include <gtest/gtest.h>
#include <tessel/table.hpp>
#include <tessel/descriptor.hpp>
#include <tessel/row.hpp>
#include <tessel/exceptions.hpp>

using namespace tessel;

TEST(TableSmoke, Basic)
{
    TableRef t = Table::create();
    t->add_column(type_Int, "a");
    t->add_column(type_Int, "b", true);
    t->add_column(type_Bool, "c");
    DescriptorRef sub;
    t->add_column(type_Table, "d", false, &sub);
    sub->add_column(type_Int, "x");
    t->add_empty_row(3);
    t->set_int(0, 1, 42);
    EXPECT_EQ(t->get_int(0, 1), 42);
    EXPECT_FALSE(t->get<util::Optional<int64_t>>(1, 1));
    t->set_int(1, 2, 7);
    EXPECT_EQ(*t->get<util::Optional<int64_t>>(1, 2), 7);
    Row r(t.get(), 2);
    t->remove(0);
    EXPECT_EQ(r.get_index(), 1u);
    TableRef s = t->get_subtable(3, 0);
    EXPECT_TRUE(s->is_degenerate());
    s->add_empty_row(2);
    s->set_int(0, 1, 5);
    EXPECT_EQ(t->get_subtable_size(3, 0), 2u);
    sub->add_column(type_Bool, "y");
    EXPECT_EQ(s->get_column_count(), 2u);
    EXPECT_EQ(s->get_int(0, 1), 5);
    t->insert_empty_row(0);
    // The new row goes in above, so the subtable's parent row moves from 0 to 1.
    EXPECT_EQ(s->get_parent_row_index(), 1u);
    EXPECT_EQ(s->get_int(0, 1), 5);
    EXPECT_THROW(t->set_int(0, 10, 1), LogicError);
}
