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

#include "support/temp_dir.hpp"
TEST(Group, SmokeWrite)
{
    test::TempDir dir;
    {
        Group g;
        TableRef a = g.add_table("a");
        a->add_column(type_Int, "x");
        a->add_column(type_String, "s");
        a->add_empty_row(3);
        a->set_int(0, 2, 7);
        a->set_string(1, 1, "hello");
        a->add_search_index(1);
        g.write_to_path(dir.path("x.tessel"));
    }
    Group g(dir.path("x.tessel"));
    TableRef a = g.get_table("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->get_int(0, 2), 7);
    EXPECT_EQ(a->get_string(1, 1), "hello");
    EXPECT_TRUE(a->has_search_index(1));
}
