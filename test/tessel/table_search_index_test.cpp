/*
 * Checks search indexes on table columns: which types accept one, how adding or removing one
 * shifts the roots in the columns array, what is logged, and how subtables with a shared spec keep
 * in step. The tests change a table and hand it to two shared checks: one compares index answers
 * with a plain scan, the other compares stored refs with the accessors and the spec. An index root
 * takes a slot of its own, so a wrong shift would make a later column read the wrong root.
 */
#include <gtest/gtest.h>

#include <tessel/column.hpp>
#include <tessel/descriptor.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/index_string.hpp>
#include <tessel/table.hpp>

#include "support/frozen_alloc.hpp"
#include "support/transact_log_support.hpp"

#include <new>
#include <string>
#include <vector>

using namespace tessel;

namespace {

// Returns the kind of the LogicError thrown, for use in EXPECT_EQ. An exception of another type
// passes straight through, and a call that throws nothing is recorded as a failure.
template <class F>
LogicError::ErrorKind logic_error_kind(F&& f)
{
    try {
        f();
    }
    catch (const LogicError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no LogicError";
    return LogicError::ErrorKind(-1);
}

// The key under which a row is indexed, copied out (null kept apart from
// empty).
struct Key {
    bool is_null;
    std::string bytes;
    bool operator==(const Key& other) const
    {
        return is_null == other.is_null && bytes == other.bytes;
    }
};

Key key_of(const ColumnBase& col, size_t row)
{
    // The data returned may point into this local buffer, so its bytes have to be copied into the
    // Key before the function ends.
    StringIndex::StringConversionBuffer buffer;
    StringData data = col.get_index_data(row, buffer);
    // The length is passed explicitly, so zero bytes inside a converted number do not cut the key
    // short.
    return {data.is_null(), data.is_null() ? std::string() : std::string(data.data(), data.size())};
}

// The column's index answers every row's value with the first row holding
// it.
void expect_index_finds(const Table& table, size_t col_ndx)
{
    const ColumnBase& col = table.get_column_base(col_ndx);
    const StringIndex* index = col.get_search_index();
    ASSERT_TRUE(index) << col_ndx;
    for (size_t r = 0; r < table.size(); ++r) {
        Key key = key_of(col, r);
        size_t first = 0;
        // The scan needs no bound: it stops at row r at the latest, which holds the key itself. In
        // the bool column filled below, row 2 stops at row 0, as both hold true.
        while (!(key_of(col, first) == key))
            ++first;
        // Null has to be asked for with a default StringData. An empty key still passes a non-null
        // pointer, since std::string::data() never returns null, and so asks for the empty string.
        StringData image = key.is_null ? StringData() : StringData(key.bytes.data(), key.bytes.size());
        EXPECT_EQ(index->find_first(image), first) << "column " << col_ndx << " row " << r;
    }
}

// The columns array holds each column's root where the spec places it, and
// an index root right after each indexed one.
void expect_columns_match_spec(const Table& table)
{
    // A degenerate subtable has no columns array of its own yet, so there is nothing to compare.
    if (table.is_degenerate())
        return;
    const Spec& spec = table.get_spec();
    // A separate Array is opened on the stored ref, so the check sees what the parent holds and
    // not just what the accessors remember.
    Array columns(table.get_alloc());
    columns.init_from_ref(table.get_columns_ref());
    // The position one past the last column equals the number of slots in use: one for each column
    // and one more for each index. Nine columns with two indexes give 11. The assertion is fatal
    // so that the reads below stay inside the array.
    ASSERT_EQ(columns.size(), spec.get_column_ndx_in_parent(spec.get_column_count()));
    for (size_t c = 0; c < spec.get_column_count(); ++c) {
        Spec::ColumnInfo info = spec.get_column_info(c);
        const ColumnBase* col = table.column_accessor_at(c);
        if (!col)
            continue;
        EXPECT_EQ(col->get_ref(), columns.get_as_ref(info.m_column_ref_ndx).unchecked()) << c;
        EXPECT_EQ(col->has_search_index(), info.m_has_search_index) << c;
        if (info.m_has_search_index) {
            EXPECT_EQ(col->get_search_index()->get_ref(), columns.get_as_ref(info.m_column_ref_ndx + 1).unchecked()) << c;
        }
    }
}

// Columns of every indexable type, with repeated values and nulls.
enum : size_t { c_int, c_int_null, c_bool, c_string, c_string_null, c_date, c_ts, c_ts_null, c_float, num_cols };

// Callers use the enumerators as column numbers, so the calls here must keep the order of the
// enum. The float column, which takes no index, stays last so that column c + 1 exists for each
// indexable c.
void add_indexable_columns(Table& table, size_t num_rows)
{
    table.add_column(type_Int, "int");
    table.add_column(type_Int, "int_null", true);
    table.add_column(type_Bool, "bool");
    table.add_column(type_String, "string");
    table.add_column(type_String, "string_null", true);
    table.add_column(type_OldDateTime, "date");
    table.add_column(type_Timestamp, "ts");
    table.add_column(type_Timestamp, "ts_null", true);
    table.add_column(type_Float, "float");
    table.add_empty_row(num_rows);
    for (size_t r = 0; r < num_rows; ++r) {
        // v runs from -2 to 2 and starts again after five rows, which gives negative numbers, zero
        // and duplicates; row 7 gets 7 % 5 - 2 = 0.
        int64_t v = int64_t(r % 5) - 2;
        table.set_int(c_int, r, v * 1000);
        if (r % 3 != 0)
            table.set_int(c_int_null, r, v);
        table.set_bool(c_bool, r, r % 2 == 0);
        table.set_string(c_string, r, std::string(r % 4, 'x') + "key");
        // Of each four rows the second stays null, the fourth gets the empty string and the other
        // two get "even", so null and empty must remain separate keys.
        if (r % 4 != 1)
            table.set_string(c_string_null, r, r % 2 ? "" : "even");
        table.set_olddatetime(c_date, r, OldDateTime(v * 86400));
        // Nanoseconds are set only beside positive seconds. Rows 3 and 8 both have v = 1 but store
        // (1, 1) and (1, 0), so the index must tell apart keys that differ in the nanoseconds
        // alone.
        table.set_timestamp(c_ts, r, Timestamp(v, int32_t(v > 0 ? r % 2 : 0)));
        if (r % 3 != 2)
            table.set_timestamp(c_ts_null, r, Timestamp(-v, 0));
        table.set_float(c_float, r, float(v));
    }
}

} // namespace

TEST(TableSearchIndex, AddedAndRemovedOnEveryIndexableTypeWithLaterColumnsShifted)
{
    TableRef table = Table::create();
    add_indexable_columns(*table, 40);
    const size_t indexable[] = {c_int, c_int_null, c_bool, c_string, c_string_null, c_date, c_ts, c_ts_null};

    // Front to back: each addition moves every later column's root up one.
    for (size_t c : indexable) {
        // Read before the change, because add_search_index updates the spec. The first addition
        // moves column 1 from slot 1 to 2; after all eight the float column has gone from slot 8
        // to 16.
        size_t later_pos = table->get_spec().get_column_info(c + 1).m_column_ref_ndx;
        table->add_search_index(c);
        EXPECT_TRUE(table->has_search_index(c));
        EXPECT_TRUE(table->get_descriptor()->has_search_index(c));
        EXPECT_EQ(table->get_spec().get_column_info(c + 1).m_column_ref_ndx, later_pos + 1);
        expect_columns_match_spec(*table);
    }
    for (size_t c : indexable)
        expect_index_finds(*table, c);

    // The indexes follow later writes and row changes.
    table->set_string(c_string, 3, "new");
    table->set_null(c_int_null, 4);
    // Inserting at the front leaves 41 rows, and move_last_over(7) then puts row 40 in the place
    // of row 7. The indexes have to follow both a shift and a single moved row.
    table->insert_empty_row(0);
    table->move_last_over(7);
    for (size_t c : indexable)
        expect_index_finds(*table, c);

    // Removed out of order; the rest keep working and later roots move back.
    for (size_t c : {c_string, c_int, c_ts_null, c_bool}) {
        size_t later_pos = table->get_spec().get_column_info(c + 1).m_column_ref_ndx;
        table->remove_search_index(c);
        EXPECT_FALSE(table->has_search_index(c));
        EXPECT_EQ(table->get_spec().get_column_info(c + 1).m_column_ref_ndx, later_pos - 1);
        expect_columns_match_spec(*table);
    }
    for (size_t c : {c_int_null, c_string_null, c_date, c_ts})
        expect_index_finds(*table, c);
    // "new" was written to row 3 and pushed to row 4 by the insertion at the front. Its column has
    // lost its index by now, which must not touch the values.
    EXPECT_EQ(table->get_string(c_string, 4), "new");
}

TEST(TableSearchIndex, FirstColumnIndexMovesTheSecondRoot)
{
    TableRef table = Table::create();
    table->add_column(type_Int, "i");
    table->add_column(type_String, "s");
    table->add_empty_row(3);
    table->set_string(1, 2, "v");
    // The index of column 0 goes into slot 1, between the two roots. The string root must turn up
    // in slot 2 under the same ref, as it is moved and not copied.
    ref_type string_root = table->get_column_base(1).get_ref();
    table->add_search_index(0);
    Array columns(table->get_alloc());
    columns.init_from_ref(table->get_columns_ref());
    ASSERT_EQ(columns.size(), 3u);
    EXPECT_EQ(columns.get_as_ref(2).unchecked(), string_root);
    EXPECT_EQ(table->get_string(1, 2), "v");
}

TEST(TableSearchIndex, RepeatsChangeAndLogNothing)
{
    // Declared before the group so that it is destroyed after it, since the group's allocator is
    // given a pointer to it.
    test::LogKeepingReplication repl;
    Group group;
    group.get_alloc().set_replication(&repl);
    TableRef table = group.add_table("t");
    table->add_column(type_Int, "a");
    table->add_column(type_String, "b");
    table->add_empty_row(4);

    repl.begin_write();
    table->add_search_index(1);
    ref_type columns_ref = table->get_columns_ref();
    const StringIndex* index = table->get_column_base(1).get_search_index();
    EXPECT_EQ(test::parse_log(repl.commit()),
              (std::vector<std::string>{"select_table(0, 0, [])", "select_descriptor(0, [])", "add_search_index(1)"}));

    repl.begin_write();
    // Column 1 already has an index and column 0 has none, so neither call has work to do. An
    // unchanged ref and the same index object show that nothing was rebuilt along the way.
    table->add_search_index(1);
    table->remove_search_index(0);
    EXPECT_EQ(repl.commit(), "");
    EXPECT_EQ(table->get_columns_ref(), columns_ref);
    EXPECT_EQ(table->get_column_base(1).get_search_index(), index);

    repl.begin_write();
    table->remove_search_index(1);
    table->remove_search_index(1);
    EXPECT_EQ(test::parse_log(repl.commit()),
              (std::vector<std::string>{"select_table(0, 0, [])", "select_descriptor(0, [])",
                                        "remove_search_index(1)"}));
}

TEST(TableSearchIndex, Refusals)
{
    Group group;
    TableRef target = group.add_table("target");
    TableRef table = group.add_table("t");
    table->add_column(type_Float, "f");
    table->add_column(type_Double, "d");
    table->add_column(type_Binary, "bin");
    table->add_column(type_Mixed, "m");
    table->add_column_link(type_Link, "l", *target);
    table->add_column_link(type_LinkList, "ll", *target);
    DescriptorRef sub;
    table->add_column(type_Table, "t", false, &sub);
    sub->add_column(type_Int, "x");
    DescriptorRef subsub;
    sub->add_column(type_Table, "tt", &subsub);
    subsub->add_column(type_Int, "y");
    table->add_empty_row(2);
    ref_type columns_ref = table->get_columns_ref();

    for (size_t c = 0; c < 7; ++c)
        EXPECT_EQ(logic_error_kind([&] { table->add_search_index(c); }), LogicError::illegal_combination) << c;
    EXPECT_EQ(logic_error_kind([&] { table->add_search_index(7); }), LogicError::column_index_out_of_range);
    EXPECT_EQ(logic_error_kind([&] { table->remove_search_index(7); }), LogicError::column_index_out_of_range);
    EXPECT_EQ(logic_error_kind([&] { sub->add_search_index(2); }), LogicError::column_index_out_of_range);
    // Column y lies two levels down, in a subtable of a subtable. Column number and type are fine
    // here, so the depth alone is refused.
    EXPECT_EQ(logic_error_kind([&] { subsub->add_search_index(0); }), LogicError::index_on_subtable_of_subtable);
    // Nothing to remove: no path is needed.
    EXPECT_NO_THROW(subsub->remove_search_index(0));
    // Subtables share their spec, so an index is changed through the descriptor and not through
    // one subtable. Removal is refused too, though there is no index to remove: the kind of table
    // is checked before that.
    TableRef subtable = table->get_subtable(6, 0);
    EXPECT_EQ(logic_error_kind([&] { subtable->add_search_index(0); }), LogicError::wrong_kind_of_table);
    EXPECT_EQ(logic_error_kind([&] { subtable->remove_search_index(0); }), LogicError::wrong_kind_of_table);
    EXPECT_EQ(table->get_columns_ref(), columns_ref);
    for (size_t c = 0; c < 7; ++c)
        EXPECT_FALSE(table->has_search_index(c));

    // Table 1 is "t", as the target was added first. The accessors held here outlive it and must
    // report that they are detached.
    group.remove_table(1);
    EXPECT_EQ(logic_error_kind([&] { table->add_search_index(0); }), LogicError::detached_accessor);
    EXPECT_EQ(logic_error_kind([&] { table->remove_search_index(0); }), LogicError::detached_accessor);
    EXPECT_EQ(logic_error_kind([&] { sub->add_search_index(0); }), LogicError::detached_accessor);
    EXPECT_EQ(logic_error_kind([&] { table->is_null(0, 0); }), LogicError::detached_accessor);
}

TEST(TableSearchIndex, SubtableColumnsAreIndexedInEverySubtable)
{
    TableRef table = Table::create();
    DescriptorRef sub;
    table->add_column(type_Table, "t", false, &sub);
    sub->add_column(type_String, "s");
    sub->add_column(type_Int, "i");
    table->add_empty_row(4);
    // Rows 0 and 2 hold subtables with rows; 1 stays degenerate; 3 gets
    // its columns but no rows.
    for (size_t r : {0, 2}) {
        TableRef subtable = table->get_subtable(0, r);
        subtable->add_empty_row(3);
        for (size_t k = 0; k < 3; ++k) {
            // Row 0 gets the strings 0, 1, 0 and row 2 gets 2, 3, 2, so each subtable holds a
            // duplicate whose lookup must give row 0.
            subtable->set_string(0, k, std::to_string(k % 2 + r));
            subtable->set_int(1, k, int64_t(k));
        }
    }
    table->get_subtable(0, 3)->add_empty_row(0);
    TableRef held = table->get_subtable(0, 2);

    // One call on the shared descriptor reaches the subtables of all four rows, including the
    // degenerate one, which has no columns yet.
    sub->add_search_index(0);
    EXPECT_TRUE(sub->has_search_index(0));
    EXPECT_EQ(sub->get_spec()->get_column_attr(0), col_attr_Indexed);
    for (size_t r = 0; r < 4; ++r) {
        TableRef subtable = table->get_subtable(0, r);
        SCOPED_TRACE(r);
        EXPECT_TRUE(subtable->has_search_index(0));
        expect_columns_match_spec(*subtable);
        if (!subtable->is_degenerate())
            expect_index_finds(*subtable, 0);
    }
    // A degenerate subtable gets its index with its columns.
    TableRef late = table->get_subtable(0, 1);
    // Adding rows creates the columns from the shared spec, which already names the index. Row 0
    // then holds the empty string and row 1 "late".
    late->add_empty_row(2);
    late->set_string(0, 1, "late");
    expect_columns_match_spec(*late);
    expect_index_finds(*late, 0);

    sub->remove_search_index(0);
    EXPECT_FALSE(sub->has_search_index(0));
    for (size_t r = 0; r < 4; ++r) {
        TableRef subtable = table->get_subtable(0, r);
        EXPECT_FALSE(subtable->has_search_index(0));
        expect_columns_match_spec(*subtable);
    }
    // This accessor was opened before the index was added. Its row 1 got 1 % 2 + 2 = 3 as string,
    // and its int column moved up a slot with the index and back again, so these reads show
    // whether the accessor kept pace.
    EXPECT_EQ(held->get_string(0, 1), "3");
    EXPECT_EQ(held->get_int(1, 2), 2);
}

// Adding an index to the subtables runs out of memory at every possible
// point in turn: each failure leaves every subtable's columns array as the
// shared `Spec` holds them, without the index, and a retry can succeed.
TEST(TableSearchIndex, FailedSubtableIndexLeavesEverySubtableMatchingTheSharedSpec)
{
    // Declared first, so that it outlives the table whose memory it supplies.
    test::FrozenAlloc alloc;
    TableRef table = Table::create(alloc);
    DescriptorRef sub;
    table->add_column(type_Table, "t", false, &sub);
    sub->add_column(type_Int, "i");
    sub->add_column(type_String, "s");
    table->add_empty_row(5);
    for (size_t r = 0; r < 5; ++r) {
        TableRef subtable = table->get_subtable(0, r);
        subtable->add_empty_row(20);
        for (size_t k = 0; k < 20; ++k)
            subtable->set_int(0, k, int64_t(k * r));
    }

    bool done = false;
    // Each round lets the failure come one allocation later, until n lies beyond what the call
    // needs and it succeeds. The bound of 10000 ends the test if that never happens.
    for (size_t n = 1; !done; ++n) {
        ASSERT_LT(n, 10000u);
        alloc.fail_after(n);
        try {
            sub->add_search_index(0);
            done = true;
        }
        catch (const std::bad_alloc&) {
        }
        alloc.fail_after(0);
        EXPECT_EQ(sub->has_search_index(0), done);
        for (size_t r = 0; r < 5; ++r) {
            TableRef subtable = table->get_subtable(0, r);
            SCOPED_TRACE(r);
            expect_columns_match_spec(*subtable);
            Array columns(alloc);
            columns.init_from_ref(subtable->get_columns_ref());
            // Two roots without the index, three with it. Since the spec is shared, a failure in
            // the fourth subtable must also undo the first three, or the spec would give wrong
            // positions for their later columns.
            EXPECT_EQ(columns.size(), done ? 3u : 2u) << "after failing allocation " << n;
            EXPECT_EQ(subtable->get_int(0, 19), int64_t(19 * r));
        }
    }
    for (size_t r = 0; r < 5; ++r)
        expect_index_finds(*table->get_subtable(0, r), 0);
}

TEST(TableSearchIndex, ColumnNamesAndNullTests)
{
    Group group;
    TableRef target = group.add_table("target");
    target->add_column(type_Int, "v");
    target->add_empty_row(1);
    TableRef table = group.add_table("t");
    table->add_column(type_Int, "plain");
    table->add_column(type_Int, "nullable", true);
    table->add_column_link(type_Link, "link", *target);
    table->add_column(type_String, "s");
    table->add_column(type_String, "sn", true);
    table->add_empty_row(2);
    // Row 0 is never written in the nullable columns and the link column, so it is null there. Row
    // 1 gets 0, a link to row 0 and an empty string, values that must not be taken for null.
    table->set_int(1, 1, 0);
    table->set_link(2, 1, 0);
    table->set_string(4, 1, "");

    EXPECT_EQ(table->get_column_name(0), "plain");
    EXPECT_EQ(table->get_column_name(2), "link");
    // The target's backlink column is no public column.
    EXPECT_EQ(target->get_column_count(), 1u);
    EXPECT_EQ(target->get_column_name(0), "v");

    // Not nullable: never null, whatever is stored (0, the empty string).
    for (size_t r = 0; r < 2; ++r) {
        EXPECT_FALSE(table->is_null(0, r));
        EXPECT_FALSE(table->is_null(3, r));
    }
    EXPECT_TRUE(table->is_null(1, 0));
    EXPECT_FALSE(table->is_null(1, 1));
    EXPECT_TRUE(table->is_null(2, 0));
    EXPECT_FALSE(table->is_null(2, 1));
    EXPECT_TRUE(table->is_null(4, 0));
    EXPECT_FALSE(table->is_null(4, 1));
}

TEST(TableSearchIndex, OldDateTimeColumnsBecomeTimestampColumnsWithIndexAndNulls)
{
    test::LogKeepingReplication repl;
    Group group;
    group.get_alloc().set_replication(&repl);
    TableRef table = group.add_table("t");
    table->add_column(type_Int, "before");
    table->add_column(type_OldDateTime, "when", true);
    table->add_column(type_OldDateTime, "plain");
    table->add_column(type_String, "after");
    table->add_empty_row(4);
    for (size_t r = 0; r < 4; ++r) {
        table->set_int(0, r, int64_t(r));
        if (r != 2)
            table->set_olddatetime(1, r, OldDateTime(int64_t(r) * 1000 - 1500));
        table->set_olddatetime(2, r, OldDateTime(-int64_t(r)));
        table->set_string(3, r, "s" + std::to_string(r));
    }
    table->add_search_index(1);

    repl.begin_write();
    // As the log shows, each new column goes in at the old one's number and pushes the old one up
    // by one. The cells are copied next, then the index is added if there was one, and the old
    // column is erased last: 2 for "when", 3 for "plain".
    table->upgrade_olddatetime_columns();
    std::vector<std::string> calls = test::parse_log(repl.commit());

    ASSERT_EQ(table->get_column_count(), 4u);
    EXPECT_EQ(table->get_column_name(1), "when");
    EXPECT_EQ(table->get_column_name(2), "plain");
    EXPECT_EQ(table->get_column_type(1), type_Timestamp);
    EXPECT_EQ(table->get_column_type(2), type_Timestamp);
    EXPECT_TRUE(table->is_nullable(1));
    EXPECT_FALSE(table->is_nullable(2));
    EXPECT_TRUE(table->has_search_index(1));
    EXPECT_FALSE(table->has_search_index(2));
    for (size_t r = 0; r < 4; ++r) {
        EXPECT_EQ(table->get_int(0, r), int64_t(r));
        if (r == 2)
            EXPECT_TRUE(table->get_timestamp(1, r).is_null());
        else
            EXPECT_EQ(table->get_timestamp(1, r), Timestamp(int64_t(r) * 1000 - 1500, 0));
        EXPECT_EQ(table->get_timestamp(2, r), Timestamp(-int64_t(r), 0));
        EXPECT_EQ(table->get_string(3, r), "s" + std::to_string(r));
    }
    expect_index_finds(*table, 1);
    expect_columns_match_spec(*table);
    // Logged as ordinary changes: the new column, its cells, its index and
    // the old column's removal.
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "select_table(0, 0, [])",
                         "select_descriptor(0, [])",
                         "insert_column(1, type 8, \"when\", true)",
                         "set_timestamp(1, 0, Timestamp(-1500, 0), instr 6, 0)",
                         "set_timestamp(1, 1, Timestamp(-500, 0), instr 6, 0)",
                         "set_null(1, 2, instr 6, 0)",
                         "set_timestamp(1, 3, Timestamp(1500, 0), instr 6, 0)",
                         "select_descriptor(0, [])",
                         "add_search_index(1)",
                         "erase_column(2)",
                         "insert_column(2, type 8, \"plain\", false)",
                         "set_timestamp(2, 0, Timestamp(0, 0), instr 6, 0)",
                         "set_timestamp(2, 1, Timestamp(-1, 0), instr 6, 0)",
                         "set_timestamp(2, 2, Timestamp(-2, 0), instr 6, 0)",
                         "set_timestamp(2, 3, Timestamp(-3, 0), instr 6, 0)",
                         "select_descriptor(0, [])",
                         "erase_column(3)",
                     }));
}

TEST(TableSearchIndex, RebuildRefillsIndexesByFormatVersion)
{
    TableRef table = Table::create();
    add_indexable_columns(*table, 12);
    const size_t indexed[] = {c_int, c_int_null, c_bool, c_string, c_string_null, c_date, c_ts};
    for (size_t c : indexed)
        table->add_search_index(c);

    // Emptied indexes answer nothing; a rebuild for a file of version 5
    // refills them all.
    auto empty_all = [&] {
        // Only the index is cleared; the column keeps its values, so the two disagree until a
        // rebuild.
        for (size_t c : indexed)
            table->get_column_base(c).get_search_index()->clear();
    };
    empty_all();
    table->rebuild_search_indexes(5);
    for (size_t c : indexed)
        expect_index_finds(*table, c);

    // Below version 5 timestamp columns are new, their indexes fresh: they
    // are left alone.
    empty_all();
    table->rebuild_search_indexes(4);
    for (size_t c : indexed) {
        if (c != c_ts)
            expect_index_finds(*table, c);
    }
    const ColumnBase& ts = table->get_column_base(c_ts);
    // Row 0 holds Timestamp(-2, 0), as v is -2 there. Finding nothing shows that the index was
    // left empty and not refilled.
    EXPECT_EQ(ts.get_search_index()->find_first(Timestamp(-2, 0)), npos);
}
