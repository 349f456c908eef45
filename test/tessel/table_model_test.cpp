// Random row operations over a table with a column of each type, compared
// after every step with a plain model of rows: every cell, every subtable,
// every held row and subtable accessor and a registered view.
#include <tessel/table.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include <tessel/descriptor.hpp>
#include <tessel/row.hpp>

#include "support/random_seed.hpp"
#include "support/table_support.hpp"

namespace tessel {
namespace {

// The indexes follow the order in which TableModel's constructor adds the columns, so both must
// change together. c_sub has to stay the last real column: the code uses it as the subtable's
// index and also as the number of columns whose cells are kept as text.
enum Col : size_t {
    c_int,
    c_int_null,
    c_bool,
    c_bool_null,
    c_string,
    c_string_null,
    c_binary_null,
    c_timestamp_null,
    c_float,
    c_double_null,
    c_mixed,
    c_date,
    c_sub,
    num_cols
};

// Gives the bit pattern, so comparison is exact and 0.0 and -0.0 count as different. 0.0f gives
// "f0", the form default_cells has for a new cell.
std::string bits_text(float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return "f" + std::to_string(bits);
}

std::string bits_text(double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return "d" + std::to_string(bits);
}

// A cell as text; every column's reading gives a distinct form.
std::string read_cell(const Table& t, size_t col, size_t row)
{
    // An absent value reads as the bare word null, while strings carry a prefix: an empty string
    // is "s:" and a string spelling null would be "s:null". set_cell relies on this when it tests
    // a cell for null.
    switch (col) {
        case c_int:
            return std::to_string(t.get_int(col, row));
        case c_int_null: {
            auto v = t.get<util::Optional<int64_t>>(col, row);
            return v ? std::to_string(*v) : "null";
        }
        case c_bool:
            return t.get_bool(col, row) ? "true" : "false";
        case c_bool_null: {
            auto v = t.get<util::Optional<bool>>(col, row);
            return v ? (*v ? "true" : "false") : "null";
        }
        case c_string:
        case c_string_null: {
            StringData s = t.get_string(col, row);
            return s.is_null() ? "null" : "s:" + std::string(s.data(), s.size());
        }
        case c_binary_null: {
            BinaryData b = t.get_binary(col, row);
            return b.is_null() ? "null" : "b:" + std::string(b.data(), b.size());
        }
        case c_timestamp_null: {
            Timestamp ts = t.get_timestamp(col, row);
            return ts.is_null() ? "null"
                                : "t:" + std::to_string(ts.get_seconds()) + "." + std::to_string(ts.get_nanoseconds());
        }
        case c_float:
            return bits_text(t.get_float(col, row));
        case c_double_null: {
            auto v = t.get<util::Optional<double>>(col, row);
            return v ? bits_text(*v) : "null";
        }
        // A cell that nothing was written to holds the integer 0 and reads "i:0". The one write
        // the model makes here is a string, so anything but an integer is read as one.
        case c_mixed: {
            Mixed m = t.get_mixed(col, row);
            if (m.get_type() == type_Int)
                return "i:" + std::to_string(m.get_int());
            StringData s = m.get_string();
            return "s:" + std::string(s.data(), s.size());
        }
        case c_date:
            return "d:" + std::to_string(t.get_olddatetime(col, row).get_olddatetime());
    }
    return "?";
}

// One entry per column before c_sub, in Col order: what a cell reads after insert_empty_rows.
// Nullable columns start as null, the others as zero, false or empty.
const char* const default_cells[c_sub] = {"0",    "null", "false",   "null", "s:", "null", "null",
                                          "null", "f0",   "null", "i:0",   "d:0"};

// id is given at insertion and travels with the row through swaps and moves, which is how check
// finds where an accessor or view entry should now point. sub holds the values of the subtable's
// single integer column.
struct ModelRow {
    uint64_t id;
    std::vector<std::string> cells;
    std::vector<int64_t> sub;
};

// Each operation is applied to the table and to rows in the same step, and check then compares the
// two. renew_view must run before the first check, which dereferences view. The table reference is
// declared first, so on destruction the held accessors and the view go before it.
class TableModel {
public:
    explicit TableModel(uint64_t seed)
        : m_rng(seed)
    {
        table = Table::create();
        table->add_column(type_Int, "int");
        table->add_column(type_Int, "int?", true);
        table->add_column(type_Bool, "bool");
        table->add_column(type_Bool, "bool?", true);
        table->add_column(type_String, "string");
        table->add_column(type_String, "string?", true);
        table->add_column(type_Binary, "binary?", true);
        table->add_column(type_Timestamp, "timestamp?", true);
        table->add_column(type_Float, "float");
        table->add_column(type_Double, "double?", true);
        table->add_column(type_Mixed, "mixed");
        table->add_column(type_OldDateTime, "date");
        DescriptorRef sub;
        table->add_column(type_Table, "sub", false, &sub);
        sub->add_column(type_Int, "v");
    }

    void step()
    {
        // Of the 100 values of op, 22 insert and 7 each go to erase, move_last_over, swap and
        // move; nearly all the other half sets a cell, and clear comes up about once in 400 steps.
        // An empty table is forced to insert, because the later branches pick from 0 to n - 1,
        // which would wrap round for n = 0.
        size_t n = rows.size();
        int op = pick(0, 99);
        if (op < 22 || n == 0) {
            size_t at = pick(0, n);
            size_t count = pick(1, 3);
            trace = "insert " + std::to_string(at) + " " + std::to_string(count);
            table->insert_empty_rows(at, count);
            // Inserting one by one at the same index reverses the ids within a batch: ids 5 and 6
            // put at 2 end as 6, 5. The order makes no difference, since the new rows are equal
            // and nothing holds them yet.
            for (size_t i = 0; i < count; ++i) {
                ModelRow row{m_next_id++, std::vector<std::string>(default_cells, default_cells + c_sub), {}};
                rows.insert(rows.begin() + std::ptrdiff_t(at), std::move(row));
            }
        }
        else if (op < 29) {
            size_t r = pick(0, n - 1);
            trace = "erase " + std::to_string(r);
            table->erase_row(r, false);
            rows.erase(rows.begin() + std::ptrdiff_t(r));
        }
        else if (op < 36) {
            size_t r = pick(0, n - 1);
            trace = "move_last_over " + std::to_string(r);
            table->erase_row(r, true);
            rows[r] = std::move(rows.back());
            rows.pop_back();
        }
        else if (op < 43) {
            size_t a = pick(0, n - 1), b = pick(0, n - 1);
            trace = "swap " + std::to_string(a) + " " + std::to_string(b);
            table->swap_rows(a, b);
            std::swap(rows[a], rows[b]);
        }
        else if (op < 50) {
            size_t from = pick(0, n - 1), to = pick(0, n - 1);
            trace = "move " + std::to_string(from) + " " + std::to_string(to);
            table->move_row(from, to);
            // "to" is an index in the list after the removal: moving 0 to 2 in [a b c d] gives [b
            // c a d].
            ModelRow moved = std::move(rows[from]);
            rows.erase(rows.begin() + std::ptrdiff_t(from));
            rows.insert(rows.begin() + std::ptrdiff_t(to), std::move(moved));
        }
        else if (op < 51 && pick(0, 3) == 0) {
            trace = "clear";
            table->clear();
            rows.clear();
        }
        else {
            size_t r = pick(0, n - 1);
            size_t col = pick(0, num_cols - 1);
            trace = "set " + std::to_string(col) + " " + std::to_string(r);
            set_cell(col, r);
        }
        hold_accessors();
    }

    void check()
    {
        SCOPED_TRACE(trace);
        ASSERT_EQ(table->size(), rows.size());
        for (size_t r = 0; r < rows.size(); ++r) {
            for (size_t col = 0; col < c_sub; ++col)
                ASSERT_EQ(read_cell(*table, col, r), rows[r].cells[col]) << "row " << r << " col " << col;
            const std::vector<int64_t>& sub = rows[r].sub;
            ASSERT_EQ(table->get_subtable_size(c_sub, r), sub.size()) << "row " << r;
            if (sub.empty())
                continue;
            TableRef subtable = table->get_subtable(c_sub, r);
            for (size_t i = 0; i < sub.size(); ++i)
                ASSERT_EQ(subtable->get_int(0, i), sub[i]) << "row " << r << " subrow " << i;
        }
        // An id missing from rows means its row was erased or cleared, and the accessor must then
        // be detached; otherwise it must have followed the row to its present index.
        for (auto& [accessor, id] : held_rows) {
            size_t r = index_of(id);
            if (r == npos) {
                EXPECT_FALSE(accessor.is_attached()) << id;
                continue;
            }
            ASSERT_TRUE(accessor.is_attached()) << id;
            EXPECT_EQ(accessor.get_index(), r) << id;
        }
        for (auto& [sub, id] : held_subtables) {
            size_t r = index_of(id);
            if (r == npos) {
                EXPECT_FALSE(sub->is_attached()) << id;
                continue;
            }
            ASSERT_TRUE(sub->is_attached()) << id;
            EXPECT_EQ(sub->get_parent_row_index(), r) << id;
            ASSERT_EQ(sub->size(), rows[r].sub.size());
            for (size_t i = 0; i < sub->size(); ++i)
                EXPECT_EQ(sub->get_int(0, i), rows[r].sub[i]);
        }
        // view_ids names the row that entry i pointed to when the view was made. Rows inserted
        // since then have no entry, and entries of erased rows must read detached.
        for (size_t i = 0; i < view->rows.size(); ++i) {
            size_t r = index_of(view_ids[i]);
            EXPECT_EQ(view->rows[i], r == npos ? test::StandInView::detached : int64_t(r)) << "view entry " << i;
        }
    }

    // A new view over every row; the old one lets go.
    void renew_view()
    {
        view.reset();
        std::vector<int64_t> entries;
        view_ids.clear();
        for (size_t r = 0; r < rows.size(); ++r) {
            entries.push_back(int64_t(r));
            view_ids.push_back(rows[r].id);
        }
        view = std::make_unique<test::StandInView>(*table, entries);
    }

    TableRef table;
    std::vector<ModelRow> rows;
    std::string trace;

private:
    std::mt19937_64 m_rng;
    uint64_t m_next_id = 0;
    std::vector<std::pair<Row, uint64_t>> held_rows;
    std::vector<std::pair<TableRef, uint64_t>> held_subtables;
    std::unique_ptr<test::StandInView> view;
    std::vector<uint64_t> view_ids;

    size_t pick(size_t lo, size_t hi)
    {
        return std::uniform_int_distribution<size_t>(lo, hi)(m_rng);
    }
    // Ids come from a counter that only goes up, so an id matches at most one row, and npos means
    // the row is gone for good.
    size_t index_of(uint64_t id) const
    {
        for (size_t r = 0; r < rows.size(); ++r) {
            if (rows[r].id == id)
                return r;
        }
        return npos;
    }

    void hold_accessors()
    {
        if (rows.empty())
            return;
        if (pick(0, 4) == 0) {
            size_t r = pick(0, rows.size() - 1);
            held_rows.emplace_back(Row(table.get(), r), rows[r].id);
        }
        // A step adds at most one row accessor and one subtable accessor, so dropping the oldest
        // one is enough to hold the lists at 12 and 6.
        if (held_rows.size() > 12)
            held_rows.erase(held_rows.begin());
        if (held_subtables.size() > 6)
            held_subtables.erase(held_subtables.begin());
    }

    std::string random_text()
    {
        static const char* const texts[] = {"", "a", "bb", "a longer string of text that is more than fifteen"};
        return texts[pick(0, 3)];
    }

    // An empty model has nothing to overwrite, so it must take the insert branch. There the
    // position may equal the size, which appends; the other branch stops at size - 1.
    void set_subtable_cell(size_t r, int64_t value)
    {
        TableRef sub = table->get_subtable(c_sub, r);
        std::vector<int64_t>& model = rows[r].sub;
        if (model.empty() || pick(0, 1)) {
            size_t at = pick(0, model.size());
            sub->insert_empty_row(at);
            sub->set_int(0, at, value);
            model.insert(model.begin() + std::ptrdiff_t(at), value);
        }
        else {
            size_t at = pick(0, model.size() - 1);
            sub->set_int(0, at, value);
            model[at] = value;
        }
        if (pick(0, 2) == 0)
            held_subtables.emplace_back(sub, rows[r].id);
    }

    void set_cell(size_t col, size_t r)
    {
        // Both are drawn before the column is looked at, whether or not its type uses them. null
        // comes up one time in four, and value lies between -1000 and 1000.
        bool null = pick(0, 3) == 0;
        int64_t value = int64_t(pick(0, 2000)) - 1000;
        if (col == c_sub) {
            set_subtable_cell(r, value);
            return;
        }
        std::string& cell = rows[r].cells[col];
        switch (col) {
            case c_int:
                table->set_int(col, r, value);
                cell = std::to_string(value);
                break;
            case c_int_null:
                if (null) {
                    table->set_null(col, r);
                    cell = "null";
                }
                else if (cell != "null" && pick(0, 1)) {
                    // Adding needs a value in the cell, hence the test for null: on a cell of "40"
                    // a value of -15 leaves "25".
                    table->add_int(col, r, value);
                    cell = std::to_string(std::stoll(cell) + value);
                }
                else {
                    table->set_int(col, r, value);
                    cell = std::to_string(value);
                }
                break;
            case c_bool:
                table->set_bool(col, r, value > 0);
                cell = value > 0 ? "true" : "false";
                break;
            case c_bool_null:
                table->set<bool>(col, r, null ? util::Optional<bool>() : util::Optional<bool>(value > 0));
                cell = null ? "null" : value > 0 ? "true" : "false";
                break;
            case c_string:
            case c_string_null: {
                if (null && col == c_string_null) {
                    table->set_string(col, r, StringData());
                    cell = "null";
                    break;
                }
                std::string text = random_text();
                if (cell != "null" && pick(0, 1)) {
                    // cell.size() - 2 is the length of the text without its "s:" prefix, and pos
                    // may equal it, which appends. With "s:bb", pos 1 and text "a", the table gets
                    // "bab" and the model, inserting at 3, "s:bab".
                    size_t pos = pick(0, cell.size() - 2);
                    table->insert_substring(col, r, pos, text);
                    cell.insert(2 + pos, text);
                    break;
                }
                table->set_string(col, r, text);
                cell = "s:" + text;
                break;
            }
            case c_binary_null: {
                // The trailing zero byte makes the value one byte long even for an empty text, so
                // it can't be taken for null, and a reading that stopped at a terminator would
                // lose it.
                std::string bytes = random_text() + std::string(1, '\0');
                table->set_binary(col, r, null ? BinaryData() : BinaryData(bytes.data(), bytes.size()));
                cell = null ? "null" : "b:" + bytes;
                break;
            }
            case c_timestamp_null: {
                // Seconds and nanoseconds get the same sign, with 0 counted as positive: -3 reads
                // "t:-3.-5".
                Timestamp ts = null ? Timestamp() : Timestamp(value, value >= 0 ? 5 : -5);
                table->set_timestamp(col, r, ts);
                cell = null ? "null" : "t:" + std::to_string(value) + "." + (value >= 0 ? "5" : "-5");
                break;
            }
            case c_float:
                table->set_float(col, r, float(value) / 4);
                cell = bits_text(float(value) / 4);
                break;
            case c_double_null:
                table->set<double>(col, r, null ? util::Optional<double>() : util::Optional<double>(value * 0.5));
                cell = null ? "null" : bits_text(value * 0.5);
                break;
            case c_mixed: {
                std::string text = random_text();
                table->set_string(col, r, text);
                cell = "s:" + text;
                break;
            }
            case c_date:
                table->set_olddatetime(col, r, OldDateTime(value));
                cell = "d:" + std::to_string(value);
                break;
        }
    }
};

TEST(TableModel, RandomRowOperationsAgreeWithAPlainModel)
{
    uint64_t seed = test::random_seed();
    TableModel model(seed);
    model.renew_view();
    size_t largest = 0;
    for (int step = 0; step < 3000; ++step) {
        model.step();
        model.check();
        if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) {
            ADD_FAILURE() << "seed " << seed << ", step " << step;
            return;
        }
        // Comes after the check, so the old view is compared through its last step before a new
        // one takes in the present rows.
        if (step % 100 == 99)
            model.renew_view();
        // Inserts add about 0.44 rows a step (22 in 100, of 1 to 3 rows) and erases take away
        // 0.14, so between clears the table grows by some 30 rows in 100 steps.
        largest = std::max(largest, model.rows.size());
    }
    // The walk reached tables of some size.
    EXPECT_GT(largest, 20u);
}

} // namespace
} // namespace tessel
