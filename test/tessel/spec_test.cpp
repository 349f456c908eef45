// The column specification of spec.*: its stored arrays, subspec entries,
// enumeration keys and positions in the columns array.
#include <tessel/spec.hpp>

#include <gtest/gtest.h>

#include <tessel/column_string.hpp>

#include "support/frozen_alloc.hpp"

namespace tessel {
namespace {

// A spec on its own nodes, freed with the fixture; the allocator counts
// nodes so that a test can see that nothing is left behind.
class SpecTest : public ::testing::Test {
protected:
    // The new spec's ref goes into the holder first, because init_from_parent() reads it back
    // through the parent link. The link also lets a change that moves the top array reach
    // parent.ref, which top() and the destructor rely on.
    SpecTest()
        : spec(alloc)
    {
        parent.ref = Spec::create_empty_spec(alloc).get_ref();
        spec.set_parent(&parent, 0);
        spec.init_from_parent();
    }
    // Detaching comes first so that the accessor does not outlive the nodes it reads.
    // destroy_deep() then frees the whole tree below parent.ref. Equal counts mean that each node
    // a test allocated was either freed during the test or still reachable from that ref.
    ~SpecTest() override
    {
        spec.detach();
        Array::destroy_deep(parent.ref, alloc);
        EXPECT_EQ(alloc.alloc_count, alloc.frees);
    }

    // The top array as stored, with the spec's parent.
    std::unique_ptr<Array> top()
    {
        // Each call opens a new accessor on the current parent.ref, so a test calls top() again
        // after changing the spec. As the accessor has the parent set, add() on it also updates
        // parent.ref when the array moves.
        auto a = std::make_unique<Array>(alloc);
        a->set_parent(&parent, 0);
        a->init_from_ref(parent.ref);
        return a;
    }
    // The subspecs array (slot 3) as stored.
    std::vector<int64_t> subspec_entries()
    {
        auto t = top();
        std::vector<int64_t> entries;
        // A missing slot 3 and a slot 3 holding zero both give an empty vector. Tests that care
        // about the difference look at top() as well.
        if (t->size() < 4 || t->get(3) == 0)
            return entries;
        Array sub(alloc);
        sub.init_from_ref(t->get_as_ref(3).unchecked());
        for (size_t i = 0; i < sub.size(); ++i)
            entries.push_back(sub.get(i));
        return entries;
    }

    // Declaration order matters: spec is constructed from alloc and, members being destroyed in
    // reverse, goes away before alloc and parent do.
    test::FrozenAlloc alloc;
    test::RefHolder parent;
    Spec spec;
};

TEST_F(SpecTest, NewSpecHasThreeEmptySlots)
{
    auto t = top();
    ASSERT_EQ(t->size(), 3u);
    EXPECT_TRUE(t->has_refs());
    for (size_t i = 0; i < 3; ++i) {
        Array child(alloc);
        child.init_from_ref(t->get_as_ref(i).unchecked());
        EXPECT_EQ(child.size(), 0u) << i;
    }
    // Names are a short-string leaf: width type multiply.
    EXPECT_EQ(Array::get_wtype_from_header(alloc.translate(t->get_as_ref(1).unchecked())), Array::wtype_Multiply);
    EXPECT_EQ(spec.get_column_count(), 0u);
    EXPECT_EQ(spec.get_public_column_count(), 0u);
}

TEST_F(SpecTest, ColumnsKeepTypeNameAndAttributes)
{
    spec.insert_column(0, col_type_Int, "a", col_attr_Nullable);
    // Inserting at 0 again pushes "a" to position 1, so the final order is b, a, c.
    spec.insert_column(0, col_type_StringEnum, "b");
    spec.insert_column(2, col_type_Double, "c", col_attr_Indexed | 0x40);
    ASSERT_EQ(spec.get_column_count(), 3u);
    EXPECT_EQ(spec.get_column_name(0), "b");
    EXPECT_EQ(spec.get_column_type(0), col_type_StringEnum);
    // The public type hides the enumerated storage: StringEnum is reported as a plain string
    // column.
    EXPECT_EQ(spec.get_public_column_type(0), type_String);
    EXPECT_EQ(spec.get_column_attr(1), col_attr_Nullable);
    EXPECT_EQ(spec.get_column_attr(2), col_attr_Indexed | 0x40);
    EXPECT_EQ(spec.get_column_index("c"), 2u);
    EXPECT_EQ(spec.get_column_index("d"), npos);
    // Only columns owning subspec entries make slot 3.
    EXPECT_EQ(top()->size(), 3u);
    // The column is an Int, so the answer of has_strong_link_columns() follows the attribute and
    // not the column type. Setting col_attr_None afterwards has to clear it again.
    spec.set_column_attr(1, col_attr_StrongLinks);
    EXPECT_TRUE(spec.has_strong_link_columns());
    spec.set_column_attr(1, col_attr_None);
    EXPECT_FALSE(spec.has_strong_link_columns());
}

TEST_F(SpecTest, FirstEntryOwningColumnAppendsSlotThreeThatStays)
{
    spec.insert_column(0, col_type_Int, "i");
    spec.insert_column(1, col_type_Table, "t");
    EXPECT_EQ(top()->size(), 4u);
    EXPECT_EQ(subspec_entries().size(), 1u);
    spec.erase_column(1);
    // Slot 3 stays, holding an empty array.
    ASSERT_EQ(top()->size(), 4u);
    // subspec_entries() would also return nothing for a zero slot, so the slot itself is checked
    // to hold a ref.
    EXPECT_NE(top()->get(3), 0);
    EXPECT_TRUE(subspec_entries().empty());
}

TEST_F(SpecTest, SlotThreeHoldingZeroIsSetInPlace)
{
    // A 5-slot top from elsewhere, without subspecs but with enumeration
    // keys.
    auto t = top();
    // The zero fills slot 3, so that the keys added next land in slot 4.
    t->add(0);
    MemRef keys = Array::create_empty_array(Array::type_HasRefs, false, alloc);
    t->add(int64_t(keys.get_ref()));
    // The two slots were added without going through the spec, so it has to read the top array
    // again before it is used.
    spec.init_from_parent();
    spec.insert_column(0, col_type_Table, "t");
    // Appending or inserting a slot here would give size 6. The zero is replaced instead, and the
    // keys keep their place in slot 4.
    ASSERT_EQ(top()->size(), 5u);
    EXPECT_NE(top()->get(3), 0);
    EXPECT_EQ(top()->get_as_ref(4).unchecked(), keys.get_ref());
}

TEST_F(SpecTest, LinkBetweenSubtablesRenumbersCachedSubspecs)
{
    spec.insert_column(0, col_type_Table, "s1");
    spec.insert_column(1, col_type_Table, "s2");
    // The pointer is to an accessor cached by the spec, which the test keeps across the next
    // insertion in order to compare it later.
    Spec* s2 = spec.get_subspec(spec.subspec_position(1));
    s2->insert_column(0, col_type_Int, "inner");
    // A link column owns one subspec entry. Placed between the two tables it takes entry 1 and
    // moves that of s2 from 1 to 2.
    spec.insert_column(1, col_type_Link, "l");
    std::vector<int64_t> entries = subspec_entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1], 0); // the link's target, not set yet
    EXPECT_EQ(spec.subspec_position(2), 2u);
    // The cached accessor of s2 moved with its entry and still reads it.
    EXPECT_EQ(spec.get_subspec(2), s2);
    EXPECT_EQ(s2->get_ndx_in_parent(), 2u);
    EXPECT_EQ(ref_type(entries[2]), s2->get_ref());
    EXPECT_EQ(s2->get_column_name(0), "inner");
    spec.set_link_target_table_ndx(1, 4);
    // The target is stored tagged, as twice the index plus one: table 4 gives 2 * 4 + 1 = 9. An
    // unset target stays a plain 0.
    EXPECT_EQ(subspec_entries()[1], 9);
    EXPECT_EQ(spec.get_link_target_table_ndx(1), 4u);
}

TEST_F(SpecTest, BacklinkColumnsComeLastAndArePairedByOrigin)
{
    spec.insert_column(0, col_type_Int, "i");
    spec.insert_column(1, col_type_BackLink, "");
    // A fresh backlink column: a tagged 0 origin and an unset column.
    EXPECT_EQ(subspec_entries(), (std::vector<int64_t>{1, 0}));
    // Backlink columns are left out of the public count, which works as a boundary because they
    // come after the public columns.
    EXPECT_EQ(spec.get_public_column_count(), 1u);
    EXPECT_EQ(spec.get_column_count(), 2u);
    spec.set_link_target_table_ndx(1, 3);
    spec.set_backlink_origin_column(1, 0);
    spec.insert_column(2, col_type_BackLink, "");
    spec.set_link_target_table_ndx(2, 3);
    spec.set_backlink_origin_column(2, 1);
    spec.insert_column(3, col_type_BackLink, "");
    spec.set_link_target_table_ndx(3, 1);
    spec.set_backlink_origin_column(3, 1);
    // Same origin table, other column; same column, other table.
    EXPECT_EQ(spec.find_backlink_column(3, 0), 1u);
    EXPECT_EQ(spec.find_backlink_column(3, 1), 2u);
    EXPECT_EQ(spec.find_backlink_column(1, 1), 3u);
    EXPECT_EQ(spec.get_backlink_origin_column(2), 1u);
    // Each backlink column owns two entries, origin table and origin column. Before the erase they
    // are 7, 1, 7, 3, 3, 3. Removing the middle pair leaves 7, 1 for table 3, column 0 and 3, 3
    // for table 1, column 1, all tagged as 2 * n + 1.
    spec.erase_column(2);
    EXPECT_EQ(spec.find_backlink_column(1, 1), 2u);
    EXPECT_EQ(subspec_entries(), (std::vector<int64_t>{7, 1, 3, 3}));
}

TEST_F(SpecTest, PositionsCountIndexedColumnsBefore)
{
    spec.insert_column(0, col_type_Int, "a", col_attr_Indexed);
    spec.insert_column(1, col_type_String, "b");
    spec.insert_column(2, col_type_String, "c", col_attr_Indexed);
    // An indexed column takes two positions, the column and its search index. Thus "a" has 0 and
    // 1, "b" has 2, and "c" has 3 and 4. Asking for column 3, one past the last, gives the total
    // of 5.
    EXPECT_EQ(spec.get_column_ndx_in_parent(0), 0u);
    EXPECT_EQ(spec.get_column_ndx_in_parent(1), 2u);
    EXPECT_EQ(spec.get_column_ndx_in_parent(2), 3u);
    EXPECT_EQ(spec.get_column_ndx_in_parent(3), 5u);
    Spec::ColumnInfo info = spec.get_column_info(2);
    EXPECT_EQ(info.m_column_ref_ndx, 3u);
    EXPECT_TRUE(info.m_has_search_index);
    EXPECT_FALSE(spec.get_column_info(1).m_has_search_index);
}

TEST_F(SpecTest, ErasingEnumerationFreesKeysAndShiftsLaterEntries)
{
    auto t = top();
    // Slot 3 has to exist, even as zero, before the keys array can become slot 4.
    t->add(0);
    Array keys(alloc);
    keys.create(Array::type_HasRefs);
    ref_type keys_a = StringColumn::create(alloc, 2);
    ref_type keys_b = StringColumn::create(alloc, 1);
    keys.add(int64_t(keys_a));
    keys.add(int64_t(keys_b));
    t->add(int64_t(keys.get_ref()));
    spec.init_from_parent();
    spec.insert_column(0, col_type_StringEnum, "a");
    spec.insert_column(1, col_type_Int, "i");
    spec.insert_column(2, col_type_StringEnum, "b");
    // Key entries are numbered by the StringEnum columns before, so the Int column in between does
    // not count and "b" has entry 1.
    EXPECT_EQ(spec.get_enumkeys_ndx(2), 1u);
    ArrayParent* keys_parent = nullptr;
    size_t keys_ndx = npos;
    EXPECT_EQ(spec.get_enumkeys_ref(2, &keys_parent, &keys_ndx), keys_b);
    EXPECT_EQ(keys_ndx, 1u);
    EXPECT_NE(keys_parent, nullptr);

    size_t frees_before = alloc.frees;
    // Erasing "a" destroys its keys and removes entry 0. "b" is now column 1, and its untouched
    // keys move to entry 0.
    spec.erase_column(0);
    EXPECT_GT(alloc.frees, frees_before);
    EXPECT_EQ(spec.get_enumkeys_ndx(1), 0u);
    EXPECT_EQ(spec.get_enumkeys_ref(1), keys_b);
}

TEST_F(SpecTest, AttachRebuildsAndReattachOnlyOnChange)
{
    spec.insert_column(0, col_type_Table, "t");
    Spec other(alloc);
    other.set_parent(&parent, 0);
    // The first call attaches and reports a change. The second finds the same ref and returns
    // false.
    EXPECT_TRUE(other.reattach_from_parent(parent.ref));
    EXPECT_FALSE(other.reattach_from_parent(parent.ref));
    EXPECT_EQ(other.get_column_count(), 1u);
    EXPECT_EQ(other.get_subspec(0)->get_column_count(), 0u);
    // Detaching gives up the view without freeing nodes. They still belong to the tree under
    // parent.ref, which the fixture destroys once.
    other.detach();
    EXPECT_FALSE(other.is_attached());
}

} // namespace
} // namespace tessel
