#include <tessel/query.hpp>

#include <gtest/gtest.h>

#include <tessel/group.hpp>
#include <tessel/table.hpp>

namespace tessel {
namespace {

TEST(Query, Smoke)
{
    Group g;
    TableRef t = g.add_table("t");
    t->add_column(type_Int, "a");
    t->add_column(type_Int, "b", true);
    t->add_empty_row(3000);
    for (size_t i = 0; i < 3000; ++i) {
        t->set_int(0, i, int64_t(i % 7));
        if (i % 3)
            t->set_int(1, i, int64_t(i % 5));
    }
    Query q(*t);
    q.equal(0, int64_t(3));
    EXPECT_EQ(q.count(), 3000u / 7 + (3000 % 7 > 3));
    EXPECT_EQ(q.find(), 3u);
    EXPECT_EQ(q.get_description(), "a == 3");
    Query q2(*t);
    q2.equal(0, int64_t(3)).Or().equal(0, int64_t(4)).greater(1, int64_t(2));
    size_t n = 0;
    for (size_t i = 0; i < 3000; ++i) {
        int64_t a = int64_t(i % 7);
        bool bnull = i % 3 == 0;
        if (a == 3 || (a == 4 && !bnull && int64_t(i % 5) > 2))
            ++n;
    }
    EXPECT_EQ(q2.count(), n);
    EXPECT_EQ(q2.get_description(), "(a == 3 or a == 4 and b > 2)");
    Query q3(*t);
    q3.Not().equal(1, null());
    EXPECT_EQ(q3.count(), 2000u);
    EXPECT_EQ(q3.validate(), "");
}

} // namespace
} // namespace tessel
