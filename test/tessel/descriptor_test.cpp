// Descriptors of descriptor.*: one object while held, subdescriptors of any
// depth, column paths, the cache kept in step with columns, and detaching.
#include <tessel/descriptor.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include <tessel/exceptions.hpp>
#include <tessel/util/backtrace.hpp>

namespace tessel {
namespace {

// Builds small tables of its own, changes their columns through descriptors and checks what the
// tables, subtables and other descriptors see afterwards. One helper runs a callable and compares
// the kind of the LogicError it throws; the other turns a descriptor's position below its root
// into a vector of column indexes. No state passes between tests. Lifetimes carry much of the
// meaning: where a test checks sharing or expiry, the point at which a reference is taken or
// dropped is part of what it checks.
template <class F>
void expect_logic_error(LogicError::ErrorKind kind, F&& f)
{
    try {
        f();
        ADD_FAILURE() << "no LogicError, expected kind " << int(kind);
    }
    catch (const LogicError& e) {
        EXPECT_EQ(e.kind(), kind) << e.what();
    }
}

// The path is written against the end of the buffer and the call returns where it begins, so the
// result runs from there to the buffer's end. A root descriptor gives an empty range. The 64
// entries leave ample room for the deepest path checked here, which has ten.
std::vector<size_t> column_path(const Descriptor& desc)
{
    std::vector<size_t> buffer(64);
    size_t* begin = desc.fill_column_path(buffer.data(), buffer.data() + buffer.size());
    EXPECT_NE(begin, nullptr);
    return std::vector<size_t>(begin, buffer.data() + buffer.size());
}

TEST(Descriptor, OneDescriptorWhileHeld)
{
    TableRef table = Table::create();
    Descriptor* first;
    {
        DescriptorRef a = table->get_descriptor();
        DescriptorRef b = table->get_descriptor();
        EXPECT_EQ(a, b);
        EXPECT_TRUE(a->is_root());
        EXPECT_EQ(a->get_root_table_ptr(), table.get());
        first = a.get();
        (void)first;
    }
    // Both earlier references are gone by now, so this must yield a usable descriptor again;
    // whether it has the same address as before is not checked.
    DescriptorRef c = table->get_descriptor();
    EXPECT_TRUE(c->is_attached());
    EXPECT_EQ(c->get_column_count(), 0u);
}

TEST(Descriptor, DescriptorKeepsItsTableAlive)
{
    // Declared outside the block so that it outlives the only TableRef; from there on the
    // descriptor alone holds the table.
    DescriptorRef desc;
    {
        TableRef table = Table::create();
        table->add_column(type_Int, "i");
        desc = table->get_descriptor();
    }
    ASSERT_TRUE(desc->is_attached());
    desc->add_column(type_Bool, "b");
    EXPECT_EQ(desc->get_column_count(), 2u);
    EXPECT_EQ(desc->get_root_table_ptr()->get_column_name(1), "b");
}

TEST(Descriptor, SubdescriptorsAreSharedAndKeepTheirParentAlive)
{
    TableRef table = Table::create();
    DescriptorRef sub;
    table->add_column(type_Table, "t", false, &sub);
    // The returned reference is a temporary that dies with this statement. The root descriptor
    // stays alive only because sub holds its parent.
    std::weak_ptr<Descriptor> root = table->get_descriptor();
    EXPECT_FALSE(root.expired());
    EXPECT_EQ(table->get_subdescriptor(0), sub);
    EXPECT_EQ(sub->get_parent(), root.lock());
    EXPECT_FALSE(sub->is_root());
    sub->add_column(type_Int, "x");
    table->add_empty_row();
    // A subtable's descriptor is its parent column's subdescriptor.
    EXPECT_EQ(table->get_subtable(0, 0)->get_descriptor(), sub);
    // sub was the last owner in the chain, so dropping it must release the root descriptor too,
    // although the table still exists.
    sub.reset();
    EXPECT_TRUE(root.expired());
}

TEST(Descriptor, ColumnPathsOfAnyDepth)
{
    TableRef table = Table::create();
    table->add_column(type_Int, "i");
    DescriptorRef desc = table->get_descriptor();
    EXPECT_TRUE(column_path(*desc).empty());
    std::vector<size_t> expected;
    DescriptorRef current = desc;
    // Subtable columns go in at 0, 1, 2, 0, 1, 2 and so on, giving a path of ten entries. A new
    // level starts without columns, so at depth 5 two "pad" columns come first and make index 2 a
    // valid place to insert.
    for (size_t depth = 0; depth < 10; ++depth) {
        // Column depth % 3 of each level is the subtable column.
        for (size_t c = current->get_column_count(); c < depth % 3; ++c)
            current->add_column(type_Int, "pad");
        DescriptorRef next;
        current->insert_column(depth % 3, type_Table, "t", &next);
        expected.push_back(depth % 3);
        current = next;
        EXPECT_EQ(column_path(*current), expected);
    }
    // The path does not fit: null, not a partial path.
    size_t small[9];
    EXPECT_EQ(current->fill_column_path(small, small + 9), nullptr);
    size_t exact[10];
    EXPECT_EQ(current->fill_column_path(exact, exact + 10), exact);
}

TEST(Descriptor, PathBufferGrowthEndsWithTheNestingError)
{
    EXPECT_EQ(Descriptor::next_path_buffer_size(8), 16u);
    // The limit is 2^63 - 1. Half of it, rounded down, is 2^62 - 1, which doubles to 2^63 - 2, or
    // max - 1; one more doubles to 2^63, just past the limit, and must throw.
    size_t max = size_t(std::numeric_limits<int64_t>::max());
    EXPECT_EQ(Descriptor::next_path_buffer_size(max / 2), max - 1);
    try {
        Descriptor::next_path_buffer_size(max / 2 + 1);
        ADD_FAILURE() << "no overflow";
    }
    catch (const util::ExceptionWithBacktrace<std::overflow_error>& e) {
        EXPECT_STREQ(e.message(), "Too many subdescriptor nesting levels");
    }
}

TEST(Descriptor, NestedDescriptorChangesReachDeepSubtables)
{
    TableRef table = Table::create();
    DescriptorRef current = table->get_descriptor();
    std::vector<DescriptorRef> levels{current};
    for (size_t depth = 0; depth < 9; ++depth) {
        DescriptorRef next;
        current->add_column(type_Table, "t", &next);
        levels.push_back(next);
        current = next;
    }
    current->add_column(type_Int, "leaf");
    // One subtable per level down to the deepest.
    table->add_empty_row();
    TableRef sub = table->get_subtable(0, 0);
    // sub starts at level 1 and goes one level down in each of eight rounds, ending at level 9,
    // the table that holds "leaf".
    for (size_t depth = 1; depth < 9; ++depth) {
        sub->add_empty_row();
        sub = sub->get_subtable(0, 0);
    }
    sub->add_empty_row(2);
    sub->set_int(0, 1, 5);
    // A column added through the deepest descriptor, with a path longer
    // than the first buffer tried.
    current->insert_column(0, type_Bool, "b");
    // sub was obtained before the insertion and must follow it: "leaf" moves from column 0 to 1
    // with its 5 intact, and the existing rows read false in the new column.
    EXPECT_EQ(sub->get_column_count(), 2u);
    EXPECT_EQ(sub->get_int(1, 1), 5);
    EXPECT_FALSE(sub->get_bool(0, 1));
}

TEST(Descriptor, CacheFollowsInsertionAndRemoval)
{
    TableRef table = Table::create();
    DescriptorRef desc = table->get_descriptor();
    DescriptorRef sub;
    desc->add_column(type_Table, "t", &sub);
    sub->add_column(type_Int, "x");
    // Inserting in front moves the subtable column from 0 to 1, so the cached entry and the path
    // of sub must both move with it.
    desc->insert_column(0, type_Int, "before");
    EXPECT_EQ(desc->find_cached_subdescriptor(1), sub);
    EXPECT_EQ(desc->find_cached_subdescriptor(0), nullptr);
    EXPECT_EQ(column_path(*sub), (std::vector<size_t>{1}));
    desc->remove_column(0);
    EXPECT_EQ(desc->find_cached_subdescriptor(0), sub);
    desc->add_column(type_Int, "after");
    desc->remove_column(0);
    // The subtable column went: its descriptor is detached for good.
    EXPECT_FALSE(sub->is_attached());
    expect_logic_error(LogicError::detached_accessor, [&] { sub->add_column(type_Int, "y"); });
    expect_logic_error(LogicError::detached_accessor, [&] { sub->remove_column(0); });
    // Only "after" remains; the refused calls through sub changed nothing here.
    EXPECT_EQ(desc->get_column_count(), 1u);
}

TEST(Descriptor, TableDetachDetachesDescriptorsBelow)
{
    TableRef table = Table::create();
    DescriptorRef desc = table->get_descriptor();
    DescriptorRef sub;
    desc->add_column(type_Table, "t", &sub);
    DescriptorRef subsub;
    sub->add_column(type_Table, "tt", &subsub);
    table->detach();
    EXPECT_FALSE(desc->is_attached());
    EXPECT_FALSE(sub->is_attached());
    EXPECT_FALSE(subsub->is_attached());
    expect_logic_error(LogicError::detached_accessor, [&] { desc->add_column(type_Int, "x"); });
}

TEST(Descriptor, LinkColumnsNeedARootDescriptorAndGroupLevelTables)
{
    TableRef table = Table::create();
    TableRef target = Table::create();
    DescriptorRef sub;
    table->add_column(type_Table, "t", false, &sub);
    // sub has no columns, so index 1 is out of range. sub is also not a root, so this shows that
    // the index is checked before the kind of descriptor; the next call shows the same for the
    // column type.
    expect_logic_error(LogicError::column_index_out_of_range,
                       [&] { sub->insert_column_link(1, type_Link, "l", *target); });
    expect_logic_error(LogicError::illegal_data_type, [&] { sub->insert_column_link(0, type_Int, "l", *target); });
    expect_logic_error(LogicError::wrong_kind_of_descriptor,
                       [&] { sub->insert_column_link(0, type_Link, "l", *target); });
    // The descriptor is a root this time, but both tables come from Table::create and belong to no
    // group.
    expect_logic_error(LogicError::wrong_kind_of_table,
                       [&] { table->get_descriptor()->insert_column_link(0, type_LinkList, "l", *target); });
    // With the target detached, that error must win over the wrong kind of table, which still
    // applies.
    target->detach();
    expect_logic_error(LogicError::detached_accessor,
                       [&] { table->get_descriptor()->insert_column_link(0, type_Link, "l", *target); });
    EXPECT_EQ(table->get_column_count(), 1u);
}

TEST(DescriptorDeath, SubdescriptorOfAColumnThatIsNotASubtableIsFatal)
{
    TableRef table = Table::create();
    table->add_column(type_Int, "i");
    // Column 0 exists but holds integers, so the type check ends the process; index 1 is past the
    // only column and fails the bounds check. The doubled backslashes make the parentheses literal
    // in the pattern.
    EXPECT_DEATH(table->get_subdescriptor(0), "get_column_type\\(column_ndx\\) == col_type_Table");
    EXPECT_DEATH(table->get_subdescriptor(1), "column_ndx < get_column_count\\(\\)");
}

} // namespace
} // namespace tessel
