// What the table layer logs through its allocator's replication: which calls,
// with which arguments, in which order, and what the table looks like when
// each is made.
#include <tessel/table.hpp>

#include <gtest/gtest.h>

#include <sstream>

#include <tessel/column.hpp>
#include <tessel/descriptor.hpp>
#include <tessel/exceptions.hpp>
#include <tessel/group.hpp>
#include <tessel/index_string.hpp>

#include "support/frozen_alloc.hpp"
#include "support/table_support.hpp"
#include "support/transact_log_support.hpp"

namespace tessel {
namespace {

using _impl::instr_Set;
using _impl::instr_SetDefault;
using _impl::instr_SetUnique;
using _impl::Instruction;
using _impl::LoggedDescriptor;
using _impl::LoggedTable;

// The value of a cell as text, by its column's type.
std::string cell_text(const Table& t, size_t col, size_t row)
{
    std::ostringstream out;
    bool nullable = t.is_nullable(col);
    switch (t.get_real_column_type(col)) {
        case col_type_Int:
            if (nullable) {
                auto v = t.get<util::Optional<int64_t>>(col, row);
                // The cast makes both arms of the conditional void, as print_arg's is; an arm
                // yielding the stream wouldn't compile beside it.
                v ? test::print_arg(out, *v) : void(out << "null");
            }
            else {
                test::print_arg(out, t.get_int(col, row));
            }
            break;
        case col_type_Bool:
            if (nullable) {
                auto v = t.get<util::Optional<bool>>(col, row);
                v ? test::print_arg(out, *v) : void(out << "null");
            }
            else {
                test::print_arg(out, t.get_bool(col, row));
            }
            break;
        case col_type_Float:
            test::print_arg(out, t.get_float(col, row));
            break;
        case col_type_Double:
            test::print_arg(out, t.get_double(col, row));
            break;
        case col_type_String:
        case col_type_StringEnum:
            test::print_arg(out, t.get_string(col, row));
            break;
        case col_type_Binary:
            test::print_arg(out, t.get_binary(col, row));
            break;
        case col_type_Timestamp:
            test::print_arg(out, t.get_timestamp(col, row));
            break;
        default:
            out << "?";
    }
    return out.str();
}

// Records every logging call the table layer makes as text, each followed
// by what the table shows at that moment.
class RecordingReplication : public test::LogKeepingReplication {
public:
    std::vector<std::string> calls;

    // The live descriptor is read during the call, so a count that already includes the new column
    // shows that the call comes after the change. " sub" marks a descriptor other than the root.
    void insert_column(const LoggedDescriptor& desc, size_t col, DataType type, StringData name,
                       const LinkTargetInfo& link, bool nullable) override
    {
        auto& d = static_cast<const Descriptor&>(desc);
        rec("insert_column", {"columns " + std::to_string(d.get_column_count()) + (d.is_root() ? "" : " sub")},
            col, type, name, link.is_valid(), nullable);
    }
    // Here the count tells the reverse: removing one of three columns records "columns 3", because
    // the column is still there when the call is made.
    void erase_column(const LoggedDescriptor& desc, size_t col) override
    {
        auto& d = static_cast<const Descriptor&>(desc);
        rec("erase_column", {"columns " + std::to_string(d.get_column_count()) + (d.is_root() ? "" : " sub")},
            col);
    }
    // Like the other cell setters, it records the value passed in and then the cell read back from
    // the table. The two agree when the table was changed before the call; a call made too early
    // would show the old value.
    void set_int(const LoggedTable& t, size_t col, size_t row, int64_t value, Instruction variant) override
    {
        rec("set_int", cell(t, col, row), col, row, value, variant);
    }
    void add_int(const LoggedTable& t, size_t col, size_t row, int64_t value) override
    {
        rec("add_int", cell(t, col, row), col, row, value);
    }
    void set_bool(const LoggedTable& t, size_t col, size_t row, bool value, Instruction variant) override
    {
        rec("set_bool", cell(t, col, row), col, row, value, variant);
    }
    void set_float(const LoggedTable& t, size_t col, size_t row, float value, Instruction variant) override
    {
        rec("set_float", cell(t, col, row), col, row, value, variant);
    }
    void set_double(const LoggedTable& t, size_t col, size_t row, double value, Instruction variant) override
    {
        rec("set_double", cell(t, col, row), col, row, value, variant);
    }
    void set_string(const LoggedTable& t, size_t col, size_t row, StringData value, Instruction variant) override
    {
        rec("set_string", cell(t, col, row), col, row, value, variant);
    }
    void set_binary(const LoggedTable& t, size_t col, size_t row, BinaryData value, Instruction variant) override
    {
        rec("set_binary", cell(t, col, row), col, row, value, variant);
    }
    void set_timestamp(const LoggedTable& t, size_t col, size_t row, Timestamp value, Instruction variant) override
    {
        rec("set_timestamp", cell(t, col, row), col, row, value, variant);
    }
    void set_null(const LoggedTable& t, size_t col, size_t row, Instruction variant) override
    {
        rec("set_null", cell(t, col, row), col, row, variant);
    }
    void insert_substring(const LoggedTable& t, size_t col, size_t row, size_t pos, StringData value) override
    {
        rec("insert_substring", cell(t, col, row), col, row, pos, value);
    }
    void erase_substring(const LoggedTable& t, size_t col, size_t row, size_t pos, size_t size) override
    {
        rec("erase_substring", cell(t, col, row), col, row, pos, size);
    }
    // Row calls show column 0 of the whole table instead of one cell, so a test can see how far
    // the operation has come when it's logged.
    void insert_empty_rows(const LoggedTable& t, size_t row, size_t num_rows, size_t prior_num_rows) override
    {
        rec("insert_empty_rows", rows(t), row, num_rows, prior_num_rows);
    }
    void add_row_with_key(const LoggedTable& t, size_t row, size_t prior_num_rows, size_t key_col,
                          int64_t key) override
    {
        rec("add_row_with_key", rows(t), row, prior_num_rows, key_col, key);
    }
    void erase_rows(const LoggedTable& t, size_t row, size_t num_rows, size_t prior_num_rows,
                    bool unordered) override
    {
        rec("erase_rows", rows(t), row, num_rows, prior_num_rows, unordered);
    }
    void swap_rows(const LoggedTable& t, size_t row_1, size_t row_2) override
    {
        rec("swap_rows", rows(t), row_1, row_2);
    }
    void move_row(const LoggedTable& t, size_t from, size_t to) override
    {
        rec("move_row", rows(t), from, to);
    }
    void clear_table(const LoggedTable& t, size_t prior_num_rows) override
    {
        rec("clear_table", rows(t), prior_num_rows);
    }

private:
    // The cell as the table shows it now.
    static std::vector<std::string> cell(const LoggedTable& t, size_t col, size_t row)
    {
        return {cell_text(static_cast<const Table&>(t), col, row)};
    }
    // Column 0 of every row, as the columns hold it now.
    static std::vector<std::string> rows(const LoggedTable& lt)
    {
        auto& t = static_cast<const Table&>(lt);
        // Goes by the column's own size, which may differ from the table's during an operation;
        // entries beyond the table's size are shown as "?" instead of being read through the
        // table. Column 0 must exist.
        const ColumnBase& col = t.get_column_base(0);
        std::string text = "[";
        for (size_t i = 0; i < col.size(); ++i) {
            if (i)
                text += " ";
            text += i < t.size() ? cell_text(t, 0, i) : "?";
        }
        return {text + "]"};
    }
    // Builds "name(a, b) state". sep is empty before the first argument and a comma after it. seen
    // must have one entry, whose text was computed before rec ran.
    template <class... Args>
    void rec(const char* name, const std::vector<std::string>& seen, Args... args)
    {
        std::ostringstream out;
        out << name << '(';
        const char* sep = "";
        ((out << sep, test::print_arg(out, args), sep = ", "), ...);
        out << ") " << seen[0];
        calls.push_back(out.str());
    }
};

// A free-standing table on an allocator that logs through the recorder.
class TableReplication : public ::testing::Test {
protected:
    TableReplication()
    {
        alloc.set_replication(&repl);
        table = Table::create(alloc);
    }
    // repl is declared after alloc and so is destroyed before it; the allocator must let go of the
    // recorder first. The table goes before both.
    ~TableReplication() override
    {
        table.reset();
        alloc.set_replication(nullptr);
    }
    std::vector<std::string> take_calls()
    {
        return std::exchange(repl.calls, {});
    }

    DefaultAllocator alloc;
    RecordingReplication repl;
    TableRef table;
};

// Each expected entry ends with the cell as it stands after the write, which shows that the call
// came after the change. Plain writes carry instr 6; the set_int and set_double with a trailing
// true carry instr 8.
TEST_F(TableReplication, CellWritesAreLoggedAfterTheChange)
{
    table->add_column(type_Int, "i");
    table->add_column(type_Bool, "b", true);
    table->add_column(type_Float, "f");
    table->add_column(type_Double, "d");
    table->add_column(type_String, "s", true);
    table->add_column(type_Binary, "bin");
    table->add_column(type_Timestamp, "t", true);
    table->add_empty_row(2);
    take_calls();
    table->set_int(0, 1, 7);
    table->set_int(0, 1, 8, true);
    table->add_int(0, 1, -10);
    table->set_bool(1, 0, true);
    table->set_null(1, 0);
    // Floats are recorded by their bits in hexadecimal: 1.5f is f3fc00000, and the double -2.0
    // below is dc000000000000000.
    table->set_float(2, 1, 1.5f);
    table->set_double(3, 0, -2.0, true);
    table->set_string(4, 0, "ab");
    table->insert_substring(4, 0, 1, "XY");
    // Inserting nothing leaves "aXYb" as it was and is logged all the same.
    table->insert_substring(4, 0, 0, "");
    // From position 2 the four-character "aXYb" has two characters left, so the 10 asked for is
    // logged as 2.
    table->remove_substring(4, 0, 2, 10);
    // A null string stays a set_string with a null value, whereas the null timestamp further down
    // is logged as set_null.
    table->set_string(4, 1, StringData());
    table->set_binary(5, 1, BinaryData("q", 1));
    table->set_timestamp(6, 0, Timestamp(5, 6));
    table->set_timestamp(6, 0, Timestamp());
    EXPECT_EQ(take_calls(), (std::vector<std::string>{
                                "set_int(0, 1, 7, instr 6) 7",
                                "set_int(0, 1, 8, instr 8) 8",
                                "add_int(0, 1, -10) -2",
                                "set_bool(1, 0, true, instr 6) true",
                                "set_null(1, 0, instr 6) null",
                                "set_float(2, 1, f3fc00000, instr 6) f3fc00000",
                                "set_double(3, 0, dc000000000000000, instr 8) dc000000000000000",
                                "set_string(4, 0, \"ab\", instr 6) \"ab\"",
                                "insert_substring(4, 0, 1, \"XY\") \"aXYb\"",
                                "insert_substring(4, 0, 0, \"\") \"aXYb\"",
                                "erase_substring(4, 0, 2, 2) \"aX\"",
                                "set_string(4, 1, null, instr 6) null",
                                "set_binary(5, 1, 'q', instr 6) 'q'",
                                "set_timestamp(6, 0, Timestamp(5, 6), instr 6) Timestamp(5, 6)",
                                "set_null(6, 0, instr 6) null",
                            }));
}

// A write must be refused before it reaches the log, or the log would hold an operation the table
// never made.
TEST_F(TableReplication, RefusedWritesLogNothing)
{
    table->add_column(type_Int, "i", true);
    table->add_column(type_Timestamp, "t");
    table->add_empty_row();
    take_calls();
    EXPECT_THROW(table->set_int(0, 1, 1), LogicError);
    EXPECT_THROW(table->add_int(0, 0, 1), LogicError); // null cell
    EXPECT_THROW(table->set_timestamp(1, 0, Timestamp()), LogicError);
    EXPECT_THROW(table->set_string(0, 0, "x"), LogicError);
    // Inserting at 1 would append to this one-row table; 2 leaves a gap. Erasing has no such
    // allowance, so 1 already fails below.
    EXPECT_THROW(table->insert_empty_rows(2, 1), LogicError);
    EXPECT_THROW(table->erase_row(1, false), LogicError);
    EXPECT_TRUE(take_calls().empty());
}

// The state in brackets tells when a call is made: after the change for inserts, swaps, moves and
// clear, before it for the two erases.
TEST_F(TableReplication, RowOperationsAreLoggedWithTheTableAtEachCall)
{
    table->add_column(type_Int, "i");
    take_calls();
    table->add_empty_row(3);
    for (size_t r = 0; r < 3; ++r)
        table->set_int(0, r, int64_t(r + 1));
    table->insert_empty_row(1);
    // From [1 0 2 3] this gives [1 3 2 0] and is logged with the smaller index first. Swapping 2
    // with itself logs nothing.
    table->swap_rows(3, 1);
    table->swap_rows(2, 2);
    // Row 0 is taken out and put back at 2, so [1 3 2 0] becomes [3 2 1 0]. The move from 1 to 1
    // isn't logged.
    table->move_row(0, 2);
    table->move_row(1, 1);
    // Takes out the 2 and closes the gap, leaving [3 1 0]. move_last_over then puts the last row,
    // 0, in place of the 3, which leaves the two rows that clear reports.
    table->remove(1);
    table->move_last_over(0);
    table->clear();
    std::vector<std::string> calls = take_calls();
    calls.erase(calls.begin() + 1, calls.begin() + 4); // the three set_int
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "insert_empty_rows(0, 3, 0) [0 0 0]",
                         "insert_empty_rows(1, 1, 3) [1 0 2 3]",
                         "swap_rows(1, 3) [1 3 2 0]",
                         "move_row(0, 2) [3 2 1 0]",
                         // Logged before the public columns change.
                         "erase_rows(1, 1, 4, false) [3 2 1 0]",
                         "erase_rows(0, 1, 3, true) [3 1 0]",
                         "clear_table(2) []",
                     }));
}

TEST_F(TableReplication, KeyedRowsAndUniqueStrings)
{
    table->add_column(type_Int, "k", true);
    table->add_column(type_String, "s");
    table->add_column(type_Int, "id");
    take_calls();
    table->add_row_with_key(0, 5);
    // A null key doesn't fit the int64_t argument of the keyed call, so the row is logged as an
    // empty one and a set_null with instr 7 follows.
    table->add_row_with_key(0, util::none);
    // The keys are 9 in column 2 and "x" in column 1. The integer goes into the row's creation,
    // the string into a second call. The recorded rows show column 0, where the new row is null.
    table->add_row_with_keys(2, 9, 1, "x");
    EXPECT_EQ(take_calls(), (std::vector<std::string>{
                                "add_row_with_key(0, 0, 0, 5) [5]",
                                "insert_empty_rows(1, 1, 1) [5 null]",
                                "set_null(0, 1, instr 7) null",
                                "add_row_with_key(2, 2, 2, 9) [5 null null]",
                                "set_string(1, 2, \"x\", instr 7) \"x\"",
                            }));
}

TEST_F(TableReplication, ColumnChangesAreLoggedAroundTheChange)
{
    DescriptorRef sub;
    table->add_column(type_Int, "a");
    table->add_column(type_Table, "t", false, &sub);
    sub->add_column(type_String, "x", nullptr, true);
    // Shifts "a" to 1 and "t" to 2, so the next line removes "a". sub still refers to "t", now
    // back at 1, and its own removal is logged against the subtable's descriptor.
    table->insert_column(0, type_Double, "d", true);
    table->remove_column(1);
    sub->remove_column(0);
    EXPECT_EQ(take_calls(), (std::vector<std::string>{
                                "insert_column(0, type 0, \"a\", false, false) columns 1",
                                "insert_column(1, type 5, \"t\", false, false) columns 2",
                                "insert_column(0, type 2, \"x\", false, true) columns 1 sub",
                                "insert_column(0, type 10, \"d\", false, true) columns 3",
                                "erase_column(1) columns 3",
                                "erase_column(0) columns 1 sub",
                            }));
    // The root table's last public column clears its rows first.
    table->add_empty_row(2);
    // Drops "d" and leaves "t" as the one column; the calls so far are thrown away so that the
    // last removal is seen alone.
    table->remove_column(0);
    take_calls();
    table->remove_column(0);
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"clear_table(2) []", "erase_column(0) columns 1"}));
}

// The column is given an index by editing the table's arrays directly, for which the table has to
// hang from a slot whose ref the test knows.
TEST_F(TableReplication, UniqueWriteWithConflictLogsOnlyTheRemovals)
{
    test::TableParentSlot slot;
    table.reset();
    slot.ref = Table::create_empty_table(alloc);
    {
        // Lives in its own block so that the accessor is gone before the arrays under it are
        // changed; the table is attached again afterwards to read the new layout.
        TableRef t = test::attach_table(slot, alloc);
        t->add_column(type_String, "s");
    }
    {
        // Index the column while the table is empty.
        Array top(alloc);
        // Slot 0 of the top array leads to the spec, slot 1 to the columns, and slot 2 of the spec
        // to the column attributes. set_parent comes before init_from_parent, which finds the
        // array through the parent slot.
        top.set_parent(&slot, 0);
        top.init_from_parent();
        Array spec_top(alloc);
        spec_top.set_parent(&top, 0);
        spec_top.init_from_parent();
        Array attrs(alloc);
        attrs.set_parent(&spec_top, 2);
        attrs.init_from_parent();
        attrs.set(0, col_attr_Indexed);
        Array columns(alloc);
        columns.set_parent(&top, 1);
        columns.init_from_parent();
        // The index gets an entry of its own right after the column's. It goes together with the
        // attribute set above: the one announces the index that the other stores.
        columns.add(int64_t(StringIndex::create_root(alloc)));
    }
    TableRef t = test::attach_table(slot, alloc);
    t->add_empty_row(3);
    t->set_string(0, 0, "a");
    t->set_string(0, 1, "b");
    take_calls();
    EXPECT_EQ(t->set_string_unique(0, 2, "c"), 2u);
    // Row 0 already holds "a", so row 2 is removed, the row that holds the string is returned and
    // no set is logged. The recorded rows still show "c" because the erase is logged before it
    // happens.
    EXPECT_EQ(t->set_string_unique(0, 2, "a"), 0u);
    EXPECT_EQ(take_calls(), (std::vector<std::string>{
                                "set_string(0, 2, \"c\", instr 7) \"c\"",
                                "erase_rows(2, 1, 3, true) [\"a\" \"b\" \"c\"]",
                            }));
    t.reset();
    Array::destroy_deep(slot.ref, alloc);
}

// A group whose last table, at a group-level index, is the one under
// test, logging through the replication, for the writer's paths.
class OneTableGroup {
public:
    // Tables 0 to table_ndx are made before the replication is attached, so it sees nothing of
    // their creation. The replication has to outlive this object, which is why both tests declare
    // it outside the inner block.
    OneTableGroup(Replication& repl, size_t table_ndx)
    {
        for (size_t i = 0; i <= table_ndx; ++i)
            m_group.add_table("t" + std::to_string(i));
        m_table = m_group.get_table(table_ndx);
        m_group.get_alloc().set_replication(&repl);
    }
    ~OneTableGroup()
    {
        m_table.reset();
        m_group.get_alloc().set_replication(nullptr);
    }
    Table& table() noexcept
    {
        return *m_table;
    }

private:
    Group m_group;
    TableRef m_table;
};

TEST(TableLog, GroupLevelWritesSelectTheirTableOnce)
{
    test::LogKeepingReplication repl;
    {
        OneTableGroup group(repl, 2);
        Table& table = group.table();
        table.add_column(type_Int, "i");
        table.add_empty_row(2);
        std::string log = repl.write([&](Replication&) {
            table.set_int(0, 0, 7);
            table.set_int(0, 1, 7);
        });
        // The selection 05 00 02 ends with the table's index, 2, and stands once for both writes.
        // The two five-byte writes after it start with 06, the plain set, and differ in the row, 0
        // and then 1.
        EXPECT_EQ(test::hex(log), "05 00 02 06 00 00 00 07 06 00 00 01 07");
        EXPECT_EQ(table.get_group_level_index(), 2u);
    }
}

TEST(TableLog, SubtableWritesSelectTheirPathFromTheTop)
{
    test::LogKeepingReplication repl;
    {
        OneTableGroup group(repl, 1);
        Table& table = group.table();
        DescriptorRef sub, subsub;
        table.add_column(type_Int, "i");
        table.add_column(type_Table, "t", false, &sub);
        sub->add_column(type_Table, "tt", &subsub);
        subsub->add_column(type_Int, "y");
        table.add_empty_row(3);
        // The path is column 1, row 2, then column 0, row 3. The four numbers differ, so a column
        // and row in the wrong order would change the expected selection.
        TableRef level1 = table.get_subtable(1, 2);
        level1->add_empty_row(4);
        TableRef level2 = level1->get_subtable(0, 3);
        level2->add_empty_row();
        std::string log = repl.write([&](Replication&) { level2->set_int(0, 0, 5); });
        std::vector<std::string> calls = test::parse_log(log);
        // Levels 2, table 1, then (column, row) per level downwards.
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls[0], "select_table(1, 2, [1 2 0 3])");
        // A column added through a subdescriptor selects it by its path.
        log = repl.write([&](Replication&) { subsub->add_column(type_Bool, "b"); });
        calls = test::parse_log(log);
        // These are the table selection, the descriptor selection and the insertion. The path [1
        // 0] is the column of "t" in the root and of "tt" below it; it has no rows, since a
        // descriptor isn't tied to one.
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls[1], "select_descriptor(2, [1 0])");
        // level2 was obtained before the column was added and must still show it: "y" and "b" make
        // two.
        EXPECT_EQ(level2->get_column_count(), 2u);
    }
}

} // namespace
} // namespace tessel
