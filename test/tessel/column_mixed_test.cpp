// The mixed column of column_mixed.*: cell encodings, the string pool and its
// holes, row operations over pooled values.
#include <tessel/column_mixed.hpp>

#include <gtest/gtest.h>

#include <cstring>

#include <tessel/exceptions.hpp>

#include "support/frozen_alloc.hpp"

namespace tessel {
namespace {

// A table with one mixed column of n rows, on a counting allocator.
class MixedColumnTest : public ::testing::Test {
protected:
    void make(size_t n)
    {
        table = Table::create(alloc);
        table->add_column(type_Mixed, "m");
        table->add_empty_row(n);
    }
    MixedColumn& column()
    {
        return static_cast<MixedColumn&>(table->get_column_base(0));
    }
    size_t pool_size()
    {
        const BinaryColumn* pool = column().get_binary_pool();
        return pool ? pool->size() : npos;
    }
    // The pool's own accessor reads a hole as empty; a nullable one shows
    // the null stored.
    bool pool_entry_is_null(size_t i)
    {
        BinaryColumn pool(alloc, column().get_binary_pool()->get_ref(), true);
        return pool.get(i).is_null();
    }
    // The stored cell, to read an encoding.
    std::pair<int64_t, uint64_t> stored(size_t row)
    {
        return {column().get_types().get(row), uint64_t(column().get_data().get(row))};
    }
    ~MixedColumnTest() override
    {
        table.reset();
        EXPECT_EQ(alloc.alloc_count, alloc.frees);
    }

    test::FrozenAlloc alloc;
    TableRef table;
};

TEST_F(MixedColumnTest, NewRowsAreIntegerZero)
{
    make(3);
    EXPECT_EQ(column().get_root_array()->size(), 2u);
    for (size_t r = 0; r < 3; ++r) {
        EXPECT_EQ(column().get_type(r), type_Int);
        EXPECT_EQ(column().get_int(r), 0);
        EXPECT_EQ(stored(r), std::make_pair(int64_t(0), uint64_t(1)));
    }
    EXPECT_EQ(pool_size(), npos);
}

// A caller that read a cell's type from other bytes than the column's own
// (a damaged file's types node swapped with another) asks for a kind the
// cell does not hold: it reads that kind's zero or null, marked.
TEST_F(MixedColumnTest, ACellReadAsAKindItsTypeDoesNotNameReadsAsZeroAndMarks)
{
    make(1); // an integer 0
    struct Case {
        const char* kind;
        bool (*read_is_zero)(MixedColumn&);
    } cases[] = {
        {"bool", [](MixedColumn& c) { return !c.get_bool(0); }},
        {"float", [](MixedColumn& c) { return c.get_float(0) == 0; }},
        {"double", [](MixedColumn& c) { return c.get_double(0) == 0; }},
        {"old date", [](MixedColumn& c) { return c.get_olddatetime(0) == 0; }},
        {"string", [](MixedColumn& c) { return c.get_string(0).is_null(); }},
        {"binary", [](MixedColumn& c) { return c.get_binary(0).is_null(); }},
        {"timestamp", [](MixedColumn& c) { return c.get_timestamp(0).is_null(); }},
    };
    for (const Case& c : cases) {
        alloc.forget_damage();
        EXPECT_TRUE(c.read_is_zero(column())) << c.kind;
        EXPECT_TRUE(alloc.met_damage()) << c.kind;
    }
    alloc.forget_damage();
    table->set_string(0, 0, "s");
    EXPECT_EQ(column().get_int(0), 0);
    EXPECT_TRUE(alloc.met_damage());
    alloc.forget_damage();
    EXPECT_EQ(column().get_string(0), "s");
    EXPECT_FALSE(alloc.met_damage());
}

TEST_F(MixedColumnTest, StringsGoIntoThePoolAndLeaveHoles)
{
    make(4);
    table->set_string(0, 1, "one");
    EXPECT_EQ(column().get_root_array()->size(), 3u);
    EXPECT_EQ(pool_size(), 1u);
    table->set_string(0, 2, "two");
    table->set_string(0, 3, "three");
    EXPECT_EQ(pool_size(), 3u);
    EXPECT_EQ(stored(2), std::make_pair(int64_t(2), uint64_t(3)));
    // Overwriting a string reuses its entry.
    table->set_string(0, 1, "uno");
    EXPECT_EQ(pool_size(), 3u);
    EXPECT_EQ(column().get_string(1), "uno");
    // Removing a row whose entry is not the last leaves a hole; the last
    // entry goes.
    table->remove(1);
    EXPECT_EQ(pool_size(), 3u);
    EXPECT_TRUE(pool_entry_is_null(0));
    table->remove(2);
    EXPECT_EQ(pool_size(), 2u);
    EXPECT_EQ(column().get_string(1), "two");
    table->clear();
    EXPECT_EQ(pool_size(), 0u);
    EXPECT_EQ(table->size(), 0u);
}

TEST_F(MixedColumnTest, ErasingRowsFromTheEndShrinksThePoolByAsMany)
{
    make(5);
    for (size_t r = 0; r < 5; ++r)
        table->set_string(0, r, std::string(r + 1, 'x'));
    auto& mixed = column();
    mixed.erase_rows(2, 3, 5, false);
    // The rows' entries were the pool's last ones, cleared last first.
    EXPECT_EQ(pool_size(), 2u);
    EXPECT_EQ(mixed.size(), 2u);
    EXPECT_EQ(mixed.get_string(1), "xx");
    // Keep the table's row count in step with the column.
    table->refresh_column_accessors(0);
}

TEST_F(MixedColumnTest, RowOperationsCarryPooledValues)
{
    make(4);
    table->set_string(0, 0, "a");
    table->set_string(0, 3, "d");
    table->swap_rows(0, 2);
    EXPECT_EQ(column().get_type(0), type_Int);
    EXPECT_EQ(column().get_string(2), "a");
    table->move_row(3, 0);
    EXPECT_EQ(column().get_string(0), "d");
    EXPECT_EQ(column().get_string(3), "a");
    table->insert_empty_row(1);
    EXPECT_EQ(column().get_type(1), type_Int);
    table->move_last_over(0);
    EXPECT_EQ(column().get_string(0), "a");
    EXPECT_EQ(table->size(), 4u);
}

TEST_F(MixedColumnTest, MixedColumnsAreNotNullableAndHaveNoIndex)
{
    make(1);
    EXPECT_FALSE(column().is_nullable());
    EXPECT_FALSE(table->is_nullable(0));
    EXPECT_THROW(column().set_null(0), LogicError);
    EXPECT_FALSE(column().has_search_index());
}

} // namespace
} // namespace tessel
