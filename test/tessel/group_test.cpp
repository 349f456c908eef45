#include <gtest/gtest.h>

#include <tessel/group.hpp>
#include <tessel/exceptions.hpp>

using namespace tessel;

TEST(Group, Smoke)
{
    Group g;
    TableRef a = g.add_table("a");
    a->add_column(type_Int, "x");
    a->add_empty_row(3);
    a->set_int(0, 2, 7);
    TableRef b = g.insert_table(0, "b");
    EXPECT_EQ(g.size(), 2u);
    EXPECT_EQ(g.get_table_name(0), "b");
    EXPECT_EQ(g.get_table(1), a);
    EXPECT_EQ(a->get_int(0, 2), 7);
    EXPECT_EQ(g.get_table("a"), a);
    EXPECT_FALSE(g.get_table("zz"));
    g.rename_table(1, "c");
    EXPECT_EQ(g.find_table("c"), 1u);
    g.remove_table(0);
    EXPECT_FALSE(b->is_attached());
    EXPECT_EQ(g.get_table(0), a);
    EXPECT_EQ(a->get_int(0, 2), 7);
}
