// Subtable columns of column_table.*: the cache of subtable accessors, its
// adjustments, the owner's count and the locked release.
#include <tessel/column_table.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <tessel/descriptor.hpp>

namespace tessel {
namespace {

// A table with one subtable column of n rows, each subtable holding one row
// with its row number.
TableRef table_of_subtables(size_t n)
{
    TableRef table = Table::create();
    DescriptorRef sub;
    // Hands back the descriptor of the subtables' shared columns. "x" is added through it before
    // there are rows, so each subtable has the column.
    table->add_column(type_Table, "t", false, &sub);
    sub->add_column(type_Int, "x");
    table->add_empty_row(n);
    for (size_t r = 0; r < n; ++r) {
        // The reference is dropped at the end of each turn, so the table comes back with no
        // subtable accessor cached.
        TableRef s = table->get_subtable(0, r);
        s->add_empty_row();
        s->set_int(0, 0, int64_t(r));
    }
    return table;
}

SubtableColumn& column_of(Table& table)
{
    // The cast is unchecked and holds only for tables whose column 0 is a subtable column, as the
    // helper above builds them.
    return static_cast<SubtableColumn&>(table.get_column_base(0));
}

TEST(SubtableColumn, AccessorAdjustmentsRenumberTheCache)
{
    TableRef table = table_of_subtables(6);
    SubtableColumn& column = column_of(*table);
    // Holding a reference to each accessor keeps it in the cache; otherwise there would be nothing
    // to renumber.
    std::vector<TableRef> subs;
    for (size_t r = 0; r < 6; ++r)
        subs.push_back(table->get_subtable(0, r));
    // For each held accessor, gives the number stored in its subtable if the cache still has it
    // under some row, else -1. The cell is read only in the first case, since a dropped accessor
    // is detached.
    auto rows = [&] {
        std::vector<int64_t> v;
        for (const TableRef& s : subs) {
            TableRef cached;
            for (size_t r = 0; r < table->size(); ++r) {
                if (table->get_subtable_accessor(0, r) == s)
                    cached = s;
            }
            v.push_back(cached ? int64_t(s->get_int(0, 0)) : -1);
        }
        return v;
    };
    // The replayed adjustments move cache entries without touching cells.
    column.adjust_acc_move_row(1, 4);
    EXPECT_EQ(table->get_subtable_accessor(0, 4), subs[1]);
    EXPECT_EQ(table->get_subtable_accessor(0, 1), subs[2]);
    column.adjust_acc_move_row(4, 1);
    column.adjust_acc_swap_rows(0, 5);
    EXPECT_EQ(table->get_subtable_accessor(0, 5), subs[0]);
    column.adjust_acc_swap_rows(0, 5);
    // Detaches the accessor of row 2 and moves the later ones down. The insertion that follows
    // moves them back up and leaves row 2 without an entry.
    column.adjust_acc_erase_row(2);
    EXPECT_FALSE(subs[2]->is_attached());
    EXPECT_EQ(table->get_subtable_accessor(0, 2), subs[3]);
    column.adjust_acc_insert_rows(2, 1);
    EXPECT_EQ(table->get_subtable_accessor(0, 3), subs[3]);
    // The entry of row 5 takes the place of that of row 0, which is detached.
    column.adjust_acc_move_over(5, 0);
    EXPECT_FALSE(subs[0]->is_attached());
    EXPECT_EQ(table->get_subtable_accessor(0, 0), subs[5]);
    EXPECT_EQ(rows(), (std::vector<int64_t>{-1, 1, -1, 3, 4, 5}));
    column.adjust_acc_clear();
    EXPECT_EQ(column.num_cached_subtable_accessors(), 0u);
    for (const TableRef& s : subs)
        EXPECT_FALSE(s->is_attached());
}

TEST(SubtableColumn, CacheHoldsTheOwnerOnceWhileNotEmpty)
{
    // A plain pointer that holds no count, so it cannot be what keeps the table alive after the
    // block.
    Table* owner;
    TableRef a, b;
    {
        TableRef table = table_of_subtables(2);
        owner = table.get();
        a = table->get_subtable(0, 0);
        b = table->get_subtable(0, 1);
    }
    // Only the column's count keeps the owner; both subtables reach it.
    EXPECT_EQ(a->get_parent_table_ptr(), owner);
    // The cache still has an entry for b, so this release must not give up the column's hold on
    // the owner.
    a.reset();
    EXPECT_EQ(b->get_parent_table_ptr(), owner);
    EXPECT_EQ(owner->get_subtable_size(0, 0), 1u);
    // The last release takes the owner along (no leak under the sanitizer).
    b.reset();
}

TEST(SubtableColumn, SizeWithoutAnAccessorAndFreeingCells)
{
    TableRef table = table_of_subtables(3);
    SubtableColumn& column = column_of(*table);
    EXPECT_EQ(column.get_subtable_size(1), 1u);
    // The size was read from the cell itself; no accessor was made for it.
    EXPECT_EQ(column.num_cached_subtable_accessors(), 0u);
    TableRef held = table->get_subtable(0, 1);
    column.set_null(1);
    EXPECT_EQ(column.get_subtable_size(1), 0u);
    // Freeing the cell leaves the held accessor usable but with no storage behind it. Adding rows
    // through it, below, makes new storage that the column then sees.
    EXPECT_TRUE(held->is_degenerate());
    held->add_empty_row(2);
    EXPECT_EQ(column.get_subtable_size(1), 2u);
}

TEST(SubtableColumn, ConcurrentReleaseAndLookupNeverUseADeletedAccessor)
{
    TableRef table = table_of_subtables(1);
    std::atomic<bool> go{false};
    auto worker = [&] {
        // Both threads spin here until they are released together, so that their loops overlap.
        while (!go.load())
            ;
        for (int i = 0; i < 20000; ++i) {
            // The reference is dropped every turn, so one thread's last release can meet the
            // other's lookup of the same cached accessor.
            TableRef s = table->get_subtable(0, 0);
            ASSERT_TRUE(s->is_attached());
        }
    };
    std::thread t1(worker), t2(worker);
    go = true;
    t1.join();
    t2.join();
    // Read only after both joins, when no thread still holds a reference.
    EXPECT_EQ(column_of(*table).num_cached_subtable_accessors(), 0u);
}

TEST(SubtableColumn, ParentInterfaceAnswers)
{
    TableRef table = Table::create();
    table->add_column(type_Int, "i");
    DescriptorRef sub;
    table->add_column(type_Table, "t", false, &sub);
    table->add_empty_row(2);
    SubtableColumn& column = static_cast<SubtableColumn&>(table->get_column_base(1));
    // Starts as npos so that the check for 1 shows that owning_table() wrote it.
    size_t col_ndx = npos;
    EXPECT_EQ(column.owning_table(&col_ndx), table.get());
    EXPECT_EQ(col_ndx, 1u);
    // The table was created on its own, so there is no group to name.
    EXPECT_EQ(column.owning_group(), nullptr);
    EXPECT_EQ(column.child_table_name(0), "");
    EXPECT_EQ(column.shared_subtable_spec(), sub->get_spec());
    EXPECT_NE(column.accessor_lock(), nullptr);
    // The rows were added but their subtables never touched, so the cells are still null.
    EXPECT_TRUE(column.is_null(0));
    EXPECT_FALSE(column.supports_search_index());
}

} // namespace
} // namespace tessel
