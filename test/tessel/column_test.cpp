/*
 * Exercises integer columns, the column base class and the tree builder directly on raw nodes,
 * without a real table. Most tests build columns inside a TableDouble, whose columns array holds
 * one entry per column root plus one right after it when the column has a search index; the checks
 * compare accessors with what that array names. Other tests hand-build nodes and read them back
 * with elements(). FrozenAlloc counts allocations and frees, can make a chosen allocation fail,
 * and can freeze nodes so that changes copy them. Nodes outlive the accessors that made them, so
 * tests that build loose nodes on the default allocator free them at the end, each node once.
 */
#include <tessel/column.hpp>

#include <cstring>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <tessel/alloc_slab.hpp>

#include <tessel/exceptions.hpp>

#include "support/bptree_check.hpp"
#include "support/frozen_alloc.hpp"
#include "support/table_double.hpp"

using namespace tessel;
using tessel::test::elements;
using tessel::test::FrozenAlloc;
using tessel::test::RefHolder;
using tessel::test::TableDouble;

namespace {

using Opt = util::Optional<int64_t>;

// The vtable slot of a virtual member function: in the Itanium C++ ABI a
// pointer to a virtual member holds 1 + the slot's byte offset.
template <class F>
size_t slot(F f)
{
    // The pointer is read as two words, the function part and the this-adjustment. With another
    // size the memcpy below would read or write past one of the two objects.
    static_assert(sizeof(F) == 2 * sizeof(uintptr_t), "an Itanium member pointer");
    uintptr_t words[2];
    // Copying the bytes is the defined way to look inside a member pointer; a cast to an integer
    // type would not compile.
    std::memcpy(words, &f, sizeof f);
    EXPECT_EQ(words[0] & 1, 1u) << "not virtual";
    // Taking off the 1 and dividing by the word size turns the byte offset into a slot number.
    // With 8-byte pointers a first word of 33 gives (33 - 1) / 8 = 4, the slot of set_null.
    return size_t((words[0] - 1) / sizeof(void*));
}

// Returns a bare ref that the caller must free. The accessor used to fill the node goes out of
// scope here, but the node stays allocated.
ref_type make_node(Allocator& alloc, Array::Type type, bool context_flag, std::vector<int64_t> values)
{
    Array a(alloc);
    a.create(type, context_flag);
    for (int64_t v : values)
        a.add(v);
    // Read after the last add, so that the ref is right even if the node had to move while it
    // grew.
    return a.get_ref();
}

} // namespace

// Pins the order of the virtual functions. Inserting, removing or reordering one in ColumnBase
// shifts the slots after it, and the comparison with the expected sequence then fails. A new
// virtual function needs its own entry at the matching place in the list, and the slot count below
// must grow with it.
TEST(ColumnBase, VirtualSlotsKeepTheirOrder)
{
    using CB = ColumnBase;
    // The two destructors take slots 11 and 12.
    std::vector<size_t> slots = {
        slot(&CB::size),
        slot(&CB::set_string),
        slot(&CB::is_nullable),
        slot(&CB::is_null),
        slot(&CB::set_null),
        slot(&CB::insert_rows),
        slot(&CB::erase_rows),
        slot(&CB::move_last_row_over),
        slot(&CB::clear),
        slot(&CB::swap_rows),
        slot(&CB::destroy),
        slot(&CB::get_index_data),
        slot(&CB::supports_search_index),
        slot(&CB::has_search_index),
        slot(&CB::create_search_index),
        slot(&CB::destroy_search_index),
        slot(static_cast<const StringIndex* (CB::*)() const noexcept>(&CB::get_search_index)),
        slot(static_cast<StringIndex* (CB::*)() noexcept>(&CB::get_search_index)),
        slot(&CB::set_search_index_ref),
        slot(&CB::get_alloc),
        slot(&CB::get_ref),
        slot(&CB::get_mem),
        slot(&CB::replace_root_array),
        slot(&CB::clone_deep),
        slot(&CB::detach),
        slot(&CB::is_attached),
        slot(&CB::write),
        slot(&CB::set_parent),
        slot(&CB::get_ndx_in_parent),
        slot(&CB::set_ndx_in_parent),
        slot(&CB::update_from_parent),
        slot(&CB::cascade_row),
        slot(&CB::cascade_all_rows),
        slot(&CB::get_subtable_accessor),
        slot(&CB::drop_subtable_accessor),
        slot(&CB::adjust_acc_insert_rows),
        slot(&CB::adjust_acc_erase_row),
        slot(&CB::adjust_acc_move_over),
        slot(&CB::adjust_acc_swap_rows),
        slot(&CB::adjust_acc_move_row),
        slot(&CB::adjust_acc_merge_rows),
        slot(&CB::adjust_acc_clear),
        slot(&CB::mark),
        slot(&CB::bump_link_origin_version),
        slot(&CB::compare_values),
        slot(&CB::refresh_accessor_tree),
        slot(&CB::verify),
        slot(&CB::verify_in_table),
        slot(&CB::to_dot),
        slot(&CB::do_dump_node_structure),
        slot(&CB::discard_child_accessors),
        slot(&CB::leaf_to_dot),
    };
    std::vector<size_t> expected;
    // The address of a destructor cannot be taken, so its two slots can only appear as a gap. The
    // 52 listed functions must fill 0 to 53 except 11 and 12.
    for (size_t i = 0; i < 54; ++i) {
        if (i != 11 && i != 12)
            expected.push_back(i);
    }
    EXPECT_EQ(slots, expected);
    // Column classes fill the same slots: ColumnBase is their primary base.
    EXPECT_EQ(slot(&IntegerColumn::size), 0u);
    // Spot checks near the start and at the end of the table: a derived class that got a different
    // base layout would show other numbers here.
    EXPECT_EQ(slot(&IntNullColumn::set_null), 4u);
    EXPECT_EQ(slot(&IntegerColumn::compare_values), 46u);
    EXPECT_EQ(slot(&IntegerColumn::leaf_to_dot), 53u);
}

namespace {

// The least a simple column must supply, to see the framework's defaults.
class SimpleColumn : public ColumnBaseSimple {
public:
    // The base receives only an accessor; the create call in the body allocates the node itself.
    // That node is freed by destroy(), which the test has to call.
    explicit SimpleColumn(Allocator& alloc)
        : ColumnBaseSimple(std::make_unique<Array>(alloc))
    {
        m_array->create(Array::type_Normal);
    }
    StringIndex* index = nullptr; // what get_search_index reports

    // The has_search_index default is answered through this override, so setting the index field
    // is enough to make the column report an index.
    const StringIndex* get_search_index() const noexcept override
    {
        return index;
    }
    size_t size() const noexcept override
    {
        return m_array->size();
    }
    // Row changes do nothing here, so the size changes only when a test works on the root array
    // directly.
    void insert_rows(size_t, size_t, size_t, bool) override {}
    void erase_rows(size_t, size_t, size_t, bool) override {}
    void move_last_row_over(size_t, size_t, bool) override {}
    void clear(size_t, bool) override {}
    void swap_rows(size_t, size_t) override {}
    StringData get_index_data(size_t, StringIndex::StringConversionBuffer&) const noexcept override
    {
        return {};
    }
    ref_type write(size_t, size_t, size_t, _impl::OutputStream&) const override
    {
        return 0;
    }
    int compare_values(size_t, size_t) const noexcept override
    {
        return 0;
    }
    void verify() const override {}
    void to_dot(std::ostream&, StringData) const override {}
    void do_dump_node_structure(std::ostream&, int) const override {}
    void leaf_to_dot(MemRef, ArrayParent*, size_t, std::ostream&) const override {}
};

} // namespace

TEST(ColumnBase, DefaultsOfTheSharedInterface)
{
    Allocator& alloc = Allocator::get_default();
    TableDouble table;
    table.add_int_column(false, 3);
    // The three rows of the nullable column start as null, those of the other column as 0; the
    // checks further down rely on both.
    table.add_int_column(true, 3);
    IntegerColumn& ints = table.get_column<IntegerColumn>(0);
    IntNullColumn& nullable = table.get_column<IntNullColumn>(1);

    struct Case {
        ColumnBase* col;
        bool nullable;
    } cases[] = {{&ints, false}, {&nullable, true}};
    // The calls go through a ColumnBase reference, so each one is dispatched virtually as it is in
    // code that does not know the column's type.
    for (const auto& c : cases) {
        ColumnBase& col = *c.col;
        try {
            // Caught by hand because both the kind and the message are checked. The failure line
            // after the call is reached only if nothing was thrown.
            col.set_string(0, "x");
            ADD_FAILURE() << "set_string took a string";
        }
        catch (const LogicError& e) {
            EXPECT_EQ(e.kind(), LogicError::data_type_mismatch);
            EXPECT_STREQ(e.message(), "Data type mismatch");
        }
        EXPECT_EQ(col.is_nullable(), c.nullable);
        EXPECT_EQ(col.get_subtable_accessor(0), nullptr);
        EXPECT_TRUE(col.supports_search_index());
        EXPECT_FALSE(col.has_search_index());
        EXPECT_EQ(col.get_search_index(), nullptr);
        EXPECT_EQ(col.get_column_index(), size_t(c.col == &ints ? 0 : 1));
    }
    try {
        ints.set_null(1);
        ADD_FAILURE() << "set_null on a non-nullable column";
    }
    catch (const LogicError& e) {
        EXPECT_EQ(e.kind(), LogicError::null_into_non_nullable_column);
        EXPECT_STREQ(e.message(), "Attempted to insert null into non-nullable column");
    }
    // The refused set_null must have left the old value in place.
    EXPECT_EQ(ints.get(1), 0);
    EXPECT_FALSE(ints.is_null(1));
    EXPECT_TRUE(nullable.is_null(1));

    SimpleColumn simple(alloc);
    // Unlike the integer columns above, a simple column offers no search index by default, and
    // asking for one yields null instead of an error.
    EXPECT_FALSE(simple.supports_search_index());
    EXPECT_FALSE(simple.has_search_index());
    EXPECT_EQ(simple.create_search_index(), nullptr);
    simple.set_search_index_ref(0, nullptr, 0); // nothing
    EXPECT_THROW(simple.set_null(0), LogicError);
    // The column merely points at this index and does not own it, so the index nodes are freed
    // separately before the column's own.
    StringIndex some_index(&simple, alloc);
    simple.index = &some_index;
    EXPECT_TRUE(simple.has_search_index());
    // The statement runs in a child process, so the abort there does not stop this test, and the
    // two objects can still be cleaned up afterwards.
    EXPECT_DEATH(simple.supports_search_index(), "Assertion failed: !has_search_index\\(\\)");
    some_index.destroy();
    simple.destroy();
    EXPECT_FALSE(simple.is_attached());
}

// Growing the root puts a new inner node above the old leaf and its split-off sibling. The test
// fails the allocation of that node first and then repeats the same call, which only works if the
// failed try changed neither the column nor its parent.
TEST(ColumnBase, SimpleRootGrowthIsPublishedWhenComplete)
{
    FrozenAlloc alloc;
    RefHolder parent;
    SimpleColumn col(alloc);
    col.set_parent(&parent, 0);
    // A leaf holds at most 1000 elements, so this fills the root and the next insertion has to
    // split it.
    for (int64_t i = 0; i < 1000; ++i)
        col.get_root_array()->add(i);
    // The holder now names the full leaf, which gives the checks after the failure a known
    // starting point.
    parent.ref = col.get_ref();
    BpTreeNode::InsertState state;
    // Appending at npos to the full leaf leaves it as it was and puts element 1001 alone into a
    // new sibling. At this point nothing links the sibling to the column yet.
    ref_type sibling = col.get_root_array()->bptree_leaf_insert(npos, 1000, state);
    ref_type leaf = col.get_ref();
    // The very next allocation fails, once; the second grow_root_array call below goes through.
    alloc.fail_after(1);
    EXPECT_THROW(col.grow_root_array(sibling, state, true), std::bad_alloc);
    EXPECT_EQ(parent.ref, leaf);
    EXPECT_EQ(col.get_ref(), leaf);
    col.grow_root_array(sibling, state, true);
    EXPECT_EQ(parent.ref, col.get_ref());
    // The inner node stores its numbers as 2n + 1 to tell them from refs: 2001 stands for 1000
    // elements per child, 2003 for 1001 elements in total. The two child refs lie between them.
    EXPECT_EQ(elements(alloc, col.get_ref()), (std::vector<int64_t>{2001, int64_t(leaf), int64_t(sibling), 2003}));
    EXPECT_EQ(test::check_bptree(col.get_ref(), alloc).error, "");
}

// Sizes are read from the nodes alone, without a column accessor, so the answer depends on the
// type code, the node's header flags and, for integer leaves, the nullable flag. The nodes are
// shared between cases, and that decides how they are freed at the end.
TEST(ColumnBase, ColumnSizeFromRefForEveryTypeCode)
{
    Allocator& alloc = Allocator::get_default();
    using A = Array;
    ref_type plain3 = make_node(alloc, A::type_Normal, false, {5, 6, 7});
    // The entries are odd, which marks them as plain numbers and not refs, so the deep destroy at
    // the end does not try to follow them.
    ref_type refs3 = make_node(alloc, A::type_HasRefs, false, {1, 3, 5});
    // A nullable integer leaf keeps one extra element in front that holds the value standing for
    // null, so three rows take four elements.
    ref_type nullable_leaf3 = ArrayIntNull::create_array(A::type_Normal, false, 3, util::none, alloc).get_ref();
    // The last entry claims 1234 rows although the only child has 3. A result of 1234 therefore
    // proves that the total comes from the root and that the children are not counted.
    ref_type inner = make_node(alloc, A::type_InnerBptreeNode, false, {2001, int64_t(plain3), 2 * 1234 + 1});
    ref_type nullable_inner =
        make_node(alloc, A::type_InnerBptreeNode, false, {2001, int64_t(nullable_leaf3), 2 * 1234 + 1});
    ref_type short_strings =
        A::create(A::type_Normal, false, A::wtype_Multiply, 0, 0, alloc).get_ref(); // 0 strings
    ref_type offsets4 = make_node(alloc, A::type_Normal, false, {1, 2, 3, 4});
    ref_type blob = A::create(A::type_Normal, false, A::wtype_Ignore, 0, 0, alloc).get_ref();
    // Without the context flag this is a leaf of offsets and one blob, so its row count is the
    // number of offsets, 4, and not its own 2 entries.
    ref_type long_strings = make_node(alloc, A::type_HasRefs, false, {int64_t(offsets4), int64_t(blob)});
    // With the context flag set, each entry stands for one row, so the same kind of node now gives
    // its own size, 2.
    ref_type big_blobs = make_node(alloc, A::type_HasRefs, true, {0, 0});
    // For mixed and timestamp columns the top is no tree node; the rows are counted in the tree
    // its first entry names.
    ref_type mixed_top = make_node(alloc, A::type_HasRefs, false, {int64_t(plain3), 0});
    ref_type mixed_inner_top = make_node(alloc, A::type_HasRefs, false, {int64_t(inner), 0});
    // The first child is a nullable integer leaf, so its 4 elements count as 3 rows.
    ref_type timestamp_top = make_node(alloc, A::type_HasRefs, false, {int64_t(nullable_leaf3), int64_t(plain3)});
    ref_type timestamp_inner_top =
        make_node(alloc, A::type_HasRefs, false, {int64_t(nullable_inner), int64_t(plain3)});

    struct Case {
        // A plain int, so that the table can also hold codes such as 15 and 200, for which the
        // answer must be 0.
        int type;
        ref_type ref;
        // This makes a difference for integer leaves, where the extra element is taken off. A
        // nullable float or link leaf of 3 elements still has 3 rows.
        bool nullable;
        size_t rows;
    } cases[] = {
        {col_type_Int, plain3, false, 3},
        {col_type_Int, nullable_leaf3, true, 3}, // leaf of 4 elements
        {col_type_Int, inner, false, 1234},
        {col_type_Int, nullable_inner, true, 1234},
        {col_type_Bool, nullable_leaf3, true, 3},
        {col_type_OldDateTime, plain3, false, 3},
        {col_type_String, short_strings, false, 0},
        {col_type_String, plain3, false, 3},
        {col_type_String, long_strings, true, 4},
        {col_type_String, big_blobs, false, 2},
        {col_type_String, inner, false, 1234},
        {col_type_StringEnum, plain3, false, 3},
        {col_type_Binary, long_strings, false, 4}, // small-binary leaf
        {col_type_Binary, big_blobs, true, 2},
        {col_type_Binary, inner, false, 1234},
        {col_type_Table, refs3, false, 3},
        {col_type_Mixed, mixed_top, false, 3},
        {col_type_Mixed, mixed_inner_top, false, 1234},
        {col_type_Timestamp, timestamp_top, true, 3},
        {col_type_Timestamp, timestamp_inner_top, false, 1234},
        {col_type_Float, plain3, true, 3},
        {col_type_Double, inner, false, 1234},
        {col_type_Reserved4, plain3, false, 0},
        {col_type_Link, plain3, true, 3},
        {col_type_LinkList, refs3, false, 3},
        {col_type_BackLink, inner, false, 1234},
        {15, plain3, false, 0},
        {200, plain3, false, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ColumnBase::column_size_from_ref(ColumnType(c.type), c.ref, alloc, c.nullable), c.rows)
            << "type " << c.type << " nullable " << c.nullable;
    }
    EXPECT_EQ(IntNullColumn::size_from_ref(nullable_leaf3, alloc), 3u);
    EXPECT_EQ(IntNullColumn::size_from_ref(nullable_inner, alloc), 1234u);
    EXPECT_EQ(IntegerColumn::size_from_ref(plain3, alloc), 3u);

    // These tops share their children with each other and with the trees freed below, so only the
    // top node itself is freed here. A deep destroy would free plain3 or nullable_leaf3 more than
    // once.
    for (ref_type r : {timestamp_top, timestamp_inner_top, mixed_top, mixed_inner_top}) {
        Array a(alloc);
        a.init_from_ref(r);
        a.destroy();
    }
    // Each remaining child hangs under exactly one of these: plain3 goes with inner,
    // nullable_leaf3 with nullable_inner, and the offsets and blob with long_strings.
    for (ref_type r : {inner, nullable_inner, short_strings, long_strings, big_blobs, refs3})
        Array::destroy_deep(r, alloc);
}

// The allocator holds the shared content version and each table its own copy. A bump raises the
// shared number only if someone has observed the current one, so a run of unobserved changes costs
// a single step: here 0, 1, 1, 1, then 2 after the observation, and 2 again.
TEST(TableVersion, BumpRaisesOnlyAnObservedVersion)
{
    // An allocator of its own, because the test needs the version to start at 0 and no other table
    // to move it.
    DefaultAllocator alloc;
    TableDouble table(alloc);
    EXPECT_EQ(alloc.get_content_version(), 0u);
    table.bump_version();
    EXPECT_EQ(alloc.get_content_version(), 1u);
    // Reading with get_version does not count as observing; otherwise the two bumps below would
    // raise the number.
    EXPECT_EQ(table.get_version(), 1u);
    // Nobody recorded version 1: more changes count as the same one.
    table.bump_version();
    table.bump_version();
    EXPECT_EQ(alloc.get_content_version(), 1u);
    EXPECT_EQ(table.observe_version(), 1u);
    table.bump_version();
    table.bump_version();
    EXPECT_EQ(alloc.get_content_version(), 2u);
    EXPECT_EQ(table.get_version(), 2u);
    // Without the global step only the table follows the allocator.
    TableDouble other(alloc);
    other.bump_version(false);
    EXPECT_EQ(other.get_version(), 2u);
    EXPECT_EQ(alloc.get_content_version(), 2u);
}

namespace {

// A column that passes a version bump on to another table, as a link
// column does, and counts the calls.
class LinkingColumn : public IntegerColumn {
public:
    LinkingColumn(Allocator& alloc, ref_type ref, size_t column_ndx)
        : IntegerColumn(alloc, ref, column_ndx)
    {
    }
    void bump_link_origin_version() noexcept override
    {
        ++bumps;
        // Passing false leaves the shared version alone; the other table only catches up with it.
        // One change thus stays one step however many tables it reaches.
        if (target)
            target->bump_version(false);
    }
    TableDouble* target = nullptr;
    int bumps = 0;
};

} // namespace

// A bump travels to the parent table and through the link columns. It stops at a table that
// already has the allocator's version, which is what ends the a to b to a cycle: when b passes the
// bump back, a is already at 1 and does not call its column again.
TEST(TableVersion, BumpReachesParentAndLinkedTablesAndEndsInCycles)
{
    DefaultAllocator alloc;
    TableDouble a(alloc), b(alloc), parent(alloc);
    a.parent = &parent;
    a.add_int_column();
    a.add_int_column(); // no accessor: skipped
    b.add_int_column();
    auto& a_link = a.get_column<LinkingColumn>(0);
    auto& b_link = b.get_column<LinkingColumn>(0);
    a_link.target = &b;
    b_link.target = &a; // a cycle
    a.observe_version();
    a.bump_version();
    // One step in total, although three tables were brought up to date.
    EXPECT_EQ(alloc.get_content_version(), 1u);
    for (TableDouble* t : {&a, &b, &parent})
        EXPECT_EQ(t->get_version(), 1u);
    EXPECT_EQ(a_link.bumps, 1);
    EXPECT_EQ(b_link.bumps, 1);
    // Already at the allocator's version: nothing is passed on.
    b.bump_version();
    EXPECT_EQ(a_link.bumps, 1);
    EXPECT_EQ(b_link.bumps, 1);
}

// The index root hangs in the columns array right after the column's own root, so column 0 uses
// entry 0 and its index entry 1. Attaching an index requires that the column has none yet and that
// the root carries the context flag.
TEST(ColumnIndex, AttachingChecksTheRootAndTheColumn)
{
    Allocator& alloc = Allocator::get_default();
    TableDouble table;
    table.add_int_column(false, 3, true);
    IntegerColumn& col = table.get_column<IntegerColumn>(0);
    ASSERT_TRUE(col.has_search_index());
    StringIndex* index = col.get_search_index();
    EXPECT_EQ(index->get_target_column(), &col);
    EXPECT_EQ(index->get_ref(), table.columns().get_as_ref(1).unchecked());
    EXPECT_EQ(index->get_ndx_in_parent(), 1u);
    EXPECT_EQ(&index->get_alloc(), &alloc);
    // The keys array and one slot: the three rows of 0 share a row list.
    EXPECT_EQ(elements(alloc, index->get_ref()).size(), 2u);
    EXPECT_TRUE(index->get_root_array().get_context_flag());

    EXPECT_DEATH(col.set_search_index_ref(index->get_ref(), &table.columns(), 1),
                 "Assertion failed: !m_search_index");
    IntegerColumn other(alloc, IntegerColumn::create(alloc));
    // A root without the context flag is no index root: only a damaged file
    // names one. Refused where it is met: the heap keeps no damage mark.
    EXPECT_THROW(other.set_search_index_ref(other.get_ref(), nullptr, 0), InvalidDatabase);
    EXPECT_FALSE(alloc.met_damage());
    // This column hangs in no table, so its leaf has to be freed by hand.
    other.destroy();

    // Dropping the index object leaves its nodes where they are.
    ref_type index_ref = index->get_ref();
    // The index pointer dangles from here on, which is why its ref was saved first.
    col.destroy_search_index();
    EXPECT_FALSE(col.has_search_index());
    EXPECT_EQ(table.columns().get_as_ref(1).unchecked(), index_ref);
    EXPECT_TRUE(Array::get_context_flag_from_header(alloc.translate(index_ref)));
}

// Column numbers and array positions drift apart as soon as a column has an index. Each insertion
// must move every later column by the number of entries added, and its index along with it.
TEST(ColumnIndex, IndexRootFollowsItsColumnWhereverItMoves)
{
    TableDouble table;
    table.add_int_column(false, 2);
    table.add_int_column(true, 2, true); // positions 1 and 2
    table.add_int_column(false, 2, true);
    IntNullColumn& col = table.get_column<IntNullColumn>(1);
    IntegerColumn& last = table.get_column<IntegerColumn>(2);
    auto check = [&](size_t col_pos, size_t last_pos) {
        EXPECT_EQ(col.get_ndx_in_parent(), col_pos);
        EXPECT_EQ(col.get_search_index()->get_ndx_in_parent(), col_pos + 1);
        EXPECT_EQ(last.get_ndx_in_parent(), last_pos);
        EXPECT_EQ(last.get_search_index()->get_ndx_in_parent(), last_pos + 1);
        EXPECT_EQ(col.get_search_index()->get_ref(), table.columns().get_as_ref(col_pos + 1).unchecked());
        EXPECT_EQ(last.get_ref(), table.columns().get_as_ref(last_pos).unchecked());
    };
    // Entries at the start: 0 for the first column, 1 and 2 for col and its index, 3 and 4 for
    // last and its index.
    check(1, 3);
    // One root without an index goes in front, so everything after it moves by one entry.
    table.insert_column(0, col_type_Int, col_attr_None, IntegerColumn::create(table.get_alloc()));
    check(2, 4);
    EXPECT_EQ(col.get_column_index(), 2u);
    // The new column brings an index root too and takes two entries, so positions 2 and 4 become 4
    // and 6.
    table.insert_column(1, col_type_Int, col_attr_None, IntegerColumn::create(table.get_alloc()),
                        StringIndex::create_root(table.get_alloc()));
    check(4, 6);
    // Column number 4 sits at entry 6, because the two indexed columns before it take an extra
    // entry each.
    EXPECT_EQ(last.get_column_index(), 4u);
    // The columns still write through their parents.
    col.set(1, Opt(9));
    last.set(0, 7);
    // A fresh accessor reads through the ref in the array. It would miss the new value if the
    // column had written to a stale position after a copy or a move.
    EXPECT_EQ(IntNullColumn(table.get_alloc(), table.columns().get_as_ref(4).unchecked()).get(1), Opt(9));
    EXPECT_EQ(IntegerColumn(table.get_alloc(), table.columns().get_as_ref(6).unchecked()).get(0), 7);
}

TEST(ColumnIndex, DestroyFreesIndexAndTreeAndTakeOverMovesBoth)
{
    FrozenAlloc alloc;
    {
        TableDouble table(alloc);
        table.add_int_column(false, 1500, true);
        // The test frees this tree itself, so the table double must give up its claim on the nodes
        // first.
        table.release_nodes();
        IntegerColumn& col = table.get_column<IntegerColumn>(0);
        // Only the difference is compared, since building the table may have freed nodes already.
        size_t frees = alloc.frees;
        col.destroy();
        // Index: root, keys and a row list of 1500 zeros (a root over two
        // leaves); tree: root and two leaves.
        EXPECT_EQ(alloc.frees - frees, 2u + 3u + 3u);
        EXPECT_FALSE(col.is_attached());
        // The index object outlives destroy() and is merely detached, so it can still be asked
        // here.
        EXPECT_FALSE(col.get_search_index()->is_attached());
    }

    TableDouble table(alloc);
    table.add_int_column(false, 5, true);
    table.add_int_column(false, 7, true);
    IntegerColumn& target = table.get_column<IntegerColumn>(0);
    IntegerColumn& source = table.get_column<IntegerColumn>(1);
    StringIndex* source_index = source.get_search_index();
    ref_type source_root = source.get_ref();
    size_t frees = alloc.frees;
    // The target drops its own nodes and takes over the source's root and index object. The source
    // ends up detached and without an index, and the index now points back at the target.
    target.take_over(source);
    EXPECT_EQ(alloc.frees - frees, 3u + 1u); // the target's own index (with a row list) and leaf
    EXPECT_EQ(target.get_search_index(), source_index);
    EXPECT_EQ(source_index->get_target_column(), &target);
    EXPECT_FALSE(source.has_search_index());
    EXPECT_FALSE(source.is_attached());
    EXPECT_EQ(target.get_ref(), source_root);
    EXPECT_EQ(target.size(), 7u);
    EXPECT_EQ(target.get_ndx_in_parent(), 2u); // where the taken-over root hangs
    // The accessor of the emptied source column is dropped, as there is no tree left behind it.
    table.discard_accessor(1);
    table.release_nodes(); // entries 0 and 1 name freed nodes now
}

// Leaf roots and inner roots need different accessor objects. A refresh therefore has to look at
// the new node's kind and replace the root accessor when it differs, in both directions, while the
// column object itself stays the same.
TEST(ColumnRefresh, RootAccessorIsRemadeWhenTheNodeKindChanged)
{
    TableDouble table;
    table.add_int_column(false, 3);
    table.add_int_column(true, 3);
    IntegerColumn& ints = table.get_column<IntegerColumn>(0);
    IntNullColumn& nullable = table.get_column<IntNullColumn>(1);
    Allocator& alloc = table.get_alloc();

    // The nodes under the columns array change behind the accessors, as a
    // transaction advance changes them: leaf roots become inner ones.
    IntegerColumn big(alloc, IntegerColumn::create(alloc, Array::type_Normal, 2500, 4));
    IntNullColumn big_nullable(alloc, IntNullColumn::create(alloc, Array::type_Normal, 1500, Opt(8)));
    // Kept so that the original leaves can be put back later; nothing else names them while the
    // array points at the big trees.
    ref_type old_int = table.columns().get_as_ref(0).unchecked();
    ref_type old_nullable = table.columns().get_as_ref(1).unchecked();
    table.columns().set(0, int64_t(big.get_ref()));
    table.columns().set(1, int64_t(big_nullable.get_ref()));
    table.refresh_accessor_tree();
    EXPECT_FALSE(ints.get_tree().root_is_leaf());
    EXPECT_EQ(ints.size(), 2500u);
    EXPECT_EQ(ints.get(2499), 4);
    EXPECT_EQ(nullable.size(), 1500u);
    EXPECT_EQ(nullable.get(1499), Opt(8));
    // Changes reach the columns array through the new accessors.
    ints.add(5);
    // The new root accessor must have been given the old one's parent and position, or the array
    // would not learn of a moved root.
    EXPECT_EQ(table.columns().get_as_ref(0).unchecked(), ints.get_ref());
    EXPECT_EQ(IntegerColumn(alloc, table.columns().get_as_ref(0).unchecked()).get(2500), 5);

    // And back to leaves.
    table.columns().set(0, int64_t(old_int));
    table.columns().set(1, int64_t(old_nullable));
    table.refresh_accessor_tree();
    EXPECT_TRUE(ints.get_tree().root_is_leaf());
    EXPECT_EQ(ints.size(), 3u);
    EXPECT_EQ(nullable.size(), 3u);
    EXPECT_FALSE(nullable.get(0));
    // The array names the old leaves again, so the big trees belong to these two accessors alone
    // and are freed through them.
    big.destroy();
    big_nullable.destroy();
}

// After a freeze, changes go to copies, so two accessor trees can see different versions of one
// column. The view must keep its old values until it is told to follow its parent, and must then
// pick up the column and its index.
TEST(ColumnRefresh, UpdateFromParentFollowsMovedNodes)
{
    FrozenAlloc alloc;
    TableDouble table(alloc);
    table.add_int_column(false, 4, true);
    table.get_column<IntegerColumn>(0).set(2, 42);
    alloc.freeze();
    // Taken before anything is copied, since it has to describe the state the view is attached to.
    size_t old_baseline = alloc.get_baseline();
    // A second accessor tree over the same nodes, as another transaction
    // sees them.
    TableDouble view(alloc);
    view.attach(table.columns().get_ref(), table);
    IntegerColumn& seen = view.get_column<IntegerColumn>(0);

    // A change copies the leaf and the columns array; the view still
    // reads its snapshot.
    table.get_column<IntegerColumn>(0).set(1, 41);
    // The changed leaf has a new ref, and storing that ref forces a copy of the frozen columns
    // array as well.
    EXPECT_NE(table.columns().get_ref(), view.columns().get_ref());
    EXPECT_EQ(seen.get(1), 0);

    // The view moves on to the new version.
    view.top.ref = table.columns().get_ref();
    // The new top ref has to be in place first: each level finds its node by reading the ref from
    // its parent.
    view.update_from_parent(old_baseline);
    EXPECT_EQ(seen.get_ref(), table.columns().get_as_ref(0).unchecked());
    EXPECT_EQ(seen.get(1), 41);
    EXPECT_EQ(seen.get(2), 42);
    EXPECT_EQ(seen.get_search_index()->get_ref(), table.columns().get_as_ref(1).unchecked());
}

// --- Bulk building ---

namespace {

struct Built {
    ref_type ref;
    // Elements that did not fit under a fixed height; 0 when the tree took them all.
    size_t rest;
};

// Builds a tree of n elements, all of value 3. A fixed_height of 0 lets the tree grow as high as n
// needs; any other value sets the number of levels, leaves included.
Built build(Allocator& alloc, size_t n, size_t fixed_height = 0)
{
    IntegerColumn::CreateHandler handler(3, alloc, Array::type_Normal);
    size_t rest = n;
    // The builder counts rest down as it fills leaves, so it enters as the number wanted and comes
    // back as the number left over.
    ref_type ref = ColumnBase::build(rest, fixed_height, alloc, handler);
    return {ref, rest};
}

} // namespace

TEST(ColumnBuild, TreesOfTheBuildersShapes)
{
    Allocator& alloc = Allocator::get_default();
    // Gives the element counts of an inner node's children. The first and last entries are
    // numbers, not refs, and are skipped.
    auto sizes = [&](ref_type ref) {
        std::vector<size_t> out;
        std::vector<int64_t> e = elements(alloc, ref);
        for (size_t i = 1; i + 1 < e.size(); ++i)
            out.push_back(Array::get_size_from_header(alloc.translate(ref_type(e[i]))));
        return out;
    };

    // Zero elements still give a real node, an empty leaf, rather than a null ref.
    Built empty = build(alloc, 0);
    EXPECT_EQ(empty.rest, 0u);
    EXPECT_TRUE(elements(alloc, empty.ref).empty());
    EXPECT_FALSE(Array::get_is_inner_bptree_node_from_header(alloc.translate(empty.ref)));

    // Exactly 1000 elements fit into one leaf, so no inner node is put above it.
    Built full = build(alloc, 1000);
    EXPECT_EQ(elements(alloc, full.ref), std::vector<int64_t>(1000, 3));

    Built two = build(alloc, 1001);
    std::vector<int64_t> root = elements(alloc, two.ref);
    // Stops the test on a wrong shape, before the indexing below could run past the end.
    ASSERT_EQ(root.size(), 4u);
    EXPECT_EQ(root[0], 2001);
    EXPECT_EQ(root[3], 2003);
    EXPECT_EQ(sizes(two.ref), (std::vector<size_t>{1000, 1}));

    // One element more than two levels can hold, 1000 leaves of 1000. The root becomes a third
    // level with a full left child and a right child for the single remaining element.
    Built big = build(alloc, 1000 * 1000 + 1);
    root = elements(alloc, big.ref);
    ASSERT_EQ(root.size(), 4u);
    EXPECT_EQ(root[0], 2 * 1000 * 1000 + 1);
    EXPECT_EQ(root[3], 2000003);
    std::vector<int64_t> left = elements(alloc, ref_type(root[1]));
    std::vector<int64_t> right = elements(alloc, ref_type(root[2]));
    // 1000 child refs plus the number at either end.
    EXPECT_EQ(left.size(), 1002u);
    EXPECT_EQ(left[0], 2001);
    EXPECT_EQ(left.back(), 2000001);
    EXPECT_EQ(sizes(ref_type(root[1])), std::vector<size_t>(1000, 1000));
    // The lone element still gets its own inner node, since all leaves must lie at the same depth.
    // Its total is 2 * 1 + 1 = 3.
    EXPECT_EQ(right, (std::vector<int64_t>{2001, right[1], 3}));
    EXPECT_EQ(sizes(ref_type(root[2])), (std::vector<size_t>{1}));
    auto shape = test::check_bptree(big.ref, alloc);
    EXPECT_EQ(shape.error, "");
    EXPECT_TRUE(shape.all_compact);

    // A fixed height adds levels even when the elements have run out.
    Built tall = build(alloc, 5, 3);
    root = elements(alloc, tall.ref);
    // The first entry follows the level and not the content: a child at this height could hold
    // 1000 * 1000 elements, though only 5 exist. The total is 2 * 5 + 1 = 11 on both inner levels.
    EXPECT_EQ(root, (std::vector<int64_t>{2 * 1000 * 1000 + 1, root[1], 11}));
    std::vector<int64_t> mid = elements(alloc, ref_type(root[1]));
    EXPECT_EQ(mid, (std::vector<int64_t>{2001, mid[1], 11}));
    EXPECT_EQ(elements(alloc, ref_type(mid[1])), std::vector<int64_t>(5, 3));
    // A height also caps what is made; the rest is left for the caller.
    Built capped = build(alloc, 2500, 1);
    // Height 1 allows a single leaf, which takes 1000 of the 2500.
    EXPECT_EQ(capped.rest, 1500u);
    EXPECT_EQ(elements(alloc, capped.ref).size(), 1000u);

    for (const Built& b : {empty, full, two, big, tall, capped})
        Array::destroy_deep(b.ref, alloc);
}

// A build that runs out of memory must free every node made so far, whether already linked into a
// parent or not, because the caller gets an exception and no ref to clean up with.
TEST(ColumnBuild, FailureLeavesNothingBehind)
{
    // Every allocation of a three-level build, made to fail in turn.
    FrozenAlloc probe;
    build(probe, 1000 * 1000 + 2500);
    // The successful run tells how many allocations there are to fail.
    size_t total = probe.alloc_count;
    // The step grows with k, giving 1, 2, 3, 5, 7, 10, 14 and so on. Early allocations are tried
    // densely and later ones sampled, which keeps the number of large builds small.
    for (size_t k = 1; k <= total; k += 1 + k / 3) {
        FrozenAlloc alloc;
        alloc.fail_after(k);
        EXPECT_THROW(build(alloc, 1000 * 1000 + 2500), std::bad_alloc) << k;
        // Equal counts mean that each node allocated before the failure was given back.
        EXPECT_EQ(alloc.frees, alloc.alloc_count) << k;
    }
}
