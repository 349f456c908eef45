// The table accessor of table.*: stored form, counting, subtables, column
// management, rows and their accessors, and typed cells.
#include <tessel/table.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>

#include <tessel/column_mixed.hpp>
#include <tessel/column_string_enum.hpp>
#include <tessel/column_table.hpp>
#include <tessel/descriptor.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/index_string.hpp>
#include <tessel/row.hpp>

#include "support/frozen_alloc.hpp"
#include "support/random_seed.hpp"
#include "support/table_support.hpp"

// A test can make a heap allocation fail.
#include "support/replaced_new.hpp"

namespace tessel {
namespace {

using test::FrozenAlloc;
using test::StandInView;
using test::TableParentSlot;

// Runs f and passes when it throws a LogicError of the given kind. ADD_FAILURE is reached when f
// returns normally; it does not stop the test, so the checks after it still run. An exception of
// another type is not caught here and ends the calling test as a failure.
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

// Reads a node as a flat list of integers, straight from its ref. Slots that hold refs come out as
// plain numbers, so callers convert them back with ref_type to go one level down. The local array
// has no parent and is only read, so nothing in the stored tree changes.
std::vector<int64_t> array_values(Allocator& alloc, ref_type ref)
{
    Array a(alloc);
    a.init_from_ref(ref);
    std::vector<int64_t> values;
    for (size_t i = 0; i < a.size(); ++i)
        values.push_back(a.get(i));
    return values;
}

// The names of a spec whose top is at ref.
std::vector<std::string> spec_names(Allocator& alloc, ref_type spec_ref)
{
    // The names are the second slot of the spec's top array. That slot is read directly from the
    // translated node header, without an accessor for the top. Each name is copied with its
    // explicit size into a std::string, so the result does not depend on the node staying in
    // memory.
    ArrayString names(alloc, false);
    names.init_from_ref(ref_type(Array::get(alloc.translate(spec_ref), 1)));
    std::vector<std::string> result;
    for (size_t i = 0; i < names.size(); ++i)
        result.emplace_back(names.get(i).data(), names.get(i).size());
    return result;
}

// A table with a column of every type a free-standing table can hold, each
// nullable and not where that means something, and a subtable column whose
// subtables have a subtable column of their own.
struct EveryType {
    // The enumerators serve as column indexes, so their order must be the order of the add_column
    // calls below. With count last it equals the number of columns, 17; a new column needs an
    // enumerator in the same position, or later names would address the wrong column.
    enum : size_t { i, in, b, bn, s, sn, bin, binn, t, m, d, ts, tsn, f, fn, dd, ddn, count };

    // The subtable specs are built through the descriptors that add_column hands back: sub
    // describes the rows of "t", subsub those of "tt" inside it. Argument order differs between
    // the two levels: a table takes nullable before the descriptor pointer, a descriptor takes it
    // after, hence the nullptr in front of true for "y".
    static void add_columns(Table& table)
    {
        table.add_column(type_Int, "i");
        table.add_column(type_Int, "in", true);
        table.add_column(type_Bool, "b");
        table.add_column(type_Bool, "bn", true);
        table.add_column(type_String, "s");
        table.add_column(type_String, "sn", true);
        table.add_column(type_Binary, "bin");
        table.add_column(type_Binary, "binn", true);
        DescriptorRef sub;
        table.add_column(type_Table, "t", false, &sub);
        sub->add_column(type_Int, "x");
        DescriptorRef subsub;
        sub->add_column(type_Table, "tt", &subsub);
        subsub->add_column(type_Int, "y", nullptr, true);
        table.add_column(type_Mixed, "m");
        table.add_column(type_OldDateTime, "d");
        table.add_column(type_Timestamp, "ts");
        table.add_column(type_Timestamp, "tsn", true);
        table.add_column(type_Float, "f");
        table.add_column(type_Float, "fn", true);
        table.add_column(type_Double, "dd");
        table.add_column(type_Double, "ddn", true);
    }
};

TEST(TableStorage, EveryColumnTypeHasItsStoredSpecAndColumns)
{
    // The allocator counts allocations and frees and has to outlive the table, so the table lives
    // in the inner block and the two counts are compared once it is gone.
    FrozenAlloc alloc;
    {
        TableRef table = Table::create(alloc);
        EveryType::add_columns(*table);
        table->add_empty_row(2);

        // The top of a table has two slots: the ref of its spec and the ref of its array of column
        // roots. This accessor is a second, read-only look at the same node the table is using.
        Array top(alloc);
        top.init_from_ref(table->get_top_ref());
        ASSERT_EQ(top.size(), 2u);
        ref_type spec_ref = top.get_as_ref(0).unchecked();
        ASSERT_EQ(array_values(alloc, spec_ref).size(), 4u);
        std::vector<int64_t> spec_top = array_values(alloc, spec_ref);
        // One type code per column, in column order. A nullable column has the same code as its
        // plain twin, so "i" and "in" both give 0 and "f" and "fn" both give 9; the difference is
        // kept in the attributes, not here. The lone 5 at position 8 is the subtable column "t".
        EXPECT_EQ(array_values(alloc, ref_type(spec_top[0])),
                  (std::vector<int64_t>{0, 0, 1, 1, 2, 2, 4, 4, 5, 6, 7, 8, 8, 9, 9, 10, 10}));
        EXPECT_EQ(spec_names(alloc, spec_ref),
                  (std::vector<std::string>{"i", "in", "b", "bn", "s", "sn", "bin", "binn", "t", "m", "d", "ts", "tsn",
                                            "f", "fn", "dd", "ddn"}));
        // The value 16 stands at positions 1, 3, 5, 7, 12, 14 and 16, which are the columns added
        // as nullable. The loop further down tests the same bit through col_attr_Nullable. No
        // other attribute is set, since no column has a search index.
        EXPECT_EQ(array_values(alloc, ref_type(spec_top[2])),
                  (std::vector<int64_t>{0, 16, 0, 16, 0, 16, 0, 16, 0, 0, 0, 0, 16, 0, 16, 0, 16}));
        // One subspec entry, the subtables' spec, itself with one entry.
        std::vector<int64_t> subspecs = array_values(alloc, ref_type(spec_top[3]));
        // The subspec array has an entry per subtable column, not per column: "t" is the one
        // column of 17 that needs one.
        ASSERT_EQ(subspecs.size(), 1u);
        std::vector<int64_t> sub_top = array_values(alloc, ref_type(subspecs[0]));
        // Four slots, because the subtables' own column "tt" needs a subspec array in the last
        // one.
        ASSERT_EQ(sub_top.size(), 4u);
        EXPECT_EQ(array_values(alloc, ref_type(sub_top[0])), (std::vector<int64_t>{0, 5}));
        EXPECT_EQ(spec_names(alloc, ref_type(subspecs[0])), (std::vector<std::string>{"x", "tt"}));
        EXPECT_EQ(array_values(alloc, ref_type(sub_top[2])), (std::vector<int64_t>{0, 0}));
        std::vector<int64_t> subsub = array_values(alloc, ref_type(sub_top[3]));
        ASSERT_EQ(subsub.size(), 1u);
        std::vector<int64_t> subsub_top = array_values(alloc, ref_type(subsub[0]));
        // Three slots instead of four: the innermost spec has no subtable column, so it has no
        // subspec array at all. Code that walks specs must look at the size of the top before it
        // reads slot 3.
        ASSERT_EQ(subsub_top.size(), 3u);
        EXPECT_EQ(array_values(alloc, ref_type(subsub_top[0])), (std::vector<int64_t>{0}));
        EXPECT_EQ(array_values(alloc, ref_type(subsub_top[2])), (std::vector<int64_t>{16}));

        // One root per column, none indexed; each holds both rows.
        std::vector<int64_t> columns = array_values(alloc, top.get_as_ref(1).unchecked());
        // Column roots, types and attributes can share the index c in the loop below because no
        // column is indexed. A search index would add a root of its own right after its column and
        // shift the later ones.
        ASSERT_EQ(columns.size(), size_t(EveryType::count));
        std::vector<int64_t> types = array_values(alloc, ref_type(spec_top[0]));
        std::vector<int64_t> attrs = array_values(alloc, ref_type(spec_top[2]));
        for (size_t c = 0; c < columns.size(); ++c) {
            // The size of each column is worked out from its stored root alone, with no column
            // accessor. The type and the nullable flag are passed in because they are held in the
            // spec and not with the root.
            EXPECT_EQ(ColumnBase::column_size_from_ref(ColumnType(types[c]), ref_type(columns[c]), alloc,
                                                       (attrs[c] & col_attr_Nullable) != 0),
                      2u)
                << c;
        }
        EXPECT_EQ(Table::row_count_from_refs(spec_ref, top.get_as_ref(1).unchecked(), alloc), 2u);
    }
    // The free-standing table owned every node.
    EXPECT_EQ(alloc.alloc_count, alloc.frees);
}

TEST(TableStorage, NewCellsAreNullOrDefaultByNullability)
{
    TableRef table = Table::create();
    EveryType::add_columns(*table);
    // One row is added and nothing is written to it, so each read below shows what the column
    // itself puts into a new cell. Nullable columns are read through Optional or is_null, since a
    // plain getter would have no way to report a null.
    table->add_empty_row();
    using E = EveryType;
    EXPECT_EQ(table->get_int(E::i, 0), 0);
    EXPECT_FALSE(table->get<util::Optional<int64_t>>(E::in, 0));
    EXPECT_FALSE(table->get_bool(E::b, 0));
    EXPECT_FALSE(table->get<util::Optional<bool>>(E::bn, 0));
    EXPECT_FALSE(table->get_string(E::s, 0).is_null());
    EXPECT_EQ(table->get_string(E::s, 0).size(), 0u);
    EXPECT_TRUE(table->get_string(E::sn, 0).is_null());
    EXPECT_FALSE(table->get_binary(E::bin, 0).is_null());
    EXPECT_TRUE(table->get_binary(E::binn, 0).is_null());
    EXPECT_EQ(table->get_subtable_size(E::t, 0), 0u);
    // A new mixed cell is neither null nor without a type: it reads as the integer 0.
    EXPECT_EQ(table->get_mixed(E::m, 0).get_type(), type_Int);
    EXPECT_EQ(table->get_mixed(E::m, 0).get_int(), 0);
    EXPECT_EQ(table->get_olddatetime(E::d, 0), OldDateTime(0));
    EXPECT_EQ(table->get_timestamp(E::ts, 0), Timestamp(0, 0));
    EXPECT_TRUE(table->get_timestamp(E::tsn, 0).is_null());
    EXPECT_EQ(table->get_float(E::f, 0), 0.0f);
    EXPECT_FALSE(table->get<util::Optional<float>>(E::fn, 0));
    EXPECT_EQ(table->get_double(E::dd, 0), 0.0);
    EXPECT_FALSE(table->get<util::Optional<double>>(E::ddn, 0));
    // A column that is not nullable never reads as null, not even a
    // subtable cell never written.
    for (size_t c = 0; c < E::count; ++c) {
        bool nullable = table->is_nullable(c);
        EXPECT_EQ(table->is_null(c, 0), nullable) << c;
    }
}

// Values go in through one accessor and are read back through another that starts from nothing but
// the ref in the slot. Whatever had stayed in the first accessor, or had not been passed up from a
// nested subtable to the root, would be missing in the second half.
TEST(TableStorage, FreshAccessorReadsBackEveryValueAndNestedSubtable)
{
    FrozenAlloc alloc;
    TableParentSlot slot;
    // The slot plays the parent of the table, so a top node that moves is recorded in slot.ref.
    // The nodes belong to the test and not to the accessor, which is why they are destroyed by
    // hand at the end.
    slot.ref = Table::create_empty_table(alloc);
    using E = EveryType;
    {
        TableRef table = test::attach_table(slot, alloc);
        E::add_columns(*table);
        table->add_empty_row(3);
        table->set_int(E::i, 1, -5);
        table->set_int(E::in, 2, 9);
        table->set_bool(E::bn, 1, true);
        table->set_string(E::s, 0, "abc");
        // An empty string in a nullable column must come back as a string and not as null, which
        // is checked in the second half.
        table->set_string(E::sn, 2, "");
        // The size is given because the data starts with a zero byte; taken as a C string it would
        // be empty. The two bytes are 0 and 'x'.
        table->set_binary(E::binn, 1, BinaryData("\0x", 2));
        table->set_string(E::m, 2, "mixed");
        table->set_olddatetime(E::d, 1, OldDateTime(77));
        table->set_timestamp(E::tsn, 0, Timestamp(3, 4));
        table->set_float(E::fn, 1, 1.5f);
        table->set_double(E::dd, 2, -2.25);
        TableRef sub = table->get_subtable(E::t, 1);
        sub->add_empty_row(2);
        sub->set_int(0, 1, 42);
        TableRef subsub = sub->get_subtable(1, 1);
        subsub->add_empty_row();
        subsub->set_int(0, 0, 7);
    }
    // The slot was told once, although three table accessors ended in the block: the two subtables
    // are children of their columns, and only the outer table is a child of the slot.
    EXPECT_EQ(slot.destroyed_children, 1u);
    {
        TableRef table = test::attach_table(slot, alloc);
        ASSERT_EQ(table->size(), 3u);
        ASSERT_EQ(table->get_column_count(), size_t(E::count));
        EXPECT_EQ(table->get_column_name(E::tsn), "tsn");
        EXPECT_EQ(table->get_column_type(E::m), type_Mixed);
        EXPECT_EQ(table->get_int(E::i, 1), -5);
        EXPECT_EQ(*table->get<util::Optional<int64_t>>(E::in, 2), 9);
        EXPECT_TRUE(*table->get<util::Optional<bool>>(E::bn, 1));
        EXPECT_EQ(table->get_string(E::s, 0), "abc");
        EXPECT_FALSE(table->get_string(E::sn, 2).is_null());
        EXPECT_EQ(table->get_binary(E::binn, 1), BinaryData("\0x", 2));
        EXPECT_EQ(table->get_mixed(E::m, 2).get_string(), "mixed");
        EXPECT_EQ(table->get_olddatetime(E::d, 1), OldDateTime(77));
        EXPECT_EQ(table->get_timestamp(E::tsn, 0), Timestamp(3, 4));
        EXPECT_EQ(table->get_float(E::fn, 1), 1.5f);
        EXPECT_EQ(table->get_double(E::dd, 2), -2.25);
        // Row 0 never had a subtable written and still counts as size 0, next to row 1 with its
        // two rows.
        EXPECT_EQ(table->get_subtable_size(E::t, 0), 0u);
        EXPECT_EQ(table->get_subtable_size(E::t, 1), 2u);
        TableRef sub = table->get_subtable(E::t, 1);
        EXPECT_EQ(sub->get_column_name(1), "tt");
        EXPECT_EQ(sub->get_int(0, 1), 42);
        EXPECT_EQ(sub->get_subtable_size(1, 0), 0u);
        TableRef subsub = sub->get_subtable(1, 1);
        // The column "y" is nullable, so the value is read through Optional and then dereferenced.
        EXPECT_EQ(*subsub->get<util::Optional<int64_t>>(0, 0), 7);
    }
    // Both accessors are gone by now. Letting go of a table in a slot frees no nodes, unlike a
    // free-standing table, so the whole tree is freed from the ref and the counts can then agree.
    Array::destroy_deep(slot.ref, alloc);
    EXPECT_EQ(alloc.alloc_count, alloc.frees);
}

// The row count is taken from a stored column, and a table without columns has none to ask. Zero
// must come back instead of a read of a first root that does not exist.
TEST(TableStorage, RowCountFromRefsWithoutColumnsIsZero)
{
    Allocator& alloc = Allocator::get_default();
    ref_type top_ref = Table::create_empty_table(alloc);
    std::vector<int64_t> top = array_values(alloc, top_ref);
    EXPECT_EQ(Table::row_count_from_refs(ref_type(top[0]), ref_type(top[1]), alloc), 0u);
    Array::destroy_deep(top_ref, alloc);
}

// --- Counting and subtables ---

TEST(TableRefs, SubtableColumnKeepsItsTableAliveWhileItCachesSubtables)
{
    FrozenAlloc alloc;
    // A plain pointer, so that it adds no reference. Were it a TableRef, the table would stay
    // alive through it and the checks after the inner block would prove nothing.
    Table* parent_ptr;
    {
        // Declared outside the inner block so that it outlives the caller's own reference to the
        // parent table.
        TableRef sub;
        {
            TableRef table = Table::create(alloc);
            parent_ptr = table.get();
            DescriptorRef subdesc;
            table->add_column(type_Table, "t", false, &subdesc);
            subdesc->add_column(type_Int, "x");
            subdesc.reset();
            table->add_empty_row(2);
            sub = table->get_subtable(0, 1);
            // The same accessor while one is held.
            EXPECT_EQ(table->get_subtable(0, 1), sub);
            auto& column = static_cast<SubtableColumn&>(table->get_column_base(0));
            // Two requests for row 1 gave one accessor, so the cache holds a single entry. While
            // it is not empty, the column holds a reference to its table.
            EXPECT_EQ(column.num_cached_subtable_accessors(), 1u);
        }
        // The caller's reference to the parent is gone; the column's keeps
        // it, and the subtable still reaches it.
        EXPECT_EQ(sub->get_parent_table_ptr(), parent_ptr);
        EXPECT_EQ(sub->get_parent_row_index(), 1u);
        sub->add_empty_row();
        EXPECT_EQ(parent_ptr->get_subtable_size(0, 1), 1u);
    }
    // The last subtable release let the parent go too, with its nodes.
    EXPECT_EQ(alloc.alloc_count, alloc.frees);
}

// The cache does not keep a subtable accessor alive by itself. When the last outside reference
// goes, the entry goes too, and a later request builds a new accessor from the stored cell. What
// was written through the old one is found again because it had reached the nodes.
TEST(TableRefs, ReleasedSubtableLeavesTheCacheAndANewAccessorIsMade)
{
    TableRef table = Table::create();
    DescriptorRef subdesc;
    table->add_column(type_Table, "t", false, &subdesc);
    subdesc->add_column(type_Int, "x");
    table->add_empty_row();
    auto& column = static_cast<SubtableColumn&>(table->get_column_base(0));
    {
        TableRef sub = table->get_subtable(0, 0);
        sub->add_empty_row();
        sub->set_int(0, 0, 5);
    }
    EXPECT_EQ(column.num_cached_subtable_accessors(), 0u);
    // get_subtable_accessor only looks in the cache and gives an empty reference when nothing is
    // there, while get_subtable makes an accessor if needed. Asking in this order shows that the
    // lookup itself creates nothing.
    EXPECT_FALSE(table->get_subtable_accessor(0, 0));
    TableRef again = table->get_subtable(0, 0);
    EXPECT_EQ(again->get_int(0, 0), 5);
    EXPECT_EQ(table->get_subtable_accessor(0, 0), again);
}

// A subtable that was never written has no nodes: its cell in the parent column is 0 and its
// accessor is degenerate. Reading leaves it so. The first write creates the array of column roots
// and stores its ref in the parent cell, and setting the cell to null takes the accessor back to
// the first state.
TEST(TableRefs, DegenerateSubtableMakesItsColumnsOnFirstWrite)
{
    FrozenAlloc alloc;
    TableRef table = Table::create(alloc);
    DescriptorRef subdesc;
    table->add_column(type_Table, "t", false, &subdesc);
    subdesc->add_column(type_Int, "x");
    subdesc->add_column(type_String, "s");
    table->add_empty_row();
    auto& column = static_cast<SubtableColumn&>(table->get_column_base(0));
    // The raw cell value, which is the ref of the subtable's column array, or 0 when there is
    // none.
    EXPECT_EQ(column.get(0), 0);

    TableRef sub = table->get_subtable(0, 0);
    EXPECT_TRUE(sub->is_degenerate());
    EXPECT_EQ(sub->size(), 0u);
    EXPECT_EQ(sub->get_columns_ref(), 0u);
    // Making the accessor and asking for its size did not write to the parent cell.
    EXPECT_EQ(column.get(0), 0);

    sub->add_empty_row();
    EXPECT_FALSE(sub->is_degenerate());
    // The accessor and the parent cell must name the same node. If the ref had stayed in the
    // accessor alone, the new rows would be lost with it.
    ref_type columns_ref = ref_type(column.get(0));
    ASSERT_NE(columns_ref, 0u);
    EXPECT_EQ(sub->get_columns_ref(), columns_ref);
    EXPECT_EQ(array_values(alloc, columns_ref).size(), 2u);
    EXPECT_EQ(table->get_subtable_size(0, 0), 1u);

    // A cell set to null frees the subtable; its accessor turns degenerate.
    column.set_null(0);
    // Degenerate is not detached: the row in the parent still exists, so the accessor stays usable
    // and merely has no nodes behind it.
    EXPECT_TRUE(sub->is_attached());
    EXPECT_TRUE(sub->is_degenerate());
    EXPECT_EQ(sub->size(), 0u);
}

// The spec of a subtable belongs to the parent's column and not to the subtable. Addresses are
// compared here, not contents: both accessors must use one Spec object, and both must give the
// descriptor that was handed out when the column was added. A change of columns through one is
// therefore a change for both.
TEST(TableRefs, SubtablesShareTheirColumnsSpec)
{
    TableRef table = Table::create();
    DescriptorRef subdesc;
    table->add_column(type_Table, "t", false, &subdesc);
    subdesc->add_column(type_Int, "x");
    table->add_empty_row(2);
    TableRef a = table->get_subtable(0, 0);
    TableRef b = table->get_subtable(0, 1);
    EXPECT_TRUE(a->has_shared_type());
    EXPECT_EQ(&a->get_spec(), &b->get_spec());
    EXPECT_EQ(a->get_descriptor(), subdesc);
    EXPECT_EQ(b->get_descriptor(), subdesc);
}

TEST(TableRefs, ErasedRowDetachesItsSubtableAccessorWhileHeld)
{
    TableRef table = Table::create();
    DescriptorRef subdesc;
    table->add_column(type_Table, "t", false, &subdesc);
    subdesc->add_column(type_Int, "x");
    table->add_empty_row(3);
    TableRef first = table->get_subtable(0, 0);
    TableRef last = table->get_subtable(0, 2);
    last->add_empty_row();
    last->set_int(0, 0, 8);
    // The last row, 2, takes the place of row 0. The accessor on the removed row is detached
    // although it is still held, and the one on row 2 must now report row 0 and keep its value 8.
    table->move_last_over(0);
    EXPECT_FALSE(first->is_attached());
    expect_logic_error(LogicError::detached_accessor, [&] { first->add_empty_row(); });
    ASSERT_TRUE(last->is_attached());
    EXPECT_EQ(last->get_parent_row_index(), 0u);
    EXPECT_EQ(last->get_int(0, 0), 8);
    // Two rows go in at the front, so the followed subtable moves from parent row 0 to 2. The
    // write after it goes through the held accessor and is read through the parent, which shows
    // that both mean the same cell.
    table->insert_empty_row(0, 2);
    EXPECT_EQ(last->get_parent_row_index(), 2u);
    last->set_int(0, 0, 9);
    EXPECT_EQ(table->get_subtable(0, 2)->get_int(0, 0), 9);
}

// --- Paths, parents and versions ---

TEST(TablePaths, SubtablePathRunsFromTheTableOutwards)
{
    // A group-level table stands in for the group: a parent that reports
    // no group writes nothing, so the path ends at the top table's slot.
    TableParentSlot slot;
    // The test owns this tree, as the accessor in the slot does not free it; it is destroyed after
    // the block.
    slot.ref = Table::create_empty_table(Allocator::get_default());
    {
        TableRef table = test::attach_table(slot, Allocator::get_default());
        DescriptorRef sub;
        table->add_column(type_Int, "i");
        table->add_column(type_Table, "t", false, &sub);
        DescriptorRef subsub;
        sub->add_column(type_Bool, "b");
        sub->add_column(type_Table, "tt", &subsub);
        subsub->add_column(type_Int, "y");
        table->add_empty_row(4);
        TableRef level1 = table->get_subtable(1, 3);
        level1->add_empty_row(6);
        TableRef level2 = level1->get_subtable(1, 5);

        size_t path[8];
        size_t* end = level2->fill_subtable_path(path, path + 8);
        ASSERT_NE(end, nullptr);
        // The path is written from the inside out, row before column: row 5 in column 1 of level1,
        // row 3 in column 1 of the top table, then 0 for the top table's place in its parent. That
        // makes five entries, so the buffers of one to four entries tried next have to give a null
        // pointer instead of a cut path.
        EXPECT_EQ(std::vector<size_t>(path, end), (std::vector<size_t>{5, 1, 3, 1, 0}));
        // Too small a buffer at every cut.
        for (size_t n = 1; n < 5; ++n)
            EXPECT_EQ(level2->fill_subtable_path(path, path + n), nullptr) << n;
        EXPECT_EQ(level2->get_group_level_index(), npos);
    }
    Array::destroy_deep(slot.ref, Allocator::get_default());
}

TEST(TableVersions, WritesBumpTheTableAndItsParents)
{
    // An allocator of its own, because observing a version is done on the allocator: the calls
    // below mark this table's state and no other test's.
    DefaultAllocator alloc;
    TableRef table = Table::create(alloc);
    DescriptorRef subdesc;
    table->add_column(type_Int, "i");
    table->add_column(type_Table, "t", false, &subdesc);
    subdesc->add_column(type_Int, "x");
    table->add_empty_row();
    TableRef sub = table->get_subtable(1, 0);
    sub->add_empty_row();

    // The version is noted first, then marked as observed, then the subtable is written. The write
    // has to travel up, so the parent changes as well and ends on the same version as the
    // subtable.
    uint64_t before = table->get_content_version();
    alloc.observe_content_version();
    sub->set_int(0, 0, 1);
    EXPECT_NE(table->get_content_version(), before);
    EXPECT_EQ(table->get_content_version(), sub->get_content_version());

    // Changes between two observations count once.
    alloc.observe_content_version();
    uint64_t v = table->get_content_version();
    // The first write after the observation moves the version from v to after_one. The second
    // finds a version nobody has observed yet and leaves it alone. Code that compares versions
    // therefore has to observe before it relies on a later difference.
    table->set_int(0, 0, 1);
    uint64_t after_one = table->get_content_version();
    table->set_int(0, 0, 2);
    EXPECT_NE(after_one, v);
    EXPECT_EQ(table->get_content_version(), after_one);
}

// --- Registries ---

TEST(TableViews, RegisteredViewsFollowRowChangesAndLetGoOnDetach)
{
    TableRef table = Table::create();
    table->add_column(type_Int, "i");
    table->add_empty_row(8);
    StandInView view(*table, {0, 2, 5, 7});
    table->insert_empty_row(8);
    EXPECT_TRUE(view.calls.empty()); // appends are no change for views
    table->insert_empty_row(1);
    table->move_row(3, 6);
    table->swap_rows(0, 8);
    table->remove(1);
    table->move_last_over(2);
    // The last two entries follow from the sizes: two inserts make 10 rows, the erase leaves 9, so
    // the last row is 8 when row 2 is removed by moving the last over it. The numbers after the
    // name are from and to in that order.
    EXPECT_EQ(view.calls, (std::vector<std::string>{"insert 1 1", "move 3 6", "swap 0 8", "erase 1 1",
                                                    "move_last_over 8 2"}));
    table->clear();
    EXPECT_EQ(view.calls.back(), "clear");
    // A clear does not shorten the view: it keeps its four entries, each marked as detached.
    EXPECT_EQ(view.rows, std::vector<int64_t>(4, StandInView::detached));

    // This view is taken out of the registry before the table is detached, and the second request
    // to take it out finds nothing and must do no harm to the view that is still registered.
    StandInView other(*table, {});
    table->unregister_view(&other);
    table->unregister_view(&other); // not registered: ignored
    table->detach();
    EXPECT_FALSE(view.is_attached());
}

TEST(TableViewsDeath, MovingAnUnregisteredViewIsFatal)
{
    TableRef table = Table::create();
    StandInView a(*table, {});
    table->unregister_view(&a);
    // The statement runs in a child process, so the abort does not end the test run, and the table
    // and the view in this process are left as they were. The second argument is matched against
    // what the child wrote to its error output.
    EXPECT_DEATH(table->move_registered_view(&a, &a), "Assertion failed: false");
}

// --- Column management ---

TEST(TableColumns, AddedColumnsFillExistingRows)
{
    TableRef table = Table::create();
    table->add_column(type_Int, "i");
    table->add_empty_row(3);
    table->set_int(0, 2, 4);
    // Both inserts are at position 0, so "g" ends up in front of "f", and "i" moves from 0 to 2.
    // The final order is g, f, i, s, t, which is what the indexes in the loop below use.
    table->insert_column(0, type_Float, "f", true);
    table->insert_column(0, type_Float, "g");
    table->add_column(type_String, "s", true);
    table->add_column(type_Timestamp, "t");
    for (size_t r = 0; r < 3; ++r) {
        EXPECT_EQ(table->get_float(0, r), 0.0f);
        EXPECT_FALSE(table->get<util::Optional<float>>(1, r));
        EXPECT_TRUE(table->get_string(3, r).is_null());
        EXPECT_EQ(table->get_timestamp(4, r), Timestamp(0, 0));
    }
    // The value written before the inserts is still in row 2, now under column index 2.
    EXPECT_EQ(table->get_int(2, 2), 4);
    EXPECT_EQ(table->get_column_index("s"), 3u);
}

TEST(TableColumns, RemovingColumnsKeepsTheOthersInPlace)
{
    TableRef table = Table::create();
    table->add_column(type_Int, "a");
    table->add_column(type_String, "b");
    table->add_column(type_Int, "c");
    table->add_empty_row(2);
    table->set_string(1, 1, "x");
    table->set_int(2, 1, 3);
    // Columns behind the removed one move down by one: "b" goes from 1 to 0 and "c" from 2 to 1,
    // with their values.
    table->remove_column(0);
    EXPECT_EQ(table->get_column_count(), 2u);
    EXPECT_EQ(table->get_string(0, 1), "x");
    EXPECT_EQ(table->get_int(1, 1), 3);
    // One column is left and still knows of both rows, so the table keeps its size.
    table->remove_column(1);
    EXPECT_EQ(table->size(), 2u);
    // The last public column takes the rows with it.
    table->remove_column(0);
    EXPECT_EQ(table->size(), 0u);
    EXPECT_EQ(table->get_column_count(), 0u);
}

// Each refusal has to come before the first allocation or write. The state is noted after the
// setup and compared after the last refused call: no new node, the same top ref, one column and
// one row. A half-made column would show in at least one of them.
TEST(TableColumns, RefusalsChangeNothing)
{
    FrozenAlloc alloc;
    TableRef table = Table::create(alloc);
    table->add_column(type_Int, "a");
    table->add_empty_row();
    TableRef other = Table::create(alloc);
    size_t allocs = alloc.alloc_count;
    ref_type top_ref = table->get_top_ref();
    // The longest name that is accepted has 63 bytes; 64 is one too many. The short name is used
    // at the end, to show that the table still takes columns after the refusals.
    std::string name63(63, 'n');
    std::string name64(64, 'n');
    expect_logic_error(LogicError::column_name_too_long, [&] { table->add_column(type_Int, name64); });
    // With one column, position 1 would be an append. Position 2 is the first that is out of
    // range.
    expect_logic_error(LogicError::column_index_out_of_range, [&] { table->insert_column(2, type_Int, "x"); });
    expect_logic_error(LogicError::illegal_data_type, [&] { table->add_column(type_Link, "l"); });
    expect_logic_error(LogicError::illegal_data_type, [&] { table->add_column(type_LinkList, "l"); });
    expect_logic_error(LogicError::illegal_data_type, [&] { table->add_column(DataType(3), "l"); });
    expect_logic_error(LogicError::column_index_out_of_range, [&] { table->remove_column(1); });
    expect_logic_error(LogicError::wrong_kind_of_table,
                       [&] { table->add_column_link(type_Link, "l", *other); });
    // Both tables are free-standing, so the kind of table is wrong here too, yet the data type is
    // what gets reported: the type is checked before the tables are.
    expect_logic_error(LogicError::illegal_data_type,
                       [&] { table->add_column_link(type_Int, "l", *other); });
    EXPECT_EQ(alloc.alloc_count, allocs);
    EXPECT_EQ(table->get_top_ref(), top_ref);
    EXPECT_EQ(table->get_column_count(), 1u);
    EXPECT_EQ(table->size(), 1u);
    table->add_column(type_Int, name63);
    EXPECT_EQ(table->get_column_name(1), name63);
    expect_logic_error(LogicError::illegal_data_type, [&] { table->get_link_type(0); });
}

TEST(TableColumns, SubtableColumnsChangeEveryStoredSubtable)
{
    TableRef table = Table::create();
    DescriptorRef sub;
    table->add_column(type_Table, "t", false, &sub);
    sub->add_column(type_Int, "x");
    table->add_empty_row(3);
    // Row 0 keeps a degenerate subtable; row 1 has no accessor; row 2 has one.
    {
        // The accessor is released at the end of the block, so row 1 keeps stored nodes that
        // nobody holds. A change of columns has to find them through the parent column and not
        // through the cache.
        TableRef s1 = table->get_subtable(0, 1);
        s1->add_empty_row(2);
        s1->set_int(0, 1, 11);
    }
    TableRef s2 = table->get_subtable(0, 2);
    s2->add_empty_row();
    s2->set_int(0, 0, 22);

    // The new column goes in front, so "x" moves from 0 to 1, and "b" is added behind it. Stored
    // subtables get cells for the rows they have, null for "d" and false for "b". Row 0 has no
    // nodes to change and still counts as empty.
    sub->insert_column(0, type_Double, "d", nullptr, true);
    sub->add_column(type_Bool, "b");
    EXPECT_EQ(table->get_subtable_size(0, 0), 0u);
    TableRef s1 = table->get_subtable(0, 1);
    ASSERT_EQ(s1->get_column_count(), 3u);
    EXPECT_EQ(s1->size(), 2u);
    EXPECT_FALSE(s1->get<util::Optional<double>>(0, 1));
    EXPECT_EQ(s1->get_int(1, 1), 11);
    EXPECT_FALSE(s1->get_bool(2, 1));
    EXPECT_EQ(s2->get_int(1, 0), 22);
    EXPECT_FALSE(s2->get_bool(2, 0));

    // Column 1 is "x". The held accessors must drop it at once, so that index 1 means "b" from
    // here on.
    sub->remove_column(1);
    EXPECT_EQ(s1->get_column_count(), 2u);
    EXPECT_EQ(s2->get_column_type(1), type_Bool);
    // A write after the change shows that the held accessor works on the current column and not on
    // one that was removed.
    s2->set_bool(1, 0, true);
    EXPECT_TRUE(s2->get_bool(1, 0));
}

TEST(TableColumns, NestedSubtableColumnsReachSubtablesWithoutAccessors)
{
    TableRef table = Table::create();
    DescriptorRef sub;
    table->add_column(type_Table, "t", false, &sub);
    DescriptorRef subsub;
    sub->add_column(type_Table, "tt", &subsub);
    subsub->add_column(type_Int, "y");
    table->add_empty_row(2);
    {
        // Both levels are released at the end of the block. When the column is added afterwards,
        // no accessor leads to the inner subtable, and it has to be reached by following the
        // stored cells from row 1 of the table to row 1 of the middle level.
        TableRef s = table->get_subtable(0, 1);
        s->add_empty_row(2);
        TableRef ss = s->get_subtable(0, 1);
        ss->add_empty_row(3);
        ss->set_int(0, 2, 5);
    }
    subsub->add_column(type_String, "z", nullptr, true);
    TableRef ss = table->get_subtable(0, 1)->get_subtable(0, 1);
    ASSERT_EQ(ss->get_column_count(), 2u);
    // The three rows are kept, and the new column has a cell for each of them, null because it was
    // added as nullable.
    EXPECT_EQ(ss->size(), 3u);
    EXPECT_TRUE(ss->get_string(1, 2).is_null());
    EXPECT_EQ(ss->get_int(0, 2), 5);
}

TEST(TableColumns, RemovingASubtableColumnKeepsTheRootTablesRows)
{
    // The root table has exactly one public column, the subtable column:
    // a column of the subtables' spec goes, the root rows stay.
    TableRef table = Table::create();
    DescriptorRef sub;
    table->add_column(type_Table, "t", false, &sub);
    sub->add_column(type_Int, "x");
    sub->add_column(type_Int, "y");
    table->add_empty_row(2);
    TableRef s = table->get_subtable(0, 1);
    s->add_empty_row();
    s->set_int(1, 0, 6);
    // Removing the last public column clears a table, and the root table has just one. The count
    // that matters is that of the spec being changed, which still has "y", so neither the two root
    // rows nor the subtable's row may go. "y" moves to index 0 with its value 6.
    sub->remove_column(0);
    EXPECT_EQ(table->size(), 2u);
    ASSERT_TRUE(s->is_attached());
    EXPECT_EQ(s->get_int(0, 0), 6);
}

// --- Rows ---

TEST(TableRows, RefusalsComeBeforeAnyChange)
{
    TableRef empty = Table::create();
    expect_logic_error(LogicError::table_has_no_columns, [&] { empty->add_empty_row(); });
    TableRef table = Table::create();
    table->add_column(type_Int, "i");
    table->add_empty_row(2);
    uint64_t version = table->get_content_version();
    // An insert at 2 would be an append to the two rows; 3 is past that. For the calls that need
    // an existing row, 2 is already out of range.
    expect_logic_error(LogicError::row_index_out_of_range, [&] { table->insert_empty_rows(3, 1); });
    expect_logic_error(LogicError::row_index_out_of_range, [&] { table->erase_row(2, false); });
    expect_logic_error(LogicError::row_index_out_of_range, [&] { table->erase_row(2, true); });
    expect_logic_error(LogicError::row_index_out_of_range, [&] { table->swap_rows(0, 2); });
    expect_logic_error(LogicError::row_index_out_of_range, [&] { table->move_row(2, 0); });
    EXPECT_EQ(table->size(), 2u);
    EXPECT_EQ(table->get_content_version(), version);
    table->detach();
    // Detached comes first, whatever the indexes.
    expect_logic_error(LogicError::detached_accessor, [&] { table->insert_empty_rows(9, 1); });
    // Swapping or moving a row onto itself changes nothing, but equal indexes must not lead to an
    // early return before the check for a detached table.
    expect_logic_error(LogicError::detached_accessor, [&] { table->erase_row(9, false); });
    expect_logic_error(LogicError::detached_accessor, [&] { table->swap_rows(9, 9); });
    expect_logic_error(LogicError::detached_accessor, [&] { table->move_row(9, 9); });
    expect_logic_error(LogicError::detached_accessor, [&] { table->clear(); });
    expect_logic_error(LogicError::detached_accessor, [&] { table->is_nullable(0); });
}

// Values 0..n-1 in column 0, to see where rows went.
TableRef numbered_table(size_t n)
{
    // With value equal to row number at the start, a test can tell after any change which original
    // row stands where. The column is a plain integer column, so new rows inserted later hold 0 as
    // well.
    TableRef table = Table::create();
    table->add_column(type_Int, "i");
    table->add_empty_row(n);
    for (size_t i = 0; i < n; ++i)
        table->set_int(0, i, int64_t(i));
    return table;
}

// A row accessor on each row, in row order.
std::vector<Row> accessors_on_every_row(Table& table)
{
    // A row accessor is registered with its table by address. The vector moves its elements when
    // it grows, so each move has to carry the registration over to the new place.
    std::vector<Row> held;
    for (size_t i = 0; i < table.size(); ++i)
        held.emplace_back(&table, i);
    return held;
}

// 0 to n - 1.
std::vector<int64_t> row_indexes(size_t n)
{
    std::vector<int64_t> indexes;
    for (size_t i = 0; i < n; ++i)
        indexes.push_back(int64_t(i));
    return indexes;
}

// The counterpart of numbered_table: the original row numbers in their present order. Column 0
// must be an integer column that is not nullable.
std::vector<int64_t> column_values(const Table& table)
{
    std::vector<int64_t> values;
    for (size_t i = 0; i < table.size(); ++i)
        values.push_back(table.get_int(0, i));
    return values;
}

TEST(TableRows, MoveRowShiftsTheRowsBetween)
{
    struct Case {
        // The index `to` is where the row stands after the move, not a gap between rows of the old
        // order.
        size_t from, to;
        std::vector<int64_t> expected;
    };
    // For 2 to 5, row 2 is taken out, rows 3, 4 and 5 each go down by one, and 2 lands at index 5.
    // For 5 to 2 it is the other way round, and rows 2, 3 and 4 go up by one. The other cases are
    // the smallest move and the moves across the whole table.
    const Case cases[] = {
        {2, 5, {0, 1, 3, 4, 5, 2, 6, 7}},
        {5, 2, {0, 1, 5, 2, 3, 4, 6, 7}},
        {3, 4, {0, 1, 2, 4, 3, 5, 6, 7}},
        {0, 7, {1, 2, 3, 4, 5, 6, 7, 0}},
        {7, 0, {7, 0, 1, 2, 3, 4, 5, 6}},
    };
    for (const Case& c : cases) {
        TableRef table = numbered_table(8);
        Row moved(table.get(), c.from);
        table->move_row(c.from, c.to);
        EXPECT_EQ(column_values(*table), c.expected) << c.from << " -> " << c.to;
        EXPECT_EQ(moved.get_index(), c.to);
    }
}

TEST(TableRows, RowAccessorsFollowTheirRows)
{
    TableRef table = numbered_table(7);
    std::vector<Row> rows;
    for (size_t i = 0; i < 7; ++i)
        rows.emplace_back(table.get(), i);
    // Accessor i began on the row with value i. Whatever happens to the rows, position i of the
    // result must therefore be i, or -1 once its row has been removed; any other number means an
    // accessor slid onto a neighbour.
    auto values = [&] {
        std::vector<int64_t> v;
        for (const Row& r : rows)
            v.push_back(r.is_attached() ? table->get_int(0, r.get_index()) : -1);
        return v;
    };
    table->remove(3);
    EXPECT_EQ(values(), (std::vector<int64_t>{0, 1, 2, -1, 4, 5, 6}));
    // After row 3 is gone the rows hold 0, 1, 2, 4, 5, 6. The last of them, value 6 at index 5, is
    // moved over index 1, so value 1 disappears and accessor 6 reports index 1.
    table->move_last_over(1);
    EXPECT_EQ(values(), (std::vector<int64_t>{0, -1, 2, -1, 4, 5, 6}));
    EXPECT_EQ(rows[6].get_index(), 1u);
    // From 0, 6, 2, 4, 5 the insert puts two new rows in front, the swap exchanges values 6 and 4
    // at indexes 3 and 5, and the move takes value 0 from index 2 to the end. No row is removed,
    // so the list of values stays as it was.
    table->insert_empty_row(0, 2);
    table->swap_rows(3, 5);
    table->move_row(2, 6);
    EXPECT_EQ(values(), (std::vector<int64_t>{0, -1, 2, -1, 4, 5, 6}));
    // Here the last row is the row to remove, so no other row moves. Its accessor must be detached
    // and not be taken for the row that was moved into the gap.
    table->move_last_over(table->size() - 1);
    // The original row 0 had moved to the end.
    EXPECT_EQ(values(), (std::vector<int64_t>{-1, -1, 2, -1, 4, 5, 6}));
    table->clear();
    for (const Row& r : rows)
        EXPECT_FALSE(r.is_attached());
}

TEST(TableRows, RemovingTheRowOfTheLastReferenceLetsTheTableGoAfterwards)
{
    FrozenAlloc alloc;
    // Modes 0 to 3 are remove, move_last_over, clear and detach. Each starts from a fresh table of
    // two rows, with the accessor on the second.
    for (int mode = 0; mode < 4; ++mode) {
        Row row;
        {
            TableRef table = Table::create(alloc);
            table->add_column(type_Int, "i");
            table->add_empty_row(2);
            row = Row(table.get(), 1);
        }
        // The row accessor holds the only reference.
        Table* table = row.get_table();
        // Detaching the accessor drops the last reference while a method of the table is still
        // running, so the table must last until that method is done. After the call the pointer
        // may no longer be used, and only the row accessor, which lives outside, is looked at.
        if (mode == 0)
            table->remove(1);
        else if (mode == 1)
            table->move_last_over(1);
        else if (mode == 2)
            table->clear();
        else
            table->detach();
        EXPECT_FALSE(row.is_attached());
    }
    EXPECT_EQ(alloc.alloc_count, alloc.frees);
}

TEST(TableRows, RowAccessorAttachAndReattach)
{
    TableRef a = numbered_table(3);
    TableRef b = numbered_table(3);
    Row row;
    EXPECT_FALSE(row.is_attached());
    Row other(a.get(), 1);
    // A copy is a registration of its own: both accessors now follow row 1 of the first table,
    // each independently of the other.
    row = other;
    EXPECT_EQ(row.get_table(), a.get());
    // Assigning over an attached accessor has to take it out of the first table's list before it
    // enters the second's. The removal in b that follows detaches it, while the other accessor
    // stays on a.
    row = Row(b.get(), 2);
    EXPECT_EQ(row.get_table(), b.get());
    EXPECT_EQ(row.get_index(), 2u);
    b->remove(2);
    EXPECT_FALSE(row.is_attached());
    EXPECT_TRUE(other.is_attached());
    a->detach();
    EXPECT_FALSE(other.is_attached());
}

// A moved accessor must sit in the table's list exactly where the registry
// can still reach it, between accessors registered before and after it, and
// the source must be out of every list: the rows changed afterwards show both.
TEST(TableRows, MovedRowAccessorTakesOverTheRegistration)
{
    // What the target of the move was attached to beforehand, which decides the list it has to
    // leave, if there is one.
    enum Target { detached, same_table, other_table };
    struct Case {
        const char* name;
        bool construct;
        Target target;
    };
    const Case cases[] = {
        {"move-construct", true, detached},
        {"move-assign to detached", false, detached},
        {"move-assign to a row of the same table", false, same_table},
        {"move-assign to a row of another table", false, other_table},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TableRef a = numbered_table(6);
        TableRef b = numbered_table(6);
        Row before(a.get(), 1);
        // Source and target live on the heap so that each can be destroyed at a chosen moment. The
        // neighbours are registered before and after the source, which puts it between two entries
        // of the list.
        auto source = std::make_unique<Row>(a.get(), 3);
        Row after(a.get(), 5);
        std::unique_ptr<Row> target;
        if (c.construct) {
            target = std::make_unique<Row>(std::move(*source));
        }
        else {
            target = std::make_unique<Row>();
            // The target first takes row 4, either in the same table or in the other one, so that
            // the move has an old registration to end before it takes over that of row 3.
            if (c.target == same_table)
                *target = Row(a.get(), 4);
            else if (c.target == other_table)
                *target = Row(b.get(), 4);
            *target = std::move(*source);
        }
        EXPECT_FALSE(source->is_attached());
        ASSERT_EQ(target->get_table(), a.get());
        EXPECT_EQ(target->get_index(), 3u);
        // The source is freed before the rows change. If the table's list still had its address,
        // the adjustments below would write into freed memory.
        source.reset();

        // Three accessors on rows 1, 3 and 5 each go down by one. The neighbours are checked too,
        // since a broken link in the list would leave one of them unmoved.
        a->remove(0);
        EXPECT_EQ(before.get_index(), 0u);
        EXPECT_EQ(target->get_index(), 2u);
        EXPECT_EQ(after.get_index(), 4u);
        // The row another table's accessor named is not followed in `a`.
        b->remove(4);
        EXPECT_TRUE(target->is_attached());

        // The target stands on row 2 and the last of the five rows is row 4, where `after` stands.
        // The target is detached and `after` takes its index 2.
        a->move_last_over(2);
        EXPECT_FALSE(target->is_attached());
        EXPECT_EQ(after.get_index(), 2u);
        // Destroying an accessor that is already detached must not touch the list again. The clear
        // after it still has to reach both remaining accessors.
        target.reset();
        a->clear();
        EXPECT_FALSE(before.is_attached());
        EXPECT_FALSE(after.is_attached());
    }
}

TEST(TableRows, MovedRowAccessorCarriesTheLastReferenceAndSelfMoveKeepsIt)
{
    FrozenAlloc alloc;
    {
        // Declared before the table, so that it outlives the caller's reference and the accessor
        // it is moved from.
        Row held;
        {
            TableRef table = Table::create(alloc);
            table->add_column(type_Int, "i");
            table->add_empty_row(3);
            Row first(table.get(), 2);
            held = std::move(first);
        }
        // Only `held` keeps the table now.
        Row& self = held;
        // Source and target are one object. If the move let go of the target first, it would drop
        // the last reference to the table and then take over an empty accessor.
        held = std::move(self);
        ASSERT_TRUE(held.is_attached());
        EXPECT_EQ(held.get_index(), 2u);
        EXPECT_EQ(held.get_table()->size(), 3u);
        Row detached;
        Row taken(std::move(detached));
        EXPECT_FALSE(taken.is_attached());
        // Moving a detached accessor over an attached one detaches it.
        Row last(std::move(held));
        EXPECT_EQ(last.get_index(), 2u);
        // The source is detached, so the target ends detached as well and its reference goes with
        // it. As it was the last, the table and its nodes are freed, which the counts after the
        // block confirm.
        last = std::move(taken);
        EXPECT_FALSE(last.is_attached());
    }
    EXPECT_EQ(alloc.alloc_count, alloc.frees);
}

// Accessors may be made, moved and dropped on other threads while the
// table's thread moves rows: every one of them goes in and out of the
// table's list, and an accessor the table's thread holds must still be found
// and moved.
TEST(TableRows, AccessorsComingAndGoingOnOtherThreadsKeepTheListWhole)
{
    // The table has 64 or 65 rows at any time during the loops, so the indexes 1 to 63 used by the
    // other threads are valid whenever an accessor is made.
    TableRef table = numbered_table(64);
    std::vector<Row> held;
    // Accessors on rows 0, 8, 16 and so on up to 56. Entry k stands on the row with value k * 8,
    // which is what is checked at the end.
    for (size_t i = 0; i < 64; i += 8)
        held.emplace_back(table.get(), i);
    // Relaxed loads are enough for the flag, because it carries no data and only ends the loops.
    // The join orders everything else before the final checks.
    std::atomic<bool> done{false};
    std::vector<std::thread> others;
    for (int t = 0; t < 3; ++t) {
        others.emplace_back([&, t] {
            // Adding t makes the threads start on different rows, and the remainder keeps the
            // index within 1 to 63. Each pass registers an accessor, moves its registration to a
            // second one and ends both.
            for (size_t i = 0; !done.load(std::memory_order_relaxed); ++i) {
                // Never row 0, the one the table's thread removes.
                Row row(table.get(), 1 + (i + t) % 63);
                Row taken(std::move(row));
            }
        });
    }
    // Each round undoes itself: the insert moves the held accessors up and the remove moves them
    // back, and the second swap reverses the first. After any number of rounds the held accessors
    // must be on their first rows, unless one was skipped while the list was changing.
    for (int round = 0; round < 20000; ++round) {
        table->insert_empty_row(0);
        table->remove(0);
        table->swap_rows(1, 2);
        table->swap_rows(1, 2);
    }
    done = true;
    for (std::thread& t : others)
        t.join();
    for (size_t k = 0; k < held.size(); ++k) {
        ASSERT_TRUE(held[k].is_attached());
        EXPECT_EQ(table->get_int(0, held[k].get_index()), int64_t(k * 8));
    }
    // One more walk through the list with no other thread running: an accessor that had dropped
    // out of it would stay attached.
    table->clear();
    for (const Row& row : held)
        EXPECT_FALSE(row.is_attached());
}

TEST(TableRows, EraseRowSetRemovesEachRowOnceFromTheTop)
{
    for (bool move_last_over : {false, true}) {
        TableRef table = numbered_table(7);
        StandInView view(*table, {0, 1, 2, 3, 4, 5, 6});
        // The set of rows is an integer column that the test creates and must destroy itself; the
        // erase only reads it.
        IntegerColumn rows(Allocator::get_default(), IntegerColumn::create(Allocator::get_default()));
        // Out of order, with 5 given twice and an entry of -1. The result shows that rows 2 and 5
        // go once each and that -1 removes nothing.
        for (int64_t r : {5, 2, 5, -1})
            rows.add(r);
        table->erase_row_set(rows, move_last_over);
        rows.destroy();
        // The view hears of the whole set once.
        EXPECT_EQ(view.calls, (std::vector<std::string>{"erase_set"}));
        const int64_t d = StandInView::detached;
        if (move_last_over) {
            // From the top, row 5 goes first and the last row, value 6, moves to index 5. Then row
            // 2 goes and value 6, now the last, moves on to index 2. The view entry that began on
            // row 6 has to follow both steps and ends at 2.
            EXPECT_EQ(column_values(*table), (std::vector<int64_t>{0, 1, 6, 3, 4}));
            EXPECT_EQ(view.rows, (std::vector<int64_t>{0, 1, d, 3, 4, d, 2}));
        }
        else {
            // In order-keeping mode the rows close up: value 3 goes down by one because of row 2,
            // and value 6 by two because of rows 2 and 5, from index 6 to 4.
            EXPECT_EQ(column_values(*table), (std::vector<int64_t>{0, 1, 3, 4, 6}));
            EXPECT_EQ(view.rows, (std::vector<int64_t>{0, 1, d, 2, 3, d, 4}));
        }
    }
}

// Against the rows' own values: after removing a random set in either mode,
// every row accessor and view entry of a kept row names the row holding its
// value, and those of removed rows are detached.
TEST(TableRows, EraseRowSetLeavesAccessorsOnTheirRows)
{
    std::mt19937_64 random(test::random_seed());
    for (int round = 0; round < 200; ++round) {
        // Even rounds keep the order of the rows, odd rounds move the last row over, so each mode
        // gets 100 rounds.
        bool move_last_over = round % 2 == 1;
        size_t n = 1 + random() % 60;
        TableRef table = numbered_table(n);
        std::vector<Row> held = accessors_on_every_row(*table);
        StandInView view(*table, row_indexes(n));
        IntegerColumn rows(Allocator::get_default(), IntegerColumn::create(Allocator::get_default()));
        std::vector<bool> removed(n);
        // Between 0 and n picks from n rows, with repeats possible. The set may thus be empty or
        // name a row several times, and `removed` records each row just once, however often it was
        // picked.
        for (size_t k = random() % (n + 1); k > 0; --k) {
            size_t r = random() % n;
            removed[r] = true;
            rows.add(int64_t(r));
        }
        table->erase_row_set(rows, move_last_over);
        rows.destroy();
        size_t kept = size_t(std::count(removed.begin(), removed.end(), false));
        ASSERT_EQ(table->size(), kept);
        for (size_t i = 0; i < n; ++i) {
            SCOPED_TRACE("round " + std::to_string(round) + " row " + std::to_string(i));
            // A hard stop, because the reads below take the index from the accessor and from the
            // view entry; with a wrong state they would go to a row that does not exist. The trace
            // names the round and the row.
            ASSERT_EQ(held[i].is_attached(), !removed[i]);
            ASSERT_EQ(view.rows[i] == StandInView::detached, removed[i]);
            if (removed[i])
                continue;
            EXPECT_EQ(table->get_int(0, held[i].get_index()), int64_t(i));
            EXPECT_EQ(table->get_int(0, size_t(view.rows[i])), int64_t(i));
        }
    }
}

// A heap allocation that fails anywhere in the removal of a set leaves every
// row accessor and view entry on the row holding its value: the rows removed
// before it failed are gone for them, the others are where they were.
TEST(TableRows, EraseRowSetFailingToAllocateLeavesAccessorsOnTheirRows)
{
#if !defined(TESSEL_TEST_REPLACES_NEW)
    GTEST_SKIP() << "the sanitizer build keeps its own allocator";
#else
    // Five of the twelve rows, with two neighbours, 4 and 5, and the last row, 11, which has no
    // row behind it to move over it.
    const std::vector<int64_t> set = {1, 4, 5, 9, 11};
    for (bool move_last_over : {false, true}) {
        bool completed = false;
        // The whole setup is made again for each turn and the next allocation in line is made to
        // fail: the first, then the second and so on. The loop ends with the first run that goes
        // through, by which time each allocation of the removal has failed once.
        for (size_t fail_at = 1; !completed; ++fail_at) {
            SCOPED_TRACE(std::string(move_last_over ? "move last over" : "ordered") + ", allocation " +
                         std::to_string(fail_at) + " fails");
            // Stops the loop if the removal never completes, instead of letting it run on.
            ASSERT_LT(fail_at, 1000u);
            const size_t n = 12;
            TableRef table = numbered_table(n);
            std::vector<Row> held = accessors_on_every_row(*table);
            StandInView view(*table, row_indexes(n));
            // What the stand-in view records of the calls is no part of it.
            view.calls.reserve(4);
            IntegerColumn rows(Allocator::get_default(), IntegerColumn::create(Allocator::get_default()));
            for (int64_t r : set)
                rows.add(r);
            // Switched on right before the call and off right after it, so that neither the setup
            // nor the checks, which allocate as well, run into the failure meant for the removal.
            test::failing_allocation.store(fail_at);
            try {
                table->erase_row_set(rows, move_last_over);
                completed = true;
            }
            catch (const std::bad_alloc&) {
            }
            test::failing_allocation.store(0);
            rows.destroy();
            for (size_t i = 0; i < n; ++i) {
                // A failed removal may have taken out some of the set and not the rest. A lost
                // accessor is therefore right only for a row in the set, while an attached one is
                // right for any row, provided it still finds its own value.
                bool in_set = std::count(set.begin(), set.end(), int64_t(i)) != 0;
                if (!held[i].is_attached()) {
                    EXPECT_TRUE(in_set) << "row " << i << " lost its accessor";
                    EXPECT_EQ(view.rows[i], StandInView::detached) << "row " << i;
                    continue;
                }
                ASSERT_LT(held[i].get_index(), table->size()) << "row " << i;
                EXPECT_EQ(table->get_int(0, held[i].get_index()), int64_t(i)) << "row " << i;
                ASSERT_NE(view.rows[i], StandInView::detached) << "row " << i;
                EXPECT_EQ(table->get_int(0, size_t(view.rows[i])), int64_t(i)) << "row " << i;
            }
            // One accessor was made per row, so those still attached must be as many as the rows
            // left. Fewer would mean a row that lost its accessor, more would mean a removed row
            // that is still followed. After a complete run both are 12 - 5 = 7.
            size_t attached = size_t(std::count_if(held.begin(), held.end(), [](const Row& r) {
                return r.is_attached();
            }));
            EXPECT_EQ(attached, table->size());
        }
    }
#endif
}

TEST(TableRows, AddRowWithKeyAppendsTheKey)
{
    TableRef table = Table::create();
    table->add_column(type_String, "s");
    table->add_column(type_Int, "k", true);
    table->add_column(type_Int, "j");
    // A row is there beforehand, so the returned indexes start at 1 and cannot be mistaken for a
    // default of 0.
    table->add_empty_row();
    EXPECT_EQ(table->add_row_with_key(1, 9), 1u);
    // The key may be null where the key column is nullable, and it is stored as a null and not as
    // 0.
    EXPECT_EQ(table->add_row_with_key(1, util::none), 2u);
    EXPECT_EQ(table->add_row_with_key(2, -3), 3u);
    EXPECT_EQ(*table->get<util::Optional<int64_t>>(1, 1), 9);
    EXPECT_FALSE(table->get<util::Optional<int64_t>>(1, 2));
    EXPECT_EQ(table->get_int(2, 3), -3);
    // Columns other than the key column get the value a new row has, here an empty string that is
    // not null.
    EXPECT_EQ(table->get_string(0, 3), "");
    // Two column and value pairs: 4 for integer column 2 and "key" for string column 0. The return
    // value is again the index of the new row.
    EXPECT_EQ(table->add_row_with_keys(2, 4, 0, "key"), 4u);
    EXPECT_EQ(table->get_string(0, 4), "key");
    EXPECT_EQ(table->get_int(2, 4), 4);
}

// The stored arrays of a table in a slot, to change them as another writer
// would.
struct StoredTable {
    StoredTable(TableParentSlot& slot, Allocator& alloc)
        : top(alloc)
        , spec_top(alloc)
        , types(alloc)
        , attrs(alloc)
        , columns(alloc)
    {
        // Each array is linked to its parent before it is read, and parents come first, because
        // init_from_parent takes the ref out of the parent's slot. With the links in place, a node
        // that has to move on a write puts its new ref into the parent, up to the slot of the
        // table itself.
        top.set_parent(&slot, 0);
        top.init_from_parent();
        spec_top.set_parent(&top, 0);
        spec_top.init_from_parent();
        types.set_parent(&spec_top, 0);
        types.init_from_parent();
        // The attributes are in slot 2 of the spec; slot 1, which holds the names, is not needed
        // here.
        attrs.set_parent(&spec_top, 2);
        attrs.init_from_parent();
        columns.set_parent(&top, 1);
        columns.init_from_parent();
    }
    // A search index on a column of an empty table.
    void add_index(size_t col_ndx)
    {
        // Finds where the column's root stands in the array of roots. Each indexed column in front
        // of it takes one place more, for its index. With an index on column 0, the root of column
        // 2 is at 2 + 1 = 3 and its own index goes to 4.
        size_t pos = col_ndx;
        for (size_t i = 0; i < col_ndx; ++i)
            pos += (attrs.get(i) & col_attr_Indexed) != 0;
        // The attribute and the extra root belong together: readers work out the positions of
        // later roots from the attributes, so one without the other would shift them. The new
        // index has no entries, which is right only as long as the column has no rows.
        attrs.set(col_ndx, attrs.get(col_ndx) | col_attr_Indexed);
        columns.insert(pos + 1, int64_t(StringIndex::create_root(columns.get_alloc())));
    }
    Array top, spec_top, types, attrs, columns;
};

// A new table in the slot with the given columns, indexed where asked; it
// has no rows.
TableRef table_in_slot(TableParentSlot& slot, Allocator& alloc, const std::function<void(Table&)>& add_columns,
                       std::initializer_list<size_t> indexed = {})
{
    // Overwrites the ref in the slot, so a caller that uses the slot again has to destroy the
    // earlier tree first.
    slot.ref = Table::create_empty_table(alloc);
    // This accessor is a temporary and is gone at the end of the statement. The nodes are then
    // changed behind the back of no live table accessor, and the one returned at the end reads
    // them with their indexes.
    add_columns(*test::attach_table(slot, alloc));
    StoredTable stored(slot, alloc);
    for (size_t col_ndx : indexed)
        stored.add_index(col_ndx);
    return test::attach_table(slot, alloc);
}

// A table whose string column is stored as an enumeration, as files from
// elsewhere have it: key column 0 (integer), column 1 (enumeration, indexed).
TableRef table_with_enum_key_column(TableParentSlot& slot, Allocator& alloc)
{
    return test::attach_enum_string_table(slot, alloc, "id", "name", false, true);
}

TEST(TableRows, AddRowWithKeysInsertsThroughAnEnumerationKeyColumn)
{
    FrozenAlloc alloc;
    TableParentSlot slot;
    {
        TableRef table = table_with_enum_key_column(slot, alloc);
        ASSERT_EQ(table->get_real_column_type(1), col_type_StringEnum);
        // The arguments are pairs of column and value: the number goes to column 0, the string to
        // the enumeration in column 1.
        table->add_row_with_keys(0, 1, 1, "b");
        table->add_row_with_keys(0, 2, 1, "a");
        table->add_row_with_keys(0, 3, 1, "b");
        EXPECT_EQ(table->get_string(1, 0), "b");
        EXPECT_EQ(table->get_string(1, 1), "a");
        EXPECT_EQ(table->get_string(1, 2), "b");
        auto& column = static_cast<StringEnumColumn&>(table->get_column_base(1));
        // Three rows but two distinct strings: the second "b" refers to the key that the first one
        // stored.
        EXPECT_EQ(column.get_keys().size(), 2u);
        ASSERT_TRUE(column.has_search_index());
        EXPECT_EQ(column.find_first("a"), 1u);
        // The unique write goes through the same column and its index.
        EXPECT_EQ(table->set_string_unique(1, 2, "a"), 1u);
        // Rows 1 and 2 both held "a" and became row 1. The written row was the last one, so its
        // removal moved no other row.
        EXPECT_EQ(table->size(), 2u);
    }
    Array::destroy_deep(slot.ref, alloc);
    EXPECT_EQ(alloc.alloc_count, alloc.frees);
}

// --- Cells ---

TEST(TableCells, TypedSettersRefuseInTheOrderDetachedRowColumn)
{
    TableRef table = Table::create();
    table->add_column(type_Int, "i", true);
    table->add_column(type_Bool, "b", true);
    table->add_column(type_Float, "f", true);
    table->add_column(type_Double, "d", true);
    table->add_column(type_Timestamp, "t", true);
    table->add_column(type_String, "s", true);
    table->add_empty_row();
    // Each entry takes a column and a row, so that the same bad indexes can be tried on all nine
    // writers.
    std::function<void(size_t, size_t)> writes[] = {
        [&](size_t c, size_t r) { table->set_int(c, r, 1); },
        [&](size_t c, size_t r) { table->set_bool(c, r, true); },
        [&](size_t c, size_t r) { table->set_float(c, r, 1); },
        [&](size_t c, size_t r) { table->set_double(c, r, 1); },
        [&](size_t c, size_t r) { table->set_timestamp(c, r, Timestamp(1, 0)); },
        [&](size_t c, size_t r) { table->set_null(c, r); },
        [&](size_t c, size_t r) { table->add_int(c, r, 1); },
        [&](size_t c, size_t r) { table->set_string(c, r, "x"); },
        [&](size_t c, size_t r) { table->set_binary(c, r, BinaryData("x", 1)); },
    };
    uint64_t version = table->get_content_version();
    for (auto& write : writes) {
        // Column 9 and row 1 are both out of range, and the row is the one reported. With row 0,
        // which exists, the column is reported. Column 9 also has no type to compare, so the range
        // check must come before any look at the column.
        expect_logic_error(LogicError::row_index_out_of_range, [&] { write(9, 1); });
        expect_logic_error(LogicError::column_index_out_of_range, [&] { write(9, 0); });
    }
    EXPECT_EQ(table->get_content_version(), version);
    EXPECT_FALSE(table->get<util::Optional<int64_t>>(0, 0));
    table->detach();
    // Both indexes are out of range again, but a detached table has no size to check them against,
    // so that comes first.
    for (auto& write : writes)
        expect_logic_error(LogicError::detached_accessor, [&] { write(9, 9); });
}

TEST(TableCells, NullsAreRefusedByColumnsThatAreNotNullable)
{
    TableRef table = Table::create();
    table->add_column(type_Int, "i");
    table->add_column(type_String, "s");
    table->add_column(type_Binary, "b");
    table->add_column(type_Timestamp, "t");
    table->add_column(type_Mixed, "m");
    table->add_empty_row();
    // Observing first makes the next counted change move the version, so the comparison after the
    // four refused writes can tell whether one of them was counted.
    table->get_alloc().observe_content_version();
    uint64_t version = table->get_content_version();
    expect_logic_error(LogicError::null_into_non_nullable_column, [&] { table->set_null(0, 0); });
    expect_logic_error(LogicError::null_into_non_nullable_column, [&] { table->set_string(1, 0, StringData()); });
    expect_logic_error(LogicError::null_into_non_nullable_column, [&] { table->set_binary(2, 0, BinaryData()); });
    // A mixed cell has no null either, so a null string is refused there as well.
    expect_logic_error(LogicError::null_into_non_nullable_column, [&] { table->set_string(4, 0, StringData()); });
    EXPECT_EQ(table->get_content_version(), version);
    // The timestamp write counts as a change even when refused.
    expect_logic_error(LogicError::null_into_non_nullable_column,
                       [&] { table->set_timestamp(3, 0, Timestamp()); });
    EXPECT_NE(table->get_content_version(), version);
    // The refused write left the value as it was; only the version moved.
    EXPECT_EQ(table->get_timestamp(3, 0), Timestamp(0, 0));
    // Empty is not null.
    table->set_string(1, 0, "");
    // What makes binary data null is a missing data pointer, not the size: this value has a
    // pointer and size 0, while BinaryData() has none.
    table->set_binary(2, 0, BinaryData("", 0));
    EXPECT_FALSE(table->get_string(1, 0).is_null());
    EXPECT_FALSE(table->get_binary(2, 0).is_null());
}

TEST(TableCells, StringAndBinaryLimits)
{
    TableRef table = Table::create();
    table->add_column(type_String, "s");
    table->add_column(type_Binary, "b");
    table->add_empty_row();
    // One buffer serves all four calls. The string limit is 16777199 and the binary limit
    // 16777200, so two bytes more than the string limit are exactly one more than the binary
    // limit. StringData and BinaryData only point into it, with the size given in the call.
    std::string big(Table::max_string_size + 2, 'x');
    table->set_string(0, 0, StringData(big.data(), Table::max_string_size));
    EXPECT_EQ(table->get_string(0, 0).size(), 16777199u);
    expect_logic_error(LogicError::string_too_big,
                       [&] { table->set_string(0, 0, StringData(big.data(), Table::max_string_size + 1)); });
    table->set_binary(1, 0, BinaryData(big.data(), Table::max_binary_size));
    EXPECT_EQ(table->get_binary(1, 0).size(), 16777200u);
    expect_logic_error(LogicError::binary_too_big,
                       [&] { table->set_binary(1, 0, BinaryData(big.data(), Table::max_binary_size + 1)); });
    // Binary's size check comes before everything else.
    table->detach();
    expect_logic_error(LogicError::binary_too_big,
                       [&] { table->set_binary(1, 0, BinaryData(big.data(), Table::max_binary_size + 1)); });
}

TEST(TableCells, SetStringGoesThroughTheColumnsOwnSetter)
{
    TableRef table = Table::create();
    table->add_column(type_Int, "i");
    table->add_column(type_Binary, "b");
    table->add_column(type_Mixed, "m");
    table->add_empty_row();
    // A string written to an integer column is refused as a mismatch, while the binary and mixed
    // columns below take it, each in its own way.
    expect_logic_error(LogicError::data_type_mismatch, [&] { table->set_string(0, 0, "x"); });
    table->set_string(1, 0, "ab");
    // The binary column stores the string with its terminating zero, so two characters become
    // three bytes.
    EXPECT_EQ(table->get_binary(1, 0), BinaryData("ab\0", 3));
    table->set_string(2, 0, "cd");
    Mixed m = table->get_mixed(2, 0);
    EXPECT_EQ(m.get_type(), type_String);
    EXPECT_EQ(m.get_string(), "cd");
}

TEST(TableCells, FloatNullPatternsReadAsNull)
{
    TableRef table = Table::create();
    table->add_column(type_Float, "f", true);
    table->add_column(type_Double, "d", true);
    table->add_empty_row();
    float f;
    // Bit patterns of a quiet NaN, for float here and for double below. They are copied with
    // memcpy because the exact bits count, and an ordinary conversion from the integer would give
    // its numeric value instead.
    uint32_t fbits = 0x7FC000AA;
    std::memcpy(&f, &fbits, 4);
    double d;
    uint64_t dbits = 0x7FF80000000000AA;
    std::memcpy(&d, &dbits, 8);
    // Ordinary values go in first, since the cells start as null; otherwise a write that did
    // nothing would look the same as a write of null.
    table->set_float(0, 0, 2.5f);
    table->set_double(1, 0, 2.5);
    EXPECT_EQ(*table->get<util::Optional<float>>(0, 0), 2.5f);
    table->set_float(0, 0, f);
    table->set_double(1, 0, d);
    EXPECT_FALSE(table->get<util::Optional<float>>(0, 0));
    EXPECT_FALSE(table->get<util::Optional<double>>(1, 0));
    // The templated setter takes an Optional: one with a value stores it, and an empty one stores
    // a null.
    table->set<float>(0, 0, util::Optional<float>(1.0f));
    EXPECT_EQ(*table->get<util::Optional<float>>(0, 0), 1.0f);
    table->set<double>(1, 0, util::Optional<double>());
    EXPECT_TRUE(table->is_null(1, 0));
}

TEST(TableCells, AddIntWrapsAndRefusesNull)
{
    TableRef table = Table::create();
    table->add_column(type_Int, "i");
    table->add_column(type_Int, "n", true);
    table->add_empty_row();
    // One above the largest value wraps to the smallest; the addition neither stops at the limit
    // nor refuses.
    table->set_int(0, 0, std::numeric_limits<int64_t>::max());
    table->add_int(0, 0, 1);
    EXPECT_EQ(table->get_int(0, 0), std::numeric_limits<int64_t>::min());
    // A null cell has no number to add to. It is refused instead of being taken as 0, and once it
    // holds -2, adding 5 gives 3.
    expect_logic_error(LogicError::illegal_combination, [&] { table->add_int(1, 0, 1); });
    table->set_int(1, 0, -2);
    table->add_int(1, 0, 5);
    EXPECT_EQ(*table->get<util::Optional<int64_t>>(1, 0), 3);
}

TEST(TableCells, Substrings)
{
    TableRef table = Table::create();
    table->add_column(type_String, "s", true);
    table->add_empty_row();
    table->insert_substring(0, 0, 0, "");
    EXPECT_FALSE(table->get_string(0, 0).is_null()); // a null cell becomes a string
    table->insert_substring(0, 0, 0, "hello");
    // Position 5 is the length of "hello", so this appends. The string then has 6 characters, and
    // 7 is the first position past the end that is refused.
    table->insert_substring(0, 0, 5, "!");
    expect_logic_error(LogicError::string_position_out_of_range, [&] { table->insert_substring(0, 0, 7, "x"); });
    table->insert_substring(0, 0, 1, "EE");
    EXPECT_EQ(table->get_string(0, 0), "hEEello!");
    // Takes two characters from position 1 and so undoes the insert of "EE".
    table->remove_substring(0, 0, 1, 2);
    EXPECT_EQ(table->get_string(0, 0), "hello!");
    // The count may go past the end: from position 3 of "hello!" there are three characters left,
    // and those are removed instead of ten.
    table->remove_substring(0, 0, 3, 10);
    EXPECT_EQ(table->get_string(0, 0), "hel");
    // Position 3 is now the length of "hel", which is allowed and removes nothing. Position 4 is
    // refused.
    table->remove_substring(0, 0, 3, 10);
    EXPECT_EQ(table->get_string(0, 0), "hel");
    expect_logic_error(LogicError::string_position_out_of_range, [&] { table->remove_substring(0, 0, 4, 1); });
    // The cell holds three characters, so this length fills it to exactly the limit: 16777196 + 3
    // = 16777199. The call with one character more must be refused on the combined length, since
    // the inserted piece alone is still below the limit.
    std::string big(Table::max_string_size - 3, 'x');
    expect_logic_error(LogicError::string_too_big,
                       [&] { table->insert_substring(0, 0, 0, StringData(big.data(), big.size() + 1)); });
    table->insert_substring(0, 0, 0, big);
    EXPECT_EQ(table->get_string(0, 0).size(), Table::max_string_size);
}

TEST(TableCells, SetStringUniqueMergesDuplicatesIntoTheWinner)
{
    // Rows hold "a".."f" in an indexed column, and their number.
    FrozenAlloc alloc;
    TableParentSlot slot;
    // Gives each block the same starting table. The nodes of the previous one are freed first,
    // which is possible because its accessors ended with their block; on the first call the slot
    // has no tree yet.
    auto make = [&] {
        if (slot.ref)
            Array::destroy_deep(slot.ref, alloc);
        TableRef table = table_in_slot(
            slot, alloc,
            [](Table& t) {
                t.add_column(type_String, "s");
                t.add_column(type_Int, "i");
            },
            {0});
        // The rows come after the index was put in place, so the setters below fill the index
        // along with the column. Column 1 keeps the original row number and tells later which row
        // survived.
        table->add_empty_row(6);
        for (size_t r = 0; r < 6; ++r) {
            table->set_string(0, r, std::string(1, char('a' + r)));
            table->set_int(1, r, int64_t(r));
        }
        return table;
    };
    {
        // The written row (5) merges into row 2.
        TableRef table = make();
        table->set_string(0, 2, "dup");
        Row written(table.get(), 5);
        Row winner(table.get(), 2);
        // The result is the index of the row that holds the value afterwards, which need not be
        // the row that was written. The accessor on the written row is carried over to the winner
        // instead of being detached.
        EXPECT_EQ(table->set_string_unique(0, 5, "dup"), 2u);
        EXPECT_EQ(table->size(), 5u);
        EXPECT_EQ(written.get_index(), 2u);
        EXPECT_EQ(winner.get_index(), 2u);
        // The winner keeps its other cells; the number 5 of the written row is gone.
        EXPECT_EQ(table->get_int(1, 2), 2);
    }
    {
        // The winner is the last row: it ends at the written row's index.
        TableRef table = make();
        table->set_string(0, 5, "dup");
        Row written(table.get(), 2);
        Row winner(table.get(), 5);
        // Row 5 holds the value already and wins over the written row 2. As the last row it is
        // moved over the written one, so the survivor is found at index 2, with its number 5 in
        // column 1. In this case the accessor on the written row is detached.
        EXPECT_EQ(table->set_string_unique(0, 2, "dup"), 2u);
        EXPECT_EQ(table->size(), 5u);
        EXPECT_EQ(winner.get_index(), 2u);
        EXPECT_FALSE(written.is_attached());
        EXPECT_EQ(table->get_int(1, 2), 5);
        EXPECT_EQ(table->get_string(0, 2), "dup");
    }
    {
        // Further duplicates merge too; the written row was the last.
        TableRef table = make();
        table->set_string(0, 1, "dup");
        table->set_string(0, 3, "dup");
        Row dup(table.get(), 3);
        // Rows 1 and 3 hold the value already and row 5 is written. The first of them wins, the
        // other two merge into it, and six rows become four. The accessor on row 3 ends on row 1.
        EXPECT_EQ(table->set_string_unique(0, 5, "dup"), 1u);
        EXPECT_EQ(table->size(), 4u);
        EXPECT_EQ(dup.get_index(), 1u);
        EXPECT_EQ(table->get_string(0, 1), "dup");
        for (size_t r = 0; r < table->size(); ++r) {
            if (r != 1) {
                EXPECT_NE(table->get_string(0, r), "dup");
            }
        }
    }
    {
        TableRef table = make();
        // No other row has the value, so it is an ordinary write: the row stays where it is and
        // its own index comes back.
        EXPECT_EQ(table->set_string_unique(0, 4, "new"), 4u);
        EXPECT_EQ(table->size(), 6u);
        expect_logic_error(LogicError::null_into_non_nullable_column,
                           [&] { table->set_string_unique(0, 4, StringData()); });
        // The new column gets index 2 and has no search index, which a unique write needs in order
        // to find duplicates.
        table->add_column(type_String, "plain");
        expect_logic_error(LogicError::column_has_no_search_index, [&] { table->set_string_unique(2, 0, "x"); });
    }
    Array::destroy_deep(slot.ref, alloc);
    EXPECT_EQ(alloc.alloc_count, alloc.frees);
}

TEST(TableCells, MixedCellsReadEveryStoredTypeAndSubtables)
{
    FrozenAlloc alloc;
    {
        TableRef table = Table::create(alloc);
        table->add_column(type_Mixed, "m");
        table->add_empty_row(9);
        // Row 8 is written through the table's setter and left alone afterwards, to show that the
        // cells put in by hand do not disturb it.
        table->set_string(0, 8, "s");
        // Cells of every type, written into the nodes as files hold them.
        auto& mixed = static_cast<MixedColumn&>(table->get_column_base(0));
        // The root of the mixed column holds one column of type codes and one of data words. Both
        // accessors get it as their parent, so that a node which moves on a write is recorded
        // there.
        Array& top = *mixed.get_root_array();
        IntegerColumn types(alloc, top.get_as_ref(0).unchecked());
        types.set_parent(&top, 0);
        IntegerColumn data(alloc, top.get_as_ref(1).unchecked());
        data.set_parent(&top, 1);
        struct Cell {
            int64_t type;
            uint64_t data;
        };
        // Ownership passes to the cell in row 7 once its ref is stored there. It is not destroyed
        // by hand, and the counts at the end include it.
        ref_type subtable_top = Table::create_empty_table(alloc);
        // Values are stored as twice the value plus one, so 5 is 11 and true is 3. The doubling
        // pushes out the sign bit, and the type code makes up for it: 12 is an integer and 11 a
        // double with the sign set. So -1.5, with the bits 0xBFF8000000000000, becomes
        // 0x7FF0000000000001. The bits of 1.0f, 0x3F800000, give 0x7F000001. A subtable's ref is
        // stored as it is, without the added one.
        const Cell cells[] = {
            {0, 11},                     // 5
            {12, 0xFFFFFFFFFFFFFFFD},    // -2
            {1, 3},                      // true
            {1, 1},                      // false
            {11, 0x7FF0000000000001},    // -1.5
            {9, 0x7F000001},             // 1.0f
            {7, 2 * 1000 + 1},           // old date-time 1000
            {5, subtable_top},
        };
        for (size_t r = 0; r < 8; ++r) {
            types.set(r, cells[r].type);
            data.set(r, int64_t(cells[r].data));
        }
        // The accessor of the column re-reads its nodes.
        mixed.refresh_accessor_tree(0, table->get_spec());

        EXPECT_EQ(table->get_mixed(0, 0).get_int(), 5);
        // The code for a negative integer is a matter of storage: readers see type_Int for both
        // codes.
        EXPECT_EQ(table->get_mixed(0, 1).get_type(), type_Int);
        EXPECT_EQ(table->get_mixed(0, 1).get_int(), -2);
        EXPECT_TRUE(table->get_mixed(0, 2).get_bool());
        EXPECT_FALSE(table->get_mixed(0, 3).get_bool());
        EXPECT_EQ(table->get_mixed(0, 4).get_type(), type_Double);
        EXPECT_EQ(table->get_mixed(0, 4).get_double(), -1.5);
        EXPECT_EQ(table->get_mixed(0, 5).get_float(), 1.0f);
        EXPECT_EQ(table->get_mixed(0, 6).get_olddatetime(), OldDateTime(1000));
        EXPECT_EQ(table->get_mixed(0, 7).get_type(), type_Table);
        EXPECT_EQ(table->get_mixed(0, 8).get_string(), "s");

        // A mixed cell that holds no subtable counts as size 0 and gives an empty reference, not
        // an accessor that could be written through.
        EXPECT_EQ(table->get_subtable_size(0, 0), 0u);
        EXPECT_FALSE(table->get_subtable(0, 0));
        TableRef sub = table->get_subtable(0, 7);
        ASSERT_TRUE(sub);
        // A subtable in a mixed cell has a top and a spec of its own. Columns can thus be added to
        // the table directly, where a subtable column needs its descriptor.
        EXPECT_FALSE(sub->has_shared_type());
        sub->add_column(type_Int, "x");
        sub->add_empty_row(2);
        EXPECT_EQ(table->get_subtable_size(0, 7), 2u);
        EXPECT_EQ(sub->get_parent_table_ptr(), table.get());
        // Rows moving over the cell take the accessor along.
        table->swap_rows(7, 0);
        EXPECT_EQ(sub->get_parent_row_index(), 0u);
        EXPECT_EQ(table->get_subtable_size(0, 0), 2u);
        // A string written over it frees the subtable and detaches it.
        table->set_string(0, 0, "over");
        EXPECT_FALSE(sub->is_attached());
    }
    EXPECT_EQ(alloc.alloc_count, alloc.frees);
}

// --- Replayed changes ---

TEST(TableReplay, AdjustmentsMoveRowAccessorsAsTheRowsMoved)
{
    // The adjust calls are what replay uses after the rows have already changed: they move
    // accessors and tell views, but leave the stored rows alone. `rows` says where the accessors
    // start and `expected` where they end.
    struct Case {
        std::function<void(Table&)> adjust;
        std::vector<size_t> rows;
        std::vector<int64_t> expected; // -1: detached
    };
    // Moving 2 to 5 sends row 3 to 2 and row 5 to 4. Merging 4 into 1 leaves both accessors on 1
    // and detaches none. Erasing three rows from 2 detaches 2 to 4 and brings 5 down to 2.
    // Inserting three at 2 sends 6 to 9, which is past the table's seven rows, since no row is
    // really added here.
    const Case cases[] = {
        {[](Table& t) { t.adjust_accessors_move_row(2, 5); }, {2, 3, 5, 6}, {5, 2, 4, 6}},
        {[](Table& t) { t.adjust_accessors_move_row(5, 2); }, {2, 4, 5}, {3, 5, 2}},
        {[](Table& t) { t.adjust_accessors_merge_rows(4, 1); }, {1, 4, 5}, {1, 1, 5}},
        {[](Table& t) { t.adjust_accessors_erase_rows(3, 1); }, {1, 3, 5}, {1, -1, 4}},
        {[](Table& t) { t.adjust_accessors_erase_rows(2, 3); }, {1, 2, 4, 5, 6}, {1, -1, -1, 2, 3}},
        {[](Table& t) { t.adjust_accessors_move_over(6, 3); }, {3, 5, 6}, {-1, 5, 3}},
        {[](Table& t) { t.adjust_accessors_swap_rows(1, 4); }, {1, 4, 5}, {4, 1, 5}},
        {[](Table& t) { t.adjust_accessors_insert_rows(2, 3); }, {1, 2, 6}, {1, 5, 9}},
        {[](Table& t) { t.adjust_accessors_clear(); }, {0, 6}, {-1, -1}},
    };
    for (const Case& c : cases) {
        TableRef table = numbered_table(7);
        // An empty view is enough, as only the number of calls it gets is looked at.
        StandInView view(*table, {});
        std::vector<Row> rows;
        for (size_t r : c.rows)
            rows.emplace_back(table.get(), r);
        c.adjust(*table);
        std::vector<int64_t> got;
        for (const Row& r : rows)
            got.push_back(r.is_attached() ? int64_t(r.get_index()) : -1);
        EXPECT_EQ(got, c.expected);
        // Merges are no news for views; every other adjustment is.
        EXPECT_EQ(view.calls.size(), &c == &cases[2] ? 0u : 1u);
    }
}

TEST(TableReplay, ClearedSubtableAccessorTurnsDegenerate)
{
    TableRef table = Table::create();
    DescriptorRef sub;
    table->add_column(type_Table, "t", false, &sub);
    sub->add_column(type_Int, "x");
    table->add_empty_row();
    TableRef s = table->get_subtable(0, 0);
    s->add_empty_row(2);
    Row row(s.get(), 1);
    // The ref is kept because the adjustment frees no nodes. Once the accessor has let go of the
    // array and the cell is 0, nothing else leads to it, and the test frees it by hand.
    ref_type old_columns = s->get_columns_ref();
    s->adjust_accessors_clear_subtable();
    EXPECT_FALSE(row.is_attached());
    EXPECT_EQ(s->size(), 0u);
    EXPECT_TRUE(s->is_degenerate());
    // The replay also set the cell to 0; the next write makes a new array.
    static_cast<SubtableColumn&>(table->get_column_base(0)).set(0, 0);
    Array::destroy_deep(old_columns, table->get_alloc());
    // A stale ref in the accessor would make this write into the freed array. The degenerate
    // accessor makes a new one instead and stores its ref in the parent cell, where the size is
    // then read.
    s->add_empty_row();
    EXPECT_NE(s->get_columns_ref(), 0u);
    EXPECT_EQ(table->get_subtable_size(0, 0), 1u);
}

TEST(TableReplay, AccessorUpdatesReachOnlyLiveSubtables)
{
    // Notes which tables were visited and in what order, by address.
    struct Recorder : Table::AccessorUpdater {
        std::vector<std::pair<std::string, const Table*>> calls;
        bool update(Table& t) override
        {
            calls.emplace_back("update", &t);
            return true;
        }
        void update_parent(Table& t) override
        {
            calls.emplace_back("parent", &t);
        }
    };
    TableRef table = Table::create();
    DescriptorRef sub;
    table->add_column(type_Int, "i");
    table->add_column(type_Table, "t", false, &sub);
    table->add_empty_row(3);
    // Only row 2 has a live accessor. The walk must not create any for rows 0 and 1, so those are
    // expected to be missing from the calls.
    TableRef s = table->get_subtable(1, 2);
    Recorder recorder;
    // A path of one entry, the index of the subtable column, means the subtables in that column.
    // The table on the way is reported as a parent, before the live subtable is reported as
    // updated.
    size_t path[] = {1};
    EXPECT_TRUE(table->update_accessors(path, path + 1, recorder));
    ASSERT_EQ(recorder.calls.size(), 2u);
    EXPECT_EQ(recorder.calls[0], std::make_pair(std::string("parent"), (const Table*)table.get()));
    EXPECT_EQ(recorder.calls[1], std::make_pair(std::string("update"), (const Table*)s.get()));
    recorder.calls.clear();
    // Begin and end are the same, so the path stops at the table itself and there is a single
    // call.
    table->update_accessors(path, path, recorder);
    EXPECT_EQ(recorder.calls.size(), 1u);
    // A path from a damaged log: a column without subtables, or none.
    for (size_t col : {size_t(0), size_t(2), size_t(1000)}) {
        recorder.calls.clear();
        // Column 0 holds integers, 2 is one past the last column and 1000 is far outside. In each
        // case the walk returns false after a single call, and the index must be checked before it
        // is used to reach a column.
        size_t bad[] = {col, 0};
        EXPECT_FALSE(table->update_accessors(bad, bad + 2, recorder)) << col;
        EXPECT_EQ(recorder.calls.size(), 1u);
    }
}

TEST(TableReplay, RefreshFollowsNodesMovedByAnotherAccessor)
{
    FrozenAlloc alloc;
    TableParentSlot slot;
    slot.ref = Table::create_empty_table(alloc);
    {
        TableRef writer = test::attach_table(slot, alloc);
        writer->add_column(type_Int, "i");
        writer->add_column(type_String, "s", true);
        writer->add_empty_row(2);
        writer->set_int(0, 1, 5);
    }
    // Attached before the commit, so that it holds on to the nodes as they were and has something
    // to catch up with.
    TableRef reader = test::attach_table(slot, alloc);
    EXPECT_EQ(reader->get_int(0, 1), 5);
    // Committed: the nodes become read-only; the next write copies them.
    size_t old_baseline = alloc.get_baseline();
    // The baseline is read before the freeze, because the refresh below is given the one that held
    // until then.
    alloc.freeze();
    ref_type old_top = slot.ref;
    {
        // A second accessor on the same slot. Its writes cannot change the frozen nodes, so the
        // touched ones are copied up to the top, and the slot gets a new ref that the reader does
        // not know of yet.
        TableRef writer = test::attach_table(slot, alloc);
        writer->set_int(0, 1, 6);
        writer->set_string(1, 0, "new");
    }
    EXPECT_NE(slot.ref, old_top);
    // The reader takes the new top from the slot and follows it down to both changed columns,
    // without being made anew.
    reader->refresh_from_parent(old_baseline);
    EXPECT_EQ(reader->get_int(0, 1), 6);
    EXPECT_EQ(reader->get_string(1, 0), "new");
}

} // namespace
} // namespace tessel
